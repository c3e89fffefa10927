/*
 * Takes a client surface's declaration of the sessions and panels it is interested in, and links
 * the workspace event hub with the worktree watch service. A declaration is authorized, parsed and
 * checked against the store, then recorded in the hub and finally handed to the watch service. In
 * the other direction, watch events are published to the hub under their workspace id, and surface
 * disconnects are forwarded to the watch service. A resolver turns a session id into the worktree
 * path and capabilities to watch.
 */
#include "api/workspaces/surface_declaration.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

// Trimmed, without empty entries and repeats, in order of first occurrence.
std::vector<std::string> normalizedStringSet(const std::vector<std::string>& values) {
  // `seen` takes a copy before `t` is moved into the result. For example, {" a ", "", "a", "b"}
  // gives {"a", "b"}.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string t = base::Trimmed(v);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// Passes disconnects on without owning the service. Once the service is destroyed, `lock()` yields
// null and the notification is dropped; while a call runs, the locked pointer keeps the service
// alive.
class WatchSurfaceObserver : public WorkspaceSurfaceLifecycleObserver {
 public:
  explicit WatchSurfaceObserver(std::weak_ptr<worktreewatch::Service> service)
      : service_(std::move(service)) {}
  void SurfaceDisconnected(const base::Context& ctx, const std::string& workspace_id,
                           const std::string& surface_id) override {
    if (auto s = service_.lock()) s->SurfaceDisconnected(ctx, workspace_id, surface_id);
  }

 private:
  std::weak_ptr<worktreewatch::Service> service_;
};

}  // namespace

// Looks up the session, then its project if it has one, and requires both to belong to the given
// workspace. A mismatch gives the same `ErrNotFound` as a missing store, so callers can't tell
// from the error that the id exists in another workspace.
base::Result<worktreewatch::SessionScope> SessionWatchResolver::ResolveSession(
    const base::Context& ctx, const std::string& workspace_id, const std::string& session_id) {
  if (!store_) return base::Fail(ErrNotFound);
  VM_ASSIGN_OR_RETURN(Session session, store_->GetSession(ctx, session_id));
  const std::string ws = base::Trimmed(workspace_id);
  if (base::Trimmed(session.workspace_id) != ws) return base::Fail(ErrNotFound);
  std::string path = base::Trimmed(session.worktree_path);
  worktreewatch::SessionScope scope{.workspace_id = session.workspace_id, .session_id = session.id};
  const std::string project_id =
      session.workspace_project_id ? base::Trimmed(*session.workspace_project_id) : "";
  if (!project_id.empty()) {
    VM_ASSIGN_OR_RETURN(WorkspaceProject project, store_->GetWorkspaceProject(ctx, project_id));
    if (base::Trimmed(project.workspace_id) != ws) return base::Fail(ErrNotFound);
    // The session's own worktree path wins; the project path only fills in when that is blank.
    // Capabilities are copied from the project in either case, so a session without a project
    // keeps the scope's default flags.
    if (path.empty()) path = base::Trimmed(project.path);
    scope.workspace_project_id = project.id;
    scope.can_git = project.can_git;
    scope.can_files = project.can_files;
  }
  // Having no path is a success with an empty scope, not an error, so callers must check
  // `worktree_path` before using the result.
  if (path.empty()) return worktreewatch::SessionScope{};
  scope.worktree_path = path;
  return scope;
}

// Without a hub the event is dropped and the call still succeeds. With one, a blank workspace id
// or type is refused before publishing, and a hub error is wrapped with context for the caller.
base::Status WorkspaceWatchPublisher::PublishWatchEvent(const base::Context&,
                                                        const worktreewatch::WatchEvent& ev) {
  if (!hub_) return base::Ok();
  const std::string ws = base::Trimmed(ev.workspace_id);
  if (ws.empty()) return base::Fail(ErrWatchEventMissingWorkspaceID);
  if (base::Trimmed(ev.type).empty()) return base::Fail(ErrWatchEventMissingType);
  auto published = hub_->PublishEvent(ws, ev.type, nlohmann::ordered_json(ev));
  if (!published) return base::Fail(base::Wrap(published.error(), "publish workspace watch event"));
  return base::Ok();
}

// The observer holds only a weak reference, so the caller has to keep `service` alive elsewhere
// for disconnects to reach it.
std::shared_ptr<WorkspaceSurfaceLifecycleObserver> NewWatchSurfaceObserver(
    const std::shared_ptr<worktreewatch::Service>& service) {
  return std::make_shared<WatchSurfaceObserver>(service);
}

SurfaceDeclarationHandler::SurfaceDeclarationHandler(
    std::shared_ptr<api::Store> store, std::shared_ptr<WorkspaceAuthorizer> authorizer,
    std::shared_ptr<WorkspaceEventHub> hub, std::shared_ptr<worktreewatch::Service> watch,
    std::optional<log::Logger> logger)
    : store_(std::move(store)),
      authorizer_(std::move(authorizer)),
      hub_(std::move(hub)),
      watch_(std::move(watch)),
      logger_(logger ? *logger : log::Default()) {}

// The callable shares ownership through `self`, so the handler lives at least as long as its
// route.
http::Handler SurfaceDeclarationHandler::Handler(std::shared_ptr<SurfaceDeclarationHandler> self) {
  return [self](http::ResponseWriter& w, http::Request& r) {
    self->HandleWorkspaceSurfaceDeclaration(w, r);
  };
}

void SurfaceDeclarationHandler::HandleWorkspaceSurfaceDeclaration(http::ResponseWriter& w,
                                                                  http::Request& r) {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace_id is required");
  // A true result means the error response has already been written, so the handler must return
  // without writing another.
  if (authorizer_ &&
      writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeWorkspace(r.context, workspace_id),
                                       "workspace not found")) {
    return;
  }
  if (!store_ || !store_->GetWorkspace(r.context, workspace_id)) {
    return writeError(w, 404, "workspace not found");
  }
  auto [actor, actor_ok] = ActorFromContext(r.context);
  if (!actor_ok) return writeError(w, 401, "authentication required");
  const std::string actor_id = actor.user_id;

  WorkspaceSurfaceDeclaration decl;
  auto body = base::ParseJSON(r.body);
  if (!body) return writeError(w, 400, "invalid request body");
  // Valid JSON can still have the wrong shape, such as a number where a string is expected. The
  // conversion throws then, and the client gets the same 400 as for unparsable text.
  try {
    decl = body->get<WorkspaceSurfaceDeclaration>();
  } catch (const nlohmann::json::exception&) {
    return writeError(w, 400, "invalid request body");
  }
  decl.surface_id = base::Trimmed(decl.surface_id);
  if (decl.surface_id.empty()) return writeError(w, 400, "surface_id is required");
  // The actor comes from the authenticated context and replaces whatever the body held, so a
  // client can't declare as another user. A `client_kind` sent in the body is discarded as well.
  decl.actor_id = actor_id;
  decl.client_kind.clear();

  // Every declared session must belong to this workspace before anything is
  // recorded, so a foreign session id cannot be watched through it.
  for (const std::string& session_id : normalizedStringSet(decl.session_ids)) {
    auto session = store_->GetSession(r.context, session_id);
    // A failed lookup and a session of another workspace get the same 404. One such id rejects the
    // whole declaration: with {s1, s2} and s2 foreign, s1 isn't recorded either.
    if (!session || session->workspace_id != workspace_id) {
      logger_.Warn(
          "workspace surface declaration rejected foreign session",
          {log::String("workspace_id", workspace_id), log::String("surface_id", decl.surface_id),
           log::String("session_id", session_id), log::String("actor_id", actor_id)});
      return writeError(w, 404, "session not found");
    }
  }

  if (!hub_) return writeError(w, 500, "failed to record surface declaration");
  auto recorded = hub_->DeclareSurfaceInterest(workspace_id, decl);
  if (!recorded) {
    // Known hub errors map to distinct statuses: 409 when the surface has no live stream or the
    // version is stale, 403 when it is bound to another user, 400 for a missing id. Anything else
    // becomes a generic 500 whose text leaves out the hub's error.
    const base::Error& e = recorded.error();
    if (base::Is(e, ErrWorkspaceSurfaceNotBound)) {
      return writeError(w, 409, "surface is not bound to a live workspace stream");
    }
    if (base::Is(e, ErrWorkspaceSurfaceDeclarationStale)) {
      return writeError(w, 409, "stale declaration version");
    }
    if (base::Is(e, ErrWorkspaceSurfaceActorMismatch)) {
      return writeError(w, 403, "surface is bound to a different user");
    }
    if (base::Is(e, ErrWorkspaceSurfaceIDRequired)) {
      return writeError(w, 400, "surface_id is required");
    }
    return writeError(w, 500, "failed to record surface declaration");
  }

  // Comes after the hub has accepted the declaration, so a stale or unbound one never changes what
  // is watched. The service is optional; without it the hub's record alone is enough for a 200.
  if (watch_) {
    auto s = watch_->DeclareSurface(r.context, workspace_id, decl.surface_id, actor_id, "",
                                    decl.session_ids, decl.panels);
    if (!s) {
      logger_.Error(
          "workspace surface declaration failed to update session watch service",
          {log::String("workspace_id", workspace_id), log::String("surface_id", decl.surface_id),
           log::String("actor_id", actor_id), log::Err(s.error())});
      return writeError(w, 500, "failed to update workspace watch interest");
    }
  }
  // The reply is the hub's recorded result, not an echo of the request body.
  writeJSON(w, 200, nlohmann::ordered_json(*recorded));
}

}  // namespace velmora::api
