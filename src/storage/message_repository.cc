/*
 * Stores chat messages and reads them back, singly, by chat or in pages of whole turns. Writes
 * take a connection from the write pool, most of them inside `timedWrite`, and share the free
 * functions `insertMessage` and `updateMessage`, which also accept an executor the caller already
 * holds. Full-message reads select the same column list and pass through `scanMessage`. Listings
 * and history pages order messages by (timestamp, rowid), so messages with equal timestamps keep a
 * fixed order and a page can be cut between them.
 */
#include "storage/message_repository.h"

#include <array>
#include <chrono>

#include "storage/chat_record_helpers.h"
#include "storage/errors.h"
#include "storage/write_pressure.h"

namespace velmora::storage {
namespace {

using chat_internal::timedWrite;

// The order is a contract with `scanMessage`, which reads by index, and the table must carry the
// alias m. A NULL `interrupted` reads as 0.
#define VM_MESSAGE_COLUMNS                                                                 \
  "m.id, m.chat_id, m.turn_id, m.role, m.content, m.timestamp, m.tool_calls, "             \
  "m.provider_type, m.provider_name, m.attachments, m.model, COALESCE(m.interrupted, 0), " \
  "m.turn_duration_ms, m.compaction_version, m.original_tool_calls_bytes, m.compacted_at"

constexpr std::string_view kSelectMessage = "SELECT " VM_MESSAGE_COLUMNS " FROM messages m";

// A user message that opens a turn: it has no turn id, or no message of its
// turn comes before it in (timestamp, rowid) order.
#define VM_TURN_BOUNDARY(m)                                                                    \
  m ".chat_id = ? AND " m ".role = 'user' AND (" m ".turn_id IS NULL OR " m                    \
    ".turn_id = '' OR NOT EXISTS (SELECT 1 FROM messages e WHERE e.chat_id = " m               \
    ".chat_id AND e.turn_id = " m ".turn_id AND (e.timestamp, e.rowid) < (" m ".timestamp, " m \
    ".rowid)))"

constexpr std::array<std::string_view, 5> kValidRoles = {"user", "assistant", "system", "tool",
                                                         "info"};

// No time stays nullopt, so a message that was never compacted is stored without one.
std::optional<std::string> compactedAtForSQL(const std::optional<base::TimePoint>& t) {
  if (!t) return std::nullopt;
  return base::FormatTimeTextNano(*t);
}

// Fills a Message from the 16 columns; only compacted_at can fail to read.
base::Result<Message> scanMessage(const Statement& st) {
  Message m;
  m.id = st.Text(0);
  m.chat_id = st.Text(1);
  m.turn_id = st.OptText(2);
  m.role = st.Text(3);
  m.content = st.Text(4);
  m.timestamp = st.Text(5);
  m.tool_calls = st.OptText(6);
  m.provider_type = st.Text(7);
  m.provider_name = st.Text(8);
  m.attachments = st.OptText(9);
  m.model = st.OptText(10);
  m.interrupted = st.Int64(11) != 0;
  m.turn_duration_ms = st.OptInt64(12);
  m.compaction_version = static_cast<int>(st.Int64(13));
  m.original_tool_calls_bytes = st.OptInt64(14);
  std::string compacted = st.Text(15);
  // Empty text means the message was not compacted. Any other text must parse, or the whole
  // message fails to read.
  if (!compacted.empty()) {
    VM_ASSIGN_OR_RETURN(base::TimePoint t, base::ParseTimeText(compacted));
    m.compacted_at = t;
  }
  return m;
}

// Reads every row; a failure part-way returns no messages. `op` is the
// prefix of the row and compacted_at failures.
base::Result<std::vector<Message>> readMessages(Statement& st, std::string_view rows_prefix,
                                                std::string_view parse_prefix) {
  std::vector<Message> out;
  for (base::Status row : Rows(st)) {
    // The two prefixes tell a failing database read from a stored time that does not parse. They
    // are passed as arguments to "{}", so braces in them would not be taken for format fields.
    if (!row) return base::Fail(base::Wrap(row.error(), "{}", rows_prefix));
    auto m = scanMessage(st);
    if (!m) return base::Fail(base::Wrap(m.error(), "{}", parse_prefix));
    out.push_back(std::move(*m));
  }
  return out;
}

// Describes a write by sizes and counts; neither the content nor the tool calls themselves go into
// the attributes. The sizes come from `text`, which is what gets stored, and not from the
// message's own fields.
std::vector<log::Attr> messageWriteAttrs(const Message& m, const MessageText& text) {
  return {log::String("role", m.role),
          log::Int("content_bytes", static_cast<int64_t>(text.content.size())),
          log::Int("tool_calls_bytes",
                   static_cast<int64_t>(text.tool_calls ? text.tool_calls->size() : 0)),
          log::Int("attachment_count", attachmentMetadataCount(m.attachments.value_or(""))),
          log::Bool("interrupted", m.interrupted)};
}

// A (timestamp, rowid) position in a chat's message order.
struct Position {
  // Compared before rowid, and as text, so rowid decides only between identical strings.
  std::string timestamp;
  int64_t rowid = 0;
};

// A turn boundary as the history pages hold it.
struct MessageHistoryBoundary {
  // Becomes next_before_message_id when this boundary is the oldest one on its page.
  std::string id;
  std::string timestamp;
  int64_t rowID = 0;
};

// The payload statement of one history page: the messages without a turn id
// inside the window, and every message of each turn whose first message lies
// inside it, wherever the turn's later messages lie.
std::pair<std::string, std::vector<Param>> historyPayloadQuery(
    std::string_view chat_id, const std::optional<Position>& lower,
    const std::optional<Position>& upper) {
  // The same window is written twice, for the aliases f and m, and `window` holds the values once
  // for both. A condition added to one text has to be added to the other, or the values no longer
  // fit the question marks.
  std::string window_f, window_m;
  std::vector<Param> window;
  if (lower) {
    // The lower end is included and the upper end is not. One page's lower end is the next page's
    // upper end, so the two meet without sharing or losing a message.
    window_f += " AND (f.timestamp, f.rowid) >= (?, ?)";
    window_m += " AND (m.timestamp, m.rowid) >= (?, ?)";
    window.emplace_back(lower->timestamp);
    window.emplace_back(lower->rowid);
  }
  if (upper) {
    window_f += " AND (f.timestamp, f.rowid) < (?, ?)";
    window_m += " AND (m.timestamp, m.rowid) < (?, ?)";
    window.emplace_back(upper->timestamp);
    window.emplace_back(upper->rowid);
  }
  // NOT EXISTS leaves only the first message of each turn, and the window is applied to that one.
  // A turn therefore belongs to the page in which it starts: its late messages come along even if
  // they lie past the upper end, and a turn that began before the lower end is left out although
  // it has messages inside. Messages without a turn id have no such anchor and are tested one by
  // one.
  std::string sql =
      "WITH selected_turns AS (SELECT f.turn_id FROM messages f WHERE f.chat_id = ? "
      "AND f.turn_id IS NOT NULL AND f.turn_id <> '' AND NOT EXISTS (SELECT 1 FROM messages e "
      "WHERE e.chat_id = f.chat_id AND e.turn_id = f.turn_id "
      "AND (e.timestamp, e.rowid) < (f.timestamp, f.rowid))" +
      window_f + ") " + std::string(kSelectMessage) +
      " WHERE (m.chat_id = ? AND (m.turn_id IS NULL OR m.turn_id = '')" + window_m +
      ") OR (m.chat_id = ? AND m.turn_id IN (SELECT turn_id FROM selected_turns))"
      " ORDER BY m.timestamp ASC, m.rowid ASC";
  // Follows the question marks from left to right: chat, window, chat, window, chat. With both
  // ends set that makes 1 + 4 + 1 + 4 + 1 = 11 values, with neither 3.
  std::vector<Param> params;
  params.emplace_back(std::string(chat_id));
  params.insert(params.end(), window.begin(), window.end());
  params.emplace_back(std::string(chat_id));
  params.insert(params.end(), window.begin(), window.end());
  params.emplace_back(std::string(chat_id));
  return {std::move(sql), std::move(params)};
}

base::Result<std::vector<Message>> scanHistoryMessages(Statement& st) {
  return readMessages(st, "message history rows", "message history compacted_at");
}

}  // namespace

bool IsValidMessageRole(std::string_view role) {
  // An exact comparison: "User" and the empty string are both refused.
  for (std::string_view r : kValidRoles) {
    if (r == role) return true;
  }
  return false;
}

namespace {
// A message's text and parts can be tens of megabytes: they are bound where
// they are, not copied into the parameters first.
Param partsParam(const std::optional<std::string>& parts) {
  // The view refers to the caller's string, which is why `parts` comes by reference and must stay
  // unchanged until the statement has run. Missing parts are bound as NULL, which differs from an
  // empty string.
  return parts ? Param::View(*parts) : Param(nullptr);
}
}  // namespace

base::Status insertMessage(Executor& ex, const Message& m) {
  // Stores the message's own text. The other overload lets a caller store different text under the
  // same message.
  return insertMessage(ex, m, {m.content, m.tool_calls});
}

base::Status insertMessage(Executor& ex, const Message& m, const MessageText& text) {
  // Tested before any SQL runs, so a bad role fails with the id and the role in the message and
  // ErrInvalidMessageRole as the cause.
  if (!IsValidMessageRole(m.role)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("message.Create({}): {}: {}", m.id, ErrInvalidMessageRole.message(), m.role),
        ErrInvalidMessageRole));
  }
  // The values follow this statement's column list, which is not the order of VM_MESSAGE_COLUMNS:
  // here the provider fields come before the timestamp. A new column needs its name, a question
  // mark and its value at matching places.
  auto r = ex.Exec(
      "INSERT INTO messages (id, chat_id, turn_id, role, content, provider_type, provider_name, "
      "timestamp, tool_calls, attachments, model, interrupted, turn_duration_ms, "
      "compaction_version, original_tool_calls_bytes, compacted_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {m.id, m.chat_id, m.turn_id, m.role, Param::View(text.content), m.provider_type,
       m.provider_name, m.timestamp, partsParam(text.tool_calls), m.attachments, m.model,
       m.interrupted, m.turn_duration_ms, m.compaction_version, m.original_tool_calls_bytes,
       compactedAtForSQL(m.compacted_at)});
  if (!r) return base::Fail(base::Wrap(r.error(), "message.Create({})", m.id));
  return base::Ok();
}

base::Status updateMessage(Executor& ex, const Message& m) {
  return updateMessage(ex, m, {m.content, m.tool_calls});
}

base::Status updateMessage(Executor& ex, const Message& m, const MessageText& text) {
  // A missing turn_id or turn_duration_ms keeps the stored value, thanks to COALESCE; the other
  // columns named here are overwritten, so missing tool calls or attachments clear the old ones.
  // Chat, role and timestamp are not written, so an update cannot move a message within its chat's
  // order.
  auto r = ex.Exec(
      "UPDATE messages SET turn_id = COALESCE(?, turn_id), content = ?, provider_type = ?, "
      "provider_name = ?, tool_calls = ?, attachments = ?, model = ?, interrupted = ?, "
      "turn_duration_ms = COALESCE(?, turn_duration_ms), compaction_version = ?, "
      "original_tool_calls_bytes = ?, compacted_at = ? WHERE id = ?",
      {m.turn_id, Param::View(text.content), m.provider_type, m.provider_name,
       partsParam(text.tool_calls), m.attachments, m.model, m.interrupted, m.turn_duration_ms,
       m.compaction_version, m.original_tool_calls_bytes, compactedAtForSQL(m.compacted_at), m.id});
  if (!r) return base::Fail(base::Wrap(r.error(), "message.Update({})", m.id));
  // SQLite counts the rows matched, even if no value changed, so zero means that no message has
  // this id.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

MessageRepository::MessageRepository(std::shared_ptr<ConnectionPool> db,
                                     std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Looks at the members, as the parameters are empty after the moves.
  chat_internal::requirePools(db_, rdb_, "NewMessageRepository");
}

std::unique_ptr<MessageRepository> NewMessageRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<MessageRepository>(std::move(db), std::move(rdb));
}

base::Status MessageRepository::Create(const base::Context& ctx, const Message& m) {
  return Create(ctx, m, {m.content, m.tool_calls});
}

base::Status MessageRepository::Create(const base::Context& ctx, const Message& m,
                                       const MessageText& text) {
  return timedWrite(ctx, db_.get(), "storage.messages.create", "messages",
                    messageWriteAttrs(m, text), [&]() -> base::Status {
                      // Acquired inside the callback, so waiting for the connection is part of the
                      // work that `timedWrite` runs. The connection is held just for this one
                      // insert.
                      auto conn = db_->Acquire(ctx);
                      if (!conn) {
                        return base::Fail(base::Wrap(conn.error(), "message.Create({})", m.id));
                      }
                      return insertMessage(*conn, m, text);
                    });
}

base::Status MessageRepository::Update(const base::Context& ctx, const Message& m) {
  return Update(ctx, m, {m.content, m.tool_calls});
}

base::Status MessageRepository::Update(const base::Context& ctx, const Message& m,
                                       const MessageText& text) {
  return timedWrite(ctx, db_.get(), "storage.messages.update", "messages",
                    messageWriteAttrs(m, text), [&]() -> base::Status {
                      // As in `Create`, the wait for the connection falls inside the timed work.
                      // ErrNotFound from `updateMessage` passes through without a prefix.
                      auto conn = db_->Acquire(ctx);
                      if (!conn) {
                        return base::Fail(base::Wrap(conn.error(), "message.Update({})", m.id));
                      }
                      return updateMessage(*conn, m, text);
                    });
}

base::Result<Message> MessageRepository::GetByID(const base::Context& ctx, std::string_view id) {
  // Keeps three outcomes apart: an error, no row (nullopt), and a statement standing on its row.
  // The statement is moved out with its position, so `scanMessage` can read the row after the
  // lambda has ended.
  auto run = [&]() -> base::Result<std::optional<Statement>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx, std::string(kSelectMessage) + " WHERE m.id = ?", {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return std::optional<Statement>(std::move(st));
  };
  auto st = run();
  if (!st) return base::Fail(base::Wrap(st.error(), "message.GetByID({})", id));
  if (!*st) return base::Fail(ErrNotFound);
  auto m = scanMessage(**st);
  // A separate prefix, because here the row was found and only its compacted_at text could not be
  // read.
  if (!m) return base::Fail(base::Wrap(m.error(), "message.GetByID({}): scan compacted_at", id));
  return std::move(*m);
}

base::Result<std::vector<Message>> MessageRepository::ListByChat(const base::Context& ctx,
                                                                 std::string_view chat_id) {
  // Messages of one timestamp come in rowid order, the same order the history pages use. A chat
  // without messages, or an unknown chat, gives an empty list and no error.
  auto st = rdb_->Query(
      ctx,
      std::string(kSelectMessage) + " WHERE m.chat_id = ? ORDER BY m.timestamp ASC, m.rowid ASC",
      {chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "message.ListByChat({})", chat_id));
  return readMessages(*st, "message.ListByChat rows", "message.ListByChat parse compacted_at");
}

base::Result<int64_t> MessageRepository::CountByChat(const base::Context& ctx,
                                                     std::string_view chat_id) {
  auto run = [&]() -> base::Result<int64_t> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, "SELECT COUNT(*) FROM messages WHERE chat_id = ?", {chat_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    return row ? st.Int64(0) : 0;
  };
  auto n = run();
  if (!n) return base::Fail(base::Wrap(n.error(), "message.CountByChat({})", chat_id));
  return *n;
}

base::Result<bool> MessageRepository::HasByChat(const base::Context& ctx,
                                                std::string_view chat_id) {
  auto run = [&]() -> base::Result<bool> {
    // EXISTS can stop at the first matching row, where a count would have to go through all of the
    // chat's messages.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, "SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id = ?)", {chat_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    return row && st.Int64(0) != 0;
  };
  auto has = run();
  if (!has) return base::Fail(base::Wrap(has.error(), "message.HasByChat({})", chat_id));
  return *has;
}

base::Result<std::vector<Message>> MessageRepository::ListByChatUntilMessage(
    const base::Context& ctx, std::string_view chat_id, std::string_view message_id) {
  // Both reads on one connection. The cut is the target's (timestamp, rowid)
  // pair, not its timestamp alone: messages stored after the target in the
  // same second are not part of the history up to it.
  auto conn = rdb_->Acquire(ctx);
  if (!conn) {
    return base::Fail(base::Wrap(conn.error(), "message.ListByChatUntilMessage get target"));
  }
  auto target = [&]() -> base::Result<std::optional<Position>> {
    // Both ids must match, so a message that belongs to another chat ends in ErrNotFound, just
    // like an unknown one.
    VM_ASSIGN_OR_RETURN(
        Statement st,
        conn->Query("SELECT timestamp, rowid FROM messages WHERE id = ? AND chat_id = ?",
                    {message_id, chat_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return Position{st.Text(0), st.Int64(1)};
  }();
  if (!target) {
    return base::Fail(base::Wrap(target.error(), "message.ListByChatUntilMessage get target"));
  }
  if (!*target) return base::Fail(ErrNotFound);

  // The comparison includes the target itself. If rowids 7, 8 and 9 share one timestamp and 8 is
  // the target, 7 and 8 are returned and 9 is not.
  auto st = conn->Query(std::string(kSelectMessage) +
                            " WHERE m.chat_id = ? AND (m.timestamp, m.rowid) <= (?, ?)"
                            " ORDER BY m.timestamp ASC, m.rowid ASC",
                        {chat_id, (*target)->timestamp, (*target)->rowid});
  if (!st) {
    return base::Fail(
        base::Wrap(st.error(), "message.ListByChatUntilMessage({}, {})", chat_id, message_id));
  }
  return readMessages(*st, "message.ListByChatUntilMessage rows",
                      "message.ListByChatUntilMessage parse compacted_at");
}

base::Status MessageRepository::SetTurnDuration(const base::Context& ctx, std::string_view chat_id,
                                                std::string_view message_id, int64_t duration_ms) {
  // A negative duration is stored as 0, and the logged value is the stored one: -5 gives 0 in both
  // places.
  int64_t stored = duration_ms < 0 ? 0 : duration_ms;
  auto r = timedWrite(ctx, db_.get(), "storage.messages.set_turn_duration", "messages",
                      {log::Int("turn_duration_ms", stored)}, [&] {
                        return db_->Exec(ctx,
                                         "UPDATE messages SET turn_duration_ms = ? "
                                         "WHERE id = ? AND chat_id = ?",
                                         {stored, message_id, chat_id});
                      });
  if (!r) return base::Fail(base::Wrap(r.error(), "message.SetTurnDuration({})", message_id));
  // Also the result when the message exists but in a different chat, since the update asks for
  // both ids.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MessageRepository::Delete(const base::Context& ctx, std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM messages WHERE id = ?", {id});
  if (!r) return base::Fail(base::Wrap(r.error(), "message.Delete({})", id));
  // Deleting the same id a second time ends here, so callers that do not mind a missing message
  // have to accept ErrNotFound.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<std::string> MessageRepository::AssistantIDForTurn(const base::Context& ctx,
                                                                std::string_view chat_id,
                                                                std::string_view turn_id) {
  // Takes the newest assistant message of the turn. Equal timestamps are decided by the id's text
  // here, not by rowid as in the listings. Database errors are returned without a prefix.
  VM_ASSIGN_OR_RETURN(Statement st,
                      rdb_->Query(ctx,
                                  "SELECT id FROM messages WHERE chat_id = ? AND turn_id = ? AND "
                                  "role = 'assistant' ORDER BY timestamp DESC, id DESC LIMIT 1",
                                  {chat_id, turn_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  return st.Text(0);
}

base::Result<MessageHistoryPage> MessageRepository::ListByChatTurns(
    const base::Context& ctx, std::string_view chat_id, int turns,
    std::string_view before_message_id) {
  // Refused before a transaction is opened. The range also bounds the arithmetic below: `turns -
  // 1` is a valid index once enough boundaries were found, and the limit is at most 101.
  if (turns < 1 || turns > 100) {
    return base::Fail(base::Error::New("history turns must be between 1 and 100"));
  }
  // One read transaction: the cursor check, the boundaries and the payload
  // see one snapshot, so a message stored meanwhile is in all three or none.
  auto tx = rdb_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "message.ListByChatTurns begin"));

  // Stays empty when no message id is given; the page then starts at the chat's newest turn.
  std::optional<Position> cursor;
  if (!before_message_id.empty()) {
    auto found = [&]() -> base::Result<std::optional<Position>> {
      // VM_TURN_BOUNDARY contains one question mark, for the chat, so the message id is bound
      // first and the chat second.
      VM_ASSIGN_OR_RETURN(Statement st, tx->Query("SELECT m.timestamp, m.rowid FROM messages m "
                                                  "WHERE m.id = ? AND " VM_TURN_BOUNDARY("m"),
                                                  {before_message_id, chat_id}));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return std::nullopt;
      return Position{st.Text(0), st.Int64(1)};
    }();
    if (!found) return base::Fail(base::Wrap(found.error(), "message.ListByChatTurns cursor"));
    // Covers an unknown id, a message of another chat and one that does not open a turn, such as
    // an assistant's reply. Cutting at such a message could split a turn between pages.
    if (!*found) return base::Fail(ErrInvalidHistoryCursor);
    cursor = std::move(*found);
  }

  std::vector<MessageHistoryBoundary> boundaries;
  {
    std::string sql =
        "SELECT m.id, m.timestamp, m.rowid FROM messages m WHERE " VM_TURN_BOUNDARY("m");
    std::vector<Param> params{std::string(chat_id)};
    if (cursor) {
      // Strictly before the cursor, because the turn it opens was on the page that handed the
      // cursor out.
      sql += " AND (m.timestamp, m.rowid) < (?, ?)";
      params.emplace_back(cursor->timestamp);
      params.emplace_back(cursor->rowid);
    }
    sql += " ORDER BY m.timestamp DESC, m.rowid DESC LIMIT ?";
    // Asks for one boundary more than the page shows, which reveals whether older turns exist
    // without a second query.
    params.emplace_back(turns + 1);
    auto st = tx->Query(sql, params);
    if (!st) return base::Fail(base::Wrap(st.error(), "message.ListByChatTurns boundaries"));
    for (base::Status row : Rows(*st)) {
      if (!row) return base::Fail(base::Wrap(row.error(), "message.ListByChatTurns boundaries"));
      boundaries.push_back({st->Text(0), st->Text(1), st->Int64(2)});
    }
  }

  MessageHistoryPage page;
  std::optional<Position> lower;
  // Without a surplus boundary `lower` stays empty and the page reaches back to the chat's start,
  // so messages stored before the first user message are included as well.
  if (boundaries.size() > static_cast<size_t>(turns)) {
    // The list runs from newest to oldest. With turns = 2 and boundaries D, C, B the page starts
    // at C; B only proves that there is more. The next call passes C's id and begins its search
    // with B.
    const MessageHistoryBoundary& oldest = boundaries[turns - 1];
    page.has_more = true;
    page.next_before_message_id = oldest.id;
    lower = Position{oldest.timestamp, oldest.rowID};
  }

  // The cursor is the excluded upper end. On the first page it is empty, so the newest messages
  // are not cut off.
  auto [sql, params] = historyPayloadQuery(chat_id, lower, cursor);
  auto st = tx->Query(sql, params);
  if (!st) return base::Fail(base::Wrap(st.error(), "message.ListByChatTurns payloads"));
  VM_ASSIGN_OR_RETURN(page.messages, scanHistoryMessages(*st));
  *st = Statement();

  // The payload statement has just been replaced by an empty one, so it is no longer open when the
  // transaction ends.
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "message.ListByChatTurns commit"));
  }
  return page;
}

}  // namespace velmora::storage
