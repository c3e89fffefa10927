// The git panel's reads on large repositories, each against the plain git
// command that does the same work, in the same run:
//   - Status (porcelain, both numstats, untracked line counts, worktree list)
//     of 100,000 committed files with 1,000 modified and 100 untracked,
//     against `git status --porcelain -uall` (target: at most 2.5);
//   - the runner's status reply (the status above, cut to one message, and
//     its JSON text) of 200,000 untracked files, as an un-ignored
//     node_modules gives, against `git status --porcelain -uall` on that
//     tree (target: at most 10: every file is opened and read for its line
//     count, where git only looks at its metadata), with the reply size, the
//     entries it shows and the process's peak memory;
//   - the first history page (graph, refs, short statistics) of a
//     10,000-commit repository against `git log --topo-order -n 21` (target:
//     at most 2.0), and both absolute times against the 5 s limit of each
//     git command.
// The trees are built once in a temporary folder and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "bench_report.h"
#include "resources/workspacegit/history.h"
#include "resources/workspacegit/status.h"
#include "runnertool/gitops/service.h"

namespace {

namespace fs = std::filesystem;

std::string g_root, g_status_repo, g_untracked_repo, g_history_repo;
constexpr int kUntrackedFiles = 200000;

void git(const std::string& dir, std::vector<std::string> args, std::string_view input = {}) {
  std::vector<std::string> argv = {"git", "-c", "user.name=b", "-c", "user.email=b@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = velmora::base::RunCommand(velmora::base::Context::Background(),
                                     {.argv = argv, .cwd = dir}, input);
  if (!r || !r->status.Success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(),
                 r ? r->err.c_str() : r.error().message().c_str());
    std::exit(1);
  }
}

void buildStatusRepo() {
  g_status_repo = g_root + "/status";
  fs::create_directories(g_status_repo);
  git(g_status_repo, {"init", "-q", "-b", "main"});
  for (int d = 0; d < 100; ++d) {
    std::string dir = g_status_repo + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << "line one\nline two\n" << f << "\n";
    }
  }
  git(g_status_repo, {"add", "-A"});
  git(g_status_repo, {"commit", "-q", "-m", "many files"});
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(
        g_status_repo + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt",
        std::ios::app)
        << "changed\n";
  }
  fs::create_directories(g_status_repo + "/new");
  for (int i = 0; i < 100; ++i) {
    std::ofstream(g_status_repo + "/new/u" + std::to_string(i) + ".txt") << "a\nb\nc\n";
  }
}

void buildUntrackedRepo() {
  g_untracked_repo = g_root + "/untracked";
  fs::create_directories(g_untracked_repo);
  git(g_untracked_repo, {"init", "-q", "-b", "main"});
  std::ofstream(g_untracked_repo + "/package.json") << "{}\n";
  git(g_untracked_repo, {"add", "-A"});
  git(g_untracked_repo, {"commit", "-q", "-m", "package"});
  for (int p = 0; p < kUntrackedFiles / 100; ++p) {
    std::string dir = g_untracked_repo + "/node_modules/pkg" + std::to_string(p);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir + "/f" + std::to_string(f) + ".js") << "module.exports = " << f << ";\n";
    }
  }
}

// 10,000 commits through fast-import: one process instead of ten thousand.
void buildHistoryRepo() {
  g_history_repo = g_root + "/history";
  fs::create_directories(g_history_repo);
  git(g_history_repo, {"init", "-q", "-b", "main"});
  std::string stream;
  for (int i = 1; i <= 10000; ++i) {
    std::string body = "commit " + std::to_string(i) + "\n";
    std::string content = "value " + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) +
              "\ncommitter b <b@example.test> " + std::to_string(1700000000 + i) + " +0000\n";
    stream += "data " + std::to_string(body.size()) + "\n" + body;
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "M 100644 inline f" + std::to_string(i % 50) + ".txt\ndata " +
              std::to_string(content.size()) + "\n" + content + "\n";
  }
  git(g_history_repo, {"fast-import", "--quiet"}, stream);
  git(g_history_repo, {"reset", "-q", "--hard", "main"});
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  for (auto _ : state) {
    auto r = velmora::base::RunCommand(
        velmora::base::Context::Background(),
        {.argv = {"git", "status", "--porcelain", "-uall"}, .cwd = g_status_repo});
    if (!r || !r->status.Success()) state.SkipWithError("git status failed");
  }
}
BENCHMARK(BM_GitStatusPorcelain)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WorkingTreeStatus(benchmark::State& state) {
  const auto ctx = velmora::base::Context::Background();
  for (auto _ : state) {
    auto st = velmora::workspacegit::ReadWorkingTreeStatus(ctx, g_status_repo);
    if (st.unstaged.size() != 1000 || st.untracked.size() != 100) {
      state.SkipWithError("unexpected status");
    }
  }
}
BENCHMARK(BM_WorkingTreeStatus)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GitStatusPorcelainUntracked(benchmark::State& state) {
  for (auto _ : state) {
    auto r = velmora::base::RunCommand(
        velmora::base::Context::Background(),
        {.argv = {"git", "status", "--porcelain", "-uall"}, .cwd = g_untracked_repo});
    if (!r || !r->status.Success()) state.SkipWithError("git status failed");
  }
}
BENCHMARK(BM_GitStatusPorcelainUntracked)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UntrackedStatusReply(benchmark::State& state) {
  const auto ctx = velmora::base::Context::Background();
  auto svc = velmora::gitops::New();
  size_t bytes = 0, shown = 0;
  for (auto _ : state) {
    auto reply = svc.Status(ctx, {.project = {.workdir_hint = g_untracked_repo}});
    const std::string text = velmora::runnerproto::ToJSONText(*reply);
    if (!reply->truncated || reply->files_changed != kUntrackedFiles ||
        text.size() > velmora::gitops::kStatusReplyRoom.bytes) {
      state.SkipWithError("unexpected status reply");
    }
    bytes = text.size();
    shown = reply->untracked->size();
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["entries_shown"] = static_cast<double>(shown);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_UntrackedStatusReply)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GitLogTopoOrder(benchmark::State& state) {
  for (auto _ : state) {
    auto r = velmora::base::RunCommand(
        velmora::base::Context::Background(),
        {.argv = {"git", "log", "--topo-order", "-n", "21"}, .cwd = g_history_repo});
    if (!r || !r->status.Success()) state.SkipWithError("git log failed");
  }
}
BENCHMARK(BM_GitLogTopoOrder)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HistoryFirstPage(benchmark::State& state) {
  const auto ctx = velmora::base::Context::Background();
  for (auto _ : state) {
    auto page = velmora::workspacegit::ReadHistoryPage(ctx, g_history_repo, false, 0, 20);
    if (!page || page->commits.size() != 20) state.SkipWithError("unexpected history page");
  }
}
BENCHMARK(BM_HistoryFirstPage)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velmora-git-status-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  ::setenv("HOME", g_root.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  buildStatusRepo();
  buildUntrackedRepo();
  buildHistoryRepo();
  int rc = velmora::bench::RunBenchmarks(
      argc, argv, {.repetitions = 3}, [](const velmora::bench::Reporter& r) {
        r.PrintTimeRatio("BM_WorkingTreeStatus", "BM_GitStatusPorcelain", 2.5);
        r.PrintTimeRatio("BM_UntrackedStatusReply", "BM_GitStatusPorcelainUntracked", 10.0);
        r.PrintTimeRatio("BM_HistoryFirstPage", "BM_GitLogTopoOrder", 2.0);
        // Each git command of a page has 5 s; the page's slowest is its log.
        if (auto s = r.Value("BM_HistoryFirstPage", velmora::bench::Reporter::kSeconds)) {
          velmora::bench::PrintAtMost("history_first_page_seconds", *s, 5.0, 3);
        }
        if (auto s = r.Value("BM_WorkingTreeStatus", velmora::bench::Reporter::kSeconds)) {
          velmora::bench::PrintAtMost("status_seconds", *s, 5.0, 3);
        }
      });
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}
