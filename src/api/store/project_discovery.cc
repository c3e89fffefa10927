/*
 * Inspects a folder and works out whether it is a Git checkout, a linked worktree, a plain folder
 * or a container of folders to choose from. Discover checks the directory, builds a candidate for
 * the path itself and returns at once when git recognises it; otherwise it scans the immediate
 * children and, on request, deeper levels. Candidates are made by buildCandidate, which asks git
 * about the folder and fills in kind, description and capabilities. Relations between paths are
 * computed on text, while git and the directory reads supply the facts from disk.
 */
#include "api/store/project_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/store/path_rules.h"
#include "base/strings.h"
#include "resources/worktrees/git.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;

constexpr auto kWorkspaceGitTimeout = std::chrono::seconds(5);
constexpr auto kGitCommandTimeout = std::chrono::seconds(20);
// Depth counts path elements below the scanned root, so "/r/a/b/c/d" is at the last level looked
// at for root "/r".
constexpr int kMaxDeepScanDepth = 4;

// Lexical relative path of `targpath` from `basepath`, as a path library of
// the usual kind computes it; nullopt when no relative path exists (one is
// absolute and the other not, or the base climbs through "..").
std::optional<std::string> relativePath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  bool base_rooted = !base.empty() && base[0] == '/';
  bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return std::nullopt;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths one element at a time; b0 and t0 mark the start of the first element not yet
  // known to match. For "/a/b" and "/a/c/d" the walk stops with both at 3, before "b" and "c".
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // The base's next element is "..", a folder whose name the text does not tell, so there is no
  // way to spell the path back down.
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  // One ".." is needed for each base element left over, that is one more than the slashes that
  // remain. In the example "b" has no slash, giving ".." and then "../c/d".
  if (b0 != bl) {
    size_t seps = std::count(base.begin() + static_cast<ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

struct GitOutput {
  bool ok = false;
  std::string text;  // standard output, trimmed
};

// Runs git in `dir` with an argument list: the folder is a working
// directory, never part of a command line. The one git runner of the
// programs gives it an environment without our secrets and without a
// repository inherited from whoever started us; values come from standard
// output only, so a warning cannot become part of a path.
GitOutput runGit(const base::Context& ctx, const std::string& dir, std::vector<std::string> args,
                 std::chrono::nanoseconds timeout) {
  auto r = worktrees::ExecGit(ctx, {.dir = dir, .args = std::move(args), .timeout = timeout});
  // A command that could not be run looks like a failed one with no output; a non-zero exit keeps
  // its text, so callers test ok first.
  if (!r) return {};
  return GitOutput{.ok = r->status.Success(), .text = base::Trimmed(r->out)};
}

bool existsOnDisk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string joinPath(std::string_view base, std::string_view elem) {
  std::string joined(base);
  joined += '/';
  joined += elem;
  return CleanPath(joined);
}

// A path git printed, made absolute against the top level, else the folder.
std::string workspaceDiscoveryResolveGitPath(const std::string& value, const std::string& toplevel,
                                             const std::string& folder) {
  if (!value.empty() && value.front() == '/') return value;
  std::vector<std::string> bases;
  for (const auto* b : {&toplevel, &folder}) {
    if (!base::TrimSpace(*b).empty()) bases.push_back(*b);
  }
  for (const auto& b : bases) {
    std::string candidate = joinPath(b, value);
    if (existsOnDisk(candidate)) return candidate;
  }
  if (!bases.empty()) return joinPath(bases.front(), value);
  return CleanPath(value);
}

// The checkout that owns a linked worktree: git lists the main checkout
// first, so the first listed path other than the folder itself.
std::optional<std::string> workspaceDiscoveryOwningWorktreePath(const base::Context& ctx,
                                                                const std::string& folder) {
  GitOutput out = runGit(ctx, folder, {"worktree", "list", "--porcelain"}, kGitCommandTimeout);
  if (!out.ok) return std::nullopt;
  std::string self = CleanPath(folder);
  std::optional<std::string> first;
  for (const auto& line : base::Split(out.text, "\n")) {
    if (!line.starts_with("worktree ")) continue;
    std::string_view rest = base::TrimSpace(std::string_view(line).substr(9));
    if (rest.empty()) continue;
    std::string listed = CleanPath(rest);
    if (listed != self) return listed;
    if (!first) first = listed;
  }
  // Reached when nothing but the folder itself was listed; with no usable line at all the result
  // is null and the caller falls back to the top level.
  return first;
}

int kindRank(std::string_view kind) {
  if (kind == "git_repo") return 0;
  if (kind == "linked_worktree") return 1;
  if (kind == "folder") return 2;
  return 3;
}

void sortWorkspaceDiscoveryCandidates(std::vector<WorkspaceDiscoveryCandidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    int ra = kindRank(a.kind), rb = kindRank(b.kind);
    if (ra != rb) return ra < rb;
    return base::ToLowerASCII(a.name) < base::ToLowerASCII(b.name);
  });
}

// The first list wins when a cleaned path occurs twice. Discover passes the immediate children
// first, so their entries keep the source "immediate_child".
std::vector<WorkspaceDiscoveryCandidate> mergeWorkspaceDiscoveryCandidates(
    const std::vector<std::vector<WorkspaceDiscoveryCandidate>>& lists) {
  std::set<std::string> seen;
  std::vector<WorkspaceDiscoveryCandidate> out;
  for (const auto& list : lists) {
    for (const auto& c : list) {
      if (seen.insert(CleanPath(c.path)).second) out.push_back(c);
    }
  }
  sortWorkspaceDiscoveryCandidates(out);
  return out;
}

// Directory entries in name order; symbolic links are reported as such.
base::Result<std::vector<fs::directory_entry>> readDirSorted(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::Errorf("open {}: {}", dir, ec.message()));
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::Errorf("readdirent {}: {}", dir, ec.message()));
    entries.push_back(*it);
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops as if
  // finished; this check tells the two apart.
  if (ec) return base::Fail(base::Errorf("readdirent {}: {}", dir, ec.message()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return entries;
}

// A real directory, not a symbolic link to one.
bool isPlainDirectory(const fs::directory_entry& e) {
  std::error_code ec;
  // is_directory follows links, hence the second test. Following a link could lead the deep scan
  // out of its root or round in a circle. An entry that cannot be examined counts as no directory.
  return e.is_directory(ec) && !e.is_symlink(ec);
}

struct ChildScan {
  std::vector<WorkspaceDiscoveryCandidate> candidates;
  bool found_directory = false;
};

// Builds one candidate for each child directory that is not skipped, plain folders included.
// Failing to read the folder is an error here, while the deep scan passes over an unreadable one.
base::Result<ChildScan> scanImmediateChildren(const base::Context& ctx,
                                              const WorkspaceDiscoveryService& svc,
                                              const std::string& path, const std::string& origin) {
  VM_ASSIGN_OR_RETURN(auto entries, readDirSorted(path));
  ChildScan out;
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (!isPlainDirectory(e) || shouldSkipWorkspaceDiscoveryEntry(name)) continue;
    VM_ASSIGN_OR_RETURN(auto c,
                        svc.buildCandidate(ctx, joinPath(path, name), origin, "immediate_child"));
    out.candidates.push_back(std::move(c));
    out.found_directory = true;
  }
  sortWorkspaceDiscoveryCandidates(out.candidates);
  return out;
}

// Recursive depth-first search that adds to recorded the Git folders at depths 2 to 4. Plain
// folders are entered but never recorded, so the result holds repositories and linked worktrees
// only.
void walkDescendants(const base::Context& ctx, const WorkspaceDiscoveryService& svc,
                     const std::string& root, const std::string& dir, const std::string& origin,
                     std::map<std::string, WorkspaceDiscoveryCandidate>& recorded) {
  auto entries = readDirSorted(dir);
  if (!entries) return;  // an unreadable folder is passed over
  for (const auto& e : *entries) {
    // On cancellation the walk stops quietly and what has been recorded so far stands; no error is
    // reported.
    if (ctx.Done()) return;
    std::string name = e.path().filename().string();
    if (!isPlainDirectory(e) || shouldSkipWorkspaceDiscoveryEntry(name)) continue;
    std::string child = joinPath(dir, name);
    int depth = workspaceDiscoveryDepth(root, child);
    if (depth > kMaxDeepScanDepth) continue;
    // Depth 1 is already covered by scanImmediateChildren, so such a child is only walked through,
    // without asking git about it.
    if (depth <= 1) {
      walkDescendants(ctx, svc, root, child, origin, recorded);
      continue;
    }
    auto c = svc.buildCandidate(ctx, child, origin, "deep_scan");
    if (!c || c->kind == "folder") {
      walkDescendants(ctx, svc, root, child, origin, recorded);
      continue;
    }
    // A repository (or a folder inside one, or a linked worktree) is
    // offered whole; what lies below it is not offered separately.
    std::string key = CleanPath(c->path);
    // The key is taken before the move empties the candidate; emplace keeps an entry already
    // recorded under that path.
    recorded.emplace(key, std::move(*c));
  }
}

std::vector<WorkspaceDiscoveryCandidate> scanDescendants(const base::Context& ctx,
                                                         const WorkspaceDiscoveryService& svc,
                                                         const std::string& root,
                                                         const std::string& origin) {
  std::map<std::string, WorkspaceDiscoveryCandidate> recorded;
  walkDescendants(ctx, svc, root, root, origin, recorded);
  std::vector<WorkspaceDiscoveryCandidate> out;
  // The map yields path order, and the stable sort keeps it between equals: of two repositories
  // named "app", "/r/a/app" comes before "/r/b/app".
  for (auto& [_, c] : recorded) out.push_back(std::move(c));
  sortWorkspaceDiscoveryCandidates(out);
  return out;
}

}  // namespace

// stat follows symbolic links, so an opened path may be a link to a directory, unlike the entries
// met in a scan.
base::Status checkWorkspaceDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once, since later library calls may overwrite it.
    int err = errno;
    std::string text = fmt::format("stat {}: {}", path, std::strerror(err));
    if (err == ENOENT || err == ENOTDIR) {
      return base::Fail(base::Error::WithCause(text, ErrWorkspacePathNotExist));
    }
    if (err == ENAMETOOLONG)
      return base::Fail(base::Error::WithCause(text, ErrWorkspacePathInvalid));
    return base::Fail(base::Error::New(text));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(ErrWorkspacePathNotDirectory);
  return base::Ok();
}

// Leaves out blank names, dot entries such as ".git", and three fixed folder names. Those are
// matched exactly, so "Build" is still scanned.
bool shouldSkipWorkspaceDiscoveryEntry(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (n.empty() || n.front() == '.') return true;
  for (std::string_view skip : {"dist", "build", "node_modules"}) {
    if (n == skip) return true;
  }
  return false;
}

// Empty when there is no origin, no relative path, or the path is the origin itself. A path
// outside gives a climbing result: "/a/c" from "/a/b" is "../c".
std::string workspaceDiscoveryRelativePath(std::string_view origin, std::string_view path) {
  std::string_view o = base::TrimSpace(origin);
  if (o.empty()) return "";
  auto rel = relativePath(o, path);
  if (!rel || *rel == ".") return "";
  return *rel;
}

bool workspaceDiscoveryOutsideOrigin(std::string_view origin, std::string_view path) {
  std::string_view o = base::TrimSpace(origin);
  if (o.empty()) return false;
  auto rel = relativePath(o, path);
  // The slash matters: a child named "..x" gives the relative path "..x" and lies inside the
  // origin. Having no relative path counts as outside.
  return !rel || *rel == ".." || rel->starts_with("../");
}

int workspaceDiscoveryDepth(std::string_view root, std::string_view path) {
  auto rel = relativePath(base::TrimSpace(root), path);
  if (!rel || *rel == ".") return 0;
  return static_cast<int>(base::Split(*rel, "/").size());
}

std::string buildWorkspaceDiscoveryDescription(std::string_view kind,
                                               const std::optional<std::string>& branch,
                                               const std::optional<std::string>& repo_root,
                                               std::string_view path) {
  std::string on_branch;
  if (branch && !base::TrimSpace(*branch).empty()) {
    on_branch = " on branch " + base::Trimmed(*branch);
  }
  if (kind == "git_repo") {
    // The kind "git_repo" also covers a subfolder of a checkout, which shows by a repository root
    // that differs from the path.
    if (repo_root && CleanPath(base::TrimSpace(*repo_root)) != CleanPath(path)) {
      return "Folder inside a Git repository" + on_branch +
             ". Velmora will keep repo-aware actions available.";
    }
    return "Git repository" + on_branch +
           ". Velmora can use Git, terminal, and linked worktree features here.";
  }
  if (kind == "linked_worktree") {
    return "Linked worktree" + on_branch + ". This keeps worktree-specific chat and Git context.";
  }
  return "Plain folder. Can be attached without Git-specific actions.";
}

std::optional<WorkspaceDiscoveryGitInfo> inspectWorkspaceDiscoveryGitInfo(
    const base::Context& ctx, const std::string& folder) {
  GitOutput inside =
      runGit(ctx, folder, {"rev-parse", "--is-inside-work-tree"}, kWorkspaceGitTimeout);
  // Inside a .git folder or a bare repository the command succeeds but prints "false", so the text
  // is tested as well as the status.
  if (!inside.ok || inside.text != "true") return std::nullopt;
  GitOutput top = runGit(ctx, folder, {"rev-parse", "--show-toplevel"}, kGitCommandTimeout);
  if (!top.ok) return std::nullopt;
  std::string toplevel = CleanPath(top.text);
  GitOutput branch = runGit(ctx, folder, {"rev-parse", "--abbrev-ref", "HEAD"}, kGitCommandTimeout);
  GitOutput git_dir = runGit(ctx, folder, {"rev-parse", "--absolute-git-dir"}, kGitCommandTimeout);
  if (!git_dir.ok) return std::nullopt;
  GitOutput common = runGit(ctx, folder, {"rev-parse", "--git-common-dir"}, kGitCommandTimeout);
  if (!common.ok) return std::nullopt;
  std::string abs_git_dir = CleanPath(git_dir.text);
  std::string common_dir =
      CleanPath(workspaceDiscoveryResolveGitPath(common.text, toplevel, folder));

  WorkspaceDiscoveryGitInfo info;
  // A linked worktree has its own git directory, such as "/r/.git/worktrees/x", but shares the
  // common one, "/r/.git"; in a main checkout the two are equal.
  if (abs_git_dir != common_dir) {
    info.kind = "linked_worktree";
    info.repo_root_path = workspaceDiscoveryOwningWorktreePath(ctx, folder).value_or(toplevel);
  } else {
    info.kind = "git_repo";
    info.repo_root_path = toplevel;
  }
  // A missing branch does not end the inspection: in a repository without commits HEAD cannot be
  // resolved, yet the folder is still a repository.
  if (branch.ok && !branch.text.empty()) info.branch = branch.text;
  return info;
}

// Starts from a plain folder with terminal and file access and upgrades it when git recognises the
// path. Failing git commands therefore leave a "folder" candidate instead of an error.
base::Result<WorkspaceDiscoveryCandidate> WorkspaceDiscoveryService::buildCandidate(
    const base::Context& ctx, const std::string& path, const std::string& origin_path,
    const std::string& source) const {
  std::string clean = CleanPath(path);
  WorkspaceDiscoveryCandidate c{
      .name = buildWorkspaceProjectName(clean, "Workspace Project"),
      .path = clean,
      .relative_path = workspaceDiscoveryRelativePath(origin_path, clean),
      .kind = "folder",
      .description =
          buildWorkspaceDiscoveryDescription("folder", std::nullopt, std::nullopt, clean),
      .source = source,
      .outside_origin = workspaceDiscoveryOutsideOrigin(origin_path, clean),
      .selected_by_default = source == "opened_path",
      .can_git = false,
      .can_worktrees = false,
      .can_terminal = true,
      .can_files = true,
  };
  auto info = inspectWorkspaceDiscoveryGitInfo(ctx, clean);
  if (!info) return c;
  c.kind = info->kind;
  c.repo_root_path = info->repo_root_path;
  c.branch = info->branch;
  c.can_git = true;
  c.can_worktrees = info->kind == "git_repo";
  c.selected_by_default = true;
  c.description = buildWorkspaceDiscoveryDescription(c.kind, c.branch, c.repo_root_path, clean);
  return c;
}

base::Result<WorkspaceDiscoveryResponse> WorkspaceDiscoveryService::Discover(
    const base::Context& ctx, const std::string& path, const std::string& origin_path,
    bool deep_scan) const {
  std::string_view raw = base::TrimSpace(path);
  if (raw.empty()) return base::Fail(api::ErrPathRequired);
  std::string clean = CleanPath(raw);
  std::string_view raw_origin = base::TrimSpace(origin_path);
  // Without an origin the path serves as its own, so its relative path is empty and nothing below
  // it counts as outside.
  std::string origin = raw_origin.empty() ? clean : CleanPath(raw_origin);
  VM_RETURN_IF_ERROR(checkWorkspaceDirectory(clean));
  VM_ASSIGN_OR_RETURN(WorkspaceDiscoveryCandidate opened,
                      buildCandidate(ctx, clean, origin, "opened_path"));

  WorkspaceDiscoveryResponse r{
      .path = clean,
      .name = buildWorkspaceProjectName(clean, "Workspace"),
      .path_exists = true,
  };
  // A path git recognises is offered alone; neither scan runs, even when deep_scan is set.
  if (opened.kind == "git_repo" || opened.kind == "linked_worktree") {
    r.opened_kind = opened.kind;
    r.suggested_action = "open_directly";
    r.candidates = {std::move(opened)};
    return r;
  }
  VM_ASSIGN_OR_RETURN(ChildScan children, scanImmediateChildren(ctx, *this, clean, origin));
  bool any_repo = std::any_of(children.candidates.begin(), children.candidates.end(), [](auto& c) {
    return c.kind == "git_repo" || c.kind == "linked_worktree";
  });
  // A deeper scan is proposed only when there are child directories and none of them is in Git.
  // With deep_scan already set there is nothing further to propose.
  bool can_scan_deeper = !deep_scan && children.found_directory && !any_repo;
  std::vector<WorkspaceDiscoveryCandidate> list = std::move(children.candidates);
  if (deep_scan) {
    auto deeper = scanDescendants(ctx, *this, clean, origin);
    list = mergeWorkspaceDiscoveryCandidates({list, deeper});
    can_scan_deeper = false;
  }
  r.deep_scan_performed = deep_scan;
  // Any candidate found, even a plain folder, makes the opened path a container to choose from,
  // and the path itself is then not among the candidates. With none, the path is offered as a
  // folder.
  if (!list.empty()) {
    r.opened_kind = "container_candidate";
    r.suggested_action = "review_selection";
    r.requires_selection = true;
    r.can_scan_deeper = can_scan_deeper;
    r.candidates = std::move(list);
  } else {
    r.opened_kind = "folder";
    r.suggested_action = "open_directly";
    r.candidates = {std::move(opened)};
  }
  return r;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceDiscoveryCandidate& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["path"] = v.path;
  // An empty relative path and a null root or branch leave their keys out; the flags are written
  // even when false.
  if (!v.relative_path.empty()) j["relative_path"] = v.relative_path;
  j["kind"] = v.kind;
  j["description"] = v.description;
  if (v.repo_root_path) j["repo_root_path"] = *v.repo_root_path;
  if (v.branch) j["branch"] = *v.branch;
  j["source"] = v.source;
  j["outside_origin"] = v.outside_origin;
  j["selected_by_default"] = v.selected_by_default;
  j["can_git"] = v.can_git;
  j["can_worktrees"] = v.can_worktrees;
  j["can_terminal"] = v.can_terminal;
  j["can_files"] = v.can_files;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceDiscoveryResponse& v) {
  j = nlohmann::ordered_json::object();
  j["path"] = v.path;
  j["name"] = v.name;
  j["path_exists"] = v.path_exists;
  j["opened_kind"] = v.opened_kind;
  j["suggested_action"] = v.suggested_action;
  j["requires_selection"] = v.requires_selection;
  j["can_scan_deeper"] = v.can_scan_deeper;
  j["deep_scan_performed"] = v.deep_scan_performed;
  // Starting from an array makes an empty candidate list come out as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : v.candidates) {
    nlohmann::ordered_json item;
    to_json(item, c);
    list.push_back(std::move(item));
  }
  j["candidates"] = std::move(list);
}

}  // namespace velmora::api
