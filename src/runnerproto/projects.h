// The records with which the server learns about project directories on a
// runner and shapes them: probing a project, discovering the projects under a
// directory a user opens, materializing a project (a clone or an adopted
// directory), creating and removing a session's linked git worktree, and the
// runner's environment capabilities. Every reply embeds `OperationResult`.
//
//   ProjectProbeRequest req;
//   req.project.workdir_hint = "/src/app";
//   // {"scope":{},"project":{"workdir_hint":"/src/app"}}
//
// Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// Params of "project/probe"; the project's `workdir_hint` must be absolute.
struct ProjectProbeRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  bool operator==(const ProjectProbeRequest&) const = default;
};
void WriteMembers(Encoder& e, const ProjectProbeRequest& v);
void ReadMembers(Decoder& d, ProjectProbeRequest& v);

// Probed facts about one project directory.
struct ProjectInfo {
  std::string workspace_project_id;
  std::string workdir;
  std::string kind;  // "folder", "git_repo" or "linked_worktree"
  std::string repo_root;
  std::string branch;
  bool is_repo = false;
  bool can_files = false;
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = false;
  bool operator==(const ProjectInfo&) const = default;
};
void WriteMembers(Encoder& e, const ProjectInfo& v);
void ReadMembers(Decoder& d, ProjectInfo& v);

// Reply of "project/probe".
struct ProjectProbeResponse {
  OperationResult operation_result;
  ProjectInfo project;
  bool operator==(const ProjectProbeResponse&) const = default;
};
void WriteMembers(Encoder& e, const ProjectProbeResponse& v);
void ReadMembers(Decoder& d, ProjectProbeResponse& v);

// Params of "project/discover": what opening a directory would yield. The
// directory is in the request itself, so there is no `project`.
struct ProjectDiscoverRequest {
  ExecutionScope scope;
  std::optional<CapabilityLease> lease;
  std::string path;
  std::string origin_path;
  bool deep_scan = false;
  bool operator==(const ProjectDiscoverRequest&) const = default;
};
void WriteMembers(Encoder& e, const ProjectDiscoverRequest& v);
void ReadMembers(Decoder& d, ProjectDiscoverRequest& v);

// One project found under the opened directory, or the directory itself.
struct ProjectDiscoveryCandidate {
  std::string name;
  std::string path;
  std::string relative_path;
  std::string kind;
  std::string description;
  std::string repo_root_path;
  std::string branch;
  std::string source;  // "opened_path", "immediate_child" or "deep_scan"
  bool outside_origin = false;
  bool selected_by_default = false;
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = false;
  bool can_files = false;
  bool operator==(const ProjectDiscoveryCandidate&) const = default;
};
void WriteMembers(Encoder& e, const ProjectDiscoveryCandidate& v);
void ReadMembers(Decoder& d, ProjectDiscoveryCandidate& v);

// Reply of "project/discover".
struct ProjectDiscoverResponse {
  OperationResult operation_result;
  std::string path;
  std::string name;
  bool path_exists = false;
  std::string opened_kind;
  std::string suggested_action;  // "open_directly" or "review_selection"
  bool requires_selection = false;
  bool can_scan_deeper = false;
  bool deep_scan_performed = false;
  std::optional<ProjectDiscoveryCandidate> opened_candidate;
  std::vector<ProjectDiscoveryCandidate> candidates;
  bool operator==(const ProjectDiscoverResponse&) const = default;
};
void WriteMembers(Encoder& e, const ProjectDiscoverResponse& v);
void ReadMembers(Decoder& d, ProjectDiscoverResponse& v);

// A short-lived credential for cloning over HTTPS. The runner strips it from
// every error text it returns.
struct ProjectMaterializeCredential {
  std::string kind;  // "http_basic"
  std::string username;
  std::string password;
  std::optional<WireTime> expires_at;
  bool operator==(const ProjectMaterializeCredential&) const = default;
};
void WriteMembers(Encoder& e, const ProjectMaterializeCredential& v);
void ReadMembers(Decoder& d, ProjectMaterializeCredential& v);

// Where a materialized project comes from.
struct ProjectMaterializeSource {
  std::string kind;  // "git_clone" or "existing"
  std::string repo_url;
  std::string ref;
  std::string existing_path;
  std::optional<ProjectMaterializeCredential> credential;
  bool operator==(const ProjectMaterializeSource&) const = default;
};
void WriteMembers(Encoder& e, const ProjectMaterializeSource& v);
void ReadMembers(Decoder& d, ProjectMaterializeSource& v);

// Where a materialized project goes.
struct ProjectMaterializeTarget {
  std::string workdir;
  bool reuse = false;
  bool operator==(const ProjectMaterializeTarget&) const = default;
};
void WriteMembers(Encoder& e, const ProjectMaterializeTarget& v);
void ReadMembers(Decoder& d, ProjectMaterializeTarget& v);

// Setup steps after a worktree or checkout is made.
struct ProjectSetupOptions {
  bool copy_worktree_includes = false;
  bool run_worktree_setup = false;
  bool operator==(const ProjectSetupOptions&) const = default;
};
void WriteMembers(Encoder& e, const ProjectSetupOptions& v);
void ReadMembers(Decoder& d, ProjectSetupOptions& v);

// Params of "project/materialize". Like discovery it has no `project`.
struct ProjectMaterializeRequest {
  ExecutionScope scope;
  std::optional<CapabilityLease> lease;
  ProjectMaterializeSource source;
  ProjectMaterializeTarget target;
  ProjectSetupOptions setup;
  std::string permission_mode;  // "" or "ask"
  bool operator==(const ProjectMaterializeRequest&) const = default;
};
void WriteMembers(Encoder& e, const ProjectMaterializeRequest& v);
void ReadMembers(Decoder& d, ProjectMaterializeRequest& v);

// Repository facts of a materialized project.
struct ProjectRepoInfo {
  bool is_repo = false;
  std::string branch;
  std::string head;
  bool operator==(const ProjectRepoInfo&) const = default;
};
void WriteMembers(Encoder& e, const ProjectRepoInfo& v);
void ReadMembers(Decoder& d, ProjectRepoInfo& v);

// Outcome of the setup steps.
struct ProjectSetupResult {
  std::vector<std::string> files_copied;
  bool setup_started = false;
  std::string output;
  std::string error;
  bool operator==(const ProjectSetupResult&) const = default;
};
void WriteMembers(Encoder& e, const ProjectSetupResult& v);
void ReadMembers(Decoder& d, ProjectSetupResult& v);

// Reply of "project/materialize".
struct ProjectMaterializeResponse {
  OperationResult operation_result;
  std::string workspace_project_id;
  std::string workdir;
  ProjectRepoInfo repo;
  ProjectInfo project;
  ProjectSetupResult setup;
  bool operator==(const ProjectMaterializeResponse&) const = default;
};
void WriteMembers(Encoder& e, const ProjectMaterializeResponse& v);
void ReadMembers(Decoder& d, ProjectMaterializeResponse& v);

// Params of "git/worktree/create": a session's linked worktree beside the
// project; `sequence` must be positive.
struct GitWorktreeCreateRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  int64_t sequence = 0;
  std::string baseline;  // "head", else the default branch
  std::string branch_prefix;
  std::string name_prefix;
  ProjectSetupOptions setup;
  std::string permission_mode;
  bool operator==(const GitWorktreeCreateRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitWorktreeCreateRequest& v);
void ReadMembers(Decoder& d, GitWorktreeCreateRequest& v);

// Reply of "git/worktree/create".
struct GitWorktreeCreateResponse {
  OperationResult operation_result;
  int64_t sequence = 0;
  std::string worktree_path;
  std::string branch_name;
  std::string baseline;
  ProjectSetupResult setup;
  bool operator==(const GitWorktreeCreateResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitWorktreeCreateResponse& v);
void ReadMembers(Decoder& d, GitWorktreeCreateResponse& v);

// Params of "git/worktree/remove".
struct GitWorktreeRemoveRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string worktree_path;
  std::string branch_name;
  bool remove_branch = false;
  std::string permission_mode;
  bool operator==(const GitWorktreeRemoveRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitWorktreeRemoveRequest& v);
void ReadMembers(Decoder& d, GitWorktreeRemoveRequest& v);

// Reply of "git/worktree/remove".
struct GitWorktreeRemoveResponse {
  OperationResult operation_result;
  bool removed_worktree = false;
  bool removed_branch = false;
  bool operator==(const GitWorktreeRemoveResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitWorktreeRemoveResponse& v);
void ReadMembers(Decoder& d, GitWorktreeRemoveResponse& v);

// Params of "environment/capabilities".
struct EnvironmentCapabilitiesRequest {
  ExecutionScope scope;
  bool operator==(const EnvironmentCapabilitiesRequest&) const = default;
};
void WriteMembers(Encoder& e, const EnvironmentCapabilitiesRequest& v);
void ReadMembers(Decoder& d, EnvironmentCapabilitiesRequest& v);

// Reply of "environment/capabilities".
struct EnvironmentCapabilitiesResponse {
  OperationResult operation_result;
  ProtocolVersion protocol;
  std::vector<std::string> capabilities;
  bool runner_bootstrap_ready = false;
  bool environment_ready = false;
  bool operator==(const EnvironmentCapabilitiesResponse&) const = default;
};
void WriteMembers(Encoder& e, const EnvironmentCapabilitiesResponse& v);
void ReadMembers(Decoder& d, EnvironmentCapabilitiesResponse& v);

}  // namespace velmora::runnerproto
