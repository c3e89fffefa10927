// velmora: the server program and its command line.
#include <signal.h>
#include <sys/resource.h>

#include <ctime>

#include "base/memory_release.h"
#include "cmd/velmora/commands.h"

namespace {

// Every connection, database handle and child pipe is a descriptor; the
// usual soft limit of 1024 would cap the server far below its connection
// limit, so take what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  // A standard error whose reader went away (a pipe to `tee` ended first)
  // must fail its writes, not end the server: the logger then stops copying
  // there and the log file keeps the rest. Before any thread starts, so all
  // share it; every child is started with its signals back at their default.
  ::signal(SIGPIPE, SIG_IGN);
  velmora::base::SetUpMemoryRelease();
  // The C library loads the time zone on the first time conversion, under
  // a lock of its own that the thread checker cannot see, so a local time
  // read on one thread beside the HTTP date on another looks like a race.
  // Loaded here, before any thread starts, it is only read afterwards.
  tzset();
  return velmora::cli::Main(argc, argv);
}
