// Exact decimal numbers read from JSON number lexemes.
//
// A Decimal is sign × digits × 10^exponent with the digits free of leading
// and trailing zeros, so equal values have equal fields whatever the lexeme
// ("1", "1.0", "10e-1", "0.1e1"). Nothing passes through binary floating
// point: comparison and divisibility work on the digits.
//
//   Decimal a = *Decimal::FromLexeme("0.3"), b = *Decimal::FromLexeme("0.1");
//   IsMultipleOf(a, b);              // true
//   Compare(a, b) > 0;               // true
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::jsonschema {

class Decimal {
 public:
  // The value of a JSON number lexeme; nullopt for any other text. Exponents
  // beyond ±10^15 are clamped (no JSON text of sane size needs more).
  static std::optional<Decimal> FromLexeme(std::string_view lexeme);

  bool is_zero() const { return digits_.empty(); }
  bool negative() const { return negative_; }
  // True for a whole number: "1.0" and "1e2" are, "1.5" is not.
  bool is_integer() const { return is_zero() || exponent_ >= 0; }

  const std::string& digits() const { return digits_; }
  std::int64_t exponent() const { return exponent_; }

  friend bool operator==(const Decimal&, const Decimal&) = default;

 private:
  bool negative_ = false;
  std::string digits_;  // empty for zero
  std::int64_t exponent_ = 0;
};

// <0, 0 or >0 as a is less than, equal to or greater than b.
int Compare(const Decimal& a, const Decimal& b);

// True when a / b is a whole number; b must not be zero.
bool IsMultipleOf(const Decimal& a, const Decimal& b);

}  // namespace velmora::jsonschema
