/*
 * Checks payload records and stored bytes, returning the first failure found. The record
 * validators go in a fixed order: null, required texts, equal chat ids, then any closed word
 * lists, so a record with several faults reports the earliest one. They share one text check, and
 * the hash format check serves both the ref validator and the byte check. No state is kept between
 * calls.
 */
#include "persistence/runtime_payload_validation.h"

#include <algorithm>
#include <array>

#include "base/hash.h"
#include "base/strings.h"

namespace velmora::persistence {
namespace {

constexpr std::array<std::string_view, 7> kPayloadKinds = {
    "file_diff",       "tool_output",       "search_results",    "diagnostic_blob",
    "terminal_output", "artifact_manifest", "provider_raw_event"};
constexpr std::array<std::string_view, 2> kStorageKinds = {"sqlite_blob", "local_file"};
constexpr std::array<std::string_view, 3> kRetentionPolicies = {"ephemeral", "bounded_local",
                                                                "external_outbox"};
constexpr std::array<std::string_view, 5> kIndexKinds = {"path", "status", "counter", "preview",
                                                         "mime_type"};
constexpr std::string_view kHashPrefix = "sha256:";

// Exact, case-sensitive match; N is deduced, so one helper serves lists of different lengths.
template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

bool runtimeRequiredStringsCanonical(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    // Trimming only shortens a text, so equal sizes mean nothing was cut: "a" passes, " a" (2
    // against 1) fails.
    if (t.empty() || t.size() != v.size()) return false;
  }
  return true;
}

bool isRuntimePrivacyClass(std::string_view value) {
  return value == "trace_safe" || value == "log_only" || value == "local_only" ||
         value == "never_remote";
}

bool isRuntimeContentHash(std::string_view value) {
  if (!value.starts_with(kHashPrefix)) return false;
  std::string_view hex = value.substr(kHashPrefix.size());
  // With the 7-character prefix, a valid hash is 71 characters long. The length test also keeps an
  // empty remainder from passing all_of, which is true for an empty range.
  if (hex.size() != 64) return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Status validateRuntimePayloadRef(const RuntimePayloadRef* ref) {
  if (ref == nullptr) return base::Fail(ErrRuntimePayloadInvalid);
  if (!runtimeRequiredStringsCanonical(
          {ref->id, ref->account_id, ref->workspace_id, ref->root_chat_id, ref->chat_id,
           ref->turn_id, ref->event_id, ref->storage_key, ref->content_hash, ref->created_at})) {
    return base::Fail(ErrRuntimePayloadInvalid);
  }
  // Both ids are known to be non-empty and unpadded here, so plain equality is enough.
  if (ref->root_chat_id != ref->chat_id) return base::Fail(ErrRuntimePayloadRootChatMismatch);
  if (ref->byte_length < 0 || !oneOf(ref->payload_kind, kPayloadKinds) ||
      !oneOf(ref->storage_kind, kStorageKinds) || !isRuntimePrivacyClass(ref->privacy_class) ||
      !oneOf(ref->retention_policy, kRetentionPolicies) ||
      !isRuntimeContentHash(ref->content_hash)) {
    return base::Fail(ErrRuntimePayloadInvalid);
  }
  // Runs after the list checks, so both values are known words: "external_outbox" with "log_only"
  // fails here, while "bounded_local" with "log_only" passes.
  if (ref->retention_policy == "external_outbox" && ref->privacy_class != "trace_safe") {
    return base::Fail(ErrRuntimePayloadExternalRetention);
  }
  return base::Ok();
}

base::Status validateRuntimePayloadIndex(const RuntimePayloadIndex* index) {
  if (index == nullptr) return base::Fail(ErrRuntimePayloadInvalid);
  if (!runtimeRequiredStringsCanonical(
          {index->id, index->account_id, index->workspace_id, index->root_chat_id, index->chat_id,
           index->turn_id, index->payload_ref_id, index->index_key, index->created_at})) {
    return base::Fail(ErrRuntimePayloadInvalid);
  }
  if (index->root_chat_id != index->chat_id) return base::Fail(ErrRuntimePayloadRootChatMismatch);
  // The kind is left out of the text check above because a blank or padded one matches no list
  // entry anyway.
  if (!oneOf(index->index_kind, kIndexKinds)) return base::Fail(ErrRuntimePayloadInvalid);
  return base::Ok();
}

base::Status validateRuntimePayloadBlob(const RuntimePayloadBlob* blob) {
  if (blob == nullptr) return base::Fail(ErrRuntimePayloadInvalid);
  // Tests presence, not size: an empty string passes, an unset optional fails.
  if (!runtimeRequiredStringsCanonical({blob->payload_ref_id, blob->account_id, blob->workspace_id,
                                        blob->root_chat_id, blob->chat_id, blob->created_at}) ||
      !blob->bytes.has_value()) {
    return base::Fail(ErrRuntimePayloadInvalid);
  }
  if (blob->root_chat_id != blob->chat_id) return base::Fail(ErrRuntimePayloadRootChatMismatch);
  return base::Ok();
}

base::Status validateRuntimePayloadBlobIntegrity(std::string_view bytes,
                                                 const RuntimePayloadRef& ref) {
  // The cheap length test comes first, so bytes of the wrong size are never hashed. A negative
  // byte_length can never match.
  if (static_cast<int64_t>(bytes.size()) != ref.byte_length) {
    return base::Fail(ErrRuntimePayloadBlobIntegrity);
  }
  // Surrounding white space is tolerated here, although validateRuntimePayloadRef refuses a padded
  // hash.
  std::string_view hash = base::TrimSpace(ref.content_hash);
  if (!isRuntimeContentHash(hash)) return base::Fail(ErrRuntimePayloadInvalid);
  std::string want = std::string(kHashPrefix) + base::Sha256Hex(bytes);
  // The comparison is by text, prefix included, so both sides need the same form.
  if (hash != want) return base::Fail(ErrRuntimePayloadBlobIntegrity);
  return base::Ok();
}

}  // namespace velmora::persistence
