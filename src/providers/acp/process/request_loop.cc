// The request loop of an agent process (see request_loop.h).
#include "providers/acp/process/request_loop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/agent_mark.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::acp {
namespace {

using nlohmann::json;

// Takes an agent process's incoming messages in read order, answers its requests and turns its
// session updates into events. Run handles requests and notifications on one thread, apart from
// terminal waits, which get their own task so they hold nothing back. A request goes through the
// binder filled in the constructor, which decodes its params and calls the capability handler of
// the session it names. An update passes the session-load record first, then the sub-agent router,
// and only what neither takes is tracked, adopted into the session state and emitted.
constexpr int64_t kDefaultCapabilityTimeout = 30;
// Zero means no deadline: contextWithOptionalTimeout then gives a context that ends only by
// cancellation, so a permission request can wait as long as the user needs.
constexpr int64_t kDefaultPermissionTimeout = 0;
constexpr int64_t kDefaultTerminalWaitTimeout = 300;
// How long a "cancelled" permission answer waits for its prompt's
// session/cancel: the prompt sends it as soon as it wakes, so this only
// bounds a prompt that never does.
constexpr auto kCancelNoticeLimit = std::chrono::seconds(2);

// The last member, the error's data, stays empty, so the agent gets a code and a message only.
jsonrpc::ErrorObject rpcError(int64_t code, std::string message) {
  return jsonrpc::ErrorObject{code, std::move(message), ""};
}

// Being an RPC error already, this passes through handlerOf unchanged.
base::Error invalidSession(std::string message) {
  return jsonrpc::RPCError(rpcError(jsonrpc::kInvalidParams, std::move(message)));
}

// Zero or less means no deadline: 30 seconds gives a context that expires, 0 gives one that ends
// only through its parent or the returned cancel function. Callers call that function when done in
// both cases.
std::pair<base::Context, base::Context::CancelFunc> contextWithOptionalTimeout(
    const base::Context& parent, std::chrono::seconds d) {
  if (d > std::chrono::seconds(0)) return base::Context::WithTimeout(parent, d);
  return base::Context::WithCancel(parent);
}

// A permission wait that ended with its turn or its context: the agent is
// told the request was cancelled, which it understands, rather than given
// a protocol error.
bool endedWithItsTurn(const base::Error& err, const base::Context& ctx) {
  // The last test compares message text, so rewording that error where it is raised would turn the
  // answer from "cancelled" into a -32603 failure. An expired permission limit ends ctx and so
  // also counts as cancelled.
  return ctx.Done() || base::Is(err, base::ErrCanceled) ||
         base::Is(err, base::ErrDeadlineExceeded) ||
         err.message() == "permission request cancelled";
}

// True if the request names its MCP tool itself, either by both names being non-blank or by an
// identity MCPToolIdentityOf can derive. One name alone is not enough, and the tracker's pair may
// then replace it.
bool hasOwnMCPIdentity(const ToolCallInfo& call) {
  if (!base::TrimSpace(call.mcp_server_name).empty() &&
      !base::TrimSpace(call.mcp_tool_name).empty()) {
    return true;
  }
  return MCPToolIdentityOf(call).has_value();
}

// An error the binder answers as it is.
base::Error replyError(int64_t code, std::string message) {
  return jsonrpc::RPCError(rpcError(code, std::move(message)));
}

// A handler's failure is -32603 with its text, whatever the failure carries.
base::Error handlerFailed(const base::Error& err) {
  return replyError(jsonrpc::kInternalError, err.message());
}

// The protocol's "resource not found": an agent reads a file before it
// writes it and takes this code, unlike -32603, to mean a new file.
constexpr int64_t kResourceNotFound = -32002;

// Only ErrFileNotFound gets the special code; a permission or I/O failure stays -32603, so the
// agent does not mistake an unreadable file for a new one.
base::Error readFailed(const base::Error& err) {
  if (base::Is(err, ErrFileNotFound)) return replyError(kResourceNotFound, err.message());
  return handlerFailed(err);
}

// A request without params decodes as JSON null, so the decoders, not the callers, decide whether
// that is acceptable.
json paramsOf(const jsonrpc::Json* params) { return params ? json(*params) : json(); }

}  // namespace

// The records of the agent's requests as the method binder decodes them.
// They are found by argument-dependent lookup, so they live in this
// namespace rather than the unnamed one.
static base::Result<ReadTextFileParams> DecodeParams(std::type_identity<ReadTextFileParams>,
                                                     const jsonrpc::Json* params) {
  // The type_identity argument carries no data; it only selects the overload for the record type
  // named in requests_.Request<T>.
  return DecodeReadTextFileParams(paramsOf(params));
}
static base::Result<WriteTextFileParams> DecodeParams(std::type_identity<WriteTextFileParams>,
                                                      const jsonrpc::Json* params) {
  return DecodeWriteTextFileParams(paramsOf(params));
}
static base::Result<CreateTerminalParams> DecodeParams(std::type_identity<CreateTerminalParams>,
                                                       const jsonrpc::Json* params) {
  return DecodeCreateTerminalParams(paramsOf(params));
}
static base::Result<TerminalParams> DecodeParams(std::type_identity<TerminalParams>,
                                                 const jsonrpc::Json* params) {
  return DecodeTerminalParams(paramsOf(params));
}
static base::Result<RequestPermissionParams> DecodeParams(
    std::type_identity<RequestPermissionParams>, const jsonrpc::Json* params) {
  return DecodeRequestPermissionParams(paramsOf(params));
}

namespace {

// The fallback applies only when there is no system config at all. A configured 0 is kept as 0 and
// is not replaced by the default.
std::chrono::seconds limitOf(const config::SystemConfig* c, int64_t config::ACPConfig::*field,
                             int64_t fallback) {
  return std::chrono::seconds(c ? c->acp.*field : fallback);
}

}  // namespace

// The limits are read once here, so later config changes do not reach a running loop. d_ must be
// initialised before them, because their initialisers read d_ and not the moved-from parameter.
RequestLoop::RequestLoop(Deps deps)
    : d_(std::move(deps)),
      capability_limit_(limitOf(d_.system_config, &config::ACPConfig::capability_request_timeout,
                                kDefaultCapabilityTimeout)),
      permission_limit_(limitOf(d_.system_config, &config::ACPConfig::permission_request_timeout,
                                kDefaultPermissionTimeout)),
      terminal_wait_limit_(limitOf(d_.system_config, &config::ACPConfig::terminal_wait_timeout,
                                   kDefaultTerminalWaitTimeout)),
      requests_(jsonrpc::Methods::Options{.logger = d_.logger}) {
  // The handlers bound here capture this, so the object must stay at its address and outlive every
  // call, including terminal waits still running in spawned tasks.
  bindAgentRequests();
}

void RequestLoop::Run() {
  // Messages that arrived while the last one was handled are taken in one
  // go, so a fast agent costs one lock and no wake-up per message.
  constexpr size_t kBatch = 256;
  std::vector<Request> batch;
  batch.reserve(kBatch);
  while (true) {
    // Blocks until a message arrives; an empty result ends the loop.
    auto msg = d_.client->Incoming().Receive(d_.ctx);
    if (!msg) return;
    // Hands the handled messages back to the client. The loop below goes through all of batch, so
    // batch has to be empty again before the next message is added.
    d_.client->Recycle(batch);
    // One message from the blocking receive plus at most 255 more taken without waiting keep the
    // batch within its reserved 256.
    batch.push_back(std::move(*msg));
    (void)d_.client->Incoming().TryReceiveInto(batch, kBatch - 1);
    for (Request& m : batch) {
      // A stopped process handles nothing more, as if each were received alone.
      if (d_.ctx.Done()) return;
      d_.prompt->SignalProgress();
      // Read before dispatch, because a request is moved into its handler and m must not be relied
      // on afterwards.
      const int64_t seq = m.read_seq;
      if (Client::IsNotification(m)) {
        handleNotification(m);
      } else {
        handleCapabilityRequest(std::move(m));
      }
      // Marked after handling, so effects such as emitted events are in place first. A terminal
      // wait is the exception: it counts as handled once its task is spawned, long before its
      // answer is sent.
      d_.client->MarkIncomingHandled(seq);
    }
  }
}

void RequestLoop::handleCapabilityRequest(Request req) {
  if (req.method == "terminal/wait_for_exit") {
    // A wait may last minutes; it must not hold back later messages.
    d_.spawn("acp-term-wait", [this, req = std::move(req), limit = terminal_wait_limit_] {
      // Zero is not "no limit" here, unlike for the other requests: the wait gets a timeout of
      // zero. Negative values are raised to zero as well.
      auto [ctx, cancel] =
          base::Context::WithTimeout(d_.ctx, std::max(limit, std::chrono::seconds(0)));
      answer(req, ctx);
      cancel();
    });
    return;
  }
  const bool permission = req.method == "session/request_permission";
  auto [ctx, cancel] =
      contextWithOptionalTimeout(d_.ctx, permission ? permission_limit_ : capability_limit_);
  // The wait is keyed by the id's JSON text, the same form handleNotification passes to Forget, so
  // the number 7 and the string "7" stay distinct. It is given cancel so that ending the wait can
  // wake the handler through its context.
  if (permission && d_.permission_waits) {
    permission_wait_ = d_.permission_waits->Begin(req.id->dump(), req.read_seq, cancel);
  }
  // This blocks the loop until the handler returns, so a withdrawal of the request cannot be
  // noticed here and has to come from the client's reader. The endPermissionWait that follows
  // closes the wait when the bound handler never got that far, for instance because the params did
  // not decode or the session was unknown.
  answer(req, ctx);
  (void)endPermissionWait();
  cancel();
}

// Returns true if the wait had already been ended because the agent stopped waiting. The stored
// number is reset to 0 as it is handed over, so a second call does nothing and returns false; both
// the permission handler and handleCapabilityRequest may therefore call it. Only the loop's thread
// touches the field.
bool RequestLoop::endPermissionWait() {
  if (permission_wait_ == 0) return false;
  return d_.permission_waits->End(std::exchange(permission_wait_, 0));
}

// Fills gaps in a permission request so it can be shown in full. What the request says itself
// wins; the tracker's record of the same tool call supplies only a missing title, kind, MCP
// identity or diff.
void RequestLoop::preparePermissionRequest(RequestPermissionParams& params) {
  if (!params.tool_call) return;
  ToolCallInfo& call = *params.tool_call;
  // Content that is empty, is not JSON or does not decode gives an empty list: a malformed preview
  // must not make the permission request fail.
  auto contentOf = [](const ToolCallInfo& t) {
    std::vector<ToolCallContent> out;
    if (t.content.empty()) return out;
    if (auto v = base::ParseJSON(t.content)) {
      if (auto list = DecodeToolCallContentList(*v)) out = std::move(*list);
    }
    return out;
  };
  if (!params.diff) {
    if (auto d = ExtractDiffFromContent(contentOf(call))) {
      params.diff = d;
      d_.logger.Debug(
          "extracted diff from permission request content",
          {log::String("tool_call_id", call.tool_call_id), log::String("file_path", d->file_path)});
    }
  }
  // Looked up by the id as it stands now, so a child session's id must have been scoped before
  // this method is called.
  auto tracked = d_.tracker->Get(call.tool_call_id);
  if (!tracked) return;
  if (call.title.empty()) call.title = tracked->title;
  if (call.kind.empty()) call.kind = tracked->kind;
  // Both names are replaced together, so a server name from one source is never paired with a tool
  // name from the other.
  if (tracked->mcp_approval_set && !hasOwnMCPIdentity(call)) {
    call.mcp_server_name = tracked->mcp_approval.server_name;
    call.mcp_tool_name = tracked->mcp_approval.tool_name;
  }
  if (!params.diff) params.diff = ExtractDiffFromToolCall(&*tracked);
  if (params.diff) {
    d_.logger.Debug("attached diff to permission request from tracker",
                    {log::String("tool_call_id", call.tool_call_id),
                     log::String("file_path", params.diff->file_path)});
  }
}

// Holds back a "cancelled" answer until the prompt has sent its session/cancel, so the agent sees
// the cancel first. It runs on the loop's thread and can delay later messages by up to two
// seconds; after that it warns and the answer goes out anyway. A stopped process gives no warning.
void RequestLoop::awaitCancelNotice() {
  if (!d_.cancel_notice) return;
  if (!d_.cancel_notice->WaitUntilTold(d_.ctx, kCancelNoticeLimit) && !d_.ctx.Done()) {
    d_.logger.Warn("cancelled prompt did not send session/cancel in time; answering permission");
  }
}

// Makes every lookup failure an RPC error: one that already is keeps its code, any other becomes
// invalid params with its text. Success can still carry a null handler, which callers must check.
base::Result<CapabilityHandlerPtr> RequestLoop::handlerOf(
    const std::string& session_id, std::optional<NativeSubagentSession>* child) {
  auto h = capabilityHandlerForSession(session_id, child);
  if (!h) {
    if (jsonrpc::AsRPCError(h.error())) return base::Fail(h.error());
    return base::Fail(replyError(jsonrpc::kInvalidParams, h.error().message()));
  }
  return *h;
}

namespace {

base::Error handlerUnavailable() {
  return replyError(jsonrpc::kInternalError, "capability handler unavailable");
}

}  // namespace

void RequestLoop::bindAgentRequests() {
  using Reply = base::Result<WireJson>;
  // The handler of the request's session, or the reply's error.
  auto handlerFor = [this](const std::string& session_id) -> base::Result<CapabilityHandlerPtr> {
    VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerOf(session_id));
    if (!h) return base::Fail(handlerUnavailable());
    return h;
  };
  // Handlers capture handlerFor by copy, since the local is gone once this method returns.
  requests_.Request<ReadTextFileParams>(
      "fs/read_text_file", [handlerFor](jsonrpc::Call& call, ReadTextFileParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        auto r = h->HandleReadFile(call.ctx(), p.session_id, p.path, p.line, p.limit);
        if (!r) return base::Fail(readFailed(r.error()));
        return WireJson{{"content", std::move(*r)}};
      });
  requests_.Request<WriteTextFileParams>(
      "fs/write_text_file", [handlerFor](jsonrpc::Call& call, WriteTextFileParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        if (auto st = h->HandleWriteFile(call.ctx(), p.session_id, p.path, p.content); !st) {
          return base::Fail(handlerFailed(st.error()));
        }
        return WireJson::object();
      });
  requests_.Request<CreateTerminalParams>(
      "terminal/create", [this, handlerFor](jsonrpc::Call& call, CreateTerminalParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        // The agent's command is the agent's: last, so no value it asks for
        // stands in for the mark.
        if (!d_.agent_mark.empty()) {
          p.env.push_back({.name = std::string(base::kAgentMarkVariable), .value = d_.agent_mark});
        }
        auto r = h->HandleCreateTerminal(call.ctx(), p);
        if (!r) return base::Fail(handlerFailed(r.error()));
        return WireJson{{"terminalId", std::move(*r)}};
      });
  requests_.Request<TerminalParams>(
      "terminal/output", [handlerFor](jsonrpc::Call& call, TerminalParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        auto r = h->HandleTerminalOutput(call.ctx(), p.session_id, p.terminal_id);
        if (!r) return base::Fail(handlerFailed(r.error()));
        return EncodeTerminalOutputResult(*r);
      });
  // Runs in the task handleCapabilityRequest spawns, so it can overlap with handlers on the loop's
  // thread and must not use state that belongs to that thread, such as permission_wait_.
  requests_.Request<TerminalParams>(
      "terminal/wait_for_exit", [handlerFor](jsonrpc::Call& call, TerminalParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        auto r = h->HandleTerminalWait(call.ctx(), p.session_id, p.terminal_id);
        if (!r) return base::Fail(handlerFailed(r.error()));
        return EncodeTerminalWaitResult(*r);
      });
  requests_.Request<TerminalParams>(
      "terminal/kill", [handlerFor](jsonrpc::Call& call, TerminalParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        if (auto st = h->HandleTerminalKill(call.ctx(), p.session_id, p.terminal_id); !st) {
          return base::Fail(handlerFailed(st.error()));
        }
        return WireJson::object();
      });
  requests_.Request<TerminalParams>(
      "terminal/release", [handlerFor](jsonrpc::Call& call, TerminalParams p) -> Reply {
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerFor(p.session_id));
        if (auto st = h->HandleTerminalRelease(call.ctx(), p.session_id, p.terminal_id); !st) {
          return base::Fail(handlerFailed(st.error()));
        }
        return WireJson::object();
      });
  requests_.Request<RequestPermissionParams>(
      "session/request_permission",
      [this](jsonrpc::Call& call, RequestPermissionParams p) -> Reply {
        std::optional<NativeSubagentSession> child;
        // Uses handlerOf directly rather than handlerFor because it also needs to know whether the
        // session is a child. The null check comes later, just before the handler is used.
        VM_ASSIGN_OR_RETURN(CapabilityHandlerPtr h, handlerOf(p.session_id, &child));
        // A child's permission names the tool call as its projected events do.
        if (child && p.tool_call) {
          // Must come before preparePermissionRequest, which looks up the tracker by this id; the
          // child's bare id would not match the scoped one.
          p.tool_call->tool_call_id =
              ScopedNativeID(kSubagentChildCallPrefix,
                             {child->turn_id, child->session_id, p.tool_call->tool_call_id});
        }
        preparePermissionRequest(p);
        if (!h) return base::Fail(handlerUnavailable());
        auto r = h->HandlePermissionRequest(call.ctx(), p);
        // Checked before the result is read: if the agent withdrew the request, even an approval
        // the handler returned is dropped and "cancelled" is sent.
        if (endPermissionWait()) {
          // Whatever the handler made of its end, nobody decided anything
          // the agent still waits for.
          d_.logger.Info("permission request ended: the agent no longer waits for it",
                         {log::String("session_id", p.session_id)});
          awaitCancelNotice();
          return EncodeRequestPermissionResult({.outcome = "cancelled"});
        }
        if (r) {
          // The handler can also report cancellation as a normal result, and that needs the same
          // ordering against session/cancel as the other two paths.
          if (r->outcome == "cancelled") awaitCancelNotice();
          return EncodeRequestPermissionResult(*r);
        }
        if (endedWithItsTurn(r.error(), call.ctx())) {
          awaitCancelNotice();
          return EncodeRequestPermissionResult({.outcome = "cancelled"});
        }
        return base::Fail(handlerFailed(r.error()));
      });
}

void RequestLoop::answer(const Request& req, const base::Context& ctx) {
  // The binder answers an unknown method (-32601) and params that do not
  // decode (-32602) itself.
  const jsonrpc::Json params(req.params);
  // The id is rebuilt from its JSON text, which keeps its type, while the reply below uses the
  // request's original id.
  const jsonrpc::RequestID id(req.id->dump());
  std::optional<jsonrpc::Answer> a = requests_.Serve(ctx, req.method, &params, &id);
  if (!a) return;  // not reached: a request is always answered
  // Exactly one of result and error is passed on: the result is null whenever there is an error. A
  // failed send is only logged, as there is no one left to tell.
  const base::Status st = d_.client->Respond(*req.id, a->error ? nullptr : &a->result, a->error);
  if (!st) {
    if (req.method == "terminal/wait_for_exit") {
      d_.logger.Warn("failed to send terminal wait response", {log::Err(st.error())});
    } else {
      d_.logger.Warn("failed to send response",
                     {log::String("method", req.method), log::Err(st.error())});
    }
  }
}

// Records what later permission requests may need from a tool call. Events without an id cannot be
// looked up again and are skipped.
void TrackToolCallIfNeeded(ToolCallTracker& tracker, const log::Logger& logger,
                           const ACPEvent& ev) {
  if (ev.tool_call_id.empty()) return;
  if (ev.type == kEventToolCall) {
    // A call that brings only its id adds nothing to record. An input that was set counts even if
    // its value is empty.
    if (ev.tool_title.empty() && ev.tool_kind.empty() && !ev.tool_input_set &&
        ev.tool_content.empty()) {
      return;
    }
    tracker.TrackToolCall(ev.tool_call_id, ev.tool_title, ev.tool_kind, ev.tool_input_set,
                          ev.tool_input, ev.tool_content);
    if (logger.Enabled(log::Level::kDebug)) {
      logger.Debug("tracked tool call",
                   {log::String("tool_call_id", ev.tool_call_id), log::String("kind", ev.tool_kind),
                    log::Uint("content_count", ev.tool_content.size())});
    }
  } else if (ev.type == kEventToolUpdate) {
    // An update's kind is not passed on, so one that carries nothing but a kind is skipped.
    if (ev.tool_title.empty() && !ev.tool_input_set && ev.tool_content.empty()) return;
    tracker.UpdateToolCall(ev.tool_call_id, ev.tool_title, ev.tool_input, ev.tool_input_set,
                           ev.tool_content);
  }
}

// The bool tells "no turn is bound" apart from a bound turn whose id is empty. It is false when
// the handler is not a router and when the router has no current binding.
std::pair<std::string, bool> BoundTurnOf(const CapabilityHandlerPtr& handler) {
  auto router = std::dynamic_pointer_cast<CapabilityRouter>(handler);
  if (!router) return {"", false};
  auto cur = router->current();
  if (!cur) return {"", false};
  return {cur->scope.turn_id, true};
}

// Returns true when the sub-agent router has taken the event, and the caller must then not emit
// it. Route gets ev by reference and may change it even so.
bool RequestLoop::routeSubagentEvent(ACPEvent& ev) {
  const std::string own = d_.session_id();
  // The session's own text, thoughts and other updates that are no tool
  // call pass as they are: the origins below only follow tool calls.
  const bool tool =
      !ev.tool_call_id.empty() && (ev.type == kEventToolCall || ev.type == kEventToolUpdate);
  // A text token of the own session returns here without asking the router, while the same token
  // from another session goes on to Route. Before the own session id is known, all events count as
  // the session's own.
  if ((own.empty() || ev.session_id == own) && !tool && !ev.tool_meta) return false;
  // Read before the router is asked, so its lock is never held around the
  // handler's or the binding router's.
  auto [turn, bound] = BoundTurnOf(d_.handler());
  return d_.subagents->Route(ev, own, turn, bound);
}

// Both event paths call this last, so corrections follow the event that was just handled.
void RequestLoop::flushParentCorrections() {
  for (auto& c : d_.subagents->TakeCorrections()) d_.events->Emit(std::move(c));
}

// Returns true as soon as the params decode as a lifecycle update, even if applying it yields no
// event, so that it is not parsed a second time as an ordinary update.
bool RequestLoop::handleSubagentLifecycle(const Request& req) {
  auto u = SubagentRouter::DecodeLifecycle(req.params);
  if (!u) return false;
  const std::string own = d_.session_id();
  auto [turn, bound] = BoundTurnOf(d_.handler());
  if (auto ev = d_.subagents->ApplyLifecycle(*u, own, turn, bound)) {
    // Tracked first, because Emit takes the event by move.
    track(*ev);
    d_.events->Emit(std::move(*ev));
  }
  return true;
}

// Finds who serves a request. The process's own session, or any session while its id is still
// unknown, gets the main handler. Another id must be a live child of the turn now bound in the
// router, and then gets that turn's handler; child is filled in only in this case.
base::Result<CapabilityHandlerPtr> RequestLoop::capabilityHandlerForSession(
    const std::string& session_id, std::optional<NativeSubagentSession>* child) {
  const std::string own = d_.session_id();
  if (own.empty() || session_id == own) return d_.handler();
  auto router = std::dynamic_pointer_cast<CapabilityRouter>(d_.handler());
  if (!router) return base::Fail(invalidSession("unknown ACP capability session"));
  auto cur = router->current();
  std::optional<NativeSubagentSession> s;
  if (cur) s = d_.subagents->LiveChild(session_id, cur->scope.turn_id, own);
  // Covers both a child that is not live in this turn and a router with no turn bound, since s is
  // only looked up when cur is set.
  if (!s) return base::Fail(invalidSession("inactive ACP child session"));
  if (child) *child = std::move(*s);
  // Taken from the binding whose turn was just checked; asking the router again could return the
  // handler of a later turn.
  return cur->handler;
}

// The short path for streamed text: the chunk already holds the session and text, so no JSON is
// parsed. The timestamp is the time of handling, not one sent by the agent.
void RequestLoop::handleMessageChunk(MessageChunk chunk) {
  auto ev = std::make_shared<ACPEvent>();
  ev->timestamp = std::chrono::system_clock::now();
  ev->session_id = std::move(chunk.session_id);
  if (chunk.thought) {
    ev->type = std::string(kEventThought);
    ev->thought = std::move(chunk.text);
  } else {
    ev->type = std::string(kEventToken);
    ev->content = std::move(chunk.text);
  }
  // Never a tool call, so nothing to track; a sub-agent's chunk may still
  // be projected onto its launch call.
  if (!routeSubagentEvent(*ev)) d_.events->Emit(std::move(ev));
  flushParentCorrections();
}

// The order of checks matters: a cancel notice is settled first, a loading session then gets its
// replayed updates, and lifecycle updates are taken out before the general parser sees them.
void RequestLoop::handleNotification(Request& req) {
  if (req.method == jsonrpc::kCancelRequestMethod && d_.permission_waits &&
      req.params.is_object()) {
    // The client's reader acted on it as it read it; in read order, the
    // request it names has been handled by now.
    if (auto id = req.params.find("id"); id != req.params.end()) {
      d_.permission_waits->Forget(id->dump());
    }
    return;
  }
  if (req.method != "session/update") {
    d_.logger.Debug("unknown notification", {log::String("method", req.method)});
    return;
  }
  if (req.chunk) {
    // A session load replays history through its own reader, which reads
    // the general form; it is rare and short.
    if (!d_.load_record()) return handleMessageChunk(std::move(*req.chunk));
    // Rebuilds the general params from the chunk and drops the chunk, so the steps below see one
    // form whichever way the message was read.
    req.params = MessageChunkParams(*req.chunk);
    req.chunk.reset();
  }
  if (handleBootstrapSessionUpdate(req)) return;
  if (handleSubagentLifecycle(req)) return;
  auto parsed = ParseSessionUpdate(req.params);
  if (!parsed) {
    d_.logger.Warn("failed to parse session update", {log::Err(parsed.error())});
    return;
  }
  // A successful parse can still hold no event, and such an update is passed over silently.
  if (!*parsed) return;
  ACPEvent ev = std::move(**parsed);
  if (!routeSubagentEvent(ev)) {
    track(ev);
    // Held to the end of the block, so the state change, its event and the events that follow from
    // it stay together. It is asked for mode, model and config option changes, not for command
    // updates.
    auto order =
        d_.session_state->OrderEvents(ev.mode_change || ev.model_change || ev.config_option_update);
    // Must run before ev is moved into Emit, and it yields the follow-up events that go out after
    // ev.
    const SessionState::Follow follow = adoptSessionState(ev, req.read_seq);
    d_.events->Emit(std::move(ev));
    for (auto& followed : follow.Events(kSourceAgent)) d_.events->Emit(std::move(followed));
  }
  flushParentCorrections();
}

// Returns true if the update belonged to the session load and needs no further handling. An update
// the record fails to process also returns true, so broken replayed history is not shown as live
// output.
bool RequestLoop::handleBootstrapSessionUpdate(const Request& req) {
  std::shared_ptr<SessionLoadBootstrap> record = d_.load_record();
  if (!record) return false;
  auto consumed = record->Consume(req.params, *d_.session_state, *d_.subagents);
  if (!consumed) {
    d_.logger.Warn("failed to process bootstrap session update", {log::Err(consumed.error())});
    return true;
  }
  return *consumed;
}

// Applies at most one kind of change, the first that is set. Mode, model and config options carry
// the message's read position, so the session state can place the change among others; commands
// are applied without it. Model and command changes return an empty Follow, so no further events
// come from them.
SessionState::Follow RequestLoop::adoptSessionState(const ACPEvent& ev, int64_t read_seq) {
  SessionState::Follow follow;
  if (ev.mode_change) {
    follow = d_.session_state->updateCurrentMode(ev.mode_change->mode_id, read_seq);
  } else if (ev.model_change) {
    d_.session_state->updateCurrentModel(ev.model_change->model_id, read_seq);
  } else if (ev.commands_update) {
    d_.session_state->updateCommands(ev.commands_update->commands);
    d_.logger.Info("commands updated", {log::Uint("count", ev.commands_update->commands.size())});
  } else if (ev.config_option_update) {
    follow =
        d_.session_state->updateConfigOptions(ev.config_option_update->config_options, read_seq);
    d_.logger.Info("config options updated",
                   {log::Uint("count", ev.config_option_update->config_options.size())});
  }
  return follow;
}

}  // namespace velmora::acp
