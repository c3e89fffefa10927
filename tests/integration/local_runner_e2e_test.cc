// The server's side of the local runner in one process (runner registry,
// supervisor and local provider on a loopback server) with the real
// velmora-runner program as the child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <variant>

#include "api/gateway/gateway_testing.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace rp = runnerproto;
namespace ep = execprovider;

using api::gateway_testing::Gateway;
using api::gateway_testing::kPatience;
using api::gateway_testing::kSecret;
using base::testing::Eventually;
using base::testing::ProcessEnded;

class LocalRunnerE2E : public ::testing::Test {
 protected:
  LocalRunnerE2E()
      : bin_("VELMORA_RUNNER_BIN", (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str()),
        resolve_(gw_.resolve()) {
    supervisor_ = std::make_shared<ep::ChildSupervisor>(
        gw_.url(), resolve_,
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = log::Logger(gw_.capture)});
    local_ = std::make_shared<ep::Local>(resolve_, supervisor_);
  }
  ~LocalRunnerE2E() override { supervisor_->Shutdown(); }

  std::vector<log::Record> Named(std::string_view message) const { return gw_.Named(message); }
  std::vector<pid_t> Spawned() const {
    std::vector<pid_t> out;
    for (const auto& r : Named("execprovider: spawned runner child")) {
      out.push_back(static_cast<pid_t>(log::testing::Attr(r, "runner_pid")->int64()));
    }
    return out;
  }

  base::testing::ScopedEnv bin_;
  // The runner's record of its child processes goes here, not in the user's cache.
  base::testing::TempDir cache_dir_;
  base::testing::ScopedEnv cache_{"XDG_CACHE_HOME", cache_dir_.File("cache").c_str()};
  Gateway gw_;  // replays a runtime configuration after the hello, as the server does
  ep::ResolveFunc resolve_;
  std::shared_ptr<ep::ChildSupervisor> supervisor_;
  std::shared_ptr<ep::Local> local_;
};

TEST_F(LocalRunnerE2E, FirstEnsureStartsTheRunnerAndItTurnsReady) {
  EXPECT_TRUE(Spawned().empty());  // nothing before the first operation
  ASSERT_TRUE(supervisor_->Ensure(base::Context::Background()));
  auto conn = gw_.registry->Resolve("local");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->hello().runner_id, "local");
  EXPECT_EQ(Spawned().size(), 1u);
  EXPECT_EQ(Named("runner endpoint: runner ready").size(), 1u);

  // The runner's own receipt comes back through the provider: its agent
  // executor knows no such turn.
  rp::TurnSteerRequest req{.chat_id = "chat_1",
                           .turn_id = "turn_1",
                           .process_id = "proc_1",
                           .attempt_id = "att_1",
                           .prompt = "also update the README"};
  ep::TurnSteerResult steer = local_->SteerTurn(base::Context::Background(), {}, req);
  ASSERT_TRUE(steer.status) << steer.status.error().message();
  EXPECT_EQ(steer.receipt, rp::SteeringReceipt(req, "not_consumed", "execution_mismatch"));
}

// The local runner carries out agent turns; one without a prompt ends with
// exactly one failed lifecycle.
TEST_F(LocalRunnerE2E, AnAgentTurnWithoutAPromptFailsOnce) {
  rp::DispatchTurn turn{.turn_id = "turn_acp",
                        .chat_id = "chat_1",
                        .workspace_id = "ws_1",
                        .provider = "claude-code",
                        .provider_family = "acp"};
  auto queue = local_->DispatchTurn(base::Context::Background(), {}, turn);
  ASSERT_TRUE(queue) << queue.error().message();
  std::vector<rp::Message> got;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  while (auto m = (*queue)->Receive(ctx)) got.push_back(std::move(*m));
  cancel();
  EXPECT_TRUE((*queue)->Closed());
  ASSERT_EQ(got.size(), 1u);
  const auto* lifecycle = std::get_if<rp::TurnLifecycle>(&got[0]);
  ASSERT_NE(lifecycle, nullptr);
  EXPECT_EQ(lifecycle->turn_id, "turn_acp");
  EXPECT_EQ(lifecycle->status, "failed");
  EXPECT_EQ(lifecycle->error, "acpexec: dispatch has no user message to prompt");
}

TEST_F(LocalRunnerE2E, AKilledRunnerIsReplacedAndShutdownLeavesNothing) {
  ASSERT_TRUE(supervisor_->Ensure(base::Context::Background()));
  auto first = gw_.registry->Resolve("local");
  ASSERT_TRUE(first);
  pid_t pid = Spawned().at(0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  ASSERT_TRUE(Eventually([&] {
    auto c = gw_.registry->Resolve("local");
    return Spawned().size() == 2 && c && c->get() != first->get();
  }));
  auto exited = Named("execprovider: runner child exited; sweeping orphans then restarting");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(log::testing::Attr(exited[0], "error")->string(), "signal: killed");
  auto spawned = Named("execprovider: spawned runner child");
  auto gap = spawned[1].time - exited[0].time;
  EXPECT_GE(gap, 480ms);  // the restart delay
  EXPECT_LT(gap, 5s);
  EXPECT_TRUE(ProcessEnded(pid));

  pid_t second = Spawned().at(1);
  supervisor_->Shutdown();
  EXPECT_TRUE(ProcessEnded(second));
  // Nothing of its group is left either.
  errno = 0;
  EXPECT_EQ(::kill(-second, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(Named("execprovider: runner child stopped").size(), 1u);
  auto after = local_->GitStatus(base::Context::Background(), {}, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "execprovider: ensure runner: execprovider: supervisor shut down");
}

// The server's supervisor replaces a runner killed with SIGKILL, and the
// replacement ends what the killed one left running; the supervisor's
// shutdown ends what the replacement started.
TEST_F(LocalRunnerE2E, WhatAKilledRunnerLeftEndsWithItsReplacement) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv cache("XDG_CACHE_HOME", dir.File("cache").c_str());
  ASSERT_TRUE(supervisor_->Ensure(base::Context::Background()));
  auto first = gw_.registry->Resolve("local");
  ASSERT_TRUE(first);
  // A command whose background job is orphaned as soon as its shell exits.
  auto runJob = [&](const std::string& seconds) -> pid_t {
    rp::ExecutionScope scope{.workspace_id = "ws_1", .chat_id = "chat_1"};
    ep::CompleteScopeForTarget(scope, {});  // as the provider sends it
    rp::CommandRunRequest req{
        .scope = scope,
        .project = {.workdir_hint = dir.path()},
        .lease = rp::CapabilityLease{.lease_id = "lease_1",
                                     .capabilities = std::vector<std::string>{"command.run"},
                                     .scope = scope,
                                     .expires_at = base::TimePoint(
                                         std::chrono::system_clock::now() + std::chrono::hours(1))},
        .command = "sleep " + seconds + " >/dev/null 2>&1 & echo $!"};
    auto r = local_->CommandRun(base::Context::Background(), {}, req);
    if (!r || !r->operation_result.ok) {
      ADD_FAILURE() << (r ? r->operation_result.error : r.error().message());
      return 0;
    }
    return std::stoi(r->stdout_text);
  };
  const pid_t job = runJob("300");
  ASSERT_GT(job, 0);

  ASSERT_EQ(::kill(Spawned().at(0), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    auto c = gw_.registry->Resolve("local");
    return Spawned().size() == 2 && c && c->get() != first->get();
  }));
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(job); }));

  const pid_t later = runJob("301");
  ASSERT_GT(later, 0);
  supervisor_->Shutdown();
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(later); }));
}

}  // namespace
}  // namespace velmora
