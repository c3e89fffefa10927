// The table of runner operations: for each operation of the provider
// interfaces (interfaces.h), its runner method, its records, whether it is
// a request or a notification, which part of the request the local provider
// completes from the target, and what it does to a successful reply.
//
//   template <typename Req, typename Reply>
//   Result<Reply> run(ctx, target, const TypedOperation<Req, Reply>& op, Req req);
//   ... FSList(ctx, t, req) { return run(ctx, t, kFSList, req); }
//
// The local provider is this table plus one generic request path, so a new
// operation is one row here and one line there.
//
// Thread-safety: constants.
#pragma once

#include <array>
#include <string_view>

#include "runnerproto/acp_session.h"
#include "runnerproto/files.h"
#include "runnerproto/git.h"
#include "runnerproto/operations.h"
#include "runnerproto/projects.h"
#include "runnerproto/protocol.h"
#include "runnerproto/steering.h"
#include "runnerproto/terminal.h"
#include "runnerproto/turn.h"

namespace velmora::execprovider {

// A request waits for the runner's reply; a notification is only sent, so its success means the
// message went out and not that the runner acted on it. Four rows are notifications: cancel,
// dispatch, terminal input and terminal resize.
enum class OperationKind { kRequest, kNotification };

// What of the request the local provider completes from the target.
enum class Completion {
  // The request goes out as the caller built it. This is also the default, so a row that leaves
  // completion out, like kCancel and kSteerTurn, gets it.
  kNone,
  kWorkspaceID,      // the request's workspace_id, when empty
  // A target with a workdir replaces the identity in the scope, even with empty values; without
  // one only empty fields are filled, and an empty runner id becomes "local" if the target names
  // none.
  kScope,            // the request's scope
  // The project follows the same split; a target workdir also becomes the workdir hint, with the
  // path mode "project_root".
  kScopeAndProject,  // the request's scope and project
  // These records keep scope and project under fs_operation_request and not at the top level, so
  // kScopeAndProject would not fit them.
  kFileOperation,    // scope and project of the embedded file operation head
  // Order counts: an item whose scope is empty takes the request's scope after completion, and an
  // item with any scope field set keeps its own.
  kChatSummaries,    // the scope, then every item (see local.h)
  kDispatch,         // the turn's workspace, scope and project (see local.h)
};

// What the local provider does to a successful reply.
enum class ReplyRule {
  kNone,
  // Goes with a void Reply. The call is still a request, so the caller waits for it and learns of
  // a failed one.
  kNotDecoded,                  // the reply is dropped
  // A workspace named by the runner is kept: "ws_runner" stays even when the target says "ws_t".
  kSnapshotWorkspaceWhenEmpty,  // snapshot workspace_id := target's, when empty
  // An empty target workspace counts too: "ws_runner" in the reply becomes "" when the target
  // names none.
  kSnapshotWorkspaceAlways,     // snapshot workspace_id := target's, always
  // Needs the request after the call: a blank provider in the reply to a request for "codex" is
  // returned as "codex".
  kProviderWhenEmpty,           // reply provider := request's, when empty
  kChatIDWhenEmpty,             // reply chat_id := request's, when empty
};

// The untyped half of a row, so operations with different records can sit in one array. Rows are
// filled by position, and name and method have the same type, so swapping them still compiles; a
// new field belongs at the end, with a default. kOperationTable copies this part of each row and
// spells out its size, so adding a row means raising that number too.
struct Operation {
  std::string_view name;
  // A view does not own its text, so the method must be a string that lives for the whole program,
  // as the constants used here do.
  std::string_view method;
  // A notification row has to say so, since the default is a request.
  OperationKind kind = OperationKind::kRequest;
  Completion completion = Completion::kNone;
  ReplyRule reply = ReplyRule::kNone;
};

// An operation with its request and reply records (Reply is void for a
// notification and for a reply that is not decoded).
template <typename Request, typename Reply>
struct TypedOperation {
  // The records exist only as template arguments and nothing of them is stored. They let the
  // compiler reject a wrong request record, while code that walks the table sees just this field.
  Operation op;
};

namespace rp = runnerproto;

// Turn dispatch and agent-session control.
inline constexpr TypedOperation<rp::CancelTurn, void> kCancel{
    {"Cancel", rp::kMethodTurnCancel, OperationKind::kNotification}};
// The workspace is handled in both directions: the target's fills an empty one in the request,
// then an empty one in the returned snapshot. The other rows that return a snapshot leave the
// request alone.
inline constexpr TypedOperation<rp::ConnectACPSessionRequest, rp::ACPSessionStateSnapshot>
    kConnectACPSession{{"ConnectACPSession", rp::kMethodSessionConnect, OperationKind::kRequest,
                        Completion::kWorkspaceID, ReplyRule::kSnapshotWorkspaceWhenEmpty}};
inline constexpr TypedOperation<rp::DiscoverACPAuthMethodsRequest,
                                rp::DiscoverACPAuthMethodsResponse>
    kDiscoverACPAuthMethods{{"DiscoverACPAuthMethods", rp::kMethodSessionAuthDiscover,
                             OperationKind::kRequest, Completion::kNone,
                             ReplyRule::kProviderWhenEmpty}};
// Sent without waiting for an answer, so there is no reply record; the caller gets a delivery
// queue instead, which Local registers under the turn id before sending.
inline constexpr TypedOperation<rp::DispatchTurn, void> kDispatchTurn{
    {"DispatchTurn", rp::kMethodTurnDispatch, OperationKind::kNotification, Completion::kDispatch}};
// Sends the chat id without a workspace, as the completion is kNone, and the snapshot is then
// stamped with the target's workspace. The three setters that return a snapshot work the same way.
inline constexpr TypedOperation<rp::ACPSessionStateRequest, rp::ACPSessionStateSnapshot>
    kGetACPSessionState{{"GetACPSessionState", rp::kMethodSessionStateGet, OperationKind::kRequest,
                         Completion::kNone, ReplyRule::kSnapshotWorkspaceAlways}};
// No scope is added here or in the next row, so the target serves to pick the runner and its
// identity is not sent.
inline constexpr TypedOperation<rp::SetACPDebugEnabledRequest, void> kSetACPDebugEnabled{
    {"SetACPDebugEnabled", rp::kMethodSessionDebugSet, OperationKind::kRequest, Completion::kNone,
     ReplyRule::kNotDecoded}};
inline constexpr TypedOperation<rp::SetACPRuntimeConfigRequest, void> kSetACPRuntimeConfig{
    {"SetACPRuntimeConfig", rp::kMethodSessionRuntimeConfigSet, OperationKind::kRequest,
     Completion::kNone, ReplyRule::kNotDecoded}};
inline constexpr TypedOperation<rp::SetACPSessionConfigOptionRequest, rp::ACPSessionStateSnapshot>
    kSetACPSessionConfigOption{{"SetACPSessionConfigOption", rp::kMethodSessionConfigSet,
                                OperationKind::kRequest, Completion::kNone,
                                ReplyRule::kSnapshotWorkspaceAlways}};
inline constexpr TypedOperation<rp::SetACPSessionModeRequest, rp::ACPSessionStateSnapshot>
    kSetACPSessionMode{{"SetACPSessionMode", rp::kMethodSessionModeSet, OperationKind::kRequest,
                        Completion::kNone, ReplyRule::kSnapshotWorkspaceAlways}};
inline constexpr TypedOperation<rp::SetACPSessionModelRequest, rp::ACPSessionStateSnapshot>
    kSetACPSessionModel{{"SetACPSessionModel", rp::kMethodSessionModelSet, OperationKind::kRequest,
                         Completion::kNone, ReplyRule::kSnapshotWorkspaceAlways}};
// When the runner leaves the chat id empty, the request's fills it, so a stop for "c1" is answered
// with "c1".
inline constexpr TypedOperation<rp::StopACPProcessRequest, rp::StopACPProcessResponse>
    kStopACPProcess{{"StopACPProcess", rp::kMethodSessionProcessStop, OperationKind::kRequest,
                     Completion::kNone, ReplyRule::kChatIDWhenEmpty}};

// Environment operations.
template <typename Req, typename Reply>
constexpr TypedOperation<Req, Reply> EnvOp(std::string_view name, std::string_view method,
                                           Completion completion) {
  // Fixes the kind to request and the reply rule to none, so a row made here hands its reply on
  // unchanged and varies in the completion alone. Req and Reply cannot be deduced from the
  // arguments and must be named in each use.
  return {{name, method, OperationKind::kRequest, completion, ReplyRule::kNone}};
}
inline constexpr auto kAgentDiscover = EnvOp<rp::AgentDiscoverRequest, rp::AgentDiscoverResponse>(
    "AgentDiscover", rp::kMethodAgentDiscover, Completion::kScope);
inline constexpr auto kCommandRun = EnvOp<rp::CommandRunRequest, rp::CommandRunResponse>(
    "CommandRun", rp::kMethodCommandRun, Completion::kScopeAndProject);
inline constexpr auto kCreateWorktree =
    EnvOp<rp::GitWorktreeCreateRequest, rp::GitWorktreeCreateResponse>(
        "CreateWorktree", rp::kMethodGitWorktreeCreate, Completion::kScopeAndProject);
inline constexpr auto kDiagnosticsProcesses =
    EnvOp<rp::DiagnosticsProcessesRequest, rp::DiagnosticsProcessesResponse>(
        "DiagnosticsProcesses", rp::kMethodDiagnosticsProcesses, Completion::kScope);
// Completes the scope alone, as kMaterializeProject does; kProbeProject has its project completed
// too, so the target's session and workdir reach the project record in that call only.
inline constexpr auto kDiscoverProject =
    EnvOp<rp::ProjectDiscoverRequest, rp::ProjectDiscoverResponse>(
        "DiscoverProject", rp::kMethodProjectDiscover, Completion::kScope);
// Served by the runner though no server path calls it yet; completed like
// its siblings that carry only a scope.
inline constexpr auto kEnvironmentCapabilities =
    EnvOp<rp::EnvironmentCapabilitiesRequest, rp::EnvironmentCapabilitiesResponse>(
        "EnvironmentCapabilities", rp::kMethodEnvironmentCapabilities, Completion::kScope);
inline constexpr auto kFSList = EnvOp<rp::FSListRequest, rp::FSListResponse>(
    "FSList", rp::kMethodFSList, Completion::kFileOperation);
inline constexpr auto kFSRawRead = EnvOp<rp::FSRawReadRequest, rp::FSRawReadResponse>(
    "FSRawRead", rp::kMethodFSRawRead, Completion::kFileOperation);
inline constexpr auto kFSRead = EnvOp<rp::FSReadRequest, rp::FSReadResponse>(
    "FSRead", rp::kMethodFSRead, Completion::kFileOperation);
inline constexpr auto kFSSearch = EnvOp<rp::FSSearchRequest, rp::FSSearchResponse>(
    "FSSearch", rp::kMethodFSSearch, Completion::kFileOperation);
inline constexpr auto kFSStat = EnvOp<rp::FSStatRequest, rp::FSStatResponse>(
    "FSStat", rp::kMethodFSStat, Completion::kFileOperation);
inline constexpr auto kFSWrite = EnvOp<rp::FSWriteRequest, rp::FSWriteResponse>(
    "FSWrite", rp::kMethodFSWrite, Completion::kFileOperation);
// The one row with kChatSummaries: its request holds a list of items, each with a scope and
// project of its own to complete.
inline constexpr auto kGitChatSummaries =
    EnvOp<rp::GitChatSummariesRequest, rp::GitChatSummariesResponse>(
        "GitChatSummaries", rp::kMethodGitChatSummaries, Completion::kChatSummaries);
inline constexpr auto kGitCommitFiles =
    EnvOp<rp::GitCommitFilesRequest, rp::GitCommitFilesResponse>(
        "GitCommitFiles", rp::kMethodGitCommitFiles, Completion::kScopeAndProject);
inline constexpr auto kGitDiff = EnvOp<rp::GitDiffRequest, rp::GitDiffResponse>(
    "GitDiff", rp::kMethodGitDiff, Completion::kScopeAndProject);
inline constexpr auto kGitHistory = EnvOp<rp::GitHistoryRequest, rp::GitHistoryResponse>(
    "GitHistory", rp::kMethodGitHistory, Completion::kScopeAndProject);
inline constexpr auto kGitStage = EnvOp<rp::GitStageRequest, rp::GitStageResponse>(
    "GitStage", rp::kMethodGitStage, Completion::kScopeAndProject);
inline constexpr auto kGitStatus = EnvOp<rp::GitStatusRequest, rp::GitStatusResponse>(
    "GitStatus", rp::kMethodGitStatus, Completion::kScopeAndProject);
inline constexpr auto kMaterializeProject =
    EnvOp<rp::ProjectMaterializeRequest, rp::ProjectMaterializeResponse>(
        "MaterializeProject", rp::kMethodProjectMaterialize, Completion::kScope);
inline constexpr auto kProbeProject = EnvOp<rp::ProjectProbeRequest, rp::ProjectProbeResponse>(
    "ProbeProject", rp::kMethodProjectProbe, Completion::kScopeAndProject);
// Named as a project method but built on the file operation head, so it is completed like the fs
// rows.
inline constexpr auto kReadProjectTasks =
    EnvOp<rp::ProjectTasksReadRequest, rp::ProjectTasksReadResponse>(
        "ReadProjectTasks", rp::kMethodProjectTasksRead, Completion::kFileOperation);
inline constexpr auto kRemoveWorktree =
    EnvOp<rp::GitWorktreeRemoveRequest, rp::GitWorktreeRemoveResponse>(
        "RemoveWorktree", rp::kMethodGitWorktreeRemove, Completion::kScopeAndProject);
inline constexpr auto kSkillInstall = EnvOp<rp::SkillInstallRequest, rp::SkillInstallResponse>(
    "SkillInstall", rp::kMethodSkillInstall, Completion::kScopeAndProject);
inline constexpr auto kSkillList = EnvOp<rp::SkillListRequest, rp::SkillListResponse>(
    "SkillList", rp::kMethodSkillList, Completion::kScopeAndProject);
inline constexpr auto kSkillResolve = EnvOp<rp::SkillResolveRequest, rp::SkillResolveResponse>(
    "SkillResolve", rp::kMethodSkillResolve, Completion::kScopeAndProject);
inline constexpr auto kTerminalClose = EnvOp<rp::TerminalCloseRequest, rp::TerminalCloseResponse>(
    "TerminalClose", rp::kMethodTerminalClose, Completion::kScopeAndProject);
// Written out in full because EnvOp makes requests only. Scope and project are completed as for
// kTerminalOpen and kTerminalClose.
inline constexpr TypedOperation<rp::TerminalInput, void> kTerminalInput{
    {"TerminalInput", rp::kMethodTerminalInput, OperationKind::kNotification,
     Completion::kScopeAndProject}};
inline constexpr auto kTerminalOpen = EnvOp<rp::TerminalOpenRequest, rp::TerminalOpenResponse>(
    "TerminalOpen", rp::kMethodTerminalOpen, Completion::kScopeAndProject);
// Like input, a notification: a failed send is reported, but no answer from the runner tells
// whether the resize took effect.
inline constexpr TypedOperation<rp::TerminalResize, void> kTerminalResize{
    {"TerminalResize", rp::kMethodTerminalResize, OperationKind::kNotification,
     Completion::kScopeAndProject}};
// Its completion must stay equal to that of kReadProjectTasks: with different ones a write could
// go out under another scope or project than the read.
inline constexpr auto kWriteProjectTasks =
    EnvOp<rp::ProjectTasksWriteRequest, rp::ProjectTasksWriteResponse>(
        "WriteProjectTasks", rp::kMethodProjectTasksWrite, Completion::kFileOperation);

// Steering.
inline constexpr TypedOperation<rp::TurnSteerRequest, rp::TurnSteerReceipt> kSteerTurn{
    {"SteerTurn", rp::kMethodTurnSteer, OperationKind::kRequest}};

// Every row, in the interfaces' slot order.
inline constexpr std::array<Operation, 42> kOperationTable = {kCancel.op,
                                                              kConnectACPSession.op,
                                                              kDiscoverACPAuthMethods.op,
                                                              kDispatchTurn.op,
                                                              kGetACPSessionState.op,
                                                              kSetACPDebugEnabled.op,
                                                              kSetACPRuntimeConfig.op,
                                                              kSetACPSessionConfigOption.op,
                                                              kSetACPSessionMode.op,
                                                              kSetACPSessionModel.op,
                                                              kStopACPProcess.op,
                                                              kAgentDiscover.op,
                                                              kCommandRun.op,
                                                              kCreateWorktree.op,
                                                              kDiagnosticsProcesses.op,
                                                              kDiscoverProject.op,
                                                              kEnvironmentCapabilities.op,
                                                              kFSList.op,
                                                              kFSRawRead.op,
                                                              kFSRead.op,
                                                              kFSSearch.op,
                                                              kFSStat.op,
                                                              kFSWrite.op,
                                                              kGitChatSummaries.op,
                                                              kGitCommitFiles.op,
                                                              kGitDiff.op,
                                                              kGitHistory.op,
                                                              kGitStage.op,
                                                              kGitStatus.op,
                                                              kMaterializeProject.op,
                                                              kProbeProject.op,
                                                              kReadProjectTasks.op,
                                                              kRemoveWorktree.op,
                                                              kSkillInstall.op,
                                                              kSkillList.op,
                                                              kSkillResolve.op,
                                                              kTerminalClose.op,
                                                              kTerminalInput.op,
                                                              kTerminalOpen.op,
                                                              kTerminalResize.op,
                                                              kWriteProjectTasks.op,
                                                              kSteerTurn.op};

}  // namespace velmora::execprovider
