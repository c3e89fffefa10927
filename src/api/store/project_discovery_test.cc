/*
 * Runs discovery against real folders, git repositories and linked worktrees laid out on disk, and
 * checks the records it returns. Each fixture test first builds its tree and then questions the
 * one stateless service, mostly through a table of cases. The last two tests need no tree: one
 * covers the lexical path helpers and the skip list, the other the JSON form. Candidate lists are
 * compared as whole vectors, so a changed sort order fails just as a missing folder does.
 */
#include "api/store/project_discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/store/git_tree_testing.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;

// Real git repositories and linked worktrees in a temp folder.
class DiscoveryTree : public testing::GitTree {
 protected:
  WorkspaceDiscoveryService discovery_;
};

TEST_F(DiscoveryTree, BuildCandidateDescribesEachKindOfFolder) {
  Dir("plain");
  Repo("repo");
  Dir("repo/src");
  // A linked worktree hangs off an existing repository, so repo has to be made first. The wt cases
  // below expect repo_root_path to name repo, not wt, even for the folder wt/lib.
  Worktree("repo", "wt", "feature");
  Dir("wt/lib");

  // In root_rel, "-" means that no repo_root_path is expected. The two plain rows differ only in
  // source: a plain folder is preselected when it was opened itself, not when it was found as a
  // child, while the repository rows are preselected for other sources too. The missing row pins
  // that a folder that does not exist is described as plain instead of failing.
  struct Case {
    std::string rel, source;
    std::string kind, branch, root_rel, description;
    bool can_git, can_worktrees, selected;
  } cases[] = {
      {"plain", "immediate_child", "folder", "", "-",
       "Plain folder. Can be attached without Git-specific actions.", false, false, false},
      {"plain", "opened_path", "folder", "", "-",
       "Plain folder. Can be attached without Git-specific actions.", false, false, true},
      {"missing", "opened_path", "folder", "", "-",
       "Plain folder. Can be attached without Git-specific actions.", false, false, true},
      {"repo", "deep_scan", "git_repo", "main", "repo",
       "Git repository on branch main. Velmora can use Git, terminal, and linked worktree "
       "features here.",
       true, true, true},
      {"repo/src", "immediate_child", "git_repo", "main", "repo",
       "Folder inside a Git repository on branch main. Velmora will keep repo-aware actions "
       "available.",
       true, true, true},
      {"wt", "opened_path", "linked_worktree", "feature", "repo",
       "Linked worktree on branch feature. This keeps worktree-specific chat and Git context.",
       true, false, true},
      {"wt/lib", "opened_path", "linked_worktree", "feature", "repo",
       "Linked worktree on branch feature. This keeps worktree-specific chat and Git context.",
       true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " " + c.source);
    // The added slash must be gone from the resulting path, which shows that the path is cleaned.
    // The origin is the root of the tree, so relative_path has to equal rel.
    auto got = discovery_.buildCandidate(ctx_, P(c.rel) + "/", P(""), c.source);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->path, P(c.rel));
    EXPECT_EQ(got->name, fs::path(P(c.rel)).filename().string());
    EXPECT_EQ(got->relative_path, c.rel);
    EXPECT_FALSE(got->outside_origin);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->branch.value_or(""), c.branch);
    // Both sides map "no root" to "-", so a plain folder that wrongly reports a root fails here
    // instead of being dereferenced or passed over.
    EXPECT_EQ(got->repo_root_path.value_or("-"), c.root_rel == "-" ? "-" : P(c.root_rel));
    EXPECT_EQ(got->description, c.description);
    EXPECT_EQ(got->source, c.source);
    EXPECT_EQ(got->can_git, c.can_git);
    EXPECT_EQ(got->can_worktrees, c.can_worktrees);
    EXPECT_TRUE(got->can_terminal);
    EXPECT_TRUE(got->can_files);
    EXPECT_EQ(got->selected_by_default, c.selected);
  }
}

TEST_F(DiscoveryTree, DiscoverOffersRepositoriesAloneAndFoldersForReview) {
  Repo("repo");
  Dir("repo/sub");
  Dir("empty");
  Dir("plainkids/Alpha");
  Dir("plainkids/beta");
  // All of these must be missing from the plainkids row, which expects just Alpha and beta.
  for (const char* skipped : {"node_modules", "dist", "build", ".hidden", ".worktrees"}) {
    Dir(std::string("plainkids/") + skipped);
  }
  fs::create_directory_symlink(P("repo"), P("plainkids/link"));  // not followed
  std::ofstream(P("plainkids/file.txt")) << "x";
  Dir("mixed/Alpha");
  Dir("mixed/beta");
  Repo("mixed/zeta");

  // The mixed row pins the order: zeta is last by name but comes first because repositories
  // precede plain folders. Its can_scan_deeper is false because a child is already a repository,
  // while plainkids, with plain children only, still offers the deeper scan.
  struct Case {
    std::string rel;
    bool deep;
    std::string opened_kind, action;
    bool requires_selection, can_scan_deeper;
    std::vector<std::string> names;
  } cases[] = {
      {"repo", true, "git_repo", "open_directly", false, false, {"repo"}},
      {"empty", false, "folder", "open_directly", false, false, {"empty"}},
      {"plainkids",
       false,
       "container_candidate",
       "review_selection",
       true,
       true,
       {"Alpha", "beta"}},
      {"mixed",
       false,
       "container_candidate",
       "review_selection",
       true,
       false,
       {"zeta", "Alpha", "beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The blanks around the path must be trimmed, and the empty origin stands for the path itself.
    auto r = discovery_.Discover(ctx_, " " + P(c.rel) + " ", "", c.deep);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->path, P(c.rel));
    EXPECT_EQ(r->name, fs::path(P(c.rel)).filename().string());
    EXPECT_TRUE(r->path_exists);
    EXPECT_EQ(r->opened_kind, c.opened_kind);
    EXPECT_EQ(r->suggested_action, c.action);
    EXPECT_EQ(r->requires_selection, c.requires_selection);
    EXPECT_EQ(r->can_scan_deeper, c.can_scan_deeper);
    // Asking for a deep scan is not enough: the repo row asks for one, but a repository is offered
    // alone and nothing is scanned, so the flag stays false.
    EXPECT_EQ(r->deep_scan_performed, c.deep && c.opened_kind != "git_repo");
    std::vector<std::string> names;
    for (const auto& cand : r->candidates) names.push_back(cand.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(DiscoveryTree, DeepScanFindsRepositoriesDownToDepthFourOnce) {
  Repo("top/a/r2");        // depth 2
  Repo("top/a/b/r3");      // depth 3
  Repo("top/a/b/c/r4");    // depth 4
  Repo("top/a/b/c/d/r5");  // depth 5: never reached
  Repo("top/a/r2/inner");  // inside a recorded repository
  Repo("top/node_modules/x/hidden_repo");
  Repo("top/child");  // an immediate child that is itself a repository
  // Shows that the scan does enter an immediate child that is a repository, unlike the repository
  // a/r2 it recorded itself, below which inner must not appear.
  Dir("top/child/pkg");

  auto r = discovery_.Discover(ctx_, P("top"), "", /*deep_scan=*/true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->deep_scan_performed);
  EXPECT_FALSE(r->can_scan_deeper);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : r->candidates) got.emplace_back(c.relative_path, c.source);
  // Repositories come first, ordered by folder name and not by path: child, pkg, r2, r3, r4.
  // Sorted by path, the a/ entries would precede child. The plain folder a follows last, though
  // repositories lie inside it.
  std::vector<std::pair<std::string, std::string>> want = {
      {"child", "immediate_child"}, {"child/pkg", "deep_scan"}, {"a/r2", "deep_scan"},
      {"a/b/r3", "deep_scan"},      {"a/b/c/r4", "deep_scan"},  {"a", "immediate_child"},
  };
  EXPECT_EQ(got, want);
  for (const auto& c : r->candidates) {
    if (c.relative_path == "child/pkg") {
      EXPECT_EQ(c.kind, "git_repo");
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(c.description.rfind("Folder inside a Git repository", 0), 0u) << c.description;
    }
  }

  // Without the deep scan the same tree yields only a and child; node_modules is skipped.
  auto shallow = discovery_.Discover(ctx_, P("top"), "", false);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_FALSE(shallow->can_scan_deeper);  // a child is a repository already
  EXPECT_EQ(shallow->candidates.size(), 2u);
}

TEST_F(DiscoveryTree, DiscoverRejectsBlankMissingAndFilePaths) {
  std::ofstream(P("file.txt")) << "x";
  auto blank = discovery_.Discover(ctx_, "  ", "", false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), api::ErrPathRequired));
  EXPECT_EQ(blank.error().message(), "path is required");

  auto missing = discovery_.Discover(ctx_, P("nope"), "", false);
  ASSERT_FALSE(missing.has_value());
  // The message carries the file system's text, so the error is recognised with base::Is and the
  // text is checked only for the path.
  EXPECT_TRUE(base::Is(missing.error(), ErrWorkspacePathNotExist));
  EXPECT_NE(missing.error().message().find(P("nope")), std::string::npos);

  auto file = discovery_.Discover(ctx_, P("file.txt"), "", false);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(base::Is(file.error(), ErrWorkspacePathNotDirectory));
  EXPECT_EQ(file.error().message(), "path must be a directory");
}

// Purely lexical, so none of these paths has to exist. Depth counts the elements of the relative
// path, ".." included: from /w to /x/y is ../x/y, hence 3. An empty relative path has several
// causes, and outside tells them apart: false for a blank origin, true for the unrelated "rel".
TEST(ProjectDiscoveryPathsTest, RelativeOutsideAndDepth) {
  struct Case {
    std::string origin, path, rel;
    bool outside;
    int depth;
  } cases[] = {
      {"/w", "/w", "", false, 0},
      {" /w/ ", "/w/a/b", "a/b", false, 2},
      {"/w", "/x/y", "../x/y", true, 3},
      {"/w/a", "/w", "..", true, 1},
      {"", "/w/a", "", false, 0},
      {"rel", "/w", "", true, 0},  // no relation between a relative and an absolute path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " -> " + c.path);
    EXPECT_EQ(workspaceDiscoveryRelativePath(c.origin, c.path), c.rel);
    EXPECT_EQ(workspaceDiscoveryOutsideOrigin(c.origin, c.path), c.outside);
    EXPECT_EQ(workspaceDiscoveryDepth(c.origin, c.path), c.depth);
  }
  // The root's own slash must not count as an element.
  EXPECT_EQ(workspaceDiscoveryDepth("/", "/a/b/c"), 3);
  for (const char* skip : {"", " ", ".git", ".next", "dist", "build", ".cache", ".turbo",
                           ".worktrees", "node_modules", ".env"}) {
    EXPECT_TRUE(shouldSkipWorkspaceDiscoveryEntry(skip)) << skip;
  }
  EXPECT_FALSE(shouldSkipWorkspaceDiscoveryEntry("src"));
}

TEST(ProjectDiscoveryJSONTest, KeyOrderAndOmissions) {
  // Fields not named here keep their defaults, so the expected text shows that false flags and an
  // empty candidate list are written, not dropped.
  WorkspaceDiscoveryResponse r{.path = "/w",
                               .name = "w",
                               .path_exists = true,
                               .opened_kind = "folder",
                               .suggested_action = "open_directly"};
  nlohmann::ordered_json j;
  to_json(j, r);
  EXPECT_EQ(base::DumpJSON(j),
            R"({"path":"/w","name":"w","path_exists":true,"opened_kind":"folder",)"
            R"("suggested_action":"open_directly","requires_selection":false,)"
            R"("can_scan_deeper":false,"deep_scan_performed":false,"candidates":[]})");
  WorkspaceDiscoveryCandidate c{.name = "r",
                                .path = "/w/r",
                                .relative_path = "r",
                                .kind = "git_repo",
                                .description = "d",
                                .repo_root_path = "/w/r",
                                .branch = "main",
                                .source = "deep_scan",
                                .can_git = true};
  // j still holds the response, so the exact match also proves that to_json replaces the old value
  // instead of adding keys to it.
  to_json(j, c);
  EXPECT_EQ(base::DumpJSON(j),
            R"({"name":"r","path":"/w/r","relative_path":"r","kind":"git_repo",)"
            R"("description":"d","repo_root_path":"/w/r","branch":"main","source":"deep_scan",)"
            R"("outside_origin":false,"selected_by_default":false,"can_git":true,)"
            R"("can_worktrees":false,"can_terminal":false,"can_files":false})");
  c.relative_path.clear();
  c.repo_root_path.reset();
  c.branch.reset();
  // Empty text and unset optionals must lose their keys altogether; the previous content of j had
  // all three.
  to_json(j, c);
  EXPECT_FALSE(j.contains("relative_path") || j.contains("repo_root_path") || j.contains("branch"));
}

}  // namespace
}  // namespace velmora::api
