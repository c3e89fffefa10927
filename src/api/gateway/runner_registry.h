// The server's end of the runner protocol: the registry of live runner
// connections behind GET /internal/runner/connect.
//
// `HandleConnect` admits a runner (see runner_admission.h), reserves its id,
// upgrades the request to a WebSocket and hands the socket to the registry's
// own tasks, so no HTTP connection thread is held by a runner. The runner's
// first request must be "runner/hello"; once its reply is sent, the runtime
// configuration is replayed and the connection becomes ready. Until then
// every other request is refused with -32600 and notifications are dropped.
//
//   RunnerRegistryOptions o;
//   o.authenticator = NewLocalSharedSecretRunnerAuthenticator(secret);
//   auto registry = std::make_shared<RunnerRegistry>(std::move(o));
//   handlers["RunnerRegistry.HandleConnect"] = registry->ConnectHandler();
//   ...
//   auto conn = registry->Resolve("local");          // never waits
//   if (conn) auto turn = (*conn)->Register("turn_1");  // then send turn/dispatch
//   ...
//   registry->Close();  // at shutdown: every connection closed, every task joined
//
// Each turn registered on a connection gets one bounded queue. The reader
// offers each turn/update and turn/lifecycle once and never waits; the queue
// closes after the turn's closing lifecycle, when the turn is unregistered or
// registered again, when the connection ends, or when the consumer falls so
// far behind that the queue fills (the turn is then failed and cancelled on
// the runner).
//
// The runner's other notifications (session state, agent debug traffic and
// process state, audit records) go to the optional receivers through one
// bounded queue per connection, worked by one task under the connection's
// callback context: each receiver sees the connection's records one at a
// time, in the runner's order. The reader never waits on it. Agent debug
// traffic has a bound of its own beside the records' (debug past it is
// dropped and counted, one warning per connection), so a debug flood never
// takes the room of session state, process state or audit records; a record
// that finds its own room full closes the connection (with an error log),
// since a lost audit record would go unnoticed. Terminal output and exits have a queue
// and worker of their own, in the same order: output that finds it full is
// dropped and counted (one warning), since a shell flooding output must not
// end every turn of its runner; an exit is always kept. A remote runner can
// speak only
// for the account and workspace of its admission, and any runner only for
// the turns registered on its own connection: its callbacks and turn-scoped
// audit events carry that set in their context (runner_turn_binding.h).
//
// Thread-safety: thread-safe. Lock order: the registry lock and a
// connection's lock are never held together, and neither is held while
// calling a handler, the observer or the runner, or while firing a signal
// (a signal runs its callbacks in place). Under the registry lock a
// connection is only asked, lock-free, whether it is ready or has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/events/streaming_buffer_registry.h"
#include "api/gateway/runner_admission.h"
#include "api/gateway/runner_turn_binding.h"
#include "api/serving/runner_terminal_sink.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/late_bound.h"
#include "base/log/log.h"
#include "base/task.h"
#include "base/websocket/conn.h"
#include "execprovider/interfaces.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/audit.h"
#include "runnerproto/message.h"
#include "runnerproto/protocol.h"
#include "runnerproto/terminal.h"

namespace velmora::jsonrpc {
class Call;
class Methods;
struct Answer;
}  // namespace velmora::jsonrpc

namespace velmora::api {

using Json = nlohmann::ordered_json;

// The made-up closing lifecycle of a turn whose consumer fell behind.
inline constexpr std::string_view kTurnDeliveryOverflowError =
    "runner connection: turn delivery overflowed (consumer too slow); dropping remaining events "
    "for this turn";

// The default capacity of a turn's inbox and of its downstream part.
inline constexpr size_t kDefaultTurnBuffer = 256;

// The default capacity of a connection's queue of sink notifications.
inline constexpr size_t kDefaultNotificationQueue = 4096;

// The default number of callbacks one connection may have running at once,
// beside its record callbacks.
inline constexpr size_t kDefaultCallbackTasks = 256;

// The default number of record callbacks ("session/checkpoint",
// "session/provider-event") one connection may have running at once.
inline constexpr size_t kDefaultRecordCallbackTasks = 256;

// Whether `method` is a callback that writes a record and answers at once,
// and so has room of its own beside the callbacks that may wait.
bool IsRecordCallback(std::string_view method);

// The default number of agent debug events of one connection waiting for the
// debug sink, beside the records; debug past it is dropped.
inline constexpr size_t kDefaultDebugQueue = 1024;

// The default number of terminal records of one connection waiting for the
// terminal sink; terminal output past it is dropped.
inline constexpr size_t kDefaultTerminalQueue = 4096;

// Told of accepted hellos and of ended connections.
struct RunnerHelloAcceptedEvent {
  std::string runner_id;
  std::string environment_id;
  std::string sandbox_id;
  std::string connection_kind;
  std::string runner_version;
  std::vector<std::string> accepted_capabilities;
  std::chrono::system_clock::time_point at;
  // The same moment on the steady clock, for ordering it against other
  // readings of that clock, which a step of the wall clock cannot upset.
  std::chrono::steady_clock::time_point steady_at;
};
struct RunnerDisconnectedEvent {
  std::string runner_id;
  std::chrono::system_clock::time_point at;
  std::chrono::steady_clock::time_point steady_at;  // as above
};
class RunnerLifecycleObserver {
 public:
  virtual ~RunnerLifecycleObserver() = default;
  // A failure keeps the connection from becoming ready and closes it.
  virtual base::Status RunnerHelloAccepted(const base::Context& ctx,
                                           const RunnerHelloAcceptedEvent& event) = 0;
  // Only logged when it fails.
  virtual base::Status RunnerDisconnected(const base::Context& ctx,
                                          const RunnerDisconnectedEvent& event) = 0;
};

// Receivers of the runner's other notifications. Each is optional, shared by
// every connection and called from several tasks at once; a failure is only
// logged, never reported to the runner.
class RunnerSessionStateSink {
 public:
  virtual ~RunnerSessionStateSink() = default;
  virtual base::Status ClearRunnerSnapshots(const base::Context& ctx,
                                            std::string_view runner_id) = 0;
  virtual base::Status PublishRunnerSnapshot(const base::Context& ctx,
                                             const runnerproto::ACPSessionStateSnapshot& s) = 0;
};
class RunnerDebugSink {
 public:
  virtual ~RunnerDebugSink() = default;
  virtual base::Status ClearRunnerDebug(const base::Context& ctx, std::string_view runner_id) = 0;
  virtual base::Status PublishRunnerDebug(const base::Context& ctx,
                                          const runnerproto::ACPDebugEvent& e) = 0;
  virtual base::Status PublishRunnerProcessState(const base::Context& ctx,
                                                 const runnerproto::ACPProcessState& s) = 0;
};
class RunnerAuditWriter {
 public:
  virtual ~RunnerAuditWriter() = default;
  virtual base::Status WriteAudit(const base::Context& ctx, const runnerproto::AuditEvent& e) = 0;
};

// Serves the runner's callback requests ("permission/request",
// "tool/execute", "session/checkpoint", "session/history/get",
// "session/provider-event"). Runs on a task of its own per request and may
// wait (a permission request waits for a person). A failure that carries a
// JSON-RPC error is answered with it, any other with -32603 and its text.
class RunnerCallbackHandler {
 public:
  virtual ~RunnerCallbackHandler() = default;
  virtual base::Result<Json> HandleCallback(const base::Context& ctx, std::string_view method,
                                            const Json& params) = 0;
};

// The runtime settings replayed to every runner after its hello.
using RunnerRuntimeConfigFunc =
    std::function<runnerproto::SetACPRuntimeConfigRequest(const base::Context& ctx)>;

struct RunnerRegistryOptions {
  // Without one every connect is refused.
  std::shared_ptr<RunnerAuthenticator> authenticator;
  std::shared_ptr<RunnerCallbackHandler> callbacks;
  std::shared_ptr<RunnerLifecycleObserver> lifecycle;
  RunnerRuntimeConfigFunc runtime_config;
  std::shared_ptr<RunnerSessionStateSink> session_state_sink;
  std::shared_ptr<RunnerDebugSink> debug_sink;
  // Where every connection's terminal output and exits go. The relay is
  // built after the registry, so this is a slot composition fills once;
  // until then (and without one) they are dropped.
  std::shared_ptr<base::LateBound<RunnerTerminalSink>> terminal_sink;
  std::shared_ptr<RunnerAuditWriter> audit_writer;
  // Capacities of each turn's queue: inbox plus downstream messages may wait
  // before the turn overflows. Zero becomes kDefaultTurnBuffer.
  size_t turn_inbox_buffer = kDefaultTurnBuffer;
  size_t turn_downstream_buffer = kDefaultTurnBuffer;
  // Sink records (session state, process state, audit) of one connection
  // waiting for their receivers; one that finds them full closes the
  // connection. Zero becomes kDefaultNotificationQueue.
  size_t notification_queue = kDefaultNotificationQueue;
  // Agent debug events of one connection waiting for the debug sink, in
  // room of their own beside the records: past it they are dropped and
  // counted (one warning per connection). Zero becomes kDefaultDebugQueue.
  size_t debug_queue = kDefaultDebugQueue;
  // Callbacks of one connection running at once, each on a task of its own
  // (a permission request waits for a person, until its turn ends); one
  // more is answered with -32000 runnerproto::kCallbacksBusyMessage, so no
  // runner can start tasks without bound. Zero becomes kDefaultCallbackTasks.
  size_t callback_tasks = kDefaultCallbackTasks;
  // The same bound for record callbacks, counted apart: the runner does not
  // send a record again, so callbacks that wait never take a record's room.
  // Zero becomes kDefaultRecordCallbackTasks.
  size_t record_callback_tasks = kDefaultRecordCallbackTasks;
  // Terminal output and exits of one connection waiting for the terminal
  // sink. Output that finds it full is dropped and counted (one warning per
  // connection), so one flooding terminal cannot end the runner's turns; an
  // exit is always queued, after the output before it. Zero becomes
  // kDefaultTerminalQueue.
  size_t terminal_queue = kDefaultTerminalQueue;
  // When given, each delivered turn registers "turn_inbox" and
  // "turn_downstream" (segment "runner_to_engine", policy "kill_turn") and
  // the delivery keeps their depths and the inbox's overflow count current.
  std::shared_ptr<StreamingBuffers> streaming_buffers;
  // How long a new connection has to get its hello answered; zero or less
  // turns the limit off.
  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(5);
  // How long the runtime-config replay may take.
  std::chrono::nanoseconds runtime_config_timeout = std::chrono::seconds(5);
  log::Logger logger = log::Default();
};

class RunnerRegistry;

// What a turn's consumer reads: the runner's TurnEvent and TurnLifecycle
// records of that turn, in the runner's order.
using TurnMessageQueue = base::Channel<runnerproto::Message>;

// One runner connection. Owned by the registry; callers get it from Resolve
// for one operation and keep no reference past it.
class WsConn : public execprovider::RunnerConn {
 public:
  ~WsConn() override;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  const std::string& runner_id() const { return runner_id_; }

  // A JSON-RPC request to the runner, waiting for its reply or for `ctx`:
  // the reply's result, or "runner connection call <method>: <cause>".
  base::Result<Json> Call(const base::Context& ctx, std::string_view method,
                          const Json& params) override;

  // A notification of the server-to-runner set (turn/dispatch, turn/cancel,
  // terminal/input, terminal/resize); another record is refused with
  // "runner endpoint: not an engine→runner message: <type>". Failure:
  // "runner connection send <method>: <cause>".
  base::Status Send(const base::Context& ctx, const runnerproto::Message& message) override;

  // Starts the delivery of turn `turn_id` and gives its queue. Register
  // before sending turn/dispatch. A second Register of the same id closes the
  // first queue. On a connection that has ended the queue is closed at once.
  std::shared_ptr<TurnMessageQueue> Register(std::string_view turn_id) override;

  // Ends the delivery of `turn_id`: its queue closes (what is queued stays
  // readable) with no lifecycle.
  void Unregister(std::string_view turn_id) override;

  bool Ready() const { return ready_.Done(); }
  bool IsDisconnected() const;
  // The accepted hello and its capabilities (empty before the hello).
  runnerproto::RunnerHelloRequest hello() const;
  std::vector<std::string> accepted_capabilities() const;
  const RunnerAdmission& admission() const { return admission_; }

  // Ends the connection; the registry's watcher then cleans it up.
  void Close();

 private:
  friend class RunnerRegistry;
  struct Private {};

 public:
  WsConn(Private, RunnerRegistry* registry, std::string runner_id, RunnerAdmission admission);

 private:
  // The runner's methods: runner/hello, the five callbacks, the
  // notifications.
  std::unique_ptr<jsonrpc::Methods> bindMethods();
  // Before the hello only the hello passes, once.
  std::optional<jsonrpc::ErrorObject> gate(jsonrpc::Call& call);
  base::Result<Json> runnerHello(jsonrpc::Call& call, const runnerproto::RunnerHelloRequest& hello);
  void decodeFailed(std::string_view message, const base::Error& err);
  // Queues `publish` behind the connection's earlier sink notifications; one
  // task works the queue. A `droppable` (debug) notification past the debug
  // bound is dropped and counted; any other past the records' bound closes
  // the connection.
  void toSink(std::string_view method, bool droppable,
              std::function<void(const base::Context&)> publish);
  // For a remote runner: false (and a warning) when `account_id` or
  // `workspace_id`, where given, is not the admission's.
  bool inAdmittedScope(std::string_view method, std::string_view account_id,
                       std::string_view workspace_id) const;
  struct Delivery;
  // Needs mu_. The queue of `turn_id` when it has room for one more message;
  // null when there is no such delivery or when its queue has just
  // overflowed (failed, closed and dropped here).
  const std::shared_ptr<TurnMessageQueue>* roomFor(const std::string& turn_id, Delivery& d);
  using TurnQueues = std::map<std::string, std::shared_ptr<TurnMessageQueue>, std::less<>>;
  // Needs mu_. Fails the turn of `it` for want of room (the made-up
  // lifecycle in the queue's last slot), closes its queue and drops it.
  void overflowLocked(TurnQueues::iterator it, Delivery& d);
  // Needs mu_. Puts `message` into `queue` without waking its consumer; the
  // wake is left to finishDelivery.
  void putLocked(const std::shared_ptr<TurnMessageQueue>& queue, runnerproto::Message message,
                 Delivery& d);
  // Needs mu_. Puts a run of one turn's events into its queue without waking
  // its consumer, as far as there is room; the turn overflows when the run
  // does not fit.
  void putRunLocked(std::vector<runnerproto::TurnEvent>::iterator first,
                    std::vector<runnerproto::TurnEvent>::iterator last, Delivery& d);
  // Needs mu_. Notes a put that left `size` messages in `queue`.
  void noteQueued(const std::shared_ptr<TurnMessageQueue>& queue, bool asleep, size_t size,
                  Delivery& d);
  // After mu_: the wakes, the ended deliveries and the overflow cancels.
  void finishDelivery(Delivery& d);
  void deliverInbound(runnerproto::Message message, const std::string& turn_id, bool terminal);
  // The events of one notification, in order, with one wake per consumer.
  void deliverEvents(std::vector<runnerproto::TurnEvent> events);
  // The connection's direct reader: a turn update read straight from its
  // text and delivered; false leaves the message to the method table.
  bool readDirect(std::string_view text, const base::JSONLimits& limits);
  void overflowTurn(const std::string& turn_id);
  // Ends every delivery, cancels the callback context and waits for the
  // connection's tasks.
  void shutdown();
  jsonrpc::Connection* rpc() const;

  RunnerRegistry* const registry_;
  const std::string runner_id_;
  const RunnerAdmission admission_;
  const log::Logger logger_;
  const size_t inbox_buffer_;
  const size_t queue_capacity_;  // inbox + downstream + the slot kept for the made-up lifecycle
  // Carried by the callback context, so callbacks and audit events can be
  // refused for turns this connection never carried.
  const std::shared_ptr<RunnerDispatchedTurns> dispatched_turns_;

  // Signals, each closed once.
  base::Context attached_;
  base::Context::CancelFunc fire_attached_;
  base::Context hello_accepted_;
  base::Context::CancelFunc fire_hello_accepted_;
  base::Context ready_;
  base::Context::CancelFunc fire_ready_;
  // The context of every callback and post-hello task; cancelled when the
  // socket ends.
  base::Context callback_ctx_;
  base::Context::CancelFunc callback_cancel_;
  base::ContextCallback cancel_on_disconnect_;

  // Set once when the socket is attached, never changed after; read without
  // `mu_`, so the registry may ask under its own lock whether the connection
  // has ended without taking the connection's.
  std::atomic<jsonrpc::Connection*> rpc_raw_ = nullptr;

  mutable std::mutex mu_;  // guards what follows
  bool hello_started_ = false;
  bool shut_down_ = false;
  runnerproto::RunnerHelloRequest hello_;
  std::vector<std::string> accepted_caps_;
  std::map<std::string, std::shared_ptr<TurnMessageQueue>, std::less<>> turns_;
  std::shared_ptr<StreamingBufferStats> inbox_stats_;       // null without a registry
  std::shared_ptr<StreamingBufferStats> downstream_stats_;  // null without a registry

  // Sink notifications waiting for the worker, in the runner's order. The
  // channel holds both bounds; the counts say how much of each is taken
  // (raised by the reader, lowered by the worker as it takes one).
  const size_t sink_capacity_;
  const size_t debug_capacity_;
  base::Channel<std::function<void(const base::Context&)>> sink_queue_;
  std::atomic<size_t> queued_records_ = 0;
  std::atomic<size_t> queued_debug_ = 0;
  std::atomic<uint64_t> debug_dropped_ = 0;
  std::mutex sink_mu_;  // guards sink_worker_; a leaf lock
  bool sink_worker_ = false;

  // Terminal records waiting for the terminal worker, in the runner's order.
  using TerminalMessage = std::variant<runnerproto::TerminalOutput, runnerproto::TerminalExit>;
  struct TerminalRecord {
    std::shared_ptr<RunnerTerminalSink> sink;
    TerminalMessage record;
  };
  // Queues `record` for the terminal worker (starting it once); output that
  // finds the queue full is dropped and counted.
  void toTerminalSink(std::shared_ptr<RunnerTerminalSink> sink, TerminalMessage record);
  // Publishes the queued terminal records one at a time until closed and
  // drained.
  void terminalWorker();
  // Lets the terminal worker publish what is queued and end.
  void closeTerminalQueue();
  const size_t terminal_capacity_;
  mutable std::mutex terminal_mu_;  // guards what follows; a leaf lock
  std::condition_variable terminal_cv_;
  std::deque<TerminalRecord> terminal_queue_;
  bool terminal_closed_ = false;
  bool terminal_worker_ = false;
  uint64_t terminal_dropped_ = 0;

 public:
  // Terminal output chunks dropped so far for want of room.
  uint64_t dropped_terminal_output() const;
  // Agent debug events dropped so far for want of room.
  uint64_t dropped_debug_events() const { return debug_dropped_.load(); }
  // Callbacks refused so far because the connection ran its bound of them
  // (record callbacks included).
  uint64_t refused_callbacks() const {
    return callbacks_refused_.load() + record_callbacks_refused_.load();
  }

 private:
  std::unique_ptr<jsonrpc::Methods> methods_;  // built once, before the socket is attached

  // Callbacks admitted and not yet answered, against their bound; record
  // callbacks against their own.
  const size_t callback_limit_;
  const size_t record_callback_limit_;
  std::atomic<size_t> callbacks_running_ = 0;
  std::atomic<size_t> record_callbacks_running_ = 0;
  std::atomic<uint64_t> callbacks_refused_ = 0;
  std::atomic<uint64_t> record_callbacks_refused_ = 0;

  // Callback, receiver, overflow-cancel and post-hello tasks.
  base::TaskGroup tasks_;
  // Declared last, so it is destroyed (its reader joined) before anything
  // its handler touches.
  std::unique_ptr<jsonrpc::Connection> rpc_;
};

class RunnerRegistry {
 public:
  explicit RunnerRegistry(RunnerRegistryOptions options);
  // Closes (see Close).
  ~RunnerRegistry();
  RunnerRegistry(const RunnerRegistry&) = delete;
  RunnerRegistry& operator=(const RunnerRegistry&) = delete;

  // The handler of GET /internal/runner/connect: 400 "runner_id required",
  // 401 "unauthorized", 409 "runner replacement rejected", or the upgrade.
  void HandleConnect(http::ResponseWriter& w, http::Request& r);
  http::Handler ConnectHandler();

  // The ready connection of `runner_id`, without waiting: "no runner
  // connected for id %q", "runner %q is connected but has not completed
  // runner/hello", "runner %q is disconnected".
  base::Result<std::shared_ptr<WsConn>> Resolve(std::string_view runner_id);

  // Drops and closes the connection of `runner_id`; its end then clears
  // nothing and records no disconnect.
  void ResetRunnerConnection(std::string_view runner_id);

  // Closes every connection and waits for every task; later connects are
  // refused with 503. Idempotent.
  void Close();

  // Turns dropped because their consumer fell behind, since start.
  int64_t TurnDeliveryOverflows() const { return overflows_.load(); }

 private:
  friend class WsConn;

  // Reserves `runner_id` for a remote admission; false when refused. Local
  // admissions reserve nothing.
  bool reserve(const std::string& runner_id, const RunnerAdmission& admission);
  void release(const std::string& runner_id);
  bool isRegistered(const WsConn* conn);
  void enforceHelloTimeout(std::shared_ptr<WsConn> conn);
  void watchDisconnect(std::shared_ptr<WsConn> conn);
  void completeRunnerHello(WsConn* conn);
  // Closes `conn` only while it is the registered connection of its id.
  void closeRunnerConnection(WsConn* conn);

  std::shared_ptr<RunnerTerminalSink> terminalSink() const {
    return options_.terminal_sink ? options_.terminal_sink->Get() : nullptr;
  }

  const RunnerRegistryOptions options_;
  const log::Logger logger_;
  std::atomic<int64_t> overflows_{0};

  std::mutex mu_;  // guards what follows
  std::map<std::string, std::shared_ptr<WsConn>, std::less<>> conns_;
  std::set<std::string, std::less<>> connecting_;
  bool closed_ = false;

  // Hello time-outs and disconnect watchers of every connection.
  base::TaskGroup tasks_;
};

// The registry's Resolve as the execution providers take it (the local
// provider and the supervisor of the runner child); the function keeps
// `registry` alive.
execprovider::ResolveFunc ResolveFuncFor(std::shared_ptr<RunnerRegistry> registry);

}  // namespace velmora::api
