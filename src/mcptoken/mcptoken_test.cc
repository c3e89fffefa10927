/*
 * Tests minting and verification of the chat tokens, mostly against a fixed clock so that times
 * and error texts can be compared exactly. The minting tests decode the claims of real tokens, or
 * tabulate refused inputs. The verification tests also sign hand-written header and claims text,
 * which gives tokens the minting functions would not produce. The refusal tables build their
 * results or tokens first, and a loop then checks each row.
 */
#include "mcptoken/mcptoken.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "base/json.h"

namespace velmora::mcptoken {
namespace {

using std::chrono::seconds;

constexpr std::string_view kSecret =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The reference time for the literal "exp" and "nbf" values below: 1800000100 is 100 seconds ahead
// of it, and 1799999999 is one second behind.
const TimePoint kNow = TimePoint(seconds(1'800'000'000));

// Parses into ordered JSON, so dumping the result again shows the order of the claims in the
// token. It does not check the signature, and the token must be well formed because both parse
// results are dereferenced.
nlohmann::ordered_json ClaimsOf(const std::string& token) {
  auto jwt = auth::ParseCompactJWT(token, "t");
  EXPECT_TRUE(jwt.has_value());
  return *base::ParseOrderedJSON(jwt->claims);
}

// A request that passes the minting checks with the default lifetime. Refusal rows start from it
// and spoil one field, so the error can only come from that field.
MintRequest Full(std::chrono::nanoseconds lifetime = std::chrono::hours(1)) {
  return {.account_id = "acct_1",
          .workspace_id = "ws_1",
          .chat_id = "chat_1",
          .audience = "velmora-tools",
          .lifetime = lifetime};
}

TEST(MCPTokenMint, ClaimsInOrderAndTimesCutToSeconds) {
  // The 900 ms here and the 1500 ms lifetime add up to 2.4 s past the whole second. "exp"
  // therefore ends in 002 and "iat" in 000; cutting the mint time before adding would give 001.
  auto minted = TimePoint(seconds(1'800'000'000) + std::chrono::milliseconds(900));
  auto token = MintWithClaimsAt(kSecret, Full(std::chrono::milliseconds(1500)), minted);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(base::DumpJSON(ClaimsOf(*token)),
            R"({"account_id":"acct_1","chat_id":"chat_1","workspace_id":"ws_1",)"
            R"("aud":"velmora-tools","exp":1800000002,"iat":1800000000})");
  auto jwt = auth::ParseCompactJWT(*token, "t");
  EXPECT_EQ(jwt->header, R"({"alg":"HS256","typ":"JWT"})");

  // The padded account passes because the blank test looks at a trimmed copy, while the original
  // string goes into the claims.
  auto plain = MintAt(kSecret, " acct ", "chat", seconds(60), kNow);
  ASSERT_TRUE(plain.has_value());
  // Values are written as given, untrimmed; no workspace or audience.
  EXPECT_EQ(base::DumpJSON(ClaimsOf(*plain)),
            R"({"account_id":" acct ","chat_id":"chat","exp":1800000060,"iat":1800000000})");
  auto verified = VerifyAt(kSecret, *plain, kNow);
  ASSERT_TRUE(verified.has_value());
  // The members not named here stay empty, so this also checks that the missing workspace and
  // audience read back as empty strings.
  EXPECT_EQ(*verified, (VerifiedClaims{.account_id = " acct ", .chat_id = "chat"}));
}

TEST(MCPTokenMint, Refusals) {
  const std::string kIds = "mcptoken: account_id and chat_id must be non-empty";
  // The "got" results are computed while the array is being built; the loop only compares them.
  // The negative row also pins the duration format: minus 90 minutes prints as -1h30m0s.
  struct Case {
    const char* name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"no secret", MintAt("", "a", "c", seconds(1), kNow), "mcptoken: signing secret is empty"},
      {"blank account", MintAt(kSecret, "   ", "c", seconds(1), kNow), kIds},
      {"blank chat", MintAt(kSecret, "a", "\t", seconds(1), kNow), kIds},
      {"zero ttl", MintAt(kSecret, "a", "c", seconds(0), kNow),
       "mcptoken: ttl must be positive, got 0s"},
      {"negative ttl", MintAt(kSecret, "a", "c", -std::chrono::minutes(90), kNow),
       "mcptoken: ttl must be positive, got -1h30m0s"},
      {"claims: no secret", MintWithClaimsAt("", Full(), kNow),
       "mcptoken: signing secret is empty"},
      {"claims: empty audience",
       MintWithClaimsAt(
           kSecret,
           [] {
             auto r = Full();
             r.audience = "";
             return r;
           }(),
           kNow),
       kIds},
      {"claims: blank workspace",
       MintWithClaimsAt(
           kSecret,
           [] {
             auto r = Full();
             // A single space rather than an empty string, to show that the workspace is trimmed
             // before it is tested.
             r.workspace_id = " ";
             return r;
           }(),
           kNow),
       kIds},
      {"claims: zero ttl", MintWithClaimsAt(kSecret, Full(seconds(0)), kNow),
       "mcptoken: ttl must be positive, got 0s"},
  };
  for (const auto& c : cases) {
    // Stops the test before error() is read from a result that holds a token.
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.want) << c.name;
  }
}

// Signs with HMAC-SHA256 whatever algorithm the header names. The HS384, "none" and RS256 rows
// thus carry a signature that matches the secret, and only the algorithm check can refuse them.
std::string Signed(std::string_view header, std::string_view claims,
                   std::string_view secret = kSecret) {
  return auth::SignHS256(secret, header, claims);
}

TEST(MCPTokenVerify, RoundTripAndClock) {
  auto token = MintWithClaimsAt(kSecret, Full(seconds(10)), kNow);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*VerifyAt(kSecret, *token, kNow), (VerifiedClaims{.account_id = "acct_1",
                                                              .chat_id = "chat_1",
                                                              .workspace_id = "ws_1",
                                                              .audience = "velmora-tools"}));
  // With a 10 second lifetime, second 9 is the last whole second at which the token still passes.
  EXPECT_TRUE(VerifyAt(kSecret, *token, kNow + seconds(9)).has_value());
  // No leeway: at "exp" the token is over.
  EXPECT_TRUE(base::Is(VerifyAt(kSecret, *token, kNow + seconds(10)).error(), ErrTokenInvalid));
  // The real clock path.
  auto live = MintWithClaims(kSecret, Full());
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(Verify(kSecret, *live).has_value());
}

TEST(MCPTokenVerify, Refusals) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = R"({"account_id":"a","chat_id":"c","exp":1800000100})";
  // kInvalid and kMissing stand for errors wrapping ErrTokenInvalid and ErrMissingClaim. kPlain
  // wraps neither, and also makes the loop verify with an empty secret.
  enum Kind { kInvalid, kMissing, kPlain };
  struct Case {
    const char* name;
    std::string token;
    Kind kind;
    std::string text;  // exact text when not empty
  } cases[] = {
      {"garbage", "not-a-token", kInvalid, ""},
      {"four segments", Signed(hs256, good) + ".x", kInvalid, ""},
      {"wrong secret", Signed(hs256, good, "other"), kInvalid, ""},
      {"tampered claims",
       [&] {
         auto t = Signed(hs256, good);
         auto other = Signed(hs256, R"({"account_id":"b","chat_id":"c","exp":1800000100})");
         // Joins the header and claims of the token for "b" to the signature of the token for "a",
         // cutting both at the last dot. Each part is well formed, so only the signature check can
         // fail.
         return other.substr(0, other.rfind('.')) + t.substr(t.rfind('.'));
       }(),
       kInvalid, ""},
      {"HS384 under the right secret", Signed(R"({"alg":"HS384","typ":"JWT"})", good), kInvalid,
       "mcptoken: token is invalid: token signing method HS384 is invalid"},
      {"alg none", Signed(R"({"alg":"none"})", good), kInvalid, ""},
      {"RS256", Signed(R"({"alg":"RS256"})", good), kInvalid, ""},
      {"no alg", Signed(R"({"typ":"JWT"})", good), kInvalid, ""},
      {"header not an object", Signed("[1]", good), kInvalid, ""},
      {"claims not an object", Signed(hs256, "\"x\""), kInvalid, ""},
      {"no exp", Signed(hs256, R"({"account_id":"a","chat_id":"c"})"), kInvalid, ""},
      {"exp passed", Signed(hs256, R"({"account_id":"a","chat_id":"c","exp":1799999999})"),
       kInvalid, ""},
      {"exp as text", Signed(hs256, R"({"account_id":"a","chat_id":"c","exp":"1800000100"})"),
       kInvalid, ""},
      {"nbf ahead",
       Signed(hs256, R"({"account_id":"a","chat_id":"c","exp":1800000100,"nbf":1800000050})"),
       kInvalid, ""},
      {"aud as list",
       Signed(hs256,
              R"({"account_id":"a","chat_id":"c","exp":1800000100,"aud":["velmora-tools"]})"),
       kInvalid, ""},
      {"account as number", Signed(hs256, R"({"account_id":7,"chat_id":"c","exp":1800000100})"),
       kInvalid, ""},
      {"empty account and chat",
       Signed(hs256, R"({"account_id":"","chat_id":"","exp":1800000100})"), kMissing,
       "mcptoken: token is missing a required claim: account_id"},
      {"no chat", Signed(hs256, R"({"account_id":"a","exp":1800000100})"), kMissing,
       "mcptoken: token is missing a required claim: chat_id"},
      {"empty secret", Signed(hs256, good), kPlain, "mcptoken: signing secret is empty"},
  };
  for (const auto& c : cases) {
    auto got = VerifyAt(c.kind == kPlain ? "" : kSecret, c.token, kNow);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Both kinds are tested for each row, so an error that wraps the wrong sentinel fails, and the
    // kPlain row must match neither.
    EXPECT_EQ(base::Is(got.error(), ErrTokenInvalid), c.kind == kInvalid) << c.name;
    EXPECT_EQ(base::Is(got.error(), ErrMissingClaim), c.kind == kMissing) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
  }
  // Stored values are returned as stored; a past nbf and a fractional exp are fine.
  auto ok = VerifyAt(
      kSecret, Signed(hs256, R"({"account_id":" a ","chat_id":"c","exp":1800000000.5,"nbf":1})"),
      kNow);
  // The "exp" of 1800000000.5 lies half a second after kNow, so it passes only if the fraction
  // survives decoding.
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->account_id, " a ");
}

}  // namespace
}  // namespace velmora::mcptoken
