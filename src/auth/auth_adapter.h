// What a sign-in adapter is given and what it reports.
//
// An `AuthAdapter` checks a caller's credential against a sign-in provider
// and reports the provider's view of the person; the request identity
// resolvers turn that into a local account.
//
//   Credential cred{.bearer_token = token};
//   base::Result<ValidatedIdentity> who = adapter.Validate(ctx, cred);
//   if (!who) return base::Fail(who.error());  // answered as 401 upstream
//
// Thread-safety: implementations are called from many request threads at once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::auth {

// A caller's credential. Request parsing fills only bearer_token.
struct Credential {
  std::string bearer_token;
  std::string session_id;
};

// The person a sign-in adapter vouches for.
struct ValidatedIdentity {
  std::string provider;
  std::string provider_subject;
  std::string email;
  std::string display_name;
  std::string avatar_url;
};

// Checks credentials with one sign-in provider. Thread-safety: implementations
// must be thread-safe.
class AuthAdapter {
 public:
  virtual ~AuthAdapter() = default;
  // The identity for a valid credential, or the reason it was refused.
  virtual base::Result<ValidatedIdentity> Validate(const base::Context& ctx,
                                                   const Credential& credential) = 0;
};

}  // namespace velmora::auth
