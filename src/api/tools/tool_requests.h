// Questions an agent asks the developer: the "velmora_AskUserQuestion"
// product tool, the process-wide registry of parked requests, and the
// answer route POST "/api/tools/response".
//
// Each question becomes one request: published as a "tool_request" chat
// event, parked in the `ToolRequestRegistry`, woken by the answer route, the
// time-out, the end of the call's context or a cleanup of its chat.
//
//   auto requests = NewToolRequestRegistry();
//   VM_RETURN_IF_ERROR(registerAskUserQuestionTool(*registry, store, requests, hub));
//   auto tools = NewToolsHandler(store, requests, authorizer, hub);  // authorizer mandatory
//   handlers["ToolsHandler.HandleToolResponse"] = tools->ResponseHandler();
//
// Thread-safety: thread-safe. A request is answered or cleaned up only by the
// caller that removed it from the registry, so it is never both.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "control/toolpolicy/toolpolicy.h"
#include "mcp/registry.h"
#include "velmoratools/inputs.h"

namespace velmora::api {

inline constexpr const char* kAskUserQuestionToolName = "velmora_AskUserQuestion";

// The error of a question whose chat was cleaned up (its turn cancelled).
inline const base::Error ErrToolRequestCancelled = base::Error::New("tool request cancelled");

struct ToolResponseRequest {
  std::string request_id;
  std::optional<bool> accepted;
  std::string selected_option;
  nlohmann::json form_data;  // null when absent
};

struct ToolRequestOption {
  std::string id;
  std::string label;
  std::string description;
};

struct ToolRequestEventData {
  std::string request_id;
  std::string tool_call_id;
  std::string tool_type;
  std::string title;
  std::string message;
  std::vector<ToolRequestOption> options;
  int64_t timeout_seconds = 0;
};
nlohmann::ordered_json ToJSON(const ToolRequestEventData& d);

struct PendingToolRequest {
  std::string id;
  std::string chat_id;
  std::string tool_type;
  toolpolicy::Decision policy;
  ToolRequestEventData payload;
  // Capacity one: Respond never waits. Closed by Cleanup.
  std::shared_ptr<base::Channel<ToolResponseRequest>> response_chan;
  std::chrono::system_clock::time_point created_at;
  std::chrono::seconds timeout{0};
};

class ToolRequestRegistry {
 public:
  // Stores `request` under its id, replacing one with the same id.
  void Register(std::shared_ptr<PendingToolRequest> request);
  std::shared_ptr<PendingToolRequest> Get(const std::string& id) const;
  // Removes the request and offers `response` to it; false when it was not
  // (or no longer) there.
  bool Respond(const std::string& id, ToolResponseRequest response);
  void Delete(const std::string& id);
  // Ends every request of the chat (exact match): each fails as cancelled.
  void Cleanup(const std::string& chat_id);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingToolRequest>> requests_;
};

std::shared_ptr<ToolRequestRegistry> NewToolRequestRegistry();

// The front-end policy of a tool request ("ask", target "frontend").
base::Result<toolpolicy::Decision> resolveFrontendToolPolicy(std::string_view tool_type,
                                                             std::string_view fallback_name);
// The kind a tool's name suggests; "other" when none does.
std::string toolPolicyKindForName(std::initializer_list<std::string_view> names);

struct AskUserQuestionAnswer {
  std::string option_id;
  std::string label;
  std::string description;
  std::string custom_answer;
};

// Asks one question and waits for its answer. Errors: "publish %s request:
// %w", "%s request timed out", the context's error, "tool request
// cancelled", "invalid selected option %q for question %q".
base::Result<AskUserQuestionAnswer> askUserQuestionOnce(
    const base::Context& ctx, const std::string& workspace_id, const std::string& chat_id,
    const velmoratools::AskUserQuestion& question, std::chrono::seconds timeout,
    ToolRequestRegistry& requests, WorkspaceEventHub& hub);

// Registers "velmora_AskUserQuestion" on `registry`. The handler needs the
// chat in its context (mcp::WithChatID).
base::Status registerAskUserQuestionTool(mcp::ToolRegistry* registry,
                                         std::shared_ptr<api::Store> store,
                                         std::shared_ptr<ToolRequestRegistry> requests,
                                         std::shared_ptr<WorkspaceEventHub> hub);

// The handler of POST "/api/tools/response". The authorizer is required: an
// answer is accepted only from a caller who may use the request's chat.
class ToolsHandler : public std::enable_shared_from_this<ToolsHandler> {
 public:
  ToolsHandler(std::shared_ptr<api::Store> store, std::shared_ptr<ToolRequestRegistry> requests,
               std::shared_ptr<WorkspaceAuthorizer> authorizer,
               std::shared_ptr<WorkspaceEventHub> hub = nullptr);

  void HandleToolResponse(http::ResponseWriter& w, http::Request& r);
  http::Handler ResponseHandler();

 private:
  std::shared_ptr<api::Store> store_;
  std::shared_ptr<ToolRequestRegistry> requests_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  std::shared_ptr<WorkspaceEventHub> hub_;
};

std::shared_ptr<ToolsHandler> NewToolsHandler(std::shared_ptr<api::Store> store,
                                              std::shared_ptr<ToolRequestRegistry> requests,
                                              std::shared_ptr<WorkspaceAuthorizer> authorizer,
                                              std::shared_ptr<WorkspaceEventHub> hub = nullptr);

// The chat's workspace: its metadata, then its session. Failures are "get
// chat %q: %w" and "get session %q: %w".
base::Result<std::string> workspaceIDForChat(const base::Context& ctx, api::Store& store,
                                             const std::string& chat_id);

}  // namespace velmora::api
