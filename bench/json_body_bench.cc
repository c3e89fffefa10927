// The guarded JSON parser against nlohmann's own parse of the same bytes.
//
// Each benchmark parses one body with base::ParseJSON (or ParseOrderedJSON)
// and, interleaved in the same loop, with nlohmann::json::parse (or
// ordered_json::parse), so load on the shared machine weighs on both alike.
// Bodies: a realistic request of 64 KiB (chat messages with tool calls,
// escapes and non-ASCII text) and three hostile shapes of 4 MiB: arrays 9990
// deep side by side (inside the depth cap), a wide array of zeros and an
// object of many keys. Counters:
//   time_vs_plain       guarded time / plain time per parse
//   peak_per_body_byte  most bytes held during a guarded parse / body bytes
//   plain_peak_per_body_byte  the same for the plain parse
//   refused             1 when the guarded parser refused the body
// Targets: the realistic body within 1.5x of the plain parse; every peak at
// most 3 bytes per body byte.
//
// Peak bytes are counted by replacing the global operator new and delete:
// every allocation of nlohmann and the standard containers goes through them,
// so the count is exact per parse and measures what the tree holds, where
// RSS or mallinfo2 would also show what the allocator keeps from earlier
// parses and what other threads do meanwhile.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "bench_report.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t size = malloc_usable_size(p);
  const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace velmora::base {
namespace {

enum class Shape { kRealistic, kDeep, kWide, kManyKeys };

constexpr size_t kRealisticBytes = 64 << 10;
constexpr size_t kHostileBytes = 4 << 20;

std::string realisticBody() {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  std::string text =
      "Please look at src/api/files/files_handler.cc and tell me why the \"revision\" check "
      "fails \u2014 the log says:\n\tERROR stale revision <a1b2c3> != <d4e5f6>\n"
      "Größe: 12 KB, Zeilen: 340. ";
  for (int i = 0; DumpJSON(messages).size() < kRealisticBytes - 1200; ++i) {
    nlohmann::ordered_json m = {{"id", "msg_" + std::to_string(1000 + i)},
                                {"role", i % 2 == 0 ? "user" : "assistant"},
                                {"content", text + text},
                                {"created_at", "2026-12-27T11:31:06.123Z"},
                                {"tokens", 120 + i},
                                {"cached", i % 3 == 0}};
    if (i % 2 == 1) {
      m["tool_calls"] = {{{"id", "call_" + std::to_string(i)},
                          {"name", "read_file"},
                          {"arguments",
                           {{"path", "src/api/files/files_handler.cc"},
                            {"offset", 10 * i},
                            {"limit", 200},
                            {"ranges", {1, 2, 3, 5, 8, 13}}}}}};
    }
    messages.push_back(std::move(m));
  }
  nlohmann::ordered_json body = {{"chat_id", "c_01JH2Q7ZK3"},
                                 {"model", "large-model-2026"},
                                 {"temperature", 0.2},
                                 {"messages", std::move(messages)}};
  std::string out = DumpJSON(body);
  // Pad to the size exactly, inside a string, so every run parses the same.
  out.insert(out.size() - 1,
             ",\"note\":\"" + std::string(kRealisticBytes - out.size() - 10, 'x') + "\"");
  return out;
}

std::string deepBody() {
  const std::string unit = std::string(9990, '[') + std::string(9990, ']');
  std::string s = "[";
  while (s.size() + unit.size() + 2 < kHostileBytes) s += (s.size() > 1 ? "," : "") + unit;
  return s + "]";
}

std::string wideBody() {
  std::string s = "[0";
  while (s.size() + 3 < kHostileBytes) s += ",0";
  return s + "]";
}

std::string manyKeysBody() {
  std::string s = "{";
  for (size_t i = 0; s.size() + 24 < kHostileBytes; ++i) {
    if (i) s += ',';
    s += "\"key" + std::to_string(i) + "\":" + std::to_string(i % 1000);
  }
  return s + "}";
}

const std::string& body(Shape shape) {
  static const std::string realistic = realisticBody();
  static const std::string deep = deepBody();
  static const std::string wide = wideBody();
  static const std::string many_keys = manyKeysBody();
  switch (shape) {
    case Shape::kRealistic:
      return realistic;
    case Shape::kDeep:
      return deep;
    case Shape::kWide:
      return wide;
    case Shape::kManyKeys:
      return many_keys;
  }
  return realistic;
}

// Seconds and the most bytes held above what was held before, for one call.
template <typename F>
std::pair<double, size_t> measure(F&& f) {
  const size_t before = g_live.load();
  g_peak.store(before);
  auto start = std::chrono::steady_clock::now();
  f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, g_peak.load() - before};
}

template <typename J>
void BM_Body(benchmark::State& state, Shape shape) {
  const std::string& text = body(shape);
  double guarded_s = 0, plain_s = 0;
  size_t guarded_peak = 0, plain_peak = 0;
  bool refused = false;
  for (auto _ : state) {
    auto [gs, gp] = measure([&] {
      Result<J> v;
      if constexpr (std::is_same_v<J, nlohmann::json>) {
        v = ParseJSON(text);
      } else {
        v = ParseOrderedJSON(text);
      }
      refused = !v;
      benchmark::DoNotOptimize(v);
    });
    auto [ps, pp] = measure([&] {
      J v = J::parse(text);
      benchmark::DoNotOptimize(v);
    });
    state.SetIterationTime(gs);
    guarded_s += gs;
    plain_s += ps;
    guarded_peak = std::max(guarded_peak, gp);
    plain_peak = std::max(plain_peak, pp);
  }
  const double bytes = static_cast<double>(text.size());
  state.counters["time_vs_plain"] = plain_s > 0 ? guarded_s / plain_s : 0;
  state.counters["peak_per_body_byte"] = static_cast<double>(guarded_peak) / bytes;
  state.counters["plain_peak_per_body_byte"] = static_cast<double>(plain_peak) / bytes;
  state.counters["refused"] = refused ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JSON(benchmark::State& state, Shape shape) { BM_Body<nlohmann::json>(state, shape); }
void BM_OrderedJSON(benchmark::State& state, Shape shape) {
  BM_Body<nlohmann::ordered_json>(state, shape);
}

// The ordered plain parse of many keys takes minutes (its map looks every
// key up linearly), so the ordered comparison runs on the realistic body.
BENCHMARK_CAPTURE(BM_JSON, realistic_64k, Shape::kRealistic)->UseManualTime();
BENCHMARK_CAPTURE(BM_OrderedJSON, realistic_64k, Shape::kRealistic)->UseManualTime();
BENCHMARK_CAPTURE(BM_JSON, deep_4m, Shape::kDeep)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_JSON, wide_4m, Shape::kWide)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_JSON, many_keys_4m, Shape::kManyKeys)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace velmora::base

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    struct Figure {
      const char* name;
      double time_target;  // 0: shown for information
    } figures[] = {
        {"BM_JSON/realistic_64k", 1.5}, {"BM_OrderedJSON/realistic_64k", 1.5},
        {"BM_JSON/deep_4m", 0},         {"BM_JSON/wide_4m", 0},
        {"BM_JSON/many_keys_4m", 0},
    };
    for (const Figure& f : figures) {
      const std::string name = f.name;
      if (auto t = r.Value(name, "time_vs_plain")) {
        if (f.time_target > 0) {
          velmora::bench::PrintAtMost(name + " time_vs_plain", *t, f.time_target, 2);
        } else {
          std::printf("%s time_vs_plain = %.4f\n", name.c_str(), *t);
        }
      }
      if (auto p = r.Value(name, "peak_per_body_byte")) {
        velmora::bench::PrintAtMost(name + " peak_per_body_byte", *p, 3, 2);
      }
      if (auto p = r.Value(name, "plain_peak_per_body_byte")) {
        std::printf("%s plain_peak_per_body_byte = %.2f\n", name.c_str(), *p);
      }
    }
  });
}
