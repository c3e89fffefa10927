// The project-source rules both stores share: request validation, the
// bridge proof, credential look-ups, the GitHub remote check of a binding,
// and the JSON of the records.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/store/errors.h"
#include "api/store/path_rules.h"
#include "api/store/project_source_store.h"
#include "api/store/time.h"
#include "base/http/url.h"
#include "base/quote.h"
#include "base/strings.h"
#include "resources/worktrees/git.h"
#include "sourcecontrol/github/client.h"
#include "sourcecontrol/giturl/giturl.h"

namespace velmora::api {
namespace {

// Strips every slash at both ends and keeps inner ones: "//a/b/" gives "a/b", and "///" gives "".
// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Removes one suffix at most: "a.git.git" becomes "a.git", and a bare ".git" becomes empty, which
// githubRepoKey then turns into no key.
std::string_view dropGitSuffix(std::string_view s) {
  if (s.size() >= 4 && s.ends_with(".git")) s.remove_suffix(4);
  return s;
}

// Trimmed stdout of `git -C dir remote get-url name`, or "" when git fails.
std::string readLocalGitRemoteURL(const base::Context& ctx, const std::string& dir,
                                  const std::string& name) {
  // The name becomes a git argument, so one that begins like an option must be stopped before git
  // could read it as one.
  if (!looksLikeGitRemoteName(name)) return "";
  auto out = worktrees::ExecGit(ctx, {.args = {"-C", dir, "remote", "get-url", name}});
  // A git that could not be run and one that exits with an error look the same to the caller: no
  // remote.
  if (!out || !out->status.Success()) return "";
  return base::Trimmed(out->out);
}

// A project's source field holds either a remote name or one of these words for how the project
// was found. The binding check must not ask git for a remote called "deep_scan", so it uses origin
// for them.
bool isDiscoveryOrigin(std::string_view source) {
  for (std::string_view s :
       {"session", "bootstrap", "deep_scan", "migration", "opened_path", "immediate_child"}) {
    if (source == s) return true;
  }
  return false;
}

// Leaves the key out instead of writing an empty string. The JSON keeps insertion order, so the
// order of the calls is the order of the keys.
void putIfSet(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Works on its own copy of the request, so callers must go on with the returned one; theirs stays
// untrimmed. The order of the checks decides which error a request with several faults gets.
base::Result<CreateProjectSourceRequest> validateAndNormalizeProjectSourceRequest(
    CreateProjectSourceRequest r) {
  // Trimming comes first so that a field of blanks counts as empty in every check below.
  for (std::string* s :
       {&r.kind, &r.source_connection_id, &r.provider, &r.provider_repo_id, &r.owner, &r.repo,
        &r.clone_url, &r.default_branch, &r.visibility, &r.local_path, &r.bridge_id,
        &r.approved_root_id, &r.initialization_preference, &r.access_status}) {
    *s = base::Trimmed(*s);
  }
  r.provider = base::ToLowerASCII(r.provider);
  if (r.kind == "github_repo") {
    // The default is filled in only once the kind is known, because the local kinds require an
    // empty provider.
    if (r.provider.empty()) r.provider = "github";
    // A GitHub source must not carry any local field. An empty visibility or provider_repo_id is
    // accepted.
    if (r.provider != "github" || r.source_connection_id.empty() || r.owner.empty() ||
        r.repo.empty() || r.clone_url.empty() || r.default_branch.empty() ||
        !r.local_path.empty() || !r.bridge_id.empty() || !r.approved_root_id.empty() ||
        !r.initialization_preference.empty() || r.initialize_git_confirmed) {
      return base::Fail(ErrInvalidProjectSource);
    }
    return r;
  }
  if (r.kind != "local_git" && r.kind != "new_git") return base::Fail(ErrInvalidProjectSource);
  // The mirror of the GitHub rule: repository fields must be empty and local_path is required.
  if (!r.source_connection_id.empty() || !r.provider.empty() || !r.provider_repo_id.empty() ||
      !r.owner.empty() || !r.repo.empty() || !r.clone_url.empty() || !r.default_branch.empty() ||
      !r.visibility.empty() || r.local_path.empty()) {
    return base::Fail(ErrInvalidProjectSource);
  }
  // Asked before the bridge proof, so a new_git request lacking both gets the confirmation error
  // first.
  if (r.kind == "new_git" && !r.initialize_git_confirmed) {
    return base::Fail(ErrGitInitializationConfirmationRequired);
  }
  // Checks only that both ids are given; validateProjectSourceBridgeProof looks up the root they
  // name.
  if (r.bridge_id.empty() || r.approved_root_id.empty()) {
    return base::Fail(ErrLocalBridgeProofRequired);
  }
  return r;
}

base::Status validateProjectSourceBridgeProof(const base::Context& ctx, RunnerBridgeStore& bridges,
                                              const std::string& account_id,
                                              const CreateProjectSourceRequest& r) {
  if (r.kind != "local_git" && r.kind != "new_git") return {};
  auto root = bridges.GetRunnerBridgeApprovedRoot(ctx, account_id, r.bridge_id, r.approved_root_id);
  if (!root) {
    // An unknown root means the proof is missing. Other store errors pass through unchanged, so a
    // failing store is not reported as a missing proof.
    if (base::Is(root.error(), ErrNotFound)) return base::Fail(ErrLocalBridgeProofRequired);
    return base::Fail(root.error());
  }
  // Compares the ids again so that the result does not rest on the store's own filtering. A
  // new_git folder need not be a repository yet, so git_is_repo matters only for local_git.
  if (root->account_id != account_id || root->bridge_id != r.bridge_id ||
      root->id != r.approved_root_id || (r.kind == "local_git" && !root->git_is_repo)) {
    return base::Fail(ErrLocalBridgeProofRequired);
  }
  return {};
}

base::Result<SourceCredentialSecret> getRepositoryCredentialSecret(
    const base::Context& ctx, SourceConnectionStore& store, const std::string& account_id,
    const std::string& source_connection_id) {
  auto token =
      store.GetSourceCredentialSecret(ctx, account_id, source_connection_id, "access_token");
  if (token) return token;
  // Only a missing access token leads on to the personal one; any other failure is returned at
  // once.
  if (!base::Is(token.error(), ErrSourceAuthenticationRequired)) return token;
  auto pat = store.GetSourceCredentialSecret(ctx, account_id, source_connection_id, "pat");
  // Returns the personal token, or a failure other than its absence. When both are absent, the
  // access token's error is the one reported.
  if (pat || !base::Is(pat.error(), ErrSourceAuthenticationRequired)) return pat;
  return token;
}

base::Result<SourceCredentialSecret> getRepositoryCredentialSecretForUser(
    const base::Context& ctx, SourceConnectionStore& store, const std::string& account_id,
    const std::string& user_id, const std::string& source_connection_id) {
  VM_ASSIGN_OR_RETURN(SourceConnection conn,
                      store.GetSourceConnection(ctx, account_id, source_connection_id));
  const std::string owner = base::Trimmed(conn.user_id);
  // The empty test matters: without it, a connection with no owner would match a blank user_id.
  // The check runs before any secret is read.
  if (owner.empty() || owner != base::TrimSpace(user_id)) {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  return getRepositoryCredentialSecret(ctx, store, account_id, source_connection_id);
}

base::Status validateWorkspaceProjectSourceBinding(const base::Context& ctx,
                                                   const BoundProjectFacts& project,
                                                   const ProjectSource& source) {
  const std::string path = base::Trimmed(project.path);
  // Only a GitHub source bound to a git project with a path of its own is compared; everything
  // else passes unchecked.
  if (source.kind != "github_repo" || !project.can_git || path.empty() ||
      isProjectSourceLocator(path)) {
    return {};
  }
  std::string dir = base::Trimmed(project.repo_root_path);
  if (dir.empty()) dir = path;
  std::string name = base::Trimmed(project.source);
  // With source "deep_scan" only origin is asked; with "upstream", that remote is tried first and
  // origin after it.
  if (name.empty() || isDiscoveryOrigin(name)) name = "origin";
  std::string remote = readLocalGitRemoteURL(ctx, dir, name);
  if (remote.empty() && name != "origin") remote = readLocalGitRemoteURL(ctx, dir, "origin");
  if (remote.empty()) return {};
  const std::string remote_key = githubRepoKeyFromRemoteURL(remote);
  // A remote that exists but is not on the GitHub host is a mismatch, unlike a remote that cannot
  // be read. The cause keeps the error recognisable with base::Is despite the longer text.
  if (remote_key.empty()) {
    return base::Fail(base::Error::WithCause(
        ErrProjectSourceLinkMismatch.message() + ": local git remote is not a GitHub repository",
        ErrProjectSourceLinkMismatch));
  }
  const std::string source_key = githubRepoKey(source.owner, source.repo);
  // A source without owner or repo has an empty key and so ends in the mismatch below.
  if (!source_key.empty() && source_key == remote_key) return {};
  return base::Fail(base::Error::WithCause(
      ErrProjectSourceLinkMismatch.message() + ": local git remote " + base::Quote(remote_key) +
          " does not match selected GitHub source " + base::Quote(source_key),
      ErrProjectSourceLinkMismatch));
}

std::string githubRepoKey(std::string_view owner, std::string_view repo) {
  std::string_view o = trimSlashes(base::TrimSpace(owner));
  // Slashes go first, since a trailing one would hide the suffix: "Widget.git/" becomes
  // "Widget.git", then "Widget". With owner "/Acme" the key is "acme/widget".
  std::string_view r = dropGitSuffix(trimSlashes(base::TrimSpace(repo)));
  if (o.empty() || r.empty()) return "";
  return base::ToLowerASCII(o) + "/" + base::ToLowerASCII(r);
}

std::string githubRepoKeyFromPath(std::string_view path) {
  std::string_view p = dropGitSuffix(trimSlashes(base::TrimSpace(path)));
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view second = p.substr(slash + 1);
  // Drops anything after the second element: "/acme/widget/tree/main" gives "acme/widget". A
  // doubled slash, as in "acme//widget", leaves this element empty and so gives no key.
  second = second.substr(0, second.find('/'));
  return githubRepoKey(p.substr(0, slash), second);
}

std::string githubRepoKeyFromRemoteURL(std::string_view remote) {
  std::string_view r = base::TrimSpace(remote);
  if (r.empty()) return "";
  const std::string host = githubWebHost();
  const std::string scp = "git@" + base::ToLowerASCII(host) + ":";
  // The scp-like form is not a URL, so it is handled before parsing. The prefix is matched on a
  // lower-case copy but cut from the original, which works because ASCII lower-casing keeps the
  // length.
  if (base::ToLowerASCII(r).starts_with(scp)) return githubRepoKeyFromPath(r.substr(scp.size()));
  auto url = http::ParseURL(r);
  if (!url || !base::EqualFoldASCII(url->host, host)) return "";
  return githubRepoKeyFromPath(url->path);
}

std::string githubWebHost() { return github::WebHostFromEnvironment(); }

bool looksLikeGitRemoteName(std::string_view name) { return giturl::LooksLikeRemoteName(name); }

// Keys written without putIfSet, such as access_status, are present even when empty.
void to_json(nlohmann::ordered_json& j, const ProjectSource& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  putIfSet(j, "account_id", v.account_id);
  j["workspace_id"] = v.workspace_id;
  j["kind"] = v.kind;
  putIfSet(j, "source_connection_id", v.source_connection_id);
  putIfSet(j, "provider", v.provider);
  putIfSet(j, "provider_repo_id", v.provider_repo_id);
  putIfSet(j, "owner", v.owner);
  putIfSet(j, "repo", v.repo);
  putIfSet(j, "clone_url", v.clone_url);
  putIfSet(j, "default_branch", v.default_branch);
  putIfSet(j, "visibility", v.visibility);
  j["access_status"] = v.access_status;
  putIfSet(j, "local_path", v.local_path);
  putIfSet(j, "bridge_id", v.bridge_id);
  putIfSet(j, "approved_root_id", v.approved_root_id);
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(nlohmann::ordered_json& j, const WorkspaceProjectSourceBinding& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  putIfSet(j, "account_id", v.account_id);
  j["workspace_id"] = v.workspace_id;
  j["workspace_project_id"] = v.workspace_project_id;
  j["project_source_id"] = v.project_source_id;
  j["active"] = v.active;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(nlohmann::ordered_json& j, const ProjectSourcePage& v) {
  j = nlohmann::ordered_json::object();
  // Starts as an array so that an empty page gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each element is converted by the ProjectSource overload above.
  for (const ProjectSource& s : v.project_sources) list.push_back(s);
  j["project_sources"] = std::move(list);
  putIfSet(j, "next_cursor", v.next_cursor);
}

}  // namespace velmora::api
