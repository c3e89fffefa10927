// StorePorts: what an area or a domain service needs of persistence beyond
// the Store's record operations, each as the one interface it uses.
//
// The composition root builds them once, from the concrete driver it opened
// (SQLiteStorePorts, MemoryStorePorts), and hands each consumer the port it
// needs at construction. A port the driver does not serve is null, and the
// feature behind it is left out, as the route table leaves out the rows of
// a store without them. Nothing asks the store for a port and nothing casts
// the store to its driver.
//
//   auto sqlite = std::shared_ptr<SQLiteStore>(std::move(*opened));
//   StorePorts ports = SQLiteStorePorts(*sqlite);
//   auto steer = NewSteerTurnHandler({.store = sqlite,
//                                     .steering_transcript = ports.steering_transcript, ...});
//
// Lifetime: a port belongs to the store that made it and is valid until that
// store is destroyed; the composition closes the store after every consumer
// has stopped.
//
// Thread-safety: as the store: safe for concurrent use.
#pragma once

#include <memory>

#include "api/store/auth_bootstrap_store.h"
#include "api/store/capabilities.h"
#include "api/store/chat_history.h"
#include "api/store/legacy_activity_records.h"
#include "api/store/startup_store.h"
#include "api/store/workspace_attach_records.h"
#include "persistence/runtime_event_repository.h"
#include "persistence/runtime_pending_permission_repository.h"
#include "persistence/runtime_turn_repository.h"

namespace velmora::runtimeevents {
class DurableEventPort;
}  // namespace velmora::runtimeevents

namespace velmora::persistence {
class TurnEventStore;
class AgentRunRepository;
class AuditRepository;
class DatabaseDiagnostics;
class PermissionRepository;
class RuntimeCommandRepository;
class RuntimePayloadRepository;
class ThreadTopologyRepository;
class UsageLogRepository;
}  // namespace velmora::persistence

namespace velmora::api {

struct StorePorts {
  // The execution plane's one repository, shared by every caller; it is
  // also the execution-target resolver over the stored environments.
  std::shared_ptr<executionplane::Repository> execution_plane;
  // Makes workflow store objects over the store's own database.
  WorkflowArtifactStoreProvider* workflows = nullptr;
  // The durable transcript of steering a running agent turn.
  SteeringTranscriptPort* steering_transcript = nullptr;
  // Claims and settlements of review comments steered into a turn.
  ReviewCommentSteeringStore* review_comment_steering = nullptr;
  // Diagnostics ports. The diagnostics of the store's database (its file,
  // pools and contents), for the storage section of the diagnostics snapshot.
  persistence::DatabaseDiagnostics* database = nullptr;
  // The scheduler's tables; all null without them (no scheduler then).
  SchedulerTableRepositories scheduler_tables;
  // The audit log, behind the audit logger and the audit routes.
  persistence::AuditRepository* audit = nullptr;
  // The token usage ledger, behind the usage tracker and the usage routes.
  persistence::UsageLogRepository* usage = nullptr;
  // The read models of the scheduler diagnostics and inbox routes.
  SchedulerDiagnosticsStore* scheduler_diagnostics = nullptr;
  SchedulerInboxStore* scheduler_inbox = nullptr;
  // The caller's view of the local database's activity.
  LegacyActivityStore* legacy_activity = nullptr;
  // The chat reads of the runner callbacks (both drivers).
  RunnerCallbackChatReader* runner_chats = nullptr;
  // The durable runtime state of turns: the turns, their pending permission
  // requests and their event log with its outbox.
  persistence::RuntimeTurnRepository* runtime_turns = nullptr;
  persistence::RuntimePendingPermissionRepository* runtime_pending_permissions = nullptr;
  persistence::RuntimeEventRepository* runtime_events = nullptr;
  // The durable side of turn events (each event and the turn state it
  // implies in one transaction) and the durable event port over the same
  // database: both or neither.
  std::shared_ptr<persistence::TurnEventStore> turn_events;
  std::shared_ptr<runtimeevents::DurableEventPort> durable_events;
  // runtime turn ports: what the runner callbacks and a turn's completion
  // write for a chat (both drivers): its resume checkpoint and its
  // provider events.
  RunnerCallbackResumeCheckpointWriter* runner_checkpoints = nullptr;
  RunnerCallbackProviderEventWriter* runner_provider_events = nullptr;
  // The agent picks each chat keeps (SQLite only); without it a pick lasts
  // as long as the runner that holds it.
  ChatACPPicksStore* chat_acp_picks = nullptr;

  // --- chat ports
  // The deferred tool details of history pages (both drivers); without it
  // history pages carry their tool output inline.
  ChatToolDetailsStore* chat_tool_details = nullptr;
  // Sub-thread creation; without it creating a sub-thread is refused.
  persistence::ThreadTopologyRepository* thread_topology = nullptr;
  // The agent runs: the scope check of a turn's agent run, a chat's
  // workflow agent runs and the per-run usage ledger.
  persistence::AgentRunRepository* agent_runs = nullptr;
  // --- sign-in ---
  // Makes auth repositories (identities, installations, login sessions) over
  // the store's database, behind the login-session resolver and the sign-in
  // sessions; each call a new one, none once the store is closed.
  AuthRepositoryProvider* auth_repositories = nullptr;
  // The reads, read step and claim of the sign-in bootstrap.
  AuthBootstrapStorePorts auth_bootstrap;
  // --- command, payload and permission ports
  // The stored tool-permission grants behind the permission state, the
  // permission routes and the authorizer's permission checks.
  persistence::PermissionRepository* permission_state = nullptr;
  // The durable runtime commands behind idempotent turn starts and cancels.
  persistence::RuntimeCommandRepository* runtime_commands = nullptr;
  // The out-of-line runtime payloads behind the payload route.
  persistence::RuntimePayloadRepository* runtime_payloads = nullptr;
  // --- workspace ports: workspaces, sessions, start-up state, projects.
  // Workspace and project reads of the stored rows only, without the disk.
  WorkspaceStoredProjectionStore* workspace_stored = nullptr;
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  // The workspaces and sessions an identity may use (SQLite only); null:
  // every workspace, filtered by the authorizer.
  AuthorizedWorkspaceStoredProjectionStore* authorized_workspaces_stored = nullptr;
  AuthorizedWorkspaceLister* authorized_workspaces = nullptr;
  AuthorizedSessionLister* authorized_sessions = nullptr;
  // The start-up state of one signed-in user (SQLite only).
  AuthorizedStartupStateStore* authorized_startup = nullptr;
  // Attaching and bootstrapping workspaces: from a discovery plan, or
  // directly for an identity.
  WorkspaceAttachPlanStore* workspace_attach_plan = nullptr;
  AccountOwnedWorkspaceBootstrapPlanStore* workspace_bootstrap_plan = nullptr;
  AccountOwnedWorkspaceBootstrapStore* workspace_bootstrap = nullptr;
  // The project-source reads behind materializing a project's source.
  ProjectSourceMaterializationStore* project_source_materialization = nullptr;
  // The account owning a workspace.
  WorkspaceAccountIDResolver* workspace_accounts = nullptr;
};

}  // namespace velmora::api
