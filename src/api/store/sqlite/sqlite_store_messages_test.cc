/*
 * Runs the store's message operations against a temporary SQLite database and checks both what the
 * store serves and what the rows hold. The fixture opens a store and seeds one runtime scope,
 * whose chat receives the messages. Tests save through the store, then read back through it or
 * look at single columns with SQL, where stored values show that serving hides or rewrites. States
 * the message calls do not create, such as an archived chat or a runtime turn, are written with
 * SQL directly. Each test gets a fresh fixture, so ids may repeat between tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/json.h"
#include "storage/chat_git_activity_repository.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace si = api;
using storage::testing::MustExec;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    // A fatal failure here makes gtest skip the test body, so no test runs with a null store.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    scope_ = storage::testing::SeedRuntimeScope(db(), "a");
  }
  // The pool belongs to the store, so the reference is good only while store_ lives.
  storage::ConnectionPool& db() { return *store_->Database().db(); }
  // One column of the message row as text ("NULL" for NULL).
  std::string Column(const std::string& id, const std::string& column) {
    // quote() returns an SQL literal: text comes in single quotes, numbers and NULL bare, so the
    // string 'NULL' and a real NULL stay distinct. The column name is joined in because a name
    // cannot be bound as a parameter; tests pass literals.
    auto st = db().Query(ctx_, "SELECT quote(" + column + ") FROM messages WHERE id = ?", {id});
    EXPECT_TRUE(st.has_value());
    if (!st) return "<error>";
    auto row = st->Step();
    // "<no row>" stands for both a failed step and an empty result. Tests use it to show that a
    // save wrote nothing.
    if (!row || !*row) return "<no row>";
    return st->Text(0);
  }
  // Leaves created_at, turn_id, model and parts unset, so a test sets just what it is about. An
  // empty id asks the store to generate one.
  Message NewMessage(std::string id, std::string role = "assistant") {
    Message m;
    m.id = std::move(id);
    m.role = std::move(role);
    m.content = "hello";
    m.provider_type = "acp";
    m.provider_name = "codex";
    return m;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before store_ so that it is destroyed after it: the store closes before its database
  // file goes away.
  storage::testing::TempDatabase tdb_;
  std::unique_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
};

TEST_F(MessagesTest, AddGeneratesIdTimestampAndTouchesChat) {
  Message m = NewMessage("");
  // Blank rather than empty, to show that the turn id is trimmed before it is judged absent.
  m.turn_id = "   ";
  ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());

  auto list = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Message& got = (*list)[0];
  // rfind with position 0 matches only at the start, so 0 means that the id begins with "msg_".
  EXPECT_EQ(got.id.rfind("msg_", 0), 0u);
  // The 4 characters of "msg_" plus 26 of the generated id.
  EXPECT_EQ(got.id.size(), 4u + 26u);
  EXPECT_FALSE(got.created_at.IsZero());
  EXPECT_EQ(Column(got.id, "turn_id"), "NULL");
  EXPECT_EQ(Column(got.id, "tool_calls"), "NULL");
  EXPECT_EQ(Column(got.id, "compaction_version"), "0");
  EXPECT_EQ(Column(got.id, "attachments"), "NULL");
  EXPECT_TRUE(got.attachments.empty());

  // The comparison is made in SQL on the raw stored values, so the chat's time has to equal the
  // message's exactly, not just fall near it.
  auto touched = db().Query(ctx_,
                            "SELECT c.updated_at = m.timestamp FROM chats c JOIN messages m "
                            "ON m.chat_id = c.id WHERE c.id = ?",
                            {scope_.chat_id});
  ASSERT_TRUE(touched.has_value());
  ASSERT_TRUE(touched->Step().value_or(false));
  EXPECT_EQ(touched->Int64(0), 1);
}

TEST_F(MessagesTest, PartsAreStoredAsValidJSONWithCompactionColumns) {
  struct Case {
    const char* name;
    std::optional<std::string> parts;
    std::string stored;  // quote() of tool_calls
    std::string version;
    std::string original;
    std::string served;  // "parts" in the message JSON, "" when omitted
  };
  // `original` counts the bytes of the text as given, before it is normalised: the array is 29
  // bytes long, and two spaces count as 2 although "[]" is stored.
  const Case cases[] = {
      {"absent", std::nullopt, "NULL", "0", "NULL", ""},
      {"array", R"([{"type":"text","text":"hi"}])", R"('[{"type":"text","text":"hi"}]')", "1", "29",
       R"([{"type":"text","text":"hi"}])"},
      // A zero-length value is not JSON: it is kept as the empty list.
      {"zero-length", "", "'[]'", "1", "0", "[]"},
      {"blank", "  ", "'[]'", "1", "2", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = NewMessage(std::string("msg_") + c.name);
    m.parts = c.parts;
    m.compaction_version = 7;  // callers' values are never stored
    m.original_tool_calls_bytes = 99;
    ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());
    EXPECT_EQ(Column(m.id, "tool_calls"), c.stored);
    EXPECT_EQ(Column(m.id, "compaction_version"), c.version);
    EXPECT_EQ(Column(m.id, "original_tool_calls_bytes"), c.original);
    // Turning a blank value into "[]" does not count as compaction, so no time is recorded.
    EXPECT_EQ(Column(m.id, "compacted_at"), "NULL");
    // The absent case is left out; the other three must give the same stored text through an
    // update as through an add.
    if (c.parts) {
      // Updates store the same form.
      ASSERT_TRUE(store_->UpdateMessage(ctx_, scope_.chat_id, m).has_value());
      EXPECT_EQ(Column(m.id, "tool_calls"), c.stored);
    }
  }
  auto list = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), std::size(cases));
  // Results are paired with cases by index, which relies on the list coming back in the order of
  // the saves.
  for (size_t i = 0; i < list->size(); ++i) {
    nlohmann::ordered_json j = (*list)[i];
    // Missing parts are mapped to "", so the absent case cannot be confused with an empty list,
    // which serves "[]".
    std::string served = j.contains("parts") ? base::DumpJSON(j["parts"]) : "";
    EXPECT_EQ(served, cases[i].served) << cases[i].name;
    EXPECT_TRUE(base::ParseJSON(base::DumpJSON(j)).has_value());
  }
}

TEST_F(MessagesTest, RefusedSavesWriteNothing) {
  Message bad_parts = NewMessage("msg_bad");
  // A single object instead of a list of parts, which compaction refuses before the row is
  // written.
  bad_parts.parts = R"({"type":"text"})";
  auto st = store_->AddMessage(ctx_, scope_.chat_id, bad_parts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("compact message parts for storage: ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(Column("msg_bad", "id"), "<no row>");

  // The steps before the write do not examine the role, so this refusal comes from the write
  // itself.
  Message bad_role = NewMessage("msg_role", "robot");
  EXPECT_FALSE(store_->AddMessage(ctx_, scope_.chat_id, bad_role).has_value());
  EXPECT_EQ(Column("msg_role", "id"), "<no row>");

  // The chat lookup is the first step of a save, so an unknown chat is refused before the message
  // is processed.
  auto missing = store_->AddMessage(ctx_, "chat_missing", NewMessage("msg_x"));
  ASSERT_FALSE(missing.has_value());
  // One not-found identity across the storage layer and the store.
  EXPECT_TRUE(base::Is(missing.error(), si::ErrNotFound));
  EXPECT_TRUE(base::Is(missing.error(), storage::ErrNotFound));

  // Archived directly in the table. The chat still exists, yet reading its messages answers as if
  // it did not.
  MustExec(db(), "UPDATE chats SET archived_at = '2025-03-02T00:00:00Z' WHERE id = ?",
           {scope_.chat_id});
  auto archived = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_FALSE(archived.has_value());
  EXPECT_TRUE(base::Is(archived.error(), si::ErrNotFound));
}

TEST_F(MessagesTest, UpdateKeepsIdentityAndClearsOptionalColumns) {
  Message m = NewMessage("msg_1");
  m.turn_id = "turn_1";
  m.model = "gpt";
  si::AttachmentMetadata png;
  png.name = "a.png";
  png.mime_type = "image/png";
  m.attachments.push_back(png);
  // The offset is there on purpose: the time is stored as 12:00 with +02:00 and not converted to
  // 10:00 UTC.
  m.created_at = si::ParseStoredTime("2025-03-01T12:00:00+02:00");
  ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());
  EXPECT_EQ(Column("msg_1", "timestamp"), "'2025-03-01T12:00:00+02:00'");

  // The blank role makes the store look up the stored one for its git sync; the role column itself
  // stays as it was.
  Message u = NewMessage("msg_1", "  ");
  u.turn_id = " ";
  u.content = "edited";
  ASSERT_TRUE(store_->UpdateMessage(ctx_, scope_.chat_id, u).has_value());
  EXPECT_EQ(Column("msg_1", "role"), "'assistant'");
  // A blank turn id keeps the stored one, whereas an empty model and an empty attachment list
  // clear their columns.
  EXPECT_EQ(Column("msg_1", "turn_id"), "'turn_1'");
  EXPECT_EQ(Column("msg_1", "model"), "NULL");
  EXPECT_EQ(Column("msg_1", "attachments"), "NULL");
  EXPECT_EQ(Column("msg_1", "content"), "'edited'");

  auto unknown = store_->UpdateMessage(ctx_, scope_.chat_id, NewMessage("msg_nope"));
  ASSERT_FALSE(unknown.has_value());
  // Unlike the other lookups, an update passes the storage error on as it is.
  EXPECT_TRUE(base::Is(unknown.error(), storage::ErrNotFound));
}

TEST_F(MessagesTest, TurnDurationAssistantLookupAndHasMessages) {
  // A second chat in the same scope, needed below to address an existing message through the wrong
  // chat.
  std::string other = storage::testing::AddChat(db(), scope_, "chat_other");
  for (const char* id : {"msg_a", "msg_b"}) {
    Message m = NewMessage(id);
    m.turn_id = "turn_1";
    // Both messages get the same time, so the lookup has to settle the tie by id.
    m.created_at = si::ParseStoredTime("2025-03-01T12:00:00Z");
    ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());
  }
  auto newest = store_->GetAssistantMessageIDForTurn(ctx_, scope_.chat_id, "turn_1");
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, "msg_b");  // equal timestamps: the larger id
  auto none = store_->GetAssistantMessageIDForTurn(ctx_, scope_.chat_id, "turn_2");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), si::ErrNotFound));

  // A negative duration is accepted and stored as 0.
  ASSERT_TRUE(store_->SetMessageTurnDuration(ctx_, scope_.chat_id, "msg_a", -5).has_value());
  EXPECT_EQ(Column("msg_a", "turn_duration_ms"), "0");
  // msg_a exists but not in this chat, so the answer is not found rather than a change across
  // chats.
  auto wrong_chat = store_->SetMessageTurnDuration(ctx_, other, "msg_a", 10);
  ASSERT_FALSE(wrong_chat.has_value());
  EXPECT_TRUE(base::Is(wrong_chat.error(), si::ErrNotFound));

  EXPECT_EQ(store_->HasMessages(ctx_, scope_.chat_id).value_or(false), true);
  // An unknown chat is no error here, just a chat without messages.
  auto missing = store_->HasMessages(ctx_, "chat_missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_F(MessagesTest, LargeToolOutputIsCompactedOnSave) {
  // A single block of 40000 bytes, large enough to be replaced by a preview.
  nlohmann::ordered_json output = {{"type", "terminal_output"},
                                   {"content", std::string(40000, 'o')}};
  nlohmann::ordered_json part = {{"type", "tool_call"},
                                 {"toolCall", {{"id", "t1"}, {"content", {output}}}}};
  std::string parts = base::DumpJSON(nlohmann::ordered_json::array({part}));
  Message m = NewMessage("msg_big");
  m.parts = parts;
  ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());
  EXPECT_EQ(Column("msg_big", "compaction_version"), "1");
  // The size recorded is that of the whole parts text as passed in, JSON syntax included, and not
  // of the tool output alone.
  EXPECT_EQ(Column("msg_big", "original_tool_calls_bytes"), std::to_string(parts.size()));
  EXPECT_NE(Column("msg_big", "compacted_at"), "NULL");

  auto list = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const Message& got = (*list)[0];
  ASSERT_TRUE(got.parts.has_value());
  // The complete parts list, preview included, is shorter than the one output it replaced.
  EXPECT_LT(got.parts->size(), 40000u);
  auto back = base::ParseJSON(*got.parts);
  ASSERT_TRUE(back.has_value());
  const auto& block = (*back)[0]["toolCall"]["content"][0];
  EXPECT_EQ(block["type"], "text_preview");
  EXPECT_EQ(block["renderAs"], "terminal_output");
  // The preview keeps the length of the full output (40000) and its former type in renderAs, while
  // the content itself is gone.
  EXPECT_EQ(block["totalBytes"], 40000);
  EXPECT_FALSE(block.contains("content"));

  // A tool call whose content is not a block list fails the save.
  m.parts = R"([{"type":"tool_call","toolCall":{"content":"text"}}])";
  // The compaction error returns before the repository update is reached.
  auto bad = store_->UpdateMessage(ctx_, scope_.chat_id, m);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("compact message parts for storage: ", 0), 0u);
}

TEST_F(MessagesTest, AssistantEditsRecordGitActivity) {
  // The session's project lives at /tmp/<project id>.
  std::string root = "/tmp/" + scope_.project_id;
  nlohmann::ordered_json edit = {{"type", "tool_call"},
                                 {"toolCall",
                                  {{"id", "t1"},
                                   {"kind", "edit"},
                                   {"content",
                                    {{{"type", "file_diff"},
                                      {"path", root + "/src/a.cc"},
                                      {"oldText", "a\nb\n"},
                                      {"newText", "a\nB\nc\n"}}}}}}};
  Message m = NewMessage("msg_edit");
  m.parts = base::DumpJSON(nlohmann::ordered_json::array({edit}));
  ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());
  auto rows = store_->ChatGitActivityRepository()->ListByChat(ctx_, scope_.chat_id);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // The absolute path under the project root is recorded relative to it, which shows that the
  // session's project path was resolved.
  EXPECT_EQ((*rows)[0].path, "src/a.cc");
  // From a, b to a, B, c: "b" is removed, "B" and "c" are added, which makes 2 insertions and 1
  // deletion.
  EXPECT_EQ((*rows)[0].insertions, 2);
  EXPECT_EQ((*rows)[0].deletions, 1);

  // Rewritten as a user message, the same id records nothing.
  m.role = "user";
  // The parts still hold the edit, so it is the role alone that empties the entries recorded for
  // this id.
  ASSERT_TRUE(store_->UpdateMessage(ctx_, scope_.chat_id, m).has_value());
  rows = store_->ChatGitActivityRepository()->ListByChat(ctx_, scope_.chat_id);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_F(MessagesTest, SendingSteeringOfFinishedTurnReadsAsUncertain) {
  const char* turn_sql =
      "INSERT INTO runtime_turns (id, account_id, workspace_id, root_chat_id, chat_id, status, "
      "provider_type, provider_name, started_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'acp', "
      "'codex', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')";
  // The two turns differ in status while their messages carry the same parts, so any difference in
  // the result comes from the status.
  for (auto [turn, status] : {std::pair{"turn_done", "completed"}, {"turn_live", "running"}}) {
    MustExec(
        db(), turn_sql,
        {turn, scope_.account_id, scope_.workspace_id, scope_.chat_id, scope_.chat_id, status});
    Message m = NewMessage(std::string("msg_") + turn);
    m.turn_id = turn;
    m.parts = R"([{"type":"steering","phase":"sending"},{"type":"text","text":"x"}])";
    ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, m).has_value());
  }
  auto list = store_->GetMessages(ctx_, scope_.chat_id);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The key order is compared as well: "type" still comes before "phase", as it was saved.
  EXPECT_EQ(*(*list)[0].parts,
            R"([{"type":"steering","phase":"uncertain"},{"type":"text","text":"x"}])");
  EXPECT_EQ(*(*list)[1].parts,
            R"([{"type":"steering","phase":"sending"},{"type":"text","text":"x"}])");
  // Nothing is written back.
  EXPECT_EQ(Column("msg_turn_done", "tool_calls"),
            R"('[{"type":"steering","phase":"sending"},{"type":"text","text":"x"}]')");
}

}  // namespace
}  // namespace velmora::api
