// What the agent-facing workflow service's own files share: the error
// mapping, the catalogues and the project filter. Not for other callers.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "control/workflowcommands/mutations.h"
#include "workflows/specs_service.h"

namespace velmora::workflows {

std::vector<ValidationDetail> copyCommandDetails(
    const std::vector<workflowcommands::ValidationDetail>& in);
base::Error mapValidationError(const base::Error& err);
base::Error mapStoreError(const base::Error& err);
std::vector<ValidationDetail> extractValidationDetails(const base::Error& err);
std::vector<std::string> sortedPhases(const WorkflowDefinition& d);
std::vector<std::string> sortedStatuses(const WorkflowDefinition& d);
std::vector<std::string> artifactTypeIDs(const WorkflowDefinition& d);
std::vector<Artifact> filterArtifactsForProjectContext(const SpecsRequestContext& rc,
                                                       std::vector<Artifact> list);

}  // namespace velmora::workflows
