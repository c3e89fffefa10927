// Project sources (where a workspace project's code comes from: a GitHub
// repository, a local git checkout proven by a runner bridge, or a local
// folder to become a repository) and the one active binding of a workspace
// project to a source.
//
//   VM_ASSIGN_OR_RETURN(ProjectSource s, store.CreateProjectSource(ctx, ws_id, request));
//   VM_ASSIGN_OR_RETURN(auto b, store.BindWorkspaceProjectSource(ctx, ws_id, wp_id,
//                                                                {.project_source_id = s.id}));
//
// Errors: the values below and in capabilities.h (compared with base::Is,
// also when wrapped), ErrNotFound and ErrConstraintViolation.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/capabilities.h"
#include "api/store/runner_bridge_store.h"
#include "api/store/source_connection_store.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

inline const base::Error ErrInvalidProjectSource = base::Error::New("invalid project source");
inline const base::Error ErrGitInitializationConfirmationRequired =
    base::Error::New("git initialization confirmation required");
inline const base::Error ErrLocalBridgeProofRequired =
    base::Error::New("local bridge approved root proof required");
inline const base::Error ErrProjectSourceLinkMismatch =
    base::Error::New("project source does not match local git remote");
inline const base::Error ErrSourceProviderUnavailable =
    base::Error::New("source provider unavailable");

struct CreateProjectSourceRequest {
  std::string kind;
  std::string source_connection_id;
  std::string provider;
  std::string provider_repo_id;
  std::string owner;
  std::string repo;
  std::string clone_url;
  std::string default_branch;
  std::string visibility;
  std::string local_path;
  std::string bridge_id;
  std::string approved_root_id;
  bool initialize_git_confirmed = false;
  std::string initialization_preference;
  // Set only by the server ("ready" once GitHub granted access); never JSON.
  std::string access_status;
};

struct BindWorkspaceProjectSourceRequest {
  std::string project_source_id;
};

struct ProjectSourceListOptions {
  int limit = 0;  // outside 1..100: 50
  std::string cursor;
};

struct ProjectSourcePage {
  std::vector<ProjectSource> project_sources;
  std::string next_cursor;
};

class ProjectSourceStore {
 public:
  virtual ~ProjectSourceStore() = default;
  virtual base::Result<ProjectSource> CreateProjectSource(
      const base::Context& ctx, const std::string& workspace_id,
      const CreateProjectSourceRequest& request) = 0;
  virtual base::Result<ProjectSourcePage> ListProjectSources(
      const base::Context& ctx, const std::string& workspace_id,
      const ProjectSourceListOptions& options) = 0;
  // ErrProjectSourceNotFound unless the source is of that workspace.
  virtual base::Result<ProjectSource> GetProjectSource(const base::Context& ctx,
                                                       const std::string& workspace_id,
                                                       const std::string& project_source_id) = 0;
  // Replaces the project's active binding, if any, in one step.
  virtual base::Result<WorkspaceProjectSourceBinding> BindWorkspaceProjectSource(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id,
      const BindWorkspaceProjectSourceRequest& request) = 0;
  // ErrProjectSourceBindingNotFound when the project has no active binding.
  virtual base::Result<WorkspaceProjectSourceBinding> GetActiveWorkspaceProjectSourceBinding(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) = 0;
  virtual base::Status UnbindWorkspaceProjectSource(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    const std::string& workspace_project_id) = 0;
};

// --- rules both stores share (project_source_rules.cc)

// Trims every text (and lower-cases the provider), then checks the fields
// of the kind in a fixed order: ErrInvalidProjectSource,
// ErrGitInitializationConfirmationRequired, ErrLocalBridgeProofRequired.
base::Result<CreateProjectSourceRequest> validateAndNormalizeProjectSourceRequest(
    CreateProjectSourceRequest request);
// For local_git and new_git: the approved root must be the request's root of
// the request's bridge in `account_id` (and a git repository for local_git).
base::Status validateProjectSourceBridgeProof(const base::Context& ctx, RunnerBridgeStore& bridges,
                                              const std::string& account_id,
                                              const CreateProjectSourceRequest& request);
// The access token of the connection, else its personal access token.
base::Result<SourceCredentialSecret> getRepositoryCredentialSecret(
    const base::Context& ctx, SourceConnectionStore& store, const std::string& account_id,
    const std::string& source_connection_id);
// The same, once the connection is known to be the user's own
// (ErrSourceAuthenticationRequired otherwise).
base::Result<SourceCredentialSecret> getRepositoryCredentialSecretForUser(
    const base::Context& ctx, SourceConnectionStore& store, const std::string& account_id,
    const std::string& user_id, const std::string& source_connection_id);
// For a GitHub source bound to a local git project: the project's git remote
// must name the same repository. A project without a readable remote passes.
struct BoundProjectFacts {
  std::string path;
  std::string repo_root_path;  // "" when none
  std::string source;          // the project's discovery origin or remote name
  bool can_git = false;
};
base::Status validateWorkspaceProjectSourceBinding(const base::Context& ctx,
                                                   const BoundProjectFacts& project,
                                                   const ProjectSource& source);
// "owner/repo" in lower case, or "" (see the definitions).
std::string githubRepoKey(std::string_view owner, std::string_view repo);
std::string githubRepoKeyFromPath(std::string_view path);
std::string githubRepoKeyFromRemoteURL(std::string_view remote);
// The host whose remotes are GitHub remotes: VELMORA_GITHUB_WEB_HOST, else
// the public GitHub host.
std::string githubWebHost();
// Whether `name` can be passed to git as a remote name: not empty, not
// option-like, no white space or control characters, at most 255 bytes.
bool looksLikeGitRemoteName(std::string_view name);

void to_json(nlohmann::ordered_json& j, const ProjectSource& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceProjectSourceBinding& v);
void to_json(nlohmann::ordered_json& j, const ProjectSourcePage& v);

}  // namespace velmora::api
