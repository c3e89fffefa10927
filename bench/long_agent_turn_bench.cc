// A long agent turn end to end: the real `velmora api` with its real
// velmora-runner child, driving the scripted agent (tests/fakes/acp_agent.py)
// through one turn of 10,000 and one of 30,000 edit tool calls (its
// "edit_calls" step: each call a tool_call and its completed update, all
// written at once), each on a chat of its own.
//
// Per turn it records the CPU seconds the server and the runner spent from
// the post of the message to the turn's end (utime + stime of
// /proc/<pid>/stat), the wall time, and the agents' CPU (the runner's
// children) for reference.
// The turn three times as long must cost at most four times as much (three
// is linear): the program prints the ratios and exits non-zero when the two
// programs together are above that. Each length runs twice and the cheaper
// turn counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "bench_report.h"
#include "velmora_road.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kShort = 10000;
constexpr int kLong = 30000;
constexpr double kAtMost = 4.0;

using velmora::bench::ProcChildren;
using velmora::bench::ReadProcStat;

// The first child of `parent` named `comm`; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& comm) {
  for (const auto& [pid, s] : ProcChildren(parent)) {
    if (s.comm == comm) return pid;
  }
  return 0;
}

// The CPU seconds of `parent`'s children (the agents a runner started).
double childrenCPU(pid_t parent) {
  double sum = 0;
  for (const auto& [pid, s] : ProcChildren(parent)) sum += s.cpu_seconds;
  return sum;
}

double cpuOf(pid_t pid) {
  auto s = ReadProcStat(pid);
  return s ? s->cpu_seconds : 0;
}

struct Figures {
  double server = 0, runner = 0, agent = 0, wall = 0;
};
std::map<int, Figures> g_figures;

// The server with the scripted agent registered as "fake-agent", set up once.
class Road {
 public:
  std::optional<std::string> Open() {
    if (opened_) return error_;
    opened_ = true;
    error_ = road_.Open({.name = "long-agent-turn"});
    if (error_) return error_;
    scenario_ = std::filesystem::temp_directory_path() /
                ("velmora-long-agent-turn-" + std::to_string(::getpid()) + ".json");
    // An agent that cannot load sessions: each chat's agent starts afresh.
    std::ofstream(scenario_) << Json{
        {"initialize",
         {{"protocolVersion", 1},
          {"agentCapabilities", {{"loadSession", false}}},
          {"agentInfo", {{"name", "scripted-agent"}, {"version", "0.1"}}}}}};
    error_ = road_.AddScriptedAgent(scenario_);
    if (error_) return error_;
    server_ = serverPid();
    runner_ = childNamed(server_, "velmora-runner");
    if (runner_ == 0) error_ = "the server has no velmora-runner child";
    return error_;
  }

  ~Road() {
    if (!scenario_.empty()) std::filesystem::remove(scenario_);
  }

  // One turn of `calls` edit calls on a new chat, to its end; the reason
  // when it did not end with its answer stored.
  std::optional<std::string> Turn(int calls, Figures& out) {
    if (auto err = road_.NewChat()) return err;
    const std::string chat = road_.chat();
    const Json steps =
        Json::array({{{"op", "edit_calls"}, {"n", calls}},
                     {{"op", "update"},
                      {"update",
                       {{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", "long turn done"}}}}}}});
    const double server_before = cpuOf(server_), runner_before = cpuOf(runner_),
                 agents_before = childrenCPU(runner_);
    const Clock::time_point posted = Clock::now();
    Json created =
        road_.Call("POST", "/api/chats/" + chat + "/turns",
                   Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}});
    if (!created.contains("turn_id")) return "the turn was not started: " + created.dump();
    const Clock::time_point deadline = posted + std::chrono::minutes(10);
    while (road_.Call("GET", "/api/chats/" + chat + "/turns/active").value("active", true)) {
      if (Clock::now() > deadline) return "the turn did not end within ten minutes";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.wall = std::chrono::duration<double>(Clock::now() - posted).count();
    out.server = cpuOf(server_) - server_before;
    out.runner = cpuOf(runner_) - runner_before;
    out.agent = childrenCPU(runner_) - agents_before;
    return checkAnswer(chat, calls);
  }

 private:
  pid_t serverPid() const {
    // The road's server is this program's child named velmora.
    return childNamed(::getpid(), "velmora");
  }

  // The chat's stored answer holds every call, completed.
  std::optional<std::string> checkAnswer(const std::string& chat, int calls) {
    velmora::http::ClientRequest req{.method = "GET", .url = road_.base() + "/api/chats/" + chat};
    req.headers.Set("Authorization", "Bearer " + road_.token());
    auto got = road_.client().Fetch(velmora::base::Context::Background(), req, 512 << 20);
    if (!got) return "the chat could not be read: " + got.error().message();
    Json body = Json::parse(got->body, nullptr, false);
    int completed = 0;
    for (const Json& m : body.value("messages", Json::array())) {
      if (m.value("role", "") != "assistant" || m.value("interrupted", false)) continue;
      if (m.value("content", "") != "long turn done") return "the answer is not the agent's";
      for (const Json& p : m.value("parts", Json::array())) {
        if (p.value("type", "") == "tool_call" &&
            p["toolCall"].value("status", "") == "completed") {
          ++completed;
        }
      }
    }
    if (completed != calls) {
      return "the stored answer holds " + std::to_string(completed) + " completed calls of " +
             std::to_string(calls);
    }
    return std::nullopt;
  }

  velmora::bench::VelmoraRoad road_;
  bool opened_ = false;
  std::optional<std::string> error_;
  std::filesystem::path scenario_;
  pid_t server_ = 0, runner_ = 0;
};

Road& road() {
  static Road r;
  return r;
}

void BM_LongAgentTurn(benchmark::State& state) {
  if (auto err = road().Open()) {
    state.SkipWithError(err->c_str());
    return;
  }
  const int calls = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    if (auto err = road().Turn(calls, f)) {
      state.SkipWithError(err->c_str());
      return;
    }
    state.SetIterationTime(f.wall);
  }
  // The cheaper turn of the repetitions: the machine is shared, and another
  // program's burst only ever adds.
  auto [kept, first] = g_figures.try_emplace(calls, f);
  if (!first && f.server + f.runner < kept->second.server + kept->second.runner) kept->second = f;
  state.counters["server_cpu_s"] = f.server;
  state.counters["runner_cpu_s"] = f.runner;
  state.counters["agent_cpu_s"] = f.agent;
}
// Two turns of each length, the short ones first, on the same server.
BENCHMARK(BM_LongAgentTurn)
    ->Arg(kShort)
    ->Arg(kLong)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bool above = false;
  const int rc = velmora::bench::RunBenchmarks(
      argc, argv, {.repetitions = 0}, [&](const velmora::bench::Reporter&) {
        auto s = g_figures.find(kShort), l = g_figures.find(kLong);
        if (s == g_figures.end() || l == g_figures.end()) {
          std::printf("long agent turn: not measured\n");
          above = true;
          return;
        }
        for (const auto& [calls, f] : g_figures) {
          std::printf("%d calls: server %.2f s CPU, runner %.2f s CPU, agent %.2f s CPU, %.2f s\n",
                      calls, f.server, f.runner, f.agent, f.wall);
        }
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("server CPU %d / %d calls = %.2f\n", kLong, kShort,
                    ratio(l->second.server, s->second.server));
        std::printf("runner CPU %d / %d calls = %.2f\n", kLong, kShort,
                    ratio(l->second.runner, s->second.runner));
        const double both =
            ratio(l->second.server + l->second.runner, s->second.server + s->second.runner);
        velmora::bench::PrintAtMost("server+runner CPU 30000 / 10000 calls", both, kAtMost, 2);
        above = both > kAtMost;
      });
  return rc != 0 ? rc : (above ? 1 : 0);
}
