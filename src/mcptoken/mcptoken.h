// Short-lived bearer tokens with which an agent reaches the server's MCP tool
// servers for one chat: HS256 JSON Web Tokens with a fixed claim set.
//
// The turn pipeline and the agent-connect path mint them; the MCP route guard
// verifies them and serves the request as the token's account and chat.
// Tokens are stored nowhere and stay good until "exp" while the secret holds.
//
//   mcptoken::MintRequest req{.account_id = acct, .workspace_id = ws,
//                             .chat_id = chat, .audience = "velmora-tools",
//                             .lifetime = std::chrono::hours(1)};
//   VM_ASSIGN_OR_RETURN(std::string token, mcptoken::MintWithClaims(secret, req));
//   auto claims = mcptoken::Verify(secret, token);
//   if (!claims && base::Is(claims.error(), mcptoken::ErrTokenInvalid)) ...
//
// Thread-safety: pure functions of their inputs and the clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::mcptoken {

// The kinds of verification failure; the returned errors wrap them.
inline const base::Error ErrTokenInvalid = base::Error::New("mcptoken: token is invalid");
inline const base::Error ErrMissingClaim =
    base::Error::New("mcptoken: token is missing a required claim");

// The audience the server's callers write into their tokens.
inline constexpr std::string_view kAudienceVelmoraTools = "velmora-tools";

using TimePoint = std::chrono::system_clock::time_point;

struct MintRequest {
  std::string account_id;
  std::string workspace_id;
  std::string chat_id;
  std::string audience;
  std::chrono::nanoseconds lifetime{0};
};

// What a valid token says; workspace id and audience are empty when the
// token does not carry them.
struct VerifiedClaims {
  std::string account_id;
  std::string chat_id;
  std::string workspace_id;
  std::string audience;

  bool operator==(const VerifiedClaims&) const = default;
};

// A token with "account_id", "chat_id", "exp" and "iat" only. Fails with
// "mcptoken: signing secret is empty", "mcptoken: account_id and chat_id must
// be non-empty" (ids blank after trimming) or "mcptoken: ttl must be
// positive, got <duration>".
base::Result<std::string> Mint(std::string_view secret, std::string_view account_id,
                               std::string_view chat_id, std::chrono::nanoseconds lifetime);
// A token with every claim; the ids and the audience must all be non-blank.
base::Result<std::string> MintWithClaims(std::string_view secret, const MintRequest& request);

// The same, minted at `now` instead of the system clock's time.
base::Result<std::string> MintAt(std::string_view secret, std::string_view account_id,
                                 std::string_view chat_id, std::chrono::nanoseconds lifetime,
                                 TimePoint now);
base::Result<std::string> MintWithClaimsAt(std::string_view secret, const MintRequest& request,
                                           TimePoint now);

// Accepts only HS256 tokens signed with `secret` whose "exp" lies after now
// (and whose "nbf", when present, does not lie ahead), with non-empty
// "account_id" and "chat_id". Fails with "mcptoken: signing secret is empty",
// an error wrapping ErrTokenInvalid ("mcptoken: token is invalid: <reason>"),
// or "mcptoken: token is missing a required claim: account_id" (then
// "...: chat_id") wrapping ErrMissingClaim.
base::Result<VerifiedClaims> Verify(std::string_view secret, std::string_view token);
base::Result<VerifiedClaims> VerifyAt(std::string_view secret, std::string_view token,
                                      TimePoint now);

}  // namespace velmora::mcptoken
