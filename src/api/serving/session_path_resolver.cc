/*
 * Resolves a chat or session id to the session's workspace, project and directory through one
 * internal function, which the live and the stored-projection entry points call with different
 * project reads. Each refusal it makes itself is an error that wraps a fixed kind and adds a
 * detail. The status and message functions later look for that kind in a table, so a refusal and
 * its HTTP answer are tied together only by the kind. Errors without a listed kind, such as a
 * failing store, fall through to 500.
 */
#include "api/serving/session_path_resolver.h"

#include <fmt/format.h>

#include <string_view>

#include "api/store/errors.h"
#include "api/store/shared_rules.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using api::Store;

// "<kind>: <detail>", keeping the kind recognisable through the wrap.
template <typename... Args>
base::Error kindf(const base::Error& kind, fmt::format_string<Args...> detail, Args&&... args) {
  // The text is for people, the cause is for base::Is. For a missing session the text reads
  // "session not found for path resolution: sess_missing".
  return base::Error::WithCause(
      kind.message() + ": " + fmt::format(detail, std::forward<Args>(args)...), kind);
}

// How the session's project is read: refreshed from this server's disk, or
// as stored (through the port when there is one).
struct ProjectRead {
  // While this is false the port is not looked at; while it is true a null port still works,
  // through the fallback in getWorkspaceProjectStoredProjection.
  bool stored = false;
  WorkspaceProjectStoredProjectionStore* port = nullptr;
};
constexpr ProjectRead kRefreshed{};

base::Result<api::WorkspaceProject> projectForSession(const base::Context& ctx, Store& store,
                                                      const api::Session& session,
                                                      ProjectRead how) {
  // An absent project id and a blank one both end up empty here, so the single check below covers
  // them.
  std::string project_id =
      session.workspace_project_id ? base::Trimmed(*session.workspace_project_id) : std::string();
  if (project_id.empty()) {
    return base::Fail(kindf(ErrSessionWorkspaceProjectRequired, "session {}", session.id));
  }
  auto project = how.stored ? getWorkspaceProjectStoredProjection(ctx, store, how.port, project_id)
                            : store.GetWorkspaceProject(ctx, project_id);
  if (!project) {
    // A session pointing at a project that does not exist counts as lacking project context, a
    // 409, and not as a missing resource. Other store errors keep their own chain and end as 500.
    if (base::Is(project.error(), ErrNotFound)) {
      return base::Fail(kindf(ErrSessionWorkspaceProjectRequired, "session {}", session.id));
    }
    return base::Fail(base::Wrap(project.error(), "resolve workspace project {} for session {}",
                                 project_id, session.id));
  }
  // Stops a session from being served with another workspace's project. Both sides are trimmed, so
  // stray blanks in a stored id do not count as a difference.
  if (base::TrimSpace(project->workspace_id) != base::TrimSpace(session.workspace_id)) {
    return base::Fail(kindf(ErrSessionWorkspaceProjectRequired,
                            "session {} project {} belongs to workspace {}", session.id, project_id,
                            project->workspace_id));
  }
  return project;
}

// The order of the steps decides which error a request with several faults gets, and the tests
// rely on it. Cheap checks on the session row come before the project read, so a session without a
// path is refused without that read.
base::Result<SessionPathResolution> resolve(const base::Context& ctx, Store& store,
                                            const std::string& workspace_id_arg,
                                            const std::string& session_id_arg,
                                            const std::string& chat_id_arg, ProjectRead how) {
  std::string chat_id = base::Trimmed(chat_id_arg);
  std::string session_id = base::Trimmed(session_id_arg);
  std::string workspace_id = base::Trimmed(workspace_id_arg);
  // A workspace id alone is not enough, since it does not single out a session.
  if (chat_id.empty() && session_id.empty()) {
    return base::Fail(ErrPathResolutionRequiresChatOrSession);
  }

  // A chat decides its own session; a session id given alongside plays no part.
  if (!chat_id.empty()) {
    auto meta = store.GetChatMeta(ctx, chat_id);
    if (!meta) {
      if (base::Is(meta.error(), ErrNotFound)) {
        return base::Fail(kindf(ErrChatNotFoundForPathResolution, "{}", chat_id));
      }
      return base::Fail(base::Wrap(meta.error(), "resolve chat {}", chat_id));
    }
    // Overwrites whatever session id the caller gave, so from here on both ways of resolving run
    // the same code.
    session_id = base::Trimmed(meta->session_id);
    // Without this check an empty id would go to GetSession, and the error could not say which
    // chat was at fault.
    if (session_id.empty()) {
      return base::Fail(
          kindf(ErrSessionNotFoundForPathResolution, "chat {} has no session_id", chat_id));
    }
  }

  auto session = store.GetSession(ctx, session_id);
  if (!session) {
    if (base::Is(session.error(), ErrNotFound)) {
      return base::Fail(kindf(ErrSessionNotFoundForPathResolution, "{}", session_id));
    }
    return base::Fail(base::Wrap(session.error(), "resolve session {}", session_id));
  }

  std::string session_workspace = base::Trimmed(session->workspace_id);
  // A blank requested workspace skips the check. The comparison is exact after trimming: " ws_a "
  // matches ws_a, "WS_A" does not.
  if (!workspace_id.empty() && workspace_id != session_workspace) {
    return base::Fail(kindf(ErrWorkspaceMismatchForPathResolution,
                            "requested workspace {} does not own session {}", workspace_id,
                            session->id));
  }

  std::string path = base::Trimmed(session->worktree_path);
  if (path.empty()) {
    return base::Fail(kindf(ErrSessionWorktreePathRequired, "session {}", session->id));
  }
  // A value such as "github:owner/repo" is not blank but is no directory either, so it must be
  // refused before it goes out as worktree_path. The test runs on the trimmed path, so leading
  // blanks do not hide a locator.
  if (isProjectSourceLocator(path)) {
    return base::Fail(
        kindf(ErrProjectSourceLocatorNeedsEnvironment, "session {} path {}", session->id, path));
  }

  VM_ASSIGN_OR_RETURN(api::WorkspaceProject project, projectForSession(ctx, store, *session, how));

  SessionPathResolution out;
  out.workspace_id = std::move(session_workspace);
  out.session_id = session->id;
  out.chat_id = std::move(chat_id);
  // The id has to be read before the next line moves the project away.
  out.workspace_project_id = base::Trimmed(project.id);
  out.workspace_project = std::move(project);
  out.worktree_path = std::move(path);
  return out;
}

// One row of the answer table. The kind is held by address and refers to the error constants in
// the header, which live as long as the program.
struct Mapping {
  const base::Error* kind;
  int status;
  const char* message;
};

// Tested in this order; the first kind found in the chain wins.
const Mapping kMappings[] = {
    {&ErrPathResolutionRequiresChatOrSession, 400,
     "chat_id or session_id is required for path-sensitive operations"},
    {&ErrChatNotFoundForPathResolution, 404, "chat context could not be resolved"},
    {&ErrSessionNotFoundForPathResolution, 404, "session context could not be resolved"},
    {&ErrWorkspaceMismatchForPathResolution, 409,
     "workspace_id does not match the resolved session context"},
    {&ErrSessionWorktreePathRequired, 409, "resolved session has no worktree_path"},
    {&ErrSessionWorkspaceProjectRequired, 409, "resolved session has no workspace project context"},
    {&ErrProjectSourceLocatorNeedsEnvironment, 409,
     "project source locators require a materialized execution environment"},
};

// Looks through the whole wrap chain, so a caller may add context with base::Wrap and still get
// the same row. Null means that no listed kind is in the chain.
const Mapping* findMapping(const base::Error& err) {
  for (const auto& m : kMappings) {
    if (base::Is(err, *m.kind)) return &m;
  }
  return nullptr;
}

}  // namespace

base::Result<SessionPathResolution> SessionPathResolver::Resolve(const base::Context& ctx,
                                                                 const std::string& workspace_id,
                                                                 const std::string& session_id,
                                                                 const std::string& chat_id) const {
  return resolve(ctx, store_, workspace_id, session_id, chat_id, kRefreshed);
}

base::Result<api::WorkspaceProject> SessionPathResolver::resolveWorkspaceProjectForSession(
    const base::Context& ctx, const api::Session& session) const {
  return projectForSession(ctx, store_, session, kRefreshed);
}

// Differs from Resolve only in the project read; the chat and session still come from the store
// itself.
base::Result<SessionPathResolution> resolveSessionPathStoredProjection(
    const base::Context& ctx, Store& store, WorkspaceProjectStoredProjectionStore* stored,
    const std::string& workspace_id, const std::string& session_id, const std::string& chat_id) {
  return resolve(ctx, store, workspace_id, session_id, chat_id,
                 ProjectRead{.stored = true, .port = stored});
}

base::Result<api::WorkspaceProject> getWorkspaceProjectStoredProjection(
    const base::Context& ctx, Store& store, WorkspaceProjectStoredProjectionStore* stored,
    const std::string& project_id) {
  if (stored != nullptr) return stored->GetWorkspaceProjectStoredProjection(ctx, project_id);
  return store.GetWorkspaceProject(ctx, project_id);
}

base::Result<api::Workspace> getWorkspaceStoredProjection(const base::Context& ctx, Store& store,
                                                          WorkspaceStoredProjectionStore* stored,
                                                          const std::string& workspace_id) {
  if (stored != nullptr) return stored->GetWorkspaceStoredProjection(ctx, workspace_id);
  return store.GetWorkspace(ctx, workspace_id);
}

int SessionPathResolutionStatusCode(const base::Error* err) {
  if (err == nullptr) return 200;
  const Mapping* m = findMapping(*err);
  return m ? m->status : 500;
}

std::string SessionPathResolutionMessage(const base::Error* err) {
  if (err == nullptr) return "";
  const Mapping* m = findMapping(*err);
  // An unlisted error gives its whole text, wrapping included, for example "resolve session
  // sess_ok: " followed by the store's own words.
  return m ? m->message : err->message();
}

}  // namespace velmora::api
