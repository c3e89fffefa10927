// The agent providers through the real `velmora api`: the listing, custom
// agents and the clash with a local provider named like an agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/subprocess.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// Gives a copy of the first entry with this name, or a null Json when there is none. Callers use
// is_object() to test for presence; indexing a const null Json throws, so a missing agent cannot
// pass unnoticed.
Json Find(const Json& list, const std::string& name) {
  for (const Json& p : list) {
    if (p.value("name", "") == name) return p;
  }
  return {};
}

TEST(ACPProvidersHTTPTest, ListingCustomAgentsAndClashes) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-acp-providers", {}));
  ASSERT_TRUE(server.SignIn());

  testing::ApiServer::Answer a = server.Call("GET", "/api/providers");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The six built-in providers lead, in table order (catalog ones follow).
  const char* builtins[] = {"anthropic", "openai", "google", "openrouter", "zai", "groq"};
  // An assertion, since the loop below indexes the first six entries.
  ASSERT_GE(a.body["llm"].size(), 6u) << a.raw;
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(a.body["llm"][i]["name"], builtins[i]);
  // An exact count, taken before the custom agent is added; a change to the set of agents has to
  // change this number too.
  EXPECT_EQ(a.body["acp"].size(), 26u);  // the snapshot's 25 agents and kiro-cli
  const Json claude = Find(a.body["acp"], "claude-acp");
  EXPECT_EQ(claude["source"], "registry");
  EXPECT_EQ(claude["run_command"], "npx");
  ASSERT_FALSE(claude["run_args"].empty());
  EXPECT_EQ(claude["workflow_agent_support"], "strict_provider");
  // Holds whether or not npx is installed, because the expected value is looked up on the same
  // machine.
  EXPECT_EQ(claude["available"], base::LookPath("npx").has_value());
  EXPECT_TRUE(Find(a.body["acp"], "kiro-cli").is_object());

  // The command is sh so that the agent is found on the test machine. The variable's value is a
  // marker searched for in the raw answers, which must not repeat it.
  const Json agent = {{"name", "my-agent"},
                      {"display_name", "Mine"},
                      {"runtime_channel", "binary"},
                      {"command", "sh"},
                      {"env_vars", {{"API_TOKEN", "tok-never-shown-31"}}}};
  const std::string body = agent.dump();
  a = server.Call("POST", "/api/acp/custom-agents", body);
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.raw.find("tok-never-shown-31"), std::string::npos);
  a = server.Call("GET", "/api/providers");
  const Json mine = Find(a.body["acp"], "my-agent");
  EXPECT_EQ(mine["source"], "custom");
  EXPECT_TRUE(mine["available"]);
  EXPECT_EQ(a.raw.find("tok-never-shown-31"), std::string::npos);

  // A custom agent's name and a registry agent's name are both taken, and both give the same
  // error.
  for (const std::string& name : std::vector<std::string>{"my-agent", "claude-acp"}) {
    Json again = agent;
    again["name"] = name;
    a = server.Call("POST", "/api/acp/custom-agents", again.dump());
    EXPECT_EQ(a.status, 409) << name;
    EXPECT_EQ(a.body.value("error", ""), "ACP provider \"" + name + "\" already exists");
  }

  // The clash across kinds: a local model provider may not use an agent's name as its id.
  a = server.Call("POST", "/api/llm/local-providers",
                  R"({"id": "claude-acp", "display_name": "X", "base_url": "http://127.0.0.1:9/v1",
                      "models": [{"id": "m"}]})");
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body.value("error", ""), "provider id \"claude-acp\" conflicts with an ACP provider");

  EXPECT_EQ(server.Call("DELETE", "/api/acp/custom-agents/my-agent").status, 204);
  // The second delete shows that the first one removed the agent and that repeating it is
  // reported, not ignored.
  a = server.Call("DELETE", "/api/acp/custom-agents/my-agent");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body.value("error", ""), "custom ACP agent not found");
  EXPECT_FALSE(Find(server.Call("GET", "/api/providers").body["acp"], "my-agent").is_object());
}

}  // namespace
}  // namespace velmora
