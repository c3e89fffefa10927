// The supervisor of the local runner child with real processes: small
// runner stand-ins from tests/fakes (runner_child.py through its wrappers)
// named in VELMORA_RUNNER_BIN, dialling into a real runner registry on a
// loopback server.
#include "execprovider/child_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/gateway/gateway_testing.h"
#include "base/log/testing.h"
#include "base/quote.h"
#include "base/testing.h"

namespace velmora::execprovider {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using api::gateway_testing::Gateway;
using api::gateway_testing::kSecret;
using base::testing::Eventually;
using base::testing::ProcessEnded;

std::string Fake(const std::string& name) { return std::string(VELMORA_FAKES_DIR) + "/" + name; }

// One test's stand-in: which wrapper runs, and what its starts recorded.
class Child {
 public:
  // The supervisor reads VELMORA_RUNNER_BIN at every start and copies the current environment into
  // the child. A Child must therefore exist before the first Ensure and outlive the supervision.
  // The tests declare it ahead of the supervisor, so it is destroyed after it.
  explicit Child(const std::string& wrapper)
      : bin_("VELMORA_RUNNER_BIN", wrapper.c_str()),
        log_path_(dir_.File("child.log")),
        log_("VELMORA_FAKE_CHILD_LOG", log_path_.c_str()) {}

  // Reads the whole log afresh on each call, so two calls may differ while a child is still
  // running. An empty name returns every event, and a log that does not exist yet gives an empty
  // list.
  std::vector<nlohmann::json> Events(std::string_view name = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions turned off, a half-written line comes back as a discarded value instead of
      // throwing out of a polling loop.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line being written
      if (name.empty() || j["event"] == name) out.push_back(j);
    }
    return out;
  }
  // Asks for at least n events, not exactly n, because a restarting runner can log several between
  // two polls.
  bool WaitEvents(std::string_view name, size_t n) const {
    return Eventually([&] { return Events(name).size() >= n; });
  }
  base::testing::TempDir& dir() { return dir_; }

 private:
  // Members are initialised in this order, whatever the constructor's list says: the folder has to
  // exist before the log path is made from it, and the path before its variable is set.
  base::testing::TempDir dir_;
  base::testing::ScopedEnv bin_;
  std::string log_path_;
  base::testing::ScopedEnv log_;
};

// Collects what the supervisor logs. The handler comes before the logger built on it, and both
// share it, so the records can be read while the watch task is still adding to them through its
// own copy of the logger.
struct Capture {
  std::shared_ptr<log::testing::CaptureHandler> handler =
      std::make_shared<log::testing::CaptureHandler>();
  log::Logger logger{handler};
  // Matches the whole message text. Rewording a message in the supervisor makes this return an
  // empty list, which shows up as a count of zero or a wait that runs out.
  std::vector<log::Record> Named(std::string_view message) const {
    std::vector<log::Record> out;
    for (const auto& r : handler->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
};

// An attribute as text; "<none>" when absent, "" when null.
std::string Text(const log::Value* v) {
  if (v == nullptr) return "<none>";
  switch (v->kind()) {
    case log::Value::Kind::kString:
      return v->string();
    case log::Value::Kind::kInt64:
      return std::to_string(v->int64());
    case log::Value::Kind::kDuration:
      return base::FormatDuration(v->duration());
    case log::Value::Kind::kError:
      return v->error().message();
    // A clean exit is logged as a null "error" attribute and ends up here. So would any kind not
    // listed above, which makes "" mean "null or not handled" rather than strictly null.
    default:
      return "";
  }
}

TEST(LocalRunnerSupervisor, DialsInWithItsCommandLineAndToken) {
  Gateway gw;
  Child child(Fake("runner_child_dial"));
  Capture cap;
  // The first key is lower case with a trailing space on purpose: blocked keys are compared
  // trimmed and upper-cased, so this spelling must be dropped as well. The token_keys check below
  // would show it if it got through.
  base::testing::ScopedEnvVars env({{"velmora_runner_token ", "leaked"},
                                    {"WORKOS_API_KEY", "workos"},
                                    {"OPENAI_API_KEY", "sk-dev"}});
  // A plain int is enough: the supervisor resolves only inside Ensure, on the calling thread, and
  // never from its watch task.
  int resolves = 0;
  ResolveFunc counting = [&, inner = gw.resolve()](std::string_view id) {
    ++resolves;
    return inner(id);
  };
  ChildSupervisor sup(gw.url(), counting, {.connect_token = kSecret, .logger = cap.logger});
  EXPECT_EQ(sup.mcp_base_url(), "http://127.0.0.1:" + std::to_string(gw.port()));

  ASSERT_TRUE(sup.Ensure(base::Context::Background()));
  ASSERT_TRUE(gw.registry->Resolve("local"));
  auto starts = child.Events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"],
            nlohmann::json({"--engine-url", gw.url(), "--runner-id", "local", "--acp",
                            "--trust-all-paths", "--mcp-base-url", sup.mcp_base_url()}));
  EXPECT_EQ(starts[0]["token"], kSecret);
  EXPECT_EQ(starts[0]["token_keys"], nlohmann::json({"VELMORA_RUNNER_TOKEN"}));
  EXPECT_EQ(starts[0]["pgid"], starts[0]["pid"]);  // a group of its own
  auto spawned = cap.Named("execprovider: spawned runner child");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(Text(log::testing::Attr(spawned[0], "runner_pid")), starts[0]["pid"].dump());
  // The program's logger carries the server's "pid": the child's has a key of its own.
  EXPECT_EQ(log::testing::Keys(spawned[0]), "runner_pid");

  // Connected: one look at the registry and back.
  resolves = 0;
  // The supervision has already started, so this call takes the short path: resolve once, find
  // "local" connected and return without entering the polling wait.
  ASSERT_TRUE(sup.Ensure(base::Context::Background()));
  EXPECT_EQ(resolves, 1);

  sup.Shutdown();
  // No polling is needed. Shutdown joins the watch task, which reaps the runner before it ends.
  EXPECT_TRUE(ProcessEnded(starts[0]["pid"].get<pid_t>()));
  EXPECT_EQ(child.Events("sigterm").size(), 1u);
  auto stopped = cap.Named("execprovider: runner child stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, log::Level::kInfo);
  EXPECT_EQ(Text(log::testing::Attr(stopped[0], "error")), "");  // a clean exit
}

TEST(LocalRunnerSupervisor, MissingBinaryFailsFastWithTheStartFailure) {
  Gateway gw;
  base::testing::TempDir dir;
  std::string missing = dir.File("no-such-runner");
  base::testing::ScopedEnv bin("VELMORA_RUNNER_BIN", missing.c_str());
  Capture cap;
  ChildSupervisor sup(gw.url(), gw.resolve(), {.connect_token = kSecret, .logger = cap.logger});
  // Times the whole first Ensure. The watch task stores the start failure and the wait looks for
  // it on each 20 ms poll, so the call returns long before the dial-in limit.
  auto begun = std::chrono::steady_clock::now();
  auto st = sup.Ensure(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(st);
  const std::string cause = "runner binary could not be started (" + missing + "): fork/exec " +
                            missing + ": No such file or directory";
  EXPECT_EQ(st.error().message(),
            "execprovider: await runner dial-in: runner unavailable: " + cause);
  // Within a poll of the failed start, far from the 15 s wait (the bound is
  // loose for a loaded machine).
  EXPECT_LT(took, 2s);
  // The stored failure stays until a start succeeds, so a second call meets it at once. Only the
  // call that began the supervision adds the "execprovider: await runner dial-in" prefix, hence
  // the shorter message below.
  auto again = sup.Ensure(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "runner unavailable: " + cause);
  auto failed = cap.Named("execprovider: failed to start runner child");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(log::testing::Keys(failed[0]), "binary,backoff,error");
  EXPECT_EQ(Text(log::testing::Attr(failed[0], "binary")), missing);
  // The wait is logged before it is doubled, so the first failure shows the initial 500 ms.
  EXPECT_EQ(Text(log::testing::Attr(failed[0], "backoff")), "500ms");
}

TEST(LocalRunnerSupervisor, RestartsHalfASecondAfterAnExitThenBacksOff) {
  Gateway gw;
  Capture cap;
  // An exit, then starts that fail (the wrapper removed itself): 0.5 s,
  // then 1, 2 and 4 s apart.
  base::testing::TempDir dir;
  std::string wrapper = dir.File("vanishing-runner");
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec python3 " << Fake("runner_child.py") << " vanish \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  base::testing::ScopedEnv bin("VELMORA_RUNNER_BIN", wrapper.c_str());
  ChildSupervisor sup(gw.url(), gw.resolve(), {.connect_token = kSecret, .logger = cap.logger});
  // This deadline ends only the caller's wait. The watch task runs on the supervisor's own
  // context, so the exit and the failing starts carry on after Ensure has returned.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  (void)sup.Ensure(ctx);
  cancel();
  // The fourth failure comes about 7.5 s after the exit: 0.5 + 1 + 2 + 4 s of waiting.
  ASSERT_TRUE(Eventually(
      [&] { return cap.Named("execprovider: failed to start runner child").size() >= 4; }));
  auto exited = cap.Named("execprovider: runner child exited; sweeping orphans then restarting");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].level, log::Level::kWarn);
  EXPECT_EQ(log::testing::Keys(exited[0]), "dead_runner_pid,backoff,error");
  EXPECT_EQ(Text(log::testing::Attr(exited[0], "backoff")), "500ms");
  auto failed = cap.Named("execprovider: failed to start runner child");
  std::vector<std::string> backoffs;
  for (size_t i = 0; i < 4; ++i) backoffs.push_back(Text(log::testing::Attr(failed[i], "backoff")));
  // Each failure logs the wait that follows it, not the one before. The exit is followed by the
  // fixed 500 ms delay and sets the next backoff to 1 s, so the four failures announce 1, 2, 4 and
  // 8 s.
  EXPECT_THAT(backoffs, ElementsAre("1s", "2s", "4s", "8s"));
  // The waits themselves, with room for a loaded machine.
  std::vector<std::chrono::milliseconds> want = {500ms, 1000ms, 2000ms, 4000ms};
  // Gaps are taken from the previous log record, so they trail the logged backoffs by one: the
  // exit's 500 ms precedes the first failure, and the 1 s which that failure announces precedes
  // the second. The 8 s wait is never sat through, as Shutdown cuts it short.
  auto previous = exited[0].time;
  for (size_t i = 0; i < 4; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(failed[i].time - previous);
    EXPECT_GE(gap, want[i] - 20ms) << "start " << i;
    EXPECT_LT(gap, want[i] + 1500ms) << "start " << i;
    previous = failed[i].time;
  }
  sup.Shutdown();
}

TEST(LocalRunnerSupervisor, RestartsAfterEveryExit) {
  Gateway gw;
  Child child(Fake("runner_child_exit"));
  Capture cap;
  ChildSupervisor sup(gw.url(), gw.resolve(), {.connect_token = kSecret, .logger = cap.logger});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto st = sup.Ensure(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "execprovider: await runner dial-in: await cancelled: context deadline exceeded");
  ASSERT_TRUE(child.WaitEvents("start", 3));
  sup.Shutdown();
  auto starts = child.Events("start");
  for (size_t i = 1; i < 3; ++i) {
    // Measured from start to start, so the gap holds the runner's own short life as well as the
    // 0.5 s delay. That is why the upper bound is much looser than the lower one.
    double gap = starts[i]["t"].get<double>() - starts[i - 1]["t"].get<double>();
    EXPECT_GE(gap, 0.48) << "restart " << i;
    EXPECT_LT(gap, 2.0) << "restart " << i;
    EXPECT_NE(starts[i]["pid"], starts[i - 1]["pid"]);
  }
  auto exited = cap.Named("execprovider: runner child exited; sweeping orphans then restarting");
  // Two records are certain by now without polling: each exit is logged before the delay that
  // leads to the next start, and three starts have been seen.
  ASSERT_GE(exited.size(), 2u);
  EXPECT_EQ(Text(log::testing::Attr(exited[0], "error")), "exit status 3");
}

TEST(LocalRunnerSupervisor, SweepsTheGrandchildAfterAnExit) {
  Gateway gw;
  Child child(Fake("runner_child_grandchild"));
  // Filled by the sweeper on the watch task and read by the test, hence the mutex. Both are
  // declared before the supervisor, whose destructor joins that task, so the callback can't
  // outlive them.
  std::vector<pid_t> swept;
  std::mutex mu;
  ChildSupervisor sup(gw.url(), gw.resolve(),
                      {.connect_token = kSecret,
                       .orphan_sweeper =
                           [&](pid_t pid) {
                             {
                               std::lock_guard l(mu);
                               swept.push_back(pid);
                             }
                             // A custom sweeper replaces the default one. Without this call
                             // nothing would be sent to the dead runner's group, and the
                             // grandchild would live on.
                             SweepRunnerOrphans(pid, log::Logger());
                           },
                       .logger = log::Logger()});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  (void)sup.Ensure(ctx);
  cancel();
  ASSERT_TRUE(child.WaitEvents("exit", 1));
  pid_t dead = child.Events("start")[0]["pid"].get<pid_t>();
  pid_t grandchild = child.Events("grandchild")[0]["child"].get<pid_t>();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !swept.empty();
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(swept[0], dead);
  }
  // Polled, unlike the runner itself: the supervisor signals the grandchild but does not wait for
  // it, so its end may show a little later.
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(grandchild); }));
  sup.Shutdown();
  // The supervisor may have restarted the runner before the shutdown, so every grandchild on
  // record is checked, not just the first.
  for (const auto& g : child.Events("grandchild")) {
    EXPECT_TRUE(Eventually([&] { return ProcessEnded(g["child"].get<pid_t>()); }));
  }
}

// The dead runner's group is swept before the runner is reaped, after an
// exit and after a stop: its number can't lead a stranger's group by then
// (a process put on it, where the kernel lets a test choose a pid, is
// refused or survives), and what the runner left in its group still ends.
TEST(LocalRunnerSupervisor, SweepsTheDeadRunnersGroupWhileItsNumberIsStillOurs) {
  struct Case {
    const char* name;
    const char* wrapper;
    bool dials_in;
  } cases[] = {{"an exit leaving nothing", "runner_child_exit", false},
               {"an exit leaving a process", "runner_child_grandchild", false},
               {"a stop", "runner_child_ignore_term", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    Child child(Fake(c.wrapper));
    // What one sweep saw: the runner's pid, whether it had exited but was still unreaped, and the
    // result of trying to put an unrelated group leader on the same number.
    struct Sweep {
      pid_t pid = 0;
      bool held = false;
      pid_t stranger = 0;
    };
    std::vector<Sweep> sweeps;
    std::mutex mu;
    ChildSupervisor sup(gw.url(), gw.resolve(),
                        {.connect_token = kSecret,
                         .stop_grace = 300ms,
                         .orphan_sweeper =
                             [&](pid_t pid) {
                               // The order matters. The state is read first, then the stranger is
                               // tried, and only then is the group killed, so a stranger that did
                               // get the number would be in the way of the kill. Sweeping first
                               // would leave nothing to detect.
                               Sweep s{.pid = pid, .held = base::testing::ExitedUnreaped(pid)};
                               s.stranger = base::testing::ForkGroupLeaderAs(pid);
                               SweepRunnerOrphans(pid, log::Logger());
                               std::lock_guard l(mu);
                               sweeps.push_back(s);
                             },
                         .logger = log::Logger()});
    if (c.dials_in) {
      // This runner ignores SIGTERM and keeps running, so it is swept only when Shutdown kills it.
      // Waiting for its grandchild makes sure the group has a second member by then.
      ASSERT_TRUE(sup.Ensure(base::Context::Background()));
      ASSERT_TRUE(child.WaitEvents("grandchild", 1));
    } else {
      // These runners exit by themselves and never connect. Ensure is called just to start the
      // supervision, and the 50 ms limit keeps it from waiting the full dial-in time.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
      (void)sup.Ensure(ctx);
      cancel();
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard l(mu);
        return !sweeps.empty();
      }));
    }
    sup.Shutdown();
    std::lock_guard l(mu);
    ASSERT_FALSE(sweeps.empty());
    for (const Sweep& s : sweeps) {
      EXPECT_TRUE(s.held) << "runner " << s.pid << " was reaped before its group was swept";
      // -2: no pid can be chosen here.
      if (s.stranger != -2) {
        // An exited but unreaped runner still occupies its pid, so the attempt to take the number
        // has to be refused. A positive value means the number had already been given up.
        EXPECT_EQ(s.stranger, -1) << "the number was free before the sweep";
      }
      if (s.stranger > 0) {
        // The sweep sends SIGKILL, so a stranger reported as ended by SIGTERM was not ended by the
        // sweep.
        EXPECT_EQ(base::testing::EndStranger(s.stranger), SIGTERM)
            << "the sweep killed a stranger's group on " << s.pid;
      }
      // Reaped once swept.
      EXPECT_FALSE(base::testing::ExitedUnreaped(s.pid));
    }
    // The runner that leaves nothing behind has no such events, so the loop is empty for that
    // case.
    for (const auto& g : child.Events("grandchild")) {
      EXPECT_TRUE(Eventually([&] { return ProcessEnded(g["child"].get<pid_t>()); }));
    }
  }
}

TEST(LocalRunnerSupervisor, StopIsSigtermThenTheGroupKillAfterTheGrace) {
  Gateway gw;
  Child child(Fake("runner_child_ignore_term"));
  Capture cap;
  // The short grace brings the forced path on quickly. This runner stays after SIGTERM, so
  // Shutdown waits the 300 ms out and then sends SIGKILL to the whole group; the default would
  // take 5 s.
  ChildSupervisor sup(gw.url(), gw.resolve(),
                      {.connect_token = kSecret, .stop_grace = 300ms, .logger = cap.logger});
  ASSERT_TRUE(sup.Ensure(base::Context::Background()));
  ASSERT_TRUE(child.WaitEvents("grandchild", 1));
  pid_t pid = child.Events("start")[0]["pid"].get<pid_t>();
  pid_t grandchild = child.Events("grandchild")[0]["child"].get<pid_t>();
  sup.Shutdown();
  EXPECT_EQ(child.Events("sigterm").size(), 1u);  // asked first
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(grandchild); }));
  auto stopped = cap.Named("execprovider: runner child stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The text comes from the signal that ended the runner, with its first letter lower-cased.
  // "terminated" here would mean that SIGTERM had sufficed and the group kill was never exercised.
  EXPECT_EQ(Text(log::testing::Attr(stopped[0], "error")), "signal: killed");
  // Shut down for good.
  auto after = sup.Ensure(base::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), kSupervisorShutDown);
}

TEST(LocalRunnerSupervisor, ReplacesAChildThatNeverDialsIn) {
  Gateway gw;
  Child child(Fake("runner_child_never_dial"));
  Capture cap;
  // With a 600 ms wait, a child must be at least 300 ms old when the wait runs out to be replaced.
  // One started 350 ms into the wait is only 250 ms old and is kept; if the next wait begins at
  // once, it is about 850 ms old at the end of that one and is replaced.
  ChildSupervisor sup(gw.url(), gw.resolve(),
                      {.connect_token = kSecret, .wait_timeout = 600ms, .logger = cap.logger});
  auto st = sup.Ensure(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "execprovider: await runner dial-in: runner did not dial in within 600ms");
  // A wait replaces the child only once it has run for half a wait, which
  // under load the first one may not have: every later wait that runs out
  // says so without the first call's prefix, and replaces it once it has.
  const char* kReplaced = "execprovider: runner child never dialled in; replaced it";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each pass is a full wait of its own and may ask for the replacement. The loop ends once the
  // replacement is logged, and the deadline stops it from running forever if that never happens.
  do {
    auto later = sup.Ensure(base::Context::Background());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "runner did not dial in within 600ms");
  } while (cap.Named(kReplaced).empty() && std::chrono::steady_clock::now() < deadline);
  // Ensure only requests the replacement. The record is written later by the watch task, after the
  // old child has exited and been swept, so it can appear after the last Ensure has returned.
  ASSERT_TRUE(Eventually([&] { return !cap.Named(kReplaced).empty(); }));
  const log::Record replaced = cap.Named(kReplaced)[0];
  const std::string dead = Text(log::testing::Attr(replaced, "dead_runner_pid"));
  // SIGTERM ended it (its handler exits 0; one that came before the
  // handler kills it), not the group kill after the grace.
  EXPECT_THAT(Text(log::testing::Attr(replaced, "error")), AnyOf("", "signal: terminated"));
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(std::stoi(dead)); }));
  // Another child took its place.
  ASSERT_TRUE(
      Eventually([&] { return cap.Named("execprovider: spawned runner child").size() >= 2; }));
  auto spawned = cap.Named("execprovider: spawned runner child");
  // This runner does not exit by itself, so the first one spawned must also be the first one
  // replaced.
  EXPECT_EQ(Text(log::testing::Attr(spawned[0], "runner_pid")), dead);
  EXPECT_NE(Text(log::testing::Attr(spawned[1], "runner_pid")), dead);
  sup.Shutdown();
}

TEST(LocalRunnerSupervisor, ShutdownBeforeAnyEnsureAndWhileWaiting) {
  Gateway gw;
  {
    // With no Ensure there is no watch task to join, so Shutdown returns at once. It still marks
    // the supervisor as shut down, and the Ensure below is refused before it can start a child.
    ChildSupervisor idle(gw.url(), gw.resolve());
    idle.Shutdown();
    auto st = idle.Ensure(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "execprovider: supervisor shut down");
    idle.Shutdown();  // idempotent
  }
  Child child(Fake("runner_child_never_dial"));
  ChildSupervisor sup(gw.url(), gw.resolve(), {.connect_token = kSecret, .logger = log::Logger()});
  // Written by the waiter thread and read only after the join, which is what makes the plain
  // variable sound.
  base::Status waited;
  std::thread waiter([&] { waited = sup.Ensure(base::Context::Background()); });
  // A logged start proves that Ensure got past its shut-down check and began the supervision.
  // Shutting down earlier could give the flat refusal tested above instead of the interrupted wait
  // tested here.
  ASSERT_TRUE(child.WaitEvents("start", 1));
  sup.Shutdown();
  waiter.join();
  ASSERT_FALSE(waited);
  // The wait ends with "supervisor shut down", and the first call puts its dial-in prefix in
  // front. A call made after Shutdown gets the other message, without "await runner dial-in".
  EXPECT_EQ(waited.error().message(), "execprovider: await runner dial-in: supervisor shut down");
  EXPECT_TRUE(ProcessEnded(child.Events("start")[0]["pid"].get<pid_t>()));
}

TEST(LocalRunnerSupervisor, ChildEnvironmentTable) {
  std::vector<std::string> environ_entries = {
      "PATH=/usr/bin:/bin",
      " velmora_runner_token =leaked",
      "VELMORA_RUNNER_TOKEN=old",
      "WORKOS_API_KEY=w",
      "OPENAI_API_KEY=sk-dev",
      "E2B_API_KEY=e",
      "velmora_e2b_api_key=e2",
      "VELMORA_SOURCE_CREDENTIAL_KEY=k",
      "VELMORA_SOURCE_CREDENTIAL_KEY_ID=kid",
      "VELMORA_SOURCE_CREDENTIAL_KEY_IDX=kept",
      "NO_EQUALS_SIGN",
      "HOME=/home/dev",
      "HTTPS_PROXY=http://proxy:3128",
  };
  // Keys are compared whole, so the one ending in "_IDX" stays although a blocked key is its
  // prefix. The survivors keep their order, and the single fresh token comes last in place of both
  // inherited spellings.
  EXPECT_THAT(
      RunnerChildEnvironment(environ_entries, "s3cret"),
      ElementsAre("PATH=/usr/bin:/bin", "OPENAI_API_KEY=sk-dev",
                  "VELMORA_SOURCE_CREDENTIAL_KEY_IDX=kept", "NO_EQUALS_SIGN", "HOME=/home/dev",
                  "HTTPS_PROXY=http://proxy:3128", "VELMORA_RUNNER_TOKEN=s3cret"));
  // An empty token still yields its entry, so the runner sees the variable set to nothing rather
  // than absent.
  EXPECT_THAT(RunnerChildEnvironment({}, ""), ElementsAre("VELMORA_RUNNER_TOKEN="));
  // The server's name for itself replaces one it inherited.
  EXPECT_THAT(RunnerChildEnvironment({"VELMORA_RUNNER_SERVER_ID=inherited", "HOME=/h"}, "t", "s1"),
              ElementsAre("HOME=/h", "VELMORA_RUNNER_TOKEN=t", "VELMORA_RUNNER_SERVER_ID=s1"));
  // With no server id given, the inherited entry is neither removed nor replaced, and it stays
  // ahead of the token.
  EXPECT_THAT(RunnerChildEnvironment({"VELMORA_RUNNER_SERVER_ID=inherited"}, "t"),
              ElementsAre("VELMORA_RUNNER_SERVER_ID=inherited", "VELMORA_RUNNER_TOKEN=t"));
}

TEST(LocalRunnerSupervisor, CommandLineAndMCPBaseURL) {
  struct Case {
    std::string engine, mcp;
  };
  // Surrounding blanks are trimmed, and the path, query and fragment are dropped. The port is kept
  // as written, so an explicit 443 survives and an absent one is not filled in. Each rejected form
  // gives an empty string rather than an error.
  for (const Case& c : {
           Case{"ws://127.0.0.1:8080/internal/runner/connect", "http://127.0.0.1:8080"},
           Case{" wss://engine.example.com/a/b?x=1#f ", "https://engine.example.com"},
           Case{"http://[::1]:9/x", "http://[::1]:9"},
           Case{"https://h:443", "https://h:443"},
           Case{"ftp://h/x", ""},
           Case{"ws:///no-host", ""},
           Case{"not a url", ""},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.engine);
    EXPECT_EQ(MCPBaseURLFromEngineWS(c.engine), c.mcp);
  }
  // A blank base URL leaves out the flag along with its value. This is how an engine URL that
  // could not be converted reaches the command line.
  EXPECT_THAT(
      RunnerChildArgs("ws://e", "local", " "),
      ElementsAre("--engine-url", "ws://e", "--runner-id", "local", "--acp", "--trust-all-paths"));
  EXPECT_THAT(RunnerChildArgs("ws://e", "local", "http://e"),
              ElementsAre("--engine-url", "ws://e", "--runner-id", "local", "--acp",
                          "--trust-all-paths", "--mcp-base-url", "http://e"));

  // The binary: the variable, else beside us when present, else the bare name.
  {
    base::testing::ScopedEnv bin("VELMORA_RUNNER_BIN", "/opt/runner");
    EXPECT_EQ(RunnerBinaryPath(), "/opt/runner");
  }
  // An empty value counts as unset, so the lookup goes on to the folder of the running executable
  // and then to the bare name.
  base::testing::ScopedEnv unset("VELMORA_RUNNER_BIN", "");
  EXPECT_EQ(RunnerBinaryPath(), "velmora-runner");  // nothing of that name beside the test

  // A sweep of pid 0 or less would reach our own group: nothing is sent.
  SweepRunnerOrphans(0, log::Logger());
  SweepRunnerOrphans(-1, log::Logger());
  // The sweep returns nothing to check. Getting this far is the result, since a SIGKILL to the
  // test's own group would have ended it.
  SUCCEED();
}

}  // namespace
}  // namespace velmora::execprovider
