/*
 * Builds LLM tool environments and policy tables and checks what comes back. The first test writes
 * a real file into a temporary directory and follows one environment through its tool list,
 * policies, executor and prompt lines. The second fixes what a blank worktree gives, and the last
 * covers the prompt metadata table and the mapping from a registered kind to a policy kind.
 */
#include "api/turns/llm_tool_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing.h"

namespace velmora::api {
namespace {

using ::testing::ElementsAre;

TEST(LLMToolEnvironment, AWorktreeGetsItsConfinedFileAndCommandTools) {
  base::testing::TempDir dir;
  std::ofstream(dir.path() + "/notes.txt") << "inside\n";
  // The blanks around the path are part of the test: workspace_path must equal dir.path() exactly,
  // so the path has to be trimmed on the way in.
  auto env = buildLLMToolEnvironmentForWorktree("  " + dir.path() + " ", "Acme", "api");
  ASSERT_TRUE(env) << env.error().message();
  std::vector<std::string> names;
  for (const auto& t : env->tools) names.push_back(t.name);
  // ElementsAre also checks order, so the tools must come sorted by name.
  EXPECT_THAT(names, ElementsAre("edit_file", "execute_command", "list_files", "read_file",
                                 "search_files", "write_file"));
  EXPECT_EQ(env->workspace_path, dir.path());
  EXPECT_EQ(env->workspace_name, "Acme");
  EXPECT_EQ(env->kinds.at("read_file"), "read");
  EXPECT_EQ(env->policies.at("execute_command").kind, "execute");
  EXPECT_EQ(env->policies.at("read_file").source, "built_in");

  // The tools run inside the worktree and nowhere else.
  auto inside =
      env->executor->Execute(base::Context::Background(), "read_file", R"({"path":"notes.txt"})");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_THAT(*inside, ::testing::HasSubstr("inside"));
  auto outside = env->executor->Execute(base::Context::Background(), "read_file",
                                        R"({"path":"../../../../etc/passwd"})");
  // Either outcome passes: an error, or output that lacks "root:".
  EXPECT_FALSE(outside && outside->find("root:") != std::string::npos);

  // The prompt lines come in their fixed order, whatever order is asked.
  auto lines = env->promptToolsFor(env->tools);
  std::vector<std::string> order;
  for (const auto& l : lines) order.push_back(l.name);
  EXPECT_THAT(order, ElementsAre("read_file", "list_files", "search_files", "edit_file",
                                 "write_file", "execute_command"));
  EXPECT_THAT(lines[0].guidelines,
              ElementsAre("Use read_file before editing when you need exact existing content."));
}

TEST(LLMToolEnvironment, NoWorktreeIsTheEmptyEnvironment) {
  auto env = buildLLMToolEnvironmentForWorktree("   ", "Acme", "api");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->tools.empty());
  // Having no worktree is a success with a null executor, not an error, so a caller must look at
  // the executor before calling Execute.
  EXPECT_EQ(env->executor, nullptr);
  EXPECT_TRUE(env->promptToolsFor({}).empty());
}

TEST(LLMToolEnvironment, PromptMetadataAndPolicyKinds) {
  auto table = directLLMToolPromptMetadataByName();
  EXPECT_EQ(table.size(), 9u);
  EXPECT_FALSE(table.at("set_thread_title").snippet.empty());  // its tool's description
  EXPECT_EQ(table.at("read_attachment").guidelines.size(), 2u);
  EXPECT_EQ(table.at("edit_file").execution_mode, "file-key-serialized");

  struct Case {
    std::string registered, policy;
  };
  // A kind that is empty or not matched, such as "Read" with its capital, becomes "other" instead
  // of failing.
  for (const Case& c : {Case{"websearch", "search"}, Case{"fetch", "fetch"}, Case{"", "other"},
                        Case{"Read", "other"}}) {
    // The tool is named " t " but the policy is looked up under "t": the result is keyed by the
    // trimmed name.
    auto got = resolveDirectLLMToolPolicies({{.name = " t "}}, {{" t ", c.registered}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at("t").kind, c.policy) << c.registered;
  }
  // Blank names are skipped, not refused.
  auto blank = resolveDirectLLMToolPolicies({{.name = "  "}}, {});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

}  // namespace
}  // namespace velmora::api
