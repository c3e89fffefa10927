#include "app/servergraph/machine_settings_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/log/testing.h"

namespace velmora::servergraph {
namespace {

// The bind address, or a trusted proxy in front, decides who can reach the
// server; the operator's switch counts only where more than one person can.
TEST(MachineSettingsPolicyTest, TheBindAddressTheProxyAndTheSwitchDecide) {
  constexpr char kReadOnly[] = "shared server: machine-wide settings are read-only";
  constexpr char kAllowed[] =
      "shared server: the operator allows every signed-in user to change machine-wide settings "
      "and to see the full diagnostics";
  struct Case {
    const char* bind;
    bool proxy;       // VELMORA_TRUSTED_PROXY=1
    const char* env;  // null: unset
    bool shared, changes, scoped;
    const char* line;  // the decision's startup line, "" for none
  } cases[] = {
      {"127.0.0.1", false, nullptr, false, true, false, ""},
      {"localhost", false, "1", false, true, false, ""},
      {"::1", false, nullptr, false, true, false, ""},
      {"0.0.0.0", false, nullptr, true, false, true, kReadOnly},
      {"192.0.2.7", false, "0", true, false, true, kReadOnly},
      {"0.0.0.0", false, "1", true, true, false, kAllowed},
      {"server.example", false, "yes", true, true, false, kAllowed},
      // Behind a proxy every caller arrives from loopback.
      {"127.0.0.1", true, nullptr, true, false, true, kReadOnly},
      {"::1", true, "1", true, true, false, kAllowed},
      {"0.0.0.0", true, nullptr, true, false, true, kReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + (c.proxy ? " proxy " : " ") + (c.env ? c.env : "unset"));
    if (c.env != nullptr) {
      ::setenv(kAllowMachineSettingsEnv.data(), c.env, 1);
    } else {
      ::unsetenv(kAllowMachineSettingsEnv.data());
    }
    Config config;
    config.bind_address = c.bind;
    config.trust_forwarded_headers = c.proxy;
    MachineSettingsPolicy policy = MachineSettingsPolicy::ForConfig(config);
    EXPECT_EQ(IsSharedServer(config), c.shared);
    EXPECT_EQ(policy.SharedServer(), c.shared);
    EXPECT_EQ(policy.ChangesAllowed(), c.changes);
    EXPECT_EQ(policy.ScopesDiagnostics(), c.scoped);
    // Another person's secrets stay masked wherever another person reads.
    EXPECT_EQ(policy.MasksSharedSecrets(), c.shared);

    auto capture = std::make_shared<log::testing::CaptureHandler>();
    policy.LogStartup(log::Logger(capture));
    auto records = capture->Records();
    if (std::string(c.line).empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      // Whoever decides, nothing separates the users at the OS.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].message,
                "shared server: every signed-in user reads and changes what this server's OS "
                "user can, through files and workspaces as well as terminals and agent commands");
      EXPECT_EQ(records[1].message, c.line);
    }
  }
  ::unsetenv(kAllowMachineSettingsEnv.data());
  EXPECT_TRUE(MachineSettingsPolicy().ChangesAllowed());  // the default: loopback's
}

}  // namespace
}  // namespace velmora::servergraph
