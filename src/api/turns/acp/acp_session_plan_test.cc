// The session plan of an agent chat over a real SQLite store (sessions and
// the chat's transport row) and a scripted workflow store: the checks in
// their order, the guard, tool names and transport pinning.
#include "api/turns/acp/acp_session_plan.h"

#include <gtest/gtest.h>

#include "api/store/sqlite/workspace_store_testing.h"
#include "storage/runtime_scope_testing.h"

namespace velmora::api {
namespace {

// Drives resolveACPChatSessionPlan with chat records built by one fixture and checks the plan or
// the refusal that comes back. The fixture seeds a scope in the store, ties a workflow instance to
// that scope's workspace and hands both stores over through deps(). The table cases work on a copy
// of the chat record, because the resolver may write the pinned transport into the record it is
// given. The workflow double counts its reads, so a test can tell how far a call got before it
// stopped.
class ScriptedWorkflows final : public ACPSessionWorkflowStore {
 public:
  base::Result<ACPPlanWorkflowInstance> GetInstance(const base::Context&,
                                                    const std::string& id) override {
    // Counted before the id is compared, so a lookup that finds nothing is a read too.
    ++reads;
    // As the workflow store answers: a deactivated instance is not found.
    if (id != instance.id) return base::Fail(workflows::ErrNotFound);
    return instance;
  }
  base::Result<ACPPlanWorkflow> GetWorkflow(const base::Context&, const std::string& id) override {
    ++reads;
    if (id != workflow.id) return base::Fail(workflows::ErrNotFound);
    return workflow;
  }
  ACPPlanWorkflowInstance instance;
  ACPPlanWorkflow workflow;
  int reads = 0;
};

workflows::AgentDefinition agent(std::string kind, std::string prompt,
                                 std::vector<std::string> tools = {}) {
  workflows::AgentDefinition a;
  a.kind = std::move(kind);
  a.system_prompt_content = std::move(prompt);
  a.tools.workflow = std::move(tools);
  // Each agent also gets a coding tool, so the expected names "a" and "b" further down show that
  // only the workflow tools reach the plan's list.
  a.tools.coding.tools = {"read_file"};
  return a;
}

class ACPSessionPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope = storage::testing::SeedRuntimeScope(f.db(), "p");
    // The ids form a chain: the chat names "wfi_1", which names "wf_1". Each must match exactly or
    // the double answers not found.
    wf.instance = {.id = "wfi_1", .workflow_id = "wf_1", .workspace_id = scope.workspace_id};
    wf.workflow.id = "wf_1";
    // The blanks, the repeated " a" and the empty name are there to be cleaned up: the tests
    // expect the prompt to start with "Build it." and the tools to be "a" and "b".
    wf.workflow.agents["builder"] = agent(" execution ", "  Build it.  ", {"a", " a", "", "b "});
    // The plan expected for this agent is its bare prompt without the guard, although its kind
    // differs from "execution" only in case.
    wf.workflow.agents["Planner"] = agent("Execution", "Plan it.");
    wf.workflow.agents["blank"] = agent("execution", "   ");
    meta.id = scope.chat_id;
    meta.session_id = scope.session_id;
    meta.provider_type = "acp";
    meta.provider_name = "custom-agent";
    // The double compares ids as they are, so the instance is found only if the resolver trims
    // this one first.
    meta.workflow_instance_id = " wfi_1 ";
    meta.agent_name = "builder";
  }
  // Call this after changing support: whether there is a callback at all is decided here, while
  // the callback reads the string when it runs. The result points into the fixture and must not
  // outlive the test.
  ACPSessionPlanDeps deps() {
    return {.store = f.store.get(),
            .workflows = &wf,
            .workflow_agent_support = support.empty()
                                          ? std::function<std::string(const std::string&)>{}
                                          : [this](const std::string&) { return support; }};
  }
  // A workflow agent's plan when `error` is empty, else that refusal (the
  // chat's binding, not a failed store).
  static void ExpectWorkflowPlanOr(const base::Result<ACPSessionPlan>& plan, const char* name,
                                   const std::string& error) {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop their own loop as well.
    if (error.empty()) {
      ASSERT_TRUE(plan) << name << ": " << plan.error().message();
      EXPECT_EQ(plan->session_kind, "workflow_agent") << name;
    } else {
      ASSERT_FALSE(plan) << name;
      EXPECT_EQ(plan.error().message(), error) << name;
      EXPECT_TRUE(base::Is(plan.error(), ErrACPSessionPlanRefused)) << name;
    }
  }
  // Reads the row again, so it shows what reached the store and not what the record in memory
  // says. A failed read gives nullopt, which no caller expects.
  std::optional<std::string> storedTransport() {
    auto m = f.store->GetChatMeta(f.ctx, scope.chat_id);
    return m ? m->workflow_transport : std::nullopt;
  }

  testing::StoreFixture f;
  storage::testing::RuntimeScope scope;
  ScriptedWorkflows wf;
  ChatMeta meta;
  std::string support;
};

TEST_F(ACPSessionPlanTest, RegularChatsReadNothingAndWorkflowChatsNeedTheWorkflowStore) {
  ChatMeta no_agent = meta;
  no_agent.agent_name.reset();
  // The second record still names a workflow instance, so a missing agent name is enough to make
  // the chat a regular one.
  for (ChatMeta* m : {static_cast<ChatMeta*>(nullptr), &no_agent}) {
    auto plan = resolveACPChatSessionPlan(f.ctx, m, deps());
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->session_kind, "regular_chat");
    EXPECT_FALSE(plan->acp_policy);
  }
  EXPECT_EQ(wf.reads, 0);
  auto d = deps();
  d.workflows = nullptr;
  auto unavailable = resolveACPChatSessionPlan(f.ctx, &meta, d);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "workflow agent chats are unavailable");
  // A missing workflow store is no fault of the chat's binding, so the error must not be of the
  // refused kind.
  EXPECT_FALSE(base::Is(unavailable.error(), ErrACPSessionPlanRefused));
}

TEST_F(ACPSessionPlanTest, ChecksFailInTheirOrder) {
  struct Case {
    const char* name;
    // Changes the chat's copy and the fixture's support string before the plan is resolved.
    std::function<void(ChatMeta&, std::string&)> set;
    std::string error;
  } cases[] = {
      {"unknown agent before a missing provider",
       [](ChatMeta& m, std::string&) {
         m.agent_name = "ghost";
         m.provider_name = "";
       },
       R"(workflow agent "ghost" is not defined for workflow "wf_1")"},
      {"no provider", [](ChatMeta& m, std::string&) { m.provider_name = ""; },
       "workflow agent chat requires an ACP provider"},
      {"unsupported provider", [](ChatMeta&, std::string& s) { s = "unsupported"; },
       R"(ACP provider "custom-agent" is not a workflow agent launch candidate)"},
      {"generic candidate passes", [](ChatMeta&, std::string& s) { s = "generic_mcp_candidate"; },
       ""},
      {"no manager passes", [](ChatMeta&, std::string& s) { s = ""; }, ""},
      {"unknown or deactivated instance",
       [](ChatMeta& m, std::string&) { m.workflow_instance_id = " wfi_x "; },
       R"(workflow instance "wfi_x" not found or deactivated)"},
  };
  for (const Case& c : cases) {
    ChatMeta m = meta;
    // set() changes the fixture's own string, so it is put back for each case; otherwise the last
    // case would run with the empty value left by the one before it.
    support = "strict_provider";
    c.set(m, support);
    auto plan = resolveACPChatSessionPlan(f.ctx, &m, deps());
    ASSERT_NO_FATAL_FAILURE(ExpectWorkflowPlanOr(plan, c.name, c.error));
  }
}

// The chat's session may use the instance only from its workspace and, for
// a project-scoped instance, from a targeted project; the check comes
// before the definition is read.
TEST_F(ACPSessionPlanTest, TheSessionMustBeAllowedToUseTheInstance) {
  // The seeded session targets "wsp_p". A scope listing only "wsp_other" refuses it, one listing
  // "wsp_p" admits it, and an instance without a config is open to the whole workspace.
  struct Case {
    const char* name;
    std::string workspace_id, config;
    std::string error;
  } cases[] = {
      {"another workspace", "ws_other", "",
       "workflow instance does not belong to the chat session workspace"},
      {"another project", scope.workspace_id,
       R"({"project_scope":{"target_workspace_project_ids":["wsp_other"]}})",
       R"(workflow instance scope does not include session workspace project "wsp_p" (targeted: wsp_other))"},
      {"the session's project", scope.workspace_id,
       R"({"project_scope":{"target_workspace_project_ids":["wsp_p"]}})", ""},
      {"the whole workspace", scope.workspace_id, "", ""},
  };
  for (const Case& c : cases) {
    wf.instance.workspace_id = c.workspace_id;
    wf.instance.config = c.config;
    // The double lives through the whole loop, so its count starts again for each case.
    wf.reads = 0;
    ChatMeta m = meta;
    auto plan = resolveACPChatSessionPlan(f.ctx, &m, deps());
    ASSERT_NO_FATAL_FAILURE(ExpectWorkflowPlanOr(plan, c.name, c.error));
    if (!c.error.empty()) {
      // The one read is GetInstance; going on to GetWorkflow would make it two.
      EXPECT_EQ(wf.reads, 1) << c.name << ": the definition was read";
    }
  }
}

TEST_F(ACPSessionPlanTest, ExecutionAgentsGetTheGuardByteForByte) {
  // Spelled out in full so that a changed word, dash or line break fails the test. It ends without
  // a newline.
  const std::string guard =
      "## Execution Agent Guard\n\n"
      "- Only execute scope that already exists as approved workflow artifacts in the active "
      "workflow instance.\n"
      "- Before writing code or running implementation commands, inspect the approved scope "
      "with the generic workflow tools available to you.\n"
      "- Execute only from the current session's targeted workspace project when the active "
      "artifact scope requires one; do not invent cross-project or session fallback behavior.\n"
      "- If the user's latest request introduces new scope or changes the plan, refuse and "
      "redirect them to an appropriate planning agent.\n"
      "- Treat chat messages as clarification for approved work only; they never authorize new "
      "scope on their own.";
  struct Case {
    // A prompt and the guard are joined by one blank line; a prompt of blanks leaves the guard
    // alone, with nothing in front of it.
    std::string agent, prompt;
  } cases[] = {{"builder", "Build it.\n\n" + guard}, {"Planner", "Plan it."}, {"blank", guard}};
  for (const Case& c : cases) {
    ChatMeta m = meta;
    m.agent_name = c.agent;
    auto plan = resolveACPChatSessionPlan(f.ctx, &m, deps());
    ASSERT_TRUE(plan) << c.agent << ": " << plan.error().message();
    EXPECT_EQ(plan->system_prompt, c.prompt) << c.agent;
  }
  auto plan = resolveACPChatSessionPlan(f.ctx, &meta, deps());
  ASSERT_TRUE(plan);
  // From "a", " a", "" and "b ": trimming makes the second a duplicate, the empty name is dropped,
  // and two remain.
  EXPECT_EQ(plan->tool_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plan->agent_name, "builder");
  EXPECT_EQ(plan->workflow_instance_id, "wfi_1");
  ASSERT_TRUE(plan->acp_policy);
  EXPECT_EQ(plan->acp_policy->system_prompt.mode, "replace");
  EXPECT_EQ(normalizedWorkflowToolNames({" ", ""}), std::vector<std::string>{});
}

TEST_F(ACPSessionPlanTest, TransportIsPinnedToMCPAndSentTrimmed) {
  struct Case {
    std::optional<std::string> stored;
    // Unset and "stdio" both become "mcp". "mcp " already counts as pinned, so the record keeps
    // its blank while the policy carries the trimmed value.
    std::optional<std::string> after;  // of the record handed in
  } cases[] = {{std::nullopt, "mcp"}, {"stdio", "mcp"}, {"mcp ", "mcp "}};
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(f.store->UpdateChatWorkflowTransport(f.ctx, scope.chat_id, *c.stored));
    } else {
      ASSERT_TRUE(f.store->UpdateChatWorkflowTransport(f.ctx, scope.chat_id, ""));
    }
    ChatMeta m = meta;
    // The record is given the same transport as the row, as if it had just been loaded.
    m.workflow_transport = c.stored;
    auto plan = resolveACPChatSessionPlan(f.ctx, &m, deps());
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->acp_policy->custom_tools.workflow, "mcp");
    EXPECT_EQ(m.workflow_transport, c.after);  // a pinned one is not rewritten
    // Also true for "mcp ": the row reads back without the blank that the record keeps.
    EXPECT_EQ(storedTransport(), "mcp");
  }
  // A chat the store does not know still gets "mcp".
  ChatMeta gone = meta;
  // No row has this id, so the plan must not depend on the transport being stored.
  gone.id = "chat_gone";
  auto plan = resolveACPChatSessionPlan(f.ctx, &gone, deps());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(gone.workflow_transport, "mcp");
}

}  // namespace
}  // namespace velmora::api
