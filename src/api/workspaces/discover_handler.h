// Project discovery as clients see it: POST "/api/workspaces/discover".
//
// With an environment provider the question goes to the local runner
// ("project/discover" on runner "local") and its reply is converted; without
// one the local disk is inspected (WorkspaceDiscoveryService).
//
//   handlers["WorkspaceHandler.DiscoverWorkspace"] =
//       api::DiscoverWorkspaceHandler(composed.environment_provider);
//
// Thread-safety: thread-safe; the provider is.
#pragma once

#include <memory>
#include <string>

#include "api/store/project_discovery.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "execprovider/interfaces.h"
#include "runnerproto/projects.h"

namespace velmora::api {

// Discovery bound to a provider (empty: the local mode). Usable wherever the
// local service is, such as the bootstrap plan.
class ProviderWorkspaceDiscovery : public WorkspaceDiscoveryService {
 public:
  explicit ProviderWorkspaceDiscovery(std::shared_ptr<execprovider::EnvironmentProvider> provider)
      : provider_(std::move(provider)) {}

  // As WorkspaceDiscoveryService::Discover; through the runner the errors
  // follow its codes ("path_required", "path_not_found", "not_directory",
  // else its text or "runner project discovery failed").
  base::Result<WorkspaceDiscoveryResponse> Discover(const base::Context& ctx,
                                                    const std::string& path,
                                                    const std::string& origin_path,
                                                    bool deep_scan) const override;

  // One folder as a candidate, with the requested source and the relations
  // to `origin_path` recomputed here.
  base::Result<WorkspaceDiscoveryCandidate> buildCandidate(
      const base::Context& ctx, const std::string& path, const std::string& origin_path,
      const std::string& source) const override;

 private:
  std::shared_ptr<execprovider::EnvironmentProvider> provider_;
};

// The runner's reply as the endpoint's record (the opened candidate dropped).
WorkspaceDiscoveryResponse workspaceDiscoveryFromRunner(
    const runnerproto::ProjectDiscoverResponse& r);
WorkspaceDiscoveryCandidate workspaceDiscoveryCandidateFromRunner(
    const runnerproto::ProjectDiscoveryCandidate& c);
// The error of a reply with `ok` false.
base::Error workspaceDiscoveryOperationError(const runnerproto::OperationResult& r);

// The endpoint "WorkspaceHandler.DiscoverWorkspace".
http::Handler DiscoverWorkspaceHandler(std::shared_ptr<execprovider::EnvironmentProvider> provider);

}  // namespace velmora::api
