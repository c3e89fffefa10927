/*
 * Answers the routes that list and read workflow definitions and that activate and deactivate them
 * in a workspace, and holds the error mapping used by the artifact and chat routes too. Handlers()
 * gives out closures that call the private members on a shared handler. A workspace route trims
 * its path id, passes requireWorkspace, and only then decodes a body or asks for instances. A
 * check that refuses has already written the answer, so its caller must return without writing
 * again. Errors for which a route has no wording of its own end in writeWorkflowError.
 */
#include "api/workflows/workflow_handler.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/route_authz.h"
#include "api/workflows/workflow_artifact_reader_adapter.h"
#include "api/workflows/workflow_body.h"
#include "api/workflows/workflow_command_ports.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "control/workflowcommands/service.h"
#include "workflows/lifecycle.h"
#include "workflows/workflow_designer.h"

namespace velmora::api {
namespace {

using OJson = nlohmann::ordered_json;

// The "config" key is present in every answer: it is null when the stored text is empty or does
// not parse, so one bad row does not fail a whole listing. "deactivated_at" is different and
// appears only when it is set. The ordered JSON type keeps the members in the order written here.
OJson instanceJSON(const workflows::WorkflowInstance& inst) {
  OJson config = nullptr;
  if (!inst.config.empty()) {
    if (auto parsed = base::ParseOrderedJSON(inst.config)) config = std::move(*parsed);
  }
  OJson j{
      {"id", inst.id},    {"workflow_id", inst.workflow_id}, {"workspace_id", inst.workspace_id},
      {"config", config}, {"created_at", inst.created_at},   {"updated_at", inst.updated_at}};
  if (inst.deactivated_at) j["deactivated_at"] = *inst.deactivated_at;
  return j;
}

// Activation and the workspace listing both answer with this pair, so a change of shape here
// reaches both routes.
OJson activeJSON(const workflows::WorkflowInstance& inst, const workflows::WorkflowDefinition& d) {
  return OJson{{"instance", instanceJSON(inst)}, {"workflow", OJson(d)}};
}

// The short form for listings: an empty icon or description is left out rather than sent as "".
OJson summaryJSON(const workflows::WorkflowDefinition& d) {
  OJson j{{"id", d.id}, {"name", d.name}, {"version", d.version}};
  if (!d.icon.empty()) j["icon"] = d.icon;
  if (!d.description.empty()) j["description"] = d.description;
  return j;
}

// The project scope of an activation body: an object with the two members
// only, of the right types; anything else is an invalid body.
std::optional<std::optional<workflows::WorkflowInstanceProjectScope>> scopeFromBody(
    const nlohmann::json& body) {
  // The outer optional says whether the body was valid, the inner one whether it held a scope.
  // Without the member the result is an engaged outer around an empty inner, and activation goes
  // on without a scope; a bare nullopt makes the caller answer 400.
  if (!BodyHas(body, "project_scope"))
    return std::optional<workflows::WorkflowInstanceProjectScope>{};
  const auto& s = body["project_scope"];
  if (!s.is_object()) return std::nullopt;
  workflows::WorkflowInstanceProjectScope scope;
  for (const auto& [key, value] : s.items()) {
    if (key == "target_scope") {
      // A null member counts as left out, so {"target_scope": null} still gives a scope, with
      // nothing set in it. That is not the same result as a body without project_scope.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      scope.target_scope = value.get<std::string>();
    } else if (key == "target_workspace_project_ids") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::nullopt;
      for (const auto& id : value) {
        // One wrong element refuses the whole scope: for ["p1", 7] the "p1" already collected is
        // dropped with the local scope.
        if (!id.is_string()) return std::nullopt;
        scope.target_workspace_project_ids.push_back(id.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  return std::optional<workflows::WorkflowInstanceProjectScope>{std::move(scope)};
}

}  // namespace

// The match is case-sensitive and may lie anywhere in the message, so an error wrapped as "create:
// unknown phase" is still found by "unknown phase". The fragments depend on wording produced
// elsewhere: when such a message is reworded and its error has no sentinel of its own in
// writeWorkflowError, the answer turns from 400 into 500.
bool isWorkflowBadRequest(const base::Error& err) {
  // The array size must equal the number of fragments. A size one too large would leave an empty
  // view at the end, and since an empty text is found in any string, every error would then count
  // as a bad request.
  static constexpr std::array<std::string_view, 11> kFragments = {
      "artifact data:",
      "artifact data.",
      "unknown artifact type",
      "unknown phase",
      "unknown status",
      "requires a parent",
      "does not support a parent",
      "does not match required parent",
      "belongs to a different workflow instance",
      "artifacts must belong to the same workflow",
      "self-relations are not allowed"};
  const std::string& text = err.message();
  for (auto f : kFragments) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

// The first matching test wins, so the order matters. Sentinels for missing resources, unavailable
// ports and conflicts are tried before the text match in isWorkflowBadRequest, so a chance phrase
// in their messages cannot turn them into a 400.
void writeWorkflowError(http::ResponseWriter& w, const base::Error& err) {
  using base::Is;
  // Three layers have their own not-found sentinel, and all get one fixed text. A route that wants
  // to name the resource, such as "workflow not found", must test for the sentinel before it calls
  // this function.
  if (Is(err, ErrNotFound) || Is(err, workflowcommands::ErrCommandNotFound) ||
      Is(err, workflows::ErrNotFound)) {
    return writeError(w, 404, "resource not found");
  }
  // A port missing on the server is not something the client can mend, hence 500 rather than a
  // 4xx.
  if (Is(err, workflowcommands::ErrAuthorityPortUnavailable) ||
      Is(err, workflowcommands::ErrArtifactsPortUnavailable)) {
    return writeError(w, 500, err.message());
  }
  if (Is(err, workflows::ErrWorkflowActivationConflict)) return writeError(w, 409, err.message());
  if (Is(err, workflows::ErrArtifactAlreadyClaimed)) {
    return writeError(w, 409, "artifact already claimed");
  }
  if (Is(err, workflowcommands::ErrInvalidCommand)) return writeError(w, 400, err.message());
  if (Is(err, workflows::ErrInvalidRelationDirection)) {
    return writeError(w, 400, "invalid relation direction");
  }
  if (Is(err, workflows::ErrWorkflowDesignerInvalidInput) ||
      Is(err, workflows::ErrWorkflowActivationInvalidDefinition) ||
      Is(err, workflows::ErrInvalidRelationType) || Is(err, workflows::ErrConstraintViolation) ||
      // A payload or lifecycle step the store refused: the client's to fix,
      // whatever words the refusal uses.
      Is(err, workflows::ErrArtifactValidation) || isWorkflowBadRequest(err)) {
    return writeError(w, 400, err.message());
  }
  // Reached only when the message holds none of the bad-request fragments, because the text match
  // above runs first.
  if (Is(err, workflows::ErrWorkflowDesignerNotFound)) return writeError(w, 404, err.message());
  writeError(w, 500, err.message());
}

// Members are initialised in the order the header declares them, so workflow_store_ copies the
// shared pointer before activator_ takes it by move. Declaring activator_ first would leave
// workflow_store_ null. The workspace lister and the agent run repository are raw pointers that
// the handler does not own; both must outlive it.
WorkflowHandler::WorkflowHandler(WorkflowHandlerDeps deps)
    : store_(std::move(deps.store)),
      authorized_workspaces_(deps.authorized_workspaces),
      workflow_store_(deps.workflow_store),
      activator_(std::move(deps.workflow_store), std::move(deps.instance_configs),
                 std::move(deps.loader)),
      authorizer_(std::move(deps.authorizer)),
      agent_runs_(deps.agent_runs) {}

// The handler has to live in a shared_ptr: Handlers() calls shared_from_this(), which throws
// std::bad_weak_ptr for an object on the stack or in a unique_ptr.
std::shared_ptr<WorkflowHandler> NewWorkflowHandler(WorkflowHandlerDeps deps) {
  return std::make_shared<WorkflowHandler>(std::move(deps));
}

// Each returned closure holds its own shared pointer to the handler, so the map stays usable after
// the caller lets go of the handler. The keys must match the operation names of the route table.
std::map<std::string, http::Handler> WorkflowHandler::Handlers() {
  auto self = shared_from_this();
  auto bind = [self](void (WorkflowHandler::*fn)(http::ResponseWriter&, http::Request&) const) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  return {{"ListWorkflows", bind(&WorkflowHandler::listWorkflows)},
          {"GetWorkflow", bind(&WorkflowHandler::getWorkflow)},
          {"ActivateWorkflow", bind(&WorkflowHandler::activateWorkflow)},
          {"ListWorkspaceWorkflows", bind(&WorkflowHandler::listWorkspaceWorkflows)},
          {"DeactivateWorkflow", bind(&WorkflowHandler::deactivateWorkflow)},
          {"CreateArtifact", bind(&WorkflowHandler::createArtifact)},
          {"ListArtifacts", bind(&WorkflowHandler::listArtifacts)},
          {"GetArtifact", bind(&WorkflowHandler::getArtifact)},
          {"UpdateArtifact", bind(&WorkflowHandler::updateArtifact)},
          {"DeleteArtifact", bind(&WorkflowHandler::deleteArtifact)},
          {"ListReadyArtifacts", bind(&WorkflowHandler::listReadyArtifacts)},
          {"ClaimArtifact", bind(&WorkflowHandler::claimArtifact)},
          {"CompleteArtifact", bind(&WorkflowHandler::completeArtifact)},
          {"AddRelation", bind(&WorkflowHandler::addRelation)},
          {"GetRelations", bind(&WorkflowHandler::getRelations)},
          {"GetArtifactEvents", bind(&WorkflowHandler::getArtifactEvents)},
          {"LinkChatArtifacts", bind(&WorkflowHandler::linkChatArtifacts)},
          {"GetChatArtifacts", bind(&WorkflowHandler::getChatArtifacts)},
          {"CreateChatWorkflowAgentRun", bind(&WorkflowHandler::createChatWorkflowAgentRun)},
          {"ListChatWorkflowAgentRuns", bind(&WorkflowHandler::listChatWorkflowAgentRuns)}};
}

// Access is settled before the store is asked, so a refused caller gets no answer that depends on
// the lookup. True means that no answer has been written yet and the route may go on; after false
// it must stop.
bool WorkflowHandler::requireWorkspace(http::ResponseWriter& w, const http::Request& r,
                                       const std::string& workspace_id) const {
  // Without an authorizer nobody's access can be checked: refuse, never allow.
  base::Status access = authorizer_ ? authorizer_->AuthorizeWorkspace(r.context, workspace_id)
                                    : base::Fail(ErrWorkspaceAuthorizationUnavailable);
  if (!authorizeInHandler(w, r, access, "workspace authorization denied", "workspace not found")) {
    return false;
  }
  auto ws = store_->GetWorkspace(r.context, workspace_id);
  if (!ws) {
    if (base::Is(ws.error(), ErrNotFound)) {
      writeError(w, 404, "workspace not found");
    } else {
      writeError(w, 500, ws.error().message());
    }
    return false;
  }
  return true;
}

// The authorizer gets a reader over the workflow store, because an instance id alone does not tell
// which workspace it belongs to. The adapter is a local, so the pointer to it is good for this
// call only. The instance is then read for the caller, which needs its workspace id.
std::optional<workflows::WorkflowInstance> WorkflowHandler::requireInstance(
    http::ResponseWriter& w, const http::Request& r, const std::string& instance_id) const {
  WorkflowArtifactReaderAdapter reader(workflow_store_);
  base::Status access =
      authorizer_ ? authorizer_->AuthorizeWorkflowInstance(r.context, &reader, instance_id).status
                  : base::Fail(ErrWorkspaceAuthorizationUnavailable);
  if (!authorizeInHandler(w, r, access, "workflow instance authorization denied",
                          "workflow instance not found")) {
    return std::nullopt;
  }
  auto inst = workflow_store_->GetInstance(r.context, instance_id);
  if (!inst) {
    // Tested here because writeWorkflowError would answer the same sentinel with the general
    // "resource not found".
    if (base::Is(inst.error(), workflows::ErrNotFound)) {
      writeError(w, 404, "workflow instance not found");
    } else {
      writeWorkflowError(w, inst.error());
    }
    return std::nullopt;
  }
  return std::move(*inst);
}

// This route has no workspace in its path and so does not call requireWorkspace. With both an
// identity and a lister, the ids of the caller's workspaces are collected and handed to the store
// as the scope of the listing.
void WorkflowHandler::listWorkflows(http::ResponseWriter& w, http::Request& r) const {
  std::optional<std::vector<std::string>> ids;
  auto identity = RequestIdentityFromContext(r.context);
  if (AuthorizedWorkspaceLister* lister = authorized_workspaces_; identity && lister) {
    auto listed =
        lister->ListAuthorizedWorkspaces(r.context, identity->account_id, identity->user_id);
    // A failed lookup ends the request; going on would list without the caller's workspaces taken
    // into account.
    if (!listed) return writeError(w, 500, listed.error().message());
    ids.emplace();
    for (const auto& ws : *listed) ids->push_back(ws.id);
  }
  auto defs =
      workflow_store_->ListWorkflowsInScope(r.context, ids.value_or(std::vector<std::string>{}));
  if (!defs) return writeWorkflowError(w, defs.error());
  OJson out = OJson::array();
  for (const auto& d : *defs) out.push_back(summaryJSON(d));
  writeJSON(w, 200, out);
}

// The lookup has to come before the access check, since the workspace to check is known only from
// the definition's scope. A definition whose scope names no workspace is answered without that
// check.
void WorkflowHandler::getWorkflow(http::ResponseWriter& w, http::Request& r) const {
  std::string id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) return writeError(w, 400, "workflow id is required");
  auto found = workflow_store_->GetWorkflowWithScope(r.context, id);
  if (!found) {
    if (base::Is(found.error(), workflows::ErrNotFound)) {
      return writeError(w, 404, "workflow not found");
    }
    return writeWorkflowError(w, found.error());
  }
  const auto& [def, scope] = *found;
  if (scope.workspace_id) {
    base::Status access = authorizer_
                              ? authorizer_->AuthorizeWorkspace(r.context, *scope.workspace_id)
                              : base::Fail(ErrWorkspaceAuthorizationUnavailable);
    if (!authorizeInHandler(w, r, access, "workspace authorization denied", "workflow not found")) {
      return;
    }
  }
  writeJSON(w, 200, OJson(def));
}

// Workspace checks come before the body, so a caller without access gets the same refusal whether
// the body is good or bad. The activation service then does the work and reports whether it
// created the instance.
void WorkflowHandler::activateWorkflow(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = base::Trimmed(r.PathValue("workspaceId"));
  if (ws.empty()) return writeError(w, 400, "workspace id is required");
  if (!requireWorkspace(w, r, ws)) return;
  auto body = DecodeWorkflowBody(r, {{"workflow_id", BodyKind::kString},
                                     {"source_type", BodyKind::kString},
                                     {"project_scope", BodyKind::kObject}});
  if (!body) return writeError(w, 400, kInvalidRequestBody);
  auto scope = scopeFromBody(*body);
  if (!scope) return writeError(w, 400, kInvalidRequestBody);
  std::string workflow_id = base::Trimmed(BodyString(*body, "workflow_id"));
  if (workflow_id.empty()) return writeError(w, 400, "workflow_id is required");
  // *scope unwraps only the outer optional; the inner one goes on, so the service can tell "no
  // scope" from an empty scope.
  auto act =
      activator_.Activate(r.context, ws, workflow_id, BodyString(*body, "source_type"), *scope);
  if (!act) {
    // A scope the instance configuration refuses is the client's mistake.
    if (base::Is(act.error(), workflows::ErrWorkflowActivationInvalidScope)) {
      return writeError(w, 400, act.error().message());
    }
    return writeWorkflowError(w, act.error());
  }
  // 201 stands for an instance made by this request, 200 for one the service returned without
  // creating it.
  writeJSON(w, act->created ? 201 : 200, activeJSON(act->instance, act->definition));
}

// Looks up one definition per instance. The answer is written after the loop, so a failure halfway
// gives a plain error and never part of a list.
void WorkflowHandler::listWorkspaceWorkflows(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = base::Trimmed(r.PathValue("workspaceId"));
  if (ws.empty()) return writeError(w, 400, "workspace id is required");
  if (!requireWorkspace(w, r, ws)) return;
  auto instances = workflow_store_->ListInstancesByWorkspace(r.context, ws);
  if (!instances) return writeWorkflowError(w, instances.error());
  // Set to an array at once: a default JSON value is null, and a workspace without instances must
  // answer [].
  OJson out = OJson::array();
  for (const auto& inst : *instances) {
    auto def = workflow_store_->GetWorkflow(r.context, inst.workflow_id);
    if (!def) {
      // The workspace exists and only the stored data do not fit together, so this is a 500. Left
      // to writeWorkflowError, the same error would read as a 404 for the workspace asked for.
      if (base::Is(def.error(), workflows::ErrNotFound)) {
        return writeError(w, 500,
                          fmt::format("workflow definition {} not found for active instance",
                                      base::Quote(inst.workflow_id)));
      }
      return writeWorkflowError(w, def.error());
    }
    out.push_back(activeJSON(inst, *def));
  }
  writeJSON(w, 200, out);
}

void WorkflowHandler::deactivateWorkflow(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = base::Trimmed(r.PathValue("workspaceId"));
  if (ws.empty()) return writeError(w, 400, "workspace id is required");
  if (!requireWorkspace(w, r, ws)) return;
  std::string instance_id = base::Trimmed(r.PathValue("instanceId"));
  if (instance_id.empty()) return writeError(w, 400, "workflow instance id is required");
  auto inst = requireInstance(w, r, instance_id);
  if (!inst) return;
  // requireInstance checks access to the instance itself, not that it belongs to the workspace in
  // the path. An instance of ws2 asked for under ws1 therefore answers 404, in the words used for
  // an instance that does not exist.
  if (inst->workspace_id != ws) return writeError(w, 404, "workflow instance not found");
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  workflowcommands::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto done = commands.DeactivateWorkflowInstance(
      r.context, {.actor = actor, .workspace_id = ws, .instance_id = instance_id});
  if (!done) {
    // An invalid command is caught before the general mapping so that its message can be reduced
    // to the validation text.
    if (base::Is(done.error(), workflowcommands::ErrInvalidCommand)) {
      return writeError(w, 400, workflowCommandValidationMessage(done.error()));
    }
    return writeWorkflowError(w, done.error());
  }
  w.WriteHeader(204);
}

}  // namespace velmora::api
