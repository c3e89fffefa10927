// The runner's terminal service: interactive login shells on
// pseudo-terminals ("terminal/open", "terminal/input", "terminal/resize",
// "terminal/close"), kept by the server's terminal id, with their output sent
// as "terminal/output" and one "terminal/exit" when each ends. Opening a live
// id again from the same chat (the seven identity fields of the scope) takes
// the terminal over and first replays its last 2 MiB of output.
//
// The lease of "terminal/open" is no authentication: it is checked for
// consistency with the request and for expiry only; the runner's connection
// to the server is the trust boundary. Input, resize and close need no lease
// but must come from the terminal's own scope.
//
// The shell starts from the runner's environment without the server's
// secrets; the developer's own provider keys stay (it is their shell). Its
// VELMORA_* values come from the request's scope only.
//
// Each terminal has one read-loop thread that owns the PTY's master: it
// reads, writes the queued input (at most 1 MiB pending; more is dropped,
// and only the first drop until the queue drains again is an error),
// applies resizes, and closes the master itself when woken by Close or
// Shutdown, so no other thread touches a descriptor that may be closed.
// Input and Resize never block. A shell that survives its hang-up is
// killed with its process group after a grace, and only then is the
// terminal dropped and its exit sent.
//
//   auto terminals = terminalops::New();
//   rp::TerminalOpenResponse r = terminals->Open(ctx, req, emit).value();
//
// Thread-safety: all methods may be called from any thread at once. The
// destructor shuts every terminal down and waits for their read loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "runner/services/services.h"
#include "runnerproto/terminal.h"
#include "runnertool/capabilityguard/guard.h"

namespace velmora::terminalops {

namespace rp = runnerproto;

inline constexpr size_t kReplayBufferBytes = 2 * 1024 * 1024;
inline constexpr size_t kReplayChunkBytes = 64 * 1024;
inline constexpr size_t kReadBytes = 32 * 1024;
inline constexpr size_t kMaxPendingInput = 1024 * 1024;

// The seven identity fields of two scopes equal after trimming.
bool SameTerminalScope(const rp::ExecutionScope& a, const rp::ExecutionScope& b);

// The shell's environment: `inherited` without the server's secrets and
// without VELMORA_* terminal values of its own, then TERM, VELMORA_TERMINAL,
// the scope's values and the request's entries; the last occurrence of a
// name wins.
std::vector<std::string> TerminalEnvironment(const std::vector<std::string>& inherited,
                                             const rp::ExecutionScope& scope,
                                             const std::string& cwd, const rp::StringMap& extra);

class Service;
using Option = std::function<void(Service&)>;

class Service : public runner::TerminalService {
 public:
  ~Service() override;

  base::Result<rp::TerminalOpenResponse> Open(const base::Context& ctx,
                                              const rp::TerminalOpenRequest& req,
                                              runner::MessageEmitter emit) override;
  base::Status Input(const base::Context& ctx, const rp::TerminalInput& req) override;
  base::Status Resize(const base::Context& ctx, const rp::TerminalResize& req) override;
  base::Result<rp::TerminalCloseResponse> Close(const base::Context& ctx,
                                                const rp::TerminalCloseRequest& req) override;
  base::Status Shutdown(const base::Context& ctx) override;

  // The number of terminals in the map (closing ones included).
  size_t size() const;

  void set_guard(capabilityguard::Guard guard);
  void set_logger(log::Logger logger);
  // An explicit shell instead of $SHELL.
  void set_shell(std::string shell);
  // The environment the shell starts from (before the scrub).
  void set_environment(std::function<std::vector<std::string>()> env);
  // How long a hung-up shell may take to go before its group is killed.
  void set_close_grace(std::chrono::milliseconds grace);

  struct Impl;

 private:
  friend std::unique_ptr<Service> New(const std::vector<Option>& options);
  Service();
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Service> New(const std::vector<Option>& options = {});

}  // namespace velmora::terminalops
