#include "base/jsonschema/decimal.h"

#include <algorithm>
#include <vector>

namespace velmora::jsonschema {
namespace {

constexpr std::int64_t kMaxExponent = 1'000'000'000'000'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The remainder of the decimal digits `n` divided by the decimal digits `d`
// (no leading zeros, d not zero) is zero.
bool Divides(const std::string& d, const std::string& n) {
  if (d.size() <= 18) {
    unsigned __int128 m = 0;
    for (char c : d) m = m * 10 + static_cast<unsigned>(c - '0');
    unsigned __int128 r = 0;
    for (char c : n) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
    return r == 0;
  }
  // Long division on digit vectors: the remainder stays below d, so each step
  // subtracts d at most nine times.
  std::vector<int> dv(d.size());
  for (size_t i = 0; i < d.size(); ++i) dv[i] = d[i] - '0';
  std::vector<int> r;  // most significant first, no leading zeros
  auto less = [&](const std::vector<int>& a) {
    if (a.size() != dv.size()) return a.size() < dv.size();
    return std::lexicographical_compare(a.begin(), a.end(), dv.begin(), dv.end());
  };
  for (char c : n) {
    if (!r.empty() || c != '0') r.push_back(c - '0');
    while (!less(r)) {
      // r -= dv, aligned at the right.
      int borrow = 0;
      size_t off = r.size() - dv.size();
      for (size_t i = r.size(); i-- > 0;) {
        int sub = (i >= off ? dv[i - off] : 0) + borrow;
        r[i] -= sub;
        borrow = r[i] < 0 ? 1 : 0;
        if (borrow) r[i] += 10;
      }
      size_t z = 0;
      while (z < r.size() && r[z] == 0) ++z;
      r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(z));
    }
  }
  return r.empty();
}

}  // namespace

std::optional<Decimal> Decimal::FromLexeme(std::string_view s) {
  size_t i = 0;
  Decimal d;
  if (i < s.size() && s[i] == '-') d.negative_ = true, ++i;
  if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
  std::string digits;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) digits += s[i++];
  }
  std::int64_t exp = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    while (i < s.size() && IsDigit(s[i])) digits += s[i++], --exp;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    std::int64_t e = 0;
    while (i < s.size() && IsDigit(s[i])) {
      e = std::min<std::int64_t>(e * 10 + (s[i++] - '0'), kMaxExponent);
    }
    exp += neg ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal{};  // zero, also "-0"
  digits.erase(0, lead);
  size_t last = digits.find_last_not_of('0');
  exp += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits_ = std::move(digits);
  d.exponent_ = exp;
  return d;
}

int Compare(const Decimal& a, const Decimal& b) {
  auto sign = [](const Decimal& x) { return x.is_zero() ? 0 : (x.negative() ? -1 : 1); };
  int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare magnitudes, by the position of the leading digit first.
  std::int64_t ta = static_cast<std::int64_t>(a.digits().size()) + a.exponent();
  std::int64_t tb = static_cast<std::int64_t>(b.digits().size()) + b.exponent();
  int mag = ta != tb ? (ta < tb ? -1 : 1) : a.digits().compare(b.digits());
  mag = mag < 0 ? -1 : (mag > 0 ? 1 : 0);
  return sa > 0 ? mag : -mag;
}

bool IsMultipleOf(const Decimal& a, const Decimal& b) {
  if (a.is_zero()) return true;
  if (b.is_zero()) return false;
  // a = A·10^ea and b = B·10^eb with A and B free of trailing zeros. When
  // ea < eb, b's factor 10^(eb-ea) would have to divide A, which has no
  // trailing zero, so a/b is never whole.
  if (a.exponent() < b.exponent()) return false;
  // B must divide A·10^d. Past 4·|B| digits more factors of ten add nothing:
  // B's powers of two and five are then covered, and the rest is prime to ten.
  std::int64_t d = a.exponent() - b.exponent();
  d = std::min<std::int64_t>(d, static_cast<std::int64_t>(4 * b.digits().size() + 4));
  std::string n = a.digits();
  n.append(static_cast<size_t>(d), '0');
  return Divides(b.digits(), n);
}

}  // namespace velmora::jsonschema
