// A workflow definition as the store keeps it: the contract every stored
// definition meets, the storage copy written as definition_json (authored
// schemas, no compiled parts), its decoding on every read, and the
// parent-first order of artifact types.
//
//   VM_RETURN_IF_ERROR(validateStoreWorkflowContract(def));
//   VM_ASSIGN_OR_RETURN(std::string json, encodeStoredWorkflowDefinition(def));
//   VM_ASSIGN_OR_RETURN(WorkflowDefinition back, decodeWorkflowDefinition(json));
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

// "workflow.id: required", then an initial, an "in_progress" and a
// "completed" status.
base::Status validateStoreWorkflowContract(const WorkflowDefinition& def);

// A deep copy whose artifact schemas are the authored ones, without validators.
WorkflowDefinition workflowDefinitionForStorage(const WorkflowDefinition& def);

// The JSON text of the storage copy.
base::Result<std::string> encodeStoredWorkflowDefinition(const WorkflowDefinition& def);

// Parses definition_json, compiles every artifact schema and rebuilds the
// status model and relation types. Nothing is cached.
base::Result<WorkflowDefinition> decodeWorkflowDefinition(std::string_view json);

// Artifact type ids, parents before children; types on a parent loop last.
std::vector<std::string> sortedArtifactIDs(const WorkflowDefinition& def);

}  // namespace velmora::workflows
