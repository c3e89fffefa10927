// The decoding of a workflow tool's arguments into its input record: keys
// matched to fields without regard to letter case (an exact match wins),
// keys the record lacks ignored, an absent key told apart from a present
// empty one, integers refused unless they are whole and fit 64 bits, and the
// one raw member kept with its numbers exactly as written.
//
//   VM_ASSIGN_OR_RETURN(ToolInput in, DecodeToolInput("artifact_list", args, kListFields));
//   std::optional<std::string> parent = in.Str("parent_id");  // "" when sent empty
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::tools {

struct ToolInputField {
  enum class Kind { kString, kInteger, kRaw };
  std::string_view key;
  Kind kind;
};

class ToolInput {
 public:
  // The value when the key was sent with a non-null value.
  std::optional<std::string> Str(std::string_view key) const;
  std::optional<int64_t> Int(std::string_view key) const;
  // The raw member's JSON text; empty when not sent.
  std::string Raw(std::string_view key) const;
  // Absent reads as empty or 0.
  std::string StrOr(std::string_view key) const { return Str(key).value_or(""); }
  int64_t IntOr(std::string_view key) const { return Int(key).value_or(0); }

 private:
  friend base::Result<ToolInput> DecodeToolInput(std::string_view, std::string_view,
                                                 const std::vector<ToolInputField>&);
  std::map<std::string, std::string, std::less<>> strings_, raws_;
  std::map<std::string, int64_t, std::less<>> ints_;
};

// Blank arguments are "{}". Failures: "<tool>: invalid input: <why>".
base::Result<ToolInput> DecodeToolInput(std::string_view tool, std::string_view args,
                                        const std::vector<ToolInputField>& fields);

}  // namespace velmora::tools
