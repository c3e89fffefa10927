/*
 * Stores project sources and the bindings that tie a workspace project to one of them. Writes go
 * through db_ and reads through rdb_, with rows decoded by position from the two column lists.
 * List resolves its cursor through Get and then reads the page that follows it in creation order.
 * ReplaceActiveBinding switches bindings inside a transaction and, once that has ended, reads the
 * result back with GetActiveBinding. Replaced bindings stay in the table as inactive rows.
 */
#include "storage/project_source_repository.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

constexpr std::string_view kSourceColumns =
    "id, account_id, workspace_id, kind, source_connection_id, provider, provider_repo_id, owner, "
    "repo, clone_url, default_branch, visibility, access_status, local_path, bridge_id, "
    "approved_root_id, created_at, updated_at";

// Read by index in scanWorkspaceProjectSourceBinding, where active is column 5 and the only one
// not read as text.
constexpr std::string_view kBindingColumns =
    "id, account_id, workspace_id, workspace_project_id, project_source_id, active, created_at, "
    "updated_at";

ProjectSource scanProjectSource(const Statement& st) {
  ProjectSource s;
  // Each pointer stands at the index of its column in kSourceColumns: &s.owner is entry 7 and
  // receives column 7. All the fields are strings, so a swapped pair would still compile and
  // silently mix up two values. A new column needs an entry here and a higher loop bound.
  std::string* fields[] = {&s.id,
                           &s.account_id,
                           &s.workspace_id,
                           &s.kind,
                           &s.source_connection_id,
                           &s.provider,
                           &s.provider_repo_id,
                           &s.owner,
                           &s.repo,
                           &s.clone_url,
                           &s.default_branch,
                           &s.visibility,
                           &s.access_status,
                           &s.local_path,
                           &s.bridge_id,
                           &s.approved_root_id,
                           &s.created_at,
                           &s.updated_at};
  for (int i = 0; i < 18; ++i) *fields[i] = st.Text(i);
  return s;
}

WorkspaceProjectSourceBinding scanWorkspaceProjectSourceBinding(const Statement& st) {
  WorkspaceProjectSourceBinding b;
  b.id = st.Text(0);
  b.account_id = st.Text(1);
  b.workspace_id = st.Text(2);
  b.workspace_project_id = st.Text(3);
  b.project_source_id = st.Text(4);
  b.active = st.Int64(5) != 0;
  b.created_at = st.Text(6);
  b.updated_at = st.Text(7);
  return b;
}
}  // namespace

ProjectSourceRepository::ProjectSourceRepository(std::shared_ptr<ConnectionPool> db,
                                                 std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // The members are checked because the constructor's parameters are already moved from.
  requirePools(db_, rdb_, "NewProjectSourceRepository");
}

std::unique_ptr<ProjectSourceRepository> NewProjectSourceRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ProjectSourceRepository>(std::move(db), std::move(rdb));
}

base::Status ProjectSourceRepository::Create(const base::Context& ctx, const ProjectSource& s) {
  // Only the account id is trimmed; the other values are stored as given.
  std::string account(base::TrimSpace(s.account_id));
  // source_connection_id is the last of the 18 values here but the fifth column in kSourceColumns,
  // so the two orders are not interchangeable.
  auto r = db_->Exec(
      ctx,
      "INSERT INTO project_sources (id, account_id, workspace_id, kind, provider, "
      "provider_repo_id, owner, repo, clone_url, default_branch, visibility, access_status, "
      "local_path, bridge_id, approved_root_id, created_at, updated_at, source_connection_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.id, account, s.workspace_id, s.kind, s.provider, s.provider_repo_id, s.owner, s.repo,
       s.clone_url, s.default_branch, s.visibility, s.access_status, s.local_path, s.bridge_id,
       s.approved_root_id, s.created_at, s.updated_at, s.source_connection_id});
  if (!r) {
    if (isUniqueConstraintError(r.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(base::Wrap(r.error(), "projectSource.Create({})", s.id));
  }
  return base::Ok();
}

base::Result<ProjectSource> ProjectSourceRepository::Get(const base::Context& ctx,
                                                         std::string_view workspace_id,
                                                         std::string_view id) {
  // The query filters on both ids, so a source that belongs to another workspace looks the same as
  // one that does not exist: an empty optional, then ErrNotFound.
  auto run = [&]() -> base::Result<std::optional<ProjectSource>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT " + std::string(kSourceColumns) +
                                        " FROM project_sources WHERE workspace_id = ? AND id = ?",
                                    {workspace_id, id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanProjectSource(st);
  };
  auto got = run();
  if (!got)
    return base::Fail(base::Wrap(got.error(), "projectSource.Get({}, {})", workspace_id, id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<ProjectSourcePage> ProjectSourceRepository::List(const base::Context& ctx,
                                                              std::string_view workspace_id,
                                                              int limit,
                                                              std::string_view cursor_arg) {
  // A limit out of range falls back to 50, not to the nearest bound: 0 and 101 both give 50, while
  // 100 stays 100.
  if (limit < 1 || limit > 100) limit = 50;
  std::string cursor(base::TrimSpace(cursor_arg));
  std::string sql =
      "SELECT " + std::string(kSourceColumns) + " FROM project_sources WHERE workspace_id = ?";
  std::vector<Param> params{Param(workspace_id)};
  std::optional<PageAfter> after_row;
  // A blank cursor, even one made of spaces, asks for the first page.
  if (!cursor.empty()) {
    // The cursor is only an id, so its row is loaded to learn created_at, the first sort key. An
    // error from Get is passed on unwrapped. The lookup comes before Acquire, so List holds no
    // read connection of its own while Get uses the pool.
    VM_ASSIGN_OR_RETURN(ProjectSource after, Get(ctx, workspace_id, cursor));
    after_row = PageAfter{after.created_at, after.id};
  }
  // Takes the text and the parameters together, since each added placeholder needs its value at
  // the matching position. workspace_id is already first, for the placeholder above.
  AppendCreationOrderPage(sql, params, after_row, limit);

  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "projectSource.List({})", workspace_id));
  // conn is declared before st and so outlives it, keeping the connection held until the rows have
  // been read.
  auto st = conn->Query(sql, std::span<const Param>(params));
  if (!st) return base::Fail(base::Wrap(st.error(), "projectSource.List({})", workspace_id));
  ProjectSourcePage page;
  for (base::Status row : Rows(*st)) {
    if (!row)
      return base::Fail(base::Wrap(row.error(), "projectSource.List({}) rows", workspace_id));
    page.project_sources.push_back(scanProjectSource(*st));
  }
  // Needs the same limit that was given to AppendCreationOrderPage.
  page.next_cursor = TrimCreationOrderPage(page.project_sources, limit);
  return page;
}

base::Result<WorkspaceProjectSourceBinding> ProjectSourceRepository::ReplaceActiveBinding(
    const base::Context& ctx, const WorkspaceProjectSourceBinding& b) {
  {
    // The enclosing block ends the transaction's lifetime before the final read, which goes
    // through the other pool and depends on the commit. A return before Commit leaves the previous
    // binding active.
    auto tx = db_->Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "projectSource.ReplaceActiveBinding begin"));
    // Runs before the insert so that the project does not have two active rows at once. Matching
    // no row is normal for a project's first binding, so the affected count is not checked.
    auto off = tx->Exec(
        "UPDATE workspace_project_source_bindings SET active = 0, updated_at = ? "
        "WHERE workspace_project_id = ? AND active = 1",
        {b.updated_at, b.workspace_project_id});
    if (!off)
      return base::Fail(base::Wrap(off.error(), "projectSource.ReplaceActiveBinding deactivate({})",
                                   b.workspace_project_id));
    std::string account(base::TrimSpace(b.account_id));
    auto ins = tx->Exec(
        "INSERT INTO workspace_project_source_bindings (id, account_id, workspace_id, "
        "workspace_project_id, project_source_id, active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {b.id, account, b.workspace_id, b.workspace_project_id, b.project_source_id, b.active,
         b.created_at, b.updated_at});
    if (!ins) {
      if (isUniqueConstraintError(ins.error())) return base::Fail(ErrDuplicateKey);
      return base::Fail(base::Wrap(ins.error(), "projectSource.ReplaceActiveBinding insert({})",
                                   b.workspace_project_id));
    }
    auto done = tx->Commit();
    if (!done)
      return base::Fail(base::Wrap(done.error(), "projectSource.ReplaceActiveBinding commit"));
  }
  // Returns the stored row instead of echoing b, so an account id passed as " a1 " comes back as
  // "a1".
  return GetActiveBinding(ctx, b.workspace_id, b.workspace_project_id);
}

base::Result<WorkspaceProjectSourceBinding> ProjectSourceRepository::GetActiveBinding(
    const base::Context& ctx, std::string_view workspace_id, std::string_view project_id) {
  // Takes one step only, relying on a project having at most one active binding.
  auto run = [&]() -> base::Result<std::optional<WorkspaceProjectSourceBinding>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx,
                    "SELECT " + std::string(kBindingColumns) +
                        " FROM workspace_project_source_bindings WHERE workspace_id = ? AND "
                        "workspace_project_id = ? AND active = 1",
                    {workspace_id, project_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanWorkspaceProjectSourceBinding(st);
  };
  auto got = run();
  if (!got)
    return base::Fail(base::Wrap(got.error(), "projectSource.GetActiveBinding({}, {})",
                                 workspace_id, project_id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Status ProjectSourceRepository::DeactivateActiveBinding(const base::Context& ctx,
                                                              std::string_view workspace_id,
                                                              std::string_view project_id,
                                                              std::string_view at) {
  // The active = 1 filter leaves the updated_at of older, inactive bindings alone. It also means
  // that a second call in a row matches nothing and ends in ErrNotFound.
  auto r = db_->Exec(ctx,
                     "UPDATE workspace_project_source_bindings SET active = 0, updated_at = ? "
                     "WHERE workspace_id = ? AND workspace_project_id = ? AND active = 1",
                     {at, workspace_id, project_id});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "projectSource.DeactivateActiveBinding({}, {})",
                                 workspace_id, project_id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace velmora::storage
