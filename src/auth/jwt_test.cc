/*
 * Round-trips tokens through the formatter and parser, and checks that both signature schemes
 * accept the signed bytes and turn down a changed key, input or signature. The HS256 test signs
 * with the code under test, while the RS256 test signs with OpenSSL directly and hands over only
 * the public numbers. Malformed tokens are judged by their whole error text, so rewording the
 * decoder's message fails here too.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/base64.h"

namespace velmora::auth {
namespace {

TEST(HS256Test, SignsAndVerifiesOnlyTheSameBytesUnderTheSameSecret) {
  std::string token = SignHS256("s3cret", R"({"alg":"HS256","typ":"JWT"})", R"({"chat_id":"c1"})");
  auto jwt = ParseCompactJWT(token, "mcptoken");
  ASSERT_TRUE(jwt) << jwt.error().message();
  EXPECT_EQ(jwt->header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(jwt->claims, R"({"chat_id":"c1"})");
  EXPECT_EQ(jwt->signing_input, token.substr(0, token.rfind('.')));
  EXPECT_TRUE(VerifyHS256("s3cret", jwt->signing_input, jwt->signature));
  EXPECT_FALSE(VerifyHS256("s3cres", jwt->signing_input, jwt->signature));
  EXPECT_FALSE(VerifyHS256("", jwt->signing_input, jwt->signature));
  // Without its first byte the signature has 31 of the 32 bytes of an HMAC-SHA-256, so a wrong
  // length must be refused as well as wrong bytes.
  EXPECT_FALSE(VerifyHS256("s3cret", jwt->signing_input, jwt->signature.substr(1)));

  // Another payload under the old signature.
  std::string forged = FormatCompactJWT(jwt->header, R"({"chat_id":"c2"})", jwt->signature);
  // The forged token is well formed and parses; only the signature check can tell it apart.
  auto other = ParseCompactJWT(forged, "mcptoken");
  ASSERT_TRUE(other);
  EXPECT_FALSE(VerifyHS256("s3cret", other->signing_input, other->signature));
}

TEST(ParseCompactJWTTest, RefusesMalformedTokensWithLabelledErrors) {
  // The two bytes of "{}" encode as "e30", a valid segment. The padded form "e30=" is refused
  // inside a token, with the error at the "=", index 3. Positions count from the start of the
  // segment, not of the token.
  const std::string h = base::Base64URLEncode("{}");
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {"", "oidc token must be a compact JWT"},
      {h + "." + h, "oidc token must be a compact JWT"},
      {h + "." + h + "." + h + "." + h, "oidc token must be a compact JWT"},
      {"*." + h + "." + h, "oidc token header: illegal base64 data at input byte 0"},
      {h + ".e30=." + h, "oidc token claims: illegal base64 data at input byte 3"},
      {h + "." + h + ".a$", "oidc token signature: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseCompactJWT(c.token, "oidc");
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.error) << c.token;
  }
  EXPECT_TRUE(ParseCompactJWT("..", "oidc"));  // empty segments decode; JSON is the caller's
}

TEST(RS256Test, VerifiesWithAKeyBuiltFromModulusAndExponent) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(priv);
  auto component = [&](const char* name) {
    // A null pointer makes OpenSSL allocate the number, which is why the lambda frees it.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(priv.get(), name, &bn), 1);
    std::string out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  };
  auto key = RSAPublicKeyFromComponents(component("n"), component("e"));
  ASSERT_TRUE(key) << key.error().message();

  const std::string input = "aGVhZGVy.Y2xhaW1z";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, priv.get()), 1);
  size_t len = 0;
  // With no output buffer this call only reports the largest possible size; the second one signs
  // and sets len to the real size.
  ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  std::string sig(len, '\0');
  ASSERT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  sig.resize(len);

  EXPECT_TRUE(VerifyRS256(*key, input, sig));
  EXPECT_FALSE(VerifyRS256(*key, input + "x", sig));
  std::string flipped = sig;
  // One flipped bit keeps the length right, so the refusal must come from the contents.
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyRS256(*key, input, flipped));
  EXPECT_FALSE(VerifyRS256(RSAPublicKey{}, input, sig));
}

TEST(RS256Test, RefusesZeroComponents) {
  // The explicit length keeps both zero bytes; a bare literal would end at the first and be empty.
  auto e = RSAPublicKeyFromComponents("\x01\x02", std::string("\0\0", 2));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid rsa exponent");
  auto n = RSAPublicKeyFromComponents("", "\x01\x00\x01");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "invalid rsa modulus");
}

}  // namespace
}  // namespace velmora::auth
