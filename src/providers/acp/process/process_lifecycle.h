// ProcessLifecycle: where one agent process is in its life ("starting"
// through "stopped"), the classified error that ended it, whether its start
// settled (ready, failed or stopped), and what the agent advertised in its
// initialize reply.
//
//   if (p->Lifecycle().State() == kStateReady) ...;
//   VM_RETURN_IF_ERROR(p->Lifecycle().WaitReady(ctx));
//   if (p->Lifecycle().SupportsLoadSession()) ...;
//
// The process writes it; the setters say whether the state changed, so the
// process tells its subscribers after the call. Open() is true while the
// state is neither "stopping" nor "stopped"; the event stream reads it.
//
// Thread-safety: thread-safe. One lock guards the state, the error and what
// the agent advertised; a second guards only the start's settling. Both are
// leaves: nothing is called while either is held, nor one taken under the
// other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/errors.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateInitializing = "initializing";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStatePrompting = "prompting";
inline constexpr std::string_view kStateTimedOut = "timed_out";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateError = "error";

class ProcessLifecycle {
 public:
  ProcessLifecycle() = default;
  ProcessLifecycle(const ProcessLifecycle&) = delete;
  ProcessLifecycle& operator=(const ProcessLifecycle&) = delete;

  std::string State() const;
  // Neither stopped, failed nor timed out.
  bool IsRunning() const;
  // Until the start settled: ok when it left the process ready (or
  // prompting); the caller's cancellation, or the state it failed in.
  base::Status WaitReady(const base::Context& ctx);
  std::optional<ClassifiedError> currentClassifiedError() const;
  // The state and error as one read, with the agent's name and version.
  struct Snapshot {
    std::string state;
    std::optional<ClassifiedError> error;
    std::optional<AgentInfo> agent_info;
  };
  Snapshot Read() const;

  // ---- what the agent advertised (copies: read while the handshake runs)
  std::optional<AgentInfo> GetAgentInfo() const;
  std::optional<AgentCapabilities> GetAgentCapabilities() const;
  std::vector<AuthMethod> AuthMethods() const;
  bool SupportsLoadSession() const;
  bool SteeringAdvertised() const;

  // ---- written by the process
  // True when the state changed. Ready, error and stopped settle the start.
  bool Set(std::string_view state);
  // Records the error and the "error" state; true when it was not "error".
  bool SetError(const ClassifiedError& ce);
  // Records a failure found by a watcher unless the process is stopping,
  // stopped or already failed; true for the one caller that recorded it.
  bool RecordWatcherFailure(const ClassifiedError& ce);
  // True when the failure a watcher recorded found the process ready with
  // nothing asked of it (the agent exited or was killed while idle).
  bool EndedWhileIdle() const;
  // Ready (a session opened, a prompt ended), unless a failure was
  // recorded meanwhile or a stop began; false then, and the failure stays.
  // `changed` says whether the state changed.
  bool SettleReady(bool* changed);
  // True once an error was recorded, waiting at most `limit`.
  bool WaitForClassifiedError(std::chrono::milliseconds limit);
  // All four at once, so a status read sees one initialize reply.
  void Advertise(std::optional<AgentInfo> info, std::optional<AgentCapabilities> caps,
                 std::vector<AuthMethod> auth_methods, bool steering);
  const std::atomic<bool>& Open() const { return open_; }

 private:
  void setLocked(std::string_view state);  // state_mu_ held
  void settle();

  mutable std::shared_mutex state_mu_;
  std::string state_{kStateStarting};
  std::optional<ClassifiedError> state_err_;
  bool ended_while_idle_ = false;
  std::condition_variable_any state_cv_;  // a classified error was recorded
  std::atomic<bool> open_{true};          // written under state_mu_
  std::optional<AgentInfo> agent_info_;
  std::optional<AgentCapabilities> agent_capabilities_;
  std::vector<AuthMethod> auth_methods_;
  bool steering_advertised_ = false;

  std::mutex init_mu_;
  std::condition_variable init_cv_;
  bool init_done_ = false;
};

}  // namespace velmora::acp
