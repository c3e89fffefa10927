// Project sources and bindings in the SQLite store, over the project-source
// repository (the reads of one source and of the active binding are in
// sqlite_store_capabilities.cc).
#include <string>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/project_source_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/strings.h"
#include "storage/errors.h"
#include "storage/project_source_repository.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

// Together with the binding overload below, this turns stored rows into API values; the argument
// type picks the overload, and the time text is parsed on the way.
ProjectSource toAPI(const storage::ProjectSource& row) {
  return ProjectSource{
      .id = row.id,
      .account_id = row.account_id,
      .workspace_id = row.workspace_id,
      .kind = row.kind,
      .source_connection_id = row.source_connection_id,
      .provider = row.provider,
      .provider_repo_id = row.provider_repo_id,
      .owner = row.owner,
      .repo = row.repo,
      .clone_url = row.clone_url,
      .default_branch = row.default_branch,
      .visibility = row.visibility,
      .access_status = row.access_status,
      .local_path = row.local_path,
      .bridge_id = row.bridge_id,
      .approved_root_id = row.approved_root_id,
      .created_at = ParseStoredTime(row.created_at),
      .updated_at = ParseStoredTime(row.updated_at),
  };
}

WorkspaceProjectSourceBinding toAPI(const storage::WorkspaceProjectSourceBinding& row) {
  return WorkspaceProjectSourceBinding{
      .id = row.id,
      .account_id = row.account_id,
      .workspace_id = row.workspace_id,
      .workspace_project_id = row.workspace_project_id,
      .project_source_id = row.project_source_id,
      .active = row.active,
      .created_at = ParseStoredTime(row.created_at),
      .updated_at = ParseStoredTime(row.updated_at),
  };
}

}  // namespace

// Checks run from the request outwards: its form, the workspace, the credential, then the bridge
// proof. The row is built only after all have passed, so a refused request leaves nothing stored.
base::Result<ProjectSource> SQLiteStore::CreateProjectSource(
    const base::Context& ctx, const std::string& workspace_id,
    const CreateProjectSourceRequest& request) {
  // From here on only r is used. Reading a field from request instead would bypass the
  // normalisation.
  VM_ASSIGN_OR_RETURN(CreateProjectSourceRequest r,
                      validateAndNormalizeProjectSourceRequest(request));
  VM_ASSIGN_OR_RETURN(storage::Workspace ws, workspaces_->GetByID(ctx, workspace_id));
  // The workspace's owner as stored, possibly empty: a credential or
  // approved-root look-up then fails on its own.
  const std::string account_id = ws.account_id;
  // Other kinds need no repository credential and go straight on to the bridge proof. The account
  // id comes from the workspace, never from the request, so a caller cannot name another account's
  // connection.
  if (r.kind == "github_repo") {
    VM_ASSIGN_OR_RETURN(
        SourceCredentialSecret secret,
        getRepositoryCredentialSecret(ctx, *this, account_id, r.source_connection_id));
    (void)secret;  // proves a usable credential; never kept
  }
  // Called for every kind, with the normalised request, and placed before the insert because a
  // failure here must stop it.
  VM_RETURN_IF_ERROR(validateProjectSourceBridgeProof(ctx, *this, account_id, r));
  const std::string now = NowUTCString();
  // An empty access_status is stored as "pending"; a status that was supplied is kept. Both
  // timestamps share one clock reading.
  storage::ProjectSource row{
      .id = "psrc_" + NewID(),
      .account_id = account_id,
      .workspace_id = workspace_id,
      .kind = r.kind,
      .source_connection_id = r.source_connection_id,
      .provider = r.provider,
      .provider_repo_id = r.provider_repo_id,
      .owner = r.owner,
      .repo = r.repo,
      .clone_url = r.clone_url,
      .default_branch = r.default_branch,
      .visibility = r.visibility,
      .access_status = r.access_status.empty() ? "pending" : r.access_status,
      .local_path = r.local_path,
      .bridge_id = r.bridge_id,
      .approved_root_id = r.approved_root_id,
      .created_at = now,
      .updated_at = now,
  };
  auto done = project_sources_->Create(ctx, row);
  if (!done) {
    // A duplicate key is a conflict with an existing source, so it becomes the API's constraint
    // error; other failures pass through unchanged.
    if (base::Is(done.error(), storage::ErrDuplicateKey)) {
      return base::Fail(ErrConstraintViolation);
    }
    return base::Fail(done.error());
  }
  // Happens after the insert, so only the returned value is trimmed; the stored row has the
  // account id exactly as the workspace holds it.
  row.account_id = base::Trimmed(row.account_id);
  return toAPI(row);
}

base::Result<ProjectSourcePage> SQLiteStore::ListProjectSources(
    const base::Context& ctx, const std::string& workspace_id,
    const ProjectSourceListOptions& options) {
  // The workspace itself is not used; the look-up only makes an unknown id fail instead of giving
  // an empty page.
  VM_RETURN_IF_ERROR(workspaces_->GetByID(ctx, workspace_id));
  // A limit outside 1 to 100 falls back to 50 and is not moved to the nearest bound: 0 and 101
  // both give 50, while 1 and 100 are kept.
  const int limit = options.limit < 1 || options.limit > 100 ? 50 : options.limit;
  VM_ASSIGN_OR_RETURN(
      storage::ProjectSourcePage rows,
      project_sources_->List(ctx, workspace_id, limit, base::TrimSpace(options.cursor)));
  ProjectSourcePage page;
  for (const storage::ProjectSource& row : rows.project_sources) {
    page.project_sources.push_back(toAPI(row));
  }
  // The repository's cursor is handed over untouched; the caller sends it back in options.cursor
  // to continue.
  page.next_cursor = rows.next_cursor;
  return page;
}

// Both ends of the binding, the project and the source, are loaded and checked against the
// workspace before they are compared with each other and anything is written.
base::Result<WorkspaceProjectSourceBinding> SQLiteStore::BindWorkspaceProjectSource(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& workspace_project_id, const BindWorkspaceProjectSourceRequest& request) {
  const std::string source_id = base::Trimmed(request.project_source_id);
  // An id of only spaces is empty after trimming and is refused before any database read.
  if (source_id.empty()) return base::Fail(ErrInvalidProjectSourceRequest);
  VM_ASSIGN_OR_RETURN(storage::WorkspaceProject project,
                      workspace_projects_->GetByID(ctx, workspace_project_id));
  // The project was fetched by id alone, so its workspace must be compared here; one from
  // elsewhere is answered as if it did not exist.
  if (project.workspace_id != workspace_id) return base::Fail(ErrNotFound);
  VM_ASSIGN_OR_RETURN(ProjectSource source, GetProjectSource(ctx, workspace_id, source_id));
  // Needs both loaded records. A project without a repository root passes an empty path, since the
  // validator is given plain text and not an optional.
  VM_RETURN_IF_ERROR(
      validateWorkspaceProjectSourceBinding(ctx,
                                            {.path = project.path,
                                             .repo_root_path = project.repo_root_path.value_or(""),
                                             .source = project.source,
                                             .can_git = project.can_git},
                                            source));
  const std::string now = NowUTCString();
  // Account and source ids are copied from the loaded source, so the binding agrees with the
  // stored record.
  storage::WorkspaceProjectSourceBinding row{
      .id = "psb_" + NewID(),
      .account_id = source.account_id,
      .workspace_id = workspace_id,
      .workspace_project_id = workspace_project_id,
      .project_source_id = source.id,
      .active = true,
      .created_at = now,
      .updated_at = now,
  };
  auto active = project_sources_->ReplaceActiveBinding(ctx, row);
  if (!active) {
    if (base::Is(active.error(), storage::ErrDuplicateKey)) {
      return base::Fail(ErrConstraintViolation);
    }
    return base::Fail(active.error());
  }
  // Returns the binding reported by the repository, not the candidate row built above.
  return toAPI(*active);
}

// A missing project, a project of another workspace and a missing active binding all give
// ErrProjectSourceBindingNotFound, so the caller has one case to handle.
base::Status SQLiteStore::UnbindWorkspaceProjectSource(const base::Context& ctx,
                                                       const std::string& workspace_id,
                                                       const std::string& workspace_project_id) {
  auto project = workspace_projects_->GetByID(ctx, workspace_project_id);
  if (!project) {
    if (base::Is(project.error(), storage::ErrNotFound)) {
      return base::Fail(ErrProjectSourceBindingNotFound);
    }
    return base::Fail(project.error());
  }
  if (project->workspace_id != workspace_id) return base::Fail(ErrProjectSourceBindingNotFound);
  // Reached only once the project is known to belong to this workspace.
  auto done = project_sources_->DeactivateActiveBinding(ctx, workspace_id, workspace_project_id,
                                                        NowUTCString());
  if (!done && base::Is(done.error(), storage::ErrNotFound)) {
    return base::Fail(ErrProjectSourceBindingNotFound);
  }
  // Carries either success or a failure other than not-found, unchanged.
  return done;
}

}  // namespace velmora::api
