// The decision that routes a chat's provider choice: the family that answers
// (an ACP agent or a language model over HTTP), the provider and model, and
// the three labels every turn carries (usage booking, privacy, transport).
//
//   providerroute::Decision d = providerroute::LLMRemoteDecision("anthropic", "claude-x");
//   VM_RETURN_IF_ERROR(d.Validate());
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::providerroute {

using Family = std::string;
inline constexpr const char* kFamilyACP = "acp";
inline constexpr const char* kFamilyLLM = "llm";

using UsageSource = std::string;
inline constexpr const char* kUsageSourceLLM = "llm";
inline constexpr const char* kUsageSourceACP = "acp";

using PrivacyClass = std::string;
inline constexpr const char* kPrivacyRemoteProvider = "remote_provider";
inline constexpr const char* kPrivacyLocalOnly = "local_only";

using TransportHint = std::string;
inline constexpr const char* kTransportHTTP = "http";
inline constexpr const char* kTransportACP = "acp";

inline const base::Error ErrMissingProviderFamily = base::Error::New("missing provider family");
inline const base::Error ErrUnsupportedProviderFamily =
    base::Error::New("unsupported provider family");
inline const base::Error ErrMissingProviderID = base::Error::New("missing provider id");

struct Decision {
  Family family;
  std::string provider_id;
  std::string model;
  UsageSource usage_source;
  PrivacyClass privacy_class;
  TransportHint transport_hint;

  bool operator==(const Decision&) const = default;

  // A family that is exactly "acp" or "llm" and a non-blank provider id;
  // the model and the labels are not checked.
  base::Status Validate() const;
};

// The three templates: a built-in or catalog model provider, a local model
// provider, an ACP agent.
Decision LLMRemoteDecision(std::string provider_id, std::string model);
Decision LLMLocalDecision(std::string provider_id, std::string model);
Decision ACPDecision(std::string provider_id, std::string model);

}  // namespace velmora::providerroute
