// The capability-lease check every leased runner service makes before it
// acts (running a command, opening a terminal, installing a skill, writing
// files, staging, creating worktrees).
//
//   capabilityguard::Guard guard = capabilityguard::New({"command.run"});
//   runnerproto::OperationResult r =
//       guard.Check("command.run", req.scope, req.lease, /*lease_required=*/true);
//   if (!r.ok) return Reply{.operation_result = r};   // a refusal, never an error
//
// `Check` decides in a fixed order: an unsupported capability, a missing
// lease, a lease that does not grant the capability (names trimmed,
// case-sensitive), an expired lease (the runner's wall clock as it is, no
// allowance: a lease expiring this instant is expired), then a scope that
// differs in any of its 12 fields (byte for byte). Refusals fill only `ok`,
// `error`, `error_code` and `unsupported`.
//
// Thread-safety: immutable after construction; Check may run on any number
// of threads at once.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "runnerproto/protocol.h"

namespace velmora::capabilityguard {

class Guard;
using Option = std::function<void(Guard&)>;

class Guard {
 public:
  using Clock = std::function<base::TimePoint()>;

  runnerproto::OperationResult Check(std::string_view capability,
                                     const runnerproto::ExecutionScope& scope,
                                     const std::optional<runnerproto::CapabilityLease>& lease,
                                     bool lease_required) const;

  bool supports(std::string_view name) const;

  // Replaces the clock (tests).
  void set_now(Clock now) { now_ = std::move(now); }

 private:
  friend Guard New(const std::vector<std::string>& supported, const std::vector<Option>& options);
  std::set<std::string, std::less<>> supported_;
  Clock now_;
};

// Names are trimmed; blank ones are dropped. The clock is the system clock.
Guard New(const std::vector<std::string>& supported, const std::vector<Option>& options = {});

// An option that sets the guard's clock.
Option WithClock(Guard::Clock now);

}  // namespace velmora::capabilityguard
