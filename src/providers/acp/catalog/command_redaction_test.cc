/*
 * Pins the argument masking through a table of inputs and expected outputs.
 */
#include "providers/acp/catalog/command_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::acp {
namespace {

TEST(RedactCommandArgsTest, SensitiveFlagsAndAssignments) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The edge cases are a sensitive flag with nothing after it, a value containing a second "=", a
  // bare name without dashes, a flag standing in the value position, and names such as "--tokens"
  // that only begin like a listed one and stay untouched.
  const Case cases[] = {
      {{}, {}},
      {{"--api-key", "sk-1", "--model", "m"}, {"--api-key", "[REDACTED]", "--model", "m"}},
      {{"--token=abc"}, {"--token=[REDACTED]"}},
      {{"--PASSWORD", "p"}, {"--PASSWORD", "[REDACTED]"}},
      {{"-secret", "s", "x"}, {"-secret", "[REDACTED]", "x"}},
      {{"--api_key", "v"}, {"--api_key", "v"}},
      {{"--Access-Token=a=b"}, {"--Access-Token=[REDACTED]"}},
      {{"--refresh-token"}, {"--refresh-token"}},
      {{"apikey", "--token"}, {"apikey", "[REDACTED]"}},
      {{"--credential", "--token", "t"}, {"--credential", "[REDACTED]", "t"}},
      {{"--tokens", "x", "token-ish=1"}, {"--tokens", "x", "token-ish=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactCommandArgs(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmora::acp
