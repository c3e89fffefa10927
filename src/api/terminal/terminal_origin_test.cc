// The origin rule of the terminal socket's handshake, as a table.
#include "api/terminal/terminal_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::api {
namespace {

// Runs the whole rule on one built request per row. The result is a bare bool, so neighbouring
// rows differ in the condition that decides, such as the port, the trust in forwarded headers or
// the form of a list entry.
TEST(TerminalOrigin, Table) {
  struct Row {
    std::string name;
    std::string origin;  // empty: no Origin header
    std::string host;
    // Headers besides Origin; the forwarded ones go here.
    http::Headers extra;
    bool trust_forwarded = false;
    std::vector<std::string> allowed = {};
    // Has no default of its own, so a row that stopped before it would expect a refusal.
    bool want;
  };
  const std::vector<Row> rows = {
      {"no origin", "", "app.example:443", {}, false, {}, true},
      {"null", "null", "app.example", {}, false, {}, false},
      {"file URL", "file:///home/x/index.html", "app.example", {}, false, {}, false},
      {"other scheme", "ws://app.example", "app.example", {}, false, {}, false},
      {"same origin", "http://App.Example:8080", "app.example:8080", {}, false, {}, true},
      {"same host other port", "http://app.example:9090", "app.example:8080", {}, false, {}, false},
      {"https origin on a plain request",
       "https://app.example",
       "app.example",
       {},
       false,
       {},
       false},
      {"forwarded proto and host, trusted",
       "https://public.example",
       "10.0.0.5:8080",
       {{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "public.example, inner"}},
       true,
       {},
       true},
      {"forwarded headers ignored untrusted",
       "https://public.example",
       "10.0.0.5:8080",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "public.example"}},
       false,
       {},
       false},
      {"Forwarded pairs, quoted upper case",
       "https://public.example",
       "10.0.0.5",
       {{"Forwarded", R"(for=1.2.3.4;proto="HTTPS";host="public.example")"}},
       true,
       {},
       true},
      {"listed origin",
       "https://ide.example",
       "app.example",
       {},
       false,
       {" https://IDE.example/ ", "junk"},
       true},
      {"listed without scheme matches nothing",
       "https://ide.example",
       "app.example",
       {},
       false,
       {"ide.example"},
       false},
      {"listed other port",
       "https://ide.example:444",
       "app.example",
       {},
       false,
       {"https://ide.example"},
       false},
      {"loopback pair, ports differ",
       "http://localhost:5173",
       "127.0.0.1:8080",
       {},
       false,
       {},
       true},
      {"loopback pair, IPv6", "http://[::1]:5173", "localhost:8080", {}, false, {}, true},
      {"loopback origin, public request host",
       "http://localhost:5173",
       "app.example:8080",
       {},
       false,
       {},
       false},
      {"public origin, loopback request",
       "http://evil.example",
       "127.0.0.1:8080",
       {},
       false,
       {},
       false},
      {"look-alike loopback name",
       "http://localhost.evil.example",
       "127.0.0.1:8080",
       {},
       false,
       {},
       false},
      {"userinfo in origin",
       "http://127.0.0.1@evil.example",
       "127.0.0.1:8080",
       {},
       false,
       {},
       false},
      {"userinfo naming loopback",
       "http://evil.example@127.0.0.1:5173",
       "127.0.0.1:8080",
       {},
       false,
       {},
       false},
      {"loopback pair, IPv6 without port", "http://[::1]", "[::1]:8080", {}, false, {}, true},
      {"dotted-quad prefix of a name",
       "http://127.0.0.1.evil.example",
       "127.0.0.1:8080",
       {},
       false,
       {},
       false},
      {"percent-encoded loopback name",
       "http://%6cocalhost:5173",
       "127.0.0.1:8080",
       {},
       false,
       {},
       false},
      {"origin without scheme", "localhost:5173", "127.0.0.1:8080", {}, false, {}, false},
      {"blank inside origin", "http://app.example :8080", "app.example:8080", {}, false, {}, false},
  };
  for (const Row& row : rows) {
    http::Request r;
    r.method = "GET";
    // A path has no scheme, so rows without trusted forwarded headers are judged as plain http
    // requests.
    r.target = "/api/terminal/ws";
    r.host = row.host;
    // A copy, so setting Origin below leaves the row as it was.
    r.headers = row.extra;
    if (!row.origin.empty()) r.headers.Set("Origin", row.origin);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    EXPECT_EQ(IsTerminalWebSocketOriginAllowed(r, row.allowed, row.trust_forwarded), row.want)
        << row.name;
  }
}

// Checks the two host helpers directly, since the table shows their results only through the final
// decision.
TEST(TerminalOrigin, HostHelpers) {
  EXPECT_EQ(HostnameWithoutPort("[::1]:8080"), "::1");
  EXPECT_EQ(HostnameWithoutPort(" example.test:80 "), "example.test");
  EXPECT_EQ(HostnameWithoutPort("example.test"), "example.test");
  // Two colons and no brackets: the last group must not be taken for a port.
  EXPECT_EQ(HostnameWithoutPort("::1"), "::1");
  // Blanks around the name and its case make no difference.
  EXPECT_TRUE(TerminalHostIsLoopback(" LOCALHOST "));
  EXPECT_TRUE(TerminalHostIsLoopback("[::1]"));
  EXPECT_TRUE(TerminalHostIsLoopback("127.9.9.9"));
  EXPECT_FALSE(TerminalHostIsLoopback("128.0.0.1"));
  // An empty host does not count as loopback, so a request without a host cannot pair with a
  // loopback origin.
  EXPECT_FALSE(TerminalHostIsLoopback(""));
}

}  // namespace
}  // namespace velmora::api
