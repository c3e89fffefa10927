/*
 * Builds the table of request handlers for the agent-session routes and holds the steps those
 * routes share. A request enters through a closure made by Handlers, which calls the matching
 * member function on one shared, const handler. The routes can then check access, read the
 * runner's view of a chat's session and publish a new one. The shared state is the set of
 * dependencies fixed at construction, and the helpers here test the optional ones at each use.
 */
#include "api/agents/acp_handler.h"

#include <utility>

#include "api/agents/acp_session_state_publisher.h"

namespace velmora::api {

void writeACPPlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, for text that may carry a runner's
  // own words.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Checks none of the pointers, so a handler without its optional parts still builds.
ACPHandler::ACPHandler(ACPHandlerDeps deps) : deps_(std::move(deps)) {}

std::map<std::string, http::Handler> ACPHandler::Handlers(std::shared_ptr<const ACPHandler> h) {
  using Method = void (ACPHandler::*)(http::ResponseWriter&, http::Request&) const;
  // A route missing here gets no handler. The pointer type admits only const members with this
  // exact signature.
  const std::pair<const char*, Method> table[] = {
      {"Connect", &ACPHandler::Connect},
      {"EnsureRuntime", &ACPHandler::EnsureRuntime},
      {"Stop", &ACPHandler::Stop},
      {"GetStatus", &ACPHandler::GetStatus},
      {"GetSessionState", &ACPHandler::GetSessionState},
      {"SetMode", &ACPHandler::SetMode},
      {"SetModel", &ACPHandler::SetModel},
      {"SetConfigOption", &ACPHandler::SetConfigOption},
      {"GetDebugMessages", &ACPHandler::GetDebugMessages},
      {"StreamDebugMessages", &ACPHandler::StreamDebugMessages},
      {"ListWorkspaceProcesses", &ACPHandler::ListWorkspaceProcesses},
      {"GetWorkspaceDebugSnapshot", &ACPHandler::GetWorkspaceDebugSnapshot},
      {"StreamWorkspaceDebugMessages", &ACPHandler::StreamWorkspaceDebugMessages},
      {"CheckRegistryUpdates", &ACPHandler::CheckRegistryUpdates},
      {"InstallBinary", &ACPHandler::InstallBinary},
      {"UpdateBinary", &ACPHandler::UpdateBinary},
      {"CheckForUpdate", &ACPHandler::CheckForUpdate},
      {"GetAuthMethods", &ACPHandler::GetAuthMethods},
  };
  std::map<std::string, http::Handler> out;
  for (const auto& [name, method] : table) {
    // Both captures are copies: the table is gone once this function returns, while the shared
    // pointer keeps the handler alive as long as any closure is.
    out[name] = [h, method](http::ResponseWriter& w, http::Request& r) { ((*h).*method)(w, r); };
  }
  return out;
}

// Takes the ids unchecked, so an empty workspace id passes straight into the target.
execprovider::ExecutionTarget ACPHandler::executionTarget(const std::string& workspace_id,
                                                          const std::string& chat_id) {
  execprovider::ExecutionTarget t;
  t.runner_id = kACPControlRunnerID;
  t.workspace_id = workspace_id;
  t.chat_id = chat_id;
  return t;
}

bool ACPHandler::authorizeChat(http::ResponseWriter& w, const http::Request& r,
                               const std::string& chat_id) const {
  if (!deps_.authorizer) return true;
  // The helper returns true once it has written a refusal, hence the negation: a caller that gets
  // false must return without writing again.
  return !writeWorkspaceAuthorizationError(w, deps_.authorizer->AuthorizeChat(r.context, chat_id),
                                           "chat not found");
}

bool ACPHandler::authorizeWorkspace(http::ResponseWriter& w, const http::Request& r,
                                    const std::string& workspace_id) const {
  if (!deps_.authorizer) return true;
  return !writeWorkspaceAuthorizationError(
      w, deps_.authorizer->AuthorizeWorkspace(r.context, workspace_id), "workspace not found");
}

std::optional<runnerproto::ACPSessionStateSnapshot> ACPHandler::runnerSessionStateForChat(
    const base::Context& ctx, const std::string& chat_id, const std::string& workspace_id) const {
  std::optional<runnerproto::ACPSessionStateSnapshot> found;
  // With a provider but an empty workspace id the runner is not asked, and the publisher's memory
  // answers instead.
  if (deps_.exec_provider && !workspace_id.empty()) {
    auto got = deps_.exec_provider->GetACPSessionState(ctx, executionTarget(workspace_id, chat_id),
                                                       chat_id);
    if (!got) {
      // The publisher's memory may be older than the runner's truth; a
      // runner that cannot answer means "unknown", not the last we heard.
      deps_.logger.Debug("acp session-state: runner snapshot unavailable",
                         {log::String("chat_id", chat_id),
                          log::String("workspace_id", workspace_id), log::Err(got.error())});
      return std::nullopt;
    }
    found = std::move(*got);
  } else if (deps_.session_state_publisher) {
    found = deps_.session_state_publisher->RunnerSnapshot(chat_id);
  }
  // Reached empty when, for example, the publisher holds no snapshot for the chat.
  if (!found) return std::nullopt;
  // Ids the snapshot already has are kept. A reply naming only its chat gains the caller's
  // workspace id, which may itself be empty on the publisher path.
  if (found->chat_id.empty()) found->chat_id = chat_id;
  if (found->workspace_id.empty()) found->workspace_id = workspace_id;
  return found;
}

// Returns nothing, so a caller cannot tell a published snapshot from one skipped for lack of a
// publisher or one that failed.
void ACPHandler::publishRunnerControlSnapshot(const base::Context& ctx,
                                              const runnerproto::ACPSessionStateSnapshot& s) const {
  if (!deps_.session_state_publisher) return;
  if (auto st = deps_.session_state_publisher->PublishRunnerSnapshot(ctx, s); !st) {
    deps_.logger.Warn("acp session-state: publish runner control snapshot failed",
                      {log::String("chat_id", s.chat_id),
                       log::String("workspace_id", s.workspace_id), log::Err(st.error())});
  }
}

}  // namespace velmora::api
