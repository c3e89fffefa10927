/*
 * Checks and cleans a label as decoded code points, then encodes the result once and derives the
 * lower-case form from that text.
 */
#include "persistence/chat_tag_repository.h"

#include <cstddef>

#include "base/unicode.h"

namespace velmora::persistence {
namespace {

constexpr size_t kMaxLabelCodePoints = 48;

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::u32string_view trimCodePoints(std::u32string_view v) {
  while (!v.empty() && base::IsUnicodeWhiteSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && base::IsUnicodeWhiteSpace(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

base::Result<ChatTagLabel> NormalizeChatTagLabel(std::string_view label) {
  auto cps = base::DecodeUTF8(label);
  if (!cps) return base::Fail(ErrChatTagLabelInvalid);
  // Runs before trimming, which would otherwise drop a tab or line break at either end and let the
  // label through.
  for (char32_t c : *cps) {
    if (isControl(c)) return base::Fail(ErrChatTagLabelInvalid);
  }
  std::u32string_view s = trimCodePoints(*cps);
  // "##bug" keeps its second "#", while "# " ends up empty and is refused below.
  if (!s.empty() && s.front() == U'#') s = trimCodePoints(s.substr(1));

  std::u32string display;
  bool in_space = false;
  for (char32_t c : s) {
    if (base::IsUnicodeWhiteSpace(c)) {
      in_space = true;
      continue;
    }
    // A pending space is written only before a further character, so a run becomes one space and
    // none can trail.
    if (in_space && !display.empty()) display.push_back(U' ');
    in_space = false;
    display.push_back(c);
  }
  if (display.empty() || display.size() > kMaxLabelCodePoints) {
    return base::Fail(ErrChatTagLabelInvalid);
  }
  std::string shown = base::EncodeUTF8(display);
  return ChatTagLabel{shown, base::ToLowerUnicode(shown)};
}

}  // namespace velmora::persistence
