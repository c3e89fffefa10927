// The one mapping from store errors to HTTP answers for handlers.
//
// A handler that calls the store hands a failure here instead of testing the
// error values itself, so every route answers the same store error with the
// same status:
//
//   auto chat = store->GetChat(ctx, id);
//   if (!chat) return writeStoreError(w, chat.error(), "chat not found");
//
//   | store error                              | answer                            |
//   | ErrNotFound (storage's or the store's)   | 404, the handler's not-found text |
//   | ErrWorkspaceAccessDenied                 | 403 "workspace access denied"     |
//   | ErrConstraintViolation, a duplicate key  | 409, the error text               |
//   | ErrPathRequired                          | 400, the error text               |
//   | anything else                            | 500, the error text               |
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/response_writer.h"

namespace velmora::api {

struct StoreErrorAnswer {
  int status = 500;
  std::string message;
};

// The answer for `err` (see the table above). `not_found_text` is the 404
// text ("chat not found"); blank gives "not found".
StoreErrorAnswer storeErrorAnswer(const base::Error& err, std::string_view not_found_text);

// Writes the answer of `err` as the JSON error object.
void writeStoreError(http::ResponseWriter& w, const base::Error& err,
                     std::string_view not_found_text);

}  // namespace velmora::api
