/*
 * Runs the bridge repository against a temporary database, from creating a bridge with its
 * enrollment through claiming, bearer-token lookup, disconnecting and revoking to listing and
 * approved roots. The fixture derives each token from an id: enroll("x") stores the digest of
 * "enroll-x", and claim("x") presents that digest while registering the digest of "bearer-x".
 * Tests therefore mostly name ids, and the two helpers must keep the same prefixes. Times are
 * passed in as strings, so each test picks the moment of a claim, use or revoke.
 */
#include "storage/runner_bridge_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/hash.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using ::testing::HasSubstr;

// Serves both enrollment and bearer tokens. The repository is handed only this hex form, and the
// creation test checks that a raw token is refused.
std::string digest(std::string_view token) { return base::Sha256Hex(token); }

// Leaves user_id and status at their defaults and uses "t" as a time. The creates that use this
// record are all expected to fail.
RunnerBridge bridgeRecord(std::string id) {
  RunnerBridge b;
  b.id = std::move(id);
  b.account_id = "acct";
  b.created_at = b.updated_at = "t";
  return b;
}

// The enrollment points at the same bridge id as its record, so the pair is consistent until a
// test changes one field. The hash is a separate argument so that a test can reuse one already
// taken.
RunnerBridgeEnrollment enrollmentRecord(const std::string& bridge_id, std::string hash) {
  RunnerBridgeEnrollment e;
  e.id = "rbenr_" + bridge_id;
  e.bridge_id = bridge_id;
  e.token_hash = std::move(hash);
  e.expires_at = "x";
  e.created_at = "t";
  return e;
}

// GoogleTest builds a new fixture object for each test, so each has its own database and ids such
// as "rbr_a" can appear in several tests.
class RunnerBridgeRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewRunnerBridgeRepository(tdb_.db(), tdb_.rdb()); }

  // A pending bridge with one pending enrollment for token "enroll-<id>".
  base::Status enroll(const std::string& id, std::string expires = "2030-01-01T00:00:00Z",
                      std::string created = "2025-01-01T00:00:00Z") {
    RunnerBridge b;
    b.id = id;
    // The padding is deliberate: later lookups use "acct", so they succeed only if the stored
    // account was trimmed.
    b.account_id = " acct ";
    b.user_id = "u1";
    b.status = "pending";
    b.created_at = b.updated_at = created;
    RunnerBridgeEnrollment e;
    e.id = "rbenr_" + id;
    e.bridge_id = id;
    // Must match the digest that claim() computes from the same id, or no claim would find this
    // enrollment.
    e.token_hash = digest("enroll-" + id);
    e.expires_at = std::move(expires);
    e.created_at = created;
    return repo_->CreateBridgeWithEnrollment(ctx_, &b, &e);
  }
  // The account is a wrong value on purpose and bridge_id stays unset: a claim has to fill both
  // from the bridge, which ClaimThenTokenUseThenRevoke checks.
  static RunnerBridgeAuthToken token(const std::string& id) {
    RunnerBridgeAuthToken t;
    t.id = "rbrtok_" + id;
    t.token_hash = digest("bearer-" + id);
    t.account_id = "ignored";
    return t;
  }
  // The token is local, so whatever the claim writes into it is lost. A test that needs those
  // fields calls the repository directly.
  base::Result<RunnerBridgeEnrollment> claim(const std::string& id, std::string_view at) {
    RunnerBridgeAuthToken t = token(id);
    return repo_->ClaimEnrollmentWithAuthToken(ctx_, digest("enroll-" + id), &t, at);
  }
  // Reads the row with SQL because a refused claim returns an error and no enrollment to inspect.
  std::string enrollmentStatus(const std::string& id) {
    auto st = tdb_.rdb()->Query(ctx_, "SELECT status FROM runner_bridge_enrollments WHERE id = ?",
                                {"rbenr_" + id});
    EXPECT_TRUE(st && *st->Step());
    return st->Text(0);
  }

  // Declared before repo_, so it is destroyed after it and the database outlives the repository
  // that uses it.
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<RunnerBridgeRepository> repo_;
};

// The checks of a claim run in a fixed order: a revoked bridge, then the
// enrollment's status, then its expiry.
TEST_F(RunnerBridgeRepositoryTest, ClaimChecksRevokedThenStatusThenExpiry) {
  // enrollment_after checks what a refused claim leaves in the table, besides the error it
  // returns.
  struct Case {
    const char* name;
    std::string expires;
    bool claim_first;
    bool revoke;
    std::string at;
    base::Error want;
    std::string enrollment_after;
  };
  const std::string exp = "2025-06-01T12:00:00Z";
  // The first three rows make two refusal reasons true at once, so the error shows which check
  // runs first. For "claimed beats expired", the July claim is past the June expiry, yet the
  // answer is unavailable. The last two rows show that the expiry is exclusive: a claim at exactly
  // 12:00:00 is already too late, and the refusal is stored as "expired".
  const Case cases[] = {
      {"revoked beats claimed", exp, true, true, "2025-06-01T11:00:00Z", ErrRunnerBridgeRevoked,
       "claimed"},
      {"revoked beats expired", exp, false, true, "2025-07-01T00:00:00Z", ErrRunnerBridgeRevoked,
       "revoked"},
      {"claimed beats expired", exp, true, false, "2025-07-01T00:00:00Z",
       ErrRunnerBridgeEnrollmentUnavailable, "claimed"},
      {"at the expiry", exp, false, false, "2025-06-01T12:00:00Z", ErrRunnerBridgeEnrollmentExpired,
       "expired"},
      {"after the expiry", exp, false, false, "2025-06-02T00:00:00Z",
       ErrRunnerBridgeEnrollmentExpired, "expired"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own bridge, rbr_0 to rbr_4 in table order. The check after the loop
    // relies on rbr_3 being "at the expiry".
    std::string id = "rbr_" + std::to_string(n++);
    ASSERT_TRUE(enroll(id, c.expires));
    if (c.claim_first) {
      // The setup claim at 10:00 comes before both the revoke at 10:30 and the expiry at 12:00, so
      // it succeeds in each case that asks for it.
      ASSERT_TRUE(claim(id, "2025-06-01T10:00:00Z")) << c.name;
    }
    if (c.revoke) {
      ASSERT_TRUE(repo_->RevokeBridge(ctx_, "acct", id, "2025-06-01T10:30:00Z"));
    }
    auto r = claim(id, c.at);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(enrollmentStatus(id), c.enrollment_after) << c.name;
  }
  // An expired enrollment stays expired: the next claim finds it unavailable.
  auto again = claim("rbr_3", "2025-06-01T11:00:00Z");
  // The claim time of 11:00 is before the 12:00 expiry, so this refusal comes from the stored
  // status and not from comparing times again.
  EXPECT_TRUE(base::Is(again.error(), ErrRunnerBridgeEnrollmentUnavailable));
  EXPECT_TRUE(base::Is(claim("rbr_none", "2025-06-01T11:00:00Z").error(), ErrNotFound));
}

TEST_F(RunnerBridgeRepositoryTest, ClaimThenTokenUseThenRevoke) {
  ASSERT_TRUE(enroll("rbr_a", "2025-06-01T12:00:00Z"));
  // Kept in the test rather than made by claim(), because the claim writes the account, bridge and
  // status into it.
  RunnerBridgeAuthToken t = token("rbr_a");
  // One second before the expiry still succeeds, the near side of the boundary that the case table
  // tests at 12:00:00.
  auto claimed =
      repo_->ClaimEnrollmentWithAuthToken(ctx_, digest("enroll-rbr_a"), &t, "2025-06-01T11:59:59Z");
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->status, "claimed");
  EXPECT_EQ(claimed->claimed_at, "2025-06-01T11:59:59Z");
  EXPECT_EQ(t.account_id, "acct");
  EXPECT_EQ(t.bridge_id, "rbr_a");
  EXPECT_EQ(t.status, "active");

  auto b = repo_->GetBridge(ctx_, "acct", "rbr_a");
  ASSERT_TRUE(b);
  // Claiming takes the bridge out of "pending" but does not connect it. It counts as seen only
  // once its bearer token is used.
  EXPECT_EQ(b->status, "disconnected");
  EXPECT_EQ(b->last_seen_at, "");

  // A blank time reads without touching anything.
  auto peek = repo_->GetBridgeByAuthTokenHash(ctx_, digest("bearer-rbr_a"), " ");
  ASSERT_TRUE(peek) << peek.error().message();
  EXPECT_EQ(peek->status, "disconnected");
  // The padded hash must still match, and a real time marks the bridge connected. 12:30 is later
  // than the enrollment's 12:00 expiry, which limits the claim and not the bearer token.
  auto used = repo_->GetBridgeByAuthTokenHash(ctx_, " " + digest("bearer-rbr_a") + " ",
                                              "2025-06-01T12:30:00Z");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->status, "connected");
  EXPECT_EQ(repo_->GetBridge(ctx_, "acct", "rbr_a")->last_seen_at, "2025-06-01T12:30:00Z");
  EXPECT_TRUE(
      base::Is(repo_->GetBridgeByAuthTokenHash(ctx_, digest("other"), "t").error(), ErrNotFound));

  auto off = repo_->DisconnectBridge(ctx_, "acct", "rbr_a", "2025-06-01T13:00:00Z");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, "disconnected");
  // Disconnecting at 13:00 does not count as being seen, so the time of the last token use stays.
  EXPECT_EQ(off->last_seen_at, "2025-06-01T12:30:00Z");
  EXPECT_THAT(repo_->DisconnectBridge(ctx_, "acct", "rbr_a", " ").error().message(),
              HasSubstr("disconnectedAt is required"));

  // Revoking: pending enrollments of the bridge turn revoked, claimed ones stay.
  ASSERT_TRUE(enroll("rbr_b"));
  ASSERT_TRUE(repo_->RevokeBridge(ctx_, " acct ", "rbr_a", "2025-06-02T00:00:00Z"));
  ASSERT_TRUE(repo_->RevokeBridge(ctx_, "acct", "rbr_b", "2025-06-02T00:00:00Z"));
  EXPECT_EQ(enrollmentStatus("rbr_a"), "claimed");
  EXPECT_EQ(enrollmentStatus("rbr_b"), "revoked");
  // After the revoke the bearer token gives the same error as an unknown one.
  EXPECT_TRUE(base::Is(repo_->GetBridgeByAuthTokenHash(ctx_, digest("bearer-rbr_a"), "t").error(),
                       ErrNotFound));
  EXPECT_TRUE(base::Is(repo_->RevokeBridge(ctx_, "acct", "rbr_a", "t").error(), ErrNotFound));
  // Disconnecting tells a revoked bridge apart from a missing one, while a second revoke reports
  // not found. With the wrong account, the next check gets not found, so the account is matched
  // before the revoked state is reported.
  EXPECT_TRUE(base::Is(repo_->DisconnectBridge(ctx_, "acct", "rbr_a", "t").error(),
                       ErrRunnerBridgeRevoked));
  EXPECT_TRUE(base::Is(repo_->DisconnectBridge(ctx_, "other", "rbr_a", "t").error(), ErrNotFound));
}

// Each of the six threads brings a different bearer token, so they compete for nothing but the
// single enrollment.
TEST_F(RunnerBridgeRepositoryTest, ConcurrentClaimsOfOneEnrollmentYieldOneWinner) {
  ASSERT_TRUE(enroll("rbr_race"));
  std::atomic<int> ok{0}, unavailable{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // locals are captured by reference and stay alive until the joins.
    threads.emplace_back([&, i] {
      RunnerBridgeAuthToken t = token("race" + std::to_string(i));
      auto r = repo_->ClaimEnrollmentWithAuthToken(ctx_, digest("enroll-rbr_race"), &t,
                                                   "2025-06-01T00:00:00Z");
      if (r) {
        ++ok;
      } else if (base::Is(r.error(), ErrRunnerBridgeEnrollmentUnavailable)) {
        // Other errors are counted nowhere, so an unexpected failure would leave the total below 1
        // + 5 = 6 and fail the test.
        ++unavailable;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(unavailable.load(), 5);
}

TEST_F(RunnerBridgeRepositoryTest, CreationIsAllOrNothingAndStoresOnlyDigests) {
  ASSERT_TRUE(enroll("rbr_1"));
  // The same enrollment token again: refused, and no second bridge is left.
  RunnerBridge b = bridgeRecord("rbr_2");
  // Only the token hash is already taken; the bridge and enrollment ids are new. The duplicate-key
  // error therefore comes from the hash.
  RunnerBridgeEnrollment e = enrollmentRecord("rbr_2", digest("enroll-rbr_1"));
  EXPECT_TRUE(base::Is(repo_->CreateBridgeWithEnrollment(ctx_, &b, &e).error(), ErrDuplicateKey));
  EXPECT_TRUE(base::Is(repo_->GetBridge(ctx_, "acct", "rbr_2").error(), ErrNotFound));

  // An enrollment for another bridge breaks the foreign key.
  e.token_hash = digest("fresh");
  // With a fresh hash, the foreign key is the one thing left to fail.
  e.bridge_id = "rbr_elsewhere";
  EXPECT_TRUE(base::Is(repo_->CreateBridgeWithEnrollment(ctx_, &b, &e).error(), ErrForeignKey));
  EXPECT_TRUE(base::Is(repo_->GetBridge(ctx_, "acct", "rbr_2").error(), ErrNotFound));

  struct Case {
    const char* name;
    void (*mutate)(RunnerBridge&, RunnerBridgeEnrollment&);
    const char* want;
  };
  // Each row breaks one field of an otherwise valid pair. The account row uses spaces, so blank
  // counts as missing there, not just empty.
  const Case cases[] = {
      {"account", [](RunnerBridge& b, RunnerBridgeEnrollment&) { b.account_id = "  "; },
       "required identity fields are missing"},
      {"bridge id", [](RunnerBridge& b, RunnerBridgeEnrollment&) { b.id.clear(); },
       "required identity fields are missing"},
      {"enrollment id", [](RunnerBridge&, RunnerBridgeEnrollment& e) { e.id.clear(); },
       "required identity fields are missing"},
      {"enrollment bridge", [](RunnerBridge&, RunnerBridgeEnrollment& e) { e.bridge_id.clear(); },
       "required identity fields are missing"},
      {"hash", [](RunnerBridge&, RunnerBridgeEnrollment& e) { e.token_hash.clear(); },
       "required identity fields are missing"},
      {"raw token", [](RunnerBridge&, RunnerBridgeEnrollment& e) { e.token_hash = "rbenrt_X"; },
       "token hash must be a SHA-256 hex digest"},
  };
  for (const Case& c : cases) {
    // Reusing "rbr_c" works because no case may store it, which the lookup after the loop
    // confirms.
    RunnerBridge cb = bridgeRecord("rbr_c");
    RunnerBridgeEnrollment ce = enrollmentRecord("rbr_c", digest("c"));
    c.mutate(cb, ce);
    auto r = repo_->CreateBridgeWithEnrollment(ctx_, &cb, &ce);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.name;
  }
  EXPECT_TRUE(base::Is(repo_->GetBridge(ctx_, "acct", "rbr_c").error(), ErrNotFound));

  // The malformed bearer hash has to be refused without using up the enrollment, which must still
  // be "pending" afterwards.
  RunnerBridgeAuthToken raw = token("rbr_1");
  raw.token_hash = "rbrtok_plain";
  EXPECT_THAT(repo_->ClaimEnrollmentWithAuthToken(ctx_, digest("enroll-rbr_1"), &raw, "t")
                  .error()
                  .message(),
              HasSubstr("must be a SHA-256 hex digest"));
  EXPECT_EQ(enrollmentStatus("rbr_1"), "pending");
}

TEST_F(RunnerBridgeRepositoryTest, ListPagesAndApprovedRoots) {
  // The creation times fix the order: rbr_c is oldest, and rbr_a and rbr_b tie one second later,
  // so the id decides between them. Nothing is claimed here, so the expiry "x" is never tested.
  ASSERT_TRUE(enroll("rbr_c", "x", "2025-01-01T00:00:00Z"));
  ASSERT_TRUE(enroll("rbr_a", "x", "2025-01-01T00:00:01Z"));
  ASSERT_TRUE(enroll("rbr_b", "x", "2025-01-01T00:00:01Z"));
  auto first = repo_->ListBridges(ctx_, "acct", 2, "");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->bridges.size(), 2u);
  EXPECT_EQ(first->bridges[0].id, "rbr_c");
  EXPECT_EQ(first->bridges[1].id, "rbr_a");
  // The cursor is the id of the last bridge returned, and an empty one marks the last page.
  EXPECT_EQ(first->next_cursor, "rbr_a");
  auto second = repo_->ListBridges(ctx_, "acct", 2, first->next_cursor);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->bridges.size(), 1u);
  EXPECT_EQ(second->bridges[0].id, "rbr_b");
  EXPECT_EQ(second->next_cursor, "");
  // None of these limits is an error, and none cuts the list below its three bridges.
  for (int limit : {0, -1, 101}) {
    EXPECT_EQ(repo_->ListBridges(ctx_, "acct", limit, "")->bridges.size(), 3u) << limit;
  }
  // rbr_a exists but belongs to "acct", so a cursor is looked up within the caller's account.
  EXPECT_TRUE(base::Is(repo_->ListBridges(ctx_, "other", 2, "rbr_a").error(), ErrNotFound));

  RunnerBridgeApprovedRoot root;
  root.id = "rroot_1";
  root.account_id = " acct ";
  root.bridge_id = "rbr_a";
  root.display_path = "/src";
  root.git_is_repo = true;
  root.created_at = root.updated_at = "t";
  ASSERT_TRUE(repo_->CreateApprovedRoot(ctx_, &root));
  auto got = repo_->GetApprovedRoot(ctx_, "acct", " rbr_a", "rroot_1 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->git_is_repo);
  EXPECT_EQ(got->display_path, "/src");
  EXPECT_TRUE(base::Is(repo_->CreateApprovedRoot(ctx_, &root).error(), ErrDuplicateKey));
  // A new id rules out the duplicate-key error just seen, so the foreign-key failure comes from
  // the changed account.
  root.id = "rroot_2";
  root.account_id = "other";
  EXPECT_TRUE(base::Is(repo_->CreateApprovedRoot(ctx_, &root).error(), ErrForeignKey));
  EXPECT_TRUE(
      base::Is(repo_->GetApprovedRoot(ctx_, "other", "rbr_a", "rroot_1").error(), ErrNotFound));
  EXPECT_THAT(repo_->CreateApprovedRoot(ctx_, nullptr).error().message(),
              HasSubstr("root is required"));
}

}  // namespace
}  // namespace velmora::storage
