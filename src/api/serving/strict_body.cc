/*
 * Parses a request body, refuses it unless it is an object made up of declared keys (or null), and
 * reads members back out of the result. The readers report no errors for an absent or null member
 * but give the empty value, so DecodeStrictObject has to run first to refuse bad input.
 */
#include "api/serving/strict_body.h"

#include "base/json.h"

namespace velmora::api {
namespace {

bool kindMatches(const nlohmann::json& v, StrictKind kind) {
  if (v.is_null()) return true;
  switch (kind) {
    case StrictKind::kString:
      return v.is_string();
    case StrictKind::kInteger:
      // A number written as 1.0 parses as floating point and is refused here, while 1 passes.
      return v.is_number_integer();
    case StrictKind::kBoolean:
      return v.is_boolean();
    case StrictKind::kObject:
      return v.is_object();
    case StrictKind::kArray:
      return v.is_array();
    case StrictKind::kAny:
      return true;
    case StrictKind::kStringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        // A null element is refused although a null in place of the array is accepted, which lets
        // StrictStrings convert elements without a check.
        if (!e.is_string()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

base::Result<nlohmann::json> DecodeStrictObject(std::string_view body,
                                                std::initializer_list<StrictField> fields,
                                                StrictRead read) {
  static const base::Error kRefused = base::Error::New("invalid request body");
  auto parsed =
      read == StrictRead::kFirstValue ? base::ParseFirstJSONValue(body) : base::ParseJSON(body);
  if (!parsed) return base::Fail(kRefused);
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) return base::Fail(kRefused);
  for (const auto& [key, value] : parsed->items()) {
    bool known = false;
    for (const StrictField& f : fields) {
      if (f.key != key) continue;
      if (!kindMatches(value, f.kind)) return base::Fail(kRefused);
      known = true;
      break;
    }
    // One undeclared key refuses the whole body, even when its value is null.
    if (!known) return base::Fail(kRefused);
  }
  return std::move(*parsed);
}

std::string StrictString(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool StrictBool(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> StrictStrings(const nlohmann::json& body, std::string_view key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  // get throws on an element that is not a string, so the key must have been declared kStringArray
  // and not kArray.
  for (const auto& e : *it) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace velmora::api
