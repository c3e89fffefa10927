// ACPHandler: the one handler record of every agent-session route of chats
// and workspaces (connect, ensure, stop, status, session state and its
// setters, debug and processes, install, update and auth methods), and the
// operations those routes share.
//
//   auto h = std::make_shared<ACPHandler>(ACPHandlerDeps{.store = store, ...});
//   for (auto& [name, fn] : ACPHandler::Handlers(h)) routes["ACPHandler." + name] = fn;
//
// Every runner call made for a chat addresses the local runner (runner id
// "local") with the chat's workspace and the chat; no other target field is
// set.
//
// The route methods live in several files by concern: the session routes in
// acp_session_routes.cc, the debug and process routes in
// acp_debug_routes.cc, the install, update and auth routes in
// acp_install_routes.cc.
//
// Thread-safety: read-only after construction; any number of requests at
// once. The publisher and the relay serialise their own memory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/events/workspace_event_hub.h"
#include "api/serving/acp_session_plan_ports.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"
#include "providers/acp/catalog/catalog.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/acp_session.h"

namespace velmora::api {

class ACPSessionStatePublisher;  // acp_session_state_publisher.h
class ACPRunnerDebugRelay;       // acp_runner_debug_relay.h

// The runner every agent-control call of a chat addresses.
inline constexpr const char* kACPControlRunnerID = "local";

// The agent session a chat's next connect resumes for an agent; empty when
// none (the reply handler's resumeACPSessionIDForProvider).
using ACPResumeSessionIDFunc = std::function<std::string(
    const base::Context& ctx, const std::string& provider_name, const std::string& chat_id)>;

struct ACPHandlerDeps {
  // Agent catalog, launch specs, installs and the registry refresh; may be
  // null (routes that need it answer 503).
  std::shared_ptr<acp::Catalog> agent_catalog;
  std::shared_ptr<Store> store;  // required
  // The store's stored project read (StorePorts::project_stored); null: the
  // chat's project is read live.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  // Where a stop that named the agent's process logs "process_stopped"
  // (StorePorts::runner_provider_events); none: nothing is logged.
  RunnerCallbackProviderEventWriter* provider_events = nullptr;
  // The chat's session plan, resolved over the store, the server's workflow
  // store and the agent catalog (the root composes it, since the plan belongs to
  // the turns); none: every chat gets a regular chat's plan.
  ACPSessionPlanResolver session_plan;
  // How a named agent is launched; none: the agent catalog, if any.
  ACPProviderSpecResolver provider_specs;
  // The resume id of a connect; none: a fresh session.
  ACPResumeSessionIDFunc resume_session_id;
  // The agent picks each chat keeps, handed over with a connect; null: none.
  ChatACPPicksStore* chat_acp_picks = nullptr;
  std::shared_ptr<ACPSessionStatePublisher> session_state_publisher;  // may be null
  std::shared_ptr<ACPRunnerDebugRelay> runner_debug_relay;            // may be null
  std::shared_ptr<WorkspaceEventHub> workspace_events;                // may be null
  // Null only in tests: every access check then passes.
  std::shared_ptr<WorkspaceAuthorizer> authorizer;
  std::shared_ptr<execprovider::ExecutionProvider> exec_provider;  // may be null: 503
  // Signing secret of the MCP tokens a connect mints; empty: none minted.
  std::string mcp_token_secret;
  log::Logger logger = log::Default();
};

// The plain-text error answer of the agent routes: `text` and a line feed.
void writeACPPlainError(http::ResponseWriter& w, int status, std::string_view text);

class ACPHandler {
 public:
  explicit ACPHandler(ACPHandlerDeps deps);

  // Every route under its route-table method name (without the
  // "ACPHandler." prefix); each handler shares ownership of `h`.
  static std::map<std::string, http::Handler> Handlers(std::shared_ptr<const ACPHandler> h);

  const ACPHandlerDeps& deps() const { return deps_; }

  // ---- shared operations
  // The target of every runner call made for the chat.
  static execprovider::ExecutionTarget executionTarget(const std::string& workspace_id,
                                                       const std::string& chat_id);
  // True when the route goes on; otherwise the answer is written.
  bool authorizeChat(http::ResponseWriter& w, const http::Request& r,
                     const std::string& chat_id) const;
  bool authorizeWorkspace(http::ResponseWriter& w, const http::Request& r,
                          const std::string& workspace_id) const;
  // The runner's snapshot when a provider and a workspace are known, else
  // the publisher's last; chat and workspace ids filled where empty.
  std::optional<runnerproto::ACPSessionStateSnapshot> runnerSessionStateForChat(
      const base::Context& ctx, const std::string& chat_id, const std::string& workspace_id) const;
  // Publishes as the chat's session state; a failure is only logged.
  void publishRunnerControlSnapshot(const base::Context& ctx,
                                    const runnerproto::ACPSessionStateSnapshot& s) const;

  // ---- session routes (acp_session_routes.cc)
  void Connect(http::ResponseWriter& w, http::Request& r) const;
  void EnsureRuntime(http::ResponseWriter& w, http::Request& r) const;
  void Stop(http::ResponseWriter& w, http::Request& r) const;
  void GetStatus(http::ResponseWriter& w, http::Request& r) const;
  void GetSessionState(http::ResponseWriter& w, http::Request& r) const;
  void SetMode(http::ResponseWriter& w, http::Request& r) const;
  void SetModel(http::ResponseWriter& w, http::Request& r) const;
  void SetConfigOption(http::ResponseWriter& w, http::Request& r) const;

  // ---- debug and process routes (acp_debug_routes.cc)
  void GetDebugMessages(http::ResponseWriter& w, http::Request& r) const;
  void StreamDebugMessages(http::ResponseWriter& w, http::Request& r) const;
  void ListWorkspaceProcesses(http::ResponseWriter& w, http::Request& r) const;
  void GetWorkspaceDebugSnapshot(http::ResponseWriter& w, http::Request& r) const;
  void StreamWorkspaceDebugMessages(http::ResponseWriter& w, http::Request& r) const;
  // The stop route's synthetic "stopped" state, handed to the debug relay
  // (nothing without one).
  void publishRunnerStoppedProcessState(const base::Context& ctx,
                                        const runnerproto::ACPProcessState& s) const;

  // ---- install, update and auth routes (acp_install_routes.cc)
  void CheckRegistryUpdates(http::ResponseWriter& w, http::Request& r) const;
  void InstallBinary(http::ResponseWriter& w, http::Request& r) const;
  void UpdateBinary(http::ResponseWriter& w, http::Request& r) const;
  void CheckForUpdate(http::ResponseWriter& w, http::Request& r) const;
  void GetAuthMethods(http::ResponseWriter& w, http::Request& r) const;

 private:
  ACPHandlerDeps deps_;
};

}  // namespace velmora::api
