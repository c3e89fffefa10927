/*
 * Drives the steer route end to end, from a built request through SteerTurnHandler to a scripted
 * runner and a SQLite-backed store, and checks the HTTP answer against the stored rows and the
 * number of runner calls. The wording of the steering text picks the runner's outcome, so a test
 * controls a case by its prompt or, for review comments, by the comment's body. A request runs on
 * the thread that calls Steer, while a second thread owned by SteerFixture plays the running turn
 * and works off the transcript owner's request queue. That thread has to be running while a
 * request is in progress, and it is joined before the fixture's members are destroyed.
 */
#include "api/turns/steer_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/turns/turn_routes_testing.h"
#include "base/hash.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using testing::TurnRoutesFixture;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The runner end of one chat: a steerable session snapshot while the turn
// runs, and "turn/steer" receipts whose outcome the steering text names
// ("injected" unless it says "not_consumed", "uncertain", "other_attempt" or
// "fail").
class SteerRunner final : public execprovider::testing::ScriptedConn {
 public:
  // Answers the two methods that steering uses here and leaves the others to ScriptedConn.
  // Keywords are matched as substrings, because text built from review comments carries the
  // comment's body behind a heading.
  base::Result<execprovider::Json> Call(const base::Context& ctx, std::string_view method,
                                        const execprovider::Json& params) override {
    if (method == "session/state/get") {
      std::lock_guard l(mu);
      // The snapshot names the fixture's acp turn and the process id "proc", the same values the
      // tests send. It stays "active" and "available" even after the turn has been completed in
      // the store.
      return Json{
          {"chat_id", params.value("chat_id", "")},
          {"active", true},
          {"steering", {{"available", true}, {"turn_id", turn_id}, {"process_id", "proc"}}}};
    }
    if (method != "turn/steer") return ScriptedConn::Call(ctx, method, params);
    // Counted before the wait and before the failure below, so the counter shows calls that
    // reached the runner, not calls that succeeded. OneAttemptAtATimePerTurn relies on this to see
    // that a held call has arrived.
    ++steers;
    std::string prompt = params.value("prompt", "");
    // Blocks the calling request until the test fulfils `release`; after that, later waits return
    // at once.
    if (prompt.find("hold") != std::string::npos) held.wait();
    if (prompt.find("fail") != std::string::npos) {
      return base::Fail(base::Error::New("runner connection lost"));
    }
    // The receipt echoes the request's own parameters, attempt id included, without the text. That
    // echo lets the "other_attempt" case differ from a normal receipt in a single field.
    execprovider::Json receipt = params;
    receipt.erase("prompt");
    receipt["outcome"] = "injected";
    // A reason is set only for these two outcomes, so an "injected" receipt carries none and the
    // answer's reason is expected to be empty.
    for (const char* o : {"not_consumed", "uncertain"}) {
      if (prompt.find(o) != std::string::npos) {
        receipt["outcome"] = o;
        receipt["reason"] = "agent_busy";
      }
    }
    // The outcome stays "injected" but belongs to a different attempt; the route is expected to
    // report "uncertain" rather than trust it.
    if (prompt.find("other_attempt") != std::string::npos) receipt["attempt_id"] = "someone-else";
    return receipt;
  }
  // Written once by the fixture's constructor, before a request can read it.
  std::string turn_id;
  // Atomic because a test polls it while another thread is inside Call.
  std::atomic<int> steers{0};
  std::promise<void> release;
  // Initialised from `release`, so it must stay declared after it. get_future may be called only
  // once per promise; the shared future lets several calls wait on the same release.
  std::shared_future<void> held = release.get_future().share();
};

// Wires one running acp turn, its transcript owner and the handler around the same store.
// Construction order matters: the turn must exist before the runner and the owner can refer to it,
// and the loop thread starts only once the owner is set.
struct SteerFixture {
  SteerFixture() {
    runner = std::make_shared<SteerRunner>();
    // The name "local" must match the runner_id that resolve_target returns below, since the
    // provider resolves only this one.
    exec = std::make_shared<execprovider::Local>(
        execprovider::testing::ResolveOnly({{"local", runner}}));
    turn = StartTurn("acp");
    runner->turn_id = turn->id;
    owner = NewSteeringTranscriptOwner(
        {.turn = {.turn = turn,
                  .chat_id = f.chat,
                  .assistant_message_id = "msg_asst_1",
                  .accumulator = [this]() -> MessageAccumulator& { return acc; },
                  .projector = &projector,
                  .snapshot =
                      [this] {
                        return Message{.id = "msg_asst_1",
                                       .turn_id = turn->id,
                                       .role = "assistant",
                                       .content = acc.Content(),
                                       .provider_type = "acp",
                                       .provider_name = "agent",
                                       .created_at = Time(turn->started_at)};
                      }},
         .port = SQLiteStorePorts(*f.sqlite).steering_transcript,
         .settle_wait = 100ms});
    // Attaches the owner to the turn object held by the turn manager, which is how a request finds
    // the transcript to claim in.
    turn->setSteeringTranscript(owner);
    // The turn's dispatch loop: runs steering requests between runner events.
    loop = std::thread([this] {
      // Polls instead of blocking so that `stop` is noticed within about a millisecond. The
      // owner's jobs and finish() run on this one thread, so they cannot overlap each other.
      while (!stop) {
        if (auto job = owner->requests()->TryTake()) {
          (*job)();
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
      owner->finish();
    });
    handler = std::make_shared<SteerTurnHandler>(SteerTurnHandlerOptions{
        .store = f.store,
        .authorizer = f.authorizer,
        .turns = f.turns,
        .exec_provider = exec,
        .steering = exec,
        .steering_transcript = SQLiteStorePorts(*f.sqlite).steering_transcript,
        .review_comments = SQLiteStorePorts(*f.sqlite).review_comment_steering,
        .runtime_turns = SQLiteStorePorts(*f.sqlite).runtime_turns,
        .commands = f.commands,
        .resolve_target =
            [](const base::Context&, const std::string& account, const std::string& ws,
               const std::string& chat,
               const TurnSessionScope*) -> base::Result<execprovider::ExecutionTarget> {
          return execprovider::ExecutionTarget{
              .account_id = account, .runner_id = "local", .workspace_id = ws, .chat_id = chat};
        }});
  }
  // The loop uses `this`, so it has to end before the members go; destroying a std::thread that is
  // still joinable would also terminate the process.
  ~SteerFixture() {
    stop = true;
    if (loop.joinable()) loop.join();
  }

  // Starts a turn in the fixture's chat unless another is named, and returns the live object from
  // the turn manager rather than the runtime's reference.
  std::shared_ptr<ChatTurn> StartTurn(const std::string& family, const std::string& chat = "") {
    auto ref = f.runtime->StartTurn(f.ctx, {.account_id = f.account,
                                            .workspace_id = f.ws,
                                            .chat_id = chat.empty() ? f.chat : chat,
                                            .route = {.family = family, .provider_id = "agent"}});
    EXPECT_TRUE(ref) << ref.error().message();
    return f.turns->GetTurn(ref->turn_id);
  }

  // Calls the handler synchronously and returns what it wrote. Empty ids stand for the fixture's
  // own turn and chat, so passing only `chat` pairs another chat with the fixture's turn. An
  // anonymous request gets a context without an identity.
  http::RecordingResponseWriter Steer(const std::string& body, const std::string& turn_id = "",
                                      const std::string& chat = "", bool anonymous = false) {
    http::Request r;
    r.body = body;
    r.context = anonymous ? base::Context::Background()
                          : WithRequestIdentity(base::Context::Background(), f.identity);
    r.SetPathValue("id", chat.empty() ? f.chat : chat);
    r.SetPathValue("turn_id", turn_id.empty() ? turn->id : turn_id);
    http::RecordingResponseWriter w;
    handler->Handler()(w, r);
    return w;
  }
  std::string Q(std::string_view sql, const std::string& arg) { return f.QueryText(sql, {arg}); }

  TurnRoutesFixture f;
  std::shared_ptr<SteerRunner> runner;
  std::shared_ptr<execprovider::Local> exec;
  std::shared_ptr<ChatTurn> turn;
  MessageAccumulator acc;
  RuntimeEventProjector projector{.turns = f.turns, .workspaces = f.hub};
  std::shared_ptr<DurableSteeringTranscriptOwner> owner;
  std::shared_ptr<SteerTurnHandler> handler;
  std::atomic<bool> stop{false};
  std::thread loop;
};

// A body that does not parse is wrapped in an object, so value() and [] still work on it and the
// raw text is kept under "unparsed".
Json Answer(const http::RecordingResponseWriter& w) {
  auto j = base::ParseJSON(w.body());
  return j ? *j : Json{{"unparsed", w.body()}};
}

TEST(SteerTurnRouteTest, RequestChecks) {
  SteerFixture s;
  const std::string fields = "steering requires a prompt, process_id and idempotency_key";
  std::string many =
      R"({"prompt":"p","process_id":"proc","idempotency_key":"k","review_comment_ids":[)";
  // Builds "0","1",...,"100": the bounds are inclusive, which gives 101 ids, one more than the 100
  // the error message allows. The comma is written before each id except the first.
  for (int i = 0; i <= 100; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // Missing, malformed and oversized fields share one message, while JSON that does not fit the
  // request's shape gets another. The long prompt is 1048577 bytes, one over 1 MiB.
  const Case cases[] = {
      {"white-space prompt", R"({"prompt":"  \n","process_id":"proc","idempotency_key":"k"})", 400,
       fields},
      {"process id of 257 bytes",
       R"({"prompt":"p","process_id":")" + std::string(257, 'p') + R"(","idempotency_key":"k"})",
       400, fields},
      {"key with a trailing space", R"({"prompt":"p","process_id":"proc","idempotency_key":"k "})",
       400, fields},
      {"no key", R"({"prompt":"p","process_id":"proc"})", 400, fields},
      {"prompt over 1 MiB",
       R"({"prompt":")" + std::string((1 << 20) + 1, 'x') +
           R"(","process_id":"proc","idempotency_key":"k"})",
       400, fields},
      {"unknown member", R"({"prompt":"p","process_id":"proc","idempotency_key":"k","x":1})", 400,
       "invalid steering request"},
      {"two objects", R"({"prompt":"p","process_id":"proc","idempotency_key":"k"}{})", 400,
       "invalid steering request"},
      {"not an object", "[]", 400, "invalid steering request"},
      {"prompt of the wrong type", R"({"prompt":1,"process_id":"proc","idempotency_key":"k"})", 400,
       "invalid steering request"},
      {"only blank comment ids",
       R"({"prompt":"p","process_id":"proc","idempotency_key":"k","review_comment_ids":[" "]})",
       400, "select between 1 and 100 comments"},
      {"101 comment ids", many, 400, "select between 1 and 100 comments"},
      {"unknown comment",
       R"({"prompt":"p","process_id":"proc","idempotency_key":"k","review_comment_ids":["nope"]})",
       404, "review comment not found"},
  };
  for (const Case& c : cases) {
    auto w = s.Steer(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(Answer(w).value("error", ""), c.error) << c.name;
  }
  auto anonymous =
      s.Steer(R"({"prompt":"p","process_id":"proc","idempotency_key":"k"})", "", "", true);
  EXPECT_EQ(anonymous.status(), 401);
  // Covers the anonymous request and the unknown comment too: a refused request neither reaches
  // the runner nor leaves a command row, so its key is not used up.
  EXPECT_EQ(s.runner->steers, 0);
  EXPECT_EQ(
      s.Q("SELECT count(*) FROM runtime_commands WHERE command_type = ?", "thread.turn.steer"),
      "0");
}

TEST(SteerTurnRouteTest, OutcomesFollowTheRunnersReceipt) {
  SteerFixture s;
  struct Case {
    std::string prompt;
    std::string outcome;
    std::string reason;
    std::string phase;
  };
  const Case cases[] = {
      {"also update the README", "injected", "", "delivered"},
      {"not_consumed please", "not_consumed", "agent_busy", "not_consumed"},
      {"uncertain please", "uncertain", "agent_busy", "uncertain"},
      {"other_attempt", "uncertain", "delivery_unconfirmed", "uncertain"},
      {"fail", "uncertain", "delivery_unconfirmed", "uncertain"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    // Each case needs its own key, since a repeated key would return the earlier stored answer
    // instead of steering.
    std::string key = "key-" + std::to_string(n++);
    auto w = s.Steer(
        Json{{"prompt", c.prompt}, {"process_id", "proc"}, {"idempotency_key", key}}.dump());
    ASSERT_EQ(w.status(), 200) << w.body();
    Json a = Answer(w);
    EXPECT_EQ(a["outcome"], c.outcome);
    EXPECT_EQ(a.value("reason", ""), c.reason);
    EXPECT_EQ(a["attempt_id"], key);
    EXPECT_EQ(a["steering"]["phase"], c.phase);
    // The command id is generated, so it is read from the answer; the steering part and the user
    // message both derive their id from it, as "msg_steer_" plus the command id.
    std::string cmd = a["runtime_command_id"];
    EXPECT_EQ(a["steering"]["id"], "msg_steer_" + cmd);
    // Only text confirmed as injected becomes a user message.
    EXPECT_EQ(a.contains("message"), c.outcome == "injected");
    if (c.outcome == "injected") {
      EXPECT_EQ(a["message"]["id"], "msg_steer_" + cmd);
      EXPECT_EQ(a["message"]["role"], "user");
      EXPECT_EQ(a["message"]["provider_type"], "acp");
      EXPECT_EQ(s.Q("SELECT content FROM messages WHERE id = ?", "msg_steer_" + cmd), c.prompt);
    }
    // "completed" means that the attempt has a final answer, not that the text arrived: uncertain
    // and failed deliveries end here as well.
    EXPECT_EQ(s.Q("SELECT status FROM runtime_commands WHERE id = ?", cmd), "completed");
    // Compared as parsed JSON, so member order and spacing do not matter.
    EXPECT_EQ(*base::ParseJSON(s.Q("SELECT result FROM runtime_commands WHERE id = ?", cmd)), a);
  }
  // All five cases reached the runner, the failing one included, so an uncertain attempt does not
  // block the next one on the same turn.
  EXPECT_EQ(s.runner->steers, 5);
  std::string parts = s.Q("SELECT tool_calls FROM messages WHERE id = ?", "msg_asst_1");
  EXPECT_NE(parts.find(R"("phase":"delivered")"), std::string::npos) << parts;
}

TEST(SteerTurnRouteTest, RepeatedKeys) {
  SteerFixture s;
  const std::string body =
      Json{{"prompt", "once"}, {"process_id", "proc"}, {"idempotency_key", "k1"}}.dump();
  auto first = s.Steer(body);
  ASSERT_EQ(first.status(), 200);
  ASSERT_EQ(Answer(first)["outcome"], "injected");

  // A command cut off before its answer: created and left running.
  actordomain::Actor actor = ActorFromContext(s.f.ctx).first;
  // Describes the same attempt as the "k-cut" request below: same turn, same process and the hash
  // of the prompt "cut". A different prompt under a used key is answered with 409, as the "another
  // prompt" case shows.
  std::string payload = base::DumpJSON(nlohmann::ordered_json{
      {"turn_id", s.turn->id}, {"process_id", "proc"}, {"prompt_sha256", base::Sha256Hex("cut")}});
  auto cut = s.f.commands->createScopedRuntimeTurnCommand(s.f.ctx, s.f.ws, s.f.chat, s.f.chat,
                                                          {.actor = actor,
                                                           .command_type = "thread.turn.steer",
                                                           .idempotency_key = "k-cut",
                                                           .payload = payload});
  ASSERT_TRUE(cut && *cut);
  // Moves the command through "claimed" to "running" and stops there, so it exists without a
  // result to replay.
  ASSERT_TRUE(s.f.commands->transitionRuntimeCommand(s.f.ctx, &**cut, "claimed", "c", actor, {}));
  ASSERT_TRUE(s.f.commands->transitionRuntimeCommand(s.f.ctx, &**cut, "running", "r", actor, {}));

  struct Case {
    const char* name;
    std::string body;
    std::string chat;
    int status;
    std::string error;
    std::string reason;
  };
  const Case cases[] = {
      {"the same request", body, "", 200, "", ""},
      {"another prompt",
       Json{{"prompt", "twice"}, {"process_id", "proc"}, {"idempotency_key", "k1"}}.dump(), "", 409,
       "idempotency key belongs to a different steering request", ""},
      {"another chat", body, s.f.other_chat, 409, "idempotency key belongs to another command", ""},
      {"an attempt in flight",
       Json{{"prompt", "cut"}, {"process_id", "proc"}, {"idempotency_key", "k-cut"}}.dump(), "",
       200, "", "attempt_pending_or_unconfirmed"},
  };
  for (const Case& c : cases) {
    auto w = s.Steer(c.body, "", c.chat);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    Json a = Answer(w);
    EXPECT_EQ(a.value("error", ""), c.error) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(a.value("reason", ""), c.reason) << c.name;
    }
  }
  // The stored answer comes back whole, message included, with one runner call.
  EXPECT_EQ(s.Steer(body).body(), first.body());
  // Neither the conflicts nor the attempt in flight called the runner; the single call is the one
  // made by `first`.
  EXPECT_EQ(s.runner->steers, 1);
}

TEST(SteerTurnRouteTest, OneAttemptAtATimePerTurn) {
  SteerFixture s;
  http::RecordingResponseWriter first;
  // The held call blocks its caller, so the first attempt needs a thread of its own while the test
  // sends the second.
  std::thread a([&] {
    first = s.Steer(R"({"prompt":"hold this","process_id":"proc","idempotency_key":"k-a"})");
  });
  // The first attempt is claimed and waits on the runner.
  ASSERT_TRUE(base::testing::Eventually([&] { return s.runner->steers == 1; }));
  auto second = s.Steer(R"({"prompt":"and this","process_id":"proc","idempotency_key":"k-b"})");
  // Must come after the second answer, or the two attempts might not overlap, and before join,
  // which would otherwise wait forever.
  s.runner->release.set_value();
  a.join();
  EXPECT_EQ(Answer(second)["outcome"], "not_consumed");
  EXPECT_EQ(Answer(second)["reason"], "steering_claim_failed");
  EXPECT_EQ(Answer(first)["outcome"], "injected");
  EXPECT_EQ(s.runner->steers, 1);
}

TEST(SteerTurnRouteTest, TurnsThatCannotBeSteered) {
  SteerFixture s;
  auto llm = s.StartTurn("llm", s.f.other_chat);
  auto direct = s.Steer(R"({"prompt":"p","process_id":"proc","idempotency_key":"k-llm"})", llm->id,
                        s.f.other_chat);
  ASSERT_EQ(direct.status(), 200);
  EXPECT_EQ(Answer(direct)["outcome"], "not_consumed");
  EXPECT_EQ(Answer(direct)["reason"], "active_turn_changed");
  // The attempt ended before a transcript claim, so there is no steering part to return, yet its
  // command is still completed.
  EXPECT_FALSE(Answer(direct).contains("steering"));
  EXPECT_EQ(
      s.Q("SELECT status FROM runtime_commands WHERE id = ?", Answer(direct)["runtime_command_id"]),
      "completed");

  // The runner's snapshot still offers this turn, so the refusal has to come from the turn's own
  // completed state.
  ASSERT_TRUE(s.f.runtime->CompleteTurn(s.f.ctx, s.turn->id));
  auto finished = s.Steer(R"({"prompt":"p","process_id":"proc","idempotency_key":"k-done"})");
  EXPECT_EQ(Answer(finished)["reason"], "active_turn_changed");
  EXPECT_EQ(s.runner->steers, 0);
}

TEST(SteerTurnRouteTest, ReviewCommentsSettleWithTheOutcome) {
  SteerFixture s;
  struct Case {
    std::string body;  // the comment's body names the runner's outcome
    std::string status;
    bool claimed;
  };
  const Case cases[] = {
      {"looks wrong", "sent", false},
      {"not_consumed here", "queued", false},
      {"uncertain here", "queued", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto comment = s.f.store->CreateReviewComment(s.f.ctx, s.f.ws,
                                                  {.user_id = s.f.user,
                                                   .scope_kind = "chat",
                                                   .chat_id = s.f.chat,
                                                   .source_kind = "code_line",
                                                   .path = "a.cc",
                                                   .body = c.body});
    ASSERT_TRUE(comment);
    std::string key = "ck-" + std::to_string(n++);
    // The text sent is built from the comment, not from "ignored"; otherwise the runner would
    // report "injected" in all three cases. The second id is the same one with a leading space,
    // and the request is still accepted.
    auto w = s.Steer(Json{{"prompt", "ignored"},
                          {"process_id", "proc"},
                          {"idempotency_key", key},
                          {"review_comment_ids", {comment->id, " " + comment->id}}}
                         .dump());
    ASSERT_EQ(w.status(), 200) << w.body();
    auto after = s.f.store->GetReviewComment(s.f.ctx, s.f.ws, comment->id);
    EXPECT_EQ(after->status, c.status);
    // The key marks a claim. It is released after "not_consumed", so the comment can be sent
    // again, but kept after "uncertain", where the text may already have arrived.
    EXPECT_EQ(after->send_idempotency_key.has_value(), c.claimed || c.status == "sent");
    if (c.status == "sent") {
      EXPECT_EQ(after->sent_turn_id, s.turn->id);
      // rfind with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(Answer(w)["steering"]["content"].get<std::string>().rfind(
                    "Please address the following review comments:", 0),
                0u);
    }
  }
  // Another user's comment is not found, and never steered.
  auto theirs = s.f.store->CreateReviewComment(s.f.ctx, s.f.ws,
                                               {.user_id = "user_other",
                                                .scope_kind = "chat",
                                                .chat_id = s.f.chat,
                                                .source_kind = "code_line",
                                                .body = "x"});
  ASSERT_TRUE(theirs);
  auto w = s.Steer(Json{
      {"prompt", "p"},
      {"process_id", "proc"},
      {"idempotency_key", "ck-theirs"},
      {"review_comment_ids",
       {theirs->id}}}.dump());
  EXPECT_EQ(w.status(), 404);
  // One call for each of the three cases, and none for the other user's comment.
  EXPECT_EQ(s.runner->steers, 3);
}

}  // namespace
}  // namespace velmora::api
