// Test support: real git repositories in a hermetic environment.
//
// HOME points into the test folder, whose ~/.gitconfig is hostile on purpose
// (colours always on, raw non-ASCII paths, a default branch of "trunk"), the
// system configuration is off, LANGUAGE asks for German messages (which git
// honours under LANG=C.UTF-8) and commit dates are fixed. Code under test
// must not be swayed by any of it.
//
//   class MyTest : public worktrees::testing::GitFixture {};
//   TEST_F(MyTest, X) { std::string repo = Repo("app"); Git(repo, {"branch", "x"}); }
//
// Thread-safety: one test thread (the environment is process-wide).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::worktrees::testing {

class GitFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = std::filesystem::canonical(tmp_.path()).string();
    std::filesystem::create_directories(root_ + "/home");
    std::ofstream(root_ + "/home/.gitconfig")
        << "[color]\n\tui = always\n[core]\n\tquotePath = false\n"
           "[init]\n\tdefaultBranch = trunk\n[user]\n\tname = t\n\temail = t@example.test\n";
    env_ = std::make_unique<base::testing::ScopedEnvVars>(
        std::map<std::string, std::optional<std::string>>{
            {"HOME", root_ + "/home"},
            {"XDG_CONFIG_HOME", root_ + "/home/.config"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", std::nullopt},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", std::nullopt},
            {"LANGUAGE", "de"},
            {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
            {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"}});
  }
  void TearDown() override { env_.reset(); }

  std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::string Dir(const std::string& rel) {
    std::filesystem::create_directories(P(rel));
    return P(rel);
  }
  void Write(const std::string& rel, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << body;
  }
  // Runs git and gives its trimmed standard output; the test fails on an error.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::RunCommand(ctx_,
                              {.argv = argv, .cwd = dir, .pipe_stdout = true, .pipe_stderr = true});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return "";
    EXPECT_TRUE(r->status.Success()) << base::JoinStrings(args, " ") << ": " << r->out << r->err;
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // A repository with one commit on `branch`.
  std::string Repo(const std::string& rel, const std::string& branch = "main") {
    std::string dir = Dir(rel);
    Git(dir, {"init", "-q", "-b", branch});
    Write(rel + "/README", "hello\n");
    Git(dir, {"add", "README"});
    Git(dir, {"commit", "-q", "-m", "init"});
    return dir;
  }

  base::Context ctx_ = base::Context::Background();
  base::testing::TempDir tmp_;
  std::string root_;
  std::unique_ptr<base::testing::ScopedEnvVars> env_;
};

}  // namespace velmora::worktrees::testing
