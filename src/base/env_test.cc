/*
 * Checks how the environment helpers read one variable, which each case puts into a chosen state
 * through a ScopedEnv before calling them. The first test separates unset, empty, padded and blank
 * values; the other two run tables of texts through EnvFlag and EnvSeconds. The tests share a
 * single variable name, so they must not run at the same time within one process.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "VELMORA_ENV_TEST_VALUE";

TEST(EnvTest, RawAndTrimmedValues) {
  {
    testing::ScopedEnv unset(kName, nullptr);
    EXPECT_EQ(LookupEnv(kName), std::nullopt);
    EXPECT_EQ(Getenv(kName), "");
    EXPECT_EQ(EnvTrimmed(kName), "");
    EXPECT_EQ(EnvOr(kName, "fallback"), "fallback");
  }
  {
    testing::ScopedEnv empty(kName, "");
    EXPECT_EQ(LookupEnv(kName), std::optional<std::string>(""));  // set, though empty
    EXPECT_EQ(EnvOr(kName, "fallback"), "fallback");
  }
  {
    testing::ScopedEnv padded(kName, " \tkey value\n");
    EXPECT_EQ(Getenv(kName), " \tkey value\n");
    EXPECT_EQ(EnvTrimmed(kName), "key value");
    EXPECT_EQ(EnvOr(kName, "fallback"), "key value");
  }
  {
    // Whitespace alone trims to nothing, so the fallback wins just as it does for an empty value.
    testing::ScopedEnv blank(kName, "  \n");
    EXPECT_EQ(EnvOr(kName, "fallback"), "fallback");
  }
}

TEST(EnvTest, Flags) {
  // Case and surrounding whitespace do not matter, but the whole word must match: "truthy" and "y"
  // are false, and so is "2".
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"on", true}, {"yes", true},     {"true", true}, {" TRUE\n", true},
      {"Yes", true}, {"0", false}, {"off", false},    {"no", false},  {"false", false},
      {"", false},   {"2", false}, {"truthy", false}, {"y", false},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv set(kName, value);
    EXPECT_EQ(EnvFlag(kName), want) << '"' << value << '"';
  }
  testing::ScopedEnv unset(kName, nullptr);
  EXPECT_FALSE(EnvFlag(kName));
}

TEST(EnvTest, Seconds) {
  // Only a positive whole number that fits replaces the 7s default; zero, a negative, a fraction,
  // a unit suffix and an overflow fall back to it.
  const std::pair<const char*, std::chrono::seconds> cases[] = {
      {"90", 90s}, {" 3600 ", 3600s}, {"0", 7s},
      {"-5", 7s},  {"1.5", 7s},       {"12s", 7s},
      {"", 7s},    {"abc", 7s},       {"99999999999999999999999", 7s},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv set(kName, value);
    EXPECT_EQ(EnvSeconds(kName, 7s), want) << '"' << value << '"';
  }
  testing::ScopedEnv unset(kName, nullptr);
  EXPECT_EQ(EnvSeconds(kName, 7s), 7s);
}

}  // namespace
}  // namespace velmora::base
