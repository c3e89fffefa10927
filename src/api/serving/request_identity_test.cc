/*
 * Checks how a request gets its identity, from reading the bearer token to guarding a handler.
 * ResolverTest seeds a temporary database with one account and one session, then wires a composite
 * resolver over the repository and a FakeAdapter, so a test sends a header through Resolve and
 * compares the answer with the seeded rows. The guard test wraps a handler that records the
 * identity found in its context. The remaining tests call the token, actor and MCP verification
 * functions directly, without a database.
 */
#include "api/serving/request_identity.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/store/errors.h"
#include "auth/jwt.h"
#include "base/http/testing.h"
#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "storage/auth_repository.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

constexpr const char* kNow = "2026-01-02T03:04:05Z";

// Seeding and both resolvers share this one instant, so nothing that goes through the injected
// clock depends on when the test runs.
struct FixedClock : IdentityClock {
  std::string Now() const override { return kNow; }
};

http::Request WithAuth(const std::string& value) {
  http::Request r;
  r.path = "/api/x";
  r.headers.Set("Authorization", value);
  return r;
}

// The scheme word must match "Bearer" in exact case. Spaces around the token are dropped but inner
// ones stay: "  Bearer    vlm_x  " gives "vlm_x", while "Bearer a b" gives "a b". Each wrong or
// empty form gives "" rather than an error.
TEST(BearerTokenTest, Table) {
  struct Case {
    const char* header;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"}, {"  Bearer    vlm_x  ", "vlm_x"},
      {"bearer abc", ""},    {"Bearer", ""},
      {"Bearer ", ""},       {"Basic abc", ""},
      {"BEARER abc", ""},    {"Bearer a b", "a b"},
  };
  for (const auto& c : cases) {
    http::Request r = WithAuth(c.header);
    EXPECT_EQ(bearerTokenFromRequest(r), c.token) << c.header;
    EXPECT_EQ(credentialFromRequest(r).bearer_token, c.token);
    // An expected token of "" has the terminating zero as its first character, so the dereference
    // is false and the source must be "none".
    EXPECT_EQ(requestCredentialSource(r), *c.token ? "bearer" : "none");
  }
  EXPECT_EQ(bearerTokenFromRequest(http::Request{}), "");
}

TEST(IdentityValidationTest, BlanksPassIdentityButFailActor) {
  // Attaching an identity to a context does not validate it; the fields are checked when an actor
  // is made from it. An account_id of three spaces therefore travels in the context and is refused
  // as missing.
  RequestIdentity blank{.account_id = "   ",
                        .user_id = "u",
                        .auth_mode = "server_session",
                        .server_installation_id = "srv_1"};
  auto ctx = WithRequestIdentity(base::Context::Background(),
                                 std::make_shared<const RequestIdentity>(blank));
  auto [actor, err] = ActorFromContext(ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), actordomain::ErrMissingActorIdentity));
  EXPECT_EQ(err.error().message(), "missing actor identity: account_id");
  EXPECT_EQ(actor.user_id, "u");  // filled even though the check failed

  // An "mcp_token" identity has no user or server installation here, yet it still makes a valid
  // actor: the fields required depend on the auth mode.
  RequestIdentity mcp{.account_id = "a", .auth_mode = "mcp_token"};
  EXPECT_TRUE(ActorFromRequestIdentity(&mcp).second.has_value());

  // Every field is filled, so the unknown mode alone can cause the failure. Unlike the blank
  // account above, this failure returns an actor with no fields set.
  RequestIdentity bad{
      .account_id = "a", .user_id = "u", .auth_mode = "root", .server_installation_id = "s"};
  auto [empty_actor, bad_err] = ActorFromRequestIdentity(&bad);
  ASSERT_FALSE(bad_err.has_value());
  EXPECT_EQ(bad_err.error().message(), "unsupported auth mode \"root\"");
  EXPECT_EQ(empty_actor.account_id, "");

  auto [none, none_err] = ActorFromContext(base::Context::Background());
  ASSERT_FALSE(none_err.has_value());
  EXPECT_EQ(none_err.error().message(), "missing request identity");
}

// Reports a fixed identity and counts the calls.
struct FakeAdapter : auth::AuthAdapter {
  // The provider and subject match the pair seeded in SetUp, which is why a provider token
  // resolves to the already stored account.
  auth::ValidatedIdentity who{
      .provider = "workos", .provider_subject = "sub_1", .email = "a@example.com"};
  // Lets a test prove that the provider was or was not consulted, which the resolved identity
  // alone would not show.
  int calls = 0;
  base::Result<auth::ValidatedIdentity> Validate(const base::Context&,
                                                 const auth::Credential& c) override {
    ++calls;
    // Just one token is accepted. The error text matters: the guard test expects it to be logged
    // as "workos_token_expired".
    if (c.bearer_token != "provider-token") {
      return base::Fail(base::Error::New("workos authkit token expired"));
    }
    return who;
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  // Rows come first, because the session needs the user and account ids that ResolveAuthIdentity
  // returns. The two resolvers are then built over the same repository and joined in the
  // composite. A failed assertion here keeps the test body from running on half-built state.
  void SetUp() override {
    repo_ = std::make_shared<storage::AuthRepository>(db_.db(), db_.rdb());
    auto who = repo_->ResolveAuthIdentity(ctx_, "workos", "sub_1", "a@example.com", "A", "", kNow);
    ASSERT_TRUE(who.has_value());
    account_ = *who;
    auto s = repo_->CreateAuthSession(ctx_, who->user_id, who->account_id, "workos", "sub_1", "web",
                                      "laptop", kNow);
    ASSERT_TRUE(s.has_value());
    session_ = *s;

    auto clock = std::make_shared<FixedClock>();
    auto velmora = std::make_shared<ServerSessionRequestIdentityResolver>();
    velmora->auth_sessions = std::make_shared<RepositorySessionTokenValidator>(repo_);
    velmora->auth_repository = repo_;
    velmora->clock = clock;
    auto provider = std::make_shared<AdapterRequestIdentityResolver>();
    // The adapter is shared with the fixture, so a test that changes adapter_->who changes what
    // the finished resolver sees.
    provider->adapter = adapter_;
    provider->account_resolver =
        std::make_shared<AccountResolver>(AccountResolver{.repository = repo_, .clock = clock});
    provider->auth_repository = repo_;
    provider->auth_mode = "workos_access_token";
    provider->clock = clock;
    resolver_ = std::make_shared<CompositeRequestIdentityResolver>();
    resolver_->velmora = velmora;
    resolver_->provider = provider;
  }

  base::Result<RequestIdentityPtr> Resolve(const std::string& header) {
    return resolver_->ResolveRequestIdentity(ctx_, WithAuth(header));
  }

  // Members are destroyed in reverse order, so the database outlives the repository and resolvers
  // built on its handles. Keep it declared before them.
  storage::testing::TempDatabase db_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<storage::AuthRepository> repo_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::shared_ptr<CompositeRequestIdentityResolver> resolver_;
  storage::ResolvedAuthAccount account_;
  storage::CreatedAuthSession session_;
};

TEST_F(ResolverTest, SessionTokens) {
  ASSERT_TRUE(session_.refresh_token.starts_with("vlm_")) << session_.refresh_token;
  // The extra spaces show that the token is trimmed before it is looked up.
  auto id = Resolve("Bearer   " + session_.refresh_token + " ");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ((*id)->account_id, account_.account_id);
  EXPECT_EQ((*id)->user_id, account_.user_id);
  EXPECT_EQ((*id)->auth_mode, "server_session");
  EXPECT_TRUE((*id)->server_installation_id.starts_with("srv_"));
  EXPECT_EQ(db_.rdb()->Stats().in_use, 0);  // the resolution's read step has ended
  auto inst = repo_->GetServerInstallation(ctx_, (*id)->server_installation_id);
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(inst->server_kind, "local");
  EXPECT_EQ(inst->display_name, "Local Velmora server");

  // A rotated token and a revoked session no longer authenticate, and the
  // provider is never asked about a "vlm_" token.
  auto next =
      repo_->RotateAuthSessionRefreshToken(ctx_, session_.session.id, session_.refresh_token, kNow);
  // Rotation returns the replacement token, while session_ still holds the old one. Both are tried
  // below: the old must fail and the new must work.
  ASSERT_TRUE(next.has_value());
  auto rotated = Resolve("Bearer " + session_.refresh_token);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_TRUE(base::Is(rotated.error(), storage::ErrNotFound));
  ASSERT_TRUE(Resolve("Bearer " + *next).has_value());
  ASSERT_TRUE(repo_->RevokeAuthSession(ctx_, session_.session.id, "logout", kNow).has_value());
  // The same token resolved just before the revocation, so the revocation is what makes it fail
  // now.
  EXPECT_FALSE(Resolve("Bearer " + *next).has_value());
  EXPECT_FALSE(Resolve("Bearer vlm_unknown").has_value());
  EXPECT_EQ(adapter_->calls, 0);
}

TEST_F(ResolverTest, ProviderTokensAndRouting) {
  auto id = Resolve("Bearer provider-token");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ((*id)->account_id, account_.account_id);
  EXPECT_EQ((*id)->auth_mode, "workos_access_token");

  auto upper = Resolve("Bearer VLM_abc");  // not our prefix: the provider decides
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "workos authkit token expired");
  // One call for the accepted token and one for "VLM_abc". The prefix test is case-sensitive, so
  // the upper-case form goes to the provider.
  EXPECT_EQ(adapter_->calls, 2);

  // The lower-case scheme yields no token, so the result is a missing identity and not a provider
  // error, even though the provider would accept the token text itself.
  auto none = Resolve("bearer provider-token");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "missing request identity");

  adapter_->who.email = "";
  auto no_email = Resolve("Bearer provider-token");
  ASSERT_FALSE(no_email.has_value());
  EXPECT_EQ(no_email.error().message(), "validated identity missing email");

  // Without a provider resolver, a token lacking the "vlm_" prefix has nowhere to go and counts as
  // no identity.
  resolver_->provider = nullptr;
  EXPECT_EQ(Resolve("Bearer provider-token").error().message(), "missing request identity");
}

TEST_F(ResolverTest, DescribeAuthMode) {
  EXPECT_EQ(describeAuthMode(nullptr), "none");
  EXPECT_EQ(describeAuthMode(resolver_.get()), "velmora_session+provider_token");
  EXPECT_EQ(describeAuthMode(resolver_->velmora.get()), "velmora_session");
  EXPECT_EQ(describeAuthMode(resolver_->provider.get()), "workos_access_token");
  // The variable is process-wide and may be set on the machine running the tests, so it is cleared
  // before the first check and again after the last.
  unsetenv("WORKOS_CLIENT_ID");
  EXPECT_EQ(describeAuthMode(newConfiguredResolverOverRepository(repo_, "local", "x").get()),
            "velmora_session");
  setenv("WORKOS_CLIENT_ID", "client_1", 1);
  EXPECT_EQ(describeAuthMode(newConfiguredResolverOverRepository(repo_, "local", "x").get()),
            "velmora_session+provider_token");
  unsetenv("WORKOS_CLIENT_ID");
}

struct FakeChats : MCPChatAuthorizer {
  base::Status AuthorizeChat(const base::Context& ctx, const std::string& chat_id) override {
    // The identity is stored before the chat is judged, so it is captured for refused chats too.
    // Every chat except "chat_gone" is allowed.
    seen = RequestIdentityFromContext(ctx);
    if (chat_id == "chat_gone") return base::Fail(api::ErrNotFound);
    return base::Ok();
  }
  RequestIdentityPtr seen;
};

// A negative exp_delta makes an already expired token: -60 puts exp one minute in the past.
// Arguments are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
std::string MintMCP(const std::string& secret, const std::string& chat, int64_t exp_delta,
                    const std::string& aud = "velmora-tools") {
  // The MCP guard is not handed a clock, so expiry is counted from system time and not from kNow.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string claims = R"({"account_id":"acct_1","chat_id":")" + chat +
                       R"(","workspace_id":"ws_1","aud":")" + aud + R"(","exp":)" +
                       std::to_string(now + exp_delta) + "}";
  return auth::SignHS256(secret, R"({"alg":"HS256","typ":"JWT"})", claims);
}

TEST_F(ResolverTest, Guards) {
  log::StringWriter out;
  log::Logger logger(std::make_shared<log::JSONHandler>(out, log::Level::kDebug));
  RequestIdentityPtr served;
  http::Handler handler = [&](http::ResponseWriter& w, http::Request& r) {
    served = RequestIdentityFromContext(r.context);
    w.WriteHeader(204);
  };
  auto run = [&](const http::Handler& h, const std::string& auth, const std::string& chat = "") {
    http::Request r = WithAuth(auth);
    r.SetPathValue("chatId", chat);
    http::RecordingResponseWriter w;
    // Clearing this first keeps an identity recorded by an earlier run from satisfying a later
    // assertion.
    served = nullptr;
    h(w, r);
    return std::make_pair(w.status(), w.body());
  };

  // No resolver: 401 and nothing logged.
  auto unguarded = RequireRequestIdentity(nullptr, logger)(handler);
  EXPECT_EQ(run(unguarded, "Bearer provider-token"),
            std::make_pair(401, std::string("{\"error\":\"authentication required\"}\n")));
  // The log is checked before any other guard writes to the same buffer; after the failed
  // resolution below it is no longer empty.
  EXPECT_EQ(out.str(), "");

  auto guarded = RequireRequestIdentity(resolver_, logger)(handler);
  EXPECT_EQ(run(guarded, "Bearer nope").first, 401);
  EXPECT_NE(out.str().find("request identity resolution failed"), std::string::npos);
  EXPECT_NE(out.str().find("workos_token_expired"), std::string::npos);
  EXPECT_EQ(run(guarded, "Bearer provider-token").first, 204);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->account_id, account_.account_id);

  auto chats = std::make_shared<FakeChats>();
  auto mcp = RequireRequestIdentityOrMCPToken("secret", handler, chats, resolver_, logger);
  EXPECT_EQ(run(mcp, "Bearer " + MintMCP("secret", "chat_a", 60), "chat_a").first, 204);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->auth_mode, "mcp_token");
  EXPECT_EQ(served->workspace_id, "ws_1");
  // This compares pointers: the chat authorizer and the handler must see the very same identity
  // object.
  EXPECT_EQ(chats->seen, served);
  // FakeChats would allow "chat_b", so the 403 comes from the mismatch between the token's chat
  // and the path's chat.
  EXPECT_EQ(run(mcp, "Bearer " + MintMCP("secret", "chat_a", 60), "chat_b"),
            std::make_pair(403, std::string("forbidden\n")));
  // Token and path agree here, so the request gets as far as the authorizer, whose not-found error
  // becomes the 404.
  EXPECT_EQ(run(mcp, "Bearer " + MintMCP("secret", "chat_gone", 60), "chat_gone"),
            std::make_pair(404, std::string("{\"error\":\"chat not found\"}\n")));
  // Expired, forged and foreign-audience tokens meet the resolvers: 401.
  // A list of audiences is not the single audience the codec accepts.
  std::string listed = auth::SignHS256(
      "secret", R"({"alg":"HS256","typ":"JWT"})",
      R"({"account_id":"acct_1","chat_id":"chat_a","aud":["velmora-tools"],"exp":9999999999})");
  // Each token breaks one condition: expiry, secret, audience value or audience type. FakeAdapter
  // then refuses it as a provider token, which gives the 401.
  for (const auto& token : {MintMCP("secret", "chat_a", -60), MintMCP("other", "chat_a", 60),
                            MintMCP("secret", "chat_a", 60, "spec-tools"), listed}) {
    EXPECT_EQ(run(mcp, "Bearer " + token, "chat_a").first, 401);
  }
  // A session token still works on the MCP route.
  EXPECT_EQ(run(mcp, "Bearer " + session_.refresh_token, "chat_a").first, 204);
  EXPECT_EQ(served->auth_mode, "server_session");
}

TEST(MCPTokenTest, VerifyErrors) {
  // "x" is not a valid token either, so this message shows that the empty secret is reported ahead
  // of the token's own faults.
  EXPECT_EQ(VerifyMCPToken("", "x", 0).error().message(), "mcptoken: signing secret is empty");
  EXPECT_TRUE(base::Is(VerifyMCPToken("s", "x", 0).error(), ErrMCPTokenInvalid));
  std::string no_exp =
      auth::SignHS256("s", R"({"alg":"HS256"})", R"({"account_id":"a","chat_id":"c"})");
  EXPECT_TRUE(base::Is(VerifyMCPToken("s", no_exp, 0).error(), ErrMCPTokenInvalid));
  std::string no_chat =
      auth::SignHS256("s", R"({"alg":"HS256"})", R"({"account_id":"a","exp":100})");
  EXPECT_FALSE(VerifyMCPToken("s", no_chat, 0).has_value());
  // Secret and claims equal those of the accepted token below, so the alg header alone decides the
  // refusal.
  std::string none_alg =
      auth::SignHS256("s", R"({"alg":"none"})", R"({"account_id":"a","chat_id":"c","exp":100})");
  EXPECT_FALSE(VerifyMCPToken("s", none_alg, 0).has_value());
  std::string ok =
      auth::SignHS256("s", R"({"alg":"HS256"})", R"({"account_id":"a","chat_id":"c","exp":100})");
  ASSERT_TRUE(VerifyMCPToken("s", ok, 0).has_value());
  // A token without an aud claim is accepted with an empty audience, whereas the guard test
  // refuses one that names a different audience.
  EXPECT_EQ(VerifyMCPToken("s", ok, 0)->audience, "");
}

}  // namespace
}  // namespace velmora::api
