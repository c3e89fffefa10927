/*
 * Tests the review comment repository on a real database, chiefly the rules that decide whether a
 * comment may be delivered. Every test starts with three queued comments of one user, alike except
 * for id and body. Tests take a version of a comment as a sender would, change the row behind its
 * back, and then check what claiming or settling does with the outdated version. The remaining
 * tests cover marking in bulk and the filters and order of the list.
 */
#include "storage/review_comment_repository.h"

#include <gtest/gtest.h>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// Lets a test set single fields inside a call expression; the others keep their defaults and do
// not filter.
template <typename F>
ReviewCommentListFilter Filter(F set) {
  ReviewCommentListFilter f;
  set(f);
  return f;
}

class ReviewCommentRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    AddBasicChats();
    AddWorkspace("ws2");
    repo_ = NewReviewCommentRepository(tdb_.db(), tdb_.rdb());
    // All three share the same times, so in lists only the id decides their order.
    for (std::string id : {"r1", "r2", "r3"}) add(make(id));
  }
  // A record the table accepts; tests change a field or two to reach the case they are after.
  ReviewComment make(const std::string& id, const std::string& workspace = "ws") {
    ReviewComment c;
    c.id = id;
    c.workspace_id = workspace;
    c.user_id = "u1";
    c.scope_kind = "chat";
    c.chat_id = "c1";
    c.source_kind = "code_line";
    c.path = "a.cc";
    c.start_line = 3;
    c.body = "body of " + id;
    c.author_type = "user";
    c.status = "queued";
    c.created_at = "2025-01-01T00:00:00Z";
    c.updated_at = "2025-01-01T00:00:00Z";
    return c;
  }
  void add(const ReviewComment& c) {
    auto st = repo_->Create(ctx_, c);
    // In a helper, ASSERT_TRUE leaves only the helper; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(st) << st.error().message();
  }
  // A snapshot of the row as it is now; tests call it again after an edit to get a version that
  // matches. EXPECT is used because ASSERT cannot be used in a function that returns a value.
  ReviewCommentDeliveryVersion version(const std::string& id) {
    auto c = repo_->Get(ctx_, id);
    EXPECT_TRUE(c);
    return {c->id, c->user_id, c->body};
  }
  // Opens the result unchecked, so the id must exist.
  ReviewComment get(const std::string& id) { return *repo_->Get(ctx_, id); }
  base::Result<std::vector<std::string>> settle(const std::vector<ReviewCommentDeliveryVersion>& vs,
                                                bool delivered, const std::string& key) {
    return repo_->SettleDelivery(ctx_, vs, delivered, "ws", "c2", "turn_1", std::nullopt, key,
                                 "2025-01-02T00:00:00Z", "2025-01-02T00:00:00Z");
  }
  std::unique_ptr<ReviewCommentRepository> repo_;
};

TEST_F(ReviewCommentRepositoryTest, ClaimIsAllOrNothing) {
  // Taken before the edit, so v2 holds the old body of r2.
  auto v1 = version("r1"), v2 = version("r2");
  ASSERT_TRUE(repo_->UpdateBody(ctx_, "ws", "r2", "edited", "2025-01-01T00:00:01Z"));
  // r1 comes first, so it is already claimed inside the transaction when r2 fails. That gives the
  // rollback something to undo.
  auto stale = repo_->ClaimDelivery(ctx_, "ws", "k1", {v1, v2});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrReviewCommentDeliveryConflict));
  EXPECT_FALSE(get("r1").send_idempotency_key);  // r1's claim was rolled back

  v2 = version("r2");
  ASSERT_TRUE(repo_->ClaimDelivery(ctx_, "ws", "k1", {v1, v2}));
  ASSERT_TRUE(repo_->ClaimDelivery(ctx_, "ws", "k1", {v1}));  // a retry with the same key
  // r1 is held by k1, so another key is refused.
  EXPECT_FALSE(repo_->ClaimDelivery(ctx_, "ws", "k2", {v1}));
  EXPECT_FALSE(repo_->ClaimDelivery(ctx_, "ws2", "k1", {v1}));  // other workspace
  ASSERT_TRUE(repo_->Dismiss(ctx_, "ws", "r3", "2025-01-01T00:00:02Z"));
  // The version is fresh and r3 was never claimed, so the status alone causes the refusal.
  EXPECT_FALSE(repo_->ClaimDelivery(ctx_, "ws", "k1", {version("r3")}));
  EXPECT_TRUE(repo_->ClaimDelivery(ctx_, "ws", "k1", {}));
}

TEST_F(ReviewCommentRepositoryTest, SettlementMarksIntactClaimsAndReleasesTheRest) {
  auto v1 = version("r1"), v2 = version("r2");
  ASSERT_TRUE(repo_->ClaimDelivery(ctx_, "ws", "k1", {v1, v2}));
  // Editing leaves the claim in place: r2 still carries k1, but its body no longer equals v2.
  ASSERT_TRUE(repo_->UpdateBody(ctx_, "ws", "r2", "edited after claim", "2025-01-01T00:00:01Z"));
  ReviewCommentDeliveryVersion gone{"ghost", "u1", "x"};

  // r1 is intact and becomes sent. r2 was edited, so it is retained and released, and "ghost" has
  // no row. The retained ids follow the order of the versions.
  auto first = settle({v1, v2, gone}, true, "k1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (std::vector<std::string>{"r2", "ghost"}));
  ReviewComment r1 = get("r1"), r2 = get("r2");
  EXPECT_EQ(r1.status, "sent");
  // The key outlives the delivery; the repeat below depends on it.
  EXPECT_EQ(r1.send_idempotency_key, "k1");
  EXPECT_EQ(r1.delivery_chat_id, "c2");
  EXPECT_EQ(r1.sent_turn_id, "turn_1");
  EXPECT_EQ(r2.status, "queued");
  EXPECT_FALSE(r2.send_idempotency_key);  // released

  // A repeat of the same settlement is done, not retained.
  auto repeat = settle({v1}, true, "k1");
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->empty());

  // Undelivered: every claim of the key is released, even with a changed body.
  auto v3 = version("r3");
  ASSERT_TRUE(repo_->ClaimDelivery(ctx_, "ws", "k2", {v3}));
  ASSERT_TRUE(repo_->UpdateBody(ctx_, "ws", "r3", "edited", "2025-01-01T00:00:03Z"));
  auto undelivered = settle({v3, gone}, false, "k2");
  ASSERT_TRUE(undelivered);
  // r3 is released but not listed, as an undelivered settlement reports only missing comments.
  EXPECT_EQ(*undelivered, (std::vector<std::string>{"ghost"}));
  EXPECT_FALSE(get("r3").send_idempotency_key);
  EXPECT_EQ(get("r3").status, "queued");
}

TEST_F(ReviewCommentRepositoryTest, MarkSentWithAnUnknownIDChangesNothing) {
  EXPECT_TRUE(repo_->MarkSent(ctx_, {}, "ws", "c2", std::nullopt, std::nullopt, "k", "t", "t"));
  // The unknown id stands between two good ones: two rows change against three ids, so both must
  // be undone.
  auto st = repo_->MarkSent(ctx_, {"r1", "nope", "r2"}, "ws", "c2", "turn_1", std::nullopt, "k",
                            "2025-01-02T00:00:00Z", "2025-01-02T00:00:00Z");
  EXPECT_TRUE(testing::IsNotFound(st));
  EXPECT_EQ(get("r1").status, "queued");
  EXPECT_EQ(get("r2").status, "queued");
  // An id of another workspace counts as unknown.
  add(make("w2", "ws2"));
  EXPECT_TRUE(testing::IsNotFound(
      repo_->MarkSent(ctx_, {"r1", "w2"}, "ws", "c2", std::nullopt, std::nullopt, "k", "t", "t")));

  // sent_at and updated_at differ by five seconds, so the last check would notice if the two were
  // mixed up.
  ASSERT_TRUE(repo_->MarkSent(ctx_, {"r1", "r2"}, "ws", "c2", "turn_1", "cmd_1", "k",
                              "2025-01-02T00:00:00Z", "2025-01-02T00:00:05Z"));
  ReviewComment r1 = get("r1");
  EXPECT_EQ(r1.status, "sent");
  EXPECT_EQ(r1.sent_runtime_command_id, "cmd_1");
  EXPECT_EQ(r1.updated_at, "2025-01-02T00:00:05Z");
}

TEST_F(ReviewCommentRepositoryTest, ListFiltersAndOrder) {
  // Has the smallest id but the latest update, so it leads the list only if time is compared
  // before id.
  ReviewComment agent = make("r0");
  agent.author_type = "agent";
  agent.source_kind = "agent_annotation";
  agent.agent_annotation_id = "ann1";
  agent.user_id = "u2";
  agent.updated_at = "2025-01-01T00:00:09Z";
  add(agent);
  ReviewComment twin = make("r9");
  // A different id and author type do not help: the annotation id is already taken by r0.
  twin.agent_annotation_id = "ann1";
  EXPECT_FALSE(repo_->Create(ctx_, twin));  // one comment per annotation
  ReviewComment bad = make("r8");
  // A body of blanks alone is refused, and the error names the method and the id.
  bad.body = "   ";
  auto st = repo_->Create(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("reviewComment.Create(r8): "));

  // Reduces a result to its ids in list order; it opens the result unchecked.
  auto ids = [](const base::Result<std::vector<ReviewComment>>& r) {
    std::vector<std::string> out;
    for (const auto& c : *r) out.push_back(c.id);
    return out;
  };
  // Equal update and creation times go to the larger id.
  EXPECT_EQ(ids(repo_->List(ctx_, "ws", "", {})),
            (std::vector<std::string>{"r0", "r3", "r2", "r1"}));
  // r0 belongs to u2 and drops out.
  EXPECT_EQ(ids(repo_->List(ctx_, "ws", "u1", {})), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_EQ(ids(repo_->List(ctx_, "ws", "", Filter([](ReviewCommentListFilter& f) {
                              f.source_kind = "agent_annotation";
                            }))),
            (std::vector<std::string>{"r0"}));
  ASSERT_TRUE(repo_->Dismiss(ctx_, "ws", "r2", "2025-01-01T00:00:05Z"));
  EXPECT_EQ(ids(repo_->List(ctx_, "ws", "u1",
                            Filter([](ReviewCommentListFilter& f) { f.status = "dismissed"; }))),
            (std::vector<std::string>{"r2"}));
  // No comment here has an artifact, so none can belong to a workflow instance.
  EXPECT_TRUE(repo_
                  ->List(ctx_, "ws", "",
                         Filter([](ReviewCommentListFilter& f) { f.workflow_instance_id = "wi"; }))
                  ->empty());
  // r1 exists, but in "ws", so from "ws2" it is as unknown as an id that was never stored.
  EXPECT_TRUE(testing::IsNotFound(repo_->Dismiss(ctx_, "ws2", "r1", "t")));
  EXPECT_TRUE(testing::IsNotFound(repo_->UpdateBody(ctx_, "ws", "nope", "b", "t")));
}

}  // namespace
}  // namespace velmora::storage
