// Interactive terminals on a session's runner, relayed over WebSockets.
//
// A client asks for a short-lived ticket (POST /api/terminal/ws-ticket),
// opens GET /api/terminal/ws?workspace_id=..&session_id=..&chat_id=..&ticket=..
// and gets the terminal of that chat: one per scope key, shared by every
// socket on it, opened on the runner by the first. Keystrokes go to the
// runner (binary frames raw, text frames as {"type":"input"|"resize"}); the
// runner's output comes back through the registry's terminal sink
// (PublishTerminalOutput / PublishTerminalExit) and reaches every socket as
// binary frames, after the last 2 MiB of scrollback for a socket that joins.
// POST /api/terminal/kill ends the terminal (close 1000 "terminal_killed").
// A runner's terminals end with its connection (RunnerConnectionEnded and
// RunnerConnectionReplaced, told by the gateway's lifecycle; close 1011
// "runner_disconnected").
//
//   auto terminals = api::NewTerminalHandler({.store = store, ...});
//   VM_RETURN_IF_ERROR(registry_terminal_sink->Fill(terminals));  // the registry's slot
//   for (auto& [name, h] : terminals->Handlers()) ...
//   ...
//   terminals->Shutdown();  // before the HTTP server drops hijacked sockets
//
// Each socket has its own bounded send queue and write bound: one that
// falls behind is closed with 1008 "terminal client too slow" rather than
// holding up the others, the kill or the exit.
//
// Thread-safety: every method may be called from any thread. Lock order:
// the handler's lock, then a terminal's; never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/runner_terminal_sink.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/terminal/terminal_tickets.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "base/task.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"
#include "runnerproto/terminal.h"

namespace velmora::api {

inline const base::Error ErrTerminalStoreUnavailable =
    base::Error::New("terminal store is unavailable");
inline const base::Error ErrTerminalRequiresSession =
    base::Error::New("terminal requires a resolved session");
inline const base::Error ErrTerminalNotAvailable =
    base::Error::New("terminal is not available for the selected workspace project");
inline const base::Error ErrTerminalRunnerUnavailable =
    base::Error::New("terminal runner is unavailable");
// The terminal was killed while this socket waited for it to open.
inline const base::Error ErrTerminalKilled = base::Error::New("terminal_killed");

// The close reason a client sees for a resolution or open error.
std::string terminalCloseReason(const base::Error& err);

// The terminal as the workspace activity view sees it.
struct TerminalActivityEvent {
  std::string workspace_id;
  std::string chat_id;
  std::string session_id;
  std::string terminal_scope_id;  // the scope key
  std::string cwd;
  int64_t pid = 0;
};

// What the terminal reports to the workspace activity tracker. Each slot may
// be empty. `input` and `output` give the item's status and whether it
// changed; a change (and every end) publishes "workspace.activity.changed".
struct TerminalActivityObserver {
  std::function<void(const TerminalActivityEvent&)> started;
  std::function<std::pair<std::string, bool>(const TerminalActivityEvent&, std::string_view input)>
      input;
  std::function<std::pair<std::string, bool>(const TerminalActivityEvent&, std::string_view output)>
      output;
  std::function<void(const TerminalActivityEvent&, const std::string& status)> ended;
};

// Bounds of the relay; the defaults suit a browser terminal.
struct TerminalRelayLimits {
  size_t scrollback_bytes = size_t{2} << 20;
  size_t replay_frame_bytes = size_t{64} << 10;
  // Output queued for one socket before it counts as too slow; holds a full
  // replay with room to spare.
  size_t socket_queue_bytes = size_t{6} << 20;
  // A write to a socket that makes no progress for this long ends it.
  std::chrono::nanoseconds socket_write_timeout = std::chrono::seconds(15);
  // The largest client message; larger closes the socket with 1009.
  size_t client_message_bytes = size_t{64} << 10;
  // A PTY window size is two 16-bit fields; larger asks are ignored.
  int64_t max_dimension = 4096;
};

struct TerminalHandlerDeps {
  std::string workspace_root;
  std::shared_ptr<Store> store;
  // The store's stored project read (StorePorts::project_stored); without
  // it no open lease is issued to a checked caller.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  std::shared_ptr<WorkspaceAuthorizer> authorizer;  // may be null: checks skipped
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  // Given when the provider picks the runner call by call: a terminal's
  // runner is then fixed once, at its open, so its input, resize and close
  // reach the same runner.
  std::shared_ptr<execprovider::TerminalExecutionTargetResolver> terminal_targets;
  std::shared_ptr<WorkspaceEventHub> workspace_events;  // may be null
  TerminalActivityObserver activity;
  // Set when the server resolves request identities: the socket then needs
  // a ticket.
  bool require_ticket = false;
  std::vector<std::string> allowed_origins;
  bool trust_forwarded_headers = false;
  log::Logger logger = log::Default();
  TerminalTicketStore::Clock clock;  // null: the system clock
  TerminalRelayLimits limits;
};

class TerminalHandler : public RunnerTerminalSink,
                        public std::enable_shared_from_this<TerminalHandler> {
 public:
  explicit TerminalHandler(TerminalHandlerDeps deps);
  ~TerminalHandler() override;

  // "HandleCreateTerminalTicket", "HandleTerminalWS", "HandleKillTerminal".
  std::map<std::string, http::Handler> Handlers();

  void HandleCreateTerminalTicket(http::ResponseWriter& w, http::Request& r);
  void HandleTerminalWS(http::ResponseWriter& w, http::Request& r);
  void HandleKillTerminal(http::ResponseWriter& w, http::Request& r);

  base::Status PublishTerminalOutput(const base::Context& ctx,
                                     const runnerproto::TerminalOutput& o) override;
  base::Status PublishTerminalExit(const base::Context& ctx,
                                   const runnerproto::TerminalExit& e) override;

  // The connection of runner `runner_id` ended (seen at `at`, on the steady
  // clock), and the runner's shells with it: every terminal whose open was
  // sent to that runner at or before `at` ends as at a shell's exit (the
  // activity view and the workspace told, "cancelled"), its sockets closed
  // with 1011 "runner_disconnected", so the next socket for its scope opens
  // a new shell. One still opening ends too; should the runner's next
  // connection answer its open (the send may wait for the runner to dial in
  // again), the relay closes the shell that one opened.
  void RunnerConnectionEnded(std::string_view runner_id, std::chrono::steady_clock::time_point at);
  // A new connection of runner `runner_id` said hello at `at`, in place of
  // one whose end may have gone unseen: every terminal that runner had
  // answered by `at` ends likewise. Opens still waiting may go to the new
  // connection (and one sent to the old fails by itself), so they stay.
  void RunnerConnectionReplaced(std::string_view runner_id,
                                std::chrono::steady_clock::time_point at);

  // Closes every relayed socket (1001) and waits for their readers; later
  // sockets are refused the same way. Terminals stay on the runner.
  void Shutdown();

  TerminalTicketStore& tickets() { return tickets_; }
  // Live terminals, for tests and diagnostics.
  size_t TerminalCount() const;

 private:
  struct Socket;
  struct Session;
  struct Resolved;

  base::Result<Resolved> resolveTerminal(const http::Request& r) const;
  base::Result<std::shared_ptr<Session>> getOrCreateSession(const base::Context& ctx,
                                                            const Resolved& res);
  base::Status openOnRunner(const base::Context& ctx, Session& s);
  void failOpen(Session& s, const base::Error& err);
  void killSession(const std::string& scope_key);
  // Ends the terminals of `runner_id` whose open was sent (`answered`
  // false) or answered at or before `at`.
  void endRunnerTerminals(std::string_view runner_id, std::chrono::steady_clock::time_point at,
                          bool answered);
  void closeRunnerTerminal(const Session& s);

  bool attach(const std::shared_ptr<Session>& s, const std::shared_ptr<Socket>& sock);
  void detach(const std::shared_ptr<Socket>& sock);
  void startSocket(const std::shared_ptr<Socket>& sock);
  void onText(const std::shared_ptr<Socket>& sock, std::string_view text);
  void onInput(const std::shared_ptr<Socket>& sock, std::string bytes);
  // Sends under the session's lock; false (and the socket closed) when it
  // failed.
  bool sendLocked(Socket& sock, std::string bytes);
  void broadcastLocked(Session& s, const std::string& bytes);

  TerminalActivityEvent eventOf(Session& s);
  // Tells the activity observer and the workspace of the terminal's end.
  void reportEnded(Session& s, const std::string& status);
  void publishActivity(const std::string& status, const TerminalActivityEvent& ev);

  const TerminalHandlerDeps deps_;
  std::unique_ptr<SessionPathResolver> path_resolver_;
  TerminalTicketStore tickets_;

  mutable std::mutex mu_;                                     // guards what follows
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by scope key
  std::map<const Socket*, std::shared_ptr<Socket>> sockets_;  // started and not yet ended
  uint64_t opens_ = 0;                                        // numbers the runner's terminal ids
  bool shut_down_ = false;

  base::TaskGroup tasks_;  // joins the io threads of ended sockets
};

std::shared_ptr<TerminalHandler> NewTerminalHandler(TerminalHandlerDeps deps);

}  // namespace velmora::api
