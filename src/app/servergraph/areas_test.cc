#include "app/servergraph/areas.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/store/memory/memory_store.h"

namespace velmora::servergraph {
namespace {

// An area whose graph lacks a member its handlers need stops the start with
// the handler's and the member's names, before it builds anything.
TEST(AreaServices, AMissingRequiredMemberFailsTheStartWithItsName) {
  using Build = base::Result<AreaServices> (*)(Graph&);
  struct Case {
    const char* area;
    Build build;
    std::function<void(Graph&)> leave_out;
    std::string want;
  } cases[] = {
      {"turns", BuildTurnsServices, [](Graph& g) { g.features.authorizer = nullptr; },
       "ReplyHandler: required member \"authorizer\" is missing"},
      {"chats", BuildChatsServices, [](Graph& g) { g.events.workspace = nullptr; },
       "ChatHandler: required member \"workspace_events\" is missing"},
      {"files", BuildFilesServices, [](Graph& g) { g.features.authorizer = nullptr; },
       "FilesHandler: required member \"authorizer\" is missing"},
      {"git", BuildGitServices, [](Graph&) {},
       "GitHandler: required member \"environment_provider\" is missing"},
      {"skills", BuildSkillsServices, [](Graph&) {},
       "SkillsHandler: required member \"environment_provider\" is missing"},
      {"workspaces", BuildWorkspacesServices, [](Graph&) {},
       "WorkspaceHandler: required member \"environment_provider\" is missing"},
      {"tools", BuildToolsServices, [](Graph& g) { g.runtime.turns = nullptr; },
       "MCPHTTPHandler: required member \"turns\" is missing"},
      {"providers", BuildProvidersServices, [](Graph&) {},
       "LocalLLMProvidersHandler: required member \"catalog\" is missing"},
      {"activity", BuildActivityServices, [](Graph&) {},
       "WorkspaceActivityHandler: required member \"activity\" is missing"},
      {"chats without a store", BuildChatsServices, [](Graph& g) { g.state.store = nullptr; },
       "ChatHandler: required member \"store\" is missing"},
      // Without an authorizer every agent-session route would let anyone in.
      {"agents", BuildAgentsServices, [](Graph& g) { g.features.authorizer = nullptr; },
       "ACPHandler: required member \"authorizer\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    // A graph with the store, the hub, the turns and the authorizer; the
    // members each step checks after these stay empty.
    Graph g;
    g.state.store = std::make_shared<api::MemoryStore>();
    g.events.workspace = api::NewWorkspaceEventHub({});
    g.runtime.turns = std::make_shared<api::ChatTurnManager>();
    g.features.authorizer = api::NewWorkspaceAuthorizer(g.state.store);
    c.leave_out(g);
    auto built = c.build(g);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.want);
    EXPECT_EQ(g.features.reply_routes, nullptr);  // nothing was built
  }
}

// The reply handler's tool reports reach the tracker with the turn's
// workspace, turn and provider and the chat's session.
TEST(AreaServices, ToolActivityReachesTheTrackerUnderItsTurn) {
  EXPECT_FALSE(toolActivityObserver(nullptr));
  auto tracker = api::NewWorkspaceActivityTracker();
  auto observe = toolActivityObserver(tracker);
  api::ChatTurnManager turns;
  auto turn = turns.StartTurn("chat_1", "ws_1", "llm", "lab-gpu");
  ASSERT_TRUE(turn) << turn.error().message();
  auto homeless = turns.StartTurn("chat_2", "", "llm", "lab-gpu");
  ASSERT_TRUE(homeless);
  api::Chat chat;
  chat.id = "chat_1";
  chat.session_id = "sess_1";

  observe({.tool_call_id = "call_1",
           .name = "run_command",
           .status = "pending",
           .target = api::ToolCallTarget{.kind = "command", .command = " make "}},
          **turn, chat);
  observe({.tool_call_id = "call_1", .status = "completed", .started_at = 250}, **turn, chat);
  // A turn without a workspace gives the view nothing to file it under.
  observe({.tool_call_id = "call_2", .name = "read_file"}, **homeless, chat);

  auto snap = tracker->Snapshot("ws_1");
  ASSERT_EQ(snap.items.size(), 1u);
  const auto& item = snap.items[0];
  EXPECT_EQ(item.id, "agent_tool:" + (*turn)->id + ":call_1");
  EXPECT_EQ(item.turn_id, (*turn)->id);
  EXPECT_EQ(item.session_id, "sess_1");
  EXPECT_EQ(item.provider_type, "llm");
  EXPECT_EQ(item.provider_name, "lab-gpu");
  EXPECT_EQ(item.label, "make");
  EXPECT_EQ(item.command, "make");
  EXPECT_EQ(item.status, "completed");
  EXPECT_EQ(item.started_at, base::FromUnixMilli(250));
  EXPECT_TRUE(tracker->Snapshot("").items.empty());
}

TEST(AreaServices, RequireMembersNamesTheFirstMissingOne) {
  EXPECT_TRUE(RequireMembers("X", {}));
  EXPECT_TRUE(RequireMembers("X", {{"a", true}, {"b", true}}));
  auto st = RequireMembers("X", {{"a", true}, {"b", false}, {"c", false}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "X: required member \"b\" is missing");
}

}  // namespace
}  // namespace velmora::servergraph
