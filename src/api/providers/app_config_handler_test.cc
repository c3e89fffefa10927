// The settings routes through a real HTTP server on loopback, over a real
// SQLite database file; the live runner is a recording execution provider.
#include "api/providers/app_config_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/testing.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
namespace ep = execprovider;
namespace rp = runnerproto;

// Records every push; fails them when told to (no runner connected).
class RecordingRunner : public ep::testing::TurnOnlyProvider {
 public:
  base::Status Cancel(const base::Context&, const ep::ExecutionTarget&, std::string_view) override {
    return base::Ok();
  }
  base::Result<std::shared_ptr<ep::TurnMessageQueue>> DispatchTurn(
      const base::Context&, const ep::ExecutionTarget&, const rp::DispatchTurn&) override {
    return base::Fail(base::Errorf("unused"));
  }
  base::Status SetACPRuntimeConfig(const base::Context&, const ep::ExecutionTarget& target,
                                   const rp::SetACPRuntimeConfigRequest& req) override {
    std::lock_guard lock(mu);
    targets.push_back(target);
    pushes.push_back(req);
    if (unreachable) return base::Fail(base::Errorf("local runner is not connected"));
    return base::Ok();
  }
  std::mutex mu;
  bool unreachable = false;
  std::vector<ep::ExecutionTarget> targets;
  std::vector<rp::SetACPRuntimeConfigRequest> pushes;
};

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
};

class AppConfigHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewSQLiteStore((std::filesystem::path(dir_.path()) / "velmora.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<Store>(std::move(*store));
    handler_ = std::make_shared<AppConfigHandler>(
        AppConfigHandlerOptions{.store = store_, .execution_provider = runner_});
    auto handlers = AppConfigHandlers(handler_);
    ASSERT_TRUE(router_.Handle("GET /api/config", handlers["GetConfig"]));
    ASSERT_TRUE(router_.Handle("PUT /api/config", handlers["UpdateConfig"]));
    // The same settings as a server that more than one person reaches.
    auto masked = AppConfigHandlers(std::make_shared<AppConfigHandler>(
        AppConfigHandlerOptions{.store = store_, .mask_env_secrets = true}));
    ASSERT_TRUE(router_.Handle("GET /shared/config", masked["GetConfig"]));
    ASSERT_TRUE(router_.Handle("PUT /shared/config", masked["UpdateConfig"]));
    auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(router_.AsHandler());
  }
  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
  }

  Answer call(const std::string& method, const std::string& body = "",
              const std::string& path = "/api/config") {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(server_->port()) + path,
                            .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client_.Fetch(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    Answer a{.status = got->status, .raw = got->body};
    auto parsed = base::ParseJSON(got->body);
    if (parsed) a.body = std::move(*parsed);
    return a;
  }
  Answer put(const std::string& body) { return call("PUT", body); }

  base::testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<AppConfigHandler> handler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
};

TEST_F(AppConfigHandlerTest, RefusalsCarryTheirExactTextsAndStoreNothing) {
  const Answer before = call("GET");
  ASSERT_EQ(before.status, 200);
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"not json", "invalid request body"},
      {R"({"sidebar_active_chats_limit": "five"})", "invalid request body"},
      {R"({"default_provider": "no-such-provider"})",
       "invalid provider: must be one of [anthropic, openai, google, openrouter, zai, groq]"},
      {R"({"enabled_llm_models": {"nobody": ["m"]}})", "unknown LLM provider: nobody"},
      {R"({"llm_provider_states": {"openai": "paused"}})",
       R"(invalid LLM provider state "paused" for provider "openai": must be one of [enabled, disabled])"},
      {R"({"llm_provider_states": {"nobody": "disabled"}})", "unknown LLM provider: nobody"},
      {R"({"enabled_acp_providers": [" "]})", "unknown ACP provider:  "},
      {R"({"new_chat_default_mode": "side"})",
       "new_chat_default_mode must be one of [main, worktree]"},
      {R"({"worktree_completion_default_action": "squash"})",
       "worktree_completion_default_action must be one of [merge_back, create_pr]"},
      {R"({"sidebar_active_chats_limit": 0})", "sidebar_active_chats_limit must be at least 1"},
      {R"({"acp_idle_timeout_seconds": -1})", "acp_idle_timeout_seconds must be >= 0"},
      {R"({"render_style": "Document"})", "render_style must be one of [terminal_output]"},
      {R"({"queue_consumption_mode": "some"})",
       "queue_consumption_mode must be one of [all, one_at_a_time]"},
      {R"({"acp_runtime_preferences": {"claude-acp": " npx"}})",
       R"(invalid runtime channel " npx" for provider "claude-acp": must be one of [auto npx uvx binary])"},
      // A refusal late in the order keeps an earlier valid field unsaved.
      {R"({"enable_llm_debug": true, "acp_env_overrides": {"a": {"LD_PRELOAD": "/x.so"}}})",
       R"(acp_env_overrides: "LD_PRELOAD" is not allowed)"},
  };
  for (const Case& c : cases) {
    Answer a = put(c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(call("GET").raw, before.raw);
  EXPECT_TRUE(runner_->pushes.empty());
}

TEST_F(AppConfigHandlerTest, EnvOverridesThatChangeHowProgramsStartAreRefused) {
  for (const char* name :
       {"LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS", "BASH_ENV", "ENV",
        "PYTHONSTARTUP", "PERL5OPT", "RUBYOPT",
        // Search paths a runtime loads modules from by itself, and the
        // command git runs for ssh.
        "PYTHONPATH", "PYTHONHOME", "NODE_PATH", "PERL5LIB", "PERLLIB", "RUBYLIB",
        "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "GIT_SSH_COMMAND", "GIT_SSH",
        // In any case.
        "pythonpath", "PythonHome", "node_path", "perl5lib", "PerlLib", "rubylib",
        "java_tool_options", "_java_options", "Jdk_Java_Options", "git_ssh_command", "Git_Ssh",
        "ld_preload", "Dyld_Insert_Libraries", "node_options", "bash_env", "env", "PythonStartup",
        "perl5opt", "rubyopt"}) {
    Answer a = put(Json{{"acp_env_overrides", {{"agent", {{name, "x"}}}}}}.dump());
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.body.value("error", ""),
              std::string("acp_env_overrides: \"") + name + "\" is not allowed");
  }
  // Lookalikes and ordinary names pass unchanged.
  Answer ok = put(
      R"({"acp_env_overrides": {"agent": {"MY_LD_PRELOAD": "1", "ENVIRONMENT": "dev", "HTTPS_PROXY": "http://p",
                                          "MY_PYTHONPATH": "/x", "GIT_SSH_VARIANT": "ssh"}}})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["acp_env_overrides"]["agent"]["ENVIRONMENT"], "dev");
  EXPECT_EQ(ok.body["acp_env_overrides"]["agent"].size(), 5u);
}

// The overrides go into an agent's process like its own env_vars, so they
// get the same text checks, and nothing of a refused request is stored.
TEST_F(AppConfigHandlerTest, EnvOverridesGetTheTextChecksOfAnAgentsEnvironment) {
  Answer before = call("GET");
  struct Case {
    std::string name;
    Json vars;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NUL in a value",
       {{"A", std::string("x\0y", 3)}},
       R"(acp_env_overrides["agent"] value must not contain NUL characters)"},
      {"NUL in a name",
       {{std::string("A\0B", 3), "x"}},
       R"(acp_env_overrides["agent"] name must not contain NUL characters)"},
      {"value past 64 KiB",
       {{"A", std::string(65537, 'v')}},
       R"(acp_env_overrides["agent"] value must be at most 65536 bytes)"},
      {"empty name", {{"", "x"}}, R"(acp_env_overrides["agent"] name must not be empty)"},
      {"blank name", {{" \t ", "x"}}, R"(acp_env_overrides["agent"] name must not be empty)"},
      {"name with =", {{"A=B", "x"}}, R"(acp_env_overrides["agent"] name must not contain '=')"},
  };
  for (const Case& c : cases) {
    Answer a =
        put(Json{{"enable_llm_debug", true}, {"acp_env_overrides", {{"agent", c.vars}}}}.dump());
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(call("GET").raw, before.raw);
  // At the limit, and an empty value, pass.
  Answer ok = put(
      Json{{"acp_env_overrides", {{"agent", {{"A", std::string(65536, 'v')}, {"E", ""}}}}}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.raw.substr(0, 300);
}

TEST_F(AppConfigHandlerTest, SharedSettingsMaskSecretsAndAMaskSentBackKeepsTheStoredValue) {
  ASSERT_EQ(put(R"({"acp_env_overrides": {"agent": {"API_TOKEN": "tok-1", "PLAIN": "p"},
                                          "other": {"SECRET_KEY": "s-2"}}})")
                .status,
            200);
  // Unmasked where one person reads them, as before.
  EXPECT_EQ(call("GET").body["acp_env_overrides"]["agent"]["API_TOKEN"], "tok-1");

  Answer shared = call("GET", "", "/shared/config");
  ASSERT_EQ(shared.status, 200) << shared.raw;
  EXPECT_EQ(shared.raw.find("tok-1"), std::string::npos);
  EXPECT_EQ(shared.raw.find("s-2"), std::string::npos);
  Json overrides = shared.body["acp_env_overrides"];
  EXPECT_EQ(overrides["agent"]["API_TOKEN"], "********");
  // A shared server shows no value of a launch, whatever its name.
  EXPECT_EQ(overrides["agent"]["PLAIN"], "********");

  // One plain value changed beside a mask: the rest of that agent's launch
  // is no longer the stored one, so its secret is not kept.
  const std::string mask_refused =
      "acp_env_overrides.agent.API_TOKEN is masked: send its value to change the command, the "
      "arguments or the base URL";
  Json changed = overrides;
  changed["agent"]["PLAIN"] = "q";
  Answer refused = call("PUT", Json{{"acp_env_overrides", changed}}.dump(), "/shared/config");
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.body.value("error", ""), mask_refused);
  const Json original = Json::parse(R"({"agent": {"API_TOKEN": "tok-1", "PLAIN": "p"},
                                        "other": {"SECRET_KEY": "s-2"}})");
  EXPECT_EQ(call("GET").body["acp_env_overrides"], original);

  // The whole map sent back as read, with a mask that has nothing stored
  // behind it added: the secrets stay, the mask is never saved.
  overrides["agent"]["NEW_TOKEN"] = "********";
  Answer saved = call("PUT", Json{{"acp_env_overrides", overrides}}.dump(), "/shared/config");
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["acp_env_overrides"]["agent"]["API_TOKEN"], "********");
  EXPECT_EQ(call("GET").body["acp_env_overrides"], original);

  // Each agent's entries are a launch of their own: one agent's sent in
  // full beside another's masked as read keeps the other's secret.
  Answer split = call("PUT",
                      R"({"acp_env_overrides": {"agent": {"API_TOKEN": "tok-2", "PLAIN": "q"},
                                                "other": {"SECRET_KEY": "********"}}})",
                      "/shared/config");
  ASSERT_EQ(split.status, 200) << split.raw;
  EXPECT_EQ(call("GET").body["acp_env_overrides"],
            Json::parse(R"({"agent": {"API_TOKEN": "tok-2", "PLAIN": "q"},
                            "other": {"SECRET_KEY": "s-2"}})"));

  // A new secret is saved as given.
  ASSERT_EQ(
      call("PUT", R"({"acp_env_overrides": {"agent": {"API_TOKEN": "tok-3"}}})", "/shared/config")
          .status,
      200);
  EXPECT_EQ(call("GET").body["acp_env_overrides"],
            Json::parse(R"({"agent": {"API_TOKEN": "tok-3"}})"));
}

// The agents' listings mask on every server, so a mask reaches the settings
// of a server one person uses too: there it keeps the stored value whatever
// else changes, and a mask with nothing stored behind it is dropped, as on
// a shared server.
TEST_F(AppConfigHandlerTest, OnEveryServerAMaskSentBackKeepsTheStoredValueAndNoMaskIsSaved) {
  const std::string stored_overrides =
      R"({"agent": {"OPENAI_API_KEY": "sk-1", "PLAIN": "p"}, "other": {"SECRET_KEY": "s-2"}})";
  struct Case {
    const char* what;
    const char* path;
    const char* sent;
    const char* want;  // the overrides stored afterwards
  } cases[] = {
      {"loopback, a plain value changed beside masks", "/api/config",
       R"({"agent": {"OPENAI_API_KEY": "********", "PLAIN": "q", "NEW_TOKEN": "********",
                     "NEW_MODE": "********"},
           "other": {"SECRET_KEY": "********"}})",
       R"({"agent": {"OPENAI_API_KEY": "sk-1", "PLAIN": "q"}, "other": {"SECRET_KEY": "s-2"}})"},
      {"loopback, a plain value masked", "/api/config",
       R"({"agent": {"OPENAI_API_KEY": "sk-2", "PLAIN": "********"}})",
       R"({"agent": {"OPENAI_API_KEY": "sk-2", "PLAIN": "p"}})"},
      {"loopback, only masks for nothing stored", "/api/config",
       R"({"fresh": {"NEW_TOKEN": "********", "NEW_MODE": "********"}})", R"({"fresh": {}})"},
      {"shared, read back as stored with masks for nothing stored", "/shared/config",
       R"({"agent": {"OPENAI_API_KEY": "********", "PLAIN": "********", "NEW_TOKEN": "********",
                     "NEW_MODE": "********"},
           "other": {"SECRET_KEY": "********"}})",
       R"({"agent": {"OPENAI_API_KEY": "sk-1", "PLAIN": "p"}, "other": {"SECRET_KEY": "s-2"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(put(std::string(R"({"acp_env_overrides": )") + stored_overrides + "}").status, 200);
    Answer a = call("PUT", std::string(R"({"acp_env_overrides": )") + c.sent + "}", c.path);
    EXPECT_EQ(a.status, 200) << a.raw;
    auto want = base::ParseJSON(c.want);
    ASSERT_TRUE(want);
    EXPECT_EQ(Json(store_->GetAppConfig(base::Context::Background())
                       .acp_env_overrides.value_or(EnvOverrides{})),
              *want);
  }
}

TEST_F(AppConfigHandlerTest, AcceptedValuesAreNormalisedAndTheReplyIsComplete) {
  Answer a = put(R"({
    "render_style": "document",
    "llm_provider_states": {"openai": "Enabled", " anthropic ": "DISABLED"},
    "enabled_llm_models": {"anthropic": ["not-a-model", " claude-sonnet-4-20250514 "], "openai": ["nope"]},
    "acp_runtime_preferences": {"claude-acp": "npx"},
    "default_provider": "openai",
    "sidebar_active_chats_limit": 1,
    "queue_consumption_mode": " one_at_a_time "})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["render_style"], "terminal_output");
  EXPECT_EQ(a.body["llm_provider_states"], (Json{{"anthropic", "disabled"}}));
  EXPECT_EQ(a.body["enabled_llm_models"], (Json{{"anthropic", {"claude-sonnet-4-20250514"}}}));
  EXPECT_EQ(a.body["default_provider"], "openai");
  EXPECT_EQ(a.body["sidebar_active_chats_limit"], 1);
  EXPECT_EQ(a.body["queue_consumption_mode"], "one_at_a_time");
  EXPECT_EQ(a.body["specs_enabled"], true);
  EXPECT_TRUE(a.body["enabled_acp_providers"].is_null());  // no ACP manager
  for (auto& [id, v] : a.body["api_configured"].items()) EXPECT_TRUE(v.is_boolean()) << id;
  EXPECT_EQ(a.body["api_configured"].size(), 6u);

  // An empty body or an empty default provider changes nothing.
  const std::string now = call("GET").raw;
  EXPECT_EQ(put("{}").raw, now);
  EXPECT_EQ(put(R"({"default_provider": ""})").raw, now);
}

TEST_F(AppConfigHandlerTest, AStoredCustomAgentOrLocalProviderCountsAsKnown) {
  CustomACPAgent agent{.name = "my-agent",
                       .display_name = "Mine",
                       .runtime_channel = "binary",
                       .command = "my-agent"};
  auto created = store_->CreateCustomACPAgent(base::Context::Background(), agent);
  ASSERT_TRUE(created) << created.error().message();
  Answer a = put(R"({"default_provider": "my-agent", "enabled_acp_providers": ["my-agent"]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["enabled_acp_providers"], (Json{"my-agent"}));

  // A local provider without models is unknown to the model lists.
  LocalLLMProvider empty{.id = "lab", .display_name = "Lab", .base_url = "http://127.0.0.1:1"};
  ASSERT_TRUE(store_->UpsertLocalLLMProvider(base::Context::Background(), &empty).has_value());
  EXPECT_EQ(put(R"({"enabled_llm_models": {"lab": ["x"]}})").body.value("error", ""),
            "unknown LLM provider: lab");
}

TEST_F(AppConfigHandlerTest, OnlyTheRunnerSettingsArePushedAndAFailedPushStillSaves) {
  ASSERT_EQ(put(R"({"enable_llm_debug": true})").status, 200);
  EXPECT_TRUE(runner_->pushes.empty());

  ASSERT_EQ(put(R"({"enable_acp_debug": false})").status, 200);
  ASSERT_EQ(runner_->pushes.size(), 1u);
  EXPECT_EQ(runner_->pushes[0],
            (rp::SetACPRuntimeConfigRequest{.debug_enabled = false, .idle_timeout_seconds = {}}));
  EXPECT_EQ(runner_->targets[0], (ep::ExecutionTarget{.runner_id = "local"}));

  runner_->unreachable = true;
  Answer a = put(R"({"acp_idle_timeout_seconds": 0})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["acp_idle_timeout_seconds"], 0);
  ASSERT_EQ(runner_->pushes.size(), 2u);
  EXPECT_EQ(runner_->pushes[1],
            (rp::SetACPRuntimeConfigRequest{.debug_enabled = {}, .idle_timeout_seconds = 0}));
  EXPECT_EQ(call("GET").body["acp_idle_timeout_seconds"], 0);
}

// A write the disk refuses is the server's fault, not the request's: 500,
// with the store's own text, and nothing changes. The disk is made full for
// this process alone: no file of it may grow past what the database's
// journal holds now (the signal that limit sends is ignored, so the write
// just fails), for the one request.
TEST_F(AppConfigHandlerTest, AWriteTheDiskRefusesIsAServerFault) {
  const std::string before = call("GET").raw;
  std::error_code ec;
  const auto wal = std::filesystem::file_size(dir_.File("velmora.db-wal"), ec);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit full = saved;
  full.rlim_cur = (ec ? 0 : wal) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  Answer a = put(R"({"enable_llm_debug": true, "render_style": "document"})");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

  EXPECT_EQ(a.status, 500) << a.raw;
  // The store's text as it is ("disk I/O error" here, where a full disk
  // gives "database or disk is full").
  EXPECT_TRUE(a.body.value("error", "").starts_with("persist app_config:")) << a.raw;
  EXPECT_EQ(call("GET").raw, before);
  EXPECT_TRUE(runner_->pushes.empty());
}

}  // namespace
}  // namespace velmora::api
