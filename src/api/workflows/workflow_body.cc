#include "api/workflows/workflow_body.h"

#include <charconv>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

bool kindMatches(const nlohmann::json& v, BodyKind kind) {
  if (v.is_null()) return true;
  switch (kind) {
    case BodyKind::kString:
      return v.is_string();
    case BodyKind::kInteger:
      return v.is_number_integer();
    case BodyKind::kBoolean:
      return v.is_boolean();
    case BodyKind::kObject:
      return v.is_object();
    case BodyKind::kArray:
      return v.is_array();
    case BodyKind::kStringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case BodyKind::kAny:
      return true;
  }
  return false;
}

// A base-10 integer with an optional sign and nothing else.
std::optional<int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<nlohmann::json> DecodeWorkflowBody(const http::Request& r,
                                                std::initializer_list<BodyField> fields) {
  static const base::Error kNotOneValue = base::Error::New("invalid request body");
  // ParseJSON refuses an empty text and anything after the first value.
  VM_ASSIGN_OR_RETURN(nlohmann::json body, base::ParseJSON(r.body));
  if (body.is_null()) return nlohmann::json::object();
  if (!body.is_object()) return base::Fail(kNotOneValue);
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    for (const BodyField& f : fields) {
      if (f.key != key) continue;
      if (!kindMatches(value, f.kind)) return base::Fail(kNotOneValue);
      known = true;
      break;
    }
    if (!known) return base::Fail(kNotOneValue);
  }
  return body;
}

std::string BodyString(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool BodyBool(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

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
