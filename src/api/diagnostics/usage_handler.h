// The token usage read routes: totals per chat, session and workspace, a
// chat's current context window, its raw usage rows and its context
// sessions. Each checks the
// caller's access to the record first.
//
//   auto h = std::make_shared<UsageHandler>(UsageHandlerOptions{
//       .tracker = tracker, .usage = usage_store, .store = store, .authorizer = authz});
//   for (auto& [name, fn] : UsageHandlers(h)) handlers["UsageHandler." + name] = fn;
//
// Thread-safety: immutable; the tracker and stores do their own locking.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "observability/usage_tracker.h"
#include "persistence/usage_log_repository.h"

namespace velmora::api {

struct UsageHandlerOptions {
  std::shared_ptr<observability::UsageTracker> tracker;
  std::shared_ptr<observability::UsageStore> usage;
  std::shared_ptr<Store> store;
  std::shared_ptr<WorkspaceAuthorizer> authorizer;  // null: existence checks only
};

class UsageHandler {
 public:
  explicit UsageHandler(UsageHandlerOptions options) : options_(std::move(options)) {}

  void GetChatUsage(http::ResponseWriter& w, http::Request& r);
  void GetSessionUsage(http::ResponseWriter& w, http::Request& r);
  void GetWorkspaceUsage(http::ResponseWriter& w, http::Request& r);
  void GetChatContext(http::ResponseWriter& w, http::Request& r);
  void GetChatEvents(http::ResponseWriter& w, http::Request& r);
  void GetChatContextSessions(http::ResponseWriter& w, http::Request& r);

 private:
  enum class Kind { kChat, kSession, kWorkspace };
  // The path's id once the caller may read it; empty after writing a refusal.
  std::string authorized(http::ResponseWriter& w, http::Request& r, Kind kind);

  UsageHandlerOptions options_;
};

// A chat's rows (oldest first) as context sessions: stretches served by one
// provider, model and agent process, opened at "turn_complete" and
// "provider_start" rows whose key changes; rows before the first such row
// belong to none.
nlohmann::ordered_json buildContextSessions(const std::vector<persistence::UsageLog>& rows);
// "sonnet-4 · Anthropic" for an LLM session, the agent's label for "acp".
std::string friendlyLabel(const std::string& provider_type, const std::string& provider_name,
                          const std::string& provider_model);
// Drops the first "claude-", "gpt-" or "gemini-" and a "-YYYYMMDD" suffix.
std::string formatModelName(std::string model);

// The handlers by operation name ("GetChatUsage", ...).
std::map<std::string, http::Handler> UsageHandlers(std::shared_ptr<UsageHandler> handler);

}  // namespace velmora::api
