/*
 * Writes sessions through one pool and reads them back through the other. The reads share one
 * column list and one row scanner, so the order of names in the list has to match the indexes in
 * the scanner. Deleting only stamps the row, which is why each lookup and list filters on a null
 * deleted_at. Database failures are wrapped with the operation's name, while a missing row becomes
 * ErrNotFound, or an empty optional where having none is a normal answer.
 */
#include "storage/session_repository.h"

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The statement texts are joined at compile time: the list flag only picks
// one of four fixed texts.
#define VM_SESSION_COLUMNS                                                              \
  "s.id, s.workspace_id, s.workspace_project_id, s.session_kind, s.worktree_path, "     \
  "s.worktree_branch, s.worktree_baseline, s.worktree_sequence, s.name, s.created_at, " \
  "s.last_accessed_at, s.deleted_at"

// A linked-worktree session counts as active while it has an unarchived chat.
#define VM_ACTIVE_WORKTREE_FILTER                                            \
  " AND (trim(coalesce(s.session_kind, '')) <> 'linked_worktree' OR EXISTS " \
  "(SELECT 1 FROM chats c WHERE c.session_id = s.id AND c.archived_at IS NULL))"

// Carries no WHERE clause: whoever appends one must include the deleted_at test as well, or
// deleted sessions come back.
constexpr std::string_view kSelectSession = "SELECT " VM_SESSION_COLUMNS " FROM sessions s";

constexpr std::string_view kListByWorkspaceAll =
    "SELECT " VM_SESSION_COLUMNS
    " FROM sessions s WHERE s.workspace_id = ? AND s.deleted_at IS NULL"
    " ORDER BY s.last_accessed_at DESC";
// The filter text begins with AND, so it has to follow an existing WHERE condition and precede
// ORDER BY. Its coalesce keeps rows with a null kind: without it the <> comparison would yield
// null and the row would depend on having an unarchived chat.
constexpr std::string_view kListByWorkspaceActive =
    "SELECT " VM_SESSION_COLUMNS
    " FROM sessions s WHERE s.workspace_id = ? AND s.deleted_at IS NULL" VM_ACTIVE_WORKTREE_FILTER
    " ORDER BY s.last_accessed_at DESC";
constexpr std::string_view kListAll =
    "SELECT " VM_SESSION_COLUMNS
    " FROM sessions s WHERE s.deleted_at IS NULL ORDER BY s.last_accessed_at DESC";
constexpr std::string_view kListActive =
    "SELECT " VM_SESSION_COLUMNS
    " FROM sessions s WHERE s.deleted_at IS NULL" VM_ACTIVE_WORKTREE_FILTER
    " ORDER BY s.last_accessed_at DESC";

#undef VM_ACTIVE_WORKTREE_FILTER
#undef VM_SESSION_COLUMNS

// Columns are read by position, so adding or moving one in the shared column list means
// renumbering here.
Session scanSession(const Statement& st) {
  Session s;
  s.id = st.Text(0);
  s.workspace_id = st.Text(1);
  s.workspace_project_id = st.OptText(2);
  s.session_kind = st.Text(3);
  s.worktree_path = st.Text(4);
  s.worktree_branch = st.Text(5);
  s.worktree_baseline = st.Text(6);
  s.worktree_sequence = st.Int64(7);
  s.name = st.Text(8);
  s.created_at = st.Text(9);
  s.last_accessed_at = st.Text(10);
  // Stays empty for rows read in this file, since its queries select live sessions only.
  s.deleted_at = st.OptText(11);
  return s;
}

// Reads every row; a failure part-way returns no sessions.
base::Result<std::vector<Session>> readSessions(Statement& st, std::string_view op) {
  std::vector<Session> out;
  for (base::Status row : Rows(st)) {
    // The row's status has to be checked before its columns are scanned, because a failed step
    // leaves no row to read.
    if (!row) return base::Fail(base::Wrap(row.error(), "session.{} rows", op));
    out.push_back(scanSession(st));
  }
  return out;
}

// One row of `sql` bound to `arg`, or none.
base::Result<std::optional<Session>> readOne(const base::Context& ctx, ConnectionPool& pool,
                                             std::string_view sql, std::string_view arg) {
  // Errors leave here unwrapped, and the caller adds its own operation name and argument. Only the
  // first row is read, so the query should match at most one.
  VM_ASSIGN_OR_RETURN(Statement st, pool.Query(ctx, sql, {arg}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::nullopt;
  return scanSession(st);
}

}  // namespace

// Neither case nor spaces are forgiven: " linked_worktree" is stored as "default". Storing one
// exact spelling is what lets FindDefaultByProject compare the kind with plain equality.
std::string NormalizeSessionKind(std::string_view kind) {
  return kind == "linked_worktree" ? std::string(kind) : std::string("default");
}

SessionRepository::SessionRepository(std::shared_ptr<ConnectionPool> db,
                                     std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, not the parameters, which have already been moved from at this point.
  requirePools(db_, rdb_, "NewSessionRepository");
}

std::unique_ptr<SessionRepository> NewSessionRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<SessionRepository>(std::move(db), std::move(rdb));
}

base::Status SessionRepository::Create(const base::Context& ctx, const Session& s) {
  // The values follow the column list position by position. deleted_at is not among them, so a
  // value set in s is ignored and the new row starts out live.
  auto r =
      db_->Exec(ctx,
                "INSERT INTO sessions (id, workspace_id, workspace_project_id, session_kind, "
                "worktree_path, worktree_branch, worktree_baseline, worktree_sequence, name, "
                "created_at, last_accessed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {s.id, s.workspace_id, s.workspace_project_id, NormalizeSessionKind(s.session_kind),
                 s.worktree_path, s.worktree_branch, s.worktree_baseline, s.worktree_sequence,
                 s.name, s.created_at, s.last_accessed_at});
  if (!r) return base::Fail(base::Wrap(r.error(), "session.Create({})", s.id));
  return base::Ok();
}

base::Result<Session> SessionRepository::GetByID(const base::Context& ctx, std::string_view id) {
  // The joined query text is a temporary that lives until readOne returns, and the statement using
  // it does not outlive that call.
  auto got = readOne(ctx, *rdb_,
                     std::string(kSelectSession) + " WHERE s.id = ? AND s.deleted_at IS NULL", id);
  if (!got) return base::Fail(base::Wrap(got.error(), "session.GetByID({})", id));
  // Two layers are unpacked here: the result says whether the query worked, the optional inside it
  // whether a row was found.
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<Session>> SessionRepository::ListByWorkspaceWithOptions(
    const base::Context& ctx, std::string_view workspace_id, bool list_inactive_worktrees) {
  // Passing false selects the text with the active-worktree filter; true selects the one without
  // it.
  auto st = rdb_->Query(ctx, list_inactive_worktrees ? kListByWorkspaceAll : kListByWorkspaceActive,
                        {workspace_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "session.ListByWorkspace({})", workspace_id));
  return readSessions(*st, "ListByWorkspace");
}

base::Result<std::vector<Session>> SessionRepository::ListWithOptions(
    const base::Context& ctx, bool list_inactive_worktrees) {
  auto st = rdb_->Query(ctx, list_inactive_worktrees ? kListAll : kListActive);
  if (!st) return base::Fail(base::Wrap(st.error(), "session.List"));
  return readSessions(*st, "List");
}

base::Status SessionRepository::SoftDelete(const base::Context& ctx, std::string_view id,
                                           std::string_view at) {
  // The deleted_at test and the write are one statement, so a repeated delete changes no row and
  // the first deletion time is kept.
  auto r = db_->Exec(ctx, "UPDATE sessions SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                     {at, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "session.SoftDelete({})", id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<std::optional<Session>> SessionRepository::FindDefaultByProject(
    const base::Context& ctx, std::string_view project_id) {
  auto got = readOne(ctx, *rdb_,
                     std::string(kSelectSession) +
                         " WHERE s.workspace_project_id = ? AND s.session_kind = 'default' AND "
                         "s.deleted_at IS NULL",
                     project_id);
  if (!got) {
    return base::Fail(base::Wrap(got.error(), "session.FindDefaultByProject({})", project_id));
  }
  // An empty optional is passed on as success, unlike in GetByID.
  return std::move(*got);
}

}  // namespace velmora::storage
