// WorkspaceAuthorizer: may the caller of this request touch that record?
//
// Resolves sessions, chats, presets, stored permissions, workflow instances
// and artifacts to their workspace, asks the authority service about the
// request's caller, and reduces every outcome to three kinds that handlers
// answer as 404, 403 "workspace access denied" or 500:
//
//   auto authz = NewWorkspaceAuthorizer(store, ports.permission_state);
//   if (writeWorkspaceAuthorizationError(w, authz->AuthorizeChat(r.context, id),
//                                        "chat not found")) return;
//
// Thread-safety: holds no mutable state; safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/serving/workflow_artifact_reader.h"
#include "api/store/errors.h"
#include "api/store/records.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/response_writer.h"
#include "control/authority/authority.h"
#include "persistence/permission_repository.h"

namespace velmora::api {

// The API layer's not-found (404) and denial (403) errors.
using api::ErrNotFound;
using api::ErrWorkspaceAccessDenied;
// The authorizer or its store is missing (500).
inline const base::Error ErrWorkspaceAuthorizationUnavailable =
    base::Error::New("workspace authorization unavailable");
// ErrMissingRequestIdentity ("missing request identity", 403) comes from the
// store interface's request identity header.
using api::ErrMissingRequestIdentity;

// Checks for the caller carried by the context. Record-returning checks give
// the loaded record together with its workspace check; use the record only
// when the status is ok. Thread-safety: stateless.
class WorkspaceAuthorizer {
 public:
  // `permissions` is the store's stored-grant port (StorePorts), which
  // belongs to `store`; without it every permission check is ErrNotFound.
  WorkspaceAuthorizer(std::shared_ptr<api::Store> store,
                      std::shared_ptr<const authority::Service> service,
                      persistence::PermissionRepository* permissions = nullptr);

  base::Status AuthorizeWorkspace(const base::Context& ctx, const std::string& workspace_id) const;
  base::Status AuthorizeSession(const base::Context& ctx, const std::string& session_id) const;
  // "mcp_token" callers are checked against the chat's account only.
  base::Status AuthorizeChat(const base::Context& ctx, const std::string& chat_id) const;
  // As AuthorizeChat for a chat that may be archived: it must exist and the
  // caller must have access to the workspace of its session.
  base::Status AuthorizeChatIncludingArchived(const base::Context& ctx,
                                              const std::string& chat_id) const;
  base::Status AuthorizePreset(const base::Context& ctx, const std::string& preset_id) const;

  template <typename T>
  struct Checked {
    T record{};
    base::Status status{};
  };

  Checked<persistence::Permission> AuthorizePermission(const base::Context& ctx,
                                                       const std::string& permission_id) const;
  Checked<WorkflowInstance> AuthorizeWorkflowInstance(const base::Context& ctx,
                                                      WorkflowArtifactReader* artifacts,
                                                      const std::string& instance_id) const;
  Checked<Artifact> AuthorizeArtifact(const base::Context& ctx, WorkflowArtifactReader* artifacts,
                                      const std::string& artifact_id) const;

  // The entries whose workspace the caller may use, in the given order;
  // denied and missing ones are dropped, any other failure fails the call.
  base::Result<std::vector<api::Workspace>> FilterWorkspaces(
      const base::Context& ctx, const std::vector<api::Workspace>& workspaces) const;
  base::Result<std::vector<api::Session>> FilterSessions(
      const base::Context& ctx, const std::vector<api::Session>& sessions) const;

 private:
  bool available() const { return store_ != nullptr && service_ != nullptr; }
  base::Status firstChecks(const base::Context& ctx) const;

  std::shared_ptr<api::Store> store_;
  std::shared_ptr<const authority::Service> service_;
  persistence::PermissionRepository* permissions_ = nullptr;
};

// An authorizer whose authority service asks `store` (null store: every
// check answers ErrWorkspaceAuthorizationUnavailable), and which reads
// stored grants through `permissions` (none: no grant is found).
std::shared_ptr<WorkspaceAuthorizer> NewWorkspaceAuthorizer(
    std::shared_ptr<api::Store> store, persistence::PermissionRepository* permissions = nullptr);

// The authority port over the store.
std::shared_ptr<authority::Port> NewAPIAuthorityPort(std::shared_ptr<api::Store> store);

// The HTTP answer for an authorization result. Thread-safety: plain value.
struct WorkspaceAuthorizationStatus {
  int status = 0;
  std::string message{};
  bool has_error = false;
};

// ErrNotFound: 404 with `not_found_text`; denial or no caller: 403
// "workspace access denied"; anything else: 500 with the error's text.
WorkspaceAuthorizationStatus workspaceAuthorizationStatus(const base::Status& result,
                                                          std::string_view not_found_text);
// Writes the JSON error for a failed result; true when it wrote.
bool writeWorkspaceAuthorizationError(http::ResponseWriter& w, const base::Status& result,
                                      std::string_view not_found_text);

// Authority errors as API-layer errors: denial → ErrWorkspaceAccessDenied,
// not found and topology mismatch → ErrNotFound, missing actor identity →
// ErrMissingRequestIdentity; others unchanged.
base::Status mapAuthorityError(const base::Status& result);
// Store errors as authority errors: ErrWorkspaceAccessDenied → access
// denied, ErrNotFound → not found; others unchanged.
base::Status mapStoreAuthorityError(const base::Status& result);

}  // namespace velmora::api
