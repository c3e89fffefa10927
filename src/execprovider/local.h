// The execution provider that reaches runners through the runner registry.
//
// `Local` completes each request's identity from the target, makes sure the
// local runner child is up when it owns the supervisor, looks up the target
// runner's live connection (the target's runner id, "local" when empty) and
// sends the request or notification. It is the one place where targets
// become wire records; the remote provider reuses one without a supervisor.
//
//   auto local = std::make_shared<Local>(resolve, supervisor);
//   VM_ASSIGN_OR_RETURN(auto queue, local->DispatchTurn(ctx, target, turn));
//   while (auto m = queue->Receive(ctx)) handle(*m);
//
// Completion of a request's scope and project from the target: a target
// with a `workdir` replaces the seven identity fields of the scope (account,
// workspace, workspace project, environment, runner, session, chat) and the
// project's ids as they are, empty ones included, and sets the project's
// workdir_hint to the workdir with path_mode "project_root". Otherwise only
// empty fields are filled (an empty scope runner id becomes the target's or
// "local"). Root chat, turn, provider and agent-session ids are never
// touched.
//
// Errors, outermost first: "execprovider: ensure runner: ...",
// "execprovider: resolve runner: ...", "execprovider: <method>: ...",
// "execprovider: send: ...", "execprovider: cancel: ...",
// "execprovider: dispatch: ...".
//
// Thread-safety: thread-safe and stateless between calls.
#pragma once

#include <memory>

#include "execprovider/interfaces.h"
#include "execprovider/operations.h"

namespace velmora::execprovider {

// The scope and project rules above, offered for the providers built on
// Local and for tests.
void CompleteScopeForTarget(runnerproto::ExecutionScope& scope, const ExecutionTarget& target);
void CompleteProjectForTarget(runnerproto::ProjectRef& project, const ExecutionTarget& target);
// A turn's scope and project: the scope first takes the turn's own account,
// workspace, root chat, chat, turn, provider family and provider where
// empty, then the target as above; the project as above, except that
// without a workdir an empty chat id falls back to the turn's, an empty
// workdir_hint takes the turn's working_dir, and a hint without a path mode
// gets "session_workdir".
void CompleteDispatchForTarget(runnerproto::DispatchTurn& turn, const ExecutionTarget& target);

// The refusal of ResolveHostFileTarget.
inline constexpr std::string_view kHostFilesRequireLocal =
    "host files require the selected session to run locally";
// The same refusal as one error value, shared with the providers that pick
// the runner per call.
inline const base::Error ErrHostFilesRequireLocal =
    base::Error::New(std::string(kHostFilesRequireLocal));

class Local : public ExecutionProvider,
              public LocalEnvironmentProvider,
              public HostFileTargetResolver,
              public SteeringProvider,
              public TurnDeliveryReleaser {
 public:
  // `supervisor` is absent in every Local that serves remote runners.
  explicit Local(ResolveFunc resolve, std::shared_ptr<RunnerEnsurer> supervisor = nullptr);

  // ExecutionProvider. Cancel never ensures the runner child, so a cancel
  // still reaches a runner that is connected while the supervisor is down.
  base::Status Cancel(const base::Context& ctx, const ExecutionTarget& target,
                      std::string_view turn_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::ConnectACPSessionRequest& req) override;
  base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverACPAuthMethods(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DiscoverACPAuthMethodsRequest& req) override;
  // Unregisters the turn's delivery on the target's live connection.
  void ReleaseTurnDelivery(const ExecutionTarget& target, std::string_view turn_id) override;
  // Registers the delivery before "turn/dispatch" is sent and unregisters it
  // when the send fails.
  base::Result<std::shared_ptr<TurnMessageQueue>> DispatchTurn(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DispatchTurn& turn) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> GetACPSessionState(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id) override;
  base::Status SetACPDebugEnabled(const base::Context& ctx, const ExecutionTarget& target,
                                  bool enabled) override;
  base::Status SetACPRuntimeConfig(const base::Context& ctx, const ExecutionTarget& target,
                                   const runnerproto::SetACPRuntimeConfigRequest& req) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionConfigOption(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view config_id, std::string_view value) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionMode(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view mode_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionModel(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view model_id) override;
  base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::StopACPProcessRequest& req) override;

  // EnvironmentProvider.
  R<runnerproto::AgentDiscoverResponse> AgentDiscover(
      const Ctx& ctx, const Target& t, const runnerproto::AgentDiscoverRequest& req) override;
  R<runnerproto::CommandRunResponse> CommandRun(const Ctx& ctx, const Target& t,
                                                const runnerproto::CommandRunRequest& req) override;
  R<runnerproto::GitWorktreeCreateResponse> CreateWorktree(
      const Ctx& ctx, const Target& t, const runnerproto::GitWorktreeCreateRequest& req) override;
  R<runnerproto::DiagnosticsProcessesResponse> DiagnosticsProcesses(
      const Ctx& ctx, const Target& t,
      const runnerproto::DiagnosticsProcessesRequest& req) override;
  R<runnerproto::ProjectDiscoverResponse> DiscoverProject(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectDiscoverRequest& req) override;
  R<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const Ctx& ctx, const Target& t,
      const runnerproto::EnvironmentCapabilitiesRequest& req) override;
  R<runnerproto::FSListResponse> FSList(const Ctx& ctx, const Target& t,
                                        const runnerproto::FSListRequest& req) override;
  R<runnerproto::FSRawReadResponse> FSRawRead(const Ctx& ctx, const Target& t,
                                              const runnerproto::FSRawReadRequest& req) override;
  R<runnerproto::FSReadResponse> FSRead(const Ctx& ctx, const Target& t,
                                        const runnerproto::FSReadRequest& req) override;
  R<runnerproto::FSSearchResponse> FSSearch(const Ctx& ctx, const Target& t,
                                            const runnerproto::FSSearchRequest& req) override;
  R<runnerproto::FSStatResponse> FSStat(const Ctx& ctx, const Target& t,
                                        const runnerproto::FSStatRequest& req) override;
  R<runnerproto::FSWriteResponse> FSWrite(const Ctx& ctx, const Target& t,
                                          const runnerproto::FSWriteRequest& req) override;
  R<runnerproto::GitChatSummariesResponse> GitChatSummaries(
      const Ctx& ctx, const Target& t, runnerproto::GitChatSummariesRequest& req) override;
  R<runnerproto::GitCommitFilesResponse> GitCommitFiles(
      const Ctx& ctx, const Target& t, const runnerproto::GitCommitFilesRequest& req) override;
  R<runnerproto::GitDiffResponse> GitDiff(const Ctx& ctx, const Target& t,
                                          const runnerproto::GitDiffRequest& req) override;
  R<runnerproto::GitHistoryResponse> GitHistory(const Ctx& ctx, const Target& t,
                                                const runnerproto::GitHistoryRequest& req) override;
  R<runnerproto::GitStageResponse> GitStage(const Ctx& ctx, const Target& t,
                                            const runnerproto::GitStageRequest& req) override;
  R<runnerproto::GitStatusResponse> GitStatus(const Ctx& ctx, const Target& t,
                                              const runnerproto::GitStatusRequest& req) override;
  bool IsSingleRunnerLocal() override { return true; }
  R<runnerproto::ProjectMaterializeResponse> MaterializeProject(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectMaterializeRequest& req) override;
  R<runnerproto::ProjectProbeResponse> ProbeProject(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectProbeRequest& req) override;
  R<runnerproto::ProjectTasksReadResponse> ReadProjectTasks(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectTasksReadRequest& req) override;
  R<runnerproto::GitWorktreeRemoveResponse> RemoveWorktree(
      const Ctx& ctx, const Target& t, const runnerproto::GitWorktreeRemoveRequest& req) override;
  R<runnerproto::SkillInstallResponse> SkillInstall(
      const Ctx& ctx, const Target& t, const runnerproto::SkillInstallRequest& req) override;
  R<runnerproto::SkillListResponse> SkillList(const Ctx& ctx, const Target& t,
                                              const runnerproto::SkillListRequest& req) override;
  R<runnerproto::SkillResolveResponse> SkillResolve(
      const Ctx& ctx, const Target& t, const runnerproto::SkillResolveRequest& req) override;
  R<runnerproto::TerminalCloseResponse> TerminalClose(
      const Ctx& ctx, const Target& t, const runnerproto::TerminalCloseRequest& req) override;
  base::Status TerminalInput(const Ctx& ctx, const Target& t,
                             const runnerproto::TerminalInput& msg) override;
  R<runnerproto::TerminalOpenResponse> TerminalOpen(
      const Ctx& ctx, const Target& t, const runnerproto::TerminalOpenRequest& req) override;
  base::Status TerminalResize(const Ctx& ctx, const Target& t,
                              const runnerproto::TerminalResize& msg) override;
  R<runnerproto::ProjectTasksWriteResponse> WriteProjectTasks(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectTasksWriteRequest& req) override;

  // HostFileTargetResolver: this provider and the target with runner id
  // "local", or kHostFilesRequireLocal for a target that names an
  // environment or another runner.
  base::Result<HostFileTarget> ResolveHostFileTarget(const base::Context& ctx,
                                                     const ExecutionTarget& target) override;

  // SteeringProvider: validation failures come back "not_consumed" /
  // "invalid_request" with nothing sent; a failed call "uncertain" /
  // "transport_error"; a receipt naming other ids "uncertain" /
  // "receipt_mismatch"; an outcome outside the three "uncertain" /
  // "invalid_receipt". A sound receipt is the runner's own.
  TurnSteerResult SteerTurn(const base::Context& ctx, const ExecutionTarget& target,
                            const runnerproto::TurnSteerRequest& req) override;

  // The request path: Ensure (when supervised), Resolve, Call.
  base::Result<Json> CallRunner(const base::Context& ctx, const ExecutionTarget& target,
                                std::string_view method, const Json& params);
  // The notification path: Ensure (when supervised), Resolve, Send.
  base::Status SendRunner(const base::Context& ctx, const ExecutionTarget& target,
                          const runnerproto::Message& message);

 private:
  base::Status ensure(const base::Context& ctx);
  base::Result<std::shared_ptr<RunnerConn>> resolve(const ExecutionTarget& target);
  template <typename Req, typename Reply>
  base::Result<Reply> run(const base::Context& ctx, const ExecutionTarget& target,
                          const TypedOperation<Req, Reply>& op, Req req);
  template <typename Req>
  base::Status runNoReply(const base::Context& ctx, const ExecutionTarget& target,
                          const TypedOperation<Req, void>& op, Req req);

  const ResolveFunc resolve_;
  const std::shared_ptr<RunnerEnsurer> supervisor_;
};

}  // namespace velmora::execprovider
