/*
 * Checks how a configuration file becomes a SystemConfig: the built-in defaults, the merge of a
 * YAML file over them, the validation messages and the order in which candidate paths are tried.
 * The load tests write real files into a temporary directory and run ConfigLoader on those paths,
 * so reading, decoding, merging and checking are exercised together. Two table tests hold one YAML
 * text per row, and expected values lean on Defaults() wherever a key is left out. The last tests
 * change process-wide state, namely environment variables and the working directory, so they must
 * not run beside other threads that use these.
 */
#include "config/config_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

using base::testing::ScopedEnv;

// The expected numbers are written out instead of taken from the code, so a changed default fails
// here until both places agree.
TEST(DefaultsTest, MatchTheTable) {
  SystemConfig d = Defaults();
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.http.read_timeout, 30);
  EXPECT_EQ(d.http.idle_timeout, 120);
  EXPECT_EQ(d.http.first_byte_timeout, 5);
  EXPECT_EQ(d.http.header_timeout, 5);
  EXPECT_EQ(d.http.write_stall_timeout, 60);
  EXPECT_EQ(d.acp.capability_request_timeout, 30);
  EXPECT_EQ(d.acp.permission_request_timeout, 0);
  EXPECT_EQ(d.acp.terminal_wait_timeout, 300);
  EXPECT_EQ(d.acp.terminal_output_max_bytes, 1048576);
  EXPECT_EQ(d.acp.idle_timeout, 2700);
  EXPECT_EQ(d.acp.event_buffer_size, 2048);
  EXPECT_EQ(d.acp.debug_buffer_size, 1000);
  EXPECT_EQ(d.acp.debug_buffer_max_bytes, 52428800);
  EXPECT_EQ(d.acp.debug_message_buffer, 100);
  EXPECT_EQ(d.acp.jsonrpc.incoming_buffer, 1000);
  EXPECT_EQ(d.acp.jsonrpc.error_buffer, 10);
  // 64 shifted left by 20 is 67108864 bytes, the same expression Defaults() uses.
  EXPECT_EQ(d.acp.jsonrpc.max_line_bytes, int64_t{64} << 20);
  // An all-zero StreamingConfig has only non-positive fields, so the helper fills each of them.
  // This equality would hold for whatever size the helper uses; the next check pins the number
  // itself.
  EXPECT_EQ(d.streaming, DefaultStreamingConfigWith({}));
  EXPECT_EQ(d.streaming.jsonrpc_error_buffer, 100000);
  EXPECT_EQ(d.perms.request_timeout, 0);
  EXPECT_EQ(d.mcp.max_file_size, 10485760);
  EXPECT_EQ(d.mcp.tool_request_timeout, 300);
  EXPECT_EQ(d.ext_api.lexmar_timeout, 10);
  EXPECT_EQ(d.auth_session.browser_cookie_name, "velmora_refresh");
  EXPECT_EQ(d.auth_session.browser_cookie_max_age, 315360000);
  EXPECT_TRUE(d.latency_diagnostics.enabled);
  EXPECT_EQ(d.latency_diagnostics.max_spans, 2000);
  EXPECT_EQ(d.latency_diagnostics.max_age_seconds, 1200);
  EXPECT_DOUBLE_EQ(d.latency_diagnostics.sentry_sample_rate, 0.01);
}

// The seven values fill the fields in declaration order. Both -1 and 0 turn into 100000, while 1,
// the smallest positive size, is kept.
TEST(DefaultsTest, StreamingConfigWithReplacesOnlyNonPositive) {
  StreamingConfig in{-1, 0, 5, 1, 0, 7, -100};
  StreamingConfig want{100000, 100000, 5, 1, 100000, 7, 100000};
  EXPECT_EQ(DefaultStreamingConfigWith(in), want);
}

// One file in the first search place; the check runs on the loaded record or
// the error text (with PATH standing for the file's path).
TEST(LoadTest, SingleFile) {
  using Check = std::function<void(const SystemConfig&)>;
  // A row expects success when `check` is set and failure when it is nullptr; `want_error` is only
  // looked at in the second case.
  struct Case {
    const char* name;
    std::string yaml;
    Check check;             // when the load should succeed
    std::string want_error;  // otherwise: the whole message after "invalid config at PATH: "
  };
  // Where a row breaks two rules at once, its message shows which check comes first. With
  // max_spans 50 and read_timeout -1 in one file, only the read_timeout message is expected. Rows
  // with 50, 10001 and 59 lie just outside or below the allowed ranges.
  const Case cases[] = {
      {"empty file", "", [](const SystemConfig& c) { EXPECT_EQ(c, Defaults()); }, ""},
      {"comments only", "# nothing here\n   # nor here\n",
       [](const SystemConfig& c) { EXPECT_EQ(c, Defaults()); }, ""},
      {"explicit zeros count as absent except acp.idle_timeout",
       "version: 0\nhttp:\n  read_timeout: 0\nacp:\n  idle_timeout: 0\n  event_buffer_size: 0\n"
       "auth_session:\n  browser_cookie_name: ''\n",
       [](const SystemConfig& c) {
         // A written version 0 ends up as 1 and is not refused as an unsupported version.
         EXPECT_EQ(c.version, 1);
         EXPECT_EQ(c.http.read_timeout, 30);
         // The two zeros in the acp section part ways: idle_timeout stays 0, a meaningful setting,
         // while event_buffer_size goes back to 2048.
         EXPECT_EQ(c.acp.idle_timeout, 0);
         EXPECT_EQ(c.acp.event_buffer_size, 2048);
         EXPECT_EQ(c.auth_session.browser_cookie_name, "velmora_refresh");
       },
       ""},
      {"explicit false and 0.0 survive",
       "latency_diagnostics:\n  enabled: false\n  sentry_sample_rate: 0\n",
       [](const SystemConfig& c) {
         // False and 0 are also what an untouched record holds, so the merge has to tell a written
         // value from an absent key. Looking at the decoded value alone would bring back true and
         // 0.01.
         EXPECT_FALSE(c.latency_diagnostics.enabled);
         EXPECT_EQ(c.latency_diagnostics.sentry_sample_rate, 0.0);
         // The section is present but this key is not, so defaults are filled in key by key and
         // not section by section.
         EXPECT_EQ(c.latency_diagnostics.max_spans, 2000);
       },
       ""},
      {"null values count as absent",
       "acp:\n  idle_timeout: ~\nlatency_diagnostics:\n  enabled:\nhttp:\n",
       [](const SystemConfig& c) { EXPECT_EQ(c, Defaults()); }, ""},
      {"values kept, unknown keys ignored, unchecked negatives pass",
       "surprise: [1, 2]\nhttp:\n  idle_timeout: 7\n  write_stall_timeout: 9\n  extra: {a: b}\n"
       "acp:\n  idle_timeout: -1\n  jsonrpc:\n    error_buffer: 3\n"
       "permissions:\n  request_timeout: -3\nauth_session:\n  browser_cookie_name: my_cookie\n"
       "latency_diagnostics:\n  max_spans: 100\n  max_age_seconds: 3600\n"
       "  sentry_sample_rate: 1\n",
       [](const SystemConfig& c) {
         EXPECT_EQ(c.http.idle_timeout, 7);
         EXPECT_EQ(c.http.write_stall_timeout, 9);
         // Negative values are refused for the http time-outs but not here, nor for
         // permissions.request_timeout below.
         EXPECT_EQ(c.acp.idle_timeout, -1);
         EXPECT_EQ(c.acp.jsonrpc.error_buffer, 3);
         // Only error_buffer was written under acp.jsonrpc; its neighbour still gets the default,
         // so the merge also reaches into nested sections.
         EXPECT_EQ(c.acp.jsonrpc.incoming_buffer, 1000);
         EXPECT_EQ(c.perms.request_timeout, -3);
         EXPECT_EQ(c.auth_session.browser_cookie_name, "my_cookie");
         // 100 is the lowest max_spans allowed, and 3600 and 1 below are the highest
         // max_age_seconds and sentry_sample_rate. All three must load, which shows that these
         // limits are inclusive.
         EXPECT_EQ(c.latency_diagnostics.max_spans, 100);
         EXPECT_EQ(c.latency_diagnostics.max_age_seconds, 3600);
         // The file says 1 without a decimal point, so an integer spelling must be accepted for
         // this floating-point field.
         EXPECT_EQ(c.latency_diagnostics.sentry_sample_rate, 1.0);
       },
       ""},
      {"agent line bound", "acp:\n  jsonrpc:\n    max_line_bytes: 4096\n",
       [](const SystemConfig& c) { EXPECT_EQ(c.acp.jsonrpc.max_line_bytes, 4096); }, ""},
      {"version 2", "version: 2\n", nullptr, "unsupported config version: 2"},
      {"version checked first", "version: 3\nhttp:\n  read_timeout: -1\n", nullptr,
       "unsupported config version: 3"},
      {"read timeout before max spans",
       "http:\n  read_timeout: -1\nlatency_diagnostics:\n"
       "  max_spans: 50\n",
       nullptr, "http.read_timeout must be >= 0, got -1"},
      {"http idle timeout", "http:\n  idle_timeout: -2\n", nullptr,
       "http.idle_timeout must be >= 0, got -2"},
      {"http first byte timeout", "http:\n  first_byte_timeout: -3\n", nullptr,
       "http.first_byte_timeout must be >= 0, got -3"},
      {"http header timeout", "http:\n  header_timeout: -4\n", nullptr,
       "http.header_timeout must be >= 0, got -4"},
      {"http write stall timeout", "http:\n  write_stall_timeout: -5\n", nullptr,
       "http.write_stall_timeout must be >= 0, got -5"},
      {"event buffer", "acp:\n  event_buffer_size: -1\n", nullptr,
       "acp.event_buffer_size must be > 0, got -1"},
      {"debug buffer", "acp:\n  debug_buffer_size: -4\n", nullptr,
       "acp.debug_buffer_size must be > 0, got -4"},
      {"debug bytes", "acp:\n  debug_buffer_max_bytes: -5\n", nullptr,
       "acp.debug_buffer_max_bytes must be >= 0, got -5"},
      {"agent line bound", "acp:\n  jsonrpc:\n    max_line_bytes: -1\n", nullptr,
       "acp.jsonrpc.max_line_bytes must be > 0, got -1"},
      {"first negative streaming size in table order",
       "streaming:\n  jsonrpc_error_buffer: -9\n  turn_subscriber_buffer: -5\n", nullptr,
       "streaming.turn_subscriber_buffer must be >= 0, got -5"},
      {"max spans 50", "latency_diagnostics:\n  max_spans: 50\n", nullptr,
       "latency_diagnostics.max_spans must be between 100 and 10000, got 50"},
      {"max spans above", "latency_diagnostics:\n  max_spans: 10001\n", nullptr,
       "latency_diagnostics.max_spans must be between 100 and 10000, got 10001"},
      {"max age", "latency_diagnostics:\n  max_age_seconds: 59\n", nullptr,
       "latency_diagnostics.max_age_seconds must be between 60 and 3600, got 59"},
      {"sample rate above", "latency_diagnostics:\n  sentry_sample_rate: 1.5\n", nullptr,
       "latency_diagnostics.sentry_sample_rate must be between 0 and 1, got 1.5"},
      {"sample rate below", "latency_diagnostics:\n  sentry_sample_rate: -0.00001\n", nullptr,
       "latency_diagnostics.sentry_sample_rate must be between 0 and 1, got -1e-05"},
      {"sample rate not a number", "latency_diagnostics:\n  sentry_sample_rate: .nan\n", nullptr,
       "latency_diagnostics.sentry_sample_rate must be between 0 and 1, got NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps a file written for one row from being read in another.
    TempDir dir;
    const std::string path = dir.Write("velmora-server.yaml", c.yaml);
    // With a single candidate path the outcome depends on this file alone; no second place can
    // hide a failure.
    auto got = ConfigLoader({path}).Load();
    // A std::function built from nullptr is empty and tests as false, which is how the error rows
    // reach the else branch.
    if (c.check) {
      // A failed ASSERT leaves the whole test, so later rows do not run. It has to come before the
      // dereference below, since a failed result holds no record.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      // The whole message is compared, so a changed wording, number format or path prefix fails
      // the row. The path differs between runs and is therefore joined in here.
      EXPECT_EQ(got.error().message(), "invalid config at " + path + ": " + c.want_error);
    }
  }
}

// Files the YAML reader or the record's types reject: the text is the
// reader's own, but it always sits inside "invalid config at PATH: ".
TEST(LoadTest, ParseAndTypeErrorsAreWrapped) {
  // These rows check only the wrapping and a fragment, because the rest of the wording belongs to
  // the YAML reader.
  struct Case {
    std::string yaml;
    // May be empty: searching for an empty string succeeds at position 0, so such a row asks for
    // nothing beyond the prefix and some text after it.
    std::string mentions;  // a part the message must hold
  };
  // Besides broken syntax and wrong types, the rows cover a number too large for int64_t (twenty
  // nines, against a maximum of 9223372036854775807) and keys given twice, both nested and at the
  // top level.
  const Case cases[] = {
      {"http: [unclosed\n", ""},
      {"http:\n  read_timeout: soon\n", "http.read_timeout"},
      {"acp:\n  jsonrpc:\n    incoming_buffer: 1.5\n", "acp.jsonrpc.incoming_buffer"},
      {"latency_diagnostics:\n  enabled: maybe\n", "latency_diagnostics.enabled"},
      {"latency_diagnostics:\n  sentry_sample_rate: [0.1]\n",
       "latency_diagnostics.sentry_sample_rate"},
      {"streaming: 5\n", "streaming"},
      {"just a sentence\n", ""},
      {"http:\n  read_timeout: 99999999999999999999\n", "http.read_timeout"},
      {"http:\n  read_timeout: 1\n  read_timeout: 2\n", "read_timeout"},
      {"acp: {}\nacp: {idle_timeout: 0}\n", "acp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    const std::string path = dir.Write("velmora-server.yaml", c.yaml);
    auto got = ConfigLoader({path}).Load();
    ASSERT_FALSE(got.has_value());
    const std::string prefix = "invalid config at " + path + ": ";
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test.
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
    // Something must follow the prefix; a wrapper that lost the cause would fail here.
    EXPECT_GT(got.error().message().size(), prefix.size());
    EXPECT_NE(got.error().message().find(c.mentions), std::string::npos) << got.error().message();
  }
}

// One loader lives through the whole test while the files under its two paths change, so each step
// also depends on what the earlier steps left on disk.
TEST(LoadTest, SearchOrder) {
  TempDir dir;
  const std::string first = (fs::path(dir.path()) / "cwd" / "velmora-server.yaml").string();
  const std::string second = (fs::path(dir.path()) / "data" / "velmora-server.yaml").string();
  ConfigLoader loader({first, second});

  // Nothing anywhere: the defaults.
  auto none = loader.Load();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, Defaults());

  dir.Write("data/velmora-server.yaml", "http:\n  idle_timeout: 11\n");

  // A directory under the file's name is passed over.
  fs::create_directories(first);
  auto past_dir = loader.Load();
  ASSERT_TRUE(past_dir.has_value()) << past_dir.error().message();
  EXPECT_EQ(past_dir->http.idle_timeout, 11);
  // The empty directory has to go before a regular file can be written under the same name.
  fs::remove(first);

  // A bad first file decides alone; the valid second one is not consulted.
  dir.Write("cwd/velmora-server.yaml", "latency_diagnostics:\n  max_spans: 50\n");
  // The second file still holds idle_timeout 11, so a loader that fell through to it would return
  // a value here instead of an error.
  auto bad = loader.Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("invalid config at " + first + ": ", 0), 0u)
      << bad.error().message();
  dir.Write("cwd/velmora-server.yaml", "http: {read_timeout: [\n");
  // Broken syntax stops the search just as an out-of-range value does.
  EXPECT_FALSE(loader.Load().has_value());

  // Every Load reads anew.
  dir.Write("cwd/velmora-server.yaml", "http:\n  idle_timeout: 22\n");
  // The same path that failed twice now loads, so no earlier error is remembered.
  auto fixed = loader.Load();
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
  EXPECT_EQ(fixed->http.idle_timeout, 22);
}

TEST(NewSystemConfigLoaderTest, StandardSearchList) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path());
  // On Linux this link names the running program, here the test binary, whose directory must
  // appear in the list.
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  struct Case {
    std::optional<std::string> env;
    std::string data_dir;
  };
  // The last row shows that the name is matched with its case: "Test" is not "test" and ends up
  // with the production directory.
  const Case cases[] = {
      {"development", ".velmora-dev"},
      {"test", ".velmora-test"},
      {std::nullopt, ".velmora"},  // unresolvable: the production directory stands in
      {"Test", ".velmora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("VELMORA_ENV", c.env);
    const std::vector<std::string> want = {
        "./velmora-server.yaml",
        (fs::path(home.path()) / c.data_dir / "velmora-server.yaml").string(),
        exe_dir + "/velmora-server.yaml",
        "/etc/velmora/velmora-server.yaml",
    };
    // Comparing the whole vector fixes the order and the number of places as well as the paths.
    EXPECT_EQ(NewSystemConfigLoader().search_paths(), want);
  }
}

TEST(NewSystemConfigLoaderTest, WorkingDirectoryFileComesFirst) {
  TempDir dir;
  ScopedEnv home_env("HOME", (fs::path(dir.path()) / "home").string());
  ScopedEnv env("VELMORA_ENV", "test");
  dir.Write("home/.velmora-test/velmora-server.yaml", "http:\n  idle_timeout: 5\n");
  dir.Write("work/velmora-server.yaml", "http:\n  idle_timeout: 6\n");
  // The working directory belongs to the whole process. It is saved here and put back before the
  // first ASSERT, since an early return would leave later tests running in a directory that may be
  // gone.
  const fs::path old_cwd = fs::current_path();
  ConfigLoader loader = NewSystemConfigLoader();

  // The working directory counts at load time, not when the loader is made.
  fs::current_path(fs::path(dir.path()) / "work");
  auto in_work = loader.Load();
  fs::current_path(dir.path());
  // The temporary root has no configuration file of its own, so "./" finds nothing and the next
  // candidate, under the home directory, supplies 5.
  auto in_root = loader.Load();
  fs::current_path(old_cwd);

  ASSERT_TRUE(in_work.has_value()) << in_work.error().message();
  EXPECT_EQ(in_work->http.idle_timeout, 6);
  ASSERT_TRUE(in_root.has_value()) << in_root.error().message();
  EXPECT_EQ(in_root->http.idle_timeout, 5);
}

}  // namespace
}  // namespace velmora::config
