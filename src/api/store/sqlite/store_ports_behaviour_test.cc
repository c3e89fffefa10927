// The store behaviour suite over every port of StorePorts, for both drivers:
// one table of port operations, each driver a row.
//
// A port row names the StorePorts field, says how to tell whether a driver
// serves it (the field is non-null) and runs a real round trip through the
// port only: a write read back, or the not-found answer of an id that does
// not exist where the port only reads. What a row needs around it (account,
// workspace, session, chat, messages, review comments) is made through the
// driver's own Store operations, so a port wired to another object than the
// store it came from (another database, another memory store) fails its row:
// its writes break foreign keys, its reads miss the store's rows, or the
// store does not see what the port wrote.
//
// A driver row names the ports it serves; the suite checks that each of them
// answers right and that every other one is null. Each driver runs on a
// fresh store of its own (a temp database file, a new MemoryStore).
//
// A new StorePorts field gets its row in PortRows(), in the place marked
// "new ports", and its name in the `serves` set of each driver that serves
// it; a name in a driver's set with no row fails the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/store/errors.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "api/store/store_ports.h"
#include "executionplane/repository.h"
#include "persistence/database_statistics.h"
#include "persistence/turn_event_store.h"
#include "runtime/runtimeevents/durable_event_port.h"
#include "storage/audit_repository.h"
#include "storage/database_service.h"
#include "storage/permission_repository.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_turn_repository.h"
#include "storage/scheduler_read_models.h"
#include "storage/scheduler_repositories.h"
#include "storage/usage_log_repository.h"
#include "workflows/store.h"
#include "workflows/workflow_definition.h"

namespace velmora::api {
namespace {

constexpr const char* kPortsNow = "2025-03-01T09:00:00Z";

class StorePortsBehaviourTest : public testing::StoreBehaviourTest {
 public:
  // What a row works in: an account-owned workspace with one project, its
  // default session and one chat, all made through the Store.
  struct Scope {
    RequestIdentity identity;
    Workspace workspace;
    std::string project_id;
    Session session;
    Chat chat;
  };

  struct PortRow {
    const char* name;  // the StorePorts field
    std::function<bool(const StorePorts&)> served;
    std::function<void(StorePortsBehaviourTest&, const StorePorts&)> run;
  };

  struct DriverRow {
    const char* driver;  // the test parameter
    std::function<StorePorts(StorePortsBehaviourTest&)> ports;
    std::set<std::string> serves;
  };

  static const std::vector<PortRow>& PortRows();
  static const std::vector<DriverRow>& DriverRows();

 protected:
  // A scope of its own for each row ("acct_<tag>", a folder named after it).
  Scope Seed(const std::string& tag) {
    Scope s;
    s.identity = Identity(tag);
    s.workspace = Bootstrap(MakeDir("ports-" + tag), tag);
    if (s.workspace.workspace_projects.empty()) return s;
    s.project_id = s.workspace.workspace_projects.front().id;
    s.session = DefaultSession(s.workspace);
    s.chat = NewChat(s.session.id, "ports " + tag);
    return s;
  }

  // The rows of `table` with `id`, read through `pool`: the port sees the
  // store's database when a row made through the Store is there.
  int64_t RowsWithID(storage::ConnectionPool& pool, const std::string& table,
                     const std::string& id) {
    auto st = pool.Query(ctx, "SELECT COUNT(*) FROM " + table + " WHERE id = ?", {id});
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return -1;
    }
    auto row = st->Step();
    if (!row || !*row) {
      ADD_FAILURE() << "no count row";
      return -1;
    }
    return st->Int64(0);
  }

  // A turn of the scope's chat started through the runtime-turn port.
  storage::RuntimeTurn StartTurn(const StorePorts& p, const Scope& s, const std::string& id) {
    storage::RuntimeTurn turn;
    turn.id = id;
    turn.account_id = s.identity.account_id;
    turn.workspace_id = s.workspace.id;
    turn.root_chat_id = s.chat.id;
    turn.chat_id = s.chat.id;
    turn.status = "running";
    turn.provider_type = "acp";
    turn.provider_name = "codex";
    turn.started_at = kPortsNow;
    turn.updated_at = kPortsNow;
    if (p.runtime_turns == nullptr) {
      ADD_FAILURE() << "no runtime-turn port to start the turn";
      return turn;
    }
    auto started = p.runtime_turns->UpsertStarted(ctx, turn);
    if (!started) {
      ADD_FAILURE() << "start turn: " << started.error().message();
      return turn;
    }
    return *started;
  }
};

// The not-found answer of `r` (ErrNotFound is the store's and the storage
// layer's one sentinel).
template <typename R>
void ExpectNotFound(const R& r, const char* what) {
  ASSERT_FALSE(r) << what << " of a missing id answered";
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << what << ": " << r.error().message();
}

const std::vector<StorePortsBehaviourTest::PortRow>& StorePortsBehaviourTest::PortRows() {
  using T = StorePortsBehaviourTest;
  static const std::vector<PortRow> rows = {
      // --- the execution plane
      {"execution_plane", [](const StorePorts& p) { return p.execution_plane != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("ep");
         ASSERT_FALSE(s.chat.id.empty());
         executionplane::ExecutionTargetIntent intent{.id = "eti_ports",
                                                      .account_id = s.identity.account_id,
                                                      .workspace_id = s.workspace.id,
                                                      .workspace_project_id = s.project_id,
                                                      .session_id = s.session.id,
                                                      .chat_id = s.chat.id,
                                                      .target_kind = "local",
                                                      .status = "active",
                                                      .created_by_user_id = s.identity.user_id};
         auto put = p.execution_plane->UpsertExecutionTargetIntent(t.ctx, intent);
         ASSERT_TRUE(put) << put.error().message();
         auto got = p.execution_plane->GetExecutionTargetIntentForSession(
             t.ctx, s.identity.account_id, s.workspace.id, s.project_id, s.session.id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->id, "eti_ports");
         EXPECT_EQ(got->chat_id, s.chat.id);
         EXPECT_EQ(got->target_kind, "local");
         auto missing = p.execution_plane->GetEnvironment(t.ctx, "env_none");
         ASSERT_FALSE(missing);
         EXPECT_TRUE(base::Is(missing.error(), executionplane::ErrEnvironmentNotFound))
             << missing.error().message();
       }},

      // --- workflows: an instance made through one store object in the
      // Store's workspace is read through the ports of another.
      {"workflows", [](const StorePorts& p) { return p.workflows != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("wf");
         ASSERT_FALSE(s.project_id.empty());
         auto builtins = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
         ASSERT_TRUE(builtins && !builtins->empty());
         const workflows::WorkflowDefinition& def = builtins->front();
         auto writer = p.workflows->WorkflowArtifactStore();
         ASSERT_NE(writer, nullptr);
         auto put = writer->RegisterWorkflow(t.ctx, def, "");
         ASSERT_TRUE(put) << put.error().message();
         auto instance = writer->CreateInstance(t.ctx, def.id, s.workspace.id);
         ASSERT_TRUE(instance) << instance.error().message();

         workflows::WorkflowStorePorts ports = p.workflows->WorkflowStore();
         ASSERT_NE(ports.artifacts, nullptr);
         auto got = ports.artifacts->GetInstance(t.ctx, instance->id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->workflow_id, def.id);
         EXPECT_EQ(got->workspace_id, s.workspace.id);
         auto projects = ports.artifacts->ListWorkspaceProjects(t.ctx, s.workspace.id);
         ASSERT_TRUE(projects) << projects.error().message();
         ASSERT_EQ(projects->size(), 1u);
         EXPECT_EQ(projects->front().id, s.project_id);
         EXPECT_FALSE(ports.artifacts->GetInstance(t.ctx, "wfi_none"));
       }},

      // --- steering. The running steer command a transcript belongs to is
      // made by the runtime command state over the store's own database
      // (through its port once that joins the table).
      {"steering_transcript", [](const StorePorts& p) { return p.steering_transcript != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("st");
         ASSERT_FALSE(s.chat.id.empty());
         ASSERT_NE(t.sqlite(), nullptr) << "the steer command is seeded over the SQLite store";
         storage::RuntimeCommandRepository commands(t.sqlite()->Database().db(),
                                                    t.sqlite()->Database().rdb());
         // The command's actor is a server installation of the account.
         storage::testing::MustExec(
             *t.sqlite()->Database().db(),
             "INSERT INTO server_installations (id, account_id, "
             "server_kind, created_at, updated_at) "
             "VALUES (?, ?, 'local', ?, ?)",
             {s.identity.server_installation_id, s.identity.account_id, kPortsNow, kPortsNow});
         storage::RuntimeCommand cmd;
         cmd.id = "cmd_st";
         cmd.account_id = s.identity.account_id;
         cmd.workspace_id = s.workspace.id;
         cmd.root_chat_id = cmd.chat_id = s.chat.id;
         cmd.command_type = "thread.turn.steer";
         cmd.idempotency_key = "key_st";
         cmd.requested_by_user_id = s.identity.user_id;
         cmd.actor_server_installation_id = s.identity.server_installation_id;
         cmd.actor_auth_mode = s.identity.auth_mode;
         cmd.created_at = kPortsNow;
         auto created = commands.Create(t.ctx, cmd);
         ASSERT_TRUE(created) << created.error().message();
         for (const char* next : {"claimed", "running"}) {
           auto moved = commands.Transition(
               t.ctx, {.id = cmd.id,
                       .account_id = cmd.account_id,
                       .workspace_id = cmd.workspace_id,
                       .root_chat_id = cmd.root_chat_id,
                       .chat_id = cmd.chat_id,
                       .requested_by_user_id = cmd.requested_by_user_id,
                       .actor_server_installation_id = cmd.actor_server_installation_id,
                       .actor_auth_mode = cmd.actor_auth_mode,
                       .next_status = next,
                       .timestamp = kPortsNow});
           ASSERT_TRUE(moved) << next << ": " << moved.error().message();
         }

         SteeringActor actor{.account_id = s.identity.account_id,
                             .user_id = s.identity.user_id,
                             .server_installation_id = s.identity.server_installation_id,
                             .auth_mode = s.identity.auth_mode};
         SteeringCommandScope command{.command_id = cmd.id,
                                      .workspace_id = s.workspace.id,
                                      .root_chat_id = s.chat.id,
                                      .chat_id = s.chat.id};
         const Time now(std::chrono::system_clock::now());
         Message assistant{.id = "msg_asst_st",
                           .turn_id = "turn_st",
                           .role = "assistant",
                           .content = "partial",
                           .provider_type = "acp",
                           .provider_name = "codex",
                           .created_at = now};
         SteeringTranscriptPort& port = *p.steering_transcript;
         auto claimed = port.StoreSteeringTranscript(
             t.ctx, actor, command, assistant,
             {.id = "msg_steer_cmd_st", .phase = "claimed", .payload = R"({"phase":"claimed"})"},
             nullptr, 0);
         ASSERT_TRUE(claimed) << claimed.error().message();
         EXPECT_EQ(claimed->id, "runtime_event_steering_cmd_st_claimed");
         EXPECT_EQ(claimed->source_command_id.value_or(""), cmd.id);

         // The injected settlement records the steering message beside the
         // assistant's, and the Store reads both back.
         SteeringTranscriptSettlement injected{
             .outcome = "injected",
             .answer = R"({"outcome":"injected"})",
             .user_message = Message{.id = "msg_steer_cmd_st",
                                     .turn_id = "turn_st",
                                     .role = "user",
                                     .content = "also run the tests",
                                     .created_at = now}};
         auto settled = port.StoreSteeringTranscript(
             t.ctx, actor, command, assistant,
             {.id = "msg_steer_cmd_st", .phase = "settled", .payload = R"({"phase":"settled"})"},
             &injected, 0);
         ASSERT_TRUE(settled) << settled.error().message();
         EXPECT_GT(settled->turn_seq, claimed->turn_seq);
         auto messages = t.store().GetMessages(t.ctx, s.chat.id);
         ASSERT_TRUE(messages) << messages.error().message();
         std::set<std::string> ids;
         for (const Message& m : *messages) ids.insert(m.id);
         EXPECT_EQ(ids, (std::set<std::string>{"msg_asst_st", "msg_steer_cmd_st"}));

         // A completed command takes no more transcript, nor does a missing one.
         auto late = port.StoreSteeringTranscript(
             t.ctx, actor, command, assistant,
             {.id = "msg_steer_cmd_st", .phase = "late", .payload = "{}"}, nullptr, 0);
         ASSERT_FALSE(late);
         EXPECT_TRUE(base::Is(late.error(), storage::ErrRuntimeCommandInvalid))
             << late.error().message();
         command.command_id = "cmd_none";
         ExpectNotFound(
             port.StoreSteeringTranscript(
                 t.ctx, actor, command, assistant,
                 {.id = "msg_steer_cmd_none", .phase = "claimed", .payload = "{}"}, nullptr, 0),
             "transcript of a missing command");
       }},
      {"review_comment_steering",
       [](const StorePorts& p) { return p.review_comment_steering != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rc");
         ASSERT_FALSE(s.chat.id.empty());
         CreateReviewCommentRequest req{.user_id = s.identity.user_id,
                                        .scope_kind = "chat",
                                        .chat_id = s.chat.id,
                                        .source_kind = "code_line",
                                        .body = "rename this"};
         auto comment = t.store().CreateReviewComment(t.ctx, s.workspace.id, req);
         ASSERT_TRUE(comment) << comment.error().message();
         ReviewCommentSteeringStore& port = *p.review_comment_steering;

         SteeringActor actor{.account_id = s.identity.account_id, .user_id = s.identity.user_id};
         auto none = port.FindReviewCommentSteeringCommand(t.ctx, actor, s.workspace.id, s.chat.id,
                                                           s.chat.id, "key_none");
         ASSERT_TRUE(none) << none.error().message();
         EXPECT_FALSE(none->has_value());

         // A claim holds the comment against another key until settled.
         auto claim = port.ClaimReviewCommentDelivery(t.ctx, s.workspace.id, "key_a", {*comment});
         ASSERT_TRUE(claim) << claim.error().message();
         EXPECT_FALSE(port.ClaimReviewCommentDelivery(t.ctx, s.workspace.id, "key_b", {*comment}));
         auto kept = port.SettleReviewCommentDelivery(
             t.ctx, s.workspace.id, {*comment},
             {.delivery_chat_id = s.chat.id, .send_idempotency_key = "key_a"}, true);
         ASSERT_TRUE(kept) << kept.error().message();
         EXPECT_TRUE(kept->empty());
         auto sent = t.store().GetReviewComment(t.ctx, s.workspace.id, comment->id);
         ASSERT_TRUE(sent) << sent.error().message();
         EXPECT_EQ(sent->status, "sent");
         EXPECT_EQ(sent->send_idempotency_key.value_or(""), "key_a");
       }},

      // --- the database and the scheduler's tables: their pools see the rows
      // the Store made.
      {"database", [](const StorePorts& p) { return p.database != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("db");
         ASSERT_FALSE(s.workspace.id.empty());
         EXPECT_TRUE(std::filesystem::is_regular_file(p.database->DatabasePath()))
             << p.database->DatabasePath();
         EXPECT_FALSE(p.database->ReadsOnWriteConnection());
         bool held = false;
         auto contents = p.database->ReadContents(t.ctx, 5, [&] { held = true; }, {});
         ASSERT_TRUE(contents) << contents.error().message();
         EXPECT_TRUE(held);
         auto rows = [&](const std::string& table) -> int64_t {
           for (const auto& ts : contents->tables) {
             if (ts.name == table) return ts.row_count;
           }
           return -1;
         };
         // The statistics are those of the database the Store wrote.
         EXPECT_GE(rows("workspaces"), 1);
         EXPECT_GE(rows("chats"), 1);
       }},
      {"scheduler_tables", [](const StorePorts& p) { return p.scheduler_tables.tasks != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("sch");
         ASSERT_FALSE(s.workspace.id.empty());
         const SchedulerTableRepositories& tables = p.scheduler_tables;
         ASSERT_TRUE(tables.tasks && tables.task_runs && tables.task_leases && tables.automations);
         for (const storage::SchedulerTableRepository* r :
              {static_cast<const storage::SchedulerTableRepository*>(tables.tasks.get()),
               static_cast<const storage::SchedulerTableRepository*>(tables.task_runs.get()),
               static_cast<const storage::SchedulerTableRepository*>(tables.task_leases.get()),
               static_cast<const storage::SchedulerTableRepository*>(tables.automations.get())}) {
           EXPECT_EQ(t.RowsWithID(*r->db(), "workspaces", s.workspace.id), 1);
           EXPECT_EQ(t.RowsWithID(*r->rdb(), "workspaces", s.workspace.id), 1);
         }
       }},

      // --- the audit log and the usage ledger
      {"audit", [](const StorePorts& p) { return p.audit != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("au");
         ASSERT_FALSE(s.chat.id.empty());
         storage::AuditEntry e{.workspace_id = s.workspace.id,
                               .session_id = s.session.id,
                               .chat_id = s.chat.id,
                               .operation = "tool_call",
                               .tool_name = "read_file",
                               .status = "success",
                               .actor = "ai"};
         auto put = p.audit->Insert(t.ctx, e);
         ASSERT_TRUE(put) << put.error().message();
         ASSERT_FALSE(e.id.empty());
         auto got = p.audit->GetByID(t.ctx, e.id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->chat_id.value_or(""), s.chat.id);
         EXPECT_EQ(got->tool_name.value_or(""), "read_file");
         auto list = p.audit->List(t.ctx, {.workspace_id = s.workspace.id});
         ASSERT_TRUE(list) << list.error().message();
         ASSERT_EQ(list->size(), 1u);
         EXPECT_EQ(list->front().id, e.id);
         auto count = p.audit->Count(t.ctx, {.workspace_id = s.workspace.id, .status = "error"});
         ASSERT_TRUE(count) << count.error().message();
         EXPECT_EQ(*count, 0);
         auto stats = p.audit->GetStats(t.ctx, s.workspace.id, std::nullopt);
         ASSERT_TRUE(stats) << stats.error().message();
         EXPECT_EQ(stats->total, 1);
         EXPECT_EQ(stats->by_operation["tool_call"], 1);
         ExpectNotFound(p.audit->GetByID(t.ctx, "audit_none"), "audit entry");
       }},
      {"usage", [](const StorePorts& p) { return p.usage != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("us");
         ASSERT_FALSE(s.chat.id.empty());
         storage::UsageLog row;
         row.id = "ul_ports";
         row.chat_id = s.chat.id;
         row.session_id = s.session.id;
         row.workspace_id = s.workspace.id;
         row.account_id = s.identity.account_id;
         row.event_type = "turn_complete";
         row.token_usage_mode = "exact";
         row.token_input = 7;
         row.token_output = 3;
         row.context_used = 120;
         row.context_size = 1000;
         row.metadata = "{}";
         row.created_at = kPortsNow;
         auto put = p.usage->Insert(t.ctx, row);
         ASSERT_TRUE(put) << put.error().message();
         auto by_chat = p.usage->UsageSummaryByChat(t.ctx, s.chat.id);
         ASSERT_TRUE(by_chat) << by_chat.error().message();
         EXPECT_EQ(by_chat->total_input, 7);
         EXPECT_EQ(by_chat->total_output, 3);
         auto by_session = p.usage->UsageSummaryBySession(t.ctx, s.session.id);
         ASSERT_TRUE(by_session) << by_session.error().message();
         EXPECT_EQ(by_session->total_input, 7);
         auto by_workspace = p.usage->UsageSummaryByWorkspace(t.ctx, s.workspace.id);
         ASSERT_TRUE(by_workspace) << by_workspace.error().message();
         EXPECT_EQ(by_workspace->total_input, 7);
         auto timeline = p.usage->TimelineByChat(t.ctx, s.chat.id);
         ASSERT_TRUE(timeline) << timeline.error().message();
         ASSERT_EQ(timeline->size(), 1u);
         EXPECT_EQ(timeline->front().id, "ul_ports");
         auto context = p.usage->LatestContextState(t.ctx, s.chat.id);
         ASSERT_TRUE(context) << context.error().message();
         ASSERT_TRUE(context->has_value());
         EXPECT_EQ((*context)->used, 120);
         EXPECT_EQ((*context)->size, 1000);
         auto other = p.usage->UsageSummaryByChat(t.ctx, "chat_none");
         ASSERT_TRUE(other) << other.error().message();
         EXPECT_EQ(other->total_input, 0);
       }},

      // --- the read models of the scheduler routes and the local activity:
      // they read the workspace, project and chats the Store made.
      {"scheduler_diagnostics",
       [](const StorePorts& p) { return p.scheduler_diagnostics != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("sd");
         ASSERT_FALSE(s.project_id.empty());
         SchedulerDiagnosticsStore& port = *p.scheduler_diagnostics;
         auto ws = port.GetWorkspace(t.ctx, s.workspace.id);
         ASSERT_TRUE(ws) << ws.error().message();
         EXPECT_EQ(ws->name, s.workspace.name);
         auto project = port.GetWorkspaceProject(t.ctx, s.project_id);
         ASSERT_TRUE(project) << project.error().message();
         EXPECT_EQ(project->workspace_id, s.workspace.id);
         auto account = port.WorkspaceAccountID(t.ctx, s.workspace.id);
         ASSERT_TRUE(account) << account.error().message();
         EXPECT_EQ(*account, s.identity.account_id);
         ExpectNotFound(port.GetWorkspace(t.ctx, "ws_none"), "workspace");
         auto snap = port.SchedulerDiagnosticsRepository().Snapshot(
             t.ctx, s.identity.account_id, s.workspace.id, s.project_id, kPortsNow, 0);
         ASSERT_TRUE(snap) << snap.error().message();
         EXPECT_TRUE(snap->running_tasks.empty());
         // The read model checks the project against the store's workspace.
         auto foreign = port.SchedulerDiagnosticsRepository().Snapshot(
             t.ctx, "acct_other", s.workspace.id, s.project_id, kPortsNow, 0);
         ASSERT_FALSE(foreign);
         EXPECT_TRUE(base::Is(foreign.error(), storage::ErrScheduledTaskOwnershipMismatch))
             << foreign.error().message();
       }},
      {"scheduler_inbox", [](const StorePorts& p) { return p.scheduler_inbox != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("si");
         ASSERT_FALSE(s.project_id.empty());
         SchedulerInboxStore& port = *p.scheduler_inbox;
         auto ws = port.GetWorkspace(t.ctx, s.workspace.id);
         ASSERT_TRUE(ws) << ws.error().message();
         EXPECT_EQ(ws->name, s.workspace.name);
         auto project = port.GetWorkspaceProject(t.ctx, s.project_id);
         ASSERT_TRUE(project) << project.error().message();
         EXPECT_EQ(project->workspace_id, s.workspace.id);
         auto account = port.WorkspaceAccountID(t.ctx, s.workspace.id);
         ASSERT_TRUE(account) << account.error().message();
         EXPECT_EQ(*account, s.identity.account_id);
         ExpectNotFound(port.WorkspaceAccountID(t.ctx, "ws_none"), "workspace account");
         auto items = port.InboxItemRepository().ListUnread(t.ctx, s.identity.account_id,
                                                            s.workspace.id, s.project_id, 0);
         ASSERT_TRUE(items) << items.error().message();
         EXPECT_TRUE(items->empty());
         auto padded = port.InboxItemRepository().ListUnread(t.ctx, s.identity.account_id,
                                                             " " + s.workspace.id, s.project_id, 0);
         ASSERT_FALSE(padded);
         EXPECT_TRUE(base::Is(padded.error(), storage::ErrInboxItemInvalid))
             << padded.error().message();
       }},
      {"legacy_activity", [](const StorePorts& p) { return p.legacy_activity != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("la");
         ASSERT_FALSE(s.chat.id.empty());
         const auto now = std::chrono::system_clock::now();
         auto added = t.store().AddMessage(
             t.ctx, s.chat.id, {.role = "user", .content = "hello", .created_at = Time(now)});
         ASSERT_TRUE(added) << added.error().message();
         auto snap = p.legacy_activity->GetAuthorizedLegacyActivity(t.ctx, s.identity.account_id,
                                                                    s.identity.user_id, now);
         ASSERT_TRUE(snap) << snap.error().message();
         EXPECT_EQ(snap->total_workspace_count, 1);
         EXPECT_EQ(snap->total_chat_count, 1);
         EXPECT_EQ(snap->user_message_count_24h, 1);
         EXPECT_TRUE(snap->is_active_24h);
         auto blank =
             p.legacy_activity->GetAuthorizedLegacyActivity(t.ctx, "", s.identity.user_id, now);
         ASSERT_FALSE(blank);
         EXPECT_TRUE(base::Is(blank.error(), ErrMissingRequestIdentity)) << blank.error().message();
       }},

      // --- the runner callbacks' chat reads (both drivers)
      {"runner_chats", [](const StorePorts& p) { return p.runner_chats != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rch");
         ASSERT_FALSE(s.chat.id.empty());
         auto added = t.store().AddMessage(t.ctx, s.chat.id,
                                           {.id = "msg_rch", .role = "user", .content = "hi"});
         ASSERT_TRUE(added) << added.error().message();
         auto chat = p.runner_chats->GetChat(t.ctx, s.chat.id);
         ASSERT_TRUE(chat) << chat.error().message();
         EXPECT_EQ(chat->title, "ports rch");
         EXPECT_EQ(chat->session_id, s.session.id);
         ASSERT_EQ(chat->messages.size(), 1u);
         EXPECT_EQ(chat->messages.front().id, "msg_rch");
         auto meta = p.runner_chats->GetChatMeta(t.ctx, s.chat.id);
         ASSERT_TRUE(meta) << meta.error().message();
         EXPECT_EQ(meta->id, s.chat.id);
         EXPECT_EQ(meta->session_id, s.session.id);
         ExpectNotFound(p.runner_chats->GetChat(t.ctx, "chat_none"), "chat");
         ExpectNotFound(p.runner_chats->GetChatMeta(t.ctx, "chat_none"), "chat meta");
       }},

      // --- permission grants
      {"permission_state", [](const StorePorts& p) { return p.permission_state != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("pm");
         ASSERT_FALSE(s.workspace.id.empty());
         storage::Permission grant{.id = "perm_ports",
                                   .scope_level = "workspace",
                                   .workspace_id = s.workspace.id,
                                   .tool_kind = "bash",
                                   .scope_type = "global",
                                   .decision = "allow",
                                   .created_at = kPortsNow};
         auto id = p.permission_state->Create(t.ctx, grant);
         ASSERT_TRUE(id) << id.error().message();
         auto got = p.permission_state->GetByID(t.ctx, *id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->decision, "allow");
         EXPECT_EQ(got->workspace_id, s.workspace.id);
         auto listed = p.permission_state->ListByWorkspace(t.ctx, s.workspace.id, std::nullopt);
         ASSERT_TRUE(listed) << listed.error().message();
         ASSERT_EQ(listed->size(), 1u);
         auto matching =
             p.permission_state->FindMatching(t.ctx, s.workspace.id, "bash", "workspace", {});
         ASSERT_TRUE(matching) << matching.error().message();
         ASSERT_EQ(matching->size(), 1u);
         EXPECT_EQ(matching->front().id, *id);
         auto gone = p.permission_state->Delete(t.ctx, *id);
         ASSERT_TRUE(gone) << gone.error().message();
         ExpectNotFound(p.permission_state->GetByID(t.ctx, *id), "deleted grant");
         ExpectNotFound(p.permission_state->Delete(t.ctx, *id), "second delete");
       }},

      // --- the runtime state of turns
      {"runtime_turns", [](const StorePorts& p) { return p.runtime_turns != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rt");
         ASSERT_FALSE(s.chat.id.empty());
         storage::RuntimeTurn started = t.StartTurn(p, s, "turn_rt");
         EXPECT_EQ(started.status, "running");
         auto got = p.runtime_turns->GetByID(t.ctx, "turn_rt");
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->chat_id, s.chat.id);
         const storage::RuntimeTurnChatQuery query{.account_id = s.identity.account_id,
                                                   .workspace_id = s.workspace.id,
                                                   .root_chat_id = s.chat.id,
                                                   .chat_id = s.chat.id};
         auto active = p.runtime_turns->GetActiveByChat(t.ctx, query);
         ASSERT_TRUE(active) << active.error().message();
         EXPECT_EQ(active->id, "turn_rt");
         auto cancel =
             p.runtime_turns->RequestCancellation(t.ctx, {.id = "turn_rt",
                                                          .account_id = s.identity.account_id,
                                                          .workspace_id = s.workspace.id,
                                                          .root_chat_id = s.chat.id,
                                                          .chat_id = s.chat.id,
                                                          .reason = "user_stop",
                                                          .requested_at = kPortsNow});
         ASSERT_TRUE(cancel) << cancel.error().message();
         EXPECT_EQ(cancel->cancellation_reason.value_or(""), "user_stop");
         auto done = p.runtime_turns->Transition(t.ctx, {.id = "turn_rt",
                                                         .account_id = s.identity.account_id,
                                                         .workspace_id = s.workspace.id,
                                                         .root_chat_id = s.chat.id,
                                                         .chat_id = s.chat.id,
                                                         .next_status = "cancelled",
                                                         .last_seq = 4,
                                                         .timestamp = kPortsNow});
         ASSERT_TRUE(done) << done.error().message();
         EXPECT_EQ(done->status, "cancelled");
         EXPECT_EQ(done->last_seq, 4);
         EXPECT_TRUE(done->completed_at.has_value());
         ExpectNotFound(p.runtime_turns->GetActiveByChat(t.ctx, query), "active turn");
         ExpectNotFound(p.runtime_turns->GetByID(t.ctx, "turn_none"), "turn");
       }},
      {"runtime_pending_permissions",
       [](const StorePorts& p) { return p.runtime_pending_permissions != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rpp");
         ASSERT_FALSE(s.chat.id.empty());
         storage::RuntimeTurn turn = t.StartTurn(p, s, "turn_rpp");
         storage::RuntimePendingPermission req;
         req.id = "rpp_ports";
         req.account_id = s.identity.account_id;
         req.workspace_id = s.workspace.id;
         req.root_chat_id = s.chat.id;
         req.chat_id = s.chat.id;
         req.turn_id = turn.id;
         req.provider_session_id = "acp_session_1";
         req.status = "pending";
         req.tool_call_id = "call_1";
         req.tool_title = "Run tests";
         req.tool_kind = "execute";
         req.created_at = kPortsNow;
         req.expires_at = "2999-01-01T00:00:00Z";
         req.updated_at = kPortsNow;
         auto& port = *p.runtime_pending_permissions;
         auto put = port.UpsertPending(t.ctx, req);
         ASSERT_TRUE(put) << put.error().message();
         EXPECT_EQ(put->status, "pending");
         auto got = port.GetByID(t.ctx, "rpp_ports");
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->tool_title, "Run tests");
         EXPECT_EQ(got->turn_id, "turn_rpp");
         auto pending = port.ListPendingByWorkspace(
             t.ctx, {.account_id = s.identity.account_id, .workspace_id = s.workspace.id});
         ASSERT_TRUE(pending) << pending.error().message();
         ASSERT_EQ(pending->size(), 1u);
         EXPECT_EQ(pending->front().id, "rpp_ports");
         const storage::RuntimePendingPermissionResolution resolution{
             .id = "rpp_ports",
             .account_id = s.identity.account_id,
             .workspace_id = s.workspace.id,
             .root_chat_id = s.chat.id,
             .chat_id = s.chat.id,
             .selected_option_id = "allow_once",
             .status = "resolved",
             .resolved_at = kPortsNow};
         auto resolved = port.Resolve(t.ctx, resolution);
         ASSERT_TRUE(resolved) << resolved.error().message();
         EXPECT_EQ(resolved->status, "resolved");
         EXPECT_EQ(resolved->selected_option_id.value_or(""), "allow_once");
         auto again = port.Resolve(t.ctx, resolution);
         ASSERT_FALSE(again);
         EXPECT_TRUE(base::Is(again.error(), storage::ErrRuntimePendingPermissionInvalidTransition))
             << again.error().message();
         auto cancelled = port.CancelByChat(t.ctx, {.account_id = s.identity.account_id,
                                                    .workspace_id = s.workspace.id,
                                                    .root_chat_id = s.chat.id,
                                                    .chat_id = s.chat.id,
                                                    .resolved_at = kPortsNow,
                                                    .reason = "turn_ended"});
         ASSERT_TRUE(cancelled) << cancelled.error().message();
         EXPECT_EQ(*cancelled, 0);
         ExpectNotFound(port.GetByID(t.ctx, "rpp_none"), "pending permission");
       }},
      {"runtime_events", [](const StorePorts& p) { return p.runtime_events != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rev");
         ASSERT_FALSE(s.chat.id.empty());
         // Appended through the durable event port of the same driver, read
         // back through the event log's replay.
         ASSERT_NE(p.durable_events, nullptr);
         runtimeevents::AppendDurableEvent a{.event_id = "evt_ports",
                                             .account_id = s.identity.account_id,
                                             .workspace_id = s.workspace.id,
                                             .root_chat_id = s.chat.id,
                                             .chat_id = s.chat.id,
                                             .turn_id = "turn_rev",
                                             .turn_seq = 1,
                                             .event_type = "assistant_delta",
                                             .payload = R"({"text":"hi"})",
                                             .privacy_class = "local_only",
                                             .created_at = kPortsNow};
         auto appended = p.durable_events->AppendDurableEvent(t.ctx, a);
         ASSERT_TRUE(appended) << appended.error().message();
         EXPECT_EQ(appended->event.workspace_seq, 1);
         EXPECT_EQ(appended->event.turn_seq, 1);
         auto replay = p.runtime_events->ReplayThread(t.ctx, {.workspace_id = s.workspace.id,
                                                              .root_chat_id = s.chat.id,
                                                              .chat_id = s.chat.id,
                                                              .turn_id = "turn_rev"});
         ASSERT_TRUE(replay) << replay.error().message();
         ASSERT_EQ(replay->size(), 1u);
         EXPECT_EQ(replay->front().id, "evt_ports");
         EXPECT_EQ(replay->front().payload, a.payload);
         auto after = p.runtime_events->ReplayThread(t.ctx, {.workspace_id = s.workspace.id,
                                                             .root_chat_id = s.chat.id,
                                                             .chat_id = s.chat.id,
                                                             .turn_id = "turn_rev",
                                                             .after_turn_seq = 1});
         ASSERT_TRUE(after) << after.error().message();
         EXPECT_TRUE(after->empty());
       }},
      {"durable_events", [](const StorePorts& p) { return p.durable_events != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("dev");
         ASSERT_FALSE(s.chat.id.empty());
         runtimeevents::AppendDurableEvent a{.event_id = "evt_dev",
                                             .account_id = s.identity.account_id,
                                             .workspace_id = s.workspace.id,
                                             .root_chat_id = s.chat.id,
                                             .chat_id = s.chat.id,
                                             .turn_id = "turn_dev",
                                             .turn_seq = 1,
                                             .event_type = "assistant_delta",
                                             .payload = "{}",
                                             .privacy_class = "local_only",
                                             .created_at = kPortsNow};
         ASSERT_TRUE(p.durable_events->AppendDurableEvent(t.ctx, a));
         // The same event id again is refused: nothing is stored twice.
         EXPECT_FALSE(p.durable_events->AppendDurableEvent(t.ctx, a));
         auto replay = p.durable_events->ReplayThreadEvents(t.ctx, {.workspace_id = s.workspace.id,
                                                                    .root_chat_id = s.chat.id,
                                                                    .chat_id = s.chat.id,
                                                                    .turn_id = "turn_dev"});
         ASSERT_TRUE(replay) << replay.error().message();
         ASSERT_EQ(replay->size(), 1u);
         EXPECT_EQ(replay->front().id, "evt_dev");
       }},
      {"turn_events", [](const StorePorts& p) { return p.turn_events != nullptr; },
       [](T& t, const StorePorts& p) {
         // A turn the driver's turn state holds is the one the turn event
         // store reads; a missing one is not found.
         Scope s = t.Seed("tev");
         ASSERT_FALSE(s.chat.id.empty());
         t.StartTurn(p, s, "turn_tev");
         auto got = p.turn_events->GetRuntimeTurn(t.ctx, "turn_tev");
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->chat_id, s.chat.id);
         auto missing = p.turn_events->GetRuntimeTurn(t.ctx, "turn_none");
         ASSERT_FALSE(missing);
         EXPECT_TRUE(base::Is(missing.error(), persistence::ErrNotFound))
             << missing.error().message();
         EXPECT_TRUE(p.turn_events->RaiseLiveSequenceCeiling(t.ctx, "turn_none", 5));
       }},

      // --- new ports: a row per StorePorts field added since (workspace
      // projections, sign-in bootstrap stores, chat tool details, runner
      // callback writers, command and payload state), in this shape, goes
      // here; add its name to the `serves` set of each driver below that
      // serves it.
  };
  return rows;
}

const std::vector<StorePortsBehaviourTest::DriverRow>& StorePortsBehaviourTest::DriverRows() {
  static const std::vector<DriverRow> rows = {
      {"sqlite",
       [](StorePortsBehaviourTest& t) { return SQLiteStorePorts(*t.sqlite()); },
       {"execution_plane", "workflows", "steering_transcript", "review_comment_steering",
        "database", "scheduler_tables", "audit", "usage", "scheduler_diagnostics",
        "scheduler_inbox", "legacy_activity", "runner_chats", "permission_state", "runtime_turns",
        "runtime_pending_permissions", "runtime_events", "durable_events", "turn_events"}},
      {"memory",
       [](StorePortsBehaviourTest& t) { return MemoryStorePorts(*t.memory()); },
       {"runner_chats"}},
  };
  return rows;
}

// Each port the driver serves answers its operations over the driver's own
// store; every port it does not serve is null.
TEST_P(StorePortsBehaviourTest, ServedPortsRoundTripAndTheRestAreNull) {
  const DriverRow* driver = nullptr;
  for (const DriverRow& d : DriverRows()) {
    if (GetParam() == d.driver) driver = &d;
  }
  ASSERT_NE(driver, nullptr) << "no driver row for " << GetParam();
  const StorePorts ports = driver->ports(*this);

  std::set<std::string> rows;
  for (const PortRow& row : PortRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(rows.insert(row.name).second) << "two rows of one port";
    if (!driver->serves.contains(row.name)) {
      EXPECT_FALSE(row.served(ports)) << "served but not expected";
      continue;
    }
    if (!row.served(ports)) {
      ADD_FAILURE() << "expected but not served";
      continue;
    }
    row.run(*this, ports);
  }
  for (const std::string& name : driver->serves) {
    EXPECT_TRUE(rows.contains(name)) << "no row for served port " << name;
  }
}

VELMORA_STORE_DRIVERS(StorePortsBehaviourTest);

}  // namespace
}  // namespace velmora::api
