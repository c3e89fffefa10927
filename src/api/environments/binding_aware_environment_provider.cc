#include "api/environments/binding_aware_environment_provider.h"

#include <utility>

#include "base/strings.h"
#include "execprovider/local.h"

namespace velmora::api {

namespace {

namespace rp = runnerproto;
using execprovider::ExecutionTarget;
using execprovider::kLocalRunnerID;

ExecutionTarget normalizeEnvironmentProviderTarget(const ExecutionTarget& t) {
  return ExecutionTarget{.account_id = base::Trimmed(t.account_id),
                         .runner_id = base::Trimmed(t.runner_id),
                         .workspace_id = base::Trimmed(t.workspace_id),
                         .workspace_project_id = base::Trimmed(t.workspace_project_id),
                         .environment_id = base::Trimmed(t.environment_id),
                         .session_id = base::Trimmed(t.session_id),
                         .chat_id = base::Trimmed(t.chat_id),
                         .workdir = base::Trimmed(t.workdir)};
}

}  // namespace

std::shared_ptr<BindingAwareEnvironmentProvider> newBindingAwareEnvironmentProvider(
    std::shared_ptr<execprovider::EnvironmentProvider> local,
    std::shared_ptr<execprovider::EnvironmentProvider> remote,
    std::shared_ptr<execprovider::RemoteTargetResolver> remote_targets,
    ExecutionTargetLookups lookups) {
  return std::make_shared<BindingAwareEnvironmentProvider>(
      std::move(local), std::move(remote), std::move(remote_targets), std::move(lookups));
}

BindingAwareEnvironmentProvider::BindingAwareEnvironmentProvider(
    std::shared_ptr<execprovider::EnvironmentProvider> local,
    std::shared_ptr<execprovider::EnvironmentProvider> remote,
    std::shared_ptr<execprovider::RemoteTargetResolver> remote_targets,
    ExecutionTargetLookups lookups)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      remote_targets_(std::move(remote_targets)),
      lookups_(std::move(lookups)) {}

base::Result<PickedEnvironmentTarget> BindingAwareEnvironmentProvider::chooseLocal(Target t) const {
  if (!local_) return base::Fail(ErrEnvironmentProviderUnavailable);
  t.runner_id = std::string(kLocalRunnerID);
  t.environment_id.clear();
  return PickedEnvironmentTarget{local_.get(), std::move(t)};
}

base::Result<PickedEnvironmentTarget> BindingAwareEnvironmentProvider::chooseRemote(
    Target t) const {
  if (!remote_) return base::Fail(ErrEnvironmentProviderUnavailable);
  return PickedEnvironmentTarget{remote_.get(), std::move(t)};
}

base::Result<PickedEnvironmentTarget> BindingAwareEnvironmentProvider::pick(
    const Ctx& ctx, const Target& target) const {
  Target t = normalizeEnvironmentProviderTarget(target);
  // Already a cloud target (a terminal's kept target, a turn's resolved
  // one): no lookup.
  if (!t.environment_id.empty() || (!t.runner_id.empty() && t.runner_id != kLocalRunnerID)) {
    return chooseRemote(std::move(t));
  }
  // Without a whole session scope there is no intent to look up.
  if (t.account_id.empty() || t.workspace_id.empty() || t.workspace_project_id.empty() ||
      t.session_id.empty()) {
    return chooseLocal(std::move(t));
  }
  if (lookups_.chat_intents) return byIntent(ctx, std::move(t));
  if (lookups_.chat_bindings) return byBinding(ctx, std::move(t));
  return chooseLocal(std::move(t));
}

base::Result<PickedEnvironmentTarget> BindingAwareEnvironmentProvider::byIntent(const Ctx& ctx,
                                                                                Target t) const {
  base::Result<ExecutionTargetIntent> found = base::Fail(ErrExecutionTargetIntentMissing);
  if (!t.chat_id.empty()) {
    found = lookups_.chat_intents->GetExecutionTargetIntentForChat(
        ctx, t.account_id, t.workspace_id, t.workspace_project_id, t.session_id, t.chat_id);
  } else if (lookups_.session_intents) {
    found = lookups_.session_intents->GetExecutionTargetIntentForSession(
        ctx, t.account_id, t.workspace_id, t.workspace_project_id, t.session_id);
  }
  if (!found) return base::Fail(found.error());
  const ExecutionTargetIntent& intent = *found;
  if (intent.account_id != t.account_id || intent.workspace_id != t.workspace_id ||
      intent.workspace_project_id != t.workspace_project_id || intent.session_id != t.session_id ||
      (!t.chat_id.empty() && intent.chat_id != t.chat_id)) {
    return base::Fail(ErrExecutionEnvironmentScopeMismatch);
  }
  if (intent.status != kIntentStatusActive) return base::Fail(ErrExecutionTargetIntentMissing);
  // A session-keyed call carries the chat of the session's active intent.
  if (t.chat_id.empty()) t.chat_id = base::Trimmed(intent.chat_id);
  if (intent.target_kind == kIntentTargetLocal) {
    if (!base::TrimSpace(intent.bridge_id).empty()) {
      return base::Fail(ErrExecutionBridgeUnavailable);
    }
    return chooseLocal(std::move(t));
  }
  if (intent.target_kind == kIntentTargetCloudSandbox) {
    if (base::TrimSpace(intent.environment_id).empty()) {
      return base::Fail(ErrExecutionEnvironmentNotReady);
    }
    t.environment_id = intent.environment_id;
    return chooseRemote(std::move(t));
  }
  return base::Fail(ErrExecutionTargetIntentMissing);
}

base::Result<PickedEnvironmentTarget> BindingAwareEnvironmentProvider::byBinding(const Ctx& ctx,
                                                                                 Target t) const {
  base::Result<EnvironmentBinding> found = base::Fail(ErrExecutionEnvironmentNotFound);
  if (!t.chat_id.empty()) {
    found = lookups_.chat_bindings->GetEnvironmentBindingForChat(
        ctx, t.account_id, t.workspace_id, t.workspace_project_id, t.session_id, t.chat_id);
  } else if (lookups_.session_bindings) {
    found = lookups_.session_bindings->GetEnvironmentBindingForSession(
        ctx, t.account_id, t.workspace_id, t.workspace_project_id, t.session_id);
  }
  if (!found) {
    if (base::Is(found.error(), ErrExecutionEnvironmentNotFound)) return chooseLocal(std::move(t));
    return base::Fail(found.error());
  }
  t.environment_id = found->environment_id;
  if (t.chat_id.empty()) t.chat_id = base::Trimmed(found->chat_id);
  return chooseRemote(std::move(t));
}

base::Result<execprovider::HostFileTarget> BindingAwareEnvironmentProvider::ResolveHostFileTarget(
    const Ctx& ctx, const Target& target) {
  VM_ASSIGN_OR_RETURN(PickedEnvironmentTarget p, pick(ctx, target));
  if (p.target.runner_id != kLocalRunnerID || !p.target.environment_id.empty()) {
    return base::Fail(execprovider::ErrHostFilesRequireLocal);
  }
  return execprovider::HostFileTarget{.provider = p.provider, .target = std::move(p.target)};
}

base::Result<execprovider::ExecutionTarget>
BindingAwareEnvironmentProvider::ResolveTerminalExecutionTarget(const Ctx& ctx,
                                                                const Target& target) {
  VM_ASSIGN_OR_RETURN(PickedEnvironmentTarget p, pick(ctx, target));
  if (remote_targets_ && p.provider == remote_.get()) {
    return remote_targets_->ResolveExecutionTarget(ctx, p.target);
  }
  return p.target;
}

// Every operation: pick, then the chosen provider's same operation with the
// chosen target and the request unchanged.
#define VM_FORWARD(Name, Reply, Request)                                                         \
  base::Result<rp::Reply> BindingAwareEnvironmentProvider::Name(const Ctx& ctx, const Target& t, \
                                                                const rp::Request& req) {        \
    VM_ASSIGN_OR_RETURN(PickedEnvironmentTarget p, pick(ctx, t));                                \
    return p.provider->Name(ctx, p.target, req);                                                 \
  }

VM_FORWARD(AgentDiscover, AgentDiscoverResponse, AgentDiscoverRequest)
VM_FORWARD(CommandRun, CommandRunResponse, CommandRunRequest)
VM_FORWARD(CreateWorktree, GitWorktreeCreateResponse, GitWorktreeCreateRequest)
VM_FORWARD(DiagnosticsProcesses, DiagnosticsProcessesResponse, DiagnosticsProcessesRequest)
VM_FORWARD(DiscoverProject, ProjectDiscoverResponse, ProjectDiscoverRequest)
VM_FORWARD(EnvironmentCapabilities, EnvironmentCapabilitiesResponse, EnvironmentCapabilitiesRequest)
VM_FORWARD(FSList, FSListResponse, FSListRequest)
VM_FORWARD(FSRawRead, FSRawReadResponse, FSRawReadRequest)
VM_FORWARD(FSRead, FSReadResponse, FSReadRequest)
VM_FORWARD(FSSearch, FSSearchResponse, FSSearchRequest)
VM_FORWARD(FSStat, FSStatResponse, FSStatRequest)
VM_FORWARD(FSWrite, FSWriteResponse, FSWriteRequest)
VM_FORWARD(GitCommitFiles, GitCommitFilesResponse, GitCommitFilesRequest)
VM_FORWARD(GitDiff, GitDiffResponse, GitDiffRequest)
VM_FORWARD(GitHistory, GitHistoryResponse, GitHistoryRequest)
VM_FORWARD(GitStage, GitStageResponse, GitStageRequest)
VM_FORWARD(GitStatus, GitStatusResponse, GitStatusRequest)
VM_FORWARD(MaterializeProject, ProjectMaterializeResponse, ProjectMaterializeRequest)
VM_FORWARD(ProbeProject, ProjectProbeResponse, ProjectProbeRequest)
VM_FORWARD(ReadProjectTasks, ProjectTasksReadResponse, ProjectTasksReadRequest)
VM_FORWARD(RemoveWorktree, GitWorktreeRemoveResponse, GitWorktreeRemoveRequest)
VM_FORWARD(SkillInstall, SkillInstallResponse, SkillInstallRequest)
VM_FORWARD(SkillList, SkillListResponse, SkillListRequest)
VM_FORWARD(SkillResolve, SkillResolveResponse, SkillResolveRequest)
VM_FORWARD(TerminalClose, TerminalCloseResponse, TerminalCloseRequest)
VM_FORWARD(TerminalOpen, TerminalOpenResponse, TerminalOpenRequest)
VM_FORWARD(WriteProjectTasks, ProjectTasksWriteResponse, ProjectTasksWriteRequest)

#undef VM_FORWARD

// The chat summaries' items are completed in place, so the request is the
// caller's own.
base::Result<rp::GitChatSummariesResponse> BindingAwareEnvironmentProvider::GitChatSummaries(
    const Ctx& ctx, const Target& t, rp::GitChatSummariesRequest& req) {
  VM_ASSIGN_OR_RETURN(PickedEnvironmentTarget p, pick(ctx, t));
  return p.provider->GitChatSummaries(ctx, p.target, req);
}

base::Status BindingAwareEnvironmentProvider::TerminalInput(const Ctx& ctx, const Target& t,
                                                            const rp::TerminalInput& msg) {
  VM_ASSIGN_OR_RETURN(PickedEnvironmentTarget p, pick(ctx, t));
  return p.provider->TerminalInput(ctx, p.target, msg);
}

base::Status BindingAwareEnvironmentProvider::TerminalResize(const Ctx& ctx, const Target& t,
                                                             const rp::TerminalResize& msg) {
  VM_ASSIGN_OR_RETURN(PickedEnvironmentTarget p, pick(ctx, t));
  return p.provider->TerminalResize(ctx, p.target, msg);
}

}  // namespace velmora::api
