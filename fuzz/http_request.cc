// The HTTP server's request reader, fed raw bytes over a loopback
// connection to a real server: whatever arrives, the process goes on, the
// connection ends, every answer on it is well formed, the handler sees only
// requests whose framing is sound (no transfer coding but a lone "chunked",
// a body no longer than its limits and equal to its declared length), and
// nothing is served after a refusal or after an answer that closed the
// connection, so bytes smuggled behind a refused request are never served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace http = velmora::http;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxBody = 1024;
constexpr int64_t kRouteLimit = 16;

// What the handler saw, per connection (its remote address).
std::mutex g_mu;
std::map<std::string, std::vector<std::string>> g_served;  // methods, in order

void handle(http::ResponseWriter& w, http::Request& r) {
  const bool chunked = r.transfer_encoding.size() == 1 && r.transfer_encoding[0] == "chunked";
  FUZZ_CHECK(r.transfer_encoding.empty() || chunked, "served with {} transfer codings",
             r.transfer_encoding.size());
  FUZZ_CHECK(chunked == (r.content_length == -1), "chunked={} content_length={}", chunked,
             r.content_length);
  FUZZ_CHECK(static_cast<int64_t>(r.body.size()) <= kMaxBody, "a body of {} bytes", r.body.size());
  if (r.body_over_limit) {
    FUZZ_CHECK(r.body.empty(), "an over-limit body was read");
    FUZZ_CHECK(r.path == "/limited/answers", "over limit on {}", r.path);
  } else if (!chunked) {
    FUZZ_CHECK(static_cast<int64_t>(r.body.size()) == r.content_length,
               "a body of {} bytes declared as {}", r.body.size(), r.content_length);
  }
  if (r.path.starts_with("/limited") && !r.body_over_limit) {
    FUZZ_CHECK(static_cast<int64_t>(r.body.size()) <= kRouteLimit,
               "a body of {} bytes past the route's limit", r.body.size());
  }
  // The request's own accessors over outside text.
  (void)r.Query("a");
  (void)r.Cookies();
  size_t n;
  {
    std::lock_guard l(g_mu);
    auto& served = g_served[r.remote_addr];
    served.push_back(r.method);
    n = served.size();
  }
  w.Header().Set("X-Served", std::to_string(n));
  if (r.path == "/stream") {
    if (auto* f = w.Capabilities().flusher) {
      (void)w.Write("first");
      f->Flush();
    }
  }
  (void)w.Write(r.body);
}

http::Server& server() {
  static http::Server* s = [] {
    velmora::log::SetDefault(velmora::log::Logger());  // refusals are expected here
    http::ServerOptions o;
    o.max_body_bytes = kMaxBody;
    o.header_timeout = std::chrono::seconds(5);
    o.read_timeout = std::chrono::seconds(5);
    o.body_limit = [](std::string_view, std::string_view path) -> std::optional<http::BodyLimit> {
      if (!path.starts_with("/limited")) return std::nullopt;
      return http::BodyLimit{.max_bytes = kRouteLimit,
                             .body = "limited",
                             .handler_answers = path == "/limited/answers"};
    };
    auto made = http::Server::Listen("127.0.0.1", 0, o);
    FUZZ_CHECK(made.has_value(), "listen: {}", made ? "" : made.error().message());
    (*made)->Serve(handle);
    return made->release();
  }();
  // Stopped before the statics its threads use (the default logger) are
  // destroyed at exit; registered after them, so this runs first.
  static const bool stop_at_exit = [] {
    std::atexit([] { delete s; });
    return true;
  }();
  (void)stop_at_exit;
  return *s;
}

struct Response {
  int status = 0;
  bool served = false;  // carries X-Served: came from the handler
  bool closes = false;  // Connection: close
};

// Reads one response from the front of `in`; nullopt when malformed.
std::optional<Response> readResponse(std::string_view& in, bool head) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = in.substr(0, end);
  in.remove_prefix(end + 4);
  size_t eol = block.find("\r\n");
  std::string_view status_line = block.substr(0, eol);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
  Response r;
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::optional<size_t> length;
  bool chunked = false;
  std::string_view headers = eol == std::string_view::npos ? "" : block.substr(eol + 2);
  for (std::string_view line : velmora::base::Split(headers, "\r\n")) {
    if (line.empty()) continue;  // a head with no header lines
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = velmora::base::ToLowerASCII(line.substr(0, colon));
    std::string_view value = velmora::base::TrimSpace(line.substr(colon + 1));
    if (name == "content-length") length = std::stoull(std::string(value));
    if (name == "transfer-encoding") chunked = value == "chunked";
    if (name == "x-served") r.served = true;
    if (name == "connection") r.closes = velmora::base::EqualFoldASCII(value, "close");
  }
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (chunked) {
    for (;;) {
      size_t le = in.find("\r\n");
      if (le == std::string_view::npos) return std::nullopt;
      size_t n = std::stoull(std::string(in.substr(0, le)), nullptr, 16);
      in.remove_prefix(le + 2);
      if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") return std::nullopt;
      in.remove_prefix(n + 2);
      if (n == 0) return r;
    }
  }
  if (length) {
    if (in.size() < *length) return std::nullopt;
    in.remove_prefix(*length);
    return r;
  }
  in = {};  // a body that runs to the end of the connection
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Server& s = server();
  const int fd = velmora::fuzz::ConnectLoopback(s.port());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string remote = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));

  std::string_view out(reinterpret_cast<const char*>(data), size);
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early (a refusal)
    out.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    FUZZ_CHECK(left.count() > 0, "the server kept the connection open ({} bytes answered)",
               got.size());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EOF or reset: the connection ended
    got.append(buf, static_cast<size_t>(n));
  }
  velmora::fuzz::ResetAndCheckDescriptors(fd);

  std::vector<std::string> served;
  {
    std::lock_guard l(g_mu);
    if (auto it = g_served.find(remote); it != g_served.end()) {
      served = std::move(it->second);
      g_served.erase(it);
    }
  }
  std::string_view in = got;
  size_t answered = 0;
  bool ended = false;  // a refusal or a closing answer went out
  while (!in.empty()) {
    FUZZ_CHECK(!ended, "bytes after the connection's last answer: {:?}", in.substr(0, 200));
    bool head = answered < served.size() && served[answered] == "HEAD";
    auto r = readResponse(in, head);
    FUZZ_CHECK(r.has_value(), "a malformed answer in {:?}", got.substr(0, 400));
    if (r->status / 100 == 1) continue;
    if (r->served) {
      ++answered;
    } else {
      FUZZ_CHECK(r->status >= 400, "status {} from the server itself", r->status);
      FUZZ_CHECK(answered == served.size(), "served {} requests, answered {} before the refusal {}",
                 served.size(), answered, r->status);
      FUZZ_CHECK(r->closes, "a refusal that keeps the connection");
    }
    if (r->closes || !r->served) ended = true;
  }
  // Each request the handler saw was answered, and in order.
  FUZZ_CHECK(answered == served.size(), "served {} requests, answered {}", served.size(), answered);
  return 0;
}
