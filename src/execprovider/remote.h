// The execution provider for runners inside cloud sandboxes.
//
// `Remote` holds no connection and starts no runner: every call resolves the
// caller's target afresh into a ready sandbox runner through its
// RemoteTargetResolver, checks the resolved target against the requested
// scope, and hands the call with the resolved target to a Local without a
// supervisor, which finds the sandbox runner's connection by its id.
//
//   auto remote = std::make_shared<Remote>(std::make_shared<Local>(resolve), targets);
//   auto queue = remote->DispatchTurn(ctx, target, turn);  // to the sandbox's runner
//
// A ready remote target is complete in account, workspace, project and
// environment, names a runner other than "local" and carries the sandbox's
// working directory. Nothing is cached between calls.
//
// Thread-safety: thread-safe; immutable after construction.
#pragma once

#include <memory>

#include "base/error.h"
#include "execprovider/interfaces.h"
#include "execprovider/local.h"

namespace velmora::execprovider {

// The requested target lacks account, workspace, or both project and
// environment.
inline const base::Error ErrRemoteTargetScopeRequired =
    base::Error::New("remote execution target scope required");
// No resolver, or the resolved target is not a ready remote target.
inline const base::Error ErrRemoteRunnerNotReady =
    base::Error::New("remote execution runner is not ready");
// Never returned bare: wrapped as "<this>: resolved target does not match
// requested scope".
inline const base::Error ErrRemoteTargetScopeMismatch =
    base::Error::New("remote execution target scope mismatch");

// The check of a resolved target against the requested one: the resolved
// must be ready (ErrRemoteRunnerNotReady otherwise) and match the requested
// account and workspace, and the requested project and environment when
// given, byte for byte (the wrapped ErrRemoteTargetScopeMismatch otherwise).
base::Status ValidateResolvedRemoteTarget(const ExecutionTarget& requested,
                                          const ExecutionTarget& resolved);

class Remote : public ExecutionProvider,
               public EnvironmentProvider,
               public SteeringProvider,
               public RemoteTargetResolver,
               public TurnDeliveryReleaser {
 public:
  // `targets` may be null: every operation then fails with
  // ErrRemoteRunnerNotReady.
  Remote(std::shared_ptr<Local> runner, std::shared_ptr<RemoteTargetResolver> targets);

  // The resolution every operation begins with: the scope check
  // (ErrRemoteTargetScopeRequired), the resolver (its error unchanged), the
  // check above, then the requested chat and session ids where the resolved
  // target has none.
  base::Result<ExecutionTarget> ResolveExecutionTarget(const base::Context& ctx,
                                                       const ExecutionTarget& target) override;

  // ExecutionProvider. DispatchTurn sets the turn's account and workspace
  // ids and working directory to the resolved ones; ConnectACPSession and
  // StopACPProcess fill an empty chat id from the resolved target.
  base::Status Cancel(const base::Context& ctx, const ExecutionTarget& target,
                      std::string_view turn_id) override;
  // Resolves the target afresh (no context of its own: a short one) and
  // releases the delivery on that runner's connection.
  void ReleaseTurnDelivery(const ExecutionTarget& target, std::string_view turn_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::ConnectACPSessionRequest& req) override;
  base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverACPAuthMethods(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DiscoverACPAuthMethodsRequest& req) override;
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

  // EnvironmentProvider. DiscoverProject always discovers the sandbox's
  // working directory.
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

  // SteeringProvider: a target that does not resolve gives "not_consumed" /
  // "target_unavailable" with the resolution error; otherwise the local
  // provider's answer for the resolved target.
  TurnSteerResult SteerTurn(const base::Context& ctx, const ExecutionTarget& target,
                            const runnerproto::TurnSteerRequest& req) override;

 private:
  const std::shared_ptr<Local> runner_;
  const std::shared_ptr<RemoteTargetResolver> targets_;
};

}  // namespace velmora::execprovider
