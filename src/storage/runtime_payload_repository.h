// Reads of out-of-line runtime payloads: the bytes of a payload kept in the
// database, handed to the payload route for an account. The rows are written
// only by the durable event append, in the event's own transaction; this
// repository only reads them.
//
//   auto payloads = NewRuntimePayloadRepository(svc->db(), svc->rdb());
//   auto blob = payloads->GetBlobForAccount(ctx, ref_id, account_id);
//   if (!blob && (base::Is(blob.error(), ErrNotFound) ||
//                 base::Is(blob.error(), ErrRuntimePayloadOwnershipMismatch))) { /* 404 */ }
//   // then check access to blob->ref.chat_id before sending blob->bytes
//
// Thread-safety: thread-safe; reads go through the read pool.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_payload_repository.h"
#include "storage/pool.h"
#include "storage/runtime_payload_validation.h"
#include "storage/sqlite.h"

namespace velmora::storage {

using persistence::ErrRuntimePayloadOwnershipMismatch;

class RuntimePayloadRepository final : public persistence::RuntimePayloadRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  RuntimePayloadRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // The stored bytes of the reference `ref_id` with `ref` filled, when the
  // reference belongs to `account_id` (both trimmed). Only the account is
  // checked: the caller checks access to `ref.chat_id`. The bytes are returned
  // as stored (their hash was checked when written).
  // ErrRuntimePayloadInvalid for a blank id or account; ErrNotFound without a
  // reference or without a blob (a local_file reference);
  // ErrRuntimePayloadOwnershipMismatch for another account or a blob of
  // another scope.
  base::Result<RuntimePayloadBlob> GetBlobForAccount(const base::Context& ctx,
                                                     std::string_view ref_id,
                                                     std::string_view account_id) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<RuntimePayloadRepository> NewRuntimePayloadRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

// The blob row of the (trimmed) reference id read on `q`, its `ref` left
// empty. ErrNotFound when there is none; other failures read
// "runtime_payload_blobs scan: <cause>".
base::Result<RuntimePayloadBlob> runtimePayloadBlobByRefID(const base::Context& ctx, Executor& q,
                                                           std::string_view ref_id);

}  // namespace velmora::storage
