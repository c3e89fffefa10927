/*
 * Runs ParseSkillInvocation over a table of prompts and compares each result, the absent ones
 * included, with the expected value.
 */
#include "runtime/contextplanner/skill_invocation.h"

#include <gtest/gtest.h>

namespace velmora::contextplanner {
namespace {

TEST(SkillInvocation, OnlyADollarNameEndedByASpaceIsASkill) {
  // `want` is compared as a whole optional, so a rejected prompt must give nullopt and not an
  // invocation with empty fields.
  struct Case {
    std::string prompt;
    std::optional<SkillInvocation> want;
  };
  // In "$review   spaced   rest  " the first space ends the name; the other two fall to the rest,
  // where trimming removes them but keeps the inner run.
  const std::vector<Case> cases = {
      {"$review check the parser", SkillInvocation{"review", "check the parser"}},
      {"  $review  ", SkillInvocation{"review", ""}},
      {"$review   spaced   rest  ", SkillInvocation{"review", "spaced   rest"}},
      // Only U+0020 ends the name: a tab or a line break stays inside it.
      {"$review\tnow please", SkillInvocation{"review\tnow", "please"}},
      {"$review\nline two", SkillInvocation{"review\nline", "two"}},
      {"$$double x", SkillInvocation{"$double", "x"}},
      {"$my.skill:v2 go", SkillInvocation{"my.skill:v2", "go"}},
      // Text that merely starts with "$" reaches the model.
      {"$PATH/bin is missing, why?", std::nullopt},
      {"$../../etc/passwd", std::nullopt},
      {"$a..b do", std::nullopt},
      {"$/abs", std::nullopt},
      {"$", std::nullopt},
      {"   $   ", std::nullopt},
      {"$ review this", std::nullopt},
      {"$\t", std::nullopt},
      {"why does $HOME differ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The prompt is printed on failure because the rows share this one line.
    EXPECT_EQ(ParseSkillInvocation(c.prompt), c.want) << "prompt: " << c.prompt;
  }
}

}  // namespace
}  // namespace velmora::contextplanner
