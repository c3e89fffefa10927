// WorkspaceStore: the workspace and project operations of the store.
//
//   auto ws = store.GetWorkspace(ctx, id);   // projects refreshed from disk
//   if (!ws && base::Is(ws.error(), ErrNotFound)) ...
//   VM_RETURN_IF_ERROR(store.AuthorizeWorkspaceAccess(ctx, id, account, user));
//
// Every operation takes the caller's context first (cancellation and deadline
// reach the database); missing records give ErrNotFound, refused access
// ErrWorkspaceAccessDenied.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "api/store/records.h"
#include "api/store/workspace_environment_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;

  // The workspace with its projects, their metadata refreshed from the disk.
  virtual base::Result<Workspace> GetWorkspace(const base::Context& ctx,
                                               const std::string& workspace_id) = 0;
  // Every workspace, most recently accessed first.
  virtual base::Result<std::vector<Workspace>> ListWorkspaces(const base::Context& ctx) = 0;
  // Whether the workspace exists; a failed lookup answers false.
  virtual bool WorkspaceExists(const base::Context& ctx, const std::string& workspace_id) = 0;
  // Sets the last-access time to now.
  virtual base::Status TouchWorkspaceLastAccessed(const base::Context& ctx,
                                                  const std::string& workspace_id) = 0;
  // Deletes the workspace row.
  virtual base::Status DeleteWorkspace(const base::Context& ctx,
                                       const std::string& workspace_id) = 0;
  // Sets "inherit", "enabled" or "disabled" and returns the workspace.
  virtual base::Result<Workspace> UpdateWorkspaceWorktreePolicyOverride(
      const base::Context& ctx, const std::string& workspace_id, const std::string& override_) = 0;
  virtual base::Result<WorkspaceProject> GetWorkspaceProject(const base::Context& ctx,
                                                             const std::string& project_id) = 0;
  virtual base::Result<std::vector<WorkspaceProject>> ListWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id) = 0;
  // No error when the account and user may use the workspace.
  virtual base::Status AuthorizeWorkspaceAccess(const base::Context& ctx,
                                                const std::string& workspace_id,
                                                const std::string& account_id,
                                                const std::string& user_id) = 0;
  // No error when the chat belongs to a workspace of the account.
  virtual base::Status AuthorizeChatForAccount(const base::Context& ctx, const std::string& chat_id,
                                               const std::string& account_id) = 0;
  // The workspace's default execution environment for the account ("ask"
  // with no updated_at when never set). ErrNotFound for an unknown workspace.
  virtual base::Result<WorkspaceEnvironmentSettings> GetWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id) = 0;
  // Stores a preference of exactly "ask", "local" or "cloud" (trimmed);
  // anything else fails with "default_preference must be one of [ask, local, cloud]".
  virtual base::Result<WorkspaceEnvironmentSettings> UpdateWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const UpdateWorkspaceEnvironmentSettingsRequest& request) = 0;
  // The server's secret for signing MCP access tokens, made on first use.
  virtual base::Result<std::string> GetOrCreateMCPSigningSecret(const base::Context& ctx) = 0;
  // The secret the local runner presents when it connects, made on first use.
  virtual base::Result<std::string> GetOrCreateRunnerConnectSecret(const base::Context& ctx) = 0;
};

}  // namespace velmora::api
