// Conversions between the API Message and the `messages` row, shared by every
// reader and writer of messages (the SQLite store's message and chat reads,
// the in-memory store's compaction, the history page).
//
//   auto compacted = compactMessagePartsForStorage(message.parts);
//   if (!compacted) return base::Fail(base::Wrap(compacted.error(), "compact ..."));
//   Message back = storageMessageToAPI(row);
//
// Thread-safety: pure functions (compaction logs large blobs on the default logger).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "base/error.h"
#include "storage/message_repository.h"

namespace velmora::api {

// The result of compacting a message's parts before a save.
struct CompactedMessageParts {
  std::optional<std::string> parts;  // what goes into `tool_calls`; absent for no parts
  int compaction_version = 0;        // 1 when parts are present
  std::optional<int64_t> original_bytes;
  std::optional<api::Time> compacted_at;  // set when compaction changed the parts
};

// Absent parts give version 0 and nothing else. Present parts are compacted
// (long tool output and tool inputs shortened, see chatpayload/compaction.h):
// version 1, the size as received, and a compaction time only when compaction
// changed them. They must be a JSON array of objects (else the decoding
// error); a zero-length or blank value is stored as "[]" so the column always
// holds valid JSON.
base::Result<CompactedMessageParts> compactMessagePartsForStorage(
    const std::optional<std::string>& parts);
// The same, but parts that compaction leaves as they are come back absent
// (the caller stores the ones it gave, without a copy); `parts` is present
// exactly when they changed.
base::Result<CompactedMessageParts> compactMessagePartsForStorageIfChanged(
    const std::optional<std::string>& parts);

// An empty list gives no text; otherwise the JSON array text.
base::Result<std::optional<std::string>> marshalAttachmentsForStorage(
    const std::vector<api::AttachmentMetadata>& attachments);

// Absent, blank or undecodable text gives an empty list (never an error).
std::vector<api::AttachmentMetadata> unmarshalAttachmentsFromStorage(
    const std::optional<std::string>& text);

// Absent, blank, unreadable or zero-time text gives no time.
std::optional<api::Time> parseOptionalTime(const std::optional<std::string>& text);

// A new API Message from a stored row (lenient: bad times and attachments
// read as zero time and an empty list).
api::Message storageMessageToAPI(const storage::Message& row);
// The same from a row that is no longer needed: its text and parts move.
api::Message storageMessageToAPI(storage::Message&& row);

}  // namespace velmora::api
