/*
 * Answers MCP tool requests as JSON-RPC over two transports: a plain POST that carries the reply
 * in its own response, and an event stream whose replies are queued by separate POSTs. Both decode
 * with decodeRequest and dispatch through handleSpecToolsRequest to the method table that
 * bindMethods builds at construction. Stream sessions are found by id in sessions_ and listed
 * oldest first for each chat in chat_sessions_, both under sessions_mu_. Each session's own mutex
 * and condition variable connect the posting threads to the streaming one. Listing and calling
 * tools can also publish workspace events and turn results when the options supply the means.
 */
#include "api/tools/mcp_http_handler.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/serving/json_writer.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/jsonrpc/codec.h"
#include "base/jsonrpc/methods.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "mcp/chat_context.h"
#include "velmoratools/inputs.h"

namespace velmora::api {

namespace {

using OJ = nlohmann::ordered_json;

// A path made only of slashes comes out empty, which the constructor treats as not set.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// {"jsonrpc":"2.0","id":...,"result"|"error":...}; the id is left out when
// the request had none. The id is a scalar (decodeRequest refuses others).
std::string encodeAnswer(const OJ* id, const jsonrpc::Answer& a) {
  // The id travels as its JSON text, so the string "7" keeps its quotes and the number 7 stays
  // bare in the reply.
  std::optional<jsonrpc::RequestID> rid;
  if (id != nullptr) rid.emplace(base::DumpJSON(*id));
  const jsonrpc::RequestID* p = rid ? &*rid : nullptr;
  return a.error ? jsonrpc::EncodeErrorReply(p, *a.error)
                 : jsonrpc::EncodeResultReply(p, base::DumpJSON(a.result));
}

// For failures that come before a usable request id is known, so none is passed on.
std::string encodeError(int64_t code, std::string message) {
  return jsonrpc::EncodeErrorReply(nullptr, {code, std::move(message), ""});
}

// The params of tools/call. Member order of the arguments is kept: they
// reach tools as they were sent.
struct ToolsCallParams {
  std::string name;
  std::string arguments;
};

// A missing or null name decodes as an empty string instead of failing. The arguments may be any
// JSON value and are kept as text: an absent member gives an empty string, an explicit null gives
// the text null.
base::Result<ToolsCallParams> DecodeParams(std::type_identity<ToolsCallParams>, const OJ* params) {
  if (params == nullptr || !params->is_object()) {
    return base::Fail(base::Error::New("params must be a JSON object"));
  }
  ToolsCallParams p;
  if (auto it = params->find("name"); it != params->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(base::Error::New("name must be a string"));
    p.name = it->get<std::string>();
  }
  if (auto it = params->find("arguments"); it != params->end()) p.arguments = it->dump();
  return p;
}

OJ toolDefinition(const llm::Tool& t) {
  OJ d = {{"name", t.name}};
  if (!t.title.empty()) d["title"] = t.title;
  if (!t.description.empty()) d["description"] = t.description;
  // The schemas are stored as JSON text. One that is empty or does not parse is left out, and the
  // tool is still listed without that member.
  const auto raw = [&](const char* key, const auto& json) {
    if (json.text.empty()) return;
    if (auto v = base::ParseOrderedJSON(json.text)) d[key] = std::move(*v);
  };
  raw("inputSchema", t.input_schema);
  raw("outputSchema", t.output_schema);
  raw("annotations", t.annotations);
  return d;
}

OJ toolCallResult(const mcp::ToolResult& r) {
  OJ content = OJ::array();
  for (const mcp::ContentBlock& b : r.content) {
    OJ block = {{"type", b.type}};
    if (!b.text.empty()) block["text"] = b.text;
    if (!b.data.empty()) block["data"] = b.data;
    if (!b.mime_type.empty()) block["mime_type"] = b.mime_type;
    content.push_back(std::move(block));
  }
  OJ out = {{"content", std::move(content)}};
  // Structured content that does not parse is dropped; the content blocks are still returned.
  if (!r.structured_content.empty()) {
    if (auto v = base::ParseOrderedJSON(r.structured_content)) {
      out["structuredContent"] = std::move(*v);
    }
  }
  // A tool that reports its own failure still yields a JSON-RPC result, marked by this flag. Only
  // an error from Execute itself becomes a JSON-RPC error.
  if (r.is_error) out["isError"] = true;
  return out;
}

// Joins the text blocks for the turn's record. Blank blocks are skipped and only the outer
// whitespace is trimmed: " a", "  " and "b " give "a" and "b" on two lines. A result with no text
// gives an empty string, which the caller takes as nothing to publish.
std::string resultText(const mcp::ToolResult& r) {
  std::vector<std::string> parts;
  for (const mcp::ContentBlock& b : r.content) {
    if (!base::TrimSpace(b.text).empty()) parts.push_back(b.text);
  }
  return base::Trimmed(base::JoinStrings(parts, "\n"));
}

// When ok is false only error is meaningful. has_id separates a request without an id, which gets
// no reply, from one whose id is an explicit null, which is answered; id itself is null in both
// cases.
struct Decoded {
  bool ok = false;
  std::string error;
  bool has_id = false;
  OJ id;  // a string, a number or null
  std::string method;
  OJ params;  // member order kept: arguments reach tools as they were sent
};

// One JSON-RPC request object; a batch or anything else is a parse failure.
Decoded decodeRequest(std::string_view body) {
  Decoded d;
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) {
    d.error = "invalid JSON";
    return d;
  }
  OJ& v = *parsed;
  if (!v.is_object()) {
    d.error = v.is_array() ? "batch requests are not supported" : "request must be a JSON object";
    return d;
  }
  // A missing or null method is not a decode failure: it goes on to dispatch as the empty name,
  // which no handler is bound to.
  if (auto it = v.find("method"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      d.error = "method must be a string";
      return d;
    }
    d.method = it->get<std::string>();
  }
  if (auto it = v.find("id"); it != v.end()) {
    if (!it->is_string() && !it->is_number() && !it->is_null()) {
      d.error = "id must be a string, a number or null";
      return d;
    }
    d.has_id = true;
    d.id = std::move(*it);
  }
  // Absent params stay null, which DecodeParams refuses for tools/call as not being an object.
  if (auto it = v.find("params"); it != v.end()) d.params = std::move(*it);
  d.ok = true;
  return d;
}

}  // namespace

MCPHTTPHandler::MCPHTTPHandler(std::shared_ptr<mcp::ToolRegistry> registry,
                               MCPHTTPHandlerOptions options)
    : registry_(std::move(registry)),
      o_(std::move(options)),
      logger_(o_.logger.value_or(log::Default())) {
  // A blank option leaves the member's default in place, here and for the base path and source
  // type below.
  if (std::string v = base::Trimmed(o_.server_name); !v.empty()) server_name_ = v;
  if (std::string v = trimTrailingSlashes(base::Trimmed(o_.base_path)); !v.empty()) {
    base_path_ = v;
  }
  if (std::string v = base::Trimmed(o_.source_type); !v.empty()) source_type_ = v;
  // The bound handlers capture this and read server_name_ when they run, while logger_ is copied
  // into the table now and so has to be set already.
  methods_ = bindMethods();
}

MCPHTTPHandler::~MCPHTTPHandler() = default;

std::shared_ptr<MCPHTTPHandler> NewMCPHTTPHandler(std::shared_ptr<mcp::ToolRegistry> registry,
                                                  MCPHTTPHandlerOptions options) {
  return std::make_shared<MCPHTTPHandler>(std::move(registry), std::move(options));
}

std::map<std::string, http::Handler> MCPHTTPHandler::Handlers() {
  std::map<std::string, http::Handler> out;
  // Each closure shares ownership, so the handler lives as long as any route made from it. This
  // needs an object already owned by a shared_ptr, as NewMCPHTTPHandler makes it; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  out["ServeSpecTools"] = [self](http::ResponseWriter& w, http::Request& r) {
    self->ServeSpecTools(w, r);
  };
  out["ServeSpecToolsSSE"] = [self](http::ResponseWriter& w, http::Request& r) {
    self->ServeSpecToolsSSE(w, r);
  };
  out["ServeSpecToolsSSEMessage"] = [self](http::ResponseWriter& w, http::Request& r) {
    self->ServeSpecToolsSSEMessage(w, r);
  };
  return out;
}

// Returns false once the refusal has been written to w, so the caller must return without writing
// anything more. With no authorizer configured nothing is checked here.
bool MCPHTTPHandler::authorize(http::ResponseWriter& w, const http::Request& r,
                               const std::string& chat_id) {
  if (!o_.authorizer) return true;
  // A request without an identity is refused here too (the authorizer
  // answers it as denied), not only by the guard in front of the routes.
  return !writeWorkspaceAuthorizationError(w, o_.authorizer->AuthorizeChat(r.context, chat_id),
                                           "chat not found");
}

namespace {
void writeRPC(http::ResponseWriter& w, int status, const std::string& encoded) {
  writeJSONText(w, status, encoded);
}
}  // namespace

void MCPHTTPHandler::ServeSpecTools(http::ResponseWriter& w, http::Request& r) {
  if (!registry_) {
    writeRPC(w, 200, encodeError(-32603, "MCP tool registry is unavailable"));
    return;
  }
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    writeError(w, 405, "method not allowed");
    return;
  }
  const std::string chat_id = base::Trimmed(r.PathValue("chatId"));
  if (chat_id.empty()) {
    writeRPC(w, 200, encodeError(-32602, "chatId is required"));
    return;
  }
  // Comes before the body is decoded, so a refused caller sees the refusal and not a parse error.
  if (!authorize(w, r, chat_id)) return;
  Decoded req = decodeRequest(r.body);
  if (!req.ok) {
    writeRPC(w, 400, encodeError(-32700, "parse request: " + req.error));
    return;
  }
  // Without an id there is nobody to answer: the request is accepted and its method is not run,
  // not even for tools/call.
  if (!req.has_id) {
    w.WriteHeader(202);
    return;
  }
  jsonrpc::Answer out = handleSpecToolsRequest(r.context, chat_id, req.method, req.params,
                                               jsonrpc::RequestID(base::DumpJSON(req.id)));
  // Only a parse error changes the HTTP status. Other JSON-RPC errors, such as -32601 for an
  // unknown method, go out with 200 and are told apart by the body.
  writeRPC(w, out.error && out.error->code == -32700 ? 400 : 200, encodeAnswer(&req.id, out));
}

// Binds the methods both transports serve. The handlers take the chat from the call's context,
// where handleSpecToolsRequest put it, so one table serves all chats.
std::unique_ptr<jsonrpc::Methods> MCPHTTPHandler::bindMethods() {
  jsonrpc::Methods::Options o;
  o.logger = logger_;
  o.unknown_method = [](std::string_view method) {
    return jsonrpc::ErrorObject{-32601, fmt::format("method {} not found", base::Quote(method)),
                                ""};
  };
  // An error of the tool run itself is answered with its text.
  o.handler_failed = [](jsonrpc::Call&, const base::Error& err) {
    return jsonrpc::ErrorObject{-32603, err.message(), ""};
  };
  auto m = std::make_unique<jsonrpc::Methods>(std::move(o));
  m->Request<OJ>("ping", [](jsonrpc::Call&, OJ) -> base::Result<OJ> { return OJ::object(); });
  m->Request<OJ>("initialize", [this](jsonrpc::Call&, OJ) -> base::Result<OJ> {
    return OJ{{"protocolVersion", kMCPProtocolVersion},
              {"capabilities", {{"tools", OJ::object()}}},
              {"serverInfo", {{"name", server_name_}, {"version", "dev"}}}};
  });
  m->Request<OJ>("tools/list", [this](jsonrpc::Call& call, OJ) -> base::Result<OJ> {
    const std::string chat_id = mcp::ChatIDFromContext(call.ctx()).value_or("");
    // Published before the registry is read, with a count of 0; the matching completed event
    // follows with the real count.
    publishMCPMountTelemetry(chat_id, false, 0);
    OJ tools = OJ::array();
    // registry_ is used unchecked because both POST entry points answer -32603 before dispatch
    // when it is null.
    for (const llm::Tool& t : registry_->List()) tools.push_back(toolDefinition(t));
    // Taken before the move below, after which tools no longer holds the list.
    const size_t count = tools.size();
    OJ result = OJ{{"tools", std::move(tools)}};
    publishMCPMountTelemetry(chat_id, true, count);
    return result;
  });
  jsonrpc::Methods::BindOptions call_opts;
  // Gives bad params their own code and prefix, for example -32602 with "invalid tools/call
  // params: name must be a string".
  call_opts.decode_failed = [](jsonrpc::Call&, const base::Error& err) {
    return jsonrpc::ErrorObject{-32602, fmt::format("invalid tools/call params: {}", err.message()),
                                ""};
  };
  m->Request<ToolsCallParams>(
      "tools/call",
      [this](jsonrpc::Call& call, ToolsCallParams p) -> base::Result<OJ> {
        const std::string chat_id = mcp::ChatIDFromContext(call.ctx()).value_or("");
        const std::string tool = base::Trimmed(p.name);
        // The tool sees the chat and, through the same context, the caller.
        VM_ASSIGN_OR_RETURN(mcp::ToolResult result,
                            registry_->Execute(call.ctx(), tool, p.arguments));
        // Reached only when Execute returned a result, since the macro above returns its error at
        // once. A result marked is_error is still published, with the flag.
        publishActiveTurnMCPToolResult(chat_id, tool, p.arguments, result);
        if (tool == "set_thread_title" && !result.is_error) {
          // Empty text is not valid JSON, so absent arguments are parsed as an empty object. If
          // parsing fails only the title event is skipped; the tool's result is still returned.
          if (auto in = velmoratools::ParseSetChatTitleInputFull(
                  p.arguments.empty() ? "{}" : p.arguments)) {
            publishChatTitleUpdate(in->thread_id.empty() ? chat_id : in->thread_id, in->title);
          }
        }
        return toolCallResult(result);
      },
      std::move(call_opts));
  return m;
}

jsonrpc::Answer MCPHTTPHandler::handleSpecToolsRequest(const base::Context& ctx,
                                                       const std::string& chat_id,
                                                       const std::string& method, const OJ& params,
                                                       const jsonrpc::RequestID& id) {
  // The answer is dereferenced unchecked, so this is for requests that have an id; both callers
  // deal with the others before coming here.
  return *methods_->Serve(mcp::WithChatID(ctx, chat_id), method, &params, &id);
}

// Hands the tool's output to the chat's active turn. Whatever is missing, be it an option, a valid
// key, a running turn or any text, ends it quietly, and the tool call is answered all the same.
void MCPHTTPHandler::publishActiveTurnMCPToolResult(const std::string& chat_id,
                                                    const std::string& tool,
                                                    const std::string& arguments,
                                                    const mcp::ToolResult& result) {
  if (!o_.active_turn || !o_.write_turn_tool_result || !o_.tool_results) return;
  if (base::TrimSpace(chat_id).empty() || base::TrimSpace(tool).empty()) return;
  auto [key, valid] = newMCPToolResultKey(server_name_, tool, arguments);
  if (!valid) return;
  // Looked up now and stored with the result, so a write that happens later still goes to the turn
  // that was active at this point.
  const std::string turn_id = base::Trimmed(o_.active_turn(chat_id));
  if (turn_id.empty()) return;
  std::string text = resultText(result);
  if (text.empty()) return;
  // Both the server name and the source type must match; either one alone leaves the result not
  // durable.
  const bool durable = server_name_ == "velmora-tools" && source_type_ == "builtin_velmora";
  // The call id is not known here, so the write is queued under the key and receives the id as its
  // argument. The closure owns copies of what it needs and does not refer to this handler.
  o_.tool_results->QueueResult(turn_id, key,
                               [write = o_.write_turn_tool_result, turn_id, text = std::move(text),
                                is_error = result.is_error, durable](const std::string& call_id) {
                                 return write(turn_id, call_id, text, is_error, durable);
                               });
}

std::string MCPHTTPHandler::workspaceOf(const std::string& chat_id) {
  if (!o_.store) return {};
  // Uses a background context, so a request that is cancelled does not cut the lookup short. A
  // failed lookup gives an empty string, on which the callers publish nothing.
  auto ws = workspaceIDForChat(base::Context::Background(), *o_.store, chat_id);
  return ws ? base::Trimmed(*ws) : std::string();
}

// Best effort: a missing store, a blank title, an unknown workspace or a failed publish does not
// change the answer to the tool call.
void MCPHTTPHandler::publishChatTitleUpdate(const std::string& chat_id, const std::string& title) {
  if (!o_.store || !o_.workspace_events || base::TrimSpace(chat_id).empty() ||
      base::TrimSpace(title).empty()) {
    return;
  }
  const std::string workspace = workspaceOf(chat_id);
  if (workspace.empty()) return;
  (void)o_.workspace_events->PublishChatEvent(workspace, chat_id, "title_update",
                                              OJ{{"title", title},
                                                 {"source", "set_chat_title"},
                                                 {"provider_type", "acp"},
                                                 {"tool_name", "set_thread_title"}});
}

void MCPHTTPHandler::publishMCPMountTelemetry(const std::string& chat_id, bool completed,
                                              size_t tool_count) {
  if (!o_.store || !o_.workspace_events || base::TrimSpace(chat_id).empty()) return;
  const std::string workspace = workspaceOf(chat_id);
  if (workspace.empty()) return;
  // The source type picks the event family: builtin_velmora gives velmora_tools_mcp_mount_started
  // and then velmora_tools_mcp_mount_completed, and any other value gives the workflow_agent
  // names.
  const std::string prefix = base::Trimmed(source_type_) == "builtin_velmora"
                                 ? "velmora_tools_mcp_mount"
                                 : "workflow_agent_mcp_mount";
  OJ data = {{"event_type", prefix + (completed ? "_completed" : "_started")},
             {"chat_id", chat_id},
             {"mcp_method", "tools/list"},
             {"mcp_mount_source_type", source_type_},
             {"mcp_tool_count", completed ? tool_count : 0},
             {"mcp_mount_result", completed ? "completed" : "started"},
             {"mcp_mount_error_code", nullptr}};
  (void)o_.workspace_events->PublishChatEvent(workspace, chat_id, "chat_event", data);
}

// --- The event-stream transport. ---

size_t MCPHTTPHandler::SSESessionCount() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

// Registers a session under its id and at the end of its chat's list. Each call adds one id, so
// evicting at most one is enough to get back to the limit.
std::shared_ptr<MCPHTTPHandler::SSESession> MCPHTTPHandler::openSession(const std::string& chat_id,
                                                                        const std::string& id) {
  auto s = std::make_shared<SSESession>();
  s->id = id;
  s->chat_id = chat_id;
  std::shared_ptr<SSESession> evicted;
  {
    std::lock_guard lock(sessions_mu_);
    sessions_[id] = s;
    auto& ids = chat_sessions_[chat_id];
    ids.push_back(id);
    // A client that reconnects without closing leaves its old stream
    // open; ending the oldest keeps one chat from holding every thread.
    if (ids.size() > kMCPSSESessionsPerChat) {
      auto it = sessions_.find(ids.front());
      if (it != sessions_.end()) {
        // Keeps the session alive past its removal from the map, so that it can be marked ended
        // below.
        evicted = it->second;
        sessions_.erase(it);
      }
      ids.pop_front();
    }
  }
  // Done after sessions_mu_ is released: the map lock and a session's lock are never held
  // together, so they cannot deadlock. The notification wakes the old stream, which then returns,
  // and any poster waiting for room in its queue.
  if (evicted) {
    std::lock_guard lock(evicted->mu);
    evicted->ended = true;
    evicted->cv.notify_all();
  }
  return s;
}

// Runs when a stream returns, also after an eviction has already removed the session from both
// maps, so each step accepts that its entry may be gone.
void MCPHTTPHandler::closeSession(const std::shared_ptr<SSESession>& s) {
  {
    std::lock_guard lock(sessions_mu_);
    // The pointer is compared as well, so that only this session is removed and not another one
    // stored under the same id.
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
    }
    if (auto it = chat_sessions_.find(s->chat_id); it != chat_sessions_.end()) {
      std::erase(it->second, s->id);
      // Chats without sessions are dropped, or the map would keep an entry for each chat ever
      // opened.
      if (it->second.empty()) chat_sessions_.erase(it);
    }
  }
  std::lock_guard lock(s->mu);
  // Posters blocked in enqueue see this and give up instead of waiting out their time.
  s->ended = true;
  s->cv.notify_all();
}

std::shared_ptr<MCPHTTPHandler::SSESession> MCPHTTPHandler::findSession(const std::string& id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Waits up to kMCPSSEQueueWait for room. Returns false when the session has ended or the queue is
// still full, and the response is then dropped.
bool MCPHTTPHandler::enqueue(const std::shared_ptr<SSESession>& s, std::string response,
                             const base::Context& ctx) {
  // The condition variable knows nothing of the context, so its cancellation has to notify. Taking
  // the mutex keeps the notification from falling between a waiter's check and its sleep.
  base::ContextCallback wake = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  const bool room = s->cv.wait_for(lock, kMCPSSEQueueWait, [&] {
    return s->ended || ctx.Done() || s->responses.size() < kMCPSSEQueueSize;
  });
  // The wait also ends on cancellation, so the size is checked again: a cancelled request with a
  // full queue fails, while one with room still queues its response.
  if (!room || s->ended || s->responses.size() >= kMCPSSEQueueSize) return false;
  s->responses.push_back(std::move(response));
  // The stream and the posters wait on the same condition variable; waking just one thread could
  // pick a poster and leave the stream asleep.
  s->cv.notify_all();
  return true;
}

void MCPHTTPHandler::ServeSpecToolsSSE(http::ResponseWriter& w, http::Request& r) {
  if (!registry_) {
    writeError(w, 500, "MCP tool registry is unavailable");
    return;
  }
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    writeError(w, 405, "method not allowed");
    return;
  }
  // Checked before a session is opened or a header sent, while a plain HTTP error can still be
  // given.
  http::Flusher* flusher = w.Capabilities().flusher;
  if (flusher == nullptr) {
    writeError(w, 500, "streaming unsupported");
    return;
  }
  const std::string chat_id = base::Trimmed(r.PathValue("chatId"));
  if (chat_id.empty()) {
    writeError(w, 400, "chatId is required");
    return;
  }
  if (!authorize(w, r, chat_id)) return;
  const std::string id = base::RandomHex(16);
  auto session = openSession(chat_id, id);
  // Set up as soon as the session exists, so that a failed write, a cancelled request and an
  // eviction all remove it on return.
  base::ScopeExit closer([this, session] { closeSession(session); });

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  // Frames one event and reports whether the write succeeded. Each line of the data needs its own
  // data field and a blank line ends the event, so data of two lines, a and b, is sent as "data:
  // a" and "data: b" followed by an empty line.
  const auto writeEvent = [&](std::string_view name, std::string_view data) {
    std::string frame = "event: " + std::string(name) + "\n";
    for (std::string_view line : base::Split(data, "\n")) {
      frame += "data: ";
      frame += line;
      frame += "\n";
    }
    frame += "\n";
    auto wrote = w.Write(frame);
    flusher->Flush();
    return wrote.has_value();
  };
  // Tells the client where to post its messages. The session is already registered, so a post sent
  // right after this event finds it. The chat id is escaped because it becomes a path segment.
  if (!writeEvent("endpoint",
                  base_path_ + "/" + base::PercentEscape(chat_id) + "/messages/" + id)) {
    return;
  }
  base::ContextCallback wake = r.context.OnDone([session] {
    std::lock_guard lock(session->mu);
    session->cv.notify_all();
  });
  while (true) {
    std::string next;
    {
      std::unique_lock lock(session->mu);
      session->cv.wait(
          lock, [&] { return session->ended || r.context.Done() || !session->responses.empty(); });
      // An ended session or a cancelled request wins over queued responses, which are then not
      // sent.
      if (session->ended || r.context.Done()) return;
      // Taken out under the lock but written after it is released, so a slow client does not hold
      // up threads that are queueing.
      next = std::move(session->responses.front());
      session->responses.pop_front();
      session->cv.notify_all();  // a poster may wait for room
    }
    if (!writeEvent("message", next)) return;
  }
}

void MCPHTTPHandler::ServeSpecToolsSSEMessage(http::ResponseWriter& w, http::Request& r) {
  if (!registry_) {
    writeRPC(w, 200, encodeError(-32603, "MCP tool registry is unavailable"));
    return;
  }
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    writeError(w, 405, "method not allowed");
    return;
  }
  auto session = findSession(base::Trimmed(r.PathValue("sessionId")));
  // An unknown session and one that belongs to another chat get the same answer.
  if (!session || base::Trimmed(r.PathValue("chatId")) != session->chat_id) {
    writeError(w, 404, "MCP SSE session not found");
    return;
  }
  if (!authorize(w, r, session->chat_id)) return;
  Decoded req = decodeRequest(r.body);
  std::string response;
  if (!req.ok) {
    // A parse error is sent over the stream like any other reply; the POST itself still gets 202
    // once it is queued.
    response = encodeError(-32700, "parse request: " + req.error);
  } else if (req.has_id) {
    jsonrpc::Answer out =
        handleSpecToolsRequest(r.context, session->chat_id, req.method, req.params,
                               jsonrpc::RequestID(base::DumpJSON(req.id)));
    response = encodeAnswer(&req.id, out);
  }
  // A request without an id leaves the response empty, so nothing is queued and it goes straight
  // to 202.
  if (!response.empty() && !enqueue(session, std::move(response), r.context)) {
    // Answering 202 would tell the client its reply is coming when it was
    // dropped; a session that ended meanwhile is gone for good.
    bool ended;
    {
      std::lock_guard lock(session->mu);
      // Tells the two refusals apart: 404 means the client must open a new stream, while 503 means
      // this one exists but its queue had no room.
      ended = session->ended;
    }
    if (ended) {
      writeError(w, 404, "MCP SSE session not found");
    } else {
      writeError(w, 503, "MCP SSE session queue full");
    }
    return;
  }
  // Says only that the message was accepted; a reply, if there is one, arrives on the stream.
  w.WriteHeader(202);
}

}  // namespace velmora::api
