/*
 * Drives a turn's event writer through numbering, storing and publishing, and checks what the turn
 * stream, the stored log and the workspace stream hold afterwards. Most tests start a turn, attach
 * a reader from 0, write through the writer, then compare the drained events with the stored rows.
 * Live events take numbers from the same sequence as durable ones but leave no row, so stored
 * numbers can have gaps. An event that ends a turn closes it to later writes, and several tests
 * pin the moment at which that happens. The last test calls the projector directly with a
 * hand-made durable event.
 */
#include "api/turns/events/turn_event_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/turns/events/turn_event_writer_testing.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "storage/errors.h"
#include "storage/runtime_pending_permission_repository.h"

namespace velmora::api {
namespace {

using testing::WriterFixture;

// Takes what is queued right now and never waits, which is enough because a write has delivered
// its events by the time it returns. It consumes the queue, so a second call on the same
// subscription yields just what arrived since the first.
std::vector<ChatTurnEventPtr> Drain(const ChatTurnSubscription& sub) {
  std::vector<ChatTurnEventPtr> out;
  while (auto ev = sub.events->TryReceive()) out.push_back(*ev);
  return out;
}

// The match is exact: a capital letter or a trailing space makes a type live. "tool_result" is not
// durable by its type, so a tool result that must be stored has to go through
// WriteDurableToolResult.
TEST(TurnEventWriter, DurableTypeRule) {
  struct Case {
    const char* type;
    bool durable;
  } cases[] = {
      {"error", true},
      {"steering", true},
      {"cancelled", true},
      {"message_complete", true},
      {"permission_request", true},
      {"permission_resolved", true},
      {"agent_run.status_changed", true},
      {"Error", false},
      {"token", false},
      {"tool_result", false},
      {"error ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDurableTurnEventType(c.type), c.durable) << c.type;
}

// With no store, durable types are accepted too and are numbered like live ones, here 1, 2 and 3.
TEST(TurnEventWriter, InMemoryStoreNumbersEverythingLive) {
  auto turns = std::make_shared<ChatTurnManager>();
  auto turn = turns->StartTurn("c1", "ws1", "acp", "claude");
  ASSERT_TRUE(turn);
  auto sub = turns->Attach("c1", (*turn)->id, 0);
  ASSERT_TRUE(sub);
  TurnEventWriter w({.turns = turns, .turn_id = (*turn)->id});
  ASSERT_TRUE(w.WriteErrorDetailed({.message = "boom", .code = "TURN_ERROR"}));
  ASSERT_TRUE(w.WriteEvent("message_complete", {{"id", "m1"}, {"content", "hi"}}));
  // After a "message_complete" sent through WriteEvent a tool result still gets number 3, while
  // another ending is refused. WriteMessageComplete is the call that also completes the turn, as a
  // later test shows.
  ASSERT_TRUE(w.WriteDurableToolResult("tc", "ok", ""));
  // The completion is told: no other ending follows it, with no store either.
  EXPECT_TRUE(base::Is(w.WriteCancelled("user").error(), ErrChatTurnEnded));
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->seq, int64_t(i + 1));
  // The reader gets the content in full and the keys in the order they were written; dropping the
  // content is a matter for the stored copy.
  EXPECT_EQ(got[1]->data, R"({"id":"m1","content":"hi"})");

  // Nothing follows a cancel.
  auto other = turns->StartTurn("c2", "ws1", "acp", "claude");
  ASSERT_TRUE(other);
  TurnEventWriter cw({.turns = turns, .turn_id = (*other)->id});
  ASSERT_TRUE(cw.WriteCancelled("user"));
  EXPECT_TRUE(base::Is(cw.WriteToken("late").error(), ErrChatTurnEnded));
  // The refused token took no number: the cancel holds 1 and the sequence stays there.
  EXPECT_EQ((*other)->LastSeq(), 1);

  // With neither a turn manager nor a store there is nowhere to find the turn, so even a live
  // token fails.
  TurnEventWriter none({.turn_id = "turn_x"});
  EXPECT_TRUE(base::Is(none.WriteToken("x").error(), ErrChatTurnNotFound));
}

TEST(TurnEventWriter, MessageCompleteStoredWithoutContent) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  auto w = f.Writer(turn->id);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. If removing the content passed
  // numbers through floating point, the stored payload would end in 992 instead of 993.
  ASSERT_TRUE(w.WriteEventRaw(
      "message_complete",
      R"({"id":"m1","content":"all of it","usage":{"input_tokens":1,"output_tokens":9007199254740993}})"));
  auto stored = f.Stored("c1", turn->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].payload,
            R"({"id":"m1","usage":{"input_tokens":1,"output_tokens":9007199254740993}})");
  // The reader that was attached still receives the content that the stored row lacks.
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->seq, 1);
  EXPECT_NE(got[0]->data.find(R"("content":"all of it")"), std::string::npos);

  // Compacting is limited to what it can parse and to the type it is meant for: broken JSON comes
  // back unchanged, and an "error" keeps a field that happens to be called content.
  EXPECT_EQ(CompactDurablePayload("message_complete", "{broken"), "{broken");
  EXPECT_EQ(CompactDurablePayload("error", R"({"content":"x"})"), R"({"content":"x"})");
}

// Seven tokens bring the in-memory sequence to 7 while the stored turn is set to 3. The next
// number is max(7, 3) + 1 = 8; going by the stored value alone would give 4, a number that a token
// already used.
TEST(TurnEventWriter, ProposalTakesTheHigherOfStoredAndInMemory) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto w = f.Writer(turn->id);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(w.WriteToken("t"));
  ASSERT_NO_FATAL_FAILURE(
      f.TransitionStored(turn->id, "waiting_for_permission", 3, "2024-01-01T00:00:01Z"));
  ASSERT_TRUE(w.WriteErrorDetailed({.message = "x", .code = "TURN_ERROR"}));
  auto stored = f.Stored("c1", turn->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].turn_seq, 8);
  EXPECT_EQ(turn->LastSeq(), 8);
}

TEST(TurnEventWriter, TurnNotInMemoryNumbersFromTheStoredTurn) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  ASSERT_NO_FATAL_FAILURE(
      f.TransitionStored(turn->id, "waiting_for_permission", 10, "2024-01-01T00:00:01Z"));
  // No turn manager: the number comes from storage each time, also after
  // the writer has the turn's scope at hand.
  TurnEventWriter w({.turn_id = turn->id, .store = &f.store});
  // Stored sequence 10 gives 11. The turn is then moved to 20 behind the writer's back, so the
  // second write must give 21; a writer that counted on from its own last number would give 12.
  ASSERT_TRUE(w.WriteErrorDetailed({.message = "a"}));
  ASSERT_NO_FATAL_FAILURE(f.TransitionStored(turn->id, "running", 20, "2024-01-01T00:00:02Z"));
  ASSERT_TRUE(w.WriteErrorDetailed({.message = "b"}));
  auto stored = f.Stored("c1", turn->id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].turn_seq, 11);
  EXPECT_EQ(stored[1].turn_seq, 21);
}

TEST(TurnEventWriter, PermissionRequests) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  // A fixed clock makes the expiry exact: a request made at 10:00:00 expires five minutes later,
  // at 10:05:00.
  base::TimePoint now = base::ParseTimeText("2024-05-01T10:00:00Z").value();
  TurnEventWriter w({.turns = f.turns,
                     .turn_id = turn->id,
                     .store = &f.store,
                     .projector = std::make_shared<RuntimeEventProjector>(
                         RuntimeEventProjector{.turns = f.turns, .workspaces = f.hub}),
                     .now = [now] { return now; }});
  // The tool_input_set flag separates "given, but null" from "not given". This request sets the
  // flag without a value, so its event carries an explicit null; the second request leaves the
  // flag off and its event has no tool_input key.
  PermissionRequestEventData first{
      .permission_id = "p1",
      .session_id = "sess",
      .tool_call_id = "tc1",
      .tool_input_set = true,
      .options = std::vector<PermissionOptionData>{{"allow", "Allow", "allow_once"}}};
  ASSERT_TRUE(w.WritePermissionRequest(first));
  // A second request while the turn waits leaves the turn waiting.
  PermissionRequestEventData second{.permission_id = "p2", .session_id = "sess"};
  ASSERT_TRUE(w.WritePermissionRequest(second));

  storage::RuntimePendingPermissionRepository perms(f.rt.db(), f.rt.rdb());
  auto p1 = perms.GetByID(base::Context::Background(), "p1");
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(p1->tool_input, "null");
  EXPECT_EQ(p1->expires_at, "2024-05-01T10:05:00Z");
  EXPECT_EQ(p1->options, R"([{"id":"allow","label":"Allow","kind":"allow_once"}])");
  EXPECT_EQ(p1->tool_call_id, "tc1");
  auto p2 = perms.GetByID(base::Context::Background(), "p2");
  ASSERT_TRUE(p2);
  // A request without a tool call is stored with no id at all, not with an empty string.
  EXPECT_FALSE(p2->tool_call_id.has_value());

  auto rt = f.runtime_turns->GetByID(base::Context::Background(), turn->id);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->status, "waiting_for_permission");

  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0]->data.find(R"("tool_input":null)"), std::string::npos);
  EXPECT_EQ(got[1]->data.find("tool_input"), std::string::npos);

  ASSERT_TRUE(w.WritePermissionResolved("p1"));
  auto stored = f.Stored("c1", turn->id);
  // Two requests and one resolution, a row for each.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].event_type, "permission_resolved");
}

TEST(TurnEventWriter, CancelledMovesTheTurnInOneTransaction) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  auto w = f.Writer(turn->id);
  ASSERT_TRUE(w.WriteToken("a"));
  ASSERT_TRUE(w.WriteCancelled("user"));
  auto rt = f.runtime_turns->GetByID(base::Context::Background(), turn->id);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->status, "cancelled");
  // The token took 1 and the cancel 2. The token has no row, yet the stored turn's last_seq still
  // counts it, because the cancel's own number is what gets recorded.
  EXPECT_EQ(rt->last_seq, 2);

  // Already ended: the event is neither stored nor published.
  auto again = w.WriteCancelled("again");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrChatTurnEnded)) << again.error().message();
  EXPECT_EQ(f.Stored("c1", turn->id).size(), 1u);
  // The token and the first cancel; the refused second cancel did not reach the reader.
  EXPECT_EQ(Drain(*sub).size(), 2u);
  // Nothing follows the event that ended the turn, live or durable.
  auto late = w.WriteToken("b");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrChatTurnEnded));
  ASSERT_FALSE(w.WriteEvent("message_complete", nlohmann::ordered_json{{"id", "m"}}));
  EXPECT_EQ(f.Stored("c1", turn->id).size(), 1u);
  // A reader that attaches after the end still gets the whole history, and it stops at the cancel.
  auto replay = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->replay.size(), 2u);
  EXPECT_EQ(replay->replay.back()->type, "cancelled");
}

// "message_complete" ends its turn before anyone hears of it: by the time
// the event reaches the workspace stream, the stored turn has moved to
// "completed" in the event's own append and the chat is free in memory;
// the turn's reader still gets it, and nothing follows it.
TEST(TurnEventWriter, MessageCompleteEndsTheTurnBeforeItGoesOut) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  int seen = 0;
  auto projector = std::make_shared<RuntimeEventProjector>(
      RuntimeEventProjector{.turns = f.turns, .workspaces = f.hub});
  // The observer runs inside the write, between the append and the call's return, so its checks
  // see the state that others would see on receiving the event. An ASSERT in here leaves the
  // lambda, not the test.
  projector->turn_event_observer = [&](const ChatTurnEvent& ev) {
    ++seen;
    EXPECT_EQ(ev.type, "message_complete");
    EXPECT_FALSE(f.turns->GetActiveTurn("c1").active);
    auto rt = f.runtime_turns->GetByID(base::Context::Background(), turn->id);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->status, "completed");
    EXPECT_EQ(rt->last_seq, 2);
  };
  TurnEventWriter w(
      {.turns = f.turns, .turn_id = turn->id, .store = &f.store, .projector = projector});
  ASSERT_TRUE(w.WriteToken("a"));
  ASSERT_TRUE(w.WriteMessageComplete({{"id", "m1"}, {"content", "a"}}));
  // Without this count the test would pass even if the observer, and the checks in it, never ran.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(turn->Status(), kChatTurnCompleted);
  // The turn's run context ends with it, so work that watches the context learns that the turn is
  // over.
  EXPECT_TRUE(turn->RunContext().Done());
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->type, "message_complete");
  // The stream is closed, yet the last event was still there to be drained: closing does not
  // discard what is queued.
  EXPECT_TRUE(sub->events->Closed());
  EXPECT_TRUE(base::Is(w.WriteMessageComplete({{"id", "m1"}}).error(), ErrChatTurnEnded));
  EXPECT_EQ(f.Stored("c1", turn->id).size(), 1u);

  // Without a store the same holds in memory: the hook that feeds the
  // workspace stream sees a free chat.
  std::shared_ptr<ChatTurnManager> turns;
  int hooked = 0;
  // The hook captures the pointer by reference, so the pointer has to be declared before the
  // manager is built. It is read when an event fires, after the assignment.
  turns = std::make_shared<ChatTurnManager>(ChatTurnManagerOptions{
      .on_event = [&](const std::shared_ptr<ChatTurn>& t, const ChatTurnEventPtr& ev) {
        if (ev->type != "message_complete") return;
        ++hooked;
        EXPECT_EQ(t->Status(), kChatTurnCompleted);
        EXPECT_FALSE(turns->GetActiveTurn("c1").active);
      }});
  auto live = *turns->StartTurn("c1", "ws1", "llm", "a");
  auto live_sub = turns->Attach("c1", live->id, 0);
  ASSERT_TRUE(live_sub);
  TurnEventWriter lw({.turns = turns, .turn_id = live->id});
  ASSERT_TRUE(lw.WriteMessageComplete({{"id", "m2"}}));
  EXPECT_EQ(hooked, 1);
  ASSERT_EQ(Drain(*live_sub).size(), 1u);
  EXPECT_TRUE(live_sub->events->Closed());
}

// A turn that fails with a text of its own: its "error" and then the
// turn's TURN_ERROR, both out only once the chat is free (the first through
// the projector, the second live), in that order, and the last before the
// stream closes; the error alone is stored, with the turn's move.
TEST(TurnEventWriter, AFailureWithTheTurnsOwnErrorEndsTheTurnBeforeEitherGoesOut) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "in-memory");
    WriterFixture f;
    int seen = 0;
    // The manager is replaced before the turn starts, since the turn has to live in the manager
    // that carries the hook.
    f.turns = std::make_shared<ChatTurnManager>(ChatTurnManagerOptions{
        .on_event = [&](const std::shared_ptr<ChatTurn>& t, const ChatTurnEventPtr& ev) {
          if (ev->type != "error") return;
          ++seen;
          EXPECT_EQ(t->Status(), kChatTurnError);
          EXPECT_FALSE(f.turns->GetActiveTurn("c1").active);
        }});
    auto turn = f.StartTurn("c1");
    auto sub = f.turns->Attach("c1", turn->id, 0);
    ASSERT_TRUE(sub);
    auto projector = std::make_shared<RuntimeEventProjector>(
        RuntimeEventProjector{.turns = f.turns, .workspaces = f.hub});
    projector->turn_event_observer = [&](const ChatTurnEvent& ev) {
      ++seen;
      EXPECT_EQ(ev.type, "error");
      EXPECT_FALSE(f.turns->GetActiveTurn("c1").active);
    };
    TurnEventWriter w({.turns = f.turns,
                       .turn_id = turn->id,
                       .store = durable ? &f.store : nullptr,
                       .projector = projector});
    ASSERT_TRUE(w.WriteFailure({.message = "no runner", .code = "STREAM_ERROR"}, "no runner"));
    // With a store, the observer counts the first error and the hook the second; in memory the
    // hook counts both. A projected event that also ran the hook would make this 3.
    EXPECT_EQ(seen, 2);
    auto got = Drain(*sub);
    ASSERT_EQ(got.size(), 2u);
    // The two events share their text and are told apart by the code, so both the order and the
    // codes matter here.
    EXPECT_EQ(got[0]->data, R"({"message":"no runner","code":"STREAM_ERROR"})");
    EXPECT_EQ(got[1]->data, R"({"message":"no runner","code":"TURN_ERROR"})");
    EXPECT_TRUE(sub->events->Closed());
    // Nothing follows, not even the turn runtime's own error of the same text.
    EXPECT_TRUE(f.turns->FailTurn(turn->id, "no runner"));
    // FailTurn reported success above but added nothing: the sequence still ends at the second
    // error.
    EXPECT_EQ(turn->LastSeq(), 2);
    if (durable) {
      ASSERT_EQ(f.Stored("c1", turn->id).size(), 1u);
      EXPECT_EQ(f.runtime_turns->GetByID(base::Context::Background(), turn->id)->status, "failed");
    }
  }
}

// The store of a writer, holding the "cancelled" append until released.
class HeldCancelStore final : public persistence::TurnEventStore {
 public:
  // Keeps a reference, so the inner store must outlive this one.
  explicit HeldCancelStore(persistence::TurnEventStore& inner) : inner_(inner) {}
  base::Result<persistence::RuntimeTurn> GetRuntimeTurn(const base::Context& ctx,
                                                        const std::string& turn_id) override {
    return inner_.GetRuntimeTurn(ctx, turn_id);
  }
  base::Result<runtimeevents::DurableEvent> AppendTurnEvent(
      const base::Context& ctx, const persistence::DurableTurnAppend& a) override {
    // The wait comes before the append is passed on, so while it is held the inner store has not
    // seen the cancel and its row for the turn is unchanged. Other event types go straight
    // through.
    if (a.event.event_type == "cancelled") {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, which is what lets AwaitEntered and Release take it meanwhile.
      cv_.wait(l, [&] { return released_; });
    }
    return inner_.AppendTurnEvent(ctx, a);
  }
  base::Status RaiseLiveSequenceCeiling(const base::Context& ctx, const std::string& turn_id,
                                        int64_t ceiling) override {
    return inner_.RaiseLiveSequenceCeiling(ctx, turn_id, ceiling);
  }
  // Returns at once if the append has already arrived, because the flag stays set; it does not
  // matter which thread gets there first.
  void AwaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  // Opens the gate for good: a "cancelled" append that comes later does not stop.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  persistence::TurnEventStore& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and go from false to true once. The waits test them, so a
  // notification sent before a wait begins is not lost.
  bool entered_ = false;
  bool released_ = false;
};

// A cancel's "cancelled" is appended while the model's stream still writes
// tokens: a token that comes while the append runs must not be numbered
// after it, live or on replay, and nothing durable is stored after it.
TEST(TurnEventWriter, NothingFollowsACancelWhoseAppendIsUnderWay) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  auto model = f.Writer(turn->id);
  ASSERT_TRUE(model.WriteToken("before"));

  HeldCancelStore held(f.store);
  // The held store is given to the canceller alone. The model's writer does not pass through it,
  // so its writes meet the ending turn and not the gate.
  TurnEventWriter canceller({.turns = f.turns,
                             .turn_id = turn->id,
                             .store = &held,
                             .projector = std::make_shared<RuntimeEventProjector>(
                                 RuntimeEventProjector{.turns = f.turns, .workspaces = f.hub})});
  // Written on the cancel thread and read after the join, which orders the two accesses.
  base::Status cancelled;
  // CancelTurn calls back to write the event, and that write blocks in the held store. It needs a
  // thread of its own so that the test can go on and write in the meantime.
  std::thread cancel([&] {
    auto changed = f.turns->CancelTurn(turn->id, "user",
                                       [&] { cancelled = canceller.WriteCancelled("user"); });
    EXPECT_TRUE(changed && *changed);
  });
  // Without this wait the token could be written before the cancel has begun, and would then
  // rightly be accepted.
  held.AwaitEntered();
  // The cancel's number is taken and its append is on its way.
  auto token = model.WriteToken("late");
  // The checks up to the join are EXPECTs on purpose: an ASSERT would return with the cancel
  // thread still blocked and joinable, and destroying a joinable std::thread terminates the
  // program.
  EXPECT_FALSE(token);
  if (!token) {
    EXPECT_TRUE(base::Is(token.error(), ErrChatTurnEnded)) << token.error().message();
  }
  auto done = model.WriteEvent("message_complete", nlohmann::ordered_json{{"id", "m"}});
  EXPECT_FALSE(done);
  held.Release();
  cancel.join();
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_FALSE(model.WriteToken("later"));

  auto live = Drain(*sub);
  // "before" and the cancel: neither the late token nor the refused completion left a trace.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live.back()->type, "cancelled");
  auto replay = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->replay.size(), 2u);
  EXPECT_EQ(replay->replay.back()->type, "cancelled");
  auto stored = f.Stored("c1", turn->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.back().event_type, "cancelled");
}

// The stored log refuses an event for a turn that has ended, whoever writes
// it (here a writer that never knew the turn in memory).
TEST(TurnEventWriter, AStoredTurnThatEndedTakesNoMoreEvents) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  ASSERT_TRUE(f.Writer(turn->id).WriteCancelled("user"));
  // With no turn manager there is no in-memory state to refuse the write, so the refusal must come
  // from the store. That is why the error checked is the storage layer's and not ErrChatTurnEnded.
  TurnEventWriter outsider({.turns = nullptr, .turn_id = turn->id, .store = &f.store});
  for (const char* type : {"message_complete", "error", "cancelled", "permission_resolved"}) {
    SCOPED_TRACE(type);
    auto r = outsider.WriteEvent(type, nlohmann::ordered_json{{"id", "m"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), persistence::ErrRuntimeTurnInvalidTransition))
        << r.error().message();
  }
  auto stored = f.Stored("c1", turn->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.back().event_type, "cancelled");
}

// Token, thinking and tool-result payloads are written without a document;
// they must read exactly as the encoder writes them, escapes and the
// replacement of broken UTF-8 included.
TEST(TurnEventWriter, TokenAndToolResultPayloadsAreTheEncodersText) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  auto w = f.Writer(turn->id);
  // Covers an empty text, markup characters, JSON escapes, control bytes, bytes that are invalid
  // in UTF-8, a sequence cut short, and whole three-byte and four-byte characters.
  const std::string texts[] = {"",
                               "plain",
                               "<b>&</b>",
                               "quote \" back \\ tab \t nl \n",
                               "\x01\x1f\x7f",
                               "bad \xff\xfe utf8 \xe2\x82",
                               "\xe2\x80\xa8 \xf0\x9f\x98\x80"};
  for (const auto& t : texts) {
    ASSERT_TRUE(w.WriteToken(t));
    ASSERT_TRUE(w.WriteThinking(t));
  }
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 2 * std::size(texts));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->type, i % 2 == 0 ? "token" : "thinking");
    // Each text was written twice, as token and then as thinking, so events 2k and 2k + 1 both
    // belong to text k.
    EXPECT_EQ(got[i]->data, base::DumpJSON(nlohmann::ordered_json{{"content", texts[i / 2]}}));
  }

  // Tool results too, live and stored: id, result and error each take the
  // hostile texts; an empty result or error is left out.
  auto document = [](const std::string& id, const std::string& result, const std::string& error) {
    nlohmann::ordered_json j = {{"tool_call_id", id}};
    if (!result.empty()) j["result"] = result;
    if (!error.empty()) j["error"] = error;
    return base::DumpJSON(j);
  };
  std::vector<std::string> want;
  for (const auto& t : texts) {
    // Result alone, error alone, then both: 7 texts times 3 gives 21 payloads. For the empty text
    // the three come out the same, with just the id.
    for (const auto& [result, error] : {std::pair{t, std::string()}, {std::string(), t}, {t, t}}) {
      ASSERT_TRUE(w.WriteToolResult(t, result, error));
      ASSERT_TRUE(w.WriteDurableToolResult(t, result, error));
      want.push_back(document(t, result, error));
    }
  }
  got = Drain(*sub);
  // Each payload was sent live and then durable, so 42 events arrive for 21 payloads.
  ASSERT_EQ(got.size(), 2 * want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->type, "tool_result");
    EXPECT_EQ(got[i]->data, want[i / 2]) << i;
  }
  auto stored = f.Stored("c1", turn->id);
  // The 14 token and thinking events have no rows, nor do the live tool results, which leaves the
  // 21 durable ones.
  ASSERT_EQ(stored.size(), want.size());
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].payload, want[i]) << i;
}

TEST(TurnEventWriter, DurableWriteWithoutStoredTurnFails) {
  WriterFixture f;
  // Started in the manager directly and not through the fixture's StartTurn, so the turn exists in
  // memory but has no stored row.
  auto turn = f.turns->StartTurn("c3", "ws1", "acp", "claude");
  ASSERT_TRUE(turn);
  auto w = f.Writer((*turn)->id);
  auto r = w.WriteErrorDetailed({.message = "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), storage::ErrNotFound));
  ASSERT_TRUE(w.WriteToken("live still works"));
  // The failed durable write used up no number, so the token gets 1.
  EXPECT_EQ((*turn)->LastSeq(), 1);
}

// An answer from outside the turn's task (a permission answer) with a store
// is stored and reaches the turn and the workspace once; without one it is
// live only.
TEST(TurnEventWriter, ProjectedWriterStoresDurableTypesAndDeliversOnce) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "with a store" : "without a store");
    WriterFixture f;
    auto turn = f.StartTurn("c1");
    auto sub = f.turns->Attach("c1", turn->id, 0);
    auto ws = f.hub->Attach("ws1", 0, f.hub->StreamEpoch());
    ASSERT_TRUE(sub && ws);
    auto w = ProjectedTurnEventWriter(f.turns, durable ? &f.store : nullptr, f.hub, turn->id);
    ASSERT_TRUE(w.WriteEvent("permission_resolved", {{"permission_id", "perm_1"}}));
    auto stored = f.Stored("c1", turn->id);
    ASSERT_EQ(stored.size(), durable ? 1u : 0u);
    if (durable) {
      EXPECT_EQ(stored[0].event_type, "permission_resolved");
    }
    auto got = Drain(*sub);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->type, "permission_resolved");
    EXPECT_EQ(got[0]->data, R"({"permission_id":"perm_1"})");
    int ws_events = 0;
    while ((*ws)->events->TryReceive()) ++ws_events;
    // An event that reached the workspace by two routes would count as 2 here.
    EXPECT_EQ(ws_events, 1);
  }
}

// Every span of a durable write and of its projection tells the load of the
// running turns: how many run, whether one shares the chat or the
// workspace, and how many follow this turn's stream.
TEST(TurnEventWriter, SpansCarryTheLoadOfTheRunningTurns) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  // A second running turn in another chat makes the count 2. The same-chat flag below is still
  // true, so the turn being written counts itself.
  ASSERT_TRUE(f.StartTurn("c2"));
  auto sub = f.turns->Attach("c1", turn->id, 0);
  ASSERT_TRUE(sub);
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  const log::Logger logger(capture);
  // A threshold below zero lets even a span of no measurable length be logged, so the test does
  // not depend on timing.
  const auto every_span = std::chrono::nanoseconds(-1);
  TurnEventWriter w({.turns = f.turns,
                     .turn_id = turn->id,
                     .store = &f.store,
                     .projector = std::make_shared<RuntimeEventProjector>(
                         RuntimeEventProjector{.turns = f.turns,
                                               .workspaces = f.hub,
                                               .latency_logger = logger,
                                               .latency_threshold = every_span}),
                     .latency_logger = logger,
                     .latency_threshold = every_span});
  ASSERT_TRUE(w.WriteEvent("permission_resolved", {{"permission_id", "perm_1"}}));
  std::set<std::string> spans;
  for (const log::Record& r : capture->Records()) {
    const log::Value* span = log::testing::Attr(r, "span");
    // Records that are not about a span carry no load figures and are passed over.
    if (span == nullptr) continue;
    spans.insert(span->string());
    SCOPED_TRACE(span->string());
    const log::Value* count = log::testing::Attr(r, "active_streaming_turn_count");
    const log::Value* same_chat = log::testing::Attr(r, "active_streaming_same_chat");
    const log::Value* same_ws = log::testing::Attr(r, "active_streaming_same_workspace");
    const log::Value* subscribers = log::testing::Attr(r, "turn_subscriber_count");
    ASSERT_TRUE(count && same_chat && same_ws && subscribers);
    EXPECT_EQ(count->int64(), 2);
    EXPECT_TRUE(same_chat->boolean());
    EXPECT_TRUE(same_ws->boolean());
    EXPECT_EQ(subscribers->int64(), 1);
  }
  // Guards against a loop that checked nothing: the append and the turn-stream projection must
  // both have been logged.
  EXPECT_TRUE(spans.contains("server.runtime_event.append")) << spans.size();
  EXPECT_TRUE(spans.contains("server.runtime_event.project.turn_stream")) << spans.size();
}

TEST(RuntimeEventProjector, DeliversOnceAndToleratesAMissingTurn) {
  WriterFixture f;
  auto turn = f.StartTurn("c1");
  auto sub = f.turns->Attach("c1", turn->id, 0);
  auto ws = f.hub->Attach("ws1", 0, f.hub->StreamEpoch());
  ASSERT_TRUE(sub && ws);
  std::vector<std::string> observed;
  int usage_calls = 0;
  RuntimeEventProjector p{
      .turns = f.turns,
      .workspaces = f.hub,
      .usage =
          [&](const base::Context&, const runtimeevents::DurableEvent&) {
            // The usage callback fails each time, and Project must still succeed and deliver.
            ++usage_calls;
            return base::Status(base::Fail(base::Error::New("usage down")));
          },
      .turn_event_observer = [&](const ChatTurnEvent& e) { observed.push_back(e.type); }};
  runtimeevents::DurableEvent ev{.workspace_id = "ws1",
                                 .chat_id = "c1",
                                 .turn_id = turn->id,
                                 .workspace_seq = 5,
                                 .turn_seq = 1,
                                 .event_type = "error",
                                 .payload = R"({"message":"x"})"};
  ASSERT_TRUE(p.Project(ev));
  // The same event again. The streams drop the repeat, but the usage callback and the observer run
  // for each call, so whatever is hooked in there has to cope with repeats.
  ASSERT_TRUE(p.Project(ev));
  EXPECT_EQ(Drain(*sub).size(), 1u);
  int ws_events = 0;
  while ((*ws)->events->TryReceive()) ++ws_events;
  EXPECT_EQ(ws_events, 1);
  EXPECT_EQ(usage_calls, 2);
  EXPECT_EQ(observed.size(), 2u);

  // This turn is not in memory. Project skips the turn stream without an error and the workspace
  // still gets the event.
  runtimeevents::DurableEvent gone = ev;
  gone.turn_id = "turn_gone";
  gone.workspace_seq = 6;
  ASSERT_TRUE(p.Project(gone));
  EXPECT_TRUE((*ws)->events->TryReceive().has_value());

  // A missing workspace id is an error, in contrast to a missing turn.
  runtimeevents::DurableEvent no_ws = ev;
  no_ws.workspace_id = "";
  no_ws.turn_seq = 2;
  auto r = p.Project(no_ws);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrWorkspaceIDRequired));
}

}  // namespace
}  // namespace velmora::api
