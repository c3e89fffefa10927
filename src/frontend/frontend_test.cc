/*
 * Checks the front-end handler at two levels: its helper functions are called directly with small
 * tables of input, and whole handlers are run behind a real HTTP server on a local port. The
 * server tests share one fixture: Start builds and serves a handler, Do sends one raw request, and
 * Parse turns the bytes that come back into a Reply. Expected script hashes are computed from the
 * script text, for the injected script from the very page received, so page and policy must agree.
 * The last test hands the same page to Chromium to see the policy enforced.
 */
#include "frontend/frontend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "base/hash.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::embedded {
// The expectations below are tied to this bundle byte for byte: icon.png holds 36 known
// characters, and the inline scripts of the index page must hash to the same values as the texts
// repeated here. A change to the bundle needs the same change in the tests.
const base::EmbeddedFS& FrontendTestWeb();
// The tree with the placeholder page, used where the test is about what a build serves by itself.
const base::EmbeddedFS& FrontendWeb();
}  // namespace velmora::embedded

namespace velmora::frontend {
namespace {

using base::testing::ScopedEnv;

// The test bundle's first inline script: it records every policy violation
// the browser reports on the page's root element.
constexpr std::string_view kBootScript =
    R"(window.__bundleBoot = "inline"; document.addEventListener("securitypolicyviolation", )"
    R"(function (e) { var h = document.documentElement; h.setAttribute("data-violations", )"
    R"((h.getAttribute("data-violations") || "") + e.violatedDirective + ";"); });)";

// Builds the source expression a policy uses for an inline script: the Base64 of the SHA-256
// digest, in single quotes. The text must be exactly what stands between the tags, since one added
// space or newline gives another hash.
std::string HashSource(std::string_view script_text) {
  return "'sha256-" + base::Base64Encode(base::Sha256(script_text)) + "'";
}

// The text of the injected configuration script of `page`.
std::string InjectedScriptText(std::string_view page) {
  // The search text includes the start of the assignment, so other inline scripts of the page are
  // passed over.
  const std::string open = "<script>window.__VELMORA_RUNTIME_CONFIG__=";
  size_t at = page.find(open);
  if (at == std::string_view::npos) return "";
  // Only the tag's eight characters are skipped, so the result starts with "window." and covers
  // the whole hashed text, not just the JSON.
  at += 8;  // after "<script>"
  size_t end = page.find("</script>", at);
  return std::string(page.substr(at, end - at));
}

TEST(FrontendTest, FingerprintedNames) {
  // The dash that starts the hash need not be the last one: in "Router-ab-cdefgh" the run after
  // the first dash is "ab-cdefgh", nine allowed characters, while the last dash alone would leave
  // only six. "latin_400-normal" passes the same way with sixteen.
  const std::pair<std::string, bool> cases[] = {
      {"assets/index-AVcjXozB.js", true},
      {"assets/Router-ab-cdefgh.js", true},  // the nine characters hold a dash
      {"assets/app-1234567.css", false},     // seven characters only
      {"icon.png", false},
      {"icon-simple.svg", false},  // six characters
      {"fonts/inter-latin_400-normal.woff2", true},
      {"assets/vendor-AbCdEfGh.js.map", true},
      {"assets-AVcjXozBxx/plain.js", false},  // only the last segment counts
      {"assets/index-AVcjXozB", false},       // no extension
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isFingerprintedAsset(name), want) << name;
}

TEST(FrontendTest, ExecutableScriptTypes) {
  // The cases cover both rules at once: " Module " needs trimming and case folding, and types such
  // as JSON or an import map are data to the browser, so hashing them would only lengthen the
  // policy.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" Module ", true},
      {"text/javascript", true},
      {"TEXT/ECMASCRIPT", true},
      {"application/javascript", true},
      {"application/ecmascript", true},
      {"application/json", false},
      {"importmap", false},
      {"text/plain", false},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(executableScriptType(type), want) << type;
}

TEST(FrontendTest, RuntimeConfigFromTheEnvironment) {
  struct Case {
    // A variable missing from the map and one mapped to nullopt are treated alike: both reach
    // ScopedEnv as a null pointer.
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  // What the cases pin down: " TRUE " counts as true but "2" does not; an unaccepted surface such
  // as "LOCAL_DEV" is reported as "unknown"; the Sentry members appear only under "production",
  // where the tunnel is present even without a DSN; an unrecognized environment name gets no
  // Sentry members either; and values are trimmed.
  const Case cases[] = {
      {{{"VELMORA_ENV", "test"}, {"VELMORA_DISABLE_TELEMETRY", " TRUE "}},
       R"({"disableTelemetry":true,"deploymentSurface":"unknown","telemetryEndpoint":"/api/telemetry/track"})"},
      {{{"VELMORA_ENV", "development"},
        {"VELMORA_DISABLE_TELEMETRY", "2"},
        {"VELMORA_DEPLOYMENT_SURFACE", "LOCAL_DEV"},
        {"VELMORA_SENTRY_DSN", "https://k@example.test/1"}},
       R"({"disableTelemetry":false,"deploymentSurface":"unknown","telemetryEndpoint":"/api/telemetry/track"})"},
      {{{"VELMORA_ENV", "production"}, {"VELMORA_DEPLOYMENT_SURFACE", " private_cloud "}},
       R"({"disableTelemetry":false,"deploymentSurface":"private_cloud","telemetryEndpoint":"/api/telemetry/track","sentryTunnel":"/api/telemetry/sentry-envelope"})"},
      {{{"VELMORA_ENV", "production"},
        {"VELMORA_SENTRY_DSN", " https://k@example.test/1 "},
        {"WORKOS_CLIENT_ID", " client_1 "},
        {"VELMORA_WORKOS_REDIRECT_URI", "http://localhost/cb"},
        {"VELMORA_WORKOS_API_HOSTNAME", "auth.example.test"},
        {"VELMORA_DESKTOP_AUTH_START_URL", "velmora://start"}},
       R"({"disableTelemetry":false,"deploymentSurface":"unknown","telemetryEndpoint":"/api/telemetry/track","sentryDsn":"https://k@example.test/1","sentryTunnel":"/api/telemetry/sentry-envelope","workosClientId":"client_1","workosRedirectUri":"http://localhost/cb","workosApiHostname":"auth.example.test","desktopAuthStartUrl":"velmora://start"})"},
      {{{"VELMORA_ENV", "nonsense"}, {"VELMORA_SENTRY_DSN", "https://k@example.test/1"}},
       R"({"disableTelemetry":false,"deploymentSurface":"unknown","telemetryEndpoint":"/api/telemetry/track"})"},
  };
  // Each case walks this full list, not just the variables it sets, so that settings of the
  // machine running the test do not decide the result. A new variable read by runtimeConfig
  // belongs here too.
  const char* all[] = {"VELMORA_ENV",
                       "VELMORA_DISABLE_TELEMETRY",
                       "VELMORA_DEPLOYMENT_SURFACE",
                       "VELMORA_SENTRY_DSN",
                       "WORKOS_CLIENT_ID",
                       "VELMORA_WORKOS_REDIRECT_URI",
                       "VELMORA_WORKOS_API_HOSTNAME",
                       "VELMORA_DESKTOP_AUTH_START_URL"};
  for (const Case& c : cases) {
    // The guards are collected in a vector so that they stay in force until the end of the loop
    // body, after runtimeConfig has read the environment, and are gone before the next case sets
    // its own.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : all) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(
          name, it != c.env.end() && it->second ? it->second->c_str() : nullptr));
    }
    // Comparing the dumped text rather than parsed JSON also checks the order of the members.
    EXPECT_EQ(runtimeConfig().dump(), c.want);
  }
}

TEST(FrontendTest, InjectionEscapesAndPlacesTheScript) {
  ScopedEnv env("VELMORA_ENV", "test");
  // Unescaped, this value would end the configuration script early and start a second one in the
  // page.
  ScopedEnv id("WORKOS_CLIENT_ID", "</script><script>alert(1)&");
  const std::string page = injectRuntimeConfig("<html><head><title>x</title></head><head></head>");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find(R"(\u003c/script\u003e\u003cscript\u003ealert(1)\u0026)"), std::string::npos);
  // Only the first </head> gets the script.
  EXPECT_TRUE(page.ends_with(";</script></head><head></head>")) << page;
  EXPECT_TRUE(page.starts_with("<html><head><title>x</title><script>window."));
  // Without a closing head tag the script goes in front of everything, so it still runs before any
  // script of the page.
  const std::string bare = injectRuntimeConfig("<p>no head</p>");
  EXPECT_TRUE(bare.starts_with("<script>window.__VELMORA_RUNTIME_CONFIG__={"));
  EXPECT_TRUE(bare.ends_with(";</script><p>no head</p>"));
}

TEST(FrontendTest, PolicyHashesExactlyTheExecutableInlineScripts) {
  // This part of the policy does not depend on the page. Each case appends its hashes and then the
  // worker-src part, and compares the whole header value.
  const std::string frames =
      "frame-src http://localhost:* https://localhost:* http://*.localhost:* "
      "https://*.localhost:* http://127.0.0.1:* https://127.0.0.1:* http://0.0.0.0:* "
      "https://0.0.0.0:* https:; script-src 'self' 'wasm-unsafe-eval'";
  struct Case {
    std::string page;
    std::vector<std::string> scripts;
  };
  // Scripts with a src or a data type add no hash, and neither does one inside a comment or one
  // without a closing tag. An empty script still adds the hash of the empty text, a bare "<" as in
  // "x<y" does not end a script, and tag names match in either case.
  const Case cases[] = {
      {"<p>none</p>", {}},
      {"<script>a()</script><script src=x.js></script><script type=application/json>{}</script>"
       "<script type=' Module '>b()</script>",
       {"a()", "b()"}},
      {"<html><head><script>one</script></head><body><div><script>two</script></div></body>",
       {"one", "two"}},
      {"<script></script>", {""}},
      {"<script>never closed", {}},
      {"<!-- <script>commented()</script> --><script>x<y</script>", {"x<y"}},
      {"<script type=\"text/plain\">p</script><SCRIPT>Upper()</SCRIPT>", {"Upper()"}},
  };
  for (const Case& c : cases) {
    std::string want = frames;
    for (const std::string& s : c.scripts) want += " " + HashSource(s);
    want += "; worker-src 'self' blob:;";
    EXPECT_EQ(frontendCSP(c.page), want) << c.page;
  }
}

TEST(FrontendTest, MissingDistFailsToBuild) {
  // Both the file list and the tree are static because the handler keeps using the tree it was
  // given, and the tree in turn is built over this array.
  static const base::EmbeddedFile files[] = {{"placeholder/index.html", "<p>x</p>"}};
  static const base::EmbeddedFS web{files};
  auto h = NewHandler(web);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("failed to get dist subdirectory: "));
}

// A response read off the wire.
struct Reply {
  // Stays 0 when the bytes received are not a complete response head, which no expected status
  // matches.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

// Splits a response at the first blank line. A repeated header keeps its last value, and the body
// is taken as it came, without undoing any transfer encoding.
Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  // Twelve bytes are the least that hold a status: in "HTTP/1.1 200" the code starts at offset 9
  // and is three digits long.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  for (std::string_view line : base::SplitLines(std::string_view(raw).substr(0, end))) {
    // Only the first colon separates name and value, so a policy holding "data:" or "https:" stays
    // whole. The status line has no colon and is skipped.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[base::ToLowerASCII(line.substr(0, colon))] =
        std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Runs a handler behind a real server, so that routing, headers and bodies are checked as a client
// sees them. A test calls Start once, then Do as often as it needs; the tree passed to Start must
// live until TearDown.
class FrontendServerTest : public ::testing::Test {
 protected:
  void Start(const base::EmbeddedFS& web) {
    auto h = NewHandler(web);
    ASSERT_TRUE(h) << h.error().message();
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; Do
    // asks the server which one it got.
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->Serve(*h);
  }
  void TearDown() override {
    // The pointer is null when a test skipped or failed before a server was created.
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
  }
  // Sends the target exactly as given, with no clean-up of "..", "//" or escapes as a client
  // library might do. Each line in extra must end in CRLF, because another header follows it.
  // Asking for the connection to be closed marks the end of the reply.
  Reply Do(std::string method, std::string target, std::string extra = "") {
    return Parse(base::testing::Exchange(server_->port(), method + " " + target +
                                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                              extra + "Connection: close\r\n\r\n"));
  }

  // Declared before the server, so it is destroyed after it: requests are served under this
  // setting until the server is gone.
  ScopedEnv env_{"VELMORA_ENV", "test"};
  std::unique_ptr<http::Server> server_;
};

TEST_F(FrontendServerTest, IndexAndFallbackCarryTheInjectedScriptAndItsHash) {
  Start(embedded::FrontendTestWeb());
  // None of these names a plain file exactly, so each gets the index page. The missing script has
  // a fingerprinted name but must not be cached as immutable; dot segments, plain or escaped, a
  // doubled slash and a trailing slash do not lead to icon.png; and the visualization path with a
  // slash added is not the visualization page.
  for (const char* path :
       {"/", "/index.html", "/settings", "/chats/1/x", "/assets/missing-AVcjXozB.js",
        "/assets/../index.html", "/assets", "/assets/", "//icon.png", "/icon.png/",
        "/assets/%2e%2e/icon.png", "/__velmora/visualization/"}) {
    SCOPED_TRACE(path);
    Reply r = Do("GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_NE(r.body.find("Velmora test bundle"), std::string::npos);
    // The expected text runs without a gap from 'self' to worker-src, so a missing, extra or
    // reordered hash fails the test.
    const std::string csp = r.headers["content-security-policy"];
    // The bundle's two executable inline scripts of the head, the injected
    // one (at the end of the head), then the bundle's one in the body.
    EXPECT_NE(csp.find("'self' 'wasm-unsafe-eval' " + HashSource(kBootScript) + " " +
                       HashSource("window.__bundleModule = true;") + " " +
                       HashSource(InjectedScriptText(r.body)) + " " +
                       HashSource("document.body.setAttribute(\"data-config\", typeof "
                                  "window.__VELMORA_RUNTIME_CONFIG__);") +
                       "; worker-src"),
              std::string::npos)
        << csp;
  }
}

TEST_F(FrontendServerTest, StaticFilesCacheHeadersRangesAndConditionals) {
  Start(embedded::FrontendTestWeb());
  struct Case {
    std::string path, cache, type;
  };
  // Only names with a content hash may be cached for good, since their content cannot change under
  // the same name. "app-1234567.css" has seven characters after the dash, one too few, and so is
  // not stored at all.
  const Case cases[] = {
      {"/assets/index-AVcjXozB.js", "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/assets/Router-ab-cdefgh.js", "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/assets/app-1234567.css", "no-store", "text/css; charset=utf-8"},
      {"/icon.png", "no-store", "image/png"},
      {"/icon-simple.svg", "no-store", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Do("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["cache-control"], c.cache);
    EXPECT_EQ(r.headers["content-type"], c.type);
    // The policy belongs to the HTML pages; plain files are sent without it.
    EXPECT_FALSE(r.headers.contains("content-security-policy"));
  }

  const std::string whole = "0123456789abcdefghijklmnopqrstuvwxyz";
  Reply full = Do("GET", "/icon.png");
  ASSERT_EQ(full.body, whole);
  const std::string etag = full.headers["etag"];
  // With an empty tag the conditional cases below would send meaningless headers.
  ASSERT_FALSE(etag.empty());

  struct RangeCase {
    std::string headers;
    int status;
    std::string body, content_range;
  };
  // With 36 bytes the last offset is 35: "30-" gives 30 to 35, "-4" starts at 36 - 4 = 32,
  // "34-100" is cut to 34 to 35, and "36-" starts past the end and gets 416. If-Range honors the
  // range only when its tag matches, and If-None-Match also accepts the weak form of the tag.
  const RangeCase ranges[] = {
      {"Range: bytes=0-3\r\n", 206, "0123", "bytes 0-3/36"},
      {"Range: bytes=30-\r\n", 206, "uvwxyz", "bytes 30-35/36"},
      {"Range: bytes=-4\r\n", 206, "wxyz", "bytes 32-35/36"},
      {"Range: bytes=34-100\r\n", 206, "yz", "bytes 34-35/36"},
      {"Range: bytes=36-\r\n", 416, "", "bytes */36"},
      {"Range: bytes=0-1,4-5\r\n", 200, whole, ""},  // several ranges: the whole file
      {"Range: lines=1-2\r\n", 200, whole, ""},
      {"Range: bytes=0-3\r\nIf-Range: \"stale\"\r\n", 200, whole, ""},
      {"Range: bytes=0-3\r\nIf-Range: " + etag + "\r\n", 206, "0123", "bytes 0-3/36"},
      {"If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"other\"\r\n", 200, whole, ""},
      {"If-None-Match: *\r\n", 304, "", ""},
  };
  for (const RangeCase& c : ranges) {
    SCOPED_TRACE(c.headers);
    Reply r = Do("GET", "/icon.png", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Looking up a header that was not sent yields an empty string, so an empty expectation means
    // there must be no Content-Range.
    EXPECT_EQ(r.headers["content-range"], c.content_range);
  }

  Reply head = Do("HEAD", "/icon.png");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length GET would send, though no body follows.
  EXPECT_EQ(head.headers["content-length"], "36");
  EXPECT_EQ(head.body, "");
  Reply post = Do("POST", "/icon.png", "Content-Length: 0\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
}

TEST_F(FrontendServerTest, VisualizationPage) {
  Start(embedded::FrontendTestWeb());
  Reply get = Do("GET", "/__velmora/visualization");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(get.headers["cache-control"], "no-store");
  EXPECT_EQ(get.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(get.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(get.headers["permissions-policy"],
            "camera=(), microphone=(), geolocation=(), clipboard-read=(), clipboard-write=()");
  // Compares the whole value, so the order of the default origins counts too: style-src lists the
  // font style origins first and then the style CDNs.
  EXPECT_EQ(get.headers["content-security-policy"],
            "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline' "
            "https://cdn.jsdelivr.net https://unpkg.com https://cdnjs.cloudflare.com "
            "https://esm.sh; style-src 'unsafe-inline' https://fonts.googleapis.com "
            "https://fonts.bunny.net https://cdn.jsdelivr.net https://cdnjs.cloudflare.com; "
            "font-src data: https://fonts.gstatic.com https://fonts.bunny.net; img-src data: "
            "blob:; connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_NE(get.body.find("<title>Visualization</title>"), std::string::npos);
  EXPECT_NE(get.body.find("1200000"), std::string::npos);
  EXPECT_NE(get.body.find("velmora-visualization-init"), std::string::npos);

  Reply head = Do("HEAD", "/__velmora/visualization");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-security-policy"], get.headers["content-security-policy"]);
  // OPTIONS is refused like the writing methods; only GET and HEAD reach this page.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Reply r = Do(method, "/__velmora/visualization", "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "") << method;
  }
}

TEST_F(FrontendServerTest, BuiltInTreeServesThePlaceholder) {
  Start(embedded::FrontendWeb());
  Reply r = Do("GET", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Velmora</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(r.body.find("window.__VELMORA_RUNTIME_CONFIG__="), std::string::npos);
  // The hash comes from the page just received, so this holds whatever configuration the
  // environment produced.
  EXPECT_NE(r.headers["content-security-policy"].find(HashSource(InjectedScriptText(r.body))),
            std::string::npos);
  EXPECT_EQ(Do("GET", "/settings").status, 200);
}

// A real browser runs the page under its policy: the injected script and the
// bundle's hashed scripts run; a script added to the page after the policy
// was computed is blocked.
TEST_F(FrontendServerTest, HeadlessChromiumEnforcesThePolicy) {
  const char* chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed (Debian package chromium), so the policy cannot "
                    "be checked in a browser";
  }
  auto inner = NewHandler(embedded::FrontendTestWeb());
  ASSERT_TRUE(inner);
  // Serves the index page as the handler made it, with one inline script
  // slipped in afterwards: its hash is not in the policy.
  http::Handler tampered = [h = *inner](http::ResponseWriter& w, http::Request& r) {
    // The response is recorded first, so that the body can be changed before anything goes out on
    // the wire.
    http::RecordingResponseWriter rec;
    h(rec, r);
    std::string body = rec.body();
    const std::string extra =
        "<script>document.body.setAttribute(\"data-unhashed\", \"ran\");</script>";
    const size_t at = body.find("</body>");
    if (at != std::string::npos) body.insert(at, extra);
    for (const auto& [k, v] : rec.headers()) {
      // The recorded length is that of the shorter, original body; sent along, it would disagree
      // with the longer one. The other headers, the policy among them, pass unchanged and must be
      // set before WriteHeader.
      if (k != "Content-Length") w.Header().Set(k, v);
    }
    w.WriteHeader(rec.status());
    (void)w.Write(body);
  };
  auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  server_->Serve(tampered);

  // Lives until the end of the test, and so outlasts the browser run that writes into it.
  base::testing::TempDir profile;
  auto run = base::RunCommand(
      base::Context::Background(),
      // No extensions: as root the browser would otherwise create its
      // system-wide extensions folder beside its program.
      {.argv = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-extensions", "--user-data-dir=" + profile.path(),
                "--virtual-time-budget=2000", "--dump-dom",
                "http://127.0.0.1:" + std::to_string(server_->port()) + "/settings"},
       // Chromium keeps its crash reports under the user's configuration
       // directory whatever its profile, and its singleton socket's folder
       // under TMPDIR: all point into the temporary one.
       .env = std::vector<std::string>{"HOME=" + profile.path(),
                                       "XDG_CONFIG_HOME=" + profile.path() + "/.config",
                                       "XDG_CACHE_HOME=" + profile.path() + "/.cache",
                                       "TMPDIR=" + profile.path(), "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(run) << run.error().message();
  // A browser that is installed but cannot run here says nothing about the policy, so the test is
  // skipped. Failing to launch the command at all is an error, caught just above.
  if (!run->status.Success() || run->out.find("<body") == std::string::npos) {
    GTEST_SKIP() << "Chromium could not start here (exit " << run->status.code
                 << "): " << run->err.substr(0, 400);
  }
  // The injected configuration was there when the bundle's hashed body
  // script ran; the slipped-in script did not run, and it is the one
  // violation the browser reported.
  EXPECT_NE(run->out.find("data-config=\"object\""), std::string::npos) << run->out;
  EXPECT_EQ(run->out.find("data-unhashed=\"ran\""), std::string::npos) << run->out;
  // The boot script appends the directive and a semicolon for each violation, so a second one
  // would read "script-src-elem;script-src-elem;" and not match up to the closing quote.
  EXPECT_NE(run->out.find("data-violations=\"script-src-elem;\""), std::string::npos) << run->out;
}

}  // namespace
}  // namespace velmora::frontend
