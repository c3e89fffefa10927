// Workspace projects: the directories a workspace works on (a folder, a git
// repository or a linked worktree) with the capabilities found for each.
//
//   auto projects = NewWorkspaceProjectRepository(svc->db(), svc->rdb());
//   auto created = projects->Create(ctx, project);
//   if (!created && base::Is(created.error(), ErrDuplicateKey)) {
//     // The path is already in the workspace: use that project.
//     VM_ASSIGN_OR_RETURN(project, projects->GetByWorkspaceAndPath(ctx, ws_id, path));
//   }
//
// Thread-safety: thread-safe (writes are serialised by the write pool).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/workspace_project_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

using persistence::WorkspaceProject;

class WorkspaceProjectRepository {
 public:
  // Both pools are required.
  WorkspaceProjectRepository(std::shared_ptr<ConnectionPool> db,
                             std::shared_ptr<ConnectionPool> rdb);

  // Inserts every column from the record. A path already in the workspace (or
  // a taken id) gives ErrDuplicateKey itself, unwrapped.
  base::Status Create(const base::Context& ctx, const WorkspaceProject& p);
  // ErrNotFound for an unknown id.
  base::Result<WorkspaceProject> GetByID(const base::Context& ctx, std::string_view id);
  // ErrNotFound when the workspace has no project with exactly this path.
  base::Result<WorkspaceProject> GetByWorkspaceAndPath(const base::Context& ctx,
                                                       std::string_view workspace_id,
                                                       std::string_view path);
  // The workspace's projects by creation time, then path.
  base::Result<std::vector<WorkspaceProject>> ListByWorkspace(const base::Context& ctx,
                                                              std::string_view workspace_id);
  // Rewrites everything but the workspace and the creation time. ErrNotFound
  // for an unknown id; ErrDuplicateKey for a path another project has.
  base::Status Update(const base::Context& ctx, const WorkspaceProject& p);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<WorkspaceProjectRepository> NewWorkspaceProjectRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
