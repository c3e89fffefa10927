/*
 * Checks planning against real git checkouts on disk, and the summary, naming and session keys
 * against literal values. The planning tests build folders through the fixture and compare paths,
 * kinds and flattened sessions as ordered lists, so a change in sort order fails them too. The
 * summary test feeds one hand-made plan to several workspace states.
 */
#include "api/store/workspace_bootstrap_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/store/git_tree_testing.h"
#include "api/store/project_discovery.h"
#include "base/subprocess.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;

// Real git repositories and linked worktrees in a temp folder.
class PlanTree : public testing::GitTree {
 protected:
  // Plans with an arbitrary name, which must not matter. It returns a value, so it cannot use
  // ASSERT; a failure is reported and an empty plan comes back, and the callers' size assertions
  // stop the test before they index into it.
  WorkspaceBootstrapPlan Plan(const std::string& path, const std::string& origin,
                              const std::vector<std::string>& selected) {
    auto plan = buildWorkspaceBootstrapPlan(ctx_, path, origin, "ignored", selected);
    // The message operand runs only on failure, so error() is not called on a plan that succeeded.
    EXPECT_TRUE(plan.has_value()) << plan.error().message();
    return plan.value_or(WorkspaceBootstrapPlan{});
  }
};

// "name|kind|path|branch" of each session, for compact comparisons.
std::vector<std::string> describe(const std::vector<WorkspaceBootstrapSessionPlan>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) {
    // A session without a branch ends in a bare "|"; baseline and sequence are not compared.
    out.push_back(s.name + "|" + s.session_kind + "|" + s.worktree_path + "|" + s.worktree_branch);
  }
  return out;
}

TEST_F(PlanTree, NoSelectionPlansTheOpenedFolder) {
  std::string dir = Dir("code");
  // Blanks around the path and the trailing slash must vanish; with no origin and no picks, the
  // opened folder serves as origin and as the single pick.
  auto plan = Plan(" " + dir + "/ ", "", {});
  EXPECT_EQ(plan.path, dir);
  EXPECT_EQ(plan.origin_path, dir);
  ASSERT_EQ(plan.project_plan.size(), 1u);
  const auto& p = plan.project_plan[0];
  EXPECT_EQ(p.name, "code");
  EXPECT_EQ(p.path, dir);
  EXPECT_EQ(p.kind, "folder");
  EXPECT_EQ(p.source, "origin");
  EXPECT_FALSE(p.repo_root_path.has_value());
  EXPECT_FALSE(p.can_git || p.can_worktrees);
  EXPECT_TRUE(p.can_terminal && p.can_files);
  EXPECT_EQ(describe(p.sessions), std::vector<std::string>{"Main Session|default|" + dir + "|"});
  ASSERT_EQ(plan.selections.size(), 1u);
  EXPECT_EQ(plan.selections[0].selected_path, dir);
  EXPECT_EQ(plan.selections[0].project_path, dir);
}

TEST_F(PlanTree, SelectedPathsAreTrimmedCleanedAndDeduplicated) {
  std::string b = Dir("a/b");
  std::string missing = P("a/gone");  // only the opened folder must exist
  // Five picks become two: the first two clean to the same path and the two blank ones drop out.
  // The opened folder itself gets no project, because usable picks remain.
  auto plan = Plan(P("a"), "", {" " + b + "/ ", b, "", "  ", missing});
  ASSERT_EQ(plan.selections.size(), 2u);
  EXPECT_EQ(plan.selections[0].selected_path, b);
  EXPECT_EQ(plan.selections[1].selected_path, missing);
  ASSERT_EQ(plan.project_plan.size(), 2u);
  EXPECT_EQ(plan.project_plan[0].path, b);
  EXPECT_EQ(plan.project_plan[0].source, "bootstrap");
  EXPECT_EQ(plan.project_plan[1].kind, "folder");
}

TEST_F(PlanTree, LinkedWorktreeJoinsItsRepositoryProject) {
  std::string repo = Repo("w/repo");
  std::string wt = Worktree("w/repo", "w/repo-feature", "feature");

  // The worktree comes first, so its repository's project is created through the worktree; the
  // later pick of the repository then meets an existing project and adds no session.
  auto plan = Plan(P("w"), "", {wt, repo});
  ASSERT_EQ(plan.project_plan.size(), 1u);
  const auto& p = plan.project_plan[0];
  EXPECT_EQ(p.path, repo);
  EXPECT_EQ(p.name, "repo");
  EXPECT_EQ(p.kind, "git_repo");
  EXPECT_EQ(p.source, "bootstrap");
  EXPECT_EQ(p.repo_root_path, repo);
  EXPECT_TRUE(p.can_git && p.can_worktrees);
  std::vector<std::string> both = {"Main Session|default|" + repo + "|main",
                                   "repo-feature|linked_worktree|" + wt + "|feature"};
  EXPECT_EQ(describe(p.sessions), both);
  ASSERT_EQ(plan.selections.size(), 2u);
  EXPECT_EQ(plan.selections[0].selected_path, wt);
  EXPECT_EQ(plan.selections[0].project_path, repo);
  EXPECT_EQ(describe(plan.selections[0].sessions), both);
  EXPECT_EQ(describe(plan.selections[1].sessions), std::vector<std::string>{both[0]});

  // Opened inside the worktree alone: the main checkout outside the
  // selection is still the project.
  auto only = Plan(wt, "", {});
  ASSERT_EQ(only.project_plan.size(), 1u);
  EXPECT_EQ(only.project_plan[0].path, repo);
  EXPECT_EQ(only.project_plan[0].kind, "git_repo");
  EXPECT_TRUE(only.project_plan[0].can_git && only.project_plan[0].can_worktrees);
  EXPECT_EQ(describe(only.project_plan[0].sessions), both);
}

TEST_F(PlanTree, NestedRepositoriesAndSubfoldersBecomeSortedProjects) {
  std::string outer = Repo("Outer");
  std::string inner = Repo("Outer/inner");
  std::string sub = Dir("Outer/docs");
  std::string plain = Dir("another");

  auto plan = Plan(root_.string(), "", {outer, inner, sub, plain});
  std::vector<std::string> paths, kinds, roots;
  for (const auto& p : plan.project_plan) {
    paths.push_back(p.path);
    kinds.push_back(p.kind);
    roots.push_back(p.repo_root_path.value_or("-"));
  }
  // Order ignores case: "another" precedes "Outer", although a capital O sorts before a small a in
  // byte order. The docs folder has no repository of its own, so it is planned as a git_repo
  // project whose root is Outer.
  EXPECT_EQ(paths, (std::vector<std::string>{plain, outer, sub, inner}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"folder", "git_repo", "git_repo", "git_repo"}));
  EXPECT_EQ(roots, (std::vector<std::string>{"-", outer, outer, inner}));
}

TEST_F(PlanTree, PlanningErrors) {
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // planning starts.
  std::ofstream(P("file.txt")) << "x";
  auto blank = buildWorkspaceBootstrapPlan(ctx_, " \t", "", "", {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "path is required");
  EXPECT_TRUE(base::Is(blank.error(), api::ErrPathRequired));

  auto file = buildWorkspaceBootstrapPlan(P("file.txt"), "", "", {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "path must be a directory");

  // The opened folder is checked before a pick is inspected, so the missing folder decides the
  // error.
  auto missing = buildWorkspaceBootstrapPlan(ctx_, P("nope"), "", "", {P("file.txt")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrWorkspacePathNotExist));
}

WorkspaceBootstrapSessionPlan session(const std::string& kind, const std::string& path) {
  return {.name = "s", .session_kind = kind, .worktree_path = path};
}

TEST(WorkspaceBootstrapSummaryTest, AttachedVersusDuplicate) {
  // The fourth pick is the third in looser spelling: its extra blanks and slashes are cleaned away
  // and its empty kind normalises to "default".
  WorkspaceBootstrapPlan plan{
      .path = "/w",
      .origin_path = "/w",
      .selections = {
          {.selected_path = "/w/a/",
           .project_path = "/w/a",
           .sessions = {session("default", "/w/a")}},
          {.selected_path = "/w/a-wt",
           .project_path = "/w/a",
           .sessions = {session("default", "/w/a"), session("linked_worktree", "/w/a-wt")}},
          {.selected_path = "/w/b",
           .project_path = "/w/b",
           .sessions = {session("default", "/w/b")}},
          {.selected_path = " /w/b ", .project_path = "/w/b/", .sessions = {session("", "/w/b/")}},
      }};
  // In the first case the blank project paths count for nothing. The second case's session
  // normalises to /w/a::default::/w/a, so the first pick is a duplicate while the worktree pick
  // still adds its linked session.
  struct Case {
    std::string name;
    std::vector<std::string> projects;
    std::vector<WorkspaceSessionSnapshot> sessions;
    std::vector<std::string> attached, duplicate;
  } cases[] = {
      {"empty workspace: a later pick asking only for what an earlier one adds is a duplicate",
       {"", "  "},
       {},
       {"/w/a", "/w/a-wt", "/w/b"},
       {"/w/b"}},
      {"project and main session present",
       {"/w/a/"},
       {{"/w/a", "weird", "/w/a/."}},
       {"/w/a-wt", "/w/b"},
       {"/w/a", "/w/b"}},
      {"everything present",
       {"/w/a", "/w/b"},
       {{"/w/a", "default", "/w/a"},
        {"/w/a", "linked_worktree", "/w/a-wt"},
        {"/w/b", "default", "/w/b"}},
       {},
       {"/w/a", "/w/a-wt", "/w/b", "/w/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = summarizeWorkspaceBootstrapSelections(&plan, c.projects, c.sessions);
    EXPECT_EQ(got.attached_paths, c.attached);
    EXPECT_EQ(got.duplicate_paths, c.duplicate);
  }
  auto none = summarizeWorkspaceBootstrapSelections(nullptr, {"/w/a"}, {});
  EXPECT_TRUE(none.attached_paths.empty() && none.duplicate_paths.empty());
}

TEST(WorkspaceBootstrapNamingTest, NamesAndSessionKeys) {
  // A blank name falls back to the origin's last folder name, and origins without one give
  // "Workspace".
  struct Case {
    std::string name, origin, want;
  } cases[] = {
      {" Mine ", "/Users/dev/code", "Mine"},
      {"", "/Users/dev/code", "code"},
      {"  ", "/", "Workspace"},
      {"", "", "Workspace"},
      {"", ".", "Workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveBootstrapWorkspaceName({.path = "/x", .name = c.name}, c.origin), c.want)
        << c.name << " " << c.origin;
  }
  EXPECT_EQ(workspaceMaterializationSessionKey(" /w/a/ ", "linked_worktree", "/w/a-wt/."),
            "/w/a::linked_worktree::/w/a-wt");
  // A kind that normalises to the default and an empty path, which cleans to ".", still form a
  // complete key.
  EXPECT_EQ(workspaceMaterializationSessionKey("/w/a", " main ", ""), "/w/a::default::.");
}

}  // namespace
}  // namespace velmora::api
