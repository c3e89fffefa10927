// SessionOps: the one ACP session an agent process holds, and what is done
// to it from our side: creating it (session/new), resuming a stored one
// (session/load), and the optimistic setters of mode, model and options.
//
// It owns the session's id and, while a load runs, the load's replay record.
// The values the agent keeps for the session (modes, models, commands,
// options) live in SessionState: this part fills them from the snapshot of
// session/new or session/load and changes them through the setters; the
// request loop changes them from the agent's own updates.
//
//   SessionOps& s = process->Sessions();
//   VM_RETURN_IF_ERROR(s.NewSessionWithParams(ctx, dir, servers, std::nullopt));
//   VM_RETURN_IF_ERROR(s.SetMode(ctx, "plan"));   // event "mode_change" once applied
//   status.session_id = s.SessionID();            // empty before a session was made
//
// Everything it uses is handed in at construction: the parts by pointer
// (each outlives it), the process's changes of state as two callbacks. The
// client comes later, once the process started it (Attach); until then
// every operation fails with "process not started".
//
// Thread-safety: thread-safe. One read-write lock guards the session id and
// the presence of the load record (the record locks its own counts). It is
// a leaf: held only while those two are read or written, never around a
// request to the agent, a callback, an event or a call into another part.
// The client pointer is atomic. A setter holds SessionState's event-order
// lock from its change of the state through the emission of its event (the
// one exception that part's contract names), and takes no lock of its own
// under it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/client.h"
#include "providers/acp/errors.h"
#include "providers/acp/process/agent_child.h"
#include "providers/acp/process/event_stream.h"
#include "providers/acp/process/process_identity.h"
#include "providers/acp/process/process_lifecycle.h"
#include "providers/acp/process/session_load.h"
#include "providers/acp/process/session_state.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

class SessionOps {
 public:
  struct Deps {
    log::Logger logger;
    // For the logs of a session's start.
    ProcessIdentity identity;
    // The tail of the agent's standard error, logged when a start fails.
    const AgentChild* child = nullptr;
    // What the agent advertised (load support, auth methods, its name).
    const ProcessLifecycle* lifecycle = nullptr;
    SessionState* state = nullptr;
    EventStream* events = nullptr;
    // The process's own end: it cuts a load's wait for the end of its
    // replay short, the caller's end does not.
    base::Context stopped;
    // The most a load waits for its replay after the agent's answer (the
    // process's load_replay_limit).
    std::chrono::milliseconds replay_limit{};
    // The process's own state changes, with their notification. Ready is
    // refused (false) once a failure was recorded or a stop began.
    std::function<bool()> settle_ready;
    std::function<void(const ClassifiedError&)> set_error;
  };

  explicit SessionOps(Deps deps);
  SessionOps(const SessionOps&) = delete;
  SessionOps& operator=(const SessionOps&) = delete;

  // The client every operation goes through; once, before the first.
  void Attach(Client* client) { client_.store(client); }

  // ---- making the session
  // session/new: the id and the snapshot are kept and the process is
  // ready; a failure is classified and recorded as the process's error.
  base::Status NewSessionWithParams(const base::Context& ctx, const std::string& cwd,
                                    const std::vector<MCPServerConfig>& mcp_servers,
                                    const std::optional<SessionNewMeta>& meta);
  // Resumes a stored session instead of session/new: the agent's replay is
  // consumed silently (visible messages counted, state adopted, replayed
  // tool calls attributed to no turn). A failure that asks for a fresh
  // session carries a LoadSessionRecoveryError; a caller cancelled before
  // the agent answered gets its cancellation. Once it answered, the load
  // waits for the replay's end even for a cancelled caller and succeeds;
  // `answered` (when given) is told as that wait begins, so a caller may
  // stop waiting for the load while the process still settles it.
  base::Result<LoadSessionOutcome> LoadSessionWithParams(
      const base::Context& ctx, const std::string& session_id, const std::string& cwd,
      const std::vector<MCPServerConfig>& mcp_servers,
      const std::function<void()>& answered = nullptr);

  // ---- the setters
  // Optimistic: the value is applied once the agent answered, unless the
  // agent changed mode, model or options meanwhile (its value wins). A
  // yielded setter still succeeds. No lock is held while the request runs.
  // On an agent that offers its modes only as the "mode" option, it sets
  // that option.
  base::Status SetMode(const base::Context& ctx, const std::string& mode_id);
  // Refused locally unless the id is one of the available models.
  base::Status SetModel(const base::Context& ctx, const std::string& model_id);
  base::Status SetConfigOption(const base::Context& ctx, const std::string& config_id,
                               const std::string& value);

  // ---- reads
  // Empty before session/new or a load succeeded.
  std::string SessionID() const;
  // The replay record of a session load in progress, or null (the request
  // loop feeds the replay into it).
  std::shared_ptr<SessionLoadBootstrap> LoadRecord() const;

 private:
  // Keeps the session's id and the snapshot session/new or load returned.
  void adopt(const std::string& session_id, const std::optional<SessionModes>& modes,
             const std::optional<SessionModels>& models,
             const std::vector<ConfigOption>& config_options,
             const std::optional<std::vector<AvailableCommand>>& commands);
  // What ended the process while its session opened: the failure a
  // watcher recorded (with the agent's standard error), or its stop.
  base::Error failedWhileOpening() const;
  void logStartupFailure(std::string_view message, std::chrono::steady_clock::time_point started,
                         std::vector<log::Attr> extra) const;

  const Deps d_;
  const std::string session_kind_;  // the identity's, "regular_chat" when empty
  std::atomic<Client*> client_{nullptr};

  mutable std::shared_mutex mu_;  // guards the two below
  std::string session_id_;
  std::shared_ptr<SessionLoadBootstrap> load_record_;
};

}  // namespace velmora::acp
