/*
 * Checks the naming, layout and error-text rules with plain tables, and the functions that run git
 * against real repositories in a temporary folder. The git tests build their repositories through
 * the fixture's helpers, call the code with the fixture's context, and compare the returned values
 * with what is on disk or in git. Each test has its own root, so names such as "app" can recur.
 * Steps inside a test often build on earlier ones, above all in the create-and-remove test, where
 * the set of taken numbers grows as it runs.
 */
#include "resources/worktrees/worktree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "resources/worktrees/git.h"
#include "resources/worktrees/testing.h"

namespace velmora::worktrees {
namespace {

// Adds nothing to the fixture, but gives these tests their suite name and the table lambdas a type
// to take by reference.
class WorktreeTest : public testing::GitFixture {};

TEST(WorktreeNames, SequenceParsers) {
  // The zero rows fail for different reasons: nothing after the prefix, no digits, digits followed
  // by text, a foreign prefix, and numbers that parse but are not positive.
  struct {
    std::string name;
    int64_t want;
  } names[] = {{"worktree-session-7", 7},  {"worktree-session-0", 0},  {"worktree-session-", 0},
               {"worktree-session-x", 0},  {"worktree-session-3a", 0}, {"other-4", 0},
               {"worktree-session--2", 0}, {"worktree-session-12", 12}};
  for (const auto& n : names) EXPECT_EQ(parseWorktreeSequenceName(n.name), n.want) << n.name;
  EXPECT_EQ(parseWorktreeSequenceFromBranch(" velmora/worktrees/worktree-session-12 "), 12);
  // The tail would parse as 12, but a branch outside the default prefix must not claim a number.
  EXPECT_EQ(parseWorktreeSequenceFromBranch("feature/worktree-session-12"), 0);
  EXPECT_EQ(parseWorktreeSequenceFromPath("/a/app.worktrees/worktree-session-5"), 5);
  EXPECT_EQ(parseWorktreeSequenceFromName("  worktree-session-9\n"), 9);
}

TEST(WorktreeNames, LayoutAndRefusedPrefixes) {
  // Covers two normalisations at once: the trailing slash is dropped before ".worktrees" is added,
  // and a blank prefix counts as none.
  auto l = ComputeLayout("/work/app/", 3, " ", "");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->root, "/work/app.worktrees");
  EXPECT_EQ(l->path, "/work/app.worktrees/worktree-session-3");
  EXPECT_EQ(l->branch, "velmora/worktrees/worktree-session-3");
  auto x = ComputeLayout("/work/app", 7, "x-", "");
  ASSERT_TRUE(x);
  // The branch is built from the directory name, so a custom name prefix shows up in it while the
  // default branch prefix stays.
  EXPECT_EQ(x->branch, "velmora/worktrees/x-7");

  // The last two rows reach the "-" check from either side: "-x" spoils only the directory name,
  // "-x1", while "-rf " is trimmed and spoils only the branch, "-rfworktree-session-1".
  struct {
    std::string name_prefix, branch_prefix;
  } bad[] = {{"a/b-", ""}, {"..", ""}, {"", "a/../b/"}, {"-x", ""}, {"", "-rf "}};
  for (const auto& b : bad) {
    auto r = ComputeLayout("/work/app", 1, b.name_prefix, b.branch_prefix);
    ASSERT_FALSE(r) << b.name_prefix << "|" << b.branch_prefix;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidWorktreeName));
  }
}

TEST(WorktreeNames, ConflictTexts) {
  // These are plain errors without the sentinel as a cause, so it is the text matching that must
  // recognise them.
  EXPECT_TRUE(isWorktreeSequenceConflictError(
      base::Error::New("fatal: a branch named 'x' already exists")));
  EXPECT_TRUE(
      isWorktreeSequenceConflictError(base::Error::New("'x' is already checked out at '/y'")));
  EXPECT_TRUE(isWorktreeSequenceConflictError(base::Error::New("pathspec 'x' exists")));
  // The outer message says nothing about a conflict, so the match has to come through the wrapped
  // cause.
  EXPECT_TRUE(isWorktreeSequenceConflictError(base::Wrap(ErrWorktreeSequenceConflict, "a")));
  // "pathspec" without "exists" is an ordinary git error, and retrying with a higher number would
  // not cure it.
  EXPECT_FALSE(isWorktreeSequenceConflictError(base::Error::New("pathspec did not match")));
  EXPECT_EQ(NormalizeWorktreeBaseline(" head "), "head");
  EXPECT_EQ(NormalizeWorktreeBaseline("HEAD"), "default_branch");
  EXPECT_EQ(NormalizeWorktreeBaseline(""), "default_branch");
}

// The default-branch ladder over real repositories, under a hostile
// ~/.gitconfig and a German locale.
TEST_F(WorktreeTest, DefaultBranchLadder) {
  struct Case {
    std::string name;
    // A function and not a ready path, because each repository must be built inside the running
    // fixture.
    std::function<std::string(WorktreeTest&)> make;
    std::string want;  // empty: the detached error
  };
  std::vector<Case> cases = {
      {"origin HEAD",
       [](WorktreeTest& t) {
         // Cloning records the origin's HEAD as refs/remotes/origin/HEAD, here pointing at
         // "develop".
         std::string origin = t.Repo("origin-src", "develop");
         t.Git(t.P(""), {"clone", "-q", "--bare", origin, t.P("origin.git")});
         t.Git(t.P(""), {"clone", "-q", t.P("origin.git"), t.P("cloned")});
         // Moving to "topic" separates the first step from the last: a search that fell through to
         // the checked-out branch would answer "topic". The clone has already made a local
         // "develop", so the baseline commit below can be resolved by that name.
         t.Git(t.P("cloned"), {"checkout", "-q", "-b", "topic"});
         return t.P("cloned");
       },
       "develop"},
      {"main", [](WorktreeTest& t) { return t.Repo("m", "main"); }, "main"},
      {"master", [](WorktreeTest& t) { return t.Repo("ms", "master"); }, "master"},
      {"neither, on a branch", [](WorktreeTest& t) { return t.Repo("n", "trunk"); }, "trunk"},
      {"detached",
       [](WorktreeTest& t) {
         std::string d = t.Repo("d", "trunk");
         // Detaching comes first because git will not delete the branch that is checked out.
         // Afterwards no local branch is left to fall back on.
         t.Git(d, {"checkout", "-q", "--detach"});
         t.Git(d, {"branch", "-q", "-D", "trunk"});
         return d;
       },
       ""},
  };
  for (const Case& c : cases) {
    std::string dir = c.make(*this);
    auto got = resolveDefaultBranchName(ctx_, dir);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(),
                "resolve default branch: detached HEAD with no fallback branch");
      // There is no default branch in this case, so the baseline check below does not apply.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Runs the found name through the second function, so the test also shows that the name leads
    // to a commit.
    auto commit = resolveBaselineCommit(ctx_, dir, "default_branch");
    ASSERT_TRUE(commit) << commit.error().message();
    EXPECT_EQ(commit->size(), 40u) << *commit;  // no escape codes, no warnings
  }
}

TEST_F(WorktreeTest, BranchExistsTellsAbsentFromFailure) {
  std::string repo = Repo("app");
  EXPECT_EQ(gitBranchExists(ctx_, repo, "main").value(), true);
  EXPECT_EQ(gitBranchExists(ctx_, repo, "nope").value(), false);
  // The directory exists but holds no repository, so it is git that fails. Reporting false here
  // would make a number look free when nobody could tell.
  auto outside = gitBranchExists(ctx_, Dir("plain"), "main");
  ASSERT_FALSE(outside);  // git exits 128 outside a repository
  EXPECT_TRUE(outside.error().message().starts_with("check branch main: exit status 128"));
}

TEST_F(WorktreeTest, CreateConflictsAndRemove) {
  std::string repo = Repo("app");
  // This worktree stays in use to the end of the removal steps, and its number is the first one
  // taken.
  auto made = CreateWorktree(ctx_, {.repo = repo, .sequence = 1, .baseline_mode = "head"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->worktree_path, repo + ".worktrees/worktree-session-1");
  EXPECT_EQ(made->branch, "velmora/worktrees/worktree-session-1");
  EXPECT_EQ(made->baseline, "head");
  // The committed file shows that the baseline was checked out, not just that a directory was
  // made.
  EXPECT_TRUE(std::filesystem::exists(made->worktree_path + "/README"));

  // A number in use, a leftover directory and a leftover branch.
  Dir("app.worktrees/worktree-session-2");
  // With no directory beside it, this branch gets past the path check and must be caught by the
  // branch check.
  Git(repo, {"branch", "velmora/worktrees/worktree-session-3"});
  // Number 1 has both a directory and a branch, 2 has an empty directory alone, and 3 has a branch
  // alone. All must give the same retryable error.
  for (int64_t seq : {1, 2, 3}) {
    auto again = CreateWorktree(ctx_, {.repo = repo, .sequence = seq});
    ASSERT_FALSE(again) << seq;
    EXPECT_TRUE(base::Is(again.error(), ErrWorktreeSequenceConflict)) << again.error().message();
  }

  // Five taken numbers in a row, as the server's retry loop would meet them.
  int conflicts = 0;
  // Makes the directories 4 to 8, five in all, each just before the create that must trip over it.
  for (int64_t seq = 4; seq < 9; ++seq) {
    Dir("app.worktrees/worktree-session-" + std::to_string(seq));
    auto r = CreateWorktree(ctx_, {.repo = repo, .sequence = seq});
    if (!r && base::Is(r.error(), ErrWorktreeSequenceConflict)) ++conflicts;
  }
  EXPECT_EQ(conflicts, 5);
  // The claim says 2, the branches reach 3 and the directories reach 8, so 8 proves that the
  // directory listing was read.
  auto highest = highestClaimedWorktreeSequence(ctx_, repo, {{.sequence = 2}});
  ASSERT_TRUE(highest) << highest.error().message();
  EXPECT_EQ(*highest, 8);

  // Uncommitted changes keep the worktree.
  Write("app.worktrees/worktree-session-1/README", "changed\n");
  // Branch deletion is requested as well, to show that a refused worktree removal stops before the
  // branch is touched.
  RemoveResult refused = RemoveWorktree(ctx_, repo, made->worktree_path, made->branch, true);
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.removed_worktree);
  EXPECT_TRUE(std::filesystem::exists(made->worktree_path));
  EXPECT_TRUE(gitBranchExists(ctx_, repo, made->branch).value());

  // Restoring the file makes the worktree clean again, so the identical call now goes through.
  Git(made->worktree_path, {"checkout", "--", "README"});
  RemoveResult removed = RemoveWorktree(ctx_, repo, made->worktree_path, made->branch, true);
  // The streamed text is evaluated only when the expectation fails, which is when an error is
  // there to read.
  EXPECT_FALSE(removed.error) << removed.error->message();
  EXPECT_TRUE(removed.removed_worktree);
  EXPECT_TRUE(removed.removed_branch);
  EXPECT_FALSE(std::filesystem::exists(made->worktree_path));
  EXPECT_FALSE(gitBranchExists(ctx_, repo, made->branch).value());

  // A branch whose deletion fails still reports the worktree as removed.
  auto second = CreateWorktree(ctx_, {.repo = repo, .sequence = 20});
  ASSERT_TRUE(second) << second.error().message();
  // The removal itself succeeds and only the unknown branch fails, so the result must carry an
  // error and a true flag together.
  RemoveResult half = RemoveWorktree(ctx_, repo, second->worktree_path, "no-such-branch", true);
  ASSERT_TRUE(half.error);
  EXPECT_TRUE(half.removed_worktree);
  EXPECT_FALSE(half.removed_branch);
}

// git warns on standard error about a broken ref and still succeeds; the
// warning must not become a value (with merged output it would be a branch).
TEST_F(WorktreeTest, WarningsOnStandardErrorAreNotValues) {
  std::string repo = Repo("app");
  Git(repo, {"branch", "velmora/worktrees/worktree-session-4"});
  // Written straight into the ref store, because git would not create a branch from such content.
  Write("app/.git/refs/heads/velmora/worktrees/worktree-session-99", "garbage\n");
  auto branches = listVelmoraWorktreeBranches(ctx_, repo);
  ASSERT_TRUE(branches) << branches.error().message();
  // Comparing the whole list catches an extra entry from a warning as well as the broken ref
  // itself.
  EXPECT_EQ(*branches, std::vector<std::string>{"velmora/worktrees/worktree-session-4"});
  auto highest = highestClaimedWorktreeSequence(ctx_, repo, {});
  ASSERT_TRUE(highest);
  // No worktree directory exists here, so the 4 can come only from the branch list; 99 would mean
  // that the broken ref was counted.
  EXPECT_EQ(*highest, 4);
}

TEST_F(WorktreeTest, LinkedWorktreeHasGitdirFile) {
  std::string repo = Repo("app");
  auto made = CreateWorktree(ctx_, {.repo = repo, .sequence = 1});
  ASSERT_TRUE(made) << made.error().message();
  // A linked worktree has a `.git` file pointing into the main repository, where a main checkout
  // has a directory.
  EXPECT_TRUE(std::filesystem::is_regular_file(made->worktree_path + "/.git"));
  // The request names no mode, and the result reports the normalised one, not the empty input.
  EXPECT_EQ(made->baseline, "default_branch");
  EXPECT_TRUE(isGitRepo(ctx_, made->worktree_path));
  EXPECT_FALSE(isGitRepo(ctx_, Dir("plain")));
}

// The process's own directory is no business of a worktree's: one inside a
// checkout whose .git file points nowhere does not stop the create.
TEST_F(WorktreeTest, CreateWorksFromADirectoryInABrokenCheckout) {
  std::string repo = Repo("app");
  Write("stale/.git", "gitdir: /nonexistent/velmora/worktrees/gone\n");
  const std::filesystem::path was = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before any assertion: a failed ASSERT returns at once and would leave later tests inside this
  // temporary folder.
  std::filesystem::current_path(Dir("stale"));
  auto made = CreateWorktree(ctx_, {.repo = repo, .sequence = 1});
  std::filesystem::current_path(was);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(isGitRepo(ctx_, made->worktree_path));
}

TEST_F(WorktreeTest, GitValuesComeFromStdoutAndSecretsStayOut) {
  std::string repo = Repo("app");
  // Set in the test's own process, so the checks below show what is filtered out before git
  // starts.
  base::testing::ScopedEnvVars secrets(
      {{"VELMORA_RUNNER_TOKEN", "tok-1"}, {"OPENAI_API_KEY", "sk-2"}, {"PLAIN_SETTING", "kept"}});
  // `git var GIT_EDITOR` prints the editor git would use, which shows both that extra_env reaches
  // the child and that the value comes back without a newline.
  auto env = RunGit(ctx_, {.dir = repo, .args = {"var", "GIT_EDITOR"}, .extra_env = {"EDITOR=ed"}});
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, "ed");
  std::vector<std::string> child = GitChildEnvironment();
  auto has = [&](const std::string& e) {
    return std::find(child.begin(), child.end(), e) != child.end();
  };
  EXPECT_FALSE(has("VELMORA_RUNNER_TOKEN=tok-1"));
  EXPECT_FALSE(has("OPENAI_API_KEY=sk-2"));
  // An ordinary variable must survive, or an empty environment would pass the two checks above.
  EXPECT_TRUE(has("PLAIN_SETTING=kept"));
  // Overrides the German LANGUAGE set by the fixture; the conflict matching relies on git's
  // English messages.
  EXPECT_TRUE(has("LC_ALL=C"));

  // The argument names no revision, so git fails and the value could leak twice: through the
  // command line quoted in the error and through git's own message.
  auto failed = RunGit(
      ctx_, {.dir = repo, .args = {"rev-parse", "--verify", "hunter2"}, .secrets = {"hunter2"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("hunter2"), std::string::npos)
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("[REDACTED]"), std::string::npos);
  EXPECT_TRUE(
      failed.error().message().starts_with("git rev-parse --verify [REDACTED]: exit status"));
}

// A server started from a git hook or an IDE inherits variables that aim
// git at one repository, and pathspec switches that clash with ours: every
// git child still works on its own directory and reads paths literally.
TEST_F(WorktreeTest, InheritedRepositoryAndPathspecVariablesChangeNothing) {
  std::string repo = Repo("app");
  std::string other = Repo("other");
  // The first file is really named "*.tmp". Read as a pattern, that name would match a.tmp too, so
  // the staged list tells which reading git used.
  Write("app/*.tmp", "literal\n");
  Write("app/a.tmp", "glob match\n");
  {
    // The inner block ends these settings before the last check, which has to look at the other
    // repository under normal conditions.
    base::testing::ScopedEnvVars aimed(
        {{"GIT_DIR", other + "/.git"},
         {"GIT_WORK_TREE", other},
         {"GIT_INDEX_FILE", other + "/.git/index"},
         {"GIT_COMMON_DIR", other + "/.git"},
         {"GIT_OBJECT_DIRECTORY", other + "/.git/objects"},
         {"GIT_ALTERNATE_OBJECT_DIRECTORIES", other + "/.git/objects"},
         {"GIT_NAMESPACE", "elsewhere"},
         {"GIT_PREFIX", "sub/"},
         {"GIT_GLOB_PATHSPECS", "1"},
         {"GIT_ICASE_PATHSPECS", "1"}});
    auto top = RunGit(ctx_, {.dir = repo, .args = {"rev-parse", "--show-toplevel"}});
    ASSERT_TRUE(top) << top.error().message();
    // Plain equality works because the fixture makes its root canonical, and git prints the
    // resolved path.
    EXPECT_EQ(*top, repo);
    auto added = RunGit(ctx_, {.dir = repo, .args = {"add", "--", "*.tmp"}});
    ASSERT_TRUE(added) << added.error().message();
    auto staged = RunGit(ctx_, {.dir = repo, .args = {"diff", "--cached", "--name-only"}});
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(*staged, "*.tmp");
    std::vector<std::string> child = GitChildEnvironment();
    for (const std::string& e : child) {
      EXPECT_FALSE(e.starts_with("GIT_DIR=") || e.starts_with("GIT_WORK_TREE=") ||
                   e.starts_with("GIT_GLOB_PATHSPECS="))
          << e;
    }
    // Exactly one entry is expected: none would bring pattern matching back, and a duplicate would
    // leave the effective value in doubt.
    EXPECT_EQ(std::count(child.begin(), child.end(), "GIT_LITERAL_PATHSPECS=1"), 1);
  }
  // An empty status shows that the add above changed neither the index nor the files of the
  // repository the variables pointed at.
  EXPECT_EQ(Git(other, {"status", "--porcelain"}), "") << "the other repository is untouched";
}

}  // namespace
}  // namespace velmora::worktrees
