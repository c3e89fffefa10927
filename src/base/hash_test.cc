/*
 * Checks the hash functions against fixed digests, and checks that the stream agrees with the
 * one-shot form however the input is cut.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(HashTest, KnownVectors) {
  // The explicit length is needed because the literal begins with a zero byte, where a C string
  // would end.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HashTest, StreamMatchesOneShotAcrossSplits) {
  std::string data(1000, '\0');
  // The cast keeps the low eight bits, and 7 is odd, so the pattern repeats only every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // 63 and 64 sit at the edge of SHA-256's 64-byte block, 999 leaves a last piece of one byte, and
  // 1000 passes everything at once.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{999}, size_t{1000}}) {
    Sha256Stream h;
    for (size_t at = 0; at < data.size(); at += piece) h.Update(data.substr(at, piece));
    EXPECT_EQ(h.HexDigest(), Sha256Hex(data)) << piece;
    // The digest restarts the stream.
    EXPECT_EQ(h.HexDigest(), Sha256Hex("")) << piece;
  }
}

TEST(HashTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

}  // namespace
}  // namespace velmora::base
