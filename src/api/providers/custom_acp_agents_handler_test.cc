// The custom-agent routes through a real HTTP server on loopback, over a
// real SQLite file, with a real agent catalog.
#include "api/providers/custom_acp_agents_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

// One answer as the tests see it. A body that does not parse leaves `body` null while `raw` keeps
// the bytes, which is what the searches for leaked secrets and the empty-list check read.
struct CustomAnswer {
  int status = 0;
  Json body;
  std::string raw;
};

// The handler, the server and the tests share one store and one catalog, so a test can plant rows
// through store_ behind the routes' back, or look in agent_catalog_ for effects the HTTP answer
// does not show.
class CustomACPAgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewSQLiteStore((std::filesystem::path(dir_.path()) / "velmora.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<Store>(std::move(*store));
    capture_ = std::make_shared<log::testing::SharedCaptureHandler>();
    agent_catalog_ = std::make_shared<acp::Catalog>(
        acp::CatalogOptions{.logger = log::Logger(capture_), .cache_dir = ""});
    // shared_server stays at its default of false, so arguments come back as stored and only
    // environment values are masked in these tests.
    handler_ = std::make_shared<CustomACPAgentHandler>(
        CustomACPAgentHandlerOptions{.store = store_,
                                     .agent_catalog = agent_catalog_,
                                     .logger = log::Logger(capture_),
                                     .on_change = [this] { ++changes_; }});
    auto h = CustomACPAgentHandlers(handler_);
    ASSERT_TRUE(router_.Handle("GET /api/acp/custom-agents", h["List"]));
    ASSERT_TRUE(router_.Handle("POST /api/acp/custom-agents", h["Create"]));
    ASSERT_TRUE(router_.Handle("PUT /api/acp/custom-agents/{name}", h["Update"]));
    ASSERT_TRUE(router_.Handle("DELETE /api/acp/custom-agents/{name}", h["Delete"]));
    // Port 0 lets the system pick a free port; call() reads the real one back from
    // server_->port().
    auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // ConflictsInOrder registers "POST /bare" after this point, so the served handler has to find
    // routes added to router_ later, not a copy taken here.
    server_->Serve(router_.AsHandler());
  }
  void TearDown() override {
    // The server goes first because its requests use the store. store_ is still null when SetUp
    // stopped at opening the database.
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // Used from eight threads at once in the last test, so it must not change the fixture. A
  // transport failure is recorded and gives a default answer with status 0, because a fatal
  // assertion cannot be used in a function that returns a value.
  CustomAnswer call(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(server_->port()) + path,
                            .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client_.Fetch(base::Context::Background(), req, 1 << 20);
    // The message is evaluated only when the expectation fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    CustomAnswer a{.status = got->status, .raw = got->body};
    if (auto j = base::ParseJSON(got->body); j) a.body = std::move(*j);
    return a;
  }
  // `extra` is spliced in ahead of "command" and must therefore bring its own trailing comma, as
  // in R"( "args": ["a"],)". Neither argument is escaped.
  static std::string agent(const std::string& name, const std::string& extra = "") {
    return R"({"name": ")" + name + R"(", "display_name": "Mine", "runtime_channel": "binary",)" +
           extra + R"( "command": "sh"})";
  }
  // Matches the whole message, at any level, over everything captured since SetUp; the catalog and
  // the handler log into the same capture.
  bool Logged(std::string_view message) const {
    for (const auto& r : capture_->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }

  base::testing::TempDir dir_;
  // Must stay below dir_: its initialiser reads dir_.path(), and members are built in declaration
  // order.
  base::testing::ScopedEnv xdg_{"XDG_CACHE_HOME", dir_.path().c_str()};
  std::shared_ptr<Store> store_;
  std::shared_ptr<log::testing::SharedCaptureHandler> capture_;
  std::shared_ptr<acp::Catalog> agent_catalog_;
  std::shared_ptr<CustomACPAgentHandler> handler_;
  // Atomic because on_change runs while requests are handled, and one test sends several in
  // parallel.
  std::atomic<int> changes_{0};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
};

// Each group of bodies gets one field further than the last, which pins the order of the checks:
// {"name": "ab"} lacks three fields and is told only about display_name.
TEST_F(CustomACPAgentRoutesTest, ValidationInOrder) {
  const std::string pattern =
      "name must be 2-64 characters using lowercase letters, numbers, dots, underscores, or "
      "hyphens";
  // The first five fail in decoding, before any field is validated: {"name": "ab", "args": "x"}
  // also lacks display_name, yet the wrong type of args decides the answer. Further down, "a" is
  // one character too short, 65 letters are one too many, and "NPX" shows that the channel is
  // matched by case.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "invalid request body"},
      {"{", "invalid request body"},
      {R"({"name": 5})", "invalid request body"},
      {R"({"name": "ab", "args": "x"})", "invalid request body"},
      {R"({"name": "ab", "env_vars": {"A": 1}})", "invalid request body"},
      {R"({"name": "  "})", "name is required"},
      {R"({"name": "a"})", pattern},
      {R"({"name": "Abc"})", pattern},
      {R"({"name": ".abc"})", pattern},
      {R"({"name": "-abc"})", pattern},
      {R"({"name": "a/b"})", pattern},
      {R"({"name": ")" + std::string(65, 'a') + R"("})", pattern},
      {R"({"name": "ab"})", "display_name is required"},
      {R"({"name": "ab", "display_name": "x"})", "command is required"},
      {R"({"name": "ab", "display_name": "x", "command": "sh"})",
       "runtime_channel must be one of [npx, uvx, binary]"},
      {R"({"name": "ab", "display_name": "x", "command": "sh", "runtime_channel": "auto"})",
       "runtime_channel must be one of [npx, uvx, binary]"},
      {R"({"name": "ab", "display_name": "x", "command": "sh", "runtime_channel": "NPX"})",
       "runtime_channel must be one of [npx, uvx, binary]"},
  };
  for (const auto& [body, want] : cases) {
    const CustomAnswer a = call("POST", "/api/acp/custom-agents", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body.value("error", ""), want) << body;
  }
  // 64 characters and surrounding blanks pass.
  const std::string long_name(64, 'a');
  // The name is sent as 66 characters and is 64 after trimming, so the length must be measured on
  // the trimmed text; " npx " likewise has to be trimmed before it is compared.
  EXPECT_EQ(
      call("POST", "/api/acp/custom-agents",
           R"({"name": " )" + long_name +
               R"( ", "display_name": " X ", "runtime_channel": " npx ", "command": " pkg "})")
          .status,
      201);
  // A count of one also proves that none of the refused bodies above left a row behind.
  EXPECT_EQ(call("GET", "/api/acp/custom-agents").body.size(), 1u);
}

TEST_F(CustomACPAgentRoutesTest, ConflictsInOrder) {
  const LocalLLMProvider lab{
      .id = "lab", .display_name = "Lab", .base_url = "http://127.0.0.1:1/v1"};
  // Planted through the store, so only the local LLM table knows "lab". The other two names are in
  // no table of this fresh database, and their 409 has to come from the agent catalog.
  ASSERT_TRUE(store_->CreateLocalLLMProvider(base::Context::Background(), &lab));
  const std::pair<std::string, std::string> cases[] = {
      {"lab", "provider \"lab\" already exists as a local LLM provider"},
      {"claude-acp", "ACP provider \"claude-acp\" already exists"},
      {"kiro-cli", "ACP provider \"kiro-cli\" already exists"},
  };
  for (const auto& [name, want] : cases) {
    const CustomAnswer a = call("POST", "/api/acp/custom-agents", agent(name));
    EXPECT_EQ(a.status, 409) << name;
    EXPECT_EQ(a.body.value("error", ""), want);
  }
  EXPECT_EQ(call("POST", "/api/acp/custom-agents", agent("mine")).status, 201);
  // The first create has already put "mine" into the catalog, so this clash reads the same as one
  // with a built-in agent.
  const CustomAnswer again = call("POST", "/api/acp/custom-agents", agent("mine"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body.value("error", ""), "ACP provider \"mine\" already exists");
  // Without the agent catalog the store's uniqueness answers the same.
  auto h = CustomACPAgentHandlers(
      std::make_shared<CustomACPAgentHandler>(CustomACPAgentHandlerOptions{.store = store_}));
  // This handler shares store_, where "mine" already is, but has neither catalog nor on_change;
  // both must be optional for the create to get as far as the store.
  ASSERT_TRUE(router_.Handle("POST /bare", h["Create"]));
  const CustomAnswer store_clash = call("POST", "/bare", agent("mine"));
  EXPECT_EQ(store_clash.status, 409);
  EXPECT_EQ(store_clash.body.value("error", ""), "ACP provider \"mine\" already exists");
}

// The test never calls a sync itself: whatever the catalog shows after a route answered was put
// there by that route.
TEST_F(CustomACPAgentRoutesTest, LifecycleResyncsTheCatalog) {
  // An empty table must answer an array and not null. Only the start is compared, so a trailing
  // newline does not matter.
  EXPECT_EQ(call("GET", "/api/acp/custom-agents").raw.find("[]"), 0u);
  const CustomAnswer created = call(
      "POST", "/api/acp/custom-agents",
      R"({"name": "pkg-agent", "display_name": "P", "runtime_channel": "npx", "command": "@x/agent",
          "args": [" ", "--acp "], "env_vars": {" ": "gone", "MODE": " spaced "}})");
  ASSERT_EQ(created.status, 201) << created.raw;
  // Arguments are trimmed and blank ones dropped: [" ", "--acp "] becomes ["--acp"]. An
  // environment entry with a blank name goes too, but values keep their spaces, since these may be
  // meant.
  EXPECT_EQ(created.body["args"], Json::array({"--acp"}));
  EXPECT_EQ(created.body["env_vars"], (Json{{"MODE", " spaced "}}));
  auto p = agent_catalog_->GetProvider("pkg-agent");
  ASSERT_TRUE(p);
  // For the npx channel the launcher becomes the command and the stored command its first
  // argument, so this agent runs as: npx @x/agent --acp.
  EXPECT_EQ(p->command, "npx");
  EXPECT_EQ(p->args, (std::vector<std::string>{"@x/agent", "--acp"}));
  EXPECT_EQ(p->source, "custom");
  EXPECT_TRUE(p->is_custom);

  const CustomAnswer updated =
      call("PUT", "/api/acp/custom-agents/pkg-agent",
           R"({"name": "other", "display_name": "Q", "runtime_channel": "binary",
                                  "command": "sh"})");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  // The name in the path wins over "other" in the body, so an update cannot rename an agent. With
  // the binary channel the stored command is run directly, without a launcher.
  EXPECT_EQ(updated.body["name"], "pkg-agent");
  EXPECT_EQ(agent_catalog_->GetProvider("pkg-agent")->command, "sh");
  EXPECT_FALSE(agent_catalog_->HasProvider("other"));
  // The body is valid here, so the 404 is due to the unknown name alone. The next body is valid
  // JSON but no object, which counts as undecodable.
  EXPECT_EQ(call("PUT", "/api/acp/custom-agents/nope", agent("x")).status, 404);
  EXPECT_EQ(call("PUT", "/api/acp/custom-agents/pkg-agent", "[1]").status, 400);

  // The configuration now names the agent as default provider and in the enabled list; deleting
  // the agent has to clear both and leave "claude-acp" enabled.
  UpdateAppConfigRequest cfg{.default_provider = "pkg-agent", .default_model = "m1"};
  cfg.enabled_acp_providers = std::vector<std::string>{"pkg-agent", "claude-acp"};
  ASSERT_TRUE(store_->UpdateAppConfig(base::Context::Background(), cfg));

  EXPECT_EQ(call("DELETE", "/api/acp/custom-agents/pkg-agent").status, 204);
  const CustomAnswer gone = call("DELETE", "/api/acp/custom-agents/pkg-agent");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body.value("error", ""), "custom ACP agent not found");
  EXPECT_FALSE(agent_catalog_->HasProvider("pkg-agent"));
  const AppConfigResponse after = store_->GetAppConfig(base::Context::Background());
  EXPECT_NE(after.default_provider, "pkg-agent");
  ASSERT_TRUE(after.enabled_acp_providers);
  EXPECT_EQ(*after.enabled_acp_providers, std::vector<std::string>{"claude-acp"});
  // Three stored changes: the create, the successful update and the first delete. The refused
  // updates (404 and 400) and the second delete changed nothing and must not call back.
  EXPECT_EQ(changes_.load(), 3);
}

TEST_F(CustomACPAgentRoutesTest, SecretValuesAreMaskedAndKeptOnUpdate) {
  const std::string secret = "sk-very-secret-9911";
  const CustomAnswer created =
      call("POST", "/api/acp/custom-agents",
           agent("sec", R"( "env_vars": {"API_Key": ")" + secret +
                            R"(", "github_token": "t1", "MODE": "fast"},)"));
  ASSERT_EQ(created.status, 201) << created.raw;
  // Searches the raw text, so the secret would be found under whatever member it slipped out.
  EXPECT_EQ(created.raw.find(secret), std::string::npos);
  EXPECT_EQ(created.body["env_vars"]["API_Key"], "********");
  EXPECT_EQ(created.body["env_vars"]["MODE"], "fast");
  EXPECT_EQ(call("GET", "/api/acp/custom-agents").raw.find(secret), std::string::npos);

  // The mask sent back keeps the stored value, whichever value it masks; a
  // new value replaces it; a mask with nothing stored behind it is dropped.
  const CustomAnswer updated =
      call("PUT", "/api/acp/custom-agents/sec",
           R"({"display_name": "S", "runtime_channel": "binary", "command": "sh",
               "env_vars": {"API_Key": "********", "github_token": "t2", "MODE": "********",
                            "NEW_TOKEN": "********", "NEW_MODE": "********"}})");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  // Read from the store because the HTTP answer would show the mask again and could not tell a
  // kept secret from a stored "********".
  auto stored = store_->GetCustomACPAgent(base::Context::Background(), "sec");
  ASSERT_TRUE(stored);
  // API_Key gets its old value back, github_token goes from t1 to t2, and MODE keeps "fast"
  // although it was never shown masked. The two NEW_ entries had nothing stored and are gone.
  EXPECT_EQ(stored->env_vars, (std::map<std::string, std::string>{
                                  {"API_Key", secret}, {"github_token", "t2"}, {"MODE", "fast"}}));
  auto p = agent_catalog_->GetProvider("sec");
  ASSERT_TRUE(p);
  // The catalog must hold the real value in NAME=value form; a mask here would be handed to the
  // agent as its key.
  EXPECT_NE(std::ranges::find(p->env_vars, "API_Key=" + secret), p->env_vars.end());

  // A new agent made from another's read: the masks stand for nothing.
  const CustomAnswer copied =
      call("POST", "/api/acp/custom-agents",
           agent("copy", R"( "env_vars": {"API_Key": "********", "MODE": "********", "A": "b"},)"));
  ASSERT_EQ(copied.status, 201) << copied.raw;
  auto copy = store_->GetCustomACPAgent(base::Context::Background(), "copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->env_vars, (std::map<std::string, std::string>{{"A", "b"}}));
}

TEST_F(CustomACPAgentRoutesTest, SyncSkipsReservedNamesAndConcurrentChangesEndOnTheTable) {
  // A stored agent that a catalog agent now shadows is skipped.
  CustomACPAgent shadow{.name = "claude-acp",
                        .display_name = "C",
                        .runtime_channel = "binary",
                        .command = "sh",
                        .created_at = NowUTC(),
                        .updated_at = NowUTC()};
  // Written straight to the store, because the create route answers 409 for this name.
  ASSERT_TRUE(store_->CreateCustomACPAgent(base::Context::Background(), shadow));
  // A skipped row is logged and is no error: the sync still succeeds, so one bad row cannot keep
  // the other agents out.
  ASSERT_TRUE(syncCustomACPAgents(base::Context::Background(), *store_, agent_catalog_.get(),
                                  log::Logger(capture_)));
  EXPECT_TRUE(Logged("skipping custom ACP agent with reserved provider name"));
  // The source is still "registry", so the stored row did not replace the catalog's own entry.
  EXPECT_EQ(agent_catalog_->GetProvider("claude-acp")->source, "registry");

  // A row stored with a NUL in its command (before the routes refused one)
  // never reaches the catalog: what would run is not what is shown.
  CustomACPAgent poisoned{.name = "poisoned",
                          .display_name = "P",
                          .runtime_channel = "binary",
                          .command = std::string("node\0touch", 10),
                          .created_at = NowUTC(),
                          .updated_at = NowUTC()};
  // The explicit length of 10 (4 + 1 + 5) keeps the NUL and what follows it; built from the bare
  // literal, the string would end at "node" and be valid.
  ASSERT_TRUE(store_->CreateCustomACPAgent(base::Context::Background(), poisoned));
  ASSERT_TRUE(syncCustomACPAgents(base::Context::Background(), *store_, agent_catalog_.get(),
                                  log::Logger(capture_)));
  EXPECT_TRUE(Logged("skipping invalid custom ACP agent"));
  EXPECT_FALSE(agent_catalog_->HasProvider("poisoned"));

  // Each re-sync hands over a whole list, so order matters. If one request listed {a0}, another
  // then listed and applied {a0, a1}, and the first applied its list last, a1 would vanish.
  // Serialised re-syncs rule that out.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      // `i` is captured by value because the loop moves on while the threads run. "a0" to "a7" are
      // distinct and just reach the two-character minimum, so every create should succeed.
      EXPECT_EQ(call("POST", "/api/acp/custom-agents", agent("a" + std::to_string(i))).status, 201);
    });
  }
  // After the joins all eight answers are in, and each route syncs before it answers, so the
  // catalog can be checked without waiting.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(agent_catalog_->HasProvider("a" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace velmora::api
