/*
 * Covers the merge of durable tool results into a message and the paged replay that supplies the
 * events. Every merge case starts from the same small message, applies a list of events and
 * compares the flattened result with an expected shape. The replay test stores real events through
 * a turn event writer and reads them back through a port that counts and checks the store calls.
 */
#include "api/turns/events/durable_tool_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/turns/events/turn_event_writer_testing.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

// Only non-empty arguments become payload keys. With both given, the payload carries both keys,
// which is what the ErrorWinsOverResult case relies on.
runtimeevents::DurableEvent Result(const std::string& id, const std::string& result,
                                   const std::string& error = "") {
  Json p = {{"tool_call_id", id}};
  if (!result.empty()) p["result"] = result;
  if (!error.empty()) p["error"] = error;
  return {.event_type = "tool_result", .payload = p.dump()};
}

// The message as "call A", "result A: x" ... for comparison.
std::vector<std::string> Shape(MessageAccumulator& acc) {
  // BuildParts includes an open run, so text not yet closed would show up too. Parts of other
  // types, such as thinking or plan, leave no entry.
  std::vector<std::string> out;
  for (const auto& p : acc.BuildParts()) {
    if (p.type == "tool_call") out.push_back("call " + p.tool_call->id);
    if (p.type == "tool_result") {
      out.push_back("result " + p.tool_result->tool_call_id + ": " + p.tool_result->content +
                    (p.tool_result->is_error ? " (error)" : ""));
    }
    if (p.type == "text") out.push_back("text " + p.content);
  }
  return out;
}

TEST(DurableToolResults, MergeInsertsBehindTheMatchingCall) {
  struct Case {
    std::string name;
    std::vector<runtimeevents::DurableEvent> events;
    bool changed;
    std::vector<std::string> shape;
  };
  // A is already answered and B is not: results for A exercise the duplicate check and the place
  // after an earlier result, results for B the place right behind a call. It is also the expected
  // shape when nothing changes.
  const std::vector<std::string> base = {"call A", "result A: a", "call B"};
  for (const Case& c : std::vector<Case>{
           {"SameResultIsNotAddedTwice", {Result("A", "a")}, false, base},
           {"ResultOfTheLaterCallLandsAfterIt",
            {Result("B", "b")},
            true,
            {"call A", "result A: a", "call B", "result B: b"}},
           {"SecondResultOfACallLandsAfterItsFirst",
            {Result("A", "other")},
            true,
            {"call A", "result A: a", "result A: other", "call B"}},
           {"ResultOfAnUnknownCallIsAppended",
            {Result("Z", "z")},
            true,
            {"call A", "result A: a", "call B", "result Z: z"}},
           {"ErrorWinsOverResult",
            {Result("B", "ignored", "boom")},
            true,
            {"call A", "result A: a", "call B", "result B: boom (error)"}},
           {"UnreadableAndOtherEventsAreSkipped",
            {{.event_type = "tool_result", .payload = "{not json"},
             {.event_type = "tool_result", .payload = R"({"result":"no id"})"},
             {.event_type = "token", .payload = R"({"tool_call_id":"B"})"}},
            false,
            base},
           {"DuplicatesAmongDurableEventsCountOnce",
            {Result("B", "b"), Result("B", "b")},
            true,
            {"call A", "result A: a", "call B", "result B: b"}},
       }) {
    // Built afresh in the loop, so no case sees what an earlier merge did.
    MessageAccumulator acc;
    acc.AddOrUpdateToolCall({.id = "A", .name = "read", .status = "completed"});
    acc.AddToolResult("A", "a", false);
    acc.AddOrUpdateToolCall({.id = "B", .name = "write", .status = "completed"});
    auto [merged, changed] = mergeDurableToolResultsIntoAccumulator(acc, c.events);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(Shape(merged), c.shape) << c.name;
    // The merged accumulator still knows its calls.
    EXPECT_NE(merged.FindToolCall("B"), nullptr) << c.name;
  }
}

TEST(DurableToolResults, ReplayReadsPagesOfFiveHundred) {
  testing::WriterFixture f;
  auto turn = f.StartTurn("c1");
  TurnEventWriter w = f.Writer(turn->id);
  // Exactly one full page of events: after it the replay cannot tell that it has reached the end
  // and must ask once more.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(w.WriteDurableToolResult("call_" + std::to_string(i), "r", ""));
  }
  // Counts the store calls of the replay.
  struct Counting : runtimeevents::DurableEventPort {
    // Borrowed; the adapter has to outlive the port.
    runtimeevents::DurableEventPort* inner;
    int calls = 0;
    base::Result<runtimeevents::AppendDurableEventResult> AppendDurableEvent(
        const base::Context& ctx, const runtimeevents::AppendDurableEvent& e) override {
      return inner->AppendDurableEvent(ctx, e);
    }
    base::Result<std::vector<runtimeevents::DurableEvent>> ReplayThreadEvents(
        const base::Context& ctx, const runtimeevents::ReplayThreadQuery& q) override {
      ++calls;
      // Checked on every call, so the second, empty page must ask for the full limit as well.
      EXPECT_EQ(q.limit, 500);
      return inner->ReplayThreadEvents(ctx, q);
    }
  };
  storage::RuntimeEventRepository repo(f.rt.db(), f.rt.rdb());
  auto adapter = runtimestate::NewRuntimeEventStorageAdapterWithOptions(repo, 0, 0, {}, {});
  Counting port;
  port.inner = &adapter;
  auto events =
      replayDurableTurnEvents(base::Context::Background(), f.runtime_turns.get(), &port, turn->id);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), 500u);
  EXPECT_EQ(port.calls, 2);  // a full page, then an empty one
  // 500 events in a row span 499 steps, so a first sequence number of 1 would mean a last one of
  // 500.
  EXPECT_EQ(events->front().turn_seq + 499, events->back().turn_seq);

  // No stored turn: nothing, and no error.
  auto none = replayDurableTurnEvents(base::Context::Background(), f.runtime_turns.get(), &port,
                                      "turn_unknown");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::api
