/*
 * Takes each incoming message through the gate, the table lookup, the handler and the reply.
 * Messages from a connection enter at `serve`, which works on the calling thread or hands a copy
 * to `spawn`; others enter at `Serve`, which returns the answer instead of sending it. Both share
 * `answer` and `notify`, so errors are mapped the same way. The table is read without a lock and
 * must be complete before serving, while `running_` changes during serving and is guarded by
 * `withdraw_mu_`.
 */
#include "base/jsonrpc/methods.h"

#include <fmt/format.h>

#include <exception>
#include <tuple>

namespace velmora::jsonrpc {

Methods::Methods(Options o) : o_(std::move(o)) {
  // The hooks given defaults here are later called without a check. `gate`, `spawn` and
  // `admit_task` get none, so each use tests them first.
  if (!o_.unknown_method) {
    o_.unknown_method = [](std::string_view method) {
      return ErrorObject{kMethodNotFound, "method not found: " + std::string(method), ""};
    };
  }
  if (!o_.decode_failed) {
    o_.decode_failed = [](Call&, const base::Error& err) {
      return ErrorObject{kInvalidParams, err.message(), ""};
    };
  }
  if (!o_.handler_failed) {
    o_.handler_failed = [](Call&, const base::Error& err) {
      if (auto e = AsRPCError(err)) return *e;
      return ErrorObject{kInternalError, err.message(), ""};
    };
  }
  if (!o_.notification_failed) {
    o_.notification_failed = [logger = o_.logger](const Call& call, const base::Error& err) {
      logger.Warn("jsonrpc: notification failed",
                  {log::String("method", call.method()), log::Err(err)});
    };
  }
  if (!o_.unknown_notification) {
    o_.unknown_notification = [logger = o_.logger](std::string_view method, bool request) {
      logger.Debug(request ? "jsonrpc: request method sent as a notification ignored"
                           : "jsonrpc: unknown notification ignored",
                   {log::String("method", method)});
    };
  }
}

void Methods::bind(std::string_view method, bool notification, Entry e) {
  e.notification = notification;
  // Binding a name again replaces its entry, even one of the other kind. Spawned tasks hold
  // references to entries, another reason to bind before serving.
  table_.insert_or_assign(std::string(method), std::move(e));
}

Connection::Handler Methods::Handler() {
  return [this](Connection& conn, Incoming& in) { serve(conn, in); };
}

std::optional<Methods::Outcome> Methods::run(Call& call, const Entry& e, const Json* params) {
  try {
    return e.run(call, params);
  } catch (const std::exception& ex) {
    o_.logger.Error("jsonrpc: handler failed",
                    {log::String("method", call.method()), log::String("what", ex.what())});
    // No outcome means the handler threw, as opposed to an outcome carrying an error the handler
    // returned.
    return std::nullopt;
  }
}

Answer Methods::answer(Call& call, const Entry& e, const Json* params) {
  std::optional<Outcome> ran = run(call, e, params);
  // The exception's text went to the log; the peer sees only this fixed message.
  if (!ran) return Answer{ErrorObject{kInternalError, "internal error", ""}, {}};
  Outcome& out = *ran;
  if (!out.error) return Answer{std::nullopt, std::move(out.result)};
  if (out.decoding) {
    // The binding's own hook wins over the table's. With neither set, a decoder error becomes
    // -32602 with the decoder's message.
    const auto& f = e.opts.decode_failed ? e.opts.decode_failed : o_.decode_failed;
    return Answer{f(call, *out.error), {}};
  }
  return Answer{o_.handler_failed(call, *out.error), {}};
}

void Methods::notify(Call& call, const Entry& e, const Json* params) {
  std::optional<Outcome> ran = run(call, e, params);
  // A handler that threw was already logged by `run`, so `notification_failed` is not called for
  // it.
  if (!ran || !ran->error) return;
  Outcome& out = *ran;
  if (out.decoding && e.opts.notification_decode_failed) {
    e.opts.notification_decode_failed(call, *out.error);
    return;
  }
  o_.notification_failed(call, *out.error);
}

void Methods::reply(Call& call, const Answer& a) {
  bool sent = false;
  if (Connection* c = call.connection(); c != nullptr && call.id() != nullptr) {
    base::Status st = a.error ? c->ReplyError(call.ctx(), *call.id(), *a.error)
                              : c->Reply(call.ctx(), *call.id(), a.result);
    sent = st.has_value();
    if (!st) {
      o_.logger.Debug("jsonrpc: reply dropped",
                      {log::String("method", call.method()), log::Err(st.error())});
    }
  }
  // The callbacks run in the order they were added, whether or not a reply was written.
  for (auto& fn : call.then_) fn(sent);
}

void Methods::serve(Connection& conn, Incoming& in) {
  const RequestID* id = in.IsNotification() ? nullptr : &in.id();
  Call call(o_.ctx, in.method(), id, &conn);
  if (o_.gate) {
    // The gate comes before the lookup, so a refused request gets the gate's error even for a name
    // nobody bound.
    if (auto refused = o_.gate(call)) {
      if (id != nullptr) reply(call, Answer{std::move(*refused), {}});
      return;
    }
  }
  auto it = table_.find(in.method());
  // A table that binds this name itself keeps it. The check must stand before the general
  // notification branch, which would report the withdrawal as unknown.
  if (id == nullptr && it == table_.end() && in.method() == kCancelRequestMethod) {
    withdraw(conn, in.HasParams() ? &in.params() : nullptr);
    return;
  }
  if (id == nullptr) {
    if (it == table_.end() || !it->second.notification) {
      o_.unknown_notification(in.method(), it != table_.end());
      return;
    }
    notify(call, it->second, in.HasParams() ? &in.params() : nullptr);
    return;
  }
  if (it == table_.end() || it->second.notification) {
    reply(call, Answer{o_.unknown_method(in.method()), {}});
    return;
  }
  const Entry& e = it->second;
  // Without `spawn` an `.on_task` binding runs right here, and then neither `admit_task` nor
  // `.cancellable` plays a part.
  if (!(e.opts.on_task || o_.requests_on_task) || !o_.spawn) {
    Answer a = answer(call, e, in.HasParams() ? &in.params() : nullptr);
    reply(call, a);
    return;
  }
  if (o_.admit_task) {
    // Asked before anything is registered, so a refusal leaves no entry in `running_`.
    if (auto refused = o_.admit_task(call)) {
      reply(call, Answer{std::move(*refused), {}});
      return;
    }
  }
  // The message is valid only during this call: the task gets its own copy.
  const bool has_params = in.HasParams();
  base::Context task_ctx = o_.ctx;
  base::Context::CancelFunc task_cancel;
  // Stays empty for a call that cannot be withdrawn; the task tests this to know whether there is
  // an entry to remove.
  std::string key;
  if (e.opts.cancellable) {
    // Only a call the peer may withdraw gets a context of its own,
    // registered here on the reader, so the withdrawal, read after the
    // request, finds it.
    std::tie(task_ctx, task_cancel) = base::Context::WithCancel(o_.ctx);
    key = withdrawKey(conn, in.id().text());
    std::lock_guard l(withdraw_mu_);
    running_.insert_or_assign(key, task_cancel);
  }
  // The task keeps `this`, the entry and the connection by address, so all three must outlive it.
  // Callbacks added by the gate or `admit_task` move along and run after the task's reply.
  o_.spawn([this, &e, conn = &conn, method = in.method(), rid = in.id(), has_params,
            params = in.TakeParams(), then = std::move(call.then_), task_ctx = task_ctx,
            task_cancel = task_cancel, key = std::move(key)]() mutable {
    // Call holds its context by reference and its id by pointer, so both point at the closure's
    // own captures, which live until the task ends.
    Call task_call(task_ctx, method, &rid, conn);
    task_call.then_ = std::move(then);
    Answer a = answer(task_call, e, has_params ? &params : nullptr);
    reply(task_call, a);
    if (!key.empty()) {
      {
        std::lock_guard l(withdraw_mu_);
        running_.erase(key);
      }
      task_cancel();
    }
  });
}

std::string Methods::withdrawKey(const Connection& conn, std::string_view id) {
  // The address keeps id 7 on two connections apart. The id is in JSON form, so the number 7 and
  // the string "7" differ by the quotes.
  return fmt::format("{}:{}", static_cast<const void*>(&conn), id);
}

void Methods::withdraw(const Connection& conn, const Json* params) {
  if (params == nullptr || !params->is_object()) return;
  auto id = params->find("id");
  // A malformed withdrawal is dropped silently, since a notification has no reply to carry an
  // error.
  if (id == params->end() || !(id->is_number_integer() || id->is_string())) return;
  base::Context::CancelFunc cancel;
  {
    std::lock_guard l(withdraw_mu_);
    auto it = running_.find(withdrawKey(conn, base::DumpJSON(*id)));
    if (it == running_.end()) return;  // answered already, or never cancellable
    cancel = it->second;
  }
  // Called after the lock is released, because ending a context can run callbacks, and
  // `withdraw_mu_` should not be held while they do.
  cancel();
}

std::optional<Answer> Methods::Serve(const base::Context& ctx, std::string_view method,
                                     const Json* params, const RequestID* id) {
  // With no connection the call cannot be replied to from here. `admit_task` is not asked, and an
  // unbound kCancelRequestMethod goes to `unknown_notification` like any other name.
  Call call(ctx, method, id, nullptr);
  if (o_.gate) {
    if (auto refused = o_.gate(call)) {
      if (id == nullptr) return std::nullopt;
      return Answer{std::move(*refused), {}};
    }
  }
  auto it = table_.find(method);
  if (id == nullptr) {
    if (it == table_.end() || !it->second.notification) {
      o_.unknown_notification(method, it != table_.end());
    } else {
      notify(call, it->second, params);
    }
    return std::nullopt;
  }
  if (it == table_.end() || it->second.notification) {
    return Answer{o_.unknown_method(method), {}};
  }
  Answer a = answer(call, it->second, params);
  // The caller writes the answer; nothing was sent here.
  for (auto& fn : call.then_) fn(false);
  return a;
}

}  // namespace velmora::jsonrpc
