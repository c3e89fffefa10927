/*
 * Plans a workspace in memory from an opened folder and the picked paths, and later tells which
 * picks bring something new. The picks are cleaned, inspected one by one by the discovery service
 * and folded into a table with one project per cleaned path. Beside the table, a selection is
 * recorded per pick with the sessions it asks for, including those an earlier pick already
 * planned. The summary replays these selections against the known projects and sessions, so it
 * depends on that repetition.
 */
#include "api/store/workspace_bootstrap_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/store/errors.h"
#include "api/store/project_discovery.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// A blank path comes out as ".", not empty, so code that must tell a blank path apart tests it
// before cleaning.
std::string trimmedClean(std::string_view p) { return CleanPath(base::TrimSpace(p)); }

std::string trimmedOrEmpty(const std::optional<std::string>& s) {
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

// Trimmed, cleaned, blank ones and repeats dropped, first occurrence kept.
std::vector<std::string> normalizeWorkspaceBootstrapSelectedPaths(
    const std::vector<std::string>& selected) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : selected) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty()) continue;
    std::string clean = CleanPath(t);
    // The set takes a copy, so the string can still be moved into the result; " /w/a/ " and "/w/a"
    // both clean to "/w/a" and leave one entry.
    if (seen.insert(clean).second) out.push_back(std::move(clean));
  }
  return out;
}

// The project plans being built, one per cleaned path, in first-seen order.
struct ProjectPlanTable {
  std::vector<WorkspaceBootstrapProjectPlan> plans;
  // Maps a cleaned path to its position in plans. Positions survive the vector's growth, where
  // pointers would dangle, but not a reorder of plans.
  std::map<std::string, size_t> index;
};

// Finds or adds the project of a candidate's path and fills it from that candidate. On a repeat,
// the later candidate's kind, root and flags replace the earlier ones while the planned sessions
// stay. The reference points into the table's vector, so it holds only until another project is
// added.
WorkspaceBootstrapProjectPlan& ensureWorkspaceBootstrapProjectPlan(
    const std::string& origin, ProjectPlanTable& table, const WorkspaceDiscoveryCandidate& c) {
  std::string key = CleanPath(c.path);
  auto [it, inserted] = table.index.emplace(key, table.plans.size());
  if (inserted) table.plans.push_back(WorkspaceBootstrapProjectPlan{.path = key});
  WorkspaceBootstrapProjectPlan& plan = table.plans[it->second];
  // The folder's own name, not the candidate's display name.
  plan.name = buildWorkspaceProjectName(key, "Workspace Project");
  plan.kind = c.kind == "git_repo" ? "git_repo" : "folder";
  plan.source = trimmedClean(key) == trimmedClean(origin) ? "origin" : "bootstrap";
  plan.repo_root_path = c.repo_root_path;
  plan.can_git = c.can_git;
  plan.can_worktrees = c.can_worktrees;
  plan.can_terminal = c.can_terminal;
  plan.can_files = c.can_files;
  return plan;
}

// The first session of a kind and cleaned worktree path wins.
void ensureSession(WorkspaceBootstrapProjectPlan& plan, const WorkspaceBootstrapSessionPlan& s) {
  // Cleaning both sides makes "/w/a/." and "/w/a" the same session; a later one with another name
  // or branch is dropped.
  std::string path = CleanPath(s.worktree_path);
  for (const auto& have : plan.sessions) {
    if (have.session_kind == s.session_kind && CleanPath(have.worktree_path) == path) return;
  }
  plan.sessions.push_back(s);
}

WorkspaceBootstrapSessionPlan mainSession(const std::string& worktree_path,
                                          const std::optional<std::string>& branch) {
  return WorkspaceBootstrapSessionPlan{
      .name = "Main Session",
      .session_kind = "default",
      .worktree_path = worktree_path,
      .worktree_branch = trimmedOrEmpty(branch),
  };
}

// Files one inspected pick under its project. Anything but a linked worktree is its own project
// with one main session; a linked worktree needs a second inspection, that of its repository root.
base::Status appendWorkspaceBootstrapCandidate(
    const base::Context& ctx, const WorkspaceDiscoveryService& discovery, const std::string& origin,
    const std::string& selected_path, const WorkspaceDiscoveryCandidate& c, ProjectPlanTable& table,
    std::vector<WorkspaceBootstrapSelection>& selections) {
  if (c.kind != "linked_worktree") {
    WorkspaceBootstrapProjectPlan& plan = ensureWorkspaceBootstrapProjectPlan(origin, table, c);
    WorkspaceBootstrapSessionPlan main = mainSession(c.path, c.branch);
    ensureSession(plan, main);
    selections.push_back(
        {.selected_path = selected_path, .project_path = plan.path, .sessions = {main}});
    return base::Ok();
  }
  // A linked worktree is a session of its main checkout's project.
  std::string repo_path = c.path;
  // Without a usable root, the worktree's own path serves as the project path.
  if (c.repo_root_path && !base::TrimSpace(*c.repo_root_path).empty()) {
    repo_path = trimmedClean(*c.repo_root_path);
  }
  VM_ASSIGN_OR_RETURN(WorkspaceDiscoveryCandidate repo,
                      discovery.buildCandidate(ctx, repo_path, origin, "opened_path"));
  // ensureWorkspaceBootstrapProjectPlan turns a kind other than "git_repo" into "folder", so the
  // kind is set here, whatever the inspection answered.
  repo.kind = "git_repo";
  repo.can_git = true;
  repo.can_worktrees = true;
  WorkspaceBootstrapProjectPlan& plan = ensureWorkspaceBootstrapProjectPlan(origin, table, repo);
  WorkspaceBootstrapSessionPlan main = mainSession(plan.path, repo.branch);
  WorkspaceBootstrapSessionPlan linked{
      .name = buildWorkspaceProjectName(c.path, "Linked Worktree"),
      .session_kind = "linked_worktree",
      .worktree_path = c.path,
      .worktree_branch = trimmedOrEmpty(c.branch),
  };
  // Picking just the worktree still plans the main session of its repository: for /w/repo with
  // worktree /w/repo-feature, the project is /w/repo with both sessions.
  ensureSession(plan, main);
  ensureSession(plan, linked);
  selections.push_back(
      {.selected_path = selected_path, .project_path = plan.path, .sessions = {main, linked}});
  return base::Ok();
}

int sessionKindRank(std::string_view kind) {
  if (kind == "default") return 0;
  if (kind == "linked_worktree") return 1;
  return 2;
}

// Orders by kind rank, then by path without regard to ASCII case; paths that differ just in case
// keep the order in which they were planned.
void sortWorkspaceBootstrapSessions(std::vector<WorkspaceBootstrapSessionPlan>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    int ra = sessionKindRank(a.session_kind), rb = sessionKindRank(b.session_kind);
    if (ra != rb) return ra < rb;
    return base::ToLowerASCII(a.worktree_path) < base::ToLowerASCII(b.worktree_path);
  });
}

}  // namespace

base::Result<WorkspaceBootstrapPlan> buildWorkspaceBootstrapPlanWithDiscoveryService(
    const base::Context& ctx, const WorkspaceDiscoveryService* service, const std::string& path,
    const std::string& origin_path, const std::string& /*name*/,
    const std::vector<std::string>& selected_paths) {
  WorkspaceDiscoveryService local;
  const WorkspaceDiscoveryService& discovery = service != nullptr ? *service : local;

  std::string_view raw = base::TrimSpace(path);
  if (raw.empty()) return base::Fail(api::ErrPathRequired);
  std::string clean = CleanPath(raw);
  std::string_view raw_origin = base::TrimSpace(origin_path);
  std::string origin = raw_origin.empty() ? clean : CleanPath(raw_origin);
  // Only the opened folder must exist; a selected path that does not is
  // planned as a plain folder.
  VM_RETURN_IF_ERROR(checkWorkspaceDirectory(clean));

  std::vector<std::string> selected = normalizeWorkspaceBootstrapSelectedPaths(selected_paths);
  // Picks that are all blank count as none, so {"", "  "} plans the opened folder itself.
  if (selected.empty()) selected.push_back(clean);

  ProjectPlanTable table;
  std::vector<WorkspaceBootstrapSelection> selections;
  for (const auto& sel : selected) {
    VM_ASSIGN_OR_RETURN(WorkspaceDiscoveryCandidate c,
                        discovery.buildCandidate(ctx, sel, origin, "opened_path"));
    VM_RETURN_IF_ERROR(
        appendWorkspaceBootstrapCandidate(ctx, discovery, origin, sel, c, table, selections));
  }
  // Sorting waits until the last pick is in, since it breaks the positions kept in table.index.
  // The selections stay in pick order and name their project by path, so the reorder does not
  // affect them.
  for (auto& plan : table.plans) sortWorkspaceBootstrapSessions(plan.sessions);
  std::stable_sort(table.plans.begin(), table.plans.end(), [](const auto& a, const auto& b) {
    return base::ToLowerASCII(a.path) < base::ToLowerASCII(b.path);
  });
  return WorkspaceBootstrapPlan{
      .path = clean,
      .origin_path = origin,
      .project_plan = std::move(table.plans),
      .selections = std::move(selections),
  };
}

base::Result<WorkspaceBootstrapPlan> buildWorkspaceBootstrapPlan(
    const base::Context& ctx, const std::string& path, const std::string& origin_path,
    const std::string& name, const std::vector<std::string>& selected_paths) {
  return buildWorkspaceBootstrapPlanWithDiscoveryService(ctx, nullptr, path, origin_path, name,
                                                         selected_paths);
}

base::Result<WorkspaceBootstrapPlan> buildWorkspaceBootstrapPlan(
    const std::string& path, const std::string& origin_path, const std::string& name,
    const std::vector<std::string>& selected_paths) {
  return buildWorkspaceBootstrapPlan(base::Context::Background(), path, origin_path, name,
                                     selected_paths);
}

std::string resolveBootstrapWorkspaceName(const BootstrapWorkspaceRequest& request,
                                          std::string_view plan_origin_path) {
  std::string_view name = base::TrimSpace(request.name);
  if (!name.empty()) return std::string(name);
  return workspaceDisplayNameFromPath(plan_origin_path);
}

std::string workspaceMaterializationSessionKey(std::string_view project_path,
                                               std::string_view session_kind,
                                               std::string_view worktree_path) {
  // Normalising the kind lets different spellings share a key, whereas ensureSession compares
  // kinds as written.
  return trimmedClean(project_path) + "::" + normalizeSessionKindForAPI(session_kind) +
         "::" + trimmedClean(worktree_path);
}

WorkspaceBootstrapSelectionSummary summarizeWorkspaceBootstrapSelections(
    const WorkspaceBootstrapPlan* plan, const std::vector<std::string>& project_paths,
    const std::vector<WorkspaceSessionSnapshot>& sessions) {
  WorkspaceBootstrapSelectionSummary out;
  if (plan == nullptr) return out;
  std::set<std::string> known_projects;
  for (const auto& p : project_paths) {
    // A blank path would clean to "." and be taken for a known project.
    if (base::TrimSpace(p).empty()) continue;
    known_projects.insert(trimmedClean(p));
  }
  std::set<std::string> known_sessions;
  for (const auto& s : sessions) {
    known_sessions.insert(
        workspaceMaterializationSessionKey(s.project_path, s.session_kind, s.worktree_path));
  }
  for (const auto& sel : plan->selections) {
    std::string project = trimmedClean(sel.project_path);
    // The insert both tests and records the project, so a later pick of the same path no longer
    // sees it as new.
    bool is_new = known_projects.insert(project).second;
    // The loop does not stop at the first new session, because the rest must be recorded for later
    // picks too. In an empty workspace, a pick of worktree /w/a-wt adds project /w/a and two
    // session keys, so a following pick of /w/a is a duplicate.
    for (const auto& sp : sel.sessions) {
      std::string key =
          workspaceMaterializationSessionKey(project, sp.session_kind, sp.worktree_path);
      if (known_sessions.insert(std::move(key)).second) is_new = true;
    }
    (is_new ? out.attached_paths : out.duplicate_paths).push_back(trimmedClean(sel.selected_path));
  }
  return out;
}

}  // namespace velmora::api
