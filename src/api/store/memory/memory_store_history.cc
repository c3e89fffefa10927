// History pages and tool details of the in-memory store.
#include <utility>

#include "api/store/chat_history.h"
#include "api/store/errors.h"
#include "api/store/memory/memory_store.h"

namespace velmora::api {

base::Result<Chat> MemoryStore::GetChatHistory(const base::Context&, const std::string& chat_id,
                                               int turns, const std::string& before) {
  // The cursor is decoded before the turn count is checked, and both before the chat is looked up,
  // so a bad page request fails the same way whether or not the chat exists.
  VM_ASSIGN_OR_RETURN(std::string before_id, decodeChatHistoryCursor(chat_id, before));
  if (turns < 1 || turns > kMaxChatHistoryTurns) return base::Fail(ErrInvalidHistoryPagination);
  std::optional<Chat> chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  // The messages are moved into the pager, so the chat's own list must not be read again until the
  // page's messages are put back below.
  VM_ASSIGN_OR_RETURN(ChatHistoryPage page,
                      chatHistoryPageOf(chat_id, std::move(chat->messages), turns, before_id));
  chat->messages = std::move(page.messages);
  chat->history = std::move(page.history);
  return std::move(*chat);
}

base::Result<api::ChatToolDetails> MemoryStore::GetChatToolDetails(
    const base::Context&, const std::string& chat_id, const std::string& message_id,
    const std::string& tool_call_id) {
  std::optional<Chat> chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  for (const Message& m : chat->messages) {
    // Both id and role must match; a user message with this id ends in ErrNotFound.
    if (m.id == message_id && m.role == "assistant")
      return retainedToolDetails(m.parts, tool_call_id);
  }
  return base::Fail(ErrNotFound);
}

}  // namespace velmora::api
