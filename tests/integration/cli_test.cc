// End-to-end tests of the velmora command line: the real binary, a temporary
// home directory, real signals and a real loopback socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// VELMORA_BIN_DIR is a macro that the build has to define as the directory holding the binary.
const std::string kVelmora = std::string(VELMORA_BIN_DIR) + "/velmora";

// Gives each test an empty home directory and two ways to launch the binary in it. Run waits for
// the end and returns the exit status and the collected output. Start returns at once with the
// output on pipes, for tests that send signals or talk to a running server.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart, as in
    // velmora-cli-4711-VersionForms. Process ids are reused, so a directory left by a run that was
    // cut short is removed before the new one is made.
    home_ = fs::temp_directory_path() /
            ("velmora-cli-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // HOME points at the temporary directory, so the data directory lands where the tests can look
  // for it. The argument replaces the default and does not add to it: passing {} leaves
  // VELMORA_ENV out, and a test that passes other variables must name VELMORA_ENV again if it
  // needs it.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {"VELMORA_ENV=test"}) {
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return base::testing::WithSanitizerOptions(std::move(env));
  }

  base::CommandResult Run(std::vector<std::string> args,
                          const std::vector<std::string>& extra_env = {"VELMORA_ENV=test"}) {
    base::SubprocessOptions opts;
    opts.argv = {kVelmora};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = Env(extra_env);
    opts.cwd = home_.string();
    // The limit of 30 seconds keeps a command that should have stopped, but began to serve, from
    // hanging the suite.
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = base::RunCommand(ctx, opts);
    cancel();
    // Only a command that could not be run to its end fails here. A non-zero exit status is an
    // ordinary result that the caller checks. After a failure the caller gets a default result, so
    // its own checks still run but say nothing about the binary.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::CommandResult{};
  }

  // `velmora <args>` left running with its output on pipes; null (with a
  // failure) when it did not start.
  std::unique_ptr<base::Subprocess> Start(std::vector<std::string> args,
                                          const std::vector<std::string>& extra_env = {
                                              "VELMORA_ENV=test"}) {
    base::SubprocessOptions opts;
    opts.argv = {kVelmora};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = Env(extra_env);
    opts.cwd = home_.string();
    // Standard output carries the start-up lines that ReadLine takes apart. Standard error has a
    // pipe of its own, so log lines never mix with them and a test can close it separately.
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    auto started = base::Subprocess::Start(opts);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  fs::path home_;
};

// Reads one line from `fd` within `timeout`; "" on timeout or end of file.
std::string ReadLine(int fd, std::string& pending, std::chrono::milliseconds timeout) {
  // One deadline covers all rounds of the loop, so output that trickles in without a newline
  // cannot stretch the timeout. The steady clock is not moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks at what is left over before reading, since one read can bring several lines: after
    // "a\nb\n" the first call returns "a" and keeps "b\n" for the next. The caller must therefore
    // pass the same pending string for the same descriptor each time.
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as "wait forever". Less than a
    // millisecond left is rounded down to 0 and counts as timed out.
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // At end of file an unfinished last line stays in pending and is not returned. An empty line
    // also yields "", so callers cannot tell it from a timeout.
    if (n <= 0) return "";
    pending.append(buf, static_cast<size_t>(n));
  }
}

// How `child` ended, waited for at most `timeout`.
base::Result<base::ExitStatus> WaitEnd(base::Subprocess& child, std::chrono::seconds timeout) {
  // The result must be tested before its fields are read. Those keep two endings apart: code holds
  // the exit status, signal the number of the signal that killed the child, or 0 if none did.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  auto status = child.Wait(ctx);
  cancel();
  return status;
}

// An ordered_json keeps the keys in the order they were parsed, so the list shows the order in
// which they were printed. A plain json would sort them and hide a change of order.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// All forms run without VELMORA_ENV, which shows that asking for the version does not need a
// runtime environment.
TEST_F(CliTest, VersionForms) {
  auto plain = Run({"version"}, {});
  EXPECT_EQ(plain.status.code, 0);
  EXPECT_TRUE(std::regex_match(plain.out,
                               std::regex(R"(velmora version \S+ \(commit: \S+, built: \S+\)\n)")))
      << plain.out;

  auto alias = Run({"v"}, {});
  EXPECT_EQ(alias.out, plain.out);

  auto shortv = Run({"version", "--short"}, {});
  ASSERT_EQ(shortv.out.find('\n'), shortv.out.size() - 1);
  // The version without its newline, kept for comparison with the "version" field of the JSON
  // form.
  std::string version = shortv.out.substr(0, shortv.out.size() - 1);

  // --short wins over --json.
  EXPECT_EQ(Run({"version", "--short", "--json"}, {}).out, shortv.out);

  auto json = Run({"version", "--json"}, {});
  auto j = ordered_json::parse(json.out);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"version", "commit", "date"}));
  EXPECT_EQ(j["version"], version);
  // Parsing drops the layout, so the two-space indent is looked for in the raw text.
  EXPECT_NE(json.out.find("{\n  \"version\": "), std::string::npos) << json.out;
  EXPECT_EQ(json.out.back(), '\n');
}

// Both commands print their notice on standard output and count as a success, even with no
// environment set.
TEST_F(CliTest, PlaceholderCommands) {
  auto tui = Run({"tui"}, {});
  EXPECT_EQ(tui.status.code, 0);
  EXPECT_EQ(tui.out,
            "TUI mode - launches terminal interface\n"
            "This feature will be implemented in a future release.\n");
  auto acp = Run({"acp"}, {});
  EXPECT_EQ(acp.status.code, 0);
  EXPECT_EQ(acp.out,
            "ACP mode - IDE integration protocol\n"
            "This feature will be implemented in a future release.\n");
}

TEST_F(CliTest, StartupFailuresPrintErrorAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string stderr_text;
  };
  // The rows stop at different stages. A port out of range, such as 65536, one above the highest,
  // is refused on its own; the rows with port 0 get past that check and fail on the environment,
  // the store or the bind address.
  const std::vector<Case> cases = {
      {{"api", "-p", "65536"}, {"VELMORA_ENV=test"}, "Error: port must be 0-65535, got 65536\n"},
      {{"api", "--port=-1"}, {"VELMORA_ENV=test"}, "Error: port must be 0-65535, got -1\n"},
      {{"web", "-p", "70000"}, {"VELMORA_ENV=test"}, "Error: port must be 0-65535, got 70000\n"},
      {{"api", "-p", "0"},
       {},
       "Error: resolve runtime environment: VELMORA_ENV is not set (expected one of: production, "
       "development, test)\n"},
      {{"api", "-p", "0"},
       {"VELMORA_ENV=Production"},
       "Error: resolve runtime environment: VELMORA_ENV has an unrecognized value (expected one "
       "of: production, development, test): got \"Production\"\n"},
      {{"api", "-p", "0", "--store-driver", ""},
       {"VELMORA_ENV=test"},
       "Error: failed to create store: StoreConfig.Driver is required and must be one of "
       "\"sqlite\" or \"memory\" \u2014 silent fallback to an in-memory store is not allowed\n"},
      {{"api", "-p", "0", "--store-driver", "redis"},
       {"VELMORA_ENV=test"},
       "Error: failed to create store: unknown store driver: redis (valid: memory, sqlite)\n"},
      {{"api", "-p", "0", "--store-driver", "memory", "--host", "0.0.0.0"},
       {"VELMORA_ENV=test"},
       "Error: failed to create server: invalid config: non-local bind address \"0.0.0.0\" "
       "requires a request identity resolver\n"},
      {{"api", "-p", "0", "--store-driver", "memory", "--host", "127.0.0.1:9000"},
       {"VELMORA_ENV=test"},
       "Error: failed to create server: invalid config: bind address must not include a port: "
       "\"127.0.0.1:9000\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.status.code, 1);
    // The error is the last line; log lines written before it go to stderr too.
    std::string err = r.err;
    // The search runs from the end, and everything from there on is compared, newline included.
    // Log lines may come before the error, but nothing may follow it.
    auto pos = err.rfind("Error: ");
    ASSERT_NE(pos, std::string::npos) << err;
    EXPECT_EQ(err.substr(pos), c.stderr_text);
  }
}

TEST_F(CliTest, EarlyFailuresCreateNoLogFile) {
  // Without VELMORA_ENV the command fails before it knows which data directory to use, so neither
  // the test one nor the plain one may appear.
  auto r = Run({"api", "-p", "0"}, {});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_FALSE(fs::exists(home_ / ".velmora-test"));
  EXPECT_FALSE(fs::exists(home_ / ".velmora"));
}

// A mistake on the command line is reported like every other failure: one
// "Error: " line on standard error, no usage text, exit status 1. Help still
// succeeds.
TEST_F(CliTest, ParseErrorsPrintErrorAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"api", "--no-such-flag"},          {"api", "-p", "not-a-number"}, {"api", "--port"},
      {"web", "--trust-all-paths=maybe"}, {"version", "extra"},          {"no-such-command"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto r = Run(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    // Given position 0, rfind can match only at the very start, so not even a log line may come
    // before the error here, unlike in the start-up failures.
    ASSERT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // The first newline is also the last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
  }
  const std::vector<std::vector<std::string>> helps = {{"--help"}, {"api", "--help"}};
  for (const auto& help : helps) {
    auto r = Run(help);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
}

// The web help names the flag as it is typed; turning it off takes
// --trust-all-paths=false.
TEST_F(CliTest, WebHelpShowsTrustAllPathsPlainly) {
  auto r = Run({"web", "--help"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  std::smatch m;
  // The search cuts the flag's line out of the help, and group 1 holds it without its newlines.
  // The match below must then cover the whole line, so a value hint such as "[=true]" after the
  // flag's name would fail.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n( +--trust-all-paths[^\n]*)\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_match(
      m[1].str(), std::regex(R"( +--trust-all-paths +Allow ACP agents to access files )"
                             R"(outside workspace \(default: true\))")))
      << m[1].str();
  // Accepted as written (the run then stops at the port check, after parsing).
  for (const char* form :
       {"--trust-all-paths", "--trust-all-paths=false", "--trust-all-paths=true"}) {
    auto bad_port = Run({"web", form, "-p", "70000"});
    EXPECT_EQ(bad_port.err, "Error: port must be 0-65535, got 70000\n") << form;
  }
}

// Reads /proc/<pid>/<file>; "" when it cannot.
std::string ProcFile(pid_t pid, const char* file) {
  // Files under /proc report no useful size, so the stream is read to its end. If the file cannot
  // be opened, nothing reaches the string stream and the result is "".
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A signal that arrives before the command reaches its signal queue ends the
// process at once: start-up is held where it opens the log file (a FIFO
// nobody reads blocks the open), and SIGTERM there must not be held back.
TEST_F(CliTest, SignalBeforeTheQueueEndsTheProcessAtOnce) {
  // Opening a FIFO for writing sleeps until some process opens it for reading. Nobody does here,
  // so the child stays at that point for as long as the test needs.
  const fs::path fifo = home_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto child = Start({"api", "-p", "0", "--store-driver", "memory", "--log-file", fifo.string()});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();

  // Wait until the main thread sleeps in the open of the FIFO.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // wchan names the kernel function a thread sleeps in, and wait_for_partner is the one where the
  // open of a FIFO waits for its other end. Checking it every 10 ms replaces a fixed delay that
  // could be too short on a busy machine.
  while (ProcFile(pid, "wchan") != "wait_for_partner" &&
         std::chrono::steady_clock::now() < give_up) {
    ::usleep(10 * 1000);
  }
  // The loop also ends when time runs out, so the state is checked once more before the test
  // relies on it.
  ASSERT_EQ(ProcFile(pid, "wchan"), "wait_for_partner") << "never reached the log file";

  // Neither signal may be blocked at this point (bit n-1 of the mask).
  std::smatch m;
  const std::string status = ProcFile(pid, "status");
  ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(SigBlk:\s*([0-9a-f]+))"))) << status;
  // SigBlk is a hexadecimal mask with signal n at bit n-1. SIGTERM is 15, so its bit is 0x4000;
  // SIGINT is 2, so its bit is 0x2. A mask of 4002 would mean that both are blocked.
  const unsigned long long blocked = std::stoull(m[1].str(), nullptr, 16);
  EXPECT_EQ(blocked & (1ULL << (SIGTERM - 1)), 0u) << m[1].str();
  EXPECT_EQ(blocked & (1ULL << (SIGINT - 1)), 0u) << m[1].str();
  if (blocked & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)))) {
    (void)::kill(pid, SIGKILL);  // it would never react; do not hang the suite
  } else {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
  }
  auto ended = WaitEnd(*child, std::chrono::seconds(60));
  ASSERT_TRUE(ended) << ended.error().message();
  // The process must have died from the signal itself. A graceful stop would leave signal at 0 and
  // report an exit code instead.
  EXPECT_EQ(ended->signal, SIGTERM);
}

// A memory store with the log file elsewhere puts nothing in the data
// directory, so none is created.
TEST_F(CliTest, MemoryStoreWithLogElsewhereCreatesNoDataDirectory) {
  // The directory "elsewhere" does not exist yet; the server has to create it along with the log
  // file.
  const fs::path log = home_ / "elsewhere" / "server.jsonl";
  auto child =
      Start({"api", "-p", "0", "--json", "--store-driver", "memory", "--log-file", log.string()});
  ASSERT_TRUE(child);
  std::string pending;
  // Both start-up lines are awaited before the signal is sent. A SIGTERM that came earlier could
  // end the process at once, as in the test above, and the exit code would not be that of a
  // graceful stop.
  ASSERT_FALSE(ReadLine(child->stdout_fd(), pending, std::chrono::seconds(20)).empty());
  ASSERT_FALSE(ReadLine(child->stdout_fd(), pending, std::chrono::seconds(20)).empty());
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = WaitEnd(*child, std::chrono::seconds(20));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(home_ / ".velmora-test"));
  EXPECT_FALSE(fs::exists(home_ / ".velmora"));
}

// Serves, announces itself, answers on the bound port and stops on SIGINT,
// swallowing a second SIGINT during the shutdown.
TEST_F(CliTest, ServeAnnounceAndStopOnSignal) {
  // A log file name of blanks counts as none given, so the default path under the data directory
  // is expected below. Port 0 lets the system pick a free port, which the test learns from the
  // first line.
  auto child = Start({"api", "-p", "0", "--json", "--store-driver", "memory", "--log-file", "  "},
                     {"VELMORA_ENV=test", "VELMORA_SENTRY_DSN=http://key@127.0.0.1:9/1"});
  ASSERT_TRUE(child);

  std::string pending;
  // The first line gets 20 seconds because it includes the whole start-up. The second follows
  // directly and gets 5.
  std::string first = ReadLine(child->stdout_fd(), pending, std::chrono::seconds(20));
  std::string second = ReadLine(child->stdout_fd(), pending, std::chrono::seconds(5));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  const std::string log_path =
      (home_ / ".velmora-test" / "logs" / "velmora-server.test.log.jsonl").string();
  auto startup = ordered_json::parse(first);
  EXPECT_EQ(Keys(startup), (std::vector<std::string>{"port", "version", "url", "logFilePath"}));
  int port = startup["port"].get<int>();
  EXPECT_GT(port, 0);
  EXPECT_EQ(startup["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(startup["logFilePath"], log_path);
  // "9/1" is the tail of the DSN set above, so finding it would mean that the value leaked into
  // the start-up line.
  EXPECT_EQ(first.find("9/1"), std::string::npos) << "the DSN must never be printed";

  auto announce = ordered_json::parse(second);
  // The second line is a record of its own, with other keys in another order, but it must name the
  // same port and address as the first.
  EXPECT_EQ(Keys(announce), (std::vector<std::string>{"logFilePath", "port", "url"}));
  EXPECT_EQ(announce["port"], port);
  EXPECT_EQ(announce["url"], startup["url"]);

  std::string response = testing::HttpExchange(
      port, "GET /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(response.find("404"), std::string::npos) << response;

  // The second signal follows 20 ms later. Its result is ignored because the server may already
  // have ended by then.
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  ::usleep(20 * 1000);
  (void)::kill(child->pid(), SIGINT);
  auto status = WaitEnd(*child, std::chrono::seconds(20));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(status->signal, 0);

  // The data directory is owner-only even though the log file created it first.
  EXPECT_EQ(fs::status(home_ / ".velmora-test").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // Read only after the process has ended, so no record is still to be written. Each line must
  // parse as JSON by itself, or the parser throws and the test fails.
  std::ifstream in(log_path);
  std::vector<ordered_json> records;
  for (std::string line; std::getline(in, line);) records.push_back(ordered_json::parse(line));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Keys(records.front()).at(0), "time");
  EXPECT_EQ(records.front()["service"], "velmora-server");
  EXPECT_EQ(records.front()["surface"], "server");
  EXPECT_EQ(records.front()["env"], "test");
  EXPECT_EQ(records.front()["command"], "api");
  // Ties the records to the very process that was started.
  EXPECT_EQ(records.front()["pid"], static_cast<int>(child->pid()));
  std::vector<std::string> msgs;
  for (const auto& r : records) msgs.push_back(r["msg"].get<std::string>());
  for (const char* want : {"server started", "API server listening (no frontend)",
                           "received signal, shutting down", "server stopped"}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << want;
  }
  // Two signals were sent, yet the shutdown may run to its end only once.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "server stopped"), 1);
  for (const auto& r : records) {
    if (r["msg"] == "received signal, shutting down") {
      EXPECT_EQ(r["signal"], "interrupt");
    }
  }
}

// With the reader of its standard error gone (`velmora api 2>&1 | tee run.log`
// and Ctrl-C, which ends tee first) the server serves on, its log file
// keeping every record, and stops gracefully on SIGTERM.
TEST_F(CliTest, ServesAndStopsGracefullyWithTheReaderOfItsStandardErrorGone) {
  // The log goes to a file the test can read afterwards, since standard error is about to lose its
  // reader.
  const fs::path log_path = home_ / "server.jsonl";
  auto child =
      Start({"api", "-p", "0", "-v", "--store-driver", "memory", "--log-file", log_path.string()});
  // Once the test has closed the read end taken from the child, any later write to standard error
  // meets a broken pipe: by default SIGPIPE kills the writer, and where that is ignored the write
  // fails with EPIPE.
  ASSERT_TRUE(child);
  ::close(child->TakeStderr());
  std::string pending;
  const std::string startup = ReadLine(child->stdout_fd(), pending, std::chrono::seconds(20));
  ASSERT_FALSE(startup.empty());
  const int port = ordered_json::parse(startup)["port"].get<int>();

  // Each request is logged (verbose), on standard error first.
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    const std::string response = testing::HttpExchange(
        port, "GET /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // An answer to each request shows that the server outlived the log writes made for the ones
    // before it.
    ASSERT_NE(response.find("404"), std::string::npos) << "request " << i << ": " << response;
  }

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = WaitEnd(*child, std::chrono::seconds(30));
  ASSERT_TRUE(status) << status.error().message();
  // Checked before the code, since a process killed by the broken pipe would show SIGPIPE here.
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 0);

  std::ifstream in(log_path);
  std::vector<std::string> msgs;
  for (std::string line; std::getline(in, line);) {
    // A record without a msg counts as "" and does not throw.
    msgs.push_back(ordered_json::parse(line).value("msg", ""));
  }
  // Exactly one record for each of the five requests: the failed writes to standard error neither
  // lost one from the file nor doubled it.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "request"), kRequests);
  for (const char* want : {"received signal, shutting down", "server stopped"}) {
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), want), 1) << want;
  }
}

}  // namespace
}  // namespace velmora
