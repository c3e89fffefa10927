/*
 * Exercises the session handlers by calling them directly on hand-built requests, with a temporary
 * database behind them and no listening server. A test builds a request, runs it through the
 * fixture's serve(), and compares the resulting Answer; a fake provider, a recording audit sink
 * and a movable clock stand in for the surroundings. The googletest framework builds a fresh
 * fixture for each test, so a test may replace fields of the handler without affecting others.
 * Within one test order matters: tokens, audit events and the clock carry over from step to step.
 * The last test needs no fixture, because it only checks what the factory derives from its
 * arguments.
 */
#include "api/signin/auth_sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/http/testing.h"
#include "base/json.h"
#include "base/testing.h"
#include "storage/auth_repository.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using std::chrono::seconds;

// The port must agree with the one written in kOwnOrigin. The factory builds its trusted origins
// from this number, so changing only one of the two makes the own-origin cases fail with 403.
constexpr int kPort = 7420;
constexpr const char* kOwnOrigin = "http://localhost:7420";

using AuthSessionsScopedEnv = base::testing::ScopedEnvVars;

// Accepts "good:<subject>" as a provider token, rejects everything else.
class FakeProviderAdapter : public auth::AuthAdapter {
 public:
  base::Result<auth::ValidatedIdentity> Validate(const base::Context&,
                                                 const auth::Credential& cred) override {
    if (!cred.bearer_token.starts_with("good:"))
      return base::Fail(base::Error::New("signature rejected"));
    std::string sub = cred.bearer_token.substr(5);
    return auth::ValidatedIdentity{.provider = "workos",
                                   .provider_subject = sub,
                                   .email = sub + "@example.com",
                                   .display_name = sub,
                                   .avatar_url = ""};
  }
};

// Keeps audit events in the order they arrive. Tests read the contents by position and also use
// the count as evidence that a sign-in did, or did not, create a session.
class RecordingAuditRecorder : public AuthLoginAuditRecorder {
 public:
  base::Status RecordAuthLogin(const base::Context&, const AuthLoginAuditEvent& e) override {
    events.push_back(e);
    return base::Ok();
  }
  std::vector<AuthLoginAuditEvent> events;
};

// A response copied out of the recorder so that it can be inspected after the writer is gone.
// `body` stays JSON null when the response is not JSON, and value() on null throws, so plain-text
// answers such as the 404 page are checked through `raw`.
struct Answer {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::vector<std::string> cookies;
  std::string location;
};

class AuthSessionsHandlerTest : public ::testing::Test {
 protected:
  // The factory gets neither a store nor a configuration here, so the parts that depend on them
  // are put in by hand. The handler and the session service share one repository, and thus see the
  // same sessions.
  AuthSessionsHandlerTest() {
    repo_ = storage::NewAuthRepository(tdb_.db(), tdb_.rdb());
    handler_ = NewConfiguredAuthSessionsHandler(nullptr, nullptr, kPort,
                                                {.allowed_origins = {"https://app.example.com"}});
    handler_->provider_adapter = std::make_shared<FakeProviderAdapter>();
    handler_->auth_repository = repo_;
    handler_->auth_sessions = std::make_shared<AuthSessionService>(repo_, AuthSessionConfig{});
    handler_->login_audit_recorder = audit_;
    // The lambda reads now_ at each call, so assigning now_ in a test moves the handler's clock at
    // once. The session service is constructed without this clock.
    handler_->now = [this] { return now_; };
  }

  // Splits the target at the first "?" without decoding anything:
  // "/api/auth/start?provider=local_dev" gives that path and the raw query "provider=local_dev".
  // Escapes in the query therefore reach the handler as written.
  static http::Request request(std::string method, std::string target,
                               const std::vector<http::Headers::Field>& headers = {},
                               std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    // Without a "?" `q` is npos, and substr(0, npos) takes the whole target.
    r.path = target.substr(0, q);
    r.raw_path = r.path;
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (const auto& [name, value] : headers) r.headers.Add(name, value);
    // The default names a loopback host, which the development sign-in requires. A test that wants
    // a refusal passes its own Host header.
    r.host = r.headers.Get("Host").empty() ? "localhost:7420" : r.headers.Get("Host");
    r.remote_addr = "127.0.0.1:50000";
    r.body = std::move(body);
    return r;
  }

  // No routing takes place: `op` alone decides which handler runs. That is why some tests can send
  // the target "/" or reuse the restore path for a refresh.
  Answer serve(void (AuthSessionsHandler::*op)(http::ResponseWriter&, http::Request&),
               http::Request r) {
    http::RecordingResponseWriter w;
    ((*handler_).*op)(w, r);
    Answer a{.status = w.status(),
             .raw = w.body(),
             .cookies = w.headers().Values("Set-Cookie"),
             .location = w.headers().Get("Location")};
    if (auto parsed = base::ParseJSON(w.body())) a.body = *parsed;
    return a;
  }

  // Sends `kind` exactly as given, so a caller can test its normalization with " Desktop ". The
  // default token is one that FakeProviderAdapter accepts.
  Answer exchange(std::string kind, const std::vector<http::Headers::Field>& headers,
                  std::string token = "good:ada") {
    nlohmann::json body{
        {"provider_access_token", token}, {"client_kind", kind}, {"device_label", "laptop"}};
    return serve(&AuthSessionsHandler::Exchange,
                 request("POST", "/api/auth/session/exchange", headers, body.dump()));
  }
  // Gets a live token by the shortest route, since a desktop exchange needs no Origin. EXPECT is
  // used because googletest's fatal ASSERT macros work only in functions returning void. The token
  // also serves as a browser cookie in later steps, and each call adds one audit event.
  std::string signInDesktop() {
    Answer a = exchange("desktop", {});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("session_token", "");
  }
  static std::string cookieHeader(const std::string& token) { return "velmora_refresh=" + token; }
  // Asks the session service itself, bypassing origin checks and cookies, so the result reflects
  // the stored session and not how a request was judged.
  bool authenticates(const std::string& token) {
    return handler_->auth_sessions->ValidateSessionToken(ctx_, token).has_value();
  }

  base::Context ctx_;
  // Declared before the repository and the handler, so it is destroyed after them and the database
  // outlives the objects built on it.
  storage::testing::TempDatabase tdb_;
  std::shared_ptr<storage::AuthRepository> repo_;
  std::shared_ptr<RecordingAuditRecorder> audit_ = std::make_shared<RecordingAuditRecorder>();
  std::shared_ptr<AuthSessionsHandler> handler_;
  // Starts at the real time and then stands still until a test moves it, so repeated attempts
  // within a test can fall on the very same instant.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// The table fixes two ways in: Sec-Fetch-Site saying "same-origin", which suffices even beside a
// foreign Origin, or an Origin on the trusted list. Both comparisons ignore case. A different
// port, a missing port or the literal "null" does not match, and a request with neither header is
// refused.
TEST_F(AuthSessionsHandlerTest, BrowserOriginCheck) {
  struct Case {
    std::string sec_fetch_site;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"same-origin", "", true},
      {" Same-Origin ", "http://localhost:3000", true},
      {"", kOwnOrigin, true},
      {"", "HTTP://LOCALHOST:7420", true},
      {"", "http://127.0.0.1:7420", true},
      {"", "http://[::1]:7420", true},
      {"", "https://app.example.com", true},
      {"same-site", "http://localhost:3000", false},  // another local program's page
      {"", "http://127.0.0.1:5173", false},
      {"", "http://localhost", false},
      {"", "https://evil.example", false},
      {"", "null", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    http::Request r = request("POST", "/api/auth/session/restore");
    // An empty string in the table means the header is not sent at all, rather than sent with an
    // empty value.
    if (!c.sec_fetch_site.empty()) r.headers.Set("Sec-Fetch-Site", c.sec_fetch_site);
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(handler_->browserOriginAllowed(r), c.allowed)
        << "'" << c.sec_fetch_site << "' '" << c.origin << "'";
  }
  // Switched on only after the table, whose loopback refusals depend on it being off. With it,
  // port 3000 is accepted by its Origin alone.
  handler_->allow_loopback_origins = true;
  http::Request opted = request("POST", "/", {{"Origin", "http://localhost:3000"}});
  EXPECT_TRUE(handler_->browserOriginAllowed(opted));
}

// Cookies are not bound to a port, and SameSite=Lax does not hold them back between ports of one
// host, so a browser would attach this cookie to a call from localhost:3000. The origin check has
// to stop the request for both operations that answer with a token.
TEST_F(AuthSessionsHandlerTest, PageOnAnotherLocalPortCannotReadTheSessionToken) {
  std::string token = signInDesktop();
  for (auto op : {&AuthSessionsHandler::Restore, &AuthSessionsHandler::Refresh}) {
    Answer a = serve(op, request("POST", "/api/auth/session/restore",
                                 {{"Origin", "http://localhost:3000"},
                                  {"Sec-Fetch-Site", "same-site"},
                                  {"Cookie", cookieHeader(token)}}));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, nlohmann::json({{"error", "auth origin rejected"}}));
    EXPECT_EQ(a.raw.find(token), std::string::npos);
  }
  // The token still works, so both refusals came before it was rotated or revoked. Otherwise a
  // foreign page could end the user's session.
  EXPECT_TRUE(authenticates(token));
}

TEST_F(AuthSessionsHandlerTest, ExchangeAnswersTokenAndSetsCookieOnlyForWeb) {
  Answer web = exchange("web", {{"Origin", kOwnOrigin}});
  ASSERT_EQ(web.status, 200) << web.raw;
  std::string token = web.body["session_token"];
  EXPECT_EQ(web.body["session_state"], "authenticated");
  // The id is compared with itself, which leaves its value open while the other three fields, and
  // the absence of further ones, are still checked.
  EXPECT_EQ(web.body["user"], nlohmann::json({{"id", web.body["user"]["id"]},
                                              {"email", "ada@example.com"},
                                              {"display_name", "ada"},
                                              {"avatar_url", ""}}));
  ASSERT_EQ(web.cookies.size(), 1u);
  const std::string& cookie = web.cookies[0];
  // The text is matched in two pieces because the Expires date between them varies. Max-Age is
  // 3650 days of 86400 seconds, which makes 315360000.
  EXPECT_TRUE(cookie.starts_with("velmora_refresh=" + token + "; Path=/; Expires=")) << cookie;
  EXPECT_NE(cookie.find(" GMT; Max-Age=315360000; HttpOnly; SameSite=Lax"), std::string::npos)
      << cookie;
  EXPECT_TRUE(authenticates(token));

  Answer desktop = exchange(" Desktop ", {});  // no Origin needed
  EXPECT_EQ(desktop.status, 200);
  EXPECT_TRUE(desktop.cookies.empty());
  EXPECT_FALSE(desktop.body.value("session_token", "").empty());

  // One event per successful exchange: index 0 is the web one, index 1 the desktop one. The
  // recorded kind is "desktop" although " Desktop " was sent, so normalization precedes the audit.
  ASSERT_EQ(audit_->events.size(), 2u);
  EXPECT_EQ(audit_->events[1].action, "user.session.created");
  EXPECT_EQ(audit_->events[1].client_kind, "desktop");
  EXPECT_EQ(audit_->events[1].location, "127.0.0.1");
  EXPECT_EQ(audit_->events[1].email, "ada@example.com");

  // Behind a TLS proxy the cookie is Secure; a lifetime of 0 means the default.
  handler_->cookie_max_age = seconds(0);
  Answer secure = exchange("web", {{"Origin", kOwnOrigin}, {"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(secure.cookies.size(), 1u);
  EXPECT_NE(secure.cookies[0].find("Max-Age=315360000; HttpOnly; Secure; SameSite=Lax"),
            std::string::npos);
}

// The rows follow the stages of an exchange: an undecodable body, a blank token, a token the
// provider refuses, then a bad origin. The rows about tokens use the desktop kind to keep the
// origin out of play, and the last row carries an acceptable token so that only the origin can
// cause its 403.
TEST_F(AuthSessionsHandlerTest, ExchangeFailures) {
  struct Case {
    std::string body;
    std::vector<http::Headers::Field> headers;
    int status;
    std::string error;
  } cases[] = {
      {"", {}, 400, "invalid auth session exchange request"},
      {"[1]", {}, 400, "invalid auth session exchange request"},
      {R"({"provider_access_token": 5})", {}, 400, "invalid auth session exchange request"},
      {R"({"client_kind":"desktop","provider_access_token":"  "})",
       {},
       400,
       "provider_access_token is required"},
      {R"({"client_kind":"desktop","provider_access_token":"bad"})",
       {},
       401,
       "provider token rejected"},
      {R"({"client_kind":"web","provider_access_token":"good:x"})",
       {{"Origin", "https://evil.example"}},
       403,
       "auth origin rejected"},
  };
  for (const auto& c : cases) {
    Answer a = serve(&AuthSessionsHandler::Exchange,
                     request("POST", "/api/auth/session/exchange", c.headers, c.body));
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body;
  }
  // The token would be accepted, so the 503 shows that a missing provider is reported as an
  // unavailable service and not as a rejected credential.
  handler_->provider_adapter = nullptr;
  Answer a = exchange("desktop", {});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body.value("error", ""), "auth session service unavailable");
}

// Each refresh replaces the token, so seeing the old one again means two parties hold it. The
// handler cannot tell which is legitimate and ends the whole family, including the newest token.
TEST_F(AuthSessionsHandlerTest, CookieRefreshRotatesAndReuseInvalidates) {
  std::string first = signInDesktop();
  Answer refreshed = serve(&AuthSessionsHandler::Refresh,
                           request("POST", "/api/auth/session/refresh",
                                   {{"Origin", kOwnOrigin}, {"Cookie", cookieHeader(first)}}));
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
  std::string second = refreshed.body["session_token"];
  EXPECT_NE(second, first);
  ASSERT_EQ(refreshed.cookies.size(), 1u);
  EXPECT_TRUE(refreshed.cookies[0].starts_with("velmora_refresh=" + second + ";"));

  // The rotated token again: reuse. The cookie is cleared and the family ends.
  Answer reused =
      serve(&AuthSessionsHandler::Refresh,
            request("POST", "/api/auth/session/refresh",
                    {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookieHeader(first)}}));
  // Invalidation is reported in the body under status 200, so a client must read session_state
  // rather than rely on the HTTP status.
  EXPECT_EQ(reused.status, 200);
  EXPECT_EQ(reused.body,
            nlohmann::json({{"session_state", "invalidated"}, {"failure_class", "invalidated"}}));
  EXPECT_EQ(
      reused.cookies,
      (std::vector<std::string>{"velmora_refresh=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
  // `second` was never presented twice itself; it fails because it descends from the reused
  // `first`.
  EXPECT_FALSE(authenticates(second));
}

// The scheme name is matched with its case, while spaces around the scheme and token are
// tolerated. Anything else counts as a browser request, whose credential is the cookie; no cookie
// is sent here, so the answer is "anonymous" even though the token is valid.
TEST_F(AuthSessionsHandlerTest, NativeCredentialNeedsExactScheme) {
  std::string token = signInDesktop();
  struct Case {
    std::string authorization;
    std::string state;
  } cases[] = {
      {"Velmora-Session " + token, "authenticated"},
      {"  Velmora-Session   " + token + "  ", "authenticated"},
      {"velmora-session " + token, "anonymous"},
      {"Bearer " + token, "anonymous"},
      {"Velmora-Session    ", "anonymous"},
  };
  for (const auto& c : cases) {
    // Same-origin so that a non-native request is not refused before the
    // credential is looked at.
    Answer a =
        serve(&AuthSessionsHandler::Restore,
              request("POST", "/api/auth/session/restore",
                      {{"Authorization", c.authorization}, {"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value("session_state", ""), c.state) << c.authorization;
    EXPECT_TRUE(a.cookies.empty()) << c.authorization;
  }
  // Without the same-origin header the unrecognized scheme leads to the browser origin check,
  // which refuses the request before any session is looked up.
  Answer foreign = serve(&AuthSessionsHandler::Restore,
                         request("POST", "/", {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(AuthSessionsHandlerTest, RateLimitCountsAttemptsPerTokenBeforeTheStore) {
  // Without a repository every attempt that reaches the store is
  // "transient", so a "rate_limited" answer shows the store was not asked.
  handler_->auth_sessions = std::make_shared<AuthSessionService>(nullptr, AuthSessionConfig{});
  // Uses the native scheme so that the origin check plays no part and failure_class is decided by
  // the limiter or the store.
  auto attempt = [&](const std::string& token) {
    Answer a = serve(&AuthSessionsHandler::Refresh,
                     request("POST", "/", {{"Authorization", "Velmora-Session " + token}}));
    return a.body.value("failure_class", "");
  };
  // Sixty attempts 500 ms apart run from 0 to 29.5 s, all inside one window. The next attempt,
  // also at 29.5 s, is the sixty-first and is refused.
  const auto start = now_;
  for (int i = 0; i < 60; ++i) {
    now_ = start + std::chrono::milliseconds(500 * i);
    ASSERT_EQ(attempt("vlm_a"), "transient") << i;
  }
  EXPECT_EQ(attempt("vlm_a"), "rate_limited");
  EXPECT_EQ(attempt("vlm_b"), "transient");  // its own allowance
  // At exactly 60 s the attempt made at 0 s no longer counts, which leaves 59 and room for one
  // more. The following attempt is refused again. The earlier refusal at 29.5 s cannot have been
  // counted, or there would be no room here.
  now_ = start + seconds(60);                // the first attempt leaves the window
  EXPECT_EQ(attempt("vlm_a"), "transient");
  EXPECT_EQ(attempt("vlm_a"), "rate_limited");

  // Keys of tokens whose attempts have all left the window are dropped.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(handler_->allowRefreshAttempt("junk" + std::to_string(i)));
  // A lower bound, because the keys of "vlm_a" and "vlm_b" may still be in the table besides the
  // 100 added here.
  EXPECT_GE(handler_->rateLimitKeyCount(), 100u);
  // After 120 s every earlier attempt is outside the window. The old keys are gone once the next
  // attempt has been made, leaving only the one for "fresh".
  now_ += seconds(120);
  ASSERT_TRUE(handler_->allowRefreshAttempt("fresh"));
  EXPECT_EQ(handler_->rateLimitKeyCount(), 1u);
}

// The clock stands still, so no key can expire during the loop and only the cap can hold the table
// down. The results of the attempts are ignored: the test fixes the size, not which of the last
// ten are admitted.
TEST_F(AuthSessionsHandlerTest, RateLimitTableStaysBounded) {
  for (size_t i = 0; i < kAuthRefreshRateLimitMaxKeys + 10; ++i)
    handler_->allowRefreshAttempt("t" + std::to_string(i));
  EXPECT_LE(handler_->rateLimitKeyCount(), kAuthRefreshRateLimitMaxKeys);
}

TEST_F(AuthSessionsHandlerTest, LogoutRevokesAndClearsCookiesForBrowsersOnly) {
  // Compared as a whole vector, so both the order and the exact text of the three lines matter. No
  // Secure attribute appears because the requests carry no X-Forwarded-Proto.
  const std::vector<std::string> kCleared{
      "velmora_refresh=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
      "velmora_server_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
      "velmora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"};
  const nlohmann::json kAnonymous{{"session_state", "anonymous"}};

  std::string native = signInDesktop();
  Answer a =
      serve(&AuthSessionsHandler::Logout,
            request("POST", "/api/auth/logout", {{"Authorization", "Velmora-Session " + native}}));
  EXPECT_EQ(a.body, kAnonymous);
  EXPECT_TRUE(a.cookies.empty());
  EXPECT_FALSE(authenticates(native));

  std::string browser = signInDesktop();
  a = serve(&AuthSessionsHandler::Logout,
            request("POST", "/api/auth/logout",
                    {{"Origin", kOwnOrigin}, {"Cookie", cookieHeader(browser)}}));
  EXPECT_EQ(a.body, kAnonymous);
  EXPECT_EQ(a.cookies, kCleared);
  EXPECT_FALSE(authenticates(browser));

  // An unknown token, and below it no token at all, gets the same clearing as a live one, so a
  // browser with a stale cookie still ends up signed out.
  a = serve(&AuthSessionsHandler::Logout,
            request("POST", "/api/auth/logout",
                    {{"Origin", kOwnOrigin}, {"Cookie", "velmora_refresh=vlm_unknown"}}));
  EXPECT_EQ(a.body, kAnonymous);
  EXPECT_EQ(a.cookies, kCleared);

  a = serve(&AuthSessionsHandler::Logout,
            request("POST", "/api/auth/logout", {{"Origin", kOwnOrigin}}));
  EXPECT_EQ(a.cookies, kCleared);

  // Logout is behind the origin check too, so a foreign page cannot sign the user out.
  a = serve(&AuthSessionsHandler::Logout,
            request("POST", "/api/auth/logout", {{"Origin", "http://localhost:3000"}}));
  EXPECT_EQ(a.status, 403);
}

TEST_F(AuthSessionsHandlerTest, DevelopmentSignIn) {
  // The "configured" source keeps the identity independent of sessions already in the database.
  // The e-mail variable is given no value because the test expects the built-in address.
  AuthSessionsScopedEnv env({{"VELMORA_ENV", "development"},
                             {"VELMORA_LOCAL_AUTH_ENABLED", "true"},
                             {"VELMORA_LOCAL_AUTH_IDENTITY_SOURCE", "configured"},
                             {"VELMORA_LOCAL_AUTH_EMAIL", std::nullopt}});
  // The query decodes to the target "/chats?a=1", which becomes the Location. "Local_Dev" shows
  // that the provider name is matched regardless of case.
  Answer web =
      serve(&AuthSessionsHandler::Start,
            request("GET", "/api/auth/start?provider=Local_Dev&returnTo=%2Fchats%3Fa%3D1"));
  EXPECT_EQ(web.status, 302) << web.raw;
  EXPECT_EQ(web.location, "/chats?a=1");
  ASSERT_EQ(web.cookies.size(), 1u);

  Answer desktop = serve(&AuthSessionsHandler::Start,
                         request("GET", "/api/auth/start?provider=local_dev&client_kind=desktop"));
  EXPECT_EQ(desktop.status, 200);
  EXPECT_TRUE(desktop.cookies.empty());
  EXPECT_EQ(desktop.body["user"]["email"], "dev@velmora.localhost");
  EXPECT_TRUE(authenticates(desktop.body.value("session_token", "")));
  EXPECT_EQ(audit_->events.back().device_label, "Local development");

  // A browser would read "//evil.example" as another host. The sign-in itself still goes through;
  // only the target falls back to "/".
  Answer offsite =
      serve(&AuthSessionsHandler::Start,
            request("GET", "/api/auth/start?provider=local_dev&returnTo=//evil.example"));
  EXPECT_EQ(offsite.location, "/");

  // Each row breaks one condition, be it the provider, the host or the environment, and leaves the
  // rest valid. All get the plain 404 page, so the answer does not reveal that the endpoint
  // exists.
  struct Refused {
    std::string target;
    std::string host;
    std::optional<std::string> env;
  } refused[] = {
      {"/api/auth/start?provider=authkit", "localhost:7420", "development"},
      {"/api/auth/start", "localhost:7420", "development"},
      {"/api/auth/start?provider=local_dev", "evil.example:7420", "development"},
      {"/api/auth/start?provider=local_dev", "localhost:7420", "production"},
  };
  for (const auto& c : refused) {
    // Overrides VELMORA_ENV for one iteration only. The 503 check after the loop needs
    // "development" back in force.
    AuthSessionsScopedEnv inner({{"VELMORA_ENV", c.env}});
    Answer a = serve(&AuthSessionsHandler::Start, request("GET", c.target, {{"Host", c.host}}));
    EXPECT_EQ(a.status, 404) << c.target << " " << c.host;
    EXPECT_EQ(a.raw, "404 page not found\n");
    EXPECT_TRUE(a.cookies.empty());
  }

  // The request passes the gate this time, so the missing service shows as 503 instead of 404.
  handler_->auth_sessions = nullptr;
  Answer none =
      serve(&AuthSessionsHandler::Start, request("GET", "/api/auth/start?provider=local_dev"));
  EXPECT_EQ(none.status, 503);
}

// Start is a GET, so a link or an image on any site could trigger it and plant a session in the
// visitor's browser. Unlike the POST endpoints it accepts a request with neither header, since
// ordinary navigation may send none. "cross-site" is refused even beside a trusted Origin, and
// "same-site" needs a trusted one. Desktop clients are exempt, as they get no cookie.
TEST_F(AuthSessionsHandlerTest, DevelopmentSignInSetsNoCookieForAnotherSite) {
  AuthSessionsScopedEnv env({{"VELMORA_ENV", "development"},
                             {"VELMORA_LOCAL_AUTH_ENABLED", "true"},
                             {"VELMORA_LOCAL_AUTH_IDENTITY_SOURCE", "configured"}});
  struct Case {
    std::string name;
    std::string client_kind;
    std::string sec_fetch_site;
    std::string origin;
    int status;
  } cases[] = {
      {"same origin", "web", "same-origin", "", 302},
      {"typed into the address bar", "web", "none", "", 302},
      {"no browser headers", "web", "", "", 302},
      {"trusted origin", "web", "", kOwnOrigin, 302},
      {"configured origin", "web", "same-site", "https://app.example.com", 302},
      {"image tag on another site", "web", "cross-site", "", 403},
      {"another site, case and spaces", "web", " Cross-Site ", "", 403},
      {"another site naming a trusted origin", "web", "cross-site", kOwnOrigin, 403},
      {"untrusted origin", "web", "", "https://evil.example", 403},
      {"another local port", "web", "same-site", "http://localhost:3000", 403},
      {"opaque origin", "web", "", "null", 403},
      {"desktop client from another site", "desktop", "cross-site", "https://evil.example", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r =
        request("GET", "/api/auth/start?provider=local_dev&client_kind=" + c.client_kind);
    if (!c.sec_fetch_site.empty()) r.headers.Set("Sec-Fetch-Site", c.sec_fetch_site);
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    // Events pile up over the iterations, so each case compares with the count taken just before
    // its own request.
    const size_t sign_ins = audit_->events.size();
    Answer a = serve(&AuthSessionsHandler::Start, std::move(r));
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.status == 403) {
      EXPECT_EQ(a.body, nlohmann::json({{"error", "auth origin rejected"}}));
      EXPECT_TRUE(a.cookies.empty());
      EXPECT_EQ(audit_->events.size(), sign_ins);  // no session was made
      continue;
    }
    EXPECT_EQ(audit_->events.size(), sign_ins + 1);
    EXPECT_EQ(a.cookies.size(), c.client_kind == "web" ? 1u : 0u);
  }
}

// Fixes the order of the trusted origins: the three loopback names, then the bind address, then
// the configured entries. The port is appended to the derived ones only; configured origins are
// kept as written.
TEST(NewConfiguredAuthSessionsHandlerTest, TrustsOwnOriginsAndConfiguration) {
  config::SystemConfig cfg = config::Defaults();
  cfg.auth_session.browser_cookie_name = "my_refresh";
  cfg.auth_session.browser_cookie_max_age = 3600;
  auto h = NewConfiguredAuthSessionsHandler(
      nullptr, &cfg, 8080,
      {.bind_address = "192.168.1.5", .allowed_origins = {"https://a.example"}});
  EXPECT_EQ(h->allowed_origins,
            (std::vector<std::string>{"http://localhost:8080", "http://127.0.0.1:8080",
                                      "http://[::1]:8080", "http://192.168.1.5:8080",
                                      "https://a.example"}));
  EXPECT_EQ(h->cookie_name, "my_refresh");
  EXPECT_EQ(h->cookie_max_age, seconds(3600));
  EXPECT_EQ(h->auth_sessions, nullptr);  // only over the SQLite store
  EXPECT_EQ(h->Handlers().size(), 5u);

  // Port 0 leaves the port out instead of writing ":0", and an empty bind address adds no fourth
  // origin.
  auto portless = NewConfiguredAuthSessionsHandler(nullptr, nullptr, 0, {});
  EXPECT_EQ(portless->allowed_origins,
            (std::vector<std::string>{"http://localhost", "http://127.0.0.1", "http://[::1]"}));
}

}  // namespace
}  // namespace velmora::api
