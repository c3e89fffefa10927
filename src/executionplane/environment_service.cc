// Creating a cloud execution environment: sandbox, stored records, admitted
// runner, bootstrap check, materialized project, ready record; and the
// clean-up of a creation that failed half-way.
#include "executionplane/environment_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/child_env.h"
#include "base/ids.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::executionplane {
namespace {

// How many ids a new record tries before its creation fails.
constexpr int kNewIDAttempts = 4;

// Exact, case-sensitive match by linear scan; an empty list gives false.
bool contains(const std::vector<std::string>& values, std::string_view want) {
  return std::ranges::find(values, want) != values.end();
}

}  // namespace

EnvironmentService::EnvironmentService(EnvironmentServiceOptions options) : o_(std::move(options)) {
  // Trimmed once here for the restart path. A creation does not read this URL: it takes the one in
  // its request.
  o_.engine_websocket_url = base::Trimmed(o_.engine_websocket_url);
}

// An injected clock replaces the wall clock for event times, record stamps and default ids alike,
// so a fixed clock makes the ids repeat too.
TimePoint EnvironmentService::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

// A configured maker gets the prefix alone and `at` is ignored, so uniqueness is then up to the
// maker. Otherwise a reading of 1700000000000000000 ns gives "env_1700000000000000000", and the
// same reading for "runner" differs just in its prefix.
std::string EnvironmentService::newID(std::string_view prefix, TimePoint at) const {
  if (o_.new_id) return o_.new_id(prefix);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return std::string(prefix) + "_" + std::to_string(ns);
}

// The id after a taken one: the clock's id with random bits, so a clock that
// gave two creations the same reading cannot give them the same id again.
std::string EnvironmentService::retryID(std::string_view prefix, TimePoint at) const {
  // Built from the prefix again, not from the id that was refused, so suffixes do not pile up over
  // several retries. The suffix is added after a configured maker's id as well, which helps when
  // that maker repeats itself.
  return newID(prefix, at) + "_" + base::RandomHex(4);
}

// ---- Progress ----

void EnvironmentService::emitPreparationProgress(const base::Context& ctx,
                                                 EnvironmentPreparationEvent event) const {
  // Without a reporter the event is dropped. Nothing comes back from the call, so reporting has no
  // result that a preparation step could act on.
  if (o_.progress) o_.progress(ctx, event);
}

// Opens a stage. The caller must keep the returned time and hand it to the closing report, since
// the service itself remembers no open stage; that way both events of a stage carry the same
// start.
TimePoint EnvironmentService::emitPreparationRunning(
    const base::Context& ctx, std::string_view stage,
    const EnvironmentPreparationEvent& event) const {
  TimePoint started = now();
  // Works on a copy, so the caller's event stays a plain template of ids and no stage, state or
  // reason leaks into the next report.
  EnvironmentPreparationEvent e = event;
  e.stage = std::string(stage);
  e.state = std::string(kPreparationRunning);
  e.reason.clear();
  e.started_at = started;
  // A zero completion time marks the stage as still open, even if the template carried an older
  // value.
  e.completed_at = {};
  emitPreparationProgress(ctx, std::move(e));
  return started;
}

// Closes a stage that succeeded. The end time is read here, so the call belongs directly after the
// stage's last check, before any work of the next stage.
void EnvironmentService::emitPreparationOK(const base::Context& ctx, std::string_view stage,
                                           TimePoint started_at,
                                           const EnvironmentPreparationEvent& event) const {
  EnvironmentPreparationEvent e = event;
  e.stage = std::string(stage);
  e.state = std::string(kPreparationOK);
  e.reason.clear();
  e.started_at = started_at;
  e.completed_at = now();
  emitPreparationProgress(ctx, std::move(e));
}

// Closes a stage that failed. `reason` is a short fixed word such as "sandbox_create_failed"; the
// full error text does not go into the event but into the stored records, through
// failCreatedEnvironment.
void EnvironmentService::emitPreparationFailed(const base::Context& ctx, std::string_view stage,
                                               std::string_view reason, TimePoint started_at,
                                               const EnvironmentPreparationEvent& event) const {
  EnvironmentPreparationEvent e = event;
  e.stage = std::string(stage);
  e.state = std::string(kPreparationFailed);
  e.reason = std::string(reason);
  e.started_at = started_at;
  e.completed_at = now();
  emitPreparationProgress(ctx, std::move(e));
}

// ---- Shared helpers ----

base::Status EnvironmentService::requireRunnerBootstrapCapability(
    const base::Context& ctx, const std::string& runner_id) const {
  // Reads the stored runner record rather than a live connection, so it is called after
  // WaitRunnerReady has returned.
  auto runner = o_.repository->GetRunner(ctx, runner_id);
  if (!runner) {
    // The repository reports a missing runner with the same error as a missing environment. Here
    // that means the runner is not ready; other load errors pass through, so a storage failure is
    // not mistaken for a slow runner.
    if (base::Is(runner.error(), ErrEnvironmentNotFound)) return base::Fail(ErrRunnerNotReady);
    return base::Fail(runner.error());
  }
  // The three conditions must hold together: a connected status without an accepted hello is not
  // enough, and neither is a hello that did not grant materializing. A zero hello_accepted_at
  // stands for no accepted hello.
  if (runner->status != kRunnerStatusConnected || runner->hello_accepted_at == TimePoint{} ||
      !contains(runner->accepted_capabilities, kCapabilityProjectMaterialize)) {
    return base::Fail(ErrRunnerNotReady);
  }
  return {};
}

base::Status EnvironmentService::killSandbox(const base::Context& ctx,
                                             const std::string& sandbox_id) const {
  // A blank id counts as nothing to kill and succeeds, which lets the clean-up call this without
  // testing first.
  if (base::TrimSpace(sandbox_id).empty() || !o_.backend) return {};
  if (auto st = o_.backend->Kill(ctx, sandbox_id); !st) {
    return base::Fail(base::Wrap(st.error(), "kill sandbox {}", sandbox_id));
  }
  return {};
}

base::Error EnvironmentService::failCreatedEnvironment(
    const base::Context& ctx, const std::string& environment_id, const std::string& runner_id,
    const std::string& sandbox_id, std::string_view failure_code, const base::Error& cause) const {
  // The caller may have hung up: the clean-up acts for it all the same, for
  // a bounded time, so no sandbox outlives a creation that failed.
  auto [cctx, cancel] = base::Context::WithTimeout(ctx.WithoutCancel(), kCreationCleanupTimeout);
  // Taken from the cause before any clean-up step runs, so the records name what broke the
  // creation and not a later clean-up error.
  const std::string message = cause.message();
  // One reading serves both the failed status and the revocation, so the two carry the same time.
  const TimePoint at = now();
  std::vector<base::Error> errs;
  // A blank id means "no such record of ours" and skips its block. Callers use this on purpose:
  // when the environment insert fails they pass two blanks, and only the sandbox is killed.
  if (!base::TrimSpace(environment_id).empty()) {
    if (auto st = o_.repository->UpdateEnvironmentStatus(
            cctx, environment_id, kEnvironmentStatusFailed, failure_code, message, at);
        !st) {
      errs.push_back(base::Wrap(st.error(), "mark environment failed"));
    }
    // Runs even when the status update above failed. An admission already minted for this
    // environment would otherwise remain usable until it expires.
    if (o_.admission_revoker) {
      if (auto n =
              o_.admission_revoker->RevokeRunnerAdmissionsForEnvironment(cctx, environment_id, at);
          !n) {
        errs.push_back(base::Wrap(n.error(), "revoke runner admissions"));
      }
    }
  }
  if (!base::TrimSpace(runner_id).empty()) {
    // Loaded first and written back whole, so the fields a runner gained since its insert survive
    // the change to failed.
    auto runner = o_.repository->GetRunner(cctx, runner_id);
    if (!runner) {
      // A missing runner is no clean-up error: its insert may be the very step that failed, and
      // then there is no record to mark.
      if (!base::Is(runner.error(), ErrEnvironmentNotFound)) {
        errs.push_back(base::Wrap(runner.error(), "load runner for failure mark"));
      }
    } else {
      runner->status = std::string(kRunnerStatusFailed);
      runner->failure_code = std::string(failure_code);
      runner->failure_message = message;
      if (auto st = o_.repository->UpsertRunner(cctx, *runner); !st) {
        errs.push_back(base::Wrap(st.error(), "mark runner failed"));
      }
    }
  }
  // Comes after the record steps and does not depend on them, so a repository that is down still
  // leaves the sandbox killed.
  if (auto st = killSandbox(cctx, sandbox_id); !st) errs.push_back(st.error());
  cancel();
  // With a smooth clean-up the caller gets the cause itself, not a joined error with one member.
  if (errs.empty()) return cause;
  // The cause goes to the front because it was not collected with the others; the joined error
  // then leads with the reason the creation failed.
  errs.insert(errs.begin(), cause);
  return base::Error::Join(errs);
}

// ---- Creation ----

base::Result<EnvironmentInstance> EnvironmentService::CreateEnvironment(
    const base::Context& ctx, const CreateEnvironmentRequest& request) {
  // These pointers are used further down without another null test, so the check must cover each
  // of them. The revoker and the progress reporter are left out because their uses test for null.
  if (!o_.repository || !o_.backend || !o_.admissions || !o_.runners || !o_.runner ||
      !o_.materializer) {
    return base::Fail(ErrEnvironmentServiceNotConfigured);
  }
  // Trimming comes before the checks, so an id of blanks counts as empty and later comparisons can
  // use the plain strings.
  CreateEnvironmentRequest req = normalizeCreateEnvironmentRequest(request);
  if (req.workspace_project_id.empty()) return base::Fail(ErrWorkspaceProjectRequired);
  if (req.account_id.empty() || req.workspace_id.empty() || req.template_id.empty()) {
    return base::Fail(ErrTargetSelectorIncomplete);
  }
  // Normalizing leaves the nested project as it came, so its ids are trimmed where they are
  // compared. " p1 " matches a requested "p1"; "p2" is a scope mismatch.
  const std::string project_id = base::Trimmed(req.project.id);
  if (project_id.empty()) return base::Fail(ErrWorkspaceProjectRequired);
  if (project_id != req.workspace_project_id ||
      base::TrimSpace(req.project.workspace_id) != req.workspace_id) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }
  // The request has no write time-out above it: a step that never answers
  // must still end the creation (and its clean-up) in bounded time.
  auto limit = o_.command_timeout.count() > 0 ? o_.command_timeout
                                              : std::chrono::nanoseconds(kDefaultCreationTimeout);
  // A command time-out of 90 s bounds the whole creation at 90 s; zero or a negative value falls
  // back to ten minutes. The steps share this one budget, so a slow sandbox leaves less time for
  // the project.
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, limit);
  auto out = createEnvironment(cctx, req);
  cancel();
  return out;
}

base::Result<EnvironmentInstance> EnvironmentService::createEnvironment(
    const base::Context& ctx, const CreateEnvironmentRequest& req) {
  // Read once for both ids and the record's creation time, so a default id can be matched to
  // created_at.
  const TimePoint created_at = now();
  std::string environment_id = newID("env", created_at);
  std::string runner_id = newID("runner", created_at);

  // The template for the events below. It must follow the local ids: the sandbox id is filled in
  // once known, and a retried record id is written here too.
  EnvironmentPreparationEvent ev{.account_id = req.account_id,
                                 .workspace_id = req.workspace_id,
                                 .workspace_project_id = req.workspace_project_id,
                                 .session_id = req.session_id,
                                 .chat_id = req.chat_id,
                                 .environment_id = environment_id,
                                 .runner_id = runner_id,
                                 .operation = std::string(kPreparationOperationCreate)};

  // Sandbox.
  TimePoint started = emitPreparationRunning(ctx, kStageSandboxCreateOrConnect, ev);
  // The caller's variables pass the allow-list and the secret filter before they reach the
  // sandbox. The runner's token is not among them; it is given to the runner process alone,
  // further down.
  auto sandbox = o_.backend->Create(
      ctx, {.account_id = req.account_id,
            .workspace_id = req.workspace_id,
            .workspace_project_id = req.workspace_project_id,
            .template_id = req.template_id,
            .environment = filterSandboxEnvironment(req.environment, req.allowed_environment_keys),
            .network_policy = req.network_policy,
            .timeout = req.timeout});
  // Nothing exists yet at this point, so the failure is reported and returned without
  // failCreatedEnvironment.
  if (!sandbox) {
    emitPreparationFailed(ctx, kStageSandboxCreateOrConnect, "sandbox_create_failed", started, ev);
    return base::Fail(base::Wrap(sandbox.error(), "execution environment: create sandbox"));
  }
  const std::string sandbox_id = base::Trimmed(sandbox->id);
  // Without an id there is nothing to name in a kill call or in the records, so the creation stops
  // before any record is written.
  if (sandbox_id.empty()) {
    emitPreparationFailed(ctx, kStageSandboxCreateOrConnect, "sandbox_empty_id", started, ev);
    return base::Fail(
        base::Error::New("execution environment: sandbox backend returned empty sandbox id"));
  }
  ev.sandbox_id = sandbox_id;
  emitPreparationOK(ctx, kStageSandboxCreateOrConnect, started, ev);

  // Records: both exist before an admission can name them.
  EnvironmentInstance env{.id = environment_id,
                          .account_id = req.account_id,
                          .workspace_id = req.workspace_id,
                          .workspace_project_id = req.workspace_project_id,
                          .provider = std::string(kEnvironmentProviderE2B),
                          .template_id = req.template_id,
                          .sandbox_id = sandbox_id,
                          .runner_id = runner_id,
                          .status = std::string(kEnvironmentStatusStarting),
                          .created_at = created_at,
                          .updated_at = created_at,
                          .lease_expires_at = sandbox->lease_expires_at};
  // Plain inserts: two creations that read the same clock must not take each
  // other's records. A taken id gets a fresh one, told to what follows.
  for (int attempt = 1;; ++attempt) {
    auto st = o_.repository->InsertEnvironment(ctx, env);
    if (st) break;
    // Only a taken id is worth another try. With four attempts, the fourth refusal ends the
    // creation after three fresh ids; another kind of error ends it at once.
    if (!base::Is(st.error(), ErrRecordIDTaken) || attempt >= kNewIDAttempts) {
      // No record to mark: only the sandbox goes.
      return base::Fail(failCreatedEnvironment(ctx, "", "", sandbox_id, "", st.error()));
    }
    // The local id, the record and the event template change together. The runner record and the
    // admission are built from these afterwards, so they name the id that was really stored.
    environment_id = env.id = ev.environment_id = retryID("env", created_at);
  }
  RunnerInstance runner{.id = runner_id,
                        .environment_id = environment_id,
                        .account_id = req.account_id,
                        .workspace_id = req.workspace_id,
                        .sandbox_id = sandbox_id,
                        .status = std::string(kRunnerStatusConnecting),
                        .lease_expires_at = sandbox->lease_expires_at};
  for (int attempt = 1;; ++attempt) {
    auto st = o_.repository->InsertRunner(ctx, runner);
    if (st) break;
    // Kept in a variable because it decides two things: whether to try again, and whether the
    // clean-up may touch a runner under this id.
    const bool taken = base::Is(st.error(), ErrRecordIDTaken);
    if (!taken || attempt >= kNewIDAttempts) {
      // A taken id is another creation's runner: it is not ours to mark.
      return base::Fail(failCreatedEnvironment(ctx, environment_id, taken ? "" : runner_id,
                                               sandbox_id, "runner_persist_failed", st.error()));
    }
    runner_id = runner.id = env.runner_id = ev.runner_id = retryID("runner", created_at);
    // The environment was stored with the refused runner id, so it is pointed at the new one
    // before the next insert. If that write fails, no runner of this creation exists yet, hence
    // the blank runner id.
    if (auto moved = o_.repository->UpsertEnvironment(ctx, env); !moved) {
      return base::Fail(failCreatedEnvironment(ctx, environment_id, "", sandbox_id,
                                               "runner_persist_failed", moved.error()));
    }
  }
  // The way out for failures from here to the end of the project stage: first the event closes the
  // open stage, then the records, admissions and sandbox are cleaned up. `reason` goes into the
  // event and `code` into the records; they can differ, as in "admission_empty_token" and
  // "admission_failed". It is defined after the insert loops, when the ids no longer change.
  auto fail = [&](std::string_view stage, std::string_view reason, std::string_view code,
                  TimePoint stage_started, const base::Error& err) {
    emitPreparationFailed(ctx, stage, reason, stage_started, ev);
    return base::Fail(
        failCreatedEnvironment(ctx, environment_id, runner_id, sandbox_id, code, err));
  };

  // Admission.
  started = emitPreparationRunning(ctx, kStageIssuingRunnerAdmission, ev);
  RunnerAdmissionRequest admission{
      .account_id = req.account_id,
      .workspace_id = req.workspace_id,
      .workspace_project_id = req.workspace_project_id,
      .environment_id = environment_id,
      .runner_id = runner_id,
      .sandbox_id = sandbox_id,
      .lease_expires_at = sandbox->lease_expires_at,
      .reuse_policy = std::string(kReuseSameRunnerUntilLeaseExpires),
      .reconnect_policy = std::string(kReconnectSameLeaseUntilExpires),
      .replacement_policy = std::string(kReplacementReplaceDisconnectedSameEnvironment)};
  auto grant = o_.admissions->MintRunnerAdmission(ctx, admission);
  if (!grant) {
    return fail(kStageIssuingRunnerAdmission, "admission_failed", "admission_failed", started,
                base::Wrap(grant.error(), "execution environment: mint runner admission"));
  }
  // A blank token is treated as a failed admission here, before a process is started that could
  // not identify itself.
  if (base::TrimSpace(grant->token).empty()) {
    return fail(kStageIssuingRunnerAdmission, "admission_empty_token", "admission_failed", started,
                base::Error::New("execution environment: runner admission returned empty token"));
  }
  // Built from the admission request, so the ids in the URL are the ones the admission was minted
  // for. A failure here comes after minting, so the clean-up also has that admission to revoke.
  auto gateway_url = runnerAdmissionEngineWebSocketURL(req.engine_websocket_url, admission);
  if (!gateway_url) {
    return fail(kStageIssuingRunnerAdmission, "admission_url_failed", "admission_url_failed",
                started, gateway_url.error());
  }
  emitPreparationOK(ctx, kStageIssuingRunnerAdmission, started, ev);

  // Runner process.
  started = emitPreparationRunning(ctx, kStageRunnerProcessStart, ev);
  std::map<std::string, std::string> process_env{{"VELMORA_RUNNER_STDOUT_ERRORS", "1"},
                                                 {"VELMORA_RUNNER_TOKEN", grant->token}};
  // An empty URL leaves the variable unset instead of setting it to an empty string.
  if (!gateway_url->empty()) process_env["VELMORA_ENGINE_WS_URL"] = *gateway_url;
  if (!runner_id.empty()) process_env["VELMORA_RUNNER_ID"] = runner_id;
  auto handle = o_.backend->RunBackground(ctx, sandbox_id,
                                          {.command = req.runner_command,
                                           .environment = std::move(process_env),
                                           .timeout = req.timeout,
                                           .purpose = "velmora-runner"});
  // The handle is checked for an error and not used again. Whether the runner really works is
  // settled by the next stage.
  if (!handle) {
    return fail(kStageRunnerProcessStart, "runner_start_failed", "runner_start_failed", started,
                base::Wrap(handle.error(), "execution environment: start runner"));
  }
  emitPreparationOK(ctx, kStageRunnerProcessStart, started, ev);

  // Readiness: dialled back, hello accepted, able to materialize.
  started = emitPreparationRunning(ctx, kStageRunnerReadyWait, ev);
  if (auto st = o_.runners->WaitRunnerReady(ctx, runner_id); !st) {
    return fail(kStageRunnerReadyWait, "runner_ready_failed", "runner_ready_failed", started,
                base::Wrap(st.error(), "execution environment: wait runner ready"));
  }
  // The wait covers dialling and the hello; this looks at what the hello granted. Both must pass
  // before the runner is recorded as bootstrapped, since the project step depends on that
  // capability.
  if (auto st = requireRunnerBootstrapCapability(ctx, runner_id); !st) {
    return fail(kStageRunnerReadyWait, "runner_bootstrap_failed", "runner_bootstrap_failed",
                started,
                base::Wrap(st.error(), "execution environment: runner bootstrap readiness"));
  }
  if (auto st = o_.repository->MarkRunnerBootstrapReady(ctx, runner_id, now()); !st) {
    return fail(kStageRunnerReadyWait, "runner_bootstrap_failed", "runner_bootstrap_failed",
                started, st.error());
  }
  emitPreparationOK(ctx, kStageRunnerReadyWait, started, ev);

  // Project.
  started = emitPreparationRunning(ctx, kStageWorkspaceMaterialize, ev);
  // `env` still has the status "starting" here, and the ready record is written only after the
  // result has been checked. The provider is lent as a raw pointer; the service keeps ownership.
  auto result = o_.materializer->Materialize(ctx, env, req.project, o_.runner.get());
  if (!result) {
    // The fixed error becomes the cause, so callers can test for a failed materialization; the
    // materializer's own error survives as text in the message.
    return fail(kStageWorkspaceMaterialize, "materialization_failed", "materialization_failed",
                started,
                base::Error::WithCause(std::string(ErrProjectMaterializationFailed.message()) +
                                           ": " + result.error().message(),
                                       ErrProjectMaterializationFailed));
  }
  // Compared after trimming, but the message quotes the value as it was returned, so stray blanks
  // remain visible.
  const std::string got_project = base::Trimmed(result->workspace_project_id);
  if (got_project != req.workspace_project_id) {
    return fail(kStageWorkspaceMaterialize, "materialization_scope_mismatch",
                "materialization_failed", started,
                base::Error::WithCause(
                    fmt::format("{}: materialized workspace_project_id {} does not match "
                                "requested workspace_project_id {}",
                                ErrProjectMaterializationFailed.message(),
                                base::Quote(result->workspace_project_id),
                                base::Quote(req.workspace_project_id)),
                    ErrProjectMaterializationFailed));
  }
  // The workdir is stored in the ready record and may also stand in for the repository root, so a
  // blank one cannot be accepted.
  if (base::TrimSpace(result->workdir).empty()) {
    return fail(kStageWorkspaceMaterialize, "materialization_missing_workdir",
                "materialization_failed", started,
                base::Error::WithCause(std::string(ErrProjectMaterializationFailed.message()) +
                                           ": materialized workdir is required",
                                       ErrProjectMaterializationFailed));
  }
  emitPreparationOK(ctx, kStageWorkspaceMaterialize, started, ev);

  // Ready.
  env.status = std::string(kEnvironmentStatusReady);
  env.materialized_workdir = result->workdir;
  env.materialized_repo_is_repo = result->repo_is_repo;
  // A repository without a reported root takes the workdir: workdir "/w/app" with an empty root is
  // stored as "/w/app". If the project is not a repository, an empty root stays empty.
  env.materialized_repo_root =
      result->repo_root.empty() && result->repo_is_repo ? result->workdir : result->repo_root;
  env.materialized_repo_branch = result->repo_branch;
  env.materialized_repo_head = result->repo_head;
  env.materialized_at = result->materialized_at;
  env.updated_at = now();
  // Replaces the "starting" record. The environment is returned only if this succeeds; otherwise
  // the sandbox is killed although the project is already in it.
  if (auto st = o_.repository->UpsertEnvironment(ctx, env); !st) {
    return base::Fail(failCreatedEnvironment(ctx, environment_id, runner_id, sandbox_id,
                                             "ready_persist_failed", st.error()));
  }
  // The ready stage has no "running" event, so the record's update time serves as its start.
  emitPreparationOK(ctx, kStageReady, env.updated_at, ev);
  return env;
}

// ---- Free helpers ----

CreateEnvironmentRequest normalizeCreateEnvironmentRequest(CreateEnvironmentRequest request) {
  request.account_id = base::Trimmed(request.account_id);
  request.workspace_id = base::Trimmed(request.workspace_id);
  request.workspace_project_id = base::Trimmed(request.workspace_project_id);
  request.template_id = base::Trimmed(request.template_id);
  request.engine_websocket_url = base::Trimmed(request.engine_websocket_url);
  return request;
}

bool forbiddenSandboxEnvironmentKey(std::string_view key) {
  return base::IsSandboxForbiddenEnvKey(key);
}

// Both sides are trimmed before they are compared, and an empty allow-list lets nothing through.
std::map<std::string, std::string> filterSandboxEnvironment(
    const std::map<std::string, std::string>& environment,
    const std::vector<std::string>& allowed_keys) {
  std::set<std::string, std::less<>> allowed;
  for (const auto& k : allowed_keys) {
    if (auto t = base::TrimSpace(k); !t.empty()) allowed.emplace(t);
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : environment) {
    std::string k = base::Trimmed(key);
    // The secret test outranks the allow-list: a name with TOKEN in it is dropped even when it is
    // listed.
    if (k.empty() || !allowed.contains(k) || forbiddenSandboxEnvironmentKey(k)) continue;
    // Two keys can trim to the same name, and the later one in map order wins. With " A"=1 and
    // "A"=2 the blank sorts first, so A ends up as 2.
    out[k] = value;
  }
  return out;
}

base::Result<std::string> runnerAdmissionEngineWebSocketURL(std::string_view base_url,
                                                            const RunnerAdmissionRequest& request) {
  std::string_view raw = base::TrimSpace(base_url);
  // No base URL is a valid answer, not an error; the caller then starts the runner without a URL
  // variable.
  if (raw.empty()) return std::string();
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) {
    return base::Fail(base::Error::New("execution environment: runner engine websocket url: " +
                                       parsed.error().message()));
  }
  // An own, changeable copy of the parsed view; scheme, host, path and fragment stay as given, and
  // only the query is rebuilt below.
  boost::urls::url u(*parsed);
  // Kept parameters in their order per key; the scope keys replaced whole.
  std::map<std::string, std::vector<std::string>> params;
  if (u.has_query()) {
    // The parse checked every escape; "+" reads as a space, as in a form.
    for (const auto& param : u.params(boost::urls::encoding_opts(true))) {
      // Skips the empty pieces that a stray "&" leaves behind. "=v" is kept because it has a
      // value, and a bare "flag" is kept and later written as "flag=".
      if (param.key.empty() && !param.has_value) continue;
      params[param.key].push_back(param.value);
    }
  }
  // Assignment, not push_back: values for these keys already in the base URL are discarded, so it
  // cannot carry another environment's scope. "?b=2&a=1&a=3&account_id=old" for account "x" keeps
  // a=1, a=3 and b=2 and has a single account_id=x.
  params["account_id"] = {base::Trimmed(request.account_id)};
  params["workspace_id"] = {base::Trimmed(request.workspace_id)};
  params["workspace_project_id"] = {base::Trimmed(request.workspace_project_id)};
  params["environment_id"] = {base::Trimmed(request.environment_id)};
  params["sandbox_id"] = {base::Trimmed(request.sandbox_id)};
  std::string query;
  for (const auto& [key, values] : params) {  // std::map: keys ascending
    for (const auto& v : values) {
      // Each pair adds at least "=", so an empty string reliably means that no pair has been
      // written yet.
      if (!query.empty()) query.push_back('&');
      query += base::PercentEscape(key, "", true) + "=" + base::PercentEscape(v, "", true);
    }
  }
  // Takes text that is already escaped, which is why keys and values are escaped one by one above;
  // an "&" or "=" inside a value then cannot split the query.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

}  // namespace velmora::executionplane
