// The system prompt of a direct-model turn: the user's additions appended to
// the template, and the template rendered with the turn's tools, loaded
// skill, workspace and local time.
//
//   std::string t = AppendDirectLLMSystemPromptUserInstructions(builtin, user_text);
//   std::string prompt = RenderDirectLLMSystemPromptTemplate(
//       t, LocalTimeOf(std::chrono::system_clock::now()), chat_id, ws_name, project, path,
//       tools, skill);
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::contextplanner {

// One tool as the prompt describes it.
struct DirectLLMToolPrompt {
  std::string name;
  std::string snippet;
  std::vector<std::string> guidelines;
};

// The skill whose instructions this turn carries.
struct DirectLLMSkillPrompt {
  std::string name;
  std::string path;
  std::string content;
};

// A wall-clock reading in one time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::string zone_abbreviation;  // "CET", "UTC"
  int utc_offset_seconds = 0;
};

// `t` in the process's local time zone.
LocalTime LocalTimeOf(std::chrono::system_clock::time_point t);

// Addresses the prompt points the model at. A line whose address is empty is
// left out rather than sending the model a dangling reference.
struct PromptLinks {
  std::string feedback_web_site;
  std::string feedback_email;
  std::string feedback_community_chat;
  std::string find_skills_page;   // the "find-skills" page of the skills registry
  std::string find_skills_raw;    // that skill's raw SKILL.md
  std::string agent_skills_spec;  // the public agent-skills format
};

// The fixed line that asks for a thread title on the first turn.
inline constexpr std::string_view kTitleInstruction =
    "MUST: On the first turn of a new thread/chat/session, call `set_thread_title` before other "
    "work when the tool is available. Set a concise 3-8 word title derived only from the user's "
    "current request. Never use runtime instructions, tool metadata, thread IDs, or prior-context "
    "markup as title text.";

// `template_text` unchanged when `user_text` is blank; otherwise the template
// without trailing newlines, "\n\nUser additional instructions:\n", the
// trimmed user text and "\n".
std::string AppendDirectLLMSystemPromptUserInstructions(std::string_view template_text,
                                                        std::string_view user_text);

// Fills the placeholders in one left-to-right pass (inserted values are not
// scanned again), drops the constant-instructions marker, puts the title
// instruction on top and, for a non-empty chat id, the thread-tools line
// above that. Ends with exactly one newline. Never fails.
std::string RenderDirectLLMSystemPromptTemplate(
    std::string_view template_text, const LocalTime& now, std::string_view chat_id,
    std::string_view workspace_name, std::string_view project_name, std::string_view workspace_path,
    const std::vector<DirectLLMToolPrompt>& tools, const std::optional<DirectLLMSkillPrompt>& skill,
    const PromptLinks& links = {});
// The same at `now`; a zero time point means the current time.
std::string RenderDirectLLMSystemPromptTemplate(
    std::string_view template_text, std::chrono::system_clock::time_point now,
    std::string_view chat_id, std::string_view workspace_name, std::string_view project_name,
    std::string_view workspace_path, const std::vector<DirectLLMToolPrompt>& tools,
    const std::optional<DirectLLMSkillPrompt>& skill, const PromptLinks& links = {});

// The title-instruction rule: the instruction on top of `text`, once.
std::string injectTitleInstruction(std::string_view text);

}  // namespace velmora::contextplanner
