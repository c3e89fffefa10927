// SessionPathResolver: turns a caller's chat, session and workspace ids into
// the workspace, session, workspace project and directory an operation on a
// working tree acts on.
//
// Every path-sensitive endpoint resolves through here, and answers a failed
// resolution with the two mapping functions, so the same failure always gets
// the same status and words:
//
//   SessionPathResolver resolver(store);
//   auto r = resolver.Resolve(ctx, workspace_id, session_id, chat_id);
//   if (!r) return writeError(w, SessionPathResolutionStatusCode(r.error()),
//                             SessionPathResolutionMessage(r.error()));
//   runGit(r->worktree_path, ...);
//
// The failures are the Err...ForPathResolution values below, recognisable
// with base::Is through any wrapping; store failures other than "not found"
// pass through wrapped and map to 500.
//
// Thread-safety: the resolver holds no mutable state; safe for concurrent use.
#pragma once

#include <string>

#include "api/store/records.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// Neither a chat id nor a session id was given (400).
inline const base::Error ErrPathResolutionRequiresChatOrSession =
    base::Error::New("path resolution requires chat_id or session_id");
// The chat does not exist (404).
inline const base::Error ErrChatNotFoundForPathResolution =
    base::Error::New("chat not found for path resolution");
// The session does not exist, is deleted, or the chat names none (404).
inline const base::Error ErrSessionNotFoundForPathResolution =
    base::Error::New("session not found for path resolution");
// The requested workspace does not own the session (409).
inline const base::Error ErrWorkspaceMismatchForPathResolution =
    base::Error::New("workspace_id does not match session workspace");
// The session has no worktree path (409).
inline const base::Error ErrSessionWorktreePathRequired =
    base::Error::New("session worktree_path is required for path resolution");
// The session's project is absent, missing or of another workspace (409).
inline const base::Error ErrSessionWorkspaceProjectRequired =
    base::Error::New("session workspace_project_id is required for project context");
// The session's path names a remote project source, not a directory (409).
inline const base::Error ErrProjectSourceLocatorNeedsEnvironment =
    base::Error::New("project source locators require materialized execution environment path");

// The answer of a resolution; owned by the caller. No JSON form.
struct SessionPathResolution {
  std::string workspace_id;          // the session's workspace, trimmed
  std::string session_id;            // as the store returned it
  std::string chat_id;               // the given chat id trimmed; empty when resolved by session
  std::string workspace_project_id;  // trimmed
  api::WorkspaceProject workspace_project;  // as the store returned it
  std::string worktree_path;                // trimmed: the operation's directory
};

// A stateless service over the server's store. Borrows the store, which must
// outlive it.
class SessionPathResolver {
 public:
  explicit SessionPathResolver(api::Store& store) : store_(store) {}

  // Resolves by chat (when `chat_id` is not blank; `session_id` is then
  // ignored) or by session. A non-blank `workspace_id` must own the session.
  // Checks run in a fixed order: ids, chat, session, workspace, path,
  // project. At most three store reads.
  base::Result<SessionPathResolution> Resolve(const base::Context& ctx,
                                              const std::string& workspace_id,
                                              const std::string& session_id,
                                              const std::string& chat_id) const;

  // The session's workspace project, read with GetWorkspaceProject. An
  // absent, blank, missing or foreign project fails with
  // ErrSessionWorkspaceProjectRequired; other store errors pass wrapped.
  base::Result<api::WorkspaceProject> resolveWorkspaceProjectForSession(
      const base::Context& ctx, const api::Session& session) const;

 private:
  api::Store& store_;
};

// The store's reads of its stored rows (StorePorts::workspace_stored and
// project_stored), for a consumer that needs both; either null: the store's
// live read.
struct StoredProjectionPorts {
  WorkspaceStoredProjectionStore* workspaces = nullptr;
  WorkspaceProjectStoredProjectionStore* projects = nullptr;
};

// Resolve over any store, reading the project as stored (no refresh of its
// metadata from this server's disk) through `stored`, the store's
// StorePorts::project_stored. Same checks, errors and result.
base::Result<SessionPathResolution> resolveSessionPathStoredProjection(
    const base::Context& ctx, api::Store& store, WorkspaceProjectStoredProjectionStore* stored,
    const std::string& workspace_id, const std::string& session_id, const std::string& chat_id);

// The project as stored through `stored` (StorePorts::project_stored); null:
// GetWorkspaceProject. Results and errors pass through unchanged.
base::Result<api::WorkspaceProject> getWorkspaceProjectStoredProjection(
    const base::Context& ctx, api::Store& store, WorkspaceProjectStoredProjectionStore* stored,
    const std::string& project_id);

// The workspace as stored through `stored` (StorePorts::workspace_stored);
// null: GetWorkspace. Results and errors pass through unchanged.
base::Result<api::Workspace> getWorkspaceStoredProjection(const base::Context& ctx,
                                                          api::Store& store,
                                                          WorkspaceStoredProjectionStore* stored,
                                                          const std::string& workspace_id);

// The HTTP status for a resolution error: 200 for none, the kind's status
// (found anywhere in the wrap chain), else 500.
int SessionPathResolutionStatusCode(const base::Error* err);
inline int SessionPathResolutionStatusCode(const base::Error& err) {
  return SessionPathResolutionStatusCode(&err);
}

// The client message for a resolution error: empty for none, the kind's
// fixed message, else the error's own full text.
std::string SessionPathResolutionMessage(const base::Error* err);
inline std::string SessionPathResolutionMessage(const base::Error& err) {
  return SessionPathResolutionMessage(&err);
}

}  // namespace velmora::api
