// Project sources and bindings in the in-memory store. Checks that need
// other store operations (workspace, credential, approved root, project)
// run before project_sources_mu_ is taken.
#include <algorithm>
#include <mutex>
#include <string>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/project_source_store.h"
#include "base/strings.h"

namespace velmora::api {

// Normalises the request, then checks workspace, account, credential and bridge proof in that
// order; the first failure returns before anything is stored. The lock covers only the two writes
// at the end.
base::Result<ProjectSource> MemoryStore::CreateProjectSource(
    const base::Context& ctx, const std::string& workspace_id,
    const CreateProjectSourceRequest& request) {
  // From here on only the normalised copy is used; the raw request is not read again.
  VM_ASSIGN_OR_RETURN(CreateProjectSourceRequest r,
                      validateAndNormalizeProjectSourceRequest(request));
  // Called for its error alone: an unknown workspace stops here.
  VM_RETURN_IF_ERROR(GetWorkspaceStoredProjection(ctx, workspace_id));
  VM_ASSIGN_OR_RETURN(std::string account, WorkspaceAccountID(ctx, workspace_id));
  const std::string account_id = base::Trimmed(account);
  // An account id of nothing but whitespace is empty after trimming and counts as no account.
  if (account_id.empty()) return base::Fail(ErrSourceAuthenticationRequired);
  // Only this kind looks up a repository credential; for other kinds the step is skipped.
  if (r.kind == "github_repo") {
    VM_ASSIGN_OR_RETURN(
        SourceCredentialSecret secret,
        getRepositoryCredentialSecret(ctx, *this, account_id, r.source_connection_id));
    (void)secret;  // proves a usable credential; never kept
  }
  VM_RETURN_IF_ERROR(validateProjectSourceBridgeProof(ctx, *this, account_id, r));
  const Time now = NowUTC();
  ProjectSource source{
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
  // The record and the workspace's id list change under one lock, because ListProjectSources walks
  // the list and then looks up each record.
  std::lock_guard lock(project_sources_mu_);
  project_sources_[source.id] = source;
  project_sources_by_workspace_[workspace_id].push_back(source.id);
  return source;
}

// Returns one page, oldest source first. The cursor is the id of the last source on the previous
// page, so the paging state lives with the caller and the list is rebuilt and sorted on each call.
base::Result<ProjectSourcePage> MemoryStore::ListProjectSources(
    const base::Context& ctx, const std::string& workspace_id,
    const ProjectSourceListOptions& options) {
  VM_RETURN_IF_ERROR(GetWorkspaceStoredProjection(ctx, workspace_id));
  // Out-of-range limits fall back to 50 instead of being clamped: 0 gives 50, 100 stays 100, and
  // 101 gives 50.
  const int limit = options.limit < 1 || options.limit > 100 ? 50 : options.limit;
  const std::string cursor = base::Trimmed(options.cursor);
  std::vector<ProjectSource> all;
  {
    // Sources are copied out under the lock; sorting and paging then work on the copies without
    // holding it.
    std::lock_guard lock(project_sources_mu_);
    // Uses find, not operator[], so listing a workspace without sources adds no empty entry to the
    // map.
    if (auto ids = project_sources_by_workspace_.find(workspace_id);
        ids != project_sources_by_workspace_.end()) {
      for (const std::string& id : ids->second) {
        if (auto s = project_sources_.find(id); s != project_sources_.end()) {
          all.push_back(s->second);
        }
      }
    }
  }
  // The id breaks ties between equal creation times. Without it such sources could change places
  // between calls, and a cursor could skip or repeat one.
  std::sort(all.begin(), all.end(), [](const ProjectSource& a, const ProjectSource& b) {
    if (a.created_at.instant() != b.created_at.instant()) {
      return a.created_at.instant() < b.created_at.instant();
    }
    return a.id < b.id;
  });
  size_t start = 0;
  if (!cursor.empty()) {
    auto at = std::find_if(all.begin(), all.end(),
                           [&](const ProjectSource& s) { return s.id == cursor; });
    // A cursor that names no source of this workspace is an error; paging does not silently
    // restart at the first page.
    if (at == all.end()) return base::Fail(ErrNotFound);
    start = static_cast<size_t>(at - all.begin()) + 1;
  }
  ProjectSourcePage page;
  for (size_t i = start; i < all.size() && page.project_sources.size() < size_t(limit); ++i) {
    page.project_sources.push_back(all[i]);
  }
  // A next cursor is set only when sources remain. With 5 sources and limit 2, the first page ends
  // at 0 + 2 < 5 and gets one; the third starts at 4, holds one source, and 4 + 1 = 5 leaves it
  // empty.
  if (start + page.project_sources.size() < all.size() && !page.project_sources.empty()) {
    page.next_cursor = page.project_sources.back().id;
  }
  return page;
}

base::Result<ProjectSource> MemoryStore::GetProjectSource(const base::Context&,
                                                          const std::string& workspace_id,
                                                          const std::string& project_source_id) {
  std::lock_guard lock(project_sources_mu_);
  auto s = project_sources_.find(base::Trimmed(project_source_id));
  // A source of another workspace gives the same error as a missing one, so the caller cannot tell
  // that the id exists elsewhere.
  if (s == project_sources_.end() || s->second.workspace_id != workspace_id) {
    return base::Fail(ErrProjectSourceNotFound);
  }
  return s->second;
}

// Ties a project to a source after checking that both belong to the workspace and that the
// validator accepts the pair.
base::Result<WorkspaceProjectSourceBinding> MemoryStore::BindWorkspaceProjectSource(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& workspace_project_id, const BindWorkspaceProjectSourceRequest& request) {
  const std::string source_id = base::Trimmed(request.project_source_id);
  if (source_id.empty()) return base::Fail(ErrInvalidProjectSourceRequest);
  VM_ASSIGN_OR_RETURN(WorkspaceProject project,
                      GetWorkspaceProjectStoredProjection(ctx, workspace_project_id));
  if (project.workspace_id != workspace_id) return base::Fail(ErrNotFound);
  // GetProjectSource takes project_sources_mu_ itself and releases it on return. The lock below
  // must therefore come after this call, or this thread would lock the mutex twice.
  VM_ASSIGN_OR_RETURN(ProjectSource source, GetProjectSource(ctx, workspace_id, source_id));
  VM_RETURN_IF_ERROR(
      validateWorkspaceProjectSourceBinding(ctx,
                                            {.path = project.path,
                                             .repo_root_path = project.repo_root_path.value_or(""),
                                             .source = project.source,
                                             .can_git = project.can_git},
                                            source));
  const Time now = NowUTC();
  WorkspaceProjectSourceBinding binding{
      .id = "psb_" + NewID(),
      .account_id = source.account_id,
      .workspace_id = workspace_id,
      .workspace_project_id = workspace_project_id,
      .project_source_id = source.id,
      .active = true,
      .created_at = now,
      .updated_at = now,
  };
  std::lock_guard lock(project_sources_mu_);
  // Bindings are keyed by project, so a project has at most one. Binding again replaces the
  // earlier record, active or not, with a new id and new times.
  project_source_bindings_[workspace_project_id] = binding;
  return binding;
}

base::Result<WorkspaceProjectSourceBinding> MemoryStore::GetActiveWorkspaceProjectSourceBinding(
    const base::Context&, const std::string& workspace_id,
    const std::string& workspace_project_id) {
  std::lock_guard lock(project_sources_mu_);
  auto b = project_source_bindings_.find(workspace_project_id);
  // An unbound record is still in the map, so the active flag has to be tested as well as
  // presence.
  if (b == project_source_bindings_.end() || !b->second.active ||
      b->second.workspace_id != workspace_id) {
    return base::Fail(ErrProjectSourceBindingNotFound);
  }
  return b->second;
}

base::Status MemoryStore::UnbindWorkspaceProjectSource(const base::Context& ctx,
                                                       const std::string& workspace_id,
                                                       const std::string& workspace_project_id) {
  VM_ASSIGN_OR_RETURN(WorkspaceProject project,
                      GetWorkspaceProjectStoredProjection(ctx, workspace_project_id));
  // A project of another workspace is reported as a missing binding here, while
  // BindWorkspaceProjectSource answers ErrNotFound.
  if (project.workspace_id != workspace_id) return base::Fail(ErrProjectSourceBindingNotFound);
  std::lock_guard lock(project_sources_mu_);
  auto b = project_source_bindings_.find(workspace_project_id);
  // Unbinding twice fails the second time, because the first call left the record inactive.
  if (b == project_source_bindings_.end() || !b->second.active ||
      b->second.workspace_id != workspace_id) {
    return base::Fail(ErrProjectSourceBindingNotFound);
  }
  // The record is kept and only switched off; the next bind of this project overwrites it.
  b->second.active = false;
  b->second.updated_at = NowUTC();
  return {};
}

}  // namespace velmora::api
