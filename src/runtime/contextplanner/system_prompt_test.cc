/*
 * Checks the rendered system prompt and the joining of history with the current request. Most
 * prompt tests go through one helper that fixes the clock reading, so dates and times can be
 * compared literally. Where the layout matters, whole strings are compared; for long sections the
 * tests search for fragments that span the joints between lines, which also pins down their order.
 * The request-plan cases use a small attachment type of their own.
 */
#include "runtime/contextplanner/system_prompt.h"

#include <gtest/gtest.h>

#include "runtime/contextplanner/request_plan.h"

namespace velmora::contextplanner {
namespace {

// The single-digit month, day, hour, minute and second make missing zero padding visible.
const LocalTime kAt{.year = 2026,
                    .month = 3,
                    .day = 7,
                    .hour = 9,
                    .minute = 5,
                    .second = 4,
                    .zone_abbreviation = "CET",
                    .utc_offset_seconds = 3600};

// Written out in full instead of being built from the renderer's constant, so a change of the
// wording or spacing there fails the test.
const std::string kThreadLine =
    "Velmora thread tools are available through the offered tool definitions. Current thread id: "
    "chat_1. Use read_thread (optionally with page.nextCursor) to read this thread's history, "
    "current tags, or another thread you own.";

// Project name and workspace path are always passed empty here, so their placeholders show the
// fallback texts. Pass an empty `chat` to leave out the thread line.
std::string Render(std::string_view tmpl, std::string_view chat = "chat_1",
                   const std::vector<DirectLLMToolPrompt>& tools = {},
                   std::optional<DirectLLMSkillPrompt> skill = std::nullopt,
                   std::string_view ws = "", const PromptLinks& links = {}) {
  return RenderDirectLLMSystemPromptTemplate(tmpl, kAt, chat, ws, "", "", tools, skill, links);
}

TEST(SystemPrompt, PlaceholdersWithoutTools) {
  // The template starts with the marker and ends in three newlines, so one comparison covers its
  // removal, the trimming around it and the single final newline. The five tool and skill
  // placeholders all come out empty, leaving "||||", and the unknown {{OTHER}} survives.
  const std::string tmpl =
      "{{VELMORA_CONSTANT_INSTRUCTIONS}}\n\nBody\n{{TOOLS_AND_GUIDELINES}}|{{AVAILABLE_TOOLS}}|"
      "{{TOOL_GUIDELINES}}|{{LOADED_SKILL}}|{{SKILLS_GUIDANCE}}\n"
      "ws={{ACTIVE_WORKSPACE_NAME}} proj={{ACTIVE_WORKSPACE_PROJECT_NAME}} "
      "cwd={{CURRENT_WORKING_DIRECTORY}}\n"
      "{{CURRENT_DATE}} {{CURRENT_TIME}} {{CURRENT_TIME_ZONE}} / {{CURRENT_DATETIME}} "
      "{{OTHER}}\n\n\n";
  EXPECT_EQ(Render(tmpl), kThreadLine + "\n\n" + std::string(kTitleInstruction) +
                              "\n\nBody\n||||\nws=(unknown) proj=(unknown) "
                              "cwd=(no resolved workspace)\n"
                              "2026-03-07 09:05:04 CET +01:00 / 2026-03-07 09:05:04 CET +01:00 "
                              "{{OTHER}}\n");
  // Without a chat id the title instruction comes first.
  EXPECT_EQ(Render("x", ""), std::string(kTitleInstruction) + "\n\nx\n");
  LocalTime west = kAt;
  west.zone_abbreviation = "NST";
  // 3 h 30 min west is -12600 seconds. A negative offset with a half hour checks that the sign
  // appears once and the minutes stay positive.
  west.utc_offset_seconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(RenderDirectLLMSystemPromptTemplate("{{CURRENT_TIME_ZONE}}", west, "", "", "", "", {},
                                                std::nullopt),
            std::string(kTitleInstruction) + "\n\nNST -03:30\n");
}

TEST(SystemPrompt, InsertedValuesAreNotScannedAgain) {
  // The workspace name itself contains placeholders. It must arrive trimmed but with its braces
  // intact.
  std::string got = Render("[{{ACTIVE_WORKSPACE_NAME}}]", "", {}, std::nullopt,
                           "  {{CURRENT_DATE}}{{AVAILABLE_TOOLS}}  ");
  EXPECT_NE(got.find("[{{CURRENT_DATE}}{{AVAILABLE_TOOLS}}]"), std::string::npos) << got;
}

TEST(SystemPrompt, ToolsGuidelinesAndSkills) {
  // Of these four entries two remain: the second repeats a name that is already taken once the
  // first is trimmed, and the third has a blank snippet. "Shared rule." belongs to both remaining
  // tools and must be listed once.
  std::vector<DirectLLMToolPrompt> tools = {
      {" read_file ", " Read a file ", {" Read before editing. ", "", "Shared rule."}},
      {"read_file", "duplicate entry", {"Never listed."}},
      {"blank_snippet", "  ", {"Never listed either."}},
      {"execute_command", "Run a command", {"Shared rule.", "Quote paths."}},
  };
  PromptLinks links{.feedback_web_site = "https://example.test",
                    .feedback_email = "hello@example.test",
                    .feedback_community_chat = "https://chat.example.test",
                    .find_skills_page = "https://skills.example.test/find-skills",
                    .find_skills_raw = "https://src.example.test/find-skills/SKILL.md",
                    .agent_skills_spec = "https://spec.example.test"};
  std::string got = Render("{{AVAILABLE_TOOLS}}\n--\n{{TOOL_GUIDELINES}}\n--\n{{SKILLS_GUIDANCE}}",
                           "", tools, std::nullopt, "", links);
  // Running on to the "--" separator shows that nothing follows the two tools in the list.
  EXPECT_NE(got.find("- read_file: Read a file\n- execute_command: Run a command\n--\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("duplicate entry"), std::string::npos);
  EXPECT_EQ(got.find("Never listed"), std::string::npos);
  EXPECT_NE(got.find("- Use list_files before guessing paths when that tool is available.\n"),
            std::string::npos);
  // This one fragment fixes the order: the feedback line with its ", or " before the last channel,
  // then the tool guidelines in order of first appearance without the blank one, then the skills
  // section.
  EXPECT_NE(got.find("share feedback at https://example.test, hello@example.test, or "
                     "https://chat.example.test.\n- Read before editing.\n- Shared rule.\n"
                     "- Quote paths.\n--\nSkills:\n- For skill discovery"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("https://src.example.test/find-skills/SKILL.md"), std::string::npos);
  EXPECT_NE(got.find("npx --yes skills@1.4.1 add <owner/repo@skill> --agent universal -y."),
            std::string::npos);

  // The combined section, and no skills block without execute_command.
  std::string section = Render("{{TOOLS_AND_GUIDELINES}}\n{{SKILLS_GUIDANCE}}end", "",
                               {{"read_file", "Read a file", {}}});
  // The trailing "- Use " shows that the fixed guidelines follow their heading directly.
  EXPECT_NE(section.find("Available tools:\n- read_file: Read a file\n\nGuidelines:\n- Use "),
            std::string::npos);
  EXPECT_EQ(section.find("Skills:"), std::string::npos);
  // No configured links: the lines that need them are left out.
  std::string bare =
      Render("{{TOOL_GUIDELINES}}\n{{SKILLS_GUIDANCE}}", "", {{"execute_command", "Run", {}}});
  EXPECT_EQ(bare.find("share feedback"), std::string::npos);
  EXPECT_EQ(bare.find("For skill discovery"), std::string::npos);
  // The project-local line needs no address, so it moves up to follow the heading when the
  // discovery line is absent.
  EXPECT_NE(bare.find("Skills:\n- Prefer project-local skills"), std::string::npos) << bare;
}

TEST(SystemPrompt, LoadedSkillBlock) {
  // The brackets around the placeholder make an empty block visible as "[]" and show the newline
  // that ends a filled one.
  struct Case {
    std::optional<DirectLLMSkillPrompt> skill;
    std::string want;
  } cases[] = {
      {std::nullopt, "[]"},
      {DirectLLMSkillPrompt{" ", " ", " "}, "[]"},
      {DirectLLMSkillPrompt{" pdf ", " /s/pdf/SKILL.md ", " Do it. "},
       "[Loaded skill `$pdf` from `/s/pdf/SKILL.md`.\nFollow these instructions when relevant:\n\n"
       "Do it.\n]"},
      {DirectLLMSkillPrompt{"pdf", "", "Do it."},
       "[Loaded skill `$pdf`.\nFollow these instructions when relevant:\n\nDo it.\n]"},
  };
  for (const auto& c : cases) {
    std::string got = Render("[{{LOADED_SKILL}}]", "", {}, c.skill);
    // Compares the whole prompt, so stray text around the block would fail as well.
    EXPECT_EQ(got, std::string(kTitleInstruction) + "\n\n" + c.want + "\n");
  }
}

TEST(SystemPrompt, TitleInstructionAndUserAdditions) {
  const std::string i(kTitleInstruction);
  // Blank text, the instruction alone, the instruction followed by more text, and text without it:
  // the middle two must not receive a second copy.
  EXPECT_EQ(injectTitleInstruction("  \n"), i + "\n");
  EXPECT_EQ(injectTitleInstruction(i + "\n\n"), i + "\n");
  EXPECT_EQ(injectTitleInstruction(i + "\nrest\n\n"), i + "\nrest\n");
  EXPECT_EQ(injectTitleInstruction(" body "), i + "\n\nbody\n");

  // Blank additions return the template untouched, its trailing newline included. In the next
  // check the template's two newlines are stripped and the separator supplies its own.
  EXPECT_EQ(AppendDirectLLMSystemPromptUserInstructions("T\n", " \n\t"), "T\n");
  EXPECT_EQ(AppendDirectLLMSystemPromptUserInstructions("T\n\n", "  Be brief. {{CURRENT_DATE}}\n"),
            "T\n\nUser additional instructions:\nBe brief. {{CURRENT_DATE}}\n");
  // Placeholders in the user's additions are replaced too.
  std::string t = AppendDirectLLMSystemPromptUserInstructions("T", "Today {{CURRENT_DATE}}");
  // Works because the additions are part of the template by the time it is rendered.
  EXPECT_NE(Render(t).find("User additional instructions:\nToday 2026-03-07\n"), std::string::npos);
}

TEST(SystemPrompt, LocalTimeOfUsesTheProcessZone) {
  // 86400 * 365 seconds after the epoch is midnight UTC on 1 January 1971. Zones west of UTC still
  // read 31 December 1970, so the year is checked as at least 1970.
  auto t = std::chrono::system_clock::from_time_t(86400 * 365);
  LocalTime lt = LocalTimeOf(t);
  EXPECT_GE(lt.year, 1970);
  EXPECT_FALSE(lt.zone_abbreviation.empty());
  // A zero time means now: the output has a current year in it.
  std::string now = RenderDirectLLMSystemPromptTemplate("{{CURRENT_DATE}}",
                                                        std::chrono::system_clock::time_point{}, "",
                                                        "", "", "", {}, std::nullopt);
  EXPECT_EQ(now.find("1970-"), std::string::npos);
}

// Message's defaulted comparison compares the attachment vectors, so the type needs an equality of
// its own.
struct Att {
  std::string name;
  bool operator==(const Att&) const = default;
};

TEST(RequestPlan, BuildWithCurrentRequest) {
  using M = Message<Att>;
  // The attachment tells the request apart from a history message with the same role and text. In
  // the fallback case the expected message has no attachment, so the stored message must be the
  // one that is kept.
  const M req{"user", "do it", {{"a.png"}}};
  struct Case {
    const char* name;
    std::vector<M> history;
    std::string match;
    std::vector<M> want;
  } cases[] = {
      {"empty history", {}, "", {req}},
      {"history already ends with the request",
       {{"user", "hi"}, {"user", "stored"}},
       "stored",
       {{"user", "hi"}, {"user", "stored"}}},
      {"info messages skipped, also at the end",
       {{"user", "stored"}, {"info", "note"}},
       "stored",
       {{"user", "stored"}}},
      {"match falls back to the request content", {{"user", "do it"}}, "", {{"user", "do it"}}},
      // An assistant's "Yes" followed by the user's "Yes" is a new request.
      {"same text of another role appends",
       {{"assistant", "do it"}},
       "",
       {{"assistant", "do it"}, req}},
      {"different content appends",
       {{"assistant", "done"}},
       "stored",
       {{"assistant", "done"}, req}},
      {"only info", {{"info", "stored"}}, "stored", {req}},
  };
  // `match` stands for the stored content; an empty one makes the request's own content the key.
  // In "only info" the note equals the key, yet the request is appended, since skipped messages
  // take no part in the comparison.
  for (const auto& c : cases) {
    auto plan = BuildWithCurrentRequest(BuildInput<Att>{
        .history = c.history, .current_request = req, .current_request_match_content = c.match});
    EXPECT_EQ(plan.messages, c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmora::contextplanner
