// The server's lifecycle: bind, the composition root, the startup line, the
// serve task and the graceful stop. Serving itself is the HTTP layer's.
#include "app/servergraph/server.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/diagnostics/diagnostics_log_monitor.h"
#include "api/route_body_limits.h"
#include "app/servergraph/composition_root.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/task.h"

namespace velmora::servergraph {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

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

struct Server::Impl {
  // Declared first, so it goes after the HTTP server whose routes hold it.
  std::unique_ptr<api::AuthSessionsHandler> sessions;
  std::unique_ptr<http::Server> http;
  std::unique_ptr<http::Router> router;
  std::chrono::system_clock::time_point start_time;
  std::string url;
  // The services of the running server; they live as long as it does.
  Graph graph;
  std::function<void()> cleanup;
  // Waits for the command's context to end; one per start.
  std::unique_ptr<base::TaskGroup> context_watcher;
  base::Context::CancelFunc stop_watcher;
  // The periodic diagnostics log; absent with an interval of 0.
  std::unique_ptr<api::DiagnosticsLogMonitor> diagnostics_log;
};

Server::Server(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  (void)Shutdown();
  if (impl_->stop_watcher) impl_->stop_watcher();
  impl_->context_watcher.reset();  // joins the watcher
  // A server that never started (or failed to) still releases what the
  // command registered on its lifecycle; after a Shutdown this does nothing.
  if (config_.lifecycle) {
    if (auto s = config_.lifecycle->Cleanup(); !s) {
      config_.logger->Warn("server graph cleanup failed", {log::Err(s.error())});
    }
  }
}

base::Result<std::unique_ptr<Server>> NewServer(Config config) {
  config = WithDefaults(std::move(config));
  if (auto s = Validate(config); !s) return base::Fail(base::Wrap(s.error(), "invalid config"));
  return std::unique_ptr<Server>(new Server(std::move(config)));
}

ServerState Server::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::string Server::URL() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->url;
}

std::shared_ptr<api::WorkspaceEventHub> Server::hub() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->graph.events.workspace;
}

base::Result<int> Server::Start(const base::Context& ctx, int64_t port) {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != ServerState::kStopped) {
    return base::Fail(base::Errorf("server is {}, cannot start", ServerStateName(state_)));
  }
  state_ = ServerState::kStarting;
  impl_->start_time = std::chrono::system_clock::now();
  const log::Logger& logger = *config_.logger;

  const std::string& host = config_.bind_address;
  std::string hostport = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  const auto& sc = *config_.system_config;
  http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(sc.http.read_timeout);
  opts.idle_timeout = std::chrono::seconds(sc.http.idle_timeout);
  opts.first_byte_timeout = std::chrono::seconds(sc.http.first_byte_timeout);
  opts.header_timeout = std::chrono::seconds(sc.http.header_timeout);
  opts.write_stall_timeout = std::chrono::seconds(sc.http.write_stall_timeout);
  // Each route's body is bounded by what the route takes, before a hostile
  // body is read.
  opts.body_limit = api::RouteBodyLimit;
  auto listened = http::Server::Listen(host, static_cast<int>(port), opts);
  if (!listened) {
    state_ = ServerState::kStopped;
    return base::Fail(base::Wrap(listened.error(), "failed to bind to {}", hostport));
  }
  std::unique_ptr<http::Server> http_server = std::move(*listened);
  int bound = http_server->port();

  // The listener opens before the graph is built, so a taken port fails
  // before any service starts.
  Config routed = config_;
  routed.port = bound;
  routed.bound_address = http_server->bound_address();
  auto router = std::make_unique<http::Router>();
  auto composed = ComposeServer(*router, impl_->start_time, routed);
  if (!composed) {
    (void)http_server->Close();
    state_ = ServerState::kStopped;
    return base::Fail(composed.error());
  }
  http::Handler handler = std::move(composed->handler);
  if (config_.handler_wrapper) handler = config_.handler_wrapper(std::move(handler));

  impl_->url = AnnouncedURL(http_server->bound_address(), bound);
  impl_->router = std::move(router);
  impl_->graph = std::move(composed->graph);
  impl_->sessions = std::move(composed->sessions);
  impl_->cleanup = std::move(composed->cleanup);
  std::shared_ptr<api::DiagnosticsHandler> composed_diagnostics = composed->diagnostics;
  impl_->http = std::move(http_server);

  // The startup line. It never carries the error-reporting DSN: standard
  // output ends up in terminals and supervisor logs.
  nlohmann::ordered_json line;
  line["port"] = bound;
  line["version"] = config_.version;
  line["url"] = impl_->url;
  if (!config_.log_file_path.empty()) line["logFilePath"] = config_.log_file_path;
  std::string text = base::DumpJSON(line) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    logger.Error("failed to write startup info",
                 {log::Err(base::Error::New(std::strerror(errno)))});
  }

  state_ = ServerState::kRunning;
  logger.Info("server started", {log::Int("port", bound), log::String("url", impl_->url)});
  if (composed_diagnostics && config_.diagnostics_log_interval > std::chrono::nanoseconds::zero()) {
    impl_->diagnostics_log = std::make_unique<api::DiagnosticsLogMonitor>(
        logger, composed_diagnostics, config_.diagnostics_log_interval);
    impl_->diagnostics_log->Start(ctx);
  }
  impl_->http->Serve(std::move(handler));

  // When the command's context ends, the server stops itself. Shutdown and
  // the destructor wake the watcher through its own child context.
  impl_->context_watcher.reset();  // the watcher of an earlier start
  auto [watch_ctx, stop_watcher] = base::Context::WithCancel(ctx);
  impl_->stop_watcher = stop_watcher;
  impl_->context_watcher = std::make_unique<base::TaskGroup>();
  impl_->context_watcher->Go("server-context", [this, watch_ctx = watch_ctx, ctx](std::stop_token) {
    watch_ctx.Wait();
    if (ctx.Done()) (void)Shutdown();
  });
  return bound;
}

base::Status Server::Shutdown() {
  std::lock_guard<std::mutex> serial(shutdown_mu_);
  std::function<void()> cleanup;
  http::Server* http_server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != ServerState::kRunning) return base::Ok();
    state_ = ServerState::kStopping;
    http_server = impl_->http.get();
    cleanup = std::move(impl_->cleanup);
    impl_->cleanup = nullptr;
  }
  const log::Logger& logger = *config_.logger;
  logger.Info("server stopping");

  base::Status result = base::Ok();
  if (auto s = http_server->Shutdown(kShutdownGrace); !s) {
    logger.Error("shutdown error", {log::Err(s.error())});
    if (auto c = http_server->Close(); !c)
      logger.Error("listener close error", {log::Err(c.error())});
    result = base::Fail(base::Wrap(s.error(), "shutdown failed"));
  } else {
    logger.Info("server stopped");
  }
  // The last diagnostics record, while everything it reads still exists.
  if (impl_->diagnostics_log) {
    impl_->diagnostics_log->Close();
    impl_->diagnostics_log.reset();
  }
  if (cleanup) cleanup();

  std::unique_ptr<http::Server> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished = std::move(impl_->http);
    state_ = ServerState::kStopped;
  }
  finished.reset();  // joins the connection threads
  if (impl_->stop_watcher) impl_->stop_watcher();
  return result;
}

}  // namespace velmora::servergraph
