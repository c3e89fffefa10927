// RequestLoop: the reader of everything an agent sends on its own
// initiative, one message at a time in read order.
//
// Requests are answered through the capability handler of their session
// (the process's own, or the bound turn's for a live native child session)
// by a jsonrpc::Methods table bound at construction and read-only after;
// session/update notifications become events (a session load in progress
// consumes its replay first, sub-agent updates go through the router). A
// terminal wait runs on a task of its own, so it never holds back later
// messages. Each message is marked handled after its reply is written (or
// its wait task started), which is what the client's incoming barrier
// relies on. A "cancelled" permission answer is written only once the
// cancelled prompt has sent session/cancel (the process's CancelNotice,
// bounded), so the agent reads the cancel first. A permission request the
// agent gave up (it cancelled it, answered its prompt or went away; see
// PermissionWaits) is answered "cancelled" at once.
//
//   RequestLoop loop(RequestLoop::Deps{.logger = logger, .ctx = stop_ctx, .client = client, ...});
//   spawn("acp-requests", [&] { loop.Run(); });  // returns once ctx is done or the client closed
//
// Everything it uses is handed in at construction: the parts by pointer (each
// outlives the loop and its tasks), what the process owns under its own
// locks (its session id, its handler, the session-load record) as getters.
//
// Thread-safety: Run is called once, on one task; the terminal-wait tasks it
// starts call only the table and the client. The loop has no lock of its
// own: its table is read-only after construction and every value it reads
// or changes lives in a part that locks it. It holds no lock around a call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc/methods.h"
#include "base/log/log.h"
#include "config/system_config.h"
#include "providers/acp/client.h"
#include "providers/acp/events.h"
#include "providers/acp/process/cancel_notice.h"
#include "providers/acp/process/capability_router.h"
#include "providers/acp/process/event_stream.h"
#include "providers/acp/process/native_subagents.h"
#include "providers/acp/process/permission_waits.h"
#include "providers/acp/process/prompt_slot.h"
#include "providers/acp/process/session_load.h"
#include "providers/acp/process/session_state.h"
#include "providers/acp/process/tool_origins.h"
#include "providers/acp/session_update.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

// The bound turn's id, and whether a turn is bound, as the handler slot
// holds it (a router with a current binding).
std::pair<std::string, bool> BoundTurnOf(const CapabilityHandlerPtr& handler);

// Records a tool call or its update in the tracker when it carries anything
// a permission request may later borrow (title, kind, input, content).
void TrackToolCallIfNeeded(ToolCallTracker& tracker, const log::Logger& logger, const ACPEvent& ev);

class RequestLoop {
 public:
  struct Deps {
    log::Logger logger;
    // The agent's mark (base/agent_mark.h), given to each terminal it makes.
    std::string agent_mark;
    // The process's stop context: ends the loop and bounds every request.
    base::Context ctx;
    Client* client = nullptr;
    // Null: the built-in request timeouts.
    const config::SystemConfig* system_config = nullptr;
    SubagentRouter* subagents = nullptr;
    SessionState* session_state = nullptr;
    EventStream* events = nullptr;
    PromptSlot* prompt = nullptr;
    // Null: "cancelled" permission answers go out at once.
    CancelNotice* cancel_notice = nullptr;
    ToolCallTracker* tracker = nullptr;
    // Null: a permission wait ends only with its context.
    PermissionWaits* permission_waits = nullptr;
    // The process's session id (empty before session/new or load).
    std::function<std::string()> session_id;
    // The process's handler slot.
    std::function<CapabilityHandlerPtr()> handler;
    // The replay record of a session load in progress, or null.
    std::function<std::shared_ptr<SessionLoadBootstrap>()> load_record;
    // Starts a task the process waits for when it stops.
    std::function<void(std::string, std::function<void()>)> spawn;
  };

  explicit RequestLoop(Deps deps);
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Reads and handles messages until the stop context is done or the
  // client's incoming queue closes.
  void Run();

 private:
  void handleCapabilityRequest(Request req);
  void handleNotification(Request& req);
  // A text chunk read straight into its record: the event the general way
  // makes of it, without a tree to walk.
  void handleMessageChunk(MessageChunk chunk);
  // Serves one agent request through requests_ and writes its reply.
  void answer(const Request& req, const base::Context& ctx);
  // Binds each request an agent may send on requests_ (constructor only).
  void bindAgentRequests();
  // capabilityHandlerForSession with its refusal as the reply's error.
  base::Result<CapabilityHandlerPtr> handlerOf(
      const std::string& session_id, std::optional<NativeSubagentSession>* child = nullptr);
  // The handler for a request's session: the process's own for its session
  // (or any while it has none), the bound turn's for a live native child
  // session (then copied to `child`); other sessions are refused.
  base::Result<CapabilityHandlerPtr> capabilityHandlerForSession(
      const std::string& session_id, std::optional<NativeSubagentSession>* child);
  void preparePermissionRequest(RequestPermissionParams& params);
  // A "cancelled" answer waits until a cancelled prompt has sent its
  // session/cancel (bounded), so the agent reads the cancel first.
  void awaitCancelNotice();
  // Ends the wait of the permission request being answered: true when the
  // agent no longer waits for the answer.
  bool endPermissionWait();
  // True when a session load in progress consumed the update (a replayed
  // one that failed to parse is logged and consumed too).
  bool handleBootstrapSessionUpdate(const Request& req);
  // True when the session/update was a sub-agent lifecycle update.
  bool handleSubagentLifecycle(const Request& req);
  // True when the event is consumed (another session, or another turn).
  bool routeSubagentEvent(ACPEvent& ev);
  void flushParentCorrections();
  // The agent's change of mode, model, commands or options into the session
  // state; what the other view of the mode did with it.
  SessionState::Follow adoptSessionState(const ACPEvent& ev, int64_t read_seq);
  void track(const ACPEvent& ev) { TrackToolCallIfNeeded(*d_.tracker, d_.logger, ev); }

  const Deps d_;
  // How long a request of each kind may take (zero: no bound but the stop).
  const std::chrono::seconds capability_limit_;
  const std::chrono::seconds permission_limit_;
  const std::chrono::seconds terminal_wait_limit_;
  // The agent's requests, one binding each; bound at construction.
  jsonrpc::Methods requests_;
  // The wait of the permission request being answered (loop task only).
  PermissionWaits::Token permission_wait_ = 0;
};

}  // namespace velmora::acp
