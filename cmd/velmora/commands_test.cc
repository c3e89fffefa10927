/*
 * Checks the helpers behind the commands that need no running server: port range, bind address,
 * origin lists, environment switches and version text. Cases that depend on a variable hold a
 * ScopedEnv in a narrow block, so that one setting does not reach the next.
 */
#include "cmd/velmora/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing.h"

namespace velmora::cli {
namespace {

using base::testing::ScopedEnv;

TEST(CommandsTest, PortRange) {
  // Both ends of the range are valid; 0 asks for an auto-assigned port.
  EXPECT_TRUE(CheckPort(0));
  EXPECT_TRUE(CheckPort(65535));
  EXPECT_EQ(CheckPort(65536).error().message(), "port must be 0-65535, got 65536");
  EXPECT_EQ(CheckPort(-1).error().message(), "port must be 0-65535, got -1");
}

TEST(CommandsTest, BindAddress) {
  {
    ScopedEnv env("VELMORA_SERVER_BIND_ADDRESS", "  10.1.2.3 ");
    EXPECT_EQ(ResolveServerBindAddress(""), "10.1.2.3");
    // A flag of blanks counts as not given, so the variable decides.
    EXPECT_EQ(ResolveServerBindAddress("   "), "10.1.2.3");
    EXPECT_EQ(ResolveServerBindAddress(" 0.0.0.0 "), "0.0.0.0");
  }
  ScopedEnv env("VELMORA_SERVER_BIND_ADDRESS", nullptr);
  EXPECT_EQ(ResolveServerBindAddress(""), "127.0.0.1");
}

TEST(CommandsTest, OriginLists) {
  struct Case {
    const char* value;
    std::optional<std::vector<std::string>> want;
  };
  // In the third value the pieces trim to A.example, blank, a.example, b.example and blank. Blanks
  // are skipped and a.example matches the lower-cased key of the first, leaving two. Commas alone
  // are not a blank value, so they give an empty list, not nullopt.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"   ", std::nullopt},
      {" https://A.example , ,https://a.example,http://b.example ,",
       std::vector<std::string>{"https://A.example", "http://b.example"}},
      {",,", std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELMORA_HTTP_ALLOWED_ORIGINS", c.value);
    EXPECT_EQ(CommaSeparatedOriginsFromEnv("VELMORA_HTTP_ALLOWED_ORIGINS"), c.want)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(CommandsTest, SwitchesFromEnvironment) {
  {
    // This switch is compared untrimmed, so the leading blank keeps it off.
    ScopedEnv yolo("VELMORA_YOLO", " 1");
    EXPECT_FALSE(YoloFromEnv());
  }
  {
    ScopedEnv yolo("VELMORA_YOLO", "1");
    EXPECT_TRUE(YoloFromEnv());
  }
  {
    ScopedEnv copy("VELMORA_LOCAL_ATTACHMENT_PATH_COPY", " 1 ");
    EXPECT_TRUE(LocalAttachmentPathCopyEnabledFromEnv());
  }
  ScopedEnv copy("VELMORA_LOCAL_ATTACHMENT_PATH_COPY", "true");
  EXPECT_FALSE(LocalAttachmentPathCopyEnabledFromEnv());
}

TEST(CommandsTest, VersionOutput) {
  BuildInfo b{"1.2.3", "abc123", "2026-12-18T00:00:00Z"};
  EXPECT_EQ(VersionOutput(b, false, false),
            "velmora version 1.2.3 (commit: abc123, built: 2026-12-18T00:00:00Z)\n");
  EXPECT_EQ(VersionOutput(b, true, true), "1.2.3\n");
  // Keys must come out in insertion order; sorted ones would put "commit" first.
  EXPECT_EQ(VersionOutput(b, false, true),
            "{\n  \"version\": \"1.2.3\",\n  \"commit\": \"abc123\",\n  \"date\": "
            "\"2026-12-18T00:00:00Z\"\n}\n");
}

}  // namespace
}  // namespace velmora::cli
