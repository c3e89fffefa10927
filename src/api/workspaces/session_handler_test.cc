#include "api/workspaces/session_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/serving/request_identity.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workspaces/workspace_handler.h"
#include "base/http/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

base::Context As(const std::string& tag) {
  return WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
}

struct Harness {
  testing::StoreFixture f;
  std::shared_ptr<store_interface::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<SessionHandler> sessions = NewSessionHandler(store, log::Default());
  std::shared_ptr<WorkspaceHandler> workspaces =
      NewWorkspaceHandler(store, log::Default(), nullptr);
  std::string ws_id, project_id, project_path;

  Harness() {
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

  static http::RecordingResponseWriter Call(const std::map<std::string, http::Handler>& routes,
                                            const std::string& op, const base::Context& ctx,
                                            const std::string& id, const std::string& body,
                                            const std::string& query = "") {
    http::Request r;
    r.body = body;
    r.raw_query = query;
    r.context = ctx;
    if (!id.empty()) r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
  http::RecordingResponseWriter S(const std::string& op, const std::string& id = "",
                                  const std::string& body = "", const std::string& query = "",
                                  const std::string& who = "a") {
    return Call(sessions->Handlers(), op, As(who), id, body, query);
  }
  Json CreateBody(Json extra = Json::object()) {
    Json b{{"workspace_id", ws_id}, {"workspace_project_id", project_id}};
    b.update(extra);
    return b;
  }
};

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

TEST(SessionHandlerTest, CreateTable) {
  Harness h;
  const std::string other = h.f.MakeDir("elsewhere");
  struct Case {
    std::string name;
    Json body;
    int status;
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
      EXPECT_FALSE(j.contains("worktree_branch"));
    }
  }
}

TEST(SessionHandlerTest, ListInactiveWorktreesIsAStrictBoolean) {
  Harness h;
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
  EXPECT_EQ(Json::parse(h.S("ListSessions", "", "", "", "b").body()).size(), 0u);
}

TEST(SessionHandlerTest, FiveConflictsGiveUpWithFiveNumbers) {
  Harness h;
  auto conn = std::make_shared<execprovider::testing::ScriptedConn>();
  conn->replies["project/probe"] = Json{{"ok", true}, {"project", {{"can_worktrees", true}}}};
  conn->replies["git/worktree/create"] =
      Json{{"ok", false}, {"error", "taken"}, {"error_code", "sequence_conflict"}};
  h.sessions->SetEnvironmentProvider(
      std::make_shared<execprovider::Local>(execprovider::testing::ResolveOnly({{"local", conn}})));
  auto w = h.S("CreateSession", "", h.CreateBody({{"create_worktree", true}}).dump());
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(Json::parse(w.body())["error"], "worktree sequence conflict");
  std::set<int64_t> numbers;
  for (const auto& call : conn->calls) {
    if (call.method != "git/worktree/create") continue;
    numbers.insert(call.params["sequence"].get<int64_t>());
    EXPECT_EQ(call.params["branch_prefix"], "velmora/worktrees/");
    EXPECT_EQ(call.params["lease"]["reason"], "git_worktree_create") << call.params.dump();
  }
  EXPECT_EQ(numbers.size(), 5u);
}

TEST(SessionHandlerTest, DeleteHidesTheSession) {
  Harness h;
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

TEST(SessionHandlerTest, ConcurrentDefaultCreatesShareOneSession) {
  Harness h;
  // Remove the bootstrap's main session so both requests try to make it.
  h.f.Exec("DELETE FROM sessions WHERE workspace_id = ?", {h.ws_id});
  const std::string body = h.CreateBody().dump();
  http::RecordingResponseWriter a, b;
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
  std::multiset<int> statuses{a.status(), b.status()};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << a.body() << b.body();
  EXPECT_EQ(Json::parse(a.body())["id"], Json::parse(b.body())["id"]);
}

struct RunnerHarness : Harness {
  std::shared_ptr<execprovider::testing::ScriptedConn> conn =
      std::make_shared<execprovider::testing::ScriptedConn>();
  RunnerHarness() {
    conn->replies["project/probe"] = Json{{"ok", true}, {"project", {{"can_worktrees", true}}}};
    sessions->SetEnvironmentProvider(std::make_shared<execprovider::Local>(
        execprovider::testing::ResolveOnly({{"local", conn}})));
  }
  std::vector<Json> CallsOf(const std::string& method) {
    std::vector<Json> out;
    for (const auto& c : conn->calls) {
      if (c.method == method) out.push_back(c.params);
    }
    return out;
  }
};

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
    EXPECT_EQ(calls[0]["worktree_path"], "/tmp/" + id);
  }
}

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
  EXPECT_EQ(removed[0]["remove_branch"], true);
}

}  // namespace
}  // namespace velmora::api
