// Workspaces and projects of the SQLite store: not built yet; every operation
// answers ErrNotImplemented.
#include "api/sqlite_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Fails for every string, so a caller gets no default-constructed Workspace to mistake for a
// stored one.
base::Result<Workspace> SQLiteStore::GetWorkspace(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetWorkspace"));
}
base::Result<std::vector<Workspace>> SQLiteStore::ListWorkspaces(const base::Context&) {
  return base::Fail(NotImplemented("ListWorkspaces"));
}
// Unlike its neighbours, this cannot report an error through its return type: the answer is false
// whatever the string. It agrees with GetWorkspace in that neither ever confirms a workspace.
bool SQLiteStore::WorkspaceExists(const base::Context&, const std::string&) { return false; }
base::Status SQLiteStore::TouchWorkspaceLastAccessed(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("TouchWorkspaceLastAccessed"));
}
base::Status SQLiteStore::DeleteWorkspace(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteWorkspace"));
}
// The result type is a Workspace rather than a Status, so callers take the record from this call.
// On failure there is none to take, and no policy has changed.
base::Result<Workspace> SQLiteStore::UpdateWorkspaceWorktreePolicyOverride(const base::Context&,
                                                                           const std::string&,
                                                                           const std::string&) {
  return base::Fail(NotImplemented("UpdateWorkspaceWorktreePolicyOverride"));
}
base::Result<WorkspaceProject> SQLiteStore::GetWorkspaceProject(const base::Context&,
                                                                const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceProject"));
}
base::Result<std::vector<WorkspaceProject>> SQLiteStore::ListWorkspaceProjects(const base::Context&,
                                                                               const std::string&) {
  return base::Fail(NotImplemented("ListWorkspaceProjects"));
}
// Never returns Ok, so no combination of the three strings is granted access here. Callers must
// treat any failed Status as "not authorized".
base::Status SQLiteStore::AuthorizeWorkspaceAccess(const base::Context&, const std::string&,
                                                   const std::string&, const std::string&) {
  return base::Fail(NotImplemented("AuthorizeWorkspaceAccess"));
}
// As above, the answer is a failure for every pair of strings, so it grants nothing.
base::Status SQLiteStore::AuthorizeChatForAccount(const base::Context&, const std::string&,
                                                  const std::string&) {
  return base::Fail(NotImplemented("AuthorizeChatForAccount"));
}
// Fails instead of returning an empty string, which a caller could otherwise take for a usable
// secret. Nothing is generated or kept, so repeated calls leave no state behind.
base::Result<std::string> SQLiteStore::GetOrCreateMCPSigningSecret(const base::Context&) {
  return base::Fail(NotImplemented("GetOrCreateMCPSigningSecret"));
}
base::Result<std::string> SQLiteStore::GetOrCreateRunnerConnectSecret(const base::Context&) {
  return base::Fail(NotImplemented("GetOrCreateRunnerConnectSecret"));
}
// Independent of GetWorkspace: neither calls the other, so a change to one does not carry over to
// this one.
base::Result<Workspace> SQLiteStore::GetWorkspaceStoredProjection(const base::Context&,
                                                                  const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceStoredProjection"));
}
base::Result<std::vector<Workspace>> SQLiteStore::ListWorkspacesStoredProjection(
    const base::Context&) {
  return base::Fail(NotImplemented("ListWorkspacesStoredProjection"));
}
base::Result<WorkspaceProject> SQLiteStore::GetWorkspaceProjectStoredProjection(
    const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceProjectStoredProjection"));
}
// Has the same parameter and result types as ListAuthorizedWorkspaces, so calling one in place of
// the other compiles without complaint. The name given to NotImplemented shows which was reached.
base::Result<std::vector<Workspace>> SQLiteStore::ListAuthorizedWorkspacesStoredProjection(
    const base::Context&, const std::string&, const std::string&) {
  return base::Fail(NotImplemented("ListAuthorizedWorkspacesStoredProjection"));
}
base::Result<std::vector<Workspace>> SQLiteStore::ListAuthorizedWorkspaces(const base::Context&,
                                                                           const std::string&,
                                                                           const std::string&) {
  return base::Fail(NotImplemented("ListAuthorizedWorkspaces"));
}
// The Result keeps a failed lookup apart from an account id that is an empty string.
base::Result<std::string> SQLiteStore::WorkspaceAccountID(const base::Context&,
                                                          const std::string&) {
  return base::Fail(NotImplemented("WorkspaceAccountID"));
}

}  // namespace velmora::api
