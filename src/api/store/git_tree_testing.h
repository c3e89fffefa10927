// Test support: a temporary folder holding real git repositories and linked
// worktrees, for tests of project discovery and workspace plans.
//
//   class MyTree : public testing::GitTree {};
//   TEST_F(MyTree, Finds) { std::string repo = Repo("a"); Worktree("a", "a-wt", "topic"); }
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

namespace velmora::api::testing {

class GitTree : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("velmora-gittree-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    root_ = std::filesystem::canonical(root_);  // git reports resolved paths
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The path of `rel` below the root (the root itself for "").
  std::string P(const std::string& rel) const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
  }
  std::string Dir(const std::string& rel) {
    std::filesystem::create_directories(P(rel));
    return P(rel);
  }
  void Git(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.test"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::RunCommand(ctx_, {.argv = argv, .cwd = dir});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->status.Success()) << r->out << r->err;
  }
  // A repository on branch "main" with one commit.
  std::string Repo(const std::string& rel) {
    std::string dir = Dir(rel);
    Git(dir, {"init", "-q", "-b", "main"});
    Git(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
    return dir;
  }
  std::string Worktree(const std::string& repo_rel, const std::string& rel,
                       const std::string& branch) {
    Git(P(repo_rel), {"worktree", "add", "-q", "-b", branch, P(rel)});
    return P(rel);
  }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path root_;
};

}  // namespace velmora::api::testing
