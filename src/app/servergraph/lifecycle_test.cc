#include "app/servergraph/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/testing.h"
#include "base/task.h"

namespace velmora::servergraph {
namespace {

using ::testing::ElementsAre;

// Records the names of the steps in the order they ran.
struct Trace {
  std::mutex mu;
  std::vector<std::string> ran;
  CleanupFunc Step(std::string name, std::optional<base::Error> fail = std::nullopt) {
    return [this, name, fail](const base::Context&) -> base::Status {
      {
        std::lock_guard l(mu);
        ran.push_back(name);
      }
      if (fail) return base::Fail(*fail);
      return base::Ok();
    };
  }
};

TEST(LifecycleTest, PhasesInOrderThenRegistrationOrderOutOfRangeNeverRun) {
  Trace t;
  Lifecycle lc;
  lc.RegisterCleanup(2, "streams", t.Step("streams"));
  lc.RegisterCleanup(0, "active turns", t.Step("active turns"));
  lc.RegisterCleanup(1, "acp manager", t.Step("acp manager"));
  lc.RegisterCleanup(5, "too late", t.Step("too late"));
  lc.RegisterCleanup(1, "runner supervisor", t.Step("runner supervisor"));
  lc.RegisterCleanup(-1, "too early", t.Step("too early"));
  lc.RegisterCleanup(4, "store", t.Step("store"));
  lc.RegisterCleanup(3, "diagnostics", t.Step("diagnostics"));
  lc.RegisterCleanup(0, "no function", nullptr);
  lc.RegisterCleanup(2, "", t.Step("unnamed"));
  // What will run, in the order it will run; an unnamed step by its place.
  EXPECT_THAT(lc.StepNames(), ElementsAre("active turns", "acp manager", "runner supervisor",
                                          "streams", "phase 2 step 8", "diagnostics", "store"));
  EXPECT_TRUE(lc.Cleanup());
  EXPECT_THAT(t.ran, ElementsAre("active turns", "acp manager", "runner supervisor", "streams",
                                 "unnamed", "diagnostics", "store"));
}

TEST(LifecycleTest, FailuresDoNotStopLaterStepsAndAreJoinedOnePerLine) {
  const base::Error boom = base::Error::New("boom");
  const base::Error bang = base::Error::New("bang");
  Trace t;
  Lifecycle lc;
  lc.RegisterCleanup(0, "active turns", t.Step("active turns", base::Wrap(boom, "close")));
  lc.RegisterCleanup(1, "acp manager", t.Step("acp manager"));
  lc.RegisterCleanup(3, "scheduler", t.Step("scheduler", bang));
  // The fourth registration, unnamed, in phase 2.
  lc.RegisterCleanup(2, "", t.Step("unnamed", base::Error::New("gone")));
  auto s = lc.Cleanup();
  EXPECT_THAT(t.ran, ElementsAre("active turns", "acp manager", "unnamed", "scheduler"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "active turns cleanup: close: boom\n"
            "phase 2 step 3 cleanup: gone\n"
            "scheduler cleanup: bang");
  // The causes stay recognisable through the join.
  EXPECT_TRUE(base::Is(s.error(), boom));
  EXPECT_TRUE(base::Is(s.error(), bang));
}

TEST(LifecycleTest, RunsOnceAndIgnoresRegistrationsFromThenOn) {
  Trace t;
  Lifecycle lc;
  EXPECT_FALSE(lc.RuntimeEnabled());
  lc.EnableRuntime();
  EXPECT_TRUE(lc.RuntimeEnabled());
  // A step that registers another while the cleanup runs: the new one is
  // ignored, and registering from inside a step does not deadlock.
  lc.RegisterCleanup(0, "registers", [&](const base::Context&) {
    lc.RegisterCleanup(4, "registered during close", t.Step("registered during close"));
    return t.Step("registers")(base::Context::Background());
  });
  EXPECT_FALSE(lc.Cleaned());
  EXPECT_TRUE(lc.Cleanup());
  EXPECT_TRUE(lc.Cleaned());
  EXPECT_FALSE(lc.RuntimeEnabled());

  lc.RegisterCleanup(0, "after close", t.Step("after close"));
  lc.EnableRuntime();
  EXPECT_FALSE(lc.RuntimeEnabled());
  EXPECT_TRUE(lc.Cleanup());  // nothing left to do, no error
  EXPECT_THAT(t.ran, ElementsAre("registers"));

  EXPECT_TRUE(Cleaned(nullptr));
  EXPECT_TRUE(Cleaned(&lc));
}

TEST(LifecycleTest, RacingCleanupsRunEachStepOnce) {
  std::atomic<int> runs{0};
  Lifecycle lc;
  for (int i = 0; i < 8; ++i) {
    lc.RegisterCleanup(i % 5, "step", [&](const base::Context&) {
      runs.fetch_add(1);
      return base::Ok();
    });
  }
  {
    base::TaskGroup callers;
    for (int i = 0; i < 4; ++i) {
      callers.Go("cleanup-caller", [&](std::stop_token) { EXPECT_TRUE(lc.Cleanup()); });
    }
  }
  EXPECT_EQ(runs.load(), 8);
}

TEST(LifecycleTest, StepsSeeTheCallersContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  bool saw_done = false;
  Lifecycle lc;
  lc.RegisterCleanup(0, "waits", [&](const base::Context& c) {
    saw_done = c.Done();
    return base::Ok();
  });
  EXPECT_TRUE(lc.Cleanup(&ctx));
  EXPECT_TRUE(saw_done);
}

// A step that never returns cannot hold the shutdown: at the deadline it is
// reported by name and left behind, and the steps after it still run.
TEST(LifecycleTest, StuckStepIsLeftBehindAtTheDeadline) {
  auto cap = std::make_shared<log::testing::CaptureHandler>();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Trace t;
  // The deadline passes while the stuck step waits; the grace of the steps
  // after it is long, so they finish whatever the machine's speed.
  Lifecycle lc({.logger = log::Logger(cap),
                .deadline = std::chrono::milliseconds(20),
                .late_step_grace = std::chrono::hours(1)});
  lc.RegisterCleanup(1, "stuck", [&](const base::Context&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return base::Ok();
  });
  bool late_saw_deadline = false;
  lc.RegisterCleanup(2, "after", [&](const base::Context& c) {
    base::Status err = c.Err();
    late_saw_deadline = !err && base::Is(err.error(), base::ErrDeadlineExceeded);
    return t.Step("after")(c);
  });
  lc.RegisterCleanup(4, "store", t.Step("store"));

  auto s = lc.Cleanup();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stuck cleanup: context deadline exceeded");
  EXPECT_THAT(t.ran, ElementsAre("after", "store"));
  EXPECT_TRUE(late_saw_deadline);
  bool warned = false;
  for (const log::Record& r : cap->Records()) {
    if (r.level != log::Level::kWarn) continue;
    for (const log::Attr& a : r.attrs) warned |= a.key == "step" && a.value.string() == "stuck";
  }
  EXPECT_TRUE(warned);

  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(base::JoinLeftBehindTasks(), 1u);
}

}  // namespace
}  // namespace velmora::servergraph
