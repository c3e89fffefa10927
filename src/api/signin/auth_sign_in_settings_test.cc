/*
 * Checks the sign-in settings helpers by their visible results: cleaned return paths, the gate and
 * identity of the development sign-in, HTTPS detection and cookie clearing. Cases that depend on
 * the environment set variables through a scoped helper, so an expectation holds only while its
 * scope is alive. The identity test uses a temporary database and depends on order: it asks for
 * the identity before a sign-in is stored, then again after two are stored.
 */
#include "api/signin/auth_sign_in_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "api/store/request_identity.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "storage/auth_repository.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using AuthSignInSettingsScopedEnv = base::testing::ScopedEnvVars;

// Sets just the method and host, so the request has no forwarding header unless a test adds one;
// AuthCookieTest relies on that for its non-HTTPS request.
http::Request requestWithHost(std::string host) {
  http::Request r;
  r.method = "GET";
  r.host = std::move(host);
  return r;
}

// Input that could leave this server collapses to "/". "//host" is scheme-relative, and browsers
// read a backslash as a slash, so "/\host" would leave too. A line break must not reach a response
// header. Accepted paths are normalized: the fragment goes, the query stays, and a space becomes
// %20 while an existing %20 is not escaped again.
TEST(SafeAuthReturnToTest, KeepsOnlyPathsOnThisServer) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"/workspaces/1?tab=chat#top", "/workspaces/1?tab=chat"},
      {"  /a  ", "/a"},
      {"/a%20b", "/a%20b"},
      {"/a b", "/a%20b"},
      {"https://evil.example/x", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"relative/path", "/"},
      {"javascript:alert(1)", "/"},
      {"/bad%zzescape", "/"},
      {"/ok\nSet-Cookie: x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeAuthReturnTo(c.in), c.want) << c.in;
}

// Environment name, switch and host must all pass. Each refused row breaks exactly one of the
// three, so a failure points at the condition that stopped working. The " Test " and "TRUE" rows
// pin that case and outer blanks do not matter.
TEST(LocalDevSignInTest, RunsOnlyInDevelopmentWhenSwitchedOnForLoopbackHosts) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> enabled;
    std::string host;
    bool allowed;
  } cases[] = {
      {"development", "1", "127.0.0.1:8080", true},
      {" Test ", "TRUE", "localhost:3000", true},
      {"development", "yes", "[::1]:8080", true},
      {"development", "on", "app.localhost", true},
      {"production", "true", "127.0.0.1:8080", false},
      {std::nullopt, "true", "127.0.0.1:8080", false},
      {"development", std::nullopt, "127.0.0.1:8080", false},
      {"development", "0", "127.0.0.1:8080", false},
      {"development", "true", "evil.example:8080", false},  // a rebinding page's Host
      {"development", "true", "192.168.1.5:8080", false},
      {"development", "true", "", false},
  };
  for (const auto& c : cases) {
    // Built anew for each row and gone at the end of the iteration, so one row's variables do not
    // carry over into the next.
    AuthSignInSettingsScopedEnv env(
        {{"VELMORA_ENV", c.env}, {"VELMORA_LOCAL_AUTH_ENABLED", c.enabled}});
    EXPECT_EQ(localDevSignInAllowed(requestWithHost(c.host)), c.allowed)
        << c.env.value_or("<unset>") << " " << c.enabled.value_or("<unset>") << " " << c.host;
  }
}

TEST(LocalDevSignInTest, IdentityIsLatestRealSignInOrTheConfiguredOne) {
  base::Context ctx;
  storage::testing::TempDatabase tdb;
  auto repo = storage::NewAuthRepository(tdb.db(), tdb.rdb());

  {
    // The switch is on here, so the refusal comes from the environment name alone. The block ends
    // this scope before the development one opens.
    AuthSignInSettingsScopedEnv off(
        {{"VELMORA_ENV", "production"}, {"VELMORA_LOCAL_AUTH_ENABLED", "1"}});
    auto r = localDevValidatedIdentity(ctx, repo.get());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), api::ErrMissingRequestIdentity));
  }

  // Stays in force to the end of the test; the later scopes override only the identity source on
  // top of it. The unset subject and display name make the checks below see the defaults.
  AuthSignInSettingsScopedEnv on({{"VELMORA_ENV", "development"},
                                  {"VELMORA_LOCAL_AUTH_ENABLED", "1"},
                                  {"VELMORA_LOCAL_AUTH_EMAIL", "dev@example.com"},
                                  {"VELMORA_LOCAL_AUTH_SUBJECT", std::nullopt},
                                  {"VELMORA_LOCAL_AUTH_DISPLAY_NAME", std::nullopt},
                                  {"VELMORA_LOCAL_AUTH_IDENTITY_SOURCE", std::nullopt}});
  auto configured = localDevValidatedIdentity(ctx, repo.get());  // no real sign-in yet
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(configured->provider, "velmora_local_dev");
  EXPECT_EQ(configured->provider_subject, "local-dev");
  EXPECT_EQ(configured->email, "dev@example.com");
  EXPECT_EQ(configured->display_name, "Velmora Dev");

  // A real sign-in, then one with the configured e-mail (in other case),
  // which does not count as real.
  const char* now = "2026-01-01T00:00:00Z";
  auto ada =
      repo->ResolveAuthIdentity(ctx, "workos", "user_ada", "ada@example.com", "Ada", "", now);
  ASSERT_TRUE(ada);
  ASSERT_TRUE(repo->CreateAuthSession(ctx, ada->user_id, ada->account_id, "workos", "user_ada",
                                      "web", "", now));
  // Dated a day after Ada's sign-in on purpose: were the configured e-mail not skipped regardless
  // of case, this one would be the latest and the check for "user_ada" would fail.
  auto dev = repo->ResolveAuthIdentity(ctx, "workos", "user_dev", "DEV@example.com", "D", "",
                                       "2026-01-02T00:00:00Z");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(repo->CreateAuthSession(ctx, dev->user_id, dev->account_id, "workos", "user_dev",
                                      "web", "", "2026-01-02T00:00:00Z"));

  auto latest = localDevValidatedIdentity(ctx, repo.get());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->provider, "workos");
  EXPECT_EQ(latest->provider_subject, "user_ada");
  EXPECT_EQ(latest->email, "ada@example.com");

  // "configured" forces the configured identity although a real sign-in is stored; case and outer
  // blanks are ignored.
  for (const char* source : {"CONFIGURED", " configured "}) {
    AuthSignInSettingsScopedEnv configured_only(
        {{"VELMORA_LOCAL_AUTH_IDENTITY_SOURCE", std::string(source)}});
    EXPECT_EQ(localDevValidatedIdentity(ctx, repo.get())->provider, "velmora_local_dev") << source;
  }
  // An unknown source value is no error: the latest real sign-in is used, as when the variable is
  // unset.
  AuthSignInSettingsScopedEnv other(
      {{"VELMORA_LOCAL_AUTH_IDENTITY_SOURCE", std::string("whatever")}});
  EXPECT_EQ(localDevValidatedIdentity(ctx, repo.get())->provider, "workos");
}

// The Secure attribute follows the request: the proxied one, recognized by a trimmed,
// case-insensitive "https", clears its cookie with Secure, the plain one without it.
TEST(AuthCookieTest, ClearingAndLegacyLogout) {
  http::Request plain = requestWithHost("localhost");
  http::Request proxied = requestWithHost("velmora.example.com");
  proxied.headers.Set("X-Forwarded-Proto", " HTTPS ");
  EXPECT_FALSE(requestIsHTTPS(plain));
  EXPECT_TRUE(requestIsHTTPS(proxied));

  http::RecordingResponseWriter w;
  clearAuthCookie(w, proxied, "velmora_refresh", "/");
  EXPECT_EQ(w.Header().Get("Set-Cookie"),
            "velmora_refresh=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  http::RecordingResponseWriter legacy;
  AuthLogoutHandler(legacy, plain);
  EXPECT_EQ(legacy.status(), 204);
  EXPECT_EQ(legacy.body(), "");
  // Logout clears two cookies, each in its own Set-Cookie header, so all values are read; the
  // comparison also fixes their order.
  std::vector<std::string> cleared = legacy.headers().Values("Set-Cookie");
  EXPECT_EQ(cleared, (std::vector<std::string>{
                         "velmora_server_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                         "velmora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
}

}  // namespace
}  // namespace velmora::api
