// Request identity: who is calling, how that is learnt from the bearer token,
// and the guards that keep unauthenticated callers off protected routes.
//
// The server builds one `RequestIdentityResolver` at start-up. Guards run it
// per request and put the resolved identity into the request context, where
// handlers read it back and turn it into an `Actor` for access checks:
//
//   router.Handle("GET /api/x", RequireRequestIdentity(resolver)(handler));
//   ...
//   auto [actor, err] = ActorFromContext(r.context);
//   if (!err.has_value()) return writeError(w, 401, "authentication required");
//
// Tokens that begin with "vlm_" are this server's login-session tokens; every
// other token is a sign-in provider access token. MCP tool routes also accept
// a per-chat HS256 MCP token.
//
// Thread-safety: resolvers and guards hold only configuration and are called
// from many request threads at once; identities are immutable once shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/store/request_identity.h"
#include "auth/auth_adapter.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/log/log.h"
#include "domain/actordomain/actor.h"
#include "mcptoken/mcptoken.h"
#include "persistence/auth_repository.h"

namespace velmora::api {

using api::RequestIdentity;
using RequestIdentityPtr = std::shared_ptr<const RequestIdentity>;

inline constexpr std::string_view kAuthModeServerSession = "server_session";
inline constexpr std::string_view kAuthModeWorkOSAccessToken = "workos_access_token";
inline constexpr std::string_view kAuthModeMCPToken = "mcp_token";
inline constexpr std::string_view kVelmoraSessionTokenPrefix = "vlm_";
inline constexpr std::string_view kMCPToolsAudience = "velmora-tools";

// --- context accessors

// A child of `ctx` carrying `identity`.
base::Context WithRequestIdentity(const base::Context& ctx, RequestIdentityPtr identity);
// The identity carried by `ctx`, or null when there is none.
RequestIdentityPtr RequestIdentityFromContext(const base::Context& ctx);
// Validates the identity, then gives the actor and the actor's own check. The
// actor is filled even when its check fails; an invalid identity gives an
// empty actor.
std::pair<actordomain::Actor, base::Status> ActorFromRequestIdentity(
    const RequestIdentity* identity);
// As ActorFromRequestIdentity for the context's identity; "missing request
// identity" when there is none.
std::pair<actordomain::Actor, base::Status> ActorFromContext(const base::Context& ctx);

// --- bearer parsing

// The first Authorization value, trimmed; the token is what follows exactly
// "Bearer " (case-sensitive), trimmed again. Anything else gives "".
std::string bearerTokenFromRequest(const http::Request& r);
// A credential with only the bearer token filled.
auth::Credential credentialFromRequest(const http::Request& r);
// "bearer" when the request carries a bearer token, else "none".
std::string requestCredentialSource(const http::Request& r);

// --- clocks

// The current time as stored text (the resolvers' clock; the hub has its own).
// Thread-safety: implementations are.
class IdentityClock {
 public:
  virtual ~IdentityClock() = default;
  virtual std::string Now() const = 0;
};
// RFC 3339 UTC, whole seconds, "Z". Thread-safety: stateless.
class UTCClock : public IdentityClock {
 public:
  std::string Now() const override;
};

// --- collaborators

// Checks a server login-session token. Thread-safety: implementations are.
class SessionTokenValidator {
 public:
  virtual ~SessionTokenValidator() = default;
  // The live session that owns `token`, or the store's not-found error.
  virtual base::Result<persistence::AuthSession> ValidateSessionToken(const base::Context& ctx,
                                                                      std::string_view token) = 0;
};

// Session tokens checked against the auth repository, read-only: an empty
// token is not found; after a refresh the previous token no longer works.
// Thread-safety: as the repository.
class RepositorySessionTokenValidator : public SessionTokenValidator {
 public:
  explicit RepositorySessionTokenValidator(std::shared_ptr<persistence::AuthRepository> repository)
      : repository_(std::move(repository)) {}
  base::Result<persistence::AuthSession> ValidateSessionToken(const base::Context& ctx,
                                                              std::string_view token) override;

 private:
  std::shared_ptr<persistence::AuthRepository> repository_;
};

// Binds a sign-in identity to a local user and account. Thread-safety: as the
// repository.
struct AccountResolver {
  std::shared_ptr<persistence::AuthRepository> repository;
  std::shared_ptr<IdentityClock> clock;  // null: UTCClock

  // "auth account resolver requires repository"; "validated identity missing
  // provider, provider_subject, email" naming the empty ones; else the
  // repository's result or error.
  base::Result<persistence::ResolvedAuthAccount> Resolve(
      const base::Context& ctx, std::string_view provider, std::string_view provider_subject,
      std::string_view email, std::string_view display_name, std::string_view avatar_url) const;
};

// Checks a chat of an MCP-token caller. Thread-safety: implementations are.
class MCPChatAuthorizer {
 public:
  virtual ~MCPChatAuthorizer() = default;
  // None, the store's not-found error, "workspace access denied" or another error.
  virtual base::Status AuthorizeChat(const base::Context& ctx, const std::string& chat_id) = 0;
};

// --- resolvers

// Turns a request's credential into an identity. Thread-safety: implementations
// are called from many threads at once.
class RequestIdentityResolver {
 public:
  virtual ~RequestIdentityResolver() = default;
  virtual base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context& ctx,
                                                                  const http::Request& r) = 0;
};

// This server's login-session tokens. Thread-safety: configuration only.
class ServerSessionRequestIdentityResolver : public RequestIdentityResolver {
 public:
  std::shared_ptr<SessionTokenValidator> auth_sessions;
  std::shared_ptr<persistence::AuthRepository> auth_repository;
  std::string server_kind;               // blank: "local"
  std::string server_display_name;       // blank: "Local Velmora server"
  std::shared_ptr<IdentityClock> clock;  // null: UTCClock

  base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context& ctx,
                                                          const http::Request& r) override;
};

// Tokens checked by a sign-in adapter and bound to a local account.
// Thread-safety: configuration only.
class AdapterRequestIdentityResolver : public RequestIdentityResolver {
 public:
  std::shared_ptr<auth::AuthAdapter> adapter;
  std::shared_ptr<AccountResolver> account_resolver;
  std::shared_ptr<persistence::AuthRepository> auth_repository;
  std::string auth_mode;  // empty: "server_session"
  std::string server_kind;
  std::string server_display_name;
  std::shared_ptr<IdentityClock> clock;

  base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context& ctx,
                                                          const http::Request& r) override;
};

// "vlm_" tokens to `velmora`, every other token to `provider`; the other
// resolver is never tried. Thread-safety: configuration only.
class CompositeRequestIdentityResolver : public RequestIdentityResolver {
 public:
  std::shared_ptr<RequestIdentityResolver> velmora;
  std::shared_ptr<RequestIdentityResolver> provider;

  base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context& ctx,
                                                          const http::Request& r) override;
};

// "none", "velmora_session+provider_token", "velmora_session", the adapter
// resolver's auth mode, or "custom".
std::string describeAuthMode(const RequestIdentityResolver* resolver);

// The resolver over `repository`: the login-session resolver, combined with
// the sign-in provider resolver when WORKOS_CLIENT_ID is set (WORKOS_JWKS_URL
// and WORKOS_ISSUER refine it). There is no built-in client id. Session
// tokens are checked by `validator`, or straight against the repository
// when it is null.
std::shared_ptr<RequestIdentityResolver> newConfiguredResolverOverRepository(
    std::shared_ptr<persistence::AuthRepository> repository, const std::string& server_kind,
    const std::string& server_display_name,
    std::shared_ptr<SessionTokenValidator> validator = nullptr);

// --- MCP tokens

inline const base::Error ErrMCPTokenInvalid = mcptoken::ErrTokenInvalid;

using MCPTokenClaims = mcptoken::VerifiedClaims;

// The MCP token codec at `now_unix` (seconds): see mcptoken::Verify. Fails
// with "mcptoken: signing secret is empty", an error wrapping
// ErrMCPTokenInvalid, or a missing-claim error.
base::Result<MCPTokenClaims> VerifyMCPToken(std::string_view secret, std::string_view token,
                                            int64_t now_unix);

// --- failure classification

// A failed resolution as the sign-in state reports it.
struct RequestIdentityFailure {
  std::string state;   // "unauthenticated", "session_expired", "auth_service_unavailable"
  std::string detail;  // "" or a reason such as "workos_token_expired"
};

// The missing-request-identity error is "unauthenticated" without detail;
// otherwise the lower-cased error text picks the first matching reason
// ("token expired" -> "session_expired" / "workos_token_expired", "jwks" ->
// "auth_service_unavailable" / "workos_remote_unavailable", ...; anything
// else "session_expired" / "credential_rejected").
RequestIdentityFailure classifyRequestIdentityFailure(const base::Error& err);

// --- guards and logging

// Warns "request identity resolution failed" with boundary, path,
// credential_source, auth_state_detail and error.
void logRequestIdentityFailure(const log::Logger& logger, const http::Request& r,
                               std::string_view boundary, const base::Error& err);

// Serves only callers whose identity resolves and validates; otherwise 401
// {"error":"authentication required"}. No resolver: 401 for everyone.
http::Middleware RequireRequestIdentity(std::shared_ptr<RequestIdentityResolver> resolver,
                                        log::Logger logger = log::Default());

// One MCP route: a valid MCP token (audience empty or "velmora-tools") for the
// route's "chatId" is served as an "mcp_token" identity after the chat
// authorizer agrees; a token for another chat gets plain-text 403
// "forbidden"; anything else goes through RequireRequestIdentity.
http::Handler RequireRequestIdentityOrMCPToken(std::string mcp_signing_secret,
                                               http::Handler handler,
                                               std::shared_ptr<MCPChatAuthorizer> chat_authorizer,
                                               std::shared_ptr<RequestIdentityResolver> resolver,
                                               log::Logger logger = log::Default());

}  // namespace velmora::api
