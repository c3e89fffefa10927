// Session updates from an agent child through the agent client, against
// the same hand-offs without the client's work.
//
// The child is `cat` of a file of 50,000 pre-generated session/update lines
// (message and thought chunks, tool calls and tool call updates, about 260
// bytes each), so the child is never the limit.
//
// BM_AgentUpdatesThroughClient: the lines through the stdio transport, the
// Client, the request loop, ParseSessionUpdate and the process's event
// queue, drained by a consumer; it fails unless every event arrives in
// order. BM_AgentUpdatesChannelReference: a plain line loop that parses
// each line and hands it through two base::Channels (1000 and 2048) to a
// consumer on a third thread. BM_AgentUpdatesParseReference: reading and
// parsing on one thread, for scale. The figure is the through-client rate
// as a fraction of the channel reference (target 0.6).
// BM_AgentUpdatesThroughClientDebugOn: the through-client run with debug
// capture on; its figure is its rate as a fraction of the run without
// (target 0.7: capture copies every line but must not halve throughput).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/json.h"
#include "base/log/log.h"
#include "base/subprocess.h"
#include "bench_report.h"
#include "providers/acp/process/process.h"

namespace {

using velmora::base::Channel;
using velmora::base::Context;
namespace acp = velmora::acp;

constexpr int kLines = 50000;

// The index a line carries: the prefix of a chunk's text, or the number of
// a tool call id.
std::string LineFor(int i) {
  const std::string pad(120, 'x');
  std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
             n + ":" + pad + R"("}}}})";
    case 1:
      return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")" +
             n + ":" + pad + R"("}}}})";
    case 2:
      return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":{"sessionUpdate":"tool_call","toolCallId":"call-)" +
             n + R"(","title":"Read file )" + n +
             R"(","kind":"read","status":"pending","rawInput":{"path":"/w/src/)" +
             pad.substr(0, 60) + R"("}}}})";
    default:
      return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call-)" +
             n +
             R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
             pad.substr(0, 70) + R"("}}]}}})";
  }
}

const std::string& UpdatesFile() {
  static const std::string path = [] {
    std::string p = "/tmp/velmora-acp-bench-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << LineFor(i) << '\n';
    return p;
  }();
  return path;
}

int IndexOf(const acp::ACPEvent& ev) {
  const std::string& s = !ev.content.empty()   ? ev.content
                         : !ev.thought.empty() ? ev.thought
                                               : ev.tool_call_id;
  size_t start = s.starts_with("call-") ? 5 : 0;
  return std::atoi(s.c_str() + start);
}

void RunThroughClient(benchmark::State& state, bool debug) {
  velmora::log::Logger quiet;  // discards
  for (auto _ : state) {
    acp::Process p({.id = "bench",
                    .provider_name = "bench",
                    // The lines, then an idle `cat` that keeps the output open
                    // until Stop: an agent that ends its output is a failure,
                    // and what it sent last would not be handled.
                    .command = "sh",
                    .args = {"-c", "cat \"$1\"; exec cat", "sh", UpdatesFile()},
                    .logger = quiet,
                    .debug_enabled = debug});
    if (!p.Start()) {
      state.SkipWithError("start failed");
      return;
    }
    int next = 0;
    bool in_order = true;
    auto& events = p.Events().Queue();
    while (next < kLines) {
      auto ev = events.Receive(Context::Background(), std::chrono::seconds(30));
      if (!ev) break;
      if ((*ev)->type == acp::kEventError) continue;
      if (IndexOf(**ev) != next) in_order = false;
      ++next;
      // Take what else is queued without sleeping in between.
      while (next < kLines) {
        auto more = events.TryReceive();
        if (!more) break;
        if ((*more)->type == acp::kEventError) continue;
        if (IndexOf(**more) != next) in_order = false;
        ++next;
      }
    }
    const bool captured = !debug || p.Debug().MessageCount() > 0;
    (void)p.Stop();
    if (next != kLines || !in_order) {
      state.SkipWithError("events missing or out of order");
      return;
    }
    if (!captured) {
      state.SkipWithError("debug capture kept nothing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_AgentUpdatesThroughClient(benchmark::State& state) { RunThroughClient(state, false); }

// The same with debug capture on: every line is also copied into the
// process's debug buffer (1000 lines kept).
void BM_AgentUpdatesThroughClientDebugOn(benchmark::State& state) { RunThroughClient(state, true); }

// Reads `fd` to its end, calling `line` for each line.
template <typename F>
void ReadLines(int fd, F line) {
  std::string buf(64 * 1024, '\0');
  std::string partial;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (true) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      if (partial.empty()) {
        line(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        line(partial);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    partial.append(chunk);
  }
}

std::unique_ptr<velmora::base::Subprocess> Cat() {
  auto child =
      velmora::base::Subprocess::Start({.argv = {"cat", UpdatesFile()}, .pipe_stdout = true});
  return child ? std::move(*child) : nullptr;
}

void BM_AgentUpdatesChannelReference(benchmark::State& state) {
  for (auto _ : state) {
    auto child = Cat();
    if (!child) {
      state.SkipWithError("start failed");
      return;
    }
    Channel<nlohmann::json> first(1000), second(2048);
    std::thread reader([&] {
      ReadLines(child->stdout_fd(), [&](std::string_view l) {
        auto v = velmora::base::ParseJSON(l);
        if (v) (void)first.Send(Context::Background(), std::move(*v));
      });
      first.Close();
    });
    std::thread middle([&] {
      while (auto v = first.Receive(Context::Background())) {
        (void)second.Send(Context::Background(), std::move(*v));
      }
      second.Close();
    });
    int got = 0;
    while (auto v = second.Receive(Context::Background())) {
      benchmark::DoNotOptimize(*v);
      ++got;
    }
    reader.join();
    middle.join();
    (void)child->Wait(Context::Background());
    if (got != kLines) {
      state.SkipWithError("lines missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_AgentUpdatesParseReference(benchmark::State& state) {
  for (auto _ : state) {
    auto child = Cat();
    if (!child) {
      state.SkipWithError("start failed");
      return;
    }
    int got = 0;
    ReadLines(child->stdout_fd(), [&](std::string_view l) {
      auto v = velmora::base::ParseJSON(l);
      if (v) ++got;
      benchmark::DoNotOptimize(v);
    });
    (void)child->Wait(Context::Background());
    if (got != kLines) {
      state.SkipWithError("lines missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_AgentUpdatesThroughClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentUpdatesThroughClientDebugOn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentUpdatesChannelReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentUpdatesParseReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    if (auto v = r.Value("BM_AgentUpdatesThroughClient", "items_per_second")) {
      std::printf("BM_AgentUpdatesThroughClient: %.0f updates/s\n", *v);
    }
    if (auto v = r.Value("BM_AgentUpdatesChannelReference", "items_per_second")) {
      std::printf("BM_AgentUpdatesChannelReference: %.0f updates/s\n", *v);
    }
    if (auto v = r.Value("BM_AgentUpdatesParseReference", "items_per_second")) {
      std::printf("BM_AgentUpdatesParseReference: %.0f updates/s\n", *v);
    }
    r.PrintRatio("BM_AgentUpdatesThroughClient", "BM_AgentUpdatesChannelReference", 0.6);
    r.PrintRatio("BM_AgentUpdatesChannelReference", "BM_AgentUpdatesParseReference");
    r.PrintRatio("BM_AgentUpdatesThroughClientDebugOn", "BM_AgentUpdatesThroughClient", 0.7);
  });
  std::remove(UpdatesFile().c_str());
  return rc;
}
