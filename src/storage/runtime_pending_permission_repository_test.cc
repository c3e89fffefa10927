/*
 * Exercises the repository against a temporary database holding one seeded scope and two turns.
 * The first test walks a few requests through recording, refreshing, listing, settling and
 * cancelling, with each step relying on the rows left by the one before. The second feeds in
 * records and answers that are wrong in one respect and checks both the error and that the stored
 * data is unchanged.
 */
#include "storage/runtime_pending_permission_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/errors.h"
#include "storage/runtime_scope_testing.h"
#include "storage/runtime_turn_repository.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using testing::RuntimeScope;

const base::Context kCtx = base::Context::Background();

// Each test gets a new fixture object, so rows do not carry over between tests.
class RuntimePendingPermissionRepositoryTest : public ::testing::Test {
 protected:
  // Seeds scope "a" and the turns that requests refer to; without those turn rows each upsert
  // would fail the ownership check. It leaves turn_1 completed and turn_2 running, so tests can
  // use either kind.
  void SetUp() override {
    s_ = testing::SeedRuntimeScope(*tdb_.db(), "a");
    auto turns = NewRuntimeTurnRepository(tdb_.db(), tdb_.rdb());
    for (const char* id : {"turn_1", "turn_2"}) {
      RuntimeTurn t{id,
                    s_.account_id,
                    s_.workspace_id,
                    s_.chat_id,
                    s_.chat_id,
                    "running",
                    "acp",
                    "claude",
                    0,
                    {},
                    {},
                    "2025-03-01T09:00:00Z",
                    {},
                    "2025-03-01T09:00:00Z"};
      ASSERT_TRUE(turns->UpsertStarted(kCtx, t));
      // One active turn per chat: finish the first before starting the next.
      if (std::string(id) == "turn_1") {
        ASSERT_TRUE(turns->Transition(kCtx, {id, s_.account_id, s_.workspace_id, s_.chat_id,
                                             s_.chat_id, "completed", 0, "2025-03-01T09:01:00Z"}));
      }
    }
  }

  // Builds a record that passes validation as it stands, so a test can alter one field and know
  // what caused a refusal. Tool input and options stay empty to bring out the stored defaults.
  RuntimePendingPermission request(std::string id, std::string turn, std::string created) {
    RuntimePendingPermission p;
    p.id = std::move(id);
    p.account_id = s_.account_id;
    p.workspace_id = s_.workspace_id;
    p.root_chat_id = p.chat_id = s_.chat_id;
    p.turn_id = std::move(turn);
    p.provider_session_id = "acp_session_1";
    p.status = "resolved";  // ignored: a request is always recorded pending
    p.tool_title = "Run ls";
    p.created_at = p.updated_at = created;
    p.expires_at = "2025-03-01T09:15:00Z";
    return p;
  }

  // Fills the resolution by position, so the order must follow the struct's fields. The padded
  // option and the blank reason are there to show trimming and the change from blank to null.
  RuntimePendingPermissionResolution answer(std::string id, std::string status) {
    return {std::move(id),   s_.account_id,     s_.workspace_id,        s_.chat_id, s_.chat_id,
            "  allow_once ", std::move(status), "2025-03-01T09:20:00Z", " "};
  }

  // Must stay above repo_, whose initialiser uses its pools: members are built in declaration
  // order and destroyed in reverse.
  testing::TempDatabase tdb_;
  RuntimeScope s_;
  std::unique_ptr<RuntimePendingPermissionRepository> repo_ =
      NewRuntimePendingPermissionRepository(tdb_.db(), tdb_.rdb());
};

TEST_F(RuntimePendingPermissionRepositoryTest, LifecycleOfRequests) {
  auto first = repo_->UpsertPending(kCtx, request("perm_1", "turn_2", "2025-03-01T09:10:00Z"));
  ASSERT_TRUE(first) << first.error().message();
  // The record was sent with status "resolved", so this shows that the stored status does not come
  // from the caller.
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(first->tool_input, "{}");
  EXPECT_EQ(first->options, "[]");

  // Same id, turn and session with a later creation time, which takes the conflict branch of the
  // upsert. The spaces around the tool input show that text which is not blank is kept untouched.
  RuntimePendingPermission refresh = request("perm_1", "turn_2", "2025-03-01T09:12:00Z");
  refresh.tool_input = " {\"cmd\":\"ls\"} ";
  refresh.expires_at = "2025-03-01T09:17:00Z";
  auto refreshed = repo_->UpsertPending(kCtx, refresh);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->created_at, "2025-03-01T09:10:00Z");
  EXPECT_EQ(refreshed->expires_at, "2025-03-01T09:17:00Z");
  EXPECT_EQ(refreshed->tool_input, " {\"cmd\":\"ls\"} ");

  // Older request of a finished turn: listed first, expiry not filtered.
  ASSERT_TRUE(repo_->UpsertPending(kCtx, request("perm_0", "turn_1", "2025-03-01T08:00:00Z")));
  // Created at 09:11, between the first creation time of perm_1 (09:10) and the one its refresh
  // carried (09:12).
  ASSERT_TRUE(repo_->UpsertPending(kCtx, request("perm_2", "turn_2", "2025-03-01T09:11:00Z")));
  auto listed = repo_->ListPendingByWorkspace(kCtx, {s_.account_id, s_.workspace_id});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "perm_0");
  // Also guards created_at: had the refresh moved perm_1 to 09:12, perm_2 would stand here.
  EXPECT_EQ((*listed)[1].id, "perm_1");

  // The answer is dated 09:20, after the refreshed expiry of 09:17, and is still accepted because
  // Resolve does not compare the two times.
  auto resolved = repo_->Resolve(kCtx, answer("perm_1", "resolved"));
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->selected_option_id, "allow_once");
  EXPECT_FALSE(resolved->resolution_reason);
  EXPECT_EQ(resolved->resolved_at, "2025-03-01T09:20:00Z");
  // A settled request takes no second answer, even one with a different status.
  EXPECT_TRUE(repo_->Resolve(kCtx, answer("perm_1", "cancelled"))
                  .error()
                  .SameAs(ErrRuntimePendingPermissionInvalidTransition));
  // Nor can the same request be recorded again, which would have put the row back to pending.
  EXPECT_TRUE(repo_->UpsertPending(kCtx, request("perm_1", "turn_2", "2025-03-01T09:13:00Z"))
                  .error()
                  .SameAs(ErrRuntimePendingPermissionInvalidTransition));
  EXPECT_TRUE(base::Is(repo_->Resolve(kCtx, answer("perm_9", "resolved")).error(), ErrNotFound));

  RuntimePendingPermissionChatResolution cancel{
      s_.account_id, s_.workspace_id,        s_.chat_id,
      s_.chat_id,    "2025-03-01T09:30:00Z", "turn_terminal_completed"};
  // The two are perm_0 and perm_2. They belong to different turns, one of them completed, so the
  // count shows that cancelling goes by chat and not by turn.
  EXPECT_EQ(repo_->CancelByChat(kCtx, cancel), 2);
  EXPECT_EQ(repo_->CancelByChat(kCtx, cancel), 0);
  // The cancellation passed over the row already answered.
  EXPECT_EQ(repo_->GetByID(kCtx, "perm_1")->status, "resolved");
  // The padded id shows that the lookup trims its argument.
  EXPECT_EQ(repo_->GetByID(kCtx, " perm_2 ")->resolution_reason, "turn_terminal_completed");
}

TEST_F(RuntimePendingPermissionRepositoryTest, RefusesBadRecordsAndForeignScopes) {
  // Scope "b" has real rows, so the cases that borrow its ids fail because the owners disagree and
  // not because a row is absent.
  RuntimeScope other = testing::SeedRuntimeScope(*tdb_.db(), "b");
  // Leaves one valid pending row for the case that reuses its id and for the refused answers at
  // the end.
  ASSERT_TRUE(repo_->UpsertPending(kCtx, request("perm_1", "turn_2", "2025-03-01T09:10:00Z")));
  struct Case {
    const char* name;
    std::function<void(RuntimePendingPermission&)> change;
    const base::Error& want;
  };
  // Each entry breaks a single rule. The first three are caught without the database, the next
  // three by the chat and turn lookups, and the last by comparison with the stored row.
  const Case cases[] = {
      {"no protocol session", [](auto& p) { p.provider_session_id = ""; },
       ErrRuntimePendingPermissionInvalid},
      {"unknown status", [](auto& p) { p.status = "open"; }, ErrRuntimePendingPermissionInvalid},
      {"root differs", [](auto& p) { p.root_chat_id = "chat_x"; },
       ErrRuntimePendingPermissionRootChatMismatch},
      {"unknown turn", [](auto& p) { p.turn_id = "turn_9"; },
       ErrRuntimePendingPermissionOwnershipMismatch},
      {"other account", [&](auto& p) { p.account_id = other.account_id; },
       ErrRuntimePendingPermissionOwnershipMismatch},
      {"chat of other workspace", [&](auto& p) { p.chat_id = p.root_chat_id = other.chat_id; },
       ErrRuntimePendingPermissionOwnershipMismatch},
      {"same id, other protocol session",
       [](auto& p) {
         // The other cases use perm_x, which is not stored; taking the existing id is what reaches
         // the comparison with the stored session.
         p.id = "perm_1";
         p.provider_session_id = "acp_session_2";
       },
       ErrRuntimePendingPermissionOwnershipMismatch},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change does not leak into the next.
    RuntimePendingPermission p = request("perm_x", "turn_2", "2025-03-01T09:10:00Z");
    c.change(p);
    auto r = repo_->UpsertPending(kCtx, p);
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameAs(c.want)) << c.name << ": " << r.error().message();
  }
  // None of the refused upserts left a row behind.
  EXPECT_TRUE(base::Is(repo_->GetByID(kCtx, "perm_x").error(), ErrNotFound));
  EXPECT_TRUE(repo_->Resolve(kCtx, answer("perm_1", "pending"))
                  .error()
                  .SameAs(ErrRuntimePendingPermissionInvalid));
  // Only the workspace is foreign; account and chat still match, which shows that a partial match
  // is not enough.
  RuntimePendingPermissionResolution foreign = answer("perm_1", "resolved");
  foreign.workspace_id = other.workspace_id;
  EXPECT_TRUE(
      repo_->Resolve(kCtx, foreign).error().SameAs(ErrRuntimePendingPermissionOwnershipMismatch));
  // Neither refused answer changed the stored row.
  EXPECT_EQ(repo_->GetByID(kCtx, "perm_1")->status, "pending");
}

}  // namespace
}  // namespace velmora::storage
