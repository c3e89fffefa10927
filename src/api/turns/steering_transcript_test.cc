/*
 * Exercises the steering owner against a SQLite store, with a second thread in the role of the
 * turn's dispatch loop. The fixture starts a real turn, builds an owner whose port can be told to
 * fail, and offers helpers that make claims and settlements. A test calls Submit from its own
 * thread, which blocks until the loop thread has run the request, and then compares the returned
 * answer with the database rows and the live accumulator. StartLoop() has to come before any
 * Submit that should succeed, and EndLoop() before final_parts is read. The last test covers the
 * turn registry alone, without the fixture.
 */
#include "api/turns/steering_transcript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/turns/turn_routes_testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using testing::TurnRoutesFixture;
using namespace std::chrono_literals;

// Fails the next `fail` writes, then passes them on.
class FlakyPort final : public SteeringTranscriptPort {
 public:
  explicit FlakyPort(SteeringTranscriptPort* inner) : inner_(inner) {}
  base::Result<persistence::RuntimeEvent> StoreSteeringTranscript(
      const base::Context& ctx, const SteeringActor& actor, const SteeringCommandScope& command,
      const Message& assistant, const SteeringTranscriptEntry& entry,
      const SteeringTranscriptSettlement* settlement, int64_t turn_seq) override {
    // Counts refused calls as well as those passed on.
    ++calls;
    // Refuses before the inner port is reached, so a failed call leaves the database untouched.
    if (fail > 0) {
      --fail;
      return base::Fail(base::Error::New("disk full"));
    }
    return inner_->StoreSteeringTranscript(ctx, actor, command, assistant, entry, settlement,
                                           turn_seq);
  }
  // Atomic because the test thread sets it while the loop thread is inside the port.
  std::atomic<int> fail{0};
  std::atomic<int> calls{0};

 private:
  SteeringTranscriptPort* inner_;
};

// An agent turn with its owner, and a thread playing the turn's dispatch
// loop: it runs the owner's requests until stopped, then finishes the owner.
struct SteeringFixture {
  // The short default wait lets a test that leaves a claim open end quickly, since finish() then
  // waits the full time.
  explicit SteeringFixture(std::chrono::nanoseconds settle_wait = 100ms)
      : port(SQLiteStorePorts(*f.sqlite).steering_transcript) {
    // The turn is started through the runtime and then looked up, so the owner works on the
    // ChatTurn that the registry itself holds.
    auto ref = f.runtime->StartTurn(f.ctx, {.account_id = f.account,
                                            .workspace_id = f.ws,
                                            .chat_id = f.chat,
                                            .route = {.family = "acp", .provider_id = "agent"}});
    EXPECT_TRUE(ref) << ref.error().message();
    turn = f.turns->GetTurn(ref->turn_id);
    // The callbacks capture this, so the fixture has to stay in place until finish() has dropped
    // them.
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
                                       .created_at = Time(turn->started_at),
                                       .interrupted = true};
                      },
                  .saved = [this] { ++saved; }},
         .port = &port,
         .settle_wait = settle_wait});
  }
  // Joins the loop before members go away; destroying a thread that is still joinable would
  // terminate the process.
  ~SteeringFixture() { EndLoop(); }

  void StartLoop() {
    loop = std::thread([this] {
      acc.AddContent("before steering");  // the accumulator belongs to this thread
      while (!stop) {
        if (auto job = owner->requests()->TryTake()) {
          (*job)();
        } else {
          // TryTake() does not block, so an empty queue is polled every millisecond.
          std::this_thread::sleep_for(1ms);
        }
      }
      owner->finish();
      // Written by the loop thread and read by a test only after the join, so it needs no lock.
      final_parts = acc.BuildParts();
    });
  }
  // The last part's phase as the turn's own task sees it.
  std::string LivePhase() {
    // Posts a plain job instead of using Submit, so the accumulator is read on the thread that
    // owns it. The loop has to be running, or get() would wait for good, and the message needs at
    // least one part for back().
    std::promise<std::string> got;
    EXPECT_TRUE(owner->requests()->Post([&] { got.set_value(acc.BuildParts().back().phase); }));
    return got.get_future().get();
  }
  void EndLoop() {
    // Returns only after finish(), so with a claim open it can block for the whole settle wait. A
    // second call does nothing, because the thread is no longer joinable.
    stop = true;
    if (loop.joinable()) loop.join();
  }

  // A steer command of the turn, moved on to "running" as the route does.
  RuntimeCommandHandle RunningCommand(const std::string& key) {
    actordomain::Actor actor = ActorFromContext(f.ctx).first;
    auto h = f.commands->createScopedRuntimeTurnCommand(f.ctx, f.ws, f.chat, f.chat,
                                                        {.actor = actor,
                                                         .command_type = "thread.turn.steer",
                                                         .idempotency_key = key,
                                                         .payload = "{}"});
    // The call gives a result around an optional handle, hence the two checks here and the double
    // dereference below.
    EXPECT_TRUE(h && *h);
    RuntimeCommandHandle handle = **h;
    EXPECT_TRUE(f.commands->transitionRuntimeCommand(f.ctx, &handle, "claimed", "c", actor, {}));
    EXPECT_TRUE(f.commands->transitionRuntimeCommand(f.ctx, &handle, "running", "r", actor, {}));
    return handle;
  }

  SteeringTranscriptRequest Claim(const RuntimeCommandHandle& cmd, const std::string& text) {
    return {.actor = ActorFromContext(f.ctx).first,
            .command = cmd,
            .response = {.chat_id = f.chat,
                         .turn_id = turn->id,
                         .process_id = "proc",
                         .attempt_id = "a",
                         .runtime_command_id = cmd.command_id},
            .prompt = text,
            .claim = true};
  }
  // Starts from the claimed answer, so its ids and steering entry carry over, and leaves claim at
  // false.
  SteeringTranscriptRequest Settle(const SteeringTranscriptRequest& claim,
                                   const SteerTurnResponse& claimed, const std::string& outcome) {
    SteeringTranscriptRequest s{
        .actor = claim.actor, .command = claim.command, .response = claimed};
    s.response.outcome = outcome;
    if (outcome == "injected") {
      // No created_at is set: the owner dates the user message by its claim.
      s.response.message = Message{.id = "msg_steer_" + claim.command.command_id,
                                   .turn_id = turn->id,
                                   .role = "user",
                                   .content = claim.prompt,
                                   .provider_type = "acp",
                                   .provider_name = "agent"};
    }
    return s;
  }

  std::string Q(std::string_view sql, const std::string& arg) { return f.QueryText(sql, {arg}); }
  int Count(std::string_view sql, const std::string& arg) { return std::stoi(Q(sql, arg)); }
  // The parts of a message are stored as JSON in its tool_calls column.
  std::string StoredParts() {
    return Q("SELECT tool_calls FROM messages WHERE id = ?", "msg_asst_1");
  }

  // Declared first because port and projector are initialised from it, and so destroyed after
  // both.
  TurnRoutesFixture f;
  FlakyPort port;
  std::shared_ptr<ChatTurn> turn;
  MessageAccumulator acc;
  RuntimeEventProjector projector{.turns = f.turns, .workspaces = f.hub};
  std::shared_ptr<DurableSteeringTranscriptOwner> owner;
  // Goes up once per stored claim or settlement, and not at all for a failed write.
  std::atomic<int> saved{0};
  std::atomic<bool> stop{false};
  std::vector<MessagePart> final_parts;
  std::thread loop;
};

constexpr std::string_view kEvents =
    "SELECT count(*) FROM runtime_events WHERE source_command_id = ?";

TEST(SteeringTranscriptTest, ClaimThenSettlementByOutcome) {
  struct Case {
    std::string outcome;
    std::string phase;
    bool user_message;
  };
  for (const Case& c :
       {Case{"injected", "delivered", true}, Case{"not_consumed", "not_consumed", false},
        Case{"uncertain", "uncertain", false}}) {
    SCOPED_TRACE(c.outcome);
    // A fresh database and turn for each outcome, so the counts below start from zero.
    SteeringFixture s;
    s.StartLoop();
    auto cmd = s.RunningCommand("key-" + c.outcome);
    auto claim = s.Claim(cmd, "also update the README");
    auto claimed = s.owner->Submit(s.f.ctx, claim);
    ASSERT_TRUE(claimed.err) << claimed.err.error().message();
    ASSERT_TRUE(claimed.response.steering);
    EXPECT_EQ(claimed.response.steering->phase, "sending");
    EXPECT_EQ(claimed.response.steering->id, "msg_steer_" + cmd.command_id);
    EXPECT_EQ(s.Q("SELECT status FROM runtime_commands WHERE id = ?", cmd.command_id), "running");
    // The part is already in the stored message before any outcome is known.
    EXPECT_NE(s.StoredParts().find(R"("phase":"sending")"), std::string::npos);

    auto settled = s.owner->Submit(s.f.ctx, s.Settle(claim, claimed.response, c.outcome));
    ASSERT_TRUE(settled.err) << settled.err.error().message();
    EXPECT_EQ(settled.response.steering->phase, c.phase);
    // A settlement keeps the claim's time; a new one would make the part seem to move.
    EXPECT_EQ(settled.response.steering->created_at, claimed.response.steering->created_at);

    EXPECT_EQ(s.Q("SELECT status FROM runtime_commands WHERE id = ?", cmd.command_id), "completed");
    // The command's result column holds the encoded answer, so reading it back also covers the
    // JSON round trip.
    auto result = decodeSteerTurnResponse(
        s.Q("SELECT result FROM runtime_commands WHERE id = ?", cmd.command_id));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, c.outcome);
    EXPECT_EQ(result->steering->phase, c.phase);
    // One event for the claim and one for the settlement; the second does not overwrite the first.
    EXPECT_EQ(s.Count(kEvents, cmd.command_id), 2);
    for (const char* phase : {"sending", c.phase.c_str()}) {
      // The event id joins command and phase: command "c7" has "runtime_event_steering_c7_sending"
      // and, once injected, "runtime_event_steering_c7_delivered".
      EXPECT_EQ(s.Q("SELECT event_type FROM runtime_events WHERE id = ?",
                    "runtime_event_steering_" + cmd.command_id + "_" + phase),
                "steering");
    }
    // The user message shares its id with the steering part, and a row exists only for an injected
    // attempt.
    EXPECT_EQ(s.Count("SELECT count(*) FROM messages WHERE id = ?", "msg_steer_" + cmd.command_id),
              c.user_message ? 1 : 0);

    // One steering part after the text the message already held.
    auto parts = base::ParseJSON(s.StoredParts());
    ASSERT_TRUE(parts && parts->is_array());
    // Two parts, not three: the settlement replaced the "sending" part instead of adding another.
    ASSERT_EQ(parts->size(), 2u) << s.StoredParts();
    EXPECT_EQ((*parts)[0]["type"], "text");
    EXPECT_EQ((*parts)[1]["type"], "steering");
    EXPECT_EQ((*parts)[1]["phase"], c.phase);
    EXPECT_EQ((*parts)[1]["createdAt"], claimed.response.steering->created_at);
    EXPECT_EQ(s.LivePhase(), c.phase);
    // One call for the claim and one for the settlement.
    EXPECT_EQ(s.saved, 2);
  }
}

TEST(SteeringTranscriptTest, OneOpenAttemptPerTurn) {
  SteeringFixture s;
  s.StartLoop();
  auto first = s.Claim(s.RunningCommand("k1"), "one");
  auto claimed = s.owner->Submit(s.f.ctx, first);
  ASSERT_TRUE(claimed.err);
  auto second_cmd = s.RunningCommand("k2");
  auto second = s.owner->Submit(s.f.ctx, s.Claim(second_cmd, "two"));
  ASSERT_FALSE(second.err);
  EXPECT_TRUE(base::Is(second.err.error(), ErrSteeringAttemptInProgress));
  // A refused claim gets no entry, so the caller has nothing to show as sending.
  EXPECT_FALSE(second.response.steering);
  EXPECT_EQ(s.Count(kEvents, second_cmd.command_id), 0);

  // A settlement of an attempt that is not open answers closed.
  auto stray =
      s.owner->Submit(s.f.ctx, s.Settle(s.Claim(second_cmd, "two"), second.response, "injected"));
  EXPECT_TRUE(base::Is(stray.err.error(), ErrSteeringTranscriptOwnerClosed));

  // Settling the first attempt frees the turn, and the command refused above can now be claimed.
  ASSERT_TRUE(s.owner->Submit(s.f.ctx, s.Settle(first, claimed.response, "not_consumed")).err);
  EXPECT_TRUE(s.owner->Submit(s.f.ctx, s.Claim(second_cmd, "two")).err);
}

TEST(SteeringTranscriptTest, ClaimOutsideTheLoopStoresNothing) {
  SteeringFixture s;
  auto cmd = s.RunningCommand("k");
  // Before the loop starts: the submitter's deadline ends the wait.
  auto [short_ctx, cancel] = base::Context::WithTimeout(s.f.ctx, 100ms);
  // No thread drains the queue yet, so the request is still untaken when the 100 ms run out.
  auto early = s.owner->Submit(short_ctx, s.Claim(cmd, "early"));
  cancel();
  ASSERT_FALSE(early.err);
  EXPECT_TRUE(base::Is(early.err.error(), base::ErrDeadlineExceeded));
  // The abandoned request is skipped once the loop runs.
  s.StartLoop();
  // Whether the loop or the drain in finish() reaches the job first does not matter: both find it
  // abandoned and store nothing.
  s.EndLoop();
  EXPECT_EQ(s.Count(kEvents, cmd.command_id), 0);
  EXPECT_EQ(s.StoredParts(), "<none>");

  // After the loop ended.
  auto late = s.owner->Submit(s.f.ctx, s.Claim(cmd, "late"));
  EXPECT_TRUE(base::Is(late.err.error(), ErrSteeringTranscriptOwnerClosed));
  EXPECT_EQ(s.Count(kEvents, cmd.command_id), 0);
}

TEST(SteeringTranscriptTest, TurnEndsBetweenClaimAndSettlement) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "settled within the wait" : "settled after the wait");
    // With 5 s the settlement arrives inside the wait. With 200 ms, the 600 ms sleep below lets
    // finish() give up first.
    SteeringFixture s(in_time ? 5s : 200ms);
    s.StartLoop();
    auto claim = s.Claim(s.RunningCommand("k"), "text");
    auto claimed = s.owner->Submit(s.f.ctx, claim);
    ASSERT_TRUE(claimed.err);
    // EndLoop() blocks until the claim is settled, so it needs a thread of its own while this one
    // submits the settlement.
    std::thread ender([&] { s.EndLoop(); });  // finish() waits for the settlement
    if (!in_time) std::this_thread::sleep_for(600ms);
    auto settled = s.owner->Submit(s.f.ctx, s.Settle(claim, claimed.response, "injected"));
    ender.join();
    // Read after the join, when finish() has written whatever it was going to write.
    auto result = decodeSteerTurnResponse(
        s.Q("SELECT result FROM runtime_commands WHERE id = ?", claim.command.command_id));
    ASSERT_TRUE(result);
    if (in_time) {
      ASSERT_TRUE(settled.err) << settled.err.error().message();
      EXPECT_EQ(result->outcome, "injected");
      EXPECT_EQ(result->steering->phase, "delivered");
    } else {
      // The late submitter is turned away, and the result stored by the timeout stands.
      EXPECT_TRUE(base::Is(settled.err.error(), ErrSteeringTranscriptOwnerClosed));
      EXPECT_EQ(result->outcome, "uncertain");
      EXPECT_EQ(result->reason, "steering_settlement_timeout");
      EXPECT_EQ(result->steering->phase, "uncertain");
      EXPECT_FALSE(result->message);
    }
  }
}

// The turn keeps its owner for the steer route: once the loop has finished
// the owner, dropping the turn frees both.
TEST(SteeringTranscriptTest, AFinishedOwnerLetsGoOfItsTurn) {
  // Declared outside the block so they can be checked after the fixture and its strong references
  // are gone.
  std::weak_ptr<ChatTurn> turn;
  std::weak_ptr<DurableSteeringTranscriptOwner> owner;
  {
    SteeringFixture s;
    // Closes the cycle under test: the turn holds the owner, and the owner holds the turn through
    // its options.
    s.turn->setSteeringTranscript(s.owner);
    turn = s.turn;
    owner = s.owner;
    s.StartLoop();
    auto claim = s.Claim(s.RunningCommand("k"), "text");
    // The claim is left unsettled, so finish() has to go through its timeout before it lets go of
    // the turn.
    ASSERT_TRUE(s.owner->Submit(s.f.ctx, claim).err);
    s.EndLoop();
    // Finishing releases the owner's side alone; the turn still returns its owner.
    EXPECT_EQ(s.turn->transcriptOwner(), s.owner);
  }
  EXPECT_TRUE(turn.expired());
  EXPECT_TRUE(owner.expired());
}

TEST(SteeringTranscriptTest, FailedWritesKeepNothingAndSettleUncertain) {
  SteeringFixture s;
  s.StartLoop();
  // A claim whose event cannot be appended leaves no assistant row either.
  auto cmd = s.RunningCommand("k");
  // Takes the id that the claim's "sending" event will need, so the insert inside the store fails
  // on the duplicate.
  s.f.Exec(
      "INSERT INTO runtime_events (id, account_id, workspace_id, root_chat_id, chat_id, turn_id, "
      "workspace_seq, turn_seq, event_type, event_version, payload, privacy_class, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 999, 999, 'steering', 1, '{}', 'local_only', "
      "'2025-01-01T00:00:00Z')",
      {"runtime_event_steering_" + cmd.command_id + "_sending", s.f.account, s.f.ws, s.f.chat,
       s.f.chat, s.turn->id});
  auto refused = s.owner->Submit(s.f.ctx, s.Claim(cmd, "text"));
  ASSERT_FALSE(refused.err);
  EXPECT_FALSE(refused.response.steering);
  // The message belongs to the same write as the event and is not kept without it.
  EXPECT_EQ(s.StoredParts(), "<none>");
  EXPECT_EQ(s.saved, 0);
  // With the id free again, the same command can be claimed: the failed try left nothing pending.
  s.f.Exec("DELETE FROM runtime_events WHERE id = ?",
           {"runtime_event_steering_" + cmd.command_id + "_sending"});

  // The settlement write fails once: stored as uncertain instead.
  auto claim = s.Claim(cmd, "text");
  auto claimed = s.owner->Submit(s.f.ctx, claim);
  ASSERT_TRUE(claimed.err) << claimed.err.error().message();
  // The write with the real outcome fails and uses up the counter; the second one, as uncertain,
  // passes.
  s.port.fail = 1;
  auto settled = s.owner->Submit(s.f.ctx, s.Settle(claim, claimed.response, "injected"));
  // The status is ok because an answer was stored, though not the one submitted.
  ASSERT_TRUE(settled.err);
  EXPECT_EQ(settled.response.outcome, "uncertain");
  EXPECT_EQ(settled.response.reason, "receipt_persistence_failed");
  EXPECT_FALSE(settled.response.message);
  EXPECT_EQ(s.Count("SELECT count(*) FROM messages WHERE id = ?", "msg_steer_" + cmd.command_id),
            0);
  EXPECT_NE(s.StoredParts().find(R"("phase":"uncertain")"), std::string::npos);

  // Both writes fail: the error comes back and the live message says uncertain.
  auto cmd2 = s.RunningCommand("k2");
  auto claim2 = s.Claim(cmd2, "more");
  auto claimed2 = s.owner->Submit(s.f.ctx, claim2);
  ASSERT_TRUE(claimed2.err);
  // Enough for both tries of one settlement.
  s.port.fail = 2;
  auto lost = s.owner->Submit(s.f.ctx, s.Settle(claim2, claimed2.response, "injected"));
  ASSERT_FALSE(lost.err);
  EXPECT_EQ(lost.response.steering->phase, "uncertain");
  // The command's row was not touched, so it keeps the status it had before the settlement.
  EXPECT_EQ(s.Q("SELECT status FROM runtime_commands WHERE id = ?", cmd2.command_id), "running");
  s.EndLoop();
  ASSERT_FALSE(s.final_parts.empty());
  // Comes from the accumulator alone, since neither write reached the store.
  EXPECT_EQ(s.final_parts.back().phase, "uncertain");
}

TEST(SteeringTranscriptTest, UnsettledClaimReadsBackUncertainOnceTheTurnEnded) {
  SteeringFixture s;
  s.StartLoop();
  auto claimed = s.owner->Submit(s.f.ctx, s.Claim(s.RunningCommand("k"), "says sending too"));
  ASSERT_TRUE(claimed.err);
  // Reads through GetMessages, as opposed to StoredParts(), which looks at the raw column.
  auto phase = [&] {
    auto msgs = s.f.store->GetMessages(s.f.ctx, s.f.chat);
    EXPECT_TRUE(msgs);
    for (const Message& m : *msgs) {
      if (m.id != "msg_asst_1") continue;
      auto parts = base::ParseJSON(*m.parts);
      for (const auto& p : *parts) {
        if (p["type"] == "steering") return p["phase"].get<std::string>();
      }
    }
    return std::string("<none>");
  };
  EXPECT_EQ(phase(), "sending");
  // Ends the turn in the database only; the loop thread and the open claim carry on.
  s.f.Exec("UPDATE runtime_turns SET status = 'failed' WHERE id = ?", {s.turn->id});
  EXPECT_EQ(phase(), "uncertain");
  // The raw column still says "sending": the uncertain phase is worked out on reading and not
  // written back.
  EXPECT_NE(s.StoredParts().find(R"("phase":"sending")"), std::string::npos);
}

// An agent turn and its steering owner hold each other; the registry lets
// go of the owner when it evicts the turn or goes away itself, so neither
// keeps the other alive.
TEST(SteeringOwnerLifetime, TurnIsFreedOnceEvictedOrItsRegistryIsGone) {
  // Unlike the durable owner, its finish() releases nothing, so the cycle can be broken only from
  // the turn's side.
  struct HoldingOwner final : SteeringTranscriptOwner {
    std::shared_ptr<ChatTurn> turn;
    std::shared_ptr<TurnSteering> requests() override { return nullptr; }
    void finish() override {}
  };
  for (bool evict : {true, false}) {
    SCOPED_TRACE(evict ? "evicted" : "registry gone");
    std::weak_ptr<ChatTurn> weak;
    {
      // Catches the callback the registry would hand to a timer, so the test decides when eviction
      // happens. Declared before the registry, it outlives the lambda that refers to it.
      std::function<void()> due;
      ChatTurnManager m({.after_func = [&](std::chrono::nanoseconds, std::function<void()> fn) {
        due = std::move(fn);
        return std::function<void()>([] {});
      }});
      auto turn = *m.StartTurn("c1", "ws", "acp", "agent");
      auto owner = std::make_shared<HoldingOwner>();
      owner->turn = turn;
      turn->setSteeringTranscript(owner);
      weak = turn;
      ASSERT_TRUE(m.CompleteTurn(turn->id));
      ASSERT_TRUE(m.MarkPersistenceComplete(turn->id));
      // Without the local references, just the registry and the cycle between turn and owner
      // remain.
      owner.reset();
      turn.reset();
      EXPECT_FALSE(weak.expired());  // held by the registry until evicted
      if (evict) {
        ASSERT_TRUE(due);
        // Runs the eviction by hand; the turn has to be gone while the registry still exists.
        due();
        EXPECT_TRUE(weak.expired());
      }
    }
    // In the second round nothing was evicted, so the registry's destructor has to have broken the
    // cycle.
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace velmora::api
