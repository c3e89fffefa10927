// The operator routes through the real `velmora api` process and its local
// runner: a signed-in developer changes the application settings and
// manages provider keys; the public relays reach a loopback release site and
// refuse what they were given no address for.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

class OperatorEndpointsHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.Start("relay_upstreams.py"));
    ASSERT_TRUE(server_.Start("velmora-operator",
                              {.env = {"VELMORA_RELEASE_SITE_URL=" + site_.base + "/"}}));
    ASSERT_TRUE(server_.SignIn());
  }
  testing::PythonFake site_;  // outlives the server
  testing::ApiServer server_;
};

TEST_F(OperatorEndpointsHTTPTest, SettingsAcceptTheOldStyleNameAndRefuseLoaderHooks) {
  auto styled = server_.Call("PUT", "/api/config", R"({"render_style":"document"})");
  ASSERT_EQ(styled.status, 200) << styled.raw;
  EXPECT_EQ(styled.body["render_style"], "terminal_output");
  EXPECT_EQ(styled.body["specs_enabled"], true);

  auto hook = server_.Call("PUT", "/api/config",
                           R"({"acp_env_overrides":{"some-agent":{"LD_PRELOAD":"x"}}})");
  EXPECT_EQ(hook.status, 400);
  EXPECT_EQ(hook.error(), R"(acp_env_overrides: "LD_PRELOAD" is not allowed)");

  // A time-out change reaches the live runner or is only logged: it is saved.
  auto idle = server_.Call("PUT", "/api/config", R"({"acp_idle_timeout_seconds":0})");
  ASSERT_EQ(idle.status, 200) << idle.raw;
  auto got = server_.Call("GET", "/api/config");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["acp_idle_timeout_seconds"], 0);
  EXPECT_TRUE(got.body.find("acp_env_overrides") == got.body.end());

  auto anonymous = server_.Call("GET", "/api/config", "", /*with_token=*/false);
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(OperatorEndpointsHTTPTest, ProviderKeysAreRefusedBeforeAnyProviderIsAsked) {
  auto unknown = server_.Call("POST", "/api/credentials/NotAProvider", R"({"api_key":"k"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(),
            "invalid provider: must be one of [anthropic, openai, google, openrouter, zai, groq]");
  auto empty = server_.Call("POST", "/api/credentials/openai", R"({"api_key":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.error(), "api_key is required");
  auto removed = server_.Call("DELETE", "/api/credentials/openai");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body, (Json{{"provider", "openai"}, {"removed", true}}));
}

TEST_F(OperatorEndpointsHTTPTest, UsageOfANewChatIsZeroAndOfAnUnknownOneNotFound) {
  testing::ChatIDs ids = server_.MakeChat();
  ASSERT_FALSE(ids.chat_id.empty());
  auto usage = server_.Call("GET", "/api/v1/usage/chat/" + ids.chat_id);
  ASSERT_EQ(usage.status, 200) << usage.raw;
  EXPECT_EQ(usage.body["total_tokens"], 0);
  auto rows = server_.Call("GET", "/api/v1/usage/chat/" + ids.chat_id + "/events");
  ASSERT_EQ(rows.status, 200) << rows.raw;
  EXPECT_EQ(rows.body, Json::array());
  auto context = server_.Call("GET", "/api/v1/usage/chat/" + ids.chat_id + "/context");
  EXPECT_EQ(context.body, (Json{{"used", 0}, {"size", 0}}));
  auto sessions = server_.Call("GET", "/api/v1/usage/chat/" + ids.chat_id + "/context-sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.raw;
  EXPECT_EQ(sessions.body["sessions"], Json::array());
  auto workspace = server_.Call("GET", "/api/v1/usage/workspace/" + ids.workspace_id);
  EXPECT_EQ(workspace.status, 200) << workspace.raw;
  EXPECT_EQ(server_.Call("GET", "/api/v1/usage/chat/no-such-chat").status, 404);
}

TEST_F(OperatorEndpointsHTTPTest, ADiagnosticsCommandRunsOnTheLocalRunnerAndIsAudited) {
  testing::ChatIDs ids = server_.MakeChat();
  ASSERT_FALSE(ids.session_id.empty());
  const std::string path = "/api/workspaces/" + ids.workspace_id + "/diagnostics/commands";
  // The runner counts whole milliseconds, so only a command that takes a
  // known time has a lower bound: a bare echo can take none.
  const std::string command = "sleep 0.05; echo hi";
  auto ran = server_.Call("POST", path,
                          Json{{"command", command},
                               {"workspace_project_id", ids.project_id},
                               {"session_id", ids.session_id}}
                              .dump());
  ASSERT_EQ(ran.status, 200) << ran.raw;
  EXPECT_EQ(ran.body["stdout"], "hi\n");
  EXPECT_EQ(ran.body["exit_code"], 0);
  ASSERT_TRUE(ran.body.contains("duration_ms")) << ran.raw;
  EXPECT_GE(ran.body["duration_ms"].get<int64_t>(), 40) << ran.raw;

  auto blank = server_.Call("POST", path, R"({"command":"  "})");
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.error(), "command is required");

  // The audit entry is stored in the background.
  Json entries;
  for (int i = 0; i < 50; ++i) {
    auto audit = server_.Call(
        "GET", "/api/workspaces/" + ids.workspace_id + "/audit?operation=command_exec");
    ASSERT_EQ(audit.status, 200) << audit.raw;
    entries = audit.body["entries"];
    if (!entries.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], "success");
  EXPECT_EQ(entries[0]["details"]["command"], command);

  // A bound past the years a time can hold is refused, not dropped (which
  // listed every entry); one inside the range filters as it says.
  const std::string audit = "/api/workspaces/" + ids.workspace_id + "/audit";
  auto far = server_.Call("GET", audit + "?since=2999-01-01T00:00:00Z");
  EXPECT_EQ(far.status, 400) << far.raw;
  EXPECT_TRUE(far.raw.ends_with("\r\n\r\nsince is out of range\n")) << far.raw;
  auto stats = server_.Call("GET", audit + "/stats?since=2999-01-01T00:00:00Z");
  EXPECT_EQ(stats.status, 400) << stats.raw;
  auto last = server_.Call("GET", audit + "?since=2262-01-01T00:00:00Z");
  ASSERT_EQ(last.status, 200) << last.raw;
  EXPECT_EQ(last.body["entries"], Json::array());
}

TEST_F(OperatorEndpointsHTTPTest, RelaysAnswerTheSiteAndRefuseWhatTheyHaveNoAddressFor) {
  auto index = server_.Call("GET", "/api/releases/changelog", "", /*with_token=*/false);
  ASSERT_EQ(index.status, 200) << index.raw;
  EXPECT_EQ(index.body["latest"], "v2026.0217.0003+a1b2");
  ASSERT_EQ(index.body["entries"].size(), 2u) << index.raw;
  EXPECT_EQ(index.body["entries"][1]["version"], "v1.2.0");

  // The short form is mapped through the index to the release's own file.
  auto version = server_.Call("GET", "/api/releases/changelog/2026.217.3", "", false);
  ASSERT_EQ(version.status, 200) << version.raw;
  EXPECT_EQ(version.body["version"], "v2026.0217.0003+a1b2");

  // A path that would leave the changelog folder of the site never goes out.
  for (const char* hostile : {"..%2Fsecret", "v1%3Fx=1", "v1%23x"}) {
    auto refused =
        server_.Call("GET", std::string("/api/releases/changelog/") + hostile, "", false);
    EXPECT_EQ(refused.status, 400) << hostile;
    EXPECT_EQ(refused.error(), "invalid version") << hostile;
  }

  auto track = server_.Call("POST", "/api/telemetry/track", "data=e30%3D", false);
  EXPECT_EQ(track.status, 503);
  EXPECT_EQ(track.error(), "telemetry proxy is unavailable");
  auto envelope = server_.Call("POST", "/api/telemetry/sentry-envelope", "{}\n", false);
  EXPECT_EQ(envelope.status, 503);
  EXPECT_EQ(envelope.error(), "sentry tunnel is unavailable");
  // A body past the relays' caps does not hide that they have no endpoint.
  auto big_track = server_.Call("POST", "/api/telemetry/track", std::string(65537, 'a'), false);
  EXPECT_EQ(big_track.status, 503) << big_track.raw;
  EXPECT_EQ(big_track.error(), "telemetry proxy is unavailable");
  auto big_envelope = server_.Call("POST", "/api/telemetry/sentry-envelope",
                                   std::string((1 << 20) + 1, 'e'), false);
  EXPECT_EQ(big_envelope.status, 503) << big_envelope.raw;
  EXPECT_EQ(big_envelope.error(), "sentry tunnel is unavailable");
  auto feedback = server_.Call("POST", "/api/feedback", R"({"message":"hi"})", false);
  EXPECT_EQ(feedback.status, 502);
  EXPECT_EQ(feedback.error(), "failed to deliver feedback");
}

}  // namespace
}  // namespace velmora
