// The two chat resolvers of the workflow tool registry over a real SQLite
// store, and the registry they feed listing the fifteen workflow tools.
#include <gtest/gtest.h>

#include "api/serving/workflow_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/tools/velmora_tools_registry.h"
#include "mcp/chat_context.h"

namespace velmora::api {
namespace {

// Two workspaces over one database: ws_a has a project, a session and the workflow instance, while
// ws_b has just a session without a project. A chat of sess_b bound to the instance therefore
// crosses workspaces.
struct ResolverFixture : testing::StoreFixture {
  ResolverFixture() {
    store_ptr = std::shared_ptr<Store>(store.get(), [](Store*) {});  // the fixture owns it
    artifacts = WorkflowStoreFor(SQLiteStorePorts(*store).workflows);
    // Must come before CreateInstance below: building the registry also stores the built-in
    // workflows, among them spec-driven-dev.
    auto reg = buildWorkflowToolRegistry(store_ptr, artifacts.get());
    // A constructor cannot use ASSERT, so a failed build leaves `registry` null and a test that
    // needs it has to check.
    EXPECT_TRUE(reg) << (reg ? "" : reg.error().message());
    if (reg) registry = *reg;
    AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
    AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z");
    AddProject("wsp_a", "ws_a", MakeDir("a"));
    AddSession("sess_a", "ws_a", "wsp_a", "default", "2025-03-01T09:00:00Z");
    AddSession("sess_b", "ws_b", "", "default", "2025-03-01T09:00:00Z");
    auto inst = artifacts->CreateInstance(ctx, "spec-driven-dev", "ws_a");
    EXPECT_TRUE(inst);
    instance = inst.value_or(workflows::WorkflowInstance{});
  }
  void AddChat(const std::string& id, const std::string& session, const std::string& inst) {
    // An empty `inst` is bound as SQL NULL, which makes a chat with no workflow instance rather
    // than one with a blank id.
    Exec(
        "INSERT INTO chats (id, session_id, name, created_at, workflow_instance_id) "
        "VALUES (?, ?, 'c', '2025-03-01T09:00:00Z', ?)",
        {id, session, inst.empty() ? storage::Param(nullptr) : storage::Param(inst)});
  }

  std::shared_ptr<Store> store_ptr;
  std::shared_ptr<workflows::ArtifactStore> artifacts;
  // Declared after `artifacts` so that it is destroyed first: this registry was built from the raw
  // store pointer and does not keep the store alive.
  std::shared_ptr<mcp::ToolRegistry> registry;
  workflows::WorkflowInstance instance;
};

TEST(WorkflowTools, ResolverTexts) {
  ResolverFixture f;
  f.AddChat("chat_ok", "sess_a", f.instance.id);
  f.AddChat("chat_free", "sess_a", "");
  f.AddChat("chat_cross", "sess_b", f.instance.id);
  auto resolve = workflowInstanceResolverForChats(f.store_ptr, f.artifacts.get());
  auto project = workspaceProjectResolverForChats(f.store_ptr);

  // The spaces check that the id is trimmed before the lookup.
  auto ok = resolve(" chat_ok ");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->id, f.instance.id);
  EXPECT_EQ(project("chat_ok").value_or("?"), "wsp_a");
  // The project lookup does not look at the instance, so the cross-workspace chat resolves. Its
  // session has no project, and "" differs from the "?" that a failure would give.
  EXPECT_EQ(project("chat_cross").value_or("?"), "");

  struct Row {
    std::string chat, prefix;
  };
  // The rows follow the order of the resolver's checks: blank id, unknown chat, unbound chat,
  // foreign workspace. Only the start of each text is compared, since the store words the rest.
  const std::vector<Row> rows = {
      {"  ", "workflow instance resolver: chatID is required"},
      {"chat_none", "workflow instance resolver: get chat \"chat_none\": "},
      {"chat_free",
       "workflow instance resolver: chat \"chat_free\" is not bound to a workflow instance"},
      {"chat_cross",
       "workflow instance resolver: workflow instance does not belong to the chat session "
       "workspace"},
  };
  for (const auto& row : rows) {
    auto got = resolve(row.chat);
    ASSERT_FALSE(got) << row.chat;
    EXPECT_EQ(got.error().message().rfind(row.prefix, 0), 0u) << got.error().message();
  }
  EXPECT_EQ(project(" ").error().message(), "workflow session resolver: chatID is required");
  EXPECT_EQ(project("chat_none")
                .error()
                .message()
                .rfind("workflow session resolver: get chat \"chat_none\": ", 0),
            0u);
  // A deactivated instance is gone for the resolver.
  ASSERT_TRUE(f.artifacts->DeactivateInstance(f.ctx, f.instance.id));
  // The same resolver is used again. It caches nothing, so the deactivation shows on the next call
  // although the chat row still names the instance.
  auto gone = resolve("chat_ok");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "workflow instance resolver: get workflow instance \"" +
                                        f.instance.id + "\": workflow store: not found");
}

TEST(WorkflowTools, TheRegistryListsTheFifteenToolsAndServesTheBoundChat) {
  ResolverFixture f;
  ASSERT_TRUE(f.registry);
  EXPECT_EQ(f.registry->List().size(), 15u);
  f.AddChat("chat_ok", "sess_a", f.instance.id);
  // The tool's input names no instance. The chat id travels in the context, and the resolver finds
  // the instance from it.
  auto r = f.registry->Execute(mcp::WithChatID(f.ctx, "chat_ok"), "artifact_create",
                               R"({"type":"intent","title":"From a tool"})");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->is_error) << r->content.at(0).text;
  // Read from the store rather than from the tool's reply, which proves that the artifact was
  // saved and linked to the chat.
  auto linked = f.artifacts->GetChatArtifacts(f.ctx, "chat_ok");
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ(linked->at(0).title, "From a tool");
  // An unscoped instance adds only the workspace-wide scope.
  EXPECT_EQ(linked->at(0).data, R"({"target_scope":"workspace"})");
}

}  // namespace
}  // namespace velmora::api
