#include "base/agent_mark.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::base {
namespace {

// A job that leaves every group and session it was started in (a double
// fork, a session made and made again) and shrugs off SIGTERM; its pid.
pid_t startDaemon(const std::string& mark) {
  std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH"))};
  if (!mark.empty()) env.push_back(AgentMarkEntry(mark));
  const char* code =
      "import os, signal, sys, time\n"
      "if os.fork(): os._exit(0)\n"
      "os.setsid()\n"
      "if os.fork(): os._exit(0)\n"
      "os.setsid() if os.getpid() != os.getsid(0) else None\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "print(os.getpid(), flush=True)\n"
      "os.close(1)\n"
      "time.sleep(60)\n";
  auto starter = Subprocess::Start(
      {.argv = {"python3", "-c", code}, .env = std::move(env), .pipe_stdout = true});
  if (!starter) return -1;
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read((*starter)->stdout_fd(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  (void)(*starter)->Wait(Context::Background());
  return out.empty() ? -1 : std::stoi(out);
}

// An agent's mark ends its jobs wherever they went, and only them: another
// agent's of the same program, and an unmarked job, run on. The instance's
// end takes every agent's.
TEST(AgentMark, EndsEveryProcessCarryingItAndNoOther) {
  const std::string mine = AgentMark("acp_1.1");
  const std::string other = AgentMark("acp_2.2");
  EXPECT_EQ(mine, MarkInstance() + ":acp_1.1");
  const pid_t job = startDaemon(mine);
  const pid_t others = startDaemon(other);
  const pid_t unmarked = startDaemon("");
  ASSERT_GT(job, 0);
  ASSERT_GT(others, 0);
  ASSERT_GT(unmarked, 0);
  EXPECT_EQ(ReadAgentMark(job), mine);
  EXPECT_EQ(ReadAgentMark(unmarked), std::nullopt);

  EXPECT_EQ(EndMarkedProcesses(mine), 1);
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(job); }));
  EXPECT_FALSE(testing::ProcessEnded(others));
  EXPECT_EQ(EndMarkedProcesses(mine), 0);

  EXPECT_EQ(EndMarkedInstance(MarkInstance()), 1);
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(others); }));
  EXPECT_FALSE(testing::ProcessEnded(unmarked));
  ::kill(unmarked, SIGKILL);
}

// The launches of one family up to a number end; a later launch of the
// family, another family sharing its start, and a mark that only looks
// alike run on.
TEST(AgentMark, AFamilyEndsUpToALaunchAndNoFurther) {
  struct Row {
    const char* agent;
    bool ends;
  };
  const Row rows[] = {
      {"chat-ab.1", true},   {"chat-ab.7", true},   {"chat-ab.8", false},
      {"chat-abc.1", false}, {"chat-ab.1x", false}, {"chat-ab.", false},
  };
  std::vector<pid_t> jobs;
  for (const Row& row : rows) {
    jobs.push_back(startDaemon(AgentMark(row.agent)));
    ASSERT_GT(jobs.back(), 0) << row.agent;
  }
  EXPECT_EQ(EndMarkedFamily("chat-ab", 7), 2);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (rows[i].ends) {
      EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessEnded(jobs[i]); }))
          << rows[i].agent;
    } else {
      EXPECT_FALSE(testing::ProcessEnded(jobs[i])) << rows[i].agent;
    }
  }
  EXPECT_EQ(EndMarkedFamily("", 100), 0);
  for (const pid_t pid : jobs) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velmora::base
