/*
 * Tests provider assembly over an in-memory store: first the merge done by loadCredentials, then
 * the life of the catalog refresh through BuildLLMProviderServices. The refresh test uses a fake
 * catalog server and looks at two traces, the requests the fake received and the name of the
 * refresh thread. Its three blocks run in order against one store and one cache directory, each
 * with its own environment variables.
 */
#include "app/servergraph/provider_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "api/store/memory/memory_store.h"
#include "base/testing.h"
#include "providers/llm/testing.h"

namespace velmora::servergraph {
namespace {

const base::Context kCtx = base::Context::Background();

// Whether a thread of this process carries `name`.
bool HasThreadNamed(const std::string& name) {
  // Sees the whole process, so a refresh left running by one block would show up in the next.
  const std::vector<std::string> names = base::testing::ThreadNames();
  return std::ranges::find(names, name) != names.end();
}

TEST(ProviderServicesTest, StoredCredentialsWinOverLocalProviders) {
  auto store = std::make_shared<api::MemoryStore>();
  // Two local providers, of which only "shared-id" also gets a credential below, so one case shows
  // replacement and the other an untouched local.
  for (const char* id : {"shared-id", "lab"}) {
    api::LocalLLMProvider p{
        .id = id, .display_name = id, .base_url = "http://127.0.0.1:9/v1", .models = {{.id = "m"}}};
    ASSERT_TRUE(store->UpsertLocalLLMProvider(kCtx, &p));
  }
  ASSERT_TRUE(store->SetCredential(kCtx, "shared-id", "cred-1"));
  ASSERT_TRUE(store->SetCredential(kCtx, "zai", "cred-2"));
  llm::LexmarCatalog catalog({});
  std::vector<llm::AdapterConfig> configs = loadCredentials(*store, log::Logger(), catalog);
  std::map<std::string, llm::AdapterConfig> by_id;
  for (const auto& c : configs) by_id[c.provider] = c;
  // Two locals and two credentials share one id: 2 + 2 - 1 = 3.
  ASSERT_EQ(by_id.size(), 3u);
  // Not a catalog provider: just the id and the key.
  EXPECT_EQ(by_id["shared-id"].api_key, "cred-1");
  // The local provider had a base URL and needed no key; both being gone shows the entry was
  // replaced, not merged.
  EXPECT_EQ(by_id["shared-id"].base_url, "");
  EXPECT_FALSE(by_id["shared-id"].allow_missing_api_key);
  // A catalog provider: its whole configuration.
  EXPECT_EQ(by_id["zai"].protocol, "openai");
  EXPECT_EQ(by_id["zai"].default_model, "glm-5");
  EXPECT_EQ(by_id["lab"].base_url, "http://127.0.0.1:9/v1");
  EXPECT_TRUE(by_id["lab"].allow_missing_api_key);
}

TEST(ProviderServicesTest, TheRefreshRunsOnlyWithACatalogAddressAndEndsWithItsStopFunction) {
  auto fake = llm::testing::LexmarCatalogFake::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  ASSERT_TRUE((*fake)->Set({{"body", "{}"}}));
  base::testing::TempDir cache;
  auto store = std::make_shared<api::MemoryStore>();
  {
    // The temporary cache home keeps the test apart from the user's real cache, and nullopt
    // removes an address the developer's shell may have set.
    base::testing::ScopedEnvVars env(
        {{"XDG_CACHE_HOME", cache.path()}, {kLexmarURLEnv, std::nullopt}});
    ProviderServices services =
        BuildLLMProviderServices(store, log::Logger(), std::chrono::hours(1));
    EXPECT_FALSE(HasThreadNamed("lexmar-refresh"));
    EXPECT_EQ(services.catalog->CheckNow(kCtx).error, "model catalog address not configured");
    EXPECT_FALSE(services.registry->HasConfiguredProviders());
    services.stop_refresh();
  }
  EXPECT_TRUE((*fake)->Requests().empty());
  {
    // The spaces around the address check that it is trimmed before it is validated and used.
    base::testing::ScopedEnvVars env(
        {{"XDG_CACHE_HOME", cache.path()}, {kLexmarURLEnv, " " + (*fake)->URL() + " "}});
    // With an hour between checks, a request arriving during the test can only come from the
    // immediate first one.
    ProviderServices services =
        BuildLLMProviderServices(store, log::Logger(), std::chrono::hours(1));
    // The first check runs at once.
    while ((*fake)->Requests().empty()) std::this_thread::yield();
    EXPECT_TRUE(HasThreadNamed("lexmar-refresh"));
    services.stop_refresh();
    // Polled, since the thread may still be listed for a moment after the stop returns.
    EXPECT_TRUE(base::testing::Eventually([] { return !HasThreadNamed("lexmar-refresh"); }));
  }
  {
    // An address that is no http(s) URL is not used.
    base::testing::ScopedEnvVars env(
        {{"XDG_CACHE_HOME", cache.path()}, {kLexmarURLEnv, "ftp://catalog.test/api.json"}});
    ProviderServices services =
        BuildLLMProviderServices(store, log::Logger(), std::chrono::hours(1));
    EXPECT_EQ(services.catalog->CheckNow(kCtx).error, "model catalog address not configured");
    services.stop_refresh();
  }
}

}  // namespace
}  // namespace velmora::servergraph
