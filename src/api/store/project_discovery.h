// Project discovery: finds the projects inside a folder before a workspace is
// made or extended, and describes one folder as a project candidate (plain
// folder, git repository, or linked git worktree) from what `git` reports.
//
// This service inspects the local disk itself; git runs as a child process
// with an argument list (never a shell), so a path is data, not a command.
//
//   WorkspaceDiscoveryService discovery;
//   VM_ASSIGN_OR_RETURN(WorkspaceDiscoveryCandidate c,
//                       discovery.buildCandidate(ctx, path, path, "opened_path"));
//   if (c.can_git) { ... c.repo_root_path ... }
//   VM_ASSIGN_OR_RETURN(WorkspaceDiscoveryResponse r, discovery.Discover(ctx, dir, "", false));
//
// Thread-safety: the service holds no state; any thread may use it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/errors.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// The opened path does not exist (HTTP 404 "path does not exist"). The
// error returned carries the file system's text ("stat <path>: no such file
// or directory") and is identifiable with base::Is.
inline const base::Error ErrWorkspacePathNotExist = base::Error::New("file does not exist");
// The opened path exists but is not a directory (HTTP 400).
inline const base::Error ErrWorkspacePathNotDirectory =
    base::Error::New("path must be a directory");
// A path that cannot name a directory here at all: relative, holding a
// NUL, or longer than the file system takes (HTTP 400). The error returned
// carries the refusal's own text.
inline const base::Error ErrWorkspacePathInvalid = base::Error::New("invalid path");
// A blank path is api::ErrPathRequired ("path is required").

// Body of a discovery request.
struct WorkspaceDiscoveryRequest {
  std::string path{};
  std::string origin_path{};  // omitted when empty
  bool deep_scan = false;     // omitted when false
};

// One folder as a project the user may pick.
struct WorkspaceDiscoveryCandidate {
  std::string name{};
  std::string path{};           // cleaned
  std::string relative_path{};  // against the origin; omitted when empty
  std::string kind{};           // "folder", "git_repo" or "linked_worktree"
  std::string description{};
  std::optional<std::string> repo_root_path{};
  std::optional<std::string> branch{};
  std::string source{};  // "opened_path", "immediate_child" or "deep_scan"
  bool outside_origin = false;
  bool selected_by_default = false;
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = false;
  bool can_files = false;
};

// What discovery found in an opened folder.
struct WorkspaceDiscoveryResponse {
  std::string path{};
  std::string name{};
  bool path_exists = false;
  std::string opened_kind{};       // "folder", "git_repo", "linked_worktree", "container_candidate"
  std::string suggested_action{};  // "open_directly" or "review_selection"
  bool requires_selection = false;
  bool can_scan_deeper = false;
  bool deep_scan_performed = false;
  std::vector<WorkspaceDiscoveryCandidate> candidates{};  // always present in JSON
};

// The git facts of one folder.
struct WorkspaceDiscoveryGitInfo {
  std::string kind{};  // "git_repo" or "linked_worktree"
  std::optional<std::string> branch{};
  std::optional<std::string> repo_root_path{};
};

// Discovery on the local disk. See the header comment.
// A subclass may answer from elsewhere (the runner) with the same records.
class WorkspaceDiscoveryService {
 public:
  virtual ~WorkspaceDiscoveryService() = default;

  // Finds the candidates of an opened folder: a repository or linked worktree
  // is offered alone; a folder offers its immediate child folders (and, with
  // `deep_scan`, repositories down to depth 4). The origin defaults to the
  // path. Errors: ErrPathRequired, ErrWorkspacePathNotExist,
  // ErrWorkspacePathNotDirectory, or the failure to read the folder.
  virtual base::Result<WorkspaceDiscoveryResponse> Discover(const base::Context& ctx,
                                                            const std::string& path,
                                                            const std::string& origin_path,
                                                            bool deep_scan) const;

  // Describes one folder. A folder git does not recognise (or one that does
  // not exist) stays a plain folder: local candidate building does not fail.
  virtual base::Result<WorkspaceDiscoveryCandidate> buildCandidate(const base::Context& ctx,
                                                                   const std::string& path,
                                                                   const std::string& origin_path,
                                                                   const std::string& source) const;
};

// Checks that `path` (symbolic links followed) is an existing directory:
// ErrWorkspacePathNotExist (wrapped in the file system's text) when missing,
// ErrWorkspacePathNotDirectory when it is something else, or the file
// system's error.
base::Status checkWorkspaceDirectory(const std::string& path);

// Asks git about a folder; nullopt when it is not inside a work tree.
std::optional<WorkspaceDiscoveryGitInfo> inspectWorkspaceDiscoveryGitInfo(
    const base::Context& ctx, const std::string& folder);

// One sentence describing a candidate for the user.
std::string buildWorkspaceDiscoveryDescription(std::string_view kind,
                                               const std::optional<std::string>& branch,
                                               const std::optional<std::string>& repo_root,
                                               std::string_view path);

// Lexical relations of a cleaned path to an origin: the relative path (empty
// for a blank origin, the origin itself or no relation), whether the path
// lies outside the origin (false for a blank origin), and the number of
// elements below the root (0 for the root itself).
std::string workspaceDiscoveryRelativePath(std::string_view origin, std::string_view path);
bool workspaceDiscoveryOutsideOrigin(std::string_view origin, std::string_view path);
int workspaceDiscoveryDepth(std::string_view root, std::string_view path);

// Folder names discovery never offers or enters: blank, hidden, ".git" and
// build or dependency output ("dist", "build", "node_modules", ...).
bool shouldSkipWorkspaceDiscoveryEntry(std::string_view name);

void to_json(nlohmann::ordered_json& j, const WorkspaceDiscoveryCandidate& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceDiscoveryResponse& v);

}  // namespace velmora::api
