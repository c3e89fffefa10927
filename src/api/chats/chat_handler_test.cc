/*
 * Exercises the chat and fork routes by calling their endpoints directly with hand-built requests,
 * mostly over a SQLite store seeded with one workspace, one project and one session. A shared
 * harness owns the store, the event hub, the handler and a subscription on the workspace, so a
 * test can compare an answer with what was stored and what was announced. Collaborators such as
 * the provider policy, the process stopper, the workflow reads and the turn guard are replaced by
 * small fakes where a test needs a fixed reply. Events wait in the subscription until they are
 * read, so tests empty it before a step whose announcements they count. Refusals are mostly
 * checked in tables that pair a request body with its status and exact error text.
 */
#include "api/chats/chat_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/chats/fork_handler.h"
#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/turns/chat_turn_runtime_registry.h"
#include "api/turns/events/chat_turn_manager.h"
#include "base/http/testing.h"
#include "workflows/activation.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

using testing::As;

// Accepts the LLM provider names it was given, and "agent-a" / "agent-b" as agents.
struct FixedProviders : providerpolicy::LLMProviderPort, providerpolicy::ACPProviderPort {
  // With no catalog providers, "anthropic" is the one LLM name that passes. That makes "nobody" an
  // unknown name, and "agent-a" a wrong one when it is offered as an LLM.
  bool HasBuiltInProvider(const std::string& id) const override { return id == "anthropic"; }
  bool HasCatalogProvider(const std::string&) const override { return false; }
  base::Result<bool> HasACPProvider(const base::Context&, const std::string& id) const override {
    return id == "agent-a" || id == "agent-b";
  }
  // Narrower than the ACP check above: agent-b is a valid ACP provider but no workflow agent
  // candidate. The workflow table needs that difference to reach the launch candidate refusal
  // instead of the plain invalid name one.
  base::Result<bool> SupportsWorkflowAgents(const base::Context&,
                                            const std::string& id) const override {
    return id == "agent-a";
  }
};

// One object implements both ports, so the LLM and the ACP answers come from the same fixed lists.
// The policy shares ownership of it, and nothing else has to keep it alive.
std::shared_ptr<const providerpolicy::Service> fixedPolicy() {
  auto ports = std::make_shared<FixedProviders>();
  return std::make_shared<const providerpolicy::Service>(
      providerpolicy::Ports{.llm_providers = ports, .acp_providers = ports});
}

// Keeps each stop request and its target at the same index of two vectors, so a test that removes
// one entry must remove its partner too. The stopped flag sets the reply and can be changed
// between calls, because the handler and the test share the object.
struct RecordingStopper : ChatRunnerACPStopper {
  std::vector<runnerproto::StopACPProcessRequest> requests;
  std::vector<execprovider::ExecutionTarget> targets;
  bool stopped = true;
  base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context&, const execprovider::ExecutionTarget& target,
      const runnerproto::StopACPProcessRequest& request) override {
    targets.push_back(target);
    requests.push_back(request);
    // Echoes the chat and the expected provider back. The state "running" is what the provider
    // change test later finds as previous_process_state in the stored event.
    return runnerproto::StopACPProcessResponse{.stopped = stopped,
                                               .chat_id = request.chat_id,
                                               .provider_name = request.expected_provider,
                                               .process_id = "4242",
                                               .state = "running"};
  }
};

// Instance wfi_1 of workflow wf_1 (agents "planner" and "coder") in ws_1;
// wfi_other in another workspace.
struct FixedWorkflows : ChatWorkflowStore {
  base::Result<ChatWorkflowInstance> GetInstance(const base::Context&,
                                                 const std::string& id) override {
    if (id == "wfi_1")
      return ChatWorkflowInstance{.id = id, .workflow_id = "wf_1", .workspace_id = "ws_1"};
    // Known instance, wrong workspace: the lookup succeeds, so the refusal has to come from
    // comparing ws_2 with the session's ws_1.
    if (id == "wfi_other")
      return ChatWorkflowInstance{.id = id, .workflow_id = "wf_1", .workspace_id = "ws_2"};
    // Right workspace, wrong project: the scope targets wsp_9 while sess_1 is bound to wsp_1,
    // which gives the "(targeted: wsp_9)" text.
    if (id == "wfi_scoped")
      return ChatWorkflowInstance{.id = id,
                                  .workflow_id = "wf_1",
                                  .workspace_id = "ws_1",
                                  .config =
                                      R"({"project_scope":{"target_scope":"workspace_project",)"
                                      R"("target_workspace_project_ids":["wsp_9"]}})"};
    // Other ids fail with the store's own not-found error, which the route turns into a 404. A
    // different error here would test another path.
    return base::Fail(ErrWorkflowStoreNotFound);
  }
  base::Result<std::vector<std::string>> GetWorkflowAgents(const base::Context&,
                                                           const std::string&) override {
    // The workflow id is ignored, so each known instance offers the same two agents, and
    // "reviewer" is an agent that is not defined.
    return std::vector<std::string>{"planner", "coder"};
  }
};

// Gives the same answer for whichever chat is asked about. An empty optional, the initial state,
// means no turn is running; a test sets or resets turn to move between the two.
struct FixedActiveTurn : ChatActiveTurnGuard {
  std::optional<ChatActiveTurn> turn;
  std::optional<ChatActiveTurn> GetActiveTurn(const std::string&) const override { return turn; }
};

// The in-memory turn registry as the chat routes see it.
struct ManagerGuard : ChatActiveTurnGuard {
  std::shared_ptr<ChatTurnManager> turns;
  std::optional<ChatActiveTurn> GetActiveTurn(const std::string& chat_id) const override {
    ChatTurnActiveInfo info = turns->GetActiveTurn(chat_id);
    // The manager reports through an active flag while the guard's interface uses an optional, so
    // an inactive record must become an empty optional. Passing its turn_id on would make an idle
    // chat look busy.
    if (!info.active) return std::nullopt;
    return ChatActiveTurn{.turn_id = info.turn_id};
  }
};

// One SQLite store with workspace ws_1 (user a is a member; user b is not),
// its project and session sess_1, the chat handler over it and a hub
// subscription on ws_1.
struct ChatHarness {
  testing::StoreFixture f;
  // A shared pointer that does not own: the fixture owns the store, and the empty deleter keeps it
  // from being freed twice. The members depend on declaration order, since each is built from
  // those above it: f first, then store, hub, ports, deps and chats. Moving one up would read a
  // member that is not yet built.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub({});
  StorePorts ports = SQLiteStorePorts(*f.store);
  // The tool details and thread topology are raw pointers taken from ports, so what they point to
  // has to outlive the handler. Collaborators not named here stay null, which is why tests that
  // need workflows, a stopper or a turn guard add them through With.
  ChatHandlerDeps deps{.store = store,
                       .workspace_events = hub,
                       .provider_policy = fixedPolicy(),
                       .tool_details = ports.chat_tool_details,
                       .thread_topology = ports.thread_topology};
  std::shared_ptr<ChatHandler> chats = NewChatHandler(deps);
  std::map<std::string, http::Handler> routes;
  std::shared_ptr<WorkspaceEventSubscription> events;

  // Both users get accounts but only user a becomes a member of ws_1, so calls as "b" reach the
  // access refusals. The subscription is attached last, and a failed attach would be dereferenced
  // here, so the harness is usable only when the hub accepts it.
  ChatHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_1", "acct_a", "user_a");
    f.AddProject("wsp_1", "ws_1", f.MakeDir("repo"));
    f.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    routes = chats->Handlers();
    events = *hub->AttachLatest("ws_1");
  }
  // Detaches in the destructor body, which runs before the members are destroyed, so the hub is
  // still alive at that point.
  ~ChatHarness() { events->Detach(); }
  // A handler over the harness's collaborators with `change` made to them.
  void With(const std::function<void(ChatHandlerDeps&)>& change) {
    // Changes build up: deps keeps what earlier calls set. The routes are taken again because the
    // old map leads to the former handler. The store and hub stay the same unless the change
    // replaces them, so earlier chats and the subscription still work with the new handler.
    change(deps);
    chats = NewChatHandler(deps);
    routes = chats->Handlers();
  }

  // Calls one endpoint without the router, so the decoded path value has to be set by hand. An
  // empty id leaves it unset, as for routes without one. The caller's identity goes into the
  // request context, with user a as the default, and an unknown operation name throws from
  // routes.at.
  http::RecordingResponseWriter Call(const std::string& op, const std::string& id = "",
                                     const std::string& body = "", const std::string& query = "",
                                     const std::string& who = "a") {
    http::Request r;
    r.body = body;
    r.raw_query = query;
    r.context = As(who);
    if (!id.empty()) r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
  // Creates a chat in sess_1 through the route itself. Fields in extra replace or join the default
  // body. The creation event is drained before returning, so a test that starts with NewChat has
  // an empty subscription and can count its own events from zero.
  std::string NewChat(Json extra = Json::object()) {
    Json body{{"session_id", "sess_1"}};
    body.update(extra);
    auto w = Call("CreateChat", "", body.dump());
    EXPECT_EQ(w.status(), 201) << w.body();
    Drain();
    return Json::parse(w.body())["id"];
  }
  // The event types published since the last call.
  std::vector<std::string> Drain() {
    // TryReceive gives nothing once the queue is empty, and that ends the loop. An event must
    // therefore have been published by the time the route returned to be counted here.
    std::vector<std::string> types;
    while (auto ev = events->events->TryReceive()) types.push_back((*ev)->type);
    return types;
  }
};

// Parses without exceptions: text that is not JSON becomes a discarded value, fails the is_object
// check and is returned as it came. A failed comparison then shows the real body instead of a
// parse error.
std::string chatErrorOf(const http::RecordingResponseWriter& w) {
  auto j = Json::parse(w.body(), nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
}

// Covers the refusals of a creation, then the access check, then one success with its event. The
// table shows that provider_type is compared exactly, so neither capitals nor a leading space are
// accepted, and that a body without a type does not take agent-a, which is valid for acp.
TEST(ChatHandlerTest, CreateChatTable) {
  ChatHarness h;
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", "{", 400, "invalid request body"},
      {"wrong type", R"({"session_id":1})", 400, "invalid request body"},
      {"no session", R"({"title":"x"})", 400, "session_id is required"},
      {"unknown session", R"({"session_id":"sess_x"})", 404, "session not found"},
      {"only agent_name", R"({"session_id":"sess_1","agent_name":"planner"})", 400,
       "workflow_instance_id and agent_name must be provided together"},
      {"workflow agent without store",
       R"({"session_id":"sess_1","agent_name":"p","workflow_instance_id":"wfi_1"})", 400,
       "workflow agent chats are unavailable"},
      {"type in capitals", R"({"session_id":"sess_1","provider_type":"LLM"})", 400,
       "invalid provider_type: must be 'llm' or 'acp'"},
      {"type with a space", R"({"session_id":"sess_1","provider_type":" acp"})", 400,
       "invalid provider_type: must be 'llm' or 'acp'"},
      {"unknown llm", R"({"session_id":"sess_1","provider_name":"nobody"})", 400,
       "invalid provider_name for provider_type"},
      {"agent as llm", R"({"session_id":"sess_1","provider_name":"agent-a"})", 400,
       "invalid provider_name for provider_type"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("CreateChat", "", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
  }
  EXPECT_TRUE(h.Drain().empty()) << "a refused creation publishes nothing";

  // Kept out of the table because its rows run as user a. The body is one that a member could use,
  // so the 403 can only come from the missing membership.
  auto denied = h.Call("CreateChat", "", R"({"session_id":"sess_1"})", "", "b");
  EXPECT_EQ(denied.status(), 403);
  EXPECT_EQ(chatErrorOf(denied), "workspace access denied");

  auto ok = h.Call("CreateChat", "", R"({"session_id":"sess_1","provider_type":"acp",
                                          "provider_name":"agent-a","title":"Plan"})");
  ASSERT_EQ(ok.status(), 201) << ok.body();
  Json chat = Json::parse(ok.body());
  EXPECT_EQ(chat["title"], "Plan");
  EXPECT_EQ(chat["provider_type"], "acp");
  EXPECT_EQ(chat["messages"], Json::array());
  // The event follows the stored change: the chat it names is readable.
  auto ev = h.events->events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "chat_created");
  // Compares the whole payload, so an added or missing field fails the test as well as a wrong
  // value.
  EXPECT_EQ(Json::parse((*ev)->data),
            (Json{{"type", "chat_created"}, {"chat_id", chat["id"]}, {"session_id", "sess_1"}}));
  EXPECT_TRUE(h.store->GetChatMeta(base::Context::Background(), chat["id"]));
}

TEST(ChatHandlerTest, WorkflowAgentChatTable) {
  ChatHarness h;
  // Without this the harness has no workflow reads, and each body below would get the "workflow
  // agent chats are unavailable" answer of the previous table.
  h.With([](ChatHandlerDeps& d) { d.workflows = std::make_shared<FixedWorkflows>(); });
  // The base body is valid, and a case overrides just what it needs to trigger one rule. The llm
  // case changes the name along with the type, because agent-a under llm would already be refused
  // as an unknown provider.
  auto body = [](Json extra) {
    Json b{{"session_id", "sess_1"},
           {"provider_type", "acp"},
           {"provider_name", "agent-a"},
           {"workflow_instance_id", "wfi_1"},
           {"agent_name", "planner"}};
    b.update(extra);
    return b.dump();
  };
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"llm", body({{"provider_type", "llm"}, {"provider_name", "anthropic"}}), 400,
       "workflow agent chats require provider_type \"acp\""},
      {"no provider", body({{"provider_name", " "}}), 400,
       "workflow agent chats require provider_name"},
      {"not a candidate", body({{"provider_name", "agent-b"}}), 400,
       "selected ACP provider is not a workflow agent launch candidate"},
      {"unknown instance", body({{"workflow_instance_id", "wfi_x"}}), 404,
       "workflow instance \"wfi_x\" not found or deactivated"},
      {"instance of another workspace", body({{"workflow_instance_id", "wfi_other"}}), 400,
       "workflow instance does not belong to the chat session workspace"},
      {"project scope", body({{"workflow_instance_id", "wfi_scoped"}}), 400,
       "workflow instance scope does not include session workspace project \"wsp_1\" "
       "(targeted: wsp_9)"},
      {"undefined agent", body({{"agent_name", "reviewer"}}), 400,
       "workflow agent is not defined for the selected workflow"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("CreateChat", "", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
  }
  // The chat row refers to a stored instance.
  h.f.Exec(
      "INSERT INTO workflows (id, workflow_key, source, workspace_id, created_at, updated_at) "
      "VALUES ('wf_1', 'k', 'user', 'ws_1', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')");
  // The id has to match wfi_1 of the fake: the handler checks the fake's answer, while the stored
  // chat row points at this one. Without the row the checks would pass but the insert would lack
  // its instance.
  h.f.Exec(
      "INSERT INTO workflow_instances (id, workflow_id, workspace_id, created_at, updated_at) "
      "VALUES ('wfi_1', 'wf_1', 'ws_1', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')");
  // The agent name has spaces around it and still matches "planner", so it is trimmed before it is
  // looked up among the workflow's agents.
  auto made = h.Call("CreateChat", "", body({{"agent_name", " planner "}}));
  ASSERT_EQ(made.status(), 201) << made.body();
  EXPECT_EQ(Json::parse(made.body())["kind"], "agent");
}

// The session check through POST /api/chats over the real workflow store:
// chats and the workflow tools share the one rule.
TEST(WorkflowSessionAccess, ThroughCreateChat) {
  ChatHarness h;
  // Taken from the harness's own SQLite store, so the instances made below are real rows that a
  // created chat can refer to. No rows need to be inserted by hand here.
  auto workflows = SQLiteStorePorts(*h.f.store).workflows->WorkflowArtifactStore();
  ASSERT_TRUE(workflows);
  h.With([&](ChatHandlerDeps& d) { d.workflows = NewChatWorkflowStore(workflows); });
  // User a joins ws_2 as well, so the refusal for that workspace's instance comes from the
  // mismatch with the session and not from missing access.
  h.f.AddWorkspace("ws_2", "Other", "2025-03-01T09:00:00Z", "acct_a");
  h.f.AddMember("ws_2", "acct_a", "user_a");
  // The empty project id makes a session bound to no project. It separates a scope that misses the
  // session's project from a session that has none to compare.
  h.f.AddSession("sess_np", "ws_1", "", "default", "2025-03-01T09:00:00Z");
  auto ctx = base::Context::Background();
  auto builtins = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
  ASSERT_TRUE(builtins);
  // The configuration is written through a second interface of the same store. The cast gives null
  // if the store does not implement it, and the assertion stops the test before the lambda below
  // uses the pointer.
  auto* configs = dynamic_cast<workflows::WorkflowInstanceConfigStore*>(workflows.get());
  ASSERT_NE(configs, nullptr);
  // One workflow per instance: a workspace holds one active instance of each.
  auto instance = [&](const std::string& wf, const std::string& ws,
                      std::optional<workflows::WorkflowInstanceProjectScope> scope) {
    // Copies the first builtin definition and gives it a new id, so the workflows made here share
    // one set of agents and differ in id alone.
    workflows::WorkflowDefinition def = builtins->front();
    def.id = wf;
    EXPECT_TRUE(workflows->RegisterWorkflow(ctx, def, "builtin"));
    auto inst = workflows->CreateInstance(ctx, wf, ws);
    EXPECT_TRUE(inst);
    // Without a scope the configuration is left unwritten. That is a case of its own: an instance
    // with no project scope accepts any session of its workspace, as the rows for plain show.
    if (scope) {
      EXPECT_TRUE(configs->UpdateInstanceConfig(ctx, inst->id, {scope}));
    }
    return inst->id;
  };
  std::string plain = instance("wf-plain", "ws_1", std::nullopt);
  std::string theirs = instance("wf-theirs", "ws_2", std::nullopt);
  std::string untargeted =
      instance("wf-untargeted", "ws_1",
               workflows::WorkflowInstanceProjectScope{"workspace_project", {"wsp_9"}});
  std::string mine = instance(
      "wf-mine", "ws_1", workflows::WorkflowInstanceProjectScope{"workspace_project", {"wsp_1"}});
  // A scope of kind "workspace" with no targets is still a stored scope. It accepts sess_1, which
  // has a project, but refuses sess_np, and the refusal lists its targets as an empty "()".
  std::string whole =
      instance("wf-whole", "ws_1", workflows::WorkflowInstanceProjectScope{"workspace", {}});
  // Taken from the same definition that the instances copy, so the agent name is valid in each row
  // and cannot be the cause of a refusal.
  std::string agent = builtins->front().agents.begin()->first;
  struct Case {
    std::string session, instance;
    int status;
    std::string error;
  } cases[] = {
      {"sess_1", theirs, 400, "workflow instance does not belong to the chat session workspace"},
      {"sess_1", untargeted, 400,
       "workflow instance scope does not include session workspace project \"wsp_1\" "
       "(targeted: wsp_9)"},
      {"sess_np", mine, 400,
       "workflow instance requires a session bound to a targeted workspace project (wsp_1)"},
      {"sess_np", whole, 400,
       "workflow instance requires a session bound to a targeted workspace project ()"},
      {"sess_1", " wfi_missing ", 404,
       "workflow instance \"wfi_missing\" not found or deactivated"},
      {"sess_1", plain, 201, ""},
      {"sess_np", plain, 201, ""},
      {"sess_1", mine, 201, ""},
      {"sess_1", whole, 201, ""},
  };
  // The rows share one body shape and vary only the session and the instance. The padded "
  // wfi_missing " comes back trimmed in its error text. The instance plain is used by two
  // sessions, so one instance can serve more than one chat.
  for (const auto& c : cases) {
    Json body{{"session_id", c.session},
              {"provider_type", "acp"},
              {"provider_name", "agent-a"},
              {"workflow_instance_id", c.instance},
              {"agent_name", agent}};
    auto w = h.Call("CreateChat", "", body.dump());
    EXPECT_EQ(w.status(), c.status) << c.session << "/" << c.instance << ": " << w.body();
    if (c.status != 201) {
      EXPECT_EQ(chatErrorOf(w), c.error) << c.session << "/" << c.instance;
    }
  }
  // Has to follow the loop, where plain is still expected to give 201. After it the same request
  // gets the answer of an unknown instance, so the caller cannot tell a deactivated one from one
  // that was never made.
  ASSERT_TRUE(workflows->DeactivateInstance(ctx, plain));
  Json gone{{"session_id", "sess_1"},
            {"provider_type", "acp"},
            {"provider_name", "agent-a"},
            {"workflow_instance_id", plain},
            {"agent_name", agent}};
  auto refused = h.Call("CreateChat", "", gone.dump());
  EXPECT_EQ(refused.status(), 404);
  EXPECT_EQ(chatErrorOf(refused), "workflow instance \"" + plain + "\" not found or deactivated");
}

TEST(ChatHandlerTest, CreatedChatWhoseSessionLookupFailsStillAnswers201WithoutEvent) {
  // The in-memory store: the session is soft-deleted between insert and
  // lookup cannot be staged, so drop the session row behind the store's back.
  ChatHarness h;
  // The trigger runs as part of the chat insert, so the session still passes the checks before it
  // and is soft-deleted by the time the handler looks it up for the event.
  h.f.Exec(
      "CREATE TRIGGER drop_session AFTER INSERT ON chats BEGIN "
      "UPDATE sessions SET deleted_at = '2025-03-02T00:00:00Z' WHERE id = NEW.session_id; END");
  // Called directly and not through NewChat, which would drain the subscription and hide an event
  // that should not be there. The chat is already stored, so the failed lookup costs the
  // announcement and not the 201.
  auto w = h.Call("CreateChat", "", R"({"session_id":"sess_1"})");
  EXPECT_EQ(w.status(), 201) << w.body();
  EXPECT_TRUE(h.Drain().empty());
}

// Shows how the two filters combine. With neither, the answer is an empty list and not an error.
// With both, the session is not even checked: sess_x is unknown, yet the workspace still gives its
// one chat.
TEST(ChatHandlerTest, ListChatsTable) {
  ChatHarness h;
  std::string chat = h.NewChat();
  struct Case {
    std::string name, query;
    int status;
    size_t rows;
    std::string error;
  } cases[] = {
      {"no parameters", "", 200, 0, ""},
      {"workspace", "workspace_id=ws_1", 200, 1, ""},
      {"session", "session_id=sess_1", 200, 1, ""},
      {"both: workspace wins", "workspace_id=ws_1&session_id=sess_x", 200, 1, ""},
      {"unknown workspace", "workspace_id=ws_x", 404, 0, "workspace not found"},
      {"unknown session", "session_id=sess_x", 404, 0, "session not found"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("ListChats", "", "", c.query);
    ASSERT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (c.status != 200) {
      EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
      // An error body is an object with an error text, so the array checks below do not apply to
      // it.
      continue;
    }
    Json rows = Json::parse(w.body());
    ASSERT_TRUE(rows.is_array()) << c.name;
    EXPECT_EQ(rows.size(), c.rows) << c.name;
  }
  // Pins the exact bytes: an empty result is written as an empty array and not as null, and the
  // body ends with a newline.
  EXPECT_EQ(h.Call("ListChats").body(), "[]\n");
}

TEST(ChatHandlerTest, GetChatHistoryOptionsTable) {
  ChatHarness h;
  std::string chat = h.NewChat();
  // One text serves each bad combination: out of range, not a number, empty, given twice, or
  // before without history_turns. The range includes both ends, so 1 and 100 pass while 0 and 101
  // fail. A well-formed request whose cursor cannot be read gets its own text.
  const std::string msg = "history_turns must be between 1 and 100; before requires history_turns";
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"history_turns=0", 400, msg},
      {"history_turns=101", 400, msg},
      {"history_turns=abc", 400, msg},
      {"history_turns=", 400, msg},
      {"history_turns=1&history_turns=2", 400, msg},
      {"before=x", 400, msg},
      {"history_turns=1&before=a&before=b", 400, msg},
      {"history_turns=1&before=not-a-cursor", 400, "invalid history cursor"},
      {"history_turns=1", 200, ""},
      {"history_turns=100", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = h.Call("GetChat", chat, "", c.query);
    EXPECT_EQ(w.status(), c.status) << c.query << ": " << w.body();
    if (c.status != 200) {
      EXPECT_EQ(chatErrorOf(w), c.error) << c.query;
    }
  }
  // A read without options has no history field at all, so its presence tells a page from the
  // whole chat. For a chat without messages the page's history holds has_more alone, with no
  // cursor for an older page.
  Json whole = Json::parse(h.Call("GetChat", chat).body());
  EXPECT_FALSE(whole.contains("history"));
  Json page = Json::parse(h.Call("GetChat", chat, "", "history_turns=5").body());
  EXPECT_EQ(page["history"], (Json{{"has_more", false}}));
  EXPECT_EQ(h.Call("GetChat", "chat_missing").status(), 404);
}

TEST(ChatHandlerTest, ArchiveAndRestore) {
  ChatHarness h;
  std::string chat = h.NewChat();
  auto w = h.Call("DeleteChat", chat);
  EXPECT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(w.body(), "");
  // Takes a single event so that its type can be checked before the store is read. The drain
  // further down then proves that archiving published nothing else.
  auto ev = h.events->events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "chat_archived");
  // By the time the event is seen, the store has the chat archived.
  auto meta = h.store->GetChatMetaIncludingArchived(base::Context::Background(), chat);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->archived_at.has_value());
  EXPECT_TRUE(h.Drain().empty());
  EXPECT_EQ(chatErrorOf(h.Call("GetChat", chat)), "chat not found");

  // Archiving is not repeatable: the second call finds no live chat and answers 404. It also must
  // not publish a second chat_archived event, which the exact event list after the restore would
  // reveal.
  auto again = h.Call("DeleteChat", chat);
  EXPECT_EQ(again.status(), 404);
  EXPECT_EQ(chatErrorOf(again), "chat not found");

  Json archived = Json::parse(h.Call("ListArchivedChats", "ws_1").body());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["id"], chat);
  EXPECT_EQ(chatErrorOf(h.Call("ListArchivedChats", "ws_x")), "workspace not found");

  // User b is refused while the chat is still archived, so access is checked for archived chats
  // too. The next line relies on that refusal having changed nothing.
  EXPECT_EQ(h.Call("RestoreChat", chat, "", "", "b").status(), 403);
  EXPECT_EQ(h.Call("RestoreChat", chat).status(), 204);
  EXPECT_EQ(h.Drain(), std::vector<std::string>{"chat_restored"});
  // Restoring a live chat is refused with a text of its own, which covers both an unknown chat and
  // one that is not archived.
  auto live = h.Call("RestoreChat", chat);
  EXPECT_EQ(live.status(), 404);
  EXPECT_EQ(chatErrorOf(live), "chat not found or not archived");
  EXPECT_EQ(h.Call("GetChat", chat).status(), 200);
  EXPECT_TRUE(h.Drain().empty());
}

TEST(ChatHandlerTest, ArchiveCancelsTheRunningTurnAndKeepsItsAnswer) {
  ChatHarness h;
  std::string chat = h.NewChat();
  // One manager is shared by the registry, which cancels, by the guard, which looks turns up, and
  // by the test, which starts one. With separate managers the archive would find no running turn.
  auto turns = std::make_shared<ChatTurnManager>();
  ChatTurnRuntimeRegistry registry({.turns = turns});
  // The registry and the service are locals handed on by address, so they must stay alive for each
  // call that goes through the port.
  turnruntime::Service runtime(&registry);
  auto port = std::make_shared<ChatTurnCommandPort>(&runtime);
  auto guard = std::make_shared<ManagerGuard>();
  guard->turns = turns;
  h.With([&](ChatHandlerDeps& d) {
    d.active_turns = guard;
    d.turn_commands = port;
  });

  auto turn = turns->StartTurn(chat, "ws_1", "llm", "anthropic", base::Context::Background());
  ASSERT_TRUE(turn) << turn.error().message();
  ASSERT_EQ(h.Call("DeleteChat", chat).status(), 204);
  // Read right after the 204, so the cancellation must have been requested before the route
  // answered. The turn itself has not ended, as nothing here runs it.
  EXPECT_TRUE((*turn)->RunContext().Done()) << "the turn was asked to stop";

  // What the turn's dispatch loop saves when it sees the cancellation.
  const auto ctx = base::Context::Background();
  // The test plays the part of the dispatch loop. The turn_id is taken from the running turn,
  // which ties the answer to it; the late user message below carries no turn and is refused. A
  // half-written text is added first and then completed, so both the insert and the update are
  // tried on an archived chat.
  Message answer{.id = "msg_answer",
                 .turn_id = (*turn)->id,
                 .role = "assistant",
                 .content = "half an answ",
                 .provider_type = "llm",
                 .provider_name = "anthropic",
                 .interrupted = true};
  auto added = h.store->AddMessage(ctx, chat, answer);
  ASSERT_TRUE(added) << added.error().message();
  answer.content = "half an answer";
  ASSERT_TRUE(h.store->UpdateMessage(ctx, chat, answer));
  EXPECT_TRUE(h.store->SetMessageTurnDuration(ctx, chat, "msg_answer", 120));
  // Only the turn's own answer still lands in an archived chat.
  EXPECT_FALSE(h.store->AddMessage(ctx, chat, Message{.role = "user", .content = "late"}));

  // Restored first because GetChat answers 404 for an archived chat. Finding exactly one message
  // confirms that the answer was kept and the late one was not stored.
  ASSERT_EQ(h.Call("RestoreChat", chat).status(), 204);
  Json restored = Json::parse(h.Call("GetChat", chat).body());
  ASSERT_EQ(restored["messages"].size(), 1u);
  EXPECT_EQ(restored["messages"][0]["content"], "half an answer");
  EXPECT_EQ(restored["messages"][0]["interrupted"], true);
}

TEST(ChatHandlerTest, TitleAndScratchPad) {
  ChatHarness h;
  std::string chat = h.NewChat();
  // A title of spaces counts as missing. The valid JSON array after it is refused as a bad body,
  // since the route expects an object.
  EXPECT_EQ(chatErrorOf(h.Call("UpdateChatTitle", chat, R"({"title":"   "})")),
            "title is required");
  EXPECT_EQ(chatErrorOf(h.Call("UpdateChatTitle", chat, "[1]")), "invalid request body");
  EXPECT_EQ(h.Call("UpdateChatTitle", chat, R"({"title":"x"})", "", "b").status(), 403);
  // Covers the three refused renames above at once: none of them may announce a title.
  EXPECT_TRUE(h.Drain().empty());
  auto w = h.Call("UpdateChatTitle", chat, R"({"title":"  Renamed  "})");
  ASSERT_EQ(w.status(), 200) << w.body();
  Json summary = Json::parse(w.body());
  EXPECT_EQ(summary["title"], "Renamed");
  EXPECT_EQ(summary["tags"], Json::array());
  // A rename answers with the chat's summary, which leaves the messages out, so a client cannot
  // replace its full chat with it.
  EXPECT_FALSE(summary.contains("messages"));
  EXPECT_EQ(h.Drain(), std::vector<std::string>{"title_update"});

  struct Case {
    std::string name, content;
    int status;
    std::string error;
  } cases[] = {
      {"empty", "", 200, ""},
      {"exactly the limit", std::string(100000, 'a'), 200, ""},
      {"multi-byte at the limit",
       [] {
         // Builds 100000 copies of a character that takes two bytes in UTF-8, so 200000 bytes in
         // all. It is accepted, which shows that the limit counts characters; a byte count would
         // refuse it.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       200, ""},
      {"one over", std::string(100001, 'a'), 413,
       "scratch pad content must be 100000 characters or fewer"},
      {"over and NUL", std::string(100000, 'a') + std::string(1, '\0'), 413,
       "scratch pad content must be 100000 characters or fewer"},
      {"NUL", std::string("a\0b", 3), 400, "scratch pad content cannot contain NUL characters"},
  };
  for (const auto& c : cases) {
    // The NUL travels as an escape inside the JSON text, so it reaches the content check and not
    // the parser's error path. The content with both faults has 100001 characters and gets 413, so
    // the length is checked before the NUL.
    auto put = h.Call("UpdateScratchPad", chat, Json{{"content", c.content}}.dump());
    EXPECT_EQ(put.status(), c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(chatErrorOf(put), c.error) << c.name;
    }
  }
  ASSERT_EQ(h.Call("UpdateScratchPad", chat, R"({"content":"notes"})").status(), 200);
  EXPECT_EQ(Json::parse(h.Call("GetScratchPad", chat).body())["content"], "notes");
  // Pads are per user: user b has no access, and another member of ws_1
  // would see an empty pad.
  EXPECT_EQ(h.Call("GetScratchPad", chat, "", "", "b").status(), 403);
}

TEST(ChatHandlerTest, SubthreadCombinationTable) {
  ChatHarness h;
  std::string parent = h.NewChat();
  // Each case changes one field of a body that would succeed. The harness has no workflow reads,
  // so the refusals about instance, agent and parent run come from the combination of fields
  // alone. A null provider_name is treated like an empty one.
  auto body = [](Json extra) {
    Json b{{"workspace_project_id", "wsp_1"},
           {"relation_kind", "subthread"},
           {"title", "Child"},
           {"provider_type", "llm"},
           {"provider_name", "anthropic"}};
    b.update(extra);
    return b.dump();
  };
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"instance without agent", body({{"workflow_instance_id", "wfi_1"}}), 400,
       "workflow_instance_id and agent_name must be provided together"},
      {"agent alone", body({{"agent_name", "planner"}}), 400,
       "agent_name without workflow_instance_id requires parent_agent_run_id"},
      {"parent run alone", body({{"parent_agent_run_id", "run_1"}}), 400,
       "parent_agent_run_id requires agent_name"},
      {"bad type", body({{"provider_type", "LLM"}}), 400,
       "invalid provider_type: must be 'llm' or 'acp'"},
      {"unknown provider", body({{"provider_name", "nobody"}}), 400,
       "invalid provider_name for provider_type"},
      {"no project", body({{"workspace_project_id", " "}}), 400,
       "workspace_project_id is required"},
      {"no provider type", body({{"provider_type", ""}}), 400, "empty id: provider_type"},
      {"no provider name", body({{"provider_name", nullptr}}), 400, "empty id: provider_name"},
      {"blank title", body({{"title", "  "}}), 400, "thread commands: missing title"},
      {"relation child", body({{"relation_kind", "child"}}), 400,
       "thread commands: unknown subthread relation kind: child"},
      {"relation empty", body({{"relation_kind", ""}}), 400,
       "thread commands: unknown subthread relation kind: "},
      {"other project", body({{"workspace_project_id", "wsp_other"}}), 400,
       "thread commands: scope mismatch"},
      {"not json", "{", 400, "invalid request body"},
  };
  // A refused row must leave no child behind. The drain after the loop checks the events, and the
  // counts of one child and one root further down would show a row that was stored.
  for (const auto& c : cases) {
    auto w = h.Call("CreateSubthread", parent, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
  }
  EXPECT_TRUE(h.Drain().empty());

  // The relation kind is trimmed before it is checked, and the answer holds the trimmed value. It
  // is also a second accepted kind, next to the "subthread" of the base body.
  auto made = h.Call("CreateSubthread", parent, body({{"relation_kind", " agent_planner "}}));
  ASSERT_EQ(made.status(), 201) << made.body();
  Json sub = Json::parse(made.body());
  EXPECT_EQ(sub["parent_chat_id"], parent);
  // The parent has no parent of its own, so it is the root as well and both ids are equal.
  EXPECT_EQ(sub["root_chat_id"], parent);
  EXPECT_EQ(sub["relation_kind"], "agent_planner");
  EXPECT_EQ(sub["chat"]["title"], "Child");
  EXPECT_EQ(sub["chat"]["parent_chat_id"], parent);
  // No agent run was named, and the field is then left out of the answer instead of being sent
  // empty.
  EXPECT_FALSE(sub.contains("agent_run_id"));
  std::string child = sub["child_chat_id"];
  EXPECT_EQ(child.rfind("chat_", 0), 0u);
  auto ev = h.events->events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "subthread_created");
  // The event carries the child's id and not the parent's, so a subscriber learns which chat is
  // new without reading the payload.
  EXPECT_EQ((*ev)->chat_id, child);
  EXPECT_EQ(Json::parse((*ev)->data)["relationship_id"], sub["relationship_id"]);

  Json children = Json::parse(h.Call("ListSubthreads", parent).body());
  EXPECT_EQ(children["parent_chat_id"], parent);
  ASSERT_EQ(children["children"].size(), 1u);
  // Asked for with the child's id, yet the tree starts at the parent: the route first finds the
  // root and then lists what hangs below it.
  Json tree = Json::parse(h.Call("GetThreadTree", child).body());
  EXPECT_EQ(tree["root_chat_id"], parent);
  ASSERT_EQ(tree["children"].size(), 1u);
  Json roots = Json::parse(h.Call("ListRootThreads", "ws_1").body());
  EXPECT_EQ(roots["workspace_id"], "ws_1");
  // The workspace now holds two chats but one root, since a sub-thread is not listed as a root of
  // its own.
  EXPECT_EQ(roots["roots"].size(), 1u);
  EXPECT_EQ(chatErrorOf(h.Call("ListRootThreads", "ws_x")), "workspace not found");
  // A blank id gets the same answer as an unknown chat, where an unknown workspace has its own
  // text.
  EXPECT_EQ(chatErrorOf(h.Call("ListSubthreads", "  ")), "chat not found");
}

TEST(ChatHandlerTest, SubthreadAnnouncementFailureIsLoggedNotReturned) {
  // The child is stored before it is announced; a hub that refuses the event
  // must not turn the creation into an error the client would retry.
  ChatHarness h;
  // Built directly, without the handler, so that one event can be sent through the port on its
  // own. The hub is passed as a function that returns it, which lets the second set of ports below
  // supply an empty one.
  ThreadCommandPorts ports(h.store, h.ports.thread_topology, [&] { return h.hub; });
  auto* events = ports.Ports().subthread_events;
  ASSERT_NE(events, nullptr);
  // The event names no workspace, so there is nowhere to announce it. The port must still report
  // success, and the subscription on ws_1 must stay empty.
  EXPECT_TRUE(events->PublishSubthreadCreated(
      base::Context::Background(),
      threadcommands::SubthreadCreatedEvent{.workspace_id = "", .child_chat_id = "chat_c"}));
  EXPECT_TRUE(h.Drain().empty());
  // Without a hub nothing is published and nothing fails.
  ThreadCommandPorts no_hub(h.store, h.ports.thread_topology,
                            [] { return std::shared_ptr<WorkspaceEventHub>(); });
  // This event does name a workspace, so the missing hub is the only difference from a normal
  // announcement.
  EXPECT_TRUE(no_hub.Ports().subthread_events->PublishSubthreadCreated(
      base::Context::Background(),
      threadcommands::SubthreadCreatedEvent{.workspace_id = "ws_1", .child_chat_id = "chat_c"}));
}

class ChatHandlerMemoryTest : public testing::StoreBehaviourTest {};

// With the memory store, creating a sub-thread is refused with a 500 that names the unavailable
// port, while the three thread reads still answer 200. A valid body is needed, or an earlier check
// would answer 400 before the port is reached.
TEST_P(ChatHandlerMemoryTest, SubthreadCreationNeedsTheThreadTopology) {
  Workspace ws = Bootstrap(MakeDir("repo"));
  Session session = DefaultSession(ws);
  Chat parent = NewChat(session.id);
  // No event hub is given, so these routes also run without one. The provider policy is needed,
  // because without it each provider is refused.
  auto chats = NewChatHandler({.store = shared_store(),
                               .provider_policy = fixedPolicy(),
                               .tool_details = ports().chat_tool_details,
                               .thread_topology = ports().thread_topology});
  auto routes = chats->Handlers();
  // A smaller counterpart of the harness's Call, which is bound to the SQLite store. The identity
  // is added to the fixture's own context.
  auto call = [&](const std::string& op, const std::string& id, const std::string& body) {
    http::Request r;
    r.context = WithRequestIdentity(ctx, std::make_shared<const RequestIdentity>(Identity("a")));
    r.body = body;
    r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  };
  auto made = call("CreateSubthread", parent.id,
                   Json{{"workspace_project_id", ws.workspace_projects[0].id},
                        {"relation_kind", "subthread"},
                        {"title", "C"},
                        {"provider_type", "llm"},
                        {"provider_name", "anthropic"}}
                       .dump());
  EXPECT_EQ(made.status(), 500);
  EXPECT_EQ(chatErrorOf(made), "thread commands: subthreads port unavailable");
  EXPECT_EQ(call("ListSubthreads", parent.id, "").status(), 200);
  EXPECT_EQ(call("GetThreadTree", parent.id, "").status(), 200);
  EXPECT_EQ(call("ListRootThreads", ws.id, "").status(), 200);
}

// A TEST_P body runs once for each value listed here, and this suite lists "memory" alone.
INSTANTIATE_TEST_SUITE_P(Memory, ChatHandlerMemoryTest, ::testing::Values("memory"));

// Follows one chat through a chain of provider changes. The steps depend on each other: each
// starts from the provider the last one stored, and the counts of stop requests build up unless
// entries are removed.
TEST(ChatHandlerTest, ProviderChange) {
  ChatHarness h;
  auto stopper = std::make_shared<RecordingStopper>();
  auto guard = std::make_shared<FixedActiveTurn>();
  h.With([&](ChatHandlerDeps& d) {
    d.runner_acp_stopper = stopper;
    d.active_turns = guard;
  });
  std::string chat = h.NewChat(Json{{"provider_type", "acp"}, {"provider_name", "agent-a"}});
  // Unlike a creation, a provider change must name both the type and the provider; nothing is
  // assumed for a missing one.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"no type", R"({"provider_name":"agent-b"})", 400, "provider_type is required"},
      {"capital type", R"({"provider_type":"LLM","provider_name":"anthropic"})", 400,
       "invalid provider_type: must be 'llm' or 'acp'"},
      {"no name", R"({"provider_type":"acp"})", 400, "provider_name is required"},
      {"unknown name", R"({"provider_type":"acp","provider_name":"nobody"})", 400,
       "invalid provider_name for provider_type"},
      {"not json", "nope", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("UpdateChatProvider", chat, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
  }

  // A running turn refuses the change before anything happens.
  guard->turn = ChatActiveTurn{.turn_id = "turn_1"};
  auto busy =
      h.Call("UpdateChatProvider", chat, R"({"provider_type":"acp","provider_name":"agent-b"})");
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(chatErrorOf(busy),
            "cannot change provider while a turn is active; stop the current turn first");
  // The checks after the 409 show that it comes first: no stop was requested, the stored provider
  // is still agent-a and no event went out.
  EXPECT_TRUE(stopper->requests.empty());
  EXPECT_EQ(Json::parse(h.Call("GetChat", chat).body())["provider_name"], "agent-a");
  EXPECT_TRUE(h.Drain().empty());

  // Only the model: no turn check, no stop, no event.
  auto model = h.Call("UpdateChatProvider", chat,
                      R"({"provider_type":"acp","provider_name":"agent-a","model":"m1"})");
  // The turn set above is still active, so this 200 shows that a change of the model alone is
  // allowed while a turn runs.
  ASSERT_EQ(model.status(), 200) << model.body();
  EXPECT_EQ(Json::parse(model.body())["model"], "m1");
  EXPECT_TRUE(stopper->requests.empty());
  EXPECT_TRUE(h.Drain().empty());

  // Agent A to agent B: the runner is asked to stop A's process for B.
  guard->turn.reset();
  auto moved =
      h.Call("UpdateChatProvider", chat, R"({"provider_type":"acp","provider_name":"agent-b"})");
  ASSERT_EQ(moved.status(), 200) << moved.body();
  Json updated = Json::parse(moved.body());
  EXPECT_EQ(updated["provider_name"], "agent-b");
  EXPECT_FALSE(updated.contains("model")) << "an absent model clears it";
  ASSERT_EQ(stopper->requests.size(), 1u);
  EXPECT_EQ(stopper->requests[0].reason, "stopped_for_provider_switch");
  // The expected provider is the one being left, agent-a, and the requested one is the new
  // agent-b. Swapped, the runner would be told to stop the wrong agent's process.
  EXPECT_EQ(stopper->requests[0].expected_provider, "agent-a");
  EXPECT_EQ(stopper->requests[0].requested_provider, "agent-b");
  EXPECT_EQ(stopper->targets[0].runner_id, "local");
  EXPECT_EQ(stopper->targets[0].workspace_id, "ws_1");
  EXPECT_EQ(h.Drain(), std::vector<std::string>{"provider_update"});
  // Reads the recorded stops straight from the database, oldest first. A failed query gives an
  // empty list, and a failed step ends the loop, so either shows up as a mismatch in the
  // comparison and not as a crash.
  auto stopped = [&] {
    auto st = h.f.db().Query(base::Context::Background(),
                             "SELECT metadata FROM chat_provider_events WHERE chat_id = ? AND "
                             "event_type = 'process_stopped' ORDER BY created_at, id",
                             {chat});
    std::vector<std::string> out;
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      out.push_back(st->Text(0));
    }
    return out;
  };
  // Compares the stored text as it is, including the order of its keys. The last value comes from
  // the state in the stopper's reply.
  EXPECT_EQ(stopped(), std::vector<std::string>{
                           R"({"state":"stopped_for_provider_switch","requested_provider":)"
                           R"("agent-b","previous_process_state":"running"})"});

  // A runner that stopped nothing records nothing.
  stopper->stopped = false;
  ASSERT_EQ(
      h.Call("UpdateChatProvider", chat, R"({"provider_type":"acp","provider_name":"agent-a"})")
          .status(),
      200);
  // The change back to agent-a succeeded and the runner was asked, but its reply said that nothing
  // was stopped. So no second row is recorded, and the count stays at one.
  EXPECT_EQ(stopped().size(), 1u);
  stopper->stopped = true;
  // Removes the request of the change just made, together with its target. The count goes from 2
  // back to 1, so the later comparisons start from the first switch alone.
  stopper->requests.pop_back();
  stopper->targets.pop_back();
  ASSERT_EQ(
      h.Call("UpdateChatProvider", chat, R"({"provider_type":"acp","provider_name":"agent-b"})")
          .status(),
      200);
  stopper->requests.pop_back();
  stopper->targets.pop_back();
  // To an LLM: the agent process is stopped again; from an LLM nothing is.
  ASSERT_EQ(
      h.Call("UpdateChatProvider", chat, R"({"provider_type":"llm","provider_name":"anthropic"})")
          .status(),
      200);
  // One request was left after the removals, and leaving agent-b for an LLM adds the second. The
  // change from the LLM to agent-a then leaves the count at 2, because an LLM chat has no agent
  // process to stop.
  EXPECT_EQ(stopper->requests.size(), 2u);
  ASSERT_EQ(
      h.Call("UpdateChatProvider", chat, R"({"provider_type":"acp","provider_name":"agent-a"})")
          .status(),
      200);
  EXPECT_EQ(stopper->requests.size(), 2u);
}

TEST(ChatHandlerTest, ArchiveStopsTheAgentProcess) {
  ChatHarness h;
  auto stopper = std::make_shared<RecordingStopper>();
  h.With([&](ChatHandlerDeps& d) { d.runner_acp_stopper = stopper; });
  std::string chat = h.NewChat();
  ASSERT_EQ(h.Call("DeleteChat", chat).status(), 204);
  // The chat was created without naming a provider, and the stop is requested all the same. The
  // expected provider is empty, so the request is not tied to one agent.
  ASSERT_EQ(stopper->requests.size(), 1u);
  EXPECT_EQ(stopper->requests[0].reason, "chat_archived");
  EXPECT_EQ(stopper->requests[0].expected_provider, "");
}

TEST(ChatHandlerTest, ToolDetails) {
  ChatHarness h;
  std::string chat = h.NewChat();
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(
      h.store->AddMessage(ctx, chat, Message{.id = "msg_u", .role = "user", .content = "go"}));
  // The parts hold a complete pair for call_1 and a result for call_orphan that has no call. The
  // second serves the "result only" case below.
  ASSERT_TRUE(h.store->AddMessage(
      ctx, chat,
      Message{.id = "msg_a",
              .role = "assistant",
              .content = "done",
              .parts = R"([{"type":"tool_call","toolCall":{"id":"call_1","status":"completed",)"
                       R"("title":"Read"}},{"type":"tool_result","toolResult":{"toolCallId":)"
                       R"("call_1","content":"ok"}},{"type":"tool_result","toolResult":)"
                       R"({"toolCallId":"call_orphan","content":"x"}}])"}));
  // This route reads three path values and Call sets just the id, so the request is built here.
  auto get = [&](const std::string& id, const std::string& message, const std::string& call) {
    http::Request r;
    r.context = As("a");
    r.SetPathValue("id", id);
    r.SetPathValue("message_id", message);
    r.SetPathValue("tool_call_id", call);
    http::RecordingResponseWriter w;
    h.routes.at("GetChatToolDetails")(w, r);
    return w;
  };
  auto ok = get(chat, "msg_a", "call_1");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(ok.headers().Get("Cache-Control"), "private, no-store");
  Json details = Json::parse(ok.body());
  EXPECT_EQ(details["toolCall"]["id"], "call_1");
  EXPECT_EQ(details["toolResult"]["content"], "ok");
  // An id is taken as the router decoded it, never decoded a second time.
  ASSERT_TRUE(h.store->AddMessage(
      ctx, chat,
      Message{.id = "msg_pct",
              .role = "assistant",
              .parts = R"([{"type":"tool_call","toolCall":{"id":"callA","title":"a"}},)"
                       R"({"type":"tool_call","toolCall":{"id":"call%41","title":"pct"}}])"}));
  // Decoded once more, "call%41" would become "callA", which is the other call in this message,
  // and the title would be "a". Getting "pct" shows that the id was used as given.
  auto pct = get(chat, "msg_pct", "call%41");
  ASSERT_EQ(pct.status(), 200) << pct.body();
  EXPECT_EQ(Json::parse(pct.body())["toolCall"]["title"], "pct");
  // A call without a result is still found; its answer leaves toolResult out.
  EXPECT_FALSE(Json::parse(pct.body()).contains("toolResult"));
  // A lookup needs a tool call in the message: a result alone gives the same 404 as an unknown id,
  // and so does a user message. An empty path value is a malformed request and gets 400.
  struct Case {
    std::string name, chat, message, call;
    int status;
    std::string error;
  } cases[] = {
      {"user message", chat, "msg_u", "call_1", 404, "tool output not found"},
      {"unknown call", chat, "msg_a", "call_x", 404, "tool output not found"},
      {"result only", chat, "msg_a", "call_orphan", 404, "tool output not found"},
      {"missing parts", chat, "msg_a", "", 400, "thread, message and tool call are required"},
  };
  for (const auto& c : cases) {
    auto w = get(c.chat, c.message, c.call);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
  }
}

TEST(ForkHandlerTest, ForkListAndLineage) {
  ChatHarness h;
  std::string chat = h.NewChat(Json{{"title", "Source"}});
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(
      h.store->AddMessage(ctx, chat, Message{.id = "msg_1", .role = "user", .content = "a"}));
  ASSERT_TRUE(
      h.store->AddMessage(ctx, chat, Message{.id = "msg_2", .role = "assistant", .content = "b"}));
  // The handler returned by NewForkHandler is a temporary that this statement releases, so the
  // endpoints in the map must keep alive what they use. They work on the harness's store and
  // therefore see the same chats.
  auto forks = NewForkHandler(h.store)->Handlers();
  auto call = [&](const std::string& op, const std::string& id, const std::string& body = "") {
    http::Request r;
    r.context = As("a");
    r.body = body;
    r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    forks.at(op)(w, r);
    return w;
  };
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", "{", 400, "invalid request body"},
      {"no message", R"({"title":"x"})", 400, "message_id is required"},
      {"message elsewhere", R"({"message_id":"msg_x"})", 404,
       "message msg_x not found in chat " + chat},
  };
  for (const auto& c : cases) {
    auto w = call("ForkChat", chat, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(chatErrorOf(w), c.error) << c.name;
  }
  // The message exists, but in another chat. The answer names the chat as missing, so the chat is
  // looked up before the message.
  EXPECT_EQ(chatErrorOf(call("ForkChat", "chat_x", R"({"message_id":"msg_1"})")), "chat not found");

  auto made = call("ForkChat", chat, R"({"message_id":"msg_1","title":"  Mine "})");
  ASSERT_EQ(made.status(), 201) << made.body();
  Json fork = Json::parse(made.body());
  // The title is kept with its spaces, unlike a rename, which trims it.
  EXPECT_EQ(fork["title"], "  Mine ");
  // The fork is taken at msg_1, the first of two messages, so it holds one message and leaves
  // msg_2 out. Its depth is 1 because the source is no fork itself.
  EXPECT_EQ(fork["message_count"], 1);
  EXPECT_EQ(fork["fork_depth"], 1);
  Json listed = Json::parse(call("GetForks", chat).body());
  EXPECT_EQ(listed["count"], 1);
  Json lineage = Json::parse(call("GetLineage", fork["id"]).body());
  EXPECT_EQ(lineage["parent"]["id"], chat);
  EXPECT_EQ(lineage["parent"]["deleted"], false);
  Json root_lineage = Json::parse(call("GetLineage", chat).body());
  // A chat that is not a fork still gets a lineage answer, with no parent in it.
  EXPECT_TRUE(root_lineage["parent"].is_null());
}

}  // namespace
}  // namespace velmora::api
