/*
 * Runs lexmar registry data through parsing, the runnable-model and URL rules and the runtime
 * resolution, then checks the provider list the catalog builds from it and the built-in table.
 * fixtureCatalog serves the embedded snapshot with injected reserved ids, while LoadStartupTest
 * works on a cache directory of its own. LoadStartup has to run before lookups can see cached or
 * embedded data; later, SetRegistry swaps the data and InvalidateProviderIDs makes the reserved
 * ids be read again. Many expected names and orders are tied to the compiled-in snapshot and the
 * table, so a change to either has to be matched here.
 */
#include "providers/llm/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "providers/llm/lexmar_refresh.h"
#include "providers/llm/providers.h"

namespace velmora::llm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the catalog's order, so comparing the result checks the listing order as well as the
// membership.
std::vector<std::string> names(const std::vector<CatalogProvider>& providers) {
  std::vector<std::string> out;
  for (const CatalogProvider& p : providers) out.push_back(p.def.name);
  return out;
}

std::vector<std::string> modelIDs(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const Model& m : models) out.push_back(m.id);
  return out;
}

// The fixture compiled in as the embedded snapshot, with "lab-gpu" taken by
// a local provider and "codex" by an ACP agent.
std::shared_ptr<LexmarCatalog> fixtureCatalog(std::set<std::string> local = {"lab-gpu"}) {
  // The callback captures the set by value because the returned catalog goes on calling it after
  // this function has ended.
  auto catalog = std::make_shared<LexmarCatalog>(
      LexmarCatalogOptions{.acp_provider_ids = [] { return std::set<std::string>{"codex"}; },
                           .local_provider_ids = [local] { return local; }});
  // Without this call the catalog would answer from the built-in table alone, as in the next test.
  catalog->LoadStartup();
  return catalog;
}

TEST(LexmarCatalogTest, WithoutRegistryListsTheSixBuiltInRows) {
  LexmarCatalog catalog({});
  std::vector<CatalogProvider> got = catalog.SupportedProviders();
  EXPECT_EQ(names(got), builtInLLMProviderIDs());
  for (const CatalogProvider& p : got) {
    EXPECT_EQ(p.source, "static") << p.def.name;
    EXPECT_FALSE(p.runtime.dynamic);
    EXPECT_EQ(p.models.size(), FindProviderDef(p.def.name)->known_models.size()) << p.def.name;
  }
  // The openrouter row has no known models, so its list stays empty until a registry supplies
  // some, although the provider itself is listed.
  EXPECT_TRUE(catalog.ProviderModels("openrouter").empty());
  EXPECT_EQ(catalog.Source(), "static");
  EXPECT_EQ(catalog.String(), "lexmar catalog source=static providers=6");
  // The z.ai image flags travel from the table into the models.
  std::vector<Model> zai = catalog.ProviderModels("zai");
  auto find = [&](const std::string& id) {
    return *std::find_if(zai.begin(), zai.end(), [&](const Model& m) { return m.id == id; });
  };
  EXPECT_EQ(find("glm-4.6v").supports_image_input, true);
  EXPECT_EQ(find("glm-4.6").supports_image_input, false);
  // The groq row leaves the flag unset, and that must stay distinct from false: nullopt means
  // unknown, false means known to be unsupported.
  EXPECT_EQ(catalog.ProviderModels("groq").front().supports_image_input, std::nullopt);
}

TEST(LexmarCatalogTest, TheFixtureProjectsAsTheRulesSay) {
  auto catalog = fixtureCatalog();
  EXPECT_EQ(catalog->Source(), "embedded");
  std::vector<CatalogProvider> got = catalog->SupportedProviders();
  // Built-in rows first in table order, then the one usable dynamic
  // provider; the two-key, templated, ftp, local-clashing and tool-less
  // candidates are left out.
  EXPECT_THAT(names(got),
              ElementsAre("anthropic", "openai", "google", "openrouter", "zai", "groq", "acme"));

  // What one provider should look like; source tells whether its models came from the registry
  // ("embedded") or from the built-in table ("static").
  struct Row {
    std::string id;
    std::string source;
    std::vector<std::string> models;
  };
  const std::vector<Row> rows = {
      // Runnable models only, by member key; the blank id took its key.
      {"anthropic", "embedded", {"claude-a-tools", "claude-z-tools"}},
      {"openai", "static", {"gpt-4o", "gpt-4o-mini", "o1", "o3-mini"}},
      // A catalog entry under another client package is ignored.
      {"groq",
       "static",
       {"llama-3.3-70b-versatile", "llama-3.1-8b-instant", "deepseek-r1-distill-llama-70b",
        "openai/gpt-oss-120b", "openai/gpt-oss-20b", "groq/compound", "groq/compound-mini"}},
      // Stored under its trimmed, lower-cased id; the image-output model is
      // not a chat model.
      {"openrouter", "embedded", {"router/model"}},
      {"acme", "embedded", {"acme-chat", "acme-large"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::optional<CatalogProvider> p = catalog->Provider(row.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, row.source);
    EXPECT_EQ(modelIDs(p->models), row.models);
    for (const Model& m : p->models) EXPECT_EQ(m.provider, row.id);
  }

  // The registry replaces the row's models but not its own settings: the default model stays
  // claude-sonnet-4-20250514 although the snapshot's runnable models are claude-a-tools and
  // claude-z-tools.
  CatalogProvider anthropic = *catalog->Provider("anthropic");
  EXPECT_EQ(anthropic.def.display_name, "Anthropic");
  EXPECT_EQ(anthropic.def.default_model, "claude-sonnet-4-20250514");
  EXPECT_EQ(anthropic.def.known_models.size(), 2u);
  // Index 1 is claude-z-tools, as models are ordered by member key; the limits are those of its
  // registry entry.
  EXPECT_EQ(anthropic.models[1].context_window, 200000);
  EXPECT_EQ(anthropic.models[1].max_output_tokens, 64000);

  // A dynamic provider has no row to borrow from, so its whole definition is derived from the
  // registry entry. The validation URL is the base URL plus "/models", and the default model is
  // here the first of the listed ones.
  CatalogProvider acme = *catalog->Provider("acme");
  EXPECT_TRUE(acme.runtime.dynamic);
  EXPECT_EQ(acme.runtime.base_url, "https://api.acme.test/v1");
  EXPECT_EQ(acme.def.base_url, "https://api.acme.test/v1");
  EXPECT_EQ(acme.def.validation_url, "https://api.acme.test/v1/models");
  EXPECT_EQ(acme.def.default_model, "acme-chat");
  EXPECT_EQ(acme.def.display_name, "Acme Inference");
  EXPECT_EQ(acme.def.description, "OpenAI-compatible models from lexmar");
  EXPECT_EQ(acme.def.protocol, "openai");
  EXPECT_EQ(acme.def.auth_scheme, "bearer");
  EXPECT_EQ(acme.def.model_doc_link, "https://acme.test/models");
  ASSERT_EQ(acme.def.config_keys.size(), 1u);
  EXPECT_EQ(acme.def.config_keys[0].name, "api_key");
  EXPECT_EQ(acme.runtime.def.validation_url, acme.def.validation_url);
  // Listed input modalities without "image": known, unsupported; no
  // modalities but an attachment flag: supported.
  EXPECT_EQ(acme.models[0].supports_image_input, false);
  EXPECT_EQ(acme.models[1].supports_image_input, true);

  // A left-out provider answers like an unknown one, with no value from Provider and an empty list
  // from ProviderModels. "codex" and "lab-gpu" are the ids that the callbacks in fixtureCatalog
  // reserve.
  for (const char* gone : {"twoenv", "templated", "ftpco", "lab-gpu", "notools", "codex"}) {
    EXPECT_FALSE(catalog->Provider(gone)) << gone;
    EXPECT_TRUE(catalog->ProviderModels(gone).empty()) << gone;
  }
}

TEST(LexmarCatalogTest, ReservedIDsAreComparedTrimmedAndLowerCased) {
  // With nothing reserved locally the same registry entry becomes usable, which shows that the
  // reservation alone hides "lab-gpu" in the other tests.
  auto free_catalog = fixtureCatalog({});
  EXPECT_TRUE(free_catalog->Provider("lab-gpu"));
  EXPECT_TRUE(IsDynamicCatalogProviderIDAvailable(" Acme ", {}));
  std::set<std::string> local = {"lab-gpu"};
  EXPECT_FALSE(IsDynamicCatalogProviderIDAvailable(" Lab-GPU ", {&local}));
  // A blank id is refused even when nothing is reserved, since trimming leaves no name to list a
  // provider under.
  EXPECT_FALSE(IsDynamicCatalogProviderIDAvailable("  ", {}));
}

TEST(LexmarCatalogTest, AdapterConfigComesFromTheListedProvider) {
  auto catalog = fixtureCatalog();
  // Joins the caller's key, passed through unchanged, to the listed definition; for zai that
  // brings in the table's default endpoint.
  std::optional<AdapterConfig> zai = catalog->AdapterConfig("zai", "k-1");
  ASSERT_TRUE(zai);
  EXPECT_EQ(zai->provider, "zai");
  EXPECT_EQ(zai->api_key, "k-1");
  EXPECT_EQ(zai->protocol, "openai");
  EXPECT_EQ(zai->base_url, DefaultEndpoints().zai);
  EXPECT_EQ(zai->description, "GLM models by Zhipu AI");
  EXPECT_EQ(zai->default_model, "glm-5");
  EXPECT_FALSE(zai->allow_missing_api_key);

  // acme is missing from the built-in table, so NewAdapter can build it only because this
  // configuration carries both a base URL and the openai protocol.
  std::optional<AdapterConfig> acme = catalog->AdapterConfig("acme", "k-2");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->base_url, "https://api.acme.test/v1");
  EXPECT_EQ(acme->default_model, "acme-chat");
  EXPECT_EQ(modelIDs(acme->known_models), (std::vector<std::string>{"acme-chat", "acme-large"}));

  EXPECT_FALSE(catalog->AdapterConfig("unknown", "k"));
  EXPECT_FALSE(catalog->AdapterConfig("ZAI", "k"));  // ids compare exactly
  EXPECT_FALSE(catalog->ProviderDefFor("nope"));
  EXPECT_EQ(catalog->ProviderDefFor("google")->auth_scheme, "query");
}

TEST(LexmarCatalogTest, TheProjectionIsKeptUntilTheRegistryOrTheReservedIDsChange) {
  // Counts how often the reserved ids are asked for, which shows how often the projection is
  // rebuilt. Declared before the catalog because the callback refers to it.
  std::atomic<int> calls = 0;
  LexmarCatalog catalog(LexmarCatalogOptions{.local_provider_ids = [&] {
    ++calls;
    return std::set<std::string>{};
  }});
  catalog.LoadStartup();
  // The 100 lookups, two in each of 50 rounds, must together cost a single call of the callback.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(catalog.AdapterConfig("acme", "k"));
    ASSERT_FALSE(catalog.ProviderModels("anthropic").empty());
  }
  EXPECT_EQ(calls.load(), 1);

  // The catalog does not notice changed reserved ids by itself; it reads them again after this
  // call or after a new registry.
  catalog.InvalidateProviderIDs();
  EXPECT_TRUE(catalog.Provider("lab-gpu"));
  EXPECT_EQ(calls.load(), 2);

  // A new registry value is projected anew, with its label.
  auto next = ParseLexmarRegistry(R"({"anthropic": {"models": {"solo": {"tool_call": true}}}})");
  ASSERT_TRUE(next);
  // The new registry replaces the old one and is not merged into it, so acme disappears while the
  // built-in rows stay.
  catalog.SetRegistry(*next);
  EXPECT_EQ(catalog.Source(), "network");
  EXPECT_EQ(modelIDs(catalog.ProviderModels("anthropic")), std::vector<std::string>{"solo"});
  EXPECT_EQ(catalog.Provider("anthropic")->source, "network");
  EXPECT_FALSE(catalog.Provider("acme"));
  // The lookups after the swap share one new projection, so the count goes from 2 to 3 and no
  // further.
  EXPECT_EQ(calls.load(), 3);

  // A null registry is accepted and puts the rows back on their built-in models. Source reports
  // the catalog's label, while the provider's own source says where its models come from.
  catalog.SetRegistryWithSource(nullptr, "");
  EXPECT_EQ(catalog.Source(), "lexmar");
  EXPECT_EQ(catalog.Provider("anthropic")->source, "static");
}

TEST(LexmarCatalogTest, ReadersSeeAWholeListWhileTheRegistryAndReservedIDsChange) {
  // Atomic because the main thread flips it while a reader may be inside the callback.
  std::atomic<bool> reserve = false;
  LexmarCatalog catalog(LexmarCatalogOptions{.local_provider_ids = [&] {
    return reserve.load() ? std::set<std::string>{"acme"} : std::set<std::string>{};
  }});
  catalog.LoadStartup();
  auto embedded = ParseLexmarRegistry(EmbeddedLexmarSnapshot());
  ASSERT_TRUE(embedded);
  std::atomic<bool> done = false;
  // Failures are counted in the readers and checked once after the join, so a broken list does not
  // flood the log from four threads.
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The readers refer to catalog, done and bad on this stack. Nothing between here and the join
    // may leave the test early, as a failing ASSERT would.
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<CatalogProvider> list = catalog.SupportedProviders();
        // Always the six rows first, whatever the registry of the moment.
        if (list.size() < 6 || list[0].def.name != "anthropic" || list[5].def.name != "groq") {
          ++bad;
        }
        // zai is a built-in row, so it must resolve in the rounds with a null registry too.
        if (!catalog.AdapterConfig("zai", "k")) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Store first, then invalidate: in the reverse order a reader could rebuild the list from the
    // old value in between and keep it until the next change.
    reserve = i % 2 == 0;
    catalog.InvalidateProviderIDs();
    // Rounds 0, 3, 6 and so on set no registry, so readers meet the plain table as well as the
    // merged list.
    catalog.SetRegistryWithSource(i % 3 == 0 ? nullptr : *embedded, "network");
  }
  // Has to come before the join, because the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last change is what the next lookup sees: a registry (299 % 3 != 0),
  // "acme" not reserved (299 is odd).
  EXPECT_TRUE(catalog.Provider("acme"));
}

TEST(LexmarRegistryTest, ParsingNormalisesIDsAndRefusesOtherShapes) {
  auto parsed = ParseLexmarRegistry(R"({
    "x": {"id": "  OpenRouter ", "models": {"k": {"id": " ", "tool_call": true},
                                             "j": {"id": " Keep ", "tool_call": true}}},
    " Member ": {"id": ""},
    "  ": {"id": "  "},
    "nomodels": {}
  })");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& providers = (*parsed)->providers;
  // Three of the four members remain: "x" is stored under its id as "openrouter", " Member " falls
  // back to its key and becomes "member", and "nomodels" keeps its key. The entry whose key and id
  // are both blank is dropped.
  EXPECT_EQ(providers.size(), 3u);
  ASSERT_TRUE(providers.contains("openrouter"));
  EXPECT_EQ(providers.at("openrouter").id, "openrouter");
  // Models are stored by member key whatever id they carry; a blank id is filled from that key,
  // here "k".
  EXPECT_EQ(providers.at("openrouter").models.at("k").id, "k");
  EXPECT_EQ(providers.at("openrouter").models.at("j").id, " Keep ");  // kept untrimmed
  EXPECT_TRUE(providers.contains("member"));
  EXPECT_TRUE(providers.at("nomodels").models.empty());

  // One bad value rejects the whole registry and not just its provider. The texts cover a wrong
  // top level, an entry that is no object, members of the wrong type down to a fractional context
  // limit, and broken JSON.
  for (const char* bad :
       {"[]", "\"x\"", "{\"a\": 1}", "{\"a\": {\"env\": \"KEY\"}}",
        "{\"a\": {\"models\": {\"m\": {\"tool_call\": \"yes\"}}}}",
        "{\"a\": {\"models\": {\"m\": {\"limit\": {\"context\": 1.5}}}}}", "{", ""}) {
    auto got = ParseLexmarRegistry(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), StartsWith("parse lexmar registry: ")) << bad;
  }
}

TEST(LexmarRegistryTest, RunnableAndImageRules) {
  // Sets just the fields the two rules look at. Modalities that are nullopt differ from modalities
  // with empty lists, as the last two cases show.
  auto model = [](bool tools, std::optional<LexmarModalities> mod, bool attachment = false) {
    return LexmarModel{
        .id = "m", .attachment = attachment, .tool_call = tools, .modalities = std::move(mod)};
  };
  struct Case {
    const char* name;
    LexmarModel m;
    bool runnable;
    std::optional<bool> image;
  };
  // "text" is matched without regard to case but is not trimmed, whereas "image" is trimmed as
  // well: "TEXT" and " Image " count, " text" does not. When modalities are given, a runnable
  // model needs text in both lists, so an empty input list fails even though the attachment flag
  // still answers the image question.
  const std::vector<Case> cases = {
      {"no tools", model(false, std::nullopt), false, std::nullopt},
      {"tools, no modalities", model(true, std::nullopt), true, std::nullopt},
      {"text in and out", model(true, LexmarModalities{{"TEXT"}, {"text"}}), true, false},
      {"image output only", model(true, LexmarModalities{{"text"}, {"image"}}), false, false},
      {"padded text is not text", model(true, LexmarModalities{{" text"}, {"text"}}), false, false},
      {"padded image counts", model(true, LexmarModalities{{"text", " Image "}, {"text"}}), true,
       true},
      {"attachment without modalities", model(true, std::nullopt, true), true, true},
      {"empty input list falls to attachment", model(true, LexmarModalities{{}, {"text"}}, true),
       false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRunnableChatModel(c.m), c.runnable) << c.name;
    EXPECT_EQ(c.m.ToModel("p").supports_image_input, c.image) << c.name;
  }
  LexmarModel limited{.id = "m", .limit = LexmarLimit{.context = 10, .output = 5}};
  Model m = limited.ToModel("prov");
  EXPECT_EQ(m.provider, "prov");
  EXPECT_EQ(m.context_window, 10);
  EXPECT_EQ(m.max_output_tokens, 5);
}

TEST(LexmarRegistryTest, UsableAPIURLs) {
  struct Case {
    const char* url;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/v1/", true},
      {"  http://127.0.0.1:8080  ", true},
      {"HTTPS://Example.test", true},
      {"", false},
      {"   ", false},
      {"ftp://models.test/v1", false},
      {"https://${HOST}/v1", false},
      {"https://{region}.example.test", false},
      {"https://exa mple.test", false},
      {"https://example.test/\tv1", false},
      {"example.test/v1", false},
      {"https:///v1", false},
      {"http:example.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUsableLexmarAPIURL(c.url), c.usable) << c.url;
}

TEST(LexmarRegistryTest, RuntimeOfBuiltInAndDynamicCandidates) {
  // For groq the client package matters: its own resolves, while "@ai-sdk/openai" makes the entry
  // unusable, which is why the fixture's groq keeps its built-in models.
  LexmarProvider groq{.id = "groq", .npm = "@ai-sdk/groq"};
  EXPECT_TRUE(ResolveLexmarProviderRuntime(groq));
  groq.npm = "";
  EXPECT_TRUE(ResolveLexmarProviderRuntime(groq));
  groq.npm = "@ai-sdk/openai";
  EXPECT_FALSE(ResolveLexmarProviderRuntime(groq));
  // The other rows do not look at the package.
  LexmarProvider openai{.id = " OpenAI ", .npm = "anything"};
  auto rt = ResolveLexmarProviderRuntime(openai);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->provider_id, "openai");
  EXPECT_FALSE(rt->dynamic);

  // Meets the conditions for a dynamic provider: the openai-compatible package, a usable API URL
  // and exactly one non-blank key name.
  LexmarProvider dyn{.id = "d",
                     .api = "https://d.test/v1//",
                     .env = {"D_KEY"},
                     .npm = "@ai-sdk/openai-compatible"};
  rt = ResolveLexmarProviderRuntime(dyn);
  ASSERT_TRUE(rt);
  // Both trailing slashes go, so that appending "/models" gives "v1/models" and not "v1///models".
  EXPECT_EQ(rt->base_url, "https://d.test/v1");
  EXPECT_EQ(rt->def.validation_url, "https://d.test/v1/models");
  // Each change is applied to a fresh copy of dyn and breaks a single condition, so a failure
  // points at one rule.
  for (auto change : std::vector<std::function<void(LexmarProvider&)>>{
           [](LexmarProvider& p) { p.npm = "@ai-sdk/openai"; },
           [](LexmarProvider& p) { p.api.reset(); },
           [](LexmarProvider& p) {
             p.env = {"A", "B"};
           },
           [](LexmarProvider& p) { p.env = {"  "}; },
           [](LexmarProvider& p) { p.env = {}; },
           [](LexmarProvider& p) { p.api = "ftp://d.test"; },
       }) {
    LexmarProvider p = dyn;
    change(p);
    EXPECT_FALSE(ResolveLexmarProviderRuntime(p));
  }
}

// Owns one cache directory per test. Each load builds a new catalog over it, so a test can rewrite
// the file and load again as if the program had been restarted.
class LoadStartupTest : public ::testing::Test {
 protected:
  // nullopt keeps the compiled-in snapshot; a given view, even an empty one, takes its place.
  std::shared_ptr<LexmarCatalog> load(std::optional<std::string_view> embedded = std::nullopt) {
    auto cache = std::make_shared<LexmarCache>(dir_.path());
    auto catalog = std::make_shared<LexmarCatalog>(
        LexmarCatalogOptions{.cache = cache, .embedded_snapshot = embedded});
    catalog->LoadStartup();
    return catalog;
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next load reads it.
  void writeCache(const std::string& text) {
    std::ofstream(std::filesystem::path(dir_.path()) / "registry.json") << text;
  }
  base::testing::TempDir dir_;
};

TEST_F(LoadStartupTest, CacheThenEmbeddedThenStatic) {
  EXPECT_FALSE(EmbeddedLexmarSnapshot().empty());
  // Nothing cached: the embedded snapshot.
  EXPECT_EQ(load()->Source(), "embedded");

  // A valid cache wins over the snapshot and replaces it entirely: acme2 is there, the snapshot's
  // acme is not.
  writeCache(R"({"acme2": {"api": "https://a2.test", "env": ["K"],
               "npm": "@ai-sdk/openai-compatible", "models": {"m": {"tool_call": true}}}})");
  auto cached = load();
  EXPECT_EQ(cached->Source(), "cache");
  EXPECT_TRUE(cached->Provider("acme2"));
  EXPECT_FALSE(cached->Provider("acme"));
  EXPECT_EQ(cached->Provider("acme2")->source, "cache");

  // A cache that does not parse is no failure for the caller; loading falls through to the
  // embedded snapshot.
  writeCache("{not json");
  EXPECT_EQ(load()->Source(), "embedded");
  writeCache("");
  EXPECT_EQ(load()->Source(), "embedded");

  // No embedded copy, or a broken one: the built-in table alone.
  auto bare = load(std::string_view());
  EXPECT_EQ(bare->Source(), "static");
  EXPECT_EQ(bare->SupportedProviders().size(), 6u);
  // Valid JSON of the wrong shape is passed over like a missing snapshot, so startup still ends
  // with a working table.
  EXPECT_EQ(load(std::string_view("[1]"))->Source(), "static");
}

TEST(LexmarCatalogTest, ChecksWithoutCoordinatorReportThatRefreshIsUnavailable) {
  LexmarCatalog catalog({});
  // Reported as an error with skipped false, so a caller can tell an unavailable refresh from a
  // check that was skipped.
  for (const LexmarCheckResult& r : {catalog.CheckNow(base::Context::Background()),
                                     catalog.CheckIfStale(base::Context::Background())}) {
    EXPECT_EQ(r.source, "error");
    EXPECT_EQ(r.error, "lexmar refresh not available");
    EXPECT_FALSE(r.skipped);
    EXPECT_FALSE(r.registry_changed);
  }
  nlohmann::ordered_json j = LexmarCheckResult{.source = "cache", .skipped = true};
  EXPECT_EQ(j.dump().find("\"error\""), std::string::npos);
  EXPECT_EQ(j.dump().find("skip_reason"), std::string::npos);
  // registry_changed is written even when false, unlike the unset texts above. The match relies on
  // ordered_json keeping members in insertion order.
  EXPECT_THAT(j.dump(), HasSubstr("\"registry_changed\":false,\"source\":\"cache\""));
}

}  // namespace
}  // namespace velmora::llm
