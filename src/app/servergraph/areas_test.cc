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

TEST(AreaServices, RequireMembersNamesTheFirstMissingOne) {
  EXPECT_TRUE(RequireMembers("X", {}));
  EXPECT_TRUE(RequireMembers("X", {{"a", true}, {"b", true}}));
  auto st = RequireMembers("X", {{"a", true}, {"b", false}, {"c", false}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "X: required member \"b\" is missing");
}

}  // namespace
}  // namespace velmora::servergraph
