/*
 * Checks the scheduler's defaults, its registry and factories, and its shutdown, with no stores or
 * collaborators supplied. Runners are built from partly filled options, so the tests also show
 * that a runner accepts null stores. The executor stub exists just to give the registry distinct
 * objects to hold.
 */
#include "control/scheduler/scheduler.h"

#include <gtest/gtest.h>

namespace velmora::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerRunner, Defaults) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds ttl, heartbeat;
    // Each row gives the two inputs, then the two values expected after defaulting. The heartbeat
    // depends on the TTL after its own default, so "negative" expects half of 300 s.
    std::chrono::nanoseconds want_ttl, want_heartbeat;
  } cases[] = {
      {"both zero", 0s, 0s, 300s, 150s},
      {"ttl 10 s", 10s, 0s, 10s, 5s},
      {"negative", -5s, -1s, 300s, 150s},
      {"explicit", 60s, 7s, 60s, 7s},
      {"one nanosecond ttl: half is zero", 1ns, 0s, 1ns, 150s},
  };
  for (const auto& c : cases) {
    auto r = NewRunner({.lease_owner = "  velmora-server-local ",
                        .lease_ttl = c.ttl,
                        .heartbeat_interval = c.heartbeat});
    EXPECT_EQ(r->lease_ttl(), c.want_ttl) << c.name;
    EXPECT_EQ(r->heartbeat_interval(), c.want_heartbeat) << c.name;
    EXPECT_EQ(r->lease_owner(), "velmora-server-local");
  }
  auto r = NewRunner({});
  // Searching backwards from position 0 can match nowhere but at the start, so a result of 0 means
  // the id begins with the prefix.
  EXPECT_EQ(r->NewRunID().rfind("task_run_", 0), 0u);
  EXPECT_EQ(r->NewEventID().rfind("task_evt_", 0), 0u);
  EXPECT_EQ(r->NewLeaseID().rfind("task_lease_", 0), 0u);
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(r->NewLeaseID().size(), std::string("task_lease_").size() + 36);
}

struct NoopExecutor : Executor {
  base::Result<ExecutionResult> Execute(const base::Context&, const TaskRun&) override {
    return ExecutionResult{"{}"};
  }
};

TEST(SchedulerRunner, Register) {
  ExecutorRegistry reg;
  auto first = std::make_shared<NoopExecutor>();
  auto second = std::make_shared<NoopExecutor>();
  EXPECT_EQ(reg.Register("  ", first).error().message(), "task executor invalid");
  EXPECT_TRUE(base::Is(reg.Register("t", nullptr).error(), ErrTaskExecutorInvalid));
  // The padded and the plain spelling must land on one key; the pointer comparison below then
  // shows that the second executor replaced the first.
  ASSERT_TRUE(reg.Register(" workspace.cleanup.compact_messages ", first));
  ASSERT_TRUE(reg.Register("workspace.cleanup.compact_messages", second));
  EXPECT_EQ(reg.Lookup("workspace.cleanup.compact_messages"), second);
  EXPECT_EQ(reg.Lookup("other"), nullptr);

  auto p = NewProjectionExecutor(" workspace.cleanup.expire_runtime_events ",
                                 " workspace.cleanup.expire_runtime_events.completed\n", nullptr,
                                 nullptr, nullptr);
  EXPECT_EQ(p->task_type(), "workspace.cleanup.expire_runtime_events");
  EXPECT_EQ(p->event_type(), "workspace.cleanup.expire_runtime_events.completed");
  EXPECT_FALSE(p->Execute(base::Context::Background(), {}));  // not wired: refused, no crash

  auto a = NewAgentRunStartExecutor(nullptr, nullptr, nullptr);
  EXPECT_EQ(a->system_actor(), "scheduler");
  EXPECT_EQ(a->NewAutomationRunID().rfind("automation_run_", 0), 0u);
  EXPECT_EQ(a->NewInboxItemID().rfind("inbox_", 0), 0u);
  // Ten characters of date, the T, eight of time and the Z make 20, so fractions of a second or a
  // numeric offset would fail here.
  EXPECT_EQ(a->Now().size(), 20u);  // 2025-01-31T12:00:00Z
  EXPECT_EQ(a->Now().back(), 'Z');
  EXPECT_EQ(
      NewAgentRunStartExecutor(nullptr, nullptr, nullptr, {}, {}, {}, " ops ")->system_actor(),
      "ops");
}

TEST(SchedulerRunner, ShutdownIsOrderlyAndRepeatable) {
  auto r = NewRunner({});
  EXPECT_FALSE(r->Closed());
  EXPECT_FALSE(r->ShutdownContext().Done());
  ASSERT_TRUE(r->Shutdown(base::Context::Background()));  // a context that never ends
  EXPECT_TRUE(r->Closed());
  EXPECT_TRUE(r->ShutdownContext().Done());
  // Shuts down a second time with a context cancelled beforehand, which shows that idleness wins
  // over an ended context.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(r->Shutdown(ctx));  // nothing in flight: done before the context matters
}

}  // namespace
}  // namespace velmora::scheduler
