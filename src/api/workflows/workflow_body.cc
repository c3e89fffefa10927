/*
 * Request values are turned into typed ones in two steps: the text is trimmed, then parsed whole
 * or refused. The limit and offset readers share one integer parser and differ in their default
 * and lower bound, while the other helpers keep absent apart from null or empty.
 */
#include "api/workflows/workflow_body.h"

#include <charconv>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

// A base-10 integer with an optional sign and nothing else.
std::optional<int64_t> parseInteger(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped first: "+5"
  // parses as 5, while "++1" still starts with a plus and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check refuses a partly read value: "1.5" stops at the dot. A number beyond int64_t
  // sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool BodyHas(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && !it->is_null();
}

base::Result<int64_t> ParseLimitParam(const http::Request& r, int64_t fallback) {
  static const base::Error kBadLimit = base::Error::New("limit must be a positive integer");
  std::string raw = r.Query("limit");
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return fallback;
  std::optional<int64_t> n = parseInteger(v);
  if (!n || *n <= 0) return base::Fail(kBadLimit);
  return *n;
}

base::Result<int64_t> ParseOffsetParam(const http::Request& r) {
  static const base::Error kBadOffset = base::Error::New("offset must be a non-negative integer");
  std::string raw = r.Query("offset");
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return int64_t{0};
  std::optional<int64_t> n = parseInteger(v);
  if (!n || *n < 0) return base::Fail(kBadOffset);
  return *n;
}

std::optional<std::string> OptionalQueryValue(const http::Request& r, std::string_view key) {
  std::optional<std::string> v = r.QueryValue(key);
  if (!v) return std::nullopt;
  return std::string(base::TrimSpace(*v));
}

}  // namespace velmora::api
