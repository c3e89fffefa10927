/*
 * Drives ChatRepository against the database of ChatFixture, mostly by writing through the
 * repository and reading the result back. SetUp creates one workspace and one session, and make()
 * builds chats that belong to that session. Raw Exec statements produce states the repository has
 * no method for: a soft-deleted session and a NULL fork depth. Within a test the steps build on
 * each other, so their order matters.
 */
#include "storage/chat_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

class ChatRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    AddWorkspace("ws");
    AddSession("s", "ws");
    repo_ = NewChatRepository(tdb_.db(), tdb_.rdb());
  }
  // Returns a record that is not stored yet. kind and updated_at stay empty on purpose of the
  // defaults in Create, and the optional fields stay absent.
  Chat make(const std::string& id, const std::string& created_at = "2025-01-02T03:04:05Z") {
    Chat c;
    c.id = id;
    c.session_id = "s";
    c.name = id;
    c.provider_type = "llm";
    c.provider_name = "anthropic";
    c.created_at = created_at;
    return c;
  }
  std::unique_ptr<ChatRepository> repo_;
};

TEST_F(ChatRepositoryTest, CreateDefaultsAndArchiveLifecycle) {
  Chat c = make("c1");
  c.model = "m1";
  ASSERT_TRUE(repo_->Create(ctx_, c));
  EXPECT_EQ(c.kind, "regular");
  // The fallback for updated_at goes into the row only, whereas the default kind is also written
  // back to the record.
  EXPECT_EQ(c.updated_at, "");
  auto got = repo_->GetByID(ctx_, "c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, "regular");
  EXPECT_EQ(got->updated_at, "2025-01-02T03:04:05Z");
  EXPECT_EQ(got->model, "m1");
  EXPECT_FALSE(got->archived_at);

  // Absent model is NULL, not an empty text.
  ASSERT_TRUE(repo_->UpdateProvider(ctx_, "c1", "acp", "codex", std::nullopt));
  got = repo_->GetByID(ctx_, "c1");
  EXPECT_EQ(got->provider_type, "acp");
  EXPECT_FALSE(got->model.has_value());

  ASSERT_TRUE(repo_->Delete(ctx_, "c1"));
  auto live = repo_->GetByID(ctx_, "c1");
  ASSERT_FALSE(live);
  EXPECT_TRUE(base::Is(live.error(), ErrNotFound));
  auto archived = repo_->GetByIDIncludingArchived(ctx_, "c1");
  ASSERT_TRUE(archived);
  ASSERT_TRUE(archived->archived_at);
  EXPECT_TRUE(archived->archived_at->ends_with("Z"));

  // Every update refuses an archived chat, as do a second archive and unknown ids.
  std::vector<std::pair<std::string, std::function<base::Status()>>> refused = {
      {"touch", [&] { return repo_->TouchUpdatedAt(ctx_, "c1", "2030-01-01T00:00:00Z"); }},
      {"rename", [&] { return repo_->Update(ctx_, make("c1")); }},
      {"provider", [&] { return repo_->UpdateProvider(ctx_, "c1", "llm", "x", "m"); }},
      {"checkpoint",
       [&] {
         return repo_->UpdateResumeCheckpoint(ctx_, "c1", "m", "llm", "x", std::nullopt,
                                              std::nullopt, std::nullopt);
       }},
      {"transport", [&] { return repo_->UpdateWorkflowTransport(ctx_, "c1", "mcp"); }},
      {"archive again", [&] { return repo_->Delete(ctx_, "c1"); }},
      {"archive unknown", [&] { return repo_->Delete(ctx_, "nope"); }},
      {"restore unknown", [&] { return repo_->RestoreByID(ctx_, "nope"); }},
  };
  // The calls were only stored above and run here, while c1 is archived; the name tells which one
  // failed.
  for (auto& [name, call] : refused) {
    auto st = call();
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << name;
  }
  // The refused second archive must not have replaced the first archive time.
  EXPECT_EQ(repo_->GetByIDIncludingArchived(ctx_, "c1")->archived_at, archived->archived_at);

  ASSERT_TRUE(repo_->RestoreByID(ctx_, "c1"));
  auto again = repo_->RestoreByID(ctx_, "c1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  got = repo_->GetByID(ctx_, "c1");
  ASSERT_TRUE(got);
  // Still the creation time: neither the refused touch to 2030 nor the restore changed it.
  EXPECT_EQ(got->updated_at, "2025-01-02T03:04:05Z");
  // The method that was refused above succeeds after the restore, so the archive mark was what
  // stopped it.
  ASSERT_TRUE(repo_->UpdateResumeCheckpoint(ctx_, "c1", "msg1", "acp", "codex", "gpt",
                                            "2025-01-02T03:04:09Z", "sess-1"));
  got = repo_->GetByID(ctx_, "c1");
  EXPECT_EQ(got->last_completed_message_id, "msg1");
  EXPECT_EQ(got->last_completed_acp_session_id, "sess-1");

  Chat dup = make("c1");
  auto st = repo_->Create(ctx_, dup);
  ASSERT_FALSE(st);
  // Only the prefix is compared, as the rest is the cause reported by the database layer.
  EXPECT_TRUE(st.error().message().starts_with("chat.Create(c1): ")) << st.error().message();
}

TEST_F(ChatRepositoryTest, ListsFollowArchiveAndSessionDeletion) {
  Chat a = make("a", "2025-01-01T00:00:01Z");
  Chat b = make("b", "2025-01-01T00:00:02Z");
  ASSERT_TRUE(repo_->Create(ctx_, a));
  ASSERT_TRUE(repo_->Create(ctx_, b));
  // By creation b is the newer chat (second 2 against 1). Moving a to second 9 puts it first, so
  // the checks below fail if the lists sort by created_at.
  ASSERT_TRUE(repo_->TouchUpdatedAt(ctx_, "a", "2025-01-01T00:00:09Z"));
  auto ids = [](const base::Result<std::vector<Chat>>& r) {
    std::vector<std::string> out;
    for (const Chat& c : *r) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(repo_->ListBySession(ctx_, "s")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(repo_->ListByWorkspace(ctx_, "ws")), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(repo_->Delete(ctx_, "b"));
  EXPECT_EQ(*repo_->CountBySession(ctx_, "s"), 1);
  EXPECT_EQ(ids(repo_->ListArchivedByWorkspace(ctx_, "ws")), (std::vector<std::string>{"b"}));

  // A soft-deleted session keeps its chats readable but out of workspace lists.
  Exec("UPDATE sessions SET deleted_at = '2025-02-01T00:00:00Z' WHERE id = 's'");
  EXPECT_EQ(ids(repo_->ListBySession(ctx_, "s")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(repo_->GetByID(ctx_, "a"));
  EXPECT_TRUE(repo_->ListByWorkspace(ctx_, "ws")->empty());
  EXPECT_TRUE(repo_->ListArchivedByWorkspace(ctx_, "ws")->empty());
}

TEST_F(ChatRepositoryTest, ForksAndBatchedForkCounts) {
  Chat src = make("src");
  ASSERT_TRUE(repo_->Create(ctx_, src));
  for (std::string id : {"f1", "f2", "f3"}) {
    // The last character of the id becomes the second: "f1" gives 03:04:01 and "f2" gives
    // 03:04:02, which fixes the order GetForks has to return.
    Chat f = make(id, "2025-01-02T03:04:0" + std::to_string(id.back() - '0') + "Z");
    f.forked_from_id = "src";
    f.fork_depth = 1;
    ASSERT_TRUE(repo_->Create(ctx_, f));
  }
  ASSERT_TRUE(repo_->Delete(ctx_, "f3"));
  ASSERT_TRUE(repo_->Delete(ctx_, "src"));  // an archived source's forks stay listed
  auto forks = repo_->GetForks(ctx_, "src");
  ASSERT_TRUE(forks);
  ASSERT_EQ(forks->size(), 2u);
  EXPECT_EQ((*forks)[0].id, "f1");
  EXPECT_EQ((*forks)[0].fork_depth, 1);
  EXPECT_EQ(*repo_->CountForks(ctx_, "src"), 2);

  // Written directly because Chat::fork_depth is a plain integer and cannot carry NULL through
  // Create.
  Exec("UPDATE chats SET fork_depth = NULL WHERE id = 'f1'");
  EXPECT_EQ(repo_->GetByID(ctx_, "f1")->fork_depth, 0);

  // " src" and "src" merge into one key after trimming, the empty id is dropped, and f1 keeps its
  // 0.
  auto counts = repo_->CountForksByChatIDs(ctx_, {" src", "src", "", "f1"});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"src", 2}, {"f1", 0}}));
  EXPECT_TRUE(repo_->CountForksByChatIDs(ctx_, {" ", ""})->empty());

  // More ids than SQLite binds in one statement.
  std::vector<std::string> many;
  // With src added last there are 2501 distinct ids. At 500 per batch src stands alone in the
  // sixth, so its count of 2 shows that the short final batch is queried and merged too.
  for (int i = 0; i < 2500; ++i) many.push_back("id" + std::to_string(i));
  many.push_back("src");
  auto big = repo_->CountForksByChatIDs(ctx_, many);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), 2501u);
  EXPECT_EQ(big->at("src"), 2);
}

}  // namespace
}  // namespace velmora::storage
