/*
 * Compares and combines paths as text after cleaning them with base::CleanPath, so different
 * spellings of one path agree. Rel does the main work element by element, and Within only reads
 * the shape of its result. Links are not resolved, so a caller that cares about them must do that
 * first.
 */
#include "resources/worktrees/path_text.h"

#include <vector>

#include "base/lexical_path.h"

namespace velmora::worktrees {

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : base::CleanPath(b);
  if (b.empty()) return base::CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return base::CleanPath(joined);
}

std::string Base(std::string_view path) {
  std::string c = base::CleanPath(path);
  if (c == "/") return "/";
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

std::optional<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = base::CleanPath(base_path);
  std::string target = base::CleanPath(target_path);
  if (base == target) return ".";
  if ((base.front() == '/') != (target.front() == '/')) return std::nullopt;
  // A cleaned "." stands for no elements. Kept, it would count as one, and Rel(".", "x") would
  // give "../x" instead of "x".
  if (base == ".") base.clear();
  if (target == ".") target.clear();
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = p.starts_with("/") ? 1 : 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  std::vector<std::string> b = split(base), t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // A base that still has ".." after the common part cannot be climbed back.
  for (size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return std::nullopt;
  }
  std::string out;
  // From "/a/b" to "/a/c" one element is shared, so this loop gives ".." and the next makes it
  // "../c".
  for (size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

bool Within(std::string_view root, std::string_view path) {
  std::optional<std::string> rel = Rel(root, path);
  if (!rel) return false;
  // The slash matters: a child named "..x" is still inside.
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace velmora::worktrees
