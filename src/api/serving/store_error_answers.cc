/*
 * Sorts a store error into an HTTP status and a text, and writes that pair as the JSON error. The
 * first matching test decides, and an error that matches none becomes a 500.
 */
#include "api/serving/store_error_answers.h"

#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "base/strings.h"
#include "persistence/errors.h"

namespace velmora::api {

StoreErrorAnswer storeErrorAnswer(const base::Error& err, std::string_view not_found_text) {
  namespace si = api;
  if (base::Is(err, si::ErrNotFound)) {
    std::string_view text = base::TrimSpace(not_found_text);
    // Unlike the 409, 400 and 500 texts, this one leaves out the context wrapped around the error.
    return {404, text.empty() ? si::ErrNotFound.message() : std::string(text)};
  }
  if (base::Is(err, si::ErrWorkspaceAccessDenied)) {
    return {403, si::ErrWorkspaceAccessDenied.message()};
  }
  // A duplicate key that escaped a driver's translation is the same conflict.
  if (base::Is(err, si::ErrConstraintViolation) || base::Is(err, persistence::ErrDuplicateKey)) {
    return {409, err.message()};
  }
  if (base::Is(err, si::ErrPathRequired)) return {400, err.message()};
  return {500, err.message()};
}

void writeStoreError(http::ResponseWriter& w, const base::Error& err,
                     std::string_view not_found_text) {
  StoreErrorAnswer a = storeErrorAnswer(err, not_found_text);
  writeError(w, a.status, a.message);
}

}  // namespace velmora::api
