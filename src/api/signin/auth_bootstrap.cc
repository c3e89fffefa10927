/*
 * Works out where a caller stands with sign-in, answers with one JSON object, and runs the claim
 * of workspaces that belong to no account. Get resolves the bearer token and turns each way of
 * failing into a state and detail; ClaimLocalData takes the identity already put in the request's
 * context and runs the claim. Both then call buildResponse, which reads the inventory, the latest
 * claim checkpoint and the access counts, feeds them to deriveLocalDataClaimState and writes the
 * result as text.
 */
#include "api/signin/auth_bootstrap.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "api/serving/json_writer.h"
#include "api/signin/auth_sign_in_settings.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

// Resolver error texts and what they mean for the client; the first row whose
// needles occur in the lower-cased text wins.

std::string inventoryJSON(const persistence::LocalDatabaseInventorySummary& s) {
  // The counts are spelled out one by one, so a field added to the summary stays out of the answer
  // until it gets a line here. The bootstrap test pins the number of keys at 16.
  JSONObjectText o;
  o.Int("workspace_count", s.workspace_count);
  o.Int("project_count", s.project_count);
  o.Int("thread_count", s.thread_count);
  o.Int("message_count", s.message_count);
  o.Int("usage_log_count", s.usage_log_count);
  o.Int("provider_setup_record_count", s.provider_setup_record_count);
  o.Int("provider_credential_record_count", s.provider_credential_record_count);
  o.Int("local_provider_profile_count", s.local_provider_profile_count);
  o.Int("custom_acp_agent_profile_count", s.custom_acp_agent_profile_count);
  o.Int("active_runtime_row_count", s.active_runtime_row_count);
  o.Int("recoverable_runtime_row_count", s.recoverable_runtime_row_count);
  o.Int("prompt_instruction_config_count", s.prompt_instruction_config_count);
  o.Int("tool_permission_rule_count", s.tool_permission_rule_count);
  o.Int("internal_mcp_mount_count", s.internal_mcp_mount_count);
  o.Int("owned_workspace_count", s.owned_workspace_count);
  o.Int("unowned_workspace_count", s.unowned_workspace_count);
  return o.Take();
}

std::string accessJSON(const AuthBootstrapWorkspaceAccessSummary& a) {
  JSONObjectText o;
  o.Int("total_workspace_count", a.total_workspace_count);
  o.Int("owned_workspace_count", a.owned_workspace_count);
  o.Int("unowned_workspace_count", a.unowned_workspace_count);
  o.Int("accessible_workspace_count", a.accessible_workspace_count);
  o.Int("forbidden_workspace_count", a.forbidden_workspace_count);
  o.Int("claimable_workspace_count", a.claimable_workspace_count);
  o.Int("already_owned_workspace_count", a.already_owned_workspace_count);
  o.Int("foreign_owned_workspace_count", a.foreign_owned_workspace_count);
  return o.Take();
}

// An anonymous caller sees the database as a whole: nothing is its own.
AuthBootstrapWorkspaceAccessSummary anonymousAccess(
    const persistence::LocalDatabaseInventorySummary& s) {
  // With 4 workspaces, 3 owned and 1 of no account, this gives total 4, owned 3, unowned 1,
  // claimable 1 and foreign 3. The counts not named here stay at zero, since accessible, forbidden
  // and already owned mean something only for a known caller.
  return AuthBootstrapWorkspaceAccessSummary{
      .total_workspace_count = s.workspace_count,
      .owned_workspace_count = s.owned_workspace_count,
      .unowned_workspace_count = s.unowned_workspace_count,
      .claimable_workspace_count = s.unowned_workspace_count,
      .foreign_owned_workspace_count = s.owned_workspace_count,
  };
}

ordered_json launchOption(std::string_view provider, std::string_view label, std::string_view type,
                          std::string_view url, std::string_view workos_provider) {
  ordered_json action = {{"type", type}};
  if (!url.empty()) action["url"] = url;
  if (!workos_provider.empty()) action["workos_provider"] = workos_provider;
  return ordered_json{
      {"provider", provider}, {"label", label}, {"enabled", true}, {"action", std::move(action)}};
}

ordered_json launchOptionsFor(bool local_dev, bool authkit) {
  ordered_json options = ordered_json::array();
  if (local_dev) {
    options.push_back(launchOption("local_dev", "Continue as Dev User", "redirect",
                                   "/api/auth/start?provider=local_dev", ""));
  }
  if (authkit) {
    options.push_back(launchOption("authkit", "Sign in or sign up", "authkit", "", "authkit"));
  }
  return options;
}

// Their text, built once: every sign-in page load sends one of the four.
const std::string& launchOptionsText(bool local_dev, bool authkit) {
  // Function-local statics are initialised once even when the first requests arrive together, and
  // the returned reference stays good for the life of the program. The first index is local_dev
  // and the second authkit: kTexts[1][0] holds the development choice alone.
  static const std::string kTexts[2][2] = {{base::DumpJSON(launchOptionsFor(false, false)),
                                            base::DumpJSON(launchOptionsFor(false, true))},
                                           {base::DumpJSON(launchOptionsFor(true, false)),
                                            base::DumpJSON(launchOptionsFor(true, true))}};
  return kTexts[local_dev ? 1 : 0][authkit ? 1 : 0];
}

bool stateIn(std::string_view state, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), state) != set.end();
}

}  // namespace

AuthBootstrapFailure bootstrapAuthFailureForResolveError(const base::Error* err) {
  if (err == nullptr) return {"unauthenticated", ""};
  RequestIdentityFailure f = classifyRequestIdentityFailure(*err);
  return {std::move(f.state), std::move(f.detail)};
}

// The tests run from strongest to weakest: an empty database settles it, then workspaces still
// without an account, then the checkpoint, then the ownership counts. Moving the checkpoint up
// would let an old "claimed" hide a workspace added since.
std::string deriveLocalDataClaimState(const persistence::LocalClaimCheckpoint* checkpoint,
                                      const AuthBootstrapWorkspaceAccessSummary& access,
                                      const persistence::LocalDatabaseInventorySummary& inv,
                                      bool has_identity) {
  // These 11 of the 16 inventory counts decide whether there is anything to claim. Credential
  // records and the two profile counts are not among them, so a database holding nothing else is
  // "none_found".
  const int64_t counts[] = {inv.workspace_count,
                            inv.project_count,
                            inv.thread_count,
                            inv.message_count,
                            inv.usage_log_count,
                            inv.provider_setup_record_count,
                            inv.active_runtime_row_count,
                            inv.recoverable_runtime_row_count,
                            inv.prompt_instruction_config_count,
                            inv.tool_permission_rule_count,
                            inv.internal_mcp_mount_count};
  if (std::all_of(std::begin(counts), std::end(counts), [](int64_t n) { return n <= 0; })) {
    return "none_found";
  }
  std::string_view state = checkpoint ? std::string_view(checkpoint->state) : std::string_view();
  if (access.unowned_workspace_count > 0) {
    // Something is still unclaimed, so an earlier "claimed" no longer holds.
    if (stateIn(state, {"claiming", "blocked_conflict", "failed_recoverable"})) {
      return std::string(state);
    }
    return "needs_claim";
  }
  if (stateIn(state, {"claimed", "claiming", "blocked_conflict", "failed_recoverable"})) {
    return std::string(state);
  }
  // Workspaces of other accounts speak for "claimed" only with a signed-in caller: 2 foreign ones
  // and nothing else give "claimed" with an identity and "needs_claim" without.
  if (access.owned_workspace_count > 0 || access.accessible_workspace_count > 0 ||
      (has_identity && access.foreign_owned_workspace_count > 0)) {
    return "claimed";
  }
  return "needs_claim";
}

AuthSignInAvailability SignInAvailabilityOf(const AuthSessionsHandler& sessions) {
  // The exchange needs the session store as well as the adapter, so provider_exchange implies
  // login_sessions. A client id configured over a store without login sessions leaves both false.
  return {.provider_exchange =
              sessions.provider_adapter != nullptr && sessions.auth_sessions != nullptr,
          .login_sessions = sessions.auth_sessions != nullptr};
}

nlohmann::ordered_json configuredAuthLaunchOptions(const http::Request& r,
                                                   const AuthSignInAvailability& available) {
  // buildResponse repeats this condition to pick the ready-made text, so a change to when a choice
  // is offered belongs in both places.
  return launchOptionsFor(available.login_sessions && localDevSignInAllowed(r),
                          available.provider_exchange);
}

AuthBootstrapHandler::AuthBootstrapHandler(AuthBootstrapStorePorts ports,
                                           std::shared_ptr<RequestIdentityResolver> resolver,
                                           AuthSignInAvailability available, log::Logger logger)
    : ports_(ports),
      resolver_(std::move(resolver)),
      available_(available),
      logger_(std::move(logger)) {}

base::Result<std::string> AuthBootstrapHandler::buildResponse(
    const base::Context& request_ctx, const http::Request& r, const std::string& state,
    const std::string& detail, const RequestIdentity* identity,
    std::string_view claim_state_override) const {
  // A dozen small reads: one read connection and snapshot for all of them
  // (the step of Get when there is one: a step in a step is the outer one).
  std::optional<persistence::ReadStepLease> step;
  if (AuthBootstrapReadStepStore* stepper = ports_.read_step) {
    step.emplace(stepper->AuthBootstrapReadStep(request_ctx));
  }
  // Each read below takes `ctx`. One through `request_ctx` would leave the snapshot when the step
  // was opened here, and would need a second connection while the step holds the first.
  const base::Context& ctx = step ? step->context() : request_ctx;

  persistence::LocalDatabaseInventorySummary inventory;
  if (LocalDatabaseInventorySummaryStore* inv = ports_.inventory) {
    VM_ASSIGN_OR_RETURN(inventory, inv->LocalDatabaseInventorySummary(ctx));
  }

  std::optional<persistence::LocalClaimCheckpoint> checkpoint;
  if (identity != nullptr) {
    if (LatestLocalClaimCheckpointStore* cp = ports_.latest_claim_checkpoint) {
      // Not found, from either layer, is the ordinary case of a caller who has not claimed yet and
      // leaves `checkpoint` empty. Another error ends the response, since the claim state would
      // otherwise be derived as if there were no checkpoint.
      auto latest = cp->LatestLocalClaimCheckpointForIdentity(ctx, identity);
      if (latest) {
        checkpoint = std::move(*latest);
      } else if (!base::Is(latest.error(), persistence::ErrNotFound) &&
                 !base::Is(latest.error(), api::ErrNotFound)) {
        return base::Fail(latest.error());
      }
    }
  }

  AuthBootstrapWorkspaceAccessSummary access;
  if (identity == nullptr) {
    access = anonymousAccess(inventory);
  } else if (AuthBootstrapWorkspaceAccessStore* acc = ports_.workspace_access) {
    VM_ASSIGN_OR_RETURN(
        access, acc->AuthBootstrapWorkspaceAccess(ctx, identity->account_id, identity->user_id));
  }

  // The override serves a claim that has just failed: with a workspace still unowned and no
  // checkpoint, the derivation would answer "needs_claim" and hide the failure.
  std::string claim_state = claim_state_override.empty()
                                ? deriveLocalDataClaimState(checkpoint ? &*checkpoint : nullptr,
                                                            access, inventory, identity != nullptr)
                                : std::string(claim_state_override);

  // Written as text: every page load of a signed-in client asks.
  JSONObjectText out;
  // The identity decides, not `state`: Get leaves `state` empty on success and relies on this.
  out.String("auth_state", identity != nullptr ? std::string_view("authenticated") : state);
  if (!detail.empty()) out.String("auth_state_detail", detail);
  out.String("local_data_claim_state", claim_state);
  out.Raw("local_data_inventory", inventoryJSON(inventory));
  if (identity != nullptr) {
    if (AuthBootstrapPrincipalStore* who = ports_.principal) {
      // A failed principal read only leaves the three keys out.
      if (auto p = who->AuthBootstrapPrincipal(ctx, identity)) {
        JSONObjectText user;
        user.String("id", p->user.id).String("email", p->user.email);
        if (!p->user.display_name.empty()) user.String("display_name", p->user.display_name);
        if (!p->user.avatar_url.empty()) user.String("avatar_url", p->user.avatar_url);
        out.Raw("user", user.Take());
        JSONObjectText account;
        account.String("id", p->account.id)
            .String("name", p->account.name)
            .String("kind", p->account.kind)
            .String("role", p->account.role);
        out.Raw("account", account.Take());
        JSONObjectText installation;
        installation.String("id", p->server_installation.id)
            .String("server_kind", p->server_installation.server_kind)
            .String("display_name", p->server_installation.display_name);
        out.Raw("server_installation", installation.Take());
      }
    }
  }
  out.Raw("auth_launch_options",
          launchOptionsText(available_.login_sessions && localDevSignInAllowed(r),
                            available_.provider_exchange));
  out.Raw("workspace_access", accessJSON(access));
  return out.Take();
}

void AuthBootstrapHandler::Get(http::ResponseWriter& w, http::Request& r) const {
  // The identity's reads and the bootstrap's share one step, so the whole
  // answer comes from one read transaction.
  std::optional<persistence::ReadStepLease> step;
  if (AuthBootstrapReadStepStore* stepper = ports_.read_step) {
    step.emplace(stepper->AuthBootstrapReadStep(r.context));
  }
  const base::Context& ctx = step ? step->context() : r.context;
  std::string state;
  std::string detail;
  // Set in the last branch below and nowhere else, so buildResponse gets a non-null identity only
  // when it has been resolved and validated.
  RequestIdentityPtr identity;
  if (!resolver_) {
    state = "auth_not_configured";
    detail = "auth_not_configured";
  } else if (bearerTokenFromRequest(r).empty()) {
    state = "unauthenticated";
  } else if (auto resolved = resolver_->ResolveRequestIdentity(ctx, r); !resolved) {
    AuthBootstrapFailure f = bootstrapAuthFailureForResolveError(&resolved.error());
    state = std::move(f.state);
    detail = std::move(f.detail);
    logRequestIdentityFailure(logger_, r, "auth_bootstrap", resolved.error());
  } else if (auto valid = api::validateRequestIdentity(resolved->get()); !valid) {
    // An identity that resolved but is incomplete, such as one without a user id, is reported as
    // an expired session and not as a server error.
    state = "session_expired";
    detail = "invalid_identity";
    logRequestIdentityFailure(logger_, r, "auth_bootstrap", valid.error());
  } else {
    // `resolved` was declared in an earlier condition and stays in scope through the rest of the
    // chain. The copied pointer keeps the identity alive while buildResponse works with the raw
    // one.
    identity = *resolved;
  }
  auto resp = buildResponse(ctx, r, state, detail, identity.get());
  step.reset();  // the connection goes back before the answer is written
  if (!resp) return writeError(w, 500, resp.error().message());
  writeJSONText(w, 200, *resp);
}

void AuthBootstrapHandler::ClaimLocalData(http::ResponseWriter& w, http::Request& r) const {
  // Reads the identity that the guard in front of the route put into the context, without asking
  // the resolver. It is checked before the port, so an anonymous caller gets 401 even where the
  // claim is not supported.
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) return writeError(w, 401, "authentication required");
  ClaimLocalDataStore* claimer = ports_.claim;
  if (claimer == nullptr) return writeError(w, 503, "local data claim is unavailable");
  std::string now = base::FormatTimeText(std::chrono::system_clock::now());
  // No read step is open here, unlike in Get: buildResponse opens its own after the claim has
  // returned, so the counts it reports include the workspaces just claimed. A snapshot taken
  // before the claim would still show them unowned.
  auto claimed = claimer->ClaimLocalDataForIdentity(r.context, identity.get(), now);
  if (!claimed) logger_.Warn("local data claim failed", {log::Err(claimed.error())});
  auto resp = buildResponse(r.context, r, "authenticated", "", identity.get(),
                            claimed ? "" : "failed_recoverable");
  // This 500 carries just an "error" text, while a failed claim sends its 500 with the whole
  // bootstrap answer, so a client has to look at the body to tell them apart.
  if (!resp) return writeError(w, 500, resp.error().message());
  writeJSONText(w, claimed ? 200 : 500, *resp);
}

http::Handler AuthBootstrapHandler::GetHandler() const {
  // A copy: the handler stays valid whatever becomes of this object.
  return [self = *this](http::ResponseWriter& w, http::Request& r) { self.Get(w, r); };
}

http::Handler AuthBootstrapHandler::ClaimLocalDataHandler() const {
  // The copy shares the resolver but holds the ports as plain pointers, so it does not keep the
  // store alive.
  return [self = *this](http::ResponseWriter& w, http::Request& r) { self.ClaimLocalData(w, r); };
}

}  // namespace velmora::api
