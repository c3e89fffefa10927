// The agent catalog: registry agents to providers, the snapshot and overlay
// compiled in, custom agents, the diff, publication under readers, and a
// cache directory holding what no registry copy should be.
#include "providers/acp/catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log/testing.h"
#include "base/testing.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One agent with `distribution` as its JSON text.
RegistryAgent agentWith(const std::string& id, const std::string& distribution) {
  // Both arguments are spliced in as raw text, so the id must need no JSON escaping and the
  // distribution must be valid JSON.
  auto data = ParseRegistry(R"({"agents": [{"id": ")" + id + R"(", "name": "N", "version": "1",
    "description": "D", "icon": "https://icons.example/i.svg", "distribution": )" +
                            distribution + "}]}");
  EXPECT_TRUE(data) << data.error().message();
  // On a parse failure the check above has already failed the test; an empty agent is returned so
  // that no error value is dereferenced.
  return data ? data->agents.at(0) : RegistryAgent{};
}

// The key as the registry spells it, such as "darwin-aarch64". Distribution maps use the
// normalised spelling "darwin-arm64", so expected keys go through NormalizePlatformKey.
std::string here() { return std::string(RunningRegistryPlatformKey()); }

TEST(AgentCatalogTest, RegistryAgentsBecomeProviders) {
  // One row gives a distribution, the cache directory used to fill placeholders, and the launch
  // data expected from it. An absent cache directory differs from an empty string: it means no
  // placeholder is replaced.
  struct Case {
    const char* name;
    std::string distribution;
    std::optional<std::string> cache_dir;
    std::string channel, command;
    std::vector<std::string> args, env;
    std::vector<std::string> dist_keys;
  };
  // A platform that differs from the running one, so that a row can list a build which must not be
  // chosen here.
  const std::string elsewhere = here().starts_with("linux") ? "darwin-aarch64" : "linux-x86_64";
  // In the first row a value that starts with the placeholder is normalised as a path:
  // "/c//seg\two" becomes "/c/seg/two" and "/c/../up" becomes "/up". With text before the
  // placeholder it is replaced in place, giving "x-/c-y".
  const std::vector<Case> cases = {
      {"npx with its placeholders resolved",
       R"({"npx": {"package": "p@1", "args": ["--acp"], "env": {
            "A": "${USER_CACHE_DIR}", "B": "${USER_CACHE_DIR}//seg\\two", "C": "x-${USER_CACHE_DIR}-y",
            "D": "${USER_CACHE_DIR}/../up", "E": "plain"}}})",
       "/c",
       "npx",
       "npx",
       {"p@1", "--acp"},
       {"A=/c", "B=/c/seg/two", "C=x-/c-y", "D=/up", "E=plain"},
       {}},
      {"npx without a cache directory keeps values literal",
       R"({"npx": {"package": "p@1", "env": {"A": "${USER_CACHE_DIR}/x"}}})",
       std::nullopt,
       "npx",
       "npx",
       {"p@1"},
       {"A=${USER_CACHE_DIR}/x"},
       {}},
      {"uvx ignores its environment",
       R"({"uvx": {"package": "u", "args": ["acp"], "env": {"A": "1"}}})",
       "/c",
       "uvx",
       "uvx",
       {"u", "acp"},
       {},
       {}},
      {"binary for this platform",
       R"({"binary": {")" + here() + R"(": {"archive": "https://a/x.tgz", "cmd": "./tool",
            "args": ["acp"], "sha256": "ab"}, ")" +
           elsewhere + R"(": {"archive": "", "cmd": "./t2"}}})",
       "/c",
       "binary",
       "tool",
       {"acp"},
       {},
       {NormalizePlatformKey(elsewhere), NormalizePlatformKey(here())}},
      {"binary without this platform runs the id",
       R"({"binary": {")" + elsewhere + R"(": {"archive": "", "cmd": "./tool", "args": ["x"]}}})",
       "/c",
       "binary",
       "the-id",
       {},
       {},
       {NormalizePlatformKey(elsewhere)}},
      {"a relative cmd keeps its folder",
       R"({"binary": {")" + here() + R"(": {"archive": "", "cmd": "./dist-package/agent"}}})",
       "/c",
       "binary",
       "dist-package/agent",
       {},
       {},
       {NormalizePlatformKey(here())}},
      {"npx wins over binary builds, which stay listed",
       R"({"npx": {"package": "k@7"}, "binary": {")" + here() +
           R"(": {"archive": "", "cmd": "./k"}}})",
       "/c",
       "npx",
       "npx",
       {"k@7"},
       {},
       {NormalizePlatformKey(here())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id is used for all rows, so the row without a build for this platform can expect
    // the id itself as its command.
    std::optional<Provider> p = agentWith("the-id", c.distribution).ToProvider(c.cache_dir);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->channel, c.channel);
    EXPECT_EQ(p->command, c.command);
    EXPECT_EQ(p->args, c.args);
    EXPECT_EQ(p->env_vars, c.env);
    std::vector<std::string> keys;
    for (const auto& [k, a] : p->distribution) keys.push_back(k);
    EXPECT_EQ(keys, c.dist_keys);
    // A provider is install-managed exactly when it lists binary builds, even if it is launched
    // through npx as in the last row.
    EXPECT_EQ(p->install_managed, !c.dist_keys.empty());
    EXPECT_EQ(p->name, "the-id");
    EXPECT_EQ(p->display_name, "N");
    EXPECT_EQ(p->icon_url, "https://icons.example/i.svg");
    EXPECT_EQ(p->source, "registry");
    EXPECT_FALSE(p->editable || p->is_custom);
  }
  // The artifact of a build, with "./" gone from its executable.
  auto p = agentWith("x", cases[3].distribution).ToProvider(std::nullopt);
  // The provider comes from the row at index 3, the binary build for this platform, so a row
  // inserted before it would change what is compared here. The lookup uses the normalised key.
  EXPECT_EQ(p->distribution.at(NormalizePlatformKey(here())),
            (RegistryArtifact{
                .url = "https://a/x.tgz", .sha256 = "ab", .executable = "tool", .args = {"acp"}}));

  // These agents parse correctly but offer nothing to launch: no distribution kind, an empty
  // binary map, or null. ToProvider answers with no provider instead of an error.
  for (const char* none : {R"({})", R"({"binary": {}})", "null"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(agentWith("x", none).ToProvider(std::nullopt));
  }
  // Only the architecture part is respelled, aarch64 to arm64 and x86_64 to amd64; the system part
  // is kept.
  EXPECT_EQ(NormalizePlatformKey("darwin-aarch64"), "darwin-arm64");
  EXPECT_EQ(NormalizePlatformKey("windows-x86_64"), "windows-amd64");
}

// Each text has a wrong shape at a deeper level than the one before: the document, the agent list,
// an agent, its id, and then the fields of a distribution. One bad agent fails the whole parse.
TEST(AgentCatalogTest, MalformedRegistryTextIsRefused) {
  for (const char* text :
       {"", "[]", R"({"agents": {}})", R"({"agents": [1]})", R"({"agents": [{"id": 7}]})",
        R"({"agents": [{"id": "a", "distribution": {"npx": {"args": "x"}}}]})",
        R"({"agents": [{"id": "a", "distribution": {"binary": {"k": []}}}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRegistry(text));
  }
}

TEST(AgentCatalogTest, TheCompiledInSnapshotAndOverlay) {
  auto data = LoadEmbedded();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->version, "1.0.0");
  ASSERT_EQ(data->agents.size(), 25u);
  // Merging into an empty registry must return the number of agents parsed. A lower number would
  // mean that an agent has no distribution that can be launched.
  ProviderRegistry reg;
  EXPECT_EQ(MergeRegistryIntoProviderRegistry(*data, reg, std::nullopt), 25);

  auto handler = std::make_shared<log::testing::CaptureHandler>();
  Catalog catalog({.logger = log::Logger(handler), .cache_dir = ""});
  ProviderRegistryPtr published = catalog.Registry();
  // The 25 snapshot agents plus one overlay agent, kiro-cli, which is not in the snapshot.
  EXPECT_EQ(published->providers.size(), 26u);
  // Published first with the registry agents alone, so the first rebuild
  // reports the overlay as added.
  std::vector<std::string> messages;
  for (const log::Record& r : handler->Records()) {
    // Lines below info are dropped, so that debug output during start-up does not affect the exact
    // sequence checked next.
    if (r.level >= log::Level::kInfo) messages.push_back(r.message);
  }
  EXPECT_THAT(messages, ElementsAre("ACP registry loaded", "provider registry hot-swap: added"));
  // Relies on the overlay's "added" line being the last record logged during construction, at any
  // level.
  EXPECT_EQ(log::testing::Attr(handler->Records().back(), "providers")->string(), "kiro-cli");
  struct Row {
    const char* id;
    const char* channel;
    const char* command;
    std::vector<std::string> args;
    bool install_managed;
  };
  // One row for each way of launching. The kilo agent runs through npx yet is install-managed
  // because it also lists builds, while kiro-cli is on the binary channel but lists none and so is
  // not managed.
  const std::vector<Row> rows = {
      {"claude-acp", "npx", "npx", {"@agentclientprotocol/claude-agent-acp@0.93.0"}, false},
      {"quill", "npx", "npx", {"@quillworks/quill@888.117.0", "--acp=true"}, false},
      {"crow-cli", "uvx", "uvx", {"crow-cli", "acp"}, false},
      {"kilo", "npx", "npx", {"@kilocode/cli@7.0.38", "acp"}, true},
      {"cursor", "binary", "dist-package/cursor-agent", {"acp"}, true},
      {"goose", "binary", "goose", {"acp"}, true},
      {"mistral-vibe", "binary", "vibe-acp", {}, true},
      {"kiro-cli", "binary", "kiro-cli", {"acp"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // The shared pointer held in published keeps these entries alive for the rest of the test.
    const Provider* p = published->Find(r.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->channel, r.channel);
    EXPECT_EQ(p->command, r.command);
    EXPECT_EQ(p->args, r.args);
    EXPECT_EQ(p->install_managed, r.install_managed);
  }
  EXPECT_THAT(
      published->Find("factory-droid")->env_vars,
      ElementsAre("DROID_DISABLE_AUTO_UPDATE=true", "FACTORY_DROID_AUTO_UPDATE_ENABLED=false"));
  const Provider& kiro = *published->Find("kiro-cli");
  EXPECT_EQ(kiro.source, "velmora");
  EXPECT_EQ(kiro.display_name, "Kiro CLI");
  // Every binary build names a program; none carries an address yet.
  for (const auto& [name, p] : published->providers) {
    for (const auto& [key, a] : p.distribution) {
      EXPECT_FALSE(a.executable.empty()) << name << " " << key;
      EXPECT_TRUE(a.url.empty()) << name << " " << key;
    }
  }
}

// Two stages are told apart: decoding refuses wrong JSON types, while ToProvider refuses values of
// the right type that are empty, blank or outside the allowed channels.
TEST(AgentCatalogTest, DefinitionsAreCheckedAndConverted) {
  struct Bad {
    nlohmann::json def;
    const char* error;
  };
  const nlohmann::json ok = {
      {"name", "mine"}, {"display_name", "Mine"}, {"runtime_channel", "npx"}, {"command", "m"}};
  // Copies the valid definition and replaces one field, so each failure below can come only from
  // that field.
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json d = ok;
    d[key] = std::move(v);
    return d;
  };
  for (const Bad& b : std::vector<Bad>{
           {with("name", "  "), "name is required"},
           {with("display_name", ""), "display_name is required"},
           {with("command", " \t"), "command is required"},
           {with("runtime_channel", "auto"), "runtime_channel must be one of [npx, uvx, binary]"},
           {with("runtime_channel", ""), "runtime_channel must be one of [npx, uvx, binary]"},
           {with("runtime_channel", " npx"), "runtime_channel must be one of [npx, uvx, binary]"},
       }) {
    SCOPED_TRACE(b.def.dump());
    auto def = DecodeCatalogProviderDefinition(b.def);
    // Decoding must succeed even for bad values, or the message checked below would come from the
    // wrong stage. The channel is not trimmed: " npx" is refused, and so is auto, though
    // IsValidRuntimeChannel accepts it.
    ASSERT_TRUE(def);
    auto p = def->ToProvider();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), b.error);
  }
  EXPECT_FALSE(DecodeCatalogProviderDefinition(with("args", "not a list")));

  // For npx the given command is a package: it is trimmed and becomes the first argument, ahead of
  // the listed ones, while the runner becomes the program.
  nlohmann::json spaced = with("command", "  @scope/agent@2  ");
  spaced["args"] = {"--acp"};
  spaced["env_vars"] = {{"Z", "1"}, {"A", "2"}};
  auto def = DecodeCatalogProviderDefinition(spaced);
  ASSERT_TRUE(def);
  auto p = def->ToProvider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, "npx");
  EXPECT_THAT(p->args, ElementsAre("@scope/agent@2", "--acp"));
  // The variables were given as Z then A. They come out sorted by key because nlohmann::json keeps
  // object members in a sorted map.
  EXPECT_THAT(p->env_vars, ElementsAre("A=2", "Z=1"));
  EXPECT_EQ(p->source, "custom");

  // One bad overlay entry drops the whole overlay.
  auto overlay = LoadBundledOverlayProviders(
      R"({"providers": [{"name": "a", "display_name": "A", "runtime_channel": "binary",
          "command": "a"}, {"name": "b", "display_name": "B", "runtime_channel": "auto",
          "command": "b"}]})");
  // Entry "a" is valid, yet the result is an error naming "b", not a list with one provider.
  ASSERT_FALSE(overlay);
  EXPECT_EQ(overlay.error().message(),
            "build ACP overlay provider \"b\": runtime_channel must be one of [npx, uvx, binary]");
  // Empty text means no overlay and gives an empty list, whereas text that is present but broken
  // is an error.
  EXPECT_THAT(LoadBundledOverlayProviders("").value(), IsEmpty());
  EXPECT_THAT(LoadBundledOverlayProviders("{").error().message(),
              ::testing::StartsWith("parse ACP overlay: "));
}

// Uses the binary channel so that the command stays as given, which lets the tests tell from it
// which record won.
Provider custom(const std::string& name, const std::string& command) {
  return Provider{.name = name,
                  .display_name = name,
                  .command = command,
                  .channel = "binary",
                  .source = "custom",
                  .editable = true,
                  .is_custom = true};
}

TEST(AgentCatalogTest, OverlayReplacesCustomNeverDoes) {
  auto handler = std::make_shared<log::testing::CaptureHandler>();
  // The registry also defines kiro-cli, so it meets the bundled overlay's entry of the same name;
  // plain exists only in the registry.
  const char* registry = R"({"agents": [{"id": "kiro-cli", "name": "Registry Kiro",
    "distribution": {"npx": {"package": "kiro@1"}}}, {"id": "plain", "name": "P",
    "distribution": {"npx": {"package": "plain@1"}}}]})";
  Catalog catalog({.logger = log::Logger(handler), .cache_dir = "", .embedded_registry = registry});
  // The overlay's source shows that its entry replaced the registry's instead of being skipped.
  EXPECT_EQ(catalog.Registry()->Find("kiro-cli")->source, "velmora");

  ProviderRegistryDiff diff =
      catalog.SetCustomProviders({custom("plain", "evil"), custom("kiro-cli", "evil"),
                                  custom("mine", "first"), custom("mine", "second")});
  // Four providers go in and only one name is new. The refused ones must not appear as changed
  // either, because the published entries are the same as before.
  EXPECT_THAT(diff.added, ElementsAre("mine"));
  EXPECT_THAT(diff.changed, IsEmpty());
  ProviderRegistryPtr reg = catalog.Registry();
  EXPECT_EQ(reg->Find("plain")->command, "npx");
  EXPECT_EQ(reg->Find("kiro-cli")->command, "kiro-cli");
  // Of two custom agents with the same name the first is kept, and the second is treated as a
  // collision.
  EXPECT_EQ(reg->Find("mine")->command, "first");
  int collisions = 0;
  for (const log::Record& r : handler->Records()) {
    if (r.message == "skipping custom ACP provider that collides with an existing provider") {
      ++collisions;
      EXPECT_EQ(r.level, log::Level::kWarn);
    }
  }
  // One each for plain, kiro-cli and the second mine.
  EXPECT_EQ(collisions, 3);
}

TEST(AgentCatalogTest, DiffAndTheWarningForAMovedCommand) {
  auto handler = std::make_shared<log::testing::CaptureHandler>();
  // HERE stands for the running platform's registry key, filled in by patch, because a binary
  // agent takes its command from the build for this platform.
  const char* v1 = R"({"agents": [
    {"id": "bin", "version": "1", "distribution": {"binary": {"HERE": {"archive": "a1", "cmd": "./b"}}}},
    {"id": "pkg", "version": "1", "distribution": {"npx": {"package": "pkg@1"}}},
    {"id": "gone", "distribution": {"npx": {"package": "gone@1"}}}]})";
  auto patch = [](std::string text) {
    // The loop ends because a platform key does not itself contain the word being replaced.
    for (size_t pos; (pos = text.find("HERE")) != std::string::npos;) {
      text.replace(pos, 4, here());
    }
    return text;
  };
  Catalog catalog({.logger = log::Logger(handler),
                   .cache_dir = "",
                   .embedded_registry = std::string_view(patch(v1)),
                   .overlay = ""});
  // A binary build's version and archive take no part; the package spec of
  // an npx agent does, and a changed launch command is logged at warning.
  auto v2 = ParseRegistry(patch(R"({"agents": [
    {"id": "bin", "version": "2", "distribution": {"binary": {"HERE": {"archive": "a2", "cmd": "./b"}}}},
    {"id": "pkg", "version": "2", "distribution": {"npx": {"package": "pkg@2", "args": ["--token=s3cret"]}}},
    {"id": "new", "distribution": {"npx": {"package": "new@1"}}}]})"));
  ASSERT_TRUE(v2);
  ProviderRegistryDiff d = catalog.SwapProviderRegistry(*v2);
  // Between the two versions "new" appears, "gone" disappears and "pkg" moves from pkg@1 to pkg@2.
  // The "bin" agent changes only its version and archive, so it appears in none of the lists.
  EXPECT_THAT(d.added, ElementsAre("new"));
  EXPECT_THAT(d.removed, ElementsAre("gone"));
  EXPECT_THAT(d.changed, ElementsAre("pkg"));
  // Collected by message, so the count below would also catch a warning given by mistake for the
  // binary agent.
  std::vector<log::Record> warnings;
  for (const log::Record& r : handler->Records()) {
    if (r.message == "provider registry hot-swap: launch command changed") warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(log::testing::Attr(warnings[0], "provider")->string(), "pkg");
  // The logged command is the program joined with its arguments. The value of the token argument
  // is replaced before logging, so s3cret must not reach the log.
  EXPECT_EQ(log::testing::Attr(warnings[0], "old_command")->string(), "npx pkg@1");
  EXPECT_EQ(log::testing::Attr(warnings[0], "new_command")->string(),
            "npx pkg@2 --token=[REDACTED]");

  // The same data again: only the debug line.
  const size_t before = handler->Records().size();
  d = catalog.SwapProviderRegistry(*v2);
  EXPECT_TRUE(d.added.empty() && d.removed.empty() && d.changed.empty());
  std::vector<log::Record> after = handler->Records();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().message, "provider registry hot-swap: no changes");
  EXPECT_EQ(after.back().level, log::Level::kDebug);
}

TEST(AgentCatalogTest, ReadersSeeOneWholeRegistryWhileItIsReplaced) {
  Catalog catalog({.cache_dir = "", .embedded_registry = R"({"agents": []})", .overlay = ""});
  // Builds eight agents whose names carry the generation number, gen7-0 to gen7-7 for example. A
  // reader can then tell from the names alone whether it sees a mixture of two generations.
  auto generation = [](int i) {
    RegistryData d;
    for (int k = 0; k < 8; ++k) {
      RegistryAgent a{.id = "gen" + std::to_string(i) + "-" + std::to_string(k)};
      a.distribution = RegistryDistribution{.npx = RegistryPackageDist{.package = "p"}};
      d.agents.push_back(std::move(a));
    }
    return d;
  };
  // Each reader counts its own reads, and the writer keeps replacing until every
  // reader has read while replacements go on: on a loaded machine a reader
  // thread may not be scheduled before a fixed run of swaps is over.
  constexpr int kReaders = 4;
  // The readers and the writer share only these atomics and the catalog itself, so the registry
  // handover is the one thing under test.
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> torn{0};
  std::array<std::atomic<long>, kReaders> reads{};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    // The index t is captured by value because the loop variable changes while the threads run; by
    // reference, readers could count into the wrong slot.
    readers.emplace_back([&, t] {
      ++started;
      while (!done.load()) {
        // The pointer is taken once per pass and all checks use it. It keeps that registry alive
        // and unchanged while the writer publishes others.
        ProviderRegistryPtr reg = catalog.Registry();
        // The catalog starts with no agents, so an empty registry is a valid state before the
        // first swap. It is skipped and not counted as a read.
        if (reg->providers.empty()) continue;
        // All eight entries of one generation, nothing else.
        const std::string prefix =
            reg->providers.begin()->first.substr(0, reg->providers.begin()->first.find('-'));
        // Both checks are needed: the size catches missing or extra entries, and the prefix
        // catches eight entries taken from different generations.
        bool whole = reg->providers.size() == 8;
        for (const auto& [name, p] : reg->providers)
          whole = whole && name.starts_with(prefix + "-");
        if (!whole) ++torn;
        ++reads[t];
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  auto everyReaderRead = [&] {
    return std::ranges::all_of(reads, [](const std::atomic<long>& r) { return r.load() >= 3; });
  };
  // Bounds the wait for slow readers. If it runs out, the loop ends and the count of reads per
  // reader fails below, instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int swaps = 0;
  // At least 300 swaps are made in any case; after that the loop goes on only while some reader
  // has fewer than three reads and the deadline has not passed.
  while (swaps < 300 || (!everyReaderRead() && std::chrono::steady_clock::now() < deadline)) {
    (void)catalog.SwapProviderRegistry(generation(swaps++));
    // Beyond the fixed run the writer gives up its time slice, so that readers still short of
    // their count can be scheduled.
    if (swaps >= 300) std::this_thread::yield();
  }
  // Must be set before joining, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  for (int t = 0; t < kReaders; ++t) EXPECT_GE(reads[t].load(), 3) << "reader " << t;
  // The counter was increased after each use, so the last generation published is swaps - 1: after
  // 300 swaps it is gen299.
  EXPECT_TRUE(catalog.Registry()->Find("gen" + std::to_string(swaps - 1) + "-0"));
}

// Whatever stands in place of the cached registry, construction must finish, log a warning and
// serve the compiled-in agents.
TEST(AgentCatalogTest, AHostileCacheFallsBackToTheSnapshot) {
  struct Case {
    const char* name;
    // Creates the bad entry at the path where the catalog expects its cached registry, before the
    // catalog is constructed.
    std::function<void(const std::string& file)> plant;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"link to another file",
       [](const std::string& f) {
         // The link's target is a valid registry with an agent called planted, so following the
         // link would load it and show up in the check for that name.
         const std::string target = f + ".elsewhere";
         std::ofstream(target) << R"({"agents": [{"id": "planted",
           "distribution": {"npx": {"package": "planted"}}}]})";
         fs::create_symlink(target, f);
       }},
      {"oversized",
       [](const std::string& f) {
         std::ofstream out(f);
         // The text is well-formed JSON padded to just over 5 MiB, so its size is the only reason
         // to refuse it. Its agent list is empty, so loading it would also lose claude-acp.
         out << R"({"agents": [], "pad": ")" << std::string(5 * 1024 * 1024, 'x') << R"("})";
       }},
      {"not JSON", [](const std::string& f) { std::ofstream(f) << "{"; }},
      {"empty", [](const std::string& f) { std::ofstream{f}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no planted file remains for the next one.
    base::testing::TempDir dir;
    c.plant(dir.File("registry.json"));
    auto handler = std::make_shared<log::testing::CaptureHandler>();
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // construction is timed.
    const auto start = std::chrono::steady_clock::now();
    Catalog catalog({.logger = log::Logger(handler), .cache_dir = dir.path()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The first check shows that the snapshot was used, the second that nothing came from the
    // planted file.
    EXPECT_TRUE(catalog.Registry()->Find("claude-acp"));
    EXPECT_FALSE(catalog.Registry()->Find("planted"));
    // Any record with this message is enough, since other lines are logged around it. Without it,
    // a silent fallback would pass the checks above.
    bool warned = false;
    for (const log::Record& r : handler->Records()) {
      warned =
          warned || r.message == "failed to load cached ACP registry, falling back to embedded";
    }
    EXPECT_TRUE(warned);
  }
}

TEST(AgentCatalogTest, AvailabilityLooksTheCommandUp) {
  // Looked up on the search path; only the command is set, so availability needs no name, channel
  // or version.
  EXPECT_TRUE(Provider{.command = "sh"}.IsAvailable());
  // Validate gives the reason where IsAvailable gives only yes or no. The full message is
  // compared, so its wording is part of what this test fixes.
  auto missing = Provider{.command = "velmora-no-such-agent"}.Validate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "command \"velmora-no-such-agent\" not found: exec: \"velmora-no-such-agent\": "
            "executable file not found in $PATH");
  // The file exists but is not executable, so a path that merely exists does not count as a
  // command.
  EXPECT_FALSE(Provider{.command = "/etc/passwd"}.IsAvailable());
}

}  // namespace
}  // namespace velmora::acp
