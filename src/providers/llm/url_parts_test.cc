/*
 * Runs tables of URLs through SplitURL and IsLoopbackURL, with accepted and refused forms side by
 * side.
 */
#include "providers/llm/url_parts.h"

#include <gtest/gtest.h>

namespace velmora::llm {
namespace {

// Scheme and host must keep the case they were written in, and user info must not reach the host.
TEST(URLPartsTest, Split) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/v1", true, "http", "127.0.0.1:11434"},
      {"HTTPS://user:pw@Models.Example.com/x?q#f", true, "HTTPS", "Models.Example.com"},
      {"http://[::1]:8080", true, "http", "[::1]:8080"},
      {"http:///path", true, "http", ""},
      {"127.0.0.1:11434", false, "", ""},
      {"//host/path", false, "", ""},
      {"mailto:someone@example.com", false, "", ""},
      {"http://exa mple.com/", false, "", ""},
      {"http://example.com/\n", false, "", ""},
      {"http://[::1/", false, "", ""},
      {"1http://host/", false, "", ""},
      {"http://127.0.0.1.example.com/", false, "", ""},  // not host 127.0.0.1
      {"http://1.2.3.4.5:80/x", false, "", ""},
  };
  for (const Case& c : cases) {
    auto parts = SplitURL(c.url);
    ASSERT_EQ(parts.has_value(), c.ok) << c.url;
    // A refused URL has no parts to compare, so the optional must not be dereferenced.
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
  }
}

TEST(URLPartsTest, Loopback) {
  for (const char* url : {"http://localhost:11434/v1", "http://127.0.0.1/", "http://127.1/",
                          "http://[::1]:1234/", "http://user@LOCALHOST./"}) {
    EXPECT_TRUE(IsLoopbackURL(url)) << url;
  }
  // These only look local: names starting with 127, or "localhost" as user info before the real
  // host.
  for (const char* url :
       {"http://127.example.com/", "http://127.0.0.1.nip.io/", "http://localhost@evil.example/",
        "http://0.0.0.0:11434/", "http://[::2]/", "not a url", ""}) {
    EXPECT_FALSE(IsLoopbackURL(url)) << url;
  }
}

}  // namespace
}  // namespace velmora::llm
