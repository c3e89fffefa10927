/*
 * Stores and reads chats through two pools: statements that change a row go to db_, reads go to
 * rdb_. Whole rows come back through readOne or readList, and both hand the current row to
 * scanChat, which depends on the column order of VM_CHAT_COLUMNS. The single-row updates put their
 * condition on archived_at into the WHERE clause, so no read is needed first: checkUpdate turns an
 * affected count of zero into ErrNotFound. Archiving is only a value in archived_at, so each query
 * that wants live chats must filter on it itself.
 */
#include "storage/chat_repository.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "base/time_text.h"
#include "storage/chat_record_helpers.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

using chat_internal::timedWrite;

// The argument is a string literal pasted before every column: "" gives "id", "c." gives "c.id",
// which the join needs because sessions has an id too. scanChat reads by position, so a column
// added, removed or moved here must change there in the same way. COALESCE makes a NULL fork_depth
// read as 0. The acp_picks column is not in the list, so a Chat never carries it.
#define VM_CHAT_COLUMNS(p)                                                                         \
  p "id, " p "session_id, " p "name, " p "provider_type, " p "provider_name, " p "model, " p       \
    "last_completed_message_id, " p "last_completed_provider_type, " p                             \
    "last_completed_provider_name, " p "last_completed_provider_model, " p "last_completed_at, " p \
    "last_completed_acp_session_id, " p "workflow_instance_id, " p "agent_name, " p "kind, " p     \
    "workflow_transport, " p "forked_from_id, " p "forked_at_message_id, COALESCE(" p              \
    "fork_depth, 0), " p "created_at, " p "updated_at, " p "archived_at"

// Stops before any WHERE, so each caller adds its own condition, including the one on archived_at.
constexpr std::string_view kSelectChat = "SELECT " VM_CHAT_COLUMNS("") " FROM chats";
// Already contains a WHERE with one placeholder, so callers continue it with " AND ..." and bind
// the workspace id. The inner join also drops chats whose session row is missing.
constexpr std::string_view kWorkspaceJoin =
    "SELECT " VM_CHAT_COLUMNS("c.") " FROM chats c JOIN sessions s ON c.session_id = s.id"
    " WHERE s.workspace_id = ? AND s.deleted_at IS NULL";

// The statement must stand on a row, so Step or the Rows loop comes first. The indexes follow
// VM_CHAT_COLUMNS from 0 (id) to 21 (archived_at). OptText is used for the optional fields, so
// that NULL stays distinct from an empty text.
Chat scanChat(const Statement& st) {
  Chat c;
  c.id = st.Text(0);
  c.session_id = st.Text(1);
  c.name = st.Text(2);
  c.provider_type = st.Text(3);
  c.provider_name = st.Text(4);
  c.model = st.OptText(5);
  c.last_completed_message_id = st.OptText(6);
  c.last_completed_provider_type = st.Text(7);
  c.last_completed_provider_name = st.Text(8);
  c.last_completed_provider_model = st.OptText(9);
  c.last_completed_at = st.OptText(10);
  c.last_completed_acp_session_id = st.OptText(11);
  c.workflow_instance_id = st.OptText(12);
  c.agent_name = st.OptText(13);
  c.kind = st.Text(14);
  c.workflow_transport = st.OptText(15);
  c.forked_from_id = st.OptText(16);
  c.forked_at_message_id = st.OptText(17);
  // Index 18 is the COALESCE expression, so this value is a number even when the stored depth is
  // NULL.
  c.fork_depth = st.Int64(18);
  c.created_at = st.Text(19);
  c.updated_at = st.Text(20);
  c.archived_at = st.OptText(21);
  return c;
}

// Keeps three outcomes apart: an error, an empty optional for no row, and a chat. Errors go up
// without a prefix because the caller adds its own method name and id. Only the first row is
// looked at, so the query should match one row at most.
base::Result<std::optional<Chat>> readOne(const base::Context& ctx, ConnectionPool& pool,
                                          std::string_view sql, std::string_view id) {
  VM_ASSIGN_OR_RETURN(Statement st, pool.Query(ctx, sql, {id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::nullopt;
  return scanChat(st);
}

// `op` serves only the error text. A query that fails to start names the operation and its
// argument; a failure while stepping names "chat.<op> rows" and drops the chats gathered so far,
// so a caller never gets a partial list. No match is an empty vector, not ErrNotFound.
base::Result<std::vector<Chat>> readList(const base::Context& ctx, ConnectionPool& pool,
                                         std::string_view op, std::string_view sql,
                                         std::string_view arg) {
  auto st = pool.Query(ctx, sql, {arg});
  if (!st) return base::Fail(base::Wrap(st.error(), "chat.{}({})", op, arg));
  std::vector<Chat> out;
  // The loop advances the same statement that scanChat reads, so each row has to be copied out
  // before the next turn.
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "chat.{} rows", op));
    out.push_back(scanChat(*st));
  }
  return out;
}

// COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the 0 for a
// missing row is only a fallback. As in readOne, the caller wraps the error.
base::Result<int64_t> readCount(const base::Context& ctx, ConnectionPool& pool,
                                std::string_view sql, std::string_view arg) {
  VM_ASSIGN_OR_RETURN(Statement st, pool.Query(ctx, sql, {arg}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int64(0) : 0;
}

// One single-row UPDATE: its failure is "chat.<op>(<id>): <cause>" and no
// changed row is ErrNotFound.
base::Status checkUpdate(const base::Result<ExecResult>& r, std::string_view op,
                         std::string_view id) {
  if (!r) return base::Fail(base::Wrap(r.error(), "chat.{}({})", op, id));
  // Zero rows means the WHERE matched nothing: the id is unknown or the chat is in the wrong
  // archive state, and the two are not told apart. SQLite counts a matched row even when the new
  // value equals the old one, so repeating an update still succeeds.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace

ChatRepository::ChatRepository(std::shared_ptr<ConnectionPool> db,
                               std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // The check looks at the members, because the parameters have been moved from by now and would
  // be null.
  chat_internal::requirePools(db_, rdb_, "NewChatRepository");
}

std::unique_ptr<ChatRepository> NewChatRepository(std::shared_ptr<ConnectionPool> db,
                                                  std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ChatRepository>(std::move(db), std::move(rdb));
}

// Runs without timedWrite, so an insert is neither counted in the write gauge nor observed as a
// slow write.
base::Status ChatRepository::Create(const base::Context& ctx, Chat& c) {
  // Changed in the caller's record before the insert, so the default stays there even if the
  // insert fails.
  if (c.kind.empty()) c.kind = "regular";
  // Refers to one of the two fields without a copy. With the fallback, a new chat takes its place
  // in the lists by creation time.
  const std::string& updated_at = c.updated_at.empty() ? c.created_at : c.updated_at;
  // Columns, placeholders and values are three parallel lists of 22; a new column has to enter all
  // of them at the same position. archived_at is stored as given, so a record that carries one is
  // created already archived. acp_picks is not set here.
  auto r = db_->Exec(
      ctx,
      "INSERT INTO chats (id, session_id, name, provider_type, provider_name, model, "
      "last_completed_message_id, last_completed_provider_type, last_completed_provider_name, "
      "last_completed_provider_model, last_completed_at, last_completed_acp_session_id, "
      "workflow_instance_id, agent_name, kind, workflow_transport, forked_from_id, "
      "forked_at_message_id, fork_depth, created_at, updated_at, archived_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.id,
       c.session_id,
       c.name,
       c.provider_type,
       c.provider_name,
       c.model,
       c.last_completed_message_id,
       c.last_completed_provider_type,
       c.last_completed_provider_name,
       c.last_completed_provider_model,
       c.last_completed_at,
       c.last_completed_acp_session_id,
       c.workflow_instance_id,
       c.agent_name,
       c.kind,
       c.workflow_transport,
       c.forked_from_id,
       c.forked_at_message_id,
       c.fork_depth,
       c.created_at,
       updated_at,
       c.archived_at});
  if (!r) return base::Fail(base::Wrap(r.error(), "chat.Create({})", c.id));
  return base::Ok();
}

base::Result<Chat> ChatRepository::GetByID(const base::Context& ctx, std::string_view id) {
  auto got =
      readOne(ctx, *rdb_, std::string(kSelectChat) + " WHERE id = ? AND archived_at IS NULL", id);
  // `got` nests an optional in a result: the first test is for a failed read, the next for a
  // missing row. ErrNotFound is returned without a wrapper.
  if (!got) return base::Fail(base::Wrap(got.error(), "chat.GetByID({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<Chat> ChatRepository::GetByIDIncludingArchived(const base::Context& ctx,
                                                            std::string_view id) {
  auto got = readOne(ctx, *rdb_, std::string(kSelectChat) + " WHERE id = ?", id);
  if (!got) return base::Fail(base::Wrap(got.error(), "chat.GetByIDIncludingArchived({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<Chat>> ChatRepository::ListBySession(const base::Context& ctx,
                                                              std::string_view session_id) {
  return readList(ctx, *rdb_, "ListBySession",
                  std::string(kSelectChat) +
                      " WHERE session_id = ? AND archived_at IS NULL ORDER BY updated_at DESC",
                  session_id);
}

// Has the same filter as ListBySession, so it also counts live chats of a soft-deleted session.
base::Result<int64_t> ChatRepository::CountBySession(const base::Context& ctx,
                                                     std::string_view session_id) {
  auto n = readCount(ctx, *rdb_,
                     "SELECT COUNT(*) FROM chats WHERE session_id = ? AND archived_at IS NULL",
                     session_id);
  if (!n) return base::Fail(base::Wrap(n.error(), "chat.CountBySession({})", session_id));
  return *n;
}

base::Result<std::vector<Chat>> ChatRepository::ListByWorkspace(const base::Context& ctx,
                                                                std::string_view workspace_id) {
  return readList(
      ctx, *rdb_, "ListByWorkspace",
      std::string(kWorkspaceJoin) + " AND c.archived_at IS NULL ORDER BY c.updated_at DESC",
      workspace_id);
}

// Chats of a soft-deleted session appear neither here nor in ListByWorkspace, since both build on
// the same join.
base::Result<std::vector<Chat>> ChatRepository::ListArchivedByWorkspace(
    const base::Context& ctx, std::string_view workspace_id) {
  return readList(
      ctx, *rdb_, "ListArchivedByWorkspace",
      std::string(kWorkspaceJoin) + " AND c.archived_at IS NOT NULL ORDER BY c.archived_at DESC",
      workspace_id);
}

// The given time is stored without comparing it to the old one, so an earlier time moves the chat
// down in the lists. The lambda may capture by reference because timedWrite calls it before
// returning; this holds for the other timed updates as well.
base::Status ChatRepository::TouchUpdatedAt(const base::Context& ctx, std::string_view id,
                                            std::string_view updated_at) {
  auto r = timedWrite(ctx, db_.get(), "storage.chats.touch_updated_at", "chats", {}, [&] {
    return db_->Exec(ctx, "UPDATE chats SET updated_at = ? WHERE id = ? AND archived_at IS NULL",
                     {updated_at, id});
  });
  return checkUpdate(r, "TouchUpdatedAt", id);
}

// Leaves updated_at alone, so a rename does not reorder the lists.
base::Status ChatRepository::Update(const base::Context& ctx, const Chat& chat) {
  auto r = timedWrite(ctx, db_.get(), "storage.chats.update_title", "chats", {}, [&] {
    return db_->Exec(ctx, "UPDATE chats SET name = ? WHERE id = ? AND archived_at IS NULL",
                     {chat.name, chat.id});
  });
  return checkUpdate(r, "Update", chat.id);
}

// Replaces the three columns together: without a model the old one is cleared, not kept for the
// new provider. The last_completed_* columns still describe the provider of the last checkpoint.
// Type and name are also passed as log attributes of the timed write.
base::Status ChatRepository::UpdateProvider(const base::Context& ctx, std::string_view id,
                                            std::string_view provider_type,
                                            std::string_view provider_name,
                                            const std::optional<std::string>& model) {
  auto r = timedWrite(
      ctx, db_.get(), "storage.chats.update_provider", "chats",
      {log::String("provider_type", provider_type), log::String("provider_name", provider_name)},
      [&] {
        return db_->Exec(ctx,
                         "UPDATE chats SET provider_type = ?, provider_name = ?, model = ? "
                         "WHERE id = ? AND archived_at IS NULL",
                         {provider_type, provider_name, model, id});
      });
  return checkUpdate(r, "UpdateProvider", id);
}

base::Status ChatRepository::UpdateResumeCheckpoint(
    const base::Context& ctx, std::string_view id, const std::optional<std::string>& message_id,
    std::string_view provider_type, std::string_view provider_name,
    const std::optional<std::string>& provider_model,
    const std::optional<std::string>& completed_at,
    const std::optional<std::string>& acp_session_id, bool keep_acp_session) {
  auto r = timedWrite(
      ctx, db_.get(), "storage.chats.update_resume_checkpoint", "chats",
      {log::String("provider_type", provider_type), log::String("provider_name", provider_name)},
      [&] {
        // Both statements take the same seven parameters in the same order, so one list serves
        // either; keep that when editing one of them. They differ only in the session column. With
        // "sess-1" stored and no session given, COALESCE(NULL, stored) leaves "sess-1", while the
        // plain form writes NULL. A given session replaces the stored one in both.
        return db_->Exec(
            ctx,
            keep_acp_session
                ? "UPDATE chats SET last_completed_message_id = ?, last_completed_provider_type = "
                  "?, "
                  "last_completed_provider_name = ?, last_completed_provider_model = ?, "
                  "last_completed_at = ?, "
                  "last_completed_acp_session_id = COALESCE(?, last_completed_acp_session_id) "
                  "WHERE id = ? AND archived_at IS NULL"
                : "UPDATE chats SET last_completed_message_id = ?, last_completed_provider_type = "
                  "?, "
                  "last_completed_provider_name = ?, last_completed_provider_model = ?, "
                  "last_completed_at = ?, last_completed_acp_session_id = ? "
                  "WHERE id = ? AND archived_at IS NULL",
            {message_id, provider_type, provider_name, provider_model, completed_at, acp_session_id,
             id});
      });
  return checkUpdate(r, "UpdateResumeCheckpoint", id);
}

// Needs its own query because acp_picks is not among the columns scanChat reads. Starting the
// query and stepping it can each fail, and both failures get the same prefix.
base::Result<std::string> ChatRepository::GetACPPicks(const base::Context& ctx,
                                                      std::string_view id) {
  auto st =
      rdb_->Query(ctx, "SELECT acp_picks FROM chats WHERE id = ? AND archived_at IS NULL", {id});
  if (!st) return base::Fail(base::Wrap(st.error(), "chat.GetACPPicks({})", id));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "chat.GetACPPicks({})", id));
  if (!*row) return base::Fail(ErrNotFound);
  return st->Text(0);
}

// The text is stored as given; nothing here parses or checks it.
base::Status ChatRepository::UpdateACPPicks(const base::Context& ctx, std::string_view id,
                                            const std::string& picks) {
  auto r = timedWrite(ctx, db_.get(), "storage.chats.update_acp_picks", "chats", {}, [&] {
    return db_->Exec(ctx, "UPDATE chats SET acp_picks = ? WHERE id = ? AND archived_at IS NULL",
                     {picks, id});
  });
  return checkUpdate(r, "UpdateACPPicks", id);
}

// Takes a plain string, so it cannot write NULL; clearing the session goes through
// UpdateResumeCheckpoint without keep_acp_session.
base::Status ChatRepository::UpdateResumeACPSession(const base::Context& ctx, std::string_view id,
                                                    const std::string& acp_session_id) {
  auto r = timedWrite(ctx, db_.get(), "storage.chats.update_resume_acp_session", "chats", {}, [&] {
    return db_->Exec(ctx,
                     "UPDATE chats SET last_completed_acp_session_id = ? "
                     "WHERE id = ? AND archived_at IS NULL",
                     {acp_session_id, id});
  });
  return checkUpdate(r, "UpdateResumeACPSession", id);
}

// An absent transport stores NULL. workflow_instance_id is not changed with it.
base::Status ChatRepository::UpdateWorkflowTransport(const base::Context& ctx, std::string_view id,
                                                     const std::optional<std::string>& transport) {
  auto r = timedWrite(ctx, db_.get(), "storage.chats.update_workflow_transport", "chats", {}, [&] {
    return db_->Exec(ctx,
                     "UPDATE chats SET workflow_transport = ? WHERE id = ? AND archived_at IS NULL",
                     {transport, id});
  });
  return checkUpdate(r, "UpdateWorkflowTransport", id);
}

// Marks this one row only: forks of the chat stay live, and GetForks still finds them by its id.
base::Status ChatRepository::Delete(const base::Context& ctx, std::string_view id) {
  std::string now = base::FormatTimeText(std::chrono::system_clock::now());
  auto r = db_->Exec(ctx, "UPDATE chats SET archived_at = ? WHERE id = ? AND archived_at IS NULL",
                     {now, id});
  return checkUpdate(r, "Delete", id);
}

// The IS NOT NULL condition is what makes restoring a live chat ErrNotFound instead of a silent
// success. The archive time is lost.
base::Status ChatRepository::RestoreByID(const base::Context& ctx, std::string_view id) {
  auto r = db_->Exec(
      ctx, "UPDATE chats SET archived_at = NULL WHERE id = ? AND archived_at IS NOT NULL", {id});
  return checkUpdate(r, "RestoreByID", id);
}

// Filters on the archive state of the forks, not of the source, which is never looked up: an
// unknown id gives an empty list. Only direct forks match, not forks of forks.
base::Result<std::vector<Chat>> ChatRepository::GetForks(const base::Context& ctx,
                                                         std::string_view id) {
  return readList(ctx, *rdb_, "GetForks",
                  std::string(kSelectChat) +
                      " WHERE forked_from_id = ? AND archived_at IS NULL ORDER BY created_at ASC",
                  id);
}

base::Result<int64_t> ChatRepository::CountForks(const base::Context& ctx, std::string_view id) {
  auto n =
      readCount(ctx, *rdb_,
                "SELECT COUNT(*) FROM chats WHERE forked_from_id = ? AND archived_at IS NULL", id);
  if (!n) return base::Fail(base::Wrap(n.error(), "chat.CountForks({})", id));
  return *n;
}

// Every id is first entered with 0 and then overwritten by the query, because GROUP BY returns no
// row for a chat without forks. For {" src", "src", "", "f1"} with two live forks of src, one
// query runs for src and f1, and the result is src 2, f1 0.
base::Result<std::map<std::string, int64_t>> ChatRepository::CountForksByChatIDs(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  std::map<std::string, int64_t> counts;
  std::vector<std::string> unique;
  for (const std::string& raw : ids) {
    std::string id(base::TrimSpace(raw));
    // The result map doubles as the set of ids already seen, so trimming has to come before this
    // test.
    if (id.empty() || counts.contains(id)) continue;
    // Must stay ahead of the push_back, which moves the text out of `id`.
    counts.emplace(id, 0);
    unique.push_back(std::move(id));
  }
  if (unique.empty()) return counts;

  // The whole list is read on one connection; each batch stays under the
  // variable limit however large the workspace.
  auto conn = rdb_->Acquire(ctx);
  if (!conn) {
    return base::Fail(base::Wrap(conn.error(), "chat.CountForksByChatIDs({} ids)", unique.size()));
  }
  // For 2501 ids, `begin` runs 0, 500, ... 2500: five batches of 500 and a last one of 1. Since
  // begin is below the size, n is at least 1 and the IN list is never empty.
  for (size_t begin = 0; begin < unique.size(); begin += chat_internal::kMaxInListIDs) {
    size_t n = std::min(chat_internal::kMaxInListIDs, unique.size() - begin);
    std::vector<Param> params(unique.begin() + begin, unique.begin() + begin + n);
    std::string sql =
        "SELECT forked_from_id, COUNT(*) FROM chats WHERE archived_at IS NULL AND "
        "forked_from_id IN (" +
        Placeholders(n) + ") GROUP BY forked_from_id";
    auto st = conn->Query(sql, params);
    if (!st) {
      return base::Fail(base::Wrap(st.error(), "chat.CountForksByChatIDs({} ids)", unique.size()));
    }
    for (base::Status row : Rows(*st)) {
      if (!row) return base::Fail(base::Wrap(row.error(), "chat.CountForksByChatIDs rows"));
      // Assigning is enough, with no adding up: the ids are distinct, so all forks of one id are
      // counted within a single batch.
      counts[st->Text(0)] = st->Int64(1);
    }
  }
  return counts;
}

}  // namespace velmora::storage
