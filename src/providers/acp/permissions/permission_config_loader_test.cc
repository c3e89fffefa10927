/*
 * Tests the rules file loader in two layers: Parse on literal text, for faults and defaults, and
 * Load on a temporary directory, for which file gets to decide. The outcome is mostly read from
 * the exact error message, from `source_path`, which names the deciding file, or from GetAction,
 * which shows the rules at work. Other tests cover the fallback path derived from the environment
 * and the yolo switch, whose first source is the one logged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/log/testing.h"
#include "base/testing.h"
#include "providers/acp/permissions/permission_rules.h"

namespace velmora::acp {
namespace {

// Parse opens no file, so the path is a mere label that must reappear in the messages. An empty
// result stands for success.
std::string loadError(std::string_view yaml) {
  auto got = PermissionConfigLoader::Parse(yaml, "/w/p.yaml");
  return got ? "" : got.error().message();
}

// Each row holds one fault and the full message expected for it. The message must name the file
// and the place, because it is all a person has for finding the mistake.
TEST(PermissionConfigLoaderTest, FileTextsAndTheirFaults) {
  struct Case {
    const char* yaml;
    const char* error;  // "" when it loads
  } cases[] = {
      {"", ""},
      {"version: 1\ndefault: allow\n", ""},
      {"version: 2\n", "invalid config at /w/p.yaml: unsupported config version: 2"},
      {"version: many\n", "invalid config at /w/p.yaml: version: expected an integer"},
      {"default: maybe\n", "invalid config at /w/p.yaml: invalid default action: maybe"},
      {"default: Allow\n", "invalid config at /w/p.yaml: invalid default action: Allow"},
      {"rules:\n  write: {action: allow}\n",
       "invalid config at /w/p.yaml: invalid tool kind: write"},
      {"rules:\n  edit: {action: yes-please}\n",
       "invalid config at /w/p.yaml: invalid action for tool kind edit: yes-please"},
      {"rules:\n  edit:\n    patterns:\n      - {pattern: '', action: allow}\n",
       "invalid config at /w/p.yaml: empty pattern in tool kind edit"},
      {"rules:\n  edit:\n    patterns:\n      - {action: allow}\n",
       "invalid config at /w/p.yaml: empty pattern in tool kind edit"},
      {"rules:\n  edit:\n    patterns:\n      - {pattern: 'src/*'}\n",
       "invalid config at /w/p.yaml: invalid action for pattern src/*: "},
      {"rules:\n  edit:\n    patterns:\n      - {pattern: 'src/*', action: never}\n",
       "invalid config at /w/p.yaml: invalid action for pattern src/*: never"},
      {"rules:\n  edit:\n    patterns:\n      - {pattern: '[a-', action: deny}\n",
       "invalid config at /w/p.yaml: invalid glob pattern: [a-"},
      // Broken or hostile shapes are refused, never crash or half-load.
      {"rules: [1, 2]\n",
       "invalid config at /w/p.yaml: top level.rules: expected a mapping, got a sequence"},
      {"- a\n- b\n", "invalid config at /w/p.yaml: expected a mapping at the top, got a sequence"},
      {"rules:\n  edit:\n    patterns: {pattern: x}\n",
       "invalid config at /w/p.yaml: rules.edit.patterns: expected a sequence, got a mapping"},
      {"default: allow\ndefault: deny\n",
       "invalid config at /w/p.yaml: top level: key \"default\" appears more than once"},
      {"rules:\n  edit: {action: [allow]}\n",
       "invalid config at /w/p.yaml: rules.edit.action: expected a string, got a sequence"},
  };
  // Whole messages are compared, so rewording an error in the loader means changing its row here.
  // The YAML text is printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(loadError(c.yaml), c.error) << c.yaml;
  // Unclosed brackets are YAML faults, named with the file.
  EXPECT_TRUE(loadError("rules: {edit: [").starts_with("invalid config at /w/p.yaml: "));
  // A deeply nested document is refused or parsed, never a crash.
  (void)loadError(std::string(5000, '[') + std::string(5000, ']'));
}

TEST(PermissionConfigLoaderTest, CompletesWhatTheFileLeavesOut) {
  // An empty file: version 1, ask, and no rules (the built-in read rule is
  // not added).
  auto empty = PermissionConfigLoader::Parse("", "/w/p.yaml");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->version, 1);
  EXPECT_EQ(empty->default_action, "ask");
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_EQ(empty->source_path, "/w/p.yaml");
  // Under the built-in rules this would be "allow"; "ask" shows that an empty file replaces them
  // instead of extending them.
  EXPECT_EQ(empty->GetAction("read", "a"), "ask");

  // Combines version 0, an unknown key, a rule without an action and two overlapping patterns, all
  // of which must load.
  auto cfg = PermissionConfigLoader::Parse(R"(
version: 0
unknown_key: ignored
rules:
  edit:
    patterns:
      - pattern: "src/**"
        action: allow
      - pattern: "src/secret/**"
        action: deny
  execute:
    action: deny
)",
                                           "f");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->version, 1);
  EXPECT_EQ(cfg->rules.at("edit").action, "ask");  // a rule without action asks
  // "src/a.cc" matches only the first pattern, while "src/secret/k" below matches both.
  EXPECT_EQ(cfg->GetAction("edit", "src/a.cc"), "allow");
  EXPECT_EQ(cfg->GetAction("edit", "src/secret/k"), "deny");  // the later match decides
  // Matches neither pattern, so the rule's own completed action applies.
  EXPECT_EQ(cfg->GetAction("edit", "NOTE.md"), "ask");
  EXPECT_EQ(cfg->GetAction("execute", "rm -rf /"), "deny");
  // No rule exists for this kind, so the answer comes from the default action, itself filled in as
  // "ask".
  EXPECT_EQ(cfg->GetAction("read", "x"), "ask");
}

// Reuses one loader while the workspace file changes from absent to pipe, link, broken, valid and
// oversized. Load reads the disk anew on each call, so each step sees the current file. The steps
// depend on their order, since each one clears or overwrites what the last one left.
TEST(PermissionConfigLoaderTest, CandidatesInOrder) {
  base::testing::TempDir dir;
  const std::string ws = dir.File("ws");
  const std::string fallback = dir.Write("data/permissions.yaml", "default: deny\n");
  PermissionConfigLoader loader({fallback});

  // No workspace file: the fallback.
  std::filesystem::create_directories(ws);
  auto got = loader.Load(ws);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->source_path, fallback);
  EXPECT_EQ(got->default_action, "deny");

  // A named pipe where the workspace file should be is passed over at once.
  std::filesystem::create_directories(dir.File("ws/.velmora"));
  // An ordinary blocking open of a pipe without a writer would never return, so a loader that
  // tried it would hang the test here.
  ASSERT_TRUE(base::testing::MakeFifo(dir.File("ws/.velmora/permissions.yaml")));
  got = loader.Load(ws);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->source_path, fallback);
  std::filesystem::remove(dir.File("ws/.velmora/permissions.yaml"));

  // A link there is not followed.
  std::filesystem::create_symlink(fallback, dir.File("ws/.velmora/permissions.yaml"));
  got = loader.Load(ws);
  ASSERT_TRUE(got.has_value());
  // The link points at the fallback itself, so the content would be the same either way. Only
  // `source_path` can show that the link was not followed.
  EXPECT_EQ(got->source_path, fallback);
  std::filesystem::remove(dir.File("ws/.velmora/permissions.yaml"));

  // A broken workspace file decides, even beside a valid fallback.
  const std::string broken = dir.Write("ws/.velmora/permissions.yaml", "rules: {edit: [\n");
  got = loader.Load(ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("invalid config at " + broken + ": "))
      << got.error().message();

  // A valid one wins over the fallback.
  dir.Write("ws/.velmora/permissions.yaml", "default: allow\n");
  got = loader.Load(ws);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->default_action, "allow");
  // `broken` still holds the workspace file's path, which the valid text has since overwritten.
  EXPECT_EQ(got->source_path, broken);

  // An oversized file is refused rather than skipped.
  dir.Write("ws/.velmora/permissions.yaml", std::string((1 << 20) + 1, '#'));
  // One byte over the 1 MiB limit. The text is a single YAML comment and would otherwise load as
  // an empty file, so only its size can be the reason for refusal.
  EXPECT_FALSE(loader.Load(ws).has_value());

  // Nothing readable anywhere: the built-in rules.
  PermissionConfigLoader none({dir.File("missing.yaml")});
  // This workspace is not blank, so its candidate is tried and found missing, as is the one search
  // path.
  got = none.Load(dir.File("nowhere"));
  ASSERT_TRUE(got.has_value());
  // An empty source marks the built-in rules, which no file supplied.
  EXPECT_EQ(got->source_path, "");
  EXPECT_EQ(got->GetAction("read", "a"), "allow");
  EXPECT_EQ(got->GetAction("edit", "a"), "ask");
}

// The planted file says "allow" and the built-in default is "ask", so reading the current
// directory by mistake would change both checked values.
TEST(PermissionConfigLoaderTest, BlankWorkspaceNeverReadsTheCurrentDirectory) {
  base::testing::TempDir dir;
  dir.Write(".velmora/permissions.yaml", "default: allow\n");
  const auto saved = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  std::filesystem::current_path(dir.path());
  for (const char* blank : {"", "  "}) {
    auto got = PermissionConfigLoader({}).Load(blank);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source_path, "") << "'" << blank << "'";
    EXPECT_EQ(got->default_action, "ask");
  }
  std::filesystem::current_path(saved);
}

// Covers the branch taken when the environment does not resolve to a rules file, first with a home
// directory and then with HOME empty.
TEST(PermissionConfigLoaderTest, FallbackFollowsTheEnvironment) {
  base::testing::TempDir dir;
  // A name chosen to match no environment, so that the loader has to fall back to the home
  // directory.
  base::testing::ScopedEnv env("VELMORA_ENV", "velmora-not-an-environment");
  base::testing::ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(NewPermissionConfigLoader().SearchPaths(),
            (std::vector<std::string>{dir.File(".velmora/permissions.yaml")}));
  // Overrides the earlier HOME while both guards are in scope.
  base::testing::ScopedEnv no_home("HOME", "");
  // Without a home the password database may still name one; never a
  // relative path.
  const PermissionConfigLoader loader = NewPermissionConfigLoader();
  // The list may be empty, in which case the loop checks nothing and the test still passes.
  for (const auto& p : loader.SearchPaths()) {
    EXPECT_TRUE(std::filesystem::path(p).is_absolute()) << p;
  }
}

// The second Enable must neither replace the source nor log again, so the one warning names what
// really switched the mode on.
TEST(YoloModeTest, TheFirstEnablingKeepsItsSource) {
  auto capture = std::make_shared<log::testing::SharedCaptureHandler>();
  YoloModeService yolo{log::Logger(capture)};
  EXPECT_FALSE(yolo.IsEnabled());
  yolo.Enable("flag");
  yolo.Enable("other");
  EXPECT_TRUE(yolo.IsEnabled());
  auto recs = capture->Records();
  // Stops the test here if the count is wrong, since the lines below index the first record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::kWarn);
  const log::Value* source = log::testing::Attr(recs[0], "source");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->string(), "flag");
}

}  // namespace
}  // namespace velmora::acp
