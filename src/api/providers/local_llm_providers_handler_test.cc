// The local provider routes through a real HTTP server on loopback, over a
// real SQLite database file.
#include "api/providers/local_llm_providers_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// A long, distinctive value, so a substring search of answers and database files cannot match by
// chance.
constexpr const char* kSecretKey = "sk-local-very-secret-4242";

// One answer kept in two forms: `body` for looking at members, `raw` for byte-exact checks such as
// the trailing newline or the absence of a key. A status of 0 means the request itself failed.
struct LocalAnswer {
  int status = 0;
  Json body;
  std::string raw;
};

// Each test gets its own directory, database, registry and server. Requests go through call() over
// HTTP, while store_ and registry_ are read directly to check what a request left behind,
// including keys that the answers leave out.
class LocalProvidersRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = (std::filesystem::path(dir_.path()) / "velmora.db").string();
    auto store = NewSQLiteStore(db_path_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<Store>(std::move(*store));
    // The registry starts with no configurations, so whatever a test finds in it came through the
    // routes. The callback records the last on/off state reported for each provider id.
    registry_ = std::make_shared<llm::AdapterRegistry>(
        std::vector<llm::AdapterConfig>{},
        [this](const base::Context&, const std::string& id, bool on) {
          std::lock_guard lock(flags_mu_);
          flags_[id] = on;
        },
        nullptr);
    // No agent catalog and no reserved agent names are given, so an agent clash in these tests has
    // to come from the store.
    handler_ = std::make_shared<LocalLLMProvidersHandler>(LocalLLMProvidersHandlerOptions{
        .store = store_, .registry = registry_, .on_change = [this] { ++changes_; }});
    auto handlers = LocalLLMProvidersHandlers(handler_);
    ASSERT_TRUE(router_.Handle("GET /api/llm/local-providers", handlers["List"]));
    ASSERT_TRUE(router_.Handle("POST /api/llm/local-providers", handlers["Create"]));
    ASSERT_TRUE(router_.Handle("PUT /api/llm/local-providers/{id}", handlers["Update"]));
    ASSERT_TRUE(router_.Handle("DELETE /api/llm/local-providers/{id}", handlers["Delete"]));
    // Port 0 lets the system pick a free port, so parallel runs do not collide; call() reads the
    // chosen one back from the server.
    auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(router_.AsHandler());
  }

  void TearDown() override {
    // The server goes first because its handlers use the store. gtest runs TearDown even after a
    // failed ASSERT in SetUp, so store_ may still be null here.
    server_.reset();
    if (store_) (void)store_->Close();
  }

  // Sends one request and waits for the answer, reading with a limit of 1 << 20 bytes (1 MiB). The
  // path is pasted into the URL as it stands, so callers escape it themselves, as in "%20" for a
  // blank id.
  LocalAnswer call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(server_->port()) + path,
                            .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client_.Fetch(base::Context::Background(), req, 1 << 20);
    // EXPECT and an early return, since gtest's ASSERT macros cannot be used in a function that
    // returns a value. The empty answer then has status 0, which fails the caller's status check
    // too.
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    LocalAnswer a{.status = got->status, .raw = got->body};
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing,
    // and `raw` still holds the text.
    a.body = Json::parse(got->body, nullptr, false);
    return a;
  }

  // Builds a valid request body. `extra` is spliced in between two members, so it must be empty or
  // end with a comma, and `id` is pasted without JSON escaping. The base URL ends in a slash on
  // purpose: the stored form is expected without it.
  static std::string provider(const std::string& id, const std::string& extra = "") {
    return R"({"id": ")" + id +
           R"(", "display_name": "Lab", "base_url": "http://127.0.0.1:11434/v1/",)" + extra +
           R"( "models": [{"id": "qwen", "display_name": "Qwen", "context_window": 32768}]})";
  }

  // Joins the bytes of every file in the directory, not just the main one, because SQLite can keep
  // recent writes in a journal or write-ahead log beside the database.
  std::string databaseBytes() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // Declared first and so destroyed last, after the store whose files lie in it.
  base::testing::TempDir dir_;
  std::string db_path_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<llm::AdapterRegistry> registry_;
  // Guards flags_, which the registry's callback writes and the tests read.
  std::mutex flags_mu_;
  std::map<std::string, bool> flags_;
  // Atomic because on_change runs while a request is served, away from the test's own thread.
  std::atomic<int> changes_ = 0;
  std::shared_ptr<LocalLLMProvidersHandler> handler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
};

// Follows one key through every place it could surface. The input is untidy on purpose: "  Lab-GPU
// " must become "lab-gpu", the URL must lose its last slash, and the blanks around the key must
// go.
TEST_F(LocalProvidersRoutesTest, CreateStoresANormalisedProviderWithASealedKey) {
  LocalAnswer created =
      call("POST", "/api/llm/local-providers",
           provider("  Lab-GPU ", R"( "api_key": " )" + std::string(kSecretKey) + R"( ",)"));
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["id"], "lab-gpu");
  EXPECT_EQ(created.body["base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_FALSE(created.body.contains("api_key"));
  // The default "" makes a missing created_at fail in the same way as an empty one.
  EXPECT_FALSE(created.body.value("created_at", "").empty());
  EXPECT_THAT(created.raw, Not(HasSubstr(kSecretKey)));

  // The registry has the provider at once, with the key, as protocol openai.
  std::optional<llm::AdapterConfig> cfg = registry_->AdapterConfigForProvider("lab-gpu");
  // Stops the test here if the id is unknown, since the lines below dereference the optional.
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_key, kSecretKey);
  EXPECT_EQ(cfg->protocol, "openai");
  EXPECT_EQ(cfg->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(cfg->default_model, "qwen");
  EXPECT_EQ(cfg->description, "Local OpenAI-compatible model provider");
  EXPECT_TRUE(cfg->allow_missing_api_key);
  ASSERT_EQ(cfg->known_models.size(), 1u);
  EXPECT_EQ(cfg->known_models[0].context_window, 32768);
  {
    std::lock_guard lock(flags_mu_);
    // operator[] yields false for an id that was never reported, so the "openai" check holds
    // whether that provider was reported off or not at all.
    EXPECT_TRUE(flags_["lab-gpu"]);
    EXPECT_FALSE(flags_["openai"]);
  }
  // One successful create must give exactly one notification.
  EXPECT_EQ(changes_.load(), 1);

  LocalAnswer listed = call("GET", "/api/llm/local-providers");
  ASSERT_EQ(listed.status, 200);
  ASSERT_TRUE(listed.body.is_array());
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_FALSE(listed.body[0].contains("api_key"));
  EXPECT_THAT(listed.raw, Not(HasSubstr(kSecretKey)));

  // Stored sealed: the key is nowhere in the database files, yet the store
  // opens it.
  EXPECT_THAT(databaseBytes(), Not(HasSubstr(kSecretKey)));
  auto stored = store_->ListLocalLLMProviders(base::Context::Background());
  ASSERT_TRUE(stored);
  // The counterpart of the search above: without it, a store that had simply dropped the key would
  // pass.
  EXPECT_EQ(stored->at(0).api_key, kSecretKey);
}

// The second body spells the id "Lab-GPU" and has no key. The clash must therefore be found on the
// normalised id, and an overwrite would show up as a lost key in the registry or the store.
TEST_F(LocalProvidersRoutesTest, ASecondCreateOfTheIdIsAConflictAndKeepsTheKey) {
  ASSERT_EQ(call("POST", "/api/llm/local-providers",
                 provider("lab-gpu", R"( "api_key": ")" + std::string(kSecretKey) + R"(",)"))
                .status,
            200);
  LocalAnswer again = call("POST", "/api/llm/local-providers", provider("Lab-GPU"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "local provider \"lab-gpu\" already exists");
  EXPECT_EQ(registry_->ProviderAPIKey("lab-gpu"), kSecretKey);
  auto stored = store_->ListLocalLLMProviders(base::Context::Background());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(0).api_key, kSecretKey);
}

// Creates of one new id racing each other: exactly one wins, the others
// get the 409, and the winner's key is the one stored and configured.
TEST_F(LocalProvidersRoutesTest, ConcurrentCreatesOfOneIdHaveOneWinnerWhoseKeyStays) {
  // Four rounds of eight, each with a fresh id, give the race several chances to show.
  constexpr int kRacers = 8;
  for (int round = 0; round < 4; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::vector<int> status(kRacers);
    {
      // The jthreads join when this block closes, so `status` is complete before it is read. Each
      // racer writes only its own element, which needs no lock.
      std::vector<std::jthread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
          // A client per thread, so the racers do not share the fixture's client.
          http::Client own;
          http::ClientRequest req{
              .method = "POST",
              .url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                     "/api/llm/local-providers",
              .body = provider(id, R"( "api_key": "sk-racer-)" + std::to_string(i) + R"(",)")};
          req.headers.Set("Content-Type", "application/json");
          auto got = own.Fetch(base::Context::Background(), req, 1 << 20);
          // A failed request is stored as -1, which is neither 200 nor 409 and so fails the check
          // below.
          status[i] = got ? got->status : -1;
        });
      }
    }
    SCOPED_TRACE(id);
    int winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (status[i] == 200) {
        EXPECT_EQ(winner, -1) << "a second create succeeded";
        winner = i;
      } else {
        EXPECT_EQ(status[i], 409);
      }
    }
    ASSERT_NE(winner, -1);
    // The key names its racer: if racer 3 got the 200, both registry and store must hold
    // "sk-racer-3". A loser that wrote anything before its 409 would leave another number behind.
    const std::string key = "sk-racer-" + std::to_string(winner);
    EXPECT_EQ(registry_->ProviderAPIKey(id), key);
    auto stored = store_->ListLocalLLMProviders(base::Context::Background());
    ASSERT_TRUE(stored);
    // Looked up by id because the providers of earlier rounds are still stored.
    auto it = std::find_if(stored->begin(), stored->end(),
                           [&](const LocalLLMProvider& p) { return p.id == id; });
    ASSERT_NE(it, stored->end());
    EXPECT_EQ(it->api_key, key);
  }
}

// Each row is a body with its expected status and exact error text, as clients see both. Nothing
// is reset between rows, so the checks after the loop cover all of them together.
TEST_F(LocalProvidersRoutesTest, CreateRefusesWhatDoesNotNormalise) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // The same text is expected for a bad length, though it does not mention one: a single letter
  // and 64 characters are both refused with it.
  const std::string id_rule =
      "id must start with a letter and contain only lowercase letters, numbers, and hyphens";
  // Adds one valid model, so that a row fails for the fields it gives and not for an empty model
  // list.
  auto with = [](const std::string& fields) {
    return "{" + fields + R"(, "models": [{"id": "m"}]})";
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, "invalid request body"},
      {"empty body", "", 400, "invalid request body"},
      {"a list", "[]", 400, "invalid request body"},
      {"wrong member type", R"({"id": 5})", 400, "invalid request body"},
      {"wrong model type", R"({"id": "ab", "models": [{"context_window": "big"}]})", 400,
       "invalid request body"},
      {"one letter", with(R"("id": "a", "base_url": "http://h")"), 400, id_rule},
      {"leading digit", with(R"("id": "1ab", "base_url": "http://h")"), 400, id_rule},
      {"underscore", with(R"("id": "a_b", "base_url": "http://h")"), 400, id_rule},
      {"64 characters", with(R"("id": ")" + std::string(64, 'a') + R"(", "base_url": "http://h")"),
       400, id_rule},
      {"built-in id", with(R"("id": "openai", "base_url": "http://h")"), 400,
       "id \"openai\" conflicts with a built-in LLM provider"},
      {"ftp", with(R"("id": "ab", "base_url": "ftp://h/v1")"), 400,
       "base_url must use http or https"},
      {"no scheme", with(R"("id": "ab", "base_url": "localhost:8080")"), 400,
       "base_url must be an absolute http or https URL"},
      {"no base url", with(R"("id": "ab")"), 400, "base_url must be an absolute http or https URL"},
      {"bad action", with(R"("id": "ab", "base_url": "http://h", "api_key_action": "rotate")"), 400,
       "api_key_action must be one of preserve, replace, or clear"},
      {"replace without key",
       with(R"("id": "ab", "base_url": "http://h", "api_key_action": "replace", "api_key": " ")"),
       400, "api_key is required when api_key_action is replace"},
      {"duplicate models",
       R"({"id": "ab", "base_url": "http://h", "models": [{"id": "m"}, {"id": " m "}]})", 400,
       "duplicate model id \"m\""},
      {"blank models", R"({"id": "ab", "base_url": "http://h", "models": [{"id": "  "}]})", 400,
       "at least one model is required"},
      {"no models", R"({"id": "ab", "base_url": "http://h"})", 400,
       "at least one model is required"},
      {"negative context",
       R"({"id": "ab", "base_url": "http://h", "models": [{"id": "m", "context_window": -1}]})",
       400, "context_window for \"m\" must be >= 0"},
      {"negative output",
       R"({"id": "ab", "base_url": "http://h", "models": [{"id": "m", "max_output_tokens": -1}]})",
       400, "max_output_tokens for \"m\" must be >= 0"},
  };
  for (const Case& c : cases) {
    LocalAnswer a = call("POST", "/api/llm/local-providers", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    // The default "" turns a missing error member into a plain mismatch reported under the row's
    // name.
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.name;
  }
  LocalAnswer listed = call("GET", "/api/llm/local-providers");
  // An empty list must be written as [], not null. Together with the registry check it shows that
  // no refused row left anything behind.
  EXPECT_EQ(listed.raw, "[]\n");
  EXPECT_FALSE(registry_->HasConfiguredProviders());
}

// The steps share one provider and run in order, each starting from the key the previous one left,
// so they cannot be reordered freely.
TEST_F(LocalProvidersRoutesTest, UpdateFollowsTheKeyActions) {
  ASSERT_EQ(call("POST", "/api/llm/local-providers", provider("lab", R"( "api_key": "first-key",)"))
                .status,
            200);
  struct Step {
    const char* name;
    std::string fields;
    int status;
    std::string key_after;
  };
  // `fields` is empty or ends with a comma, because the models follow it in the body. The refused
  // step expects "second-key", the key set one step earlier: a 400 must change nothing. " replace
  // " shows that the action is trimmed.
  const std::vector<Step> steps = {
      {"no key, no action keeps the key", "", 200, "first-key"},
      {"preserve ignores a given key", R"("api_key_action": "preserve", "api_key": "x",)", 200,
       "first-key"},
      {"a key without action replaces", R"("api_key": "second-key",)", 200, "second-key"},
      {"replace with blank is refused", R"("api_key_action": "replace",)", 400, "second-key"},
      {"replace", R"("api_key_action": " replace ", "api_key": "third-key",)", 200, "third-key"},
      {"clear", R"("api_key_action": "clear",)", 200, ""},
  };
  for (const Step& s : steps) {
    // The body leaves out id, display name and base URL: the id comes from the path and the rest
    // must be taken from the stored provider.
    LocalAnswer a = call("PUT", "/api/llm/local-providers/lab",
                         R"({)" + s.fields + R"( "models": [{"id": "m2", "display_name": " "}]})");
    EXPECT_EQ(a.status, s.status) << s.name << ": " << a.raw;
    EXPECT_FALSE(a.body.contains("api_key")) << s.name;
    // Registry and store are checked after every step, since an update that reached just one of
    // them would go unnoticed in the answer.
    EXPECT_EQ(registry_->ProviderAPIKey("lab"), s.key_after) << s.name;
    auto stored = store_->ListLocalLLMProviders(base::Context::Background());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).api_key, s.key_after) << s.name;
  }
  // The update kept the stored base URL and display name and took the new
  // model, named by its id.
  LocalAnswer listed = call("GET", "/api/llm/local-providers");
  EXPECT_EQ(listed.body[0]["base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(listed.body[0]["display_name"], "Lab");
  EXPECT_EQ(listed.body[0]["models"][0]["display_name"], "m2");
  EXPECT_EQ(registry_->AdapterConfigForProvider("lab")->default_model, "m2");

  // The path id is matched exactly, so "LAB" does not find "lab", whereas a create would have
  // lowercased it.
  EXPECT_EQ(call("PUT", "/api/llm/local-providers/LAB", provider("lab")).status, 404);
  EXPECT_EQ(call("PUT", "/api/llm/local-providers/ghost", provider("ghost")).body["error"],
            "local provider not found");
  // "%20" decodes to a single space, which counts as a missing id and not as an unknown one.
  EXPECT_EQ(call("PUT", "/api/llm/local-providers/%20", provider("x")).body["error"],
            "provider id is required");
  EXPECT_EQ(call("PUT", "/api/llm/local-providers/lab", "{").body["error"], "invalid request body");
}

// A second delete of the same id answers 404, so a client can tell a removal from a no-op. The raw
// comparison also fixes the member order and the final newline.
TEST_F(LocalProvidersRoutesTest, DeleteRemovesFromStoreAndRegistry) {
  ASSERT_EQ(call("POST", "/api/llm/local-providers", provider("lab")).status, 200);
  LocalAnswer gone = call("DELETE", "/api/llm/local-providers/lab");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.raw, "{\"provider\":\"lab\",\"removed\":true}\n");
  EXPECT_FALSE(registry_->AdapterConfigForProvider("lab"));
  LocalAnswer again = call("DELETE", "/api/llm/local-providers/lab");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "local provider not found");
  EXPECT_EQ(call("DELETE", "/api/llm/local-providers/%20").status, 400);
  EXPECT_EQ(call("GET", "/api/llm/local-providers").raw, "[]\n");
}

// The agent is stored after the handler was built, so the policy has to read the store at request
// time. " My-Agent " clashes only once it is normalised. This answers 409, while a built-in LLM id
// answers 400.
TEST_F(LocalProvidersRoutesTest, ACustomAgentNameIsAnACPClash) {
  CustomACPAgent agent{
      .name = "my-agent", .display_name = "Mine", .runtime_channel = "npx", .command = "my-agent"};
  ASSERT_TRUE(store_->CreateCustomACPAgent(base::Context::Background(), agent));
  LocalAnswer a = call("POST", "/api/llm/local-providers", provider(" My-Agent "));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "provider id \"my-agent\" conflicts with an ACP provider");
}

// A hostile client: an oversized body and a body that ends mid-object are
// refused without reaching the store.
TEST_F(LocalProvidersRoutesTest, HostileBodiesAreRefused) {
  // About 31 KB of well-formed JSON with the distinct ids m0 to m1999, then "m" twice. The one
  // duplicate sits at the very end, so the whole list has to be scanned to find it.
  std::string huge = R"({"id": "ab", "base_url": "http://h", "models": [)";
  for (int i = 0; i < 2000; ++i) huge += R"({"id": "m)" + std::to_string(i) + R"("},)";
  huge += R"({"id": "m"}, {"id": "m"}]})";
  LocalAnswer dup = call("POST", "/api/llm/local-providers", huge);
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body["error"], "duplicate model id \"m\"");
  EXPECT_EQ(call("POST", "/api/llm/local-providers", R"({"id": "ab", "models": [{"id")").status,
            400);
  // Neither body may have left a provider behind.
  EXPECT_EQ(call("GET", "/api/llm/local-providers").raw, "[]\n");
}

}  // namespace
}  // namespace velmora::api
