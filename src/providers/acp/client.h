// Client: the JSON-RPC 2.0 endpoint towards one agent child, over its
// standard input and output, one JSON object per line.
//
// Replies to our requests go to the caller that waits for them; the agent's
// own requests and notifications go, in arrival order, into a bounded
// incoming queue that the process's request loop serves (a full queue stops
// the reading, so a slow loop holds the agent back). Every message read gets
// a read sequence number, and the incoming barrier lets a caller wait until
// the loop has handled everything the agent sent before a reply:
//
//   Client c(stdout_fd, stdin_fd, {.logger = logger});
//   c.Start();
//   VM_ASSIGN_OR_RETURN(Response r, c.CallResponseWithIncomingBarrier(ctx, "session/prompt", p));
//   // every session/update sent before that reply has been marked handled
//
// The agent's rules differ from the runner link's (jsonrpc::Connection): a
// line that is no JSON object is logged and skipped, "result" or "error"
// makes a reply even beside "method", ids start at 1, the queue blocks the
// reader when full, and replies wait for the barrier. A line longer than
// `max_line_bytes` is never buffered whole and costs only itself: it is
// read through to its end, its top-level members found as it passes, and
// dropped with a warning; an agent request among them is answered with an
// "invalid request" error, and any other line but a reply is counted as a
// dropped notification (OpenDropCount). Only a reply that a caller waits
// for (or one without an id that can be read) ends the stream, with "read
// error: JSON-RPC line exceeds N bytes" (jsonrpc::ErrLineTooLong), as that
// caller's answer can never come.
//
// Thread-safety: thread-safe. One read loop (the transport's reader);
// any number of senders; the request loop is the one consumer of Incoming
// and the one caller of MarkIncomingHandled; the error watcher is the one
// consumer of Errors. The locks here are leaves.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc/message_stream.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/jsonrpc/stdio_stream.h"
#include "base/log/log.h"
#include "providers/acp/message_chunk.h"

namespace velmora::acp {

// An agent request or notification.
struct Request {
  std::optional<nlohmann::json> id;  // absent or null: a notification
  std::string method;
  nlohmann::json params;  // null when absent, and when `chunk` holds them
  int64_t read_seq = 0;   // > 0 for messages read from the agent
  // A "session/update" text chunk read straight into its record (only with
  // Options::read_message_chunks); `params` is then left null.
  std::optional<MessageChunk> chunk;
};

// A reply to one of our requests.
struct Response {
  nlohmann::json id;
  std::optional<nlohmann::json> result;
  std::optional<jsonrpc::ErrorObject> error;
  int64_t read_seq = 0;
  // The last agent message queued before this reply was read.
  int64_t prev_incoming_seq = 0;
};

// Waiters on the client after Stop.
inline const base::Error ErrClientStopped = base::Error::New("client stopped");

// The text of an agent's error reply: "RPC error %d: %s", with " (data:
// %s)" when it has data; the error object rides in the chain
// (jsonrpc::AsRPCError finds it).
base::Error AgentRPCError(const jsonrpc::ErrorObject& e);

using DebugCallback = std::function<void(std::string_view direction, std::string_view text)>;

class Client {
 public:
  struct Options {
    size_t incoming_buffer = 0;  // 1000 when 0
    size_t error_buffer = 0;     // 10 when 0
    size_t max_line_bytes = size_t{64} << 20;
    log::Logger logger = log::Default();
    // Text chunk updates arrive as Request::chunk instead of params: a
    // streaming agent sends little else, and its tree costs more than the
    // rest of the message's way.
    bool read_message_chunks = false;
    // Hears the id of each request the agent withdraws (its
    // jsonrpc::kCancelRequestMethod) as the line is read, ahead of the
    // queue: the request loop may be waiting on that very request. The
    // notification is queued as well.
    std::function<void(const nlohmann::json& id)> on_cancel_request;
  };

  // The reply slot of one request.
  struct Pending {
    int64_t id = 0;
    std::shared_ptr<base::Channel<Response>> slot;
    int64_t send_seq = 0;  // lastIncomingSeq right after the request was written
  };

  // Takes over both descriptors (the agent's stdout and stdin).
  Client(int read_fd, int write_fd, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start();
  // Wakes every waiter ("client stopped"), closes both pipes and waits up
  // to one second for the read loop. Idempotent.
  void Stop();

  // Once it returns, the callback it replaced runs no more (a stopped
  // process's client may go on reading without it).
  void SetDebugCallback(DebugCallback cb);

  // Writes a request and registers its slot; does not wait.
  base::Result<Pending> Send(std::string_view method, const nlohmann::ordered_json* params);
  // The reply in the slot, or "client stopped", or the ctx error.
  base::Result<Response> WaitForResponse(const base::Context& ctx, const Pending& p);
  // Send and wait; an error reply is returned as AgentRPCError.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method,
                                    const nlohmann::ordered_json* params);
  // Call, then wait for the incoming barrier before returning the reply.
  base::Result<Response> CallResponseWithIncomingBarrier(const base::Context& ctx,
                                                         std::string_view method,
                                                         const nlohmann::ordered_json* params);
  base::Result<nlohmann::json> CallWithIncomingBarrier(const base::Context& ctx,
                                                       std::string_view method,
                                                       const nlohmann::ordered_json* params);
  void RemovePending(int64_t id);
  // Opens a new count of the agent's notifications dropped for being over
  // the line bound, and closes the one before: it holds those of the lines
  // whose first bytes are read from now on, until the next count opens. A
  // prompt opens one before it is sent, so what was being read before (a
  // cancelled turn's last line among it) is never charged to it. Returns
  // the count's token.
  uint64_t OpenDropCount();
  // The count `token` names; 0 once another has opened.
  uint64_t DroppedNotifications(uint64_t token) const;
  base::Status Notify(std::string_view method, const nlohmann::ordered_json* params);
  // Answers an agent request with the id as received: the error when given,
  // else the result, else an empty object.
  base::Status Respond(const nlohmann::json& id, const nlohmann::ordered_json* result,
                       const std::optional<jsonrpc::ErrorObject>& error);

  base::Channel<Request>& Incoming() { return incoming_; }
  // End of input (jsonrpc::ErrEndOfInput) or a read error; closed when the
  // read loop ends.
  base::Channel<base::Error>& Errors() { return errors_; }

  static bool IsNotification(const Request& r) { return !r.id || r.id->is_null(); }

  void MarkIncomingHandled(int64_t seq);
  // Takes requests the receiver is done with (leaving `done` empty): the read
  // loop that allocated their values frees them after its next read, which
  // keeps the receiver clear of cross-thread frees. When the read loop has
  // not collected the last ones yet, these are freed here as before.
  void Recycle(std::vector<Request>& done);
  base::Status WaitUntilIncomingHandled(const base::Context& ctx, int64_t seq);
  // Waits until the read loop has ended (the agent's output ended, the read
  // failed or Stop closed it), so every line read is queued or answered.
  // False when `ctx` ended first, or when the reader has had nothing to
  // read for `idle` (something still holds the output open): time spent on
  // what was read, a long line's among it, does not count. True at once for
  // a client never started.
  bool WaitReadEnd(const base::Context& ctx, std::chrono::milliseconds idle);
  // The read sequence of the last agent message queued for the request loop.
  int64_t LastIncomingSeq() const { return last_incoming_seq_.load(); }

  // The barrier of a reply to a request sent at `send_seq`.
  static int64_t BarrierOf(const Response& r, int64_t send_seq) {
    return std::max(send_seq, r.prev_incoming_seq);
  }

 private:
  void onLine(std::string_view line);
  // A line over the bound, read through without being kept: dropped, with
  // a warning; a request among them is answered with an error, a reply the
  // client waits for (or cannot tell) ends the stream, and anything else
  // is counted under the drop count open when the line began.
  void onOverlongLine(const jsonrpc::OverlongLine& line);
  // "read error: JSON-RPC line exceeds N bytes", with jsonrpc::ErrLineTooLong.
  base::Error lineTooLong() const;
  void queueRequest(Request req);
  void onClose(const base::Error& reason);
  // Queues the held requests in order: one hold of the queue's lock and at
  // most one wake-up for the run; a full queue waits as a single one does.
  void flushHeld();
  void freeRecycled();  // read loop only
  base::Status writeLine(std::string line);
  void routeResponse(Response r);

  const Options o_;
  std::unique_ptr<jsonrpc::MessageStream> stream_;
  base::Context stop_ctx_;
  base::Context::CancelFunc stop_;
  std::atomic<bool> started_{false};

  std::shared_mutex debug_mu_;
  DebugCallback debug_;
  std::atomic<bool> has_debug_{false};

  std::atomic<int64_t> next_id_{0};
  std::shared_mutex pending_mu_;
  std::unordered_map<int64_t, std::shared_ptr<base::Channel<Response>>> pending_;

  base::Channel<Request> incoming_;
  base::Channel<base::Error> errors_;
  int64_t read_count_ = 0;  // read loop only
  // Requests of the current read of the agent's output not queued yet (read
  // loop only), when the stream reports where each read ends: a fast agent
  // then costs the request loop one wake-up per read, not one per line.
  bool hold_reads_ = false;
  std::vector<Request> held_;
  // Handled requests waiting for the read loop to free them (Recycle).
  std::atomic<bool> recycle_{false};
  std::mutex recycled_mu_;
  std::vector<Request> recycled_;
  std::atomic<int64_t> last_incoming_seq_{0};
  // The open drop count's token and its dropped lines; the token is also
  // read alone, as each read's tag.
  mutable std::mutex drops_mu_;
  std::atomic<uint64_t> drop_count_{0};
  uint64_t drops_ = 0;
  std::atomic<int64_t> handled_seq_{0};
  std::mutex handled_mu_;
  std::condition_variable handled_cv_;
  // Waiters inside WaitUntilIncomingHandled; a raise with none skips the
  // lock (both sides use sequentially consistent order, so none is missed).
  std::atomic<int> handled_waiters_{0};

  std::mutex write_mu_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool read_done_ = false;
  // The reads of the agent's output so far, and whether the reader is
  // handling one (from its bytes to its last whole line): WaitReadEnd tells
  // a reader at work from one left waiting by them.
  std::atomic<uint64_t> reads_{0};
  std::atomic<bool> reading_{false};
};

}  // namespace velmora::acp
