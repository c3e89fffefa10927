#include "runnertool/capabilityguard/guard.h"

#include "base/strings.h"

namespace velmora::capabilityguard {

namespace {

runnerproto::OperationResult refuse(std::string error, std::string code, bool unsupported = false) {
  return {.ok = false,
          .error = std::move(error),
          .error_code = std::move(code),
          .unsupported = unsupported};
}

}  // namespace

Guard New(const std::vector<std::string>& supported, const std::vector<Option>& options) {
  Guard g;
  for (const auto& name : supported) {
    std::string_view t = base::TrimSpace(name);
    if (!t.empty()) g.supported_.emplace(t);
  }
  g.now_ = [] { return base::TimePoint::clock::now(); };
  for (const auto& o : options) o(g);
  return g;
}

Option WithClock(Guard::Clock now) {
  return [now = std::move(now)](Guard& g) { g.set_now(now); };
}

bool Guard::supports(std::string_view name) const { return supported_.contains(name); }

runnerproto::OperationResult Guard::Check(std::string_view capability,
                                          const runnerproto::ExecutionScope& scope,
                                          const std::optional<runnerproto::CapabilityLease>& lease,
                                          bool lease_required) const {
  std::string_view want = base::TrimSpace(capability);
  if (want.empty() || !supports(want)) {
    return refuse("capability is unsupported", "capability_unsupported", true);
  }
  if (!lease && !lease_required) return {.ok = true};
  if (!lease || base::TrimSpace(lease->lease_id).empty()) {
    return refuse("capability lease is required", "capability_denied");
  }
  bool granted = false;
  if (lease->capabilities) {
    for (const auto& c : *lease->capabilities) granted = granted || base::TrimSpace(c) == want;
  }
  if (!granted) return refuse("capability lease does not grant operation", "capability_denied");
  if (lease->expires_at.IsZero() || !(*lease->expires_at.time > now_())) {
    return refuse("capability lease expired", "capability_expired");
  }
  if (!lease->scope || !(*lease->scope == scope)) {
    return refuse("capability lease scope does not match operation", "capability_scope_mismatch");
  }
  return {.ok = true};
}

}  // namespace velmora::capabilityguard
