// Sessions: places to work in one project of a workspace, either the
// project's default session or a numbered linked-worktree session. Deleted
// softly: a deleted session keeps its row and chats but leaves every lookup
// and list.
//
//   auto sessions = NewSessionRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(sessions->Create(ctx, session));   // a second live default fails
//   VM_ASSIGN_OR_RETURN(auto list, sessions->ListByWorkspaceWithOptions(ctx, ws_id, false));
//   VM_ASSIGN_OR_RETURN(std::optional<Session> d, sessions->FindDefaultByProject(ctx, proj));
//
// Thread-safety: thread-safe (writes are serialised by the write pool).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

struct Session {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> workspace_project_id;  // none for the workspace as a whole
  std::string session_kind;                         // "default" or "linked_worktree"
  std::string worktree_path;
  std::string worktree_branch;
  std::string worktree_baseline;
  int64_t worktree_sequence = 0;
  std::string name;
  std::string created_at;
  std::string last_accessed_at;
  std::optional<std::string> deleted_at;
};

// The kind as stored: exactly "linked_worktree" stays, anything else is "default".
std::string NormalizeSessionKind(std::string_view kind);

class SessionRepository {
 public:
  // Both pools are required.
  SessionRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts a live session with its kind normalised. A second live default
  // session of one project (or, without a project, of one workspace) fails on
  // the unique index and is returned wrapped like any other failure.
  base::Status Create(const base::Context& ctx, const Session& s);
  // ErrNotFound for an unknown or deleted session.
  base::Result<Session> GetByID(const base::Context& ctx, std::string_view id);
  // The workspace's live sessions, most recently accessed first. Linked-
  // worktree sessions without an unarchived chat are left out unless
  // `list_inactive_worktrees` is set.
  base::Result<std::vector<Session>> ListByWorkspaceWithOptions(const base::Context& ctx,
                                                                std::string_view workspace_id,
                                                                bool list_inactive_worktrees);
  // The same over every workspace.
  base::Result<std::vector<Session>> ListWithOptions(const base::Context& ctx,
                                                     bool list_inactive_worktrees);
  // Marks a live session deleted at `at`; ErrNotFound when it is unknown or
  // already deleted, so of two racing callers exactly one succeeds.
  base::Status SoftDelete(const base::Context& ctx, std::string_view id, std::string_view at);
  // The project's live default session, or none (not an error) without one.
  base::Result<std::optional<Session>> FindDefaultByProject(const base::Context& ctx,
                                                            std::string_view project_id);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<SessionRepository> NewSessionRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
