/*
 * Keeps the operation catalogue as compile-time rows and turns a row into an owning definition
 * when a caller asks for it. A read by id trims the id, scans the rows and converts the match; the
 * full read converts the rows in table order. Binding lookups, the command view and the tool-name
 * set all go through workflowOperationBindingName, so they agree on which name counts. The to_json
 * overloads then fix the key order of the JSON forms. No mutable state is shared, so the functions
 * can be called in any order.
 */
#include "workflows/operations.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "base/strings.h"

namespace velmora::workflows {
namespace {

// The catalogue is constant data: rows of string views over literals, so no
// start-up code builds it and nothing can write to it. Readers get owning
// copies made from these rows.
struct ParamRow {
  // Rows are filled by position, and three of the four fields are string views, so two swapped
  // texts would still compile. Keep the order name, type, required, description.
  std::string_view name;
  std::string_view type;
  bool required;
  std::string_view description;
};

// The field order here differs from WorkflowOperationDefinition: mutates_state comes before the
// description. ToDefinition maps the fields by name for that reason.
struct OpRow {
  std::string_view id;
  std::string_view group;
  bool mutates_state;
  std::string_view mcp_name;
  std::string_view description;
  // A span does not own its elements, so it has to point at arrays that live as long as the
  // program, like the constexpr ones below. A row written with {} gets an empty span and ends up
  // with the common parameters alone.
  std::span<const ParamRow> extra;  // after the two common parameters
};

// ToDefinition puts these first, so workspace_id is parameter 0 and workflow_id parameter 1 of
// every operation. Don't repeat them in a row's own list: nothing removes duplicates.
constexpr ParamRow kCommon[] = {
    {"workspace_id", "string", true, "Workspace scope for the request."},
    {"workflow_id", "string", false, "Optional workflow definition ID override."},
};

constexpr ParamRow kReady[] = {
    {"phase", "string", false, "Optional phase filter."},
    {"artifact_type", "string", false, "Optional artifact type filter."},
    {"limit", "integer", false, "Maximum number of ready items to return."},
};
constexpr ParamRow kClaim[] = {
    {"artifact_id", "string", true, "Artifact ID to claim."},
    {"assignee", "string", true, "Assignee identity for the claim."},
};
constexpr ParamRow kTypeGet[] = {
    {"type", "string", true, "Artifact type identifier."},
};
constexpr ParamRow kList[] = {
    {"type", "string", false, "Optional artifact type filter."},
    {"parent_id", "string", false, "Optional parent artifact ID filter."},
    {"status", "string", false, "Optional status filter."},
    {"phase", "string", false, "Optional phase filter."},
    {"assignee", "string", false, "Optional assignee filter."},
    {"limit", "integer", false, "Maximum number of artifacts to return."},
    {"offset", "integer", false, "Result offset for pagination."},
};
constexpr ParamRow kGet[] = {
    {"artifact_id", "string", true, "Artifact ID to fetch."},
};
// The required flag cannot express a condition. artifact_id matters for updates and type for
// creates, so both are marked optional and just the operation itself is required.
constexpr ParamRow kValidate[] = {
    {"operation", "string", true, "Validation operation, create or update."},
    {"artifact_id", "string", false, "Artifact ID for updates."},
    {"type", "string", false, "Artifact type for creates."},
    {"parent_id", "string", false, "Parent artifact ID for creates."},
    {"title", "string", false, "Artifact title."},
    {"description", "string", false, "Artifact description."},
    {"priority", "integer", false, "Artifact priority."},
    {"phase", "string", false, "Artifact phase."},
    {"status", "string", false, "Artifact status."},
    {"assignee", "string", false, "Artifact assignee."},
    {"data_json", "object", false, "Artifact data payload."},
};
constexpr ParamRow kCreate[] = {
    {"type", "string", true, "Artifact type to create."},
    {"title", "string", true, "Artifact title."},
    {"parent_id", "string", false, "Parent artifact ID."},
    {"description", "string", false, "Artifact description."},
    {"priority", "integer", false, "Artifact priority."},
    {"phase", "string", false, "Artifact phase override."},
    {"data_json", "object", false, "Artifact data payload."},
};
constexpr ParamRow kUpdate[] = {
    {"artifact_id", "string", true, "Artifact ID to update."},
    {"title", "string", false, "Artifact title."},
    {"description", "string", false, "Artifact description."},
    {"priority", "integer", false, "Artifact priority."},
    {"phase", "string", false, "Artifact phase."},
    {"status", "string", false, "Artifact status."},
    {"assignee", "string", false, "Artifact assignee."},
    {"data_json", "object", false, "Artifact data payload."},
};
constexpr ParamRow kComplete[] = {
    {"artifact_id", "string", true, "Artifact ID to complete."},
};
constexpr ParamRow kRelationAdd[] = {
    {"source_id", "string", true, "Source artifact ID."},
    {"target_id", "string", true, "Target artifact ID."},
    {"relation_type", "string", true, "Workflow-defined relation type."},
};
constexpr ParamRow kRelationList[] = {
    {"artifact_id", "string", true, "Artifact ID to inspect."},
    {"direction", "string", false, "Relation direction filter."},
};

// Ids must stay unique, because a lookup stops at the first match. The row count is part of the
// type: a sixteenth row fails to compile until the number changes, while a missing row would leave
// an empty one at the end, which a lookup of a blank id would then match. Row order is visible to
// callers through WorkflowOperations.
constexpr std::array<OpRow, 15> kCatalog = {{
    {"capabilities",
     "discovery",
     false,
     "capabilities",
     "Inspect machine-readable workflow capabilities.",
     {}},
    {"workspace_project.list",
     "workspace_project",
     false,
     "workspace_project_list",
     "List attached workspace projects available for planning and execution scope decisions.",
     {}},
    {"workflow.get",
     "workflow",
     false,
     "workflow_get",
     "Inspect the active workflow definition for the current workspace.",
     {}},
    {"workflow.ready", "workflow", false, "workflow_ready",
     "Return the currently unblocked workflow artifacts available for work.", kReady},
    {"workflow.claim", "workflow", true, "workflow_claim",
     "Atomically claim a workflow artifact for one assignee.", kClaim},
    {"artifact_type.list",
     "artifact_type",
     false,
     "artifact_type_list",
     "List workflow-defined artifact schemas.",
     {}},
    {"artifact_type.get", "artifact_type", false, "artifact_type_get",
     "Inspect one workflow-defined artifact schema.", kTypeGet},
    {"artifact.list", "artifact", false, "artifact_list",
     "List artifacts in the current workspace workflow instance.", kList},
    {"artifact.get", "artifact", false, "artifact_get", "Fetch a single artifact by ID.", kGet},
    {"artifact.validate", "artifact", false, "artifact_validate",
     "Validate a create or update payload without mutating state.", kValidate},
    {"artifact.create", "artifact", true, "artifact_create",
     "Create a single artifact using workflow-defined schema rules.", kCreate},
    {"artifact.update", "artifact", true, "artifact_update", "Update one existing artifact.",
     kUpdate},
    {"artifact.complete", "artifact", true, "artifact_complete", "Complete one existing artifact.",
     kComplete},
    {"relation.add", "relation", true, "relation_add", "Add one relation between two artifacts.",
     kRelationAdd},
    {"relation.list", "relation", false, "relation_list", "List relations for a single artifact.",
     kRelationList},
}};

WorkflowOperationParameter ToParameter(const ParamRow& r) {
  return {std::string(r.name), std::string(r.type), r.required, std::string(r.description)};
}

WorkflowOperationDefinition ToDefinition(const OpRow& r) {
  // Designated initialisers must follow the declaration order of the struct, so description stands
  // before mutates_state. The two vectors start empty and are filled below.
  WorkflowOperationDefinition op{
      .id = std::string(r.id),
      .group = std::string(r.group),
      .description = std::string(r.description),
      .mutates_state = r.mutates_state,
  };
  // The exact final size, so the pushes never reallocate: artifact.create has 2 common and 7 own
  // parameters, 9 in all.
  op.parameters.reserve(std::size(kCommon) + r.extra.size());
  for (const auto& p : kCommon) op.parameters.push_back(ToParameter(p));
  for (const auto& p : r.extra) op.parameters.push_back(ToParameter(p));
  op.bindings.push_back({std::string(kTransportMCP), std::string(r.mcp_name)});
  return op;
}

// Takes the name by value, so the edit touches a private copy: "data_json" becomes "data-json",
// and "title" comes back unchanged.
std::string ToFlag(std::string name) {
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

}  // namespace

// Builds all the strings afresh on each call, so keep the result rather than calling this inside a
// loop.
std::vector<WorkflowOperationDefinition> WorkflowOperations() {
  std::vector<WorkflowOperationDefinition> out;
  out.reserve(kCatalog.size());
  for (const auto& row : kCatalog) out.push_back(ToDefinition(row));
  return out;
}

std::optional<WorkflowOperationDefinition> WorkflowOperationByID(std::string_view id) {
  std::string_view want = base::TrimSpace(id);
  for (const auto& row : kCatalog) {
    // Rows are compared as views and just the matching one is converted, so a miss builds no
    // definition. A blank id trims to "" and finds nothing, since no row has an empty id.
    if (row.id == want) return ToDefinition(row);
  }
  return std::nullopt;
}

// Both arguments are string views, so swapping them compiles; note that the helper called below
// takes the transport first. The id is trimmed but the transport is not: " artifact.get " with
// "mcp" gives "artifact_get", while " mcp" gives nullopt.
std::optional<std::string> WorkflowOperationBindingForTransport(std::string_view id,
                                                                std::string_view transport) {
  auto op = WorkflowOperationByID(id);
  if (!op) return std::nullopt;
  return workflowOperationBindingName(transport, *op);
}

std::optional<std::string> workflowOperationBindingName(std::string_view transport,
                                                        const WorkflowOperationDefinition& op) {
  for (const auto& b : op.bindings) {
    if (b.transport != transport) continue;
    std::string name = base::Trimmed(b.name);
    // Ends the search instead of continuing, otherwise a later binding for the same transport
    // would silently take over from a blank one. Catalogue names are not blank, so this matters
    // for definitions built by hand.
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::vector<SpecsCommandCapability> commandCapabilitiesFromOperations(
    const std::vector<WorkflowOperationDefinition>& ops) {
  std::vector<SpecsCommandCapability> out;
  // An upper bound: operations without a usable name are skipped below.
  out.reserve(ops.size());
  for (const auto& op : ops) {
    auto name = workflowOperationBindingName(kTransportMCP, op);
    if (!name) continue;
    // The name is moved out because it is not read again; the description is copied because the
    // caller still owns the operation.
    SpecsCommandCapability cap{.name = std::move(*name), .description = op.description};
    for (const auto& p : op.parameters) {
      (p.required ? cap.required_flags : cap.optional_flags).push_back(ToFlag(p.name));
    }
    out.push_back(std::move(cap));
  }
  return out;
}

std::set<std::string> allowedWorkflowToolNames() {
  std::set<std::string> names;
  for (const auto& op : WorkflowOperations()) {
    // The set sorts the names and merges equal ones, so catalogue order is gone here and two rows
    // sharing a tool name would count once.
    if (auto name = workflowOperationBindingName(kTransportMCP, op)) names.insert(std::move(*name));
  }
  return names;
}

// These overloads must stay in the namespace of their types, where the JSON library finds them by
// argument-dependent lookup. They take ordered_json because it keeps insertion order, whereas the
// default json type sorts its keys.
void to_json(nlohmann::ordered_json& j, const WorkflowOperationParameter& p) {
  j = nlohmann::ordered_json{
      {"name", p.name}, {"type", p.type}, {"required", p.required}, {"description", p.description}};
}

void to_json(nlohmann::ordered_json& j, const WorkflowOperationBinding& b) {
  j = nlohmann::ordered_json{{"transport", b.transport}, {"name", b.name}};
}

void to_json(nlohmann::ordered_json& j, const WorkflowOperationDefinition& op) {
  j = nlohmann::ordered_json{{"id", op.id},
                             {"group", op.group},
                             {"description", op.description},
                             {"mutates_state", op.mutates_state}};
  // Assigning the vector converts each element through the overloads above. A reader of the JSON
  // has to take a missing key as an empty list.
  if (!op.parameters.empty()) j["parameters"] = op.parameters;
  if (!op.bindings.empty()) j["bindings"] = op.bindings;
}

void to_json(nlohmann::ordered_json& j, const SpecsCommandCapability& c) {
  j = nlohmann::ordered_json{{"name", c.name},
                             {"description", c.description},
                             {"required_flags", nlohmann::ordered_json::array()}};
  // Appends to the array created above. With no flags the loop does nothing and [] remains, where
  // an entry left null would print as null.
  for (const auto& f : c.required_flags) j["required_flags"].push_back(f);
  if (!c.optional_flags.empty()) j["optional_flags"] = c.optional_flags;
}

}  // namespace velmora::workflows
