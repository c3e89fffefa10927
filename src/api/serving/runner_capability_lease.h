// Capability leases: the server's grant that lets a runner perform one
// family of operations that change or expose the developer's machine, for
// one execution scope, until an expiry.
//
//   RunnerCapabilityLeaseService leases(authorizer, store, ports.project_stored);
//   auto lease = leases.Issue(request_ctx, {.scope = scope, .capabilities = {"fs.write"},
//                                           .reason = "file_update"});
//   if (auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error())) ... 400/403/404/500
//
// `Issue` checks the caller carried by the context against the scope's
// workspace and project; `IssueNoAuthRunnerCapabilityLease` only applies the
// scope rules, for a caller already authorised against a live turn (the
// runner's permission request). Nothing is stored: a lease lives in the
// request that carries it and ends at its expiry.
//
// Thread-safety: stateless apart from the id function, which is safe for
// concurrent use; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "runnerproto/protocol.h"

namespace velmora::api {

inline const base::Error ErrCapabilityLeaseScope =
    base::Error::New("capability lease requires explicit workspace and project scope");
inline const base::Error ErrCapabilityLeaseUnsupported =
    base::Error::New("capability lease capability unsupported");

inline constexpr std::chrono::minutes kDefaultCapabilityLeaseTTL{5};
inline constexpr std::chrono::minutes kMaxCapabilityLeaseTTL{15};
inline constexpr std::string_view kCapabilityLeasePolicyVersion = "2026-06-30";

struct RunnerCapabilityLeaseRequest {
  runnerproto::ExecutionScope scope;
  std::vector<std::string> capabilities;
  std::string reason;
  std::chrono::nanoseconds ttl{0};  // zero or less: the default
};

// True when the scope names an environment, or a runner other than the
// local one: such a scope must also name its account.
bool RunnerCapabilityScopeRequiresAccount(const runnerproto::ExecutionScope& scope);

// The catalogue names of `capabilities`, trimmed, blanks skipped, each once
// at its first place; ErrCapabilityLeaseUnsupported for a name outside the
// catalogue or when none is left.
base::Result<std::vector<std::string>> NormalizeLeaseCapabilities(
    const std::vector<std::string>& capabilities);

// "cap_" and a new ULID.
std::string NewCapabilityLeaseID();

class RunnerCapabilityLeaseService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Zero or negative TTLs become 5 and 15 minutes; a blank policy version
  // becomes "2026-06-30". `projects` is the store's stored project read
  // (StorePorts::project_stored); without it no lease is issued
  // (ErrWorkspaceAuthorizationUnavailable).
  RunnerCapabilityLeaseService(std::shared_ptr<WorkspaceAuthorizer> authorizer,
                               std::shared_ptr<api::Store> store,
                               WorkspaceProjectStoredProjectionStore* projects,
                               std::chrono::nanoseconds default_ttl = {},
                               std::chrono::nanoseconds max_ttl = {},
                               std::string policy_version = {});

  // The authorised path: scope rule, the caller's identity and account, the
  // workspace, the project's workspace, the names, the lifetime.
  base::Result<runnerproto::CapabilityLease> Issue(const base::Context& ctx,
                                                   RunnerCapabilityLeaseRequest request) const;

  // For tests: a fixed clock.
  void SetClock(Clock now) { now_ = std::move(now); }

 private:
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  std::shared_ptr<api::Store> store_;
  WorkspaceProjectStoredProjectionStore* projects_;
  std::chrono::nanoseconds default_ttl_;
  std::chrono::nanoseconds max_ttl_;
  std::string policy_version_;
  Clock now_;
};

// The unchecked path for one capability: scope rule and name only.
base::Result<runnerproto::CapabilityLease> IssueNoAuthRunnerCapabilityLease(
    std::string_view capability, std::string_view reason, std::chrono::nanoseconds ttl,
    const runnerproto::ExecutionScope& scope);

// The HTTP answer to an issue failure; nullopt for none.
struct LeaseHTTPAnswer {
  int status = 0;
  std::string message;
};
std::optional<LeaseHTTPAnswer> RunnerCapabilityLeaseHTTPStatus(
    const std::optional<base::Error>& err);

}  // namespace velmora::api
