#include "api/serving/command_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::api {
namespace {

using namespace std::string_literals;

// Each text a process is started with: a NUL anywhere (which would cut what
// runs short of what is shown) and a text past the limit are refused with
// the field named; what a command line can hold passes.
TEST(CommandTextsTest, NULAndOversizedTextsAreRefusedNamingTheField) {
  struct Case {
    const char* name;
    base::Status got;
    std::string error;  // "" for accepted
  };
  const std::string at_limit(kMaxCommandTextBytes, 'a');
  const Case cases[] = {
      {"plain command", ValidateCommandText("command", "node --stdio"), ""},
      {"command at the limit", ValidateCommandText("command", at_limit), ""},
      {"empty command", ValidateCommandText("command", ""), ""},
      {"NUL inside", ValidateCommandText("command", "node\0touch"s),
       "command must not contain NUL characters"},
      {"NUL at the end", ValidateCommandText("command", "node\0"s),
       "command must not contain NUL characters"},
      {"one byte past the limit", ValidateCommandText("command", at_limit + "a"),
       "command must be at most 65536 bytes"},
      {"arguments", ValidateArgumentTexts("args", {"--a", "b"}), ""},
      {"second argument with NUL", ValidateArgumentTexts("args", {"--a", "b\0c"s}),
       "args[1] must not contain NUL characters"},
      {"long argument", ValidateArgumentTexts("args", {at_limit + "x"}),
       "args[0] must be at most 65536 bytes"},
      {"environment", ValidateEnvironmentTexts("env_vars", {{"HOME", "/h"}, {"EMPTY", ""}}), ""},
      {"value with NUL", ValidateEnvironmentTexts("env_vars", {{"TOKEN", "s3cr3t\0x"s}}),
       "env_vars value must not contain NUL characters"},
      {"name with NUL", ValidateEnvironmentTexts("env_vars", {{"A\0B"s, "x"}}),
       "env_vars name must not contain NUL characters"},
      {"name with =", ValidateEnvironmentTexts("env_vars", {{"A=B", "x"}}),
       "env_vars name must not contain '='"},
      {"empty name", ValidateEnvironmentTexts("env_vars", {{"", "x"}}),
       "env_vars name must not be empty"},
      {"blank name", ValidateEnvironmentTexts("env_vars", {{"  ", "x"}}),
       "env_vars name must not be empty"},
      {"long value", ValidateEnvironmentTexts("env_vars", {{"A", at_limit + "x"}}),
       "env_vars value must be at most 65536 bytes"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().message(), c.error) << c.name;
    }
  }
  // A secret in a value is never echoed.
  auto secret = ValidateEnvironmentTexts("env_vars", {{"TOKEN", "s3cr3t\0x"s}});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace velmora::api
