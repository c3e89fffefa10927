/*
 * Exercises target selection, operation leases and token minting against in-memory fakes that
 * follow a script and record their calls. The resolution table checks the outcome and also how
 * often the resolver and the resumer were asked, which pins the order of the steps and the single
 * retry. Lease tests run real refresher tasks with a 1 ms period and synchronize through the fake
 * store's condition variable instead of sleeping. Token tests fix the minting clock and verify the
 * result just before and at its expiry.
 */
#include "api/turns/turn_dispatch_target.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "mcptoken/mcptoken.h"

namespace velmora::api {
namespace {

using execprovider::ExecutionTarget;
using namespace std::chrono_literals;

const std::string kSecret(64, 'a');

// A resolver that answers from a script; the intent and binding lookups are
// offered by the subclasses below.
struct FakeResolver : ExecutionTargetResolver {
  // Records the selector before looking at the script, so failed resolutions count too. Answers
  // are used up from the front, and a call beyond the script gets an error, which exposes an
  // unexpected extra resolution.
  base::Result<ExecutionTarget> ResolveTarget(const base::Context&,
                                              const TargetSelector& s) override {
    selectors.push_back(s);
    if (answers.empty()) return base::Fail(base::Error::New("no answer scripted"));
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::vector<base::Result<ExecutionTarget>> answers;
  std::vector<TargetSelector> selectors;
};

// One object plays both resolver and intent lookup, so a table case can script the two together
// and still read the recorded selectors through the FakeResolver base.
struct IntentResolver : FakeResolver, ExecutionTargetIntentResolver {
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, const std::string&) override {
    return intent;
  }
  base::Result<ExecutionTargetIntent> intent = base::Fail(ErrExecutionTargetIntentMissing);
};

struct BindingResolver : FakeResolver, ExecutionEnvironmentBindingResolver {
  base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, const std::string&) override {
    return binding;
  }
  // Defaults to not found, the one lookup error that sends a chat to the local runner instead of
  // failing the turn.
  base::Result<EnvironmentBinding> binding = base::Fail(ErrExecutionEnvironmentNotFound);
};

// A scripted resolver with the lookups it offers, as the composition hands
// them over.
struct Scripted {
  // Kept as the fake's own type so the test can inspect its selectors after the call; the options
  // take it as the plain interface.
  std::shared_ptr<FakeResolver> resolver;
  ExecutionTargetLookups lookups;
};

// Both calls are recorded before success or failure is decided, so the expected counts include
// attempts that fail.
struct FakeResumer : EnvironmentResumer {
  base::Result<EnvironmentInstance> EnsureEnvironmentReadyForChat(
      const base::Context&, const ResumeEnvironmentRequest& r) override {
    ensured.push_back(r);
    if (!ensure_ok) return base::Fail(base::Error::New("ensure failed"));
    return EnvironmentInstance{.id = r.environment_id};
  }
  base::Result<EnvironmentInstance> ResumeEnvironmentForChat(
      const base::Context&, const ResumeEnvironmentRequest& r) override {
    resumed.push_back(r);
    if (!resume_ok) return base::Fail(base::Error::New("resume failed"));
    return EnvironmentInstance{.id = r.environment_id};
  }
  bool ensure_ok = true;
  bool resume_ok = true;
  std::vector<ResumeEnvironmentRequest> ensured, resumed;
};

// Matches the project and session in Remote() and Intent(); a case that wants a mismatch changes
// one side.
const TurnSessionScope kSession{.workspace_project_id = "wp_1", .session_id = "ses_1"};

// A target that passes validation for acc_1, ws_1 and chat_1 by default; the parameters break just
// the session or the runner. The workdir is not part of validation, and comparing whole targets
// shows that it is handed through unchanged.
ExecutionTarget Remote(std::string session = "ses_1", std::string runner = "run_1") {
  return ExecutionTarget{.account_id = "acc_1",
                         .runner_id = std::move(runner),
                         .workspace_id = "ws_1",
                         .workspace_project_id = "wp_1",
                         .environment_id = "env_1",
                         .session_id = std::move(session),
                         .chat_id = "chat_1",
                         .workdir = "/sandbox/w"};
}

// Active and in scope by default, so a case has to spoil a single field to reach the check it is
// about.
ExecutionTargetIntent Intent(std::string kind, std::string env = "", std::string bridge = "") {
  return {.account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .session_id = "ses_1",
          .chat_id = "chat_1",
          .target_kind = std::move(kind),
          .status = "active",
          .environment_id = std::move(env),
          .bridge_id = std::move(bridge)};
}

// Empty options mean no resolver, which is what selects local mode. The expected target has no
// account, project or session, even when a session is passed.
TEST(ResolveRunnerTarget, LocalModeIgnoresTheSession) {
  TurnDispatchTargets targets({});
  for (const TurnSessionScope* session :
       {static_cast<const TurnSessionScope*>(nullptr), &kSession}) {
    auto t = targets.resolveRunnerTarget({}, "acc_1", "ws_1", "chat_1", session, nullptr);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t,
              (ExecutionTarget{.runner_id = "local", .workspace_id = "ws_1", .chat_id = "chat_1"}));
  }
}

TEST(ResolveRunnerTarget, CloudModeTable) {
  // Unlike the local-mode target this one carries the whole scope, as cloud mode knows the session
  // by the time it falls back to the local runner.
  const ExecutionTarget local_full{.account_id = "acc_1",
                                   .runner_id = "local",
                                   .workspace_id = "ws_1",
                                   .workspace_project_id = "wp_1",
                                   .session_id = "ses_1",
                                   .chat_id = "chat_1"};
  struct Case {
    const char* name;
    // A factory, so that each case gets a fresh resolver whose script and records no other case
    // has touched.
    std::function<Scripted()> resolver;
    const TurnSessionScope* session;
    bool with_resumer;
    bool resume_ok;
    // When unset, want_error must point to an error, since the loop dereferences it in that
    // branch.
    std::optional<ExecutionTarget> want;  // else the error below
    const base::Error* want_error;
    // Expected calls of ResolveTarget, EnsureEnvironmentReadyForChat and ResumeEnvironmentForChat,
    // in the order of the last three numbers of a case.
    size_t resolutions, ensures, resumes;
  };
  // Offers no lookups, so the resolver decides alone. The environment then stays blank, and
  // neither readiness nor resume is due. The inner lambda copies the answers because it runs after
  // this helper has returned.
  auto plain = [](std::vector<base::Result<ExecutionTarget>> answers) {
    return [answers] {
      auto r = std::make_shared<FakeResolver>();
      r->answers = answers;
      return Scripted{r, {}};
    };
  };
  // With no answers given, any resolution would fail with "no answer scripted". Cases that should
  // end at the intent therefore cannot succeed by way of the resolver.
  auto intent = [](base::Result<ExecutionTargetIntent> i,
                   std::vector<base::Result<ExecutionTarget>> answers = {}) {
    return [i, answers] {
      auto r = std::make_shared<IntentResolver>();
      r->intent = i;
      r->answers = answers;
      return Scripted{r, ExecutionTargetLookupsOf(r)};
    };
  };
  auto binding = [](base::Result<EnvironmentBinding> b,
                    std::vector<base::Result<ExecutionTarget>> answers = {}) {
    return [b, answers] {
      auto r = std::make_shared<BindingResolver>();
      r->binding = b;
      r->answers = answers;
      return Scripted{r, ExecutionTargetLookupsOf(r)};
    };
  };
  // A single space counts as blank, the same as an empty id.
  const TurnSessionScope blank_project{.workspace_project_id = " ", .session_id = "ses_1"};
  auto not_ready = base::Fail(ErrExecutionRunnerNotReady);
  // Wrapped as a resolver might return it; the retry must recognize the error through the wrapping
  // and not by comparing the outermost one.
  auto wrapped_not_ready =
      base::Fail(base::Wrap(ErrExecutionEnvironmentNotReady, "executionplane.ResolveTarget"));
  // Reading a row: "not ready: one resume, one more resolution" ends in 2, 1, 1. The environment
  // is readied once, the first answer is not_ready, one resume follows, and the second resolution
  // returns Remote(). With a failed resume the same path stops at 1, 1, 1 and keeps the first
  // error, though a good answer is still scripted.
  Case cases[] = {
      {"no session resolution", plain({Remote()}), nullptr, true, true, std::nullopt,
       &ErrExecutionTargetSelectorIncomplete, 0, 0, 0},
      {"blank project", plain({Remote()}), &blank_project, true, true, std::nullopt,
       &ErrExecutionTargetSelectorIncomplete, 0, 0, 0},
      {"plain resolver", plain({Remote()}), &kSession, false, true, Remote(), nullptr, 1, 0, 0},
      {"local intent: no readiness, no validation", intent(Intent("local")), &kSession, true, true,
       local_full, nullptr, 0, 0, 0},
      {"local intent with a bridge", intent(Intent("local", "", "br_1")), &kSession, true, true,
       std::nullopt, &ErrExecutionBridgeUnavailable, 0, 0, 0},
      {"cloud intent without environment", intent(Intent("cloud_sandbox")), &kSession, true, true,
       std::nullopt, &ErrExecutionEnvironmentNotReady, 0, 0, 0},
      {"cloud intent", intent(Intent("cloud_sandbox", "env_1"), {Remote()}), &kSession, true, true,
       Remote(), nullptr, 1, 1, 0},
      {"intent of another chat", intent([] {
         // The kind is local, which would otherwise be final; the scope check has to refuse it
         // before that shortcut is taken.
         auto i = Intent("local");
         i.chat_id = "chat_2";
         return i;
       }()),
       &kSession, true, true, std::nullopt, &ErrExecutionEnvironmentScopeMismatch, 0, 0, 0},
      {"inactive intent", intent([] {
         // In scope but no longer active, so the status check alone turns it down, with the same
         // error as an absent intent.
         auto i = Intent("local");
         i.status = "superseded";
         return i;
       }()),
       &kSession, true, true, std::nullopt, &ErrExecutionTargetIntentMissing, 0, 0, 0},
      {"unknown intent kind", intent(Intent("bridge")), &kSession, true, true, std::nullopt,
       &ErrExecutionTargetIntentMissing, 0, 0, 0},
      {"intent lookup fails", intent(base::Fail(ErrExecutionTargetIntentMissing)), &kSession, true,
       true, std::nullopt, &ErrExecutionTargetIntentMissing, 0, 0, 0},
      {"no binding: local runner", binding(base::Fail(ErrExecutionEnvironmentNotFound)), &kSession,
       true, true, local_full, nullptr, 0, 0, 0},
      {"binding lookup fails otherwise", binding(base::Fail(ErrExecutionRunnerNotReady)), &kSession,
       true, true, std::nullopt, &ErrExecutionRunnerNotReady, 0, 0, 0},
      {"binding", binding(EnvironmentBinding{.environment_id = "env_1"}, {Remote()}), &kSession,
       true, true, Remote(), nullptr, 1, 1, 0},
      {"not ready: one resume, one more resolution",
       binding(EnvironmentBinding{.environment_id = "env_1"}, {not_ready, Remote()}), &kSession,
       true, true, Remote(), nullptr, 2, 1, 1},
      {"not ready twice",
       binding(EnvironmentBinding{.environment_id = "env_1"}, {not_ready, not_ready}), &kSession,
       true, true, std::nullopt, &ErrExecutionRunnerNotReady, 2, 1, 1},
      {"wrapped not ready, failed resume keeps the first error",
       binding(EnvironmentBinding{.environment_id = "env_1"}, {wrapped_not_ready, Remote()}),
       &kSession, true, false, std::nullopt, &ErrExecutionEnvironmentNotReady, 1, 1, 1},
      {"not ready without a resumer",
       binding(EnvironmentBinding{.environment_id = "env_1"}, {not_ready}), &kSession, false, true,
       std::nullopt, &ErrExecutionRunnerNotReady, 1, 0, 0},
      {"session mismatch",
       binding(EnvironmentBinding{.environment_id = "env_1"}, {Remote("ses_other")}), &kSession,
       true, true, std::nullopt, &ErrExecutionEnvironmentScopeMismatch, 1, 1, 0},
      {"blank runner",
       binding(EnvironmentBinding{.environment_id = "env_1"}, {Remote("ses_1", " ")}), &kSession,
       true, true, std::nullopt, &ErrExecutionRunnerNotReady, 1, 1, 0},
  };
  for (const auto& c : cases) {
    auto [resolver, lookups] = c.resolver();
    auto resumer = std::make_shared<FakeResumer>();
    resumer->resume_ok = c.resume_ok;
    // The resumer is always in the options, yet the call below passes null when with_resumer is
    // false. Those cases expect no ensure or resume, which shows that the argument decides and not
    // the option.
    TurnDispatchTargets targets(
        {.target_resolver = resolver, .target_lookups = lookups, .environment_resumer = resumer});
    auto got = targets.resolveRunnerTarget({}, "acc_1", "ws_1", "chat_1", c.session,
                                           c.with_resumer ? resumer.get() : nullptr);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.want_error)) << c.name << ": " << got.error().message();
    }
    // The counts are checked for failing cases as well, so an error returned at too late a step
    // still breaks the test.
    EXPECT_EQ(resolver->selectors.size(), c.resolutions) << c.name;
    EXPECT_EQ(resumer->ensured.size(), c.ensures) << c.name;
    EXPECT_EQ(resumer->resumed.size(), c.resumes) << c.name;
    // Runs over the retry's selector too: the second resolution must ask for the same project and
    // session as the first.
    for (const auto& s : resolver->selectors) {
      EXPECT_EQ(s.workspace_project_id, "wp_1") << c.name;
      EXPECT_EQ(s.session_id, "ses_1") << c.name;
    }
    // Brace order is environment, session, chat. The environment id must have come from the intent
    // or the binding, since the caller never supplies one.
    for (const auto& r : resumer->ensured) {
      EXPECT_EQ(r, (ResumeEnvironmentRequest{"env_1", "ses_1", "chat_1"})) << c.name;
    }
  }
}

TEST(ValidateResolvedTarget, EnvironmentComparedOnlyWhenSelected) {
  // Stray spaces on the account and the workspace check that comparison trims both sides. No
  // environment is named at first, so the target's "env_1" is not compared.
  TargetSelector sel{.account_id = " acc_1",
                     .workspace_id = "ws_1 ",
                     .workspace_project_id = "wp_1",
                     .session_id = "ses_1",
                     .chat_id = "chat_1"};
  EXPECT_TRUE(validateRunnerDispatchResolvedTarget(sel, Remote()).has_value());
  // Naming a different environment is now a mismatch; further down, " env_1 " matches again after
  // trimming.
  sel.environment_id = "env_2";
  EXPECT_TRUE(base::Is(validateRunnerDispatchResolvedTarget(sel, Remote()).error(),
                       ErrExecutionEnvironmentScopeMismatch));
  sel.environment_id = " env_1 ";
  EXPECT_TRUE(validateRunnerDispatchResolvedTarget(sel, Remote()).has_value());
  EXPECT_FALSE(executionTargetFromIntent(nullptr, "a", "w", "p", "", "s", "c").has_value());
}

// A lease store that records calls and lets a test wait for refreshes.
struct FakeLeases : EnvironmentOperationLeaseStore {
  // The request is stored before the scripted failure, so `started` counts attempts, not
  // successes. An error with an empty message stands for no failure.
  base::Result<EnvironmentOperationLease> StartEnvironmentOperationLease(
      const base::Context&, const EnvironmentOperationLeaseRequest& r) override {
    std::lock_guard l(mu);
    started.push_back(r);
    if (!start_error.message().empty()) return base::Fail(start_error);
    return EnvironmentOperationLease{.id = lease_id};
  }
  // The call is recorded and waiters are woken before the outcome is chosen, so failing refreshes
  // count for WaitForRefreshes. fail_refresh is tested before cancellation, which makes such a
  // failure an ordinary error even on an ended context.
  base::Result<EnvironmentOperationLease> RefreshEnvironmentOperationLease(
      const base::Context& ctx, const std::string& id, std::chrono::system_clock::time_point,
      std::chrono::nanoseconds ttl) override {
    std::lock_guard l(mu);
    refreshed.push_back(id);
    ttls.push_back(ttl);
    cv.notify_all();
    if (fail_refresh) return base::Fail(base::Error::New("refresh store down"));
    if (ctx.Done()) return base::Fail(base::ErrCanceled);
    return EnvironmentOperationLease{.id = id};
  }
  base::Status CompleteEnvironmentOperationLease(const base::Context&, const std::string& id,
                                                 std::chrono::system_clock::time_point) override {
    std::lock_guard l(mu);
    completed.push_back(id);
    if (fail_complete) return base::Fail(base::Error::New("complete store down"));
    return base::Ok();
  }
  // Blocks without a timeout until n refreshes are recorded; the predicate also covers refreshes
  // that happened before the wait began.
  void WaitForRefreshes(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return refreshed.size() >= n; });
  }
  // Guards the records, which the refresher task, releasing threads and the test body all reach.
  // Test code must hold it when reading them while a refresher may run.
  std::mutex mu;
  std::condition_variable cv;
  std::string lease_id = "lease_1";
  base::Error start_error = base::Error::New("");
  bool fail_refresh = false, fail_complete = false;
  std::vector<EnvironmentOperationLeaseRequest> started;
  std::vector<std::string> refreshed, completed;
  std::vector<std::chrono::nanoseconds> ttls;
};

TEST(OperationLease, WhenNoLeaseIsTaken) {
  auto leases = std::make_shared<FakeLeases>();
  LeaseTurn turn{"turn_1"};
  // Keeps "env_1" and changes just the runner, to show that a local runner is enough to skip the
  // lease even with an environment present.
  ExecutionTarget local_env = Remote();
  local_env.runner_id = "local";
  ExecutionTarget no_env = Remote();
  no_env.environment_id = " ";
  struct Case {
    const char* name;
    std::shared_ptr<FakeLeases> store;
    const LeaseTurn* turn;
    ExecutionTarget target;
  } cases[] = {
      {"local mode", nullptr, &turn, Remote()},
      {"no turn", leases, nullptr, Remote()},
      {"local runner naming an environment", leases, &turn, local_env},
      {"no environment", leases, &turn, no_env},
      {"blank runner", leases, &turn, Remote("ses_1", "")},
  };
  // The release must be callable in these cases as well, and more than once, so callers need not
  // ask whether a lease was taken.
  for (const auto& c : cases) {
    TurnDispatchTargets targets({.operation_leases = c.store});
    auto release = targets.startRemoteTurnOperationLease({}, c.turn, c.target);
    ASSERT_TRUE(release.has_value()) << c.name;
    (*release)();
    (*release)();
  }
  // The four cases with a store share this one, so a lease started or completed by any of them
  // shows up here.
  EXPECT_TRUE(leases->started.empty());
  EXPECT_TRUE(leases->completed.empty());
}

TEST(OperationLease, StartRefreshAndRunOnceRelease) {
  auto leases = std::make_shared<FakeLeases>();
  log::StringWriter out;
  log::Logger logger(std::make_shared<log::JSONHandler>(out, log::Level::kDebug));
  // A fixed clock lets the request's `now` be compared exactly; real time still drives the refresh
  // ticks.
  const auto at = std::chrono::system_clock::time_point(1'800'000'000s);
  TurnDispatchTargets targets({.operation_leases = leases,
                               .operation_lease_refresh_every = 1ms,
                               .logger = logger,
                               .now = [at] { return at; }});
  // The spaces here and in the account id below must be gone from the request that reaches the
  // store.
  LeaseTurn turn{" turn_1 "};
  ExecutionTarget target = Remote();
  target.account_id = " acc_1 ";
  // A turn context that is already cancelled does not stop the refresher.
  auto [turn_ctx, cancel_turn] = base::Context::WithCancel(base::Context::Background());
  auto release = targets.startRemoteTurnOperationLease(turn_ctx, &turn, target);
  ASSERT_TRUE(release.has_value());
  cancel_turn();
  leases->WaitForRefreshes(3);
  {
    // The refresher is still running at this point, so the records are read under the lock and in
    // their own scope, which frees it before the releases start.
    std::lock_guard l(leases->mu);
    ASSERT_EQ(leases->started.size(), 1u);
    const auto& r = leases->started[0];
    EXPECT_EQ(r.id.rfind("op_", 0), 0u);
    // The prefix has three characters and the text form of a UUID has 36.
    EXPECT_EQ(r.id.size(), 3u + 36u);
    EXPECT_EQ(r.account_id, "acc_1");
    EXPECT_EQ(r.turn_id, "turn_1");
    EXPECT_EQ(r.runner_id, "run_1");
    EXPECT_EQ(r.environment_id, "env_1");
    EXPECT_EQ(r.source, "turn_dispatch");
    EXPECT_EQ(r.reason, "remote turn dispatch");
    EXPECT_EQ(r.lease_ttl, 15min);
    EXPECT_EQ(r.now, at);
    for (auto ttl : leases->ttls) EXPECT_EQ(ttl, 15min);
  }
  // Concurrent and repeated releases complete the lease once.
  {
    // The jthreads join at the end of this block, so four racing calls are over before the single
    // call that follows. Five calls in all must leave one completion.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (*release)(); });
  }
  (*release)();
  {
    std::lock_guard l(leases->mu);
    EXPECT_EQ(leases->completed, std::vector<std::string>{"lease_1"});
  }
  // Stopping the refresher must stay quiet: a refresh that ends with a cancelled context is not a
  // failure to report.
  EXPECT_EQ(out.str().find("lease"), std::string::npos);  // nothing went wrong
}

TEST(OperationLease, FailuresAreReturnedOrLogged) {
  auto leases = std::make_shared<FakeLeases>();
  log::StringWriter out;
  log::Logger logger(std::make_shared<log::JSONHandler>(out, log::Level::kDebug));
  LeaseTurn turn{"turn_1"};
  {
    // Both starts in this block fail before a refresher is launched, which is why the fake's
    // fields can be changed between them without the lock.
    TurnDispatchTargets targets({.operation_leases = leases, .logger = logger});
    leases->start_error = base::Error::New("lease store down");
    auto failed = targets.startRemoteTurnOperationLease({}, &turn, Remote());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "lease store down");
    leases->start_error = base::Error::New("");
    // The store reports success but returns a blank id, which has to surface as an error and not
    // as a lease nobody can release.
    leases->lease_id = " ";
    failed = targets.startRemoteTurnOperationLease({}, &turn, Remote());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "remote turn operation lease missing id");
  }
  leases->lease_id = "lease_2";
  // Set before the lease starts, and so before the refresher can read them.
  leases->fail_refresh = true;
  leases->fail_complete = true;
  TurnDispatchTargets targets(
      {.operation_leases = leases, .operation_lease_refresh_every = 1ms, .logger = logger});
  auto release = targets.startRemoteTurnOperationLease({}, &turn, Remote());
  ASSERT_TRUE(release.has_value());
  // The refresher logs one failure before it waits for the next tick, so a second recorded refresh
  // means that the first warning has already been written.
  leases->WaitForRefreshes(2);  // a failed refresh goes on to the next tick
  (*release)();
  std::string logged = out.str();
  EXPECT_NE(logged.find("remote turn operation lease refresh failed"), std::string::npos);
  EXPECT_NE(logged.find("remote turn operation lease completion failed"), std::string::npos);
  // The logged id is the one the store returned, not the "op_" id of the request.
  EXPECT_NE(logged.find("\"lease_id\":\"lease_2\""), std::string::npos);
  EXPECT_NE(logged.find("\"turn_id\":\"turn_1\""), std::string::npos);
}

TEST(OperationLease, RefresherEndsWithItsOwner) {
  // Never released: destroying the owner stops the refresher without completing.
  auto leases = std::make_shared<FakeLeases>();
  LeaseTurn turn{"turn_1"};
  {
    // With a period of one hour the block can end promptly only if destruction interrupts the
    // wait. No tick comes due, so `refreshed` stays empty, and the discarded release leaves
    // `completed` empty too.
    TurnDispatchTargets targets({.operation_leases = leases, .operation_lease_refresh_every = 1h});
    ASSERT_TRUE(targets.startRemoteTurnOperationLease({}, &turn, Remote()).has_value());
  }
  EXPECT_TRUE(leases->completed.empty());
  EXPECT_TRUE(leases->refreshed.empty());
}

TEST(MCPTokenForTurn, Lifetimes) {
  // Covers both bounds and the range between: no deadline and 3 h are capped at 1 h, 30 min passes
  // unchanged, and 30 s as well as -10 s rise to 5 min.
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> left;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"no deadline", std::nullopt, 1h}, {"3 hours left", 3h, 1h},
      {"30 minutes left", 30min, 30min}, {"30 seconds left", 30s, 5min},
      {"deadline passed", -10s, 5min},
  };
  for (const auto& c : cases) EXPECT_EQ(directTurnMCPTokenLifetime(c.left), c.want) << c.name;
}

TEST(MCPTokenForTurn, MintedClaims) {
  log::StringWriter out;
  log::Logger logger(std::make_shared<log::JSONHandler>(out, log::Level::kDebug));
  const auto at = std::chrono::system_clock::time_point(1'800'000'000s);
  TurnDispatchTargets targets(
      {.mcp_token_secret = kSecret, .logger = logger, .now = [at] { return at; }});
  // Verifies at the minting instant, when the token must be valid; the expiry checks below call
  // VerifyAt with later times instead.
  auto claims_of = [&](const std::string& token) { return mcptoken::VerifyAt(kSecret, token, at); };

  // Direct-model turn with 30 s left: five minutes.
  auto [short_ctx, c1] = base::Context::WithTimeout(base::Context::Background(), 30s);
  // The context's 30 s run on real time while the token is stamped with the fixed `at`. A lifetime
  // that mixed the two clocks would miss the boundaries checked below.
  std::string direct = targets.mintMCPTokenForTurn(short_ctx, "acc_1", "ws_1", "chat_1", false);
  ASSERT_FALSE(direct.empty());
  // Brace order is account, chat, workspace, audience.
  EXPECT_EQ(*claims_of(direct),
            (mcptoken::VerifiedClaims{"acc_1", "chat_1", "ws_1", "velmora-tools"}));
  // Expiry is exclusive: a lifetime of 300 s is valid at 299 s and refused at 300 s. The checks
  // for one hour and one day probe the same edge.
  EXPECT_TRUE(mcptoken::VerifyAt(kSecret, direct, at + 299s).has_value());
  EXPECT_FALSE(mcptoken::VerifyAt(kSecret, direct, at + 300s).has_value());

  // No deadline: one hour.
  std::string hour = targets.mintMCPTokenForTurn({}, "acc_1", "ws_1", "chat_1", false);
  EXPECT_TRUE(mcptoken::VerifyAt(kSecret, hour, at + 3599s).has_value());
  EXPECT_FALSE(mcptoken::VerifyAt(kSecret, hour, at + 3600s).has_value());

  // Agent turn: a day, and without a workspace a token without workspace and audience.
  std::string agent = targets.mintMCPTokenForTurn(short_ctx, "acc_1", " ", "chat_1", true);
  ASSERT_FALSE(agent.empty());
  EXPECT_EQ(*claims_of(agent), (mcptoken::VerifiedClaims{"acc_1", "chat_1", "", ""}));
  EXPECT_TRUE(mcptoken::VerifyAt(kSecret, agent, at + 24h - 1s).has_value());
  EXPECT_FALSE(mcptoken::VerifyAt(kSecret, agent, at + 24h).has_value());

  // No token: blank account or chat, or no secret.
  EXPECT_EQ(targets.mintMCPTokenForTurn({}, " ", "ws_1", "chat_1", true), "");
  EXPECT_EQ(targets.mintMCPTokenForTurn({}, "acc_1", "ws_1", "", true), "");
  // Default options leave the secret empty, which turns minting off even for a valid account and
  // chat.
  TurnDispatchTargets no_secret({});
  EXPECT_EQ(no_secret.mintMCPTokenForTurn({}, "acc_1", "ws_1", "chat_1", false), "");
  // Neither a skipped mint nor the blank-workspace fallback may log; a warning is due only when no
  // token could be made after trying.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velmora::api
