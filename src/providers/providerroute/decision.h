// Decision: the provider route chosen for one turn (family "acp" or "llm",
// provider id, model, where usage is billed, privacy class, transport hint).
//
//   Decision route{.family = "acp", .provider_id = "claude-acp"};
//   VM_RETURN_IF_ERROR(route.Validate());
//
// Thread-safety: a plain value.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::providerroute {

inline const base::Error ErrMissingProviderFamily = base::Error::New("missing provider family");
inline const base::Error ErrUnsupportedProviderFamily =
    base::Error::New("unsupported provider family");
inline const base::Error ErrMissingProviderID = base::Error::New("missing provider id");

struct Decision {
  std::string family;  // "acp" or "llm", exactly
  std::string provider_id;
  std::string model;
  std::string usage_source;
  std::string privacy_class;
  std::string transport_hint;

  // Blank family, a family other than "acp"/"llm" (case matters), or a blank
  // provider id fail, in that order.
  base::Status Validate() const;
};

}  // namespace velmora::providerroute
