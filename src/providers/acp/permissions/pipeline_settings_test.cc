/*
 * Applies the start-up settings to a real request handler and reads the effect from the option it
 * picks and from the captured log. The handler is told that nobody can answer, so a request that
 * no switch or rule allows comes back as the reject option at once. Each test compares decisions
 * before and after a setting, which shows that the setting made the difference.
 */
#include "providers/acp/permissions/pipeline_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/log/testing.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/permissions/permission_rules.h"

namespace velmora::acp {
namespace {

// `capture` must stay declared before `logger`, which is built from it; members are initialised in
// declaration order.
struct PipelineHarness {
  std::shared_ptr<log::testing::SharedCaptureHandler> capture =
      std::make_shared<log::testing::SharedCaptureHandler>();
  std::shared_ptr<PermissionRequestHandler> pipeline = std::make_shared<PermissionRequestHandler>(
      PermissionRequestHandlerOptions{.no_answering_party = true});
  log::Logger logger{capture};

  // Returns "a" for allowed and "r" for refused; a failed request is reported and yields an empty
  // outcome, so the caller's comparison still runs.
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
  PipelineHarness h;
  EXPECT_EQ(h.Decide("execute", "rm -rf x").option_id, "r");  // nobody to ask: refused
  EnableYoloMode(*h.pipeline, false, h.logger);
  EXPECT_EQ(h.Decide("execute", "rm -rf x").option_id, "r");
  EnableYoloMode(*h.pipeline, true, h.logger);
  EXPECT_EQ(h.Decide("execute", "rm -rf x").option_id, "a");
  EnableYoloMode(*h.pipeline, true, h.logger);   // a fresh switch, logged again
  EnableYoloMode(*h.pipeline, false, h.logger);  // off never switches it off
  EXPECT_EQ(h.Decide("edit", "a.txt").option_id, "a");
  EXPECT_EQ(h.Count("YOLO mode enabled - all ACP permissions will be auto-approved"), 2);
  // The service logs only its first enabling, so a count of 2 proves that the second call made a
  // new switch.
  EXPECT_EQ(h.Count("YOLO mode enabled - all permissions will be auto-approved"), 2);
  // A plan exit is still a person's choice.
  EXPECT_EQ(h.Decide("switch_mode", "ExitPlanMode").option_id, "r");
}

TEST(YoloModeTest, RulesFileDecidesAfterTheSwitch) {
  PipelineHarness h;
  auto cfg = PermissionConfigLoader::Parse(
      "rules:\n  edit:\n    patterns:\n      - {pattern: 'NOTE.md', action: allow}\n"
      "  execute: {action: deny}\n",
      "/d/permissions.yaml");
  ASSERT_TRUE(cfg.has_value());
  ApplyPermissionConfig(*h.pipeline, std::nullopt, "/w", h.logger);  // no change
  // The same request as after the rules are installed, refused here because no rule allows it yet.
  EXPECT_EQ(h.Decide("edit", "NOTE.md").option_id, "r");
  ApplyPermissionConfig(*h.pipeline, *cfg, "/w", h.logger);
  EXPECT_EQ(h.Decide("edit", "NOTE.md").option_id, "a");
  EXPECT_EQ(h.Decide("execute", "ls").option_id, "r");
  EXPECT_EQ(h.Count("permission config loaded"), 1);
  // Replaced as a whole.
  ApplyPermissionConfig(*h.pipeline, DefaultPermissionConfig(), "", h.logger);
  EXPECT_EQ(h.Decide("read", "x").option_id, "a");
  // The built-in rules have no "edit" entry, so the earlier NOTE.md pattern must be gone, not
  // merged.
  EXPECT_EQ(h.Decide("edit", "NOTE.md").option_id, "r");
}

}  // namespace
}  // namespace velmora::acp
