#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/turns/review_comments_handler.h"
#include "api/turns/turn_routes_testing.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using testing::TurnRoutesFixture;

ReviewComment Comment(std::string id) {
  ReviewComment c;
  c.id = std::move(id);
  c.body = "  fix this  ";
  return c;
}

TEST(ReviewCommentsTest, PromptGoldens) {
  ReviewComment line = Comment("c1");
  line.path = "src/a.cc";
  line.start_line = 12;
  line.end_line = 12;
  line.excerpt = "int x = 0;";

  ReviewComment range = Comment("c2");
  range.path = " src/b.cc ";
  range.start_line = 3;
  range.end_line = 5;

  ReviewComment start_only = Comment("c3");
  start_only.path = "src/c.cc";
  start_only.start_line = 3;

  ReviewComment field = Comment("c4");
  field.artifact_id = " art_1 ";
  field.artifact_field_path = " spec.goal ";

  ReviewComment quote = Comment("c5");
  quote.quote_text = "  ";

  ReviewComment multi = Comment("c6");
  multi.quote_text = "first line\n\n  second  ";
  multi.excerpt = "ignored when a quote is given";

  ReviewComment bare = Comment("c7");

  const std::string lead = "Please address the following review comments:\n\n";
  struct Case {
    const char* name;
    ReviewComment comment;
    std::string prompt;
  };
  const Case cases[] = {
      {"one line", line,
       lead + "### src/a.cc (line 12)\n\nContext:\n> int x = 0;\n\nComment:\nfix this\n"},
      {"line range", range, lead + "### src/b.cc (lines 3 to 5)\n\nComment:\nfix this\n"},
      {"start line only", start_only, lead + "### src/c.cc\n\nComment:\nfix this\n"},
      {"artifact field", field,
       lead + "### Artifact: art_1\nField: spec.goal\n\nComment:\nfix this\n"},
      {"blank quote", quote, lead + "### Agent message quote\n\nComment:\nfix this\n"},
      {"quote of several lines", multi,
       lead + "### Agent message quote\n\nContext:\n> first line\n> \n> second\n\nComment:\n"
              "fix this\n"},
      {"nothing to name", bare, lead + "### Review comment c7\n\nComment:\nfix this\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatReviewCommentPrompt({c.comment}), c.prompt) << c.name;
  }
  EXPECT_EQ(formatReviewCommentPrompt({}), "");
  EXPECT_EQ(formatReviewCommentPrompt({bare, range}),
            lead +
                "### Review comment c7\n\nComment:\nfix this\n\n### src/b.cc (lines 3 to 5)\n\n"
                "Comment:\nfix this\n");

  EXPECT_EQ(normalizeReviewCommentIDs({" b ", "", "a", "b", "  ", "a "}),
            (std::vector<std::string>{"b", "a"}));
}

TEST(ReviewCommentsTest, SendKeyFollowsTheContent) {
  std::string k = reviewCommentSendIdempotencyKey("ws", "chat", {"b", "a"}, "p");
  EXPECT_EQ(k, reviewCommentSendIdempotencyKey("ws", "chat", {"a", "b"}, "p"));
  EXPECT_EQ(k.rfind("review-comments:ws:chat:", 0), 0u);
  EXPECT_EQ(k.size(), std::string("review-comments:ws:chat:").size() + 64);
  // Joined with NUL bytes: moving a byte across the boundary changes the key.
  EXPECT_NE(reviewCommentSendIdempotencyKey("ws", "chat", {"ab"}, "p"),
            reviewCommentSendIdempotencyKey("ws", "chat", {"a"}, "bp"));
  EXPECT_NE(k, reviewCommentSendIdempotencyKey("ws", "chat", {"a", "b"}, "q"));
  EXPECT_NE(k, reviewCommentSendIdempotencyKey("ws", "other", {"a", "b"}, "p"));
}

TEST(ReviewCommentsTest, SendErrorAnswers) {
  struct Case {
    base::Error err;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {ErrReviewCommentUnconfirmedSteering, 409, ErrReviewCommentUnconfirmedSteering.message()},
      {ErrReviewCommentDeliveryChatRequired, 400, "delivery_chat_id is required"},
      {base::Wrap(ErrChatAlreadyHasActiveTurn, "start"), 409, "delivery thread is active"},
      {ErrMissingRequestIdentity, 401, "authentication required"},
      {ErrNotFound, 404, "review comment not found"},
      {base::Error::New("disk on fire"), 500, "disk on fire"},
  };
  for (const Case& c : cases) {
    http::RecordingResponseWriter w;
    writeSendError(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.err.message();
    auto body = base::ParseJSON(w.body());
    ASSERT_TRUE(body) << w.body();
    EXPECT_EQ((*body)["error"], c.message);
  }
}

// Starts turns through the real durable start over the fixture's runtime.
class FixtureTurnStarter final : public ReviewCommentTurnStarter {
 public:
  explicit FixtureTurnStarter(TurnRoutesFixture& f) : f_(f) {}
  ChatTurnActiveInfo GetActiveTurn(const std::string& chat_id) override {
    return f_.turns->GetActiveTurn(chat_id);
  }
  StartThreadTurnResult StartThreadTurn(const base::Context& ctx,
                                        const StartThreadTurnInput& in) override {
    RuntimeTurnStartInput input{.actor = in.actor,
                                .workspace_id = in.workspace_id,
                                .chat_id = in.chat_id,
                                .idempotency_key = in.idempotency_key,
                                .payload = runtimeTurnStartCommandPayload("", "", 0, ""),
                                .request = {.chat_id = in.chat_id, .prompt = in.prompt}};
    auto out = f_.commands->executeRuntimeTurnStartCommand(
        ctx, input,
        [this](const base::Context& c,
               const ReplyTurnRequest& r) -> base::Result<std::shared_ptr<ChatTurn>> {
          ++starts;
          prompts.push_back(r.prompt);
          auto ref = f_.runtime->StartTurn(c, {.account_id = f_.account,
                                               .workspace_id = f_.ws,
                                               .chat_id = r.chat_id,
                                               .route = {.family = "llm", .provider_id = "fake"}});
          if (!ref) return base::Fail(ref.error());
          return f_.turns->GetTurn(ref->turn_id);
        });
    StartThreadTurnResult res;
    CreateTurnResponse resp;
    if (out.handle) resp.runtime_command_id = out.handle->command_id;
    if (out.turn) {
      resp.info = out.turn->Info();
    } else {
      resp.info.turn_id = out.earlier_turn_id;
    }
    res.response = resp;
    if (out.error) res.error = *out.error;
    return res;
  }
  std::atomic<int> starts{0};
  std::vector<std::string> prompts;

 private:
  TurnRoutesFixture& f_;
};

struct CommentsFixture {
  CommentsFixture()
      : starter(std::make_shared<FixtureTurnStarter>(f)),
        handler(std::make_shared<ReviewCommentsHandler>(f.store, starter)) {}

  // A queued comment of the fixture's user on the fixture's chat.
  ReviewComment Add(const std::string& body, std::optional<std::string> delivery = {}) {
    CreateReviewCommentRequest req{.user_id = f.user,
                                   .scope_kind = "chat",
                                   .chat_id = f.chat,
                                   .delivery_chat_id = std::move(delivery),
                                   .source_kind = "code_line",
                                   .path = "src/main.cc",
                                   .start_line = 1,
                                   .end_line = 2,
                                   .body = body};
    auto c = f.store->CreateReviewComment(f.ctx, f.ws, req);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  // Calls `method` as the fixture's user (or `user`), with path values.
  http::RecordingResponseWriter Call(void (ReviewCommentsHandler::*method)(http::ResponseWriter&,
                                                                           http::Request&),
                                     const std::string& comment_id, const std::string& body,
                                     const std::string& user = "") {
    http::Request r;
    r.body = body;
    auto id = std::make_shared<RequestIdentity>(*f.identity);
    if (!user.empty()) id->user_id = user;
    r.context = WithRequestIdentity(base::Context::Background(), id);
    r.SetPathValue("workspaceId", f.ws);
    if (!comment_id.empty()) r.SetPathValue("commentId", comment_id);
    http::RecordingResponseWriter w;
    handler->Handler(method)(w, r);
    return w;
  }

  TurnRoutesFixture f;
  std::shared_ptr<FixtureTurnStarter> starter;
  std::shared_ptr<ReviewCommentsHandler> handler;
};

std::string ErrorOf(const http::RecordingResponseWriter& w) {
  auto j = base::ParseJSON(w.body());
  return j && j->contains("error") ? (*j)["error"].get<std::string>() : "<" + w.body() + ">";
}

TEST(ReviewCommentsTest, AnotherUsersCommentIsNotFound) {
  CommentsFixture s;
  ReviewComment c = s.Add("mine");
  using H = ReviewCommentsHandler;
  for (auto method : {&H::Update, &H::Dismiss, &H::SendOne}) {
    auto w = s.Call(method, c.id, R"({"body":"theirs"})", "user_intruder");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(ErrorOf(w), "review comment not found");
  }
  auto many =
      s.Call(&H::SendMany, "",
             R"({"comment_ids":[")" + c.id + R"("],"delivery_chat_id":")" + s.f.chat + R"("})",
             "user_intruder");
  EXPECT_EQ(many.status(), 404);
  auto list = s.Call(&H::List, "", "", "user_intruder");
  EXPECT_EQ(list.body(), "{\"comments\":[]}\n");
  EXPECT_EQ(s.f.store->GetReviewComment(s.f.ctx, s.f.ws, c.id)->body, "mine");
  EXPECT_EQ(s.starter->starts, 0);
}

TEST(ReviewCommentsTest, SendRequestsAreChecked) {
  CommentsFixture s;
  ReviewComment a = s.Add("a");
  ReviewComment b = s.Add("b");
  using H = ReviewCommentsHandler;
  std::string many101 = R"({"delivery_chat_id":"chat_a","comment_ids":[)";
  for (int i = 0; i <= 100; ++i) many101 += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many101 += "]}";
  struct Case {
    const char* name;
    void (H::*method)(http::ResponseWriter&, http::Request&);
    std::string comment;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"two without a delivery chat", &H::SendMany, "",
       R"({"comment_ids":[")" + a.id + R"(",")" + b.id + R"("]})", 400,
       "delivery_chat_id is required"},
      {"one without any delivery chat", &H::SendOne, a.id, "", 400, "delivery_chat_id is required"},
      {"only blank ids", &H::SendMany, "", R"({"comment_ids":[" ",""]})", 400,
       "comment_ids is required"},
      {"no ids", &H::SendMany, "", "{}", 400, "comment_ids is required"},
      {"101 ids", &H::SendMany, "", many101, 400, "select between 1 and 100 comments"},
      {"ids of the wrong type", &H::SendMany, "", R"({"comment_ids":[1]})", 400,
       "invalid request body"},
      {"not an object", &H::SendOne, a.id, "[1]", 400, "invalid request body"},
      {"broken body", &H::SendMany, "", R"({"comment_ids":)", 400, "invalid request body"},
      {"unknown comment", &H::SendMany, "", R"({"comment_ids":["nope"]})", 404,
       "review comment not found"},
      {"a missing delivery chat", &H::SendOne, a.id, R"({"delivery_chat_id":"chat_nope"})", 404,
       "review comment not found"},
      // Another workspace's chat is as missing: nothing reaches its runtime.
      {"a chat of another workspace", &H::SendOne, a.id, R"({"delivery_chat_id":"chat_b"})", 404,
       "review comment not found"},
      {"many to a chat of another workspace", &H::SendMany, "",
       R"({"comment_ids":[")" + a.id + R"(",")" + b.id + R"("],"delivery_chat_id":"chat_b"})", 404,
       "review comment not found"},
  };
  storage::testing::SeedRuntimeScope(*s.f.sqlite->Database().db(), "b");
  for (const Case& c : cases) {
    auto w = s.Call(c.method, c.comment, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(ErrorOf(w), c.error) << c.name;
  }
  EXPECT_EQ(s.starter->starts, 0);
}

TEST(ReviewCommentsTest, RepeatedSendReturnsTheFirstTurn) {
  CommentsFixture s;
  ReviewComment a = s.Add("first", s.f.chat);
  ReviewComment b = s.Add("second");
  using H = ReviewCommentsHandler;
  const std::string body = R"({"comment_ids":[")" + a.id + R"(",")" + b.id +
                           R"("],"delivery_chat_id":")" + s.f.chat + R"("})";
  auto first = s.Call(&H::SendMany, "", body);
  ASSERT_EQ(first.status(), 200) << first.body();
  auto answer = base::ParseJSON(first.body());
  std::string turn_id = (*answer)["turn_id"];
  EXPECT_FALSE(turn_id.empty());
  EXPECT_EQ((*answer)["comments"].size(), 2u);
  EXPECT_EQ((*answer)["comments"][0]["status"], "sent");
  EXPECT_EQ((*answer)["comments"][0]["sent_turn_id"], turn_id);
  ASSERT_EQ(s.starter->prompts.size(), 1u);
  EXPECT_EQ(s.starter->prompts[0].rfind("Please address the following review comments:", 0), 0u);

  // While the turn runs the chat is busy.
  auto busy = s.Call(&H::SendMany, "", body);
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(ErrorOf(busy), "delivery thread is active");

  // Afterwards the same content is the same key: no second turn.
  ASSERT_TRUE(s.f.runtime->CompleteTurn(s.f.ctx, turn_id));
  auto again = s.Call(&H::SendMany, "", body);
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ((*base::ParseJSON(again.body()))["turn_id"], turn_id);
  EXPECT_EQ(s.starter->starts, 1);

  // Another order is another prompt and so a new turn; SendOne with no body
  // goes to the comment's own delivery chat.
  auto one = s.Call(&H::SendOne, a.id, "");
  ASSERT_EQ(one.status(), 200) << one.body();
  EXPECT_NE((*base::ParseJSON(one.body()))["turn_id"], turn_id);
  EXPECT_EQ(s.starter->starts, 2);
}

TEST(ReviewCommentsTest, SteeringClaimsRaceAndHoldComments) {
  CommentsFixture s;
  ReviewComment c = s.Add("steer me", s.f.chat);
  ReviewCommentSteeringStore* steering = s.f.store->AsReviewCommentSteeringStore();
  ASSERT_NE(steering, nullptr);

  // Two attempts at once: exactly one claim holds.
  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  for (const char* key : {"key-a", "key-b"}) {
    racers.emplace_back([&, key] {
      if (steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, key, {c})) ++won;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won, 1);
  std::string holder = *s.f.store->GetReviewComment(s.f.ctx, s.f.ws, c.id)->send_idempotency_key;
  std::string loser = holder == "key-a" ? "key-b" : "key-a";
  auto refused = steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, loser, {c});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "review comment changed or already has a delivery");
  EXPECT_TRUE(steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, holder, {c}));

  // Held by an unsettled attempt: not sendable as a turn.
  auto held = s.Call(&ReviewCommentsHandler::SendOne, c.id, "");
  EXPECT_EQ(held.status(), 409);
  EXPECT_EQ(ErrorOf(held), ErrReviewCommentUnconfirmedSteering.message());

  // Not consumed: released, and the other attempt may claim it.
  ReviewCommentsSentRecord record{.delivery_chat_id = s.f.chat, .send_idempotency_key = holder};
  auto released = steering->SettleReviewCommentDelivery(s.f.ctx, s.f.ws, {c}, record, false);
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->empty());
  ASSERT_TRUE(steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, loser, {c}));

  // Injected after an edit of the body: the comment stays queued, retained.
  ASSERT_TRUE(s.f.store->UpdateReviewComment(s.f.ctx, s.f.ws, c.id, {.body = "edited"}));
  record.send_idempotency_key = loser;
  auto retained = steering->SettleReviewCommentDelivery(s.f.ctx, s.f.ws, {c}, record, true);
  ASSERT_TRUE(retained);
  EXPECT_EQ(*retained, std::vector<std::string>{c.id});
  EXPECT_EQ(s.f.store->GetReviewComment(s.f.ctx, s.f.ws, c.id)->status, "queued");
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

TEST(ReviewCommentsTest, LiveQuotesResolveTheTurnsStoredAnswer) {
  CommentsFixture s;
  ASSERT_TRUE(s.f.store->AddMessage(s.f.ctx, s.f.chat,
                                    {.id = "msg_answer",
                                     .turn_id = "turn_saved",
                                     .role = "assistant",
                                     .content = "the answer",
                                     .provider_type = "acp",
                                     .provider_name = "agent"}));
  auto quote = [&](const std::string& members) {
    return s.Call(&ReviewCommentsHandler::Create, "",
                  R"({"scope_kind":"chat","source_kind":"agent_message_quote","body":"why?",)" +
                      members + "}");
  };
  struct Case {
    const char* name;
    std::string members;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"a turn not saved yet", R"("chat_id":"chat_a","quote_turn_id":"turn_later")", 409,
       "The source response is still being saved or is no longer available. Your draft is kept; "
       "try again shortly."},
      {"a quote that also names the message",
       R"("chat_id":"chat_a","quote_turn_id":"turn_saved","quote_message_id":"m")", 400,
       "a live quote requires one source thread and turn"},
      {"no source chat", R"("quote_turn_id":"turn_saved")", 400,
       "a live quote requires one source thread and turn"},
      {"an unknown chat", R"("chat_id":"chat_nope","quote_turn_id":"turn_saved")", 404,
       "source thread not found"},
  };
  for (const Case& c : cases) {
    auto w = quote(c.members);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(ErrorOf(w), c.error) << c.name;
  }
  auto ok = quote(R"("chat_id":"chat_a","quote_turn_id":" turn_saved ","quote_text":"the answer",)"
                  R"("quote_part_index":0,"user_id":"someone")");
  ASSERT_EQ(ok.status(), 201) << ok.body();
  auto c = base::ParseJSON(ok.body());
  EXPECT_EQ((*c)["quote_message_id"], "msg_answer");
  EXPECT_EQ((*c)["user_id"], s.f.user);  // never read from the body
  EXPECT_FALSE(c->contains("quote_turn_id"));
}

}  // namespace
}  // namespace velmora::api
