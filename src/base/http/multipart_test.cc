/*
 * Feeds well-formed and broken bodies to FirstMultipartFile, and Content-Type values to
 * MultipartBoundary. Good bodies come from curlBody, most broken ones are written out by hand.
 * Refusals are checked by error kind through base::Is, so message texts may change without
 * breaking the tests.
 */
#include "base/http/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::http {
namespace {

using namespace std::string_literals;

// A body as `curl -F note=hi -F file=@x.png;type=image/png` sends it.
std::string curlBody(std::string_view boundary, std::string_view file_bytes) {
  // The plain "note" field comes first, so a search for "file" has to step over a part without a
  // filename. `file_bytes` goes in unchanged; pick a boundary whose delimiter doesn't occur in it.
  std::string b = "--" + std::string(boundary) + "\r\n";
  b += "Content-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
  b += "--" + std::string(boundary) + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n";
  b += "Content-Type: image/png\r\n\r\n";
  b += file_bytes;
  b += "\r\n--" + std::string(boundary) + "--\r\n";
  return b;
}

TEST(MultipartTest, BoundaryFromContentType) {
  // The leading dashes are part of the boundary value itself; FirstMultipartFile puts two more in
  // front.
  auto b = MultipartBoundary("multipart/form-data; boundary=------------------------abc123");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "------------------------abc123");
  EXPECT_TRUE(base::Is(MultipartBoundary("application/json").error(), ErrNotMultipart));
  EXPECT_TRUE(base::Is(MultipartBoundary("").error(), ErrNotMultipart));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
  // 71 characters is one past the limit of 70.
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')));
}

TEST(MultipartTest, FindsTheFirstFileOfTheField) {
  // File bytes that hold CRLFs and something like a delimiter of another
  // boundary must come back untouched.
  const std::string bytes = "\x89PNG\r\n\x1a\n\0\r\n--other\r\n"s;
  // `bytes` needs its `s` suffix: without it the string would end at the embedded NUL and the
  // bytes behind it would go untested. It also ends in CRLF, which must survive next to the CRLF
  // that opens the delimiter.
  std::string body = curlBody("XyZ", bytes);
  auto f = FirstMultipartFile(body, "XyZ", "file");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->filename, "x.png");
  EXPECT_EQ(f->content_type, "image/png");
  EXPECT_EQ(f->data, bytes);
  // A preamble before the first delimiter is allowed.
  std::string with_preamble = "ignored preamble\r\n" + body;
  // The preamble ends in CRLF because a delimiter that isn't at the very start of the body only
  // counts with a CRLF before it.
  auto g = FirstMultipartFile(with_preamble, "XyZ", "file");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data, bytes);
  // An empty file is a file.
  auto e = FirstMultipartFile(curlBody("b", ""), "b", "file");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->data.empty());
}

TEST(MultipartTest, RefusesHostileBodies) {
  struct Case {
    std::string name;
    std::string body;
    // Points at one of the namespace-level errors, which outlive the table.
    const base::Error* kind;
  };
  const std::string ok = curlBody("b", "data");
  // Each body is scanned with boundary "b" and field "file". "--bjunk" does match the opening
  // "--b" and fails only on the bytes behind it. The huge header is otherwise well formed, but its
  // blank line lies beyond the searched window. The last three rows are framed correctly and
  // merely lack a matching file, hence the other kind.
  const Case cases[] = {
      {"empty", "", &ErrMultipartMalformed},
      {"other boundary", curlBody("c", "data"), &ErrMultipartMalformed},
      {"unterminated part",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\""
       "\r\n\r\nsome bytes and no end",
       &ErrMultipartMalformed},
      {"unterminated header", "--b\r\nContent-Disposition: form-data; name=\"file\"",
       &ErrMultipartMalformed},
      {"huge part header",
       "--b\r\nX-Pad: " + std::string(kMaxPartHeaderBytes + 10, 'a') + "\r\n\r\nx\r\n--b--",
       &ErrMultipartMalformed},
      {"header without colon", "--b\r\nnonsense\r\n\r\nx\r\n--b--", &ErrMultipartMalformed},
      {"not form-data",
       "--b\r\nContent-Disposition: attachment; name=file; filename=x\r\n\r\nx\r\n--b--",
       &ErrMultipartMalformed},
      {"garbage after delimiter", "--bjunk\r\n\r\nx\r\n--b--", &ErrMultipartMalformed},
      {"field without filename",
       "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--\r\n",
       &ErrMultipartNoFile},
      {"only other fields",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n",
       &ErrMultipartNoFile},
      {"closed at once", "--b--\r\n", &ErrMultipartNoFile},
  };
  for (const Case& c : cases) {
    auto f = FirstMultipartFile(c.body, "b", "file");
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(base::Is(f.error(), *c.kind)) << c.name << ": " << f.error().message();
  }
  std::string many;
  // `<=` makes 1001 parts, one more than allowed. They are named "a" so that no match ends the
  // scan before the limit is reached.
  for (size_t i = 0; i <= kMaxParts; ++i)
    many += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n";
  many += "--b--";
  auto f = FirstMultipartFile(many, "b", "file");
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrMultipartMalformed));
  // The same boundary and field succeed on a good body, so the refusals above come from the bodies
  // and not from the arguments.
  EXPECT_TRUE(FirstMultipartFile(ok, "b", "file"));
}

}  // namespace
}  // namespace velmora::http
