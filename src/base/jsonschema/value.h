// A JSON value that keeps every number exactly as written.
//
// Payloads and schemas are compared as exact decimals, so a number is kept as
// its lexeme ("1.50", "12345678901234567890") and never passes through
// `double`. Objects hold their members sorted by the bytes of their names,
// one member per name (the last duplicate wins when reading), which is also
// the order in which Dump writes them.
//
//   VM_ASSIGN_OR_RETURN(jsonschema::Value v, jsonschema::ParseFirstValue(bytes));
//   if (const jsonschema::Value* n = v.Find("count"); n && n->is_number()) ...
//   std::string normal = jsonschema::Dump(v);   // compact, sorted, escaped
//
// Reading goes through nlohmann-json's SAX interface, bounded in nesting,
// bytes, values and number length, and builds the tree without recursion, so
// a hostile text is refused before it costs stack or much memory.
//
// Thread-safety: a Value is a plain value type; a const Value may be read by
// any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::jsonschema {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // sorted by name bytes, names unique

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // `lexeme` must be a JSON number text ("-1.5e3"); IsNumberLexeme checks one.
  static Value Number(std::string lexeme);
  static Value Integer(long long n);
  static Value String(std::string s);
  static Value MakeArray(Array items = {});
  // Members are sorted by name; for a repeated name the last one is kept.
  static Value MakeObject(std::vector<std::pair<std::string, Value>> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return bool_; }
  // The number's lexeme as written, for a number; the text, for a string.
  const std::string& text() const { return text_; }
  const Array& array() const { return items_; }
  Array& array() { return items_; }
  const Object& object() const { return members_; }
  // Members whose values may be changed in place; renaming one would break
  // the order, so names are for reading only (use Set and Erase instead).
  Object& object() { return members_; }

  // The member named `name` of an object, or null when absent or not an object.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name) {
    return const_cast<Value*>(static_cast<const Value&>(*this).Find(name));
  }
  // Sets (adds or replaces) a member, keeping the order; a null value becomes
  // an empty object first, any other non-object is left alone.
  void Set(std::string name, Value v);
  // Removes a member when present; returns whether it was.
  bool Erase(std::string_view name);

  // JSON equality: numbers by exact decimal value (1 == 1.0 == 10e-1), objects
  // by their members whatever the order, arrays element by element; a boolean
  // never equals a number.
  friend bool operator==(const Value& a, const Value& b);

  // "null", "boolean", "number" (also for integers), "string", "array", "object".
  static const char* KindName(Kind k);

 private:
  friend struct ValueAccess;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  Array items_;
  Object members_;
};

struct Value::Member {
  std::string name;
  Value value;
};

// True when `s` is a number text by the JSON grammar.
bool IsNumberLexeme(std::string_view s);

// Bounds on a text to read. The depth counts open arrays and objects: a text
// nested deeper than `max_depth` is refused with ErrTooDeep as soon as the
// reader gets there. `max_values` counts values plus member names.
struct ParseLimits {
  int max_depth = 128;
  std::size_t max_bytes = std::size_t{16} << 20;
  std::size_t max_values = std::size_t{1} << 20;
  std::size_t max_number_length = 1024;
};

// In the chain of a parse error whose text nests deeper than the limit, so a
// caller can answer with its own message ("artifact data is nested too deeply").
extern const base::Error ErrTooDeep;

// The one JSON value of `text`; anything but white space after it is an error.
// Errors read "invalid JSON: ..." (syntax, ill-formed UTF-8, or a bound).
base::Result<Value> Parse(std::string_view text, const ParseLimits& limits = {});
// The first complete JSON value of `text`; what follows it is not read.
base::Result<Value> ParseFirstValue(std::string_view text, const ParseLimits& limits = {});

// Compact JSON: no white space, members in their (sorted) order, numbers as
// their lexemes, strings escaped as base::DumpJSON escapes them.
std::string Dump(const Value& v);

}  // namespace velmora::jsonschema
