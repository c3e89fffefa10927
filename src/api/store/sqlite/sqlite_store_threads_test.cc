/*
 * Seeds a small chat tree through direct SQL and checks what the store's thread listings make of
 * it, both as C++ values and as JSON. The first two tests share one tree, and the second archives
 * parts of it step by step, so its checks depend on their order. Much of the checking is about the
 * difference between an absent list, an empty list and null, which clients see in the JSON. The
 * last test leaves the tree aside and runs root listings from many threads at once to see that
 * they all finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/store/errors.h"
#include "api/store/sqlite/chat_store_testing.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using testing::ChatStoreFixture;

// root R with sub-threads A and B (equal sort order, B's relationship created
// first), and G under A.
struct TreeFixture : ChatStoreFixture {
  // The thread root row gets an update time one day after its creation time, so a test can tell
  // which stored time a listing returned.
  TreeFixture() {
    const auto& s = scope;
    root = s.chat_id;
    AddChat("chat_A");
    AddChat("chat_B");
    AddChat("chat_G");
    Exec(
        "INSERT INTO thread_roots (root_chat_id, account_id, workspace_id, created_at, "
        "updated_at) VALUES (?, ?, ?, '2025-03-01T08:00:00Z', '2025-03-02T08:00:00Z')",
        {root, s.account_id, s.workspace_id});
    AddRelationship("rel_a", root, "chat_A", "2025-03-01T09:02:00Z");
    AddRelationship("rel_b", root, "chat_B", "2025-03-01T09:01:00Z");
    AddRelationship("rel_g", "chat_A", "chat_G", "2025-03-01T09:03:00Z");
  }
  // Each relationship records the same root, even G's, whose parent is chat_A. Reading a whole
  // tree by root id depends on that. Only chat_A gets an agent name; the others store empty text,
  // which the JSON checks use.
  void AddRelationship(const std::string& id, const std::string& parent, const std::string& child,
                       const std::string& created_at) {
    Exec(
        "INSERT INTO chat_relationships (id, account_id, workspace_id, root_chat_id, "
        "parent_chat_id, child_chat_id, relation_kind, created_by_user_id, agent_name, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, 'subthread', ?, ?, ?)",
        {id, scope.account_id, scope.workspace_id, root, parent, child, scope.user_id,
         child == "chat_A" ? "planner" : "", created_at});
  }
  // The turn id is built from the chat id, for example turn_chat_A, so a chat gets at most one
  // turn through this helper.
  void AddTurn(const std::string& chat, const std::string& status) {
    Exec(
        "INSERT INTO runtime_turns (id, account_id, workspace_id, root_chat_id, chat_id, "
        "status, provider_type, provider_name, started_at, updated_at) VALUES "
        "(?, ?, ?, ?, ?, ?, 'acp', 'codex', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {"turn_" + chat, scope.account_id, scope.workspace_id, chat, chat, status});
  }
  std::string root;
};

TEST(SQLiteStoreThreads, TreeFromAGrandchildNestsAndCountsEverySubthread) {
  TreeFixture f;
  f.AddTurn("chat_A", "waiting_for_permission");
  f.AddTurn(f.root, "running");
  // Starting from G, two levels down, shows that the root is resolved from the chat's relationship
  // and not taken from the argument.
  auto tree = f.store->GetThreadTree(f.ctx, "chat_G");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->root_chat_id, f.root);
  // A, B and G all count here, though only A and B are direct children.
  EXPECT_EQ(tree->root.child_count, 3);
  EXPECT_EQ(tree->root.attention_state, "active");
  ASSERT_TRUE(tree->root.chat.tags);  // the root's list is empty, not absent
  EXPECT_TRUE(tree->root.chat.tags->empty());
  ASSERT_TRUE(tree->children);
  ASSERT_EQ(tree->children->size(), 2u);
  const auto& b = (*tree->children)[0];  // equal sort order: older relationship first
  const auto& a = (*tree->children)[1];
  EXPECT_EQ(b.child_chat_id, "chat_B");
  EXPECT_EQ(b.attention_state, "idle");
  EXPECT_FALSE(b.active_turn_status);
  EXPECT_EQ(a.child_chat_id, "chat_A");
  EXPECT_EQ(a.active_turn_status, "waiting_for_permission");
  EXPECT_EQ(a.attention_state, "needs_permission");
  EXPECT_EQ(a.chat.root_chat_id, f.root);
  ASSERT_EQ(a.children.size(), 1u);
  EXPECT_EQ(a.children[0].child_chat_id, "chat_G");
  EXPECT_EQ(a.children[0].parent_chat_id, "chat_A");

  nlohmann::ordered_json j = *tree;
  // Index 1 is chat_A, the only sub-thread with an agent name, and index 0 is chat_B.
  EXPECT_EQ(j["children"][1]["agent_name"], "planner");
  EXPECT_FALSE(j["children"][0].contains("agent_name"));  // empty text is omitted
  EXPECT_FALSE(j["children"][0].contains("children"));
  EXPECT_FALSE(j["children"][0].contains("run_status"));
  // The child summaries carry no tag list at all: null, not [].
  EXPECT_EQ(j["root"]["chat"]["tags"], nlohmann::ordered_json::array());
  for (const auto& child : {j["children"][0], j["children"][1], j["children"][1]["children"][0]}) {
    ASSERT_TRUE(child["chat"].contains("tags")) << child.dump();
    EXPECT_TRUE(child["chat"]["tags"].is_null()) << child.dump();
  }
  // The direct listing must leave the tags absent too, as the tree's child summaries do.
  auto direct = f.store->ListSubthreads(f.ctx, f.root);
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_TRUE(direct->children);
  for (const auto& child : *direct->children) EXPECT_FALSE(child.chat.tags) << child.child_chat_id;

  auto roots = f.store->ListRootThreads(f.ctx, f.scope.workspace_id);
  ASSERT_TRUE(roots) << roots.error().message();
  ASSERT_TRUE(roots->roots);
  ASSERT_EQ(roots->roots->size(), 1u);
  EXPECT_EQ((*roots->roots)[0].child_count, 2);  // direct children only
  // This is the time from the thread_roots row, not the update time of the chat.
  EXPECT_EQ(nlohmann::ordered_json((*roots->roots)[0])["updated_at"], "2025-03-02T08:00:00Z");
}

TEST(SQLiteStoreThreads, ArchivedChatsAndBlankIds) {
  TreeFixture f;
  // chat_B is a live leaf, so its empty list is a success and not an unknown chat.
  auto subs = f.store->ListSubthreads(f.ctx, "chat_B");
  ASSERT_TRUE(subs);
  // No sub-threads: an empty list, never null.
  ASSERT_TRUE(subs->children);
  EXPECT_TRUE(subs->children->empty());
  EXPECT_EQ(nlohmann::ordered_json(*subs)["children"], nlohmann::ordered_json::array());

  // An archived parent hides its sub-thread from the tree but the count keeps it.
  ASSERT_TRUE(f.store->DeleteChat(f.ctx, "chat_A"));
  auto tree = f.store->GetThreadTree(f.ctx, f.root);
  ASSERT_TRUE(tree);
  // B and G remain in the flat list, which makes 2. G's parent A is gone from that list, so
  // nothing attaches G and only B is shown.
  EXPECT_EQ(tree->root.child_count, 2);
  ASSERT_TRUE(tree->children);
  ASSERT_EQ(tree->children->size(), 1u);
  EXPECT_EQ((*tree->children)[0].child_chat_id, "chat_B");
  EXPECT_TRUE((*tree->children)[0].children.empty());

  ASSERT_TRUE(f.store->DeleteChat(f.ctx, f.root));
  // Three ways to reach "not found": a sub-thread whose root was deleted though it was not deleted
  // itself, a blank id, and the deleted root.
  for (const std::string& id : {std::string("chat_B"), std::string("  "), f.root}) {
    auto r = f.store->GetThreadTree(f.ctx, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << r.error().message();
  }
  auto blank_subs = f.store->ListSubthreads(f.ctx, "");
  ASSERT_FALSE(blank_subs);
  EXPECT_TRUE(base::Is(blank_subs.error(), ErrNotFound));

  auto roots = f.store->ListRootThreads(f.ctx, f.scope.workspace_id);
  ASSERT_TRUE(roots);
  EXPECT_FALSE(roots->roots);  // the only root is archived
  auto blank = f.store->ListRootThreads(f.ctx, " ");
  // A blank workspace id gives an empty list, unlike the absent list for a workspace without live
  // roots just above.
  ASSERT_TRUE(blank);
  ASSERT_TRUE(blank->roots);
  EXPECT_TRUE(blank->roots->empty());
}

// Twice as many concurrent listings as the read pool has connections: each
// call must hold at most one read connection at a time, or they starve.
TEST(SQLiteStoreThreads, ConcurrentRootListingsDoNotStarveThePool) {
  ChatStoreFixture f;
  // These six chats are the only thread roots in the workspace, since the fixture's own chat gets
  // no thread_roots row. Every listing must therefore return exactly six.
  for (int i = 0; i < 6; ++i) {
    std::string id = f.AddChat("chat_root" + std::to_string(i));
    f.Exec(
        "INSERT INTO thread_roots (root_chat_id, account_id, workspace_id, created_at, "
        "updated_at) VALUES (?, ?, ?, '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z')",
        {id, f.scope.account_id, f.scope.workspace_id});
  }
  // A deadline only so a regression fails instead of hanging the suite.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // Each thread works on its own copy of the context, while the counter and the fixture are
    // shared by reference.
    threads.emplace_back([&, c = ctx] {
      for (int i = 0; i < 5; ++i) {
        auto r = f.store->ListRootThreads(c, f.scope.workspace_id);
        // A failed or short listing only leaves the counter low. The single check after the joins
        // then reports it from the main thread.
        if (r && r->roots && r->roots->size() == 6) ok++;
      }
    });
  }
  // All threads are joined before the cancel, which would otherwise end calls still in progress.
  for (auto& t : threads) t.join();
  cancel();
  EXPECT_EQ(ok.load(), 16 * 5);
}

}  // namespace
}  // namespace velmora::api
