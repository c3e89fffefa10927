// Test support: an agent process over the scripted agent
// (tests/fakes/acp_agent.py), with its events and logs at hand.
//
//   AgentHarness h({.scenario = R"({"initialize":"never"})"});
//   ASSERT_TRUE(h.Start());
//   auto evs = h.EventsUntil("complete");
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log/handlers.h"
#include "base/log/testing.h"
#include "base/log/writer.h"
#include "base/task.h"
#include "base/testing.h"
#include "providers/acp/process/process.h"

namespace velmora::acp::testing {

struct AgentOptions {
  std::string scenario;  // JSON text; empty: none
  bool ignore_term = false;
  bool grandchild = false;
  std::vector<std::string> env;  // more of the agent's environment, NAME=value
  std::string provider = "scripted";
  std::optional<config::SystemConfig> system_config;
  CapabilityHandlerPtr handler;
  size_t max_line_bytes = size_t{64} << 20;
  // The process's bound on a load's replay after the answer; none: its default.
  std::optional<std::chrono::milliseconds> load_replay_limit;
  // Also the process's log as the log file has it (JSON lines), when set.
  log::Writer* log_file = nullptr;
  // When set, a stop before the agent answered initialize gives it this
  // grace on a task of the harness, which Hurry cuts short.
  std::optional<std::chrono::milliseconds> starting_stop_grace;
};

// A turn handler that answers files from memory and permissions with a
// fixed outcome, or waits for its context when told to.
class FakeHandler : public CapabilityHandler {
 public:
  std::map<std::string, std::string> files;
  std::optional<PermissionOutcome> outcome = PermissionOutcome{"selected", "allow"};
  std::atomic<bool> block_permission{false};  // wait until the context ends
  std::atomic<int> cleanups{0};
  std::mutex mu;
  std::vector<RequestPermissionParams> permission_requests;

  void Cleanup() override { cleanups.fetch_add(1); }
  base::Result<std::string> HandleCreateTerminal(const base::Context&,
                                                 const CreateTerminalParams&) override {
    return std::string("term-1");
  }
  base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) override {
    {
      std::lock_guard l(mu);
      permission_requests.push_back(params);
    }
    if (block_permission) {
      ctx.Wait();
      return base::Fail(ctx.Err().error());
    }
    return *outcome;
  }
  base::Result<std::string> HandleReadFile(const base::Context&, const std::string&,
                                           const std::string& path, std::optional<int64_t>,
                                           std::optional<int64_t>) override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(base::Errorf("open {}: no such file", path));
    return it->second;
  }
  base::Status HandleTerminalKill(const base::Context&, const std::string&,
                                  const std::string&) override {
    return base::Ok();
  }
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context&, const std::string&,
                                                          const std::string&) override {
    return TerminalOutputResult{.output = "out"};
  }
  base::Status HandleTerminalRelease(const base::Context&, const std::string&,
                                     const std::string&) override {
    return base::Ok();
  }
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx, const std::string&,
                                                      const std::string&) override {
    ctx.Wait();  // a command that outlives every wait limit
    return base::Fail(ctx.Err().error());
  }
  base::Status HandleWriteFile(const base::Context&, const std::string&, const std::string& path,
                               const std::string& content) override {
    files[path] = content;
    return base::Ok();
  }
};

// The process ids the scripted agent wrote at its start.
struct AgentPids {
  pid_t pid = 0;
  pid_t pgid = 0;
  pid_t grandchild = 0;
};

// The scope of a test turn `turn` in chat "c" of the scripted agent.
inline runtimescope::ExecutionScope TurnScope(std::string turn) {
  return {.account_id = "acc",
          .workspace_id = "ws",
          .root_chat_id = "c",
          .chat_id = "c",
          .turn_id = std::move(turn),
          .provider_type = "acp",
          .provider_name = "scripted"};
}

// True while a process that is not a zombie runs in group `pgid`.
inline bool GroupAlive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(paren + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return true;
  }
  return false;
}

class AgentHarness {
 public:
  explicit AgentHarness(AgentOptions o = {}) : o_(std::move(o)) {
    capture = std::make_shared<log::testing::SharedCaptureHandler>();
    pidfile_ = dir_.File("pids.json");
    ProcessConfig c;
    c.id = "acp_1";
    c.provider_name = o_.provider;
    c.chat_id = "chat_1";
    c.command = "python3";
    c.args = {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"};
    c.env = {"ACP_AGENT_PIDFILE=" + pidfile_};
    if (!o_.scenario.empty())
      c.env.push_back("ACP_AGENT_SCENARIO=" + dir_.Write("s.json", o_.scenario));
    if (o_.ignore_term) c.env.push_back("ACP_AGENT_IGNORE_TERM=1");
    if (o_.grandchild) c.env.push_back("ACP_AGENT_GRANDCHILD=1");
    c.env.insert(c.env.end(), o_.env.begin(), o_.env.end());
    c.work_dir = dir_.path();
    c.logger = log::Logger(capture);
    if (o_.log_file != nullptr) {
      c.logger = log::Logger(
          std::make_shared<log::FanoutHandler>(std::vector<std::shared_ptr<log::Handler>>{
              capture, std::make_shared<log::JSONHandler>(*o_.log_file, log::Level::kDebug)}));
    }
    c.handler = o_.handler;
    c.system_config = o_.system_config;
    c.max_line_bytes = o_.max_line_bytes;
    if (o_.load_replay_limit) c.load_replay_limit = *o_.load_replay_limit;
    if (o_.starting_stop_grace) {
      c.starting_stop_grace = *o_.starting_stop_grace;
      auto [hurry, cancel] = base::Context::WithCancel(base::Context::Background());
      hurry_ = hurry;
      hurry_cancel_ = cancel;
      c.linger = [this](const std::string&, std::function<void(const base::Context&)> finish) {
        lingering_.Go("linger",
                      [this, finish = std::move(finish)](std::stop_token) { finish(hurry_); });
      };
    }
    process = std::make_unique<Process>(std::move(c));
    unsubscribe = process->Events().Subscribe([this](const ACPEvent& ev) {
      std::lock_guard l(mu_);
      if (ev.type == kEventProcessState) states.push_back(ev.process_state->state);
    });
  }
  ~AgentHarness() {
    if (process) (void)process->Stop();
    lingering_.Join();
  }
  // Ends what is left of the grace of a stop that lingers.
  void Hurry() {
    if (hurry_cancel_) hurry_cancel_();
  }

  base::Status Start() { return process->Start(); }

  // Start, initialize and open a session.
  base::Status Handshake() {
    VM_RETURN_IF_ERROR(process->Start());
    auto ctx = base::Context::Background();
    VM_RETURN_IF_ERROR(process->Initialize(ctx, ClientInfo{"velmora", "", "test"}));
    return process->Sessions().NewSessionWithParams(ctx, dir_.path(), {}, std::nullopt);
  }

  AgentPids Pids() {
    AgentPids p;
    EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pidfile_); }));
    std::ifstream f(pidfile_);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto v = base::ParseJSON(text);
    if (!v) return p;
    p.pid = (*v)["pid"].get<pid_t>();
    p.pgid = (*v)["pgid"].get<pid_t>();
    if ((*v)["grandchild"].is_number()) p.grandchild = (*v)["grandchild"].get<pid_t>();
    return p;
  }

  // The next queued event, or null after `patience`.
  ACPEventPtr Next(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    auto ev = process->Events().Queue().Receive(base::Context::Background(), patience);
    return ev ? *ev : nullptr;
  }

  // Events up to and including the first of type `type` (or an error).
  std::vector<ACPEventPtr> EventsUntil(std::string_view type) {
    std::vector<ACPEventPtr> out;
    while (auto ev = Next()) {
      out.push_back(ev);
      if (ev->type == type) break;
    }
    return out;
  }

  // A prompt whose steps the scripted agent runs.
  static std::vector<std::string> Steps(std::string_view steps_json) {
    std::string block;
    nlohmann::ordered_json b{{"type", "text"}, {"text", "steps:" + std::string(steps_json)}};
    return {base::DumpJSON(b)};
  }

  bool Logged(std::string_view message) const {
    for (const auto& r : capture->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  size_t CountLogged(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : capture->Records()) n += r.message == message;
    return n;
  }
  std::vector<std::string> States() {
    std::lock_guard l(mu_);
    return states;
  }
  std::string Dir() const { return dir_.path(); }

  std::shared_ptr<log::testing::SharedCaptureHandler> capture;
  std::unique_ptr<Process> process;
  std::function<void()> unsubscribe;

 private:
  AgentOptions o_;
  base::testing::TempDir dir_;
  std::string pidfile_;
  std::mutex mu_;
  std::vector<std::string> states;
  base::Context hurry_ = base::Context::Background();
  base::Context::CancelFunc hurry_cancel_;
  base::TaskGroup lingering_;
};

// The scripted agent's steps that start a job for the user in a session of
// its own (tests/fakes/agent_job.py), writing `base`.`role`.pid and, after
// 30 s, `base`.`role`.written.
inline std::string SetsidJobSteps(const std::string& base, const std::string& role) {
  const std::string command = "setsid python3 " + std::string(VELMORA_FAKES_DIR) +
                              "/agent_job.py " + base + " " + role +
                              " 30 </dev/null >/dev/null 2>&1 &";
  return nlohmann::json::array({{{"op", "shell"}, {"command", command}}}).dump();
}

// The pid of that job once it runs (0, with a failure, when it never does).
inline pid_t SetsidJobPid(const std::string& base, const std::string& role) {
  const std::string file = base + "." + role + ".pid";
  EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(file); }));
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

}  // namespace velmora::acp::testing
