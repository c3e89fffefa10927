// Out-of-line runtime payloads: the records of the payload tables and the
// shared rules every writer of them applies.
//
// A large turn payload leaves the event row and is kept as a reference
// (`RuntimePayloadRef`), optionally its bytes in the database
// (`RuntimePayloadBlob`) and small index entries (`RuntimePayloadIndex`).
// The validators below return fixed errors that callers compare by identity.
//
//   VM_RETURN_IF_ERROR(validateRuntimePayloadRef(&ref));
//   VM_RETURN_IF_ERROR(validateRuntimePayloadBlobIntegrity(blob.bytes.value_or(""), ref));
//
// Thread-safety: the validators are pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::persistence {

inline const base::Error ErrRuntimePayloadInvalid = base::Error::New("runtime payload invalid");
inline const base::Error ErrRuntimePayloadRootChatMismatch =
    base::Error::New("runtime payload root_chat_id must equal chat_id before topology");
inline const base::Error ErrRuntimePayloadExternalRetention =
    base::Error::New("runtime payload must be trace_safe to use external outbox retention");
inline const base::Error ErrRuntimePayloadBlobIntegrity =
    base::Error::New("runtime payload blob does not match declared length or content hash");

// One row of runtime_payload_refs. `content_hash` is "sha256:" and 64
// lower-case hex digits.
struct RuntimePayloadRef {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string event_id;
  std::string payload_kind;
  std::string storage_kind;
  std::string storage_key;
  int64_t byte_length = 0;
  std::string content_hash;
  std::string privacy_class;
  std::string retention_policy;
  std::string created_at;
  std::optional<std::string> expires_at;
};

// One row of runtime_payload_blobs. `bytes` absent means "not given" (an
// empty byte string is a valid payload). `ref` travels with the blob; writers
// check the blob against the stored ref instead.
struct RuntimePayloadBlob {
  std::string payload_ref_id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::optional<std::string> bytes;
  std::string created_at;
  RuntimePayloadRef ref;
};

// One row of runtime_payload_indexes.
struct RuntimePayloadIndex {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string payload_ref_id;
  std::string index_kind;
  std::string index_key;
  std::string preview;
  std::string created_at;
};

// True when every text is non-empty after trimming white space and equal to
// its trimmed form; an empty list gives true.
bool runtimeRequiredStringsCanonical(std::initializer_list<std::string_view> values);

// True for "trace_safe", "log_only", "local_only" and "never_remote".
bool isRuntimePrivacyClass(std::string_view value);

// True for "sha256:" followed by exactly 64 lower-case hex digits.
bool isRuntimeContentHash(std::string_view value);

// Checks a ref before it is written: ErrRuntimePayloadInvalid for a null ref,
// a missing required text, a negative length, an unknown kind, storage,
// privacy class or retention, or a malformed hash;
// ErrRuntimePayloadRootChatMismatch when root chat and chat differ;
// ErrRuntimePayloadExternalRetention for "external_outbox" retention of a
// payload that is not "trace_safe". The ref is not changed.
base::Status validateRuntimePayloadRef(const RuntimePayloadRef* ref);

// Checks an index entry: ErrRuntimePayloadInvalid for a null entry, a missing
// required text or an unknown kind; ErrRuntimePayloadRootChatMismatch when
// root chat and chat differ. The preview is free text.
base::Status validateRuntimePayloadIndex(const RuntimePayloadIndex* index);

// Checks a blob: ErrRuntimePayloadInvalid for a null blob, a missing required
// text or absent bytes; ErrRuntimePayloadRootChatMismatch when root chat and
// chat differ. The carried `ref` is not looked at.
base::Status validateRuntimePayloadBlob(const RuntimePayloadBlob* blob);

// Checks stored bytes against their ref: ErrRuntimePayloadBlobIntegrity when
// the length or the SHA-256 differ, ErrRuntimePayloadInvalid when the ref's
// hash is malformed.
base::Status validateRuntimePayloadBlobIntegrity(std::string_view bytes,
                                                 const RuntimePayloadRef& ref);

}  // namespace velmora::persistence
