// Chat history pages and retained tool details: the rules both stores share.
//
// A history page is a number of turns of one chat, newest first, continued
// through an opaque cursor. The cursor is the compact JSON
// {"v":1,"chat":<chat id>,"before":<message id>} in unpadded base64url, at
// most 2048 characters; every malformed or foreign cursor is the one
// pagination error, never a storage failure.
//
//   std::string next = encodeChatHistoryCursor("chat_1", "msg_9");
//   VM_ASSIGN_OR_RETURN(std::string before, decodeChatHistoryCursor("chat_1", next));
//
//   VM_ASSIGN_OR_RETURN(ChatToolDetails d, retainedToolDetails(message.parts, "call_1"));
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// Bad history options or a cursor that does not belong to the chat.
inline const base::Error ErrInvalidHistoryPagination =
    base::Error::New("invalid history pagination");

inline constexpr size_t kMaxChatHistoryCursorLength = 2048;
inline constexpr int kMaxChatHistoryTurns = 100;

std::string encodeChatHistoryCursor(const std::string& chat_id, const std::string& before_id);
// The "before" message id; "" for an empty cursor. Anything else that is not
// a cursor of exactly this chat is ErrInvalidHistoryPagination.
base::Result<std::string> decodeChatHistoryCursor(const std::string& chat_id,
                                                  std::string_view cursor);

// The page of `messages` (any order) ending before the opening user message
// `before_id` ("" for the newest page): the `turns` newest turns whose
// opening lies in the window, every message of those turns, and the messages
// without a turn id inside the window. A turn opens at its earliest user
// message, or at a user message without a turn id. ErrInvalidHistoryPagination
// when `before_id` opens no turn.
struct ChatHistoryPage {
  std::vector<Message> messages;  // oldest first
  ChatHistory history;
};
base::Result<ChatHistoryPage> chatHistoryPageOf(const std::string& chat_id,
                                                std::vector<Message> messages, int turns,
                                                const std::string& before_id);

// The stored tool call and (when one answers it) its result, as raw JSON.
struct ChatToolDetails {
  std::string tool_call;    // "toolCall": the stored object, as stored
  std::string tool_result;  // "toolResult", omitted when empty
};
// {"toolCall":...,"toolResult":...} with the raw members spliced in.
std::string chatToolDetailsJSON(const ChatToolDetails& details);

// The last tool call part with that id and the last result part answering
// it. No parts, or no such call: ErrNotFound; parts that are not an array of
// objects: a decoding error.
base::Result<ChatToolDetails> retainedToolDetails(const std::optional<std::string>& parts,
                                                  const std::string& tool_call_id);

// The tool-details read of a store: the assistant message `message_id` of
// the chat, and its tool call. Missing message, another role or chat, or no
// such call: ErrNotFound.
class ChatToolDetailsStore {
 public:
  virtual ~ChatToolDetailsStore() = default;
  virtual base::Result<ChatToolDetails> GetChatToolDetails(const base::Context& ctx,
                                                           const std::string& chat_id,
                                                           const std::string& message_id,
                                                           const std::string& tool_call_id) = 0;
};

}  // namespace velmora::api
