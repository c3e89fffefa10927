#include "base/quote.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

namespace velmora::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space.
// Other spaces (U+00A0, U+2028, ...) and format characters are escaped.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends "." and the fraction digits of v / 10^prec without trailing zeros
// (nothing when the fraction is zero), returning v / 10^prec.
uint64_t AppendFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

// The shortest round-trip digits of |f| (finite, non-zero) and the decimal
// exponent of the first digit: 1234.5 -> {"12345", 3}.
struct Digits {
  std::string digits;
  int exp;
};

Digits ShortestDigits(double f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);  // "1.2345e+03"
  size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

std::string ExpForm(bool neg, const Digits& d) {
  std::string out = neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.exp;
  out += exp < 0 ? "e-" : "e+";
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string PlainForm(bool neg, const Digits& d) {
  std::string out = neg ? "-" : "";
  int point = d.exp + 1;  // digits before the decimal point
  int n = static_cast<int>(d.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(point - n, '0');
  } else {
    out.append(d.digits, 0, point);
    out += '.';
    out.append(d.digits, point);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.invalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation keeps the most negative value exact.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string tail;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0, tail = "ns";
    } else if (u < 1'000'000) {
      prec = 3, tail = "\u00b5s";
    } else {
      prec = 6, tail = "ms";
    }
    u = AppendFrac(tail, u, prec);
    tail.insert(0, std::to_string(u));
  } else {
    tail = "s";
    u = AppendFrac(tail, u, 9);
    tail.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      tail.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) tail.insert(0, std::to_string(u) + "h");
    }
  }
  return neg ? "-" + tail : tail;
}

std::string FormatFloat(double f, char format) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(f);
  if (f == 0) {
    std::string zero = neg ? "-0" : "0";
    return format == 'e' ? zero + "e+00" : zero;
  }
  Digits d = ShortestDigits(f);
  if (format == 'e') return ExpForm(neg, d);
  if (format == 'f') return PlainForm(neg, d);
  return (d.exp < -4 || d.exp >= 6) ? ExpForm(neg, d) : PlainForm(neg, d);
}

std::string FormatFloatG(double f) { return FormatFloat(f, 'g'); }

}  // namespace velmora::base
