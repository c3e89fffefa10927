// A table of JSON-RPC methods, each bound to a typed handler.
//
// A method name is bound to a handler that takes the method's record,
// decoded from `params`; what the handler returns is encoded as the reply.
// The binder answers what no handler should have to: an unknown method
// (-32601), params that do not decode (-32602 with the decoder's message),
// a notification method sent with an id (-32601: no reply is defined for
// it), a request method sent without an id (dropped: there is no one to
// answer), and a failed handler (its JSON-RPC error when it carries one,
// else -32603 with its text).
//
//   jsonrpc::Methods m;
//   m.Request<SteerRequest>("turn/steer",
//                           [&](jsonrpc::Call& call, SteerRequest req) -> base::Result<Receipt> {
//                             return runner.Steer(call.ctx(), req);
//                           });
//   m.Notification<CancelTurn>("turn/cancel", [&](jsonrpc::Call&, CancelTurn c) {
//     return runner.Cancel(c.turn_id);
//   });
//   Connection::Options o;
//   o.handler = m.Handler();  // `m` outlives the connection
//
//   auto receipt = jsonrpc::CallAs<Receipt>(conn, ctx, "turn/steer", req);  // typed call
//
// Records: a record type T is decoded by `DecodeParams(std::type_identity<T>,
// const Json* params)` (params null when absent) and encoded by
// `EncodeResult(const T&)`, both found by argument-dependent lookup beside
// the record; the raw `Json` is a record of its own (absent params read as
// null). A handler returns base::Result<R> (R a record, or Json) for a
// request and base::Status for a notification; it takes `(Call&, T)`.
//
// Handlers run on the connection's reader thread, so they must not block;
// a binding made with `.on_task = true` runs decode, handler and reply
// through Options::spawn instead. Serve answers one message that came some
// other way (an HTTP request) on the calling thread.
//
// A binding made with `.cancellable` (on a task) also ends its handler's
// context when the peer withdraws the request with kCancelRequestMethod.
//
// Thread-safety: bind everything before serving; serving is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc/codec.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/log/log.h"

namespace velmora::jsonrpc {

// The raw params as a record: absent and null read as null.
inline base::Result<Json> DecodeParams(std::type_identity<Json>, const Json* params) {
  return params ? *params : Json();
}
inline Json EncodeResult(Json v) { return v; }
// A result that is a JSON value of another kind (null for "no result").
inline Json EncodeResult(std::nullptr_t) { return Json(); }

// One incoming message besides its record: where it came from and how to
// act once it is answered.
class Call {
 public:
  Call(const base::Context& ctx, std::string_view method, const RequestID* id, Connection* conn)
      : ctx_(ctx), method_(method), id_(id), conn_(conn) {}

  const base::Context& ctx() const { return ctx_; }
  std::string_view method() const { return method_; }
  bool IsNotification() const { return id_ == nullptr; }
  // The request's id; null for a notification.
  const RequestID* id() const { return id_; }
  // The connection it came over; null when served without one.
  Connection* connection() const { return conn_; }

  // Runs `fn` once the reply has gone out (`sent` false when writing it
  // failed, or when there was no reply to write), on the same thread.
  void Then(std::function<void(bool sent)> fn) { then_.push_back(std::move(fn)); }

 private:
  friend class Methods;
  const base::Context& ctx_;
  std::string_view method_;
  const RequestID* id_;
  Connection* conn_;
  std::vector<std::function<void(bool)>> then_;
};

// The answer to one request: a result or an error.
struct Answer {
  std::optional<ErrorObject> error;
  Json result;  // when no error
};

// How one method is bound (Methods::BindOptions). Declared outside Methods
// because the binding calls take it as a defaulted argument, and a nested
// type's member initialisers are not usable there while the enclosing class
// is still being defined (clang refuses it).
struct MethodBindOptions {
  // Decode, handle and reply through Methods::Options::spawn (handlers that
  // wait).
  bool on_task = false;
  // This method's own decode failure: the reply's error for a request,
  // replacing Options::decode_failed; for a notification, called instead
  // of Options::notification_failed.
  std::function<ErrorObject(Call&, const base::Error&)> decode_failed;
  std::function<void(const Call&, const base::Error&)> notification_decode_failed;
  // With `on_task`: the peer may withdraw the request (kCancelRequestMethod
  // naming its id), which ends the handler's context.
  bool cancellable = false;
};

class Methods {
 public:
  struct Options {
    // Context for handlers run from a connection; background when unset.
    base::Context ctx;
    // The error of a request for a method nobody bound (or a notification
    // method sent with an id); default -32601 "method not found: <method>".
    std::function<ErrorObject(std::string_view method)> unknown_method;
    // The error of a request whose params do not decode; default -32602
    // with the decoder's message.
    std::function<ErrorObject(Call&, const base::Error&)> decode_failed;
    // The error of a failed request handler; default its JSON-RPC error
    // (code, message and data) when it carries one, else -32603 with its text.
    std::function<ErrorObject(Call&, const base::Error&)> handler_failed;
    // A notification that failed to decode or whose handler failed; the
    // default logs a warning.
    std::function<void(const Call&, const base::Error&)> notification_failed;
    // A notification nobody bound, or a request method sent without an id;
    // the default logs at debug level.
    std::function<void(std::string_view method, bool is_request_method)> unknown_notification;
    // Runs first for every message; an error refuses it (a request gets it
    // as its reply, a notification is dropped).
    std::function<std::optional<ErrorObject>(Call&)> gate;
    // Runs the work of `.on_task` bindings; inline when unset.
    std::function<void(std::function<void()>)> spawn;
    // Runs on the reader just before a request goes to `spawn`; an error
    // refuses it (the error is its reply) and nothing is spawned. Lets a
    // server bound the tasks one peer can start.
    std::function<std::optional<ErrorObject>(Call&)> admit_task;
    // Every request binding runs through `spawn`, as if bound `.on_task`.
    bool requests_on_task = false;
    log::Logger logger = log::Default();
  };

  using BindOptions = MethodBindOptions;

  Methods() : Methods(Options{}) {}
  explicit Methods(Options o);

  // Binds request `method` to `f(Call&, T) -> base::Result<R>`.
  template <typename T, typename F>
  Methods& Request(std::string_view method, F f, BindOptions b = {}) {
    Entry e;
    e.opts = std::move(b);
    e.run = [f = std::move(f)](Call& call, const Json* params) -> Outcome {
      auto rec = DecodeParams(std::type_identity<T>{}, params);
      if (!rec) return Outcome{rec.error(), true};
      auto r = f(call, std::move(*rec));
      if (!r) return Outcome{r.error(), false};
      return Outcome{std::nullopt, false, encodeOne(std::move(*r))};
    };
    bind(method, false, std::move(e));
    return *this;
  }

  // Binds notification `method` to `f(Call&, T) -> base::Status`.
  template <typename T, typename F>
  Methods& Notification(std::string_view method, F f, BindOptions b = {}) {
    Entry e;
    e.opts = std::move(b);
    e.run = [f = std::move(f)](Call& call, const Json* params) -> Outcome {
      auto rec = DecodeParams(std::type_identity<T>{}, params);
      if (!rec) return Outcome{rec.error(), true};
      base::Status st = f(call, std::move(*rec));
      if (!st) return Outcome{st.error(), false};
      return Outcome{};
    };
    bind(method, true, std::move(e));
    return *this;
  }

  // Whether `method` is bound, as a request or as a notification.
  bool Has(std::string_view method) const { return table_.contains(method); }

  // The connection handler that serves this table; the table must outlive
  // every connection it serves.
  Connection::Handler Handler();

  // Serves one message on the calling thread (`.on_task` ignored): the
  // answer for a request (`id` given), nullopt for a notification.
  std::optional<Answer> Serve(const base::Context& ctx, std::string_view method, const Json* params,
                              const RequestID* id);

 private:
  struct Outcome {
    std::optional<base::Error> error;
    bool decoding = false;  // the error is the decoder's
    Json result;
  };
  struct Entry {
    bool notification = false;
    BindOptions opts;
    std::function<Outcome(Call&, const Json*)> run;
  };

  template <typename R>
  static Json encodeOne(R&& r) {
    if constexpr (std::is_same_v<std::decay_t<R>, Json>) {
      return std::forward<R>(r);
    } else {
      return EncodeResult(std::forward<R>(r));
    }
  }

  void bind(std::string_view method, bool notification, Entry e);
  void serve(Connection& conn, Incoming& in);
  // The entry's outcome, or none when its handler threw (logged here).
  std::optional<Outcome> run(Call& call, const Entry& e, const Json* params);
  // The answer of a request entry; errors mapped.
  Answer answer(Call& call, const Entry& e, const Json* params);
  void notify(Call& call, const Entry& e, const Json* params);
  void reply(Call& call, const Answer& a);

  // Ends the context of the cancellable request the notification names.
  void withdraw(const Connection& conn, const Json* params);
  static std::string withdrawKey(const Connection& conn, std::string_view id);

  Options o_;
  // The cancellable requests running on tasks, by connection and id text.
  std::mutex withdraw_mu_;
  std::unordered_map<std::string, base::Context::CancelFunc> running_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> table_;
};

// A typed call: `params` encoded with EncodeResult, the reply's result
// decoded as `R` with DecodeParams (a null result reads as the empty
// record). Errors as Connection::Call, or the decoder's.
template <typename R, typename P>
base::Result<R> CallAs(Connection& conn, const base::Context& ctx, std::string_view method,
                       const P& params) {
  Json p;
  if constexpr (std::is_same_v<P, Json>) {
    p = params;
  } else {
    p = EncodeResult(params);
  }
  auto r = conn.Call(ctx, method, p);
  if (!r) return base::Fail(r.error());
  if constexpr (std::is_same_v<R, Json>) {
    return std::move(*r);
  } else {
    return DecodeParams(std::type_identity<R>{}, &*r);
  }
}

// A typed notification.
template <typename P>
base::Status NotifyAs(Connection& conn, const base::Context& ctx, std::string_view method,
                      const P& params) {
  if constexpr (std::is_same_v<P, Json>) {
    return conn.Notify(ctx, method, params);
  } else {
    return conn.Notify(ctx, method, EncodeResult(params));
  }
}

}  // namespace velmora::jsonrpc
