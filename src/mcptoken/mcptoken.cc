/*
 * Mints and verifies HS256 JSON Web Tokens that bind a bearer to one account and chat. The minting
 * functions check the secret and the ids, then share Sign, which checks the lifetime, builds the
 * claims and has the text signed. Verification goes the other way: split the token, parse header
 * and claims, decode the claims by type, settle the algorithm, check the signature, then the times
 * and the required ids. No state is kept between calls, and the forms without a time argument only
 * read the system clock and pass it on.
 */
#include "mcptoken/mcptoken.h"

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::mcptoken {

namespace {

// Signed as this exact text. VerifyAt compares "alg" with "HS256", so naming another algorithm
// here would make it refuse the tokens minted in this namespace.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Has no cause, unlike the two helpers below, so base::Is can tell an unusable secret from a bad
// token.
base::Error EmptySecret() { return base::Error::New("mcptoken: signing secret is empty"); }

// The sentinel is both the message prefix and the wrapped cause: callers match the kind with
// base::Is and still see the reason in the text.
base::Error Invalid(std::string_view why) {
  return base::Error::WithCause(ErrTokenInvalid.message() + ": " + std::string(why),
                                ErrTokenInvalid);
}

base::Error Missing(std::string_view claim) {
  return base::Error::WithCause(ErrMissingClaim.message() + ": " + std::string(claim),
                                ErrMissingClaim);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

int64_t UnixSeconds(TimePoint t) {
  // Floor, so a time before the epoch is cut down too.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Callers must already have checked the secret and the ids; only the lifetime is checked here.
// With all_claims false, a workspace or audience in the request is left out.
base::Result<std::string> Sign(std::string_view secret, const MintRequest& r, bool all_claims,
                               TimePoint now) {
  if (r.lifetime <= std::chrono::nanoseconds::zero()) {
    return base::Fail(
        base::Errorf("mcptoken: ttl must be positive, got {}", base::FormatDuration(r.lifetime)));
  }
  // Both times come from one reading; "exp" is cut after adding the lifetime.
  nlohmann::ordered_json claims;
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // claims in the signed text.
  claims["account_id"] = r.account_id;
  claims["chat_id"] = r.chat_id;
  if (all_claims && !r.workspace_id.empty()) claims["workspace_id"] = r.workspace_id;
  if (all_claims && !r.audience.empty()) claims["aud"] = r.audience;
  // Minted at 10.7 s with a lifetime of 0.6 s, the sum is 11.3 s, so "exp" is 11 and "iat" is 10;
  // cutting before the addition would have given 10 for both. The cast brings the nanoseconds to
  // the clock's own unit, which may be coarser.
  claims["exp"] = UnixSeconds(now + std::chrono::duration_cast<TimePoint::duration>(r.lifetime));
  claims["iat"] = UnixSeconds(now);
  return auth::SignHS256(secret, kHeader, base::DumpJSON(claims));
}

// A claim that must be a string when present (null reads as empty).
base::Result<std::string> StringClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An absent claim is not an error here, so VerifyAt can later report an empty required id as
  // missing rather than invalid.
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(Invalid(fmt::format("claim {} is not a string", name)));
  return it->get<std::string>();
}

// A numeric date claim in seconds, possibly fractional; absent gives nullopt.
base::Result<std::optional<double>> DateClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // Kept apart from a date of 0, because a missing "exp" is refused while a missing "nbf" is
  // allowed.
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return base::Fail(Invalid(fmt::format("claim {} is not a number", name)));
  return std::optional<double>(it->get<double>());
}

}  // namespace

base::Result<std::string> Mint(std::string_view secret, std::string_view account_id,
                               std::string_view chat_id, std::chrono::nanoseconds lifetime) {
  return MintAt(secret, account_id, chat_id, lifetime, std::chrono::system_clock::now());
}

base::Result<std::string> MintWithClaims(std::string_view secret, const MintRequest& request) {
  return MintWithClaimsAt(secret, request, std::chrono::system_clock::now());
}

base::Result<std::string> MintAt(std::string_view secret, std::string_view account_id,
                                 std::string_view chat_id, std::chrono::nanoseconds lifetime,
                                 TimePoint now) {
  if (secret.empty()) return base::Fail(EmptySecret());
  if (Blank(account_id) || Blank(chat_id)) {
    return base::Fail(base::Error::New("mcptoken: account_id and chat_id must be non-empty"));
  }
  MintRequest r{
      .account_id = std::string(account_id), .chat_id = std::string(chat_id), .lifetime = lifetime};
  return Sign(secret, r, false, now);
}

base::Result<std::string> MintWithClaimsAt(std::string_view secret, const MintRequest& request,
                                           TimePoint now) {
  if (secret.empty()) return base::Fail(EmptySecret());
  if (Blank(request.account_id) || Blank(request.chat_id) || Blank(request.workspace_id) ||
      Blank(request.audience)) {
    return base::Fail(base::Error::New("mcptoken: account_id and chat_id must be non-empty"));
  }
  // All four strings are known to be non-blank here, so the emptiness tests in Sign pass and the
  // token carries both optional claims.
  return Sign(secret, request, true, now);
}

base::Result<VerifiedClaims> Verify(std::string_view secret, std::string_view token) {
  return VerifyAt(secret, token, std::chrono::system_clock::now());
}

base::Result<VerifiedClaims> VerifyAt(std::string_view secret, std::string_view token,
                                      TimePoint now) {
  if (secret.empty()) return base::Fail(EmptySecret());
  auto jwt = auth::ParseCompactJWT(token, "mcptoken");
  if (!jwt) return base::Fail(Invalid(jwt.error().message()));
  auto header = base::ParseJSON(jwt->header);
  // Valid JSON need not be an object: "[1]" parses, and is refused by the second test.
  if (!header || !header->is_object()) return base::Fail(Invalid("token header is not an object"));
  auto claims = base::ParseJSON(jwt->claims);
  if (!claims || !claims->is_object()) return base::Fail(Invalid("token claims are not an object"));

  VerifiedClaims out;
  // Decoding comes before the signature check, so a claim of the wrong type is reported even when
  // the signature is wrong too. Nothing in "out" reaches the caller until the checks below have
  // passed.
  VM_ASSIGN_OR_RETURN(out.account_id, StringClaim(*claims, "account_id"));
  VM_ASSIGN_OR_RETURN(out.chat_id, StringClaim(*claims, "chat_id"));
  VM_ASSIGN_OR_RETURN(out.workspace_id, StringClaim(*claims, "workspace_id"));
  // A single string only: a list of audiences does not decode.
  VM_ASSIGN_OR_RETURN(out.audience, StringClaim(*claims, "aud"));
  VM_ASSIGN_OR_RETURN(std::optional<double> exp, DateClaim(*claims, "exp"));
  VM_ASSIGN_OR_RETURN(std::optional<double> nbf, DateClaim(*claims, "nbf"));
  VM_ASSIGN_OR_RETURN(std::optional<double> iat, DateClaim(*claims, "iat"));
  (void)iat;  // decoded for its type only; its value is not checked

  // Only HS256 is accepted, and that is settled before the signature is read.
  auto alg = header->find("alg");
  // A missing or non-string "alg" becomes an empty name, which fails the comparison below.
  std::string alg_name = alg != header->end() && alg->is_string() ? alg->get<std::string>() : "";
  if (alg_name != "HS256") {
    return base::Fail(Invalid(fmt::format("token signing method {} is invalid", alg_name)));
  }
  if (!auth::VerifyHS256(secret, jwt->signing_input, jwt->signature)) {
    return base::Fail(Invalid("token signature is invalid"));
  }
  // Kept as fractional seconds, so that a fractional "exp" or "nbf" is compared without rounding
  // the clock to whole seconds first.
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (!exp) return base::Fail(Invalid("token is missing required claim: exp claim is required"));
  if (!(now_s < *exp)) return base::Fail(Invalid("token has invalid claims: token is expired"));
  // A token is good from the very second of "nbf": equality passes here, whereas equality with
  // "exp" is refused above.
  if (nbf && now_s < *nbf) {
    return base::Fail(Invalid("token has invalid claims: token is not valid yet"));
  }
  // Checked last, so an expired token without an account is reported as expired. With both ids
  // empty, the account is the one named.
  if (out.account_id.empty()) return base::Fail(Missing("account_id"));
  if (out.chat_id.empty()) return base::Fail(Missing("chat_id"));
  return out;
}

}  // namespace velmora::mcptoken
