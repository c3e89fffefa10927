#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "api/store/errors.h"
#include "api/store/shared_rules.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "storage/session_repository.h"

namespace velmora::api {
namespace {

using api::ErrConstraintViolation;
using api::ErrNotFound;
using testing::StoreFixture;

std::vector<std::string> ids(const std::vector<Session>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

TEST(SQLiteStoreSessionsTest, CreateAppliesKindPathAndNameRules) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  f.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z");
  f.AddProject("wsp_a", "ws_a", "/src/app");
  f.AddProject("wsp_b", "ws_b", "/src/other");

  struct Case {
    std::string kind, name, path;
    int64_t seq;
    std::string want_kind, want_name, want_path;
  } cases[] = {
      {"", "", "/src//app/", 0, "default", "Main Session", "/src//app/"},
      {"", "W", "/src/app", 3, "linked_worktree", "W", "/src/app"},
      {"", " spaced ", "/src/app-wt", 0, "linked_worktree", " spaced ", "/src/app-wt"},
      {" linked_worktree ", "L", "", 0, "linked_worktree", "L", "/src/app"},
      {"Linked_Worktree", "C", "/src/x", 0, "default", "C", "/src/x"},
  };
  for (const auto& c : cases) {
    auto s = f.store->CreateSessionForWorkspaceProjectWithKind(f.ctx, "ws_a", "wsp_a", c.kind,
                                                               c.name, c.path, " br ", "", c.seq);
    ASSERT_TRUE(s.has_value()) << c.kind << "/" << c.path << ": " << s.error().message();
    EXPECT_EQ(s->session_kind, c.want_kind) << c.kind << "/" << c.path;
    EXPECT_EQ(s->name, c.want_name);
    EXPECT_EQ(s->worktree_path, c.want_path);
    EXPECT_EQ(s->worktree_branch, "br");
    EXPECT_EQ(s->id.rfind("sess_", 0), 0u);
    // The first case took the project's default slot; free it for the next default.
    if (s->session_kind == "default") {
      ASSERT_TRUE(f.store->SoftDeleteSession(f.ctx, s->id).has_value());
    }
  }

  auto foreign = f.store->CreateSessionForWorkspaceProjectWithKind(f.ctx, "ws_a", "wsp_b", "", "",
                                                                   "", "", "", 0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "workspace project wsp_b: not found");
  EXPECT_TRUE(base::Is(foreign.error(), ErrNotFound));
  auto no_ws = f.store->CreateSessionForWorkspaceProjectWithKind(f.ctx, "ws_x", "wsp_a", "", "", "",
                                                                 "", "", 0);
  ASSERT_FALSE(no_ws.has_value());
  EXPECT_EQ(no_ws.error().message(), "workspace ws_x: not found");
}

TEST(SQLiteStoreSessionsTest, ReserveHandsOutDistinctNumbersAboveBase) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  auto first = f.store->ReserveNextWorktreeSequence(f.ctx, "ws_a", 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 6);

  std::set<int64_t> got;
  std::mutex mu;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto n = f.store->ReserveNextWorktreeSequence(f.ctx, "ws_a", 0);
      std::lock_guard lock(mu);
      got.insert(n ? *n : -1);
    });
  }
  threads.clear();
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(*got.begin(), 7);
  EXPECT_TRUE(
      base::Is(f.store->ReserveNextWorktreeSequence(f.ctx, "ws_x", 0).error(), ErrNotFound));
}

TEST(SQLiteStoreSessionsTest, ReadsListsAndDeletes) {
  StoreFixture f;
  f.AddAccount("a");
  f.AddAccount("b");
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z", "acct_a");
  f.AddMember("ws_a", "acct_a", "user_a");
  f.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z", "acct_b");
  f.AddMember("ws_b", "acct_b", "user_b");
  f.AddProject("wsp_a", "ws_a", "/src/a");
  f.AddProject("wsp_b", "ws_b", "/src/b");
  f.AddSession("sess_def", "ws_a", "wsp_a", "default", "2025-03-01T10:00:00Z");
  f.AddSession("sess_idle", "ws_a", "wsp_a", "linked_worktree", "2025-03-01T12:00:00Z");
  f.AddSession("sess_busy", "ws_a", "wsp_a", "linked_worktree", "2025-03-01T11:00:00Z");
  f.AddSession("sess_b", "ws_b", "wsp_b", "default", "2025-03-01T13:00:00Z");
  f.Exec(
      "INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES "
      "('chat_busy', 'sess_busy', 'c', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z'), "
      "('chat_old', 'sess_idle', 'c', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')");
  f.Exec("UPDATE chats SET archived_at = '2025-03-01T09:30:00Z' WHERE id = 'chat_old'");

  using V = std::vector<std::string>;
  auto active = f.store->ListSessions(f.ctx, "ws_a", {});
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_EQ(ids(*active), (V{"sess_busy", "sess_def"}));
  auto all = f.store->ListSessions(f.ctx, "", {.list_inactive_worktrees = true});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids(*all), (V{"sess_b", "sess_idle", "sess_busy", "sess_def"}));

  auto mine = f.store->ListAuthorizedSessions(f.ctx, "acct_a", "user_a", "", {});
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(ids(*mine), (V{"sess_busy", "sess_def"}));
  mine = f.store->ListAuthorizedSessions(f.ctx, "acct_a", "user_a", " ws_a ",
                                         {.list_inactive_worktrees = true});
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(ids(*mine), (V{"sess_idle", "sess_busy", "sess_def"}));
  mine = f.store->ListAuthorizedSessions(f.ctx, "acct_a", "user_b", "", {});
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->empty());

  auto last = f.store->GetLastSession(f.ctx, "ws_a");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, "sess_idle");  // inactive worktrees count here
  EXPECT_EQ(f.store->GetLastSession(f.ctx, "ws_x").error().message(), "workspace ws_x: not found");

  auto def = f.store->FindDefaultSession(f.ctx, "ignored", " wsp_a ");
  ASSERT_TRUE(def.has_value());
  ASSERT_TRUE(def->has_value());
  EXPECT_EQ((*def)->id, "sess_def");
  auto blank = f.store->FindDefaultSession(f.ctx, "ws_a", "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "workspace_project_id is required: constraint violation");
  EXPECT_TRUE(base::Is(blank.error(), ErrConstraintViolation));

  ASSERT_TRUE(f.store->SoftDeleteSession(f.ctx, "sess_def").has_value());
  EXPECT_TRUE(base::Is(f.store->SoftDeleteSession(f.ctx, "sess_def").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(f.store->GetSession(f.ctx, "sess_def").error(), ErrNotFound));
  EXPECT_FALSE(f.store->SessionExists(f.ctx, "sess_def"));
  EXPECT_TRUE(f.store->SessionExists(f.ctx, "sess_busy"));
  def = f.store->FindDefaultSession(f.ctx, "ws_a", "wsp_a");
  ASSERT_TRUE(def.has_value());
  EXPECT_FALSE(def->has_value());
}

TEST(SessionHelpersTest, HasBootstrapSessionComparesCleanedPathsAndKinds) {
  std::vector<storage::Session> known(2);
  known[0].workspace_project_id = "wsp_a";
  known[0].session_kind = "default";
  known[0].worktree_path = "/src/a";
  known[1].session_kind = "default";  // no project: never matches
  known[1].worktree_path = "/src/b";
  EXPECT_TRUE(hasBootstrapSession(known, "wsp_a", "anything", " /src//a/ "));
  EXPECT_FALSE(hasBootstrapSession(known, "wsp_a", "linked_worktree", "/src/a"));
  EXPECT_FALSE(hasBootstrapSession(known, "wsp_a", "default", "/src/b"));
  EXPECT_FALSE(hasBootstrapSession(known, "", "default", "/src/b"));
}

}  // namespace
}  // namespace velmora::api
