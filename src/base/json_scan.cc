#include "base/json_scan.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace velmora::base {

namespace {

using Kind = JSONShapeObserver::Kind;

// The compact text goes to `out`, when there is one; the shape to
// `observer`, when there is one. The two are never wanted together.
class Scanner {
 public:
  Scanner(std::string_view in, std::string* out, JSONShapeObserver* observer)
      : in_(in), out_(out), observer_(observer) {}

  // Refuses, instead of writing, what the compact form would change.
  Scanner& CompactOnly() {
    compact_only_ = true;
    return *this;
  }

  JSONScan Run() {
    // A byte-order mark at the very start is allowed and not kept: embedded
    // in another text it would break it.
    if (in_.starts_with("\xEF\xBB\xBF")) {
      if (compact_only_) return JSONScan::kInvalid;
      i_ = 3;
    }
    enum class Next { kValue, kKey, kAfter };
    Next next = Next::kValue;
    for (;;) {
      skipSpace();
      if (next == Next::kKey) {
        if (peek() != '"') return JSONScan::kInvalid;
        const size_t key_start = i_ + 1;
        if (!string()) return JSONScan::kInvalid;
        if (observer_ != nullptr &&
            !observer_->Key(depth(), in_.substr(key_start, i_ - 1 - key_start))) {
          return JSONScan::kStopped;
        }
        skipSpace();
        if (peek() != ':') return JSONScan::kInvalid;
        put(':');
        ++i_;
        next = Next::kValue;
        continue;
      }
      if (next == Next::kValue) {
        const int c = peek();
        if (c == '{' || c == '[') {
          if (!tell(c == '{' ? Kind::kObject : Kind::kArray)) return JSONScan::kStopped;
          put(static_cast<char>(c));
          ++i_;
          skipSpace();
          const char close = c == '{' ? '}' : ']';
          if (peek() == close) {
            put(close);
            ++i_;
            next = Next::kAfter;
          } else {
            stack_.push_back(close);
            next = c == '{' ? Next::kKey : Next::kValue;
          }
          continue;
        }
        bool ok = false;
        Kind kind = Kind::kNull;
        if (c == '"') {
          kind = Kind::kString;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          kind = Kind::kNumber;
        } else if (c == 't' || c == 'f') {
          kind = Kind::kBoolean;
        } else if (c != 'n') {
          return JSONScan::kInvalid;
        }
        if (!tell(kind)) return JSONScan::kStopped;
        if (c == '"') {
          ok = string();
        } else if (kind == Kind::kNumber) {
          ok = number();
        } else if (c == 't') {
          ok = literal("true");
        } else if (c == 'f') {
          ok = literal("false");
        } else {
          ok = literal("null");
        }
        if (!ok) return JSONScan::kInvalid;
        next = Next::kAfter;
        continue;
      }
      // After a value.
      if (stack_.empty()) return i_ == in_.size() ? JSONScan::kValid : JSONScan::kInvalid;
      const int c = peek();
      if (c == ',') {
        put(',');
        ++i_;
        next = stack_.back() == '}' ? Next::kKey : Next::kValue;
      } else if (c == stack_.back()) {
        put(stack_.back());
        ++i_;
        stack_.pop_back();
      } else {
        return JSONScan::kInvalid;
      }
    }
  }

 private:
  int depth() const { return static_cast<int>(stack_.size()); }
  bool tell(Kind kind) { return observer_ == nullptr || observer_->Value(depth(), kind); }
  void put(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }
  void put(std::string_view s) {
    if (out_ != nullptr) out_->append(s);
  }

  int peek() const { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1; }
  unsigned char at(size_t k) const {
    return k < in_.size() ? static_cast<unsigned char>(in_[k]) : 0;
  }

  // A space the compact form would drop, left in place, makes the next
  // step refuse the text: no JSON token starts with one.
  void skipSpace() {
    if (compact_only_) return;
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    put(word);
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
    put('"');
    ++i_;
    for (;;) {
      // A run of plain bytes, the bulk of most strings, is taken at once.
      size_t run = i_;
      while (run < in_.size() && kPlain[static_cast<unsigned char>(in_[run])]) ++run;
      if (run > i_) {
        put(in_.substr(i_, run - i_));
        i_ = run;
      }
      const int c = peek();
      if (c < 0) return false;
      if (c == '"') {
        put('"');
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
          put(in_.substr(i_, len));
          i_ += len;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return false;
        }
        put('\\');
        put(static_cast<char>(e));
        i_ += 2;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        if (compact_only_ && (c == '<' || c == '>' || c == '&')) return false;
        switch (c) {
          case '<':
            put("\\u003c");
            break;
          case '>':
            put("\\u003e");
            break;
          case '&':
            put("\\u0026");
            break;
          default:
            put(static_cast<char>(c));
        }
        ++i_;
        continue;
      }
      const size_t len = sequenceLength();
      if (len == 0) return false;
      // U+2028 and U+2029 end a line in JavaScript source.
      if (len == 3 && c == 0xE2 && at(i_ + 1) == 0x80 &&
          (at(i_ + 2) == 0xA8 || at(i_ + 2) == 0xA9)) {
        if (compact_only_) return false;
        put(at(i_ + 2) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        put(in_.substr(i_, len));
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
    put(text);
    return true;
  }

  std::string_view in_;
  size_t i_ = 0;
  std::string* out_;
  JSONShapeObserver* observer_;
  bool compact_only_ = false;
  // The closing byte of each open array or object; a string, so the usual
  // shallow payload needs no allocation.
  std::string stack_;
};

}  // namespace

bool AppendCompactJSON(std::string& out, std::string_view raw) {
  const size_t at = out.size();
  if (Scanner(raw, &out, nullptr).Run() == JSONScan::kValid) return true;
  out.resize(at);
  return false;
}

bool IsCompactJSON(std::string_view text) {
  return Scanner(text, nullptr, nullptr).CompactOnly().Run() == JSONScan::kValid;
}

JSONScan ScanJSON(std::string_view text, const JSONLimits& limits, JSONShapeObserver& observer) {
  if (BrokenJSONLimit(text, limits) != JSONLimit::kNone) return JSONScan::kInvalid;
  return Scanner(text, nullptr, &observer).Run();
}

}  // namespace velmora::base
