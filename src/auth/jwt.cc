/*
 * Splits and builds compact JWTs and checks their HS256 and RS256 signatures, using OpenSSL for
 * the RSA part. Parsing only separates and decodes: a parsed token proves nothing until its
 * signing_input and signature have gone through one of the verify functions. For RS256 the key has
 * to be built first, from the raw modulus and exponent bytes. The functions share no state, and
 * failures come back as errors or false.
 */
#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/hash.h"

namespace velmora::auth {
namespace {

// Tokens carry unpadded base64url; a "=" is refused like any other byte
// outside the alphabet rather than silently accepted.
base::Result<std::string> decodeSegment(std::string_view segment) {
  // The error names the position of the first "=": "YQ==" fails at input byte 2.
  if (size_t pos = segment.find('='); pos != std::string_view::npos) {
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", pos));
  }
  return base::Base64URLDecode(segment);
}

// This and the deleters below let unique_ptr release OpenSSL objects on each early return.
struct BNFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

base::Result<CompactJWT> ParseCompactJWT(std::string_view token, std::string_view label) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Keeps empty pieces, so "a.b" gives two parts and "a.b.c." gives four, and both are refused;
  // "a..c" gives three and passes the count.
  while (true) {
    size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      break;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return base::Fail(base::Errorf("{} token must be a compact JWT", label));
  }
  CompactJWT jwt;
  auto header = decodeSegment(parts[0]);
  if (!header) return base::Fail(base::Wrap(header.error(), "{} token header", label));
  auto claims = decodeSegment(parts[1]);
  if (!claims) return base::Fail(base::Wrap(claims.error(), "{} token claims", label));
  auto signature = decodeSegment(parts[2]);
  if (!signature) return base::Fail(base::Wrap(signature.error(), "{} token signature", label));
  jwt.header = std::move(*header);
  jwt.claims = std::move(*claims);
  jwt.signature = std::move(*signature);
  // Cut from the token as received, not encoded again, because the signature covers those exact
  // characters. For "aaa.bbb.cc" that is 3 + 1 + 3 = 7 characters, "aaa.bbb".
  jwt.signing_input = std::string(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  return jwt;
}

std::string FormatCompactJWT(std::string_view header_json, std::string_view claims_json,
                             std::string_view signature) {
  std::string out = base::Base64URLEncode(header_json);
  out += '.';
  out += base::Base64URLEncode(claims_json);
  out += '.';
  out += base::Base64URLEncode(signature);
  return out;
}

std::string SignHS256(std::string_view secret, std::string_view header_json,
                      std::string_view claims_json) {
  std::string input = base::Base64URLEncode(header_json);
  input += '.';
  input += base::Base64URLEncode(claims_json);
  // Computed before the second dot is appended, since the MAC covers only the header and claims
  // segments.
  std::string mac = base::HmacSha256(secret, input);
  input += '.';
  input += base::Base64URLEncode(mac);
  return input;
}

bool VerifyHS256(std::string_view secret, std::string_view signing_input,
                 std::string_view signature) {
  // Anyone can compute an HMAC under an empty key, so an empty secret must match nothing.
  if (secret.empty()) return false;
  return base::ConstantTimeEqual(base::HmacSha256(secret, signing_input), signature);
}

base::Result<RSAPublicKey> RSAPublicKeyFromComponents(std::string_view modulus,
                                                      std::string_view exponent) {
  // Bytes are read as a big-endian unsigned number. Empty input becomes zero, which the checks
  // below refuse; null means the allocation failed.
  auto toBN = [](std::string_view bytes) {
    return std::unique_ptr<BIGNUM, BNFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()), nullptr));
  };
  std::unique_ptr<BIGNUM, BNFree> n = toBN(modulus);
  std::unique_ptr<BIGNUM, BNFree> e = toBN(exponent);
  if (!n || !e) return base::Fail(base::Error::New("rsa key: out of memory"));
  if (BN_is_zero(e.get())) return base::Fail(base::Error::New("invalid rsa exponent"));
  if (BN_is_zero(n.get())) return base::Fail(base::Error::New("invalid rsa modulus"));

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return base::Fail(base::Error::New("rsa key: cannot build parameters"));
  }
  // The builder keeps only pointers to n and e until this call, so both must still be alive here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Filled by EVP_PKEY_fromdata and owned by no smart pointer until the shared_ptr below takes it.
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !pkey) {
    return base::Fail(base::Error::New("rsa key: rejected by the crypto library"));
  }
  RSAPublicKey key;
  key.pkey_ = std::shared_ptr<evp_pkey_st>(pkey, EVP_PKEY_free);
  return key;
}

bool VerifyRS256(const RSAPublicKey& key, std::string_view signing_input,
                 std::string_view signature) {
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  if (!md) return false;
  // RSA keys default to PKCS#1 v1.5 padding, which is what RS256 means.
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  int rc = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  return rc == 1;
}

}  // namespace velmora::auth
