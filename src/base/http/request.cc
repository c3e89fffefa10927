/*
 * Decodes percent escapes and looks up a request's path parameters, query values and cookies.
 * Query and cookie lookups parse the raw text again on every call and cache nothing, so they
 * follow later changes to `raw_query` and `headers`. Query relies on QueryValue and Cookie on
 * Cookies, which keeps the rules for skipping bad fields in one place each.
 */
#include "base/http/request.h"

#include "base/strings.h"

namespace velmora::http {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cookie names are HTTP tokens.
bool validCookieName(std::string_view name) { return IsToken(name); }

}  // namespace

namespace {

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: for "%4", i + 2 is 2, equal to the size, so it fails. "%41" passes
      // and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexDigitValue(s[i + 1]);
      int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's own step this passes the whole escape, so output is never decoded
      // twice: "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_) {
    if (n == name) return v;
  }
  return "";
}

// Replacing in place keeps names unique, so the first match in PathValue is the only one.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : path_values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

std::string Request::Query(std::string_view name) const { return QueryValue(name).value_or(""); }

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped separator stays inside its value: "b=x%3Dy"
    // gives key "b" and value "x=y". Without "=", the whole pair is the key.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // The scan goes on after a bad pair, so a later pair of the same name can still answer.
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view field = trimSpaces(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = trimSpaces(field.substr(0, eq));
      // Only the first "=" separates, so "k=a=b" has the value "a=b".
      std::string_view value = trimSpaces(field.substr(eq + 1));
      if (!validCookieName(name)) continue;
      // The length check keeps a lone quote from counting as both ends, which would make size() -
      // 2 wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Builds the full list on each call; to read several cookies, call Cookies once.
  for (auto& [n, v] : Cookies()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace velmora::http
