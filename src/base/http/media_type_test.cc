/*
 * Checks ParseMediaType, FormatMediaType and IsTextualMediaType against fixed inputs. The parsing
 * table pairs accepted text with its expected type and parameter map, and refused text with ok =
 * false. The formatting test ends by feeding its own output back through the parser, so the two
 * must agree on escaping.
 */
#include "base/http/media_type.h"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(MediaTypeTest, ParsesTypesAndParameters) {
  // `type` and `params` are compared only when `ok` is true; refused rows leave them empty.
  struct Case {
    std::string_view text;
    bool ok;
    std::string type;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"image/PNG", true, "image/png", {}},
      {" Text/Plain ; Charset=\"utf-8\"", true, "text/plain", {{"charset", "utf-8"}}},
      {"text/plain; charset=UTF-8;", true, "text/plain", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=\"a b\\\"c\"",
       true,
       "multipart/form-data",
       {{"boundary", "a b\"c"}}},
      {"text/plain; name*=utf-8''r%C3%A9.txt; name=fallback",
       true,
       "text/plain",
       {{"name", "r\xC3\xA9.txt"}}},
      {"", false, "", {}},
      {"text", false, "", {}},
      {"text/", false, "", {}},
      {"te xt/plain", false, "", {}},
      {"text/plain; charset", false, "", {}},
      {"text/plain; charset=\"open", false, "", {}},
      {"text/plain; a=1; a=2", false, "", {}},
  };
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.text);
    // An ASSERT, since the lines below dereference `mt`, which must hold a value by then.
    ASSERT_EQ(mt.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(mt->type, c.type) << c.text;
    EXPECT_EQ(mt->params, c.params) << c.text;
  }
  // Dispositions have no slash; only allowed when asked for.
  EXPECT_FALSE(ParseMediaType("form-data; name=file"));
  auto disp = ParseMediaType("form-data; name=\"file\"; filename=\"x.png\"", true);
  ASSERT_TRUE(disp);
  EXPECT_EQ(disp->params.at("filename"), "x.png");
}

TEST(MediaTypeTest, FormatsQuotedAndExtendedValues) {
  EXPECT_EQ(FormatMediaType("inline", {{"filename", "x.png"}}), "inline; filename=x.png");
  EXPECT_EQ(FormatMediaType("inline", {{"filename", "my file \"1\".txt"}}),
            "inline; filename=\"my file \\\"1\\\".txt\"");
  // Bytes outside ASCII switch the output to the `name*=utf-8''` form. Each byte is escaped on its
  // own, so the two bytes C3 A9 become "%C3%A9", and the space becomes "%20" instead of forcing
  // quotes.
  EXPECT_EQ(FormatMediaType("inline", {{"filename", "r\xC3\xA9sum\xC3\xA9 1.txt"}}),
            "inline; filename*=utf-8''r%C3%A9sum%C3%A9%201.txt");
  // What is written reads back as the same value.
  auto back = ParseMediaType(
      "x/y; " + FormatMediaType("inline", {{"filename", "\xE2\x9C\x93 a;b"}}).substr(8));
  // substr(8) cut off "inline; ", and "x/y; " took its place because a type without a slash is
  // refused by default.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params.at("filename"), "\xE2\x9C\x93 a;b");
}

TEST(MediaTypeTest, TextualTypes) {
  for (const char* t :
       {"text/plain", "text/markdown", "text/x-c", "application/json", "application/ld+json",
        "application/toml", "application/x-yaml", "application/xml", "application/yaml"}) {
    EXPECT_TRUE(IsTextualMediaType(t)) << t;
  }
  // Near misses matter here: "application/jsonx" and "texts/plain" rule out plain prefix matching,
  // and "image/svg+xml" is refused although "application/ld+json" passes.
  for (const char* t : {"", "image/png", "image/svg+xml", "application/pdf",
                        "application/octet-stream", "application/jsonx", "texts/plain"}) {
    EXPECT_FALSE(IsTextualMediaType(t)) << t;
  }
}

}  // namespace
}  // namespace velmora::http
