/*
 * Runs the workspace repository against a temporary SQLite database, covering creation, listing,
 * worktree sequence numbers, cascading deletes and the claim that hands unowned workspaces to an
 * account. The fixture seeds two users and one account to which only u1 belongs, and the claim
 * tests depend on that difference. Rows that the repository would refuse or has no call for go in
 * as raw SQL on the write pool. Results are then read back through the repository, the read pool
 * or the checkpoint repository, so a test sees what was stored and not only what a call returned.
 */
#include "storage/workspace_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "storage/errors.h"
#include "storage/local_claim_checkpoints.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using base::Context;

// Default stamp for seeded rows. Tests that check order, or which call wrote a row, pass a
// different stamp so the two can be told apart.
constexpr const char* kRepoT0 = "2025-01-01T00:00:00Z";

// GoogleTest builds a new fixture object for each test, so each one starts from its own
// TempDatabase holding just the rows seeded in SetUp.
class WorkspaceRepositoryTest : public ::testing::Test {
 protected:
  // u2 deliberately gets no row in account_memberships: ClaimByNonMemberWritesNothing needs a user
  // who exists but does not belong to acct1.
  void SetUp() override {
    repo_ = NewWorkspaceRepository(tdb_.db(), tdb_.rdb());
    checkpoints_ = NewLocalClaimCheckpointRepository(tdb_.db(), tdb_.rdb());
    exec("INSERT INTO users (id, email, created_at, updated_at) VALUES ('u1', 'a@x', ?, ?)",
         {kRepoT0, kRepoT0});
    exec("INSERT INTO users (id, email, created_at, updated_at) VALUES ('u2', 'b@x', ?, ?)",
         {kRepoT0, kRepoT0});
    exec(
        "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
        "VALUES ('acct1', 'A', 'personal', ?, ?)",
        {kRepoT0, kRepoT0});
    exec(
        "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
        "VALUES ('acct1', 'u1', 'owner', ?, ?)",
        {kRepoT0, kRepoT0});
  }

  // Has to return void, because ASSERT_TRUE expands to a plain return. A failing statement
  // therefore ends this helper and marks the test failed, but the calling test carries on.
  void exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto r = tdb_.db()->Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string scalar(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto st = tdb_.rdb()->Query(ctx_, sql, params);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return "<error>";
    auto row = st->Step();
    EXPECT_TRUE(row);
    return row && *row ? st->Text(0) : "<none>";
  }
  // Leaves account_id out of the insert, which Create would refuse. The one stamp also serves as
  // last_accessed_at, and so decides where the row comes in List.
  void insertUnowned(const std::string& id, const std::string& created_at) {
    exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES (?, ?, ?, ?)",
         {id, id, created_at, created_at});
  }
  // The values are positional, so a change to the field order of Workspace changes what they set
  // here.
  Workspace ws(const std::string& id, const std::string& account = "acct1") {
    return Workspace{id, account, "name " + id, "", 0, kRepoT0, kRepoT0};
  }

  // Declared before the repositories so that it is destroyed after them, as both are built on its
  // pools.
  testing::TempDatabase tdb_;
  Context ctx_;
  std::unique_ptr<WorkspaceRepository> repo_;
  std::unique_ptr<LocalClaimCheckpointRepository> checkpoints_;
};

TEST_F(WorkspaceRepositoryTest, CreateNormalisesPolicyAndRefusesBlankAccount) {
  struct Case {
    // Surrounding spaces are trimmed, the match is case-sensitive, and anything unrecognised is
    // stored as "inherit": " enabled " becomes "enabled", while "Enabled" and "on" become
    // "inherit".
    std::string given, stored;
  } cases[] = {{" enabled ", "enabled"}, {"disabled", "disabled"}, {"Enabled", "inherit"},
               {"on", "inherit"},        {"", "inherit"},          {"inherit", "inherit"}};
  int n = 0;
  for (const Case& c : cases) {
    Workspace w = ws("ws_" + std::to_string(n++));
    w.worktree_policy_override = c.given;
    ASSERT_TRUE(repo_->Create(ctx_, w));
    auto got = repo_->GetByID(ctx_, w.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->worktree_policy_override, c.stored) << "given " << c.given;
    EXPECT_EQ(got->account_id, "acct1");
  }
  // The update path trims as well. ws_0 holds "enabled" from the first case, so the change is
  // visible.
  ASSERT_TRUE(repo_->UpdateWorktreePolicyOverride(ctx_, "ws_0", "  disabled"));
  EXPECT_EQ(repo_->GetByID(ctx_, "ws_0")->worktree_policy_override, "disabled");

  // An account id of spaces alone counts as missing. The error text gains the operation and
  // workspace id, yet base::Is must still find the underlying ErrMissingAccountID.
  auto blank = repo_->Create(ctx_, ws("ws_blank", "   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "workspace.Create(ws_blank): missing account id");
  EXPECT_TRUE(base::Is(blank.error(), ErrMissingAccountID));
  EXPECT_EQ(scalar("SELECT count(*) FROM workspaces WHERE id = 'ws_blank'"), "0");

  auto dup = repo_->Create(ctx_, ws("ws_0"));
  ASSERT_FALSE(dup);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message, where SQLite names the column, is left open.
  EXPECT_EQ(dup.error().message().rfind("workspace.Create(ws_0): UNIQUE constraint failed", 0), 0u)
      << dup.error().message();
}

TEST_F(WorkspaceRepositoryTest, ListTouchAndUnknownIds) {
  ASSERT_TRUE(repo_->Create(ctx_, ws("ws_a")));
  ASSERT_TRUE(repo_->Create(ctx_, ws("ws_b")));
  insertUnowned("ws_old", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(repo_->TouchLastAccessed(ctx_, "ws_a", "2025-06-01T00:00:00Z"));
  auto list = repo_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The most recently accessed comes first: ws_a was touched in June 2025, ws_b keeps kRepoT0, and
  // ws_old dates from 2024.
  EXPECT_EQ((*list)[0].id, "ws_a");
  EXPECT_EQ((*list)[2].id, "ws_old");
  EXPECT_EQ((*list)[2].account_id, "");  // NULL reads as empty

  auto notFound = [](const base::Status& s) { return !s && base::Is(s.error(), ErrNotFound); };
  EXPECT_TRUE(notFound(repo_->TouchLastAccessed(ctx_, "nope", kRepoT0)));
  EXPECT_TRUE(notFound(repo_->UpdateWorktreePolicyOverride(ctx_, "nope", "enabled")));
  EXPECT_TRUE(notFound(repo_->Delete(ctx_, "nope")));
  auto get = repo_->GetByID(ctx_, "nope");
  EXPECT_TRUE(!get && base::Is(get.error(), ErrNotFound));
  auto seq = repo_->ReserveNextWorktreeSequence(ctx_, "nope", 0);
  EXPECT_TRUE(!seq && base::Is(seq.error(), ErrNotFound));
  // ws_a exists and u1 owns its account, but Create adds no workspace membership, so this lookup
  // must fail too.
  auto m = repo_->GetMembership(ctx_, "ws_a", "u1");
  EXPECT_TRUE(!m && base::Is(m.error(), ErrNotFound));
}

// Each reservation returns the larger of the stored value and the floor, plus one, and stores it.
// From 5, floor 3 gives 6; from 6, floor 9 gives 10; from 10, floor 0 gives 11.
TEST_F(WorkspaceRepositoryTest, ReserveNextWorktreeSequenceHonoursFloor) {
  Workspace w = ws("ws_seq");
  w.last_worktree_sequence = 5;
  ASSERT_TRUE(repo_->Create(ctx_, w));
  EXPECT_EQ(*repo_->ReserveNextWorktreeSequence(ctx_, "ws_seq", 3), 6);
  EXPECT_EQ(*repo_->ReserveNextWorktreeSequence(ctx_, "ws_seq", 9), 10);
  EXPECT_EQ(*repo_->ReserveNextWorktreeSequence(ctx_, "ws_seq", 0), 11);
  EXPECT_EQ(repo_->GetByID(ctx_, "ws_seq")->last_worktree_sequence, 11);
}

TEST_F(WorkspaceRepositoryTest, ConcurrentReservationsAreDistinct) {
  ASSERT_TRUE(repo_->Create(ctx_, ws("ws_race")));
  constexpr int kThreads = 8, kEach = 25;
  // Sized up front, and each thread appends only to its own inner vector, so the threads need no
  // lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // jthread joins in its destructor, so leaving this scope waits for all the workers before
    // their results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto n = repo_->ReserveNextWorktreeSequence(ctx_, "ws_race", 0);
          // A failed reservation is not reported here; it shows up below as a set that is too
          // small.
          if (n) got[t].push_back(*n);
        }
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // The set drops duplicates, so 200 entries mean that all 8 * 25 numbers differ. With a lowest of
  // 1 and a highest of 200 there are no gaps either.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_F(WorkspaceRepositoryTest, DeleteCascadesToEverythingUnderIt) {
  ASSERT_TRUE(repo_->Create(ctx_, ws("ws_del")));
  exec(
      "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, created_at, "
      "updated_at) VALUES ('ws_del', 'acct1', 'u1', 'owner', ?, ?)",
      {kRepoT0, kRepoT0});
  exec(
      "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, created_at, "
      "updated_at) VALUES ('wsp1', 'ws_del', 'p', '/p', 'folder', 'manual', ?, ?)",
      {kRepoT0, kRepoT0});
  exec(
      "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at) "
      "VALUES ('sess1', 'ws_del', 's', ?, ?)",
      {kRepoT0, kRepoT0});
  // The chat refers to the session and not to the workspace, so it disappears only if the delete
  // carries through two levels.
  exec("INSERT INTO chats (id, session_id, name, created_at) VALUES ('chat1', 'sess1', 'c', ?)",
       {kRepoT0});
  auto m = repo_->GetMembership(ctx_, "ws_del", "u1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "owner");

  ASSERT_TRUE(repo_->Delete(ctx_, "ws_del"));
  // Whole tables can be counted because the fixture puts nothing in them. The name is concatenated
  // since SQL parameters cannot stand for identifiers.
  for (const char* table : {"workspace_memberships", "workspace_projects", "sessions", "chats"}) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  auto again = repo_->Delete(ctx_, "ws_del");
  EXPECT_TRUE(!again && base::Is(again.error(), ErrNotFound));
}

// Finding nothing to claim is a success with count 0, and it still records a checkpoint in the
// "claimed" state.
TEST_F(WorkspaceRepositoryTest, ClaimWithNothingUnownedMarksCheckpointClaimed) {
  ASSERT_TRUE(repo_->Create(ctx_, ws("ws_owned")));
  auto n = repo_->ClaimUnownedWorkspacesForAccount(ctx_, "acct1", "u1", "owner", kRepoT0);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  auto cp = checkpoints_->LatestForIdentity(ctx_, "acct1", "u1");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->state, "claimed");
}

TEST_F(WorkspaceRepositoryTest, ClaimMovesAllUnownedAndKeepsExistingMemberships) {
  insertUnowned("ws_1", "2024-01-01T00:00:01Z");
  insertUnowned("ws_2", "2024-01-01T00:00:02Z");
  // An empty account (rather than NULL) and a membership that predates the
  // owner, as an older database may hold; only possible with foreign keys off.
  exec("PRAGMA foreign_keys = OFF");
  exec(
      "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) "
      "VALUES ('ws_3', 'x', ?, ?, '')",
      {kRepoT0, kRepoT0});
  exec(
      "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, created_at, "
      "updated_at) VALUES ('ws_3', 'acct1', 'u1', 'member', '2020-01-01T00:00:00Z', "
      "'2020-01-01T00:00:00Z')");
  exec("PRAGMA foreign_keys = ON");

  auto n =
      repo_->ClaimUnownedWorkspacesForAccount(ctx_, "acct1", "u1", "owner", "2025-02-02T00:00:00Z");
  ASSERT_TRUE(n) << n.error().message();
  // Counts workspaces moved, not memberships added: ws_3 is included although u1 already had a
  // membership there.
  EXPECT_EQ(*n, 3);
  for (const char* id : {"ws_1", "ws_2", "ws_3"}) {
    EXPECT_EQ(repo_->GetByID(ctx_, id)->account_id, "acct1") << id;
  }
  EXPECT_EQ(repo_->GetMembership(ctx_, "ws_1", "u1")->role, "owner");
  EXPECT_EQ(repo_->GetMembership(ctx_, "ws_2", "u1")->created_at, "2025-02-02T00:00:00Z");
  // The old role and 2020 stamp must survive; "owner" or the claim's 2025 stamp here would mean
  // the claim had overwritten the row.
  auto kept = repo_->GetMembership(ctx_, "ws_3", "u1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->role, "member");
  EXPECT_EQ(kept->created_at, "2020-01-01T00:00:00Z");

  auto cp = checkpoints_->LatestForIdentity(ctx_, "acct1", "u1");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->state, "claimed");
  // 28 is the 4 characters of "lcc_" plus 24 lowercase hex digits, which the search from index 4
  // checks.
  EXPECT_EQ(cp->id.size(), 28u);
  EXPECT_EQ(cp->id.rfind("lcc_", 0), 0u);
  EXPECT_EQ(cp->id.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  // A second claim finds nothing and reuses the same checkpoint row.
  EXPECT_EQ(*repo_->ClaimUnownedWorkspacesForAccount(ctx_, "acct1", "u1", "owner", kRepoT0), 0);
  EXPECT_EQ(checkpoints_->LatestForIdentity(ctx_, "acct1", "u1")->id, cp->id);
  EXPECT_EQ(scalar("SELECT count(*) FROM local_claim_checkpoints"), "1");
}

// The membership check refuses u2 before a checkpoint is stored, unlike a failure while workspaces
// are being moved, which does leave one behind.
TEST_F(WorkspaceRepositoryTest, ClaimByNonMemberWritesNothing) {
  insertUnowned("ws_1", kRepoT0);
  auto n = repo_->ClaimUnownedWorkspacesForAccount(ctx_, "acct1", "u2", "owner", kRepoT0);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrAccountMembershipRequired));
  EXPECT_EQ(n.error().message(),
            "workspace.ClaimUnownedWorkspacesForAccount account membership: account membership "
            "required");
  EXPECT_EQ(scalar("SELECT count(*) FROM local_claim_checkpoints"), "0");
  EXPECT_EQ(repo_->GetByID(ctx_, "ws_1")->account_id, "");
}

TEST_F(WorkspaceRepositoryTest, FailedClaimMovesNothingAndLeavesCheckpointRecoverable) {
  insertUnowned("ws_1", "2024-01-01T00:00:01Z");
  insertUnowned("ws_2", "2024-01-01T00:00:02Z");
  // A role outside the allowed set breaks the membership insert: the whole
  // second transaction must roll back, not leave workspaces without members.
  auto n = repo_->ClaimUnownedWorkspacesForAccount(ctx_, "acct1", "u1", "superuser",
                                                   "2025-03-03T00:00:00Z");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().rfind(
                "workspace.ClaimUnownedWorkspacesForAccount membership(ws_1): CHECK constraint", 0),
            0u)
      << n.error().message();
  // COALESCE makes NULL and empty account ids count alike as unowned.
  EXPECT_EQ(scalar("SELECT count(*) FROM workspaces WHERE COALESCE(account_id, '') = ''"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM workspace_memberships"), "0");
  // The checkpoint outlives the rollback and carries the failed claim's time, which tells a later
  // attempt that it can resume.
  auto cp = checkpoints_->LatestForIdentity(ctx_, "acct1", "u1");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->state, "failed_recoverable");
  EXPECT_EQ(cp->updated_at, "2025-03-03T00:00:00Z");

  // The retry succeeds on the same checkpoint row.
  auto retry =
      repo_->ClaimUnownedWorkspacesForAccount(ctx_, "acct1", "u1", "owner", "2025-03-04T00:00:00Z");
  ASSERT_TRUE(retry) << retry.error().message();
  // Both workspaces are still there to claim, so the failed attempt used up neither.
  EXPECT_EQ(*retry, 2);
  auto after = checkpoints_->LatestForIdentity(ctx_, "acct1", "u1");
  EXPECT_EQ(after->id, cp->id);
  EXPECT_EQ(after->state, "claimed");
}

}  // namespace
}  // namespace velmora::storage
