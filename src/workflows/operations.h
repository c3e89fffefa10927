// The workflow operation catalogue: the one fixed list of the fifteen
// operations a workflow instance offers its agents, each bound to one
// workflow tool name on the "mcp" transport. The tool server, the agent file
// checks and the capabilities read all take their vocabulary from here.
//
//   auto op = WorkflowOperationByID("artifact.get");        // a deep copy
//   auto tool = WorkflowOperationBindingForTransport("artifact.get", "mcp");
//   // *tool == "artifact_get"
//   auto view = commandCapabilitiesFromOperations(WorkflowOperations());
//
// Thread-safety: the catalogue is static and never written; every reader
// gets its own copy, so any number of threads may read at once.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::workflows {

struct WorkflowOperationParameter {
  std::string name;
  std::string type;  // "string", "integer" or "object"
  bool required = false;
  std::string description;
  bool operator==(const WorkflowOperationParameter&) const = default;
};

struct WorkflowOperationBinding {
  std::string transport;
  std::string name;  // the name the operation has on that transport
  bool operator==(const WorkflowOperationBinding&) const = default;
};

struct WorkflowOperationDefinition {
  std::string id;     // "capabilities" or "<group>.<verb>"
  std::string group;  // discovery, workspace_project, workflow, artifact_type, artifact, relation
  std::string description;
  bool mutates_state = false;
  std::vector<WorkflowOperationParameter> parameters;
  std::vector<WorkflowOperationBinding> bindings;
  bool operator==(const WorkflowOperationDefinition&) const = default;
};

// The command view of one operation: its tool name and its parameters as
// hyphenated flags.
struct SpecsCommandCapability {
  std::string name;
  std::string description;
  std::vector<std::string> required_flags;  // always written, possibly []
  std::vector<std::string> optional_flags;  // left out of JSON when empty
  bool operator==(const SpecsCommandCapability&) const = default;
};

inline constexpr std::string_view kTransportMCP = "mcp";

// A deep copy of all fifteen rows in catalogue order.
std::vector<WorkflowOperationDefinition> WorkflowOperations();

// The row whose id equals `id` with surrounding white space removed (byte
// for byte, case matters), as a deep copy; nullopt when there is none.
std::optional<WorkflowOperationDefinition> WorkflowOperationByID(std::string_view id);

// The binding name of operation `id` on `transport`; nullopt when the
// operation is unknown or has no usable binding there.
std::optional<std::string> WorkflowOperationBindingForTransport(std::string_view id,
                                                                std::string_view transport);

// The first binding of `op` whose transport equals `transport` exactly
// decides: its trimmed name, or nullopt when that is blank (later bindings of
// the same transport are not consulted).
std::optional<std::string> workflowOperationBindingName(std::string_view transport,
                                                        const WorkflowOperationDefinition& op);

// One capability per operation with an "mcp" binding, in the order given;
// parameter names become flags with '_' replaced by '-'.
std::vector<SpecsCommandCapability> commandCapabilitiesFromOperations(
    const std::vector<WorkflowOperationDefinition>& ops);

// The "mcp" binding names of the whole catalogue: the fifteen tool names.
std::set<std::string> allowedWorkflowToolNames();

// JSON forms: keys in declaration order; parameters, bindings and
// optional_flags left out when empty.
void to_json(nlohmann::ordered_json& j, const WorkflowOperationParameter& p);
void to_json(nlohmann::ordered_json& j, const WorkflowOperationBinding& b);
void to_json(nlohmann::ordered_json& j, const WorkflowOperationDefinition& op);
void to_json(nlohmann::ordered_json& j, const SpecsCommandCapability& c);

}  // namespace velmora::workflows
