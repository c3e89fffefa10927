/*
 * Turns a user's message, its attachments and, where needed, the chat's earlier messages into the
 * JSON blocks of an agent prompt. build lets an advertised slash command through unwrapped;
 * otherwise it settles the history, wraps the text, then formats. That order matters, because both
 * later steps choose by what the history step left in handover_history_. HistoryFormatter picks
 * content or link for an attachment and has the Encode functions write the blocks. What carries
 * over between prompts is held in the process's Marks: one flag for conversation context, one for
 * the first-turn notes.
 */
#include "providers/acp/process/prompt_envelope.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/http/media_type.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "providers/acp/process/process.h"
#include "velmoratools/first_turn_notes.h"

namespace velmora::acp {
namespace {

using OJson = nlohmann::ordered_json;

// Parsed rather than stored as a string, so the annotations nest in the block as a JSON value.
// Text that does not parse leaves the block without the key.
void putAnnotations(OJson& block, const std::string& raw) {
  if (raw.empty()) return;
  if (auto v = base::ParseOrderedJSON(raw)) block["annotations"] = std::move(*v);
}

// Trims only for the test: a path of blanks counts as none, while callers go on to use the path
// exactly as given.
bool hasPath(const ACPAttachment& a) { return !base::TrimSpace(a.path).empty(); }

// The bare, lower-case media type; empty when there is none.
std::string bareType(std::string_view mime_type) {
  if (auto mt = http::ParseMediaType(mime_type)) return mt->type;
  // A label that does not parse as a media type is still compared, trimmed and lower-cased, so an
  // odd label does not fail the attachment.
  return base::ToLowerASCII(base::TrimSpace(mime_type));
}

// The image types models take inline.
bool inlineImageType(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

// The attachment's content as a block of its own, when the agent takes it
// and the file is what its type says, within its bound; nullopt keeps the
// link. The file is the runner's own spool copy, read without following a
// final link and never past its bound.
std::optional<std::string> embeddedBlock(const ACPAttachment& a, AttachmentEmbedding embed) {
  const std::string type = bareType(a.mime_type);
  if (embed.images && inlineImageType(type)) {
    auto data = base::ReadRegularFile(a.path, kMaxEmbeddedImageBytes);
    // An inline image type settles the matter here: an image that cannot be read, or exceeds
    // 5242880 bytes (5 MiB), keeps its link and is not tried as text.
    if (!data) return std::nullopt;
    return EncodeImageContent({.data = std::move(*data), .mime_type = type});
  }
  if (embed.text && http::IsTextualMediaType(type)) {
    auto text = base::ReadRegularFile(a.path, kMaxEmbeddedTextBytes);
    // NUL bytes or broken UTF-8: a binary file whatever its label says.
    if (!text || text->find('\0') != std::string::npos || !base::IsValidUTF8(*text)) {
      return std::nullopt;
    }
    // The uri is built by CreateResourceLink, so a file has the same uri whether embedded or
    // linked. The media type keeps its parameters, unlike the bare type an image block gets.
    return EncodeEmbeddedResourceContent(
        {.uri = CreateResourceLink(a.path, a.name, a.mime_type).uri,
         .mime_type = base::Trimmed(a.mime_type),
         .text = std::move(*text)});
  }
  return std::nullopt;
}

// The text up to the first Unicode white-space character.
std::string_view commandToken(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: in "/plan" followed by U+3000 (E3 80 80),
    // the byte at index 5 gives 3, the slice decodes to white space and "/plan" is returned. A
    // slice that does not decode advances by one byte, and a character cut off at the end of the
    // text stops the scan with the whole text as the token.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > text.size()) break;
    auto cps = base::DecodeUTF8(text.substr(i, len));
    if (cps && cps->size() == 1 && base::IsUnicodeWhiteSpace((*cps)[0])) return text.substr(0, i);
    i += cps ? len : 1;
  }
  return text;
}

// With no process, or before its prompt capabilities are known, both switches stay false and
// attachments go as links.
AttachmentEmbedding embeddingOf(const Process* proc) {
  if (!proc) return {};
  const std::optional<AgentCapabilities> caps = proc->Lifecycle().GetAgentCapabilities();
  if (!caps || !caps->prompt_capabilities) return {};
  return {.text = caps->prompt_capabilities->embedded_context,
          .images = caps->prompt_capabilities->image};
}

}  // namespace

std::string EncodeTextContent(const TextContent& c) {
  OJson b{{"type", "text"}, {"text", c.text}};
  putAnnotations(b, c.annotations);
  return base::DumpJSON(b);
}

std::string EncodeResourceLinkContent(const ResourceLinkContent& c) {
  OJson b{{"type", "resource_link"}, {"uri", c.uri}, {"name", c.name}};
  if (!c.mime_type.empty()) b["mimeType"] = c.mime_type;
  if (!c.title.empty()) b["title"] = c.title;
  if (!c.description.empty()) b["description"] = c.description;
  if (c.size != 0) b["size"] = c.size;
  putAnnotations(b, c.annotations);
  return base::DumpJSON(b);
}

std::string EncodeEmbeddedResourceContent(const EmbeddedResourceContent& c) {
  OJson r{{"uri", c.uri}};
  if (!c.mime_type.empty()) r["mimeType"] = c.mime_type;
  // Written even when empty, so an empty file still yields a resource with a text field.
  r["text"] = c.text;
  return base::DumpJSON(OJson{{"type", "resource"}, {"resource", std::move(r)}});
}

std::string EncodeImageContent(const ImageContent& c) {
  return base::DumpJSON(
      OJson{{"type", "image"}, {"data", base::Base64Encode(c.data)}, {"mimeType", c.mime_type}});
}

ResourceLinkContent CreateResourceLink(std::string_view path, std::string_view name,
                                       std::string_view mime_type) {
  return ResourceLinkContent{.uri = "file://" + std::string(path),
                             .name = std::string(name),
                             .mime_type = std::string(mime_type)};
}

// Attachments appear here only as text lines, and a blank name falls back to the path. Content
// "see this" with /tmp/a.txt named "a.txt" gives "see this", a newline, then "[attached:
// /tmp/a.txt (a.txt)]". Blank content is dropped when there are such lines, but returned unchanged
// when there are none.
std::string formatMessageText(std::string_view /*role*/, std::string_view content,
                              const std::vector<ACPAttachment>& attachments) {
  std::vector<std::string> lines;
  for (const ACPAttachment& a : attachments) {
    if (!hasPath(a)) continue;
    std::string name = base::Trimmed(a.name);
    lines.push_back(fmt::format("[attached: {} ({})]", a.path, name.empty() ? a.path : name));
  }
  if (lines.empty()) return std::string(content);
  const std::string joined = base::JoinStrings(lines, "\n");
  if (base::TrimSpace(content).empty()) return joined;
  return std::string(content) + "\n" + joined;
}

void HistoryFormatter::appendAttachments(std::vector<std::string>& blocks,
                                         const std::vector<ACPAttachment>& attachments) const {
  for (const ACPAttachment& a : attachments) {
    if (!hasPath(a)) continue;
    if (auto block = embeddedBlock(a, embed_)) {
      blocks.push_back(std::move(*block));
      continue;
    }
    blocks.push_back(EncodeResourceLinkContent(CreateResourceLink(a.path, a.name, a.mime_type)));
  }
}

std::vector<std::string> HistoryFormatter::FormatNewMessage(
    std::string_view text, const std::vector<ACPAttachment>& attachments) const {
  std::vector<std::string> blocks{EncodeTextContent({.text = std::string(text)})};
  appendAttachments(blocks, attachments);
  return blocks;
}

std::vector<std::string> HistoryFormatter::FormatHistoryWithNewMessage(
    const std::vector<Message>& history, std::string_view text,
    const std::vector<ACPAttachment>& attachments) const {
  if (history.empty()) return FormatNewMessage(text, attachments);
  std::string out = "<prior_context>\nThe following is the conversation history for context.\n\n";
  // Counts the turns written, not the messages read, so skipped ones leave no gap: user, info,
  // assistant are numbered 1 and 2. A role other than "info" or "assistant" is written as "user".
  int n = 0;
  for (const Message& m : history) {
    if (m.role == "info") continue;  // status lines were never part of the conversation
    const std::string_view role = m.role == "assistant" ? "assistant" : "user";
    out += fmt::format("<turn n=\"{}\"><{}>\n{}\n</{}></turn>\n", ++n, role,
                       formatMessageText(m.role, m.content, m.attachments), role);
  }
  out += "</prior_context>\n\n<current_request>\n";
  out += text;
  out +=
      "\n</current_request>\n\nIMPORTANT: You are continuing a conversation. Respond ONLY to the "
      "message in <current_request>. The <prior_context> is provided for reference only - use it "
      "to understand context but focus your response on the current request.";
  std::vector<std::string> blocks{EncodeTextContent({.text = std::move(out)})};
  // Only the current message's attachments become blocks; those of earlier messages stay text
  // lines inside their turns.
  appendAttachments(blocks, attachments);
  return blocks;
}

bool isAdvertisedCommand(const Process& proc, std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  // The token keeps its slash, so "/plan fix it" matches a command held as "/plan", but neither
  // "/pl" nor "/planner".
  const std::string_view token = commandToken(text);
  for (const AvailableCommand& c : proc.Session().AvailableCommands()) {
    if (c.name == token) return true;
  }
  return false;
}

// Relies on the members' declaration order: req has been moved into req_ by the time
// handover_history_ copies the history, so it must read req_, not req. The context flag is copied
// here too, so setting it on the process in build does not change this builder's own answer.
PromptEnvelopeBuilder::PromptEnvelopeBuilder(log::Logger logger, Process* proc,
                                             PromptEnvelopeRequest req)
    : logger_(std::move(logger)),
      proc_(proc),
      req_(std::move(req)),
      handover_history_(req_.history),
      agent_session_has_conversation_context_(proc && proc->Marks().HasConversationContext()),
      formatter_(embeddingOf(proc)) {}

// The order of the tests is the precedence: a session that already holds the conversation wins
// over supplied history, and history wins over a resume decision. The answer can change from
// kResumed or kNew to kHandover once history has been fetched.
PromptEnvelopeBuilder::ContextSource PromptEnvelopeBuilder::conversationContextSource() const {
  if (agent_session_has_conversation_context_) return ContextSource::kInSession;
  if (!handover_history_.empty()) return ContextSource::kHandover;
  if (req_.resume_decision &&
      (!base::TrimSpace(req_.resume_decision->last_completed_message_id).empty() ||
       !base::TrimSpace(req_.resume_decision->last_completed_acp_session_id).empty())) {
    return ContextSource::kResumed;
  }
  return ContextSource::kNew;
}

// History given in the request is used as it is, without asking the provider. A resumed chat does
// ask; an empty or failed result leaves its source at kResumed.
void PromptEnvelopeBuilder::requestEngineHandoverWhenRequired(const base::Context& ctx) {
  if (conversationContextSource() == ContextSource::kInSession || !handover_history_.empty() ||
      !req_.history_provider) {
    return;
  }
  auto got = req_.history_provider(ctx);
  if (!got) {
    logger_.Warn("acp history provider failed; continuing without history",
                 {log::String("chat_id", req_.chat_id),
                  log::String("provider_name", req_.provider_name), log::Err(got.error())});
    return;
  }
  handover_history_ = std::move(*got);
}

std::string PromptEnvelopeBuilder::currentUserPromptText() {
  // Blank content returns before the flag is set, so the notes wait for a prompt with text. That
  // later prompt can then find the source kInSession, since build marks the context even for a
  // prompt of attachments alone.
  if (base::TrimSpace(req_.content).empty() || !proc_ ||
      proc_->Marks().FirstTurnInstructionInjected()) {
    return req_.content;
  }
  const std::string wrapped = "<user_request>\n" + req_.content + "\n</user_request>";
  const std::vector<std::string> extra{std::string(velmoratools::ACPRuntimeNote())};
  std::string text;
  if (proc_->Marks().VelmoraToolsMCPMounted()) {
    switch (conversationContextSource()) {
      case ContextSource::kHandover:
        text = velmoratools::InjectFirstTurnACPHandover(wrapped, req_.chat_id, extra);
        break;
      case ContextSource::kInSession:
      case ContextSource::kResumed:
        text = velmoratools::InjectFirstTurnACPCapabilitiesOnly(wrapped, req_.chat_id, extra);
        break;
      case ContextSource::kNew:
        text = velmoratools::InjectFirstTurnACPCapabilities(wrapped, req_.chat_id, extra);
        break;
    }
  } else {
    text = velmoratools::AppendACPRuntimeContext(wrapped, extra);
  }
  proc_->Marks().SetFirstTurnInstructionInjected(true);
  return text;
}

base::Result<std::vector<std::string>> PromptEnvelopeBuilder::build(const base::Context& ctx) {
  // Returns before either flag is touched and before history is fetched, so the next ordinary
  // message still brings the history and the first-turn notes. The command's attachments still
  // follow it as blocks.
  if (proc_ && isAdvertisedCommand(*proc_, req_.content)) {
    return formatter_.FormatNewMessage(req_.content, req_.attachments);
  }
  requestEngineHandoverWhenRequired(ctx);
  const std::string text = currentUserPromptText();
  std::vector<std::string> blocks =
      conversationContextSource() == ContextSource::kHandover
          ? formatter_.FormatHistoryWithNewMessage(handover_history_, text, req_.attachments)
          : formatter_.FormatNewMessage(text, req_.attachments);
  // Set once the blocks are built, not once they are sent, and also when the history fetch failed.
  // A later builder that finds the flag set reports kInSession and neither fetches nor repeats the
  // history.
  if (proc_) proc_->Marks().SetHasConversationContext(true);
  return blocks;
}

}  // namespace velmora::acp
