// Model providers through the real `velmora api` process: a developer signs
// in, saves a local OpenAI-compatible provider pointing at the loopback model
// fake, and has the model catalog fetched from the loopback catalog fake;
// then the same database, opened again, routes the provider to the "llm"
// family at the fake's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/providers/provider_policy_ports.h"
#include "api/store/sqlite/sqlite_store.h"
#include "app/servergraph/provider_services.h"
#include "base/context.h"
#include "base/http/client/client.h"
#include "base/log/log.h"
#include "base/subprocess.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr const char* kKey = "sk-lab-gpu-integration-5150";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Fake = testing::PythonFake;

// One HTTP answer of the server, its body parsed when it is JSON.
struct LLMAnswer {
  int status = 0;
  std::string raw;
  Json body;
};

class LLMProvidersProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velmora-llm-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ASSERT_TRUE(catalog_.Start("lexmar_catalog.py"));
    ASSERT_TRUE(models_.Start("model_apis.py"));
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid(), SIGKILL);
      (void)server_->Wait(base::Context::Background());
    }
    fs::remove_all(home_);
  }

  void startServer() {
    port_ = testing::StartApi(home_,
                              {"XDG_CACHE_HOME=" + (home_ / "cache").string(),
                               "VELMORA_LEXMAR_URL=" + catalog_.base + "/api.json"},
                              {}, server_);
    ASSERT_NE(port_, 0);
  }

  int stopServer() {
    ::kill(server_->pid(), SIGTERM);
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto exit = server_->Wait(ctx);
    cancel();
    server_.reset();
    return exit ? exit->code : -1;
  }

  LLMAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                 bool with_token = true) {
    http::ClientRequest req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (with_token && !token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client_.Fetch(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    return {got->status, got->body, Json::parse(got->body, nullptr, false)};
  }

  Json catalogRequests() {
    auto got = client_.Fetch(base::Context::Background(),
                             {.url = catalog_.base + "/_fake/requests"}, 1 << 20);
    return got ? Json::parse(got->body) : Json::array();
  }

  fs::path home_;
  Fake catalog_;
  Fake models_;
  std::unique_ptr<base::Subprocess> server_;
  int port_ = 0;
  std::string token_;
  http::Client client_;
};

TEST_F(LLMProvidersProcessTest, LocalProviderAndCatalogCheckThroughTheServer) {
  const std::string catalog_body =
      R"({"acme": {"api": "https://api.acme.test/v1", "env": ["ACME_KEY"],)"
      R"( "npm": "@ai-sdk/openai-compatible", "models": {"a": {"tool_call": true}}}})";
  auto set = client_.Fetch(base::Context::Background(),
                           {.method = "POST",
                            .url = catalog_.base + "/_fake/set",
                            .body = Json{{"body", catalog_body}, {"etag", "\"catalog-1\""}}.dump()},
                           1 << 20);
  ASSERT_TRUE(set && set->status == 200);
  ASSERT_NO_FATAL_FAILURE(startServer());

  LLMAnswer start = call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
  ASSERT_EQ(start.status, 200) << start.raw;
  token_ = start.body.value("session_token", "");
  ASSERT_FALSE(token_.empty());

  const std::string base_url = models_.base + "/v1";
  const std::string create = Json{{"id", "lab-gpu"},
                                  {"display_name", "Lab GPU"},
                                  {"base_url", base_url + "/"},
                                  {"api_key", kKey},
                                  {"models", {{{"id", "qwen"}, {"display_name", "Qwen"}}}}}
                                 .dump();
  EXPECT_EQ(call("POST", "/api/llm/local-providers", create, false).status, 401);
  LLMAnswer created = call("POST", "/api/llm/local-providers", create);
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["base_url"], base_url);
  EXPECT_THAT(created.raw, Not(HasSubstr(kKey)));

  LLMAnswer listed = call("GET", "/api/llm/local-providers");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["id"], "lab-gpu");
  EXPECT_FALSE(listed.body[0].contains("api_key"));
  EXPECT_THAT(listed.raw, Not(HasSubstr(kKey)));

  LLMAnswer again = call("POST", "/api/llm/local-providers", create);
  EXPECT_EQ(again.status, 409);

  // The catalog check: a forced check fetches, the next one gets 304.
  LLMAnswer first = call("POST", "/api/llm/registry/check-updates", R"({"force": true})");
  ASSERT_EQ(first.status, 200) << first.raw;
  // The start-up check of the refresh task may hold the coordinator for a
  // moment; a forced check then reports it running and is asked again.
  while (first.body["source"] == "none") {
    first = call("POST", "/api/llm/registry/check-updates", R"({"force": true})");
  }
  EXPECT_EQ(first.body["source"], "network");
  LLMAnswer second = call("POST", "/api/llm/registry/check-updates", R"({"force": true})");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body["source"], "network");
  EXPECT_EQ(second.body["registry_changed"], false);
  Json reqs = catalogRequests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.back()["headers"].value("if-none-match", ""), "\"catalog-1\"");
  EXPECT_EQ(slurp(home_ / "cache/velmora/llm/lexmar/registry.json"), catalog_body);
  EXPECT_EQ(call("POST", "/api/llm/registry/check-updates", "[").status, 400);

  EXPECT_EQ(stopServer(), 0);

  // The key is nowhere in the database files.
  const fs::path data = home_ / ".velmora-dev";
  std::string all;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.is_regular_file()) all += slurp(entry.path());
  }
  EXPECT_THAT(all, HasSubstr("lab-gpu"));
  EXPECT_THAT(all, Not(HasSubstr(kKey)));

  // The same database, opened again: the start-up fill gives the provider's
  // adapter configuration and the policy routes it as a local model.
  fs::path db;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().extension() == ".db") db = entry.path();
  }
  ASSERT_FALSE(db.empty());
  auto opened = api::NewSQLiteStore(db.string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<api::Store> store(std::move(*opened));
  llm::LexmarCatalog catalog({});
  catalog.LoadStartup();
  std::vector<llm::AdapterConfig> configs =
      servergraph::loadCredentials(*store, log::Default(), catalog);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].provider, "lab-gpu");
  EXPECT_EQ(configs[0].base_url, base_url);
  EXPECT_EQ(configs[0].api_key, kKey);
  providerpolicy::Service policy = api::NewAPIProviderPolicy({.store = store});
  auto routed =
      api::routeAnyProviderWithPolicy(base::Context::Background(), &policy, "lab-gpu", "qwen");
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->family, "llm");
  EXPECT_EQ(routed->privacy_class, "local_only");
  EXPECT_EQ(routed->transport_hint, "http");
  (void)store->Close();
}

TEST_F(LLMProvidersProcessTest, WithoutCatalogAddressNothingIsFetched) {
  // A server without VELMORA_LEXMAR_URL: checks answer at once.
  port_ = testing::StartApi(home_, {}, {}, server_);
  ASSERT_NE(port_, 0);
  LLMAnswer start = call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
  token_ = start.body.value("session_token", "");
  ASSERT_FALSE(token_.empty()) << start.raw;
  LLMAnswer check = call("POST", "/api/llm/registry/check-updates", "");
  ASSERT_EQ(check.status, 200) << check.raw;
  EXPECT_EQ(check.body["source"], "error");
  EXPECT_EQ(check.body["error"], "model catalog address not configured");
  EXPECT_TRUE(catalogRequests().empty());
  EXPECT_EQ(stopServer(), 0);
}

}  // namespace
}  // namespace velmora
