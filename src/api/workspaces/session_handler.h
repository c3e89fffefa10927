// The session endpoints: create (reusing the default session or making a
// numbered linked worktree), list, read, soft delete and worktree cleanup.
//
//   auto sessions = api::NewSessionHandler(store, ports, logger, composed.environment_provider);
//   for (auto& [name, h] : sessions->Handlers()) handlers["SessionHandler." + name] = h;
//
// With a provider, worktrees are created and removed by the local runner
// under a "git.worktree" capability lease, and every answered session is
// probed on the runner for "worktree_path_exists".
//
// Thread-safety: thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/serving/runner_capability_lease.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/workspaces/workspace_ports.h"
#include "api/workspaces/worktree_policy.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "execprovider/interfaces.h"
#include "runnerproto/protocol.h"

namespace velmora::api {

bool isUniqueViolation(const base::Error& e);
// The session's sidebar name.
std::string resolveSessionDisplayName(const Session& s);
bool isGenericLinkedSessionName(std::string_view name);

class SessionHandler : public std::enable_shared_from_this<SessionHandler> {
 public:
  // Without a provider, sessions are stored without runner work. Of the
  // ports, the stored reads and the authorized session listing are used.
  SessionHandler(std::shared_ptr<api::Store> store, WorkspaceStorePorts ports, log::Logger logger,
                 std::shared_ptr<execprovider::EnvironmentProvider> provider = nullptr);
  // Operation name → endpoint; each holds the handler (owned by a shared_ptr).
  std::map<std::string, http::Handler> Handlers();

  base::Result<WorktreeProvisionResult> provisionNextWorktreeViaRunner(
      const base::Context& ctx, Workspace& ws, const WorkspaceProject& project,
      const std::string& repo, const std::string& baseline) const;
  base::Status hydrateSessionsSidebarMetadata(const base::Context& ctx,
                                              std::vector<Session>& sessions) const;

 private:
  void create(http::ResponseWriter& w, http::Request& r) const;
  void list(http::ResponseWriter& w, http::Request& r) const;
  void get(http::ResponseWriter& w, http::Request& r) const;
  void remove(http::ResponseWriter& w, http::Request& r) const;
  void cleanup(http::ResponseWriter& w, http::Request& r) const;
  bool startItem(http::ResponseWriter& w, http::Request& r, std::string& id) const;
  base::Result<Workspace> getWorkspaceProjection(const base::Context& ctx,
                                                 const std::string& id) const;
  base::Status validateWorktreeCapableProject(const base::Context& ctx, const Workspace& ws,
                                              const WorkspaceProject& project,
                                              const std::string& repo) const;
  // Best-effort removal of a worktree whose session could not be stored.
  void removeOrphanWorktree(const base::Context& ctx, const Workspace& ws,
                            const WorkspaceProject& project, const std::string& repo,
                            const WorktreeProvisionResult& made) const;
  base::Result<runnerproto::CapabilityLease> lease(const base::Context& ctx,
                                                   const runnerproto::ExecutionScope& scope,
                                                   const std::string& reason) const;

  std::shared_ptr<api::Store> store_;
  WorkspaceStorePorts ports_;
  std::shared_ptr<WorkspaceAuthorizer> authz_;
  std::shared_ptr<RunnerCapabilityLeaseService> leases_;
  std::shared_ptr<execprovider::EnvironmentProvider> provider_;
  log::Logger logger_;
};

std::shared_ptr<SessionHandler> NewSessionHandler(
    std::shared_ptr<api::Store> store, WorkspaceStorePorts ports, log::Logger logger,
    std::shared_ptr<execprovider::EnvironmentProvider> provider = nullptr);

}  // namespace velmora::api
