/*
 * Runs whole turns through ChatTurnRuntimeRegistry and ChatTurnCommandPort and compares the memory
 * turn, held by the ChatTurnManager, with the stored row and the durable events read through the
 * fixture. A typical case builds a registry over the fixture's parts, starts a turn, attaches a
 * reader, ends the turn one way and then checks the status, the stored events and what the reader
 * got. When a reader attaches matters: events from before are in its replay, later ones come over
 * its channel. FillingStores sits between the registry and the database, so that a case can refuse
 * writes or run code at the very moment of an append.
 */
#include "api/turns/chat_turn_runtime_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/turns/events/turn_event_writer_testing.h"
#include "base/testing.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

using testing::WriterFixture;

// Account and workspace are fixed, so two requests that name the same chat compete for that chat's
// one active turn. The route's family comes back as the turn's provider_type.
turnruntime::StartTurn Start(const std::string& chat) {
  return {.account_id = "acc1",
          .workspace_id = "ws1",
          .chat_id = chat,
          .route = {.family = "acp", .provider_id = "claude"}};
}

// Reads the replay alone, which holds what was published before the attach. It does not touch the
// channel, so it cannot block.
std::vector<std::string> Types(const ChatTurnSubscription& sub) {
  std::vector<std::string> out;
  for (const auto& e : sub.replay) out.push_back(e->type);
  return out;
}

// Drains a live subscription until its channel closes.
std::vector<std::string> LiveTypes(ChatTurnSubscription& sub) {
  // Events in the subscription's replay are left out, so a caller sees what arrived after its
  // Attach.
  std::vector<std::string> out;
  // The deadline bounds the wait: a turn that does not close its channel costs five seconds
  // instead of hanging the test run.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  while (auto ev = sub.events->Receive(ctx)) out.push_back((*ev)->type);
  return out;
}

TEST(ChatTurnRuntimeRegistry, InMemoryStoreActsOnMemoryOnly) {
  auto turns = std::make_shared<ChatTurnManager>();
  ChatTurnRuntimeRegistry reg({.turns = turns});
  base::Context ctx;
  auto ref = reg.StartTurn(ctx, Start("c1"));
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->provider_type, "acp");
  EXPECT_EQ(ref->provider_id, "claude");
  // The first turn is still running, so the memory manager alone must refuse this start; there is
  // no store here to notice the clash.
  auto second = reg.StartTurn(ctx, Start("c1"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrChatAlreadyHasActiveTurn));
  ASSERT_TRUE(reg.CancelTurn(ctx, ref->turn_id, "user"));
  auto sub = turns->Attach("c1", ref->turn_id, 0);
  ASSERT_TRUE(sub);
  // The reader attached after the cancel, so the event is in the replay. One entry shows that the
  // cancel published one event and nothing else.
  EXPECT_EQ(Types(*sub), std::vector<std::string>{"cancelled"});
  auto snap = reg.LookupTurn(ctx, ref->turn_id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "cancelled");
  EXPECT_TRUE(base::Is(reg.LookupTurn(ctx, "turn_none").error(), ErrChatTurnNotFound));

  auto other = reg.StartTurn(ctx, Start("c2"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(reg.FailTurn(ctx, other->turn_id, "boom"));
  // "error" is the word of memory turns and snapshots for a failed turn; a stored row says
  // "failed" for the same ending.
  EXPECT_EQ(reg.LookupTurn(ctx, other->turn_id)->status, "error");
  ASSERT_TRUE(reg.AcknowledgePersistence(ctx, other->turn_id));

  // Without a manager no operation can work, and the registry has to answer with an error the
  // callers know instead of using the null pointer.
  ChatTurnRuntimeRegistry none({});
  EXPECT_TRUE(
      base::Is(none.StartTurn(ctx, Start("c1")).error(), turnruntime::ErrTurnsPortUnavailable));
}

TEST(ChatTurnRuntimeRegistry, StoredTurnsFollowTheMemoryTurns) {
  WriterFixture f;
  ChatTurnRuntimeRegistry reg(
      {.turns = f.turns, .state = f.runtime_turns.get(), .events = &f.store, .hub = f.hub});
  base::Context ctx;

  // A chat the database does not hold: the start is rolled back in memory.
  auto bad = reg.StartTurn(ctx, Start("missing_chat"));
  ASSERT_FALSE(bad);
  // If the memory turn stayed after the store refused the start, the chat would be busy with a
  // turn that nobody is running, and its next start would be refused.
  EXPECT_FALSE(f.turns->GetActiveTurn("missing_chat").active);

  auto ref = reg.StartTurn(ctx, Start("c1"));
  ASSERT_TRUE(ref) << ref.error().message();
  auto snap = reg.LookupTurn(ctx, ref->turn_id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "running");

  // Cancel through the durable event: stored, moved and published.
  ASSERT_TRUE(reg.CancelTurn(ctx, ref->turn_id, "user"));
  auto stored = f.Stored("c1", ref->turn_id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event_type, "cancelled");
  // The durable event and the row's status are checked apart because a cancel has to change both:
  // a row left "running" would keep the chat in the stored active set.
  EXPECT_EQ(f.runtime_turns->GetByID(ctx, ref->turn_id)->status, "cancelled");
  auto sub = f.turns->Attach("c1", ref->turn_id, 0);
  ASSERT_TRUE(sub);
  // The stored event must reach memory once. A second "cancelled" here would mean that the cancel
  // published a live event besides the durable one.
  EXPECT_EQ(Types(*sub), std::vector<std::string>{"cancelled"});
  // A second cancel finds the stored turn ended and leaves it alone.
  EXPECT_TRUE(
      base::Is(reg.CancelTurn(ctx, ref->turn_id, "again").error(), turnruntime::ErrTurnNotRunning));
  EXPECT_EQ(f.Stored("c1", ref->turn_id).size(), 1u);

  // Finished in memory but still running in storage: its completer moves
  // the stored turn, so a cancel in between leaves it alone.
  auto c3 = reg.StartTurn(ctx, Start("c3"));
  ASSERT_TRUE(c3);
  // Completing through the manager goes round the registry, which sets up the gap on purpose:
  // memory says completed while the row still says running.
  ASSERT_TRUE(f.turns->CompleteTurn(c3->turn_id));
  EXPECT_TRUE(
      base::Is(reg.CancelTurn(ctx, c3->turn_id, "late").error(), turnruntime::ErrTurnNotRunning));
  EXPECT_EQ(f.runtime_turns->GetByID(ctx, c3->turn_id)->status, "running");
  ASSERT_TRUE(reg.CompleteTurn(ctx, c3->turn_id));
  EXPECT_EQ(f.runtime_turns->GetByID(ctx, c3->turn_id)->status, "completed");
  // Completing a turn moves the row but appends no event. The "message_complete" comes from the
  // turn's writer, which this turn did not use.
  EXPECT_TRUE(f.Stored("c3", c3->turn_id).empty());
}

// The answer is out ("message_complete" written, durably) but the turn is not
// completed yet: a cancel or a late error in that window changes nothing, and
// the turn ends completed with one closing event.
TEST(ChatTurnRuntimeRegistry, AfterTheCompletionIsToldOnlyCompletionEndsTheTurn) {
  // The three things that can arrive between the told completion and the real one. The trace
  // prints them as 0, 1 and 2.
  enum class Late { kCancel, kFail, kShutdown };
  for (Late late : {Late::kCancel, Late::kFail, Late::kShutdown}) {
    SCOPED_TRACE(static_cast<int>(late));
    WriterFixture f;
    ChatTurnRuntimeRegistry reg(
        {.turns = f.turns, .state = f.runtime_turns.get(), .events = &f.store, .hub = f.hub});
    base::Context ctx;
    auto ref = reg.StartTurn(ctx, Start("c1"));
    ASSERT_TRUE(ref) << ref.error().message();
    // Attached before the writer writes, so "message_complete" comes over the channel and
    // LiveTypes can see it at the end.
    auto live = f.turns->Attach("c1", ref->turn_id, 0);
    ASSERT_TRUE(live);
    TurnEventWriter w = f.Writer(ref->turn_id);
    ASSERT_TRUE(
        w.WriteEvent("message_complete", nlohmann::ordered_json{{"id", "m1"}, {"content", "hi"}}));
    // This flag is what opens the window: the completion is told while the turn's status is still
    // running, and later endings are judged by the flag and not by the status.
    ASSERT_TRUE(f.turns->GetTurn(ref->turn_id)->CompletionTold());
    switch (late) {
      case Late::kCancel:
        EXPECT_TRUE(base::Is(reg.CancelTurn(ctx, ref->turn_id, "user_requested").error(),
                             turnruntime::ErrTurnNotRunning));
        // The refused cancel must leave the turn running, since the CompleteTurn below still has
        // to end it.
        EXPECT_EQ(f.turns->GetTurn(ref->turn_id)->Status(), kChatTurnRunning);
        break;
      case Late::kFail:
        // The failure after the answer ends the turn completed, no "error".
        ASSERT_TRUE(reg.FailTurn(ctx, ref->turn_id, "runner lost"));
        break;
      case Late::kShutdown:
        // Closing the manager with a told completion must not end the turn another way; the
        // CompleteTurn below still has to succeed and move the row to "completed".
        f.turns->Close();
        break;
    }
    // No other ending gets into the stream, durably or live.
    EXPECT_TRUE(base::Is(w.WriteCancelled("user_requested").error(), ErrChatTurnEnded));
    EXPECT_TRUE(base::Is(w.WriteErrorDetailed({.message = "late", .code = "TURN_ERROR"}).error(),
                         ErrChatTurnEnded));
    // Even a second "message_complete" is refused, so the stream cannot carry two closing events.
    EXPECT_FALSE(f.turns->PublishEventRaw(ref->turn_id, "message_complete", "{}"));
    // In the failure case FailTurn has already ended the turn as completed, in memory and in the
    // store, so there is nothing left to complete.
    if (late != Late::kFail) {
      ASSERT_TRUE(reg.CompleteTurn(ctx, ref->turn_id));
    }

    EXPECT_EQ(f.turns->GetTurn(ref->turn_id)->Status(), kChatTurnCompleted);
    auto row = f.runtime_turns->GetByID(ctx, ref->turn_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "completed");
    // The cancel must be refused before its request is recorded. Otherwise a completed turn would
    // carry a cancellation time in its row.
    EXPECT_FALSE(row->cancellation_requested_at.has_value());
    std::vector<std::string> stored;
    for (const auto& e : f.Stored("c1", ref->turn_id)) stored.push_back(e.event_type);
    EXPECT_EQ(stored, std::vector<std::string>{"message_complete"});
    EXPECT_EQ(LiveTypes(*live), std::vector<std::string>{"message_complete"});
  }
}

TEST(ChatTurnRuntimeRegistry, LiveReadersOfACancelledTurnGetCancelledLast) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "in-memory");
    WriterFixture f;
    ChatTurnRuntimeRegistryOptions o{.turns = f.turns, .hub = f.hub};
    // Without these two pointers the registry acts on memory only, so the same expectations run
    // over both ways of cancelling.
    if (durable) {
      o.state = f.runtime_turns.get();
      o.events = &f.store;
    }
    ChatTurnRuntimeRegistry reg(o);
    base::Context ctx;
    auto ref = reg.StartTurn(ctx, Start("c1"));
    ASSERT_TRUE(ref) << ref.error().message();
    ASSERT_TRUE(f.turns->PublishEventRaw(ref->turn_id, "token", R"({"content":"hi"})"));
    // The last argument is the sequence number a reader has already seen. Reader a starts at 0 and
    // finds the token in its replay; reader b starts at 1, past the token. In both cases the token
    // is absent from the channel, so the live lists below hold "cancelled" alone.
    auto a = f.turns->Attach("c1", ref->turn_id, 0);
    auto b = f.turns->Attach("c1", ref->turn_id, 1);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(reg.CancelTurn(ctx, ref->turn_id, "user_requested"));
    EXPECT_EQ(LiveTypes(*a), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(LiveTypes(*b), std::vector<std::string>{"cancelled"});
    // A reader arriving afterwards replays it and finds the channel closed.
    auto late = f.turns->Attach("c1", ref->turn_id, 0);
    ASSERT_TRUE(late);
    EXPECT_EQ(Types(*late), (std::vector<std::string>{"token", "cancelled"}));
    EXPECT_TRUE(LiveTypes(*late).empty());
  }
}

TEST(ChatTurnRuntimeRegistry, ConcurrentCancelsCancelOnceAndNeverFail) {
  WriterFixture f;
  ChatTurnRuntimeRegistry reg(
      {.turns = f.turns, .state = f.runtime_turns.get(), .events = &f.store, .hub = f.hub});
  // The cancels go the whole way from command service to port, runtime service and registry. The
  // command service turns "not running" into a successful result with cancelled false, which is
  // why the losing threads are expected to report no error.
  turnruntime::Service runtime(&reg);
  ChatTurnCommandPort port(&runtime);
  turncommands::Service commands(&port);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Even rounds use c1 and odd rounds c2. When a chat comes round again its earlier turn must
    // have left the active set in memory and in the store, or the start fails.
    const std::string chat = round % 2 == 0 ? "c1" : "c2";
    auto ref = reg.StartTurn(base::Context(), Start(chat));
    ASSERT_TRUE(ref) << ref.error().message();
    auto sub = f.turns->Attach(chat, ref->turn_id, 0);
    ASSERT_TRUE(sub);
    constexpr int kCancels = 4;
    std::atomic<int> cancelled{0};
    // One slot per thread, so the threads can write their errors without a lock. The shared
    // counter has to be atomic.
    std::vector<std::string> errors(kCancels);
    {
      // The jthreads join when this block ends, so the results below are read after the four
      // cancels have returned.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kCancels; ++i) {
        threads.emplace_back([&, i] {
          auto r = commands.CancelTurn(base::Context(), {.actor = {.account_id = "acc1",
                                                                   .user_id = "u1",
                                                                   .server_installation_id = "i1",
                                                                   .auth_mode = "server_session"},
                                                         .workspace_id = "ws1",
                                                         .chat_id = chat,
                                                         .turn_id = ref->turn_id});
          if (!r) {
            errors[i] = r.error().message();
          } else if (r->cancelled) {
            ++cancelled;
          }
        });
      }
    }
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // One caller wins and the other three find the turn ended. With the single stored event below,
    // this shows that the race can neither cancel twice nor cancel without telling a caller.
    EXPECT_EQ(cancelled.load(), 1);
    auto stored = f.Stored(chat, ref->turn_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].event_type, "cancelled");
    EXPECT_EQ(f.runtime_turns->GetByID(base::Context(), ref->turn_id)->status, "cancelled");
    EXPECT_EQ(LiveTypes(*sub), std::vector<std::string>{"cancelled"});
  }
}

TEST(ChatTurnRuntimeRegistry, AStartRightAfterTheChatsTurnEndedWaitsForItsStoredMove) {
  WriterFixture f;
  ChatTurnRuntimeRegistry reg(
      {.turns = f.turns, .state = f.runtime_turns.get(), .events = &f.store, .hub = f.hub});
  base::Context ctx;
  auto first = reg.StartTurn(ctx, Start("c1"));
  ASSERT_TRUE(first);
  // The turn has ended in memory; its stored move comes a little later, as
  // when the ending task is slow to reach the database.
  ASSERT_TRUE(f.turns->FailTurn(first->turn_id, ""));
  // The move comes after 100 ms, well inside the 2000 ms a start is willing to wait. Looking every
  // 5 ms, the start finds the old row active about twenty times before the row turns "failed" and
  // the new turn can be stored.
  std::jthread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.TransitionStored(first->turn_id, "failed", 1, "2026-01-01T00:00:01Z");
  });
  auto next = reg.StartTurn(ctx, Start("c1"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(f.runtime_turns->GetByID(ctx, next->turn_id)->status, "running");
  mover.join();

  // A stored active turn nobody in memory is ending: the chat is busy, and
  // the answer is the busy error, never the database's text.
  ASSERT_TRUE(reg.CompleteTurn(ctx, next->turn_id));
  // The row goes straight into the repository, so the manager has no turn of this id. The turn
  // before it was completed first, which leaves this row as the one thing that holds the chat.
  auto stale = f.runtime_turns->UpsertStarted(ctx, {.id = "turn_stale",
                                                    .account_id = "acc1",
                                                    .workspace_id = "ws1",
                                                    .root_chat_id = "c1",
                                                    .chat_id = "c1",
                                                    .status = "running",
                                                    .provider_type = "acp",
                                                    .provider_name = "claude",
                                                    .started_at = "2026-01-01T00:00:00Z",
                                                    .updated_at = "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(stale) << stale.error().message();
  auto busy = reg.StartTurn(ctx, Start("c1"));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrChatAlreadyHasActiveTurn)) << busy.error().message();
  // The refused start must also take back its own memory turn, or the chat would stay busy in
  // memory even after the stale row is gone.
  EXPECT_FALSE(f.turns->GetActiveTurn("c1").active);
}

TEST(ChatTurnRuntimeRegistry, CompleteAndFailMoveTheStoredTurn) {
  WriterFixture f;
  ChatTurnRuntimeRegistry reg(
      {.turns = f.turns, .state = f.runtime_turns.get(), .events = &f.store, .hub = f.hub});
  base::Context ctx;
  auto ref = reg.StartTurn(ctx, Start("c1"));
  ASSERT_TRUE(ref);
  auto done = reg.CompleteTurn(ctx, ref->turn_id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "completed");
  EXPECT_TRUE(done->completed_at.has_value());
  ASSERT_TRUE(reg.AcknowledgePersistence(ctx, ref->turn_id));

  auto failing = reg.StartTurn(ctx, Start("c3"));
  ASSERT_TRUE(failing);
  ASSERT_TRUE(reg.FailTurn(ctx, failing->turn_id, "model gone"));
  auto stored = f.runtime_turns->GetByID(ctx, failing->turn_id);
  ASSERT_TRUE(stored);
  // The store's word for the ending is "failed"; the lookup below turns it into "error", the word
  // the callers of the registry know.
  EXPECT_EQ(stored->status, "failed");
  EXPECT_EQ(stored->last_seq, 1);  // the live TURN_ERROR event
  EXPECT_EQ(reg.LookupTurn(ctx, failing->turn_id)->status, "error");
}

// A store that fails under a running turn (here its table is gone) still
// lets the turn end in memory: its stream closes and its chat is free again.
TEST(ChatTurnRuntimeRegistry, AStoreThatFailsUnderARunningTurnStillLetsItEnd) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "fail");
    WriterFixture f;
    ChatTurnRuntimeRegistry reg(
        {.turns = f.turns, .state = f.runtime_turns.get(), .events = &f.store, .hub = f.hub});
    base::Context ctx;
    auto ref = reg.StartTurn(ctx, Start("c1"));
    ASSERT_TRUE(ref);
    // With the table renamed, reads of the row fail as well as writes. That is harsher than the
    // full disk of FillingStores, where reads still work, so the registry cannot count on finding
    // the stored turn before it ends the memory one.
    ASSERT_TRUE(f.rt.db()->Exec(ctx, "ALTER TABLE runtime_turns RENAME TO runtime_turns_gone"));
    if (complete) {
      // The caller is told that the store failed, yet the memory turn must have ended all the
      // same, as the status check below shows.
      EXPECT_FALSE(reg.CompleteTurn(ctx, ref->turn_id));
    } else {
      EXPECT_FALSE(reg.FailTurn(ctx, ref->turn_id, "model gone"));
    }
    auto t = f.turns->GetTurn(ref->turn_id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status(), complete ? kChatTurnCompleted : kChatTurnError);
  }
}

// The stores of a database whose disk can fill: while `full`, every write
// fails as SQLite's does on a full disk and reads still work. `before_append`
// runs before each event append reaches the database.
class FillingStores final : public persistence::TurnEventStore,
                            public persistence::RuntimeTurnRepository {
 public:
  // Keeps references to the fixture's store and repository, so the fixture has to be declared
  // first and outlive this object.
  explicit FillingStores(WriterFixture& f) : events_(f.store), turns_(*f.runtime_turns) {}

  // Atomic because the retries of kept moves may look at it while the test changes it.
  std::atomic<bool> full{false};
  std::function<void(const persistence::DurableTurnAppend&)> before_append;

  base::Result<persistence::RuntimeTurn> GetRuntimeTurn(const base::Context& ctx,
                                                        const std::string& turn_id) override {
    return events_.GetRuntimeTurn(ctx, turn_id);
  }
  base::Result<runtimeevents::DurableEvent> AppendTurnEvent(
      const base::Context& ctx, const persistence::DurableTurnAppend& a) override {
    // The hook runs before `full` is looked at, so a hook that sets `full` makes this very append
    // fail, while writes made earlier in the same operation have gone through.
    if (before_append) before_append(a);
    if (full) return base::Fail(Full());
    return events_.AppendTurnEvent(ctx, a);
  }
  base::Status RaiseLiveSequenceCeiling(const base::Context& ctx, const std::string& turn_id,
                                        int64_t ceiling) override {
    if (full) return base::Fail(Full());
    return events_.RaiseLiveSequenceCeiling(ctx, turn_id, ceiling);
  }
  base::Result<persistence::RuntimeTurn> UpsertStarted(const base::Context& ctx,
                                                       const persistence::RuntimeTurn& t) override {
    if (full) return base::Fail(Full());
    return turns_.UpsertStarted(ctx, t);
  }
  base::Result<persistence::RuntimeTurn> GetByID(const base::Context& ctx,
                                                 std::string_view id) override {
    // Reads go through even while `full` is set, so the registry can still see that the row is
    // running although it cannot move it.
    return turns_.GetByID(ctx, id);
  }
  base::Result<persistence::RuntimeTurn> GetActiveByChat(
      const base::Context& ctx, const persistence::RuntimeTurnChatQuery& q) override {
    return turns_.GetActiveByChat(ctx, q);
  }
  base::Result<persistence::RuntimeTurn> Transition(
      const base::Context& ctx, const persistence::RuntimeTurnTransition& t) override {
    if (full) return base::Fail(Full());
    return turns_.Transition(ctx, t);
  }
  base::Result<persistence::RuntimeTurn> RequestCancellation(
      const base::Context& ctx, const persistence::RuntimeTurnCancellationRequest& r) override {
    if (full) return base::Fail(Full());
    return turns_.RequestCancellation(ctx, r);
  }

 private:
  static base::Error Full() { return base::Error::New("database or disk is full"); }
  persistence::TurnEventStore& events_;
  persistence::RuntimeTurnRepository& turns_;
};

// The disk fills while a turn streams, so the event that ends it (its
// "message_complete", its failing "error", or the "cancelled" of a cancel
// whose request to cancel was still stored) and its stored move are
// refused. The turn still ends: its reader gets an "error" saying the turn
// could not be saved, the chat is free, a cancel finds it ended; once writes
// work the stored turn is moved ("failed", or "cancelled" for the cancel),
// by the retry, by a cancel of the turn or by the chat's next start,
// whichever comes first, and nothing is appended after its end.
TEST(ChatTurnRuntimeRegistry, AnEndTheStoreRefusesFreesTheChatAndIsStoredOnceWritesWork) {
  // Three endings times three movers give nine runs, each with its own fixture and registry, so no
  // kept move leaks from one run into the next.
  enum class End { kComplete, kFail, kCancel };
  enum class Mover { kRetry, kCancel, kStart };
  for (End end : {End::kComplete, End::kFail, End::kCancel}) {
    for (Mover mover : {Mover::kRetry, Mover::kCancel, Mover::kStart}) {
      const bool by_retry = mover == Mover::kRetry;
      SCOPED_TRACE(std::string(end == End::kComplete ? "message_complete"
                               : end == End::kFail   ? "error"
                                                     : "cancelled") +
                   ", moved by " +
                   (by_retry                  ? "the retry"
                    : mover == Mover::kCancel ? "a cancel"
                                              : "the start"));
      WriterFixture f;
      FillingStores stores(f);
      // With 20 ms the retry moves the row soon after writes work. The other value, 3600 * 1000
      // ms, is an hour, far longer than the test, so in those runs a moved row can be put down to
      // the cancel or the start.
      ChatTurnRuntimeRegistry reg(
          {.turns = f.turns,
           .state = &stores,
           .events = &stores,
           .hub = f.hub,
           .retries = {.first_retry = std::chrono::milliseconds(by_retry ? 20 : 3600 * 1000)}});
      base::Context ctx;
      auto ref = reg.StartTurn(ctx, Start("c1"));
      ASSERT_TRUE(ref) << ref.error().message();
      auto live = f.turns->Attach("c1", ref->turn_id, 0);
      ASSERT_TRUE(live);
      TurnEventWriter w({.turns = f.turns, .turn_id = ref->turn_id, .store = &stores});
      // Written while the store still works. The token is live only: the reader gets it, but the
      // list of stored events at the end is empty.
      ASSERT_TRUE(w.WriteToken("partial answer"));

      if (end == End::kComplete) {
        stores.full = true;
        EXPECT_FALSE(w.WriteMessageComplete({{"id", "m1"}, {"content", "partial answer"}}));
        EXPECT_FALSE(reg.CompleteTurn(ctx, ref->turn_id));
      } else if (end == End::kFail) {
        stores.full = true;
        EXPECT_FALSE(w.WriteFailure({.message = "model broke", .code = "STREAM_ERROR"}));
        EXPECT_FALSE(reg.FailTurn(ctx, ref->turn_id, ""));
      } else {
        // Setting the disk full inside the append lets the request to cancel be stored first and
        // refuses the "cancelled" event that follows. Setting it before the call would refuse the
        // request itself and test another path.
        stores.before_append = [&](const persistence::DurableTurnAppend&) { stores.full = true; };
        auto cancelled = reg.CancelTurn(ctx, ref->turn_id, "user_requested");
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().message(), "database or disk is full");
        // Without this the cancel of the next turn at the end would fill the disk again at its own
        // append.
        stores.before_append = nullptr;
      }
      std::vector<std::string> types;
      std::string last;
      auto [rctx, release] =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      // Drained by hand instead of with LiveTypes because the last event's data is checked too.
      while (auto ev = live->events->Receive(rctx)) {
        types.push_back((*ev)->type);
        last = (*ev)->data;
      }
      EXPECT_EQ(types, (std::vector<std::string>{"token", "error"}));
      // The cancel's reader gets this error as well, since its "cancelled" could not be stored,
      // although the memory turn's status is cancelled.
      EXPECT_EQ(last, R"({"message":"runtime state persistence failed","code":"TURN_ERROR"})");
      auto t = f.turns->GetTurn(ref->turn_id);
      EXPECT_EQ(t->Status(), end == End::kCancel ? kChatTurnCancelled : kChatTurnError);
      EXPECT_FALSE(f.turns->GetActiveTurn("c1").active);
      EXPECT_TRUE(base::Is(reg.CancelTurn(ctx, ref->turn_id, "user_requested").error(),
                           turnruntime::ErrTurnNotRunning));
      EXPECT_TRUE(base::Is(w.WriteCancelled("user_requested").error(), ErrChatTurnEnded));
      // While the disk is full nothing can be started.
      EXPECT_FALSE(reg.StartTurn(ctx, Start("c1")));
      // The cancel and the start above each had a chance to move the old row and were refused. The
      // row is still "running", so whatever moves it later does so after writes work again.
      EXPECT_EQ(f.runtime_turns->GetByID(ctx, ref->turn_id)->status, "running");

      stores.full = false;
      const std::string stored_end = end == End::kCancel ? "cancelled" : "failed";
      // The retry is waited for before the next start. If the start came first, it could settle
      // the row itself and hide a retry that does not work.
      if (by_retry) {
        EXPECT_TRUE(base::testing::Eventually(
            [&] { return f.runtime_turns->GetByID(ctx, ref->turn_id)->status == stored_end; }));
      }
      // The answer is still "not running", since the turn ended in memory long ago, but the call
      // must have stored the kept move on its way.
      if (mover == Mover::kCancel) {
        EXPECT_TRUE(base::Is(reg.CancelTurn(ctx, ref->turn_id, "user_requested").error(),
                             turnruntime::ErrTurnNotRunning));
        EXPECT_EQ(f.runtime_turns->GetByID(ctx, ref->turn_id)->status, stored_end);
      }
      // In the start's own run the old row is still "running" at this point, so the start has to
      // settle the kept move before its own row can be stored.
      auto next = reg.StartTurn(ctx, Start("c1"));
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(f.runtime_turns->GetByID(ctx, ref->turn_id)->status, stored_end);
      EXPECT_EQ(reg.LookupTurn(ctx, ref->turn_id)->status,
                end == End::kCancel ? "cancelled" : "error");
      // Settling moves the row's status and appends nothing. A late "error" or "cancelled" here
      // would add an event to a stream whose readers were already told the end.
      EXPECT_TRUE(f.Stored("c1", ref->turn_id).empty());
      ASSERT_TRUE(reg.CancelTurn(ctx, next->turn_id, "user_requested"));
    }
  }
}

// A cancel that comes while a failing turn's "error" is being stored (here:
// it is asked for the moment the append starts, and the append goes on once
// the cancel has had its way) finds the turn ending, as a completion that
// got there first: it is refused as not running, and the turn is failed in
// memory and in the store, its reader's last event the error.
TEST(ChatTurnRuntimeRegistry, ACancelWhileAFailingTurnsErrorIsStoredFindsTheTurnEnding) {
  WriterFixture f;
  FillingStores stores(f);
  ChatTurnRuntimeRegistry reg(
      {.turns = f.turns, .state = &stores, .events = &stores, .hub = f.hub});
  turnruntime::Service runtime(&reg);
  ChatTurnCommandPort port(&runtime);
  turncommands::Service commands(&port);
  base::Context ctx;
  auto ref = reg.StartTurn(ctx, Start("c1"));
  ASSERT_TRUE(ref) << ref.error().message();
  auto live = f.turns->Attach("c1", ref->turn_id, 0);
  ASSERT_TRUE(live);
  std::atomic<bool> cancel_done{false};
  // Holds an error until the cancel has run, so a canceller that did not run shows up as "not run"
  // in the assertion below.
  base::Result<turncommands::CancelTurnResult> cancel = base::Fail(base::Error::New("not run"));
  std::jthread canceller;
  stores.before_append = [&](const persistence::DurableTurnAppend& a) {
    // The hook runs for appends of other types too, and for appends made by the cancel itself. The
    // joinable check keeps it from starting a second canceller once the first "error" has come
    // through.
    if (a.event.event_type != "error" || canceller.joinable()) return;
    // On a thread of its own because the hook runs inside the writer's append: a cancel that has
    // to wait for that append would block for good if it were called from here.
    canceller = std::jthread([&] {
      cancel = commands.CancelTurn(ctx, {.actor = {.account_id = "acc1",
                                                   .user_id = "u1",
                                                   .server_installation_id = "i1",
                                                   .auth_mode = "server_session"},
                                         .workspace_id = "ws1",
                                         .chat_id = "c1",
                                         .turn_id = ref->turn_id});
      cancel_done = true;
    });
    // The cancel has answered, or is held behind this append having ended
    // the turn in memory.
    EXPECT_TRUE(base::testing::Eventually([&] {
      // Goes on when either holds, so both orders of events are accepted. `cancel_done` is set
      // after `cancel` is assigned.
      return cancel_done.load() || f.turns->GetTurn(ref->turn_id)->Status() != kChatTurnRunning;
    }));
  };
  TurnEventWriter w({.turns = f.turns,
                     .turn_id = ref->turn_id,
                     .store = &stores,
                     .projector = std::make_shared<RuntimeEventProjector>(
                         RuntimeEventProjector{.turns = f.turns, .workspaces = f.hub})});
  EXPECT_TRUE(w.WriteFailure({.message = "agent broke", .code = "STREAM_ERROR"}));
  (void)reg.FailTurn(ctx, ref->turn_id, "");
  // `cancel` is a plain variable written by the canceller, so the thread has to be joined before
  // it is read.
  canceller.join();
  ASSERT_TRUE(cancel) << cancel.error().message();
  // The command succeeds and says that nothing was cancelled: the failing turn won, and the user
  // sees no error for having asked too late.
  EXPECT_FALSE(cancel->cancelled);
  EXPECT_EQ(f.turns->GetTurn(ref->turn_id)->Status(), kChatTurnError);
  EXPECT_EQ(f.runtime_turns->GetByID(ctx, ref->turn_id)->status, "failed");
  // One "error" live and one stored: neither the cancel nor the FailTurn after the writer adds a
  // second closing event.
  EXPECT_EQ(LiveTypes(*live), std::vector<std::string>{"error"});
  std::vector<std::string> stored;
  for (const auto& e : f.Stored("c1", ref->turn_id)) stored.push_back(e.event_type);
  EXPECT_EQ(stored, std::vector<std::string>{"error"});
}

TEST(ChatTurnCommandPort, ForwardsAndRenamesTheMissingPort) {
  auto turns = std::make_shared<ChatTurnManager>();
  ChatTurnRuntimeRegistry reg({.turns = turns});
  turnruntime::Service runtime(&reg);
  ChatTurnCommandPort port(&runtime);
  base::Context ctx;
  turncontract::StartTurn req{.actor = {.account_id = "acc1"},
                              .workspace_id = "ws1",
                              .chat_id = "c1",
                              .user_message = "hi",
                              .route = {.family = "acp", .provider_id = "claude"}};
  auto ref = port.StartTurn(ctx, req);
  ASSERT_TRUE(ref) << ref.error().message();
  auto snap = port.LookupTurn(ctx, ref->turn_id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "running");
  ASSERT_TRUE(port.CancelTurn(ctx, ref->turn_id, "user"));
  EXPECT_EQ(port.LookupTurn(ctx, ref->turn_id)->status, "cancelled");
  EXPECT_TRUE(base::Is(port.LookupTurn(ctx, "turn_x").error(), ErrChatTurnNotFound));

  // A runtime service without a registry answers with its own "turns port unavailable" error. The
  // port must replace it, because base::Is against the commands' error would not match the
  // runtime's.
  turnruntime::Service empty(nullptr);
  ChatTurnCommandPort no_registry(&empty);
  EXPECT_TRUE(
      base::Is(no_registry.StartTurn(ctx, req).error(), turncommands::ErrTurnsPortUnavailable));
  // Without a service there is nothing to forward to, so the port makes the same error itself and
  // callers can treat both cases alike.
  ChatTurnCommandPort no_service(nullptr);
  EXPECT_TRUE(base::Is(no_service.CancelTurn(ctx, "t", "r").error(),
                       turncommands::ErrTurnsPortUnavailable));
}

TEST(ChatTurnRuntimeRegistry, SnapshotsAndDurations) {
  persistence::RuntimeTurn t{.id = "turn_1",
                             .status = "failed",
                             .started_at = "2024-05-01T10:00:00Z",
                             .completed_at = "2024-05-01T10:00:05.2Z"};
  auto s = SnapshotFromStoredTurn(t);
  EXPECT_EQ(s.status, "error");
  // Stored with whole seconds, the start hides its 700 ms.
  EXPECT_EQ(completedTurnDurationMs(s), 5200);
  // The status is not a known one and the start does not parse. The status falls back to "error",
  // and the missing start leaves the duration empty even though the completion time is still good.
  t.status = "bogus";
  t.started_at = "not a time";
  s = SnapshotFromStoredTurn(t);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(completedTurnDurationMs(s), std::nullopt);
  t.status = "waiting_for_permission";
  // The completion is still 10:00:05.2, now 3.8 seconds before the start. The difference of -3800
  // ms is raised to 0, so a clock that went back gives an empty span and not a negative one.
  t.started_at = "2024-05-01T10:00:09Z";
  s = SnapshotFromStoredTurn(t);
  EXPECT_EQ(s.status, "waiting_for_permission");
  EXPECT_EQ(completedTurnDurationMs(s), 0);  // negative becomes 0
}

}  // namespace
}  // namespace velmora::api
