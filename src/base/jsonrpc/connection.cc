/*
 * Runs JSON-RPC calls, notifications and replies over one message stream. Callers send text from
 * their own threads and wait, while the stream's reader thread parses what arrives and either runs
 * the request handler or finishes a waiting call. The two sides meet in the map of pending calls,
 * guarded by mu_: whoever takes an entry out settles how that call ends. A connection ends once,
 * through end(), which fails the waiting calls, reports the disconnect and then closes the stream.
 * Destruction closes too, then waits for the reader, because the stream's callbacks hold a plain
 * pointer to the connection.
 */
#include "base/jsonrpc/connection.h"

#include <condition_variable>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/jsonrpc/envelope.h"
#include "base/quote.h"

namespace velmora::jsonrpc {
namespace {

base::Error tooLarge(std::string_view what, size_t size, size_t limit) {
  return base::Error::WithCause(fmt::format("jsonrpc: {} of {} bytes exceeds the message limit of "
                                            "{} bytes",
                                            what, size, limit),
                                ErrMessageTooLarge);
}

// Incoming::params() returns a reference, so a message without params needs a null value that
// outlives the call.
const Json& nullJson() {
  static const Json kNull;
  return kNull;
}

}  // namespace

// A caller waiting in Call. Shared by the caller, the pending map and
// whoever finishes it, and woken through its own lock, so a reply wakes its
// caller without the connection's lock in the way.
struct Connection::PendingCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Set together with done under m, so a waiter that sees done may read it.
  std::optional<base::Result<Json>> result;

  // The lock is dropped before the notify so that the woken caller does not run straight into it.
  // Whoever calls this holds its own shared_ptr, which keeps cv alive even if the caller has
  // already returned.
  void Finish(base::Result<Json> r) {
    {
      std::lock_guard l(m);
      result.emplace(std::move(r));
      done = true;
    }
    cv.notify_all();
  }

  // Waits with no eye on the caller's context, so call it only once the entry has left the pending
  // map by another hand; then a Finish is certain to come. The result is moved out, so it can be
  // taken once.
  base::Result<Json> Take() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    return std::move(*result);
  }
};

const Json& Incoming::params() const { return params_ ? *params_ : nullJson(); }

// Leaves a plain null in the document rather than a moved-from value, so a later params() reads
// null.
Json Incoming::TakeParams() {
  if (!params_) return Json();
  return std::exchange(*params_, Json());
}

std::unique_ptr<Connection> Connection::Start(std::unique_ptr<MessageStream> stream,
                                              Options options) {
  std::unique_ptr<Connection> c(new Connection(std::move(stream), std::move(options)));
  Connection* self = c.get();
  // Set before the stream starts, so that no drain goes unreported once messages flow. Nothing
  // holds the callbacks back until c is returned: a handler may run before the caller of Start has
  // its pointer.
  if (self->opts_.on_send_drained) {
    self->stream_->SetDrainHandler([self] { self->opts_.on_send_drained(); });
  }
  self->stream_->Start([self](std::string_view text) { self->onMessage(text); },
                       [self](const base::Error& why) { self->end(why); });
  return c;
}

Connection::Connection(std::unique_ptr<MessageStream> stream, Options options)
    : opts_(std::move(options)), stream_(std::move(stream)) {
  // Asked of the member, because the parameter of nearly the same name has been moved from and is
  // null here.
  max_bytes_ = stream_->max_message_bytes();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  disconnected_ = std::move(ctx);
  fire_disconnected_ = std::move(cancel);
}

Connection::~Connection() {
  Close();
  // The reader may still be inside a callback that uses this connection and
  // its stream; both stay whole until it has finished.
  stream_->Wait();
}

void Connection::Close() { end(ErrClosed); }

std::optional<base::Error> Connection::Reason() const {
  std::lock_guard l(mu_);
  return reason_;
}

// The first caller does all the work; a later one returns at once, perhaps before the first has
// finished the callbacks. Calls are finished and callbacks run with mu_ released, since both may
// lead back into code that takes it.
void Connection::end(base::Error reason) {
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> failing;
  base::Error err = ErrClosed;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Setting the flag and emptying the map under one lock leaves no gap in which Call could add
    // an entry that nobody would fail.
    closed_ = true;
    reason_ = reason;
    // Must follow the assignment of reason_, which closedError() reads.
    err = closedError();
    failing.swap(pending_);
  }
  for (auto& [id, pc] : failing) pc->Finish(base::Fail(err));
  if (!reason.SameAs(ErrClosed)) {
    opts_.logger.Debug("jsonrpc: connection ended", {log::Err(reason)});
  }
  fire_disconnected_();
  if (opts_.on_disconnect) {
    // A std::exception from the callback is logged here so that the stream below is still closed.
    try {
      opts_.on_disconnect(reason);
    } catch (const std::exception& e) {
      opts_.logger.Error("jsonrpc: disconnect handler failed", {log::String("what", e.what())});
    }
  }
  stream_->Close();
}

// Needs mu_ held, as it reads reason_. ErrClosed is either the error itself or its cause, so
// callers can test for one error whichever side ended the connection.
base::Error Connection::closedError() const {
  if (!reason_ || reason_->SameAs(ErrClosed)) return ErrClosed;
  return base::Error::WithCause("jsonrpc: connection closed: " + reason_->message(), ErrClosed);
}

// ---- sending ----------------------------------------------------------------

base::Status Connection::send(const base::Context& ctx, std::string text) {
  base::Status st = stream_->Send(ctx, std::move(text));
  if (st) return st;
  // A finished context takes precedence: if the connection closed as well, the caller still gets
  // the context's own error.
  if (ctx.Done()) return ctx.Err();
  // Sizes were checked before, so the stream has ended; its news may not
  // have reached end() yet. Either way the caller sees ErrClosed.
  std::lock_guard l(mu_);
  if (closed_) return base::Fail(closedError());
  return base::Fail(
      base::Error::WithCause("jsonrpc: connection closed: " + st.error().message(), ErrClosed));
}

std::optional<base::Error> Connection::unsendable(std::string_view what,
                                                  std::string_view text) const {
  // The byte count is compared first because it costs nothing; the limits below need a scan of the
  // whole text. A text of exactly max_bytes_ passes.
  if (text.size() > max_bytes_) return tooLarge(what, text.size(), max_bytes_);
  if (!opts_.send_json_limits) return std::nullopt;
  const base::JSONLimits& limits = *opts_.send_json_limits;
  switch (base::BrokenJSONLimit(text, limits)) {
    case base::JSONLimit::kNone:
      return std::nullopt;
    case base::JSONLimit::kDepth:
      return base::Error::WithCause(
          fmt::format("jsonrpc: {} exceeds the message limit of {} levels of nesting", what,
                      limits.max_depth),
          ErrMessageTooLarge);
    case base::JSONLimit::kValues:
      break;
  }
  return base::Error::WithCause(
      fmt::format("jsonrpc: {} exceeds the message limit of {} values", what, limits.max_values),
      ErrMessageTooLarge);
}

base::Result<Json> Connection::Call(const base::Context& ctx, std::string_view method,
                                    const Json& params) {
  // The reply would have to be delivered by this very thread, so waiting here would never end.
  if (stream_->OnReaderThread()) return base::Fail(ErrCallOnReader);
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  // Each call takes a fresh number, even one refused below, so ids may have gaps but a late reply
  // cannot be matched to a newer call.
  const uint64_t id = next_id_.fetch_add(1);
  std::string text = EncodeRequest(RequestID(std::to_string(id)), method, params);
  if (auto e = unsendable("request", text)) return base::Fail(std::move(*e));

  auto pc = std::make_shared<PendingCall>();
  {
    // Registered before the send, since the reader thread may see the reply before send returns.
    // With closed_ checked under the same lock, end() has either already run and the call is
    // refused, or it will find the entry and fail it.
    std::lock_guard l(mu_);
    if (closed_) return base::Fail(closedError());
    pending_.emplace(id, pc);
  }
  // Taking the call out of the map decides who finishes it: the reply (or
  // the close) that finds it there, or this caller giving up.
  auto withdraw = [&] {
    std::lock_guard l(mu_);
    return pending_.erase(id) > 0;
  };
  // Registered without a lock held: it runs at once when ctx is already done.
  base::ContextCallback wake = ctx.OnDone([pc] {
    { std::lock_guard l(pc->m); }
    // Taking and releasing the lock first matters: without it this wake could fall between the
    // caller's test of ctx.Done() and its going to sleep, and be lost.
    pc->cv.notify_all();
  });
  if (base::Status st = send(ctx, std::move(text)); !st) {
    if (withdraw()) return base::Fail(st.error());
    return pc->Take();  // the connection ended meanwhile
  }
  {
    std::unique_lock l(pc->m);
    pc->cv.wait(l, [&] { return pc->done || ctx.Done(); });
    // Tested before the context, so a reply that is already there wins over a cancellation at the
    // same moment.
    if (pc->done) return std::move(*pc->result);
  }
  // Forget the id: a reply that still comes finds no one and is ignored.
  if (withdraw()) {
    // The notice goes out on a background context because ctx is already done. For call 7 its
    // params are {"id":7}; a failure to send it is ignored, as the caller is leaving anyway.
    if (opts_.withdraw_abandoned_calls) {
      (void)Notify(base::Context::Background(), kCancelRequestMethod, Json{{"id", id}});
    }
    return base::Fail(ctx.Err().error());
  }
  return pc->Take();  // the reply beat the cancellation
}

// No id is used and nothing is registered, so success says only that the stream took the text, not
// that the peer acted on it.
base::Status Connection::Notify(const base::Context& ctx, std::string_view method,
                                const Json& params) {
  std::string text = EncodeNotification(method, params);
  if (auto e = unsendable("notification", text)) return base::Fail(std::move(*e));
  return send(ctx, std::move(text));
}

// A reply that is too large is replaced by a short error under the same id, so the peer's call
// still ends. The local caller gets the size error even when that replacement was sent.
base::Status Connection::sendReply(const base::Context& ctx, const RequestID& id,
                                   std::string result_text) {
  std::string out = EncodeResultReply(&id, result_text);
  if (auto e = unsendable("reply", out)) {
    const size_t size = out.size();
    out.clear();
    opts_.logger.Warn(
        "jsonrpc: reply exceeds the message limit; sending an error instead",
        {log::Uint("size_bytes", size), log::Uint("limit_bytes", max_bytes_), log::Err(*e)});
    // With size within max_bytes_, only send_json_limits can have caused the refusal, so the
    // option is known to be set in the second branch.
    std::string message = size > max_bytes_
                              ? fmt::format("reply of {} bytes exceeds the message limit", size)
                              : fmt::format("reply exceeds the message limit of {} values",
                                            opts_.send_json_limits->max_values);
    // If even the short error cannot be sent, that failure is returned in place of the size error.
    VM_RETURN_IF_ERROR(sendError(ctx, id, {kInternalError, message, ""}));
    return base::Fail(std::move(*e));
  }
  return send(ctx, std::move(out));
}

base::Status Connection::sendError(const base::Context& ctx, const RequestID& id,
                                   const ErrorObject& e) {
  std::string out = EncodeErrorReply(&id, e);
  if (out.size() > max_bytes_) {
    // Only a huge message or data can do this; the code still goes through.
    return sendError(ctx, id, {e.code, "error reply exceeds the message limit", ""});
  }
  return send(ctx, std::move(out));
}

base::Status Connection::Reply(const base::Context& ctx, const RequestID& id, const Json& result) {
  return sendReply(ctx, id, base::DumpJSON(result));
}

base::Status Connection::ReplyError(const base::Context& ctx, const RequestID& id,
                                    const ErrorObject& error) {
  return sendError(ctx, id, error);
}

// ---- receiving (reader thread) ---------------------------------------------

void Connection::onMessage(std::string_view text) {
  {
    // The lock covers only this check. Handlers and finishCall run later on this same thread and
    // take mu_ themselves, so it must not be held across them.
    std::lock_guard l(mu_);
    if (closed_) return;
  }
  // A message is bounded by the stream's byte cap, and its count of values
  // by the caller's limit or else by what that many bytes can hold (a value
  // takes at least two bytes).
  const base::JSONLimits limits =
      opts_.json_limits.value_or(base::JSONLimits{.max_values = max_bytes_ / 2 + 1});
  // The direct handler sees the raw text first. True means it took the message, false passes it on
  // to the parser below, and a std::exception drops the message but keeps the connection. With
  // max_bytes_ at 1000 and no json_limits set, limits allows 501 values.
  if (opts_.direct) {
    try {
      if (opts_.direct(text, limits)) return;
    } catch (const std::exception& e) {
      opts_.logger.Error("jsonrpc: handler failed", {log::String("what", e.what())});
      return;
    }
  }
  auto parsed = base::ParseOrderedJSON(text, limits);
  if (!parsed) {
    // A peer's well-formed message that is merely too large costs that
    // message, not the connection and everything else riding on it.
    if (base::BrokenJSONLimit(text, limits) == base::JSONLimit::kValues &&
        dropOverValues(text, limits)) {
      return;
    }
    invalid(text, "jsonrpc: invalid JSON from peer; closing",
            base::Wrap(parsed.error(), "jsonrpc: invalid JSON from peer"));
    return;
  }
  Json& doc = *parsed;
  if (doc.is_array()) {
    invalid(text, "jsonrpc: batch message from peer; closing",
            base::Error::New("jsonrpc: batch messages are not supported"));
    return;
  }
  // Looked for before "result" and "error", so a message that carries both kinds of member is
  // treated as a request.
  if (doc.is_object() && doc.contains("method")) {
    handleRequest(doc);
    return;
  }
  if (doc.is_object() && (doc.contains("result") || doc.contains("error"))) {
    handleResponse(doc);
    return;
  }
  invalid(text, "jsonrpc: message from peer is neither a request nor a response; closing",
          base::Error::New("jsonrpc: message is neither a request nor a response"));
}

// Ends the connection, or with skip_invalid_messages logs the message and lets reading go on. The
// reason is logged before it is moved into end().
void Connection::invalid(std::string_view text, std::string_view log_message, base::Error reason) {
  if (!opts_.skip_invalid_messages) {
    opts_.logger.Warn(log_message, {log::Err(reason)});
    end(std::move(reason));
    return;
  }
  // Bounds the log entry however long the message is; a shorter text is shown whole.
  constexpr size_t kPreview = 512;
  opts_.logger.Warn("failed to parse message",
                    {log::Uint("line_bytes", text.size()),
                     log::String("preview", text.substr(0, kPreview)), log::Err(reason)});
}

// True means the message has been dealt with and the connection goes on. False, for broken text or
// an envelope that is neither request nor reply, sends the caller on to invalid().
bool Connection::dropOverValues(std::string_view text, const base::JSONLimits& limits) {
  EnvelopeReader env;
  // Read again with the depth bound kept and the count lifted: nothing is
  // built but the envelope's few scalars.
  auto read = base::ParseJSONEvents(
      text, {.max_depth = limits.max_depth, .max_values = std::numeric_limits<size_t>::max()}, env);
  if (!read || !*read || !env.root_object || (!env.has_method && !env.has_result)) return false;
  const std::string why = fmt::format("message exceeds the limit of {} values", limits.max_values);
  opts_.logger.Warn(
      "jsonrpc: message from peer exceeds the value limit; dropped",
      {log::String("method", env.method.is_string() ? env.method.get<std::string>() : ""),
       log::Bool("reply", !env.has_method), log::Uint("size_bytes", text.size()),
       log::Uint("limit_values", limits.max_values)});
  const Json* id = env.id ? &*env.id : nullptr;
  if (env.has_method) {
    // A request is answered so that the peer does not wait for it; one without a string or number
    // id is dropped with only the log line above.
    if (id != nullptr && (id->is_string() || id->is_number())) {
      (void)sendError(base::Context(), RequestID(base::DumpJSON(*id)),
                      {kInvalidRequest, "invalid request: " + why, ""});
    }
    return true;
  }
  // The local caller waiting for this reply is failed with ErrMessageTooLarge, as no other reply
  // will come to wake it. An id such as -1, 1.5 or "7" is none of ours and matches no call.
  if (id != nullptr && (id->is_number_unsigned() || id->is_number_integer()) &&
      !(id->is_number_integer() && id->get<int64_t>() < 0)) {
    (void)finishCall(id->get<uint64_t>(), base::Fail(base::Error::WithCause("jsonrpc: reply " + why,
                                                                            ErrMessageTooLarge)));
  }
  return true;
}

// The id is settled first, because the error replies further down carry it. A null id counts as
// none, which makes the message a notification: whatever goes wrong with it, no reply is sent.
void Connection::handleRequest(Json& doc) {
  const base::Context bg;
  auto idit = doc.find("id");
  const bool has_id = idit != doc.end() && !idit->is_null();
  // The id cannot be echoed, so the error goes out under a default RequestID, written as
  // "id":null.
  if (has_id && !idit->is_string() && !idit->is_number()) {
    (void)sendError(bg, RequestID(),
                    {kInvalidRequest, "invalid request: id must be a string or a number", ""});
    return;
  }
  Incoming in;
  in.has_id_ = has_id;
  // Kept as JSON text so that 7 and "7" stay different ids and return to the peer in the type it
  // used.
  if (has_id) in.id_ = RequestID(base::DumpJSON(*idit));
  // onMessage has checked that the member exists; on a missing key this operator would insert one.
  const Json& method = doc["method"];
  if (!method.is_string()) {
    if (has_id) {
      (void)sendError(bg, in.id_,
                      {kInvalidRequest, "invalid request: method must be a string", ""});
    }
    return;
  }
  in.method_ = method.get<std::string>();
  // Points into the document owned by onMessage, so it holds only until the handler returns. A
  // handler that needs the params for longer takes them with TakeParams().
  if (auto p = doc.find("params"); p != doc.end()) in.params_ = &*p;
  if (!opts_.handler) {
    if (has_id) {
      (void)sendError(bg, in.id_,
                      {kMethodNotFound, "method not found: " + base::Quote(in.method_), ""});
    }
    return;
  }
  try {
    // Runs on the reader thread: no further message is read until it returns, and a Call made from
    // inside it is refused with ErrCallOnReader.
    opts_.handler(*this, in);
  } catch (const std::exception& e) {
    opts_.logger.Error("jsonrpc: handler failed",
                       {log::String("method", in.method_), log::String("what", e.what())});
    // The exception's text stays in the log; the peer gets only a fixed message.
    if (has_id) (void)sendError(bg, in.id_, {kInternalError, "internal error", ""});
  } catch (...) {
    opts_.logger.Error("jsonrpc: handler failed", {log::String("method", in.method_)});
    if (has_id) (void)sendError(bg, in.id_, {kInternalError, "internal error", ""});
  }
}

void Connection::handleResponse(Json& doc) {
  auto idit = doc.find("id");
  // Our ids are numbers; a reply with any other id can match nothing.
  if (idit == doc.end() || !(idit->is_number_unsigned() || idit->is_number_integer()) ||
      (idit->is_number_integer() && idit->get<int64_t>() < 0)) {
    opts_.logger.Debug("jsonrpc: reply with a foreign id ignored");
    return;
  }
  const uint64_t id = idit->get<uint64_t>();

  base::Result<Json> result = Json();
  auto err = doc.find("error");
  // A null "error" counts as absent, so {"id":3,"error":null,"result":5} succeeds with 5. When
  // both are present and the error is not null, the error wins.
  if (err != doc.end() && !err->is_null()) {
    if (!err->is_object()) {
      result = base::Fail(base::Error::New("jsonrpc: malformed error reply"));
    } else {
      result = base::Fail(RPCError(DecodeErrorObject(*err)));
    }
  } else if (auto r = doc.find("result"); r != doc.end()) {
    // Moved rather than copied, since the document is discarded once this returns.
    result = std::move(*r);
  }

  (void)finishCall(id, std::move(result));
}

// Removes the entry under mu_ but finishes it after the lock is released. A second reply with the
// same id finds nothing and gets false, so a call is finished at most once.
bool Connection::finishCall(uint64_t id, base::Result<Json> result) {
  std::shared_ptr<PendingCall> pc;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;  // the caller gave up; a late reply is dropped
    pc = std::move(it->second);
    pending_.erase(it);
  }
  pc->Finish(std::move(result));
  return true;
}

}  // namespace velmora::jsonrpc
