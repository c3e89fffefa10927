/*
 * Stores and changes the `runtime_turns` rows through SQL, reading through the `rdb_` pool and
 * writing in transactions begun on the `db_` pool. Starts, transitions and cancellation requests
 * share one path: observedWrite runs a body that validates its input, opens a transaction, checks
 * the stored row's scope and the chat's owner, writes, reads the row back and commits. A body that
 * returns before the commit leaves the row as it was. Recovery runs apart from that path: it first
 * takes a file lock beside the database, then closes leftover turns, permissions, events and
 * commands in one transaction. The lock descriptor, guarded by `lock_mu_`, is the object's only
 * state that changes after construction.
 */
#include "storage/runtime_turn_repository.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "storage/errors.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_payload_validation.h"
#include "storage/write_pressure.h"

namespace velmora::storage {
namespace {

// Only the label handed to the write observation. The SQL in this file spells the table name
// itself, so changing this value redirects no query.
constexpr std::string_view kTable = "runtime_turns";

// The order is a contract with scanRuntimeTurnRows, which reads by position: a column added or
// moved here must move there too. `live_seq_ceiling` is not listed, so a RuntimeTurn does not
// carry it; recoveryTurnSeq reads it with its own query.
constexpr std::string_view kColumns =
    "id, account_id, workspace_id, root_chat_id, chat_id, status, provider_type, "
    "provider_name, last_seq, cancellation_requested_at, cancellation_reason, started_at, "
    "completed_at, updated_at";

// `where` is pasted into the SQL text unescaped, so callers pass fixed conditions and bind the
// values through `?` placeholders.
std::string selectSql(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM runtime_turns WHERE ";
  sql += where;
  return sql;
}

// Reads the row the statement currently stands on, so the caller must have had a Step that
// reported a row. The two cancellation columns and `completed_at` are read as optional, because a
// turn can lack them.
RuntimeTurn scanRuntimeTurnRows(const Statement& st) {
  RuntimeTurn t;
  t.id = st.Text(0);
  t.account_id = st.Text(1);
  t.workspace_id = st.Text(2);
  t.root_chat_id = st.Text(3);
  t.chat_id = st.Text(4);
  t.status = st.Text(5);
  t.provider_type = st.Text(6);
  t.provider_name = st.Text(7);
  t.last_seq = st.Int64(8);
  t.cancellation_requested_at = st.OptText(9);
  t.cancellation_reason = st.OptText(10);
  t.started_at = st.Text(11);
  t.completed_at = st.OptText(12);
  t.updated_at = st.Text(13);
  return t;
}

// Checks the record by itself, without the database. Field errors are reported before the chat
// mismatch, so a record with both faults gives ErrRuntimeTurnInvalid. A `last_seq` of 0 is
// accepted, a negative one is not.
base::Status validateRuntimeTurn(const RuntimeTurn& t) {
  if (!runtimeRequiredStringsCanonical({t.id, t.account_id, t.workspace_id, t.root_chat_id,
                                        t.chat_id, t.provider_type, t.provider_name, t.started_at,
                                        t.updated_at})) {
    return base::Fail(ErrRuntimeTurnInvalid);
  }
  if (t.last_seq < 0 || !isRuntimeTurnStatus(t.status)) return base::Fail(ErrRuntimeTurnInvalid);
  // A turn is accepted only on a root chat, where both ids are equal. The other validators here
  // keep the same rule.
  if (t.root_chat_id != t.chat_id) return base::Fail(ErrRuntimeTurnRootChatMismatch);
  return base::Ok();
}

// Checks the shape of the request only. Whether the move to `next_status` is allowed depends on
// the stored status, so transitionRuntimeTurnInTx decides that after reading the row.
base::Status validateRuntimeTurnTransition(const RuntimeTurnTransition& t) {
  if (!runtimeRequiredStringsCanonical(
          {t.id, t.account_id, t.workspace_id, t.root_chat_id, t.chat_id, t.timestamp})) {
    return base::Fail(ErrRuntimeTurnInvalid);
  }
  if (t.last_seq < 0 || !isRuntimeTurnStatus(t.next_status)) {
    return base::Fail(ErrRuntimeTurnInvalid);
  }
  if (t.root_chat_id != t.chat_id) return base::Fail(ErrRuntimeTurnRootChatMismatch);
  return base::Ok();
}

// `reason` is required here, although the column is optional in the row: a noted request comes
// with both a time and a reason.
base::Status validateRuntimeTurnCancellationRequest(const RuntimeTurnCancellationRequest& r) {
  if (!runtimeRequiredStringsCanonical({r.id, r.account_id, r.workspace_id, r.root_chat_id,
                                        r.chat_id, r.reason, r.requested_at})) {
    return base::Fail(ErrRuntimeTurnInvalid);
  }
  if (r.root_chat_id != r.chat_id) return base::Fail(ErrRuntimeTurnRootChatMismatch);
  return base::Ok();
}

// Looser than the write checks: trimming is used only to detect blank values, and the query then
// binds the untrimmed ones.
base::Status validateRuntimeTurnChatQuery(const RuntimeTurnChatQuery& q) {
  if (base::TrimSpace(q.account_id).empty() || base::TrimSpace(q.workspace_id).empty() ||
      base::TrimSpace(q.root_chat_id).empty() || base::TrimSpace(q.chat_id).empty()) {
    return base::Fail(ErrRuntimeTurnInvalid);
  }
  if (q.root_chat_id != q.chat_id) return base::Fail(ErrRuntimeTurnRootChatMismatch);
  return base::Ok();
}

// The chat must sit in the turn's workspace, and that workspace must be owned
// by the turn's account; a workspace without an account holds no turns.
base::Status validateRuntimeTurnOwnership(Executor& tx, const RuntimeTurn& t) {
  // Walks from chat to session to workspace to find the real owner. COALESCE turns a workspace
  // without an account into an empty string, which the `account_id.empty()` test below refuses.
  auto st = tx.Query(
      "SELECT s.workspace_id, COALESCE(w.account_id, '') FROM chats c "
      "JOIN sessions s ON s.id = c.session_id "
      "JOIN workspaces w ON w.id = s.workspace_id WHERE c.id = ?",
      {t.chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_turns ownership lookup"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_turns ownership lookup"));
  // The inner joins give no row when the chat, its session or its workspace is absent. All three
  // cases are answered as an ownership mismatch.
  if (!*row) return base::Fail(ErrRuntimeTurnOwnershipMismatch);
  std::string workspace_id = st->Text(0);
  std::string account_id = st->Text(1);
  if (workspace_id != t.workspace_id || account_id.empty() || account_id != t.account_id) {
    return base::Fail(ErrRuntimeTurnOwnershipMismatch);
  }
  return base::Ok();
}

// Compares the scope the caller claims with the one stored in the row. Knowing a turn's id is
// therefore not enough to change it: all four ids must match exactly.
bool sameScope(const RuntimeTurn& stored, std::string_view account, std::string_view workspace,
               std::string_view root_chat, std::string_view chat) {
  return stored.account_id == account && stored.workspace_id == workspace &&
         stored.root_chat_id == root_chat && stored.chat_id == chat;
}

// Runs one observed write: the write counts as pending on the process gauge
// until after its observation, and `body` (which owns the transaction) has
// returned, so the transaction is rolled back before the observation.
base::Result<RuntimeTurn> observedWrite(const base::Context& ctx, ConnectionPool* db,
                                        std::string_view operation, std::vector<log::Attr> attrs,
                                        const std::function<base::Result<RuntimeTurn>()>& body) {
  // Must come before `body`, since `start` is what the observation afterwards is given. Failures
  // come back from `body` as values, so a failed write reaches the observation and the end of the
  // lease just like a successful one.
  RepositoryWriteStart start = beginRepositoryWrite(db, std::move(attrs));
  WritePressureLease lease = ProcessWritePressureGauge().BeginWrite();
  base::Result<RuntimeTurn> result = body();
  observeRepositoryWrite(ctx, db, operation, kTable, start);
  lease.End();
  return result;
}

}  // namespace

// Appends a suffix to the whole file name: "/data/app.db" gives "/data/app.db-server.lock".
// Servers must derive the same path for one database, or they would not see each other's lock.
std::string runtimeServerLockPath(std::string_view db_path) {
  return std::string(db_path) + "-server.lock";
}

base::Result<RuntimeTurn> runtimeTurnByID(Executor& q, std::string_view id) {
  // Surrounding space is dropped before the lookup, so " t1 " finds the row "t1". Callers that
  // write afterwards use the stored id, because an untrimmed one would not match in their WHERE
  // clause.
  std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return base::Fail(ErrRuntimeTurnInvalid);
  auto st = q.Query(selectSql("id = ?"), {trimmed});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_turns.GetByID({})", trimmed));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_turns.GetByID({})", trimmed));
  if (!*row) return base::Fail(ErrNotFound);
  RuntimeTurn t = scanRuntimeTurnRows(*st);
  // Steps past the row so that an error raised after it is reported instead of being lost. The
  // fields have already been copied into `t` by then.
  auto more = st->Step();
  if (!more) return base::Fail(base::Wrap(more.error(), "runtime_turns.GetByID({}) rows", trimmed));
  return t;
}

RuntimeTurnRepository::RuntimeTurnRepository(std::shared_ptr<ConnectionPool> db,
                                             std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, not the parameters: the parameters were moved from in the initializer list
  // and are null by now.
  requirePools(db_, rdb_, "NewRuntimeTurnRepository");
}

RuntimeTurnRepository::~RuntimeTurnRepository() {
  // The descriptor stays -1 unless acquireServerLock succeeded, so a repository that never took
  // the lock closes nothing.
  if (server_lock_fd_ >= 0) ::close(server_lock_fd_);  // also drops the lock
}

std::unique_ptr<RuntimeTurnRepository> NewRuntimeTurnRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<RuntimeTurnRepository>(std::move(db), std::move(rdb));
}

base::Result<RuntimeTurn> RuntimeTurnRepository::UpsertStarted(const base::Context& ctx,
                                                               const RuntimeTurn& turn) {
  // The body captures by reference, which holds because observedWrite calls it before returning.
  // The logged status is the one that gets written, not `turn.status`.
  return observedWrite(
      ctx, db_.get(), "storage.runtime_turns.upsert_started",
      {log::String("status", kRuntimeTurnRunning), log::String("provider_type", turn.provider_type),
       log::String("provider_name", turn.provider_name), log::Int("last_seq", turn.last_seq)},
      [&]() -> base::Result<RuntimeTurn> {
        // Validation sits inside the body, so a refused record is observed too, yet it fails
        // before a transaction is opened.
        VM_RETURN_IF_ERROR(validateRuntimeTurn(turn));
        auto tx = db_->Begin(ctx);
        if (!tx) return base::Fail(base::Wrap(tx.error(), "runtime_turns.UpsertStarted begin"));
        VM_RETURN_IF_ERROR(validateRuntimeTurnOwnership(*tx, turn));

        // ErrNotFound is the normal answer for a first start and leads on to the insert. Any other
        // error ends the call, since the checks below could not be made.
        auto existing = runtimeTurnByID(*tx, turn.id);
        if (!existing && !base::Is(existing.error(), ErrNotFound)) {
          return base::Fail(existing.error());
        }
        if (existing) {
          // The upsert matches on the id alone and leaves the scope columns untouched. Without
          // this check, a start reusing the id would overwrite the status and provider of another
          // chat's turn.
          if (!sameScope(*existing, turn.account_id, turn.workspace_id, turn.root_chat_id,
                         turn.chat_id)) {
            return base::Fail(ErrRuntimeTurnOwnershipMismatch);
          }
          // The upsert sets "running" without looking at the old status, so this test is what
          // keeps a finished turn from being reopened.
          if (isRuntimeTurnTerminalStatus(existing->status)) {
            return base::Fail(ErrRuntimeTurnInvalidTransition);
          }
        }

        // A repeated start (a turn back from a permission wait) keeps the
        // higher sequence already recorded, and keeps a cancellation request
        // noted meanwhile unless the caller brings one: losing either would
        // replay events twice or silently drop the user's cancel.
        auto r = tx->Exec(
            "INSERT INTO runtime_turns (id, account_id, workspace_id, root_chat_id, chat_id, "
            "status, provider_type, provider_name, last_seq, cancellation_requested_at, "
            "cancellation_reason, started_at, completed_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET status = 'running', "
            "provider_type = excluded.provider_type, provider_name = excluded.provider_name, "
            "last_seq = MAX(runtime_turns.last_seq, excluded.last_seq), "
            "cancellation_requested_at = COALESCE(excluded.cancellation_requested_at, "
            "runtime_turns.cancellation_requested_at), "
            "cancellation_reason = COALESCE(excluded.cancellation_reason, "
            "runtime_turns.cancellation_reason), "
            "completed_at = excluded.completed_at, updated_at = excluded.updated_at",
            {turn.id, turn.account_id, turn.workspace_id, turn.root_chat_id, turn.chat_id,
             turn.provider_type, turn.provider_name, turn.last_seq, turn.cancellation_requested_at,
             turn.cancellation_reason, turn.started_at, turn.completed_at, turn.updated_at});
        // `ON CONFLICT(id)` absorbs only a clash on the id. A clash on another unique index still
        // arrives here as an error.
        if (!r) {
          base::Error failed = base::Wrap(r.error(), "runtime_turns.UpsertStarted({})", turn.id);
          // A second active turn of the chat: the sentinel joins the chain
          // and the text stays what the message queue matches.
          if (isUniqueConstraintError(r.error())) {
            return base::Fail(base::Error::WithCause(
                failed.message(), base::Error::Join({r.error(), ErrDuplicateKey})));
          }
          return base::Fail(failed);
        }

        // The merged row can differ from `turn`, so it is read back: a stored `last_seq` of 12 and
        // a repeated start carrying 5 leave 12, and `started_at` keeps the value of the first
        // insert.
        VM_ASSIGN_OR_RETURN(RuntimeTurn stored, runtimeTurnByID(*tx, turn.id));
        if (auto c = tx->Commit(); !c) {
          return base::Fail(
              base::Wrap(c.error(), "runtime_turns.UpsertStarted({}) commit", turn.id));
        }
        return stored;
      });
}

base::Result<RuntimeTurn> RuntimeTurnRepository::GetByID(const base::Context& ctx,
                                                         std::string_view id) {
  // Refuses a blank id before taking a connection from the pool; runtimeTurnByID repeats the test
  // for its other callers.
  if (base::TrimSpace(id).empty()) return base::Fail(ErrRuntimeTurnInvalid);
  auto conn = rdb_->Acquire(ctx);
  if (!conn) {
    return base::Fail(base::Wrap(conn.error(), "runtime_turns.GetByID({})", base::TrimSpace(id)));
  }
  return runtimeTurnByID(*conn, id);
}

base::Result<RuntimeTurn> RuntimeTurnRepository::GetActiveByChat(
    const base::Context& ctx, const RuntimeTurnChatQuery& query) {
  VM_RETURN_IF_ERROR(validateRuntimeTurnChatQuery(query));
  // The active statuses are spelled out in the SQL here and again in the recovery statements, so a
  // new active status has to be added in each of them.
  auto st = rdb_->Query(ctx,
                        selectSql("account_id = ? AND workspace_id = ? AND root_chat_id = ? AND "
                                  "chat_id = ? AND status IN ('running', "
                                  "'waiting_for_permission') LIMIT 1"),
                        {query.account_id, query.workspace_id, query.root_chat_id, query.chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_turns.GetActiveByChat"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_turns.GetActiveByChat"));
  if (!*row) return base::Fail(ErrNotFound);
  RuntimeTurn t = scanRuntimeTurnRows(*st);
  auto more = st->Step();
  if (!more) return base::Fail(base::Wrap(more.error(), "runtime_turns.GetActiveByChat rows"));
  return t;
}

// Works only on the transaction it is given and neither commits nor rolls back. The stored row is
// read first because scope, allowed move and merged sequence all depend on it.
base::Result<RuntimeTurn> transitionRuntimeTurnInTx(Executor& tx, const RuntimeTurnTransition& tr) {
  VM_RETURN_IF_ERROR(validateRuntimeTurnTransition(tr));
  VM_ASSIGN_OR_RETURN(RuntimeTurn stored, runtimeTurnByID(tx, tr.id));
  if (!sameScope(stored, tr.account_id, tr.workspace_id, tr.root_chat_id, tr.chat_id)) {
    return base::Fail(ErrRuntimeTurnOwnershipMismatch);
  }
  // After the scope check the stored ids equal the requested ones. This asks whether they still
  // agree with the chat's present workspace and account, which may have changed since the row was
  // written.
  VM_RETURN_IF_ERROR(validateRuntimeTurnOwnership(tx, stored));
  if (!runtimeTurnTransitionAllowed(stored.status, tr.next_status)) {
    return base::Fail(ErrRuntimeTurnInvalidTransition);
  }
  // The sequence never goes backwards: stored 40 with a requested 37 stays 40, while a requested
  // 45 raises it to 45.
  int64_t last_seq = std::max(stored.last_seq, tr.last_seq);
  // A move to a status that is not terminal writes the stored completion time back unchanged; only
  // a terminal status replaces it with the transition's timestamp.
  std::optional<std::string> completed_at = stored.completed_at;
  if (isRuntimeTurnTerminalStatus(tr.next_status)) completed_at = tr.timestamp;
  auto r = tx.Exec(
      "UPDATE runtime_turns SET status = ?, last_seq = ?, completed_at = ?, updated_at = ? "
      "WHERE id = ?",
      {tr.next_status, last_seq, completed_at, tr.timestamp, stored.id});
  if (!r) return base::Fail(base::Wrap(r.error(), "runtime_turns.Transition({})", tr.id));
  return runtimeTurnByID(tx, stored.id);
}

base::Result<RuntimeTurn> RuntimeTurnRepository::Transition(const base::Context& ctx,
                                                            const RuntimeTurnTransition& tr) {
  return observedWrite(
      ctx, db_.get(), "storage.runtime_turns.transition",
      {log::String("next_status", tr.next_status), log::Int("last_seq", tr.last_seq)},
      [&]() -> base::Result<RuntimeTurn> {
        // Checked here so that a malformed request opens no write transaction.
        // transitionRuntimeTurnInTx checks again for callers that bring their own transaction.
        VM_RETURN_IF_ERROR(validateRuntimeTurnTransition(tr));
        auto tx = db_->Begin(ctx);
        if (!tx) return base::Fail(base::Wrap(tx.error(), "runtime_turns.Transition begin"));
        // On error the macro returns from the body before the commit, so a partly done transition
        // is not kept.
        VM_ASSIGN_OR_RETURN(RuntimeTurn updated, transitionRuntimeTurnInTx(*tx, tr));
        if (auto c = tx->Commit(); !c) {
          return base::Fail(base::Wrap(c.error(), "runtime_turns.Transition({}) commit", tr.id));
        }
        return updated;
      });
}

base::Result<RuntimeTurn> RuntimeTurnRepository::RequestCancellation(
    const base::Context& ctx, const RuntimeTurnCancellationRequest& req) {
  // "cancellation_requested" is only a log value here; the row's `status` column is not touched by
  // this method.
  return observedWrite(
      ctx, db_.get(), "storage.runtime_turns.request_cancellation",
      {log::String("next_status", "cancellation_requested")}, [&]() -> base::Result<RuntimeTurn> {
        VM_RETURN_IF_ERROR(validateRuntimeTurnCancellationRequest(req));
        auto tx = db_->Begin(ctx);
        if (!tx) {
          return base::Fail(base::Wrap(tx.error(), "runtime_turns.RequestCancellation begin"));
        }
        VM_ASSIGN_OR_RETURN(RuntimeTurn stored, runtimeTurnByID(*tx, req.id));
        if (!sameScope(stored, req.account_id, req.workspace_id, req.root_chat_id, req.chat_id)) {
          return base::Fail(ErrRuntimeTurnOwnershipMismatch);
        }
        VM_RETURN_IF_ERROR(validateRuntimeTurnOwnership(*tx, stored));
        // A finished turn has nothing left to cancel, and noting a request on it would alter the
        // record of how it ended.
        if (isRuntimeTurnTerminalStatus(stored.status)) {
          return base::Fail(ErrRuntimeTurnInvalidTransition);
        }
        // A second request on the same turn replaces the earlier time and reason. Recovery does
        // the opposite and keeps what is already noted.
        auto r = tx->Exec(
            "UPDATE runtime_turns SET cancellation_requested_at = ?, cancellation_reason = ?, "
            "updated_at = ? WHERE id = ?",
            {req.requested_at, std::string(base::TrimSpace(req.reason)), req.requested_at,
             stored.id});
        if (!r) {
          return base::Fail(base::Wrap(r.error(), "runtime_turns.RequestCancellation({})", req.id));
        }
        VM_ASSIGN_OR_RETURN(RuntimeTurn updated, runtimeTurnByID(*tx, stored.id));
        if (auto c = tx->Commit(); !c) {
          return base::Fail(
              base::Wrap(c.error(), "runtime_turns.RequestCancellation({}) commit", req.id));
        }
        return updated;
      });
}

// Tries to become the one server that may recover this database. kHeldByOther is returned only
// when the lock is known to be taken; other failures give kUnavailable, which the caller treats
// differently.
RuntimeTurnRepository::LockState RuntimeTurnRepository::acquireServerLock() {
  // Covers both the test and the assignment of the descriptor, so two threads cannot both open and
  // lock the file.
  std::lock_guard<std::mutex> guard(lock_mu_);
  // Needed for repeated calls: `flock` belongs to the open file, so opening the path again and
  // locking it would conflict with this repository's own lock and look like another server.
  if (server_lock_fd_ >= 0) return LockState::kHeld;
  const std::string& file = db_->options().filename;
  // A private in-memory database has no other server and no previous one.
  if (file.empty() || file == ":memory:") return LockState::kUnavailable;
  std::string path = runtimeServerLockPath(file);
  // The lock is the signal, not the file: the file stays behind, but the kernel drops the lock
  // when its holder's process ends, so a crash does not block the next start. O_CLOEXEC keeps
  // programs started by exec from inheriting the descriptor and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Default().Warn("runtime turn recovery lock unavailable",
                        {log::String("path", path), log::String("cause", std::strerror(errno))});
    return LockState::kUnavailable;
  }
  // LOCK_NB makes a taken lock fail at once; without it start-up would wait until the other server
  // exits.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because `close` may overwrite `errno` before it is examined.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return LockState::kHeldByOther;
    log::Default().Warn("runtime turn recovery lock unavailable",
                        {log::String("path", path), log::String("cause", std::strerror(err))});
    return LockState::kUnavailable;
  }
  // Stored only once the lock is held, so a descriptor of 0 or more means "locked by us". It stays
  // open on purpose, as closing it would release the lock.
  server_lock_fd_ = fd;
  return LockState::kHeld;
}

base::Status raiseRuntimeTurnLiveSeqCeiling(Executor& q, std::string_view id, int64_t ceiling) {
  std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty() || ceiling < 0) return base::Fail(ErrRuntimeTurnInvalid);
  // The comparison in the WHERE clause makes this a single-statement raise: with 100 stored, 80
  // matches no row and 120 replaces it. Zero changed rows is therefore not an error.
  auto r =
      q.Exec("UPDATE runtime_turns SET live_seq_ceiling = ? WHERE id = ? AND live_seq_ceiling < ?",
             {ceiling, trimmed, ceiling});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "runtime_turns.RaiseLiveSeqCeiling({})", trimmed));
  return base::Ok();
}

namespace {
// The number a restart gives the closing event of a turn the previous process
// left running: above the stored last sequence, every stored event and every
// number the process recorded it might hand out live.
base::Result<int64_t> recoveryTurnSeq(Executor& tx, const RuntimeTurn& t) {
  // With several arguments, SQLite's MAX compares them within one row and gives NULL if one of
  // them is NULL; COALESCE supplies 0 for a turn without events. With `last_seq` 12, ceiling 20
  // and highest event 15 the query gives 20, and the closing event gets 21.
  auto st = tx.Query(
      "SELECT MAX(rt.last_seq, rt.live_seq_ceiling, "
      "COALESCE((SELECT MAX(e.turn_seq) FROM runtime_events e WHERE e.workspace_id = "
      "rt.workspace_id AND e.root_chat_id = rt.root_chat_id AND e.chat_id = rt.chat_id AND "
      "e.turn_id = rt.id), 0)) FROM runtime_turns rt WHERE rt.id = ?",
      {t.id});
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  int64_t high = *row ? st->Int64(0) : t.last_seq;
  // The floor of 0 keeps the result at 1 or more.
  return std::max<int64_t>(high, 0) + 1;
}
}  // namespace

base::Result<int64_t> RuntimeTurnRepository::RecoverInterruptedActiveTurns(
    const base::Context& ctx, std::string_view now, std::string_view reason) {
  // Checked before the lock is tried, so a call with bad arguments neither creates the lock file
  // nor takes the lock. `now` becomes the one timestamp shared by the rows and events written
  // below.
  if (!runtimeRequiredStringsCanonical({now, reason})) return base::Fail(ErrRuntimeTurnInvalid);

  // Active rows belong to a previous process only when no other live server
  // works on this database; a server that cannot tell (no lock file possible)
  // falls back to treating every active row as left over, as before.
  if (acquireServerLock() == LockState::kHeldByOther) {
    log::Default().Warn("runtime turn recovery skipped: another server holds this database",
                        {log::String("path", runtimeServerLockPath(db_->options().filename))});
    return int64_t{0};
  }

  // The server lock is already held and is not released if something fails from here on. A later
  // call on this repository then finds it held and can run the whole recovery again.
  auto tx = db_->Begin(ctx);
  if (!tx) {
    return base::Fail(base::Wrap(tx.error(), "runtime_turns.RecoverInterruptedActiveTurns begin"));
  }
  // Permissions first, while their turns still read as active.
  auto perms = tx->Exec(
      "UPDATE runtime_pending_permissions SET status = 'cancelled', resolution_reason = ?, "
      "resolved_at = ?, updated_at = ? WHERE status = 'pending' AND turn_id IN "
      "(SELECT id FROM runtime_turns WHERE status IN ('running', 'waiting_for_permission'))",
      {reason, now, now});
  if (!perms) {
    return base::Fail(
        base::Wrap(perms.error(), "runtime_turns.RecoverInterruptedActiveTurns permissions"));
  }
  // The turns this recovery ends, read before they move: each gets the
  // durable "cancelled" event a live cancel would have written, so a client
  // replaying its stream learns that it ended and why.
  std::vector<RuntimeTurn> ending;
  {
    // Uses the same status filter as the UPDATE that follows, in the same transaction, so each
    // turn that is cancelled also gets its event. The enclosing block ends the statement before
    // the table is changed.
    auto st = tx->Query(selectSql("status IN ('running', 'waiting_for_permission')"), {});
    if (!st) {
      return base::Fail(
          base::Wrap(st.error(), "runtime_turns.RecoverInterruptedActiveTurns active"));
    }
    for (;;) {
      auto row = st->Step();
      if (!row) {
        return base::Fail(
            base::Wrap(row.error(), "runtime_turns.RecoverInterruptedActiveTurns active"));
      }
      if (!*row) break;
      ending.push_back(scanRuntimeTurnRows(*st));
    }
  }
  // COALESCE keeps a cancellation the user had already requested, with its own time and reason;
  // turns without one take `now` and `reason`.
  auto turns = tx->Exec(
      "UPDATE runtime_turns SET status = 'cancelled', "
      "cancellation_requested_at = COALESCE(cancellation_requested_at, ?), "
      "cancellation_reason = COALESCE(cancellation_reason, ?), completed_at = ?, updated_at = ? "
      "WHERE status IN ('running', 'waiting_for_permission')",
      {now, reason, now, now});
  if (!turns) {
    return base::Fail(
        base::Wrap(turns.error(), "runtime_turns.RecoverInterruptedActiveTurns turns"));
  }
  // Built once and shared by the events. It carries the recovery's reason, even for a turn whose
  // row keeps an earlier one.
  const std::string payload = base::DumpJSON(nlohmann::ordered_json{{"reason", reason}});
  for (const RuntimeTurn& t : ending) {
    // Asked per turn, because each turn has its own numbering. It has to run before the append,
    // whose event would otherwise count among the stored ones.
    auto turn_seq = recoveryTurnSeq(*tx, t);
    if (!turn_seq) {
      return base::Fail(base::Wrap(turn_seq.error(),
                                   "runtime_turns.RecoverInterruptedActiveTurns seq({})", t.id));
    }
    RuntimeEventAppend ev{.event_id = "runtime_event_" + base::NewUUIDv4(),
                          .account_id = t.account_id,
                          .workspace_id = t.workspace_id,
                          .root_chat_id = t.root_chat_id,
                          .chat_id = t.chat_id,
                          .turn_id = t.id,
                          .turn_seq = *turn_seq,
                          .event_type = "cancelled",
                          .event_version = 1,
                          .payload = payload,
                          .privacy_class = "local_only",
                          .created_at = std::string(now)};
    // Appends in the recovery's own transaction, so one failing event undoes the whole recovery:
    // no turn ends up cancelled without its closing event.
    auto appended = appendInTx(ctx, *tx, ev, db_.get());
    if (!appended) {
      return base::Fail(
          base::Wrap(appended.error(),
                     "runtime_turns.RecoverInterruptedActiveTurns cancelled event({})", t.id));
    }
    // Takes the number from the appended event and brings the row level with it: a turn at 12
    // whose closing event got 21 ends with `last_seq` 21.
    auto seq = tx->Exec("UPDATE runtime_turns SET last_seq = MAX(last_seq, ?) WHERE id = ?",
                        {appended->event.turn_seq, t.id});
    if (!seq) {
      return base::Fail(
          base::Wrap(seq.error(), "runtime_turns.RecoverInterruptedActiveTurns last_seq"));
    }
  }
  // Start and cancel commands that a previous process claimed can never
  // finish either; failing them lets their key answer "already terminal"
  // instead of "still running" for ever. Steering commands keep their state:
  // whether the runner received a steer is unknown, and their own answer
  // says so.
  auto commands = tx->Exec(
      "UPDATE runtime_commands SET status = 'failed', failed_at = ? "
      "WHERE status IN ('claimed', 'running') "
      "AND command_type IN ('thread.turn.start', 'thread.turn.cancel')",
      {now});
  if (!commands) {
    return base::Fail(
        base::Wrap(commands.error(), "runtime_turns.RecoverInterruptedActiveTurns commands"));
  }
  // Comes from the result of the turn update, so the permissions, events and commands changed
  // alongside are not counted. It is returned only after the commit succeeds.
  int64_t changed = turns->rows_affected;
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "runtime_turns.RecoverInterruptedActiveTurns commit"));
  }
  return changed;
}

}  // namespace velmora::storage
