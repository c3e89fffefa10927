// Chat attachments as requests carry them, and the resolver of managed
// attachment artifacts that every part dispatching a turn shares.
//
// Clients upload a file first and then name it by its "artifactId" in turn,
// reply and queue requests:
//
//   AttachmentInput in = base::ParseJSON(text)->get<AttachmentInput>();
//   auto found = resolver.ResolveChatAttachmentArtifact(ctx, chat_id, *in.artifact_id);
//   if (!found && base::Is(found.error(), ErrAttachmentClient)) writeError(w, 400, ...);
//
// Failures the caller caused (or cannot fix by retrying) are attachment
// client errors: their text is the answer's text, and those that mean the
// attachment is gone also carry ErrAttachmentUnavailable, so history
// rebuilding may skip them.
//
// Thread-safety: plain values; resolvers are safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/store/chat_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// Every attachment client error is or wraps this.
inline const base::Error ErrAttachmentClient = base::Error::New("attachment client error");
// ... and those of an attachment that no longer exists also this.
inline const base::Error ErrAttachmentUnavailable =
    base::Error::WithCause("attachment unavailable", ErrAttachmentClient);

// An attachment client error with `message` as its text.
base::Error attachmentClientError(std::string message, bool unavailable_for_history_replay = false);

// An image goes to a model inline and whole: a larger one is refused at its
// upload, and again when a message names it.
inline constexpr int64_t kMaxLLMImageAttachmentBytes = 5242880;

bool isImageMimeType(std::string_view mime_type);

// For an image (by `mime_type`) of more than kMaxLLMImageAttachmentBytes,
// the client error "image attachment \"<name>\" exceeds 5 MB limit"; Ok for
// anything else.
base::Status checkImageAttachmentSize(std::string_view name, std::string_view mime_type,
                                      int64_t size_bytes);

// One attachment as clients send it and the upload routes return it; JSON
// keys are camelCase.
struct AttachmentInput {
  std::optional<std::string> artifact_id;  // "artifactId", omitted when absent
  std::string name;                        // always written
  std::string mime_type;                   // "mimeType", always written
  std::string storage_kind;                // "storageKind", omitted when empty
  std::optional<std::string> path;         // a host path, omitted when absent
  std::optional<std::string> data;         // inline base64, omitted when absent
  std::optional<int64_t> size_bytes;       // "sizeBytes", omitted when absent
  std::optional<std::string> sha256;       // omitted when absent
  std::optional<Time> created_at;          // "createdAt", omitted when absent
};

void to_json(nlohmann::ordered_json& j, const AttachmentInput& v);
// Throws nlohmann's type error on a member of the wrong type (callers answer
// "invalid request body").
void from_json(const nlohmann::json& j, AttachmentInput& v);

// A managed artifact as found, and the absolute path of its file.
struct ResolvedAttachmentArtifact {
  ChatAttachmentArtifact artifact;  // as stored, before the resolution's touch
  std::string path;
};

// Finds an artifact of a chat (or of a fork ancestor the chat's history
// names) and records its use, which clears its expiry.
class AttachmentArtifactResolver {
 public:
  virtual ~AttachmentArtifactResolver() = default;
  virtual base::Result<ResolvedAttachmentArtifact> ResolveChatAttachmentArtifact(
      const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id) = 0;
};

}  // namespace velmora::api
