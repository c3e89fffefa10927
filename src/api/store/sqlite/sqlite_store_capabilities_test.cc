#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "executionplane/repository.h"
#include "storage/agent_run_repository.h"
#include "storage/audit_repository.h"
#include "storage/database_service.h"
#include "storage/permission_repository.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_payload_repository.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_turn_repository.h"
#include "storage/scheduler_repositories.h"
#include "storage/subthread_repository.h"
#include "storage/usage_log_repository.h"
#include "workflows/store.h"

namespace velmora::api {
namespace {

using api::Store;

// Every port of StorePorts, with whether each driver serves it: the SQLite
// driver serves them all from its own objects, the memory driver none of
// the database ones. A port added to the struct gets its row here.
TEST(StorePortsTest, EachDriverServesItsPorts) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  MemoryStore memory;
  const StorePorts sqlite = SQLiteStorePorts(*f.store);
  const StorePorts mem = MemoryStorePorts(memory);
  struct Port {
    const char* name;
    std::function<const void*(const StorePorts&)> get;
    const void* sqlite_object;  // what the SQLite driver hands out
    bool memory;
  } ports[] = {
      {"execution_plane",
       [](const StorePorts& p) -> const void* { return p.execution_plane.get(); },
       f.store->ExecutionPlaneRepository().get(), false},
      {"workflows", [](const StorePorts& p) -> const void* { return p.workflows; },
       static_cast<WorkflowArtifactStoreProvider*>(f.store.get()), false},
      {"steering_transcript",
       [](const StorePorts& p) -> const void* { return p.steering_transcript; },
       static_cast<SteeringTranscriptPort*>(f.store.get()), false},
      {"review_comment_steering",
       [](const StorePorts& p) -> const void* { return p.review_comment_steering; },
       static_cast<ReviewCommentSteeringStore*>(f.store.get()), false},
      {"database", [](const StorePorts& p) -> const void* { return p.database; },
       &f.store->DatabaseDiagnostics(), false},
      {"scheduler_tables",
       [](const StorePorts& p) -> const void* { return p.scheduler_tables.tasks.get(); },
       f.store->SchedulerTables().tasks.get(), false},
      {"audit", [](const StorePorts& p) -> const void* { return p.audit; },
       static_cast<persistence::AuditRepository*>(&f.store->AuditRepository()), false},
      {"usage", [](const StorePorts& p) -> const void* { return p.usage; },
       static_cast<persistence::UsageLogRepository*>(&f.store->UsageState()), false},
      {"scheduler_diagnostics",
       [](const StorePorts& p) -> const void* { return p.scheduler_diagnostics; },
       static_cast<SchedulerDiagnosticsStore*>(f.store.get()), false},
      {"scheduler_inbox", [](const StorePorts& p) -> const void* { return p.scheduler_inbox; },
       static_cast<SchedulerInboxStore*>(f.store.get()), false},
      {"legacy_activity", [](const StorePorts& p) -> const void* { return p.legacy_activity; },
       static_cast<LegacyActivityStore*>(f.store.get()), false},
      {"runner_chats", [](const StorePorts& p) -> const void* { return p.runner_chats; },
       static_cast<RunnerCallbackChatReader*>(f.store.get()), true},
      {"runtime_turns", [](const StorePorts& p) -> const void* { return p.runtime_turns; },
       static_cast<persistence::RuntimeTurnRepository*>(&f.store->RuntimeTurnState()), false},
      {"runtime_pending_permissions",
       [](const StorePorts& p) -> const void* { return p.runtime_pending_permissions; },
       static_cast<persistence::RuntimePendingPermissionRepository*>(
           &f.store->RuntimePendingPermissionState()),
       false},
      {"runtime_events", [](const StorePorts& p) -> const void* { return p.runtime_events; },
       static_cast<persistence::RuntimeEventRepository*>(&f.store->RuntimeEventState()), false},
      {"runner_checkpoints",
       [](const StorePorts& p) -> const void* { return p.runner_checkpoints; },
       static_cast<RunnerCallbackResumeCheckpointWriter*>(f.store.get()), true},
      {"runner_provider_events",
       [](const StorePorts& p) -> const void* { return p.runner_provider_events; },
       static_cast<RunnerCallbackProviderEventWriter*>(f.store.get()), true},
      {"chat_acp_picks", [](const StorePorts& p) -> const void* { return p.chat_acp_picks; },
       static_cast<ChatACPPicksStore*>(f.store.get()), false},
      // --- chat ports
      {"chat_tool_details", [](const StorePorts& p) -> const void* { return p.chat_tool_details; },
       static_cast<ChatToolDetailsStore*>(f.store.get()), true},
      {"thread_topology", [](const StorePorts& p) -> const void* { return p.thread_topology; },
       static_cast<persistence::ThreadTopologyRepository*>(&f.store->ThreadTopologyState()), false},
      {"agent_runs", [](const StorePorts& p) -> const void* { return p.agent_runs; },
       static_cast<persistence::AgentRunRepository*>(&f.store->AgentRunRepository()), false},
      // --- sign-in ---
      {"auth_repositories", [](const StorePorts& p) -> const void* { return p.auth_repositories; },
       static_cast<AuthRepositoryProvider*>(f.store.get()), false},
      {"auth_bootstrap.inventory",
       [](const StorePorts& p) -> const void* { return p.auth_bootstrap.inventory; },
       static_cast<LocalDatabaseInventorySummaryStore*>(f.store.get()), false},
      {"auth_bootstrap.latest_claim_checkpoint",
       [](const StorePorts& p) -> const void* { return p.auth_bootstrap.latest_claim_checkpoint; },
       static_cast<LatestLocalClaimCheckpointStore*>(f.store.get()), false},
      {"auth_bootstrap.workspace_access",
       [](const StorePorts& p) -> const void* { return p.auth_bootstrap.workspace_access; },
       static_cast<AuthBootstrapWorkspaceAccessStore*>(f.store.get()), false},
      {"auth_bootstrap.principal",
       [](const StorePorts& p) -> const void* { return p.auth_bootstrap.principal; },
       static_cast<AuthBootstrapPrincipalStore*>(f.store.get()), false},
      {"auth_bootstrap.read_step",
       [](const StorePorts& p) -> const void* { return p.auth_bootstrap.read_step; },
       static_cast<AuthBootstrapReadStepStore*>(f.store.get()), false},
      {"auth_bootstrap.claim",
       [](const StorePorts& p) -> const void* { return p.auth_bootstrap.claim; },
       static_cast<ClaimLocalDataStore*>(f.store.get()), false},
      // --- command, payload and permission ports
      {"permission_state", [](const StorePorts& p) -> const void* { return p.permission_state; },
       static_cast<persistence::PermissionRepository*>(&f.store->PermissionRepository()), false},
      {"runtime_commands", [](const StorePorts& p) -> const void* { return p.runtime_commands; },
       static_cast<persistence::RuntimeCommandRepository*>(&f.store->RuntimeCommandState()), false},
      {"runtime_payloads", [](const StorePorts& p) -> const void* { return p.runtime_payloads; },
       static_cast<persistence::RuntimePayloadRepository*>(&f.store->RuntimePayloadState()), false},
      // --- workspace ports
      {"workspace_stored", [](const StorePorts& p) -> const void* { return p.workspace_stored; },
       static_cast<WorkspaceStoredProjectionStore*>(f.store.get()), true},
      {"project_stored", [](const StorePorts& p) -> const void* { return p.project_stored; },
       static_cast<WorkspaceProjectStoredProjectionStore*>(f.store.get()), true},
      {"authorized_workspaces_stored",
       [](const StorePorts& p) -> const void* { return p.authorized_workspaces_stored; },
       static_cast<AuthorizedWorkspaceStoredProjectionStore*>(f.store.get()), false},
      {"authorized_workspaces",
       [](const StorePorts& p) -> const void* { return p.authorized_workspaces; },
       static_cast<AuthorizedWorkspaceLister*>(f.store.get()), false},
      {"authorized_sessions",
       [](const StorePorts& p) -> const void* { return p.authorized_sessions; },
       static_cast<AuthorizedSessionLister*>(f.store.get()), false},
      {"authorized_startup",
       [](const StorePorts& p) -> const void* { return p.authorized_startup; },
       static_cast<AuthorizedStartupStateStore*>(f.store.get()), false},
      {"workspace_attach_plan",
       [](const StorePorts& p) -> const void* { return p.workspace_attach_plan; },
       static_cast<WorkspaceAttachPlanStore*>(f.store.get()), true},
      {"workspace_bootstrap_plan",
       [](const StorePorts& p) -> const void* { return p.workspace_bootstrap_plan; },
       static_cast<AccountOwnedWorkspaceBootstrapPlanStore*>(f.store.get()), true},
      {"workspace_bootstrap",
       [](const StorePorts& p) -> const void* { return p.workspace_bootstrap; },
       static_cast<AccountOwnedWorkspaceBootstrapStore*>(f.store.get()), true},
      {"project_source_materialization",
       [](const StorePorts& p) -> const void* { return p.project_source_materialization; },
       static_cast<ProjectSourceMaterializationStore*>(f.store.get()), true},
      {"workspace_accounts",
       [](const StorePorts& p) -> const void* { return p.workspace_accounts; },
       static_cast<WorkspaceAccountIDResolver*>(f.store.get()), true},
  };
  for (const Port& p : ports) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.sqlite_object, nullptr);
    EXPECT_EQ(p.get(sqlite), p.sqlite_object);
    EXPECT_EQ(p.get(mem) != nullptr, p.memory);
  }
}

// One repository per open store: every caller shares it, and it works over
// the store's own migrated database.
TEST(StoreCapabilitiesTest, OneExecutionPlaneRepositoryOverTheStoresDatabase) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  auto repo = SQLiteStorePorts(*f.store).execution_plane;
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(SQLiteStorePorts(*f.store).execution_plane, repo);
  auto missing = repo->GetEnvironment(base::Context::Background(), "env_none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), executionplane::ErrEnvironmentNotFound));
}

// A closed store hands out no auth repository: a resolver built after the
// close must not reach a database that is gone.
TEST(StoreCapabilitiesTest, ClosedStoreGivesNoAuthRepository) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  AuthRepositoryProvider* provider = SQLiteStorePorts(*f.store).auth_repositories;
  ASSERT_NE(provider, nullptr);
  EXPECT_NE(provider->NewAuthRepository(), nullptr);
  ASSERT_TRUE(f.store->Close().has_value());
  EXPECT_EQ(provider->NewAuthRepository(), nullptr);
}

// The scheduler's four table records are built over the store's own pools.
TEST(StoreCapabilitiesTest, SchedulerTablesShareTheStoresPools) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  auto tables = f.store->SchedulerTables();
  ASSERT_TRUE(tables.tasks && tables.task_runs && tables.task_leases && tables.automations);
  for (const storage::SchedulerTableRepository* r :
       {static_cast<const storage::SchedulerTableRepository*>(tables.tasks.get()),
        static_cast<const storage::SchedulerTableRepository*>(tables.task_runs.get()),
        static_cast<const storage::SchedulerTableRepository*>(tables.task_leases.get()),
        static_cast<const storage::SchedulerTableRepository*>(tables.automations.get())}) {
    EXPECT_EQ(r->db(), f.store->Database().db());
    EXPECT_EQ(r->rdb(), f.store->Database().rdb());
  }
}

// Each call builds a new workflow store over the same database; a closed
// store gives none.
TEST(StoreCapabilitiesTest, WorkflowStoreOverTheStoresDatabase) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  WorkflowArtifactStoreProvider* provider = SQLiteStorePorts(*f.store).workflows;
  ASSERT_NE(provider, nullptr);
  auto first = provider->WorkflowArtifactStore();
  auto second = provider->WorkflowArtifactStore();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  auto builtins = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
  ASSERT_TRUE(builtins) << builtins.error().message();
  ASSERT_TRUE(first->RegisterWorkflow(base::Context::Background(), builtins->front(), ""));
  auto read = second->GetWorkflow(base::Context::Background(), builtins->front().id);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(f.store->Close().has_value());
  EXPECT_EQ(provider->WorkflowArtifactStore(), nullptr);
}

// The accessors reach the store's own database: a turn started through the
// runtime-turn accessor is cancelled by the next store's start-up recovery,
// usage written through the usage port and a provider event through the
// event writer are rows of the same file.
TEST(StoreCapabilitiesTest, AccessorsReachTheStoresDatabase) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  auto scope = storage::testing::SeedRuntimeScope(f.db(), "a");

  storage::RuntimeTurn turn;
  turn.id = "turn_1";
  turn.account_id = scope.account_id;
  turn.workspace_id = scope.workspace_id;
  turn.root_chat_id = scope.chat_id;
  turn.chat_id = scope.chat_id;
  turn.status = "running";
  turn.provider_type = "acp";
  turn.provider_name = "codex";
  turn.started_at = "2025-03-01T09:00:00Z";
  turn.updated_at = turn.started_at;
  ASSERT_TRUE(SQLiteStorePorts(*f.store).runtime_turns->UpsertStarted(f.ctx, turn));

  storage::UsageLog usage;
  usage.id = "ul_1";
  usage.chat_id = scope.chat_id;
  usage.session_id = scope.session_id;
  usage.event_type = "turn_complete";
  usage.token_usage_mode = "exact";
  usage.token_input = 7;
  usage.metadata = "{}";
  usage.created_at = "2025-03-01T09:01:00Z";
  ASSERT_TRUE(SQLiteStorePorts(*f.store).usage->Insert(f.ctx, usage));

  api::ChatProviderEvent event;
  event.id = "cpe_1";
  event.chat_id = scope.chat_id;
  event.event_type = "provider_start";
  event.provider_type = "acp";
  event.provider_name = "codex";
  ASSERT_TRUE(
      SQLiteStorePorts(*f.store).runner_provider_events->AddChatProviderEvent(f.ctx, event));

  ASSERT_TRUE(f.store->Close());
  f.store.reset();  // the old store's server lock goes with it
  auto reopened = NewSQLiteStore((f.dir / "test.db").string());
  ASSERT_TRUE(reopened) << reopened.error().message();
  f.store = std::move(*reopened);

  auto got = SQLiteStorePorts(*f.store).runtime_turns->GetByID(f.ctx, "turn_1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "cancelled");
  EXPECT_EQ(got->cancellation_reason.value_or(""), "server_restarted");
  auto sum = SQLiteStorePorts(*f.store).usage->UsageSummaryByChat(f.ctx, scope.chat_id);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->total_input, 7);
  auto st = f.db().Query(f.ctx, "SELECT COUNT(*) FROM chat_provider_events WHERE id = 'cpe_1'");
  ASSERT_TRUE(st);
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->Int64(0), 1);
}

// Project-source reads answer their own errors for what is missing, and a
// usable credential is never opened without a root key.
TEST(StoreCapabilitiesTest, ProjectSourceReads) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  auto a = storage::testing::SeedRuntimeScope(f.db(), "a");
  auto b = storage::testing::SeedRuntimeScope(f.db(), "b");
  const char* now = "2025-03-01T09:00:00Z";
  f.Exec(
      "INSERT INTO project_sources (id, account_id, workspace_id, kind, provider, owner, repo, "
      "clone_url, default_branch, access_status, created_at, updated_at, source_connection_id) "
      "VALUES ('psrc_1', ?, ?, 'github_repo', 'github', 'o', 'r', 'https://github.com/o/r.git', "
      "'main', 'ready', ?, ?, 'sconn_ready')",
      {a.account_id, a.workspace_id, now, now});
  f.Exec(
      "INSERT INTO workspace_project_source_bindings (id, account_id, workspace_id, "
      "workspace_project_id, project_source_id, active, created_at, updated_at) "
      "VALUES ('psb_1', ?, ?, ?, 'psrc_1', 1, ?, ?)",
      {a.account_id, a.workspace_id, a.project_id, now, now});
  const char* conn_sql =
      "INSERT INTO source_connections (id, account_id, user_id, provider, status, created_at, "
      "updated_at) VALUES (?, ?, ?, 'github', ?, ?, ?)";
  f.Exec(conn_sql, {"sconn_ready", a.account_id, a.user_id, "ready", now, now});
  f.Exec(conn_sql, {"sconn_pending", a.account_id, a.user_id, "pending", now, now});
  const char* cred_sql =
      "INSERT INTO source_credentials (id, account_id, source_connection_id, credential_kind, "
      "algorithm, key_id, nonce, ciphertext, expires_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 'aes-256-gcm', 'default', X'00', X'00', ?, ?, ?)";
  f.Exec(cred_sql, {"scred_1", a.account_id, "sconn_ready", "pat", "", now, now});
  f.Exec(cred_sql, {"scred_2", a.account_id, "sconn_ready", "access_token", "2020-01-01T00:00:00Z",
                    now, now});
  f.Exec(cred_sql, {"scred_3", a.account_id, "sconn_pending", "pat", "", now, now});

  auto* reads = SQLiteStorePorts(*f.store).project_source_materialization;
  ASSERT_NE(reads, nullptr);
  auto binding = reads->GetActiveWorkspaceProjectSourceBinding(f.ctx, a.workspace_id, a.project_id);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->project_source_id, "psrc_1");
  EXPECT_TRUE(binding->active);
  auto source = reads->GetProjectSource(f.ctx, a.workspace_id, "psrc_1");
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(source->clone_url, "https://github.com/o/r.git");
  EXPECT_EQ(api::FormatTimeJSON(source->created_at), now);

  struct Case {
    const char* what;
    std::function<base::Status()> call;
    const base::Error& want;
  };
  auto secret = [&](std::string account, std::string conn, std::string kind) {
    return [=, &f, &reads]() -> base::Status {
      auto r = reads->GetSourceCredentialSecret(f.ctx, account, conn, kind);
      if (r) return base::Ok();
      return base::Fail(r.error());
    };
  };
  const std::vector<Case> cases = {
      {"binding of an unbound project",
       [&]() -> base::Status {
         auto r =
             reads->GetActiveWorkspaceProjectSourceBinding(f.ctx, b.workspace_id, b.project_id);
         return r ? base::Ok() : base::Fail(r.error());
       },
       api::ErrProjectSourceBindingNotFound},
      {"source of another workspace",
       [&]() -> base::Status {
         auto r = reads->GetProjectSource(f.ctx, b.workspace_id, "psrc_1");
         return r ? base::Ok() : base::Fail(r.error());
       },
       api::ErrProjectSourceNotFound},
      {"unknown connection", secret(a.account_id, "sconn_none", "pat"),
       api::ErrSourceAuthenticationRequired},
      {"connection of another account", secret(b.account_id, "sconn_ready", "pat"),
       api::ErrSourceAuthenticationRequired},
      {"connection not ready", secret(a.account_id, "sconn_pending", "pat"),
       api::ErrSourceAuthenticationRequired},
      {"no credential of that kind", secret(a.account_id, "sconn_ready", "refresh_token"),
       api::ErrSourceAuthenticationRequired},
      {"expired credential", secret(a.account_id, "sconn_ready", "access_token"),
       api::ErrSourceAuthenticationRequired},
      {"usable credential, padded ids", secret(" " + a.account_id, "sconn_ready ", " pat"),
       api::ErrCredentialEncryptionUnconfigured},
  };
  for (const Case& c : cases) {
    base::Status got = c.call();
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.what << ": " << got.error().message();
  }

  // The in-memory store holds no project sources.
  MemoryStore memory;
  auto* mem = MemoryStorePorts(memory).project_source_materialization;
  auto mb = mem->GetActiveWorkspaceProjectSourceBinding(f.ctx, "ws", "wsp");
  EXPECT_TRUE(!mb && base::Is(mb.error(), api::ErrProjectSourceBindingNotFound));
  auto ms = mem->GetProjectSource(f.ctx, "ws", "psrc_1");
  EXPECT_TRUE(!ms && base::Is(ms.error(), api::ErrProjectSourceNotFound));
  auto mc = mem->GetSourceCredentialSecret(f.ctx, "acct", "sconn", "pat");
  EXPECT_TRUE(!mc && base::Is(mc.error(), api::ErrSourceAuthenticationRequired));
}

}  // namespace
}  // namespace velmora::api
