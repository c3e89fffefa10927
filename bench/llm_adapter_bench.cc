// Model adapter throughput: token events out of each adapter's Stream against
// the same stream read with nothing but the HTTP client, the SSE parser and
// one JSON parse per data record.
//
// A loopback fake (tests/fakes/model_apis.py) streams 20000 one-token chunks
// as fast as it can in each provider's format. `BM_CurlSSEParseTokens/<fmt>`
// is the floor any adapter pays; `BM_<Provider>AdapterTokens` adds the
// adapter's own work (event mapping, accumulation, the pull stream). The
// program ends with one line per provider: the adapter's tokens per second
// as a ratio of its format's reference (the target is at least 0.8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client/client.h"
#include "base/http/sse/parser.h"
#include "base/json.h"
#include "base/log/log.h"
#include "bench_report.h"
#include "providers/llm/anthropic_adapter.h"
#include "providers/llm/google_adapter.h"
#include "providers/llm/openai_adapter.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

constexpr int kTokens = 20000;

struct Format {
  const char* name;    // "openai", "anthropic", "gemini"
  const char* script;  // the fake's generator
  const char* path;    // where the request goes
  sse::Mode mode;
};

const Format kFormats[] = {
    {"openai", "openai_tokens", "/v1/chat/completions", sse::Mode::kEvents},
    {"anthropic", "anthropic_tokens", "/v1/messages", sse::Mode::kEvents},
    {"gemini", "gemini_tokens", "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse",
     sse::Mode::kDataLines},
};

testing::ModelAPIsFake* fake() {
  static testing::ModelAPIsFake* f = [] {
    auto started = testing::ModelAPIsFake::Start();
    if (!started) {
      std::fprintf(stderr, "model fake: %s\n", started.error().message().c_str());
      return static_cast<testing::ModelAPIsFake*>(nullptr);
    }
    return started->release();
  }();
  return f;
}

nlohmann::json answer(const Format& f) {
  return {{"script", f.script}, {"count", kTokens}, {"cache", true}};
}

bool script(benchmark::State& state, const Format& f) {
  if (!fake()) {
    state.SkipWithError("model fake did not start");
    return false;
  }
  if (!fake()->Script(answer(f))) {
    state.SkipWithError("model fake refused the script");
    return false;
  }
  return true;
}

void BM_CurlSSEParseTokens(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  state.SetLabel(f.name);
  http::Client client;
  int64_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!script(state, f)) return;
    state.ResumeTiming();
    http::Headers h;
    h.Set("Content-Type", "application/json");
    auto resp = client.Do(base::Context::Background(), {.method = "POST",
                                                        .url = fake()->BaseURL() + f.path,
                                                        .headers = h,
                                                        .body = R"({"stream":true})"});
    if (!resp || !(*resp)->CheckStatus()) {
      state.SkipWithError("request failed");
      return;
    }
    sse::Parser parser({.mode = f.mode});
    bool done = false;
    while (!done) {
      auto chunk = (*resp)->Read();
      if (!chunk) {
        state.SkipWithError(chunk.error().message().c_str());
        return;
      }
      if (chunk->empty()) {
        parser.Finish();
        done = true;
      } else {
        parser.Feed(*chunk);
      }
      while (true) {
        auto rec = parser.Next();
        if (!rec || !*rec) break;
        if ((*rec)->data == "[DONE]") continue;
        nlohmann::json j = nlohmann::json::parse((*rec)->data, nullptr, false);
        benchmark::DoNotOptimize(j);
        ++records;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
}

void runAdapter(benchmark::State& state, const Format& f, const Adapter& adapter,
                const std::string& model) {
  int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!script(state, f)) return;
    state.ResumeTiming();
    auto stream = adapter.Stream(base::Context::Background(), {{.role = "user", .content = "go"}},
                                 {.model = model});
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    while (auto ev = (*stream)->Next()) {
      if (ev->type == EventType::kToken) ++tokens;
      if (ev->type == EventType::kError) {
        state.SkipWithError(ev->error->Text().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(tokens);
}

void BM_OpenAIAdapterTokens(benchmark::State& state) {
  if (!fake()) return state.SkipWithError("model fake did not start");
  auto a = NewOpenAIAdapter(
      "k", {WithOpenAIBaseURL(fake()->BaseURL() + "/v1"), WithOpenAILogger(log::Logger())});
  runAdapter(state, kFormats[0], **a, "gpt-4o");
}

void BM_AnthropicAdapterTokens(benchmark::State& state) {
  if (!fake()) return state.SkipWithError("model fake did not start");
  auto a = NewAnthropicAdapter(
      "k", {WithAnthropicBaseURL(fake()->BaseURL()), WithAnthropicLogger(log::Logger())});
  runAdapter(state, kFormats[1], **a, "claude-sonnet-4-20250514");
}

void BM_GeminiAdapterTokens(benchmark::State& state) {
  if (!fake()) return state.SkipWithError("model fake did not start");
  auto a = NewGoogleAdapter(
      "k", {WithGoogleBaseURL(fake()->BaseURL()), WithGoogleLogger(log::Logger())});
  runAdapter(state, kFormats[2], **a, "gemini-2.0-flash");
}

// Each adapter runs right after the reference of its format, and each five
// times: the ratio takes the medians, so a load change on the machine
// between two runs moves both sides alike.
constexpr int kRepetitions = 5;
BENCHMARK(BM_CurlSSEParseTokens)->Arg(0)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAIAdapterTokens)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSSEParseTokens)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicAdapterTokens)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSSEParseTokens)->Arg(2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiAdapterTokens)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

// Cancellation in the middle of a real transfer: from cancel() to the
// blocked Next returning, with the peer stalled mid-stream.
double g_worst_cancel_ms = 0;

void BM_OpenAIAdapterCancel(benchmark::State& state) {
  if (!fake()) return state.SkipWithError("model fake did not start");
  auto a = NewOpenAIAdapter(
      "k", {WithOpenAIBaseURL(fake()->BaseURL() + "/v1"), WithOpenAILogger(log::Logger())});
  for (auto _ : state) {
    if (!fake()->Script({{"script", "openai_text"}, {"tokens", {"a", "b"}}, {"stall_after", 2}})) {
      return state.SkipWithError("model fake refused the script");
    }
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto stream = (*a)->Stream(ctx, {}, {.model = "gpt-4o"});
    auto first = (*stream)->Next();
    if (!first || first->type != EventType::kToken) return state.SkipWithError("no first token");
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Next is blocked by now
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    });
    auto ev = (*stream)->Next();
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    if (!ev || ev->type != EventType::kError) return state.SkipWithError("no cancellation event");
    double secs = std::chrono::duration<double>(returned - cancelled_at).count();
    g_worst_cancel_ms = std::max(g_worst_cancel_ms, secs * 1000);
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_OpenAIAdapterCancel)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::llm

int main(int argc, char** argv) {
  // The registrations fix the repetitions and keep each adapter next to its
  // reference, so no default flags.
  return velmora::bench::RunBenchmarks(
      argc, argv, {.repetitions = 0}, [](const velmora::bench::Reporter& r) {
        r.PrintRatio("BM_OpenAIAdapterTokens", "BM_CurlSSEParseTokens/0", 0.8);
        r.PrintRatio("BM_AnthropicAdapterTokens", "BM_CurlSSEParseTokens/1", 0.8);
        r.PrintRatio("BM_GeminiAdapterTokens", "BM_CurlSSEParseTokens/2", 0.8);
        if (velmora::llm::g_worst_cancel_ms > 0) {
          std::printf("cancel mid-transfer, worst of 20: %.2f ms (target <= 100 ms)\n",
                      velmora::llm::g_worst_cancel_ms);
        }
      });
}
