// The file service's fuzzy path search over a generated 100,000-file tree
// against `find` listing the same tree with each file's size, time and type
// in the same run: the search walks and scores every path, so it should cost
// little more than a plain listing.
//
// BM_SearchFiles: searchFiles for the short query "app" (limit 50).
// BM_Find: find <root> -printf '%s %T@ %y %p\n', its output read whole.
// BM_GitLsFiles: git ls-files over the same files committed to a repository
// (kept outside the tree, so both listings see the same entries), a second
// reference: the index holds the names already.
// Printed at the end: search / find (target at most 1.5) and ls-files / find.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "bench_report.h"
#include "runnertool/fsops/search.h"

namespace {

namespace fs = std::filesystem;
using velmora::base::Context;

constexpr int kDirs = 100, kSubdirs = 10, kFilesPerDir = 100;  // 100,000 files

struct Tree {
  velmora::base::testing::TempDir dir;
  std::string root;
  std::string git_dir;
  bool git_ready = false;

  Tree() {
    root = dir.path() + "/tree";
    git_dir = dir.path() + "/repo.git";
    int n = 0;
    for (int d = 0; d < kDirs; ++d) {
      for (int s = 0; s < kSubdirs; ++s) {
        const std::string sub =
            root + "/module_" + std::to_string(d) + "/part_" + std::to_string(s) + "/";
        fs::create_directories(sub);
        for (int f = 0; f < kFilesPerDir; ++f, ++n) {
          // A few file names hold the query; the rest only share letters.
          const std::string name = n % 97 == 0 ? "app_" + std::to_string(n) + ".py"
                                               : "file_" + std::to_string(n) + ".ts";
          std::ofstream(sub + name) << "x";
        }
      }
    }
    auto git = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {
          "git", "--git-dir=" + git_dir,     "--work-tree=" + root, "-c", "user.name=bench",
          "-c",  "user.email=b@example.test"};
      argv.insert(argv.end(), args.begin(), args.end());
      velmora::base::SubprocessOptions opts;
      opts.argv = std::move(argv);
      opts.env = std::vector<std::string>{"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir.path(),
                                          "PATH=/usr/bin:/bin"};
      auto r = velmora::base::RunCommand(Context::Background(), std::move(opts));
      return r && r->status.Success();
    };
    git_ready = git({"init", "-q"}) && git({"add", "-A"}) && git({"commit", "-q", "-m", "tree"});
  }
};

Tree& SharedTree() {
  static Tree t;
  return t;
}

void BM_SearchFiles(benchmark::State& state) {
  Tree& t = SharedTree();
  size_t hits = 0;
  for (auto _ : state) {
    hits = velmora::fsops::searchFiles(t.root, "app", 50).size();
    benchmark::DoNotOptimize(hits);
  }
  if (hits != 50) state.SkipWithError("the search found too little");
}
BENCHMARK(BM_SearchFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
  Tree& t = SharedTree();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = velmora::base::RunCommand(Context::Background(),
                                       {.argv = {"find", t.root, "-printf", "%s %T@ %y %p\\n"}});
    if (!r || !r->status.Success()) {
      state.SkipWithError("find failed");
      return;
    }
    bytes = r->out.size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Find)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GitLsFiles(benchmark::State& state) {
  Tree& t = SharedTree();
  if (!t.git_ready) {
    state.SkipWithError("git repository could not be made");
    return;
  }
  for (auto _ : state) {
    auto r = velmora::base::RunCommand(
        Context::Background(),
        {.argv = {"git", "--git-dir=" + t.git_dir, "--work-tree=" + t.root, "ls-files"}});
    if (!r || !r->status.Success()) {
      state.SkipWithError("git ls-files failed");
      return;
    }
    benchmark::DoNotOptimize(r->out.size());
  }
}
BENCHMARK(BM_GitLsFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintTimeRatio("BM_SearchFiles", "BM_Find", 1.5);
    r.PrintTimeRatio("BM_GitLsFiles", "BM_Find", 1.0);
  });
}
