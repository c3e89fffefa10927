/*
 * Makes a workflow usable in a workspace and decides whether a chat session may use the resulting
 * instance. Activation runs in a fixed order: check the request, load the definition, compare a
 * draft with what is registered, register, find or create the instance, then store the project
 * scope. The refusals of a bad request, a failed load or a conflicting draft come before the first
 * write. The session check is independent of the service and works only on the instance and
 * session it is handed.
 */
#include "workflows/activation.h"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::workflows {

// Null collaborators are accepted here and refused when needed: Activate checks the store and the
// designer on each call, and persistProjectScope checks the config store only when there is a
// scope to save.
WorkflowActivationService::WorkflowActivationService(
    std::shared_ptr<ArtifactStore> store,
    std::shared_ptr<WorkflowInstanceConfigStore> instance_configs,
    std::shared_ptr<WorkflowDefinitionLoader> designer)
    : store_(std::move(store)),
      instance_configs_(std::move(instance_configs)),
      designer_(std::move(designer)) {}

// Calling this again for the same workflow and workspace returns the instance already there with
// `created` false. The definition returned is the one just loaded, not the copy read from the
// store.
base::Result<WorkflowActivation> WorkflowActivationService::Activate(
    const base::Context& ctx, const std::string& workspace_id, const std::string& workflow_id,
    const std::string& source_type,
    const std::optional<WorkflowInstanceProjectScope>& scope) const {
  if (!store_) return base::Fail(base::Error::New("workflow activation: store is required"));
  if (workspace_id.empty()) {
    return base::Fail(base::Error::New("workflow activation: workspace id is required"));
  }
  if (workflow_id.empty()) {
    return base::Fail(base::Error::New("workflow activation: workflow id is required"));
  }
  // A bad scope is the caller's mistake: refuse it before anything is loaded.
  auto normal = NormalizeWorkflowInstanceProjectScope(scope);
  if (!normal) {
    return base::Fail(
        base::Error::WithCause(normal.error().message(), ErrWorkflowActivationInvalidScope));
  }
  // An empty source type means built-in; other values go to the loader unchanged, which decides
  // whether it knows them.
  std::string source = source_type.empty() ? std::string(kWorkflowSourceTypeBuiltin) : source_type;
  if (!designer_) {
    return base::Fail(base::Error::New("workflow activation: designer is required"));
  }
  auto loaded = designer_->LoadWorkflowDefinition(ctx, workspace_id, source, workflow_id);
  if (!loaded) {
    // A refusal keeps its own error so the caller can still match it, for example as not found.
    if (designer_->IsRequestRefusal(loaded.error())) return base::Fail(loaded.error());
    // Only the sentinel is matchable; the loader's message is kept as text.
    return base::Fail(base::Error::WithCause(
        ErrWorkflowActivationInvalidDefinition.message() + ": " + loaded.error().message(),
        ErrWorkflowActivationInvalidDefinition));
  }
  WorkflowDefinition def = std::move(*loaded);
  bool draft = source == kWorkflowSourceTypeDraft;

  // Not found is the normal answer on a first activation; other store errors end the call, since
  // the conflict check below could not be relied on.
  auto registered = store_->GetWorkflow(ctx, def.id);
  if (!registered && !base::Is(registered.error(), ErrNotFound)) {
    return base::Fail(registered.error());
  }
  // A draft may not silently replace a definition other instances run on.
  if (registered && draft) {
    VM_ASSIGN_OR_RETURN(bool same, sameWorkflowDefinitionIgnoringSource(*registered, def));
    if (!same) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: draft workflow {} conflicts with an existing registered definition; "
                      "use a unique workflow_id to activate it in a workspace",
                      ErrWorkflowActivationConflict.message(), base::Quote(def.id)),
          ErrWorkflowActivationConflict));
    }
  }
  // Runs on repeat activations too, so the store receives the definition just loaded. Drafts are
  // recorded under the source "project", not "draft".
  VM_RETURN_IF_ERROR(store_->RegisterWorkflow(ctx, def, draft ? "project" : "builtin"));

  auto existing = store_->GetInstanceByWorkspace(ctx, def.id, workspace_id);
  if (existing) {
    // A reused instance takes the newly requested scope; without one, its stored scope stays.
    VM_ASSIGN_OR_RETURN(WorkflowInstance inst, persistProjectScope(ctx, *existing, *normal));
    return WorkflowActivation{std::move(inst), std::move(def), false};
  }
  // Only a definite not found may lead to a new instance; creating one after another lookup error
  // could add a second beside an existing one.
  if (!base::Is(existing.error(), ErrNotFound)) return base::Fail(existing.error());
  // The instance has to exist first, because the scope is saved under its id.
  VM_ASSIGN_OR_RETURN(WorkflowInstance made, store_->CreateInstance(ctx, def.id, workspace_id));
  VM_ASSIGN_OR_RETURN(WorkflowInstance inst, persistProjectScope(ctx, made, *normal));
  return WorkflowActivation{std::move(inst), std::move(def), true};
}

base::Result<WorkflowInstance> WorkflowActivationService::persistProjectScope(
    const base::Context& ctx, const WorkflowInstance& instance,
    const std::optional<WorkflowInstanceProjectScope>& scope) const {
  // With no scope nothing is parsed or written, so even an unreadable stored configuration does
  // not stop a plain activation.
  if (!scope) return instance;
  // A stored configuration that cannot be read blocks the change.
  VM_RETURN_IF_ERROR(ParseWorkflowInstanceConfig(instance.config));
  if (!instance_configs_) {
    return base::Fail(
        base::Error::New("workflow activation: instance config updates are unavailable"));
  }
  return instance_configs_->UpdateInstanceConfig(
      ctx, instance.id, WorkflowInstanceConfigPayload{.project_scope = scope});
}

namespace {

// Gives the text form used for comparison. Both sides go through the same conversion to an ordered
// object, so differing text means differing content rather than a different member order. `which`
// only names the side in the error.
base::Result<std::string> encodeIgnoringSource(const WorkflowDefinition& def,
                                               std::string_view which) {
  // The raw YAML is cleared on a copy, since the caller goes on to register the definition with
  // its text intact.
  WorkflowDefinition copy = def;
  copy.raw_yaml.clear();
  // The conversion reports failure by throwing; it becomes an ordinary error here so that no
  // exception leaves activation.
  try {
    return base::DumpJSON(nlohmann::ordered_json(copy));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("workflow activation: marshal {} workflow {}: {}", which,
                                   base::Quote(def.id), e.what()));
  }
}

}  // namespace

base::Result<bool> sameWorkflowDefinitionIgnoringSource(const WorkflowDefinition& registered,
                                                        const WorkflowDefinition& requested) {
  VM_ASSIGN_OR_RETURN(std::string a, encodeIgnoringSource(registered, "registered"));
  VM_ASSIGN_OR_RETURN(std::string b, encodeIgnoringSource(requested, "requested"));
  return a == b;
}

// The checks run from cheap to specific: null arguments, workspace, stored scope, then project. An
// instance without a stored scope is open to each session of its workspace, with or without a
// project. A configuration that fails to parse is an error, not a missing scope.
base::Status validateWorkflowInstanceSessionAccess(const WorkflowInstance* instance,
                                                   const WorkflowSessionScope* session) {
  if (instance == nullptr) return base::Fail(base::Error::New("workflow instance is required"));
  if (session == nullptr) return base::Fail(base::Error::New("chat session is required"));
  if (instance->workspace_id != session->workspace_id) {
    return base::Fail(
        base::Error::New("workflow instance does not belong to the chat session workspace"));
  }
  VM_ASSIGN_OR_RETURN(auto scope, WorkflowInstanceProjectScopeFromInstance(instance));
  if (!scope) return base::Ok();
  std::string targeted = base::JoinStrings(scope->target_workspace_project_ids, ", ");
  // A missing project and one of blanks alone both become "" and are refused alike; " wsp_9 " is
  // compared as "wsp_9".
  std::string project =
      session->workspace_project_id ? base::Trimmed(*session->workspace_project_id) : "";
  // Any stored scope, a whole-workspace one too, needs a session on a project.
  if (project.empty()) {
    // A whole-workspace scope lists no projects, so its message ends in "()".
    return base::Fail(base::Errorf(
        "workflow instance requires a session bound to a targeted workspace project ({})",
        targeted));
  }
  if (!WorkflowProjectScopeAllowsProject(scope, project)) {
    return base::Fail(
        base::Errorf("workflow instance scope does not include session workspace project {} "
                     "(targeted: {})",
                     base::Quote(project), targeted));
  }
  return base::Ok();
}

// The cause stays matchable through Is(), but its text is not added to the message.
base::Error InstanceNotActiveError(std::string_view instance_id, const base::Error& cause) {
  return base::Error::WithCause(
      fmt::format("workflow instance {} not found or deactivated", base::Quote(instance_id)),
      cause);
}

}  // namespace velmora::workflows
