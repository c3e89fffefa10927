// SessionStore: the session operations of the store.
//
//   VM_ASSIGN_OR_RETURN(Session s, store.CreateSessionForWorkspaceProjectWithKind(
//       ctx, ws_id, project_id, "default", "Main Session", path, "", "", 0));
//   VM_ASSIGN_OR_RETURN(auto found, store.FindDefaultSession(ctx, ws_id, project_id));
//   if (!found) ...  // no default session yet
//
// Soft-deleted sessions are invisible to every operation; missing ones give
// ErrNotFound.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

struct ListSessionsOptions {
  // When false, linked-worktree sessions without a non-archived chat are left out.
  bool list_inactive_worktrees = false;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  virtual base::Result<Session> CreateSessionForWorkspaceProjectWithKind(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_kind,
      const std::string& name, const std::string& worktree_path, const std::string& worktree_branch,
      const std::string& worktree_baseline, int64_t worktree_sequence) = 0;
  virtual base::Result<Session> GetSession(const base::Context& ctx,
                                           const std::string& session_id) = 0;
  // The workspace's most recently accessed session.
  virtual base::Result<Session> GetLastSession(const base::Context& ctx,
                                               const std::string& workspace_id) = 0;
  // The sessions of a workspace, or of all workspaces for an empty id.
  virtual base::Result<std::vector<Session>> ListSessions(const base::Context& ctx,
                                                          const std::string& workspace_id,
                                                          const ListSessionsOptions& options) = 0;
  // The project's default session, or nullopt (and no error) when it has none.
  virtual base::Result<std::optional<Session>> FindDefaultSession(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) = 0;
  // Reserves and returns the next worktree sequence number above both the
  // workspace's last one and `at_least`.
  virtual base::Result<int64_t> ReserveNextWorktreeSequence(const base::Context& ctx,
                                                            const std::string& workspace_id,
                                                            int64_t at_least) = 0;
  virtual base::Status SoftDeleteSession(const base::Context& ctx,
                                         const std::string& session_id) = 0;
  // Whether the session exists; a failed lookup answers false.
  virtual bool SessionExists(const base::Context& ctx, const std::string& session_id) = 0;
};

}  // namespace velmora::api
