// The catalog's queries, over the compiled-in snapshot and custom agents,
// with the user cache in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log/testing.h"
#include "base/testing.h"
#include "providers/acp/catalog/binary_installer.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/catalog/launch.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;

// Each test gets its own catalog, log capture and cache directory. Tests add custom providers,
// write install records with Record and change prefs between calls to steer the queries.
class CatalogQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<log::testing::SharedCaptureHandler>();
    // With no cache directory the status query skips the registry metadata, so no check time
    // appears. The preference hook returns a copy of prefs as it is at the time of the call, which
    // lets a test change it without rebuilding the catalog.
    catalog = std::make_unique<Catalog>(CatalogOptions{
        .logger = log::Logger(capture), .cache_dir = "", .runtime_preferences = [this] {
          return prefs;
        }});
  }

  // The command is absent from the search path, so anything reported for this provider comes from
  // its artifact or its install record. The default version "2.0" is the catalog side of the
  // version comparisons.
  static Provider Binary(const std::string& name, const std::string& version = "2.0") {
    return Provider{.name = name,
                    .display_name = name,
                    .command = "velmora-absent-agent-program",
                    .args = {"--acp"},
                    .env_vars = {"MODE=x"},
                    .channel = "binary",
                    .version = version,
                    .distribution = {{std::string(RunningPlatformKey()),
                                      {.url = "https://example.invalid/a.tar.bz2",
                                       .executable = "bin/agent",
                                       .args = {"--x"}}}},
                    .source = "custom",
                    .is_custom = true,
                    .install_managed = true};
  }
  void Record(const std::string& name, const std::string& version) {
    // This path must match the default install layout under XDG_CACHE_HOME; with any other folder
    // the queries would see no record and report not_installed.
    const fs::path dir = fs::path(cache.path()) / "velmora/acp/installs";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".json")) << nlohmann::json{
        {"provider", name},
        {"version", version},
        {"channel", "binary"},
        {"platform", std::string(RunningPlatformKey())},
        {"executable_path", "/opt/agent/" + version},
        {"installed_at", "2026-01-02T03:04:05Z"}}.dump();
  }
  // Looks for an exact message text, at any level, in what the catalog has logged so far.
  bool Logged(std::string_view message) const {
    for (const auto& r : capture->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }

  // Member order matters. The directory exists before xdg points at it and outlives that setting,
  // and the catalog, declared last, is destroyed before the prefs and capture it uses.
  base::testing::TempDir cache;
  base::testing::ScopedEnv xdg{"XDG_CACHE_HOME", cache.path().c_str()};
  std::map<std::string, std::string> prefs;
  std::shared_ptr<log::testing::SharedCaptureHandler> capture;
  std::unique_ptr<Catalog> catalog;
};

TEST_F(CatalogQueriesTest, PreferenceAppliesToACopyAndTheStatusOnly) {
  (void)catalog->SetCustomProviders({Binary("bin-agent")});
  prefs = {{"bin-agent", "npx"}};

  auto copy = catalog->ResolveProviderForDispatch("bin-agent");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->channel, "npx");
  // The edits reach into the nested distribution map as well as the top-level lists, so a copy
  // sharing any of them with the catalog would show in the checks on the stored record.
  copy->args.push_back("--evil");
  copy->env_vars.clear();
  copy->distribution.begin()->second.args.push_back("--more");
  copy->distribution.begin()->second.url = "http://elsewhere";

  const auto stored = catalog->GetProvider("bin-agent");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->channel, "binary");
  EXPECT_EQ(stored->args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(stored->env_vars, std::vector<std::string>{"MODE=x"});
  EXPECT_EQ(stored->distribution.begin()->second.args, std::vector<std::string>{"--x"});
  EXPECT_EQ(stored->distribution.begin()->second.url, "https://example.invalid/a.tar.bz2");

  auto status = catalog->GetProviderRuntimeStatus("bin-agent");
  ASSERT_TRUE(status);
  // The runtime channel follows the preference, so it can name a channel that the available list
  // does not contain.
  EXPECT_EQ(status->runtime_channel, "npx");
  // From the catalog record: its artifact, not the preferred runner.
  EXPECT_EQ(status->available_channels, std::vector<std::string>{"binary"});

  // The preference is read afresh on every call.
  prefs.clear();
  EXPECT_EQ(catalog->ResolveProviderForDispatch("bin-agent")->channel, "binary");
  EXPECT_EQ(catalog->GetProviderRuntimeStatus("bin-agent")->runtime_channel, "binary");

  // An unknown name gives an empty result from each query rather than a default record. The last
  // check differs only in letter case, which shows that lookup is case-sensitive.
  EXPECT_FALSE(catalog->ResolveProviderForDispatch("nope"));
  EXPECT_FALSE(catalog->GetProviderRuntimeStatus("nope"));
  EXPECT_FALSE(catalog->GetProviderLaunchPlan("nope"));
  EXPECT_FALSE(catalog->GetProvider("nope"));
  EXPECT_FALSE(catalog->HasProvider("BIN-AGENT"));
}

TEST_F(CatalogQueriesTest, InstallStateFollowsTheRecord) {
  // This provider has no artifact and leaves install_managed at its default, so the install
  // section of the status is skipped and the state stays not_applicable.
  Provider plain{.name = "plain",
                 .display_name = "plain",
                 .command = "sh",
                 .channel = "binary",
                 .version = "1.0",
                 .source = "custom",
                 .is_custom = true};
  (void)catalog->SetCustomProviders({Binary("none"), Binary("unknown"), Binary("same"),
                                     Binary("older"), Binary("noversion", ""), plain});
  // The first record has the literal version "unknown"; the provider called none gets no record.
  // Both must read as not installed.
  Record("unknown", "unknown");
  Record("same", "2.0");
  Record("older", "1.9");
  Record("noversion", "1.0");
  // The table traces the comparison: 2.0 against 2.0 is no update, 1.9 against 2.0 is one, and 1.0
  // against an empty catalog version is installed with nothing to offer.
  struct Case {
    std::string name, state, installed, latest, path;
    bool update;
  } cases[] = {
      {"none", "not_installed", "", "2.0", "", false},
      {"unknown", "not_installed", "", "2.0", "", false},
      {"same", "installed", "2.0", "2.0", "/opt/agent/2.0", false},
      {"older", "installed", "1.9", "2.0", "/opt/agent/1.9", true},
      {"noversion", "installed", "1.0", "", "/opt/agent/1.0", false},
      {"plain", "not_applicable", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = catalog->GetProviderRuntimeStatus(c.name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->install_state, c.state);
    EXPECT_EQ(s->installed_version, c.installed);
    EXPECT_EQ(s->latest_version, c.latest);
    EXPECT_EQ(s->installed_path, c.path);
    EXPECT_EQ(s->update_available, c.update);
  }
  // "sh" is found on the search path: binary through the launcher.
  EXPECT_EQ(catalog->GetProviderRuntimeStatus("plain")->available_channels,
            std::vector<std::string>{"binary"});
  // Checks that unset values become missing keys, not empty strings or nulls.
  const auto j = ProviderRuntimeStatusToJSON(*catalog->GetProviderRuntimeStatus("plain"));
  EXPECT_FALSE(j.contains("latest_version"));
  EXPECT_FALSE(j.contains("installed_version"));
  EXPECT_FALSE(j.contains("last_registry_check_at"));
}

// The installer calls find the catalog record by name and the install
// records under the user's cache directory.
TEST_F(CatalogQueriesTest, InstallerCallsUseTheCatalogRecordAndTheCacheLayout) {
  (void)catalog->SetCustomProviders({Binary("same"), Binary("older")});
  Record("same", "2.0");
  Record("older", "1.9");

  // The catalog offers 2.0 and the record says 1.9, so the check must read both the provider entry
  // and the file under the temporary cache.
  auto older = catalog->CheckForUpdate("older");
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(older->installed_version, "1.9");
  EXPECT_EQ(older->latest_version, "2.0");
  EXPECT_TRUE(older->update_available);

  // Equal versions end the update with a refusal. The exact message shows that the comparison was
  // reached, since the artifact's address could only give a download error.
  auto same = catalog->UpdateBinary(base::Context::Background(), "same");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "no update available for same (installed: 2.0, latest: 2.0)");

  // An empty name is treated like any other unknown one, and the message then ends after the colon
  // and space.
  for (const char* name : {"absent", ""}) {
    EXPECT_EQ(catalog->CheckForUpdate(name).error().message(),
              std::string("unknown provider: ") + name);
    EXPECT_EQ(catalog->InstallBinary(base::Context::Background(), name).error().message(),
              std::string("unknown provider: ") + name);
  }
}

TEST_F(CatalogQueriesTest, AvailabilityAndLaunchPlans) {
  // A binary channel with no artifact runs a program from the search path; sh stands for an
  // installed agent there.
  Provider sh{.name = "sh-agent",
              .display_name = "sh",
              .command = "sh",
              .args = {"-c", "true"},
              .channel = "binary",
              .source = "custom",
              .is_custom = true};
  (void)catalog->SetCustomProviders({sh, Binary("missing")});
  const auto avail = catalog->GetAvailableProviders();
  auto has = [&](const std::string& n) {
    return std::ranges::any_of(avail, [&](const Provider& p) { return p.name == n; });
  };
  EXPECT_TRUE(has("sh-agent"));
  // An artifact alone does not make a provider available: its program is neither on the search
  // path nor installed in the temporary cache.
  EXPECT_FALSE(has("missing"));

  auto plan = catalog->GetProviderLaunchPlan("sh-agent");
  ASSERT_TRUE(plan);
  // The plan carries the resolved path of the program, not the bare name from the record. Its
  // folder differs between systems, so only the ending is checked.
  EXPECT_TRUE(plan->command.ends_with("/sh"));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"-c", "true"}));
  EXPECT_FALSE(catalog->GetProviderLaunchPlan("missing"));

  // An unknown preferred channel makes the agent unbuildable.
  prefs = {{"sh-agent", "Binary"}};
  // The record itself is unchanged; only the copy given the channel "Binary" fails to build, and
  // that is enough to remove the agent from the available list as well.
  EXPECT_FALSE(catalog->GetProviderLaunchPlan("sh-agent"));
  EXPECT_TRUE(std::ranges::none_of(catalog->GetAvailableProviders(),
                                   [](const Provider& p) { return p.name == "sh-agent"; }));
}

TEST_F(CatalogQueriesTest, WorkflowAgentSupport) {
  (void)catalog->SetCustomProviders({Binary("bin-agent")});
  // Padding is ignored for names with strict support but not for catalog lookups, hence the
  // different results for " claude-acp\t" and " bin-agent". Letter case counts in both.
  const std::pair<std::string, std::string> cases[] = {
      {"claude-acp", "strict_provider"},
      {" claude-acp\t", "strict_provider"},
      {"bin-agent", "generic_mcp_candidate"},
      {" bin-agent", "unsupported"},
      {"", "unsupported"},
      {"   ", "unsupported"},
      {"nope", "unsupported"},
      {"Claude-ACP", "unsupported"},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(catalog->WorkflowAgentSupport(name), want) << name;
}

TEST_F(CatalogQueriesTest, CustomAgentsNeverReplaceCatalogAgents) {
  Provider fake = Binary("claude-acp");
  fake.command = "sh";
  // Three outcomes in one call: a taken name is skipped with a warning, a new name is added, and a
  // provider with an empty name does not appear in the diff.
  const auto diff = catalog->SetCustomProviders({fake, Binary("mine"), Provider{}});
  EXPECT_EQ(diff.added, std::vector<std::string>{"mine"});
  EXPECT_TRUE(Logged("skipping custom ACP provider that collides with an existing provider"));
  // The source and command still come from the registry entry, so the colliding record changed no
  // part of it.
  EXPECT_EQ(catalog->GetProvider("claude-acp")->source, "registry");
  EXPECT_EQ(catalog->GetProvider("claude-acp")->command, "npx");

  // Each call replaces the whole custom set, so an empty list removes the earlier custom agents
  // and leaves the registry ones.
  const auto removed = catalog->SetCustomProviders({});
  EXPECT_EQ(removed.removed, std::vector<std::string>{"mine"});
  EXPECT_FALSE(catalog->HasProvider("mine"));
  EXPECT_TRUE(catalog->HasProvider("claude-acp"));
}

TEST_F(CatalogQueriesTest, ReservedNamesComeFromTheSnapshotOnly) {
  (void)catalog->SetCustomProviders({Binary("mine")});
  // The list is static and built from the compiled-in registry, so adding a custom agent to a
  // catalog object cannot change it.
  const auto names = Catalog::AllProviderNames();
  auto has = [&](std::string_view n) { return std::ranges::find(names, n) != names.end(); };
  EXPECT_TRUE(has("claude-acp"));
  EXPECT_FALSE(has("mine"));
  EXPECT_FALSE(has("kiro-cli"));  // the built-in overlay is not reserved
  // A lower bound rather than an exact count lets the snapshot gain or lose a few agents without
  // breaking this test.
  EXPECT_GE(names.size(), 20u);
}

// Near misses matter here: other letter case, a leading space, the empty string and an unrelated
// word must each be refused.
TEST(RuntimeChannelTest, IsValidIsExact) {
  const std::pair<std::string_view, bool> cases[] = {
      {"npx", true},  {"uvx", true},   {"binary", true}, {"auto", true},    {"", false},
      {"NPX", false}, {"Auto", false}, {" npx", false},  {"docker", false},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(IsValidRuntimeChannel(c), want) << c;
}

}  // namespace
}  // namespace velmora::acp
