/*
 * Checks a route's family before its provider id; both are judged trimmed, so " llm " passes, and
 * the stored fields stay unchanged.
 */
#include "providers/providerroute/decision.h"

#include "base/strings.h"

namespace velmora::providerroute {

base::Status Decision::Validate() const {
  std::string_view f = base::TrimSpace(family);
  if (f.empty()) return base::Fail(ErrMissingProviderFamily);
  if (f != "acp" && f != "llm") return base::Fail(ErrUnsupportedProviderFamily);
  if (base::TrimSpace(provider_id).empty()) return base::Fail(ErrMissingProviderID);
  return base::Ok();
}

}  // namespace velmora::providerroute
