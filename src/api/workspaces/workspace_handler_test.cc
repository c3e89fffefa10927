/*
 * Drives the workspace and start-up endpoints in process and compares their statuses and JSON
 * answers, with a fixture's store underneath. WorkspaceHarness ties the fixture, the handler and
 * its route map together; tests create workspaces through the bootstrap endpoint and pass the
 * returned id to the other routes. Replacing the handler keeps the store, so ids made earlier stay
 * valid under a new throttle or provider. Where the endpoints cannot set up or show a state, tests
 * use SQL, the store or its ports directly.
 */
#include "api/workspaces/workspace_handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workspaces/startup_handler.h"
#include "base/http/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

using testing::As;

// Member order matters: each initializer uses members declared above it, so the fixture must come
// first and the route map last.
struct WorkspaceHarness {
  testing::StoreFixture f;
  // The deleter does nothing because the fixture's own pointer still manages the store; a normal
  // shared_ptr would delete it a second time.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  WorkspaceStorePorts ports = WorkspaceStorePortsOf(SQLiteStorePorts(*f.store));
  std::shared_ptr<WorkspaceHandler> handler = NewWorkspaceHandler({.store = store, .ports = ports});
  std::map<std::string, http::Handler> routes = handler->Handlers();

  // A handler over the same store with `deps` (the store and its ports
  // filled in).
  void Use(WorkspaceHandlerDeps deps) {
    deps.store = store;
    deps.ports = ports;
    handler = NewWorkspaceHandler(std::move(deps));
    // The old map's endpoints hold the former handler, so without a rebuild calls would still
    // reach that one.
    routes = handler->Handlers();
  }

  // Only "a" and "b" get accounts. The list test also calls as "c", which has none and sees an
  // empty list.
  WorkspaceHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
  }

  // The operation name selects the route, so reads and deletes are sent as POST here too.
  http::RecordingResponseWriter Call(const std::string& op, const base::Context& ctx,
                                     const std::string& id = "", const std::string& body = "",
                                     const std::string& query = "") {
    return testing::CallRoute(routes, op, ctx,
                              {.method = "POST", .id = id, .body = body, .query = query});
  }

  // A workspace bootstrapped for `tag` from a new folder `name`.
  std::string Bootstrap(const std::string& tag, const std::string& name) {
    auto w = Call("BootstrapWorkspace", As(tag), "", Json{{"path", f.MakeDir(name)}}.dump());
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns the id.
    EXPECT_EQ(w.status(), 200) << w.body();
    return Json::parse(w.body())["id"].get<std::string>();
  }
};

// Keeps the order of the answer, so a caller that compares with a fixed list has to sort first.
std::vector<std::string> Names(const std::string& body) {
  std::vector<std::string> out;
  const Json list = Json::parse(body);
  for (const auto& ws : list) out.push_back(ws["name"]);
  return out;
}

TEST(WorkspaceHandlerTest, ListShowsOnlyTheCallersWorkspacesFilteredByQuery) {
  WorkspaceHarness h;
  h.Bootstrap("a", "alpha");
  h.Bootstrap("a", "beta");
  h.Bootstrap("b", "gamma");
  // The encoded query "%20%20" is two spaces and filters nothing, "ALP" finds "alpha" despite its
  // case, and "gamma" exists but belongs to "b", so "a" gets no match for it.
  struct Case {
    std::string who, query;
    std::vector<std::string> names;  // sorted
  } cases[] = {
      {"a", "", {"alpha", "beta"}},
      {"a", "q=%20%20", {"alpha", "beta"}},
      {"a", "q=ALP", {"alpha"}},
      {"a", "q=files", {"alpha", "beta"}},  // matches the project paths only
      {"a", "q=gamma", {}},
      {"b", "", {"gamma"}},
      {"c", "", {}},
  };
  for (const auto& c : cases) {
    auto w = h.Call("ListWorkspaces", As(c.who), "", "", c.query);
    ASSERT_EQ(w.status(), 200) << c.who << c.query;
    // An empty list must still be an array: iterating a JSON null also yields nothing, so the name
    // comparison alone would accept null.
    EXPECT_TRUE(Json::parse(w.body()).is_array()) << w.body();
    auto names = Names(w.body());
    std::ranges::sort(names);
    EXPECT_EQ(names, c.names) << c.who << " " << c.query;
  }
}

TEST(WorkspaceHandlerTest, RoutesWithAnIdCheckTheCaller) {
  WorkspaceHarness h;
  const std::string id = h.Bootstrap("a", "alpha");
  // An empty id is refused as missing, while two blanks count as an id that is looked up and not
  // found. An id that exists but belongs to someone else gives 403 rather than 404.
  struct Case {
    std::string op, who, id;
    int status;
    std::string error;
  } cases[] = {
      {"GetWorkspace", "a", "", 400, "workspace id is required"},
      {"GetWorkspace", "a", "  ", 404, "workspace not found"},
      {"GetWorkspace", "a", "ws_missing", 404, "workspace not found"},
      {"GetWorkspace", "b", id, 403, "workspace access denied"},
      {"DeleteWorkspace", "b", id, 403, "workspace access denied"},
      {"TouchWorkspace", "b", id, 403, "workspace access denied"},
      {"GetLastSession", "b", id, 403, "workspace access denied"},
  };
  for (const auto& c : cases) {
    auto w = h.Call(c.op, As(c.who), c.id);
    EXPECT_EQ(w.status(), c.status) << c.op << " " << c.who;
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.op;
  }
  // The refused delete by "b" must have left the workspace in place, as the owner still reads it
  // with its one project.
  auto got = h.Call("GetWorkspace", As("a"), id);
  ASSERT_EQ(got.status(), 200);
  EXPECT_EQ(Json::parse(got.body())["workspace_projects"].size(), 1u);
  auto last = h.Call("GetLastSession", As("a"), id);
  EXPECT_EQ(last.status(), 200) << last.body();  // the bootstrap made a main session
  // Removing the sessions by SQL leaves the workspace itself, so the 404 below comes from the
  // missing session and not from a missing workspace.
  h.f.Exec("DELETE FROM sessions WHERE workspace_id = ?", {id});
  auto none = h.Call("GetLastSession", As("a"), id);
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(Json::parse(none.body())["error"], "no sessions found");
  // Deletion comes last because the calls above need the workspace; the read after it shows that
  // it is gone.
  EXPECT_EQ(h.Call("DeleteWorkspace", As("a"), id).status(), 204);
  EXPECT_EQ(h.Call("GetWorkspace", As("a"), id).status(), 404);
}

TEST(WorkspaceHandlerTest, BootstrapErrors) {
  WorkspaceHarness h;
  const std::string file = (h.f.dir / "files" / "plain.txt").string();
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // calls. Without it the "a file" row would answer that the path does not exist.
  std::ofstream(file) << "x";
  // The rows also fix the order of the checks. A relative path without an identity gives 401, so
  // the caller is checked before the form of the path, and a blank path is reported as required
  // rather than as not absolute.
  struct Case {
    std::string name;
    base::Context ctx;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"empty body", As("a"), "", 400, "invalid request body"},
      {"no identity", base::Context::Background(), R"({"path":"/"})", 401,
       "authentication required"},
      {"blank path", As("a"), R"({"path":"  "})", 400, "path is required"},
      {"missing", As("a"), Json{{"path", file + "-gone"}}.dump(), 404, "path does not exist"},
      {"a file", As("a"), Json{{"path", file}}.dump(), 400, "path must be a directory"},
      // Paths the server would resolve against its own directory or home.
      {"relative", As("a"), R"({"path":"projects/app"})", 400, "path must be absolute"},
      {"home", As("a"), R"({"path":"~/projects/app"})", 400, "path must be absolute"},
      {"dot", As("a"), R"({"path":" ./app"})", 400, "path must be absolute"},
      {"relative, no identity", base::Context::Background(), R"({"path":"app"})", 401,
       "authentication required"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("BootstrapWorkspace", c.ctx, "", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.name;
  }
}

TEST(WorkspaceHandlerTest, AttachProjects) {
  WorkspaceHarness h;
  const std::string id = h.Bootstrap("a", "alpha");
  const std::string beta = h.f.MakeDir("beta");
  const std::string file = (h.f.dir / "files" / "plain.txt").string();
  std::ofstream(file) << "x";
  // Rows run in order on one workspace: the second is a duplicate only because the first attached
  // the folder. Its trailing slash is dropped, so the answer lists the same spelling as before.
  struct Case {
    std::string name, who, id, body;
    int status;
    Json want;  // the error text, or the two path lists
  } cases[] = {
      {"new folder", "a", id, Json{{"path", beta}}.dump(), 200,
       Json{{"attached_paths", {beta}}, {"duplicate_paths", Json::array()}}},
      {"the same folder again", "a", id, Json{{"path", beta + "/"}}.dump(), 200,
       Json{{"attached_paths", Json::array()}, {"duplicate_paths", {beta}}}},
      {"other caller", "b", id, Json{{"path", beta}}.dump(), 403, "workspace access denied"},
      {"unknown workspace", "a", "ws_missing", Json{{"path", beta}}.dump(), 404,
       "workspace not found"},
      {"empty body", "a", id, "", 400, "invalid request body"},
      {"blank path", "a", id, R"({"path":"  "})", 400, "path is required"},
      {"missing path", "a", id, Json{{"path", beta + "-gone"}}.dump(), 404, "path does not exist"},
      {"a file", "a", id, Json{{"path", file}}.dump(), 400, "path must be a directory"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("AttachWorkspaceProjects", As(c.who), c.id, c.body);
    // Stops the test on a wrong status, since an error body lacks the lists read below and later
    // rows build on earlier ones.
    ASSERT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    Json j = Json::parse(w.body());
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.want) << c.name;
      continue;
    }
    EXPECT_EQ(j["attached_paths"], c.want["attached_paths"]) << c.name;
    EXPECT_EQ(j["duplicate_paths"], c.want["duplicate_paths"]) << c.name;
    EXPECT_EQ(j["workspace"]["id"], id) << c.name;
    // Both successful rows expect two projects, the bootstrapped one and beta; a duplicate that
    // was added again would make three.
    EXPECT_EQ(j["workspace"]["workspace_projects"].size(), 2u) << c.name;
  }
  // The attached project is stored, not only answered.
  auto got = h.Call("GetWorkspace", As("a"), id);
  ASSERT_EQ(got.status(), 200);
  const Json stored = Json::parse(got.body());
  std::vector<std::string> paths;
  for (const auto& p : stored["workspace_projects"]) paths.push_back(p["path"]);
  std::ranges::sort(paths);
  // MakeDir is called again just for alpha's path, so it has to return the same path for a folder
  // that already exists.
  EXPECT_EQ(paths, (std::vector<std::string>{h.f.MakeDir("alpha"), beta}));
}

TEST(WorkspaceHandlerTest, WorktreePolicyValues) {
  WorkspaceHarness h;
  const std::string id = h.Bootstrap("a", "alpha");
  // A missing field fails as a bad value, while a number in its place fails as a bad body. Blanks
  // around a value are trimmed before it is stored, but "Enabled" is refused because case counts.
  struct Case {
    std::string body;
    int status;
    std::string stored_or_error;
  } cases[] = {
      {R"({"worktree_policy_override":" enabled "})", 200, "enabled"},
      {R"({"worktree_policy_override":"disabled"})", 200, "disabled"},
      {R"({"worktree_policy_override":"Enabled"})", 400,
       "worktree_policy_override must be one of [inherit, enabled, disabled]"},
      {R"({})", 400, "worktree_policy_override must be one of [inherit, enabled, disabled]"},
      {R"({"worktree_policy_override":3})", 400, "invalid request body"},
      {"{", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("UpdateWorktreePolicy", As("a"), id, c.body);
    ASSERT_EQ(w.status(), c.status) << c.body << ": " << w.body();
    Json j = Json::parse(w.body());
    // The last column holds the stored value for a 200 row and the error text for the others.
    EXPECT_EQ(c.status == 200 ? j["worktree_policy_override"] : j["error"], c.stored_or_error);
  }
}

TEST(WorkspaceHandlerTest, TouchIsThrottledPerWorkspace) {
  WorkspaceHarness h;
  const std::string id = h.Bootstrap("a", "alpha");
  auto now = std::chrono::system_clock::now();
  // The throttle's clock reads this variable by reference, so assigning to it moves time without
  // sleeping.
  auto clock_now = now;
  // No background group is given, so the write happens on the calling thread and can be read back
  // as soon as the call returns.
  h.Use({.throttle = std::make_shared<WorkspaceAccessThrottle>(std::chrono::minutes(5),
                                                               [&] { return clock_now; })});
  auto accessed = [&] { return h.f.store->GetWorkspace(h.f.ctx, id)->last_accessed_at.instant(); };
  // Mark the row as old, so a real write is visible.
  h.f.Exec("UPDATE workspaces SET last_accessed_at = '2020-01-01T00:00:00Z' WHERE id = ?", {id});
  // Read back through the store, so later comparisons are between two values that went through the
  // same conversion.
  const auto old = accessed();
  // The last step sits exactly on the window's edge: five minutes after the touch allowed at 0 it
  // may write again. It also shows that a refused touch does not restart the window, since only
  // four minutes have passed since the one at minute 1.
  struct Step {
    std::chrono::minutes at;
    bool writes;
  } steps[] = {{std::chrono::minutes(0), true},
               {std::chrono::minutes(1), false},
               {std::chrono::minutes(5), true}};
  for (const auto& s : steps) {
    // The row is aged again before each step, so a changed time can only come from this step's
    // touch.
    h.f.Exec("UPDATE workspaces SET last_accessed_at = '2020-01-01T00:00:00Z' WHERE id = ?", {id});
    clock_now = now + s.at;
    auto w = h.Call("TouchWorkspace", As("a"), id);
    // A throttled touch answers 204 as well; the caller cannot tell that nothing was written.
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(accessed() != old, s.writes) << s.at.count();
  }
}

TEST(WorkspaceHandlerTest, TouchWritesOnTheBackgroundGroup) {
  WorkspaceHarness h;
  const std::string id = h.Bootstrap("a", "alpha");
  // The test keeps its own reference to the group so that it can wait for the task the handler
  // puts there.
  auto group = std::make_shared<base::TaskGroup>();
  auto handler = NewWorkspaceHandler({.store = h.store, .ports = h.ports, .background = group});
  h.f.Exec("UPDATE workspaces SET last_accessed_at = '2020-01-01T00:00:00Z' WHERE id = ?", {id});
  http::Request r;
  r.context = As("a");
  r.SetPathValue("id", id);
  http::RecordingResponseWriter w;
  handler->Handlers().at("TouchWorkspace")(w, r);
  EXPECT_EQ(w.status(), 204);
  // The write may still be running when the answer is complete, so reading the row before this
  // join would be a race.
  group->Join();
  EXPECT_NE(FormatTimeSeconds(h.f.store->GetWorkspace(h.f.ctx, id)->last_accessed_at),
            "2020-01-01T00:00:00Z");
}

TEST(WorkspaceHandlerTest, ProbeRefreshGoesIntoTheAnswerOnly) {
  WorkspaceHarness h;
  const std::string id = h.Bootstrap("a", "alpha");
  auto conn = std::make_shared<execprovider::testing::ScriptedConn>();
  // The workspace was bootstrapped without a provider, so its stored project has not been through
  // a probe from this connection.
  h.Use({.environment_provider = std::make_shared<execprovider::Local>(
             execprovider::testing::ResolveOnly({{"local", conn}}))});
  // A failed call and a reply that is not ok look the same in the answer: the path is missing and
  // the kind is "folder". On success the root is trimmed, " /r " becoming "/r", and a capability
  // the reply leaves out reads false.
  struct Case {
    std::string name;
    Json reply;  // null: the call fails
    bool path_exists;
    std::string kind;
    Json repo_root;
    bool can_git;
  } cases[] = {
      {"call fails", nullptr, false, "folder", nullptr, false},
      {"not ok", Json{{"ok", false}, {"error", "gone"}}, false, "folder", nullptr, false},
      {"repo with root",
       Json{{"ok", true},
            {"project",
             {{"is_repo", true}, {"repo_root", " /r "}, {"can_git", true}, {"can_files", true}}}},
       true, "git_repo", "/r", true},
      {"repo without root", Json{{"ok", true}, {"project", {{"is_repo", true}}}}, true, "git_repo",
       nullptr, false},
  };
  for (const auto& c : cases) {
    // The connection is shared by all rows, so both scripts are emptied to keep one row's reply or
    // failure out of the next.
    conn->failures.clear();
    conn->replies.clear();
    if (c.reply.is_null()) {
      conn->failures["project/probe"] = "gone";
    } else {
      conn->replies["project/probe"] = c.reply;
    }
    auto w = h.Call("GetWorkspace", As("a"), id);
    ASSERT_EQ(w.status(), 200) << c.name << w.body();
    Json p = Json::parse(w.body())["workspace_projects"][0];
    EXPECT_EQ(p["path_exists"], c.path_exists) << c.name;
    EXPECT_EQ(p["kind"], c.kind) << c.name;
    // The default is null, so a root that is absent and one that is null both match a row
    // expecting none.
    EXPECT_EQ(p.value("repo_root_path", Json()), c.repo_root) << c.name;
    EXPECT_EQ(p["can_git"], c.can_git) << c.name;
    auto list = h.Call("ListWorkspaces", As("a"));
    EXPECT_EQ(Json::parse(list.body())[0]["workspace_projects"][0]["kind"], c.kind) << c.name;
  }
  // Nothing was written back.
  auto stored = h.ports.workspace_stored->GetWorkspaceStoredProjection(h.f.ctx, id);
  ASSERT_TRUE(stored);
  // The last probe reported a git repository, yet the stored kind is still the one from before the
  // probes.
  EXPECT_EQ(stored->workspace_projects[0].kind, "folder");
  const auto& probe = conn->calls.front();
  EXPECT_EQ(probe.method, "project/probe");
  EXPECT_EQ(probe.params["project"]["path_mode"], "project_root");
}

TEST(StartupHandlerTest, OneFallbackWorkspacePerAccountAcrossRestarts) {
  WorkspaceHarness h;
  const std::string folder = h.f.MakeDir("opened");
  // An empty name sends the request without an identity, which is how the 401 below is reached.
  auto get = [&](StartupHandler& s, const std::string& who) {
    http::Request r;
    r.context = who.empty() ? base::Context::Background() : As(who);
    http::RecordingResponseWriter w;
    s.Handler()(w, r);
    return w;
  };
  std::string first_a;
  for (int restart = 0; restart < 2; ++restart) {
    // A new handler over the same store plays the restart. An id kept only in the handler's memory
    // would be lost here, so an equal id in the second round must come from the store.
    auto startup = NewStartupHandler(h.store, h.ports, folder);
    auto a1 = get(*startup, "a");
    auto a2 = get(*startup, "a");
    ASSERT_EQ(a1.status(), 200) << a1.body();
    const std::string id = Json::parse(a1.body())["fallback_workspace_id"];
    EXPECT_EQ(Json::parse(a2.body())["fallback_workspace_id"], id);
    if (restart == 0) first_a = id;
    EXPECT_EQ(id, first_a) << "restart made a new fallback workspace";
    bool listed = false;
    const Json state = Json::parse(a1.body());
    // The fallback must also appear among the listed workspaces, not only as an id on its own.
    for (const auto& ws : state["workspaces"]) listed |= ws["id"] == id;
    EXPECT_TRUE(listed) << a1.body();
    auto b = get(*startup, "b");
    // Both accounts open the same folder, so the fallback is tied to the account and not just to
    // the path.
    EXPECT_NE(Json::parse(b.body())["fallback_workspace_id"], id);
    EXPECT_EQ(get(*startup, "").status(), 401);
  }
  auto all = h.f.store->ListWorkspaces(h.f.ctx);
  ASSERT_TRUE(all);
  // Two rounds with two accounts could have made four workspaces or more; two means that the
  // second round reused the first one's.
  EXPECT_EQ(all->size(), 2u);  // one per account
  // Account "a" already has a fallback from the rounds above. With a folder that does not exist
  // the start-up answer still succeeds but leaves the id out.
  auto missing = NewStartupHandler(h.store, h.ports, folder + "-gone");
  auto w = get(*missing, "a");
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(Json::parse(w.body()).contains("fallback_workspace_id"));
}

}  // namespace
}  // namespace velmora::api
