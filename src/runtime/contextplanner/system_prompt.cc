/*
 * Builds the text of the system prompt by filling named placeholders in a template. The tool list
 * is cleaned first, and the tool, guideline and skills sections are derived from that cleaned
 * list. The finished values go into one table, which a single left-to-right scan of the template
 * draws on. The title instruction and then the thread line are put in front of the result, in that
 * order. User additions have to be appended to the template before rendering if placeholders
 * inside them are to be filled.
 */
#include "runtime/contextplanner/system_prompt.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <set>

#include "base/strings.h"

namespace velmora::contextplanner {

namespace {

// The size must match the number of entries: with fewer, the remaining elements are empty views
// and show up as blank lines in the guidelines. Neighbouring literals without a comma form one
// entry, so a lost comma merges two guidelines and leaves such an empty slot.
constexpr std::array<std::string_view, 12> kFixedGuidelines = {
    "- Use list_files before guessing paths when that tool is available.",
    "- Use search_files for code discovery; use literal patterns when regex is unnecessary.",
    "- Use read_file to examine exact file contents before editing.",
    "- Use edit_file for precise changes to existing files.",
    "- When changing multiple separate locations in one file, prefer one edit_file call with "
    "multiple edits instead of several edit_file calls.",
    "- Use write_file only for new files or intentional complete rewrites.",
    "- Use execute_command for inspection and focused verification; prefer project-local "
    "test/check commands.",
    "- If the user asks for a worktree or branch, mention Velmora's worktree option first for the "
    "best experience; if they still want you to create it, clarify the target and proceed.",
    "- Be concise in your responses.",
    "- Show file paths clearly when working with files.",
    "- Name changed files and verification commands when relevant.",
    "- If verification is partial or impossible, say exactly what was and was not verified.",
};

// The trailing space matters, as "Current thread id: " is appended directly after it.
constexpr std::string_view kThreadToolsLine =
    "Velmora thread tools are available through the offered tool definitions. ";

// Strips '\n' alone; trailing spaces and tabs stay.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A value of nothing but whitespace counts as missing; any other value comes back trimmed.
std::string OrUnknown(std::string_view v, std::string_view fallback) {
  std::string t = base::Trimmed(v);
  return t.empty() ? std::string(fallback) : t;
}

// Gives the tools in the caller's order with trimmed fields, keeping the first usable entry of
// each name. The text builders below rely on this and do no trimming of tools themselves.
std::vector<DirectLLMToolPrompt> Normalise(const std::vector<DirectLLMToolPrompt>& tools) {
  std::vector<DirectLLMToolPrompt> out;
  std::set<std::string> seen;
  for (const auto& t : tools) {
    DirectLLMToolPrompt n{.name = base::Trimmed(t.name), .snippet = base::Trimmed(t.snippet)};
    // The name is recorded last, after both blank checks. An entry without a snippet is therefore
    // skipped without claiming its name, and a later complete entry of the same name is still
    // taken.
    if (n.name.empty() || n.snippet.empty() || !seen.insert(n.name).second) continue;
    for (const auto& g : t.guidelines) {
      std::string trimmed = base::Trimmed(g);
      if (!trimmed.empty()) n.guidelines.push_back(std::move(trimmed));
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Joins the channels that are set: one gives "a", two give "a, or b", three give "a, b, or c".
// With none set the result is empty and the caller drops the line.
std::string FeedbackLine(const PromptLinks& links) {
  std::vector<std::string> channels;
  for (const std::string* c :
       {&links.feedback_web_site, &links.feedback_email, &links.feedback_community_chat}) {
    std::string t = base::Trimmed(*c);
    if (!t.empty()) channels.push_back(std::move(t));
  }
  if (channels.empty()) return "";
  std::string joined = channels.front();
  for (size_t i = 1; i < channels.size(); ++i) {
    joined += (i + 1 == channels.size()) ? ", or " : ", ";
    joined += channels[i];
  }
  return "- When users are notably frustrated with Velmora or especially happy with it, mention "
         "that they can share feedback at " +
         joined + ".";
}

// Fixed lines come first, then the feedback line, then the tools' own guidelines in tool order.
// Without tools the text is empty, fixed lines included.
std::string GuidelinesText(const std::vector<DirectLLMToolPrompt>& tools,
                           const PromptLinks& links) {
  if (tools.empty()) return "";
  std::vector<std::string> lines(kFixedGuidelines.begin(), kFixedGuidelines.end());
  if (std::string feedback = FeedbackLine(links); !feedback.empty()) lines.push_back(feedback);
  // Covers the tools' guidelines among themselves, so a rule shared by two tools is listed once,
  // at its first place.
  std::set<std::string> seen;
  for (const auto& t : tools) {
    for (const auto& g : t.guidelines) {
      if (seen.insert(g).second) lines.push_back("- " + g);
    }
  }
  return base::JoinStrings(lines, "\n");
}

std::string ToolsText(const std::vector<DirectLLMToolPrompt>& tools) {
  std::vector<std::string> lines;
  for (const auto& t : tools) lines.push_back(fmt::format("- {}: {}", t.name, t.snippet));
  return base::JoinStrings(lines, "\n");
}

// A name or a content is enough to produce the block; a path alone is not. The block ends with its
// own newline, in addition to whatever follows the placeholder in the template.
std::string SkillBlock(const std::optional<DirectLLMSkillPrompt>& skill) {
  if (!skill) return "";
  std::string name = base::Trimmed(skill->name);
  std::string path = base::Trimmed(skill->path);
  std::string content = base::Trimmed(skill->content);
  if (name.empty() && content.empty()) return "";
  std::string out = "Loaded skill `$" + name + "`";
  if (!path.empty()) out += " from `" + path + "`";
  out += ".\nFollow these instructions when relevant:\n\n" + content + "\n";
  return out;
}

std::string SkillsGuidance(const PromptLinks& links) {
  std::vector<std::string> lines = {"Skills:"};
  std::string page = base::Trimmed(links.find_skills_page);
  std::string raw = base::Trimmed(links.find_skills_raw);
  if (!page.empty()) {
    std::string line =
        "- For skill discovery, installation, creation, or use, first read the find-skills skill "
        "at " +
        page;
    // The raw address is a fallback inside the page's line, so it goes unused when no page is set.
    if (!raw.empty()) line += "; if that page is unavailable, read " + raw;
    lines.push_back(line + ".");
  }
  lines.push_back(
      "- Prefer project-local skills in .agents/skills/<skill-name>/SKILL.md under the current "
      "working directory unless the user explicitly asks for global install.");
  lines.push_back(
      "- After user confirmation, install with npx when available: npx --yes skills@1.4.1 add "
      "<owner/repo@skill> --agent universal -y.");
  if (std::string spec = base::Trimmed(links.agent_skills_spec); !spec.empty()) {
    lines.push_back(
        "- If Node.js or npx is unavailable, read the agent skills specification at " + spec +
        " and install or create the skill manually in that format, using the same project-local "
        "directory convention.");
  }
  return base::JoinStrings(lines, "\n");
}

std::string DateText(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}
std::string TimeText(const LocalTime& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}
// The sign is taken before the offset is made positive, since dividing a negative number would put
// a minus into both parts. For -12600 seconds: sign '-', 12600 / 3600 = 3 hours, 12600 / 60 % 60 =
// 30 minutes, giving "-03:30". Reading the sign from the offset also keeps it for -1800, which
// gives "-00:30".
std::string ZoneText(const LocalTime& t) {
  int off = t.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{} {}{:02}:{:02}", t.zone_abbreviation, sign, off / 3600, off / 60 % 60);
}

}  // namespace

LocalTime LocalTimeOf(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, whereas localtime would return shared static storage.
  localtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, hence the two additions.
  return LocalTime{.year = tm.tm_year + 1900,
                   .month = tm.tm_mon + 1,
                   .day = tm.tm_mday,
                   .hour = tm.tm_hour,
                   .minute = tm.tm_min,
                   .second = tm.tm_sec,
                   .zone_abbreviation = tm.tm_zone ? tm.tm_zone : "",
                   .utc_offset_seconds = static_cast<int>(tm.tm_gmtoff)};
}

std::string AppendDirectLLMSystemPromptUserInstructions(std::string_view template_text,
                                                        std::string_view user_text) {
  std::string extra = base::Trimmed(user_text);
  if (extra.empty()) return std::string(template_text);
  // The template's trailing newlines go first, so exactly one blank line separates it from the
  // heading however the template ended.
  return TrimTrailingNewlines(std::string(template_text)) + "\n\nUser additional instructions:\n" +
         extra + "\n";
}

std::string injectTitleInstruction(std::string_view text) {
  const std::string instruction = base::Trimmed(kTitleInstruction);
  std::string t = base::Trimmed(text);
  if (t.empty()) return instruction + "\n";
  // The instruction must be followed by a newline or the end of the text to count as present; the
  // same words running on within their line do not. Since the output itself passes this test,
  // applying the function twice gives the same text as applying it once.
  if (t == instruction || t.starts_with(instruction + "\n")) return t + "\n";
  return instruction + "\n\n" + t + "\n";
}

std::string RenderDirectLLMSystemPromptTemplate(
    std::string_view template_text, const LocalTime& now, std::string_view chat_id,
    std::string_view workspace_name, std::string_view project_name, std::string_view workspace_path,
    const std::vector<DirectLLMToolPrompt>& tools, const std::optional<DirectLLMSkillPrompt>& skill,
    const PromptLinks& links) {
  // Everything below uses the cleaned list, so a call whose tools all lack a name or snippet
  // renders like a call without tools.
  const std::vector<DirectLLMToolPrompt> list = Normalise(tools);
  const std::string available = ToolsText(list);
  const std::string guidelines = GuidelinesText(list, links);
  // The skills guidance tells the model to run npx, so it is included when the command tool is
  // among the listed ones.
  bool has_execute = false;
  for (const auto& t : list) has_execute = has_execute || t.name == "execute_command";

  // All values are computed up front, whether or not the template uses them. The order of rows
  // does not matter: the closing braces belong to the key, so "{{CURRENT_DATE}}" cannot match the
  // start of "{{CURRENT_DATETIME}}" and no key is a prefix of another.
  const std::pair<std::string_view, std::string> values[] = {
      {"{{TOOLS_AND_GUIDELINES}}",
       list.empty()
           ? ""
           : fmt::format("Available tools:\n{}\n\nGuidelines:\n{}", available, guidelines)},
      {"{{AVAILABLE_TOOLS}}", available},
      {"{{TOOL_GUIDELINES}}", guidelines},
      {"{{ACTIVE_WORKSPACE_NAME}}", OrUnknown(workspace_name, "(unknown)")},
      {"{{ACTIVE_WORKSPACE_PROJECT_NAME}}", OrUnknown(project_name, "(unknown)")},
      {"{{LOADED_SKILL}}", SkillBlock(skill)},
      {"{{SKILLS_GUIDANCE}}", has_execute ? SkillsGuidance(links) : ""},
      {"{{CURRENT_DATE}}", DateText(now)},
      {"{{CURRENT_TIME}}", TimeText(now)},
      {"{{CURRENT_TIME_ZONE}}", ZoneText(now)},
      {"{{CURRENT_DATETIME}}", DateText(now) + " " + TimeText(now) + " " + ZoneText(now)},
      {"{{CURRENT_WORKING_DIRECTORY}}", OrUnknown(workspace_path, "(no resolved workspace)")},
  };

  // One pass: what was inserted is never looked at again.
  std::string out;
  // The extra 1024 bytes are a head start for inserted values, not a limit; the string grows
  // beyond them when needed.
  out.reserve(template_text.size() + 1024);
  size_t i = 0;
  while (i < template_text.size()) {
    size_t open = template_text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(template_text.substr(i));
      break;
    }
    out.append(template_text.substr(i, open - i));
    bool replaced = false;
    for (const auto& [key, value] : values) {
      // `i` moves past the placeholder in the template, while the value goes to `out`. The scan
      // reads the template alone, which is why braces inside a value stay literal.
      if (template_text.substr(open).starts_with(key)) {
        out += value;
        i = open + key.size();
        replaced = true;
        break;
      }
    }
    // An unknown placeholder stays in the text. Just its two opening braces are copied before the
    // scan resumes, so in "{{OTHER {{CURRENT_DATE}}" the date is still filled.
    if (!replaced) {
      out += "{{";
      i = open + 2;
    }
  }
  constexpr std::string_view kConstant = "{{VELMORA_CONSTANT_INSTRUCTIONS}}";
  // Each search starts again from the beginning and each erase shortens the text, so the loop ends
  // with no marker left. It runs on the filled text, so a marker that arrived inside a value is
  // dropped too.
  for (size_t at; (at = out.find(kConstant)) != std::string::npos;) out.erase(at, kConstant.size());

  // Comes after the marker's removal, so blank lines left behind at the top are trimmed away, and
  // before the thread line, because the check for an existing instruction looks at the very start
  // of the text.
  std::string prompt = injectTitleInstruction(out);
  if (!chat_id.empty()) {
    prompt = std::string(kThreadToolsLine) + "Current thread id: " + std::string(chat_id) +
             ". Use read_thread (optionally with page.nextCursor) to read this thread's history, "
             "current tags, or another thread you own.\n\n" +
             prompt;
  }
  return TrimTrailingNewlines(std::move(prompt)) + "\n";
}

std::string RenderDirectLLMSystemPromptTemplate(
    std::string_view template_text, std::chrono::system_clock::time_point now,
    std::string_view chat_id, std::string_view workspace_name, std::string_view project_name,
    std::string_view workspace_path, const std::vector<DirectLLMToolPrompt>& tools,
    const std::optional<DirectLLMSkillPrompt>& skill, const PromptLinks& links) {
  // A default-constructed time point is the clock's epoch, so that instant cannot be rendered
  // through this overload; the LocalTime overload can still show it.
  if (now == std::chrono::system_clock::time_point{}) now = std::chrono::system_clock::now();
  return RenderDirectLLMSystemPromptTemplate(template_text, LocalTimeOf(now), chat_id,
                                             workspace_name, project_name, workspace_path, tools,
                                             skill, links);
}

}  // namespace velmora::contextplanner
