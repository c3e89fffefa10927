/*
 * Checks which recorder failures the lifecycle observer hides and which it passes on. A fake
 * recorder stores its arguments and answers with a failure the test sets, and each case sends both
 * events through one observer. A second observer without a recorder shows that both events then
 * succeed.
 */
#include "api/gateway/runner_lifecycle_observer.h"

#include <gtest/gtest.h>

#include <optional>

#include "api/store/errors.h"
#include "executionplane/records.h"

namespace velmora::api {
namespace {

class FakeRecorder : public RunnerInstanceRecorder {
 public:
  base::Status MarkRunnerHelloAccepted(const base::Context&, std::string_view runner_id,
                                       const std::vector<std::string>& caps,
                                       std::chrono::system_clock::time_point) override {
    // The arguments are stored before the answer is chosen, so they are recorded even when the
    // call fails.
    hello_runner = std::string(runner_id);
    hello_caps = caps;
    return failure ? base::Status(base::Fail(*failure)) : base::Ok();
  }
  base::Status MarkRunnerDisconnected(const base::Context&, std::string_view id) override {
    disconnected = std::string(id);
    return failure ? base::Status(base::Fail(*failure)) : base::Ok();
  }
  // Empty means success; otherwise both methods answer with this error.
  std::optional<base::Error> failure;
  std::string hello_runner, disconnected;
  std::vector<std::string> hello_caps;
};

TEST(RunnerLifecycleObserverTest, NotFoundIsSuccessOtherFailuresAreNot) {
  auto recorder = std::make_shared<FakeRecorder>();
  auto observer = NewExecutionPlaneRunnerLifecycleObserver(recorder);
  const auto ctx = base::Context::Background();
  const RunnerHelloAcceptedEvent hello{
      .runner_id = "local", .environment_id = "env", .accepted_capabilities = {"fs.read"}};
  struct Case {
    std::optional<base::Error> failure;
    bool ok;
  } cases[] = {
      {std::nullopt, true},
      {base::Wrap(api::ErrNotFound, "execution environment"), true},
      // What the repository answers for the local child, which has no row.
      {executionplane::ErrEnvironmentNotFound, true},
      {base::Wrap(executionplane::ErrEnvironmentNotFound, "executionplane"), true},
      // Only the value itself counts, not a look-alike text.
      {base::Error::New("execution environment not found"), false},
      {base::Error::New("database is locked"), false},
  };
  for (const auto& c : cases) {
    // The observer shares this recorder, so changing the field here affects its next calls.
    recorder->failure = c.failure;
    EXPECT_EQ(observer->RunnerHelloAccepted(ctx, hello).has_value(), c.ok);
    EXPECT_EQ(observer->RunnerDisconnected(ctx, {.runner_id = "local"}).has_value(), c.ok);
  }
  // These values are overwritten on each call, so they show the last case, a failing one: the
  // event was forwarded all the same.
  EXPECT_EQ(recorder->hello_runner, "local");
  EXPECT_EQ(recorder->hello_caps, std::vector<std::string>{"fs.read"});
  EXPECT_EQ(recorder->disconnected, "local");

  auto without = NewExecutionPlaneRunnerLifecycleObserver(nullptr);
  EXPECT_TRUE(without->RunnerHelloAccepted(ctx, hello));
  EXPECT_TRUE(without->RunnerDisconnected(ctx, {.runner_id = "local"}));
}

}  // namespace
}  // namespace velmora::api
