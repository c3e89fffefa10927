// The runner's project service: what a runner can do with project folders.
//
// It reports the runner's environment capabilities, probes a folder (plain
// folder, git repository or linked worktree), materializes a project from an
// existing path or a git clone, creates and removes a session's linked
// worktree, and discovers the projects below a folder a user opens. Every
// refusal and failure is inside the reply's OperationResult; the methods
// never fail on their own. It is the runner client's runner::ProjectService
// (call Close before it goes).
//
//   projectops::Service svc = projectops::New();
//   rp::ProjectProbeResponse r = svc.Probe(ctx, req).value();
//   if (!r.operation_result.ok) { ... r.operation_result.error_code ... }
//
// Materialization and worktree operations need a capability lease
// ("project.materialize", "git.worktree"). A clone's credential reaches git
// only through a temporary askpass helper (never the command line) and is
// redacted from every text we return.
//
// Thread-safety: thread-safe; nothing is shared between calls except the
// setup runner, which owns the background setup scripts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log/log.h"
#include "resources/worktrees/setup.h"
#include "runner/services/services.h"
#include "runnerproto/projects.h"
#include "runnertool/capabilityguard/guard.h"

namespace velmora::projectops {

namespace rp = runnerproto;

// The capability names "environment/capabilities" reports, in order.
const std::vector<std::string>& EnvironmentCapabilityNames();

class Service;
using Option = std::function<void(Service&)>;

class Service : public runner::ProjectService {
 public:
  base::Result<rp::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context& ctx, const rp::EnvironmentCapabilitiesRequest& req) override {
    return environmentCapabilitiesReply(ctx, req);
  }
  base::Result<rp::ProjectProbeResponse> Probe(const base::Context& ctx,
                                               const rp::ProjectProbeRequest& req) override {
    return probeReply(ctx, req);
  }
  base::Result<rp::ProjectMaterializeResponse> Materialize(
      const base::Context& ctx, const rp::ProjectMaterializeRequest& req) override {
    return materializeReply(ctx, req);
  }
  base::Result<rp::GitWorktreeCreateResponse> CreateWorktree(
      const base::Context& ctx, const rp::GitWorktreeCreateRequest& req) override {
    return createWorktreeReply(ctx, req);
  }
  base::Result<rp::GitWorktreeRemoveResponse> RemoveWorktree(
      const base::Context& ctx, const rp::GitWorktreeRemoveRequest& req) override {
    return removeWorktreeReply(ctx, req);
  }
  base::Result<rp::ProjectDiscoverResponse> Discover(
      const base::Context& ctx, const rp::ProjectDiscoverRequest& req) override {
    return discoverReply(ctx, req);
  }

  // The probe without the reply: the result head and the facts.
  std::pair<rp::OperationResult, rp::ProjectInfo> probe(const base::Context& ctx,
                                                        std::string_view project_id,
                                                        std::string_view workdir) const;

  // Replaces the guard's clock (tests).
  void set_guard(capabilityguard::Guard guard) { guard_ = std::move(guard); }
  // Limits the setup script (tests); default five minutes.
  void set_setup_timeout(std::chrono::nanoseconds t) {
    setup_ = std::make_shared<worktrees::SetupRunner>(t);
  }
  // Ends the setup scripts still running.
  void Close() {
    if (setup_) setup_->Close();
  }

 private:
  // The replies; a failure is always inside the reply, never an error.
  rp::EnvironmentCapabilitiesResponse environmentCapabilitiesReply(
      const base::Context& ctx, const rp::EnvironmentCapabilitiesRequest& req) const;
  rp::ProjectProbeResponse probeReply(const base::Context& ctx,
                                      const rp::ProjectProbeRequest& req) const;
  rp::ProjectMaterializeResponse materializeReply(const base::Context& ctx,
                                                  const rp::ProjectMaterializeRequest& req);
  rp::GitWorktreeCreateResponse createWorktreeReply(const base::Context& ctx,
                                                    const rp::GitWorktreeCreateRequest& req);
  rp::GitWorktreeRemoveResponse removeWorktreeReply(const base::Context& ctx,
                                                    const rp::GitWorktreeRemoveRequest& req) const;
  rp::ProjectDiscoverResponse discoverReply(const base::Context& ctx,
                                            const rp::ProjectDiscoverRequest& req) const;

  friend Service New(const std::vector<Option>& options);
  Service();

  rp::ProjectSetupResult runProjectSetup(std::string_view source, std::string_view target,
                                         const rp::ProjectSetupOptions& opts);

  log::Logger logger_;
  capabilityguard::Guard guard_;
  std::shared_ptr<worktrees::SetupRunner> setup_;
};

Service New(const std::vector<Option>& options = {});

// The path trimmed and lexically cleaned; refusals name the field by
// `label` with the codes "path_required", "invalid_path" and "path_escape".
std::pair<std::string, rp::OperationResult> cleanRequiredAbsolutePath(std::string_view raw,
                                                                      std::string_view label);

// Whether `url` is a remote we may clone: "user@host:path", or an ssh or
// https URL with a host and no user information.
bool IsCloneableRemote(std::string_view url);

// Discovery pieces (exposed for tests).
std::string buildProjectName(std::string_view path, std::string_view fallback);
std::string buildDiscoveryDescription(std::string_view kind, std::string_view branch,
                                      std::string_view repo_root, std::string_view path);
bool shouldSkipDiscoveryEntry(std::string_view name);
void sortDiscoveryCandidates(std::vector<rp::ProjectDiscoveryCandidate>& list);

}  // namespace velmora::projectops
