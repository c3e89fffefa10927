// The designer's fixed draft: one phase, one planning agent with its prompt,
// one artifact type with its lifecycle, schema and document template, and a
// file connector; the same pieces are the default content of a single file
// added to a draft without content. Also the workflow file as a plain record
// that is read and written back in its key order, for forks.
//
//   VM_ASSIGN_OR_RETURN(auto files, scaffoldWorkflowDesignerDraftFiles("team-flow", "Team Flow"));
//   VM_ASSIGN_OR_RETURN(std::string text, scaffoldWorkflowDesignerFile("team-flow",
//   "schemas/risk.yaml"));
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "workflows/artifact_type.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

// The workflow file as written, before any check or normalisation.
struct RawWorkflowMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
};

struct RawWorkflowFile {
  RawWorkflowMetadata workflow;
  std::vector<PhaseDefinition> phases;
  RelationDefinition relations;
  // Key to path, in file order.
  std::vector<std::pair<std::string, std::string>> agents, artifacts, connectors;
  UIDefinition ui;
};

// Reads a workflow file under the loader's YAML size, depth and alias limits.
base::Result<RawWorkflowFile> parseRawWorkflowFile(std::string_view bytes);
// The record as YAML, keys in field order.
base::Result<std::string> marshalRawWorkflowFile(const RawWorkflowFile& raw);
// A connector as YAML: kind, path, artifacts, objects.
base::Result<std::string> marshalConnectorConfig(const ConnectorConfig& c);

// Whether a YAML 1.2 core-schema reader takes the plain scalar `s` for a
// null, a boolean or a number; the writer quotes such strings so they read
// back as text. Linear in the length of `s`.
bool looksLikeYAMLNonString(std::string_view s);

// "my-flow_v2" -> "My Flow V2"; a text without pieces comes back unchanged.
std::string workflowDesignerHumanizeID(std::string_view id);

// The six files of a new draft, by path.
base::Result<std::map<std::string, std::string>> scaffoldWorkflowDesignerDraftFiles(
    std::string_view workflow_id, std::string_view name);
// The default content for a normalised path of a draft ("" when none).
base::Result<std::string> scaffoldWorkflowDesignerFile(std::string_view workflow_id,
                                                       std::string_view path);
base::Result<std::string> scaffoldWorkflowDesignerWorkflowYAML(std::string_view workflow_id,
                                                               std::string_view name);
base::Result<std::string> scaffoldWorkflowDesignerPrimarySchema();
base::Result<std::string> scaffoldWorkflowDesignerGenericSchema(std::string_view type_id,
                                                                std::string_view phase_id);

}  // namespace velmora::workflows
