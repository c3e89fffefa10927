/*
 * Table tests for ParseDSN: accepted forms are checked through the endpoint they produce, rejected
 * ones through their exact error text.
 */
#include "base/sentry/dsn.h"

#include <gtest/gtest.h>

namespace velmora::sentry {
namespace {

TEST(DSNTest, ValidDSNsGiveTheEnvelopeEndpoint) {
  // The forms cover a plain host, an explicit port, a path prefix with a trailing slash, and an
  // IPv6 host with an old-style secret and surrounding blanks. Each uses the key "abc", so the
  // loop can check it for all.
  struct Case {
    std::string dsn;
    std::string endpoint;
  } cases[] = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
      {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://abc@example.com/prefix/deeper/42/",
       "https://example.com/prefix/deeper/api/42/envelope/"},
      {"  https://abc:oldsecret@[::1]:8443/5\n", "https://[::1]:8443/api/5/envelope/"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDSN(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error().message();
    EXPECT_EQ(dsn->EnvelopeURL(), c.endpoint) << c.dsn;
    EXPECT_EQ(dsn->public_key, "abc") << c.dsn;
  }
  EXPECT_EQ(ParseDSN("https://abc@example.com/42")->AuthHeader("velmora/1.2.0"),
            "Sentry sentry_version=7, sentry_client=velmora/1.2.0, sentry_key=abc");
}

TEST(DSNTest, BadDSNsFailWithoutRepeatingTheKey) {
  // The expected texts also pin which check fires. Port "99999" parses as a URL and fails the
  // range test, and an empty port fails the digit test, but "abc" is already refused by ParseURL
  // and so reads "malformed URL". The CR LF case has text after the line break, so trimming does
  // not remove it.
  struct Case {
    std::string dsn;
    std::string error;
  } cases[] = {
      {"", "invalid DSN: empty"},
      {"sekrit@example.com/42", "invalid DSN: missing scheme"},
      {"ftp://sekrit@example.com/42", "invalid DSN: scheme must be http or https"},
      {"https://example.com/42", "invalid DSN: missing public key"},
      {"https://:sekrit@example.com/42", "invalid DSN: missing public key"},
      {"https://sekrit@/42", "invalid DSN: missing host"},
      {"https://sekrit@example.com:99999/42", "invalid DSN: invalid port"},
      {"https://sekrit@example.com:/42", "invalid DSN: invalid port"},
      {"https://sekrit@example.com", "invalid DSN: missing project id"},
      {"https://sekrit@example.com/abc", "invalid DSN: project id must be a number"},
      {"https://sekrit@exa mple.com/42", "invalid DSN: contains blanks or control characters"},
      {"https://sekrit@[::1/42", "invalid DSN: malformed URL"},
      {"https://a@sekrit@example.com/42", "invalid DSN: malformed URL"},
      {"https://sekrit@127.0.0.1.example.com/42", "invalid DSN: malformed URL"},
      {"https://sekrit@example.com:abc/42", "invalid DSN: malformed URL"},
      {"https://sekrit@ex%zzample.com/42", "invalid DSN: malformed URL"},
      {"https://sekrit@example.com/42\r\nX-Evil: 1",
       "invalid DSN: contains blanks or control characters"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDSN(c.dsn);
    ASSERT_FALSE(dsn) << c.dsn;
    EXPECT_EQ(dsn.error().message(), c.error) << c.dsn;
    // The bad DSNs that carry a key or secret spell it "sekrit", so this one search shows whether
    // a message leaks it.
    EXPECT_EQ(dsn.error().message().find("sekrit"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::sentry
