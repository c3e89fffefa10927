// Sessions of the in-memory store: creation with the SQLite store's kind and
// name rules, worktree sequence reservation, reads and listings, deletion
// (for good, with the session's chats) and the project's default session.
#include <algorithm>
#include <mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/shared_rules.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::Time;

// The session as a stored row would read back: times at whole seconds.
Session wholeSeconds(Session s) {
  s.created_at = api::ParseStoredTime(api::FormatTimeSeconds(s.created_at));
  s.last_accessed_at = api::ParseStoredTime(api::FormatTimeSeconds(s.last_accessed_at));
  return s;
}

}  // namespace

// Shared step that fills in defaults, stores the session and returns it with the times as given.
// It does not check that the project belongs to the workspace; the caller does that first. A null
// project leaves the project id unset and the path as passed.
Session MemoryStore::createSessionRecord(const Workspace& workspace,
                                         const WorkspaceProject* project, const std::string& kind,
                                         const std::string& name, const std::string& worktree_path,
                                         const std::string& branch, const std::string& baseline,
                                         int64_t sequence, Time now) {
  std::string project_path = project ? std::string(base::TrimSpace(project->path)) : "";
  std::string path(base::TrimSpace(worktree_path));
  // A blank worktree path means the session runs in the project's own directory. This must come
  // before the kind is derived, since deriveSessionKind compares the two paths.
  if (path.empty() && project) path = project_path;
  Session s;
  s.id = "sess_" + api::NewID();
  s.workspace_id = workspace.id;
  if (project) s.workspace_project_id = project->id;
  // An explicit kind wins over the derived one; blank text counts as none.
  s.session_kind = base::TrimSpace(kind).empty() ? deriveSessionKind(project_path, path, sequence)
                                                 : normalizeSessionKindForAPI(kind);
  s.worktree_path = path;
  s.worktree_branch = std::string(base::TrimSpace(branch));
  s.worktree_baseline = std::string(base::TrimSpace(baseline));
  s.worktree_sequence = sequence;
  // Trimming is used just for the blank test: "  " becomes "Main Session", while " fix " keeps its
  // spaces.
  s.name = base::TrimSpace(name).empty() ? "Main Session" : name;
  s.created_at = now;
  s.last_accessed_at = now;
  // The session goes in before its id joins the workspace index, so an id read from the index can
  // already be loaded.
  sessions_.Store(s.id, s);
  sessions_by_workspace_.Upsert(workspace.id, [&](IDList& ids) { ids.push_back(s.id); });
  return s;
}

base::Result<Session> MemoryStore::CreateSessionForWorkspaceProjectWithKind(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& workspace_project_id, const std::string& session_kind,
    const std::string& name, const std::string& worktree_path, const std::string& worktree_branch,
    const std::string& worktree_baseline, int64_t worktree_sequence) {
  auto ws = GetWorkspace(ctx, workspace_id);
  if (!ws) return base::Fail(base::Wrap(ErrNotFound, "workspace {}", workspace_id));
  auto project = GetWorkspaceProject(ctx, workspace_project_id);
  // A project of another workspace is treated as missing.
  if (!project || project->workspace_id != workspace_id) {
    return base::Fail(base::Wrap(ErrNotFound, "workspace project {}", workspace_project_id));
  }
  // One time is used for the session and for the workspace's last access, so the two agree.
  Time now = api::NowUTC();
  Session created = createSessionRecord(*ws, &*project, session_kind, name, worktree_path,
                                        worktree_branch, worktree_baseline, worktree_sequence, now);
  setWorkspaceLastAccessed(workspace_id, now);
  // Just the returned copy is cut to whole seconds; the stored session keeps the time it was
  // given, and GetSession returns that.
  return wholeSeconds(std::move(created));
}

// Hands out the next number and records it in the same update, so a reserved number is used up
// even if no session is created with it.
base::Result<int64_t> MemoryStore::ReserveNextWorktreeSequence(const base::Context&,
                                                               const std::string& workspace_id,
                                                               int64_t at_least) {
  std::lock_guard lock(worktree_sequence_mu_);
  int64_t next = 0;
  auto updated = workspaces_.Update(workspace_id, [&](Workspace& ws) {
    // The result is above both values: with 7 stored, at_least 3 gives 8 and at_least 9 gives 10.
    next = std::max(at_least, ws.last_worktree_sequence) + 1;
    ws.last_worktree_sequence = next;
  });
  if (!updated) return base::Fail(ErrNotFound);
  return next;
}

base::Result<Session> MemoryStore::GetSession(const base::Context&, const std::string& session_id) {
  auto s = sessions_.Load(session_id);
  if (!s) return base::Fail(ErrNotFound);
  return std::move(*s);
}

bool MemoryStore::SessionExists(const base::Context&, const std::string& session_id) {
  return sessions_.Contains(session_id);
}

// An empty workspace id means sessions of all workspaces, in no fixed order; otherwise they come
// in creation order, which GetLastSession relies on for ties. An unknown workspace gives an empty
// list, not an error.
base::Result<std::vector<Session>> MemoryStore::ListSessions(const base::Context&,
                                                             const std::string& workspace_id,
                                                             const ListSessionsOptions& options) {
  std::vector<Session> all;
  if (workspace_id.empty()) {
    for (auto& [id, s] : sessions_.Snapshot()) all.push_back(std::move(s));
  } else if (auto ids = sessions_by_workspace_.Load(workspace_id)) {
    for (const auto& id : *ids) {
      // An id whose session is gone is skipped, which covers a deletion between the two loads.
      if (auto s = sessions_.Load(id)) all.push_back(std::move(*s));
    }
  }
  if (options.list_inactive_worktrees) return all;
  // A linked worktree is listed only while it has a chat that is not archived.
  std::vector<Session> out;
  for (auto& s : all) {
    if (s.session_kind == "linked_worktree" && countChatsBySession(s.id) == 0) continue;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<Session> MemoryStore::GetLastSession(const base::Context& ctx,
                                                  const std::string& workspace_id) {
  // ListSessions cannot tell an unknown workspace from an empty one, so this is tested first to
  // name the workspace in the error.
  if (!workspaces_.Contains(workspace_id)) {
    return base::Fail(base::Wrap(ErrNotFound, "workspace {}", workspace_id));
  }
  // Inactive worktrees are included, so the last session may be one that a default listing hides.
  VM_ASSIGN_OR_RETURN(auto sessions,
                      ListSessions(ctx, workspace_id, {.list_inactive_worktrees = true}));
  const Session* best = nullptr;
  for (const auto& s : sessions) {
    // Creation order: the first of equal times wins.
    if (best == nullptr || s.last_accessed_at.instant() > best->last_accessed_at.instant()) {
      best = &s;
    }
  }
  if (best == nullptr) return base::Fail(ErrNotFound);
  // Returns a copy, because best points into the local vector.
  return *best;
}

// Removes the session and its chats but leaves its id in sessions_by_workspace_; the caller has to
// take that out, as SoftDeleteSession does.
void MemoryStore::deleteSessionInternal(const std::string& session_id) {
  if (auto chats = chats_by_session_.LoadAndDelete(session_id)) {
    for (const auto& id : *chats) {
      // Deleted from both maps, so active and archived chats go alike.
      chats_.Delete(id);
      archived_chats_.Delete(id);
    }
  }
  sessions_.Delete(session_id);
}

base::Status MemoryStore::SoftDeleteSession(const base::Context&, const std::string& session_id) {
  // Loaded before the deletion because the workspace id is still needed afterwards to clean the
  // index.
  auto session = sessions_.Load(session_id);
  if (!session) return base::Fail(ErrNotFound);
  deleteSessionInternal(session_id);
  sessions_by_workspace_.Update(session->workspace_id, [&](IDList& ids) {
    ids.erase(std::remove(ids.begin(), ids.end(), session_id), ids.end());
  });
  return base::Ok();
}

// Has three outcomes: an error for a blank project id, the session if there is one, and an empty
// optional with no error if there is none.
base::Result<std::optional<Session>> MemoryStore::FindDefaultSession(
    const base::Context&, const std::string& workspace_id,
    const std::string& workspace_project_id) {
  std::string project_id(base::TrimSpace(workspace_project_id));
  if (project_id.empty()) {
    return base::Fail(base::Wrap(ErrConstraintViolation, "workspace_project_id is required"));
  }
  // There is no index by project, so this walks a snapshot of all sessions and takes the first
  // match.
  for (auto& [id, s] : sessions_.Snapshot()) {
    if (s.session_kind == "default" && s.workspace_id == workspace_id &&
        s.workspace_project_id == project_id) {
      return std::optional<Session>(std::move(s));
    }
  }
  return std::optional<Session>();
}

}  // namespace velmora::api
