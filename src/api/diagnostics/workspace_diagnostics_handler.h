// One shell command in the root of a workspace project, run by the runner
// that serves a session of that project: POST
// /api/workspaces/{workspaceId}/diagnostics/commands. The server checks the
// request and the caller's access, issues a one-off "command.run" lease,
// bounds the call (300 s on the runner, 310 s here), audits the outcome
// with the command text redacted, and answers the exit code and output.
//
// The command runs with no permission prompt on the runner's machine, so a
// server bound beyond loopback offers the route only when the operator
// turned it on; a handler without an authorizer refuses every request
// rather than skipping the access checks.
//
//   auto h = std::make_shared<WorkspaceDiagnosticsHandler>(WorkspaceDiagnosticsOptions{
//       .store = store, .audit_logger = audit, .authorizer = authz,
//       .environment_provider = env, .commands_enabled = true});
//   handlers["WorkspaceDiagnosticsHandler.RunDiagnosticsCommand"] =
//       RunDiagnosticsCommandHandler(h);
//
// Thread-safety: immutable; requests run independently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/serving/audit_logger.h"
#include "api/serving/execution_plane_ports.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"

namespace velmora::api {

inline constexpr std::chrono::seconds kWorkspaceDiagnosticsCommandTimeout{300};

struct WorkspaceDiagnosticsOptions {
  std::shared_ptr<Store> store;
  // The store's stored project read (StorePorts::project_stored); without
  // it no command lease is issued.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  std::shared_ptr<AuditLogger> audit_logger;  // null: nothing is audited
  std::shared_ptr<WorkspaceAuthorizer> authorizer;
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  // The same provider when every operation reaches the one local runner on
  // this machine: a command then gets the project's path as a hint.
  std::shared_ptr<execprovider::LocalEnvironmentProvider> local_environment;
  // Resolves an explicit environment to its target; null: environments are
  // refused.
  std::shared_ptr<ExecutionTargetResolver> target_resolver;
  // False: 403 "workspace diagnostics commands are disabled on this server".
  bool commands_enabled = true;
  // The server-side bound; the runner gets it in whole seconds.
  std::chrono::milliseconds timeout = kWorkspaceDiagnosticsCommandTimeout;
};

class WorkspaceDiagnosticsHandler {
 public:
  explicit WorkspaceDiagnosticsHandler(WorkspaceDiagnosticsOptions options)
      : options_(std::move(options)) {}

  void RunDiagnosticsCommand(http::ResponseWriter& w, http::Request& r);

 private:
  WorkspaceDiagnosticsOptions options_;
};

// The route's handler over a shared handler record.
http::Handler RunDiagnosticsCommandHandler(std::shared_ptr<WorkspaceDiagnosticsHandler> handler);

}  // namespace velmora::api
