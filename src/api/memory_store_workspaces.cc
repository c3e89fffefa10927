// Workspaces and projects of the in-memory store: not built yet; every operation
// answers ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Answers workspace, project, access and secret calls with an error naming the method, except
// WorkspaceExists, which can only say false. The methods don't call one another: the access
// checks, for example, fail by themselves without looking up a workspace first.
base::Result<Workspace> MemoryStore::GetWorkspace(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetWorkspace"));
}
base::Result<std::vector<Workspace>> MemoryStore::ListWorkspaces(const base::Context&) {
  return base::Fail(NotImplemented("ListWorkspaces"));
}
// The bool return has no place for an error, so any ID gives false. A caller can't tell this from
// a workspace that is truly absent, while GetWorkspace reports a failure for the same ID.
bool MemoryStore::WorkspaceExists(const base::Context&, const std::string&) { return false; }
base::Status MemoryStore::TouchWorkspaceLastAccessed(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("TouchWorkspaceLastAccessed"));
}
base::Status MemoryStore::DeleteWorkspace(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteWorkspace"));
}
base::Result<Workspace> MemoryStore::UpdateWorkspaceWorktreePolicyOverride(const base::Context&,
                                                                           const std::string&,
                                                                           const std::string&) {
  return base::Fail(NotImplemented("UpdateWorkspaceWorktreePolicyOverride"));
}
base::Result<WorkspaceProject> MemoryStore::GetWorkspaceProject(const base::Context&,
                                                                const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceProject"));
}
base::Result<std::vector<WorkspaceProject>> MemoryStore::ListWorkspaceProjects(const base::Context&,
                                                                               const std::string&) {
  return base::Fail(NotImplemented("ListWorkspaceProjects"));
}
// Success would mean that access is granted, so failing for any combination of arguments grants it
// to nobody. The error says that the check is not implemented, not that this account was refused.
base::Status MemoryStore::AuthorizeWorkspaceAccess(const base::Context&, const std::string&,
                                                   const std::string&, const std::string&) {
  return base::Fail(NotImplemented("AuthorizeWorkspaceAccess"));
}
// Gives the same failure whether or not the chat belongs to the account, as neither string is
// compared.
base::Status MemoryStore::AuthorizeChatForAccount(const base::Context&, const std::string&,
                                                  const std::string&) {
  return base::Fail(NotImplemented("AuthorizeChatForAccount"));
}
// No secret is generated or kept, and the failure takes the place of an empty string. A caller
// must stop on it rather than go on to sign with an empty value.
base::Result<std::string> MemoryStore::GetOrCreateMCPSigningSecret(const base::Context&) {
  return base::Fail(NotImplemented("GetOrCreateMCPSigningSecret"));
}
base::Result<std::string> MemoryStore::GetOrCreateRunnerConnectSecret(const base::Context&) {
  return base::Fail(NotImplemented("GetOrCreateRunnerConnectSecret"));
}
// Fails separately from GetWorkspace, with its own name in the error, so a log shows which of the
// two reads was asked for.
base::Result<Workspace> MemoryStore::GetWorkspaceStoredProjection(const base::Context&,
                                                                  const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceStoredProjection"));
}
base::Result<std::vector<Workspace>> MemoryStore::ListWorkspacesStoredProjection(
    const base::Context&) {
  return base::Fail(NotImplemented("ListWorkspacesStoredProjection"));
}
base::Result<WorkspaceProject> MemoryStore::GetWorkspaceProjectStoredProjection(
    const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceProjectStoredProjection"));
}
base::Result<std::string> MemoryStore::WorkspaceAccountID(const base::Context&,
                                                          const std::string&) {
  return base::Fail(NotImplemented("WorkspaceAccountID"));
}

base::Result<store_interface::WorkspaceEnvironmentSettings>
MemoryStore::GetWorkspaceEnvironmentSettings(const base::Context&, const std::string&,
                                             const std::string&) {
  return base::Fail(NotImplemented("GetWorkspaceEnvironmentSettings"));
}
// The request is dropped unread, so no setting changes, and the result holds an error instead of
// the updated settings.
base::Result<store_interface::WorkspaceEnvironmentSettings>
MemoryStore::UpdateWorkspaceEnvironmentSettings(
    const base::Context&, const std::string&, const std::string&,
    const store_interface::UpdateWorkspaceEnvironmentSettingsRequest&) {
  return base::Fail(NotImplemented("UpdateWorkspaceEnvironmentSettings"));
}

}  // namespace velmora::api
