// One WebSocket connection, either end, as a stream of whole messages: text
// always, binary when the owner sets a binary handler.
//
// A `Conn` comes from `Accept` (the server end, taken over from the HTTP
// server) or `Dial` (the client end). `Start` begins reading: every incoming
// text message goes to the message handler, one at a time and in arrival
// order, and the close handler runs once when the connection ends for any
// reason. `Send` queues a message from any thread.
//
//   auto conn = websocket::Dial(ctx, "wss://engine.example/internal/runner/connect", opts);
//   if (!conn) return base::Wrap(conn.error(), "runner dial");
//   (*conn)->Start([](std::string_view text) { ... },
//                  [](const base::Error& why) { ... });
//   VM_RETURN_IF_ERROR((*conn)->Send(ctx, R"({"jsonrpc":"2.0","method":"x"})"));
//   (*conn)->Close();
//
// Threads: a Beast stream allows one read and one write in flight, and only
// through its asynchronous interface on one strand, so each connection runs
// its own io_context on a thread of its own. The read loop, the writes, the
// keep-alive pings and both handlers all run on that io thread. `Send` from
// another thread waits (with its Context) while the write queue holds more
// than `Options::write_queue_bytes`; `Send` from the io thread itself (a
// reply written by an inline handler) always queues, so the reader never
// waits on itself. Handlers must not block: what waits moves to a task.
//
// Thread-safety: Send, Close, Wait and OnIOThread are thread-safe. Start is
// called once, by the owner. Destroying the Conn closes it and joins its io
// thread, so never destroy it from one of its own handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace velmora::websocket {

// The connection ended because Close was called.
inline const base::Error ErrClosed = base::Error::New("websocket: connection closed");
// A message over the size limit was refused or received.
inline const base::Error ErrMessageTooLarge =
    base::Error::New("websocket: message exceeds the size limit");
// The peer sent nothing, not even a pong, through two idle intervals.
inline const base::Error ErrIdleTimeout =
    base::Error::New("websocket: peer did not answer the keep-alive ping");
// Send refused a message because the queue was at its bound (with
// Options::fail_when_queue_full).
inline const base::Error ErrSendQueueFull = base::Error::New("websocket: send queue is full");
// A write to the peer made no progress within Options::write_timeout.
inline const base::Error ErrWriteTimeout =
    base::Error::New("websocket: peer did not take a write in time");

// The longest close reason RFC 6455 allows: a control frame carries at most
// 125 bytes, two of them the code.
inline constexpr size_t kMaxCloseReasonBytes = 123;

// Settings of one connection; the defaults suit the runner protocol.
struct Options {
  // The largest incoming message: a larger one ends the connection (close
  // code 1009). Also the largest outgoing one unless max_send_bytes is set.
  // A runner turn carries attachments inline and file reads carry whole
  // files, hence the generous default.
  size_t max_message_bytes = size_t{256} << 20;
  // The largest outgoing message, refused by Send; 0: max_message_bytes.
  // A server takes small messages from its peers yet may send large ones.
  size_t max_send_bytes = 0;
  size_t SendLimit() const { return max_send_bytes > 0 ? max_send_bytes : max_message_bytes; }
  // Bytes of outgoing messages queued before a Send from another thread
  // waits. A message larger than the bound still goes when the queue is empty.
  size_t write_queue_bytes = size_t{16} << 20;
  // Send from another thread fails at once with ErrSendQueueFull instead of
  // waiting, so one slow peer cannot hold up a sender serving many.
  bool fail_when_queue_full = false;
  // A write that makes no progress for this long ends the connection with
  // ErrWriteTimeout (a peer that stopped reading). Zero: no bound.
  std::chrono::nanoseconds write_timeout{0};
  // After this long without receiving anything a ping goes out; when nothing
  // arrives within a second interval the connection ends, so a vanished peer
  // or a half-open TCP connection is noticed within two intervals. Zero turns
  // the keep-alive off.
  std::chrono::nanoseconds idle_interval = std::chrono::seconds(30);
  // Where connection ends and refused messages are logged.
  log::Logger logger = log::Default();
};

class Conn {
 public:
  // Runs on the io thread for each incoming text message; the view is valid
  // only during the call.
  using MessageHandler = std::function<void(std::string_view message)>;
  // Runs once, on the io thread, when the connection has ended; `reason` is
  // ErrClosed after Close, else what ended it (peer closed, read error,
  // ErrIdleTimeout, ErrMessageTooLarge, a binary frame).
  using CloseHandler = std::function<void(const base::Error& reason)>;

  virtual ~Conn() = default;

  // Starts the io thread: reading begins and queued messages go out. Call
  // once.
  virtual void Start(MessageHandler on_message, CloseHandler on_close) = 0;

  // Binary messages go to `handler` (same rules as the message handler);
  // without one a binary frame ends the connection with 1003. Set before
  // Start.
  virtual void SetBinaryHandler(MessageHandler handler) { (void)handler; }

  // Queues `message` as one text message. Fails at once with
  // ErrMessageTooLarge (wrapped, naming the size) when it is over the limit;
  // with the close reason once the connection has ended; with the ctx error
  // when `ctx` ends while waiting for room in the queue. Queued means not yet
  // written: a message queued just before the connection ends may be lost.
  virtual base::Status Send(const base::Context& ctx, std::string message) = 0;

  // As Send, as one binary message.
  virtual base::Status SendBinary(const base::Context& ctx, std::string message) {
    (void)ctx;
    (void)message;
    return base::Fail(base::Error::New("websocket: binary messages are not supported"));
  }

  // Ends the connection with a closing handshake: what is already queued
  // goes out first, then a close frame with `code` and `reason` (cut to
  // kMaxCloseReasonBytes on a character boundary). Sends fail from now on;
  // the socket is closed when the peer answers or after a few seconds.
  // Idempotent (the first call's code wins); does not wait.
  virtual void CloseWith(uint16_t code, std::string_view reason) {
    (void)code;
    (void)reason;
    Close();
  }

  // Ends the connection now: the socket is closed without a closing
  // handshake and queued messages are dropped. Waiting senders fail. The
  // close handler runs (with ErrClosed) on the io thread unless the
  // connection had already ended. Idempotent; does not wait.
  virtual void Close() = 0;

  // Blocks until the io thread has finished, which happens once the
  // connection has ended (call Close first to make it end). No handler runs
  // after it returns. Never call it from a handler. Idempotent.
  virtual void Wait() = 0;

  // True on the connection's io thread, that is inside its handlers.
  virtual bool OnIOThread() const = 0;

  virtual const Options& options() const = 0;

  // True while no outgoing message is queued or being written. A sender
  // that can merge its messages holds them back while this is false and
  // sends them together from the drain handler.
  virtual bool SendQueueEmpty() const { return true; }

  // Runs on the io thread each time the outgoing queue has become empty
  // after a write; what it sends (Send on the io thread never waits) goes
  // out next. Must not block. Set before Start.
  virtual void SetDrainHandler(std::function<void()> handler) { (void)handler; }

  // "ip:port" of the peer (for a dial through a proxy: of the proxy).
  virtual const std::string& remote_addr() const = 0;
};

}  // namespace velmora::websocket
