// The scheduler read routes over a real migrated SQLite file and the real
// authorizer, with the scheduler's rows written as SQL.
#include "api/diagnostics/scheduler_read_model_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using testing::As;

constexpr const char* kNow = "2025-03-01T10:00:00Z";

class SchedulerReadModelHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.AddAccount("a");
    for (const char* ws : {"ws_1", "ws_2"}) {
      f_.AddWorkspace(ws, "W", "2025-03-01T09:00:00Z", "acct_a");
      f_.AddMember(ws, "acct_a", "user_a");
    }
    f_.AddProject("wsp_1", "ws_1", f_.MakeDir("repo"));
    f_.AddProject("wsp_2", "ws_2", f_.MakeDir("other"));
    const StorePorts ports = SQLiteStorePorts(*f_.store);
    diagnostics_ = SchedulerDiagnosticsHandler(ports.scheduler_diagnostics, store_, authz_,
                                               [] { return base::ParseTimeText(kNow).value(); });
    inbox_ = SchedulerInboxHandler(ports.scheduler_inbox, store_, authz_);
  }
  std::pair<int, Json> get(const http::Handler& h, const std::string& query,
                           const std::string& ws = "ws_1") {
    http::Request r;
    r.method = "GET";
    r.context = As("a");
    r.raw_query = query;
    r.SetPathValue("id", ws);
    http::RecordingResponseWriter w;
    h(w, r);
    auto parsed = base::ParseJSON(w.body());
    return {w.status(), parsed ? *parsed : Json()};
  }
  void run(const std::string& id, const std::string& status, std::optional<std::string> heartbeat,
           const std::string& result) {
    f_.Exec(
        "INSERT INTO task_runs (id, task_id, account_id, workspace_id, workspace_project_id, "
        "task_type, status, trigger_kind, trigger_payload, heartbeat_at, result, created_at, "
        "updated_at) VALUES (?, 't_1', 'acct_a', 'ws_1', 'wsp_1', 'refresh', ?, 'scheduled', "
        "'{\"why\":\"timer\"}', ?, ?, 'x', 'x')",
        {id, status, heartbeat, result});
  }

  testing::StoreFixture f_;
  std::shared_ptr<Store> store_{f_.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceAuthorizer> authz_ = NewWorkspaceAuthorizer(store_);
  http::Handler diagnostics_, inbox_;
};

TEST_F(SchedulerReadModelHandlersTest, QueryRefusalsAreTheSameForBothRoutes) {
  struct Case {
    std::string query;
    std::string ws;
    int status;
    const char* error;
  } cases[] = {
      {"", "ws_1", 400, "workspace_project_id is required"},
      {"workspace_project_id=%20", "ws_1", 400, "workspace_project_id is required"},
      {"workspace_project_id=wsp_1&limit=0", "ws_1", 400, "limit must be a positive integer"},
      {"workspace_project_id=wsp_1&limit=-3", "ws_1", 400, "limit must be a positive integer"},
      {"workspace_project_id=wsp_1&limit=ten", "ws_1", 400, "limit must be a positive integer"},
      // The caller may use both workspaces; the project is still another's.
      {"workspace_project_id=wsp_2", "ws_1", 404, "workspace project not found"},
      {"workspace_project_id=wsp_nope", "ws_1", 404, "workspace project not found"},
      {"workspace_project_id=wsp_1", "", 400, "workspace id is required"},
      {"workspace_project_id=wsp_1", "ws_nope", 404, "workspace not found"},
  };
  for (const http::Handler* h : {&diagnostics_, &inbox_}) {
    for (const Case& c : cases) {
      auto [status, body] = get(*h, c.query, c.ws);
      EXPECT_EQ(status, c.status) << c.query << " " << c.ws;
      EXPECT_EQ(body.value("error", ""), c.error) << c.query << " " << c.ws;
    }
  }
}

TEST_F(SchedulerReadModelHandlersTest, ListsAreArraysAndJSONColumnsEmbeddedOrNull) {
  auto [s0, empty] = get(diagnostics_, "workspace_project_id=wsp_1");
  ASSERT_EQ(s0, 200);
  EXPECT_EQ(empty, (Json{{"failed_tasks", Json::array()},
                         {"last_successful_refreshes", Json::array()},
                         {"running_tasks", Json::array()},
                         {"stale_tasks", Json::array()},
                         {"watchers", Json::array()}}));
  EXPECT_EQ(get(inbox_, "workspace_project_id=wsp_1").second, (Json{{"items", Json::array()}}));

  f_.Exec(
      "INSERT INTO scheduled_tasks (id, account_id, workspace_id, workspace_project_id, "
      "task_type, mode, status, created_by_user_id, created_at, updated_at) VALUES "
      "('t_1', 'acct_a', 'ws_1', 'wsp_1', 'refresh', 'scheduled', 'enabled', 'user_a', 'x', 'x')");
  run("r_1", "running", "2025-03-01T09:58:30Z", R"( {"files": 3} )");
  run("r_2", "failed", std::nullopt, "not json {");
  auto [s1, snap] = get(diagnostics_, "workspace_project_id=wsp_1&limit=500");
  ASSERT_EQ(s1, 200);
  ASSERT_EQ(snap["running_tasks"].size(), 1u);
  EXPECT_EQ(snap["running_tasks"][0]["heartbeat_age_seconds"], 90);
  EXPECT_EQ(snap["running_tasks"][0]["run"]["result"], (Json{{"files", 3}}));
  EXPECT_EQ(snap["running_tasks"][0]["run"]["trigger_payload"], (Json{{"why", "timer"}}));
  ASSERT_EQ(snap["failed_tasks"].size(), 1u);
  EXPECT_TRUE(snap["failed_tasks"][0]["run"]["result"].is_null());
  EXPECT_FALSE(snap["failed_tasks"][0].contains("heartbeat_age_seconds"));
  EXPECT_EQ(snap["watchers"], Json::array());
}

}  // namespace
}  // namespace velmora::api
