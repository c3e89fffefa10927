// The server's lifecycle: defaults, validation, bind, the startup line, the
// serve loop and the graceful stop.
//
// Serving model: one accept thread, and one thread per connection that reads
// a request, runs the handler on that same thread and writes the response. A
// handler may block as long as it likes without holding up other connections.
#include "api/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/config_loader.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string FirstNonBlank(const std::string& a, const char* env) {
  std::string v = std::string(base::TrimSpace(a));
  if (!v.empty()) return v;
  return std::string(base::TrimSpace(Getenv(env)));
}

// Go's net.SplitHostPort success test: "host:port" or "[host]:port".
bool HasPort(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':';
  }
  return std::count(addr.begin(), addr.end(), ':') == 1;
}

bool IsLoopbackLiteral(const std::string& host, bool* is_ip) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    *is_ip = true;
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    *is_ip = true;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  *is_ip = false;
  return false;
}

// A response writer that collects the handler's output and sends it when the
// handler returns. Streaming responses come with the full HTTP layer.
class BufferedResponseWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body_.append(data);
    return data.size();
  }
  int status() const { return status_ ? *status_ : 200; }
  const http::Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  std::optional<int> status_;
  std::string body_;
};

void NotFound(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(404);
  (void)w.Write(R"({"error":"not found"})");
  (void)w.Write("\n");
}

}  // namespace

const char* ServerStateName(ServerState state) {
  switch (state) {
    case ServerState::kStopped:
      return "stopped";
    case ServerState::kStarting:
      return "starting";
    case ServerState::kRunning:
      return "running";
    case ServerState::kStopping:
      return "stopping";
  }
  return "unknown";
}

std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    const std::shared_ptr<store_interface::Store>&, const std::string&, const std::string&) {
  // Login sessions and sign-in tokens are resolved once request
  // authentication exists; until then no store has a resolver.
  return nullptr;
}

bool RequiresRequestIdentityResolverForBindAddress(const std::string& bind_address) {
  std::string addr = std::string(base::TrimSpace(bind_address));
  if (addr.empty() || base::EqualFoldASCII(addr, "localhost")) return false;
  bool is_ip = false;
  bool loopback = IsLoopbackLiteral(addr, &is_ip);
  if (is_ip) return !loopback;
  return true;
}

Config WithDefaults(Config c) {
  c.version = std::string(base::TrimSpace(c.version));
  if (c.version.empty()) c.version = "dev";
  c.bind_address = std::string(base::TrimSpace(c.bind_address));
  if (c.bind_address.empty()) c.bind_address = "127.0.0.1";
  if (!c.logger) c.logger = log::Default();
  if (c.store_driver.empty()) c.store_driver = "sqlite";

  c.deployment_surface = FirstNonBlank(c.deployment_surface, "VELMORA_DEPLOYMENT_SURFACE");
  if (c.deployment_surface == "desktop_internal_server") {
    c.execution_mode = "local";
    c.e2b_api_key.clear();
    c.e2b_template_id.clear();
    c.e2b_api_base_url.clear();
    c.engine_public_url.clear();
  } else {
    c.execution_mode = FirstNonBlank(c.execution_mode, "VELMORA_EXECUTION_MODE");
    c.e2b_api_key = FirstNonBlank(c.e2b_api_key, "VELMORA_E2B_API_KEY");
    c.e2b_template_id = FirstNonBlank(c.e2b_template_id, "VELMORA_E2B_TEMPLATE_ID");
    c.e2b_api_base_url = FirstNonBlank(c.e2b_api_base_url, "VELMORA_E2B_API_BASE_URL");
    c.engine_public_url = FirstNonBlank(c.engine_public_url, "VELMORA_ENGINE_PUBLIC_URL");
  }

  if (!c.system_config) {
    auto loaded = config::NewSystemConfigLoader().Load();
    if (loaded) {
      c.system_config = std::move(*loaded);
    } else {
      c.logger->Warn("failed to load system config, using defaults", {log::Err(loaded.error())});
      c.system_config = config::Defaults();
    }
  }
  return c;
}

base::Status Validate(const Config& c) {
  if (c.port < 0 || c.port > 65535) return base::Fail(base::Error::New("port must be 0-65535"));
  std::string addr = std::string(base::TrimSpace(c.bind_address));
  if (!addr.empty()) {
    if (HasPort(addr)) {
      return base::Fail(
          base::Errorf("bind address must not include a port: {}", base::Quote(c.bind_address)));
    }
    if (RequiresRequestIdentityResolverForBindAddress(addr) && !c.request_identity_resolver) {
      return base::Fail(base::Errorf("non-local bind address {} requires a request identity resolver",
                                     base::Quote(c.bind_address)));
    }
  }
  return base::Ok();
}

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  http::Handler handler;
  std::thread accept_thread;
  std::thread context_watcher;
  std::atomic<bool> stopping{false};

  std::mutex conn_mu;
  std::condition_variable conn_cv;
  struct Conn {
    int fd = -1;
    bool busy = false;
    std::thread thread;
    bool done = false;
  };
  std::list<Conn> conns;

  std::chrono::seconds read_timeout{30};
  std::chrono::seconds idle_timeout{120};

  void AcceptLoop();
  void ServeConnection(std::list<Conn>::iterator it, tcp::socket socket);
  void ReapFinished();
};

void Server::Impl::ReapFinished() {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> lock(conn_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Server::Impl::AcceptLoop() {
  while (!stopping.load()) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) {
      if (stopping.load()) break;
      continue;
    }
    ReapFinished();
    std::lock_guard<std::mutex> lock(conn_mu);
    if (stopping.load()) break;
    conns.emplace_back();
    auto it = std::prev(conns.end());
    it->fd = socket.native_handle();
    it->thread = std::thread([this, it, s = std::move(socket)]() mutable {
      ServeConnection(it, std::move(s));
    });
  }
}

void Server::Impl::ServeConnection(std::list<Conn>::iterator it, tcp::socket socket) {
  namespace bhttp = beast::http;
  beast::flat_buffer buffer;
  std::string remote;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());

  auto set_timeout = [&](std::chrono::seconds s) {
    timeval tv{};
    tv.tv_sec = s.count();
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };

  bool first = true;
  while (!stopping.load()) {
    set_timeout(first ? read_timeout : idle_timeout);
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) break;
    {
      std::lock_guard<std::mutex> lock(conn_mu);
      it->busy = true;
    }
    auto& msg = parser.get();

    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.path = req.raw_path;
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.host = req.headers.Get("Host");
    req.remote_addr = remote;
    if (parser.chunked()) {
      req.transfer_encoding = {"chunked"};
    } else if (parser.content_length()) {
      req.content_length = static_cast<int64_t>(*parser.content_length());
    } else {
      req.content_length = 0;
    }
    req.body = std::move(msg.body());

    BufferedResponseWriter w;
    try {
      handler(w, req);
    } catch (const std::exception&) {
      w.WriteHeader(500);
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status()),
                                            msg.version()};
    for (const auto& [name, value] : w.headers()) res.insert(name, value);
    res.body() = w.body();
    res.keep_alive(msg.keep_alive() && !stopping.load());
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    {
      std::lock_guard<std::mutex> lock(conn_mu);
      it->busy = false;
    }
    conn_cv.notify_all();
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::lock_guard<std::mutex> lock(conn_mu);
    it->done = true;
    it->fd = -1;
  }
  conn_cv.notify_all();
  socket.close(ec);
}

Server::Server(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  (void)Shutdown();
  if (impl_->context_watcher.joinable()) impl_->context_watcher.join();
}

base::Result<std::unique_ptr<Server>> NewServer(Config config) {
  config = WithDefaults(std::move(config));
  if (auto s = Validate(config); !s) return base::Fail(base::Wrap(s.error(), "invalid config"));
  return std::unique_ptr<Server>(new Server(std::move(config)));
}

base::Result<int> Server::Start(const base::Context& ctx, int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != ServerState::kStopped) {
    return base::Fail(base::Errorf("server is {}, cannot start", ServerStateName(state_)));
  }
  state_ = ServerState::kStarting;

  std::string host = config_.bind_address;
  std::string hostport = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (!ec) {
    tcp::endpoint ep = results.begin()->endpoint();
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    state_ = ServerState::kStopped;
    return base::Fail(base::Errorf("failed to bind to {}: {}", hostport, ec.message()));
  }
  int bound = impl_->acceptor.local_endpoint().port();

  const auto& sc = *config_.system_config;
  impl_->read_timeout = std::chrono::seconds(sc.HTTP.read_timeout);
  impl_->idle_timeout = std::chrono::seconds(sc.HTTP.idle_timeout);
  http::Handler handler = NotFound;
  if (config_.handler_wrapper) handler = config_.handler_wrapper(std::move(handler));
  impl_->handler = std::move(handler);

  // The startup line: never the error-reporting DSN.
  nlohmann::ordered_json line;
  line["port"] = bound;
  line["version"] = config_.version;
  line["url"] = fmt::format("http://127.0.0.1:{}", bound);
  if (!config_.log_file_path.empty()) line["logFilePath"] = config_.log_file_path;
  std::string text = base::DumpJSON(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  config_.logger->Info("server started",
                       {log::Int("port", bound), log::String("url", line["url"].get<std::string>())});

  state_ = ServerState::kRunning;
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
  // When the command's context ends, the server stops itself.
  impl_->context_watcher = std::thread([this, ctx] {
    while (!ctx.WaitFor(std::chrono::milliseconds(200))) {
      if (impl_->stopping.load()) return;
    }
    (void)Shutdown();
  });
  return bound;
}

base::Status Server::Shutdown() {
  std::lock_guard<std::mutex> serial(shutdown_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != ServerState::kRunning) return base::Ok();
    state_ = ServerState::kStopping;
  }
  config_.logger->Info("server stopping");
  impl_->stopping.store(true);

  // Stop accepting: unblock the accept call, then close the listener.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  bool listener_failed = static_cast<bool>(ec);

  // Close idle connections at once; give busy ones up to 5 s to answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool timed_out = false;
  {
    std::unique_lock<std::mutex> lock(impl_->conn_mu);
    for (auto& c : impl_->conns) {
      if (!c.busy && c.fd >= 0) ::shutdown(c.fd, SHUT_RD);
    }
    timed_out = !impl_->conn_cv.wait_until(lock, deadline, [&] {
      return std::all_of(impl_->conns.begin(), impl_->conns.end(),
                         [](const Impl::Conn& c) { return !c.busy; });
    });
    // Whatever is left is cut off.
    for (auto& c : impl_->conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (auto& c : impl_->conns) {
    if (c.thread.joinable()) c.thread.join();
  }
  impl_->conns.clear();
  // The context watcher is not joined here: it may itself be waiting to call
  // Shutdown. It sees the stop and ends; the destructor joins it.

  base::Status result = base::Ok();
  if (timed_out) {
    config_.logger->Error("shutdown error", {log::String("error", "context deadline exceeded")});
    if (listener_failed) config_.logger->Error("listener close error", {log::String("error", ec.message())});
    result = base::Fail(base::Error::New("shutdown failed: context deadline exceeded"));
  } else {
    config_.logger->Info("server stopped");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = ServerState::kStopped;
  }
  return result;
}

}  // namespace velmora::api
