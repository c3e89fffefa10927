// Startup state of the in-memory store: every held workspace (project paths
// tested on disk) and every held session, linked worktrees without active
// chats included, summarised as the SQLite store summarises them.
#include <algorithm>

#include "api/store/memory/memory_store.h"

namespace velmora::api {

base::Result<api::StartupState> MemoryStore::GetStartupState(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(auto workspaces, ListWorkspaces(ctx));
  VM_ASSIGN_OR_RETURN(auto sessions,
                      ListSessions(ctx, "", ListSessionsOptions{.list_inactive_worktrees = true}));
  // Sessions are held in no fixed order; the summary keeps the first ten given.
  std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
    return a.last_accessed_at.instant() > b.last_accessed_at.instant();
  });
  return api::buildStartupState(workspaces, sessions);
}

}  // namespace velmora::api
