// The providers listing through a real HTTP server on loopback, over a real
// SQLite file and an agent catalog whose overlay carries an
// installable binary agent.
#include "api/providers/providers_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/providers/custom_acp_agents_handler.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Describes one agent that can be installed but not yet run: its command is not expected on the
// search path. The download entry is filed under the running platform's key, so the agent is
// installable on whichever machine runs the test.
std::string overlay() {
  const std::string platform(acp::RunningPlatformKey());
  return R"({"providers": [{"name": "bin-agent", "display_name": "Bin", "runtime_channel": "binary",
      "command": "velmora-absent-agent-program", "version": "3.0", "source": "velmora",
      "install_managed": true, "icon_url": "https://x/icon.svg",
      "env_vars": {"MODE": "fast", "SERVICE_TOKEN": "tok-hidden-77"},
      "distribution": {")" +
         platform + R"(": {"url": "https://example.invalid/bin.tar.gz"}}}]})";
}

// Serves the handler from a real server while the tests change the store and the agent catalog
// directly. Since the handler works afresh on each request, calling list() again after a change
// shows its effect.
class ProvidersListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewSQLiteStore((fs::path(dir_.path()) / "velmora.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<Store>(std::move(*store));
    // The text is kept in a member declared before the catalog, so it outlives the catalog built
    // from it.
    overlay_ = overlay();
    agent_catalog_ =
        std::make_shared<acp::Catalog>(acp::CatalogOptions{.cache_dir = "", .overlay = overlay_});
    catalog_ = std::make_shared<llm::LexmarCatalog>(llm::LexmarCatalogOptions{});
    ASSERT_TRUE(
        router_.Handle("GET /api/providers", ProvidersHandler(agent_catalog_, store_, catalog_)));
    // Port 0 lets the system pick a free port, which list() then asks the server for.
    auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(router_.AsHandler());
  }
  void TearDown() override {
    // The server goes first, so that no request is still using the store when it is closed. The
    // store may be null here, because TearDown also runs after a failed assertion in SetUp.
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // Fetches the listing and keeps its unparsed body in raw_ for text searches. The checks are
  // EXPECT because ASSERT needs a function returning void; a failed fetch or parse gives back an
  // empty value.
  Json list() {
    http::ClientRequest req{
        .method = "GET",
        .url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/providers"};
    auto got = client_.Fetch(base::Context::Background(), req, 4 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    EXPECT_EQ(got->status, 200) << got->body;
    raw_ = got->body;
    auto j = base::ParseJSON(got->body);
    return j ? *j : Json();
  }
  // Returns a copy of the agent's entry, or a null value if no agent has that name. The listing
  // must contain "acp", since operator[] on a const object does not add a missing key.
  static Json agent(const Json& listing, const std::string& name) {
    for (const Json& a : listing["acp"]) {
      if (a["name"] == name) return a;
    }
    return {};
  }
  void addCustom(const std::string& name, const std::string& command, const std::string& icon) {
    CustomACPAgent a{.name = name,
                     .display_name = name,
                     .runtime_channel = "binary",
                     .command = command,
                     .icon_url = icon,
                     .created_at = NowUTC(),
                     .updated_at = NowUTC()};
    // Storing the agent is not enough: the listing walks the agent catalog's registry, so the
    // stored agents must be synced into it as well.
    ASSERT_TRUE(store_->CreateCustomACPAgent(base::Context::Background(), a));
    ASSERT_TRUE(
        syncCustomACPAgents(base::Context::Background(), *store_, agent_catalog_.get(), {}));
  }
  void enabled(std::optional<std::vector<std::string>> names) {
    UpdateAppConfigRequest req;
    req.enabled_acp_providers = std::move(names);
    ASSERT_TRUE(store_->UpdateAppConfig(base::Context::Background(), req));
  }

  base::testing::TempDir dir_;
  // Must stay below dir_, whose path it reads, as members are initialised in the order they are
  // declared. The variable is thus set before SetUp creates the catalog.
  base::testing::ScopedEnv xdg_{"XDG_CACHE_HOME", dir_.path().c_str()};
  std::string overlay_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<acp::Catalog> agent_catalog_;
  std::shared_ptr<llm::LexmarCatalog> catalog_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
  // Holds the body of the latest list() call only, so a search in it must come before the next
  // call.
  std::string raw_;
};

TEST_F(ProvidersListingTest, LLMProvidersThenLocalOnes) {
  const auto supported = catalog_->SupportedProviders();
  Json got = list();
  // With no local provider stored, the list matches the catalog in both size and order; the
  // provider added below must then appear after them.
  ASSERT_EQ(got["llm"].size(), supported.size());
  for (size_t i = 0; i < supported.size(); ++i)
    EXPECT_EQ(got["llm"][i]["name"], supported[i].def.name);

  const LocalLLMProvider lab{.id = "lab",
                             .display_name = "Lab",
                             .base_url = "http://127.0.0.1:11434/v1",
                             .api_key = "sk-local-hidden-5",
                             .models = {{.id = "qwen"}}};
  ASSERT_TRUE(store_->CreateLocalLLMProvider(base::Context::Background(), &lab));
  got = list();
  ASSERT_EQ(got["llm"].size(), supported.size() + 1);
  const Json& local = got["llm"].back();
  EXPECT_EQ(local["name"], "lab");
  EXPECT_EQ(local["description"], "Local OpenAI-compatible model provider");
  // The model was stored without a display name, and the listing does not put its id there.
  EXPECT_EQ(local["models"], Json::parse(R"([{"id": "qwen", "display_name": ""}])"));
  ASSERT_EQ(local["config_keys"].size(), 1u);
  EXPECT_EQ(local["config_keys"][0]["name"], "base_url");
  EXPECT_EQ(local["config_keys"][0]["default"], "http://127.0.0.1:11434/v1");
  EXPECT_FALSE(local.contains("doc_link"));
  // Searching the whole body finds the key wherever it might appear, not just in the expected
  // fields.
  EXPECT_EQ(raw_.find("sk-local-hidden-5"), std::string::npos);
}

TEST_F(ProvidersListingTest, EnabledSetAbsentEmptyAndListed) {
  // The two agents differ in whether their command can be found: sh can, the other cannot. With no
  // list configured, that alone decides which one is enabled.
  addCustom("here", "sh", "");
  addCustom("gone", "velmora-absent-agent-program", "");
  Json got = list();  // absent: exactly the available agents
  EXPECT_TRUE(agent(got, "here")["enabled"]);
  EXPECT_FALSE(agent(got, "gone")["enabled"]);
  EXPECT_FALSE(agent(got, "gone")["available"]);  // listed, not left out
  // Whether this agent can run depends on the machine, so the test compares the two fields instead
  // of expecting a fixed value.
  EXPECT_TRUE(agent(got, "claude-acp")["enabled"] == agent(got, "claude-acp")["available"]);

  // A list stored empty (its last name pruned) enables nothing.
  enabled(std::vector<std::string>{"gone"});
  ASSERT_TRUE(store_->PruneACPProviderReferences(base::Context::Background(), "gone"));
  // The list must still be present after its last name is pruned. If it became absent, the handler
  // would fall back to the available agents and "here" would be enabled again.
  ASSERT_TRUE(store_->GetAppConfig(base::Context::Background()).enabled_acp_providers);
  got = list();
  for (const Json& a : got["acp"]) EXPECT_FALSE(a["enabled"]) << a["name"];

  enabled(std::vector<std::string>{"gone"});
  got = list();
  // Enabled follows the configured list alone: "gone" is enabled though it cannot run, and "here"
  // is not, though it can.
  EXPECT_TRUE(agent(got, "gone")["enabled"]);
  EXPECT_FALSE(agent(got, "here")["enabled"]);
}

TEST_F(ProvidersListingTest, AgentFieldsIconsAndInstallState) {
  addCustom("pic", "sh", "https://x/p.png");
  addCustom("plain", "sh", "");
  Json got = list();
  // The stored address only causes the key to appear. The path shown is built from the agent's
  // source and name.
  EXPECT_EQ(agent(got, "pic")["icon_url"], "/api/icons/acp/custom/pic");
  EXPECT_FALSE(agent(got, "plain").contains("icon_url"));
  EXPECT_EQ(agent(got, "bin-agent")["icon_url"], "/api/public/acp/icons/bin-agent");
  EXPECT_TRUE(agent(got, "plain")["run_args"].is_array());
  // The command was stored as plain "sh" but is listed with its full path. Only the ending is
  // checked, because the directory differs between machines.
  EXPECT_TRUE(agent(got, "plain")["run_command"].get<std::string>().ends_with("/sh"));

  const Json claude = agent(got, "claude-acp");
  EXPECT_EQ(claude["source"], "registry");
  EXPECT_EQ(claude["run_command"], "npx");
  EXPECT_EQ(claude["workflow_agent_support"], "strict_provider");
  EXPECT_TRUE(claude["supports_workflow_agents"]);
  // A generic candidate keeps its support text, but the flag checked next is true only for strict
  // support.
  EXPECT_EQ(agent(got, "plain")["workflow_agent_support"], "generic_mcp_candidate");
  EXPECT_FALSE(agent(got, "plain")["supports_workflow_agents"]);

  Json bin = agent(got, "bin-agent");
  EXPECT_FALSE(bin["available"]);
  EXPECT_EQ(bin["install_state"], "not_installed");
  EXPECT_EQ(bin["latest_version"], "3.0");
  // The handler was built without shared_server, so MODE stays readable and only the
  // secret-looking value is masked.
  EXPECT_EQ(bin["registry_env_vars"],
            Json::parse(R"({"MODE": "fast", "SERVICE_TOKEN": "********"})"));
  EXPECT_EQ(raw_.find("tok-hidden-77"), std::string::npos);

  // An installed binary agent counts as available though its command is
  // not on the search path.
  const fs::path root = fs::path(dir_.path()) / "velmora/acp";
  fs::create_directories(root / "installs");
  fs::create_directories(root / "bin");
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // permissions change. The next step makes it executable for its owner.
  std::ofstream(root / "bin/agent") << "#!/bin/sh\n";
  fs::permissions(root / "bin/agent", fs::perms::owner_all);
  std::ofstream(root / "installs/bin-agent.json") << Json{
      {"provider", "bin-agent"},
      {"version", "2.0"},
      {"channel", "binary"},
      {"platform", std::string(acp::RunningPlatformKey())},
      {"executable_path", (root / "bin/agent").string()},
      {"installed_at", "2026-01-02T03:04:05Z"}}.dump();
  // The running catalog picks up the new record without being rebuilt. Installed version 2.0
  // against the overlay's 3.0 gives update_available, and the command becomes the recorded
  // executable.
  bin = agent(list(), "bin-agent");
  EXPECT_TRUE(bin["available"]);
  EXPECT_EQ(bin["install_state"], "installed");
  EXPECT_EQ(bin["installed_version"], "2.0");
  EXPECT_TRUE(bin["update_available"]);
  EXPECT_EQ(bin["run_command"], (root / "bin/agent").string());
}

TEST(ResolveEnabledACPProvidersTest, PresentListIsKeptAsItIs) {
  // The spaces show that configured names are not trimmed. A null catalog does no harm here, and
  // with no list either, the result is empty.
  EXPECT_EQ(resolveEnabledACPProviders(std::vector<std::string>{" a "}, nullptr),
            std::vector<std::string>{" a "});
  EXPECT_TRUE(resolveEnabledACPProviders(std::vector<std::string>{}, nullptr).empty());
  EXPECT_TRUE(resolveEnabledACPProviders(std::nullopt, nullptr).empty());
}

}  // namespace
}  // namespace velmora::api
