/*
 * Turns a bearer token into an identity by decoding it, checking its claims, finding the signing
 * key by key id and verifying the signature, in that order, so a token refused on its claims costs
 * no network request. No identity is built from the claims before the signature check passes. Keys
 * come from a cache shared by concurrent callers under one mutex; on a miss one caller downloads
 * the set while others wait for its outcome. The WorkOS adapter copies its settings once into the
 * general adapter, installs its issuer rule there and delegates.
 */
#include "auth/access_token_adapter.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::auth {
namespace {

// The age test is strict: a set fetched 299 seconds ago still answers, one fetched 300 seconds ago
// does not. A key the provider withdraws can therefore keep verifying tokens for up to this long.
constexpr std::chrono::seconds kKeyCacheTTL{300};
// In seconds. With "nbf" at 1000, a token is accepted from 970 on (970 + 30 is not below 1000) and
// refused at 969.
constexpr int64_t kNotBeforeLeeway = 30;

// Reads an optional string member; null counts as absent.
base::Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  // An absent or null member leaves out untouched, so the caller's initial value serves as the
  // default.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Fail(
        base::Errorf("cannot decode {} of type {} as a string", base::Quote(key), it->type_name()));
  }
  out = it->get<std::string>();
  return base::Ok();
}

// Reads an optional integer member (whole Unix seconds); fractions are refused.
base::Status readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // The JSON library keeps non-negative integers as unsigned and negative ones as signed, hence
  // two branches. The unsigned one needs the range check, since a value above INT64_MAX would not
  // fit in out.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return base::Ok();
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return base::Ok();
  }
  return base::Fail(base::Errorf("cannot decode {} as an integer", base::Quote(key)));
}

// Expects out to be empty on entry, because success is judged by comparing its size with the
// array's. allow_single also accepts a bare string as a list of one.
base::Status readStringList(const nlohmann::json& obj, const char* key, bool allow_single,
                            std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (allow_single && it->is_string()) {
    out.push_back(it->get<std::string>());
    return base::Ok();
  }
  if (it->is_array()) {
    for (const auto& v : *it) {
      // Stopping early leaves out shorter than the array, which the size test below detects: ["a",
      // 1, "b"] gives 1 against 3 and is refused. An empty array passes as an empty list.
      if (!v.is_string()) break;
      out.push_back(v.get<std::string>());
    }
    if (out.size() == it->size()) return base::Ok();
  }
  out.clear();
  return base::Fail(
      base::Errorf("cannot decode {}: want a string or an array of strings", base::Quote(key)));
}

struct TokenHeader {
  std::string alg;
  std::string kid;
  std::string typ;
};

base::Result<nlohmann::json> parseObject(std::string_view text) {
  VM_ASSIGN_OR_RETURN(nlohmann::json value, base::ParseJSON(text));
  // JSON null is let through, and each caller treats it like an object without members.
  if (!value.is_object() && !value.is_null()) {
    return base::Fail(base::Errorf("cannot decode JSON {} as an object", value.type_name()));
  }
  return value;
}

base::Result<TokenHeader> decodeHeader(std::string_view text) {
  VM_ASSIGN_OR_RETURN(nlohmann::json obj, parseObject(text));
  TokenHeader h;
  // An empty header is no decoding error, but its empty alg makes Validate refuse the token.
  if (obj.is_null()) return h;
  VM_RETURN_IF_ERROR(readString(obj, "alg", h.alg));
  VM_RETURN_IF_ERROR(readString(obj, "kid", h.kid));
  VM_RETURN_IF_ERROR(readString(obj, "typ", h.typ));
  return h;
}

// One member of the wrong type fails the whole token, even a purely descriptive one such as
// "picture". Absent members keep their defaults, which validateClaims then judges.
base::Result<OIDCJWKSClaims> decodeClaims(std::string_view text) {
  VM_ASSIGN_OR_RETURN(nlohmann::json obj, parseObject(text));
  OIDCJWKSClaims c;
  if (obj.is_null()) return c;
  VM_RETURN_IF_ERROR(readString(obj, "iss", c.issuer));
  VM_RETURN_IF_ERROR(readString(obj, "sub", c.subject));
  VM_RETURN_IF_ERROR(readString(obj, "client_id", c.client_id));
  VM_RETURN_IF_ERROR(readStringList(obj, "aud", true, c.audience));
  VM_RETURN_IF_ERROR(readString(obj, "email", c.email));
  VM_RETURN_IF_ERROR(readString(obj, "name", c.name));
  VM_RETURN_IF_ERROR(readString(obj, "given_name", c.given_name));
  VM_RETURN_IF_ERROR(readString(obj, "family_name", c.family_name));
  VM_RETURN_IF_ERROR(readString(obj, "picture", c.picture));
  VM_RETURN_IF_ERROR(readInt(obj, "exp", c.expires_at));
  VM_RETURN_IF_ERROR(readInt(obj, "nbf", c.not_before));
  VM_RETURN_IF_ERROR(readInt(obj, "iat", c.issued_at));
  VM_RETURN_IF_ERROR(readStringList(obj, "permissions", false, c.permissions));
  return c;
}

// Decoded but unverified content. signing_input and signature are kept beside the claims because
// Validate checks the signature only later, once it has the key.
struct ParsedToken {
  TokenHeader header;
  OIDCJWKSClaims claims;
  std::string signing_input;
  std::string signature;
};

// Parse errors always begin with "oidc", whatever the adapter's label.
base::Result<ParsedToken> parseOIDCJWT(std::string_view token) {
  VM_ASSIGN_OR_RETURN(CompactJWT jwt, ParseCompactJWT(token, "oidc"));
  ParsedToken out;
  auto header = decodeHeader(jwt.header);
  if (!header) return base::Fail(base::Wrap(header.error(), "oidc token header"));
  auto claims = decodeClaims(jwt.claims);
  if (!claims) return base::Fail(base::Wrap(claims.error(), "oidc token claims"));
  out.header = std::move(*header);
  out.claims = std::move(*claims);
  out.signing_input = std::move(jwt.signing_input);
  out.signature = std::move(jwt.signature);
  return out;
}

// Rounds down, so 1000.9 seconds counts as 1000 and a token expiring at 1001 is still valid then.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Keeps the client id from reshaping the key-set path.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would give a negative index into kHex. A slash,
  // 0x2F, becomes "%2F" through the indexes 2 and 15.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Applied to both sides of an issuer comparison, so a trailing slash on either one makes no
// difference. An issuer of slashes only becomes empty, which the callers refuse.
std::string normalizeOIDCIssuer(std::string_view issuer) {
  std::string_view s = base::TrimSpace(issuer);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

ValidatedIdentity defaultClaimsMapper(std::string_view provider, const OIDCJWKSClaims& claims) {
  ValidatedIdentity id;
  id.provider = base::Trimmed(provider);
  if (id.provider.empty()) id.provider = "oidc";
  id.provider_subject = base::Trimmed(claims.subject);
  id.email = base::Trimmed(claims.email);
  id.display_name = base::Trimmed(claims.name);
  // The outer trim covers missing parts: with only a family name "Ng" the joined text " Ng"
  // becomes "Ng", and with neither name it becomes empty.
  if (id.display_name.empty())
    id.display_name = base::Trimmed(claims.given_name + " " + claims.family_name);
  id.avatar_url = base::Trimmed(claims.picture);
  return id;
}

std::string OIDCJWKSAccessTokenAdapter::label() const {
  std::string l = base::Trimmed(error_label);
  return l.empty() ? "oidc" : l;
}

// Serves both the token's validity times and the age of the key cache, so a substituted clock
// moves both together.
std::chrono::system_clock::time_point OIDCJWKSAccessTokenAdapter::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

base::Result<ValidatedIdentity> OIDCJWKSAccessTokenAdapter::Validate(const base::Context& ctx,
                                                                     const Credential& credential) {
  const std::string lbl = label();
  std::string token = base::Trimmed(credential.bearer_token);
  if (token.empty()) return base::Fail(base::Errorf("{} access token is required", lbl));
  const std::string trimmed_client_id = base::Trimmed(client_id);
  if (trimmed_client_id.empty()) {
    return base::Fail(base::Errorf("{} client id is required", lbl));
  }

  VM_ASSIGN_OR_RETURN(ParsedToken parsed, parseOIDCJWT(token));
  // The algorithm is fixed here and not taken from the token, so a header naming any other one is
  // refused before a key is looked up.
  if (parsed.header.alg != "RS256") {
    return base::Fail(
        base::Errorf("unsupported {} token algorithm {}", lbl, base::Quote(parsed.header.alg)));
  }
  // Trimming serves only the blank test. The lookup uses the key id exactly as sent, matching how
  // fetchKeys stores it, so a padded id does not find the unpadded key.
  if (base::TrimSpace(parsed.header.kid).empty()) {
    return base::Fail(base::Errorf("{} token missing kid", lbl));
  }
  // Must stay ahead of publicKey, which may go to the network. The claims are still unverified
  // here, so passing this step alone proves nothing.
  VM_RETURN_IF_ERROR(validateClaims(parsed.claims, trimmed_client_id));
  VM_ASSIGN_OR_RETURN(RSAPublicKey key, publicKey(ctx, parsed.header.kid));
  if (!VerifyRS256(key, parsed.signing_input, parsed.signature)) {
    return base::Fail(base::Errorf("{} token signature rejected", lbl));
  }
  if (claims_mapper) {
    ValidatedIdentity id = claims_mapper(parsed.claims);
    // A custom mapper may leave the provider blank and gets the configured one, or "oidc". Its
    // other fields are returned as it set them.
    if (base::TrimSpace(id.provider).empty()) {
      id.provider = base::Trimmed(provider);
      if (id.provider.empty()) id.provider = "oidc";
    }
    return id;
  }
  return defaultClaimsMapper(provider, parsed.claims);
}

bool OIDCJWKSAccessTokenAdapter::validIssuer(const std::string& token_issuer,
                                             const std::string& client_id) const {
  std::string iss = normalizeOIDCIssuer(token_issuer);
  // Comes before the validator, so a custom rule is never asked about a blank issuer.
  if (iss.empty()) return false;
  if (issuer_validator) return issuer_validator(iss, client_id);
  std::string want = normalizeOIDCIssuer(issuer);
  // With neither a validator nor a configured issuer, every token is refused.
  return !want.empty() && want == iss;
}

// client_id must arrive trimmed, as Validate passes it. The token's own values are compared with
// it exactly, without trimming.
base::Status OIDCJWKSAccessTokenAdapter::validateClaims(const OIDCJWKSClaims& claims,
                                                        const std::string& client_id) const {
  const std::string lbl = label();
  if (!validIssuer(claims.issuer, client_id)) {
    return base::Fail(base::Errorf("{} token issuer mismatch", lbl));
  }
  if (base::TrimSpace(claims.subject).empty()) {
    return base::Fail(base::Errorf("{} token missing subject", lbl));
  }
  // The "client_id" and "aud" claims are each compared only when the token carries them; for "aud"
  // one matching entry is enough.
  if (!claims.client_id.empty() && claims.client_id != client_id) {
    return base::Fail(base::Errorf("{} token client id mismatch", lbl));
  }
  if (!claims.audience.empty()) {
    bool found = false;
    for (const auto& a : claims.audience) found = found || a == client_id;
    if (!found) return base::Fail(base::Errorf("{} token audience mismatch", lbl));
  }
  int64_t t = unixSeconds(now());
  // A token expiring at 1000 is already refused at 1000. A missing "exp" reads as 0 and so fails
  // here too.
  if (!(t < claims.expires_at)) return base::Fail(base::Errorf("{} token expired", lbl));
  // Only "nbf" gets the allowance for clock skew; "exp" is strict.
  if (claims.not_before > 0 && t + kNotBeforeLeeway < claims.not_before) {
    return base::Fail(base::Errorf("{} token not yet valid", lbl));
  }
  return base::Ok();
}

// Answers from a fresh cache if it can, otherwise joins a running fetch, otherwise starts one
// unless the last attempt was too recent. mu_ is held throughout except during the fetch itself,
// so callers with cached keys are not held up by the network.
base::Result<RSAPublicKey> OIDCJWKSAccessTokenAdapter::publicKey(const base::Context& ctx,
                                                                 const std::string& kid) {
  const std::string lbl = label();
  auto notFound = [&] { return base::Fail(base::Errorf("{} token key not found", lbl)); };
  // Returns a copy, because another caller may replace keys_ as soon as the lock is released.
  auto lookup = [&](const KeyMap& keys) -> std::optional<RSAPublicKey> {
    auto it = keys.find(kid);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };

  std::unique_lock lock(mu_);
  auto t = now();
  bool fresh = keys_ && t - fetched_at_ < kKeyCacheTTL;
  if (fresh) {
    if (auto key = lookup(*keys_)) return *key;
  }

  // Another request is fetching: wait for its result instead of starting a
  // second fetch, then answer from whatever it brought.
  if (fetch_in_flight_) {
    // Waiting on the generation instead of the in-flight flag means a waiter that wakes late is
    // not caught by a newer fetch that has already set the flag again.
    uint64_t gen = fetch_generation_;
    while (fetch_generation_ == gen) {
      if (ctx.Done()) {
        base::Error err = ctx.Err().error();
        return base::Fail(base::Wrap(err, "{} jwks fetch", lbl));
      }
      // Cancelling the context does not signal this condition variable, so the wait is cut into
      // 100 ms slices to notice it.
      fetch_done_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // The age is tested again with a new time reading, since a failed fetch leaves the old set in
    // place and it may have expired during the wait.
    if (keys_ && now() - fetched_at_ < kKeyCacheTTL) {
      if (auto key = lookup(*keys_)) return *key;
    }
    if (last_fetch_error_) return base::Fail(*last_fetch_error_);
    return notFound();
  }

  // A recent attempt already answered this question: an unknown key id, or a
  // key server that just failed, does not buy another fetch until the
  // interval has passed.
  if (last_attempt_ && min_refetch_interval.count() > 0 &&
      t - *last_attempt_ < min_refetch_interval) {
    // With the default 30 seconds and an attempt at 100, a caller at 129 gets the stored outcome
    // and one at 130 may fetch.
    if (last_fetch_error_) return base::Fail(*last_fetch_error_);
    // If the interval is longer than the cache lifetime, the set can go stale within it. After a
    // successful attempt such a caller falls through and fetches.
    if (fresh) return notFound();
  }

  // Both fields are set before the lock is released, so the next caller to take it finds the fetch
  // running and waits. The attempt is recorded at its start and thus counts even if it fails.
  fetch_in_flight_ = true;
  last_attempt_ = t;
  lock.unlock();
  base::Result<KeyMap> fetched = [&]() -> base::Result<KeyMap> {
    // A zero or negative timeout leaves the caller's context as the only bound.
    if (fetch_timeout.count() > 0) {
      auto [fetch_ctx, cancel] = base::Context::WithTimeout(ctx, fetch_timeout);
      auto r = fetchKeys(fetch_ctx);
      cancel();
      return r;
    }
    return fetchKeys(ctx);
  }();
  lock.lock();
  fetch_in_flight_ = false;
  ++fetch_generation_;
  // Waiters are notified before the cache is updated, yet cannot go on until this call releases
  // mu_, so they see the new keys or the new error.
  fetch_done_.notify_all();
  if (!fetched) {
    // The previous cache stays as it was.
    last_fetch_error_ = fetched.error();
    return base::Fail(fetched.error());
  }
  // Without this, an unknown key id within the interval would report an old failure instead of a
  // missing key.
  last_fetch_error_.reset();
  // The set is replaced, not merged, so keys the provider no longer publishes disappear.
  keys_ = std::move(*fetched);
  fetched_at_ = now();
  if (auto key = lookup(*keys_)) return *key;
  return notFound();
}

// Touches none of the guarded cache fields, which is what lets publicKey call it without the lock.
// An empty map is a success and gets cached like any other set.
base::Result<OIDCJWKSAccessTokenAdapter::KeyMap> OIDCJWKSAccessTokenAdapter::fetchKeys(
    const base::Context& ctx) const {
  const std::string lbl = label();
  std::string url = base::Trimmed(jwks_url);
  if (url.empty()) url = base::Trimmed(default_jwks_url);
  if (url.empty()) return base::Fail(base::Errorf("{} jwks url is required", lbl));
  // Checked ahead of both the custom client and the default one, so a substituted client does not
  // bypass it.
  VM_RETURN_IF_ERROR(CheckRequestURL(url));

  auto resp = http_client ? http_client(ctx, url) : HTTPGet(ctx, url);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "{} jwks fetch", lbl));
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Errorf("{} jwks fetch status {}", lbl, resp->status));
  }
  auto doc = parseObject(resp->body);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "{} jwks decode", lbl));

  KeyMap keys;
  if (doc->is_null()) return keys;
  auto list = doc->find("keys");
  if (list == doc->end() || list->is_null()) return keys;
  if (!list->is_array()) {
    return base::Fail(base::Errorf("{} jwks decode: \"keys\" is not an array", lbl));
  }
  for (const auto& jwk : *list) {
    // A malformed entry fails the whole set, whereas a well-formed one that cannot be used is
    // merely skipped, so one unsupported key does not block the rest.
    if (!jwk.is_object()) {
      return base::Fail(base::Errorf("{} jwks decode: key is not an object", lbl));
    }
    std::string kid, kty, n, e, alg, use;
    for (auto [key, out] : {std::pair{"kid", &kid}, std::pair{"kty", &kty}, std::pair{"n", &n},
                            std::pair{"e", &e}, std::pair{"alg", &alg}, std::pair{"use", &use}}) {
      if (auto st = readString(jwk, key, *out); !st) {
        return base::Fail(base::Wrap(st.error(), "{} jwks decode", lbl));
      }
    }
    if (kty != "RSA" || n.empty() || e.empty() || kid.empty()) continue;
    // rsaPublicKeyFromJWK: a key that does not convert is skipped.
    auto n_bytes = base::Base64URLDecode(n);
    auto e_bytes = base::Base64URLDecode(e);
    if (!n_bytes || !e_bytes) continue;
    auto key = RSAPublicKeyFromComponents(*n_bytes, *e_bytes);
    if (!key) continue;
    // When two usable entries share a key id, the later one wins.
    keys.insert_or_assign(kid, std::move(*key));
  }
  return keys;
}

// Expects an issuer already normalized, as validWorkOSIssuer passes it: after the prefix,
// "client_1" matches but "client_1/" does not, because of the slash.
bool isWorkOSUserManagementIssuer(std::string_view issuer, std::string_view api_base_url) {
  std::string prefix = normalizeOIDCIssuer(api_base_url) + "/user_management/";
  if (issuer.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = issuer.substr(prefix.size());
  return rest.starts_with("client_") && rest.find('/') == std::string_view::npos;
}

bool validWorkOSIssuer(std::string_view token_issuer, std::string_view configured_issuer,
                       std::string_view api_base_url) {
  std::string iss = normalizeOIDCIssuer(token_issuer);
  if (iss.empty()) return false;
  std::string want = normalizeOIDCIssuer(configured_issuer);
  // A configured issuer is decisive; the two general forms below are then not considered.
  if (!want.empty()) return iss == want;
  return iss == normalizeOIDCIssuer(api_base_url) ||
         isWorkOSUserManagementIssuer(iss, api_base_url);
}

void WorkOSAccessTokenAdapter::configureWorkOSDefaults() {
  // Concurrent first callers wait here until the settings are complete. Since they are copied,
  // later changes to this adapter's own fields do not reach oidc.
  std::call_once(configured_, [this] {
    oidc.provider = "workos";
    oidc.error_label = "workos authkit";
    oidc.client_id = client_id;
    oidc.jwks_url = jwks_url;
    oidc.issuer = issuer;
    oidc.http_client = http_client;
    oidc.clock = clock;
    const std::string id = base::Trimmed(client_id);
    // A default address already set on oidc is kept. For a client id "a/b" the path ends in
    // "/sso/jwks/a%2Fb".
    if (base::TrimSpace(oidc.default_jwks_url).empty() && !id.empty()) {
      oidc.default_jwks_url =
          normalizeOIDCIssuer(api_base_url) + "/sso/jwks/" + escapePathSegment(id);
    }
    // The captures are copies, so the rule does not depend on this object's fields. It ignores the
    // client id, which validateClaims compares separately.
    oidc.issuer_validator = [want = issuer, base = api_base_url](const std::string& token_issuer,
                                                                 const std::string&) {
      return validWorkOSIssuer(token_issuer, want, base);
    };
    // With no mapper, Validate uses defaultClaimsMapper and reports the provider as "workos".
    oidc.claims_mapper = nullptr;
  });
}

base::Result<ValidatedIdentity> WorkOSAccessTokenAdapter::Validate(const base::Context& ctx,
                                                                   const Credential& credential) {
  configureWorkOSDefaults();
  return oidc.Validate(ctx, credential);
}

std::unique_ptr<WorkOSAccessTokenAdapter> NewWorkOSAccessTokenAdapter(
    std::string client_id, std::string jwks_url, std::string issuer, JWKSHTTPClient http_client,
    TimeSource clock, std::string api_base_url) {
  auto adapter = std::make_unique<WorkOSAccessTokenAdapter>();
  adapter->client_id = std::move(client_id);
  adapter->jwks_url = std::move(jwks_url);
  adapter->issuer = std::move(issuer);
  adapter->http_client = std::move(http_client);
  adapter->clock = std::move(clock);
  adapter->api_base_url = std::move(api_base_url);
  // Has to follow the assignments above, because only the first call copies the settings.
  adapter->configureWorkOSDefaults();
  return adapter;
}

}  // namespace velmora::auth
