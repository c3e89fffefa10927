// Project sources (where a workspace's code comes from: a GitHub repository,
// a proven local git folder, or a folder to become a new repository) and the
// bindings that link a workspace project to one source at a time.
//
//   auto sources = NewProjectSourceRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(sources->Create(ctx, src));
//   VM_ASSIGN_OR_RETURN(ProjectSourcePage page, sources->List(ctx, ws, 50, ""));
//   VM_ASSIGN_OR_RETURN(auto active, sources->ReplaceActiveBinding(ctx, binding));
//
// Thread-safety: thread-safe and stateless; writes are serialised by the write pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

struct ProjectSource {
  std::string id;  // "psrc_" + ULID
  std::string account_id;
  std::string workspace_id;
  std::string kind;  // "github_repo", "local_git" or "new_git"
  std::string source_connection_id;
  std::string provider;
  std::string provider_repo_id;
  std::string owner;
  std::string repo;
  std::string clone_url;
  std::string default_branch;
  std::string visibility;
  std::string access_status;  // "pending", "ready" or "denied"
  std::string local_path;
  std::string bridge_id;
  std::string approved_root_id;
  std::string created_at;
  std::string updated_at;
};

struct ProjectSourcePage {
  std::vector<ProjectSource> project_sources;
  std::string next_cursor;  // empty on the last page
};

struct WorkspaceProjectSourceBinding {
  std::string id;  // "psb_" + ULID
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string project_source_id;
  bool active = true;
  std::string created_at;
  std::string updated_at;
};

class ProjectSourceRepository {
 public:
  ProjectSourceRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts the source (account id trimmed). ErrDuplicateKey for a taken id or
  // the same GitHub repository twice in a workspace; else
  // "projectSource.Create(<id>): <cause>".
  base::Status Create(const base::Context& ctx, const ProjectSource& s);
  // The source of that workspace; ErrNotFound when there is none.
  base::Result<ProjectSource> Get(const base::Context& ctx, std::string_view workspace_id,
                                  std::string_view id);
  // One page, oldest first (then by id). A limit outside 1..100 becomes 50; a
  // cursor is the id of the last source of the previous page and must name a
  // source of the workspace (ErrNotFound otherwise).
  base::Result<ProjectSourcePage> List(const base::Context& ctx, std::string_view workspace_id,
                                       int limit, std::string_view cursor);
  // In one transaction: deactivates the project's active binding (stamping
  // the new binding's update time) and inserts `b`; then returns the active
  // binding as committed. A failure keeps the previous binding active.
  base::Result<WorkspaceProjectSourceBinding> ReplaceActiveBinding(
      const base::Context& ctx, const WorkspaceProjectSourceBinding& b);
  // ErrNotFound when the project has no active binding in that workspace.
  base::Result<WorkspaceProjectSourceBinding> GetActiveBinding(const base::Context& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view project_id);
  // Makes the active binding inactive; ErrNotFound when there is none.
  base::Status DeactivateActiveBinding(const base::Context& ctx, std::string_view workspace_id,
                                       std::string_view project_id, std::string_view at);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ProjectSourceRepository> NewProjectSourceRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
