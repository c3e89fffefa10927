/*
 * Drives SpecsService through its public calls and pins what agents get back: artifacts, JSON text
 * and structured refusals. A test builds its own fixture, seeds instances and artifacts through
 * the store or by direct SQL, then sends requests that mostly leave the instance and workflow
 * blank, so that the service has to resolve them from the workspace and its default workflow.
 * Refusals are unwrapped with errorOf and compared by code, message and the rule of their details.
 * Several tests build on rows stored earlier in the same body, so the order of their steps
 * matters.
 */
#include "workflows/specs_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "workflows/store_testing.h"

namespace velmora::workflows {
namespace {

using testing::StoreFixture;

// A real store over a migrated database with the built-in workflows.
struct SpecsFixture : StoreFixture {
  // The definitions must be registered before a test activates an instance or resolves a workflow
  // by id. Two workspaces exist so that tests can reach from ws1 into ws2 and expect a refusal.
  SpecsFixture() : svc(store.get(), "spec-driven-dev") {
    auto defs = loadBuiltinWorkflowsFromFS(builtinDefinitionsFS());
    EXPECT_TRUE(defs);
    for (const auto& d : *defs) Register(d);
    AddWorkspace("ws1");
    AddWorkspace("ws2");
  }
  // An instance of spec-driven-dev in ws1 limited to `projects` (none: whole workspace).
  WorkflowInstance ScopedInstance(const std::vector<std::string>& projects) {
    // The instance is first created with its ordinary config, and the scope is then written over
    // it by SQL. An empty list skips that step and leaves the config as Instance made it.
    WorkflowInstance inst = Instance("spec-driven-dev", "ws1");
    if (!projects.empty()) {
      nlohmann::json cfg = {
          {"project_scope",
           {{"target_scope", "workspace_project"}, {"target_workspace_project_ids", projects}}}};
      Exec("UPDATE workflow_instances SET config = ? WHERE id = ?", {cfg.dump(), inst.id});
      // The returned copy was read before the SQL update, so its config is set by hand to match
      // the stored row.
      inst.config = cfg.dump();
    }
    return inst;
  }
  Artifact Stored(const WorkflowInstance& inst, const std::string& type, const std::string& data,
                  std::optional<std::string> parent = std::nullopt) {
    // Goes straight to the store, past the service's validation and targeting, so a test can plant
    // data just as it wants it, such as a workspace_project scope that names two projects.
    CreateArtifactParams p{.artifact_type = type, .parent_id = parent, .title = "t", .data = data};
    auto a = store->CreateArtifact(ctx, inst.id, p);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : Artifact{};
  }
  // Only fills in a request and stores nothing. The project is the session's project, and an empty
  // one means no project context. Empty data means none was sent, which is a different input from
  // "{}".
  ArtifactMutationInput Create(std::string project, std::string type, std::string data,
                               OptStr parent = std::nullopt) {
    ArtifactMutationInput in;
    in.rc = {"ws1", std::move(project), "", ""};
    in.operation = "create";
    in.artifact_type = std::move(type);
    in.title = "A title";
    in.parent_id = std::move(parent);
    in.data = std::move(data);
    return in;
  }
  // Holds a plain pointer to the store of the base fixture. Base members are built before this one
  // and destroyed after it, so the store outlives the service as its constructor demands.
  SpecsService svc;
};

// An error of another kind records a test failure and yields an empty record, so the caller still
// has something to compare.
SpecsError errorOf(const base::Error& e) {
  auto se = SpecsErrorOf(e);
  EXPECT_TRUE(se) << "not a SpecsError: " << e.message();
  return se.value_or(SpecsError{});
}

// Checks the two ways an artifact is hidden: GetArtifact refuses it, while ListArtifacts leaves it
// out and still succeeds. Both must agree for each row and project.
TEST(SpecsService, ArtifactTargetingVisibilityMatrix) {
  SpecsFixture f;
  // With no project limit on the instance, p1, p2 and p3 all pass the instance check, so a refusal
  // can only come from the artifact's own targeting.
  WorkflowInstance inst = f.ScopedInstance({});
  struct Row {
    std::string data;
    // Whether a session in that project may see the artifact.
    bool p1, p2, p3;
  };
  // The workspace_project scope works with exactly one id: with p1 and p2 listed, not even those
  // two see the artifact. The workspace scope admits the listed projects, or every project when no
  // ids are given. In the last row " p1 " and "p1" shrink to one id, so the artifact counts as
  // aimed at p1 alone.
  const std::vector<Row> rows = {
      {R"({"target_scope":"workspace_project","target_workspace_project_ids":["p1"]})", true, false,
       false},
      {R"({"target_scope":"workspace_project","target_workspace_project_ids":["p1","p2"]})", false,
       false, false},
      {R"({"target_scope":"workspace","target_workspace_project_ids":["p1","p2"]})", true, true,
       false},
      {R"({"target_scope":"workspace"})", true, true, true},
      {R"({"target_scope":"workspace_project","target_workspace_project_ids":[" p1 ","p1"]})", true,
       false, false},
  };
  for (const auto& row : rows) {
    Artifact a = f.Stored(inst, "intent", row.data);
    for (auto [project, want] : {std::pair{"p1", row.p1}, {"p2", row.p2}, {"p3", row.p3}}) {
      SpecsRequestContext rc{"ws1", project, "", ""};
      auto got = f.svc.GetArtifact(f.ctx, rc, a.id);
      EXPECT_EQ(bool(got), want) << row.data << " from " << project;
      if (!got) {
        // This rule is about the artifact's targeting; a session outside the instance's own scope
        // gets project_scope_mismatch instead.
        EXPECT_EQ(errorOf(got.error()).details.at(0).rule, "artifact_scope_mismatch");
      }
      auto list = f.svc.ListArtifacts(f.ctx, rc, "intent", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 0, 0);
      ASSERT_TRUE(list);
      // The limit of 0 passed above does not mean zero rows, since visible artifacts are expected
      // in the list.
      bool listed =
          std::any_of(list->begin(), list->end(), [&](const Artifact& x) { return x.id == a.id; });
      EXPECT_EQ(listed, want) << row.data << " listed from " << project;
    }
    // Without a project context nothing is filtered.
    EXPECT_TRUE(f.svc.GetArtifact(f.ctx, {"ws1", "", "", ""}, a.id));
    ASSERT_TRUE(f.store->DeleteArtifact(f.ctx, a.id));
  }
  // Data that is not a JSON object has no targeting: visible everywhere. Ids
  // are trimmed, blanks, repeats and non-strings dropped.
  Artifact raw;
  raw.data = "not json";
  EXPECT_FALSE(parseArtifactTargeting(&raw).found);
  raw.data = R"({"target_workspace_project_ids":[" p1 ","p1","",7]})";
  EXPECT_EQ(parseArtifactTargeting(&raw).ids, std::vector<std::string>{"p1"});
}

TEST(SpecsService, RefusalsCarryCodeMessageAndDetail) {
  SpecsFixture f;
  // The instance is limited to p1, which lets the rows tell an instance scope refusal from an
  // artifact one. The intents are aimed at the whole workspace, so their own targeting never gets
  // in the way.
  WorkflowInstance inst = f.ScopedInstance({"p1"});
  Artifact intent = f.Stored(inst, "intent", R"({"target_scope":"workspace"})");
  WorkflowInstance other = f.Instance("spec-driven-dev", "ws2");
  Artifact foreign = f.Stored(other, "intent", R"({"target_scope":"workspace"})");
  Artifact sibling = f.Stored(inst, "intent", R"({"target_scope":"workspace"})");
  // A second workflow active in the same workspace supplies the cross-instance and cross-workflow
  // rows.
  WorkflowInstance aidlc = f.Instance("ai-dlc", "ws1");
  Artifact aidlc_intent = f.Stored(aidlc, "intent", R"({"target_scope":"workspace"})");
  // Shares the fixture's store and differs only in its default workflow id, which is not
  // registered.
  SpecsService unknown_default(f.store.get(), "no-such-workflow");
  using Call = std::function<base::Status()>;
  // Drops the value and keeps only success or the error, so calls with different result types fit
  // the one Call signature.
  auto st = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  const SpecsRequestContext rc{"ws1", "p1", "", ""};
  struct Row {
    const char* name;
    Call call;
    std::string code, message, rule;
  };
  // The lambdas capture by reference and run only in the loop below, while the expected texts are
  // built here from ids already stored. Each row must be refused, so none of them changes what a
  // later row sees.
  const std::vector<Row> rows = {
      {"blank workspace",
       [&] {
         // Both the workspace and the type are bad here. The expected code shows that the
         // workspace is checked first, and that a workspace of spaces alone counts as missing.
         return st(f.svc.GetArtifactType(f.ctx, "nope", {" ", "", "", ""}));
       },
       "workspace_id_required", "workspace_id is required for every workflow tool request",
       "required"},
      {"unknown default workflow",
       [&] {
         return st(unknown_default.Capabilities(f.ctx, {"ws1", "", "", ""}));
       },
       "workflow_not_found", "workflow \"no-such-workflow\" is not registered", "unknown_workflow"},
      {"unknown instance",
       [&] {
         return st(f.svc.Capabilities(f.ctx, {"ws1", "", "wi_x", ""}));
       },
       "workflow_instance_not_found", "workflow instance \"wi_x\" was not found",
       "unknown_workflow_instance"},
      {"instance of another workspace",
       [&] {
         // The instance exists, but in ws2. The code is the same as for an unknown id; only the
         // message and the rule tell the two cases apart.
         return st(f.svc.Capabilities(f.ctx, {"ws1", "", other.id, ""}));
       },
       "workflow_instance_not_found",
       "workflow instance \"" + other.id + "\" does not belong to workspace \"ws1\"",
       "cross_workspace_reference"},
      {"other workflow requested",
       [&] {
         // The instance runs spec-driven-dev, so naming ai-dlc beside it contradicts the request.
         // The service refuses it and does not let one id override the other.
         return st(f.svc.Capabilities(f.ctx, {"ws1", "p1", inst.id, "ai-dlc"}));
       },
       "validation_failed", "workflow request failed validation", "workflow_mismatch"},
      {"session project outside the scope",
       [&] {
         // No instance is named, yet the scope still applies: the service finds the active
         // instance of the default workflow in ws1, which admits p1 and not p2.
         return st(f.svc.Capabilities(f.ctx, {"ws1", "p2", "", ""}));
       },
       "validation_failed", "workflow instance scope does not include the current session project",
       "project_scope_mismatch"},
      {"blank artifact id", [&] { return st(f.svc.GetArtifact(f.ctx, rc, "  ")); },
       "validation_failed", "artifact access requires an artifact_id", "required"},
      {"unknown artifact", [&] { return st(f.svc.GetArtifact(f.ctx, rc, "art_x")); },
       "artifact_not_found", "artifact \"art_x\" was not found", "unknown_artifact"},
      {"artifact of another workspace",
       [&] { return st(f.svc.GetArtifact(f.ctx, rc, foreign.id)); }, "artifact_not_found",
       "artifact \"" + foreign.id + "\" does not belong to workspace \"ws1\"",
       "cross_workspace_reference"},
      {"unknown artifact type", [&] { return st(f.svc.GetArtifactType(f.ctx, "epic", rc)); },
       "artifact_type_not_found",
       "artifact type \"epic\" is not defined in workflow \"spec-driven-dev\"",
       "unknown_artifact_type"},
      {"unknown status filter",
       [&] {
         // A negative limit is sent along with the bad status. Only the first detail is compared,
         // so the status problem has to be reported first.
         return st(f.svc.ListArtifacts(f.ctx, rc, "", std::nullopt, "nope", std::nullopt,
                                       std::nullopt, -1, 0));
       },
       "validation_failed", "artifact list filters failed validation", "unknown_status"},
      {"unknown relation direction",
       [&] { return st(f.svc.ListRelations(f.ctx, rc, intent.id, "sideways")); },
       "validation_failed",
       "relation direction must be one of outgoing, incoming, both, source, or target",
       "invalid_relation_direction"},
      {"operation case",
       [&] {
         // Operation names are matched by exact case, so "Create" is treated like a missing
         // operation, unlike relation directions, which are folded.
         ArtifactMutationInput in = f.Create("p1", "intent", "");
         in.operation = "Create";
         return st(f.svc.ValidateArtifact(f.ctx, in));
       },
       "validation_failed", "artifact validation requires an explicit operation", "required_enum"},
      {"self relation",
       [&] { return f.svc.AddRelation(f.ctx, rc, intent.id, intent.id, "related_to"); },
       "validation_failed", "relation request failed validation", "self_relation_forbidden"},
      {"claim without assignee", [&] { return st(f.svc.ClaimArtifact(f.ctx, rc, intent.id, " ")); },
       "validation_failed", "artifact claim requires an assignee", "required"},
      {"artifact of another instance requested",
       [&] {
         // Workspace and project both fit; only the named instance is wrong. This counts as not
         // found, whereas naming just another workflow, as in the next row, is a validation
         // failure.
         return st(f.svc.GetArtifact(f.ctx, {"ws1", "p1", aidlc.id, ""}, intent.id));
       },
       "artifact_not_found",
       "artifact \"" + intent.id + "\" does not belong to workflow instance \"" + aidlc.id + "\"",
       "cross_instance_reference"},
      {"artifact of another workflow requested",
       [&] {
         return st(f.svc.GetArtifact(f.ctx, {"ws1", "p1", "", "ai-dlc"}, intent.id));
       },
       "validation_failed", "artifact belongs to a different workflow than the requested context",
       "workflow_mismatch"},
      {"relation across instances",
       [&] { return f.svc.AddRelation(f.ctx, rc, intent.id, aidlc_intent.id, "related_to"); },
       "validation_failed", "relation request failed validation", "cross_instance_forbidden"},
      {"relation type the workflow lacks",
       [&] { return f.svc.AddRelation(f.ctx, rc, intent.id, sibling.id, "implements"); },
       "validation_failed", "relation request failed validation", "unknown_relation_type"},
      {"blank relation source",
       [&] { return f.svc.AddRelation(f.ctx, rc, " ", sibling.id, "related_to"); },
       "validation_failed", "artifact access requires an artifact_id", "required"},
  };
  for (const auto& row : rows) {
    base::Status got = row.call();
    // Stops the test here, because reading the error of a successful call would be invalid.
    ASSERT_FALSE(got) << row.name;
    SpecsError se = errorOf(got.error());
    EXPECT_EQ(se.code, row.code) << row.name;
    EXPECT_EQ(se.message, row.message) << row.name;
    // The error's text is the message alone; the details travel in the record.
    EXPECT_EQ(got.error().message(), row.message) << row.name;
    // Must stay ahead of the index below, which needs at least one detail.
    ASSERT_FALSE(se.details.empty()) << row.name;
    EXPECT_EQ(se.details[0].rule, row.rule) << row.name;
  }
  // A store sentinel keeps the store's text.
  ASSERT_TRUE(f.svc.ClaimArtifact(f.ctx, rc, intent.id, "chat_a"));
  // chat_a holds the claim by now, so a second assignee must be turned away and not take it over.
  auto again = f.svc.ClaimArtifact(f.ctx, rc, intent.id, "chat_b");
  ASSERT_FALSE(again);
  EXPECT_EQ(errorOf(again.error()).code, "already_claimed");
  EXPECT_EQ(again.error().message(), "workflow store: artifact already claimed");
  // The store answers an unknown workspace with its not-found error, which
  // passes as it is (no activation is left behind).
  ArtifactMutationInput nowhere = f.Create("", "intent", "");
  nowhere.rc.workspace_id = "ws_none";
  auto lost = f.svc.CreateArtifact(f.ctx, nowhere);
  ASSERT_FALSE(lost);
  EXPECT_EQ(errorOf(lost.error()).code, "not_found");
  // Creating an artifact can activate an instance, so a failed create has to be checked for a
  // leftover row.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_instances WHERE workspace_id = 'ws_none'"), 0);
  // Directions are trimmed and folded; an artifact of a deactivated instance is gone.
  ASSERT_TRUE(f.svc.AddRelation(f.ctx, rc, sibling.id, intent.id, "related_to"));
  // The relation runs from sibling to intent, so it is incoming when seen from intent. A count of
  // 1 also shows that the refused self relation above was not stored, as it would point at intent
  // too.
  auto incoming = f.svc.ListRelations(f.ctx, rc, intent.id, " Incoming ");
  ASSERT_TRUE(incoming) << incoming.error().message();
  EXPECT_EQ(incoming->size(), 1u);
  // Has to come last, because the artifacts of this instance cannot be read through the service
  // afterwards.
  ASSERT_TRUE(f.store->DeactivateInstance(f.ctx, inst.id));
  auto gone = f.svc.GetArtifact(f.ctx, rc, intent.id);
  ASSERT_FALSE(gone);
  // This is the store's own not_found, not the artifact_not_found the service gives for an unknown
  // id.
  EXPECT_EQ(errorOf(gone.error()).code, "not_found");
  EXPECT_EQ(gone.error().message(), "workflow store: not found");
}

TEST(SpecsService, SpecDrivenTargetingOnASingleProjectScope) {
  SpecsFixture f;
  f.ScopedInstance({"p1"});
  // An intent created from p1 gets p1 as its id but keeps the workspace scope, although a single
  // id is known. The work item below, with the same session project, gets workspace_project.
  auto intent = f.svc.CreateArtifact(f.ctx, f.Create("p1", "intent", "{}"));
  ASSERT_TRUE(intent) << intent.error().message();
  EXPECT_EQ(intent->data, R"({"target_scope":"workspace","target_workspace_project_ids":["p1"]})");
  auto child = f.svc.CreateArtifact(f.ctx, f.Create("p1", "work_item", "", intent->id));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->data,
            R"({"target_scope":"workspace_project","target_workspace_project_ids":["p1"]})");
  // With two ids sent and no scope, the scope filled in is workspace. A workspace_project scope
  // with two ids would hide the artifact from both projects, as the visibility matrix shows.
  auto wide = f.svc.CreateArtifact(
      f.ctx,
      f.Create("", "work_item", R"({"target_workspace_project_ids":["p1","p2"]})", intent->id));
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->data,
            R"({"target_scope":"workspace","target_workspace_project_ids":["p1","p2"]})");
  // A sent scope stays as sent; the ids come from the parent.
  auto sent = f.svc.CreateArtifact(
      f.ctx, f.Create("p1", "work_item", R"({"target_scope":"workspace_project"})", intent->id));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->data,
            R"({"target_scope":"workspace_project","target_workspace_project_ids":["p1"]})");
}

TEST(SpecsService, DryRunStoresNothingAndCreateActivates) {
  SpecsFixture f;
  ArtifactMutationInput in = f.Create("", "intent", "");
  auto dry = f.svc.ValidateArtifact(f.ctx, in);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_FALSE(dry->preview.instance_exists);
  // With no session project, parent or instance scope to take ids from, only the scope is filled
  // in.
  EXPECT_EQ(dry->preview.data, R"({"target_scope":"workspace"})");
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_instances"), 0);
  // Pins key order and omission. Artifact id, parent, description, status and assignee are left
  // out when unset, while the defaults for priority and phase appear. Data is written as a nested
  // object, not as a quoted string.
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*dry)),
            R"({"valid":true,"preview":{"workspace_id":"ws1","workflow_id":"spec-driven-dev",)"
            R"("operation":"create","artifact_type":"intent","title":"A title","priority":0,)"
            R"("phase":"plan","data":{"target_scope":"workspace"},"instance_exists":false}})");
  // Sends the very input of the dry run, so the instance that now appears is due to the create
  // alone.
  auto made = f.svc.CreateArtifact(f.ctx, in);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_instances WHERE deactivated_at IS NULL"), 1);
  EXPECT_EQ(made->phase, "plan");
  EXPECT_EQ(made->status, "draft");
}

TEST(SpecsService, CreateGathersEveryProblemInOneRefusal) {
  SpecsFixture f;
  WorkflowInstance inst = f.ScopedInstance({});
  // An artifact that exists but has the wrong type to be a work item's parent. It also serves as
  // the unwanted parent for an intent, which takes none.
  Artifact run = f.Stored(inst, "run", R"({"target_scope":"workspace"})");
  struct Row {
    const char* name;
    ArtifactMutationInput in;
    std::vector<std::string> rules;
  };
  // Takes the input by value, edits that copy and returns it, so a row can alter one field in
  // place.
  auto with = [&](ArtifactMutationInput in, std::function<void(ArtifactMutationInput&)> edit) {
    edit(in);
    return in;
  };
  // A failed parent check leaves the targeting uncompleted, so the generated
  // requirement names the missing ids too.
  const std::vector<Row> rows = {
      {"unknown type and no title",
       with(f.Create("", "epic", ""), [](auto& in) { in.title.reset(); }),
       {"required", "unknown_artifact_type"}},
      {"parent for a type without one",
       f.Create("", "intent", "", run.id),
       {"unsupported_parent", "required"}},
      {"missing parent", f.Create("", "work_item", ""), {"required", "required"}},
      {"parent of the wrong type",
       f.Create("", "work_item", "", run.id),
       {"invalid_parent_type", "required"}},
      {"unknown parent",
       f.Create("", "work_item", "", "art_nope"),
       {"unknown_artifact", "required"}},
      {"unknown phase",
       with(f.Create("", "intent", ""), [](auto& in) { in.phase = "ship"; }),
       {"unknown_phase"}},
      {"closed schema", f.Create("", "intent", R"({"surprise":1})"), {"unknown_field"}},
  };
  for (const auto& row : rows) {
    auto got = f.svc.CreateArtifact(f.ctx, row.in);
    ASSERT_FALSE(got) << row.name;
    SpecsError se = errorOf(got.error());
    EXPECT_EQ(se.message, "artifact create request failed validation") << row.name;
    std::vector<std::string> rules;
    for (const auto& d : se.details) rules.push_back(d.rule);
    // Compares the whole list in order, so an extra, missing or reordered problem fails. For
    // "epic" without a title, the title's required comes first, then the unknown type, and nothing
    // about data follows.
    EXPECT_EQ(rules, row.rules) << row.name << ": " << se.DetailedText();
  }
  // The generated requirement names the field an agent must send.
  auto orphan = f.svc.CreateArtifact(f.ctx, f.Create("", "work_item", ""));
  ASSERT_FALSE(orphan);
  // The path and rule are found only in the detailed text, because the error's plain message does
  // not include the details.
  EXPECT_NE(errorOf(orphan.error())
                .DetailedText()
                .find("data.target_workspace_project_ids: required (missing)"),
            std::string::npos)
      << errorOf(orphan.error()).DetailedText();
  // Data that is not JSON is reported alone, even with no title.
  auto bad = f.svc.CreateArtifact(
      f.ctx, with(f.Create("", "intent", "{not json"), [](auto& in) { in.title.reset(); }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(errorOf(bad.error()).details.size(), 1u);
  EXPECT_EQ(errorOf(bad.error()).details[0].path, "data");
}

TEST(SpecsService, UpdateMergesTopLevelKeysAndKeepsNumbersExact) {
  SpecsFixture f;
  WorkflowInstance inst = f.ScopedInstance({});
  // The project ids are sent explicitly so that the update below can show that keys it does not
  // mention survive.
  auto a = f.svc.CreateArtifact(
      f.ctx,
      f.Create(
          "", "intent",
          R"({"tags":["x"],"target_scope":"workspace","target_workspace_project_ids":["p1"]})"));
  ASSERT_TRUE(a) << a.error().message();
  ArtifactMutationInput up;
  up.rc = {"ws1", "", "", ""};
  up.artifact_id = a->id;
  up.data = R"({"notes":"n"})";
  auto merged = f.svc.UpdateArtifact(f.ctx, up);
  ASSERT_TRUE(merged) << merged.error().message();
  // The new key comes first because the normal form sorts keys by name, not by the order in which
  // they were added.
  EXPECT_EQ(merged->data, R"({"notes":"n","tags":["x"],"target_scope":"workspace",)"
                          R"("target_workspace_project_ids":["p1"]})");
  // The merge works on the normal form, never on doubles.
  auto m = mergeArtifactDataObjects(R"({"a":1.50,"b":{"c":1},"k":true})",
                                    R"({"b":{"d":12345678901234567890123},"e":1e400,"k":null})");
  ASSERT_TRUE(m);
  // 1.50 keeps its trailing zero, and both the 23-digit integer and 1e400 survive though a double
  // could hold neither exactly. Object b is replaced whole, so c is gone, and null overwrites true
  // without removing k.
  EXPECT_EQ(*m, R"({"a":1.50,"b":{"d":12345678901234567890123},"e":1e400,"k":null})");
  // No data sent: the stored data is left alone; nothing to change is refused.
  ArtifactMutationInput title = up;
  title.data.clear();
  title.title = "Renamed";
  auto renamed = f.svc.UpdateArtifact(f.ctx, title);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->data, merged->data);
  // The copy has neither data nor title, so the artifact id is all that is left and there is no
  // change to make.
  ArtifactMutationInput nothing = title;
  nothing.title.reset();
  auto refused = f.svc.UpdateArtifact(f.ctx, nothing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errorOf(refused.error()).details.at(0).rule, "no_changes");
  // Keeps a valid title, so the blank id is the only reason for the refusal.
  ArtifactMutationInput blank = title;
  blank.artifact_id = " ";
  auto no_id = f.svc.UpdateArtifact(f.ctx, blank);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "artifact update requires an artifact_id");
}

// The scope's project list is left out when it is empty: a whole-workspace
// instance says "workspace" alone, in capabilities and inspection alike.
TEST(SpecsService, ProjectScopeJSONLeavesOutAnEmptyProjectList) {
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {R"({"project_scope":{"target_scope":"workspace"}})", R"({"target_scope":"workspace"})"},
      {R"({"project_scope":{"target_scope":"workspace","target_workspace_project_ids":[]}})",
       R"({"target_scope":"workspace"})"},
      {R"({"project_scope":{"target_workspace_project_ids":["p1"]}})",
       R"({"target_scope":"workspace_project","target_workspace_project_ids":["p1"]})"},
  };
  // A new fixture for each case keeps one case's config from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    SpecsFixture f;
    WorkflowInstance inst = f.ScopedInstance({});
    // Writes the config as raw text, so the service reads exactly the shape under test, such as an
    // explicit empty list or a missing target_scope. In the last case the scope is worked out from
    // the single id as workspace_project.
    f.Exec("UPDATE workflow_instances SET config = ? WHERE id = ?", {c.config, inst.id});
    // Session project p1 is admitted by all three configs, so the scope check does not stop either
    // call.
    SpecsRequestContext rc{"ws1", "p1", inst.id, ""};
    auto caps = f.svc.Capabilities(f.ctx, rc);
    ASSERT_TRUE(caps) << caps.error().message();
    EXPECT_EQ(nlohmann::ordered_json(*caps)["project_scope"].dump(), c.want);
    auto inspection = f.svc.GetWorkflow(f.ctx, rc);
    ASSERT_TRUE(inspection) << inspection.error().message();
    EXPECT_EQ(nlohmann::ordered_json(*inspection)["project_scope"].dump(), c.want);
  }
}

// Discovery calls have to work before a workflow is activated: they answer from the definition and
// report that no instance exists.
TEST(SpecsService, DiscoveryWithoutAnInstance) {
  SpecsFixture f;
  SpecsRequestContext rc{"ws1", "", "", ""};
  auto caps = f.svc.Capabilities(f.ctx, rc);
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->instance_exists);
  EXPECT_FALSE(caps->project_scope);
  EXPECT_EQ(caps->unsupported_operations.back(), "relation delete");
  // Stops the test on a wrong count, so the index below stays in range.
  ASSERT_EQ(caps->artifact_types.size(), 4u);
  EXPECT_EQ(caps->artifact_types[0].id, "intent");
  // Filters that would fail are not checked without an instance.
  auto list = f.svc.ListArtifacts(f.ctx, rc, "nope", std::nullopt, "nope", std::nullopt,
                                  std::nullopt, -1, -1);
  // With no instance there is nothing to list, so the call succeeds with an empty result despite
  // the unknown type, unknown status and negative numbers.
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto type = f.svc.GetArtifactType(f.ctx, " intent ", rc);
  ASSERT_TRUE(type);
  // The type id was sent with spaces around it and is trimmed before the lookup.
  EXPECT_EQ(type->artifact_type.id, "intent");
}

}  // namespace
}  // namespace velmora::workflows
