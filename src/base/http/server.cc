// The serving model, all in one place.
//
// One accept thread, one watcher thread, and one thread per connection. The
// connection thread reads a request (Beast's parser over our own blocking
// socket stream, which enforces the read and idle time-outs with poll), runs
// the handler right there, writes the response and loops for the next
// keep-alive request. A handler may therefore block for hours without
// touching anyone else.
//
// While a handler runs, the watcher thread polls its socket for the peer's
// hang-up (POLLRDHUP only, so pipelined bytes do not wake it) and cancels the
// request's Context when it comes. Shutdown and Close unblock connection
// threads by shutting their sockets down; the descriptor itself is closed
// only by the thread that owns it, so no other thread ever touches a reused
// descriptor number.
#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/hijacked_connection.h"
#include "base/log/log.h"
#include "base/strings.h"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

inline const base::Error ErrHijacked = base::Error::New("http: connection has been hijacked");
inline const base::Error ErrBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");
inline const base::Error ErrContentLength =
    base::Error::New("http: wrote more than the declared Content-Length");

// Largest response body kept in memory before it is sent on as a stream.
constexpr size_t kMaxBufferedBody = 1 << 20;
// Largest request head we parse.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

base::Error errnoError(int err) { return base::Error::New(std::strerror(err)); }

// Milliseconds for poll from a time-out; -1 (forever) for zero.
int pollMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

// Waits until `fd` is readable (or hung up); false when `timeout` passed
// first. A zero time-out waits forever.
bool waitReadable(int fd, std::chrono::seconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, pollMillis(timeout));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

base::Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// A blocking socket as a Beast SyncReadStream, with a read deadline.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer target;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        target = *it;
        break;
      }
    }
    if (target.size() == 0) return 0;
    for (;;) {
      int wait = -1;
      if (deadline_) {
        auto left = *deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) {
          ec = beast::error::timeout;
          return 0;
        }
        wait = pollMillis(left);
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (r == 0) continue;  // the deadline check above ends the wait
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

std::string formatRemote(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
  }
  return "";
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string reasonPhrase(int status) {
  bhttp::status s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return fmt::format("status code {}", status);
  auto r = bhttp::obsolete_reason(s);
  return std::string(r.data(), r.size());
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Header values must not end the line early, or a value from outside could
// add headers or a body of its own.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (!validHeaderName(name)) return;
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  out.append("\r\n");
}

std::optional<int64_t> parseContentLength(std::string_view v) {
  std::string t(base::TrimSpace(v));
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

// A response the server writes itself, before or instead of a handler.
std::string plainResponse(int status, std::string_view body, const Headers& extra = {}) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  appendHeaderLine(out, "Content-Type", "text/plain; charset=utf-8");
  appendHeaderLine(out, "Connection", "close");
  appendHeaderLine(out, "Content-Length", std::to_string(body.size()));
  for (const auto& [k, v] : extra) appendHeaderLine(out, k, v);
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace

}  // namespace velmora::http

namespace velmora::http::server_internal {

// One accepted connection, shared between its thread and the server's
// bookkeeping (under Impl::mu).
struct Conn {
  enum class State { kIdle, kReading, kActive, kHijacked };
  int fd = -1;
  std::string remote;
  State state = State::kIdle;
  bool watched = false;              // the watcher looks for a hang-up
  base::Context::CancelFunc cancel;  // the running request's, while kActive
  uint64_t id = 0;
};

class ConnWriter;

}  // namespace velmora::http::server_internal

namespace velmora::http {

using server_internal::Conn;
using server_internal::ConnWriter;

struct Server::Impl {
  ServerOptions opts;
  int listen_fd = -1;
  int bound_port = 0;
  std::string address;

  // Wake pipes: [0] read end, [1] write end.
  int accept_wake[2] = {-1, -1};
  int watch_wake[2] = {-1, -1};

  base::Context root;
  base::Context::CancelFunc cancel_root;

  // Guards everything below. Never held while calling a handler, a cancel
  // function or a blocking socket operation.
  std::mutex mu;
  std::condition_variable cv;  // busy drops, a stop finishes
  Handler handler;
  bool serving = false;
  bool closed = false;
  std::atomic<bool> stopping{false};
  std::set<Conn*> conns;  // not hijacked
  int busy = 0;           // connections reading a request or running a handler
  int live = 0;           // connection threads alive
  uint64_t next_id = 1;
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;  // exited threads waiting for join
  bool shutdown_started = false;
  std::optional<base::Status> shutdown_result;
  bool watcher_stop = false;

  // Serialises starting and stopping the accept thread. Lock order: Serve
  // takes it while holding `mu`; nothing takes `mu` while holding it except
  // the accept thread being joined, which only exists after Serve returned.
  std::mutex listener_mu;
  std::thread accept_thread;
  std::thread watcher_thread;

  ~Impl() {
    closeFd(listen_fd);
    for (int fd : {accept_wake[0], accept_wake[1], watch_wake[0], watch_wake[1]}) closeFd(fd);
  }

  static void wake(int fd) {
    char b = 1;
    while (::write(fd, &b, 1) < 0 && errno == EINTR) {
    }
  }
  static void drain(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }

  void acceptLoop();
  void watchLoop();
  void connThread(std::unique_ptr<Conn> c);
  void serveConn(Conn& c);
  enum class Outcome { kKeepAlive, kClose, kHijacked };
  Outcome serveOne(Conn& c, SocketStream& stream, beast::flat_buffer& buf);
  void endBusy(Conn& c, Conn::State next);
  void stopListener();
  void reapFinished();
  void rejectAndClose(Conn& c, const std::string& response);
};

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  return true;
}

}  // namespace

}  // namespace velmora::http

namespace velmora::http::server_internal {

// The writer handed to handlers. See response_writer.h for the contract.
class ConnWriter : public ResponseWriter, public Flusher, public Hijacker {
 public:
  ConnWriter(Server::Impl& srv, Conn& c, beast::flat_buffer& buf, bool head, bool http11,
             bool client_keep_alive)
      : srv_(srv), c_(c), buf_(buf), head_(head), http11_(http11), keep_alive_(client_keep_alive) {}

  Headers& Header() override { return wrote_header_ ? scratch_ : headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_ || hijacked_) return;
    if (status < 100 || status > 999) {
      log::Default().Error("http: invalid response status", {log::Int("status", status)});
      status = 500;
    }
    wrote_header_ = true;
    status_ = status;
    if (headers_.Has("Content-Length")) {
      if (auto n = parseContentLength(headers_.Get("Content-Length"))) {
        declared_ = *n;
      } else {
        headers_.Del("Content-Length");
      }
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (hijacked_) return base::Fail(ErrHijacked);
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return base::Fail(*failed_);
    if (!bodyAllowedForStatus(status_)) return base::Fail(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return base::Fail(ErrContentLength);
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return data.size();
    body_.append(data);
    if (body_.size() >= kMaxBufferedBody) {
      Flush();
      if (failed_) return base::Fail(*failed_);
    }
    return data.size();
  }

  void Flush() override {
    if (hijacked_ || failed_) return;
    if (!wrote_header_) WriteHeader(200);
    if (!sent_header_) {
      sendHead(/*final=*/false);
      return;
    }
    sendBodyPart();
  }

  base::Result<std::unique_ptr<HijackedConnection>> Hijack() override {
    if (hijacked_) return base::Fail(ErrHijacked);
    if (wrote_header_) {
      return base::Fail(base::Error::New("http: Hijack after the response was started"));
    }
    hijacked_ = true;
    srv_.endBusy(c_, Conn::State::kHijacked);
    std::string leftover(static_cast<const char*>(buf_.data().data()), buf_.data().size());
    buf_.consume(buf_.size());
    int fd = std::exchange(c_.fd, -1);
    return std::make_unique<HijackedConnection>(fd, std::move(leftover), c_.remote);
  }

  bool hijacked() const { return hijacked_; }
  bool started() const { return sent_header_; }

  // Completes the response after the handler returned. True when the
  // connection may carry another request.
  bool Finish() {
    if (failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (!sent_header_) {
      sendHead(/*final=*/true);
    } else {
      sendBodyPart();
      if (chunked_ && !failed_) send("0\r\n\r\n");
    }
    if (declared_ >= 0 && written_ < declared_ && !head_ && bodyAllowedForStatus(status_)) {
      close_ = true;  // the client waits for bytes that never come
    }
    return !failed_ && !close_;
  }

  // After an uncaught exception: a plain 500 when nothing went out yet.
  void FailInternal() {
    if (sent_header_ || failed_) return;
    send(plainResponse(500, "Internal Server Error\n"));
    close_ = true;
  }

 private:
  void send(std::string_view data) {
    if (failed_ || c_.fd < 0) return;
    if (auto st = sendAll(c_.fd, data); !st) failed_ = st.error();
  }

  void sendHead(bool final) {
    sent_header_ = true;
    Headers h = headers_;
    h.Del("Transfer-Encoding");
    bool body_allowed = bodyAllowedForStatus(status_);
    if (!body_allowed) h.Del("Content-Length");
    if (final) {
      if (declared_ < 0 && body_allowed && !(head_ && written_ == 0)) {
        h.Set("Content-Length", std::to_string(written_));
      }
    } else if (declared_ < 0 && body_allowed && !head_) {
      if (http11_) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // HTTP/1.0: the body ends when the connection does
      }
    }
    if (base::EqualFoldASCII(h.Get("Connection"), "close")) close_ = true;
    if (!keep_alive_ || srv_.stopping.load()) close_ = true;
    h.Del("Connection");
    if (close_) {
      h.Set("Connection", "close");
    } else if (!http11_) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", httpDate());

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    for (const auto& [k, v] : h) appendHeaderLine(out, k, v);
    out.append("\r\n");
    if (final || !chunked_) {
      out.append(body_);
    } else if (!body_.empty()) {
      out.append(fmt::format("{:x}\r\n", body_.size()));
      out.append(body_);
      out.append("\r\n");
    }
    body_.clear();
    send(out);
  }

  void sendBodyPart() {
    if (body_.empty()) return;
    if (chunked_) {
      std::string out = fmt::format("{:x}\r\n", body_.size());
      out.append(body_);
      out.append("\r\n");
      send(out);
    } else {
      send(body_);
    }
    body_.clear();
  }

  Server::Impl& srv_;
  Conn& c_;
  beast::flat_buffer& buf_;
  const bool head_;
  const bool http11_;
  const bool keep_alive_;
  Headers headers_;
  Headers scratch_;  // takes changes made after the status was chosen
  bool wrote_header_ = false;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool close_ = false;
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string body_;
  std::optional<base::Error> failed_;
};

}  // namespace velmora::http::server_internal

namespace velmora::http {

void Server::Impl::endBusy(Conn& c, Conn::State next) {
  {
    std::lock_guard lk(mu);
    --busy;
    c.state = next;
    c.watched = false;
    c.cancel = nullptr;
    if (next == Conn::State::kHijacked) conns.erase(&c);
    // Shutdown closes the connections it finds idle; one that goes idle after
    // the stop began closes here, so it never waits out the idle time-out.
    if (next == Conn::State::kIdle && stopping.load() && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  cv.notify_all();
  wake(watch_wake[1]);
}

void Server::Impl::rejectAndClose(Conn& c, const std::string& response) {
  (void)sendAll(c.fd, response);
  // Stop sending, then read what the client is still sending for a moment,
  // so closing does not reset the connection before it read the answer.
  ::shutdown(c.fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  size_t drained = 0;
  char scratch[16384];
  while (drained < (256 << 10)) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, pollMillis(left)) <= 0) break;
    ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

Server::Impl::Outcome Server::Impl::serveOne(Conn& c, SocketStream& stream,
                                             beast::flat_buffer& buf) {
  auto bad = [&](int status, std::string_view why) {
    std::string body = why.empty() ? fmt::format("{} {}", status, reasonPhrase(status))
                                   : fmt::format("{} {}: {}", status, reasonPhrase(status), why);
    rejectAndClose(c, plainResponse(status, body));
    endBusy(c, Conn::State::kIdle);
    return Outcome::kClose;
  };
  auto quietClose = [&] {
    endBusy(c, Conn::State::kIdle);
    return Outcome::kClose;
  };

  if (opts.read_timeout.count() > 0) {
    stream.SetDeadline(Clock::now() + opts.read_timeout);
  } else {
    stream.SetDeadline(std::nullopt);
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  if (opts.max_body_bytes > 0) {
    parser.body_limit(static_cast<uint64_t>(opts.max_body_bytes));
  } else {
    parser.body_limit(std::numeric_limits<uint64_t>::max());
  }
  beast::error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  if (ec == bhttp::error::body_limit) return bad(413, "");
  if (ec == bhttp::error::header_limit) return bad(431, "");
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == bhttp::error::partial_message || (ec && ec.category() == beast::system_category())) {
    return quietClose();
  }
  if (ec) return bad(400, "");

  const auto& msg = parser.get();
  unsigned version = msg.version();
  if (version != 10 && version != 11) return bad(505, "");

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());

  // The target: origin form "/p?q", absolute form "http://host/p?q", or "*".
  std::string_view target = req.target;
  std::string authority;
  auto lower = base::ToLowerASCII(std::string(target.substr(0, 8)));
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    size_t scheme_end = target.find("://") + 3;
    std::string_view rest = target.substr(scheme_end);
    size_t path_start = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, path_start));
    target = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (!target.empty() && target.front() == '?') {
      req.raw_path = "/";
      req.raw_query = std::string(target.substr(1));
      target = {};
    }
  } else if (target != "*" && (target.empty() || target.front() != '/')) {
    return bad(400, "invalid request target");
  }
  if (!target.empty()) {
    size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  }
  if (req.raw_path.empty()) req.raw_path = "/";
  auto decoded = PathUnescape(req.raw_path);
  if (!decoded) return bad(400, "invalid URL escape");
  req.path = std::move(*decoded);

  std::vector<std::string> hosts = req.headers.Values("Host");
  if (hosts.size() > 1) return bad(400, "too many Host headers");
  if (version == 11 && hosts.empty() && authority.empty()) {
    return bad(400, "missing required Host header");
  }
  req.host = !authority.empty() ? authority : (hosts.empty() ? "" : hosts[0]);

  for (const std::string& te : req.headers.Values("Transfer-Encoding")) {
    for (std::string_view part : base::Split(te, ",")) {
      std::string v = base::ToLowerASCII(std::string(base::TrimSpace(part)));
      if (!v.empty()) req.transfer_encoding.push_back(std::move(v));
    }
  }
  if (parser.chunked()) {
    req.content_length = -1;
  } else if (auto cl = parser.content_length()) {
    if (*cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad(413, "");
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  if (opts.max_body_bytes > 0 && req.content_length > opts.max_body_bytes) return bad(413, "");

  bool expects_body = parser.chunked() || req.content_length > 0;
  std::string expect = req.headers.Get("Expect");
  if (!expect.empty()) {
    if (!base::EqualFoldASCII(base::TrimSpace(expect), "100-continue")) return bad(417, "");
    if (version == 11 && expects_body && !parser.is_done()) {
      if (!sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return quietClose();
    }
  }
  if (!parser.is_done()) {
    bhttp::read(stream, buf, parser, ec);
    if (ec == bhttp::error::body_limit) return bad(413, "");
    if (ec == asio::error::eof || ec == bhttp::error::partial_message ||
        ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        (ec && ec.category() == beast::system_category())) {
      return quietClose();
    }
    if (ec) return bad(400, "");
  }
  req.body = std::move(parser.get().body());
  req.remote_addr = c.remote;
  bool keep_alive = parser.keep_alive();

  auto [ctx, cancel] = base::Context::WithCancel(root);
  req.context = ctx;
  ConnWriter w(*this, c, buf, req.method == "HEAD", version == 11, keep_alive);
  {
    std::lock_guard lk(mu);
    c.state = Conn::State::kActive;
    c.cancel = cancel;
    c.watched = true;
  }
  wake(watch_wake[1]);

  bool threw = false;
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    threw = true;
    log::Default().Error("http: panic serving " + c.remote, {log::String("error", e.what())});
  } catch (...) {
    threw = true;
    log::Default().Error("http: panic serving " + c.remote,
                         {log::String("error", "unknown exception")});
  }
  cancel();
  if (w.hijacked()) return Outcome::kHijacked;

  bool again = false;
  if (threw) {
    w.FailInternal();
  } else {
    again = w.Finish();
  }
  endBusy(c, Conn::State::kIdle);
  return again ? Outcome::kKeepAlive : Outcome::kClose;
}

void Server::Impl::serveConn(Conn& c) {
  SocketStream stream(c.fd);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (buf.size() == 0 && !waitReadable(c.fd, first ? opts.read_timeout : opts.idle_timeout)) {
      return;
    }
    first = false;
    {
      std::lock_guard lk(mu);
      if (stopping.load()) return;
      c.state = Conn::State::kReading;
      ++busy;
    }
    if (serveOne(c, stream, buf) != Outcome::kKeepAlive) return;
  }
}

void Server::Impl::connThread(std::unique_ptr<Conn> c) {
  serveConn(*c);
  std::lock_guard lk(mu);
  conns.erase(c.get());
  closeFd(std::exchange(c->fd, -1));  // -1 already when hijacked
  --live;
  if (auto it = threads.find(c->id); it != threads.end()) {
    finished.push_back(std::move(it->second));
    threads.erase(it);
  }
}

void Server::Impl::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

void Server::Impl::acceptLoop() {
  for (;;) {
    reapFinished();
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {accept_wake[0], POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (stopping.load()) return;
    if (n <= 0) continue;
    if (p[1].revents) drain(accept_wake[0]);
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning on the listener.
        pollfd w{accept_wake[0], POLLIN, 0};
        ::poll(&w, 1, 50);
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->remote = formatRemote(ss);
    std::lock_guard lk(mu);
    if (stopping.load() || live >= opts.max_connections) {
      closeFd(fd);
      continue;
    }
    c->id = next_id++;
    conns.insert(c.get());
    ++live;
    uint64_t id = c->id;
    // Inserted under the lock the thread takes on exit, so it is found there.
    threads.emplace(
        id, std::thread([this, conn = std::move(c)]() mutable { connThread(std::move(conn)); }));
  }
}

void Server::Impl::watchLoop() {
  std::vector<pollfd> fds;
  std::vector<Conn*> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    fds.push_back({watch_wake[0], POLLIN, 0});
    owners.push_back(nullptr);
    {
      std::lock_guard lk(mu);
      if (watcher_stop) return;
      for (Conn* c : conns) {
        if (c->watched && c->fd >= 0) {
          fds.push_back({c->fd, POLLRDHUP, 0});
          owners.push_back(c);
        }
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) continue;
    if (fds[0].revents) drain(watch_wake[0]);
    std::vector<base::Context::CancelFunc> to_cancel;
    {
      std::lock_guard lk(mu);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        Conn* c = owners[i];
        // The connection may have moved on since the poll set was built.
        if (!conns.contains(c) || !c->watched || c->fd != fds[i].fd) continue;
        c->watched = false;
        if (c->cancel) to_cancel.push_back(c->cancel);
      }
    }
    for (auto& cancel : to_cancel) cancel();
  }
}

void Server::Impl::stopListener() {
  std::lock_guard lk(listener_mu);
  if (accept_thread.joinable()) {
    wake(accept_wake[1]);
    accept_thread.join();
  }
  closeFd(std::exchange(listen_fd, -1));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)Close();
  for (;;) {
    std::map<uint64_t, std::thread> running;
    {
      std::lock_guard lk(impl_->mu);
      running.swap(impl_->threads);
    }
    impl_->reapFinished();
    if (running.empty()) break;
    for (auto& [id, t] : running) t.join();
  }
  impl_->reapFinished();
  {
    std::lock_guard lk(impl_->mu);
    impl_->watcher_stop = true;
  }
  Impl::wake(impl_->watch_wake[1]);
  if (impl_->watcher_thread.joinable()) impl_->watcher_thread.join();
}

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port,
                                                     ServerOptions options) {
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("invalid port {}", port));
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  std::string name = host.empty() ? "0.0.0.0" : host;
  auto results = resolver.resolve(
      name, std::to_string(port),
      asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  std::optional<asio::ip::tcp::endpoint> endpoint;
  for (const auto& entry : results) {
    if (!endpoint || (entry.endpoint().address().is_v4() && !endpoint->address().is_v4())) {
      endpoint = entry.endpoint();
    }
  }
  if (!endpoint) return base::Fail(base::Error::New("no suitable address found"));

  asio::ip::tcp::acceptor acceptor(io);
  if (acceptor.open(endpoint->protocol(), ec); ec)
    return base::Fail(base::Error::New(ec.message()));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // "::" takes IPv4 too
  }
  if (acceptor.bind(*endpoint, ec); ec) return base::Fail(base::Error::New(ec.message()));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Fail(base::Error::New(ec.message()));
  }
  auto local = acceptor.local_endpoint(ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));

  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  impl->bound_port = local.port();
  impl->address = local.address().to_string();
  impl->listen_fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (impl->listen_fd < 0) return base::Fail(errnoError(errno));
  acceptor.close(ec);
  setNonBlocking(impl->listen_fd);
  if (!makePipe(impl->accept_wake) || !makePipe(impl->watch_wake)) {
    return base::Fail(errnoError(errno));
  }
  auto [root, cancel] = base::Context::WithCancel(base::Context::Background());
  impl->root = root;
  impl->cancel_root = cancel;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->bound_port; }

std::string Server::bound_address() const { return impl_->address; }

void Server::Serve(Handler handler) {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  if (s.serving || s.stopping.load()) return;
  s.serving = true;
  s.handler = std::move(handler);
  s.watcher_thread = std::thread([&s] { s.watchLoop(); });
  std::lock_guard llk(s.listener_mu);
  s.accept_thread = std::thread([&s] { s.acceptLoop(); });
}

base::Status Server::Shutdown(std::chrono::nanoseconds grace) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  if (s.shutdown_started) {
    s.cv.wait(lk, [&] { return s.shutdown_result.has_value(); });
    return *s.shutdown_result;
  }
  s.shutdown_started = true;
  s.stopping = true;
  // Idle connections hold no request: close them now. Connections that go
  // idle later see `stopping` and close themselves.
  for (Conn* c : s.conns) {
    if (c->state == Conn::State::kIdle && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  lk.unlock();
  s.cancel_root();  // ends streaming handlers
  s.stopListener();
  lk.lock();
  base::Status result = base::Ok();
  if (!s.cv.wait_for(lk, grace, [&] { return s.busy == 0; })) {
    result = base::Fail(base::ErrDeadlineExceeded);
    for (Conn* c : s.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  s.shutdown_result = result;
  lk.unlock();
  s.cv.notify_all();
  return result;
}

base::Status Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
    s.closed = true;
    for (Conn* c : s.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  s.cancel_root();
  s.stopListener();
  return base::Ok();
}

}  // namespace velmora::http
