// HTTP header fields as handlers see them.
//
// `Headers` keeps fields in the order they were added, looks names up without
// regard to ASCII case, and lets one name carry several values (as repeated
// header lines do on the wire).
//
//   http::Headers h;
//   h.Set("Content-Type", "application/json");
//   h.Add("Vary", "Origin");
//   h.Add("vary", "Accept");
//   h.Get("content-type");  // "application/json"
//   h.Values("Vary");       // {"Origin", "Accept"}
//   for (const auto& [name, value] : h) { ... }
//
// Thread-safety: not thread-safe; one thread at a time (like the request or
// response that owns it).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

// An HTTP token character (RFC 9110 "tchar"): visible ASCII but the
// delimiters ()<>@,;:\"/[]?={}. Header and cookie names, methods and media
// type parts are tokens.
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using value_type = Field;
  using const_iterator = std::vector<Field>::const_iterator;
  using iterator = const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value under `name`, or "" when there is none.
  std::string Get(std::string_view name) const;

  // Every value under `name`, in insertion order.
  std::vector<std::string> Values(std::string_view name) const;

  // True when at least one field is named `name`.
  bool Has(std::string_view name) const;

  // Replaces every value under `name` by `value`. The field keeps the place
  // of the first existing one; a new name goes at the end.
  void Set(std::string_view name, std::string_view value);

  // Appends one more value under `name`.
  void Add(std::string_view name, std::string_view value);

  // Removes every field named `name`.
  void Del(std::string_view name);

  // Iteration over (name, value) pairs in insertion order; names keep the
  // spelling they were added with.
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace velmora::http
