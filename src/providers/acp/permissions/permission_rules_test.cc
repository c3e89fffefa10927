/*
 * Checks the rules from the bottom up: single patterns first, then the choice among a kind's rules
 * with its reason text, then a whole request handler with switch and rules installed. The switch
 * is shared by pointer, so the tests flip it after building its user and expect the next decision
 * to follow. In the handler test nobody answers, so an action of "ask" shows up as the reject
 * option once the short timeout has passed.
 */
#include "providers/acp/permissions/permission_rules.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"
#include "providers/acp/permissions/permission_handler.h"

namespace velmora::acp {
namespace {

// The cases pin where the two forms differ: how "**" treats the "/" after it, what "?" and "*"
// refuse to cross, and that classes work only without "**".
TEST(PermissionRulesTest, PatternsOfBothForms) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"src/**", "src/", true},
      {"src/**", "src/a/b.cc", true},
      {"src/**", "src", false},
      {"**/readme.md", "docs/readme.md", true},
      {"**/readme.md", "readme.md", true},
      {"**/readme.md", "docs/xreadme.md", true},  // the name may end a longer segment
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/c/d/b", true},
      {"a/**/b", "a/cb", true},
      {"a/**/b", "b/a/b", false},
      {"**/*.go", "x/y/z.go", true},
      {"**/*", "x/y", true},
      {"src/**/*.cc", "src/a/b.h", false},
      {"**/?.cc", "x/a.cc", true},
      {"**/?.cc", "x/ab.cc", true},  // "**" takes "x/a", the "/" after it nothing
      {"src/**/?.cc", "lib/a.cc", false},
      {"**/?.cc", ".cc", false},
      {"**/[ab].cc", "x/a.cc", false},  // no classes in this form
      {"*.cc", "a.cc", true},           // without "**": a shell pattern
      {"*.cc", "d/a.cc", false},
      {"[a-c].cc", "b.cc", true},
      {"[", "[", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPermissionPattern(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // Many "**" over a long path stay quick enough to finish.
  std::string hostile;
  // Gives a pattern of 61 bytes with the "b", against 400 bytes without one, so every way to split
  // the run fails. The memo bounds the work to 62 * 401 = 24862 slots; without it the splits would
  // multiply with each "**".
  for (int i = 0; i < 20; ++i) hostile += "**a";
  EXPECT_FALSE(MatchPermissionPattern(hostile + "b", std::string(400, 'a')));
}

TEST(PermissionRulesTest, LastMatchingPatternDecides) {
  PermissionConfig cfg;
  cfg.default_action = "ask";
  cfg.rules["edit"] = {.action = "deny",
                       .patterns = {{"src/**", "allow"}, {"src/secret/**", "deny"}}};
  cfg.rules["read"] = {.action = "allow", .patterns = {}};
  PermissionResolver rules(cfg);
  base::Context ctx;
  using R = std::pair<PermissionAction, std::string>;
  EXPECT_EQ(rules.Resolve(ctx, "edit", "src/secret/key"),
            (R{"deny", "pattern_matched: src/secret/**"}));
  EXPECT_EQ(rules.Resolve(ctx, "edit", "src/a.cc"), (R{"allow", "pattern_matched: src/**"}));
  // No pattern covers "lib/", so the rule's own "deny" applies, not the configuration's "ask".
  EXPECT_EQ(rules.Resolve(ctx, "edit", "lib/a.cc"), (R{"deny", "using_tool_default"}));
  EXPECT_EQ(rules.Resolve(ctx, "read", "x"), (R{"allow", "using_tool_default"}));
  EXPECT_EQ(rules.Resolve(ctx, "execute", "x"), (R{"ask", "using_global_default"}));
  EXPECT_EQ(cfg.GetAction("edit", "src/secret/key"), "deny");
  EXPECT_EQ(FindBestMatch(cfg.rules["edit"].patterns, "lib"), nullptr);

  auto yolo = std::make_shared<YoloModeService>();
  PermissionResolver with_yolo(cfg, yolo);
  // A switch that is present but off must leave the rules in charge.
  EXPECT_EQ(with_yolo.Resolve(ctx, "execute", "x").first, "ask");
  yolo->Enable("flag");
  EXPECT_EQ(with_yolo.Resolve(ctx, "execute", "x"), (R{"allow", "yolo_mode_enabled"}));
  yolo->Disable();
  EXPECT_FALSE(yolo->IsEnabled());
}

TEST(PermissionRulesTest, ThePipelineAppliesSwitchAndRulesAfterStoredGrants) {
  auto yolo = std::make_shared<YoloModeService>();
  auto reg = std::make_shared<PendingPermissionRegistry>();
  // The resolver gets no switch of its own; the handler holds it, so the allow after Enable comes
  // from the handler's own check.
  PermissionRequestHandler h(
      {.registry = reg,
       .timeout = std::chrono::milliseconds(1),
       .yolo = yolo,
       .rules = std::make_shared<PermissionResolver>(DefaultPermissionConfig())});
  const std::vector<PermissionOption> options = {{"o1", "Allow", "allow_once"},
                                                 {"r1", "No", "reject_once"}};
  auto ask = [&](std::string kind, std::string title) {
    return h.HandleRequest(
        base::Context::Background(), "c",
        {.session_id = "s",
         .tool_call = ToolCallInfo{.title = std::move(title), .kind = std::move(kind)},
         .options = options});
  };
  // Without a rules file: read is allowed, edit waits (and here times out).
  EXPECT_EQ(ask("read", "a.txt")->option_id, "o1");
  // The built-in rules give "ask" here; the 1 ms timeout then ends the wait with the reject
  // option.
  EXPECT_EQ(ask("edit", "a.txt")->option_id, "r1");
  yolo->Enable("flag");
  EXPECT_EQ(ask("edit", "a.txt")->option_id, "o1");
  // A plan exit still asks a person, switch or not.
  EXPECT_EQ(ask("switch_mode", "Exit plan mode")->option_id, "r1");
}

}  // namespace
}  // namespace velmora::acp
