/*
 * Checks replacing, listing and summing on stored messages, then the retry path against a real
 * lock. For the latter, a separate connection to the same database file holds the write lock while
 * a repository on its own pool tries to write. That pool does not wait for locks, so the time
 * spent is the repository's own pauses and the attempts can be told apart from SQLite's waiting.
 */
#include "storage/chat_git_activity_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

class ChatGitActivityRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    AddBasicChats();
    AddMessage("m1", "c1", "assistant");
    AddMessage("m2", "c1", "assistant");
    repo_ = NewChatGitActivityRepository(tdb_.db(), tdb_.rdb());
  }
  std::unique_ptr<ChatGitActivityRepository> repo_;
};

TEST_F(ChatGitActivityRepositoryTest, ReplaceListAndSummarize) {
  ASSERT_TRUE(repo_->ReplaceForMessage(
      ctx_, "m1", "c1", {{"b.cc", 3, 1}, {"", 9, 9}, {"a.cc", std::nullopt, std::nullopt}}));
  ASSERT_TRUE(repo_->ReplaceForMessage(ctx_, "m2", "c1", {{"b.cc", 2, std::nullopt}}));
  auto list = repo_->ListByChat(ctx_, "c1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);  // the empty path was skipped
  EXPECT_EQ((*list)[0].path, "a.cc");
  EXPECT_FALSE((*list)[0].insertions);
  auto sum = repo_->SummarizeByChat(ctx_, "c1");
  ASSERT_TRUE(sum);
  // b.cc appears under both messages but counts as one file beside a.cc. Insertions are 3 + 2 = 5;
  // deletions are 1, because m2 gave no count.
  EXPECT_EQ(sum->files_changed, 2);
  EXPECT_EQ(sum->insertions, 5);
  EXPECT_EQ(sum->deletions, 1);
  EXPECT_TRUE(sum->line_metrics_available);

  // A duplicate path fails the whole replacement and keeps the earlier rows.
  auto dup = repo_->ReplaceForMessage(ctx_, "m1", "c1", {{"x", 1, 1}, {"x", 2, 2}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with(
      "chat_git_activity.ReplaceForMessage(m1): insert path \"x\": "))
      << dup.error().message();
  // The old rows were deleted and the first x inserted before the second x failed, so three rows
  // here show that both steps were rolled back.
  EXPECT_EQ(repo_->ListByChat(ctx_, "c1")->size(), 3u);

  // An empty list clears m1, leaving the single row of m2 for the summary.
  ASSERT_TRUE(repo_->ReplaceForMessage(ctx_, "m1", "c1", {}));
  ASSERT_TRUE(repo_->ReplaceForMessage(ctx_, "m2", "c1", {{"n.cc", std::nullopt, std::nullopt}}));
  sum = repo_->SummarizeByChat(ctx_, "c1");
  EXPECT_EQ(sum->files_changed, 1);
  EXPECT_EQ(sum->insertions, 0);
  // The zero above comes from missing counts, and this flag is what says so.
  EXPECT_FALSE(sum->line_metrics_available);
  EXPECT_EQ(repo_->SummarizeByChat(ctx_, "c2")->files_changed, 0);

  auto no_id = repo_->ReplaceForMessage(ctx_, "", "c1", {});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "chat_git_activity.ReplaceForMessage: message_id is required");
  auto no_chat = repo_->ReplaceForMessage(ctx_, "m1", "", {});
  ASSERT_FALSE(no_chat);
  EXPECT_EQ(no_chat.error().message(),
            "chat_git_activity.ReplaceForMessage(m1): chat_id is required");
}

// A second process holding the write lock: our writer, without a busy wait of
// its own, sees SQLITE_BUSY at once.
class LockedDatabase {
 public:
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without any write having to happen.
  explicit LockedDatabase(const std::string& path) {
    auto c = Connection::Open(path);
    EXPECT_TRUE(c);
    holder_ = std::move(*c);
    EXPECT_TRUE(holder_->ExecScript("BEGIN IMMEDIATE"));
  }
  ~LockedDatabase() { (void)holder_->ExecScript("ROLLBACK"); }

 private:
  std::unique_ptr<Connection> holder_;
};

TEST_F(ChatGitActivityRepositoryTest, BusyDatabaseIsRetriedThreeTimes) {
  PoolOptions o;
  o.filename = tdb_.path();
  o.init_statements = {"PRAGMA busy_timeout = 0", "PRAGMA foreign_keys = ON"};
  // The lock is requested at begin, which is why the error expected below names "begin tx" and not
  // the delete.
  o.immediate_transactions = true;
  auto impatient = ConnectionPool::Create(o);
  ChatGitActivityRepository repo(impatient, tdb_.rdb());

  {
    LockedDatabase lock(tdb_.path());
    auto st = repo.ReplaceForMessage(ctx_, "m1", "c1", {{"a", 1, 1}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(
        "chat_git_activity.ReplaceForMessage(m1): SQLITE_BUSY after 3 attempts: "
        "chat_git_activity.ReplaceForMessage(m1): begin tx: "))
        << st.error().message();
    EXPECT_TRUE(isBusyError(st.error()));

    // A context cancelled during a pause ends the call with the context's error.
    auto [ctx, cancel] = base::Context::WithCancel(ctx_);
    // An attempt fails at once here, so a cancel after 20 ms is timed to land in the first 50 ms
    // pause. The jthread joins when the block ends, even if an ASSERT leaves it early.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    auto cancelled = repo.ReplaceForMessage(ctx, "m1", "c1", {{"a", 1, 1}});
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().message();
  }
  // Once the lock is gone the same call succeeds.
  ASSERT_TRUE(repo.ReplaceForMessage(ctx_, "m1", "c1", {{"a", 1, 1}}));
  (void)impatient->Close();
}

}  // namespace
}  // namespace velmora::storage
