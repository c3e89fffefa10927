// The real velmora-runner's leased and unleased services against the
// scripted fake gateway: shell commands, a terminal on a real PTY, the
// skills of a project, agent program discovery and process diagnostics,
// each asked the way the server asks them, over the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing.h"
#include "fake_gateway_driver.h"
#include "runnerproto/message.h"
#include "runnerproto/operations.h"
#include "runnerproto/terminal.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace rp = runnerproto;
using Json = nlohmann::json;
using testing::FakeGateway;
using testing::RunnerProcess;

const rp::ExecutionScope kServicesScope{.account_id = "acc",
                                        .workspace_id = "ws",
                                        .workspace_project_id = "wp",
                                        .runner_id = "r1",
                                        .chat_id = "c1",
                                        .session_id = "s1",
                                        .turn_id = "t1"};

rp::CapabilityLease LeaseFor(std::string capability,
                             std::chrono::seconds ttl = std::chrono::hours(1)) {
  return {.lease_id = "lease-1",
          .capabilities = std::vector<std::string>{std::move(capability)},
          .scope = kServicesScope,
          .issued_at = std::chrono::system_clock::now() - std::chrono::seconds(1),
          .expires_at = std::chrono::system_clock::now() + ttl};
}

void WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

template <typename T>
T Decode(const Json& reply) {
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  auto r = rp::FromJSON<T>(rp::Json(reply.value("result", Json::object())));
  EXPECT_TRUE(r.has_value()) << reply.dump();
  return r.value_or(T{});
}

// A runner with a home, a PATH and a project of its own, connected to the
// fake gateway.
class RunnerServicesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(dir_.path()) / "home";
    bin_ = fs::path(dir_.path()) / "bin";
    project_ = fs::path(dir_.path()) / "project";
    fs::create_directories(project_);
    WriteScript(home_ / ".local/bin/claude", "echo '9.9.9 (Claude Code)'");
    WriteScript(bin_ / "gemini", "echo 'gemini 1.2.3'");
    ASSERT_TRUE(gw_.Start());
    ASSERT_TRUE(runner_.Start(
        {"--engine-url", gw_.URL(), "--runner-id", "r1"},
        {"PATH=" + bin_.string() + ":/usr/bin:/bin", "HOME=" + home_.string(), "SHELL=/bin/sh"}));
    ASSERT_FALSE(gw_.Next("hello").is_null());
    ASSERT_TRUE(runner_.WaitForStderr("runner connected"));
  }

  template <typename T>
  Json Request(const std::string& method, const T& params) {
    int id = next_id_++;
    gw_.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", rp::ToJSON(params)}});
    return gw_.Reply(id);
  }
  template <typename T>
  void Notify(const std::string& method, const T& params) {
    gw_.Send({{"jsonrpc", "2.0"}, {"method", method}, {"params", rp::ToJSON(params)}});
  }
  rp::ProjectRef Project() const {
    return {.workspace_project_id = "wp", .workdir_hint = project_.string()};
  }

  // Opens the terminal "term-1", 80 by 24, in the project.
  rp::TerminalOpenResponse OpenTerminal() {
    return Decode<rp::TerminalOpenResponse>(
        Request("terminal/open", rp::TerminalOpenRequest{.scope = kServicesScope,
                                                         .project = Project(),
                                                         .lease = LeaseFor("terminal.open"),
                                                         .terminal_id = "term-1",
                                                         .cols = 80,
                                                         .rows = 24}));
  }

  // The terminal's output, decoded, until it holds `text` (or nothing more
  // comes).
  std::string OutputUntil(const std::string& text) {
    while (terminal_output_.find(text) == std::string::npos) {
      Json out = gw_.NextMethod("terminal/output");
      if (out.is_null()) break;
      EXPECT_EQ(out["params"]["terminal_id"], "term-1");
      auto data = base::Base64Decode(out["params"].value("data", ""));
      EXPECT_TRUE(data.has_value());
      terminal_output_ += data.value_or("");
    }
    return terminal_output_;
  }

  base::testing::TempDir dir_;
  fs::path home_, bin_, project_;
  FakeGateway gw_;
  RunnerProcess runner_;
  int next_id_ = 1;
  std::string terminal_output_;
};

TEST_F(RunnerServicesE2E, CommandRun) {
  struct Case {
    std::string name;
    std::string cwd;
    std::optional<rp::CapabilityLease> lease;
    std::string want_code;  // empty: it runs
  };
  const std::vector<Case> cases = {
      {"leased", "", LeaseFor("command.run"), ""},
      {"cwd outside the project", "../..", LeaseFor("command.run"), "path_escape"},
      {"lease of another capability", "", LeaseFor("terminal.open"), "capability_denied"},
      {"expired lease", "", LeaseFor("command.run", std::chrono::seconds(-5)),
       "capability_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<rp::CommandRunResponse>(Request(
        "command/run", rp::CommandRunRequest{.scope = kServicesScope,
                                             .project = Project(),
                                             .lease = c.lease,
                                             .command = "printf out; printf err >&2; exit 3",
                                             .cwd = c.cwd}));
    if (!c.want_code.empty()) {
      EXPECT_FALSE(r.operation_result.ok);
      EXPECT_EQ(r.operation_result.error_code, c.want_code) << r.operation_result.error;
      continue;
    }
    EXPECT_TRUE(r.operation_result.ok) << r.operation_result.error;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stdout_text, "out");
    EXPECT_EQ(r.stderr_text, "err");
    EXPECT_EQ(r.cwd, project_.string());
  }
}

TEST_F(RunnerServicesE2E, TerminalOpenInputResizeClose) {
  auto opened = OpenTerminal();
  ASSERT_TRUE(opened.operation_result.ok) << opened.operation_result.error;
  EXPECT_GT(opened.pid, 0);

  Notify("terminal/input", rp::TerminalInput{.scope = kServicesScope,
                                             .terminal_id = "term-1",
                                             .data = "stty size; echo at-$((6*7))-$PWD\n"});
  EXPECT_TRUE(OutputUntil("at-42-" + project_.string()).find("24 80\r\n") != std::string::npos)
      << terminal_output_;

  Notify("terminal/resize",
         rp::TerminalResize{
             .scope = kServicesScope, .terminal_id = "term-1", .cols = 132, .rows = 40});
  // Input from another chat never reaches the shell.
  rp::ExecutionScope other = kServicesScope;
  other.chat_id = "c2";
  Notify("terminal/input",
         rp::TerminalInput{
             .scope = other, .terminal_id = "term-1", .data = "echo intruder-$((1+1))\n"});
  Notify("terminal/input", rp::TerminalInput{.scope = kServicesScope,
                                             .terminal_id = "term-1",
                                             .data = "stty size; echo done-$((2*3))\n"});
  std::string out = OutputUntil("done-6");
  EXPECT_NE(out.find("40 132\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("intruder-2"), std::string::npos) << out;

  // Another chat cannot close it either.
  auto refused = Decode<rp::TerminalCloseResponse>(
      Request("terminal/close", rp::TerminalCloseRequest{.scope = other, .terminal_id = "term-1"}));
  EXPECT_FALSE(refused.operation_result.ok);
  EXPECT_EQ(refused.operation_result.error_code, "terminal_scope_mismatch");

  auto closed = Decode<rp::TerminalCloseResponse>(
      Request("terminal/close",
              rp::TerminalCloseRequest{.scope = kServicesScope, .terminal_id = "term-1"}));
  EXPECT_TRUE(closed.operation_result.ok);
  EXPECT_TRUE(closed.closed);
  std::vector<Json> exits = gw_.SeenMethod("terminal/exit");
  if (exits.empty()) exits.push_back(gw_.NextMethod("terminal/exit"));
  ASSERT_FALSE(exits[0].is_null());
  EXPECT_EQ(exits[0]["params"]["terminal_id"], "term-1");
  EXPECT_EQ(exits[0]["params"]["reason"], "closed");
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ProcessEnded(static_cast<int>(opened.pid)); },
      std::chrono::seconds(10)));
}

// What a user starts in a terminal to outlive it is the user's: the
// runner's orderly end ends the terminal's shell, never a detached job of
// it, whatever way it was detached.
TEST_F(RunnerServicesE2E, ATerminalsDetachedJobsOutliveTheRunnersOrderlyEnd) {
  auto opened = OpenTerminal();
  ASSERT_TRUE(opened.operation_result.ok) << opened.operation_result.error;
  const std::string base = dir_.File("job");
  auto job = [&](const std::string& role, const char* shape) {
    return "python3 " + std::string(VELMORA_FAKES_DIR) + "/agent_job.py " + base + " " + role +
           " 60 " + shape + " </dev/null >/dev/null 2>&1";
  };
  const std::vector<std::string> roles = {"nohup", "setsid", "disown", "daemon"};
  Notify("terminal/input",
         rp::TerminalInput{.scope = kServicesScope,
                           .terminal_id = "term-1",
                           .data = "nohup " + job("nohup", "plain") + " &\nsetsid " +
                                   job("setsid", "plain") + " &\n" + job("disown", "plain") +
                                   " & disown\n" + job("daemon", "daemon") + "\n"});
  std::vector<pid_t> jobs;
  for (const std::string& role : roles) {
    const std::string pidfile = base + "." + role + ".pid";
    ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(pidfile); })) << role;
    pid_t pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 0);
    jobs.push_back(pid);
  }
  // Long enough for the runner to have looked at what runs below it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  runner_.Signal(SIGTERM);
  EXPECT_EQ(runner_.Wait().status, 0);
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ProcessEnded(static_cast<int>(opened.pid)); }));
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_FALSE(base::testing::ProcessEnded(jobs[i])) << "the terminal's " << roles[i] << " job";
    ::kill(jobs[i], SIGKILL);
  }
}

TEST_F(RunnerServicesE2E, SkillListSkipsAFifoPlantedAsASkill) {
  fs::create_directories(project_ / ".agents/skills/tidy");
  std::ofstream(project_ / ".agents/skills/tidy/SKILL.md")
      << "---\nname: tidy\ndescription: keep it tidy\n---\nTidy the text.\n";
  fs::create_directories(project_ / ".agents/skills/trap");
  ASSERT_EQ(::mkfifo((project_ / ".agents/skills/trap/SKILL.md").c_str(), 0644), 0);
  auto r = Decode<rp::SkillListResponse>(
      Request("skill/list", rp::SkillListRequest{.scope = kServicesScope, .project = Project()}));
  ASSERT_TRUE(r.operation_result.ok) << r.operation_result.error;
  ASSERT_TRUE(r.skills.has_value());
  std::vector<std::string> names;
  for (const auto& s : *r.skills) names.push_back(s.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "tidy"), names.end());
}

TEST_F(RunnerServicesE2E, AgentDiscoverAndProcessDiagnostics) {
  auto found = Decode<rp::AgentDiscoverResponse>(
      Request("agent/discover", rp::AgentDiscoverRequest{.scope = kServicesScope}));
  ASSERT_TRUE(found.operation_result.ok) << found.operation_result.error;
  ASSERT_TRUE(found.agents.has_value());
  ASSERT_EQ(found.agents->size(), 3u);
  const auto& agents = *found.agents;
  EXPECT_EQ(agents[0].name, "claude-acp");
  EXPECT_TRUE(agents[0].detected);
  EXPECT_EQ(agents[0].executable_path, (home_ / ".local/bin/claude").string());
  EXPECT_EQ(agents[0].version, "9.9.9 (Claude Code)");
  EXPECT_EQ(agents[1].name, "gemini");
  EXPECT_TRUE(agents[1].detected);
  EXPECT_EQ(agents[1].executable_path, (bin_ / "gemini").string());
  EXPECT_EQ(agents[1].version, "gemini 1.2.3");
  EXPECT_EQ(agents[2].name, "opencode");

  auto diag = Decode<rp::DiagnosticsProcessesResponse>(
      Request("diagnostics/processes", rp::DiagnosticsProcessesRequest{.scope = kServicesScope}));
  ASSERT_TRUE(diag.operation_result.ok) << diag.operation_result.error;
  EXPECT_TRUE(diag.available) << diag.collection_error;
  ASSERT_TRUE(diag.groups.has_value());
  bool runner_group = false;
  for (const auto& g : *diag.groups) {
    if (g.category == "runner" && g.root_pid == runner_.child->pid()) runner_group = true;
  }
  EXPECT_TRUE(runner_group);
  EXPECT_GE(diag.unique_process_count, 1);
  EXPECT_GT(diag.unique_memory_bytes, 0u);
}

}  // namespace
}  // namespace velmora
