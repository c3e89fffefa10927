// Conversions between the API Message and the `messages` row.
#include "api/store/message_rows.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "api/store/ids.h"
#include "api/store/time.h"
#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "chatpayload/compaction.h"

namespace velmora::api {

namespace si = api;
using api::AttachmentMetadata;
using api::Message;
using api::Time;

namespace {

// 256 KiB (256 * 1024). It only decides whether a debug line is logged and does not limit what is
// stored; a value of exactly this size is logged.
constexpr size_t kLargePartsBytes = 262144;

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A missing key and a null are treated alike: optional fields stay unset and the plain strings
// become "". A value of the wrong type throws, which unmarshalAttachmentsFromStorage catches.
void from_json(const nlohmann::json& j, AttachmentMetadata& a) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  a.artifact_id = text("artifactId");
  a.name = text("name").value_or("");
  a.mime_type = text("mimeType").value_or("");
  a.storage_kind = text("storageKind").value_or("");
  a.path = text("path");
  if (auto it = j.find("sizeBytes"); it != j.end() && !it->is_null()) {
    a.size_bytes = it->get<int64_t>();
  }
  a.sha256 = text("sha256");
}

}  // namespace

// An unset parts in the result means no new text is needed. original_bytes tells the two such
// cases apart: it is filled when the input was there but unchanged, and left at its default when
// there was no input.
base::Result<CompactedMessageParts> compactMessagePartsForStorageIfChanged(
    const std::optional<std::string>& parts) {
  CompactedMessageParts out;
  if (!parts) return out;
  out.original_bytes = static_cast<int64_t>(parts->size());
  out.compaction_version = 1;
  // A zero-length or blank value is not JSON; the list it stands for is empty,
  // and storing "[]" keeps every later reader of the column decoding it.
  if (isBlank(*parts)) {
    // Two spaces, for example, give original_bytes 2 and parts "[]", while compacted_at stays
    // unset.
    out.parts = "[]";
    return out;
  }
  VM_ASSIGN_OR_RETURN(std::optional<std::string> compacted,
                      chatpayload::CompactMessagePartsJSONIfChanged(*parts));
  // Set only when the text changed, so the log below can use it as the changed flag.
  if (compacted) out.compacted_at = si::NowUTC();
  out.parts = std::move(compacted);
  if (parts->size() >= kLargePartsBytes) {
    log::Default().Debug("large message parts blob observed",
                         {log::Int("original_bytes", static_cast<int64_t>(parts->size())),
                          log::Int("compacted_bytes",
                                   static_cast<int64_t>((out.parts ? *out.parts : *parts).size())),
                          log::Bool("compaction_changed", out.compacted_at.has_value()),
                          log::Int("policy_version", 1)});
  }
  return out;
}

base::Result<CompactedMessageParts> compactMessagePartsForStorage(
    const std::optional<std::string>& parts) {
  // Fills in the original text where compaction changed nothing, so the result can be written to
  // the column as it is. Absent parts stay absent.
  VM_ASSIGN_OR_RETURN(CompactedMessageParts out, compactMessagePartsForStorageIfChanged(parts));
  if (parts && !out.parts) out.parts = *parts;
  return out;
}

base::Result<std::optional<std::string>> marshalAttachmentsForStorage(
    const std::vector<AttachmentMetadata>& attachments) {
  // No attachments are stored as an absent value, not as "[]"; the reader turns both into an empty
  // list.
  if (attachments.empty()) return std::optional<std::string>();
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : attachments) arr.push_back(a);
  return std::optional<std::string>(base::DumpJSON(arr));
}

// All or nothing: text that does not parse, a non-array, or one bad element gives an empty list.
// [{"name":"a"}, 5] loses the first entry too, because 5 is not an object.
std::vector<AttachmentMetadata> unmarshalAttachmentsFromStorage(
    const std::optional<std::string>& text) {
  if (!text || isBlank(*text)) return {};
  auto parsed = base::ParseJSON(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<AttachmentMetadata> out;
  try {
    for (const auto& item : *parsed) {
      if (!item.is_object()) return {};
      AttachmentMetadata a;
      from_json(item, a);
      out.push_back(std::move(a));
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

std::optional<Time> parseOptionalTime(const std::optional<std::string>& text) {
  if (!text || isBlank(*text)) return std::nullopt;
  // ParseStoredTime returns a plain Time, so whether the text parses is tested separately first. A
  // zero time also counts as absent.
  auto parsed = base::ParseTimeText(*text);
  if (!parsed) return std::nullopt;
  Time t = si::ParseStoredTime(*text);
  if (t.IsZero()) return std::nullopt;
  return t;
}

// The tool_calls column becomes parts. Absent turn_id and model turn into empty strings, while an
// unreadable attachments column yields no attachments and does not fail the message.
Message storageMessageToAPI(const storage::Message& row) {
  Message m;
  m.id = row.id;
  m.turn_id = row.turn_id.value_or("");
  m.role = row.role;
  m.content = row.content;
  m.provider_type = row.provider_type;
  m.provider_name = row.provider_name;
  m.created_at = si::ParseStoredTime(row.timestamp);
  m.model = row.model.value_or("");
  m.parts = row.tool_calls;
  m.attachments = unmarshalAttachmentsFromStorage(row.attachments);
  m.interrupted = row.interrupted;
  m.turn_duration_ms = row.turn_duration_ms;
  m.compaction_version = row.compaction_version;
  m.original_tool_calls_bytes = row.original_tool_calls_bytes;
  if (row.compacted_at) m.compacted_at = Time(*row.compacted_at);
  return m;
}

Message storageMessageToAPI(storage::Message&& row) {
  // The text and parts, a large answer's bulk, move instead of being copied.
  std::string content = std::move(row.content);
  std::optional<std::string> parts = std::move(row.tool_calls);
  // A moved-from optional still holds a value, so it is reset explicitly; the conversion below
  // then has no leftover text to copy.
  row.content.clear();
  row.tool_calls.reset();
  // as_const selects the copying overload for the remaining fields, so this one does not call
  // itself. The caller's row is left without its content and tool_calls.
  Message m = storageMessageToAPI(std::as_const(row));
  m.content = std::move(content);
  m.parts = std::move(parts);
  return m;
}

}  // namespace velmora::api
