// The path and naming rules of workspaces and projects that both stores and
// the project discovery share: lexical path cleaning, project and workspace
// names from paths, and source locators.
//
//   std::string key = CleanPath(base::TrimSpace(path));
//   std::string name = buildWorkspaceProjectName(key, "Workspace Project");
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/lexical_path.h"

namespace velmora::api {

// Lexical cleaning, shared with the rest of the tree.
using base::CleanPath;

// The last element of the trimmed path (trailing separators ignored, "/" for
// the root); else the trimmed fallback; else "Workspace Project".
std::string buildWorkspaceProjectName(std::string_view path, std::string_view fallback);

// "Workspace" for a blank path or a last element ".", "/" or blank; else the
// last element.
std::string workspaceDisplayNameFromPath(std::string_view path);

// True when a project path is a source locator ("github:..." in any letter
// case, after trimming) rather than a folder on this machine.
bool isProjectSourceLocator(std::string_view path);

// Whether two project paths name the same project: both non-blank and, when
// either is a source locator, the same trimmed text, else the same cleaned path.
bool workspaceProjectPathsEqual(std::string_view a, std::string_view b);

}  // namespace velmora::api
