/*
 * Calls the runner's start-up helpers and its flag parser directly, without going through
 * `mainExit`. Variables are usually supplied through an `EnvLookup` over a map, so a case does not
 * depend on the machine's environment. The two Take functions work on the process environment
 * itself, so their tests set it with `ScopedEnv` and then check that the variable is gone. Where
 * cases sit in a table, `SCOPED_TRACE` names the row that failed. The redial test runs against the
 * real clock and a local port.
 */
#include "launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "flags.h"
#include "providers/llm/factory.h"

namespace velmora::runnermain {
namespace {

using ::testing::HasSubstr;

// The returned lookup owns its map, so it stays valid after the call. A name absent from the map
// gives nullopt, while one mapped to "" gives an empty string, which keeps unset and blank apart.
EnvLookup MapEnv(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    // The map's default ordering takes only `std::string` keys in `find`, hence the copy of the
    // view.
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Parsed values live in the set, so callers build a new one per parse and nothing carries over
// from an earlier row. The flags are not declared in name order on purpose of the usage check
// below, which expects them sorted.
FlagSet RunnerFlags() {
  FlagSet fs("velmora-runner");
  fs.String("engine-url", "e");
  fs.String("runner-id", "r");
  fs.Bool("acp", "a");
  return fs;
}

TEST(FlagSetTest, ParsesTheFlagStyles) {
  struct Row {
    std::vector<std::string> args;
    std::string engine, runner;
    bool acp;
    std::vector<std::string> rest;
  };
  // One dash or two mean the same, and a value is split off at the first "=", so "-runner-id=r=2"
  // gives "r=2". A boolean never takes the next argument: in "--acp x --runner-id r" the x is
  // positional, parsing stops there, and the runner id stays empty. A "--" is dropped from the
  // rest, but a lone "-" is kept as its first item.
  const std::vector<Row> rows = {
      {{"-engine-url=ws://a", "--runner-id", "r1"}, "ws://a", "r1", false, {}},
      {{"--engine-url", "ws://a", "-runner-id=r=2", "-acp"}, "ws://a", "r=2", true, {}},
      {{"--acp=false", "--runner-id="}, "", "", false, {}},
      {{"--acp=T", "--acp=0"}, "", "", false, {}},  // the last one wins
      {{"--acp", "x", "--runner-id", "r"}, "", "", true, {"x", "--runner-id", "r"}},
      {{"--runner-id", "-acp"}, "", "-acp", false, {}},  // a string takes the next argument
      {{"--", "--acp"}, "", "", false, {"--acp"}},
      {{"-", "--acp"}, "", "", false, {"-", "--acp"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    FlagSet fs = RunnerFlags();
    std::string err;
    ASSERT_TRUE(fs.Parse(row.args, err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(fs.StringValue("engine-url"), row.engine);
    EXPECT_EQ(fs.StringValue("runner-id"), row.runner);
    EXPECT_EQ(fs.BoolValue("acp"), row.acp);
    EXPECT_EQ(fs.Args(), row.rest);
  }
}

TEST(FlagSetTest, RefusesWithMessageAndUsage) {
  struct Row {
    std::vector<std::string> args;
    std::string message;  // "" for help
  };
  // Messages name a flag with a single dash however it was typed, so "--engine-url" is reported as
  // "-engine-url". A third dash, or an empty name before "=", is a syntax error rather than an
  // unknown flag.
  const std::vector<Row> rows = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--engine-url"}, "flag needs an argument: -engine-url\n"},
      {{"--acp=yes"}, "invalid boolean value \"yes\" for -acp: parse error\n"},
      {{"---acp"}, "bad flag syntax: ---acp\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    FlagSet fs = RunnerFlags();
    std::string err;
    auto st = fs.Parse(row.args, err);
    ASSERT_FALSE(st);
    // Checks both directions: a help request fails with `ErrHelp`, and an ordinary mistake must
    // not.
    EXPECT_EQ(base::Is(st.error(), ErrHelp), row.message.empty());
    EXPECT_EQ(err, row.message + fs.Usage());
  }
  EXPECT_EQ(RunnerFlags().Usage(),
            "Usage of velmora-runner:\n  -acp\n    \ta\n  -engine-url string\n    \te\n"
            "  -runner-id string\n    \tr\n");
}

TEST(LaunchConfigTest, FlagsWinAndVariablesFillBlanks) {
  auto env = MapEnv({{"VELMORA_ENGINE_WS_URL", " ws://env "}, {"VELMORA_RUNNER_ID", " env-id "}});
  auto c = resolveRunnerLaunchConfig("  ", " flag-id ", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->engine_url, "ws://env");
  EXPECT_EQ(c->runner_id, "flag-id");
  auto missing = resolveRunnerLaunchConfig("ws://x", " ", MapEnv({{"VELMORA_RUNNER_ID", "  "}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "--engine-url and --runner-id are required");
}

TEST(LaunchConfigTest, MCPBaseURL) {
  struct Row {
    std::string engine, flag, want;  // want "" means the error
  };
  const std::vector<Row> rows = {
      {"ws://127.0.0.1:8080/internal/runner/connect", "", "http://127.0.0.1:8080"},
      {" WSS://h.example/x?sandbox_id=s#f ", "", "https://h.example"},
      {"http://h:1/p", "", "http://h:1"},
      {"HTTPS://h", "", "https://h"},
      {"ftp://h/x", "", ""},
      {"ws:///nohost", "", ""},
      {"not a url", "", ""},
      {"ftp://h/x", " http://m/base/// ", "http://m/base"},
      {"ws://h", "///", "http://h"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.engine + " | " + row.flag);
    auto got = resolveACPRunnerMCPBaseURL(row.engine, row.flag);
    if (row.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr("--mcp-base-url is required"));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(LaunchConfigTest, AdapterAPIKey) {
  auto env = MapEnv(
      {{"OPENAI_API_KEY", "env-openai"}, {"GROQ_API_KEY", "env-groq"}, {"_API_KEY", "env-blank"}});
  struct Row {
    std::string provider, byok;
    bool allow;
    std::string want;
  };
  // A dispatched key beats the variable even when both exist. The blank provider gets no special
  // case: its variable name is simply "_API_KEY".
  const std::vector<Row> rows = {
      {"openai", "dispatched", true, "dispatched"},
      {"openai", "", true, "env-openai"},
      {"openai", "", false, ""},
      {"groq", "", true, "env-groq"},
      {"anthropic", "", true, ""},
      {"", "", true, "env-blank"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider);
    runnerproto::DispatchTurn t;
    t.provider = row.provider;
    t.byok_key = row.byok;
    EXPECT_EQ(resolveAdapterAPIKey(t, row.allow, env), row.want);
  }
  // The fallback names the dispatch's provider, not the adapter spec's.
  runnerproto::DispatchTurn t;
  t.provider = "openai";
  t.llm_adapter = runnerproto::LLMAdapterSpec{.provider = "local"};
  EXPECT_EQ(resolveAdapterAPIKey(t, true, env), "env-openai");
}

// A keyless turn is the server's call (a local provider it knows), never the
// runner's guess from the protocol and an endpoint: a hosted provider with
// its own base URL and no key must fail with "API key is required".
TEST(LaunchConfigTest, OnlyTheServersDecisionLetsATurnGoWithoutAKey) {
  // With no variables and the environment fallback off, no key can come from anywhere, so
  // `api_key` is empty in every row and only the permission differs.
  const EnvLookup env = MapEnv({});
  struct Row {
    const char* name;
    std::optional<runnerproto::LLMAdapterSpec> spec;
    bool want_allowed;
  };
  const std::vector<Row> rows = {
      {"local model server the server allows",
       runnerproto::LLMAdapterSpec{.provider = "local",
                                   .protocol = "openai",
                                   .base_url = "http://127.0.0.1:11434/v1",
                                   .allow_missing_api_key = true},
       true},
      {"hosted provider with its own endpoint",
       runnerproto::LLMAdapterSpec{
           .provider = "groq", .protocol = "openai", .base_url = "https://api.groq.com/v1"},
       false},
      {"openai protocol without an endpoint",
       runnerproto::LLMAdapterSpec{.provider = "openai", .protocol = "openai"}, false},
      {"no adapter spec", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runnerproto::DispatchTurn t;
    // The same provider id is used for all rows, so the outcome cannot hinge on that name; the
    // last row shows that "local" without a spec is not enough.
    t.provider = "local";
    t.llm_adapter = row.spec;
    llm::AdapterConfig c = adapterConfigForDispatch(t, false, env);
    EXPECT_EQ(c.allow_missing_api_key, row.want_allowed);
    EXPECT_EQ(c.api_key, "");
  }
  // A keyless local server builds an adapter; a hosted endpoint does not.
  runnerproto::DispatchTurn local;
  local.provider = "local";
  // Rows are picked by position here and below, so reordering the table changes what these two
  // checks test.
  local.llm_adapter = rows[0].spec;
  EXPECT_TRUE(llm::NewAdapter(adapterConfigForDispatch(local, false, env)));
  runnerproto::DispatchTurn hosted;
  hosted.provider = "groq";
  hosted.llm_adapter = rows[1].spec;
  auto refused = llm::NewAdapter(adapterConfigForDispatch(hosted, false, env));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("API key is required"));
}

TEST(LaunchConfigTest, FatalLineGoesToStdoutOnlyForExactlyOne) {
  // The value is trimmed and then compared as text, not as a number: " 1\n" counts, "01" does not.
  // Standard error gets the line in every case.
  for (auto [value, want_out] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" 1\n", true}, {"true", false}, {"01", false}, {"", false}}) {
    SCOPED_TRACE(value);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    writeFatalRunnerError(out, err, MapEnv({{"VELMORA_RUNNER_STDOUT_ERRORS", value}}),
                          base::Error::New("boom"));
    // Rewinding is required between writing and reading the same stream. The helper also closes
    // the file, which deletes it, so it can be used once per file.
    auto read = [](std::FILE* f) {
      std::rewind(f);
      char buf[256] = {};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      return std::string(buf, n);
    };
    EXPECT_EQ(read(err), "velmora-runner: boom\n");
    EXPECT_EQ(read(out), want_out ? "velmora-runner: boom\n" : "");
  }
}

TEST(LaunchConfigTest, ConnectTokenNeverReachesAChild) {
  base::testing::ScopedEnv token("VELMORA_RUNNER_TOKEN", "  tok with blanks ");
  EXPECT_EQ(TakeConnectToken(), "  tok with blanks ");
  EXPECT_EQ(std::getenv("VELMORA_RUNNER_TOKEN"), nullptr);
  base::SubprocessOptions opts;
  // The form `${NAME-unset}` without a colon substitutes only for an unset variable. One merely
  // blanked would print "token=" and fail the check.
  opts.argv = {"/bin/sh", "-c", "echo \"token=${VELMORA_RUNNER_TOKEN-unset}\""};
  auto r = base::RunCommand(base::Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->out, HasSubstr("token=unset"));
}

// The record of a server's runner is found again after the server comes
// back on another port; another server, or another runner id, has its own.
// A runner the server did not name keeps the engine URL's record. All of
// them sit under the one root that every runner sweeps.
TEST(LaunchConfigTest, ChildRecordsAreKeptPerServerAndRunnerWhateverThePort) {
  const LaunchConfig first{"ws://127.0.0.1:40001/internal/runner/connect", "local"};
  const LaunchConfig restarted{"ws://127.0.0.1:40002/internal/runner/connect", "local"};
  const std::string root = "/c/velmora/runner-processes";
  // Pins the key of an unnamed runner: the first 32 hex digits of the SHA-256 of URL, newline and
  // runner id. Changing that form would stop a new runner from computing the directory an earlier
  // one used.
  const std::string by_url =
      root + "/" + base::Sha256Hex(first.engine_url + "\n" + first.runner_id).substr(0, 32);

  const ChildRecordDirs a = childGroupRecordDirs("/c", first, "srv-1");
  EXPECT_EQ(a.root, root);
  // The trailing slash in the prefix rules out the root itself and siblings whose names merely
  // begin like it.
  EXPECT_TRUE(a.dir.starts_with(root + "/")) << a.dir;
  EXPECT_EQ(a.dir, childGroupRecordDirs("/c", restarted, "srv-1").dir);
  EXPECT_NE(a.dir, by_url);
  EXPECT_NE(a.dir, childGroupRecordDirs("/c", first, "srv-2").dir);
  EXPECT_NE(a.dir, childGroupRecordDirs("/c", {first.engine_url, "other"}, "srv-1").dir);

  const ChildRecordDirs unnamed = childGroupRecordDirs("/c", first, "");
  EXPECT_EQ(unnamed.dir, by_url);
  EXPECT_EQ(unnamed.root, root);
  // Without a server name the port is part of the key, so 40001 and 40002 give different
  // directories.
  EXPECT_NE(childGroupRecordDirs("/c", restarted, "").dir, by_url);

  // Unlike the connect token, which keeps its blanks, the server id is trimmed.
  base::testing::ScopedEnv id("VELMORA_RUNNER_SERVER_ID", " srv-1 ");
  EXPECT_EQ(TakeRunnerServerID(), "srv-1");
  EXPECT_EQ(std::getenv("VELMORA_RUNNER_SERVER_ID"), nullptr);
}

TEST(RedialTest, StopsWhenTheAdmissionLapsesOrTheRunEnds) {
  // Nothing listens on port 1: every try fails as a transport error, which
  // is tried again until the token's time is over.
  const LaunchConfig launch{"ws://127.0.0.1:1/internal/runner/connect?environment_id=env_1",
                            "runner_1"};
  // The waits are 0.5 s and then 1 s, so a limit of 0.8 s falls within the second wait, after a
  // retry has had its chance. The result must be the expiry error, not that of the last failed
  // dial.
  auto lapsed =
      redialWithAdmission(base::Context::Background(), launch, nullptr, {},
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(800));
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error().message(), "runner redial: runner admission expired");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, with an hour of admission left, so the cancellation alone can end
  // the loop and the two errors cannot be confused.
  cancel();
  auto ended = redialWithAdmission(ctx, launch, nullptr, {},
                                   std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "runner redial: cancelled");
}

}  // namespace
}  // namespace velmora::runnermain
