/*
 * Checks the activity snapshot at two levels. The first two tests call the collapsing and marking
 * functions directly with tables of cases; the fixture tests send requests through the handler's
 * route map against a real SQLite store and compare the JSON. The turn and queue ports are plain
 * lambdas, while the approvals port reads the store's own repository, so a storage error can be
 * followed to the response. Fixed clocks and literal times make the expected text exact.
 */
#include "api/activity/workspace_activity_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_scope_testing.h"
#include "storage/runtime_turn_repository.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using json = nlohmann::json;
using Time = base::TimePoint;

// Dereferences the parse result unchecked, so it is only for valid literals.
Time T(std::string_view text) { return *base::ParseTimeText(text); }

// Gives empty text for no time, so that "not set" can stand in a table of strings. Nanosecond
// formatting keeps fractions such as 08:12:00.5 visible.
std::string Text(const std::optional<Time>& t) {
  return t ? base::FormatTimeTextNano(*t) : std::string();
}

TEST(DedupePublicWorkspaceActivityItems, OneRunningAgentEntryPerChat) {
  // The origin is spelled out because the handler's constant sits in an unnamed namespace of
  // another translation unit.
  auto run = [](std::string id, std::string chat, std::string turn, std::optional<Time> start) {
    return WorkspaceActivityItem{.id = std::move(id),
                                 .chat_id = std::move(chat),
                                 .turn_id = std::move(turn),
                                 .origin = "agent_run",
                                 .status = "running",
                                 .started_at = start};
  };
  auto other = [](std::string id, std::string origin, std::string status, std::string chat) {
    return WorkspaceActivityItem{
        .id = std::move(id), .chat_id = std::move(chat), .origin = origin, .status = status};
  };
  const Time t0 = T("2025-03-01T09:00:00Z");
  struct Case {
    const char* name;
    std::vector<WorkspaceActivityItem> in;
    std::vector<std::string> want;
  };
  // The order of the wanted ids matters as much as their choice. In the turn id case, t takes over
  // the slot of q and so comes before x, though it was listed last; it wins without a start
  // because the turn id is checked first. In the item case the second "a" has neither chat nor
  // turn and falls away only because its id repeats.
  std::vector<Case> cases = {
      {"one item", {run("a", "c", "", std::nullopt)}, {"a"}},
      {"the first of a chat stays", {run("a", "c", "t1", t0), run("b", " c ", "t2", t0)}, {"a"}},
      {"a turn id wins over none",
       {run("q", "c", "", t0), run("x", "z", "", t0), run("t", "c", "t1", std::nullopt)},
       {"t", "x"}},
      {"a start wins over none",
       {run("a", "c", "t1", std::nullopt), run("b", "c", "t1", t0)},
       {"b"}},
      {"no chat: keyed by turn", {run("a", "", "t1", t0), run("b", "", "t1", t0)}, {"a"}},
      {"no chat, no turn: keyed by item",
       {run("a", "", "", t0), run("b", "", "", t0), run("a", "", "", t0)},
       {"a", "b"}},
      {"only running agent entries collapse",
       {other("w1", "agent_run", "waiting_permission", "c"),
        other("w2", "agent_run", "waiting_permission", "c"),
        other("m1", "manual_terminal", "running", "c"),
        other("m2", "manual_terminal", "running", "c"), run("r", "c", "t", t0)},
       {"w1", "w2", "m1", "m2", "r"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The function takes its list by value, so c.in is copied and the case stays intact.
    for (const auto& it : dedupePublicWorkspaceActivityItems(c.in)) got.push_back(it.id);
    EXPECT_EQ(got, c.want);
  }
}

TEST(MarkWorkspaceActivityItemNeedsApproval, TimesAndFields) {
  struct Case {
    const char* name;
    std::optional<Time> start;
    std::string created, updated;
    std::string want_start, want_last;
  };
  // In the first case 09:12:00.5 at +01:00 is 08:12:00.5 UTC, which is earlier than the creation
  // at 09:10 and still becomes the last activity: the update time wins by being readable, not by
  // being later. In the second the update is blank, so the creation serves as both start and last
  // activity. In the third neither text parses (there is no month 13), so the item's 07:00 stays.
  std::vector<Case> cases = {
      {"update time is the last activity", T("2025-03-01T08:00:00Z"), "2025-03-01T09:10:00Z",
       "2025-03-01T09:12:00.5+01:00", "2025-03-01T08:00:00Z", "2025-03-01T08:12:00.5Z"},
      {"no start: the creation", std::nullopt, "2025-03-01T09:10:00Z", " ", "2025-03-01T09:10:00Z",
       "2025-03-01T09:10:00Z"},
      {"unreadable times change nothing", std::nullopt, "yesterday", "2025-13-01T00:00:00Z", "",
       "2025-03-01T07:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The turn and workspace ids are left empty so that the approval has to fill them. Tool call,
    // command and navigation turn are set so that their removal shows.
    WorkspaceActivityItem item{.id = "i",
                               .tool_call_id = "call",
                               .origin = "agent_run",
                               .status = "running",
                               .label = "Agent is working",
                               .command = "ls",
                               .started_at = c.start,
                               .last_activity_at = T("2025-03-01T07:00:00Z"),
                               .navigation = {.kind = "thread_tool", .turn_id = "x"}};
    WorkspaceActivityPendingApproval p;
    p.workspace_id = "ws";
    // The padding checks that chat and turn ids are trimmed on their way into the item.
    p.chat_id = " chat ";
    p.turn_id = " turn ";
    p.created_at = c.created;
    p.updated_at = c.updated;
    markWorkspaceActivityItemNeedsApproval(item, p);
    EXPECT_EQ(item.status, "waiting_permission");
    EXPECT_EQ(item.label, "Needs approval");
    EXPECT_EQ(item.command, "");
    EXPECT_EQ(item.tool_call_id, "");
    EXPECT_EQ(item.turn_id, "turn");
    EXPECT_EQ(item.workspace_id, "ws");
    // Comparing the whole object also proves that the old navigation turn "x" is gone. The
    // conversion to plain json makes the order of the keys irrelevant.
    EXPECT_EQ(json(nlohmann::ordered_json(item.navigation)),
              (json{{"kind", "thread"}, {"chat_id", "chat"}}));
    EXPECT_EQ(Text(item.started_at), c.want_start);
    EXPECT_EQ(Text(item.last_activity_at), c.want_last);
  }
}

// A real SQLite store with one workspace, three titled chats, their turns and
// pending approvals.
class WorkspaceActivityHandlerTest : public ::testing::Test {
 protected:
  // Stops at the first failed assertion, and the store result is dereferenced only after its
  // check. The chats must exist before their names are updated and before turns and approvals
  // refer to them.
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    scope_ = storage::testing::SeedRuntimeScope(db(), "a");
    storage::testing::AddChat(db(), scope_, "chat_b");
    storage::testing::AddChat(db(), scope_, "chat_c");
    // " Alpha " is stored with padding and expected as "Alpha", which covers the trimming of
    // titles.
    for (auto [chat, title] :
         {std::pair{"chat_a", " Alpha "}, {"chat_b", "Beta"}, {"chat_c", "Gamma"}}) {
      storage::testing::MustExec(db(), "UPDATE chats SET name = ? WHERE id = ?", {title, chat});
    }
    auto turns =
        storage::NewRuntimeTurnRepository(store_->Database().db(), store_->Database().rdb());
    // These rows back the turn ids that the approvals name. The handler does not read them: it
    // learns of running turns only through its port, so they add no entry to a snapshot.
    for (auto [turn, chat] : {std::pair{"turn_a", "chat_a"}, {"turn_b", "chat_b"}}) {
      ASSERT_TRUE(turns->UpsertStarted(ctx_, {turn,
                                              scope_.account_id,
                                              scope_.workspace_id,
                                              chat,
                                              chat,
                                              "running",
                                              "acp",
                                              "claude",
                                              0,
                                              {},
                                              {},
                                              "2025-03-01T09:00:00Z",
                                              {},
                                              "2025-03-01T09:00:00Z"}));
    }
    tracker_ = std::make_shared<WorkspaceActivityTracker>([] { return T("2025-03-01T09:30:00Z"); });
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when store_ may still be
    // null.
    if (store_) (void)store_->Close();
  }
  storage::ConnectionPool& db() { return *store_->Database().db(); }
  persistence::RuntimePendingPermissionRepository& permissions() {
    return *SQLiteStorePorts(*store_).runtime_pending_permissions;
  }
  // The port over the store's real repository, as the server fills it.
  WorkspaceActivityApprovalsPort Approvals() {
    // Captures the fixture, so handlers built with this port must not be used after the test. A
    // repository error is passed on unchanged, which the failing case below relies on.
    return [this](const base::Context& ctx, const std::string& account, const std::string& ws)
               -> base::Result<std::vector<WorkspaceActivityPendingApproval>> {
      auto rows = permissions().ListPendingByWorkspace(ctx, {account, ws});
      if (!rows) return base::Fail(rows.error());
      std::vector<WorkspaceActivityPendingApproval> out;
      for (const auto& p : *rows) {
        // Filled by position, and all seven fields are strings: a swapped pair would still
        // compile, so the order must follow the struct's declaration.
        out.push_back(
            {p.id, p.workspace_id, p.chat_id, p.turn_id, p.status, p.created_at, p.updated_at});
      }
      return out;
    };
  }
  // Writes one pending row through the repository. The assertion in here ends only this helper and
  // not the calling test.
  void Approval(const std::string& id, const std::string& chat, const std::string& turn,
                const std::string& created, const std::string& updated) {
    storage::RuntimePendingPermission p;
    p.id = id;
    p.account_id = scope_.account_id;
    p.workspace_id = scope_.workspace_id;
    p.root_chat_id = p.chat_id = chat;
    p.turn_id = turn;
    p.provider_session_id = "acp_" + id;  // one request each, not a refresh
    p.status = "pending";
    p.tool_title = "Run ls";
    p.created_at = created;
    p.updated_at = updated;
    p.expires_at = "2025-03-01T10:00:00Z";
    auto r = permissions().UpsertPending(ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Returns a new context and leaves ctx_ without an identity, so a test can send the same request
  // both ways.
  base::Context WithIdentity() {
    auto id = std::make_shared<RequestIdentity>();
    id->account_id = scope_.account_id;
    id->user_id = scope_.user_id;
    id->auth_mode = "test_only";
    return WithRequestIdentity(ctx_, id);
  }
  struct Reply {
    int status;
    json body;
    std::string raw;
  };
  Reply Get(const WorkspaceActivityHandler& h, const base::Context& ctx, std::string ws,
            std::string param = "id") {
    http::Request r;
    r.method = "GET";
    r.context = ctx;
    r.SetPathValue(param, std::move(ws));
    http::RecordingResponseWriter w;
    // Goes through the route map instead of calling the method, so the "Get" key is covered as
    // well.
    h.Handlers().at("Get")(w, r);
    Reply out{w.status(), json(), w.body()};
    // If the reply is not valid JSON, body stays null; raw still holds the text for failure
    // messages and exact comparisons.
    if (auto parsed = base::ParseJSON(w.body())) out.body = *parsed;
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before store_, so it is destroyed after it and the database outlasts the store that
  // uses it.
  storage::testing::TempDatabase tdb_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  std::shared_ptr<WorkspaceActivityTracker> tracker_;
};

// One shown item: id, status, label, chat title, start, last activity.
using Row = std::vector<std::string>;

std::vector<Row> Rows(const json& body) {
  std::vector<Row> out;
  // An empty snapshot has null for its items, which becomes an empty list of rows here.
  if (!body["items"].is_array()) return out;
  for (const auto& it : body["items"]) {
    // Only the chat title may be absent, as for a chat the store does not know.
    out.push_back({it["id"], it["status"], it["label"], it.value("chat_title", ""),
                   it["started_at"], it["last_activity_at"]});
  }
  return out;
}

// Runs the same data through three setups: without an identity, with everything, and with the turn
// and queue ports emptied. The sources overlap on purpose, so the rows show which entry wins for a
// chat.
TEST_F(WorkspaceActivityHandlerTest, MergesTheSources) {
  const std::string ws = scope_.workspace_id;
  // The padded workspace id must still match, and the turn of ws_other must be left out.
  std::vector<WorkspaceActivityRunningTurn> turns = {
      {"turn_a", "chat_a", " " + ws + " ", "acp", "claude", T("2025-03-01T09:01:00Z")},
      {"turn_x", "chat_x", "ws_other", "acp", "claude", T("2025-03-01T09:02:00Z")},
  };
  // q_c has a blank prompt and no start, so it shows as "Queued turn" at its creation time, 09:03.
  // q_gone belongs to a chat that is not in the store and gets no title. q_wait and q_done fail
  // the check for running items.
  std::vector<WorkspaceActivityQueueEntry> queue = {
      // The same chat as the running turn: shown once, as the turn.
      {"q_a", ws, "chat_a", "fix it", "running", "claude", T("2025-03-01T09:00:30Z"),
       T("2025-03-01T09:00:40Z")},
      {"q_c", ws, "chat_c", "  ", "running", "lexmar", T("2025-03-01T09:03:00Z"), std::nullopt},
      {"q_gone", ws, "chat_gone", " summarise ", "running", "lexmar", T("2025-03-01T09:04:00Z"),
       T("2025-03-01T09:05:00Z")},
      {"q_wait", ws, "chat_c", "later", "pending", "", T("2025-03-01T09:06:00Z"), std::nullopt},
      {"q_done", ws, "chat_b", "old", "completed", "", T("2025-03-01T09:06:00Z"), std::nullopt},
  };
  WorkspaceActivityHandlerDeps full{.store = store_,
                                    .tracker = tracker_,
                                    .running_turns = [&] { return turns; },
                                    .queue_items =
                                        [&](const std::string& id) {
                                          // Requests below send the id with spaces around it, so
                                          // this checks that the port receives the trimmed one.
                                          EXPECT_EQ(id, ws);
                                          return queue;
                                        },
                                    .pending_approvals = Approvals(),
                                    .now = [] { return T("2025-03-01T09:31:00Z"); }};
  // A running terminal command and agent tool items, which never show.
  (void)tracker_->ObserveTerminalInput({.workspace_id = ws,
                                        .chat_id = "chat_b",
                                        .session_id = scope_.session_id,
                                        .terminal_scope_id = "term_1",
                                        .data = "make test\r",
                                        .observed_at = T("2025-03-01T09:20:00Z")});
  tracker_->ObserveToolActivity({.workspace_id = ws,
                                 .chat_id = "chat_a",
                                 .turn_id = "turn_a",
                                 .tool_call_id = "call_1",
                                 .status = "running"});
  tracker_->ObserveToolActivity({.workspace_id = ws,
                                 .chat_id = "chat_a",
                                 .turn_id = "turn_a",
                                 .tool_call_id = "call_2",
                                 .status = "waiting_for_permission"});

  Approval("perm_a", "chat_a", "turn_a", "2025-03-01T09:10:00Z", "2025-03-01T09:12:00.25Z");
  // Both approvals of chat_b end in one row: the first adds the entry with start 09:05, the second
  // finds it and moves only the last activity, to 09:07. The id stays that of perm_b1.
  Approval("perm_b1", "chat_b", "turn_b", "2025-03-01T09:05:00Z", "2025-03-01T09:05:00Z");
  Approval("perm_b2", "chat_b", "turn_b", "2025-03-01T09:06:00Z", "2025-03-01T09:07:00Z");

  struct Case {
    const char* name;
    bool identity;
    bool sources;
    std::vector<Row> want;
    std::vector<int> counts;  // running, waiting, queued, terminal
  };
  const Row terminal = {
      "manual_terminal:term_1", "running", "make test", "Beta", "2025-03-01T09:20:00Z",
      "2025-03-01T09:20:00Z"};
  // The wanted rows list running entries before waiting ones, each group with the latest activity
  // first. The handler appends turns before queue items, so this order comes from the snapshot
  // builder. Terminal commands count as running too: the first case has 4 running, of which 1 is a
  // terminal. Once the approval marks turn_a, 3 are left running and 2 wait. The queued count
  // stays 0 because started queue items are shown as running agent entries.
  std::vector<Case> cases = {
      {"without an identity no approvals show",
       false,
       true,
       {terminal,
        {"queued_turn:q_gone", "running", "summarise", "", "2025-03-01T09:05:00Z",
         "2025-03-01T09:05:00Z"},
        {"queued_turn:q_c", "running", "Queued turn", "Gamma", "2025-03-01T09:03:00Z",
         "2025-03-01T09:03:00Z"},
        {"agent_run:turn_a", "running", "Agent is working", "Alpha", "2025-03-01T09:01:00Z",
         "2025-03-01T09:01:00Z"}},
       {4, 0, 0, 1}},
      {"approvals mark the chat's entry or add one per chat",
       true,
       true,
       {terminal,
        {"queued_turn:q_gone", "running", "summarise", "", "2025-03-01T09:05:00Z",
         "2025-03-01T09:05:00Z"},
        {"queued_turn:q_c", "running", "Queued turn", "Gamma", "2025-03-01T09:03:00Z",
         "2025-03-01T09:03:00Z"},
        {"agent_run:turn_a", "waiting_permission", "Needs approval", "Alpha",
         "2025-03-01T09:01:00Z", "2025-03-01T09:12:00.25Z"},
        {"agent_run:permission:perm_b1", "waiting_permission", "Needs approval", "Beta",
         "2025-03-01T09:05:00Z", "2025-03-01T09:07:00Z"}},
       {3, 2, 0, 1}},
      {"approvals alone",
       true,
       false,
       // No turn or queue port: the tracker's terminal and the approvals.
       {terminal,
        {"agent_run:permission:perm_a", "waiting_permission", "Needs approval", "Alpha",
         "2025-03-01T09:10:00Z", "2025-03-01T09:12:00.25Z"},
        {"agent_run:permission:perm_b1", "waiting_permission", "Needs approval", "Beta",
         "2025-03-01T09:05:00Z", "2025-03-01T09:07:00Z"}},
       {1, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so emptying the ports does not reach full, which is used again after
    // the loop.
    WorkspaceActivityHandlerDeps deps = full;
    if (!c.sources) deps.running_turns = {}, deps.queue_items = {};
    WorkspaceActivityHandler h(deps);
    auto got = Get(h, c.identity ? WithIdentity() : ctx_, " " + ws + " ");
    ASSERT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(Rows(got.body), c.want);
    const auto& s = got.body["summary"];
    EXPECT_EQ((std::vector<int>{s["running_count"], s["waiting_count"], s["queued_count"],
                                s["terminal_count"]}),
              c.counts);
    // The handler's own clock reads 09:31 and the tracker's 09:30, so this shows which of the two
    // stamps the snapshot.
    EXPECT_EQ(got.body["generated_at"], "2025-03-01T09:31:00Z");
  }

  // The marked turn entry keeps its provider and points at the thread.
  WorkspaceActivityHandler h(full);
  // Sends the id under the second accepted parameter name.
  auto got = Get(h, WithIdentity(), ws, "workspaceId");
  ASSERT_EQ(got.status, 200);
  for (const auto& it : got.body["items"]) {
    if (it["id"] != "agent_run:turn_a") continue;
    EXPECT_EQ(it["turn_id"], "turn_a");
    EXPECT_EQ(it["provider_name"], "claude");
    EXPECT_EQ(it["origin"], "agent_run");
    EXPECT_EQ(it["navigation"], (json{{"kind", "thread"}, {"chat_id", "chat_a"}}));
    // The command was cleared by the marking, and an empty command is left out of the JSON.
    EXPECT_FALSE(it.contains("command"));
  }
}

TEST_F(WorkspaceActivityHandlerTest, EmptyRefusedAndFailing) {
  // Nothing running: items null, counts zero, also with every source set.
  WorkspaceActivityHandler bare({.store = store_});
  auto got = Get(bare, WithIdentity(), scope_.workspace_id);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_TRUE(got.body["items"].is_null());
  EXPECT_EQ(
      got.body["summary"],
      (json{
          {"running_count", 0}, {"waiting_count", 0}, {"queued_count", 0}, {"terminal_count", 0}}));

  struct Case {
    const char* name;
    std::string ws, param;
    int status;
    std::string body;
  };
  // A blank id and an id under an unknown parameter name end alike, since neither yields a value.
  // An empty body in a case means that only the status is compared.
  for (const auto& c : std::vector<Case>{
           {"no id", "  ", "id", 400, R"({"error":"workspace id is required"})"},
           {"an unknown name of the value", "ws_a", "wsid", 400,
            R"({"error":"workspace id is required"})"},
           {"unknown workspace", "ws_nope", "id", 404, R"({"error":"workspace not found"})"},
           {"another spelling", scope_.workspace_id, "workspaceID", 200, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Get(bare, ctx_, c.ws, c.param);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      // Drops trailing newlines before the exact comparison. For a reply without other characters,
      // npos + 1 wraps to 0 and gives empty text.
      EXPECT_EQ(r.raw.substr(0, r.raw.find_last_not_of('\n') + 1), c.body);
    }
  }

  // A failing read of the approvals ends the request with its text.
  WorkspaceActivityHandler withPermissions({.store = store_, .pending_approvals = Approvals()});
  // Removes only the approvals table, so the workspace check still passes and the request fails at
  // the approvals step. The table name in the reply shows that the storage error text reaches the
  // client.
  storage::testing::MustExec(db(), "DROP TABLE runtime_pending_permissions");
  auto failed = Get(withPermissions, WithIdentity(), scope_.workspace_id);
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.raw, testing::HasSubstr("runtime_pending_permissions"));
  // Without an identity the approvals are never read.
  EXPECT_EQ(Get(withPermissions, ctx_, scope_.workspace_id).status, 200);
}

}  // namespace
}  // namespace velmora::api
