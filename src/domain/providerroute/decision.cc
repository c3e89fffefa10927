/*
 * Builds ready-labelled routes from a provider id and model, and checks the family and provider id
 * of any route. The builders don't call Validate, so a blank id passes through them and is
 * reported only once Validate runs.
 */
#include "domain/providerroute/decision.h"

#include "base/strings.h"

namespace velmora::providerroute {

base::Status Decision::Validate() const {
  if (base::TrimSpace(family).empty()) return base::Fail(ErrMissingProviderFamily);
  // Trimming above only detects blankness. The comparison uses the text as given, so " acp" is
  // unsupported, while "  " counts as missing.
  if (family != kFamilyACP && family != kFamilyLLM) {
    return base::Fail(ErrUnsupportedProviderFamily);
  }
  if (base::TrimSpace(provider_id).empty()) return base::Fail(ErrMissingProviderID);
  return base::Ok();
}

Decision LLMRemoteDecision(std::string provider_id, std::string model) {
  return Decision{kFamilyLLM,      std::move(provider_id), std::move(model),
                  kUsageSourceLLM, kPrivacyRemoteProvider, kTransportHTTP};
}

Decision LLMLocalDecision(std::string provider_id, std::string model) {
  return Decision{kFamilyLLM,      std::move(provider_id), std::move(model),
                  kUsageSourceLLM, kPrivacyLocalOnly,      kTransportHTTP};
}

Decision ACPDecision(std::string provider_id, std::string model) {
  return Decision{kFamilyACP,      std::move(provider_id), std::move(model),
                  kUsageSourceACP, kPrivacyLocalOnly,      kTransportACP};
}

}  // namespace velmora::providerroute
