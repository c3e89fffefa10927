/*
 * Turns a workspace project into a git clone source through a chain of checks in which the first
 * failure ends the call: ids, binding, source kind, access status, clone URL, credential. The
 * secret is read last, so a source refused earlier never causes a credential look-up. One helper
 * picks which stored secret to use and another caps its expiry against the injected clock. The
 * factory ties the resolver to the store that owns the reads.
 */
#include "api/environments/project_source_materialization_resolver.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/strings.h"
#include "sourcecontrol/giturl/giturl.h"

namespace velmora::api {
namespace {

using executionplane::ErrMaterializationSourceUnsupported;
using executionplane::TimePoint;
using executionplane::WorkspaceMaterializationSource;

base::Error unsupported(const char* why) {
  // The sentinel stays on as the cause, so base::Is still matches it while the text ends in `why`.
  return base::Error::WithCause(ErrMaterializationSourceUnsupported.message() + ": " + why,
                                ErrMaterializationSourceUnsupported);
}

}  // namespace

ProjectSourceMaterializationResolver::ProjectSourceMaterializationResolver(
    std::shared_ptr<ProjectSourceMaterializationStore> store, Clock now)
    : store_(std::move(store)), now_(std::move(now)) {
  // An empty std::function throws when called, and resolving calls the clock without a check.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<ProjectSourceMaterializationResolver> newProjectSourceMaterializationResolver(
    const std::shared_ptr<Store>& store, ProjectSourceMaterializationStore* reads) {
  // Sharing ownership with a null `store` would give a non-null pointer that keeps nothing alive.
  if (!store || reads == nullptr) return nullptr;
  // Shares the store's lifetime.
  return std::make_shared<ProjectSourceMaterializationResolver>(
      std::shared_ptr<ProjectSourceMaterializationStore>(store, reads));
}

base::Result<SourceCredentialSecret> projectSourceMaterializationCredential(
    const base::Context& ctx, ProjectSourceMaterializationStore& store,
    const ProjectSource& source) {
  const std::string account_id = base::Trimmed(source.account_id);
  const std::string connection_id = base::Trimmed(source.source_connection_id);
  if (account_id.empty() || connection_id.empty()) {
    return base::Fail(ErrSourceAuthenticationRequired);
  }
  auto token = store.GetSourceCredentialSecret(ctx, account_id, connection_id, "access_token");
  // Only "authentication required" leads on to the pat. Another error, such as a missing
  // encryption key, is returned at once instead of being hidden by a second look-up.
  if (token || !base::Is(token.error(), ErrSourceAuthenticationRequired)) return token;
  auto pat = store.GetSourceCredentialSecret(ctx, account_id, connection_id, "pat");
  if (pat || !base::Is(pat.error(), ErrSourceAuthenticationRequired)) return pat;
  return token;
}

TimePoint boundedProjectSourceMaterializationCredentialExpiry(const std::optional<Time>& expiry,
                                                              TimePoint now) {
  const TimePoint bound = now + kMaterializationCredentialLifetime;
  // A zero time counts as no expiry, not as one long past.
  if (!expiry || expiry->IsZero()) return bound;
  // With an expiry 120 s from now the result is 120 s; with one 3600 s away it is 300 s.
  return expiry->instant() < bound ? expiry->instant() : bound;
}

base::Result<WorkspaceMaterializationSource>
ProjectSourceMaterializationResolver::ResolveMaterializationSource(
    const base::Context& ctx, const persistence::WorkspaceProject& project) {
  const std::string workspace_id = base::Trimmed(project.workspace_id);
  const std::string project_id = base::Trimmed(project.id);
  if (workspace_id.empty() || project_id.empty()) {
    return base::Fail(executionplane::ErrWorkspaceProjectRequired);
  }
  if (!store_) return base::Fail(ErrProjectSourceBindingNotFound);
  VM_ASSIGN_OR_RETURN(
      WorkspaceProjectSourceBinding binding,
      store_->GetActiveWorkspaceProjectSourceBinding(ctx, workspace_id, project_id));
  const std::string source_id = base::Trimmed(binding.project_source_id);
  if (source_id.empty()) return base::Fail(ErrProjectSourceBindingNotFound);
  VM_ASSIGN_OR_RETURN(ProjectSource source, store_->GetProjectSource(ctx, workspace_id, source_id));
  if (source.kind != "github_repo") {
    return base::Fail(unsupported("cloud materialization requires github_repo source"));
  }
  // Tested before the URL, so a pending source reports authentication even if its URL is unusable
  // too.
  if (source.access_status != "ready") return base::Fail(ErrSourceAuthenticationRequired);
  const std::string clone_url = base::Trimmed(source.clone_url);
  if (!giturl::IsCloneableRemote(clone_url)) {
    return base::Fail(unsupported("github_repo source requires a cloneable remote clone_url"));
  }
  VM_ASSIGN_OR_RETURN(SourceCredentialSecret secret,
                      projectSourceMaterializationCredential(ctx, *store_, source));

  WorkspaceMaterializationSource out;
  out.id = base::Trimmed(source.id);
  out.kind = "git_clone";
  out.repo_url = clone_url;
  out.ref = base::Trimmed(source.default_branch);
  // Only the `secret` member is moved from, so `expires_at` can still be read below.
  out.credential = runnerproto::ProjectMaterializeCredential{
      .kind = "http_basic",
      .username = "x-access-token",
      .password = std::move(secret.secret),
      .expires_at = runnerproto::WireTime(
          boundedProjectSourceMaterializationCredentialExpiry(secret.expires_at, now_()))};
  out.credentials_transient = true;
  out.persist_credentials = false;
  return out;
}

}  // namespace velmora::api
