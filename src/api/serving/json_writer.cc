#include "api/serving/json_writer.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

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
  std::string body;
  body.reserve(json_text.size() + 1);
  body.append(json_text);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, base::DumpJSON(value));
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  writeJSON(w, status, body);
}

base::Result<std::string> compactRawJSON(std::string_view raw) {
  if (!nlohmann::json::accept(raw.begin(), raw.end())) {
    return base::Fail(base::Error::New("invalid JSON"));
  }
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        // The text is valid, so an escape always has its next byte.
        out.push_back(c);
        out.push_back(raw[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmora::api
