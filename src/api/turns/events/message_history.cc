/*
 * Flattens stored messages into plain text for a model, cuts a title out of a prompt and maps
 * tool-call content items to typed blocks. buildMessageHistory passes each message it keeps
 * through serializePartsForContext, which falls back on the message's plain content when its parts
 * print nothing and ends with the attachment lines. On the other path convertToolContent hands
 * each item to convertSingleContent, which picks a converter by the item's type, and the blocks
 * then go through CompactBlocks. No function here keeps state between calls.
 */
#include "api/turns/events/message_history.h"

#include <nlohmann/json.hpp>

#include "api/turns/events/message_accumulator.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "chatpayload/compaction.h"

namespace velmora::api {
namespace {

// These limits count bytes, not characters, and the marker that appendCut adds comes on top of
// them.
constexpr size_t kThinkingContextBytes = 500;
constexpr size_t kToolResultContextBytes = 300;
constexpr size_t kTitleBytes = 60;
// A title is cut at a space only past this byte index; an earlier space would leave too short a
// title.
constexpr size_t kTitleMinWordCut = 20;

// The marker depends on the full size, not on where the cut fell: 299 bytes followed by a two-byte
// character give 299 bytes plus the marker for a limit of 300.
void appendCut(std::string& out, const std::string& text, size_t max) {
  out += base::TruncateUTF8(text, max);
  if (text.size() > max) out += "... [truncated]";
}

// The first non-empty location URI wins over the first non-empty content path. The result is empty
// when there is neither, and the caller then leaves out the target.
std::string toolCallTarget(const MessagePartToolCall& call) {
  std::string target;
  for (const auto& b : call.content) {
    if (!b.path.empty()) {
      target = b.path;
      break;
    }
  }
  for (const auto& l : call.locations) {
    if (!l.uri.empty()) return l.uri;
  }
  return target;
}

}  // namespace

std::string appendAttachmentFooters(const std::string& text,
                                    const std::vector<AttachmentMetadata>& attachments) {
  std::vector<std::string> lines;
  for (const auto& a : attachments) {
    std::string identity = base::Trimmed(a.artifact_id.value_or(""));
    if (identity.empty()) identity = base::Trimmed(a.path.value_or(""));
    if (identity.empty()) identity = base::Trimmed(a.name);
    if (identity.empty()) continue;
    std::string name = base::Trimmed(a.name);
    std::string mime = base::Trimmed(a.mime_type);
    lines.push_back(fmt::format("[attached file: {} ({}, {})]", identity,
                                name.empty() ? "attachment" : name,
                                mime.empty() ? "application/octet-stream" : mime));
  }
  if (lines.empty()) return text;
  std::string joined = base::JoinStrings(lines, "\n");
  std::string trimmed = base::Trimmed(text);
  // Blank text gives the lines alone, without a blank line in front.
  if (trimmed.empty()) return joined;
  return trimmed + "\n\n" + joined;
}

// Walks the parts in order and lets each known type append its own form; a part of another type
// adds nothing. Parts that can't be decoded are no error, they leave `out` empty and lead to the
// fallback at the end.
std::string serializePartsForContext(const Message& message) {
  std::string out;
  if (message.parts) {
    auto parts = ParseMessageParts(*message.parts);
    if (parts) {
      for (const auto& p : *parts) {
        if (p.type == "text") {
          if (p.content.empty()) continue;
          // The break goes in front of the text whatever came before it, so text after a thinking
          // block follows three line breaks.
          if (!out.empty()) out += "\n";
          out += p.content;
        } else if (p.type == "thinking") {
          if (p.content.empty()) continue;
          out += "<thinking>\n";
          appendCut(out, p.content, kThinkingContextBytes);
          out += "\n</thinking>\n\n";
        } else if (p.type == "tool_call") {
          if (!p.tool_call) continue;
          const auto& c = *p.tool_call;
          out += "Tool used: " + c.name;
          // A title equal to the name is dropped, so a call "Read" titled "Read" doesn't name
          // itself twice.
          if (!c.title.empty() && c.title != c.name) out += " (" + c.title + ")";
          std::string target = toolCallTarget(c);
          if (!target.empty()) out += "; target: " + target;
          if (!c.status.empty()) out += "; status: " + c.status;
          // The hint refers to the target, so a read or search without one goes without the hint.
          if (!target.empty() && (c.kind == "read" || c.kind == "search")) {
            out += "; content available if needed";
          }
          out += ".\n";
        } else if (p.type == "tool_result") {
          if (!p.tool_result) continue;
          const auto& r = *p.tool_result;
          out += "Tool result";
          if (!r.tool_call_id.empty()) out += " " + r.tool_call_id;
          out += r.is_error ? ": error" : ": ok";
          if (!r.content.empty()) {
            out += " - ";
            appendCut(out, r.content, kToolResultContextBytes);
          }
          out += "\n";
        }
      }
    }
  }
  // The plain content is used only if the parts printed nothing, for example a list that holds
  // just plans. Sending both could show the model the same words twice.
  if (out.empty()) return appendAttachmentFooters(message.content, message.attachments);
  return appendAttachmentFooters(out, message.attachments);
}

std::string generateChatTitle(std::string_view prompt) {
  // Words split at every run of white space, joined by one space.
  std::string joined;
  bool in_word = false;
  for (size_t i = 0; i < prompt.size();) {
    base::DecodedRune r = base::DecodeRune(prompt.substr(i));
    // A byte that doesn't decode counts as part of a word and is copied as it stands.
    bool space = !r.invalid && base::IsUnicodeWhiteSpace(r.rune);
    if (space) {
      in_word = false;
    } else {
      // The space is added when the next word starts, not when one ends, so leading and trailing
      // white space leave nothing behind: "  fix   the\tbug \n" becomes "fix the bug".
      if (!in_word && !joined.empty()) joined += ' ';
      joined.append(prompt.substr(i, r.width));
      in_word = true;
    }
    // Moving by the decoded width keeps a multi-byte space, such as the two-byte no-break space,
    // in one piece for the test above.
    i += r.width;
  }
  if (joined.empty()) return "New Chat";
  if (joined.size() <= kTitleBytes) return joined;
  // `head` may end inside a character. That does no harm, as it serves only to find a space, and a
  // cut at an ASCII space leaves whole characters before it.
  std::string_view head = std::string_view(joined).substr(0, kTitleBytes);
  size_t space = head.rfind(' ');
  // With words of 20, 20 and 30 letters the last space in `head` is at byte 41, so the title keeps
  // the first two words. With the only space at byte 10 the cut goes through the long word at byte
  // 60 instead.
  std::string_view cut = space != std::string_view::npos && space > kTitleMinWordCut
                             ? head.substr(0, space)
                             : base::TruncateUTF8(joined, kTitleBytes);
  return std::string(cut) + "\u2026";
}

base::Result<std::vector<runnerproto::LLMMessage>> buildMessageHistory(
    const std::string& chat_id, const std::vector<Message>& stored, const std::string& prompt,
    const std::vector<runnerproto::LLMAttachment>& current, const Message& user_message,
    const ResolveAttachmentsForLLM& resolve_attachments) {
  std::vector<runnerproto::LLMMessage> out;
  for (const auto& m : stored) {
    if (m.role == "info") continue;
    runnerproto::LLMMessage entry{.role = m.role, .content = serializePartsForContext(m)};
    // An empty resolver is allowed and gives entries without attachments; calling it would throw.
    if (resolve_attachments) {
      // An error returns from here at once, and the entries built so far are dropped.
      VM_ASSIGN_OR_RETURN(entry.attachments, resolve_attachments(chat_id, m.attachments));
    }
    out.push_back(std::move(entry));
  }
  // A stored request that was never answered stands for the current one;
  // an assistant's "Yes" does not stand for the user's "Yes".
  const std::string& compare = user_message.content.empty() ? prompt : user_message.content;
  // `compare` prefers the user message's own content because `prompt` may be worded differently.
  // On a match the stored entry stays last with its resolved attachments, and `current` is not
  // used.
  if (!out.empty() && out.back().role == user_message.role && out.back().content == compare) {
    return out;
  }
  out.push_back(runnerproto::LLMMessage{
      .role = user_message.role, .content = prompt, .attachments = current});
  return out;
}

// --- tool-call content

std::pair<std::string, std::string> parseContentBlock(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (parsed && parsed->is_object()) {
    auto t = parsed->find("type");
    // An object with a missing, empty or non-string type is not taken as a block and ends up as
    // raw text below.
    if (t != parsed->end() && t->is_string() && !t->get<std::string>().empty()) {
      std::string text;
      // The type alone is enough: an image block without a text string yields ("image", "").
      if (auto x = parsed->find("text"); x != parsed->end() && x->is_string()) text = *x;
      return {t->get<std::string>(), text};
    }
  }
  if (parsed && parsed->is_string()) return {"text", parsed->get<std::string>()};
  return {"text", std::string(raw)};
}

// Stricter than parseContentBlock: only a JSON string or a block of type "text" is unwrapped.
// Other input comes back whole, so {"type":"image"} stays readable as JSON.
std::string extractTextFromRaw(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = base::ParseJSON(raw);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  if (parsed && parsed->is_object()) {
    auto t = parsed->find("type");
    if (t != parsed->end() && t->is_string() && *t == "text") {
      auto x = parsed->find("text");
      if (x != parsed->end() && x->is_string()) return *x;
      // A text block without a text string counts as empty and doesn't show its JSON.
      return "";
    }
  }
  return std::string(raw);
}

// Chooses the block type from the type inside the content, not from the item's own. Empty content
// gives no block, and convertToolContent then skips the item.
std::optional<chatpayload::Block> convertContentWrapper(const ToolCallContent& item) {
  if (item.content.empty()) return std::nullopt;
  auto [inner_type, inner_text] = parseContentBlock(item.content);
  // This value stays when no name below matches. The tests can't overwrite each other, as each
  // name appears in just one of them.
  std::string type = "tool_content";
  if (inner_type == "text" || inner_type == "content") type = "text";
  if (inner_type == "diff" || inner_type == "file_diff") type = "file_diff";
  if (inner_type == "file" || inner_type == "file_content") type = "file_content";
  if (inner_type == "diff_preview" || inner_type == "file_diff_preview") type = "file_diff_preview";
  if (inner_type == "text_preview" || inner_type == "output_preview") type = "text_preview";
  if (inner_type == "terminal" || inner_type == "terminal_output") type = "terminal_output";
  chatpayload::Block b{.type = type, .content = inner_text, .path = item.path};
  // An unmapped type keeps its JSON, since its text may well be empty, as for an image.
  if (type == "tool_content") {
    b.raw_type = inner_type;
    b.raw_content = item.content;
  }
  return b;
}

// Here raw_type is the item's own type, while convertContentWrapper stores the inner one.
chatpayload::Block convertUnknown(const ToolCallContent& item) {
  return chatpayload::Block{.type = "tool_content",
                            .content = extractTextFromRaw(item.content),
                            .path = item.path,
                            .raw_type = item.type,
                            .raw_content = item.content};
}

// Only the "content" route can return nothing; terminal and diff items give a block even with
// empty fields.
std::optional<chatpayload::Block> convertSingleContent(const ToolCallContent& item) {
  if (item.type == "content") return convertContentWrapper(item);
  if (item.type == "terminal") {
    return chatpayload::Block{.type = "terminal_output",
                              .content = extractTextFromRaw(item.content),
                              .terminal_id = item.terminal_id};
  }
  if (item.type == "diff") {
    return chatpayload::Block{.type = "file_diff",
                              .path = item.path,
                              .old_text = item.old_text,
                              .new_text = item.new_text};
  }
  return convertUnknown(item);
}

std::optional<std::vector<chatpayload::Block>> convertToolContent(
    const std::optional<std::vector<ToolCallContent>>& items) {
  if (!items) return std::nullopt;
  std::vector<chatpayload::Block> blocks;
  for (const auto& item : *items) {
    if (auto b = convertSingleContent(item)) blocks.push_back(std::move(*b));
  }
  // An empty list is returned as a present value, which keeps "no blocks" apart from "no content
  // given".
  if (blocks.empty()) return blocks;
  return chatpayload::CompactBlocks(blocks);
}

}  // namespace velmora::api
