// The transport under a JSON-RPC connection: a stream of whole messages.
//
// A `MessageStream` carries one JSON-RPC message per message: a WebSocket
// text message (websocket_stream.h), or one line of a child process's
// standard input and output. It has a reader thread of its own that hands
// each incoming message over in arrival order, and a bounded queue for
// outgoing ones.
//
// An implementation promises:
// - `Start` calls `on_message` for every incoming message on the reader
//   thread, one at a time, and `on_close` exactly once when the stream has
//   ended (also after Close), also on the reader thread.
// - `Send` from another thread waits (with its Context) while the outgoing
//   queue is full; `Send` on the reader thread never waits, so a handler
//   that answers inline cannot stall the reader behind its own queue.
// - Nothing longer than `max_message_bytes()` is sent; what is accepted is
//   bounded by the stream's own incoming limit (which may differ).
//
// Thread-safety: Send, Close, Wait and OnReaderThread are thread-safe; Start
// is called once by the owner.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmora::jsonrpc {

class MessageStream {
 public:
  // The view is valid only during the call.
  using MessageHandler = std::function<void(std::string_view message)>;
  using CloseHandler = std::function<void(const base::Error& reason)>;

  virtual ~MessageStream() = default;

  virtual void Start(MessageHandler on_message, CloseHandler on_close) = 0;

  // Queues one message. Fails when it is too long, when the stream has
  // ended, or with the ctx error when `ctx` ends while waiting for room.
  virtual base::Status Send(const base::Context& ctx, std::string message) = 0;

  // Ends the stream now; queued messages may be dropped. Idempotent; does
  // not wait.
  virtual void Close() = 0;

  // Blocks until the reader thread has finished, which it does once the
  // stream has ended; no callback runs after it returns. Never called from
  // a callback.
  virtual void Wait() = 0;

  // True on the reader thread (inside on_message and on_close).
  virtual bool OnReaderThread() const = 0;

  // The longest message this end sends.
  virtual size_t max_message_bytes() const = 0;

  // True while nothing sent is still queued or being written. A stream
  // without a queue of its own is always empty.
  virtual bool SendQueueEmpty() const { return true; }

  // Runs on the reader thread each time the outgoing queue has become empty
  // after a write, for a sender that holds messages back while the queue is
  // busy; a stream that never reports it never calls it. Set before Start.
  virtual void SetDrainHandler(std::function<void()> handler) { (void)handler; }

  // Runs on the reader thread after the messages of one read of the input
  // have been delivered, before the reader waits for more: a receiver may
  // hold a run of messages and hand them on together. True when this
  // stream reports it; a stream that does not never calls `handler`. Set
  // before Start.
  virtual bool SetReadEndHandler(std::function<void()> handler) {
    (void)handler;
    return false;
  }
};

}  // namespace velmora::jsonrpc
