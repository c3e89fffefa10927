#include "runnertool/projectops/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/lexical_path.h"
#include "resources/worktrees/path_text.h"
#include "resources/worktrees/testing.h"
#include "runnertool/capabilityguard/testing.h"

namespace velmora::projectops {
namespace {

namespace fs = std::filesystem;

const rp::ExecutionScope kServiceScope{.workspace_id = "ws", .workspace_project_id = "wp"};

std::optional<rp::CapabilityLease> Lease(std::string cap) {
  return capabilityguard::testing::LeaseFor(std::move(cap), kServiceScope);
}

class ProjectOpsTest : public worktrees::testing::GitFixture {
 protected:
  Service svc_ = New();
};

TEST_F(ProjectOpsTest, CapabilitiesAndPathValidation) {
  auto caps = svc_.EnvironmentCapabilities(ctx_, {}).value();
  EXPECT_TRUE(caps.operation_result.ok);
  EXPECT_EQ(caps.operation_result.duration_ms, 0);
  ASSERT_EQ(caps.capabilities.size(), 14u);
  EXPECT_EQ(caps.capabilities.front(), "project.probe");
  EXPECT_EQ(caps.capabilities.back(), "terminal.input");
  EXPECT_TRUE(caps.runner_bootstrap_ready && caps.environment_ready);

  struct {
    std::string raw, want_path, code, error;
  } rows[] = {{" /a/b/../c ", "/a/c", "", ""},
              {"  ", "", "path_required", "path is required"},
              {std::string("/a\0b", 4), "", "invalid_path", "path contains invalid NUL byte"},
              {" rel/x", "", "path_escape", "path must be absolute:  rel/x"}};
  for (const auto& r : rows) {
    auto [p, head] = cleanRequiredAbsolutePath(r.raw, "path");
    EXPECT_EQ(p, r.want_path);
    EXPECT_EQ(head.error_code, r.code);
    EXPECT_EQ(head.error, r.error);
  }
}

TEST_F(ProjectOpsTest, ProbeKinds) {
  std::string repo = Repo("app");
  Dir("app/sub");
  Git(repo, {"worktree", "add", "-q", "-b", "topic", P("linked")});
  std::string detached = Repo("det");
  Git(detached, {"checkout", "-q", "--detach"});
  Write("file.txt", "x");
  Dir("plain");
  std::string unborn = Dir("unborn");  // a repository without a commit yet
  Git(unborn, {"init", "-q", "-b", "trunk"});
  // A line feed in the path: git's one-line-per-fact answer cannot be split.
  std::string odd = Repo("odd\nname");

  struct {
    std::string hint, kind, repo_root, branch, code;
    bool can_worktrees;
  } rows[] = {
      {unborn, "git_repo", unborn, "", "", true},
      {P("app/.git"), "folder", "", "", "", false},
      {odd, "git_repo", odd, "main", "", true},
      {P("app/sub/.."), "git_repo", repo, "main", "", true},
      {P("app/sub"), "git_repo", repo, "main", "", true},
      {P("linked"), "linked_worktree", repo, "topic", "", false},
      {detached, "git_repo", detached, "HEAD", "", true},
      {P("plain"), "folder", "", "", "", false},
      {P("file.txt"), "", "", "", "not_directory", false},
      {P("missing"), "", "", "", "path_not_found", false},
      {"relative", "", "", "", "path_escape", false},
  };
  for (const auto& r : rows) {
    rp::ProjectProbeRequest req;
    req.project.workspace_project_id = "wp";
    req.project.workdir_hint = r.hint;
    auto got = svc_.Probe(ctx_, req).value();
    EXPECT_EQ(got.operation_result.error_code, r.code)
        << r.hint << ": " << got.operation_result.error;
    if (!r.code.empty()) continue;
    EXPECT_EQ(got.project.kind, r.kind) << r.hint;
    EXPECT_EQ(got.project.repo_root, r.repo_root) << r.hint;
    EXPECT_EQ(got.project.branch, r.branch) << r.hint;
    EXPECT_EQ(got.project.can_worktrees, r.can_worktrees) << r.hint;
    EXPECT_EQ(got.project.workdir, base::CleanPath(r.hint));
    EXPECT_EQ(got.project.workspace_project_id, "wp");
  }
}

TEST_F(ProjectOpsTest, MaterializeRefusals) {
  std::string repo = Repo("app");
  Git(repo, {"remote", "add", "origin", "https://git.example.test/app.git"});
  auto run = [&](rp::ProjectMaterializeSource src, rp::ProjectMaterializeTarget target = {}) {
    rp::ProjectMaterializeRequest req{.scope = kServiceScope,
                                      .lease = Lease("project.materialize")};
    req.source = std::move(src);
    req.target = std::move(target);
    return svc_.Materialize(ctx_, req).value();
  };
  auto expired = rp::ProjectMaterializeCredential{
      .kind = "http_basic",
      .username = "u",
      .password = "p",
      .expires_at = rp::WireTime(std::chrono::system_clock::now())};
  struct {
    std::string name;
    rp::ProjectMaterializeSource src;
    rp::ProjectMaterializeTarget target;
    std::string code;
  } rows[] = {
      {"existing", {.kind = "existing"}, {}, "unsupported_source"},
      {"no url", {.kind = "git_clone"}, {.workdir = P("t")}, "repo_url_required"},
      {"user info",
       {.kind = "git_clone", .repo_url = "https://u:p@h/x"},
       {.workdir = P("t")},
       "invalid_repo_url"},
      {"file scheme",
       {.kind = "git_clone", .repo_url = "file:///x"},
       {.workdir = P("t")},
       "invalid_repo_url"},
      {"option url",
       {.kind = "git_clone", .repo_url = "-uhttps://h/x"},
       {.workdir = P("t")},
       "invalid_repo_url"},
      {"option ref",
       {.kind = "git_clone", .repo_url = "https://h/x", .ref = "--upload-pack=x"},
       {.workdir = P("t")},
       "invalid_ref"},
      {"exists",
       {.kind = "git_clone", .repo_url = "https://git.example.test/app.git"},
       {.workdir = repo},
       "target_exists"},
      {"mismatch",
       {.kind = "git_clone", .repo_url = "https://git.example.test/app"},
       {.workdir = repo, .reuse = true},
       "source_mismatch"},
      {"expired",
       {.kind = "git_clone", .repo_url = "https://h/x", .credential = expired},
       {.workdir = P("t")},
       "source_credential_expired"},
      {"bad kind",
       {.kind = "git_clone",
        .repo_url = "https://h/x",
        .credential = rp::ProjectMaterializeCredential{.kind = "token"}},
       {.workdir = P("t")},
       "invalid_source_credential"},
  };
  for (const auto& r : rows) {
    auto got = run(r.src, r.target);
    EXPECT_FALSE(got.operation_result.ok) << r.name;
    EXPECT_EQ(got.operation_result.error_code, r.code)
        << r.name << ": " << got.operation_result.error;
  }
  auto reused = run({.kind = "git_clone", .repo_url = "https://git.example.test/app.git"},
                    {.workdir = repo, .reuse = true});
  EXPECT_TRUE(reused.operation_result.ok) << reused.operation_result.error;
  EXPECT_EQ(reused.repo.head.size(), 40u);
  auto plain = run({.kind = "existing_path", .existing_path = Dir("plain")});
  EXPECT_TRUE(plain.operation_result.ok);
  EXPECT_FALSE(plain.repo.is_repo);
  EXPECT_TRUE(plain.repo.head.empty());

  rp::ProjectMaterializeRequest unleased;
  unleased.source.kind = "existing_path";
  EXPECT_EQ(svc_.Materialize(ctx_, unleased).value().operation_result.error_code,
            "capability_denied");

  EXPECT_TRUE(IsCloneableRemote("git@github.com:o/r.git"));
  EXPECT_TRUE(IsCloneableRemote("SSH://host/x"));
  EXPECT_FALSE(IsCloneableRemote("http://host/x"));
  EXPECT_FALSE(IsCloneableRemote("https:///x"));
}

// A clone that fails (nothing listens on the port) reports git's text with
// the credential redacted, removes the helper and leaves no partial target.
TEST_F(ProjectOpsTest, FailedCloneRedactsAndCleansUp) {
  auto before = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().starts_with("velmora-git-askpass-")) ++n;
    }
    return n;
  };
  int helpers = before();
  rp::ProjectMaterializeRequest req{.scope = kServiceScope, .lease = Lease("project.materialize")};
  req.source = {.kind = "git_clone",
                .repo_url = "https://127.0.0.1:9/s3cr3tuser/repo.git",
                .credential = rp::ProjectMaterializeCredential{
                    .kind = "http_basic", .username = "s3cr3tuser", .password = "pa55word"}};
  req.target = {.workdir = P("clone")};
  auto got = svc_.Materialize(ctx_, req).value();
  EXPECT_EQ(got.operation_result.error_code, "git_failed");
  EXPECT_EQ(got.operation_result.error.find("s3cr3tuser"), std::string::npos)
      << got.operation_result.error;
  EXPECT_NE(got.operation_result.error.find("[REDACTED]"), std::string::npos);
  EXPECT_FALSE(fs::exists(P("clone")));
  EXPECT_EQ(before(), helpers);
}

TEST_F(ProjectOpsTest, WorktreeCreateAndRemoveThroughTheService) {
  std::string repo = Repo("app");
  Write("app/.gitignore", "local.env\n");
  Write("app/local.env", "K=V\n");
  Write("app/.worktreeinclude", "local.env\n");
  Git(repo, {"add", ".gitignore", ".worktreeinclude"});
  Git(repo, {"commit", "-q", "-m", "cfg"});

  rp::GitWorktreeCreateRequest req{
      .scope = kServiceScope, .lease = Lease("git.worktree"), .sequence = 1};
  req.project.workdir_hint = repo;
  req.setup.copy_worktree_includes = true;
  auto made = svc_.CreateWorktree(ctx_, req).value();
  ASSERT_TRUE(made.operation_result.ok) << made.operation_result.error;
  EXPECT_EQ(made.baseline, "default_branch");
  EXPECT_EQ(made.setup.files_copied, std::vector<std::string>{"local.env"});
  EXPECT_TRUE(fs::exists(made.worktree_path + "/local.env"));

  auto again = svc_.CreateWorktree(ctx_, req).value();
  EXPECT_EQ(again.operation_result.error_code, "sequence_conflict");
  EXPECT_EQ(again.operation_result.error, "worktree path already exists: " + made.worktree_path);

  struct {
    int64_t seq;
    std::string hint, code;
  } bad[] = {{0, repo, "invalid_sequence"},
             {0, "rel", "path_escape"},
             {1, Dir("plain"), "not_git_repo"},
             {1, P("none"), "path_not_found"}};
  for (const auto& b : bad) {
    rp::GitWorktreeCreateRequest r = req;
    r.sequence = b.seq;
    r.project.workdir_hint = b.hint;
    EXPECT_EQ(svc_.CreateWorktree(ctx_, r).value().operation_result.error_code, b.code) << b.hint;
  }

  rp::GitWorktreeRemoveRequest rm{.scope = kServiceScope,
                                  .lease = Lease("git.worktree"),
                                  .worktree_path = made.worktree_path,
                                  .branch_name = " ",
                                  .remove_branch = true};
  rm.project.workdir_hint = repo;
  auto removed = svc_.RemoveWorktree(ctx_, rm).value();
  EXPECT_TRUE(removed.operation_result.ok) << removed.operation_result.error;
  EXPECT_TRUE(removed.removed_worktree);
  EXPECT_FALSE(removed.removed_branch);
}

TEST_F(ProjectOpsTest, DiscoverNestedTrees) {
  std::string top = Dir("top");
  Repo("top/beta");
  Repo("top/Alpha");
  Git(P("top/beta"), {"worktree", "add", "-q", "-b", "wt", P("top/gamma-wt")});
  Dir("top/plain");
  Dir("top/node_modules/x");
  Dir("top/.hidden");

  auto discover = [&](std::string path, bool deep, std::string origin = "") {
    return svc_.Discover(ctx_, {.path = path, .origin_path = origin, .deep_scan = deep}).value();
  };
  auto r = discover(top, false);
  ASSERT_TRUE(r.operation_result.ok) << r.operation_result.error;
  EXPECT_EQ(r.opened_kind, "container_candidate");
  EXPECT_EQ(r.suggested_action, "review_selection");
  EXPECT_TRUE(r.requires_selection);
  EXPECT_FALSE(r.can_scan_deeper);
  std::vector<std::string> order;
  for (const auto& c : r.candidates) order.push_back(c.name + ":" + c.kind);
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha:git_repo", "beta:git_repo",
                                             "gamma-wt:linked_worktree", "plain:folder"}));

  auto own = discover(P("top/beta"), true);
  EXPECT_EQ(own.opened_kind, "git_repo");
  EXPECT_EQ(own.suggested_action, "open_directly");
  ASSERT_EQ(own.candidates.size(), 1u);
  EXPECT_EQ(own.candidates[0].source, "opened_path");
  EXPECT_TRUE(own.deep_scan_performed);

  // Depth: a repository four levels down is found, five levels down is not;
  // a repository inside a found repository is not entered.
  std::string deep = Dir("deep");
  Dir("deep/a/b");
  Repo("deep/a/b/c/four");
  Repo("deep/a/b/c/d/five");
  Repo("deep/a/two");
  Repo("deep/a/two/inner/nested");
  auto shallow = discover(deep, false);
  EXPECT_TRUE(shallow.can_scan_deeper);
  auto scanned = discover(deep, true);
  EXPECT_FALSE(scanned.can_scan_deeper);
  std::vector<std::string> paths;
  for (const auto& c : scanned.candidates) paths.push_back(c.relative_path + ":" + c.source);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c/four:deep_scan", "a/two:deep_scan",
                                             "a:immediate_child"}));

  auto outside = discover(P("top/plain"), false, P("deep"));
  EXPECT_EQ(outside.opened_candidate->relative_path, "../top/plain");
  EXPECT_TRUE(outside.opened_candidate->outside_origin);

  Write("f.txt", "x");
  EXPECT_EQ(discover(P("f.txt"), false).operation_result.error_code, "not_directory");
  EXPECT_FALSE(discover(P("f.txt"), false).path_exists);
  EXPECT_EQ(discover(P("nope"), false).operation_result.error_code, "path_not_found");
  EXPECT_EQ(discover(Dir("empty"), false).opened_kind, "folder");

  // A cancelled request probes nothing further: the rest are plain folders.
  auto [cctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  auto cut = svc_.Discover(cctx, {.path = top}).value();
  EXPECT_EQ(cut.opened_kind, "container_candidate");
  for (const auto& c : cut.candidates) EXPECT_EQ(c.kind, "folder");
}

// Source and target are the same folder: nothing is copied, and the
// project's own script runs in it.
TEST_F(ProjectOpsTest, MaterializeStartsTheSetupScriptAndCopiesNothing) {
  std::string repo = Repo("app");
  Write("app/.gitignore", "local.env\n");
  Write("app/local.env", "K=V\n");
  Write("app/.worktreeinclude", "local.env\n");
  Write("app/.worktreesetup", "echo ran > marker\n");
  rp::ProjectMaterializeRequest req{.scope = kServiceScope, .lease = Lease("project.materialize")};
  req.source = {.kind = "existing_path", .existing_path = repo};
  req.setup = {.copy_worktree_includes = true, .run_worktree_setup = true};
  auto got = svc_.Materialize(ctx_, req).value();
  ASSERT_TRUE(got.operation_result.ok) << got.operation_result.error;
  EXPECT_TRUE(got.setup.setup_started);
  EXPECT_TRUE(got.setup.files_copied.empty());
  EXPECT_EQ(got.workspace_project_id, "wp");
  EXPECT_EQ(got.repo.branch, "main");
  // The script runs on its own task; wait for its mark (bounded, not timed).
  for (int i = 0; i < 500 && !fs::exists(P("app/marker")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(P("app/marker")));

  fs::remove(P("app/.worktreesetup"));
  EXPECT_FALSE(svc_.Materialize(ctx_, req).value().setup.setup_started);
}

TEST(Discovery, NamesAndDescriptions) {
  EXPECT_EQ(buildProjectName("/", "Workspace"), "Workspace");
  EXPECT_EQ(buildProjectName("/a/b/", "Workspace"), "b");
  EXPECT_EQ(buildDiscoveryDescription("git_repo", " main ", "/r", "/r/sub"),
            "Folder inside a Git repository on branch main. Velmora will keep repo-aware actions "
            "available.");
  EXPECT_EQ(buildDiscoveryDescription("git_repo", "", "/r", "/r"),
            "Git repository. Velmora can use Git, terminal, and linked worktree features here.");
  EXPECT_EQ(buildDiscoveryDescription("linked_worktree", "x", "", "/p"),
            "Linked worktree on branch x. This keeps worktree-specific chat and Git context.");
  for (std::string skip : {"", " ", ".git", ".x", "dist", "build", "node_modules"}) {
    EXPECT_TRUE(shouldSkipDiscoveryEntry(skip)) << skip;
  }
  EXPECT_FALSE(shouldSkipDiscoveryEntry("Build"));
}

}  // namespace
}  // namespace velmora::projectops
