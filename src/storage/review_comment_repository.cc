/*
 * Keeps review comments in one table, writing through one pool and reading through the other.
 * Inserts and full reads share a single column list and work by position. Edits to one comment are
 * an UPDATE checked by its row count, then a fresh read through Get. Delivery is recorded either
 * directly by MarkSent or by ClaimDelivery followed by SettleDelivery, which recognise each
 * other's work by the idempotency key stored in the row. These three run in a transaction that is
 * rolled back when the method returns before Commit.
 */
#include "storage/review_comment_repository.h"

#include <algorithm>
#include <set>

#include "storage/chat_record_helpers.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The order is a contract: scanReviewComment reads these 30 columns by index and Create binds its
// values in the same order. Two text columns swapped in one place would still compile and would
// mix up their values, so change all three together.
constexpr std::string_view kColumns =
    "id, workspace_id, project_id, user_id, scope_kind, chat_id, artifact_id, delivery_chat_id, "
    "source_kind, path, side, start_line, end_line, content_hash, excerpt, quote_message_id, "
    "quote_part_index, quote_text, artifact_field_path, body, author_type, agent_annotation_id, "
    "status, sent_turn_id, sent_runtime_command_id, send_idempotency_key, sent_at, dismissed_at, "
    "created_at, updated_at";

// Needs a statement whose last Step returned a row. The index moves on with each read, from 0 for
// id to 29 for updated_at, so a new column must be read at its place in kColumns. OptText and
// OptInt64 serve the columns that may be NULL.
ReviewComment scanReviewComment(const Statement& st) {
  ReviewComment c;
  int i = 0;
  c.id = st.Text(i++);
  c.workspace_id = st.Text(i++);
  c.project_id = st.OptText(i++);
  c.user_id = st.Text(i++);
  c.scope_kind = st.Text(i++);
  c.chat_id = st.OptText(i++);
  c.artifact_id = st.OptText(i++);
  c.delivery_chat_id = st.OptText(i++);
  c.source_kind = st.Text(i++);
  c.path = st.OptText(i++);
  c.side = st.OptText(i++);
  c.start_line = st.OptInt64(i++);
  c.end_line = st.OptInt64(i++);
  c.content_hash = st.OptText(i++);
  c.excerpt = st.OptText(i++);
  c.quote_message_id = st.OptText(i++);
  c.quote_part_index = st.OptInt64(i++);
  c.quote_text = st.OptText(i++);
  c.artifact_field_path = st.OptText(i++);
  c.body = st.Text(i++);
  c.author_type = st.Text(i++);
  c.agent_annotation_id = st.OptText(i++);
  c.status = st.Text(i++);
  c.sent_turn_id = st.OptText(i++);
  c.sent_runtime_command_id = st.OptText(i++);
  c.send_idempotency_key = st.OptText(i++);
  c.sent_at = st.OptText(i++);
  c.dismissed_at = st.OptText(i++);
  c.created_at = st.Text(i++);
  c.updated_at = st.Text(i++);
  return c;
}

}  // namespace

ReviewCommentRepository::ReviewCommentRepository(std::shared_ptr<ConnectionPool> db,
                                                 std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, because the parameters have been moved from by now.
  chat_internal::requirePools(db_, rdb_, "NewReviewCommentRepository");
}

std::unique_ptr<ReviewCommentRepository> NewReviewCommentRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ReviewCommentRepository>(std::move(db), std::move(rdb));
}

base::Status ReviewCommentRepository::Create(const base::Context& ctx, const ReviewComment& c) {
  // Same order as kColumns. Nothing is validated here; a bad value comes back as the database's
  // error.
  const Param params[] = {c.id,
                          c.workspace_id,
                          c.project_id,
                          c.user_id,
                          c.scope_kind,
                          c.chat_id,
                          c.artifact_id,
                          c.delivery_chat_id,
                          c.source_kind,
                          c.path,
                          c.side,
                          c.start_line,
                          c.end_line,
                          c.content_hash,
                          c.excerpt,
                          c.quote_message_id,
                          c.quote_part_index,
                          c.quote_text,
                          c.artifact_field_path,
                          c.body,
                          c.author_type,
                          c.agent_annotation_id,
                          c.status,
                          c.sent_turn_id,
                          c.sent_runtime_command_id,
                          c.send_idempotency_key,
                          c.sent_at,
                          c.dismissed_at,
                          c.created_at,
                          c.updated_at};
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "reviewComment.Create({})", c.id));
  // The number of placeholders comes from the array. A column added to only one of the two lists
  // makes the counts differ, and the database refuses the statement instead of shifting values.
  auto r = conn->Exec("INSERT INTO review_comments (" + std::string(kColumns) + ") VALUES (" +
                          Placeholders(std::size(params)) + ")",
                      params);
  if (!r) return base::Fail(base::Wrap(r.error(), "reviewComment.Create({})", c.id));
  return base::Ok();
}

base::Result<ReviewComment> ReviewCommentRepository::Get(const base::Context& ctx,
                                                         std::string_view id) {
  // The macros return from the lambda, not from Get, so every query error is wrapped in one place
  // below. The optional keeps "no such row" apart from a failure.
  auto run = [&]() -> base::Result<std::optional<ReviewComment>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, "SELECT " + std::string(kColumns) + " FROM review_comments WHERE id = ?",
                    {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanReviewComment(st);
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "reviewComment.Get({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  // The first star opens the result, the second the optional; both were checked above.
  return std::move(**got);
}

base::Result<std::vector<ReviewComment>> ReviewCommentRepository::List(
    const base::Context& ctx, std::string_view workspace_id, std::string_view user_id,
    const ReviewCommentListFilter& f) {
  std::string sql =
      "SELECT " + std::string(kColumns) + " FROM review_comments WHERE workspace_id = ?";
  // Values must be added in the order in which their question marks appear in the text, starting
  // with the workspace.
  std::vector<Param> params{std::string(workspace_id)};
  // Adds a condition and its value together, or neither, which keeps text and values in step. With
  // user "u1" and status "queued" the clause becomes "workspace_id = ? AND user_id = ? AND status
  // = ?" with ws, u1 and queued bound. `cond` is pasted into the SQL, so it must be fixed text;
  // caller data goes through `v`.
  auto add = [&](std::string_view cond, const std::optional<std::string>& v) {
    if (!v) return;
    sql += " AND ";
    sql += cond;
    params.emplace_back(*v);
  };
  if (!user_id.empty()) add("user_id = ?", std::string(user_id));
  add("scope_kind = ?", f.scope_kind);
  add("chat_id = ?", f.chat_id);
  add("artifact_id = ?", f.artifact_id);
  // The instance is a property of the artifact, not of the comment. A comment without an artifact
  // never matches, as NULL equals nothing. A join instead would make bare column names such as id
  // ambiguous.
  add("EXISTS (SELECT 1 FROM artifacts a WHERE a.id = review_comments.artifact_id "
      "AND a.workflow_instance_id = ?)",
      f.workflow_instance_id);
  add("delivery_chat_id = ?", f.delivery_chat_id);
  add("status = ?", f.status);
  add("source_kind = ?", f.source_kind);
  // Continues after a known row by comparing the same three keys as the ORDER BY, all descending.
  // After (T5, T1, "r2") it admits rows updated before T5, rows updated at T5 but created before
  // T1, and on a tie of both times smaller ids such as "r1".
  if (f.after) {
    // The times are whole-second UTC texts, so text order is time order.
    sql +=
        " AND (updated_at < ? OR (updated_at = ? AND (created_at < ? OR (created_at = ? AND "
        "id < ?))))";
    // Both times are bound twice, once for "less than" and once for "equal", in the order of the
    // five question marks.
    params.emplace_back(f.after->updated_at);
    params.emplace_back(f.after->updated_at);
    params.emplace_back(f.after->created_at);
    params.emplace_back(f.after->created_at);
    params.emplace_back(f.after->id);
  }
  // The id settles ties of both times. Without it rows with equal times could change places
  // between pages and be skipped or repeated.
  sql += " ORDER BY updated_at DESC, created_at DESC, id DESC";
  // A zero or negative limit leaves the clause out.
  if (f.limit > 0) {
    sql += " LIMIT ?";
    params.emplace_back(static_cast<int64_t>(f.limit));
  }

  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "reviewComment.List({})", workspace_id));
  auto st = conn->Query(sql, params);
  if (!st) return base::Fail(base::Wrap(st.error(), "reviewComment.List({})", workspace_id));
  std::vector<ReviewComment> out;
  size_t text_bytes = 0;
  for (base::Status row : Rows(*st)) {
    if (!row) {
      // A failure midway discards the rows read so far, so a caller never takes a partial list for
      // a full one.
      return base::Fail(base::Wrap(row.error(), "reviewComment.List({}) rows", workspace_id));
    }
    out.push_back(scanReviewComment(*st));
    const ReviewComment& c = out.back();
    text_bytes += c.body.size() + c.excerpt.value_or("").size() + c.quote_text.value_or("").size() +
                  c.path.value_or("").size() + c.artifact_field_path.value_or("").size();
    // Tested after the row was added, so the row that reaches the bound is kept and a single huge
    // comment is still returned. With a bound of 10 and texts of 6 bytes each, the totals are 6
    // and 12, and two rows come back.
    if (f.max_text_bytes > 0 && text_bytes >= f.max_text_bytes) break;
  }
  return out;
}

base::Result<ReviewComment> ReviewCommentRepository::UpdateBody(const base::Context& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view id,
                                                                std::string_view body,
                                                                std::string_view updated_at) {
  // Status and claim key stay as they are. A comment edited while claimed therefore no longer
  // matches the version its sender holds, and SettleDelivery will not mark it sent.
  auto r = db_->Exec(
      ctx, "UPDATE review_comments SET body = ?, updated_at = ? WHERE workspace_id = ? AND id = ?",
      {body, updated_at, workspace_id, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "reviewComment.UpdateBody({})", id));
  // No row changed means that the id is unknown or belongs to another workspace; the two look the
  // same to the caller.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  // A separate read after the write, so the result may already show a later change.
  return Get(ctx, id);
}

base::Result<ReviewComment> ReviewCommentRepository::Dismiss(const base::Context& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view id,
                                                             std::string_view at) {
  // Accepts any status; a second dismissal overwrites the times. The claim key is left in place,
  // and SettleDelivery clears it later because the comment is not "sent".
  auto r = db_->Exec(ctx,
                     "UPDATE review_comments SET status = 'dismissed', dismissed_at = ?, "
                     "updated_at = ? WHERE workspace_id = ? AND id = ?",
                     {at, at, workspace_id, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "reviewComment.Dismiss({})", id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return Get(ctx, id);
}

base::Status ReviewCommentRepository::MarkSent(
    const base::Context& ctx, const std::vector<std::string>& ids, std::string_view workspace_id,
    std::string_view delivery_chat_id, const std::optional<std::string>& sent_turn_id,
    const std::optional<std::string>& sent_runtime_command_id, std::string_view idempotency_key,
    std::string_view sent_at, std::string_view updated_at) {
  // Avoids opening a write transaction that would change nothing.
  if (ids.empty()) return base::Ok();
  // One transaction: an unknown id must not leave the others marked, so a
  // count mismatch rolls everything back.
  auto tx = db_->Begin(ctx);
  if (!tx) {
    return base::Fail(base::Wrap(tx.error(), "reviewComment.MarkSent({} comments)", ids.size()));
  }
  // Each id is updated once however often it is listed; a repeated id still
  // counts against the total, as with a single statement.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // insert().second is true only the first time an id is seen, so the first occurrences keep
    // their order.
    if (seen.insert(id).second) unique.push_back(id);
  }
  int64_t changed = 0;
  // Splits the ids so that no IN list exceeds the maximum. Were it 2, five ids would go out as 2,
  // 2 and 1. All chunks share the transaction, so a failure in the last one undoes the first.
  for (size_t begin = 0; begin < unique.size(); begin += chat_internal::kMaxInListIDs) {
    size_t n = std::min(chat_internal::kMaxInListIDs, unique.size() - begin);
    // The seven fixed values come before the ids, as in the SQL. The list is built anew for each
    // chunk because the number of ids can differ.
    std::vector<Param> params{std::string(delivery_chat_id), sent_turn_id,
                              sent_runtime_command_id,       std::string(idempotency_key),
                              std::string(sent_at),          std::string(updated_at),
                              std::string(workspace_id)};
    params.insert(params.end(), unique.begin() + begin, unique.begin() + begin + n);
    auto r = tx->Exec(
        "UPDATE review_comments SET status = 'sent', delivery_chat_id = ?, sent_turn_id = ?, "
        "sent_runtime_command_id = ?, send_idempotency_key = ?, sent_at = ?, updated_at = ? "
        "WHERE workspace_id = ? AND id IN (" +
            Placeholders(n) + ")",
        params);
    if (!r) {
      return base::Fail(base::Wrap(r.error(), "reviewComment.MarkSent({} comments)", ids.size()));
    }
    changed += r->rows_affected;
  }
  // Compared with the list as given, not with `unique`: {"r1", "r1"} changes one row against two
  // ids and ends in ErrNotFound. The check must come before Commit, since leaving here is what
  // undoes the updates.
  if (changed != static_cast<int64_t>(ids.size())) return base::Fail(ErrNotFound);
  return tx->Commit();
}

base::Status ReviewCommentRepository::ClaimDelivery(
    const base::Context& ctx, std::string_view workspace_id, std::string_view idempotency_key,
    const std::vector<ReviewCommentDeliveryVersion>& versions) {
  VM_ASSIGN_OR_RETURN(Transaction tx, db_->Begin(ctx));
  for (const ReviewCommentDeliveryVersion& v : versions) {
    // Check and reservation are one UPDATE, so the row cannot change between them. Accepting the
    // same key lets a request repeat its claim. updated_at is not touched, so a claim does not
    // move the comment in List.
    VM_ASSIGN_OR_RETURN(
        ExecResult r,
        tx.Exec("UPDATE review_comments SET send_idempotency_key = ? WHERE workspace_id = ? "
                "AND id = ? AND user_id = ? AND body = ? AND status = 'queued' "
                "AND (send_idempotency_key IS NULL OR send_idempotency_key = ?)",
                {idempotency_key, workspace_id, v.id, v.user_id, v.body, idempotency_key}));
    // Returning destroys the transaction uncommitted: no comment stays claimed.
    if (r.rows_affected != 1) return base::Fail(ErrReviewCommentDeliveryConflict);
  }
  return tx.Commit();
}

base::Result<std::vector<std::string>> ReviewCommentRepository::SettleDelivery(
    const base::Context& ctx, const std::vector<ReviewCommentDeliveryVersion>& versions,
    bool delivered, std::string_view workspace_id, std::string_view delivery_chat_id,
    const std::optional<std::string>& sent_turn_id,
    const std::optional<std::string>& sent_runtime_command_id, std::string_view idempotency_key,
    std::string_view sent_at, std::string_view updated_at) {
  VM_ASSIGN_OR_RETURN(Transaction tx, db_->Begin(ctx));
  std::vector<std::string> retained;
  // Each version is settled on its own: a comment that cannot be marked goes into `retained` and
  // the loop continues, unlike in ClaimDelivery, where one mismatch ends the call.
  for (const ReviewCommentDeliveryVersion& v : versions) {
    struct Stored {
      std::string body, status, user_id;
      std::optional<std::string> key;
    };
    // Copies the row out, so the statement is gone before the same transaction updates that row.
    auto read = [&]() -> base::Result<std::optional<Stored>> {
      VM_ASSIGN_OR_RETURN(Statement st,
                          tx.Query("SELECT body, status, user_id, send_idempotency_key "
                                   "FROM review_comments WHERE workspace_id = ? AND id = ?",
                                   {workspace_id, v.id}));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return std::nullopt;
      return Stored{st.Text(0), st.Text(1), st.Text(2), st.OptText(3)};
    };
    VM_ASSIGN_OR_RETURN(std::optional<Stored> stored, read());
    // A missing comment is reported whether or not the delivery succeeded.
    if (!stored) {
      retained.push_back(v.id);
      continue;
    }
    // The key is tested for presence before it is compared; a comment nobody claimed counts as not
    // claimed.
    const bool claimed =
        stored->key && *stored->key == idempotency_key && stored->user_id == v.user_id;
    const bool same_body = stored->body == v.body;
    if (delivered && claimed && same_body && stored->status == "queued") {
      // The conditions need no repeating in the WHERE, as the row was read in this same
      // transaction. send_idempotency_key is left set on purpose: a repeated settlement recognises
      // its own work by it.
      auto r = tx.Exec(
          "UPDATE review_comments SET status = 'sent', delivery_chat_id = ?, sent_turn_id = ?, "
          "sent_runtime_command_id = ?, sent_at = ?, updated_at = ? "
          "WHERE workspace_id = ? AND id = ?",
          {delivery_chat_id, sent_turn_id, sent_runtime_command_id, sent_at, updated_at,
           workspace_id, v.id});
      if (!r) return base::Fail(base::Wrap(r.error(), "review comment delivery settlement"));
      continue;
    }
    // A repeat of this very settlement (already sent by this key, same body) is done.
    if (delivered && !(claimed && same_body && stored->status == "sent")) {
      retained.push_back(v.id);
    }
    // Reached by undelivered comments and by delivered ones edited or dismissed after the claim.
    // Clearing the key lets a queued comment be claimed again, with its new text. A sent comment
    // keeps its key, and `claimed` protects a key set by another request.
    if (claimed && stored->status != "sent") {
      VM_RETURN_IF_ERROR(
          tx.Exec("UPDATE review_comments SET send_idempotency_key = NULL WHERE workspace_id = ? "
                  "AND id = ?",
                  {workspace_id, v.id}));
    }
  }
  // The ids are handed out only once the changes are committed; if Commit fails, the caller gets
  // the error instead.
  VM_RETURN_IF_ERROR(tx.Commit());
  return retained;
}

}  // namespace velmora::storage
