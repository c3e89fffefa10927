/*
 * Keeps chat attachment records in the chat_attachment_artifacts table, writing through db_ and
 * reading through rdb_. Times are stored as text: timeForSQL formats them on the way in, and
 * scanChatAttachmentArtifact parses them on the way out. TouchLastUsed clears an expiry,
 * ListExpired finds the rows whose expiry has passed, and DeleteExpired applies the same condition
 * once more as it removes one. Updates and deletes learn from the affected row count whether the
 * record was there.
 */
#include "storage/chat_attachment_repository.h"

#include <chrono>

#include "storage/chat_record_helpers.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

using chat_internal::sortableTimeKey;

// The order is fixed: scanChatAttachmentArtifact reads these columns by position, 0 to 10, so a
// change here needs the same change there.
constexpr std::string_view kColumns =
    "id, chat_id, name, mime_type, storage_kind, relative_path, size_bytes, sha256, created_at, "
    "last_used_at, expires_at";

// An expiry that is set (NULL and empty text both read as "kept") and, by the
// fixed-width key, not after the bound time. The plain text bound before it
// lets the expires_at index narrow the scan: no time of the bound's second or
// earlier sorts at or after the next whole second.
#define VM_STILL_EXPIRED                                                                      \
  "expires_at IS NOT NULL AND expires_at <> '' AND expires_at < ? AND " VM_SORTABLE_TIME_SQL( \
      "expires_at") " <= ?"

std::string timeForSQL(base::TimePoint t) { return base::FormatTimeTextNano(t); }

// An absent time is bound as NULL, not as empty text.
std::optional<std::string> timeForSQL(const std::optional<base::TimePoint>& t) {
  if (!t) return std::nullopt;
  return timeForSQL(*t);
}

// The two parameters of VM_STILL_EXPIRED for `now`.
std::vector<Param> expiryBounds(base::TimePoint now) {
  // With now at 12:00:05.3 the bound is 12:00:06. The text comparison alone would let 12:00:05.9
  // through as well; the key comparison then drops it.
  auto next_second = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
  // The order follows the placeholders of the condition: the text bound first, then the key.
  return {base::FormatTimeText(next_second), sortableTimeKey(timeForSQL(now))};
}

// Empty text means no time is set. Text that is present but cannot be parsed is an error, so a
// damaged value is not mistaken for an absent one.
base::Result<std::optional<base::TimePoint>> nullableTime(const Statement& st, int col) {
  std::string text = st.Text(col);
  if (text.empty()) return std::nullopt;
  VM_ASSIGN_OR_RETURN(base::TimePoint t, base::ParseTimeText(text));
  return t;
}

// Reads the row the statement currently stands on, so the caller must have stepped to one. A time
// that cannot be parsed fails the whole record, and the message names its column.
base::Result<ChatAttachmentArtifact> scanChatAttachmentArtifact(const Statement& st) {
  ChatAttachmentArtifact a;
  a.id = st.Text(0);
  a.chat_id = st.Text(1);
  a.name = st.Text(2);
  a.mime_type = st.Text(3);
  a.storage_kind = st.Text(4);
  a.relative_path = st.Text(5);
  a.size_bytes = st.Int64(6);
  a.sha256 = st.Text(7);
  // Parsed directly because created_at is not optional, unlike the two times below.
  auto created = base::ParseTimeText(st.Text(8));
  if (!created) {
    return base::Fail(base::Wrap(created.error(), "chat_attachment_artifact.Scan created_at"));
  }
  a.created_at = *created;
  auto used = nullableTime(st, 9);
  if (!used) {
    return base::Fail(base::Wrap(used.error(), "chat_attachment_artifact.Scan last_used_at"));
  }
  // Dereferencing the result gives the optional inside it, which may itself be empty.
  a.last_used_at = *used;
  auto expires = nullableTime(st, 10);
  if (!expires) {
    return base::Fail(base::Wrap(expires.error(), "chat_attachment_artifact.Scan expires_at"));
  }
  a.expires_at = *expires;
  return a;
}

}  // namespace

ChatAttachmentArtifactRepository::ChatAttachmentArtifactRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members because the parameters have already been moved from.
  chat_internal::requirePools(db_, rdb_, "NewChatAttachmentArtifactRepository");
}

std::unique_ptr<ChatAttachmentArtifactRepository> NewChatAttachmentArtifactRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ChatAttachmentArtifactRepository>(std::move(db), std::move(rdb));
}

// A plain insert with no conflict clause: a row the table refuses comes back as an error and does
// not replace an existing one.
base::Status ChatAttachmentArtifactRepository::Create(const base::Context& ctx,
                                                      const ChatAttachmentArtifact& a) {
  auto r = db_->Exec(
      ctx,
      "INSERT INTO chat_attachment_artifacts (id, chat_id, name, mime_type, "
      "storage_kind, relative_path, size_bytes, sha256, created_at, last_used_at, "
      "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.chat_id, a.name, a.mime_type, a.storage_kind, a.relative_path, a.size_bytes,
       a.sha256, timeForSQL(a.created_at), timeForSQL(a.last_used_at), timeForSQL(a.expires_at)});
  if (!r) return base::Fail(base::Wrap(r.error(), "chat_attachment_artifact.Create({})", a.id));
  return base::Ok();
}

// The chat is part of the condition, so a valid id presented with another chat's id gives
// ErrNotFound.
base::Result<ChatAttachmentArtifact> ChatAttachmentArtifactRepository::GetByChatAndID(
    const base::Context& ctx, std::string_view chat_id, std::string_view id) {
  auto st = rdb_->Query(ctx,
                        "SELECT " + std::string(kColumns) +
                            " FROM chat_attachment_artifacts WHERE chat_id = ? AND id = ?",
                        {chat_id, id});
  if (!st) return base::Fail(base::Wrap(st.error(), "chat_attachment_artifact.Get({})", id));
  // Step answers on two levels: the result tells whether reading worked, and the value inside it
  // whether there was a row.
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "chat_attachment_artifact.Get({})", id));
  if (!*row) return base::Fail(ErrNotFound);
  return scanChatAttachmentArtifact(*st);
}

// Use and expiry change in one statement, so no reader sees a record with the new use and the old
// expiry. The expiry is not tested, so a record already past it is still rescued if the clean-up
// has not removed it.
base::Status ChatAttachmentArtifactRepository::TouchLastUsed(const base::Context& ctx,
                                                             std::string_view chat_id,
                                                             std::string_view id,
                                                             base::TimePoint at) {
  auto r = db_->Exec(ctx,
                     "UPDATE chat_attachment_artifacts SET last_used_at = ?, expires_at = NULL "
                     "WHERE chat_id = ? AND id = ?",
                     {timeForSQL(at), chat_id, id});
  if (!r) {
    return base::Fail(base::Wrap(r.error(), "chat_attachment_artifact.TouchLastUsed({})", id));
  }
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<std::vector<ChatAttachmentArtifact>> ChatAttachmentArtifactRepository::ListExpired(
    const base::Context& ctx, base::TimePoint now, int limit) {
  if (limit <= 0) limit = 100;
  std::vector<Param> params = expiryBounds(now);
  // The limit goes last because LIMIT holds the final placeholder.
  params.emplace_back(limit);
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "chat_attachment_artifact.ListExpired"));
  // Sorting by the plain text would put 12:00:05.5Z before 12:00:05Z, since '.' sorts before 'Z';
  // the key avoids that. The id settles ties, so rows with equal expiry come in a stable order.
  auto st = conn->Query("SELECT " + std::string(kColumns) +
                            " FROM chat_attachment_artifacts WHERE " VM_STILL_EXPIRED
                            " ORDER BY " VM_SORTABLE_TIME_SQL("expires_at") " ASC, id ASC LIMIT ?",
                        params);
  if (!st) return base::Fail(base::Wrap(st.error(), "chat_attachment_artifact.ListExpired"));
  std::vector<ChatAttachmentArtifact> out;
  // A failure part way through discards the rows gathered so far, so the caller gets the full
  // batch or an error.
  for (base::Status row : Rows(*st)) {
    if (!row) {
      return base::Fail(base::Wrap(row.error(), "chat_attachment_artifact.ListExpired rows"));
    }
    auto a = scanChatAttachmentArtifact(*st);
    if (!a) return base::Fail(base::Wrap(a.error(), "chat_attachment_artifact.Scan"));
    out.push_back(std::move(*a));
  }
  return out;
}

// Removes the record whatever its expiry; DeleteExpired is the variant that tests it.
base::Status ChatAttachmentArtifactRepository::Delete(const base::Context& ctx,
                                                      std::string_view chat_id,
                                                      std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM chat_attachment_artifacts WHERE chat_id = ? AND id = ?",
                     {chat_id, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "chat_attachment_artifact.Delete({})", id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status ChatAttachmentArtifactRepository::DeleteExpired(const base::Context& ctx,
                                                             std::string_view chat_id,
                                                             std::string_view id,
                                                             base::TimePoint now) {
  // The expiry is checked in the same statement that deletes, so a use that
  // landed after ListExpired (which clears expires_at) keeps the record.
  std::vector<Param> params{std::string(chat_id), std::string(id)};
  // Chat and id are already in place; the two expiry bounds follow, as in the statement below.
  for (Param& p : expiryBounds(now)) params.push_back(std::move(p));
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "chat_attachment_artifact.Delete({})", id));
  auto r = conn->Exec(
      "DELETE FROM chat_attachment_artifacts WHERE chat_id = ? AND id = ? AND " VM_STILL_EXPIRED,
      params);
  if (!r) return base::Fail(base::Wrap(r.error(), "chat_attachment_artifact.Delete({})", id));
  // Zero rows means that the record is gone or that it has been used since it was listed. The two
  // are not told apart, and in the second case its file is still needed.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace velmora::storage
