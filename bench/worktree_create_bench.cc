// Creating a session worktree our way (pre-checks, baseline resolution,
// `worktree add`, then the include copy of a small file set) against a plain
// `git worktree add -b` of the same repository in the same run. The figure
// is the counter "ratio": our time / git's time (target: at most 2.0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/subprocess.h"
#include "resources/worktrees/setup.h"
#include "resources/worktrees/worktree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=b", "-c", "user.email=b@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  (void)velmora::base::RunCommand(velmora::base::Context::Background(), {.argv = argv, .cwd = dir});
}

void BM_CreateWorktreeVersusGit(benchmark::State& state) {
  char tmpl[] = "/tmp/velmora-worktree-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  std::string repo = root + "/app";
  fs::create_directories(repo + "/cfg");
  git(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < 20; ++i) std::ofstream(repo + "/src" + std::to_string(i) + ".txt") << i;
  std::ofstream(repo + "/.gitignore") << "local.env\ncfg/\n";
  std::ofstream(repo + "/.worktreeinclude") << "local.env\ncfg/\n";
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "init"});
  std::ofstream(repo + "/local.env") << "K=V\n";
  for (int i = 0; i < 5; ++i) std::ofstream(repo + "/cfg/f" + std::to_string(i)) << i;

  const velmora::base::Context ctx = velmora::base::Context::Background();
  double ours = 0, theirs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = Clock::now();
    auto made = velmora::worktrees::CreateWorktree(ctx, {.repo = repo, .sequence = n});
    if (made) (void)velmora::worktrees::RunWorktreeFileCopy(repo, made->worktree_path);
    auto t1 = Clock::now();
    std::string plain = root + "/plain-" + std::to_string(n);
    git(repo, {"worktree", "add", "-q", "-b", "plain-" + std::to_string(n), plain, "main"});
    auto t2 = Clock::now();
    if (!made) state.SkipWithError(made.error().message().c_str());
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_CreateWorktreeVersusGit)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
