// History pages and tool details of the SQLite store.
#include <utility>

#include "api/store/chat_history.h"
#include "api/store/errors.h"
#include "api/store/message_rows.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_chat_rows.h"
#include "storage/chat_repository.h"
#include "storage/errors.h"
#include "storage/message_repository.h"

namespace velmora::api {

// The page and its cursor are counted in turns, not messages. A cursor comes back from storage
// with the page and is encoded together with the chat id, so decoding needs the same chat id
// again.
base::Result<Chat> SQLiteStore::GetChatHistory(const base::Context& ctx, const std::string& chat_id,
                                               int turns, const std::string& before) {
  // The cursor first: a bad one is a client error even for a missing chat.
  VM_ASSIGN_OR_RETURN(std::string before_id, decodeChatHistoryCursor(chat_id, before));
  auto row = chats_->GetByID(ctx, chat_id);
  if (!row) return base::Fail(chat_rows::mapNotFound(row.error()));
  auto page = messages_->ListByChatTurns(ctx, chat_id, turns, before_id);
  if (!page) {
    // A cursor can decode well and still be refused by storage; both end as a pagination error for
    // the client instead of a plain storage failure.
    if (base::Is(page.error(), storage::ErrInvalidHistoryCursor)) {
      return base::Fail(ErrInvalidHistoryPagination);
    }
    return base::Fail(page.error());
  }
  std::vector<Message> messages;
  messages.reserve(page->messages.size());
  for (auto& m : page->messages) messages.push_back(storageMessageToAPI(std::move(m)));
  Chat chat;
  static_cast<ChatMeta&>(chat) = chat_rows::storageChatToMeta(*row);
  // The projection may drop info messages, so a page can hold fewer messages than storage
  // returned. has_more and the next cursor are taken from the storage page and are not affected.
  chat.messages = projectRuntimeInfoMessages(ctx, chat_id, std::move(messages));
  ChatHistory history{.has_more = page->has_more};
  if (page->has_more) {
    history.next_cursor = encodeChatHistoryCursor(chat_id, page->next_before_message_id);
  }
  chat.history = std::move(history);
  return chat;
}

base::Result<api::ChatToolDetails> SQLiteStore::GetChatToolDetails(
    const base::Context& ctx, const std::string& chat_id, const std::string& message_id,
    const std::string& tool_call_id) {
  // The chat row itself is not read: the route has authorised the chat.
  auto row = messages_->GetByID(ctx, message_id);
  if (!row) {
    if (base::Is(row.error(), storage::ErrNotFound)) return base::Fail(ErrNotFound);
    return base::Fail(row.error());
  }
  // A message of another chat or a non-assistant one gets the same answer as an unknown id.
  if (row->chat_id != chat_id || row->role != "assistant") return base::Fail(ErrNotFound);
  return retainedToolDetails(storageMessageToAPI(*row).parts, tool_call_id);
}

}  // namespace velmora::api
