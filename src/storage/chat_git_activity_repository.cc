/*
 * Stores the paths each message changed, with optional line counts, and reads them back per chat
 * as a list or as totals. A replacement runs as a loop of attempts; each attempt opens its own
 * transaction, deletes the message's rows, inserts the new ones and commits, so a retry starts
 * again from the caller's entries. Writes use db_ and reads use rdb_. Each attempt holds a
 * write-pressure lease and reports the time of its steps and of the whole write, whether it
 * succeeds or fails.
 */
#include "storage/chat_git_activity_repository.h"

#include <chrono>

#include "base/quote.h"
#include "storage/chat_record_helpers.h"
#include "storage/errors.h"
#include "storage/write_pressure.h"

namespace velmora::storage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReplaceAttempts = 3;
// The pause follows the last attempt too, so a call that stays busy spends 3 x 50 = 150 ms here,
// on top of the waits inside the attempts.
constexpr std::chrono::milliseconds kBusyPause{50};
constexpr std::string_view kTable = "chat_git_activity";

// The replacement on the attempt's transaction; returns its first failure.
base::Status replaceForMessageTx(const base::Context& ctx, Transaction& tx, ConnectionPool* db,
                                 std::string_view message_id, std::string_view chat_id,
                                 const std::vector<ChatGitActivityEntry>& entries) {
  // The ids are checked inside the transaction, so a failing begin is reported ahead of a missing
  // id.
  if (message_id.empty()) {
    return base::Fail(
        base::Error::New("chat_git_activity.ReplaceForMessage: message_id is required"));
  }
  if (chat_id.empty()) {
    return base::Fail(
        base::Errorf("chat_git_activity.ReplaceForMessage({}): chat_id is required", message_id));
  }
  // Counts the entries as passed in, including those with an empty path that are skipped below:
  // three entries with one empty path report 3 but insert two rows.
  const auto count = static_cast<int64_t>(entries.size());

  auto delete_start = Clock::now();
  // The old rows must go first, since the table refuses the same path twice for one message. The
  // match is on message_id alone, whatever chat_id the old rows carry.
  auto del = tx.Exec("DELETE FROM chat_git_activity WHERE message_id = ?", {message_id});
  // Reported before the error check, so a failed delete is timed as well.
  observeSQLOperation(ctx, db, "storage.chat_git_activity.delete_existing", kTable, delete_start,
                      {log::Int("entry_count", count)});
  if (!del) {
    return base::Fail(base::Wrap(
        del.error(), "chat_git_activity.ReplaceForMessage({}): delete existing", message_id));
  }
  // For an empty list the delete is the whole replacement; the caller still has to commit it.
  if (entries.empty()) return base::Ok();

  auto batch_start = Clock::now();
  // Running the batch in a lambda brings its early returns to the observation below, and destroys
  // the prepared statement before the caller commits.
  auto batch = [&]() -> base::Status {
    auto st = tx.Prepare(
        "INSERT INTO chat_git_activity (message_id, chat_id, path, insertions, deletions) "
        "VALUES (?, ?, ?, ?, ?)");
    if (!st) {
      return base::Fail(base::Wrap(
          st.error(), "chat_git_activity.ReplaceForMessage({}): prepare insert", message_id));
    }
    for (const ChatGitActivityEntry& e : entries) {
      if (e.path.empty()) continue;
      const Param params[] = {message_id, chat_id, e.path, e.insertions, e.deletions};
      // One prepared statement serves all rows, and SQLite refuses new bindings on a statement
      // that has run until it is reset. Each step runs only if the one before it succeeded; the
      // first failure ends the batch, and the rows already inserted go with the rollback.
      base::Status run = st->Reset();
      if (run) run = st->BindAll(params);
      if (run) {
        auto r = st->Run();
        if (!r) run = base::Fail(r.error());
      }
      if (!run) {
        return base::Fail(base::Wrap(run.error(),
                                     "chat_git_activity.ReplaceForMessage({}): insert path {}",
                                     message_id, base::Quote(e.path)));
      }
    }
    return base::Ok();
  }();
  observeSQLOperation(ctx, db, "storage.chat_git_activity.insert_batch", kTable, batch_start,
                      {log::Int("entry_count", count)});
  return batch;
}

}  // namespace

ChatGitActivityRepository::ChatGitActivityRepository(std::shared_ptr<ConnectionPool> db,
                                                     std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members because the parameters have already been moved from.
  chat_internal::requirePools(db_, rdb_, "NewChatGitActivityRepository");
}

std::unique_ptr<ChatGitActivityRepository> NewChatGitActivityRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ChatGitActivityRepository>(std::move(db), std::move(rdb));
}

base::Status ChatGitActivityRepository::ReplaceForMessage(
    const base::Context& ctx, std::string_view message_id, std::string_view chat_id,
    const std::vector<ChatGitActivityEntry>& entries) {
  base::Error last = base::Error::New("");
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    base::Status st = replaceForMessageOnce(ctx, message_id, chat_id, entries, attempt);
    if (st) return base::Ok();
    last = st.error();
    // isBusyError recognises the cause through the messages wrapped around it. If the context has
    // ended by this point, the attempt's own error is returned, not the context's.
    if (!isBusyError(last) || ctx.Done()) return base::Fail(last);
    // The write connection's own busy wait has already run out; a short pause
    // lets the other writer finish.
    if (ctx.WaitFor(kBusyPause)) return base::Fail(ctx.Err().error());
  }
  return base::Fail(
      base::Wrap(last, "chat_git_activity.ReplaceForMessage({}): SQLITE_BUSY after {} attempts",
                 message_id, kReplaceAttempts));
}

base::Status ChatGitActivityRepository::replaceForMessageOnce(
    const base::Context& ctx, std::string_view message_id, std::string_view chat_id,
    const std::vector<ChatGitActivityEntry>& entries, int attempt) {
  std::vector<log::Attr> attrs{log::Int("entry_count", static_cast<int64_t>(entries.size())),
                               log::Int("retry_attempt", attempt)};
  RepositoryWriteStart start = beginRepositoryWrite(db_.get(), attrs);
  WritePressureLease lease = ProcessWritePressureGauge().BeginWrite();

  // The lambda gathers all outcomes, including the early return hidden in the macro, so that the
  // reporting and the end of the lease below are always reached.
  base::Status result = [&]() -> base::Status {
    BeginTxObservation begun = observeBeginTx(ctx, db_.get(), "storage.chat_git_activity.begin_tx",
                                              [&] { return db_->Begin(ctx); });
    if (!begun.tx) {
      return base::Fail(base::Wrap(
          begun.tx.error(), "chat_git_activity.ReplaceForMessage({}): begin tx", message_id));
    }
    // Destroying the transaction uncommitted rolls it back.
    VM_RETURN_IF_ERROR(
        replaceForMessageTx(ctx, *begun.tx, db_.get(), message_id, chat_id, entries));
    // Timed apart from the statements, and reported before the result is checked.
    auto commit_start = Clock::now();
    base::Status committed = begun.tx->Commit();
    observeSQLOperation(ctx, db_.get(), "storage.chat_git_activity.commit", kTable, commit_start,
                        attrs);
    if (!committed) {
      return base::Fail(base::Wrap(
          committed.error(), "chat_git_activity.ReplaceForMessage({}): commit tx", message_id));
    }
    return base::Ok();
  }();

  observeRepositoryWrite(ctx, db_.get(), "storage.chat_git_activity.replace", kTable, start);
  lease.End();
  return result;
}

// Rows are ordered by path alone, so entries for one path from different messages come in no fixed
// order among themselves.
base::Result<std::vector<ChatGitActivityEntry>> ChatGitActivityRepository::ListByChat(
    const base::Context& ctx, std::string_view chat_id) {
  auto st = rdb_->Query(ctx,
                        "SELECT path, insertions, deletions FROM chat_git_activity "
                        "WHERE chat_id = ? ORDER BY path ASC",
                        {chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "chat_git_activity.ListByChat({})", chat_id));
  std::vector<ChatGitActivityEntry> out;
  // Each pass yields the status of one step. An error midway discards the rows gathered so far
  // instead of returning a partial list.
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "chat_git_activity.ListByChat rows"));
    // A NULL count stays an empty optional, distinct from a recorded 0.
    out.push_back({st->Text(0), st->OptInt64(1), st->OptInt64(2)});
  }
  return out;
}

// A path changed by several messages counts once, while its lines add up. SUM skips NULL counts
// and COALESCE turns a sum over nothing into 0, so the EXISTS column is what tells a true zero
// from counts that were never recorded. chat_id is bound twice, for the subquery and for the outer
// query.
base::Result<ChatGitActivitySummary> ChatGitActivityRepository::SummarizeByChat(
    const base::Context& ctx, std::string_view chat_id) {
  auto run = [&]() -> base::Result<ChatGitActivitySummary> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT COUNT(DISTINCT path), COALESCE(SUM(insertions), 0), "
                                    "COALESCE(SUM(deletions), 0), "
                                    "EXISTS(SELECT 1 FROM chat_git_activity WHERE chat_id = ? AND "
                                    "(insertions IS NOT NULL OR deletions IS NOT NULL)) "
                                    "FROM chat_git_activity WHERE chat_id = ?",
                                    {chat_id, chat_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    ChatGitActivitySummary s;
    // An aggregate without GROUP BY gives one row even when nothing matches, so a chat without
    // activity gets its zeros from the query.
    if (row) {
      s.files_changed = st.Int64(0);
      s.insertions = st.Int64(1);
      s.deletions = st.Int64(2);
      s.line_metrics_available = st.Int64(3) != 0;
    }
    return s;
  };
  auto s = run();
  if (!s)
    return base::Fail(base::Wrap(s.error(), "chat_git_activity.SummarizeByChat({})", chat_id));
  return *s;
}

}  // namespace velmora::storage
