/*
 * Resolves a request to its workspace, workflow definition, instance and artifact, and answers the
 * service's read calls from the store. Reads about a workflow go through resolveDiscoveryContext,
 * which tolerates a workspace without an instance, and reads about one artifact go through
 * requireAccessibleArtifact, which checks workspace, instance, project and workflow in turn. The
 * mutations pass the same gates, and ensureMutationInstance is the one step here that may create
 * an instance. Refusals become SpecsError records carried inside a base::Error chain, so
 * SpecsErrorOf can still recover code and details after the error has been wrapped.
 */
#include "workflows/specs_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "control/workflowcommands/mutations.h"
#include "workflows/lifecycle.h"
#include "workflows/specs_internal.h"

namespace velmora::workflows {

namespace {

namespace wc = workflowcommands;
using base::Quote;
using base::Trimmed;

// Carried in the chain of every SpecsError so the record survives wrapping.
const base::Error ErrSpecsRecord = base::Error::New("workflow specs error");

ValidationDetail detail(std::string path, std::string rule, std::string expected,
                        std::string received, std::string guidance) {
  return {std::move(path), std::move(rule), std::move(expected), std::move(received),
          std::move(guidance)};
}

base::Error specsServiceFail(std::string code, std::string message,
                             std::vector<ValidationDetail> details = {}) {
  return SpecsError{std::move(code), std::move(message), std::move(details)}.ToError();
}

std::string joined(const std::vector<std::string>& v) { return base::JoinStrings(v, ", "); }

}  // namespace

// The command layer has a ValidationDetail type of its own, so each record is rebuilt field by
// field. A field added to either type does not get across until it is copied here.
std::vector<ValidationDetail> copyCommandDetails(const std::vector<wc::ValidationDetail>& in) {
  std::vector<ValidationDetail> out;
  out.reserve(in.size());
  for (const auto& d : in) out.push_back({d.path, d.rule, d.expected, d.received, d.guidance});
  return out;
}

// Builds a chain of three: the readable message outside, the whole record as JSON text in the
// middle, and the ErrSpecsRecord marker at the bottom. Printing the error stays simple, while
// SpecsErrorOf finds the middle part by its marker.
base::Error SpecsError::ToError() const {
  nlohmann::ordered_json j = *this;
  base::Error carrier = base::Error::WithCause(base::DumpJSON(j), ErrSpecsRecord);
  return base::Error::WithCause(message, carrier);
}

// An error without the marker gives nullopt, which is how validateCreate tells a refusal of this
// service from some other failure. A record without a code reads as an empty code.
std::optional<SpecsError> SpecsErrorOf(const base::Error& err) {
  auto record = TaggedValidationRecordOf(err, ErrSpecsRecord);
  if (!record) return std::nullopt;
  return SpecsError{.code = record->object.value("code", ""),
                    .message = std::move(record->error.message),
                    .details = std::move(record->error.details)};
}

// ---- error mapping

base::Error mapValidationError(const base::Error& err) {
  // Only validation errors are rewritten. Others go back unchanged, so a caller may still meet an
  // error for which SpecsErrorOf finds no record.
  if (auto v = ValidationErrorOf(err))
    return specsServiceFail("validation_failed", v->message, v->details);
  return err;
}

// Turns the store's known errors into service codes. Validation errors are tested first so that
// their details survive; the codes for missing, constrained and claimed records carry only a
// message. An error that matches none of the tests is returned as it came.
base::Error mapStoreError(const base::Error& err) {
  if (ValidationErrorOf(err)) return mapValidationError(err);
  if (base::Is(err, ErrNotFound)) return specsServiceFail("not_found", err.message());
  if (base::Is(err, ErrConstraintViolation))
    return specsServiceFail("constraint_violation", err.message());
  if (base::Is(err, ErrArtifactAlreadyClaimed))
    return specsServiceFail("already_claimed", err.message());
  // The offending value is not at hand here, so received is left empty and the JSON form drops
  // that key.
  if (base::Is(err, ErrInvalidRelationType)) {
    return specsServiceFail(
        "validation_failed", "relation type is not allowed by the workflow definition",
        {detail("relation_type", "unknown_relation_type", "workflow-defined relation type", "",
                "Inspect capabilities or workflow metadata before adding a relation.")});
  }
  if (base::Is(err, ErrInvalidRelationDirection)) {
    return specsServiceFail(
        "validation_failed",
        "relation direction must be one of outgoing, incoming, both, source, or target",
        {detail("direction", "invalid_relation_direction",
                "outgoing, incoming, both, source, or target", "",
                "Retry with one of the supported relation directions.")});
  }
  return err;
}

// The result holds one general detail when the error has no validation record, with the error's
// text as the received value, so a payload failure is not lost when details are merged.
std::vector<ValidationDetail> extractValidationDetails(const base::Error& err) {
  if (auto v = ValidationErrorOf(err)) return v->details;
  return {detail("data", "invalid", "workflow schema-compliant payload", err.message(),
                 "Review the payload and retry with a schema-compliant JSON object.")};
}

// ---- catalogs

std::vector<std::string> sortedPhases(const WorkflowDefinition& d) {
  // Phases stand in the definition's order, so a sorted copy is made and the definition is left
  // alone. The order is by bytes: "p10" comes before "p2".
  std::vector<std::string> out;
  for (const auto& p : d.phases) out.push_back(p.id);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> sortedStatuses(const WorkflowDefinition& d) {
  std::vector<std::string> out;
  for (const auto& s : d.statuses.statuses) out.push_back(s.id);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> artifactTypeIDs(const WorkflowDefinition& d) {
  std::vector<std::string> out;
  for (const auto& [id, _] : d.artifacts) out.push_back(id);
  return out;  // a std::map's keys, ascending already
}

// ---- targeting

std::vector<std::string> artifactStringList(const jsonschema::Value* v) {
  // Reads the list leniently: a null pointer or a value that is not an array gives an empty list,
  // and entries that are not strings or are blank are skipped. Strings are trimmed and repeats
  // dropped, in order of first appearance, so [" p1 ", "p1", 7, ""] becomes ["p1"].
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->array()) {
    if (!e.is_string()) continue;
    std::string s = Trimmed(e.text());
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Data that is empty or does not decode yields found as false, the same as data without targeting.
// No error is reported from here.
ArtifactTargeting parseArtifactTargeting(const Artifact* a) {
  ArtifactTargeting t;
  if (!a || a->data.empty()) return t;
  auto decoded = decodeJSONObject(a->data);
  if (!decoded) return t;
  const jsonschema::Value& obj = decoded->object;
  if (const auto* s = obj.Find("target_scope"); s && s->is_string()) t.scope = Trimmed(s->text());
  t.ids = artifactStringList(obj.Find("target_workspace_project_ids"));
  // One usable field is enough. {"target_scope":"workspace"} counts as targeting, while
  // {"target_scope":" ","target_workspace_project_ids":[]} does not.
  t.found = !t.scope.empty() || !t.ids.empty();
  return t;
}

// Without targeting the artifact is visible from each project. The workspace_project scope needs
// exactly one ID, and it must be the caller's: ["p1"] is visible from p1, but ["p1","p2"] from
// neither. With another scope, or none, an empty list admits each project and a filled one admits
// only its members.
bool artifactVisibleFromProject(const ArtifactTargeting& t, const std::string& project) {
  if (!t.found) return true;
  if (t.scope == kTargetScopeWorkspaceProject) return t.ids.size() == 1 && t.ids[0] == project;
  return t.ids.empty() || std::find(t.ids.begin(), t.ids.end(), project) != t.ids.end();
}

std::vector<Artifact> filterArtifactsForProjectContext(const SpecsRequestContext& rc,
                                                       std::vector<Artifact> list) {
  std::string project = Trimmed(rc.workspace_project_id);
  // A request that names no project sees the whole list, just as requireArtifactProjectAccess lets
  // such a request through.
  if (project.empty() || list.empty()) return list;
  std::vector<Artifact> out;
  for (auto& a : list) {
    if (artifactVisibleFromProject(parseArtifactTargeting(&a), project))
      out.push_back(std::move(a));
  }
  return out;
}

// ---- resolution

base::Status SpecsService::requireWorkspace(const RC& rc) const {
  // A workspace ID of blanks counts as missing, since later steps trim it before they compare or
  // look up.
  if (!Trimmed(rc.workspace_id).empty()) return base::Ok();
  return base::Fail(specsServiceFail(
      "workspace_id_required", "workspace_id is required for every workflow tool request",
      {detail("workspace_id", "required", "existing workspace ID", "missing",
              "Pass --workspace-id on every command, including discovery and validation.")}));
}

// An empty ID selects the service's default workflow. The ID is not trimmed here, so callers do
// that first; a string of blanks would be looked up as it stands.
base::Result<WorkflowDefinition> SpecsService::resolveWorkflowDefinition(
    const Ctx& ctx, const std::string& id) const {
  std::string wid = id.empty() ? default_workflow_id_ : id;
  auto def = store_->GetWorkflow(ctx, wid);
  if (def) return def;
  if (base::Is(def.error(), ErrNotFound)) {
    return base::Fail(specsServiceFail(
        "workflow_not_found", fmt::format("workflow {} is not registered", Quote(wid)),
        {detail("workflow_id", "unknown_workflow", "registered workflow ID", wid,
                "Inspect capabilities or workflow get with a known workflow ID.")}));
  }
  return base::Fail(mapStoreError(def.error()));
}

// A null instance passes, because a workspace without an instance has no scope to violate. A scope
// that cannot be read is an error of its own, not a refusal.
base::Status SpecsService::requireInstanceProjectAccess(const RC& rc,
                                                        const WorkflowInstance* inst) const {
  if (!inst) return base::Ok();
  VM_ASSIGN_OR_RETURN(auto scope, WorkflowInstanceProjectScopeFromInstance(inst));
  // The refusal below reads through scope, so the helper must accept an absent scope and refuse
  // only one that is present.
  if (WorkflowProjectScopeAllowsProject(scope, rc.workspace_project_id)) return base::Ok();
  return base::Fail(specsServiceFail(
      "validation_failed", "workflow instance scope does not include the current session project",
      {detail("workspace_project_id", "project_scope_mismatch",
              joined(scope->target_workspace_project_ids), Trimmed(rc.workspace_project_id),
              "Use a session attached to a targeted workspace project or update the workflow "
              "target scope before continuing.")}));
}

// Applies the artifact's own targeting on top of the instance's scope: an artifact may be limited
// to fewer projects than the instance that holds it. With no project in the request there is
// nothing to compare, and the check passes.
base::Status SpecsService::requireArtifactProjectAccess(const RC& rc, const Artifact* a) const {
  std::string project = Trimmed(rc.workspace_project_id);
  if (!a || project.empty()) return base::Ok();
  ArtifactTargeting t = parseArtifactTargeting(a);
  if (artifactVisibleFromProject(t, project)) return base::Ok();
  return base::Fail(specsServiceFail(
      "validation_failed",
      "artifact scope does not allow execution from the current session project",
      {detail("workspace_project_id", "artifact_scope_mismatch", joined(t.ids), project,
              "Use a session for a targeted workspace project that matches this artifact.")}));
}

// Resolves an instance the request names by ID. The instance must exist, belong to the workspace
// and admit the project, and a workflow_id sent along must agree with it. The definition is loaded
// last, by the instance's own workflow_id, so the service default plays no part.
base::Result<std::pair<WorkflowDefinition, WorkflowInstance>>
SpecsService::resolveRequestedWorkflowInstance(const Ctx& ctx, const RC& rc) const {
  std::string iid = Trimmed(rc.workflow_instance_id);
  std::string ws = Trimmed(rc.workspace_id);
  auto inst = store_->GetInstance(ctx, iid);
  if (!inst) {
    if (base::Is(inst.error(), ErrNotFound)) {
      return base::Fail(specsServiceFail(
          "workflow_instance_not_found",
          fmt::format("workflow instance {} was not found", Quote(iid)),
          {detail("workflow_instance_id", "unknown_workflow_instance",
                  "existing workflow instance ID in the requested workspace", iid,
                  "Use the active workflow instance for this chat or inspect workspace workflows "
                  "before retrying.")}));
    }
    return base::Fail(mapStoreError(inst.error()));
  }
  // The workspace is compared before the project scope, so an instance of another workspace is
  // refused without its scope being consulted. It gets the same code as an instance that does not
  // exist.
  if (inst->workspace_id != ws) {
    return base::Fail(specsServiceFail(
        "workflow_instance_not_found",
        fmt::format("workflow instance {} does not belong to workspace {}", Quote(iid), Quote(ws)),
        {detail("workflow_instance_id", "cross_workspace_reference", ws, inst->workspace_id,
                "Use the workflow instance linked to the active workspace.")}));
  }
  VM_RETURN_IF_ERROR(requireInstanceProjectAccess(rc, &*inst));
  std::string wid = Trimmed(rc.workflow_id);
  // A blank workflow_id agrees with whatever the instance uses; only a different one that was
  // actually sent is refused.
  if (!wid.empty() && wid != inst->workflow_id) {
    return base::Fail(specsServiceFail(
        "validation_failed", "workflow request failed validation",
        {detail("workflow_id", "workflow_mismatch", inst->workflow_id, wid,
                "Use the workflow definition linked to the active workflow instance or omit "
                "workflow_id.")}));
  }
  VM_ASSIGN_OR_RETURN(WorkflowDefinition def, resolveWorkflowDefinition(ctx, inst->workflow_id));
  return std::pair{std::move(def), std::move(*inst)};
}

// A named instance decides the workflow and goes through all of its checks, even though only the
// definition is returned. Without one, the request's workflow_id or the default is used.
base::Result<WorkflowDefinition> SpecsService::resolveWorkflow(const Ctx& ctx, const RC& rc) const {
  if (Trimmed(rc.workflow_instance_id).empty()) {
    return resolveWorkflowDefinition(ctx, Trimmed(rc.workflow_id));
  }
  VM_ASSIGN_OR_RETURN(auto pair, resolveRequestedWorkflowInstance(ctx, rc));
  return std::move(pair.first);
}

// Finds the definition and, where there is one, the instance. A workspace without an instance is a
// normal answer with an empty instance, so a caller can inspect a workflow before the first
// artifact is created.
base::Result<SpecsService::Discovery> SpecsService::resolveDiscoveryContext(const Ctx& ctx,
                                                                            const RC& rc) const {
  VM_RETURN_IF_ERROR(requireWorkspace(rc));
  if (!Trimmed(rc.workflow_instance_id).empty()) {
    VM_ASSIGN_OR_RETURN(auto pair, resolveRequestedWorkflowInstance(ctx, rc));
    // No second project check is needed on this path, since resolveRequestedWorkflowInstance has
    // already made it.
    return Discovery{std::move(pair.first), std::move(pair.second)};
  }
  VM_ASSIGN_OR_RETURN(WorkflowDefinition def, resolveWorkflow(ctx, rc));
  Discovery out{std::move(def), std::nullopt};
  // The ID is read from out because def was moved into it just above.
  auto inst = store_->GetInstanceByWorkspace(ctx, out.definition.id, Trimmed(rc.workspace_id));
  if (!inst) {
    if (base::Is(inst.error(), ErrNotFound)) return out;
    return base::Fail(mapStoreError(inst.error()));
  }
  out.instance = std::move(*inst);
  // An instance found by workspace has not been through the project check yet, unlike one named by
  // ID.
  VM_RETURN_IF_ERROR(requireInstanceProjectAccess(rc, &*out.instance));
  return out;
}

// Returns the instance a create writes into. A named one must already exist; otherwise the store
// is asked to create one for the workflow and workspace.
base::Result<WorkflowInstance> SpecsService::ensureMutationInstance(const Ctx& ctx,
                                                                    const RC& rc) const {
  WorkflowInstance inst;
  if (!Trimmed(rc.workflow_instance_id).empty()) {
    VM_ASSIGN_OR_RETURN(auto pair, resolveRequestedWorkflowInstance(ctx, rc));
    inst = std::move(pair.second);
  } else {
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def, resolveWorkflow(ctx, rc));
    std::string ws = Trimmed(rc.workspace_id);
    // There is no lookup first, and CreateArtifact comes here even when validation found an
    // instance. The store call therefore has to cope with a workspace that already has one.
    auto created = store_->CreateInstance(ctx, def.id, ws);
    if (!created) {
      // A constraint violation at this point is reported as an unknown workspace, because the
      // definition was resolved just before and the workspace ID is the remaining input.
      if (base::Is(created.error(), ErrConstraintViolation)) {
        return base::Fail(specsServiceFail(
            "workspace_not_found",
            fmt::format("workspace {} could not be resolved for workflow mutations", Quote(ws)),
            {detail("workspace_id", "unknown_workspace", "existing workspace ID", ws,
                    "Create or select a valid workspace before using workflow mutation tools.")}));
      }
      return base::Fail(mapStoreError(created.error()));
    }
    inst = std::move(*created);
  }
  // The scope must parse; it is not compared with the session's project here.
  VM_RETURN_IF_ERROR(WorkflowInstanceProjectScopeFromInstance(&inst));
  return inst;
}

// The gate for work on a single artifact. It returns the artifact with its instance and
// definition, so callers work from the records that were checked. The ID must arrive trimmed: only
// an empty string counts as missing here, and other text goes to the store as it is.
base::Result<SpecsService::Accessible> SpecsService::requireAccessibleArtifact(
    const Ctx& ctx, const std::string& id, const RC& rc) const {
  VM_RETURN_IF_ERROR(requireWorkspace(rc));
  if (id.empty()) {
    return base::Fail(specsServiceFail(
        "validation_failed", "artifact access requires an artifact_id",
        {detail("artifact_id", "required", "existing artifact ID", "missing",
                "Use artifact list or artifact get to inspect valid artifact IDs.")}));
  }
  auto a = store_->GetArtifact(ctx, id);
  if (!a) {
    if (base::Is(a.error(), ErrNotFound)) {
      return base::Fail(specsServiceFail(
          "artifact_not_found", fmt::format("artifact {} was not found", Quote(id)),
          {detail("artifact_id", "unknown_artifact",
                  "existing artifact ID in the requested workspace", id,
                  "List artifacts first and reuse the returned ID exactly.")}));
    }
    return base::Fail(mapStoreError(a.error()));
  }
  // The workspace is checked through the instance that holds the artifact, so the instance is
  // loaded even when the request names none.
  auto inst = store_->GetInstance(ctx, a->workflow_instance_id);
  if (!inst) return base::Fail(mapStoreError(inst.error()));
  std::string ws = Trimmed(rc.workspace_id);
  if (inst->workspace_id != ws) {
    return base::Fail(specsServiceFail(
        "artifact_not_found",
        fmt::format("artifact {} does not belong to workspace {}", Quote(id), Quote(ws)),
        {detail("artifact_id", "cross_workspace_reference", ws, inst->workspace_id,
                "Use an artifact ID returned for the same workspace context.")}));
  }
  VM_RETURN_IF_ERROR(requireInstanceProjectAccess(rc, &*inst));
  std::string iid = Trimmed(rc.workflow_instance_id);
  // An artifact of another instance is refused even if it is in the right workspace, but only when
  // the request names an instance.
  if (!iid.empty() && iid != inst->id) {
    return base::Fail(specsServiceFail(
        "artifact_not_found",
        fmt::format("artifact {} does not belong to workflow instance {}", Quote(id), Quote(iid)),
        {detail("artifact_id", "cross_instance_reference", iid, inst->id,
                "Use an artifact ID created inside the active workflow instance.")}));
  }
  // This follows the instance's project check, so a project outside the instance's scope is
  // reported as that and not as a mismatch with the artifact.
  VM_RETURN_IF_ERROR(requireArtifactProjectAccess(rc, &*a));
  // The definition comes from the artifact's workflow, not from the request or the default. With
  // an artifact of workflow "b" and a default of "a", a request without workflow_id is served with
  // "b".
  VM_ASSIGN_OR_RETURN(WorkflowDefinition def,
                      resolveWorkflowDefinition(ctx, Trimmed(a->workflow_id)));
  std::string wid = Trimmed(rc.workflow_id);
  // Naming a different workflow is an error and is not ignored, so the caller does not go on with
  // the phases and types of the wrong definition.
  if (!wid.empty() && wid != a->workflow_id) {
    return base::Fail(specsServiceFail(
        "validation_failed", "artifact belongs to a different workflow than the requested context",
        {detail("workflow_id", "workflow_mismatch", a->workflow_id, wid,
                "Retry with the artifact's workflow_id or omit workflow_id to use the service "
                "default.")}));
  }
  return Accessible{std::move(*a), std::move(*inst), std::move(def)};
}

// ---- reads

base::Result<SpecsCapabilities> SpecsService::Capabilities(const Ctx& ctx, const RC& rc) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, rc));
  SpecsCapabilities out;
  out.operations = WorkflowOperations();
  const WorkflowInstance* inst = d.instance ? &*d.instance : nullptr;
  // inst is null when the workspace has no instance yet, so the helper has to accept a null
  // pointer.
  VM_ASSIGN_OR_RETURN(out.project_scope, WorkflowInstanceProjectScopeFromInstance(inst));
  for (const auto& [id, t] : d.definition.artifacts) {
    SpecsArtifactTypeSummary s{t.id, t.name, t.phase_id, t.parent, t.children};
    // The children are sorted in the copied summary, not in the definition. The types themselves
    // already come in ascending order of ID from the map, so the output does not vary between
    // calls.
    std::sort(s.children.begin(), s.children.end());
    out.artifact_types.push_back(std::move(s));
  }
  // The commands are derived from the operations set above, which keeps the two lists in step and
  // means operations must be filled first.
  out.commands = commandCapabilitiesFromOperations(out.operations);
  out.workspace_id = Trimmed(rc.workspace_id);
  out.current_workspace_project_id = Trimmed(rc.workspace_project_id);
  out.workflow_id = d.definition.id;
  out.instance_exists = inst != nullptr;
  out.unsupported_operations = {"artifact delete", "artifact bulk-delete", "artifact bulk-update",
                                "relation delete"};
  return out;
}

base::Result<WorkflowInspection> SpecsService::GetWorkflow(const Ctx& ctx, const RC& rc) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, rc));
  WorkflowInspection out;
  const WorkflowInstance* inst = d.instance ? &*d.instance : nullptr;
  VM_ASSIGN_OR_RETURN(out.project_scope, WorkflowInstanceProjectScopeFromInstance(inst));
  out.workspace_id = Trimmed(rc.workspace_id);
  out.current_workspace_project_id = Trimmed(rc.workspace_project_id);
  // The ID is copied before the definition is moved into the result below; the other way round it
  // would be read from a moved-from object.
  out.workflow_id = d.definition.id;
  out.instance_exists = inst != nullptr;
  out.definition = std::move(d.definition);
  return out;
}

// Needs only the workspace and a definition, so it works without an instance. The list is passed
// on as the store returns it, with no filter by instance scope or session project.
base::Result<WorkspaceProjectInspection> SpecsService::ListWorkspaceProjects(const Ctx& ctx,
                                                                             const RC& rc) const {
  VM_RETURN_IF_ERROR(requireWorkspace(rc));
  VM_ASSIGN_OR_RETURN(WorkflowDefinition def, resolveWorkflow(ctx, rc));
  auto projects = store_->ListWorkspaceProjects(ctx, Trimmed(rc.workspace_id));
  if (!projects) return base::Fail(mapStoreError(projects.error()));
  return WorkspaceProjectInspection{Trimmed(rc.workspace_id), Trimmed(rc.workspace_project_id),
                                    def.id, std::move(*projects)};
}

base::Result<std::vector<ArtifactSchema>> SpecsService::ListArtifactTypes(const Ctx& ctx,
                                                                          const RC& rc) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, rc));
  std::vector<ArtifactSchema> out;
  // The schemas are moved out of the local copy of the definition, in ascending order of type ID.
  for (auto& [id, t] : d.definition.artifacts) out.push_back(std::move(t));
  return out;
}

base::Result<ArtifactTypeInspection> SpecsService::GetArtifactType(const Ctx& ctx,
                                                                   const std::string& type,
                                                                   const RC& rc) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, rc));
  std::string t = Trimmed(type);
  auto it = d.definition.artifacts.find(t);
  if (it != d.definition.artifacts.end()) {
    return ArtifactTypeInspection{Trimmed(rc.workspace_id), d.definition.id, it->second};
  }
  // The details come from the command layer's catalogue check, which is handed the type IDs this
  // workflow defines.
  return base::Fail(specsServiceFail("artifact_type_not_found",
                                     fmt::format("artifact type {} is not defined in workflow {}",
                                                 Quote(t), Quote(d.definition.id)),
                                     copyCommandDetails(wc::ValidateArtifactTypeLookupQueryCatalog(
                                         t, artifactTypeIDs(d.definition)))));
}

namespace {
// Narrows a 64-bit count without wrapping: 3000000000 becomes 2147483647, where a bare cast to int
// would typically come out negative.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
}  // namespace

base::Result<std::vector<Artifact>> SpecsService::ListArtifacts(
    const Ctx& ctx, const RC& rc, const std::string& type, const OptStr& parent_id,
    const OptStr& status, const OptStr& phase, const OptStr& assignee, int64_t limit,
    int64_t offset) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, rc));
  // Without an instance there are no artifacts, so the answer is an empty list and not an error.
  // This comes before the filters are checked, so an unknown type or status is not reported in
  // that case.
  if (!d.instance) return std::vector<Artifact>{};
  auto norm =
      wc::NormalizeArtifactListQuery(type, parent_id, status, phase, assignee, limit, offset);
  auto details = copyCommandDetails(wc::ValidateArtifactListQueryCatalog(
      norm.intent, artifactTypeIDs(d.definition), sortedStatuses(d.definition),
      sortedPhases(d.definition)));
  // The catalogue's details come first and the normalizer's after them. Either kind stops the
  // query, so the store is asked only with filters that passed both.
  for (auto& x : copyCommandDetails(norm.details)) details.push_back(std::move(x));
  if (!details.empty()) {
    return base::Fail(
        specsServiceFail("validation_failed", "artifact list filters failed validation", details));
  }
  ArtifactQuery q;
  q.instance_id = d.instance->id;
  q.artifact_type = norm.intent.artifact_type;
  q.parent_id = norm.intent.parent_id;
  q.status = norm.intent.status;
  q.phase = norm.intent.phase;
  q.assignee = norm.intent.assignee;
  q.limit = clampInt(norm.intent.limit);
  q.offset = clampInt(norm.intent.offset);
  auto list = store_->QueryArtifacts(ctx, q);
  if (!list) return base::Fail(mapStoreError(list.error()));
  // limit and offset are applied by the store query, before this filter. A page of 20 with 5
  // artifacts aimed at other projects therefore comes back with 15, and a short page does not
  // prove that the list has ended.
  return filterArtifactsForProjectContext(rc, std::move(*list));
}

// Follows ListArtifacts step by step, with the store choosing which artifacts are ready. The
// shared catalogue check takes the statuses too, although no status can be passed in here.
base::Result<std::vector<Artifact>> SpecsService::ReadyArtifacts(const Ctx& ctx, const RC& rc,
                                                                 const OptStr& phase,
                                                                 const OptStr& type,
                                                                 int64_t limit) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, rc));
  if (!d.instance) return std::vector<Artifact>{};
  auto norm = wc::NormalizeReadyArtifactsQuery(type, phase, limit);
  auto details = copyCommandDetails(wc::ValidateArtifactListQueryCatalog(
      norm.intent, artifactTypeIDs(d.definition), sortedStatuses(d.definition),
      sortedPhases(d.definition)));
  for (auto& x : copyCommandDetails(norm.details)) details.push_back(std::move(x));
  if (!details.empty()) {
    return base::Fail(
        specsServiceFail("validation_failed", "artifact list filters failed validation", details));
  }
  ReadyWorkOpts opts;
  // An empty phase or type is left unset in the options, so it is not handed to the store as a
  // filter for the value "".
  if (norm.intent.phase && !norm.intent.phase->empty()) opts.phase = norm.intent.phase;
  if (!norm.intent.artifact_type.empty()) opts.artifact_type = norm.intent.artifact_type;
  opts.limit = clampInt(norm.intent.limit);
  auto list = store_->ReadyArtifacts(ctx, d.instance->id, opts);
  if (!list) return base::Fail(mapStoreError(list.error()));
  return filterArtifactsForProjectContext(rc, std::move(*list));
}

base::Result<Artifact> SpecsService::GetArtifact(const Ctx& ctx, const RC& rc,
                                                 const std::string& id) const {
  VM_ASSIGN_OR_RETURN(Accessible a, requireAccessibleArtifact(ctx, Trimmed(id), rc));
  return std::move(a.artifact);
}

// Access is checked for the artifact that is asked about. A direction the store rejects comes back
// as ErrInvalidRelationDirection, which mapStoreError turns into a detail naming the supported
// values.
base::Result<std::vector<ArtifactRelation>> SpecsService::ListRelations(
    const Ctx& ctx, const RC& rc, const std::string& id, const std::string& direction) const {
  auto q = wc::NormalizeRelationListQuery(id, direction);
  VM_ASSIGN_OR_RETURN(Accessible a, requireAccessibleArtifact(ctx, q.artifact_id, rc));
  auto list = store_->GetRelations(ctx, a.artifact.id, q.direction);
  if (!list) return base::Fail(mapStoreError(list.error()));
  return std::move(*list);
}

}  // namespace velmora::workflows
