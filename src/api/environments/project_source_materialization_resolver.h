// What a cloud environment is filled from: the project's active source
// binding, which must name a GitHub repository that was reachable when it
// was added, cloned from its default branch with a short-lived HTTPS basic
// credential made from the connection's stored token.
//
//   auto resolver = newProjectSourceMaterializationResolver(
//       store, ports.project_source_materialization);  // null: not offered
//   VM_ASSIGN_OR_RETURN(auto source, resolver->ResolveMaterializationSource(ctx, project));
//
// Every other situation is an error, so in the cloud mode a project without
// a GitHub source binding cannot be materialized. The token lives only in
// the answer (marked transient, never to be persisted); it is not logged or
// stored here. Which user owns the connection is not checked here: callers
// that act for a user check that before they ask.
//
// Thread-safety: no mutable state; any number of concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "api/store/capabilities.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "executionplane/materializer.h"
#include "executionplane/records.h"

namespace velmora::api {

// The longest a handed-out clone credential lives.
inline constexpr std::chrono::seconds kMaterializationCredentialLifetime{300};

class ProjectSourceMaterializationResolver final
    : public executionplane::WorkspaceMaterializationSourceResolver {
 public:
  using Clock = std::function<executionplane::TimePoint()>;

  // `now` null: the system clock.
  explicit ProjectSourceMaterializationResolver(
      std::shared_ptr<ProjectSourceMaterializationStore> store, Clock now = nullptr);

  // Reads only the project's workspace id and id. Errors, by identity:
  // ErrWorkspaceProjectRequired, ErrProjectSourceBindingNotFound,
  // ErrProjectSourceNotFound, ErrMaterializationSourceUnsupported (not a
  // GitHub source, or no cloneable clone URL), ErrSourceAuthenticationRequired
  // and the credential look-up's own errors.
  base::Result<executionplane::WorkspaceMaterializationSource> ResolveMaterializationSource(
      const base::Context& ctx, const persistence::WorkspaceProject& project) override;

 private:
  std::shared_ptr<ProjectSourceMaterializationStore> store_;
  Clock now_;
};

// The resolver over the store's project-source reads (its StorePorts port),
// sharing the store's lifetime; null without the store or the reads.
std::shared_ptr<ProjectSourceMaterializationResolver> newProjectSourceMaterializationResolver(
    const std::shared_ptr<Store>& store, ProjectSourceMaterializationStore* reads);

// The source's access token, else (when there is no usable one) its
// personal access token; ErrSourceAuthenticationRequired without account
// or connection.
base::Result<SourceCredentialSecret> projectSourceMaterializationCredential(
    const base::Context& ctx, ProjectSourceMaterializationStore& store,
    const ProjectSource& source);

// At most five minutes from `now`: the credential's own expiry when it is
// sooner, else the bound.
executionplane::TimePoint boundedProjectSourceMaterializationCredentialExpiry(
    const std::optional<Time>& expiry, executionplane::TimePoint now);

}  // namespace velmora::api
