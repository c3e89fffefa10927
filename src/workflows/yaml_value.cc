/*
 * Turns a YAML text into a YamlNode tree, and such a tree into JSON values or record fields.
 * ParseYAML checks the size, then the nesting, and only then lets yaml-cpp load the text, because
 * that parser recurses; Converter walks the loaded document, resolves its scalars and refuses
 * repeated keys and excess nodes. YamlToJSON and YamlReader work on the finished tree. The first
 * stops at the first fault; the second records it and goes on with empty values, so its caller has
 * to look at status() once the fields are read.
 */
#include "workflows/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::workflows {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// An upper bound of the collection nesting yaml-cpp would build from `text`,
// found without recursion, so a hostile text is refused before the
// recursive parser sees it. Flow brackets count outside quoted scalars and
// comments; a block line counts two levels per open indentation (a mapping
// and a sequence written at its key's indentation) plus its compact
// indicators ("- - x", "? ", "- k: v"). Returns as soon as the bound passes
// `limit`.
int NestingBound(std::string_view text, int limit) {
  int flow = 0;
  int block = 0;
  int worst = 0;
  std::vector<int> indents;
  char quote = 0;      // the open quote character, or 0
  int scalar_at = -1;  // indentation above which lines belong to a block scalar
  std::size_t pos = 0;
  // Without a further newline eol is the text's size, so pos ends one past it and the loop stops;
  // an empty text still makes one pass.
  while (pos <= text.size() && worst <= limit) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    int indent = 0;
    while (indent < static_cast<int>(line.size()) && line[indent] == ' ') ++indent;
    std::string_view rest = line.substr(indent);
    std::size_t i = indent;
    // A line that starts inside an open quote or flow collection has no block structure of its
    // own, so `block` keeps its last count.
    if (quote == 0 && flow == 0) {
      if (scalar_at >= 0) {
        // Blank lines never end a block scalar. With scalar_at 2, lines indented by 3 or more are
        // its text, and the first other line at 2 or less is read as structure again.
        if (base::TrimSpace(rest).empty() || indent > scalar_at) continue;
        scalar_at = -1;
      }
      if (rest.empty() || rest.front() == '#') continue;
      // A document marker closes every open block collection. Skipping its three characters keeps
      // "---" from being read as content.
      if (indent == 0 && (rest.starts_with("---") || rest.starts_with("..."))) {
        indents.clear();
        i += 3;
      }
      while (!indents.empty() && indents.back() > indent) indents.pop_back();
      // Siblings share one entry, so the stack stays strictly increasing. Lines indented 0, 2, 4
      // and then 2 leave {0, 2}, which makes `block` 4.
      if (indents.empty() || indents.back() < indent) indents.push_back(indent);
      block = 2 * static_cast<int>(indents.size());
      // Compact indicators at the start of the line.
      while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) ++i;
        // An indicator counts only before a blank or the line's end, so "-5" is a scalar. "- - x"
        // at indentation 0 gives 2 + 2 = 4 levels.
        if (i < line.size() && (line[i] == '-' || line[i] == '?' || line[i] == ':') &&
            (i + 1 == line.size() || IsSpace(line[i + 1]))) {
          ++block;
          ++i;
          continue;
        }
        break;
      }
      // A key on the line opens one more mapping in a compact entry.
      if (line.find(": ", i) != std::string_view::npos || line.ends_with(':')) ++block;
      worst = std::max(worst, block);
    }
    bool token_start = true;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quote == '"') {
        if (c == '\\') {
          // The escaped character is skipped, so \" does not close the quote. A backslash at the
          // line's end leaves the quote open for the next line.
          ++i;
        } else if (c == '"') {
          quote = 0;
          token_start = false;
        }
        continue;
      }
      if (quote == '\'') {
        // A doubled '' inside single quotes stands for one quote character and does not close the
        // scalar.
        if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else if (c == '\'') {
          quote = 0;
          token_start = false;
        }
        continue;
      }
      if (c == '#' && (i == 0 || IsSpace(line[i - 1]))) break;
      // A quote opens a scalar only where a token can start; the apostrophe in "it's" is plain
      // text and must not hide the brackets after it.
      if ((c == '"' || c == '\'') && token_start) {
        quote = c;
        continue;
      }
      if (c == '[' || c == '{') {
        ++flow;
        // Flow levels add to the block levels around them: "a: [[1]]" has block 3 (2 for the
        // indentation, 1 for the key) and reaches 3 + 2 = 5.
        worst = std::max(worst, block + flow);
        if (worst > limit) return worst;
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      } else if (flow == 0 && (c == '|' || c == '>') && token_start) {
        // A block scalar: the lines indented past this one are its text.
        std::string_view tail = base::TrimSpace(line.substr(i + 1));
        // After the "|" or ">" only indentation and chomping marks, as in "|2-", or a comment may
        // follow; with other text the character is ordinary content.
        if (tail.empty() || tail.find_first_not_of("+-0123456789") == std::string_view::npos ||
            tail.front() == '#' || tail.find(" #") != std::string_view::npos) {
          scalar_at = indent;
          break;
        }
      }
      token_start = IsSpace(c) || c == '[' || c == '{' || c == ',' || c == ':' || c == '-' ||
                    c == '?' || (c == ' ');
    }
  }
  return worst;
}

// `digits` (in `base`) as a decimal text.
std::string ToDecimal(std::string_view digits, int base) {
  // Works digit by digit on decimal text, so a number of any length converts without overflow.
  // "ff" in base 16 goes "0", "15", then 15 * 16 + 15 = "255". The caller must have checked the
  // digits.
  std::string out = "0";
  for (char c : digits) {
    int d = IsDigit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    int carry = d;
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      int v = (*it - '0') * base + carry;
      *it = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    // The carry can have two digits: "9f" in base 16 computes 9 * 16 + 15 = 159, which writes 9
    // and leaves 15 to put in front.
    while (carry > 0) {
      out.insert(out.begin(), static_cast<char>('0' + carry % 10));
      carry /= 10;
    }
  }
  auto nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty text fails, so a bare "0x" or "0o" is no number and ends up as a string.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The core schema's reading of a plain scalar; `special` is set for a float
// that JSON cannot hold.
jsonschema::Value ResolvePlain(const std::string& s, bool& special) {
  // Only these exact spellings count: "nUll", "yes" and "on" stay strings.
  static const char* const kNull[] = {"", "~", "null", "Null", "NULL"};
  static const char* const kTrue[] = {"true", "True", "TRUE"};
  static const char* const kFalse[] = {"false", "False", "FALSE"};
  for (const char* n : kNull) {
    if (s == n) return jsonschema::Value::Null();
  }
  for (const char* t : kTrue) {
    if (s == t) return jsonschema::Value::Bool(true);
  }
  for (const char* f : kFalse) {
    if (s == f) return jsonschema::Value::Bool(false);
  }
  std::string_view v = s;
  // Tested before the sign is removed, so "-0x1f" stays a string. "0o17" gives 15, while "017"
  // falls through to the decimal rule and gives 17.
  if (v.starts_with("0o") && AllOf(v.substr(2), IsOct)) {
    return jsonschema::Value::Number(ToDecimal(v.substr(2), 8));
  }
  if (v.starts_with("0x") && AllOf(v.substr(2), IsHex)) {
    return jsonschema::Value::Number(ToDecimal(v.substr(2), 16));
  }
  std::string sign;
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    // A leading plus is dropped because JSON numbers cannot carry one: "+12" becomes "12".
    if (v.front() == '-') sign = "-";
    v.remove_prefix(1);
  }
  // Infinity may have a sign but .nan may not. An empty `sign` also covers a removed plus, so the
  // sizes are compared to turn "+.nan" away.
  if (v == ".inf" || v == ".Inf" || v == ".INF" ||
      (sign.empty() && s.size() == v.size() && (v == ".nan" || v == ".NaN" || v == ".NAN"))) {
    special = true;
    return jsonschema::Value::String(s);
  }
  // [0-9]+ | [0-9]* . [0-9]* with a digit somewhere, then an optional exponent.
  std::size_t i = 0;
  while (i < v.size() && IsDigit(v[i])) ++i;
  std::string_view whole = v.substr(0, i);
  std::string_view frac;
  bool dot = false;
  if (i < v.size() && v[i] == '.') {
    dot = true;
    std::size_t f = ++i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    frac = v.substr(f, i - f);
  }
  // No digit on either side of the point, as in ".", "-" or any word: the text is returned whole,
  // sign included.
  if (whole.empty() && frac.empty()) return jsonschema::Value::String(s);
  std::string_view exp;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    std::size_t e = i++;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t d = i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    // An exponent needs digits, so "1e" and "1e+" are strings.
    if (i == d) return jsonschema::Value::String(s);
    exp = v.substr(e, i - e);
  }
  // Whatever follows the number makes the whole scalar a string, such as "1.2.3" or "2024-01-01".
  if (i != v.size()) return jsonschema::Value::String(s);
  if (!dot && exp.empty()) {
    auto nz = whole.find_first_not_of('0');
    return jsonschema::Value::Number(
        sign + std::string(nz == std::string_view::npos ? "0" : whole.substr(nz)));
  }
  // JSON wants a digit before the point and none of its numbers end in one: "-.50" becomes "-0.50"
  // and "1." becomes "1". The digits are copied as text, so no precision is lost here.
  auto nz = whole.find_first_not_of('0');
  std::string lexeme = sign + std::string(nz == std::string_view::npos ? "0" : whole.substr(nz));
  if (!frac.empty()) lexeme += "." + std::string(frac);
  lexeme += exp;
  return jsonschema::Value::Number(std::move(lexeme));
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Copies one loaded document into YamlNodes. nodes_ is never reset, so each document needs a
// Converter of its own.
class Converter {
 public:
  base::Status Convert(const YAML::Node& in, YamlNode& out, int depth) {
    // An alias is walked again wherever it is used, so a short text can expand to a huge tree;
    // counting visits rather than distinct nodes bounds that.
    if (++nodes_ > kMaxYAMLNodes) {
      return base::Fail(base::Errorf("yaml expands to more than {} nodes", kMaxYAMLNodes));
    }
    out.line = in.Mark().line + 1;
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = YamlNode::Kind::kNull;
        return base::Ok();
      case YAML::NodeType::Scalar:
        return Scalar(in, out);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    // NestingBound sees only the written nesting, while an alias can place a deep collection
    // inside another. The root has depth 0, so a collection at depth 63 is the last one accepted;
    // scalars have already returned and add no level.
    if (depth + 1 > kMaxYAMLDepth) {
      return base::Fail(
          base::Errorf("line {}: yaml is nested deeper than {} levels", out.line, kMaxYAMLDepth));
    }
    if (in.IsSequence()) {
      out.kind = YamlNode::Kind::kSequence;
      for (const YAML::Node& item : in) {
        // The reference stays valid during the recursion, since out.items grows again only after
        // the call returns.
        YamlNode& n = out.items.emplace_back();
        VM_RETURN_IF_ERROR(Convert(item, n, depth + 1));
      }
      return base::Ok();
    }
    out.kind = YamlNode::Kind::kMapping;
    std::map<std::string, int, std::less<>> seen;
    for (const auto& kv : in) {
      int line = kv.first.Mark().line + 1;
      if (!kv.first.IsScalar() && !kv.first.IsNull()) {
        return base::Fail(base::Errorf("line {}: mapping key must be a scalar", line));
      }
      // A null key becomes the empty string, so it clashes with a quoted empty key. Keys compare
      // by their text, so 1 and 0x1 are different keys.
      std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
      if (auto [it, fresh] = seen.emplace(key, line); !fresh) {
        return base::Fail(base::Errorf("line {}: mapping key {} already defined at line {}", line,
                                       base::Quote(key), it->second));
      }
      // The key counts as well: a mapping of n scalar pairs costs 1 + 2n nodes. The limit itself
      // is tested on entry to the next Convert.
      ++nodes_;
      YamlNode::Member& m = out.members.emplace_back();
      m.key = std::move(key);
      VM_RETURN_IF_ERROR(Convert(kv.second, m.value, depth + 1));
    }
    return base::Ok();
  }

 private:
  static base::Status Scalar(const YAML::Node& in, YamlNode& out) {
    out.kind = YamlNode::Kind::kScalar;
    out.text = in.Scalar();
    const std::string& tag = in.Tag();
    bool special = false;
    // yaml-cpp gives quoted and block scalars the tag "!", which is how "12" in quotes stays a
    // string while a bare 12 becomes a number.
    if (tag == "!" || tag == std::string(kCoreTag) + "str" || tag == "!!str") {
      out.value = jsonschema::Value::String(out.text);  // quoted, block or tagged string
    } else {
      out.value = ResolvePlain(out.text, special);
    }
    if (special) out.special_float = true;
    return base::Ok();
  }
  std::size_t nodes_ = 0;
};

}  // namespace

const YamlNode* YamlNode::Get(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  // Keys are unique, so the first match is the only one. The pointer refers into this node's
  // members and must not outlive them.
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const char* YamlNode::KindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kScalar:
      return "scalar";
    case Kind::kSequence:
      return "sequence";
    case Kind::kMapping:
      return "mapping";
  }
  return "null";
}

base::Result<YamlNode> ParseYAML(std::string_view text) {
  if (text.size() > kMaxYAMLBytes) {
    return base::Fail(base::Errorf("yaml is larger than {} bytes", kMaxYAMLBytes));
  }
  // Has to come before the load below, which recurses once per level and could exhaust the stack.
  if (NestingBound(text, kMaxYAMLDepth) > kMaxYAMLDepth) {
    return base::Fail(base::Errorf("yaml is nested deeper than {} levels", kMaxYAMLDepth));
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, the messages from 1.
    return base::Fail(
        base::Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  YamlNode out;
  try {
    Converter c;
    VM_RETURN_IF_ERROR(c.Convert(doc, out, 0));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.msg));
  }
  return out;
}

base::Result<jsonschema::Value> YamlToJSON(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::kNull:
      return jsonschema::Value::Null();
    case YamlNode::Kind::kScalar:
      // The float is refused only here, so a record that reads the same node through
      // YamlReader::String still gets ".inf" as text.
      if (node.special_float) {
        return base::Fail(
            base::Errorf("line {}: number {} has no JSON form", node.line, base::Quote(node.text)));
      }
      return node.value;
    case YamlNode::Kind::kSequence: {
      jsonschema::Value::Array items;
      for (const YamlNode& n : node.items) {
        VM_ASSIGN_OR_RETURN(jsonschema::Value v, YamlToJSON(n));
        items.push_back(std::move(v));
      }
      return jsonschema::Value::MakeArray(std::move(items));
    }
    case YamlNode::Kind::kMapping: {
      std::vector<std::pair<std::string, jsonschema::Value>> members;
      for (const YamlNode::Member& m : node.members) {
        VM_ASSIGN_OR_RETURN(jsonschema::Value v, YamlToJSON(m.value));
        members.emplace_back(m.key, std::move(v));
      }
      return jsonschema::Value::MakeObject(std::move(members));
    }
  }
  return jsonschema::Value::Null();
}

void YamlReader::Mismatch(const YamlNode& node, std::string_view want) {
  // Keeps the first fault; later ones are often mere consequences of it.
  if (!status_) return;
  status_ =
      base::Fail(base::Errorf("line {}: expected {}, got a {}", node.line, want, node.KindName()));
}

std::string YamlReader::String(const YamlNode* node) {
  if (!node || node->is_null()) return "";
  if (!node->is_scalar()) {
    Mismatch(*node, "a string");
    return "";
  }
  // The text as written, not the resolved value: 007 stays "007" and 1.10 keeps its zero.
  return node->text;
}

bool YamlReader::Bool(const YamlNode* node) {
  if (!node || node->is_null()) return false;
  // A quoted "true" was resolved as a string, so it is a fault here, as is a bare yes.
  if (!node->is_scalar() || !node->value.is_bool()) {
    Mismatch(*node, "a boolean");
    return false;
  }
  return node->value.bool_value();
}

std::vector<std::string> YamlReader::Strings(const YamlNode* node) {
  std::vector<std::string> out;
  // Every item yields an entry, so positions match the file: a null item gives "", and so does a
  // collection, which also records a fault.
  for (const YamlNode& item : Sequence(node)) out.push_back(String(&item));
  return out;
}

std::vector<std::pair<std::string, std::string>> YamlReader::StringMap(const YamlNode* node) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const YamlNode* m = Mapping(node)) {
    for (const YamlNode::Member& member : m->members) {
      out.emplace_back(member.key, String(&member.value));
    }
  }
  return out;
}

const YamlNode* YamlReader::Mapping(const YamlNode* node) {
  // Null is returned for an absent node and for a faulty one; only ok() tells them apart.
  if (!node || node->is_null()) return nullptr;
  if (!node->is_mapping()) {
    Mismatch(*node, "a mapping");
    return nullptr;
  }
  return node;
}

const std::vector<YamlNode>& YamlReader::Sequence(const YamlNode* node) {
  // Returned by reference, so the empty list has to outlive the call. The other result is the
  // node's own vector and lives only as long as the node.
  static const std::vector<YamlNode> kNone;
  if (!node || node->is_null()) return kNone;
  if (!node->is_sequence()) {
    Mismatch(*node, "a sequence");
    return kNone;
  }
  return node->items;
}

}  // namespace velmora::workflows
