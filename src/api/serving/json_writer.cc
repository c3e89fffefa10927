#include "api/serving/json_writer.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_scan.h"

namespace velmora::api {

void JSONObjectText::key(std::string_view key) {
  if (text_.size() > 1) text_.push_back(',');
  base::AppendJSONString(text_, key);
  text_.push_back(':');
}

JSONObjectText& JSONObjectText::String(std::string_view k, std::string_view value) {
  key(k);
  base::AppendJSONString(text_, value);
  return *this;
}

JSONObjectText& JSONObjectText::Int(std::string_view k, int64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

JSONObjectText& JSONObjectText::Bool(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

JSONObjectText& JSONObjectText::Raw(std::string_view k, std::string_view json_text) {
  key(k);
  text_ += json_text;
  return *this;
}

std::string JSONObjectText::Take() {
  text_.push_back('}');
  std::string out = std::move(text_);
  text_ = "{";
  return out;
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json_text) {
  w.Header().Set("Content-Type", "application/json");
  // A browser must not take an answer for HTML or script because of what a
  // caller managed to put into it.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Two writes, not a copy with its line feed: a large text goes out from
  // the caller's bytes.
  if (w.Write(json_text)) (void)w.Write("\n");
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, base::DumpJSON(value));
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  writeJSON(w, status, body);
}

void writeCoded(http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", message}, {"code", code}});
}

bool appendCompactRawJSON(std::string& out, std::string_view raw) {
  return base::AppendCompactJSON(out, raw);
}

base::Result<std::string> compactRawJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (!appendCompactRawJSON(out, raw)) return base::Fail(base::Error::New("invalid JSON"));
  return out;
}

}  // namespace velmora::api
