// Runner bridges on both store drivers: enrollment, the single-use claim,
// token authentication, listing pages, revocation and approved roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/runner_bridge_store.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "base/hash.h"
#include "storage/runner_bridge_repository.h"

namespace velmora::api::testing {
namespace {

// Tests walk a bridge through its life: enrolling returns an enrollment token and a bridge id,
// claiming trades that token for a bridge token, and the later calls take the bridge token or the
// account and bridge id. The helpers do the first two steps, so each test starts at the state it
// examines. Where the drivers answer differently, IsMemory() picks the expected result, so a
// change to one driver's errors shows up here.
class SourceControlBridgeBehaviourTest : public StoreBehaviourTest {
 protected:
  // Returns a request the store accepts, so a test can change one field and know which one caused
  // the outcome. The far expiry keeps time out of the tests that do not set their own.
  CreateRunnerBridgeEnrollmentRequest Request(const std::string& account = "acct_a") {
    return {.account_id = account,
            .user_id = "user_a",
            .display_name = "Laptop",
            .device_name = "laptop-1",
            .device_kind = "desktop",
            .token_expires_at = "2999-01-01T00:00:00Z"};
  }
  // A failure is recorded but does not stop the test, because gtest's ASSERT macros cannot be used
  // in a function that returns a value. The caller then goes on with an empty enrollment, so read
  // the first failure in the log, not the last.
  RunnerBridgeEnrollment Enroll(CreateRunnerBridgeEnrollmentRequest r) {
    auto e = store().CreateRunnerBridgeEnrollment(ctx, r);
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e.value_or(RunnerBridgeEnrollment{});
  }
  // Leaves the bridge claimed but not yet authenticated, which means status "disconnected" and an
  // empty last_seen_at.
  RunnerBridgeClaimResponse EnrollAndClaim(const std::string& account = "acct_a") {
    auto c = store().ClaimRunnerBridgeEnrollment(ctx, Enroll(Request(account)).enrollment_token);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(RunnerBridgeClaimResponse{});
  }
  base::Context ctx = base::Context::Background();
};

TEST_P(SourceControlBridgeBehaviourTest, EnrollmentTokensAndDefaults) {
  RunnerBridgeEnrollment e = Enroll(Request());
  // 59 characters are the 7 of the prefix "rbenrt_" plus 52 more. The bridge token below has the
  // same length, with the prefix "rbrtok_".
  EXPECT_EQ(e.enrollment_token.size(), 59u);
  EXPECT_TRUE(e.enrollment_token.starts_with("rbenrt_"));
  EXPECT_TRUE(e.id.starts_with("rbenr_"));
  EXPECT_TRUE(e.bridge_id.starts_with("rbr_"));
  EXPECT_EQ(e.status, "pending");
  // Request() names no capability, so this value is the default the store fills in.
  EXPECT_EQ(e.capabilities, std::vector<std::string>{"local_git"});
  EXPECT_EQ(e.token_expires_at, "2999-01-01T00:00:00Z");

  // Digests are of the trimmed token, so a padded token still claims.
  EXPECT_EQ(hashRunnerBridgeEnrollmentToken("  " + e.enrollment_token + "\n"),
            base::Sha256Hex(e.enrollment_token));
  auto claimed = store().ClaimRunnerBridgeEnrollment(ctx, " " + e.enrollment_token + " ");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_EQ(claimed->bridge_id, e.bridge_id);
  // Claiming hands out the token but does not count as a connection; AuthenticateRunnerBridge is
  // what moves the bridge to "connected".
  EXPECT_EQ(claimed->status, "disconnected");
  EXPECT_EQ(claimed->bridge_token.size(), 59u);
  EXPECT_TRUE(claimed->bridge_token.starts_with("rbrtok_"));
  // After the 7-character prefix come two runs of 26, at 7 to 32 and 33 to 58. A token that
  // repeated one run would pass the length and prefix checks above, so the two are compared here.
  EXPECT_NE(claimed->bridge_token.substr(7, 26), claimed->bridge_token.substr(33, 26));
}

// Each case spoils one field of a valid request, and all must give the same error on both drivers.
TEST_P(SourceControlBridgeBehaviourTest, EnrollmentRequestsRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; one that captured a
    // local would not convert to it.
    void (*change)(CreateRunnerBridgeEnrollmentRequest&);
  };
  const Case cases[] = {
      {"second capability",
       [](auto& r) {
         // "local_git" is accepted alone, yet a list that also holds another name is refused as a
         // whole. The next case shows that capability names are not trimmed, unlike the user id
         // and device kind, where blanks count as empty.
         r.capabilities = {"local_git", "ssh"};
       }},
      {"padded capability", [](auto& r) { r.capabilities = {" local_git"}; }},
      {"blank user", [](auto& r) { r.user_id = " \t"; }},
      {"no account", [](auto& r) { r.account_id = ""; }},
      {"no display name", [](auto& r) { r.display_name = ""; }},
      {"no device kind", [](auto& r) { r.device_kind = " "; }},
  };
  for (const Case& c : cases) {
    CreateRunnerBridgeEnrollmentRequest r = Request();
    c.change(r);
    auto e = store().CreateRunnerBridgeEnrollment(ctx, r);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_TRUE(base::Is(e.error(), ErrInvalidProjectSourceRequest)) << c.name;
  }
  // A blank token is a bad request, while a well-formed but unknown one is not found. Callers can
  // tell the two apart.
  auto empty = store().ClaimRunnerBridgeEnrollment(ctx, "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrInvalidProjectSourceRequest));
  auto unknown = store().ClaimRunnerBridgeEnrollment(ctx, "rbenrt_nothing");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
}

TEST_P(SourceControlBridgeBehaviourTest, ClaimIsSingleUse) {
  RunnerBridgeEnrollment e = Enroll(Request());
  ASSERT_TRUE(store().ClaimRunnerBridgeEnrollment(ctx, e.enrollment_token).has_value());
  // The expiry lies far ahead, so it is the earlier claim that makes this one fail.
  auto again = store().ClaimRunnerBridgeEnrollment(ctx, e.enrollment_token);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), storage::ErrRunnerBridgeEnrollmentUnavailable));
}

// Checking the status and marking the enrollment claimed must be one atomic step in the store. If
// two threads could both see "pending", ok would exceed 1.
TEST_P(SourceControlBridgeBehaviourTest, ConcurrentClaimsOfOneEnrollmentYieldOneSuccess) {
  RunnerBridgeEnrollment e = Enroll(Request());
  // The threads count into atomics and the assertions run after the join. Errors other than
  // "unavailable" go into other, so a locking error that reached a caller would fail the test
  // instead of passing as a lost race.
  std::atomic<int> ok{0}, unavailable{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto c = store().ClaimRunnerBridgeEnrollment(ctx, e.enrollment_token);
      if (c) {
        ++ok;
      } else if (base::Is(c.error(), storage::ErrRunnerBridgeEnrollmentUnavailable)) {
        ++unavailable;
      } else {
        ++other;
      }
    });
  }
  // Joining comes before the counters are read, and a std::thread destroyed while still joinable
  // would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // Eight claims less the one winner.
  EXPECT_EQ(unavailable.load(), 7);
  EXPECT_EQ(other.load(), 0);
}

// The boundary belongs to the expired side: a claim in the same second as token_expires_at is
// already too late.
TEST_P(SourceControlBridgeBehaviourTest, ClaimAtTheExpirySecondExpiresTheEnrollment) {
  CreateRunnerBridgeEnrollmentRequest r = Request();
  // Backdated so that the expiry set on the next line still comes after the request.
  r.requested_at = "2020-01-01T00:00:00Z";
  // Read before enrolling, so the claim happens in this second or a later one. Both must expire,
  // which keeps the test independent of timing.
  r.token_expires_at = NowUTCString();
  RunnerBridgeEnrollment e = Enroll(r);
  auto c = store().ClaimRunnerBridgeEnrollment(ctx, e.enrollment_token);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), storage::ErrRunnerBridgeEnrollmentExpired));
  // The expiry was committed: the enrollment is no longer pending, which the
  // SQLite store reports as unavailable and the memory store, checking the
  // time first, as expired again.
  auto again = store().ClaimRunnerBridgeEnrollment(ctx, e.enrollment_token);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), IsMemory() ? storage::ErrRunnerBridgeEnrollmentExpired
                                                 : storage::ErrRunnerBridgeEnrollmentUnavailable));
}

TEST_P(SourceControlBridgeBehaviourTest, RevokedBridgeRefusesClaimAndToken) {
  RunnerBridgeEnrollment pending = Enroll(Request());
  // Enrollment already creates the bridge, so it can be revoked before anyone claims it. The claim
  // then reports the revocation rather than an unavailable enrollment.
  ASSERT_TRUE(store().RevokeRunnerBridge(ctx, "acct_a", pending.bridge_id).has_value());
  auto claim = store().ClaimRunnerBridgeEnrollment(ctx, pending.enrollment_token);
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(base::Is(claim.error(), storage::ErrRunnerBridgeRevoked));

  RunnerBridgeClaimResponse c = EnrollAndClaim();
  auto live = store().AuthenticateRunnerBridge(ctx, c.bridge_token);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  // Authenticating writes as well as reads: the status moves from "disconnected" to "connected"
  // and last_seen_at is stamped.
  EXPECT_EQ(live->status, "connected");
  EXPECT_FALSE(live->last_seen_at.empty());
  ASSERT_TRUE(store().RevokeRunnerBridge(ctx, "acct_a", c.bridge_id).has_value());
  auto after = store().AuthenticateRunnerBridge(ctx, c.bridge_token);
  ASSERT_FALSE(after.has_value());
  // The memory store still finds the bridge by its token and names the reason; the SQLite store
  // answers as it does for an unknown token.
  EXPECT_TRUE(base::Is(after.error(), IsMemory() ? storage::ErrRunnerBridgeRevoked : ErrNotFound));
  auto disconnect = store().DisconnectRunnerBridge(ctx, "acct_a", c.bridge_id);
  ASSERT_FALSE(disconnect.has_value());
  // Looked up by account and id, a revoked bridge is reported as revoked by both drivers, unlike
  // the lookup by token above.
  EXPECT_TRUE(base::Is(disconnect.error(), storage::ErrRunnerBridgeRevoked));

  // Revoking again: the SQLite store finds no live bridge, the memory store
  // stamps it again.
  auto twice = store().RevokeRunnerBridge(ctx, "acct_a", c.bridge_id);
  EXPECT_EQ(twice.has_value(), IsMemory());
  // error() may be read only when there is no value, and in the memory store the second revoke
  // succeeds.
  if (!twice) {
    EXPECT_TRUE(base::Is(twice.error(), ErrNotFound));
  }
  // In the memory store, where revoking twice succeeds, this refusal can come only from the
  // account mismatch.
  auto foreign = store().RevokeRunnerBridge(ctx, "acct_b", pending.bridge_id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), ErrNotFound));
}

// The read-only counterpart of AuthenticateRunnerBridge: the same token finds the bridge without
// marking it connected or seen.
TEST_P(SourceControlBridgeBehaviourTest, FindByTokenChangesNothing) {
  RunnerBridgeClaimResponse c = EnrollAndClaim();
  auto found = store().FindRunnerBridgeByToken(ctx, c.bridge_token);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->id, c.bridge_id);
  EXPECT_EQ(found->status, "disconnected");
  EXPECT_TRUE(found->last_seen_at.empty());
  // Reads the stored state back, since the value returned by the lookup would not reveal a write
  // made behind it.
  auto page = store().ListRunnerBridges(ctx, "acct_a", {});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->bridges.size(), 1u);
  EXPECT_EQ(page->bridges[0].status, "disconnected");
  EXPECT_TRUE(page->bridges[0].last_seen_at.empty());
  auto unknown = store().FindRunnerBridgeByToken(ctx, "rbrtok_unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));

  // Connects the bridge first, so that "disconnected" below is a real change and not the state it
  // had after the claim.
  ASSERT_TRUE(store().AuthenticateRunnerBridge(ctx, c.bridge_token).has_value());
  auto gone = store().DisconnectRunnerBridge(ctx, "acct_a", c.bridge_id);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(gone->status, "disconnected");
  auto other = store().DisconnectRunnerBridge(ctx, "acct_b", c.bridge_id);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrNotFound));
}

TEST_P(SourceControlBridgeBehaviourTest, ListsPagesWithCursor) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    CreateRunnerBridgeEnrollmentRequest r = Request();
    r.requested_at = "2026-01-02T03:04:05Z";  // one second: id order decides
    ids.push_back(Enroll(r).bridge_id);
  }
  // A bridge in a second account; the counts below stay at three because listings are kept to one
  // account.
  Enroll(Request("acct_b"));
  // Creation order need not be id order, so the expected order is made by sorting.
  std::sort(ids.begin(), ids.end());
  auto first = store().ListRunnerBridges(ctx, "acct_a", {.limit = 2});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->bridges.size(), 2u);
  EXPECT_EQ(first->bridges[0].id, ids[0]);
  // The cursor is the id of the last row returned, and the next page starts after it. With limit
  // 2, page one holds ids[0] and ids[1], and page two holds ids[2] with an empty cursor, which
  // marks the end.
  EXPECT_EQ(first->next_cursor, ids[1]);
  auto second =
      store().ListRunnerBridges(ctx, "acct_a", {.limit = 2, .cursor = first->next_cursor});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->bridges.size(), 1u);
  EXPECT_EQ(second->bridges[0].id, ids[2]);
  EXPECT_EQ(second->next_cursor, "");
  // Zero, negative and large limits are accepted rather than refused, and zero does not mean an
  // empty page.
  for (int limit : {0, -3, 500}) {
    auto all = store().ListRunnerBridges(ctx, "acct_a", {.limit = limit});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->bridges.size(), 3u) << limit;
  }
  auto unknown = store().ListRunnerBridges(ctx, "acct_a", {.cursor = "rbr_unknown"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  // ids[0] exists, but in the other account, so it does not serve as a cursor here.
  auto foreign_cursor = store().ListRunnerBridges(ctx, "acct_b", {.cursor = ids[0]});
  EXPECT_FALSE(foreign_cursor.has_value());
}

TEST_P(SourceControlBridgeBehaviourTest, ApprovedRoots) {
  RunnerBridgeClaimResponse c = EnrollAndClaim();
  CreateRunnerBridgeApprovedRootRequest r{.account_id = "acct_a",
                                          .bridge_id = c.bridge_id,
                                          .display_name = "repo",
                                          .display_path = " /home/u/repo ",
                                          .git_remote_url = "git@github.com:o/r.git",
                                          .git_is_repo = true};
  auto root = store().CreateRunnerBridgeApprovedRoot(ctx, r);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_TRUE(root->id.starts_with("rroot_"));
  EXPECT_EQ(root->display_path, "/home/u/repo");
  // The padded account and bridge ids still match, so the lookup trims them, just as creation
  // trimmed display_path.
  auto read = store().GetRunnerBridgeApprovedRoot(ctx, " acct_a", c.bridge_id + " ", root->id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->git_is_repo);
  EXPECT_EQ(read->git_remote_url, "git@github.com:o/r.git");
  // Listings count roots in memory only; the SQLite store reports 0.
  auto page = store().ListRunnerBridges(ctx, "acct_a", {});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->bridges.size(), 1u);
  EXPECT_EQ(page->bridges[0].approved_root_count, IsMemory() ? 1 : 0);
  // Knowing the bridge and root ids is not enough; the account must match too.
  auto wrong_account = store().GetRunnerBridgeApprovedRoot(ctx, "acct_b", c.bridge_id, root->id);
  ASSERT_FALSE(wrong_account.has_value());
  EXPECT_TRUE(base::Is(wrong_account.error(), ErrNotFound));

  // A path of blanks is empty once trimmed, and so an invalid request.
  auto no_path = r;
  no_path.display_path = " ";
  auto refused = store().CreateRunnerBridgeApprovedRoot(ctx, no_path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidProjectSourceRequest));
  // The request is well formed but the bridge belongs to acct_a, so the answer is not found
  // instead of invalid.
  auto foreign = r;
  foreign.account_id = "acct_b";
  auto missing = store().CreateRunnerBridgeApprovedRoot(ctx, foreign);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();
}

// TEST_P bodies run only through an instantiation, so this line is what makes the tests above run.
VELMORA_STORE_DRIVERS(SourceControlBridgeBehaviourTest);

}  // namespace
}  // namespace velmora::api::testing
