// Quoting and number texts for messages: Quote, FormatDuration, FormatFloat.
//
// Messages that embed outside text quote it with Quote, so a name holding a
// newline or a stray byte stays one readable token. Durations and floats in
// messages use the same spellings everywhere ("1m30s", "1.5s", "1e-05").
//
//   Errorf("unknown tool {}", Quote(name));           // unknown tool "a\nb"
//   FormatDuration(std::chrono::milliseconds(1500));  // "1.5s"
//   FormatFloatG(1234567.0);                          // "1.234567e+06"
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::base {

// `s` in double quotes with `\"` and `\\`, `\a \b \f \n \r \t \v` for those
// controls, `\xNN` for other ASCII controls and for bytes that are not valid
// UTF-8, `\uNNNN`/`\UNNNNNNNN` (lower-case hex) for non-printable characters
// beyond ASCII. Printable characters (letters, marks, numbers, punctuation,
// symbols and the ASCII space) are kept as they are.
std::string Quote(std::string_view s);

// The duration in the largest fitting units with no trailing zeros: "0s",
// "1ns", "1.5µs" (U+00B5), "250ms", "1.5s", "1m30s", "1h30m0s", "-2s". Hours
// are the largest unit.
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest text that reads back as exactly `f`, in one of three forms:
// 'f' plain ("0.000001", "100000000000000000000"), 'e' exponent with a sign
// and at least two exponent digits ("1e-05", "1.5e+21"), or 'g': exponent form
// when the decimal exponent is below -4 or at least 6 (the shortest digits
// decide nothing here), else plain. NaN is "NaN", infinities "+Inf"/"-Inf".
// Any other `format` is treated as 'g'.
std::string FormatFloat(double f, char format);

// FormatFloat(f, 'g'): "1", "0.5", "100000", "0.0001", "1e-05", "1e+21".
std::string FormatFloatG(double f);

}  // namespace velmora::base
