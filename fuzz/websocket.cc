// WebSocket frames read by the server end, over a real loopback connection
// taken over from the HTTP server.
//
// Mode 0: frames built from the input (any opcode, fin and reserved bits,
// masked or not, minimal or padded length fields, payloads up to past the
// message limit): the messages delivered are exactly those a reading of the
// framing rules gives before the first frame that breaks them, and the
// connection always ends once the client has stopped sending.
// Mode 1: raw bytes after a valid opening handshake; mode 2: raw bytes as
// the rest of the handshake itself. Either way the connection ends and
// every message delivered is valid UTF-8 within the limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"
#include "base/log/log.h"
#include "base/websocket/server.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace http = velmora::http;
using Clock = std::chrono::steady_clock;
using velmora::fuzz::FuzzReader;

constexpr size_t kMaxMessage = 1024;
constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct Seen {
  std::vector<std::string> messages;
  bool done = false;
};
std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::string, Seen> g_seen;  // by the client's address

void finish(const std::string& remote, std::vector<std::string> messages) {
  {
    std::lock_guard l(g_mu);
    g_seen[remote] = {std::move(messages), true};
  }
  g_cv.notify_all();
}

void handle(http::ResponseWriter& w, http::Request& r) {
  velmora::websocket::Options o;
  o.max_message_bytes = kMaxMessage;
  o.idle_interval = std::chrono::nanoseconds(0);
  o.logger = velmora::log::Logger();
  auto conn = velmora::websocket::Accept(w, r, o);
  if (!conn) {
    finish(r.remote_addr, {});
    return;
  }
  std::vector<std::string> got;  // touched on the io thread only, until Wait
  std::promise<void> ended;
  auto ended_f = ended.get_future();
  (*conn)->Start([&](std::string_view m) { got.emplace_back(m); },
                 [&](const velmora::base::Error&) { ended.set_value(); });
  FUZZ_CHECK(ended_f.wait_for(std::chrono::seconds(20)) == std::future_status::ready,
             "the connection did not end after the client stopped");
  (*conn)->Wait();
  conn->reset();
  finish(r.remote_addr, std::move(got));
}

http::Server& server() {
  static http::Server* s = [] {
    velmora::log::SetDefault(velmora::log::Logger());  // refusals are expected here
    auto made = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    FUZZ_CHECK(made.has_value(), "listen");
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

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool validCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

// Builds frames from the input and works out what the server must deliver.
struct Frames {
  std::string bytes;
  std::vector<std::string> expected;
};

Frames buildFrames(FuzzReader& in) {
  Frames f;
  bool stopped = false;  // the framing broke, the message limit passed, or a close came
  bool in_message = false;
  std::string message;
  static constexpr uint8_t kOpcodes[] = {1, 0, 9, 10, 8, 2};
  while (!in.empty() && f.bytes.size() < 64 * 1024) {
    const uint8_t h = in.Byte(), len_byte = in.Byte(), form = in.Byte();
    const bool fin = h & 0x80;
    const uint8_t rsv = (form & 0x80) ? (h & 0x70) : 0;
    const uint8_t opcode = (form & 0x40) ? (h & 0x0F) : kOpcodes[(h & 0x0F) % 6];
    const size_t len = (form & 0x20) ? size_t{len_byte} * 8 : len_byte;
    const bool masked = !(form & 0x04);
    std::string payload(in.Take(len));
    payload.resize(len, 'a');

    f.bytes.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
    const uint8_t mask_bit = masked ? 0x80 : 0;
    bool minimal = true;
    if (len < 126 && !(form & 0x10)) {
      f.bytes.push_back(static_cast<char>(mask_bit | len));
    } else if (len < 65536 && !(form & 0x08)) {
      minimal = len >= 126;
      f.bytes.push_back(static_cast<char>(mask_bit | 126));
      f.bytes.push_back(static_cast<char>(len >> 8));
      f.bytes.push_back(static_cast<char>(len & 0xFF));
    } else {
      minimal = len >= 65536;
      f.bytes.push_back(static_cast<char>(mask_bit | 127));
      for (int k = 7; k >= 0; --k)
        f.bytes.push_back(static_cast<char>((uint64_t{len} >> (8 * k)) & 0xFF));
    }
    static constexpr char kKey[4] = {0x37, 0x5a, 0x11, 0x7e};
    if (masked) f.bytes.append(kKey, 4);
    for (size_t k = 0; k < payload.size(); ++k) {
      f.bytes.push_back(masked ? static_cast<char>(payload[k] ^ kKey[k % 4]) : payload[k]);
    }

    if (stopped) continue;
    if (rsv != 0 || !masked || !minimal) {
      stopped = true;
      continue;
    }
    if (opcode >= 8) {
      if (!fin || len > 125 || opcode > 10) {
        stopped = true;
      } else if (opcode == 8) {
        stopped = true;  // nothing is read after a close, valid or not
        (void)validCloseCode;
      }
      continue;
    }
    if (opcode == 2 || opcode > 2 || (opcode == 1) == in_message) {
      stopped = true;  // binary, reserved, or a message out of sequence
      continue;
    }
    in_message = true;
    message += payload;
    if (message.size() > kMaxMessage) {
      stopped = true;
      continue;
    }
    if (fin) {
      if (!validUTF8(message)) {
        stopped = true;
        continue;
      }
      f.expected.push_back(std::move(message));
      message.clear();
      in_message = false;
    }
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Server& s = server();
  FuzzReader in(data, size);
  const uint8_t mode = in.Byte() % 3;
  std::string out;
  Frames frames;
  if (mode == 0) {
    frames = buildFrames(in);
    out = std::string(kHandshake) + frames.bytes;
  } else if (mode == 1) {
    out = std::string(kHandshake) + std::string(in.Rest());
  } else {
    out = "GET /ws HTTP/1.1\r\nHost: h\r\n" + std::string(in.Rest());
  }

  const int fd = velmora::fuzz::ConnectLoopback(s.port());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string remote = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
  {
    // What an earlier connection from the same port left (a refused
    // handshake is not waited for).
    std::lock_guard l(g_mu);
    g_seen.erase(remote);
  }

  std::string_view rest = out;
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool shut = false;
  // Send and read at once: the server answers pings and closes while the
  // frames are still going out.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    FUZZ_CHECK(left.count() > 0, "the server kept the connection open");
    if (rest.empty() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        rest = {};  // the server has gone
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  velmora::fuzz::ResetAndCheckDescriptors(fd);

  const bool upgraded = got.starts_with("HTTP/1.1 101");
  if (mode != 2) FUZZ_CHECK(upgraded, "the handshake was refused: {:?}", got.substr(0, 200));
  if (!upgraded) return 0;
  Seen seen;
  {
    std::unique_lock l(g_mu);
    FUZZ_CHECK(g_cv.wait_for(l, std::chrono::seconds(20), [&] { return g_seen[remote].done; }),
               "the server's handler did not finish");
    seen = std::move(g_seen[remote]);
    g_seen.erase(remote);
  }
  for (const std::string& m : seen.messages) {
    FUZZ_CHECK(m.size() <= kMaxMessage && validUTF8(m), "delivered a message of {} bytes",
               m.size());
  }
  if (mode == 0) {
    FUZZ_CHECK(seen.messages == frames.expected, "delivered {} messages, the framing gives {}",
               seen.messages.size(), frames.expected.size());
  }
  return 0;
}
