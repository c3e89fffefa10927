// The execution plane's vocabulary: remote environments, their runners, the
// admissions that let a runner in, operation leases, bindings and target
// intents, materialization operations, and the errors every layer above
// recognises by identity.
//
//   EnvironmentInstance env{.id = "env_1", ...};
//   if (auto st = env.Validate(); !st) return st;          // nothing stored
//   if (auto st = ValidateEnvironmentStatusTransition("paused", "resuming"); !st) ...
//   if (base::Is(err, ErrEnvironmentNotReady)) answer 503;
//
// Value types are plain text compared exactly (case-sensitive, never
// trimmed) against the constants below. A zero time_point means "not set".
//
// Thread-safety: records are plain values; the checks are pure functions
// over a table built before main, so any thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::executionplane {

using TimePoint = std::chrono::system_clock::time_point;

// EnvironmentProvider: the one sandbox provider.
inline constexpr std::string_view kEnvironmentProviderE2B = "e2b";

// EnvironmentStatus.
inline constexpr std::string_view kEnvironmentStatusStarting = "starting";
inline constexpr std::string_view kEnvironmentStatusReady = "ready";
inline constexpr std::string_view kEnvironmentStatusPaused = "paused";
inline constexpr std::string_view kEnvironmentStatusResuming = "resuming";
inline constexpr std::string_view kEnvironmentStatusStopping = "stopping";
inline constexpr std::string_view kEnvironmentStatusStopped = "stopped";
inline constexpr std::string_view kEnvironmentStatusFailed = "failed";
inline constexpr std::string_view kEnvironmentStatusOrphaned = "orphaned";

// RunnerStatus.
inline constexpr std::string_view kRunnerStatusConnecting = "connecting";
inline constexpr std::string_view kRunnerStatusConnected = "connected";
inline constexpr std::string_view kRunnerStatusDisconnected = "disconnected";
inline constexpr std::string_view kRunnerStatusFailed = "failed";

// EnvironmentOperationLeaseStatus.
inline constexpr std::string_view kLeaseStatusActive = "active";
inline constexpr std::string_view kLeaseStatusCompleted = "completed";
inline constexpr std::string_view kLeaseStatusExpired = "expired";

// ExecutionTargetKind.
inline constexpr std::string_view kTargetKindLocal = "local";
inline constexpr std::string_view kTargetKindCloudSandbox = "cloud_sandbox";

// ExecutionTargetIntentStatus.
inline constexpr std::string_view kIntentStatusActive = "active";
inline constexpr std::string_view kIntentStatusInactive = "inactive";

// MaterializationOperationState.
inline constexpr std::string_view kMaterializationQueued = "queued";
inline constexpr std::string_view kMaterializationRunning = "running";
inline constexpr std::string_view kMaterializationSucceeded = "succeeded";
inline constexpr std::string_view kMaterializationFailed = "failed";

// EnvironmentPreparationState.
inline constexpr std::string_view kPreparationRunning = "running";
inline constexpr std::string_view kPreparationOK = "ok";
inline constexpr std::string_view kPreparationFailed = "failed";

// Admission policies.
inline constexpr std::string_view kReuseSameRunnerUntilLeaseExpires =
    "same_runner_until_lease_expires";
inline constexpr std::string_view kReuseSingleUse = "single_use";
inline constexpr std::string_view kReconnectSameLeaseUntilExpires = "same_lease_until_expires";
inline constexpr std::string_view kReconnectNone = "none";
inline constexpr std::string_view kReplacementRejectIfConnected = "reject_if_connected";
inline constexpr std::string_view kReplacementReplaceDisconnectedSameEnvironment =
    "replace_disconnected_same_environment";

// The shared errors, one value each: callers compare with base::Is, also
// after other layers wrapped them.
inline const base::Error ErrEnvironmentNotFound =
    base::Error::New("execution environment not found");
inline const base::Error ErrEnvironmentScopeMismatch =
    base::Error::New("execution environment scope mismatch");
inline const base::Error ErrEnvironmentNotReady =
    base::Error::New("execution environment is not ready");
inline const base::Error ErrEnvironmentNotPaused =
    base::Error::New("execution environment is not paused");
inline const base::Error ErrRunnerNotReady = base::Error::New("execution runner is not ready");
// A new environment or runner record named an id that is already stored.
inline const base::Error ErrRecordIDTaken = base::Error::New("execution record id already taken");
inline const base::Error ErrTargetSelectorIncomplete =
    base::Error::New("execution target selector is incomplete");
inline const base::Error ErrTargetIntentMissing =
    base::Error::New("execution target intent is missing");
inline const base::Error ErrRunnerAdmissionRejected = base::Error::New("runner admission rejected");
inline const base::Error ErrSandboxNotFound = base::Error::New("execution sandbox not found");
inline const base::Error ErrSandboxProviderUnavailable =
    base::Error::New("execution sandbox provider unavailable");
inline const base::Error ErrBridgeUnavailable = base::Error::New("execution bridge is unavailable");
inline const base::Error ErrWorkspaceProjectRequired =
    base::Error::New("workspace_project_id is required");
inline const base::Error ErrProjectMaterializationFailed =
    base::Error::New("project materialization failed");
inline const base::Error ErrMaterializationSourceUnsupported =
    base::Error::New("workspace materialization source is unsupported");
inline const base::Error ErrPersistentGitCredentials =
    base::Error::New("persistent git credentials are not allowed for workspace materialization");
inline const base::Error ErrArchiveMaterializationUnsupported =
    base::Error::New("archive workspace materialization requires an explicit streaming contract");

// One remote execution environment.
struct EnvironmentInstance {
  std::string id;  // "env_" + creation time in Unix nanoseconds
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string provider;  // "e2b"
  std::string template_id;
  std::string sandbox_id;  // empty until the sandbox exists
  std::string runner_id;   // empty until a runner is assigned
  std::string status;
  std::string materialized_workdir;
  bool materialized_repo_is_repo = false;
  std::string materialized_repo_root;
  std::string materialized_repo_branch;
  std::string materialized_repo_head;
  TimePoint materialized_at{};
  TimePoint created_at{};
  TimePoint updated_at{};
  TimePoint lease_expires_at{};  // zero: the provider gave none
  std::string failure_code;
  std::string failure_message;
  bool operator==(const EnvironmentInstance&) const = default;

  // Missing required fields first (in order), then provider and status, then
  // for "ready" the fields that prove sandbox, runner and project are there.
  base::Status Validate() const;
};

// The runner of an environment.
struct RunnerInstance {
  std::string id;  // "runner_" + creation time in Unix nanoseconds
  std::string environment_id;
  std::string account_id;
  std::string workspace_id;
  std::string sandbox_id;
  std::string status;
  std::vector<std::string> accepted_capabilities;  // as the hello gave them
  TimePoint connected_at{};                        // the first accepted hello
  TimePoint hello_accepted_at{};                   // the latest accepted hello
  TimePoint bootstrap_ready_at{};
  TimePoint lease_expires_at{};
  std::string failure_code;
  std::string failure_message;
  bool operator==(const RunnerInstance&) const = default;

  base::Status Validate() const;
};

// The input of minting an admission. Blank policies take their defaults.
struct RunnerAdmissionRequest {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string runner_id;
  std::string sandbox_id;
  TimePoint lease_expires_at{};
  std::string reuse_policy;
  std::string reconnect_policy;
  std::string replacement_policy;
};

// A stored admission as returned when a token is accepted.
struct RunnerAdmissionRecord {
  std::string runner_id;
  std::string environment_id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string sandbox_id;
  std::string reuse_policy;
  std::string reconnect_policy;
  std::string replacement_policy;
  TimePoint lease_expires_at{};
  TimePoint expires_at{};
  TimePoint used_at{};
  TimePoint created_at{};
  bool operator==(const RunnerAdmissionRecord&) const = default;
};

// The result of minting; the token exists in clear only here.
struct RunnerAdmissionGrant {
  std::string token;
  TimePoint expires_at{};
  TimePoint lease_expires_at{};
};

struct EnvironmentOperationLeaseRequest {
  std::string id;  // chosen by the caller
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string runner_id;  // may be empty
  std::string chat_id;    // may be empty
  std::string turn_id;    // may be empty
  std::string source;     // required
  std::string reason;
  std::chrono::nanoseconds lease_ttl{0};  // must be positive
  TimePoint now{};                        // zero: the current time
};

struct EnvironmentOperationLease {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string runner_id;
  std::string chat_id;
  std::string turn_id;
  std::string source;
  std::string reason;
  std::string status;
  TimePoint started_at{};
  TimePoint last_refreshed_at{};
  TimePoint expires_at{};
  TimePoint completed_at{};  // zero while active
  bool operator==(const EnvironmentOperationLease&) const = default;
};

// The binding of a ready environment to one session and chat.
struct EnvironmentBinding {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string session_id;
  std::string chat_id;
  std::string environment_id;
  std::string mode;
  std::string provider;  // must equal the environment's provider
  std::string credential_source;
  TimePoint created_at{};
  TimePoint updated_at{};
  bool operator==(const EnvironmentBinding&) const = default;

  base::Status Validate() const;
};

// The target a session's chat is meant to run on.
struct ExecutionTargetIntent {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string session_id;
  std::string chat_id;
  std::string target_kind;  // "local" or "cloud_sandbox"
  std::string status;       // "active" or "inactive"
  std::string project_source_id;
  std::string environment_id;
  std::string bridge_id;
  std::string created_by_user_id;
  TimePoint created_at{};
  TimePoint updated_at{};
  bool operator==(const ExecutionTargetIntent&) const = default;

  base::Status Validate() const;
};

// What a caller knows when it asks for a cloud execution target.
struct TargetSelector {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string session_id;
  std::string chat_id;
  bool operator==(const TargetSelector&) const = default;
};

// One step of a materialization; stored as JSON with the keys stage, state,
// message, failure_code, at (empty texts left out, state and at always).
struct MaterializationProgressEvent {
  std::string stage;
  std::string state;
  std::string message;
  std::string failure_code;
  TimePoint at{};
  bool operator==(const MaterializationProgressEvent&) const = default;
};

struct MaterializationOperation {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string runner_id;
  std::string project_source_id;
  std::string source_kind;
  std::string source_revision;
  std::string state;
  std::string stage;
  std::string workdir;
  std::string repo_root;
  std::string repo_branch;
  std::string repo_head;
  std::string failure_code;
  std::string failure_message;
  std::vector<MaterializationProgressEvent> progress_events;  // oldest first
  TimePoint created_at{};
  TimePoint updated_at{};
  TimePoint started_at{};
  TimePoint completed_at{};
  bool operator==(const MaterializationOperation&) const = default;
};

struct MaterializationOperationListFilter {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;  // empty: every environment of the project
  int limit = 0;               // 1..100; anything else means 50
};

// One progress report while an environment is prepared for a chat.
struct EnvironmentPreparationEvent {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string session_id;
  std::string chat_id;
  std::string environment_id;
  std::string runner_id;
  std::string sandbox_id;
  std::string operation;
  std::string stage;  // free text naming a preparation step
  std::string state;  // "running", "ok" or "failed"
  std::string reason;
  TimePoint started_at{};
  TimePoint completed_at{};  // zero while running
  bool operator==(const EnvironmentPreparationEvent&) const = default;
};

struct EnvironmentDiagnosticsRecord {
  EnvironmentInstance environment;
  bool has_runner = false;  // false: no runner named, or its row is missing
  RunnerInstance runner;
};

struct ResumeEnvironmentRequest {
  std::string environment_id;
  std::string session_id;
  std::string chat_id;
  bool operator==(const ResumeEnvironmentRequest&) const = default;
};

// Whether a value belongs to its closed set.
bool IsEnvironmentStatus(std::string_view s);
bool IsRunnerStatus(std::string_view s);

// Nothing when `from` may become `to` (always for equal statuses); else
// "from status %q is not supported", "to status %q is not supported" or
// "environment status transition %q -> %q is not allowed".
base::Status ValidateEnvironmentStatusTransition(std::string_view from, std::string_view to);

}  // namespace velmora::executionplane
