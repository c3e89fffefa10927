// Startup state of the SQLite store: every workspace (project paths tested
// on disk, no re-inspection) and every live session, or only those an
// account's user may open, summarised by buildStartupState.
#include "api/store/shared_rules.h"
#include "api/store/sqlite/sqlite_store.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {

using api::StartupState;

base::Result<StartupState> SQLiteStore::GetStartupState(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(auto rows, workspaces_->List(ctx));
  std::vector<Workspace> workspaces;
  workspaces.reserve(rows.size());
  for (const auto& row : rows) {
    auto ws = storageWorkspaceToAPIWithProjectConverter(ctx, *workspace_projects_, row, true);
    if (!ws) return base::Fail(base::Wrap(ws.error(), "hydrate startup workspace {}", row.id));
    workspaces.push_back(std::move(*ws));
  }
  VM_ASSIGN_OR_RETURN(auto sessions,
                      ListSessions(ctx, "", ListSessionsOptions{.list_inactive_worktrees = true}));
  return api::buildStartupState(workspaces, sessions);
}

base::Result<StartupState> SQLiteStore::GetAuthorizedStartupState(const base::Context& ctx,
                                                                  const std::string& account_id,
                                                                  const std::string& user_id) {
  VM_ASSIGN_OR_RETURN(auto workspaces, ListAuthorizedWorkspaces(ctx, account_id, user_id));
  VM_ASSIGN_OR_RETURN(auto sessions,
                      ListAuthorizedSessions(ctx, account_id, user_id, "",
                                             ListSessionsOptions{.list_inactive_worktrees = true}));
  return api::buildStartupState(workspaces, sessions);
}

}  // namespace velmora::api
