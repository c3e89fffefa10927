/*
 * Answers the workspace routes by checking the caller, calling the store or one of the optional
 * ports, and writing JSON or an error. Methods that act on one workspace go through start first,
 * which reads the id, authorizes the caller and writes any refusal itself; list narrows its result
 * to the caller instead, and bootstrap requires an identity. An environment provider changes where
 * project facts come from: stored rows are read and then corrected by probes in refreshProjects,
 * and new projects are found through a discovery plan. The throttle is the state that requests
 * share, and touch uses it to limit writes.
 */
#include "api/workspaces/workspace_handler.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/store/project_discovery.h"
#include "api/store/request_decoding.h"
#include "api/store/workspace_bootstrap_plan.h"
#include "api/workspaces/discover_handler.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

namespace rp = runnerproto;

// Default span in which repeated touches of one workspace lead to a single write.
constexpr auto kTouchWindow = std::chrono::minutes(5);
// The touch write does not run on the request's context, so it needs a limit of its own.
constexpr auto kTouchWriteTimeout = std::chrono::seconds(5);

// An older time sorts after a newer one; the zero time is the oldest.
bool newerAccess(const Workspace& a, const Workspace& b) {
  // This test has to come first. With two zero times it returns false in both directions, which
  // makes them equal; with the tests swapped, each would sort before the other, and the sort
  // requires a strict ordering.
  if (a.last_accessed_at.IsZero()) return false;
  if (b.last_accessed_at.IsZero()) return true;
  return a.last_accessed_at.instant() > b.last_accessed_at.instant();
}

// Only text is folded here, so the caller must pass a needle that is already lowercase. Folding
// covers ASCII letters alone; other characters must match exactly.
bool containsFolded(const std::string& text, const std::string& folded_needle) {
  return base::ToLowerASCII(text).find(folded_needle) != std::string::npos;
}

bool matchesQuery(const Workspace& ws, const std::string& folded) {
  if (containsFolded(ws.name, folded)) return true;
  return std::ranges::any_of(ws.workspace_projects, [&](const WorkspaceProject& p) {
    return containsFolded(p.name, folded) || containsFolded(p.path, folded);
  });
}

nlohmann::ordered_json workspacesJSON(const std::vector<Workspace>& list) {
  // Starting from an explicit array makes an empty list serialize as [], where a default JSON
  // value would give null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Workspace& ws : list) out.push_back(nlohmann::ordered_json(ws));
  return out;
}

}  // namespace

WorkspaceAccessThrottle::WorkspaceAccessThrottle(std::chrono::nanoseconds window, Clock now)
    : window_(window),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

// The window runs from the last allowed call, because a refused call leaves the stored time alone.
// With a window of five minutes, a call at minute 0 passes, one at minute 4 is refused, and one at
// minute 5 passes again. The lookup and the update share one lock, so of two simultaneous calls
// for an id only one gets through.
bool WorkspaceAccessThrottle::allow(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = seen_.find(id);
  if (it != seen_.end() && now - it->second < window_) return false;
  seen_[id] = now;
  return true;
}

// Turns path errors from planning or bootstrapping into client errors and the rest into 500.
// ErrNotFound has no case here, so a caller that can get it must handle it first, as attach does.
void writeBootstrapError(http::ResponseWriter& w, const base::Error& e) {
  if (base::Is(e, ErrPathRequired)) return writeError(w, 400, "path is required");
  if (base::Is(e, ErrWorkspacePathNotExist)) return writeError(w, 404, "path does not exist");
  if (base::Is(e, ErrWorkspacePathNotDirectory)) {
    return writeError(w, 400, "path must be a directory");
  }
  if (base::Is(e, ErrWorkspacePathInvalid)) return writeError(w, 400, e.message());
  writeError(w, 500, e.message());
}

// The store is copied and not moved because the authorizer is built from the same deps.store. A
// throttle passed in may be shared with other holders; otherwise this handler gets one of its own.
WorkspaceHandler::WorkspaceHandler(WorkspaceHandlerDeps deps)
    : store_(deps.store),
      ports_(deps.ports),
      authz_(NewWorkspaceAuthorizer(deps.store)),
      throttle_(deps.throttle ? std::move(deps.throttle)
                              : std::make_shared<WorkspaceAccessThrottle>(kTouchWindow)),
      provider_(std::move(deps.environment_provider)),
      logger_(std::move(deps.logger)),
      background_(std::move(deps.background)),
      source_github_(std::move(deps.source_github)) {}

// The handler must be owned by a shared_ptr, since Handlers calls shared_from_this, which throws
// for an object without such an owner.
std::shared_ptr<WorkspaceHandler> NewWorkspaceHandler(WorkspaceHandlerDeps deps) {
  return std::make_shared<WorkspaceHandler>(std::move(deps));
}

std::map<std::string, http::Handler> WorkspaceHandler::Handlers() {
  // Each returned handler holds its own copy of self, so the routes keep this object alive. The
  // parameter is auto because const methods such as list and non-const ones such as touch have
  // different pointer types.
  auto bind = [self = shared_from_this()](auto method) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& r) { ((*self).*method)(w, r); };
  };
  return {
      {"ListWorkspaces", bind(&WorkspaceHandler::list)},
      {"GetWorkspace", bind(&WorkspaceHandler::get)},
      {"BootstrapWorkspace", bind(&WorkspaceHandler::bootstrap)},
      {"AttachWorkspaceProjects", bind(&WorkspaceHandler::attach)},
      {"UpdateWorktreePolicy", bind(&WorkspaceHandler::updatePolicy)},
      {"GetLastSession", bind(&WorkspaceHandler::lastSession)},
      {"TouchWorkspace", bind(&WorkspaceHandler::touch)},
      {"DeleteWorkspace", bind(&WorkspaceHandler::remove)},
      {"ListProjectSources", bind(&WorkspaceHandler::listProjectSources)},
      {"CreateProjectSource", bind(&WorkspaceHandler::createProjectSource)},
      {"GetActiveWorkspaceProjectSourceBinding",
       bind(&WorkspaceHandler::getActiveWorkspaceProjectSourceBinding)},
      {"BindWorkspaceProjectSource", bind(&WorkspaceHandler::bindWorkspaceProjectSource)},
      {"UnbindWorkspaceProjectSource", bind(&WorkspaceHandler::unbindWorkspaceProjectSource)},
  };
}

// Replaces stored project facts with what the provider sees now, one probe per project in turn.
// The result stays in ws and is not written to the store. Without a provider ws is left as it was.
void WorkspaceHandler::refreshProjects(const base::Context& ctx, Workspace& ws) const {
  if (!provider_) return;
  for (WorkspaceProject& p : ws.workspace_projects) {
    execprovider::ExecutionTarget target{
        .runner_id = "local", .workspace_id = ws.id, .workspace_project_id = p.id};
    rp::ProjectProbeRequest req;
    req.scope.workspace_id = ws.id;
    req.scope.workspace_project_id = p.id;
    req.project.workspace_project_id = p.id;
    req.project.workdir_hint = p.path;
    req.project.path_mode = "project_root";
    auto reply = provider_->ProbeProject(ctx, target, req);
    if (!reply || !reply->operation_result.ok) {
      // A failed call and a reply that is not ok are treated alike: the project is marked as
      // absent and the loop goes on, so one bad project does not fail the request. The can_ flags
      // and the kind keep their stored values.
      p.path_exists = false;
      continue;
    }
    const rp::ProjectInfo& info = reply->project;
    p.path_exists = true;
    p.can_files = info.can_files;
    p.can_git = info.can_git;
    p.can_worktrees = info.can_worktrees;
    p.can_terminal = info.can_terminal;
    if (info.is_repo) {
      p.kind = "git_repo";
      std::string root = base::Trimmed(info.repo_root);
      // A repository reported with a blank root keeps the root already stored, whereas a plain
      // folder has its root cleared below, so that no root remains from a time when it was a
      // repository.
      if (!root.empty()) p.repo_root_path = root;
    } else {
      p.kind = "folder";
      p.repo_root_path.reset();
    }
  }
}

// False means that the answer has already been written, so the caller must return without touching
// w again.
bool WorkspaceHandler::start(http::ResponseWriter& w, http::Request& r, std::string& id) const {
  id = r.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, "workspace id is required");
    return false;
  }
  return !writeWorkspaceAuthorizationError(w, authz_->AuthorizeWorkspace(r.context, id),
                                           "workspace not found");
}

void WorkspaceHandler::list(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  base::Result<std::vector<Workspace>> found = std::vector<Workspace>{};
  // Narrows an unrestricted listing to what the caller may see. An error passes through unchanged,
  // to be answered once below. The listings that take account and user ids do not go through it.
  auto filtered = [&](base::Result<std::vector<Workspace>> all) {
    if (!all) return all;
    return authz_->FilterWorkspaces(r.context, *all);
  };
  if (provider_) {
    auto* authorized = ports_.authorized_workspaces_stored;
    auto* stored = ports_.workspace_stored;
    if (identity && authorized) {
      found = authorized->ListAuthorizedWorkspacesStoredProjection(r.context, identity->account_id,
                                                                   identity->user_id);
    } else if (stored) {
      found = filtered(stored->ListWorkspacesStoredProjection(r.context));
    } else {
      found = filtered(store_->ListWorkspaces(r.context));
    }
    if (found) {
      // Probing comes after the narrowing, so no probes are spent on workspaces the caller will
      // not see.
      for (Workspace& ws : *found) refreshProjects(r.context, ws);
    }
  } else {
    auto* authorized = ports_.authorized_workspaces;
    if (identity && authorized) {
      found =
          authorized->ListAuthorizedWorkspaces(r.context, identity->account_id, identity->user_id);
    } else {
      found = filtered(store_->ListWorkspaces(r.context));
    }
  }
  if (!found) return writeError(w, 500, found.error().message());
  std::vector<Workspace> list = std::move(*found);
  // A blank query means no filter. Otherwise the query is trimmed and folded once for the whole
  // list: " API " becomes "api" and matches a project path such as "/srv/My-Api".
  if (std::string q = base::Trimmed(r.Query("q")); !q.empty()) {
    const std::string folded = base::ToLowerASCII(q);
    std::erase_if(list, [&](const Workspace& ws) { return !matchesQuery(ws, folded); });
  }
  std::ranges::sort(list, newerAccess);
  writeJSON(w, 200, workspacesJSON(list));
}

void WorkspaceHandler::get(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  base::Result<Workspace> ws = base::Fail(base::Error::New("unset"));
  auto* stored = ports_.workspace_stored;
  // Probing needs both the provider and the stored projection. With a provider but no such port,
  // the store's own answer is returned without a refresh.
  if (provider_ && stored) {
    ws = stored->GetWorkspaceStoredProjection(r.context, id);
    if (ws) refreshProjects(r.context, *ws);
  } else {
    ws = store_->GetWorkspace(r.context, id);
  }
  if (!ws) {
    if (base::Is(ws.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, ws.error().message());
  }
  writeJSON(w, 200, nlohmann::ordered_json(*ws));
}

void WorkspaceHandler::bootstrap(http::ResponseWriter& w, http::Request& r) const {
  auto req = DecodeBootstrapWorkspaceRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) return writeError(w, 401, "authentication required");
  // The server resolves no relative or "~/" path (its working directory and
  // home are not the caller's): say so rather than answer that it is missing.
  if (const std::string path = base::Trimmed(req->path); !path.empty() && path[0] != '/') {
    // Only a path with text in it is refused here: "~/src" is, while " /srv/app" passes after
    // trimming. A blank path goes on to the later steps, whose ErrPathRequired has its own
    // message.
    return writeError(w, 400, "path must be absolute");
  }
  auto* direct = ports_.bootstrap;
  // This port is required even when a provider is set, although that branch then saves through the
  // plan port.
  if (!direct) return writeError(w, 500, "account-owned workspace bootstrap unavailable");
  base::Result<Workspace> ws = base::Fail(base::Error::New("unset"));
  if (provider_) {
    auto* planned = ports_.bootstrap_plan;
    if (!planned) return writeError(w, 500, "account-owned workspace bootstrap plan unavailable");
    // With a provider the work is split in two: discovery builds a plan through the provider, then
    // the port stores that plan. A path error therefore shows up before anything is stored.
    ProviderWorkspaceDiscovery discovery(provider_);
    auto plan = buildWorkspaceBootstrapPlanWithDiscoveryService(
        r.context, &discovery, req->path, req->origin_path, req->name, req->selected_paths);
    if (!plan) return writeBootstrapError(w, plan.error());
    ws = planned->BootstrapWorkspacePlanForIdentity(r.context, &*plan, identity.get(), *req);
  } else {
    ws = direct->BootstrapWorkspaceForIdentity(r.context, identity.get(), *req);
  }
  if (!ws) return writeBootstrapError(w, ws.error());
  writeJSON(w, 200, nlohmann::ordered_json(*ws));
}

void WorkspaceHandler::attach(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  auto req = DecodeAttachWorkspaceProjectsRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  base::Result<AttachWorkspaceProjectsResponse> out = base::Fail(base::Error::New("unset"));
  if (provider_) {
    auto* planned = ports_.attach_plan;
    if (!planned) return writeError(w, 500, "workspace attach plan unavailable");
    ProviderWorkspaceDiscovery discovery(provider_);
    // The name is empty because the workspace already exists and only projects are being added.
    auto plan = buildWorkspaceBootstrapPlanWithDiscoveryService(
        r.context, &discovery, req->path, req->origin_path, "", req->selected_paths);
    if (!plan) return writeBootstrapError(w, plan.error());
    out = planned->AttachWorkspaceProjectsPlan(r.context, id, &*plan);
    // The probes address projects by workspace id, so a reply without one is sent as it is.
    if (out && !out->workspace.id.empty()) refreshProjects(r.context, out->workspace);
  } else {
    out = store_->AttachWorkspaceProjects(r.context, id, *req);
  }
  if (!out) {
    // Tested before the shared mapping, which would turn an unknown workspace into a 500.
    if (base::Is(out.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeBootstrapError(w, out.error());
  }
  writeJSON(w, 200, nlohmann::ordered_json(*out));
}

void WorkspaceHandler::updatePolicy(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  auto parsed = base::ParseJSON(r.body);
  if (!parsed || !parsed->is_object()) return writeError(w, 400, "invalid request body");
  const nlohmann::json& body = *parsed;
  std::string value;
  // A missing or null member leaves value empty, which then fails the check of allowed words and
  // gets the message that lists them. Another type, such as a number, is reported as an invalid
  // body.
  if (auto it = body.find("worktree_policy_override"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return writeError(w, 400, "invalid request body");
    value = it->get<std::string>();
  }
  const std::string trimmed = base::Trimmed(value);
  if (trimmed != "inherit" && trimmed != "enabled" && trimmed != "disabled") {
    return writeError(w, 400,
                      "worktree_policy_override must be one of [inherit, enabled, disabled]");
  }
  auto ws = store_->UpdateWorkspaceWorktreePolicyOverride(r.context, id, value);
  if (!ws) {
    if (base::Is(ws.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, ws.error().message());
  }
  writeJSON(w, 200, nlohmann::ordered_json(*ws));
}

void WorkspaceHandler::lastSession(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  auto s = store_->GetLastSession(r.context, id);
  if (!s) {
    // The workspace itself has already passed start, so not found here is reported as a workspace
    // without sessions.
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "no sessions found");
    return writeError(w, 500, s.error().message());
  }
  writeJSON(w, 200, nlohmann::ordered_json(*s));
}

void WorkspaceHandler::touch(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!start(w, r, id)) return;
  // The answer is settled before the throttle and the write, so a client sees 204 whether the time
  // was saved, skipped or failed to save.
  w.WriteHeader(204);
  if (!throttle_->allow(id)) return;
  // The write outlives the answer on a context of its own; shutdown joins it.
  auto write = [store = store_, logger = logger_, id](std::stop_token) {
    // The closure holds copies of the store, the logger and the id, and uses neither this object
    // nor the request, so it can run after both are gone. A failure is only logged, as nobody is
    // left to tell.
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), kTouchWriteTimeout);
    if (auto s = store->TouchWorkspaceLastAccessed(ctx, id); !s) {
      logger.Warn("touch workspace last accessed failed",
                  {log::String("workspace_id", id), log::String("error", s.error().message())});
    }
    cancel();
  };
  if (background_) {
    background_->Go("ws-touch", std::move(write));
  } else {
    // Without a background runner the write happens here, and the handler may take up to
    // kTouchWriteTimeout longer to return.
    write(std::stop_token{});
  }
}

void WorkspaceHandler::remove(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  if (auto s = store_->DeleteWorkspace(r.context, id); !s) {
    // Covers a workspace that disappears between the authorization in start and the delete.
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, s.error().message());
  }
  w.WriteHeader(204);
}

}  // namespace velmora::api
