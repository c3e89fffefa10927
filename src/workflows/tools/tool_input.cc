/*
 * Turns a tool's JSON argument text into a ToolInput whose values are stored under the declared
 * field names, whatever casing the sender used. DecodeToolInput parses the text once for strings
 * and integers, and a second time with the exact-number parser only if a raw field was sent. The
 * first value that does not fit its field ends the decode, so a caller gets either a complete
 * record or an error naming the tool.
 */
#include "workflows/tools/tool_input.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/jsonschema/value.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::tools {

namespace {

using Kind = ToolInputField::Kind;

const char* typeName(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Two passes, so an exact spelling wins even over a field declared earlier that differs only in
// case. The pointer refers into the fields vector and is good only while that vector lives.
const ToolInputField* matchField(const std::vector<ToolInputField>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (base::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

base::Error wrongType(const nlohmann::ordered_json& v, std::string_view key, const char* want) {
  return base::Errorf("cannot decode {} into field {} of type {}", typeName(v), base::Quote(key),
                      want);
}

}  // namespace

std::optional<std::string> ToolInput::Str(std::string_view key) const {
  auto it = strings_.find(key);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> ToolInput::Int(std::string_view key) const {
  auto it = ints_.find(key);
  if (it == ints_.end()) return std::nullopt;
  return it->second;
}

std::string ToolInput::Raw(std::string_view key) const {
  auto it = raws_.find(key);
  return it == raws_.end() ? std::string() : it->second;
}

base::Result<ToolInput> DecodeToolInput(std::string_view tool, std::string_view args,
                                        const std::vector<ToolInputField>& fields) {
  std::string text = base::Trimmed(args);
  if (text.empty()) text = "{}";
  auto fail = [&](const base::Error& why) {
    return base::Fail(base::Wrap(why, "{}: invalid input", tool));
  };
  auto parsed = base::ParseOrderedJSON(text);
  if (!parsed) return fail(parsed.error());
  ToolInput in;
  if (parsed->is_null()) return in;
  if (!parsed->is_object()) {
    return fail(base::Errorf("cannot decode {} into an input record", typeName(*parsed)));
  }
  bool wants_raw = false;
  for (const auto& [key, v] : parsed->items()) {
    const ToolInputField* f = matchField(fields, key);
    if (!f) continue;
    // Values are filed under the declared key, so "Phase" in the input is found by Str("phase").
    std::string name(f->key);
    switch (f->kind) {
      case Kind::kString:
        // Two spellings of one field share a slot and the later one wins, so
        // {"Phase":"a","phase":null} ends with phase absent.
        if (v.is_null()) {
          in.strings_.erase(name);
        } else if (v.is_string()) {
          in.strings_[name] = v.get<std::string>();
        } else {
          return fail(wrongType(v, key, "string"));
        }
        break;
      case Kind::kInteger:
        if (v.is_null()) {
          // The JSON library stores -5 as signed and 5 as unsigned, hence two branches.
          // 9223372036854775807 is accepted, one more is refused, and so is 2.0, which parses as a
          // floating-point number.
          in.ints_.erase(name);
        } else if (v.is_number_integer() && !v.is_number_unsigned()) {
          in.ints_[name] = v.get<int64_t>();
        } else if (v.is_number_unsigned() &&
                   v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
          in.ints_[name] = static_cast<int64_t>(v.get<uint64_t>());
        } else if (v.is_number()) {
          return fail(base::Errorf("number {} does not fit field {} of type integer",
                                   base::DumpJSON(v), base::Quote(key)));
        } else {
          return fail(wrongType(v, key, "integer"));
        }
        break;
      case Kind::kRaw:
        wants_raw = true;
        break;
    }
  }
  if (!wants_raw) return in;
  // The raw member is read again through the exact-number reader, so a
  // payload's 1.50 or 2^64+1 reaches the service with its digits.
  auto exact = jsonschema::Parse(text);
  if (!exact) return fail(exact.error());
  // No null check is made here, so a raw member sent as null is kept as text and does not read as
  // absent.
  for (const auto& m : exact->object()) {
    const ToolInputField* f = matchField(fields, m.name);
    if (!f || f->kind != Kind::kRaw) continue;
    in.raws_[std::string(f->key)] = jsonschema::Dump(m.value);
  }
  return in;
}

}  // namespace velmora::tools
