#include "base/json.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace velmora::base {
namespace {

// Deeper input is refused before parsing, so neither our writer's recursion
// nor a caller's walk over the value can exhaust the stack.
constexpr int kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s, bool html) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe =
          c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.invalid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + r.width;
    }
    i += r.width;
  }
  flush(s.size());
  out += '"';
}

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e = FormatFloat(f, 'e');
    // Single-digit negative exponents lose their zero: "1e-07" -> "1e-7".
    size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
  } else {
    out += FormatFloat(f, 'f');
  }
}

struct Writer {
  std::string& out;
  bool html;
  int indent;  // < 0: compact

  void Newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * indent, ' ');
  }

  template <typename J>
  void Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        WriteFloat(out, v.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        WriteString(out, v.template get_ref<const std::string&>(), html);
        return;
      case nlohmann::json::value_t::binary: {
        const auto& bin = v.get_binary();
        if (bin.has_subtype() && bin.subtype() == kRawJSONSubtype) {
          out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
          return;
        }
        WriteString(
            out,
            Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())),
            html);
        return;
      }
      case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          if (indent >= 0) Newline(depth + 1);
          Write(e, depth + 1);
        }
        if (indent >= 0 && !first) Newline(depth);
        out += ']';
        return;
      }
      case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          if (indent >= 0) Newline(depth + 1);
          WriteString(out, it.key(), html);
          out += indent >= 0 ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        if (indent >= 0 && !first) Newline(depth);
        out += '}';
        return;
      }
    }
  }
};

template <typename J>
std::string Dump(const J& v, bool html, int indent) {
  std::string out;
  Writer{out, html, indent}.Write(v, 0);
  return out;
}

// Nesting depth of the brackets outside strings, so that deep input is
// refused before the parser or any later walk recurses into it.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

template <typename J>
Result<J> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail(Error::New("invalid JSON: exceeded max depth"));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

}  // namespace

std::string DumpJSON(const nlohmann::ordered_json& value) { return Dump(value, true, -1); }
std::string DumpJSON(const nlohmann::json& value) { return Dump(value, true, -1); }

std::string DumpJSONNoHTMLEscape(const nlohmann::ordered_json& value) {
  return Dump(value, false, -1);
}
std::string DumpJSONNoHTMLEscape(const nlohmann::json& value) { return Dump(value, false, -1); }

std::string DumpJSONIndent(const nlohmann::ordered_json& value, int indent) {
  return Dump(value, true, indent < 0 ? 0 : indent);
}
std::string DumpJSONIndent(const nlohmann::json& value, int indent) {
  return Dump(value, true, indent < 0 ? 0 : indent);
}

Result<nlohmann::json> ParseJSON(std::string_view text) { return Parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

}  // namespace velmora::base
