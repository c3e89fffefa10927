/*
 * Runs one mixed list through ScrubbedChildEnvironment without and with drop_api_keys, comparing
 * the survivors in order.
 */
#include "base/child_env.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(ChildEnv, DropsOurSecretsAndOptionallyEveryApiKey) {
  std::vector<std::string> in = {
      "PATH=/bin", "velmora_runner_token=a", "WORKOS_API_KEY=b", "OPENAI_API_KEY=c",
      "NOEQUALS",  "E2B_API_KEY=d",          "MY_API_KEYS=e",    "HOME=/h"};
  EXPECT_EQ(ScrubbedChildEnvironment(in),
            (std::vector<std::string>{"PATH=/bin", "OPENAI_API_KEY=c", "NOEQUALS", "MY_API_KEYS=e",
                                      "HOME=/h"}));
  // OPENAI_API_KEY now goes as well, but MY_API_KEYS stays: its final S keeps it from ending in
  // "_API_KEY".
  EXPECT_EQ(ScrubbedChildEnvironment(in, {.drop_api_keys = true}),
            (std::vector<std::string>{"PATH=/bin", "NOEQUALS", "MY_API_KEYS=e", "HOME=/h"}));
}

}  // namespace
}  // namespace velmora::base
