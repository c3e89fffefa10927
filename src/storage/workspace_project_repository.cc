/*
 * Stores and reads workspace_projects rows over two connection pools: inserts and updates go
 * through db_, lookups and lists through rdb_. The reads share the column list in kSelectProject
 * and turn each row into a record with scanProject, so those two must agree on column order.
 * Single-row lookups keep a failed query apart from an absent row until the end, where the first
 * becomes a wrapped error and the second ErrNotFound. Writes report a uniqueness clash as
 * ErrDuplicateKey and wrap other database errors with the method name and id.
 */
#include "storage/workspace_project_repository.h"

#include <cstdio>
#include <cstdlib>

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// scanProject reads these columns by index, so a column added in the middle shifts the later ones.
// The text ends without a space; callers append a clause that starts with one.
constexpr std::string_view kSelectProject =
    "SELECT id, workspace_id, name, path, kind, source, repo_root_path, can_git, can_worktrees, "
    "can_terminal, can_files, created_at, updated_at FROM workspace_projects";

// The statement must already stand on a row, that is, Step has just returned true or the Rows loop
// has just yielded a good status.
WorkspaceProject scanProject(const Statement& st) {
  WorkspaceProject p;
  p.id = st.Text(0);
  p.workspace_id = st.Text(1);
  p.name = st.Text(2);
  p.path = st.Text(3);
  p.kind = st.Text(4);
  p.source = st.Text(5);
  // The one column read as optional: NULL comes back as no value, while a stored empty string
  // stays an empty string.
  p.repo_root_path = st.OptText(6);
  p.can_git = st.Int64(7) != 0;
  p.can_worktrees = st.Int64(8) != 0;
  p.can_terminal = st.Int64(9) != 0;
  p.can_files = st.Int64(10) != 0;
  p.created_at = st.Text(11);
  p.updated_at = st.Text(12);
  return p;
}

}  // namespace

WorkspaceProjectRepository::WorkspaceProjectRepository(std::shared_ptr<ConnectionPool> db,
                                                       std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Tests the members and not the parameters, which have been moved from by now and would look
  // null even for good pools.
  if (!db_ || !rdb_) {
    std::fprintf(stderr,
                 "NewWorkspaceProjectRepository: both the write pool and the read pool are "
                 "required\n");
    std::abort();
  }
}

std::unique_ptr<WorkspaceProjectRepository> NewWorkspaceProjectRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<WorkspaceProjectRepository>(std::move(db), std::move(rdb));
}

base::Status WorkspaceProjectRepository::Create(const base::Context& ctx,
                                                const WorkspaceProject& p) {
  auto r = db_->Exec(
      ctx,
      "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
      "repo_root_path, can_git, can_worktrees, can_terminal, can_files, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {p.id, p.workspace_id, p.name, p.path, p.kind, p.source, p.repo_root_path, p.can_git,
       p.can_worktrees, p.can_terminal, p.can_files, p.created_at, p.updated_at});
  if (!r) {
    // Must come before the wrap, so that callers can match the bare error. A foreign key failure,
    // such as an unknown workspace_id, is no uniqueness clash and takes the wrapped path below.
    if (isUniqueConstraintError(r.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(base::Wrap(r.error(), "workspaceProject.Create({})", p.id));
  }
  return base::Ok();
}

base::Result<WorkspaceProject> WorkspaceProjectRepository::GetByID(const base::Context& ctx,
                                                                   std::string_view id) {
  // The lambda gives the early-return macros a scope of their own, so a query error and a step
  // error both land in `got` and are wrapped in one place. An empty optional means the query
  // worked but matched nothing.
  auto run = [&]() -> base::Result<std::optional<WorkspaceProject>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx, std::string(kSelectProject) + " WHERE id = ?", {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanProject(st);
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "workspaceProject.GetByID({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  // `got` holds a result around an optional, hence the two dereferences; both layers were checked
  // above.
  return std::move(**got);
}

base::Result<WorkspaceProject> WorkspaceProjectRepository::GetByWorkspaceAndPath(
    const base::Context& ctx, std::string_view workspace_id, std::string_view path) {
  auto run = [&]() -> base::Result<std::optional<WorkspaceProject>> {
    // The path is matched as stored, with no clean-up: "/src/b" does not find a project saved as
    // "/src/b/".
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, std::string(kSelectProject) + " WHERE workspace_id = ? AND path = ?",
                    {workspace_id, path}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanProject(st);
  };
  auto got = run();
  if (!got) {
    return base::Fail(base::Wrap(got.error(), "workspaceProject.GetByWorkspaceAndPath({}, {})",
                                 workspace_id, path));
  }
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<WorkspaceProject>> WorkspaceProjectRepository::ListByWorkspace(
    const base::Context& ctx, std::string_view workspace_id) {
  // created_at is compared as text, so the order is chronological only while timestamps share one
  // format. The path settles ties.
  auto st = rdb_->Query(
      ctx,
      std::string(kSelectProject) + " WHERE workspace_id = ? ORDER BY created_at ASC, path ASC",
      {workspace_id});
  if (!st) {
    return base::Fail(base::Wrap(st.error(), "workspaceProject.ListByWorkspace({})", workspace_id));
  }
  std::vector<WorkspaceProject> out;
  // The loop steps `*st` itself and yields just a status, so the row is read from the statement.
  // An error midway discards the rows gathered so far; a workspace without projects gives an empty
  // list, not ErrNotFound.
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "workspaceProject.ListByWorkspace rows"));
    out.push_back(scanProject(*st));
  }
  return out;
}

base::Status WorkspaceProjectRepository::Update(const base::Context& ctx,
                                                const WorkspaceProject& p) {
  // Values bind by position, so the id comes last to meet the WHERE placeholder.
  auto r = db_->Exec(ctx,
                     "UPDATE workspace_projects SET name = ?, path = ?, kind = ?, source = ?, "
                     "repo_root_path = ?, can_git = ?, can_worktrees = ?, can_terminal = ?, "
                     "can_files = ?, updated_at = ? WHERE id = ?",
                     {p.name, p.path, p.kind, p.source, p.repo_root_path, p.can_git,
                      p.can_worktrees, p.can_terminal, p.can_files, p.updated_at, p.id});
  if (!r) {
    if (isUniqueConstraintError(r.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(base::Wrap(r.error(), "workspaceProject.Update({})", p.id));
  }
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace velmora::storage
