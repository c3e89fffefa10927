/*
 * Checks what the tables do around the two repositories: an event outlives the message it refers
 * to, and a pad is kept per chat and user within a content limit. Events have no read method, so
 * their message link is read with raw SQL, while pads are read back through their repository.
 * Refused writes are checked for the error prefix or for leaving the stored pad unchanged.
 */
#include "storage/chat_provider_event_repository.h"

#include <gtest/gtest.h>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

class ChatProviderEventRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override { AddBasicChats(); }
  // Expects the row to exist, so an empty result means a NULL message_id and not a missing event.
  std::optional<std::string> messageOf(const std::string& event_id) {
    auto st = tdb_.rdb()->Query(ctx_, "SELECT message_id FROM chat_provider_events WHERE id = ?",
                                {event_id});
    EXPECT_TRUE(st && *st->Step());
    return st->OptText(0);
  }
};

TEST_F(ChatProviderEventRepositoryTest, EventsKeepTheirRowWhenTheMessageGoes) {
  auto repo = NewChatProviderEventRepository(tdb_.db(), tdb_.rdb());
  AddMessage("m1", "c1", "assistant");
  ChatProviderEvent e{"cpe_1", "c1", "m1", "turn_complete",       "acp", "codex", "",
                      "",      "",   "{}", "2025-01-01T00:00:00Z"};
  ASSERT_TRUE(repo->Create(ctx_, e));
  ChatProviderEvent no_msg = e;
  no_msg.id = "cpe_2";
  no_msg.message_id.reset();
  ASSERT_TRUE(repo->Create(ctx_, no_msg));
  EXPECT_FALSE(messageOf("cpe_2"));

  Exec("DELETE FROM messages WHERE id = 'm1'");
  // Deleting the message cleared the link but kept the event row.
  EXPECT_FALSE(messageOf("cpe_1"));

  auto dup = repo->Create(ctx_, e);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("chat_provider_event.Create(cpe_1): "));
}

TEST_F(ChatProviderEventRepositoryTest, ScratchPadsPerUserWithContentCheck) {
  auto pads = NewChatScratchPadRepository(tdb_.db(), tdb_.rdb());
  EXPECT_TRUE(testing::IsNotFound(pads->GetByChatIDAndUserID(ctx_, "c1", "u1")));
  ASSERT_TRUE(
      pads->Upsert(ctx_, {"c1", "u1", "first", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}));
  // The 2030 created_at is there to be ignored: the pad must keep the one from its first insert.
  ASSERT_TRUE(
      pads->Upsert(ctx_, {"c1", "u1", "second", "2030-01-01T00:00:00Z", "2025-01-02T00:00:00Z"}));
  ASSERT_TRUE(pads->Upsert(ctx_, {"c1", "", "legacy", "t", "t"}));
  auto got = pads->GetByChatIDAndUserID(ctx_, "c1", "u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "second");
  EXPECT_EQ(got->created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(got->updated_at, "2025-01-02T00:00:00Z");
  EXPECT_TRUE(testing::IsNotFound(pads->GetByChatIDAndUserID(ctx_, "c1", "u2")));

  // The limit counts characters, not bytes.
  std::string wide;
  // Each é takes two bytes in UTF-8, so this text is 200000 bytes long and still within 100000
  // characters.
  for (int i = 0; i < 100000; ++i) wide += "é";
  ASSERT_TRUE(pads->Upsert(ctx_, {"c1", "u1", wide, "t", "t"}));
  // One character too many, and a NUL inside the text. The explicit length 3 is needed because a
  // plain C string would end at the NUL.
  for (std::string bad : {wide + "x", std::string("a\0b", 3)}) {
    auto st = pads->Upsert(ctx_, {"c1", "u1", bad, "t", "t"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("chatScratchPad.Upsert(c1/u1): "));
    EXPECT_NE(st.error().message().find("CHECK"), std::string::npos);
  }
  // Neither refused write touched the stored pad.
  EXPECT_EQ(pads->GetByChatIDAndUserID(ctx_, "c1", "u1")->content, wide);
  // The fixture setup adds no chat named ghost, and a pad for an unknown chat is refused.
  EXPECT_FALSE(pads->Upsert(ctx_, {"ghost", "u1", "x", "t", "t"}));
}

}  // namespace
}  // namespace velmora::storage
