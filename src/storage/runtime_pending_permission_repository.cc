/*
 * Reads and writes runtime_pending_permissions rows with SQL, taking transactions from the write
 * pool and plain reads from the read pool. Input is validated before a transaction is opened. An
 * upsert or a single settlement then reads the stored row inside that transaction, compares its
 * scope and status, writes, reads the row back and commits, so the check and the change cannot be
 * split by another writer. Cancelling by chat skips the read and relies on its WHERE clause. A row
 * moves from pending to a settled status, and the status checks here keep it from moving again.
 */
#include "storage/runtime_pending_permission_repository.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "storage/errors.h"
#include "storage/runtime_payload_validation.h"

namespace velmora::storage {
namespace {

// The order is a contract with scanRuntimePendingPermissionRows, which reads by position: id is 0,
// status is 7 and updated_at is 18. A column added in the middle shifts each later index there.
constexpr std::string_view kColumns =
    "id, account_id, workspace_id, root_chat_id, chat_id, turn_id, session_id, status, "
    "tool_call_id, tool_title, tool_kind, tool_input, options, selected_option_id, "
    "resolution_reason, created_at, expires_at, resolved_at, updated_at";

// The condition is pasted into the SQL as text, so callers pass fixed strings with ? marks and
// bind the values separately. It may carry more than a condition: ListPendingByWorkspace appends
// its ORDER BY here.
std::string selectSql(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM runtime_pending_permissions WHERE ";
  sql += where;
  return sql;
}

// The match is exact, so "Pending" or a padded "pending " is refused.
bool isStatus(std::string_view s) {
  return s == "pending" || s == "resolved" || s == "cancelled" || s == "expired";
}

// The statement must stand on a row, that is, after a Step that returned true. Columns 8, 13, 14
// and 17 are read as optionals because a request can lack a tool call id and, until it is settled,
// an option, a reason and a settlement time.
RuntimePendingPermission scanRuntimePendingPermissionRows(const Statement& st) {
  RuntimePendingPermission p;
  p.id = st.Text(0);
  p.account_id = st.Text(1);
  p.workspace_id = st.Text(2);
  p.root_chat_id = st.Text(3);
  p.chat_id = st.Text(4);
  p.turn_id = st.Text(5);
  // The session_id column holds the protocol session of the request, not the id of a sessions row;
  // the ownership check finds the sessions row through the chat instead.
  p.provider_session_id = st.Text(6);
  p.status = st.Text(7);
  p.tool_call_id = st.OptText(8);
  p.tool_title = st.Text(9);
  p.tool_kind = st.Text(10);
  p.tool_input = st.Text(11);
  p.options = st.Text(12);
  p.selected_option_id = st.OptText(13);
  p.resolution_reason = st.OptText(14);
  p.created_at = st.Text(15);
  p.expires_at = st.Text(16);
  p.resolved_at = st.OptText(17);
  p.updated_at = st.Text(18);
  return p;
}

// Holds the checks that need no database. Tool title, kind, input and options are not looked at,
// and blank input or options get defaults later.
base::Status validateRuntimePendingPermission(const RuntimePendingPermission& p) {
  if (!runtimeRequiredStringsCanonical({p.id, p.account_id, p.workspace_id, p.root_chat_id,
                                        p.chat_id, p.turn_id, p.provider_session_id, p.created_at,
                                        p.expires_at, p.updated_at})) {
    return base::Fail(ErrRuntimePendingPermissionInvalid);
  }
  if (!isStatus(p.status)) return base::Fail(ErrRuntimePendingPermissionInvalid);
  // A request is accepted only when its chat is its own root, and a differing pair gets a separate
  // error from other malformed input.
  if (p.root_chat_id != p.chat_id) return base::Fail(ErrRuntimePendingPermissionRootChatMismatch);
  return base::Ok();
}

base::Status validateRuntimePendingPermissionResolution(
    const RuntimePendingPermissionResolution& r) {
  if (!runtimeRequiredStringsCanonical(
          {r.id, r.account_id, r.workspace_id, r.root_chat_id, r.chat_id, r.resolved_at})) {
    return base::Fail(ErrRuntimePendingPermissionInvalid);
  }
  // "pending" is left out on purpose of the accepted values: a settlement that kept the row
  // pending would stamp resolved_at on a request that is still open.
  if (r.status != "resolved" && r.status != "cancelled" && r.status != "expired") {
    return base::Fail(ErrRuntimePendingPermissionInvalid);
  }
  if (r.root_chat_id != r.chat_id) return base::Fail(ErrRuntimePendingPermissionRootChatMismatch);
  return base::Ok();
}

// The reason is a required string here, whereas a single settlement may leave it blank and have
// null stored.
base::Status validateRuntimePendingPermissionChatResolution(
    const RuntimePendingPermissionChatResolution& r) {
  if (!runtimeRequiredStringsCanonical(
          {r.account_id, r.workspace_id, r.root_chat_id, r.chat_id, r.resolved_at, r.reason})) {
    return base::Fail(ErrRuntimePendingPermissionInvalid);
  }
  if (r.root_chat_id != r.chat_id) return base::Fail(ErrRuntimePendingPermissionRootChatMismatch);
  return base::Ok();
}

// The chat must be in the record's workspace of the record's account, and
// the turn must be of the same account, workspace and chat (any status).
base::Status validateRuntimePendingPermissionOwnership(Executor& tx,
                                                       const RuntimePendingPermission& p) {
  {
    // The owner is derived from the chat by way of its session and workspace. The joins are inner,
    // so a chat without either gives no row and counts as a mismatch. COALESCE turns the null
    // account of an unowned workspace into an empty string, which is refused below.
    auto st = tx.Query(
        "SELECT s.workspace_id, COALESCE(w.account_id, '') FROM chats c "
        "JOIN sessions s ON s.id = c.session_id "
        "JOIN workspaces w ON w.id = s.workspace_id WHERE c.id = ?",
        {p.chat_id});
    if (!st) {
      return base::Fail(base::Wrap(st.error(), "runtime_pending_permissions ownership lookup"));
    }
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(row.error(), "runtime_pending_permissions ownership lookup"));
    }
    // An unknown chat is reported as an ownership mismatch, not as ErrNotFound, so callers cannot
    // mistake it for a missing permission row.
    if (!*row) return base::Fail(ErrRuntimePendingPermissionOwnershipMismatch);
    std::string account = st->Text(1);
    if (st->Text(0) != p.workspace_id || account.empty() || account != p.account_id) {
      return base::Fail(ErrRuntimePendingPermissionOwnershipMismatch);
    }
  }
  // The chat check alone does not tie the turn to the request, so the turn's own four scope
  // columns are compared as well.
  auto st = tx.Query(
      "SELECT account_id, workspace_id, root_chat_id, chat_id FROM runtime_turns WHERE id = ?",
      {p.turn_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_pending_permissions turn lookup"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_pending_permissions turn lookup"));
  // The test for a row comes first, and short-circuiting keeps the column reads from running when
  // the turn does not exist.
  if (!*row || st->Text(0) != p.account_id || st->Text(1) != p.workspace_id ||
      st->Text(2) != p.root_chat_id || st->Text(3) != p.chat_id) {
    return base::Fail(ErrRuntimePendingPermissionOwnershipMismatch);
  }
  return base::Ok();
}

// Shared by GetByID and the transactional methods. Given a transaction as the executor, it sees
// that transaction's own uncommitted writes, which is what makes reading back after an upsert or
// update work.
base::Result<RuntimePendingPermission> runtimePendingPermissionByID(Executor& q,
                                                                    std::string_view id) {
  std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return base::Fail(ErrRuntimePendingPermissionInvalid);
  auto st = q.Query(selectSql("id = ?"), {trimmed});
  if (!st) {
    return base::Fail(base::Wrap(st.error(), "runtime_pending_permissions.GetByID({})", trimmed));
  }
  auto row = st->Step();
  if (!row) {
    return base::Fail(base::Wrap(row.error(), "runtime_pending_permissions.GetByID({})", trimmed));
  }
  if (!*row) return base::Fail(ErrNotFound);
  RuntimePendingPermission p = scanRuntimePendingPermissionRows(*st);
  // Steps past the row to surface a late error. The fields are copied into p first because this
  // call moves the statement off the row.
  auto more = st->Step();
  if (!more) {
    return base::Fail(
        base::Wrap(more.error(), "runtime_pending_permissions.GetByID({}) rows", trimmed));
  }
  return p;
}

// Keeps blank text out of the nullable columns: "  allow_once " becomes "allow_once", and " "
// becomes null.
std::optional<std::string> trimmedOrNullopt(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

RuntimePendingPermissionRepository::RuntimePendingPermissionRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Tests the members, not the parameters, which have been moved from and are null by now. Unlike
  // an assert, this check stays in builds that define NDEBUG.
  if (!db_ || !rdb_) {
    std::fprintf(stderr,
                 "NewRuntimePendingPermissionRepository: both the write pool and the read pool "
                 "are required\n");
    std::abort();
  }
}

std::unique_ptr<RuntimePendingPermissionRepository> NewRuntimePendingPermissionRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<RuntimePendingPermissionRepository>(std::move(db), std::move(rdb));
}

base::Result<RuntimePendingPermission> upsertPendingPermissionInTx(
    Executor& tx, const RuntimePendingPermission& p) {
  // Repeats the check UpsertPending has made, because other callers can enter here directly with
  // their own transaction.
  VM_RETURN_IF_ERROR(validateRuntimePendingPermission(p));
  VM_RETURN_IF_ERROR(validateRuntimePendingPermissionOwnership(tx, p));

  auto existing = runtimePendingPermissionByID(tx, p.id);
  // ErrNotFound is the ordinary case of a new request and falls through to the insert; another
  // lookup error ends the call.
  if (!existing && !base::Is(existing.error(), ErrNotFound)) return base::Fail(existing.error());
  if (existing) {
    // The conflict branch below does not write these columns. Without this comparison a request
    // reusing an id under another turn or session would overwrite the tool fields of a row that
    // still belongs to the first one.
    if (existing->account_id != p.account_id || existing->workspace_id != p.workspace_id ||
        existing->root_chat_id != p.root_chat_id || existing->chat_id != p.chat_id ||
        existing->turn_id != p.turn_id || existing->provider_session_id != p.provider_session_id) {
      return base::Fail(ErrRuntimePendingPermissionOwnershipMismatch);
    }
    // The conflict branch sets the status to 'pending', so without this check a repeated request
    // would reopen one that has been answered.
    if (existing->status != "pending") {
      return base::Fail(ErrRuntimePendingPermissionInvalidTransition);
    }
  }

  // Only blank text is replaced. Other text is stored as given, surrounding spaces included, and
  // is not checked for being JSON.
  std::string tool_input = base::TrimSpace(p.tool_input).empty() ? "{}" : p.tool_input;
  std::string options = base::TrimSpace(p.options).empty() ? "[]" : p.options;
  // Nineteen columns take eighteen bound values because the status is a literal, so the bound list
  // must skip p.status. In the conflict branch, excluded names the row that would have been
  // inserted; created_at is absent from that SET list, which is how the first time survives a
  // refresh.
  auto r = tx.Exec(
      "INSERT INTO runtime_pending_permissions (id, account_id, workspace_id, root_chat_id, "
      "chat_id, turn_id, session_id, status, tool_call_id, tool_title, tool_kind, tool_input, "
      "options, selected_option_id, resolution_reason, created_at, expires_at, resolved_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET status = 'pending', tool_call_id = excluded.tool_call_id, "
      "tool_title = excluded.tool_title, tool_kind = excluded.tool_kind, "
      "tool_input = excluded.tool_input, options = excluded.options, "
      "selected_option_id = excluded.selected_option_id, "
      "resolution_reason = excluded.resolution_reason, expires_at = excluded.expires_at, "
      "resolved_at = excluded.resolved_at, updated_at = excluded.updated_at",
      {p.id, p.account_id, p.workspace_id, p.root_chat_id, p.chat_id, p.turn_id,
       p.provider_session_id, p.tool_call_id, p.tool_title, p.tool_kind, tool_input, options,
       p.selected_option_id, p.resolution_reason, p.created_at, p.expires_at, p.resolved_at,
       p.updated_at});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "runtime_pending_permissions.UpsertPending({})", p.id));
  // Reads the row back because it can differ from p: the status is forced, blanks are defaulted,
  // and a refresh keeps the older created_at.
  return runtimePendingPermissionByID(tx, p.id);
}

base::Result<RuntimePendingPermission> RuntimePendingPermissionRepository::UpsertPending(
    const base::Context& ctx, const RuntimePendingPermission& p) {
  // Runs before Begin so that a malformed record does not take up the write connection.
  VM_RETURN_IF_ERROR(validateRuntimePendingPermission(p));
  auto tx = db_->Begin(ctx);
  if (!tx)
    return base::Fail(base::Wrap(tx.error(), "runtime_pending_permissions.UpsertPending begin"));
  // An error returns from here before Commit is reached, so nothing of a refused request is
  // committed.
  VM_ASSIGN_OR_RETURN(RuntimePendingPermission stored, upsertPendingPermissionInTx(*tx, p));
  if (auto c = tx->Commit(); !c) {
    return base::Fail(
        base::Wrap(c.error(), "runtime_pending_permissions.UpsertPending({}) commit", p.id));
  }
  return stored;
}

base::Result<RuntimePendingPermission> RuntimePendingPermissionRepository::GetByID(
    const base::Context& ctx, std::string_view id) {
  // Refuses a blank id before a read connection is acquired. The lookup trims the id again itself,
  // so it is passed on as given.
  if (base::TrimSpace(id).empty()) return base::Fail(ErrRuntimePendingPermissionInvalid);
  auto conn = rdb_->Acquire(ctx);
  if (!conn) {
    return base::Fail(
        base::Wrap(conn.error(), "runtime_pending_permissions.GetByID({})", base::TrimSpace(id)));
  }
  return runtimePendingPermissionByID(*conn, id);
}

base::Result<std::vector<RuntimePendingPermission>>
RuntimePendingPermissionRepository::ListPendingByWorkspace(
    const base::Context& ctx, const RuntimePendingPermissionWorkspaceQuery& q) {
  // Trimming serves the blank test only; the ids are bound as given and must match the stored ones
  // exactly.
  if (base::TrimSpace(q.account_id).empty() || base::TrimSpace(q.workspace_id).empty()) {
    return base::Fail(ErrRuntimePendingPermissionInvalid);
  }
  // The account is part of the condition, so a workspace paired with another account gives an
  // empty list, not an error. The times sort as text, which is time order while they share one
  // format and zone: "2025-03-01T08:00:00Z" comes before "2025-03-01T09:10:00Z". Equal times have
  // no defined order.
  auto st = rdb_->Query(ctx,
                        selectSql("account_id = ? AND workspace_id = ? AND status = 'pending' "
                                  "ORDER BY created_at ASC"),
                        {q.account_id, q.workspace_id});
  if (!st) {
    return base::Fail(base::Wrap(st.error(), "runtime_pending_permissions.ListPendingByWorkspace"));
  }
  std::vector<RuntimePendingPermission> out;
  for (base::Status row : Rows(*st)) {
    // A failure midway drops the rows gathered so far, so callers do not take a partial list for
    // the whole one.
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), "runtime_pending_permissions.ListPendingByWorkspace rows"));
    }
    out.push_back(scanRuntimePendingPermissionRows(*st));
  }
  return out;
}

base::Result<RuntimePendingPermission> RuntimePendingPermissionRepository::Resolve(
    const base::Context& ctx, const RuntimePendingPermissionResolution& res) {
  VM_RETURN_IF_ERROR(validateRuntimePendingPermissionResolution(res));
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "runtime_pending_permissions.Resolve begin"));
  // An unknown id leaves here with ErrNotFound, before the scope is compared.
  VM_ASSIGN_OR_RETURN(RuntimePendingPermission stored, runtimePendingPermissionByID(*tx, res.id));
  // Scope is compared before status, so a caller from another scope gets a mismatch whether or not
  // the request is settled.
  if (stored.account_id != res.account_id || stored.workspace_id != res.workspace_id ||
      stored.root_chat_id != res.root_chat_id || stored.chat_id != res.chat_id) {
    return base::Fail(ErrRuntimePendingPermissionOwnershipMismatch);
  }
  // The status is read in the same transaction as the update. Of two answers to one request, the
  // later finds the status set by the earlier and stops here.
  if (stored.status != "pending") return base::Fail(ErrRuntimePendingPermissionInvalidTransition);
  // The WHERE clause names only the id, so this statement depends on the scope and status checks
  // above. The settlement time is bound twice, for resolved_at and for updated_at.
  auto r = tx->Exec(
      "UPDATE runtime_pending_permissions SET status = ?, selected_option_id = ?, "
      "resolution_reason = ?, resolved_at = ?, updated_at = ? WHERE id = ?",
      {res.status, trimmedOrNullopt(res.selected_option_id), trimmedOrNullopt(res.reason),
       res.resolved_at, res.resolved_at, stored.id});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "runtime_pending_permissions.Resolve({})", res.id));
  VM_ASSIGN_OR_RETURN(RuntimePendingPermission updated,
                      runtimePendingPermissionByID(*tx, stored.id));
  if (auto c = tx->Commit(); !c) {
    return base::Fail(
        base::Wrap(c.error(), "runtime_pending_permissions.Resolve({}) commit", res.id));
  }
  return updated;
}

// Finding nothing to cancel is a success that returns 0, so the call can be repeated. Rows already
// settled fail the status condition and keep their own status, reason and time.
base::Result<int64_t> RuntimePendingPermissionRepository::CancelByChat(
    const base::Context& ctx, const RuntimePendingPermissionChatResolution& res) {
  VM_RETURN_IF_ERROR(validateRuntimePendingPermissionChatResolution(res));
  auto tx = db_->Begin(ctx);
  if (!tx) {
    return base::Fail(base::Wrap(tx.error(), "runtime_pending_permissions.CancelByChat begin"));
  }
  // The scope in the condition confines the change; no lookup is needed.
  auto r = tx->Exec(
      "UPDATE runtime_pending_permissions SET status = 'cancelled', resolution_reason = ?, "
      "resolved_at = ?, updated_at = ? WHERE account_id = ? AND workspace_id = ? AND "
      "root_chat_id = ? AND chat_id = ? AND status = 'pending'",
      {std::string(base::TrimSpace(res.reason)), res.resolved_at, res.resolved_at, res.account_id,
       res.workspace_id, res.root_chat_id, res.chat_id});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "runtime_pending_permissions.CancelByChat({})", res.chat_id));
  }
  // Counts the rows changed by the update. With two requests pending and one resolved in the chat
  // the result is 2, and a second call gives 0. It is returned only once the commit has succeeded.
  int64_t n = r->rows_affected;
  if (auto c = tx->Commit(); !c) {
    return base::Fail(
        base::Wrap(c.error(), "runtime_pending_permissions.CancelByChat({}) commit", res.chat_id));
  }
  return n;
}

}  // namespace velmora::storage
