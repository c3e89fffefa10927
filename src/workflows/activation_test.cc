// Activation over a real migrated SQLite store and the built-in definitions;
// the session check as one table.
#include "workflows/activation.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "workflows/store_testing.h"

namespace velmora::workflows {
namespace {

using testing::StoreFixture;
using testing::TestWorkflow;

// The test loader has sentinels of its own, so the tests show that activation asks
// IsRequestRefusal rather than knowing the designer's errors.
const base::Error kInvalidInput = base::Error::New("designer: invalid input");
const base::Error kNoSuchWorkflow = base::Error::New("designer: not found");

// Built-ins from the embedded files; drafts per workspace from a map.
struct Loader : WorkflowDefinitionLoader {
  // Keyed by workspace and workflow id. The value is a Result, so a test can plant a draft that
  // fails to load as easily as a good one.
  std::map<std::pair<std::string, std::string>, base::Result<WorkflowDefinition>> drafts;
  int loads = 0;
  base::Result<WorkflowDefinition> LoadWorkflowDefinition(const base::Context&,
                                                          const std::string& ws,
                                                          const std::string& source,
                                                          const std::string& id) override {
    // Counted before the source is looked at, so refused loads count too; an unchanged counter
    // proves that activation never got this far.
    ++loads;
    if (source == "builtin") {
      VM_ASSIGN_OR_RETURN(auto all, loadBuiltinWorkflowsFromFS(builtinDefinitionsFS()));
      for (auto& d : all) {
        if (d.id == id) return d;
      }
      return base::Fail(kNoSuchWorkflow);
    }
    // Wrapping keeps the sentinel matchable while the message names the source type, as in "source
    // type Draft: designer: invalid input".
    if (source != "draft") return base::Fail(base::Wrap(kInvalidInput, "source type {}", source));
    auto it = drafts.find({ws, id});
    if (it == drafts.end()) return base::Fail(kNoSuchWorkflow);
    return it->second;
  }
  bool IsRequestRefusal(const base::Error& err) const override {
    return base::Is(err, kInvalidInput) || base::Is(err, kNoSuchWorkflow);
  }
};

// The order of the members matters: `f` comes first because the store pointers and workspaces
// below are made from it, and it is destroyed last, after everything that points into it.
struct Fixture {
  StoreFixture f;
  std::shared_ptr<Loader> loader = std::make_shared<Loader>();
  // The deleter does nothing because `f` owns the store. This pointer and the next reach the same
  // object through two interfaces, so a scope saved through one can be read back through the
  // other.
  std::shared_ptr<ArtifactStore> store{f.store.get(), [](ArtifactStore*) {}};
  std::shared_ptr<WorkflowInstanceConfigStore> configs{f.store.get(),
                                                       [](WorkflowInstanceConfigStore*) {}};
  WorkflowActivationService svc{store, configs, loader};
  std::string ws = f.AddWorkspace("ws1");
  std::string other = f.AddWorkspace("ws2");

  // The defaults give the commonest call: a built-in, without a scope, in the first workspace.
  base::Result<WorkflowActivation> Activate(
      const std::string& id, const std::string& source = "",
      std::optional<WorkflowInstanceProjectScope> scope = std::nullopt,
      const std::string& workspace = "ws1") {
    return svc.Activate(f.ctx, workspace, id, source, scope);
  }
};

WorkflowInstanceProjectScope Projects(std::vector<std::string> ids) {
  return WorkflowInstanceProjectScope{"workspace_project", std::move(ids)};
}

// The first call leaves the source type empty and the second names "builtin"; both must reach the
// same instance, which shows that empty stands for built-in.
TEST(WorkflowActivation, ReusesTheActiveInstanceAndMakesANewOneAfterDeactivation) {
  Fixture x;
  auto first = x.Activate("spec-driven-dev");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->definition.id, "spec-driven-dev");
  auto again = x.Activate("spec-driven-dev", "builtin");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->instance.id, first->instance.id);
  EXPECT_EQ(x.f.Text("SELECT source FROM workflows WHERE id = 'spec-driven-dev'"), "builtin");

  // A deactivated instance is no longer found by the workspace lookup, so the next call makes a
  // new one with a new id instead of reviving the old.
  ASSERT_TRUE(x.store->DeactivateInstance(x.f.ctx, first->instance.id));
  auto fresh = x.Activate("spec-driven-dev");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->created);
  EXPECT_NE(fresh->instance.id, first->instance.id);
}

// Each row gives a request, the full expected message and, where there is one, the sentinel that
// callers can match.
TEST(WorkflowActivation, RefusalsAndTheirErrors) {
  Fixture x;
  // This load failure is not a refusal, so it must come back under the invalid-definition sentinel
  // with the loader's message kept as text.
  x.loader->drafts[{"ws1", "broken"}] = base::Fail(base::Error::New("workflow.yaml: bad phase"));
  // Planted under ws2 but requested from ws1 below, so it must be not found: drafts are looked up
  // per workspace.
  x.loader->drafts[{"ws2", "theirs"}] = TestWorkflow("theirs");
  struct Row {
    std::string id, source;
    std::optional<WorkflowInstanceProjectScope> scope;
    std::string workspace;
    std::string text;
    // Null where the message alone identifies the error, as for a missing id.
    const base::Error* is;
  };
  std::vector<Row> rows = {
      {"", "", std::nullopt, "ws1", "workflow activation: workflow id is required", nullptr},
      {"ai-dlc", "", std::nullopt, "", "workflow activation: workspace id is required", nullptr},
      {"ai-dlc", "Draft", std::nullopt, "ws1", "source type Draft: designer: invalid input",
       &kInvalidInput},
      {"theirs", "draft", std::nullopt, "ws1", "designer: not found", &kNoSuchWorkflow},
      {"nope", "", std::nullopt, "ws1", "designer: not found", &kNoSuchWorkflow},
      {"broken", "draft", std::nullopt, "ws1",
       "workflow activation: invalid workflow definition: workflow.yaml: bad phase",
       &ErrWorkflowActivationInvalidDefinition},
      // The scope is refused before anything is loaded.
      {"ai-dlc", "", WorkflowInstanceProjectScope{"galaxy", {"p1"}}, "ws1",
       "workflow instance config: unsupported target_scope \"galaxy\"",
       &ErrWorkflowActivationInvalidScope},
      {"ai-dlc", "", WorkflowInstanceProjectScope{"workspace_project", {}}, "ws1",
       "workflow instance config: target_scope \"workspace_project\" requires exactly one "
       "target_workspace_project_ids entry",
       &ErrWorkflowActivationInvalidScope},
  };
  for (const auto& row : rows) {
    // The counter runs on across rows, so each row compares with its own starting value.
    int loads = x.loader->loads;
    auto got = x.Activate(row.id, row.source, row.scope, row.workspace);
    ASSERT_FALSE(got) << row.id << "/" << row.source;
    EXPECT_EQ(got.error().message(), row.text);
    if (row.is) {
      EXPECT_TRUE(base::Is(got.error(), *row.is)) << row.text;
    }
    if (row.scope) {
      EXPECT_EQ(x.loader->loads, loads) << "scope checked after loading";
    }
  }
  // None of the refusals may leave a trace: they all happen before the definition is registered,
  // so both tables are still empty.
  EXPECT_EQ(x.f.Count("SELECT COUNT(*) FROM workflows"), 0);
  EXPECT_EQ(x.f.Count("SELECT COUNT(*) FROM workflow_instances"), 0);
}

// Walks one draft through three states: first registered, then changed only in its raw text, then
// changed in content. Only the last conflicts.
TEST(WorkflowActivation, ADraftThatDiffersFromTheRegisteredDefinitionConflicts) {
  Fixture x;
  WorkflowDefinition draft = TestWorkflow("my-flow");
  draft.raw_yaml = "id: my-flow\n";
  x.loader->drafts[{"ws1", "my-flow"}] = draft;
  auto made = x.Activate("my-flow", "draft");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(x.f.Text("SELECT source FROM workflows WHERE id = 'my-flow'"), "project");

  // Only the raw text changed: still the same definition.
  draft.raw_yaml = "id: my-flow # edited\n";
  x.loader->drafts[{"ws1", "my-flow"}] = draft;
  ASSERT_TRUE(x.Activate("my-flow", "draft"));

  // The name is part of the compared JSON, unlike the raw text, so this one change makes the
  // definitions differ.
  draft.name = "Renamed";
  x.loader->drafts[{"ws1", "my-flow"}] = draft;
  auto clash = x.Activate("my-flow", "draft");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(base::Is(clash.error(), ErrWorkflowActivationConflict));
  EXPECT_EQ(clash.error().message(),
            "workflow activation: conflicting registered workflow: draft workflow \"my-flow\" "
            "conflicts with an existing registered definition; use a unique workflow_id to "
            "activate it in a workspace");
  // The refused draft must not have overwritten the stored definition, which still has the name it
  // was first registered with.
  auto kept = x.store->GetWorkflow(x.f.ctx, "my-flow");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Test workflow");
}

TEST(WorkflowActivation, AScopeIsReplacedByANewOneAndKeptWithoutOne) {
  Fixture x;
  // The two entries are one project once trimmed, so after cleaning the list has the single entry
  // that a project scope requires.
  auto first = x.Activate("ai-dlc", "", Projects({" wsp_b ", "wsp_b"}));
  ASSERT_TRUE(first) << first.error().message();
  auto scope = [&](const WorkflowInstance& inst) {
    auto s = WorkflowInstanceProjectScopeFromInstance(&inst);
    EXPECT_TRUE(s);
    return s && *s ? (*s)->target_workspace_project_ids : std::vector<std::string>{"<none>"};
  };
  EXPECT_EQ(scope(first->instance), std::vector<std::string>{"wsp_b"});
  // The new scope replaces the old one: the list is wsp_a alone, not both projects.
  auto second = x.Activate("ai-dlc", "", Projects({"wsp_a"}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(scope(second->instance), std::vector<std::string>{"wsp_a"});
  // No scope in the request means no change, not removal.
  auto third = x.Activate("ai-dlc");
  ASSERT_TRUE(third);
  EXPECT_EQ(scope(third->instance), std::vector<std::string>{"wsp_a"});
  // Read afresh from the store, so the scope is shown to be saved and not just present in the
  // returned value.
  auto stored = x.store->GetInstance(x.f.ctx, first->instance.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(scope(*stored), std::vector<std::string>{"wsp_a"});
}

TEST(WorkflowActivation, AStoredConfigurationThatDoesNotParseBlocksTheScopeChange) {
  Fixture x;
  auto first = x.Activate("ai-dlc");
  ASSERT_TRUE(first);
  // This is valid JSON with a number where the scope object belongs. It is written by SQL, past
  // the service.
  x.f.Exec("UPDATE workflow_instances SET config = '{\"project_scope\":7}' WHERE id = ?",
           {first->instance.id});
  // The request's own scope is fine, so the failure comes from parsing the stored configuration
  // before it would be replaced.
  auto got = x.Activate("ai-dlc", "", Projects({"wsp_a"}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("workflow instance config: decode"))
      << got.error().message();
}

// A requested scope is stored through the instance-config port alone: the
// same store handed without that port (as a wrapper that is only an artifact
// store would be) activates, but refuses the scope and leaves the instance
// unscoped.
TEST(WorkflowActivation, AScopeNeedsTheInstanceConfigPort) {
  Fixture x;
  // The second argument is the config port. Without it, only the call that asks for a scope may
  // fail.
  WorkflowActivationService bare{x.store, nullptr, x.loader};
  auto plain = bare.Activate(x.f.ctx, "ws1", "ai-dlc", "", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  // The instance from the plain call is found again, so this request gets past loading and
  // registering and is refused only when the scope is to be saved.
  auto scoped = bare.Activate(x.f.ctx, "ws1", "ai-dlc", "", Projects({"wsp_a"}));
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().message(),
            "workflow activation: instance config updates are unavailable");
  auto stored = x.store->GetInstance(x.f.ctx, plain->instance.id);
  ASSERT_TRUE(stored);
  auto kept = WorkflowInstanceProjectScopeFromInstance(&*stored);
  // Two separate questions: the configuration must parse, and it must hold no scope.
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value());
}

// Covers the check's outcomes as pairs of instance and session. Order shows in the messages: a
// foreign workspace is reported before a scope is looked at, and a missing project before an
// unmatched one.
TEST(WorkflowSessionAccess, TheOneRuleForEveryCaller) {
  // Writes the configuration as the JSON text an instance stores, so the check has to decode it
  // just as it would a stored one.
  auto scoped = [](std::string scope, std::vector<std::string> ids) {
    nlohmann::json ids_json = ids;
    return WorkflowInstance{
        .id = "wfi_1",
        .workflow_id = "wf",
        .workspace_id = "ws_1",
        .config =
            nlohmann::json{{"project_scope",
                            {{"target_scope", scope}, {"target_workspace_project_ids", ids_json}}}}
                .dump()};
  };
  WorkflowInstance plain{.id = "wfi_1", .workflow_id = "wf", .workspace_id = "ws_1"};
  WorkflowInstance projects = scoped("workspace_project", {"wsp_9"});
  // A scope without project ids covers the whole workspace. It still refuses a session without a
  // project, but accepts any project, such as wsp_1.
  WorkflowInstance whole = scoped("workspace", {});
  // Same workspace as `plain`, so the workspace comparison passes and the configuration is what
  // fails.
  WorkflowInstance corrupt = plain;
  corrupt.config = "{not json";
  struct Row {
    const WorkflowInstance* inst;
    std::optional<WorkflowSessionScope> session;
    std::string want;  // empty: allowed
  };
  std::vector<Row> rows = {
      {&plain, WorkflowSessionScope{"ws_1", std::nullopt}, ""},
      {&plain, WorkflowSessionScope{"ws_1", "wsp_1"}, ""},
      {&plain, WorkflowSessionScope{"ws_2", std::nullopt},
       "workflow instance does not belong to the chat session workspace"},
      // Workspace ids compare exactly.
      {&plain, WorkflowSessionScope{" ws_1", std::nullopt},
       "workflow instance does not belong to the chat session workspace"},
      {&projects, WorkflowSessionScope{"ws_1", std::nullopt},
       "workflow instance requires a session bound to a targeted workspace project "
       "(wsp_9)"},
      {&projects, WorkflowSessionScope{"ws_1", "  "},
       "workflow instance requires a session bound to a targeted workspace project "
       "(wsp_9)"},
      {&whole, WorkflowSessionScope{"ws_1", std::nullopt},
       "workflow instance requires a session bound to a targeted workspace project ()"},
      {&whole, WorkflowSessionScope{"ws_1", "wsp_1"}, ""},
      {&projects, WorkflowSessionScope{"ws_1", "wsp_1"},
       "workflow instance scope does not include session workspace project \"wsp_1\" "
       "(targeted: wsp_9)"},
      {&projects, WorkflowSessionScope{"ws_1", " wsp_9 "}, ""},
      {nullptr, WorkflowSessionScope{"ws_1", std::nullopt}, "workflow instance is required"},
      {&plain, std::nullopt, "chat session is required"},
  };
  for (const auto& row : rows) {
    // A row without a session passes a null pointer, which is how the "chat session is required"
    // case is reached.
    auto got =
        validateWorkflowInstanceSessionAccess(row.inst, row.session ? &*row.session : nullptr);
    EXPECT_EQ(got ? "" : got.error().message(), row.want);
  }
  // Kept out of the table because only the start of the decode message is compared. The temporary
  // session lives until the end of this statement, long enough for the call.
  auto bad = validateWorkflowInstanceSessionAccess(
      &corrupt, std::make_unique<WorkflowSessionScope>("ws_1").get());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("workflow instance config: decode"));
}

}  // namespace
}  // namespace velmora::workflows
