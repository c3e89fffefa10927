/*
 * Runs the SQLite workspace store against real folders, git repositories and rows seeded through a
 * fixture, and checks what it returns and what it keeps. Each store test builds its own
 * StoreFixture, so no rows or folders carry over between them. Bootstrap and attach are tested at
 * two levels: planFor hands a ready-made plan to the plan ports, while makeRepo and gitIn build
 * repositories that the store must inspect and plan itself. sessionRows then flattens the stored
 * sessions into sorted strings for comparison. The last test covers the path and naming helpers
 * and needs no store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/store/errors.h"
#include "api/store/project_discovery.h"
#include "api/store/shared_rules.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using api::ErrWorkspaceAccessDenied;
using testing::StoreFixture;

// Returns a pointer into ws.workspace_projects, or null when no project has the id. The pointer is
// good only while that workspace lives and its vector is left unchanged, so pass a named
// workspace, not a temporary.
const WorkspaceProject* findProject(const Workspace& ws, const std::string& id) {
  for (const auto& p : ws.workspace_projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

TEST(SQLiteStoreWorkspacesTest, GetWorkspaceRefreshesExistingProjectsOnly) {
  StoreFixture f;
  // The name is blank on purpose: reading it back must give the fallback "Workspace".
  f.AddWorkspace("ws_a", "   ", "2025-03-01T09:00:00Z");
  std::string repo = f.MakeDir("repo");
  std::string gone = f.MakeDir("gone");
  f.AddProject("wsp_repo", "ws_a", repo);  // stored as a folder, now a git repository
  f.AddProject("wsp_gone", "ws_a", gone);
  // The order matters: both projects are stored as folders first and the disk changes afterwards,
  // so the stored rows are out of date when GetWorkspace reads them.
  f.GitInit(repo);
  std::filesystem::remove_all(gone);

  auto ws = f.store->GetWorkspace(f.ctx, "ws_a");
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ(ws->name, "Workspace");
  const WorkspaceProject* p = findProject(*ws, "wsp_repo");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, "git_repo");
  EXPECT_EQ(p->repo_root_path, std::filesystem::canonical(repo).string());
  EXPECT_TRUE(p->can_git);
  EXPECT_TRUE(p->path_exists);
  EXPECT_EQ(p->name, "p");  // name, path and source are never rewritten
  EXPECT_EQ(p->source, "opened_path");
  // The refresh changed kind and the git fields, so updated_at must move off the seeded time. The
  // vanished folder below keeps its old time because its row is left alone.
  EXPECT_NE(api::FormatTimeSeconds(p->updated_at), "2025-03-01T09:00:00Z");

  const WorkspaceProject* g = findProject(*ws, "wsp_gone");
  ASSERT_NE(g, nullptr);
  // A missing path is reported through path_exists alone; the stored kind is kept and not guessed
  // again.
  EXPECT_EQ(g->kind, "folder");
  EXPECT_FALSE(g->path_exists);
  EXPECT_EQ(api::FormatTimeSeconds(g->updated_at), "2025-03-01T09:00:00Z");

  // The stored projection does not look at the disk, so path_exists is false even for wsp_repo,
  // whose folder is there. Callers that need the real state must use GetWorkspace.
  auto stored = f.store->GetWorkspaceStoredProjection(f.ctx, "ws_a");
  ASSERT_TRUE(stored.has_value());
  for (const auto& proj : stored->workspace_projects) EXPECT_FALSE(proj.path_exists) << proj.id;
  EXPECT_EQ(findProject(*stored, "wsp_repo")->kind, "git_repo");  // the refresh was stored

  EXPECT_TRUE(base::Is(f.store->GetWorkspace(f.ctx, "ws_none").error(), ErrNotFound));
  EXPECT_FALSE(f.store->WorkspaceExists(f.ctx, "ws_none"));
  EXPECT_TRUE(f.store->WorkspaceExists(f.ctx, "ws_a"));
}

TEST(SQLiteStoreWorkspacesTest, AccessRules) {
  StoreFixture f;
  f.AddAccount("a");
  f.AddAccount("b");
  f.AddWorkspace("ws_unowned", "U", "2025-03-01T09:00:00Z");
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z", "acct_a");
  f.AddMember("ws_a", "acct_a", "user_a");
  f.AddWorkspace("ws_a2", "A2", "2025-03-01T10:00:00Z", "acct_a");  // no membership of user_a

  // One access check per row. Padding around ids is ignored, so " ws_a " acts as "ws_a", but a
  // user id of blanks is denied. Owning the account is not enough: ws_a2 belongs to acct_a, yet
  // user_a is no member and is refused. An unknown workspace gives ErrNotFound, not a denial.
  struct Case {
    std::string ws, account, user;
    const base::Error* want;  // null: allowed
  } cases[] = {
      {"ws_a", "acct_a", "user_a", nullptr},
      {" ws_a ", " acct_a", "user_a ", nullptr},
      {"ws_a", "acct_a", "  ", &ErrWorkspaceAccessDenied},
      {"ws_a", "acct_b", "user_b", &ErrWorkspaceAccessDenied},
      {"ws_a2", "acct_a", "user_a", &ErrWorkspaceAccessDenied},
      {"ws_unowned", "acct_a", "user_a", &ErrWorkspaceAccessDenied},
      {"ws_none", "acct_a", "user_a", &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto st = f.store->AuthorizeWorkspaceAccess(f.ctx, c.ws, c.account, c.user);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.ws << ": " << st.error().message();
    } else {
      // ASSERT stops here on an unexpected success, because the next line reads error(), which is
      // valid only when the result holds no value.
      ASSERT_FALSE(st.has_value()) << c.ws << "/" << c.user;
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.ws << ": " << st.error().message();
    }
  }

  // The listing must agree with the checks above: of three workspaces, ws_a2 drops out for lack of
  // membership and ws_unowned for lack of an owner, which leaves one.
  auto listed = f.store->ListAuthorizedWorkspaces(f.ctx, "acct_a", "user_a");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "ws_a");
  // A workspace without an owner yields an empty account id and not an error, so callers must tell
  // "" apart from a failed lookup.
  auto account = f.store->WorkspaceAccountID(f.ctx, " ws_unowned ");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(*account, "");
}

// Many authorised listings at once: each must give its read connection back
// before converting rows, or the read pool runs dry.
TEST(SQLiteStoreWorkspacesTest, ConcurrentAuthorizedListingsFinish) {
  StoreFixture f;
  f.AddAccount("a");
  // Three workspaces with one project each give every listing several rows to convert, with a real
  // folder behind each project.
  for (int i = 0; i < 3; ++i) {
    std::string id = "ws_" + std::to_string(i);
    f.AddWorkspace(id, id, "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember(id, "acct_a", "user_a");
    f.AddProject("wsp_" + std::to_string(i), id, f.MakeDir(id));
  }
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    // The lambda captures by reference, so the fixture and the counter must outlive the threads.
    // The count is atomic because 16 threads may raise it at once.
    threads.emplace_back([&] {
      auto r = f.store->ListAuthorizedWorkspaces(f.ctx, "acct_a", "user_a");
      if (r && r->size() == 3) ++ok;
    });
  }
  // Destroying a jthread joins it, so clear() waits for all the listings. Without it the count
  // could be read while some are still running.
  threads.clear();
  EXPECT_EQ(ok.load(), 16);
}

TEST(SQLiteStoreWorkspacesTest, EnvironmentPreference) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");

  // With nothing stored, the read succeeds with the default "ask". The JSON then has only two
  // keys, so updated_at is left out instead of being written empty.
  auto none = f.store->GetWorkspaceEnvironmentSettings(f.ctx, "acct_a", "ws_a");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*none)),
            R"({"workspace_id":"ws_a","default_preference":"ask"})");

  // Matching is case sensitive: "Cloud" is refused, with the allowed values in the message, and is
  // not lowered to "cloud".
  auto bad = f.store->UpdateWorkspaceEnvironmentSettings(f.ctx, "acct_a", "ws_a", {"Cloud"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "default_preference must be one of [ask, local, cloud]");

  // Account, workspace and value are all trimmed before storing. The key used further down, with
  // plain acct_a and ws_a in it, matches the row written here.
  auto set = f.store->UpdateWorkspaceEnvironmentSettings(f.ctx, " acct_a ", " ws_a ", {" cloud "});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->workspace_id, "ws_a");
  auto got = f.store->GetWorkspaceEnvironmentSettings(f.ctx, "acct_a", "ws_a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->default_preference, "cloud");
  EXPECT_EQ(got->updated_at, set->updated_at);

  // Writes a value straight into the table that the update call would refuse. Reading must fall
  // back to "ask" and still report the time of the stored row, so the fallback hides the value but
  // not that a setting exists.
  f.Exec("UPDATE settings SET value = 'remote' WHERE key = ?",
         {"workspace_environment:acct_a:ws_a:default_preference"});
  got = f.store->GetWorkspaceEnvironmentSettings(f.ctx, "acct_a", "ws_a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->default_preference, "ask");
  EXPECT_EQ(got->updated_at, set->updated_at);

  EXPECT_TRUE(base::Is(f.store->GetWorkspaceEnvironmentSettings(f.ctx, "acct_a", "ws_none").error(),
                       ErrNotFound));
}

TEST(SQLiteStoreWorkspacesTest, PolicyTouchDeleteAndSecrets) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  // Only the first entry spells out std::pair, which fixes the element type for the brace-only
  // ones. An unknown value such as "DISABLED" turns into "inherit" without an error, unlike the
  // environment preference, which rejects bad input. Padding is trimmed, so " enabled " becomes
  // "enabled".
  for (auto [in, want] : {std::pair{"DISABLED", "inherit"},
                          {" enabled ", "enabled"},
                          {"disabled", "disabled"},
                          {"inherit", "inherit"}}) {
    auto ws = f.store->UpdateWorkspaceWorktreePolicyOverride(f.ctx, "ws_a", in);
    ASSERT_TRUE(ws.has_value()) << in;
    EXPECT_EQ(ws->worktree_policy_override, want) << in;
  }
  EXPECT_TRUE(
      base::Is(f.store->UpdateWorkspaceWorktreePolicyOverride(f.ctx, "ws_none", "enabled").error(),
               ErrNotFound));

  // Touching replaces the seeded access time. For an unknown workspace it must fail with
  // ErrNotFound, not succeed with no row changed.
  ASSERT_TRUE(f.store->TouchWorkspaceLastAccessed(f.ctx, "ws_a").has_value());
  auto ws = f.store->GetWorkspaceStoredProjection(f.ctx, "ws_a");
  EXPECT_NE(api::FormatTimeSeconds(ws->last_accessed_at), "2025-03-01T09:00:00Z");
  EXPECT_TRUE(base::Is(f.store->TouchWorkspaceLastAccessed(f.ctx, "ws_none").error(), ErrNotFound));

  std::set<std::string> secrets;
  std::vector<std::jthread> threads;
  std::mutex mu;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The store call is made outside the lock so that the four calls can overlap. The mutex
      // guards only the set.
      auto s = f.store->GetOrCreateRunnerConnectSecret(f.ctx);
      std::lock_guard lock(mu);
      // A failure goes into the set as a marker, so one failed call among good ones makes the size
      // 2. If all four failed the size would be 1, but the length check of 64 would then catch the
      // marker.
      secrets.insert(s ? *s : "<error>");
    });
  }
  threads.clear();
  // Threads racing to create the secret must all end up with the same one. Handing out two would
  // leave some callers with a value that was not kept.
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets.begin()->size(), 64u);
  // The signing secret is kept apart from the connect secret; sharing one value between the two
  // uses would fail here.
  auto mcp = f.store->GetOrCreateMCPSigningSecret(f.ctx);
  ASSERT_TRUE(mcp.has_value());
  EXPECT_NE(*mcp, *secrets.begin());

  ASSERT_TRUE(f.store->DeleteWorkspace(f.ctx, "ws_a").has_value());
  // Deleting twice is not silent: the second call reports ErrNotFound because the first removed
  // the row.
  EXPECT_TRUE(base::Is(f.store->DeleteWorkspace(f.ctx, "ws_a").error(), ErrNotFound));
}

// Builds a plan with one project and one selection, both carrying the same sessions, without
// looking at the disk. Kind and abilities are simply claimed, so tests can describe a repository
// where only a plain folder exists.
api::WorkspaceBootstrapPlan planFor(const std::string& path,
                                    std::vector<api::WorkspaceBootstrapSessionPlan> sessions) {
  // The plan's name is not used for the project: for a path ending in "/repo" the attach test
  // expects "repo", taken from the path.
  api::WorkspaceBootstrapProjectPlan project{.name = "ignored",
                                             .path = path,
                                             .kind = "git_repo",
                                             .source = "immediate_child",
                                             .repo_root_path = path,
                                             .can_git = true,
                                             .can_worktrees = true,
                                             .can_terminal = true,
                                             .can_files = true,
                                             .sessions = sessions};
  // The selected path ends in a slash while the project path does not. Attach must treat the two
  // as one path and report it without the slash.
  return {
      .path = path,
      .origin_path = path,
      .project_plan = {project},
      .selections = {{.selected_path = path + "/", .project_path = path, .sessions = sessions}}};
}

TEST(SQLiteStoreWorkspacesTest, AttachPlanAddsOnlyWhatIsMissing) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  // The ports give access to the interface that takes a finished plan, so this test covers storing
  // alone, apart from the planning done by AttachWorkspaceProjects.
  auto* attach = SQLiteStorePorts(*f.store).workspace_attach_plan;
  ASSERT_NE(attach, nullptr);
  std::string repo = f.MakeDir("repo");
  api::WorkspaceBootstrapSessionPlan main{
      .name = "Main Session", .session_kind = "default", .worktree_path = repo};
  auto plan = planFor(repo, {main});

  auto first = attach->AttachWorkspaceProjectsPlan(f.ctx, "ws_a", &plan);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->attached_paths, std::vector<std::string>{repo});
  EXPECT_TRUE(first->duplicate_paths.empty());
  ASSERT_EQ(first->workspace.workspace_projects.size(), 1u);
  const auto& project = first->workspace.workspace_projects[0];
  EXPECT_EQ(project.name, "repo");
  EXPECT_FALSE(project.path_exists);  // stored projection

  // Sets the access time far back so the next attach shows that it updates the time even when it
  // adds nothing.
  f.Exec("UPDATE workspaces SET last_accessed_at = '2020-01-01T00:00:00Z'");
  // The same plan again must change no projects or sessions: the path moves from attached_paths to
  // duplicate_paths, and one session remains.
  auto again = attach->AttachWorkspaceProjectsPlan(f.ctx, "ws_a", &plan);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->attached_paths.empty());
  EXPECT_EQ(again->duplicate_paths, std::vector<std::string>{repo});
  EXPECT_EQ(again->workspace.workspace_projects.size(), 1u);
  EXPECT_NE(api::FormatTimeSeconds(again->workspace.last_accessed_at), "2020-01-01T00:00:00Z");
  auto sessions = f.store->ListSessions(f.ctx, "ws_a", {.list_inactive_worktrees = true});
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->size(), 1u);

  // A new linked worktree of the known repository, planned twice: one session.
  f.Exec("UPDATE workspace_projects SET source = 'opened_path', kind = 'folder'");
  // The "-wt" folder is not created on disk, so the session can only come from what the plan says.
  api::WorkspaceBootstrapSessionPlan linked{.name = "Linked Worktree",
                                            .session_kind = "linked_worktree",
                                            .worktree_path = repo + "-wt",
                                            .worktree_sequence = 1};
  auto wt = planFor(repo, {main, linked, linked});
  auto third = attach->AttachWorkspaceProjectsPlan(f.ctx, "ws_a", &wt);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  // The same selected path counts as attached this time, because a session under it was missing.
  // It is a duplicate only when there is nothing to add.
  EXPECT_EQ(third->attached_paths, std::vector<std::string>{repo});
  EXPECT_EQ(third->workspace.workspace_projects[0].source, "opened_path");  // kept
  EXPECT_EQ(third->workspace.workspace_projects[0].kind, "git_repo");       // follows the plan
  sessions = f.store->ListSessions(f.ctx, "ws_a", {.list_inactive_worktrees = true});
  ASSERT_TRUE(sessions.has_value());
  // Two in all: the main session from the first attach and the linked worktree once, though the
  // plan lists it twice.
  ASSERT_EQ(sessions->size(), 2u);

  // A null plan is reported as a missing path instead of being dereferenced.
  EXPECT_TRUE(base::Is(attach->AttachWorkspaceProjectsPlan(f.ctx, "ws_a", nullptr).error(),
                       api::ErrPathRequired));
  EXPECT_TRUE(
      base::Is(attach->AttachWorkspaceProjectsPlan(f.ctx, "ws_x", &plan).error(), ErrNotFound));
}

TEST(SQLiteStoreWorkspacesTest, BootstrapMakesAnOwnedWorkspace) {
  StoreFixture f;
  f.AddAccount("a");
  auto* boot = SQLiteStorePorts(*f.store).workspace_bootstrap_plan;
  ASSERT_NE(boot, nullptr);
  std::string repo = f.MakeDir("myrepo");
  // The session name is left empty so that the store has to supply "Main Session".
  auto plan = planFor(repo, {{.name = "", .session_kind = "default", .worktree_path = repo}});
  api::RequestIdentity who{.account_id = " acct_a ",
                           .user_id = "user_a",
                           .auth_mode = "server_session",
                           .server_installation_id = "inst"};

  // Only account and mode are set. The message must list both missing fields together, so a caller
  // can correct them in one go.
  api::RequestIdentity partial{.account_id = "acct_a", .auth_mode = "server_session"};
  auto refused = boot->BootstrapWorkspacePlanForIdentity(f.ctx, &plan, &partial, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "missing request identity: missing user_id, server_installation_id");
  // A copy of the full identity with only the mode changed, so the mode alone can cause the
  // refusal.
  api::RequestIdentity odd = who;
  odd.auth_mode = "basic";
  EXPECT_EQ(boot->BootstrapWorkspacePlanForIdentity(f.ctx, &plan, &odd, {}).error().message(),
            "unsupported auth mode \"basic\"");

  auto ws = boot->BootstrapWorkspacePlanForIdentity(f.ctx, &plan, &who, {.path = repo});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // No name is given, so the workspace is called after the last part of the requested path:
  // ".../myrepo" gives "myrepo".
  EXPECT_EQ(ws->name, "myrepo");
  ASSERT_EQ(ws->workspace_projects.size(), 1u);
  // Bootstrap returns projects checked against the disk, unlike the plan-level attach, whose
  // result always shows path_exists as false in the test above.
  EXPECT_TRUE(ws->workspace_projects[0].path_exists);
  // Access needs a membership as well as an owner, so this shows that bootstrap stored both. The
  // padded " acct_a " in the identity must not get in the way.
  EXPECT_TRUE(f.store->AuthorizeWorkspaceAccess(f.ctx, ws->id, "acct_a", "user_a").has_value());
  auto sessions = f.store->ListSessions(f.ctx, ws->id, {});
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].name, "Main Session");

  // A name in the request is trimmed and wins over the one taken from the path.
  auto named = boot->BootstrapWorkspacePlanForIdentity(f.ctx, &plan, &who, {.name = " Mine "});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "Mine");
  EXPECT_TRUE(base::Is(boot->BootstrapWorkspacePlanForIdentity(f.ctx, nullptr, &who, {}).error(),
                       api::ErrPathRequired));
}

// Runs git in `dir` (an argument list) with a fixed author.
void gitIn(const std::string& dir, std::vector<std::string> args) {
  // The -c options must come before the subcommand. They let commit work on a machine with no git
  // identity set up.
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv, .cwd = dir});
  // ASSERT needs a function returning void and leaves only this function. A failed git command
  // marks the test as failed, but the caller carries on.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->out << r->err;
}

// A repository on branch "main" with one commit, under the fixture's folder.
std::string makeRepo(StoreFixture& f, const std::string& name) {
  // Symbolic links are resolved first, so paths built from this one match the resolved paths that
  // git reports, even when the temporary folder lies behind a link.
  std::string dir = std::filesystem::canonical(f.MakeDir(name)).string();
  // Naming the branch keeps the rows expected by the tests independent of the machine's default
  // branch setting.
  gitIn(dir, {"init", "-q", "-b", "main"});
  // A linked worktree on a new branch needs a commit to start from; --allow-empty provides one
  // without any files.
  gitIn(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
  return dir;
}

// "project name|session name|kind|worktree path|branch" per session, sorted.
std::vector<std::string> sessionRows(StoreFixture& f, const Workspace& ws) {
  // Maps project ids to names for the first column. A session without a project, or with an
  // unknown one, gets an empty name there instead of failing.
  std::map<std::string, std::string> project_names;
  for (const auto& p : ws.workspace_projects) project_names[p.id] = p.name;
  auto sessions = f.store->ListSessions(f.ctx, ws.id, {.list_inactive_worktrees = true});
  EXPECT_TRUE(sessions.has_value());
  std::vector<std::string> rows;
  for (const auto& s : sessions.value_or(std::vector<Session>{})) {
    rows.push_back(project_names[s.workspace_project_id.value_or("")] + "|" + s.name + "|" +
                   s.session_kind + "|" + s.worktree_path + "|" + s.worktree_branch);
  }
  // Sorting makes the comparison independent of the order in which the store lists sessions.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(SQLiteStoreWorkspacesTest, BootstrapPlansRealDirectories) {
  StoreFixture f;
  f.AddAccount("a");
  // This port takes paths, not a plan, so the store must find repositories and worktrees by
  // itself.
  auto* boot = SQLiteStorePorts(*f.store).workspace_bootstrap;
  ASSERT_NE(boot, nullptr);
  std::string code = std::filesystem::canonical(f.MakeDir("code")).string();
  std::string app = makeRepo(f, "code/app");
  // The worktree lies beside the repository, not inside it, so only git's own records link the two
  // folders.
  std::string wt = code + "/app-wt";
  gitIn(app, {"worktree", "add", "-q", "-b", "feature", wt});
  std::string notes = code + "/notes";
  std::filesystem::create_directories(notes);
  api::RequestIdentity who{.account_id = "acct_a",
                           .user_id = "user_a",
                           .auth_mode = "server_session",
                           .server_installation_id = "inst"};

  // Four selections lead to two projects. The worktree and app belong to one repository and share
  // a project, while the padded and plain forms of notes are the same folder.
  auto ws = boot->BootstrapWorkspaceForIdentity(
      f.ctx, &who, {.path = code + "/", .selected_paths = {wt, app, " " + notes + " ", notes}});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ(ws->name, "code");
  ASSERT_EQ(ws->workspace_projects.size(), 2u);
  std::map<std::string, const WorkspaceProject*> by_path;
  for (const auto& p : ws->workspace_projects) by_path[p.path] = &p;
  ASSERT_TRUE(by_path.count(app) && by_path.count(notes));
  const WorkspaceProject& repo = *by_path[app];
  EXPECT_EQ(repo.kind, "git_repo");
  EXPECT_EQ(repo.source, "bootstrap");
  EXPECT_EQ(repo.repo_root_path, app);
  EXPECT_TRUE(repo.can_git && repo.can_worktrees && repo.path_exists);
  EXPECT_EQ(by_path[notes]->kind, "folder");
  EXPECT_FALSE(by_path[notes]->can_git);
  // The linked worktree becomes a session of app, named after its own folder and on its own
  // branch. A plain folder still gets a main session, with the branch left empty.
  EXPECT_EQ(sessionRows(f, *ws), (std::vector<std::string>{
                                     "app|Main Session|default|" + app + "|main",
                                     "app|app-wt|linked_worktree|" + wt + "|feature",
                                     "notes|Main Session|default|" + notes + "|",
                                 }));

  // Planning failures create nothing.
  std::ofstream(code + "/file.txt") << "x";
  // A blank path and a path to a regular file fail with different messages. The temporary stream
  // above is closed at the end of its statement, so the file is on disk before the loop.
  struct Case {
    std::string path, want;
  } failures[] = {{"  ", "path is required"}, {code + "/file.txt", "path must be a directory"}};
  for (const auto& c : failures) {
    auto r = boot->BootstrapWorkspaceForIdentity(f.ctx, &who, {.path = c.path});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = boot->BootstrapWorkspaceForIdentity(f.ctx, &who, {.path = code + "/gone"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrWorkspacePathNotExist));
  auto all = f.store->ListWorkspaces(f.ctx);
  ASSERT_TRUE(all.has_value());
  // Only the workspace from the successful call is there, so none of the three failures left a row
  // behind.
  EXPECT_EQ(all->size(), 1u);
}

TEST(SQLiteStoreWorkspacesTest, AttachPlansRealDirectories) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  std::string app = makeRepo(f, "app");
  std::string wt1 = app + "-one";
  std::string wt2 = app + "-two";
  gitIn(app, {"worktree", "add", "-q", "-b", "one", wt1});

  // Only the linked worktree is selected, yet the project created belongs to the repository, and
  // attached_paths names just what was asked for.
  auto first =
      f.store->AttachWorkspaceProjects(f.ctx, "ws_a", {.path = app, .selected_paths = {wt1}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->attached_paths, std::vector<std::string>{wt1});
  EXPECT_TRUE(first->duplicate_paths.empty());
  ASSERT_EQ(first->workspace.workspace_projects.size(), 1u);
  EXPECT_TRUE(first->workspace.workspace_projects[0].path_exists);  // read from the disk
  EXPECT_EQ(first->workspace.workspace_projects[0].source, "origin");

  // The second worktree is added after the first attach, so the store has to look at the
  // repository again to find it.
  gitIn(app, {"worktree", "add", "-q", "-b", "two", wt2});
  // Of the four selections, wt2 and wt2 with a slash fold into one new path. The other two are
  // duplicates: wt1 was attached before, and app came in along with it.
  auto second = f.store->AttachWorkspaceProjects(
      f.ctx, "ws_a", {.path = app, .selected_paths = {app, wt1, wt2, wt2 + "/"}});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->attached_paths, std::vector<std::string>{wt2});
  EXPECT_EQ(second->duplicate_paths, (std::vector<std::string>{app, wt1}));
  EXPECT_EQ(sessionRows(f, second->workspace),
            (std::vector<std::string>{"app|Main Session|default|" + app + "|main",
                                      "app|app-one|linked_worktree|" + wt1 + "|one",
                                      "app|app-two|linked_worktree|" + wt2 + "|two"}));

  // The path is valid here, so the unknown workspace is the only reason to fail.
  auto gone = f.store->AttachWorkspaceProjects(f.ctx, "ws_x", {.path = app});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
  auto blank = f.store->AttachWorkspaceProjects(f.ctx, "ws_a", {.path = " "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), api::ErrPathRequired));
}

TEST(WorkspaceNamingTest, PathRules) {
  // Empty and "." parts are dropped, ".." cancels "c", and the trailing slash goes, which leaves
  // /a/b/d.
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath(""), ".");
  // The root has no parent, so ".." there stays at the root instead of climbing out.
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(buildWorkspaceProjectName(" /src/app/ ", "x"), "app");
  // The root counts as a usable project name, so the fallback "x" is used only for a blank path.
  // If both are blank, the fixed text "Workspace Project" is the last resort.
  EXPECT_EQ(buildWorkspaceProjectName("/", "x"), "/");
  EXPECT_EQ(buildWorkspaceProjectName("  ", " fb "), "fb");
  EXPECT_EQ(buildWorkspaceProjectName("", ""), "Workspace Project");
  EXPECT_EQ(workspaceDisplayNameFromPath("/home/me/proj"), "proj");
  // Display names treat the root differently from project names: "/" and "." give "Workspace", the
  // same text that stands in for a blank stored name.
  EXPECT_EQ(workspaceDisplayNameFromPath("/"), "Workspace");
  EXPECT_EQ(workspaceDisplayNameFromPath("."), "Workspace");
  EXPECT_FALSE(workspacePathExists("github:org/repo"));
}

}  // namespace
}  // namespace velmora::api
