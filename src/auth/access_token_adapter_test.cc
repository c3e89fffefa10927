/*
 * Runs OIDC and WorkOS access token validation against a key server on loopback, with tokens
 * signed by RSA keys minted at run time. The fixture ties together the server, one adapter and a
 * settable clock: a test signs edited claims, validates them, and compares the error text or the
 * number of fetches the server saw. Adapter time moves only when a test adds to now_, so cache age
 * and expiry are exact to the second. Steps within a test depend on their order, because the
 * adapter keeps its key set between validations.
 */
#include "auth/access_token_adapter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "auth/jwt.h"
#include "base/base64.h"
#include "base/http/server.h"

namespace velmora::auth {
namespace {

using nlohmann::json;

Credential Bearer(std::string token) {
  Credential c;
  c.bearer_token = std::move(token);
  return c;
}

// Seconds since the epoch. The claims and the adapter's clock are both set relative to this
// instant, so expiry does not depend on the wall clock.
constexpr int64_t kNow = 1'800'000'000;
constexpr char kClientID[] = "client_123";
constexpr char kIssuer[] = "https://issuer.test";

// An RSA key pair minted for the test, with its JWK form.
struct TestKey {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string n, e;  // base64url

  static TestKey Mint() {
    TestKey k;
    k.pkey.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    // bn starts null, so OpenSSL allocates the number and this lambda must free it. The names "n"
    // and "e" serve both as OpenSSL parameter names and as JWK members.
    auto component = [&](const char* name) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(k.pkey.get(), name, &bn);
      std::string out(BN_num_bytes(bn), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
      BN_free(bn);
      return base::Base64URLEncode(out);
    };
    k.n = component("n");
    k.e = component("e");
    return k;
  }

  json JWK(const std::string& kid) const {
    return {{"kid", kid}, {"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"n", n}, {"e", e}};
  }

  // Signs with RSA and SHA-256 whatever the header claims, so a test can label a token HS256 or
  // none and still give it a well-formed third segment.
  std::string Sign(const json& header, const json& claims) const {
    std::string input =
        base::Base64URLEncode(header.dump()) + "." + base::Base64URLEncode(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey.get());
    // With a null output buffer this call only reports the largest signature size; the second call
    // does the signing and sets len to the bytes written.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return input + "." + base::Base64URLEncode(sig);
  }
};

// Minted on first use and then shared by the tests in this process, as generating a 2048-bit key
// is slow.
const TestKey& KeyA() {
  static const TestKey k = TestKey::Mint();
  return k;
}
const TestKey& KeyB() {
  static const TestKey k = TestKey::Mint();
  return k;
}

// A key-set server on loopback that counts its requests.
class JWKSServer {
 public:
  JWKSServer() {
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->Serve([this](http::ResponseWriter& w, http::Request&) {
      // Counted on arrival, before the delay and whatever the status, so failed fetches count too.
      fetches_++;
      std::string body;
      int status;
      {
        // Copies the answer and drops the lock before the sleep, so a slow reply does not block
        // Set().
        std::lock_guard lock(mu_);
        body = body_;
        status = status_;
      }
      if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/sso/jwks/client_123";
  }
  void Set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void SetKeys(const json& keys) { Set(200, json{{"keys", keys}}.dump()); }
  int fetches() const { return fetches_; }
  std::atomic<int> delay_ms_{0};

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"keys":[]})";
  std::atomic<int> fetches_{0};
  // Last, so it goes first: its handlers use the members above until its
  // destructor has waited for them.
  std::unique_ptr<http::Server> server_;
};

class AccessTokenAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jwks_.SetKeys(json::array({KeyA().JWK("kid-a")}));
    adapter_.client_id = kClientID;
    adapter_.jwks_url = jwks_.URL();
    adapter_.issuer = kIssuer;
    // Reads now_ on each call, so a later change to now_ takes effect at once, also in adapters
    // that copy this clock.
    adapter_.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
  }

  static json Header(const std::string& kid = "kid-a") {
    return {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
  }
  // Valid at kNow for another 3600 s. There is no name claim, so the display name has to come from
  // given_name and family_name.
  static json Claims() {
    return {{"iss", kIssuer},
            {"sub", "user_1"},
            {"client_id", kClientID},
            {"aud", kClientID},
            {"email", "a@b.test"},
            {"given_name", "Ada"},
            {"family_name", "Lovelace"},
            {"picture", "https://p/a.png"},
            {"exp", kNow + 3600},
            {"iat", kNow - 10}};
  }

  base::Result<ValidatedIdentity> Validate(const std::string& token) {
    return adapter_.Validate(base::Context::Background(), Bearer(token));
  }
  std::string ErrorOf(const std::string& token) {
    auto r = Validate(token);
    return r ? std::string("ok") : r.error().message();
  }

  JWKSServer jwks_;
  OIDCJWKSAccessTokenAdapter adapter_;
  // Atomic because validations on several threads read it through the clock.
  std::atomic<int64_t> now_{kNow};
};

TEST_F(AccessTokenAdapterTest, MapsAValidTokenToTheIdentity) {
  auto id = Validate("  " + KeyA().Sign(Header(), Claims()) + " ");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->provider, "oidc");
  EXPECT_EQ(id->provider_subject, "user_1");
  EXPECT_EQ(id->email, "a@b.test");
  EXPECT_EQ(id->display_name, "Ada Lovelace");
  EXPECT_EQ(id->avatar_url, "https://p/a.png");
}

// Pins the edges of the claim rules. Expiry has no leeway: exp at kNow is refused and kNow + 1
// passes. Not-before allows 30 s: kNow + 30 passes and kNow + 31 is refused. With aud and
// client_id both absent the token passes, yet a present one that differs is refused.
TEST_F(AccessTokenAdapterTest, ClaimChecks) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want;
  } cases[] = {
      {"exp equal to now", [](json& c) { c["exp"] = kNow; }, "oidc token expired"},
      {"exp one second ahead", [](json& c) { c["exp"] = kNow + 1; }, "ok"},
      {"no exp", [](json& c) { c.erase("exp"); }, "oidc token expired"},
      {"nbf 30 s ahead", [](json& c) { c["nbf"] = kNow + 30; }, "ok"},
      {"nbf 31 s ahead", [](json& c) { c["nbf"] = kNow + 31; }, "oidc token not yet valid"},
      {"nbf negative", [](json& c) { c["nbf"] = -5; }, "ok"},
      {"aud list with client id",
       [](json& c) {
         // Two plain strings in braces become a JSON array; nlohmann makes an object only when
         // each element is itself a pair starting with a string.
         c["aud"] = {"other", kClientID};
       },
       "ok"},
      {"aud list without client id", [](json& c) { c["aud"] = {"other"}; },
       "oidc token audience mismatch"},
      {"aud string mismatch", [](json& c) { c["aud"] = "other"; }, "oidc token audience mismatch"},
      {"aud and client_id absent", [](json& c) { c.erase("aud"), c.erase("client_id"); }, "ok"},
      {"client_id differs, aud fine", [](json& c) { c["client_id"] = "client_x"; },
       "oidc token client id mismatch"},
      {"aud of wrong type", [](json& c) { c["aud"] = 7; }, "oidc token claims: "},
      {"exp as a fraction", [](json& c) { c["exp"] = 1.5; }, "oidc token claims: "},
      {"issuer with trailing slashes", [](json& c) { c["iss"] = " https://issuer.test// "; }, "ok"},
      {"other issuer", [](json& c) { c["iss"] = "https://evil.test"; },
       "oidc token issuer mismatch"},
      {"no issuer", [](json& c) { c.erase("iss"); }, "oidc token issuer mismatch"},
      {"blank subject", [](json& c) { c["sub"] = "  "; }, "oidc token missing subject"},
      {"no email passes", [](json& c) { c.erase("email"); }, "ok"},
  };
  for (const auto& c : cases) {
    json claims = Claims();
    c.edit(claims);
    std::string got = ErrorOf(KeyA().Sign(Header(), claims));
    // A wanted text ending in ": " is a prefix: the detail that follows it is not pinned.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(AccessTokenAdapterTest, HeaderSignatureAndInputChecks) {
  std::string good = KeyA().Sign(Header(), Claims());
  std::string dot1 = good.substr(0, good.find('.'));
  // Starts at the last dot and keeps it, while dot1 stops before the first, so joining them around
  // new claims needs just one added dot.
  std::string sig = good.substr(good.rfind('.'));
  json other_claims = Claims();
  other_claims["sub"] = "user_2";
  std::string tampered = dot1 + "." + base::Base64URLEncode(other_claims.dump()) + sig;

  // These refusals have to come before the key lookup, which the fetch count of 0 below confirms.
  // The last token has no exp and counts as expired, so the time check also precedes the signature
  // check.
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"blank token", "   ", "oidc access token is required"},
      {"two segments", "a.b", "oidc token must be a compact JWT"},
      {"HS256", KeyA().Sign({{"alg", "HS256"}, {"kid", "kid-a"}}, Claims()),
       "unsupported oidc token algorithm \"HS256\""},
      {"none", KeyA().Sign({{"alg", "none"}, {"kid", "kid-a"}}, Claims()),
       "unsupported oidc token algorithm \"none\""},
      {"missing kid", KeyA().Sign({{"alg", "RS256"}}, Claims()), "oidc token missing kid"},
      {"blank kid", KeyA().Sign(Header("  "), Claims()), "oidc token missing kid"},
      {"expired before any fetch", KeyA().Sign(Header(), json{{"iss", kIssuer}, {"sub", "u"}}),
       "oidc token expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.token), c.want) << c.name;
  EXPECT_EQ(jwks_.fetches(), 0) << "refusals above must not reach the key server";

  // Signed by KeyB but labelled kid-a, so the lookup finds KeyA's public key and the signature
  // does not match it.
  EXPECT_EQ(ErrorOf(KeyB().Sign(Header(), Claims())), "oidc token signature rejected");
  EXPECT_EQ(ErrorOf(tampered), "oidc token signature rejected");
  EXPECT_EQ(ErrorOf(good), "ok");

  adapter_.client_id = " ";
  EXPECT_EQ(ErrorOf(good), "oidc client id is required");
}

TEST_F(AccessTokenAdapterTest, CachesTheKeySetFor300Seconds) {
  std::string token = KeyA().Sign(Header(), Claims());
  EXPECT_EQ(ErrorOf(token), "ok");
  EXPECT_EQ(ErrorOf(token), "ok");
  // At 299 s the set is still fresh and the count stays 1; at exactly 300 s it is stale and the
  // count becomes 2.
  now_ += 299;
  json claims = Claims();
  claims["exp"] = kNow + 1000;
  token = KeyA().Sign(Header(), claims);
  EXPECT_EQ(ErrorOf(token), "ok");
  EXPECT_EQ(jwks_.fetches(), 1);
  now_ += 1;  // 300 s after the fetch
  EXPECT_EQ(ErrorOf(token), "ok");
  EXPECT_EQ(jwks_.fetches(), 2);
}

TEST_F(AccessTokenAdapterTest, UnknownKeyIdsCannotDriveUnboundedFetches) {
  EXPECT_EQ(ErrorOf(KeyA().Sign(Header(), Claims())), "ok");
  ASSERT_EQ(jwks_.fetches(), 1);

  // A rotated-in key is picked up by one refetch; made-up ids after it cost nothing.
  jwks_.SetKeys(json::array({KeyA().JWK("kid-a"), KeyB().JWK("kid-b")}));
  // 31 s is past the minimum gap between fetches but well short of 300 s, so this refetch is
  // caused by the unknown kid and not by age.
  now_ += 31;
  EXPECT_EQ(ErrorOf(KeyB().Sign(Header("kid-b"), Claims())), "ok");
  EXPECT_EQ(jwks_.fetches(), 2);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ErrorOf(KeyB().Sign(Header("made-up-" + std::to_string(i)), Claims())),
              "oidc token key not found");
  }
  EXPECT_EQ(jwks_.fetches(), 2);

  // Once the set is stale, concurrent requests (known and made-up ids) share one fetch.
  now_ += 301;
  // A real 200 ms delay holds the fetch open while the other threads arrive, so they meet it in
  // flight.
  jwks_.delay_ms_ = 200;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0}, not_found{0};
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while threads run. The 8 odd ones ask for
    // kid-b and the 8 even ones for unknown ids, which gives the two expected totals.
    threads.emplace_back([&, i] {
      std::string kid = i % 2 ? "kid-b" : "other-" + std::to_string(i);
      std::string got = ErrorOf(KeyB().Sign(Header(kid), Claims()));
      if (got == "ok") ok++;
      if (got == "oidc token key not found") not_found++;
    });
  }
  // Destroying a jthread joins it, so the counters are final before they are read.
  threads.clear();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(not_found, 8);
  EXPECT_EQ(jwks_.fetches(), 3);
  // Known keys keep working throughout.
  EXPECT_EQ(ErrorOf(KeyA().Sign(Header(), Claims())), "ok");
  EXPECT_EQ(jwks_.fetches(), 3);
}

TEST_F(AccessTokenAdapterTest, KeySetFetchFailures) {
  std::string token = KeyA().Sign(Header(), Claims());
  // An EC key, a key without a kid and a zero exponent are each skipped without failing the set,
  // so the outcome is a missing key and not a decode error.
  struct Case {
    const char* name;
    int status;
    json body;
    std::string want;
  } cases[] = {
      {"status", 503, json::object(), "oidc jwks fetch status 503"},
      {"only EC keys", 200,
       json{{"keys", {{{"kid", "kid-a"}, {"kty", "EC"}, {"n", KeyA().n}, {"e", KeyA().e}}}}},
       "oidc token key not found"},
      {"RSA key without kid", 200,
       json{{"keys", {{{"kty", "RSA"}, {"n", KeyA().n}, {"e", KeyA().e}}}}},
       "oidc token key not found"},
      {"zero exponent skipped", 200,
       json{{"keys", {{{"kid", "kid-a"}, {"kty", "RSA"}, {"n", KeyA().n}, {"e", "AA"}}}}},
       "oidc token key not found"},
  };
  for (const auto& c : cases) {
    jwks_.Set(c.status, c.body.dump());
    now_ += 31;  // past the refetch interval
    int before = jwks_.fetches();
    EXPECT_EQ(ErrorOf(token), c.want) << c.name;
    EXPECT_EQ(jwks_.fetches(), before + 1) << c.name;
  }

  jwks_.Set(200, "{not json");
  now_ += 31;
  EXPECT_TRUE(ErrorOf(token).starts_with("oidc jwks decode: ")) << ErrorOf(token);

  // A failed fetch keeps the previous set; within the interval its error is repeated unfetched.
  jwks_.SetKeys(json::array({KeyA().JWK("kid-a")}));
  now_ += 31;
  EXPECT_EQ(ErrorOf(token), "ok");
  jwks_.Set(500, "");
  // The good set is now 301 s old, so the first validation has to fetch and gets the 500. The
  // second runs at the same clock time and adds no request.
  now_ += 301;
  int before = jwks_.fetches();
  EXPECT_EQ(ErrorOf(token), "oidc jwks fetch status 500");
  EXPECT_EQ(ErrorOf(token), "oidc jwks fetch status 500");
  EXPECT_EQ(jwks_.fetches(), before + 1);

  // Has neither a key-set URL nor a default one, and its label shows that surrounding spaces are
  // trimmed in messages.
  OIDCJWKSAccessTokenAdapter bare;
  bare.client_id = kClientID;
  bare.issuer = kIssuer;
  bare.clock = adapter_.clock;
  bare.error_label = " acme ";
  EXPECT_EQ(bare.Validate(base::Context::Background(), Bearer(token)).error().message(),
            "acme jwks url is required");
  OIDCJWKSAccessTokenAdapter unreachable;
  unreachable.client_id = kClientID;
  unreachable.issuer = kIssuer;
  unreachable.clock = adapter_.clock;
  unreachable.error_label = "acme";
  // Nothing is expected to listen on port 1, so the connection fails. Only the start of the
  // message is checked, since the reason text comes from the transport.
  unreachable.jwks_url = "http://127.0.0.1:1/jwks";
  auto transport = unreachable.Validate(base::Context::Background(), Bearer(token));
  EXPECT_TRUE(transport.error().message().starts_with("acme jwks fetch: Get "))
      << transport.error().message();
}

TEST(WorkOSIssuerTest, IssuerRule) {
  const std::string base = "https://api.workos.com";
  struct Case {
    // An empty configured issuer selects the default rule: the base URL, with or without a
    // trailing slash, or the base plus /user_management/client_ and one id, for any client. A
    // configured issuer replaces that rule, so the base URL itself is then refused.
    std::string token_issuer, configured;
    bool want;
  } cases[] = {
      {"https://api.workos.com", "", true},
      {"https://api.workos.com/", "", true},
      {"https://api.workos.com/user_management/client_123", "", true},
      {"https://api.workos.com/user_management/client_other", "", true},
      {"https://api.workos.com/user_management/client_123/x", "", false},
      {"https://api.workos.com/user_management/org_123", "", false},
      {"https://evil.test", "", false},
      {"", "", false},
      {"https://auth.example.com/", "https://auth.example.com", true},
      {"https://api.workos.com", "https://auth.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validWorkOSIssuer(c.token_issuer, c.configured, base), c.want)
        << c.token_issuer << " / " << c.configured;
  }
}

TEST_F(AccessTokenAdapterTest, WorkOSAdapterAppliesItsDefaults) {
  // No key-set URL is given, so the default is built from the API base and the client id. Nothing
  // is fetched here.
  auto workos =
      NewWorkOSAccessTokenAdapter(kClientID, "", "", nullptr, adapter_.clock, "http://127.0.0.1:1");
  EXPECT_EQ(workos->oidc.default_jwks_url, "http://127.0.0.1:1/sso/jwks/client_123");
  EXPECT_EQ(workos->oidc.error_label, "workos authkit");

  // Against the loopback key server, with the user-management issuer.
  auto live = NewWorkOSAccessTokenAdapter(kClientID, jwks_.URL(), "", nullptr, adapter_.clock);
  json claims = Claims();
  claims["iss"] = "https://api.workos.com/user_management/client_123";
  // A name claim wins over given_name and family_name, and is trimmed.
  claims["name"] = " Ada L. ";
  auto id = live->Validate(base::Context::Background(), Bearer(KeyA().Sign(Header(), claims)));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->provider, "workos");
  EXPECT_EQ(id->display_name, "Ada L.");
  claims["exp"] = kNow;
  auto expired = live->Validate(base::Context::Background(), Bearer(KeyA().Sign(Header(), claims)));
  EXPECT_EQ(expired.error().message(), "workos authkit token expired");

  // Made without the factory: the defaults arrive with the first validation.
  WorkOSAccessTokenAdapter plain;
  plain.client_id = kClientID;
  plain.jwks_url = jwks_.URL();
  plain.clock = adapter_.clock;
  // The header lacks a kid as well, so this also shows the algorithm is checked before the kid.
  // The label in the message is a default, as plain never sets one.
  auto alg = plain.Validate(base::Context::Background(),
                            Bearer(KeyA().Sign({{"alg", "HS256"}}, Claims())));
  EXPECT_EQ(alg.error().message(), "unsupported workos authkit token algorithm \"HS256\"");
}

}  // namespace
}  // namespace velmora::auth
