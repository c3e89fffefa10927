/*
 * Writes provider events and keeps one scratch pad per chat and user. Events are plain inserts;
 * pads are fetched by their key pair and written by a single insert-or-update statement. Writes go
 * through db_ and the pad lookup through rdb_. No call here retries or opens a transaction of its
 * own, so a database error goes straight back to the caller with the operation and the ids put in
 * front.
 */
#include "storage/chat_provider_event_repository.h"

#include "storage/chat_record_helpers.h"
#include "storage/errors.h"

namespace velmora::storage {

ChatProviderEventRepository::ChatProviderEventRepository(std::shared_ptr<ConnectionPool> db,
                                                         std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // The parameters are moved from by now, so the check has to look at the members.
  chat_internal::requirePools(db_, rdb_, "NewChatProviderEventRepository");
}

std::unique_ptr<ChatProviderEventRepository> NewChatProviderEventRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ChatProviderEventRepository>(std::move(db), std::move(rdb));
}

base::Status ChatProviderEventRepository::Create(const base::Context& ctx,
                                                 const ChatProviderEvent& e) {
  // Values are matched to columns by position, so the column list, the placeholders and the
  // parameters must change together. There is no conflict clause: a row the table refuses comes
  // back as an error.
  auto r = db_->Exec(ctx,
                     "INSERT INTO chat_provider_events (id, chat_id, message_id, event_type, "
                     "provider_type, provider_name, provider_model, process_id, acp_session_id, "
                     "metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {e.id, e.chat_id, e.message_id, e.event_type, e.provider_type, e.provider_name,
                      e.provider_model, e.process_id, e.acp_session_id, e.metadata, e.created_at});
  if (!r) return base::Fail(base::Wrap(r.error(), "chat_provider_event.Create({})", e.id));
  return base::Ok();
}

ChatScratchPadRepository::ChatScratchPadRepository(std::shared_ptr<ConnectionPool> db,
                                                   std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  chat_internal::requirePools(db_, rdb_, "NewChatScratchPadRepository");
}

std::unique_ptr<ChatScratchPadRepository> NewChatScratchPadRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ChatScratchPadRepository>(std::move(db), std::move(rdb));
}

base::Result<ChatScratchPad> ChatScratchPadRepository::GetByChatIDAndUserID(
    const base::Context& ctx, std::string_view chat_id, std::string_view user_id) {
  // The optional inside the result keeps "no row" apart from a failed query. A failure is wrapped
  // with both ids, while a missing pad is returned as plain ErrNotFound.
  auto run = [&]() -> base::Result<std::optional<ChatScratchPad>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT chat_id, user_id, content, created_at, updated_at "
                                    "FROM chat_scratch_pads WHERE chat_id = ? AND user_id = ?",
                                    {chat_id, user_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    // Filled by position: the SELECT order must follow the struct's field order. All five are
    // strings, so a swap would still compile.
    return ChatScratchPad{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
  };
  auto got = run();
  if (!got) {
    return base::Fail(
        base::Wrap(got.error(), "chatScratchPad.GetByChatIDAndUserID({}, {})", chat_id, user_id));
  }
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Status ChatScratchPadRepository::Upsert(const base::Context& ctx, const ChatScratchPad& pad) {
  // excluded is the row that could not be inserted. created_at is left out of the SET list, so the
  // first value survives later writes. The conflict target covers the key pair only; a failed
  // table check is still an error and leaves the old pad in place.
  auto r = db_->Exec(ctx,
                     "INSERT INTO chat_scratch_pads (chat_id, user_id, content, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(chat_id, user_id) DO UPDATE "
                     "SET content = excluded.content, updated_at = excluded.updated_at",
                     {pad.chat_id, pad.user_id, pad.content, pad.created_at, pad.updated_at});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "chatScratchPad.Upsert({}/{})", pad.chat_id, pad.user_id));
  }
  return base::Ok();
}

}  // namespace velmora::storage
