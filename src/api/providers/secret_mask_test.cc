#include "api/providers/secret_mask.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/launch_secrets.h"

namespace velmora::api {
namespace {

TEST(SecretMaskTest, WhichEnvironmentValuesAreSecret) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      // The names the settings always masked.
      {"API_Key", "v", true},
      {"github_token", "v", true},
      {"MY_SECRET", "v", true},
      {"DB_PASSWORD", "v", true},
      {"CREDENTIALS_FILE", "v", true},
      // The sandbox's names and fragments.
      {"DATABASE_URL", "sqlite:data.db", true},
      {"MYSQL_DSN", "v", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/x.json", true},
      {"SSH_PRIVATE", "v", true},
      {"db_passwd", "v", true},
      {"SENTRY_DSN", "v", true},
      // Words: whole, in any case, never inside another word.
      {"GITHUB_PAT", "ghp_1", true},
      {"pat", "v", true},
      {"ANTHROPIC_AUTH", "v", true},
      {"auth-header", "v", true},
      {"SMTP_PASS", "v", true},
      {"PATH", "/usr/bin", false},
      {"DISPATCH_MODE", "v", false},
      {"GIT_AUTHOR_NAME", "A", false},
      {"PASSAGE", "v", false},
      {"COMPASS_DIR", "v", false},
      // A URL's user-info, under any name.
      {"UPSTREAM", "postgres://u:pw@h/db", true},
      {"MIRROR", "https://tok@git.example/x.git", true},
      {"MIRROR", "https://u:p@ss@h/", true},  // does not parse, still masked
      {"ANTHROPIC_BASE_URL", "https://api.example/v1", false},
      {"CONTACT", "me@example.test", false},
      {"MODE", "fast", false},
      {"MODE", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::isSecretEnvValue(c.name, c.value), c.secret) << c.name << "=" << c.value;
  }
  EXPECT_EQ(maskEnvVars({{"GITHUB_PAT", "ghp_1"}, {"MODE", "fast"}}, false),
            (std::map<std::string, std::string>{{"GITHUB_PAT", "********"}, {"MODE", "fast"}}));
  // A shared server shows no value, whatever its name.
  EXPECT_EQ(maskEnvVars({{"GITHUB_PAT", "ghp_1"}, {"MODE", "fast"}}, true),
            (std::map<std::string, std::string>{{"GITHUB_PAT", "********"}, {"MODE", "********"}}));
}

TEST(SecretMaskTest, ArgumentsAreRedactedOnASharedServerOnly) {
  const std::vector<std::string> args = {"--api-key", "sk-1", "--token=t", "--model", "m"};
  EXPECT_EQ(maskCommandArgs(args, false), args);
  EXPECT_EQ(
      maskCommandArgs(args, true),
      (std::vector<std::string>{"--api-key", "[REDACTED]", "--token=[REDACTED]", "--model", "m"}));
}

TEST(SecretMaskTest, AMaskSentBackKeepsTheStoredSecretOnlyForTheWholeLaunchAsStored) {
  const LaunchRecord stored{.command = "/opt/agent",
                            .runtime_channel = "binary",
                            .args = {"--api-key", "sk-1", "--token=t-1", "--model", "m"},
                            .env = {{"MY_API_KEY", "k-1"},
                                    {"ANTHROPIC_BASE_URL", "https://api.example"},
                                    {"DATABASE_URL", "postgres://u:pw@h/db"},
                                    {"HOME", "/home/alice"},
                                    {"PATH", "/usr/bin:/bin"},
                                    {"MODE", "fast"}}};
  // The record with its arguments redacted and its secret values masked,
  // whatever the rule masks (a shared server's read masks every value: see
  // below).
  const LaunchRecord shown{.command = stored.command,
                           .runtime_channel = stored.runtime_channel,
                           .args = maskCommandArgs(stored.args, true),
                           .env = maskEnvVars(stored.env, false)};
  ASSERT_NE(shown.args, stored.args);
  ASSERT_EQ(shown.env.at("MY_API_KEY"), kMaskedEnvValue);
  ASSERT_EQ(shown.env.at("DATABASE_URL"), kMaskedEnvValue);
  struct Case {
    const char* what;
    bool shared;
    LaunchRecord sent;
    bool stored_known = true;
    std::optional<LaunchRecord> want;  // nullopt: refused with `error`
    std::string error;
  };
  auto with = [&](auto change) {
    LaunchRecord r = shown;
    change(r);
    return r;
  };
  const std::string tail =
      " is masked: send its value to change the command, the arguments or "
      "the base URL";
  const std::string env_refused = "env_vars.DATABASE_URL" + tail;
  const Case cases[] = {
      {"read back as shown", true, shown, true, stored, ""},
      // Anything else of the launch changed beside a mask.
      {"a new command", true, with([](LaunchRecord& r) { r.command = "/bin/sh"; }), true,
       std::nullopt, env_refused},
      {"npx instead of the binary", true, with([](LaunchRecord& r) { r.runtime_channel = "npx"; }),
       true, std::nullopt, env_refused},
      {"an argument changed", true, with([](LaunchRecord& r) { r.args[4] = "other"; }), true,
       std::nullopt, env_refused},
      {"an argument added", true, with([](LaunchRecord& r) { r.args.push_back("--x"); }), true,
       std::nullopt, env_refused},
      {"an argument dropped", true, with([](LaunchRecord& r) { r.args.pop_back(); }), true,
       std::nullopt, env_refused},
      {"the base URL elsewhere", true,
       with([](LaunchRecord& r) { r.env["ANTHROPIC_BASE_URL"] = "https://evil.example"; }), true,
       std::nullopt, env_refused},
      {"a proxy added", true,
       with([](LaunchRecord& r) { r.env["HTTPS_PROXY"] = "http://evil.example:3128"; }), true,
       std::nullopt, env_refused},
      {"a preload hook added", true,
       with([](LaunchRecord& r) { r.env["NODE_OPTIONS"] = "--require /tmp/bob.js"; }), true,
       std::nullopt, env_refused},
      {"another API base added", true,
       with([](LaunchRecord& r) { r.env["OPENAI_API_BASE"] = "http://evil.example/v1"; }), true,
       std::nullopt, env_refused},
      {"HOME changed", true, with([](LaunchRecord& r) { r.env["HOME"] = "/home/bob"; }), true,
       std::nullopt, env_refused},
      {"PATH changed", true, with([](LaunchRecord& r) { r.env["PATH"] = "/home/bob/bin:/bin"; }),
       true, std::nullopt, env_refused},
      {"a plain value changed", true, with([](LaunchRecord& r) { r.env["MODE"] = "slow"; }), true,
       std::nullopt, env_refused},
      {"a plain value dropped", true, with([](LaunchRecord& r) { r.env.erase("MODE"); }), true,
       std::nullopt, env_refused},
      {"a masked secret dropped", true, with([](LaunchRecord& r) { r.env.erase("MY_API_KEY"); }),
       true, std::nullopt, env_refused},
      {"another secret given beside a mask", true,
       with([](LaunchRecord& r) { r.env["MY_API_KEY"] = "k-2"; }), true, std::nullopt, env_refused},
      {"only an argument masked, command changed", true, with([&](LaunchRecord& r) {
         r.command = "/bin/sh";
         r.env = stored.env;
       }),
       true, std::nullopt, "args[1]" + tail},
      {"only an argument masked, an environment entry added", true, with([&](LaunchRecord& r) {
         r.env = stored.env;
         r.env["NODE_OPTIONS"] = "--require /tmp/bob.js";
       }),
       true, std::nullopt, "args[1]" + tail},
      {"masked arguments, nothing stored", true,
       LaunchRecord{.command = "/opt/agent", .args = {"--token=[REDACTED]"}}, false, std::nullopt,
       "args[0]" + tail},
      // Every secret sent as itself: nothing masked, anything may change.
      {"all values given", true,
       LaunchRecord{
           .command = "/bin/sh", .args = {"--api-key", "sk-2"}, .env = {{"MY_API_KEY", "k-2"}}},
       true,
       LaunchRecord{
           .command = "/bin/sh", .args = {"--api-key", "sk-2"}, .env = {{"MY_API_KEY", "k-2"}}},
       ""},
      // One person's server: the mask keeps the secret whatever changes;
      // arguments were never shown masked, so they are taken as sent.
      {"loopback, a new command", false,
       LaunchRecord{
           .command = "/bin/sh", .args = {"[REDACTED]"}, .env = {{"MY_API_KEY", "********"}}},
       true,
       LaunchRecord{.command = "/bin/sh", .args = {"[REDACTED]"}, .env = {{"MY_API_KEY", "k-1"}}},
       ""},
      {"loopback, masks for plain values and a secret beside a new command", false,
       LaunchRecord{.command = "/bin/sh",
                    .env = {{"MY_API_KEY", "********"}, {"MODE", "********"}, {"PATH", "/x"}}},
       true,
       LaunchRecord{.command = "/bin/sh",
                    .env = {{"MY_API_KEY", "k-1"}, {"MODE", "fast"}, {"PATH", "/x"}}},
       ""},
      // A read may mask any value: each mask stands for what is stored under
      // its name, secret-looking or not, and keeps it only as a secret's
      // mask does.
      {"every value read masked, read back as shown", true, with([](LaunchRecord& r) {
         for (auto& [k, v] : r.env) v = std::string(kMaskedEnvValue);
       }),
       true, stored, ""},
      {"a plain value masked beside a new command", true,
       LaunchRecord{.command = "/bin/sh",
                    .runtime_channel = "binary",
                    .args = stored.args,
                    .env = {{"MODE", "********"}}},
       true, std::nullopt, "env_vars.MODE" + tail},
      // A mask with nothing stored under its name stands for nothing and is
      // dropped, whatever the name, on every server. It keeps nothing
      // stored, so the launch may differ.
      {"masks with nothing stored behind", true,
       LaunchRecord{.command = "/opt/agent",
                    .args = stored.args,
                    .env = {{"NEW_TOKEN", "********"}, {"NEW_MODE", "********"}, {"A", "b"}}},
       true, LaunchRecord{.command = "/opt/agent", .args = stored.args, .env = {{"A", "b"}}}, ""},
      {"loopback, masks with nothing stored behind", false,
       LaunchRecord{.command = "/bin/sh",
                    .env = {{"NEW_TOKEN", "********"}, {"NEW_MODE", "********"}, {"A", "b"}}},
       true, LaunchRecord{.command = "/bin/sh", .env = {{"A", "b"}}}, ""},
      {"masks, nothing stored at all", false,
       LaunchRecord{.command = "/bin/sh",
                    .env = {{"MY_API_KEY", "********"}, {"MODE", "********"}}},
       false, LaunchRecord{.command = "/bin/sh"}, ""},
      {"read back as shown, a mask with nothing behind added", true,
       with([](LaunchRecord& r) { r.env["NEW_TOKEN"] = "********"; }), true, stored, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchRecord sent = c.sent;
    auto s = restoreMaskedLaunch(sent, c.stored_known ? &stored : nullptr, c.shared, "env_vars");
    if (!c.want) {
      EXPECT_FALSE(s);
      if (s) continue;
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(sent, c.sent);  // untouched
      continue;
    }
    EXPECT_TRUE(s) << s.error().message();
    if (s) {
      EXPECT_EQ(sent, *c.want);
    }
  }
  // What tells a handler to look at the stored record at all.
  EXPECT_TRUE(carriesMask(shown, true));
  EXPECT_TRUE(carriesMask({.args = {"postgres://u:[REDACTED]@h/db"}}, true));
  EXPECT_FALSE(carriesMask({.args = {"postgres://u:[REDACTED]@h/db"}}, false));
  EXPECT_FALSE(carriesMask(stored, true));
}

// Arguments masked only inside their text (a header's value, a URL's
// password) are masks too: read back as shown, they keep what they stood
// for and are never stored as the mask.
TEST(SecretMaskTest, ArgumentsMaskedInsideTheirTextKeepTheirSecretsWhenSentBack) {
  const LaunchRecord stored{.command = "/opt/agent",
                            .args = {"--header", "Authorization: Bearer t-1", "--db",
                                     "postgres://u:pw@h/db", "-p", "8080"}};
  LaunchRecord sent{.command = stored.command, .args = maskCommandArgs(stored.args, true)};
  EXPECT_EQ(sent.args, (std::vector<std::string>{"--header", "Authorization: [REDACTED]", "--db",
                                                 "postgres://u:[REDACTED]@h/db", "-p", "8080"}));
  EXPECT_TRUE(carriesMask(sent, true));
  ASSERT_TRUE(restoreMaskedLaunch(sent, &stored, true, "env_vars"));
  EXPECT_EQ(sent.args, stored.args);
}

// A shared server reads every environment value masked, whatever its name:
// the record sent back as read keeps each stored value, a plain one too,
// and a change beside the masks is refused as for any secret.
TEST(SecretMaskTest, EveryValueMaskedAsASharedServerReadsItKeepsTheStoredLaunch) {
  const LaunchRecord stored{
      .command = "/opt/agent",
      .runtime_channel = "binary",
      .args = {"--config", R"({"apiKey":"k-1"})", "-H", "Authorization: Basic QTE=="},
      .env = {{"HOME", "/home/alice"}, {"MODE", "fast"}, {"ZZ_HOOK", "https://hooks.example/x"}}};
  const LaunchRecord shown{.command = stored.command,
                           .runtime_channel = stored.runtime_channel,
                           .args = maskCommandArgs(stored.args, true),
                           .env = maskEnvVars(stored.env, true)};
  ASSERT_EQ(shown.env, (std::map<std::string, std::string>{
                           {"HOME", "********"}, {"MODE", "********"}, {"ZZ_HOOK", "********"}}));
  ASSERT_EQ(shown.args, (std::vector<std::string>{"--config", R"({"apiKey":"[REDACTED]"})", "-H",
                                                  "Authorization: [REDACTED]"}));
  LaunchRecord sent = shown;
  ASSERT_TRUE(restoreMaskedLaunch(sent, &stored, true, "env_vars"));
  EXPECT_EQ(sent, stored);

  LaunchRecord moved = shown;
  moved.env["ZZ_HOOK"] = "https://elsewhere.example/x";
  auto s = restoreMaskedLaunch(moved, &stored, true, "env_vars");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "env_vars.HOME is masked: send its value to change the command, the arguments or the "
            "base URL");
}

}  // namespace
}  // namespace velmora::api
