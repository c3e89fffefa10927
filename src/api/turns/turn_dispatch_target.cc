/*
 * Narrows a turn's target in steps (chat lookup, readiness, resolution, then a scope check of the
 * answer), and the target found decides what follows. A local runner or a blank environment gets a
 * release that does nothing; a remote one gets a lease with two sides sharing one cancel handle, a
 * background refresher and a run-once release that stops it and reports completion. Token minting
 * stands apart from both and needs no target. Errors of resolution and lease start go back to the
 * caller, while failed refreshes, completions and mints are logged.
 */
#include "api/turns/turn_dispatch_target.h"

#include <mutex>

#include "base/ids.h"
#include "base/strings.h"
#include "mcptoken/mcptoken.h"

namespace velmora::api {

namespace {

using execprovider::ExecutionTarget;
using execprovider::kLocalRunnerID;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Carries the chat's full scope but leaves the environment unset, so a target built here never
// takes an operation lease. The parameters share one type: swapped arguments would compile and put
// an id in the wrong field.
ExecutionTarget LocalTarget(const std::string& account, const std::string& workspace,
                            const std::string& project, const std::string& session,
                            const std::string& chat) {
  return ExecutionTarget{.account_id = account,
                         .runner_id = std::string(kLocalRunnerID),
                         .workspace_id = workspace,
                         .workspace_project_id = project,
                         .session_id = session,
                         .chat_id = chat};
}

}  // namespace

std::chrono::nanoseconds directTurnMCPTokenLifetime(std::optional<std::chrono::nanoseconds> left) {
  std::chrono::nanoseconds lifetime = kDirectTurnMCPTokenMaxLifetime;
  if (left && *left < lifetime) lifetime = *left;
  // The floor comes last so that it also lifts a context that is nearly or already over: 30 s
  // left, or a deadline 10 s in the past, both give five minutes, while 30 minutes left stays 30
  // minutes.
  if (lifetime < kDirectTurnMCPTokenMinLifetime) lifetime = kDirectTurnMCPTokenMinLifetime;
  return lifetime;
}

base::Result<IntentTarget> executionTargetFromIntent(
    const ExecutionTargetIntent* intent, const std::string& account_id,
    const std::string& workspace_id, const std::string& workspace_project_id,
    const std::string& environment_id, const std::string& session_id, const std::string& chat_id) {
  (void)environment_id;  // the intent names its own environment
  if (!intent) return base::Fail(ErrExecutionTargetIntentMissing);
  // Scope is checked before status and kind, so an intent of another chat is refused as a mismatch
  // even when it is also inactive. Ids are compared exactly here, without the trimming that the
  // check of a resolved target applies.
  if (intent->account_id != account_id || intent->workspace_id != workspace_id ||
      intent->workspace_project_id != workspace_project_id || intent->session_id != session_id ||
      intent->chat_id != chat_id) {
    return base::Fail(ErrExecutionEnvironmentScopeMismatch);
  }
  if (intent->status != kIntentStatusActive) return base::Fail(ErrExecutionTargetIntentMissing);
  if (intent->target_kind == kIntentTargetLocal) {
    // A local intent that names a bridge is refused rather than run on the local runner without
    // it.
    if (!Blank(intent->bridge_id)) return base::Fail(ErrExecutionBridgeUnavailable);
    return IntentTarget{
        .final = true,
        .target = LocalTarget(account_id, workspace_id, workspace_project_id, session_id, chat_id)};
  }
  if (intent->target_kind == kIntentTargetCloudSandbox) {
    // The default value has final = false and an empty target; the caller must not use that target
    // and takes the environment from the intent instead.
    if (!Blank(intent->environment_id)) return IntentTarget{};
    return base::Fail(ErrExecutionEnvironmentNotReady);
  }
  // A kind not handled above is reported like an absent intent, so a new kind needs a branch of
  // its own before turns can use it.
  return base::Fail(ErrExecutionTargetIntentMissing);
}

base::Status validateRunnerDispatchResolvedTarget(const TargetSelector& selector,
                                                  const ExecutionTarget& target) {
  // Checked ahead of the scope, so a target without a runner reads as not ready even when its ids
  // differ too.
  if (Blank(target.runner_id)) return base::Fail(ErrExecutionRunnerNotReady);
  auto same = [](std::string_view a, std::string_view b) {
    return base::TrimSpace(a) == base::TrimSpace(b);
  };
  bool match = same(target.workspace_id, selector.workspace_id) &&
               same(target.workspace_project_id, selector.workspace_project_id) &&
               same(target.account_id, selector.account_id) &&
               same(target.session_id, selector.session_id) &&
               same(target.chat_id, selector.chat_id);
  // A blank environment in the selector means none was chosen, and whatever the resolver picked is
  // accepted. With "env_2" selected, a target in "env_1" is a mismatch.
  if (match && !Blank(selector.environment_id)) {
    match = same(target.environment_id, selector.environment_id);
  }
  if (!match) return base::Fail(ErrExecutionEnvironmentScopeMismatch);
  return base::Ok();
}

TurnDispatchTargets::TurnDispatchTargets(Options options) : options_(std::move(options)) {}

// The refresher tasks use `this`, so they have to end before the members they read are destroyed.
TurnDispatchTargets::~TurnDispatchTargets() { refreshers_.Join(); }

std::chrono::system_clock::time_point TurnDispatchTargets::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Uses the resumer passed in, not the one in the options; a null argument turns off both the
// readiness step and the retry.
base::Result<ExecutionTarget> TurnDispatchTargets::resolveRunnerTarget(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& chat_id, const TurnSessionScope* session, EnvironmentResumer* resumer) {
  ExecutionTargetResolver* resolver = options_.target_resolver.get();
  if (!resolver) {
    return ExecutionTarget{
        .runner_id = std::string(kLocalRunnerID), .workspace_id = workspace_id, .chat_id = chat_id};
  }
  // Comes after the local-mode return, so local turns need no session. From here on a blank
  // project or session would leave the selector too vague to tell one chat's target from
  // another's.
  if (!session || Blank(session->workspace_project_id) || Blank(session->session_id)) {
    return base::Fail(ErrExecutionTargetSelectorIncomplete);
  }
  TargetSelector selector{.account_id = account_id,
                          .workspace_id = workspace_id,
                          .workspace_project_id = session->workspace_project_id,
                          .session_id = session->session_id,
                          .chat_id = chat_id};

  const ExecutionTargetLookups& lookups = options_.target_lookups;
  // Bindings are consulted only when no intent resolver is set. A failing intent lookup ends the
  // call and does not fall back to the binding.
  if (ExecutionTargetIntentResolver* intents = lookups.chat_intents.get()) {
    VM_ASSIGN_OR_RETURN(ExecutionTargetIntent intent,
                        intents->GetExecutionTargetIntentForChat(ctx, account_id, workspace_id,
                                                                 selector.workspace_project_id,
                                                                 selector.session_id, chat_id));
    VM_ASSIGN_OR_RETURN(
        IntentTarget from,
        executionTargetFromIntent(&intent, account_id, workspace_id, selector.workspace_project_id,
                                  selector.environment_id, selector.session_id, chat_id));
    // A local answer leaves before readiness, resolution and validation; no environment has to be
    // woken for it.
    if (from.final) return from.target;
    selector.environment_id = intent.environment_id;
  } else if (ExecutionEnvironmentBindingResolver* bindings = lookups.chat_bindings.get()) {
    auto binding = bindings->GetEnvironmentBindingForChat(
        ctx, account_id, workspace_id, selector.workspace_project_id, selector.session_id, chat_id);
    if (!binding) {
      // Not found means the chat has no environment and runs locally. Other errors are passed on,
      // so that a lookup that merely failed does not move a cloud chat to the local runner.
      if (base::Is(binding.error(), ErrExecutionEnvironmentNotFound)) {
        return LocalTarget(account_id, workspace_id, selector.workspace_project_id,
                           selector.session_id, chat_id);
      }
      return base::Fail(binding.error());
    }
    selector.environment_id = binding->environment_id;
  }

  // Built after the lookups because it copies the environment id they settle; the readiness call
  // and the later resume share it.
  const ResumeEnvironmentRequest resume{.environment_id = selector.environment_id,
                                        .session_id = selector.session_id,
                                        .chat_id = chat_id};
  const bool has_environment = !Blank(selector.environment_id);
  if (resumer && has_environment) {
    VM_RETURN_IF_ERROR(resumer->EnsureEnvironmentReadyForChat(ctx, resume));
  }
  auto resolved = resolver->ResolveTarget(ctx, selector);
  // Retries just for the two not-ready errors, wrapped or not, as a resume can cure those. A scope
  // or lookup error would come back the same, and without an environment id there is nothing to
  // resume.
  if (!resolved && resumer && has_environment &&
      (base::Is(resolved.error(), ErrExecutionEnvironmentNotReady) ||
       base::Is(resolved.error(), ErrExecutionRunnerNotReady))) {
    // One resume and one more try; a failed resume leaves the first answer.
    if (resumer->ResumeEnvironmentForChat(ctx, resume)) {
      resolved = resolver->ResolveTarget(ctx, selector);
    }
  }
  if (!resolved) return base::Fail(resolved.error());
  // Checks the first or the second answer alike against the same selector, so a resolver that
  // returns another session's runner cannot receive this turn.
  VM_RETURN_IF_ERROR(validateRunnerDispatchResolvedTarget(selector, *resolved));
  return *resolved;
}

base::Result<TurnDispatchTargets::Release> TurnDispatchTargets::startRemoteTurnOperationLease(
    const base::Context& ctx, const LeaseTurn* turn, const ExecutionTarget& target) {
  Release noop = [] {};
  EnvironmentOperationLeaseStore* leases = options_.operation_leases.get();
  if (!leases || !turn) return noop;
  // Blank or local targets have no cloud environment to hold. The runner test matters by itself: a
  // local runner is skipped even if its target names an environment.
  if (Blank(target.environment_id) || Blank(target.runner_id) ||
      target.runner_id == kLocalRunnerID) {
    return noop;
  }
  // Ids are trimmed because validation compares them trimmed and so lets surrounding spaces
  // through; the store gets the bare values.
  EnvironmentOperationLeaseRequest request{
      .id = "op_" + base::NewUUIDv4(),
      .account_id = base::Trimmed(target.account_id),
      .workspace_id = base::Trimmed(target.workspace_id),
      .workspace_project_id = base::Trimmed(target.workspace_project_id),
      .environment_id = base::Trimmed(target.environment_id),
      .runner_id = base::Trimmed(target.runner_id),
      .chat_id = base::Trimmed(target.chat_id),
      .turn_id = base::Trimmed(turn->turn_id),
      .source = "turn_dispatch",
      .reason = "remote turn dispatch",
      .lease_ttl = kTurnOperationLeaseTTL,
      .now = now()};
  VM_ASSIGN_OR_RETURN(EnvironmentOperationLease lease,
                      leases->StartEnvironmentOperationLease(ctx, request));
  // The refresher and the release both address the lease by the id the store returned, not by the
  // requested one, so a blank id could be neither extended nor completed.
  if (Blank(lease.id)) {
    return base::Fail(base::Error::New("remote turn operation lease missing id"));
  }

  // The refresher lives apart from the turn's context: a cancelled turn
  // still completes its lease through the release, not by silence.
  auto [refresh_ctx, stop_refresh] = base::Context::WithCancel(base::Context::Background());
  refreshers_.Go("lease-refresh",
                 [this, refresh_ctx, stop_refresh, id = lease.id](std::stop_token st) {
                   // Links the task's stop request to the context the loop waits on; without it,
                   // destroying the owner would wait on a refresher that nobody released. If the
                   // stop came first, the callback fires at once.
                   std::stop_callback on_shutdown(st, stop_refresh);
                   refreshRemoteOperationLeaseUntilDone(refresh_ctx, id);
                 });

  // A once_flag can be neither copied nor moved, while std::function needs a copyable target.
  // Sharing it also makes copies of the release count as one.
  struct Once {
    std::once_flag flag;
  };
  auto once = std::make_shared<Once>();
  auto store = options_.operation_leases;
  log::Logger logger = options_.logger;
  Clock clock = options_.now;
  // Captures copies and a share of the store instead of `this`, so running it touches no member of
  // this object. Concurrent callers block in call_once until the first has finished the completion
  // attempt.
  return Release([once, stop_refresh, store, logger, clock, id = lease.id, turn_id = turn->turn_id,
                  chat_id = target.chat_id] {
    std::call_once(once->flag, [&] {
      // Refreshing is told to stop before the lease is completed, so the loop does not start
      // further ticks for a finished lease.
      stop_refresh();
      auto at = clock ? clock() : std::chrono::system_clock::now();
      base::Status done =
          store->CompleteEnvironmentOperationLease(base::Context::Background(), id, at);
      if (!done) {
        logger.Warn("remote turn operation lease completion failed",
                    {log::String("lease_id", id), log::String("turn_id", turn_id),
                     log::String("chat_id", chat_id), log::Err(done.error())});
      }
    });
  });
}

void TurnDispatchTargets::refreshRemoteOperationLeaseUntilDone(const base::Context& ctx,
                                                               const std::string& lease_id) {
  EnvironmentOperationLeaseStore* leases = options_.operation_leases.get();
  if (!leases || Blank(lease_id)) return;
  std::chrono::nanoseconds period = options_.operation_lease_refresh_every;
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultOperationLeaseRefreshEvery;
  // Waits first, because the start already granted a full lifetime. With the defaults, ticks fall
  // at 120, 240 and so on to 840 s within the first 900 s, which leaves room for several failed
  // refreshes.
  while (!ctx.WaitFor(period)) {
    auto refreshed =
        leases->RefreshEnvironmentOperationLease(ctx, lease_id, now(), kTurnOperationLeaseTTL);
    if (refreshed) continue;
    // A refresh cut short by the release or by shutdown is the normal end and is not logged; other
    // failures are logged and tried again at the next tick.
    if (base::Is(refreshed.error(), base::ErrCanceled) || ctx.Done()) return;
    options_.logger.Warn("remote turn operation lease refresh failed",
                         {log::String("lease_id", lease_id), log::Err(refreshed.error())});
  }
}

std::string TurnDispatchTargets::mintMCPTokenForTurn(const base::Context& ctx,
                                                     const std::string& account_id,
                                                     const std::string& workspace_id,
                                                     const std::string& chat_id, bool agent_turn) {
  const std::string& secret = options_.mcp_token_secret;
  if (secret.empty() || Blank(account_id) || Blank(chat_id)) return "";
  std::chrono::nanoseconds lifetime = kAgentTurnMCPTokenLifetime;
  if (!agent_turn) {
    std::optional<std::chrono::nanoseconds> left;
    // Time left is measured on the context's clock, since the deadline is a point on it; now() may
    // be a clock set in the options and serves just to stamp the token.
    if (auto deadline = ctx.Deadline()) left = *deadline - base::Context::Clock::now();
    lifetime = directTurnMCPTokenLifetime(left);
  }
  auto minted =
      mcptoken::MintWithClaimsAt(secret,
                                 {.account_id = account_id,
                                  .workspace_id = workspace_id,
                                  .chat_id = chat_id,
                                  .audience = std::string(mcptoken::kAudienceVelmoraTools),
                                  .lifetime = lifetime},
                                 now());
  // A second form without workspace and audience, tried only when there is no workspace to name.
  // If minting fails with a real workspace, the turn gets no token rather than one that lacks its
  // workspace claim.
  if (!minted && Blank(workspace_id)) {
    minted = mcptoken::MintAt(secret, account_id, chat_id, lifetime, now());
  }
  if (!minted) {
    options_.logger.Warn("dispatchTurnViaRunner: mint MCP token failed",
                         {log::String("chat_id", chat_id), log::Err(minted.error())});
    return "";
  }
  return *minted;
}

}  // namespace velmora::api
