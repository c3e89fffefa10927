#include "api/serving/json_writer.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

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

void writeCoded(http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", message}, {"code", code}});
}

namespace {

// One pass over JSON text: checks that it is one JSON text as the parser
// accepts it (the grammar, UTF-8 in strings, escapes with paired
// surrogates, finite numbers) and writes its compact form as it goes. Nesting
// is kept on a stack of its own, so any depth costs memory, not stack.
class RawCompactor {
 public:
  RawCompactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool Run() {
    // A byte-order mark at the very start is allowed and not kept: embedded
    // in another text it would break it.
    if (in_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    enum class Next { kValue, kKey, kAfter };
    Next next = Next::kValue;
    for (;;) {
      skipSpace();
      if (next == Next::kKey) {
        if (peek() != '"' || !string()) return false;
        skipSpace();
        if (peek() != ':') return false;
        out_.push_back(':');
        ++i_;
        next = Next::kValue;
        continue;
      }
      if (next == Next::kValue) {
        const int c = peek();
        if (c == '{' || c == '[') {
          out_.push_back(static_cast<char>(c));
          ++i_;
          skipSpace();
          const char close = c == '{' ? '}' : ']';
          if (peek() == close) {
            out_.push_back(close);
            ++i_;
            next = Next::kAfter;
          } else {
            stack_.push_back(close);
            next = c == '{' ? Next::kKey : Next::kValue;
          }
          continue;
        }
        bool ok = false;
        if (c == '"') {
          ok = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number();
        } else if (c == 't') {
          ok = literal("true");
        } else if (c == 'f') {
          ok = literal("false");
        } else if (c == 'n') {
          ok = literal("null");
        }
        if (!ok) return false;
        next = Next::kAfter;
        continue;
      }
      // After a value.
      if (stack_.empty()) return i_ == in_.size();
      const int c = peek();
      if (c == ',') {
        out_.push_back(',');
        ++i_;
        next = stack_.back() == '}' ? Next::kKey : Next::kValue;
      } else if (c == stack_.back()) {
        out_.push_back(stack_.back());
        ++i_;
        stack_.pop_back();
      } else {
        return false;
      }
    }
  }

 private:
  int peek() const { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1; }
  unsigned char at(size_t k) const {
    return k < in_.size() ? static_cast<unsigned char>(in_[k]) : 0;
  }

  void skipSpace() {
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    out_.append(word);
    i_ += word.size();
    return true;
  }

  static int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The code unit of the "\uXXXX" at `k`, or -1.
  int escapedUnit(size_t k) const {
    if (at(k) != '\\' || at(k + 1) != 'u') return -1;
    int v = 0;
    for (size_t j = k + 2; j < k + 6; ++j) {
      int h = hexValue(at(j));
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The length of the UTF-8 sequence at i_ when it is well formed, else 0.
  size_t sequenceLength() const {
    const unsigned char c = at(i_);
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      unsigned char b = at(i_ + k);
      return b >= lo && b <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Bytes a string keeps as they are, one at a time: printable ASCII but
  // the quote, the backslash and the three escaped for HTML.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
    return t;
  }();

  bool string() {
    out_.push_back('"');
    ++i_;
    for (;;) {
      // A run of plain bytes, the bulk of most strings, is copied at once.
      size_t run = i_;
      while (run < in_.size() && kPlain[static_cast<unsigned char>(in_[run])]) ++run;
      if (run > i_) {
        out_.append(in_.substr(i_, run - i_));
        i_ = run;
      }
      const int c = peek();
      if (c < 0) return false;
      if (c == '"') {
        out_.push_back('"');
        ++i_;
        return true;
      }
      if (c == '\\') {
        const unsigned char e = at(i_ + 1);
        if (e == 'u') {
          int unit = escapedUnit(i_);
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          size_t len = 6;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escapedUnit(i_ + 6);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            len = 12;
          }
          out_.append(in_.substr(i_, len));
          i_ += len;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return false;
        }
        out_.push_back('\\');
        out_.push_back(static_cast<char>(e));
        i_ += 2;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        switch (c) {
          case '<':
            out_ += "\\u003c";
            break;
          case '>':
            out_ += "\\u003e";
            break;
          case '&':
            out_ += "\\u0026";
            break;
          default:
            out_.push_back(static_cast<char>(c));
        }
        ++i_;
        continue;
      }
      const size_t len = sequenceLength();
      if (len == 0) return false;
      // U+2028 and U+2029 end a line in JavaScript source.
      if (len == 3 && c == 0xE2 && at(i_ + 1) == 0x80 &&
          (at(i_ + 2) == 0xA8 || at(i_ + 2) == 0xA9)) {
        out_ += at(i_ + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out_.append(in_.substr(i_, len));
      }
      i_ += len;
    }
  }

  bool number() {
    const size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (peek() >= '0' && peek() <= '9') ++i_;
      return i_ > from;
    };
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
      integral = false;
    }
    const std::string_view text = in_.substr(start, i_ - start);
    // The parser refuses a number too large for a double; an integer is one
    // only beyond what 64 bits hold (at most 20 digits).
    if (!integral || text.size() > 19) {
      std::string copy(text);
      char* end = nullptr;
      double v = std::strtod(copy.c_str(), &end);
      if (!std::isfinite(v)) return false;
    }
    out_.append(text);
    return true;
  }

  std::string_view in_;
  size_t i_ = 0;
  std::string& out_;
  // The closing byte of each open array or object; a string, so the usual
  // shallow payload needs no allocation.
  std::string stack_;
};

}  // namespace

bool appendCompactRawJSON(std::string& out, std::string_view raw) {
  const size_t at = out.size();
  if (RawCompactor(raw, out).Run()) return true;
  out.resize(at);
  return false;
}

base::Result<std::string> compactRawJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (!appendCompactRawJSON(out, raw)) return base::Fail(base::Error::New("invalid JSON"));
  return out;
}

}  // namespace velmora::api
