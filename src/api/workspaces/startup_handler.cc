/*
 * Answers the startup request with the caller's workspaces and recent sessions, plus the id of a
 * workspace for the configured folder if there is one. A request needs an identity first; then the
 * fallback id is settled from a per-account cache, a path lookup or the bootstrap port, and only
 * after that is the startup state read. Where a port supplies listings already authorized they are
 * used as they come; otherwise the store's results pass through the authorizer.
 */
#include "api/workspaces/startup_handler.h"

#include <nlohmann/json.hpp>
#include <set>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/path_rules.h"
#include "base/strings.h"

namespace velmora::api {

// `store` is copied into `store_` rather than moved, because the authorizer is built from the same
// parameter afterwards.
StartupHandler::StartupHandler(std::shared_ptr<api::Store> store, WorkspaceStorePorts ports,
                               std::string fallback_path)
    : store_(store),
      ports_(ports),
      authz_(NewWorkspaceAuthorizer(store)),
      fallback_path_(std::move(fallback_path)) {}

std::shared_ptr<StartupHandler> NewStartupHandler(std::shared_ptr<api::Store> store,
                                                  WorkspaceStorePorts ports,
                                                  std::string fallback_path) {
  return std::make_shared<StartupHandler>(std::move(store), ports, std::move(fallback_path));
}

// `shared_from_this` throws `std::bad_weak_ptr` if the object isn't owned by a `shared_ptr`. The
// captured pointer keeps the handler alive as long as the returned callable exists.
http::Handler StartupHandler::Handler() {
  return
      [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) { self->serve(w, r); };
}

std::string StartupHandler::findExistingFallback(const base::Context& ctx,
                                                 const RequestIdentity& identity) {
  const std::string want = CleanPath(base::Trimmed(fallback_path_));
  base::Result<std::vector<Workspace>> list = std::vector<Workspace>{};
  if (auto* authorized = ports_.authorized_workspaces) {
    list = authorized->ListAuthorizedWorkspaces(ctx, identity.account_id, identity.user_id);
  } else {
    list = store_->ListWorkspaces(ctx);
    if (list) list = authz_->FilterWorkspaces(ctx, *list);
  }
  if (!list) return "";
  // The oldest match, so repeated lookups agree.
  const Workspace* best = nullptr;
  for (const Workspace& ws : *list) {
    for (const WorkspaceProject& p : ws.workspace_projects) {
      if (CleanPath(p.path) != want) continue;
      // A dated workspace beats an undated one, and an earlier date beats a later one. With
      // matches undated, day 5, day 3, `best` moves through all three and ends at day 3; on equal
      // dates or none, the first match stays.
      if (!best ||
          (!ws.created_at.IsZero() &&
           (best->created_at.IsZero() || ws.created_at.instant() < best->created_at.instant()))) {
        best = &ws;
      }
    }
  }
  return best ? best->id : "";
}

std::string StartupHandler::resolveFallbackWorkspace(const base::Context& ctx,
                                                     const RequestIdentity& identity) {
  // Held across lookup and bootstrap, so a concurrent request waits here and then finds the cached
  // id.
  std::lock_guard lock(mu_);
  if (auto it = fallback_ids_.find(identity.account_id); it != fallback_ids_.end()) {
    return it->second;
  }
  if (std::string found = findExistingFallback(ctx, identity); !found.empty()) {
    fallback_ids_[identity.account_id] = found;
    return found;
  }
  auto* bootstrap = ports_.bootstrap;
  // An empty result isn't cached, so the next request tries again.
  if (!bootstrap) return "";
  auto ws = bootstrap->BootstrapWorkspaceForIdentity(
      ctx, &identity, BootstrapWorkspaceRequest{.path = fallback_path_});
  if (!ws) return "";
  fallback_ids_[identity.account_id] = ws->id;
  return ws->id;
}

void StartupHandler::serve(http::ResponseWriter& w, http::Request& r) {
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) return writeError(w, 401, "authentication required");
  std::string fallback_id;
  // Runs before the state is read, so a workspace bootstrapped here already exists by then.
  if (!fallback_path_.empty()) fallback_id = resolveFallbackWorkspace(r.context, *identity);

  base::Result<StartupState> state = base::Fail(base::Error::New("unset"));
  bool filter = false;
  if (auto* authorized = ports_.authorized_startup) {
    state =
        authorized->GetAuthorizedStartupState(r.context, identity->account_id, identity->user_id);
  } else {
    state = store_->GetStartupState(r.context);
    filter = true;
  }
  if (!state) return writeError(w, 500, state.error().message());
  if (filter) {
    std::set<std::string> kept;
    std::erase_if(state->workspaces, [&](const WorkspaceSummary& s) {
      if (!authz_->AuthorizeWorkspace(r.context, s.id)) return true;
      kept.insert(s.id);
      return false;
    });
    // Sessions follow their workspace: if `a` is allowed and `b` refused, `kept` is {a} and
    // sessions of `b` go too. This must come after the workspace pass, which fills `kept`.
    std::erase_if(state->recent_sessions,
                  [&](const SessionSummary& s) { return !kept.contains(s.workspace_id); });
  }
  if (!fallback_id.empty()) state->fallback_workspace_id = fallback_id;
  writeJSON(w, 200, nlohmann::ordered_json(*state));
}

}  // namespace velmora::api
