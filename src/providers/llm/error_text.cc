/*
 * Walks the text from the front, through method word, opening quote, closing quote and separator,
 * and hands back the whole input as soon as one piece does not fit.
 */
#include "providers/llm/error_text.h"

#include <array>

namespace velmora::llm {

std::string_view ClassifiedErrorText(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kMethods = {
      "Get ", "Post ", "Put ", "Patch ", "Delete ", "Head ", "Options "};
  for (std::string_view m : kMethods) {
    if (!text.starts_with(m)) continue;
    std::string_view rest = text.substr(m.size());
    if (!rest.starts_with('"')) return text;
    // The URL is quoted with backslash escapes.
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        // Steps over the escaped character too, so an escaped quote inside the URL does not end
        // it.
        ++i;
        continue;
      }
      if (rest[i] != '"') continue;
      std::string_view after = rest.substr(i + 1);
      if (!after.starts_with(": ")) return text;
      return after.substr(2);
    }
    return text;
  }
  return text;
}

}  // namespace velmora::llm
