/*
 * Keeps all fields in one flat vector and finds them by a linear scan that folds ASCII case, which
 * is what preserves both insertion order and repeated names. The token checks at the top stand
 * apart: the Headers methods do not call them and store names and values as given.
 */
#include "base/http/headers.h"

#include <algorithm>

namespace velmora::http {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  constexpr std::string_view kDelimiters = "()<>@,;:\\\"/[]?={}";
  return kDelimiters.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

namespace {
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  // A missing field and one with an empty value look the same here; Has tells them apart.
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFoldASCII(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Writing into the first match keeps its position and its spelling of the name; later matches
  // are then squeezed out. With Vary, Content-Type, vary stored, Set on VARY leaves Vary,
  // Content-Type.
  first->second = std::string(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return EqualFoldASCII(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Both strings are built before the vector grows, so views into an existing field are still
  // valid when copied.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

}  // namespace velmora::http
