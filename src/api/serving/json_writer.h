// JSON answers of the HTTP API: the error body every handler uses and the
// plain JSON body writer.
//
//   writeError(w, 404, "workspace not found");  // 404 {"error":"workspace not found"}\n
//   writeJSON(w, 200, nlohmann::ordered_json{{"status", "ok"}});
//
// Every JSON answer of the API goes out through these. They set Content-Type
// "application/json" and X-Content-Type-Options "nosniff" (replacing earlier
// values), send the status and write one compact JSON text with the
// encoder's escaping ("<", ">", "&" as \u003c, \u003e, \u0026) followed by a
// line feed. Write failures are ignored: a client that has gone simply misses
// the answer.
//
// Thread-safety: each call works on the calling request's writer only.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/response_writer.h"

namespace velmora::api {

// Answers `status` with {"error": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);
// Answers `status` with {"error": message, "code": code}, for routes whose
// clients branch on a stable code.
void writeCoded(http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code);

// Answers `status` with `value` as JSON.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// A JSON object written member by member straight into compact text, with
// DumpJSON's escaping, for answers built on every request of a busy route
// (where building a value tree first costs more than the request's reads).
// Keys are the caller's and must be unique.
//
//   JSONObjectText o;
//   o.String("id", id).Int("count", n).Raw("items", items_text);
//   writeJSONText(w, 200, o.Take());
class JSONObjectText {
 public:
  JSONObjectText() : text_("{") {}
  JSONObjectText& String(std::string_view key, std::string_view value);
  JSONObjectText& Int(std::string_view key, int64_t value);
  JSONObjectText& Bool(std::string_view key, bool value);
  // `json_text` must be one compact JSON value.
  JSONObjectText& Raw(std::string_view key, std::string_view json_text);
  // The object's text; the writer is empty afterwards.
  std::string Take();

 private:
  void key(std::string_view key);
  std::string text_;
};

// Answers `status` with `json_text`, which must already be compact JSON.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json_text);

// `raw` (JSON text) in the compact form the encoder writes for embedded raw
// JSON: insignificant white space removed and, inside strings, "<", ">", "&",
// U+2028 and U+2029 escaped. Fails with "invalid JSON" when `raw` is not one
// valid JSON text. Keeps everything else byte for byte (number spelling, key
// order, duplicate keys), so spliced payloads reach clients unchanged.
base::Result<std::string> compactRawJSON(std::string_view raw);
// The same form appended to `out`, for a caller building a larger text in
// one buffer; false (and `out` as it was) when `raw` is not valid JSON.
bool appendCompactRawJSON(std::string& out, std::string_view raw);

}  // namespace velmora::api
