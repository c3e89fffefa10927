// The runner's agent discovery service: which coding-agent programs are
// installed on this machine, where, and in which version ("agent/discover").
//
//   agentops::Service svc = agentops::New();
//   VM_ASSIGN_OR_RETURN(rp::AgentDiscoverResponse r, svc.Discover(ctx, {}));
//   for (const rp::DetectedAgent& a : *r.agents) { ... a.detected, a.version ... }
//
// Each known program is looked up on our PATH first, then in the usual
// install directories (the user's ~/.local/bin and ~/.opencode/bin, the
// package managers' bin folders, npm's global bin). A found program is asked
// for its version with a 2 s limit; a probe that fails or hangs leaves the
// agent detected with an empty version. Only the end of the caller's context
// fails a call, and then no partial list is returned.
//
// Probes start from the scrubbed environment (no server secret reaches them)
// in their own process group, which is killed at the deadline and swept
// after the probe exits, so a probe that forks cannot outlive the discovery.
// No lease is needed: discovery changes nothing, and the runner connection
// is the trust boundary.
//
// Thread-safety: no state between calls; calls may run side by side.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/services/services.h"
#include "runnerproto/operations.h"

namespace velmora::agentops {

namespace rp = runnerproto;

// One known agent program.
struct AgentSpec {
  std::string name;          // the agent's provider name
  std::string executable;    // the command name looked for
  std::string display_name;  // shown to users
  std::vector<std::string> version_args;
};

// claude-acp, gemini, opencode, in the order of every reply.
const std::vector<AgentSpec>& BuiltinAgents();

struct Options {
  std::vector<AgentSpec> specs = BuiltinAgents();
  // Looked in after the home directory's folders, before npm's global bin.
  std::vector<std::string> system_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  std::chrono::milliseconds version_timeout{2000};
  // For `npm prefix -g`; a non-positive value means 2 s.
  std::chrono::milliseconds npm_timeout{2000};
};

class Service : public runner::AgentService {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  base::Result<rp::AgentDiscoverResponse> Discover(const base::Context& ctx,
                                                   const rp::AgentDiscoverRequest& req) override;

 private:
  Options options_;
};

Service New(Options options = {});

// The first line of a version command's output, trimmed.
std::string NormaliseVersion(std::string_view output);

// True when `path` (symbolic links followed) is not a directory and has at
// least one execute bit.
bool IsExecutableFile(const std::string& path);

// The fallback directories of one discovery, in lookup order.
std::vector<std::string> FallbackDirs(const base::Context& ctx, const Options& options);

}  // namespace velmora::agentops
