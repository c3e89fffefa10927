/*
 * Checks the review comment code at two levels: the prompt, key and error helpers are called
 * directly, while the HTTP methods and steering claims run against a real SQLite store and
 * runtime. CommentsFixture ties the second kind together: Add puts a comment straight into the
 * store, Call sends a request through the handler as a chosen user, and the turn starter passes
 * sends on to the durable start. That starter counts the turns it begins and keeps their prompts,
 * which is how a test tells a repeated send from a new turn. The tests share no state, as each
 * builds its own fixture.
 */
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

// The body is padded on purpose: each golden expects "fix this", so trimming is checked in every
// case. Only id and body are set, so the heading depends on what a case adds.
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

  // A range needs both ends. With start_line 3 and no end_line the heading names the path alone,
  // without a line number.
  ReviewComment start_only = Comment("c3");
  start_only.path = "src/c.cc";
  start_only.start_line = 3;

  ReviewComment field = Comment("c4");
  field.artifact_id = " art_1 ";
  field.artifact_field_path = " spec.goal ";

  // A quote that is set but blank still chooses the "Agent message quote" heading. Only its
  // Context block is dropped, since nothing is left to show after trimming.
  ReviewComment quote = Comment("c5");
  quote.quote_text = "  ";

  // Every line gets its own "> " and is trimmed by itself, so "  second  " becomes "> second". The
  // empty line stays as "> ", which keeps the quote in one block. The excerpt counts only when
  // there is no quote.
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
  // The lead sentence comes once, an empty line parts the comments, and they keep the order of the
  // vector. The order is therefore part of the prompt, and through the prompt part of the send
  // key.
  EXPECT_EQ(formatReviewCommentPrompt({bare, range}),
            lead +
                "### Review comment c7\n\nComment:\nfix this\n\n### src/b.cc (lines 3 to 5)\n\n"
                "Comment:\nfix this\n");

  // Trimming comes before the check for repeats: " b " and "b" are one id, "a" and "a " another,
  // which leaves b, a.
  EXPECT_EQ(normalizeReviewCommentIDs({" b ", "", "a", "b", "  ", "a "}),
            (std::vector<std::string>{"b", "a"}));
}

TEST(ReviewCommentsTest, SendKeyFollowsTheContent) {
  // The ids are sorted before hashing, so with an equal prompt their order does not matter. The
  // next line would fail if the ids were hashed as given.
  std::string k = reviewCommentSendIdempotencyKey("ws", "chat", {"b", "a"}, "p");
  EXPECT_EQ(k, reviewCommentSendIdempotencyKey("ws", "chat", {"a", "b"}, "p"));
  EXPECT_EQ(k.rfind("review-comments:ws:chat:", 0), 0u);
  // The digest is written in hex: 32 bytes make 64 characters after the readable prefix.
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
  // The wrapped error shows that matching looks through base::Wrap: the added "start" context does
  // not hide the 409, and the answer carries a fixed text instead of the wrapped one. An error
  // outside the known set becomes a 500 with its own message.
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
  // Asks the same turn manager that holds the turns started below, so a chat is busy from a send
  // until its turn completes.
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
    // The durable command decides by idempotency key whether the callback runs. A key that already
    // led to a turn skips it, so `starts` and `prompts` record turns begun, not calls to
    // StartThreadTurn.
    auto out = f_.commands->executeRuntimeTurnStartCommand(
        ctx, input,
        [this](const base::Context& c,
               const ReplyTurnRequest& r) -> base::Result<std::shared_ptr<ChatTurn>> {
          // Counted before the runtime is asked, so a start that fails counts too. A test that
          // expects 0 thus shows that no send got this far.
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
    // A fresh start hands back the live turn. A repeated key has none and gives only the id of the
    // turn it started earlier, which lets the second answer name the first turn.
    if (out.turn) {
      resp.info = out.turn->Info();
    } else {
      resp.info.turn_id = out.earlier_turn_id;
    }
    // The response is set even when an error follows, so the caller has to look at the error
    // before it uses the turn id.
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
    // Goes to the store directly and so past the checks of Create. Without `delivery` the comment
    // has no chat of its own, and a send must name one in its body.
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

  // Calls `method` as the fixture's user (or `user`), with path values and
  // the encoded `query`.
  http::RecordingResponseWriter Call(void (ReviewCommentsHandler::*method)(http::ResponseWriter&,
                                                                           http::Request&),
                                     const std::string& comment_id, const std::string& body,
                                     const std::string& user = "", const std::string& query = "") {
    http::Request r;
    r.body = body;
    r.raw_query = query;
    // A copy, so that changing the user for one call leaves the fixture's identity as it was for
    // the next.
    auto id = std::make_shared<RequestIdentity>(*f.identity);
    // Only the user changes and the workspace stays the same. A 404 for the other user therefore
    // comes from authorship, not from a foreign workspace.
    if (!user.empty()) id->user_id = user;
    r.context = WithRequestIdentity(base::Context::Background(), id);
    r.SetPathValue("workspaceId", f.ws);
    // List, Create and SendMany address no single comment and are called with an empty id, which
    // leaves this path value unset.
    if (!comment_id.empty()) r.SetPathValue("commentId", comment_id);
    http::RecordingResponseWriter w;
    handler->Handler(method)(w, r);
    return w;
  }

  // The order of these members matters: `starter` is built with a reference to `f`, and `handler`
  // takes both the store of `f` and `starter`. Members are built from top to bottom, so `f` must
  // stay first.
  TurnRoutesFixture f;
  std::shared_ptr<FixtureTurnStarter> starter;
  std::shared_ptr<ReviewCommentsHandler> handler;
};

// A body without an "error" member comes back whole in angle brackets. It then matches no expected
// message, and the failed check prints what was really answered.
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
  // An empty list is still an array, not null, and the answer is a success: the user learns
  // nothing about comments of others.
  EXPECT_EQ(list.body(), "{\"comments\":[]}\n");
  // Read back from the store, because a 404 alone would not show that Update left the body
  // untouched.
  EXPECT_EQ(s.f.store->GetReviewComment(s.f.ctx, s.f.ws, c.id)->body, "mine");
  EXPECT_EQ(s.starter->starts, 0);
}

TEST(ReviewCommentsTest, SendRequestsAreChecked) {
  CommentsFixture s;
  ReviewComment a = s.Add("a");
  ReviewComment b = s.Add("b");
  using H = ReviewCommentsHandler;
  // The loop runs from 0 to 100 inclusive and so makes 101 ids, one over the limit. None of them
  // exists, yet the answer is 400 and not 404: the count is checked before any comment is looked
  // up.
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
  // The cases also fix the order of the checks. An unknown comment without a delivery chat answers
  // 404, so comments are loaded before the chat is required. Blank ids are dropped first, so a
  // list of blanks counts as no ids. SendOne takes an empty body as one without members, but a
  // JSON array is refused.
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
  // Puts a second workspace into the same database before the cases run. Its chat then exists, and
  // the 404 for chat_b comes from the workspace check and not from a missing row.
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
  // Only the first comment has a delivery chat of its own. The chat named in the request body
  // serves both, so the second needs none.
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
  // The sent comments carry the id of the turn that delivered them, the same id as the answer
  // itself.
  EXPECT_EQ((*answer)["comments"][0]["sent_turn_id"], turn_id);
  ASSERT_EQ(s.starter->prompts.size(), 1u);
  EXPECT_EQ(s.starter->prompts[0].rfind("Please address the following review comments:", 0), 0u);

  // While the turn runs the chat is busy.
  auto busy = s.Call(&H::SendMany, "", body);
  // The check for an active turn comes before the key is considered, so even an identical send is
  // refused while its own turn runs.
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(ErrorOf(busy), "delivery thread is active");

  // Afterwards the same content is the same key: no second turn.
  ASSERT_TRUE(s.f.runtime->CompleteTurn(s.f.ctx, turn_id));
  auto again = s.Call(&H::SendMany, "", body);
  // Comments already marked as sent are accepted again. Same chat, ids and prompt give the same
  // key, so the durable start returns the earlier turn id and `starts` stays at 1.
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ((*base::ParseJSON(again.body()))["turn_id"], turn_id);
  EXPECT_EQ(s.starter->starts, 1);

  // Another order is another prompt and so a new turn; SendOne with no body
  // goes to the comment's own delivery chat.
  auto one = s.Call(&H::SendOne, a.id, "");
  // The chat is idle here, since the repeated send started nothing. Comment `a` alone has other
  // ids and another prompt than the pair, hence a new key, and having been sent before does not
  // hold it back.
  ASSERT_EQ(one.status(), 200) << one.body();
  EXPECT_NE((*base::ParseJSON(one.body()))["turn_id"], turn_id);
  EXPECT_EQ(s.starter->starts, 2);
}

TEST(ReviewCommentsTest, SteeringClaimsRaceAndHoldComments) {
  CommentsFixture s;
  ReviewComment c = s.Add("steer me", s.f.chat);
  // Opened on the fixture's own database, so the handler sees the claims made here.
  ReviewCommentSteeringStore* steering = SQLiteStorePorts(*s.f.sqlite).review_comment_steering;
  ASSERT_NE(steering, nullptr);

  // Two attempts at once: exactly one claim holds.
  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  for (const char* key : {"key-a", "key-b"}) {
    // `key` is captured by value because the loop variable is gone by the time a thread may run.
    // Everything else is shared by reference, which holds because all threads are joined before
    // the test goes on.
    racers.emplace_back([&, key] {
      if (steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, key, {c})) ++won;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won, 1);
  // Either thread may win, so the winner is read from the comment itself: a claim that holds
  // leaves its key there. The steps below work with whichever key that was.
  std::string holder = *s.f.store->GetReviewComment(s.f.ctx, s.f.ws, c.id)->send_idempotency_key;
  std::string loser = holder == "key-a" ? "key-b" : "key-a";
  auto refused = steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, loser, {c});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "review comment changed or already has a delivery");
  // Claiming again with the key that already holds the comment succeeds, so one attempt may repeat
  // its claim. Only a different key is refused.
  EXPECT_TRUE(steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, holder, {c}));

  // Held by an unsettled attempt: not sendable as a turn.
  auto held = s.Call(&ReviewCommentsHandler::SendOne, c.id, "");
  EXPECT_EQ(held.status(), 409);
  EXPECT_EQ(ErrorOf(held), ErrReviewCommentUnconfirmedSteering.message());

  // Not consumed: released, and the other attempt may claim it.
  ReviewCommentsSentRecord record{.delivery_chat_id = s.f.chat, .send_idempotency_key = holder};
  // The last argument tells whether the agent took the comments in. With false the claim is
  // lifted, and the returned list of retained ids is empty.
  auto released = steering->SettleReviewCommentDelivery(s.f.ctx, s.f.ws, {c}, record, false);
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->empty());
  ASSERT_TRUE(steering->ClaimReviewCommentDelivery(s.f.ctx, s.f.ws, loser, {c}));

  // Injected after an edit of the body: the comment stays queued, retained.
  ASSERT_TRUE(s.f.store->UpdateReviewComment(s.f.ctx, s.f.ws, c.id, {.body = "edited"}));
  // The settling record must carry the key of the current claim, and after the release above that
  // is the other attempt's key.
  record.send_idempotency_key = loser;
  // `c` is the copy taken before the edit: it says "steer me" while the store says "edited". The
  // agent got the old text, so marking the comment as sent would lose the new one. It stays queued
  // instead, and its id is returned as retained.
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
  // Stores the answer under turn_saved in the fixture's chat, chat_a in the requests below. A live
  // quote knows only its turn, and Create has to find this message through it.
  ASSERT_TRUE(s.f.store->AddMessage(s.f.ctx, s.f.chat,
                                    {.id = "msg_answer",
                                     .turn_id = "turn_saved",
                                     .role = "assistant",
                                     .content = "the answer",
                                     .provider_type = "acp",
                                     .provider_name = "agent"}));
  // `members` is pasted in after a comma, so it must hold at least one JSON member and must not
  // end with a comma.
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
  // The status tells the client what to do: 409 means the chat is known but the turn has no stored
  // answer, so the same request may work later. 400 means the quote is badly formed, 404 that its
  // chat was not found.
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
  // The blanks around the turn id are trimmed before the lookup, or no stored turn would match.
  auto ok = quote(R"("chat_id":"chat_a","quote_turn_id":" turn_saved ","quote_text":"the answer",)"
                  R"("quote_part_index":0,"user_id":"someone")");
  ASSERT_EQ(ok.status(), 201) << ok.body();
  auto c = base::ParseJSON(ok.body());
  EXPECT_EQ((*c)["quote_message_id"], "msg_answer");
  EXPECT_EQ((*c)["user_id"], s.f.user);  // never read from the body
  // The turn id serves only to find the message. The comment keeps quote_message_id in its place.
  EXPECT_FALSE(c->contains("quote_turn_id"));
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

// A body whose kinds fall outside their sets, that misses the artifact of an
// artifact comment or names one that does not exist, or whose texts pass
// their limits is the caller's mistake: 400 naming the field, nothing
// stored. The table's own checks would otherwise answer 500 with their text.
TEST(ReviewCommentsTest, FaultyBodiesAreRefusedNamingTheField) {
  CommentsFixture s;
  using H = ReviewCommentsHandler;
  // Starts from a body that is accepted and lets `extra` replace or add members, so a refusal
  // comes from the members a case changes. A nullptr becomes JSON null, which is how a case takes
  // chat_id away.
  auto body = [&](nlohmann::json extra) {
    nlohmann::json j = {{"scope_kind", "chat"},
                        {"chat_id", s.f.chat},
                        {"source_kind", "code_line"},
                        {"body", "fix"}};
    j.update(extra);
    return j.dump();
  };
  const std::string over(100001, 'x');
  // Each of these characters takes two bytes in UTF-8. 100,001 of them are over the limit, while
  // the 100,000 below take 200,000 bytes and must pass: texts are measured in characters. Paths
  // and ids are measured in bytes.
  std::string over_multibyte;
  for (int i = 0; i < 100001; ++i) over_multibyte += "\xc3\xa9";
  std::string at_limit_multibyte;
  for (int i = 0; i < 100000; ++i) at_limit_multibyte += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for created
  };
  // A missing artifact id and one that names no artifact fail differently. The first is told the
  // field, the second passes that check and gets the general "invalid review comment".
  const Case cases[] = {
      {"scope kind", body({{"scope_kind", "room"}}),
       "scope_kind must be one of chat, project, artifact"},
      {"source kind", body({{"source_kind", "gossip"}}),
       "source_kind must be one of git_diff, markdown_block, code_line, artifact_field, "
       "agent_message_quote, agent_annotation"},
      {"side", body({{"side", "up"}}), "side must be left or right"},
      {"author type", body({{"author_type", "robot"}}), "author_type must be user or agent"},
      {"artifact scope without artifact", body({{"scope_kind", "artifact"}, {"chat_id", nullptr}}),
       "artifact_id is required for an artifact comment"},
      {"artifact field without artifact", body({{"source_kind", "artifact_field"}}),
       "artifact_id is required for an artifact comment"},
      {"artifact that does not exist",
       body({{"scope_kind", "artifact"}, {"artifact_id", "art_nope"}}), "invalid review comment"},
      {"body past the limit", body({{"body", over}}), "body must be 100000 characters or fewer"},
      {"multi-byte body past the limit", body({{"body", over_multibyte}}),
       "body must be 100000 characters or fewer"},
      {"multi-byte body at the limit", body({{"body", at_limit_multibyte}}), ""},
      {"excerpt past the limit", body({{"excerpt", over}}),
       "excerpt must be 100000 characters or fewer"},
      {"quote past the limit", body({{"quote_text", over}}),
       "quote_text must be 100000 characters or fewer"},
      {"path past the limit", body({{"path", std::string(4097, 'p')}}),
       "path must be 4096 bytes or fewer"},
      {"field path past the limit", body({{"artifact_field_path", std::string(4097, 'p')}}),
       "artifact_field_path must be 4096 bytes or fewer"},
      {"long chat id", body({{"chat_id", std::string(257, 'c')}}),
       "chat_id must be 256 bytes or fewer"},
      {"long hash", body({{"content_hash", std::string(257, 'h')}}),
       "content_hash must be 256 bytes or fewer"},
      {"long project id", body({{"project_id", std::string(257, 'p')}}),
       "project_id must be 256 bytes or fewer"},
  };
  size_t created = 0;
  for (const Case& c : cases) {
    auto w = s.Call(&H::Create, "", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(w.status(), 201) << c.name << " " << w.body().substr(0, 200);
      ++created;
      continue;
    }
    EXPECT_EQ(w.status(), 400) << c.name << " " << w.body().substr(0, 200);
    EXPECT_EQ(ErrorOf(w), c.error) << c.name;
  }
  // Lists the workspace without a user filter. Its size must equal the number of accepted bodies,
  // here 1, so a refused body that still left a row would show.
  auto listed = s.f.store->ListReviewComments(s.f.ctx, s.f.ws, {});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), created);

  // An edit is held to the same limit.
  ReviewComment c = s.Add("short");
  auto w = s.Call(&H::Update, c.id, nlohmann::json{{"body", over}}.dump());
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(ErrorOf(w), "body must be 100000 characters or fewer");
  EXPECT_EQ(s.f.store->GetReviewComment(s.f.ctx, s.f.ws, c.id)->body, "short");
}

// The list comes a page at a time, newest first: `limit` (50 unless asked,
// 1 to 100) comments and a cursor to the next page while there is one.
// Following the cursors yields every comment once, in the list's order,
// also when comments share their update time.
TEST(ReviewCommentsTest, ListIsPagedWithACursor) {
  CommentsFixture s;
  using H = ReviewCommentsHandler;
  std::vector<std::string> made;
  for (int i = 0; i < 7; ++i) made.push_back(s.Add("c" + std::to_string(i)).id);
  // The unpaged list from the store is the reference for the order, so the paged result is
  // compared with that and not with the order of creation.
  auto all = s.f.store->ListReviewComments(s.f.ctx, s.f.ws, {.user_id = s.f.user});
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const ReviewComment& c : *all) order.push_back(c.id);
  ASSERT_EQ(order.size(), 7u);

  std::vector<std::string> paged;
  std::string cursor;
  int pages = 0;
  do {
    auto w = s.Call(&H::List, "", "", "", "limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(w.status(), 200) << w.body();
    auto j = base::ParseJSON(w.body());
    ASSERT_TRUE(j);
    EXPECT_LE((*j)["comments"].size(), 3u);
    for (const auto& c : (*j)["comments"]) paged.push_back(c["id"]);
    // The last page has no next_cursor member. The default "" then ends the loop.
    cursor = j->value("next_cursor", "");
    // Stops the test if the cursor keeps leading to the same page, which would otherwise loop
    // forever. Seven comments at three a page need 3 pages: 3, 3 and 1.
    ASSERT_LT(++pages, 5) << "the cursor does not advance";
  } while (!cursor.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(paged, order);

  // Without a limit: one page of at most 50, and no cursor for 7 comments.
  auto first = base::ParseJSON(s.Call(&H::List, "", "").body());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["comments"].size(), 7u);
  EXPECT_FALSE(first->contains("next_cursor"));
  // Brings the total to 51, one more than the default page, which is the smallest number that
  // fills the page and still needs a cursor.
  for (int i = 7; i < 51; ++i) s.Add("c" + std::to_string(i));
  auto full = base::ParseJSON(s.Call(&H::List, "", "").body());
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["comments"].size(), 50u);
  EXPECT_TRUE(full->contains("next_cursor"));

  // Limits outside the range are refused, not moved to the nearest allowed value. The last number
  // does not fit in 32 bits and must not wrap round into the range.
  for (const char* q : {"limit=0", "limit=101", "limit=-1", "limit=ten", "limit=99999999999"}) {
    auto w = s.Call(&H::List, "", "", "", q);
    EXPECT_EQ(w.status(), 400) << q;
    EXPECT_EQ(ErrorOf(w), "limit must be between 1 and 100") << q;
  }
  // A cursor that cannot be used is an error. Falling back to the first page would make a client
  // that follows cursors read the same comments again.
  for (const char* q : {"cursor=%21%21", "cursor=YQ", "cursor=eHx5fHo"}) {
    auto w = s.Call(&H::List, "", "", "", q);
    EXPECT_EQ(w.status(), 400) << q;
    EXPECT_EQ(ErrorOf(w), "invalid cursor") << q;
  }
}

// Large comments end a page before its limit: the texts of one answer stay
// near 4 MiB, and the cursor still leads through every comment.
TEST(ReviewCommentsTest, PagesOfLargeCommentsEndAtTheirTextBudget) {
  CommentsFixture s;
  using H = ReviewCommentsHandler;
  // 60 bodies of this size make about 5.4 MB, more than one answer may carry. The number added to
  // each keeps the bodies apart.
  const std::string big(90000, 'b');
  for (int i = 0; i < 60; ++i) s.Add(big + std::to_string(i));
  size_t total = 0;
  std::vector<size_t> sizes;
  std::string cursor;
  for (int page = 0; page < 5; ++page) {
    auto w = s.Call(&H::List, "", "", "", cursor.empty() ? "" : "cursor=" + cursor);
    ASSERT_EQ(w.status(), 200);
    // The comment that crosses the budget is still part of the page, so an answer may pass 4 MiB
    // by about one body. The 200,000 bytes leave room for that and for the JSON around the texts.
    EXPECT_LT(w.body().size(), (4u << 20) + 200000u);
    auto j = base::ParseJSON(w.body());
    ASSERT_TRUE(j);
    sizes.push_back((*j)["comments"].size());
    total += (*j)["comments"].size();
    cursor = j->value("next_cursor", "");
    if (cursor.empty()) break;
  }
  // 47 comments of 90,000 bytes are the first to reach 4 MiB.
  ASSERT_FALSE(sizes.empty());
  // 46 bodies of 90,002 bytes are 4,140,092 bytes, still below 4,194,304, and the 47th takes the
  // sum to 4,230,094. The page thus ends before the default limit of 50, and the other 13 comments
  // follow on the next.
  EXPECT_EQ(sizes[0], 47u);
  EXPECT_EQ(total, 60u);
  // The loop also ends after five pages, so an empty cursor shows that the list was read to its
  // end.
  EXPECT_TRUE(cursor.empty());
}

}  // namespace
}  // namespace velmora::api
