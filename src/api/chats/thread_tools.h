// The thread tools: the product's own tools that agents call on the threads
// (chats) of their workspace. set_thread_title, read_thread, list_threads,
// list_projects, add_thread_tag, remove_thread_tag and list_workspace_tags.
//
//   auto reg = mcp::NewToolRegistry();
//   VM_RETURN_IF_ERROR(registerChatTitleTool(reg.get(), store, auditor));
//   VM_RETURN_IF_ERROR(registerThreadTools(reg.get(), store, hub, auditor));
//   base::Context call = mcp::WithChatID(WithRequestIdentity(ctx, identity), chat_id);
//   VM_ASSIGN_OR_RETURN(mcp::ToolResult r, reg->Execute(call, "read_thread", "{}"));
//
// Every call runs for the calling chat (from the context, never from the
// arguments) and the request identity's account and workspace. A thread is
// reachable when its session belongs to that workspace, archived threads
// included: workspace members reach every chat of the workspace over HTTP
// too, and the agent's token names no user. A successful call answers one
// line of text for the model and a structured object (schemaVersion 1, its
// members in ascending key order); a failure answers only an error, whose
// text the caller sees.
//
// Thread-safety: the handlers keep no state; calls may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/audit_logger.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/registry.h"

namespace velmora::api {

// A thread tool was called without an identity carrying account and
// workspace, or without a calling chat.
inline const base::Error ErrVelmoraToolScopeRequired =
    base::Error::New("velmora tool: workspace-scoped identity is required");
// The target thread is unknown, unreadable or in another workspace; which
// one is not revealed.
inline const base::Error ErrThreadAccessDenied = base::Error::New("access denied");
inline const base::Error ErrInvalidThreadCursor = base::Error::New("invalid cursor");

// The audit sink of the thread tools: the audit logger in the server.
class ThreadToolAuditor {
 public:
  virtual ~ThreadToolAuditor() = default;
  virtual void LogToolCall(const base::Context& ctx, const LogContext& where,
                           const std::string& tool_name, const std::string& tool_kind,
                           const std::string& status, int64_t duration_ms,
                           const nlohmann::json& details,
                           const std::optional<std::string>& error_message) = 0;
};

// The auditor over the audit logger (which records asynchronously).
std::shared_ptr<ThreadToolAuditor> NewAuditLoggerThreadToolAuditor(
    std::shared_ptr<AuditLogger> logger);

// Who a thread-tool call acts for.
struct VelmoraToolScope {
  std::string account_id;         // trimmed
  std::string workspace_id;       // trimmed
  std::string current_thread_id;  // the calling chat, trimmed

  // `requested` trimmed, or the calling chat when that is blank.
  std::string resolveTargetThread(std::string_view requested) const;
};

// The scope of the call: identity with account and workspace, and a calling
// chat; else ErrVelmoraToolScopeRequired.
base::Result<VelmoraToolScope> resolveVelmoraToolScope(const base::Context& ctx);

using ScopedToolHandler = std::function<base::Result<mcp::ToolResult>(
    const base::Context& ctx, const VelmoraToolScope& scope, std::string_view args)>;

// A tool handler that resolves the scope first; its error comes back as it is.
mcp::ToolHandler withVelmoraToolScope(ScopedToolHandler handler);

// No error when the thread (archived ones too) lives in the scope's
// workspace; every other outcome is "access denied: thread \"<id>\"".
base::Status authorizeThread(const base::Context& ctx, api::Store& store,
                             const std::string& thread_id, const VelmoraToolScope& scope);

// 0 or less: the default; above the maximum: the maximum.
int resolveLimit(int64_t requested, int default_limit, int max_limit);

// A cursor handed out by the tools (URL-safe base64 without padding, of an
// id): "" for blank text, else the id; ErrInvalidThreadCursor when it does
// not decode.
base::Result<std::string> decodeThreadCursor(std::string_view text);

// UTC, RFC 3339 with whole seconds and "Z"; "" for the zero time.
std::string formatToolTime(const Time& t);

// The audit category of a title tool error: "invalid_input",
// "unauthorized", "storage_error" or "unknown" (also for none).
std::string titleToolAuditErrorCategory(const base::Error* err);

// Wraps `handler` so that every call is audited as a "velmora_thread_tool"
// call of `tool_name`; the outcome is returned unchanged.
mcp::ToolHandler withThreadToolAudit(std::string tool_name, mcp::ToolHandler handler,
                                     std::shared_ptr<ThreadToolAuditor> auditor);

// Registers set_thread_title (kind "other"); audited when `auditor` is set.
// Errors: "title tool: registry is required", "title tool: store is
// required", or the registry's own.
base::Status registerChatTitleTool(mcp::ToolRegistry* registry, std::shared_ptr<api::Store> store,
                                   std::shared_ptr<ThreadToolAuditor> auditor = nullptr);

// What read_thread shows of a stored message's parts. The turns own the
// parts model, so the composition root hands their summary in.
using ThreadPartsSummary = std::function<std::string(const Message&)>;

// Registers read_thread, list_threads, list_projects, add_thread_tag,
// remove_thread_tag and list_workspace_tags in that order (kind "other");
// the first failure stops with "thread tools: register \"<name>\": <cause>",
// leaving the earlier ones registered. `hub` may be null (tag changes are
// then not announced). Errors also: "thread tools: registry is required",
// "thread tools: store is required", "thread tools: a parts summary is
// required".
base::Status registerThreadTools(mcp::ToolRegistry* registry, std::shared_ptr<api::Store> store,
                                 std::shared_ptr<WorkspaceEventHub> hub,
                                 ThreadPartsSummary summarize,
                                 std::shared_ptr<ThreadToolAuditor> auditor = nullptr);

}  // namespace velmora::api
