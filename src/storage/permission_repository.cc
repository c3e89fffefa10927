/*
 * Keeps permission rows in SQLite, sending changes through one pool and lookups through another.
 * Lookups select one fixed column list and decode rows by position into records. The two
 * operations that must look before they write, storing a grant and clearing expired ones, do both
 * steps inside one transaction on the write pool. Fetching or deleting by id answers ErrNotFound
 * when nothing matches, while list and bulk calls answer an empty list or a count of zero.
 */
#include "storage/permission_repository.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/ids.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The order is a contract with scanPermission, which reads by index; a column added or moved here
// has to change there too.
constexpr std::string_view kPermissionColumns =
    "id, scope_level, workspace_id, chat_id, tool_kind, scope_type, scope_value, decision, "
    "created_at, expires_at, created_by";

Permission scanPermission(const Statement& st) {
  Permission p;
  p.id = st.Text(0);
  p.scope_level = st.Text(1);
  p.workspace_id = st.Text(2);
  p.chat_id = st.OptText(3);
  p.tool_kind = st.Text(4);
  p.scope_type = st.Text(5);
  p.scope_value = st.Text(6);
  p.decision = st.Text(7);
  p.created_at = st.Text(8);
  p.expires_at = st.OptText(9);
  p.created_by = st.OptText(10);
  return p;
}

// Reads every row; a failure drops the whole list.
base::Result<std::vector<Permission>> scanPermissions(Statement& st) {
  std::vector<Permission> out;
  for (base::Status row : Rows(st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "permission rows"));
    out.push_back(scanPermission(st));
  }
  return out;
}
}  // namespace

PermissionRepository::PermissionRepository(std::shared_ptr<ConnectionPool> db,
                                           std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, because the parameters have already been moved from and are null by now.
  requirePools(db_, rdb_, "NewPermissionRepository");
}

std::unique_ptr<PermissionRepository> NewPermissionRepository(std::shared_ptr<ConnectionPool> db,
                                                              std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<PermissionRepository>(std::move(db), std::move(rdb));
}

base::Result<std::string> PermissionRepository::Create(const base::Context& ctx,
                                                       const Permission& p) {
  // The unique key cannot de-duplicate workspace-level grants: their chat id is
  // NULL and NULLs never collide. So the existing row of the same key is looked
  // up with IS (which matches NULL to NULL) inside the write transaction and
  // updated; the single writer makes the look-up and the write race-free.
  auto run = [&]() -> base::Result<std::string> {
    VM_ASSIGN_OR_RETURN(Transaction tx, db_->Begin(ctx));
    std::optional<std::string> existing;
    {
      // ORDER BY with LIMIT 1 picks the newest row should several share the key. The inner block
      // destroys the statement before the write and the commit, so this read is finished by then.
      VM_ASSIGN_OR_RETURN(
          Statement st,
          tx.Query("SELECT id FROM permissions WHERE scope_level = ? AND workspace_id = ? "
                   "AND chat_id IS ? AND tool_kind = ? AND scope_type = ? AND scope_value IS ? "
                   "ORDER BY created_at DESC, id DESC LIMIT 1",
                   {p.scope_level, p.workspace_id, p.chat_id, p.tool_kind, p.scope_type,
                    p.scope_value}));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) existing = st.Text(0);
    }
    // Example: p.id is "b" and a row "a" has the same key. Row "a" is updated, "a" is returned and
    // "b" is never stored. With no such row, "b" is inserted and returned.
    std::string kept = p.id;
    if (existing) {
      // The key columns need no update since they are what matched. A later created_at also moves
      // the row forward in the newest-first lists.
      VM_RETURN_IF_ERROR(tx.Exec(
          "UPDATE permissions SET decision = ?, created_at = ?, expires_at = ?, created_by = ? "
          "WHERE id = ?",
          {p.decision, p.created_at, p.expires_at, p.created_by, *existing}));
      kept = *existing;
    } else {
      VM_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO permissions (id, scope_level, workspace_id, chat_id, tool_kind, "
                  "scope_type, scope_value, decision, created_at, expires_at, created_by) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {p.id, p.scope_level, p.workspace_id, p.chat_id, p.tool_kind, p.scope_type,
                   p.scope_value, p.decision, p.created_at, p.expires_at, p.created_by}));
    }
    VM_RETURN_IF_ERROR(tx.Commit());
    return kept;
  };
  auto kept = run();
  if (!kept) return base::Fail(base::Wrap(kept.error(), "permission.Create({})", p.id));
  return std::move(*kept);
}

base::Result<Permission> PermissionRepository::GetByID(const base::Context& ctx,
                                                       std::string_view id) {
  // Keeps three outcomes apart: a database error, no such row (nullopt) and a record. Only the
  // first is wrapped with the method name and id; a missing row becomes plain ErrNotFound.
  auto run = [&]() -> base::Result<std::optional<Permission>> {
    VM_ASSIGN_OR_RETURN(Statement st, rdb_->Query(ctx,
                                                  "SELECT " + std::string(kPermissionColumns) +
                                                      " FROM permissions WHERE id = ?",
                                                  {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanPermission(st);
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "permission.GetByID({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<Permission>> PermissionRepository::ListByWorkspace(
    const base::Context& ctx, std::string_view workspace_id, std::optional<ScopeLevel> level) {
  std::string sql =
      "SELECT " + std::string(kPermissionColumns) + " FROM permissions WHERE workspace_id = ?";
  // Placeholders and parameters grow together: with a level the text holds two question marks and
  // the list two values, in the same order.
  std::vector<Param> params{Param(workspace_id)};
  if (level) {
    sql += " AND scope_level = ?";
    params.emplace_back(*level);
  }
  sql += " ORDER BY created_at DESC";
  // The connection is held in a local declared before the statement, so it is destroyed after it
  // and stays acquired while the rows are read.
  auto conn = rdb_->Acquire(ctx);
  if (!conn)
    return base::Fail(base::Wrap(conn.error(), "permission.ListByWorkspace({})", workspace_id));
  auto st = conn->Query(sql, std::span<const Param>(params));
  if (!st)
    return base::Fail(base::Wrap(st.error(), "permission.ListByWorkspace({})", workspace_id));
  return scanPermissions(*st);
}

base::Result<std::vector<Permission>> PermissionRepository::ListByChat(const base::Context& ctx,
                                                                       std::string_view chat_id) {
  auto st = rdb_->Query(ctx,
                        "SELECT " + std::string(kPermissionColumns) +
                            " FROM permissions WHERE chat_id = ? AND scope_level = 'chat' "
                            "ORDER BY created_at DESC",
                        {chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "permission.ListByChat({})", chat_id));
  return scanPermissions(*st);
}

// Chat and workspace grants never come in one answer, so a caller wanting both asks twice.
// julianday compares instants, not text: 10:00+02:00 is 08:00 UTC and so older than 09:00Z on the
// same day, though its text sorts later. Where julianday sees no difference, the text and then the
// id decide.
base::Result<std::vector<Permission>> PermissionRepository::FindMatching(
    const base::Context& ctx, std::string_view workspace_id, std::string_view tool_kind,
    std::string_view level, std::optional<std::string> chat_id) {
  // The checker keeps the first candidate of the best rank it meets, so the
  // order inside a rank decides between an older allow and a newer deny: the
  // newest grant comes first (by time value, then by id, which is time-ordered).
  constexpr std::string_view kOrder =
      " ORDER BY CASE scope_type WHEN 'path' THEN 1 WHEN 'pattern' THEN 2 WHEN 'command' THEN 2 "
      "WHEN 'global' THEN 3 ELSE 4 END, julianday(created_at) DESC, created_at DESC, id DESC";
  base::Result<Statement> st;
  // A chat level without a chat id falls to the workspace branch rather than failing.
  if (level == "chat" && chat_id) {
    st = rdb_->Query(ctx,
                     "SELECT " + std::string(kPermissionColumns) +
                         " FROM permissions WHERE workspace_id = ? AND tool_kind = ? "
                         "AND scope_level = 'chat' AND chat_id = ?" +
                         std::string(kOrder),
                     {workspace_id, tool_kind, *chat_id});
  } else {
    st = rdb_->Query(ctx,
                     "SELECT " + std::string(kPermissionColumns) +
                         " FROM permissions WHERE workspace_id = ? AND tool_kind = ? "
                         "AND scope_level = 'workspace'" +
                         std::string(kOrder),
                     {workspace_id, tool_kind});
  }
  if (!st) return base::Fail(base::Wrap(st.error(), "permission.FindMatching"));
  return scanPermissions(*st);
}

base::Status PermissionRepository::Delete(const base::Context& ctx, std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM permissions WHERE id = ?", {id});
  if (!r) return base::Fail(base::Wrap(r.error(), "permission.Delete({})", id));
  // The delete's own row count tells whether the id existed, so no separate lookup is needed.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<int64_t> PermissionRepository::DeleteByChat(const base::Context& ctx,
                                                         std::string_view chat_id) {
  // There is no test on scope_level, unlike ListByChat: any row carrying the chat id goes.
  auto r = db_->Exec(ctx, "DELETE FROM permissions WHERE chat_id = ?", {chat_id});
  if (!r) return base::Fail(base::Wrap(r.error(), "permission.DeleteByChat({})", chat_id));
  return r->rows_affected;
}

base::Result<int64_t> PermissionRepository::DeleteByWorkspace(const base::Context& ctx,
                                                              std::string_view workspace_id) {
  // Takes both levels, since chat-level rows carry the workspace id as well.
  auto r = db_->Exec(ctx, "DELETE FROM permissions WHERE workspace_id = ?", {workspace_id});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "permission.DeleteByWorkspace({})", workspace_id));
  return r->rows_affected;
}

base::Result<int64_t> PermissionRepository::DeleteExpired(const base::Context& ctx) {
  // Expiry follows IsExpired (RFC 3339 with any offset), which SQL text
  // comparison cannot, so the rows are chosen here inside the write transaction.
  auto run = [&]() -> base::Result<int64_t> {
    VM_ASSIGN_OR_RETURN(Transaction tx, db_->Begin(ctx));
    // Ids are collected first and deleted after the scan's statement is destroyed, so the table is
    // not changed under a running read.
    std::vector<std::string> expired;
    {
      // Rows with no expiry are left out here and so are never removed.
      VM_ASSIGN_OR_RETURN(
          Statement st,
          tx.Query("SELECT id, expires_at FROM permissions WHERE expires_at IS NOT NULL"));
      for (base::Status row : Rows(st)) {
        VM_RETURN_IF_ERROR(row);
        // A scratch record with only the expiry filled in, enough to ask IsExpired, so the expiry
        // rule is not repeated here.
        Permission p;
        p.expires_at = st.Text(1);
        if (p.IsExpired()) expired.push_back(st.Text(0));
      }
    }
    int64_t n = 0;
    for (const std::string& id : expired) {
      VM_ASSIGN_OR_RETURN(ExecResult r, tx.Exec("DELETE FROM permissions WHERE id = ?", {id}));
      n += r.rows_affected;
    }
    // A failed delete or commit returns the error and no count; n is reported only once the
    // removals are committed.
    VM_RETURN_IF_ERROR(tx.Commit());
    return n;
  };
  auto n = run();
  if (!n) return base::Fail(base::Wrap(n.error(), "permission.DeleteExpired"));
  return *n;
}

}  // namespace velmora::storage
