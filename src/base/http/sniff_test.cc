/*
 * Runs DetectContentType on short samples paired with the type each should give, then checks where
 * the examined range ends. Both tests call it directly and share no state.
 */
#include "base/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::http {
namespace {

using namespace std::string_literals;

TEST(SniffTest, SignaturesTextAndBinary) {
  struct Case {
    std::string name;
    // A std::string, not a C string, so that samples with the s suffix keep their NUL bytes;
    // without them "a\0b" would shrink to "a" and count as text.
    std::string data;
    std::string type;
  };
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff but wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3"s, "application/pdf"},
      {"html", "<html><body>x</body></html>", "text/html; charset=utf-8"},
      {"html after white space", " \t\r\n<!DOCTYPE html>\n<p>", "text/html; charset=utf-8"},
      {"html tag in lower case", "<div class=a>", "text/html; charset=utf-8"},
      {"not a tag: <br2", "<br2>", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"plain text", "just some words\nand lines\t\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"binary", "abc\x01\x02"s, "application/octet-stream"},
      {"nul", "a\0b"s, "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
  };
  // EXPECT, not ASSERT, lets the remaining samples run after a mismatch, and the name tells which
  // one failed.
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
}

TEST(SniffTest, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLen, 'a');
  // The control byte is the 513th, just past kSniffLen, so it must not count.
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  // With one 'a' less (511) the same byte is the 512th, the last one examined, and turns the
  // result binary.
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace velmora::http
