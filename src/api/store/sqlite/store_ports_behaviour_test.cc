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
// store does not see what the port wrote. What no Store operation makes (a
// server installation, a workspace of no account, a stored payload) the row
// writes into the SQLite store's database itself.
//
// A driver row names the ports it serves; the suite checks that each of them
// answers right and that every other one is null. Each driver runs on a
// fresh store of its own (a temp database file, a new MemoryStore).
//
// A new StorePorts field gets its row at the end of PortRows() and its name
// in the `serves` set of each driver that serves it; a name in a driver's
// set with no row fails the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/store/errors.h"
#include "api/store/project_source_store.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "api/store/store_ports.h"
#include "base/hash.h"
#include "executionplane/repository.h"
#include "persistence/agent_run_repository.h"
#include "persistence/auth_repository.h"
#include "persistence/database_statistics.h"
#include "persistence/local_claim_checkpoints.h"
#include "persistence/runtime_command_repository.h"
#include "persistence/runtime_payload_repository.h"
#include "persistence/subthread_repository.h"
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

// Walks one table of port operations against the store of the driver named by the test parameter.
// The test builds that driver's StorePorts from the fixture's own store and takes the port rows in
// order: a port outside the driver's set has to be null, one inside it is run. The rows of one
// driver share a single store, so each works under a tag and ids of its own, and figures that span
// the whole database are compared as lower bounds or as a before and after. Data normally goes in
// on one side and is read on the other, port against Store, which ties the two to the same data.
constexpr const char* kPortsNow = "2025-03-01T09:00:00Z";

// Scope is public because the free template ExpectScopeReads names it. Seed, StartTurn and the
// base's ctx, store() and sqlite() stay protected; the rows can still reach them through their T&
// because the lambdas are written inside the static member PortRows(). A row body moved out to a
// free function would lose that access.
class StorePortsBehaviourTest : public testing::StoreBehaviourTest {
 public:
  // What a row works in: an account-owned workspace with one project, its
  // default session and one chat, all made through the Store.
  struct Scope {
    // The account, user and installation ids all derive from the tag: tag "ep" gives acct_ep,
    // user_ep and inst_ep. Only the SQLite driver has database rows behind them.
    RequestIdentity identity;
    Workspace workspace;
    // The id of the workspace's first project. It stays empty when the bootstrap gave no project,
    // so rows that need it assert on it before going on.
    std::string project_id;
    Session session;
    // The last member Seed fills. An early return leaves it default with an empty id, which is why
    // many rows assert that chat.id is not empty before they touch the port.
    Chat chat;
  };

  // One line of the port table. The test calls served first and run only when served said yes, so
  // run may dereference the row's own port without a check. Another port that a row leans on gets
  // no such promise and has to be asserted inside the row or its helper.
  struct PortRow {
    // Also the key looked up in DriverRow::serves and the trace label of a failure. The match is
    // by exact text: a row misspelt "audt" on a driver that serves "audit" fails twice, once as
    // served but not expected and once as a served name without a row. A dotted name stands for a
    // member of the nested auth_bootstrap struct.
    const char* name;  // the StorePorts field
    // A predicate instead of a plain pointer, because the fields have different types, some sit in
    // a nested struct, and scheduler_tables is a struct judged by its tasks member.
    std::function<bool(const StorePorts&)> served;
    // Returns void so that the ASSERT macros can be used in it. A failed ASSERT leaves just this
    // callable, so one broken port ends its own row and the loop still reaches the ports after it.
    std::function<void(StorePortsBehaviourTest&, const StorePorts&)> run;
  };

  // What one driver is expected to offer. The entry is chosen by comparing driver with the test
  // parameter, so its text has to be one of the names VELMORA_STORE_DRIVERS instantiates.
  struct DriverRow {
    const char* driver;  // the test parameter
    // Call it only for the driver under test and after SetUp: it dereferences the fixture's
    // concrete store, and sqlite() is null on the memory driver as memory() is on the SQLite one.
    std::function<StorePorts(StorePortsBehaviourTest&)> ports;
    // Works in both directions. A port left out has to be null, and a name put in needs both a
    // non-null port and a row, so serving a new port or dropping an old one means editing this
    // set.
    std::set<std::string> serves;
  };

  // Both tables are function-local statics, built on first use and shared by the runs of both
  // drivers in one process. Rows must therefore keep nothing between runs; what they need comes in
  // through the fixture and the ports.
  static const std::vector<PortRow>& PortRows();
  static const std::vector<DriverRow>& DriverRows();

 protected:
  // A scope of its own for each row ("acct_<tag>", a folder named after it).
  Scope Seed(const std::string& tag) {
    // Filled in order of dependence: the account before its installation, the workspace before its
    // session, the session before its chat. On an early return the members not yet reached keep
    // their default values.
    Scope s;
    // On the SQLite driver the first call for a tag inserts the user, account and membership rows.
    // Bootstrap below asks for the same tag again and gets the same ids without a second insert,
    // since the fixture remembers the tags it has seeded.
    s.identity = Identity(tag);
    // The identity's server installation: the actor of runtime commands and
    // part of the sign-in principal.
    if (sqlite() != nullptr) {
      // Unlike the inserts inside Identity, this one is not guarded by the set of seeded tags. A
      // second Seed with the same tag would insert the same installation id again, so give each
      // row a tag no other row uses.
      storage::testing::MustExec(
          *sqlite()->Database().db(),
          "INSERT INTO server_installations (id, account_id, server_kind, "
          "display_name, created_at, updated_at) "
          "VALUES (?, ?, 'local', 'Desk', ?, ?)",
          {s.identity.server_installation_id, s.identity.account_id, kPortsNow, kPortsNow});
    }
    // The tag is passed on so that the workspace belongs to the identity above; without it
    // Bootstrap would fall back to its default tag "a". The tag also names the folder, so "ep"
    // works in ports-ep and no two rows share a project path.
    s.workspace = Bootstrap(MakeDir("ports-" + tag), tag);
    // Bootstrap reports its failure without ending the test and returns an empty workspace. Going
    // on would call front() on an empty vector, so the scope goes back half filled and the row's
    // own assert on an id stops it.
    if (s.workspace.workspace_projects.empty()) return s;
    s.project_id = s.workspace.workspace_projects.front().id;
    s.session = DefaultSession(s.workspace);
    // The title carries the tag so that a reader can be checked against it: the runner_chats row
    // seeds "rch" and expects the title "ports rch".
    s.chat = NewChat(s.session.id, "ports " + tag);
    return s;
  }

  // The rows of `table` with `id`, read through `pool`: the port sees the
  // store's database when a row made through the Store is there.
  int64_t RowsWithID(storage::ConnectionPool& pool, const std::string& table,
                     const std::string& id) {
    // A table name cannot be bound as an SQL parameter, so it is joined into the text and has to
    // be a fixed name from the calling code. The id is bound.
    auto st = pool.Query(ctx, "SELECT COUNT(*) FROM " + table + " WHERE id = ?", {id});
    if (!st) {
      ADD_FAILURE() << st.error().message();
      // No count can be -1, so besides the failure recorded here the caller's comparison with 1
      // fails as well and cannot pass by accident.
      return -1;
    }
    auto row = st->Step();
    // Two different failures: the step itself gave an error, or it succeeded without a row.
    // COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so an id that is
    // absent arrives as 0 and not as an empty result.
    if (!row || !*row) {
      ADD_FAILURE() << "no count row";
      return -1;
    }
    return st->Int64(0);
  }

  // A turn of the scope's chat started through the runtime-turn port.
  storage::RuntimeTurn StartTurn(const StorePorts& p, const Scope& s, const std::string& id) {
    // Filled completely before the port is checked, so the failure paths below still return a turn
    // with the ids that were asked for. The recorded failure, not the returned value, tells that
    // nothing was started.
    storage::RuntimeTurn turn;
    turn.id = id;
    turn.account_id = s.identity.account_id;
    turn.workspace_id = s.workspace.id;
    // Root and chat are the same because Seed's chat was created directly in a session and has no
    // parent thread.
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
    // Returns the turn as the port answered it, not the local one, so a caller that checks a field
    // checks the port's answer.
    return *started;
  }

  // A runtime command of the scope's chat, requested by its identity.
  static persistence::RuntimeCommand Command(const Scope& s, const std::string& id,
                                             const std::string& type) {
    // Only builds the value; nothing is stored until a row hands it to Create. It has no status,
    // and the runtime_commands row expects a newly created one to be "accepted".
    persistence::RuntimeCommand cmd;
    cmd.id = id;
    cmd.account_id = s.identity.account_id;
    cmd.workspace_id = s.workspace.id;
    cmd.root_chat_id = cmd.chat_id = s.chat.id;
    cmd.command_type = type;
    // Deriving the key from the id makes two ids two separate requests: "cmd_rc" gets
    // "key_cmd_rc". A row that wants a repeated request has to overwrite the key itself.
    cmd.idempotency_key = "key_" + id;
    cmd.requested_by_user_id = s.identity.user_id;
    // Names the installation row that Seed inserts on the SQLite driver, so the identity has to
    // come from Seed there and not from Identity alone, which inserts no installation.
    cmd.actor_server_installation_id = s.identity.server_installation_id;
    cmd.actor_auth_mode = s.identity.auth_mode;
    cmd.created_at = kPortsNow;
    return cmd;
  }

  // The move of `cmd` to `next`, in the command's own scope.
  static persistence::RuntimeCommandTransition Move(const persistence::RuntimeCommand& cmd,
                                                    const std::string& next) {
    // Repeats the scope and actor of the command, so that the id and the next status are the only
    // things a row varies. It does not look at the current status: whether the step is allowed is
    // left to the port, and the caller has to ask for the steps in order.
    return {.id = cmd.id,
            .account_id = cmd.account_id,
            .workspace_id = cmd.workspace_id,
            .root_chat_id = cmd.root_chat_id,
            .chat_id = cmd.chat_id,
            .requested_by_user_id = cmd.requested_by_user_id,
            .actor_server_installation_id = cmd.actor_server_installation_id,
            .actor_auth_mode = cmd.actor_auth_mode,
            .next_status = next,
            .timestamp = kPortsNow};
  }

  // A sub-thread of the scope's chat with an agent run of `agent`, made
  // through the thread-topology port.
  persistence::CreateSubthreadResult Subthread(const StorePorts& p, const Scope& s,
                                               const std::string& agent) {
    // The parent is the seeded chat, and a non-empty agent name is what the callers rely on to get
    // an agent run beside the child chat.
    persistence::CreateSubthreadCommand c{.account_id = s.identity.account_id,
                                          .workspace_id = s.workspace.id,
                                          .parent_chat_id = s.chat.id,
                                          .relation_kind = "agent_planner",
                                          .title = "Plan it",
                                          .provider_type = "acp",
                                          .provider_name = "codex",
                                          .workspace_project_id = s.project_id,
                                          .agent_name = agent,
                                          .created_by_user_id = s.identity.user_id};
    // This helper is used by rows of other ports as well, and those rows were only checked for
    // their own port, so the one needed here is checked before use.
    if (p.thread_topology == nullptr) {
      ADD_FAILURE() << "no thread-topology port to make the sub-thread";
      // The empty result has no child chat id and no agent run id, and the callers assert one of
      // these before using the result.
      return {};
    }
    auto made = p.thread_topology->CreateSubthread(ctx, c);
    if (!made) {
      ADD_FAILURE() << "sub-thread: " << made.error().message();
      return {};
    }
    return *made;
  }
};

// The not-found answer of `r` (ErrNotFound is the store's and the storage
// layer's one sentinel).
template <typename R>
void ExpectNotFound(const R& r, const char* what) {
  // Comes before the error check because error() may be read only when there is no value. The
  // ASSERT returns from this helper alone; the calling row goes on with its next statement.
  ASSERT_FALSE(r) << what << " of a missing id answered";
  // Compares with the sentinel through base::Is and uses the message only as output, so the
  // wording of an error may change without breaking the rows.
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << what << ": " << r.error().message();
}

// The workspace, project and account reads both scheduler read models
// start from: what the Store made for `s`.
template <typename Port>
void ExpectScopeReads(const base::Context& ctx, Port& port,
                      const StorePortsBehaviourTest::Scope& s) {
  // The port type is a template parameter, so the two read models need no common base, only these
  // three methods by name. The fatal checks here end the helper and not the row, and each one
  // guards the dereference that follows it.
  auto ws = port.GetWorkspace(ctx, s.workspace.id);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->name, s.workspace.name);
  auto project = port.GetWorkspaceProject(ctx, s.project_id);
  ASSERT_TRUE(project) << project.error().message();
  // Ties the project to the seeded workspace: a project found by its id alone would not show that
  // the port reads the same link the Store wrote.
  EXPECT_EQ(project->workspace_id, s.workspace.id);
  auto account = port.WorkspaceAccountID(ctx, s.workspace.id);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(*account, s.identity.account_id);
}

// The lambdas capture nothing, so a row has no hidden state and could be run in any order as far
// as its own scope goes. They do run in table order on one store, however, so a row finds the data
// of the rows before it in the database.
const std::vector<StorePortsBehaviourTest::PortRow>& StorePortsBehaviourTest::PortRows() {
  using T = StorePortsBehaviourTest;
  static const std::vector<PortRow> rows = {
      // --- the execution plane
      {"execution_plane", [](const StorePorts& p) { return p.execution_plane != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("ep");
         // An empty id means that Seed did not reach its end and has already recorded why.
         // Stopping here keeps the port from being blamed for a scope that was never made.
         ASSERT_FALSE(s.chat.id.empty());
         // Carries the full chain from account to chat. The lookup below goes by account,
         // workspace, project and session, and the chat id is then compared in the answer.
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
         // Searches by the scope and not by the id just written, so finding "eti_ports" shows that
         // the row was stored under the right session and not merely stored.
         auto got = p.execution_plane->GetExecutionTargetIntentForSession(
             t.ctx, s.identity.account_id, s.workspace.id, s.project_id, s.session.id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->id, "eti_ports");
         EXPECT_EQ(got->chat_id, s.chat.id);
         EXPECT_EQ(got->target_kind, "local");
         // The execution plane answers with an error value of its own for an unknown environment,
         // so it is compared directly and not through ExpectNotFound.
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
         // Checked for content as well as success, because front() of an empty list is undefined.
         // The row uses whichever definition comes first and depends on nothing in it but its id.
         ASSERT_TRUE(builtins && !builtins->empty());
         // A reference into builtins, so builtins has to stay alive and unchanged to the end of
         // the row.
         const workflows::WorkflowDefinition& def = builtins->front();
         auto writer = p.workflows->WorkflowArtifactStore();
         ASSERT_NE(writer, nullptr);
         // Registered before an instance is made, since CreateInstance names the definition only
         // by its id.
         auto put = writer->RegisterWorkflow(t.ctx, def, "");
         ASSERT_TRUE(put) << put.error().message();
         auto instance = writer->CreateInstance(t.ctx, def.id, s.workspace.id);
         ASSERT_TRUE(instance) << instance.error().message();

         workflows::WorkflowStorePorts ports = p.workflows->WorkflowStore();
         ASSERT_NE(ports.artifacts, nullptr);
         // The read goes through the artifacts object that WorkflowStore() handed out, while the
         // write went through the one from WorkflowArtifactStore(). State kept inside a single
         // object would not be found here.
         auto got = ports.artifacts->GetInstance(t.ctx, instance->id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->workflow_id, def.id);
         EXPECT_EQ(got->workspace_id, s.workspace.id);
         // Crosses over to the Store's data: the project listed was made by the bootstrap, not
         // through the workflow port.
         auto projects = ports.artifacts->ListWorkspaceProjects(t.ctx, s.workspace.id);
         ASSERT_TRUE(projects) << projects.error().message();
         ASSERT_EQ(projects->size(), 1u);
         EXPECT_EQ(projects->front().id, s.project_id);
         EXPECT_FALSE(ports.artifacts->GetInstance(t.ctx, "wfi_none"));
       }},

      // --- steering. The running steer command a transcript belongs to is
      // made through the driver's runtime-command port.
      {"steering_transcript", [](const StorePorts& p) { return p.steering_transcript != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("st");
         ASSERT_FALSE(s.chat.id.empty());
         // The test has checked steering_transcript only. The command has to exist before a
         // transcript can name it, so the second port is asserted before it is dereferenced.
         ASSERT_NE(p.runtime_commands, nullptr) << "the steer command is made by its port";
         persistence::RuntimeCommand cmd = t.Command(s, "cmd_st", "thread.turn.steer");
         auto created = p.runtime_commands->Create(t.ctx, cmd);
         ASSERT_TRUE(created) << created.error().message();
         // A command is created as "accepted", so it is walked through "claimed" to "running", the
         // state the transcript calls below rely on. The status is streamed into the failure
         // because both passes share one assert.
         for (const char* next : {"claimed", "running"}) {
           auto moved = p.runtime_commands->Transition(t.ctx, T::Move(cmd, next));
           ASSERT_TRUE(moved) << next << ": " << moved.error().message();
         }

         // The same four identity values that Command copied into the requester and actor fields,
         // so the actor here is the one who asked for the command.
         SteeringActor actor{.account_id = s.identity.account_id,
                             .user_id = s.identity.user_id,
                             .server_installation_id = s.identity.server_installation_id,
                             .auth_mode = s.identity.auth_mode};
         SteeringCommandScope command{.command_id = cmd.id,
                                      .workspace_id = s.workspace.id,
                                      .root_chat_id = s.chat.id,
                                      .chat_id = s.chat.id};
         const Time now(std::chrono::system_clock::now());
         // One assistant message is handed to the claimed, settled and late calls alike. It names
         // "turn_st", for which this row starts no turn through the runtime-turn port.
         Message assistant{.id = "msg_asst_st",
                           .turn_id = "turn_st",
                           .role = "assistant",
                           .content = "partial",
                           .provider_type = "acp",
                           .provider_name = "codex",
                           .created_at = now};
         SteeringTranscriptPort& port = *p.steering_transcript;
         // The null settlement means the steer is only recorded at this stage, not yet decided.
         // The steering message id is already fixed here and is the one the settled call below
         // repeats.
         auto claimed = port.StoreSteeringTranscript(
             t.ctx, actor, command, assistant,
             {.id = "msg_steer_cmd_st", .phase = "claimed", .payload = R"({"phase":"claimed"})"},
             nullptr, 0);
         ASSERT_TRUE(claimed) << claimed.error().message();
         // The event id is expected to be built from the command id and the phase: command
         // "cmd_st" with phase "claimed" gives "runtime_event_steering_cmd_st_claimed". Changing
         // either the command id or the phase above means changing this text too.
         EXPECT_EQ(claimed->id, "runtime_event_steering_cmd_st_claimed");
         // value_or turns an unset link into an empty string, so a lost command id shows as a
         // plain mismatch instead of reading an empty optional.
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
         // The same call with a settlement added. The steering message becomes a real user message
         // under the id announced in the claimed phase, and the command counts as finished
         // afterwards, which the late call below depends on.
         auto settled = port.StoreSteeringTranscript(
             t.ctx, actor, command, assistant,
             {.id = "msg_steer_cmd_st", .phase = "settled", .payload = R"({"phase":"settled"})"},
             &injected, 0);
         ASSERT_TRUE(settled) << settled.error().message();
         // Asks only for a later position in the turn, not the very next one, so other events may
         // lie between the two phases.
         EXPECT_GT(settled->turn_seq, claimed->turn_seq);
         auto messages = t.store().GetMessages(t.ctx, s.chat.id);
         ASSERT_TRUE(messages) << messages.error().message();
         // Collected in a set because the order of the messages is not the point here. Equality
         // with the expected set still catches both a lost message and one stored under an
         // unexpected id.
         std::set<std::string> ids;
         for (const Message& m : *messages) ids.insert(m.id);
         EXPECT_EQ(ids, (std::set<std::string>{"msg_asst_st", "msg_steer_cmd_st"}));

         // A completed command takes no more transcript, nor does a missing one.
         auto late = port.StoreSteeringTranscript(
             t.ctx, actor, command, assistant,
             {.id = "msg_steer_cmd_st", .phase = "late", .payload = "{}"}, nullptr, 0);
         ASSERT_FALSE(late);
         // A finished command is a different answer from an unknown one: here the command exists
         // but its state is wrong, so the error is the invalid-command value and not the not-found
         // one.
         EXPECT_TRUE(base::Is(late.error(), storage::ErrRuntimeCommandInvalid))
             << late.error().message();
         // Changes the command id alone. Workspace, chat and actor stay valid, so the refusal that
         // follows has to come from the command lookup.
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
         // Scoped to the seeded chat and made through the Store, so the port can claim it only if
         // it works on the same comments.
         CreateReviewCommentRequest req{.user_id = s.identity.user_id,
                                        .scope_kind = "chat",
                                        .chat_id = s.chat.id,
                                        .source_kind = "code_line",
                                        .body = "rename this"};
         auto comment = t.store().CreateReviewComment(t.ctx, s.workspace.id, req);
         ASSERT_TRUE(comment) << comment.error().message();
         ReviewCommentSteeringStore& port = *p.review_comment_steering;

         SteeringActor actor{.account_id = s.identity.account_id, .user_id = s.identity.user_id};
         // Having no command for a key is an ordinary answer here, not an error: the call succeeds
         // and holds an empty optional. Success and emptiness are therefore checked separately.
         auto none = port.FindReviewCommentSteeringCommand(t.ctx, actor, s.workspace.id, s.chat.id,
                                                           s.chat.id, "key_none");
         ASSERT_TRUE(none) << none.error().message();
         EXPECT_FALSE(none->has_value());

         // A claim holds the comment against another key until settled.
         auto claim = port.ClaimReviewCommentDelivery(t.ctx, s.workspace.id, "key_a", {*comment});
         ASSERT_TRUE(claim) << claim.error().message();
         // The same comment under "key_b" is refused while "key_a" holds it. Only the refusal is
         // checked, not which error it carries.
         EXPECT_FALSE(port.ClaimReviewCommentDelivery(t.ctx, s.workspace.id, "key_b", {*comment}));
         // Settles with the key that made the claim. The Store is then expected to show the
         // comment as "sent" with "key_a" recorded as its send key.
         auto kept = port.SettleReviewCommentDelivery(
             t.ctx, s.workspace.id, {*comment},
             {.delivery_chat_id = s.chat.id, .send_idempotency_key = "key_a"}, true);
         ASSERT_TRUE(kept) << kept.error().message();
         // The returned list is expected to be empty even though one comment was settled, so it
         // cannot serve as proof. The settled state is read from the Store instead.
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
         // Asks for a real file on disk, which fits the fixture's temp database; an in-memory
         // database has no such path.
         EXPECT_TRUE(std::filesystem::is_regular_file(p.database->DatabasePath()))
             << p.database->DatabasePath();
         EXPECT_FALSE(p.database->ReadsOnWriteConnection());
         bool held = false;
         // The callback captures a local by reference, which holds because the flag is looked at
         // only after the call has returned. The check that follows proves that the callback was
         // run.
         auto contents = p.database->ReadContents(t.ctx, 5, [&] { held = true; }, {});
         ASSERT_TRUE(contents) << contents.error().message();
         EXPECT_TRUE(held);
         // A table that is not in the statistics gives -1, which the lower bounds below reject.
         // Returning 0 would make an absent table look like an empty one.
         auto rows = [&](const std::string& table) -> int64_t {
           for (const auto& ts : contents->tables) {
             if (ts.name == table) return ts.row_count;
           }
           return -1;
         };
         // The statistics are those of the database the Store wrote.
         EXPECT_GE(rows("workspaces"), 1);
         // A lower bound, because rows that ran earlier have left their chats in the same
         // database. Counting exactly would make this row depend on its place in the table.
         EXPECT_GE(rows("chats"), 1);
       }},
      {"scheduler_tables", [](const StorePorts& p) { return p.scheduler_tables.tasks != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("sch");
         ASSERT_FALSE(s.workspace.id.empty());
         const SchedulerTableRepositories& tables = p.scheduler_tables;
         // The served check looks at tasks alone, so the other three repositories are tested here
         // before the loop reads through their pointers.
         ASSERT_TRUE(tables.tasks && tables.task_runs && tables.task_leases && tables.automations);
         // The four repositories are different types, so they are cast to their common base to
         // share one loop. The pointers are borrowed: the table set owned by the ports keeps the
         // repositories alive.
         for (const storage::SchedulerTableRepository* r :
              {static_cast<const storage::SchedulerTableRepository*>(tables.tasks.get()),
               static_cast<const storage::SchedulerTableRepository*>(tables.task_runs.get()),
               static_cast<const storage::SchedulerTableRepository*>(tables.task_leases.get()),
               static_cast<const storage::SchedulerTableRepository*>(tables.automations.get())}) {
           // A repository has two pools, and each is asked separately. If only one were opened on
           // another database, one of the two counts would be 0 while the other still read 1.
           EXPECT_EQ(t.RowsWithID(*r->db(), "workspaces", s.workspace.id), 1);
           EXPECT_EQ(t.RowsWithID(*r->rdb(), "workspaces", s.workspace.id), 1);
         }
       }},

      // --- the audit log and the usage ledger
      {"audit", [](const StorePorts& p) { return p.audit != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("au");
         ASSERT_FALSE(s.chat.id.empty());
         // Left without an id on purpose, and not const: Insert is expected to write the id it
         // chose into this entry, and the reads below use it.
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
         // Exactly one, although earlier rows share the audit log, because the filter names a
         // workspace that only this row uses.
         ASSERT_EQ(list->size(), 1u);
         EXPECT_EQ(list->front().id, e.id);
         // The single entry has status "success", so filtering for "error" has to give 0. A count
         // that ignored the status would answer 1.
         auto count = p.audit->Count(t.ctx, {.workspace_id = s.workspace.id, .status = "error"});
         ASSERT_TRUE(count) << count.error().message();
         EXPECT_EQ(*count, 0);
         auto stats = p.audit->GetStats(t.ctx, s.workspace.id, std::nullopt);
         ASSERT_TRUE(stats) << stats.error().message();
         EXPECT_EQ(stats->total, 1);
         // Indexing the map adds a zero for a key that is not there, so an operation left out of
         // the statistics fails as 0 against 1.
         EXPECT_EQ(stats->by_operation["tool_call"], 1);
         ExpectNotFound(p.audit->GetByID(t.ctx, "audit_none"), "audit entry");
       }},
      {"usage", [](const StorePorts& p) { return p.usage != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("us");
         ASSERT_FALSE(s.chat.id.empty());
         // The one ledger row names chat, session, workspace and account together, which lets the
         // summaries at three levels below find the same 7 input tokens. A wrong link at one level
         // would show as 0 at that level only.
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
         // The answer is a result holding an optional, so success alone does not mean that a
         // context state was found. Both layers are checked before the double dereference.
         ASSERT_TRUE(context->has_value());
         EXPECT_EQ((*context)->used, 120);
         EXPECT_EQ((*context)->size, 1000);
         // A chat without usage sums to zero and is not an error, and an id that no chat has is
         // treated the same way. This port therefore has no not-found case here.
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
         ExpectScopeReads(t.ctx, port, s);
         ExpectNotFound(port.GetWorkspace(t.ctx, "ws_none"), "workspace");
         // Seed makes no tasks, so an empty list is the right answer for a valid scope. It proves
         // little by itself; the refused account below shows that the scope is really checked.
         auto snap = port.SchedulerDiagnosticsRepository().Snapshot(
             t.ctx, s.identity.account_id, s.workspace.id, s.project_id, kPortsNow, 0);
         ASSERT_TRUE(snap) << snap.error().message();
         EXPECT_TRUE(snap->running_tasks.empty());
         // The read model checks the project against the store's workspace.
         auto foreign = port.SchedulerDiagnosticsRepository().Snapshot(
             t.ctx, "acct_other", s.workspace.id, s.project_id, kPortsNow, 0);
         // Workspace and project are real and only the account differs. The expected answer is an
         // ownership mismatch, not an empty snapshot that would look like a quiet project.
         ASSERT_FALSE(foreign);
         EXPECT_TRUE(base::Is(foreign.error(), storage::ErrScheduledTaskOwnershipMismatch))
             << foreign.error().message();
       }},
      {"scheduler_inbox", [](const StorePorts& p) { return p.scheduler_inbox != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("si");
         ASSERT_FALSE(s.project_id.empty());
         SchedulerInboxStore& port = *p.scheduler_inbox;
         ExpectScopeReads(t.ctx, port, s);
         ExpectNotFound(port.WorkspaceAccountID(t.ctx, "ws_none"), "workspace account");
         auto items = port.InboxItemRepository().ListUnread(t.ctx, s.identity.account_id,
                                                            s.workspace.id, s.project_id, 0);
         ASSERT_TRUE(items) << items.error().message();
         EXPECT_TRUE(items->empty());
         // One leading blank makes the workspace id invalid. It is neither trimmed nor taken for
         // an unknown workspace, so callers of this port have to pass ids exactly as stored.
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
         // One clock value serves both as the message time and as the moment of the query. The
         // message is thus surely inside the 24 hour window, however slowly the row runs.
         const auto now = std::chrono::system_clock::now();
         auto added = t.store().AddMessage(
             t.ctx, s.chat.id, {.role = "user", .content = "hello", .created_at = Time(now)});
         ASSERT_TRUE(added) << added.error().message();
         auto snap = p.legacy_activity->GetAuthorizedLegacyActivity(t.ctx, s.identity.account_id,
                                                                    s.identity.user_id, now);
         ASSERT_TRUE(snap) << snap.error().message();
         // The figures can be exact on a shared database because the snapshot covers one account
         // and user, and this identity has a single workspace with one chat.
         EXPECT_EQ(snap->total_workspace_count, 1);
         EXPECT_EQ(snap->total_chat_count, 1);
         EXPECT_EQ(snap->user_message_count_24h, 1);
         EXPECT_TRUE(snap->is_active_24h);
         // A blank account is reported as an identity problem. An activity of zero would be a
         // misleading answer, as it is what a real account without data could get.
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
         // The message has an id of its own choosing, so the port's answer can be matched to it
         // and not just counted.
         auto added = t.store().AddMessage(t.ctx, s.chat.id,
                                           {.id = "msg_rch", .role = "user", .content = "hi"});
         ASSERT_TRUE(added) << added.error().message();
         auto chat = p.runner_chats->GetChat(t.ctx, s.chat.id);
         ASSERT_TRUE(chat) << chat.error().message();
         EXPECT_EQ(chat->title, "ports rch");
         EXPECT_EQ(chat->session_id, s.session.id);
         ASSERT_EQ(chat->messages.size(), 1u);
         EXPECT_EQ(chat->messages.front().id, "msg_rch");
         // The meta read is checked for its ids only, while GetChat above is expected to bring the
         // messages along.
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
         // Reads by the id Create returned and not by the literal given in the grant, so the row
         // holds whichever id the store settles on.
         auto got = p.permission_state->GetByID(t.ctx, *id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->decision, "allow");
         EXPECT_EQ(got->workspace_id, s.workspace.id);
         auto listed = p.permission_state->ListByWorkspace(t.ctx, s.workspace.id, std::nullopt);
         ASSERT_TRUE(listed) << listed.error().message();
         ASSERT_EQ(listed->size(), 1u);
         // Searches by what a permission decision knows, the workspace, tool kind and level, and
         // has to arrive at the same grant that the id found.
         auto matching =
             p.permission_state->FindMatching(t.ctx, s.workspace.id, "bash", "workspace", {});
         ASSERT_TRUE(matching) << matching.error().message();
         ASSERT_EQ(matching->size(), 1u);
         EXPECT_EQ(matching->front().id, *id);
         // Removal is checked twice over: the grant can no longer be read, and deleting it again
         // is not found. A caller that retries a delete has to expect that second answer.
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
         // One query serves before and after the turn ends. The same arguments first find the turn
         // and later do not, so the change of state is the only reason for the difference.
         const storage::RuntimeTurnChatQuery query{.account_id = s.identity.account_id,
                                                   .workspace_id = s.workspace.id,
                                                   .root_chat_id = s.chat.id,
                                                   .chat_id = s.chat.id};
         auto active = p.runtime_turns->GetActiveByChat(t.ctx, query);
         ASSERT_TRUE(active) << active.error().message();
         EXPECT_EQ(active->id, "turn_rt");
         // Asking for cancellation records the reason, and ending the turn is a separate
         // Transition below. A runner can in this way learn of the wish and still report its own
         // last sequence number.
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
         // Moves the turn to its final state and hands over the last sequence number, 4, in the
         // same step. completed_at is not passed by the row, so its presence afterwards shows that
         // the port set it.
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
         // The chat has no active turn once its only one is cancelled, which the port reports as
         // not found and not as a success with nothing in it.
         ExpectNotFound(p.runtime_turns->GetActiveByChat(t.ctx, query), "active turn");
         ExpectNotFound(p.runtime_turns->GetByID(t.ctx, "turn_none"), "turn");
       }},
      {"runtime_pending_permissions",
       [](const StorePorts& p) { return p.runtime_pending_permissions != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rpp");
         ASSERT_FALSE(s.chat.id.empty());
         // The permission names a turn, so a turn is started first through the runtime-turn port;
         // the helper reports a failure if the driver lacks that port.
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
         // Far in the future, so the request stays open whatever day the test runs. The other
         // times may be in the past because they only record when something happened.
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
         // Kept in a constant because it is sent twice: once to resolve the request and once to
         // show that a repeat is refused.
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
         // An identical second answer is an invalid transition, not a harmless repeat, so code
         // that may resolve twice has to handle this error.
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
         // The chat's only request is already resolved, and cancelling touches just those still
         // pending. Nothing is left to cancel, and zero is a success.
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
         // The row sets the turn's sequence number itself but no workspace number, since the port
         // gives that one out on append.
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
         // The workspace number starts at 1 because the workspace is new and this is its first
         // event. An event appended for it earlier in the row would shift the number.
         EXPECT_EQ(appended->event.workspace_seq, 1);
         EXPECT_EQ(appended->event.turn_seq, 1);
         auto replay = p.runtime_events->ReplayThread(t.ctx, {.workspace_id = s.workspace.id,
                                                              .root_chat_id = s.chat.id,
                                                              .chat_id = s.chat.id,
                                                              .turn_id = "turn_rev"});
         ASSERT_TRUE(replay) << replay.error().message();
         ASSERT_EQ(replay->size(), 1u);
         EXPECT_EQ(replay->front().id, "evt_ports");
         // Compared as a whole string: the log has to give back the payload byte for byte, not an
         // equivalent JSON text.
         EXPECT_EQ(replay->front().payload, a.payload);
         // The bound is exclusive. The only event has turn_seq 1, so asking for what comes after 1
         // gives an empty list, and a reader can pass the last number it has seen without getting
         // that event again.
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
         // Read back after the refused repeat, so a size of 1 shows that the second append left
         // nothing behind and not just that it answered with an error.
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
         // The returned turn is not needed, only its stored row. Should the start fail, the helper
         // has recorded it and the read below fails as well.
         t.StartTurn(p, s, "turn_tev");
         auto got = p.turn_events->GetRuntimeTurn(t.ctx, "turn_tev");
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->chat_id, s.chat.id);
         auto missing = p.turn_events->GetRuntimeTurn(t.ctx, "turn_none");
         ASSERT_FALSE(missing);
         EXPECT_TRUE(base::Is(missing.error(), persistence::ErrNotFound))
             << missing.error().message();
         // Raising the ceiling of a turn that does not exist succeeds, unlike reading it. A caller
         // cannot take success here as a sign that the turn is there.
         EXPECT_TRUE(p.turn_events->RaiseLiveSequenceCeiling(t.ctx, "turn_none", 5));
       }},

      // --- chat ports
      {"chat_tool_details", [](const StorePorts& p) { return p.chat_tool_details != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("ctd");
         ASSERT_FALSE(s.chat.id.empty());
         Message m{.id = "msg_ctd",
                   .role = "assistant",
                   .provider_type = "acp",
                   .provider_name = "codex"};
         // Call and result are two separate parts tied together by "c1", the id of the call and
         // the toolCallId of the result. The port has to collect both from the one message. The
         // two raw strings form a single JSON array.
         m.parts = R"([{"type":"tool_call","toolCall":{"id":"c1","title":"Read"}},)"
                   R"({"type":"tool_result","toolResult":{"toolCallId":"c1","content":"ok"}}])";
         auto added = t.store().AddMessage(t.ctx, s.chat.id, m);
         ASSERT_TRUE(added) << added.error().message();
         auto got = p.chat_tool_details->GetChatToolDetails(t.ctx, s.chat.id, "msg_ctd", "c1");
         ASSERT_TRUE(got) << got.error().message();
         // Looks for a fragment, so the order of the keys and any added fields do not matter.
         // Spacing does: a blank after the colon would break the match.
         EXPECT_NE(got->tool_call.find(R"("title":"Read")"), std::string::npos) << got->tool_call;
         EXPECT_NE(got->tool_result.find(R"("content":"ok")"), std::string::npos)
             << got->tool_result;
         ExpectNotFound(p.chat_tool_details->GetChatToolDetails(t.ctx, s.chat.id, "msg_none", "c1"),
                        "tool details");
       }},
      {"thread_topology", [](const StorePorts& p) { return p.thread_topology != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("tt");
         ASSERT_FALSE(s.chat.id.empty());
         persistence::CreateSubthreadResult made = t.Subthread(p, s, "planner");
         ASSERT_FALSE(made.child_chat_id.empty());
         // The root is the seeded chat because that chat is itself the top of its tree; the parent
         // and the root coincide here.
         EXPECT_EQ(made.root_chat_id, s.chat.id);
         EXPECT_TRUE(made.agent_run_id.has_value());
         // The Store sees the child below its parent.
         auto child = t.store().GetChat(t.ctx, made.child_chat_id);
         ASSERT_TRUE(child) << child.error().message();
         EXPECT_EQ(child->title, "Plan it");
         // The command for the child names no session, so the child is expected to take over the
         // session of its parent.
         EXPECT_EQ(child->session_id, s.session.id);
         auto tree = t.store().GetThreadTree(t.ctx, s.chat.id);
         ASSERT_TRUE(tree) << tree.error().message();
         // The list of children is optional, so it is checked for presence before its size;
         // reading an empty optional would be undefined.
         ASSERT_TRUE(tree->children.has_value());
         ASSERT_EQ(tree->children->size(), 1u);
         EXPECT_EQ(tree->children->front().child_chat_id, made.child_chat_id);
         EXPECT_EQ(tree->children->front().relationship_id, made.relationship_id);
         EXPECT_EQ(tree->children->front().relation_kind, "agent_planner");
         // Valid in account, workspace, project and user; the unknown parent is the one thing that
         // cannot be resolved. It names no agent, so no run is asked for either.
         persistence::CreateSubthreadCommand orphan{.account_id = s.identity.account_id,
                                                    .workspace_id = s.workspace.id,
                                                    .parent_chat_id = "chat_none",
                                                    .relation_kind = "subthread",
                                                    .title = "x",
                                                    .provider_type = "acp",
                                                    .provider_name = "codex",
                                                    .workspace_project_id = s.project_id,
                                                    .created_by_user_id = s.identity.user_id};
         ExpectNotFound(p.thread_topology->CreateSubthread(t.ctx, orphan),
                        "sub-thread of a missing chat");
       }},
      {"agent_runs", [](const StorePorts& p) { return p.agent_runs != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("ar");
         ASSERT_FALSE(s.chat.id.empty());
         persistence::CreateSubthreadResult made = t.Subthread(p, s, "planner");
         ASSERT_TRUE(made.agent_run_id.has_value());
         const std::string run_id = *made.agent_run_id;
         persistence::AgentRunRepository& port = *p.agent_runs;
         // The run belongs to the child chat and not to the chat the sub-thread was started from,
         // so the child's id completes the scope.
         auto run = port.GetByScope(t.ctx, run_id, s.identity.account_id, s.workspace.id,
                                    made.child_chat_id);
         ASSERT_TRUE(run) << run.error().message();
         EXPECT_EQ(run->agent_name, "planner");
         EXPECT_EQ(run->root_chat_id, s.chat.id);
         auto listed =
             port.ListByChat(t.ctx, s.identity.account_id, s.workspace.id, made.child_chat_id, 10);
         ASSERT_TRUE(listed) << listed.error().message();
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ(listed->front().id, run_id);
         // A usage event counts once, however often it comes.
         persistence::UsageSummaryMutation delta{.event_id = "evt_ar",
                                                 .id = "aus_ar",
                                                 .account_id = s.identity.account_id,
                                                 .workspace_id = s.workspace.id,
                                                 .run_id = run_id,
                                                 .input_tokens = 11,
                                                 .output_tokens = 5,
                                                 .updated_at = kPortsNow};
         // Sends the same event twice and expects 11 and 5 after both passes. If the event id were
         // ignored, the second pass would show 22 and 10.
         for (int i = 0; i < 2; ++i) {
           auto total = port.AddUsageDelta(t.ctx, delta);
           ASSERT_TRUE(total) << total.error().message();
           EXPECT_EQ(total->input_tokens, 11);
           EXPECT_EQ(total->output_tokens, 5);
         }
         // Uses the parent chat, which exists in the same account and workspace but is not the
         // run's chat. That is an ownership mismatch, while an unknown run id below is not found.
         auto foreign =
             port.GetByScope(t.ctx, run_id, s.identity.account_id, s.workspace.id, s.chat.id);
         ASSERT_FALSE(foreign);
         EXPECT_TRUE(base::Is(foreign.error(), persistence::ErrAgentRunOwnershipMismatch))
             << foreign.error().message();
         ExpectNotFound(port.GetByScope(t.ctx, "run_none", s.identity.account_id, s.workspace.id,
                                        made.child_chat_id),
                        "agent run");
       }},

      // --- sign-in: auth repositories over the store's users and accounts
      {"auth_repositories", [](const StorePorts& p) { return p.auth_repositories != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("ath");
         std::shared_ptr<persistence::AuthRepository> auth =
             p.auth_repositories->NewAuthRepository();
         ASSERT_NE(auth, nullptr);
         auto user = auth->GetUser(t.ctx, s.identity.user_id);
         ASSERT_TRUE(user) << user.error().message();
         // The address is the tag plus "@example.test", written by Identity straight into the
         // users table, so the repository has to be reading the store's own database.
         EXPECT_EQ(user->email, "ath@example.test");
         auto made = auth->CreateAuthSession(t.ctx, s.identity.user_id, s.identity.account_id,
                                             "github", "sub_ath", "web", "Laptop", kPortsNow);
         ASSERT_TRUE(made) << made.error().message();
         ASSERT_FALSE(made->refresh_token.empty());
         // The lookup takes the refresh token that was just handed out, and the session id has to
         // come out of it again. This is the path a returning client takes.
         auto live = auth->LookupActiveAuthSession(t.ctx, made->refresh_token);
         ASSERT_TRUE(live) << live.error().message();
         EXPECT_EQ(live->id, made->session.id);
         EXPECT_EQ(live->account_id, s.identity.account_id);
         // Another repository of the port sees the same session.
         auto again =
             p.auth_repositories->NewAuthRepository()->GetAuthSession(t.ctx, made->session.id);
         ASSERT_TRUE(again) << again.error().message();
         // Read through a second repository, so the session must be in the database and not just
         // remembered by the object that created it.
         EXPECT_EQ(again->provider_subject, "sub_ath");
         ExpectNotFound(auth->GetUser(t.ctx, "user_none"), "user");
       }},
      {"auth_bootstrap.inventory",
       [](const StorePorts& p) { return p.auth_bootstrap.inventory != nullptr; },
       [](T& t, const StorePorts& p) {
         // Taken before Seed on purpose. The inventory covers the whole database, which already
         // holds the data of earlier rows, so only the difference says something about this row.
         auto before = p.auth_bootstrap.inventory->LocalDatabaseInventorySummary(t.ctx);
         ASSERT_TRUE(before) << before.error().message();
         Scope s = t.Seed("inv");
         ASSERT_FALSE(s.chat.id.empty());
         auto added = t.store().AddMessage(t.ctx, s.chat.id, {.role = "user", .content = "hi"});
         ASSERT_TRUE(added) << added.error().message();
         auto after = p.auth_bootstrap.inventory->LocalDatabaseInventorySummary(t.ctx);
         ASSERT_TRUE(after) << after.error().message();
         // Seed makes one workspace with one project and one chat, and one message was added, so
         // these counts each rise by exactly 1. Anything else made between the two summaries would
         // have to be added here.
         EXPECT_EQ(after->workspace_count, before->workspace_count + 1);
         EXPECT_EQ(after->project_count, before->project_count + 1);
         EXPECT_EQ(after->thread_count, before->thread_count + 1);
         EXPECT_EQ(after->message_count, before->message_count + 1);
         EXPECT_EQ(after->owned_workspace_count, before->owned_workspace_count + 1);
       }},
      {"auth_bootstrap.workspace_access",
       [](const StorePorts& p) { return p.auth_bootstrap.workspace_access != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("wa");
         ASSERT_FALSE(s.workspace.id.empty());
         auto mine = p.auth_bootstrap.workspace_access->AuthBootstrapWorkspaceAccess(
             t.ctx, s.identity.account_id, s.identity.user_id);
         ASSERT_TRUE(mine) << mine.error().message();
         // The total spans all accounts and so includes the workspaces of earlier rows; a lower
         // bound is all that can be asked. The owned and accessible counts belong to this identity
         // alone and are exact.
         EXPECT_GE(mine->total_workspace_count, 1);
         EXPECT_EQ(mine->owned_workspace_count, 1);
         EXPECT_EQ(mine->accessible_workspace_count, 1);
         // Another account owns none of them and may use none.
         auto other = p.auth_bootstrap.workspace_access->AuthBootstrapWorkspaceAccess(
             t.ctx, "acct_other", "user_other");
         ASSERT_TRUE(other) << other.error().message();
         EXPECT_EQ(other->owned_workspace_count, 0);
         // Workspaces of no account are not forbidden to anyone, so they are taken off. With 10 in
         // total and 1 unowned, a stranger is barred from 9. Both answers describe the same data
         // because nothing is written between them.
         EXPECT_EQ(other->forbidden_workspace_count,
                   mine->total_workspace_count - mine->unowned_workspace_count);
       }},
      {"auth_bootstrap.principal",
       [](const StorePorts& p) { return p.auth_bootstrap.principal != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("pr");
         // Gathers what was written in separate inserts: the email and the role "owner" come from
         // Identity, the installation named "Desk" from Seed.
         auto who = p.auth_bootstrap.principal->AuthBootstrapPrincipal(t.ctx, &s.identity);
         ASSERT_TRUE(who) << who.error().message();
         EXPECT_EQ(who->user.email, "pr@example.test");
         EXPECT_EQ(who->account.id, s.identity.account_id);
         EXPECT_EQ(who->account.role, "owner");
         EXPECT_EQ(who->server_installation.id, s.identity.server_installation_id);
         EXPECT_EQ(who->server_installation.display_name, "Desk");
         RequestIdentity stranger = s.identity;
         // Only the user is changed, so account and installation still exist. The principal has to
         // be refused as a whole and not returned half filled.
         stranger.user_id = "user_none";
         ExpectNotFound(p.auth_bootstrap.principal->AuthBootstrapPrincipal(t.ctx, &stranger),
                        "principal");
       }},
      // The step's reads share one snapshot of the store's database: a
      // workspace made meanwhile shows only once the step ends.
      {"auth_bootstrap.read_step",
       [](const StorePorts& p) { return p.auth_bootstrap.read_step != nullptr; },
       [](T& t, const StorePorts& p) {
         ASSERT_NE(p.auth_bootstrap.inventory, nullptr) << "the step is read through the inventory";
         // The context passed in decides which view is read: step.context() reads inside the step,
         // t.ctx outside it. The lambda returns a value, so it cannot use ASSERT and gives -1
         // after a failure instead.
         auto count = [&](const base::Context& c) -> int64_t {
           auto got = p.auth_bootstrap.inventory->LocalDatabaseInventorySummary(c);
           EXPECT_TRUE(got) << got.error().message();
           return got ? got->workspace_count : -1;
         };
         persistence::ReadStepLease step = p.auth_bootstrap.read_step->AuthBootstrapReadStep(t.ctx);
         // Read inside the step and before Seed writes. Taken afterwards, it could not show
         // whether the new workspace was hidden.
         const int64_t before = count(step.context());
         // Writes while the read step is still open, so the row also depends on the step not
         // holding up the store's writer.
         Scope s = t.Seed("rs");
         ASSERT_FALSE(s.workspace.id.empty());
         EXPECT_EQ(count(step.context()), before);
         step.End();
         // Reads with the plain context once the step has ended. The rise by exactly 1 proves that
         // the workspace had been stored all along and was merely hidden from the step.
         EXPECT_EQ(count(t.ctx), before + 1);
       }},
      // A claim gives the workspaces of no account to the identity's account
      // and records its checkpoint.
      {"auth_bootstrap.claim",
       [](const StorePorts& p) { return p.auth_bootstrap.claim != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("cl");
         ASSERT_FALSE(s.workspace.id.empty());
         // A workspace of no account, as a database from before sign-in holds.
         ASSERT_NE(t.sqlite(), nullptr) << "the unowned workspace is made over the SQLite store";
         // Inserted without an account, so it belongs to nobody. Claim counts cover the whole
         // database, and the other rows make their workspaces with an owner, so this stays the
         // only one to be claimed.
         storage::testing::MustExec(*t.sqlite()->Database().db(),
                                    "INSERT INTO workspaces (id, name, created_at, "
                                    "last_accessed_at) VALUES ('ws_unowned', 'Local', ?, ?)",
                                    {kPortsNow, kPortsNow});
         const RequestIdentity& claimer = s.identity;
         // Checked before the claim, so that the access granted afterwards can be put down to the
         // claim and not to unowned workspaces being open to anyone.
         ASSERT_FALSE(t.store().AuthorizeWorkspaceAccess(t.ctx, "ws_unowned", claimer.account_id,
                                                         claimer.user_id));
         auto claimed =
             p.auth_bootstrap.claim->ClaimLocalDataForIdentity(t.ctx, &claimer, kPortsNow);
         ASSERT_TRUE(claimed) << claimed.error().message();
         // Counts only what changed hands. The claimer's own workspace from Seed already has an
         // account and does not add to the number.
         EXPECT_EQ(*claimed, 1);
         EXPECT_TRUE(t.store().AuthorizeWorkspaceAccess(t.ctx, "ws_unowned", claimer.account_id,
                                                        claimer.user_id));
         auto twice = p.auth_bootstrap.claim->ClaimLocalDataForIdentity(t.ctx, &claimer, kPortsNow);
         ASSERT_TRUE(twice) << twice.error().message();
         // A repeated claim succeeds with 0, so it can be made at each sign-in without first
         // asking whether anything is left.
         EXPECT_EQ(*twice, 0);
         RequestIdentity blank = claimer;
         // Without an account there is nobody to give the workspaces to, so the claim has to fail
         // instead of answering 0.
         blank.account_id.clear();
         EXPECT_FALSE(p.auth_bootstrap.claim->ClaimLocalDataForIdentity(t.ctx, &blank, kPortsNow));
       }},
      {"auth_bootstrap.latest_claim_checkpoint",
       [](const StorePorts& p) { return p.auth_bootstrap.latest_claim_checkpoint != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("cp");
         LatestLocalClaimCheckpointStore& port = *p.auth_bootstrap.latest_claim_checkpoint;
         // Holds although the row before has made a claim in the same database, because
         // checkpoints are looked up by identity and this one has a tag of its own.
         ExpectNotFound(port.LatestLocalClaimCheckpointForIdentity(t.ctx, &s.identity),
                        "checkpoint before a claim");
         ASSERT_NE(p.auth_bootstrap.claim, nullptr) << "the checkpoint is made by a claim";
         // By now the row before has taken the only unowned workspace, so this claim has nothing
         // to move. A checkpoint is expected all the same: it records the claim, not the number of
         // workspaces.
         auto claimed =
             p.auth_bootstrap.claim->ClaimLocalDataForIdentity(t.ctx, &s.identity, kPortsNow);
         ASSERT_TRUE(claimed) << claimed.error().message();
         auto latest = port.LatestLocalClaimCheckpointForIdentity(t.ctx, &s.identity);
         ASSERT_TRUE(latest) << latest.error().message();
         EXPECT_EQ(latest->account_id, s.identity.account_id);
         EXPECT_EQ(latest->user_id, s.identity.user_id);
         EXPECT_EQ(latest->state, persistence::kLocalClaimStateClaimed);
       }},

      // --- runtime commands and payloads
      {"runtime_commands", [](const StorePorts& p) { return p.runtime_commands != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("cmd");
         ASSERT_FALSE(s.chat.id.empty());
         persistence::RuntimeCommandRepository& port = *p.runtime_commands;
         persistence::RuntimeCommand cmd = T::Command(s, "cmd_rc", "thread.turn.start");
         auto created = port.Create(t.ctx, cmd);
         ASSERT_TRUE(created) << created.error().message();
         EXPECT_EQ(created->status, "accepted");
         // The same key answers the stored command, not a second one.
         persistence::RuntimeCommand repeat = T::Command(s, "cmd_rc_again", "thread.turn.start");
         // Same key, different id: "cmd_rc_again" is sent with "key_cmd_rc", and the answer has to
         // carry the id "cmd_rc". A client that repeats a request gets the first command back.
         repeat.idempotency_key = cmd.idempotency_key;
         auto first = port.Create(t.ctx, repeat);
         ASSERT_TRUE(first) << first.error().message();
         EXPECT_EQ(first->id, "cmd_rc");
         auto claimed = port.Transition(t.ctx, T::Move(cmd, "claimed"));
         ASSERT_TRUE(claimed) << claimed.error().message();
         EXPECT_EQ(claimed->status, "claimed");
         EXPECT_TRUE(claimed->claimed_at.has_value());
         // Asks for a step back from "claimed" to "accepted". The refusal shows that the status
         // moves in one direction and that the port, not the caller, enforces it.
         auto back = port.Transition(t.ctx, T::Move(cmd, "accepted"));
         ASSERT_FALSE(back);
         EXPECT_TRUE(base::Is(back.error(), persistence::ErrRuntimeCommandInvalidTransition))
             << back.error().message();
         persistence::RuntimeCommand orphan = T::Command(s, "cmd_rc_orphan", "thread.turn.start");
         // Both chat ids are replaced, while the key stays the orphan's own "key_cmd_rc_orphan".
         // Create therefore cannot answer with an earlier command and has to look for the chat.
         orphan.root_chat_id = orphan.chat_id = "chat_none";
         ExpectNotFound(port.Create(t.ctx, orphan), "command of a missing chat");
       }},
      // The port only reads: the payload is written beside the Store's chat.
      {"runtime_payloads", [](const StorePorts& p) { return p.runtime_payloads != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rpl");
         ASSERT_FALSE(s.chat.id.empty());
         ASSERT_NE(t.sqlite(), nullptr) << "the payload is written over the SQLite store";
         storage::ConnectionPool& db = *t.sqlite()->Database().db();
         // The length is given because the text has a zero byte in the middle: without it the
         // string would end after "out", 3 bytes instead of 7. A reader that treats the payload as
         // text would lose the rest.
         const std::string bytes("out\0put", 7);
         // The reference comes before the blob, which names it. Length and hash are computed from
         // the same bytes, 7 and their SHA-256, so the reference describes the blob exactly;
         // editing one without the other would leave them in disagreement.
         storage::testing::MustExec(
             db,
             "INSERT INTO runtime_payload_refs (id, account_id, workspace_id, root_chat_id, "
             "chat_id, turn_id, event_id, payload_kind, storage_kind, storage_key, byte_length, "
             "content_hash, privacy_class, retention_policy, created_at) VALUES (?, ?, ?, ?, ?, "
             "'turn_rpl', 'evt_rpl', 'tool_output', 'sqlite_blob', 'key/rpl', ?, ?, "
             "'local_only', 'bounded_local', ?)",
             {"payload_ref_rpl", s.identity.account_id, s.workspace.id, s.chat.id, s.chat.id,
              static_cast<int64_t>(bytes.size()), "sha256:" + base::Sha256Hex(bytes), kPortsNow});
         storage::testing::MustExec(
             db,
             "INSERT INTO runtime_payload_blobs (payload_ref_id, account_id, workspace_id, "
             "root_chat_id, chat_id, bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {"payload_ref_rpl", s.identity.account_id, s.workspace.id, s.chat.id, s.chat.id,
              storage::Blob{bytes}, kPortsNow});
         auto blob =
             p.runtime_payloads->GetBlobForAccount(t.ctx, "payload_ref_rpl", s.identity.account_id);
         ASSERT_TRUE(blob) << blob.error().message();
         EXPECT_EQ(blob->bytes, bytes);
         EXPECT_EQ(blob->ref.chat_id, s.chat.id);
         // The payload exists but belongs to another account. The port says so with an ownership
         // error, which differs from the not-found answer for an unknown reference below.
         auto foreign =
             p.runtime_payloads->GetBlobForAccount(t.ctx, "payload_ref_rpl", "acct_other");
         ASSERT_FALSE(foreign);
         EXPECT_TRUE(base::Is(foreign.error(), persistence::ErrRuntimePayloadOwnershipMismatch))
             << foreign.error().message();
         ExpectNotFound(p.runtime_payloads->GetBlobForAccount(t.ctx, "payload_ref_none",
                                                              s.identity.account_id),
                        "payload");
       }},

      // --- workspace ports: the stored rows of the Store's workspaces
      {"workspace_stored", [](const StorePorts& p) { return p.workspace_stored != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("wst");
         ASSERT_FALSE(s.project_id.empty());
         auto got = p.workspace_stored->GetWorkspaceStoredProjection(t.ctx, s.workspace.id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->name, s.workspace.name);
         ASSERT_EQ(got->workspace_projects.size(), 1u);
         EXPECT_EQ(got->workspace_projects.front().id, s.project_id);
         // Lists the whole database, so the row looks for its own workspace among those of other
         // rows and does not check the size.
         auto all = p.workspace_stored->ListWorkspacesStoredProjection(t.ctx);
         ASSERT_TRUE(all) << all.error().message();
         EXPECT_TRUE(
             std::ranges::any_of(*all, [&](const Workspace& w) { return w.id == s.workspace.id; }));
         ExpectNotFound(p.workspace_stored->GetWorkspaceStoredProjection(t.ctx, "ws_none"),
                        "stored workspace");
       }},
      {"project_stored", [](const StorePorts& p) { return p.project_stored != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("pst");
         ASSERT_FALSE(s.project_id.empty());
         auto got = p.project_stored->GetWorkspaceProjectStoredProjection(t.ctx, s.project_id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->workspace_id, s.workspace.id);
         // Compared with the path the bootstrap returned and not with the folder name passed in,
         // so the check does not depend on how the store writes a path.
         EXPECT_EQ(got->path, s.workspace.workspace_projects.front().path);
         ExpectNotFound(p.project_stored->GetWorkspaceProjectStoredProjection(t.ctx, "wp_none"),
                        "stored project");
       }},
      // The identity's own workspace, and none of another user.
      {"authorized_workspaces_stored",
       [](const StorePorts& p) { return p.authorized_workspaces_stored != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("aws");
         ASSERT_FALSE(s.workspace.id.empty());
         auto mine = p.authorized_workspaces_stored->ListAuthorizedWorkspacesStoredProjection(
             t.ctx, s.identity.account_id, s.identity.user_id);
         ASSERT_TRUE(mine) << mine.error().message();
         ASSERT_EQ(mine->size(), 1u);
         EXPECT_EQ(mine->front().id, s.workspace.id);
         // The account is right and only the user is unknown. The answer is a success with an
         // empty list, so a caller cannot tell a stranger from a user without workspaces.
         auto theirs = p.authorized_workspaces_stored->ListAuthorizedWorkspacesStoredProjection(
             t.ctx, s.identity.account_id, "user_none");
         ASSERT_TRUE(theirs) << theirs.error().message();
         EXPECT_TRUE(theirs->empty());
       }},
      {"authorized_workspaces",
       [](const StorePorts& p) { return p.authorized_workspaces != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("awl");
         ASSERT_FALSE(s.workspace.id.empty());
         auto mine = p.authorized_workspaces->ListAuthorizedWorkspaces(t.ctx, s.identity.account_id,
                                                                       s.identity.user_id);
         ASSERT_TRUE(mine) << mine.error().message();
         ASSERT_EQ(mine->size(), 1u);
         EXPECT_EQ(mine->front().id, s.workspace.id);
         EXPECT_EQ(mine->front().workspace_projects.size(), 1u);
         // The other half of the check: here the user is right and the account is not. The row
         // above varies the user, so between them both parts of the identity are shown to count.
         auto theirs = p.authorized_workspaces->ListAuthorizedWorkspaces(t.ctx, "acct_other",
                                                                         s.identity.user_id);
         ASSERT_TRUE(theirs) << theirs.error().message();
         EXPECT_TRUE(theirs->empty());
       }},
      {"authorized_sessions", [](const StorePorts& p) { return p.authorized_sessions != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("asl");
         ASSERT_FALSE(s.session.id.empty());
         auto mine = p.authorized_sessions->ListAuthorizedSessions(
             t.ctx, s.identity.account_id, s.identity.user_id, s.workspace.id, {});
         ASSERT_TRUE(mine) << mine.error().message();
         ASSERT_EQ(mine->size(), 1u);
         EXPECT_EQ(mine->front().id, s.session.id);
         // An empty workspace id lifts the workspace filter but not the check on the identity. The
         // size stays 1 because this identity has one workspace with one session, while sessions
         // of other rows are in the database too.
         auto all = p.authorized_sessions->ListAuthorizedSessions(t.ctx, s.identity.account_id,
                                                                  s.identity.user_id, "", {});
         ASSERT_TRUE(all) << all.error().message();
         EXPECT_EQ(all->size(), 1u);
         auto theirs = p.authorized_sessions->ListAuthorizedSessions(
             t.ctx, s.identity.account_id, "user_none", s.workspace.id, {});
         ASSERT_TRUE(theirs) << theirs.error().message();
         EXPECT_TRUE(theirs->empty());
       }},
      {"authorized_startup", [](const StorePorts& p) { return p.authorized_startup != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("ast");
         ASSERT_FALSE(s.session.id.empty());
         auto state = p.authorized_startup->GetAuthorizedStartupState(t.ctx, s.identity.account_id,
                                                                      s.identity.user_id);
         ASSERT_TRUE(state) << state.error().message();
         ASSERT_EQ(state->workspaces.size(), 1u);
         EXPECT_EQ(state->workspaces.front().id, s.workspace.id);
         // The startup state carries the number of projects, not the projects themselves, so the
         // count is what can be compared.
         EXPECT_EQ(state->workspaces.front().project_count, 1);
         ASSERT_EQ(state->recent_sessions.size(), 1u);
         EXPECT_EQ(state->recent_sessions.front().id, s.session.id);
         auto theirs =
             p.authorized_startup->GetAuthorizedStartupState(t.ctx, "acct_other", "user_other");
         ASSERT_TRUE(theirs) << theirs.error().message();
         EXPECT_TRUE(theirs->workspaces.empty());
       }},

      // --- attaching and bootstrapping: what the port writes, the Store reads.
      {"workspace_attach_plan",
       [](const StorePorts& p) { return p.workspace_attach_plan != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("wap");
         ASSERT_FALSE(s.workspace.id.empty());
         // A sibling of the seeded folder ports-wap and not a folder inside it, so the plan brings
         // a path the workspace does not have yet.
         const std::string extra = t.MakeDir("ports-wap-extra");
         const WorkspaceBootstrapPlan plan = T::FolderPlan(extra);
         auto attached =
             p.workspace_attach_plan->AttachWorkspaceProjectsPlan(t.ctx, s.workspace.id, &plan);
         ASSERT_TRUE(attached) << attached.error().message();
         EXPECT_EQ(attached->attached_paths, std::vector<std::string>{extra});
         auto projects = t.store().ListWorkspaceProjects(t.ctx, s.workspace.id);
         ASSERT_TRUE(projects) << projects.error().message();
         // The project from the bootstrap plus the one attached, as the Store sees them.
         EXPECT_EQ(projects->size(), 2u);
         // The same plan again is a success that lists the path as a duplicate. Attaching can be
         // repeated, and the caller learns from the two path lists what was new.
         auto again =
             p.workspace_attach_plan->AttachWorkspaceProjectsPlan(t.ctx, s.workspace.id, &plan);
         ASSERT_TRUE(again) << again.error().message();
         EXPECT_EQ(again->duplicate_paths, std::vector<std::string>{extra});
         ExpectNotFound(
             p.workspace_attach_plan->AttachWorkspaceProjectsPlan(t.ctx, "ws_none", &plan),
             "attach to a missing workspace");
       }},
      {"workspace_bootstrap_plan",
       [](const StorePorts& p) { return p.workspace_bootstrap_plan != nullptr; },
       [](T& t, const StorePorts& p) {
         const std::string dir = t.MakeDir("ports-wbp");
         const WorkspaceBootstrapPlan plan = T::FolderPlan(dir);
         // Identity is called without Seed because the port itself is to make the workspace. On
         // the SQLite driver the call also inserts the account and user rows that the owner refers
         // to.
         const RequestIdentity identity = t.Identity("wbp");
         auto made = p.workspace_bootstrap_plan->BootstrapWorkspacePlanForIdentity(
             t.ctx, &plan, &identity, {.path = dir, .name = "Planned"});
         ASSERT_TRUE(made) << made.error().message();
         auto got = t.store().GetWorkspace(t.ctx, made->id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->name, "Planned");
         ASSERT_EQ(got->workspace_projects.size(), 1u);
         EXPECT_EQ(got->workspace_projects.front().path, dir);
         EXPECT_TRUE(t.store().AuthorizeWorkspaceAccess(t.ctx, made->id, identity.account_id,
                                                        identity.user_id));
         // Without a plan there is nothing to build, and the error is the one for a missing path
         // even though the request does carry a path. The plan, not the request, decides.
         auto none = p.workspace_bootstrap_plan->BootstrapWorkspacePlanForIdentity(
             t.ctx, nullptr, &identity, {.path = dir});
         ASSERT_FALSE(none);
         EXPECT_TRUE(base::Is(none.error(), ErrPathRequired)) << none.error().message();
       }},
      {"workspace_bootstrap", [](const StorePorts& p) { return p.workspace_bootstrap != nullptr; },
       [](T& t, const StorePorts& p) {
         const std::string dir = t.MakeDir("ports-wbs");
         const RequestIdentity identity = t.Identity("wbs");
         // Takes no plan, so the port has to find the projects in the folder itself. A plain empty
         // directory is expected to give one project.
         auto made = p.workspace_bootstrap->BootstrapWorkspaceForIdentity(
             t.ctx, &identity, {.path = dir, .name = "Direct"});
         ASSERT_TRUE(made) << made.error().message();
         auto got = t.store().GetWorkspace(t.ctx, made->id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->name, "Direct");
         ASSERT_EQ(got->workspace_projects.size(), 1u);
         EXPECT_TRUE(t.store().AuthorizeWorkspaceAccess(t.ctx, made->id, identity.account_id,
                                                        identity.user_id));
         RequestIdentity blank = identity;
         // The account remains, so a half filled identity is refused too. The call uses a fresh
         // folder, which rules out the workspace made above as the cause of the failure.
         blank.user_id.clear();
         EXPECT_FALSE(p.workspace_bootstrap->BootstrapWorkspaceForIdentity(
             t.ctx, &blank, {.path = t.MakeDir("ports-wbs-blank")}));
       }},
      // A project source bound through the Store, read back through the port.
      {"project_source_materialization",
       [](const StorePorts& p) { return p.project_source_materialization != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("psm");
         ASSERT_FALSE(s.project_id.empty());
         // The start of a chain in which each step needs the id from the one before: bridge,
         // approved root, source, binding. The token's expiry lies far ahead so that the
         // enrollment stays valid whenever the test runs.
         auto bridge = t.store().CreateRunnerBridgeEnrollment(
             t.ctx, {.account_id = s.identity.account_id,
                     .user_id = s.identity.user_id,
                     .display_name = "Laptop",
                     .device_name = "l1",
                     .device_kind = "mac",
                     .token_expires_at = "2999-01-01T00:00:00Z"});
         ASSERT_TRUE(bridge) << bridge.error().message();
         auto root =
             t.store().CreateRunnerBridgeApprovedRoot(t.ctx, {.account_id = s.identity.account_id,
                                                              .bridge_id = bridge->bridge_id,
                                                              .display_name = "r",
                                                              .display_path = "/home/u/r",
                                                              .git_is_repo = true});
         ASSERT_TRUE(root) << root.error().message();
         // The local path is the same text as the display path of the approved root, and both the
         // bridge and the root are named, so the source agrees with what was approved.
         auto source = t.store().CreateProjectSource(t.ctx, s.workspace.id,
                                                     {.kind = "local_git",
                                                      .local_path = "/home/u/r",
                                                      .bridge_id = bridge->bridge_id,
                                                      .approved_root_id = root->id});
         ASSERT_TRUE(source) << source.error().message();
         auto bound = t.store().BindWorkspaceProjectSource(t.ctx, s.workspace.id, s.project_id,
                                                           {.project_source_id = source->id});
         ASSERT_TRUE(bound) << bound.error().message();

         ProjectSourceMaterializationStore& port = *p.project_source_materialization;
         // Finds the source from the project alone, without being told its id, and so tests the
         // binding. The next read then goes to the source by that id.
         auto binding =
             port.GetActiveWorkspaceProjectSourceBinding(t.ctx, s.workspace.id, s.project_id);
         ASSERT_TRUE(binding) << binding.error().message();
         EXPECT_EQ(binding->project_source_id, source->id);
         auto got = port.GetProjectSource(t.ctx, s.workspace.id, source->id);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->kind, "local_git");
         EXPECT_EQ(got->approved_root_id, root->id);
         auto missing = port.GetProjectSource(t.ctx, s.workspace.id, "psrc_none");
         ASSERT_FALSE(missing);
         EXPECT_TRUE(base::Is(missing.error(), ErrProjectSourceNotFound))
             << missing.error().message();
         // An unknown connection is not answered as not found. The caller is told that
         // authentication is required, which is what it has to act on when there is no secret to
         // use.
         auto secret =
             port.GetSourceCredentialSecret(t.ctx, s.identity.account_id, "sconn_none", "pat");
         ASSERT_FALSE(secret);
         EXPECT_TRUE(base::Is(secret.error(), ErrSourceAuthenticationRequired))
             << secret.error().message();
       }},
      {"workspace_accounts", [](const StorePorts& p) { return p.workspace_accounts != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("wac");
         ASSERT_FALSE(s.workspace.id.empty());
         auto account = p.workspace_accounts->WorkspaceAccountID(t.ctx, s.workspace.id);
         ASSERT_TRUE(account) << account.error().message();
         EXPECT_EQ(*account, s.identity.account_id);
         ExpectNotFound(p.workspace_accounts->WorkspaceAccountID(t.ctx, "ws_none"),
                        "workspace account");
       }},

      {"runner_checkpoints", [](const StorePorts& p) { return p.runner_checkpoints != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rck");
         ASSERT_FALSE(s.chat.id.empty());
         // The provider name differs from the one used in other rows, and the seeded chat was
         // created without a provider, so the values the Store returns can only come from this
         // write.
         auto written = p.runner_checkpoints->UpdateChatResumeCheckpoint(
             t.ctx, s.chat.id,
             {.provider_type = "acp",
              .provider_name = "agent_ports",
              .acp_session_id = std::string("sess_ports")});
         ASSERT_TRUE(written) << written.error().message();
         // The chat the Store reads carries the checkpoint written.
         auto meta = t.store().GetChatMeta(t.ctx, s.chat.id);
         ASSERT_TRUE(meta) << meta.error().message();
         EXPECT_EQ(meta->last_completed_provider_name, "agent_ports");
         EXPECT_EQ(meta->last_completed_acp_session_id.value_or(""), "sess_ports");
         // The checkpoint is empty but the chat is unknown as well; the row only asks that the
         // write is refused.
         EXPECT_FALSE(p.runner_checkpoints->UpdateChatResumeCheckpoint(t.ctx, "chat_none", {}));
       }},
      {"runner_provider_events",
       [](const StorePorts& p) { return p.runner_provider_events != nullptr; },
       [](T& t, const StorePorts& p) {
         Scope s = t.Seed("rpe");
         ASSERT_FALSE(s.chat.id.empty());
         // The chat exists only in the driver's own store: a writer over
         // another store refuses it.
         auto added = p.runner_provider_events->AddChatProviderEvent(
             t.ctx, {.id = "cpe_ports",
                     .chat_id = s.chat.id,
                     .event_type = "process_stopped",
                     .provider_type = "acp",
                     .provider_name = "agent_ports"});
         ASSERT_TRUE(added) << added.error().message();
         // Has an event id of its own, so the refusal cannot be put down to a repeated id; the
         // chat is what does not exist.
         EXPECT_FALSE(p.runner_provider_events->AddChatProviderEvent(
             t.ctx, {.id = "cpe_none", .chat_id = "chat_none", .event_type = "process_stopped"}));
       }},

      // A new StorePorts field's row goes here.
  };
  return rows;
}

// Each name in the memory driver's set is in the SQLite driver's set too, so the rows of those
// ports run on both. Such a row must not use sqlite() without checking for null and should expect
// only what both drivers do.
const std::vector<StorePortsBehaviourTest::DriverRow>& StorePortsBehaviourTest::DriverRows() {
  static const std::vector<DriverRow> rows = {
      {"sqlite",
       [](StorePortsBehaviourTest& t) { return SQLiteStorePorts(*t.sqlite()); },
       {"execution_plane",
        "workflows",
        "steering_transcript",
        "review_comment_steering",
        "database",
        "scheduler_tables",
        "audit",
        "usage",
        "scheduler_diagnostics",
        "scheduler_inbox",
        "legacy_activity",
        "runner_chats",
        "permission_state",
        "runtime_turns",
        "runtime_pending_permissions",
        "runtime_events",
        "durable_events",
        "turn_events",
        "runner_checkpoints",
        "runner_provider_events",
        "chat_tool_details",
        "thread_topology",
        "agent_runs",
        "auth_repositories",
        "auth_bootstrap.inventory",
        "auth_bootstrap.latest_claim_checkpoint",
        "auth_bootstrap.workspace_access",
        "auth_bootstrap.principal",
        "auth_bootstrap.read_step",
        "auth_bootstrap.claim",
        "runtime_commands",
        "runtime_payloads",
        "workspace_stored",
        "project_stored",
        "authorized_workspaces_stored",
        "authorized_workspaces",
        "authorized_sessions",
        "authorized_startup",
        "workspace_attach_plan",
        "workspace_bootstrap_plan",
        "workspace_bootstrap",
        "project_source_materialization",
        "workspace_accounts"}},
      {"memory",
       [](StorePortsBehaviourTest& t) { return MemoryStorePorts(*t.memory()); },
       {"runner_chats", "runner_checkpoints", "runner_provider_events", "chat_tool_details",
        "workspace_stored", "project_stored", "workspace_attach_plan", "workspace_bootstrap_plan",
        "workspace_bootstrap", "project_source_materialization", "workspace_accounts"}},
  };
  return rows;
}

// Each port the driver serves answers its operations over the driver's own
// store; every port it does not serve is null.
TEST_P(StorePortsBehaviourTest, ServedPortsRoundTripAndTheRestAreNull) {
  const DriverRow* driver = nullptr;
  for (const DriverRow& d : DriverRows()) {
    // Compares the text, since the parameter is a std::string. The pointer stays valid through the
    // test because the rows live in a static vector that does not change.
    if (GetParam() == d.driver) driver = &d;
  }
  ASSERT_NE(driver, nullptr) << "no driver row for " << GetParam();
  // Built once and used for the whole table. The matching row's function uses the concrete store
  // that SetUp made for this parameter.
  const StorePorts ports = driver->ports(*this);

  // Collects the name of each row, served or not. It serves two checks: no port may have two rows,
  // and after the loop no served name may be without one.
  std::set<std::string> rows;
  for (const PortRow& row : PortRows()) {
    // Adds the port's name to failures reported in this pass of the loop, also those from Seed and
    // other helpers, whose own messages do not say which row called them.
    SCOPED_TRACE(row.name);
    // Fatal, because a copied row would probably bring its tag along and fail in Seed with an
    // error that hides the real cause.
    ASSERT_TRUE(rows.insert(row.name).second) << "two rows of one port";
    if (!driver->serves.contains(row.name)) {
      // The null check is what is tested for such a port; continue then keeps run from
      // dereferencing it.
      EXPECT_FALSE(row.served(ports)) << "served but not expected";
      continue;
    }
    if (!row.served(ports)) {
      // Recorded without ending the test, so one port that is not wired up does not hide the
      // results of the ports after it.
      ADD_FAILURE() << "expected but not served";
      continue;
    }
    // A fatal failure inside the row comes back here as a normal return, and the loop goes on with
    // the next port.
    row.run(*this, ports);
  }
  for (const std::string& name : driver->serves) {
    // The other direction of the match: a name in the set that no row has tested would otherwise
    // pass unnoticed, since the loop above goes by rows.
    EXPECT_TRUE(rows.contains(name)) << "no row for served port " << name;
  }
}

// Makes one test per driver, each with its own fixture and so its own store. It has to stand in
// the namespace of the fixture, where the test above was defined.
VELMORA_STORE_DRIVERS(StorePortsBehaviourTest);

}  // namespace
}  // namespace velmora::api
