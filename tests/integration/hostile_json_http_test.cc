// Deep JSON bodies on the real `velmora api`: a ~140-200 KB body that nests
// one value 70,000 deep, sent by a signed-in user to each route that once
// parsed its body without the depth guard (and overflowed the stack), is
// answered 400, and the server goes on answering.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

TEST(HostileJSONHTTPTest, DeepBodiesAreRefusedAndTheServerLives) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-hostile-json", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
  ASSERT_TRUE(server.SignIn());
  const testing::ChatIDs ids = server.MakeChat();
  ASSERT_FALSE(ids.chat_id.empty());

  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  const std::string files = "/api/v1/files/content?workspace_id=" + ids.workspace_id +
                            "&session_id=" + ids.session_id + "&path=README.md";
  const std::string mcp_refused = "parse request: invalid JSON";
  struct Case {
    std::string method, path, body, want;  // `want`: a text of the answer
  } cases[] = {
      {"POST", "/api/internal/mcp/velmora-tools/" + ids.chat_id,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + deep + "}", mcp_refused},
      {"POST", "/api/internal/mcp/velmora-tools/" + ids.chat_id,
       R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}", mcp_refused},
      {"POST", "/api/internal/mcp/spec-tools/" + ids.chat_id,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + deep + "}", mcp_refused},
      {"POST", "/api/internal/mcp/spec-tools/" + ids.chat_id,
       R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}", mcp_refused},
      {"POST", "/api/llm/local-providers", R"({"id":"deep","models":)" + deep + "}",
       "invalid request body"},
      {"PUT", "/api/llm/local-providers/deep", R"({"display_name":"d","models":)" + deep + "}",
       "invalid request body"},
      {"PUT", files, R"({"content":"x","extra":)" + deep + "}", "invalid JSON payload"},
      {"POST", "/api/workspaces/" + ids.workspace_id + "/git/stage",
       R"({"session_id":")" + ids.session_id + R"(","paths":)" + deep + "}",
       "invalid request body"},
      {"POST", "/api/chats/git/summaries", R"({"chat_ids":)" + deep + "}", "invalid request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    testing::ApiServer::Answer a = server.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << a.raw.substr(0, 400);
    EXPECT_NE(a.raw.find(c.want), std::string::npos) << a.raw.substr(0, 400);
    testing::ApiServer::Answer alive = server.Call("GET", "/api/llm/local-providers");
    ASSERT_EQ(alive.status, 200) << "the server stopped answering";
  }

  // A JSON-RPC id is a string, a number or null; an object id is refused
  // before anything is dumped or copied, as a malformed request.
  testing::ApiServer::Answer object_id =
      server.Call("POST", "/api/internal/mcp/velmora-tools/" + ids.chat_id,
                  R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"ping"})");
  EXPECT_EQ(object_id.status, 400) << object_id.raw;
  EXPECT_EQ(object_id.body["error"]["code"], -32700) << object_id.raw;
  testing::ApiServer::Answer ping =
      server.Call("POST", "/api/internal/mcp/velmora-tools/" + ids.chat_id,
                  R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})");
  EXPECT_EQ(ping.status, 200) << ping.raw;
  EXPECT_EQ(ping.body, nlohmann::json::parse(R"({"jsonrpc":"2.0","id":"p-1","result":{}})"));
}

}  // namespace
}  // namespace velmora
