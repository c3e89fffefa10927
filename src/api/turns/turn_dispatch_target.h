// Before a turn goes to a runner: which runner (the execution target), the
// operation lease that keeps a cloud environment alive while the turn runs,
// and the short-lived MCP token with which the runner's agent or tool loop
// reaches the server's own tool servers.
//
//   TurnDispatchTargets targets({.mcp_token_secret = secret, .logger = log});
//   VM_ASSIGN_OR_RETURN(auto target, targets.resolveRunnerTarget(ctx, acct, ws, chat,
//                                                                 &session, nullptr));
//   VM_ASSIGN_OR_RETURN(auto release, targets.startRemoteTurnOperationLease(ctx, &turn, target));
//   std::string token = targets.mintMCPTokenForTurn(ctx, acct, ws, chat, false);
//   ... dispatch ...
//   release();   // on every way out; only the first call acts
//
// In the local execution mode there is no resolver, resumer or lease store:
// every turn goes to the local runner and no lease is taken.
//
// Thread-safety: thread-safe; the members are set at construction. Each
// lease refresher runs on a task owned by this object, joined when it is
// destroyed (a release not yet called is then given up, never completed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/turns/execution_plane_ports.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "execprovider/execution_target.h"

namespace velmora::api {

// The chat's session path resolution as far as target selection needs it.
struct TurnSessionScope {
  std::string workspace_project_id;
  std::string session_id;
};

// The turn a lease is taken for.
struct LeaseTurn {
  std::string turn_id;
};

// How long the MCP token of a turn lives.
inline constexpr std::chrono::hours kAgentTurnMCPTokenLifetime{24};
inline constexpr std::chrono::hours kDirectTurnMCPTokenMaxLifetime{1};
inline constexpr std::chrono::minutes kDirectTurnMCPTokenMinLifetime{5};

// Operation leases of remote turns: time to live and refresh period.
inline constexpr std::chrono::minutes kTurnOperationLeaseTTL{15};
inline constexpr std::chrono::seconds kDefaultOperationLeaseRefreshEvery{120};

// The MCP token lifetime of a direct-model turn given the time its context
// has left (none: no deadline): one hour, shorter when the context ends
// sooner, never under five minutes.
std::chrono::nanoseconds directTurnMCPTokenLifetime(std::optional<std::chrono::nanoseconds> left);

// Checks an intent against the chat's scope. Final answers (a local-runner
// target) are used without further checks; a cloud intent with an
// environment answers not final and leaves the environment to the caller.
struct IntentTarget {
  bool final = false;
  execprovider::ExecutionTarget target;
};
base::Result<IntentTarget> executionTargetFromIntent(
    const ExecutionTargetIntent* intent, const std::string& account_id,
    const std::string& workspace_id, const std::string& workspace_project_id,
    const std::string& environment_id, const std::string& session_id, const std::string& chat_id);

// The resolved target must name a runner and, compared trimmed, the
// selector's workspace, project, account, session and chat (and environment
// when the selector names one).
base::Status validateRunnerDispatchResolvedTarget(const TargetSelector& selector,
                                                  const execprovider::ExecutionTarget& target);

class TurnDispatchTargets {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Release = std::function<void()>;

  struct Options {
    std::shared_ptr<ExecutionTargetResolver> target_resolver;  // cloud mode only
    // The chat's intent decides a target, else the chat's binding; with
    // neither the resolver decides alone.
    ExecutionTargetLookups target_lookups;
    std::shared_ptr<EnvironmentResumer> environment_resumer;           // cloud mode only
    std::shared_ptr<EnvironmentOperationLeaseStore> operation_leases;  // cloud mode only
    std::chrono::nanoseconds operation_lease_refresh_every{0};         // 0 or less: 120 s
    std::string mcp_token_secret;                                      // empty: no tokens
    log::Logger logger;
    Clock now;  // null: the system clock
  };

  explicit TurnDispatchTargets(Options options);
  ~TurnDispatchTargets();
  TurnDispatchTargets(const TurnDispatchTargets&) = delete;
  TurnDispatchTargets& operator=(const TurnDispatchTargets&) = delete;

  // Local mode: {runner "local", workspace, chat}. Cloud mode: through the
  // chat's intent, else its binding, then readiness, resolution (with one
  // resume when the environment or runner is not ready) and validation.
  base::Result<execprovider::ExecutionTarget> resolveRunnerTarget(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& chat_id, const TurnSessionScope* session, EnvironmentResumer* resumer);

  // A no-op release unless a lease store is set and the target is a remote
  // runner with an environment; otherwise starts a 15-minute lease, refreshed
  // every period until released. The release runs once, however often and
  // from however many threads it is called.
  base::Result<Release> startRemoteTurnOperationLease(const base::Context& ctx,
                                                      const LeaseTurn* turn,
                                                      const execprovider::ExecutionTarget& target);

  // Refreshes the lease on every tick until `ctx` ends.
  void refreshRemoteOperationLeaseUntilDone(const base::Context& ctx, const std::string& lease_id);

  // The turn's token, or empty (no secret, a blank account or chat, or a
  // failed mint, which is logged). Never fails the turn.
  std::string mintMCPTokenForTurn(const base::Context& ctx, const std::string& account_id,
                                  const std::string& workspace_id, const std::string& chat_id,
                                  bool agent_turn);

  EnvironmentResumer* environment_resumer() const { return options_.environment_resumer.get(); }

 private:
  std::chrono::system_clock::time_point now() const;

  const Options options_;
  base::TaskGroup refreshers_;
};

}  // namespace velmora::api
