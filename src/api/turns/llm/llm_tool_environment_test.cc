/*
 * Checks the tool environment end to end: which tools a worktree gets, what they can reach, how
 * they are ordered for the prompt, and how failures are worded. The main test registers real file,
 * command and attachment tools but only stub handlers for the product's tools. The remaining tests
 * cover each extra registration step failing, a blank worktree, and the metadata and kind mapping
 * by themselves.
 */
#include "api/turns/llm/llm_tool_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/chats/attachment_artifact_handler.h"
#include "api/store/memory/memory_store.h"
#include "api/turns/llm/read_attachment_tool.h"
#include "base/testing.h"
#include "velmoratools/definitions.h"

namespace velmora::api {
namespace {

using ::testing::ElementsAre;

// The product's tool definitions as the server's registration offers them;
// their handlers belong to the tools area and are not exercised here.
LLMToolRegister productDefinitions() {
  // Registers the real definitions with kind "other" and a handler that just answers "ok", so
  // names and descriptions are genuine while no product code runs.
  return [](mcp::ToolRegistry& reg) -> base::Status {
    for (const llm::Tool& t : velmoratools::AllVelmoraToolDefs()) {
      // Stops at the first refused registration and passes that error on to the environment's step
      // wrapper.
      VM_RETURN_IF_ERROR(reg.Register(t, "other", [](const base::Context&, std::string_view) {
        return base::Result<mcp::ToolResult>(mcp::NewTextResult("ok"));
      }));
    }
    return base::Ok();
  };
}

TEST(LLMToolEnvironment, AWorktreeGetsItsConfinedToolsTheProductToolsAndReadAttachment) {
  base::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the content is on disk before a
  // tool reads it.
  std::ofstream(dir.path() + "/notes.txt") << "inside\n";
  auto store = std::make_shared<MemoryStore>();
  LLMExtraTools extra{
      .velmora_tools = productDefinitions(),
      .read_attachment =
          [&](mcp::ToolRegistry& reg) {
            return registerReadAttachmentTool(
                reg, "chat_1",
                {.resolver = NewAttachmentArtifactHandler(store, dir.File("attachments")),
                 .messages = store.get()});
          },
  };
  // The blanks around the path must be trimmed, which the workspace_path check below confirms.
  auto env = buildLLMToolEnvironmentForWorktree("  " + dir.path() + " ", "Acme", "api", extra);
  ASSERT_TRUE(env) << env.error().message();
  std::vector<std::string> names;
  for (const auto& t : env->tools) names.push_back(t.name);
  // Sorted by name: five file tools, execute_command, read_attachment and eight product tools make
  // fifteen.
  EXPECT_THAT(names,
              ElementsAre("add_thread_tag", "edit_file", "execute_command", "list_files",
                          "list_projects", "list_threads", "list_workspace_tags", "read_attachment",
                          "read_file", "read_thread", "remove_thread_tag", "search_files",
                          "set_thread_title", "velmora_AskUserQuestion", "write_file"));
  EXPECT_EQ(env->workspace_path, dir.path());
  EXPECT_EQ(env->workspace_name, "Acme");
  EXPECT_EQ(env->kinds.at("read_file"), "read");
  EXPECT_EQ(env->kinds.at("read_attachment"), "read");
  EXPECT_EQ(env->policies.at("execute_command").kind, "execute");
  EXPECT_EQ(env->policies.at("read_attachment").kind, "read");
  EXPECT_EQ(env->policies.at("read_file").source, "built_in");
  // One policy for each of the fifteen tools, so none was skipped and no two names collapsed into
  // one.
  EXPECT_EQ(env->policies.size(), 15u);

  // The tools run inside the worktree and nowhere else.
  auto inside =
      env->executor->Execute(base::Context::Background(), "read_file", R"({"path":"notes.txt"})");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_THAT(*inside, ::testing::HasSubstr("inside"));
  auto outside = env->executor->Execute(base::Context::Background(), "read_file",
                                        R"({"path":"../../../../etc/passwd"})");
  // Accepts either outcome that keeps the file out of reach: the call fails, or its output does
  // not contain "root:".
  EXPECT_FALSE(outside && outside->find("root:") != std::string::npos);

  // Exactly the nine tools with prompt metadata, in their fixed order,
  // whatever order they are given in; the thread tools have none.
  std::vector<llm::Tool> reversed(env->tools.rbegin(), env->tools.rend());
  // The sorted and the reversed list must give the same lines, which shows that the rank decides
  // and not the input order. Six of the fifteen tools have no metadata and drop out.
  for (const auto& given : {env->tools, reversed}) {
    auto lines = env->promptToolsFor(given);
    std::vector<std::string> order;
    for (const auto& l : lines) order.push_back(l.name);
    EXPECT_THAT(order, ElementsAre("set_thread_title", "velmora_AskUserQuestion", "read_attachment",
                                   "read_file", "list_files", "search_files", "edit_file",
                                   "write_file", "execute_command"));
    EXPECT_THAT(lines[0].guidelines, ElementsAre("Use first on a new thread when available."));
    // Index 3 is read_file, after the title, question and attachment tools.
    EXPECT_THAT(lines[3].guidelines,
                ElementsAre("Use read_file before editing when you need exact existing content."));
  }
}

// Uses a real directory, because a blank worktree would return the empty environment before any
// registration ran.
TEST(LLMToolEnvironment, RegistrationFailuresSayWhichStepFailed) {
  base::testing::TempDir dir;
  auto boom = [](mcp::ToolRegistry&) -> base::Status {
    return base::Fail(base::Error::New("boom"));
  };
  // A product tool named like a file tool collides with it.
  auto clash = [](mcp::ToolRegistry& reg) -> base::Status {
    // The name is already taken when this runs, since the file tools are registered before the
    // extra ones. The refusal is therefore reported under the Velmora tools step.
    return reg.Register({.name = "read_file"}, "read", [](const base::Context&, std::string_view) {
      return base::Result<mcp::ToolResult>(mcp::NewTextResult(""));
    });
  };
  struct Case {
    std::string name;
    LLMExtraTools extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"product tools", {.velmora_tools = boom}, "register LLM Velmora tools: boom"},
      {"product tool clash",
       {.velmora_tools = clash},
       "register LLM Velmora tools: tool already registered"},
      {"read attachment",
       {.velmora_tools = productDefinitions(), .read_attachment = boom},
       "register LLM read attachment tool: boom"},
  };
  // In the last case the product tools register successfully first, so the failure can only come
  // from the attachment step.
  for (const Case& c : cases) {
    auto env = buildLLMToolEnvironmentForWorktree(dir.path(), "Acme", "api", c.extra);
    ASSERT_FALSE(env) << c.name;
    EXPECT_EQ(env.error().message(), c.error) << c.name;
  }
}

// Three spaces trim to nothing, which is a success without tools. The executor is null then, so a
// caller has to check it before use.
TEST(LLMToolEnvironment, NoWorktreeIsTheEmptyEnvironment) {
  auto env = buildLLMToolEnvironmentForWorktree("   ", "Acme", "api");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->tools.empty());
  EXPECT_EQ(env->executor, nullptr);
  EXPECT_TRUE(env->promptToolsFor({}).empty());
}

TEST(LLMToolEnvironment, PromptMetadataAndPolicyKinds) {
  auto table = directLLMToolPromptMetadataByName();
  // The table is keyed by name, so nine entries also means that no two rows share one.
  EXPECT_EQ(table.size(), 9u);
  EXPECT_FALSE(table.at("set_thread_title").snippet.empty());  // its tool's description
  EXPECT_EQ(table.at("read_attachment").guidelines.size(), 2u);
  EXPECT_EQ(table.at("edit_file").execution_mode, "file-key-serialized");

  struct Case {
    std::string registered, policy;
  };
  // Covers a kind that is renamed, one kept as it is, an empty one, and "Read", which shows that
  // case matters.
  for (const Case& c : {Case{"websearch", "search"}, Case{"fetch", "fetch"}, Case{"", "other"},
                        Case{"Read", "other"}}) {
    // The tool and its kind are both stored under " t " with the blanks, while the policy is found
    // under the trimmed "t".
    auto got = resolveDirectLLMToolPolicies({{.name = " t "}}, {{" t ", c.registered}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at("t").kind, c.policy) << c.registered;
  }
  // Blank names are skipped, not refused.
  auto blank = resolveDirectLLMToolPolicies({{.name = "  "}}, {});
  ASSERT_TRUE(blank);
  // A name of blanks leaves no entry, not even one under an empty key.
  EXPECT_TRUE(blank->empty());
}

}  // namespace
}  // namespace velmora::api
