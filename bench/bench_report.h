// What every benchmark program here prints after Google Benchmark's table:
// its figures as ratios against a reference measured in the same run, each
// with its target, so a slower or busier machine moves both sides alike.
//
//   int main(int argc, char** argv) {
//     return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
//       r.PrintRatio("BM_Ours/8", "BM_Bare", 0.7);  // "ratio BM_Ours/8 / BM_Bare = 0.81 (...)"
//       if (auto b = r.Value("BM_Idle", "bytes_per_idle_turn")) {
//         velmora::bench::PrintAtMost("bytes_per_idle_turn", *b, 16384);
//       }
//     });
//   }
//
// The machine is shared, so by default each benchmark runs five times,
// interleaved with the others, and the figures are the medians.
//
// Thread-safety: Google Benchmark drives the reporter from its one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// The console output as usual, and each benchmark's counters kept by its
// function name plus arguments ("BM_JsonRpcCallRoundTrip/8"): the median
// aggregate when the runs were repeated, else the median of its runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // The figure under which each benchmark's wall time per iteration is kept.
  static constexpr const char* kSeconds = "seconds_per_iteration";

  Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Figures& f = figures_[name];
      auto keep = [&](const std::string& counter, double value) {
        if (aggregate) {
          f.median[counter] = value;
        } else {
          f.runs[counter].push_back(value);
        }
      };
      for (const auto& [counter, value] : r.counters) keep(counter, value.value);
      keep(kSeconds, r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
    }
  }

  // The figure `counter` of benchmark `name`; nullopt when it did not run
  // (filtered out, or skipped with an error).
  std::optional<double> Value(const std::string& name, const std::string& counter) const {
    auto f = figures_.find(name);
    if (f == figures_.end()) return std::nullopt;
    if (auto m = f->second.median.find(counter); m != f->second.median.end()) return m->second;
    auto runs = f->second.runs.find(counter);
    if (runs == f->second.runs.end() || runs->second.empty()) return std::nullopt;
    std::vector<double> v = runs->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  // Items per second of benchmark `name`.
  std::optional<double> Rate(const std::string& name) const {
    return Value(name, "items_per_second");
  }

  // "ratio A / B = x (target >= t)", with "  BELOW TARGET" when it is; says
  // "not measured" when either side has no rate.
  void PrintRatio(const std::string& numerator, const std::string& denominator,
                  double target) const {
    printRatio(numerator, denominator, target);
  }

  // The same for a ratio shown for information, without a target.
  void PrintRatio(const std::string& numerator, const std::string& denominator) const {
    printRatio(numerator, denominator, std::nullopt);
  }

  // The same for another figure than items per second ("bytes_per_second").
  void PrintRatioOf(const std::string& counter, const std::string& numerator,
                    const std::string& denominator, double target) const {
    printRatio(numerator, denominator, target, counter);
  }

  // "ratio A / B (time) = x (target <= t)" of the wall time per iteration,
  // with "  ABOVE TARGET" when it is: for a figure where less is better.
  void PrintTimeRatio(const std::string& numerator, const std::string& denominator,
                      double at_most) const {
    std::optional<double> a = Value(numerator, kSeconds);
    std::optional<double> b = Value(denominator, kSeconds);
    if (!a || !b || *b <= 0) {
      std::printf("ratio %s / %s (time): not measured\n", numerator.c_str(), denominator.c_str());
      return;
    }
    const double ratio = *a / *b;
    std::printf("ratio %s / %s (time) = %.2f (target <= %g)%s\n", numerator.c_str(),
                denominator.c_str(), ratio, at_most, ratio <= at_most ? "" : "  ABOVE TARGET");
  }

 private:
  struct Figures {
    std::map<std::string, double> median;
    std::map<std::string, std::vector<double>> runs;
  };

  void printRatio(const std::string& numerator, const std::string& denominator,
                  std::optional<double> target,
                  const std::string& counter = "items_per_second") const {
    std::optional<double> a = Value(numerator, counter);
    std::optional<double> b = Value(denominator, counter);
    if (!a || !b || *b <= 0) {
      std::printf("ratio %s / %s: not measured\n", numerator.c_str(), denominator.c_str());
      return;
    }
    const double ratio = *a / *b;
    if (!target) {
      std::printf("ratio %s / %s = %.2f\n", numerator.c_str(), denominator.c_str(), ratio);
      return;
    }
    std::printf("ratio %s / %s = %.2f (target >= %g)%s\n", numerator.c_str(), denominator.c_str(),
                ratio, *target, ratio >= *target ? "" : "  BELOW TARGET");
  }

  std::map<std::string, Figures> figures_;
};

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"; pid 0 is this
// process), or -1 when the key is not there.
inline long ProcStatusKB(const std::string& key, pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The same figure in bytes.
inline double ProcStatusBytes(const std::string& key, pid_t pid = 0) {
  return static_cast<double>(ProcStatusKB(key, pid)) * 1024.0;
}

// Starts the peak resident size (VmHWM) of `pid` again from its current size.
inline void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The command name, the parent and the CPU seconds (user and system) of
// process `pid`, from /proc/<pid>/stat; none when it is gone.
struct ProcStat {
  std::string comm;
  pid_t ppid = 0;
  double cpu_seconds = 0;
};

inline std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
    return std::nullopt;
  }
  ProcStat out;
  out.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  // Fields after the name: state, ppid, then utime and stime are the 12th
  // and 13th.
  std::vector<std::string> f;
  for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;
  out.ppid = std::stoi(f[1]);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  out.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  return out;
}

// The children of `parent`, with their figures.
inline std::map<pid_t, ProcStat> ProcChildren(pid_t parent) {
  std::map<pid_t, ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto s = ReadProcStat(pid);
    if (s && s->ppid == parent) out[pid] = *s;
  }
  return out;
}

// "what = v (target <= limit)", with "  ABOVE TARGET" when it is; `decimals`
// digits after the point.
inline void PrintAtMost(const std::string& what, double value, double limit, int decimals = 0) {
  std::printf("%s = %.*f (target <= %g)%s\n", what.c_str(), decimals, value, limit,
              value <= limit ? "" : "  ABOVE TARGET");
}

// "what = v unit (target <= limit)", with "  ABOVE TARGET" when it is and
// `decimals` digits of v after the point; whether v is within the target.
inline bool WithinTarget(const char* what, double value, double limit, const char* unit,
                         int decimals = 2) {
  std::printf("%s = %.*f %s (target <= %.1f)%s\n", what, decimals, value, unit, limit,
              value <= limit ? "" : "  ABOVE TARGET");
  return value <= limit;
}

// The flags RunBenchmarks adds unless the command line gives them.
struct RunOptions {
  // --benchmark_repetitions; 0 adds no flag at all, for a program whose
  // registrations fix their own repetitions and order.
  int repetitions = 5;
  // With the repetitions: --benchmark_enable_random_interleaving and
  // --benchmark_report_aggregates_only.
  bool interleave = true;
  bool aggregates_only = true;
};

// The whole main of a benchmark program: the default flags, Initialize, a
// refusal of arguments it does not know (exit code 1), the run through a
// Reporter, then `after` for the program's own lines, and Shutdown.
inline int RunBenchmarks(int argc, char** argv, const RunOptions& options,
                         const std::function<void(const Reporter&)>& after) {
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    }
    return false;
  };
  std::vector<std::string> added;
  if (options.repetitions > 0 && !given("--benchmark_repetitions")) {
    added.push_back("--benchmark_repetitions=" + std::to_string(options.repetitions));
    if (options.interleave && !given("--benchmark_enable_random_interleaving")) {
      added.push_back("--benchmark_enable_random_interleaving=true");
    }
    if (options.aggregates_only && !given("--benchmark_report_aggregates_only")) {
      added.push_back("--benchmark_report_aggregates_only=true");
    }
  }
  std::vector<char*> args(argv, argv + argc);
  for (std::string& a : added) args.push_back(a.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (after) after(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmora::bench
