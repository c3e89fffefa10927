// Private to this package: the connection both ends share, as a template
// over the stream below the WebSocket framing. Each stream type is compiled
// in a unit of its own (websocket_plain.cc, websocket_tls.cc and
// websocket_server.cc) through explicit instantiation, so the three heavy
// instantiations build in parallel; nothing outside this folder includes
// this header, which keeps Beast out of every other package.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/memory_release.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/utf8.h"
#include "base/websocket/client.h"
#include "base/websocket/server.h"

namespace velmora::websocket::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using SslLayer = net::ssl::stream<beast::tcp_stream>;

// A closing handshake we start (binary frame, oversized message) waits this
// long for the peer's answer before the socket is closed anyway.
inline constexpr auto kCloseTimeout = std::chrono::seconds(5);
// At most this much is read into the message buffer per read.
inline constexpr size_t kReadChunk = size_t{16} << 20;
// A message buffer grown past this is given back after its message.
inline constexpr size_t kKeepBufferBytes = size_t{1} << 20;
// Outgoing messages are gathered into writes of about this much; a larger
// message is written on its own, without a copy.
inline constexpr size_t kBatchBytes = size_t{64} << 10;

// A stream that hands out bytes read earlier before it reads its socket: the
// HTTP server may have read the first frames together with the upgrade
// request, and they must reach the frame reader first.
class PrefixedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit PrefixedStream(net::io_context& ioc) : next_(ioc) {}

  void SetPrefix(std::string prefix) {
    prefix_ = std::move(prefix);
    pos_ = 0;
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return net::async_initiate<ReadToken, void(beast::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (pos_ < prefix_.size()) {
            size_t n =
                net::buffer_copy(b, net::buffer(prefix_.data() + pos_, prefix_.size() - pos_));
            pos_ += n;
            if (pos_ == prefix_.size()) SetPrefix({});
            // Completion handlers never run inside the initiating call.
            net::post(get_executor(),
                      beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
            return;
          }
          next_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  friend void teardown(beast::role_type role, PrefixedStream& s, beast::error_code& ec) {
    beast::teardown(role, s.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(beast::role_type role, PrefixedStream& s, TeardownHandler&& handler) {
    beast::async_teardown(role, s.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  beast::tcp_stream next_;
  std::string prefix_;
  size_t pos_ = 0;
};

// Sits between the WebSocket framing and the stream below it and gathers the
// frames of consecutive outgoing messages, so that a burst of small messages
// leaves in one write instead of one system call per frame.
//
// While the connection writes a batch it keeps the layer corked: frames are
// copied into the pending buffer and their writes complete at once. Uncork
// starts one write of everything pending; frames that come while that write
// is under way (the next batch, or a pong Beast sends on its own) are
// gathered behind it and go in the next write. With nothing pending and no
// write under way, a write goes straight to the stream below, so a large
// message is not copied. Bytes leave in the order they were written. Io
// thread only.
template <class Next>
class CoalescingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  // Runs when a write below fails, and with it everything pending.
  using ErrorHandler = std::function<void(beast::error_code)>;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void SetErrorHandler(ErrorHandler h) { on_error_ = std::move(h); }

  void Cork() { corked_ = true; }
  // Ends the batch and starts writing what it gathered.
  void Uncork() {
    corked_ = false;
    kick();
  }
  size_t pending_bytes() const { return pending_.size(); }
  // Nothing pending and nothing being written.
  bool Idle() const { return pending_.empty() && !flushing_ && !passing_; }
  // Writes to the stream below that have finished, for the write bound.
  uint64_t writes_finished() const { return writes_finished_; }
  // `done` runs once the write under way has finished (at once, posted,
  // when none is).
  void WhenFlushed(std::function<void(beast::error_code)> done) {
    if (!flushing_ && !passing_) {
      net::post(get_executor(), [done = std::move(done), ec = error_] { done(ec); });
      return;
    }
    on_flushed_ = std::move(done);
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return net::async_initiate<WriteToken, void(beast::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (!error_ && !corked_ && Idle()) {
            passing_ = true;
            next_.async_write_some(
                b, [this, h = std::move(handler)](beast::error_code ec, size_t n) mutable {
                  passing_ = false;
                  if (ec) error_ = ec;
                  afterWrite();
                  h(ec, n);
                });
            return;
          }
          size_t n = 0;
          if (!error_) {
            n = net::buffer_size(b);
            const size_t at = pending_.size();
            pending_.resize(at + n);
            net::buffer_copy(net::buffer(pending_.data() + at, n), b);
            if (!corked_) kick();
          }
          // Completion handlers never run inside the initiating call.
          net::post(get_executor(), beast::bind_front_handler(std::move(handler), error_, n));
        },
        token, buffers);
  }

  // Found by argument-dependent lookup for the streams below, Beast's own
  // overloads for the others.
  friend void teardown(beast::role_type role, CoalescingStream& s, beast::error_code& ec) {
    using beast::teardown;
    teardown(role, s.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(beast::role_type role, CoalescingStream& s,
                             TeardownHandler&& handler) {
    using beast::async_teardown;
    async_teardown(role, s.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  void kick() {
    if (error_ || flushing_ || passing_ || pending_.empty()) return;
    flushing_ = true;
    inflight_.swap(pending_);
    net::async_write(next_, net::buffer(inflight_), [this](beast::error_code ec, size_t) {
      flushing_ = false;
      inflight_.clear();
      if (inflight_.capacity() > kKeepBufferBytes) {
        base::NoteFreedMemory(inflight_.capacity());
        inflight_.shrink_to_fit();
      }
      if (ec) error_ = ec;
      afterWrite();
    });
  }

  void afterWrite() {
    ++writes_finished_;
    if (error_) {
      pending_.clear();
      if (on_error_) on_error_(error_);
    } else if (!corked_) {
      kick();
    }
    if (on_flushed_) std::exchange(on_flushed_, nullptr)(error_);
  }

  Next next_;
  std::string pending_;   // gathered, not yet being written
  std::string inflight_;  // being written
  bool corked_ = false;
  bool flushing_ = false;  // a write of inflight_ is under way
  bool passing_ = false;   // a write went straight through and is under way
  uint64_t writes_finished_ = 0;
  beast::error_code error_;
  ErrorHandler on_error_;
  std::function<void(beast::error_code)> on_flushed_;
};

template <class NextLayer>
bws::stream<CoalescingStream<NextLayer>> makeStream(net::io_context& ioc, net::ssl::context* ssl) {
  if constexpr (std::is_same_v<NextLayer, SslLayer>) {
    return bws::stream<CoalescingStream<NextLayer>>(ioc, *ssl);
  } else {
    return bws::stream<CoalescingStream<NextLayer>>(ioc);
  }
}

inline std::string endpointText(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// One connection over the stream type `NextLayer`; see conn.h. Lock order:
// only `mu_`, never held while calling out.
template <class NextLayer>
class ConnImpl final : public Conn {
 public:
  ConnImpl(const Options& options, std::unique_ptr<net::ssl::context> ssl)
      : opts_(options),
        ioc_(std::make_unique<net::io_context>(1)),
        guard_(net::make_work_guard(*ioc_)),
        ssl_(std::move(ssl)),
        ws_(makeStream<NextLayer>(*ioc_, ssl_.get())) {
    wr().SetErrorHandler([this](beast::error_code ec) {
      endWith(base::Errorf("websocket: connection lost: {}", ec.message()));
    });
  }

  ~ConnImpl() override {
    Close();
    tasks_.Join();
  }

  // ---- set-up, before Start, on the thread that opens the connection ----

  net::io_context& ioc() { return *ioc_; }
  bws::stream<CoalescingStream<NextLayer>>& ws() { return ws_; }
  NextLayer& base() { return ws_.next_layer().next_layer(); }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }
  void set_remote_addr(std::string addr) { remote_ = std::move(addr); }

  // Settings that apply once the opening handshake is done.
  void Opened() {
    ws_.text(true);
    ws_.auto_fragment(false);
    // The size limit is enforced by the read loop, which knows the size of
    // an oversized message and can log it.
    ws_.read_message_max(0);
    bws::stream_base::timeout t;
    t.handshake_timeout = kCloseTimeout;  // bounds closing handshakes from here on
    // The keep-alive is ours (see onIdleTick): Beast re-arms its idle timer
    // at every read, which costs a timer syscall and a cancelled wait per
    // incoming message.
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Pings, pongs and close frames count as signs of life too.
    ws_.control_callback([this](bws::frame_type, beast::string_view) { heard_ = true; });
    tcp().expires_never();
  }

  // ---- Conn ----

  void Start(MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    net::post(*ioc_, [this] { beginRead(); });
    tasks_.Go("websocket-io", [this](std::stop_token) {
      io_thread_.store(std::this_thread::get_id());
      for (;;) {
        try {
          ioc_->run();
          return;
        } catch (const std::exception& e) {
          // Our handlers catch their own; this is a fault in the machinery.
          endWith(base::Errorf("websocket: io failure: {}", e.what()));
        }
      }
    });
  }

  base::Status Send(const base::Context& ctx, std::string message) override {
    return send(ctx, std::move(message), Kind::kText);
  }
  base::Status SendBinary(const base::Context& ctx, std::string message) override {
    return send(ctx, std::move(message), Kind::kBinary);
  }

  void SetBinaryHandler(MessageHandler handler) override { on_binary_ = std::move(handler); }

  void CloseWith(uint16_t code, std::string_view reason) override {
    std::string text(base::TruncateUTF8(reason, kMaxCloseReasonBytes));
    bool kick = false;
    {
      std::lock_guard l(mu_);
      if (closed_ || closing_) return;
      closing_ = true;
      reason_ = ErrClosed;
      queued_bytes_ += text.size();
      queue_.push_back({std::move(text), Kind::kClose, code});
      kick = !write_active_;
      write_active_ = true;
    }
    room_.notify_all();
    net::post(*ioc_, [this, kick] {
      // A peer that never answers, or never reads, still loses its socket.
      close_timer_.expires_after(kCloseTimeout);
      close_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) finish();
      });
      if (kick) startWrite();
    });
  }

 private:
  enum class Kind : uint8_t { kText, kBinary, kClose };
  struct Outgoing {
    std::string data;  // the message, or the close reason
    Kind kind = Kind::kText;
    uint16_t code = 0;  // kClose only
    size_t size() const { return data.size(); }
  };

  base::Status send(const base::Context& ctx, std::string message, Kind kind) {
    const size_t n = message.size();
    if (n > opts_.SendLimit()) {
      return base::Fail(base::Error::WithCause(
          fmt::format("websocket: message of {} bytes exceeds the limit of {} bytes", n,
                      opts_.SendLimit()),
          ErrMessageTooLarge));
    }
    const bool on_io = OnIOThread();
    base::ContextCallback wake;  // declared before the lock: released after it
    std::unique_lock l(mu_);
    // The io thread never waits here: it is the one that drains the queue.
    if (!on_io) {
      if (opts_.fail_when_queue_full && !closed_ && !closing_ && queued_bytes_ > 0 &&
          queued_bytes_ + n > opts_.write_queue_bytes) {
        return base::Fail(base::Error::WithCause(
            fmt::format("websocket: {} bytes queued for the peer, the bound is {}", queued_bytes_,
                        opts_.write_queue_bytes),
            ErrSendQueueFull));
      }
      bool registered = false;
      while (!closed_ && !closing_ && queued_bytes_ > 0 &&
             queued_bytes_ + n > opts_.write_queue_bytes) {
        if (ctx.Done()) return ctx.Err();
        if (!registered) {
          registered = true;
          l.unlock();  // OnDone may run the callback at once, and it takes mu_
          wake = ctx.OnDone([this] {
            { std::lock_guard g(mu_); }
            room_.notify_all();
          });
          l.lock();
          continue;
        }
        room_.wait(l);
      }
    }
    if (closed_ || closing_) return base::Fail(*reason_);
    queue_.push_back({std::move(message), kind, 0});
    queued_bytes_ += n;
    const bool kick = !write_active_;
    write_active_ = true;
    l.unlock();
    if (kick) {
      if (on_io) {
        startWrite();
      } else {
        net::post(*ioc_, [this] { startWrite(); });
      }
    }
    return base::Ok();
  }

  void Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      reason_ = ErrClosed;
    }
    room_.notify_all();
    net::post(*ioc_, [this] { finish(); });
  }

 public:
  void Wait() override { tasks_.Join(); }

  bool OnIOThread() const override { return io_thread_.load() == std::this_thread::get_id(); }
  const Options& options() const override { return opts_; }

  bool SendQueueEmpty() const override {
    std::lock_guard l(mu_);
    return queue_.empty();
  }
  void SetDrainHandler(std::function<void()> handler) override { on_drained_ = std::move(handler); }
  const std::string& remote_addr() const override { return remote_; }

 private:
  const log::Logger& logger() const { return opts_.logger; }
  log::Attr peer() const { return log::String("remote_addr", remote_); }

  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  // ---- io thread ----

  void beginRead() {
    if (closed()) return;
    if (opts_.idle_interval.count() > 0) armIdle();
    doRead();
  }

  // The keep-alive ticks twice per idle interval. Two silent ticks in a row
  // (at least one interval without receiving anything) send a ping; two
  // more end the connection, so a vanished peer is noticed within about two
  // intervals of its last sign of life.
  void armIdle() {
    idle_timer_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.idle_interval / 2));
    idle_timer_.async_wait([this](beast::error_code ec) {
      if (!ec && !finished_) onIdleTick();
    });
  }

  void onIdleTick() {
    if (closed()) return;
    if (heard_) {
      heard_ = false;
      silent_ticks_ = 0;
    } else if (++silent_ticks_ >= 4) {
      logger().Warn("websocket: peer did not answer the keep-alive ping; closing",
                    {peer(), log::Duration("idle_interval", opts_.idle_interval)});
      endWith(ErrIdleTimeout);
      return;
    } else if (silent_ticks_ == 2 && !ping_pending_) {
      ping_pending_ = true;
      ws_.async_ping({}, [this](beast::error_code) { ping_pending_ = false; });
    }
    armIdle();
  }

  void doRead() {
    // One byte beyond the limit is enough to tell an oversized message.
    size_t room = opts_.max_message_bytes + 1 - std::min(rd_.size(), opts_.max_message_bytes);
    ws_.async_read_some(rd_, std::min(room, kReadChunk),
                        [this](beast::error_code ec, size_t) { onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      endWith(readError(ec));
      return;
    }
    heard_ = true;
    if (closed()) return;  // Close was called; deliver nothing more
    if (ws_.got_binary() && !on_binary_) {
      logger().Warn("websocket: binary message refused; only text messages are carried", {peer()});
      closeWithCode(bws::close_code::unknown_data, "text messages only",
                    base::Error::New("websocket: peer sent a binary message"));
      return;
    }
    if (!ws_.is_message_done()) {
      // What is still announced of the current frame: the whole message size
      // for a single-frame message, a lower bound for a fragmented one.
      // Between frames Beast's hint is 1 though nothing is announced (the
      // final frame may be empty), so 1 counts as nothing here; a byte more
      // is still caught, as the next read takes at most one byte past the
      // limit.
      const uint64_t hint = ws_.read_size_hint(1);
      uint64_t at_least = rd_.size() + (hint > 1 ? hint : 0);
      if (rd_.size() > opts_.max_message_bytes || at_least > opts_.max_message_bytes) {
        tooBig(std::max<uint64_t>(at_least, rd_.size()));
        return;
      }
      doRead();
      return;
    }
    if (rd_.size() > opts_.max_message_bytes) {
      tooBig(rd_.size());
      return;
    }
    auto data = rd_.cdata();
    std::string_view message(static_cast<const char*>(data.data()), data.size());
    const bool binary = ws_.got_binary();
    if (!binary && endsInsideACharacter(message)) {
      closeWithCode(bws::close_code::bad_payload, "invalid UTF-8",
                    base::Error::New("websocket: peer sent a text message that is not UTF-8"));
      return;
    }
    try {
      const MessageHandler& handler = binary ? on_binary_ : on_message_;
      if (handler) handler(message);
    } catch (const std::exception& e) {
      endWith(base::Errorf("websocket: message handler failed: {}", e.what()));
      return;
    }
    rd_.consume(rd_.size());
    if (rd_.capacity() > kKeepBufferBytes) {
      base::NoteFreedMemory(rd_.capacity());
      rd_.shrink_to_fit();
    }
    if (!closed()) doRead();
  }

  // Beast checks a text message's UTF-8 frame by frame, but a message whose
  // last frame is empty skips the check of its end, so one that stops inside
  // a character would get through; the rest Beast has checked.
  static bool endsInsideACharacter(std::string_view m) {
    size_t start = m.size();
    while (start > 0 && m.size() - start < 4 &&
           (static_cast<unsigned char>(m[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start == 0 && !m.empty() && (static_cast<unsigned char>(m[0]) & 0xC0) == 0x80) return true;
    if (start > 0) --start;  // the last character's first byte
    if (start == m.size()) return false;
    base::DecodedRune r = base::DecodeRune(m.substr(start));
    return r.invalid || r.width != m.size() - start;
  }

  void tooBig(uint64_t size) {
    logger().Warn(
        "websocket: incoming message exceeds the message limit; closing",
        {peer(), log::Uint("size_bytes", size), log::Uint("limit_bytes", opts_.max_message_bytes)});
    closeWithCode(bws::close_code::too_big, "message too big",
                  base::Error::WithCause(
                      fmt::format("websocket: incoming message of {} bytes exceeds the limit of "
                                  "{} bytes",
                                  size, opts_.max_message_bytes),
                      ErrMessageTooLarge));
  }

  base::Error readError(beast::error_code ec) {
    if (ec == bws::error::closed) {
      const bws::close_reason& cr = ws_.reason();
      return base::Errorf("websocket: closed by peer (code {}{}{})", cr.code,
                          cr.reason.empty() ? "" : ": ", std::string(cr.reason.c_str()));
    }
    if (ec == beast::error::timeout) {
      logger().Warn("websocket: peer did not answer the keep-alive ping; closing",
                    {peer(), log::Duration("idle_interval", opts_.idle_interval)});
      return ErrIdleTimeout;
    }
    return base::Errorf("websocket: connection lost: {}", ec.message());
  }

  // Fails the connection with a close frame carrying `code`, then ends it.
  void closeWithCode(bws::close_code code, const char* text, base::Error why) {
    {
      std::lock_guard l(mu_);
      if (!closed_) {
        closed_ = true;
        reason_ = std::move(why);
      }
    }
    room_.notify_all();
    ws_.async_close(bws::close_reason(code, text), [this](beast::error_code) { finish(); });
  }

  void endWith(base::Error why) {
    {
      std::lock_guard l(mu_);
      if (!closed_) {
        closed_ = true;
        reason_ = std::move(why);
      }
    }
    room_.notify_all();
    finish();
  }

  CoalescingStream<NextLayer>& wr() { return ws_.next_layer(); }

  // The write bound: while writes are under way the timer checks that at
  // least one finished since it was armed.
  void armWriteTimer() {
    if (opts_.write_timeout.count() <= 0 || write_timer_armed_) return;
    write_timer_armed_ = true;
    const uint64_t seen = wr().writes_finished();
    write_timer_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.write_timeout));
    write_timer_.async_wait([this, seen](beast::error_code ec) {
      write_timer_armed_ = false;
      if (ec || finished_) return;
      bool active = !wr().Idle();
      {
        std::lock_guard l(mu_);
        active = active || (write_active_ && !queue_.empty());
      }
      if (!active) return;  // the next write arms it again
      if (wr().writes_finished() == seen) {
        logger().Warn("websocket: peer did not take a write in time; closing",
                      {peer(), log::Duration("write_timeout", opts_.write_timeout)});
        endWith(ErrWriteTimeout);
        return;
      }
      armWriteTimer();
    });
  }

  // The write pump: one message at a time through Beast, gathered by the
  // coalescing layer into batches of up to kBatchBytes. A batch ends when
  // the queue is empty or the batch is full; its write to the socket then
  // overlaps with gathering the next one, but no more than one full batch
  // waits behind a write, so a peer that reads slowly holds the senders back.
  void startWrite() {
    const Outgoing* front = nullptr;
    bool alone = false;  // nothing queued behind it
    {
      std::lock_guard l(mu_);
      if (closed_ || queue_.empty()) {
        write_active_ = false;
        front = nullptr;
      } else {
        front = &queue_.front();  // stays put: the deque only grows at the back meanwhile
        alone = queue_.size() == 1;
      }
    }
    if (front == nullptr) {
      wr().Uncork();
      return;
    }
    armWriteTimer();
    if (front->kind == Kind::kClose) {
      // Everything queued before it has gone; the close frame follows it.
      wr().Uncork();
      bws::close_reason cr(front->code);
      cr.reason.assign(front->data.data(), front->data.size());
      ws_.async_close(cr, [this](beast::error_code) { finish(); });
      return;
    }
    ws_.binary(front->kind == Kind::kBinary);
    if (front->size() > kBatchBytes) {
      // A large message goes straight to the socket once what was gathered
      // before it has left.
      wr().Uncork();
      if (!wr().Idle()) {
        wr().WhenFlushed([this](beast::error_code ec) {
          if (!ec) startWrite();
        });
        return;
      }
    } else if (alone && wr().Idle()) {
      // A lone message has nothing to be gathered with: straight to the
      // socket, without a copy or an extra turn of the io loop.
      wr().Uncork();
    } else {
      wr().Cork();
    }
    ws_.async_write(net::buffer(front->data),
                    [this](beast::error_code ec, size_t) { onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    if (ec) {
      endWith(base::Errorf("websocket: connection lost: {}", ec.message()));
      return;
    }
    bool more = false;
    {
      std::lock_guard l(mu_);
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
      more = !closed_ && !queue_.empty();
      if (!more) write_active_ = false;
    }
    room_.notify_all();
    if (!more) {
      wr().Uncork();
      if (on_drained_) on_drained_();
      return;
    }
    if (wr().pending_bytes() >= kBatchBytes) {
      wr().Uncork();
      if (wr().pending_bytes() > 0) {
        // The batch could not start at once: a write is still under way.
        wr().WhenFlushed([this](beast::error_code ec) {
          if (!ec) startWrite();
        });
        return;
      }
    }
    startWrite();
  }

  // Ends the connection: closes the socket, runs the close handler once and
  // stops the io loop. Operations still pending are dropped with the loop; a
  // write in flight may still point into the queue, so the queue itself is
  // only freed with this object.
  void finish() {
    if (finished_) return;
    finished_ = true;
    base::Error why = ErrClosed;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      if (!reason_) reason_ = ErrClosed;
      why = *reason_;
      queued_bytes_ = 0;
    }
    room_.notify_all();
    idle_timer_.cancel();
    close_timer_.cancel();
    write_timer_.cancel();
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    if (logger().Enabled(log::Level::kDebug)) {
      logger().Debug("websocket: connection ended", {peer(), log::Err(why)});
    }
    try {
      if (on_close_) on_close_(why);
    } catch (const std::exception& e) {
      logger().Error("websocket: close handler failed", {log::String("what", e.what())});
    }
    guard_.reset();
    ioc_->stop();
  }

  const Options opts_;

  // Shared with senders; guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable room_;  // queue drained, or closed
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  bool write_active_ = false;  // a write is in flight or posted
  bool closed_ = false;
  bool closing_ = false;  // CloseWith queued a close frame
  std::optional<base::Error> reason_;

  // Declared after the queue so that pending writes go before their buffers.
  std::unique_ptr<net::io_context> ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::unique_ptr<net::ssl::context> ssl_;
  bws::stream<CoalescingStream<NextLayer>> ws_;
  net::steady_timer idle_timer_{*ioc_};
  net::steady_timer close_timer_{*ioc_};
  net::steady_timer write_timer_{*ioc_};
  std::string remote_;

  // io thread only.
  MessageHandler on_message_;
  MessageHandler on_binary_;
  CloseHandler on_close_;
  std::function<void()> on_drained_;
  beast::flat_buffer rd_;
  bool finished_ = false;
  bool heard_ = false;  // something arrived since the last keep-alive tick
  int silent_ticks_ = 0;
  bool ping_pending_ = false;
  bool write_timer_armed_ = false;

  std::atomic<std::thread::id> io_thread_{};
  base::TaskGroup tasks_;
};

// ---- client ------------------------------------------------------------------

// ---- client ------------------------------------------------------------------

struct Target {
  bool tls = false;
  std::string host;  // for DNS, SNI and the certificate check; no brackets
  uint16_t port = 0;
  std::string host_header;  // as in the URL, with brackets and port when given
  std::string target;       // path and query
  std::string HostPort() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
  }
};

// "401 unauthorized": the status and, when the body is short plain text, the
// body; else the reason phrase.
inline std::string refusalText(const bws::response_type& res) {
  std::string text;
  std::string_view ct(res[bhttp::field::content_type].data(),
                      res[bhttp::field::content_type].size());
  if (ct.empty() || base::ToLowerASCII(ct).starts_with("text/plain")) {
    std::string_view body = base::TrimSpace(res.body());
    if (body.size() > 512) body = body.substr(0, 512);
    for (unsigned char c : body) text += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  }
  if (text.empty()) {
    std::string_view reason(res.reason().data(), res.reason().size());
    text = reason.empty() ? std::string(bhttp::obsolete_reason(res.result())) : std::string(reason);
  }
  return std::to_string(res.result_int()) + " " + text;
}

// The dial of one connection, run on the connection's io_context on the
// dialling thread. Every step is asynchronous, so one deadline timer and the
// caller's context can cut any of them short.
template <class NextLayer>
class Dialer {
 public:
  Dialer(ConnImpl<NextLayer>& c, Target t, std::optional<Proxy> proxy, const DialOptions& o)
      : c_(c),
        t_(std::move(t)),
        proxy_(std::move(proxy)),
        o_(o),
        resolver_(c.ioc()),
        deadline_(c.ioc()) {}

  void Start() {
    deadline_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.handshake_timeout));
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) cut(/*timed_out=*/true);
    });
    const std::string& host = proxy_ ? proxy_->host : t_.host;
    uint16_t port = proxy_ ? proxy_->port : t_.port;
    resolver_.async_resolve(host, std::to_string(port),
                            [this](beast::error_code ec, tcp::resolver::results_type r) {
                              onResolve(ec, std::move(r));
                            });
  }

  // Ends the dial early: the deadline passed, or the caller's context ended.
  void cut(bool timed_out) {
    if (finished_) return;
    (timed_out ? timed_out_ : canceled_) = true;
    resolver_.cancel();
    beast::error_code ignored;
    c_.tcp().socket().close(ignored);
  }

  bool finished() const { return finished_; }
  const std::optional<base::Error>& error() const { return err_; }

 private:
  std::string connectAddr() const {
    return proxy_ ? (proxy_->host.find(':') != std::string::npos ? "[" + proxy_->host + "]"
                                                                 : proxy_->host) +
                        ":" + std::to_string(proxy_->port)
                  : t_.HostPort();
  }

  // True (and the dial over) when `ec` is a failure; `what` describes it.
  template <class What>
  bool failed(beast::error_code ec, What what) {
    if (!ec && !timed_out_ && !canceled_) return false;
    if (timed_out_) {
      fail(base::Error::WithCause(
          fmt::format("websocket: opening handshake with {} did not finish within {}",
                      t_.HostPort(), base::FormatDuration(o_.handshake_timeout)),
          ErrHandshakeTimeout));
    } else if (canceled_) {
      fail(base::Error::New("context canceled"));  // replaced by the ctx error in Dial
    } else {
      fail(what());
    }
    return true;
  }

  void fail(base::Error e) {
    err_ = std::move(e);
    done();
  }

  void done() {
    finished_ = true;
    deadline_.cancel();
  }

  void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (failed(ec, [&] {
          return base::Errorf("websocket: dial tcp: lookup {}: {}", proxy_ ? proxy_->host : t_.host,
                              ec.message());
        })) {
      return;
    }
    c_.tcp().async_connect(
        results, [this](beast::error_code ec, const tcp::endpoint& ep) { onConnect(ec, ep); });
  }

  void onConnect(beast::error_code ec, const tcp::endpoint& ep) {
    if (failed(ec, [&] {
          return base::Errorf("websocket: dial tcp {}: {}", connectAddr(), ec.message());
        })) {
      return;
    }
    c_.set_remote_addr(endpointText(ep));
    beast::error_code ignored;
    c_.tcp().socket().set_option(tcp::no_delay(true), ignored);
    if (proxy_) {
      sendConnect();
    } else {
      startTLS();
    }
  }

  void sendConnect() {
    connect_req_.method(bhttp::verb::connect);
    connect_req_.target(t_.HostPort());
    connect_req_.version(11);
    connect_req_.set(bhttp::field::host, t_.HostPort());
    if (!proxy_->authorization.empty()) {
      connect_req_.set(bhttp::field::proxy_authorization, proxy_->authorization);
    }
    bhttp::async_write(c_.tcp(), connect_req_,
                       [this](beast::error_code ec, size_t) { onConnectSent(ec); });
  }

  void onConnectSent(beast::error_code ec) {
    if (failed(ec, [&] {
          return base::Errorf("websocket: proxy {}: {}", connectAddr(), ec.message());
        })) {
      return;
    }
    connect_res_.emplace();
    // A CONNECT answer has no body we care about: the tunnel starts after
    // the header.
    connect_res_->skip(true);
    bhttp::async_read_header(c_.tcp(), connect_buf_, *connect_res_,
                             [this](beast::error_code ec, size_t) { onConnectAnswer(ec); });
  }

  void onConnectAnswer(beast::error_code ec) {
    if (failed(ec, [&] {
          return base::Errorf("websocket: proxy {}: {}", connectAddr(), ec.message());
        })) {
      return;
    }
    const auto& res = connect_res_->get();
    if (res.result_int() / 100 != 2) {
      fail(base::Errorf("websocket: proxy {} refused CONNECT to {}: {} {}", connectAddr(),
                        t_.HostPort(), res.result_int(),
                        std::string(res.reason().data(), res.reason().size())));
      return;
    }
    if (connect_buf_.size() != 0) {
      // The far end speaks only after we do; anything here is not from it.
      fail(base::Errorf("websocket: proxy {} sent data after its CONNECT answer", connectAddr()));
      return;
    }
    startTLS();
  }

  void startTLS() {
    if constexpr (std::is_same_v<NextLayer, SslLayer>) {
      SSL* ssl = c_.base().native_handle();
      const std::string& name = o_.tls_server_name.empty() ? t_.host : o_.tls_server_name;
      // Only whether the name parses as an address matters here.
      boost::system::error_code not_an_address;
      (void)net::ip::make_address(name, not_an_address);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      bool ok = true;
      if (not_an_address) {
        // A name: sent as SNI, and the certificate must be issued for it.
        ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = ok && X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
      } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
      }
      if (!ok) {
        fail(base::Errorf("websocket: TLS set-up for {} failed", t_.HostPort()));
        return;
      }
      c_.base().async_handshake(net::ssl::stream_base::client,
                                [this](beast::error_code ec) { onTLS(ec); });
    } else {
      startUpgrade();
    }
  }

  void onTLS(beast::error_code ec) {
    if constexpr (std::is_same_v<NextLayer, SslLayer>) {
      if (failed(ec, [&] {
            std::string detail;
            long vr = SSL_get_verify_result(c_.base().native_handle());
            if (vr != X509_V_OK)
              detail = std::string(" (") + X509_verify_cert_error_string(vr) + ")";
            return base::Errorf("websocket: TLS handshake with {}: {}{}", t_.HostPort(),
                                ec.message(), detail);
          })) {
        return;
      }
    }
    startUpgrade();
  }

  void startUpgrade() {
    http::Headers extra = o_.headers;
    c_.ws().set_option(bws::stream_base::decorator([extra](bws::request_type& req) {
      req.set(bhttp::field::user_agent, "velmora");
      for (const auto& [name, value] : extra) req.insert(name, value);
    }));
    c_.ws().async_handshake(res_, t_.host_header, t_.target,
                            [this](beast::error_code ec) { onUpgrade(ec); });
  }

  void onUpgrade(beast::error_code ec) {
    if (failed(ec, [&] {
          if (ec == bws::error::upgrade_declined) {
            return base::Error::WithCause("websocket: bad handshake: " + refusalText(res_),
                                          ErrUpgradeRefused);
          }
          return base::Errorf("websocket: opening handshake with {}: {}", t_.HostPort(),
                              ec.message());
        })) {
      return;
    }
    done();
  }

  ConnImpl<NextLayer>& c_;
  Target t_;
  std::optional<Proxy> proxy_;
  const DialOptions& o_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  bhttp::request<bhttp::empty_body> connect_req_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> connect_res_;
  beast::flat_buffer connect_buf_;
  bws::response_type res_;
  std::optional<base::Error> err_;
  bool finished_ = false;
  bool timed_out_ = false;
  bool canceled_ = false;
};

template <class NextLayer>
base::Result<std::unique_ptr<Conn>> dialWith(const base::Context& ctx, Target t,
                                             std::optional<Proxy> proxy, const DialOptions& o,
                                             std::unique_ptr<net::ssl::context> ssl) {
  auto conn = std::make_unique<ConnImpl<NextLayer>>(o.conn, std::move(ssl));
  Dialer<NextLayer> dialer(*conn, std::move(t), std::move(proxy), o);
  net::io_context& ioc = conn->ioc();
  {
    base::ContextCallback on_cancel =
        ctx.OnDone([&] { net::post(ioc, [&dialer] { dialer.cut(/*timed_out=*/false); }); });
    dialer.Start();
    // run() returns early when the work guard is the only work left; poll
    // the dial to its end instead.
    while (!dialer.finished()) ioc.run_one();
    // Released here, so no cancel can be posted after the drain below.
  }
  ioc.restart();
  ioc.poll();  // a cancel posted meanwhile finds the dial finished and does nothing
  ioc.restart();
  if (dialer.error()) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    return base::Fail(*dialer.error());
  }
  conn->Opened();
  return std::unique_ptr<Conn>(std::move(conn));
}

// The dial over a plain socket and over TLS, each in its own unit.
base::Result<std::unique_ptr<Conn>> DialPlain(const base::Context& ctx, Target t,
                                              std::optional<Proxy> proxy, const DialOptions& o);
base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, Target t,
                                            std::optional<Proxy> proxy, const DialOptions& o);

extern template class ConnImpl<PrefixedStream>;
extern template class ConnImpl<beast::tcp_stream>;
extern template class ConnImpl<SslLayer>;
extern template class Dialer<beast::tcp_stream>;
extern template class Dialer<SslLayer>;

}  // namespace velmora::websocket::internal
