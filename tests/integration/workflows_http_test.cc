// The workflow routes on the real `velmora api`: a signed-in caller with a
// workspace lists the built-ins, activates one twice (one instance), binds a
// chat to it, deactivates it; the refusals as one table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using Answer = testing::ApiServer::Answer;

TEST(WorkflowsHTTP, ActivateBindAndDeactivateOnTheRealServer) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-workflows", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
  ASSERT_TRUE(server.SignIn());
  const testing::ChatIDs ids = server.MakeChat();
  ASSERT_FALSE(ids.workspace_id.empty());
  const std::string workflows = "/api/workspaces/" + ids.workspace_id + "/workflows";

  Answer first = server.Call("POST", workflows, R"({"workflow_id":"spec-driven-dev"})");
  ASSERT_EQ(first.status, 201) << first.raw;
  const std::string instance = first.body["instance"]["id"];
  Answer again = server.Call("POST", workflows, R"({"workflow_id":" spec-driven-dev "})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["instance"]["id"], instance);

  Answer listed = server.Call("GET", workflows);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["instance"]["id"], instance);
  Answer all = server.Call("GET", "/api/workflows");
  ASSERT_EQ(all.status, 200) << all.raw;
  ASSERT_FALSE(all.body.empty());
  EXPECT_EQ(server.Call("GET", "/api/workflows/spec-driven-dev").status, 200);

  // Chats now reach the workflow store: the workflow agent rules apply.
  std::string agent;
  for (const auto& [name, a] : first.body["workflow"]["agents"].items()) {
    agent = name;
    break;
  }
  ASSERT_FALSE(agent.empty()) << first.raw;
  Answer chat = server.Call("POST", "/api/chats",
                            Json{{"session_id", ids.session_id},
                                 {"provider_type", "llm"},
                                 {"workflow_instance_id", instance},
                                 {"agent_name", agent}}
                                .dump());
  EXPECT_EQ(chat.status, 400) << chat.raw;
  EXPECT_EQ(chat.error(), "workflow agent chats require provider_type \"acp\"");

  Answer gone = server.Call("DELETE", workflows + "/" + instance);
  EXPECT_EQ(gone.status, 204) << gone.raw;
  Answer twice = server.Call("DELETE", workflows + "/" + instance);
  EXPECT_EQ(twice.status, 404) << twice.raw;
  EXPECT_EQ(twice.error(), "workflow instance not found");

  struct Row {
    std::string name, method, path, body;
    bool token;
    int status;
    std::string error;
  } rows[] = {
      {"no identity", "GET", "/api/workflows", "", false, 401, "authentication required"},
      {"no identity activation", "POST", workflows, R"({"workflow_id":"ai-dlc"})", false, 401,
       "authentication required"},
      {"unknown workspace", "GET", "/api/workspaces/ws_none/workflows", "", true, 404,
       "workspace not found"},
      {"unknown key", "POST", workflows, R"({"workflow_id":"ai-dlc","x":1})", true, 400,
       "invalid request body"},
      {"two values", "POST", workflows, R"({"workflow_id":"ai-dlc"}{})", true, 400,
       "invalid request body"},
      {"blank workflow id", "POST", workflows, R"({"workflow_id":" "})", true, 400,
       "workflow_id is required"},
      {"unknown workflow", "GET", "/api/workflows/nope", "", true, 404, "workflow not found"},
      {"unsupported scope", "POST", workflows,
       R"({"workflow_id":"ai-dlc","project_scope":{"target_scope":"galaxy"}})", true, 400,
       "workflow instance config: unsupported target_scope \"galaxy\""},
  };
  for (const auto& row : rows) {
    Answer a = server.Call(row.method, row.path, row.body, row.token);
    EXPECT_EQ(a.status, row.status) << row.name << ": " << a.raw;
    EXPECT_EQ(a.error(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace velmora
