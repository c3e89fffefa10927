// The one conversion layer between YAML definition files and our records.
//
// A YAML text is read through yaml-cpp into a YamlNode tree: plain scalars
// are resolved by the YAML 1.2 core schema (null, "~", booleans, integers,
// floats), quoted and block scalars stay strings, mapping keys keep their
// file order and a repeated key refuses the file. Records then pick the keys
// they know and ignore the rest.
//
//   VM_ASSIGN_OR_RETURN(YamlNode root, ParseYAML(bytes));
//   YamlReader r;
//   std::string id = r.String(root.Get("artifact"), "id");
//   VM_RETURN_IF_ERROR(r.status());
//
// The text is bounded before yaml-cpp sees it (yaml-cpp parses recursively):
// over kMaxYAMLBytes, nested deeper than kMaxYAMLDepth, or expanding
// through aliases to more than kMaxYAMLNodes nodes, it is refused.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/jsonschema/value.h"

namespace velmora::workflows {

inline constexpr std::size_t kMaxYAMLBytes = std::size_t{1} << 20;
inline constexpr int kMaxYAMLDepth = 64;
inline constexpr std::size_t kMaxYAMLNodes = 100000;

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  struct Member;

  Kind kind = Kind::kNull;
  int line = 0;      // 1-based line of the node in its file
  std::string text;  // a scalar as written (after YAML's own unquoting and folding)
  // A scalar's value: a string for a quoted scalar, else the core schema's
  // reading of the plain text.
  jsonschema::Value value;
  std::vector<YamlNode> items;
  std::vector<Member> members;  // file order, keys unique
  bool special_float = false;   // ".inf" or ".nan": no JSON form

  bool is_null() const { return kind == Kind::kNull; }
  bool is_scalar() const { return kind == Kind::kScalar; }
  bool is_sequence() const { return kind == Kind::kSequence; }
  bool is_mapping() const { return kind == Kind::kMapping; }
  // The value of `key` of a mapping; null when absent or not a mapping.
  const YamlNode* Get(std::string_view key) const;
  // "null", "scalar", "sequence", "mapping".
  const char* KindName() const;
};

struct YamlNode::Member {
  std::string key;
  YamlNode value;
};

// The first document of `text` (a null node for an empty text). Errors name
// the line ("line 3, column 5: ...") or the bound that refused the text.
base::Result<YamlNode> ParseYAML(std::string_view text);

// The node as a JSON value: mappings as objects, sequences as arrays,
// scalars as their values. Fails for a float without a JSON form (".inf",
// ".nan").
base::Result<jsonschema::Value> YamlToJSON(const YamlNode& node);

// Decodes record fields from nodes, keeping the first fault. Absent and null
// nodes give empty values; a string field takes any scalar as written.
class YamlReader {
 public:
  std::string String(const YamlNode* node);
  std::string String(const YamlNode* parent, std::string_view key) {
    return String(parent ? parent->Get(key) : nullptr);
  }
  bool Bool(const YamlNode* node);
  std::vector<std::string> Strings(const YamlNode* node);
  // A mapping from keys to strings, in file order.
  std::vector<std::pair<std::string, std::string>> StringMap(const YamlNode* node);
  // The node when it is a mapping, null when absent or null; a fault otherwise.
  const YamlNode* Mapping(const YamlNode* node);
  // The items of a sequence; empty when absent or null; a fault otherwise.
  const std::vector<YamlNode>& Sequence(const YamlNode* node);

  bool ok() const { return status_.has_value(); }
  base::Status status() const { return status_; }

 private:
  void Mismatch(const YamlNode& node, std::string_view want);
  base::Status status_;
};

}  // namespace velmora::workflows
