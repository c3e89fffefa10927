// The runner's control client: its one connection to the server's runner
// gateway, and everything the server asks of the runner over it.
//
// `Dial` opens the WebSocket, starts serving inbound messages at once, then
// introduces the runner with "runner/hello". From then on the client routes
// every server request to the configured services (each request on a task
// of its own), starts and cancels turns, and sends what turns, audits and
// services produce back as notifications.
//
//   auto client = runner::Dial(ctx, "ws://127.0.0.1:8080/internal/runner/connect", "local",
//                              adapters, {runner::WithConnectToken(token)});
//   if (!client) return client.error();       // "runner dial: ..."
//   (*client)->Disconnected().Wait();        // or wait for a signal, then:
//   (*client)->Close();
//
// A client never re-establishes its connection: it cancels its requests and
// reports the loss through `DialOptions::on_lost`. The program then ends (a
// supervisor starts a fresh local runner), or, for a sandbox runner admitted
// with a token, dials a new client with the same token (see launch.cc).
//
// Thread-safety: thread-safe. The client owns its tasks: destroying it
// closes it and joins every request and turn task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc/connection.h"
#include "base/log/log.h"
#include "base/task.h"
#include "providers/llm/adapter.h"
#include "runner/services/services.h"
#include "runner/tool_executor.h"
#include "runnerproto/protocol.h"

namespace velmora::jsonrpc {
class Call;
class Methods;
struct Answer;
}  // namespace velmora::jsonrpc

namespace velmora::runner {

// Builds the model adapter of one direct-LLM turn from its dispatch.
using AdapterFactory =
    std::function<base::Result<std::unique_ptr<llm::Adapter>>(const rp::DispatchTurn&)>;

// Builds the tool executor of one direct-LLM turn. `port` outlives the
// executor.
using ToolExecutorFactory = std::function<base::Result<std::unique_ptr<ToolExecutor>>(
    std::string_view working_dir, CallbackPort& port, std::string_view turn_id,
    std::string_view chat_id)>;

// What start-up hands the client before the dial.
struct ClientConfig {
  ToolExecutorFactory tool_factory;
  std::shared_ptr<ACPTurnRunner> acp_runner;
  std::shared_ptr<ProjectService> project_service;
  std::shared_ptr<FileService> file_service;
  std::shared_ptr<GitService> git_service;
  std::shared_ptr<CommandService> command_service;
  std::shared_ptr<SkillService> skill_service;
  std::shared_ptr<AgentService> agent_service;
  std::shared_ptr<DiagnosticsService> diagnostics;
  std::shared_ptr<TerminalService> terminal_service;
  // Bearer credential of the dial; empty sends no Authorization header.
  std::string connect_token;
  // Limit of the hello; zero or less means 5 seconds.
  std::chrono::nanoseconds hello_timeout{0};
  // The version the build recorded; see RunnerVersion.
  std::string build_version;
  // Runs once, on the connection's thread, when an established connection
  // ends for any reason other than Close. Must not block.
  std::function<void(const base::Error& reason)> on_lost;
  log::Logger logger = log::Default();
};

using DialOption = std::function<void(ClientConfig&)>;

DialOption WithToolExecutorFactory(ToolExecutorFactory f);
DialOption WithProjectService(std::shared_ptr<ProjectService> s);
DialOption WithFileService(std::shared_ptr<FileService> s);
DialOption WithGitService(std::shared_ptr<GitService> s);
DialOption WithCommandService(std::shared_ptr<CommandService> s);
DialOption WithSkillService(std::shared_ptr<SkillService> s);
DialOption WithAgentService(std::shared_ptr<AgentService> s);
DialOption WithTerminalService(std::shared_ptr<TerminalService> s);
DialOption WithConnectToken(std::string token);
DialOption WithACPTurnRunner(std::shared_ptr<ACPTurnRunner> r);
DialOption WithDiagnosticsService(std::shared_ptr<DiagnosticsService> s);
DialOption WithBuildVersion(std::string version);
DialOption WithConnectionLostHandler(std::function<void(const base::Error&)> f);
DialOption WithLogger(log::Logger logger);

class Client;

// Connects, starts serving, and sends the hello. Errors: "runner dial: %w"
// when the WebSocket does not open, "runner dial: runner/hello: %w" when the
// hello fails or is refused, "runner dial: runner/hello negotiated
// unsupported protocol M.N" for a reply of another version.
base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, std::string_view engine_url,
                                           std::string_view runner_id, AdapterFactory adapters,
                                           const std::vector<DialOption>& options = {});

class Client final : public CallbackPort {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One runner-to-server request; no time-out of its own. A JSON-RPC error
  // reply keeps its code, message and data (jsonrpc::AsRPCError).
  base::Result<rp::Json> Call(const base::Context& ctx, std::string_view method,
                              const rp::Json& params) override;

  // Cancels in-flight requests, shuts terminals down, closes the socket
  // without a closing handshake and cancels every running turn. Idempotent.
  base::Status Close();

  // Done once the connection has ended, however it ended.
  const base::Context& Disconnected() const;

  // Sends one runner-to-server notification; dropped with a debug line when
  // the connection is gone. `turn_id` is for the log lines only. While the
  // connection's outgoing queue is busy, notifications wait here and leave
  // together when it drains, consecutive turn events as one "turn/updates"
  // (to a server that reads it), all in the order they were emitted. A
  // message chunk or thought too large for one message goes as several, in
  // order, whose texts join to the whole.
  void emitMessage(rp::Message message, std::string_view turn_id);

  // A sender for records of no turn that may be kept beyond this client:
  // the agent executor and the terminals keep theirs for what arrives
  // between requests, and a runner that dials again replaces its client
  // meanwhile. Once the client is gone, a record sent through it is dropped.
  MessageEmitter DetachedEmitter() const;
  // The same for calls: once the client is gone, a call through the port
  // fails with jsonrpc::ErrClosed.
  std::shared_ptr<CallbackPort> DetachedPort() const;

  // How many turns are registered (tests and diagnostics).
  size_t RunningTurns() const;

 private:
  friend base::Result<std::unique_ptr<Client>> Dial(const base::Context&, std::string_view,
                                                    std::string_view, AdapterFactory,
                                                    const std::vector<DialOption>&);
  struct TurnEntry {
    uint64_t generation = 0;
    base::Context::CancelFunc cancel;
  };

  Client(const base::Context& ctx, AdapterFactory adapters, ClientConfig config);

  // The server's requests (each on a task of its own) and notifications.
  std::unique_ptr<jsonrpc::Methods> bindMethods();
  void onDisconnect(const base::Error& reason);
  base::Status sendHello(const base::Context& ctx, std::string_view engine_url,
                         std::string_view runner_id);
  rp::RunnerCapabilityReport capabilityReport() const;
  // Sends `message` now, or queues it behind what waits for the busy queue.
  void emitOne(jsonrpc::Connection& conn, rp::Message message, std::string_view method,
               std::string_view turn_id);
  // Sends `message` now; false when it could not go (logged).
  void notifyNow(jsonrpc::Connection& conn, const rp::Message& message, std::string_view method,
                 std::string_view turn_id);
  // Sends what waited while the outgoing queue was busy; on the connection's
  // io thread, when the queue has drained.
  void flushOutbox();

  // Notifications.
  void startTurn(rp::DispatchTurn turn);
  void cancelTurn(const std::string& turn_id);
  bool ownsTurn(const std::string& turn_id, uint64_t generation) const;
  void runTurn(rp::DispatchTurn turn, uint64_t generation, base::Context turn_ctx,
               std::unique_ptr<llm::Adapter> adapter, std::shared_ptr<CallbackPort> port,
               std::unique_ptr<ToolExecutor> tools);

 public:
  // The routing and operation internals below are public only so that the
  // method bindings in client.cc can name them; nothing outside calls them.
  const ClientConfig& config() const { return config_; }
  base::Result<rp::Json> steer(const base::Context& ctx, const rp::TurnSteerRequest& req);
  // One permission question about one guarded operation.
  struct PermissionQuestion {
    rp::ExecutionScope scope;
    std::string capability;
    std::string title;
    std::string description;
    std::string command;
    std::string cwd;
  };
  // Asks the developer through the server. `ok` is true exactly when a lease
  // that passes validatePermissionOperationLease comes back; every refusal
  // is a result, never an error.
  std::pair<std::optional<rp::CapabilityLease>, rp::OperationResult> requestOperationPermission(
      const base::Context& ctx, const PermissionQuestion& q);
  // Sends one "audit/event" for an operation's outcome and gives its audit id
  // (the result's own when it has one, else a fresh "audit_" + ULID).
  std::string emitControlAudit(std::string_view op,
                               const std::function<void(rp::AuditEvent&)>& complete,
                               const rp::ExecutionScope& scope, const rp::OperationResult& result);

 private:
  base::Context base_ctx_;
  base::Context request_ctx_;
  base::Context::CancelFunc request_cancel_;
  AdapterFactory adapter_for_;
  ClientConfig config_;

  // Every sender handed out reaches the client through this gate, which the
  // destructor shuts once nothing of the client runs any more; a sender
  // still sending holds it open until it is done.
  struct EmitGate {
    std::shared_mutex mu;
    Client* client = nullptr;  // guarded by mu; null once the client is gone
  };
  const std::shared_ptr<EmitGate> emit_gate_ = std::make_shared<EmitGate>();

  std::unique_ptr<jsonrpc::Methods> methods_;  // outlives rpc_
  std::unique_ptr<jsonrpc::Connection> rpc_;
  std::atomic<jsonrpc::Connection*> conn_{nullptr};
  std::atomic<bool> established_{false};
  std::atomic<bool> closing_{false};
  base::Context never_connected_;  // Disconnected() before a connection exists

  // Notifications held back while the outgoing queue is busy (see
  // emitMessage). `flushing_`: the io thread has taken them and is sending;
  // what is emitted meanwhile waits for the next drain.
  std::mutex out_mu_;
  std::vector<rp::Message> outbox_;
  bool flushing_ = false;
  // The server's hello reply said it reads "turn/updates".
  std::atomic<bool> turn_updates_{false};

  mutable std::mutex mu_;  // guards turns_ and next_generation_
  std::map<std::string, TurnEntry> turns_;
  uint64_t next_generation_ = 0;

  // Runs each request on a task of its own without starting a thread per
  // request: a finished request's thread waits a while for the next one, and
  // a request that finds no idle thread gets a new one. There is no bound, so
  // a request that waits for ever (a permission question) never holds up
  // another.
  class RequestTasks {
   public:
    ~RequestTasks() { Stop(); }
    // Does nothing once stopping: the connection is gone by then.
    void Run(std::function<void()> fn);
    // Lets running requests finish and waits for every thread. Idempotent.
    void Stop();

   private:
    void work(std::function<void()> first);
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> handoff_;
    size_t idle_ = 0;  // waiting threads not yet promised a request
    bool stopping_ = false;
    base::TaskGroup threads_;
  };

  base::TaskGroup tasks_;  // turn tasks; joined on destruction
  RequestTasks requests_;  // destroyed first: request tasks may use the rest
};

// Whether a dial failed because the server refused the runner's credential
// (401 on the opening handshake): dialling again with it cannot succeed.
bool DialCredentialRefused(const base::Error& err);

// The runner's version for the hello: VELMORA_RUNNER_VERSION trimmed, else
// `build_version` trimmed unless empty or "(devel)", else "dev".
std::string RunnerVersion(std::string_view build_version);

// The dial URL: the engine URL, "?" or "&", then runner_id query-escaped.
std::string DialURL(std::string_view engine_url, std::string_view runner_id);

// Query-component escaping: a space becomes "+", everything but unreserved
// characters a percent escape.
std::string QueryEscape(std::string_view s);

// "e2b" with the query's environment_id and sandbox_id when either is set;
// else the host name and "local".
struct HelloIdentity {
  std::string environment_id;
  std::string sandbox_id;
  std::string connection_kind;
};
HelloIdentity RunnerHelloIdentityFromEngineURL(std::string_view engine_url);

// Whether a dispatch runs on the agent (ACP) executor.
bool routeUsesACP(const ACPTurnRunner* acp, const rp::DispatchTurn& turn);

// The scope stamped on a turn's callbacks.
rp::ExecutionScope callbackScopeFromDispatch(const rp::DispatchTurn& turn);

// Checks a lease returned by the permission step against the operation's
// capability and scope; see client.cc for the order.
rp::OperationResult validatePermissionOperationLease(
    const std::optional<rp::CapabilityLease>& lease, std::string_view capability,
    const rp::ExecutionScope& scope, base::TimePoint now);

}  // namespace velmora::runner
