/*
 * Drives the checkpoint steps and the repository against a temporary database. Writes go through
 * `inTx`, which commits before the repository reads the result back, so what is checked is
 * committed data. The first test follows one pair through insert, reuse, a newer row and a failure
 * mark; the second looks at the error text of a refused insert.
 */
#include "storage/local_claim_checkpoints.h"

#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using base::Context;

class LocalClaimCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewLocalClaimCheckpointRepository(tdb_.db(), tdb_.rdb()); }

  // Runs `step` in a committed write transaction.
  template <typename F>
  auto inTx(F step) {
    auto tx = tdb_.db()->Begin(ctx_);
    EXPECT_TRUE(tx);
    auto r = step(*tx);
    // The commit is expected to succeed even when `step` returned an error; the step's own result
    // goes back to the test to judge.
    EXPECT_TRUE(tx->Commit());
    return r;
  }

  // Declared first so that it is destroyed last, after the repository that uses its pools.
  testing::TempDatabase tdb_;
  Context ctx_;
  std::unique_ptr<LocalClaimCheckpointRepository> repo_;
};

TEST_F(LocalClaimCheckpointTest, EnsureReusesThePairsNewestRow) {
  auto missing = repo_->LatestForIdentity(ctx_, "acct1", "u1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  auto first = inTx([&](Executor& tx) {
    return ensureLocalClaimCheckpoint(tx, "acct1", "u1", "claiming", "", "2025-01-01T00:00:00Z");
  });
  ASSERT_TRUE(first) << first.error().message();
  // Five seconds later with another state: the existing row must be moved on, so the id stays the
  // same.
  auto second = inTx([&](Executor& tx) {
    return ensureLocalClaimCheckpoint(tx, "acct1", "u1", "claimed", "", "2025-01-01T00:00:05Z");
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  // A checkpoint of the same user in another account does not count.
  auto other = inTx([&](Executor& tx) {
    return insertLocalClaimCheckpoint(tx, "acct2", "u1", "claiming", "", "2025-01-02T00:00:00Z");
  });
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  auto latest = repo_->LatestForIdentity(ctx_, "acct1", "u1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, *first);
  EXPECT_EQ(latest->state, "claimed");
  // Reuse leaves created_at at the insert's time; only updated_at moves to 00:00:05.
  EXPECT_EQ(latest->created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(latest->updated_at, "2025-01-01T00:00:05Z");

  // Among two rows of one pair the newer updated_at wins.
  auto newer = inTx([&](Executor& tx) {
    // A direct insert skips the reuse, which is how the pair gets a second row.
    return insertLocalClaimCheckpoint(tx, "acct1", "u1", "claiming", "", "2025-02-01T00:00:00Z");
  });
  ASSERT_TRUE(newer);
  EXPECT_EQ(repo_->LatestForIdentity(ctx_, "acct1", "u1")->id, *newer);

  markLocalClaimCheckpointFailedRecoverable(ctx_, *tdb_.db(), *newer, "2025-02-02T00:00:00Z");
  // The empty id changes nothing, so updated_at below stays at February 2 and not February 3.
  markLocalClaimCheckpointFailedRecoverable(ctx_, *tdb_.db(), "", "2025-02-03T00:00:00Z");
  auto failed = repo_->LatestForIdentity(ctx_, "acct1", "u1");
  EXPECT_EQ(failed->state, "failed_recoverable");
  EXPECT_EQ(failed->updated_at, "2025-02-02T00:00:00Z");
}

TEST_F(LocalClaimCheckpointTest, InsertFailureNamesTheState) {
  auto bad = inTx([&](Executor& tx) {
    return insertLocalClaimCheckpoint(tx, "a", "u", "bogus", "", "2025-01-01T00:00:00Z");
  });
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the rest of SQLite's message is left open.
  EXPECT_EQ(bad.error().message().rfind("localClaimCheckpoint.insert(bogus): CHECK constraint", 0),
            0u)
      << bad.error().message();
}

}  // namespace
}  // namespace velmora::storage
