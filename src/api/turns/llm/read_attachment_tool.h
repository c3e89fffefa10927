// The read_attachment tool of a direct-model turn: a bounded window of a
// text attachment of the turn's chat, named by its artifact id or by the
// exact path an earlier message attached it under.
//
//   VM_RETURN_IF_ERROR(registerReadAttachmentTool(
//       *registry, chat_id, {.resolver = attachments, .messages = store}));
//   // the model calls read_attachment {"artifactId": "att_01..", "offset": 65536}
//   // and reads "attachment: att_01.. (notes.txt, text/plain)\n\n<text>"
//
// A window is at most 64 KiB; the file is opened as a regular file without
// following a final link (a named pipe or a device never blocks the turn),
// and a window that is not UTF-8 text is refused. A path that no message of
// the chat attached is never read, and a host path (no artifact) only when
// host path attachments are allowed, as when the turn started.
//
// Thread-safety: the handler keeps nothing between calls; any number of
// calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/store/attachment_records.h"
#include "api/store/message_store.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/registry.h"

namespace velmora::api {

inline constexpr int64_t kReadAttachmentMaxBytes = 65536;

struct ReadAttachmentToolDeps {
  std::shared_ptr<AttachmentArtifactResolver> resolver;  // required to register
  // Where the chat's messages are read; must outlive the registry.
  MessageStore* messages = nullptr;
  bool allow_host_paths = false;
};

// The tool's definition (kind "read").
llm::Tool ReadAttachmentToolDef();

// Registers read_attachment bound to `chat_id`.
base::Status registerReadAttachmentTool(mcp::ToolRegistry& registry, const std::string& chat_id,
                                        ReadAttachmentToolDeps deps);

// The attachment a call names: the artifact id wins over the path; "artifactId
// or path is required" when both are blank.
base::Result<ResolvedAttachmentArtifact> resolveAttachmentForReadTool(
    const base::Context& ctx, const ReadAttachmentToolDeps& deps, const std::string& chat_id,
    const std::string& artifact_id, const std::string& path);

// The first attachment of the chat's messages stored under `path` (both
// cleaned); "attachment path is not attached to this thread" when none is.
base::Result<ResolvedAttachmentArtifact> resolveAttachmentPathFromChatHistory(
    const base::Context& ctx, const ReadAttachmentToolDeps& deps, const std::string& chat_id,
    const std::string& path);

struct TextAttachmentWindow {
  std::string text;
  bool truncated = false;  // more than `limit` bytes followed the offset
};

// At most `limit` bytes of the regular file at `path` from `offset`.
base::Result<TextAttachmentWindow> readTextAttachmentContent(const std::string& path,
                                                             int64_t offset, int64_t limit);

}  // namespace velmora::api
