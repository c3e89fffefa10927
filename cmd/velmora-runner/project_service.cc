/*
 * Adapts a projectops service to the runner::ProjectService interface, so callers that know only
 * the interface can reach it. Each override hands its context and request on unchanged and returns
 * the service's result as it comes, adding no checks or state of its own. The adapter owns the
 * service, which lives exactly as long as the adapter does.
 */
#include "project_service.h"

#include "runnertool/projectops/service.h"

namespace velmora::runnermain {

namespace {

namespace rp = runnerproto;

// Forwards each request; the service reports every failure inside its reply.
class ProjectPort final : public runner::ProjectService {
 public:
  ProjectPort() : svc_(projectops::New()) {}
  // A destructor's body runs before its members are destroyed, so Close still acts on a live svc_.
  ~ProjectPort() override { svc_.Close(); }

  base::Result<rp::GitWorktreeCreateResponse> CreateWorktree(
      const base::Context& ctx, const rp::GitWorktreeCreateRequest& req) override {
    return svc_.CreateWorktree(ctx, req);
  }
  base::Result<rp::ProjectDiscoverResponse> Discover(
      const base::Context& ctx, const rp::ProjectDiscoverRequest& req) override {
    return svc_.Discover(ctx, req);
  }
  base::Result<rp::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context& ctx, const rp::EnvironmentCapabilitiesRequest& req) override {
    return svc_.EnvironmentCapabilities(ctx, req);
  }
  base::Result<rp::ProjectMaterializeResponse> Materialize(
      const base::Context& ctx, const rp::ProjectMaterializeRequest& req) override {
    return svc_.Materialize(ctx, req);
  }
  base::Result<rp::ProjectProbeResponse> Probe(const base::Context& ctx,
                                               const rp::ProjectProbeRequest& req) override {
    return svc_.Probe(ctx, req);
  }
  base::Result<rp::GitWorktreeRemoveResponse> RemoveWorktree(
      const base::Context& ctx, const rp::GitWorktreeRemoveRequest& req) override {
    return svc_.RemoveWorktree(ctx, req);
  }

 private:
  projectops::Service svc_;
};

}  // namespace

std::shared_ptr<runner::ProjectService> NewProjectService() {
  // Each call builds a new adapter with its own service; callers meant to share one must share the
  // returned pointer.
  return std::make_shared<ProjectPort>();
}

}  // namespace velmora::runnermain
