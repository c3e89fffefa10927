/*
 * Drives the session endpoints end to end: apart from the display-name table, requests go through
 * the handler's route map into a real SQLite store. The tests then check the status and JSON
 * answer, and where it matters also the stored session, the git repository or the calls recorded
 * on a scripted runner connection. A base harness bootstraps a workspace for account "a"; one
 * derived harness adds a commit so local git can make worktrees, and another swaps in a handler
 * with a provider, so runner replies are canned. Table tests share one harness when earlier rows
 * do not disturb later ones, and build a new one per row when settings or worktree numbers must
 * start over.
 */
#include "api/workspaces/session_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workspaces/workspace_handler.h"
#include "base/http/testing.h"
#include "base/log/testing.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

using testing::As;

// Members initialise in declaration order, and store, ports and both handlers are built from the
// ones above them, so `f` has to stay first. It is also destroyed last, after the handlers that
// still point into its store.
struct SessionHarness {
  testing::StoreFixture f;
  // The fixture keeps ownership of the store; the empty deleter makes this shared_ptr a plain
  // alias, since a real delete here would free the store twice.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  WorkspaceStorePorts ports = WorkspaceStorePortsOf(SQLiteStorePorts(*f.store));
  // Built without a provider, so worktree work is done by local git. Tests may assign another
  // handler here, because S() reads the member on each call.
  std::shared_ptr<SessionHandler> sessions = NewSessionHandler(store, ports, log::Default());
  std::shared_ptr<WorkspaceHandler> workspaces =
      NewWorkspaceHandler({.store = store, .ports = ports});
  std::string ws_id, project_id, project_path;

  // Both accounts exist, but the workspace is bootstrapped as "a", which lets tests use "b" as a
  // known caller without access. The bootstrap also stores the project's default session, so a
  // plain create answers 200 (reused) and not 201.
  SessionHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
    project_path = f.MakeDir("repo");
    f.GitInit(project_path);
    auto w = Call(workspaces->Handlers(), "BootstrapWorkspace", As("a"), "",
                  Json{{"path", project_path}}.dump());
    EXPECT_EQ(w.status(), 200) << w.body();
    Json ws = Json::parse(w.body());
    ws_id = ws["id"];
    project_id = ws["workspace_projects"][0]["id"];
  }

  // Static and given the routes explicitly, so it serves the workspace handler during construction
  // and also handlers a test builds for itself.
  static http::RecordingResponseWriter Call(const std::map<std::string, http::Handler>& routes,
                                            const std::string& op, const base::Context& ctx,
                                            const std::string& id, const std::string& body,
                                            const std::string& query = "") {
    return testing::CallRoute(routes, op, ctx, {.id = id, .body = body, .query = query});
  }
  http::RecordingResponseWriter S(const std::string& op, const std::string& id = "",
                                  const std::string& body = "", const std::string& query = "",
                                  const std::string& who = "a") {
    return Call(sessions->Handlers(), op, As(who), id, body, query);
  }
  // Keys in `extra` are merged over the two ids, so a row can add a field or replace an id:
  // {"workspace_project_id": "wsp_x"} gives a body with the real workspace and an unknown project.
  Json CreateBody(Json extra = Json::object()) {
    Json b{{"workspace_id", ws_id}, {"workspace_project_id", project_id}};
    b.update(extra);
    return b;
  }
};

// Runs git in `dir`; fails the test when it does not succeed.
std::string Git(const std::string& dir, std::vector<std::string> args) {
  // The identity is passed on the command line because a commit fails on a machine where git has
  // no user name and email configured.
  std::vector<std::string> argv = {
      "git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.test"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv});
  // Two failures are told apart: `r` is empty when the command could not be run, and holds git's
  // own stderr when git ran and exited with an error.
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
  return r ? std::string(base::Trimmed(r->out)) : "";
}

// The answer is git's exit status: show-ref with --verify needs the full ref name, hence the
// refs/heads/ prefix, and does not match on a partial name. A git that cannot be run also counts
// as false.
bool BranchExists(const std::string& repo, const std::string& branch) {
  auto r = base::RunCommand(
      base::Context::Background(),
      {.argv = {"git", "-C", repo, "show-ref", "--verify", "--quiet", "refs/heads/" + branch}});
  return r && r->status.Success();
}

// A workspace over a real repository with one commit on "main", served
// without an environment provider, so worktrees are made by local git.
struct RepoHarness : SessionHarness {
  // The base constructor has already run, so project_path is an initialised repository. The empty
  // commit gives HEAD something a worktree can be checked out from, and the forced rename makes
  // the branch "main" whatever git's configured initial branch is.
  RepoHarness() {
    Git(project_path, {"commit", "-q", "--allow-empty", "-m", "first"});
    Git(project_path, {"branch", "-M", "main"});
  }
};

// The rows pin how a stored override is read: surrounding blanks are trimmed but case is not
// folded. So " enabled " turns worktrees on against a default of off (201), while "Enabled" is not
// recognised and falls back to that default (409). An empty override behaves like "inherit".
TEST(SessionHandlerTest, WorkspaceOverrideAgainstTheApplicationDefault) {
  struct Case {
    bool app_default;
    std::string stored_override;  // written as stored, so unnormalised values reach the rule
    int status;
  } cases[] = {
      {true, "inherit", 201},  {false, "inherit", 409}, {true, "disabled", 409},
      {false, "enabled", 201}, {true, "", 201},         {false, "", 409},
      {false, "Enabled", 409}, {true, "Disabled", 201}, {false, " enabled ", 201},
  };
  // Each row gets its own harness because the application default and the override are both stored
  // and would carry over into the next row.
  for (const auto& c : cases) {
    SessionHarness h;
    UpdateAppConfigRequest cfg;
    cfg.worktrees_enabled_default = c.app_default;
    ASSERT_TRUE(h.store->UpdateAppConfig(h.f.ctx, cfg));
    // Written with SQL and not through an endpoint, so the value reaches the policy check exactly
    // as the row spells it.
    h.f.Exec("UPDATE workspaces SET worktree_policy_override = ? WHERE id = ?",
             {c.stored_override, h.ws_id});
    // The path differs from the project's own, so this asks for a linked session. That is enough
    // to bring the policy into play, even though no new worktree is requested with
    // create_worktree.
    auto w =
        h.S("CreateSession", "", h.CreateBody({{"worktree_path", h.f.MakeDir("adopted")}}).dump());
    const std::string label = std::string(c.app_default ? "default on" : "default off") +
                              ", override '" + c.stored_override + "'";
    ASSERT_EQ(w.status(), c.status) << label << ": " << w.body();
    if (c.status == 409) {
      EXPECT_EQ(Json::parse(w.body())["error"], "worktree session creation is disabled by policy")
          << label;
    }
    // A session without a worktree is never subject to the policy.
    EXPECT_EQ(h.S("CreateSession", "", h.CreateBody().dump()).status(), 200) << label;
  }
}

// Worktree sessions, new or adopted, get "default_branch" when the request names no baseline, and
// " head " is stored trimmed as "head". A default session drops even a valid baseline, so its
// answer carries none.
TEST(SessionHandlerTest, BaselineStoredForWorktreeSessionsOnly) {
  RepoHarness h;
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string baseline;  // "" for none in the answer
  } cases[] = {
      {"new worktree without a baseline", h.CreateBody({{"create_worktree", true}}), 201,
       "default_branch"},
      {"new worktree from head",
       h.CreateBody({{"create_worktree", true}, {"worktree_baseline", " head "}}), 201, "head"},
      {"adopted path without a baseline", h.CreateBody({{"worktree_path", h.f.MakeDir("adopt")}}),
       201, "default_branch"},
      {"default session", h.CreateBody(), 200, ""},
      {"default session asking for head", h.CreateBody({{"worktree_baseline", "head"}}), 200, ""},
  };
  for (const auto& c : cases) {
    auto w = h.S("CreateSession", "", c.body.dump());
    ASSERT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    Json j = Json::parse(w.body());
    // The "" fallback makes a missing key compare equal to the empty baseline in the table.
    EXPECT_EQ(j.value("worktree_baseline", ""), c.baseline) << c.name;
    // What the answer says is what was stored.
    auto stored = h.S("GetSession", j["id"]);
    ASSERT_EQ(stored.status(), 200) << c.name;
    EXPECT_EQ(Json::parse(stored.body()).value("worktree_baseline", ""), c.baseline) << c.name;
  }
}

TEST(SessionHandlerTest, CreateLogsTheRequestedPathOrTheNewWorktree) {
  RepoHarness h;
  log::testing::ScopedCapture capture;
  // The harness's handler took its logger before the capture began, so a second handler is built
  // here, while the capture is active, over the same store.
  auto sessions = NewSessionHandler(h.store, h.ports, log::Default());
  auto call = [&](const Json& body) {
    return SessionHarness::Call(sessions->Handlers(), "CreateSession", As("a"), "", body.dump());
  };
  ASSERT_EQ(call(h.CreateBody({{"worktree_path", h.project_path}})).status(), 200);
  ASSERT_EQ(call(h.CreateBody({{"create_worktree", true}})).status(), 201);
  std::vector<log::Record> records;
  // Keeps just the records of the create endpoint; both messages asserted below share this prefix,
  // so other log output does not upset the count.
  for (const log::Record& r : capture.handler->Records()) {
    if (r.message.starts_with("session create request")) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "session create request reused default session");
  // The keys are compared as one joined string, so their order is pinned as well as their
  // presence. The reuse record carries the path the caller asked for; the record of a new worktree
  // carries the path, branch and baseline that were actually made.
  EXPECT_EQ(log::testing::Keys(records[0]),
            "workspace_id,workspace_project_id,session_id,session_kind,create_worktree,"
            "requested_worktree_path");
  EXPECT_EQ(log::testing::Attr(records[0], "requested_worktree_path")->string(), h.project_path);
  EXPECT_EQ(records[1].message, "session create request created session");
  EXPECT_EQ(log::testing::Keys(records[1]),
            "workspace_id,workspace_project_id,session_id,session_kind,create_worktree,"
            "worktree_path,worktree_branch,worktree_baseline");
  // New worktrees go in a sibling directory named after the repository: for a project at /x/repo
  // the first one is /x/repo.worktrees/worktree-session-1, and its branch ends in the same name.
  EXPECT_EQ(log::testing::Attr(records[1], "worktree_path")->string(),
            h.project_path + ".worktrees/worktree-session-1");
  EXPECT_EQ(log::testing::Attr(records[1], "worktree_branch")->string(),
            "velmora/worktrees/worktree-session-1");
  EXPECT_EQ(log::testing::Attr(records[1], "worktree_baseline")->string(), "default_branch");
  EXPECT_TRUE(log::testing::Attr(records[1], "create_worktree")->boolean());
}

// The cleanup without a provider runs git itself, on a real repository.
TEST(SessionHandlerTest, LocalCleanupRemovesTheWorktreeAndOnRequestTheBranch) {
  struct Case {
    std::string name, body;
    bool branch_left;
    Json want;
  } cases[] = {
      {"remove the branch too", R"({"remove_branch":true})", false,
       Json{{"worktree_removed", true}, {"branch_removed", true}, {"branch_kept", false}}},
      {"keep the branch", R"({"remove_branch":false})", true,
       Json{{"worktree_removed", true}, {"branch_removed", false}, {"branch_kept", true}}},
      {"no body keeps the branch", "", true,
       Json{{"worktree_removed", true}, {"branch_removed", false}, {"branch_kept", true}}},
  };
  for (const auto& c : cases) {
    // A new repository per row keeps the number at 1, which the exact path and branch checks below
    // rely on.
    RepoHarness h;
    auto made = h.S("CreateSession", "", h.CreateBody({{"create_worktree", true}}).dump());
    ASSERT_EQ(made.status(), 201) << c.name << ": " << made.body();
    const Json s = Json::parse(made.body());
    const std::string path = s["worktree_path"], branch = s["worktree_branch"];
    ASSERT_EQ(path, h.project_path + ".worktrees/worktree-session-1");
    ASSERT_EQ(branch, "velmora/worktrees/worktree-session-1");
    ASSERT_TRUE(std::filesystem::is_directory(path)) << c.name;
    ASSERT_TRUE(BranchExists(h.project_path, branch)) << c.name;

    auto w = h.S("CleanupSessionWorktree", s["id"], c.body);
    ASSERT_EQ(w.status(), 200) << c.name << ": " << w.body();
    Json j = Json::parse(w.body());
    EXPECT_EQ(j["session_id"], s["id"]);
    // The id differs per run, so it is checked on its own and removed; the rest must then equal
    // the expected flags exactly, and an extra field would fail the row.
    j.erase("session_id");
    EXPECT_EQ(j, c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    EXPECT_EQ(BranchExists(h.project_path, branch), c.branch_left) << c.name;
    // A missing directory is not proof enough, because git keeps its own record of a worktree
    // until it is removed or pruned. The path must be gone from that list too.
    EXPECT_EQ(Git(h.project_path, {"worktree", "list", "--porcelain"}).find(path),
              std::string::npos)
        << c.name;
    // The session record stays; a second cleanup finds no worktree to remove.
    EXPECT_EQ(h.S("GetSession", s["id"]).status(), 200) << c.name;
    EXPECT_EQ(h.S("CleanupSessionWorktree", s["id"], c.body).status(), 409) << c.name;
  }
}

// A stored worktree path or branch that looks like an option reaches git as
// an operand only, so it can neither force a removal nor change the command.
TEST(SessionHandlerTest, LocalCleanupNeverPassesPathsAsOptions) {
  // One real worktree serves every row. That works because each row must fail and leave the
  // directory, the untracked file and the branch in place for the next one.
  RepoHarness h;
  auto made = h.S("CreateSession", "", h.CreateBody({{"create_worktree", true}}).dump());
  ASSERT_EQ(made.status(), 201) << made.body();
  const std::string real = Json::parse(made.body())["worktree_path"];
  // A dirty worktree: only "--force" could remove it.
  std::ofstream(real + "/dirty.txt") << "x";
  struct Case {
    std::string kind, path, branch;
  } cases[] = {
      {"linked_worktree", "--force", ""},
      {"linked_worktree", "-f", ""},
      // A default session skips the worktree removal and goes straight to the branch.
      {"default", real, "--force"},
      {"default", real, "-D"},
  };
  for (const auto& c : cases) {
    const std::string id = "sess_opt";
    // Only this session may be the project's default one.
    h.f.Exec("DELETE FROM sessions WHERE workspace_id = ?", {h.ws_id});
    // The session is written straight to the database because the create endpoint picks paths and
    // branches itself or adopts a given path; this way option-like values reach the cleanup
    // unchanged.
    h.f.AddSession(id, h.ws_id, h.project_id, c.kind, "2025-03-01T09:00:00Z");
    h.f.Exec("UPDATE sessions SET worktree_path = ?, worktree_branch = ? WHERE id = ?",
             {c.path, c.branch, id});
    auto w = h.S("CleanupSessionWorktree", id, R"({"remove_branch":true})");
    // A 409 alone could come after a partial removal, so the checks that follow confirm that the
    // worktree, its untracked file and its branch have all survived.
    EXPECT_EQ(w.status(), 409) << c.path << " / " << c.branch << ": " << w.body();
    EXPECT_TRUE(std::filesystem::is_directory(real)) << c.path;
    EXPECT_TRUE(std::filesystem::exists(real + "/dirty.txt")) << c.path;
    EXPECT_TRUE(BranchExists(h.project_path, "velmora/worktrees/worktree-session-1")) << c.path;
  }
}

// A default session shows its trimmed name, or "Main session" without one. A linked session tries
// the branch, then the name unless it is generic, then the last path element, then "Worktree". For
// example "  Linked   WORKTREE " is generic despite its case and spacing, so the path /w/wt-3
// gives "wt-3"; the path "/" has no last element and gives "Worktree".
TEST(SessionHandlerTest, DisplayNames) {
  struct Case {
    std::string kind, name, branch, path, want;
  } cases[] = {
      {"default", " Mine ", "", "", "Mine"},
      {"default", "", "", "/x", "Main session"},
      {"linked_worktree", "Named", " feat ", "/w/x", "feat"},
      {"linked_worktree", "Named", "", "/w/x", "Named"},
      {"linked_worktree", "  Linked   WORKTREE ", "", "/w/wt-3", "wt-3"},
      {"linked_worktree", "worktree session", "", "", "Worktree"},
      {"linked_worktree", "", "", "/", "Worktree"},
  };
  for (const auto& c : cases) {
    Session s{.session_kind = c.kind, .worktree_path = c.path, .worktree_branch = c.branch};
    s.name = c.name;
    EXPECT_EQ(resolveSessionDisplayName(s), c.want) << c.kind << "/" << c.name;
  }
}

// The rows run in order against one harness, and the linked session made by "other path" does not
// affect the rest, which are refused. "HEAD" and a blank baseline are errors: the value is matched
// by case, and blank is not taken as absent. A project id of one space, by contrast, counts as
// missing.
TEST(SessionHandlerTest, CreateTable) {
  SessionHarness h;
  const std::string other = h.f.MakeDir("elsewhere");
  struct Case {
    std::string name;
    Json body;
    int status;
    // Read by status: the session_kind for a success, the exact error text for 400 and above.
    std::string kind_or_error;
  } cases[] = {
      {"reuses the default", h.CreateBody(), 200, "default"},
      {"same path reuses the default", h.CreateBody({{"worktree_path", h.project_path + "/"}}), 200,
       "default"},
      {"other path", h.CreateBody({{"worktree_path", other}}), 201, "linked_worktree"},
      {"HEAD", h.CreateBody({{"worktree_baseline", "HEAD"}}), 400,
       "worktree_baseline must be one of [default_branch, head]"},
      {"main", h.CreateBody({{"worktree_baseline", "main"}}), 400,
       "worktree_baseline must be one of [default_branch, head]"},
      {"blank", h.CreateBody({{"worktree_baseline", "  "}}), 400,
       "worktree_baseline must be one of [default_branch, head]"},
      {"no project", Json{{"workspace_id", h.ws_id}, {"workspace_project_id", " "}}, 400,
       "workspace_project_id is required"},
      {"no workspace", Json{{"workspace_project_id", "x"}}, 400, "workspace_id is required"},
      {"unknown project", h.CreateBody({{"workspace_project_id", "wsp_x"}}), 404,
       "workspace project not found"},
      {"bad type", h.CreateBody({{"create_worktree", "yes"}}), 400, "invalid request body"},
  };
  // Set by the first row that answers with the default session; later default rows must return the
  // same id, which shows reuse and not a second default. The row with a trailing slash relies on
  // the path being normalised before it is compared with the project's.
  std::string default_id;
  for (const auto& c : cases) {
    auto w = h.S("CreateSession", "", c.body.dump());
    ASSERT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    Json j = Json::parse(w.body());
    if (c.status >= 400) {
      EXPECT_EQ(j["error"], c.kind_or_error) << c.name;
      continue;
    }
    EXPECT_EQ(j["session_kind"], c.kind_or_error) << c.name;
    if (c.kind_or_error == "default") {
      if (default_id.empty()) default_id = j["id"];
      EXPECT_EQ(j["id"], default_id) << c.name;
    } else {
      EXPECT_EQ(j["worktree_path"], other);
      // An adopted directory was not created by the handler, so no branch is known and the key is
      // left out of the answer instead of being sent empty.
      EXPECT_FALSE(j.contains("worktree_branch"));
    }
  }
}

// Two sessions exist: the bootstrap's default and the one adopted here. Leaving the parameter out
// lists both, as "true" does, while "false" leaves one. A value such as "yes" is refused with 400
// and not read as false.
TEST(SessionHandlerTest, ListInactiveWorktreesIsAStrictBoolean) {
  SessionHarness h;
  ASSERT_EQ(h.S("CreateSession", "", h.CreateBody({{"worktree_path", h.f.MakeDir("wt")}}).dump())
                .status(),
            201);
  struct Case {
    std::string query;
    int status;
    size_t count;
  } cases[] = {{"", 200, 2},
               {"list_inactive_worktrees=true", 200, 2},
               {"list_inactive_worktrees=false", 200, 1},
               {"list_inactive_worktrees=yes", 400, 0}};
  for (const auto& c : cases) {
    auto w = h.S("ListSessions", "", "", c.query);
    ASSERT_EQ(w.status(), c.status) << c.query << w.body();
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(w.body()).size(), c.count) << c.query;
    }
  }
  // A caller without access to the workspace gets an empty list with no sessions of others in it,
  // whereas reading one of them by id answers 403.
  EXPECT_EQ(Json::parse(h.S("ListSessions", "", "", "", "b").body()).size(), 0u);
}

// The scripted runner gives the same conflict to each create call, so no number can succeed. The
// handler has to ask again with a new sequence number and, after five, answer 409 instead of
// looping on.
TEST(SessionHandlerTest, FiveConflictsGiveUpWithFiveNumbers) {
  SessionHarness h;
  auto conn = std::make_shared<execprovider::testing::ScriptedConn>();
  // The probe has to report a project that can hold worktrees, so that the request gets as far as
  // git/worktree/create.
  conn->replies["project/probe"] = Json{{"ok", true}, {"project", {{"can_worktrees", true}}}};
  conn->replies["git/worktree/create"] =
      Json{{"ok", false}, {"error", "taken"}, {"error_code", "sequence_conflict"}};
  h.sessions = NewSessionHandler(
      h.store, h.ports, log::Default(),
      std::make_shared<execprovider::Local>(execprovider::testing::ResolveOnly({{"local", conn}})));
  auto w = h.S("CreateSession", "", h.CreateBody({{"create_worktree", true}}).dump());
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(Json::parse(w.body())["error"], "worktree sequence conflict");
  // A set drops repeats, so a size of five needs five different numbers; retrying with the same
  // number would leave just one.
  std::set<int64_t> numbers;
  for (const auto& call : conn->calls) {
    if (call.method != "git/worktree/create") continue;
    numbers.insert(call.params["sequence"].get<int64_t>());
    EXPECT_EQ(call.params["branch_prefix"], "velmora/worktrees/");
    EXPECT_EQ(call.params["lease"]["reason"], "git_worktree_create") << call.params.dump();
  }
  EXPECT_EQ(numbers.size(), 5u);
}

// The order matters: the 403 for account "b" is checked while the session still exists, since
// after the delete even its owner gets 404.
TEST(SessionHandlerTest, DeleteHidesTheSession) {
  SessionHarness h;
  auto made = h.S("CreateSession", "", h.CreateBody({{"worktree_path", h.f.MakeDir("wt")}}).dump());
  ASSERT_EQ(made.status(), 201);
  const std::string id = Json::parse(made.body())["id"];
  EXPECT_EQ(h.S("GetSession", id).status(), 200);
  EXPECT_EQ(h.S("GetSession", id, "", "", "b").status(), 403);
  EXPECT_EQ(h.S("DeleteSession", id).status(), 204);
  auto gone = h.S("GetSession", id);
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(Json::parse(gone.body())["error"], "session not found");
}

// Two requests race to make the same default session. One stores it and answers 201; the other
// must come back with that stored session and 200, not with a uniqueness error.
TEST(SessionHandlerTest, ConcurrentDefaultCreatesShareOneSession) {
  SessionHarness h;
  // Remove the bootstrap's main session so both requests try to make it.
  h.f.Exec("DELETE FROM sessions WHERE workspace_id = ?", {h.ws_id});
  const std::string body = h.CreateBody().dump();
  http::RecordingResponseWriter a, b;
  // Both threads use this one route map and handler, while each has its own request and response
  // writer. The writers are read after both joins.
  auto routes = h.sessions->Handlers();
  auto run = [&](http::RecordingResponseWriter& w) {
    http::Request r;
    r.body = body;
    r.context = As("a");
    routes.at("CreateSession")(w, r);
  };
  std::thread t1([&] { run(a); });
  std::thread t2([&] { run(b); });
  t1.join();
  t2.join();
  // Either thread may win, so the statuses are compared without regard to order; equal ids then
  // show that both answers name one session.
  std::multiset<int> statuses{a.status(), b.status()};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << a.body() << b.body();
  EXPECT_EQ(Json::parse(a.body())["id"], Json::parse(b.body())["id"]);
}

// Replaces the base handler with one whose provider resolves "local" to a scripted connection. The
// project probe is answered here; a test adds replies for the git methods it expects before
// sending its request.
struct RunnerHarness : SessionHarness {
  std::shared_ptr<execprovider::testing::ScriptedConn> conn =
      std::make_shared<execprovider::testing::ScriptedConn>();
  RunnerHarness() {
    conn->replies["project/probe"] = Json{{"ok", true}, {"project", {{"can_worktrees", true}}}};
    sessions = NewSessionHandler(store, ports, log::Default(),
                                 std::make_shared<execprovider::Local>(
                                     execprovider::testing::ResolveOnly({{"local", conn}})));
  }
  // Returns the parameters of the matching calls in the order they were made. Filtering by method
  // keeps probes and other runner traffic out of the counts.
  std::vector<Json> CallsOf(const std::string& method) {
    std::vector<Json> out;
    for (const auto& c : conn->calls) {
      if (c.method == method) out.push_back(c.params);
    }
    return out;
  }
};

// The flags in the answer follow what the runner reports, not what was asked for. In "default with
// a branch" the runner says ok but does not confirm removed_branch, so the result is 409. When it
// refuses without an error text, its error_code is the message, here "busy".
TEST(SessionHandlerTest, CleanupThroughTheRunner) {
  struct Case {
    std::string name, kind, branch, body;
    Json reply;
    int status;
    Json want;  // the answer's flags, or the error text
  } cases[] = {
      {"linked, branch removed", "linked_worktree", "b1", R"({"remove_branch":true})",
       Json{{"ok", true}, {"removed_worktree", true}, {"removed_branch", true}}, 200,
       Json{{"worktree_removed", true}, {"branch_removed", true}, {"branch_kept", false}}},
      {"linked, no body keeps the branch", "linked_worktree", "b1", "",
       Json{{"ok", true}, {"removed_worktree", true}}, 200,
       Json{{"worktree_removed", true}, {"branch_removed", false}, {"branch_kept", true}}},
      {"default with a branch", "default", "b1", R"({"remove_branch":true})", Json{{"ok", true}},
       409, "runner did not remove requested branch"},
      {"runner refuses", "linked_worktree", "", "", Json{{"ok", false}, {"error_code", "busy"}},
       409, "busy"},
      {"bad body", "linked_worktree", "", "[", Json{{"ok", true}}, 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    RunnerHarness h;
    h.conn->replies["git/worktree/remove"] = c.reply;
    const std::string id = "sess_c";
    // The bootstrap's default session has to go first, since a project may have just one and some
    // rows insert their own.
    h.f.Exec("DELETE FROM sessions WHERE workspace_id = ?", {h.ws_id});
    h.f.AddSession(id, h.ws_id, h.project_id, c.kind, "2025-03-01T09:00:00Z");
    h.f.Exec("UPDATE sessions SET worktree_branch = ? WHERE id = ?", {c.branch, id});
    auto w = h.S("CleanupSessionWorktree", id, c.body);
    ASSERT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    Json j = Json::parse(w.body());
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.want) << c.name;
      continue;
    }
    j.erase("session_id");
    EXPECT_EQ(j, c.want) << c.name;
    auto calls = h.CallsOf("git/worktree/remove");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0]["lease"]["reason"], "git_worktree_remove");
    // The update above sets the branch alone, so this is the path AddSession gave the row; the
    // runner must receive the stored path.
    EXPECT_EQ(calls[0]["worktree_path"], "/tmp/" + id);
  }
}

// The runner reports a worktree as made, but the session insert then fails. The handler must
// answer 500 and undo the runner's work, or a directory and branch would be left with no session
// pointing to them. The trigger is added after the harness is built, because the bootstrap itself
// has to insert a session.
TEST(SessionHandlerTest, AWorktreeWhoseSessionIsNotStoredIsRemoved) {
  RunnerHarness h;
  h.conn->replies["git/worktree/create"] =
      Json{{"ok", true},
           {"sequence", 1},
           {"worktree_path", "/nowhere/wt-1"},
           {"branch_name", "velmora/worktrees/worktree-session-1"},
           {"baseline", "default_branch"}};
  h.conn->replies["git/worktree/remove"] = Json{{"ok", true}, {"removed_worktree", true}};
  // Every session insert now fails, as a broken disk would make it.
  h.f.Exec(
      "CREATE TRIGGER no_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk "
      "gone'); END");
  auto w = h.S("CreateSession", "", h.CreateBody({{"create_worktree", true}}).dump());
  EXPECT_EQ(w.status(), 500) << w.body();
  auto removed = h.CallsOf("git/worktree/remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["worktree_path"], "/nowhere/wt-1");
  // The branch came into being together with the worktree, so the undo asks for both to be
  // removed, unlike a cleanup request without a body, which keeps the branch.
  EXPECT_EQ(removed[0]["remove_branch"], true);
}

}  // namespace
}  // namespace velmora::api
