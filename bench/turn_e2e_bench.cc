// Messages end to end: the real `velmora api` with its real velmora-runner
// child and the model fake (tests/fakes/model_apis.py) as a local provider.
//
// BM_FirstMessageTurn runs one turn per iteration (50): it scripts a reply
// of kTokens tokens that the fake sends kFrameDelayMs apart, posts the
// message, follows the turn stream until "message_complete" and stops the
// clock there (manual time). Per turn it records the time from the post to
// the first token frame at the client, the client's token rate between its
// first and last token, and the events it did not see (gaps in the sequence
// and missing tokens). After the run the program prints the median and p95
// of the first-token time, the client rate over the fake's send rate
// (target >= 0.9; the fake's rate is its nominal one, which its sleeps only
// undershoot, so the ratio errs low) and the events lost (target 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "bench_report.h"
#include "velmora_road.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 50;
constexpr int kTokens = 30;
constexpr int kFrameDelayMs = 10;

struct TurnSample {
  double first_token_ms = 0;
  double client_rate = 0;  // tokens per second between the first and last token
  int lost = 0;
};
std::vector<TurnSample> g_samples;

// The server, the fake and a signed-in chat, set up once.
class Road {
 public:
  std::optional<std::string> Open() { return road_.Open({.name = "turn"}); }

  // One turn, followed on its stream to its end.
  std::optional<TurnSample> Turn(double* seconds) {
    std::vector<std::string> tokens(kTokens, "tok ");
    road_.Fake("/_fake/script",
               Json{{"script", "openai_text"}, {"tokens", tokens}, {"delay_ms", kFrameDelayMs}});
    const Clock::time_point posted = Clock::now();
    const std::string chat = road_.chat();
    Json created = road_.Call("POST", "/api/chats/" + chat + "/turns",
                              Json{{"prompt", "go"}, {"provider", "bench-lab"}, {"model", "m"}});
    if (!created.contains("turn_id")) return std::nullopt;
    auto resp = road_.OpenTurnStream(chat, created["turn_id"].get<std::string>());
    if (!resp) return std::nullopt;

    TurnSample s;
    std::string buf;
    int64_t last_seq = 0;
    int seen_tokens = 0;
    Clock::time_point first{}, last{};
    bool complete = false;
    // Read to the stream's end, not just to "message_complete": the turn
    // still holds the chat until it finishes, and the next turn starts then.
    for (;;) {
      auto chunk = resp->Read();
      if (!chunk || chunk->empty()) break;
      buf.append(*chunk);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        std::istringstream lines(buf.substr(0, end));
        std::string event;
        int64_t id = 0;
        for (std::string l; std::getline(lines, l);) {
          if (l.rfind("id: ", 0) == 0) id = std::stoll(l.substr(4));
          if (l.rfind("event: ", 0) == 0) event = l.substr(7);
        }
        if (id != 0) {
          s.lost += static_cast<int>(std::max<int64_t>(0, id - last_seq - 1));
          last_seq = std::max(last_seq, id);
        }
        if (event == "token") {
          last = Clock::now();
          if (seen_tokens++ == 0) first = last;
        }
        if (event == "message_complete") complete = true;
      }
    }
    *seconds = std::chrono::duration<double>(Clock::now() - posted).count();
    s.lost += std::max(0, kTokens - seen_tokens);
    if (!complete || seen_tokens == 0) return std::nullopt;
    s.first_token_ms = std::chrono::duration<double, std::milli>(first - posted).count();
    double span = std::chrono::duration<double>(last - first).count();
    s.client_rate = span > 0 ? (seen_tokens - 1) / span : 0;
    return s;
  }

 private:
  velmora::bench::VelmoraRoad road_;
};

void BM_FirstMessageTurn(benchmark::State& state) {
  Road road;
  if (auto err = road.Open()) {
    state.SkipWithError(err->c_str());
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    auto sample = road.Turn(&seconds);
    if (!sample) {
      state.SkipWithError("a turn did not complete on its stream");
      return;
    }
    g_samples.push_back(*sample);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstMessageTurn)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void PrintFigures() {
  if (g_samples.empty()) return;
  std::vector<double> first, rates;
  int lost = 0;
  for (const TurnSample& s : g_samples) {
    first.push_back(s.first_token_ms);
    rates.push_back(s.client_rate);
    lost += s.lost;
  }
  const double fake_rate = 1000.0 / kFrameDelayMs;
  std::printf("turns = %zu\n", g_samples.size());
  std::printf("turn start to first token: median %.1f ms, p95 %.1f ms\n", percentile(first, 0.5),
              percentile(first, 0.95));
  const double ratio = percentile(rates, 0.5) / fake_rate;
  std::printf("client token rate / fake send rate = %.2f (target >= 0.9)%s\n", ratio,
              ratio >= 0.9 ? "" : "  BELOW TARGET");
  velmora::bench::PrintAtMost("events lost", lost, 0);
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {.repetitions = 0},
                                       [](const velmora::bench::Reporter&) { PrintFigures(); });
}
