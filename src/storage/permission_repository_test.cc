/*
 * Runs the permission repository against a temporary database and checks what callers depend on:
 * candidate order, replacement of grants with the same key, errors, and expiry. The fixture seeds
 * the parent rows a grant refers to and then builds the repository. Tests make unsaved grants with
 * a helper, store them through Create and read them back through the find, list and get calls. Raw
 * SQL on the same database is used where a test must clear grants or remove a chat without going
 * through the repository.
 */
#include "storage/permission_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/time_text.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using ::testing::HasSubstr;

class PermissionRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents go in first, since the session names the workspace and the chats name the session. A
    // failed ASSERT here makes gtest skip the test body, so no test runs on half the rows.
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'w', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO sessions (id, workspace_id, name, created_at, "
                                "last_accessed_at) VALUES ('s1', 'ws', 's', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO chats (id, session_id, name, created_at) VALUES "
                                "('c1', 's1', 'c', 't'), ('c2', 's1', 'c', 't')"));
    repo_ = NewPermissionRepository(tdb_.db(), tdb_.rdb());
  }

  // Builds a grant without storing it. The workspace and tool kind are fixed, so two calls with
  // the same level, type and value share a key, yet each gets its own generated id. Only the
  // "chat" level gets a chat id; expires_at and created_by stay at their defaults.
  Permission grant(std::string level, std::string type, std::string value, std::string decision,
                   std::string created_at) {
    Permission p;
    p.id = GeneratePermissionID();
    p.scope_level = std::move(level);
    p.workspace_id = "ws";
    if (p.scope_level == "chat") p.chat_id = "c1";
    p.tool_kind = "edit";
    p.scope_type = std::move(type);
    p.scope_value = std::move(value);
    p.decision = std::move(decision);
    p.created_at = std::move(created_at);
    return p;
  }

  // Declared before repo_, so it is destroyed after it and the repository never outlives its
  // database.
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<PermissionRepository> repo_;
};

// The checker keeps the first candidate of the best rank, so the order is the
// precedence: path > pattern = command > global, and within a rank the newest.
TEST_F(PermissionRepositoryTest, FindMatchingRanksByScopeThenNewestFirst) {
  struct Grant {
    const char* type;
    const char* value;
    const char* decision;
    const char* created_at;
  };
  struct Case {
    const char* name;
    std::vector<Grant> grants;
    std::vector<std::string> want;  // "type:decision" in candidate order
  };
  // In the first three cases the grants go in out of the wanted order, so returning rows as
  // inserted would fail. In the last, 13:30 at +02:00 is 11:30 UTC, older than 12:00Z although it
  // is greater as text. Its values "" and "x" differ to keep the two grants from replacing each
  // other.
  const Case cases[] = {
      {"newer deny beats older allow in one rank",
       {{"path", "/a", "allow", "2025-01-01T00:00:00Z"},
        {"path", "/b", "deny", "2025-01-02T00:00:00Z"}},
       {"path:deny", "path:allow"}},
      {"rank wins over age",
       {{"global", "", "deny", "2025-03-01T00:00:00Z"},
        {"command", "ls", "allow", "2025-02-01T00:00:00Z"},
        {"path", "/a", "allow", "2025-01-01T00:00:00Z"}},
       {"path:allow", "command:allow", "global:deny"}},
      {"pattern and command share a rank, newest first",
       {{"pattern", "*.go", "allow", "2025-01-01T00:00:00Z"},
        {"command", "rm", "deny", "2025-01-03T00:00:00Z"},
        {"pattern", "*.md", "allow", "2025-01-02T00:00:00Z"}},
       {"command:deny", "pattern:allow", "pattern:allow"}},
      // Times compare as instants, not as text.
      {"offsets compare as times",
       {{"global", "", "allow", "2025-01-01T12:00:00Z"},
        {"global", "x", "deny", "2025-01-01T13:30:00+02:00"}},
       {"global:allow", "global:deny"}},
  };
  for (const Case& c : cases) {
    // Grants left from the previous case would join the candidates, and "/a" is used by two cases.
    ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DELETE FROM permissions"));
    for (const Grant& g : c.grants) {
      ASSERT_TRUE(
          repo_->Create(ctx_, grant("workspace", g.type, g.value, g.decision, g.created_at)));
    }
    // The lookup names no scope value, so "/a" and "/b" both come back; matching a value is left
    // to the caller.
    auto found = repo_->FindMatching(ctx_, "ws", "edit", "workspace", std::nullopt);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> got;
    for (const Permission& p : *found) got.push_back(p.scope_type + ":" + p.decision);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(PermissionRepositoryTest, GrantsOfOneKeyReplaceEachOtherAtBothLevels) {
  for (const char* level : {"workspace", "chat"}) {
    Permission first = grant(level, "path", "/src", "allow", "2025-01-01T00:00:00Z");
    auto kept = repo_->Create(ctx_, first);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, first.id);

    // Same key but a fresh id: the stored row must take over the new decision and times while
    // keeping the first id.
    Permission second = grant(level, "path", "/src", "deny", "2025-01-02T00:00:00Z");
    second.expires_at = "2025-02-01T00:00:00Z";
    second.created_by = "user_remember";
    auto kept2 = repo_->Create(ctx_, second);
    ASSERT_TRUE(kept2);
    EXPECT_EQ(*kept2, first.id) << level << ": the id the store kept";

    // The level filter matters on the second pass, when the workspace row of the first pass is
    // still stored.
    auto list = repo_->ListByWorkspace(ctx_, "ws", std::string(level));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u) << level;
    EXPECT_EQ((*list)[0].id, first.id);
    EXPECT_EQ((*list)[0].decision, "deny");
    EXPECT_EQ((*list)[0].created_at, "2025-01-02T00:00:00Z");
    EXPECT_EQ((*list)[0].expires_at, "2025-02-01T00:00:00Z");
    EXPECT_EQ((*list)[0].created_by, "user_remember");
    // The second grant's own id was never stored, so callers must go on with the id Create
    // returns.
    EXPECT_TRUE(base::Is(repo_->GetByID(ctx_, second.id).error(), ErrNotFound));
  }
  // A different chat or value is a different key.
  Permission other_chat = grant("chat", "path", "/src", "allow", "2025-01-03T00:00:00Z");
  other_chat.chat_id = "c2";
  ASSERT_TRUE(repo_->Create(ctx_, other_chat));
  ASSERT_TRUE(repo_->Create(ctx_, grant("workspace", "path", "/lib", "allow", "t")));
  // The four are "/src" for the workspace, for c1 and for c2, plus "/lib" for the workspace.
  EXPECT_EQ(repo_->ListByWorkspace(ctx_, "ws", std::nullopt)->size(), 4u);
}

TEST_F(PermissionRepositoryTest, ConcurrentWorkspaceGrantsOfOneKeyLeaveOneRow) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest may
    // be captured by reference since all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      auto r = repo_->Create(ctx_, grant("workspace", "global", "", i % 2 ? "allow" : "deny",
                                         "2025-01-01T00:00:0" + std::to_string(i) + "Z"));
      // Losing the race is no error: each Create must succeed, whether it inserts the row or
      // replaces it.
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  // Only the row count is checked, as the surviving decision depends on which thread wrote last.
  EXPECT_EQ(repo_->FindMatching(ctx_, "ws", "edit", "workspace", std::nullopt)->size(), 1u);
}

TEST_F(PermissionRepositoryTest, LevelsChecksListsAndDeletes) {
  // A chat-level grant must name its chat. The fixed id lets the error text be matched exactly.
  Permission no_chat = grant("chat", "global", "", "allow", "t");
  no_chat.chat_id.reset();
  no_chat.id = "p-bad";
  auto refused = repo_->Create(ctx_, no_chat);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("permission.Create(p-bad): "));

  ASSERT_TRUE(repo_->Create(ctx_, grant("chat", "global", "", "allow", "2025-01-01T00:00:00Z")));
  // A workspace grant may carry a chat id, but its level decides where it shows up: ListByChat
  // must leave it out. The opposite decisions tell the two grants apart below.
  Permission ws_with_chat = grant("workspace", "global", "", "deny", "2025-01-01T00:00:00Z");
  ws_with_chat.chat_id = "c1";
  ASSERT_TRUE(repo_->Create(ctx_, ws_with_chat));

  auto by_chat = repo_->ListByChat(ctx_, "c1");
  ASSERT_TRUE(by_chat);
  ASSERT_EQ(by_chat->size(), 1u);
  EXPECT_EQ((*by_chat)[0].scope_level, "chat");

  auto chat_level = repo_->FindMatching(ctx_, "ws", "edit", "chat", std::string("c1"));
  ASSERT_EQ(chat_level->size(), 1u);
  EXPECT_EQ((*chat_level)[0].decision, "allow");
  // "chat" without a chat id falls back to the workspace level.
  auto fallback = repo_->FindMatching(ctx_, "ws", "edit", "chat", std::nullopt);
  ASSERT_EQ(fallback->size(), 1u);
  EXPECT_EQ((*fallback)[0].decision, "deny");

  // Deleting an id that isn't stored reports ErrNotFound instead of passing as a no-op.
  auto unknown = repo_->Delete(ctx_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  ASSERT_TRUE(repo_->Delete(ctx_, ws_with_chat.id));
  // Only the chat grant is left by now, so an empty list shows that removing a chat removes its
  // grants too.
  ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DELETE FROM chats WHERE id = 'c1'"));
  EXPECT_TRUE(repo_->ListByWorkspace(ctx_, "ws", std::nullopt)->empty());
}

TEST_F(PermissionRepositoryTest, IsExpiredAndDeleteExpired) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::optional<std::string> expires_at;
    bool want;
  };
  // A missing or unreadable expiry counts as never expiring. The last entry swaps the text after
  // the seconds for "+00:00", so an offset must be understood as well as the usual form.
  const Case cases[] = {
      {std::nullopt, false},
      {"not a time", false},
      {base::FormatTimeText(now + std::chrono::hours(1)), false},
      {base::FormatTimeText(now - std::chrono::seconds(1)), true},
      {base::FormatTimeText(now - std::chrono::hours(1)).substr(0, 19) + "+00:00", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The counter gives the paths "/0" to "/4", so no grant replaces another.
    Permission p = grant("workspace", "path", "/" + std::to_string(i++), "allow", "t");
    p.expires_at = c.expires_at;
    EXPECT_EQ(p.IsExpired(), c.want) << c.expires_at.value_or("(none)");
    ASSERT_TRUE(repo_->Create(ctx_, p));
  }
  auto n = repo_->DeleteExpired(ctx_);
  ASSERT_TRUE(n) << n.error().message();
  // IsExpired and DeleteExpired must agree: the two past times go, and three of the five rows
  // stay, the unreadable one among them.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(repo_->ListByWorkspace(ctx_, "ws", std::nullopt)->size(), 3u);
}

}  // namespace
}  // namespace velmora::storage
