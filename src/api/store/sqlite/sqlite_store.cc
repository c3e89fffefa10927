/*
 * Opens the SQLite-backed store, lends its parts to the rest of the program and closes it again.
 * NewSQLiteStore opens one database service, builds the repositories on its two connection pools,
 * then recovers work left by an earlier process and assembles the configuration, in an order that
 * matters. SQLiteStorePorts spreads the finished store over the narrow interfaces its users take,
 * partly as plain pointers, so the store must outlive them. Close and the methods that build new
 * repositories on demand share close_mu_ and closed_, so nothing new is built on a service that
 * has been closed.
 */
#include "api/store/sqlite/sqlite_store.h"

#include <cstdio>
#include <cstdlib>

#include "api/store/credential_sealer.h"
#include "api/store/ids.h"
#include "base/log/log.h"
#include "storage/agent_run_repository.h"
#include "storage/audit_repository.h"
#include "storage/auth_repository.h"
#include "storage/chat_attachment_repository.h"
#include "storage/chat_git_activity_repository.h"
#include "storage/chat_provider_event_repository.h"
#include "storage/chat_repository.h"
#include "storage/chat_tag_repository.h"
#include "storage/custom_acp_agent_repository.h"
#include "storage/database_service.h"
#include "storage/database_statistics.h"
#include "storage/executionplane/sqlite_repository.h"
#include "storage/local_claim_checkpoints.h"
#include "storage/local_data_inventory.h"
#include "storage/message_repository.h"
#include "storage/permission_repository.h"
#include "storage/preset_repository.h"
#include "storage/project_source_repository.h"
#include "storage/review_comment_repository.h"
#include "storage/runner_bridge_repository.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_payload_repository.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_turn_repository.h"
#include "storage/scheduler_read_models.h"
#include "storage/scheduler_repositories.h"
#include "storage/session_repository.h"
#include "storage/setting_repository.h"
#include "storage/source_credential_repository.h"
#include "storage/subthread_repository.h"
#include "storage/turns/turn_event_store.h"
#include "storage/usage_log_repository.h"
#include "storage/workflows/sqlite_artifact_store.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

// Every repository shares the service's two pools; the service never hands
// out a missing one, so a null pool is a programming error, not a failure.
template <typename Repo>
std::unique_ptr<Repo> buildRepository(const storage::DatabaseService& svc, const char* name) {
  // Checked in every build, unlike an assert. The name serves only to tell in the message which
  // repository was being built.
  if (!svc.db() || !svc.rdb()) {
    std::fprintf(stderr, "%s: database service without both connection pools\n", name);
    std::abort();
  }
  return std::make_unique<Repo>(svc.db(), svc.rdb());
}

}  // namespace

SQLiteStore::SQLiteStore() = default;

// A destructor cannot report a failure, so the result is dropped; call Close first to see it.
// Closing twice is harmless, because the second call finds closed_ set.
SQLiteStore::~SQLiteStore() { (void)Close(); }

// Returns a store that is fully set up, or an error and no store. Each step relies on those before
// it: repositories need the pools, recovery and settings need the repositories, and the local
// providers are laid over a configuration that is already loaded.
base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                          SQLiteStoreOptions options) {
  std::unique_ptr<SQLiteStore> store(new SQLiteStore());
  // Only this member is moved out of options; acp_idle_timeout_default is still read further down.
  store->rebuild_transcript_ = std::move(options.rebuild_transcript);
  // From here a failed step returns, and the store's destructor closes the
  // database that was opened.

  auto svc = storage::NewDatabaseService(path);
  // When this fails the store has no service yet, and the destructor's Close returns at its null
  // check.
  if (!svc) return base::Fail(base::Wrap(svc.error(), "failed to create database service"));
  store->db_service_ = std::move(*svc);
  // Refers to the service object the store now owns, so it stays valid for the rest of this
  // function.
  const storage::DatabaseService& db = *store->db_service_;
  // Diagnostics ports.
  store->database_diagnostics_ =
      std::make_unique<storage::DatabaseDiagnostics>(*store->db_service_);

  using namespace storage;
  // The first of these calls already stops the process if a pool is missing. The factories and
  // make_shared calls below, which take the pools directly, can therefore count on both being
  // there.
  store->workspaces_ = buildRepository<WorkspaceRepository>(db, "NewWorkspaceRepository");
  store->workspace_projects_ =
      buildRepository<WorkspaceProjectRepository>(db, "NewWorkspaceProjectRepository");
  store->project_sources_ =
      buildRepository<ProjectSourceRepository>(db, "NewProjectSourceRepository");
  store->runner_bridges_ = buildRepository<RunnerBridgeRepository>(db, "NewRunnerBridgeRepository");
  store->source_credentials_ =
      buildRepository<SourceCredentialRepository>(db, "NewSourceCredentialRepository");
  store->sessions_ = buildRepository<SessionRepository>(db, "NewSessionRepository");
  store->chats_ = buildRepository<ChatRepository>(db, "NewChatRepository");
  // "tag_" + random UUID ids and whole-second UTC times are the factory's own.
  store->chat_tags_ = NewChatTagRepository(db.db(), db.rdb());
  store->messages_ = NewMessageRepository(db.db(), db.rdb());
  store->scratch_pads_ = NewChatScratchPadRepository(db.db(), db.rdb());
  store->chat_provider_events_ = NewChatProviderEventRepository(db.db(), db.rdb());
  store->chat_attachment_artifacts_ = NewChatAttachmentArtifactRepository(db.db(), db.rdb());
  store->chat_git_ = NewChatGitActivityRepository(db.db(), db.rdb());
  store->settings_ = buildRepository<SettingRepository>(db, "NewSettingRepository");
  store->custom_agents_ =
      buildRepository<CustomACPAgentRepository>(db, "NewCustomACPAgentRepository");
  store->permissions_ = buildRepository<PermissionRepository>(db, "NewPermissionRepository");
  store->audit_ = buildRepository<AuditRepository>(db, "NewAuditRepository");
  store->presets_ = buildRepository<PresetRepository>(db, "NewPresetRepository");
  store->usage_logs_ = buildRepository<UsageLogRepository>(db, "NewUsageLogRepository");
  store->auth_ = buildRepository<AuthRepository>(db, "NewAuthRepository");
  store->local_inventory_ =
      buildRepository<LocalDatabaseInventoryRepository>(db, "NewLocalDatabaseInventoryRepository");
  store->local_claim_ =
      buildRepository<LocalClaimCheckpointRepository>(db, "NewLocalClaimCheckpointRepository");
  store->runtime_commands_ =
      buildRepository<RuntimeCommandRepository>(db, "NewRuntimeCommandRepository");
  store->runtime_events_ = buildRepository<RuntimeEventRepository>(db, "NewRuntimeEventRepository");
  store->runtime_turns_ = buildRepository<RuntimeTurnRepository>(db, "NewRuntimeTurnRepository");
  // Held as a shared pointer because SQLiteStorePorts hands out shares of it, both as the turn
  // event store and as the owner behind the durable event port.
  store->turn_events_ = std::make_shared<storage::SQLiteTurnEventStore>(db.db(), db.rdb());
  store->runtime_pending_permissions_ = NewRuntimePendingPermissionRepository(db.db(), db.rdb());
  store->runtime_payloads_ = NewRuntimePayloadRepository(db.db(), db.rdb());
  store->thread_topology_ = NewThreadTopologyRepository(db.db(), db.rdb());
  store->scheduler_tasks_ = std::make_shared<storage::TaskRepository>(db.db(), db.rdb());
  store->task_runs_ = std::make_shared<storage::TaskRunRepository>(db.db(), db.rdb());
  store->task_leases_ = std::make_shared<storage::TaskLeaseRepository>(db.db(), db.rdb());
  store->scheduler_diagnostics_ =
      buildRepository<SchedulerDiagnosticsRepository>(db, "NewSchedulerDiagnosticsRepository");
  store->inbox_items_ = buildRepository<InboxItemRepository>(db, "NewInboxItemRepository");
  store->automations_ = std::make_shared<storage::AutomationRepository>(db.db(), db.rdb());
  store->agent_runs_ = buildRepository<AgentRunRepository>(db, "NewAgentRunRepository");
  store->execution_plane_ = std::make_shared<executionplane::SQLiteRepository>(db.db(), db.rdb());
  store->review_comments_ = NewReviewCommentRepository(db.db(), db.rdb());

  // The key that seals stored API keys sits beside the database, never in it.
  auto sealer = CredentialSealer::ForDatabase(db.dbPath());
  // A store that cannot open its key is refused here, at start, rather than at the first use of a
  // stored API key.
  if (!sealer) return base::Fail(base::Wrap(sealer.error(), "failed to open credential key"));
  store->sealer_ = std::move(*sealer);

  // The configuration is built in layers: plain defaults, the persisted default provider, the
  // stored settings, the idle time-out default, then the local providers. A later layer may
  // overwrite an earlier one, so moving a step can change which value wins.
  store->config_ = AppConfig{};
  base::Context ctx = base::Context::Background();
  // Read before the recovery below, so a failure here returns while interrupted turns and runs are
  // still unmarked. The value itself is applied after the recovery.
  auto default_provider = store->loadDefaultProvider(ctx);
  if (!default_provider) {
    return base::Fail(
        base::Wrap(default_provider.error(), "failed to load persisted default provider"));
  }

  // Turns and agent runs of a previous process can never finish: the tasks
  // that drove them ended with it. This runs before any component holds the
  // store, so no turn of this process can be caught.
  log::Logger logger = log::Default();
  if (store->runtime_turns_) {
    // The call returns how many turns it changed, and zero is not logged. A failure ends the
    // opening, since turns left active would look as if they were still running.
    auto n = store->runtime_turns_->RecoverInterruptedActiveTurns(ctx, api::NowUTCString(),
                                                                  "server_restarted");
    if (!n) return base::Fail(base::Wrap(n.error(), "failed to recover interrupted runtime turns"));
    if (*n > 0) logger.Info("recovered interrupted runtime turns", {log::Int("count", *n)});
  }
  if (store->agent_runs_) {
    // Agent runs are recovered apart from turns and with their own reason text. If this step
    // fails, the turns recovered above are not put back by this function.
    auto n = store->agent_runs_->RecoverInterruptedActiveRuns(ctx, api::NowUTCString(),
                                                              "interrupted_by_restart");
    if (!n) return base::Fail(base::Wrap(n.error(), "failed to recover interrupted agent runs"));
    if (*n > 0) logger.Info("recovered interrupted agent runs", {log::Int("count", *n)});
  }

  // There are two layers here: the outer result was checked above, and the inner value may still
  // be absent when no provider was ever saved. In that case the default from AppConfig stays.
  if (*default_provider) store->config_.default_provider = **default_provider;
  VM_RETURN_IF_ERROR(store->loadPersistedSettings(ctx));
  // After the stored settings: a time-out the user chose stays.
  if (options.acp_idle_timeout_default) {
    // With no default in the options this step is skipped and the configuration keeps what the
    // stored settings gave it.
    api::ApplyACPIdleTimeoutDefault(store->config_, *options.acp_idle_timeout_default);
  }
  auto local = store->ListLocalLLMProviders(ctx);
  if (!local) return base::Fail(base::Wrap(local.error(), "failed to load local LLM providers"));
  // Local providers need no further proof of setup here: being listed is enough to count as
  // configured. Two entries with one id would set the same flag twice.
  for (const auto& p : *local) store->config_.configured_providers[p.id] = true;
  // Works on the list read above, after each provider in it has been marked as configured. A
  // failure makes the whole opening fail.
  base::Status reconciled = store->reconcileLocalLLMProviderSetups(ctx, *local);
  if (!reconciled) {
    return base::Fail(base::Wrap(reconciled.error(), "failed to activate local LLM providers"));
  }
  // From here the caller owns the store. On each earlier return it was destroyed, which closed the
  // database.
  return store;
}

// Builds a new repository on each call instead of lending the store's own auth_. Returns null once
// the store is closed, so callers must check. The lock keeps Close from running between the check
// and the moment the pools are passed on.
std::shared_ptr<persistence::AuthRepository> SQLiteStore::NewAuthRepository() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_ || !db_service_ || !db_service_->db() || !db_service_->rdb()) return nullptr;
  return storage::NewAuthRepository(db_service_->db(), db_service_->rdb());
}

// Takes no lock itself: WorkflowStore locks close_mu_, a mutex that cannot be locked twice by one
// thread, so locking here as well would hang. After Close the ports are empty, and so is this
// result.
std::shared_ptr<workflows::ArtifactStore> SQLiteStore::WorkflowArtifactStore() {
  return WorkflowStore().artifacts;
}

// Wraps a new artifact store over the shared pools on each call. A closed store gives empty ports
// rather than an error, so callers must look before they use them.
workflows::WorkflowStorePorts SQLiteStore::WorkflowStore() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_ || !db_service_) return {};
  // Both pools missing from a live service is a wiring fault: the store's
  // constructor stops the process then.
  return workflows::WorkflowStorePortsOf(
      std::make_shared<workflows::SQLiteArtifactStore>(db_service_->db(), db_service_->rdb()));
}

// Diagnostics ports.
persistence::DatabaseDiagnostics& SQLiteStore::DatabaseDiagnostics() {
  // This getter and the two below take no lock and do not look at closed_. They lend objects that
  // NewSQLiteStore creates before it hands out a store, and the references end with the store.
  return *database_diagnostics_;
}

persistence::SchedulerDiagnosticsRepository& SQLiteStore::SchedulerDiagnosticsRepository() {
  return *scheduler_diagnostics_;
}

persistence::InboxItemRepository& SQLiteStore::InboxItemRepository() { return *inbox_items_; }

// Where a port is &store, the store itself implements that interface, and the same object is seen
// through many narrow types. Plain pointers do not keep anything alive; the shared ones, such as
// turn_events, hold their own share of the object.
StorePorts SQLiteStorePorts(SQLiteStore& store) {
  // Designated initializers must follow the order in which StorePorts declares its fields, so a
  // new port goes at the matching place. durable_events uses the aliasing constructor of
  // shared_ptr: it points at the durable event part but shares ownership of the whole turn event
  // store, so that part cannot outlive its owner.
  return {.execution_plane = store.ExecutionPlaneRepository(),
          .workflows = &store,
          .steering_transcript = &store,
          .review_comment_steering = &store,
          .database = &store.DatabaseDiagnostics(),
          .scheduler_tables = store.SchedulerTables(),
          .audit = &store.AuditRepository(),
          .usage = &store.UsageState(),
          .scheduler_diagnostics = &store,
          .scheduler_inbox = &store,
          .legacy_activity = &store,
          .runner_chats = &store,
          .runtime_turns = &store.RuntimeTurnState(),
          .runtime_pending_permissions = &store.RuntimePendingPermissionState(),
          .runtime_events = &store.RuntimeEventState(),
          .turn_events = store.TurnEventState(),
          .durable_events = std::shared_ptr<runtimeevents::DurableEventPort>(
              store.TurnEventState(), &store.TurnEventState()->DurableEvents()),
          // runtime turn ports
          .runner_checkpoints = &store,
          .runner_provider_events = &store,
          .chat_acp_picks = &store,
          // --- chat ports
          .chat_tool_details = &store,
          .thread_topology = &store.ThreadTopologyState(),
          .agent_runs = &store.AgentRunRepository(),
          // --- sign-in ---
          .auth_repositories = &store,
          .auth_bootstrap = {.inventory = &store,
                             .latest_claim_checkpoint = &store,
                             .workspace_access = &store,
                             .principal = &store,
                             .read_step = &store,
                             .claim = &store},
          // --- command, payload and permission ports
          .permission_state = &store.PermissionRepository(),
          .runtime_commands = &store.RuntimeCommandState(),
          .runtime_payloads = &store.RuntimePayloadState(),
          // --- workspace ports
          .workspace_stored = &store,
          .project_stored = &store,
          .authorized_workspaces_stored = &store,
          .authorized_workspaces = &store,
          .authorized_sessions = &store,
          .authorized_startup = &store,
          .workspace_attach_plan = &store,
          .workspace_bootstrap_plan = &store,
          .workspace_bootstrap = &store,
          .project_source_materialization = &store,
          .workspace_accounts = &store};
}

// Lends a plain pointer; the store keeps ownership, so callers must neither delete it nor hold it
// longer than the store.
persistence::ChatGitActivityRepository* SQLiteStore::ChatGitActivityRepository() {
  return chat_git_.get();
}

// Closes the database service once. The repositories themselves are kept, so references lent
// earlier still point at objects, though the service beneath them is closed.
base::Status SQLiteStore::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_) return base::Ok();
  // Set before the service is closed, so the outcome is reported only to the first caller. A later
  // call, such as the destructor's, returns Ok without trying again, even if the first one failed.
  closed_ = true;
  // There is no service when opening the database failed and the unfinished store is being
  // destroyed.
  if (!db_service_) return base::Ok();
  // Runs with close_mu_ still held: a thread asking for a new repository waits until closing is
  // done, then sees closed_ and gets nothing.
  return db_service_->Close();
}

}  // namespace velmora::api
