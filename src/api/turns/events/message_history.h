// Stored messages as model context: the plain-text form of a message's parts
// (serializePartsForContext), the history of a direct-model turn
// (buildMessageHistory), a new chat's title (generateChatTitle), and the
// conversion of an agent's tool-call content into content blocks.
//
//   std::string text = serializePartsForContext(msg);   // "Tool used: Read; ...\n"
//   std::string title = generateChatTitle(prompt);      // at most 60 bytes + "…"
//   VM_ASSIGN_OR_RETURN(auto history, buildMessageHistory(chat.id, chat.messages, prompt,
//                                                         current, user_msg, resolver));
//
// Texts cut at byte counts (thinking 500, tool results 300, titles 60) are
// cut on a character boundary, so a cut never leaves broken UTF-8 behind.
//
// Thread-safety: pure functions; `resolve_attachments` must be safe to call
// from the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/records.h"
#include "base/error.h"
#include "chatpayload/block.h"
#include "runnerproto/turn.h"

namespace velmora::api {

// One "[attached file: <identity> (<name>, <mime>)]" line per attachment
// with a non-blank identity (artifact id, else path, else name), after the
// trimmed text and a blank line; `text` unchanged without such lines.
std::string appendAttachmentFooters(const std::string& text,
                                    const std::vector<AttachmentMetadata>& attachments);

// The plain-text form of one stored message for model context.
std::string serializePartsForContext(const Message& message);

// The initial title of a chat from its first prompt; "New Chat" for a blank one.
std::string generateChatTitle(std::string_view prompt);

// The image attachments of a stored message that can still be replayed.
using ResolveAttachmentsForLLM =
    std::function<base::Result<std::vector<runnerproto::LLMAttachment>>(
        const std::string& chat_id, const std::vector<AttachmentMetadata>& attachments)>;

// The history of a direct-model turn: every stored message but "info" ones,
// then the current request (role of `user_message`, `prompt`, `current`)
// unless the last stored message already is that request (same role and
// content).
// Fails with the resolver's error.
base::Result<std::vector<runnerproto::LLMMessage>> buildMessageHistory(
    const std::string& chat_id, const std::vector<Message>& stored, const std::string& prompt,
    const std::vector<runnerproto::LLMAttachment>& current, const Message& user_message,
    const ResolveAttachmentsForLLM& resolve_attachments);

// One content item of an agent's tool call.
struct ToolCallContent {
  std::string type;
  std::string content;  // raw JSON; empty when absent
  std::string path;
  std::string old_text;
  std::string new_text;
  std::string terminal_id;
};

// Absent in, absent out; otherwise the converted and compacted blocks.
std::optional<std::vector<chatpayload::Block>> convertToolContent(
    const std::optional<std::vector<ToolCallContent>>& items);
std::optional<chatpayload::Block> convertSingleContent(const ToolCallContent& item);
std::optional<chatpayload::Block> convertContentWrapper(const ToolCallContent& item);
chatpayload::Block convertUnknown(const ToolCallContent& item);
// (type, text) of a raw content block; ("text", raw) when it is neither an
// object with a type nor a JSON string.
std::pair<std::string, std::string> parseContentBlock(std::string_view raw);
std::string extractTextFromRaw(std::string_view raw);

}  // namespace velmora::api
