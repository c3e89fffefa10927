/*
 * Table-driven checks that pin the Base64 encoders and decoders to literal strings. The first test
 * takes inputs through both alphabets and back; the second feeds malformed text and, for the
 * standard decoder, compares the whole message, so the reported byte offset is fixed too.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

// The bytes fb ff split into the six-bit values 62, 63 and 60, so that row covers both characters
// in which the alphabets differ: "+/8" against "-_8".
TEST(Base64Test, EncodeTable) {
  struct Case {
    std::string_view in;
    const char *std, *url, *url_padded;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg=="},
      {"\xfb\xff", "+/8=", "-_8", "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64URLEncode(c.in, true), c.url_padded);
    EXPECT_EQ(*Base64Decode(c.std), c.in) << c.std;
    EXPECT_EQ(*Base64URLDecode(c.url), c.in) << c.url;
    EXPECT_EQ(*Base64URLDecode(c.url_padded), c.in) << c.url_padded;
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks are skipped
}

// Unpadded text that stops inside a group of four reports the group's start (4 for "Zm9vY"),
// half-given padding the end of input (3 for "Zg=").
TEST(Base64Test, DecodeRefuses) {
  struct Case {
    std::string_view in;
    const char* err;
  } std_cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},  // padding missing
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg===", "illegal base64 data at input byte 4"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Z!9v", "illegal base64 data at input byte 1"},
      {"-_8=", "illegal base64 data at input byte 0"},  // URL alphabet
  };
  for (const auto& c : std_cases) {
    auto r = Base64Decode(c.in);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  for (std::string_view in : {"Z", "Zm9vY", "+/8", "Zg=", "Zg=x"}) {
    EXPECT_FALSE(Base64URLDecode(in)) << in;
  }
}

}  // namespace
}  // namespace velmora::base
