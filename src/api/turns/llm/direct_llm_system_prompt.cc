/*
 * Produces the system prompt text for direct-model turns. A loader joins the built-in template
 * with the user's own instructions, and the builder renders the result with the turn's values. The
 * first successful load makes the data directory, refreshes the reference copy and reads the user
 * file; later calls return the cached text. When loading fails, the builder renders the built-in
 * text, so a turn still gets a prompt.
 */
#include "api/turns/llm/direct_llm_system_prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/turns/llm/private_files.h"
#include "base/embed.h"
#include "paths/paths.h"

namespace velmora::embedded {
const base::EmbeddedFS& TurnPrompts();
}

namespace velmora::api {

const std::string& builtInDirectLLMSystemPromptTemplate() {
  static const std::string text = [] {
    // An absent embedded file gives an empty string, so the result is then a single line break.
    std::string t(embedded::TurnPrompts().ReadFile("direct_llm_system_prompt.md").value_or(""));
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t + "\n";
  }();
  return text;
}

namespace {

// Strips only '\n', so "T\n\n" becomes "T\n" and an empty string becomes "\n".
std::string OneTrailingNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "\n";
}

base::Error Errno(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
  // An empty file opens and yields an empty string; nullopt is kept for a file that cannot be
  // opened or read.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

DirectLLMSystemPromptFiles defaultDirectLLMSystemPromptFiles() {
  return {
      .reference = []() -> base::Result<std::string> {
        // The environment is resolved at each call and not when the struct is built, so a failure
        // surfaces from the load and can clear up by the next attempt.
        VM_ASSIGN_OR_RETURN(paths::Environment env, paths::Resolve());
        return paths::DirectLLMSystemPromptFile(env);
      },
      .user = []() -> base::Result<std::string> {
        VM_ASSIGN_OR_RETURN(paths::Environment env, paths::Resolve());
        return paths::DirectLLMSystemPromptUserFile(env);
      },
  };
}

base::Status refreshDirectLLMSystemPromptReference(const std::string& path, std::string_view text) {
  // The mode argument applies only when open creates the file; a file that already exists keeps
  // its old permissions, which is why chmod follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(
        base::Wrap(Errno("open " + path), "refresh direct LLM system prompt reference"));
  }
  // The result is held until after close, so the descriptor is released on the failure path too.
  base::Status wrote = writeAll(fd, text);
  ::close(fd);
  if (!wrote) {
    return base::Fail(base::Wrap(wrote.error(), "refresh direct LLM system prompt reference"));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return base::Fail(
        base::Wrap(Errno("chmod " + path), "set direct LLM system prompt reference permissions"));
  }
  return base::Ok();
}

DirectLLMSystemPromptTemplateLoader::DirectLLMSystemPromptTemplateLoader(
    DirectLLMSystemPromptFiles files, std::string builtin_template)
    : files_(std::move(files)),
      builtin_(OneTrailingNewline(builtin_template.empty() ? builtInDirectLLMSystemPromptTemplate()
                                                           : std::move(builtin_template))) {}

base::Result<std::string> DirectLLMSystemPromptTemplateLoader::Template() {
  // Held across load(), which makes concurrent first callers wait for one result. load() must not
  // call Template(), because the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (loaded_) return cached_;
  auto got = load();
  // Returning before loaded_ is set is what lets the next call try again.
  if (!got) return got;
  cached_ = *got;
  loaded_ = true;
  return cached_;
}

base::Result<std::string> DirectLLMSystemPromptTemplateLoader::load() {
  // Calling an empty std::function would throw, so both are checked before either is used.
  if (!files_.reference || !files_.user) {
    return base::Fail(base::Error::New("direct LLM system prompt files are not configured"));
  }
  VM_ASSIGN_OR_RETURN(std::string reference, files_.reference());
  // A reference path without a directory part gives an empty string here, which createDirectories
  // refuses.
  std::string dir = std::filesystem::path(reference).parent_path().string();
  if (base::Status made = createDirectories(dir, 0700); !made) {
    return base::Fail(base::Wrap(made.error(), "create direct LLM system prompt directory"));
  }
  // The reference copy is for the user to read; failing to write it changes nothing.
  (void)refreshDirectLLMSystemPromptReference(reference, builtin_);
  VM_ASSIGN_OR_RETURN(std::string user_path, files_.user());
  std::optional<std::string> user = ReadFile(user_path);
  // A missing user file is a successful load, so the built-in text alone is cached.
  if (!user) return builtin_;
  return contextplanner::AppendDirectLLMSystemPromptUserInstructions(builtin_, *user);
}

std::string buildDirectLLMSystemPrompt(
    DirectLLMSystemPromptTemplateLoader& loader, std::chrono::system_clock::time_point now,
    std::string_view chat_id, std::string_view workspace_name, std::string_view project_name,
    std::string_view workspace_path, const std::vector<contextplanner::DirectLLMToolPrompt>& tools,
    const std::optional<contextplanner::DirectLLMSkillPrompt>& skill,
    const contextplanner::PromptLinks& links) {
  auto tmpl = loader.Template();
  // builtin() needs no lock, since that string is const from construction on.
  return contextplanner::RenderDirectLLMSystemPromptTemplate(tmpl ? *tmpl : loader.builtin(), now,
                                                             chat_id, workspace_name, project_name,
                                                             workspace_path, tools, skill, links);
}

}  // namespace velmora::api
