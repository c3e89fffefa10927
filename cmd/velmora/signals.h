// The serving commands' termination signal queue.
//
// Until a SignalQueue exists, SIGINT and SIGTERM keep their usual effect and
// end the process at once, so Ctrl-C during a slow start-up is not ignored.
// From its construction on, both are caught (in whichever thread the kernel
// picks) and collected into a queue of one slot. The first signal is kept
// until the command takes it; later ones are dropped, and the registration
// stays in force for the rest of the process (also after the queue is
// destroyed, when a signal is simply swallowed), so a second signal neither
// interrupts the shutdown and teardown nor ends the process.
//
//   SignalQueue q;                        // from here on signals are queued
//   server.Start(...);                    // a signal now is kept for the wait
//   int sig = q.Wait();                   // blocks until SIGINT or SIGTERM
//
// Thread-safety: at most one queue at a time per process. Wait() is for one
// thread; the queue owns its collector thread and joins it on destruction.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"

namespace velmora::cli {

// "interrupt" for SIGINT, "terminated" for SIGTERM, else "signal N".
std::string SignalName(int sig);

class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a termination signal has arrived (possibly before this call)
  // and returns it; later calls return at once with the same signal.
  int Wait();

  // The queued signal, if any, without waiting.
  std::optional<int> Peek();

 private:
  void Collect(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  // The handler writes the signal number into this pipe (a write is safe in
  // a signal handler; locking a mutex is not); the collector reads it.
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  base::TaskGroup collector_;  // last: its task starts once the state above exists
};

}  // namespace velmora::cli
