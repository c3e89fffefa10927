// Workflow definitions and the directory loader.
//
// A workflow is a directory: `workflow.yaml` names the workflow, its phases,
// allowed relation types and sidebar layout, and by relative path its agent
// files, artifact type files and connector files. The loader reads the
// directory from a read-only file tree, checks every file and the references
// between them, and builds a WorkflowDefinition, a plain value whose JSON is
// the definition's stored and returned form.
//
//   VM_ASSIGN_OR_RETURN(WorkflowDefinition def, LoadWorkflow(tree, "ai-dlc"));
//   std::string stored = base::DumpJSON(nlohmann::ordered_json(def));
//   VM_ASSIGN_OR_RETURN(auto builtins, loadBuiltinWorkflowsFromFS(builtinDefinitionsFS()));
//
// Messages carry the path of the file at fault in front, then a dotted path
// into the file with zero-based indexes ("workflow.yaml: phases[1].agent:
// required").
//
// Thread-safety: no state is kept; any number of loads may run at once over
// one tree.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflows/agent_file.h"
#include "workflows/artifact_type.h"
#include "workflows/file_tree.h"
#include "workflows/status_model.h"
#include "workflows/yaml_value.h"

namespace velmora::workflows {

inline constexpr std::string_view kSidebarKindArtifacts = "artifacts";
inline constexpr std::string_view kSidebarKindAgents = "agents";
// The group-by vocabulary, also the order of the implied list.
inline constexpr std::string_view kGroupByValues[] = {"type", "phase", "status"};

struct PhaseDefinition {
  std::string id;
  std::string name;
  std::string agent_ref;  // YAML "agent"
  std::string prompt_template;
  bool operator==(const PhaseDefinition&) const = default;
};

struct RelationDefinition {
  std::vector<std::string> allowed;
  bool operator==(const RelationDefinition&) const = default;
};

struct SidebarEntryConfig {
  std::string id;
  std::string kind;
  std::string label;
  std::vector<std::string> artifact_types;
  bool operator==(const SidebarEntryConfig&) const = default;
};

struct SidebarTabConfig {
  std::string label;
  bool operator==(const SidebarTabConfig&) const = default;
};

struct SidebarDefinition {
  std::vector<SidebarEntryConfig> entries;
  std::map<std::string, SidebarTabConfig> tabs;
  std::vector<std::string> allowed_group_by;
  std::string default_group_by;  // JSON and YAML "default"
  bool operator==(const SidebarDefinition&) const = default;
};

struct UIDefinition {
  SidebarDefinition sidebar;
  bool operator==(const UIDefinition&) const = default;
};

// What ParseWorkflowYAML returns: the workflow file checked on its own.
struct PartialWorkflow {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
  std::vector<PhaseDefinition> phases;
  RelationDefinition relations;
  std::map<std::string, std::string> agent_refs;
  std::map<std::string, std::string> artifact_refs;
  std::map<std::string, std::string> connector_refs;
  UIDefinition ui;  // normalised
};

// A workflow file as written, before any check: the loader checks it, the
// designer rewrites it.
struct DecodedWorkflowFile {
  PartialWorkflow w;
  // The three mappings in file order, so that checks see every key.
  std::vector<std::pair<std::string, std::string>> agents, artifacts, connectors;
};
base::Status DecodeWorkflowFile(const YamlNode& root, DecodedWorkflowFile& out);

struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
  std::vector<PhaseDefinition> phases;
  std::map<std::string, AgentDefinition> agents;
  std::map<std::string, ArtifactSchema> artifacts;
  RelationDefinition relations;
  std::map<std::string, ConnectorConfig> connectors;
  UIDefinition ui;
  std::string raw_yaml;  // the workflow file's text
  // Derived at load; not serialised.
  StatusModel statuses;
  RelationTypeConfig relation_types;
};

// Parses and checks the workflow file alone (no other file is read).
base::Result<PartialWorkflow> ParseWorkflowYAML(std::string_view bytes);

// The tree path of reference `ref` inside directory `dir` (empty: the
// root): lexically cleaned, never leaving the directory.
base::Result<std::string> resolveWorkflowPath(std::string_view dir, std::string_view ref);

// The common loader: workflow file `file` of directory `dir`, whose
// workflow.id must equal `id`.
base::Result<WorkflowDefinition> loadWorkflowAt(const FileTree& tree, std::string_view id,
                                                std::string_view dir, std::string_view file);

// The directory definitions/<id> of the tree.
base::Result<WorkflowDefinition> LoadWorkflow(const FileTree& tree, std::string_view id);

// The tree's root as the workflow directory.
base::Result<WorkflowDefinition> loadWorkflowFromWorkflowRoot(const FileTree& tree,
                                                              std::string_view id);

// Every workflow under definitions/ that has a workflow.yaml, in ascending
// byte order of the directory names.
base::Result<std::vector<WorkflowDefinition>> loadBuiltinWorkflowsFromFS(const FileTree& tree);

// The tree built into the server: its built-in workflows under
// "definitions/<workflow id>/".
const FileTree& builtinDefinitionsFS();

// Deep copies for storage; an absent mapping becomes an empty one.
UIDefinition cloneUIDefinition(const UIDefinition& ui);

// The stored JSON forms (keys in field order, empty optional keys left out,
// "phases" null when there are none).
void to_json(nlohmann::ordered_json& j, const PhaseDefinition& p);
void to_json(nlohmann::ordered_json& j, const SidebarEntryConfig& e);
void to_json(nlohmann::ordered_json& j, const SidebarDefinition& s);
void to_json(nlohmann::ordered_json& j, const UIDefinition& ui);
void to_json(nlohmann::ordered_json& j, const RelationDefinition& r);
void to_json(nlohmann::ordered_json& j, const WorkflowDefinition& d);

}  // namespace velmora::workflows
