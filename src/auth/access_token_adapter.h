// Access tokens of an outside sign-in provider, checked locally.
//
// `OIDCJWKSAccessTokenAdapter` checks a compact RS256 JSON Web Token against
// the provider's published key set (fetched and cached), the configured
// issuer, client id and audience, and the validity times, then maps the
// claims to a `ValidatedIdentity`. `WorkOSAccessTokenAdapter` fills in the
// WorkOS defaults (provider name, error label, key-set address, issuer rule).
//
//   auto adapter = NewWorkOSAccessTokenAdapter(client_id, "", "", nullptr, nullptr);
//   base::Result<ValidatedIdentity> who = adapter->Validate(ctx, {.bearer_token = token});
//   // who.error(): e.g. "workos authkit token expired"
//
// The key set is reused for 300 seconds. A key id the cached set lacks
// triggers a refetch, but never more than one fetch at a time and never more
// often than min_refetch_interval, so anonymous callers presenting made-up key
// ids cannot drive unbounded outbound traffic. Each fetch is bounded by
// fetch_timeout.
//
// Thread-safety: Validate is thread-safe. The public settings are read
// without locking: set them before first use and leave them alone after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_adapter.h"
#include "auth/jwks_http.h"
#include "auth/jwt.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::auth {

// The claims of an access token that the adapter reads.
struct OIDCJWKSClaims {
  std::string issuer;                    // "iss"
  std::string subject;                   // "sub"
  std::string client_id;                 // "client_id"
  std::vector<std::string> audience;     // "aud": a string (one entry) or an array of strings
  std::string email;                     // "email"
  std::string name;                      // "name"
  std::string given_name;                // "given_name"
  std::string family_name;               // "family_name"
  std::string picture;                   // "picture"
  int64_t expires_at = 0;                // "exp", Unix seconds
  int64_t not_before = 0;                // "nbf", Unix seconds
  int64_t issued_at = 0;                 // "iat", Unix seconds (not checked)
  std::vector<std::string> permissions;  // "permissions" (not used)
};

// (normalized token issuer, client id) -> accepted?
using OIDCJWKSIssuerValidator =
    std::function<bool(const std::string& issuer, const std::string& client_id)>;
// Claims -> identity, replacing the default mapping.
using OIDCJWKSClaimsMapper = std::function<ValidatedIdentity(const OIDCJWKSClaims&)>;
// The current time.
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// Trims white space, then drops every trailing "/".
std::string normalizeOIDCIssuer(std::string_view issuer);

// The default claim mapping with `provider` (trimmed; blank gives "oidc").
ValidatedIdentity defaultClaimsMapper(std::string_view provider, const OIDCJWKSClaims& claims);

// See the header comment. Thread-safety: Validate is thread-safe.
class OIDCJWKSAccessTokenAdapter : public AuthAdapter {
 public:
  OIDCJWKSAccessTokenAdapter() = default;
  OIDCJWKSAccessTokenAdapter(const OIDCJWKSAccessTokenAdapter&) = delete;
  OIDCJWKSAccessTokenAdapter& operator=(const OIDCJWKSAccessTokenAdapter&) = delete;

  std::string provider;          // reported in the identity; blank means "oidc"
  std::string client_id;         // required
  std::string jwks_url;          // blank: default_jwks_url
  std::string default_jwks_url;  // fallback key-set address
  std::string issuer;            // expected issuer when no issuer_validator is set
  OIDCJWKSIssuerValidator issuer_validator;
  OIDCJWKSClaimsMapper claims_mapper;
  std::string error_label;     // first words of every error; blank means "oidc"
  JWKSHTTPClient http_client;  // empty: HTTPGet
  TimeSource clock;            // empty: the system clock
  // Least time between two key-set fetches caused by a missing key id or a
  // failed fetch; zero disables the limit.
  std::chrono::seconds min_refetch_interval{30};
  // Upper bound of one key-set fetch, on top of the caller's context.
  std::chrono::seconds fetch_timeout{10};

  // Checks the bearer token of `credential` (see the header comment). Every
  // error but the token-parsing ones ("oidc token ...") begins with the label.
  base::Result<ValidatedIdentity> Validate(const base::Context& ctx,
                                           const Credential& credential) override;

 private:
  using KeyMap = std::map<std::string, RSAPublicKey, std::less<>>;

  std::string label() const;
  std::chrono::system_clock::time_point now() const;
  base::Status validateClaims(const OIDCJWKSClaims& claims, const std::string& client_id) const;
  bool validIssuer(const std::string& token_issuer, const std::string& client_id) const;
  base::Result<RSAPublicKey> publicKey(const base::Context& ctx, const std::string& kid);
  base::Result<KeyMap> fetchKeys(const base::Context& ctx) const;

  // Key cache. Guarded by mu_; the fetch itself runs without it.
  std::mutex mu_;
  std::condition_variable fetch_done_;
  std::optional<KeyMap> keys_;
  std::chrono::system_clock::time_point fetched_at_{};
  bool fetch_in_flight_ = false;
  uint64_t fetch_generation_ = 0;  // bumped when a fetch ends
  std::optional<std::chrono::system_clock::time_point> last_attempt_;
  std::optional<base::Error> last_fetch_error_;  // of the last attempt, if it failed
};

// The provider's API base address when none is configured.
inline constexpr std::string_view kDefaultWorkOSAPIBaseURL = "https://api.workos.com";

// The WorkOS issuer rule: the normalized token issuer must equal the
// configured issuer when one is set; otherwise it must be the API base
// address or "<base>/user_management/client_<anything without '/'>".
bool validWorkOSIssuer(std::string_view token_issuer, std::string_view configured_issuer,
                       std::string_view api_base_url);
bool isWorkOSUserManagementIssuer(std::string_view issuer, std::string_view api_base_url);

// The WorkOS access-token adapter: settings plus the general adapter it
// configures and delegates to. Thread-safety: Validate is thread-safe.
class WorkOSAccessTokenAdapter : public AuthAdapter {
 public:
  std::string client_id;
  std::string jwks_url;
  std::string issuer;
  JWKSHTTPClient http_client;
  TimeSource clock;
  std::string api_base_url{kDefaultWorkOSAPIBaseURL};
  OIDCJWKSAccessTokenAdapter oidc;

  // Applies the WorkOS defaults once (if NewWorkOSAccessTokenAdapter did not)
  // and delegates to OIDC.
  base::Result<ValidatedIdentity> Validate(const base::Context& ctx,
                                           const Credential& credential) override;

  // Copies the settings into OIDC and sets provider "workos", label
  // "workos authkit", the default key-set address and the issuer rule. Only
  // the first call has an effect.
  void configureWorkOSDefaults();

 private:
  std::once_flag configured_;
};

// A WorkOS adapter with the defaults applied. `http_client` and `clock` may be
// empty (the default client and the system clock).
std::unique_ptr<WorkOSAccessTokenAdapter> NewWorkOSAccessTokenAdapter(
    std::string client_id, std::string jwks_url, std::string issuer, JWKSHTTPClient http_client,
    TimeSource clock, std::string api_base_url = std::string(kDefaultWorkOSAPIBaseURL));

}  // namespace velmora::auth
