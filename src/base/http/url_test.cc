/*
 * Checks the URL splitter, the loopback test built on it and the strict address reader against
 * fixed texts. One test takes a full URL apart field by field; two tables then pair an input with
 * the host, or the verdict, expected of it. The tables pin down where the host ends when userinfo,
 * ports, brackets or dotted names make that easy to misread. Rows share no state, so they can be
 * added or reordered freely.
 */
#include "base/http/url.h"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(ParseURLTest, Parts) {
  auto u = ParseURL("HTTPS://user:pw@[::1]:8443/v1/x?a=1&b=2#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->ipv6_host);
  EXPECT_TRUE(u->has_port);
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->authority, "user:pw@[::1]:8443");
  EXPECT_EQ(u->HostAndPort(), "[::1]:8443");
  EXPECT_EQ(u->path, "/v1/x");
  EXPECT_TRUE(u->has_query);
  EXPECT_EQ(u->query, "a=1&b=2");
  EXPECT_TRUE(u->has_fragment);
  EXPECT_EQ(u->fragment, "top");

  auto bare = ParseURL("git+ssh://Example.COM");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "git+ssh");
  EXPECT_EQ(bare->host, "Example.COM");  // as written
  EXPECT_FALSE(bare->has_userinfo);
  EXPECT_FALSE(bare->has_port);
  // A colon without digits still counts as a port being present, but with empty text, and
  // HostAndPort then leaves the colon out: "h:" comes back as "h".
  auto empty_port = ParseURL("http://h:/x");
  ASSERT_TRUE(empty_port);
  EXPECT_TRUE(empty_port->has_port);
  EXPECT_EQ(empty_port->port, "");
  EXPECT_EQ(empty_port->HostAndPort(), "h");
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->has_query);
}

// What a hostile or sloppy peer writes, and where the host ends for each.
TEST(ParseURLTest, HostileTable) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
  };
  // The "\x01" escape ends at the "s" only because "s" is no hex digit. A letter from a to f
  // placed there would be absorbed into the escape and change the input.
  const Case cases[] = {
      {"http://evil.com@127.0.0.1/", "127.0.0.1"},  // userinfo is not the host
      {"http://127.0.0.1@evil.com/", "evil.com"},
      {"http://user:p@ss@github.com/o/r", nullptr},  // two "@"
      {"http://127.0.0.1.evil.com/", nullptr},
      {"http://127.0.0.1:80.evil.com/", nullptr},
      {"http://host:abc/", nullptr},
      {"http://[::1]:8080/x", "::1"},
      {"http://[::1/x", nullptr},
      {"http://[::1]x/", nullptr},
      {"http://%6cocalhost/", "%6cocalhost"},  // kept encoded
      {"http://host%zz/", nullptr},
      {"localhost:8080", nullptr},  // no scheme: "localhost" would be one, with no authority
      {"//example.com/x", nullptr},
      {"example.com/x", nullptr},
      {"http:/example.com", nullptr},
      {"1http://example.com", nullptr},
      {"http://a b/", nullptr},
      {"http://host/p q", nullptr},
      {"http://ho\x01st/", nullptr},
      {" http://host/", nullptr},
      {"http://host/\xc3\xa9", nullptr},
      {"http://host?q#f", "host"},
      {"http:///x", ""},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(u) << '"' << c.url << "\" gave host " << (u ? u->host : "");
    } else {
      // ASSERT, not EXPECT, because the next line dereferences u. A row failing here ends the
      // test, leaving the later rows unchecked.
      ASSERT_TRUE(u) << '"' << c.url << '"';
      EXPECT_EQ(u->host, c.host) << '"' << c.url << '"';
    }
  }
}

// False covers two outcomes: text that does not parse, such as "localhost:3000", and a parsed host
// that is not loopback, such as 0.0.0.0. The rule is looser than ParseIPAddress: "127.1" counts as
// loopback here but is refused as an address below.
TEST(IsLoopbackURLTest, Table) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:3000/", true},
      {"http://LOCALHOST./", true},
      {"http://127.0.0.1/", true},
      {"http://127.1/", true},
      {"http://[::1]:9/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://evil.com@127.0.0.1/", true},
      {"http://127.0.0.1@evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost.evil.com/", false},
      {"http://%6cocalhost/", false},
      {"http://0.0.0.0/", false},
      {"localhost:3000", false},
      {"http:///x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackURL(c.url), c.loopback) << c.url;
}

TEST(ParseIPAddressTest, Table) {
  auto v4 = ParseIPAddress("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->ToString(), "10.1.2.3");
  EXPECT_FALSE(v4->IsLoopback());

  // The mapped form stays IPv6 until Unmapped is called, so asking IsLoopback directly says no
  // even though the embedded address is 127.0.0.2.
  auto mapped = ParseIPAddress("::ffff:127.0.0.2");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->v6);
  EXPECT_FALSE(mapped->IsLoopback());
  EXPECT_TRUE(mapped->Unmapped().IsLoopback());
  EXPECT_EQ(mapped->Unmapped().ToString(), "127.0.0.2");

  EXPECT_TRUE(ParseIPAddress("::1")->IsLoopback());
  EXPECT_TRUE(ParseIPAddress("::")->IsUnspecified());
  EXPECT_TRUE(ParseIPAddress("0.0.0.0")->IsUnspecified());
  // Equality compares the parsed bytes and the family, so the case of the hex digits in the text
  // makes no difference.
  EXPECT_EQ(*ParseIPAddress("::ffff:10.0.0.1"), *ParseIPAddress("::FFFF:10.0.0.1"));
  // Strict: no short forms, brackets, zones, names or blanks.
  for (const char* bad : {"127.1", "[::1]", "fe80::1%eth0", "localhost", " 10.0.0.1", ""}) {
    EXPECT_FALSE(ParseIPAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::http
