#include "api/gateway/runner_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/check.h"
#include "base/json.h"
#include "base/jsonrpc/methods.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/websocket/server.h"
#include "runnerproto/turn_update_reader.h"
#include "runnerproto/wire.h"

namespace velmora::api {

namespace rp = runnerproto;

namespace {

void plainText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// A signal: a context that is cancelled exactly once.
std::pair<base::Context, base::Context::CancelFunc> newSignal() {
  return base::Context::WithCancel(base::Context::Background());
}

// Waits until `signal` or `stop` is done; true when `signal` is.
bool waitEither(const base::Context& signal, const base::Context& stop) {
  auto [waiter, wake] = base::Context::WithCancel(stop);
  base::ContextCallback on_signal = signal.OnDone(wake);
  waiter.Wait();
  return signal.Done();
}

size_t orDefault(size_t buffer) { return buffer == 0 ? kDefaultTurnBuffer : buffer; }

jsonrpc::ErrorObject errorToRPC(const base::Error& err) {
  if (auto rpc = jsonrpc::AsRPCError(err)) return {.code = rpc->code, .message = rpc->message};
  return {.code = rp::kErrorCodeInternalError, .message = err.message()};
}

}  // namespace

// ---- WsConn -------------------------------------------------------------------

WsConn::WsConn(Private, RunnerRegistry* registry, std::string runner_id, RunnerAdmission admission)
    : registry_(registry),
      runner_id_(std::move(runner_id)),
      admission_(std::move(admission)),
      logger_(registry->logger_),
      inbox_buffer_(orDefault(registry->options_.turn_inbox_buffer)),
      queue_capacity_(inbox_buffer_ + orDefault(registry->options_.turn_downstream_buffer) + 1),
      dispatched_turns_(std::make_shared<RunnerDispatchedTurns>()),
      sink_capacity_(registry->options_.notification_queue == 0
                         ? kDefaultNotificationQueue
                         : registry->options_.notification_queue),
      debug_capacity_(registry->options_.debug_queue == 0 ? kDefaultDebugQueue
                                                          : registry->options_.debug_queue),
      sink_queue_(sink_capacity_ + debug_capacity_),
      terminal_capacity_(registry->options_.terminal_queue == 0
                             ? kDefaultTerminalQueue
                             : registry->options_.terminal_queue),
      callback_limit_(registry->options_.callback_tasks == 0 ? kDefaultCallbackTasks
                                                             : registry->options_.callback_tasks),
      record_callback_limit_(registry->options_.record_callback_tasks == 0
                                 ? kDefaultRecordCallbackTasks
                                 : registry->options_.record_callback_tasks) {
  std::tie(attached_, fire_attached_) = newSignal();
  std::tie(hello_accepted_, fire_hello_accepted_) = newSignal();
  std::tie(ready_, fire_ready_) = newSignal();
  std::tie(callback_ctx_, callback_cancel_) = newSignal();
  callback_ctx_ = callback_ctx_.WithValue(kRunnerDispatchedTurnsKey, dispatched_turns_);
  methods_ = bindMethods();
}

WsConn::~WsConn() {
  if (rpc_) rpc_->Close();
  sink_queue_.Close();
  closeTerminalQueue();
  tasks_.Join();
  rpc_.reset();
}

jsonrpc::Connection* WsConn::rpc() const { return rpc_raw_.load(std::memory_order_acquire); }

bool WsConn::IsDisconnected() const {
  jsonrpc::Connection* c = rpc();
  return c != nullptr && c->Disconnected().Done();
}

rp::RunnerHelloRequest WsConn::hello() const {
  std::lock_guard l(mu_);
  return hello_;
}

std::vector<std::string> WsConn::accepted_capabilities() const {
  std::lock_guard l(mu_);
  return accepted_caps_;
}

void WsConn::Close() {
  jsonrpc::Connection* c = rpc();
  if (c != nullptr) c->Close();
}

base::Result<Json> WsConn::Call(const base::Context& ctx, std::string_view method,
                                const Json& params) {
  jsonrpc::Connection* c = rpc();
  if (c == nullptr) {
    return base::Fail(base::Wrap(jsonrpc::ErrClosed, "runner connection call {}", method));
  }
  auto result = c->Call(ctx, method, params);
  if (!result) return base::Fail(base::Wrap(result.error(), "runner connection call {}", method));
  return result;
}

base::Status WsConn::Send(const base::Context& ctx, const rp::Message& message) {
  auto method = rp::ServerMethodFor(message);
  if (!method) return base::Fail(method.error());
  jsonrpc::Connection* c = rpc();
  if (c == nullptr) {
    return base::Fail(base::Wrap(jsonrpc::ErrClosed, "runner connection send {}", *method));
  }
  if (auto st = c->Notify(ctx, *method, rp::MessageParams(message)); !st) {
    return base::Fail(base::Wrap(st.error(), "runner connection send {}", *method));
  }
  return base::Ok();
}

std::shared_ptr<TurnMessageQueue> WsConn::Register(std::string_view turn_id) {
  auto queue = std::make_shared<TurnMessageQueue>(queue_capacity_);
  std::shared_ptr<TurnMessageQueue> replaced;
  std::shared_ptr<StreamingBufferStats> inbox_stats, downstream_stats;
  if (const auto& buffers = registry_->options_.streaming_buffers) {
    // Rows are per name and segment: every turn after the first reuses them.
    inbox_stats = buffers->RegisterStats("turn_inbox", "runner_to_engine",
                                         static_cast<int64_t>(inbox_buffer_), "kill_turn");
    downstream_stats = buffers->RegisterStats(
        "turn_downstream", "runner_to_engine",
        static_cast<int64_t>(queue_capacity_ - inbox_buffer_ - 1), "kill_turn");
  }
  {
    std::lock_guard l(mu_);
    if (inbox_stats) {
      inbox_stats_ = std::move(inbox_stats);
      downstream_stats_ = std::move(downstream_stats);
    }
    if (shut_down_) {
      queue->Close();
      return queue;
    }
    auto [it, inserted] = turns_.try_emplace(std::string(turn_id), queue);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = queue;
    }
  }
  dispatched_turns_->Add(turn_id);
  if (replaced) replaced->Close();
  return queue;
}

void WsConn::Unregister(std::string_view turn_id) {
  std::shared_ptr<TurnMessageQueue> queue;
  {
    std::lock_guard l(mu_);
    auto it = turns_.find(turn_id);
    if (it == turns_.end()) return;
    queue = std::move(it->second);
    turns_.erase(it);
  }
  dispatched_turns_->Ended(turn_id);
  queue->Close();
}

// What deliveries under `mu_` leave to do once it is released.
struct WsConn::Delivery {
  // Queues whose consumer was asleep when a message went in: each is woken
  // once, however many messages it got.
  std::vector<std::shared_ptr<TurnMessageQueue>> wake;
  std::vector<std::string> ended;
  std::vector<std::string> overflowed;
};

const std::shared_ptr<TurnMessageQueue>* WsConn::roomFor(const std::string& turn_id, Delivery& d) {
  if (turn_id.empty()) return nullptr;
  auto it = turns_.find(turn_id);
  if (it == turns_.end()) return nullptr;
  // The reader is the queue's only producer, so the room seen here is
  // still there when the message goes in. The last slot stays free for
  // the made-up lifecycle of an overflow, so the consumer always learns
  // why its turn ended.
  if (it->second->Size() + 1 < queue_capacity_) return &it->second;
  overflowLocked(it, d);
  return nullptr;
}

void WsConn::overflowLocked(TurnQueues::iterator it, Delivery& d) {
  const std::string turn_id = it->first;
  TurnMessageQueue& queue = *it->second;
  [[maybe_unused]] const bool sent =
      queue.TrySend(rp::TurnLifecycle{.turn_id = turn_id,
                                      .status = std::string(rp::kTurnStatusFailed),
                                      .error = std::string(kTurnDeliveryOverflowError)});
  VM_DCHECK(sent);
  queue.Close();
  turns_.erase(it);
  if (inbox_stats_) inbox_stats_->overflow_count.fetch_add(1);
  d.ended.push_back(turn_id);
  d.overflowed.push_back(turn_id);
}

void WsConn::putLocked(const std::shared_ptr<TurnMessageQueue>& q, rp::Message message,
                       Delivery& d) {
  bool asleep = false;
  size_t size = 0;
  [[maybe_unused]] rp::Message* rest =
      q->TryPutRange(&message, &message + 1, queue_capacity_, &asleep, &size);
  VM_DCHECK(rest != &message);
  noteQueued(q, asleep, size, d);
}

void WsConn::noteQueued(const std::shared_ptr<TurnMessageQueue>& q, bool asleep, size_t size,
                        Delivery& d) {
  // The copy keeps the queue for the wake after the lock, when the map may
  // have let it go.
  if (asleep && std::find(d.wake.begin(), d.wake.end(), q) == d.wake.end()) d.wake.push_back(q);
  if (inbox_stats_) {
    // One queue holds both parts: the inbox fills first, the rest waits
    // downstream.
    const int64_t all = static_cast<int64_t>(size);
    const int64_t inbox = std::min<int64_t>(all, static_cast<int64_t>(inbox_buffer_));
    inbox_stats_->current_depth.store(inbox);
    downstream_stats_->current_depth.store(all - inbox);
  }
}

void WsConn::putRunLocked(std::vector<rp::TurnEvent>::iterator first,
                          std::vector<rp::TurnEvent>::iterator last, Delivery& d) {
  if (first->turn_id.empty()) return;
  auto it = turns_.find(first->turn_id);
  if (it == turns_.end()) return;
  const std::shared_ptr<TurnMessageQueue>& q = it->second;
  bool asleep = false;
  size_t size = 0;
  // The last slot stays free for the lifecycle of an overflow, as in roomFor.
  auto rest = q->TryPutRange(first, last, queue_capacity_ - 1, &asleep, &size);
  if (rest != first) noteQueued(q, asleep, size, d);
  if (rest == last) return;
  // No room for the rest: the turn overflows and what is left of the run
  // has no delivery any more. (A queue closed meanwhile takes nothing and
  // is no overflow.)
  if (!q->Closed()) overflowLocked(it, d);
}

void WsConn::finishDelivery(Delivery& d) {
  for (const auto& q : d.wake) q->Wake();
  for (const auto& id : d.ended) dispatched_turns_->Ended(id);
  for (const auto& id : d.overflowed) overflowTurn(id);
}

bool WsConn::readDirect(std::string_view text, const base::JSONLimits& limits) {
  // Before the hello the usual road refuses what comes.
  if (!ready_.Done()) return false;
  auto events = rp::ReadTurnUpdateNotification(text, limits);
  if (!events) return false;
  deliverEvents(std::move(*events));
  return true;
}

void WsConn::deliverInbound(rp::Message message, const std::string& turn_id, bool terminal) {
  Delivery d;
  {
    // Queue operations here never wait, so holding the lock over them is
    // safe; the consumer never takes it.
    std::lock_guard l(mu_);
    const std::shared_ptr<TurnMessageQueue>* queue = roomFor(turn_id, d);
    if (queue == nullptr) {
    } else if (terminal) {
      [[maybe_unused]] const bool sent = (*queue)->TrySend(std::move(message));
      VM_DCHECK(sent);
      (*queue)->Close();
      turns_.erase(turns_.find(turn_id));
      d.ended.push_back(turn_id);
    } else {
      putLocked(*queue, std::move(message), d);
    }
  }
  finishDelivery(d);
}

void WsConn::deliverEvents(std::vector<rp::TurnEvent> events) {
  Delivery d;
  {
    std::lock_guard l(mu_);
    // Each run of one turn's events goes into its queue under one hold of
    // the queue's lock: its consumer, taking them out meanwhile, then meets
    // this thread once per run rather than once per event.
    for (auto first = events.begin(); first != events.end();) {
      auto last = std::find_if(first + 1, events.end(), [&](const rp::TurnEvent& ev) {
        return ev.turn_id != first->turn_id;
      });
      putRunLocked(first, last, d);
      first = last;
    }
  }
  finishDelivery(d);
}

void WsConn::overflowTurn(const std::string& turn_id) {
  registry_->overflows_.fetch_add(1);
  logger_.Warn("runner endpoint: turn delivery overflow; dropping turn",
               {log::String("runner_id", runner_id_), log::String("turn_id", turn_id),
                log::Uint("inbox_buffer", inbox_buffer_)});
  if (base::TrimSpace(turn_id).empty()) return;
  tasks_.Go("turn-overflow", [this, turn_id](std::stop_token) {
    auto st = Send(base::Context::Background(), rp::CancelTurn{.turn_id = turn_id});
    if (!st) {
      logger_.Warn("runner endpoint: failed to cancel overflowed turn",
                   {log::String("turn_id", turn_id), log::Err(st.error())});
    }
  });
}

void WsConn::shutdown() {
  std::map<std::string, std::shared_ptr<TurnMessageQueue>, std::less<>> turns;
  {
    std::lock_guard l(mu_);
    shut_down_ = true;
    turns.swap(turns_);
  }
  // A turn still running sees its queue end without a lifecycle: a lost
  // runner.
  for (auto& [id, queue] : turns) queue->Close();
  callback_cancel_();
  // The workers publish what is queued (under the ended context), then end.
  sink_queue_.Close();
  closeTerminalQueue();
  tasks_.Join();
  dispatched_turns_->Clear();
  if (uint64_t dropped = debug_dropped_.load(); dropped > 0) {
    logger_.Info("runner endpoint: debug notifications dropped on this connection",
                 {log::String("runner_id", runner_id_), log::Uint("dropped", dropped)});
  }
}

// ---- The method table ---------------------------------------------------------

namespace {

// runner/hello must carry params: its record is read as a request's.
struct HelloParams {
  rp::RunnerHelloRequest hello;
};
base::Result<HelloParams> DecodeParams(std::type_identity<HelloParams>, const rp::Json* params) {
  auto r = rp::DecodeRequestParams<rp::RunnerHelloRequest>(params);
  if (!r) return base::Fail(r.error());
  return HelloParams{std::move(*r)};
}

}  // namespace

std::optional<jsonrpc::ErrorObject> WsConn::gate(jsonrpc::Call& call) {
  if (call.method() == rp::kMethodRunnerHello) {
    if (call.IsNotification()) return std::nullopt;
    bool again = false;
    {
      std::lock_guard l(mu_);
      again = hello_started_;
      // Stays set: a failed hello is not retried on the same connection.
      hello_started_ = true;
    }
    if (!again) return std::nullopt;
    // Closed after the answer and without the lock: closing ends the
    // callback context, whose callbacks may come back to this connection.
    call.Then([c = call.connection()](bool) { c->Close(); });
    return jsonrpc::ErrorObject{rp::kErrorCodeInvalidRequest,
                                std::string(rp::kHelloAlreadyCompletedMessage), ""};
  }
  if (ready_.Done()) return std::nullopt;
  if (call.IsNotification()) {
    logger_.Warn("runner endpoint: dropping pre-hello notification",
                 {log::String("runner_id", runner_id_), log::String("method", call.method())});
    return jsonrpc::ErrorObject{};
  }
  return jsonrpc::ErrorObject{rp::kErrorCodeInvalidRequest,
                              rp::HelloRequiredMessage(std::string(call.method())), ""};
}

std::unique_ptr<jsonrpc::Methods> WsConn::bindMethods() {
  jsonrpc::Methods::Options o;
  o.ctx = callback_ctx_;
  o.logger = logger_;
  o.gate = [this](jsonrpc::Call& call) { return gate(call); };
  o.unknown_method = [](std::string_view method) {
    return jsonrpc::ErrorObject{rp::kErrorCodeMethodNotFound,
                                rp::EndpointUnknownMethodMessage(std::string(method)), ""};
  };
  o.handler_failed = [](jsonrpc::Call&, const base::Error& err) { return errorToRPC(err); };
  o.unknown_notification = [this](std::string_view method, bool) {
    logger_.Debug("runner endpoint: ignoring unexpected notification",
                  {log::String("method", method)});
  };
  // A permission request waits for a person for minutes, so every callback
  // gets a task of its own rather than a slot in a fixed pool; their number
  // is bounded, so a runner that floods callbacks is told to come back
  // instead of starting threads without end.
  // Record callbacks have room of their own: held permission requests
  // never make the runner lose a checkpoint or a provider event.
  o.admit_task = [this](jsonrpc::Call& call) -> std::optional<jsonrpc::ErrorObject> {
    const bool record = IsRecordCallback(call.method());
    std::atomic<size_t>& running = record ? record_callbacks_running_ : callbacks_running_;
    const size_t limit = record ? record_callback_limit_ : callback_limit_;
    // Only the reader admits, so the check and the raise do not race.
    if (running.load() >= limit) {
      if ((record ? record_callbacks_refused_ : callbacks_refused_).fetch_add(1) == 0) {
        if (record) {
          // The runner does not send it again: the record is lost.
          logger_.Error("runner endpoint: too many record callbacks in progress; refusing more",
                        {log::String("runner_id", runner_id_), log::Uint("limit", limit),
                         log::String("method", call.method())});
        } else {
          logger_.Warn("runner endpoint: too many callbacks in progress; refusing more",
                       {log::String("runner_id", runner_id_), log::Uint("limit", limit)});
        }
      }
      return jsonrpc::ErrorObject{rp::kErrorCodeServerBusy, std::string(rp::kCallbacksBusyMessage),
                                  ""};
    }
    running.fetch_add(1);
    // Once answered (or once the answer could not be written) the room is
    // free again.
    call.Then([&running](bool) { running.fetch_sub(1); });
    return std::nullopt;
  };
  o.spawn = [this](std::function<void()> fn) {
    tasks_.Go("runner-callback", [fn = std::move(fn)](std::stop_token) { fn(); });
  };
  auto m = std::make_unique<jsonrpc::Methods>(std::move(o));

  jsonrpc::Methods::BindOptions hello_opts;
  hello_opts.decode_failed = [](jsonrpc::Call& call, const base::Error& err) {
    call.Then([c = call.connection()](bool) { c->Close(); });
    return jsonrpc::ErrorObject{
        rp::kErrorCodeInvalidParams,
        fmt::format("runner endpoint: decode runner/hello: {}", err.message()), ""};
  };
  m->Request<HelloParams>(
      rp::kMethodRunnerHello,
      [this](jsonrpc::Call& call, HelloParams p) { return runnerHello(call, p.hello); },
      std::move(hello_opts));

  for (std::string_view method :
       {rp::kMethodToolExecute, rp::kMethodPermissionRequest, rp::kMethodSessionCheckpoint,
        rp::kMethodSessionHistoryGet, rp::kMethodSessionProviderEvent}) {
    m->Request<rp::Json>(method,
                         [this](jsonrpc::Call& call, rp::Json params) -> base::Result<rp::Json> {
                           const auto& handler = registry_->options_.callbacks;
                           if (!handler) {
                             return base::Fail(jsonrpc::RPCError(
                                 {rp::kErrorCodeMethodNotFound,
                                  std::string(rp::kTypedRequestsNotSupportedMessage), ""}));
                           }
                           return handler->HandleCallback(call.ctx(), call.method(), params);
                         },
                         // A question the runner withdrew is nobody's to answer.
                         {.on_task = true, .cancellable = method == rp::kMethodPermissionRequest});
  }

  // Each notification's decode failure is logged under its own name and the
  // notification dropped.
  auto decodeLog = [this](std::string message) {
    jsonrpc::Methods::BindOptions b;
    b.notification_decode_failed = [this, message = std::move(message)](const jsonrpc::Call&,
                                                                        const base::Error& err) {
      decodeFailed(message, err);
    };
    return b;
  };
  m->Notification<rp::TurnEvent>(
      rp::kMethodTurnUpdate,
      [this](jsonrpc::Call&, rp::TurnEvent ev) {
        std::string turn_id = ev.turn_id;
        deliverInbound(std::move(ev), turn_id, false);
        return base::Ok();
      },
      decodeLog("runner endpoint: decode turn/update"));
  m->Notification<rp::TurnEventBatch>(
      rp::kMethodTurnUpdates,
      [this](jsonrpc::Call&, rp::TurnEventBatch batch) {
        deliverEvents(std::move(batch.events));
        return base::Ok();
      },
      decodeLog("runner endpoint: decode turn/updates"));
  m->Notification<rp::TurnLifecycle>(
      rp::kMethodTurnLifecycle,
      [this](jsonrpc::Call&, rp::TurnLifecycle lc) {
        std::string turn_id = lc.turn_id;
        const bool terminal = rp::IsFinalTurnStatus(lc.status);
        deliverInbound(std::move(lc), turn_id, terminal);
        return base::Ok();
      },
      decodeLog("runner endpoint: decode turn/lifecycle"));
  m->Notification<rp::RunnerHeartbeat>(
      rp::kMethodRunnerHeartbeat,
      [this](jsonrpc::Call&, rp::RunnerHeartbeat hb) {
        logger_.Debug(
            "runner endpoint: runner heartbeat",
            {log::String("runner_id", runner_id_), log::String("environment_id", hb.environment_id),
             log::Int("sequence", hb.sequence), log::String("health", hb.health)});
        return base::Ok();
      },
      decodeLog("runner endpoint: decode runner/heartbeat"));
  m->Notification<rp::RunnerShutdown>(
      rp::kMethodRunnerShutdown,
      [this](jsonrpc::Call& call, rp::RunnerShutdown sd) {
        logger_.Info(
            "runner endpoint: runner shutdown",
            {log::String("runner_id", runner_id_), log::String("environment_id", sd.environment_id),
             log::String("reason", sd.reason)});
        call.connection()->Close();
        return base::Ok();
      },
      decodeLog("runner endpoint: decode runner/shutdown"));
  m->Notification<rp::ACPSessionStateSnapshot>(
      rp::kMethodSessionState,
      [this](jsonrpc::Call& call, rp::ACPSessionStateSnapshot snap) {
        if (!inAdmittedScope(call.method(), "", snap.workspace_id)) return base::Ok();
        if (snap.runner_id.empty()) snap.runner_id = runner_id_;
        const auto& sink = registry_->options_.session_state_sink;
        if (!sink) {
          logger_.Warn(
              "runner endpoint: acpSessionState received but no session-state sink configured; "
              "dropping",
              {log::String("chat_id", snap.chat_id),
               log::String("workspace_id", snap.workspace_id)});
          return base::Ok();
        }
        toSink(call.method(), false,
               [this, sink, snap = std::move(snap)](const base::Context& ctx) {
                 if (auto st = sink->PublishRunnerSnapshot(ctx, snap); !st) {
                   logger_.Warn(
                       "runner endpoint: session-state publish failed",
                       {log::String("chat_id", snap.chat_id),
                        log::String("workspace_id", snap.workspace_id), log::Err(st.error())});
                 }
               });
        return base::Ok();
      },
      decodeLog("runner endpoint: decode acpSessionState"));
  m->Notification<rp::ACPDebugEvent>(
      rp::kMethodSessionDebugEvent,
      [this](jsonrpc::Call& call, rp::ACPDebugEvent ev) {
        if (!inAdmittedScope(call.method(), "", ev.workspace_id)) return base::Ok();
        if (ev.runner_id.empty()) ev.runner_id = runner_id_;
        const auto& sink = registry_->options_.debug_sink;
        if (!sink) {
          logger_.Warn(
              "runner endpoint: acpDebugEvent received but no debug sink configured; dropping",
              {log::String("chat_id", ev.chat_id), log::String("workspace_id", ev.workspace_id),
               log::String("process_id", ev.process_id)});
          return base::Ok();
        }
        // Debug traffic is a tap, not a record: under a flood it may go.
        toSink(call.method(), true, [this, sink, ev = std::move(ev)](const base::Context& ctx) {
          if (auto st = sink->PublishRunnerDebug(ctx, ev); !st) {
            logger_.Warn(
                "runner endpoint: runner debug publish failed",
                {log::String("chat_id", ev.chat_id), log::String("workspace_id", ev.workspace_id),
                 log::String("process_id", ev.process_id), log::Err(st.error())});
          }
        });
        return base::Ok();
      },
      decodeLog("runner endpoint: decode acpDebugEvent"));
  m->Notification<rp::ACPProcessState>(
      rp::kMethodSessionProcessState,
      [this](jsonrpc::Call& call, rp::ACPProcessState ps) {
        if (!inAdmittedScope(call.method(), ps.account_id, ps.workspace_id)) return base::Ok();
        if (ps.runner_id.empty()) ps.runner_id = runner_id_;
        const auto& sink = registry_->options_.debug_sink;
        if (!sink) {
          logger_.Warn(
              "runner endpoint: acpProcessState received but no debug sink configured; dropping",
              {log::String("chat_id", ps.chat_id), log::String("workspace_id", ps.workspace_id),
               log::String("process_id", ps.process_id)});
          return base::Ok();
        }
        toSink(call.method(), false, [this, sink, ps = std::move(ps)](const base::Context& ctx) {
          if (auto st = sink->PublishRunnerProcessState(ctx, ps); !st) {
            logger_.Warn(
                "runner endpoint: runner process-state publish failed",
                {log::String("chat_id", ps.chat_id), log::String("workspace_id", ps.workspace_id),
                 log::String("process_id", ps.process_id), log::Err(st.error())});
          }
        });
        return base::Ok();
      },
      decodeLog("runner endpoint: decode acpProcessState"));
  // A remote runner's terminal records always carry its own id, so the
  // relay can match them with the runner it opened the terminal on.
  const bool remote = admission_.kind == kRunnerAdmissionKindRemote;
  m->Notification<rp::TerminalOutput>(
      rp::kMethodTerminalOutput,
      [this, remote](jsonrpc::Call& call, rp::TerminalOutput out) {
        if (!inAdmittedScope(call.method(), out.scope.account_id, out.scope.workspace_id)) {
          return base::Ok();
        }
        if (remote || out.scope.runner_id.empty()) out.scope.runner_id = runner_id_;
        auto sink = registry_->terminalSink();
        if (!sink) {
          logger_.Warn(
              "runner endpoint: terminal/output received but no terminal sink configured; "
              "dropping",
              {log::String("terminal_id", out.terminal_id)});
          return base::Ok();
        }
        toTerminalSink(std::move(sink), std::move(out));
        return base::Ok();
      },
      decodeLog("runner endpoint: decode terminal/output"));
  m->Notification<rp::TerminalExit>(
      rp::kMethodTerminalExit,
      [this, remote](jsonrpc::Call& call, rp::TerminalExit ex) {
        if (!inAdmittedScope(call.method(), ex.scope.account_id, ex.scope.workspace_id)) {
          return base::Ok();
        }
        if (remote || ex.scope.runner_id.empty()) ex.scope.runner_id = runner_id_;
        auto sink = registry_->terminalSink();
        if (!sink) {
          logger_.Warn(
              "runner endpoint: terminal/exit received but no terminal sink configured; dropping",
              {log::String("terminal_id", ex.terminal_id)});
          return base::Ok();
        }
        toTerminalSink(std::move(sink), std::move(ex));
        return base::Ok();
      },
      decodeLog("runner endpoint: decode terminal/exit"));
  m->Notification<rp::AuditEvent>(
      rp::kMethodAuditEvent,
      [this](jsonrpc::Call& call, rp::AuditEvent ev) {
        // An event outside a turn is scoped by its workspace, which a remote
        // runner may only name when it is its own.
        if (base::TrimSpace(ev.turn_id).empty() &&
            !inAdmittedScope(call.method(), ev.scope.account_id, ev.scope.workspace_id)) {
          return base::Ok();
        }
        ev.scope.runner_id = runner_id_;
        const auto& writer = registry_->options_.audit_writer;
        if (!writer) {
          logger_.Warn(
              "runner endpoint: audit/event received but no audit writer configured; dropping",
              {log::String("turn_id", ev.turn_id), log::String("chat_id", ev.chat_id),
               log::String("op", ev.op)});
          return base::Ok();
        }
        toSink(call.method(), false, [this, writer, ev = std::move(ev)](const base::Context& ctx) {
          if (auto st = writer->WriteAudit(ctx, ev); !st) {
            logger_.Warn("runner endpoint: audit write failed",
                         {log::String("turn_id", ev.turn_id), log::String("chat_id", ev.chat_id),
                          log::String("op", ev.op), log::Err(st.error())});
          }
        });
        return base::Ok();
      },
      decodeLog("runner endpoint: decode audit/event"));
  return m;
}

base::Result<rp::Json> WsConn::runnerHello(jsonrpc::Call& call,
                                           const rp::RunnerHelloRequest& hello) {
  auto refuse = [&](std::string message) -> base::Result<rp::Json> {
    call.Then([c = call.connection()](bool) { c->Close(); });
    return base::Fail(jsonrpc::RPCError({rp::kErrorCodeInvalidParams, std::move(message), ""}));
  };
  const std::string hello_id = base::Trimmed(hello.runner_id);
  if (hello_id.empty()) return refuse("runner endpoint: runner/hello requires runner_id");
  if (hello_id != runner_id_) {
    return refuse(fmt::format(
        "runner endpoint: runner/hello runner_id {} does not match connection runner_id {}",
        base::Quote(hello.runner_id), base::Quote(runner_id_)));
  }
  if (base::TrimSpace(hello.runner_version).empty()) {
    return refuse("runner endpoint: runner/hello requires runner_version");
  }
  if (hello.protocol_version != rp::kProtocolVersion) {
    return refuse(fmt::format("runner endpoint: unsupported runner protocol {}.{}",
                              hello.protocol_version.major, hello.protocol_version.minor));
  }
  if (admission_.kind == kRunnerAdmissionKindRemote) {
    if (base::Trimmed(hello.environment_id) != base::Trimmed(admission_.environment_id)) {
      return refuse("runner endpoint: runner/hello environment_id does not match admission");
    }
    if (base::Trimmed(hello.sandbox_id) != base::Trimmed(admission_.sandbox_id)) {
      return refuse("runner endpoint: runner/hello sandbox_id does not match admission");
    }
  }
  rp::RunnerHelloResponse reply = rp::HelloResponseFor(hello.capabilities);
  {
    std::lock_guard l(mu_);
    hello_ = hello;
    accepted_caps_ = reply.accepted_capabilities;
  }
  // The reply never carries runtime_config: the replay below sets it.
  reply.runtime_config.reset();
  call.Then([this](bool sent) {
    if (!sent) {
      logger_.Debug("runner endpoint: runner/hello reply dropped",
                    {log::String("runner_id", runner_id_)});
      return;
    }
    fire_hello_accepted_();
    if (!waitEither(attached_, callback_ctx_)) return;
    tasks_.Go("runner-hello", [this](std::stop_token) { registry_->completeRunnerHello(this); });
  });
  return rp::ToJSON(reply);
}

void WsConn::decodeFailed(std::string_view message, const base::Error& err) {
  logger_.Error(message, {log::String("runner_id", runner_id_), log::Err(err)});
}

bool WsConn::inAdmittedScope(std::string_view method, std::string_view account_id,
                             std::string_view workspace_id) const {
  if (admission_.kind != kRunnerAdmissionKindRemote) return true;
  const std::string account = base::Trimmed(account_id);
  const std::string workspace = base::Trimmed(workspace_id);
  if ((account.empty() || account == admission_.account_id) &&
      (workspace.empty() || workspace == admission_.workspace_id)) {
    return true;
  }
  logger_.Warn("runner endpoint: dropping notification outside the runner's admitted scope",
               {log::String("runner_id", runner_id_), log::String("method", method),
                log::String("account_id", account), log::String("workspace_id", workspace)});
  return false;
}

void WsConn::toSink(std::string_view method, bool droppable,
                    std::function<void(const base::Context&)> publish) {
  // Each kind has its own room in the queue, so debug traffic (a tap, not a
  // record) can never leave a record without a place.
  std::atomic<size_t>& queued = droppable ? queued_debug_ : queued_records_;
  const size_t room = droppable ? debug_capacity_ : sink_capacity_;
  // Only the reader raises the counts, so the check and the raise cannot
  // race with another raise.
  if (queued.load() >= room) {
    if (droppable) {
      if (debug_dropped_.fetch_add(1) == 0) {
        logger_.Warn("runner endpoint: debug queue full; dropping debug notifications",
                     {log::String("runner_id", runner_id_), log::String("method", method),
                      log::Uint("capacity", debug_capacity_)});
      }
      return;
    }
    // The reader never waits for a receiver. Dropping a record (an audit
    // entry, session state) would leave its receiver wrong without anyone
    // knowing, so a runner that outruns its receivers this far loses its
    // connection, loudly.
    logger_.Error("runner endpoint: notification queue full; closing the runner connection",
                  {log::String("runner_id", runner_id_), log::String("method", method),
                   log::Uint("capacity", sink_capacity_)});
    Close();
    return;
  }
  queued.fetch_add(1);
  auto counted = [&queued, publish = std::move(publish)](const base::Context& ctx) {
    queued.fetch_sub(1);
    publish(ctx);
  };
  if (!sink_queue_.TrySend(std::move(counted))) return;  // closed: the connection has ended
  {
    std::lock_guard l(sink_mu_);
    if (sink_worker_) return;
    sink_worker_ = true;
  }
  // One worker keeps the runner's order (every chunk after the one before,
  // the exit after the last chunk) and drains what is queued when the
  // connection ends.
  tasks_.Go("runner-sinks", [this](std::stop_token) {
    while (auto next = sink_queue_.Receive(base::Context::Background())) (*next)(callback_ctx_);
  });
}

void WsConn::toTerminalSink(std::shared_ptr<RunnerTerminalSink> sink, TerminalMessage record) {
  const bool output = std::holds_alternative<rp::TerminalOutput>(record);
  std::string terminal_id = output ? std::get<rp::TerminalOutput>(record).terminal_id
                                   : std::get<rp::TerminalExit>(record).terminal_id;
  {
    std::lock_guard l(terminal_mu_);
    if (terminal_closed_) return;  // the connection has ended
    // An exit is never dropped (the relay would keep a dead terminal open);
    // it has room up to twice the bound, which only a runner sending exits
    // by the thousand while its output does not drain can fill.
    const size_t limit = output ? terminal_capacity_ : 2 * terminal_capacity_;
    if (terminal_queue_.size() < limit) {
      terminal_queue_.push_back({std::move(sink), std::move(record)});
      if (!terminal_worker_) {
        terminal_worker_ = true;
        // Started under the lock, so never after closeTerminalQueue has let
        // the task group be joined.
        tasks_.Go("runner-terminal", [this](std::stop_token) { terminalWorker(); });
      }
      terminal_cv_.notify_one();
      return;
    }
    // A gap in one terminal's output costs less than failing every turn of
    // this runner; one warning tells of it.
    if (output && terminal_dropped_++ > 0) return;
  }
  if (output) {
    logger_.Warn("runner endpoint: terminal output queue full; dropping terminal output",
                 {log::String("runner_id", runner_id_), log::String("terminal_id", terminal_id),
                  log::Uint("capacity", terminal_capacity_)});
    return;
  }
  logger_.Error("runner endpoint: terminal exit queue full; closing the runner connection",
                {log::String("runner_id", runner_id_), log::String("terminal_id", terminal_id),
                 log::Uint("capacity", terminal_capacity_)});
  Close();
}

void WsConn::terminalWorker() {
  for (;;) {
    TerminalRecord next;
    {
      std::unique_lock l(terminal_mu_);
      terminal_cv_.wait(l, [&] { return terminal_closed_ || !terminal_queue_.empty(); });
      if (terminal_queue_.empty()) return;  // closed and drained
      next = std::move(terminal_queue_.front());
      terminal_queue_.pop_front();
    }
    if (auto* out = std::get_if<rp::TerminalOutput>(&next.record)) {
      if (auto st = next.sink->PublishTerminalOutput(callback_ctx_, *out); !st) {
        logger_.Warn("runner endpoint: terminal output publish failed",
                     {log::String("terminal_id", out->terminal_id), log::Err(st.error())});
      }
    } else {
      const auto& ex = std::get<rp::TerminalExit>(next.record);
      if (auto st = next.sink->PublishTerminalExit(callback_ctx_, ex); !st) {
        logger_.Warn("runner endpoint: terminal exit publish failed",
                     {log::String("terminal_id", ex.terminal_id), log::Err(st.error())});
      }
    }
  }
}

void WsConn::closeTerminalQueue() {
  uint64_t dropped;
  {
    std::lock_guard l(terminal_mu_);
    if (terminal_closed_) return;
    terminal_closed_ = true;
    dropped = terminal_dropped_;
  }
  terminal_cv_.notify_all();
  if (dropped > 0) {
    logger_.Info("runner endpoint: terminal output dropped on this connection",
                 {log::String("runner_id", runner_id_), log::Uint("dropped", dropped)});
  }
}

uint64_t WsConn::dropped_terminal_output() const {
  std::lock_guard l(terminal_mu_);
  return terminal_dropped_;
}

// ---- RunnerRegistry -----------------------------------------------------------

RunnerRegistry::RunnerRegistry(RunnerRegistryOptions options)
    : options_(std::move(options)), logger_(options_.logger) {}

RunnerRegistry::~RunnerRegistry() { Close(); }

http::Handler RunnerRegistry::ConnectHandler() {
  return [this](http::ResponseWriter& w, http::Request& r) { HandleConnect(w, r); };
}

void RunnerRegistry::HandleConnect(http::ResponseWriter& w, http::Request& r) {
  // The id comes first, before anything about the caller is looked at.
  const std::string runner_id = base::Trimmed(r.Query("runner_id"));
  if (runner_id.empty()) return plainText(w, 400, "runner_id required");

  // One answer for every refusal: the caller learns nothing about which
  // check failed.
  if (!options_.authenticator) return plainText(w, 401, "unauthorized");
  auto admission = options_.authenticator->AuthenticateRunner(r.context, r, runner_id);
  if (admission) admission = ValidateRunnerAdmissionRequest(r, runner_id, std::move(*admission));
  if (!admission) return plainText(w, 401, "unauthorized");

  {
    std::lock_guard l(mu_);
    if (closed_) return plainText(w, 503, "runner gateway is shutting down");
  }
  if (!reserve(runner_id, *admission)) return plainText(w, 409, "runner replacement rejected");
  const bool remote = admission->kind == kRunnerAdmissionKindRemote;

  // A runner's messages are bounded by the largest it really sends; the
  // server's own (a turn with its attachments inline) may be larger.
  websocket::Options ws_options;
  ws_options.max_message_bytes = runnerproto::kMaxRunnerMessageBytes;
  ws_options.max_send_bytes = runnerproto::kMaxServerMessageBytes;
  ws_options.logger = logger_;
  auto ws = websocket::Accept(w, r, ws_options);
  if (!ws) {
    if (remote) release(runner_id);
    return;
  }

  auto conn = std::make_shared<WsConn>(WsConn::Private{}, this, runner_id, std::move(*admission));
  std::shared_ptr<WsConn> replaced;
  bool refused = false;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      refused = true;
    } else {
      auto it = conns_.find(runner_id);
      if (it != conns_.end()) replaced = std::move(it->second);
      conns_[runner_id] = conn;
    }
    connecting_.erase(runner_id);
  }
  if (refused) return;  // the socket closes with `ws`
  // A local runner that replaces its earlier connection ends the old one; as
  // it is no longer registered, its end clears nothing and records nothing.
  if (replaced) replaced->Close();

  jsonrpc::Connection::Options rpc_options;
  WsConn* raw = conn.get();
  rpc_options.handler = raw->methods_->Handler();
  rpc_options.logger = logger_;
  rpc_options.json_limits = base::JSONLimits{.max_values = runnerproto::kMaxRunnerMessageValues};
  rpc_options.send_json_limits =
      base::JSONLimits{.max_values = runnerproto::kMaxServerMessageValues};
  rpc_options.direct = [raw](std::string_view text, const base::JSONLimits& limits) {
    return raw->readDirect(text, limits);
  };
  auto rpc = jsonrpc::Connection::Start(jsonrpc::NewWebSocketStream(std::move(*ws)),
                                        std::move(rpc_options));
  // Registered before the lock: on a socket already gone it cancels in place.
  base::ContextCallback cancel_on_disconnect = rpc->Disconnected().OnDone(conn->callback_cancel_);
  {
    std::lock_guard l(conn->mu_);
    conn->cancel_on_disconnect_ = std::move(cancel_on_disconnect);
    conn->rpc_raw_.store(rpc.get(), std::memory_order_release);
    conn->rpc_ = std::move(rpc);
  }
  conn->fire_attached_();

  tasks_.Go("runner-hello-to", [this, conn](std::stop_token) { enforceHelloTimeout(conn); });
  tasks_.Go("runner-watch", [this, conn](std::stop_token) { watchDisconnect(conn); });
}

bool RunnerRegistry::reserve(const std::string& runner_id, const RunnerAdmission& admission) {
  if (admission.kind != kRunnerAdmissionKindRemote) return true;
  std::lock_guard l(mu_);
  if (connecting_.contains(runner_id)) return false;
  auto it = conns_.find(runner_id);
  if (it != conns_.end()) {
    // Only a dead socket whose cleanup has not yet removed it may be
    // replaced, and only by the same sandbox of the same environment.
    const WsConn& old = *it->second;
    if (!old.IsDisconnected()) return false;
    if (admission.replacement_policy != kRunnerReplacementReplaceDisconnectedSameEnvironment) {
      return false;
    }
    if (admission.environment_id != old.admission().environment_id ||
        admission.sandbox_id != old.admission().sandbox_id) {
      return false;
    }
  }
  connecting_.insert(runner_id);
  return true;
}

void RunnerRegistry::release(const std::string& runner_id) {
  std::lock_guard l(mu_);
  connecting_.erase(runner_id);
}

bool RunnerRegistry::isRegistered(const WsConn* conn) {
  std::lock_guard l(mu_);
  auto it = conns_.find(conn->runner_id());
  return it != conns_.end() && it->second.get() == conn;
}

void RunnerRegistry::closeRunnerConnection(WsConn* conn) {
  if (isRegistered(conn)) conn->Close();
}

void RunnerRegistry::enforceHelloTimeout(std::shared_ptr<WsConn> conn) {
  if (options_.hello_timeout <= std::chrono::nanoseconds::zero()) return;
  jsonrpc::Connection* rpc = conn->rpc();
  auto [limit, cancel] =
      base::Context::WithTimeout(base::Context::Background(), options_.hello_timeout);
  base::ContextCallback on_hello = conn->hello_accepted_.OnDone(cancel);
  base::ContextCallback on_end = rpc->Disconnected().OnDone(cancel);
  limit.Wait();
  if (conn->hello_accepted_.Done() || rpc->Disconnected().Done()) return;
  logger_.Warn("runner endpoint: closing runner connection that did not complete runner/hello",
               {log::String("runner_id", conn->runner_id()),
                log::Duration("timeout", options_.hello_timeout)});
  closeRunnerConnection(conn.get());
}

void RunnerRegistry::completeRunnerHello(WsConn* conn) {
  if (!isRegistered(conn)) return;
  if (options_.runtime_config) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(conn->callback_ctx_, options_.runtime_config_timeout);
    rp::SetACPRuntimeConfigRequest cfg = options_.runtime_config(ctx);
    if (cfg.debug_enabled || cfg.idle_timeout_seconds) {
      auto st = conn->Call(ctx, rp::kMethodSessionRuntimeConfigSet, rp::ToJSON(cfg));
      if (!st) {
        logger_.Debug("runner endpoint: runtime config sync failed",
                      {log::String("runner_id", conn->runner_id()), log::Err(st.error())});
      }
    }
    cancel();
  }
  if (conn->IsDisconnected() || !isRegistered(conn)) return;
  const rp::RunnerHelloRequest hello = conn->hello();
  const std::vector<std::string> caps = conn->accepted_capabilities();
  if (options_.lifecycle) {
    RunnerHelloAcceptedEvent event{.runner_id = conn->runner_id(),
                                   .environment_id = base::Trimmed(hello.environment_id),
                                   .sandbox_id = base::Trimmed(hello.sandbox_id),
                                   .connection_kind = base::Trimmed(hello.connection_kind),
                                   .runner_version = base::Trimmed(hello.runner_version),
                                   .accepted_capabilities = caps,
                                   .at = std::chrono::system_clock::now(),
                                   .steady_at = std::chrono::steady_clock::now()};
    if (auto st = options_.lifecycle->RunnerHelloAccepted(base::Context::Background(), event);
        !st) {
      logger_.Warn("runner endpoint: failed to record runner hello",
                   {log::String("runner_id", conn->runner_id()), log::Err(st.error())});
      closeRunnerConnection(conn);
      return;
    }
  }
  // Fired after the registry lock is released: a signal runs its
  // callbacks in place. A connection dropped in between is no longer found
  // by Resolve, ready or not.
  const bool ready = isRegistered(conn) && !conn->IsDisconnected();
  if (ready) {
    conn->fire_ready_();
    logger_.Info("runner endpoint: runner ready",
                 {log::String("runner_id", conn->runner_id()),
                  log::String("connection_kind", base::Trimmed(hello.connection_kind)),
                  log::String("runner_version", base::Trimmed(hello.runner_version)),
                  log::Uint("accepted_capabilities", caps.size())});
  }
}

void RunnerRegistry::watchDisconnect(std::shared_ptr<WsConn> conn) {
  conn->rpc()->Disconnected().Wait();
  conn->shutdown();
  bool removed = false;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(conn->runner_id());
    if (it != conns_.end() && it->second == conn) {
      conns_.erase(it);
      removed = true;
    }
  }
  if (!removed) return;
  const auto ctx = base::Context::Background();
  if (options_.session_state_sink) {
    if (auto st = options_.session_state_sink->ClearRunnerSnapshots(ctx, conn->runner_id()); !st) {
      logger_.Warn("runner endpoint: failed to clear runner session-state snapshots",
                   {log::String("runner_id", conn->runner_id()), log::Err(st.error())});
    }
  }
  if (options_.debug_sink) {
    if (auto st = options_.debug_sink->ClearRunnerDebug(ctx, conn->runner_id()); !st) {
      logger_.Warn("runner endpoint: failed to clear runner debug state",
                   {log::String("runner_id", conn->runner_id()), log::Err(st.error())});
    }
  }
  if (options_.lifecycle) {
    auto st = options_.lifecycle->RunnerDisconnected(
        base::Context::Background(), {.runner_id = conn->runner_id(),
                                      .at = std::chrono::system_clock::now(),
                                      .steady_at = std::chrono::steady_clock::now()});
    if (!st) {
      logger_.Warn("runner endpoint: failed to record runner disconnect",
                   {log::String("runner_id", conn->runner_id()), log::Err(st.error())});
    }
  }
}

base::Result<std::shared_ptr<WsConn>> RunnerRegistry::Resolve(std::string_view runner_id) {
  std::lock_guard l(mu_);
  auto it = conns_.find(runner_id);
  if (it == conns_.end()) {
    return base::Fail(base::Errorf("no runner connected for id {}", base::Quote(runner_id)));
  }
  if (!it->second->Ready()) {
    return base::Fail(base::Errorf("runner {} is connected but has not completed runner/hello",
                                   base::Quote(runner_id)));
  }
  if (it->second->IsDisconnected()) {
    return base::Fail(base::Errorf("runner {} is disconnected", base::Quote(runner_id)));
  }
  return it->second;
}

void RunnerRegistry::ResetRunnerConnection(std::string_view runner_id) {
  const std::string id = base::Trimmed(runner_id);
  if (id.empty()) return;
  std::shared_ptr<WsConn> removed;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) {
      removed = std::move(it->second);
      conns_.erase(it);
    }
    connecting_.erase(id);
  }
  if (removed) removed->Close();
}

void RunnerRegistry::Close() {
  std::vector<std::shared_ptr<WsConn>> open;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [id, conn] : conns_) open.push_back(conn);
  }
  for (auto& conn : open) conn->Close();
  open.clear();
  // The watchers see every connection end, shut it down and drop it.
  tasks_.Join();
}

bool IsRecordCallback(std::string_view method) {
  return method == rp::kMethodSessionCheckpoint || method == rp::kMethodSessionProviderEvent;
}

execprovider::ResolveFunc ResolveFuncFor(std::shared_ptr<RunnerRegistry> registry) {
  return [registry = std::move(registry)](
             std::string_view id) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
    auto conn = registry->Resolve(id);
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<execprovider::RunnerConn>(std::move(*conn));
  };
}

}  // namespace velmora::api
