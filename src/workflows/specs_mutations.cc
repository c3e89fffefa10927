// The agent-facing workflow service's dry run and mutations, and the
// completion of artifact targeting from parent, instance scope and schema.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "workflows/lifecycle.h"
#include "workflows/specs_internal.h"
#include "workflows/specs_service.h"

namespace velmora::workflows {

namespace {

namespace wc = workflowcommands;
using base::Trimmed;
using jsonschema::Value;
using Details = std::vector<ValidationDetail>;

base::Error specsFail(std::string code, std::string message, Details details = {}) {
  return SpecsError{std::move(code), std::move(message), std::move(details)}.ToError();
}

void append(Details& to, Details from) {
  for (auto& d : from) to.push_back(std::move(d));
}

// A payload function's failure as the service reports it.
base::Error payloadSpecsError(const PayloadError& e) {
  // A validation failure gets a service code and keeps its details. Another kind of failure is
  // passed on as it is, without a service code.
  if (const ValidationError* v = e.validation()) {
    return specsFail("validation_failed", v->message, v->details);
  }
  return e.ToError();
}

// Gives the same failure as a list instead of an error, so validateCreate and validateUpdate can
// report it together with faults they have already collected. A failure that is not a validation
// error becomes the one general "data" detail of extractValidationDetails.
Details payloadDetails(const PayloadError& e) {
  if (const ValidationError* v = e.validation()) return v->details;
  return extractValidationDetails(e.ToError());
}

// The data object as a member map, numbers kept as written. Empty data or
// null is the empty object.
base::Result<Value> decodeArtifactScopeDataMap(const std::string& data) {
  std::string t = Trimmed(data);
  if (t.empty() || t == "null") return Value::MakeObject();
  auto decoded = decodeJSONObject(t);
  if (!decoded) {
    return base::Fail(base::Wrap(decoded.error().ToError(), "decode artifact scope data"));
  }
  return std::move(decoded->object);
}

// The dumped map goes through decodeJSONObject once more, so merged or completed data ends in the
// same normalized form as data that came straight from a request.
base::Result<std::string> encodeArtifactScopeDataMap(const Value& map) {
  auto decoded = decodeJSONObject(jsonschema::Dump(map));
  if (!decoded) return base::Fail(payloadSpecsError(decoded.error()));
  return std::move(decoded->normalized);
}

// A schema without an enum for target_scope puts no limit on it, so the answer is true for the
// workspace scope and for the workspace_project scope alike.
bool artifactAllowsTargetScope(std::string_view scope, const ArtifactSchema& schema) {
  auto values = enumValues(schema.schema, "target_scope");
  if (!values) return true;
  return std::find(values->begin(), values->end(), scope) != values->end();
}

// Zero stands for no usable limit: the property is undeclared, maxItems is absent, or it is not a
// number. A maxItems of 1, 1.0 or 1e0 reads as 1.
int64_t artifactTargetProjectFieldMaxItems(const ArtifactSchema& schema) {
  const Value* prop = rawPropertySchema(schema.schema, "target_workspace_project_ids");
  if (!prop) return 0;
  const Value* m = prop->Find("maxItems");
  if (!m || !m->is_number()) return 0;
  // Truncated toward zero; an exponent or a fraction reads through strtod.
  try {
    return static_cast<int64_t>(std::stod(m->text()));
  } catch (...) {
    // std::stod throws on text beyond the range of a double, such as 1e999, and that also counts
    // as no limit.
    return 0;
  }
}

// Goes from the type's phase_id to the phase, from its agent_ref to the agent, and looks at the
// agent's kind. A phase or agent that cannot be found gives false, as does a null definition.
bool artifactSupportsExecutionAgents(const WorkflowDefinition* def, const ArtifactSchema& schema) {
  if (!def) return false;
  for (const auto& phase : def->phases) {
    if (phase.id != schema.phase_id) continue;
    auto it = def->agents.find(phase.agent_ref);
    if (it != def->agents.end() && Trimmed(it->second.kind) == "execution") return true;
  }
  return false;
}

// The first test that applies decides. A maxItems of 1 or a declared parent type means one
// project. Otherwise, if the workspace scope is allowed, only an execution agent on the type's
// phase means one project; if it is not allowed, the workspace_project scope must be. For example,
// a parentless type with maxItems 5 and no scope enum depends on its agent alone.
bool artifactPrefersSingleProjectTarget(const WorkflowDefinition* def,
                                        const ArtifactSchema& schema) {
  if (artifactTargetProjectFieldMaxItems(schema) == 1) return true;
  if (!Trimmed(schema.parent).empty()) return true;
  if (artifactAllowsTargetScope(kTargetScopeWorkspace, schema)) {
    return artifactSupportsExecutionAgents(def, schema);
  }
  return artifactAllowsTargetScope(kTargetScopeWorkspaceProject, schema);
}

// When both scopes are allowed, workspace_project needs a single-project type and exactly one ID:
// one ID gives workspace_project, while none or two give workspace. When only workspace_project is
// allowed it is chosen even with no IDs. When neither is allowed the result is still workspace,
// and the schema check that follows judges it.
std::string deriveSchemaAwareDefaultArtifactTargetScope(const std::vector<std::string>& ids,
                                                        bool single, const ArtifactSchema& schema) {
  bool ws = artifactAllowsTargetScope(kTargetScopeWorkspace, schema);
  bool wp = artifactAllowsTargetScope(kTargetScopeWorkspaceProject, schema);
  if (!ws && wp) return std::string(kTargetScopeWorkspaceProject);
  if (wp && single && ids.size() == 1) return std::string(kTargetScopeWorkspaceProject);
  return std::string(kTargetScopeWorkspace);
}

// An unreadable scope yields an empty list here instead of an error. The instance that
// validateCreate passes has already been through requireInstanceProjectAccess, which returns the
// parse error.
std::vector<std::string> defaultTargetWorkspaceProjectIDs(const WorkflowInstance* inst) {
  if (!inst) return {};
  auto scope = WorkflowInstanceProjectScopeFromInstance(inst);
  if (!scope || !*scope) return {};
  return (*scope)->target_workspace_project_ids;
}

Value stringArray(const std::vector<std::string>& ids) {
  Value::Array items;
  for (const auto& id : ids) items.push_back(Value::String(id));
  return Value::MakeArray(std::move(items));
}

}  // namespace

// Only top-level members are merged. With {"a":1,"o":{"x":1}} stored and {"o":{"y":2}} sent, the
// result is {"a":1,"o":{"y":2}}: the nested object is replaced whole. A sent null is set like any
// other value, and members that are not sent stay. Blank text on either side counts as an empty
// object.
base::Result<std::string> mergeArtifactDataObjects(const std::string& existing,
                                                   const std::string& sent) {
  VM_ASSIGN_OR_RETURN(Value base, decodeArtifactScopeDataMap(existing));
  VM_ASSIGN_OR_RETURN(Value add, decodeArtifactScopeDataMap(sent));
  for (auto& m : add.object()) base.Set(m.name, std::move(m.value));
  return encodeArtifactScopeDataMap(base);
}

// Fills in the targeting fields the data leaves out and does not replace one that was sent. Create
// and update both run it before the schema check, so a schema that requires these fields is met by
// the defaults.
base::Result<std::string> SpecsService::normalizeCreateArtifactTargetData(
    const Ctx& ctx, const WorkflowInstance* inst, const WorkflowDefinition& def,
    const OptStr& parent_id, const std::string& data, const RC& rc,
    const ArtifactSchema& type) const {
  const Value* props = type.schema.Find("properties");
  // A type that declares neither field gets its data back unchanged, since adding either could
  // break a schema that permits no extra members.
  if (!props || !props->is_object() ||
      (!props->Find("target_scope") && !props->Find("target_workspace_project_ids"))) {
    return data;
  }
  VM_ASSIGN_OR_RETURN(Value map, decodeArtifactScopeDataMap(data));
  bool has_scope = map.Find("target_scope") != nullptr;
  bool has_ids = map.Find("target_workspace_project_ids") != nullptr;
  // These IDs also feed the scope choice below. A field that is present but empty counts as sent,
  // so [] is kept and no default replaces it.
  std::vector<std::string> ids = artifactStringList(map.Find("target_workspace_project_ids"));
  bool single = artifactPrefersSingleProjectTarget(&def, type);
  if (!has_ids) {
    std::vector<std::string> parent_ids;
    if (parent_id && !Trimmed(*parent_id).empty()) {
      // The parent is read under the same access rules as a direct request, so a parent the
      // session may not reach fails the call instead of lending its IDs.
      VM_ASSIGN_OR_RETURN(Accessible parent,
                          requireAccessibleArtifact(ctx, Trimmed(*parent_id), rc));
      VM_ASSIGN_OR_RETURN(Value pdata, decodeArtifactScopeDataMap(parent.artifact.data));
      parent_ids = artifactStringList(pdata.Find("target_workspace_project_ids"));
    }
    // The parent's IDs go before the instance's. With a parent on ["p1"] and an instance on
    // ["p1","p2"], the artifact gets ["p1"]; without a parent it gets both.
    ids = !parent_ids.empty() ? parent_ids : defaultTargetWorkspaceProjectIDs(inst);
    if (!ids.empty()) map.Set("target_workspace_project_ids", stringArray(ids));
  }
  // This has to follow the ID step, because the derived scope depends on how many IDs there are,
  // inherited ones included.
  if (!has_scope) {
    map.Set("target_scope",
            Value::String(deriveSchemaAwareDefaultArtifactTargetScope(ids, single, type)));
  }
  return encodeArtifactScopeDataMap(map);
}

// Runs the same checks as CreateArtifact and UpdateArtifact but stops before their store writes. A
// request that fails comes back as an error carrying the details, not as a result.
base::Result<ArtifactValidationResult> SpecsService::ValidateArtifact(
    const Ctx& ctx, const ArtifactMutationInput& in) const {
  // The comparison is exact, so "Create" or "create " is refused as well.
  if (in.operation != "create" && in.operation != "update") {
    return base::Fail(
        specsFail("validation_failed", "artifact validation requires an explicit operation",
                  {{"operation", "required_enum", "create or update", in.operation,
                    "Call artifact validate with --operation create or --operation update."}}));
  }
  ArtifactValidationResult out;
  if (in.operation == "create") {
    VM_ASSIGN_OR_RETURN(out.preview, validateCreate(ctx, in));
  } else {
    VM_ASSIGN_OR_RETURN(out.preview, validateUpdate(ctx, in));
  }
  return out;
}

// Collects faults from the command rules, the catalogue, the parent, the phase and the schema, so
// that one reply can list them all. Failures that leave nothing to go on with return at once: an
// unresolved context, undecodable data or failed targeting. It works without an instance, which
// CreateArtifact provides afterwards.
base::Result<ArtifactMutationPreview> SpecsService::validateCreate(
    const Ctx& ctx, const ArtifactMutationInput& in) const {
  VM_ASSIGN_OR_RETURN(Discovery d, resolveDiscoveryContext(ctx, in.rc));
  const WorkflowDefinition& def = d.definition;
  auto norm = wc::NormalizeArtifactCreateMutation(in.artifact_id, in.artifact_type, in.parent_id,
                                                  in.title, in.description, in.priority, in.phase,
                                                  in.status, in.assignee, in.data);
  const auto& intent = norm.intent;
  Details details = copyCommandDetails(norm.details);
  append(details,
         copyCommandDetails(wc::ValidateArtifactCreateCatalog(artifactTypeIDs(def), intent)));
  OptStr parent;
  OptStr phase;
  std::string data;
  auto type_it = def.artifacts.find(intent.artifact_type);
  // An unknown type has no schema to check against, so the parent, phase and data steps are
  // skipped.
  if (type_it != def.artifacts.end()) {
    const ArtifactSchema& type = type_it->second;
    auto decoded = decodeJSONObject(intent.data);
    if (!decoded) return base::Fail(payloadSpecsError(decoded.error()));
    data = decoded->normalized;

    // The parent check: its own refusal stands in for a parent detail.
    Details parent_details;
    std::string p = intent.parent_id ? Trimmed(*intent.parent_id) : "";
    if (Trimmed(type.parent).empty()) {
      if (!p.empty()) {
        parent_details.push_back({"parent_id", "unsupported_parent", "omitted", p,
                                  "This artifact type does not support a parent."});
      }
    } else if (p.empty()) {
      parent_details.push_back({"parent_id", "required", type.parent, "missing",
                                "Provide the parent artifact ID required by this artifact type."});
    } else if (auto acc = requireAccessibleArtifact(ctx, p, in.rc); acc) {
      // parent is set only on a type match, and it is this value, not the raw request, that
      // reaches the targeting step and the preview.
      if (acc->artifact.artifact_type == type.parent) {
        parent = p;
      } else {
        parent_details.push_back({"parent_id", "invalid_parent_type", type.parent,
                                  acc->artifact.artifact_type,
                                  "Choose a parent artifact whose type matches the workflow "
                                  "schema."});
      }
    } else if (auto se = SpecsErrorOf(acc.error())) {
      // The refusal's own details are kept as they are. For an unknown parent the path therefore
      // reads artifact_id, with the rule unknown_artifact.
      parent_details = se->details;
    } else {
      parent_details.push_back({"parent_id", "parent_lookup_failed", type.parent, p,
                                "Ensure the parent artifact exists in the requested workspace."});
    }
    bool parent_ok = parent_details.empty();
    append(details, std::move(parent_details));

    auto resolved = wc::ResolveArtifactCreatePhase(sortedPhases(def), type.phase_id, intent);
    phase = resolved.phase;
    append(details, copyCommandDetails(resolved.details));

    // Targeting may inherit from the parent, so it is skipped when the parent was refused. The
    // data is still checked below, without the defaults, so that its other faults are reported in
    // the same reply.
    if (parent_ok) {
      const WorkflowInstance* inst = d.instance ? &*d.instance : nullptr;
      VM_ASSIGN_OR_RETURN(
          data, normalizeCreateArtifactTargetData(ctx, inst, def, parent, data, in.rc, type));
    }
    if (auto st = ValidateArtifactDataDetailed(data, type); !st) {
      append(details, payloadDetails(st.error()));
    }
  }
  // The lifecycle rules below get a candidate only when no fault was collected, so they need not
  // deal with an unknown type or a bad parent.
  if (!details.empty()) {
    return base::Fail(
        specsFail("validation_failed", "artifact create request failed validation", details));
  }
  ArtifactMutationPreview pv;
  pv.workspace_id = Trimmed(in.rc.workspace_id);
  pv.workflow_id = def.id;
  pv.operation = "create";
  pv.artifact_type = intent.artifact_type;
  pv.parent_id = parent;
  pv.title = intent.title;
  pv.description = intent.description;
  pv.priority = intent.priority;
  // The value is set even when no phase was resolved, which is what allows *pv.phase to be read
  // for the candidate below.
  pv.phase = phase.value_or("");
  pv.data = data;
  pv.instance_exists = d.instance.has_value();

  Artifact candidate;
  candidate.workflow_id = def.id;
  candidate.artifact_type = intent.artifact_type;
  candidate.parent_id = parent;
  candidate.title = intent.title.value_or("");
  candidate.description = intent.description.value_or("");
  candidate.priority = intent.priority;
  candidate.phase = *pv.phase;
  candidate.data = data;
  // The candidate takes the first status marked initial, because the lifecycle rules look at a
  // whole artifact. The preview does not show this status.
  for (const auto& s : def.statuses.statuses) {
    if (s.initial) {
      candidate.status = s.id;
      break;
    }
  }
  StoreLifecycleLookup lookup(*store_);
  if (auto st = validateCreateLifecycle(ctx, lookup, &def, candidate); !st) {
    return base::Fail(mapValidationError(st.error()));
  }
  return pv;
}

// Checks the change against the stored artifact and the definition of the artifact's own workflow,
// then returns only what would change. Faults are collected as in validateCreate, but a missing ID
// or an unreachable artifact returns at once, since there is nothing to compare with.
base::Result<ArtifactMutationPreview> SpecsService::validateUpdate(
    const Ctx& ctx, const ArtifactMutationInput& in) const {
  // requireAccessibleArtifact repeats this check, but running it first means a missing workspace
  // is reported ahead of a missing artifact_id.
  VM_RETURN_IF_ERROR(requireWorkspace(in.rc));
  auto norm = wc::NormalizeArtifactUpdateMutation(in.artifact_id, in.artifact_type, in.parent_id,
                                                  in.title, in.description, in.priority, in.phase,
                                                  in.status, in.assignee, in.data);
  const auto& intent = norm.intent;
  if (intent.artifact_id.empty()) {
    return base::Fail(specsFail("validation_failed", "artifact update requires an artifact_id",
                                copyCommandDetails(norm.details)));
  }
  VM_ASSIGN_OR_RETURN(Accessible acc, requireAccessibleArtifact(ctx, intent.artifact_id, in.rc));
  const WorkflowDefinition& def = acc.definition;
  auto cat = wc::ValidateArtifactUpdateCatalog(sortedPhases(def), sortedStatuses(def), intent);
  Details details = copyCommandDetails(norm.details);
  append(details, copyCommandDetails(cat.details));
  std::string data;
  // Without sent data the string stays empty, which further down means the stored data is left
  // alone. Sending {} does not clear anything: it merges to the stored members.
  if (intent.has_data) {
    auto decoded = decodeJSONObject(intent.data);
    if (!decoded) return base::Fail(payloadSpecsError(decoded.error()));
    // Merging comes before the schema check so that a partial change is judged as the whole it
    // produces. With {"a":1,"b":2} stored and {"b":3} sent, {"a":1,"b":3} is checked, and a
    // required "a" need not be sent again.
    auto merged = mergeArtifactDataObjects(acc.artifact.data, decoded->normalized);
    if (!merged) return base::Fail(mapValidationError(merged.error()));
    data = std::move(*merged);
    if (auto t = def.artifacts.find(acc.artifact.artifact_type); t != def.artifacts.end()) {
      // No instance is passed, so an update can inherit project IDs from the parent but does not
      // take on the instance's.
      VM_ASSIGN_OR_RETURN(
          data, normalizeCreateArtifactTargetData(ctx, nullptr, def, acc.artifact.parent_id, data,
                                                  in.rc, t->second));
      if (auto st = ValidateArtifactDataDetailed(data, t->second); !st) {
        append(details, payloadDetails(st.error()));
      }
    }
  }
  if (!details.empty()) {
    return base::Fail(
        specsFail("validation_failed", "artifact update request failed validation", details));
  }
  ArtifactMutationPreview pv;
  pv.workspace_id = Trimmed(in.rc.workspace_id);
  pv.workflow_id = acc.artifact.workflow_id;
  pv.operation = "update";
  pv.artifact_id = acc.artifact.id;
  pv.artifact_type = acc.artifact.artifact_type;
  pv.title = intent.title;
  pv.description = intent.description;
  pv.priority = intent.priority;
  // Phase and status come from the catalogue result, not from the raw request.
  pv.phase = cat.phase;
  pv.status = cat.status;
  pv.assignee = intent.assignee;
  pv.data = data;
  pv.instance_exists = true;

  // The artifact as the update would leave it, for the lifecycle rules.
  Artifact updated = acc.artifact;
  if (pv.title) updated.title = *pv.title;
  if (pv.description) updated.description = *pv.description;
  if (pv.priority) updated.priority = *pv.priority;
  if (pv.phase) updated.phase = *pv.phase;
  if (pv.status) updated.status = *pv.status;
  // No assignee in the request keeps the present one, while a blank one clears it: "  " trims to
  // "" and becomes nullopt.
  if (pv.assignee) {
    std::string a = Trimmed(*pv.assignee);
    updated.assignee = a.empty() ? std::nullopt : OptStr(a);
  }
  if (!pv.data.empty()) updated.data = pv.data;
  StoreLifecycleLookup lookup(*store_);
  // The lifecycle check gets both the stored and the changed artifact, so it can judge the step
  // between them and not just the end state.
  if (auto st = validateUpdateLifecycle(ctx, lookup, &def, acc.artifact, updated); !st) {
    return base::Fail(mapValidationError(st.error()));
  }
  return pv;
}

// Validation runs before ensureMutationInstance, so a request it refuses does not leave a new
// instance behind in the workspace.
base::Result<Artifact> SpecsService::CreateArtifact(const Ctx& ctx,
                                                    const ArtifactMutationInput& in) const {
  VM_ASSIGN_OR_RETURN(ArtifactMutationPreview pv, validateCreate(ctx, in));
  VM_ASSIGN_OR_RETURN(WorkflowInstance inst, ensureMutationInstance(ctx, in.rc));
  CreateArtifactParams p;
  p.artifact_type = pv.artifact_type.value_or("");
  p.parent_id = pv.parent_id;
  p.title = pv.title.value_or("");
  p.description = pv.description.value_or("");
  // A preview without a priority is stored as 0.
  p.priority = pv.priority.value_or(0);
  p.phase = pv.phase.value_or("");
  p.data = pv.data;
  auto a = store_->CreateArtifact(ctx, inst.id, p);
  if (!a) return base::Fail(mapStoreError(a.error()));
  return std::move(*a);
}

base::Result<Artifact> SpecsService::UpdateArtifact(const Ctx& ctx,
                                                    const ArtifactMutationInput& in) const {
  VM_ASSIGN_OR_RETURN(ArtifactMutationPreview pv, validateUpdate(ctx, in));
  UpdateArtifactParams p;
  p.title = pv.title;
  p.description = pv.description;
  p.status = pv.status;
  p.priority = pv.priority;
  p.phase = pv.phase;
  p.assignee = pv.assignee;
  // Empty data means none was sent. Leaving the field unset keeps an empty string, which is not a
  // JSON object, from reaching the store.
  if (!pv.data.empty()) p.data = pv.data;
  // The ID can be dereferenced because validateUpdate sets it in each preview it returns.
  auto a = store_->UpdateArtifact(ctx, *pv.artifact_id, p);
  if (!a) return base::Fail(mapStoreError(a.error()));
  return std::move(*a);
}

// Checks the command and the access here and leaves it to the store to decide whether the artifact
// is free. A claim that comes too late returns ErrArtifactAlreadyClaimed, which mapStoreError
// reports as already_claimed.
base::Result<Artifact> SpecsService::ClaimArtifact(const Ctx& ctx, const RC& rc,
                                                   const std::string& id,
                                                   const std::string& assignee) const {
  auto norm = wc::NormalizeArtifactClaimMutation(id, assignee);
  if (!norm.details.empty()) {
    return base::Fail(specsFail("validation_failed", "artifact claim requires an assignee",
                                copyCommandDetails(norm.details)));
  }
  VM_ASSIGN_OR_RETURN(Accessible acc, requireAccessibleArtifact(ctx, norm.artifact_id, rc));
  auto a = store_->ClaimArtifact(ctx, acc.artifact.id, norm.assignee);
  if (!a) return base::Fail(mapStoreError(a.error()));
  return std::move(*a);
}

// Only access is checked here. If the store refuses the completion with a validation error,
// mapStoreError keeps its details under validation_failed.
base::Result<Artifact> SpecsService::CompleteArtifact(const Ctx& ctx, const RC& rc,
                                                      const std::string& id) const {
  VM_ASSIGN_OR_RETURN(Accessible acc, requireAccessibleArtifact(ctx, Trimmed(id), rc));
  auto a = store_->CompleteArtifact(ctx, acc.artifact.id);
  if (!a) return base::Fail(mapStoreError(a.error()));
  return std::move(*a);
}

// Both endpoints are resolved before the collected faults are reported, so an unreachable source
// or target is answered first, and the source before the target. The allowed relation types are
// those of the source's workflow definition.
base::Status SpecsService::AddRelation(const Ctx& ctx, const RC& rc, const std::string& source_id,
                                       const std::string& target_id,
                                       const std::string& relation_type) const {
  VM_RETURN_IF_ERROR(requireWorkspace(rc));
  auto norm = wc::NormalizeRelationAddMutation(source_id, target_id, relation_type);
  VM_ASSIGN_OR_RETURN(Accessible src, requireAccessibleArtifact(ctx, norm.source_id, rc));
  VM_ASSIGN_OR_RETURN(Accessible dst, requireAccessibleArtifact(ctx, norm.target_id, rc));
  Details details = copyCommandDetails(norm.details);
  append(details, copyCommandDetails(wc::ValidateRelationAddCatalog(
                      norm.source_id, norm.target_id, norm.relation_type,
                      src.definition.relation_types.AllTypes())));
  // Compares the stored IDs instead of the sent text.
  if (!src.artifact.id.empty() && src.artifact.id == dst.artifact.id) {
    details.push_back({"target_id", "self_relation_forbidden",
                       "different source and target artifact IDs", dst.artifact.id,
                       "Create relations between two different artifacts."});
  }
  // Both artifacts may be reachable in one workspace and still sit in different instances, so
  // access alone does not settle this.
  if (src.instance.id != dst.instance.id) {
    details.push_back({"target_id", "cross_instance_forbidden", src.instance.id, dst.instance.id,
                       "Both relation endpoints must belong to the same workflow instance."});
  }
  if (!details.empty()) {
    return base::Fail(
        specsFail("validation_failed", "relation request failed validation", details));
  }
  if (auto st = store_->AddRelation(ctx, src.artifact.id, dst.artifact.id, norm.relation_type);
      !st) {
    return base::Fail(mapStoreError(st.error()));
  }
  return base::Ok();
}

}  // namespace velmora::workflows
