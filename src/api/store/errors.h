// The error values the store hands to its callers.
//
// Callers test store results only against these values (through any
// wrapping). "not found" is the storage layer's own value, so a missing row
// is one error whichever layer reports it; the storage layer's "duplicate
// key" is a different value that store code translates to
// ErrConstraintViolation before returning.
//
//   auto ws = store.GetWorkspace(ctx, id);
//   if (!ws && base::Is(ws.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
//
// Thread-safety: immutable values.
#pragma once

#include "base/error.h"
#include "storage/errors.h"

namespace velmora::api {

// A record the operation needs is missing (HTTP 404). The same identity as
// storage::ErrNotFound: one test catches both layers' reports.
inline const base::Error& ErrNotFound = storage::ErrNotFound;
// A unique rule of the schema is broken, or a request is refused as invalid
// where the operation says so (HTTP 409).
inline const base::Error ErrConstraintViolation = base::Error::New("constraint violation");
// The account or user may not use the workspace or chat.
inline const base::Error ErrWorkspaceAccessDenied = base::Error::New("workspace access denied");
// Bootstrap or attach was called without a path plan.
inline const base::Error ErrPathRequired = base::Error::New("path is required");

}  // namespace velmora::api
