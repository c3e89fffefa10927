#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "api/store/sqlite/sqlite_store.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace si = api;
using storage::testing::MustExec;

class ReviewCommentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    a_ = storage::testing::SeedRuntimeScope(db(), "a");
    b_ = storage::testing::SeedRuntimeScope(db(), "b");
  }
  storage::ConnectionPool& db() { return *store_->Database().db(); }
  si::CreateReviewCommentRequest ChatComment(const std::string& chat_id) {
    si::CreateReviewCommentRequest r;
    r.user_id = a_.user_id;
    r.scope_kind = "chat";
    r.chat_id = chat_id;
    r.source_kind = "code_line";
    r.path = "main.cc";
    r.start_line = 3;
    r.body = "rename this";
    return r;
  }

  base::Context ctx_ = base::Context::Background();
  storage::testing::TempDatabase tdb_;
  std::unique_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope a_, b_;
};

TEST_F(ReviewCommentsTest, CreateValidatesInOrder) {
  auto blank_and_wrong_chat = ChatComment(b_.chat_id);
  blank_and_wrong_chat.body = "   ";
  auto quote = ChatComment(a_.chat_id);
  quote.source_kind = "agent_message_quote";
  quote.quote_text = "the quoted words";
  auto delivery = ChatComment(a_.chat_id);
  delivery.delivery_chat_id = b_.chat_id;
  auto no_chat = ChatComment(a_.chat_id);
  no_chat.chat_id.reset();

  struct Case {
    const char* name;
    std::string workspace;
    si::CreateReviewCommentRequest req;
    base::Error want;
  };
  const Case cases[] = {
      {"unknown workspace", "ws_missing", ChatComment(a_.chat_id), si::ErrNotFound},
      {"blank body before chat", a_.workspace_id, blank_and_wrong_chat, si::ErrConstraintViolation},
      {"chat of another workspace", a_.workspace_id, ChatComment(b_.chat_id), si::ErrNotFound},
      {"chat scope without chat", a_.workspace_id, no_chat, si::ErrNotFound},
      {"delivery chat of another workspace", a_.workspace_id, delivery, si::ErrNotFound},
      {"quote without message id", a_.workspace_id, quote, si::ErrConstraintViolation},
  };
  for (const auto& c : cases) {
    auto r = store_->CreateReviewComment(ctx_, c.workspace, c.req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
  auto list = store_->ListReviewComments(ctx_, a_.workspace_id, {});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  MustExec(db(), "UPDATE chats SET archived_at = '2025-03-02T00:00:00Z' WHERE id = ?",
           {a_.chat_id});
  auto archived = store_->CreateReviewComment(ctx_, a_.workspace_id, ChatComment(a_.chat_id));
  ASSERT_FALSE(archived.has_value());
  EXPECT_TRUE(base::Is(archived.error(), si::ErrNotFound));
}

TEST_F(ReviewCommentsTest, CreateGetListAndJSON) {
  auto req = ChatComment(a_.chat_id);
  req.quote_turn_id = "turn_1";  // resolved by the caller, never stored
  auto c = store_->CreateReviewComment(ctx_, a_.workspace_id, req);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->id.rfind("review_comment_", 0), 0u);
  EXPECT_EQ(c->author_type, "user");
  EXPECT_EQ(c->status, "queued");
  EXPECT_EQ(c->created_at, c->updated_at);

  auto agent_req = ChatComment(a_.chat_id);
  agent_req.author_type = "agent";
  agent_req.user_id = "user_other";
  ASSERT_EQ(store_->CreateReviewComment(ctx_, a_.workspace_id, agent_req)->author_type, "agent");

  auto got = store_->GetReviewComment(ctx_, a_.workspace_id, c->id);
  ASSERT_TRUE(got.has_value());
  nlohmann::ordered_json j = *got;
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "id,workspace_id,user_id,scope_kind,chat_id,source_kind,path,start_line,body,"
            "author_type,status,created_at,updated_at,");

  auto elsewhere = store_->GetReviewComment(ctx_, b_.workspace_id, c->id);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(base::Is(elsewhere.error(), si::ErrNotFound));

  EXPECT_EQ(store_->ListReviewComments(ctx_, a_.workspace_id, {})->size(), 2u);
  si::ReviewCommentListFilter mine;
  mine.user_id = a_.user_id;
  EXPECT_EQ(store_->ListReviewComments(ctx_, a_.workspace_id, mine)->size(), 1u);
  si::ReviewCommentListFilter sent;
  sent.status = "sent";
  EXPECT_TRUE(store_->ListReviewComments(ctx_, a_.workspace_id, sent)->empty());
  auto missing_ws = store_->ListReviewComments(ctx_, "ws_missing", {});
  ASSERT_FALSE(missing_ws.has_value());
  EXPECT_TRUE(base::Is(missing_ws.error(), si::ErrNotFound));
}

TEST_F(ReviewCommentsTest, UpdateDismissAndMarkSent) {
  auto c = store_->CreateReviewComment(ctx_, a_.workspace_id, ChatComment(a_.chat_id));
  ASSERT_TRUE(c.has_value());

  auto same = store_->UpdateReviewComment(ctx_, a_.workspace_id, c->id, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->body, "rename this");
  auto blank = store_->UpdateReviewComment(ctx_, a_.workspace_id, c->id, {.body = "  "});
  ASSERT_FALSE(blank.has_value());  // the table's refusal, passed on
  EXPECT_FALSE(base::Is(blank.error(), si::ErrNotFound));
  auto other_ws = store_->UpdateReviewComment(ctx_, b_.workspace_id, c->id, {.body = "x"});
  ASSERT_FALSE(other_ws.has_value());
  EXPECT_TRUE(base::Is(other_ws.error(), si::ErrNotFound));
  EXPECT_EQ(store_->UpdateReviewComment(ctx_, a_.workspace_id, c->id, {.body = "new"})->body,
            "new");

  si::ReviewCommentsSentRecord rec;
  rec.delivery_chat_id = a_.chat_id;
  rec.sent_turn_id = "turn_9";
  rec.send_idempotency_key = "key_1";
  rec.sent_at = si::ParseStoredTime("2025-03-05T10:00:00+02:00");
  EXPECT_TRUE(store_->MarkReviewCommentsSent(ctx_, a_.workspace_id, {}, rec).has_value());
  auto unknown = store_->MarkReviewCommentsSent(ctx_, a_.workspace_id, {c->id, "nope"}, rec);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), si::ErrNotFound));
  si::ReviewCommentsSentRecord foreign = rec;
  foreign.delivery_chat_id = b_.chat_id;
  auto wrong_chat = store_->MarkReviewCommentsSent(ctx_, a_.workspace_id, {c->id}, foreign);
  ASSERT_FALSE(wrong_chat.has_value());
  EXPECT_TRUE(base::Is(wrong_chat.error(), si::ErrNotFound));

  ASSERT_TRUE(store_->MarkReviewCommentsSent(ctx_, a_.workspace_id, {c->id}, rec).has_value());
  auto sent = store_->GetReviewComment(ctx_, a_.workspace_id, c->id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->sent_turn_id, "turn_9");
  ASSERT_TRUE(sent->sent_at.has_value());
  EXPECT_EQ(si::FormatTimeJSON(*sent->sent_at), "2025-03-05T08:00:00Z");  // stored in UTC
  EXPECT_EQ(si::FormatTimeJSON(sent->updated_at), "2025-03-05T08:00:00Z");

  auto dismissed = store_->DismissReviewComment(ctx_, a_.workspace_id, c->id);
  ASSERT_TRUE(dismissed.has_value());
  EXPECT_EQ(dismissed->status, "dismissed");
  EXPECT_TRUE(dismissed->dismissed_at.has_value());
  EXPECT_EQ(dismissed->send_idempotency_key, "key_1");  // sent fields stay
  auto gone = store_->DismissReviewComment(ctx_, b_.workspace_id, c->id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), si::ErrNotFound));

  // Unreadable stored times read as zero or absent.
  MustExec(db(), "UPDATE review_comments SET created_at = 'junk', sent_at = 'junk' WHERE id = ?",
           {c->id});
  auto lenient = store_->GetReviewComment(ctx_, a_.workspace_id, c->id);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->created_at.IsZero());
  EXPECT_FALSE(lenient->sent_at.has_value());
}

}  // namespace
}  // namespace velmora::api
