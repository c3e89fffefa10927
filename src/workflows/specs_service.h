// The agent-facing workflow service: what the workflow tools ask of an
// instance, answered within a request context (workspace, the session's
// project, an optional instance and workflow), with every refusal a
// SpecsError whose details say which field was wrong and how to retry.
//
//   SpecsService svc(store, "spec-driven-dev");
//   SpecsRequestContext rc{.workspace_id = ws, .workspace_project_id = proj};
//   auto a = svc.GetArtifact(ctx, rc, "art_1");
//   if (!a) if (auto se = SpecsErrorOf(a.error())) ... se->code, se->details ...
//
// It checks the instance's project scope and each artifact's own targeting
// (an artifact aimed at p1 is invisible from p2), fills in targeting on
// create, merges top-level data keys on update, and calls the command
// layer's normalisers and catalogue checks for the field rules. Numbers in
// artifact data keep their digits: data is handled as the normal-form value.
//
// Thread-safety: holds only its store and default workflow id; safe for any
// number of concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonschema/value.h"
#include "workflows/artifact_schema.h"
#include "workflows/artifact_type.h"
#include "workflows/instance_config.h"
#include "workflows/operations.h"
#include "workflows/store.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

inline constexpr std::string_view kDefaultSpecsWorkflowID = "spec-driven-dev";

// The structured refusal. As a base::Error its text is the message alone;
// SpecsErrorOf gives the whole record back through any wrapping.
struct SpecsError {
  std::string code;
  std::string message;
  std::vector<ValidationDetail> details;

  base::Error ToError() const;
  // The message followed by the details in the ValidationError text form.
  std::string DetailedText() const { return ValidationError{message, details}.Text(); }
  bool operator==(const SpecsError&) const = default;
};
std::optional<SpecsError> SpecsErrorOf(const base::Error& err);

struct SpecsRequestContext {
  std::string workspace_id;
  std::string workspace_project_id;
  std::string workflow_instance_id;
  std::string workflow_id;
};

struct SpecsArtifactTypeSummary {
  std::string id, name, phase_id, parent;
  std::vector<std::string> children;
};

struct SpecsCapabilities {
  std::string workspace_id;
  std::string current_workspace_project_id;
  std::string workflow_id;
  bool instance_exists = false;
  std::optional<WorkflowInstanceProjectScope> project_scope;
  std::vector<WorkflowOperationDefinition> operations;
  std::vector<SpecsCommandCapability> commands;
  std::vector<SpecsArtifactTypeSummary> artifact_types;
  std::vector<std::string> unsupported_operations;
};

struct WorkflowInspection {
  std::string workspace_id;
  std::string current_workspace_project_id;
  std::string workflow_id;
  bool instance_exists = false;
  std::optional<WorkflowInstanceProjectScope> project_scope;
  WorkflowDefinition definition;
};

struct WorkspaceProjectInspection {
  std::string workspace_id;
  std::string current_workspace_project_id;
  std::string workflow_id;
  std::vector<WorkspaceProjectSummary> workspace_projects;
};

struct ArtifactTypeInspection {
  std::string workspace_id;
  std::string workflow_id;
  ArtifactSchema artifact_type;
};

using OptStr = std::optional<std::string>;

struct ArtifactMutationInput {
  SpecsRequestContext rc;
  std::string operation;
  std::string artifact_id;
  std::string artifact_type;
  OptStr parent_id, title, description;
  std::optional<int64_t> priority;
  OptStr phase, status, assignee;
  std::string data;  // raw JSON text; empty when not sent
};

struct ArtifactMutationPreview {
  std::string workspace_id;
  std::string workflow_id;
  std::string operation;
  OptStr artifact_id, artifact_type, parent_id, title, description;
  std::optional<int64_t> priority;
  OptStr phase, status, assignee;
  std::string data;  // normal form; empty when absent
  bool instance_exists = false;
};

struct ArtifactValidationResult {
  bool valid = true;
  ArtifactMutationPreview preview;
};

class SpecsService {
 public:
  using Ctx = base::Context;
  using RC = SpecsRequestContext;
  // `store` is borrowed and must outlive the service.
  SpecsService(ArtifactStore* store, std::string default_workflow_id)
      : store_(store), default_workflow_id_(std::move(default_workflow_id)) {}

  // Reads.
  base::Result<SpecsCapabilities> Capabilities(const Ctx& ctx, const RC& rc) const;
  base::Result<WorkspaceProjectInspection> ListWorkspaceProjects(const Ctx& ctx,
                                                                 const RC& rc) const;
  base::Result<WorkflowInspection> GetWorkflow(const Ctx& ctx, const RC& rc) const;
  base::Result<std::vector<ArtifactSchema>> ListArtifactTypes(const Ctx& ctx, const RC& rc) const;
  base::Result<ArtifactTypeInspection> GetArtifactType(const Ctx& ctx, const std::string& type,
                                                       const RC& rc) const;
  base::Result<std::vector<Artifact>> ListArtifacts(const Ctx& ctx, const RC& rc,
                                                    const std::string& type,
                                                    const OptStr& parent_id, const OptStr& status,
                                                    const OptStr& phase, const OptStr& assignee,
                                                    int64_t limit, int64_t offset) const;
  base::Result<Artifact> GetArtifact(const Ctx& ctx, const RC& rc, const std::string& id) const;
  base::Result<std::vector<ArtifactRelation>> ListRelations(const Ctx& ctx, const RC& rc,
                                                            const std::string& id,
                                                            const std::string& direction) const;
  base::Result<std::vector<Artifact>> ReadyArtifacts(const Ctx& ctx, const RC& rc,
                                                     const OptStr& phase, const OptStr& type,
                                                     int64_t limit) const;

  // Validation and mutations.
  base::Result<ArtifactValidationResult> ValidateArtifact(const Ctx& ctx,
                                                          const ArtifactMutationInput& in) const;
  base::Result<Artifact> CreateArtifact(const Ctx& ctx, const ArtifactMutationInput& in) const;
  base::Result<Artifact> UpdateArtifact(const Ctx& ctx, const ArtifactMutationInput& in) const;
  base::Result<Artifact> ClaimArtifact(const Ctx& ctx, const RC& rc, const std::string& id,
                                       const std::string& assignee) const;
  base::Result<Artifact> CompleteArtifact(const Ctx& ctx, const RC& rc,
                                          const std::string& id) const;
  base::Status AddRelation(const Ctx& ctx, const RC& rc, const std::string& source_id,
                           const std::string& target_id, const std::string& relation_type) const;

  // What an artifact's access check resolves.
  struct Accessible {
    Artifact artifact;
    WorkflowInstance instance;
    WorkflowDefinition definition;
  };
  struct Discovery {
    WorkflowDefinition definition;
    std::optional<WorkflowInstance> instance;
  };

 private:
  base::Status requireWorkspace(const RC& rc) const;
  base::Result<WorkflowDefinition> resolveWorkflowDefinition(const Ctx& ctx,
                                                             const std::string& id) const;
  base::Result<std::pair<WorkflowDefinition, WorkflowInstance>> resolveRequestedWorkflowInstance(
      const Ctx& ctx, const RC& rc) const;
  base::Result<WorkflowDefinition> resolveWorkflow(const Ctx& ctx, const RC& rc) const;
  base::Result<Discovery> resolveDiscoveryContext(const Ctx& ctx, const RC& rc) const;
  base::Result<WorkflowInstance> ensureMutationInstance(const Ctx& ctx, const RC& rc) const;
  base::Status requireInstanceProjectAccess(const RC& rc, const WorkflowInstance* inst) const;
  base::Status requireArtifactProjectAccess(const RC& rc, const Artifact* a) const;
  base::Result<Accessible> requireAccessibleArtifact(const Ctx& ctx, const std::string& id,
                                                     const RC& rc) const;
  base::Result<ArtifactMutationPreview> validateCreate(const Ctx& ctx,
                                                       const ArtifactMutationInput& in) const;
  base::Result<ArtifactMutationPreview> validateUpdate(const Ctx& ctx,
                                                       const ArtifactMutationInput& in) const;
  base::Result<std::string> normalizeCreateArtifactTargetData(const Ctx& ctx,
                                                              const WorkflowInstance* inst,
                                                              const WorkflowDefinition& def,
                                                              const OptStr& parent_id,
                                                              const std::string& data, const RC& rc,
                                                              const ArtifactSchema& type) const;

  ArtifactStore* store_;
  std::string default_workflow_id_;
};

// Targeting of an artifact's data, as the visibility checks read it.
struct ArtifactTargeting {
  std::string scope;
  std::vector<std::string> ids;
  bool found = false;
};
ArtifactTargeting parseArtifactTargeting(const Artifact* a);
// The string elements of an array, trimmed, blank and repeated ones and
// non-strings dropped; empty for anything else.
std::vector<std::string> artifactStringList(const jsonschema::Value* v);
// Whether an artifact with `t` may be seen from the (non-blank) project.
bool artifactVisibleFromProject(const ArtifactTargeting& t, const std::string& project);
// The top-level keys of `sent` set on `existing` (null kept as null; nested
// objects replaced whole), in normal form.
base::Result<std::string> mergeArtifactDataObjects(const std::string& existing,
                                                   const std::string& sent);

// JSON forms of the results; keys in declaration order, "omit" members left
// out when empty.
void to_json(nlohmann::ordered_json& j, const SpecsError& e);
void to_json(nlohmann::ordered_json& j, const SpecsCapabilities& c);
void to_json(nlohmann::ordered_json& j, const WorkflowInspection& w);
void to_json(nlohmann::ordered_json& j, const WorkspaceProjectInspection& w);
void to_json(nlohmann::ordered_json& j, const ArtifactTypeInspection& a);
void to_json(nlohmann::ordered_json& j, const ArtifactValidationResult& r);
void to_json(nlohmann::ordered_json& j, const ArtifactMutationPreview& p);
// The store's records as the tools write them (data and metadata raw).
nlohmann::ordered_json ArtifactJSON(const Artifact& a);
nlohmann::ordered_json ArtifactRelationJSON(const ArtifactRelation& r);

}  // namespace velmora::workflows
