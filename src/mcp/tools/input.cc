// Decoding of tool arguments.
#include "mcp/tools/input.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"

namespace velmora::tools {

// Turns JSON text into typed fields, one call per key, and keeps a single error that Ok() reports
// at the end. value_ is set only when the document is an object or null, so after a bad parse
// member() finds nothing and the getters leave their outputs alone. Decoders for array elements
// pass failures up to the outermost one, so one Ok() there covers nested objects too.
InputDecoder::InputDecoder(std::string_view args) {
  auto parsed = base::ParseJSON(args);
  if (!parsed) {
    error_ = parsed.error().message();
    return;
  }
  owned_ = std::move(*parsed);
  if (!owned_.is_object() && !owned_.is_null()) {
    error_ =
        fmt::format("cannot decode a JSON {} into the tool's input object", owned_.type_name());
    return;
  }
  value_ = &owned_;
}

InputDecoder::InputDecoder(const nlohmann::json& value, InputDecoder* parent)
    : value_(&value), parent_(parent) {}

base::Status InputDecoder::Ok() const {
  if (error_.empty()) return base::Ok();
  return base::Fail(base::Error::WithCause("invalid input: " + error_, ErrInvalidInput));
}

const nlohmann::json* InputDecoder::member(const char* key) const {
  if (value_ == nullptr || !value_->is_object()) return nullptr;
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

void InputDecoder::fail(const char* key, std::string_view want) {
  InputDecoder* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  // The first failure wins. The key is the bare member name, so a numeric id inside an options
  // array reads "field id must be a string".
  if (top->error_.empty()) top->error_ = fmt::format("field {} must be {}", key, want);
}

void InputDecoder::String(const char* key, std::string& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return fail(key, "a string");
  out = v->get<std::string>();
}

void InputDecoder::Int(const char* key, int64_t& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (v->is_number_integer()) {
    // Such values are held as unsigned and would turn negative in an int64_t: 9223372036854775808
    // is refused here.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return fail(key, "a 64-bit integer");
    }
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 5.0 decodes; 5.5 does not.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      // The bound lies just below 2^63, so the cast stays in range; 1e19 falls through to the
      // error.
      out = static_cast<int64_t>(d);
      return;
    }
  }
  fail(key, "an integer");
}

void InputDecoder::Bool(const char* key, bool& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return fail(key, "a boolean");
  out = v->get<bool>();
}

void InputDecoder::Strings(const char* key, std::vector<std::string>& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return fail(key, "an array of strings");
  for (const nlohmann::json& item : *v) {
    // A null element becomes an empty string, so later elements keep their positions.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    // Strings before the bad element stay in out, so the caller has to check Ok() before using
    // them.
    if (!item.is_string()) return fail(key, "an array of strings");
    out.push_back(item.get<std::string>());
  }
}

}  // namespace velmora::tools
