/*
 * Reads settings from the process environment in layers: LookupEnv makes the one getenv call, and
 * the other readers build on it by trimming, then parsing or falling back.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>

#include "base/strings.h"

namespace velmora::base {

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

std::string EnvTrimmed(std::string_view name) { return Trimmed(Getenv(name)); }

std::string EnvOr(std::string_view name, std::string_view fallback) {
  std::string v = EnvTrimmed(name);
  return v.empty() ? std::string(fallback) : v;
}

bool EnvFlag(std::string_view name) {
  const std::string v = ToLowerASCII(EnvTrimmed(name));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<long long> EnvPositive(std::string_view name) {
  const std::string text = EnvTrimmed(name);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing stops at the first character that does not fit, so "30s" yields 30 but is refused
  // because end is not the end of the text. A number too large for long long sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) {
    return std::nullopt;
  }
  return v;
}

std::chrono::seconds EnvSeconds(std::string_view name, std::chrono::seconds fallback) {
  const std::optional<long long> v = EnvPositive(name);
  return v ? std::chrono::seconds(*v) : fallback;
}

}  // namespace velmora::base
