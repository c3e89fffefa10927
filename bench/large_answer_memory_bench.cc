// Memory of the real `velmora api` and its `velmora-runner` around large
// agent answers, from /proc/<pid>/status (VmRSS, and VmHWM reset through
// clear_refs before each measured turn). The answers come from the scripted
// agent (tests/fakes/acp_agent.py) and are followed on their turn streams to
// the end, as a client would.
//
//   1. One answer of 30 MiB in 30 chunks of 1 MiB: the server's peak above
//      its idle baseline, target at most 8 times the answer; 70 s after the
//      turn ended (past the turn's 60 s replay grace), its anonymous
//      resident memory (RssAnon: what it holds itself, without the mapped
//      pages of its database file) above the baseline's, target at most 2
//      times the answer; the whole resident size is printed beside it.
//   2. One answer of a single 24 MiB chunk in another chat: the same two
//      figures, the second counting what both answers still hold.
//   3. Four chats with one 8 MiB update each, then their agents stopped: the
//      runner's resident size above its baseline, target at most 64 MB.
//
// A plain program: it prints its figures and exits 1 when a target is
// missed, 2 when the road could not be set up. "server" or "runner" as its
// argument runs the first two parts or the third alone.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "bench_report.h"
#include "velmora_road.h"

namespace {

using Json = nlohmann::json;
using velmora::bench::ResetPeak;
using velmora::bench::WithinTarget;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
constexpr double kMB = 1e6;
// Past the turn manager's replay grace of 60 s, which the server keeps at
// its default here.
constexpr auto kAfterEnd = std::chrono::seconds(70);

long kb(const char* key, pid_t pid) { return velmora::bench::ProcStatusKB(key, pid); }
double rssBytes(pid_t pid) { return static_cast<double>(kb("VmRSS", pid)) * 1024.0; }
// What the process itself holds: the resident size less the pages of
// mapped files (the program and the database, which the store maps up to
// its mmap size), which are the kernel's page cache.
double anonBytes(pid_t pid) { return static_cast<double>(kb("RssAnon", pid)) * 1024.0; }
double peakBytes(pid_t pid) { return static_cast<double>(kb("VmHWM", pid)) * 1024.0; }

// The children of `parent` whose command name is `comm`.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& comm = "") {
  std::vector<pid_t> out;
  for (const auto& [pid, s] : velmora::bench::ProcChildren(parent)) {
    if (comm.empty() || s.comm == comm) out.push_back(pid);
  }
  return out;
}

class Bench {
 public:
  std::optional<std::string> Open() {
    if (auto err = road_.Open({.name = "large-answer"})) return err;
    if (auto err = road_.AddScriptedAgent()) return err;
    server_ = road_.server_pid();
    std::vector<pid_t> runners = childrenOf(server_, "velmora-runner");
    if (runners.size() != 1) return "the server has no runner child";
    runner_ = runners[0];
    return std::nullopt;
  }

  pid_t server() const { return server_; }
  pid_t runner() const { return runner_; }

  // A new chat's id, or "".
  std::string NewChat() {
    if (road_.NewChat()) return "";
    return road_.chat();
  }

  // One turn of `chat` taking `steps`, followed on its stream to the end;
  // the bytes of answer text it carried, or nullopt when it did not end
  // with its answer.
  std::optional<size_t> Turn(const std::string& chat, const Json& steps) {
    const std::string turn = road_.StartScriptedTurn(chat, steps);
    if (turn.empty()) return std::nullopt;
    return road_.FollowTurnToItsEnd(chat, turn);
  }

  void StopAgent(const std::string& chat) {
    road_.Call("POST", "/api/chats/" + chat + "/acp/stop");
  }

 private:
  velmora::bench::VelmoraRoad road_;
  pid_t server_ = 0, runner_ = 0;
};

// Waits until the runner has no agent child left, at most 30 s.
void awaitNoAgents(pid_t runner) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && !childrenOf(runner).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// `only`: "server" for the two answers alone, "runner" for the four chats
// alone, empty for both.
int run(const std::string& only) {
  Bench bench;
  if (auto err = bench.Open()) {
    std::fprintf(stderr, "large_answer_memory_bench: %s\n", err->c_str());
    return 2;
  }
  const pid_t server = bench.server(), runner = bench.runner();

  // A small turn first, so that what every first turn sets up once is part
  // of the baselines; its agent then stops.
  const std::string warm = bench.NewChat();
  if (warm.empty() || !bench.Turn(warm, velmora::bench::BigChunkSteps(1, 4096))) {
    std::fprintf(stderr, "large_answer_memory_bench: the warm-up turn failed\n");
    return 2;
  }
  bench.StopAgent(warm);
  awaitNoAgents(runner);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double server_base = rssBytes(server), runner_base = rssBytes(runner);
  const double server_anon_base = anonBytes(server);
  std::printf("server idle baseline = %.1f MB (%.1f MB anonymous), runner baseline = %.1f MB\n",
              server_base / kMB, server_anon_base / kMB, runner_base / kMB);
  bool ok = true;

  struct Answer {
    const char* name;
    size_t chunks, chunk_bytes;
  };
  const Answer answers[] = {{"30 MiB answer in 30 chunks", 30, kMiB},
                            {"24 MiB answer in one chunk", 1, 24 * kMiB}};
  std::vector<std::string> chats;
  for (const Answer& a : answers) {
    if (only == "runner") break;
    const std::string chat = bench.NewChat();
    if (chat.empty()) return 2;
    chats.push_back(chat);
    ResetPeak(server);
    ResetPeak(runner);
    const double answer = static_cast<double>(a.chunks * a.chunk_bytes);
    std::optional<size_t> text =
        bench.Turn(chat, velmora::bench::BigChunkSteps(a.chunks, a.chunk_bytes));
    const Clock::time_point ended = Clock::now();
    if (!text || static_cast<double>(*text) < 0.99 * answer) {
      std::printf("%s: the answer did not arrive whole (%zu bytes of text)\n", a.name,
                  text.value_or(0));
      ok = false;
      continue;
    }
    std::printf("== %s (%.1f MB of text)\n", a.name, static_cast<double>(*text) / kMB);
    const double peak = peakBytes(server) - server_base;
    std::printf("server peak = %.1f MB, runner peak = %.1f MB\n", peakBytes(server) / kMB,
                peakBytes(runner) / kMB);
    ok &= WithinTarget("server peak above baseline / answer", peak / answer, 8.0, "x", 1);
    std::this_thread::sleep_for(kAfterEnd - (Clock::now() - ended));
    const double held = anonBytes(server) - server_anon_base;
    std::printf(
        "server resident 70 s after the turn ended = %.1f MB (%.1f MB anonymous, %.1f MB of "
        "mapped files)\n",
        rssBytes(server) / kMB, anonBytes(server) / kMB, kb("RssFile", server) * 1024.0 / kMB);
    std::printf("server resident above baseline 70 s after the end / answer = %.1f x\n",
                (rssBytes(server) - server_base) / answer);
    ok &= WithinTarget("server anonymous memory above baseline 70 s after the end / answer",
                       held / answer, 2.0, "x", 1);
  }

  if (only == "server") return ok ? 0 : 1;
  std::printf("== four chats with one 8 MiB update each\n");
  for (const std::string& chat : chats) bench.StopAgent(chat);
  for (int i = 0; i < 4; ++i) {
    const std::string chat = bench.NewChat();
    std::optional<size_t> text =
        chat.empty() ? std::nullopt : bench.Turn(chat, velmora::bench::BigChunkSteps(1, 8 * kMiB));
    if (!text || *text < 8 * kMiB - 4096) {
      std::printf("chat %d: the answer did not arrive whole\n", i + 1);
      ok = false;
      continue;
    }
    chats.push_back(chat);
    std::printf("runner resident with %d live agent sessions = %.1f MB\n", i + 1,
                rssBytes(runner) / kMB);
  }
  for (const std::string& chat : chats) bench.StopAgent(chat);
  awaitNoAgents(runner);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("runner resident with the agents stopped = %.1f MB\n", rssBytes(runner) / kMB);
  ok &= WithinTarget("runner above its baseline with the agents stopped",
                     (rssBytes(runner) - runner_base) / kMB, 64.0, "MB", 1);
  std::printf("server resident at the end = %.1f MB\n", rssBytes(server) / kMB);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2 || (only != "" && only != "server" && only != "runner")) {
    std::fprintf(stderr, "usage: large_answer_memory_bench [server|runner]\n");
    return 2;
  }
  return run(only);
}
