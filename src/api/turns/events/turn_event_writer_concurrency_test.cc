// Several writer threads on two turns of one workspace, live and durable
// events interleaved, against a real SQLite file: every committed event must
// reach the turn stream and the workspace stream exactly once and in order.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "api/turns/events/turn_event_writer.h"
#include "api/turns/events/turn_event_writer_testing.h"

namespace velmora::api {
namespace {

using testing::WriterFixture;

constexpr int kThreadsPerTurn = 4;
constexpr int kEventsPerThread = 40;

// One writer thread's mix: live tokens and titles, durable errors, tool
// results, steering notes and permission resolutions.
void WriteMix(TurnEventWriter w, int thread, std::atomic<int>* failures) {
  for (int i = 0; i < kEventsPerThread; ++i) {
    base::Status s;
    switch ((i + thread) % 5) {
      case 0:
        s = w.WriteToken("t");
        break;
      case 1:
        s = w.WriteErrorDetailed({.message = "e", .code = "TURN_ERROR"});
        break;
      case 2:
        s = w.WriteDurableToolResult("tc", "r", "");
        break;
      case 3:
        s = w.WriteTitleUpdate("title");
        break;
      default:
        s = w.WritePermissionResolved("p" + std::to_string(i));
        break;
    }
    if (!s) failures->fetch_add(1);
  }
}

TEST(TurnEventWriterConcurrency, EveryCommittedEventReachesBothStreamsOnceInOrder) {
  WriterFixture f;
  std::shared_ptr<ChatTurn> turns[2] = {f.StartTurn("c1"), f.StartTurn("c3")};
  const char* chats[2] = {"c1", "c3"};
  std::optional<ChatTurnSubscription> subs[2];
  for (int t = 0; t < 2; ++t) {
    auto s = f.turns->Attach(chats[t], turns[t]->id, 0);
    ASSERT_TRUE(s);
    subs[t] = std::move(*s);
  }
  auto ws = f.hub->Attach("ws1", 0, f.hub->StreamEpoch());
  ASSERT_TRUE(ws);

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < kThreadsPerTurn; ++k) {
        threads.emplace_back(WriteMix, f.SharedWriter(turns[t]->id), k, &failures);
      }
    }
  }
  ASSERT_EQ(failures.load(), 0);

  std::map<std::pair<std::string, int64_t>, int64_t> workspace_seq_of;  // (turn, seq) -> stored
  for (int t = 0; t < 2; ++t) {
    const std::string& id = turns[t]->id;
    auto stored = f.Stored(chats[t], id);
    std::set<int64_t> committed;
    for (const auto& e : stored) {
      committed.insert(e.turn_seq);
      workspace_seq_of[{id, e.turn_seq}] = e.workspace_seq;
    }
    EXPECT_EQ(stored.size(), size_t(kThreadsPerTurn * kEventsPerThread * 3 / 5)) << id;

    // The turn stream: strictly increasing, every committed event once.
    std::vector<ChatTurnEventPtr> got;
    while (auto ev = subs[t]->events->TryReceive()) got.push_back(*ev);
    EXPECT_EQ(got.size(), size_t(kThreadsPerTurn * kEventsPerThread)) << id;
    std::set<int64_t> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(got[i - 1]->seq, got[i]->seq) << id;
      }
      seen.insert(got[i]->seq);
    }
    for (int64_t seq : committed) EXPECT_TRUE(seen.count(seq)) << id << " lost seq " << seq;

    // A reader that comes back from 0 finds everything.
    auto again = f.turns->Attach(chats[t], id, 0);
    ASSERT_TRUE(again);
    std::set<int64_t> replayed;
    for (const auto& ev : again->replay) replayed.insert(ev->seq);
    for (int64_t seq : committed) EXPECT_TRUE(replayed.count(seq)) << id << " replay " << seq;
  }

  // The workspace stream: each committed event once, in stored order.
  std::map<std::pair<std::string, int64_t>, int> delivered;
  int64_t last_stored = 0;
  int64_t last_hub = 0;
  while (auto next = (*ws)->events->TryReceive()) {
    const WorkspaceStreamEventPtr& ev = *next;
    EXPECT_LT(last_hub, ev->workspace_seq);
    last_hub = ev->workspace_seq;
    auto key = std::make_pair(ev->turn_id, ev->seq);
    auto it = workspace_seq_of.find(key);
    if (it == workspace_seq_of.end()) continue;  // a live event
    ++delivered[key];
    EXPECT_LT(last_stored, it->second) << "out of order at " << ev->turn_id << "/" << ev->seq;
    last_stored = it->second;
  }
  for (const auto& [key, _] : workspace_seq_of) {
    EXPECT_EQ(delivered[key], 1) << key.first << "/" << key.second;
  }
}

}  // namespace
}  // namespace velmora::api
