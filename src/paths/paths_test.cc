/*
 * Checks how the environment is resolved, where each file lands and when a database override
 * counts, by setting process variables and comparing whole strings. Tables of cases drive most
 * tests: an iteration sets its variable through ScopedEnv, calls the function and names the case
 * with SCOPED_TRACE. Environment failures are checked twice, by exact message and by base::Is
 * against the sentinel, so both the wording and the wrapping are fixed. The check without a home
 * directory changes its user id, so it runs in a forked child that reports through a pipe.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace velmora::paths {
namespace {

using base::testing::ScopedEnv;

using PathFn = base::Result<std::string> (*)(const Environment&);

// The name labels a failure in traces and in the child's report, where a bare function pointer
// would tell nothing.
struct NamedFn {
  const char* name;
  PathFn fn;
};

// Feeds the two tests that expect every path function to fail. The list is kept by hand, so a new
// path function is covered there once it is added here.
const std::vector<NamedFn>& AllPathFunctions() {
  static const std::vector<NamedFn> kAll = {
      {"DataDir", DataDir},
      {"DBPath", DBPath},
      {"LogsDir", LogsDir},
      {"ServerLogFile", ServerLogFile},
      {"LLMDebugLogFile", LLMDebugLogFile},
      {"AttachmentArtifactsDir", AttachmentArtifactsDir},
      {"PermissionsFile", PermissionsFile},
      {"SystemConfigFile", SystemConfigFile},
      {"DirectLLMSystemPromptFile", DirectLLMSystemPromptFile},
      {"DirectLLMSystemPromptUserFile", DirectLLMSystemPromptUserFile},
  };
  return kAll;
}

TEST(ResolveTest, ReadsVelmoraEnv) {
  // The expected texts are spelled out instead of read from the sentinels, so a change of wording
  // in the header makes the test fail.
  const std::string not_set =
      "VELMORA_ENV is not set (expected one of: production, development, test)";
  const std::string unrecognized =
      "VELMORA_ENV has an unrecognized value (expected one of: production, development, test)";
  // An absent `want` marks a failing case, and only then is `want_error` read.
  struct Case {
    std::optional<std::string> value;
    std::optional<Environment> want;
    std::string want_error;
  };
  // The message quotes the trimmed and escaped value: "  staging " is reported as "staging", and
  // te"st with a backslash before its inner quote.
  const Case cases[] = {
      {"production", kProduction, ""},
      {"  production\t", kProduction, ""},
      {"development", kDevelopment, ""},
      {"test", kTest, ""},
      {std::nullopt, std::nullopt, not_set},
      {"", std::nullopt, not_set},
      {" \t\n ", std::nullopt, not_set},
      {"Production", std::nullopt, unrecognized + ": got \"Production\""},
      {"  staging ", std::nullopt, unrecognized + ": got \"staging\""},
      {"te\"st", std::nullopt, unrecognized + ": got \"te\\\"st\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VELMORA_ENV", c.value);
    auto got = Resolve();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(Name(*got), c.want->value);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want_error);
    // Only the not-set cases expect the bare sentinel text. The unrecognized ones carry a ": got
    // ..." tail, so comparing with `not_set` is enough to pick the sentinel.
    const base::Error& sentinel =
        c.want_error == not_set ? ErrEnvironmentNotSet : ErrUnrecognizedEnvironment;
    EXPECT_TRUE(base::Is(got.error(), sentinel));
  }
}

TEST(PathsTest, LayoutPerEnvironment) {
  ScopedEnv home("HOME", "/srv/u//alice/");  // cleaned: doubled and trailing separators go
  const std::string p = "/srv/u/alice/.velmora";
  const std::string d = "/srv/u/alice/.velmora-dev";
  const std::string t = "/srv/u/alice/.velmora-test";
  struct Case {
    Environment env;
    PathFn fn;
    std::string want;
  };
  // Production goes through all ten functions. The other two environments check the names that
  // gain ".dev" or ".test", plus one file each whose name stays the same while its directory
  // changes.
  const Case cases[] = {
      {kProduction, DataDir, p},
      {kProduction, DBPath, p + "/velmora.db"},
      {kProduction, LogsDir, p + "/logs"},
      {kProduction, ServerLogFile, p + "/logs/velmora-server.log.jsonl"},
      {kProduction, LLMDebugLogFile, p + "/logs/velmora-llm-debug.log.jsonl"},
      {kProduction, AttachmentArtifactsDir, p + "/attachments"},
      {kProduction, PermissionsFile, p + "/permissions.yaml"},
      {kProduction, SystemConfigFile, p + "/velmora-server.yaml"},
      {kProduction, DirectLLMSystemPromptFile, p + "/direct-llm-system-prompt.md"},
      {kProduction, DirectLLMSystemPromptUserFile, p + "/direct-llm-system-prompt.user.md"},
      {kDevelopment, DataDir, d},
      {kDevelopment, DBPath, d + "/velmora.dev.db"},
      {kDevelopment, ServerLogFile, d + "/logs/velmora-server.dev.log.jsonl"},
      {kDevelopment, LLMDebugLogFile, d + "/logs/velmora-llm-debug.dev.log.jsonl"},
      {kDevelopment, SystemConfigFile, d + "/velmora-server.yaml"},
      {kTest, DataDir, t},
      {kTest, DBPath, t + "/velmora.test.db"},
      {kTest, ServerLogFile, t + "/logs/velmora-server.test.log.jsonl"},
      {kTest, LLMDebugLogFile, t + "/logs/velmora-llm-debug.test.log.jsonl"},
      {kTest, PermissionsFile, t + "/permissions.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = c.fn(c.env);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The path functions append the bare quoted value, whereas Resolve() puts "got" before it. HOME is
// set, so a failed home lookup cannot be the cause.
TEST(PathsTest, UnknownEnvironmentFailsWithoutGot) {
  ScopedEnv home("HOME", "/home/alice");
  for (const NamedFn& f : AllPathFunctions()) {
    SCOPED_TRACE(f.name);
    // Differs from a known value by one capital letter, which shows that letter case counts here
    // as well.
    auto got = f.fn(Environment{"Production"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "VELMORA_ENV has an unrecognized value (expected one of: production, development, "
              "test): \"Production\"");
    EXPECT_TRUE(base::Is(got.error(), ErrUnrecognizedEnvironment));
  }
}

TEST(PathsTest, HomeFallsBackToPasswordDatabase) {
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    GTEST_SKIP() << "this user has no password database home";
  }
  // Copied before DataDir runs, since getpwuid may return static storage that a later lookup
  // overwrites.
  const std::string want = std::string(pw->pw_dir) + "/.velmora-test";
  // An unset and an empty HOME must both lead to the password entry.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    auto got = DataDir(kTest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Both sides are normalized because the password entry may hold doubled or trailing
    // separators.
    EXPECT_EQ(std::filesystem::path(*got).lexically_normal(),
              std::filesystem::path(want).lexically_normal());
  }
}

// A user with no password entry and no $HOME has no home directory. Only root
// can become such a user, so the check runs in a child process.
TEST(PathsTest, NoHomeDirectoryFailsEveryPathButNotResolve) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a home";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    std::string report;
    // An assertion failing in the child would not reach the parent's test result, so problems are
    // gathered as text and sent over the pipe.
    auto fail = [&](const std::string& why) { report += why + "\n"; };
    // The number is just a starting point; the loop moves up until an id has no password entry.
    uid_t unused = 54321;
    while (getpwuid(unused) != nullptr) ++unused;
    // The group goes first: after setuid the process is no longer root and could not change it.
    if (setgid(unused) != 0 || setuid(unused) != 0) fail("cannot switch user");
    unsetenv("HOME");
    setenv("VELMORA_ENV", "test", 1);
    if (!Resolve().has_value()) fail("Resolve failed");
    for (const NamedFn& f : AllPathFunctions()) {
      auto got = f.fn(kTest);
      // rfind with position 0 can match only at the start, so this is a prefix test; the cause
      // after the prefix is left open.
      if (got.has_value()) {
        fail(std::string(f.name) + " gave " + *got);
      } else if (got.error().message().rfind("resolve home directory: ", 0) != 0) {
        fail(std::string(f.name) + ": " + got.error().message());
      }
    }
    (void)!write(pipefd[1], report.data(), report.size());
    // _exit leaves without running the exit handlers and stream flushes the child inherited from
    // the test program.
    _exit(report.empty() ? 0 : 1);
  }
  // While the parent holds a write end open, the read loop below would never see end of file.
  close(pipefd[1]);
  std::string report;
  char buf[512];
  // Drains the pipe before waitpid, because a child blocked on a full pipe could not exit while
  // the parent waited for it.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

// The same path that is active for production is inactive for development and test, so the
// environment alone makes the difference in those rows.
TEST(CheckDBPathOverrideTest, OnlyProductionWithNonEmptyValue) {
  struct Case {
    Environment env;
    std::optional<std::string> db_path;
    bool want_active;
  };
  const Case cases[] = {
      {kProduction, "/data/other.db", true},
      {kProduction, "   ", true},  // not trimmed: blanks still override
      {kProduction, "", false},
      {kProduction, std::nullopt, false},
      {kDevelopment, "/data/other.db", false},
      {kTest, "/data/other.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value + " / " + c.db_path.value_or("<unset>"));
    ScopedEnv db("VELMORA_DB_PATH", c.db_path);
    DBPathOverride got = CheckDBPathOverride(c.env);
    EXPECT_EQ(got.active, c.want_active);
    if (c.want_active) {
      EXPECT_EQ(got.path, *c.db_path);
      EXPECT_EQ(got.remediation,
                "unset VELMORA_DB_PATH or change VELMORA_ENV if this is unintentional");
    } else {
      EXPECT_EQ(got.path, "");
      EXPECT_EQ(got.remediation, "");
    }
  }
}

}  // namespace
}  // namespace velmora::paths
