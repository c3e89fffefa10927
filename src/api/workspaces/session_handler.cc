/*
 * Serves the session endpoints: create, list, read, soft-delete and worktree cleanup. Git work
 * takes one of two ways, chosen by whether an environment provider was given: through the provider
 * under a capability lease, or by running git locally. Create authorises the caller, checks policy
 * and git backing, makes the worktree and then stores the session, taking the worktree away again
 * if storing fails. Sessions pass through hydrateSessionsSidebarMetadata before they are sent,
 * since it fills in fields worked out at read time. Refusals must stay ahead of provisioning, or
 * they would leave a worktree on disk.
 */
#include "api/workspaces/session_handler.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/store/path_rules.h"
#include "api/store/shared_rules.h"
#include "base/json.h"
#include "base/strings.h"
#include "execprovider/operation_result.h"

namespace velmora::api {

namespace {

namespace rp = runnerproto;

// Bounds how often provisioning through the provider takes a new number after a sequence conflict.
constexpr int kProvisionAttempts = 5;
const char* const kBranchPrefix = "velmora/worktrees/";
// Also names a session the client left unnamed: sequence 12 gives "worktree-session-12".
const char* const kNamePrefix = "worktree-session-";
const char* const kNotGitBacked = "worktree session creation requires a git-backed project";

// A member the client leaves out keeps its default, so later code cannot tell a missing text from
// an empty one.
struct CreateSessionRequest {
  std::string workspace_id, workspace_project_id, worktree_path, worktree_baseline, name;
  bool create_worktree = false;
};

// A JSON object whose known members have the right types.
std::optional<CreateSessionRequest> decodeCreate(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  CreateSessionRequest out;
  // Absent or null leaves into untouched and counts as success; only another type fails, so a
  // number for name refuses the whole body. Keys not asked for here are ignored.
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("workspace_id", out.workspace_id) ||
      !text("workspace_project_id", out.workspace_project_id) ||
      !text("worktree_path", out.worktree_path) ||
      !text("worktree_baseline", out.worktree_baseline) || !text("name", out.name)) {
    return std::nullopt;
  }
  // Only a JSON boolean will do; the string "true" and the number 1 refuse the body.
  if (auto it = j.find("create_worktree"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.create_worktree = it->get<bool>();
  }
  return out;
}

// Gives the directory git is run for: the repository root if one is recorded and not blank,
// otherwise the project's own path. The result can be empty, and callers treat that as not
// git-backed.
std::string workspaceProjectRepoPath(const WorkspaceProject& p) {
  if (p.repo_root_path) {
    if (std::string root = base::Trimmed(*p.repo_root_path); !root.empty()) return root;
  }
  return base::Trimmed(p.path);
}

// A path counts as a linked worktree only if it differs from the project's path once both have
// gone through CleanPath. Another spelling of the project's own directory can therefore still give
// a default session.
std::string workspaceProjectSessionKind(const WorkspaceProject& p, const std::string& path,
                                        bool create) {
  if (create) return "linked_worktree";
  std::string t = base::Trimmed(path);
  if (!t.empty() && CleanPath(t) != CleanPath(base::Trimmed(p.path))) return "linked_worktree";
  return "default";
}

// Returns a copy, so the result does not depend on ws staying alive. The wanted id is trimmed
// here; the stored ids are compared as they are.
std::optional<WorkspaceProject> workspaceProjectByID(const Workspace& ws, const std::string& id) {
  const std::string want = base::Trimmed(id);
  for (const WorkspaceProject& p : ws.workspace_projects) {
    if (p.id == want) return p;
  }
  return std::nullopt;
}

// Accepts just the listed spellings, so "yes", "on" and "tRUE" give nullopt, which the list
// endpoint answers with 400.
std::optional<bool> parseStrictBool(const std::string& v) {
  static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(v)) return true;
  if (no.contains(v)) return false;
  return std::nullopt;
}

// Lower-cases the text and folds each run of whitespace into one space, with none at the ends: "
// Linked   Worktree " gives "linked worktree".
std::string collapsedLower(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    // isspace and tolower are undefined for negative char values, hence the casts for bytes above
    // 127.
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // A space is written only once a following character arrives and something stands before it,
    // which is what drops leading and trailing blanks.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

nlohmann::ordered_json sessionJSON(const Session& s) { return nlohmann::ordered_json(s); }

}  // namespace

// Recognises a uniqueness failure by its message, in two wordings, so it works only while the
// store passes the SQLite text through unchanged. Create uses it to tell a lost race from other
// failures.
bool isUniqueViolation(const base::Error& e) {
  const std::string& m = e.message();
  return m.find("UNIQUE constraint failed") != std::string::npos ||
         m.find("constraint failed: UNIQUE") != std::string::npos;
}

// True for placeholder names that do not tell one worktree from another, whatever their case or
// spacing, so the display name can fall back to something more telling.
bool isGenericLinkedSessionName(std::string_view name) {
  const std::string n = collapsedLower(name);
  return n == "worktree" || n == "linked worktree" || n == "worktree session";
}

// For a linked worktree the branch comes first, then a name that is not generic, then the last
// part of the path, then "Worktree". With no branch, the name "Worktree Session" and the path
// "/w/fix-7", the result is "fix-7".
std::string resolveSessionDisplayName(const Session& s) {
  const std::string name = base::Trimmed(s.name);
  if (s.session_kind != "linked_worktree") return name.empty() ? "Main session" : name;
  if (std::string b = base::Trimmed(s.worktree_branch); !b.empty()) return b;
  if (!name.empty() && !isGenericLinkedSessionName(name)) return name;
  if (std::string p = base::Trimmed(s.worktree_path); !p.empty()) {
    std::string last = std::filesystem::path(p).filename().string();
    // filename() is empty when the path ends in a slash, so "/w/fix-7/" needs the step to its
    // parent path to give "fix-7". For "/" both tries are empty and the fallback is used.
    if (last.empty()) last = std::filesystem::path(p).parent_path().filename().string();
    if (!last.empty() && last != "." && last != "/") return last;
  }
  return "Worktree";
}

// leases_ is built from authz_. Members initialise in the order the class declares them, not in
// the order written here, so authz_ has to be declared before leases_.
SessionHandler::SessionHandler(std::shared_ptr<api::Store> store, WorkspaceStorePorts ports,
                               log::Logger logger,
                               std::shared_ptr<execprovider::EnvironmentProvider> provider)
    : store_(store),
      ports_(ports),
      authz_(NewWorkspaceAuthorizer(store)),
      leases_(std::make_shared<RunnerCapabilityLeaseService>(authz_, store, ports.project_stored)),
      provider_(std::move(provider)),
      logger_(std::move(logger)) {}

std::shared_ptr<SessionHandler> NewSessionHandler(
    std::shared_ptr<api::Store> store, WorkspaceStorePorts ports, log::Logger logger,
    std::shared_ptr<execprovider::EnvironmentProvider> provider) {
  return std::make_shared<SessionHandler>(std::move(store), ports, std::move(logger),
                                          std::move(provider));
}

// Each returned handler holds a shared_ptr to this object, so the routes stay valid after the
// caller drops its own pointer. shared_from_this throws unless a shared_ptr already owns the
// object, so create it through NewSessionHandler.
std::map<std::string, http::Handler> SessionHandler::Handlers() {
  auto bind = [self = shared_from_this()](auto method) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& r) { ((*self).*method)(w, r); };
  };
  return {
      {"CreateSession", bind(&SessionHandler::create)},
      {"ListSessions", bind(&SessionHandler::list)},
      {"GetSession", bind(&SessionHandler::get)},
      {"DeleteSession", bind(&SessionHandler::remove)},
      {"CleanupSessionWorktree", bind(&SessionHandler::cleanup)},
  };
}

// Issues a lease for worktree work alone, limited to one scope. Callers ask for a new one before
// each create or remove call to the provider, with a reason that names the operation.
base::Result<rp::CapabilityLease> SessionHandler::lease(const base::Context& ctx,
                                                        const rp::ExecutionScope& scope,
                                                        const std::string& reason) const {
  return leases_->Issue(ctx,
                        RunnerCapabilityLeaseRequest{
                            .scope = scope, .capabilities = {"git.worktree"}, .reason = reason});
}

// With a provider the stored projection is used if the store offers that port. In the other cases
// this is the ordinary workspace read.
base::Result<Workspace> SessionHandler::getWorkspaceProjection(const base::Context& ctx,
                                                               const std::string& id) const {
  if (provider_) {
    if (auto* stored = ports_.workspace_stored) {
      return stored->GetWorkspaceStoredProjection(ctx, id);
    }
  }
  return store_->GetWorkspace(ctx, id);
}

// Confirms that worktrees can be made for the project. With a provider its probe must succeed and
// report can_worktrees; locally the stored flag, the directory and git itself must all agree.
// Create turns each failure into the same 409, so the specific error returned here is not sent to
// the client.
base::Status SessionHandler::validateWorktreeCapableProject(const base::Context& ctx,
                                                            const Workspace& ws,
                                                            const WorkspaceProject& project,
                                                            const std::string& repo) const {
  const base::Error refused = base::Error::New(kNotGitBacked);
  if (repo.empty()) return base::Fail(refused);
  if (provider_) {
    if (ws.id.empty()) return base::Fail(base::Error::New("workspace is required"));
    rp::ProjectProbeRequest req;
    req.scope.workspace_id = ws.id;
    req.scope.workspace_project_id = project.id;
    req.project = {
        .workspace_project_id = project.id, .workdir_hint = repo, .path_mode = "project_root"};
    auto reply = provider_->ProbeProject(
        ctx, {.runner_id = "local", .workspace_id = ws.id, .workspace_project_id = project.id},
        req);
    if (!reply) return base::Fail(reply.error());
    if (!reply->operation_result.ok || !reply->project.can_worktrees) return base::Fail(refused);
    return {};
  }
  if (!project.can_worktrees || !workspacePathExists(repo)) return base::Fail(refused);
  auto [gctx, cancel] = withGitTimeout(ctx);
  // git prints "false" and still succeeds inside a .git directory or a bare repository, so the
  // output must be compared and success alone is not enough. The comparison relies on the output
  // coming back without its newline.
  auto inside = runGitCommand(gctx, repo, {"rev-parse", "--is-inside-work-tree"});
  // Ends the timeout before the result is looked at, so neither return below can skip it.
  cancel();
  if (!inside || *inside != "true") return base::Fail(refused);
  return {};
}

// Reserves a sequence number, asks the provider for a worktree with it, and takes another number
// if the runner reports a conflict. ws is changed on the way: its counter follows each
// reservation, so a retry starts from the number just used.
base::Result<WorktreeProvisionResult> SessionHandler::provisionNextWorktreeViaRunner(
    const base::Context& ctx, Workspace& ws, const WorkspaceProject& project,
    const std::string& repo, const std::string& baseline) const {
  if (ws.id.empty()) {
    return base::Fail(base::Error::New("workspace is required for worktree provisioning"));
  }
  if (project.id.empty()) {
    return base::Fail(base::Error::New("workspace project is required for worktree provisioning"));
  }
  if (base::Trimmed(repo).empty()) {
    return base::Fail(
        base::Error::New("worktree root path requires an explicit workspace project"));
  }
  const execprovider::ExecutionTarget target{
      .runner_id = "local", .workspace_id = ws.id, .workspace_project_id = project.id};
  for (int attempt = 0; attempt < kProvisionAttempts; ++attempt) {
    // Read again on each attempt so that numbers claimed in the meantime are seen. Inactive
    // worktrees are included, since their numbers count as claimed too.
    VM_ASSIGN_OR_RETURN(std::vector<Session> sessions,
                        store_->ListSessions(ctx, ws.id, {.list_inactive_worktrees = true}));
    VM_ASSIGN_OR_RETURN(int64_t claimed, highestClaimedWorktreeSequence(ctx, "", sessions));
    // Sessions and the workspace counter can disagree, so the larger one is the floor: with 7
    // claimed by sessions and a counter of 5, the reservation is made with floor 7.
    const int64_t floor = std::max(claimed, ws.last_worktree_sequence);
    // Reserving comes before creating, so that parallel requests do not work with the same number.
    // Nothing here hands a number back after a failure, so gaps in the sequence are normal.
    VM_ASSIGN_OR_RETURN(int64_t n, store_->ReserveNextWorktreeSequence(ctx, ws.id, floor));
    ws.last_worktree_sequence = n;
    const rp::ExecutionScope scope = execprovider::RunnerCapabilityScopeForTarget(target);
    VM_ASSIGN_OR_RETURN(rp::CapabilityLease granted, lease(ctx, scope, "git_worktree_create"));
    rp::GitWorktreeCreateRequest req;
    req.scope = scope;
    req.project = {
        .workspace_project_id = project.id, .workdir_hint = repo, .path_mode = "project_root"};
    req.lease = granted;
    req.sequence = n;
    req.baseline = baseline;
    req.branch_prefix = kBranchPrefix;
    req.name_prefix = kNamePrefix;
    req.setup = {.copy_worktree_includes = true, .run_worktree_setup = true};
    VM_ASSIGN_OR_RETURN(rp::GitWorktreeCreateResponse reply,
                        provider_->CreateWorktree(ctx, target, req));
    if (reply.operation_result.ok) {
      // The values come from the runner's reply and not from the request, so the session records
      // the worktree as the runner reports it.
      return WorktreeProvisionResult{.sequence = reply.sequence,
                                     .worktree_path = reply.worktree_path,
                                     .branch_name = reply.branch_name,
                                     .baseline = NormalizeWorktreeBaseline(reply.baseline)};
    }
    // Only a conflict over the number can be cured by another number; other failures end the loop
    // at once.
    if (reply.operation_result.error_code == "sequence_conflict") continue;
    return base::Fail(execprovider::operationResultError(reply.operation_result));
  }
  // Reached only when every attempt ended in a sequence conflict.
  return base::Fail(ErrWorktreeSequenceConflict);
}

// Takes back a worktree whose session could not be stored. It is best effort: a failure is logged
// and not returned, so the client hears about the store's error and not about this one.
void SessionHandler::removeOrphanWorktree(const base::Context& ctx, const Workspace& ws,
                                          const WorkspaceProject& project, const std::string& repo,
                                          const WorktreeProvisionResult& made) const {
  std::string failure;
  if (provider_) {
    const execprovider::ExecutionTarget target{
        .runner_id = "local", .workspace_id = ws.id, .workspace_project_id = project.id};
    const rp::ExecutionScope scope = execprovider::RunnerCapabilityScopeForTarget(target);
    // The lease used for creating is not reused; removal asks for its own, and without one nothing
    // is sent to the provider.
    auto granted = lease(ctx, scope, "git_worktree_remove");
    if (!granted) {
      failure = granted.error().message();
    } else {
      rp::GitWorktreeRemoveRequest req;
      req.scope = scope;
      req.project = {
          .workspace_project_id = project.id, .workdir_hint = repo, .path_mode = "project_root"};
      req.lease = *granted;
      req.worktree_path = made.worktree_path;
      req.branch_name = made.branch_name;
      // The branch was made for this request alone, so it goes with the worktree; cleanup leaves
      // that choice to the client.
      req.remove_branch = true;
      auto reply = provider_->RemoveWorktree(ctx, target, req);
      if (!reply) {
        failure = reply.error().message();
      } else if (!reply->operation_result.ok) {
        failure = execprovider::operationResultError(reply->operation_result).message();
      }
    }
  } else {
    auto [gctx, cancel] = withGitTimeout(ctx);
    const std::string path =
        std::filesystem::absolute(made.worktree_path).lexically_normal().string();
    // git refuses to remove a worktree with modified or untracked files unless --force is given.
    // The branch is deleted only after this succeeds, because git will not delete one that is
    // checked out in a worktree.
    if (auto r = runGitCommand(gctx, repo, {"worktree", "remove", "--force", "--", path}); !r) {
      failure = r.error().message();
    } else if (auto b = runGitCommand(gctx, repo, {"branch", "-D", "--", made.branch_name}); !b) {
      failure = b.error().message();
    }
    cancel();
  }
  if (!failure.empty()) {
    logger_.Warn("orphan worktree removal failed",
                 {log::String("worktree", made.worktree_path), log::String("error", failure)});
  }
}

// Creates a session, or answers 200 with the project's existing default session. Everything that
// can refuse the request by its content, access or policy runs before a worktree is made.
void SessionHandler::create(http::ResponseWriter& w, http::Request& r) const {
  auto req = decodeCreate(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  if (req->workspace_id.empty()) return writeError(w, 400, "workspace_id is required");
  if (writeWorkspaceAuthorizationError(w, authz_->AuthorizeWorkspace(r.context, req->workspace_id),
                                       "workspace not found")) {
    return;
  }
  const std::string project_id = base::Trimmed(req->workspace_project_id);
  if (project_id.empty()) return writeError(w, 400, "workspace_project_id is required");
  // Naming an existing path counts as well, so it falls under the same policy and git checks as
  // creating a worktree. This holds even if the path turns out to be the project's own and the
  // session ends up as a default one.
  const bool wants_worktree = req->create_worktree || !base::Trimmed(req->worktree_path).empty();
  // An empty baseline skips the check. One made only of blanks does not: " " trims to "", which is
  // neither allowed value, and is answered 400.
  if (!req->worktree_baseline.empty()) {
    const std::string b = base::Trimmed(req->worktree_baseline);
    if (b != "default_branch" && b != "head") {
      return writeError(w, 400, "worktree_baseline must be one of [default_branch, head]");
    }
  }
  auto ws = getWorkspaceProjection(r.context, req->workspace_id);
  if (!ws) {
    if (base::Is(ws.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, ws.error().message());
  }
  std::optional<WorkspaceProject> project;
  if (provider_) {
    project = workspaceProjectByID(*ws, project_id);
  } else if (auto p = store_->GetWorkspaceProject(r.context, project_id)) {
    project = *p;
  }
  // Without a provider the project is looked up by its id alone, so it may belong to a workspace
  // the caller was not checked for. It is then answered like a missing one.
  if (!project || project->workspace_id != ws->id) {
    return writeError(w, 404, "workspace project not found");
  }
  std::string baseline, repo;
  if (wants_worktree) {
    // Policy is checked ahead of the project because it needs no probe and no git command.
    const AppConfigResponse cfg = store_->GetAppConfig(r.context);
    if (!ResolveEffectiveWorktreePolicy(cfg.worktrees_enabled_default, ws->worktree_policy_override)
             .enabled) {
      return writeError(w, 409, "worktree session creation is disabled by policy");
    }
    repo = workspaceProjectRepoPath(*project);
    if (!validateWorktreeCapableProject(r.context, *ws, *project, repo)) {
      return writeError(w, 409, kNotGitBacked);
    }
    baseline = NormalizeWorktreeBaseline(base::Trimmed(req->worktree_baseline));
  }
  std::string path = base::Trimmed(req->worktree_path), branch, name = base::Trimmed(req->name);
  int64_t sequence = 0;
  std::optional<WorktreeProvisionResult> made;
  // From here there may be something on disk to undo; made remembers it for the case that the
  // session cannot be stored.
  if (req->create_worktree) {
    auto result = provider_
                      ? provisionNextWorktreeViaRunner(r.context, *ws, *project, repo, baseline)
                      : provisionNextWorktreeLocally(r.context, *store_, *ws, repo, baseline);
    if (!result) return writeError(w, 409, result.error().message());
    made = *result;
    path = result->worktree_path;
    branch = result->branch_name;
    // Provisioning has the last word on the baseline, so its value replaces the normalised
    // request.
    baseline = result->baseline;
    sequence = result->sequence;
    if (name.empty()) name = kNamePrefix + std::to_string(sequence);
  }
  // Worked out after provisioning, since path may by now be the new worktree's.
  const std::string kind = workspaceProjectSessionKind(*project, path, req->create_worktree);
  // A reused session is logged with the path the client asked for, a new
  // one with the worktree it was given.
  auto answer = [&](int status, Session s, std::string_view message) {
    std::vector<Session> one{std::move(s)};
    if (auto st = hydrateSessionsSidebarMetadata(r.context, one); !st) {
      return writeError(w, 500, st.error().message());
    }
    std::vector<log::Attr> attrs = {log::String("workspace_id", req->workspace_id),
                                    log::String("workspace_project_id", project_id),
                                    log::String("session_id", one[0].id),
                                    log::String("session_kind", one[0].session_kind),
                                    log::Bool("create_worktree", req->create_worktree)};
    if (status == 201) {
      attrs.push_back(log::String("worktree_path", one[0].worktree_path));
      attrs.push_back(log::String("worktree_branch", one[0].worktree_branch));
      attrs.push_back(log::String("worktree_baseline", one[0].worktree_baseline));
    } else {
      attrs.push_back(log::String("requested_worktree_path", req->worktree_path));
    }
    logger_.Info(message, std::move(attrs));
    writeJSON(w, status, sessionJSON(one[0]));
  };
  // An existing default session is handed back as it is with 200, so a name sent with this request
  // is not applied to it.
  if (kind == "default" && !req->create_worktree) {
    auto found = store_->FindDefaultSession(r.context, req->workspace_id, project_id);
    // Two separate questions: this line asks whether the lookup failed, the next whether it found
    // a session.
    if (!found) return writeError(w, 500, found.error().message());
    if (*found) return answer(200, **found, "session create request reused default session");
  }
  auto created = store_->CreateSessionForWorkspaceProjectWithKind(
      r.context, req->workspace_id, project_id, kind, name, path, branch, baseline, sequence);
  if (!created) {
    // Two requests can both find no default session and both try to insert one. The loser meets
    // the unique constraint, reads the winner's session and answers 200 with it instead of an
    // error.
    if (kind == "default" && !req->create_worktree && isUniqueViolation(created.error())) {
      auto again = store_->FindDefaultSession(r.context, req->workspace_id, project_id);
      if (again && *again) {
        return answer(200, **again, "session create request reused default session after race");
      }
    }
    // The worktree made for this request would otherwise be left behind.
    if (made) removeOrphanWorktree(r.context, *ws, *project, repo, *made);
    if (base::Is(created.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, created.error().message());
  }
  answer(201, *created, "session create request created session");
}

// Fills in worktree_path_exists, display_name and has_chats. The first pass also loads the chats
// of each workspace it meets, and the second marks the sessions that have some. Only a failed chat
// listing is an error; a failed probe just counts as a missing path.
base::Status SessionHandler::hydrateSessionsSidebarMetadata(const base::Context& ctx,
                                                            std::vector<Session>& sessions) const {
  std::map<std::string, std::set<std::string>> with_chats;  // workspace → session ids
  for (Session& s : sessions) {
    const std::string path = base::Trimmed(s.worktree_path);
    if (provider_) {
      const std::string project =
          s.workspace_project_id ? base::Trimmed(*s.workspace_project_id) : std::string();
      // Cleared first, so the value is also right when the probe is skipped for want of a path or
      // a project.
      s.worktree_path_exists = false;
      if (!path.empty() && !project.empty()) {
        rp::ProjectProbeRequest req;
        req.scope.workspace_id = s.workspace_id;
        req.scope.workspace_project_id = project;
        req.scope.session_id = s.id;
        req.project = {.workspace_project_id = project,
                       .session_id = s.id,
                       .workdir_hint = path,
                       .path_mode = "session_workdir"};
        // One probe is sent per session with a path and a project, one after another, so a long
        // list takes that many round trips.
        auto reply = provider_->ProbeProject(ctx,
                                             {.runner_id = "local",
                                              .workspace_id = s.workspace_id,
                                              .workspace_project_id = project,
                                              .session_id = s.id},
                                             req);
        s.worktree_path_exists = reply && reply->operation_result.ok;
      }
    } else {
      s.worktree_path_exists = !path.empty() && workspacePathExists(path);
    }
    s.display_name = resolveSessionDisplayName(s);
    const std::string ws = base::Trimmed(s.workspace_id);
    // Keeps it to one chat listing per workspace: twenty sessions spread over two workspaces cost
    // two listings.
    if (ws.empty() || with_chats.contains(ws)) continue;
    VM_ASSIGN_OR_RETURN(std::vector<ChatSummary> chats, store_->ListChatsByWorkspace(ctx, ws));
    // operator[] adds the entry even if the workspace has no chats, and that entry is what stops
    // the next session from listing them again.
    auto& ids = with_chats[ws];
    for (const ChatSummary& c : chats) ids.insert(c.session_id);
  }
  for (Session& s : sessions) {
    auto it = with_chats.find(base::Trimmed(s.workspace_id));
    s.has_chats = it != with_chats.end() && it->second.contains(s.id);
  }
  return {};
}

// Inactive worktrees are listed unless the query turns them off with a false value.
void SessionHandler::list(http::ResponseWriter& w, http::Request& r) const {
  bool inactive = true;
  if (std::string v = base::Trimmed(r.Query("list_inactive_worktrees")); !v.empty()) {
    auto parsed = parseStrictBool(v);
    if (!parsed) return writeError(w, 400, "list_inactive_worktrees must be a boolean");
    inactive = *parsed;
  }
  const std::string workspace_id = r.Query("workspace_id");
  // Without a workspace id the list spans workspaces, so there is no single one to authorise here;
  // the queries below narrow the result to what the caller may see.
  if (!workspace_id.empty() &&
      writeWorkspaceAuthorizationError(w, authz_->AuthorizeWorkspace(r.context, workspace_id),
                                       "workspace not found")) {
    return;
  }
  const ListSessionsOptions options{.list_inactive_worktrees = inactive};
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  base::Result<std::vector<Session>> found = std::vector<Session>{};
  // With an identity and this port the query itself is limited to the account and user. Otherwise
  // all matching sessions are read first and must go through FilterSessions before they are used.
  if (auto* authorized = ports_.authorized_sessions; identity && authorized) {
    found = authorized->ListAuthorizedSessions(r.context, identity->account_id, identity->user_id,
                                               workspace_id, options);
  } else {
    found = store_->ListSessions(r.context, workspace_id, options);
    if (found) found = authz_->FilterSessions(r.context, *found);
  }
  if (!found) return writeError(w, 500, found.error().message());
  if (auto st = hydrateSessionsSidebarMetadata(r.context, *found); !st) {
    return writeError(w, 500, st.error().message());
  }
  // Started as an array so that an empty result is sent as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Session& s : *found) out.push_back(sessionJSON(s));
  writeJSON(w, 200, out);
}

// Common start of get, remove and cleanup: reads the session id and checks access to it. False
// means the response has been written and the caller must stop.
bool SessionHandler::startItem(http::ResponseWriter& w, http::Request& r, std::string& id) const {
  id = r.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, "session id is required");
    return false;
  }
  return !writeWorkspaceAuthorizationError(w, authz_->AuthorizeSession(r.context, id),
                                           "session not found");
}

void SessionHandler::get(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!startItem(w, r, id)) return;
  auto s = store_->GetSession(r.context, id);
  if (!s) {
    // The session can disappear between the access check and this read, so a missing one is
    // handled here again.
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "session not found");
    return writeError(w, 500, s.error().message());
  }
  std::vector<Session> one{*s};
  if (auto st = hydrateSessionsSidebarMetadata(r.context, one); !st) {
    return writeError(w, 500, st.error().message());
  }
  writeJSON(w, 200, sessionJSON(one[0]));
}

// Marks the session deleted in the store and does nothing else: no git command runs and the
// provider is not called. Removing the worktree and the branch is the job of cleanup.
void SessionHandler::remove(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!startItem(w, r, id)) return;
  if (auto s = store_->SoftDeleteSession(r.context, id); !s) {
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "session not found");
    return writeError(w, 500, s.error().message());
  }
  w.WriteHeader(204);
}

// Removes a linked session's worktree and, if asked, its branch, then reports what was done. The
// worktree goes first because git will not delete a branch that is checked out in one. The
// session's own record is not changed here.
void SessionHandler::cleanup(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!startItem(w, r, id)) return;
  bool remove_branch = false;
  // The body is optional; an empty or blank one means that the branch is kept.
  if (!base::Trimmed(r.body).empty()) {
    auto parsed = base::ParseJSON(r.body);
    if (!parsed || !parsed->is_object()) return writeError(w, 400, "invalid request body");
    const nlohmann::json& j = *parsed;
    if (auto it = j.find("remove_branch"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return writeError(w, 400, "invalid request body");
      remove_branch = it->get<bool>();
    }
  }
  auto s = store_->GetSession(r.context, id);
  if (!s) {
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "session not found");
    return writeError(w, 500, s.error().message());
  }
  auto ws = getWorkspaceProjection(r.context, s->workspace_id);
  if (!ws) {
    if (base::Is(ws.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, ws.error().message());
  }
  // A session without a project id looks up "" here, and with no match it ends in the 409 below.
  auto project = workspaceProjectByID(*ws, s->workspace_project_id.value_or(""));
  if (!project) {
    return writeError(w, 409, "session workspace_project_id is required for worktree cleanup");
  }
  const std::string repo = workspaceProjectRepoPath(*project);
  const std::string path = base::Trimmed(s->worktree_path);
  const std::string branch = base::Trimmed(s->worktree_branch);
  bool worktree_removed = false, branch_removed = false;
  // Other kinds skip the removal, so the project's own directory is left alone for a default
  // session.
  if (base::Trimmed(s->session_kind) == "linked_worktree") {
    if (repo.empty()) {
      return writeError(w, 409, "linked worktree cleanup requires a git-backed workspace project");
    }
    if (provider_) {
      const execprovider::ExecutionTarget target{.runner_id = "local",
                                                 .workspace_id = ws->id,
                                                 .workspace_project_id = project->id,
                                                 .session_id = s->id};
      const rp::ExecutionScope scope = execprovider::RunnerCapabilityScopeForTarget(target);
      auto granted = lease(r.context, scope, "git_worktree_remove");
      if (!granted) {
        // A refusal the lease service has a status for keeps that status and message; anything
        // else becomes a 500 with the plain error text.
        auto a = RunnerCapabilityLeaseHTTPStatus(granted.error());
        return writeError(w, a ? a->status : 500, a ? a->message : granted.error().message());
      }
      rp::GitWorktreeRemoveRequest req;
      req.scope = scope;
      req.project = {.workspace_project_id = project->id,
                     .session_id = s->id,
                     .workdir_hint = repo,
                     .path_mode = "project_root"};
      req.lease = *granted;
      req.worktree_path = path;
      req.branch_name = s->worktree_branch;
      req.remove_branch = remove_branch;
      auto reply = provider_->RemoveWorktree(r.context, target, req);
      if (!reply) return writeError(w, 409, reply.error().message());
      if (!reply->operation_result.ok) {
        return writeError(w, 409,
                          execprovider::operationResultError(reply->operation_result).message());
      }
      // The flags repeat what the runner reports and not what was requested, which the branch
      // check below depends on.
      worktree_removed = reply->removed_worktree;
      branch_removed = reply->removed_branch;
    } else {
      // An absolute, cleaned path after "--" can never be read as an option.
      const std::string abs = std::filesystem::absolute(path).lexically_normal().string();
      auto [gctx, cancel] = withGitTimeout(r.context);
      // Unlike orphan removal this leaves out --force, so git refuses a worktree with modified or
      // untracked files and the client gets a 409 with git's message.
      auto done = runGitCommand(gctx, repo, {"worktree", "remove", "--", abs});
      cancel();
      if (!done) return writeError(w, 409, done.error().message());
      worktree_removed = true;
    }
  }
  bool branch_kept = false;
  if (!branch.empty()) {
    if (repo.empty()) {
      return writeError(w, 409, "branch cleanup requires a git-backed workspace project");
    }
    if (provider_) {
      // By now a linked session's worktree has been dealt with, so this 409 concerns the branch
      // alone.
      if (remove_branch && !branch_removed) {
        return writeError(w, 409, "runner did not remove requested branch");
      }
      branch_kept = !branch_removed;
    } else {
      if (remove_branch) {
        auto [gctx, cancel] = withGitTimeout(r.context);
        // -D deletes the branch even if it is not merged, so its commits may no longer be
        // reachable by name; this runs only when the client asked for it.
        auto done = runGitCommand(gctx, repo, {"branch", "-D", "--", branch});
        cancel();
        if (!done) return writeError(w, 409, done.error().message());
        branch_removed = true;
      }
      // True only for a recorded branch that stays. Cleaning up a linked session locally without
      // remove_branch gives worktree_removed true, branch_removed false and branch_kept true; with
      // no recorded branch, branch_kept remains false.
      branch_kept = !remove_branch;
    }
  }
  writeJSON(w, 200,
            nlohmann::ordered_json{{"session_id", s->id},
                                   {"worktree_removed", worktree_removed},
                                   {"branch_removed", branch_removed},
                                   {"branch_kept", branch_kept}});
}

}  // namespace velmora::api
