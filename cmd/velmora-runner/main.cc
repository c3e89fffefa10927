// velmora-runner: carries out agent turns and workspace operations for the
// server over the runner connection.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/memory_release.h"
#include "launch.h"

int main(int argc, char** argv) {
  velmora::base::SetUpMemoryRelease();
  // Blocked before any thread exists, so that every thread inherits the mask
  // and only the runner's signal task receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A dropped socket must surface as an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The C library loads the time zone on the first time conversion, under
  // a lock of its own that the thread checker cannot see, so a local time
  // read on one thread beside the HTTP date on another looks like a race.
  // Loaded here, before any thread starts, it is only read afterwards.
  tzset();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velmora::runnermain::mainExit(args, stdout, stderr, velmora::runnermain::ProcessEnv);
}
