/*
 * Checks the registry's list and flag handling against an in-memory flag map, and the API key
 * check against a local fake HTTP server. The registry tests hand a recording sink to the
 * constructor, change the list and compare both the answers and the recorded flags. One catalog
 * subclass calls back into the registry from inside its provider listing, to show that readers are
 * served during a change. The validation tests script the fake's next answer, run the check with a
 * built-in definition pointed at the fake, then look at the error text or at the recorded request.
 */
#include "providers/llm/adapter_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/llm/catalog.h"
#include "providers/llm/providers.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The store's configured flags as the registry writes them.
struct Flags {
  std::mutex mu;
  std::map<std::string, bool> state;
  // Counts sink calls, not changed values, so a rewrite that leaves every flag as it was still
  // shows.
  int writes = 0;
  // The returned function captures this, so a Flags must outlive the registry that holds its sink.
  // The tests declare it before the registry for that reason.
  ProviderConfiguredFunc sink() {
    return [this](const base::Context&, const std::string& id, bool on) {
      std::lock_guard lock(mu);
      state[id] = on;
      ++writes;
    };
  }
  // nullopt means the id was never written, which differs from a written false. Comparing the
  // result with false therefore fails for an id the registry skipped.
  std::optional<bool> get(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = state.find(id);
    if (it == state.end()) return std::nullopt;
    return it->second;
  }
};

AdapterConfig config(std::string provider, std::string key) {
  return AdapterConfig{.provider = std::move(provider), .api_key = std::move(key)};
}

TEST(AdapterRegistryTest, AnEmptyRegistryAnswersNothing) {
  Flags flags;
  AdapterRegistry registry({}, flags.sink(), nullptr);
  EXPECT_FALSE(registry.HasConfiguredProviders());
  EXPECT_EQ(registry.ProviderAPIKey("openai"), "");
  EXPECT_FALSE(registry.AdapterConfigForProvider("openai"));
  EXPECT_EQ(registry.Catalog(), nullptr);
  EXPECT_FALSE(registry.ProviderCatalogSource("openai"));
  // The constructor alone must have written these: with no configuration and no catalog, each
  // built-in id is still recorded as false.
  for (const std::string& id : builtInLLMProviderIDs()) EXPECT_EQ(flags.get(id), false) << id;
}

TEST(AdapterRegistryTest, AddReplacesInPlaceAndRemoveRewritesTheFlags) {
  Flags flags;
  auto catalog = std::make_shared<LexmarCatalog>(LexmarCatalogOptions{});
  catalog->LoadStartup();  // the embedded fixture: "acme" is a catalog provider
  // The catalog is loaded before this line because the constructor already writes the flags of the
  // catalog's providers, and "acme" is checked right after.
  AdapterRegistry registry({config("anthropic", "a-1")}, flags.sink(), catalog);
  EXPECT_EQ(flags.get("anthropic"), true);
  EXPECT_EQ(flags.get("acme"), false);

  // openai is new and goes behind anthropic. The second anthropic call must overwrite slot 0, so
  // the list stays at two entries and only the key changes from a-1 to a-2.
  ASSERT_TRUE(registry.AddProvider(config("openai", "o-1")));
  ASSERT_TRUE(registry.AddProvider(config("anthropic", "a-2")));
  std::vector<AdapterConfig> configs = registry.Configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].provider, "anthropic");
  EXPECT_EQ(configs[0].api_key, "a-2");
  EXPECT_EQ(registry.ProviderAPIKey("anthropic"), "a-2");
  EXPECT_EQ(registry.ProviderAPIKey("Anthropic"), "");  // exact ids

  // An entry counts as configured by being in the list: the key is empty here, and the catalog
  // does not list this id either.
  ASSERT_TRUE(registry.AddProvider(config("my-lab", "")));
  EXPECT_EQ(flags.get("my-lab"), true);
  for (const char* id : {"google", "openrouter", "zai", "groq", "acme"}) {
    EXPECT_EQ(flags.get(id), false) << id;
  }

  // The list now holds anthropic, openai and my-lab, so removing an unknown id must leave three.
  int before = flags.writes;
  ASSERT_TRUE(registry.RemoveProvider("nobody"));
  EXPECT_EQ(registry.Configs().size(), 3u);
  EXPECT_GT(flags.writes, before);  // rewritten all the same
  ASSERT_TRUE(registry.RemoveProvider("openai"));
  EXPECT_EQ(flags.get("openai"), false);
  EXPECT_FALSE(registry.AdapterConfigForProvider("openai"));
  EXPECT_TRUE(registry.HasConfiguredProviders());

  // The label comes from the catalog and does not depend on the configurations: "acme" never had
  // one and "openai" was just removed, while the configured "my-lab" has no label.
  EXPECT_EQ(registry.ProviderCatalogSource("acme"), "embedded");
  EXPECT_EQ(registry.ProviderCatalogSource("openai"), "static");
  EXPECT_FALSE(registry.ProviderCatalogSource("my-lab"));
}

// A catalog whose provider list is slow to build: readers of the registry
// must still be served while a change waits for it.
class BlockingCatalog : public LexmarCatalog {
 public:
  BlockingCatalog() : LexmarCatalog(LexmarCatalogOptions{}) {}
  // The registry calls this while it rewrites the flags. The reader runs on a second thread, so it
  // takes the registry's lock as an independent caller would.
  std::vector<CatalogProvider> SupportedProviders() const override {
    if (reader) {
      auto answered = std::async(std::launch::async, reader);
      // A bound only so that a regression fails instead of hanging.
      reader_served = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    return LexmarCatalog::SupportedProviders();
  }
  // Empty until a test sets it; until then the listing behaves like the base class.
  std::function<void()> reader;
  // Mutable because the overridden listing is const.
  mutable bool reader_served = false;
};

TEST(AdapterRegistryTest, ReadersAreNotHeldOffWhileTheCatalogProjects) {
  auto catalog = std::make_shared<BlockingCatalog>();
  Flags flags;
  AdapterRegistry registry({config("openai", "k")}, flags.sink(), catalog);
  // Set only after construction, since it refers to the registry and the constructor already asks
  // the catalog for its providers.
  catalog->reader = [&] { (void)registry.AdapterConfigForProvider("openai"); };
  ASSERT_TRUE(registry.AddProvider(config("zai", "z")));
  EXPECT_TRUE(catalog->reader_served);
  // The catalog outlives the registry here, so the callback with its reference to the registry is
  // cleared first.
  catalog->reader = nullptr;
}

class ValidateAPIKeyTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with an unset fake_. Each
  // test gets its own fake, and no scripted answer carries over.
  void SetUp() override {
    auto fake = testing::ModelAPIsFake::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
  }
  // The built-in row `name` with its validation address on the fake.
  ProviderDef def(const std::string& name, const std::string& path = "/v1/models") {
    // Works on a copy, so the changed address stays within the test. The name must be a built-in
    // id, as the lookup result is dereferenced unchecked.
    ProviderDef d = *FindProviderDef(name);
    d.validation_url = fake_->BaseURL() + path;
    return d;
  }
  // Gives JSON null when nothing has arrived, which the caller's is_object check turns into a
  // plain test failure.
  nlohmann::json lastRequest() {
    nlohmann::json reqs = fake_->Requests();
    return reqs.empty() ? nlohmann::json() : reqs.back();
  }
  std::unique_ptr<testing::ModelAPIsFake> fake_;
};

TEST_F(ValidateAPIKeyTest, StatusesAndTheirTexts) {
  const std::string key = "sk-secret-ABC123";
  struct Case {
    std::string provider;
    int status;
    std::string want;  // "" = valid
  };
  // The 204 row shows that success means exactly 200, not any 2xx. The texts use the display name,
  // such as "OpenAI", not the id.
  const std::vector<Case> cases = {
      {"anthropic", 200, ""},
      {"anthropic", 403, "invalid Anthropic API key: authentication failed (HTTP 403)"},
      {"openai", 401, "invalid OpenAI API key: authentication failed (HTTP 401)"},
      {"anthropic", 500, "Anthropic API returned unexpected status: HTTP 500"},
      {"anthropic", 204, "Anthropic API returned unexpected status: HTTP 204"},
      {"groq", 429, "Groq API returned unexpected status: HTTP 429"},
      {"google", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.status));
    ASSERT_TRUE(fake_->Script({{"status", c.status}, {"body", "{\"data\":[]}"}}));
    base::Status got = ValidateAPIKeyWithDef(base::Context::Background(), key, def(c.provider));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      // The whole text is compared, so an added key or address would fail here too.
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(ValidateAPIKeyTest, EachSchemePlacesTheKeyWhereItBelongs) {
  // Each of these characters would change meaning in a raw query: "&" starts a new parameter, "#"
  // ends the query and "+" can be read as a space.
  const std::string key = "k&y#1+2 /=";
  for (const char* provider : {"anthropic", "openai", "google", "openrouter", "zai", "groq"}) {
    SCOPED_TRACE(provider);
    // Clears the requests of the previous provider, so the last request can only be this one's.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->Script({{"status", 200}, {"body", "{}"}}));
    ASSERT_TRUE(ValidateAPIKeyWithDef(base::Context::Background(), key, def(provider)));
    nlohmann::json req = lastRequest();
    ASSERT_TRUE(req.is_object());
    EXPECT_EQ(req["method"], "GET");
    EXPECT_EQ(req["path"], "/v1/models");
    const nlohmann::json& h = req["headers"];
    if (std::string(provider) == "anthropic") {
      EXPECT_EQ(h.value("x-api-key", ""), key);
      EXPECT_EQ(h.value("anthropic-version", ""), "2023-06-01");
      EXPECT_FALSE(h.contains("authorization"));
    } else if (std::string(provider) == "google") {
      // Only in the query, encoded so the key's "&", "#" and "+" survive.
      EXPECT_FALSE(h.contains("authorization"));
      EXPECT_FALSE(h.contains("x-api-key"));
      // The encoding maps & to %26, # to %23, + to %2B, the space to %20, / to %2F and = to %3D.
      EXPECT_EQ(req["query"], "key=k%26y%231%2B2%20%2F%3D");
    } else {
      // The other four providers share the bearer scheme, and their query must stay empty.
      EXPECT_EQ(h.value("authorization", ""), "Bearer " + key);
      EXPECT_FALSE(h.contains("x-api-key"));
      EXPECT_FALSE(h.contains("anthropic-version"));
      EXPECT_EQ(req["query"], "");
    }
  }
}

TEST_F(ValidateAPIKeyTest, FailuresNeverCarryTheKeyOrTheAddress) {
  const std::string key = "sk-never-shown-777";
  // No answer at all: the deadline ends the wait.
  ASSERT_TRUE(fake_->Script({{"no_answer", true}}));
  // Google carries its key in the query, so an error text that quoted the URL would show the key
  // as well. The 300 ms replace the default of ten seconds.
  base::Status slow = ValidateAPIKeyWithDef(base::Context::Background(), key, def("google"),
                                            std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Google AI API validation timed out");

  // Nobody listening.
  ProviderDef closed = *FindProviderDef("openai");
  closed.validation_url = "http://127.0.0.1:1/v1/models";
  base::Status refused = ValidateAPIKeyWithDef(base::Context::Background(), key, closed);
  ASSERT_FALSE(refused);
  // Only the start is compared, because the reason after it comes from the transport.
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("failed to reach OpenAI API: "));
  ProviderDef google = *FindProviderDef("google");
  google.validation_url = "http://127.0.0.1:1/v1beta/models";
  base::Status refused_query = ValidateAPIKeyWithDef(base::Context::Background(), key, google);
  ASSERT_FALSE(refused_query);
  for (const base::Status* s : {&slow, &refused, &refused_query}) {
    EXPECT_THAT(s->error().message(), Not(HasSubstr(key)));
    EXPECT_THAT(s->error().message(), Not(HasSubstr("127.0.0.1:1/")));
    EXPECT_THAT(s->error().message(), Not(HasSubstr("/v1")));
  }

  // Plain http to a host a downloaded definition names: nothing is sent.
  ProviderDef remote = def("openai");
  remote.display_name = "Acme";
  remote.validation_url = "http://models.acme.test/v1/models";
  ASSERT_TRUE(fake_->Reset());
  base::Status clear_text = ValidateAPIKeyWithDef(base::Context::Background(), key, remote);
  ASSERT_FALSE(clear_text);
  EXPECT_EQ(clear_text.error().message(), "Acme API validation URL must use https");

  // This definition points at the running fake, so the empty request list below shows that an
  // empty key is refused before anything is sent.
  base::Status empty = ValidateAPIKeyWithDef(base::Context::Background(), "", def("openai"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "API key is empty");
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace velmora::llm
