// The artifact routes in process over one SQLite database and the real
// authorizer, where a case shows better than through the server: payload
// numbers kept as written, and a handler without an authorizer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workflows/workflow_handler.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "workflows/store_testing.h"
#include "workflows/workflow_designer.h"

namespace velmora::api {
namespace {

using api::testing::As;

// A workflow whose one type "m" takes numbers in its payload.
workflows::WorkflowDefinition NumbersWorkflow() {
  auto def = workflows::testing::TestWorkflow("wf-numbers", {});
  auto type = workflows::ParseArtifactSchema(
      "artifact: {id: m, name: Measure, phase: p1}\n"
      "schema:\n  type: object\n  properties:\n    n: {type: number}\n"
      "    big: {type: integer}\n" +
      std::string(workflows::testing::kTestLifecycle));
  // EXPECT is used because gtest's ASSERT macros expand to a bare return, which does not compile
  // in a function that returns a value.
  EXPECT_TRUE(type) << type.error().message();
  def.artifacts.emplace("m", *type);
  // The status model is built from the artifact map, so this must run after "m" is inserted; built
  // earlier, it would not cover that type.
  def.statuses.statuses = workflows::buildWorkflowStatusModel(def.artifacts);
  return def;
}

// Members are initialised in declaration order and each builds on those above it: the fixture,
// then the store and ports, then the handler. Moving one up would make it read a member that is
// not yet constructed.
struct Harness {
  testing::StoreFixture f;
  // The fixture keeps ownership of the store, so the deleter does nothing; a normal one would free
  // it twice. The fixture is declared first and so destroyed last, after this pointer.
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
  std::string inst;

  Harness() {
    f.AddAccount("a");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_1", "acct_a", "user_a");
    EXPECT_TRUE(wf->RegisterWorkflow(f.ctx, NumbersWorkflow(), "builtin"));
    // The instance refers to the workflow by id, so registration comes first. The store picks the
    // instance id, which is kept for the path of later calls.
    inst = wf->CreateInstance(f.ctx, "wf-numbers", "ws_1")->id;
    routes = h->Handlers();
  }
  // Calls the handler directly with no router in between, so path values are set by hand. An op
  // missing from the map makes at() throw, which fails the test rather than skipping the call.
  http::RecordingResponseWriter Call(const std::string& op, const std::string& id,
                                     const std::string& body) {
    http::Request r;
    r.body = body;
    r.context = As("a");
    r.SetPathValue("instanceId", inst);
    if (!id.empty()) r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
};

TEST(WorkflowArtifactRoutesInProcess, PayloadNumbersKeepTheirSpelling) {
  Harness x;
  // Thirty digits do not fit a 64-bit integer, so a reader that falls back to double would print
  // this value differently.
  const std::string big = "123456789012345678901234567890";
  auto made = x.Call("CreateArtifact", "",
                     R"({"artifact_type":"m","title":"M","data":{"target_scope":"workspace",)"
                     R"("n":1.50,"big":)" +
                         big + "}}");
  ASSERT_EQ(made.status(), 201) << made.body();
  // The raw body is searched because parsing it would hide the difference: 1.50 and 1.5 become the
  // same double.
  EXPECT_NE(made.body().find(R"("n":1.50)"), std::string::npos) << made.body();
  EXPECT_NE(made.body().find(R"("big":)" + big), std::string::npos) << made.body();
  auto id = base::ParseJSON(made.body());
  ASSERT_TRUE(id);
  // The body has the key "data" twice. The last one counts, so n ends as 0.10 and not 2.250e1, and
  // its trailing zero must survive as well.
  auto patched = x.Call(
      "UpdateArtifact", (*id)["id"],
      R"({"data":{"target_scope":"workspace","n":2.250e1},"data":{"target_scope":"workspace","n":0.10}})");
  ASSERT_EQ(patched.status(), 200) << patched.body();
  EXPECT_NE(patched.body().find(R"("n":0.10)"), std::string::npos) << patched.body();
  // Reading through the store shows that the spelling was saved, not merely echoed in the
  // response.
  auto stored = x.wf->GetArtifact(x.f.ctx, (*id)["id"]);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->data.find(R"("n":0.10)"), std::string::npos) << stored->data;

  // A payload the exact reader refuses (nested too deep) still gets the
  // store's own answer, not a crash or a silent store.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto refused = x.Call("CreateArtifact", "",
                        R"({"artifact_type":"m","title":"M","data":{"n":)" + deep + "}}");
  EXPECT_EQ(refused.status(), 400) << refused.body();

  // Payloads and steps the schema or the lifecycle refuses are the client's
  // mistake, answered with the refusal's text.
  auto wrong = x.Call("CreateArtifact", "",
                      R"({"artifact_type":"m","title":"M","data":{"target_scope":"workspace",)"
                      R"("n":"many"}})");
  EXPECT_EQ(wrong.status(), 400) << wrong.body();
  // The text has to name the path of the bad field, here the string "many" where the schema wants
  // a number.
  EXPECT_NE(wrong.body().find("data.n"), std::string::npos) << wrong.body();
  auto step = x.Call("UpdateArtifact", (*id)["id"], R"({"status":"nowhere"})");
  EXPECT_EQ(step.status(), 400) << step.body();
}

TEST(WorkflowArtifactRoutesInProcess, NoAuthorizerServesNobody) {
  Harness x;
  // The store and artifact store are shared with the harness, so the check at the end would see
  // anything this handler wrote.
  auto bare = NewWorkflowHandler({.store = x.store,
                                  .workflow_store = x.wf,
                                  .loader = workflows::NewBuiltinDefinitionLoader()});
  auto routes = bare->Handlers();
  for (const char* op : {"CreateArtifact", "ListArtifacts", "ListReadyArtifacts", "ClaimArtifact",
                         "GetChatArtifacts"}) {
    http::Request r;
    // The caller is a member of the workspace, so the refusal cannot be put down to missing
    // membership.
    r.context = As("a");
    r.body = R"({"artifact_type":"m","title":"M"})";
    // One request carries the path values of all five routes, so the loop needs no case per route.
    r.SetPathValue("instanceId", x.inst);
    r.SetPathValue("id", "art_1");
    r.SetPathValue("chatId", "chat_1");
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    EXPECT_EQ(w.status(), 500) << op << ": " << w.body();
  }
  // A 500 alone would not prove that CreateArtifact stopped before writing, so the instance's
  // artifacts are listed too.
  auto none = x.wf->ListArtifacts(x.f.ctx, x.inst, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::api
