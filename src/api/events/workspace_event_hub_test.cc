#include "api/events/workspace_event_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log/testing.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;
using WorkspaceEventHubTime = std::chrono::system_clock::time_point;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns =
      std::make_shared<std::atomic<int64_t>>(int64_t{1000000} * 1000000000);
  Clock fn() const {
    auto n = ns;
    return [n] {
      return WorkspaceEventHubTime(std::chrono::duration_cast<WorkspaceEventHubTime::duration>(
          std::chrono::nanoseconds(n->load())));
    };
  }
  void Advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

std::vector<WorkspaceAttachOptions> Opt(std::string surface, std::string actor = "",
                                        std::string kind = "") {
  WorkspaceAttachOptions o;
  o.surface_id = std::move(surface);
  o.actor_id = std::move(actor);
  o.client_kind = std::move(kind);
  return {o};
}

std::vector<int64_t> Seqs(const std::vector<WorkspaceStreamEventPtr>& evs) {
  std::vector<int64_t> out;
  for (const auto& e : evs) out.push_back(e->workspace_seq);
  return out;
}

std::vector<int64_t> Drain(WorkspaceEventQueue& q) {
  std::vector<int64_t> out;
  while (auto e = q.TryReceive()) out.push_back((*e)->workspace_seq);
  return out;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(WorkspaceEventHubTest, NumbersEachWorkspaceOnItsOwnWithTheEpoch) {
  auto hub = NewWorkspaceEventHub();
  EXPECT_THAT(hub->StreamEpoch(), ::testing::StartsWith("ws_epoch_"));
  EXPECT_EQ(hub->StreamEpoch().size(), 9u + 36u);
  auto a1 = hub->PublishEvent("a", "x", ordered_json{{"k", 1}});
  auto a2 = hub->PublishChatEvent("a", "c_1", "y", ordered_json());
  auto b1 = hub->PublishTurnEvent("b", "c", "t", 3, "token", R"({"t":"hi"})");
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_EQ(a1->workspace_seq, 1);
  EXPECT_EQ(a1->stream_epoch, hub->StreamEpoch());
  EXPECT_EQ(a1->data, R"({"k":1})");
  EXPECT_EQ(a2->workspace_seq, 2);
  EXPECT_EQ(a2->chat_id, "c_1");
  EXPECT_EQ(a2->data, "");
  EXPECT_EQ((*b1)->workspace_seq, 1);
  EXPECT_EQ((*b1)->seq, 3);
}

TEST(WorkspaceEventHubTest, RejectsMissingFieldsWithoutPublishing) {
  auto hub = NewWorkspaceEventHub();
  EXPECT_TRUE(
      base::Is(hub->PublishEvent("", " ", ordered_json()).error(), ErrWorkspaceEventTypeRequired));
  EXPECT_TRUE(base::Is(hub->PublishEvent("", "x", ordered_json()).error(), ErrWorkspaceIDRequired));
  EXPECT_TRUE(base::Is(hub->PublishTurnEvent("w", "", "", 0, "", "").error(),
                       ErrWorkspaceEventTypeRequired));
  EXPECT_TRUE(hub->PublishTurnEvent("w", "", "", 0, " ", ""));  // only empty counts here
  EXPECT_TRUE(base::Is(hub->PublishCommittedEvent({"w", 0, "", "", "", 0, "x", ""}).error(),
                       ErrWorkspaceEventInvalid));
  EXPECT_TRUE(base::Is(hub->Attach("", 0, "").error(), ErrWorkspaceIDRequired));
}

TEST(WorkspaceEventHubTest, ReplayAndGapAfterTheRingWrapped) {
  auto hub = NewWorkspaceEventHub();
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json()));
  const std::string epoch = hub->StreamEpoch();
  struct Case {
    int64_t after;
    std::string epoch;
    int64_t first_replayed;  // 0: none
    std::optional<WorkspaceReplayGapData> gap;
  };
  const Case cases[] = {
      {88, epoch, 89, std::nullopt},
      {87, epoch, 89, WorkspaceReplayGapData{87, 89}},
      {600, epoch, 0, std::nullopt},
      {550, epoch, 551, std::nullopt},
      {88, "", 89, WorkspaceReplayGapData{0, 89}},
      {88, "ws_epoch_other", 89, WorkspaceReplayGapData{0, 89}},
      {-5, epoch, 89, WorkspaceReplayGapData{0, 89}},
  };
  for (const auto& c : cases) {
    auto sub = hub->Attach("w", c.after, c.epoch);
    ASSERT_TRUE(sub);
    EXPECT_EQ((*sub)->replay_until_seq, 600);
    EXPECT_EQ((*sub)->replay_gap, c.gap) << c.after << " " << c.epoch;
    if (c.first_replayed == 0) {
      EXPECT_TRUE((*sub)->replay.empty());
    } else {
      EXPECT_EQ(Seqs((*sub)->replay), Range(c.first_replayed, 600)) << c.after;
    }
    (*sub)->Detach();
  }
  auto latest = hub->AttachLatest("w");
  ASSERT_TRUE(latest);
  EXPECT_TRUE((*latest)->replay.empty());
  EXPECT_FALSE((*latest)->replay_gap);
  ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json()));
  EXPECT_EQ(Drain(*(*latest)->events), std::vector<int64_t>{601});
}

TEST(WorkspaceEventHubTest, NoGapWhileTheRingStillStartsAtOne) {
  auto hub = NewWorkspaceEventHub();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json()));
  auto sub = hub->Attach("w", 0, "");
  EXPECT_EQ(Seqs((*sub)->replay), Range(1, 10));
  EXPECT_FALSE((*sub)->replay_gap);
}

// The ring holds at most its bytes of event data, whatever its count: a
// large turn answer goes to the live readers but is not kept for good, and
// a reader reconnecting past it is told of the gap, never handed a ring
// with a hole.
TEST(WorkspaceEventHubTest, TheRingKeepsItsByteBoundAndTellsTheGapOfWhatItDropped) {
  WorkspaceEventHubOptions opts;
  opts.replay_buffer_bytes = 100;
  auto hub = NewWorkspaceEventHub(std::move(opts));
  auto live = hub->Attach("w", 0, "");
  ASSERT_TRUE(live);
  // {"t":"aaa..."}: the text and 8 bytes.
  auto publish = [&](size_t text) {
    ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json{{"t", std::string(text, 'a')}}));
  };
  struct Step {
    size_t text;                                // the event published (seq: its row, from 1)
    std::vector<int64_t> kept;                  // the ring afterwards
    std::optional<WorkspaceReplayGapData> gap;  // of a reader attaching after 0
  };
  const Step steps[] = {
      {32, {1}, std::nullopt},
      {32, {1, 2}, std::nullopt},
      {32, {2, 3}, WorkspaceReplayGapData{0, 2}},  // 120 bytes: the oldest goes
      {92, {4}, WorkspaceReplayGapData{0, 4}},     // exactly the bound: kept alone
      {93, {}, WorkspaceReplayGapData{0, 6}},      // over it: not kept, nor what came before
      {1, {6}, WorkspaceReplayGapData{0, 6}},
  };
  int64_t seq = 0;
  for (const Step& s : steps) {
    publish(s.text);
    ++seq;
    auto sub = hub->Attach("w", 0, hub->StreamEpoch());
    ASSERT_TRUE(sub);
    EXPECT_EQ(Seqs((*sub)->replay), s.kept) << "after seq " << seq;
    EXPECT_EQ((*sub)->replay_gap, s.gap) << "after seq " << seq;
    EXPECT_EQ((*sub)->replay_until_seq, seq);
    (*sub)->Detach();
  }
  // A reader that saw everything up to the dropped event has no gap.
  auto caught_up = hub->Attach("w", 5, hub->StreamEpoch());
  EXPECT_EQ(Seqs((*caught_up)->replay), std::vector<int64_t>{6});
  EXPECT_FALSE((*caught_up)->replay_gap);
  // Live readers were given every event, the large ones included.
  EXPECT_EQ(Drain(*(*live)->events), Range(1, 6));
}

TEST(WorkspaceEventHubTest, CommittedEventsDropRepeatsAndShareTheLiveSequence) {
  auto hub = NewWorkspaceEventHub();
  ASSERT_TRUE(hub->PublishEvent("w", "live", ordered_json()));
  WorkspaceStreamEvent committed{"w", 5, "", "c", "t", 1, "token", "{}"};
  auto first = hub->PublishCommittedEvent(committed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->workspace_seq, 2);
  EXPECT_EQ(first->stream_epoch, hub->StreamEpoch());
  for (int64_t durable : {5, 4}) {
    committed.workspace_seq = durable;
    auto again = hub->PublishCommittedEvent(committed);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, committed);  // unchanged, not published
  }
  committed.workspace_seq = 6;
  EXPECT_EQ(hub->PublishCommittedEvent(committed)->workspace_seq, 3);
  EXPECT_EQ(hub->DiagnosticsSnapshot().workspaces.at(0).last_seq, 3);
}

TEST(WorkspaceEventHubTest, FullSubscriberIsDroppedAndKeepsWhatItHad) {
  auto cap = std::make_shared<log::testing::CaptureHandler>();
  WorkspaceEventHubOptions opts;
  opts.subscriber_buffer_size = 2;
  opts.logger = log::Logger(cap);
  auto hub = NewWorkspaceEventHub(std::move(opts));
  auto sub = hub->Attach("w", 0, "", Opt("s1", "u1"));
  ASSERT_TRUE(sub);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json()));
  EXPECT_TRUE((*sub)->events->Closed());
  EXPECT_EQ(Drain(*(*sub)->events), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(cap->Records().back().message,
            "workspace event subscriber dropped after queue overflow");

  auto snap = hub->DiagnosticsSnapshot();
  ASSERT_EQ(snap.workspaces.size(), 1u);
  EXPECT_EQ(snap.subscriber_count, 0);
  ASSERT_EQ(snap.workspaces[0].surfaces.size(), 1u);
  EXPECT_EQ(snap.workspaces[0].surfaces[0].state, "grace");
  EXPECT_EQ(snap.workspaces[0].surfaces[0].subscription_id, "");

  size_t before = cap->Records().size();
  (*sub)->Detach();
  EXPECT_EQ(cap->Records().size(), before);  // nothing left to detach, nothing logged
}

// A reader whose socket takes nothing holds at most its bound of event data
// once it has taken nothing for the stall period, then it is dropped, as one
// full by count is; it resumes from its last event id. A reader that keeps
// up is never dropped for a large event, nor for many.
TEST(WorkspaceEventHubTest, ABacklogPastItsBytesDropsTheReaderWhichResumesFromItsLastEvent) {
  FakeClock clock;
  WorkspaceEventHubOptions opts;
  opts.subscriber_buffer_bytes = 100;
  opts.replay_buffer_bytes = 1000;
  opts.subscriber_stall_period = seconds(5);
  opts.clock = clock.fn();
  auto hub = NewWorkspaceEventHub(std::move(opts));
  auto stalled = hub->Attach("w", 0, hub->StreamEpoch());
  auto keeping_up = hub->Attach("w", 0, hub->StreamEpoch());
  ASSERT_TRUE(stalled && keeping_up);
  std::vector<int64_t> kept_up;
  // {"t":"aaa..."}: the text and 8 bytes.
  for (size_t text : {42, 42, 42, 42, 292}) {
    ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json{{"t", std::string(text, 'a')}}));
    for (int64_t seq : Drain(*(*keeping_up)->events)) kept_up.push_back(seq);
    clock.Advance(std::chrono::milliseconds(2500));
  }
  // 50 and 50 wait: the third event, 5 s after the reader attached without
  // taking anything, finds the bound reached.
  EXPECT_TRUE((*stalled)->events->Closed());
  EXPECT_EQ(Drain(*(*stalled)->events), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE((*keeping_up)->events->Closed());
  EXPECT_EQ(kept_up, Range(1, 5));  // the last one three times the bound

  auto resumed = hub->Attach("w", 2, hub->StreamEpoch());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(Seqs((*resumed)->replay), Range(3, 5));
  EXPECT_FALSE((*resumed)->replay_gap);
}

// A reader as a stream handler is one: it takes the next event once it has
// written the last, which takes the event's bytes over its read rate.
struct PacedReader {
  std::shared_ptr<WorkspaceEventSubscription> sub;
  double bytes_per_second = 0;
  std::chrono::nanoseconds busy_until{0};
  std::vector<int64_t> seqs;
  bool gap = false;

  void Step(std::chrono::nanoseconds t) {
    if (bytes_per_second <= 0) return;  // stopped: takes nothing
    while (busy_until <= t) {
      auto ev = sub->events->TryReceive();
      if (!ev) {
        busy_until = t;  // idle until something comes
        return;
      }
      seqs.push_back((*ev)->workspace_seq);
      busy_until += std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>((*ev)->data.size()) / bytes_per_second * 1e9));
    }
  }
};

// Readers slower than the agent's answer but still reading fall far past the
// byte bound: they keep the stream and get every event and the turn's end,
// without a gap, also while a later burst piles up behind the large end
// they are still writing. One that reads nothing is dropped once it has
// taken nothing for the stall period, and one that keeps reading is dropped
// only when its backlog reaches the hard bound.
TEST(WorkspaceEventHubTest, AReaderSlowerThanTheAnswerGetsItAllWhileAStoppedOneIsDropped) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kChunk = 64 << 10;
  constexpr int kChunks = 64;  // a 4 MiB answer, 4 MiB a second, then its 4 MiB end
  constexpr int kLaterChunks = 16;
  struct Case {
    const char* name;
    double rate;  // bytes a second; 0 reads nothing
    int64_t hard_bytes;
    bool whole;
  };
  const Case cases[] = {
      {"3 MiB/s", 3.0 * kMiB, 0, true},
      {"1 MiB/s", 1.0 * kMiB, 0, true},
      {"256 KiB/s", 256.0 * 1024, 0, true},
      {"reads nothing", 0, 0, false},
      {"1 MiB/s past a hard bound of 2 MiB", 1.0 * kMiB, 2 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    WorkspaceEventHubOptions opts;
    opts.subscriber_buffer_bytes = 256 << 10;
    opts.replay_buffer_bytes = 256 << 10;
    opts.subscriber_stall_period = seconds(5);
    opts.subscriber_hard_buffer_bytes = c.hard_bytes;
    opts.clock = clock.fn();
    auto hub = NewWorkspaceEventHub(std::move(opts));
    auto sub = hub->Attach("w", 0, hub->StreamEpoch());
    ASSERT_TRUE(sub);
    PacedReader reader{*sub, c.rate};
    const std::string chunk = R"({"t":")" + std::string(kChunk - 8, 'a') + R"("})";
    const std::string whole = R"({"t":")" + std::string(kChunks * kChunk - 8, 'a') + R"("})";
    std::chrono::nanoseconds t{0};
    const auto step = std::chrono::milliseconds(16);  // one chunk at 4 MiB/s
    auto tick = [&] {
      clock.Advance(step);
      t += step;
      reader.Step(t);
    };
    for (int i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(hub->PublishTurnEvent("w", "c", "t1", i + 1, "token", chunk));
      tick();
    }
    ASSERT_TRUE(hub->PublishTurnEvent("w", "c", "t1", kChunks + 1, "message_complete", whole));
    tick();
    // Small events, a second apart, while the slowest reader goes through
    // the tokens and (16 s in) takes the end.
    while (t < seconds(20)) {
      ASSERT_TRUE(hub->PublishChatEvent("w", "c", "chat_updated", ordered_json()));
      for (int j = 0; j < 60; ++j) tick();
    }
    // The next turn's answer, 24 s in: the slowest reader is still writing
    // the first one's end, 16 s of it.
    while (t < seconds(24)) tick();
    for (int i = 0; i < kLaterChunks; ++i) {
      ASSERT_TRUE(hub->PublishTurnEvent("w", "c", "t2", i + 1, "token", chunk));
      tick();
    }
    auto end = hub->PublishTurnEvent("w", "c", "t2", kLaterChunks + 1, "message_complete", "{}");
    ASSERT_TRUE(end);
    const int64_t last = (*end)->workspace_seq;
    for (int j = 0; j < 4000 && (reader.seqs.empty() || reader.seqs.back() < last); ++j) tick();
    if (c.whole) {
      EXPECT_FALSE((*sub)->events->Closed());
      EXPECT_EQ(reader.seqs, Range(1, last));
    } else {
      EXPECT_TRUE((*sub)->events->Closed());
      EXPECT_LT(reader.seqs.size(), static_cast<size_t>(last));
    }
    (*sub)->Detach();
  }
}

// A reader that stops after the last event of a burst, its bound of data
// waiting, is dropped (and cut off) by the sweep once it has taken nothing
// for the stall period: no later event need come to find it. A reader with
// nothing left to take is not stopped, however long it waits.
TEST(WorkspaceEventHubTest, AReaderThatStoppedAfterTheLastEventIsDroppedWithoutAnother) {
  FakeClock clock;
  WorkspaceEventHubOptions opts;
  opts.subscriber_buffer_bytes = 100;
  opts.subscriber_stall_period = seconds(5);
  opts.clock = clock.fn();
  auto hub = NewWorkspaceEventHub(std::move(opts));
  auto stopped = hub->Attach("w", 0, hub->StreamEpoch());
  auto idle = hub->Attach("w", 0, hub->StreamEpoch());
  ASSERT_TRUE(stopped && idle);
  bool cut = false;
  (*stopped)->on_drop->Arm([&] { cut = true; });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json{{"t", std::string(42, 'a')}}));
  }
  EXPECT_EQ(Drain(*(*idle)->events), Range(1, 3));
  clock.Advance(std::chrono::milliseconds(4900));
  hub->DropStalledSubscribers();
  EXPECT_FALSE((*stopped)->events->Closed());
  clock.Advance(std::chrono::milliseconds(100));
  hub->DropStalledSubscribers();
  EXPECT_TRUE((*stopped)->events->Closed());
  EXPECT_TRUE(cut);
  clock.Advance(seconds(600));
  hub->DropStalledSubscribers();
  EXPECT_FALSE((*idle)->events->Closed());
  EXPECT_EQ(hub->SubscriberCount("w"), 1);
}

// A reader that lost events to a gap (dropped while stopped, then back with
// its last event id) is told of the gap and then gets the rest of the turn
// live, its end among them, though it reads slower than the answer comes.
TEST(WorkspaceEventHubTest, AReaderBackAfterAGapGetsTheRestOfTheTurnLive) {
  FakeClock clock;
  WorkspaceEventHubOptions opts;
  opts.subscriber_buffer_bytes = 64 << 10;
  opts.replay_buffer_bytes = 64 << 10;
  opts.subscriber_stall_period = seconds(5);
  opts.clock = clock.fn();
  auto hub = NewWorkspaceEventHub(std::move(opts));
  auto first = hub->Attach("w", 0, hub->StreamEpoch());
  ASSERT_TRUE(first);
  const std::string chunk = R"({"t":")" + std::string((16 << 10) - 8, 'a') + R"("})";
  int64_t seq = 0;
  // The reader stops; a second burst past its bound and the stall drops it.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(hub->PublishTurnEvent("w", "c", "t", ++seq, "token", chunk));
  clock.Advance(seconds(6));
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(hub->PublishTurnEvent("w", "c", "t", ++seq, "token", chunk));
  ASSERT_TRUE((*first)->events->Closed());
  std::vector<int64_t> had = Drain(*(*first)->events);
  ASSERT_FALSE(had.empty());

  auto back = hub->Attach("w", had.back(), hub->StreamEpoch());
  ASSERT_TRUE(back);
  ASSERT_TRUE((*back)->replay_gap);
  EXPECT_EQ((*back)->replay_gap->requested_from_seq, had.back());
  PacedReader reader{*back, 128.0 * 1024};  // a quarter of the answer's rate
  std::chrono::nanoseconds t{0};
  auto tick = [&] {
    clock.Advance(std::chrono::milliseconds(32));
    t += std::chrono::milliseconds(32);
    reader.Step(t);
  };
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(hub->PublishTurnEvent("w", "c", "t", ++seq, "token", chunk));
    tick();
  }
  auto end = hub->PublishTurnEvent("w", "c", "t", ++seq, "message_complete", R"({"done":true})");
  ASSERT_TRUE(end);
  for (int j = 0; j < 1000 && (reader.seqs.empty() || reader.seqs.back() < (*end)->workspace_seq);
       ++j) {
    tick();
  }
  EXPECT_FALSE((*back)->events->Closed());
  EXPECT_EQ(reader.seqs, Range((*back)->replay_until_seq + 1, (*end)->workspace_seq));
}

// One published event is held once: the ring, every queue and a later
// reader's replay share it.
TEST(WorkspaceEventHubTest, EveryReaderSharesTheOneEvent) {
  auto hub = NewWorkspaceEventHub();
  auto a = hub->Attach("w", 0, "");
  auto b = hub->Attach("w", 0, "");
  ASSERT_TRUE(a && b);
  auto published = hub->PublishTurnEvent("w", "c", "t", 1, "token", R"({"t":"big"})");
  ASSERT_TRUE(published);
  auto got_a = (*a)->events->TryReceive();
  auto got_b = (*b)->events->TryReceive();
  ASSERT_TRUE(got_a && got_b);
  auto later = hub->Attach("w", 0, hub->StreamEpoch());
  ASSERT_TRUE(later);
  ASSERT_EQ((*later)->replay.size(), 1u);
  EXPECT_EQ(got_a->get(), published->get());
  EXPECT_EQ(got_b->get(), published->get());
  EXPECT_EQ((*later)->replay[0].get(), published->get());
}

TEST(WorkspaceEventHubTest, StalledSubscriberNeverHoldsUpThePublisher) {
  WorkspaceEventHubOptions opts;
  opts.subscriber_buffer_size = 100000;
  auto hub = NewWorkspaceEventHub(std::move(opts));
  auto stalled = hub->Attach("w", 0, "");  // never read
  auto reader = hub->Attach("w", 0, "");
  std::vector<int64_t> got;
  std::thread consumer([&] {
    while (auto ev = (*reader)->events->Receive(base::Context::Background()))
      got.push_back((*ev)->workspace_seq);
  });
  // Publishing far more than the stalled queue holds must finish; a publisher
  // that waited would hang here.
  for (int i = 0; i < 200000; ++i) ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json()));
  EXPECT_TRUE((*stalled)->events->Closed());
  (*reader)->Detach();
  consumer.join();
  EXPECT_EQ(got.size(), 200000u);
  EXPECT_EQ(got.back(), 200000);
}

TEST(WorkspaceEventHubTest, ConcurrentPublishAndAttachLoseAndRepeatNothing) {
  // A ring that holds everything, so no gap can excuse a missing event.
  WorkspaceEventHubOptions opts;
  opts.replay_buffer_size = 1 << 20;
  opts.subscriber_buffer_size = 1000000;
  auto hub = NewWorkspaceEventHub(std::move(opts));
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerPublisher; ++i)
        ASSERT_TRUE(hub->PublishEvent("w", "x", ordered_json()));
    });
  }
  std::vector<std::shared_ptr<WorkspaceEventSubscription>> subs;
  go = true;
  for (int i = 0; i < 100; ++i) {
    // Resume a little behind the live end, as a reconnecting client does.
    auto snap = hub->DiagnosticsSnapshot();
    int64_t last = snap.workspaces.empty() ? 0 : snap.workspaces[0].last_seq;
    auto sub = hub->Attach("w", std::max<int64_t>(0, last - 100), hub->StreamEpoch());
    ASSERT_TRUE(sub);
    subs.push_back(*sub);
  }
  for (auto& t : publishers) t.join();
  const int64_t total = kPublishers * kPerPublisher;
  for (const auto& sub : subs) {
    ASSERT_FALSE(sub->replay_gap);
    std::vector<int64_t> seen = Seqs(sub->replay);
    if (!seen.empty()) {
      EXPECT_EQ(seen.back(), sub->replay_until_seq);
    }
    for (int64_t s : Drain(*sub->events)) seen.push_back(s);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, Range(seen.front(), total)) << "subscriber until " << sub->replay_until_seq;
  }
}

class RecordingObserver : public WorkspaceSurfaceLifecycleObserver {
 public:
  void SurfaceDisconnected(const base::Context&, const std::string& ws,
                           const std::string& surface) override {
    (void)hub->DiagnosticsSnapshot();  // would deadlock if the hub held its lock
    calls.push_back(ws + "/" + surface);
  }
  std::vector<std::string> calls;
  WorkspaceEventHub* hub = nullptr;  // the hub it observes, once made
};

TEST(WorkspaceEventHubTest, SurfacesFollowTheirActorThroughLiveAndGrace) {
  FakeClock clock;
  WorkspaceEventHubOptions opts;
  opts.clock = clock.fn();
  auto observer = std::make_shared<RecordingObserver>();
  opts.surface_observer = observer;
  auto hub = NewWorkspaceEventHub(std::move(opts));
  observer->hub = hub.get();

  auto first = *hub->Attach("w", 0, "", Opt(" s1 ", "u1", "web"));
  EXPECT_EQ(first->surface_id, "s1");
  // The same actor's second stream takes the surface; the first ending leaves it live.
  auto second = *hub->Attach("w", 0, "", Opt("s1", "u1"));
  first->Detach();
  auto surfaces = hub->DiagnosticsSnapshot().workspaces.at(0).surfaces;
  ASSERT_EQ(surfaces.size(), 1u);
  EXPECT_EQ(surfaces[0].state, "live");
  EXPECT_EQ(surfaces[0].subscription_id, second->subscription_id);

  // Another actor may not take a live surface.
  auto stolen = hub->Attach("w", 0, "", Opt("s1", "u2"));
  ASSERT_FALSE(stolen);
  EXPECT_TRUE(base::Is(stolen.error(), ErrWorkspaceSurfaceActorMismatch));

  ASSERT_TRUE(
      hub->DeclareSurfaceInterest("w", {"s1", 3, {" a", "b", "a", ""}, {"files"}, "u1", ""}));
  second->Detach();
  // In grace, another actor takes it over from a clean declaration.
  auto taken = hub->Attach("w", 0, "", Opt("s1", "u2"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(observer->calls, std::vector<std::string>{"w/s1"});
  surfaces = hub->DiagnosticsSnapshot().workspaces.at(0).surfaces;
  EXPECT_EQ(surfaces[0].actor_id, "u2");
  EXPECT_EQ(surfaces[0].version, 0);
  EXPECT_TRUE(surfaces[0].session_ids.empty());
  EXPECT_TRUE(surfaces[0].panels.empty());

  // Grace expiry: removed by the first prune at 90 s or more, observer told.
  (*taken)->Detach();
  clock.Advance(seconds(89));
  hub->PruneExpiredSurfaces(base::Context::Background());
  EXPECT_EQ(observer->calls.size(), 1u);
  clock.Advance(seconds(1));
  hub->PruneExpiredSurfaces(base::Context::Background());
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"w/s1", "w/s1"}));
  EXPECT_TRUE(hub->DiagnosticsSnapshot().workspaces.at(0).surfaces.empty());
}

TEST(WorkspaceEventHubTest, SurfaceDeclarations) {
  auto hub = NewWorkspaceEventHub();
  auto sub = *hub->Attach("w", 0, "", Opt("s1", "u1"));
  auto applied =
      hub->DeclareSurfaceInterest("w", {"s1", 2, {" sess_b ", "sess_a", "sess_b", ""}, {}, "", ""});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->session_ids, (std::vector<std::string>{"sess_b", "sess_a"}));
  EXPECT_EQ(applied->state, "live");
  EXPECT_EQ(applied->subscription_id, sub->subscription_id);

  struct Case {
    WorkspaceSurfaceDeclaration d;
    const base::Error* err;
  };
  const Case cases[] = {
      {{"s1", 2, {}, {}, "", ""}, nullptr},  // the same version applies again
      {{"s1", 1, {}, {}, "", ""}, &ErrWorkspaceSurfaceDeclarationStale},
      {{"s1", 5, {}, {}, "u9", ""}, &ErrWorkspaceSurfaceActorMismatch},
      {{"nope", 5, {}, {}, "", ""}, &ErrWorkspaceSurfaceNotBound},
      {{"  ", 5, {}, {}, "", ""}, &ErrWorkspaceSurfaceIDRequired},
  };
  for (const auto& c : cases) {
    auto r = hub->DeclareSurfaceInterest("w", c.d);
    if (!c.err) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->session_ids.empty());  // none declared, none kept
    } else {
      ASSERT_FALSE(r) << c.d.surface_id;
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << r.error().message();
    }
  }
}

TEST(WorkspaceEventHubTest, DiagnosticsKeepTheTwelveBusiestTypes) {
  auto hub = NewWorkspaceEventHub();
  // Type tN gets N events; t2 and t2b tie on count, bytes decide.
  for (int n = 1; n <= 13; ++n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(hub->PublishEvent("w", "t" + std::to_string(n), ordered_json()));
  }
  ASSERT_TRUE(hub->PublishEvent("w", "t2b", ordered_json{{"pad", "xxxxxxxx"}}));
  ASSERT_TRUE(hub->PublishEvent("w", "t2b", ordered_json()));
  auto sub = hub->Attach("w", 0, "", Opt("s", "", "web"));
  auto d = hub->DiagnosticsSnapshot().workspaces.at(0);
  ASSERT_EQ(d.event_types.size(), 12u);
  EXPECT_EQ(d.event_types.front().type, "t13");
  EXPECT_EQ(d.event_types[10].type, "t3");
  EXPECT_EQ(d.event_types[11].type, "t2b");  // ties with t2 on count, wins on bytes
  EXPECT_EQ(d.recent_event_count, 93);
  EXPECT_DOUBLE_EQ(d.event_rate_per_second, 93 / 5.0);
  ASSERT_EQ(d.subscribers.size(), 1u);
  EXPECT_EQ(d.subscribers[0].queue_capacity, 512);
  EXPECT_EQ(d.subscribers[0].client_kind, "web");

  ordered_json j;
  to_json(j, hub->DiagnosticsSnapshot());
  EXPECT_EQ(j["subscriber_count"], 1);
  EXPECT_EQ(j["workspaces"][0]["surfaces"][0]["state"], "live");
  EXPECT_FALSE(j["workspaces"][0]["subscribers"][0].contains("actor_id"));
}

}  // namespace
}  // namespace velmora::api
