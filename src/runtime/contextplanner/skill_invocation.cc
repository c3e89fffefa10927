#include "runtime/contextplanner/skill_invocation.h"

#include "base/strings.h"

namespace velmora::contextplanner {

std::optional<SkillInvocation> ParseSkillInvocation(std::string_view prompt) {
  std::string_view text = base::TrimSpace(prompt);
  if (!text.starts_with('$')) return std::nullopt;
  const size_t space = text.find(' ');
  std::string_view head = text.substr(0, space);
  head.remove_prefix(1);  // the "$"
  SkillInvocation out{.name = base::Trimmed(head)};
  if (space != std::string_view::npos) out.rest = base::Trimmed(text.substr(space + 1));
  // A path-like name would let the skill lookup leave the skill folders.
  if (out.name.empty() || out.name.find('/') != std::string::npos ||
      out.name.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velmora::contextplanner
