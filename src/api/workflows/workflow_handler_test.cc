// The five workflow routes in process over one SQLite database and the real
// authorizer: activation and deactivation, listings, and the error mapping.
#include "api/workflows/workflow_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "control/workflowcommands/service.h"
#include "workflows/lifecycle.h"
#include "workflows/workflow_designer.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using api::testing::As;

// Account a belongs to ws_1 and ws_2, account b to ws_b. That gives tests both a workspace the
// caller may not enter and a second one of the caller's own, which are refused in different ways.
// Members are initialised in declaration order, so the fixture must stay first and the handler
// after the store and ports.
struct WorkflowHandlerHarness {
  testing::StoreFixture f;
  // Non-owning: the fixture frees the store, so the deleter is empty. The fixture outlives this
  // pointer because members are destroyed in reverse order.
  std::shared_ptr<Store> store{f.store.get(), [](auto*) {}};
  workflows::WorkflowStorePorts ports = SQLiteStorePorts(*f.store).workflows->WorkflowStore();
  std::shared_ptr<workflows::ArtifactStore> wf = ports.artifacts;
  std::shared_ptr<WorkflowHandler> h =
      NewWorkflowHandler({.store = store,
                          .authorized_workspaces = f.store.get(),
                          .workflow_store = wf,
                          .instance_configs = ports.instance_configs,
                          .loader = workflows::NewBuiltinDefinitionLoader(),
                          .authorizer = NewWorkspaceAuthorizer(store),
                          .agent_runs = SQLiteStorePorts(*f.store).agent_runs});
  std::map<std::string, http::Handler> routes;

  WorkflowHandlerHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_1", "acct_a", "user_a");
    f.AddWorkspace("ws_2", "W2", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_2", "acct_a", "user_a");
    f.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z", "acct_b");
    f.AddMember("ws_b", "acct_b", "user_b");
    routes = h->Handlers();
  }
  // Runs one route by its name in the handler map, without a router, so the path values arrive
  // exactly as the test wrote them, blanks included. The defaults suit a request without a body
  // made by account a.
  http::RecordingResponseWriter Call(const std::string& op, std::map<std::string, std::string> path,
                                     const std::string& body = "", const std::string& who = "a") {
    http::Request r;
    r.body = body;
    // An empty name means a request with no identity at all, which differs from an identity that
    // lacks membership.
    r.context = who.empty() ? base::Context::Background() : As(who);
    for (auto& [k, v] : path) r.SetPathValue(k, v);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
};

// Reduces both kinds of error answer to one string. Parsing runs with exceptions off, so a plain
// body such as "forbidden\n" gives a discarded value, which is not an object, and comes back
// unchanged with its newline. A JSON body such as {"error":"workspace not found"} yields only the
// inner text.
std::string errorOf(const http::RecordingResponseWriter& w) {
  auto j = Json::parse(w.body(), nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
}

TEST(WorkflowsHTTP, ActivateListAndDeactivate) {
  WorkflowHandlerHarness x;
  // With nothing activated the body must be an empty array, not null.
  EXPECT_EQ(Json::parse(x.Call("ListWorkspaceWorkflows", {{"workspaceId", "ws_1"}}).body()),
            Json::array());
  // Both ids are padded with spaces. The 201 and the unpadded workflow id in the answer show that
  // they are trimmed before use.
  auto first = x.Call("ActivateWorkflow", {{"workspaceId", " ws_1 "}},
                      R"({"workflow_id":" spec-driven-dev "})");
  ASSERT_EQ(first.status(), 201) << first.body();
  std::string id = Json::parse(first.body())["instance"]["id"];
  EXPECT_EQ(Json::parse(first.body())["workflow"]["id"], "spec-driven-dev");
  // Activating the same workflow again is not an error: it answers 200 instead of 201 and returns
  // the existing instance. Naming the source type "builtin" gives the same result as leaving it
  // out above.
  auto again = x.Call("ActivateWorkflow", {{"workspaceId", "ws_1"}},
                      R"({"workflow_id":"spec-driven-dev","source_type":"builtin"})");
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ(Json::parse(again.body())["instance"]["id"], id);

  auto listed = Json::parse(x.Call("ListWorkspaceWorkflows", {{"workspaceId", "ws_1"}}).body());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["instance"]["id"], id);

  auto all = Json::parse(x.Call("ListWorkflows", {}).body());
  // The harness registers no workflow, so the single entry comes from the first activation, and
  // the repeat did not add another.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], "spec-driven-dev");
  EXPECT_EQ(x.Call("GetWorkflow", {{"id", "spec-driven-dev"}}).status(), 200);

  // An instance of another of the caller's workspaces is not found here.
  auto elsewhere = x.Call("DeactivateWorkflow", {{"workspaceId", "ws_2"}, {"instanceId", id}});
  // This runs while the instance is still active; after the real deactivation a 404 would prove
  // nothing about the workspace check. The caller is a member of ws_2, so the answer is not found
  // rather than forbidden.
  EXPECT_EQ(elsewhere.status(), 404);
  EXPECT_EQ(errorOf(elsewhere), "workflow instance not found");

  auto gone = x.Call("DeactivateWorkflow", {{"workspaceId", "ws_1"}, {"instanceId", id}});
  EXPECT_EQ(gone.status(), 204) << gone.body();
  EXPECT_EQ(gone.body(), "");
  // A repeated deactivation is not treated as success: the instance now counts as missing, with
  // the same text as an unknown id.
  auto twice = x.Call("DeactivateWorkflow", {{"workspaceId", "ws_1"}, {"instanceId", id}});
  EXPECT_EQ(twice.status(), 404);
  EXPECT_EQ(errorOf(twice), "workflow instance not found");

  auto fresh =
      x.Call("ActivateWorkflow", {{"workspaceId", "ws_1"}}, R"({"workflow_id":"spec-driven-dev"})");
  ASSERT_EQ(fresh.status(), 201);
  // Activation after a deactivation makes a new instance with its own id instead of reviving the
  // old one.
  EXPECT_NE(Json::parse(fresh.body())["instance"]["id"], id);

  // An active instance whose definition is gone fails the whole listing.
  x.f.Exec("PRAGMA foreign_keys = OFF");
  // With foreign keys enforced, SQLite could refuse this delete or carry it over to the instance
  // row. Switched off, the instance stays and points at a definition that no longer exists. This
  // comes last because it leaves the database inconsistent.
  x.f.Exec("DELETE FROM workflows WHERE id = 'spec-driven-dev'");
  auto broken = x.Call("ListWorkspaceWorkflows", {{"workspaceId", "ws_1"}});
  EXPECT_EQ(broken.status(), 500);
  EXPECT_EQ(errorOf(broken),
            "workflow definition \"spec-driven-dev\" not found for active instance");
}

// Each row is one refused request with its exact status and text. The rows share one harness,
// which works because a refusal must leave nothing behind; the instance listing after the loop
// checks that for ws_1.
TEST(WorkflowsHTTP, RefusalsTable) {
  WorkflowHandlerHarness x;
  struct Row {
    std::string name, op;
    std::map<std::string, std::string> path;
    std::string body, who;
    int status;
    std::string error;  // the JSON error, or the plain body
  };
  using P = std::map<std::string, std::string>;
  // Denied access gives a plain "forbidden" line, while the other refusals give a JSON error. A
  // workspace of another account is 403 but an unknown one is 404. The blank workspace row also
  // has an empty body, yet the workspace id is what gets reported, so the path is checked before
  // the body. Source types are case-sensitive as far as "Draft" shows, and the rejected value is
  // quoted back.
  std::vector<Row> rows = {
      {"foreign workspace", "ActivateWorkflow", P{{"workspaceId", "ws_b"}},
       R"({"workflow_id":"ai-dlc"})", "a", 403, "forbidden\n"},
      {"foreign workspace list", "ListWorkspaceWorkflows", P{{"workspaceId", "ws_b"}}, "", "a", 403,
       "forbidden\n"},
      {"no identity", "ActivateWorkflow", P{{"workspaceId", "ws_1"}}, R"({"workflow_id":"ai-dlc"})",
       "", 403, "forbidden\n"},
      {"unknown workspace", "ListWorkspaceWorkflows", P{{"workspaceId", "ws_none"}}, "", "a", 404,
       "workspace not found"},
      {"blank workspace", "ActivateWorkflow", P{{"workspaceId", "  "}}, "", "a", 400,
       "workspace id is required"},
      {"unknown key", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"ai-dlc","extra":1})", "a", 400, "invalid request body"},
      {"two values", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"ai-dlc"} {})", "a", 400, "invalid request body"},
      {"empty body", "ActivateWorkflow", P{{"workspaceId", "ws_1"}}, "", "a", 400,
       "invalid request body"},
      {"unknown scope key", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"ai-dlc","project_scope":{"x":1}})", "a", 400, "invalid request body"},
      {"blank workflow id", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"  "})", "a", 400, "workflow_id is required"},
      {"unknown builtin", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"nope"})", "a", 404,
       "builtin \"nope\": workflow designer: workflow not found"},
      {"bad source type", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"ai-dlc","source_type":"Draft"})", "a", 400,
       "unknown source type \"Draft\": workflow designer: invalid input"},
      {"unsupported scope", "ActivateWorkflow", P{{"workspaceId", "ws_1"}},
       R"({"workflow_id":"ai-dlc","project_scope":{"target_scope":"galaxy"}})", "a", 400,
       "workflow instance config: unsupported target_scope \"galaxy\""},
      {"blank workflow", "GetWorkflow", P{{"id", " "}}, "", "a", 400, "workflow id is required"},
      {"unknown workflow", "GetWorkflow", P{{"id", "nope"}}, "", "a", 404, "workflow not found"},
      {"blank instance", "DeactivateWorkflow", P{{"workspaceId", "ws_1"}, {"instanceId", " "}}, "",
       "a", 400, "workflow instance id is required"},
      {"missing instance", "DeactivateWorkflow",
       P{{"workspaceId", "ws_1"}, {"instanceId", "wfi_none"}}, "", "a", 404,
       "workflow instance not found"},
  };
  for (const auto& row : rows) {
    auto w = x.Call(row.op, row.path, row.body, row.who);
    // EXPECT lets the loop go on after a failing row, and the row name tells which case broke.
    EXPECT_EQ(w.status(), row.status) << row.name << ": " << w.body();
    EXPECT_EQ(errorOf(w), row.error) << row.name;
  }
  auto none = x.wf->ListInstancesByWorkspace(base::Context::Background(), "ws_1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Without an authorizer nothing is allowed.
  auto bare = NewWorkflowHandler({.store = x.store,
                                  .workflow_store = x.wf,
                                  .loader = workflows::NewBuiltinDefinitionLoader()});
  // Call uses the routes of the harness handler, so this second handler needs its own map and a
  // request built by hand.
  auto routes = bare->Handlers();
  http::Request r;
  r.context = As("a");
  r.SetPathValue("workspaceId", "ws_1");
  r.body = R"({"workflow_id":"ai-dlc"})";
  http::RecordingResponseWriter w;
  routes.at("ActivateWorkflow")(w, r);
  // The caller is a member of ws_1 and the body is well formed, so only the absent authorizer
  // explains the refusal. It is reported as a server error, not as the 403 given to a caller who
  // lacks access.
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(errorOf(w), "workspace authorization unavailable");
}

// Calls the error writer directly, so errors can be checked without finding a request that
// provokes each one.
TEST(WorkflowsHTTP, ErrorMappingRows) {
  // Wrapping puts "ctx: " in front of the message. The mapping has to recognise the error
  // underneath, and the prefix shows whether the client gets the full message or a fixed text.
  auto wrapped = [](const base::Error& e) { return base::Wrap(e, "ctx"); };
  struct Row {
    base::Error err;
    int status;
    std::string message;
  };
  // Not-found errors from three sources share one fixed text, and a claimed artifact has its own,
  // so "ctx: " disappears there. Conflicts, invalid commands and constraint violations keep the
  // whole message. The rows built with Error::New match no declared error, so their message text
  // alone decides: "self-relations are not allowed" gives 400, while "Unknown Phase" is not
  // recognised and falls through to 500 with its text intact.
  std::vector<Row> rows = {
      {wrapped(ErrNotFound), 404, "resource not found"},
      {wrapped(workflowcommands::ErrCommandNotFound), 404, "resource not found"},
      {wrapped(workflows::ErrNotFound), 404, "resource not found"},
      {workflowcommands::ErrAuthorityPortUnavailable, 500,
       "workflow commands: authority port unavailable"},
      {wrapped(workflows::ErrWorkflowActivationConflict), 409,
       "ctx: workflow activation: conflicting registered workflow"},
      {wrapped(workflows::ErrArtifactAlreadyClaimed), 409, "artifact already claimed"},
      {wrapped(workflowcommands::ErrInvalidCommand), 400,
       "ctx: workflow commands: invalid command"},
      {workflows::ErrInvalidRelationDirection, 400, "invalid relation direction"},
      {wrapped(workflows::ErrConstraintViolation), 400,
       "ctx: workflow store: constraint violation"},
      {base::Error::New("type bug: unknown artifact type"), 400, "type bug: unknown artifact type"},
      {base::Error::New("self-relations are not allowed"), 400, "self-relations are not allowed"},
      {wrapped(workflows::ErrWorkflowDesignerNotFound), 404,
       "ctx: workflow designer: workflow not found"},
      {wrapped(workflows::validationFailure({.message = "artifact data is nested too deeply"})),
       400, "ctx: artifact data is nested too deeply"},
      {base::Error::New("Unknown Phase"), 500, "Unknown Phase"},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh writer, so the status and body of one case cannot carry over into the
    // next.
    http::RecordingResponseWriter w;
    writeWorkflowError(w, row.err);
    EXPECT_EQ(w.status(), row.status) << row.err.message();
    EXPECT_EQ(errorOf(w), row.message);
  }
}

}  // namespace
}  // namespace velmora::api
