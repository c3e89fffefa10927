// The workflow store's registrations, drafts, instances and instance
// configuration over a real migrated SQLite file.
#include <gtest/gtest.h>

#include <thread>

#include "storage/errors.h"
#include "workflows/instance_config.h"
#include "workflows/store_testing.h"
#include "workflows/stored_definition.h"

namespace velmora::workflows {
namespace {

using testing::StoreFixture;
using testing::TestWorkflow;
using testing::TypeSpec;

// Registering an unchanged definition again has to rewrite the existing rows rather than add new
// ones: the creation time survives from the first call while the update time moves on.
TEST(WorkflowRegistration, TwiceKeepsOneRowPerTableAndTheFirstCreationTime) {
  StoreFixture f;
  f.Register(TestWorkflow());
  // Both instants are read before the second registration, because that call overwrites the row
  // they come from.
  std::string created = f.Text("SELECT created_at FROM workflows WHERE id = 'wf-test'");
  std::string updated = f.Text("SELECT updated_at FROM workflows WHERE id = 'wf-test'");
  f.Register(TestWorkflow());
  for (const char* table : {"workflows", "workflow_definitions"}) {
    EXPECT_EQ(f.Count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  // Phases and types hang off the definition in tables of their own, so they are counted
  // separately. A second call that inserted without replacing would leave 4 and 8 here.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_phases"), 2);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_artifact_types"), 4);
  EXPECT_EQ(f.Text("SELECT created_at FROM workflows WHERE id = 'wf-test'"), created);
  // The two tables must agree on the creation instant, so the first registration has to write one
  // and the same time to both.
  EXPECT_EQ(f.Text("SELECT created_at FROM workflow_definitions"), created);
  // The instants are compared as text and strictly, so the stored format must sort in time order
  // and be fine enough to tell two back-to-back calls apart.
  EXPECT_GT(f.Text("SELECT updated_at FROM workflows WHERE id = 'wf-test'"), updated);
  EXPECT_EQ(f.Text("SELECT source FROM workflows"), "builtin");
  EXPECT_EQ(f.Text("SELECT workflow_key FROM workflows"), "wf-test");
  // A registration without a workspace stores NULL, not an empty string. That NULL is what marks a
  // workflow as offered everywhere.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflows WHERE workspace_id IS NULL"), 1);
}

// Phases are numbered as the definition lists them, types by their depth under a parent. Rows that
// the next definition no longer names are deleted.
TEST(WorkflowRegistration, SortOrdersAndPruning) {
  StoreFixture f;
  WorkflowDefinition def = TestWorkflow(
      "wf-test",
      {{"a", "p1", "", ""}, {"b", "p1", "a", ""}, {"c", "p2", "", ""}, {"d", "p2", "b", ""}},
      {"p1", "p2", "p3"});
  f.Register(def);
  // Each row is rendered as id=number, so the text shows the order and also a gap or a repeated
  // number, which a plain list of ids would hide.
  auto order = [&](const char* table) {
    auto st = f.tdb.rdb()->Query(
        f.ctx, std::string("SELECT id, sort_order FROM ") + table + " ORDER BY sort_order");
    std::string out;
    // Rows yields a status for each step. Checking it makes a failed read fail the test instead of
    // passing for a short table.
    for (base::Status row : storage::Rows(*st)) {
      EXPECT_TRUE(row);
      out += st->Text(0) + "=" + std::to_string(st->Int64(1)) + " ";
    }
    return out;
  };
  EXPECT_EQ(order("workflow_phases"), "p1=0 p2=1 p3=2 ");
  // Parents come before children, level by level: a and c have no parent (0, 1), b sits under a
  // (2) and d under b (3). Listing by id would give a b c d, and walking down each branch first a
  // b d c.
  EXPECT_EQ(order("workflow_artifact_types"), "a=0 c=1 b=2 d=3 ");
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_phases WHERE max_concurrency = 1"), 3);
  EXPECT_EQ(f.Text("SELECT parent_type_id FROM workflow_artifact_types WHERE id = 'd'"), "b");

  // Dropping a phase and a type removes their rows on the next registration.
  f.Register(TestWorkflow("wf-test", {{"a", "p1", "", ""}, {"c", "p2", "", ""}}, {"p1", "p2"}));
  EXPECT_EQ(order("workflow_phases"), "p1=0 p2=1 ");
  EXPECT_EQ(order("workflow_artifact_types"), "a=0 c=1 ");
}

// x and y name each other as parent, so neither can wait for its parent to be placed. The sort
// must still end and keep both: z and its child m come first, although m is declared last, and the
// loop members follow.
TEST(WorkflowRegistration, TypesOnAParentLoopComeLast) {
  WorkflowDefinition def = TestWorkflow(
      "loop",
      {{"z", "p1", "", ""}, {"x", "p1", "y", ""}, {"y", "p1", "x", ""}, {"m", "p1", "z", ""}});
  EXPECT_EQ(sortedArtifactIDs(def), (std::vector<std::string>{"z", "m", "x", "y"}));
}

// Pruning deletes rows that live artifacts may still reference. Such a registration must fail as a
// whole, leaving the earlier definition, types and phases as they were.
TEST(WorkflowRegistration, PruneOfATypeOrPhaseInUseIsRefusedAndRollsBack) {
  StoreFixture f;
  f.Register(TestWorkflow());
  std::string ws = f.AddWorkspace("ws1");
  WorkflowInstance inst = f.Instance("wf-test", ws);
  // This one artifact keeps both type c and phase p2 in use. Without it the two registrations
  // below would simply prune, as in the test on sort orders.
  f.Create(inst.id, "c", "uses type c in phase p2");
  std::string before = f.Text("SELECT definition_json FROM workflow_definitions");

  // Each case reaches a different prune step. The first leaves out types c and d; the second keeps
  // all four types but moves c and d to p1, so the phase is the only thing dropped.
  struct Case {
    const char* name;
    WorkflowDefinition def;
    const char* prefix;
  } cases[] = {
      {"type dropped", TestWorkflow("wf-test", {{"a", "p1", "", ""}, {"b", "p1", "a", ""}}),
       "register workflow \"wf-test\": prune artifact types: "},
      {"phase dropped",
       TestWorkflow(
           "wf-test",
           {{"a", "p1", "", ""}, {"b", "p1", "a", ""}, {"c", "p1", "", ""}, {"d", "p1", "b", ""}},
           {"p1"}),
       "register workflow \"wf-test\": prune phases: "},
  };
  for (const auto& c : cases) {
    auto st = f.store->RegisterWorkflow(f.ctx, c.def, "builtin");
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrConstraintViolation))
        << c.name << ": " << st.error().message();
    // rfind with position 0 is a starts-with check. The prefix names the step that failed, and the
    // rest of the message is left open.
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    // Both definitions in the cases differ from the registered one, so an unchanged text shows
    // that the definition write was undone along with the prune.
    EXPECT_EQ(f.Text("SELECT definition_json FROM workflow_definitions"), before) << c.name;
    EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_artifact_types"), 4) << c.name;
    EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_phases"), 2) << c.name;
  }
}

// The source must match a known word exactly. An empty one becomes "builtin", but there is no
// trimming or case folding, so " builtin" and "Builtin" are refused.
TEST(WorkflowRegistration, SourceAndContractRules) {
  StoreFixture f;
  struct Case {
    std::string source;
    std::string want_error;  // empty: stored with `stored`
    std::string stored;
  } cases[] = {
      {"", "", "builtin"},
      {"user", "", "user"},
      {"project", "", "project"},
      {"marketplace", "", "marketplace"},
      {"Builtin", "register workflow: invalid source \"Builtin\"", ""},
      {" builtin", "register workflow: invalid source \" builtin\"", ""},
      {"--source", "register workflow: invalid source \"--source\"", ""},
  };
  // The cases share one store and one workflow id, so each accepted source overwrites the last in
  // a single row. That is why the SELECT needs no WHERE.
  for (const auto& c : cases) {
    auto st = f.store->RegisterWorkflow(f.ctx, TestWorkflow(), c.source);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.source << ": " << st.error().message();
      EXPECT_EQ(f.Text("SELECT source FROM workflows"), c.stored);
    } else {
      ASSERT_FALSE(st) << c.source;
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
  // Faults in the definition itself are reported in the contract's own words, without the
  // "register workflow" prefix that a bad source gets.
  WorkflowDefinition no_id = TestWorkflow("");
  EXPECT_EQ(f.store->RegisterWorkflow(f.ctx, no_id, "").error().message(), "workflow.id: required");
  WorkflowDefinition no_progress = TestWorkflow("np");
  // Removing one status from an otherwise complete definition makes the missing in_progress the
  // sole reason for the refusal.
  std::erase_if(no_progress.statuses.statuses,
                [](const StatusDefinition& s) { return s.id == "in_progress"; });
  EXPECT_EQ(f.store->RegisterWorkflow(f.ctx, no_progress, "").error().message(),
            "workflow \"np\": required status \"in_progress\" is missing");
}

// Two workflows without a workspace and one draft of ws1 share the store, so the reads can be
// checked for both decoding and scope.
TEST(WorkflowRegistration, ReadsDecodeTheStoredDefinition) {
  StoreFixture f;
  f.Register(TestWorkflow());
  f.Register(TestWorkflow("another"));
  std::string ws = f.AddWorkspace("ws1");
  WorkflowDefinition draft = TestWorkflow("draft-one");
  ASSERT_TRUE(f.store->CreateWorkflowDraft(f.ctx, ws, draft, "user", {}));

  auto got = f.store->GetWorkflow(f.ctx, "wf-test");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->artifacts.size(), 4u);
  ASSERT_TRUE(got->artifacts.at("b").validator.has_value());
  EXPECT_EQ(got->artifacts.at("b").parent, "a");
  EXPECT_EQ(got->statuses.statuses.size(), 4u);
  EXPECT_EQ(got->relation_types.blocking, (std::vector<std::string>{"depends_on"}));
  // definition_json keeps the authored schema, field_schema the normalised
  // one; the read normalises again.
  EXPECT_EQ(f.Text("SELECT definition_json FROM workflow_definitions WHERE id = 'wf-test'")
                .find("target_scope"),
            std::string::npos);
  EXPECT_NE(f.Text("SELECT field_schema FROM workflow_artifact_types WHERE id = 'a'")
                .find("target_scope"),
            std::string::npos);
  EXPECT_TRUE(got->artifacts.at("a").schema.Find("properties")->Find("target_scope"));

  EXPECT_TRUE(base::Is(f.store->GetWorkflow(f.ctx, "nope").error(), ErrNotFound));
  // Workflow ids are looked up exactly as given, unlike the workspace ids in the scope list below,
  // which are trimmed first.
  EXPECT_TRUE(base::Is(f.store->GetWorkflow(f.ctx, " wf-test").error(), ErrNotFound));
  auto scoped = f.store->GetWorkflowWithScope(f.ctx, "draft-one");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->second.source, "user");
  EXPECT_EQ(scoped->second.workspace_id, std::optional<std::string>("ws1"));

  auto names = [](const std::vector<WorkflowDefinition>& defs) {
    std::string out;
    for (const auto& d : defs) out += d.id + " ";
    return out;
  };
  // Blank workspace ids count as no workspace. The list then holds the workflows offered
  // everywhere and leaves out the draft.
  auto global = f.store->ListWorkflowsInScope(f.ctx, {"", "  "});
  ASSERT_TRUE(global);
  EXPECT_EQ(names(*global), "another wf-test ");
  // " ws1 " is trimmed and brings in its draft beside the shared workflows, while an id that
  // matches nothing adds nothing and is no error. The result is sorted: wf-test was registered
  // first but comes last.
  auto with_ws = f.store->ListWorkflowsInScope(f.ctx, {" ws1 ", "other"});
  ASSERT_TRUE(with_ws);
  EXPECT_EQ(names(*with_ws), "another draft-one wf-test ");

  // A registration without a workspace keeps a draft that workspace's.
  f.Register(TestWorkflow("draft-one"), "project");
  EXPECT_EQ(f.Text("SELECT workspace_id FROM workflows WHERE id = 'draft-one'"), "ws1");
}

// Whatever the loader produces must come back equal from storage. Comparing part by part lets a
// failure name the field that was lost in encoding.
TEST(WorkflowRegistration, BuiltinsSurviveTheStorageRoundTrip) {
  StoreFixture f;
  auto builtins = loadBuiltinWorkflowsFromFS(builtinDefinitionsFS());
  ASSERT_TRUE(builtins) << builtins.error().message();
  for (const auto& def : *builtins) {
    f.Register(def);
    auto back = f.store->GetWorkflow(f.ctx, def.id);
    ASSERT_TRUE(back) << def.id << ": " << back.error().message();
    EXPECT_EQ(back->statuses, def.statuses) << def.id;
    EXPECT_EQ(back->relation_types, def.relation_types) << def.id;
    EXPECT_EQ(back->agents, def.agents) << def.id;
    EXPECT_EQ(back->phases, def.phases) << def.id;
    EXPECT_EQ(back->ui, def.ui) << def.id;
    EXPECT_EQ(back->connectors, def.connectors) << def.id;
    EXPECT_EQ(back->raw_yaml, def.raw_yaml) << def.id;
    // The loop below walks the loaded types only, so it would not notice an extra one in the
    // stored copy. The equal size covers that.
    ASSERT_EQ(back->artifacts.size(), def.artifacts.size()) << def.id;
    for (const auto& [id, t] : def.artifacts) {
      const ArtifactSchema& b = back->artifacts.at(id);
      // Reading normalises the schema again, so equality here also requires that a loaded built-in
      // is already in normal form and that normalising it once more changes nothing.
      EXPECT_EQ(b.schema, t.schema) << def.id << "/" << id;
      EXPECT_EQ(b.lifecycle, t.lifecycle) << def.id << "/" << id;
      EXPECT_EQ(b.execution, t.execution) << def.id << "/" << id;
      EXPECT_EQ(b.document, t.document) << def.id << "/" << id;
      EXPECT_EQ(b.children, t.children) << def.id << "/" << id;
    }
  }
}

// Valid JSON of the wrong shape has to be refused just like text that is no JSON, for example an
// array at the top, a numeric id or an object in place of the phase list.
TEST(WorkflowRegistration, DecodingRefusesABrokenStoredDefinition) {
  for (const char* json :
       {"[]", "{\"id\":5}", "{\"artifacts\":{\"a\":{\"schema\":{\"type\":\"array\"}}}}",
        "{\"phases\":{}}", "not json"}) {
    EXPECT_FALSE(decodeWorkflowDefinition(json)) << json;
  }
}

// Whether a failure becomes ErrConstraintViolation depends on SQLite's extended result code, not
// on the wording of the message.
TEST(StoreConstraintCodes, ExtendedCodesDecideTheMapping) {
  StoreFixture f;
  // Each kind of constraint has a column of its own, so a case can break exactly one. ('p2', 'u1')
  // collides on u alone, ('p1', 'u2') on the primary key alone.
  f.Exec(
      "CREATE TABLE parent (id TEXT PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL, "
      "c INTEGER CHECK (c > 0))");
  // The foreign key case relies on enforcement being switched on for the connection, since SQLite
  // leaves it off by default and would accept the orphan row.
  f.Exec("CREATE TABLE child (id TEXT PRIMARY KEY, p TEXT REFERENCES parent(id))");
  f.Exec("INSERT INTO parent (id, u, n, c) VALUES ('p1', 'u1', 'n', 1)");
  struct Case {
    const char* sql;
    // 0 is expected where the failure is no constraint at all, as with the missing table. A NOT
    // NULL failure does have a code and still stays unmapped.
    int code;
    bool mapped;
  } cases[] = {
      {"INSERT INTO parent (id, u, n, c) VALUES ('p2', 'u1', 'n', 1)",
       storage::kSQLiteConstraintUnique, true},
      {"INSERT INTO parent (id, u, n, c) VALUES ('p1', 'u2', 'n', 1)",
       storage::kSQLiteConstraintPrimaryKey, true},
      {"INSERT INTO child (id, p) VALUES ('c1', 'missing')", storage::kSQLiteConstraintForeignKey,
       true},
      {"INSERT INTO parent (id, u, n, c) VALUES ('p3', 'u3', 'n', 0)",
       storage::kSQLiteConstraintCheck, true},
      {"INSERT INTO parent (id, u, n, c) VALUES ('p4', 'u4', NULL, 1)",
       storage::kSQLiteConstraintNotNull, false},
      {"INSERT INTO no_such_table VALUES (1)", 0, false},
  };
  for (const auto& c : cases) {
    auto r = f.tdb.db()->Exec(f.ctx, c.sql);
    ASSERT_FALSE(r) << c.sql;
    // An extra layer of context is added first, so the code must be found through a wrapped error
    // and not just on the outermost one.
    base::Error wrapped = base::Wrap(r.error(), "op {}", 1);
    EXPECT_EQ(storage::SQLiteErrorCode(wrapped), c.code) << c.sql;
    base::Error mapped = mapStoreExecError(wrapped);
    EXPECT_EQ(base::Is(mapped, ErrConstraintViolation), c.mapped) << c.sql;
    if (c.mapped) {
      EXPECT_EQ(mapped.message(), "workflow store: constraint violation: " + wrapped.message());
    } else {
      // An unmapped error passes through with its text unchanged, without the store's prefix.
      EXPECT_EQ(mapped.message(), wrapped.message());
    }
  }
  // A message that only looks like a constraint failure carries no code.
  EXPECT_FALSE(base::Is(mapStoreExecError(base::Error::New("UNIQUE constraint failed: x")),
                        ErrConstraintViolation));
}

// An active instance is unique per workflow and workspace, so creating it again returns the same
// one. Deactivating ends that, and the next call starts a fresh instance.
TEST(WorkflowInstances, GetOrCreateDeactivateAndConfig) {
  StoreFixture f;
  f.Register(TestWorkflow());
  std::string ws = f.AddWorkspace("ws1");
  WorkflowInstance first = f.Instance("wf-test", ws);
  EXPECT_EQ(first.id.rfind("wfi_", 0), 0u);
  EXPECT_EQ(f.Instance("wf-test", ws).id, first.id);
  // Each pair has one unknown half. Either must give ErrNotFound rather than a foreign key failure
  // reported as a constraint violation.
  for (auto [wf, space] : {std::pair{"nope", "ws1"}, std::pair{"wf-test", "nope"}}) {
    auto r = f.store->CreateInstance(f.ctx, wf, space);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << r.error().message();
  }
  EXPECT_EQ(f.store->CreateInstance(f.ctx, "", ws).error().message(),
            "create instance: workflowID is required");
  EXPECT_EQ(f.store->CreateInstance(f.ctx, "wf-test", "").error().message(),
            "create instance: workspaceID is required");

  WorkflowInstanceConfigPayload payload;
  // The target is left empty to be inferred. The ids are trimmed and sorted to p1, p2, and since
  // there are two of them the scope becomes "workspace"; a single id would give
  // "workspace_project".
  payload.project_scope = WorkflowInstanceProjectScope{"", {" p2 ", "p1"}};
  auto configured = f.store->UpdateInstanceConfig(f.ctx, " " + first.id + " ", payload);
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(
      configured->config,
      R"({"project_scope":{"target_scope":"workspace","target_workspace_project_ids":["p1","p2"]}})");
  // An empty payload clears the configuration. The column goes back to NULL, which the reader
  // hands out as an empty string.
  auto cleared = f.store->UpdateInstanceConfig(f.ctx, first.id, WorkflowInstanceConfigPayload{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->config, "");
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_instances WHERE config IS NULL"), 1);

  ASSERT_TRUE(f.store->DeactivateInstance(f.ctx, first.id));
  // After deactivation the id behaves as if it did not exist: a second deactivation, a read and a
  // configuration change all give ErrNotFound.
  EXPECT_TRUE(base::Is(f.store->DeactivateInstance(f.ctx, first.id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(f.store->GetInstance(f.ctx, first.id).error(), ErrNotFound));
  EXPECT_TRUE(
      base::Is(f.store->UpdateInstanceConfig(f.ctx, first.id, payload).error(), ErrNotFound));
  // The old row is not revived. A new id is issued, and the workspace's list shows this one alone.
  WorkflowInstance second = f.Instance("wf-test", ws);
  EXPECT_NE(second.id, first.id);
  auto listed = f.store->ListInstancesByWorkspace(f.ctx, ws);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, second.id);
}

TEST(WorkflowStoreConcurrency, EightCreateInstanceCallsShareOneInstance) {
  StoreFixture f;
  f.Register(TestWorkflow());
  std::string ws = f.AddWorkspace("ws1");
  // The vector has its full size before any thread starts, so each thread writes to its own
  // element without a lock and nothing is reallocated under it.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, so the threads must be joined before these locals go away or are read.
    threads.emplace_back([&, i] {
      auto inst = f.store->CreateInstance(base::Context::Background(), "wf-test", ws);
      got[i] = inst ? inst->id : "error: " + inst.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : got) EXPECT_EQ(id, got[0]);
  // If all eight calls failed with the same text, the comparison above would still hold. The row
  // count rules that out and also shows that no losing call left a second row.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflow_instances"), 1);
}

// File paths are trimmed before they are stored or compared, and a draft may not take over an id
// that belongs to a built-in, to everyone or to another workspace.
TEST(WorkflowDrafts, FilesAndTakeoverRefusals) {
  StoreFixture f;
  f.Register(TestWorkflow("global-wf"));
  std::string ws1 = f.AddWorkspace("ws1");
  std::string ws2 = f.AddWorkspace("ws2");
  auto draft = f.store->CreateWorkflowDraft(f.ctx, ws1, TestWorkflow("mine"), "user",
                                            {{" prompts/a.md ", "A"}, {"workflow.yaml", "W"}});
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_EQ(draft->workspace_id, "ws1");
  EXPECT_EQ(draft->source, "user");
  auto file = f.store->GetWorkflowDraftFile(f.ctx, "mine", "prompts/a.md");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "A");
  // After trimming this is the path already stored with the draft, so creating it is a conflict
  // and does not overwrite the content.
  auto dup = f.store->CreateWorkflowDraftFile(f.ctx, "mine", "  prompts/a.md", "again");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrConstraintViolation)) << dup.error().message();
  // Saving changes existing files only. An unknown path gives ErrNotFound instead of creating the
  // file.
  EXPECT_TRUE(
      base::Is(f.store->SaveWorkflowDraftFile(f.ctx, "mine", "nope.md", "x").error(), ErrNotFound));
  auto saved = f.store->SaveWorkflowDraftFile(f.ctx, "mine", "workflow.yaml", "W2");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->content, "W2");
  auto files = f.store->ListWorkflowDraftFiles(f.ctx, "mine");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "prompts/a.md");

  // Two paths equal after trimming: nothing of the draft is stored.
  auto clash = f.store->CreateWorkflowDraft(f.ctx, ws1, TestWorkflow("clash"), "user",
                                            {{"a.md", "1"}, {" a.md", "2"}});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(base::Is(clash.error(), ErrConstraintViolation));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM workflows WHERE id = 'clash'"), 0);

  // spec-driven-dev was never registered in this store, so that refusal cannot come from an
  // existing row. The other two ids do have rows, which must stay untouched.
  struct Case {
    const char* name;
    std::string workspace;
    std::string id;
  } refusals[] = {
      {"a built-in's id", ws1, "spec-driven-dev"},
      {"a workflow offered everywhere", ws1, "global-wf"},
      {"another workspace's draft", ws2, "mine"},
  };
  for (const auto& c : refusals) {
    std::string before =
        f.Text("SELECT definition_json FROM workflow_definitions WHERE id = ?", {c.id});
    WorkflowDefinition hostile = TestWorkflow(c.id);
    // A changed name makes the new definition differ from the stored one, so a takeover would show
    // up in definition_json.
    hostile.name = "taken over";
    auto r = f.store->CreateWorkflowDraft(f.ctx, c.workspace, hostile, "user", {{"x", "y"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrConstraintViolation))
        << c.name << ": " << r.error().message();
    EXPECT_EQ(f.Text("SELECT definition_json FROM workflow_definitions WHERE id = ?", {c.id}),
              before)
        << c.name;
  }
  EXPECT_EQ(f.Text("SELECT workspace_id FROM workflows WHERE id = 'mine'"), "ws1");

  // The owner may replace its draft; another workspace may not.
  WorkflowDefinition next = TestWorkflow("mine");
  next.name = "renamed";
  ASSERT_TRUE(f.store->ReplaceWorkflowDraftDefinition(f.ctx, ws1, next, "user"));
  EXPECT_EQ(f.Text("SELECT name FROM workflow_definitions WHERE id = 'mine'"), "renamed");
  // Replacing looks the draft up within the caller's workspace, so a foreign draft is not found,
  // whereas creating over it is a constraint violation.
  EXPECT_TRUE(base::Is(f.store->ReplaceWorkflowDraftDefinition(f.ctx, ws2, next, "user").error(),
                       ErrNotFound));
  auto drafts = f.store->ListWorkflowDrafts(f.ctx, " ws1 ");
  ASSERT_TRUE(drafts);
  // Only "mine" is left: global-wf belongs to no workspace, and the clashing draft was rolled
  // back.
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].name, "renamed");
}

TEST(WorkflowInstanceConfig, NormalFormAndStoredText) {
  using Scope = WorkflowInstanceProjectScope;
  // An error text marks a refused input, and want is then not looked at. An empty want without an
  // error means that the input reduces to no scope at all.
  struct Case {
    const char* name;
    std::optional<Scope> in;
    std::optional<Scope> want;
    std::string error;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, ""},
      {"inferred workspace", Scope{"", {" b ", "a", "b", ""}}, Scope{"workspace", {"a", "b"}}, ""},
      {"inferred project", Scope{"", {"p"}}, Scope{"workspace_project", {"p"}}, ""},
      {"empty", Scope{"", {}}, std::nullopt, ""},
      {"padded target", Scope{" workspace ", {}}, Scope{"workspace", {}}, ""},
      {"project equal ids", Scope{"workspace_project", {"p", " p"}},
       Scope{"workspace_project", {"p"}}, ""},
      {"project no ids", Scope{"workspace_project", {}}, std::nullopt,
       "workflow instance config: target_scope \"workspace_project\" requires exactly one "
       "target_workspace_project_ids entry"},
      {"project two ids", Scope{"workspace_project", {"a", "b"}}, std::nullopt,
       "workflow instance config: target_scope \"workspace_project\" requires exactly one "
       "target_workspace_project_ids entry"},
      {"capitalised", Scope{"Workspace", {}}, std::nullopt,
       "workflow instance config: unsupported target_scope \"Workspace\""},
  };
  for (const auto& c : cases) {
    // Ids are trimmed, blanks dropped, duplicates merged and the rest sorted before they are
    // counted: {" b ", "a", "b", ""} becomes a, b. So "p" and " p" satisfy the rule of exactly one
    // project. A given target is trimmed too, but its case must match.
    auto got = NormalizeWorkflowInstanceProjectScope(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(*MarshalWorkflowInstanceConfig(Scope{"workspace", {}}),
            R"({"project_scope":{"target_scope":"workspace"}})");
  EXPECT_EQ(*MarshalWorkflowInstanceConfig(std::nullopt), "");
  // All of these mean that no scope is set. Unknown keys are ignored, and an empty project_scope
  // counts as absent.
  for (const char* none : {"", "null", "{}", R"({"project_scope":{}})", R"({"other":1})"}) {
    auto r = ParseWorkflowInstanceConfig(none);
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
  // The stored text is not trimmed: an empty string means no configuration, but two spaces are a
  // decoding error, as are values of the wrong type.
  for (const char* bad : {"  ", "[1]", R"({"project_scope":[]})",
                          R"({"project_scope":{"target_workspace_project_ids":[1]}})"}) {
    auto r = ParseWorkflowInstanceConfig(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("workflow instance config: decode: ", 0), 0u) << bad;
  }
  // A scope restricts only when it lists ids. The project id is trimmed and compared with its
  // case, and a blank one is allowed even against a list.
  std::optional<Scope> listed = Scope{"workspace", {"p1"}};
  EXPECT_TRUE(WorkflowProjectScopeAllowsProject(listed, " p1 "));
  EXPECT_TRUE(WorkflowProjectScopeAllowsProject(listed, " "));
  EXPECT_FALSE(WorkflowProjectScopeAllowsProject(listed, "P1"));
  EXPECT_TRUE(WorkflowProjectScopeAllowsProject(Scope{"workspace", {}}, "any"));
  EXPECT_TRUE(WorkflowProjectScopeAllowsProject(std::nullopt, "any"));
}

// Rows are inserted out of order, and two share a creation time. p1 is the oldest, then the path
// decides: /a (p3) before /b (p2), where sorting by id would put p2 second.
TEST(WorkspaceProjects, ListedInCreationThenPathOrder) {
  StoreFixture f;
  std::string ws = f.AddWorkspace("ws1");
  for (auto [id, path, at] :
       {std::tuple{"p2", "/b", "2026-01-02"}, std::tuple{"p1", "/z", "2026-01-01"},
        std::tuple{"p3", "/a", "2026-01-02"}}) {
    f.Exec(
        "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, 'local', 'local', ?, ?)",
        {id, ws, id, path, at, at});
  }
  auto got = f.store->ListWorkspaceProjects(f.ctx, " ws1 ");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "p1");
  EXPECT_EQ((*got)[1].id, "p3");
  // The insert sets neither flag, so these are the values that a project of kind and source
  // 'local' reads back with.
  EXPECT_TRUE((*got)[0].can_files);
  EXPECT_FALSE((*got)[0].can_git);
  // An unknown workspace yields an empty list here, not the ErrNotFound that creating an instance
  // in it gives.
  EXPECT_TRUE(f.store->ListWorkspaceProjects(f.ctx, "unknown")->empty());
}

}  // namespace
}  // namespace velmora::workflows
