/*
 * Decides whether the request's caller may reach a record by finding the record's workspace and
 * asking the authority service about it. The service reaches the store through the port defined
 * here, so errors are translated in both directions: store errors become authority errors inside
 * the port, and authority errors become API errors when the service returns. Presets, permissions,
 * workflow instances and artifacts are loaded first and then go through AuthorizeWorkspace, as do
 * the entries of the list filters. The functions at the end turn the resulting status into an HTTP
 * answer.
 */
#include "api/serving/workspace_authorizer.h"

#include <utility>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "base/strings.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

// The request's caller as an actor; an invalid actor counts as no caller.
base::Result<actordomain::Actor> requestActor(const base::Context& ctx) {
  auto [actor, st] = ActorFromContext(ctx);
  if (!st) {
    // Translated here because the callers return this error without passing it through
    // mapAuthorityError; left as it is, it would be answered as 500 instead of 403.
    if (base::Is(st.error(), actordomain::ErrMissingActorIdentity)) {
      return base::Fail(ErrMissingRequestIdentity);
    }
    return base::Fail(st.error());
  }
  return actor;
}

// Lets the authority service look up workspaces, sessions and chats in the store. Store denials
// and misses leave it as authority errors, which is the form mapAuthorityError recognizes.
class APIAuthorityPort : public authority::Port {
 public:
  explicit APIAuthorityPort(std::shared_ptr<api::Store> store) : store_(std::move(store)) {}

  base::Status AuthorizeWorkspaceAccess(const base::Context& ctx, const std::string& workspace_id,
                                        const actordomain::Actor& actor) override {
    // Without a store this question fails as unavailable, while the two lookups below answer not
    // found. WorkspaceAuthorizer stops earlier when its store is null, so this matters to users of
    // the port on its own.
    if (!store_) return base::Fail(authority::ErrAuthorityUnavailable);
    return mapStoreAuthorityError(
        store_->AuthorizeWorkspaceAccess(ctx, workspace_id, actor.account_id, actor.user_id));
  }

  base::Result<authority::SessionRef> GetSessionRef(const base::Context& ctx,
                                                    const std::string& session_id) override {
    if (!store_) return base::Fail(authority::ErrNotFound);
    auto session = store_->GetSession(ctx, session_id);
    if (!session) {
      // The mapping works on a Status, so the error is put into a failed one and taken out again.
      // A failed input always gives a failed result, so mapped.error() is valid.
      base::Status mapped = mapStoreAuthorityError(base::Fail(session.error()));
      return base::Fail(mapped.error());
    }
    authority::SessionRef ref{.id = session_id,
                              .workspace_id = base::Trimmed(session->workspace_id)};
    // A session without a workspace leaves nothing to check access against, so it counts as
    // missing.
    if (ref.workspace_id.empty()) return base::Fail(authority::ErrNotFound);
    if (session->workspace_project_id) {
      std::string project = base::Trimmed(*session->workspace_project_id);
      // The project is set only when it has text; a stored "  " reads as no project.
      if (!project.empty()) ref.workspace_project_id = std::move(project);
    }
    return ref;
  }

  base::Result<authority::ChatRef> GetChatRef(const base::Context& ctx,
                                              const std::string& chat_id) override {
    if (!store_) return base::Fail(authority::ErrNotFound);
    auto meta = store_->GetChatMeta(ctx, chat_id);
    if (!meta) {
      base::Status mapped = mapStoreAuthorityError(base::Fail(meta.error()));
      return base::Fail(mapped.error());
    }
    authority::ChatRef ref{.id = chat_id, .session_id = base::Trimmed(meta->session_id)};
    // The chat's workspace is found through its session, so a chat with a blank session ID counts
    // as missing.
    if (ref.session_id.empty()) return base::Fail(authority::ErrNotFound);
    return ref;
  }

 private:
  std::shared_ptr<api::Store> store_;
};

// A workflow store miss as the API layer's not-found; other errors unchanged.
base::Error workflowError(const base::Error& err) {
  // workspaceAuthorizationStatus does not test for the workflow store's own miss, which would
  // otherwise be answered as 500 instead of 404.
  return base::Is(err, ErrWorkflowStoreNotFound) ? ErrNotFound : err;
}

}  // namespace

// The permissions pointer is not owned. It belongs to the store, which store_ keeps alive as long
// as this object.
WorkspaceAuthorizer::WorkspaceAuthorizer(std::shared_ptr<api::Store> store,
                                         std::shared_ptr<const authority::Service> service,
                                         persistence::PermissionRepository* permissions)
    : store_(std::move(store)), service_(std::move(service)), permissions_(permissions) {}

std::shared_ptr<WorkspaceAuthorizer> NewWorkspaceAuthorizer(
    std::shared_ptr<api::Store> store, persistence::PermissionRepository* permissions) {
  auto service = std::make_shared<authority::Service>();
  // The port takes a copy of the pointer before the next line moves it away; in the other order
  // the port would hold a null store.
  service->port = NewAPIAuthorityPort(store);
  return std::make_shared<WorkspaceAuthorizer>(std::move(store), std::move(service), permissions);
}

std::shared_ptr<authority::Port> NewAPIAuthorityPort(std::shared_ptr<api::Store> store) {
  return std::make_shared<APIAuthorityPort>(std::move(store));
}

// Run before a record is loaded by its ID, so a request without a caller never causes that read.
// Availability is tested first: with no store and no caller the answer is 500, not 403.
base::Status WorkspaceAuthorizer::firstChecks(const base::Context& ctx) const {
  if (!available()) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  if (!RequestIdentityFromContext(ctx)) return base::Fail(ErrMissingRequestIdentity);
  return base::Ok();
}

base::Status WorkspaceAuthorizer::AuthorizeWorkspace(const base::Context& ctx,
                                                     const std::string& workspace_id) const {
  if (!available()) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  std::string id = base::Trimmed(workspace_id);
  // The blank ID is tested before the caller here, and after it in the session and chat checks.
  // With a blank ID and no caller, this method gives ErrNotFound and AuthorizeSession gives
  // ErrMissingRequestIdentity.
  if (id.empty()) return base::Fail(ErrNotFound);
  VM_ASSIGN_OR_RETURN(actordomain::Actor actor, requestActor(ctx));
  return mapAuthorityError(service_->AuthorizeWorkspace(ctx, actor, id));
}

base::Status WorkspaceAuthorizer::AuthorizeSession(const base::Context& ctx,
                                                   const std::string& session_id) const {
  if (!available()) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  VM_ASSIGN_OR_RETURN(actordomain::Actor actor, requestActor(ctx));
  std::string id = base::Trimmed(session_id);
  if (id.empty()) return base::Fail(ErrNotFound);
  return mapAuthorityError(service_->AuthorizeSession(ctx, actor, id));
}

base::Status WorkspaceAuthorizer::AuthorizeChat(const base::Context& ctx,
                                                const std::string& chat_id) const {
  if (!available()) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  VM_ASSIGN_OR_RETURN(actordomain::Actor actor, requestActor(ctx));
  std::string id = base::Trimmed(chat_id);
  if (actor.auth_mode == kAuthModeMCPToken) {
    // This path skips the authority service, so the store's error is returned without
    // mapAuthorityError. It also comes before the blank test, so a blank ID reaches the store as
    // an empty string.
    return store_->AuthorizeChatForAccount(ctx, id, actor.account_id);
  }
  if (id.empty()) return base::Fail(ErrNotFound);
  return mapAuthorityError(service_->AuthorizeChat(ctx, actor, id));
}

base::Status WorkspaceAuthorizer::AuthorizeChatIncludingArchived(const base::Context& ctx,
                                                                 const std::string& chat_id) const {
  if (!available()) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  VM_ASSIGN_OR_RETURN(actordomain::Actor actor, requestActor(ctx));
  std::string id = base::Trimmed(chat_id);
  if (id.empty()) return base::Fail(ErrNotFound);
  // Walks from chat to session to workspace through the store itself, because the lookup has to
  // include archived chats and the port's GetChatRef uses GetChatMeta. Store errors are returned
  // as they are. There is no separate path for "mcp_token" callers here: they need workspace
  // access like the others.
  VM_ASSIGN_OR_RETURN(api::ChatMeta meta, store_->GetChatMetaIncludingArchived(ctx, id));
  VM_ASSIGN_OR_RETURN(api::Session session, store_->GetSession(ctx, meta.session_id));
  std::string workspace = base::Trimmed(session.workspace_id);
  if (workspace.empty()) return base::Fail(ErrNotFound);
  return mapAuthorityError(service_->AuthorizeWorkspace(ctx, actor, workspace));
}

base::Status WorkspaceAuthorizer::AuthorizePreset(const base::Context& ctx,
                                                  const std::string& preset_id) const {
  VM_RETURN_IF_ERROR(firstChecks(ctx));
  VM_ASSIGN_OR_RETURN(api::Preset preset, store_->GetPreset(ctx, base::Trimmed(preset_id)));
  // AuthorizeWorkspace trims the workspace ID and gives ErrNotFound for a blank one, so a preset
  // without a workspace is refused.
  return AuthorizeWorkspace(ctx, preset.workspace_id);
}

WorkspaceAuthorizer::Checked<persistence::Permission> WorkspaceAuthorizer::AuthorizePermission(
    const base::Context& ctx, const std::string& permission_id) const {
  Checked<persistence::Permission> out;
  if (out.status = firstChecks(ctx); !out.status) return out;
  if (!permissions_) {
    out.status = base::Fail(ErrNotFound);
    return out;
  }
  auto p = permissions_->GetByID(ctx, base::Trimmed(permission_id));
  if (!p) {
    // The repository has its own not-found error, which is replaced so that a missing grant is
    // answered as 404.
    out.status =
        base::Fail(base::Is(p.error(), persistence::ErrNotFound) ? ErrNotFound : p.error());
    return out;
  }
  // The record is filled in before the check, so it holds data even when the status is a denial.
  // The next line reads the workspace from out.record because p has been moved from.
  out.record = std::move(*p);
  out.status = AuthorizeWorkspace(ctx, out.record.workspace_id);
  return out;
}

WorkspaceAuthorizer::Checked<WorkflowInstance> WorkspaceAuthorizer::AuthorizeWorkflowInstance(
    const base::Context& ctx, WorkflowArtifactReader* artifacts,
    const std::string& instance_id) const {
  Checked<WorkflowInstance> out;
  if (out.status = firstChecks(ctx); !out.status) return out;
  if (!artifacts) {
    out.status = base::Fail(ErrNotFound);
    return out;
  }
  auto inst = artifacts->GetInstance(ctx, base::Trimmed(instance_id));
  if (!inst) {
    out.status = base::Fail(workflowError(inst.error()));
    return out;
  }
  out.record = std::move(*inst);
  // As with permissions, the record is already filled in when this check fails.
  out.status = AuthorizeWorkspace(ctx, out.record.workspace_id);
  return out;
}

WorkspaceAuthorizer::Checked<Artifact> WorkspaceAuthorizer::AuthorizeArtifact(
    const base::Context& ctx, WorkflowArtifactReader* artifacts,
    const std::string& artifact_id) const {
  Checked<Artifact> out;
  if (out.status = firstChecks(ctx); !out.status) return out;
  if (!artifacts) {
    out.status = base::Fail(ErrNotFound);
    return out;
  }
  auto artifact = artifacts->GetArtifact(ctx, base::Trimmed(artifact_id));
  if (!artifact) {
    out.status = base::Fail(workflowError(artifact.error()));
    return out;
  }
  // An artifact carries no workspace of its own, so its instance supplies it. An artifact whose
  // instance is missing is reported as not found.
  auto inst = artifacts->GetInstance(ctx, artifact->workflow_instance_id);
  if (!inst) {
    out.status = base::Fail(workflowError(inst.error()));
    return out;
  }
  // Moved only after workflow_instance_id has been used for the lookup. On the earlier returns the
  // record stays empty.
  out.record = std::move(*artifact);
  out.status = AuthorizeWorkspace(ctx, inst->workspace_id);
  return out;
}

namespace {

// Keeps the entries whose workspace check passes; a denial or a miss drops
// the entry, any other failure ends the whole filter.
template <typename T, typename WorkspaceOf>
base::Result<std::vector<T>> filterByWorkspace(const WorkspaceAuthorizer& authz,
                                               const base::Context& ctx,
                                               const std::vector<T>& entries,
                                               WorkspaceOf workspace_of) {
  // Makes one authority check for each entry, repeated workspaces included, so the cost grows with
  // the length of the list.
  std::vector<T> kept;
  for (const T& entry : entries) {
    base::Status st = authz.AuthorizeWorkspace(ctx, workspace_of(entry));
    if (st) {
      kept.push_back(entry);
      continue;
    }
    // With entries A, B and C and a denial for B, the result is A and C. If C fails with a storage
    // error instead, the call fails and A is not returned, so a shortened list is never passed off
    // as complete.
    if (base::Is(st.error(), ErrWorkspaceAccessDenied) || base::Is(st.error(), ErrNotFound)) {
      continue;
    }
    return base::Fail(st.error());
  }
  return kept;
}

}  // namespace

base::Result<std::vector<api::Workspace>> WorkspaceAuthorizer::FilterWorkspaces(
    const base::Context& ctx, const std::vector<api::Workspace>& workspaces) const {
  // Needed for an empty list: the loop would then check nothing, and a missing caller or store
  // would look like a successful empty result.
  VM_RETURN_IF_ERROR(firstChecks(ctx));
  return filterByWorkspace(*this, ctx, workspaces, [](const api::Workspace& w) { return w.id; });
}

base::Result<std::vector<api::Session>> WorkspaceAuthorizer::FilterSessions(
    const base::Context& ctx, const std::vector<api::Session>& sessions) const {
  VM_RETURN_IF_ERROR(firstChecks(ctx));
  return filterByWorkspace(*this, ctx, sessions,
                           [](const api::Session& s) { return s.workspace_id; });
}

WorkspaceAuthorizationStatus workspaceAuthorizationStatus(const base::Status& result,
                                                          std::string_view not_found_text) {
  // Success is the default value, with status 0 and has_error false; the 0 is not meant to be
  // sent.
  if (result) return {};
  const base::Error& err = result.error();
  if (base::Is(err, ErrNotFound)) return {404, std::string(not_found_text), true};
  if (base::Is(err, ErrWorkspaceAccessDenied) || base::Is(err, ErrMissingRequestIdentity)) {
    // A missing caller gets the same text as a denial, so the answer does not tell the two apart.
    return {403, ErrWorkspaceAccessDenied.message(), true};
  }
  return {500, err.message(), true};
}

bool writeWorkspaceAuthorizationError(http::ResponseWriter& w, const base::Status& result,
                                      std::string_view not_found_text) {
  WorkspaceAuthorizationStatus s = workspaceAuthorizationStatus(result, not_found_text);
  // On false nothing has been written and the handler goes on; on true the response is complete
  // and the handler must return.
  if (!s.has_error) return false;
  writeError(w, s.status, s.message);
  return true;
}

base::Status mapAuthorityError(const base::Status& result) {
  if (result) return result;
  const base::Error& err = result.error();
  if (base::Is(err, authority::ErrAccessDenied)) return base::Fail(ErrWorkspaceAccessDenied);
  // A topology mismatch is answered like a missing record, so the caller sees 404 and not 403.
  if (base::Is(err, authority::ErrNotFound) || base::Is(err, authority::ErrTopologyMismatch)) {
    return base::Fail(ErrNotFound);
  }
  if (base::Is(err, actordomain::ErrMissingActorIdentity)) {
    return base::Fail(ErrMissingRequestIdentity);
  }
  return result;
}

// The counterpart of mapAuthorityError for denials and misses: ErrWorkspaceAccessDenied becomes
// authority::ErrAccessDenied here, and mapAuthorityError turns that back into
// ErrWorkspaceAccessDenied, which ends as 403. A new error kind that has to survive the trip needs
// a line in both functions, unless it can pass unchanged and end as 500.
base::Status mapStoreAuthorityError(const base::Status& result) {
  if (result) return result;
  const base::Error& err = result.error();
  if (base::Is(err, ErrWorkspaceAccessDenied)) return base::Fail(authority::ErrAccessDenied);
  if (base::Is(err, ErrNotFound)) return base::Fail(authority::ErrNotFound);
  return result;
}

}  // namespace velmora::api
