// A JSON-RPC 2.0 peer over a message stream: calls, notifications, replies.
//
// Both ends of a `Connection` are full peers: each sends requests and
// notifications and answers the other's requests. Incoming requests and
// notifications go to one handler, on the stream's reader thread, one at a
// time and in arrival order; replies to our own calls are matched by id and
// wake the caller that waits for them.
//
//   jsonrpc::Connection::Options o;
//   o.handler = [](jsonrpc::Connection& c, jsonrpc::Incoming& in) {
//     if (in.method() == "turn/steer") {
//       (void)c.Reply(base::Context::Background(), in.id(), Receipt(in.params()));
//     }
//   };
//   o.on_disconnect = [](const base::Error& why) { ... };
//   auto rpc = jsonrpc::Connection::Start(jsonrpc::NewWebSocketStream(std::move(ws)), o);
//   base::Result<jsonrpc::Json> r = rpc->Call(ctx, "runner/hello", hello);
//
// The handler must not block: the reader delivers nothing else meanwhile,
// replies to our own calls included. Work that waits (a permission request,
// a call back to the peer) moves to a task first; `Call` on the reader thread
// fails at once instead of deadlocking.
//
// Wire rules: one JSON object per message, parsed with the depth-capped
// base::ParseOrderedJSON (envelope text in codec.h). Outgoing request ids are numbers counting up
// from 0. A reply to an incoming request echoes the request's id as the same JSON value (1 and "1"
// are different requests). Invalid JSON, a batch (an array), anything but an object, an object with
// neither `method` nor `result`/`error`, or the end of the stream ends the connection (unless
// Options::skip_invalid_messages says to skip invalid messages). A request
// whose id is an object, an array or a boolean is answered -32600 with id
// null. A reply whose id matches no waiting call (a call whose caller gave
// up, say) is ignored. Nothing over the stream's size limit (or the peer's
// value limit, Options::send_json_limits) is sent: such a call or
// notification fails, and such a reply is replaced by the error reply -32603
// "reply of N bytes exceeds the message limit". A well-formed message over
// the value limit of Options::json_limits is dropped, not a reason to close.
//
// Thread-safety: thread-safe; the handler and the disconnect handler run on
// the reader thread (the disconnect handler on the thread calling Close when
// Close ends the connection). Never destroy the Connection from its own
// handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrpc/codec.h"
#include "base/jsonrpc/message_stream.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/log/log.h"

namespace velmora::jsonrpc {

using Json = nlohmann::ordered_json;

// Calls and sends after the connection ended fail with this (wrapped with
// the reason when the peer or the transport ended it).
inline const base::Error ErrClosed = base::Error::New("jsonrpc: connection closed");
// A message over the transport's size limit was not sent.
inline const base::Error ErrMessageTooLarge =
    base::Error::New("jsonrpc: message exceeds the message limit");
// Call on the reader thread, where waiting for the reply would stop the very
// reader that must deliver it.
inline const base::Error ErrCallOnReader = base::Error::New(
    "jsonrpc: Call on the connection's reader thread would deadlock; move the work to a task");

// One incoming request or notification, as the handler sees it. It refers to
// the parsed message and is valid only during the handler call: copy what a
// task needs, or move the params out with TakeParams.
class Incoming {
 public:
  const std::string& method() const { return method_; }
  // A notification has no id and gets no reply.
  bool IsNotification() const { return !has_id_; }
  const RequestID& id() const { return id_; }
  // Whether the message had a `params` member (it may still be null).
  bool HasParams() const { return params_ != nullptr; }
  // The `params` member; a null value when absent.
  const Json& params() const;
  // Moves `params` out, leaving null; a null value when absent.
  Json TakeParams();

 private:
  friend class Connection;
  std::string method_;
  RequestID id_;
  bool has_id_ = false;
  Json* params_ = nullptr;
};

class Connection {
 public:
  using Handler = std::function<void(Connection& conn, Incoming& message)>;
  using DisconnectHandler = std::function<void(const base::Error& reason)>;

  struct Options {
    // Incoming requests and notifications. Without one, requests are answered
    // -32601 and notifications dropped.
    Handler handler;
    // Runs once when the connection ends, with why (ErrClosed after Close).
    DisconnectHandler on_disconnect;
    log::Logger logger = log::Default();
    // What one incoming message may hold. A message nested deeper ends the
    // connection as invalid JSON; one that is valid JSON but holds more
    // values is not taken: a request with an id is answered -32600
    // "invalid request: message exceeds the limit of N values", a reply
    // fails the call it answers, and either is logged and dropped, the
    // connection staying open. Without it, the depth default and as many
    // values as the stream's byte cap can carry.
    std::optional<base::JSONLimits> json_limits;
    // What one outgoing message may hold: the peer's json_limits. A call or
    // notification past it is not sent and fails with ErrMessageTooLarge, a
    // reply past it is replaced by the error reply -32603 "reply exceeds
    // the message limit of N values", as for the byte cap.
    std::optional<base::JSONLimits> send_json_limits;
    // A message that is no JSON-RPC message (not JSON, too deep, a batch,
    // neither request nor reply) is logged as "failed to parse message" and
    // skipped instead of ending the connection: a child's output where one
    // stray line must not cost the session.
    bool skip_invalid_messages = false;
    // Runs first for every incoming message, on the reader thread, with the
    // limits the message is held to; true means it took the message and
    // nothing else happens. For the few messages that are worth reading
    // without building a document: it must take only a message it has read
    // whole and valid within those limits, and leave every other one
    // (invalid text included) to the usual road, so that what is refused
    // stays refused the same way.
    std::function<bool(std::string_view text, const base::JSONLimits& limits)> direct;
    // Runs on the reader thread each time the transport's outgoing queue has
    // become empty (see SendQueueEmpty). Must not block; it may Notify.
    std::function<void()> on_send_drained;
    // A call whose caller gives up before its reply tells the peer with
    // kCancelRequestMethod, so a peer that waits on something for it (a
    // person's answer) can stop waiting.
    bool withdraw_abandoned_calls = false;
  };

  // Wraps `stream` and starts its reader.
  static std::unique_ptr<Connection> Start(std::unique_ptr<MessageStream> stream, Options options);

  // Closes, then waits for the reader thread to finish.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request `method` with `params` (left out when null) and waits
  // for its reply or for `ctx` to end. Gives the reply's `result` (null when
  // the reply says null), the peer's error reply as an error carrying its
  // error object (AsRPCError; its text is the peer's message), the ctx error
  // (the id is forgotten; a late reply is ignored), ErrMessageTooLarge
  // (wrapped) for a request over the limit (the connection stays open),
  // ErrCallOnReader, or ErrClosed (wrapped) when the connection ends first.
  // May wait for room in the transport's queue.
  base::Result<Json> Call(const base::Context& ctx, std::string_view method, const Json& params);

  // Sends the notification `method` with `params` (left out when null).
  // Fails as Call does, without waiting for anything but queue room.
  base::Status Notify(const base::Context& ctx, std::string_view method, const Json& params);

  // Answers the request `id` with `result`. A reply over the size limit is
  // replaced by the error reply -32603 "reply of N bytes exceeds the message
  // limit" and ErrMessageTooLarge (wrapped) is returned. Fails with
  // ErrClosed (wrapped) after the connection ended.
  base::Status Reply(const base::Context& ctx, const RequestID& id, const Json& result);

  // Answers the request `id` with an error reply. `error.data`, when not
  // valid JSON text, is sent as a JSON string.
  base::Status ReplyError(const base::Context& ctx, const RequestID& id, const ErrorObject& error);

  // Ends the connection: every waiting call fails with ErrClosed, the
  // disconnect signal fires (once, however often and from wherever Close is
  // called, and however the connection ends) and the stream is closed.
  // Does not wait for the reader.
  void Close();

  // True while nothing sent is still queued in the transport or being
  // written; always true for a transport without a queue of its own.
  bool SendQueueEmpty() const { return stream_->SendQueueEmpty(); }

  // Done once the connection has ended.
  const base::Context& Disconnected() const { return disconnected_; }
  // Why the connection ended; nullopt while it is open.
  std::optional<base::Error> Reason() const;

 private:
  struct PendingCall;

  Connection(std::unique_ptr<MessageStream> stream, Options options);

  void onMessage(std::string_view text);
  // Ends the connection for an invalid message, or skips it when asked to.
  void invalid(std::string_view text, std::string_view log_message, base::Error reason);
  // Drops the well-formed message `text`, over the value bound of `limits`,
  // answering what can be answered; false when it is no well-formed JSON-RPC
  // message, which is then invalid.
  bool dropOverValues(std::string_view text, const base::JSONLimits& limits);
  // Finishes our call `id` with `result`; false when no call waits for it.
  bool finishCall(uint64_t id, base::Result<Json> result);
  // Why `text` (a `what`: "request", "notification", "reply") must not go
  // out: over the byte cap or the peer's limits; nullopt when it may.
  std::optional<base::Error> unsendable(std::string_view what, std::string_view text) const;
  void handleRequest(Json& doc);
  void handleResponse(Json& doc);
  // Ends the connection with `reason`; only the first call counts.
  void end(base::Error reason);
  base::Error closedError() const;  // needs mu_
  base::Status send(const base::Context& ctx, std::string text);
  base::Status sendReply(const base::Context& ctx, const RequestID& id, std::string result_text);
  base::Status sendError(const base::Context& ctx, const RequestID& id, const ErrorObject& e);

  Options opts_;
  std::unique_ptr<MessageStream> stream_;
  size_t max_bytes_ = 0;
  std::atomic<uint64_t> next_id_{0};

  base::Context disconnected_;
  base::Context::CancelFunc fire_disconnected_;

  mutable std::mutex mu_;  // guards what follows; never held while calling out
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> pending_;
  bool closed_ = false;
  std::optional<base::Error> reason_;
};

}  // namespace velmora::jsonrpc
