/*
 * Checks session storage against a temporary database holding one account and two workspaces.
 * Sessions are created through the repository itself, while chats are inserted with raw SQL
 * because they matter here only for deciding whether a worktree session is active. The tests cover
 * how kinds are stored, the limit of one live default session, soft deletion, and the order and
 * filtering of lists.
 */
#include "storage/session_repository.h"

#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/testing.h"
#include "storage/workspace_repository.h"

namespace velmora::storage {
namespace {

using base::Context;

constexpr const char* kT0 = "2025-01-01T00:00:00Z";

class SessionRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = NewSessionRepository(tdb_.db(), tdb_.rdb());
    // The account goes in first because both workspaces below name it as their owner.
    exec(
        "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
        "VALUES ('acct1', 'A', 'personal', ?, ?)",
        {kT0, kT0});
    auto workspaces = NewWorkspaceRepository(tdb_.db(), tdb_.rdb());
    for (const char* id : {"ws_1", "ws_2"}) {
      ASSERT_TRUE(workspaces->Create(ctx_, Workspace{id, "acct1", id, "", 0, kT0, kT0}));
    }
  }
  // A failed ASSERT in a helper returns from the helper only; the test that called it carries on,
  // already marked as failed.
  void exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto r = tdb_.db()->Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Without archived_at the chat is live, which is what makes its worktree session active.
  void addChat(const std::string& id, const std::string& session,
               std::optional<std::string> archived_at = std::nullopt) {
    exec("INSERT INTO chats (id, session_id, name, created_at, archived_at) VALUES (?, ?, ?, ?, ?)",
         {id, session, id, kT0, archived_at});
  }
  // The worktree fields keep their defaults. The accessed time is a parameter because the lists
  // sort by it.
  static Session session(std::string id, std::string ws, std::optional<std::string> project,
                         std::string kind, std::string accessed = kT0) {
    Session s;
    s.id = std::move(id);
    s.workspace_id = std::move(ws);
    s.workspace_project_id = std::move(project);
    s.session_kind = std::move(kind);
    s.name = "s";
    s.created_at = kT0;
    s.last_accessed_at = std::move(accessed);
    return s;
  }
  // A failed list is recorded as a test failure and gives an empty vector, so the error result is
  // never dereferenced.
  std::vector<std::string> ids(const base::Result<std::vector<Session>>& list) {
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const Session& s : *list) out.push_back(s.id);
    }
    return out;
  }

  testing::TempDatabase tdb_;
  Context ctx_;
  std::unique_ptr<SessionRepository> repo_;
};

TEST_F(SessionRepositoryTest, KindIsNormalisedOnCreate) {
  // Only the exact spelling survives; upper case, a leading space and an empty kind all end up as
  // "default".
  struct Case {
    std::string given, stored;
  } cases[] = {{"linked_worktree", "linked_worktree"},
               {"LINKED_WORKTREE", "default"},
               {" linked_worktree", "default"},
               {"", "default"}};
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "sess_" + std::to_string(n++);
    // Distinct projects so several defaults may coexist.
    ASSERT_TRUE(repo_->Create(ctx_, session(id, "ws_1", "wsp_" + id, c.given)));
    auto got = repo_->GetByID(ctx_, id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->session_kind, c.stored) << "given '" << c.given << "'";
    EXPECT_FALSE(got->deleted_at.has_value());
  }
}

TEST_F(SessionRepositoryTest, OneLiveDefaultSessionPerProjectAndPerWorkspace) {
  ASSERT_TRUE(repo_->Create(ctx_, session("s_p1", "ws_1", "wsp_1", "default")));
  auto second = repo_->Create(ctx_, session("s_p2", "ws_1", "wsp_1", "default"));
  ASSERT_FALSE(second);
  // The violation of the unique index is not translated into ErrDuplicateKey. The caller sees
  // SQLite's own message behind the operation prefix, and rfind with position 0 tests that the
  // text starts with it.
  EXPECT_FALSE(base::Is(second.error(), ErrDuplicateKey));
  EXPECT_EQ(second.error().message().rfind("session.Create(s_p2): UNIQUE constraint failed", 0), 0u)
      << second.error().message();
  // Worktree sessions are not limited.
  ASSERT_TRUE(repo_->Create(ctx_, session("s_w1", "ws_1", "wsp_1", "linked_worktree")));
  ASSERT_TRUE(repo_->Create(ctx_, session("s_w2", "ws_1", "wsp_1", "linked_worktree")));

  // Without a project: one per workspace, beside the project's default.
  ASSERT_TRUE(repo_->Create(ctx_, session("s_n1", "ws_1", std::nullopt, "default")));
  // SQLite treats nulls as distinct in a unique index, so uniqueness on the project column alone
  // would let this second session in. The limit has to hold per workspace, and s_n3 in ws_2 is
  // therefore accepted.
  EXPECT_FALSE(repo_->Create(ctx_, session("s_n2", "ws_1", std::nullopt, "default")));
  ASSERT_TRUE(repo_->Create(ctx_, session("s_n3", "ws_2", std::nullopt, "default")));

  auto found = repo_->FindDefaultByProject(ctx_, "wsp_1");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "s_p1");
  // A project without a default session is a successful answer with no value.
  auto none = repo_->FindDefaultByProject(ctx_, "wsp_other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // After the soft delete the default is gone everywhere and may be made anew.
  ASSERT_TRUE(repo_->SoftDelete(ctx_, "s_p1", "2025-02-01T00:00:00Z"));
  auto get = repo_->GetByID(ctx_, "s_p1");
  EXPECT_TRUE(!get && base::Is(get.error(), ErrNotFound));
  // The second delete carries a later time but finds no live row, so it reports ErrNotFound.
  auto again = repo_->SoftDelete(ctx_, "s_p1", "2025-02-02T00:00:00Z");
  EXPECT_TRUE(!again && base::Is(again.error(), ErrNotFound));
  EXPECT_FALSE(repo_->FindDefaultByProject(ctx_, "wsp_1")->has_value());
  // Asking for inactive worktrees widens the list only by those; deleted sessions stay out.
  for (const std::string& id : ids(repo_->ListWithOptions(ctx_, true))) EXPECT_NE(id, "s_p1");
  // The deleted row of s_p1 still exists, yet it no longer blocks a new default for wsp_1.
  ASSERT_TRUE(repo_->Create(ctx_, session("s_p3", "ws_1", "wsp_1", "default")));
}

TEST_F(SessionRepositoryTest, InactiveWorktreeSessionsAreListedOnlyOnRequest) {
  // Access times of 3, 2 and 1 seconds fix the expected order as s_default, s_wt, s_other, across
  // workspaces too.
  ASSERT_TRUE(repo_->Create(
      ctx_, session("s_default", "ws_1", "wsp_1", "default", "2025-01-01T00:00:03Z")));
  ASSERT_TRUE(repo_->Create(
      ctx_, session("s_wt", "ws_1", "wsp_1", "linked_worktree", "2025-01-01T00:00:02Z")));
  ASSERT_TRUE(repo_->Create(
      ctx_, session("s_other", "ws_2", std::nullopt, "default", "2025-01-01T00:00:01Z")));
  // An archived chat does not count, so s_wt is still inactive.
  addChat("c_archived", "s_wt", "2025-01-05T00:00:00Z");

  using V = std::vector<std::string>;
  EXPECT_EQ(ids(repo_->ListByWorkspaceWithOptions(ctx_, "ws_1", false)), V{"s_default"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ids(repo_->ListByWorkspaceWithOptions(ctx_, "ws_1", true)), (V{"s_default", "s_wt"}));
  EXPECT_EQ(ids(repo_->ListWithOptions(ctx_, false)), (V{"s_default", "s_other"}));
  EXPECT_EQ(ids(repo_->ListWithOptions(ctx_, true)), (V{"s_default", "s_wt", "s_other"}));

  // One unarchived chat is enough to bring s_wt back, even beside the archived one.
  addChat("c_live", "s_wt");
  EXPECT_EQ(ids(repo_->ListByWorkspaceWithOptions(ctx_, "ws_1", false)), (V{"s_default", "s_wt"}));
}

}  // namespace
}  // namespace velmora::storage
