/*
 * Relays shells running on runners to WebSocket clients, with one terminal shared by the sockets
 * of the same scope key. A socket request passes the ticket or authorizer gate, is resolved to
 * that key, and finds or opens the terminal in `sessions_`. Runner output comes back through the
 * publish methods into the scrollback and on to the attached sockets. Exit, kill and a lost runner
 * connection each take the terminal out of `sessions_` before ending it. `mu_` may be held while
 * taking a terminal's `mu`, not the other way round, and runner calls are made with neither held.
 */
#include "api/terminal/terminal_handler.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/events/workspace_activity_tracker.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/runner_capability_lease.h"
#include "api/serving/scope_keys.h"
#include "api/serving/session_execution_target.h"
#include "api/terminal/terminal_origin.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/websocket/server.h"

namespace velmora::api {

namespace rp = runnerproto;
namespace ep = execprovider;

namespace {

// 64 << 10 is 65536 bytes; a body of exactly that size still passes.
constexpr size_t kTicketBodyBytes = 64 << 10;

// The fallback text for when neither the runner nor the error mapping gives a usable reason.
const base::Error kOpenFailedPlain = base::Error::New("terminal open failed");

// The close of a socket whose terminal's runner went away.
constexpr int kRunnerLostCode = 1011;
constexpr std::string_view kRunnerLostReason = "runner_disconnected";

}  // namespace

// Picks the text a client sees for a failure. Known errors answer with their own fixed message,
// not with that of `err`, so context added on the way up stays out of the reply. What matches none
// of them is left to the path resolver's wording.
std::string terminalCloseReason(const base::Error& err) {
  for (const base::Error* known :
       {&ErrTerminalWorkspaceRequired, &ErrTerminalSessionRequired, &ErrTerminalChatRequired}) {
    if (base::Is(err, *known)) return known->message();
  }
  if (base::Is(err, ErrTerminalStoreUnavailable)) return "terminal session resolver unavailable";
  for (const base::Error* known : {&ErrTerminalRequiresSession, &ErrTerminalNotAvailable,
                                   &ErrTerminalRunnerUnavailable, &ErrTerminalTicketScopeInvalid}) {
    if (base::Is(err, *known)) return known->message();
  }
  return SessionPathResolutionMessage(err);
}

// ---- records -------------------------------------------------------------------

struct TerminalHandler::Resolved {
  // Key of `sessions_`, built from the resolved workspace and session ids and the chat id. Two
  // requests with the same key share one terminal.
  std::string scope_key;
  SessionPathResolution resolution;
  std::string chat_id;
  std::string workspace_id;  // the resolution's, else the query's
  std::string session_id;
};

// What a terminal is opened for.
struct TerminalContext {
  std::string workspace_id, workspace_project_id, session_id, chat_id, worktree_path;
  // Starts as the target of the session request; openOnRunner may replace it once with the runner
  // it settled on. Read it under the terminal's `mu`.
  ep::ExecutionTarget target;
  rp::ProjectRef project;
};

// One client connection. `sockets_` owns it from startSocket until detach, and a terminal it is
// attached to shares that ownership; its link back to the terminal is weak, so the two form no
// cycle.
struct TerminalHandler::Socket {
  std::unique_ptr<websocket::Conn> conn;
  // Carries the caller's identity; never cancelled, so input forwarded after
  // the upgrade request has ended still goes.
  base::Context ctx;
  // Filled in after the terminal is resolved. An empty scope_key therefore marks a socket refused
  // before that, and detach logs no departure for it.
  std::string workspace_id, session_id, scope_key, cwd;
  std::weak_ptr<Session> session;  // set once attached
};

// One terminal and the sockets watching it. It enters `sessions_` with `opening` set, before the
// runner is asked, so later requests for the key wait for that open instead of starting a second
// shell. Whoever ends it sets `dead`, which is never cleared; a new terminal under the key needs a
// new Session.
struct TerminalHandler::Session {
  Session(std::string key, std::string id, TerminalContext c)
      : scope_key(std::move(key)), runner_id(std::move(id)), tctx(std::move(c)) {
    // The worktree path stands in until the runner reports the directory it really used.
    cwd = tctx.worktree_path;
  }

  std::mutex mu;  // guards what follows and every write to an attached socket
  const std::string scope_key;
  // The runner's terminal id: the scope key, "#" and the open's number, so
  // a late notice of an earlier terminal under the same key matches nothing.
  const std::string runner_id;
  TerminalContext tctx;
  std::vector<std::shared_ptr<Socket>> conns;
  // The scrollback is buf[start..]; the front is dropped lazily so that an
  // append costs its own size, not the scrollback's.
  std::string buf;
  // Offset of the oldest byte still kept. Bytes before it are already dropped, though they occupy
  // memory until the next compaction.
  size_t start = 0;
  // pid stays 0 until the runner has answered the open.
  int64_t cols = 0, rows = 0, pid = 0;
  std::string cwd;
  // Set by an exit, a kill, a lost runner or a failed open.
  bool dead = false;
  bool opening = true;
  bool killed = false;  // by the kill route, possibly while opening
  // Ended because its runner's connection went: its sockets are told so.
  bool runner_lost = false;
  // When the open was sent to the runner of the target then stored, and
  // when that runner answered it: a connection of the runner that ended
  // after the send took this terminal along, and a later connection cannot
  // have answered before its hello.
  std::optional<std::chrono::steady_clock::time_point> sent_at, answered_at;
  // The start went to the activity observer. An end that comes before it
  // (an exit or a kill while opening) is kept in `pending_end` for the
  // opener to report after the start, so no observer sees a terminal start
  // after it ended.
  bool start_reported = false;
  // The first end to arrive is kept; the enders leave a status already stored here alone.
  std::optional<std::string> pending_end;  // the end's status
  std::optional<base::Error> open_err;
  std::condition_variable opened;

  // The view points into `buf`, so it is valid only while `mu` is held and until the next append.
  std::string_view scrollback() const { return std::string_view(buf).substr(start); }
  // Keeps the last `limit` bytes. With a limit of 100, growing to 150 bytes moves start to 50
  // without copying; growing to 200 moves it to 100, which reaches the limit, so the front is
  // erased and start returns to 0. Each erase thus follows at least `limit` dropped bytes, which
  // pays for moving the rest.
  void append(std::string_view bytes, size_t limit) {
    buf.append(bytes);
    if (buf.size() - start > limit) start = buf.size() - limit;
    if (start >= limit) {
      buf.erase(0, start);
      start = 0;
    }
  }
};

// ---- construction ----------------------------------------------------------------

TerminalHandler::TerminalHandler(TerminalHandlerDeps deps)
    : deps_(std::move(deps)),
      path_resolver_(deps_.store ? std::make_unique<SessionPathResolver>(*deps_.store) : nullptr),
      tickets_(deps_.clock) {}

// Socket callbacks hold a plain `this`, so destruction has to wait here until their threads and
// the cleanup tasks have ended.
TerminalHandler::~TerminalHandler() { Shutdown(); }

// Shared ownership is required: Handlers() builds its routes on weak_from_this(), which yields an
// empty pointer for an object no shared_ptr owns.
std::shared_ptr<TerminalHandler> NewTerminalHandler(TerminalHandlerDeps deps) {
  return std::make_shared<TerminalHandler>(std::move(deps));
}

// The routes hold the handler weakly, so a router that outlives it does not keep it alive. Each
// call locks the pointer for its own duration; once the handler is gone the route answers 503.
std::map<std::string, http::Handler> TerminalHandler::Handlers() {
  std::weak_ptr<TerminalHandler> self = weak_from_this();
  auto bind = [self](void (TerminalHandler::*m)(http::ResponseWriter&, http::Request&)) {
    return [self, m](http::ResponseWriter& w, http::Request& r) {
      auto h = self.lock();
      if (!h) return writeError(w, 503, "terminal relay is shutting down");
      ((*h).*m)(w, r);
    };
  };
  return {{"HandleCreateTerminalTicket", bind(&TerminalHandler::HandleCreateTerminalTicket)},
          {"HandleTerminalWS", bind(&TerminalHandler::HandleTerminalWS)},
          {"HandleKillTerminal", bind(&TerminalHandler::HandleKillTerminal)}};
}

// Counts terminals still opening as well, since they are in the map before the runner answers.
size_t TerminalHandler::TerminalCount() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

// ---- tickets -----------------------------------------------------------------------

void TerminalHandler::HandleCreateTerminalTicket(http::ResponseWriter& w, http::Request& r) {
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) return writeError(w, 401, "authentication required");
  // Checked before parsing, so an oversized body costs no JSON work.
  if (r.body.size() > kTicketBodyBytes) {
    return writeError(w, 400, ErrTerminalTicketScopeInvalid.message());
  }
  auto scope = TerminalAuthScopeFromJSON(r.body);
  if (!scope) return writeError(w, 400, scope.error().message());
  // The normalized scope is what gets validated, authorized and bound to the ticket, so all three
  // steps see the same values.
  TerminalAuthScope normalized = scope->Normalized();
  if (auto st = normalized.Validate(); !st) return writeError(w, 400, st.error().message());
  if (auto st = normalized.CheckLength(); !st) return writeError(w, 400, st.error().message());
  // The same checks as the socket's, so no ticket is held for a terminal
  // its holder could never open.
  if (deps_.authorizer) {
    base::Status allowed = deps_.authorizer->AuthorizeWorkspace(r.context, normalized.workspace_id);
    // Each check runs only if the one before it passed, so `allowed` ends up holding the first
    // refusal.
    if (allowed) allowed = deps_.authorizer->AuthorizeSession(r.context, normalized.session_id);
    if (allowed) allowed = deps_.authorizer->AuthorizeChat(r.context, normalized.chat_id);
    if (!allowed) {
      const base::Error& err = allowed.error();
      // Missing records, denied access and a missing identity go through the shared authorization
      // answer; other failures become a 400 with the close reason as text.
      if (base::Is(err, ErrNotFound) || base::Is(err, ErrWorkspaceAccessDenied) ||
          base::Is(err, ErrMissingRequestIdentity)) {
        (void)writeWorkspaceAuthorizationError(w, allowed, "terminal context not found");
        return;
      }
      return writeError(w, 400, terminalCloseReason(err));
    }
  }
  // The ticket carries the caller's identity and this scope. The socket request presents it in
  // place of an identity of its own, and Consume is given the scope of that request's query.
  auto ticket = tickets_.Issue(*identity, normalized);
  if (!ticket) return writeError(w, 429, ticket.error().message());
  writeJSON(w, 200, nlohmann::ordered_json{{"ticket", *ticket}});
}

// ---- resolution ------------------------------------------------------------------------

base::Result<TerminalHandler::Resolved> TerminalHandler::resolveTerminal(
    const http::Request& r) const {
  const TerminalAuthScope q = TerminalAuthScopeFromQuery(r);
  Resolved out{.chat_id = q.chat_id, .workspace_id = q.workspace_id, .session_id = q.session_id};
  // Validated before any lookup, so incomplete ids reach neither the authorizer nor the path
  // resolver.
  VM_RETURN_IF_ERROR(q.Validate());
  if (deps_.authorizer) {
    VM_RETURN_IF_ERROR(deps_.authorizer->AuthorizeWorkspace(r.context, q.workspace_id));
    VM_RETURN_IF_ERROR(deps_.authorizer->AuthorizeSession(r.context, q.session_id));
    VM_RETURN_IF_ERROR(deps_.authorizer->AuthorizeChat(r.context, q.chat_id));
  }
  // The resolver exists only when the handler was built with a store.
  if (!path_resolver_) return base::Fail(ErrTerminalStoreUnavailable);
  VM_ASSIGN_OR_RETURN(out.resolution,
                      path_resolver_->Resolve(r.context, q.workspace_id, q.session_id, ""));
  // From here on the resolution's ids replace those of the query; the scope key, logs and activity
  // events are built from them.
  out.workspace_id = out.resolution.workspace_id;
  out.session_id = out.resolution.session_id;
  // The path may resolve without a session, but a terminal is tied to one, so a blank id is
  // refused.
  if (base::TrimSpace(out.resolution.session_id).empty()) {
    return base::Fail(ErrTerminalRequiresSession);
  }
  // The project's can_terminal flag counts only when the resolution names a project; without a
  // project id it is not looked at.
  if (!out.resolution.workspace_project_id.empty() &&
      !out.resolution.workspace_project.can_terminal) {
    return base::Fail(ErrTerminalNotAvailable);
  }
  VM_ASSIGN_OR_RETURN(out.scope_key, BuildChatScopeKey(out.resolution.workspace_id,
                                                       out.resolution.session_id, q.chat_id));
  return out;
}

// ---- the socket ------------------------------------------------------------------------

void TerminalHandler::HandleTerminalWS(http::ResponseWriter& w, http::Request& r) {
  const log::Logger& logger = deps_.logger;
  // The gate comes first and ends in one of two states: the request context holds the identity
  // from a consumed ticket, or an authorizer exists for resolveTerminal to ask.
  if (deps_.require_ticket) {
    const std::string ticket = base::Trimmed(r.Query("ticket"));
    if (ticket.empty()) return writeError(w, 401, "authentication required");
    const TerminalAuthScope scope = TerminalAuthScopeFromQuery(r);
    if (auto st = scope.Validate(); !st) {
      return writeError(w, 400, terminalCloseReason(st.error()));
    }
    auto identity = tickets_.Consume(ticket, scope);
    if (!identity) return writeError(w, 401, "authentication required");
    // Must precede resolveTerminal and the creation of the socket's own context, as both take the
    // identity from the request context.
    r.context = WithRequestIdentity(r.context, *identity);
  } else if (!deps_.authorizer) {
    // Without tickets the authorizer is the only gate: an anonymous socket
    // must never reach a shell.
    return writeError(w, 401, "authentication required");
  }
  {
    // Refuses early, while a plain HTTP answer is still possible. A shutdown that begins after
    // this check is caught in startSocket.
    std::lock_guard l(mu_);
    if (shut_down_) return writeError(w, 503, "terminal relay is shutting down");
  }

  websocket::Options opts;
  opts.max_message_bytes = deps_.limits.client_message_bytes;
  // One message may be at least 1 MiB even when the queue is smaller: a 256 KiB queue gives 1 MiB
  // here, a 4 MiB queue gives 4 MiB.
  opts.max_send_bytes = std::max(deps_.limits.socket_queue_bytes, size_t{1} << 20);
  opts.write_queue_bytes = deps_.limits.socket_queue_bytes;
  // Output is sent with the terminal's lock held. Waiting for room in one slow client's queue
  // would stall the other sockets and the runner's output, so a full queue has to fail at once;
  // sendLocked turns that failure into a close.
  opts.fail_when_queue_full = true;
  opts.write_timeout = deps_.limits.socket_write_timeout;
  opts.logger = logger;
  auto conn = websocket::Accept(w, r, opts, [this](const http::Request& req) {
    return IsTerminalWebSocketOriginAllowed(req, deps_.allowed_origins,
                                            deps_.trust_forwarded_headers);
  });
  // Past this point the connection speaks WebSocket, so later failures are told by close codes
  // rather than HTTP statuses.
  if (!conn) {
    logger.Error("failed to upgrade WebSocket", {log::Err(conn.error())});
    return;
  }
  auto sock = std::make_shared<Socket>();
  sock->conn = std::move(*conn);
  sock->ctx =
      WithRequestIdentity(base::Context::Background(), RequestIdentityFromContext(r.context));

  auto res = resolveTerminal(r);
  if (!res) {
    const TerminalAuthScope q = TerminalAuthScopeFromQuery(r);
    logger.Error("failed to resolve terminal session",
                 {log::String("workspace_id", q.workspace_id),
                  log::String("session_id", q.session_id), log::Err(res.error())});
    // A refused socket is started too: that registers it in `sockets_`, and its close handler then
    // releases it along the same path as an attached one.
    startSocket(sock);
    sock->conn->CloseWith(1008, terminalCloseReason(res.error()));
    return;
  }
  sock->workspace_id = res->workspace_id;
  sock->session_id = res->session_id;
  sock->scope_key = res->scope_key;
  sock->cwd = res->resolution.worktree_path;

  auto session = getOrCreateSession(r.context, *res);
  if (!session) {
    startSocket(sock);
    // A kill during the open is answered with the same close that killSession sends to attached
    // sockets, so a client needs to know only one form of it.
    if (base::Is(session.error(), ErrTerminalKilled)) {
      sock->conn->CloseWith(1000, "terminal_killed");
      return;
    }
    logger.Error("failed to create terminal session", {log::Err(session.error())});
    // The reason is sent as terminal output, on a line of its own, before the close, so it appears
    // on the user's screen even if the client ignores close reasons.
    std::string reason = base::Trimmed(terminalCloseReason(session.error()));
    if (reason.empty()) reason = kOpenFailedPlain.message();
    (void)sock->conn->SendBinary(base::Context::Background(),
                                 "\r\nTerminal unavailable: " + reason + "\r\n");
    sock->conn->CloseWith(1011, "terminal_open_failed");
    return;
  }
  // Attach comes before startSocket, so `sock->session` is set before the connection's handlers
  // can read it. The start happens even when attaching failed, because detach is what releases the
  // socket.
  const bool attached = attach(*session, sock);
  startSocket(sock);
  if (!attached) return;
  if (logger.Enabled(log::Level::kDebug)) {
    size_t subscribers = 0;
    {
      std::lock_guard l((*session)->mu);
      subscribers = (*session)->conns.size();
    }
    logger.Debug(
        "terminal subscriber connected",
        {log::String("workspace_id", sock->workspace_id),
         log::String("session_id", sock->session_id), log::String("session_scope", sock->scope_key),
         log::String("cwd", sock->cwd), log::Uint("subscribers", subscribers)});
  }
}

// Registers the socket, installs its handlers and starts it. Each socket that was accepted has to
// pass through here once.
void TerminalHandler::startSocket(const std::shared_ptr<Socket>& sock) {
  bool refused = false;
  {
    std::lock_guard l(mu_);
    // Reading the flag and adding the socket under one lock leaves no gap: either Shutdown finds
    // the socket in the map and closes it, or this sees the flag and closes it below.
    refused = shut_down_;
    sockets_[sock.get()] = sock;
  }
  // The handlers hold the socket weakly: the socket owns its connection,
  // which owns the handlers.
  std::weak_ptr<Socket> weak = sock;
  // Binary frames are raw keystrokes. The handler is installed before Start so that the first
  // frame already finds it.
  sock->conn->SetBinaryHandler([this, weak](std::string_view m) {
    if (auto s = weak.lock()) onInput(s, std::string(m));
  });
  sock->conn->Start(
      [this, weak](std::string_view m) {
        if (auto s = weak.lock()) onText(s, m);
      },
      [this, weak](const base::Error& why) {
        auto s = weak.lock();
        if (!s) return;
        if (deps_.logger.Enabled(log::Level::kDebug)) {
          deps_.logger.Debug("WebSocket read error", {log::Err(why)});
        }
        detach(s);
      });
  if (refused) sock->conn->CloseWith(1001, "server shutting down");
}

// Runs when a connection ends, whatever ended it. It removes the socket from its terminal but
// leaves the terminal running, so a client can reconnect and get the scrollback.
void TerminalHandler::detach(const std::shared_ptr<Socket>& sock) {
  size_t subscribers = 0;
  if (auto s = sock->session.lock()) {
    std::lock_guard l(s->mu);
    // Finds nothing when an exit, a kill or a lost runner has already cleared the list.
    std::erase(s->conns, sock);
    subscribers = s->conns.size();
  }
  if (!sock->scope_key.empty() && deps_.logger.Enabled(log::Level::kDebug)) {
    deps_.logger.Debug(
        "terminal subscriber disconnected",
        {log::String("workspace_id", sock->workspace_id),
         log::String("session_id", sock->session_id), log::String("session_scope", sock->scope_key),
         log::String("cwd", sock->cwd), log::Uint("subscribers", subscribers)});
  }
  std::shared_ptr<Socket> owned;
  {
    std::lock_guard l(mu_);
    auto it = sockets_.find(sock.get());
    // Whoever removes the map entry takes over the release, so a socket is handed to a cleanup
    // task at most once.
    if (it == sockets_.end()) return;
    owned = std::move(it->second);
    sockets_.erase(it);
  }
  // This runs on the socket's own io thread, which must not destroy its
  // connection: a task waits for the thread, then lets the socket go.
  tasks_.Go("terminal-socket", [owned = std::move(owned)](std::stop_token) mutable {
    owned->conn->Wait();
    owned.reset();
  });
}

// Handles the JSON control messages, "input" and "resize". Malformed text and unknown types are
// ignored and the socket stays open.
void TerminalHandler::onText(const std::shared_ptr<Socket>& sock, std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) {
    if (deps_.logger.Enabled(log::Level::kDebug)) {
      deps_.logger.Debug(
          "invalid terminal message",
          {log::String("error", parsed ? "not an object" : parsed.error().message())});
    }
    return;
  }
  const nlohmann::json& m = *parsed;
  auto str = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Missing, fractional and quoted numbers all count as 0: {"cols": "80"} gives 0, which the range
  // check below then rejects.
  auto num = [&](const char* key) -> int64_t {
    auto it = m.find(key);
    return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  const std::string type = str("type");
  if (type == "input") {
    std::string data = str("data");
    if (!data.empty()) onInput(sock, std::move(data));
    return;
  }
  if (type != "resize") return;
  const int64_t cols = num("cols"), rows = num("rows");
  const int64_t max = deps_.limits.max_dimension;
  // Both dimensions must lie in 1..max; a message with one bad value changes neither.
  if (cols < 1 || rows < 1 || cols > max || rows > max) return;
  auto s = sock->session.lock();
  if (!s || !deps_.environment_provider) return;
  rp::TerminalResize msg;
  ep::ExecutionTarget target;
  {
    // The message is built under the lock because openOnRunner can replace the target, but sent
    // after release so that a slow runner call does not hold up output.
    std::lock_guard l(s->mu);
    s->cols = cols;
    s->rows = rows;
    target = s->tctx.target;
    msg = {.scope = ep::RunnerCapabilityScopeForTarget(target),
           .project = s->tctx.project,
           .terminal_id = s->runner_id,
           .cols = cols,
           .rows = rows};
  }
  // A failed resize is only logged. Lost input, by contrast, closes the socket in onInput.
  if (auto st = deps_.environment_provider->TerminalResize(sock->ctx, target, msg); !st) {
    if (deps_.logger.Enabled(log::Level::kDebug)) {
      deps_.logger.Debug("failed to resize runner terminal", {log::Err(st.error())});
    }
  }
}

// Forwards keystrokes from binary frames and from "input" messages alike. A socket that never
// attached, or whose terminal is gone, has its input dropped here.
void TerminalHandler::onInput(const std::shared_ptr<Socket>& sock, std::string bytes) {
  auto s = sock->session.lock();
  if (!s || bytes.empty()) return;
  if (!deps_.environment_provider) {
    sock->conn->Close();
    return;
  }
  rp::TerminalInput msg;
  ep::ExecutionTarget target;
  {
    std::lock_guard l(s->mu);
    target = s->tctx.target;
    msg = {.scope = ep::RunnerCapabilityScopeForTarget(target),
           .project = s->tctx.project,
           .terminal_id = s->runner_id,
           .data = bytes};
  }
  // When input cannot be delivered the socket is closed, so the user does not go on typing into a
  // terminal that no longer receives it.
  if (auto st = deps_.environment_provider->TerminalInput(sock->ctx, target, msg); !st) {
    if (deps_.logger.Enabled(log::Level::kDebug)) {
      deps_.logger.Debug("runner terminal input error", {log::Err(st.error())});
    }
    sock->conn->Close();
    return;
  }
  // Observed only after the runner took the input; the workspace is notified only when the
  // observer reports a changed status.
  if (deps_.activity.input) {
    const TerminalActivityEvent ev = eventOf(*s);
    auto [status, changed] = deps_.activity.input(ev, bytes);
    if (changed) publishActivity(status, ev);
  }
}

// ---- sessions ----------------------------------------------------------------------------

base::Result<std::shared_ptr<TerminalHandler::Session>> TerminalHandler::getOrCreateSession(
    const base::Context& ctx, const Resolved& res) {
  // Stays null until this call creates the entry. The loop ends either by returning a terminal
  // that another request opened, or by making this request the opener.
  std::shared_ptr<Session> s;
  for (;;) {
    std::unique_lock l(mu_);
    auto it = sessions_.find(res.scope_key);
    if (it != sessions_.end()) {
      std::shared_ptr<Session> found = it->second;
      bool dead = false;
      {
        std::lock_guard sl(found->mu);
        dead = found->dead;
      }
      if (dead) {
        // A dead terminal must not be handed out. Dropping its entry and going round again lets
        // this request open a fresh one under the same key.
        sessions_.erase(it);
        continue;
      }
      l.unlock();
      // Wait for the opener, bounded by this socket's own request. OnDone
      // may run at once, and it takes the session's lock.
      base::ContextCallback wake = ctx.OnDone([&found] {
        { std::lock_guard g(found->mu); }
        // The empty locked block just before this matters: it cannot get the lock while a waiter
        // is between testing its condition and going to sleep, so this wake-up is not lost.
        found->opened.notify_all();
      });
      std::unique_lock sl(found->mu);
      found->opened.wait(sl, [&] { return !found->opening || ctx.Done(); });
      // Still opening means the wait ended through this request's own context. That ends only this
      // waiter; the opener carries on.
      if (found->opening) return base::Fail(ctx.Err().error());
      if (found->open_err) return base::Fail(*found->open_err);
      if (found->dead)
        return base::Fail(found->killed ? ErrTerminalKilled : ErrTerminalRunnerUnavailable);
      return found;
    }
    TerminalContext tctx{.workspace_id = res.resolution.workspace_id,
                         .workspace_project_id = res.resolution.workspace_project_id,
                         .session_id = res.resolution.session_id,
                         .chat_id = res.chat_id,
                         .worktree_path = res.resolution.worktree_path,
                         .target = executionTargetForSessionRequest(ctx, res.resolution),
                         .project = sessionProjectRef(res.resolution)};
    // The session's target knows nothing of the terminal's chat, so the chat from the request is
    // filled in before the target is stored.
    tctx.target.chat_id = res.chat_id;
    // The counter rises under `mu_`, so reopening a key gives a new id: "k#4" may be followed by
    // "k#7" if other terminals were opened in between.
    s = std::make_shared<Session>(res.scope_key, res.scope_key + "#" + std::to_string(++opens_),
                                  std::move(tctx));
    // Published before the runner is asked, for two reasons: concurrent requests wait on this
    // entry, and output that arrives before the open returns finds its terminal and lands in the
    // scrollback.
    sessions_[res.scope_key] = s;
    break;
  }
  // Only the request that created the entry gets here, with no lock held during the runner call.
  // Success or failure, it has to clear `opening` and wake the waiters.
  if (auto st = openOnRunner(ctx, *s); !st) {
    failOpen(*s, st.error());
    return base::Fail(st.error());
  }
  bool killed = false, lost = false;
  {
    std::lock_guard l(s->mu);
    // The flags are read and `opening` is cleared in one locked step. A kill before it is seen
    // here; a kill after it finds `opening` false and closes the runner's terminal itself.
    killed = s->killed;
    lost = s->runner_lost;
    s->opening = false;
    if (killed) s->open_err = ErrTerminalKilled;
  }
  s->opened.notify_all();
  // The kill came while the runner was opening it, or the runner's
  // connection ended after the open was sent and the answer came from its
  // next one: the terminal has ended here, so the new shell goes too rather
  // than run unseen until that runner exits.
  if (killed || lost) closeRunnerTerminal(*s);
  // The start is reported before `start_reported` is set. For a shell that exits during the open,
  // the observer gets the start first and then the stored "completed".
  if (deps_.activity.started) deps_.activity.started(eventOf(*s));
  std::optional<std::string> ended;
  {
    std::lock_guard l(s->mu);
    s->start_reported = true;
    ended = std::exchange(s->pending_end, std::nullopt);
  }
  if (ended) reportEnded(*s, *ended);
  // Only a kill fails the opener here. After an early exit or a lost runner the dead terminal is
  // returned, and attach closes the socket in the manner that fits.
  if (killed) return base::Fail(ErrTerminalKilled);
  return s;
}

// Settles the runner, obtains a lease for opening a terminal and sends the open. It changes only
// the details of the terminal; ending it after a failure is left to failOpen.
base::Status TerminalHandler::openOnRunner(const base::Context& ctx, Session& s) {
  if (!deps_.environment_provider) return base::Fail(ErrTerminalRunnerUnavailable);
  ep::ExecutionTarget target;
  rp::ProjectRef project;
  {
    std::lock_guard l(s.mu);
    target = s.tctx.target;
    project = s.tctx.project;
  }
  // A provider that picks the runner per call fixes the terminal's runner
  // once, here: its input, resize and close then reach the same runner
  // without choosing again.
  if (deps_.terminal_targets) {
    VM_ASSIGN_OR_RETURN(target,
                        deps_.terminal_targets->ResolveTerminalExecutionTarget(ctx, target));
    // Stored under the lock because endRunnerTerminals compares this target while other opens are
    // in progress.
    std::lock_guard l(s.mu);
    s.tctx.target = target;
  }
  const rp::ExecutionScope scope = ep::RunnerCapabilityScopeForTarget(target);
  // With an authorizer the lease service issues the lease for this request's context; without one
  // a no-auth lease for the same capability is used. Both are bound to the target's scope.
  base::Result<rp::CapabilityLease> lease =
      deps_.authorizer
          ? RunnerCapabilityLeaseService(deps_.authorizer, deps_.store, deps_.project_stored)
                .Issue(ctx, {.scope = scope,
                             .capabilities = {std::string(rp::kCapabilityTerminalOpen)},
                             .reason = "terminal_open"})
          : IssueNoAuthRunnerCapabilityLease(rp::kCapabilityTerminalOpen, "terminal_open", {},
                                             scope);
  if (!lease) {
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    return base::Fail(base::Errorf("terminal open capability lease failed ({}): {}",
                                   answer ? answer->status : 500,
                                   answer ? answer->message : lease.error().message()));
  }
  rp::TerminalOpenRequest req{
      .scope = scope, .project = project, .lease = *lease, .terminal_id = s.runner_id};
  {
    std::lock_guard l(s.mu);
    // Recorded before the call, not after. If the connection drops while the answer is pending,
    // the send time already lies before the drop and the terminal is counted as lost.
    s.sent_at = std::chrono::steady_clock::now();
  }
  auto reply = deps_.environment_provider->TerminalOpen(ctx, target, req);
  if (!reply) return base::Fail(reply.error());
  const rp::OperationResult& op = reply->operation_result;
  // The call can succeed while the operation fails. The runner's own text is preferred; with only
  // a code such as "E1" the message becomes "terminal open failed: E1".
  if (!op.ok) {
    std::string text = base::Trimmed(op.error);
    if (text.empty()) {
      text = kOpenFailedPlain.message();
      const std::string code = base::Trimmed(op.error_code);
      if (!code.empty()) text += ": " + code;
    }
    return base::Fail(base::Error::New(text));
  }
  {
    std::lock_guard l(s.mu);
    // A blank directory in the reply leaves the worktree path in place.
    if (!base::TrimSpace(reply->cwd).empty()) s.cwd = reply->cwd;
    s.pid = reply->pid;
    s.answered_at = std::chrono::steady_clock::now();
  }
  if (deps_.logger.Enabled(log::Level::kDebug)) {
    deps_.logger.Debug("terminal session opened on runner",
                       {log::Int("pid", reply->pid), log::String("cwd", reply->cwd),
                        log::String("session_scope", s.scope_key)});
  }
  return base::Ok();
}

// Ends a terminal whose open failed: waiters get the error, the key becomes free for another try,
// and an end stored meanwhile is passed on where it applies.
void TerminalHandler::failOpen(Session& s, const base::Error& err) {
  std::optional<std::string> ended;
  {
    std::lock_guard l(s.mu);
    s.dead = true;
    s.opening = false;
    // A kill that came first outranks the runner's error, so each waiter is told the terminal was
    // killed.
    s.open_err = s.killed ? ErrTerminalKilled : err;
    // Nothing started; an end that came meanwhile (a kill) is still told,
    // but not the loss of a runner that never had the terminal.
    s.start_reported = true;
    ended = std::exchange(s.pending_end, std::nullopt);
    if (s.runner_lost && !s.killed) ended.reset();
  }
  s.opened.notify_all();
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(s.scope_key);
    // The entry may be gone, or a kill may have freed the key for a newer terminal. Comparing the
    // pointer keeps this failure from removing its successor.
    if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
  }
  if (ended) reportEnded(s, *ended);
}

// Replays the scrollback and joins the socket to the terminal under one lock. Output arriving
// meanwhile waits for that lock, so the client sees each byte once and in order. False means the
// socket was closed and not added.
bool TerminalHandler::attach(const std::shared_ptr<Session>& s,
                             const std::shared_ptr<Socket>& sock) {
  std::lock_guard l(s->mu);
  if (s->dead) {
    // Ended between the open and now: like a socket that saw the end.
    if (s->runner_lost) {
      sock->conn->CloseWith(kRunnerLostCode, std::string(kRunnerLostReason));
    } else {
      sock->conn->Close();
    }
    return false;
  }
  std::string_view back = s->scrollback();
  const size_t frame = deps_.limits.replay_frame_bytes;
  // Sent in slices: 10 bytes with a frame of 4 go out as 4, 4 and 2. The loop advances by the
  // frame size, so that limit must be positive.
  for (size_t at = 0; at < back.size(); at += frame) {
    if (!sendLocked(*sock, std::string(back.substr(at, frame)))) return false;
  }
  sock->session = s;
  s->conns.push_back(sock);
  return true;
}

// Call it with the terminal's `mu` held, which keeps frames in order. False means the socket has
// been closed here and the caller must not keep it among the attached ones.
bool TerminalHandler::sendLocked(Socket& sock, std::string bytes) {
  auto st = sock.conn->SendBinary(base::Context::Background(), std::move(bytes));
  if (st) return true;
  if (base::Is(st.error(), websocket::ErrSendQueueFull)) {
    deps_.logger.Warn("terminal client too slow; closing its socket",
                      {log::String("session_scope", sock.scope_key),
                       log::Uint("queue_bytes", deps_.limits.socket_queue_bytes)});
    sock.conn->CloseWith(1008, "terminal client too slow");
  } else {
    sock.conn->Close();
  }
  return false;
}

// The caller holds `mu`. Bytes enter the scrollback even with no socket attached, so a later one
// can replay them; sockets that fail the send are dropped in the same pass.
void TerminalHandler::broadcastLocked(Session& s, const std::string& bytes) {
  s.append(bytes, deps_.limits.scrollback_bytes);
  std::erase_if(s.conns,
                [&](const std::shared_ptr<Socket>& sock) { return !sendLocked(*sock, bytes); });
}

// ---- runner notices ----------------------------------------------------------------------

namespace {

// The scope key of a runner terminal id ("key#n").
std::string scopeKeyOf(const std::string& id) {
  // The last "#" is the separator, so a key may contain one itself: "a#b#7" gives "a#b". An id
  // without "#" is returned whole.
  const size_t hash = id.rfind('#');
  return hash == std::string::npos ? id : id.substr(0, hash);
}

}  // namespace

// Takes a runner's output to the terminal it belongs to. Output for an unknown terminal is dropped
// and still answered with success, because a late notice is normal after a kill or an exit.
base::Status TerminalHandler::PublishTerminalOutput(const base::Context&,
                                                    const rp::TerminalOutput& o) {
  const std::string id = base::Trimmed(o.terminal_id);
  if (id.empty() || !o.data || o.data->empty()) return base::Ok();
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    // After shutdown the runners' late records are dropped, as without a relay.
    if (shut_down_) return base::Ok();
    auto it = sessions_.find(scopeKeyOf(id));
    // The key alone is not enough: after a reopen, output of "k#1" would find the terminal "k#2".
    // The full id must match.
    if (it == sessions_.end() || it->second->runner_id != id) return base::Ok();
    s = it->second;
  }
  // Runs before the lock below is taken, since eventOf locks the same non-recursive mutex.
  if (deps_.activity.output) {
    const TerminalActivityEvent ev = eventOf(*s);
    auto [status, changed] = deps_.activity.output(ev, *o.data);
    if (changed) publishActivity(status, ev);
  }
  std::lock_guard l(s->mu);
  broadcastLocked(*s, *o.data);
  return base::Ok();
}

// Handles the end of a shell as told by its runner. Removing the entry under `mu_` decides which
// of exit, kill and runner loss ends the terminal; the others no longer find it.
base::Status TerminalHandler::PublishTerminalExit(const base::Context&, const rp::TerminalExit& e) {
  const std::string id = base::Trimmed(e.terminal_id);
  if (id.empty()) return base::Ok();
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    // After shutdown the runners' late records are dropped, as without a relay.
    if (shut_down_) return base::Ok();
    auto it = sessions_.find(scopeKeyOf(id));
    if (it == sessions_.end() || it->second->runner_id != id) return base::Ok();
    s = it->second;
    sessions_.erase(it);
  }
  const std::string status =
      base::EqualFoldASCII(base::TrimSpace(e.reason), "killed") ? "cancelled" : "completed";
  bool deferred = false;
  {
    std::lock_guard l(s->mu);
    s->dead = true;
    // No close frame: the shell ended, the socket just goes.
    for (const auto& sock : s->conns) sock->conn->Close();
    s->conns.clear();
    // Still opening: the opener tells of the end, after the start.
    deferred = !s->start_reported;
    if (deferred && !s->pending_end) s->pending_end = status;
  }
  const TerminalActivityEvent ev = eventOf(*s);
  if (!deferred) reportEnded(*s, status);
  if (deps_.logger.Enabled(log::Level::kDebug)) {
    deps_.logger.Debug("terminal session ended on runner",
                       {log::Int("pid", ev.pid), log::String("cwd", ev.cwd),
                        log::String("session_scope", s->scope_key),
                        log::Int("exit_code", e.exit_code), log::String("reason", e.reason)});
  }
  return base::Ok();
}

// The connection is gone, so each open sent up to that moment went with it, answered or not.
void TerminalHandler::RunnerConnectionEnded(std::string_view runner_id,
                                            std::chrono::steady_clock::time_point at) {
  endRunnerTerminals(runner_id, at, false);
}

// A newer connection took over at `at`. Only terminals answered by then are ended; an open still
// without an answer may yet be answered on the new connection.
void TerminalHandler::RunnerConnectionReplaced(std::string_view runner_id,
                                               std::chrono::steady_clock::time_point at) {
  endRunnerTerminals(runner_id, at, true);
}

// Ends the terminals of one runner, judged by the time chosen with `answered`. For a connection
// that ended at 10, an open sent at 9 is lost and one sent at 11 stays; a terminal whose time is
// not set yet stays too.
void TerminalHandler::endRunnerTerminals(std::string_view runner_id,
                                         std::chrono::steady_clock::time_point at, bool answered) {
  const std::string id = base::Trimmed(runner_id);
  if (id.empty()) return;
  std::vector<std::shared_ptr<Session>> lost;
  {
    std::lock_guard l(mu_);
    if (shut_down_) return;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      bool on_runner = false;
      {
        Session& s = *it->second;
        std::lock_guard sl(s.mu);
        const auto& when = answered ? s.answered_at : s.sent_at;
        // The target is read under the terminal's lock because an open in progress may just be
        // settling its runner.
        on_runner = !s.dead && when && *when <= at && ep::RunnerIDForTarget(s.tctx.target) == id;
      }
      if (on_runner) {
        lost.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The terminals are collected first and ended after `mu_` is released, so that closing sockets
  // and calling observers does not block other requests.
  for (const std::shared_ptr<Session>& s : lost) {
    bool deferred = false;
    {
      std::lock_guard l(s->mu);
      s->dead = true;
      s->runner_lost = true;
      for (const auto& sock : s->conns) {
        sock->conn->CloseWith(kRunnerLostCode, std::string(kRunnerLostReason));
      }
      s->conns.clear();
      // Still opening: the opener tells of the end, after the start.
      deferred = !s->start_reported;
      if (deferred && !s->pending_end) s->pending_end = "cancelled";
    }
    if (!deferred) reportEnded(*s, "cancelled");
    deps_.logger.Info("terminal session ended with its runner connection",
                      {log::String("runner_id", id), log::String("session_scope", s->scope_key)});
  }
}

// ---- kill ------------------------------------------------------------------------------

void TerminalHandler::HandleKillTerminal(http::ResponseWriter& w, http::Request& r) {
  // Uses the same resolution as the socket, authorization included, so whoever may not open a
  // terminal may not kill it either.
  auto res = resolveTerminal(r);
  if (!res) {
    const base::Error& err = res.error();
    if (base::Is(err, ErrNotFound) || base::Is(err, ErrWorkspaceAccessDenied) ||
        base::Is(err, ErrMissingRequestIdentity)) {
      (void)writeWorkspaceAuthorizationError(w, base::Fail(err), "terminal context not found");
      return;
    }
    return writeError(w, 400, terminalCloseReason(err));
  }
  killSession(res->scope_key);
  deps_.logger.Info("terminal session killed", {log::String("workspace_id", res->workspace_id),
                                                log::String("session_id", res->session_id),
                                                log::String("session_scope", res->scope_key)});
  // Answered even if no terminal was running under the key, so repeating a kill does no harm.
  w.WriteHeader(204);
}

// Ends the terminal on this side first and only then asks the runner to close it, so the sockets
// learn of the kill without waiting for the runner.
void TerminalHandler::killSession(const std::string& scope_key) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(scope_key);
    if (it == sessions_.end()) return;
    {
      std::lock_guard sl(it->second->mu);
      if (it->second->dead) return;
    }
    s = it->second;
    sessions_.erase(it);
  }
  bool opening = false;
  bool deferred = false;
  {
    std::lock_guard l(s->mu);
    s->dead = true;
    s->killed = true;
    // Read together with setting `killed`. If the open is still under way, its opener sees the
    // flag and closes the new shell; closing here would come before the runner has one.
    opening = s->opening;
    for (const auto& sock : s->conns) sock->conn->CloseWith(1000, "terminal_killed");
    s->conns.clear();
    // Still opening: the opener tells of the end, after the start.
    deferred = !s->start_reported;
    if (deferred && !s->pending_end) s->pending_end = "cancelled";
  }
  // A terminal still opening is closed by its opener once the runner has it.
  if (!opening) closeRunnerTerminal(*s);
  // Between the end of the open and the reported start, the runner's terminal is closed here while
  // the report is still left to the opener.
  if (!deferred) reportEnded(*s, "cancelled");
}

// Tells the activity observer first, then the workspace's listeners. The caller must have released
// the terminal's `mu`, because eventOf takes it.
void TerminalHandler::reportEnded(Session& s, const std::string& status) {
  const TerminalActivityEvent ev = eventOf(s);
  if (deps_.activity.ended) deps_.activity.ended(ev, status);
  publishActivity(status, ev);
}

void TerminalHandler::closeRunnerTerminal(const Session& s) {
  if (!deps_.environment_provider) return;
  const ep::ExecutionTarget target = s.tctx.target;
  rp::TerminalCloseRequest req{.scope = ep::RunnerCapabilityScopeForTarget(target),
                               .project = s.tctx.project,
                               .terminal_id = s.runner_id,
                               .kill = true};
  // Uses a background context so that the close still goes out when the request that caused it has
  // ended. A failure is only logged, as the terminal has already ended on this side.
  auto reply = deps_.environment_provider->TerminalClose(base::Context::Background(), target, req);
  if (!reply) {
    deps_.logger.Warn("failed to close runner terminal",
                      {log::String("session_scope", s.scope_key), log::Err(reply.error())});
  }
}

// ---- activity ---------------------------------------------------------------------------

TerminalActivityEvent TerminalHandler::eventOf(Session& s) {
  // Takes the lock itself and returns a copy, so observers can work with the event without holding
  // up the terminal.
  std::lock_guard l(s.mu);
  return {.workspace_id = base::Trimmed(s.tctx.workspace_id),
          .chat_id = base::Trimmed(s.tctx.chat_id),
          .session_id = base::Trimmed(s.tctx.session_id),
          .terminal_scope_id = base::Trimmed(s.scope_key),
          .cwd = base::Trimmed(s.cwd),
          .pid = s.pid};
}

void TerminalHandler::publishActivity(const std::string& status, const TerminalActivityEvent& ev) {
  // Events are addressed by workspace, so one without a workspace id has nowhere to go.
  if (!deps_.workspace_events || ev.workspace_id.empty()) return;
  const nlohmann::ordered_json data =
      WorkspaceActivityChangedEventJSON({.status = status,
                                         .chat_id = ev.chat_id,
                                         .session_id = ev.session_id,
                                         .terminal_scope_id = ev.terminal_scope_id});
  (void)deps_.workspace_events->PublishEvent(ev.workspace_id, "workspace.activity.changed", data);
}

// ---- shutdown ---------------------------------------------------------------------------

void TerminalHandler::Shutdown() {
  std::vector<std::shared_ptr<Socket>> live;
  {
    std::lock_guard l(mu_);
    // Set under the same lock as the copy of the map. A socket added later sees the flag in
    // startSocket and closes itself.
    shut_down_ = true;
    for (const auto& [_, sock] : sockets_) live.push_back(sock);
  }
  // All sockets are told to close before any is waited for, so they wind down side by side rather
  // than one after another.
  for (const auto& sock : live) sock->conn->CloseWith(1001, "server shutting down");
  for (const auto& sock : live) sock->conn->Wait();
  // Must come after the waits: each socket's close handler may queue a cleanup task, and once its
  // connection has finished it queues no more. The runners' shells are not closed here.
  tasks_.Join();
}

}  // namespace velmora::api
