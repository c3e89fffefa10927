/*
 * Turns a request's Authorization header into a RequestIdentity and lets protected handlers run
 * with that identity in their context. A guard runs the configured resolver, which checks the
 * token, finds the local account and its server installation, and validates the result. The guard
 * then hands the handler a copy of the request whose context carries the identity, and
 * ActorFromContext reads it back there, so handlers must sit behind a guard. Failures travel up as
 * errors whose message text is later matched to a reason for the log. The MCP guard tries its own
 * per-chat token first and otherwise uses the ordinary guard.
 */
#include "api/serving/request_identity.h"

#include <chrono>
#include <vector>

#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "auth/access_token_adapter.h"
#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "mcptoken/mcptoken.h"
#include "persistence/errors.h"

namespace velmora::api {

namespace {

// Private key: nothing else stores values under it.
const base::ContextKey<RequestIdentityPtr> kRequestIdentityKey{"request_identity"};

std::string ClockNow(const std::shared_ptr<IdentityClock>& clock) {
  if (clock) return clock->Now();
  return UTCClock().Now();
}

// Blank means empty after trimming, so a kind of "  " is stored as "local". Both resolvers come
// through here, which keeps their defaults the same.
base::Result<persistence::ServerInstallation> EnsureInstallation(
    const base::Context& ctx, persistence::AuthRepository& repo, const std::string& account_id,
    const std::string& kind, const std::string& display_name,
    const std::shared_ptr<IdentityClock>& clock) {
  std::string k = base::Trimmed(kind);
  if (k.empty()) k = "local";
  std::string name = base::Trimmed(display_name);
  if (name.empty()) name = "Local Velmora server";
  return repo.EnsureServerInstallation(ctx, account_id, k, name, ClockNow(clock));
}

base::Error MissingIdentity() { return api::ErrMissingRequestIdentity; }

std::string AuthStateDetail(const base::Error& err) {
  return classifyRequestIdentityFailure(err).detail;
}

void Unauthorized(http::ResponseWriter& w) { writeError(w, 401, "authentication required"); }

// Headers are set before WriteHeader because the status line and headers go out together. The text
// gets a trailing newline, so "forbidden" is sent as "forbidden\n".
void PlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// The persistence layer and the API store each have their own not-found error, and an authorizer
// may return either, so both are tested for the 404.
void WriteChatAuthorizationError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, persistence::ErrNotFound) || base::Is(err, api::ErrNotFound)) {
    return writeError(w, 404, "chat not found");
  }
  if (base::Is(err, api::ErrWorkspaceAccessDenied)) {
    return writeError(w, 403, "workspace access denied");
  }
  writeError(w, 500, err.message());
}

}  // namespace

// --- context accessors

base::Context WithRequestIdentity(const base::Context& ctx, RequestIdentityPtr identity) {
  return ctx.WithValue(kRequestIdentityKey, std::move(identity));
}

// A missing key gives a null pointer, not an error. The returned shared_ptr is a copy, so the
// identity outlives the context if the caller keeps it.
RequestIdentityPtr RequestIdentityFromContext(const base::Context& ctx) {
  const RequestIdentityPtr* p = ctx.Value(kRequestIdentityKey);
  return p ? *p : nullptr;
}

std::pair<actordomain::Actor, base::Status> ActorFromRequestIdentity(
    const RequestIdentity* identity) {
  std::optional<RequestIdentity> copy;
  if (identity) copy = *identity;
  // Null is passed on so that the validator words the error. The code below dereferences copy, so
  // it depends on the validator failing for null.
  base::Status valid = api::validateRequestIdentity(copy ? &*copy : nullptr);
  if (!valid) return {actordomain::Actor{}, valid};
  // The identity's workspace_id is not carried into the actor.
  actordomain::Actor actor{.account_id = copy->account_id,
                           .user_id = copy->user_id,
                           .server_installation_id = copy->server_installation_id,
                           .auth_mode = copy->auth_mode};
  base::Status checked = actor.Validate();
  return {std::move(actor), checked};
}

std::pair<actordomain::Actor, base::Status> ActorFromContext(const base::Context& ctx) {
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  // Checked here so that an unguarded request reports the missing-identity error, which classifies
  // as "unauthenticated", whatever the validator says about null.
  if (!identity) return {actordomain::Actor{}, base::Fail(MissingIdentity())};
  return ActorFromRequestIdentity(identity.get());
}

// --- bearer parsing

std::string bearerTokenFromRequest(const http::Request& r) {
  std::vector<std::string> values = r.headers.Values("Authorization");
  if (values.empty()) return "";
  // Trimming comes before the scheme test. " Bearer  abc " becomes "Bearer  abc" and yields "abc";
  // a bare "Bearer " shrinks to six characters, shorter than the seven of the scheme, and yields
  // "". A second Authorization header is ignored.
  std::string v = base::Trimmed(values.front());
  constexpr std::string_view kScheme = "Bearer ";
  if (v.size() < kScheme.size() || v.compare(0, kScheme.size(), kScheme) != 0) return "";
  return base::Trimmed(std::string_view(v).substr(kScheme.size()));
}

auth::Credential credentialFromRequest(const http::Request& r) {
  return auth::Credential{.bearer_token = bearerTokenFromRequest(r)};
}

// Reports whether a token was present, not the token itself, so the result can go into a log line.
std::string requestCredentialSource(const http::Request& r) {
  return bearerTokenFromRequest(r).empty() ? "none" : "bearer";
}

std::string UTCClock::Now() const { return base::FormatTimeText(std::chrono::system_clock::now()); }

// --- collaborators

base::Result<persistence::AuthSession> RepositorySessionTokenValidator::ValidateSessionToken(
    const base::Context& ctx, std::string_view token) {
  // An empty token is answered without a repository query, with the same error as an unknown one.
  if (token.empty()) return base::Fail(persistence::ErrNotFound);
  return repository_->LookupActiveAuthSession(ctx, token);
}

// The display name and avatar may be empty; the other three identity fields are required, and all
// the empty ones are reported in one error.
base::Result<persistence::ResolvedAuthAccount> AccountResolver::Resolve(
    const base::Context& ctx, std::string_view provider, std::string_view provider_subject,
    std::string_view email, std::string_view display_name, std::string_view avatar_url) const {
  if (!repository) return base::Fail(base::Error::New("auth account resolver requires repository"));
  std::vector<std::string> missing;
  if (provider.empty()) missing.push_back("provider");
  if (provider_subject.empty()) missing.push_back("provider_subject");
  if (email.empty()) missing.push_back("email");
  if (!missing.empty()) {
    // kFailureRows matches this text. With just the email empty it reads "validated identity
    // missing email", which contains "missing email" and gives "provider_email_missing". With the
    // subject empty too it reads "missing provider_subject, email", which matches no row and falls
    // to "credential_rejected". Rewording it changes the reported reason.
    return base::Fail(
        base::Errorf("validated identity missing {}", base::JoinStrings(missing, ", ")));
  }
  return repository->ResolveAuthIdentity(ctx, provider, provider_subject, email, display_name,
                                         avatar_url, ClockNow(clock));
}

// --- resolvers

base::Result<RequestIdentityPtr> ServerSessionRequestIdentityResolver::ResolveRequestIdentity(
    const base::Context& ctx, const http::Request& r) {
  std::string token = bearerTokenFromRequest(r);
  // An unset collaborator gives the same error as an absent token, so both are reported as
  // "unauthenticated".
  if (!auth_sessions || !auth_repository || token.empty()) return base::Fail(MissingIdentity());
  // The session and installation reads share one read connection. The
  // session is read anew on every request: a revoked token fails at once.
  persistence::ReadStepLease step = auth_repository->ReadStep(ctx);
  // Pass step.context(), not ctx, to both calls, and keep step in scope until the second returns;
  // otherwise they lose the shared connection.
  VM_ASSIGN_OR_RETURN(persistence::AuthSession session,
                      auth_sessions->ValidateSessionToken(step.context(), token));
  VM_ASSIGN_OR_RETURN(persistence::ServerInstallation installation,
                      EnsureInstallation(step.context(), *auth_repository, session.account_id,
                                         server_kind, server_display_name, clock));
  auto identity = std::make_shared<RequestIdentity>(RequestIdentity{
      .account_id = session.account_id,
      .user_id = session.user_id,
      .auth_mode = std::string(kAuthModeServerSession),
      .server_installation_id = installation.id,
  });
  // Validated before it is shared: past this point the identity is seen through a pointer to
  // const, so nothing can complete it later.
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity.get()));
  return RequestIdentityPtr(std::move(identity));
}

base::Result<RequestIdentityPtr> AdapterRequestIdentityResolver::ResolveRequestIdentity(
    const base::Context& ctx, const http::Request& r) {
  auth::Credential credential = credentialFromRequest(r);
  // credentialFromRequest leaves session_id empty, so here a request without a bearer token is
  // what fails the credential test.
  if (!adapter || !account_resolver || !auth_repository ||
      (credential.bearer_token.empty() && credential.session_id.empty())) {
    return base::Fail(MissingIdentity());
  }
  // The order is fixed by the data: the adapter proves who signed in, the account resolver maps
  // that to a local account, and the installation is looked up for that account.
  VM_ASSIGN_OR_RETURN(auth::ValidatedIdentity who, adapter->Validate(ctx, credential));
  VM_ASSIGN_OR_RETURN(persistence::ResolvedAuthAccount account,
                      account_resolver->Resolve(ctx, who.provider, who.provider_subject, who.email,
                                                who.display_name, who.avatar_url));
  VM_ASSIGN_OR_RETURN(persistence::ServerInstallation installation,
                      EnsureInstallation(ctx, *auth_repository, account.account_id, server_kind,
                                         server_display_name, clock));
  auto identity = std::make_shared<RequestIdentity>(RequestIdentity{
      .account_id = account.account_id,
      .user_id = account.user_id,
      .auth_mode = auth_mode.empty() ? std::string(kAuthModeServerSession) : auth_mode,
      .server_installation_id = installation.id,
  });
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity.get()));
  return RequestIdentityPtr(std::move(identity));
}

base::Result<RequestIdentityPtr> CompositeRequestIdentityResolver::ResolveRequestIdentity(
    const base::Context& ctx, const http::Request& r) {
  std::string token = bearerTokenFromRequest(r);
  if (token.empty()) return base::Fail(MissingIdentity());
  // The prefix test is case-sensitive: "vlm_abc" goes to velmora, "VLM_abc" to provider. If the
  // chosen resolver is null the request fails and is not passed to the other one.
  const auto& chosen = token.starts_with(kVelmoraSessionTokenPrefix) ? velmora : provider;
  if (!chosen) return base::Fail(MissingIdentity());
  return chosen->ResolveRequestIdentity(ctx, r);
}

// The three concrete resolvers do not derive from one another, so the order of the casts does not
// matter now. A new subclass of one of them would report its parent's mode unless tested first.
std::string describeAuthMode(const RequestIdentityResolver* resolver) {
  if (!resolver) return "none";
  if (dynamic_cast<const CompositeRequestIdentityResolver*>(resolver)) {
    return "velmora_session+provider_token";
  }
  if (dynamic_cast<const ServerSessionRequestIdentityResolver*>(resolver)) {
    return "velmora_session";
  }
  if (auto* a = dynamic_cast<const AdapterRequestIdentityResolver*>(resolver)) return a->auth_mode;
  return "custom";
}

std::shared_ptr<RequestIdentityResolver> newConfiguredResolverOverRepository(
    std::shared_ptr<persistence::AuthRepository> repository, const std::string& server_kind,
    const std::string& server_display_name, std::shared_ptr<SessionTokenValidator> validator) {
  // A null result is a valid argument for the guards, which then answer 401 to everyone, and for
  // describeAuthMode, which then says "none".
  if (!repository) return nullptr;
  auto env = [](const char* name) { return base::EnvTrimmed(name); };
  auto clock = std::make_shared<UTCClock>();

  auto session = std::make_shared<ServerSessionRequestIdentityResolver>();
  session->auth_sessions = validator
                               ? std::move(validator)
                               : std::make_shared<RepositorySessionTokenValidator>(repository);
  session->auth_repository = repository;
  session->server_kind = server_kind;
  session->server_display_name = server_display_name;
  session->clock = clock;

  // No built-in client id: a provider is trusted only when configured.
  std::string client_id = env("WORKOS_CLIENT_ID");
  // Without a client id the session resolver stands alone. It does not look at the prefix itself,
  // so every bearer token is then checked as a session token. The environment is read here once,
  // not per request.
  if (client_id.empty()) return session;

  std::shared_ptr<auth::AuthAdapter> adapter = auth::NewWorkOSAccessTokenAdapter(
      client_id, env("WORKOS_JWKS_URL"), env("WORKOS_ISSUER"), nullptr, nullptr);
  auto provider = std::make_shared<AdapterRequestIdentityResolver>();
  provider->adapter = std::move(adapter);
  // The account resolver shares the repository and clock with the resolvers, so account and
  // installation writes take their times from one source.
  provider->account_resolver =
      std::make_shared<AccountResolver>(AccountResolver{.repository = repository, .clock = clock});
  provider->auth_repository = repository;
  provider->auth_mode = std::string(kAuthModeWorkOSAccessToken);
  provider->server_kind = server_kind;
  provider->server_display_name = server_display_name;
  provider->clock = clock;

  auto composite = std::make_shared<CompositeRequestIdentityResolver>();
  composite->velmora = std::move(session);
  composite->provider = std::move(provider);
  return composite;
}

// --- MCP tokens

base::Result<MCPTokenClaims> VerifyMCPToken(std::string_view secret, std::string_view token,
                                            int64_t now_unix) {
  // Time comes from the caller, so a result can be reproduced for a fixed now_unix; the MCP guard
  // calls mcptoken::Verify, which takes no time argument.
  return mcptoken::VerifyAt(secret, token, mcptoken::TimePoint(std::chrono::seconds(now_unix)));
}

// --- failure classification

namespace {

// An initializer_list does not own its elements. Rows initialised in place in a static table keep
// their needle arrays alive; a row copied out of a shorter-lived one would be left with dangling
// needles.
struct FailureRow {
  std::initializer_list<std::string_view> needles;
  std::string_view state;
  std::string_view detail;
};

constexpr std::string_view kSessionExpired = "session_expired";

// First match wins; the words are those of the resolvers' and token
// validators' error texts.
const FailureRow kFailureRows[] = {
    {{"access token is required"}, kSessionExpired, "workos_access_token_missing"},
    {{"token expired"}, kSessionExpired, "workos_token_expired"},
    {{"session expired", "session_expired"}, kSessionExpired, "workos_session_expired"},
    {{"signature rejected"}, kSessionExpired, "workos_token_signature_rejected"},
    {{"client id mismatch", "audience mismatch"}, kSessionExpired, "workos_token_client_mismatch"},
    {{"issuer mismatch"}, kSessionExpired, "workos_token_issuer_mismatch"},
    {{"invalid jwt", "invalid_jwt"}, kSessionExpired, "workos_invalid_jwt"},
    {{"missing email"}, kSessionExpired, "provider_email_missing"},
    {{"rejected credential", "invalid session", "invalid_session"},
     kSessionExpired,
     "credential_rejected"},
    {{"not authenticated"}, kSessionExpired, "workos_session_expired"},
    {{"remote auth validate", "remote auth response", "jwks", "status 5"},
     "auth_service_unavailable",
     "workos_remote_unavailable"},
};

}  // namespace

RequestIdentityFailure classifyRequestIdentityFailure(const base::Error& err) {
  // Tested by error identity before any text is read, so wrapping or rewording the
  // missing-identity error does not change its state.
  if (base::Is(err, api::ErrMissingRequestIdentity)) return {"unauthenticated", ""};
  // The text is lower-cased, so needles must be lower case to match. Row order decides overlaps:
  // "Invalid JWT: token expired" hits "token expired" first and gives "workos_token_expired", not
  // "workos_invalid_jwt". The needle "status 5" covers texts such as "status 503".
  std::string text = base::ToLowerASCII(err.message());
  for (const FailureRow& row : kFailureRows) {
    for (std::string_view needle : row.needles) {
      if (text.find(needle) != std::string::npos) {
        return {std::string(row.state), std::string(row.detail)};
      }
    }
  }
  return {std::string(kSessionExpired), "credential_rejected"};
}

// --- guards and logging

void logRequestIdentityFailure(const log::Logger& logger, const http::Request& r,
                               std::string_view boundary, const base::Error& err) {
  logger.Warn("request identity resolution failed",
              {log::String("boundary", boundary), log::String("path", r.path),
               log::String("credential_source", requestCredentialSource(r)),
               log::String("auth_state_detail", AuthStateDetail(err)),
               log::String("error", err.message())});
}

// The outer lambda is the middleware, the middle result wraps one handler, and the innermost runs
// per request. Captures are by value, so the shared resolver lives as long as any guarded handler.
http::Middleware RequireRequestIdentity(std::shared_ptr<RequestIdentityResolver> resolver,
                                        log::Logger logger) {
  return [resolver, logger](http::Handler next) -> http::Handler {
    return [resolver, logger, next](http::ResponseWriter& w, http::Request& r) {
      if (!resolver) return Unauthorized(w);
      auto identity = resolver->ResolveRequestIdentity(r.context, r);
      if (!identity) {
        logRequestIdentityFailure(logger, r, "protected_route", identity.error());
        // The client gets the same 401 for each failure; the reason goes to the log alone.
        return Unauthorized(w);
      }
      // Repeats the check the built-in resolvers make, because any other RequestIdentityResolver
      // can be plugged in here.
      base::Status valid = api::validateRequestIdentity(identity->get());
      if (!valid) {
        logRequestIdentityFailure(logger, r, "protected_route", valid.error());
        return Unauthorized(w);
      }
      // The identity goes into a copy, leaving the caller's request unchanged. The copy dies when
      // next returns, so a handler must not keep a reference to it.
      http::Request guarded = r;
      guarded.context = WithRequestIdentity(r.context, *identity);
      next(w, guarded);
    };
  };
}

http::Handler RequireRequestIdentityOrMCPToken(std::string mcp_signing_secret,
                                               http::Handler handler,
                                               std::shared_ptr<MCPChatAuthorizer> chat_authorizer,
                                               std::shared_ptr<RequestIdentityResolver> resolver,
                                               log::Logger logger) {
  // Built once, when the route is set up, around the same handler the MCP path calls directly.
  http::Handler fallback = RequireRequestIdentity(resolver, logger)(handler);
  return [secret = std::move(mcp_signing_secret), handler, chat_authorizer, logger, fallback](
             http::ResponseWriter& w, http::Request& r) {
    std::string token = bearerTokenFromRequest(r);
    // An empty signing secret turns the MCP path off, and the route then behaves as an ordinary
    // guarded one.
    if (secret.empty() || token.empty()) return fallback(w, r);
    auto claims = mcptoken::Verify(secret, token);
    // A failed check is not yet a refusal, since session and provider tokens arrive in the same
    // header and must reach the fallback. The claims test must stay first because the audience
    // tests dereference claims.
    if (!claims || (!claims->audience.empty() && claims->audience != kMCPToolsAudience)) {
      return fallback(w, r);
    }
    std::string chat_id = base::Trimmed(r.PathValue("chatId"));
    // Once the token has verified there is no fallback: a token for chat "c1" on the route of "c2"
    // ends in 403. An empty path value is refused too, so the route pattern must define "chatId".
    if (chat_id.empty() || chat_id != claims->chat_id) {
      logger.Warn("authorization denied",
                  {log::String("reason", "mcp token chat scope mismatch"),
                   log::String("method", r.method), log::String("path", r.path)});
      return PlainError(w, 403, "forbidden");
    }
    // This identity is built from the claims alone, without a resolver, and leaves user_id and
    // server_installation_id empty.
    http::Request scoped = r;
    scoped.context =
        WithRequestIdentity(r.context, std::make_shared<const RequestIdentity>(RequestIdentity{
                                           .account_id = claims->account_id,
                                           .auth_mode = std::string(kAuthModeMCPToken),
                                           .workspace_id = claims->workspace_id,
                                       }));
    if (chat_authorizer) {
      // The authorizer gets the scoped context because that is the one carrying the token's
      // identity; r.context has not been given it.
      base::Status allowed = chat_authorizer->AuthorizeChat(scoped.context, chat_id);
      if (!allowed) return WriteChatAuthorizationError(w, allowed.error());
    }
    handler(w, scoped);
  };
}

}  // namespace velmora::api
