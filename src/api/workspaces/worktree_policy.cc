/*
 * Decides whether a workspace uses worktrees and creates numbered worktrees on the server itself.
 * The provisioning loop takes the highest number claimed by sessions and the repository, reserves
 * a higher one in the store and passes it to ProvisionSessionWorktree; a conflict error sends it
 * round again. Git work is delegated to the shared worktrees library. The setup script is started
 * by a separate call and reports later through the log and the event hub.
 */
#include "api/workspaces/worktree_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "api/store/path_rules.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "resources/worktrees/git.h"

namespace velmora::api {

namespace wt = worktrees;

// The match is case-sensitive: with a default of true, " disabled " gives {false, "disabled"}, but
// "Disabled" gives {true, "inherit"}.
EffectiveWorktreePolicy ResolveEffectiveWorktreePolicy(bool app_default,
                                                       std::string_view workspace_override) {
  std::string_view v = base::TrimSpace(workspace_override);
  if (v == "enabled") return {true, "enabled"};
  if (v == "disabled") return {false, "disabled"};
  return {app_default, "inherit"};
}

std::string NormalizeWorktreeBaseline(std::string_view value) {
  return wt::NormalizeWorktreeBaseline(value);
}

std::pair<base::Context, base::Context::CancelFunc> withGitTimeout(const base::Context& ctx) {
  return base::Context::WithTimeout(ctx, kGitCommandTimeout);
}

base::Result<std::string> runGitCommand(const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& args) {
  // The time limit is passed with the command, so callers need not wrap the context with
  // withGitTimeout first.
  return wt::RunGit(ctx, {.dir = std::string(dir), .args = args, .timeout = kGitCommandTimeout});
}

base::Result<bool> gitBranchExists(const base::Context& ctx, std::string_view dir,
                                   std::string_view branch) {
  return wt::gitBranchExists(ctx, dir, branch);
}

base::Result<int64_t> highestClaimedWorktreeSequence(const base::Context& ctx,
                                                     std::string_view repo,
                                                     const std::vector<Session>& sessions) {
  std::vector<wt::SequenceClaim> claims;
  claims.reserve(sessions.size());
  for (const Session& s : sessions) {
    // The fields are filled by position. Name, branch and path are all text, so a swapped pair
    // could go unnoticed by the compiler.
    claims.push_back({s.worktree_sequence, s.name, s.worktree_branch, s.worktree_path});
  }
  return wt::highestClaimedWorktreeSequence(ctx, repo, claims);
}

base::Result<WorktreeProvisionResult> ProvisionSessionWorktree(const base::Context& ctx,
                                                               std::string_view raw_repo, int64_t n,
                                                               std::string_view baseline) {
  std::string repo = base::Trimmed(raw_repo);
  if (repo.empty()) {
    return base::Fail(base::Error::New("workspace path is required for worktree provisioning"));
  }
  struct stat st;
  // st is read only after stat succeeds. stat follows symbolic links, so a link to a directory
  // passes, while a project source locator is refused even if a directory has that name.
  if (::stat(repo.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || isProjectSourceLocator(repo)) {
    return base::Fail(base::Errorf("workspace path does not exist: {}", repo));
  }
  if (!wt::isGitRepo(ctx, repo)) {
    return base::Fail(base::Errorf("workspace is not a git repository: {}", repo));
  }
  if (n <= 0) return base::Fail(base::Error::New("worktree sequence must be positive"));
  auto made = wt::CreateWorktree(ctx, {.repo = CleanPath(repo),
                                       .sequence = n,
                                       .baseline_mode = wt::NormalizeWorktreeBaseline(baseline)});
  if (!made) {
    const base::Error& e = made.error();
    // The server's texts name the conflict first: "worktree sequence conflict: <detail>".
    if (base::Is(e, ErrWorktreeSequenceConflict)) {
      // Wrapping puts the conflict text in front and keeps the error recognizable to base::Is,
      // which the retry loop in provisionNextWorktreeLocally depends on.
      return base::Fail(base::Wrap(e, "{}", ErrWorktreeSequenceConflict.message()));
    }
    return base::Fail(e);
  }
  return WorktreeProvisionResult{made->sequence, made->worktree_path, made->branch, made->baseline};
}

base::Result<WorktreeProvisionResult> provisionNextWorktreeLocally(const base::Context& ctx,
                                                                   SessionStore& store,
                                                                   Workspace& workspace,
                                                                   std::string_view raw_repo,
                                                                   std::string_view baseline) {
  std::string repo = base::Trimmed(raw_repo);
  if (repo.empty()) {
    return base::Fail(
        base::Error::New("worktree root path requires an explicit workspace project"));
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Listed afresh on each attempt, so claims made since the last one count. Inactive worktrees
    // are included because their numbers are taken too.
    VM_ASSIGN_OR_RETURN(std::vector<Session> sessions,
                        store.ListSessions(ctx, workspace.id, {.list_inactive_worktrees = true}));
    VM_ASSIGN_OR_RETURN(int64_t claimed, highestClaimedWorktreeSequence(ctx, repo, sessions));
    // With 7 claimed and 4 last recorded the floor is 7, so the reserved number lies above both.
    VM_ASSIGN_OR_RETURN(
        int64_t n, store.ReserveNextWorktreeSequence(
                       ctx, workspace.id, std::max(claimed, workspace.last_worktree_sequence)));
    // Recorded before the worktree is made, so the caller's workspace moves on even when creation
    // fails, and after a conflict the next floor is at least this number.
    workspace.last_worktree_sequence = n;
    auto made = ProvisionSessionWorktree(ctx, repo, n, baseline);
    if (made) return made;
    // Only a taken number is worth another attempt; other failures return at once.
    if (!base::Is(made.error(), ErrWorktreeSequenceConflict)) return base::Fail(made.error());
  }
  // After five conflicts the bare error is returned, without the detail of the last one.
  return base::Fail(ErrWorktreeSequenceConflict);
}

void RunWorktreeSetupAsync(wt::SetupRunner& runner, std::string_view repo,
                           std::string_view worktree, const std::string& workspace_id,
                           const std::string& session_id, std::shared_ptr<WorkspaceEventHub> hub) {
  // The callback may run after this function has returned, so it holds copies of the ids and a
  // share of the hub rather than references.
  runner.Start(repo, worktree, [workspace_id, session_id, hub](const wt::SetupOutcome& o) {
    log::Logger logger = log::Default();
    nlohmann::ordered_json data;
    data["session_id"] = session_id;
    data["worktree_path"] = o.worktree;
    std::string type;
    if (o.ok) {
      logger.Info("worktree setup script completed",
                  {log::String("session_id", session_id), log::String("worktree", o.worktree)});
      type = "worktree_setup_complete";
    } else {
      // The log gets the whole output, while the event below carries a shortened one.
      logger.Warn("worktree setup script failed",
                  {log::String("session_id", session_id), log::String("worktree", o.worktree),
                   log::String("error", o.error), log::String("output", o.output)});
      type = "worktree_setup_failed";
      data["error"] = o.error;
    }
    if (!o.output.empty()) data["output"] = wt::TruncateSetupOutput(o.output);
    // Without a hub the outcome is only logged. A failed publish is ignored, as no caller is
    // waiting for it.
    if (hub) (void)hub->PublishEvent(workspace_id, type, data);
  });
}

}  // namespace velmora::api
