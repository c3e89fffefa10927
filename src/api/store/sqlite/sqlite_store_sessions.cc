// Sessions of the SQLite store: creation with the kind rules, worktree
// sequence reservation, reads and listings (all, per workspace, or those an
// account's user may open), soft delete and the project's default session.
#include <cstdio>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/shared_rules.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/strings.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/session_repository.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

using api::ErrConstraintViolation;
using api::ErrNotFound;

base::Error notFoundOr(const base::Error& err) {
  return base::Is(err, storage::ErrNotFound) ? ErrNotFound : err;
}

std::vector<Session> toAPI(const std::vector<storage::Session>& rows) {
  std::vector<Session> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(storageSessionToAPI(row));
  return out;
}

// A linked worktree is listed as active only while it has a chat that is not
// archived; other kinds are always listed.
constexpr const char* kAuthorizedSessionsSQL =
    "SELECT s.id, s.workspace_id, s.workspace_project_id, s.session_kind, s.worktree_path, "
    "s.worktree_branch, s.worktree_baseline, s.worktree_sequence, s.name, s.created_at, "
    "s.last_accessed_at "
    "FROM sessions s JOIN workspaces w ON w.id = s.workspace_id "
    "JOIN workspace_memberships m ON m.workspace_id = w.id AND m.account_id = w.account_id "
    "WHERE s.deleted_at IS NULL AND w.account_id = ? AND m.user_id = ? "
    "AND (? = '' OR s.workspace_id = ?) "
    "AND (? = 1 OR TRIM(COALESCE(s.session_kind, '')) <> 'linked_worktree' "
    "OR EXISTS (SELECT 1 FROM chats c WHERE c.session_id = s.id AND c.archived_at IS NULL)) "
    "ORDER BY s.last_accessed_at DESC";

}  // namespace

base::Result<storage::Session> SQLiteStore::createSessionRecord(
    const base::Context& ctx, const storage::Workspace& workspace,
    const storage::WorkspaceProject* project, const std::string& kind, const std::string& name,
    const std::string& worktree_path, const std::string& branch, const std::string& baseline,
    int64_t sequence, const std::string& now) {
  std::string project_path = project ? std::string(base::TrimSpace(project->path)) : "";
  std::string path(base::TrimSpace(worktree_path));
  if (path.empty() && project) path = project_path;
  storage::Session row;
  row.id = "sess_" + api::NewID();
  row.workspace_id = workspace.id;
  if (project) row.workspace_project_id = project->id;
  row.session_kind = base::TrimSpace(kind).empty() ? deriveSessionKind(project_path, path, sequence)
                                                   : normalizeSessionKindForAPI(kind);
  row.worktree_path = path;
  row.worktree_branch = std::string(base::TrimSpace(branch));
  row.worktree_baseline = std::string(base::TrimSpace(baseline));
  row.worktree_sequence = sequence;
  row.name = base::TrimSpace(name).empty() ? "Main Session" : name;
  row.created_at = now;
  row.last_accessed_at = now;
  VM_RETURN_IF_ERROR(sessions_->Create(ctx, row));
  return row;
}

base::Result<Session> SQLiteStore::CreateSessionForWorkspaceProjectWithKind(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& workspace_project_id, const std::string& session_kind,
    const std::string& name, const std::string& worktree_path, const std::string& worktree_branch,
    const std::string& worktree_baseline, int64_t worktree_sequence) {
  auto ws = workspaces_->GetByID(ctx, workspace_id);
  if (!ws) {
    if (!base::Is(ws.error(), storage::ErrNotFound)) return base::Fail(ws.error());
    return base::Fail(base::Wrap(ErrNotFound, "workspace {}", workspace_id));
  }
  auto project = workspace_projects_->GetByID(ctx, workspace_project_id);
  if (!project && !base::Is(project.error(), storage::ErrNotFound)) {
    return base::Fail(project.error());
  }
  if (!project || project->workspace_id != workspace_id) {
    return base::Fail(base::Wrap(ErrNotFound, "workspace project {}", workspace_project_id));
  }
  std::string now = api::NowUTCString();
  VM_ASSIGN_OR_RETURN(
      storage::Session row,
      createSessionRecord(ctx, *ws, &*project, session_kind, name, worktree_path, worktree_branch,
                          worktree_baseline, worktree_sequence, now));
  // The session exists either way; a stale access time is not worth failing for.
  if (auto touched = workspaces_->TouchLastAccessed(ctx, workspace_id, now); !touched) {
    std::printf("warning: failed to update workspace access time: %s\n",
                touched.error().message().c_str());
    std::fflush(stdout);
  }
  return storageSessionToAPI(row);
}

base::Result<int64_t> SQLiteStore::ReserveNextWorktreeSequence(const base::Context& ctx,
                                                               const std::string& workspace_id,
                                                               int64_t at_least) {
  auto next = workspaces_->ReserveNextWorktreeSequence(ctx, workspace_id, at_least);
  if (!next) return base::Fail(notFoundOr(next.error()));
  return *next;
}

base::Result<Session> SQLiteStore::GetSession(const base::Context& ctx,
                                              const std::string& session_id) {
  auto row = sessions_->GetByID(ctx, session_id);
  if (!row) return base::Fail(notFoundOr(row.error()));
  return storageSessionToAPI(*row);
}

bool SQLiteStore::SessionExists(const base::Context& ctx, const std::string& session_id) {
  return sessions_->GetByID(ctx, session_id).has_value();
}

base::Result<Session> SQLiteStore::GetLastSession(const base::Context& ctx,
                                                  const std::string& workspace_id) {
  // Only a missing row is "not found"; a database failure keeps its error.
  if (auto ws = workspaces_->GetByID(ctx, workspace_id); !ws) {
    if (!base::Is(ws.error(), storage::ErrNotFound)) return base::Fail(ws.error());
    return base::Fail(base::Wrap(ErrNotFound, "workspace {}", workspace_id));
  }
  VM_ASSIGN_OR_RETURN(auto rows, sessions_->ListByWorkspaceWithOptions(ctx, workspace_id, true));
  if (rows.empty()) return base::Fail(ErrNotFound);
  return storageSessionToAPI(rows.front());
}

base::Result<std::vector<Session>> SQLiteStore::ListSessions(const base::Context& ctx,
                                                             const std::string& workspace_id,
                                                             const ListSessionsOptions& options) {
  if (!workspace_id.empty()) {
    VM_ASSIGN_OR_RETURN(auto rows, sessions_->ListByWorkspaceWithOptions(
                                       ctx, workspace_id, options.list_inactive_worktrees));
    return toAPI(rows);
  }
  VM_ASSIGN_OR_RETURN(auto rows, sessions_->ListWithOptions(ctx, options.list_inactive_worktrees));
  return toAPI(rows);
}

base::Result<std::vector<Session>> SQLiteStore::ListAuthorizedSessions(
    const base::Context& ctx, const std::string& account_id, const std::string& user_id,
    const std::string& workspace_id, const ListSessionsOptions& options) {
  std::string ws_id(base::TrimSpace(workspace_id));
  int64_t include_inactive = options.list_inactive_worktrees ? 1 : 0;
  auto st = db_service_->rdb()->Query(ctx, kAuthorizedSessionsSQL,
                                      {account_id, user_id, ws_id, ws_id, include_inactive});
  if (!st) return base::Fail(base::Wrap(st.error(), "sqlite.ListAuthorizedSessions"));
  std::vector<Session> out;
  for (base::Status more : storage::Rows(*st)) {
    if (!more) return base::Fail(base::Wrap(more.error(), "sqlite.ListAuthorizedSessions rows"));
    if (st->ColumnCount() != 11) {
      return base::Fail(base::Errorf("sqlite.ListAuthorizedSessions scan: unexpected columns"));
    }
    storage::Session row;
    row.id = st->Text(0);
    row.workspace_id = st->Text(1);
    row.workspace_project_id = st->OptText(2);
    row.session_kind = st->Text(3);
    row.worktree_path = st->Text(4);
    row.worktree_branch = st->Text(5);
    row.worktree_baseline = st->Text(6);
    row.worktree_sequence = st->Int64(7);
    row.name = st->Text(8);
    row.created_at = st->Text(9);
    row.last_accessed_at = st->Text(10);
    out.push_back(storageSessionToAPI(row));
  }
  return out;
}

base::Status SQLiteStore::SoftDeleteSession(const base::Context& ctx,
                                            const std::string& session_id) {
  auto deleted = sessions_->SoftDelete(ctx, session_id, api::NowUTCString());
  if (!deleted) return base::Fail(notFoundOr(deleted.error()));
  return base::Ok();
}

base::Result<std::optional<Session>> SQLiteStore::FindDefaultSession(
    const base::Context& ctx, const std::string&, const std::string& workspace_project_id) {
  std::string project_id(base::TrimSpace(workspace_project_id));
  if (project_id.empty()) {
    return base::Fail(base::Wrap(ErrConstraintViolation, "workspace_project_id is required"));
  }
  VM_ASSIGN_OR_RETURN(auto row, sessions_->FindDefaultByProject(ctx, project_id));
  if (!row) return std::optional<Session>();
  return std::optional<Session>(storageSessionToAPI(*row));
}

}  // namespace velmora::api
