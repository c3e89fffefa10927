// Workspaces and projects of the in-memory store: reads (refreshing and
// stored projection), bootstrap and attach from a ready plan, the owner-record
// access checks, the worktree policy, environment preferences and the two
// generated secrets.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/shared_rules.h"
#include "api/store/workspace_bootstrap_plan.h"
#include "base/ids.h"
#include "base/strings.h"
#include "storage/session_repository.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using api::ErrPathRequired;
using api::ErrWorkspaceAccessDenied;
using api::Time;
using api::WorkspaceEnvironmentSettings;

// The zero byte keeps the two ids apart: accounts "ab" and "a" with workspaces "c" and "bc" would
// otherwise both give "abc". Both parts are trimmed, so padded ids reach the same entry.
std::string environmentSettingsKey(std::string_view account_id, std::string_view workspace_id) {
  std::string key = base::Trimmed(account_id);
  key.push_back('\0');
  key += base::Trimmed(workspace_id);
  return key;
}

// Puts a held project into the row shape that workspaceProjectDerivedFieldsChanged takes. Times
// become text in seconds, and path_exists is not carried over.
storage::WorkspaceProject toStorageProject(const WorkspaceProject& p) {
  return storage::WorkspaceProject{
      .id = p.id,
      .workspace_id = p.workspace_id,
      .name = p.name,
      .path = p.path,
      .kind = p.kind,
      .source = p.source,
      .repo_root_path = p.repo_root_path,
      .can_git = p.can_git,
      .can_worktrees = p.can_worktrees,
      .can_terminal = p.can_terminal,
      .can_files = p.can_files,
      .created_at = api::FormatTimeSeconds(p.created_at),
      .updated_at = api::FormatTimeSeconds(p.updated_at),
  };
}

// Returns the held secret or creates it on first use. The check and the assignment share one lock,
// so two first callers cannot end up with different secrets. The op text is wrapped into the error
// to tell which secret failed.
base::Result<std::string> generateSecret(std::mutex& mu, std::string& secret, const char* op) {
  std::lock_guard lock(mu);
  if (!secret.empty()) return secret;
  std::array<unsigned char, 32> bytes{};
  try {
    base::RandomBytes(bytes);
  } catch (const std::exception& e) {
    // The secret is still empty on this path, so the next call tries again.
    return base::Fail(base::Wrap(base::Error::New(e.what()), "{}", op));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // Each byte gives two lowercase hex digits, high half first: 0xaf becomes 'a' (10) and then 'f'
  // (15). The 32 bytes thus fill the 64 reserved characters.
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  secret = hex;
  return secret;
}

}  // namespace

// --- projects

std::vector<WorkspaceProject> MemoryStore::listWorkspaceProjectsByWorkspaceIDWithPathRefresh(
    const std::string& workspace_id, bool refresh) const {
  // Follows the workspace's id list to the project records. A workspace without a list gives an
  // empty result, and an id whose record is gone is skipped, so a delete running alongside does
  // not fail the read.
  std::vector<WorkspaceProject> out;
  auto ids = projects_by_workspace_.Load(workspace_id);
  if (!ids) return out;
  for (const auto& id : *ids) {
    auto project = workspace_projects_.Load(id);
    if (!project) continue;
    // Without refresh, path_exists keeps the value it was last stored with and the disk is not
    // consulted here.
    if (refresh) project->path_exists = workspacePathExists(project->path);
    out.push_back(std::move(*project));
  }
  // Oldest first. The sort has to be stable because projects created by one plan share a single
  // timestamp; ties then stay in the order of the id list.
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkspaceProject& a, const WorkspaceProject& b) {
                     return a.created_at.instant() < b.created_at.instant();
                   });
  return out;
}

// Infers the facts of each project again from its directory and writes back only real differences.
// All projects changed in one pass get the same updated_at.
void MemoryStore::refreshWorkspaceProjectMetadata(const base::Context& ctx,
                                                  const Workspace& workspace) {
  Time now = api::NowUTC();
  auto ids = projects_by_workspace_.Load(workspace.id);
  if (!ids) return;
  storage::Workspace row{.id = workspace.id, .name = workspace.name};
  for (const auto& id : *ids) {
    auto project = workspace_projects_.Load(id);
    if (!project) continue;
    std::string path = base::Trimmed(project->path);
    // A missing directory keeps its stored facts.
    if (path.empty() || !workspacePathExists(path)) continue;
    WorkspaceProjectSpec spec = inferWorkspaceProjectSpecFromPath(ctx, row, path, project->source);
    // Skipping unchanged projects keeps updated_at meaningful: a plain read does not move it.
    if (!workspaceProjectDerivedFieldsChanged(toStorageProject(*project), spec)) continue;
    // Only the inferred fields are written; name, path, source and created_at stay as they were.
    workspace_projects_.Update(id, [&](WorkspaceProject& p) {
      p.kind = spec.kind;
      p.repo_root_path = spec.repo_root_path;
      p.can_git = spec.can_git;
      p.can_worktrees = spec.can_worktrees;
      p.can_terminal = spec.can_terminal;
      p.can_files = spec.can_files;
      p.updated_at = now;
    });
  }
}

// Tests the directory on every call, so path_exists reflects the disk at the time of the read.
// GetWorkspaceProjectStoredProjection is the variant that skips this test.
base::Result<WorkspaceProject> MemoryStore::GetWorkspaceProject(const base::Context&,
                                                                const std::string& project_id) {
  auto project = workspace_projects_.Load(project_id);
  if (!project) return base::Fail(ErrNotFound);
  project->path_exists = workspacePathExists(project->path);
  return std::move(*project);
}

base::Result<WorkspaceProject> MemoryStore::GetWorkspaceProjectStoredProjection(
    const base::Context&, const std::string& project_id) {
  auto project = workspace_projects_.Load(project_id);
  if (!project) return base::Fail(ErrNotFound);
  return std::move(*project);
}

base::Result<std::vector<WorkspaceProject>> MemoryStore::ListWorkspaceProjects(
    const base::Context&, const std::string& workspace_id) {
  return listWorkspaceProjectsByWorkspaceIDWithPathRefresh(workspace_id, true);
}

// Scans the workspace's projects in creation order and returns the first whose path matches. A
// blank path counts as not found. The comparison goes through workspaceProjectPathsEqual, so
// callers should not replace it with a plain string test.
base::Result<WorkspaceProject> MemoryStore::GetWorkspaceProjectByPath(
    const base::Context&, const std::string& workspace_id, const std::string& path) {
  std::string want = base::Trimmed(path);
  if (want.empty()) return base::Fail(ErrNotFound);
  for (auto& project : listWorkspaceProjectsByWorkspaceIDWithPathRefresh(workspace_id, true)) {
    if (workspaceProjectPathsEqual(project.path, want)) return std::move(project);
  }
  return base::Fail(ErrNotFound);
}

// Updates the project already held for this path or creates one. A blank path yields a successful
// but empty optional, which the caller must test before using the project.
base::Result<std::optional<WorkspaceProject>> MemoryStore::upsertWorkspaceProject(
    const base::Context& ctx, const std::string& workspace_id, Time now,
    const api::WorkspaceBootstrapProjectPlan& spec) {
  std::string path = base::Trimmed(spec.path);
  if (path.empty()) return std::optional<WorkspaceProject>();
  auto existing = GetWorkspaceProjectByPath(ctx, workspace_id, path);
  if (existing) {
    // The id, the stored path and created_at survive an update, so sessions that refer to the
    // project by id keep matching.
    auto updated = workspace_projects_.Update(existing->id, [&](WorkspaceProject& p) {
      p.name = buildWorkspaceProjectName(path, spec.name);
      p.path_exists = workspacePathExists(p.path);
      p.kind = spec.kind;
      p.repo_root_path = spec.repo_root_path;
      p.can_git = spec.can_git;
      p.can_worktrees = spec.can_worktrees;
      p.can_terminal = spec.can_terminal;
      p.can_files = spec.can_files;
      // A recorded source wins over the plan's; only a blank one is filled.
      if (base::TrimSpace(p.source).empty()) p.source = spec.source;
      p.updated_at = now;
    });
    // If the project was removed between the lookup and the update, there is no result here and
    // control falls through to creation.
    if (updated) return std::optional<WorkspaceProject>(std::move(*updated));
  }
  // Creation: the workspace must still be held.
  VM_RETURN_IF_ERROR(GetWorkspace(ctx, workspace_id));
  // The check above goes through GetWorkspace, which takes workspaces_mu_, so this method must not
  // be called with that mutex held.
  WorkspaceProject project{
      .id = "wsp_" + api::NewID(),
      .workspace_id = workspace_id,
      .name = buildWorkspaceProjectName(path, spec.name),
      .path = path,
      .path_exists = workspacePathExists(path),
      .kind = spec.kind,
      .source = spec.source,
      .repo_root_path = spec.repo_root_path,
      .can_git = spec.can_git,
      .can_worktrees = spec.can_worktrees,
      .can_terminal = spec.can_terminal,
      .can_files = spec.can_files,
      .created_at = now,
      .updated_at = now,
  };
  // The record is stored before its id is listed, so whoever finds the id in the list can also
  // load the project.
  workspace_projects_.Store(project.id, project);
  projects_by_workspace_.Upsert(workspace_id, [&](IDList& ids) { ids.push_back(project.id); });
  return std::optional<WorkspaceProject>(std::move(project));
}

// --- workspace reads

base::Result<Workspace> MemoryStore::readWorkspaceLocked(const base::Context& ctx,
                                                         const std::string& workspace_id,
                                                         bool refresh_metadata, bool test_paths) {
  // The caller must hold workspaces_mu_. refresh_metadata infers the project facts again, while
  // test_paths only checks whether the directories exist. GetWorkspace sets both, ListWorkspaces
  // only the second, and the stored projections neither.
  auto held = workspaces_.Load(workspace_id);
  if (!held) return base::Fail(ErrNotFound);
  if (refresh_metadata) refreshWorkspaceProjectMetadata(ctx, *held);
  // Collected after the metadata refresh, so the list carries the facts just written.
  auto projects = listWorkspaceProjectsByWorkspaceIDWithPathRefresh(workspace_id, test_paths);
  // Only the fields this read owns change, so a concurrent touch or
  // sequence reservation is never lost.
  auto stored = workspaces_.Update(workspace_id, [&](Workspace& ws) {
    ws.worktree_policy_override =
        storage::NormalizeWorktreePolicyOverride(ws.worktree_policy_override);
    ws.workspace_projects = std::move(projects);
  });
  // The workspace can vanish between the first load and this update, since DeleteWorkspace does
  // not take workspaces_mu_; that too is reported as not found.
  if (!stored) return base::Fail(ErrNotFound);
  return std::move(*stored);
}

// The full read. It also writes: changed project facts, the normalized policy and the fresh
// project list all go back into the store.
base::Result<Workspace> MemoryStore::GetWorkspace(const base::Context& ctx,
                                                  const std::string& workspace_id) {
  std::lock_guard lock(workspaces_mu_);
  return readWorkspaceLocked(ctx, workspace_id, true, true);
}

// Leaves the disk alone: path_exists and the inferred facts come back as last stored.
base::Result<Workspace> MemoryStore::GetWorkspaceStoredProjection(const base::Context& ctx,
                                                                  const std::string& workspace_id) {
  std::lock_guard lock(workspaces_mu_);
  return readWorkspaceLocked(ctx, workspace_id, false, false);
}

base::Result<std::vector<Workspace>> MemoryStore::ListWorkspaces(const base::Context& ctx) {
  std::lock_guard lock(workspaces_mu_);
  std::vector<Workspace> out;
  // Walks a snapshot and reads each workspace again by id. One deleted in the meantime is left out
  // instead of failing the list. readWorkspaceLocked is used because GetWorkspace would take the
  // mutex already held here.
  for (const auto& [id, ws] : workspaces_.Snapshot()) {
    if (auto read = readWorkspaceLocked(ctx, id, false, true)) out.push_back(std::move(*read));
  }
  return out;
}

base::Result<std::vector<Workspace>> MemoryStore::ListWorkspacesStoredProjection(
    const base::Context& ctx) {
  std::lock_guard lock(workspaces_mu_);
  std::vector<Workspace> out;
  // Same walk as ListWorkspaces, but without testing any project directory.
  for (const auto& [id, ws] : workspaces_.Snapshot()) {
    if (auto read = readWorkspaceLocked(ctx, id, false, false)) out.push_back(std::move(*read));
  }
  return out;
}

bool MemoryStore::WorkspaceExists(const base::Context&, const std::string& workspace_id) {
  return workspaces_.Contains(workspace_id);
}

// A missing workspace is ignored here; TouchWorkspaceLastAccessed reports it as not found.
void MemoryStore::setWorkspaceLastAccessed(const std::string& workspace_id, Time at) {
  workspaces_.Update(workspace_id, [&](Workspace& ws) { ws.last_accessed_at = at; });
}

// Changes its one field through Update without taking workspaces_mu_, so it does not wait for a
// read that is busy inspecting directories.
base::Status MemoryStore::TouchWorkspaceLastAccessed(const base::Context&,
                                                     const std::string& workspace_id) {
  Time now = api::NowUTC();
  if (!workspaces_.Update(workspace_id, [&](Workspace& ws) { ws.last_accessed_at = now; })) {
    return base::Fail(ErrNotFound);
  }
  return base::Ok();
}

// The value is normalized before it is stored. The returned workspace carries the project list
// left by the last read or bootstrap, not a newly collected one.
base::Result<Workspace> MemoryStore::UpdateWorkspaceWorktreePolicyOverride(
    const base::Context&, const std::string& workspace_id, const std::string& override_) {
  std::string normalized = storage::NormalizeWorktreePolicyOverride(override_);
  auto updated = workspaces_.Update(
      workspace_id, [&](Workspace& ws) { ws.worktree_policy_override = normalized; });
  if (!updated) return base::Fail(ErrNotFound);
  return std::move(*updated);
}

// Takes each id list out of its index first and then deletes the records it named, so the lists no
// longer lead to records being removed. Sessions go through deleteSessionInternal rather than a
// plain map delete. The workspace record goes last.
base::Status MemoryStore::DeleteWorkspace(const base::Context&, const std::string& workspace_id) {
  if (!workspaces_.Contains(workspace_id)) return base::Fail(ErrNotFound);
  if (auto sessions = sessions_by_workspace_.LoadAndDelete(workspace_id)) {
    for (const auto& id : *sessions) deleteSessionInternal(id);
  }
  if (auto presets = presets_by_workspace_.LoadAndDelete(workspace_id)) {
    for (const auto& id : *presets) presets_.Delete(id);
  }
  if (auto projects = projects_by_workspace_.LoadAndDelete(workspace_id)) {
    for (const auto& id : *projects) workspace_projects_.Delete(id);
  }
  // When two deletes overlap, both can pass the first check, but the one that finds the record
  // already gone gets not found.
  if (!workspaces_.Delete(workspace_id)) return base::Fail(ErrNotFound);
  return base::Ok();
}

// --- environment settings

base::Result<WorkspaceEnvironmentSettings> MemoryStore::GetWorkspaceEnvironmentSettings(
    const base::Context&, const std::string& account_id, const std::string& workspace_id) {
  // Trimmed once and used for the existence check, the key and the answer, so all three agree on
  // the id.
  std::string ws_id = base::Trimmed(workspace_id);
  if (!workspaces_.Contains(ws_id)) return base::Fail(ErrNotFound);
  if (auto held = workspace_environment_settings_.Load(environmentSettingsKey(account_id, ws_id))) {
    return std::move(*held);
  }
  // The default is built for the answer and not stored; updated_at stays at its default until a
  // preference is saved.
  return WorkspaceEnvironmentSettings{.workspace_id = ws_id, .default_preference = "ask"};
}

base::Result<WorkspaceEnvironmentSettings> MemoryStore::UpdateWorkspaceEnvironmentSettings(
    const base::Context&, const std::string& account_id, const std::string& workspace_id,
    const api::UpdateWorkspaceEnvironmentSettingsRequest& request) {
  std::string ws_id = base::Trimmed(workspace_id);
  if (!workspaces_.Contains(ws_id)) return base::Fail(ErrNotFound);
  std::string preference = base::Trimmed(request.default_preference);
  // Matching is exact after trimming: " cloud " is accepted, while "Cloud" and a blank value are
  // rejected, and nothing is stored then.
  if (preference != "ask" && preference != "local" && preference != "cloud") {
    return base::Fail(
        base::Errorf("default_preference must be one of [{}, {}, {}]", "ask", "local", "cloud"));
  }
  WorkspaceEnvironmentSettings settings{
      .workspace_id = ws_id,
      .default_preference = api::NormalizeWorkspaceEnvironmentDefaultPreference(preference),
      .updated_at = api::NowUTCString(),
  };
  // Replaces the whole record for this account and workspace pair; preferences of other accounts
  // on the same workspace have other keys.
  workspace_environment_settings_.Store(environmentSettingsKey(account_id, ws_id), settings);
  return settings;
}

// --- access

base::Status MemoryStore::AuthorizeWorkspaceAccess(const base::Context& ctx,
                                                   const std::string& workspace_id,
                                                   const std::string& account_id,
                                                   const std::string& user_id) {
  // Existence is settled before ownership: a blank or unknown workspace is not found, and only a
  // held one can answer access denied.
  std::string ws_id = base::Trimmed(workspace_id);
  if (ws_id.empty()) return base::Fail(ErrNotFound);
  VM_RETURN_IF_ERROR(GetWorkspace(ctx, ws_id));
  std::string account = base::Trimmed(account_id), user = base::Trimmed(user_id);
  auto owner = workspace_owners_.Load(ws_id);
  // Both account and user must match the owner record. Blank ids are refused outright, and a
  // workspace without an owner record denies everyone. The test for a missing owner must stay
  // ahead of the reads through it.
  if (account.empty() || user.empty() || !owner || owner->account_id != account ||
      owner->user_id != user) {
    return base::Fail(ErrWorkspaceAccessDenied);
  }
  return base::Ok();
}

base::Status MemoryStore::AuthorizeChatForAccount(const base::Context& ctx,
                                                  const std::string& chat_id,
                                                  const std::string& account_id) {
  // Follows the chat to its session and on to the workspace owner. Only the account is compared,
  // so any user of the owning account passes. Errors from the two lookups are returned unchanged,
  // not turned into access denied.
  std::string chat = base::Trimmed(chat_id), account = base::Trimmed(account_id);
  if (chat.empty() || account.empty()) return base::Fail(ErrWorkspaceAccessDenied);
  VM_ASSIGN_OR_RETURN(ChatMeta meta, GetChatMeta(ctx, chat));
  VM_ASSIGN_OR_RETURN(Session session, GetSession(ctx, meta.session_id));
  auto owner = workspace_owners_.Load(session.workspace_id);
  if (!owner || owner->account_id != account) return base::Fail(ErrWorkspaceAccessDenied);
  return base::Ok();
}

base::Result<std::string> MemoryStore::WorkspaceAccountID(const base::Context& ctx,
                                                          const std::string& workspace_id) {
  std::string ws_id = base::Trimmed(workspace_id);
  if (ws_id.empty()) return base::Fail(ErrNotFound);
  VM_RETURN_IF_ERROR(GetWorkspace(ctx, ws_id));
  auto owner = workspace_owners_.Load(ws_id);
  // A held workspace without an owner record gives an empty string as a success, so callers must
  // tell that apart from a real account id.
  return owner ? owner->account_id : std::string();
}

// Uses a mutex and a field of its own, so creating this secret neither waits for nor affects the
// runner connect secret.
base::Result<std::string> MemoryStore::GetOrCreateMCPSigningSecret(const base::Context&) {
  return generateSecret(mcp_signing_secret_mu_, mcp_signing_secret_,
                        "MemoryStore.GetOrCreateMCPSigningSecret");
}

base::Result<std::string> MemoryStore::GetOrCreateRunnerConnectSecret(const base::Context&) {
  return generateSecret(runner_connect_secret_mu_, runner_connect_secret_,
                        "MemoryStore.GetOrCreateRunnerConnectSecret");
}

// --- bootstrap and attach

base::Status MemoryStore::materializeWorkspaceBootstrapPlan(
    const base::Context& ctx, const Workspace& workspace, const api::WorkspaceBootstrapPlan& plan,
    Time now, std::vector<std::string>& attached, std::vector<std::string>& duplicate) {
  // The output lists are reset, so a caller's earlier entries do not survive.
  attached.clear();
  duplicate.clear();
  auto projects = listWorkspaceProjectsByWorkspaceIDWithPathRefresh(workspace.id, true);
  // Starts as the sessions already held and grows with each one created below; the duplicate check
  // reads this list and not the store.
  std::vector<storage::Session> sessions;
  if (auto ids = sessions_by_workspace_.Load(workspace.id)) {
    for (const auto& id : *ids) {
      auto s = sessions_.Load(id);
      if (!s) continue;
      sessions.push_back(storage::Session{
          .id = s->id,
          .workspace_id = s->workspace_id,
          .workspace_project_id = s->workspace_project_id,
          .session_kind = s->session_kind,
          .worktree_path = s->worktree_path,
          .worktree_branch = s->worktree_branch,
          .worktree_baseline = s->worktree_baseline,
          .worktree_sequence = s->worktree_sequence,
          .name = s->name,
          .created_at = api::FormatTimeSeconds(s->created_at),
          .last_accessed_at = api::FormatTimeSeconds(s->last_accessed_at),
      });
    }
  }
  // The summary compares against the state before this plan changes anything.
  summarizeWorkspaceBootstrapSelections(plan, projects, sessions, attached, duplicate);

  for (const auto& project_plan : plan.project_plan) {
    // An empty result means the plan entry had a blank path; its sessions are skipped with it, as
    // they would have no project to belong to.
    VM_ASSIGN_OR_RETURN(auto project, upsertWorkspaceProject(ctx, workspace.id, now, project_plan));
    if (!project) continue;
    for (const auto& sp : project_plan.sessions) {
      // A session counts as present when project, kind and worktree path match. Name and branch
      // are not passed in, so two entries that differ only in name produce one session.
      if (hasBootstrapSession(sessions, project->id, sp.session_kind, sp.worktree_path)) continue;
      Session created =
          createSessionRecord(workspace, &*project, sp.session_kind, sp.name, sp.worktree_path,
                              sp.worktree_branch, sp.worktree_baseline, sp.worktree_sequence, now);
      // Known from now on, so an identical later plan entry is skipped.
      sessions.push_back(storage::Session{
          .id = created.id,
          .workspace_id = created.workspace_id,
          .workspace_project_id = created.workspace_project_id,
          .session_kind = created.session_kind,
          .worktree_path = created.worktree_path,
      });
    }
  }
  return base::Ok();
}

// Order matters: the workspace is stored first, then its projects and sessions, then the owner,
// and finally the project list is written into the record that is returned.
base::Result<Workspace> MemoryStore::BootstrapWorkspacePlanForIdentity(
    const base::Context& ctx, const api::WorkspaceBootstrapPlan* plan,
    const api::RequestIdentity* identity, const api::BootstrapWorkspaceRequest& request) {
  // Must come first, because identity is dereferenced further down without another check.
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity));
  if (plan == nullptr) return base::Fail(ErrPathRequired);
  Time now = api::NowUTC();
  // The request's name as given; without one, the name of the opened folder.
  std::string name = base::TrimSpace(request.name).empty()
                         ? workspaceDisplayNameFromPath(plan->origin_path)
                         : request.name;
  Workspace ws{
      .id = "ws_" + api::NewID(),
      .name = name,
      .worktree_policy_override = "inherit",
      .created_at = now,
      .last_accessed_at = now,
  };
  // Has to precede the plan: upsertWorkspaceProject looks the workspace up before creating a
  // project and would otherwise answer not found.
  workspaces_.Store(ws.id, ws);
  std::vector<std::string> attached, duplicate;
  VM_RETURN_IF_ERROR(materializeWorkspaceBootstrapPlan(ctx, ws, *plan, now, attached, duplicate));
  workspace_owners_.Store(ws.id,
                          MemoryWorkspaceOwner{.account_id = base::Trimmed(identity->account_id),
                                               .user_id = base::Trimmed(identity->user_id)});
  // The local ws was built before any project existed, so the list is read back and put into the
  // stored record.
  auto projects = listWorkspaceProjectsByWorkspaceIDWithPathRefresh(ws.id, true);
  auto stored = workspaces_.Update(ws.id, [&](Workspace& held) {
    held.last_accessed_at = now;
    held.worktree_policy_override =
        storage::NormalizeWorktreePolicyOverride(held.worktree_policy_override);
    held.workspace_projects = std::move(projects);
  });
  if (!stored) return base::Fail(ErrNotFound);
  return std::move(*stored);
}

base::Result<Workspace> MemoryStore::BootstrapWorkspaceForIdentity(
    const base::Context& ctx, const api::RequestIdentity* identity,
    const api::BootstrapWorkspaceRequest& request) {
  // Checked before the plan is built, so an invalid identity does not start work on the request's
  // paths. The plan variant checks again because it can also be called directly.
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity));
  VM_ASSIGN_OR_RETURN(api::WorkspaceBootstrapPlan plan,
                      buildWorkspaceBootstrapPlan(ctx, request.path, request.origin_path,
                                                  request.name, request.selected_paths));
  return BootstrapWorkspacePlanForIdentity(ctx, &plan, identity, request);
}

// Shared body of both attach calls. A null plan is refused before the workspace is looked up, and
// one timestamp serves for new projects, sessions and the access time.
base::Result<api::AttachWorkspaceProjectsResponse> MemoryStore::attachWorkspaceProjectsPlan(
    const base::Context& ctx, const std::string& workspace_id,
    const api::WorkspaceBootstrapPlan* plan, bool from_request) {
  if (plan == nullptr) return base::Fail(ErrPathRequired);
  VM_ASSIGN_OR_RETURN(Workspace ws, GetWorkspace(ctx, workspace_id));
  Time now = api::NowUTC();
  api::AttachWorkspaceProjectsResponse out;
  VM_RETURN_IF_ERROR(materializeWorkspaceBootstrapPlan(ctx, ws, *plan, now, out.attached_paths,
                                                       out.duplicate_paths));
  // Set before the workspace is read again, so the response shows the new access time.
  setWorkspaceLastAccessed(workspace_id, now);
  // A request gets the full read with refreshed facts; a ready plan gets the stored projection
  // without another look at the disk.
  if (from_request) {
    VM_ASSIGN_OR_RETURN(out.workspace, GetWorkspace(ctx, workspace_id));
  } else {
    VM_ASSIGN_OR_RETURN(out.workspace, GetWorkspaceStoredProjection(ctx, workspace_id));
  }
  return out;
}

base::Result<api::AttachWorkspaceProjectsResponse> MemoryStore::AttachWorkspaceProjectsPlan(
    const base::Context& ctx, const std::string& workspace_id,
    const api::WorkspaceBootstrapPlan* plan) {
  return attachWorkspaceProjectsPlan(ctx, workspace_id, plan, false);
}

base::Result<api::AttachWorkspaceProjectsResponse> MemoryStore::AttachWorkspaceProjects(
    const base::Context& ctx, const std::string& workspace_id,
    const api::AttachWorkspaceProjectsRequest& request) {
  // The plan is built before the workspace is looked up, so a plan error is reported first. The
  // name is passed empty, as the workspace already has one.
  VM_ASSIGN_OR_RETURN(api::WorkspaceBootstrapPlan plan,
                      buildWorkspaceBootstrapPlan(ctx, request.path, request.origin_path, "",
                                                  request.selected_paths));
  return attachWorkspaceProjectsPlan(ctx, workspace_id, &plan, true);
}

}  // namespace velmora::api
