// Recognises a prompt that asks for a skill: "$" and the skill's name, then
// what the user wants done with it.
//
//   if (auto inv = ParseSkillInvocation("$review check the parser")) {
//     // inv->name == "review", inv->rest == "check the parser"
//   }
//
// Only a space (U+0020) ends the name, and a name holding "/" or ".." is no
// skill, so ordinary text such as "$PATH/bin is missing" stays a prompt.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::contextplanner {

struct SkillInvocation {
  std::string name;  // without its "$", trimmed; never empty
  std::string rest;  // the rest of the prompt, trimmed; may be empty
  bool operator==(const SkillInvocation&) const = default;
};

// The invocation `prompt` makes, or none when it makes none.
std::optional<SkillInvocation> ParseSkillInvocation(std::string_view prompt);

}  // namespace velmora::contextplanner
