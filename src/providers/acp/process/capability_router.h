// The host capabilities an agent asks for (files, terminals, permission),
// and the router that forwards them to the handler of the turn bound now.
//
// A process lives across turns and each turn brings its own handler (its
// working directory, its audit sink, its permission callback). The router
// is the process's handler then: it forwards every call to the bound turn's
// handler and cleans up a turn's handler when the next turn binds another.
//
//   auto router = std::make_shared<CapabilityRouter>();
//   router->Bind({.scope = scope, .handler = turn_handler});  // earlier handler cleaned up
//   auto text = router->HandleReadFile(ctx, session, "a.txt", {}, {});  // turn_handler's answer
//
// Thread-safety: thread-safe. Bind takes the write lock, forwarding the
// read lock; handler calls and Cleanup run outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/wire.h"
#include "runtime/runtimescope/execution_scope.h"

namespace velmora::acp {

// Somewhere in the chain of a read's failure when the file does not exist:
// the agent is answered "resource not found", which agents take to mean a
// file they are about to create.
inline const base::Error ErrFileNotFound = base::Error::New("file not found");

// Serves an agent's requests for one turn (or for a process with no turn).
class CapabilityHandler {
 public:
  virtual ~CapabilityHandler() = default;
  // Releases what the handler holds for its turn (its terminals).
  virtual void Cleanup() = 0;
  virtual base::Result<std::string> HandleCreateTerminal(const base::Context& ctx,
                                                         const CreateTerminalParams& params) = 0;
  // Returns an outcome whenever it returns no error.
  virtual base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) = 0;
  // Fails with an error that Is ErrFileNotFound when the file does not exist.
  virtual base::Result<std::string> HandleReadFile(const base::Context& ctx,
                                                   const std::string& session_id,
                                                   const std::string& path,
                                                   std::optional<int64_t> line,
                                                   std::optional<int64_t> limit) = 0;
  virtual base::Status HandleTerminalKill(const base::Context& ctx, const std::string& session_id,
                                          const std::string& terminal_id) = 0;
  virtual base::Result<TerminalOutputResult> HandleTerminalOutput(
      const base::Context& ctx, const std::string& session_id, const std::string& terminal_id) = 0;
  virtual base::Status HandleTerminalRelease(const base::Context& ctx,
                                             const std::string& session_id,
                                             const std::string& terminal_id) = 0;
  virtual base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx,
                                                              const std::string& session_id,
                                                              const std::string& terminal_id) = 0;
  virtual base::Status HandleWriteFile(const base::Context& ctx, const std::string& session_id,
                                       const std::string& path, const std::string& content) = 0;
};

using CapabilityHandlerPtr = std::shared_ptr<CapabilityHandler>;

// What a turn binds: its scope and its handler (none counts as no binding).
struct TurnBinding {
  runtimescope::ExecutionScope scope;
  CapabilityHandlerPtr handler;
};

using BindingToken = uint64_t;

inline const base::Error ErrNoActiveTurnBinding =
    base::Error::New("acp capability router: no active turn binding");

class CapabilityRouter final : public CapabilityHandler {
 public:
  // Replaces the binding; the handler it replaces is cleaned up (after the
  // lock) unless it is the same object. The first bind gives token 1.
  BindingToken Bind(TurnBinding binding);
  // The current binding, when one with a handler exists.
  std::optional<TurnBinding> current() const;

  // Cleans up the bound handler; the binding stays.
  void Cleanup() override;
  base::Result<std::string> HandleCreateTerminal(const base::Context& ctx,
                                                 const CreateTerminalParams& params) override;
  base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) override;
  base::Result<std::string> HandleReadFile(const base::Context& ctx, const std::string& session_id,
                                           const std::string& path, std::optional<int64_t> line,
                                           std::optional<int64_t> limit) override;
  base::Status HandleTerminalKill(const base::Context& ctx, const std::string& session_id,
                                  const std::string& terminal_id) override;
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context& ctx,
                                                          const std::string& session_id,
                                                          const std::string& terminal_id) override;
  base::Status HandleTerminalRelease(const base::Context& ctx, const std::string& session_id,
                                     const std::string& terminal_id) override;
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx,
                                                      const std::string& session_id,
                                                      const std::string& terminal_id) override;
  base::Status HandleWriteFile(const base::Context& ctx, const std::string& session_id,
                               const std::string& path, const std::string& content) override;

 private:
  CapabilityHandlerPtr bound() const;

  std::atomic<uint64_t> seq_{0};
  mutable std::shared_mutex mu_;
  BindingToken token_ = 0;
  std::optional<TurnBinding> cur_;
};

}  // namespace velmora::acp
