// Strict request bodies and the list paging values of the workflow routes.
//
//   auto body = DecodeWorkflowBody(r, {{"workflow_id", BodyKind::kString},
//                                      {"name", BodyKind::kString}});
//   if (!body) return writeError(w, 400, kInvalidRequestBody);
//   std::string id = BodyString(*body, "workflow_id");
//
//   auto limit = ParseLimitParam(r, 50);   // 400 with limit.error().Message()
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/serving/strict_body.h"
#include "base/error.h"
#include "base/http/request.h"

namespace velmora::api {

// The one answer for every body the strict reader refuses.
inline constexpr std::string_view kInvalidRequestBody = "invalid request body";

// The workflow routes read their bodies with the shared strict reader: null
// is accepted for every kind and leaves the member absent.
using BodyKind = StrictKind;
using BodyField = StrictField;

// The body as exactly one JSON object (or null, read as {}) whose members are
// all among `fields` with their kinds. An empty body, a key not listed, a
// member of the wrong type, a non-object value or anything but white space
// after the value is an error; routes answer each with 400
// kInvalidRequestBody and show no detail.
inline base::Result<nlohmann::json> DecodeWorkflowBody(const http::Request& r,
                                                       std::initializer_list<BodyField> fields) {
  return DecodeStrictObject(r.body, fields);
}

// A string member of a decoded body, "" when absent or null.
inline std::string BodyString(const nlohmann::json& body, std::string_view key) {
  return StrictString(body, key);
}
// A boolean member, false when absent or null.
inline bool BodyBool(const nlohmann::json& body, std::string_view key) {
  return StrictBool(body, key);
}
// Whether the member is present and not null.
bool BodyHas(const nlohmann::json& body, std::string_view key);

// The "limit" query value, trimmed: absent or empty gives `fallback`; a
// base-10 integer above 0 (optional sign) is the limit; anything else is the
// error "limit must be a positive integer".
base::Result<int64_t> ParseLimitParam(const http::Request& r, int64_t fallback);
// The "offset" query value, trimmed: absent or empty gives 0; an integer of 0
// or more is the offset; anything else is "offset must be a non-negative
// integer".
base::Result<int64_t> ParseOffsetParam(const http::Request& r);
// The first value of `key`, trimmed; nullopt only when the key is absent, so
// "?parent_id=" stays a present, empty filter.
std::optional<std::string> OptionalQueryValue(const http::Request& r, std::string_view key);

}  // namespace velmora::api
