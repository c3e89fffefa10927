/*
 * Derives workspace and project names from the last element of a path and decides whether two
 * paths name one project. The naming functions and the locator test trim their input first, and
 * the work is on text alone, so the disk is not read.
 */
#include "api/store/path_rules.h"

#include <vector>

#include "base/strings.h"

namespace velmora::api {
namespace {

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without this case the root would end up as an empty name, since nothing follows its slash;
  // "/a/b//" gives "b".
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isProjectSourceLocator(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  size_t colon = p.find(':');
  if (colon == std::string_view::npos) return false;
  return base::EqualFoldASCII(p.substr(0, colon), "github");
}

bool workspaceProjectPathsEqual(std::string_view a, std::string_view b) {
  std::string ta = base::Trimmed(a), tb = base::Trimmed(b);
  if (ta.empty() || tb.empty()) return false;
  // Locators skip cleaning and compare exactly, so "GitHub:x" and "github:x" differ.
  if (isProjectSourceLocator(ta) || isProjectSourceLocator(tb)) return ta == tb;
  return CleanPath(ta) == CleanPath(tb);
}

std::string buildWorkspaceProjectName(std::string_view path, std::string_view fallback) {
  std::string_view p = base::TrimSpace(path);
  if (!p.empty()) return std::string(lastElement(p));
  std::string_view f = base::TrimSpace(fallback);
  if (!f.empty()) return std::string(f);
  return "Workspace Project";
}

std::string workspaceDisplayNameFromPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return "Workspace";
  std::string_view last = lastElement(p);
  if (last == "." || last == "/" || base::TrimSpace(last).empty()) return "Workspace";
  return std::string(last);
}

}  // namespace velmora::api
