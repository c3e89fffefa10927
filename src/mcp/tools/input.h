// Decoding of a tool's JSON arguments into its input record.
//
// Keys the record does not know are ignored; a member of the wrong type, or
// arguments that are not a JSON object, fail the decode, which the handlers
// report as "invalid input: <reason>". Absent and null members keep their
// zero values.
//
// Thread-safety: one decoder per call.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::tools {

inline const base::Error ErrInvalidInput = base::Error::New("invalid input");

class InputDecoder {
 public:
  // Parses `args`; Ok() tells whether that worked.
  explicit InputDecoder(std::string_view args);
  // The first decode failure, wrapped as "invalid input: %w", or Ok.
  base::Status Ok() const;

  void String(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Bool(const char* key, bool& out);
  void Strings(const char* key, std::vector<std::string>& out);
  // Each element of the array `key` (an object) handed to `each`.
  template <typename F>
  void Objects(const char* key, F&& each) {
    const nlohmann::json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "array");
    for (const nlohmann::json& item : *v) {
      if (item.is_null()) {
        nlohmann::json empty = nlohmann::json::object();
        InputDecoder sub(empty, this);
        each(sub);
        continue;
      }
      if (!item.is_object()) return fail(key, "object");
      InputDecoder sub(item, this);
      each(sub);
    }
  }

 private:
  InputDecoder(const nlohmann::json& value, InputDecoder* parent);
  const nlohmann::json* member(const char* key) const;
  void fail(const char* key, std::string_view want);

  nlohmann::json owned_;
  const nlohmann::json* value_ = nullptr;
  InputDecoder* parent_ = nullptr;
  std::string error_;
};

}  // namespace velmora::tools
