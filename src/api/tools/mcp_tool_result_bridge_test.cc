// The tool result bridge: results before and after their calls, repeated
// updates, identical calls in order, reordered arguments, concurrency.
#include "api/tools/mcp_tool_result_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::api {
namespace {

// Builds event data with the input as an object. The args text is spliced in as raw JSON, so it
// must itself be valid JSON or the whole event fails to parse and is ignored.
std::string callEvent(const std::string& id, const std::string& args,
                      const std::string& tool = "set_thread_title") {
  return R"({"tool_call_id":")" + id + R"(","input":{"server":"velmora-tools","tool":")" + tool +
         R"(","arguments":)" + args + "}}";
}

// Collects what the bridge publishes. The writes keep a pointer to the recorder, so the tests
// declare it before the bridge and it outlives any write still queued.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> written;  // "<call id>=<result>"
  MCPToolResultBridge::Write Result(const std::string& text) {
    return [this, text](const std::string& id) {
      // Writes run on the calling thread after the bridge has released its own mutex, so two of
      // them can overlap and the list needs its own lock.
      std::lock_guard l(mu);
      written.push_back(id + "=" + text);
      return base::Ok();
    };
  }
};

MCPToolResultKey key(const std::string& args, const std::string& tool = "set_thread_title") {
  return newMCPToolResultKey("velmora-tools", tool, args).first;
}

TEST(MCPToolResultBridgeTest, CanonicalArgumentsIgnoreOrderSpacingAndNumberSpelling) {
  struct Case {
    std::string a, b;
  } same[] = {
      {R"({"b":1,"a":{"y":2,"x":[1,2]}})", R"({ "a" : {"x":[1, 2],"y":2}, "b":1 })"},
      {R"({"n":1.0})", R"({"n":1})"},
      {R"({"n":1e2})", R"({"n":100})"},
      {"null", ""},
      {"  not json ", "not json"},
  };
  for (const Case& c : same) {
    EXPECT_EQ(canonicalMCPToolArguments(c.a), canonicalMCPToolArguments(c.b)) << c.a;
  }
  EXPECT_NE(canonicalMCPToolArguments(R"({"n":1.5})"), canonicalMCPToolArguments(R"({"n":1})"));
  EXPECT_EQ(canonicalMCPToolArguments(R"({"t":"<a&b>"})"), R"({"t":"\u003ca\u0026b\u003e"})");
  EXPECT_FALSE(newMCPToolResultKey(" ", "t", "{}").second);
  EXPECT_FALSE(newMCPToolResultKey("s", "", "{}").second);
}

TEST(MCPToolResultBridgeTest, PairsResultsWithCallsWhicheverComesFirst) {
  Recorder rec;
  MCPToolResultBridge bridge(log::Default());
  // Result first, then the call (reported with its arguments reordered).
  bridge.QueueResult("turn_1", key(R"({"title":"A","threadId":"c1"})"), rec.Result("r1"));
  // No call has been seen yet, so the write waits in the turn's pending queue.
  EXPECT_TRUE(rec.written.empty());
  bridge.ObserveTurnEvent("turn_1", "tool_call",
                          callEvent("call_1", R"({"threadId":"c1","title":"A"})"));
  // The call first, then the result.
  bridge.ObserveTurnEvent("turn_1", "tool_call", callEvent("call_2", R"({"title":"B"})"));
  bridge.QueueResult("turn_1", key(R"({"title":"B"})"), rec.Result("r2"));
  EXPECT_EQ(rec.written, (std::vector<std::string>{"call_1=r1", "call_2=r2"}));
}

TEST(MCPToolResultBridgeTest, RepeatedUpdatesAndOtherEventsAddNothing) {
  Recorder rec;
  MCPToolResultBridge bridge(log::Default());
  const std::string ev = callEvent("call_1", R"({"title":"A"})");
  bridge.ObserveTurnEvent("turn_1", "tool_call", ev);
  // The id was queued by the first event, so both updates return early and r2 later finds no call
  // left.
  bridge.ObserveTurnEvent("turn_1", "tool_update", ev);
  bridge.ObserveTurnEvent("turn_1", "tool_update", ev);
  bridge.ObserveTurnEvent("turn_1", "tool_result", ev);  // not a call event
  bridge.ObserveTurnEvent("turn_1", "tool_call", R"({"tool_call_id":" ","input":{}})");
  bridge.ObserveTurnEvent("turn_1", "tool_call", "not json");
  bridge.QueueResult("turn_1", key(R"({"title":"A"})"), rec.Result("r1"));
  bridge.QueueResult("turn_1", key(R"({"title":"A"})"), rec.Result("r2"));
  // Another turn's call never takes this turn's result.
  bridge.ObserveTurnEvent("turn_2", "tool_call", ev);
  EXPECT_EQ(rec.written, (std::vector<std::string>{"call_1=r1"}));
  // A second call of the same tool and arguments takes the waiting result.
  bridge.ObserveTurnEvent("turn_1", "tool_call", callEvent("call_2", R"({"title":"A"})"));
  EXPECT_EQ(rec.written, (std::vector<std::string>{"call_1=r1", "call_2=r2"}));
}

TEST(MCPToolResultBridgeTest, IdenticalCallsArePairedInArrivalOrder) {
  Recorder rec;
  MCPToolResultBridge bridge(log::Default());
  for (int i = 1; i <= 3; ++i) {
    bridge.ObserveTurnEvent("t", "tool_call", callEvent("c" + std::to_string(i), "{}"));
  }
  // All three calls share one key, so only queue order decides: result 1 goes to c1, which was
  // seen first.
  for (int i = 1; i <= 3; ++i) bridge.QueueResult("t", key("{}"), rec.Result(std::to_string(i)));
  EXPECT_EQ(rec.written, (std::vector<std::string>{"c1=1", "c2=2", "c3=3"}));
}

TEST(MCPToolResultBridgeTest, ForgetAndIdleExpiryDropATurnsState) {
  Recorder rec;
  std::chrono::steady_clock::time_point now{};
  // The clock reads the local variable by reference, so adding to now moves the bridge's time
  // without sleeping.
  MCPToolResultBridge bridge(log::Default(), [&] { return now; });
  bridge.QueueResult("t1", key("{}"), rec.Result("lost"));
  bridge.ObserveTurnEvent("t2", "tool_call", callEvent("c", "{}"));
  EXPECT_EQ(bridge.TurnCount(), 2u);
  bridge.ForgetTurn("t2");
  EXPECT_EQ(bridge.TurnCount(), 1u);
  // Any turn that sees nothing for ten minutes goes, whether it had results
  // (t1) or only calls (t4); one active since (t5) stays.
  bridge.ObserveTurnEvent("t4", "tool_call", callEvent("c", "{}"));
  // At 9 min 59 s t1 and t4 are one second short of the limit, so the next event removes neither
  // and t5 makes three.
  now += kMCPToolResultIdleExpiry - std::chrono::seconds(1);
  bridge.ObserveTurnEvent("t5", "tool_call", callEvent("c", "{}"));
  EXPECT_EQ(bridge.TurnCount(), 3u);
  // At exactly ten minutes t1 and t4 reach the limit, which is inclusive; t5 is one second old, so
  // the arrival of t3 leaves two.
  now += std::chrono::seconds(1);
  bridge.ObserveTurnEvent("t3", "tool_call", callEvent("c", "{}"));
  EXPECT_EQ(bridge.TurnCount(), 2u);
  // The turn t1 exists again but empty: the result queued for it went with the old state, so this
  // call stays unanswered.
  bridge.ObserveTurnEvent("t1", "tool_call", callEvent("c", "{}"));
  EXPECT_TRUE(rec.written.empty());
}

TEST(MCPToolResultBridgeTest, AFailingWriteIsLoggedAndTheNextRuns) {
  Recorder rec;
  MCPToolResultBridge bridge(log::Default());
  bridge.ObserveTurnEvent("t", "tool_call", callEvent("c1", "{}"));
  bridge.ObserveTurnEvent("t", "tool_call", callEvent("c2", "{}"));
  // This result is matched to c1 and used up although its write fails, so the next one goes to c2,
  // not c1.
  bridge.QueueResult("t", key("{}"), [](const std::string&) {
    return base::Status(base::Fail(base::Error::New("turn gone")));
  });
  bridge.QueueResult("t", key("{}"), rec.Result("ok"));
  EXPECT_EQ(rec.written, (std::vector<std::string>{"c2=ok"}));
}

TEST(MCPToolResultBridgeTest, EveryCallGetsExactlyOneResultUnderConcurrency) {
  Recorder rec;
  MCPToolResultBridge bridge(log::Default());
  constexpr int kCalls = 200;
  std::thread events([&] {
    for (int i = 0; i < kCalls; ++i) {
      // With i modulo 7 the 200 calls share seven keys, 29 calls each for 0 to 3 and 28 each for 4
      // to 6, so both threads keep meeting on the same queues.
      const std::string ev =
          callEvent("c" + std::to_string(i), R"({"i":)" + std::to_string(i % 7) + "}");
      bridge.ObserveTurnEvent("t", "tool_call", ev);
      bridge.ObserveTurnEvent("t", "tool_update", ev);
    }
  });
  std::thread results([&] {
    for (int i = 0; i < kCalls; ++i) {
      bridge.QueueResult("t", key(R"({ "i" : )" + std::to_string(i % 7) + "}"),
                         rec.Result(std::to_string(i % 7)));
    }
  });
  // Both joins come before written is read without its mutex.
  events.join();
  results.join();
  ASSERT_EQ(rec.written.size(), static_cast<size_t>(kCalls));
  std::set<std::string> ids;
  for (const std::string& w : rec.written) {
    const auto eq = w.find('=');
    // For "c15=1" the call is 15, and 15 % 7 is 1, the result expected for that key.
    const int call = std::stoi(w.substr(1, eq - 1));
    EXPECT_EQ(w.substr(eq + 1), std::to_string(call % 7)) << w;
    ids.insert(w.substr(0, eq));
  }
  // A set drops duplicates, so 200 distinct ids among 200 writes means no call was answered twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
}

}  // namespace
}  // namespace velmora::api
