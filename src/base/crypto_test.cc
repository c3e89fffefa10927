/*
 * Tests sealing and opening as a round trip, then with altered values, other keys and other
 * additional data, and finally wiping. Each test draws random keys, so the checks compare sizes,
 * round trips and errors, never fixed ciphertext.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"

namespace velmora::base {
namespace {

AES256Key NewKey() {
  AES256Key key;
  RandomBytes(key);
  return key;
}

TEST(AES256GCMTest, SealsAndOpens) {
  const AES256Key key = NewKey();
  // Covers an empty text, which seals to just 28 bytes, a large one, and one with NUL bytes, whose
  // explicit length 9 stops the string from ending at the first NUL.
  for (std::string plain : {std::string(), std::string("sk-live-123"), std::string(100000, 'x'),
                            std::string("\0with\0nul", 9)}) {
    auto sealed = SealAES256GCM(key, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kAESGCMNonceSize + plain.size() + kAESGCMTagSize);
    // Searching for an empty string always succeeds at position 0, so the check makes sense only
    // for real text.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = OpenAES256GCM(key, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(*SealAES256GCM(key, "same"), *SealAES256GCM(key, "same"));
}

TEST(AES256GCMTest, ForgeriesAndOtherKeysDoNotOpen) {
  const AES256Key key = NewKey();
  const std::string sealed = *SealAES256GCM(key, "provider key");
  struct Case {
    const char* name;
    std::string value;
    AES256Key key;
  };
  std::vector<Case> cases = {
      {"another key", sealed, NewKey()},
      {"empty", "", key},
      {"shorter than nonce and tag", sealed.substr(0, kAESGCMNonceSize + kAESGCMTagSize - 1), key},
      {"tag cut off", sealed.substr(0, sealed.size() - 1), key},
      {"one more byte", sealed + "x", key},
  };
  // The sealed value is 12 + 12 + 16 = 40 bytes, so steps of 7 hit 0 and 7 in the nonce, 14 and 21
  // in the ciphertext, and 28 and 35 in the tag. Damage to any of the three parts has to be
  // caught.
  for (size_t i = 0; i < sealed.size(); i += 7) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    cases.push_back({"a flipped bit", flipped, key});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenAES256GCM(c.key, c.value);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().SameAs(ErrAEADOpen));
  }
}

TEST(AES256GCMTest, AdditionalDataMustMatch) {
  const AES256Key key = NewKey();
  // The explicit length keeps the embedded NULs; without it the string would end at "acct".
  const std::string ad("acct\0conn\0pat", 14);
  const std::string sealed = *SealAES256GCM(key, "ghp_secret", ad);
  // The additional data is bound, not stored.
  EXPECT_EQ(sealed.size(), kAESGCMNonceSize + 10 + kAESGCMTagSize);
  EXPECT_EQ(*OpenAES256GCM(key, sealed, ad), "ghp_secret");
  // Near misses: none at all, one byte shorter, one byte longer, one letter changed, and the same
  // words without separators.
  for (std::string other :
       {std::string(), std::string("acct\0conn\0pa", 13), std::string("acct\0conn\0pat\0", 15),
        std::string("acct\0conx\0pat", 14), std::string("acctconnpat")}) {
    auto opened = OpenAES256GCM(key, sealed, other);
    ASSERT_FALSE(opened) << other.size();
    EXPECT_TRUE(opened.error().SameAs(ErrAEADOpen));
  }
  // A value sealed without additional data opens only without it.
  const std::string plain_sealed = *SealAES256GCM(key, "old value");
  EXPECT_EQ(*OpenAES256GCM(key, plain_sealed), "old value");
  EXPECT_FALSE(OpenAES256GCM(key, plain_sealed, ad));
}

TEST(WipeTest, ZeroesTheBytes) {
  std::string secret = "hunter2";
  Wipe(secret);
  EXPECT_EQ(secret, std::string(7, '\0'));
  AES256Key key = NewKey();
  // The key array converts to a span, so this reaches the other overload than the string above.
  Wipe(key);
  EXPECT_EQ(key, AES256Key{});
}

}  // namespace
}  // namespace velmora::base
