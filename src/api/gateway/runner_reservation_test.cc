// A remote runner reconnecting while its old connection is dead but not yet
// cleaned up: only the same sandbox of the same environment, under the
// replacement policy, may take the id over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/gateway/gateway_testing.h"
#include "api/gateway/runner_admission.h"
#include "api/gateway/runner_registry.h"

namespace velmora::api {
namespace {

using namespace gateway_testing;

// The execution plane's verdict, changed by the test between connects.
class ConfigurableVerifier : public RunnerAdmissionVerifier {
 public:
  // Echoes back the runner id it is asked about and ends the lease an hour after the call, so no
  // admission in this test is refused for age. The account, workspace and project ids are
  // constants; only environment, sandbox and policy can differ between connects.
  base::Result<RunnerAdmissionRecord> AuthenticateRunnerAdmission(
      const base::Context&, std::string_view runner_id, std::string_view,
      std::chrono::system_clock::time_point) override {
    // Reading the three settable fields under the lock that Set takes means a connect can't pair a
    // new sandbox with an old policy.
    std::lock_guard l(mu);
    return RunnerAdmissionRecord{.runner_id = std::string(runner_id),
                                 .environment_id = environment,
                                 .account_id = "acc_1",
                                 .workspace_id = "ws_1",
                                 .workspace_project_id = "wp_1",
                                 .sandbox_id = sandbox,
                                 .replacement_policy = policy,
                                 .lease_expires_at = std::chrono::system_clock::now() + 1h};
  }
  void Set(std::string env, std::string sb, std::string pol) {
    std::lock_guard l(mu);
    environment = std::move(env);
    sandbox = std::move(sb);
    policy = std::move(pol);
  }

 private:
  std::mutex mu;
  // The defaults fit the first connect, which runs before any call to Set.
  std::string environment = "env_1", sandbox = "sb_1";
  std::string policy = "replace_disconnected_same_environment";
};

// A callback that holds its connection's cleanup until the test lets go,
// ignoring cancellation: the connection's socket can end while its registry
// entry stays.
class HoldingCallbacks : public RunnerCallbackHandler {
 public:
  // The flag is set under the lock before waiting, so WaitEntered sees it even when it is called
  // later. Waiting gives the lock up, which is what lets Release in. Once released_ is true it
  // stays true, and a later callback passes straight through.
  base::Result<Json> HandleCallback(const base::Context&, std::string_view, const Json&) override {
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return Json::object();
  }
  void WaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kPatience, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

class CountingObserver : public RunnerLifecycleObserver {
 public:
  base::Status RunnerHelloAccepted(const base::Context&, const RunnerHelloAcceptedEvent&) override {
    return base::Ok();
  }
  base::Status RunnerDisconnected(const base::Context&, const RunnerDisconnectedEvent&) override {
    ++disconnects;
    return base::Ok();
  }
  std::atomic<int> disconnects{0};
};

// The three fixed ids equal those the verifier returns, so a query and its admission record can
// differ only in environment or sandbox.
std::vector<std::string> Query(const std::string& env, const std::string& sb) {
  return {"--query", "environment_id=" + env,    "--query", "sandbox_id=" + sb,
          "--query", "account_id=acc_1",         "--query", "workspace_id=ws_1",
          "--query", "workspace_project_id=wp_1"};
}

// Builds the runner's script as JSON text, with the hello step first. `rest` is one or more
// comma-separated steps without outer brackets: `["wait_close"]` gives
// `[["hello",{...}],["wait_close"]]`, while an empty one would leave a trailing comma. The ids are
// pasted in unescaped, so they must not contain quotes.
std::string Hello(const std::string& env, const std::string& sb, const std::string& rest) {
  return R"([["hello",{"environment_id":")" + env + R"(","sandbox_id":")" + sb +
         R"(","connection_kind":"e2b"}],)" + rest + "]";
}

TEST(RunnerReservationTest, DeadEntryIsReplacedOnlyBySameSandboxUnderThePolicy) {
  auto verifier = std::make_shared<ConfigurableVerifier>();
  auto holding = std::make_shared<HoldingCallbacks>();
  auto observer = std::make_shared<CountingObserver>();
  Gateway gw(RunnerRegistryOptions{.authenticator = NewExecutionPlaneRunnerAuthenticator(verifier),
                                   .callbacks = holding,
                                   .lifecycle = observer});

  // The script sends its checkpoint request before closing, so a callback is still in progress
  // when the socket ends. That callback is what keeps the entry in place.
  FakeRunner first(gw.port(), "rr_1",
                   Hello("env_1", "sb_1",
                         R"(["await_notification","turn/cancel"],
                            ["send_raw","{\"jsonrpc\":\"2.0\",\"id\":77,\"method\":\"session/checkpoint\",\"params\":{}}"],
                            ["close"])"),
                   Query("env_1", "sb_1"), "tok");
  auto old_conn = gw.WaitReady("rr_1");
  ASSERT_NE(old_conn, nullptr);
  TellReady(gw, "rr_1");
  holding->WaitEntered();
  first.Finish();
  // The socket is gone; the entry stays until the held callback returns.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !old_conn->IsDisconnected() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // The refusals below are about a dead entry that is still registered. A connection still alive
  // here would exercise a different case.
  ASSERT_TRUE(old_conn->IsDisconnected());

  // The first two rows change one id under the permissive policy, and the last two keep both ids
  // and change the policy, so each refusal has a single cause.
  struct Refusal {
    std::string name, env, sandbox, policy;
  } refusals[] = {
      {"another sandbox", "env_1", "sb_2", "replace_disconnected_same_environment"},
      {"another environment", "env_2", "sb_1", "replace_disconnected_same_environment"},
      {"policy refuses replacement", "env_1", "sb_1", "reject_if_connected"},
      {"no policy", "env_1", "sb_1", ""},
  };
  for (const auto& r : refusals) {
    verifier->Set(r.env, r.sandbox, r.policy);
    // The query uses the same ids as the verifier's record, so the refusal can't come from a
    // mismatch between those two. The script is empty because the answer is expected before any
    // hello.
    FakeRunner again(gw.port(), "rr_1", "[]", Query(r.env, r.sandbox), "tok");
    auto refused = again.Next("refused");
    ASSERT_TRUE(refused.is_object()) << r.name;
    EXPECT_EQ(refused["status"], 409) << r.name;
    EXPECT_EQ(refused["body"], "runner replacement rejected\n") << r.name;
  }

  // The last row left the policy blank, which would have this connect refused as well.
  verifier->Set("env_1", "sb_1", "replace_disconnected_same_environment");
  FakeRunner replacement(gw.port(), "rr_1", Hello("env_1", "sb_1", R"(["wait_close"])"),
                         Query("env_1", "sb_1"), "tok");
  EXPECT_TRUE(replacement.Next("hello_reply").contains("result"));
  auto fresh = gw.WaitReady("rr_1");
  ASSERT_NE(fresh, nullptr);
  // old_conn still owns the first connection, so its address can't have been reused and unequal
  // pointers do mean a new connection.
  EXPECT_NE(fresh, old_conn);

  // The old connection's cleanup finds its entry taken over: it removes
  // nothing and records no disconnect.
  // Its watcher holds the last reference, so the connection is gone once
  // the watcher is done.
  std::weak_ptr<WsConn> old_watch = old_conn;
  // The test's own reference has to go before the polling, or old_watch could never expire.
  old_conn.reset();
  holding->Release();
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !old_watch.expired() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(old_watch.expired());
  // Zero means something only after the old connection has expired; earlier it could just mean
  // that cleanup had not run yet.
  EXPECT_EQ(observer->disconnects, 0);
  auto still = gw.registry->Resolve("rr_1");
  ASSERT_TRUE(still) << still.error().message();
  // Both connections share the id rr_1, so this would fail if the old cleanup removed entries by
  // id alone.
  EXPECT_EQ(*still, fresh);
}

}  // namespace
}  // namespace velmora::api
