// Workspaces and projects of the SQLite store: reads in the refreshing form
// (project paths tested on disk, GetWorkspace also re-inspects each existing
// project directory) and the stored form (no disk access), the access checks,
// the worktree policy and execution-environment preference, the two
// generated server secrets, and bootstrap and attach, which plan the picked
// directories on the local disk and then apply the plan.
#include <fmt/format.h>

#include <map>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/project_discovery.h"
#include "api/store/shared_rules.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/workspace_bootstrap_plan.h"
#include "base/strings.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/session_repository.h"
#include "storage/setting_repository.h"
#include "storage/workspace_project_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using api::ErrWorkspaceAccessDenied;
using api::UpdateWorkspaceEnvironmentSettingsRequest;
using api::WorkspaceEnvironmentSettings;

// Only a missing row is "not found"; every other failure keeps its identity.
base::Error notFoundOr(const base::Error& err) {
  // The storage layer and the API each have their own ErrNotFound. Callers of the store test for
  // the API one, so errors from the repositories pass through here first.
  return base::Is(err, storage::ErrNotFound) ? ErrNotFound : err;
}

// The key holds both the account and the workspace, so two accounts never share a preference. Both
// parts are trimmed, so reading and writing meet at the same key: account " a1 " and workspace
// "w1" give "workspace_environment:a1:w1:default_preference".
std::string environmentPreferenceKey(std::string_view account_id, std::string_view workspace_id) {
  return fmt::format("workspace_environment:{}:{}:default_preference", base::TrimSpace(account_id),
                     base::TrimSpace(workspace_id));
}

// The join matches the account as well as the workspace, so a membership recorded under another
// account does not count. The most recently accessed workspace comes first, and the column order
// is the one queryAuthorizedWorkspaces reads by position.
constexpr const char* kAuthorizedWorkspacesSQL =
    "SELECT DISTINCT w.id, w.account_id, w.name, w.worktree_policy_override, "
    "w.last_worktree_sequence, w.created_at, w.last_accessed_at "
    "FROM workspaces w JOIN workspace_memberships m "
    "ON m.workspace_id = w.id AND m.account_id = w.account_id "
    "WHERE w.account_id = ? AND m.user_id = ? "
    "ORDER BY w.last_accessed_at DESC";

// The workspaces the user of the account is a member of. The rows are all
// read (and the read connection given back) before any conversion, which
// takes a read connection of its own.
base::Result<std::vector<storage::Workspace>> queryAuthorizedWorkspaces(
    const base::Context& ctx, storage::ConnectionPool& rdb, std::string_view op,
    const std::string& account_id, const std::string& user_id) {
  std::vector<storage::Workspace> rows;
  // `op` is the name of the public call and appears only in error messages, so a failure can be
  // traced to the listing that asked.
  auto st = rdb.Query(ctx, kAuthorizedWorkspacesSQL, {account_id, user_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "{}", op));
  for (base::Status more : storage::Rows(*st)) {
    if (!more) return base::Fail(base::Wrap(more.error(), "{} rows", op));
    // The columns are read by number below, so a changed SELECT list fails here rather than
    // filling the wrong fields.
    if (st->ColumnCount() != 7) return base::Fail(base::Errorf("{} scan: unexpected columns", op));
    rows.push_back(storage::Workspace{
        .id = st->Text(0),
        .account_id = st->Text(1),
        .name = st->Text(2),
        .worktree_policy_override = st->Text(3),
        .last_worktree_sequence = st->Int64(4),
        .created_at = st->Text(5),
        .last_accessed_at = st->Text(6),
    });
  }
  return rows;
}

}  // namespace

// Inspects the directory of each project again and stores what changed. The disk is the source for
// the kind, the repository root and the capability flags; the name, the path and the source of the
// row are left alone.
base::Status SQLiteStore::refreshWorkspaceProjectMetadata(const base::Context& ctx,
                                                          const storage::Workspace& ws) {
  VM_ASSIGN_OR_RETURN(auto rows, workspace_projects_->ListByWorkspace(ctx, ws.id));
  // One timestamp serves the whole pass, so all rows changed together carry the same update time.
  std::string now = api::NowUTCString();
  for (auto& row : rows) {
    std::string path(base::TrimSpace(row.path));
    // A missing directory keeps its stored facts.
    if (path.empty() || !workspacePathExists(path)) continue;
    // The row's own source goes into the inference, since a refresh is not a new way of adding the
    // project.
    WorkspaceProjectSpec spec = inferWorkspaceProjectSpecFromPath(ctx, ws, path, row.source);
    // Unchanged rows are not written, which spares the database on plain reads and keeps
    // updated_at as the time of a real change.
    if (!workspaceProjectDerivedFieldsChanged(row, spec)) continue;
    row.kind = spec.kind;
    row.repo_root_path = spec.repo_root_path;
    row.can_git = spec.can_git;
    row.can_worktrees = spec.can_worktrees;
    row.can_terminal = spec.can_terminal;
    row.can_files = spec.can_files;
    row.updated_at = now;
    // The first failed write ends the pass with its error, and later projects are then not
    // inspected.
    VM_RETURN_IF_ERROR(workspace_projects_->Update(ctx, row));
  }
  return base::Ok();
}

// The common way to load a workspace in this class: a missing row becomes the API's ErrNotFound,
// and other errors are passed on unchanged.
base::Result<storage::Workspace> SQLiteStore::loadWorkspaceRow(const base::Context& ctx,
                                                               const std::string& workspace_id) {
  auto row = workspaces_->GetByID(ctx, workspace_id);
  if (!row) return base::Fail(notFoundOr(row.error()));
  return std::move(*row);
}

// This read can write. The refresh must come before the conversion, which gets its project data
// through the repository and would otherwise answer with the facts from before the inspection.
base::Result<Workspace> SQLiteStore::GetWorkspace(const base::Context& ctx,
                                                  const std::string& workspace_id) {
  VM_ASSIGN_OR_RETURN(storage::Workspace row, loadWorkspaceRow(ctx, workspace_id));
  VM_RETURN_IF_ERROR(refreshWorkspaceProjectMetadata(ctx, row));
  return storageWorkspaceToAPIWithProjectConverter(ctx, *workspace_projects_, row, true);
}

// Skips the refresh and passes false to the converter, so it suits callers that must not wait for
// the disk.
base::Result<Workspace> SQLiteStore::GetWorkspaceStoredProjection(const base::Context& ctx,
                                                                  const std::string& workspace_id) {
  VM_ASSIGN_OR_RETURN(storage::Workspace row, loadWorkspaceRow(ctx, workspace_id));
  return storageWorkspaceToAPIWithProjectConverter(ctx, *workspace_projects_, row, false);
}

// `refresh` only reaches the converter. Unlike GetWorkspace, a listing does not call
// refreshWorkspaceProjectMetadata, so changed project facts are not written back from here.
base::Result<std::vector<Workspace>> SQLiteStore::listWorkspaces(const base::Context& ctx,
                                                                 bool refresh) {
  VM_ASSIGN_OR_RETURN(auto rows, workspaces_->List(ctx));
  std::vector<Workspace> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A conversion that fails ends the whole listing; no partial list is returned.
    VM_ASSIGN_OR_RETURN(Workspace ws, storageWorkspaceToAPIWithProjectConverter(
                                          ctx, *workspace_projects_, row, refresh));
    out.push_back(std::move(ws));
  }
  return out;
}

base::Result<std::vector<Workspace>> SQLiteStore::ListWorkspaces(const base::Context& ctx) {
  return listWorkspaces(ctx, true);
}

base::Result<std::vector<Workspace>> SQLiteStore::ListWorkspacesStoredProjection(
    const base::Context& ctx) {
  return listWorkspaces(ctx, false);
}

// Shared body of the two authorized listings. The account and user ids go into the query as given,
// without the trimming that AuthorizeWorkspaceAccess does, so " u1" does not match a membership
// stored for "u1". A user without memberships gets an empty list, not an error.
base::Result<std::vector<Workspace>> SQLiteStore::listAuthorizedWorkspaces(
    const base::Context& ctx, std::string_view op, const std::string& account_id,
    const std::string& user_id, bool refresh) {
  // The helper returns only after its statement is closed, so the conversions below do not run
  // while a read connection is still held by this call.
  VM_ASSIGN_OR_RETURN(auto rows,
                      queryAuthorizedWorkspaces(ctx, *db_service_->rdb(), op, account_id, user_id));
  std::vector<Workspace> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    VM_ASSIGN_OR_RETURN(Workspace ws, storageWorkspaceToAPIWithProjectConverter(
                                          ctx, *workspace_projects_, row, refresh));
    out.push_back(std::move(ws));
  }
  return out;
}

base::Result<std::vector<Workspace>> SQLiteStore::ListAuthorizedWorkspaces(
    const base::Context& ctx, const std::string& account_id, const std::string& user_id) {
  return listAuthorizedWorkspaces(ctx, "sqlite.ListAuthorizedWorkspaces", account_id, user_id,
                                  true);
}

base::Result<std::vector<Workspace>> SQLiteStore::ListAuthorizedWorkspacesStoredProjection(
    const base::Context& ctx, const std::string& account_id, const std::string& user_id) {
  return listAuthorizedWorkspaces(ctx, "sqlite.ListAuthorizedWorkspacesStoredProjection",
                                  account_id, user_id, false);
}

// Passes true so the path is tested on disk for the answer. The row itself is not written back, in
// contrast to GetWorkspace.
base::Result<WorkspaceProject> SQLiteStore::GetWorkspaceProject(const base::Context& ctx,
                                                                const std::string& project_id) {
  auto row = workspace_projects_->GetByID(ctx, project_id);
  if (!row) return base::Fail(notFoundOr(row.error()));
  return storageWorkspaceProjectToAPIWithPathRefresh(*row, true);
}

// The same lookup with the path test switched off, so the answer rests on the stored row alone.
base::Result<WorkspaceProject> SQLiteStore::GetWorkspaceProjectStoredProjection(
    const base::Context& ctx, const std::string& project_id) {
  auto row = workspace_projects_->GetByID(ctx, project_id);
  if (!row) return base::Fail(notFoundOr(row.error()));
  return storageWorkspaceProjectToAPIWithPathRefresh(*row, false);
}

// Does not check that the workspace exists first, so callers that need "not found" for an unknown
// id must load the workspace themselves.
base::Result<std::vector<WorkspaceProject>> SQLiteStore::ListWorkspaceProjects(
    const base::Context& ctx, const std::string& workspace_id) {
  VM_ASSIGN_OR_RETURN(auto rows, workspace_projects_->ListByWorkspace(ctx, workspace_id));
  std::vector<WorkspaceProject> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back(storageWorkspaceProjectToAPIWithPathRefresh(row, true));
  return out;
}

// False covers both a missing row and a failed read. Code that must tell them apart should use
// loadWorkspaceRow and look at its error.
bool SQLiteStore::WorkspaceExists(const base::Context& ctx, const std::string& workspace_id) {
  return workspaces_->GetByID(ctx, workspace_id).has_value();
}

base::Result<std::string> SQLiteStore::WorkspaceAccountID(const base::Context& ctx,
                                                          const std::string& workspace_id) {
  // The id is trimmed here because loadWorkspaceRow uses its argument as it stands.
  VM_ASSIGN_OR_RETURN(storage::Workspace row,
                      loadWorkspaceRow(ctx, std::string(base::TrimSpace(workspace_id))));
  return row.account_id;
}

// Access needs three things to agree: the workspace belongs to the account, the user is a member
// of the workspace, and that membership was made under the same account. A missing workspace is
// reported as "not found", while a mismatch or a missing membership is "access denied".
base::Status SQLiteStore::AuthorizeWorkspaceAccess(const base::Context& ctx,
                                                   const std::string& workspace_id,
                                                   const std::string& account_id,
                                                   const std::string& user_id) {
  std::string ws_id(base::TrimSpace(workspace_id));
  std::string account(base::TrimSpace(account_id));
  std::string user(base::TrimSpace(user_id));
  // Any blank id is refused before the database is asked, so an incomplete identity cannot match a
  // row with blank fields.
  if (ws_id.empty() || account.empty() || user.empty()) return base::Fail(ErrWorkspaceAccessDenied);
  VM_ASSIGN_OR_RETURN(storage::Workspace ws, loadWorkspaceRow(ctx, ws_id));
  // The owner is compared as stored against the trimmed argument, and a workspace without an owner
  // belongs to no account.
  if (base::TrimSpace(ws.account_id).empty() || ws.account_id != account) {
    return base::Fail(ErrWorkspaceAccessDenied);
  }
  auto membership = workspaces_->GetMembership(ctx, ws_id, user);
  if (!membership) {
    // Only a missing membership means "denied". A failed read keeps its own error, so a database
    // problem is not shown to the user as a lack of rights.
    if (base::Is(membership.error(), storage::ErrNotFound)) {
      return base::Fail(ErrWorkspaceAccessDenied);
    }
    return base::Fail(membership.error());
  }
  // The membership was looked up by workspace and user alone, so its account still has to be
  // compared.
  if (membership->account_id != account) return base::Fail(ErrWorkspaceAccessDenied);
  return base::Ok();
}

// Follows the chat to its session and the session to its workspace, then compares that workspace's
// owner with the account. It takes no user id and so looks at no membership.
base::Status SQLiteStore::AuthorizeChatForAccount(const base::Context& ctx,
                                                  const std::string& chat_id,
                                                  const std::string& account_id) {
  std::string chat(base::TrimSpace(chat_id));
  std::string account(base::TrimSpace(account_id));
  if (chat.empty() || account.empty()) return base::Fail(ErrWorkspaceAccessDenied);
  // Each step needs an id from the one before, and an error in any of them is returned as it is.
  // Only blank ids and a wrong owner give "access denied".
  VM_ASSIGN_OR_RETURN(ChatMeta meta, GetChatMeta(ctx, chat));
  VM_ASSIGN_OR_RETURN(Session session, GetSession(ctx, meta.session_id));
  VM_ASSIGN_OR_RETURN(storage::Workspace ws, loadWorkspaceRow(ctx, session.workspace_id));
  if (base::TrimSpace(ws.account_id).empty() || ws.account_id != account) {
    return base::Fail(ErrWorkspaceAccessDenied);
  }
  return base::Ok();
}

base::Result<Workspace> SQLiteStore::UpdateWorkspaceWorktreePolicyOverride(
    const base::Context& ctx, const std::string& workspace_id, const std::string& override_) {
  // Loading the row first reports an unknown workspace before anything is written, and supplies
  // the fields for the answer.
  VM_ASSIGN_OR_RETURN(storage::Workspace row, loadWorkspaceRow(ctx, workspace_id));
  // Exactly "enabled", "disabled" or "inherit" (trimmed); anything else inherits.
  std::string normalized = storage::NormalizeWorktreePolicyOverride(override_);
  auto updated = workspaces_->UpdateWorktreePolicyOverride(ctx, workspace_id, normalized);
  if (!updated) return base::Fail(notFoundOr(updated.error()));
  // The loaded row predates the write, so the new value is set on it by hand. Without this the
  // answer would still show the old policy.
  row.worktree_policy_override = normalized;
  return storageWorkspaceToAPIWithProjectConverter(ctx, *workspace_projects_, row, true);
}

// A workspace with no stored preference is not an error: it answers "ask" with an empty
// updated_at, which tells the caller that nothing was ever saved.
base::Result<WorkspaceEnvironmentSettings> SQLiteStore::GetWorkspaceEnvironmentSettings(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id) {
  std::string ws_id(base::TrimSpace(workspace_id));
  // The setting lives under a key of its own, so without this check an unknown workspace would get
  // the default answer too.
  VM_RETURN_IF_ERROR(loadWorkspaceRow(ctx, ws_id));
  auto setting = settings_->Get(ctx, environmentPreferenceKey(account_id, ws_id));
  if (!setting) {
    if (base::Is(setting.error(), storage::ErrNotFound)) {
      return WorkspaceEnvironmentSettings{
          .workspace_id = ws_id, .default_preference = "ask", .updated_at = ""};
    }
    return base::Fail(setting.error());
  }
  // The stored value is normalized again on the way out, so the answer does not depend on what an
  // older write left in the settings.
  return WorkspaceEnvironmentSettings{
      .workspace_id = ws_id,
      .default_preference = api::NormalizeWorkspaceEnvironmentDefaultPreference(setting->value),
      .updated_at = setting->updated_at,
  };
}

// Stricter than the read: a value outside the three choices is refused, not normalized. After
// trimming, the match is exact, so " cloud " is accepted and "Cloud" is an error.
base::Result<WorkspaceEnvironmentSettings> SQLiteStore::UpdateWorkspaceEnvironmentSettings(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const UpdateWorkspaceEnvironmentSettingsRequest& request) {
  std::string ws_id(base::TrimSpace(workspace_id));
  VM_RETURN_IF_ERROR(loadWorkspaceRow(ctx, ws_id));
  std::string preference(base::TrimSpace(request.default_preference));
  if (preference != "ask" && preference != "cloud" && preference != "local") {
    return base::Fail(
        base::Errorf("default_preference must be one of [{}, {}, {}]", "ask", "local", "cloud"));
  }
  std::string now = api::NowUTCString();
  // The same key function and the same trimmed workspace id as in the read are used, so the next
  // read finds this value. The time stored is also the one returned.
  auto written = settings_->Set(ctx, environmentPreferenceKey(account_id, ws_id), preference, now);
  if (!written) {
    return base::Fail(base::Wrap(written.error(), "persist workspace environment settings"));
  }
  return WorkspaceEnvironmentSettings{
      .workspace_id = ws_id, .default_preference = preference, .updated_at = now};
}

// Moves the workspace to the front of the authorized listings, which sort by this time, newest
// first.
base::Status SQLiteStore::TouchWorkspaceLastAccessed(const base::Context& ctx,
                                                     const std::string& workspace_id) {
  auto touched = workspaces_->TouchLastAccessed(ctx, workspace_id, api::NowUTCString());
  if (!touched) return base::Fail(notFoundOr(touched.error()));
  return base::Ok();
}

base::Status SQLiteStore::DeleteWorkspace(const base::Context& ctx,
                                          const std::string& workspace_id) {
  auto deleted = workspaces_->Delete(ctx, workspace_id);
  if (!deleted) return base::Fail(notFoundOr(deleted.error()));
  return base::Ok();
}

base::Result<std::string> SQLiteStore::GetOrCreateMCPSigningSecret(const base::Context& ctx) {
  return settings_->GetOrCreateMCPSigningSecret(ctx);
}

base::Result<std::string> SQLiteStore::GetOrCreateRunnerConnectSecret(const base::Context& ctx) {
  return settings_->GetOrCreateRunnerConnectSecret(ctx);
}

// Stores a new project row for one planned directory. A null workspace or a blank path gives an
// empty optional, which means "nothing to record" and lets the caller go on with the rest of the
// plan.
base::Result<std::optional<storage::WorkspaceProject>> SQLiteStore::createWorkspaceProjectRecord(
    const base::Context& ctx, const storage::Workspace* ws, const std::string& now,
    const api::WorkspaceBootstrapProjectPlan& spec) {
  std::string path(base::TrimSpace(spec.path));
  if (ws == nullptr || path.empty()) return std::optional<storage::WorkspaceProject>();
  // The row stores the trimmed path, the same form that the lookup by workspace and path uses.
  // Creation and update time start out equal.
  storage::WorkspaceProject row{
      .id = "wsp_" + api::NewID(),
      .workspace_id = ws->id,
      .name = buildWorkspaceProjectName(path, spec.name),
      .path = path,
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
  auto created = workspace_projects_->Create(ctx, row);
  if (created) return std::optional<storage::WorkspaceProject>(std::move(row));
  // Only a duplicate key leads to the fallback below; other failures are returned.
  if (!base::Is(created.error(), storage::ErrDuplicateKey)) return base::Fail(created.error());
  // Another attach of the same path won the race: use its row.
  VM_ASSIGN_OR_RETURN(auto existing, workspace_projects_->GetByWorkspaceAndPath(ctx, ws->id, path));
  // The existing row is returned as it was stored. The facts of this plan entry are not written
  // over it.
  return std::optional<storage::WorkspaceProject>(std::move(existing));
}

// Makes attaching the same directory again harmless: an existing row keeps its id and creation
// time, so sessions that refer to it stay linked, and only its name and the facts read from the
// disk are renewed. An unknown path goes on to createWorkspaceProjectRecord.
base::Result<std::optional<storage::WorkspaceProject>> SQLiteStore::upsertWorkspaceProjectRecord(
    const base::Context& ctx, const storage::Workspace* ws, const std::string& now,
    const api::WorkspaceBootstrapProjectPlan& spec) {
  std::string path(base::TrimSpace(spec.path));
  if (ws == nullptr || path.empty()) return std::optional<storage::WorkspaceProject>();
  auto found = workspace_projects_->GetByWorkspaceAndPath(ctx, ws->id, path);
  if (!found) {
    // Only "not found" may lead to a new row. After any other error it is unknown whether the
    // project exists, so the error is returned.
    if (base::Is(found.error(), storage::ErrNotFound)) {
      return createWorkspaceProjectRecord(ctx, ws, now, spec);
    }
    return base::Fail(found.error());
  }
  storage::WorkspaceProject row = std::move(*found);
  row.name = buildWorkspaceProjectName(path, spec.name);
  row.kind = spec.kind;
  // The source records how the project was first added, so a later attach fills it only when it is
  // blank.
  if (base::TrimSpace(row.source).empty()) row.source = spec.source;
  row.repo_root_path = spec.repo_root_path;
  row.can_git = spec.can_git;
  row.can_worktrees = spec.can_worktrees;
  row.can_terminal = spec.can_terminal;
  row.can_files = spec.can_files;
  row.updated_at = now;
  VM_RETURN_IF_ERROR(workspace_projects_->Update(ctx, row));
  return std::optional<storage::WorkspaceProject>(std::move(row));
}

// Writes a plan into the database: each project first, then its sessions, which need the project's
// id. `attached` and `duplicate` are outputs and are cleared at the start, so a null workspace or
// plan succeeds with both empty.
base::Status SQLiteStore::materializeWorkspaceBootstrapPlan(const base::Context& ctx,
                                                            const storage::Workspace* ws,
                                                            const api::WorkspaceBootstrapPlan* plan,
                                                            const std::string& now,
                                                            std::vector<std::string>& attached,
                                                            std::vector<std::string>& duplicate) {
  attached.clear();
  duplicate.clear();
  if (ws == nullptr || plan == nullptr) return base::Ok();
  // Both lists are read once before the first write. They serve the summary, and the session list
  // is also what the loop checks planned sessions against.
  VM_ASSIGN_OR_RETURN(auto projects, workspace_projects_->ListByWorkspace(ctx, ws->id));
  VM_ASSIGN_OR_RETURN(auto sessions, sessions_->ListByWorkspaceWithOptions(ctx, ws->id, true));

  // The summary compares against the state before this plan writes anything.
  summarizeWorkspaceBootstrapSelections(*plan, projects, sessions, attached, duplicate);

  for (const auto& project_plan : plan->project_plan) {
    VM_ASSIGN_OR_RETURN(auto project, upsertWorkspaceProjectRecord(ctx, ws, now, project_plan));
    // An entry with a blank path has no project row, so its sessions are skipped as well.
    if (!project) continue;
    for (const auto& sp : project_plan.sessions) {
      // A session counts as present when its project, kind and worktree path match. Running the
      // same plan a second time therefore updates the projects but adds no second set of sessions.
      if (hasBootstrapSession(sessions, project->id, sp.session_kind, sp.worktree_path)) continue;
      VM_ASSIGN_OR_RETURN(
          storage::Session created,
          createSessionRecord(ctx, *ws, &*project, sp.session_kind, sp.name, sp.worktree_path,
                              sp.worktree_branch, sp.worktree_baseline, sp.worktree_sequence, now));
      // Known from now on, so an identical later plan entry is skipped.
      sessions.push_back(std::move(created));
    }
  }
  return base::Ok();
}

// Applies a plan that was already made, without building one from the disk. The workspace must
// exist; a null plan is refused before any read.
base::Result<api::AttachWorkspaceProjectsResponse> SQLiteStore::AttachWorkspaceProjectsPlan(
    const base::Context& ctx, const std::string& workspace_id,
    const api::WorkspaceBootstrapPlan* plan) {
  if (plan == nullptr) return base::Fail(api::ErrPathRequired);
  VM_ASSIGN_OR_RETURN(storage::Workspace row, loadWorkspaceRow(ctx, workspace_id));
  std::string now = api::NowUTCString();
  api::AttachWorkspaceProjectsResponse out;
  // The order matters: the plan is written, then the access time, and only then is the workspace
  // read again, so the answer holds the new projects and the new time.
  VM_RETURN_IF_ERROR(materializeWorkspaceBootstrapPlan(ctx, &row, plan, now, out.attached_paths,
                                                       out.duplicate_paths));
  auto touched = workspaces_->TouchLastAccessed(ctx, row.id, now);
  if (!touched) return base::Fail(notFoundOr(touched.error()));
  VM_ASSIGN_OR_RETURN(out.workspace, GetWorkspaceStoredProjection(ctx, row.id));
  return out;
}

// Creates an empty workspace and makes the requesting user its owner. A blank name becomes
// "Workspace", and the worktree policy starts as "inherit".
base::Result<storage::Workspace> SQLiteStore::createAccountOwnedWorkspaceShell(
    const base::Context& ctx, const std::string& name, const std::string& now,
    const api::RequestIdentity* identity) {
  // The validation must stay first, because the next lines dereference `identity`.
  VM_RETURN_IF_ERROR(api::validateRequestIdentity(identity));
  std::string account(base::TrimSpace(identity->account_id));
  std::string user(base::TrimSpace(identity->user_id));
  std::string trimmed(base::TrimSpace(name));
  storage::Workspace row{
      .id = "ws_" + api::NewID(),
      .account_id = account,
      .name = trimmed.empty() ? "Workspace" : trimmed,
      .worktree_policy_override = "inherit",
      .last_worktree_sequence = 0,
      .created_at = now,
      .last_accessed_at = now,
  };
  VM_RETURN_IF_ERROR(workspaces_->Create(ctx, row));
  // Without this row the creator could not reach the new workspace: the authorized listing joins
  // on memberships, and AuthorizeWorkspaceAccess denies a user who has none. The workspace is
  // written first, since the membership refers to its id. OR IGNORE leaves a membership that is
  // already there unchanged.
  auto member = db_service_->db()->Exec(
      ctx,
      "INSERT OR IGNORE INTO workspace_memberships (workspace_id, account_id, user_id, role, "
      "created_at, updated_at) VALUES (?, ?, ?, 'owner', ?, ?)",
      {row.id, account, user, now, now});
  if (!member) {
    return base::Fail(base::Wrap(member.error(), "workspace account membership({})", row.id));
  }
  return row;
}

// Creates the workspace shell, applies the plan to it and answers with the converted workspace.
// The null check comes before the shell is created, so a call without a plan leaves no empty
// workspace behind.
base::Result<Workspace> SQLiteStore::BootstrapWorkspacePlanForIdentity(
    const base::Context& ctx, const api::WorkspaceBootstrapPlan* plan,
    const api::RequestIdentity* identity, const api::BootstrapWorkspaceRequest& request) {
  if (plan == nullptr) return base::Fail(api::ErrPathRequired);
  // The workspace, its projects, its sessions and the access time all share this one timestamp.
  std::string now = api::NowUTCString();
  std::string name = resolveBootstrapWorkspaceName(request, plan->origin_path);
  VM_ASSIGN_OR_RETURN(storage::Workspace row,
                      createAccountOwnedWorkspaceShell(ctx, name, now, identity));
  // A new workspace has nothing to compare with that a client would want reported, so both lists
  // are filled and then dropped. Only the attach calls return them.
  std::vector<std::string> attached, duplicate;
  VM_RETURN_IF_ERROR(materializeWorkspaceBootstrapPlan(ctx, &row, plan, now, attached, duplicate));
  auto touched = workspaces_->TouchLastAccessed(ctx, row.id, now);
  if (!touched) return base::Fail(notFoundOr(touched.error()));
  // The row needs no second read for its access time, because the touch wrote the same `now` the
  // shell was created with.
  return storageWorkspaceToAPIWithProjectConverter(ctx, *workspace_projects_, row, true);
}

base::Result<Workspace> SQLiteStore::BootstrapWorkspaceForIdentity(
    const base::Context& ctx, const api::RequestIdentity* identity,
    const api::BootstrapWorkspaceRequest& request) {
  // The plan is built before anything is stored, so a path that cannot be planned fails without
  // leaving a workspace.
  VM_ASSIGN_OR_RETURN(WorkspaceBootstrapPlan plan,
                      buildWorkspaceBootstrapPlan(ctx, request.path, request.origin_path,
                                                  request.name, request.selected_paths));
  return BootstrapWorkspacePlanForIdentity(ctx, &plan, identity, request);
}

base::Result<api::AttachWorkspaceProjectsResponse> SQLiteStore::AttachWorkspaceProjects(
    const base::Context& ctx, const std::string& workspace_id,
    const api::AttachWorkspaceProjectsRequest& request) {
  // Planning comes before the workspace is looked up, so a bad path is reported first even when
  // the workspace id is unknown as well.
  VM_ASSIGN_OR_RETURN(WorkspaceBootstrapPlan plan,
                      buildWorkspaceBootstrapPlan(ctx, request.path, request.origin_path, "",
                                                  request.selected_paths));
  // This call fills the attached and duplicate paths. Its workspace is a stored projection and is
  // replaced below.
  VM_ASSIGN_OR_RETURN(api::AttachWorkspaceProjectsResponse out,
                      AttachWorkspaceProjectsPlan(ctx, workspace_id, &plan));
  // The answer of a request-built attach reads the workspace from the disk
  // too, re-inspecting each existing project directory.
  VM_ASSIGN_OR_RETURN(out.workspace, GetWorkspace(ctx, workspace_id));
  return out;
}

}  // namespace velmora::api
