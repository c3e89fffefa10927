#include "runnerproto/projects.h"

namespace velmora::runnerproto {

void WriteMembers(Encoder& e, const ProjectProbeRequest& v) {
  e.Record("scope", v.scope).Record("project", v.project).OptRecord("lease", v.lease);
}
void ReadMembers(Decoder& d, ProjectProbeRequest& v) {
  d.Record("scope", v.scope).Record("project", v.project).OptRecord("lease", v.lease);
}

void WriteMembers(Encoder& e, const ProjectInfo& v) {
  e.OmitEmptyStr("workspace_project_id", v.workspace_project_id)
      .Str("workdir", v.workdir)
      .Str("kind", v.kind)
      .OmitEmptyStr("repo_root", v.repo_root)
      .OmitEmptyStr("branch", v.branch)
      .Bool("is_repo", v.is_repo)
      .Bool("can_files", v.can_files)
      .Bool("can_git", v.can_git)
      .Bool("can_worktrees", v.can_worktrees)
      .Bool("can_terminal", v.can_terminal);
}
void ReadMembers(Decoder& d, ProjectInfo& v) {
  d.Str("workspace_project_id", v.workspace_project_id)
      .Str("workdir", v.workdir)
      .Str("kind", v.kind)
      .Str("repo_root", v.repo_root)
      .Str("branch", v.branch)
      .Bool("is_repo", v.is_repo)
      .Bool("can_files", v.can_files)
      .Bool("can_git", v.can_git)
      .Bool("can_worktrees", v.can_worktrees)
      .Bool("can_terminal", v.can_terminal);
}

void WriteMembers(Encoder& e, const ProjectProbeResponse& v) {
  e.Embed(v.operation_result).Record("project", v.project);
}
void ReadMembers(Decoder& d, ProjectProbeResponse& v) {
  d.Embed(v.operation_result).Record("project", v.project);
}

void WriteMembers(Encoder& e, const ProjectDiscoverRequest& v) {
  e.Record("scope", v.scope)
      .OptRecord("lease", v.lease)
      .Str("path", v.path)
      .OmitEmptyStr("origin_path", v.origin_path)
      .OmitEmptyBool("deep_scan", v.deep_scan);
}
void ReadMembers(Decoder& d, ProjectDiscoverRequest& v) {
  d.Record("scope", v.scope)
      .OptRecord("lease", v.lease)
      .Str("path", v.path)
      .Str("origin_path", v.origin_path)
      .Bool("deep_scan", v.deep_scan);
}

void WriteMembers(Encoder& e, const ProjectDiscoveryCandidate& v) {
  e.Str("name", v.name)
      .Str("path", v.path)
      .OmitEmptyStr("relative_path", v.relative_path)
      .Str("kind", v.kind)
      .Str("description", v.description)
      .OmitEmptyStr("repo_root_path", v.repo_root_path)
      .OmitEmptyStr("branch", v.branch)
      .Str("source", v.source)
      .Bool("outside_origin", v.outside_origin)
      .Bool("selected_by_default", v.selected_by_default)
      .Bool("can_git", v.can_git)
      .Bool("can_worktrees", v.can_worktrees)
      .Bool("can_terminal", v.can_terminal)
      .Bool("can_files", v.can_files);
}
void ReadMembers(Decoder& d, ProjectDiscoveryCandidate& v) {
  d.Str("name", v.name)
      .Str("path", v.path)
      .Str("relative_path", v.relative_path)
      .Str("kind", v.kind)
      .Str("description", v.description)
      .Str("repo_root_path", v.repo_root_path)
      .Str("branch", v.branch)
      .Str("source", v.source)
      .Bool("outside_origin", v.outside_origin)
      .Bool("selected_by_default", v.selected_by_default)
      .Bool("can_git", v.can_git)
      .Bool("can_worktrees", v.can_worktrees)
      .Bool("can_terminal", v.can_terminal)
      .Bool("can_files", v.can_files);
}

void WriteMembers(Encoder& e, const ProjectDiscoverResponse& v) {
  e.Embed(v.operation_result)
      .OmitEmptyStr("path", v.path)
      .OmitEmptyStr("name", v.name)
      .Bool("path_exists", v.path_exists)
      .OmitEmptyStr("opened_kind", v.opened_kind)
      .OmitEmptyStr("suggested_action", v.suggested_action)
      .Bool("requires_selection", v.requires_selection)
      .Bool("can_scan_deeper", v.can_scan_deeper)
      .Bool("deep_scan_performed", v.deep_scan_performed)
      .OptRecord("opened_candidate", v.opened_candidate)
      .OmitEmptyList("candidates", v.candidates);
}
void ReadMembers(Decoder& d, ProjectDiscoverResponse& v) {
  d.Embed(v.operation_result)
      .Str("path", v.path)
      .Str("name", v.name)
      .Bool("path_exists", v.path_exists)
      .Str("opened_kind", v.opened_kind)
      .Str("suggested_action", v.suggested_action)
      .Bool("requires_selection", v.requires_selection)
      .Bool("can_scan_deeper", v.can_scan_deeper)
      .Bool("deep_scan_performed", v.deep_scan_performed)
      .OptRecord("opened_candidate", v.opened_candidate)
      .List("candidates", v.candidates);
}

void WriteMembers(Encoder& e, const ProjectMaterializeCredential& v) {
  e.Str("kind", v.kind)
      .OmitEmptyStr("username", v.username)
      .OmitEmptyStr("password", v.password)
      .OptTime("expires_at", v.expires_at);
}
void ReadMembers(Decoder& d, ProjectMaterializeCredential& v) {
  d.Str("kind", v.kind)
      .Str("username", v.username)
      .Str("password", v.password)
      .OptTime("expires_at", v.expires_at);
}

void WriteMembers(Encoder& e, const ProjectMaterializeSource& v) {
  e.Str("kind", v.kind)
      .OmitEmptyStr("repo_url", v.repo_url)
      .OmitEmptyStr("ref", v.ref)
      .OmitEmptyStr("existing_path", v.existing_path)
      .OptRecord("credential", v.credential);
}
void ReadMembers(Decoder& d, ProjectMaterializeSource& v) {
  d.Str("kind", v.kind)
      .Str("repo_url", v.repo_url)
      .Str("ref", v.ref)
      .Str("existing_path", v.existing_path)
      .OptRecord("credential", v.credential);
}

void WriteMembers(Encoder& e, const ProjectMaterializeTarget& v) {
  e.Str("workdir", v.workdir).OmitEmptyBool("reuse", v.reuse);
}
void ReadMembers(Decoder& d, ProjectMaterializeTarget& v) {
  d.Str("workdir", v.workdir).Bool("reuse", v.reuse);
}

void WriteMembers(Encoder& e, const ProjectSetupOptions& v) {
  e.OmitEmptyBool("copy_worktree_includes", v.copy_worktree_includes)
      .OmitEmptyBool("run_worktree_setup", v.run_worktree_setup);
}
void ReadMembers(Decoder& d, ProjectSetupOptions& v) {
  d.Bool("copy_worktree_includes", v.copy_worktree_includes)
      .Bool("run_worktree_setup", v.run_worktree_setup);
}

void WriteMembers(Encoder& e, const ProjectMaterializeRequest& v) {
  e.Record("scope", v.scope)
      .OptRecord("lease", v.lease)
      .Record("source", v.source)
      .Record("target", v.target)
      .Record("setup", v.setup)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, ProjectMaterializeRequest& v) {
  d.Record("scope", v.scope)
      .OptRecord("lease", v.lease)
      .Record("source", v.source)
      .Record("target", v.target)
      .Record("setup", v.setup)
      .Str("permission_mode", v.permission_mode);
}

void WriteMembers(Encoder& e, const ProjectRepoInfo& v) {
  e.Bool("is_repo", v.is_repo).OmitEmptyStr("branch", v.branch).OmitEmptyStr("head", v.head);
}
void ReadMembers(Decoder& d, ProjectRepoInfo& v) {
  d.Bool("is_repo", v.is_repo).Str("branch", v.branch).Str("head", v.head);
}

void WriteMembers(Encoder& e, const ProjectSetupResult& v) {
  e.OmitEmptyList("files_copied", v.files_copied)
      .Bool("setup_started", v.setup_started)
      .OmitEmptyStr("output", v.output)
      .OmitEmptyStr("error", v.error);
}
void ReadMembers(Decoder& d, ProjectSetupResult& v) {
  d.List("files_copied", v.files_copied)
      .Bool("setup_started", v.setup_started)
      .Str("output", v.output)
      .Str("error", v.error);
}

void WriteMembers(Encoder& e, const ProjectMaterializeResponse& v) {
  e.Embed(v.operation_result)
      .OmitEmptyStr("workspace_project_id", v.workspace_project_id)
      .OmitEmptyStr("workdir", v.workdir)
      .Record("repo", v.repo)
      .Record("project", v.project)
      .Record("setup", v.setup);
}
void ReadMembers(Decoder& d, ProjectMaterializeResponse& v) {
  d.Embed(v.operation_result)
      .Str("workspace_project_id", v.workspace_project_id)
      .Str("workdir", v.workdir)
      .Record("repo", v.repo)
      .Record("project", v.project)
      .Record("setup", v.setup);
}

void WriteMembers(Encoder& e, const GitWorktreeCreateRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Int("sequence", v.sequence)
      .OmitEmptyStr("baseline", v.baseline)
      .OmitEmptyStr("branch_prefix", v.branch_prefix)
      .OmitEmptyStr("name_prefix", v.name_prefix)
      .Record("setup", v.setup)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, GitWorktreeCreateRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Int("sequence", v.sequence)
      .Str("baseline", v.baseline)
      .Str("branch_prefix", v.branch_prefix)
      .Str("name_prefix", v.name_prefix)
      .Record("setup", v.setup)
      .Str("permission_mode", v.permission_mode);
}

void WriteMembers(Encoder& e, const GitWorktreeCreateResponse& v) {
  e.Embed(v.operation_result)
      .OmitEmptyInt("sequence", v.sequence)
      .OmitEmptyStr("worktree_path", v.worktree_path)
      .OmitEmptyStr("branch_name", v.branch_name)
      .OmitEmptyStr("baseline", v.baseline)
      .Record("setup", v.setup);
}
void ReadMembers(Decoder& d, GitWorktreeCreateResponse& v) {
  d.Embed(v.operation_result)
      .Int("sequence", v.sequence)
      .Str("worktree_path", v.worktree_path)
      .Str("branch_name", v.branch_name)
      .Str("baseline", v.baseline)
      .Record("setup", v.setup);
}

void WriteMembers(Encoder& e, const GitWorktreeRemoveRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("worktree_path", v.worktree_path)
      .OmitEmptyStr("branch_name", v.branch_name)
      .OmitEmptyBool("remove_branch", v.remove_branch)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, GitWorktreeRemoveRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("worktree_path", v.worktree_path)
      .Str("branch_name", v.branch_name)
      .Bool("remove_branch", v.remove_branch)
      .Str("permission_mode", v.permission_mode);
}

void WriteMembers(Encoder& e, const GitWorktreeRemoveResponse& v) {
  e.Embed(v.operation_result)
      .Bool("removed_worktree", v.removed_worktree)
      .OmitEmptyBool("removed_branch", v.removed_branch);
}
void ReadMembers(Decoder& d, GitWorktreeRemoveResponse& v) {
  d.Embed(v.operation_result)
      .Bool("removed_worktree", v.removed_worktree)
      .Bool("removed_branch", v.removed_branch);
}

void WriteMembers(Encoder& e, const EnvironmentCapabilitiesRequest& v) {
  e.Record("scope", v.scope);
}
void ReadMembers(Decoder& d, EnvironmentCapabilitiesRequest& v) { d.Record("scope", v.scope); }

void WriteMembers(Encoder& e, const EnvironmentCapabilitiesResponse& v) {
  e.Embed(v.operation_result)
      .Record("protocol", v.protocol)
      .OmitEmptyList("capabilities", v.capabilities)
      .Bool("runner_bootstrap_ready", v.runner_bootstrap_ready)
      .Bool("environment_ready", v.environment_ready);
}
void ReadMembers(Decoder& d, EnvironmentCapabilitiesResponse& v) {
  d.Embed(v.operation_result)
      .Record("protocol", v.protocol)
      .List("capabilities", v.capabilities)
      .Bool("runner_bootstrap_ready", v.runner_bootstrap_ready)
      .Bool("environment_ready", v.environment_ready);
}

}  // namespace velmora::runnerproto
