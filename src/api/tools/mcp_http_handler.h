// The server's own tool registries as MCP servers over HTTP: JSON-RPC 2.0
// on a single POST endpoint, and the older transport of an event stream
// ("/sse") whose requests are posted to its messages path.
//
// One handler serves one registry for every chat; the chat is the `{chatId}`
// path segment. The route table puts the MCP-token-or-identity guard and the
// chat check in front of it; the handler checks the chat again for a caller
// with an identity, so it is safe on its own too.
//
//   auto mcp = NewMCPHTTPHandler(registry, {.server_name = "velmora-tools", ...});
//   handlers[".ServeSpecTools"] = mcp->PostHandler();
//
// Tool runs use the POST's context, so a caller that goes away cancels the
// tool. A tools/call result is offered to the chat's active turn through the
// tool result bridge (durable on the product tool server, live otherwise).
//
// Thread-safety: thread-safe. SSE sessions are kept in one map under a
// mutex; each session's queue has its own mutex, filled by POSTs and drained
// by the stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/tools/mcp_tool_result_bridge.h"
#include "api/tools/tool_requests.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "base/jsonrpc/codec.h"
#include "base/log/log.h"
#include "mcp/registry.h"

namespace velmora::jsonrpc {
class Call;
class Methods;
struct Answer;
}  // namespace velmora::jsonrpc

namespace velmora::api {

inline constexpr const char* kMCPProtocolVersion = "2025-06-18";
// Responses waiting on one SSE session before a poster has to wait for room.
inline constexpr size_t kMCPSSEQueueSize = 32;
// How long a poster waits for room before it is answered 503.
inline constexpr std::chrono::seconds kMCPSSEQueueWait{5};
// Open SSE sessions of one chat; the oldest is ended beyond this.
inline constexpr size_t kMCPSSESessionsPerChat = 16;

// Writes one tool result into a running turn as the result of tool call
// `tool_call_id`: as the error when `is_error`; durable or live.
using MCPTurnToolResultWriter =
    std::function<base::Status(const std::string& turn_id, const std::string& tool_call_id,
                               const std::string& text, bool is_error, bool durable)>;

// The running turn of a chat: its id, or "" when none.
using MCPActiveTurnLookup = std::function<std::string(const std::string& chat_id)>;

struct MCPHTTPHandlerOptions {
  // Each used only when non-blank after trimming; the base path also loses
  // trailing "/". Defaults: "spec-tools", "/api/internal/mcp/spec-tools",
  // "builtin_specs".
  std::string server_name;
  std::string base_path;
  std::string source_type;
  std::shared_ptr<api::Store> store;                    // title updates, mount events
  std::shared_ptr<WorkspaceEventHub> workspace_events;  // may be null
  std::shared_ptr<WorkspaceAuthorizer> authorizer;      // may be null
  MCPActiveTurnLookup active_turn;                      // may be empty
  MCPTurnToolResultWriter write_turn_tool_result;       // may be empty
  std::shared_ptr<MCPToolResultBridge> tool_results;    // may be null
  std::optional<log::Logger> logger;
};

class MCPHTTPHandler : public std::enable_shared_from_this<MCPHTTPHandler> {
 public:
  MCPHTTPHandler(std::shared_ptr<mcp::ToolRegistry> registry, MCPHTTPHandlerOptions options);
  ~MCPHTTPHandler();

  // POST "<base>/{chatId}".
  void ServeSpecTools(http::ResponseWriter& w, http::Request& r);
  // GET "<base>/{chatId}/sse".
  void ServeSpecToolsSSE(http::ResponseWriter& w, http::Request& r);
  // POST "<base>/{chatId}/messages/{sessionId}".
  void ServeSpecToolsSSEMessage(http::ResponseWriter& w, http::Request& r);

  // The three, by operation name ("ServeSpecTools", ...); each holds the
  // handler. Only for a handler owned by a shared pointer.
  std::map<std::string, http::Handler> Handlers();

  const std::string& serverName() const { return server_name_; }
  const std::string& basePath() const { return base_path_; }
  // Open SSE sessions (for tests).
  size_t SSESessionCount() const;

 private:
  struct SSESession {
    std::string id;
    std::string chat_id;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> responses;  // encoded JSON-RPC responses
    bool ended = false;
  };

  // The MCP methods; a handler finds the path's chat id in its context
  // (mcp::WithChatID).
  std::unique_ptr<jsonrpc::Methods> bindMethods();
  jsonrpc::Answer handleSpecToolsRequest(const base::Context& ctx, const std::string& chat_id,
                                         const std::string& method,
                                         const nlohmann::ordered_json& params,
                                         const jsonrpc::RequestID& id);
  void publishActiveTurnMCPToolResult(const std::string& chat_id, const std::string& tool,
                                      const std::string& arguments, const mcp::ToolResult& result);
  void publishChatTitleUpdate(const std::string& chat_id, const std::string& title);
  void publishMCPMountTelemetry(const std::string& chat_id, bool completed, size_t tool_count);
  std::string workspaceOf(const std::string& chat_id);
  bool authorize(http::ResponseWriter& w, const http::Request& r, const std::string& chat_id);

  std::shared_ptr<SSESession> openSession(const std::string& chat_id, const std::string& id);
  void closeSession(const std::shared_ptr<SSESession>& s);
  std::shared_ptr<SSESession> findSession(const std::string& id);
  // Queues `response`; waits for room up to kMCPSSEQueueWait. False when
  // there was none (or the session ended meanwhile).
  bool enqueue(const std::shared_ptr<SSESession>& s, std::string response,
               const base::Context& ctx);

  std::shared_ptr<mcp::ToolRegistry> registry_;
  MCPHTTPHandlerOptions o_;
  std::unique_ptr<jsonrpc::Methods> methods_;
  std::string server_name_ = "spec-tools";
  std::string base_path_ = "/api/internal/mcp/spec-tools";
  std::string source_type_ = "builtin_specs";
  log::Logger logger_;

  mutable std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<SSESession>> sessions_;
  // Per chat, its sessions' ids oldest first.
  std::map<std::string, std::deque<std::string>> chat_sessions_;
};

std::shared_ptr<MCPHTTPHandler> NewMCPHTTPHandler(std::shared_ptr<mcp::ToolRegistry> registry,
                                                  MCPHTTPHandlerOptions options);

}  // namespace velmora::api
