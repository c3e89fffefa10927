/*
 * Puts the rules that workspace, project and session records go through into free functions that
 * keep no state between calls. Paths are trimmed and cleaned as text before they are compared,
 * while the disk is consulted only by the directory test and the project inspection. The
 * conversions build on one another: a workspace lists its projects, and each row passes through
 * the project converter with the same refresh flag. Scratch pad validation stands apart and looks
 * only at the text it is given.
 */
#include "api/store/shared_rules.h"

#include <sys/stat.h>

#include <set>
#include <tuple>

#include "api/store/project_discovery.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "storage/session_repository.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {

// With sequence 0, "/r" against "/r-wt" gives "linked_worktree", while "/r" against a blank path
// gives "default", since a missing path proves no difference.
std::string deriveSessionKind(std::string_view project_path, std::string_view worktree_path,
                              int64_t sequence) {
  // A positive sequence decides alone: sequence 3 is a linked worktree even when both paths are
  // equal.
  if (sequence > 0) return "linked_worktree";
  std::string_view p = base::TrimSpace(project_path);
  std::string_view w = base::TrimSpace(worktree_path);
  if (!p.empty() && !w.empty() && CleanPath(p) != CleanPath(w)) return "linked_worktree";
  return "default";
}

// Unknown, empty or differently cased kinds all fall back to "default", so callers need to handle
// just two values.
std::string normalizeSessionKindForAPI(std::string_view kind) {
  return base::TrimSpace(kind) == "linked_worktree" ? "linked_worktree" : "default";
}

// stat follows symbolic links, so a link to a directory counts. Every stat failure, a denied
// permission included, reads as false.
bool workspacePathExists(std::string_view path) {
  if (path.empty() || isProjectSourceLocator(path)) return false;
  struct stat st {};
  // The copy supplies the terminating NUL that stat needs and a string_view does not promise.
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasBootstrapSession(const std::vector<storage::Session>& sessions, std::string_view project_id,
                         std::string_view kind, std::string_view worktree_path) {
  // Both sides go through the same normalisation, so a stored kind of "" matches a wanted
  // "default". Two blank worktree paths also match each other here, whereas deriveSessionKind
  // ignores blank ones.
  std::string want_kind = normalizeSessionKindForAPI(kind);
  std::string want_path = CleanPath(base::TrimSpace(worktree_path));
  for (const auto& s : sessions) {
    if (!s.workspace_project_id || *s.workspace_project_id != project_id) continue;
    if (normalizeSessionKindForAPI(s.session_kind) != want_kind) continue;
    if (CleanPath(base::TrimSpace(s.worktree_path)) == want_path) return true;
  }
  return false;
}

WorkspaceProjectSpec inferWorkspaceProjectSpecFromPath(const base::Context& ctx,
                                                       const storage::Workspace& workspace,
                                                       std::string_view path,
                                                       std::string_view source) {
  WorkspaceProjectSpec spec;
  // Path, name and source are filled in before the inspection, so they survive its failure.
  spec.path = std::string(base::TrimSpace(path));
  spec.name = buildWorkspaceProjectName(path, workspace.name);
  spec.source = std::string(source);
  WorkspaceDiscoveryService discovery;
  auto c = discovery.buildCandidate(ctx, spec.path, spec.path, "opened_path");
  if (!c) return spec;
  if (c->can_git) {
    spec.kind = "git_repo";
    spec.repo_root_path = c->repo_root_path;
    spec.can_git = true;
    spec.can_worktrees = c->can_worktrees;
  } else {
    spec.kind = "folder";
    // A directory without git must carry no repo root, or workspaceProjectDerivedFieldsChanged
    // would report a difference against a stored folder row.
    spec.repo_root_path.reset();
    spec.can_git = false;
    spec.can_worktrees = false;
  }
  spec.can_terminal = c->can_terminal;
  spec.can_files = c->can_files;
  return spec;
}

// Name, path and source are left out of the comparison, so a renamed project alone does not count
// as changed.
bool workspaceProjectDerivedFieldsChanged(const storage::WorkspaceProject& row,
                                          const WorkspaceProjectSpec& spec) {
  if (row.kind != spec.kind) return true;
  // An absent root and a blank one both become "", so a row with no root equals a spec holding "
  // ".
  std::string_view stored_root = row.repo_root_path ? base::TrimSpace(*row.repo_root_path) : "";
  std::string_view spec_root = spec.repo_root_path ? base::TrimSpace(*spec.repo_root_path) : "";
  if (stored_root != spec_root) return true;
  return row.can_git != spec.can_git || row.can_worktrees != spec.can_worktrees ||
         row.can_terminal != spec.can_terminal || row.can_files != spec.can_files;
}

WorkspaceProject storageWorkspaceProjectToAPIWithPathRefresh(const storage::WorkspaceProject& row,
                                                             bool refresh) {
  // Without refresh the && stops before the disk is touched, so a false path_exists then means
  // "not tested" rather than "missing".
  return WorkspaceProject{
      .id = row.id,
      .workspace_id = row.workspace_id,
      .name = row.name,
      .path = row.path,
      .path_exists = refresh && workspacePathExists(row.path),
      .kind = row.kind,
      .source = row.source,
      .repo_root_path = row.repo_root_path,
      .can_git = row.can_git,
      .can_worktrees = row.can_worktrees,
      .can_terminal = row.can_terminal,
      .can_files = row.can_files,
      .created_at = api::ParseStoredTime(row.created_at),
      .updated_at = api::ParseStoredTime(row.updated_at),
  };
}

base::Result<Workspace> storageWorkspaceToAPIWithProjectConverter(
    const base::Context& ctx, storage::WorkspaceProjectRepository& projects,
    const storage::Workspace& row, bool refresh) {
  VM_ASSIGN_OR_RETURN(auto rows, projects.ListByWorkspace(ctx, row.id));
  Workspace ws;
  ws.id = row.id;
  ws.name = std::string(base::TrimSpace(row.name));
  // A name of only spaces is empty after the trim and is shown as "Workspace"; the stored row is
  // not altered.
  if (ws.name.empty()) ws.name = "Workspace";
  for (const auto& p : rows) {
    // With refresh on, this can cost one stat call per project, made in turn on the calling
    // thread.
    ws.workspace_projects.push_back(storageWorkspaceProjectToAPIWithPathRefresh(p, refresh));
  }
  ws.worktree_policy_override =
      storage::NormalizeWorktreePolicyOverride(row.worktree_policy_override);
  ws.last_worktree_sequence = row.last_worktree_sequence;
  ws.created_at = api::ParseStoredTime(row.created_at);
  ws.last_accessed_at = api::ParseStoredTime(row.last_accessed_at);
  return ws;
}

// The kind is copied as stored; normalizeSessionKindForAPI is not applied here.
Session storageSessionToAPI(const storage::Session& row) {
  Session s;
  s.id = row.id;
  s.workspace_id = row.workspace_id;
  s.workspace_project_id = row.workspace_project_id;
  s.session_kind = row.session_kind;
  s.worktree_path = row.worktree_path;
  s.worktree_branch = row.worktree_branch;
  s.worktree_baseline = row.worktree_baseline;
  s.worktree_sequence = row.worktree_sequence;
  s.name = row.name;
  s.created_at = api::ParseStoredTime(row.created_at);
  s.last_accessed_at = api::ParseStoredTime(row.last_accessed_at);
  return s;
}

base::Status validateChatScratchPadContent(const std::string& content) {
  constexpr size_t kScratchPadMaxCodePoints = 100000;
  size_t code_points = 0;  // continuation bytes are not counted
  for (unsigned char c : content) {
    // UTF-8 continuation bytes have the top bits 10. For "é" (C3 A9), C3 masks to C0 and counts,
    // A9 masks to 80 and does not, giving one code point from two bytes.
    if ((c & 0xC0) != 0x80) ++code_points;
  }
  // Exactly 100000 code points pass. Content that is both too long and holds a NUL gets the size
  // error, because this test runs first.
  if (code_points > kScratchPadMaxCodePoints) {
    return base::Fail(base::Error::New("scratch pad content too large"));
  }
  if (content.find('\0') != std::string::npos) {
    return base::Fail(base::Error::New("scratch pad content invalid"));
  }
  return base::Ok();
}

}  // namespace velmora::api
