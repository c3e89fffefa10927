/*
 * Checks the tool policy through tables of inputs and complete expected decisions, then its
 * refusals, then the default catalog. The decision rows cover all six sources and each permission
 * class, and the near misses show where trimming ends and exact comparison begins.
 */
#include "control/toolpolicy/toolpolicy.h"

#include <gtest/gtest.h>

namespace velmora::toolpolicy {
namespace {

// Rows that list only seven values leave requires_user_response at its default of false, which
// fits their "allow" outcome. In the first row the padded name and server come back trimmed and
// still match the catalog; in the second the same tool on "spec-tools" has to ask.
TEST(ResolveToolPolicy, Decisions) {
  struct Case {
    const char* name;
    const char* server;
    const char* source;
    const char* kind;
    Decision want;
  } cases[] = {
      {" set_thread_title ",
       " velmora-tools ",
       "mcp",
       "other",
       {"set_thread_title", "velmora-tools", "mcp", "other", "allow", "server", "read_only",
        false}},
      {"set_thread_title",
       "spec-tools",
       "mcp",
       "other",
       {"set_thread_title", "spec-tools", "mcp", "other", "ask", "server", "read_only", true}},
      // Letter case and a server-prefixed tool name are not trusted.
      {"read_thread",
       "Velmora-Tools",
       "mcp",
       "read",
       {"read_thread", "Velmora-Tools", "mcp", "read", "ask", "server", "read_only", true}},
      {"velmora-tools/read_thread",
       "velmora-tools",
       "mcp",
       "read",
       {"velmora-tools/read_thread", "velmora-tools", "mcp", "read", "ask", "server", "read_only",
        true}},
      {"velmora_AskUserQuestion",
       "",
       "frontend",
       "other",
       {"velmora_AskUserQuestion", "", "frontend", "other", "ask", "frontend", "read_only", true}},
      {"web_search",
       "",
       "provider_hosted",
       "read",
       {"web_search", "", "provider_hosted", "read", "allow", "provider", "external", false}},
      {"edit_file",
       "",
       "built_in",
       "edit",
       {"edit_file", "", "built_in", "edit", "allow", "server", "mutating", false}},
      {"mv", "", "dynamic", "move", {"mv", "", "dynamic", "move", "allow", "server", "mutating"}},
      {"rm",
       "",
       "workflow",
       "delete",
       {"rm", "", "workflow", "delete", "allow", "server", "mutating"}},
      {"fetch",
       "",
       "built_in",
       "fetch",
       {"fetch", "", "built_in", "fetch", "allow", "server", "external"}},
      {"plan",
       "",
       "built_in",
       "think",
       {"plan", "", "built_in", "think", "allow", "server", "reasoning"}},
      {"sh",
       "",
       "built_in",
       "execute",
       {"sh", "", "built_in", "execute", "allow", "server", "command"}},
      {"Edit",
       "",
       "built_in",
       "Edit",
       {"Edit", "", "built_in", "Edit", "allow", "server", "read_only"}},
      {"x", "", "built_in", "", {"x", "", "built_in", "", "allow", "server", "read_only"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveToolPolicy(c.name, c.server, c.source, c.kind);
    // Stops the test before *got would be read from a failed result.
    ASSERT_TRUE(got.has_value()) << c.name;
    // Uses the defaulted equality of Decision, so every field counts and a newly added one is
    // compared as well.
    EXPECT_EQ(*got, c.want) << c.name << " " << c.server;
  }
}

TEST(ResolveToolPolicy, Refusals) {
  struct Case {
    const char* name;
    const char* source;
    // Refers to the namespace-level error constants, so the table holds no copies of them.
    const base::Error& want;
  } cases[] = {
      {"   ", "NOT-A-SOURCE", ErrMissingToolName},  // name checked first
      {"x", "MCP", ErrUnsupportedToolSource},
      {"x", " mcp", ErrUnsupportedToolSource},
      {"x", "", ErrUnsupportedToolSource},
  };
  // The server and kind stay empty because neither is looked at before the name and source have
  // passed.
  for (const auto& c : cases) {
    auto got = ResolveToolPolicy(c.name, "", c.source, "");
    ASSERT_FALSE(got.has_value()) << c.name << c.source;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
  }
  EXPECT_EQ(ErrMissingToolName.message(), "tool policy: missing tool name");
  EXPECT_EQ(ErrUnsupportedToolSource.message(), "tool policy: unsupported tool source");
}

TEST(Catalog, DefaultHoldsTheEightProductTools) {
  // Vector equality pins the order as well as the names, so reordering the list fails here too.
  EXPECT_EQ(AllVelmoraToolNames(),
            (std::vector<std::string>{"set_thread_title", "velmora_AskUserQuestion", "read_thread",
                                      "list_threads", "list_projects", "add_thread_tag",
                                      "remove_thread_tag", "list_workspace_tags"}));
  for (const auto& tool : AllVelmoraToolNames()) {
    // A tab and a leading space are both stripped, so padding on either name does not cost a tool
    // its trust.
    EXPECT_TRUE(isTrustedVelmoraMCPTool(" velmora-tools\t", " " + tool)) << tool;
    // Trust belongs to the pair: a product tool's name on another server is not enough.
    EXPECT_FALSE(isTrustedVelmoraMCPTool("spec-tools", tool)) << tool;
  }
  EXPECT_FALSE(isTrustedVelmoraMCPTool("velmora-tools", "execute_command"));
  EXPECT_FALSE(isTrustedVelmoraMCPTool("velmora-tools", "Set_Thread_Title"));
  // A default-built catalog has no servers, so it trusts nothing, not even a product tool.
  EXPECT_FALSE(Catalog().IsTrustedFirstPartyMCPTool("velmora-tools", "set_thread_title"));
}

}  // namespace
}  // namespace velmora::toolpolicy
