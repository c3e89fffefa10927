// Multipart bodies and media types.
//
// Mode 0: any Content-Type, field and body: a boundary found is 1 to 70
// characters of a multipart/form-data type, and a file found is a view into
// the body that ends right before a delimiter (never past the body).
// Mode 1: a well-formed body built from fuzzed parts gives back exactly the
// first part of the asked field that has a filename, with its filename and
// type, whatever those hold (the Content-Disposition is written by
// FormatMediaType, so this also reads FormatMediaType's output back).
// Mode 2: FormatMediaType then ParseMediaType gives back the parameters.
#include "base/http/multipart.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/media_type.h"
#include "base/strings.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace http = velmora::http;
using velmora::fuzz::FuzzReader;

void anyBody(FuzzReader& in) {
  std::string_view content_type = in.Part();
  std::string_view field = in.Part();
  std::string_view body = in.Rest();
  auto boundary = http::MultipartBoundary(content_type);
  if (!boundary) {
    // Fuzz the framing anyway, under a boundary of its own.
    boundary = std::string(field.substr(0, 70));
    if (boundary->empty()) return;
  } else {
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70, "boundary of {} bytes",
               boundary->size());
    auto mt = http::ParseMediaType(content_type);
    FUZZ_CHECK(mt && mt->type == "multipart/form-data", "a boundary from {:?}", content_type);
  }
  auto file = http::FirstMultipartFile(body, *boundary, field);
  if (!file) return;
  const char* begin = body.data();
  const char* end = body.data() + body.size();
  FUZZ_CHECK(file->data.data() >= begin && file->data.data() + file->data.size() <= end,
             "the file's bytes lie outside the body");
  std::string_view after(file->data.data() + file->data.size(),
                         static_cast<size_t>(end - (file->data.data() + file->data.size())));
  FUZZ_CHECK(after.starts_with("\r\n--" + *boundary), "the file does not end at a delimiter");
}

// Bytes made into a token-like name: lower-case letters and digits.
std::string nameFrom(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 16))
    out.push_back("abcdefghijklmnopqrstuvwxyz0123456789-_"[static_cast<uint8_t>(c) % 38]);
  return out;
}

void builtBody(FuzzReader& in) {
  // bchars of RFC 2046, a space never last.
  static constexpr std::string_view kBchars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
  std::string boundary;
  for (char c : in.Part().substr(0, 70))
    boundary.push_back(kBchars[static_cast<uint8_t>(c) % kBchars.size()]);
  while (!boundary.empty() && boundary.back() == ' ') boundary.pop_back();
  if (boundary.empty()) boundary = "b";
  const std::string field = nameFrom(in.Part());
  const std::string delimiter = "\r\n--" + boundary;

  std::string body(in.Part().substr(0, 64));  // a preamble
  // The preamble may neither hold the first delimiter nor look like it.
  if ((body + delimiter).find(delimiter) != body.size() || body.starts_with(delimiter.substr(2))) {
    body.clear();
  }
  bool preamble = !body.empty();
  std::optional<http::MultipartFile> want;  // its data view unused: want_data holds it
  std::string want_data;
  size_t parts = 0;
  for (int i = 0; i < 24 && !in.empty(); ++i) {
    uint8_t flags = in.Byte();
    std::string name = flags & 1 ? field : nameFrom(in.Part());
    std::string_view filename = in.Part().substr(0, 512);
    std::string type(velmora::base::TrimSpace(in.Part().substr(0, 128)));
    std::string content(in.Part());
    if ((content + delimiter).find(delimiter) != content.size()) continue;  // ends the part early
    std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
    type = std::string(velmora::base::TrimSpace(type));
    std::map<std::string, std::string> params{{"name", name}};
    if (flags & 2) params["filename"] = std::string(filename);
    body += (body.empty() && !preamble ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Disposition: " + http::FormatMediaType("form-data", params) + "\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n";
    ++parts;
    if (!want && name == field && (flags & 2)) {
      want = http::MultipartFile{.filename = std::string(filename), .content_type = type};
      want_data = content;
    }
    body += content;
  }
  if (body.empty() || parts == 0) return;
  body += delimiter + "--\r\n";

  const std::string content_type =
      http::FormatMediaType("multipart/form-data", {{"boundary", boundary}});
  auto b = http::MultipartBoundary(content_type);
  FUZZ_CHECK(b && *b == boundary, "boundary {:?} read back from {:?}", boundary, content_type);
  auto got = http::FirstMultipartFile(body, boundary, field);
  if (!want) {
    FUZZ_CHECK(!got, "a file where the body has none");
    FUZZ_CHECK(velmora::base::Is(got.error(), http::ErrMultipartNoFile), "{}",
               got.error().message());
    return;
  }
  FUZZ_CHECK(got.has_value(), "{}", got ? "" : got.error().message());
  FUZZ_CHECK(got->filename == want->filename, "filename {:?} read as {:?}", want->filename,
             got->filename);
  FUZZ_CHECK(got->content_type == want->content_type, "type {:?} read as {:?}", want->content_type,
             got->content_type);
  FUZZ_CHECK(got->data == want_data, "{} content bytes read as {}", want_data.size(),
             got->data.size());
}

void mediaType(FuzzReader& in) {
  std::string type = nameFrom(in.Part()) + "/" + nameFrom(in.Part());
  if (type.starts_with("/") || type.ends_with("/")) return;
  std::map<std::string, std::string> params;
  while (!in.empty() && params.size() < 8) {
    std::string name = nameFrom(in.Part());
    std::string value(in.Part());
    if (!name.empty()) params[name] = value;
  }
  std::string text = http::FormatMediaType(type, params);
  auto mt = http::ParseMediaType(text);
  FUZZ_CHECK(mt.has_value(), "{:?} does not parse: {}", text, mt ? "" : mt.error().message());
  FUZZ_CHECK(mt->type == type, "type {:?} read as {:?}", type, mt->type);
  FUZZ_CHECK(mt->params == params, "the parameters of {:?} read back otherwise", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      anyBody(in);
      break;
    case 1:
      builtBody(in);
      break;
    default:
      mediaType(in);
      break;
  }
  return 0;
}
