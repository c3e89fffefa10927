// The runner operations as the rest of the server sees them.
//
// The server never touches a project, an agent process or a terminal itself:
// each such operation is a request to a runner. A caller builds an
// `ExecutionTarget` and the operation's request record and calls one of the
// interfaces below; the implementation chosen at start-up (local.h,
// remote.h, router.h) picks the runner connection and stamps the target's
// identity onto the request.
//
//   VM_ASSIGN_OR_RETURN(rp::GitStatusResponse st, env.GitStatus(ctx, target, req));
//   if (!st.operation_result.ok) return refusal(st.operation_result.error);
//
// Every operation takes the caller's context first and adds no time-out of
// its own. A returned error means the call did not complete (runner not
// available, connection failure, JSON-RPC error); a runner's refusal of a
// completed call comes back inside the reply's `OperationResult` with no
// error.
//
// Thread-safety: every implementation may be called from any number of
// threads at once and keeps no per-call state between calls.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "execprovider/execution_target.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/files.h"
#include "runnerproto/git.h"
#include "runnerproto/message.h"
#include "runnerproto/operations.h"
#include "runnerproto/projects.h"
#include "runnerproto/steering.h"
#include "runnerproto/terminal.h"
#include "runnerproto/turn.h"

namespace velmora::execprovider {

using Json = nlohmann::ordered_json;

// A dispatched turn's messages: its TurnEvent records in order, then its
// TurnLifecycle; closed when the delivery ends (closing lifecycle, overflow
// or loss of the runner connection).
using TurnMessageQueue = base::Channel<runnerproto::Message>;

// One live runner connection as the providers use it (the gateway's
// connection implements it).
class RunnerConn {
 public:
  virtual ~RunnerConn() = default;
  // A JSON-RPC request; the reply's result.
  virtual base::Result<Json> Call(const base::Context& ctx, std::string_view method,
                                  const Json& params) = 0;
  // Opens the delivery of `turn_id` (stopping an earlier one of the same id)
  // and gives its queue.
  virtual std::shared_ptr<TurnMessageQueue> Register(std::string_view turn_id) = 0;
  // A JSON-RPC notification; the method follows from the record's type.
  virtual base::Status Send(const base::Context& ctx, const runnerproto::Message& message) = 0;
  // Stops and removes the delivery of `turn_id`.
  virtual void Unregister(std::string_view turn_id) = 0;
};

// The live, hello-completed connection of a runner id (the runner registry's
// Resolve), or why there is none. Never waits.
using ResolveFunc =
    std::function<base::Result<std::shared_ptr<RunnerConn>>(std::string_view runner_id)>;

// Makes sure the local runner child runs and has connected.
class RunnerEnsurer {
 public:
  virtual ~RunnerEnsurer() = default;
  virtual base::Status Ensure(const base::Context& ctx) = 0;
};

// Turn dispatch and agent-session control.
class ExecutionProvider {
 public:
  virtual ~ExecutionProvider() = default;
  virtual base::Status Cancel(const base::Context& ctx, const ExecutionTarget& target,
                              std::string_view turn_id) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::ConnectACPSessionRequest& req) = 0;
  virtual base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverACPAuthMethods(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DiscoverACPAuthMethodsRequest& req) = 0;
  // The queue is returned only after "turn/dispatch" was written; when the
  // write fails no delivery stays registered.
  virtual base::Result<std::shared_ptr<TurnMessageQueue>> DispatchTurn(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DispatchTurn& turn) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> GetACPSessionState(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id) = 0;
  virtual base::Status SetACPDebugEnabled(const base::Context& ctx, const ExecutionTarget& target,
                                          bool enabled) = 0;
  virtual base::Status SetACPRuntimeConfig(const base::Context& ctx, const ExecutionTarget& target,
                                           const runnerproto::SetACPRuntimeConfigRequest& req) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionConfigOption(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view config_id, std::string_view value) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionMode(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view mode_id) = 0;
  virtual base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionModel(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view model_id) = 0;
  virtual base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::StopACPProcessRequest& req) = 0;
};

// Gives up the delivery of a dispatched turn whose runner will not end it
// (a cancel it ignored): the queue closes and nothing more is kept for the
// turn. Offered by the providers that own a delivery; a no-op when the
// runner or the delivery is gone.
class TurnDeliveryReleaser {
 public:
  virtual ~TurnDeliveryReleaser() = default;
  virtual void ReleaseTurnDelivery(const ExecutionTarget& target, std::string_view turn_id) = 0;
};

// Project, file, git, command, skill, agent, diagnostics and terminal
// operations. Requests are completed on copies, except that GitChatSummaries
// completes the items of the caller's list in place.
class EnvironmentProvider {
 public:
  virtual ~EnvironmentProvider() = default;
  using Ctx = base::Context;
  using Target = ExecutionTarget;
  template <typename T>
  using R = base::Result<T>;

  virtual R<runnerproto::AgentDiscoverResponse> AgentDiscover(
      const Ctx& ctx, const Target& t, const runnerproto::AgentDiscoverRequest& req) = 0;
  virtual R<runnerproto::CommandRunResponse> CommandRun(
      const Ctx& ctx, const Target& t, const runnerproto::CommandRunRequest& req) = 0;
  virtual R<runnerproto::GitWorktreeCreateResponse> CreateWorktree(
      const Ctx& ctx, const Target& t, const runnerproto::GitWorktreeCreateRequest& req) = 0;
  virtual R<runnerproto::DiagnosticsProcessesResponse> DiagnosticsProcesses(
      const Ctx& ctx, const Target& t, const runnerproto::DiagnosticsProcessesRequest& req) = 0;
  virtual R<runnerproto::ProjectDiscoverResponse> DiscoverProject(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectDiscoverRequest& req) = 0;
  virtual R<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const Ctx& ctx, const Target& t, const runnerproto::EnvironmentCapabilitiesRequest& req) = 0;
  virtual R<runnerproto::FSListResponse> FSList(const Ctx& ctx, const Target& t,
                                                const runnerproto::FSListRequest& req) = 0;
  virtual R<runnerproto::FSRawReadResponse> FSRawRead(const Ctx& ctx, const Target& t,
                                                      const runnerproto::FSRawReadRequest& req) = 0;
  virtual R<runnerproto::FSReadResponse> FSRead(const Ctx& ctx, const Target& t,
                                                const runnerproto::FSReadRequest& req) = 0;
  virtual R<runnerproto::FSSearchResponse> FSSearch(const Ctx& ctx, const Target& t,
                                                    const runnerproto::FSSearchRequest& req) = 0;
  virtual R<runnerproto::FSStatResponse> FSStat(const Ctx& ctx, const Target& t,
                                                const runnerproto::FSStatRequest& req) = 0;
  virtual R<runnerproto::FSWriteResponse> FSWrite(const Ctx& ctx, const Target& t,
                                                  const runnerproto::FSWriteRequest& req) = 0;
  // The items of `req` are completed in place.
  virtual R<runnerproto::GitChatSummariesResponse> GitChatSummaries(
      const Ctx& ctx, const Target& t, runnerproto::GitChatSummariesRequest& req) = 0;
  virtual R<runnerproto::GitCommitFilesResponse> GitCommitFiles(
      const Ctx& ctx, const Target& t, const runnerproto::GitCommitFilesRequest& req) = 0;
  virtual R<runnerproto::GitDiffResponse> GitDiff(const Ctx& ctx, const Target& t,
                                                  const runnerproto::GitDiffRequest& req) = 0;
  virtual R<runnerproto::GitHistoryResponse> GitHistory(
      const Ctx& ctx, const Target& t, const runnerproto::GitHistoryRequest& req) = 0;
  virtual R<runnerproto::GitStageResponse> GitStage(const Ctx& ctx, const Target& t,
                                                    const runnerproto::GitStageRequest& req) = 0;
  virtual R<runnerproto::GitStatusResponse> GitStatus(const Ctx& ctx, const Target& t,
                                                      const runnerproto::GitStatusRequest& req) = 0;
  virtual R<runnerproto::ProjectMaterializeResponse> MaterializeProject(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectMaterializeRequest& req) = 0;
  virtual R<runnerproto::ProjectProbeResponse> ProbeProject(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectProbeRequest& req) = 0;
  virtual R<runnerproto::ProjectTasksReadResponse> ReadProjectTasks(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectTasksReadRequest& req) = 0;
  virtual R<runnerproto::GitWorktreeRemoveResponse> RemoveWorktree(
      const Ctx& ctx, const Target& t, const runnerproto::GitWorktreeRemoveRequest& req) = 0;
  virtual R<runnerproto::SkillInstallResponse> SkillInstall(
      const Ctx& ctx, const Target& t, const runnerproto::SkillInstallRequest& req) = 0;
  virtual R<runnerproto::SkillListResponse> SkillList(const Ctx& ctx, const Target& t,
                                                      const runnerproto::SkillListRequest& req) = 0;
  virtual R<runnerproto::SkillResolveResponse> SkillResolve(
      const Ctx& ctx, const Target& t, const runnerproto::SkillResolveRequest& req) = 0;
  virtual R<runnerproto::TerminalCloseResponse> TerminalClose(
      const Ctx& ctx, const Target& t, const runnerproto::TerminalCloseRequest& req) = 0;
  virtual base::Status TerminalInput(const Ctx& ctx, const Target& t,
                                     const runnerproto::TerminalInput& msg) = 0;
  virtual R<runnerproto::TerminalOpenResponse> TerminalOpen(
      const Ctx& ctx, const Target& t, const runnerproto::TerminalOpenRequest& req) = 0;
  virtual base::Status TerminalResize(const Ctx& ctx, const Target& t,
                                      const runnerproto::TerminalResize& msg) = 0;
  virtual R<runnerproto::ProjectTasksWriteResponse> WriteProjectTasks(
      const Ctx& ctx, const Target& t, const runnerproto::ProjectTasksWriteRequest& req) = 0;
};

// An environment provider whose every operation reaches the one local
// runner on the server's own machine, so callers may read process
// diagnostics and path hints locally.
class LocalEnvironmentProvider : public EnvironmentProvider {
 public:
  virtual bool IsSingleRunnerLocal() = 0;
};

// The provider and completed target that serve exact-path host files.
struct HostFileTarget {
  EnvironmentProvider* provider = nullptr;  // borrowed; lives as long as the server
  ExecutionTarget target;
};

// Offered by environment providers that can serve host files; the file
// routes ask for it at run time.
class HostFileTargetResolver {
 public:
  virtual ~HostFileTargetResolver() = default;
  // An error when the session does not run locally.
  virtual base::Result<HostFileTarget> ResolveHostFileTarget(const base::Context& ctx,
                                                             const ExecutionTarget& target) = 0;
};

// Offered by environment providers that choose the runner call by call:
// the target a terminal keeps from its open to its close, so its input,
// resize and close go to the same runner without choosing again.
class TerminalExecutionTargetResolver {
 public:
  virtual ~TerminalExecutionTargetResolver() = default;
  virtual base::Result<ExecutionTarget> ResolveTerminalExecutionTarget(
      const base::Context& ctx, const ExecutionTarget& target) = 0;
};

// Completes a requested target into one that names a ready remote runner
// (runner id, environment id, workdir).
class RemoteTargetResolver {
 public:
  virtual ~RemoteTargetResolver() = default;
  virtual base::Result<ExecutionTarget> ResolveExecutionTarget(const base::Context& ctx,
                                                               const ExecutionTarget& target) = 0;
};

// An environment provider with the optional abilities it offers, each a port
// of its own. The composition root fills them where it makes the providers
// and hands each caller the one it uses, so wrapping the provider in another
// cannot silently take an ability away (as asking the value for it would).
// EnvironmentProviderPortsOf fills them from a provider of known type.
struct EnvironmentProviderPorts {
  std::shared_ptr<EnvironmentProvider> provider;
  // Every operation reaches the one local runner on this machine.
  std::shared_ptr<LocalEnvironmentProvider> local;
  std::shared_ptr<HostFileTargetResolver> host_files;
  // A provider that picks the runner call by call fixes a terminal's.
  std::shared_ptr<TerminalExecutionTargetResolver> terminal_targets;
};

// The ports `provider`'s own type offers, decided at compile time.
template <typename P>
EnvironmentProviderPorts EnvironmentProviderPortsOf(const std::shared_ptr<P>& provider) {
  EnvironmentProviderPorts out{.provider = provider};
  if constexpr (std::is_convertible_v<P*, LocalEnvironmentProvider*>) out.local = provider;
  if constexpr (std::is_convertible_v<P*, HostFileTargetResolver*>) out.host_files = provider;
  if constexpr (std::is_convertible_v<P*, TerminalExecutionTargetResolver*>) {
    out.terminal_targets = provider;
  }
  return out;
}

// A steering attempt's receipt, always given, and why no sound receipt came
// from the runner (ok when one did, and when the provider cannot steer).
struct TurnSteerResult {
  runnerproto::TurnSteerReceipt receipt;
  base::Status status;
};

class SteeringProvider {
 public:
  virtual ~SteeringProvider() = default;
  virtual TurnSteerResult SteerTurn(const base::Context& ctx, const ExecutionTarget& target,
                                    const runnerproto::TurnSteerRequest& req) = 0;
};

// An execution provider with the optional abilities it offers, each a port
// of its own, filled where the providers are made and handed to the router,
// the reply handler and the steering routes: a wrapper around the provider
// cannot silently take steering or the delivery release away.
// ExecutionProviderPortsOf fills them from a provider of known type.
struct ExecutionProviderPorts {
  std::shared_ptr<ExecutionProvider> provider;
  std::shared_ptr<SteeringProvider> steering;      // none: turns run unsteered
  std::shared_ptr<TurnDeliveryReleaser> delivery;  // none: nothing to give up
};

// The ports `provider`'s own type offers, decided at compile time.
template <typename P>
ExecutionProviderPorts ExecutionProviderPortsOf(const std::shared_ptr<P>& provider) {
  ExecutionProviderPorts out{.provider = provider};
  if constexpr (std::is_convertible_v<P*, SteeringProvider*>) out.steering = provider;
  if constexpr (std::is_convertible_v<P*, TurnDeliveryReleaser*>) out.delivery = provider;
  return out;
}

}  // namespace velmora::execprovider
