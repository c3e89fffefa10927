/*
 * Checks the manager's two permission setters by their effect on the pipeline. The harness gives
 * one PermissionRequestHandler to the manager and keeps a pointer to it, so what SetYoloMode and
 * SetPermissionConfig install is seen by putting a request straight to that handler. Captured log
 * records tell whether a setter acted or returned early. No chat process is started.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/log/testing.h"
#include "config/system_config.h"
#include "providers/acp/manager/manager.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/permissions/permission_rules.h"

namespace velmora::acp {
namespace {

// Member order matters: the manager's initializer reads capture and pipeline, so both must be
// declared before it.
struct ManagerHarness {
  std::shared_ptr<log::testing::SharedCaptureHandler> capture =
      std::make_shared<log::testing::SharedCaptureHandler>();
  std::shared_ptr<PermissionRequestHandler> pipeline = std::make_shared<PermissionRequestHandler>(
      PermissionRequestHandlerOptions{.no_answering_party = true});
  std::unique_ptr<Manager> manager = NewControlPlaneManager({.logger = log::Logger(capture),
                                                             .system_config = config::Defaults(),
                                                             .catalog = {.cache_dir = ""},
                                                             .permission_handler = pipeline,
                                                             .startup_registry_check = false,
                                                             .reaper_ticker = false});

  // Both choices are offered, so the returned option_id tells the verdict: "a" is allowed, "r" is
  // refused. A failed request yields an empty outcome, which matches neither.
  PermissionOutcome Decide(const std::string& kind, const std::string& title) {
    RequestPermissionParams p;
    p.tool_call = ToolCallInfo{.tool_call_id = "t", .title = title, .kind = kind};
    p.options = {{"a", "Allow", "allow_once"}, {"r", "Reject", "reject_once"}};
    auto got = pipeline->HandleRequest(base::Context::Background(), "c1", p);
    EXPECT_TRUE(got.has_value());
    return got.value_or(PermissionOutcome{});
  }
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& r : capture->Records()) n += r.message == message;
    return n;
  }
};

TEST(YoloModeTest, OnStaysOnAndAllowsEverything) {
  ManagerHarness h;
  EXPECT_EQ(h.Decide("execute", "rm -rf x").option_id, "r");  // nobody to ask: refused
  h.manager->SetYoloMode(false);
  EXPECT_EQ(h.Decide("execute", "rm -rf x").option_id, "r");
  h.manager->SetYoloMode(true);
  EXPECT_EQ(h.Decide("execute", "rm -rf x").option_id, "a");
  h.manager->SetYoloMode(true);   // a fresh switch, logged again
  h.manager->SetYoloMode(false);  // off never switches it off
  EXPECT_EQ(h.Decide("edit", "a.txt").option_id, "a");
  // Two calls with true give two records; the two calls with false return before logging.
  EXPECT_EQ(h.Count("YOLO mode enabled - all ACP permissions will be auto-approved"), 2);
  EXPECT_EQ(h.Count("YOLO mode enabled - all permissions will be auto-approved"), 2);
  // A plan exit is still a person's choice.
  EXPECT_EQ(h.Decide("switch_mode", "ExitPlanMode").option_id, "r");
}

TEST(YoloModeTest, RulesFileDecidesAfterTheSwitch) {
  ManagerHarness h;
  auto cfg = PermissionConfigLoader::Parse(
      "rules:\n  edit:\n    patterns:\n      - {pattern: 'NOTE.md', action: allow}\n"
      "  execute: {action: deny}\n",
      "/d/permissions.yaml");
  ASSERT_TRUE(cfg.has_value());
  // An absent config returns Ok before the rules are touched, so the edit below is still refused
  // and the count at the end stays at 1.
  ASSERT_TRUE(h.manager->SetPermissionConfig(std::nullopt, "/w").has_value());  // no change
  EXPECT_EQ(h.Decide("edit", "NOTE.md").option_id, "r");
  ASSERT_TRUE(h.manager->SetPermissionConfig(*cfg, "/w").has_value());
  EXPECT_EQ(h.Decide("edit", "NOTE.md").option_id, "a");
  EXPECT_EQ(h.Decide("execute", "ls").option_id, "r");
  EXPECT_EQ(h.Count("permission config loaded"), 1);
  // Replaced as a whole.
  ASSERT_TRUE(h.manager->SetPermissionConfig(DefaultPermissionConfig(), "").has_value());
  // The new rule set is not merged with the old one: reads are now allowed, while the NOTE.md rule
  // is gone and that edit is refused again.
  EXPECT_EQ(h.Decide("read", "x").option_id, "a");
  EXPECT_EQ(h.Decide("edit", "NOTE.md").option_id, "r");
}

}  // namespace
}  // namespace velmora::acp
