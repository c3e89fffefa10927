// The SQLite store's message reads rebuilding a turn's assistant message from
// its durable events, with the turn pipeline's rebuild handed in as the
// server composes it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/events/transcript_rebuild.h"
#include "base/json.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using storage::testing::MustExec;

// The temporary database belongs to the fixture and not to the store, so a test can write through
// one store, close it and read the same data through another with different options.
class TranscriptRebuildStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened without a rebuild function, so a test sees the plain stored messages until it calls
    // ReopenWithRebuild.
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    scope_ = storage::testing::SeedRuntimeScope(*store_->Database().db(), "a");
    // The turn row is written directly because no turn runs here. Its id, turn_1, is what ties the
    // appended events to the assistant message of SaveStale.
    MustExec(
        *store_->Database().db(),
        "INSERT INTO runtime_turns (id, account_id, workspace_id, root_chat_id, chat_id, "
        "status, provider_type, provider_name, started_at, updated_at) VALUES ('turn_1', ?, ?, "
        "?, ?, 'completed', 'llm', 'lab', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {scope_.account_id, scope_.workspace_id, scope_.chat_id, scope_.chat_id});
  }
  void TearDown() override { (void)store_->Close(); }

  // The store again over the same database, now rebuilding transcripts.
  void ReopenWithRebuild() {
    (void)store_->Close();
    // The old store is destroyed before the new one opens the same path, so two stores never hold
    // the database together.
    store_.reset();
    auto s = NewSQLiteStore(tdb_.path(), {.rebuild_transcript = RebuildTurnTranscript});
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // The order of the calls is the order in which the rebuild replays the events. Payloads are
  // dumped to text as given, so a test can also store one that is not an object.
  void Append(const std::string& type, const nlohmann::ordered_json& payload) {
    storage::RuntimeEventRepository events(store_->Database().db(), store_->Database().rdb());
    // The counter gives each event of a test its own id: evt_1, evt_2 and so on.
    storage::RuntimeEventAppend in{.event_id = "evt_" + std::to_string(++n_),
                                   .account_id = scope_.account_id,
                                   .workspace_id = scope_.workspace_id,
                                   .root_chat_id = scope_.chat_id,
                                   .chat_id = scope_.chat_id,
                                   .turn_id = "turn_1",
                                   .event_type = type,
                                   .payload = base::DumpJSON(payload),
                                   .privacy_class = "local_only",
                                   .created_at = "2025-03-01T09:00:01Z"};
    auto r = events.Append(ctx_, in);
    ASSERT_TRUE(r) << r.error().message();
  }
  void Token(const std::string& text) { Append("token", {{"content", text}}); }
  // Uses the same id, info_1, as the separate row that SaveStale writes. The tests expect that row
  // to disappear from the list once the rebuilt message contains the part.
  void Info() {
    Append("info_message",
           {{"id", "info_1"}, {"chat_id", scope_.chat_id}, {"content", "compacted"}});
  }

  // The assistant message saved before the info message arrived, and the
  // info row the turn stored beside it.
  void SaveStale() {
    // Stale on purpose: the text stops at "Hello" and the parts hold no info entry, although the
    // events say more.
    Message a{.id = "msg_a", .turn_id = "turn_1", .role = "assistant", .content = "Hello"};
    a.parts = R"([{"type":"text","content":"Hello"}])";
    ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, a));
    Message info{.id = "info_1", .role = "info", .content = "compacted"};
    ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, info));
  }

  // The roles in list order show at a glance whether the info row still stands beside the
  // assistant message.
  std::vector<std::string> Kinds(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.role);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  storage::testing::TempDatabase tdb_;
  std::unique_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  int n_ = 0;
};

// The info event falls between two tokens, so the replay must give three parts: text, info, text.
// The message text joins only the tokens, "Hello" and " world".
TEST_F(TranscriptRebuildStoreTest, AMissingInfoPartIsRebuiltFromTheDurableEvents) {
  Token("Hello");
  Info();
  Token(" world");
  SaveStale();

  // Without the rebuild the stored parts stand and the info row stays.
  auto plain = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(Kinds(*plain), (std::vector<std::string>{"assistant", "info"}));

  ReopenWithRebuild();
  // GetMessages and GetChat are separate ways to read the list, and both must return the rebuilt
  // message.
  for (bool whole_chat : {false, true}) {
    SCOPED_TRACE(whole_chat ? "GetChat" : "GetMessages");
    std::vector<Message> list;
    if (whole_chat) {
      auto chat = store_->GetChat(ctx_, scope_.chat_id);
      ASSERT_TRUE(chat) << chat.error().message();
      list = chat->messages;
    } else {
      auto got = store_->GetMessages(ctx_, scope_.chat_id);
      ASSERT_TRUE(got) << got.error().message();
      list = *got;
    }
    ASSERT_EQ(Kinds(list), std::vector<std::string>{"assistant"});  // the info row is in it now
    EXPECT_EQ(list[0].content, "Hello world");
    // Missing parts become the JSON text null, which parses but fails the array check below, so
    // the test reports a failure instead of reading an empty optional.
    auto parsed = base::ParseJSON(list[0].parts.value_or("null"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const nlohmann::json& parts = *parsed;
    ASSERT_TRUE(parts.is_array()) << list[0].parts.value_or("");
    ASSERT_EQ(parts.size(), 3u) << parts.dump();
    EXPECT_EQ(parts[1]["type"], "info");
    EXPECT_EQ(parts[1]["id"], "info_1");
  }
  // Reads write nothing back.
  auto st = store_->Database().rdb()->Query(ctx_, "SELECT tool_calls FROM messages WHERE id = ?",
                                            {std::string("msg_a")});
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  // The column still holds the old single part after both reads, so the rebuilt form exists only
  // in the returned values.
  EXPECT_EQ(st->Text(0), R"([{"type":"text","content":"Hello"}])");
}

TEST_F(TranscriptRebuildStoreTest, ALongTurnIsReadInPages) {
  // The info event sits past the first page: only a paged replay finds it.
  for (int i = 0; i < 1000; ++i) Token("x");
  // This is event 1001 of the turn.
  Info();
  SaveStale();
  ReopenWithRebuild();
  auto got = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(Kinds(*got), std::vector<std::string>{"assistant"});
  // The full count also shows that the text of the earlier pages is kept and that no token is
  // replayed twice where pages meet.
  EXPECT_EQ((*got)[0].content, std::string(1000, 'x'));
}

TEST_F(TranscriptRebuildStoreTest, ARebuildWithoutTheInfoPartKeepsTheStoredMessage) {
  // An info event whose id is blank: nothing the rebuild could add.
  Token("Hello");
  Append("info_message", {{"id", " "}, {"content", "compacted"}});
  // Stored as a JSON string, which parses but is not an object, so the replay ignores it.
  Append("info_message", "not an object");
  SaveStale();
  ReopenWithRebuild();
  auto got = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(got) << got.error().message();
  // With no info part gained, the read must fall back completely: the info row stays in the list
  // and the stored parts come back unchanged.
  EXPECT_EQ(Kinds(*got), (std::vector<std::string>{"assistant", "info"}));
  EXPECT_EQ((*got)[0].parts, R"([{"type":"text","content":"Hello"}])");
}

}  // namespace
}  // namespace velmora::api
