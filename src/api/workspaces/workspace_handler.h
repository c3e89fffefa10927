// The workspace endpoints: list, read, bootstrap, attach, worktree policy,
// last session, touch and delete.
//
//   auto ws = api::NewWorkspaceHandler({.store = store, .ports = ports,
//                                       .environment_provider = provider, .logger = logger,
//                                       .background = tasks});
//   for (auto& [name, h] : ws->Handlers()) handlers["WorkspaceHandler." + name] = h;
//
// With an environment provider every project in an answer is refreshed by
// one probe on the local runner; the refresh goes only into the answer.
// Touch answers at once and writes the last-access time on a task of the
// given group, at most once per workspace per five minutes.
//
// Thread-safety: thread-safe; set the provider before serving.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/workspaces/workspace_ports.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "base/task.h"
#include "execprovider/interfaces.h"
#include "sourcecontrol/github/client.h"

namespace velmora::api {

// Allows one touch per workspace id per window.
class WorkspaceAccessThrottle {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit WorkspaceAccessThrottle(std::chrono::nanoseconds window, Clock now = nullptr);
  // True, recording the time, when no touch of `id` was allowed within the window.
  bool allow(const std::string& id);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds window_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
  Clock now_;
};

// What the workspace routes work with.
struct WorkspaceHandlerDeps {
  std::shared_ptr<api::Store> store;
  // The store's workspace ports; bootstrap and attach answer 500 without
  // theirs.
  WorkspaceStorePorts ports;
  // The project refresh; answers go out unrefreshed without one.
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  log::Logger logger = log::Default();
  // Where touches write; null: on the caller's thread.
  std::shared_ptr<base::TaskGroup> background;
  // The touch throttle; five minutes on the system clock when null.
  std::shared_ptr<WorkspaceAccessThrottle> throttle;
  // GitHub, for the project-source routes; null: GitHub sources answer
  // ErrSourceProviderUnavailable.
  std::shared_ptr<github::SourceGitHubConnector> source_github;
};

class WorkspaceHandler : public std::enable_shared_from_this<WorkspaceHandler> {
 public:
  explicit WorkspaceHandler(WorkspaceHandlerDeps deps);

  // Operation name → endpoint, for "WorkspaceHandler.<name>"; each holds the
  // handler (which must be owned by a shared_ptr).
  std::map<std::string, http::Handler> Handlers();

  // Every project of `ws` refreshed from the runner (no-op without a provider).
  void refreshProjects(const base::Context& ctx, Workspace& ws) const;

 private:
  void list(http::ResponseWriter& w, http::Request& r) const;
  void get(http::ResponseWriter& w, http::Request& r) const;
  void bootstrap(http::ResponseWriter& w, http::Request& r) const;
  void attach(http::ResponseWriter& w, http::Request& r) const;
  void updatePolicy(http::ResponseWriter& w, http::Request& r) const;
  void lastSession(http::ResponseWriter& w, http::Request& r) const;
  void touch(http::ResponseWriter& w, http::Request& r);
  void remove(http::ResponseWriter& w, http::Request& r) const;
  // The checks of every route with a workspace id; false when it answered.
  bool start(http::ResponseWriter& w, http::Request& r, std::string& id) const;

  // --- project sources and bindings (project_source_routes.cc)
  void listProjectSources(http::ResponseWriter& w, http::Request& r) const;
  void createProjectSource(http::ResponseWriter& w, http::Request& r) const;
  void getActiveWorkspaceProjectSourceBinding(http::ResponseWriter& w, http::Request& r) const;
  void bindWorkspaceProjectSource(http::ResponseWriter& w, http::Request& r) const;
  void unbindWorkspaceProjectSource(http::ResponseWriter& w, http::Request& r) const;
  // The workspace id (trimmed, access checked) of a project-source route;
  // false when it answered.
  bool projectSourceWorkspace(http::ResponseWriter& w, http::Request& r, std::string& id) const;
  // The two ids of a binding route, checked in order; false when it answered.
  bool projectSourceBindingPath(http::ResponseWriter& w, http::Request& r, std::string& ws_id,
                                std::string& project_id) const;
  base::Result<CreateProjectSourceRequest> prepareProjectSourceCreateRequest(
      const base::Context& ctx, CreateProjectSourceRequest request) const;
  base::Status validateWorkspaceProjectSourceBinding(const base::Context& ctx,
                                                     const std::string& workspace_id,
                                                     const std::string& project_source_id) const;

  std::shared_ptr<api::Store> store_;
  WorkspaceStorePorts ports_;
  std::shared_ptr<WorkspaceAuthorizer> authz_;
  std::shared_ptr<WorkspaceAccessThrottle> throttle_;
  std::shared_ptr<execprovider::EnvironmentProvider> provider_;
  log::Logger logger_;
  std::shared_ptr<base::TaskGroup> background_;
  std::shared_ptr<github::SourceGitHubConnector> source_github_;
};

std::shared_ptr<WorkspaceHandler> NewWorkspaceHandler(WorkspaceHandlerDeps deps);

// The answer for a failed project-source operation: the first matching row
// of a fixed table (wrapped errors match), else 500 without a code.
void writeProjectSourceError(http::ResponseWriter& w, const base::Error& e);

// The HTTP answer for a failed bootstrap or attach plan or store call.
void writeBootstrapError(http::ResponseWriter& w, const base::Error& e);

}  // namespace velmora::api
