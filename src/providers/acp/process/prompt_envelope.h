// The content blocks of a prompt: the user's message as a text block, one
// block per attached local file, and, around the message, the chat's
// history when the agent session does not hold it and the first-turn notes
// on the first prompt of a process. A message that names one of the
// agent's slash commands goes alone, so the agent runs it.
//
// An attachment goes as a resource link to its file, except where the
// agent's prompt capabilities let it take the content itself: a text file
// (valid UTF-8) as an embedded resource when it advertises
// "embeddedContext", an image as an image block when it advertises "image".
// Agents that read linked files only inside their project would otherwise
// skip them, since the files lie in the runner's spool. A file over its
// bound, or one that cannot be read, keeps its link.
//
//   PromptEnvelopeRequest req{.chat_id = "chat_1", .content = "fix the test"};
//   req.history_provider = [&](const base::Context& ctx) { return store.History(ctx); };
//   PromptEnvelopeBuilder b(logger, process.get(), req);
//   VM_ASSIGN_OR_RETURN(std::vector<std::string> blocks, b.build(ctx));
//   VM_RETURN_IF_ERROR(process->SendPrompt(ctx, blocks));
//
// History is fetched at most once per agent session: after the first
// envelope the process's conversation-context flag is set, and the notes
// go at most once per process.
//
// Thread-safety: a builder is used by one task, once; the formatter and
// the free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace velmora::acp {

class Process;

struct ACPAttachment {
  std::string name;
  std::string path;  // a local file
  std::string mime_type;
};

// One message of a chat's history.
struct Message {
  std::string role;
  std::string content;
  std::vector<ACPAttachment> attachments;
};

// The chat's earlier messages, oldest first.
using HistoryProvider = std::function<base::Result<std::vector<Message>>(const base::Context&)>;

// What a resumed chat last completed; either id names an earlier
// conversation.
struct ResumeDecision {
  std::string last_completed_message_id;
  std::string last_completed_acp_session_id;
};

struct PromptEnvelopeRequest {
  std::string chat_id;  // also the thread id the notes name
  std::string provider_name;
  std::string content;  // the user's message
  std::vector<ACPAttachment> attachments;
  std::vector<Message> history;  // handed over when non-empty
  HistoryProvider history_provider;
  std::optional<ResumeDecision> resume_decision;
};

// ---- content blocks ------------------------------------------------------------

struct TextContent {
  std::string text;
  std::string annotations;  // raw JSON; omitted when empty
};

struct ResourceLinkContent {
  std::string uri;
  std::string name;  // always written
  std::string mime_type;
  std::string title;
  std::string description;
  int64_t size = 0;         // omitted when 0
  std::string annotations;  // raw JSON; omitted when empty
};

// A file's text inside the prompt (a "resource" block).
struct EmbeddedResourceContent {
  std::string uri;
  std::string mime_type;  // omitted when empty
  std::string text;
};

// An image inside the prompt.
struct ImageContent {
  std::string data;  // the bytes; written base64
  std::string mime_type;
};

// The largest attachments sent inside the prompt: the bounds a chat's
// attachments are held to before they reach a runner (any file) and a
// model (an image).
inline constexpr int64_t kMaxEmbeddedTextBytes = 20971520;
inline constexpr int64_t kMaxEmbeddedImageBytes = 5242880;

// The block's JSON text. Raw annotations that are not JSON are left out.
std::string EncodeTextContent(const TextContent& c);
std::string EncodeResourceLinkContent(const ResourceLinkContent& c);
std::string EncodeEmbeddedResourceContent(const EmbeddedResourceContent& c);
std::string EncodeImageContent(const ImageContent& c);

// A link to a local file: "file://" and the path as given.
ResourceLinkContent CreateResourceLink(std::string_view path, std::string_view name,
                                       std::string_view mime_type);

// A message with an "[attached: path (name)]" line per attachment that has
// a path.
std::string formatMessageText(std::string_view role, std::string_view content,
                              const std::vector<ACPAttachment>& attachments);

// Which attachments go inside the prompt instead of as links: the agent's
// prompt capabilities "embeddedContext" (text) and "image".
struct AttachmentEmbedding {
  bool text = false;
  bool images = false;
};

class HistoryFormatter {
 public:
  // The default embeds nothing: links only.
  explicit HistoryFormatter(AttachmentEmbedding embed = {}) : embed_(embed) {}
  // The text block, then a block per attachment with a path.
  std::vector<std::string> FormatNewMessage(std::string_view text,
                                            const std::vector<ACPAttachment>& attachments) const;
  // One text block of the numbered history and the current request, then
  // the current attachments' blocks; FormatNewMessage for an empty history.
  std::vector<std::string> FormatHistoryWithNewMessage(
      const std::vector<Message>& history, std::string_view text,
      const std::vector<ACPAttachment>& attachments) const;

 private:
  void appendAttachments(std::vector<std::string>& blocks,
                         const std::vector<ACPAttachment>& attachments) const;
  AttachmentEmbedding embed_;
};

// True when the text's first word (up to Unicode white space) is exactly
// the name of a command the agent advertised.
bool isAdvertisedCommand(const Process& proc, std::string_view text);

class PromptEnvelopeBuilder {
 public:
  // `proc` may be null (no command test, no notes, no flags).
  PromptEnvelopeBuilder(log::Logger logger, Process* proc, PromptEnvelopeRequest req);
  base::Result<std::vector<std::string>> build(const base::Context& ctx);

 private:
  enum class ContextSource { kInSession, kHandover, kResumed, kNew };
  ContextSource conversationContextSource() const;
  void requestEngineHandoverWhenRequired(const base::Context& ctx);
  std::string currentUserPromptText();

  log::Logger logger_;
  Process* proc_;
  PromptEnvelopeRequest req_;
  std::vector<Message> handover_history_;
  bool agent_session_has_conversation_context_;
  HistoryFormatter formatter_;
};

}  // namespace velmora::acp
