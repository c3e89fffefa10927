/*
 * Runs the fork operations against a store from the shared chat fixture and checks both the
 * returned responses and the rows behind them, read with plain SQL. Each test builds its own
 * ForkFixture, so the counts start from one known chat with three messages. Some states are set up
 * by SQL directly, such as archived forks, an agent chat or a trigger that makes an insert fail.
 * The tests cover the copied history, generated titles, rollback after a failure, and the lineage
 * once a parent is deleted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "api/store/sqlite/chat_store_testing.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using api::ForkChatRequest;
using testing::ChatStoreFixture;

// A source chat named "Plan" with three messages one minute apart, so their order by timestamp is
// fixed and a fork at msg_2 has an earlier message to take and a later one to leave out.
struct ForkFixture : ChatStoreFixture {
  ForkFixture() {
    source = scope.chat_id;
    Exec(
        "UPDATE chats SET name = 'Plan', model = 'm1', provider_type = 'acp', "
        "provider_name = 'codex' WHERE id = ?",
        {source});
    AddMessage("msg_1", source, "2025-03-01T10:00:00Z", "first");
    AddMessage("msg_2", source, "2025-03-01T10:01:00Z", "second");
    AddMessage("msg_3", source, "2025-03-01T10:02:00Z", "third");
  }
  std::string source;
};

TEST(SQLiteStoreForks, ForkCopiesHistoryUpToTheMessage) {
  ForkFixture f;
  // Gives the second message values in further columns, so the test can tell a full copy from one
  // that carries the text alone.
  f.Exec(
      "UPDATE messages SET turn_id = 'turn_1', tool_calls = '[]', compaction_version = 1 "
      "WHERE id = 'msg_2'");
  auto fork = f.store->ForkChat(f.ctx, f.source, ForkChatRequest{.message_id = "msg_2"});
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_EQ(fork->title, "Plan (fork)");
  EXPECT_EQ(fork->message_count, 2);
  EXPECT_EQ(fork->fork_depth, 1);
  EXPECT_EQ(fork->model, "m1");
  EXPECT_EQ(fork->provider_name, "codex");
  EXPECT_EQ(fork->forked_from_id, f.source);
  EXPECT_EQ(fork->created_at, fork->updated_at);
  EXPECT_EQ(f.QueryText("SELECT group_concat(content, ',') FROM (SELECT content FROM messages "
                        "WHERE chat_id = ? ORDER BY timestamp, rowid)",
                        {fork->id}),
            "first,second");
  // The three columns are joined into one string: "turn_1", "[]" and 1 read as "turn_1[]1".
  EXPECT_EQ(f.QueryText("SELECT turn_id || tool_calls || compaction_version FROM messages WHERE "
                        "chat_id = ? AND content = 'second'",
                        {fork->id}),
            "turn_1[]1");
  // Both copies must have ids of their own, since the originals keep msg_1 and msg_2.
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM messages WHERE chat_id = ? AND id LIKE 'msg_%' "
                        "AND id NOT IN ('msg_1', 'msg_2')",
                        {fork->id}),
            "2");
  nlohmann::ordered_json j = *fork;
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["message_count"], 2);
}

TEST(SQLiteStoreForks, GeneratedTitles) {
  ForkFixture f;
  // Forks at msg_1 and returns an empty response on failure, so a failed fork shows up as a wrong
  // title and the remaining checks still run.
  auto fork = [&](const std::string& from) {
    auto r = f.store->ForkChat(f.ctx, from, ForkChatRequest{.message_id = "msg_1"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : api::ForkChatResponse{};
  };
  auto first = fork(f.source);
  EXPECT_EQ(first.title, "Plan (fork)");
  EXPECT_EQ(fork(f.source).title, "Plan (fork 2)");
  ASSERT_TRUE(f.store->DeleteChat(f.ctx, first.id));
  // After the first fork is deleted one live fork remains, so the count is 1 again and the number
  // 2 is given a second time.
  EXPECT_EQ(fork(f.source).title, "Plan (fork 2)");  // counts live forks only

  // "(forked copy)" is replaced because it starts with "(fork"; "(fo)" is not. In "A (fork) B (x)"
  // the last group is "(x)", so the earlier "(fork)" stays. A title that is nothing but "(fork)"
  // has an empty base, which leaves the leading space.
  struct Case {
    std::string source_title, want;
  } cases[] = {
      {"Plan (forked copy)", "Plan (fork)"},
      {"Plan (fo)", "Plan (fo) (fork)"},
      {"A (fork) B (x)", "A (fork) B (x) (fork)"},
      {"(fork)", " (fork)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.store->UpdateChatTitle(f.ctx, f.source, c.source_title));
    // Archiving the earlier forks brings the live count back to 0; without it each case would get
    // a numbered title.
    f.Exec("UPDATE chats SET archived_at = '2025-03-02T00:00:00Z' WHERE forked_from_id = ?",
           {f.source});
    EXPECT_EQ(fork(f.source).title, c.want) << c.source_title;
  }

  // A fork of a fork: the suffix is replaced, the depth grows.
  ASSERT_TRUE(f.store->UpdateChatTitle(f.ctx, f.source, "Plan"));
  f.Exec("UPDATE chats SET archived_at = '2025-03-02T00:00:00Z' WHERE forked_from_id = ?",
         {f.source});
  auto child = fork(f.source);
  // The copied message has a generated id, so a message with a known id is added to fork at.
  f.AddMessage("msg_c1", child.id, "2025-03-01T10:00:00Z");
  auto grandchild = f.store->ForkChat(f.ctx, child.id, ForkChatRequest{.message_id = "msg_c1"});
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(grandchild->title, "Plan (fork)");
  EXPECT_EQ(grandchild->fork_depth, 2);

  // A title given by the caller keeps even its outer spaces.
  auto titled = f.store->ForkChat(f.ctx, f.source, {.message_id = "msg_1", .title = " mine "});
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, " mine ");
}

TEST(SQLiteStoreForks, ForkErrorsLeaveNothingBehind) {
  ForkFixture f;
  f.AddChat("chat_other");
  f.AddMessage("msg_other", "chat_other", "2025-03-01T10:00:00Z");
  auto foreign = f.store->ForkChat(f.ctx, f.source, {.message_id = "msg_other"});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "message msg_other not found in chat " + f.source);
  // The source chat exists here, so the error must not pass for a missing chat.
  EXPECT_FALSE(base::Is(foreign.error(), ErrNotFound));

  auto missing = f.store->ForkChat(f.ctx, "chat_nope", {.message_id = "msg_1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // The third copy fails: neither the new chat nor the first two copies stay.
  f.Exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON messages WHEN NEW.content = 'third' "
      "AND NEW.chat_id <> 'chat_a' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Forking at msg_3 copies three messages, so the trigger strikes when the chat row and two
  // copies are already written inside the transaction.
  auto failed = f.store->ForkChat(f.ctx, f.source, {.message_id = "msg_3"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to copy message: "))
      << failed.error().message();
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM chats WHERE forked_from_id IS NOT NULL"), "0");
  // The four are the fixture's three messages and msg_other.
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM messages"), "4");
}

TEST(SQLiteStoreForks, ForksLineageAndCounts) {
  ForkFixture f;
  // Turns the source into an agent chat, to show that neither its kind nor its agent name reaches
  // the fork.
  f.Exec(
      "UPDATE chats SET workflow_instance_id = NULL, agent_name = 'x', kind = 'agent' "
      "WHERE id = ?",
      {f.source});
  auto a = f.store->ForkChat(f.ctx, f.source, {.message_id = "msg_2"});
  auto b = f.store->ForkChat(f.ctx, f.source, {.message_id = "msg_1"});
  ASSERT_TRUE(a && b);
  auto meta = f.store->GetChatMeta(f.ctx, a->id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, "regular");
  EXPECT_FALSE(meta->agent_name);
  EXPECT_EQ(f.QueryText("SELECT kind FROM chats WHERE id = ?", {a->id}), "regular");

  auto forks = f.store->GetChatForks(f.ctx, f.source);
  ASSERT_TRUE(forks);
  EXPECT_EQ(forks->count, 2);
  ASSERT_EQ(forks->forks.size(), 2u);
  // One fork holds two messages and the other one; adding them up avoids relying on the order of
  // the list.
  EXPECT_EQ(forks->forks[0].message_count + forks->forks[1].message_count, 3);

  auto root_lineage = f.store->GetChatLineage(f.ctx, f.source);
  ASSERT_TRUE(root_lineage);
  EXPECT_FALSE(root_lineage->parent);
  EXPECT_EQ(root_lineage->fork_depth, 0);
  EXPECT_EQ(root_lineage->forks.size(), 2u);
  EXPECT_TRUE(nlohmann::ordered_json(*root_lineage)["parent"].is_null());

  auto live_parent = f.store->GetChatLineage(f.ctx, a->id);
  ASSERT_TRUE(live_parent);
  ASSERT_TRUE(live_parent->parent);
  EXPECT_EQ(live_parent->parent->title, "Plan");
  EXPECT_FALSE(live_parent->parent->deleted);
  EXPECT_EQ(live_parent->fork_depth, 1);

  // From here on the parent is gone for lookups while its forks live on, which is the case the
  // placeholder parent is for.
  ASSERT_TRUE(f.store->DeleteChat(f.ctx, f.source));
  auto orphan = f.store->GetChatLineage(f.ctx, a->id);
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(orphan->parent);
  EXPECT_EQ(orphan->parent->id, f.source);
  EXPECT_EQ(orphan->parent->title, "Deleted chat");
  EXPECT_TRUE(orphan->parent->deleted);

  auto count = f.store->GetChatForkCount(f.ctx, f.source);  // archived source, live forks
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  auto unknown = f.store->GetChatForkCount(f.ctx, "chat_unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 0);
  // Listing the forks needs a live chat, unlike the count above, which still answers 2 for the
  // same id.
  auto gone = f.store->GetChatForks(f.ctx, f.source);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

}  // namespace
}  // namespace velmora::api
