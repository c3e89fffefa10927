#include "execprovider/remote.h"

#include <utility>

namespace velmora::execprovider {
namespace rp = runnerproto;

base::Status ValidateResolvedRemoteTarget(const ExecutionTarget& requested,
                                          const ExecutionTarget& resolved) {
  if (resolved.account_id.empty() || resolved.workspace_id.empty() ||
      resolved.workspace_project_id.empty() || resolved.environment_id.empty() ||
      resolved.runner_id.empty() || resolved.runner_id == kLocalRunnerID ||
      resolved.workdir.empty()) {
    return base::Fail(ErrRemoteRunnerNotReady);
  }
  if (requested.account_id != resolved.account_id ||
      requested.workspace_id != resolved.workspace_id ||
      (!requested.workspace_project_id.empty() &&
       requested.workspace_project_id != resolved.workspace_project_id) ||
      (!requested.environment_id.empty() && requested.environment_id != resolved.environment_id)) {
    return base::Fail(base::Error::WithCause(
        ErrRemoteTargetScopeMismatch.message() + ": resolved target does not match requested scope",
        ErrRemoteTargetScopeMismatch));
  }
  return base::Ok();
}

Remote::Remote(std::shared_ptr<Local> runner, std::shared_ptr<RemoteTargetResolver> targets)
    : runner_(std::move(runner)), targets_(std::move(targets)) {}

base::Result<ExecutionTarget> Remote::ResolveExecutionTarget(const base::Context& ctx,
                                                             const ExecutionTarget& target) {
  // Only emptiness counts here; the ids are compared untrimmed later.
  if (target.account_id.empty() || target.workspace_id.empty() ||
      (target.environment_id.empty() && target.workspace_project_id.empty())) {
    return base::Fail(ErrRemoteTargetScopeRequired);
  }
  if (!targets_) return base::Fail(ErrRemoteRunnerNotReady);
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, targets_->ResolveExecutionTarget(ctx, target));
  VM_RETURN_IF_ERROR(ValidateResolvedRemoteTarget(target, resolved));
  if (resolved.chat_id.empty()) resolved.chat_id = target.chat_id;
  if (resolved.session_id.empty()) resolved.session_id = target.session_id;
  return resolved;
}

base::Status Remote::Cancel(const base::Context& ctx, const ExecutionTarget& target,
                            std::string_view turn_id) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->Cancel(ctx, resolved, turn_id);
}

void Remote::ReleaseTurnDelivery(const ExecutionTarget& target, std::string_view turn_id) {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (auto resolved = ResolveExecutionTarget(ctx, target)) {
    runner_->ReleaseTurnDelivery(*resolved, turn_id);
  }
  cancel();
}

base::Result<rp::ACPSessionStateSnapshot> Remote::ConnectACPSession(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::ConnectACPSessionRequest& req) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  rp::ConnectACPSessionRequest r = req;
  if (r.chat_id.empty()) r.chat_id = resolved.chat_id;
  return runner_->ConnectACPSession(ctx, resolved, r);
}

base::Result<rp::DiscoverACPAuthMethodsResponse> Remote::DiscoverACPAuthMethods(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::DiscoverACPAuthMethodsRequest& req) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->DiscoverACPAuthMethods(ctx, resolved, req);
}

base::Result<std::shared_ptr<TurnMessageQueue>> Remote::DispatchTurn(const base::Context& ctx,
                                                                     const ExecutionTarget& target,
                                                                     const rp::DispatchTurn& turn) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  // The sandbox decides where the turn runs and for whom, whatever the
  // caller put in the record.
  rp::DispatchTurn t = turn;
  t.account_id = resolved.account_id;
  t.workspace_id = resolved.workspace_id;
  t.working_dir = resolved.workdir;
  return runner_->DispatchTurn(ctx, resolved, t);
}

base::Result<rp::ACPSessionStateSnapshot> Remote::GetACPSessionState(const base::Context& ctx,
                                                                     const ExecutionTarget& target,
                                                                     std::string_view chat_id) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->GetACPSessionState(ctx, resolved, chat_id);
}

base::Status Remote::SetACPDebugEnabled(const base::Context& ctx, const ExecutionTarget& target,
                                        bool enabled) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->SetACPDebugEnabled(ctx, resolved, enabled);
}

base::Status Remote::SetACPRuntimeConfig(const base::Context& ctx, const ExecutionTarget& target,
                                         const rp::SetACPRuntimeConfigRequest& req) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->SetACPRuntimeConfig(ctx, resolved, req);
}

base::Result<rp::ACPSessionStateSnapshot> Remote::SetACPSessionConfigOption(
    const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
    std::string_view config_id, std::string_view value) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->SetACPSessionConfigOption(ctx, resolved, chat_id, config_id, value);
}

base::Result<rp::ACPSessionStateSnapshot> Remote::SetACPSessionMode(const base::Context& ctx,
                                                                    const ExecutionTarget& target,
                                                                    std::string_view chat_id,
                                                                    std::string_view mode_id) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->SetACPSessionMode(ctx, resolved, chat_id, mode_id);
}

base::Result<rp::ACPSessionStateSnapshot> Remote::SetACPSessionModel(const base::Context& ctx,
                                                                     const ExecutionTarget& target,
                                                                     std::string_view chat_id,
                                                                     std::string_view model_id) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  return runner_->SetACPSessionModel(ctx, resolved, chat_id, model_id);
}

base::Result<rp::StopACPProcessResponse> Remote::StopACPProcess(
    const base::Context& ctx, const ExecutionTarget& target, const rp::StopACPProcessRequest& req) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, target));
  rp::StopACPProcessRequest r = req;
  if (r.chat_id.empty()) r.chat_id = resolved.chat_id;
  return runner_->StopACPProcess(ctx, resolved, r);
}

// Resolve, then the local provider's operation of the same name, request
// unchanged.
#define VM_REMOTE_OP(Name, Req, Reply)                                                        \
  base::Result<rp::Reply> Remote::Name(const Ctx& ctx, const Target& t, const rp::Req& req) { \
    VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, t));            \
    return runner_->Name(ctx, resolved, req);                                                 \
  }
VM_REMOTE_OP(AgentDiscover, AgentDiscoverRequest, AgentDiscoverResponse)
VM_REMOTE_OP(CommandRun, CommandRunRequest, CommandRunResponse)
VM_REMOTE_OP(CreateWorktree, GitWorktreeCreateRequest, GitWorktreeCreateResponse)
VM_REMOTE_OP(DiagnosticsProcesses, DiagnosticsProcessesRequest, DiagnosticsProcessesResponse)
VM_REMOTE_OP(EnvironmentCapabilities, EnvironmentCapabilitiesRequest,
             EnvironmentCapabilitiesResponse)
VM_REMOTE_OP(FSList, FSListRequest, FSListResponse)
VM_REMOTE_OP(FSRawRead, FSRawReadRequest, FSRawReadResponse)
VM_REMOTE_OP(FSRead, FSReadRequest, FSReadResponse)
VM_REMOTE_OP(FSSearch, FSSearchRequest, FSSearchResponse)
VM_REMOTE_OP(FSStat, FSStatRequest, FSStatResponse)
VM_REMOTE_OP(FSWrite, FSWriteRequest, FSWriteResponse)
VM_REMOTE_OP(GitCommitFiles, GitCommitFilesRequest, GitCommitFilesResponse)
VM_REMOTE_OP(GitDiff, GitDiffRequest, GitDiffResponse)
VM_REMOTE_OP(GitHistory, GitHistoryRequest, GitHistoryResponse)
VM_REMOTE_OP(GitStage, GitStageRequest, GitStageResponse)
VM_REMOTE_OP(GitStatus, GitStatusRequest, GitStatusResponse)
VM_REMOTE_OP(MaterializeProject, ProjectMaterializeRequest, ProjectMaterializeResponse)
VM_REMOTE_OP(ProbeProject, ProjectProbeRequest, ProjectProbeResponse)
VM_REMOTE_OP(ReadProjectTasks, ProjectTasksReadRequest, ProjectTasksReadResponse)
VM_REMOTE_OP(RemoveWorktree, GitWorktreeRemoveRequest, GitWorktreeRemoveResponse)
VM_REMOTE_OP(SkillInstall, SkillInstallRequest, SkillInstallResponse)
VM_REMOTE_OP(SkillList, SkillListRequest, SkillListResponse)
VM_REMOTE_OP(SkillResolve, SkillResolveRequest, SkillResolveResponse)
VM_REMOTE_OP(TerminalClose, TerminalCloseRequest, TerminalCloseResponse)
VM_REMOTE_OP(TerminalOpen, TerminalOpenRequest, TerminalOpenResponse)
VM_REMOTE_OP(WriteProjectTasks, ProjectTasksWriteRequest, ProjectTasksWriteResponse)
#undef VM_REMOTE_OP

base::Result<rp::ProjectDiscoverResponse> Remote::DiscoverProject(
    const Ctx& ctx, const Target& t, const rp::ProjectDiscoverRequest& req) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, t));
  rp::ProjectDiscoverRequest r = req;
  r.path = resolved.workdir;
  r.origin_path = resolved.workdir;
  return runner_->DiscoverProject(ctx, resolved, r);
}

base::Result<rp::GitChatSummariesResponse> Remote::GitChatSummaries(
    const Ctx& ctx, const Target& t, rp::GitChatSummariesRequest& req) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, t));
  return runner_->GitChatSummaries(ctx, resolved, req);
}

base::Status Remote::TerminalInput(const Ctx& ctx, const Target& t, const rp::TerminalInput& msg) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, t));
  return runner_->TerminalInput(ctx, resolved, msg);
}

base::Status Remote::TerminalResize(const Ctx& ctx, const Target& t,
                                    const rp::TerminalResize& msg) {
  VM_ASSIGN_OR_RETURN(ExecutionTarget resolved, ResolveExecutionTarget(ctx, t));
  return runner_->TerminalResize(ctx, resolved, msg);
}

TurnSteerResult Remote::SteerTurn(const base::Context& ctx, const ExecutionTarget& target,
                                  const rp::TurnSteerRequest& req) {
  auto resolved = ResolveExecutionTarget(ctx, target);
  if (!resolved) {
    return {rp::SteeringReceipt(req, rp::kSteerOutcomeNotConsumed, "target_unavailable"),
            base::Fail(resolved.error())};
  }
  return runner_->SteerTurn(ctx, *resolved, req);
}

}  // namespace velmora::execprovider
