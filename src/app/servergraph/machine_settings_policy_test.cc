#include "app/servergraph/machine_settings_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/log/testing.h"

namespace velmora::servergraph {
namespace {

// The bind address decides who can reach the server; the operator's switch
// counts only where more than one person can.
TEST(MachineSettingsPolicyTest, TheBindAddressAndTheSwitchDecide) {
  struct Case {
    const char* bind;
    const char* env;  // null: unset
    bool shared, changes, scoped;
    const char* line;  // the startup line, "" for none
  } cases[] = {
      {"127.0.0.1", nullptr, false, true, false, ""},
      {"localhost", "1", false, true, false, ""},
      {"::1", nullptr, false, true, false, ""},
      {"0.0.0.0", nullptr, true, false, true, "shared server: machine-wide settings are read-only"},
      {"192.0.2.7", "0", true, false, true, "shared server: machine-wide settings are read-only"},
      {"0.0.0.0", "1", true, true, false,
       "shared server: the operator allows every signed-in user to change machine-wide settings "
       "and to see the full diagnostics"},
      {"server.example", "yes", true, true, false,
       "shared server: the operator allows every signed-in user to change machine-wide settings "
       "and to see the full diagnostics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + (c.env ? c.env : "unset"));
    if (c.env != nullptr) {
      ::setenv(kAllowMachineSettingsEnv.data(), c.env, 1);
    } else {
      ::unsetenv(kAllowMachineSettingsEnv.data());
    }
    Config config;
    config.bind_address = c.bind;
    MachineSettingsPolicy policy = MachineSettingsPolicy::ForConfig(config);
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
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.line);
    }
  }
  ::unsetenv(kAllowMachineSettingsEnv.data());
  EXPECT_TRUE(MachineSettingsPolicy().ChangesAllowed());  // the default: loopback's
}

}  // namespace
}  // namespace velmora::servergraph
