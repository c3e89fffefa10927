// The remote provider and the router over scripted runner connections and a
// fake target resolver that stands in for the execution plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "execprovider/remote.h"
#include "execprovider/router.h"
#include "execprovider/testing.h"

namespace velmora::execprovider {
namespace {

namespace rp = runnerproto;
using testing::ResolveOnly;
using testing::ScriptedConn;

const base::Context kRouterCtx = base::Context::Background();

// The execution plane's answer, and every question it was asked.
class FakeTargets : public RemoteTargetResolver {
 public:
  base::Result<ExecutionTarget> ResolveExecutionTarget(const base::Context&,
                                                       const ExecutionTarget& target) override {
    asked.push_back(target);
    if (error) return base::Fail(*error);
    if (by_environment.contains(target.environment_id))
      return by_environment[target.environment_id];
    return answer;
  }
  ExecutionTarget answer;
  std::map<std::string, ExecutionTarget> by_environment;
  std::optional<base::Error> error;
  std::vector<ExecutionTarget> asked;
};

ExecutionTarget Ready() {
  return {.account_id = "acc_1",
          .runner_id = "sandbox-1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .environment_id = "env_1",
          .session_id = "",
          .chat_id = "",
          .workdir = "/home/user/repo"};
}

ExecutionTarget Requested() {
  return {.account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .session_id = "ses_req",
          .chat_id = "chat_req"};
}

struct Plane {
  Plane() {
    targets->answer = Ready();
    ExecutionTarget second = Ready();
    second.runner_id = "sandbox-2";
    second.environment_id = "env_2";
    second.workdir = "/srv/two";
    targets->by_environment["env_2"] = second;
    remote = std::make_shared<Remote>(
        std::make_shared<Local>(ResolveOnly({{"sandbox-1", sandbox1}, {"sandbox-2", sandbox2}})),
        targets);
  }
  std::shared_ptr<ScriptedConn> sandbox1 = std::make_shared<ScriptedConn>();
  std::shared_ptr<ScriptedConn> sandbox2 = std::make_shared<ScriptedConn>();
  std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
  std::shared_ptr<Remote> remote;
};

TEST(RemoteTest, ResolutionTable) {
  struct Case {
    std::string name;
    ExecutionTarget requested;
    std::function<void(ExecutionTarget&)> resolver_gives;  // changes Ready()
    std::string error;                                     // "" when it resolves
    bool asks_resolver = true;
  };
  auto keep = [](ExecutionTarget&) {};
  auto req = [](std::function<void(ExecutionTarget&)> f) {
    ExecutionTarget t = Requested();
    f(t);
    return t;
  };
  const std::string kRequired = "remote execution target scope required";
  const std::string kNotReady = "remote execution runner is not ready";
  const std::string kMismatch =
      "remote execution target scope mismatch: resolved target does not match requested scope";
  std::vector<Case> cases = {
      {"account and workspace but neither project nor environment",
       req([](auto& t) { t.workspace_project_id = ""; }), keep, kRequired, false},
      {"no account", req([](auto& t) { t.account_id = ""; }), keep, kRequired, false},
      {"no workspace", req([](auto& t) { t.workspace_id = ""; }), keep, kRequired, false},
      {"blank ids are not empty", req([](auto& t) { t.workspace_project_id = " "; }), keep,
       kMismatch},
      {"environment without project", req([](auto& t) {
         t.workspace_project_id = "";
         t.environment_id = "env_1";
       }),
       keep, ""},
      {"runner id local", Requested(), [](auto& t) { t.runner_id = "local"; }, kNotReady},
      {"no runner id", Requested(), [](auto& t) { t.runner_id = ""; }, kNotReady},
      {"no workdir", Requested(), [](auto& t) { t.workdir = ""; }, kNotReady},
      {"no environment", Requested(), [](auto& t) { t.environment_id = ""; }, kNotReady},
      {"no project", Requested(), [](auto& t) { t.workspace_project_id = ""; }, kNotReady},
      {"another workspace", Requested(), [](auto& t) { t.workspace_id = "ws_2"; }, kMismatch},
      {"requested account with a trailing blank", req([](auto& t) { t.account_id = "acc_1 "; }),
       keep, kMismatch},
      {"a request without project takes the resolver's", req([](auto& t) {
         t.workspace_project_id = "";
         t.environment_id = "env_1";
       }),
       [](auto& t) { t.workspace_project_id = "wp_other"; }, ""},
      {"requested environment resolves to another",
       req([](auto& t) { t.environment_id = "env_9"; }), keep, kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plane p;
    c.resolver_gives(p.targets->answer);
    auto r = p.remote->ResolveExecutionTarget(kRouterCtx, c.requested);
    EXPECT_EQ(p.targets->asked.size(), c.asks_resolver ? 1u : 0u);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->runner_id, "sandbox-1");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(base::Is(r.error(), ErrRemoteTargetScopeMismatch), c.error == kMismatch);
    EXPECT_EQ(base::Is(r.error(), ErrRemoteRunnerNotReady), c.error == kNotReady);
  }

  // The requested chat and session fill the resolved target's gaps only.
  Plane p;
  auto filled = p.remote->ResolveExecutionTarget(kRouterCtx, Requested());
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->chat_id, "chat_req");
  EXPECT_EQ(filled->session_id, "ses_req");
  p.targets->answer.chat_id = "chat_own";
  p.targets->answer.session_id = "ses_own";
  EXPECT_EQ(p.remote->ResolveExecutionTarget(kRouterCtx, Requested())->chat_id, "chat_own");
  EXPECT_EQ(p.remote->ResolveExecutionTarget(kRouterCtx, Requested())->session_id, "ses_own");
  // The whole requested target reaches the resolver.
  EXPECT_EQ(p.targets->asked.back(), Requested());

  // The execution plane's own error, unchanged.
  p.targets->error = base::Error::New("environment env_1 is stopped");
  EXPECT_EQ(p.remote->ResolveExecutionTarget(kRouterCtx, Requested()).error().message(),
            "environment env_1 is stopped");
}

TEST(RemoteTest, DelegatesWithTheResolvedTargetAndItsOverwrites) {
  Plane p;
  rp::DispatchTurn turn{.turn_id = "turn_1",
                        .chat_id = "chat_req",
                        .workspace_id = "ws_other",
                        .account_id = "acc_other",
                        .working_dir = "/elsewhere",
                        .provider_family = "acp"};
  auto queue = p.remote->DispatchTurn(kRouterCtx, Requested(), turn);
  ASSERT_TRUE(queue);
  ASSERT_EQ(p.sandbox1->sent.size(), 1u);
  const auto& sent = std::get<rp::DispatchTurn>(p.sandbox1->sent[0]);
  EXPECT_EQ(sent.account_id, "acc_1");
  EXPECT_EQ(sent.workspace_id, "ws_1");
  EXPECT_EQ(sent.working_dir, "/home/user/repo");
  EXPECT_EQ(sent.scope.runner_id, "sandbox-1");
  EXPECT_EQ(sent.scope.environment_id, "env_1");
  EXPECT_EQ(sent.project.workdir_hint, "/home/user/repo");
  EXPECT_EQ(sent.project.path_mode, "project_root");

  ASSERT_TRUE(
      p.remote->DiscoverProject(kRouterCtx, Requested(), {.path = "/etc", .origin_path = "/"}));
  EXPECT_EQ(p.sandbox1->calls.back().params["path"], "/home/user/repo");
  EXPECT_EQ(p.sandbox1->calls.back().params["origin_path"], "/home/user/repo");

  ASSERT_TRUE(p.remote->ConnectACPSession(kRouterCtx, Requested(), {}));
  EXPECT_EQ(p.sandbox1->calls.back().params["chat_id"], "chat_req");
  ASSERT_TRUE(p.remote->StopACPProcess(kRouterCtx, Requested(), {.chat_id = "chat_mine"}));
  EXPECT_EQ(p.sandbox1->calls.back().params["chat_id"], "chat_mine");

  // Another environment resolves to another sandbox runner.
  ExecutionTarget second = Requested();
  second.environment_id = "env_2";
  second.workspace_project_id = "";
  ASSERT_TRUE(p.remote->GitStatus(kRouterCtx, second, {}));
  ASSERT_EQ(p.sandbox2->calls.size(), 1u);
  EXPECT_EQ(p.sandbox2->calls[0].params["project"]["workdir_hint"], "/srv/two");

  // Nothing is cached: each terminal input resolves again.
  size_t asked = p.targets->asked.size();
  ASSERT_TRUE(p.remote->TerminalInput(kRouterCtx, Requested(), {}));
  ASSERT_TRUE(p.remote->TerminalInput(kRouterCtx, Requested(), {}));
  EXPECT_EQ(p.targets->asked.size(), asked + 2);
}

TEST(RemoteTest, WithoutAResolverEveryOperationIsNotReady) {
  auto conn = std::make_shared<ScriptedConn>();
  Remote remote(std::make_shared<Local>(ResolveOnly({{"sandbox-1", conn}})), nullptr);
  std::vector<std::function<base::Status()>> calls = {
      [&] { return remote.Cancel(kRouterCtx, Requested(), "t"); },
      [&] {
        auto r = remote.DispatchTurn(kRouterCtx, Requested(), {.turn_id = "t"});
        return r ? base::Ok() : base::Fail(r.error());
      },
      [&] {
        auto r = remote.GetACPSessionState(kRouterCtx, Requested(), "c");
        return r ? base::Ok() : base::Fail(r.error());
      },
      [&] { return remote.TerminalResize(kRouterCtx, Requested(), {}); },
      [&] {
        auto r = remote.FSRead(kRouterCtx, Requested(), {});
        return r ? base::Ok() : base::Fail(r.error());
      },
  };
  for (auto& call : calls) {
    auto st = call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remote execution runner is not ready");
  }
  EXPECT_TRUE(conn->calls.empty());
  EXPECT_TRUE(conn->events.empty());
}

TEST(RouterTest, RemoteOrLocalTable) {
  struct Case {
    ExecutionTarget target;
    bool remote;
  };
  for (const Case& c : {
           Case{{.runner_id = "local", .environment_id = "env"}, true},
           Case{{.runner_id = "local", .workspace_id = "w"}, false},
           Case{{.account_id = "a",
           .runner_id = "local",
           .workspace_id = "w",
           .workspace_project_id = "p"},
                false},
           Case{{.runner_id = "Local"}, true},
           Case{{.runner_id = "sandbox"}, true},
           Case{{.account_id = "a", .workspace_id = "w", .workspace_project_id = "p"}, true},
           Case{{.account_id = "a", .workspace_id = "w"}, false},
           Case{{}, false},
       }) {
    SCOPED_TRACE(c.target.runner_id + "/" + c.target.environment_id + "/" +
                 c.target.workspace_project_id);
    EXPECT_EQ(ShouldUseRemoteExecution(c.target), c.remote);
  }
}

TEST(RouterTest, ForwardsUnchangedToTheChosenProvider) {
  Plane p;
  auto local_conn = std::make_shared<ScriptedConn>();
  auto local = std::make_shared<Local>(ResolveOnly({{"local", local_conn}}));
  ExecutionProviderRouter router(ExecutionProviderPortsOf(local),
                                 ExecutionProviderPortsOf(p.remote));
  EXPECT_EQ(&router.ForTarget({}), local.get());
  EXPECT_EQ(&router.ForTarget(Requested()), p.remote.get());

  ASSERT_TRUE(router.DispatchTurn(kRouterCtx, {.session_id = "s"}, {.turn_id = "t_local"}));
  ASSERT_TRUE(router.DispatchTurn(kRouterCtx, Requested(), {.turn_id = "t_remote"}));
  EXPECT_EQ(local_conn->sent.size(), 1u);
  EXPECT_EQ(p.sandbox1->sent.size(), 1u);

  // A remote-bound target without account reaches the remote provider,
  // which refuses it.
  auto refused = router.GetACPSessionState(kRouterCtx, {.runner_id = "sandbox-1"}, "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote execution target scope required");

  // Without a remote provider nothing is sent for a remote-bound target.
  ExecutionProviderRouter local_only(ExecutionProviderPortsOf(local), {});
  auto none = local_only.DispatchTurn(kRouterCtx, Requested(), {.turn_id = "t"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "remote execution runner is not ready");
  EXPECT_EQ(local_only.Cancel(kRouterCtx, Requested(), "t").error().message(),
            "remote execution runner is not ready");
  EXPECT_EQ(local_only.SetACPRuntimeConfig(kRouterCtx, Requested(), {}).error().message(),
            "remote execution runner is not ready");
  EXPECT_EQ(local_conn->sent.size(), 1u);
}

TEST(RouterTest, ReleasesAGivenUpDeliveryOnTheRunnerThatHasIt) {
  Plane p;
  auto local_conn = std::make_shared<ScriptedConn>();
  auto local = std::make_shared<Local>(ResolveOnly({{"local", local_conn}}));
  ExecutionProviderRouter router(ExecutionProviderPortsOf(local),
                                 ExecutionProviderPortsOf(p.remote));
  auto lq = router.DispatchTurn(kRouterCtx, {}, {.turn_id = "t_local"});
  auto rq = router.DispatchTurn(kRouterCtx, Requested(), {.turn_id = "t_remote"});
  ASSERT_TRUE(lq && rq);
  router.ReleaseTurnDelivery({}, "t_local");
  router.ReleaseTurnDelivery(Requested(), "t_remote");
  EXPECT_TRUE((*lq)->Closed());
  EXPECT_TRUE((*rq)->Closed());
  EXPECT_EQ(local_conn->events.back(), "unregister t_local");
  EXPECT_EQ(p.sandbox1->events.back(), "unregister t_remote");
  // Nothing to release is no failure.
  router.ReleaseTurnDelivery({}, "t_unknown");
}

// A decorator as a composition may put around a provider (counting,
// tracing): by its type only an ExecutionProvider, whatever it wraps.
class CountingWrapper : public testing::TurnOnlyProvider {
 public:
  explicit CountingWrapper(std::shared_ptr<ExecutionProvider> inner) : inner_(std::move(inner)) {}
  base::Status Cancel(const base::Context& ctx, const ExecutionTarget& target,
                      std::string_view turn_id) override {
    ++calls;
    return inner_->Cancel(ctx, target, turn_id);
  }
  base::Result<std::shared_ptr<TurnMessageQueue>> DispatchTurn(
      const base::Context& ctx, const ExecutionTarget& target,
      const rp::DispatchTurn& turn) override {
    ++calls;
    return inner_->DispatchTurn(ctx, target, turn);
  }
  int calls = 0;

 private:
  std::shared_ptr<ExecutionProvider> inner_;
};

// Steering and the delivery release of a wrapped side follow its ports: the
// ones of the wrapped provider still reach it, and a side given none has
// neither, on either side of the router.
TEST(RouterTest, AWrappedProviderKeepsTheAbilitiesOfItsPorts) {
  const rp::TurnSteerRequest req{.chat_id = "c1",
                                 .turn_id = "turn_1",
                                 .process_id = "p1",
                                 .attempt_id = "a1",
                                 .prompt = "more"};
  const Json receipt = {{"chat_id", "c1"},
                        {"turn_id", "turn_1"},
                        {"process_id", "p1"},
                        {"attempt_id", "a1"},
                        {"outcome", "injected"}};
  struct Case {
    std::string name;
    bool remote;      // the wrapped side
    bool with_ports;  // the wrapped provider's ports kept beside the wrapper
    std::string outcome, reason;
  };
  for (const Case& c : {
           Case{"local, its ports kept", false, true, "injected", ""},
           Case{"local, the wrapper alone", false, false, "not_consumed", "steering_unavailable"},
           Case{"remote, its ports kept", true, true, "injected", ""},
           Case{"remote, the wrapper alone", true, false, "not_consumed", "steering_unavailable"},
       }) {
    SCOPED_TRACE(c.name);
    Plane p;
    p.sandbox1->replies["turn/steer"] = receipt;
    auto local_conn = std::make_shared<ScriptedConn>();
    local_conn->replies["turn/steer"] = receipt;
    auto local = std::make_shared<Local>(ResolveOnly({{"local", local_conn}}));

    ExecutionProviderPorts wrapped =
        c.remote ? ExecutionProviderPortsOf(p.remote) : ExecutionProviderPortsOf(local);
    auto wrapper = std::make_shared<CountingWrapper>(wrapped.provider);
    wrapped.provider = wrapper;
    if (!c.with_ports) wrapped = {.provider = wrapper};
    ExecutionProviderRouter router(c.remote ? ExecutionProviderPortsOf(local) : wrapped,
                                   c.remote ? wrapped : ExecutionProviderPortsOf(p.remote));
    const ExecutionTarget target = c.remote ? Requested() : ExecutionTarget{};
    const auto& conn = c.remote ? p.sandbox1 : local_conn;

    auto queue = router.DispatchTurn(kRouterCtx, target, {.turn_id = "t"});
    ASSERT_TRUE(queue) << queue.error().message();
    EXPECT_EQ(wrapper->calls, 1);

    TurnSteerResult r = router.SteerTurn(kRouterCtx, target, req);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.receipt.outcome, c.outcome);
    EXPECT_EQ(r.receipt.reason, c.reason);
    size_t steers = 0;
    for (const auto& call : conn->calls) steers += call.method == "turn/steer" ? 1 : 0;
    EXPECT_EQ(steers, c.with_ports ? 1u : 0u);

    router.ReleaseTurnDelivery(target, "t");
    EXPECT_EQ((*queue)->Closed(), c.with_ports);
  }
}

TEST(SteeringTest, RemoteAndRouterReceipts) {
  const rp::TurnSteerRequest req{.chat_id = "c1",
                                 .turn_id = "turn_1",
                                 .process_id = "p1",
                                 .attempt_id = "a1",
                                 .prompt = "more"};
  Plane p;
  Json receipt = {{"chat_id", "c1"},
                  {"turn_id", "turn_1"},
                  {"process_id", "p1"},
                  {"attempt_id", "a1"},
                  {"outcome", "injected"}};
  p.sandbox1->replies["turn/steer"] = receipt;
  auto local_conn = std::make_shared<ScriptedConn>();
  local_conn->replies["turn/steer"] = receipt;
  auto local = std::make_shared<Local>(ResolveOnly({{"local", local_conn}}));

  struct Case {
    std::string name;
    std::function<TurnSteerResult()> steer;
    std::string outcome, reason, error;
  };
  ExecutionProviderRouter router(ExecutionProviderPortsOf(local),
                                 ExecutionProviderPortsOf(p.remote));
  ExecutionProviderRouter local_only(ExecutionProviderPortsOf(local), {});
  ExecutionTarget unscoped{.runner_id = "sandbox-1"};
  std::vector<Case> cases = {
      {"remote, resolved", [&] { return p.remote->SteerTurn(kRouterCtx, Requested(), req); },
       "injected", "", ""},
      {"remote, unresolved", [&] { return p.remote->SteerTurn(kRouterCtx, unscoped, req); },
       "not_consumed", "target_unavailable", "remote execution target scope required"},
      {"router to local", [&] { return router.SteerTurn(kRouterCtx, {}, req); }, "injected", "",
       ""},
      {"router to remote", [&] { return router.SteerTurn(kRouterCtx, Requested(), req); },
       "injected", "", ""},
      {"router without remote", [&] { return local_only.SteerTurn(kRouterCtx, Requested(), req); },
       "not_consumed", "steering_unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSteerResult r = c.steer();
    EXPECT_EQ(r.receipt.outcome, c.outcome);
    EXPECT_EQ(r.receipt.reason, c.reason);
    EXPECT_EQ(r.receipt.attempt_id, "a1");
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.error);
  }
  p.targets->answer.runner_id = "local";
  TurnSteerResult not_ready = router.SteerTurn(kRouterCtx, Requested(), req);
  EXPECT_EQ(not_ready.receipt.reason, "target_unavailable");
  EXPECT_EQ(not_ready.status.error().message(), "remote execution runner is not ready");
}

}  // namespace
}  // namespace velmora::execprovider
