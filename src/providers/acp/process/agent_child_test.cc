// The agent's process and its group with real processes: a stop signals the
// group by its number, which must still be the agent's own then.
#include "providers/acp/process/agent_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/child_env.h"
#include "base/testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;

// The first line the child writes to its standard output.
std::string FirstLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// An agent that ended by itself, alone or leaving a helper that ignores
// SIGTERM in its group: it stays unreaped until its stop has ended the
// group, so the number the stop signals can't lead a stranger's group (a
// process put on it, where the kernel lets a test choose a pid, is refused
// or survives the stop), and the helper still ends with the stop.
TEST(AgentChildTest, AStopSignalsTheGroupOnlyWhileItsNumberIsStillTheAgents) {
  struct Case {
    const char* name;
    const char* script;
    bool leaves_helper;
  } cases[] = {
      {"alone", "echo; exit 3", false},
      {"leaving a helper", "trap '' TERM; sleep 300 & echo $!; exit 3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentChild child{log::Logger()};
    auto streams = child.Launch({"sh", "-c", c.script}, "", base::CurrentEnvironment());
    ASSERT_TRUE(streams) << streams.error().message();
    const std::string first = FirstLine(streams->out_fd);
    const pid_t helper = c.leaves_helper ? std::stoi(first) : 0;
    auto exit = child.ExitWithin(30s);
    ASSERT_TRUE(exit.has_value());
    ASSERT_TRUE(exit->has_value());
    EXPECT_EQ((*exit)->message(), "exit status 3");
    const pid_t pid = child.Pid();
    EXPECT_TRUE(base::testing::ExitedUnreaped(pid)) << "the agent was reaped before its stop";
    const pid_t stranger = base::testing::ForkGroupLeaderAs(pid);
    // -2: no pid can be chosen here.
    if (stranger != -2) {
      EXPECT_EQ(stranger, -1) << "the number was free before the stop";
    }
    child.Stop();
    if (stranger > 0) {
      EXPECT_EQ(base::testing::EndStranger(stranger), SIGTERM)
          << "the stop killed a stranger's group on " << pid;
    }
    if (helper > 0) {
      EXPECT_TRUE(base::testing::ProcessEnded(helper));
    }
    // The group ended, the agent is reaped.
    EXPECT_FALSE(base::testing::ExitedUnreaped(pid));
    ::close(streams->out_fd);
    ::close(streams->in_fd);
  }
}

}  // namespace
}  // namespace velmora::acp
