#include "execprovider/local.h"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

namespace velmora::execprovider {
namespace rp = runnerproto;

namespace {

void fillEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

const rp::ExecutionScope kEmptyScope{};

}  // namespace

void CompleteScopeForTarget(rp::ExecutionScope& scope, const ExecutionTarget& target) {
  if (!target.workdir.empty()) {
    scope.account_id = target.account_id;
    scope.workspace_id = target.workspace_id;
    scope.workspace_project_id = target.workspace_project_id;
    scope.environment_id = target.environment_id;
    scope.runner_id = target.runner_id;
    scope.session_id = target.session_id;
    scope.chat_id = target.chat_id;
    return;
  }
  fillEmpty(scope.account_id, target.account_id);
  fillEmpty(scope.workspace_id, target.workspace_id);
  fillEmpty(scope.workspace_project_id, target.workspace_project_id);
  fillEmpty(scope.environment_id, target.environment_id);
  fillEmpty(scope.runner_id, RunnerIDForTarget(target));
  fillEmpty(scope.session_id, target.session_id);
  fillEmpty(scope.chat_id, target.chat_id);
}

namespace {

// The part of the project rule a target with a workdir decides alone.
bool replaceProject(rp::ProjectRef& project, const ExecutionTarget& target) {
  if (target.workdir.empty()) return false;
  project.workspace_project_id = target.workspace_project_id;
  project.environment_id = target.environment_id;
  project.session_id = target.session_id;
  project.chat_id = target.chat_id;
  project.workdir_hint = target.workdir;
  project.path_mode = "project_root";
  return true;
}

}  // namespace

void CompleteProjectForTarget(rp::ProjectRef& project, const ExecutionTarget& target) {
  if (replaceProject(project, target)) return;
  fillEmpty(project.workspace_project_id, target.workspace_project_id);
  fillEmpty(project.environment_id, target.environment_id);
  fillEmpty(project.session_id, target.session_id);
  fillEmpty(project.chat_id, target.chat_id);
}

void CompleteDispatchForTarget(rp::DispatchTurn& turn, const ExecutionTarget& target) {
  fillEmpty(turn.workspace_id, target.workspace_id);

  rp::ExecutionScope& scope = turn.scope;
  fillEmpty(scope.account_id, turn.account_id);
  fillEmpty(scope.workspace_id, turn.workspace_id);
  fillEmpty(scope.root_chat_id, turn.root_chat_id);
  fillEmpty(scope.chat_id, turn.chat_id);
  fillEmpty(scope.turn_id, turn.turn_id);
  fillEmpty(scope.provider_type, turn.provider_family);
  fillEmpty(scope.provider_name, turn.provider);
  CompleteScopeForTarget(scope, target);

  rp::ProjectRef& project = turn.project;
  if (replaceProject(project, target)) return;
  fillEmpty(project.workspace_project_id, target.workspace_project_id);
  fillEmpty(project.environment_id, target.environment_id);
  fillEmpty(project.session_id, target.session_id);
  fillEmpty(project.chat_id, target.chat_id.empty() ? turn.chat_id : target.chat_id);
  fillEmpty(project.workdir_hint, turn.working_dir);
  if (project.path_mode.empty() && !project.workdir_hint.empty()) {
    project.path_mode = "session_workdir";
  }
}

namespace {

// Completes `req` from the target as the operation's row says.
template <typename Req>
void complete(Completion completion, Req& req, const ExecutionTarget& target) {
  switch (completion) {
    case Completion::kNone:
    case Completion::kDispatch:
    case Completion::kChatSummaries:  // done by GitChatSummaries itself
      return;
    case Completion::kWorkspaceID:
      if constexpr (requires { req.workspace_id; })
        fillEmpty(req.workspace_id, target.workspace_id);
      return;
    case Completion::kScope:
      if constexpr (requires { req.scope; }) CompleteScopeForTarget(req.scope, target);
      return;
    case Completion::kScopeAndProject:
      if constexpr (requires {
                      req.scope;
                      req.project;
                    }) {
        CompleteScopeForTarget(req.scope, target);
        CompleteProjectForTarget(req.project, target);
      }
      return;
    case Completion::kFileOperation:
      if constexpr (requires { req.fs_operation_request; }) {
        CompleteScopeForTarget(req.fs_operation_request.scope, target);
        CompleteProjectForTarget(req.fs_operation_request.project, target);
      }
      return;
  }
}

// Applies the operation's reply rule to a decoded reply.
template <typename Req, typename Reply>
void postProcess(ReplyRule rule, Reply& reply, const Req& req, const ExecutionTarget& target) {
  switch (rule) {
    case ReplyRule::kNone:
    case ReplyRule::kNotDecoded:
      return;
    case ReplyRule::kSnapshotWorkspaceWhenEmpty:
      if constexpr (std::is_same_v<Reply, rp::ACPSessionStateSnapshot>) {
        fillEmpty(reply.workspace_id, target.workspace_id);
      }
      return;
    case ReplyRule::kSnapshotWorkspaceAlways:
      if constexpr (std::is_same_v<Reply, rp::ACPSessionStateSnapshot>) {
        reply.workspace_id = target.workspace_id;
      }
      return;
    case ReplyRule::kProviderWhenEmpty:
      if constexpr (requires {
                      reply.provider;
                      req.provider;
                    }) {
        fillEmpty(reply.provider, req.provider);
      }
      return;
    case ReplyRule::kChatIDWhenEmpty:
      if constexpr (requires {
                      reply.chat_id;
                      req.chat_id;
                    }) {
        fillEmpty(reply.chat_id, req.chat_id);
      }
      return;
  }
}

}  // namespace

Local::Local(ResolveFunc resolve, std::shared_ptr<RunnerEnsurer> supervisor)
    : resolve_(std::move(resolve)), supervisor_(std::move(supervisor)) {}

base::Status Local::ensure(const base::Context& ctx) {
  if (!supervisor_) return base::Ok();
  if (auto st = supervisor_->Ensure(ctx); !st) {
    return base::Fail(base::Wrap(st.error(), "execprovider: ensure runner"));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<RunnerConn>> Local::resolve(const ExecutionTarget& target) {
  if (!resolve_) {
    return base::Fail(base::Error::New("execprovider: resolve runner: no runner registry"));
  }
  auto conn = resolve_(RunnerIDForTarget(target));
  if (!conn) return base::Fail(base::Wrap(conn.error(), "execprovider: resolve runner"));
  return conn;
}

base::Result<Json> Local::CallRunner(const base::Context& ctx, const ExecutionTarget& target,
                                     std::string_view method, const Json& params) {
  VM_RETURN_IF_ERROR(ensure(ctx));
  VM_ASSIGN_OR_RETURN(std::shared_ptr<RunnerConn> conn, resolve(target));
  auto reply = conn->Call(ctx, method, params);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "execprovider: {}", method));
  return reply;
}

base::Status Local::SendRunner(const base::Context& ctx, const ExecutionTarget& target,
                               const rp::Message& message) {
  VM_RETURN_IF_ERROR(ensure(ctx));
  VM_ASSIGN_OR_RETURN(std::shared_ptr<RunnerConn> conn, resolve(target));
  if (auto st = conn->Send(ctx, message); !st) {
    return base::Fail(base::Wrap(st.error(), "execprovider: send"));
  }
  return base::Ok();
}

template <typename Req, typename Reply>
base::Result<Reply> Local::run(const base::Context& ctx, const ExecutionTarget& target,
                               const TypedOperation<Req, Reply>& op, Req req) {
  complete(op.op.completion, req, target);
  VM_ASSIGN_OR_RETURN(Json result, CallRunner(ctx, target, op.op.method, rp::ToJSON(req)));
  auto reply = rp::FromJSON<Reply>(result);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "execprovider: {}", op.op.method));
  postProcess(op.op.reply, *reply, req, target);
  return reply;
}

template <typename Req>
base::Status Local::runNoReply(const base::Context& ctx, const ExecutionTarget& target,
                               const TypedOperation<Req, void>& op, Req req) {
  complete(op.op.completion, req, target);
  if constexpr (std::is_constructible_v<rp::Message, Req>) {
    if (op.op.kind == OperationKind::kNotification) {
      return SendRunner(ctx, target, rp::Message(std::move(req)));
    }
  }
  // The reply is dropped, not decoded.
  VM_ASSIGN_OR_RETURN(Json ignored, CallRunner(ctx, target, op.op.method, rp::ToJSON(req)));
  (void)ignored;
  return base::Ok();
}

// ---- ExecutionProvider ----------------------------------------------------------

base::Status Local::Cancel(const base::Context& ctx, const ExecutionTarget& target,
                           std::string_view turn_id) {
  VM_ASSIGN_OR_RETURN(std::shared_ptr<RunnerConn> conn, resolve(target));
  if (auto st = conn->Send(ctx, rp::CancelTurn{.turn_id = std::string(turn_id)}); !st) {
    return base::Fail(base::Wrap(st.error(), "execprovider: cancel"));
  }
  return base::Ok();
}

void Local::ReleaseTurnDelivery(const ExecutionTarget& target, std::string_view turn_id) {
  if (auto conn = resolve(target)) (*conn)->Unregister(turn_id);
}

base::Result<rp::ACPSessionStateSnapshot> Local::ConnectACPSession(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::ConnectACPSessionRequest& req) {
  return run(ctx, target, kConnectACPSession, req);
}

base::Result<rp::DiscoverACPAuthMethodsResponse> Local::DiscoverACPAuthMethods(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::DiscoverACPAuthMethodsRequest& req) {
  return run(ctx, target, kDiscoverACPAuthMethods, req);
}

base::Result<std::shared_ptr<TurnMessageQueue>> Local::DispatchTurn(const base::Context& ctx,
                                                                    const ExecutionTarget& target,
                                                                    const rp::DispatchTurn& given) {
  VM_RETURN_IF_ERROR(ensure(ctx));
  rp::DispatchTurn turn = given;
  CompleteDispatchForTarget(turn, target);
  VM_ASSIGN_OR_RETURN(std::shared_ptr<RunnerConn> conn, resolve(target));
  // Registered first: the runner may answer before Send returns.
  std::shared_ptr<TurnMessageQueue> queue = conn->Register(turn.turn_id);
  std::string turn_id = turn.turn_id;
  if (auto st = conn->Send(ctx, rp::Message(std::move(turn))); !st) {
    conn->Unregister(turn_id);
    return base::Fail(base::Wrap(st.error(), "execprovider: dispatch"));
  }
  return queue;
}

base::Result<rp::ACPSessionStateSnapshot> Local::GetACPSessionState(const base::Context& ctx,
                                                                    const ExecutionTarget& target,
                                                                    std::string_view chat_id) {
  return run(ctx, target, kGetACPSessionState,
             rp::ACPSessionStateRequest{.chat_id = std::string(chat_id)});
}

base::Status Local::SetACPDebugEnabled(const base::Context& ctx, const ExecutionTarget& target,
                                       bool enabled) {
  return runNoReply(ctx, target, kSetACPDebugEnabled,
                    rp::SetACPDebugEnabledRequest{.enabled = enabled});
}

base::Status Local::SetACPRuntimeConfig(const base::Context& ctx, const ExecutionTarget& target,
                                        const rp::SetACPRuntimeConfigRequest& req) {
  return runNoReply(ctx, target, kSetACPRuntimeConfig, req);
}

base::Result<rp::ACPSessionStateSnapshot> Local::SetACPSessionConfigOption(
    const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
    std::string_view config_id, std::string_view value) {
  return run(ctx, target, kSetACPSessionConfigOption,
             rp::SetACPSessionConfigOptionRequest{.chat_id = std::string(chat_id),
                                                  .config_id = std::string(config_id),
                                                  .value = std::string(value)});
}

base::Result<rp::ACPSessionStateSnapshot> Local::SetACPSessionMode(const base::Context& ctx,
                                                                   const ExecutionTarget& target,
                                                                   std::string_view chat_id,
                                                                   std::string_view mode_id) {
  return run(ctx, target, kSetACPSessionMode,
             rp::SetACPSessionModeRequest{.chat_id = std::string(chat_id),
                                          .mode_id = std::string(mode_id)});
}

base::Result<rp::ACPSessionStateSnapshot> Local::SetACPSessionModel(const base::Context& ctx,
                                                                    const ExecutionTarget& target,
                                                                    std::string_view chat_id,
                                                                    std::string_view model_id) {
  return run(ctx, target, kSetACPSessionModel,
             rp::SetACPSessionModelRequest{.chat_id = std::string(chat_id),
                                           .model_id = std::string(model_id)});
}

base::Result<rp::StopACPProcessResponse> Local::StopACPProcess(
    const base::Context& ctx, const ExecutionTarget& target, const rp::StopACPProcessRequest& req) {
  return run(ctx, target, kStopACPProcess, req);
}

// ---- EnvironmentProvider --------------------------------------------------------

#define VM_LOCAL_OP(Name, Req, Reply)                                                        \
  base::Result<rp::Reply> Local::Name(const Ctx& ctx, const Target& t, const rp::Req& req) { \
    return run(ctx, t, k##Name, req);                                                        \
  }
VM_LOCAL_OP(AgentDiscover, AgentDiscoverRequest, AgentDiscoverResponse)
VM_LOCAL_OP(CommandRun, CommandRunRequest, CommandRunResponse)
VM_LOCAL_OP(CreateWorktree, GitWorktreeCreateRequest, GitWorktreeCreateResponse)
VM_LOCAL_OP(DiagnosticsProcesses, DiagnosticsProcessesRequest, DiagnosticsProcessesResponse)
VM_LOCAL_OP(DiscoverProject, ProjectDiscoverRequest, ProjectDiscoverResponse)
VM_LOCAL_OP(EnvironmentCapabilities, EnvironmentCapabilitiesRequest,
            EnvironmentCapabilitiesResponse)
VM_LOCAL_OP(FSList, FSListRequest, FSListResponse)
VM_LOCAL_OP(FSRawRead, FSRawReadRequest, FSRawReadResponse)
VM_LOCAL_OP(FSRead, FSReadRequest, FSReadResponse)
VM_LOCAL_OP(FSSearch, FSSearchRequest, FSSearchResponse)
VM_LOCAL_OP(FSStat, FSStatRequest, FSStatResponse)
VM_LOCAL_OP(FSWrite, FSWriteRequest, FSWriteResponse)
VM_LOCAL_OP(GitCommitFiles, GitCommitFilesRequest, GitCommitFilesResponse)
VM_LOCAL_OP(GitDiff, GitDiffRequest, GitDiffResponse)
VM_LOCAL_OP(GitHistory, GitHistoryRequest, GitHistoryResponse)
VM_LOCAL_OP(GitStage, GitStageRequest, GitStageResponse)
VM_LOCAL_OP(GitStatus, GitStatusRequest, GitStatusResponse)
VM_LOCAL_OP(MaterializeProject, ProjectMaterializeRequest, ProjectMaterializeResponse)
VM_LOCAL_OP(ProbeProject, ProjectProbeRequest, ProjectProbeResponse)
VM_LOCAL_OP(ReadProjectTasks, ProjectTasksReadRequest, ProjectTasksReadResponse)
VM_LOCAL_OP(RemoveWorktree, GitWorktreeRemoveRequest, GitWorktreeRemoveResponse)
VM_LOCAL_OP(SkillInstall, SkillInstallRequest, SkillInstallResponse)
VM_LOCAL_OP(SkillList, SkillListRequest, SkillListResponse)
VM_LOCAL_OP(SkillResolve, SkillResolveRequest, SkillResolveResponse)
VM_LOCAL_OP(TerminalClose, TerminalCloseRequest, TerminalCloseResponse)
VM_LOCAL_OP(TerminalOpen, TerminalOpenRequest, TerminalOpenResponse)
VM_LOCAL_OP(WriteProjectTasks, ProjectTasksWriteRequest, ProjectTasksWriteResponse)
#undef VM_LOCAL_OP

base::Result<rp::GitChatSummariesResponse> Local::GitChatSummaries(
    const Ctx& ctx, const Target& t, rp::GitChatSummariesRequest& req) {
  rp::ExecutionScope scope = req.scope;
  CompleteScopeForTarget(scope, t);
  // The items are the caller's own: they are completed where they are.
  if (req.items) {
    for (rp::GitChatSummaryItem& item : *req.items) {
      if (item.scope == kEmptyScope) item.scope = scope;
      CompleteProjectForTarget(item.project, t);
    }
  }
  rp::GitChatSummariesRequest wire = req;
  wire.scope = std::move(scope);
  return run(ctx, t, kGitChatSummaries, std::move(wire));
}

base::Status Local::TerminalInput(const Ctx& ctx, const Target& t, const rp::TerminalInput& msg) {
  return runNoReply(ctx, t, kTerminalInput, msg);
}

base::Status Local::TerminalResize(const Ctx& ctx, const Target& t, const rp::TerminalResize& msg) {
  return runNoReply(ctx, t, kTerminalResize, msg);
}

// ---- Host files and steering ----------------------------------------------------

base::Result<HostFileTarget> Local::ResolveHostFileTarget(const base::Context&,
                                                          const ExecutionTarget& target) {
  if (!target.environment_id.empty() ||
      (!target.runner_id.empty() && target.runner_id != kLocalRunnerID)) {
    return base::Fail(ErrHostFilesRequireLocal);
  }
  HostFileTarget out{.provider = this, .target = target};
  out.target.runner_id = kLocalRunnerID;
  return out;
}

TurnSteerResult Local::SteerTurn(const base::Context& ctx, const ExecutionTarget& target,
                                 const rp::TurnSteerRequest& req) {
  if (auto st = req.Validate(); !st) {
    return {rp::SteeringReceipt(req, rp::kSteerOutcomeNotConsumed, "invalid_request"), st};
  }
  auto reply = run(ctx, target, kSteerTurn, req);
  if (!reply) {
    return {rp::SteeringReceipt(req, rp::kSteerOutcomeUncertain, "transport_error"),
            base::Fail(reply.error())};
  }
  const rp::TurnSteerReceipt& got = *reply;
  if (got.chat_id != req.chat_id || got.turn_id != req.turn_id ||
      got.process_id != req.process_id || got.attempt_id != req.attempt_id) {
    return {rp::SteeringReceipt(req, rp::kSteerOutcomeUncertain, "receipt_mismatch"),
            base::Fail(base::Error::New("execprovider: steering receipt identity mismatch"))};
  }
  if (got.outcome != rp::kSteerOutcomeInjected && got.outcome != rp::kSteerOutcomeNotConsumed &&
      got.outcome != rp::kSteerOutcomeUncertain) {
    return {rp::SteeringReceipt(req, rp::kSteerOutcomeUncertain, "invalid_receipt"),
            base::Fail(base::Error::New("execprovider: invalid steering outcome"))};
  }
  return {got, base::Ok()};
}

}  // namespace velmora::execprovider
