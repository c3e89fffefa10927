/*
 * Pins the attachment rules with tables of inputs and exact outputs, needing neither a store nor
 * files. The type tables cover the order of precedence, from declared type through extension to
 * content, and which types a preview may serve. The path cases check the kind of error as well as
 * its text, since callers tell a client's mistake from a missing configuration by it.
 */
#include "api/chats/attachment_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "api/store/attachment_records.h"

namespace velmora::api {
namespace {

using namespace std::string_literals;

TEST(AttachmentRulesTest, SanitisesFileNames) {
  // With ".txt" this makes 200 code points, 20 over the limit; the stem gives way and keeps 176.
  const std::string long_stem(196, 'a');
  // The dot and 159 letters make 160 code points, more than the 148 an extension may have, so it
  // gets no special treatment.
  const std::string long_ext = "." + std::string(159, 'e');
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // The long extension case has 1 + 40 + 160 = 201 code points and is simply cut after 180.
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"slash directories", "docs/2024/report.pdf", "report.pdf"},
      {"backslash directories", "C:\\Users\\me\\report.pdf", "report.pdf"},
      {"trailing slash", "docs/report/", "report"},
      {"empty", "", "attachment"},
      {"white space only", "   ", "attachment"},
      {"dot", ".", "attachment"},
      {"dots", "...", "attachment"},
      {"slash", "/", "attachment"},
      {"outer spaces and dots", " . .hidden name. . ", "hidden name"},
      {"control characters",
       "a\tb\x7f"
       "c\xc2\x85"
       "d",
       "a_b_c_d"},
      {"invalid utf-8", "bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"kept unicode", "r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt"},
      {"180 code points pass", std::string(180, 'x'), std::string(180, 'x')},
      {"long name keeps its extension", long_stem + ".txt", std::string(176, 'a') + ".txt"},
      {"long extension is cut", "n" + std::string(40, 'm') + long_ext,
       ("n" + std::string(40, 'm') + long_ext).substr(0, 180)},
      {"no extension is cut", std::string(200, 'z'), std::string(180, 'z')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeAttachmentFileName(c.in), c.out) << c.name;
  // Multi-byte code points count once.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE2\x9C\x93";
  // Each mark takes three bytes, so 180 of them fill 540; counting bytes would have kept only 60
  // marks.
  EXPECT_EQ(sanitizeAttachmentFileName(wide).size(), 180u * 3);
}

TEST(AttachmentRulesTest, DetectsTypes) {
  // The s suffix keeps the NUL bytes, which a plain literal would end at.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  struct Case {
    std::string name;
    std::string file;
    std::string declared;
    std::string data;
    std::string type;
  };
  // Rows pair a file name with a declared type that agrees, conflicts or is missing. A specific
  // declared type beats .md, even one that does not parse, while data.bin falls through to its
  // content.
  const Case cases[] = {
      {"markdown over octet-stream", "notes.md", "application/octet-stream", "# hi",
       "text/markdown"},
      {"markdown long extension", "NOTES.MARKDOWN", "", "# hi", "text/markdown"},
      {"binary octet-stream is generic", "x.png", "Binary/Octet-Stream", "", "image/png"},
      {"declared capitals lower-cased", "x", "IMAGE/PNG", "", "image/png"},
      {"declared parameters kept as given", "x.md", "text/plain; charset=utf-8", "",
       "text/plain; charset=utf-8"},
      {"unparsable declared kept", "x.md", " not a type ", "", "not a type"},
      {"extension table", "page.HTML", "", "", "text/html; charset=utf-8"},
      {"svg by extension", "a.svg", "", "<svg/>", "image/svg+xml"},
      {"sniffed png", "blob", "", png, "image/png"},
      {"sniffed html", "page.unknown", "", "  <html><p>x", "text/html; charset=utf-8"},
      {"sniffed text", "notes", "", "just text", "text/plain; charset=utf-8"},
      {"sniffed binary", "data.bin", "", "\x01\x02\x03"s, "application/octet-stream"},
      {"nothing at all", "x", "", "", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectAttachmentMimeType(c.file, c.declared, c.data), c.type) << c.name;
  }
}

TEST(AttachmentRulesTest, PreviewTypes) {
  struct Case {
    std::string type;
    std::optional<std::string> served;
  };
  const std::string text = "text/plain; charset=utf-8";
  // HTML, JSON and YAML are served as plain text. SVG and AVIF are refused although they are image
  // types, because only listed images pass.
  const Case cases[] = {
      {"image/png", "image/png"},         {"IMAGE/JPEG", "image/jpeg"},
      {"image/webp", "image/webp"},       {"image/gif", "image/gif"},
      {"image/bmp", "image/bmp"},         {"text/markdown", text},
      {"text/html; charset=utf-8", text}, {"application/json", text},
      {"application/x-yaml", text},       {"application/pdf", std::nullopt},
      {"image/svg+xml", std::nullopt},    {"application/zip", std::nullopt},
      {"image/avif", std::nullopt},       {"", std::nullopt},
  };
  // Comparing optionals also tells a refused type from one served under an empty name.
  for (const Case& c : cases) EXPECT_EQ(attachmentPreviewContentType(c.type), c.served) << c.type;
}

TEST(AttachmentRulesTest, PathGuard) {
  auto ok = attachmentFullPath("/data/att/", "ws/chat/att_1/x.png");
  ASSERT_TRUE(ok);
  // The root's trailing slash is cleaned away, so no double slash appears in the result.
  EXPECT_EQ(*ok, "/data/att/ws/chat/att_1/x.png");
  // Covers a blank path, the root itself, direct climbs, an absolute path and a climb hidden
  // behind a directory: "a/../../x" leaves the root only once it is cleaned.
  for (const char* bad : {"", ".", "../x", "/etc/passwd", "a/../../x", ".."}) {
    auto r = attachmentFullPath("/data/att", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrAttachmentClient)) << bad;
    EXPECT_EQ(r.error().message(), "invalid attachment artifact path") << bad;
  }
  for (const char* root : {"", " ", "."}) {
    auto r = attachmentFullPath(root, "a/b");
    ASSERT_FALSE(r);
    // An unset root is a fault of the setup, not of the request, so it must not carry the client
    // error kind.
    EXPECT_FALSE(base::Is(r.error(), ErrAttachmentClient));
    EXPECT_EQ(r.error().message(), "attachment artifact root is not configured");
  }
}

}  // namespace
}  // namespace velmora::api
