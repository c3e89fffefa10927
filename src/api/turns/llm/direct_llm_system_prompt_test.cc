/*
 * Exercises the template loader, the reference writer and the prompt builder against real files in
 * temporary directories. Counters inside the path callbacks show how often a load runs, since each
 * load asks for the reference path once. Because a loader keeps its first successful result, the
 * tests construct a new loader wherever they need files to be read again.
 */
#include "api/turns/llm/direct_llm_system_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/testing.h"

namespace velmora::api {
namespace {

// Gives the permission bits alone, or -1 when stat fails, a value no expected mode can equal.
int DirectLlmSystemPromptMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Both paths sit under "data", which the loader has to create itself. `reads` is captured as a
// pointer, so the counter must outlive the loader.
DirectLLMSystemPromptFiles FilesIn(const std::string& dir, int* reads = nullptr) {
  return {.reference = [dir, reads]() -> base::Result<std::string> {
            if (reads) ++*reads;
            return dir + "/data/direct-llm-system-prompt.md";
          },
          .user = [dir]() -> base::Result<std::string> {
            return dir + "/data/direct-llm-system-prompt.user.md";
          }};
}

TEST(DirectLLMSystemPromptLoader, BuiltInReferenceCopyAndUserAdditions) {
  base::testing::TempDir dir;
  int loads = 0;
  // Two trailing line breaks go in and one comes out, while the placeholder stays as it is:
  // loading does not render.
  DirectLLMSystemPromptTemplateLoader loader(FilesIn(dir.path(), &loads), "T {{CURRENT_DATE}}\n\n");
  auto t = loader.Template();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, "T {{CURRENT_DATE}}\n");
  const std::string ref = dir.File("data/direct-llm-system-prompt.md");
  EXPECT_EQ(DirectLlmSystemPromptMode(dir.File("data")), 0700);
  EXPECT_EQ(DirectLlmSystemPromptMode(ref), 0600);
  // Cached for the process: a user file written later is not read.
  dir.Write("data/direct-llm-system-prompt.user.md", "Late.");
  EXPECT_EQ(*loader.Template(), "T {{CURRENT_DATE}}\n");
  // The second Template() call came from the cache, so the reference callback ran once.
  EXPECT_EQ(loads, 1);

  // A new process (loader) picks the user file up and rewrites the reference.
  dir.Write("data/direct-llm-system-prompt.md", "edited by the user");
  ::chmod(ref.c_str(), 0644);
  DirectLLMSystemPromptTemplateLoader next(FilesIn(dir.path()), "T\n");
  // The user text "Late." follows the built-in "T\n" after a blank line and a heading, and the
  // result ends in one line break.
  EXPECT_EQ(*next.Template(), "T\n\nUser additional instructions:\nLate.\n");
  // The file existed with mode 0644, so only the explicit chmod after writing can bring it back to
  // 0600.
  EXPECT_EQ(DirectLlmSystemPromptMode(ref), 0600);
  auto written = std::filesystem::file_size(ref);
  // The 18 bytes of "edited by the user" were truncated away, leaving the two bytes of "T\n".
  EXPECT_EQ(written, 2u);

  // A blank user file adds nothing.
  dir.Write("data/direct-llm-system-prompt.user.md", " \n\t\n");
  DirectLLMSystemPromptTemplateLoader blank(FilesIn(dir.path()), "T\n");
  // A user file of nothing but whitespace leaves out the heading as well as the text.
  EXPECT_EQ(*blank.Template(), "T\n");
}

TEST(DirectLLMSystemPromptLoader, FailedLoadsAreRetriedAndFallBack) {
  base::testing::TempDir dir;
  int calls = 0;
  bool fail = true;
  DirectLLMSystemPromptFiles files{
      .reference = [&]() -> base::Result<std::string> {
        ++calls;
        if (fail) return base::Fail(base::Error::New("VELMORA_ENV is not set"));
        return dir.File("d/ref.md");
      },
      .user = [&]() -> base::Result<std::string> { return dir.File("d/user.md"); }};
  DirectLLMSystemPromptTemplateLoader loader(files, "Body\n");
  // First call of the callback. The builder below makes the second, and the load after `fail` is
  // cleared makes the third.
  EXPECT_FALSE(loader.Template().has_value());
  // The builder falls back to the built-in template.
  std::string prompt =
      buildDirectLLMSystemPrompt(loader, {}, "chat_1", "ws", "proj", "/w", {}, std::nullopt);
  // The load failed again inside the builder, yet the turn's values are still rendered around the
  // fallback text.
  EXPECT_NE(prompt.find("Current thread id: chat_1."), std::string::npos);
  EXPECT_NE(prompt.find("\n\nBody\n"), std::string::npos) << prompt;
  fail = false;
  EXPECT_TRUE(loader.Template().has_value());
  EXPECT_TRUE(loader.Template().has_value());
  EXPECT_EQ(calls, 3);  // two failures, one success, then the cache

  // A directory that cannot be made: the load's error names the step.
  dir.Write("blocked", "a file, not a directory");
  // "blocked" is a regular file, so mkdir accepts it as already existing and then fails on
  // "blocked/x" beneath it.
  DirectLLMSystemPromptTemplateLoader blocked(
      {.reference = [&]() -> base::Result<std::string> { return dir.File("blocked/x/ref.md"); },
       .user = [&]() -> base::Result<std::string> { return dir.File("u.md"); }},
      "B\n");
  auto err = blocked.Template();
  ASSERT_FALSE(err.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(err.error().message().rfind("create direct LLM system prompt directory: ", 0), 0u);
}

TEST(DirectLLMSystemPromptLoader, ReferenceRefusesASymlinkInItsPlace) {
  base::testing::TempDir dir;
  std::string target = dir.Write("elsewhere.txt", "keep me");
  std::string link = dir.File("ref.md");
  std::filesystem::create_symlink(target, link);
  auto st = refreshDirectLLMSystemPromptReference(link, "builtin");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("refresh direct LLM system prompt reference: ", 0), 0u);
  // Still the seven bytes of "keep me": the open was refused before it could truncate the link's
  // target.
  EXPECT_EQ(std::filesystem::file_size(target), 7u);
}

TEST(DirectLLMSystemPromptLoader, ConcurrentFirstLoadRunsOnce) {
  base::testing::TempDir dir;
  int loads = 0;
  DirectLLMSystemPromptTemplateLoader loader(FilesIn(dir.path(), &loads), "T\n");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(loader.Template()); });
  // Destroying a jthread joins it, so every load has finished before the plain int is read.
  threads.clear();
  EXPECT_EQ(loads, 1);
}

TEST(DirectLLMSystemPromptLoader, DefaultFilesUseTheDataDirectory) {
  base::testing::TempDir home;
  // Set before the loader runs, because the default path callbacks resolve the environment during
  // the load.
  base::testing::ScopedEnvVars env({{"VELMORA_ENV", "test"}, {"HOME", home.path()}});
  DirectLLMSystemPromptTemplateLoader loader;
  auto t = loader.Template();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->rfind("{{VELMORA_CONSTANT_INSTRUCTIONS}}\n\nYou are an expert coding assistant "
                     "operating inside Velmora",
                     0),
            0u);
  EXPECT_EQ(DirectLlmSystemPromptMode(home.File(".velmora-test/direct-llm-system-prompt.md")),
            0600);
  // The empty names and path make the renderer use its placeholder wording, and the empty tool
  // list drops the "Available tools:" section.
  std::string prompt = buildDirectLLMSystemPrompt(loader, {}, "", "", "", "", {}, std::nullopt);
  EXPECT_NE(prompt.find("- Workspace name: (unknown)\n- Workspace project name: (unknown)\n"
                        "- Current working directory: (no resolved workspace)\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("Available tools:"), std::string::npos);
  // No opening braces remain, so each placeholder of the built-in template was replaced.
  EXPECT_EQ(prompt.find("{{"), std::string::npos);
  EXPECT_EQ(prompt.back(), '\n');
  EXPECT_NE(prompt.substr(prompt.size() - 2), "\n\n");
}

TEST(DirectLLMSystemPromptTemplate, BuiltInTemplate) {
  const std::string& t = builtInDirectLLMSystemPromptTemplate();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.rfind("{{VELMORA_CONSTANT_INSTRUCTIONS}}\n", 0), 0u);
  EXPECT_EQ(t.substr(t.size() - 2), "}\n");  // exactly one trailing line break
  // Zero works as the start because the template opens with a different placeholder, so the first
  // match lies beyond position 0. Each later one must be found further on than the one before.
  size_t last = 0;
  for (const char* ph :
       {"{{TOOLS_AND_GUIDELINES}}", "{{LOADED_SKILL}}", "{{ACTIVE_WORKSPACE_NAME}}",
        "{{ACTIVE_WORKSPACE_PROJECT_NAME}}", "{{CURRENT_WORKING_DIRECTORY}}", "{{CURRENT_DATE}}",
        "{{CURRENT_TIME}}", "{{CURRENT_TIME_ZONE}}", "{{SKILLS_GUIDANCE}}"}) {
    size_t at = t.find(ph);
    ASSERT_NE(at, std::string::npos) << ph;
    EXPECT_GT(at, last) << ph << " out of order";
    last = at;
  }
}

}  // namespace
}  // namespace velmora::api
