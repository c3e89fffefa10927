// The stored row of a workspace project: a directory a workspace works on (a
// folder, a git repository or a linked worktree) with the capabilities found
// for it, as the execution plane reads it to materialise a project.
//
// Thread-safety: a plain value.
#pragma once

#include <optional>
#include <string>

namespace velmora::persistence {

struct WorkspaceProject {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string path;  // compared as exact text
  std::string kind;
  std::string source;
  std::optional<std::string> repo_root_path;  // absent is NULL, distinct from ""
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = true;
  bool can_files = true;
  std::string created_at;
  std::string updated_at;
};

}  // namespace velmora::persistence
