// The serving commands' termination signal queue.
//
// SIGINT and SIGTERM are blocked in every thread and collected by one thread
// into a queue of one slot. The first signal is kept until the command takes
// it; later ones are dropped, and the registration stays in force through the
// whole shutdown, so a second signal neither interrupts the shutdown nor ends
// the process.
//
//   BlockTerminationSignals();            // first thing in main(), before threads
//   SignalQueue q;                        // starts collecting
//   int sig = q.Wait();                   // blocks until SIGINT or SIGTERM
//
// Thread-safety: Wait() is for one thread; the queue owns its collector thread
// and joins it on destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"

namespace velmora::cli {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts
// afterwards. Call it before any other thread exists.
void BlockTerminationSignals();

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
  base::TaskGroup collector_;  // last: its task starts once the state above exists
};

}  // namespace velmora::cli
