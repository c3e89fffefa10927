// The cloud mode's one environment provider: each runner operation goes to
// the local runner or to a cloud sandbox's runner, chosen call by call from
// the operation's target and the execution plane's records.
//
//   auto env = newBindingAwareEnvironmentProvider(local, remote, remote,
//                                                 ExecutionTargetLookupsOf(repository));
//   auto listing = env->FSList(ctx, executionTargetForSessionRequest(r, &res), req);
//
// The pick: a target that names an environment or a runner other than
// "local" goes to the remote provider as it is; a target without account,
// workspace, project or session runs locally without a lookup; otherwise
// the session's or chat's active execution target intent decides (local,
// or the intent's cloud environment), or, with binding lookups only,
// the chat's or session's binding (none: local). Without an
// active intent a session's operations are refused with "execution target
// intent is missing": no operation falls back to the local runner. Each
// lookup is a port of its own (ExecutionTargetLookups), built where the
// repository is at hand.
//
// Thread-safety: immutable after construction; no lock; any number of
// concurrent calls. Each call makes at most one store read before it
// forwards, and nothing is cached.
#pragma once

#include <memory>
#include <string>

#include "api/serving/execution_plane_ports.h"
#include "base/context.h"
#include "base/error.h"
#include "execprovider/interfaces.h"

namespace velmora::api {

// The provider a pick chose is absent.
inline const base::Error ErrEnvironmentProviderUnavailable =
    base::Error::New("environment provider is unavailable");

// What a pick chose: the provider to call and the target to hand it.
struct PickedEnvironmentTarget {
  execprovider::EnvironmentProvider* provider = nullptr;  // borrowed from the picker
  execprovider::ExecutionTarget target;
};

// The binding-aware provider as a concrete type, for callers (tests and
// benchmarks) that look at the pick itself; the server holds it as an
// EnvironmentProvider.
class BindingAwareEnvironmentProvider;

// Never fails. `local`, `remote`, `remote_targets` and each lookup may be
// absent. `remote_targets` completes the targets picked for `remote` (the
// remote provider itself, or whatever completes its targets when it is
// wrapped).
std::shared_ptr<BindingAwareEnvironmentProvider> newBindingAwareEnvironmentProvider(
    std::shared_ptr<execprovider::EnvironmentProvider> local,
    std::shared_ptr<execprovider::EnvironmentProvider> remote,
    std::shared_ptr<execprovider::RemoteTargetResolver> remote_targets,
    ExecutionTargetLookups lookups);

class BindingAwareEnvironmentProvider final : public execprovider::EnvironmentProvider,
                                              public execprovider::HostFileTargetResolver,
                                              public execprovider::TerminalExecutionTargetResolver {
 public:
  BindingAwareEnvironmentProvider(
      std::shared_ptr<execprovider::EnvironmentProvider> local,
      std::shared_ptr<execprovider::EnvironmentProvider> remote,
      std::shared_ptr<execprovider::RemoteTargetResolver> remote_targets,
      ExecutionTargetLookups lookups);

  // The provider and trimmed target an operation on `target` goes to, or
  // why none: the lookup's error, the intent's refusal, or
  // ErrEnvironmentProviderUnavailable.
  base::Result<PickedEnvironmentTarget> pick(const Ctx& ctx, const Target& target) const;

  // A session whose pick is the local runner: that provider and target;
  // anything else is refused with execprovider::ErrHostFilesRequireLocal.
  base::Result<execprovider::HostFileTarget> ResolveHostFileTarget(const Ctx& ctx,
                                                                   const Target& target) override;
  // The picked target, completed by the remote targets port when the pick
  // is the remote provider (a cloud terminal keeps its sandbox runner and
  // workdir).
  base::Result<Target> ResolveTerminalExecutionTarget(const Ctx& ctx,
                                                      const Target& target) override;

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

 private:
  base::Result<PickedEnvironmentTarget> chooseLocal(Target t) const;
  base::Result<PickedEnvironmentTarget> chooseRemote(Target t) const;
  base::Result<PickedEnvironmentTarget> byIntent(const Ctx& ctx, Target t) const;
  base::Result<PickedEnvironmentTarget> byBinding(const Ctx& ctx, Target t) const;

  const std::shared_ptr<execprovider::EnvironmentProvider> local_;
  const std::shared_ptr<execprovider::EnvironmentProvider> remote_;
  const std::shared_ptr<execprovider::RemoteTargetResolver> remote_targets_;
  const ExecutionTargetLookups lookups_;
};

}  // namespace velmora::api
