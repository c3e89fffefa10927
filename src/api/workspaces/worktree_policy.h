// The server's worktree rules: the effective policy of a workspace, the
// baseline setting, and the local road that creates a session's numbered
// worktree and runs its setup when no runner does it.
//
// The worktree machinery itself (names, sequences, git, the include copy and
// the setup script) is the shared worktree library the runner uses as well;
// this file gives it the server's error texts, the store's sequence
// reservation and the workspace events of the setup script.
//
//   auto [enabled, override_value] = ResolveEffectiveWorktreePolicy(true,
//   ws.worktree_policy_override); VM_ASSIGN_OR_RETURN(WorktreeProvisionResult r,
//                       provisionNextWorktreeLocally(ctx, store, ws, repo, "default_branch"));
//
// Thread-safety: thread-safe; the store and the hub are.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/store/records.h"
#include "api/store/session_store.h"
#include "base/context.h"
#include "base/error.h"
#include "resources/worktrees/setup.h"
#include "resources/worktrees/worktree.h"

namespace velmora::api {

using worktrees::ErrWorktreeSequenceConflict;

struct EffectiveWorktreePolicy {
  bool enabled = false;
  std::string override_value;  // "enabled", "disabled" or "inherit"
};

// "enabled" and "disabled" (trimmed, exact) decide; anything else follows
// the application default and reads "inherit".
EffectiveWorktreePolicy ResolveEffectiveWorktreePolicy(bool app_default,
                                                       std::string_view workspace_override);

// "head" or "default_branch" (anything else).
std::string NormalizeWorktreeBaseline(std::string_view value);

// The limit of one git command of the local road.
inline constexpr std::chrono::seconds kGitCommandTimeout{20};

// `ctx` limited to kGitCommandTimeout.
std::pair<base::Context, base::Context::CancelFunc> withGitTimeout(const base::Context& ctx);

// git's trimmed standard output, or "git <args>: <exit> (<output>)".
base::Result<std::string> runGitCommand(const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& args);

// Exit 0 true, exit 1 false, anything else "check branch <b>: <cause>".
base::Result<bool> gitBranchExists(const base::Context& ctx, std::string_view dir,
                                   std::string_view branch);

struct WorktreeProvisionResult {
  int64_t sequence = 0;
  std::string worktree_path;
  std::string branch_name;
  std::string baseline;
};

// The highest sequence claimed by the sessions and, with a repository, by
// its worktrees root and its worktree branches.
base::Result<int64_t> highestClaimedWorktreeSequence(const base::Context& ctx,
                                                     std::string_view repo,
                                                     const std::vector<Session>& sessions);

// Creates the worktree with sequence `n` beside `repo`. A taken number fails
// with an error wrapping ErrWorktreeSequenceConflict ("worktree sequence
// conflict: worktree path already exists: <p>" and the like).
base::Result<WorktreeProvisionResult> ProvisionSessionWorktree(const base::Context& ctx,
                                                               std::string_view repo, int64_t n,
                                                               std::string_view baseline);

// Reserves the next number above every claimed one and creates the
// worktree, up to five times while numbers turn out to be taken; then fails
// with ErrWorktreeSequenceConflict.
base::Result<WorktreeProvisionResult> provisionNextWorktreeLocally(const base::Context& ctx,
                                                                   SessionStore& store,
                                                                   Workspace& workspace,
                                                                   std::string_view repo,
                                                                   std::string_view baseline);

// Starts the repository's setup script in the new worktree (when it has
// one); its end is published to the workspace as "worktree_setup_complete"
// or "worktree_setup_failed" (output cut to 2000 bytes) and logged.
void RunWorktreeSetupAsync(worktrees::SetupRunner& runner, std::string_view repo,
                           std::string_view worktree, const std::string& workspace_id,
                           const std::string& session_id, std::shared_ptr<WorkspaceEventHub> hub);

}  // namespace velmora::api
