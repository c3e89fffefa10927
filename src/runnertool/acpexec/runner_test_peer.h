// Test support for the agent turn executor: a Runner over an execution-on
// Manager with no catalog on disk, agents run from the scripted agent
// (tests/fakes/acp_agent.py), a recorder of the notifications the runner
// sends, and a peer that reaches the helpers a turn calls.
//
//   ACPExecFixture: auto spec = Spec(R"({"steering":{"outcome":"failed"}})");
//   auto snap = runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter());
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "config/system_config.h"
#include "runnertool/acpexec/runner.h"
#include "runnertool/acpexec/session.h"

namespace velmora::acpexec {

// Reaches the Runner's turn-side helpers.
class RunnerTestPeer {
 public:
  static std::shared_ptr<SteeringExecution> Capture(Runner& r, const base::Context& ctx,
                                                    const std::shared_ptr<acp::Process>& p,
                                                    const runnerproto::DispatchTurn& d) {
    return r.captureSteeringExecution(ctx, p, d);
  }
  static void Finish(Runner& r, const std::shared_ptr<SteeringExecution>& e) {
    r.finishSteeringExecution(e);
  }
  static bool Fenced(Runner& r, const std::shared_ptr<SteeringExecution>& e) {
    return r.steeringExecutionFenced(e);
  }
  static runnerproto::ACPSessionStateSnapshot Next(Runner& r, const std::string& chat) {
    return r.nextSessionStateSnapshot(chat, "");
  }
  static void Subscribe(Runner& r, const std::string& chat, const std::string& ws,
                        const std::shared_ptr<acp::Process>& p, runner::MessageEmitter emit) {
    r.ensureSessionStateSubscription(chat, ws, p, emit);
  }
  static bool EnsureDebug(Runner& r, const std::string& ws, const std::string& chat,
                          const std::shared_ptr<acp::Process>& p, runner::MessageEmitter emit) {
    return r.ensureDebugSubscription(ws, chat, p, emit);
  }
  static void ClearSessionState(Runner& r) { r.clearSessionStateSubscriptions(); }
};

namespace testing {

using namespace std::chrono_literals;
namespace rp = runnerproto;

// Every notification the runner sent through one emitter.
class Recorder {
 public:
  runner::MessageEmitter Emitter() {
    return [this](rp::Message m) {
      std::lock_guard l(mu_);
      all_.push_back(std::move(m));
    };
  }
  template <typename T>
  std::vector<T> Of() const {
    std::lock_guard l(mu_);
    std::vector<T> out;
    for (const auto& m : all_) {
      if (const T* v = std::get_if<T>(&m)) out.push_back(*v);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    all_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<rp::Message> all_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class ACPExecFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<log::testing::SharedCaptureHandler>();
    RunnerOptions o{.logger = log::Logger(capture), .system_config = config::Defaults()};
    o.manager.catalog = {.cache_dir = ""};
    o.manager.startup_window = 10s;
    o.manager.startup_registry_check = false;
    o.manager.reaper_ticker = false;
    runner = Runner::New(std::move(o));
  }
  void TearDown() override { runner->Shutdown(); }

  // The scripted agent as a custom agent of the server's; its received
  // messages land in methods.log (or `log`, per agent).
  rp::ACPProviderSpec Spec(std::string scenario = "{}", const std::string& name = "scripted") {
    auto v = base::ParseJSON(scenario);
    EXPECT_TRUE(v && v->is_object()) << scenario;
    nlohmann::json s = v ? *v : nlohmann::json::object();
    if (!s.contains("methods_log")) s["methods_log"] = dir.File("methods-" + name + ".log");
    const std::string file = dir.Write("scenario-" + name + ".json", s.dump());
    return rp::ACPProviderSpec{.name = name,
                               .display_name = name,
                               .command = "python3",
                               .args = {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"},
                               .env_vars = {"ACP_AGENT_SCENARIO=" + file},
                               .channel = "binary",
                               .source = "custom"};
  }
  // How many requests of `method` the agent `name` received.
  int Calls(const std::string& method, const std::string& name = "scripted") {
    std::ifstream f(dir.File("methods-" + name + ".log"));
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      n += v && (*v)["method"] == method;
    }
    return n;
  }
  rp::ConnectACPSessionRequest Connect(const std::string& chat, const rp::ACPProviderSpec& spec,
                                       const std::string& ws = "ws_1") {
    return rp::ConnectACPSessionRequest{.chat_id = chat,
                                        .workspace_id = ws,
                                        .account_id = ws.empty() ? "" : "acct_1",
                                        .provider = spec.name,
                                        .working_dir = dir.path(),
                                        .acp_provider = spec};
  }
  // Starts a prompt of `steps` on the chat's process (starting it when needed).
  std::shared_ptr<acp::Process> Prompt(const std::string& chat, const rp::ACPProviderSpec& spec,
                                       const std::string& steps, const base::Context& turn) {
    acp::SendMessageRequest req{.chat_id = chat,
                                .provider_name = spec.name,
                                .provider_override = ProviderFromSpec(spec),
                                .work_dir = dir.path(),
                                .content = "steps:" + steps};
    auto sent = runner->manager().SendMessage(turn, std::move(req));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
    return sent ? sent->process : nullptr;
  }
  // Events of the process up to the prompt's "complete" (or an error).
  static bool UntilComplete(acp::Process& p) {
    while (auto ev = p.Events().Queue().Receive(base::Context::Background(), 20s)) {
      if ((*ev)->type == acp::kEventComplete) return true;
      if ((*ev)->type == acp::kEventError) return false;
    }
    return false;
  }

  base::testing::TempDir dir;
  // Outlives the runner, which keeps the last sender it was given.
  Recorder sent;
  Recorder other;  // a second sender, e.g. of a later debug switch
  std::shared_ptr<log::testing::SharedCaptureHandler> capture;
  std::shared_ptr<Runner> runner;
  base::Context ctx = base::Context::Background();
};

}  // namespace testing
}  // namespace velmora::acpexec
