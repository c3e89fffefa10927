/*
 * Runs usage events through Aggregator into a repository-backed ledger and reads the stored totals
 * back. SetUp must store run1 first, because the events are booked against it and carry the same
 * account, workspace and chat ids. The tests cover sums and repeats, events that are skipped or
 * rejected, a missing port, the committed-event overload and an error raised by the ledger itself.
 * The fixture database is the state shared by the aggregator, the repository and Summary.
 */
#include "observability/agent_run_usage.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/agent_run_repository.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::observability {
namespace {

using storage::testing::RuntimeFixture;

class AggregatorTest : public ::testing::Test {
 protected:
  // The ids here must stay equal to those in Event(): an event naming another workspace is refused
  // by the ledger, as LedgerErrorsComeBackAsTheyAre shows.
  void SetUp() override {
    storage::AgentRun r;
    r.id = "run1";
    r.account_id = "acc1";
    r.workspace_id = "ws1";
    r.root_chat_id = "c1";
    r.chat_id = "c1";
    r.agent_name = "planner";
    r.agent_kind = "planning";
    r.trigger_kind = "manual";
    r.runtime_kind = "llm";
    r.provider_type = "llm";
    r.provider_name = "anthropic";
    r.model = "claude";
    r.status = "running";
    r.started_by_user_id = "u1";
    r.started_at = RuntimeFixture::kT;
    r.last_activity_at = RuntimeFixture::kT;
    // The row is written through db() and committed, since the repository and Summary() read
    // through other connections that would not see an open transaction.
    auto tx = f_.db()->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto stored = storage::insertAgentRun(ctx_, *tx, r);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(tx->Commit());
  }

  // The "{}" default is enough for a tool_call, which counts as one call by its type alone. The
  // time is filled in because an event with an empty created_at is rejected as invalid.
  static storage::RuntimeEvent Event(std::string id, std::string type, std::string payload = "{}") {
    storage::RuntimeEvent ev;
    ev.id = std::move(id);
    ev.account_id = "acc1";
    ev.workspace_id = "ws1";
    ev.root_chat_id = "c1";
    ev.chat_id = "c1";
    ev.run_id = "run1";
    ev.event_type = std::move(type);
    ev.payload = std::move(payload);
    ev.created_at = "2024-01-01T00:00:05Z";
    return ev;
  }

  // A failed lookup becomes an empty summary, so a run that has no usage row yet reads the same as
  // one with nothing counted.
  storage::AgentRunUsageSummary Summary() {
    auto conn = f_.rdb()->Acquire(ctx_);
    EXPECT_TRUE(conn);
    auto s = storage::agentRunUsageSummaryByRunID(ctx_, *conn, "run1");
    if (!s) return {};
    return *s;
  }

  // Declaration order matters: members are built top to bottom, so f_ must exist before runs_
  // takes its handles, and runs_ before agg_ wraps it as the ledger.
  RuntimeFixture f_;
  base::Context ctx_;
  std::shared_ptr<storage::AgentRunRepository> runs_ =
      std::make_shared<storage::AgentRunRepository>(f_.db(), f_.rdb());
  Aggregator agg_{Ports{NewRepositoryUsageSummaryPort(runs_)}};
};

TEST_F(AggregatorTest, FoldsToolCallsAndCompletedMessagesOncePerEvent) {
  ASSERT_TRUE(agg_.ApplyEvent(ctx_, Event("e1", "tool_call")));
  ASSERT_TRUE(agg_.ApplyEvent(ctx_, Event("e1", "tool_call")));  // counted once
  // Cache reads and writes share one stored figure, 5 + 3 = 8, while reasoning tokens keep their
  // own. The unknown key "other" must not disturb the decoding.
  ASSERT_TRUE(agg_.ApplyEvent(
      ctx_, Event("e2", "message_complete",
                  R"({"detailed_usage":{"input_tokens":100,"output_tokens":20,)"
                  R"("cache_read_tokens":5,"cache_write_tokens":3,"reasoning_tokens":7,)"
                  R"("cost":0.0000015},"tool_call_count":2,"other":"x"})")));
  // A cost of 1.4 millionths folds to 1, the counterpart of e2, whose 1.5 gives 2. With no token
  // fields, the token sums stay as e2 left them.
  ASSERT_TRUE(agg_.ApplyEvent(
      ctx_, Event("e3", "message_complete", R"({"detailed_usage":{"cost":0.0000014}})")));
  // A tool call count is usage by itself, even without a detailed_usage object.
  ASSERT_TRUE(agg_.ApplyEvent(ctx_, Event("e4", "message_complete", R"({"tool_call_count":3})")));
  auto s = Summary();
  // The row id is derived from the run id, which gives a run one summary row that later events add
  // to.
  EXPECT_EQ(s.id, "agent_run_usage_run1");
  EXPECT_EQ(s.input_tokens, 100);
  EXPECT_EQ(s.output_tokens, 20);
  EXPECT_EQ(s.cached_input_tokens, 8);
  EXPECT_EQ(s.reasoning_tokens, 7);
  EXPECT_EQ(s.tool_call_count, 1 + 2 + 3);
  EXPECT_EQ(s.estimated_cost_micros, 2 + 1);  // halves round away from zero
}

// The cases pin the order of the checks as well as their results: event type first, then payload
// and usage, and the ids only once there is something to book.
TEST_F(AggregatorTest, EventsWithoutUsageOrWithBadFigures) {
  struct Case {
    std::string name;
    storage::RuntimeEvent ev;
    std::string error;  // empty: no error and no row written
  };
  // The same trailing space gives two outcomes: the tool_call has usage to book and is rejected,
  // while the message with a zero count is accepted because its ids are never held against it.
  auto padded_run = Event("e5", "tool_call");
  padded_run.run_id = "run1 ";
  auto padded_no_usage = Event("e6", "message_complete", R"({"tool_call_count":0})");
  padded_no_usage.run_id = "run1 ";
  // A run id of spaces means no run, just like an absent one, so both are accepted without
  // counting. Only an id with text and padding around it is an error.
  auto blank_run = Event("e7", "tool_call");
  blank_run.run_id = "  ";
  auto no_run = Event("e8", "tool_call");
  no_run.run_id.reset();
  auto padded_id = Event(" e9", "tool_call");
  auto no_time = Event("e10", "tool_call");
  no_time.created_at = "";
  // The first case has a payload that is not JSON yet expects success, so the type must be looked
  // at before the payload is decoded.
  Case cases[] = {
      {"other type", Event("e1", "message_delta", "not json"), ""},
      {"no usage", Event("e2", "message_complete", R"({"tool_call_count":0})"), ""},
      {"padded run without usage", padded_no_usage, ""},
      {"blank run", blank_run, ""},
      {"no run", no_run, ""},
      {"padded run", padded_run, "agent run usage: invalid event"},
      {"padded event id", padded_id, "agent run usage: invalid event"},
      {"no created at", no_time, "agent run usage: invalid event"},
      {"negative tools", Event("e11", "message_complete", R"({"tool_call_count":-1})"),
       "agent run usage: invalid event"},
      {"negative tokens",
       Event("e12", "message_complete", R"({"detailed_usage":{"output_tokens":-1}})"),
       "agent run usage: invalid event"},
      {"negative cost", Event("e13", "message_complete", R"({"detailed_usage":{"cost":-0.1}})"),
       "agent run usage: invalid event"},
      {"text tokens",
       Event("e14", "message_complete", R"({"detailed_usage":{"input_tokens":"9"}})"),
       "agent run usage: invalid event"},
  };
  // All cases share one ledger and use different event ids, so none can pass merely by being a
  // repeat of an earlier one.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = agg_.ApplyEvent(ctx_, c.ev);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // Callers can tell this error by identity, so matching the text alone would not be enough.
      EXPECT_TRUE(base::Is(st.error(), ErrAgentRunUsageInvalidEvent));
    }
  }
  // Kept out of the table because the decoder's own error comes back here, and its wording is not
  // something this test fixes.
  auto broken = agg_.ApplyEvent(ctx_, Event("e15", "message_complete", "{not json"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), ErrAgentRunUsageInvalidEvent));
  // The tool calls with a blank or absent run returned success above; a total of 0 shows that they
  // were skipped rather than booked to run1.
  EXPECT_EQ(Summary().tool_call_count, 0);
}

TEST_F(AggregatorTest, MissingPortIsReportedOnlyForUsage) {
  // Default Ports hold a null ledger pointer. The empty message still succeeds, so the port may be
  // looked at only after usage has been found.
  Aggregator none{Ports{}};
  EXPECT_TRUE(none.ApplyEvent(ctx_, Event("e1", "message_complete", "{}")));
  auto st = none.ApplyEvent(ctx_, Event("e2", "tool_call"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent run usage: usage summaries port unavailable");
  // A ledger port without a repository says the same.
  Aggregator empty{Ports{NewRepositoryUsageSummaryPort(nullptr)}};
  auto no_repo = empty.ApplyEvent(ctx_, Event("e3", "tool_call"));
  ASSERT_FALSE(no_repo);
  EXPECT_TRUE(base::Is(no_repo.error(), ErrAgentRunUsagePortUnavailable));
}

// The committed event of the turn pipeline is read like the stored row.
TEST_F(AggregatorTest, CommittedTurnEventsFoldLikeStoredRows) {
  // The figures differ from one another so that a swapped field shows up: cached input is 2 + 1 =
  // 3, and a cost of 0.25 is 250000 millionths.
  auto row = Event("e1", "message_complete",
                   R"({"detailed_usage":{"input_tokens":7,"output_tokens":3,)"
                   R"("cache_read_tokens":2,"cache_write_tokens":1,"reasoning_tokens":4,)"
                   R"("cost":0.25},"tool_call_count":2})");
  // The fields are copied from the row, so both overloads are given the same event and must reach
  // the same totals.
  runtimeevents::DurableEvent ev{.id = row.id,
                                 .account_id = row.account_id,
                                 .workspace_id = row.workspace_id,
                                 .root_chat_id = row.root_chat_id,
                                 .chat_id = row.chat_id,
                                 .run_id = "run1",
                                 .event_type = row.event_type,
                                 .payload = row.payload,
                                 .created_at = row.created_at};
  ASSERT_TRUE(agg_.ApplyEvent(ctx_, ev));
  ASSERT_TRUE(agg_.ApplyEvent(ctx_, ev));  // once per event id
  auto s = Summary();
  EXPECT_EQ(s.input_tokens, 7);
  EXPECT_EQ(s.output_tokens, 3);
  EXPECT_EQ(s.cached_input_tokens, 3);
  EXPECT_EQ(s.reasoning_tokens, 4);
  EXPECT_EQ(s.tool_call_count, 2);
  EXPECT_EQ(s.estimated_cost_micros, 250000);
  // Without a run the event is nobody's usage.
  ev.id = "e2";
  // The fresh id is needed: under e1 the event would be ignored as a repeat, and an unchanged
  // total of 7 would say nothing about the blank run.
  ev.run_id = " ";
  ASSERT_TRUE(agg_.ApplyEvent(ctx_, ev));
  EXPECT_EQ(Summary().input_tokens, 7);
}

TEST_F(AggregatorTest, LedgerErrorsComeBackAsTheyAre) {
  // The event is well formed, so it passes the aggregator's own checks and the refusal comes from
  // the ledger, which must not be relabelled as an invalid event.
  auto ev = Event("e1", "tool_call");
  ev.workspace_id = "ws_other";  // the run belongs to ws1
  auto st = agg_.ApplyEvent(ctx_, ev);
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrAgentRunUsageInvalidEvent));
}

}  // namespace
}  // namespace velmora::observability
