// The provider key routes through a real HTTP server on loopback over a real
// SQLite database; keys are proved against a loopback stand-in of the
// provider's model listing.
#include "api/providers/credentials_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using storage::testing::MustExec;

constexpr const char* kBuiltins =
    "invalid provider: must be one of [anthropic, openai, google, openrouter, zai, groq]";

struct CredentialsAnswer {
  int status = 0;
  Json body;
  std::string raw;
};

class CredentialsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider: 200 for "Bearer good-*", 401 otherwise; /slow never
    // answers within the handler's bound.
    ASSERT_TRUE(provider_router_.Handle(
        "GET /v1/models", [this](http::ResponseWriter& w, http::Request& r) {
          ++provider_calls_;
          std::string auth(r.headers.Get("Authorization"));
          w.WriteHeader(auth.starts_with("Bearer good-") ? 200 : 401);
        }));
    ASSERT_TRUE(provider_router_.Handle("GET /slow", [](http::ResponseWriter& w, http::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      w.WriteHeader(200);
    }));
    auto provider = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(provider) << provider.error().message();
    provider_ = std::move(*provider);
    provider_->Serve(provider_router_.AsHandler());
    def_ = *llm::FindProviderDef("openai");
    def_.validation_url = "http://127.0.0.1:" + std::to_string(provider_->port()) + "/v1/models";
    slow_def_ = *llm::FindProviderDef("groq");
    slow_def_.validation_url = "http://127.0.0.1:" + std::to_string(provider_->port()) + "/slow";

    auto store = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<Store>(std::move(*store));
    registry_ = std::make_shared<llm::AdapterRegistry>(
        std::vector<llm::AdapterConfig>{},
        [this](const base::Context& ctx, const std::string& id, bool on) {
          store_->SetProviderConfigured(ctx, id, on);
        },
        nullptr);
    handler_ = std::make_shared<CredentialsHandler>(CredentialsHandlerOptions{
        .registry = registry_,
        .store = store_,
        .validation_timeout = std::chrono::milliseconds(400),
        .builtin_def = [this](std::string_view id) -> const llm::ProviderDef* {
          if (id == "openai") return &def_;
          if (id == "groq") return &slow_def_;
          return llm::FindProviderDef(id);
        }});
    auto handlers = CredentialsHandlers(handler_);
    ASSERT_TRUE(router_.Handle("POST /api/credentials/{provider}", handlers["SetCredential"]));
    ASSERT_TRUE(router_.Handle("DELETE /api/credentials/{provider}", handlers["DeleteCredential"]));
    auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(router_.AsHandler());
  }
  void TearDown() override {
    server_.reset();
    provider_.reset();
    if (store_) (void)store_->Close();
  }

  CredentialsAnswer call(const std::string& method, const std::string& provider,
                         const std::string& body) {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                                   "/api/credentials/" + provider,
                            .body = body};
    auto got = client_.Fetch(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    CredentialsAnswer a{.status = got->status, .raw = got->body};
    if (auto parsed = base::ParseJSON(got->body)) a.body = std::move(*parsed);
    return a;
  }
  CredentialsAnswer post(const std::string& provider, const std::string& key) {
    return call("POST", provider, Json{{"api_key", key}}.dump());
  }
  bool configured(const std::string& id) {
    return store_->GetAppConfig(base::Context::Background()).api_configured[id];
  }

  storage::testing::TempDatabase tdb_;
  http::Router provider_router_;
  std::unique_ptr<http::Server> provider_;
  std::atomic<int> provider_calls_{0};
  llm::ProviderDef def_, slow_def_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<llm::AdapterRegistry> registry_;
  std::shared_ptr<CredentialsHandler> handler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
};

TEST_F(CredentialsHandlerTest, RefusedBeforeTheProviderIsAsked) {
  struct Case {
    const char* method;
    const char* provider;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "NotAProvider", R"({"api_key":"good-1"})", 400, kBuiltins},
      {"POST", "OpenAI", R"({"api_key":"good-1"})", 400, kBuiltins},
      {"POST", "--openai", R"({"api_key":"good-1"})", 400, kBuiltins},
      {"DELETE", "OpenAI", "", 400, kBuiltins},
      {"POST", "openai", "not json", 400, "invalid request body"},
      {"POST", "openai", R"({"api_key": 42})", 400, "invalid request body"},
      {"POST", "openai", R"([1, 2])", 400, "invalid request body"},
      {"POST", "openai", R"({"api_key": ""})", 400, "api_key is required"},
      {"POST", "openai", "{}", 400, "api_key is required"},
  };
  for (const Case& c : cases) {
    CredentialsAnswer a = call(c.method, c.provider, c.body);
    EXPECT_EQ(a.status, c.status) << c.provider << " " << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.provider << " " << c.body;
  }
  EXPECT_EQ(provider_calls_.load(), 0);
}

TEST_F(CredentialsHandlerTest, AProvedKeyIsSavedSealedAndLiveARefusedOneChangesNothing) {
  CredentialsAnswer ok = post("openai", "good-1");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, (Json{{"provider", "openai"}, {"validated", true}}));
  EXPECT_EQ(registry_->ProviderAPIKey("openai"), "good-1");
  EXPECT_TRUE(configured("openai"));
  EXPECT_EQ(*store_->GetCredential(base::Context::Background(), "openai"), "good-1");

  // A blank key is not "missing": the provider judges it.
  CredentialsAnswer bad = post("openai", "   ");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body.value("error", ""),
            "invalid OpenAI API key: authentication failed (HTTP 401)");
  EXPECT_EQ(bad.raw.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(registry_->ProviderAPIKey("openai"), "good-1");
  EXPECT_EQ(*store_->GetCredential(base::Context::Background(), "openai"), "good-1");

  CredentialsAnswer slow = post("groq", "good-2");
  EXPECT_EQ(slow.status, 422);
  EXPECT_EQ(slow.body.value("error", ""), "Groq API validation timed out");
  EXPECT_FALSE(configured("groq"));
}

TEST_F(CredentialsHandlerTest, AFailedSaveAnswers500AndKeepsThePreviousKeyLive) {
  ASSERT_EQ(post("openai", "good-old").status, 200);
  MustExec(*tdb_.db(),
           "CREATE TRIGGER refuse_credential BEFORE UPDATE ON settings "
           "WHEN NEW.key = 'credential:openai' BEGIN SELECT RAISE(ABORT, 'disk full'); END",
           {});
  CredentialsAnswer a = post("openai", "good-new");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.value("error", ""), "failed to save credential");
  EXPECT_EQ(registry_->ProviderAPIKey("openai"), "good-old");
  EXPECT_EQ(*store_->GetCredential(base::Context::Background(), "openai"), "good-old");
}

TEST_F(CredentialsHandlerTest, DeleteIsIdempotent) {
  ASSERT_EQ(post("openai", "good-1").status, 200);
  for (int i = 0; i < 2; ++i) {
    CredentialsAnswer a = call("DELETE", "openai", "");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.raw.substr(0, a.raw.find_last_not_of('\n') + 1),
              R"({"provider":"openai","removed":true})");
  }
  EXPECT_EQ(registry_->ProviderAPIKey("openai"), "");
  EXPECT_FALSE(configured("openai"));
  EXPECT_FALSE(store_->GetCredential(base::Context::Background(), "openai").has_value());
  EXPECT_EQ(call("DELETE", "zai", "").status, 200);  // never had a key
}

}  // namespace
}  // namespace velmora::api
