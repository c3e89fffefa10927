/*
 * Pins the catalogue's content and order, the lookups by id and transport, the independence of
 * returned copies, and the command view with its JSON. Expected names and texts are written out
 * here instead of being taken from the catalogue, so an edit to a row has to be matched in these
 * tests. Several checks address rows by position, such as 4 for workflow.claim, 10 for
 * artifact.create and 13 for relation.add, so inserting or moving a row shifts them.
 */
#include "workflows/operations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::workflows {
namespace {

using Flags = std::vector<std::string>;

TEST(OperationCatalogue, RowsAndBindings) {
  auto ops = WorkflowOperations();
  ASSERT_EQ(ops.size(), 15u);
  // Listed in catalogue order, because the loop pairs tools[i] with ops[i].
  const std::vector<std::string> tools = {
      "capabilities",      "workspace_project_list", "workflow_get",      "workflow_ready",
      "workflow_claim",    "artifact_type_list",     "artifact_type_get", "artifact_list",
      "artifact_get",      "artifact_validate",      "artifact_create",   "artifact_update",
      "artifact_complete", "relation_add",           "relation_list"};
  int mutating = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    // ASSERT rather than EXPECT: the next line indexes the vector, so the test has to stop if it
    // is empty. The parameter size check below guards its indexing in the same way.
    ASSERT_EQ(op.bindings.size(), 1u) << op.id;
    EXPECT_EQ(op.bindings[0], (WorkflowOperationBinding{"mcp", tools[i]})) << op.id;
    ASSERT_GE(op.parameters.size(), 2u) << op.id;
    EXPECT_EQ(op.parameters[0], (WorkflowOperationParameter{"workspace_id", "string", true,
                                                            "Workspace scope for the request."}));
    EXPECT_EQ(op.parameters[1],
              (WorkflowOperationParameter{"workflow_id", "string", false,
                                          "Optional workflow definition ID override."}));
    if (op.mutates_state) ++mutating;
  }
  // The five are workflow.claim, artifact.create, artifact.update, artifact.complete and
  // relation.add. artifact.validate does not count, as it checks a payload without writing.
  EXPECT_EQ(mutating, 5);
  EXPECT_EQ(allowedWorkflowToolNames(), std::set<std::string>(tools.begin(), tools.end()));

  // One row in full, as its JSON form.
  nlohmann::ordered_json j = ops[4];
  // Comparing the whole text also fixes the key order, with description before mutates_state. The
  // adjacent raw literals are joined as they stand, so a space at the end of a piece belongs to
  // the expected text.
  EXPECT_EQ(base::DumpJSON(j),
            R"({"id":"workflow.claim","group":"workflow","description":"Atomically claim a )"
            R"(workflow artifact for one assignee.","mutates_state":true,"parameters":[)"
            R"({"name":"workspace_id","type":"string","required":true,"description":"Workspace )"
            R"(scope for the request."},{"name":"workflow_id","type":"string","required":false,)"
            R"("description":"Optional workflow definition ID override."},{"name":"artifact_id",)"
            R"("type":"string","required":true,"description":"Artifact ID to claim."},{"name":)"
            R"("assignee","type":"string","required":true,"description":"Assignee identity for )"
            R"(the claim."}],"bindings":[{"transport":"mcp","name":"workflow_claim"}]})");
}

// White space around an id is ignored, but letter case and the dot are significant.
TEST(OperationCatalogue, Lookups) {
  struct Case {
    const char* id;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"workflow.get", "Inspect the active workflow definition for the current workspace."},
      {"  workflow.get\n", "Inspect the active workflow definition for the current workspace."},
      {"relation.list", "List relations for a single artifact."},
      {"Workflow.Get", nullptr},
      {"workflow_get", nullptr},  // a tool name, not an operation id
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto op = WorkflowOperationByID(c.id);
    if (!c.want) {
      EXPECT_FALSE(op.has_value()) << c.id;
      continue;
    }
    ASSERT_TRUE(op.has_value()) << c.id;
    // Descriptions differ between rows, so this shows which row was found and not merely that one
    // was.
    EXPECT_EQ(op->description, c.want);
  }

  // The padded id resolves while the padded transport does not: just the id is trimmed, and the
  // transport must match byte for byte.
  struct BindingCase {
    const char* id;
    const char* transport;
    const char* want;
  } bindings[] = {
      {"artifact.get", "mcp", "artifact_get"}, {" artifact.get ", "mcp", "artifact_get"},
      {"artifact.get", "MCP", nullptr},        {"artifact.get", " mcp", nullptr},
      {"artifact.get", "http", nullptr},       {"artifact.fetch", "mcp", nullptr},
  };
  for (const auto& c : bindings) {
    auto name = WorkflowOperationBindingForTransport(c.id, c.transport);
    if (!c.want) {
      EXPECT_FALSE(name.has_value()) << c.id << "/" << c.transport;
    } else {
      // Comparing optionals makes a missing name a plain test failure, with no dereference of an
      // empty value.
      EXPECT_EQ(name, std::optional<std::string>(c.want)) << c.id << "/" << c.transport;
    }
  }
}

// Damages a single looked-up copy and a full-list copy in different ways, then reads again to show
// that neither edit reached the catalogue.
TEST(OperationCatalogue, DeepCopies) {
  auto first = WorkflowOperationByID("artifact.create");
  ASSERT_TRUE(first);
  // Index 2 is the first parameter after the two common ones, which is "type" for this operation.
  first->parameters[2].name = "changed";
  first->parameters.clear();
  first->bindings[0].name = "other";
  auto all = WorkflowOperations();
  all[10].parameters[0].required = false;
  all[10].bindings.clear();

  auto again = WorkflowOperationByID("artifact.create");
  ASSERT_TRUE(again);
  // 2 common parameters plus 7 of its own.
  ASSERT_EQ(again->parameters.size(), 9u);
  EXPECT_EQ(again->parameters[2].name, "type");
  EXPECT_TRUE(again->parameters[0].required);
  // The lookup and the full list must yield equal definitions for the same row.
  EXPECT_EQ(WorkflowOperations()[10], *again);
  EXPECT_EQ(WorkflowOperationBindingForTransport("artifact.create", "mcp"), "artifact_create");
}

TEST(OperationCatalogue, CommandView) {
  auto view = commandCapabilitiesFromOperations(WorkflowOperations());
  ASSERT_EQ(view.size(), 15u);
  for (const auto& cap : view) {
    // Guards the index on the next line. Both lists are non-empty for all rows because the common
    // parameters supply one required and one optional flag.
    ASSERT_FALSE(cap.required_flags.empty()) << cap.name;
    EXPECT_EQ(cap.required_flags[0], "workspace-id") << cap.name;
    ASSERT_FALSE(cap.optional_flags.empty()) << cap.name;
    EXPECT_EQ(cap.optional_flags[0], "workflow-id") << cap.name;
  }
  EXPECT_EQ(view[0], (SpecsCommandCapability{"capabilities",
                                             "Inspect machine-readable workflow capabilities.",
                                             {"workspace-id"},
                                             {"workflow-id"}}));
  EXPECT_EQ(view[10].name, "artifact_create");
  // The common flag leads, then the operation's own in table order. The 9 parameters split into 3
  // required and 6 optional.
  EXPECT_EQ(view[10].required_flags, (Flags{"workspace-id", "type", "title"}));
  EXPECT_EQ(view[10].optional_flags,
            (Flags{"workflow-id", "parent-id", "description", "priority", "phase", "data-json"}));
  EXPECT_EQ(view[13].name, "relation_add");
  EXPECT_EQ(view[13].required_flags,
            (Flags{"workspace-id", "source-id", "target-id", "relation-type"}));
  // All three of relation.add's own parameters are required, so the common workflow-id is the sole
  // optional flag.
  EXPECT_EQ(view[13].optional_flags, (Flags{"workflow-id"}));

  // required_flags is always written; optional_flags only when there are some.
  nlohmann::ordered_json j = SpecsCommandCapability{"x", "d", {}, {}};
  EXPECT_EQ(base::DumpJSON(j), R"({"name":"x","description":"d","required_flags":[]})");
  nlohmann::ordered_json k = view[0];
  EXPECT_EQ(
      base::DumpJSON(k),
      R"({"name":"capabilities","description":"Inspect machine-readable workflow )"
      R"(capabilities.","required_flags":["workspace-id"],"optional_flags":["workflow-id"]})");
}

// Uses hand-built operations, because each catalogue row has a usable "mcp" name and would never
// reach the skipping branch.
TEST(OperationCatalogue, CommandViewSkipsRowsWithoutMCPName) {
  WorkflowOperationDefinition none{.id = "a.none", .description = "no binding"};
  WorkflowOperationDefinition other{.id = "a.http", .bindings = {{"http", "a_http"}}};
  // The first "mcp" binding decides even when it is blank.
  WorkflowOperationDefinition blank{.id = "a.blank", .bindings = {{"mcp", "  "}, {"mcp", "b"}}};
  // The one operation that survives: its "http" binding is passed over, " a_ok " is trimmed, and
  // having no required parameters does not exclude it.
  WorkflowOperationDefinition padded{.id = "a.ok",
                                     .description = "kept",
                                     .parameters = {{"only_optional", "string", false, ""}},
                                     .bindings = {{"http", "x"}, {"mcp", " a_ok "}}};
  auto view = commandCapabilitiesFromOperations({none, other, blank, padded});
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0], (SpecsCommandCapability{"a_ok", "kept", {}, {"only-optional"}}));
}

}  // namespace
}  // namespace velmora::workflows
