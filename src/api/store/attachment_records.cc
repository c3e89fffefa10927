/*
 * Turns attachments to and from their camelCase JSON and builds the errors a caller gets for a
 * refused one. The size check relies on the MIME test to pick out images and on
 * attachmentClientError for its refusal. Reading is looser than writing: null counts as absent,
 * and a missing name becomes empty text.
 */
#include "api/store/attachment_records.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {

base::Error attachmentClientError(std::string message, bool unavailable_for_history_replay) {
  return base::Error::WithCause(std::move(message), unavailable_for_history_replay
                                                        ? ErrAttachmentUnavailable
                                                        : ErrAttachmentClient);
}

bool isImageMimeType(std::string_view mime_type) {
  // Trimmed and lowercased first, so " Image/PNG" counts as an image too.
  return base::ToLowerASCII(base::TrimSpace(mime_type)).starts_with("image/");
}

base::Status checkImageAttachmentSize(std::string_view name, std::string_view mime_type,
                                      int64_t size_bytes) {
  // The limit is inclusive: an image of 5242880 bytes passes, one of 5242881 fails.
  if (!isImageMimeType(mime_type) || size_bytes <= kMaxLLMImageAttachmentBytes) return base::Ok();
  return base::Fail(
      attachmentClientError("image attachment " + base::Quote(name) + " exceeds 5 MB limit"));
}

void to_json(nlohmann::ordered_json& j, const AttachmentInput& v) {
  j = nlohmann::ordered_json::object();
  if (v.artifact_id) j["artifactId"] = *v.artifact_id;
  j["name"] = v.name;
  j["mimeType"] = v.mime_type;
  if (!v.storage_kind.empty()) j["storageKind"] = v.storage_kind;
  if (v.path) j["path"] = *v.path;
  if (v.data) j["data"] = *v.data;
  if (v.size_bytes) j["sizeBytes"] = *v.size_bytes;
  if (v.sha256) j["sha256"] = *v.sha256;
  if (v.created_at) j["createdAt"] = FormatTimeJSON(*v.created_at);
}

void from_json(const nlohmann::json& j, AttachmentInput& v) {
  // Thrown by hand so that a non-object fails with the same exception type as a member of the
  // wrong type.
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "attachment must be an object", &j);
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  v.artifact_id = text("artifactId");
  v.name = text("name").value_or("");
  v.mime_type = text("mimeType").value_or("");
  v.storage_kind = text("storageKind").value_or("");
  v.path = text("path");
  v.data = text("data");
  if (auto it = j.find("sizeBytes"); it != j.end() && !it->is_null()) {
    v.size_bytes = it->get<int64_t>();
  }
  v.sha256 = text("sha256");
  if (auto t = text("createdAt")) {
    // A text that parses to the zero time leaves created_at untouched instead of failing the whole
    // attachment.
    Time parsed = ParseStoredTime(*t);
    if (!parsed.IsZero()) v.created_at = parsed;
  }
}

}  // namespace velmora::api
