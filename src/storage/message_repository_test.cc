/*
 * Drives the message repository against the fixture's database, from single-row writes to
 * turn-based history pages. Most tests store rows through `add`, read them back through the
 * repository and compare plain id lists, which checks membership and order at once. Two tests go
 * around the repository on purpose: one plants column text with raw SQL, the other runs the free
 * insert and update functions inside its own transaction. The history tests use the cursor of one
 * page, or the id it should hold, to ask for the next older page.
 */
#include "storage/message_repository.h"

#include <gtest/gtest.h>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The default time of every `make` call: rows built without an explicit time tie on the second, so
// their order rests on the rowid alone.
constexpr const char* kT0 = "2025-01-02T03:04:05Z";

class MessageRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    // The tests write to chats c1 and c2 without creating them, so this has to run before the
    // first `add`.
    AddBasicChats();
    repo_ = NewMessageRepository(tdb_.db(), tdb_.rdb());
  }
  // Leaves every optional field but the turn id absent. Passing such a message to Update therefore
  // clears model, tool calls and attachments, while a stored duration stays.
  Message make(const std::string& id, const std::string& role = "user", const std::string& ts = kT0,
               std::optional<std::string> turn = std::nullopt, const std::string& chat = "c1") {
    Message m;
    m.id = id;
    m.chat_id = chat;
    m.role = role;
    m.content = "content of " + id;
    m.timestamp = ts;
    m.turn_id = std::move(turn);
    return m;
  }
  void add(const Message& m) {
    auto st = repo_->Create(ctx_, m);
    // A fatal assertion in a helper returns from the helper only; the calling test is marked
    // failed but carries on with its next line.
    ASSERT_TRUE(st) << st.error().message();
  }
  static std::vector<std::string> ids(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const Message& m : ms) out.push_back(m.id);
    return out;
  }
  std::unique_ptr<MessageRepository> repo_;
};

TEST_F(MessageRepositoryTest, SameSecondMessagesKeepInsertionOrderAndForkCutsByRow) {
  // Ids sort against insertion order, so only the rowid can keep it.
  add(make("m3"));
  add(make("m2", "assistant"));
  add(make("m1"));
  // Inserted fourth but one second earlier, so it must be listed first: the timestamp outranks the
  // rowid.
  add(make("m0", "user", "2025-01-02T03:04:04Z"));
  add(make("other", "user", kT0, std::nullopt, "c2"));

  EXPECT_EQ(ids(*repo_->ListByChat(ctx_, "c1")),
            (std::vector<std::string>{"m0", "m3", "m2", "m1"}));
  // A fork at m2 must not copy m1, stored after it in the same second.
  auto until = repo_->ListByChatUntilMessage(ctx_, "c1", "m2");
  ASSERT_TRUE(until) << until.error().message();
  EXPECT_EQ(ids(*until), (std::vector<std::string>{"m0", "m3", "m2"}));

  // The row exists, but in c2. The lookup is tied to the given chat, so this is not found rather
  // than a cut of the other chat.
  auto foreign = repo_->ListByChatUntilMessage(ctx_, "c1", "other");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrNotFound));
  EXPECT_EQ(*repo_->CountByChat(ctx_, "c1"), 4);
  // An unknown chat is no error for these reads; it simply has no messages.
  EXPECT_FALSE(*repo_->HasByChat(ctx_, "nope"));
  EXPECT_EQ(*repo_->CountByChat(ctx_, "nope"), 0);
}

TEST_F(MessageRepositoryTest, RolesUpdatesAndTurnDurations) {
  auto bad = repo_->Create(ctx_, make("b1", "bot"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "message.Create(b1): invalid message role: bot");
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidMessageRole));
  // The refused role left no row behind.
  EXPECT_TRUE(testing::IsNotFound(repo_->GetByID(ctx_, "b1")));
  for (std::string role : {"user", "assistant", "system", "tool", "info"})
    add(make("r_" + role, role));

  Message m = make("a1", "assistant", kT0, "turn_1");
  m.model = "m";
  m.turn_duration_ms = 40;
  m.tool_calls = R"([{"type":"text"}])";
  m.compaction_version = 1;
  m.compacted_at = *base::ParseTimeText("2025-01-02T03:04:05.120Z");
  add(m);
  auto got = repo_->GetByID(ctx_, "a1");
  ASSERT_TRUE(got) << got.error().message();
  // The time has a .120 fraction, so equality also shows that milliseconds survive the trip
  // through the text column.
  EXPECT_EQ(got->compacted_at, m.compacted_at);
  EXPECT_EQ(got->tool_calls, m.tool_calls);

  // No turn id and no duration keep the stored ones; an absent model clears it.
  Message upd = make("a1", "user", "2030-01-01T00:00:00Z");
  upd.content = "longer";
  ASSERT_TRUE(repo_->Update(ctx_, upd));
  got = repo_->GetByID(ctx_, "a1");
  EXPECT_EQ(got->content, "longer");
  EXPECT_EQ(got->turn_id, "turn_1");
  EXPECT_EQ(got->turn_duration_ms, 40);
  EXPECT_FALSE(got->model);
  EXPECT_FALSE(got->tool_calls);
  // The update carried role "user" and a 2030 timestamp; both were ignored and the inserted values
  // stand.
  EXPECT_EQ(got->role, "assistant");
  EXPECT_EQ(got->timestamp, kT0);
  // Update never inserts: an unknown id is reported instead.
  EXPECT_TRUE(testing::IsNotFound(repo_->Update(ctx_, make("nope"))));

  ASSERT_TRUE(repo_->SetTurnDuration(ctx_, "c1", "a1", -5));
  EXPECT_EQ(repo_->GetByID(ctx_, "a1")->turn_duration_ms, 0);
  // The right message id under the wrong chat must not match, even though a1 exists in c1.
  EXPECT_TRUE(testing::IsNotFound(repo_->SetTurnDuration(ctx_, "c2", "a1", 5)));

  // The newest assistant message of a turn; a same-second tie goes to the greater id.
  add(make("a0", "assistant", kT0, "turn_1"));
  add(make("a2", "assistant", kT0, "turn_1"));
  // a1, a0 and a2 are all assistant messages of turn_1 in the same second, so the id alone
  // decides.
  EXPECT_EQ(*repo_->AssistantIDForTurn(ctx_, "c1", "turn_1"), "a2");
  EXPECT_TRUE(testing::IsNotFound(repo_->AssistantIDForTurn(ctx_, "c1", "turn_x")));

  ASSERT_TRUE(repo_->Delete(ctx_, "a2"));
  EXPECT_TRUE(testing::IsNotFound(repo_->Delete(ctx_, "a2")));
}

TEST_F(MessageRepositoryTest, CompactedAtTextIsReadStrictly) {
  add(make("m1"));
  add(make("m2"));
  // Raw SQL is needed to store text that is not a time. Empty text reads as an absent value, while
  // 'yesterday' below is an error.
  Exec("UPDATE messages SET compacted_at = '' WHERE id = 'm1'");
  EXPECT_FALSE(repo_->GetByID(ctx_, "m1")->compacted_at);
  Exec("UPDATE messages SET compacted_at = 'yesterday' WHERE id = 'm2'");
  auto bad = repo_->GetByID(ctx_, "m2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("message.GetByID(m2): scan compacted_at: "));
  auto list = repo_->ListByChat(ctx_, "c1");
  ASSERT_FALSE(list);  // one bad row fails the whole list
  EXPECT_TRUE(list.error().message().starts_with("message.ListByChat parse compacted_at: "));
}

TEST_F(MessageRepositoryTest, InsertAndUpdateJoinTheCallersTransaction) {
  {
    // The inner block sets the transaction's lifetime: leaving it without Commit is what the first
    // half tests.
    auto tx = tdb_.db()->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insertMessage(*tx, make("t1")));
    Message u = make("t1");
    u.content = "changed";
    // The update finds a row that its own transaction inserted and has not yet committed.
    ASSERT_TRUE(updateMessage(*tx, u));
    // Destroyed uncommitted: rolled back.
  }
  EXPECT_TRUE(testing::IsNotFound(repo_->GetByID(ctx_, "t1")));
  {
    auto tx = tdb_.db()->Begin(ctx_);
    ASSERT_TRUE(tx);
    // Reusing id t1 works only because the rollback above really removed the first row.
    ASSERT_TRUE(insertMessage(*tx, make("t1")));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_TRUE(repo_->GetByID(ctx_, "t1"));
}

// History pages.

TEST_F(MessageRepositoryTest, HistoryTurnCountIsChecked) {
  // The nearest values outside the range; the call with 100 below shows that the upper limit
  // itself is accepted.
  for (int n : {0, 101}) {
    auto r = repo_->ListByChatTurns(ctx_, "c1", n, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "history turns must be between 1 and 100");
  }
  auto empty = repo_->ListByChatTurns(ctx_, "c1", 100, "");
  ASSERT_TRUE(empty);
  // An empty chat gives an empty page with no cursor, not an error.
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_FALSE(empty->has_more);
  EXPECT_EQ(empty->next_before_message_id, "");
}

TEST_F(MessageRepositoryTest, HistoryPagesNeverSplitATurn) {
  const std::string t1 = "2025-01-02T03:04:01Z", t2 = "2025-01-02T03:04:02Z",
                    t3 = "2025-01-02T03:04:03Z";
  add(make("sys", "system", t1));  // before the first boundary
  add(make("uA", "user", t1, "turnA"));
  add(make("aA", "assistant", t1, "turnA"));
  add(make("uB", "user", t2, "turnB"));      // B and C start in the same second
  add(make("steerB", "user", t2, "turnB"));  // steering inside B: not a boundary
  add(make("uC", "user", t2, "turnC"));
  add(make("aB", "assistant", t3, "turnB"));  // B's answer lands after C started
  add(make("aC", "assistant", t3, "turnC"));
  add(make("note", "info", t3));  // no turn id: placed by position

  auto p1 = repo_->ListByChatTurns(ctx_, "c1", 1, "");
  ASSERT_TRUE(p1) << p1.error().message();
  // The newest boundary is uC. aB is stored after it but belongs to turnB, so it is held back for
  // the next page; note has no turn and follows uC, so it comes along.
  EXPECT_EQ(ids(p1->messages), (std::vector<std::string>{"uC", "aC", "note"}));
  EXPECT_TRUE(p1->has_more);
  EXPECT_EQ(p1->next_before_message_id, "uC");

  auto p2 = repo_->ListByChatTurns(ctx_, "c1", 1, p1->next_before_message_id);
  ASSERT_TRUE(p2) << p2.error().message();
  // The cursor uC is exclusive and limits which turns qualify, not which rows: aB is returned
  // although it is later than uC.
  EXPECT_EQ(ids(p2->messages), (std::vector<std::string>{"uB", "steerB", "aB"}));
  EXPECT_TRUE(p2->has_more);
  EXPECT_EQ(p2->next_before_message_id, "uB");

  auto p3 = repo_->ListByChatTurns(ctx_, "c1", 1, "uB");
  ASSERT_TRUE(p3);
  // sys precedes the first boundary and has no turn, so it goes with the oldest page instead of
  // being lost.
  EXPECT_EQ(ids(p3->messages), (std::vector<std::string>{"sys", "uA", "aA"}));
  EXPECT_FALSE(p3->has_more);
  EXPECT_EQ(p3->next_before_message_id, "");

  // Exactly N boundaries: everything in one page.
  auto all = repo_->ListByChatTurns(ctx_, "c1", 3, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->messages.size(), 9u);
  // Asking for exactly as many turns as exist must not promise a further page.
  EXPECT_FALSE(all->has_more);
  auto two = repo_->ListByChatTurns(ctx_, "c1", 2, "");
  ASSERT_TRUE(two);
  // The page holds turns B and C, so its cursor is the first message of B, the older one.
  EXPECT_EQ(two->next_before_message_id, "uB");

  add(make("elsewhere", "user", t1, std::nullopt, "c2"));
  // In order: an assistant message, a later user message of a turn already begun, an id that does
  // not exist, and a user message of another chat.
  for (std::string cursor : {"aA", "steerB", "unknown", "elsewhere"}) {
    auto r = repo_->ListByChatTurns(ctx_, "c1", 1, cursor);
    ASSERT_FALSE(r) << cursor;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidHistoryCursor)) << cursor;
  }
}

TEST_F(MessageRepositoryTest, HistoryWithoutTurnIdsPagesByUserMessages) {
  add(make("u1", "user", "2025-01-02T03:04:01Z"));
  add(make("a1", "assistant", "2025-01-02T03:04:01Z"));
  add(make("u2", "user", "2025-01-02T03:04:01Z"));
  add(make("a2", "assistant", "2025-01-02T03:04:01Z"));
  // With no turn ids each user message starts a turn. All four rows share one second, so the cut
  // between a1 and u2 depends on the rowid.
  auto p1 = repo_->ListByChatTurns(ctx_, "c1", 1, "");
  ASSERT_TRUE(p1);
  EXPECT_EQ(ids(p1->messages), (std::vector<std::string>{"u2", "a2"}));
  auto p2 = repo_->ListByChatTurns(ctx_, "c1", 1, p1->next_before_message_id);
  ASSERT_TRUE(p2);
  EXPECT_EQ(ids(p2->messages), (std::vector<std::string>{"u1", "a1"}));
  EXPECT_FALSE(p2->has_more);
}

}  // namespace
}  // namespace velmora::storage
