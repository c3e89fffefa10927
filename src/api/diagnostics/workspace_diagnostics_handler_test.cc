// The diagnostics command over a real migrated SQLite file, the real
// authorizer and lease service, and the local execution provider in front
// of a scripted runner connection.
#include "api/diagnostics/workspace_diagnostics_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "api/serving/execution_targets.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/capabilities.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"
#include "executionplane/repository.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using testing::As;

class WorkspaceDiagnosticsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.AddAccount("a");
    f_.AddAccount("b");
    for (const char* ws : {"ws_1", "ws_2"}) {
      f_.AddWorkspace(ws, "W", "2025-03-01T09:00:00Z", "acct_a");
      f_.AddMember(ws, "acct_a", "user_a");
    }
    f_.AddProject("wsp_1", "ws_1", f_.MakeDir("repo"));
    f_.AddProject("wsp_2", "ws_1", f_.MakeDir("other"));
    f_.AddProject("wsp_x", "ws_2", f_.MakeDir("elsewhere"));
    f_.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    f_.AddSession("sess_2", "ws_1", "wsp_2", "default", "2025-03-01T09:00:00Z");
    audit_ = std::make_shared<AuditLogger>(
        NewAuditRepositoryWriter(std::shared_ptr<persistence::AuditRepository>(
            store_, SQLiteStorePorts(*f_.store).audit)),
        std::nullopt);
  }

  WorkspaceDiagnosticsOptions options() {
    return {.store = store_,
            .project_stored = SQLiteStorePorts(*f_.store).project_stored,
            .audit_logger = audit_,
            .authorizer = authz_,
            .environment_provider = local_,
            .local_environment = local_};
  }
  // A JSON string body is sent as its raw text (a body that is not JSON).
  std::pair<int, Json> run(const Json& body, WorkspaceDiagnosticsOptions opts,
                           const std::string& who = "a", const std::string& ws = "ws_1") {
    http::Request r;
    r.method = "POST";
    r.context = As(who);
    r.SetPathValue("workspaceId", ws);
    r.body = body.is_string() ? body.get<std::string>() : body.dump();
    http::RecordingResponseWriter w;
    WorkspaceDiagnosticsHandler(std::move(opts)).RunDiagnosticsCommand(w, r);
    auto parsed = base::ParseJSON(w.body());
    return {w.status(), parsed ? *parsed : Json()};
  }
  static Json cmd(const std::string& command, const std::string& project = "wsp_1",
                  const std::string& session = "sess_1") {
    return {{"command", command}, {"workspace_project_id", project}, {"session_id", session}};
  }
  // The stored audit entries, once the logger has written its queue.
  std::vector<persistence::AuditEntry> audited() {
    audit_->Close();
    auto rows = SQLiteStorePorts(*f_.store).audit->List(
        f_.ctx, persistence::AuditFilter{.workspace_id = "ws_1"});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<persistence::AuditEntry>{};
  }
  size_t runnerCalls() {
    std::lock_guard lock(conn_->mu);
    return conn_->calls.size();
  }

  testing::StoreFixture f_;
  std::shared_ptr<Store> store_{f_.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceAuthorizer> authz_ = NewWorkspaceAuthorizer(store_);
  std::shared_ptr<execprovider::testing::ScriptedConn> conn_ =
      std::make_shared<execprovider::testing::ScriptedConn>();
  std::shared_ptr<execprovider::Local> local_ =
      std::make_shared<execprovider::Local>(execprovider::testing::ResolveOnly({{"local", conn_}}));
  std::shared_ptr<AuditLogger> audit_;
};

TEST_F(WorkspaceDiagnosticsCommandTest, RefusalsComeInOrderAndNeverReachTheRunner) {
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {"not json", "{not json", 400, "invalid JSON body"},
      {"wrong type", Json{{"command", 1}}, 400, "invalid JSON body"},
      {"blank command first", Json{{"command", "  "}, {"workspace_project_id", "nope"}}, 422,
       "command is required"},
      {"cwd mode", Json{{"command", "ls"}, {"cwd_mode", "home"}}, 400,
       "cwd_mode must be 'workspace_root'"},
      {"no project", Json{{"command", "ls"}, {"cwd_mode", " workspace_root "}}, 400,
       "workspace_project_id is required"},
      {"environment before session",
       Json{{"command", "ls"}, {"workspace_project_id", "wsp_1"}, {"environment_id", "env_1"}}, 400,
       "environment_id selection requires execution environment target resolution"},
      {"no session", Json{{"command", "ls"}, {"workspace_project_id", "wsp_1"}}, 400,
       "session_id is required"},
      {"unknown project", cmd("ls", "wsp_nope"), 404, "workspace project not found"},
      {"another workspace's project", cmd("ls", "wsp_x"), 404, "workspace project not found"},
      {"session of another project", cmd("ls", "wsp_1", "sess_2"), 404, "session not found"},
      {"unknown session", cmd("ls", "wsp_1", "sess_nope"), 404, "session not found"},
  };
  for (Case& c : cases) {
    auto [status, got] = run(c.body, options());
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(got.value("error", ""), c.error) << c.name;
  }
  // A caller outside the workspace, a disabled route, a handler without an
  // authorizer.
  EXPECT_EQ(run(cmd("ls"), options(), "b").first, 403);
  auto disabled = options();
  disabled.commands_enabled = false;
  auto [s403, off] = run(cmd("ls"), disabled);
  EXPECT_EQ(s403, 403);
  EXPECT_EQ(off.value("error", ""), "workspace diagnostics commands are disabled on this server");
  auto unguarded = options();
  unguarded.authorizer = nullptr;
  EXPECT_EQ(run(cmd("ls"), unguarded).first, 500);
  auto no_runner = options();
  no_runner.environment_provider = nullptr;
  no_runner.local_environment = nullptr;
  EXPECT_EQ(run(cmd("ls"), no_runner).second.value("error", ""),
            "diagnostics command runner unavailable");
  EXPECT_EQ(runnerCalls(), 0u);
  EXPECT_TRUE(audited().empty());
}

TEST_F(WorkspaceDiagnosticsCommandTest, OutcomesMapToStatusesAndAreAuditedRedacted) {
  struct Case {
    const char* name;
    Json reply;
    int status;
    const char* error;         // empty: a 200 answer
    const char* audit_status;  // of the stored entry
    const char* audit_error;
  } cases[] = {
      {"exit 0", Json{{"ok", true}, {"exit_code", 0}, {"stdout", "hi\n"}, {"duration_ms", 42}}, 200,
       "", "success", ""},
      {"exit 3", Json{{"ok", true}, {"exit_code", 3}, {"duration_ms", 0}}, 200, "", "error",
       "exit status 3"},
      {"runner timeout", Json{{"ok", false}, {"error_code", "timeout"}}, 504,
       "command exceeded server-side timeout and was killed", "error",
       "command exceeded server-side timeout and was killed"},
      {"runner failure", Json{{"ok", false}, {"error", " spawn failed "}}, 500, "spawn failed",
       "error", "spawn failed"},
      {"runner failure without text", Json{{"ok", false}}, 500, "diagnostics command failed",
       "error", "diagnostics command failed"},
  };
  const std::string secret_cmd = "git clone https://bob:hunter2@git.example/x.git";
  for (const Case& c : cases) {
    {
      std::lock_guard lock(conn_->mu);
      conn_->replies["command/run"] = c.reply;
    }
    auto [status, body] = run(cmd(secret_cmd), options());
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(body["exit_code"], c.reply["exit_code"]) << c.name;
      EXPECT_EQ(body["command"], secret_cmd) << c.name;
      EXPECT_FALSE(body["cwd"].get<std::string>().empty()) << c.name;  // the project path
      EXPECT_GE(body["duration_ms"].get<int64_t>(), c.reply.value("duration_ms", int64_t{0}));
    } else {
      EXPECT_EQ(body.value("error", ""), c.error) << c.name;
    }
  }
  // What the runner was asked.
  {
    std::lock_guard lock(conn_->mu);
    ASSERT_FALSE(conn_->calls.empty());
    const Json& p = conn_->calls.back().params;
    EXPECT_EQ(conn_->calls.back().method, "command/run");
    EXPECT_EQ(p["timeout_seconds"], 300);
    EXPECT_EQ(p["cwd"], ".");
    EXPECT_EQ(p["max_output_bytes"], 1048576);
    EXPECT_EQ(p["purpose"], "workspace_diagnostics");
    EXPECT_EQ(p["project"]["path_mode"], "project_root");
    EXPECT_EQ(p["lease"]["capabilities"], Json::array({"command.run"}));
  }
  std::vector<persistence::AuditEntry> rows = audited();
  ASSERT_EQ(rows.size(), std::size(cases));
  // Entries of one second come in no fixed order: compare them as sets.
  std::multiset<std::pair<std::string, std::string>> want, got;
  for (const Case& c : cases) want.insert({c.audit_status, c.audit_error});
  for (const persistence::AuditEntry& e : rows) {
    got.insert({e.status, e.error_message.value_or("")});
    ASSERT_TRUE(e.details);
    std::string stored = (*e.details)["command"];
    EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
    EXPECT_NE(stored.find("git.example"), std::string::npos) << stored;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

// An explicit environment is resolved through the store's execution-plane
// records; a missing one and another project's are answered alike, and a
// refusal never reaches the runner.
TEST_F(WorkspaceDiagnosticsCommandTest, AnExplicitEnvironmentIsResolvedThroughTheRecords) {
  auto repo = SQLiteStorePorts(*f_.store).execution_plane;
  const auto now = std::chrono::system_clock::now();
  for (auto [id, project, status] : {std::tuple{"env_other", "wsp_2", "failed"},
                                     std::tuple{"env_starting", "wsp_1", "starting"}}) {
    auto put = repo->UpsertEnvironment(f_.ctx, {.id = id,
                                                .account_id = "acct_a",
                                                .workspace_id = "ws_1",
                                                .workspace_project_id = project,
                                                .provider = "e2b",
                                                .template_id = "tpl",
                                                .status = status,
                                                .created_at = now,
                                                .updated_at = now});
    ASSERT_TRUE(put) << put.error().message();
  }
  struct Case {
    const char* environment;
    int status;
    const char* error;
  } cases[] = {
      {"env_missing", 404, "execution environment not found"},
      {"env_other", 404, "execution environment not found"},
      {"env_starting", 503, "execution environment is not ready"},
      {"--help", 404, "execution environment not found"},
  };
  auto opts = options();
  opts.target_resolver = repo;  // the composition's resolver: the port itself
  ASSERT_NE(opts.target_resolver, nullptr);
  for (const Case& c : cases) {
    Json body = cmd("ls");
    body["environment_id"] = c.environment;
    auto [status, got] = run(body, opts);
    EXPECT_EQ(status, c.status) << c.environment;
    EXPECT_EQ(got.value("error", ""), c.error) << c.environment;
  }
  EXPECT_EQ(runnerCalls(), 0u);
  EXPECT_TRUE(audited().empty());
}

}  // namespace
}  // namespace velmora::api
