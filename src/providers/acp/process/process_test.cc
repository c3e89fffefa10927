// The agent process against the scripted agent: a real child in its own
// process group, real pipes.
#include "providers/acp/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/log/testing.h"
#include "base/testing.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {

class ProcessTestPeer {
 public:
  static void BeforeSettleReady(Process& p, std::function<void()> fn) {
    p.before_settle_ready_ = std::move(fn);
  }
  static std::string StderrTail(const Process& p) { return p.child_->StderrTail(); }
  static void BeforeSessionCancel(Process& p, std::function<void()> fn) {
    p.before_session_cancel_ = std::move(fn);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;
using testing::AgentOptions;

TEST(AgentProcessTest, HandshakeKeepsWhatTheAgentAdvertises) {
  AgentHarness h;
  ASSERT_TRUE(h.Handshake());
  auto& p = *h.process;
  EXPECT_EQ(p.Lifecycle().State(), "ready");
  EXPECT_EQ(p.Sessions().SessionID(), "sess_1");
  EXPECT_TRUE(p.Lifecycle().SupportsLoadSession());
  EXPECT_TRUE(p.Lifecycle().SteeringAdvertised());
  ASSERT_TRUE(p.Lifecycle().GetAgentInfo().has_value());
  EXPECT_EQ(p.Lifecycle().GetAgentInfo()->name, "scripted-agent");
  EXPECT_TRUE(p.Lifecycle().WaitReady(base::Context::Background()));
  ProcessStatus st = p.GetStatus();
  EXPECT_EQ(st.agent_name, "scripted-agent");
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(h.States(), (std::vector<std::string>{"initializing", "ready"}));
  EXPECT_TRUE(p.Events().Queue().Size() == 0);  // state changes reach subscribers only
  // Our pgid is the agent's pid: its own group.
  auto pids = h.Pids();
  EXPECT_EQ(pids.pgid, pids.pid);
  EXPECT_EQ(pids.pid, p.Pid());
  ASSERT_TRUE(p.Stop());
  EXPECT_EQ(p.Lifecycle().State(), "stopped");
  EXPECT_EQ(p.GetStatus().pid, 0);
}

// The status of a starting process is read at any time (the session state
// of a chat whose agent is still coming up): a read during the handshake
// sees no identity or the whole of it. The status and the auth methods are
// two reads, so the handshake may land between them; what it published is
// never taken back, so once the status shows the agent, the auth methods
// read after it are there too.
TEST(AgentProcessTest, StatusReadsDuringTheHandshakeSeeNoneOrTheWholeIdentity) {
  AgentHarness h({.scenario = R"({"methods":{"initialize":[{"op":"sleep","s":0.3},
      {"op":"reply","result":{"protocolVersion":1,
       "agentInfo":{"name":"slow-agent","version":"2.0"},
       "agentCapabilities":{"loadSession":true},
       "authMethods":[{"type":"agent","name":"Log in"}]}}]}})"});
  ASSERT_TRUE(h.Start());
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!done.load()) {
      ProcessStatus st = h.process->GetStatus();
      const size_t methods = h.process->Lifecycle().AuthMethods().size();
      seen.insert(st.agent_name + "/" + st.agent_version + "/" + std::to_string(methods));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto st = h.process->Initialize(base::Context::Background(), ClientInfo{"velmora", "", "t"});
  done.store(true);
  reader.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(seen.contains("//0"));
  for (const auto& s : seen) {
    EXPECT_TRUE(s == "//0" || s == "//1" || s == "slow-agent/2.0/1") << s;
  }
  EXPECT_EQ(h.process->GetStatus().agent_version, "2.0");
  EXPECT_TRUE(h.process->Lifecycle().SupportsLoadSession());
  EXPECT_FALSE(h.process->Lifecycle().SteeringAdvertised());
}

TEST(AgentProcessTest, CrashAfterStderrGivesOneErrorWithTheTail) {
  AgentHarness h({.scenario = R"({"on_start":[{"op":"sleep","s":0.3},
      {"op":"stderr","text":"fatal: first"},{"op":"stderr","text":"  "},
      {"op":"stderr","text":"fatal: second"},{"op":"exit","code":1}]})"});
  ASSERT_TRUE(h.Start());
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->type, "error");
  EXPECT_EQ(ev->error, "ACP process disconnected unexpectedly");
  ASSERT_TRUE(ev->acp_error.has_value());
  EXPECT_EQ(ev->acp_error->stage, "process_io");
  EXPECT_EQ(ev->acp_error->issue_kind, "process_disconnected");
  EXPECT_EQ(ev->acp_error->message, "ACP process disconnected: fatal: first\nfatal: second");
  EXPECT_EQ(h.process->Lifecycle().State(), "error");
  // No second report, whoever came late.
  EXPECT_EQ(h.Next(300ms), nullptr);
  EXPECT_EQ(h.CountLogged("ACP process I/O ended unexpectedly") +
                h.CountLogged("ACP process exited unexpectedly"),
            1u);
  auto ce = h.process->Lifecycle().currentClassifiedError();
  ASSERT_TRUE(ce.has_value());
  EXPECT_EQ(ce->user_message, "ACP process disconnected unexpectedly");
  auto failure = h.process->Lifecycle().WaitReady(base::Context::Background());
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().message(), "process initialization failed: error");
  ASSERT_TRUE(h.process->Stop());  // the child is gone: no signal, no hang
  EXPECT_EQ(h.process->Lifecycle().State(), "stopped");
}

// An agent that answers and exits at once: the watcher's failure, ordered
// before the settle to "ready" by the test seam, is kept. The process is
// not offered for reuse, and what the caller is told is that failure, with
// the agent's standard error, not a later send error.
TEST(AgentProcessTest, AFailureRecordedAsTheAgentAnswersIsNeverOverwrittenByReady) {
  const std::string reply_and_exit = R"([{"op":"reply"},{"op":"exit","code":3}])";
  const std::string unsupported_and_exit =
      R"([{"op":"reply_error","error":{"code":-32000,"message":"Unsupported model"}},)"
      R"({"op":"exit","code":3}])";
  struct Case {
    std::string name;
    std::string methods;  // the scenario's "methods"
    std::string prompt;   // the steps of a prompt after the handshake; empty: none
    // The call that settles; its result.
    std::function<base::Status(AgentHarness&)> run;
    std::string error_prefix;  // of the call's error; empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {"session/new", R"({"session/new":)" + reply_and_exit + "}", "",
       [](AgentHarness& h) {
         return h.process->Sessions().NewSessionWithParams(base::Context::Background(), h.Dir(), {},
                                                           std::nullopt);
       },
       "session/new call: "},
      {"session/load", R"({"session/load":)" + reply_and_exit + "}", "",
       [](AgentHarness& h) -> base::Status {
         auto r = h.process->Sessions().LoadSessionWithParams(base::Context::Background(), "old_1",
                                                              h.Dir(), {});
         if (r) return base::Ok();
         // Not a fallback to a new session on the gone agent.
         EXPECT_FALSE(AsLoadSessionRecoveryError(r.error()).has_value());
         return base::Fail(r.error());
       },
       "session/load call: "},
      {"prompt completed", "{}", reply_and_exit, nullptr, ""},
      {"unsupported model", "{}", unsupported_and_exit, nullptr,
       "session/prompt call: unsupported model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h({.scenario = R"({"on_start":[{"op":"stderr","text":"fatal: token expired"}],)"
                                R"("methods":)" +
                                c.methods + "}"});
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.process->Initialize(base::Context::Background(), std::nullopt));
    // The line is in the tail before the agent is asked anything.
    ASSERT_TRUE(base::testing::Eventually([&] { return h.Logged("ACP process stderr"); }));
    std::function<base::Status(AgentHarness&)> run = c.run;
    if (!c.prompt.empty()) {
      ASSERT_TRUE(h.process->Sessions().NewSessionWithParams(base::Context::Background(), h.Dir(),
                                                             {}, std::nullopt));
      run = [&](AgentHarness& h) {
        return h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(c.prompt));
      };
    }
    bool failed_first = false;
    ProcessTestPeer::BeforeSettleReady(*h.process, [&] {
      failed_first = h.process->Lifecycle().WaitForClassifiedError(base::testing::Scaled(20s));
    });
    base::Status st = run(h);
    ASSERT_TRUE(failed_first) << "the agent's exit was not seen";
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else if (st) {
      ADD_FAILURE() << "the call succeeded";
    } else {
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error_prefix));
      if (c.prompt.empty()) {
        EXPECT_THAT(st.error().message(), ::testing::HasSubstr("fatal: token expired"));
        auto ce = AsClassifiedError(st.error());
        EXPECT_EQ(ce ? ce->normalized.stage : "", "process_io");
      }
    }
    EXPECT_EQ(h.process->Lifecycle().State(), "error");
    EXPECT_FALSE(h.process->Lifecycle().IsRunning());
    auto held = h.process->Lifecycle().currentClassifiedError();
    ASSERT_TRUE(held.has_value());
    EXPECT_THAT(held->normalized.message, ::testing::HasSubstr("fatal: token expired"));
    EXPECT_EQ(h.process->GetStatus().state, "error");
    // Subscribers are told "error" and never "ready" after it. The notices
    // run outside the lifecycle's lock, so the watcher's may still be on its
    // way, and a change made just before the failure ("prompting") may be
    // told after it; readers take the state the process reports.
    ASSERT_TRUE(base::testing::Eventually([&] {
      const std::vector<std::string> told = h.States();
      return std::ranges::find(told, "error") != told.end();
    }));
    const std::vector<std::string> states = h.States();
    const auto error_at = std::ranges::find(states, "error");
    EXPECT_EQ(std::find(error_at, states.end(), "ready"), states.end());
  }
}

// A line over the reader's 1 MiB is dropped whole, and the reader goes on:
// the lines before and after it make the tail, and the agent, which wrote
// all of it, reaches its exit.
TEST(AgentProcessTest, AnOverlongStderrLineIsDroppedAndReadingGoesOn) {
  AgentHarness h({.scenario = R"({"on_start":[{"op":"stderr","text":"before"},
      {"op":"stderr_big","n":3145728},{"op":"stderr","text":"after"},
      {"op":"stderr_big","n":1048577},{"op":"stderr","text":"last"},{"op":"exit","code":1}]})"});
  ASSERT_TRUE(h.Start());
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->type, "error");
  ASSERT_TRUE(ev->acp_error.has_value());
  EXPECT_THAT(ev->acp_error->message, ::testing::EndsWith(": before\nafter\nlast"));
  EXPECT_EQ(h.CountLogged("ACP process stderr line too long; dropped"), 2u);
  EXPECT_EQ(h.CountLogged("failed to read ACP process stderr"), 0u);
  ASSERT_TRUE(h.process->Stop());
}

// An agent that writes far more standard error than the log takes: each
// window (the start, then each prompt) logs about 32 KiB, lines cut to
// 4 KiB, and one line saying what it left out; the tail that failure
// reports use keeps the last lines, logged or not.
TEST(AgentProcessTest, StandardErrorReachesTheLogWithinABoundAndTheTailKeepsTheEnd) {
  AgentHarness h({.scenario = R"({"on_start":[{"op":"stderr_big","n":10000},
      {"op":"stderr_lines","n":200,"width":1000,"prefix":"start"}]})"});
  ASSERT_TRUE(h.Start());
  auto lastLine = [](std::string_view prefix) {
    std::string l = std::string(prefix) + "-";
    l += prefix == "start" ? "199" : "099";
    return l + std::string(1000 - l.size(), '.');
  };
  // Every start-up line was read before the first prompt opens a window.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return ProcessTestPeer::StderrTail(*h.process).ends_with(lastLine("start")); }));
  ASSERT_TRUE(h.process->Initialize(base::Context::Background(), std::nullopt));
  ASSERT_TRUE(h.process->Sessions().NewSessionWithParams(base::Context::Background(), h.Dir(), {},
                                                         std::nullopt));
  ASSERT_TRUE(h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(R"([{"op":"stderr_lines","n":100,"width":1000,"prefix":"turn"}])")));
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return ProcessTestPeer::StderrTail(*h.process).ends_with(lastLine("turn")); }));
  ASSERT_TRUE(h.process->Stop());  // the reader's end closes the prompt's window

  size_t logged_bytes = 0, start_lines = 0, turn_lines = 0, cut = 0;
  std::vector<std::pair<uint64_t, uint64_t>> notes;
  for (const auto& r : h.capture->Records()) {
    if (r.message == "ACP process stderr") {
      const std::string& line = log::testing::Attr(r, "line")->string();
      logged_bytes += line.size();
      start_lines += line.starts_with("start-");
      turn_lines += line.starts_with("turn-");
      cut += line == std::string(4096, 'e');
    } else if (r.message == "ACP process stderr truncated") {
      notes.emplace_back(log::testing::Attr(r, "truncated_bytes")->uint64(),
                         log::testing::Attr(r, "truncated_lines")->uint64());
    }
  }
  // Each record costs the window its line and 192 bytes of its own. Start:
  // the long line cut to 4 KiB (4290), then 1000-byte lines (1194 each)
  // while the window holds less than 32 KiB (24 of them); the cut's rest
  // and 176 lines are left out. The prompt: 28 lines logged, 72 left out.
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(start_lines, 24u);
  EXPECT_EQ(turn_lines, 28u);
  EXPECT_EQ(notes, (std::vector<std::pair<uint64_t, uint64_t>>{{5904 + 176000, 177}, {72000, 72}}));
  EXPECT_LE(logged_bytes, 2u * (32 + 4) * 1024);
  // The tail holds the last 8 KiB, lines none of which reached the log.
  const std::string tail = ProcessTestPeer::StderrTail(*h.process);
  EXPECT_NE(tail.find("\nturn-092"), std::string::npos);
  EXPECT_EQ(tail.find("turn-091"), std::string::npos);
  EXPECT_TRUE(tail.ends_with(lastLine("turn")));
}

// The window is counted in what the log takes, not in what the agent
// wrote: short lines, each of which makes a record several times its size,
// fill the log file with about one window, and the rest is noted as left
// out.
TEST(AgentProcessTest, ShortStderrLinesPutAboutOneWindowInTheLogFile) {
  log::StringWriter file;
  AgentHarness h(
      {.scenario = R"({"on_start":[{"op":"stderr_lines","n":2000,"width":20,"prefix":"short"}]})",
       .log_file = &file});
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(base::testing::Eventually([&] {
    return ProcessTestPeer::StderrTail(*h.process).ends_with("short-1999" + std::string(10, '.'));
  }));
  ASSERT_TRUE(h.process->Stop());  // the reader's end closes the window

  size_t logged_bytes = 0, logged_lines = 0;
  for (const std::string& line : file.Lines()) {
    if (line.find(R"("msg":"ACP process stderr",)") == std::string::npos) continue;
    logged_bytes += line.size() + 1;
    ++logged_lines;
  }
  // The last record may pass the bound by itself.
  EXPECT_LE(logged_bytes, 32u * 1024 + 256);
  EXPECT_GE(logged_lines, 100u);
  uint64_t left_out = 0;
  for (const auto& r : h.capture->Records()) {
    if (r.message == "ACP process stderr truncated") {
      left_out += log::testing::Attr(r, "truncated_lines")->uint64();
    }
  }
  EXPECT_EQ(logged_lines + left_out, 2000u);
}

TEST(AgentProcessTest, StopEndsAChildAndGrandchildThatIgnoreSIGTERM) {
  AgentHarness h({.ignore_term = true, .grandchild = true});
  ASSERT_TRUE(h.Handshake());
  auto pids = h.Pids();
  ASSERT_GT(pids.grandchild, 0);
  ASSERT_TRUE(testing::GroupAlive(pids.pgid));
  ASSERT_TRUE(h.process->Stop());
  EXPECT_EQ(h.process->Lifecycle().State(), "stopped");
  EXPECT_FALSE(testing::GroupAlive(pids.pgid));
  // The child was reaped by us: no zombie of ours left.
  EXPECT_TRUE(base::testing::ProcessEnded(pids.pid));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pids.pid)));
  EXPECT_FALSE(h.Logged("ACP process exited unexpectedly"));
  EXPECT_EQ(h.Next(50ms), nullptr);  // a stop is no failure
  EXPECT_FALSE(
      h.process->Events().Queue().Receive(base::Context::Background()).has_value());  // closed
}

// The agent gets SIGTERM first and may end in order; a helper of it that
// ignores SIGTERM is still gone after Stop.
TEST(AgentProcessTest, StopSendsSIGTERMFirstAndEndsWhatTheAgentLeft) {
  AgentHarness h({.grandchild = true});
  ASSERT_TRUE(h.Handshake());
  auto pids = h.Pids();
  ASSERT_TRUE(h.process->Stop());
  EXPECT_FALSE(testing::GroupAlive(pids.pgid));
  bool found = false;
  for (const auto& r : h.capture->Records()) {
    if (r.message != "process stopped") continue;
    found = true;
    EXPECT_EQ(log::testing::Attr(r, "error")->string(), "signal: terminated");
  }
  EXPECT_TRUE(found);
}

// A stop ends the standard error reader even while something outside the
// agent's group still holds the pipe open; that is how a stop goes, not a
// failed read to warn of.
TEST(AgentProcessTest, AStopWhileTheStderrPipeIsHeldOpenWarnsOfNoFailedRead) {
  base::testing::TempDir dir;
  const std::string holder_file = dir.File("holder.pid");
  AgentHarness h({.env = {"ACP_AGENT_STDERR_HOLDER=" + holder_file}});
  ASSERT_TRUE(h.Handshake());
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(holder_file); }));
  std::ifstream in(holder_file);
  pid_t holder = 0;
  in >> holder;
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(h.process->Stop());
  EXPECT_FALSE(base::testing::ProcessEnded(holder));  // the pipe stayed open all along
  EXPECT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EQ(h.CountLogged("failed to read ACP process stderr"), 0u);
  EXPECT_FALSE(h.Logged("timed out waiting for ACP process tasks"));  // the reader ended
}

// What the agent puts in the background, in a session of its own and away
// from its group (a double fork, SIGTERM ignored), ends with the stop; the
// same job of another agent of ours does not.
TEST(AgentProcessTest, AStopEndsEveryProcessTheAgentLeftAnywhere) {
  base::testing::TempDir dir;
  const std::string job =
      "python3 " + std::string(VELMORA_FAKES_DIR) + "/agent_job.py " + dir.File("job") + " ";
  auto scenario = [&](const std::string& role) {
    const std::string command =
        "( setsid " + job + role + " 30 ignore-term </dev/null >/dev/null 2>&1 & )";
    return nlohmann::json{{"on_start", {{{"op", "shell"}, {"command", command}}}}}.dump();
  };
  AgentHarness stopped({.scenario = scenario("stopped")});
  AgentHarness other({.scenario = scenario("other")});
  ASSERT_TRUE(stopped.Handshake());
  ASSERT_TRUE(other.Handshake());
  auto pidOf = [&](const std::string& role) {
    const std::string file = dir.File("job." + role + ".pid");
    EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(file); }));
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
  };
  const pid_t left = pidOf("stopped");
  const pid_t others = pidOf("other");
  ASSERT_GT(left, 0);
  ASSERT_GT(others, 0);
  ASSERT_TRUE(stopped.process->Stop());
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(left); }));
  EXPECT_FALSE(base::testing::ProcessEnded(others));
  ASSERT_TRUE(other.process->Stop());
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(others); }));
  EXPECT_FALSE(std::filesystem::exists(dir.File("job.stopped.written")));
}

TEST(AgentProcessTest, InitializeNeverAnsweredFailsUnderTheCallersDeadline) {
  AgentHarness h({.scenario = R"({"initialize":"never"})"});
  ASSERT_TRUE(h.Start());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto st = h.process->Initialize(ctx, std::nullopt);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "initialize call: context deadline exceeded");
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  auto ce = AsClassifiedError(st.error());
  ASSERT_TRUE(ce.has_value());
  EXPECT_EQ(ce->normalized.stage, "initialize");
  EXPECT_EQ(h.process->Lifecycle().State(), "error");

  // A cancelled caller is answered with the cancellation, nothing recorded.
  AgentHarness c({.scenario = R"({"initialize":"never"})"});
  ASSERT_TRUE(c.Start());
  auto [cctx, ccancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ccancel();
  });
  auto cst = c.process->Initialize(cctx, std::nullopt);
  t.join();
  ASSERT_FALSE(cst.has_value());
  EXPECT_EQ(cst.error().message(), "context canceled");
  EXPECT_EQ(c.process->Lifecycle().State(), "initializing");
}

// An agent that ends before it answers initialize: the start's failure
// says how it ended and what it said last, not that the call was cut off.
TEST(AgentProcessTest, AStartThatDiesSaysHowTheAgentEnded) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string how;
    std::string line;
  } cases[] = {
      {"exits at once", R"({"on_start":[{"op":"stderr","text":"Error: Cannot find module 'acp'"},
          {"op":"exit","code":1}]})",
       "exit status 1", "Error: Cannot find module 'acp'"},
      {"exits a second after reading initialize",
       R"({"methods":{"initialize":[{"op":"stderr","text":"SyntaxError: Unexpected token"},
          {"op":"sleep","s":1},{"op":"exit","code":3}]}})",
       "exit status 3", "SyntaxError: Unexpected token"},
      {"killed by a signal", R"({"on_start":[{"op":"stderr","text":"npm ERR! ENOENT"},
          {"op":"shell","command":"kill -KILL $PPID"}]})",
       "signal: killed", "npm ERR! ENOENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h({.scenario = c.scenario});
    ASSERT_TRUE(h.Start());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto st = h.process->Initialize(ctx, std::nullopt);
    cancel();
    ASSERT_FALSE(st.has_value());
    auto ce = AsClassifiedError(st.error());
    ASSERT_TRUE(ce.has_value()) << st.error().message();
    EXPECT_EQ(ce->user_message, "The agent exited while starting (" + c.how + "): " + c.line);
    EXPECT_EQ(ce->normalized.message, c.how + ": " + c.line);
    EXPECT_EQ(st.error().message(), "initialize call: " + c.how + ": " + c.line);
    EXPECT_EQ(h.process->GetStatus().error, c.how + ": " + c.line);
    EXPECT_EQ(h.process->Lifecycle().State(), "error");
  }
}

// A stop while the agent sets itself up (npx filling its cache) lets it
// finish what it writes, also when a signal would cut that setup short: the
// stop returns at once, the agent is left until it answers initialize and
// is then ended, and the next launch finds its setup whole. One that takes
// longer than the grace is gone after it, and so is one a hurry cuts off.
TEST(AgentProcessTest, AStopWhileTheAgentSetsItselfUpLetsItFinishWithinTheGrace) {
  base::testing::TempDir dir;
  struct Setup {
    const char* name;
    const char* on_term;  // what SIGTERM does to the setup
  } setups[] = {{"finishes-on-term", "finish"}, {"cut-by-term", "cut"}};
  for (const auto& c : setups) {
    SCOPED_TRACE(c.name);
    const std::string setup = dir.File(std::string("setup-") + c.name);
    const std::vector<std::string> env{"ACP_AGENT_SETUP=" + setup,
                                       std::string("ACP_AGENT_SETUP_TERM=") + c.on_term};
    {
      std::vector<std::string> slow = env;
      slow.push_back("ACP_AGENT_SETUP_SECONDS=3");
      AgentHarness h({.env = slow, .starting_stop_grace = 30s});
      ASSERT_TRUE(h.Start());
      const pid_t pgid = h.Pids().pgid;
      // As the manager's start does: the stop comes while initialize waits.
      std::jthread init(
          [&] { EXPECT_FALSE(h.process->Initialize(base::Context::Background(), std::nullopt)); });
      ASSERT_TRUE(base::testing::Eventually([&] {
        return std::filesystem::exists(setup) && h.process->Lifecycle().State() == "initializing";
      }));
      const auto before = std::chrono::steady_clock::now();
      ASSERT_TRUE(h.process->Stop());
      init.join();
      EXPECT_LT(std::chrono::steady_clock::now() - before, base::testing::Scaled(1500ms));
      EXPECT_EQ(h.process->Lifecycle().State(), "stopped");
      // Ended once it answered, not at the grace's end.
      EXPECT_TRUE(base::testing::Eventually([&] { return !testing::GroupAlive(pgid); }, 20s));
      EXPECT_TRUE(h.Logged("process stopped"));
    }
    std::ifstream f(setup);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with("end of setup\n")) << text;
    AgentHarness next({.env = env});
    EXPECT_TRUE(next.Handshake());
  }

  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool hurry;
  } cases[] = {{"past the grace", 1s, false}, {"hurried", 30s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slow = dir.File(std::string("slow-") + c.name);
    AgentHarness h({.env = {"ACP_AGENT_SETUP=" + slow, "ACP_AGENT_SETUP_SECONDS=120"},
                    .starting_stop_grace = c.grace});
    ASSERT_TRUE(h.Start());
    const pid_t pgid = h.Pids().pgid;
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(slow); }));
    ASSERT_TRUE(h.process->Stop());
    if (c.hurry) h.Hurry();
    EXPECT_TRUE(base::testing::Eventually([&] { return !testing::GroupAlive(pgid); },
                                          base::testing::Scaled(10s)));
  }
}

TEST(AgentProcessTest, InitializeErrorReplyAndCodexMeta) {
  AgentHarness h({.scenario = R"({"initialize":{"error":{"code":-32000,"message":"login",
      "data":{"authMethods":[{"type":"","name":"Sign in"}]}}}})"});
  ASSERT_TRUE(h.Start());
  auto st = h.process->Initialize(base::Context::Background(), std::nullopt);
  ASSERT_FALSE(st.has_value());
  auto ce = AsClassifiedError(st.error());
  ASSERT_TRUE(ce.has_value());
  EXPECT_EQ(ce->normalized.name, "authentication_required");
  ASSERT_EQ(ce->auth_methods.size(), 1u);
  EXPECT_EQ(ce->auth_methods[0].type, "agent");
  EXPECT_EQ(h.process->GetStatus().error,
            "RPC error -32000: login (data: "
            "{\"authMethods\":[{\"name\":\"Sign in\",\"type\":\"\"}]})");
}

// A refused session/new is logged once with the agent's stderr, whose tail
// is cut to 2 KiB in the log line (the classified error keeps its own tail).
TEST(AgentProcessTest, RefusedSessionNewLogsATruncatedStderrTail) {
  AgentHarness h(
      {.scenario = R"({"on_start":[{"op":"stderr","text":")" + std::string(3000, 'x') +
                   R"("}],"session_new":{"error":{"code":-32603,"message":"no room"}}})"});
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.process->Initialize(base::Context::Background(), std::nullopt));
  // The agent wrote its stderr before it answered; the stderr reader is a
  // thread of its own, so give it a moment to take the lines in.
  std::this_thread::sleep_for(base::testing::Scaled(300ms));
  auto st = h.process->Sessions().NewSessionWithParams(base::Context::Background(), ".", {},
                                                       std::nullopt);
  ASSERT_FALSE(st.has_value());
  std::vector<log::Record> failed;
  for (const auto& r : h.capture->Records()) {
    if (r.message == "ACP session/new failed") failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 1u);
  const log::Value* tail = log::testing::Attr(failed[0], "stderr_tail");
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->string(), std::string(2048, 'x') + "...[truncated]");
}

TEST(AgentProcessTest, OnlyCodexAcpAsksForNativeSubagentSessions) {
  for (const std::string provider : {"codex-acp", " codex-acp", "claude-acp"}) {
    SCOPED_TRACE(provider);
    AgentHarness h({.provider = provider});
    ASSERT_TRUE(h.Start());
    std::mutex mu;
    std::string sent;
    h.process->GetClient()->SetDebugCallback([&](std::string_view dir, std::string_view text) {
      std::lock_guard l(mu);
      if (dir == "stdin") sent += std::string(text) + "\n";
    });
    ASSERT_TRUE(h.process->Initialize(base::Context::Background(), std::nullopt));
    std::lock_guard l(mu);
    EXPECT_NE(sent.find(R"("terminal":true)"), std::string::npos);
    EXPECT_EQ(sent.find("nativeSubagentSessions") != std::string::npos, provider == "codex-acp");
  }
}

TEST(AgentProcessTest, FlagsAndTimestamps) {
  AgentHarness h;
  auto& p = *h.process;
  EXPECT_FALSE(p.Marks().HasConversationContext());
  p.Marks().SetHasConversationContext(true);
  EXPECT_TRUE(p.Marks().HasConversationContext());
  p.Marks().SetVelmoraToolsMCPMounted(true);
  EXPECT_TRUE(p.Marks().VelmoraToolsMCPMounted());
  p.Marks().SetFirstTurnInstructionInjected(true);
  EXPECT_TRUE(p.Marks().FirstTurnInstructionInjected());
  p.Marks().SetWorkflowRuntimeStrategy("generic_mcp_bootstrap");
  EXPECT_EQ(p.Marks().WorkflowRuntimeStrategy(), "generic_mcp_bootstrap");
  EXPECT_FALSE(p.Marks().WorkflowBootstrapSent());
  p.Marks().MarkWorkflowBootstrapSent();
  EXPECT_TRUE(p.Marks().WorkflowBootstrapSent());
  p.Marks().SetStartupDecision("load_session", "stored session", true, "");
  EXPECT_EQ(p.Marks().GetStartupDecision().strategy, "load_session");
  EXPECT_TRUE(p.Marks().GetStartupDecision().load_attempted);
  EXPECT_EQ(p.StartedAt(), p.Marks().LastActivityAt());
  p.Marks().UpdateActivity();
  EXPECT_GE(p.Marks().LastActivityAt(), p.StartedAt());
}

TEST(AgentProcessTest, StopTwiceAfterAFailedStartAndAfterTheChildDied) {
  {
    AgentHarness h;
    ASSERT_TRUE(h.Handshake());
    ASSERT_TRUE(h.process->Stop());
    ASSERT_TRUE(h.process->Stop());
    EXPECT_EQ(h.CountLogged("process stopped"), 1u);
    EXPECT_EQ(h.process->Lifecycle().State(), "stopped");
  }
  {
    ProcessConfig c{.id = "x", .command = "/nonexistent/agent"};
    auto capture = std::make_shared<log::testing::SharedCaptureHandler>();
    c.logger = log::Logger(capture);
    Process p(std::move(c));
    auto st = p.Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("start process: ")) << st.error().message();
    EXPECT_EQ(p.Lifecycle().State(), "starting");
    ASSERT_TRUE(base::testing::FinishesWithin(
        1000ms, [&] { (void)p.Stop(); }, [] {}));
    EXPECT_EQ(p.Lifecycle().State(), "stopped");
    bool logged = false;
    for (const auto& r : capture->Records()) {
      if (r.message == "process stopped") logged = log::testing::Attr(r, "error")->string().empty();
    }
    EXPECT_TRUE(logged);
  }
  {
    AgentHarness h({.scenario = R"({"on_start":[{"op":"exit","code":0}]})"});
    ASSERT_TRUE(h.Start());
    auto ev = h.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, "error");
    ASSERT_TRUE(base::testing::FinishesWithin(
        1000ms, [&] { (void)h.process->Stop(); }, [] {}));
    EXPECT_EQ(h.process->Lifecycle().State(), "stopped");
  }
}

// The steps of one padded line: `head`, `n` bytes, `tail`.
nlohmann::ordered_json Padded(std::string head, int n, std::string tail) {
  return {{"op", "padded"}, {"head", std::move(head)}, {"n", n}, {"tail", std::move(tail)}};
}

// The start of an agent_message_chunk update whose text the padding is.
constexpr std::string_view kChunkHead =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"{session}",)"
    R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";

// An agent line over the bound costs only itself: an over-long update is
// dropped and the process serves on, and a turn that lost one ends saying
// so, with what was read before and after it, wherever the line's members
// stand in it; an over-long request of the agent is refused, which the
// agent reads; an over-long answer to the prompt, which can never be read,
// is one process I/O failure whose recovery is to send again, as a new
// process serves the next message.
TEST(AgentProcessTest, AnOverlongLineCostsOnlyItself) {
  AgentHarness h(
      {.scenario = R"({"on_start":[{"op":"big","n":200000}]})", .max_line_bytes = 65536});
  ASSERT_TRUE(h.Handshake());
  // The update dropped before the prompt is not this turn's.
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(),
                                    AgentHarness::Steps(R"([{"op":"updates","n":1}])")));
  auto whole = h.EventsUntil("complete");
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole.back()->type, "complete");

  EXPECT_FALSE(h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(R"([{"op":"big","n":300000},{"op":"updates","n":1}])")));
  auto evs = h.EventsUntil("error");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->type, "token");
  EXPECT_EQ(evs[0]->content, "0");
  EXPECT_EQ(evs[1]->type, "error");
  EXPECT_EQ(evs[1]->error,
            "The agent's message was too large to read and is missing from its answer");
  ASSERT_TRUE(evs[1]->acp_error.has_value());
  EXPECT_EQ(evs[1]->acp_error->stage, "session_prompt");
  ASSERT_TRUE(evs[1]->recovery.has_value());
  EXPECT_EQ(evs[1]->recovery->kind, "none");
  EXPECT_EQ(h.process->Lifecycle().State(), kStateReady);
  EXPECT_EQ(h.CountLogged("agent message exceeds the line limit; dropped"), 2u);

  // Updates whose own members follow the text, among members of the same
  // names deeper down.
  const std::string decoy_params =
      R"({"sessionId":"{session}","id":1,"method":"fs/read_text_file",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  const nlohmann::ordered_json lost_updates[] = {
      Padded(R"({"jsonrpc":"2.0","params":)" + decoy_params, 100000,
             R"("}}},"method":"session/update"})"),
      Padded(R"({"params":)" + decoy_params + R"("id":2,"method":"x"},{"id":3)", 100000,
             R"("}"}}},"id":null,"method":"session/update","jsonrpc":"2.0"})"),
  };
  for (const auto& lost : lost_updates) {
    SCOPED_TRACE(base::DumpJSON(lost["tail"]));
    const auto steps = nlohmann::ordered_json::array({{{"op", "updates"}, {"n", 1}}, lost});
    auto [bounded, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    EXPECT_FALSE(h.process->SendPrompt(bounded, AgentHarness::Steps(base::DumpJSON(steps))));
    cancel();
    auto lost_evs = h.EventsUntil("error");
    ASSERT_EQ(lost_evs.size(), 2u);
    EXPECT_EQ(lost_evs[0]->content, "0");
    EXPECT_EQ(lost_evs[1]->type, "error");
    EXPECT_EQ(lost_evs[1]->error,
              "The agent's message was too large to read and is missing from its answer");
    EXPECT_EQ(h.process->Lifecycle().State(), kStateReady);
  }

  // A request whose id follows its params is answered with the refusal,
  // so neither the agent nor the turn waits for more.
  {
    auto request =
        Padded(R"({"jsonrpc":"2.0","method":"fs/read_text_file","params":{"sessionId":"{session}",)"
               R"("path":"a.txt","id":1,"pad":")",
               100000, R"("},"id":{rid}})");
    request["request"] = true;
    auto [bounded, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    EXPECT_TRUE(h.process->SendPrompt(
        bounded, AgentHarness::Steps(base::DumpJSON(nlohmann::ordered_json::array({request})))));
    cancel();
    auto answered = h.EventsUntil("complete");
    ASSERT_EQ(answered.size(), 2u);
    auto refusal = base::ParseJSON(answered[0]->content);
    ASSERT_TRUE(refusal.has_value()) << answered[0]->content;
    EXPECT_EQ((*refusal)["id"], 1001);
    EXPECT_EQ((*refusal)["error"]["code"], -32600);
    EXPECT_EQ((*refusal)["error"]["message"],
              "invalid request: message exceeds the limit of 65536 bytes");
    EXPECT_EQ(answered[1]->type, "complete");
  }

  auto st = h.process->SendPrompt(base::Context::Background(),
                                  AgentHarness::Steps(R"([{"op":"overlong_reply","n":100000}])"));
  EXPECT_FALSE(st);
  auto ev = h.EventsUntil("error");
  ASSERT_FALSE(ev.empty());
  ASSERT_EQ(ev.back()->type, "error");
  ASSERT_TRUE(ev.back()->acp_error.has_value());
  EXPECT_EQ(ev.back()->acp_error->stage, "process_io");
  EXPECT_EQ(ev.back()->acp_error->message, "read error: JSON-RPC line exceeds 65536 bytes");
  EXPECT_EQ(ev.back()->error,
            "The agent's message was too large to read; the next message starts a new agent "
            "process");
  ASSERT_TRUE(ev.back()->recovery.has_value());
  EXPECT_EQ(ev.back()->recovery->kind, "none");
  EXPECT_TRUE(ev.back()->recovery->user_actionable);
  auto failed = h.process->Lifecycle().currentClassifiedError();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(IsOverlongReplyFailure(*failed));
  EXPECT_EQ(h.Next(300ms), nullptr);
}

// An over-long line still being read when its turn is cancelled is that
// turn's loss, not the next turn's: the next turn, which starts while the
// line is read and whose answer is whole, completes.
TEST(AgentProcessTest, ACancelledTurnsOverlongLineIsNotChargedToTheNext) {
  base::testing::TempDir dir;
  const std::string prompts = dir.File("prompts.jsonl");
  const std::string gate = dir.File("gate");
  AgentHarness h({.scenario = base::DumpJSON(nlohmann::ordered_json{{"prompt_log", prompts}}),
                  .max_line_bytes = 65536});
  ASSERT_TRUE(h.Handshake());
  auto line = Padded(std::string(kChunkHead), 200000, R"("}}}})");
  line["gate"] = gate;
  const auto cancelled_steps = nlohmann::ordered_json::array({{{"op", "updates"}, {"n", 1}}, line});
  auto [turn, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status first = base::Ok();
  std::thread first_turn([&, turn = turn] {
    first = h.process->SendPrompt(turn, AgentHarness::Steps(base::DumpJSON(cancelled_steps)));
  });
  ACPEventPtr token;
  while ((token = h.Next()) && token->type != "token") {
  }
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->content, "0");  // the line is begun right after it
  cancel();
  first_turn.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), base::ErrCanceled));

  base::Status next = base::Ok();
  auto [bounded, stop_waiting] = base::Context::WithTimeout(base::Context::Background(), 30s);
  std::thread next_turn([&, bounded = bounded] {
    next = h.process->SendPrompt(bounded, AgentHarness::Steps(R"([{"op":"updates","n":1}])"));
  });
  // The line ends once the next prompt has reached the agent.
  EXPECT_TRUE(base::testing::Eventually([&] {
    std::ifstream f(prompts);
    return std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n') >=
           2;
  }));
  { std::ofstream(gate) << "go\n"; }
  next_turn.join();
  stop_waiting();
  EXPECT_TRUE(next.has_value()) << next.error().message();
  auto evs = h.EventsUntil("complete");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->content, "0");
  EXPECT_EQ(evs[1]->type, "complete");
  EXPECT_EQ(h.CountLogged("agent message exceeds the line limit; dropped"), 1u);
}

TEST(AgentProcessTest, EventsAndSubscribers) {
  AgentHarness h;
  ASSERT_TRUE(h.Handshake());
  int later = 0;
  auto bad =
      h.process->Events().Subscribe([](const ACPEvent&) { throw std::runtime_error("boom"); });
  auto good = h.process->Events().Subscribe([&](const ACPEvent& ev) {
    if (ev.type == "complete") ++later;
  });
  auto none = h.process->Events().Subscribe(nullptr);
  none();
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(),
                                    AgentHarness::Steps(R"([{"op":"updates","n":2}])")));
  EXPECT_EQ(later, 1);
  EXPECT_TRUE(h.Logged("ACP event subscriber panicked"));
  bad();
  bad();  // twice is harmless
  auto drained = h.process->Events().Drain();
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[2]->type, "complete");
  EXPECT_TRUE(h.process->Events().Drain().empty());
}

TEST(AgentProcessTest, StatusRedactsSecretLookingEnv) {
  AgentHarness h;
  h.process->SetCustomEnv({{"ANTHROPIC_API_KEY", "sk-1"},
                           {"github_token", "t"},
                           {"MY_PASSWORD", "p"},
                           {"SOME_CREDENTIALS", "c"},
                           {"X_SECRET", "s"},
                           {"GITHUB_PAT", "ghp_1"},
                           {"ANTHROPIC_AUTH", "a"},
                           {"UPSTREAM", "postgres://u:pw@h/db"},
                           {"GIT_AUTHOR_NAME", "Ann"},
                           {"PATH_EXTRA", "/opt/bin"}});
  auto st = h.process->GetStatus();
  EXPECT_EQ(st.env["ANTHROPIC_API_KEY"], "[REDACTED]");
  EXPECT_EQ(st.env["github_token"], "[REDACTED]");
  EXPECT_EQ(st.env["MY_PASSWORD"], "[REDACTED]");
  EXPECT_EQ(st.env["SOME_CREDENTIALS"], "[REDACTED]");
  EXPECT_EQ(st.env["X_SECRET"], "[REDACTED]");
  // The launch records' wider rule: the settings' overrides reach this view.
  EXPECT_EQ(st.env["GITHUB_PAT"], "[REDACTED]");
  EXPECT_EQ(st.env["ANTHROPIC_AUTH"], "[REDACTED]");
  EXPECT_EQ(st.env["UPSTREAM"], "[REDACTED]");
  EXPECT_EQ(st.env["GIT_AUTHOR_NAME"], "Ann");
  EXPECT_EQ(st.env["PATH_EXTRA"], "/opt/bin");
  EXPECT_EQ(ProcessStatusToJSON(st)["env"]["PATH_EXTRA"], "/opt/bin");
}

// A turn's permission wait as the runner has it: over when the turn is,
// and then answered "cancelled".
class TurnPermissionHandler : public testing::FakeHandler {
 public:
  explicit TurnPermissionHandler(base::Context turn) : turn_(std::move(turn)) {}
  std::atomic<bool> waiting{false};

  base::Result<PermissionOutcome> HandlePermissionRequest(const base::Context& ctx,
                                                          const RequestPermissionParams&) override {
    if (turn_.Done()) return PermissionOutcome{.outcome = "cancelled"};
    auto [wait, cancel] = base::Context::WithCancel(ctx);
    base::ContextCallback on_turn_end = turn_.OnDone(cancel);
    waiting = true;
    wait.Wait();
    on_turn_end.Release();
    cancel();
    return PermissionOutcome{.outcome = "cancelled"};
  }

 private:
  base::Context turn_;
};

// A permission answered only after a while, so the request loop is still
// busy with it when what the agent sent after it arrives.
class SlowPermissionHandler : public testing::FakeHandler {
 public:
  base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) override {
    std::this_thread::sleep_for(500ms);
    return FakeHandler::HandlePermissionRequest(ctx, params);
  }
};

// An agent that goes away right after its last chunks, by its exit or by a
// reply over the line bound, while the request loop still handles its
// earlier request: those chunks reach the turn before the failure does.
TEST(AgentProcessTest, TheLastChunksBeforeTheAgentGoesComeBeforeItsFailure) {
  for (const char* end : {R"({"op":"exit","code":3})", R"({"op":"overlong_reply","n":4096})"}) {
    SCOPED_TRACE(end);
    AgentHarness h({.handler = std::make_shared<SlowPermissionHandler>(), .max_line_bytes = 1024});
    ASSERT_TRUE(h.Handshake());
    EXPECT_FALSE(
        h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(std::string(R"([
          {"op":"request","method":"session/request_permission","async":true,
           "params":{"sessionId":"sess_1","options":[{"optionId":"a","name":"A"}]}},
          {"op":"sleep","s":0.1},
          {"op":"update","update":{"sessionUpdate":"agent_message_chunk",
           "content":{"type":"text","text":"last words"}}},)") + end + "]")));
    std::string said;
    std::vector<ACPEventPtr> events = h.EventsUntil("error");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->type, "error");
    for (const ACPEventPtr& ev : events) {
      if (ev->type != "error") said += ev->content;
    }
    EXPECT_EQ(said, "last words");
  }
}

// An agent whose last chunk is large and that exits as soon as it is
// written: the exit is seen while that line is still being read, and the
// line still reaches the turn, whole, before the failure does.
TEST(AgentProcessTest, ALargeLastChunkBeforeTheAgentExitsComesBeforeItsFailure) {
  for (size_t mib : {size_t{8}, size_t{16}}) {
    SCOPED_TRACE(mib);
    const size_t bytes = mib << 20;
    AgentHarness h;
    ASSERT_TRUE(h.Handshake());
    EXPECT_FALSE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(R"([
          {"op":"update","update":{"sessionUpdate":"agent_message_chunk",
           "content":{"type":"text","text":"first "}}},
          {"op":"big","text_bytes":)" + std::to_string(bytes) + R"(},{"op":"exit","code":3}])")));
    std::vector<ACPEventPtr> events = h.EventsUntil("error");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->type, "error");
    std::string said;
    for (const ACPEventPtr& ev : events) {
      if (ev->type != "error") said += ev->content;
    }
    EXPECT_EQ(said.size(), bytes + 6);
    EXPECT_TRUE(said.starts_with("first x"));
    EXPECT_EQ(said.find_first_not_of('x', 6), std::string::npos);
  }
}

// What the scripted agent read, in order.
std::vector<nlohmann::json> ReceivedLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    if (auto v = base::ParseJSON(line)) out.push_back(std::move(*v));
  }
  return out;
}

// A turn cancelled while the agent's permission request waits: the agent
// reads session/cancel before the "cancelled" answer, even when the prompt
// is slow to send it; a request after the prompt's end is answered at once.
TEST(AgentProcessTest, ACancelledTurnTellsTheAgentBeforeAnsweringItsPendingPermission) {
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    base::testing::TempDir dir;
    const std::string log_path = dir.File("received.jsonl");
    auto [turn, cancel] = base::Context::WithCancel(base::Context::Background());
    auto handler = std::make_shared<TurnPermissionHandler>(turn);
    nlohmann::ordered_json scenario{{"received_log", log_path}};
    AgentHarness h({.scenario = base::DumpJSON(scenario), .handler = handler});
    ASSERT_TRUE(h.Handshake());
    ProcessTestPeer::BeforeSessionCancel(*h.process, [] { std::this_thread::sleep_for(100ms); });
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(base::testing::Eventually([&] { return handler->waiting.load(); }));
      cancel();
    });
    auto st = h.process->SendPrompt(turn, AgentHarness::Steps(R"([
          {"op":"request","method":"session/request_permission",
           "params":{"sessionId":"sess_1","options":[{"optionId":"a","name":"A"}]}},
          {"op":"wait_cancel"},
          {"op":"reply","result":{"stopReason":"cancelled"}},
          {"op":"request","method":"session/request_permission",
           "params":{"sessionId":"sess_1","options":[{"optionId":"a","name":"A"}]}}])"));
    canceller.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));

    auto isAnswer = [](const nlohmann::json& m) {
      return m.contains("result") && !m.contains("method");
    };
    std::vector<nlohmann::json> got;
    ASSERT_TRUE(base::testing::Eventually([&] {
      got = ReceivedLines(log_path);
      return std::count_if(got.begin(), got.end(), isAnswer) == 2;
    }));
    std::vector<std::string> order;
    for (const auto& m : got) {
      if (m.value("method", "") == "session/cancel") order.push_back("cancel");
      if (isAnswer(m) && m["result"].contains("outcome")) {
        order.push_back(m["result"]["outcome"].value("outcome", ""));
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"cancel", "cancelled", "cancelled"}));
    EXPECT_FALSE(
        h.Logged("cancelled prompt did not send session/cancel in time; answering permission"));
  }
}

}  // namespace
}  // namespace velmora::acp
