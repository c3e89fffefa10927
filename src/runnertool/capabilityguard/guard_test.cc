#include "runnertool/capabilityguard/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::capabilityguard {
namespace {

namespace rp = runnerproto;
using std::chrono::nanoseconds;

const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1'800'000'000));
const rp::ExecutionScope kScope{.account_id = "acc",
                                .workspace_id = "ws",
                                .chat_id = "chat",
                                .turn_id = "turn",
                                .acp_session_id = "acp"};

rp::CapabilityLease GoodLease() {
  return {.lease_id = "lease-1",
          .capabilities = std::vector<std::string>{"command.run"},
          .scope = kScope,
          .expires_at = kNow + std::chrono::seconds(60)};
}

TEST(GuardTest, ChecksInOrder) {
  Guard g = New({" command.run ", "  "}, {WithClock([] { return kNow; })});
  struct Row {
    const char* name;
    std::string capability;
    std::function<void(std::optional<rp::CapabilityLease>&)> edit;
    bool lease_required;
    rp::OperationResult want;
  };
  auto denied = [](const char* e) {
    return rp::OperationResult{.error = e, .error_code = "capability_denied"};
  };
  const rp::OperationResult ok{.ok = true};
  const rp::OperationResult expired{.error = "capability lease expired",
                                    .error_code = "capability_expired"};
  const rp::OperationResult mismatch{.error = "capability lease scope does not match operation",
                                     .error_code = "capability_scope_mismatch"};
  const rp::OperationResult unsupported{.error = "capability is unsupported",
                                        .error_code = "capability_unsupported",
                                        .unsupported = true};
  const std::vector<Row> rows = {
      {"granted", "command.run", [](auto&) {}, true, ok},
      {"names trimmed", " command.run ",
       [](auto& l) { l->capabilities = std::vector<std::string>{"  command.run "}; }, true, ok},
      {"other letter case", "command.run",
       [](auto& l) { l->capabilities = std::vector<std::string>{"Command.Run"}; }, true,
       denied("capability lease does not grant operation")},
      {"unsupported", "terminal.open", [](auto&) {}, true, unsupported},
      {"blank capability", "  ", [](auto&) {}, true, unsupported},
      {"no lease, not required", "command.run", [](auto& l) { l.reset(); }, false, ok},
      {"no lease", "command.run", [](auto& l) { l.reset(); }, true,
       denied("capability lease is required")},
      {"blank lease id", "command.run", [](auto& l) { l->lease_id = "  "; }, true,
       denied("capability lease is required")},
      {"given lease checked when not required", "command.run", [](auto& l) { l->lease_id = ""; },
       false, denied("capability lease is required")},
      {"empty capabilities", "command.run",
       [](auto& l) { l->capabilities = std::vector<std::string>{}; }, true,
       denied("capability lease does not grant operation")},
      {"no expiry", "command.run", [](auto& l) { l->expires_at = rp::WireTime(); }, true, expired},
      {"expires now", "command.run", [](auto& l) { l->expires_at = kNow; }, true, expired},
      {"expires a nanosecond later", "command.run",
       [](auto& l) { l->expires_at = kNow + nanoseconds(1); }, true, ok},
      {"no scope", "command.run", [](auto& l) { l->scope.reset(); }, true, mismatch},
      {"scope field with a blank", "command.run", [](auto& l) { l->scope->chat_id = "chat "; },
       true, mismatch},
      {"field the operation leaves empty", "command.run",
       [](auto& l) { l->scope->runner_id = "r"; }, true, mismatch},
      {"expired beats scope", "command.run",
       [](auto& l) {
         l->expires_at = kNow;
         l->scope->turn_id = "other";
       },
       true, expired},
      {"not granted beats expired", "command.run",
       [](auto& l) {
         l->capabilities = std::vector<std::string>{"fs.write"};
         l->expires_at = kNow;
       },
       true, denied("capability lease does not grant operation")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<rp::CapabilityLease> lease = GoodLease();
    row.edit(lease);
    EXPECT_EQ(g.Check(row.capability, kScope, lease, row.lease_required), row.want);
  }
}

TEST(GuardTest, BlankNamesSupportNothing) {
  Guard g = New({"", "  "});
  EXPECT_FALSE(g.supports(""));
  std::optional<rp::CapabilityLease> lease = GoodLease();
  auto r = g.Check("command.run", kScope, lease, true);
  EXPECT_TRUE(r.unsupported);
  EXPECT_EQ(r.error_code, "capability_unsupported");
}

}  // namespace
}  // namespace velmora::capabilityguard
