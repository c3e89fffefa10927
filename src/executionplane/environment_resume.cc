// Ensuring and resuming a chat's environment before its turn runs: the
// provider's view of the sandbox, a lapsed lease refreshed, a paused sandbox
// resumed, and a runner that does not come back restarted under its own id.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "executionplane/environment_service.h"

namespace velmora::executionplane {
namespace {

// How long a resume waits for the runner to dial back on its own before it
// starts a new one. A runner started with an admission redials within about
// half a second once its connection is gone.
constexpr std::chrono::seconds kResumeRunnerReadyWait{10};

// Reason codes stored with the status changes of ensure and resume.
constexpr std::string_view kCodeProviderPaused = "provider_paused";
constexpr std::string_view kCodeProviderUnavailableState = "provider_unavailable_state";
// Goes with the status orphaned, when the backend says that the sandbox no longer exists. The next
// code, resume_failed, goes with paused instead, which leaves the environment open to another
// resume.
constexpr std::string_view kCodeSandboxMissing = "sandbox_missing";
constexpr std::string_view kCodeResumeFailed = "resume_failed";
constexpr std::string_view kCodeResumeRequested = "resume_requested";
constexpr std::string_view kCodeResumeReady = "resume_ready";
constexpr std::string_view kCodeLeaseRefreshFailed = "resume_lease_refresh_failed";
constexpr std::string_view kCodeRunnerResetFailed = "resume_runner_reset_failed";
constexpr std::string_view kCodeRunnerNotReady = "resume_runner_not_ready";
constexpr std::string_view kCodeRunnerBootstrapFailed = "resume_runner_bootstrap_failed";
// Used when replacing the runner of an environment that was already ready. On the resume path a
// failed restart is stored under the code of the wait or bootstrap step that led to it.
constexpr std::string_view kCodeRunnerRestartFailed = "resume_runner_restart_failed";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
bool IsZero(TimePoint t) { return t == TimePoint{}; }

// A zero time never counts as expired.
bool Lapsed(TimePoint expires_at, TimePoint now) {
  // The moment of expiry itself counts as lapsed: a lease until 12:00:00 is still good at 11:59:59
  // and gone at 12:00:00.
  return !IsZero(expires_at) && !(expires_at > now);
}

// "<sentinel text>: <detail>", still recognisable as the sentinel.
base::Error Detailed(const base::Error& sentinel, std::string_view detail) {
  return base::Error::WithCause(sentinel.message() + ": " + std::string(detail), sentinel);
}

// The cause alone, or the cause followed by the step errors.
base::Error JoinAfter(const base::Error& cause, const std::vector<base::Error>& more) {
  if (more.empty()) return cause;
  std::vector<base::Error> all{cause};
  all.insert(all.end(), more.begin(), more.end());
  return base::Error::Join(all);
}

// The provider's view of one sandbox.
struct ProviderStatus {
  // Separates "the provider said nothing" from a reported status; status has a meaning only while
  // this is true.
  bool listed = false;
  std::string status;
};

}  // namespace

// Serialises ensure and resume for one environment, while different environments proceed side by
// side. resume_locks_mu_ guards only the map lookup and is released before the wait on the
// environment's own mutex, so one slow resume does not block the others. The mutex sits behind a
// unique_ptr, so its address holds when the map grows. A blank id yields a lock that owns nothing,
// which is why callers reject blank ids first.
std::unique_lock<std::mutex> EnvironmentService::lockEnvironmentResume(
    std::string_view environment_id) {
  std::string id(base::TrimSpace(environment_id));
  if (id.empty()) return {};
  std::mutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> g(resume_locks_mu_);
    auto& slot = resume_locks_[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

// Takes the environment's lock and hands over to the Locked variant. That variant may go on into
// the resume, which therefore has to be called in its Locked form too: taking the same std::mutex
// twice on one thread is undefined behaviour.
base::Result<EnvironmentInstance> EnvironmentService::EnsureEnvironmentReadyForChat(
    const base::Context& ctx, const ResumeEnvironmentRequest& request) {
  if (!o_.repository || !o_.backend) return base::Fail(ErrEnvironmentServiceNotConfigured);
  if (Blank(request.environment_id)) return base::Fail(ErrTargetSelectorIncomplete);
  auto lock = lockEnvironmentResume(request.environment_id);
  return ensureEnvironmentReadyForChatLocked(ctx, request);
}

// Demands a resume outright, where EnsureEnvironmentReadyForChat first decides whether one is
// needed. An environment that is ready with a connected runner is refused here with
// ErrEnvironmentNotPaused.
base::Result<EnvironmentInstance> EnvironmentService::ResumeEnvironmentForChat(
    const base::Context& ctx, const ResumeEnvironmentRequest& request) {
  if (!o_.repository || !o_.backend || !o_.runners) {
    return base::Fail(ErrEnvironmentServiceNotConfigured);
  }
  if (Blank(request.environment_id)) return base::Fail(ErrTargetSelectorIncomplete);
  auto lock = lockEnvironmentResume(request.environment_id);
  return resumeEnvironmentForChatLocked(ctx, request);
}

EnvironmentPreparationEvent EnvironmentService::resumeEvent(
    const EnvironmentInstance& env, const ResumeEnvironmentRequest& request) const {
  return {.account_id = env.account_id,
          .workspace_id = env.workspace_id,
          .workspace_project_id = env.workspace_project_id,
          .session_id = base::Trimmed(request.session_id),
          .chat_id = base::Trimmed(request.chat_id),
          .environment_id = env.id,
          .runner_id = env.runner_id,
          .sandbox_id = env.sandbox_id,
          .operation = std::string(kPreparationOperationResume)};
}

// Either lease can make the answer true: the environment's own or the one on its runner's record.
// A blank runner id or a failed runner lookup counts as not expired, so an error here does not
// trigger a refresh by itself.
bool EnvironmentService::environmentDispatchLeaseExpired(const base::Context& ctx,
                                                         const EnvironmentInstance& env) const {
  const TimePoint wall = std::chrono::system_clock::now();
  if (Lapsed(env.lease_expires_at, wall)) return true;
  if (Blank(env.runner_id)) return false;
  auto runner = o_.repository->GetRunner(ctx, base::TrimSpace(env.runner_id));
  return runner && Lapsed(runner->lease_expires_at, wall);
}

// Goes by the stored runner status alone and does not ask the live connection. A failed lookup
// answers false, so a repository error is not taken for a disconnected runner.
bool EnvironmentService::environmentRunnerDurablyDisconnected(
    const base::Context& ctx, const EnvironmentInstance& env) const {
  if (Blank(env.runner_id)) return false;
  auto runner = o_.repository->GetRunner(ctx, base::TrimSpace(env.runner_id));
  return runner && runner->status == kRunnerStatusDisconnected;
}

// Says whether a turn can go to the runner now. The record must belong to this very environment,
// account, workspace and sandbox, be connected with an accepted hello and at least one capability,
// and both leases must not have lapsed. Any lookup failure answers false. With require_bootstrap
// false, the caller learns whether only the bootstrap confirmation is outstanding.
bool EnvironmentService::runnerReadyForDispatch(const base::Context& ctx,
                                                const EnvironmentInstance& env,
                                                bool require_bootstrap) const {
  if (Blank(env.runner_id)) return false;
  auto runner = o_.repository->GetRunner(ctx, base::TrimSpace(env.runner_id));
  if (!runner) return false;
  if (runner->environment_id != env.id || runner->account_id != env.account_id ||
      runner->workspace_id != env.workspace_id || runner->sandbox_id != env.sandbox_id) {
    return false;
  }
  if (runner->status != kRunnerStatusConnected || IsZero(runner->hello_accepted_at) ||
      runner->accepted_capabilities.empty()) {
    return false;
  }
  if (require_bootstrap && IsZero(runner->bootstrap_ready_at)) return false;
  const TimePoint wall = std::chrono::system_clock::now();
  if (Lapsed(env.lease_expires_at, wall) || Lapsed(runner->lease_expires_at, wall)) return false;
  // The live check comes last, after the stored state has passed. Without a configured checker the
  // stored state decides alone.
  return !o_.readiness_checker || o_.readiness_checker->RunnerReady(ctx, runner->id);
}

base::Status EnvironmentService::resetRunnerConnection(const base::Context& ctx,
                                                       const std::string& runner_id) const {
  // The resetter is optional; without one the step counts as done, and callers go on to mark the
  // runner disconnected.
  if (!o_.connection_resetter) return base::Ok();
  return o_.connection_resetter->ResetRunnerConnection(ctx, runner_id);
}

// Runs with the environment's lock held and picks the mildest step that makes the environment
// usable: return it as it is, confirm a reconnected runner, restart the runner, or resume the
// sandbox. The stored status is consulted first, then the provider, then the leases, then the
// runner.
base::Result<EnvironmentInstance> EnvironmentService::ensureEnvironmentReadyForChatLocked(
    const base::Context& ctx, const ResumeEnvironmentRequest& request) {
  VM_ASSIGN_OR_RETURN(EnvironmentInstance env,
                      o_.repository->GetEnvironment(ctx, base::TrimSpace(request.environment_id)));
  // A disconnected runner takes the resume path whatever the environment's status is; the resume
  // then refuses statuses other than paused and ready.
  if (env.status == kEnvironmentStatusPaused || environmentRunnerDurablyDisconnected(ctx, env)) {
    return resumeEnvironmentForChatLocked(ctx, request);
  }
  if (env.status != kEnvironmentStatusReady) return base::Fail(ErrEnvironmentNotReady);

  // The provider's word on the sandbox. A sandbox it does not list, or a
  // list that failed, tells nothing: the environment is taken as running.
  ProviderStatus provider;
  if (!Blank(env.sandbox_id)) {
    auto listed = o_.backend->List(ctx, {.account_id = env.account_id,
                                         .workspace_id = env.workspace_id,
                                         .workspace_project_id = env.workspace_project_id});
    if (listed) {
      const std::string want = base::Trimmed(env.sandbox_id);
      for (const SandboxInstance& sb : *listed) {
        if (base::TrimSpace(sb.id) == want) {
          provider = {.listed = true, .status = sb.status};
          break;
        }
      }
    }
  }
  const TimePoint at = now();
  // The stored status must change to paused before the resume starts, because the resume reads the
  // environment again and would refuse one that is ready with a connected runner.
  if (provider.listed && provider.status == kEnvironmentStatusPaused) {
    VM_RETURN_IF_ERROR(o_.repository->UpdateEnvironmentStatus(
        ctx, env.id, kEnvironmentStatusPaused, kCodeProviderPaused,
        "sandbox paused outside Velmora", at));
    return resumeEnvironmentForChatLocked(ctx, request);
  }
  // Listed, but neither paused nor ready: the environment is written off as orphaned, and later
  // calls stop at the stored status unless the runner is recorded as disconnected.
  if (provider.listed && provider.status != kEnvironmentStatusReady) {
    VM_RETURN_IF_ERROR(o_.repository->UpdateEnvironmentStatus(
        ctx, env.id, kEnvironmentStatusOrphaned, kCodeProviderUnavailableState,
        fmt::format("provider reported sandbox status {}", base::Quote(provider.status)), at));
    return base::Fail(ErrEnvironmentNotReady);
  }

  // The refresh has to come before the readiness checks, since runnerReadyForDispatch refuses a
  // runner whose lease, or whose environment's lease, has lapsed.
  if (environmentDispatchLeaseExpired(ctx, env)) {
    VM_ASSIGN_OR_RETURN(env, refreshEnvironmentLeaseFromBackend(ctx, env));
  }
  if (runnerReadyForDispatch(ctx, env, /*require_bootstrap=*/true)) return env;
  const EnvironmentPreparationEvent event = resumeEvent(env, request);
  // A runner that dialled back by itself after a lost connection is
  // connected again but not yet confirmed; confirming it keeps its agents,
  // where a restart would end them.
  if (runnerReadyForDispatch(ctx, env, /*require_bootstrap=*/false) &&
      requireRunnerBootstrapCapability(ctx, env.runner_id) &&
      o_.repository->MarkRunnerBootstrapReady(ctx, env.runner_id, now())) {
    return env;
  }
  return restartRunnerForReadyEnvironmentLocked(ctx, env, event);
}

// Runs with the environment's lock held. It resumes the sandbox, renews the lease, stores the
// status resuming, drops the old runner connection and waits for the runner to return, restarting
// it if it does not. Most failures after the sandbox is up go through pauseEnvironmentForRetry, so
// that a later turn can try again from paused.
base::Result<EnvironmentInstance> EnvironmentService::resumeEnvironmentForChatLocked(
    const base::Context& ctx, const ResumeEnvironmentRequest& request) {
  // Needed although ResumeEnvironmentForChat checks it too: EnsureEnvironmentReadyForChat gets
  // here without having looked at runners.
  if (!o_.runners) return base::Fail(ErrEnvironmentServiceNotConfigured);
  VM_ASSIGN_OR_RETURN(EnvironmentInstance env,
                      o_.repository->GetEnvironment(ctx, base::TrimSpace(request.environment_id)));
  // Ready is accepted only together with a disconnected runner, which is how the ensure path
  // arrives here for an environment whose sandbox was not recorded as paused.
  const bool resumable =
      env.status == kEnvironmentStatusPaused ||
      (env.status == kEnvironmentStatusReady && environmentRunnerDurablyDisconnected(ctx, env));
  if (!resumable) {
    return base::Fail(
        Detailed(ErrEnvironmentNotPaused, fmt::format("status is {}", base::Quote(env.status))));
  }
  VM_RETURN_IF_ERROR(ValidateEnvironmentStatusTransition(env.status, kEnvironmentStatusResuming));

  EnvironmentPreparationEvent event = resumeEvent(env, request);
  const TimePoint requested_at = now();
  const TimePoint resume_started = emitPreparationRunning(ctx, kStageSandboxResume, event);
  if (auto st = o_.backend->Resume(ctx, env.sandbox_id); !st) {
    base::Error err = base::Wrap(st.error(), "execution environment: resume sandbox");
    emitPreparationFailed(ctx, kStageSandboxResume, kCodeResumeFailed, resume_started, event);
    // An unavailable provider says nothing about the sandbox, so the stored status stays as it was
    // and the next attempt starts from the same point.
    if (base::Is(err, ErrSandboxProviderUnavailable)) return base::Fail(err);
    // A missing sandbox cannot be resumed later, so the environment becomes orphaned. Any other
    // failure is stored as paused with its message, which keeps it resumable.
    base::Status update =
        base::Is(err, ErrSandboxNotFound)
            ? o_.repository->UpdateEnvironmentStatus(ctx, env.id, kEnvironmentStatusOrphaned,
                                                     kCodeSandboxMissing,
                                                     "sandbox no longer exists in backend", now())
            : o_.repository->UpdateEnvironmentStatus(ctx, env.id, kEnvironmentStatusPaused,
                                                     kCodeResumeFailed, err.message(), now());
    if (!update) return base::Fail(JoinAfter(err, {update.error()}));
    return base::Fail(err);
  }
  // The renewed lease must be in env before any runner work, because a restart copies it into the
  // runner record and the admission request.
  auto refreshed = refreshEnvironmentLeaseFromBackend(ctx, env);
  if (!refreshed) {
    base::Error err =
        base::Wrap(refreshed.error(), "execution environment: refresh resumed sandbox lease");
    emitPreparationFailed(ctx, kStageSandboxResume, kCodeLeaseRefreshFailed, resume_started, event);
    return base::Fail(pauseEnvironmentForRetry(ctx, kCodeLeaseRefreshFailed, err, env));
  }
  env = std::move(*refreshed);
  emitPreparationOK(ctx, kStageSandboxResume, resume_started, event);
  // Written after the lease refresh, which upserts the whole record with the status env had
  // before. The time stored is that of the request, taken before the backend call.
  VM_RETURN_IF_ERROR(o_.repository->UpdateEnvironmentStatus(
      ctx, env.id, kEnvironmentStatusResuming, kCodeResumeRequested,
      "environment resumed to serve a turn", requested_at));
  env.status = std::string(kEnvironmentStatusResuming);

  const TimePoint wait_started = emitPreparationRunning(ctx, kStageRunnerReadyWait, event);
  // For failures where a restart is not tried: the stage is reported as failed and the environment
  // goes back to paused. restartAfter below handles the failures that a new runner may cure.
  auto failWait = [&](std::string_view code, const base::Error& err) {
    emitPreparationFailed(ctx, kStageRunnerReadyWait, code, wait_started, event);
    return base::Fail(pauseEnvironmentForRetry(ctx, code, err, env));
  };
  // The runner gets a fresh connection: the one from before the pause is
  // dead or stale. A runner admitted with a token dials back by itself.
  if (auto st = resetRunnerConnection(ctx, env.runner_id); !st) {
    return failWait(
        kCodeRunnerResetFailed,
        base::Wrap(st.error(), "execution environment: reset runner connection after resume"));
  }
  // Having no runner record is fine, as there is nothing to mark. Other errors stop the resume,
  // since the record could still show the connection from before the pause.
  if (auto st = o_.repository->MarkRunnerDisconnected(ctx, env.runner_id);
      !st && !base::Is(st.error(), ErrEnvironmentNotFound)) {
    return failWait(kCodeRunnerResetFailed, st.error());
  }

  // Only a runner that does not come back within the wait is replaced;
  // replacing one that is still alive would leave two on one workdir.
  auto restartAfter = [&](std::string_view code,
                          const base::Error& err) -> base::Result<EnvironmentInstance> {
    // The failed wait is reported before the restart, which reports the same stage again for the
    // new runner. Listeners may therefore see this stage fail and then succeed within one resume.
    // If the restart fails too, the first error leads and the restart's error is joined to it.
    emitPreparationFailed(ctx, kStageRunnerReadyWait, code, wait_started, event);
    if (auto st = restartRunnerForEnvironment(ctx, env, event); !st) {
      return base::Fail(pauseEnvironmentForRetry(ctx, code, JoinAfter(err, {st.error()}), env));
    }
    return markEnvironmentResumeReady(ctx, env, event);
  };
  // The ten-second limit belongs to wait_ctx alone. A restart that follows runs under ctx, so it
  // is not cut short by the timeout that caused it.
  base::Status waited = [&] {
    auto [wait_ctx, cancel] = base::Context::WithTimeout(ctx, kResumeRunnerReadyWait);
    base::Status st = o_.runners->WaitRunnerReady(wait_ctx, env.runner_id);
    cancel();
    return st;
  }();
  if (!waited) {
    return restartAfter(
        kCodeRunnerNotReady,
        base::Wrap(waited.error(), "execution environment: wait runner ready after resume"));
  }
  // Being connected is not enough: the runner must also pass the bootstrap capability check before
  // it is marked ready. A runner that fails either step is replaced like one that never came back.
  if (auto st = requireRunnerBootstrapCapability(ctx, env.runner_id); !st) {
    return restartAfter(
        kCodeRunnerBootstrapFailed,
        base::Wrap(st.error(), "execution environment: runner bootstrap readiness after resume"));
  }
  if (auto st = o_.repository->MarkRunnerBootstrapReady(ctx, env.runner_id, now()); !st) {
    return restartAfter(kCodeRunnerBootstrapFailed, st.error());
  }
  emitPreparationOK(ctx, kStageRunnerReadyWait, wait_started, event);
  return markEnvironmentResumeReady(ctx, env, event);
}

// Replaces the runner while the sandbox keeps running, so there is no backend resume and no status
// resuming. Once the restart itself has been tried and failed, the sandbox is paused, and the next
// turn comes in through the resume path.
base::Result<EnvironmentInstance> EnvironmentService::restartRunnerForReadyEnvironmentLocked(
    const base::Context& ctx, EnvironmentInstance env, const EnvironmentPreparationEvent& event) {
  if (environmentDispatchLeaseExpired(ctx, env)) {
    VM_ASSIGN_OR_RETURN(env, refreshEnvironmentLeaseFromBackend(ctx, env));
  }
  if (auto st = o_.repository->MarkRunnerDisconnected(ctx, env.runner_id);
      !st && !base::Is(st.error(), ErrEnvironmentNotFound)) {
    return base::Fail(st.error());
  }
  if (auto st = restartRunnerForEnvironment(ctx, env, event); !st) {
    return base::Fail(pauseEnvironmentForRetry(ctx, kCodeRunnerRestartFailed, st.error(), env));
  }
  return markEnvironmentResumeReady(ctx, env, event);
}

// Starts a new runner process under the same runner id. The order matters: old admissions are
// revoked, the connection is reset, the record is rewritten, and only then is a new admission
// minted and the process started. Minting before the revocation could void the new admission as
// well. Errors are returned without pausing anything; both callers do that through
// pauseEnvironmentForRetry.
base::Status EnvironmentService::restartRunnerForEnvironment(
    const base::Context& ctx, const EnvironmentInstance& env,
    const EnvironmentPreparationEvent& event) {
  if (!o_.repository || !o_.backend || !o_.admissions || !o_.runners) {
    return base::Fail(ErrEnvironmentServiceNotConfigured);
  }
  const std::vector<std::string> command = o_.runner_command;
  if (command.empty())
    return base::Fail(Detailed(ErrRunnerNotReady, "runner command is not configured"));

  // The earlier runner's admissions go first: if it is still alive, its next
  // dial is refused and it ends, instead of serving next to its successor.
  if (o_.admission_revoker) {
    if (auto revoked =
            o_.admission_revoker->RevokeRunnerAdmissionsForEnvironment(ctx, env.id, now());
        !revoked) {
      return base::Fail(base::Wrap(
          revoked.error(), "execution environment: revoke runner admissions before restart"));
    }
  }
  if (auto st = resetRunnerConnection(ctx, env.runner_id); !st) {
    return base::Fail(
        base::Wrap(st.error(), "execution environment: reset runner connection before restart"));
  }
  if (auto st = o_.repository->MarkRunnerDisconnected(ctx, env.runner_id);
      !st && !base::Is(st.error(), ErrEnvironmentNotFound)) {
    return st;
  }
  // The record is built afresh and not edited, so the hello time, capabilities and bootstrap time
  // of the earlier runner are not carried over. The new runner has to earn each of them before
  // runnerReadyForDispatch accepts it.
  VM_RETURN_IF_ERROR(o_.repository->UpsertRunner(
      ctx, RunnerInstance{.id = env.runner_id,
                          .environment_id = env.id,
                          .account_id = env.account_id,
                          .workspace_id = env.workspace_id,
                          .sandbox_id = env.sandbox_id,
                          .status = std::string(kRunnerStatusConnecting),
                          .lease_expires_at = env.lease_expires_at}));

  const TimePoint admission_started =
      emitPreparationRunning(ctx, kStageIssuingRunnerAdmission, event);
  const RunnerAdmissionRequest admission{
      .account_id = env.account_id,
      .workspace_id = env.workspace_id,
      .workspace_project_id = env.workspace_project_id,
      .environment_id = env.id,
      .runner_id = env.runner_id,
      .sandbox_id = env.sandbox_id,
      .lease_expires_at = env.lease_expires_at,
      .reuse_policy = std::string(kReuseSameRunnerUntilLeaseExpires),
      .reconnect_policy = std::string(kReconnectSameLeaseUntilExpires),
      .replacement_policy = std::string(kReplacementReplaceDisconnectedSameEnvironment)};
  auto grant = o_.admissions->MintRunnerAdmission(ctx, admission);
  if (!grant) {
    emitPreparationFailed(ctx, kStageIssuingRunnerAdmission, "admission_failed", admission_started,
                          event);
    return base::Fail(
        base::Wrap(grant.error(), "execution environment: mint runner admission after resume"));
  }
  // The trimmed copy serves only the emptiness test; the runner is handed the token as it was
  // granted.
  const std::string token = base::Trimmed(grant->token);
  if (token.empty()) {
    emitPreparationFailed(ctx, kStageIssuingRunnerAdmission, "admission_empty_token",
                          admission_started, event);
    return base::Fail(
        Detailed(ErrRunnerAdmissionRejected, "runner admission returned empty token"));
  }
  auto url = runnerAdmissionEngineWebSocketURL(o_.engine_websocket_url, admission);
  if (!url) {
    emitPreparationFailed(ctx, kStageIssuingRunnerAdmission, "admission_url_failed",
                          admission_started, event);
    return base::Fail(url.error());
  }
  emitPreparationOK(ctx, kStageIssuingRunnerAdmission, admission_started, event);

  const TimePoint start_started = emitPreparationRunning(ctx, kStageRunnerProcessStart, event);
  std::map<std::string, std::string> environment{{"VELMORA_RUNNER_STDOUT_ERRORS", "1"},
                                                 {"VELMORA_RUNNER_TOKEN", grant->token}};
  // An empty URL is not an error: the variable is left out of the runner's environment and the
  // start goes on.
  if (!url->empty()) environment["VELMORA_ENGINE_WS_URL"] = *url;
  if (!env.runner_id.empty()) environment["VELMORA_RUNNER_ID"] = env.runner_id;
  // A successful return means only that the process was launched. Whether the runner works is
  // settled by the wait and the bootstrap check below.
  auto started = o_.backend->RunBackground(ctx, env.sandbox_id,
                                           {.command = command,
                                            .environment = std::move(environment),
                                            .timeout = o_.command_timeout,
                                            .purpose = "velmora-runner"});
  if (!started) {
    emitPreparationFailed(ctx, kStageRunnerProcessStart, "runner_start_failed", start_started,
                          event);
    return base::Fail(
        base::Wrap(started.error(), "execution environment: restart runner after resume"));
  }
  emitPreparationOK(ctx, kStageRunnerProcessStart, start_started, event);

  const TimePoint wait_started = emitPreparationRunning(ctx, kStageRunnerReadyWait, event);
  // This wait has no limit of its own, unlike the one after a resume; it lasts as long as ctx and
  // WaitRunnerReady allow.
  if (auto st = o_.runners->WaitRunnerReady(ctx, env.runner_id); !st) {
    emitPreparationFailed(ctx, kStageRunnerReadyWait, kCodeRunnerNotReady, wait_started, event);
    return base::Fail(base::Wrap(st.error(), "execution environment: wait restarted runner ready"));
  }
  if (auto st = requireRunnerBootstrapCapability(ctx, env.runner_id); !st) {
    emitPreparationFailed(ctx, kStageRunnerReadyWait, kCodeRunnerBootstrapFailed, wait_started,
                          event);
    return base::Fail(
        base::Wrap(st.error(), "execution environment: restarted runner bootstrap readiness"));
  }
  if (auto st = o_.repository->MarkRunnerBootstrapReady(ctx, env.runner_id, now()); !st) {
    emitPreparationFailed(ctx, kStageRunnerReadyWait, kCodeRunnerBootstrapFailed, wait_started,
                          event);
    return st;
  }
  emitPreparationOK(ctx, kStageRunnerReadyWait, wait_started, event);
  return base::Ok();
}

// Connects to the sandbox and copies the lease it reports to the environment record and then to
// the runner record. Both must agree, because dispatch is refused when either has lapsed. The
// caller's env is not touched; the updated copy is returned and has to be assigned.
base::Result<EnvironmentInstance> EnvironmentService::refreshEnvironmentLeaseFromBackend(
    const base::Context& ctx, EnvironmentInstance env) {
  if (!o_.repository || !o_.backend) return base::Fail(ErrEnvironmentServiceNotConfigured);
  auto sb = o_.backend->Connect(ctx, env.sandbox_id);
  if (!sb) return base::Fail(base::Wrap(sb.error(), "connect sandbox {}", env.sandbox_id));
  const TimePoint at = now();
  // A backend that reports no lease is tolerated while the stored one still holds, and nothing is
  // written then. A stored zero time passes as well, since Lapsed never treats it as expired.
  if (IsZero(sb->lease_expires_at)) {
    if (!Lapsed(env.lease_expires_at, at)) return env;
    return base::Fail(
        Detailed(ErrEnvironmentNotReady,
                 fmt::format("backend returned no lease for resumed sandbox {}", env.sandbox_id)));
  }
  // A lease ending exactly now is refused too, so the stored lease is never replaced by one that
  // has already run out.
  if (!(sb->lease_expires_at > at)) {
    return base::Fail(Detailed(
        ErrEnvironmentNotReady,
        fmt::format("backend returned expired lease for resumed sandbox {}", env.sandbox_id)));
  }
  env.lease_expires_at = sb->lease_expires_at;
  if (!Blank(sb->template_id)) env.template_id = sb->template_id;
  env.updated_at = at;
  VM_RETURN_IF_ERROR(o_.repository->UpsertEnvironment(ctx, env));

  auto runner = o_.repository->GetRunner(ctx, env.runner_id);
  if (!runner) {
    // An environment without a runner record is still refreshed. Any other lookup error is
    // returned, although the environment's new lease has been stored by then.
    if (base::Is(runner.error(), ErrEnvironmentNotFound)) return env;
    return base::Fail(runner.error());
  }
  runner->lease_expires_at = env.lease_expires_at;
  // Only a blank sandbox id is filled in. A different one is kept, and runnerReadyForDispatch then
  // refuses that runner.
  if (Blank(runner->sandbox_id)) runner->sandbox_id = env.sandbox_id;
  VM_RETURN_IF_ERROR(o_.repository->UpsertRunner(ctx, *runner));
  return env;
}

// Takes the environment back to paused after a failed resume or restart and always returns an
// error, with cause first. Each step is tried even if the one before it failed: if the sandbox
// cannot be paused, the record still says paused, so the next turn resumes it. Failed steps are
// joined to the cause and do not replace it.
base::Error EnvironmentService::pauseEnvironmentForRetry(const base::Context& ctx,
                                                         std::string_view code,
                                                         const base::Error& cause,
                                                         const EnvironmentInstance& env) {
  std::vector<base::Error> steps;
  if (auto st = o_.backend->Pause(ctx, env.sandbox_id); !st) {
    steps.push_back(base::Wrap(st.error(), "pause sandbox for retry"));
  }
  if (auto st = o_.repository->UpdateEnvironmentStatus(ctx, env.id, kEnvironmentStatusPaused, code,
                                                       cause.message(), now());
      !st) {
    steps.push_back(base::Wrap(st.error(), "mark environment paused"));
  }
  if (auto st = o_.repository->MarkRunnerDisconnected(ctx, env.runner_id);
      !st && !base::Is(st.error(), ErrEnvironmentNotFound)) {
    steps.push_back(base::Wrap(st.error(), "mark runner disconnected"));
  }
  return JoinAfter(cause, steps);
}

// The common end of a resume and a restart. The stored status changes first, and the ready event
// goes out only once that has succeeded, so listeners are not told of a state that was not saved.
base::Result<EnvironmentInstance> EnvironmentService::markEnvironmentResumeReady(
    const base::Context& ctx, EnvironmentInstance env, const EnvironmentPreparationEvent& event) {
  const TimePoint at = now();
  VM_RETURN_IF_ERROR(o_.repository->UpdateEnvironmentStatus(ctx, env.id, kEnvironmentStatusReady,
                                                            kCodeResumeReady, "", at));
  emitPreparationOK(ctx, kStageReady, at, event);
  env.status = std::string(kEnvironmentStatusReady);
  // The returned copy mirrors what was just stored: the failure code field carries resume_ready on
  // success, with an empty message. A non-empty code is therefore no sign of failure.
  env.failure_code = std::string(kCodeResumeReady);
  env.failure_message.clear();
  env.updated_at = at;
  return env;
}

}  // namespace velmora::executionplane
