// The project-source reads that the SQLite store offers to workspace
// materialisation. The repository accessors of the capability interfaces are
// inline in sqlite_store.h.
#include <string>

#include "api/store/sqlite/sqlite_store.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/errors.h"
#include "storage/project_source_repository.h"
#include "storage/source_credential_repository.h"

namespace velmora::api {

base::Result<api::WorkspaceProjectSourceBinding>
SQLiteStore::GetActiveWorkspaceProjectSourceBinding(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    const std::string& workspace_project_id) {
  auto row = project_sources_->GetActiveBinding(ctx, workspace_id, workspace_project_id);
  if (!row) {
    if (base::Is(row.error(), storage::ErrNotFound)) {
      return base::Fail(api::ErrProjectSourceBindingNotFound);
    }
    return base::Fail(row.error());
  }
  api::WorkspaceProjectSourceBinding b;
  b.id = row->id;
  b.account_id = row->account_id;
  b.workspace_id = row->workspace_id;
  b.workspace_project_id = row->workspace_project_id;
  b.project_source_id = row->project_source_id;
  b.active = row->active;
  b.created_at = api::ParseStoredTime(row->created_at);
  b.updated_at = api::ParseStoredTime(row->updated_at);
  return b;
}

base::Result<api::ProjectSource> SQLiteStore::GetProjectSource(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& project_source_id) {
  auto row = project_sources_->Get(ctx, workspace_id, project_source_id);
  if (!row) {
    if (base::Is(row.error(), storage::ErrNotFound)) {
      return base::Fail(api::ErrProjectSourceNotFound);
    }
    return base::Fail(row.error());
  }
  api::ProjectSource s;
  s.id = row->id;
  s.account_id = row->account_id;
  s.workspace_id = row->workspace_id;
  s.kind = row->kind;
  s.source_connection_id = row->source_connection_id;
  s.provider = row->provider;
  s.provider_repo_id = row->provider_repo_id;
  s.owner = row->owner;
  s.repo = row->repo;
  s.clone_url = row->clone_url;
  s.default_branch = row->default_branch;
  s.visibility = row->visibility;
  s.access_status = row->access_status;
  s.local_path = row->local_path;
  s.bridge_id = row->bridge_id;
  s.approved_root_id = row->approved_root_id;
  s.created_at = api::ParseStoredTime(row->created_at);
  s.updated_at = api::ParseStoredTime(row->updated_at);
  return s;
}

}  // namespace velmora::api
