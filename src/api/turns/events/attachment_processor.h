// AttachmentProcessor: a user message's attachments made ready for a turn.
// Prepare resolves each input (managed artifacts through the resolver),
// stores their metadata with the message, adds one footer line per
// attachment to the model's prompt, and loads the bytes: images for a
// direct model (at most 5 MiB each), every attachment for the runner (at
// most 20 MiB each). ProcessMetadataForLLM turns the stored metadata of an
// earlier message back into inline images, skipping what no longer exists.
//
//   AttachmentProcessor processor(resolver.get());
//   VM_ASSIGN_OR_RETURN(PreparedAttachments p, processor.Prepare(ctx, chat_id, prompt, inputs));
//   // p.PromptForLLM: "look at this\n\n[attached file: att_01.. (x.png, image/png)]"
//
// A host path instead of an artifact id would let any signed-in client make
// the server read any file it can: such inputs are refused unless host paths
// are allowed (the local-path copy switch), and even then must be regular
// files of at most 20 MiB, opened without following a final link.
//
// Failures are attachment client errors (400 with their text) unless they
// come from the resolver or the store.
//
// Thread-safety: keeps no state of its own; build one per call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/attachment_records.h"
#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"
#include "runnerproto/turn.h"

namespace velmora::api {

inline constexpr int64_t kMaxRunnerAttachmentBytes = 20971520;

// One attachment's bytes for a runner; copied into the runner protocol's
// AttachmentPayload field by field.
struct PortableAttachment {
  std::string artifact_id;  // trimmed; empty when none
  std::string name;         // the display name
  std::string mime_type;    // trimmed
  std::string data;
  int64_t size_bytes = 0;  // the input's size when it has one, else data's
  std::string sha256;      // trimmed; empty when none
};

struct PreparedAttachments {
  std::vector<AttachmentMetadata> Metadata;                // one per input, in order
  std::string PromptForLLM;                                // the prompt with its footers
  std::vector<runnerproto::LLMAttachment> LLMAttachments;  // the images, in order
  std::vector<PortableAttachment> RunnerAttachments;       // one per input, in order
};

class AttachmentProcessor {
 public:
  // `resolver` may be null (artifact ids then cannot be resolved); it must
  // outlive the processor.
  explicit AttachmentProcessor(AttachmentArtifactResolver* resolver, bool allow_host_paths = false)
      : resolver_(resolver), allow_host_paths_(allow_host_paths) {}

  // Stops at the first failure and gives nothing then.
  base::Result<PreparedAttachments> Prepare(const base::Context& ctx, const std::string& chat_id,
                                            const std::string& prompt,
                                            const std::vector<AttachmentInput>& inputs) const;

  // The inline images of stored metadata; attachments that are gone (and
  // host paths when they are not allowed) are skipped, other failures fail.
  base::Result<std::vector<runnerproto::LLMAttachment>> ProcessMetadataForLLM(
      const base::Context& ctx, const std::string& chat_id,
      const std::vector<AttachmentMetadata>& metadata) const;

 private:
  base::Result<AttachmentInput> resolveInput(const base::Context& ctx, const std::string& chat_id,
                                             const AttachmentInput& in) const;
  base::Result<std::string> loadAttachmentBytes(const AttachmentInput& in) const;
  base::Result<std::optional<runnerproto::LLMAttachment>> ProcessForLLM(
      const AttachmentInput& in) const;
  base::Result<PortableAttachment> ProcessForRunner(const AttachmentInput& in) const;

  AttachmentArtifactResolver* resolver_;
  bool allow_host_paths_;
};

AttachmentMetadata metadataFromAttachmentInput(const AttachmentInput& in);
AttachmentInput attachmentInputFromMetadata(const AttachmentMetadata& m);
// One line "[attached file: <identity> (<name>, <type>)]" per attachment
// with an identity; the text unchanged when there is none.
std::string appendAttachmentFooters(std::string_view text,
                                    const std::vector<AttachmentMetadata>& metadata);
// The first value that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

std::string attachmentDisplayName(const AttachmentInput& in);
std::string attachmentMetadataIdentity(const AttachmentMetadata& m);

}  // namespace velmora::api
