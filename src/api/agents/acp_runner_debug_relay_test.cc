/*
 * Exercises the debug relay through its public calls: the Pub helpers feed in process states and
 * debug messages, and the results are read back from the chat and workspace reads, the active
 * states and the subscriber queues. The central rule is that a message of a process without a
 * known state is held until a state for that process arrives. Other cases pin which of two
 * processes a chat keeps, how much is retained, and what goes when capture is off or a runner
 * disconnects. Tests that need empty tables replace relay_, and the fixture's helpers then use the
 * new one.
 */
#include "api/agents/acp_runner_debug_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using std::chrono::seconds;

// This is 2023-11-14T22:13:20Z, so an offset of 2 seconds reads as 22:13:22 in the JSON that
// WorkspaceReads expects.
const base::TimePoint kRelayT0 = base::FromUnixMilli(1'700'000'000'000);

// Activity and debug capture are separate switches, so a test can build an active process without
// capture, which the relay treats differently from a stopped one.
rp::ACPProcessState RelayState(std::string process, bool active, bool debug, int start_s = 0,
                               std::string chat = "c1", std::string runner = "r1",
                               std::string workspace = "ws") {
  rp::ACPProcessState s;
  s.runner_id = std::move(runner);
  s.workspace_id = std::move(workspace);
  s.chat_id = std::move(chat);
  s.process_id = std::move(process);
  s.provider_name = "agent";
  s.state = active ? "running" : "stopped";
  // Zero leaves started_at unset instead of making it kRelayT0; the "no times at all" staleness
  // row depends on that difference.
  if (start_s > 0) s.started_at = rp::WireTime(kRelayT0 + seconds(start_s));
  s.active = active;
  s.debug_enabled = debug;
  return s;
}

// The event is given no workspace here, so the workspace that tests expect of messages has to come
// from the relay's own knowledge.
rp::ACPDebugEvent RelayDebug(std::string id, std::string process, std::string chat = "c1",
                             std::string runner = "r1", std::string data = "{}") {
  rp::ACPDebugEvent e;
  e.id = std::move(id);
  e.runner_id = std::move(runner);
  e.chat_id = std::move(chat);
  e.process_id = std::move(process);
  e.timestamp = rp::WireTime(kRelayT0);
  e.direction = "out";
  e.data = std::move(data);
  return e;
}

// Keeps the order of the retained list, so comparisons with a vector check order as well as
// membership.
std::vector<std::string> Ids(const ChatDebugMessages& m) {
  std::vector<std::string> out;
  for (const auto& o : m.messages) out.push_back(o["id"].get<std::string>());
  return out;
}

// What a subscriber received, one short text per event: "state:<process>:
// <active>:<count>" or "debug:<id>".
std::vector<std::string> Drain(RunnerDebugQueue& q) {
  std::vector<std::string> out;
  // TryReceive ends the loop at the first empty read instead of waiting. Exact expectations
  // therefore rely on a publish having queued its events by the time it returns.
  while (auto ev = q.TryReceive()) {
    if (ev->process) {
      out.push_back("state:" + ev->process->process_id + ":" + (ev->process->active ? "1" : "0") +
                    ":" + std::to_string(ev->process->debug_message_count));
    } else {
      out.push_back("debug:" + ev->debug->id);
    }
  }
  return out;
}

class ACPRunnerDebugRelayTest : public ::testing::Test {
 public:
  base::Context ctx_ = base::Context::Background();
  // The 0 does not mean that nothing is retained: BoundsAndGeneratedIds reads back 256 messages
  // under it.
  std::shared_ptr<ACPRunnerDebugRelay> relay_ = NewACPRunnerDebugRelay(nullptr, 0);

  // ASSERT_TRUE in a helper returns from the helper alone, so after a failed publish the test is
  // marked failed but runs on.
  void Pub(const rp::ACPProcessState& s) {
    ASSERT_TRUE(relay_->PublishRunnerProcessState(ctx_, s));
  }
  void Pub(const rp::ACPDebugEvent& e) { ASSERT_TRUE(relay_->PublishRunnerDebug(ctx_, e)); }
  // Gives "" when the chat has no active state. That does not mean it has no messages, since those
  // of a stopped process stay readable.
  std::string KnownProcess(const std::string& chat = "c1") {
    for (const auto& s : relay_->ActiveProcessStates()) {
      if (s.chat_id == chat) return s.process_id;
    }
    return "";
  }
};

// Each case's notifications are replayed in every order; the tables must end
// the same way whichever order the runner's tasks happened to reach us in.
TEST_F(ACPRunnerDebugRelayTest, TablesHoldInEveryArrivalOrder) {
  using Step = std::function<void(ACPRunnerDebugRelayTest&)>;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string process;             // the chat's known active process, "" none
    std::set<std::string> retained;  // ids that must be retained
    std::set<std::string> never;     // ids that must never be retained
    int64_t count = -1;              // the known state's message count, -1 unchecked
  };
  // The state is captured by value, so the same step can be replayed unchanged in each order.
  auto st = [](rp::ACPProcessState s) -> Step { return [s](auto& t) { t.Pub(s); }; };
  auto dbg = [](rp::ACPDebugEvent e) -> Step { return [e](auto& t) { t.Pub(e); }; };
  // In the first case m1 arrives twice and the count is still 2. In the third, p1's stopped state
  // may come before or after p2's, and p2 ends as the known process either way.
  const std::vector<Case> cases = {
      {"state and messages with a duplicate",
       {st(RelayState("p1", true, true, 1)), dbg(RelayDebug("m1", "p1")),
        dbg(RelayDebug("m2", "p1")), dbg(RelayDebug("m1", "p1"))},
       "p1",
       {"m1", "m2"},
       {},
       2},
      {"reconnect: a later process replaces the earlier one",
       {st(RelayState("p1", true, true, 1)), st(RelayState("p2", true, true, 5)),
        dbg(RelayDebug("m2", "p2"))},
       "p2",
       {"m2"},
       {},
       -1},
      {"a stopped state of a replaced process is stale",
       {st(RelayState("p2", true, true, 5)), st(RelayState("p1", false, false, 1)),
        dbg(RelayDebug("m2", "p2"))},
       "p2",
       {"m2"},
       {},
       1},
      {"debug capture off drops what it captured",
       {st(RelayState("p1", true, false, 1)), dbg(RelayDebug("m1", "p1"))},
       "p1",
       {},
       {"m1"},
       0},
      {"chats of one runner stay apart",
       {st(RelayState("p1", true, true, 1, "c1", "r1")),
        st(RelayState("p9", true, true, 1, "c2", "r1")), dbg(RelayDebug("m1", "p1", "c1", "r1")),
        dbg(RelayDebug("m9", "p9", "c2", "r1"))},
       "p1",
       {"m1"},
       {"m9"},
       1},
  };
  for (const auto& c : cases) {
    // Permuting indexes keeps the two equal m1 steps distinct, and next_permutation visits every
    // order only when it starts from the sorted one. Four steps make 24 runs, three make 6 and two
    // make 2.
    std::vector<size_t> order(c.steps.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      // Each order needs an empty relay, or what the previous order left behind could hide a
      // failure in this one.
      relay_ = NewACPRunnerDebugRelay(nullptr, 0);
      for (size_t i : order) c.steps[i](*this);
      std::string trace;
      for (size_t i : order) trace += std::to_string(i);
      SCOPED_TRACE(c.name + " order " + trace);
      EXPECT_EQ(KnownProcess(), c.process);
      auto msgs = relay_->ChatMessages(ctx_, "c1", "");
      auto ids = Ids(msgs);
      // The set drops repeats, so a size that differs from the list's shows a message stored
      // twice, which the lookups below would miss.
      const std::set<std::string> got(ids.begin(), ids.end());
      EXPECT_EQ(got.size(), ids.size()) << "a message was retained twice";
      for (const auto& id : c.retained) EXPECT_TRUE(got.contains(id)) << id;
      for (const auto& id : c.never) EXPECT_FALSE(got.contains(id)) << id;
      if (c.count >= 0) {
        auto active = relay_->ActiveProcessStates();
        auto it = std::ranges::find(active, std::string("c1"), &rp::ACPProcessState::chat_id);
        ASSERT_NE(it, active.end());
        EXPECT_EQ(it->debug_message_count, c.count);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST_F(ACPRunnerDebugRelayTest, HeldMessageIsDeliveredAfterItsState) {
  auto sub = relay_->Subscribe("ws", "");
  Pub(RelayDebug("m1", "p1"));
  Pub(RelayDebug("m1", "p1"));  // the repeat is held once
  EXPECT_TRUE(Drain(*sub.queue).empty());
  // A held message alone does not make its chat known.
  EXPECT_FALSE(relay_->ChatMessages(ctx_, "c1", "").known);
  Pub(RelayState("p1", true, true, 1));
  // The state comes first, yet its count is already 1: the held message is counted before the
  // state is sent out.
  EXPECT_EQ(Drain(*sub.queue), (std::vector<std::string>{"state:p1:1:1", "debug:m1"}));
  auto msgs = relay_->ChatMessages(ctx_, "c1", "");
  EXPECT_TRUE(msgs.enabled);
  EXPECT_EQ(Ids(msgs), std::vector<std::string>{"m1"});
}

TEST_F(ACPRunnerDebugRelayTest, InactiveStateOfUnknownProcessFlushesWithoutAnEntry) {
  auto sub = relay_->Subscribe("", "c1");
  Pub(RelayDebug("m1", "p1"));
  Pub(RelayDebug("m2", "p1"));
  Pub(RelayState("p1", false, false, 1));
  // The stopped state carries count 0 although two messages follow it. The chat keeps them without
  // gaining a known process, so a finished agent's last output can still be read.
  EXPECT_EQ(Drain(*sub.queue), (std::vector<std::string>{"state:p1:0:0", "debug:m1", "debug:m2"}));
  EXPECT_EQ(KnownProcess(), "");
  auto msgs = relay_->ChatMessages(ctx_, "c1", "");
  EXPECT_FALSE(msgs.known);
  EXPECT_FALSE(msgs.enabled);
  EXPECT_EQ(Ids(msgs), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(ACPRunnerDebugRelayTest, StaleInactiveStateFlushesOnlyItsOwnHeldMessages) {
  Pub(RelayState("p2", true, true, 5));
  // Subscribed after p2's state, which is missing from the queue expected below: a new subscriber
  // gets no replay.
  auto sub = relay_->Subscribe("ws", "");
  Pub(RelayDebug("m1", "p1"));  // another process than the known one: held
  Pub(RelayDebug("m3", "p3"));
  EXPECT_TRUE(Ids(relay_->ChatMessages(ctx_, "c1", "")).empty());
  // p2 is the chat's process, so p1's stop is not announced, but it still releases p1's held
  // message. m3 names p3, which has had no state, and stays held.
  Pub(RelayState("p1", false, false, 1));
  EXPECT_EQ(Drain(*sub.queue), std::vector<std::string>{"debug:m1"});  // no state event
  EXPECT_EQ(KnownProcess(), "p2");
  EXPECT_EQ(Ids(relay_->ChatMessages(ctx_, "c1", "")), std::vector<std::string>{"m1"});
}

TEST_F(ACPRunnerDebugRelayTest, StalenessByStartAndActivity) {
  struct Row {
    std::string name;
    // Seconds after kRelayT0; 0 leaves the time unset.
    int known_start, known_activity, in_start, in_activity;
    bool in_active;
    std::string want;
  };
  // The later start wins. Equal starts are decided by activity, so with both started at 5 an
  // incoming 6 loses to a known 8. Without any times the newcomer replaces p1. An inactive state
  // of another process does not replace the known one, even with a start of 9 against 5.
  const std::vector<Row> rows = {
      {"started earlier", 5, 0, 1, 0, true, "p1"},
      {"started later", 5, 0, 9, 0, true, "p2"},
      {"same start, older activity", 5, 8, 5, 6, true, "p1"},
      {"same start, newer activity", 5, 6, 5, 8, true, "p2"},
      {"no times at all", 0, 0, 0, 0, true, "p2"},
      {"inactive other process", 5, 0, 9, 0, false, "p1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    relay_ = NewACPRunnerDebugRelay(nullptr, 0);
    auto known = RelayState("p1", true, true, r.known_start);
    if (r.known_activity)
      known.last_activity_at = rp::WireTime(kRelayT0 + seconds(r.known_activity));
    auto in = RelayState("p2", r.in_active, true, r.in_start);
    if (r.in_activity) in.last_activity_at = rp::WireTime(kRelayT0 + seconds(r.in_activity));
    Pub(known);
    Pub(in);
    EXPECT_EQ(KnownProcess(), r.want);
  }
}

TEST_F(ACPRunnerDebugRelayTest, BoundsAndGeneratedIds) {
  // 300 held messages of one process keep the newest 256.
  for (int i = 0; i < 300; ++i) Pub(RelayDebug("h" + std::to_string(i), "p1"));
  // The state releases what was held. The first 300 - 256 = 44 messages, h0 to h43, are gone, so
  // h44 is the oldest left.
  Pub(RelayState("p1", true, true, 1));
  auto ids = Ids(relay_->ChatMessages(ctx_, "c1", ""));
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), "h44");
  EXPECT_EQ(ids.back(), "h299");

  // Retention by limit.
  auto small = NewACPRunnerDebugRelay(nullptr, 3);
  ASSERT_TRUE(small->PublishRunnerProcessState(ctx_, RelayState("p1", true, true, 1)));
  for (const char* id : {"a", "b", "c", "d"})
    ASSERT_TRUE(small->PublishRunnerDebug(ctx_, RelayDebug(id, "p1")));
  EXPECT_EQ(Ids(small->ChatMessages(ctx_, "c1", "")), (std::vector<std::string>{"b", "c", "d"}));
  // The count follows what is retained, not what was published: four went in, a was pushed out, 3
  // remain.
  EXPECT_EQ(small->ActiveProcessStates().at(0).debug_message_count, 3);

  // Generated ids count across chats; two id-less messages never collide.
  auto fresh = NewACPRunnerDebugRelay(nullptr, 0);
  ASSERT_TRUE(fresh->PublishRunnerProcessState(ctx_, RelayState("p1", true, true, 1, "c1")));
  ASSERT_TRUE(fresh->PublishRunnerProcessState(ctx_, RelayState("p2", true, true, 1, "c2")));
  // An empty id makes the relay generate one. The chats share the counter, so c1 gets 1 and 3 and
  // c2 gets 2.
  ASSERT_TRUE(fresh->PublishRunnerDebug(ctx_, RelayDebug("", "p1", "c1")));
  ASSERT_TRUE(fresh->PublishRunnerDebug(ctx_, RelayDebug("", "p2", "c2")));
  ASSERT_TRUE(fresh->PublishRunnerDebug(ctx_, RelayDebug("", "p1", "c1")));
  EXPECT_EQ(Ids(fresh->ChatMessages(ctx_, "c1", "")),
            (std::vector<std::string>{"runner-dbg-1", "runner-dbg-3"}));
  EXPECT_EQ(Ids(fresh->ChatMessages(ctx_, "c2", "")), std::vector<std::string>{"runner-dbg-2"});
}

TEST_F(ACPRunnerDebugRelayTest, HeldProcessesOfOneRunnerAreBounded) {
  // A runner naming ever new processes without states: the oldest goes.
  for (int i = 0; i < 257; ++i) Pub(RelayDebug("m" + std::to_string(i), "p" + std::to_string(i)));
  Pub(RelayDebug("other", "px", "c1", "r2"));  // another runner's table is its own
  // An inactive state would release m0 if it were still held, so the empty chat proves that p0 was
  // dropped. p0 to p256 are 257 processes, one over the bound, and p1's message still comes out
  // below.
  Pub(RelayState("p0", false, false, 1));
  EXPECT_TRUE(Ids(relay_->ChatMessages(ctx_, "c1", "")).empty()) << "the oldest was kept";
  Pub(RelayState("p1", false, false, 1));
  Pub(RelayState("px", false, false, 1, "c1", "r2"));
  EXPECT_EQ(Ids(relay_->ChatMessages(ctx_, "c1", "")), (std::vector<std::string>{"m1", "other"}));
}

TEST_F(ACPRunnerDebugRelayTest, DroppedMessagesAndCaptureOff) {
  auto sub = relay_->Subscribe("", "");
  Pub(RelayDebug("m0", "p1"));  // held
  Pub(RelayState("p1", true, true, 1));
  Pub(RelayDebug("m1", "p1"));
  Pub(RelayDebug("", "", "", "r1"));  // no chat: ignored
  (void)Drain(*sub.queue);
  // Capture switched off: retained and held messages are forgotten.
  Pub(RelayDebug("late", "p1-next"));  // held for another process id
  Pub(RelayState("p1", true, false, 1));
  Pub(RelayDebug("m2", "p1"));  // known process without capture: dropped
  // Only the state goes out, its count down from 2 to 0. Neither the message held for p1-next nor
  // m2 reaches the queue.
  EXPECT_EQ(Drain(*sub.queue), std::vector<std::string>{"state:p1:1:0"});
  auto msgs = relay_->ChatMessages(ctx_, "c1", "");
  EXPECT_TRUE(msgs.known);
  EXPECT_FALSE(msgs.enabled);
  EXPECT_TRUE(Ids(msgs).empty());
  // An empty result has to be an array; a default nlohmann value would dump as null.
  EXPECT_EQ(msgs.messages.dump(), "[]");
}

TEST_F(ACPRunnerDebugRelayTest, TimestampsSinceAndMessageObjects) {
  Pub(RelayState("p1", true, true, 1));
  auto e = RelayDebug("m1", "p1", "c1", "r1", std::string("bad \xff\xfe utf8"));
  // The relay fills an unset timestamp with the current time, which the two clock readings around
  // the publish bracket.
  e.timestamp = {};
  const auto before = std::chrono::system_clock::now();
  Pub(e);
  Pub(RelayDebug("m2", "p1"));
  const auto after = std::chrono::system_clock::now();
  auto all = relay_->ChatMessages(ctx_, "c1", "");
  ASSERT_EQ(all.messages.size(), 2u);
  const int64_t ms = all.messages[0]["timestamp"].get<int64_t>();
  EXPECT_GE(ms, base::UnixMilli(before) - 1);
  EXPECT_LE(ms, base::UnixMilli(after) + 1);
  // m2 keeps its own stamp, years older than m1's, and still comes second: the list is in order of
  // arrival.
  EXPECT_EQ(all.messages[1]["timestamp"].get<int64_t>(), base::UnixMilli(kRelayT0));
  // Exactly the five members; invalid UTF-8 comes out as U+FFFD.
  EXPECT_EQ(base::DumpJSON(all.messages[1]),
            "{\"id\":\"m2\",\"timestamp\":1700000000000,\"direction\":\"out\",\"process_id\":"
            "\"p1\",\"data\":\"{}\"}");
  EXPECT_NE(base::DumpJSON(all.messages[0]).find("bad \\ufffd"), std::string::npos);

  // The last argument asks for what came after that id. An id not in the list returns everything,
  // so a reader whose marker is gone starts over instead of getting nothing.
  EXPECT_EQ(Ids(relay_->ChatMessages(ctx_, "c1", "gone")), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(Ids(relay_->ChatMessages(ctx_, "c1", "m1")), std::vector<std::string>{"m2"});
  EXPECT_EQ(relay_->ChatMessages(ctx_, "c1", "m2").messages.dump(), "[]");
  EXPECT_FALSE(relay_->ChatMessages(ctx_, "nobody", "").known);
}

TEST_F(ACPRunnerDebugRelayTest, DisconnectClearsItsRunnerOnly) {
  Pub(RelayState("p1", true, true, 1, "c1", "r1"));
  Pub(RelayState("p2", true, true, 2, "c2", "r2"));
  Pub(RelayDebug("m1", "p1", "c1", "r1"));
  Pub(RelayDebug("held", "p9", "c3", "r1"));
  auto sub = relay_->Subscribe("ws", "");
  ASSERT_TRUE(relay_->ClearRunnerDebug(ctx_, "r1"));
  // The disconnect is announced as an inactive state with count 0, while m1 stays readable. c2
  // belongs to r2 and gives no event, and c3 had a held message but no state to announce.
  EXPECT_EQ(Drain(*sub.queue), std::vector<std::string>{"state:p1:0:0"});
  EXPECT_EQ(KnownProcess("c1"), "");
  EXPECT_EQ(KnownProcess("c2"), "p2");
  EXPECT_EQ(Ids(relay_->ChatMessages(ctx_, "c1", "")), std::vector<std::string>{"m1"});
  Pub(RelayState("p9", false, false, 1, "c3", "r1"));  // its held message went with the runner
  EXPECT_TRUE(Ids(relay_->ChatMessages(ctx_, "c3", "")).empty());
  // An empty runner id succeeds and clears nothing.
  ASSERT_TRUE(relay_->ClearRunnerDebug(ctx_, ""));
  EXPECT_EQ(KnownProcess("c2"), "p2");
}

TEST_F(ACPRunnerDebugRelayTest, WorkspaceReads) {
  auto a = RelayState("pa", true, true, 1, "ca");
  a.last_activity_at = rp::WireTime(kRelayT0 + seconds(3));
  auto b = RelayState("pb", true, true, 2, "cb");
  b.pid = 42;
  auto blank = RelayState("pn", true, true, 1, "cn", "r1", "");
  Pub(a);
  Pub(b);
  Pub(blank);
  Pub(RelayState("px", true, true, 1, "cx", "r1", "other"));
  auto ma = RelayDebug("ma", "pa", "ca");
  ma.timestamp = rp::WireTime(kRelayT0 + seconds(10));  // the activity of its process
  Pub(ma);
  Pub(RelayDebug("mn", "pn", "cn"));

  auto records = relay_->WorkspaceProcessRecords(ctx_, "ws");
  ASSERT_EQ(records.size(), 2u);
  // ca wins although its process started earlier: its activity is 3 from the state and then 10
  // from ma, against 2 for cb.
  EXPECT_EQ(records[0].summary.chat_id, "ca");  // latest activity first
  EXPECT_EQ(records[0].summary.message_count, 1);
  EXPECT_EQ(records[1].summary.chat_title, "Untitled");
  // pb was given no activity time, so its start, 2 seconds after kRelayT0, stands in for
  // last_activity_at.
  EXPECT_EQ(base::DumpJSON(ToJSON(records[1].summary)),
            "{\"runner_id\":\"r1\",\"workspace_id\":\"ws\",\"chat_id\":\"cb\",\"chat_title\":"
            "\"Untitled\",\"process_id\":\"pb\",\"provider_name\":\"agent\",\"session_id\":\"\","
            "\"state\":\"running\",\"started_at\":\"2023-11-14T22:13:22Z\",\"last_activity_at\":"
            "\"2023-11-14T22:13:22Z\",\"debug_enabled\":true,\"message_count\":0,\"pid\":42}");
  // An empty workspace is no wildcard here, and it does not match pn's blank one either.
  EXPECT_TRUE(relay_->WorkspaceProcessRecords(ctx_, "").empty());

  auto msgs = relay_->WorkspaceMessages(ctx_, "ws");
  ASSERT_EQ(msgs.size(), 1u);  // the chat whose state has no workspace is left out
  EXPECT_EQ(msgs[0].id, "ma");
  EXPECT_EQ(msgs[0].workspace_id, "ws");
  EXPECT_TRUE(relay_->WorkspaceMessages(ctx_, "").empty());
}

TEST_F(ACPRunnerDebugRelayTest, SubscribersMatchTheirScope) {
  // An empty filter matches anything, so this subscriber takes chat c2 in whatever workspace.
  auto chat = relay_->Subscribe("", "c2");
  auto ws = relay_->Subscribe("ws", "");
  auto other = relay_->Subscribe("other", "");
  auto all = relay_->Subscribe("", "");
  auto gone = relay_->Subscribe("", "");
  gone.unsubscribe();
  gone.unsubscribe();  // twice is harmless
  Pub(RelayState("p1", true, true, 1, "c1"));
  Pub(RelayState("p2", true, true, 1, "c2", "r1", "other"));
  EXPECT_EQ(Drain(*chat.queue), std::vector<std::string>{"state:p2:1:0"});
  EXPECT_EQ(Drain(*ws.queue), std::vector<std::string>{"state:p1:1:0"});
  EXPECT_EQ(Drain(*other.queue), std::vector<std::string>{"state:p2:1:0"});
  EXPECT_EQ(Drain(*all.queue).size(), 2u);
  EXPECT_TRUE(Drain(*gone.queue).empty());
}

TEST_F(ACPRunnerDebugRelayTest, StalledSubscriberNeverSlowsThePublisher) {
  Pub(RelayState("p1", true, true, 1));
  auto stalled = relay_->Subscribe("ws", "");  // never reads
  auto reader = relay_->Subscribe("ws", "");
  constexpr int kMessages = 2000;
  std::atomic<int> received{0};
  std::jthread drain([&] {
    while (received < kMessages) {
      // The 5 second limit ends the thread when events stop coming, so a lost event fails the
      // count below instead of hanging the join.
      if (auto ev = reader.queue->Receive(base::Context::Background(), std::chrono::seconds(5))) {
        ++received;
      } else {
        return;
      }
    }
  });
  auto done = std::async(std::launch::async, [&] {
    // The publisher stays about 200 events ahead of the reader at most, which works only while a
    // subscriber queue holds more than that.
    for (int i = 0; i < kMessages; ++i) {
      (void)relay_->PublishRunnerDebug(ctx_, RelayDebug("m" + std::to_string(i), "p1"));
      // Keep the live reader's queue from filling: it must get every event.
      while (i - received > 200) std::this_thread::yield();
    }
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the publisher waited on a full subscriber";
  // The publisher can finish while the reader still has events to take, so the count is compared
  // only after the join.
  drain.join();
  EXPECT_EQ(received, kMessages);
  // The stalled queue is exactly full; the rest of the 2000 were dropped for this subscriber
  // alone.
  EXPECT_EQ(Drain(*stalled.queue).size(), kRunnerDebugSubscriberQueue);
}

}  // namespace
}  // namespace velmora::api
