// Shared helpers of the store's workspace, session, startup and preset code:
// the naming and kind rules of workspaces, projects and sessions, the
// lexical path cleaning they compare paths with, the local inspection of a
// project directory, and the conversions from storage rows to API records.
//
//   std::string kind = deriveSessionKind(project_path, worktree_path, 0);
//   VM_ASSIGN_OR_RETURN(Workspace ws, storageWorkspaceToAPIWithProjectConverter(
//                                         ctx, projects, row, /*refresh=*/true));
//
// Thread-safety: the functions are stateless; the inspection runs git as a
// child process and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/path_rules.h"
#include "api/store/records.h"
#include "api/store/workspace_attach_records.h"
#include "base/context.h"
#include "base/error.h"
#include "persistence/workspace_project_repository.h"

namespace velmora::storage {
class WorkspaceProjectRepository;
struct Session;
struct Workspace;
}  // namespace velmora::storage

namespace velmora::api {

using api::Session;
using api::Workspace;
using api::WorkspaceProject;

// "linked_worktree" when the sequence is above 0 or both trimmed paths are
// non-empty and differ after cleaning; else "default".
std::string deriveSessionKind(std::string_view project_path, std::string_view worktree_path,
                              int64_t sequence);

// "linked_worktree" when the trimmed kind is exactly that word, else "default".
std::string normalizeSessionKindForAPI(std::string_view kind);

// True for a non-empty local path that names an existing directory; a
// "github" project-source locator is never a local directory.
bool workspacePathExists(std::string_view path);

// Whether some listed session of the project has the same normalised kind and
// the same cleaned worktree path. Sessions without a project are skipped.
bool hasBootstrapSession(const std::vector<storage::Session>& sessions, std::string_view project_id,
                         std::string_view kind, std::string_view worktree_path);

// The facts derived from a project directory.
struct WorkspaceProjectSpec {
  std::string name{};
  std::string path{};
  std::string kind = "folder";
  std::string source{};
  std::optional<std::string> repo_root_path{};
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = true;
  bool can_files = true;
};

// The project description of a directory: its trimmed path and name, then
// what the workspace discovery's local inspection finds (git asked through
// its command line). A failed inspection leaves the starting values: a
// folder with terminal and file access.
WorkspaceProjectSpec inferWorkspaceProjectSpecFromPath(const base::Context& ctx,
                                                       const storage::Workspace& workspace,
                                                       std::string_view path,
                                                       std::string_view source);

// True when the kind, the trimmed repo roots (absent = "") or a flag differ.
bool workspaceProjectDerivedFieldsChanged(const persistence::WorkspaceProject& row,
                                          const WorkspaceProjectSpec& spec);

// The project record; path_exists is tested on disk only with `refresh`.
WorkspaceProject storageWorkspaceProjectToAPIWithPathRefresh(
    const persistence::WorkspaceProject& row, bool refresh);

// The workspace record with its projects (creation order, then path), each
// converted with or without the path test. A listing error is returned.
base::Result<Workspace> storageWorkspaceToAPIWithProjectConverter(
    const base::Context& ctx, storage::WorkspaceProjectRepository& projects,
    const storage::Workspace& row, bool refresh);

// The session record; times that do not parse become the zero time.
Session storageSessionToAPI(const storage::Session& row);

// A session as the attach summary sees it: its project's path, its kind and
// its worktree path.
struct WorkspaceSessionSnapshot {
  std::string project_path{};
  std::string session_kind{};
  std::string worktree_path{};
};

// Scratch pad content both stores accept: at most 100000 code points
// ("scratch pad content too large") and no NUL byte ("scratch pad content
// invalid").
base::Status validateChatScratchPadContent(const std::string& content);

}  // namespace velmora::api
