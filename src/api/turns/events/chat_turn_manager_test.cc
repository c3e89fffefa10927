#include "api/turns/events/chat_turn_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "api/events/sse_writer.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// A clock and timers that move only when the test says so.
class FakeTimers {
 public:
  base::TimePoint Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  std::function<void()> After(std::chrono::nanoseconds d, std::function<void()> fn) {
    std::lock_guard l(mu_);
    timers_.push_back({now_ + d, std::move(fn)});
    return [] {};
  }
  // Moves time on and runs every timer that became due, outside the lock.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu_);
      now_ += std::chrono::duration_cast<base::TimePoint::duration>(d);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->at <= now_) {
          due.push_back(std::move(it->fn));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
  }
  size_t Pending() {
    std::lock_guard l(mu_);
    return timers_.size();
  }

 private:
  struct Timer {
    base::TimePoint at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  base::TimePoint now_ = base::FromUnixMilli(1'700'000'000'000);
  std::vector<Timer> timers_;
};

ChatTurnManagerOptions fakeTimeOptions(FakeTimers& t) {
  ChatTurnManagerOptions o;
  o.now = [&t] { return t.Now(); };
  o.after_func = [&t](std::chrono::nanoseconds d, std::function<void()> fn) {
    return t.After(d, std::move(fn));
  };
  return o;
}

std::vector<int64_t> seqs(const std::vector<ChatTurnEventPtr>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e->seq);
  return out;
}

std::vector<ChatTurnEventPtr> drain(ChatTurnEventChannel& ch) {
  std::vector<ChatTurnEventPtr> out;
  while (auto e = ch.TryReceive()) out.push_back(*e);
  return out;
}

TEST(ChatTurnManager, OneRunningTurnPerChat) {
  ChatTurnManager m;
  auto empty = m.StartTurn("", "ws", "acp", "claude-acp");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "chat_id is required");

  auto t1 = m.StartTurn("c1", "ws", "acp", "claude-acp");
  ASSERT_TRUE(t1);
  EXPECT_EQ((*t1)->id.rfind("turn_", 0), 0u);
  EXPECT_EQ((*t1)->id.size(), 5u + 36u);
  auto busy = m.StartTurn("c1", "ws", "acp", "claude-acp");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrChatAlreadyHasActiveTurn));
  EXPECT_EQ(busy.error().message(), "chat already has an active turn");
  EXPECT_TRUE(m.StartTurn("c2", "ws", "llm", "openai"));

  ChatTurnActiveInfo info = m.GetActiveTurn("c1");
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.turn_id, (*t1)->id);

  // Right after a finish the chat takes a new turn at once.
  ASSERT_TRUE(m.CompleteTurn((*t1)->id));
  EXPECT_FALSE(m.GetActiveTurn("c1").active);
  auto t2 = m.StartTurn("c1", "ws", "acp", "claude-acp");
  ASSERT_TRUE(t2) << t2.error().message();
  EXPECT_NE((*t2)->id, (*t1)->id);
  EXPECT_TRUE(m.GetTurn((*t1)->id));  // the finished one stays held for replay
}

// A turn completed with its closing event frees its chat before the event
// is out, so whoever acts on the event finds the chat idle; the readers
// attached still get the event, then their streams end. The closing step
// runs once however the turn stands, and nothing follows its event.
TEST(ChatTurnManager, CompletingWithTheClosingEventFreesTheChatFirst) {
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "llm", "a");
  auto sub = *m.Attach("c1", turn->id, 0);
  std::shared_ptr<ChatTurn> next;
  ASSERT_TRUE(m.CompleteTurn(turn->id, [&] {
    EXPECT_EQ(turn->Status(), kChatTurnCompleted);
    EXPECT_FALSE(m.GetActiveTurn("c1").active);
    ASSERT_TRUE(m.PublishEventRaw(turn->id, "message_complete", "{}"));
    // A second completion or any later event is refused.
    EXPECT_TRUE(
        base::Is(m.PublishEventRaw(turn->id, "message_complete", "{}").error(), ErrChatTurnEnded));
    EXPECT_TRUE(base::Is(m.PublishEventRaw(turn->id, "token", "{}").error(), ErrChatTurnEnded));
    auto started = m.StartTurn("c1", "ws", "llm", "a");
    ASSERT_TRUE(started) << started.error().message();
    next = *started;
    EXPECT_FALSE(turn->RunContext().Done()) << "the run context ends after the event";
  }));
  EXPECT_TRUE(turn->RunContext().Done());
  EXPECT_TRUE(turn->CompletionTold());
  std::vector<std::string> got;
  while (auto ev = sub.events->TryReceive()) got.push_back((*ev)->type);
  EXPECT_EQ(got, std::vector<std::string>{"message_complete"});
  EXPECT_TRUE(sub.events->Closed());
  EXPECT_TRUE(m.GetActiveTurn("c1").active);
  EXPECT_EQ(m.GetActiveTurn("c1").turn_id, next->id);

  // On a turn that ended meanwhile, or one not held, the step still runs
  // once; its event is refused.
  int runs = 0;
  ASSERT_TRUE(m.CancelTurn(next->id, "user"));
  ASSERT_TRUE(m.CompleteTurn(next->id, [&] {
    ++runs;
    EXPECT_FALSE(m.PublishEventRaw(next->id, "message_complete", "{}"));
  }));
  EXPECT_EQ(next->Status(), kChatTurnCancelled);
  EXPECT_TRUE(base::Is(m.CompleteTurn("turn_none", [&] { ++runs; }).error(), ErrChatTurnNotFound));
  EXPECT_EQ(runs, 2);
}

TEST(ChatTurnManager, RingEvictionKeepsCriticalEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> fill;  // 2000 events, by type pattern
    std::string extra;              // the 2001st
    size_t want_size;
    int64_t want_first_seq;
    bool extra_held;
  };
  auto repeat = [](std::string t, size_t n) { return std::vector<std::string>(n, t); };
  std::vector<std::string> critical_head = repeat("error", 10);
  auto tail = repeat("token", 1990);
  critical_head.insert(critical_head.end(), tail.begin(), tail.end());
  Case cases[] = {
      {"oldest non-critical goes", repeat("token", 2000), "token", 2000, 2, true},
      {"all critical drops a token", repeat("tool_request", 2000), "token", 2000, 1, false},
      {"all critical takes a critical", repeat("permission_request", 2000), "message_complete",
       2001, 1, true},
      {"first non-critical, not oldest", critical_head, "token", 2000, 1, true},
  };
  for (const auto& c : cases) {
    ChatTurnManager m;
    auto turn = *m.StartTurn("c1", "ws", "acp", "a");
    for (const auto& t : c.fill) ASSERT_TRUE(m.PublishEventRaw(turn->id, t, "{}"));
    ASSERT_TRUE(m.PublishEventRaw(turn->id, c.extra, "{}"));
    auto sub = m.Attach("c1", turn->id, 0);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->replay.size(), c.want_size) << c.name;
    EXPECT_EQ(sub->replay.front()->seq, c.want_first_seq) << c.name;
    EXPECT_EQ(sub->replay.back()->seq == 2001, c.extra_held) << c.name;
    EXPECT_EQ(sub->replay_until_seq, 2001) << c.name;
    // Still in sequence order.
    for (size_t i = 1; i < sub->replay.size(); ++i) {
      ASSERT_LT(sub->replay[i - 1]->seq, sub->replay[i]->seq) << c.name;
    }
    if (std::string(c.name) == "first non-critical, not oldest") {
      EXPECT_EQ(sub->replay[9]->type, "error");
      EXPECT_EQ(sub->replay[10]->seq, 12);  // seq 11 was the first token
    }
  }
}

TEST(ChatTurnManager, CommittedEventsAndPayloads) {
  std::vector<int64_t> hooked;
  ChatTurnManagerOptions o;
  o.on_event = [&](const std::shared_ptr<ChatTurn>&, const ChatTurnEventPtr& e) {
    hooked.push_back(e->seq);
  };
  ChatTurnManager m(o);
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto sub = *m.Attach("c1", turn->id, 0);

  auto live = m.PublishEvent(turn->id, "token", nlohmann::ordered_json{{"text", "a<b"}});
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)->data, R"({"text":"a\u003cb"})");
  auto nodata = m.PublishEventRaw(turn->id, "thinking", "");
  ASSERT_TRUE(nodata);
  EXPECT_EQ(MarshalChatTurnEvent(**nodata),
            R"({"turn_id":")" + turn->id + R"(","seq":2,"type":"thinking"})");

  auto committed = m.PublishCommittedEvent(turn->id, 3, "error", R"({"message":"x"})");
  ASSERT_TRUE(committed);
  EXPECT_EQ((*committed)->seq, 3);
  auto dup = m.PublishCommittedEvent(turn->id, 3, "error", R"({"message":"x"})");
  ASSERT_TRUE(dup);  // ignored, no error
  auto jump = m.PublishCommittedEvent(turn->id, 8, "steering", "");
  ASSERT_TRUE(jump);
  auto after_jump = m.PublishEventRaw(turn->id, "token", "{}");
  EXPECT_EQ((*after_jump)->seq, 9);

  EXPECT_EQ(seqs(drain(*sub.events)), (std::vector<int64_t>{1, 2, 3, 8, 9}));
  EXPECT_EQ(hooked, (std::vector<int64_t>{1, 2, 9}));  // committed events skip the hook

  struct Bad {
    const char* name;
    base::Result<ChatTurnEventPtr> got;
    const base::Error& want;
  } bad[] = {
      {"empty type", m.PublishEventRaw(turn->id, "", "{}"), ErrChatTurnEventInvalid},
      {"unknown turn", m.PublishEventRaw("turn_x", "token", "{}"), ErrChatTurnNotFound},
      {"committed zero seq", m.PublishCommittedEvent(turn->id, 0, "error", ""),
       ErrChatTurnEventInvalid},
      {"committed negative", m.PublishCommittedEvent(turn->id, -1, "error", ""),
       ErrChatTurnEventInvalid},
      {"committed empty turn", m.PublishCommittedEvent("", 10, "error", ""),
       ErrChatTurnEventInvalid},
      {"committed unknown turn", m.PublishCommittedEvent("turn_x", 10, "error", ""),
       ErrChatTurnNotFound},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.got) << b.name;
    EXPECT_TRUE(base::Is(b.got.error(), b.want)) << b.name;
  }
  EXPECT_EQ(turn->LastSeq(), 9);
}

// The frame made at publication checks bytes from outside (a raw payload
// cannot end the frame early or smuggle in another event) and takes the
// server's own encoding as it is, with the same bytes as the checked path.
TEST(ChatTurnManager, PublishedFramesCheckOutsideBytesOnly) {
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto sub = *m.Attach("c1", turn->id, 0);
  // The frame joined, and whether its payload was written from the event
  // itself rather than a copy.
  auto frame_of = [](const base::Result<ChatTurnEventPtr>& ev,
                     bool* apart) -> base::Result<std::string> {
    EXPECT_TRUE(ev);
    if (!ev) return base::Fail(base::Error::New(""));
    auto frame = (*ev)->StreamFrame();
    if (!frame) return base::Fail(frame.error());
    std::string joined;
    for (std::string_view piece : frame->Pieces()) joined += piece;
    EXPECT_EQ(joined.size(), frame->size);
    *apart = frame->count == 3 && frame->pieces[1].data() == (*ev)->data.data();
    return joined;
  };
  const std::string large = R"({"content":")" + std::string(70000, 'x') + R"("})";
  const std::string spread = R"({ "content" : ")" + std::string(70000, 'x') + R"(" })";
  auto large_want = [&](int seq) {
    return R"({"turn_id":"TURN","seq":)" + std::to_string(seq) + R"(,"type":"token","data":)" +
           large + "}";
  };
  const std::string large_6 = large_want(6), large_7 = large_want(7), large_8 = large_want(8);
  struct Case {
    const char* name;
    base::Result<ChatTurnEventPtr> ev;
    const char* want;  // the frame's data line after "data: ", or null: no frame
    bool apart = false;
  } cases[] = {
      {"raw spread over lines", m.PublishEventRaw(turn->id, "tool_call", "{\n\"a\" :\t1\n}\n"),
       R"({"turn_id":"TURN","seq":1,"type":"tool_call","data":{"a":1}})"},
      {"raw trying a second event",
       m.PublishEventRaw(turn->id, "tool_call", "{\"a\":1}\n\nevent: x\ndata: {}"), nullptr},
      {"raw with HTML", m.PublishEventRaw(turn->id, "tool_call", R"({"a":"<b>&"})"),
       R"({"turn_id":"TURN","seq":3,"type":"tool_call","data":{"a":"\u003cb\u003e\u0026"}})"},
      {"document", m.PublishEvent(turn->id, "plan", nlohmann::ordered_json{{"a", "<\n>"}}),
       R"({"turn_id":"TURN","seq":4,"type":"plan","data":{"a":"\u003c\n\u003e"}})"},
      {"encoded", m.PublishEventEncoded(turn->id, "token", R"({"content":"hi"})"),
       R"({"turn_id":"TURN","seq":5,"type":"token","data":{"content":"hi"}})"},
      {"large encoded", m.PublishEventEncoded(turn->id, "token", large), large_6.c_str(), true},
      {"large raw, compact", m.PublishEventRaw(turn->id, "token", large), large_7.c_str(), true},
      {"large raw, spread", m.PublishEventRaw(turn->id, "token", spread), large_8.c_str(), false},
      {"large raw, broken", m.PublishEventRaw(turn->id, "token", large.substr(1)), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool apart = false;
    auto frame = frame_of(c.ev, &apart);
    EXPECT_EQ(apart, c.apart);
    if (c.want == nullptr) {
      EXPECT_FALSE(frame);
      continue;
    }
    ASSERT_TRUE(frame);
    std::string want = c.want;
    want.replace(want.find("TURN"), 4, turn->id);
    const std::string seq = std::to_string((*c.ev)->seq);
    EXPECT_EQ(*frame, "id: " + seq + "\nevent: " + (*c.ev)->type + "\ndata: " + want + "\n\n");
    EXPECT_EQ(*frame,
              *SSEWriter::FormatTurnEvent(turn->id, (*c.ev)->seq, (*c.ev)->type, (*c.ev)->data));
  }
  EXPECT_EQ(drain(*sub.events).size(), 9u);
}

TEST(ChatTurnManager, AttachReplayAndFinishedTurns) {
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));

  auto mismatch = m.Attach("c2", turn->id, 0);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(base::Is(mismatch.error(), ErrChatTurnChatMismatch));
  EXPECT_TRUE(base::Is(m.Attach("c1", "turn_x", 0).error(), ErrChatTurnNotFound));

  auto mid = *m.Attach("c1", turn->id, 3);
  EXPECT_EQ(seqs(mid.replay), (std::vector<int64_t>{4, 5}));
  auto at_end = *m.Attach("c1", turn->id, 5);
  EXPECT_TRUE(at_end.replay.empty());
  EXPECT_FALSE(at_end.events->Closed());
  auto beyond = *m.Attach("c1", turn->id, 50);
  EXPECT_TRUE(beyond.replay.empty());
  EXPECT_EQ(beyond.replay_until_seq, 5);

  ASSERT_TRUE(m.FailTurn(turn->id, "boom"));
  EXPECT_EQ(turn->Status(), "error");
  // The error event went out before the channels closed.
  auto got = drain(*mid.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, "error");
  EXPECT_EQ(got[0]->data, R"({"message":"boom","code":"TURN_ERROR"})");
  EXPECT_TRUE(mid.events->Closed());

  auto late = *m.Attach("c1", turn->id, 0);
  EXPECT_EQ(late.replay.size(), 6u);
  EXPECT_TRUE(late.events->Closed());
  late.Detach();  // nothing to detach

  // Terminal transitions happen once.
  EXPECT_FALSE(*m.CancelTurn(turn->id, "user"));
  EXPECT_EQ(turn->Status(), "error");
  EXPECT_EQ(turn->LastSeq(), 6);  // a cancel of a finished turn publishes nothing
  EXPECT_TRUE(turn->RunContext().Done());
  EXPECT_TRUE(base::Is(m.CompleteTurn("turn_x").error(), ErrChatTurnNotFound));
  EXPECT_TRUE(base::Is(m.CancelTurn("turn_x", "").error(), ErrChatTurnNotFound));

  auto quiet = *m.StartTurn("c1", "ws", "acp", "a");
  ASSERT_TRUE(m.FailTurn(quiet->id, ""));
  EXPECT_EQ(quiet->Status(), "error");
  EXPECT_EQ(quiet->LastSeq(), 0);  // no error event for an empty message
}

TEST(ChatTurnManager, DetachTwiceRemovesOnce) {
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto a = *m.Attach("c1", turn->id, 0);
  auto b = *m.Attach("c1", turn->id, 0);
  EXPECT_EQ(m.DiagnosticsSnapshot().subscribers, 2);
  auto copy = a;
  a.Detach();
  copy.Detach();
  a.Detach();
  EXPECT_TRUE(a.events->Closed());
  EXPECT_FALSE(b.events->Closed());
  EXPECT_EQ(m.DiagnosticsSnapshot().subscribers, 1);
  ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
  EXPECT_EQ(drain(*b.events).size(), 1u);
  ASSERT_TRUE(m.CompleteTurn(turn->id));
  b.Detach();  // after the finish: nothing left to do
  EXPECT_TRUE(b.events->Closed());
}

TEST(ChatTurnManager, EvictionAfterFinishAndAcknowledgement) {
  FakeTimers clock;
  ChatTurnManager m(fakeTimeOptions(clock));

  // Completed, then acknowledged 30 s later: gone 60 s after the acknowledgement.
  auto done = *m.StartTurn("c1", "ws", "acp", "a");
  ASSERT_TRUE(m.CompleteTurn(done->id));
  EXPECT_EQ(done->CompletedAt(), clock.Now());
  clock.Advance(30s);
  ASSERT_TRUE(m.MarkPersistenceComplete(done->id));
  clock.Advance(59s);
  EXPECT_TRUE(m.GetTurn(done->id));
  clock.Advance(1s);
  EXPECT_FALSE(m.GetTurn(done->id));
  EXPECT_TRUE(base::Is(m.Attach("c1", done->id, 0).error(), ErrChatTurnNotFound));

  // Acknowledged, then cancelled: 60 s after the cancel.
  auto acked = *m.StartTurn("c2", "ws", "acp", "a");
  ASSERT_TRUE(m.MarkPersistenceComplete(acked->id));
  clock.Advance(120s);
  EXPECT_TRUE(m.GetTurn(acked->id));  // acknowledged but running: never evicted
  EXPECT_EQ(clock.Pending(), 0u);
  m.Close();
  EXPECT_EQ(acked->Status(), "cancelled");
  EXPECT_EQ(acked->LastSeq(), 0);  // shutdown publishes no cancelled event
  clock.Advance(59s);
  EXPECT_TRUE(m.GetTurn(acked->id));
  clock.Advance(1s);
  EXPECT_FALSE(m.GetTurn(acked->id));

  // Finished but never acknowledged: kept.
  auto unacked = *m.StartTurn("c3", "ws", "acp", "a");
  ASSERT_TRUE(m.CompleteTurn(unacked->id));
  clock.Advance(600s);
  EXPECT_TRUE(m.GetTurn(unacked->id));
  EXPECT_TRUE(base::Is(m.MarkPersistenceComplete("turn_x").error(), ErrChatTurnNotFound));
}

// A reader still on an ended turn when its grace is over is not cut off: a
// slow one goes on to the end of the answer (one whose socket takes nothing
// is the server's write stall's to close). The turn leaves the registry, and
// what its readers still hold goes with them.
TEST(ChatTurnManager, ReadersStillOnAnEndedTurnAtItsGraceAreNotCutOff) {
  FakeTimers clock;
  ChatTurnManager m(fakeTimeOptions(clock));
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");

  struct Reader {
    const char* name;
    std::optional<ChatTurnSubscription> sub;
    bool cut = false;
  };
  Reader readers[] = {{"attached while it ran"}, {"attached after it"}};
  auto attach = [&](Reader& r) {
    auto sub = m.Attach("c1", turn->id, 0);
    ASSERT_TRUE(sub);
    r.sub = std::move(*sub);
    r.sub->on_drop->Arm([&r] { r.cut = true; });
  };
  attach(readers[0]);
  auto answer = m.PublishEventRaw(turn->id, "token", R"({"content":"long answer"})");
  ASSERT_TRUE(answer);
  std::weak_ptr<const ChatTurnEvent> held = *answer;
  answer->reset();
  ASSERT_TRUE(m.CompleteTurn(turn->id));
  attach(readers[1]);
  ASSERT_TRUE(m.MarkPersistenceComplete(turn->id));

  clock.Advance(60s);
  EXPECT_FALSE(m.GetTurn(turn->id));
  for (const Reader& r : readers) EXPECT_FALSE(r.cut) << r.name;
  // Each still has the answer it had not sent: queued, or in its replay.
  auto queued = drain(*readers[0].sub->events);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->data, R"({"content":"long answer"})");
  EXPECT_TRUE(readers[0].sub->events->Closed());
  ASSERT_EQ(readers[1].sub->replay.size(), 1u);
  EXPECT_EQ(readers[1].sub->replay[0]->data, R"({"content":"long answer"})");
  queued.clear();
  for (Reader& r : readers) {
    r.sub->Detach();
    r.sub.reset();
  }
  turn.reset();
  EXPECT_TRUE(held.expired());
}

TEST(ChatTurnManager, DiagnosticsAndStreamingBuffers) {
  struct Registry : StreamingBufferRegistry {
    void Register(const std::string& name, const std::string& segment, int64_t capacity,
                  const std::string& policy) override {
      seen.push_back(name + "|" + segment + "|" + std::to_string(capacity) + "|" + policy);
    }
    std::vector<std::string> seen;
  };
  auto reg = std::make_shared<Registry>();
  ChatTurnManager m({.subscriber_buffer_size = 100000, .streaming_buffers = reg});
  EXPECT_EQ(m.ReplayBufferSize(), 2000);
  EXPECT_EQ(reg->seen,
            std::vector<std::string>{"turn_subscriber|engine_to_frontend|100000|drop_subscriber"});

  auto t1 = *m.StartTurn("c1", "ws1", "acp", "claude-acp");
  auto t2 = *m.StartTurn("c2", "ws1", "llm", "openai");
  auto s = *m.Attach("c1", t1->id, 0);
  ASSERT_TRUE(m.PublishEventRaw(t1->id, "token", "{}"));
  ASSERT_TRUE(m.CompleteTurn(t2->id));
  ChatTurnDiagnostics d = m.DiagnosticsSnapshot();
  EXPECT_EQ(d.running_turns, 1);
  EXPECT_EQ(d.subscribers, 1);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].turn_id, t1->id);
  EXPECT_EQ(d.entries[0].last_seq, 1);

  auto j = ChatTurnActiveInfoToJSON(m.GetActiveTurn("c1"));
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["last_seq"], 1);
  EXPECT_EQ(base::DumpJSON(ChatTurnActiveInfoToJSON(m.GetActiveTurn("c2"))),
            R"({"active":false,"started_at":"0001-01-01T00:00:00Z"})");
}

TEST(ChatTurnManager, MarkDoneOnce) {
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  EXPECT_FALSE(turn->Done().Done());
  turn->MarkDone();
  turn->MarkDone();
  EXPECT_TRUE(turn->Done().Done());
  EXPECT_EQ(turn->Status(), "running");  // independent of the status
}

// The event that says why a turn ended is the last its stream holds: after
// a "cancelled", and once a turn has ended, only the closing event of its
// end is numbered, once; a closing reservation given up unseals the turn.
TEST(ChatTurnManager, NothingIsNumberedAfterTheClosingEvent) {
  struct Case {
    const char* name;
    std::function<void(ChatTurnManager&, const std::string&)> end;
    std::vector<std::string> then;  // published in order after the end
    std::vector<std::string> kept;  // the stream's types at the end
  };
  auto cancel = [](ChatTurnManager& m, const std::string& id) {
    ASSERT_TRUE(m.CancelTurn(id, "user"));
  };
  const Case cases[] = {
      {"cancelled event on a running turn",
       [](ChatTurnManager& m, const std::string& id) {
         ASSERT_TRUE(m.PublishEventRaw(id, "cancelled", "{}"));
       },
       {"token", "message_complete", "cancelled", "error"},
       {"token", "cancelled"}},
      {"cancelled turn",
       cancel,
       {"token", "cancelled", "token", "cancelled"},
       {"token", "cancelled"}},
      {"cancelled turn, committed events",
       cancel,
       {"message_complete", "cancelled", "steering"},
       {"token", "cancelled"}},
      {"failed turn",
       [](ChatTurnManager& m, const std::string& id) { ASSERT_TRUE(m.FailTurn(id, "")); },
       {"token", "cancelled", "error", "error"},
       {"token", "error"}},
      {"completed turn",
       [](ChatTurnManager& m, const std::string& id) { ASSERT_TRUE(m.CompleteTurn(id)); },
       {"token", "cancelled", "error"},
       {"token"}},
      // The answer is out, the turn not completed yet: a cancel leaves it
      // running for its completer and no other ending is numbered.
      {"completion told, then a cancel",
       [](ChatTurnManager& m, const std::string& id) {
         ASSERT_TRUE(m.PublishEventRaw(id, "message_complete", "{}"));
         EXPECT_TRUE(m.GetTurn(id)->CompletionTold());
         EXPECT_FALSE(*m.CancelTurn(id, "user", [] { ADD_FAILURE() << "no closing event"; }));
         EXPECT_FALSE(*m.CancelTurn(id, "user"));
         EXPECT_EQ(m.GetTurn(id)->Status(), kChatTurnRunning);
       },
       {"token", "cancelled", "error", "message_complete"},
       {"token", "message_complete", "token"}},
      {"completion told by a reservation, then a late failure",
       [](ChatTurnManager& m, const std::string& id) {
         auto r = m.ReserveEventSequence(id, "message_complete");
         ASSERT_TRUE(r);
         ASSERT_TRUE(m.PublishReservedEvent(*r, "message_complete", "{}"));
         ASSERT_TRUE(m.FailTurn(id, "boom"));
         EXPECT_EQ(m.GetTurn(id)->Status(), kChatTurnCompleted);
       },
       {"token", "error", "cancelled"},
       {"token", "message_complete"}},
      {"completion told, then shutdown",
       [](ChatTurnManager& m, const std::string& id) {
         ASSERT_TRUE(m.PublishEventRaw(id, "message_complete", "{}"));
         m.Close();
         EXPECT_EQ(m.GetTurn(id)->Status(), kChatTurnCompleted);
       },
       {"cancelled", "error"},
       {"token", "message_complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatTurnManager m;
    auto turn = *m.StartTurn("c1", "ws", "llm", "a");
    ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
    c.end(m, turn->id);
    const bool committed = std::string(c.name).find("committed") != std::string::npos;
    int64_t seq = 10;
    for (const auto& type : c.then) {
      auto r = committed ? m.PublishCommittedEvent(turn->id, seq++, type, "{}")
                         : m.PublishEventRaw(turn->id, type, "{}");
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), ErrChatTurnEnded)) << type;
      }
    }
    auto typed = m.ReserveEventSequence(turn->id, "message_complete");
    ASSERT_FALSE(typed);
    EXPECT_TRUE(base::Is(typed.error(), ErrChatTurnEnded));
    auto replay = *m.Attach("c1", turn->id, 0);
    std::vector<std::string> types;
    for (const auto& ev : replay.replay) types.push_back(ev->type);
    EXPECT_EQ(types, c.kept);
  }

  // A closing reservation whose append failed leaves the turn open again.
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "llm", "a");
  ASSERT_TRUE(m.CancelTurn(turn->id, "user"));
  auto closing = *m.ReserveEventSequence(turn->id, "cancelled");
  EXPECT_TRUE(base::Is(m.PublishEventRaw(turn->id, "token", "{}").error(), ErrChatTurnEnded));
  ASSERT_TRUE(m.ReleaseEventSequence(closing));
  auto retry = m.ReserveEventSequence(turn->id, "cancelled");
  ASSERT_TRUE(retry);
  ASSERT_TRUE(m.PublishReservedEvent(*retry, "cancelled", "{}"));
  EXPECT_TRUE(base::Is(m.ReserveEventSequence(turn->id).error(), ErrChatTurnEnded));
  EXPECT_EQ(turn->LastSeq(), retry->seq);
}

// Every number a turn hands out is recorded before it goes out, a block at
// a time: a restart can then end the turn above all of them. Numbers the
// durable log gave are stored already and record nothing.
TEST(ChatTurnManager, NumbersAreRecordedAheadInBlocks) {
  std::mutex mu;
  std::vector<int64_t> recorded;
  std::atomic<int64_t> high{0};
  std::atomic<int> beyond{0};
  ChatTurnManagerOptions o;
  o.sequence_ceiling_step = 4;
  o.record_sequence_ceiling = [&](const std::string&, int64_t ceiling) -> base::Status {
    std::lock_guard l(mu);
    recorded.push_back(ceiling);
    high = std::max<int64_t>(high, ceiling);
    // A failing record is logged, and the stream goes on.
    if (ceiling == 12) return base::Fail(base::Error::New("disk full"));
    return base::Ok();
  };
  o.on_event = [&](const std::shared_ptr<ChatTurn>&, const ChatTurnEventPtr& e) {
    if (e->seq > high) ++beyond;
  };
  ChatTurnManager m(o);
  auto turn = *m.StartTurn("c1", "ws", "llm", "a");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));  // 1..5
  auto r = *m.ReserveEventSequence(turn->id, "error");                                  // 6
  ASSERT_TRUE(m.PublishReservedEvent(r, "error", "{}"));
  ASSERT_TRUE(m.PublishCommittedEvent(turn->id, 20, "steering", "{}"));  // the log's own
  ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));               // 21
  {
    std::lock_guard l(mu);
    EXPECT_EQ(recorded, (std::vector<int64_t>{4, 8, 24}));
  }

  // Many publishers at once: none hands out a number not yet recorded.
  std::vector<std::thread> publishers;
  for (int t = 0; t < 8; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0) {
          auto res = m.ReserveEventSequence(turn->id, "permission_request");
          ASSERT_TRUE(res);
          ASSERT_TRUE(m.PublishReservedEvent(*res, "permission_request", "{}"));
        } else {
          ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
        }
      }
    });
  }
  for (auto& p : publishers) p.join();
  EXPECT_EQ(beyond.load(), 0);
  EXPECT_EQ(turn->LastSeq(), 21 + 8 * 200);
  EXPECT_GE(high.load(), turn->LastSeq());
  std::lock_guard l(mu);
  EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end()));
  EXPECT_LE(recorded.size(), 3u + (8 * 200) / 4 + 1);  // one per block, not per event
}

TEST(ChatTurnManager, ReservedEventsGoOutInReservationOrder) {
  std::vector<std::string> hooked;
  ChatTurnManagerOptions o;
  o.on_event = [&](const std::shared_ptr<ChatTurn>&, const ChatTurnEventPtr& e) {
    hooked.push_back(std::to_string(e->seq) + e->type);
  };
  ChatTurnManager m(o);
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto sub = *m.Attach("c1", turn->id, 0);
  ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));  // 1, straight out

  auto a = *m.ReserveEventSequence(turn->id);  // 2
  auto live = m.PublishEventRaw(turn->id, "token", "{}");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)->seq, 3);                  // numbered now, delivered after 2
  auto b = *m.ReserveEventSequence(turn->id);  // 4
  auto c = *m.ReserveEventSequence(turn->id);  // 5
  EXPECT_EQ(a.seq, 2);
  EXPECT_EQ(b.seq, 4);
  EXPECT_EQ(c.seq, 5);
  ASSERT_TRUE(m.PublishReservedEvent(b, "permission_request", "{}"));
  EXPECT_EQ(seqs(drain(*sub.events)), (std::vector<int64_t>{1}));  // everything waits for 2
  EXPECT_EQ(turn->LastSeq(), 1);

  ASSERT_TRUE(m.PublishReservedEvent(a, "error", R"({"message":"x"})"));
  EXPECT_EQ(seqs(drain(*sub.events)), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(hooked, (std::vector<std::string>{"1token", "3token"}));  // committed ones skip it

  ASSERT_TRUE(m.ReleaseEventSequence(c));  // its append failed: the number stays unused
  EXPECT_EQ(turn->LastSeq(), 5);
  auto next = m.PublishEventRaw(turn->id, "token", "{}");
  EXPECT_EQ((*next)->seq, 6);
  EXPECT_EQ(seqs(drain(*sub.events)), (std::vector<int64_t>{6}));

  // Settling twice, or a number never reserved, is refused.
  EXPECT_TRUE(base::Is(m.PublishReservedEvent(a, "error", "{}").error(), ErrChatTurnEventInvalid));
  EXPECT_TRUE(base::Is(m.ReleaseEventSequence({turn->id, 99}).error(), ErrChatTurnEventInvalid));
  auto d = *m.ReserveEventSequence(turn->id);
  EXPECT_TRUE(base::Is(m.PublishReservedEvent(d, "", "{}").error(), ErrChatTurnEventInvalid));
  EXPECT_TRUE(base::Is(m.ReserveEventSequence("turn_x").error(), ErrChatTurnNotFound));
  ASSERT_TRUE(m.PublishReservedEvent(d, "steering", ""));

  // A committed event numbered by the log waits behind a reservation too.
  auto e = *m.ReserveEventSequence(turn->id);  // 8
  ASSERT_TRUE(m.PublishCommittedEvent(turn->id, 9, "tool_request", "{}"));
  EXPECT_EQ(seqs(drain(*sub.events)), (std::vector<int64_t>{7}));
  ASSERT_TRUE(m.PublishReservedEvent(e, "error", "{}"));
  EXPECT_EQ(seqs(drain(*sub.events)), (std::vector<int64_t>{8, 9}));
  auto after = *m.Attach("c1", turn->id, 0);
  EXPECT_EQ(seqs(after.replay), (std::vector<int64_t>{1, 2, 3, 4, 6, 7, 8, 9}));
}

// --- concurrency

TEST(ChatTurnManagerConcurrency, AttachWhilePublishingDeliversEachEventOnceInOrder) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 2500;
  constexpr int kTotal = kPublishers * kPerPublisher;
  ChatTurnManagerOptions o;
  o.replay_buffer_size = kTotal;  // replay holds everything, so the union is checkable
  o.subscriber_buffer_size = kTotal;
  ChatTurnManager m(o);
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");

  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerPublisher; ++i) {
        ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", R"({"text":"x"})"));
      }
    });
  }

  struct Seen {
    int64_t after = 0;
    ChatTurnSubscription sub;
    std::vector<int64_t> live;
  };
  std::vector<Seen> subscribers;
  std::mutex subs_mu;
  std::vector<std::thread> readers;
  go.store(true);
  for (int k = 0; k < 40; ++k) {
    int64_t after = turn->LastSeq() / 2;  // some replay, some live
    auto sub = m.Attach("c1", turn->id, after);
    ASSERT_TRUE(sub);
    std::lock_guard l(subs_mu);
    subscribers.push_back({after, *sub, {}});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Readers drain concurrently with the remaining publishing.
  for (auto& s : subscribers) {
    readers.emplace_back([&s] {
      base::Context ctx;
      while (auto e = s.sub.events->Receive(ctx)) s.live.push_back((*e)->seq);
    });
  }
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(m.CompleteTurn(turn->id));  // closes every channel
  for (auto& t : readers) t.join();

  ASSERT_EQ(turn->LastSeq(), kTotal);
  for (const auto& s : subscribers) {
    // Replay: exactly after+1 .. replay_until_seq.
    std::vector<int64_t> replay = seqs(s.sub.replay);
    ASSERT_EQ(static_cast<int64_t>(replay.size()), s.sub.replay_until_seq - s.after);
    for (size_t i = 0; i < replay.size(); ++i) ASSERT_EQ(replay[i], s.after + 1 + int64_t(i));
    // Live: exactly replay_until_seq+1 .. kTotal, once each, in order.
    ASSERT_EQ(static_cast<int64_t>(s.live.size()), kTotal - s.sub.replay_until_seq);
    for (size_t i = 0; i < s.live.size(); ++i) {
      ASSERT_EQ(s.live[i], s.sub.replay_until_seq + 1 + int64_t(i));
    }
  }
}

TEST(ChatTurnManagerConcurrency, NonReadingSubscriberIsDroppedOthersKeepReceiving) {
  ChatTurnManagerOptions o;
  o.subscriber_buffer_size = 64;
  ChatTurnManager m(o);
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto stuck = *m.Attach("c1", turn->id, 0);
  auto reader = *m.Attach("c1", turn->id, 0);

  // The reader keeps up on its own thread; the stuck one never reads.
  std::vector<int64_t> got;
  std::thread t([&] {
    base::Context ctx;
    while (auto e = reader.events->Receive(ctx)) got.push_back((*e)->seq);
  });
  constexpr int kEvents = 5000;
  for (int i = 1; i <= kEvents; ++i) {
    ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
    // Pace the publisher by the reader so that only the stuck one overflows.
    while (reader.events->Size() > 32) std::this_thread::yield();
  }
  EXPECT_TRUE(stuck.events->Closed());
  EXPECT_EQ(stuck.events->Size(), 64u);  // its bound, and nothing beyond it
  EXPECT_EQ(m.DiagnosticsSnapshot().subscribers, 1);
  ASSERT_TRUE(m.CompleteTurn(turn->id));
  t.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], i + 1);
  // The dropped subscriber can still read what it held, in order.
  EXPECT_EQ(seqs(drain(*stuck.events)).back(), 64);
  stuck.Detach();  // already removed: harmless
}

// A stream whose subscriber was dropped sees its channel closed before the
// publisher gets round to running its drop hook; when it leaves first (its
// handler disarms the hook), it must still be cut off, or it ends its
// response as if the turn were complete while it missed events. Here the
// first dropped subscriber's hook holds the publisher back while the second
// one's reader, having seen its channel closed, disarms.
TEST(ChatTurnManagerConcurrency, AReaderLeavingBeforeItsDropHookRunsIsStillCutOff) {
  ChatTurnManager m({.subscriber_buffer_size = 1});
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto slow = *m.Attach("c1", turn->id, 0);
  auto leaving = *m.Attach("c1", turn->id, 0);
  std::promise<void> slow_hook_runs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slow.on_drop->Arm([&] {
    slow_hook_runs.set_value();
    released.wait();
  });
  std::atomic<int> cut_offs{0};
  leaving.on_drop->Arm([&] { cut_offs.fetch_add(1); });

  ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));  // both full now
  std::thread publisher([&] { ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}")); });
  slow_hook_runs.get_future().wait();  // both dropped; the second's hook has not run
  EXPECT_TRUE(leaving.events->Closed());
  leaving.on_drop->Disarm();  // the handler leaves
  EXPECT_EQ(cut_offs.load(), 1) << "the stream left without being cut off";
  release.set_value();
  publisher.join();
  EXPECT_EQ(cut_offs.load(), 1);  // and only once
  slow.on_drop->Disarm();
}

// Counts the wakes a subscriber gets and passes them on to its channel.
class CountingWaker : public base::Wakeable {
 public:
  explicit CountingWaker(std::shared_ptr<ChatTurnEventChannel> ch) : ch_(std::move(ch)) {}
  void Wake() override {
    wakes.fetch_add(1);
    ch_->Wake();
  }
  std::atomic<int> wakes{0};

 private:
  std::shared_ptr<ChatTurnEventChannel> ch_;
};

// Under a hold the events reach the subscriber's queue at once but its
// wake waits for Release, which wakes it at most once for the whole burst;
// a reader asleep meanwhile still gets every event, in order.
TEST(ChatTurnManagerConcurrency, AWakeHoldWakesASleepingReaderOncePerBurst) {
  ChatTurnManager m;
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto sub = *m.Attach("c1", turn->id, 0);
  auto counter = std::make_shared<CountingWaker>(sub.events);
  sub.waker->SetDirect(counter);
  std::mutex mu;
  std::vector<int64_t> got;
  std::thread reader([&] {
    base::Context ctx;
    while (sub.events->Wait(ctx)) {
      while (auto e = sub.events->TryReceive()) {
        std::lock_guard l(mu);
        got.push_back((*e)->seq);
      }
    }
  });
  auto received = [&] {
    std::lock_guard l(mu);
    return got.size();
  };
  constexpr int kBursts = 20;
  constexpr int kPerBurst = 10;
  for (int b = 0; b < kBursts; ++b) {
    const int before = counter->wakes.load();
    {
      ChatTurnManager::WakeHold hold(m);
      for (int i = 0; i < kPerBurst; ++i) ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
      EXPECT_EQ(counter->wakes.load(), before) << "woken while held";
      hold.Release();
      EXPECT_LE(counter->wakes.load(), before + 1);
      // Release leaves the hold on for what follows.
      ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
      EXPECT_LE(counter->wakes.load(), before + 1);
    }
    EXPECT_LE(counter->wakes.load(), before + 2);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received() < static_cast<size_t>((b + 1) * (kPerBurst + 1)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(m.CompleteTurn(turn->id));
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBursts * (kPerBurst + 1)));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i + 1));
  // Without a hold each publish wakes a sleeping reader on its own.
  auto plain = *m.StartTurn("c2", "ws", "acp", "a");
  auto sub2 = *m.Attach("c2", plain->id, 0);
  auto counter2 = std::make_shared<CountingWaker>(sub2.events);
  sub2.waker->SetDirect(counter2);
  std::thread reader2([&] {
    base::Context ctx;
    while (auto e = sub2.events->Receive(ctx)) {
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(m.PublishEventRaw(plain->id, "token", "{}"));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(m.CompleteTurn(plain->id));
  reader2.join();
  EXPECT_GT(counter2->wakes.load(), 5) << "the reader never slept";
}

TEST(ChatTurnManagerConcurrency, ReservationsAndLivePublishersKeepOneOrder) {
  ChatTurnManagerOptions o;
  o.replay_buffer_size = 100000;
  o.subscriber_buffer_size = 100000;
  ChatTurnManager m(o);
  auto turn = *m.StartTurn("c1", "ws", "acp", "a");
  auto sub = *m.Attach("c1", turn->id, 0);
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto r = m.ReserveEventSequence(turn->id);
        ASSERT_TRUE(r);
        std::this_thread::yield();  // the "append"
        if ((i + t) % 7 == 0) {
          ASSERT_TRUE(m.ReleaseEventSequence(*r));
          released++;
        } else {
          ASSERT_TRUE(m.PublishReservedEvent(*r, "tool_request", "{}"));
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(m.PublishEventRaw(turn->id, "token", "{}"));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(m.CompleteTurn(turn->id));
  std::vector<int64_t> got;
  base::Context ctx;
  while (auto e = sub.events->Receive(ctx)) got.push_back((*e)->seq);
  const int total = 3 * 500 + 2 * 1000;
  EXPECT_EQ(static_cast<int>(got.size()), total - released.load());
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
  EXPECT_EQ(turn->LastSeq(), total);
}

TEST(ChatTurnManagerConcurrency, TerminalTransitionRacesWithPublishersAndDetach) {
  ChatTurnManager m;
  for (int round = 0; round < 50; ++round) {
    auto turn = *m.StartTurn("c1", "ws", "acp", "a");
    std::vector<std::thread> threads;
    std::atomic<int> terminal_wins{0};
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) (void)m.PublishEventRaw(turn->id, "token", "{}");
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto s = m.Attach("c1", turn->id, 0);
        if (s) s->Detach();
      }
    });
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        auto r = m.CancelTurn(turn->id, "user");
        if (r && *r) terminal_wins++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(terminal_wins.load(), 1);
    EXPECT_EQ(turn->Status(), "cancelled");
    EXPECT_FALSE(m.GetActiveTurn("c1").active);
  }
}

}  // namespace
}  // namespace velmora::api
