#include "runnertool/agentops/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.h"

namespace velmora::agentops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary machine: an own PATH folder, HOME and one system folder, and
// scripts standing in for the agent programs.
class AgentDiscoveryTest : public ::testing::Test {
 protected:
  AgentDiscoveryTest()
      : path_dir_(dir_.path() + "/path"),
        home_(dir_.path() + "/home"),
        sys_dir_(dir_.path() + "/sys"),
        env_({{"PATH", path_dir_}, {"HOME", home_}}) {
    fs::create_directories(path_dir_);
    fs::create_directories(home_);
    fs::create_directories(sys_dir_);
  }

  std::string Script(const std::string& path, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Version(const std::string& dir, const std::string& name, const std::string& v) {
    return Script(dir + "/" + name, "echo '" + v + "'");
  }

  Options Opts() { return {.system_dirs = {sys_dir_}}; }

  rp::AgentDiscoverResponse Discover(Options opts) {
    auto r = New(std::move(opts)).Discover(base::Context::Background(), {});
    EXPECT_TRUE(r.has_value());
    return r.value_or(rp::AgentDiscoverResponse{});
  }
  const rp::DetectedAgent& Agent(const rp::AgentDiscoverResponse& r, size_t i) {
    return r.agents->at(i);
  }

  base::testing::TempDir dir_;
  std::string path_dir_, home_, sys_dir_;
  base::testing::ScopedEnvVars env_;
};

TEST_F(AgentDiscoveryTest, NothingInstalledGivesThreeUndetectedEntriesInTableOrder) {
  rp::AgentDiscoverResponse r = Discover(Opts());
  EXPECT_TRUE(r.operation_result.ok);
  ASSERT_TRUE(r.agents.has_value());
  ASSERT_EQ(r.agents->size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"claude-acp", "Claude Code"}, {"gemini", "Gemini CLI"}, {"opencode", "OpenCode"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(Agent(r, i),
              (rp::DetectedAgent{
                  .name = want[i].first, .display_name = want[i].second, .detected = false}));
  }
}

TEST_F(AgentDiscoveryTest, PathWinsOverFallbackAndVersionIsFirstTrimmedLine) {
  std::string on_path =
      Script(path_dir_ + "/claude", "printf '  \\t9.9.9 (Claude Code)  \\nbuild 42\\n'");
  Version(home_ + "/.local/bin", "claude", "0.0.1");
  Version(home_ + "/.local/bin", "gemini", "1.2.3");
  rp::AgentDiscoverResponse r = Discover(Opts());
  EXPECT_EQ(Agent(r, 0).executable_path, on_path);
  EXPECT_EQ(Agent(r, 0).version, "9.9.9 (Claude Code)");
  EXPECT_TRUE(Agent(r, 0).detected);
  EXPECT_EQ(Agent(r, 1).executable_path, home_ + "/.local/bin/gemini");
  EXPECT_EQ(Agent(r, 1).version, "1.2.3");
  EXPECT_FALSE(Agent(r, 2).detected);
}

// What sits in a fallback folder under the program's name, and whether it
// counts as the program.
TEST_F(AgentDiscoveryTest, OnlyExecutableNonDirectoriesInFallbackFoldersAreDetected) {
  struct Case {
    std::string what;
    std::function<void(const std::string& at)> make;
    bool detected;
    std::string version;
  };
  std::string target = Version(dir_.path() + "/elsewhere", "real", "7.0");
  // Any execute bit counts for discovery; whether the version probe runs is
  // the kernel's call: root may run a file with any execute bit, its owner
  // not one whose owner bits lack it (the probe fails: detected, no version).
  const std::string group_only_version = ::geteuid() == 0 ? "2" : "";
  const std::vector<Case> cases = {
      {"executable script", [&](const std::string&) { Version(sys_dir_, "claude", "1"); }, true,
       "1"},
      {"no execute bit", [&](const std::string& at) { Script(at, "echo 1", 0644); }, false, ""},
      {"group execute bit only", [&](const std::string& at) { Script(at, "echo 2", 0610); }, true,
       group_only_version},
      {"directory", [&](const std::string& at) { fs::create_directories(at); }, false, ""},
      {"symlink to executable", [&](const std::string& at) { fs::create_symlink(target, at); },
       true, "7.0"},
      {"dangling symlink",
       [&](const std::string& at) { fs::create_symlink(dir_.path() + "/gone", at); }, false, ""},
      {"executable fifo",
       [&](const std::string& at) {
         ASSERT_TRUE(base::testing::MakeFifo(at));
         ::chmod(at.c_str(), 0755);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sys_dir_);
    fs::create_directories(sys_dir_);
    std::string at = sys_dir_ + "/claude";
    c.make(at);
    rp::AgentDiscoverResponse r = Discover(Opts());
    EXPECT_EQ(Agent(r, 0).detected, c.detected);
    EXPECT_EQ(Agent(r, 0).executable_path, c.detected ? at : "");
    EXPECT_EQ(Agent(r, 0).version, c.version);
  }
}

TEST_F(AgentDiscoveryTest, OddFilesOnPathAreSkippedForTheFallback) {
  fs::create_directories(path_dir_ + "/claude");  // a directory named like the program
  Script(path_dir_ + "/gemini", "echo 1", 0644);  // not executable
  ASSERT_TRUE(base::testing::MakeFifo(path_dir_ + "/opencode"));
  ::chmod((path_dir_ + "/opencode").c_str(), 0755);
  Version(home_ + "/.local/bin", "claude", "3.0");
  rp::AgentDiscoverResponse r = Discover(Opts());
  EXPECT_EQ(Agent(r, 0).executable_path, home_ + "/.local/bin/claude");
  EXPECT_EQ(Agent(r, 0).version, "3.0");
  EXPECT_FALSE(Agent(r, 1).detected);
  EXPECT_FALSE(Agent(r, 2).detected);
}

TEST_F(AgentDiscoveryTest, FailingOrHangingProbeLeavesAgentDetectedAndNoProcessBehind) {
  std::string pids = dir_.path() + "/pids";
  // Hangs, with a forked helper of its own that also hangs.
  Script(path_dir_ + "/claude",
         "/bin/sleep 30 & echo $! >>" + pids + "\necho $$ >>" + pids + "\nexec /bin/sleep 30");
  Script(path_dir_ + "/gemini", "echo 2.0; exit 4");
  // Answers at once but leaves a helper running in its group.
  Script(path_dir_ + "/opencode",
         "/bin/sleep 30 >/dev/null 2>&1 &\necho $! >>" + pids + "\necho 5.5");
  Options opts = Opts();
  opts.version_timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  rp::AgentDiscoverResponse r = Discover(opts);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms) << "the hanging probe did not run";
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(Agent(r, 0).detected);
  EXPECT_EQ(Agent(r, 0).version, "");
  EXPECT_TRUE(Agent(r, 1).detected);
  EXPECT_EQ(Agent(r, 1).version, "");
  EXPECT_EQ(Agent(r, 2).version, "5.5");

  std::ifstream in(pids);
  int pid = 0, count = 0;
  while (in >> pid) {
    ++count;
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }, 5s))
        << "probe process " << pid << " outlived the discovery";
  }
  EXPECT_EQ(count, 3);
}

TEST_F(AgentDiscoveryTest, ProbesDoNotSeeServerSecrets) {
  base::testing::ScopedEnv token("VELMORA_RUNNER_TOKEN", "secret-token");
  Script(path_dir_ + "/claude", "echo \"token=${VELMORA_RUNNER_TOKEN:-none}\"");
  EXPECT_EQ(Agent(Discover(Opts()), 0).version, "token=none");
}

TEST_F(AgentDiscoveryTest, NpmGlobalBinFromPrefixOrHomeFallback) {
  std::string prefix = dir_.path() + "/npm prefix";
  Version(prefix + "/bin", "opencode", "0.4");
  Version(home_ + "/.npm-global/bin", "gemini", "0.9");

  Script(path_dir_ + "/npm",
         "[ \"$1 $2\" = 'prefix -g' ] || exit 9\nprintf '%s\\n' '" + prefix + "'");
  rp::AgentDiscoverResponse r = Discover(Opts());
  EXPECT_EQ(Agent(r, 2).executable_path, prefix + "/bin/opencode");
  EXPECT_EQ(Agent(r, 2).version, "0.4");
  EXPECT_FALSE(Agent(r, 1).detected) << "the home fallback is only for a failing npm";

  struct Case {
    std::string what, body;
  };
  for (const Case& c : std::vector<Case>{{"npm fails", "echo /nowhere; exit 1"},
                                         {"npm prints nothing", "echo '   '"},
                                         {"npm hangs", "exec /bin/sleep 30"}}) {
    SCOPED_TRACE(c.what);
    Script(path_dir_ + "/npm", c.body);
    Options opts = Opts();
    opts.npm_timeout = 300ms;
    rp::AgentDiscoverResponse fallback = Discover(opts);
    EXPECT_EQ(Agent(fallback, 1).executable_path, home_ + "/.npm-global/bin/gemini");
    EXPECT_FALSE(Agent(fallback, 2).detected);
  }
}

TEST_F(AgentDiscoveryTest, CancelledCallerGetsErrorAndNoList) {
  Script(path_dir_ + "/claude", "exec /bin/sleep 30");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Options opts = Opts();
  opts.version_timeout = 20s;
  auto r = New(opts).Discover(ctx, {});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the probe was not cut short";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), base::ErrCanceled.message());

  auto [done, cancel_now] = base::Context::WithCancel(base::Context::Background());
  cancel_now();
  EXPECT_FALSE(New(Opts()).Discover(done, {}).has_value());
}

}  // namespace
}  // namespace velmora::agentops
