// The system prompt of direct-model turns: the template loader (built-in
// text plus the user's own instructions file in the data directory, with a
// reference copy of the built-in text written beside it) and the builder the
// turn pipeline calls once per turn.
//
//   static DirectLLMSystemPromptTemplateLoader loader;   // one per process
//   std::string prompt = buildDirectLLMSystemPrompt(
//       loader, now, chat_id, ws_name, project_name, ws_path, tools, skill);
//   if (!base::Trimmed(prompt).empty()) messages.insert(messages.begin(), {"system", prompt});
//
// Thread-safety: the loader is thread-safe (the first load runs once while
// other callers wait); building is a function of its arguments.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runtime/contextplanner/system_prompt.h"

namespace velmora::api {

// The built-in system prompt template, with exactly one trailing line break.
const std::string& builtInDirectLLMSystemPromptTemplate();

// Where the loader's two files live.
struct DirectLLMSystemPromptFiles {
  std::function<base::Result<std::string>()> reference;  // direct-llm-system-prompt.md
  std::function<base::Result<std::string>()> user;       // direct-llm-system-prompt.user.md
};

// The two files in the data directory of the environment named by VELMORA_ENV.
DirectLLMSystemPromptFiles defaultDirectLLMSystemPromptFiles();

// Writes `text` to `path` with permissions 0600 (created or truncated; a
// symbolic link in its place is refused), then sets 0600 again. Errors:
// "refresh direct LLM system prompt reference: <cause>" and "set direct LLM
// system prompt reference permissions: <cause>".
base::Status refreshDirectLLMSystemPromptReference(const std::string& path, std::string_view text);

class DirectLLMSystemPromptTemplateLoader {
 public:
  // `builtin_template` gets its trailing newlines reduced to one.
  explicit DirectLLMSystemPromptTemplateLoader(
      DirectLLMSystemPromptFiles files = defaultDirectLLMSystemPromptFiles(),
      std::string builtin_template = {});

  // The template: cached after the first successful load; a failed load is
  // returned (and tried again on the next call).
  base::Result<std::string> Template();
  const std::string& builtin() const { return builtin_; }

 private:
  base::Result<std::string> load();

  const DirectLLMSystemPromptFiles files_;
  const std::string builtin_;
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  std::string cached_;   // guarded by mu_
};

// The loader's template (the built-in one when loading failed), rendered.
std::string buildDirectLLMSystemPrompt(
    DirectLLMSystemPromptTemplateLoader& loader, std::chrono::system_clock::time_point now,
    std::string_view chat_id, std::string_view workspace_name, std::string_view project_name,
    std::string_view workspace_path, const std::vector<contextplanner::DirectLLMToolPrompt>& tools,
    const std::optional<contextplanner::DirectLLMSkillPrompt>& skill,
    const contextplanner::PromptLinks& links = {});

}  // namespace velmora::api
