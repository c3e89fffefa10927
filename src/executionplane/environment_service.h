// The environment service: turns a workspace project into a running cloud
// execution environment (a sandbox, an admitted runner inside it that dialled
// back, the project cloned into it) and makes an existing environment usable
// again for a chat's turn (ensure and resume, restarting its runner when it is
// gone).
//
//   auto svc = std::make_shared<EnvironmentService>(EnvironmentServiceOptions{
//       .repository = repo, .admissions = repo, .admission_revoker = repo,
//       .backend = backend, .runners = waiter, .readiness_checker = waiter,
//       .connection_resetter = waiter, .runner = local_provider,
//       .materializer = materializer, .progress = publish});
//   VM_ASSIGN_OR_RETURN(EnvironmentInstance env, svc->CreateEnvironment(ctx, request));
//   VM_ASSIGN_OR_RETURN(env, svc->EnsureEnvironmentReadyForChat(ctx, {.environment_id = env.id}));
//
// Each step of a preparation is handed to the progress reporter as an
// EnvironmentPreparationEvent ("running", then "ok" or "failed"); a creation
// that fails after its sandbox exists marks the records failed, revokes the
// environment's admissions and kills the sandbox before it returns.
//
// Thread-safety: thread-safe. Creation takes no lock (two creations for one
// project make two environments); ensure and resume of one environment run
// one at a time under that environment's own mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "execprovider/interfaces.h"
#include "executionplane/interfaces.h"
#include "executionplane/materializer.h"
#include "executionplane/records.h"
#include "executionplane/repository.h"
#include "executionplane/sandbox_backend.h"
#include "persistence/workspace_project_repository.h"

namespace velmora::executionplane {

// Waits until a runner has dialled the gateway and finished its hello; the
// context's error or a time-out otherwise.
class RunnerReadinessWaiter {
 public:
  virtual ~RunnerReadinessWaiter() = default;
  virtual base::Status WaitRunnerReady(const base::Context& ctx, const std::string& runner_id) = 0;
};

// Optional companions of the readiness waiter, each its own port (the
// gateway's waiter offers all three).
class RunnerReadinessChecker {
 public:
  virtual ~RunnerReadinessChecker() = default;
  // Whether the runner registry resolves the runner right now.
  virtual bool RunnerReady(const base::Context& ctx, const std::string& runner_id) = 0;
};

class RunnerConnectionResetter {
 public:
  virtual ~RunnerConnectionResetter() = default;
  // Drops (and closes) the runner's registered connection, if any.
  virtual base::Status ResetRunnerConnection(const base::Context& ctx,
                                             const std::string& runner_id) = 0;
};

// Receives every preparation step, on the preparing task; must not block
// long (a slow reporter slows the preparation) and never fails it.
using EnvironmentProgressReporter =
    std::function<void(const base::Context&, const EnvironmentPreparationEvent&)>;

// Preparation stages, in the order a creation reports them.
inline constexpr std::string_view kStageSandboxCreateOrConnect = "sandbox_create_or_connect";
inline constexpr std::string_view kStageIssuingRunnerAdmission = "issuing_runner_admission";
inline constexpr std::string_view kStageRunnerProcessStart = "runner_process_start";
inline constexpr std::string_view kStageRunnerReadyWait = "runner_ready_wait";
inline constexpr std::string_view kStageWorkspaceMaterialize = "workspace_materialize";
inline constexpr std::string_view kStageReady = "ready";
// The resume's first stage.
inline constexpr std::string_view kStageSandboxResume = "sandbox_resume";

// Preparation operations.
inline constexpr std::string_view kPreparationOperationCreate = "create";
inline constexpr std::string_view kPreparationOperationResume = "resume";

// The one capability a bootstrapped runner must have accepted.
inline constexpr std::string_view kCapabilityProjectMaterialize = "project.materialize";

// How long the clean-up of a failed creation may take after the caller left.
inline constexpr std::chrono::seconds kCreationCleanupTimeout{15};
// The creation's own bound when no command time-out is configured: the
// server has no write time-out, so a stuck step must not hold the request.
inline constexpr std::chrono::minutes kDefaultCreationTimeout{10};

inline const base::Error ErrEnvironmentServiceNotConfigured =
    base::Error::New("execution environment service is not fully configured");

struct EnvironmentServiceOptions {
  // Environment and runner rows; required.
  std::shared_ptr<Repository> repository;
  // Mints admissions; required. The composition root passes the repository.
  std::shared_ptr<RunnerAdmissionIssuer> admissions;
  // Revokes the admissions of a failed creation and of a restarted runner;
  // optional (without it they stay until they expire). The repository too.
  std::shared_ptr<RunnerAdmissionRevoker> admission_revoker;
  std::shared_ptr<SandboxBackend> backend;         // required
  std::shared_ptr<RunnerReadinessWaiter> runners;  // required
  // Optional: without a checker a resume takes a recorded runner as ready;
  // without a resetter a restart leaves its old connection alone.
  std::shared_ptr<RunnerReadinessChecker> readiness_checker;
  std::shared_ptr<RunnerConnectionResetter> connection_resetter;
  // Through which the materializer reaches the environment's runner (the
  // local provider without a child supervisor); required.
  std::shared_ptr<execprovider::EnvironmentProvider> runner;
  std::shared_ptr<WorkspaceMaterializer> materializer;  // required
  EnvironmentProgressReporter progress;                 // optional
  // A restarted runner's argument list and gateway URL (trimmed here).
  std::vector<std::string> runner_command;
  std::string engine_websocket_url;
  // A restarted runner's process-start limit; also bounds a whole creation
  // (kDefaultCreationTimeout when zero or less).
  std::chrono::nanoseconds command_timeout{0};
  std::function<TimePoint()> now;  // null: the wall clock
  // Given "env" or "runner". Null: the prefix, "_" and the creation time
  // in Unix nanoseconds, so one clock read names both.
  std::function<std::string(std::string_view prefix)> new_id;
};

struct CreateEnvironmentRequest {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string template_id;
  // Offered to the sandbox; only allowed keys that do not look like secrets
  // reach it.
  std::map<std::string, std::string> environment;
  std::vector<std::string> allowed_environment_keys;
  SandboxNetworkPolicy network_policy;
  // The sandbox's time-out and the runner process start's limit.
  std::chrono::nanoseconds timeout{0};
  std::vector<std::string> runner_command;  // program and arguments
  std::string engine_websocket_url;         // the gateway the runner dials
  persistence::WorkspaceProject project;
  // Only carried in progress events.
  std::string session_id;
  std::string chat_id;
};

class EnvironmentService final : public EnvironmentResumer {
 public:
  // Nothing is checked here: each operation checks what it needs.
  explicit EnvironmentService(EnvironmentServiceOptions options);

  // The ready environment. Request faults (ErrEnvironmentServiceNotConfigured,
  // ErrWorkspaceProjectRequired, ErrTargetSelectorIncomplete,
  // ErrEnvironmentScopeMismatch) come before anything is created or
  // reported; a later failure returns its cause first, then any clean-up
  // errors, joined.
  base::Result<EnvironmentInstance> CreateEnvironment(const base::Context& ctx,
                                                      const CreateEnvironmentRequest& request);

  // The chat's environment usable for a turn: resumes a paused one,
  // refreshes a lapsed lease, restarts a runner that is gone, records a
  // sandbox the provider paused or lost (environment_resume.cc).
  base::Result<EnvironmentInstance> EnsureEnvironmentReadyForChat(
      const base::Context& ctx, const ResumeEnvironmentRequest& request) override;
  // Resumes a paused environment, or a ready one whose runner disconnected.
  base::Result<EnvironmentInstance> ResumeEnvironmentForChat(
      const base::Context& ctx, const ResumeEnvironmentRequest& request) override;

 private:
  TimePoint now() const;
  // An id made with the options' maker, else from `at` in Unix nanoseconds.
  std::string newID(std::string_view prefix, TimePoint at) const;
  std::string retryID(std::string_view prefix, TimePoint at) const;

  // Progress: "running" gives the stage's start time for the "ok" or
  // "failed" report that closes it.
  TimePoint emitPreparationRunning(const base::Context& ctx, std::string_view stage,
                                   const EnvironmentPreparationEvent& event) const;
  void emitPreparationOK(const base::Context& ctx, std::string_view stage, TimePoint started_at,
                         const EnvironmentPreparationEvent& event) const;
  void emitPreparationFailed(const base::Context& ctx, std::string_view stage,
                             std::string_view reason, TimePoint started_at,
                             const EnvironmentPreparationEvent& event) const;
  void emitPreparationProgress(const base::Context& ctx, EnvironmentPreparationEvent event) const;

  // ErrRunnerNotReady unless the runner is connected with an accepted hello
  // that granted "project.materialize"; other load errors unchanged.
  base::Status requireRunnerBootstrapCapability(const base::Context& ctx,
                                                const std::string& runner_id) const;
  base::Status killSandbox(const base::Context& ctx, const std::string& sandbox_id) const;
  // Marks the records failed, revokes admissions, kills the sandbox (each
  // step whatever the others did, under its own 15-second context) and
  // gives the error to return: the cause, then the step errors.
  base::Error failCreatedEnvironment(const base::Context& ctx, const std::string& environment_id,
                                     const std::string& runner_id, const std::string& sandbox_id,
                                     std::string_view failure_code, const base::Error& cause) const;
  base::Result<EnvironmentInstance> createEnvironment(const base::Context& ctx,
                                                      const CreateEnvironmentRequest& request);

  // Ensure and resume (environment_resume.cc); the *Locked ones run with
  // the environment's lock held.
  std::unique_lock<std::mutex> lockEnvironmentResume(std::string_view environment_id);
  base::Result<EnvironmentInstance> ensureEnvironmentReadyForChatLocked(
      const base::Context& ctx, const ResumeEnvironmentRequest& request);
  base::Result<EnvironmentInstance> resumeEnvironmentForChatLocked(
      const base::Context& ctx, const ResumeEnvironmentRequest& request);
  base::Result<EnvironmentInstance> restartRunnerForReadyEnvironmentLocked(
      const base::Context& ctx, EnvironmentInstance env, const EnvironmentPreparationEvent& event);
  // Starts a new runner under the environment's runner id with a fresh
  // admission, the earlier admissions revoked first.
  base::Status restartRunnerForEnvironment(const base::Context& ctx, const EnvironmentInstance& env,
                                           const EnvironmentPreparationEvent& event);
  // Pauses the sandbox and the records for a later retry; gives the cause,
  // then the errors of the steps that failed.
  base::Error pauseEnvironmentForRetry(const base::Context& ctx, std::string_view code,
                                       const base::Error& cause, const EnvironmentInstance& env);
  base::Result<EnvironmentInstance> markEnvironmentResumeReady(
      const base::Context& ctx, EnvironmentInstance env, const EnvironmentPreparationEvent& event);
  // The sandbox's lease as the backend reports it on connect, stored.
  base::Result<EnvironmentInstance> refreshEnvironmentLeaseFromBackend(const base::Context& ctx,
                                                                       EnvironmentInstance env);
  EnvironmentPreparationEvent resumeEvent(const EnvironmentInstance& env,
                                          const ResumeEnvironmentRequest& request) const;
  bool environmentDispatchLeaseExpired(const base::Context& ctx,
                                       const EnvironmentInstance& env) const;
  bool environmentRunnerDurablyDisconnected(const base::Context& ctx,
                                            const EnvironmentInstance& env) const;
  // Without `require_bootstrap` a runner that reconnected by itself and
  // awaits its bootstrap confirmation counts as ready.
  bool runnerReadyForDispatch(const base::Context& ctx, const EnvironmentInstance& env,
                              bool require_bootstrap) const;
  base::Status resetRunnerConnection(const base::Context& ctx, const std::string& runner_id) const;

  EnvironmentServiceOptions o_;

  // Guards the map only; an entry is made on first use and never removed,
  // so a mutex handed out stays valid.
  std::mutex resume_locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> resume_locks_;
};

// The request with account, workspace, workspace project, template and
// gateway URL trimmed; nothing else changes.
CreateEnvironmentRequest normalizeCreateEnvironmentRequest(CreateEnvironmentRequest request);

// The entries of `environment` whose trimmed key is in the trimmed, non-blank
// `allowed_keys` (exact match) and is not forbidden, stored under the
// trimmed key; always a new map.
std::map<std::string, std::string> filterSandboxEnvironment(
    const std::map<std::string, std::string>& environment,
    const std::vector<std::string>& allowed_keys);

// Whether a sandbox environment key names a secret (trimmed, upper-cased:
// a known secret name, or one containing SECRET, TOKEN, PASSWORD, PASSWD,
// CREDENTIAL, PRIVATE, API_KEY, _KEY, KEY_ or _DSN).
bool forbiddenSandboxEnvironmentKey(std::string_view key);

// The gateway URL a runner dials: `base_url` (trimmed; empty gives empty)
// with account_id, workspace_id, workspace_project_id, environment_id and
// sandbox_id set from `request`, other query parameters kept, the query
// form-encoded with its keys sorted. A base that does not parse fails with
// "execution environment: runner engine websocket url: %w".
base::Result<std::string> runnerAdmissionEngineWebSocketURL(std::string_view base_url,
                                                            const RunnerAdmissionRequest& request);

}  // namespace velmora::executionplane
