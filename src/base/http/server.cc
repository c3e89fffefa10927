// The serving model, all in one place.
//
// A fixed set of slot threads (about half the cores) all wait on one epoll
// set, where the listener and every connection between requests are
// registered one-shot, so an idle or silent connection costs no thread. The
// slot that gets a connection's event reads the request (Beast's parser over
// our own blocking socket stream, with the head and read time-outs enforced
// by poll), runs the handler right there, writes the response and re-arms
// the descriptor: a keep-alive request makes no hand-off between threads.
//
// A monitor thread closes connections past their first-byte or idle
// deadline. When a slot's request has run for a couple of milliseconds (a
// store read that waits, an event stream, a hijack, a slow head) it gives
// the slot to a new thread, so handlers may block for hours and still no
// ready connection waits behind them (a thread standing by takes the slot,
// else a new one starts); the replaced thread finishes its request and then
// takes a free slot back, stands by, or retires. More polling threads than
// the set only contend, so the set never grows. The monitor also arms
// the hang-up watch (EPOLLRDHUP only, so pipelined bytes do not count) for
// such requests, which cancels the request's Context when the peer leaves.
//
// A new connection beyond the limit closes the connection that has waited
// longest for a request, so silent sockets cannot lock real clients out.
// Shutdown and Close unblock handlers by cancelling their Contexts through
// the connection table and by shutting sockets down. A descriptor is closed
// only by the thread that owns it at the time, so no thread touches a reused
// descriptor number; a re-arm runs its epoll_ctl outside the lock in a
// "re-arming" state that others may only mark for closing, or mark ready
// when its next request beat the re-arm (the re-arming thread then serves
// it). Nothing on the request path sleeps or makes a system call under the
// lock.
#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/hijacked_connection.h"
#include "base/log/log.h"
#include "base/sequence_checker.h"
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

// The errors of a write the peer took no byte of, or too few bytes of, for
// the stall window.
inline const base::Error ErrWriteStalled =
    base::Error::New("http: the peer took no bytes of a write for too long");
inline const base::Error ErrWriteTooSlow =
    base::Error::New("http: the peer took too few bytes of a write for too long");

// How fast one response's peer takes what it is sent. Only time spent
// waiting for the peer counts, summed over the response's writes: a stream
// with nothing to send never waits, so it is never closed for that. In each
// `window` of waiting the peer must take `min_bytes`, else the write fails:
// a reader that stopped reading (a sleeping laptop, a stuck proxy) or takes
// a trickle (a byte a second) ends its handler and frees what it holds,
// while one that keeps taking at least the rate goes on. A window starts
// again once its bytes are taken.
struct WritePace {
  WritePace() = default;
  WritePace(std::chrono::nanoseconds window, int64_t min_rate_per_second)
      : window(window),
        min_bytes(std::max<int64_t>(
            1,
            static_cast<int64_t>(std::chrono::duration<double>(window).count() *
                                 static_cast<double>(std::max<int64_t>(0, min_rate_per_second))))) {
  }

  std::chrono::nanoseconds window{};  // zero: no limit
  int64_t min_bytes = 1;
  Clock::duration waited{};  // waiting in the current window
  int64_t taken = 0;         // bytes taken in the current window

  void Took(size_t n) {
    taken += static_cast<int64_t>(n);
    if (taken >= min_bytes) {
      waited = {};
      taken = 0;
    }
  }
};

// Bytes in the socket's send queue, sent or not, that the peer has not
// acknowledged; -1 when the socket cannot tell.
int64_t unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// What the peer took of the bytes written to a socket since this was made.
// Taken means acknowledged by the peer: the local send buffer grows now and
// then (a window probe answered, the buffer tuned up) and takes bytes in
// while the peer reads nothing, which must not count as the peer reading.
class PeerTaken {
 public:
  explicit PeerTaken(int fd) : fd_(fd), queued_before_(unacknowledged(fd)) {}

  // After `n` more bytes went into the socket (none: only a look), the bytes
  // the peer took since the last call.
  int64_t Wrote(int64_t n) {
    written_ += n;
    const int64_t queued = queued_before_ < 0 ? -1 : unacknowledged(fd_);
    const int64_t now = queued < 0 ? written_ : written_ + queued_before_ - queued;
    if (now <= taken_) return 0;
    const int64_t more = now - taken_;
    taken_ = now;
    return more;
  }

 private:
  int fd_;
  int64_t queued_before_;
  int64_t written_ = 0, taken_ = 0;
};

// Sends all of `data`, failing as `pace` says when the peer takes too
// little of it while the write waits; `peer` counts what it takes.
base::Status sendAll(int fd, std::string_view data, WritePace& pace, PeerTaken& peer) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      pace.Took(static_cast<size_t>(peer.Wrote(n)));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(errnoError(errno));
    // A wake-up that lets nothing more in counts nothing, while a peer that
    // reads too slowly for the socket to become writable still counts.
    pace.Took(static_cast<size_t>(peer.Wrote(0)));
    int wait = -1;
    if (pace.window.count() > 0) {
      const auto left = pace.window - pace.waited;
      if (left <= Clock::duration::zero()) {
        return base::Fail(pace.taken == 0 ? ErrWriteStalled : ErrWriteTooSlow);
      }
      wait = pollMillis(left);
    }
    pollfd p{fd, POLLOUT, 0};
    const auto began = Clock::now();
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return base::Fail(errnoError(errno));
    pace.waited += Clock::now() - began;
  }
  return base::Ok();
}

// A write on its own (an early answer, an interim response).
base::Status sendAll(int fd, std::string_view data, std::chrono::nanoseconds stall,
                     int64_t min_rate) {
  WritePace pace(stall, min_rate);
  PeerTaken peer(fd);
  return sendAll(fd, data, pace, peer);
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
      // Try first: after a readiness event the bytes are usually there, and
      // a poll before each read would cost a system call per request.
      ssize_t n = ::recv(fd_, target.data(), target.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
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
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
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

bool validHeaderName(std::string_view name) { return IsToken(name); }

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
std::string plainResponse(int status, std::string_view body, const Headers& extra = {},
                          std::string_view content_type = "text/plain; charset=utf-8") {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  appendHeaderLine(out, "Content-Type", content_type);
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

// One accepted connection. Who may touch its descriptor follows its state:
// nobody while it waits for a request (kWaiting: any thread holding
// Impl::mu may close it, and a readiness event that finds it gone is
// dropped), the thread that registers it (kRearming: others only mark it
// `doomed`, or `ready` when the event of a re-arm comes before that
// thread's epoll_ctl has returned, and the re-arming thread serves it on;
// the first registration's event hands it straight to a slot, as the
// accepting thread never touches it again), the thread serving it (kBusy),
// the handler after a hijack. Other threads only ever shut a served socket
// down, never close it. Bookkeeping fields are guarded by Impl::mu.
struct Conn {
  enum class State { kWaiting, kRearming, kBusy, kHijacked };
  int fd = -1;
  uint64_t id = 0;
  std::string remote;
  State state = State::kRearming;
  bool served = false;   // carried a request before (keep-alive)
  bool doomed = false;   // to be closed once its re-arm is through
  bool ready = false;    // its re-arm's event came before the re-arm was through
  bool watched = false;  // the hang-up watch is armed for the running request
  bool listed = false;   // in Impl::fresh or Impl::idle
  // The running request's (kBusy, kHijacked): a stop cancels through here.
  base::Context::CancelFunc cancel;
  // Bumped at every registration, so a readiness event of an earlier arm
  // that is still on its way is recognised and dropped.
  uint32_t arm = 0;
  std::list<Conn*>::iterator wait_pos;
  Clock::time_point wait_deadline = Clock::time_point::max();
  // Bytes read past the current request (a pipelined request, say).
  beast::flat_buffer buf;
};

// A thread that serves connections: a slot polls the epoll set between
// requests; a thread whose slot went to a newcomer finishes its request and
// then takes a free slot back, stands by for the next hand-off, or retires.
// Guarded by Impl::mu.
struct Worker {
  uint64_t id = 0;
  bool slot = true;
  std::condition_variable promoted;  // a standing-by thread got a slot (or must stop)
  Conn* conn = nullptr;              // being served
  Clock::time_point busy_since = Clock::time_point::max();  // max while polling
  std::thread thread;
};

class ConnWriter;

}  // namespace velmora::http::server_internal

namespace velmora::http {

using server_internal::Conn;
using server_internal::ConnWriter;
using server_internal::Worker;

struct Server::Impl {
  ServerOptions opts;
  int listen_fd = -1;
  int bound_port = 0;
  std::string address;

  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd, level-triggered: readable once the slots are to stop

  // Guards everything below. Never held while calling a handler, a cancel
  // function, a blocking socket read or write, or (on the request path) any
  // system call.
  std::mutex mu;
  std::condition_variable cv;          // busy drops, workers exit, the listener closes
  std::condition_variable monitor_cv;  // wakes the monitor early
  Handler handler;
  bool serving = false;
  bool closed = false;
  std::atomic<bool> stopping{false};
  bool listener_closed = false;
  bool listener_busy = false;  // a slot is accepting: it closes the listener if asked to
  bool workers_stop = false;
  bool monitor_stop = false;
  bool monitor_asleep = false;  // in a long sleep: the next busy slot wakes it

  // Every live connection (hijacked ones until their handler returns), by id.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  // Waiting connections, oldest first: fresh ones have not sent a request
  // yet, idle ones are between keep-alive requests. Each list's deadlines
  // rise along it, so the monitor only looks at the fronts.
  std::list<Conn*> fresh;
  std::list<Conn*> idle;
  int busy = 0;  // connections reading a request or running a handler
  uint64_t next_id = 1;
  uint64_t requests = 0;  // events taken, so the monitor sees activity

  int slot_target = 2;
  int slots = 0;  // workers that count as slots; never more than slot_target
  // Threads back from a long request, waiting to take the next slot given
  // away, so a hand-off seldom starts a thread. At most slot_target.
  std::vector<Worker*> standby;
  uint64_t next_worker = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Worker>> workers;
  std::vector<std::thread> finished;  // exited workers waiting for join
  bool shutdown_started = false;
  std::optional<base::Status> shutdown_result;
  Clock::time_point accept_paused_until{};

  std::thread monitor_thread;

  ~Impl() {
    closeFd(listen_fd);
    closeFd(epoll_fd);
    closeFd(wake_fd);
  }

  void wake() const {
    uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Registration and bookkeeping; *Locked with `mu` held.
  void listWaitingLocked(Conn& c);
  void unlistLocked(Conn& c);
  [[nodiscard]] int detachLocked(Conn& c);
  void dropWaitingLocked(Conn& c, std::vector<int>& to_close);
  bool finishArm(Worker* me, uint64_t id, uint32_t arm, bool ok);
  bool takeLocked(Worker* me, Conn& c, base::Context::CancelFunc cancel, Clock::time_point now);
  void closeListenerLocked();
  [[nodiscard]] int endBusy(Conn& c);
  void stopConnsLocked(bool cut_busy, std::vector<int>& to_close,
                       std::vector<base::Context::CancelFunc>& cancels);

  void acceptReady();
  void admit(int fd, const sockaddr_storage& ss);

  void spawnSlotLocked();
  void slotLoop(Worker* me);
  bool goOnLocked(Worker* me, std::unique_lock<std::mutex>& lk);
  void retire(Worker* me);
  void monitorLoop();
  void reapFinished();

  bool serveConn(Worker* me, base::Context ctx, base::Context::CancelFunc cancel);
  enum class Outcome { kKeepAlive, kClose, kHijacked };
  Outcome serveOne(Conn& c, SocketStream& stream, const base::Context& ctx,
                   const base::Context::CancelFunc& cancel);
  void rejectAndClose(Conn& c, const std::string& response);
  void drainBeforeClose(Conn& c);
  // Bytes of the client not yet read: buffered past the request or waiting
  // on the socket.
  static bool hasUnread(Conn& c);
};

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Epoll event data: a connection id with the arm it was registered for;
// the two reserved ids below it name the listener and the wake descriptor.
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFirstConnID = 2;
uint64_t eventData(uint64_t id, uint32_t arm) { return (id << 16) | (arm & 0xffff); }

// A request that has held its slot this long gets its own thread, and its
// peer's hang-up is watched from then on.
constexpr auto kHandOffAfter = std::chrono::milliseconds(2);
// A thread standing by retires after this long without a hand-off.
constexpr auto kSpareRetireAfter = std::chrono::seconds(10);
// The monitor's step while requests come in.
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
// Ticks without a request before the monitor sleeps until the next deadline.
constexpr int kQuietTicks = 100;

// The bookkeeping lock is held for a few hundred nanoseconds at a time: a
// short spin is far cheaper than the futex sleep and wake-up it avoids.
std::unique_lock<std::mutex> lockSpin(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(m);
}

}  // namespace

}  // namespace velmora::http

namespace velmora::http::server_internal {

// The writer handed to handlers. See response_writer.h for the contract.
class ConnWriter : public ResponseWriter,
                   public Flusher,
                   public FlushBatcher,
                   public Hijacker,
                   public KeepAliveSetter,
                   public ConnectionAborter,
                   public NonBlockingPartSender {
 public:
  ConnWriter(Server::Impl& srv, Conn& c, beast::flat_buffer& buf, bool head, bool http11,
             bool client_keep_alive)
      : srv_(srv),
        c_(c),
        buf_(buf),
        head_(head),
        http11_(http11),
        keep_alive_(client_keep_alive),
        pace_(srv.opts.write_stall_timeout, srv.opts.min_write_bytes_per_second) {}

  Headers& Header() override {
    VM_DCHECK_OWNED(owner_);
    return wrote_header_ ? scratch_ : headers_;
  }

  WriterCapabilities Capabilities() override {
    return {.flusher = this,
            .flush_batcher = this,
            .hijacker = this,
            .keep_alive = this,
            .aborter = this,
            .part_sender = this};
  }

  void WriteHeader(int status) override {
    VM_DCHECK_OWNED(owner_);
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
    VM_DCHECK_OWNED(owner_);
    if (hijacked_) return base::Fail(ErrHijacked);
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return base::Fail(*failed_);
    if (!bodyAllowedForStatus(status_)) return base::Fail(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return base::Fail(ErrContentLength);
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return data.size();
    if (body_.size() + data.size() >= kMaxBufferedBody && !gather_) {
      // Sent from the caller's bytes as one part, not copied first: a large
      // body costs a request its own bytes once, however slowly it goes out.
      Flush();
      if (!failed_) sendBodyPart(data);
      if (failed_) return base::Fail(*failed_);
      return data.size();
    }
    body_.append(data);
    if (body_.size() >= kMaxBufferedBody) {
      Flush();
      if (failed_) return base::Fail(*failed_);
    }
    return data.size();
  }

  void Flush() override {
    VM_DCHECK_OWNED(owner_);
    if (hijacked_ || failed_) return;
    if (!wrote_header_) WriteHeader(200);
    if (!sent_header_) {
      sendHead(/*final=*/false);
      return;
    }
    sendBodyPart();
  }

  void BeginFlushBatch() override {
    VM_DCHECK_OWNED(owner_);
    gather_ = true;
  }

  base::Status EndFlushBatch() override {
    VM_DCHECK_OWNED(owner_);
    gather_ = false;
    sendGathered();
    if (failed_) return base::Fail(*failed_);
    return base::Ok();
  }

  base::Result<std::unique_ptr<HijackedConnection>> Hijack() override {
    VM_DCHECK_OWNED(owner_);
    if (hijacked_) return base::Fail(ErrHijacked);
    if (wrote_header_) {
      return base::Fail(base::Error::New("http: Hijack after the response was started"));
    }
    hijacked_ = true;
    int fd = srv_.endBusy(c_);
    std::string leftover(static_cast<const char*>(buf_.data().data()), buf_.data().size());
    buf_.consume(buf_.size());
    return std::make_unique<HijackedConnection>(fd, std::move(leftover), c_.remote);
  }

  base::Status EnableTCPKeepAlive(const TCPKeepAlive& options) override {
    VM_DCHECK_OWNED(owner_);
    if (hijacked_ || c_.fd < 0) return base::Fail(ErrNotSupported);
    int on = 1;
    int idle = static_cast<int>(std::max<int64_t>(1, options.idle.count()));
    int interval = static_cast<int>(std::max<int64_t>(1, options.interval.count()));
    int count = std::max(1, options.count);
    if (::setsockopt(c_.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(c_.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(c_.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(c_.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
      return base::Fail(base::Errorf("http: set keep-alive: {}", std::strerror(errno)));
    }
    return base::Ok();
  }

  bool CanSendPartsNow() const override {
    return sent_header_ && !hijacked_ && !failed_ && !gather_ && body_.empty() && !head_ &&
           c_.fd >= 0;
  }

  base::Status SendPartsNow(std::span<const std::string_view> parts, UnsentParts* rest) override {
    rest->clear();
    if (!CanSendPartsNow()) return base::Fail(ErrNotSupported);
    // The wire, straight from the parts: each one's chunk head (made here),
    // the part itself and its line end; nothing of a part is copied unless
    // the socket leaves it unsent.
    std::vector<std::string> heads;
    heads.reserve(parts.size());  // never moved: the wire points into them
    struct Piece {
      std::string_view bytes;
      bool made;  // a chunk head of this call's
    };
    std::vector<Piece> wire;
    wire.reserve(parts.size() * 3);
    for (std::string_view p : parts) {
      if (p.empty()) continue;  // an empty chunk would end the body
      written_ += static_cast<int64_t>(p.size());
      if (!chunked_) {
        wire.push_back({p, false});
        continue;
      }
      wire.push_back({heads.emplace_back(chunkHead(p.size())), true});
      wire.push_back({p, false});
      wire.push_back({kChunkEnd, false});
    }
    // The first byte not sent: wire[at], `off` bytes in.
    size_t at = 0, off = 0;
    while (at < wire.size()) {
      constexpr size_t kMaxVectors = 512;
      std::array<iovec, kMaxVectors> iov;
      size_t n = 0;
      for (size_t k = at; k < wire.size() && n < kMaxVectors; ++k, ++n) {
        const std::string_view b = k == at ? wire[k].bytes.substr(off) : wire[k].bytes;
        iov[n] = {const_cast<char*>(b.data()), b.size()};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(c_.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failed_ = errnoError(errno);
        return base::Fail(*failed_);
      }
      // What the peer took of it counts towards the rate, not what the
      // local buffer took in.
      pace_.Took(static_cast<size_t>(peer().Wrote(sent)));
      for (auto left = static_cast<size_t>(sent); left > 0;) {
        const size_t here = wire[at].bytes.size() - off;
        if (left < here) {
          off += left;
          break;
        }
        left -= here;
        ++at;
        off = 0;
      }
    }
    for (size_t k = at; k < wire.size(); ++k) {
      const std::string_view b = k == at ? wire[k].bytes.substr(off) : wire[k].bytes;
      if (wire[k].made) {
        rest->AddCopy(b);
      } else {
        rest->AddView(b);
      }
    }
    return base::Ok();
  }

  base::Status SendRest(const UnsentParts& rest) override {
    if (failed_) return base::Fail(*failed_);
    for (std::string_view piece : rest.pieces()) send(piece);
    if (failed_) return base::Fail(*failed_);
    return base::Ok();
  }

  // Shuts the socket down, leaving it open: the worker closes it after the
  // handler, as after any failed write.
  void AbortConnection() override {
    if (int fd = c_.fd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  bool hijacked() const { return hijacked_; }
  bool started() const { return sent_header_; }

  // Completes the response after the handler returned. True when the
  // connection may carry another request.
  bool Finish() {
    VM_DCHECK_OWNED(owner_);
    gather_ = false;
    sendGathered();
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
    gather_ = false;
    sendGathered();
    if (sent_header_ || failed_) return;
    send(plainResponse(500, "Internal Server Error\n"));
    close_ = true;
  }

 private:
  void send(std::string_view data) {
    if (failed_ || c_.fd < 0) return;
    if (gather_) {
      gathered_.append(data);
      return;
    }
    if (auto st = sendAll(c_.fd, data, pace_, peer()); !st) failed_ = st.error();
  }

  void sendGathered() {
    if (gathered_.empty()) return;
    std::string out = std::move(gathered_);
    gathered_.clear();
    send(out);
  }

  void sendHead(bool final) {
    sent_header_ = true;
    if (!final && c_.fd >= 0) {
      // A flushed response (an event stream) wants each part on the wire
      // now; Nagle would hold a small frame back until the previous one is
      // acknowledged, which a delayed acknowledgement turns into tens of ms.
      int on = 1;
      (void)::setsockopt(c_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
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
    // A handler may name keep-alive itself (event streams do, for proxies
    // that drop idle connections otherwise); any other value is ours to set.
    bool handler_keep_alive = base::EqualFoldASCII(h.Get("Connection"), "keep-alive");
    h.Del("Connection");
    if (close_) {
      h.Set("Connection", "close");
    } else if (!http11_ || handler_keep_alive) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", httpDate());

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    for (const auto& [k, v] : h) appendHeaderLine(out, k, v);
    out.append("\r\n");
    if (final) {
      out.append(body_);
    } else if (!body_.empty()) {
      appendBodyPart(out, body_);
    }
    body_.clear();
    send(out);
  }

  // One flushed part of the body: a chunk, or the bytes themselves when the
  // body is not chunked.
  // What goes before and after a body part of `n` bytes in a chunked body.
  static std::string chunkHead(size_t n) { return fmt::format("{:x}\r\n", n); }
  static constexpr std::string_view kChunkEnd = "\r\n";

  void appendBodyPart(std::string& out, std::string_view part) const {
    if (!chunked_) {
      out.append(part);
      return;
    }
    out.append(chunkHead(part.size()));
    out.append(part);
    out.append(kChunkEnd);
  }

  // A part straight from `part`, after whatever is buffered.
  void sendBodyPart(std::string_view part) {
    if (part.empty()) return;
    if (!chunked_) return send(part);
    send(chunkHead(part.size()));
    send(part);
    send(kChunkEnd);
  }

  void sendBodyPart() {
    if (body_.empty()) return;
    if (chunked_) {
      std::string out;
      appendBodyPart(out, body_);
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
  bool gather_ = false;   // inside a flush batch: sends wait in gathered_
  std::string gathered_;  // what the batch's flushes sent so far
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string body_;
  WritePace pace_;  // of this response's writes
  // What the peer took of this response, counted from its first write on,
  // so bytes it takes between two writes count too.
  std::optional<PeerTaken> peer_;
  PeerTaken& peer() {
    if (!peer_) peer_.emplace(c_.fd);
    return *peer_;
  }
  std::optional<base::Error> failed_;
  // The handler's thread: the writer is used by one thread at a time, and
  // the parts sent without waiting (NonBlockingPartSender) and
  // AbortConnection are the documented exceptions, so they are not checked.
  base::SequenceChecker owner_;
};

}  // namespace velmora::http::server_internal

namespace velmora::http {

// ---- bookkeeping -------------------------------------------------------------

void Server::Impl::listWaitingLocked(Conn& c) {
  std::list<Conn*>& list = c.served ? idle : fresh;
  std::chrono::seconds limit = c.served ? opts.idle_timeout : opts.first_byte_timeout;
  c.wait_deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  c.wait_pos = list.insert(list.end(), &c);
  c.listed = true;
}

void Server::Impl::unlistLocked(Conn& c) {
  if (!c.listed) return;
  (c.served ? idle : fresh).erase(c.wait_pos);
  c.listed = false;
  c.wait_deadline = Clock::time_point::max();
}

// Forgets the connection and gives its descriptor for the caller to close
// (after unlocking, where it can): closing drops its epoll registration.
int Server::Impl::detachLocked(Conn& c) {
  unlistLocked(c);
  int fd = std::exchange(c.fd, -1);
  conns.erase(c.id);  // destroys c
  return fd;
}

// Closes a waiting connection, or marks a re-arming one for its re-arming
// thread to close.
void Server::Impl::dropWaitingLocked(Conn& c, std::vector<int>& to_close) {
  if (c.state == Conn::State::kWaiting) {
    to_close.push_back(detachLocked(c));
  } else {
    unlistLocked(c);
    c.doomed = c.state == Conn::State::kRearming;
  }
}

// The end of a registration made outside the lock: the connection waits for
// its next event, unless it was taken by that event already or is to close.
// True when that event came first and `me` is to serve the connection on
// (kBusy, its cancel function still to be set).
bool Server::Impl::finishArm(Worker* me, uint64_t id, uint32_t arm, bool ok) {
  int fd = -1;
  bool serve_on = false;
  bool wake_monitor = false;
  {
    auto lk = lockSpin(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    Conn& c = *it->second;
    if (c.arm != arm || c.state != Conn::State::kRearming) return false;  // a slot took it
    if (!ok || c.doomed || stopping.load()) {
      fd = detachLocked(c);
    } else if (std::exchange(c.ready, false) && me != nullptr) {
      wake_monitor = takeLocked(me, c, nullptr, Clock::now());
      serve_on = true;
    } else {
      c.state = Conn::State::kWaiting;
    }
  }
  closeFd(fd);
  if (wake_monitor) monitor_cv.notify_one();
  return serve_on;
}

// Makes `me` serve `c`, with `mu` held. True when the monitor sleeps and is
// to be woken (after unlocking) to watch the request.
bool Server::Impl::takeLocked(Worker* me, Conn& c, base::Context::CancelFunc cancel,
                              Clock::time_point now) {
  unlistLocked(c);
  c.state = Conn::State::kBusy;
  c.cancel = std::move(cancel);
  c.watched = false;
  ++busy;
  ++requests;
  me->conn = &c;
  me->busy_since = now;
  return std::exchange(monitor_asleep, false);
}

void Server::Impl::closeListenerLocked() {
  if (listener_closed) return;
  if (listener_busy) return;  // the accepting slot closes it when it is done
  if (listen_fd >= 0) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    closeFd(std::exchange(listen_fd, -1));
  }
  listener_closed = true;
  cv.notify_all();
}

// A hijack: the connection's descriptor goes to the handler.
int Server::Impl::endBusy(Conn& c) {
  int fd;
  {
    auto lk = lockSpin(mu);
    --busy;
    c.state = Conn::State::kHijacked;
    fd = std::exchange(c.fd, -1);
  }
  cv.notify_all();
  // The hijacker owns the socket from here: the epoll set lets go of it.
  if (fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  return fd;
}

// For a stop: waiting connections close, served ones have their requests
// cancelled (and, for Close, their sockets shut down).
void Server::Impl::stopConnsLocked(bool cut_busy, std::vector<int>& to_close,
                                   std::vector<base::Context::CancelFunc>& cancels) {
  std::vector<Conn*> waiting;
  for (auto& [id, c] : conns) {
    if (c->cancel) cancels.push_back(c->cancel);
    if (c->state == Conn::State::kWaiting || c->state == Conn::State::kRearming) {
      waiting.push_back(c.get());
    } else if (cut_busy && c->state == Conn::State::kBusy && c->fd >= 0) {
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  for (Conn* c : waiting) dropWaitingLocked(*c, to_close);
}

// ---- accepting ---------------------------------------------------------------

void Server::Impl::admit(int fd, const sockaddr_storage& ss) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto owned = std::make_unique<Conn>();
  owned->fd = fd;
  owned->remote = formatRemote(ss);
  std::vector<int> to_close;
  uint64_t id = 0;
  {
    auto lk = lockSpin(mu);
    Conn* victim = nullptr;
    bool refuse = stopping.load();
    if (!refuse && conns.size() >= static_cast<size_t>(opts.max_connections)) {
      // Full: make room by closing the connection that has waited longest
      // for a request, idle keep-alive ones first. Only when every
      // connection is busy is the newcomer refused.
      victim = !idle.empty() ? idle.front() : (!fresh.empty() ? fresh.front() : nullptr);
      refuse = victim == nullptr;
    }
    if (victim != nullptr) dropWaitingLocked(*victim, to_close);
    if (!refuse) {
      owned->id = next_id++;
      owned->arm = 1;
      id = owned->id;
      Conn& c = *owned;
      conns.emplace(c.id, std::move(owned));
      listWaitingLocked(c);  // kRearming until registered below
    }
  }
  for (int f : to_close) closeFd(f);
  if (id == 0) {
    closeFd(fd);
    return;
  }
  // The descriptor is still ours: no one closes a re-arming connection.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = eventData(id, 1);
  bool ok = ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  finishArm(nullptr, id, 1, ok);
}

void Server::Impl::acceptReady() {
  int lfd;
  {
    auto lk = lockSpin(mu);
    if (listener_closed || listen_fd < 0) return;
    listener_busy = true;
    lfd = listen_fd;
  }
  bool paused = false;
  // Bounded, so a stream of new connections cannot keep this slot forever.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd, ss);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // Out of descriptors: leave the listener unarmed for a moment instead
    // of spinning on it; the monitor arms it again.
    paused = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    break;
  }
  std::lock_guard lk(mu);
  listener_busy = false;
  if (stopping.load()) {
    closeListenerLocked();
    return;
  }
  if (paused) {
    accept_paused_until = Clock::now() + std::chrono::milliseconds(50);
    monitor_cv.notify_one();
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerTag;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
}

// ---- slots -------------------------------------------------------------------

void Server::Impl::spawnSlotLocked() {
  auto w = std::make_unique<Worker>();
  w->id = next_worker++;
  Worker* raw = w.get();
  try {
    raw->thread = std::thread([this, raw] { slotLoop(raw); });
  } catch (const std::system_error& e) {
    log::Default().Error("http: cannot start a thread", {log::String("error", e.what())});
    return;
  }
  ++slots;
  workers.emplace(raw->id, std::move(w));
}

// After a request, with `mu` held through `lk`: whether this thread polls
// on. A thread whose slot was given away takes a free one back, or stands by
// until the monitor hands it one, retiring after a while without.
bool Server::Impl::goOnLocked(Worker* me, std::unique_lock<std::mutex>& lk) {
  me->conn = nullptr;
  me->busy_since = Clock::time_point::max();
  if (workers_stop) return false;
  if (me->slot) return true;
  if (slots < slot_target) {
    me->slot = true;
    ++slots;
    return true;
  }
  if (standby.size() >= static_cast<size_t>(slot_target)) return false;
  standby.push_back(me);
  me->promoted.wait_for(lk, kSpareRetireAfter, [&] { return me->slot || workers_stop; });
  if (me->slot && !workers_stop) return true;
  // Stopping, or no hand-off came: leave the line (a promotion that raced
  // the stop is given back).
  std::erase(standby, me);
  if (me->slot) {
    me->slot = false;
    --slots;
  }
  return false;
}

void Server::Impl::retire(Worker* me) {
  {
    std::lock_guard lk(mu);
    if (me->slot) --slots;
    finished.push_back(std::move(me->thread));
    workers.erase(me->id);  // destroys me
  }
  cv.notify_all();
  monitor_cv.notify_one();  // joins it
}

void Server::Impl::slotLoop(Worker* me) {
  epoll_event ev{};
  for (;;) {
    // One event at a time: a batch would make its later connections wait
    // behind the first one's handler.
    int n = ::epoll_wait(epoll_fd, &ev, 1, pollMillis(kSpareRetireAfter));
    if (n < 0 && errno != EINTR) {
      log::Default().Error("http: epoll_wait failed", {log::String("error", std::strerror(errno))});
    }
    if (n == 0) {
      std::lock_guard lk(mu);
      if (workers_stop) break;
    }
    if (n <= 0) continue;
    uint64_t data = ev.data.u64;
    if (data == kWakeTag) {
      std::lock_guard lk(mu);
      if (workers_stop) break;
      continue;
    }
    if (data == kListenerTag) {
      acceptReady();
      continue;
    }
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    Clock::time_point now = Clock::now();
    int to_close = -1;
    base::Context::CancelFunc hung_up;
    bool take = false;
    bool wake_monitor = false;
    {
      auto lk = lockSpin(mu);
      auto it = conns.find(data >> 16);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if ((c.arm & 0xffff) != (data & 0xffff)) continue;  // an earlier arm's event
      switch (c.state) {
        case Conn::State::kRearming:  // the new arm's event beat its re-arming thread
          if (c.served) {
            // A re-arm (every registration but the first) may still be in
            // its epoll_ctl with the descriptor: its thread serves the event.
            c.ready = true;
            break;
          }
          [[fallthrough]];
        case Conn::State::kWaiting:
          if ((ev.events & EPOLLIN) && !c.doomed && !stopping.load()) {
            // A request, or the end of the stream: serveOne sees which.
            wake_monitor = takeLocked(me, c, cancel, now);
            take = true;
          } else {
            to_close = detachLocked(c);
          }
          break;
        case Conn::State::kBusy:
          // The peer hung up while its request runs: end the request's Context.
          if ((ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && c.cancel) hung_up = c.cancel;
          break;
        case Conn::State::kHijacked:
          break;
      }
    }
    closeFd(to_close);
    if (hung_up) hung_up();
    if (!take) continue;
    if (wake_monitor) monitor_cv.notify_one();
    if (!serveConn(me, std::move(ctx), std::move(cancel))) {
      auto lk = lockSpin(mu);
      if (!goOnLocked(me, lk)) break;
    }
  }
  retire(me);
}

// Serves the connection's requests until it waits again, closes or is
// hijacked. True when this thread may poll on without asking goOnLocked.
bool Server::Impl::serveConn(Worker* me, base::Context ctx, base::Context::CancelFunc cancel) {
  Conn& c = *me->conn;
  SocketStream stream(c.fd);
  for (;;) {
    Outcome outcome;
    try {
      outcome = serveOne(c, stream, ctx, cancel);
    } catch (const std::exception& e) {
      // Nothing may leave a slot: this connection ends, the server goes on.
      log::Default().Error("http: connection failed",
                           {log::String("remote", c.remote), log::String("error", e.what())});
      outcome = Outcome::kClose;
    } catch (...) {
      log::Default().Error("http: connection failed",
                           {log::String("remote", c.remote), log::String("error", "unknown")});
      outcome = Outcome::kClose;
    }
    cancel();
    if (outcome == Outcome::kHijacked) {
      std::lock_guard lk(mu);
      me->conn = nullptr;
      me->busy_since = Clock::time_point::max();
      conns.erase(c.id);  // the socket went with the hijacker
      return me->slot && !workers_stop;
    }
    const bool pipelined = outcome == Outcome::kKeepAlive && c.buf.size() > 0;
    // An idle connection keeps no buffer memory while it waits.
    if (outcome == Outcome::kKeepAlive && !pipelined && c.buf.capacity() > 0) {
      c.buf = beast::flat_buffer();
    }
    if (pipelined) std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    int to_close = -1;
    bool notify = false;
    uint64_t id = c.id;
    uint32_t arm = 0;
    int fd = c.fd;
    bool go_on;
    {
      auto lk = lockSpin(mu);
      --busy;
      c.cancel = nullptr;
      notify = stopping.load();
      go_on = me->slot && !workers_stop;
      if (outcome != Outcome::kKeepAlive || stopping.load()) {
        to_close = detachLocked(c);
      } else {
        c.served = true;
        if (pipelined) {  // serve it right away
          ++busy;
          c.cancel = cancel;
          c.watched = false;
          me->busy_since = Clock::now();
        } else {
          c.state = Conn::State::kRearming;
          arm = ++c.arm;
          listWaitingLocked(c);
        }
      }
      if (to_close >= 0 || !pipelined) {
        me->conn = nullptr;
        me->busy_since = Clock::time_point::max();
      }
    }
    if (notify) cv.notify_all();
    if (to_close >= 0 || outcome != Outcome::kKeepAlive) {
      closeFd(to_close);
      return go_on;
    }
    if (pipelined) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = eventData(id, arm);
    bool ok = ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
    if (!finishArm(me, id, arm, ok)) return go_on;
    // The next request came before the re-arm was through: serve it here,
    // with a Context a stop that began meanwhile has already ended.
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    bool stop;
    {
      auto lk = lockSpin(mu);
      c.cancel = cancel;
      stop = stopping.load();
    }
    if (stop) cancel();
  }
}

// ---- the monitor -------------------------------------------------------------

void Server::Impl::monitorLoop() {
  std::unique_lock lk(mu);
  uint64_t seen = requests;
  int quiet = 0;
  while (!monitor_stop) {
    Clock::time_point now = Clock::now();
    std::vector<int> to_close;
    for (std::list<Conn*>* list : {&fresh, &idle}) {
      while (!list->empty() && list->front()->wait_deadline <= now) {
        dropWaitingLocked(*list->front(), to_close);
      }
    }
    if (accept_paused_until != Clock::time_point{} && now >= accept_paused_until) {
      accept_paused_until = {};
      if (listen_fd >= 0 && !stopping.load()) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = kListenerTag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
      }
    }
    bool any_busy = false;
    for (auto& [wid, w] : workers) {
      if (w->busy_since == Clock::time_point::max()) continue;
      Conn* c = w->conn;
      bool to_watch = c != nullptr && c->state == Conn::State::kBusy && !c->watched;
      // A thread on its own with nothing left to arm needs no ticking: an
      // open event stream must not keep the monitor awake.
      if (!w->slot && !to_watch) continue;
      any_busy = true;
      if (now - w->busy_since < kHandOffAfter) continue;
      if (to_watch && c->fd >= 0) {
        // The watch needs no EPOLLIN: pipelined bytes are not a hang-up.
        c->watched = true;
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = eventData(c->id, ++c->arm);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
      }
      if (w->slot) {
        w->slot = false;
        --slots;
      }
    }
    // Threads standing by take over first.
    while (slots < slot_target && !workers_stop) {
      if (!standby.empty()) {
        Worker* w = standby.back();
        standby.pop_back();
        w->slot = true;
        ++slots;
        w->promoted.notify_one();
        continue;
      }
      int before = slots;
      spawnSlotLocked();
      if (slots == before) break;  // no thread could start; try at the next tick
    }
    std::vector<std::thread> done;
    done.swap(finished);
    if (!to_close.empty() || !done.empty()) {
      lk.unlock();
      for (int fd : to_close) closeFd(fd);
      for (auto& t : done) t.join();
      lk.lock();
      continue;
    }
    if (requests != seen || any_busy) {
      seen = requests;
      quiet = 0;
    } else if (quiet < kQuietTicks) {
      ++quiet;
    }
    Clock::time_point until;
    if (quiet < kQuietTicks) {
      until = now + kMonitorTick;
    } else {
      // Nothing runs: sleep until the next deadline; a slot that takes a
      // request wakes us.
      until = now + std::chrono::seconds(1);
      if (!fresh.empty()) until = std::min(until, fresh.front()->wait_deadline);
      if (!idle.empty()) until = std::min(until, idle.front()->wait_deadline);
      monitor_asleep = true;
    }
    if (accept_paused_until != Clock::time_point{}) until = std::min(until, accept_paused_until);
    monitor_cv.wait_until(lk, until);
    monitor_asleep = false;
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

void Server::Impl::rejectAndClose(Conn& c, const std::string& response) {
  (void)sendAll(c.fd, response, opts.write_stall_timeout, opts.min_write_bytes_per_second);
  drainBeforeClose(c);
}

bool Server::Impl::hasUnread(Conn& c) {
  if (c.buf.size() > 0) return true;
  int pending = 0;
  return ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending > 0;
}

void Server::Impl::drainBeforeClose(Conn& c) {
  // Stop sending, then read what the client is still sending for a moment,
  // so closing does not reset the connection before it read the answer. A
  // client commonly sends a whole refused body before reading (libcurl
  // does), so the bound is the time and a body limit's worth of bytes, not
  // the first part of the body.
  ::shutdown(c.fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  size_t drained = 0;
  char scratch[65536];
  while (drained < (64u << 20)) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, pollMillis(left)) <= 0) break;
    ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

namespace {

// Parser and socket failures while reading a request: the status to answer
// with, or nullopt when the connection just ends (the peer left, timed out).
std::optional<int> readFailureStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == bhttp::error::partial_message || ec.category() == beast::system_category()) {
    return std::nullopt;
  }
  return 400;
}

// The request's transfer codings are acceptable only as exactly "chunked":
// any other framing could make this server and a proxy in front of it see
// different request boundaries. Gives the refusal status, or 0.
int transferCodingRefusal(const std::vector<std::string>& codings, bool has_header,
                          unsigned version) {
  if (!has_header) return 0;
  if (version == 10) return 400;  // HTTP/1.0 has no transfer codings
  if (codings.size() == 1 && codings[0] == "chunked") return 0;
  bool only_chunked = std::all_of(codings.begin(), codings.end(),
                                  [](const std::string& c) { return c == "chunked"; });
  return (codings.empty() || only_chunked) ? 400 : 501;
}

}  // namespace

Server::Impl::Outcome Server::Impl::serveOne(Conn& c, SocketStream& stream,
                                             const base::Context& ctx,
                                             const base::Context::CancelFunc& cancel) {
  beast::flat_buffer& buf = c.buf;
  auto bad = [&](int status, std::string_view why) {
    std::string body = why.empty() ? fmt::format("{} {}", status, reasonPhrase(status))
                                   : fmt::format("{} {}: {}", status, reasonPhrase(status), why);
    rejectAndClose(c, plainResponse(status, body));
    return Outcome::kClose;
  };

  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> request_deadline;
  if (opts.read_timeout.count() > 0) request_deadline = start + opts.read_timeout;
  std::optional<Clock::time_point> head_deadline = request_deadline;
  if (opts.header_timeout.count() > 0) {
    Clock::time_point h = start + opts.header_timeout;
    if (!head_deadline || h < *head_deadline) head_deadline = h;
  }
  stream.SetDeadline(head_deadline);

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  if (opts.max_body_bytes > 0) {
    parser.body_limit(static_cast<uint64_t>(opts.max_body_bytes));
  } else {
    parser.body_limit(std::numeric_limits<uint64_t>::max());
  }
  beast::error_code ec;
  try {
    bhttp::read_header(stream, buf, parser, ec);
  } catch (const std::length_error&) {
    // A header field past the parser's own per-field size limit.
    return bad(431, "");
  }
  if (ec) {
    auto status = readFailureStatus(ec);
    return status ? bad(*status, "") : Outcome::kClose;
  }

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

  std::vector<std::string> te_headers = req.headers.Values("Transfer-Encoding");
  for (const std::string& te : te_headers) {
    for (std::string_view part : base::Split(te, ",")) {
      std::string v = base::ToLowerASCII(std::string(base::TrimSpace(part)));
      if (!v.empty()) req.transfer_encoding.push_back(std::move(v));
    }
  }
  if (int refusal = transferCodingRefusal(req.transfer_encoding, !te_headers.empty(), version)) {
    return bad(refusal,
               refusal == 501 ? "unsupported transfer encoding" : "invalid transfer encoding");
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
  std::optional<BodyLimit> route_limit;
  // Looked up only for a request that has a body: a GET pays no route match.
  if (opts.body_limit && (parser.chunked() || req.content_length > 0)) {
    route_limit = opts.body_limit(req.method, req.path);
  }
  if (route_limit && opts.max_body_bytes > 0 && route_limit->max_bytes >= opts.max_body_bytes) {
    route_limit.reset();  // the server's own limit is the tighter one
  }
  auto refuse_route = [&] {
    rejectAndClose(
        c, plainResponse(route_limit->status, route_limit->body, {}, route_limit->content_type));
    return Outcome::kClose;
  };
  // A body past a limit whose handler answers it is left unread.
  bool over_limit = false;
  if (route_limit) {
    // Refused before the 100 Continue, so a client that waits for it never
    // sends the body at all.
    if (req.content_length > route_limit->max_bytes) {
      if (!route_limit->handler_answers) return refuse_route();
      over_limit = true;
    }
    parser.body_limit(static_cast<uint64_t>(route_limit->max_bytes));
  }

  bool expects_body = !over_limit && (parser.chunked() || req.content_length > 0);
  std::string expect = req.headers.Get("Expect");
  if (!expect.empty()) {
    if (!base::EqualFoldASCII(base::TrimSpace(expect), "100-continue")) return bad(417, "");
    if (version == 11 && expects_body && !parser.is_done()) {
      if (!sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", opts.write_stall_timeout,
                   opts.min_write_bytes_per_second)) {
        return Outcome::kClose;
      }
    }
  }
  if (!over_limit && !parser.is_done()) {
    stream.SetDeadline(request_deadline);
    try {
      bhttp::read(stream, buf, parser, ec);
    } catch (const std::length_error&) {
      return bad(431, "");  // an oversized trailer field
    }
    if (ec && route_limit && ec == bhttp::error::body_limit && route_limit->handler_answers) {
      over_limit = true;
    } else if (ec) {
      if (route_limit && ec == bhttp::error::body_limit) return refuse_route();
      auto status = readFailureStatus(ec);
      return status ? bad(*status, "") : Outcome::kClose;
    }
  }
  if (!over_limit) req.body = std::move(parser.get().body());
  req.body_over_limit = over_limit;
  req.remote_addr = c.remote;
  // The rest of an unread body is still on its way: no further request on
  // this connection.
  bool keep_alive = !over_limit && parser.keep_alive();

  req.context = ctx;
  ConnWriter w(*this, c, buf, req.method == "HEAD", version == 11, keep_alive);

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
  // Closing with bytes of the client unread (a request pipelined behind a
  // closing one) makes the kernel reset the connection, and a reset can
  // throw away the answer before the client read it.
  if (over_limit || (!again && hasUnread(c))) drainBeforeClose(c);
  return again ? Outcome::kKeepAlive : Outcome::kClose;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Impl& s = *impl_;
  (void)Close();
  {
    std::unique_lock lk(s.mu);
    s.workers_stop = true;
    s.monitor_stop = true;
    s.monitor_cv.notify_all();
    for (Worker* w : s.standby) w->promoted.notify_one();
  }
  s.wake();  // stays readable: every polling slot sees it and exits
  {
    // Workers end when their handlers return; each moves itself to
    // `finished` on the way out.
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.workers.empty(); });
  }
  if (s.monitor_thread.joinable()) s.monitor_thread.join();
  s.reapFinished();
  std::lock_guard lk(s.mu);
  while (!s.conns.empty()) closeFd(s.detachLocked(*s.conns.begin()->second));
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
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll_fd < 0) return base::Fail(errnoError(errno));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return base::Fail(errnoError(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->wake_fd, &ev) != 0) {
    return base::Fail(errnoError(errno));
  }
  impl->next_id = kFirstConnID;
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
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerTag;
  if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev) != 0) {
    log::Default().Error("http: cannot watch the listener",
                         {log::String("error", std::strerror(errno))});
  }
  // About half the cores: more slots than that only contend for the lock
  // and the epoll set; blocking handlers get threads of their own anyway.
  unsigned cores = std::thread::hardware_concurrency();
  s.slot_target = std::max(2, static_cast<int>((cores + 1) / 2));
  for (int i = 0; i < s.slot_target; ++i) s.spawnSlotLocked();
  s.monitor_thread = std::thread([&s] { s.monitorLoop(); });
}

namespace {

// Begins a stop, with `mu` held: closes the listener and the waiting
// connections and cancels every request; `cut` shuts the served sockets
// down as well.
void beginStop(Server::Impl& s, std::unique_lock<std::mutex>& lk, bool cut) {
  s.stopping = true;
  s.closeListenerLocked();
  std::vector<int> to_close;
  std::vector<base::Context::CancelFunc> cancels;
  s.stopConnsLocked(cut, to_close, cancels);
  lk.unlock();
  for (int fd : to_close) closeFd(fd);
  for (auto& cancel : cancels) cancel();  // ends streaming handlers
  lk.lock();
}

}  // namespace

base::Status Server::Shutdown(std::chrono::nanoseconds grace) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  if (s.shutdown_started) {
    s.cv.wait(lk, [&] { return s.shutdown_result.has_value(); });
    return *s.shutdown_result;
  }
  s.shutdown_started = true;
  beginStop(s, lk, /*cut=*/false);
  s.cv.wait(lk, [&] { return s.listener_closed; });
  base::Status result = base::Ok();
  if (!s.cv.wait_for(lk, grace, [&] { return s.busy == 0; })) {
    result = base::Fail(base::ErrDeadlineExceeded);
    for (auto& [id, c] : s.conns) {
      if (c->state == Conn::State::kBusy && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  s.shutdown_result = result;
  lk.unlock();
  s.cv.notify_all();
  return result;
}

base::Status Server::Close() {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  s.closed = true;
  beginStop(s, lk, /*cut=*/true);
  s.cv.wait(lk, [&] { return s.listener_closed; });
  return base::Ok();
}

}  // namespace velmora::http
