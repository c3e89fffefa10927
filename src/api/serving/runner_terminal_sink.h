// Where the runners' terminal output and exits go: the runner gateway
// delivers them, the terminal relay takes them. Here, below both areas.
//
//   class Relay : public api::RunnerTerminalSink { ... };
//   auto slot = std::make_shared<base::LateBound<RunnerTerminalSink>>("terminal sink");
//   RunnerRegistry registry({.terminal_sink = slot});   // the relay comes later
//   VM_RETURN_IF_ERROR(slot->Fill(relay));
//
// Thread-safety: implementations are called from the gateway's tasks.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/terminal.h"

namespace velmora::api {

// Output chunks and the exit of one connection reach it one at a time, in
// the runner's order.
class RunnerTerminalSink {
 public:
  virtual ~RunnerTerminalSink() = default;
  virtual base::Status PublishTerminalExit(const base::Context& ctx,
                                           const runnerproto::TerminalExit& e) = 0;
  virtual base::Status PublishTerminalOutput(const base::Context& ctx,
                                             const runnerproto::TerminalOutput& o) = 0;
};

}  // namespace velmora::api
