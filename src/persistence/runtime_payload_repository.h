// Reads of out-of-line runtime payloads: the bytes of a payload kept in the
// database, handed to the payload route for an account. The port the route
// reads through; storage/runtime_payload_repository.h serves it from SQLite.
//
//   auto blob = payloads->GetBlobForAccount(ctx, ref_id, account_id);
//   if (!blob && (base::Is(blob.error(), ErrNotFound) ||
//                 base::Is(blob.error(), ErrRuntimePayloadOwnershipMismatch))) { /* 404 */ }
//   // then check access to blob->ref.chat_id before sending blob->bytes
//
// Thread-safety: implementations are thread-safe.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_payload_validation.h"

namespace velmora::persistence {

// The reference belongs to another account, or its blob to another scope.
inline const base::Error ErrRuntimePayloadOwnershipMismatch =
    base::Error::New("runtime payload ownership mismatch");

class RuntimePayloadRepository {
 public:
  virtual ~RuntimePayloadRepository() = default;

  // The stored bytes of the reference `ref_id` with `ref` filled, when the
  // reference belongs to `account_id` (both trimmed). Only the account is
  // checked: the caller checks access to `ref.chat_id`. The bytes are returned
  // as stored (their hash was checked when written).
  // ErrRuntimePayloadInvalid for a blank id or account; ErrNotFound without a
  // reference or without a blob (a local_file reference);
  // ErrRuntimePayloadOwnershipMismatch for another account or a blob of
  // another scope.
  virtual base::Result<RuntimePayloadBlob> GetBlobForAccount(const base::Context& ctx,
                                                             std::string_view ref_id,
                                                             std::string_view account_id) = 0;
};

}  // namespace velmora::persistence
