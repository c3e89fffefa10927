// Request bodies read strictly: one JSON object whose keys are all known and
// of their declared types, for routes that refuse unknown keys.
//
//   auto body = DecodeStrictObject(r.body, {{"enrollment_token", StrictKind::kString}});
//   if (!body) return writeCoded(w, 400, "invalid request body", "bridge_invalid_request");
//   std::string token = StrictString(*body, "enrollment_token");
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::api {

// JSON null is accepted for every kind and reads as absent.
enum class StrictKind {
  kString,
  kInteger,
  kBoolean,
  kObject,
  kArray,
  kStringArray,
  kAny,
};

struct StrictField {
  std::string_view key;
  StrictKind kind;
};

// How much of the body is read: all of it, or its first JSON value (what
// follows is ignored, as a stream decoder reading one value leaves it).
enum class StrictRead { kWholeBody, kFirstValue };

// The body as one JSON object (a body of `null` reads as {}). Malformed JSON,
// anything after the value (unless `read` takes the first value only), a
// non-object, an unknown key or a member of the wrong type is an error;
// routes answer all of them alike.
base::Result<nlohmann::json> DecodeStrictObject(std::string_view body,
                                                std::initializer_list<StrictField> fields,
                                                StrictRead read = StrictRead::kWholeBody);

// A member as the record field would hold it: "" / false / {} when absent or null.
std::string StrictString(const nlohmann::json& body, std::string_view key);
bool StrictBool(const nlohmann::json& body, std::string_view key);
std::vector<std::string> StrictStrings(const nlohmann::json& body, std::string_view key);

}  // namespace velmora::api
