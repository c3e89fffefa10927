/*
 * Turns a requested scope, capability list and lifetime into a lease value, or an error saying why
 * not. Issue is the checked route: scope, identity, account, workspace and project must pass in
 * that order before the names are looked at. IssueNoAuthRunnerCapabilityLease skips the caller and
 * the store. Both share scopeRule, NormalizeLeaseCapabilities, lifetime and makeLease, so a rule
 * changed there changes for both, and RunnerCapabilityLeaseHTTPStatus turns the errors of either
 * into an HTTP answer.
 */
#include "api/serving/runner_capability_lease.h"

#include <algorithm>
#include <utility>

#include "api/serving/request_identity.h"
#include "base/ids.h"
#include "base/strings.h"

namespace velmora::api {

namespace rp = runnerproto;

namespace {

// Whitespace counts as missing. The three ids share one error, so the message speaks of workspace
// and project even when the account is what is missing.
base::Status scopeRule(const rp::ExecutionScope& scope) {
  if (base::TrimSpace(scope.workspace_id).empty() ||
      base::TrimSpace(scope.workspace_project_id).empty()) {
    return base::Fail(ErrCapabilityLeaseScope);
  }
  if (RunnerCapabilityScopeRequiresAccount(scope) && base::TrimSpace(scope.account_id).empty()) {
    return base::Fail(ErrCapabilityLeaseScope);
  }
  return base::Ok();
}

// The cap also applies to the default, so a service built with a default above its maximum still
// keeps to the maximum. With 5 and 15 minutes, -3s gives 5min, 60s stays 60s and 1h gives 15min.
std::chrono::nanoseconds lifetime(std::chrono::nanoseconds ttl, std::chrono::nanoseconds dflt,
                                  std::chrono::nanoseconds max) {
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = dflt;
  return std::min(ttl, max);
}

rp::CapabilityLease makeLease(std::vector<std::string> capabilities,
                              const rp::ExecutionScope& scope, std::string_view reason,
                              std::chrono::system_clock::time_point now,
                              std::chrono::nanoseconds life, std::string policy_version) {
  // Both times derive from the same now, so a slow call cannot change the span. The cast is needed
  // because nanoseconds do not convert implicitly to a clock duration with coarser ticks.
  return rp::CapabilityLease{
      .lease_id = NewCapabilityLeaseID(),
      .capabilities = std::move(capabilities),
      .scope = scope,
      .issued_at = rp::WireTime(now),
      .expires_at =
          rp::WireTime(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(life)),
      .reason = base::Trimmed(reason),
      .policy_version = std::move(policy_version),
  };
}

}  // namespace

// A named environment is enough, even with runner local. A blank runner counts as local; the match
// is case-sensitive, so "Local" needs an account.
bool RunnerCapabilityScopeRequiresAccount(const rp::ExecutionScope& scope) {
  if (!base::TrimSpace(scope.environment_id).empty()) return true;
  std::string_view runner = base::TrimSpace(scope.runner_id);
  return !runner.empty() && runner != "local";
}

base::Result<std::vector<std::string>> NormalizeLeaseCapabilities(
    const std::vector<std::string>& capabilities) {
  std::vector<std::string> out;
  for (const std::string& raw : capabilities) {
    std::string_view name = base::TrimSpace(raw);
    if (name.empty()) continue;
    if (std::find(rp::kCapabilityCatalogue.begin(), rp::kCapabilityCatalogue.end(), name) ==
        rp::kCapabilityCatalogue.end()) {
      // One unknown name fails the whole list, so a caller is not handed a lease that silently
      // lacks something it asked for.
      return base::Fail(ErrCapabilityLeaseUnsupported);
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  if (out.empty()) return base::Fail(ErrCapabilityLeaseUnsupported);
  return out;
}

std::string NewCapabilityLeaseID() { return "cap_" + base::NewULID(); }

// projects is kept as a plain pointer that this class never frees, so it must outlive the service.
RunnerCapabilityLeaseService::RunnerCapabilityLeaseService(
    std::shared_ptr<WorkspaceAuthorizer> authorizer, std::shared_ptr<api::Store> store,
    WorkspaceProjectStoredProjectionStore* projects, std::chrono::nanoseconds default_ttl,
    std::chrono::nanoseconds max_ttl, std::string policy_version)
    : authorizer_(std::move(authorizer)),
      store_(std::move(store)),
      projects_(projects),
      default_ttl_(default_ttl > std::chrono::nanoseconds::zero() ? default_ttl
                                                                  : kDefaultCapabilityLeaseTTL),
      max_ttl_(max_ttl > std::chrono::nanoseconds::zero() ? max_ttl : kMaxCapabilityLeaseTTL),
      policy_version_(base::TrimSpace(policy_version).empty()
                          ? std::string(kCapabilityLeasePolicyVersion)
                          : std::move(policy_version)),
      now_([] { return std::chrono::system_clock::now(); }) {}

base::Result<rp::CapabilityLease> RunnerCapabilityLeaseService::Issue(
    const base::Context& ctx, RunnerCapabilityLeaseRequest request) const {
  // The scope rule comes first, so a scope that needs an account fails
  // before anything is read.
  if (auto st = scopeRule(request.scope); !st) return base::Fail(st.error());
  if (!authorizer_ || !store_) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  if (!identity) return base::Fail(ErrMissingRequestIdentity);
  // scopeRule has shown only that the account is filled in; here it must also be the caller's own.
  if (RunnerCapabilityScopeRequiresAccount(request.scope) &&
      base::TrimSpace(request.scope.account_id) != base::TrimSpace(identity->account_id)) {
    return base::Fail(ErrCapabilityLeaseScope);
  }
  const std::string workspace_id = base::Trimmed(request.scope.workspace_id);
  // Membership is settled before the project is read, so an outsider gets the same denial whether
  // or not the project exists.
  if (auto st = authorizer_->AuthorizeWorkspace(ctx, workspace_id); !st) {
    return base::Fail(st.error());
  }
  if (projects_ == nullptr) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  auto project = projects_->GetWorkspaceProjectStoredProjection(
      ctx, base::Trimmed(request.scope.workspace_project_id));
  if (!project) return base::Fail(project.error());
  // Membership of one workspace must not open a project of another, so the stored project decides,
  // not the pair in the request.
  if (base::TrimSpace(project->workspace_id) != workspace_id) {
    return base::Fail(ErrCapabilityLeaseScope);
  }
  auto capabilities = NormalizeLeaseCapabilities(request.capabilities);
  if (!capabilities) return base::Fail(capabilities.error());
  return makeLease(std::move(*capabilities), request.scope, request.reason, now_(),
                   lifetime(request.ttl, default_ttl_, max_ttl_), policy_version_);
}

base::Result<rp::CapabilityLease> IssueNoAuthRunnerCapabilityLease(
    std::string_view capability, std::string_view reason, std::chrono::nanoseconds ttl,
    const rp::ExecutionScope& scope) {
  if (auto st = scopeRule(scope); !st) return base::Fail(st.error());
  auto capabilities = NormalizeLeaseCapabilities({std::string(capability)});
  if (!capabilities) return base::Fail(capabilities.error());
  // There is no service instance here, so SetClock and a service's own limits have no effect on
  // this lease.
  return makeLease(std::move(*capabilities), scope, reason, std::chrono::system_clock::now(),
                   lifetime(ttl, kDefaultCapabilityLeaseTTL, kMaxCapabilityLeaseTTL),
                   std::string(kCapabilityLeasePolicyVersion));
}

std::optional<LeaseHTTPAnswer> RunnerCapabilityLeaseHTTPStatus(
    const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  if (base::Is(*err, ErrCapabilityLeaseScope) || base::Is(*err, ErrCapabilityLeaseUnsupported)) {
    return LeaseHTTPAnswer{400, err->message()};
  }
  // The project read can also end here, so an unknown project is reported as a missing workspace.
  if (base::Is(*err, ErrNotFound)) return LeaseHTTPAnswer{404, "workspace not found"};
  if (base::Is(*err, ErrWorkspaceAccessDenied) || base::Is(*err, ErrMissingRequestIdentity)) {
    return LeaseHTTPAnswer{403, "workspace access denied"};
  }
  return LeaseHTTPAnswer{500, err->message()};
}

}  // namespace velmora::api
