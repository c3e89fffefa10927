// Out-of-line runtime payloads: the records of the payload tables and the
// shared rules every writer of them applies (persistence/runtime_payload_validation.h),
// with the lookup of a stored ref that writers check blobs against.
//
//   VM_RETURN_IF_ERROR(validateRuntimePayloadRef(&ref));
//   VM_RETURN_IF_ERROR(validateRuntimePayloadBlobIntegrity(blob.bytes.value_or(""), ref));
//   VM_ASSIGN_OR_RETURN(RuntimePayloadRef stored, runtimePayloadRefByID(ctx, tx, ref.id));
//
// Thread-safety: the validators are pure functions; the lookup uses the given
// executor, which belongs to one thread at a time.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_payload_validation.h"
#include "storage/sqlite.h"

namespace velmora::storage {

using persistence::ErrRuntimePayloadBlobIntegrity;
using persistence::ErrRuntimePayloadExternalRetention;
using persistence::ErrRuntimePayloadInvalid;
using persistence::ErrRuntimePayloadRootChatMismatch;
using persistence::isRuntimeContentHash;
using persistence::isRuntimePrivacyClass;
using persistence::RuntimePayloadBlob;
using persistence::RuntimePayloadIndex;
using persistence::RuntimePayloadRef;
using persistence::runtimeRequiredStringsCanonical;
using persistence::validateRuntimePayloadBlob;
using persistence::validateRuntimePayloadBlobIntegrity;
using persistence::validateRuntimePayloadIndex;
using persistence::validateRuntimePayloadRef;

// The stored ref with the (trimmed) id, read on `q` (a transaction sees its
// own uncommitted rows). ErrNotFound when there is none; other failures read
// "runtime_payload_refs scan: <cause>".
base::Result<RuntimePayloadRef> runtimePayloadRefByID(const base::Context& ctx, Executor& q,
                                                      std::string_view id);

}  // namespace velmora::storage
