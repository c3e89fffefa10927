// ProcessWatch: the two watchers of an agent process, the end of its output
// and its exit (the child part reaps it and keeps the tail of its standard
// error).
//
// When the agent goes away without being asked to, exactly one classified
// "process_io" failure is recorded and emitted: both watchers try, and
// recording is one check-and-set in ProcessLifecycle, so only the first
// reports. The exit watcher first lets the agent's output be read to its
// end (bounded), then gives the error watcher a short grace, since the end
// of output follows the exit and carries the better text. Each first lets
// the request loop handle what the agent sent before it went (its last
// chunks reach the turn before the failure). The one that reports also
// cancels the process's stop token, ends the child's group and stops the
// client.
//
//   ProcessWatch watch(ProcessWatch::Deps{.logger = logger, .client = client, ...});
//   spawn("acp-errors", [&] { watch.WatchErrors(); });  // until the client's read loop ends
//   spawn("acp-exit", [&] { watch.WatchExit(); });      // until the child exited
//
// Everything it uses is handed in at construction: the parts by pointer
// (each outlives the watch and its tasks) and the process's stop token.
//
// Thread-safety: each Watch method is called once, on a task of its own.
// The watch has no lock of its own and no state beyond its dependencies;
// every value it reads or changes lives in a part that locks it. It holds no
// lock around a call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/client.h"
#include "providers/acp/errors.h"
#include "providers/acp/process/agent_child.h"
#include "providers/acp/process/event_stream.h"
#include "providers/acp/process/process_lifecycle.h"

namespace velmora::acp {

class ProcessWatch {
 public:
  struct Deps {
    log::Logger logger;
    std::string provider_name;
    Client* client = nullptr;
    AgentChild* child = nullptr;
    ProcessLifecycle* lifecycle = nullptr;
    EventStream* events = nullptr;
    // Cancels the process's own stop token.
    std::function<void()> cancel;
    // The agent went away: what it asked and still waits on is moot (null:
    // nothing to tell).
    std::function<void()> agent_gone;
    // The process's own stop token: the error watcher ends with it (a stop
    // may leave the client reading a starting agent's last words).
    base::Context stopped;
  };

  explicit ProcessWatch(Deps deps);
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Reads the client's errors until its read loop ended; one that arrives
  // while the process is not stopping, stopped or failed is the failure.
  void WatchErrors();
  // Waits for the child's exit; one that was not asked for is the failure,
  // unless the error watcher reported within the grace.
  void WatchExit();

  // After a handshake call that failed with `call_err`: when the agent's
  // end caused it (a watcher recorded the failure, or does so shortly), the
  // start's failure that names how the agent ended and the last lines of
  // its standard error; none when the agent answered, the caller's time
  // ran out or a stop took the process.
  std::optional<ClassifiedError> ExitedWhileStarting(const base::Error& call_err) const;

 private:
  // Waits (bounded) until the request loop has handled every agent message
  // queued so far: the failure stops that loop, which would drop them, and
  // the last chunks of an answer are often among them.
  void handleIncoming();
  // Waits until the agent's output has been read to its end: an agent that
  // exits right after a large line leaves part of it in the pipe or half
  // read, and stopping the client now would cut it off. Only something the
  // agent left holding its output keeps the end from coming: the wait ends
  // once the reader has had nothing to read for a short while, and in any
  // case after a bound.
  void readToEnd();
  ClassifiedError classifyIOError(const base::Error& err) const;
  ClassifiedError classifyExitError(const std::optional<base::Error>& exit_err) const;
  void fail(const ClassifiedError& ce, std::string_view state_seen, std::string_view message,
            const base::Error& detail);

  Deps deps_;
};

}  // namespace velmora::acp
