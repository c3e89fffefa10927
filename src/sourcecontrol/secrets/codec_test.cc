#include "sourcecontrol/secrets/codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/base64.h"
#include "base/hash.h"

namespace velmora::secrets {
namespace {

// 32 bytes whose base64 forms use '-', '_', '+' and '/' and need padding.
std::string KeyBytes() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(0xFB - i * 7));
  return k;
}

Lookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SourceCredentialCodecTest, RootKeyForms) {
  const std::string key = KeyBytes();
  const std::string hex = base::HexEncode(key);
  const std::string url_raw = base::Base64URLEncode(key);
  const std::string url_pad = base::Base64URLEncode(key, true);
  const std::string std_pad = base::Base64Encode(key);
  const std::string std_raw = std_pad.substr(0, std_pad.find('='));
  ASSERT_NE(url_raw, std_raw);  // the fixture really exercises both alphabets
  const std::string short_key = base::Base64Encode(key.substr(0, 24));
  struct Case {
    std::string text;
    const base::Error* err;  // null: the key
  } cases[] = {
      {hex, nullptr},
      {Upper(hex), nullptr},
      {"  " + hex + "\n", nullptr},
      {url_raw, nullptr},
      {url_pad, nullptr},
      {std_raw, nullptr},
      {std_pad, nullptr},
      {hex.substr(0, 62), &ErrRootKeyInvalid},
      {hex + "00", &ErrRootKeyInvalid},
      {short_key, &ErrRootKeyInvalid},
      {url_raw.substr(0, 20) + "+" + url_raw.substr(21, 10) + "_" + url_raw.substr(32),
       &ErrRootKeyInvalid},  // mixed alphabets
      {std_raw.substr(0, 20) + "\n" + std_raw.substr(20), &ErrRootKeyInvalid},
      {std_pad + "=", &ErrRootKeyInvalid},
      {"not a key at all", &ErrRootKeyInvalid},
      {"", &ErrRootKeyNotConfigured},
      {" \t\n ", &ErrRootKeyNotConfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key text: " + c.text);
    auto root = LoadRootKeyFromLookup(Env({{"VELMORA_SOURCE_CREDENTIAL_KEY", c.text}}));
    if (c.err == nullptr) {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(root->key, key);
      EXPECT_EQ(root->id, "default");
    } else {
      ASSERT_FALSE(root);
      EXPECT_TRUE(root.error().SameAs(*c.err)) << root.error().message();
    }
  }
  EXPECT_TRUE(LoadRootKeyFromLookup(nullptr).error().SameAs(ErrRootKeyNotConfigured));
  EXPECT_EQ(ErrRootKeyInvalid.message(), "source credential encryption key is invalid");
  EXPECT_EQ(ErrRootKeyNotConfigured.message(),
            "source credential encryption key is not configured");

  auto with_id = LoadRootKeyFromLookup(Env(
      {{"VELMORA_SOURCE_CREDENTIAL_KEY", hex}, {"VELMORA_SOURCE_CREDENTIAL_KEY_ID", " k2 "}}));
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->id, "k2");
  auto blank_id = LoadRootKeyFromLookup(
      Env({{"VELMORA_SOURCE_CREDENTIAL_KEY", hex}, {"VELMORA_SOURCE_CREDENTIAL_KEY_ID", "  "}}));
  EXPECT_EQ(blank_id->id, "default");

  for (std::string_view bad : {std::string_view(""), std::string_view("short")}) {
    auto c = NewCodec("x", bad);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().SameAs(ErrRootKeyInvalid));
  }
}

TEST(SourceCredentialCodecTest, SealAndOpen) {
  const std::string ad("acct\0conn\0pat", 13);
  auto hex_codec = NewCodec("default", *decodeRootKey(base::HexEncode(KeyBytes())));
  auto b64_codec = NewCodec(" ", *decodeRootKey(base::Base64Encode(KeyBytes())));
  ASSERT_TRUE(hex_codec && b64_codec);
  EXPECT_EQ(b64_codec->key_id(), "default");

  auto p1 = hex_codec->EncryptString("ghp_token", ad);
  auto p2 = hex_codec->EncryptString("ghp_token", ad);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->algorithm, "aes-256-gcm");
  EXPECT_EQ(p1->key_id, "default");
  EXPECT_EQ(p1->nonce.size(), 12u);
  EXPECT_EQ(p1->ciphertext.size(), 9u + 16u);
  EXPECT_NE(p1->nonce, p2->nonce);
  EXPECT_NE(p1->ciphertext, p2->ciphertext);
  EXPECT_EQ(p1->ciphertext.find("ghp_token"), std::string::npos);
  // The same key bytes in another form open it.
  EXPECT_EQ(*b64_codec->DecryptString(ad, p1->algorithm, " default ", p1->nonce, p1->ciphertext),
            "ghp_token");

  auto empty = hex_codec->EncryptString("", ad);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), 16u);
  EXPECT_EQ(*hex_codec->DecryptString(ad, empty->algorithm, empty->key_id, empty->nonce,
                                      empty->ciphertext),
            "");

  std::string tampered = p1->ciphertext;
  tampered[0] = static_cast<char>(tampered[0] ^ 1);
  auto other_key = NewCodec("default", std::string(32, 'k'));
  struct Case {
    const char* name;
    const Codec* codec;
    std::string ad, algorithm, key_id, nonce, ciphertext;
    const base::Error& err;
  } cases[] = {
      // The id is compared first: even a garbage payload answers the mismatch.
      {"old key id", &*hex_codec, ad, "aes-256-gcm", "old", "x", "junk", ErrKeyIDMismatch},
      {"other additional data", &*hex_codec, std::string("acct\0conn\0access_token", 22),
       "aes-256-gcm", "default", p1->nonce, p1->ciphertext, ErrDecryptFailed},
      {"no additional data", &*hex_codec, "", "aes-256-gcm", "default", p1->nonce, p1->ciphertext,
       ErrDecryptFailed},
      {"other algorithm", &*hex_codec, ad, "AES-256-GCM", "default", p1->nonce, p1->ciphertext,
       ErrDecryptFailed},
      {"short nonce", &*hex_codec, ad, "aes-256-gcm", "default", p1->nonce.substr(1),
       p1->ciphertext, ErrDecryptFailed},
      {"tampered", &*hex_codec, ad, "aes-256-gcm", "default", p1->nonce, tampered,
       ErrDecryptFailed},
      {"cut tag", &*hex_codec, ad, "aes-256-gcm", "default", p1->nonce,
       p1->ciphertext.substr(0, 10), ErrDecryptFailed},
      {"other key", &*other_key, ad, "aes-256-gcm", "default", p1->nonce, p1->ciphertext,
       ErrDecryptFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = c.codec->DecryptString(c.ad, c.algorithm, c.key_id, c.nonce, c.ciphertext);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().SameAs(c.err)) << plain.error().message();
  }
  EXPECT_EQ(ErrKeyIDMismatch.message(), "source credential encryption key id mismatch");
  EXPECT_EQ(ErrDecryptFailed.message(), "source credential decrypt failed");

  Codec none;
  EXPECT_TRUE(none.EncryptString("x", ad).error().SameAs(ErrRootKeyNotConfigured));
  EXPECT_TRUE(none.DecryptString(ad, "aes-256-gcm", "default", p1->nonce, p1->ciphertext)
                  .error()
                  .SameAs(ErrRootKeyNotConfigured));
}

}  // namespace
}  // namespace velmora::secrets
