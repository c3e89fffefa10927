/*
 * Checks attachment records through the repository interface on the fixture's database: storing
 * and reading within one chat, listing by expiry, and deleting what has expired. make() builds a
 * record in memory, add() stores it, and expiredIDs() reduces a listing to ids so that its order
 * can be compared. The last test follows the cleanup sequence of list, possible use, then delete,
 * where a use in between must win. Raw SQL sets or reads column text where the interface would
 * hide it.
 */
#include "storage/chat_attachment_repository.h"

#include <gtest/gtest.h>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// Takes well-formed time literals only: the parse result is dereferenced without a check.
base::TimePoint T(const char* text) { return *base::ParseTimeText(text); }

class ChatAttachmentRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    AddBasicChats();
    repo_ = NewChatAttachmentArtifactRepository(tdb_.db(), tdb_.rdb());
  }
  ChatAttachmentArtifact make(const std::string& id, std::optional<base::TimePoint> expires,
                              const std::string& chat = "c1") {
    ChatAttachmentArtifact a;
    a.id = id;
    a.chat_id = chat;
    a.name = id + ".txt";
    a.mime_type = "text/plain";
    a.storage_kind = "managed_file";
    a.relative_path = "ws/" + chat + "/" + id;
    a.size_bytes = 3;
    a.sha256 = std::string(64, 'a');
    a.created_at = T("2025-01-01T00:00:00+01:00");
    a.expires_at = expires;
    return a;
  }
  // ASSERT_TRUE returns from add() alone, so after a failed insert the calling test still runs on.
  void add(const ChatAttachmentArtifact& a) {
    auto st = repo_->Create(ctx_, a);
    ASSERT_TRUE(st) << st.error().message();
  }
  // A failed listing is recorded as a test failure and gives an empty vector. The default limit of
  // 0 brings back four expired rows below, so it does not act as a cap of zero.
  std::vector<std::string> expiredIDs(const char* now, int limit = 0) {
    std::vector<std::string> out;
    auto list = repo_->ListExpired(ctx_, T(now), limit);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const auto& a : *list) out.push_back(a.id);
    }
    return out;
  }
  std::unique_ptr<ChatAttachmentArtifactRepository> repo_;
};

TEST_F(ChatAttachmentRepositoryTest, RecordsRoundTripScopedToTheirChat) {
  ChatAttachmentArtifact a = make("att1", T("2025-01-02T00:00:00.5Z"));
  add(a);
  auto got = repo_->GetByChatAndID(ctx_, "c1", "att1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->created_at, a.created_at);
  EXPECT_EQ(got->expires_at, a.expires_at);
  EXPECT_FALSE(got->last_used_at);
  // Stored in UTC without a fraction when it is zero.
  Exec("UPDATE chat_attachment_artifacts SET last_used_at = '' WHERE id = 'att1'");
  auto conn = tdb_.rdb()->Query(ctx_, "SELECT created_at FROM chat_attachment_artifacts");
  ASSERT_TRUE(conn && *conn->Step());
  // make() gives midnight at +01:00, which is 23:00 UTC on the day before.
  EXPECT_EQ(conn->Text(0), "2024-12-31T23:00:00Z");
  *conn = Statement();
  EXPECT_FALSE(repo_->GetByChatAndID(ctx_, "c1", "att1")->last_used_at);

  // Chat c2 exists but does not own att1, so the id alone must not be enough to read, touch or
  // delete the record.
  EXPECT_TRUE(testing::IsNotFound(repo_->GetByChatAndID(ctx_, "c2", "att1")));
  EXPECT_TRUE(
      testing::IsNotFound(repo_->TouchLastUsed(ctx_, "c2", "att1", T("2025-01-01T00:00:00Z"))));
  EXPECT_TRUE(testing::IsNotFound(repo_->Delete(ctx_, "c2", "att1")));
  ChatAttachmentArtifact bad = make("att2", std::nullopt);
  bad.storage_kind = "url";
  auto st = repo_->Create(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("chat_attachment_artifact.Create(att2): "));
  EXPECT_NE(st.error().message().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(ChatAttachmentRepositoryTest, ExpiryComparesTimesNotText) {
  // As text, "...05Z" sorts after "...05.1Z" and "...05.25Z" before "...05.2Z".
  add(make("whole", T("2025-01-02T00:00:05Z")));
  add(make("tenth", T("2025-01-02T00:00:05.1Z")));
  add(make("later", T("2025-01-02T00:00:05.25Z")));
  add(make("kept", std::nullopt));
  add(make("blank", std::nullopt));
  Exec("UPDATE chat_attachment_artifacts SET expires_at = '' WHERE id = 'blank'");
  // This row is added last and belongs to the other chat, yet must be listed first: the listing
  // spans chats and is ordered by expiry, not by insertion.
  add(make("earlier", T("2025-01-01T23:59:59.999999999Z"), "c2"));

  EXPECT_EQ(expiredIDs("2025-01-02T00:00:04.9Z"), (std::vector<std::string>{"earlier"}));
  // Comparing text with "...05.2Z" would go wrong twice: it would miss whole, because Z sorts
  // after the point, and list later, because 5 sorts before Z.
  EXPECT_EQ(expiredIDs("2025-01-02T00:00:05.2Z"),
            (std::vector<std::string>{"earlier", "whole", "tenth"}));
  EXPECT_EQ(expiredIDs("2025-01-02T00:00:05.25Z"),  // equal counts as expired
            (std::vector<std::string>{"earlier", "whole", "tenth", "later"}));
  // The limit keeps the earliest expiries.
  EXPECT_EQ(expiredIDs("2030-01-01T00:00:00Z", 2), (std::vector<std::string>{"earlier", "whole"}));

  // Used at second 6, after its expiry at second 5, whole drops out of the listing even for a time
  // years ahead.
  ASSERT_TRUE(repo_->TouchLastUsed(ctx_, "c1", "whole", T("2025-01-02T00:00:06Z")));
  EXPECT_EQ(expiredIDs("2030-01-01T00:00:00Z"),
            (std::vector<std::string>{"earlier", "tenth", "later"}));
}

TEST_F(ChatAttachmentRepositoryTest, CleanupKeepsARecordUsedAfterItWasListed) {
  add(make("att1", T("2025-01-02T00:00:00Z")));
  add(make("att2", T("2025-01-02T00:00:00Z")));
  const base::TimePoint now = T("2025-01-03T00:00:00Z");
  ASSERT_EQ(expiredIDs("2025-01-03T00:00:00Z").size(), 2u);
  // att1 is used between the listing and the delete.
  ASSERT_TRUE(repo_->TouchLastUsed(ctx_, "c1", "att1", now));
  // The delete has to decide again, because the earlier listing is stale by now. A kept record is
  // reported as ErrNotFound, so the caller can tell that nothing was removed.
  auto kept = repo_->DeleteExpired(ctx_, "c1", "att1", now);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(base::Is(kept.error(), ErrNotFound));
  EXPECT_TRUE(repo_->GetByChatAndID(ctx_, "c1", "att1"));

  // att2 had the same expiry but no use in between, so here the delete goes through.
  ASSERT_TRUE(repo_->DeleteExpired(ctx_, "c1", "att2", now));
  EXPECT_TRUE(testing::IsNotFound(repo_->GetByChatAndID(ctx_, "c1", "att2")));
  // A record not yet expired at `now` stays too.
  add(make("att3", T("2025-01-04T00:00:00Z")));
  EXPECT_FALSE(repo_->DeleteExpired(ctx_, "c1", "att3", now));
}

}  // namespace
}  // namespace velmora::storage
