// Puts a workspace project into a cloud environment's runner: checks that the
// environment and the project belong together, resolves the git source,
// issues a five-minute lease for this one project, sends "project/materialize"
// and records each step (queued, running, succeeded or failed) through the
// recorder before reporting it.
//
//   RunnerWorkspaceMaterializer m({.recorder = repo});
//   VM_ASSIGN_OR_RETURN(MaterializationResult r, m.Materialize(ctx, env, project, provider));
//
// Nothing is recorded for a failure before the runner is asked; a failure
// text never holds the clone credential's user name or password.
//
// Thread-safety: the materializer keeps no state between calls; the
// recorder, reporter and resolver must be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "execprovider/interfaces.h"
#include "executionplane/interfaces.h"
#include "executionplane/records.h"
#include "persistence/workspace_project_repository.h"
#include "runnerproto/projects.h"

namespace velmora::executionplane {

struct WorkspaceMaterializationSource {
  std::string id;    // the project source it came from, if any
  std::string kind;  // only "git_clone" is materialized
  std::string repo_url;
  std::string ref;
  std::string source_revision;
  std::optional<runnerproto::ProjectMaterializeCredential> credential;
  bool credentials_transient = false;
  bool persist_credentials = false;  // refused: a sandbox never keeps it
};

class WorkspaceMaterializationSourceResolver {
 public:
  virtual ~WorkspaceMaterializationSourceResolver() = default;
  virtual base::Result<WorkspaceMaterializationSource> ResolveMaterializationSource(
      const base::Context& ctx, const persistence::WorkspaceProject& project) = 0;
};

// The project's own path when it is a cloneable remote, else the remote of
// its local checkout read with git (the project's Source as remote name,
// "origin" by default and as fallback).
class DefaultMaterializationSourceResolver : public WorkspaceMaterializationSourceResolver {
 public:
  base::Result<WorkspaceMaterializationSource> ResolveMaterializationSource(
      const base::Context& ctx, const persistence::WorkspaceProject& project) override;
};

using MaterializationOperationReporter =
    std::function<void(const base::Context&, const MaterializationOperation&)>;

struct MaterializationResult {
  std::string workspace_project_id;
  std::string source_kind;
  std::string source_revision;
  std::string workdir;
  bool repo_is_repo = false;
  std::string repo_root;
  std::string repo_branch;
  std::string repo_head;
  bool credentials_transient = false;
  TimePoint materialized_at{};
};

struct WorkspaceMaterializerOptions {
  // Null: DefaultMaterializationSourceResolver.
  std::shared_ptr<WorkspaceMaterializationSourceResolver> source_resolver;
  MaterializationOperationRecorder* recorder = nullptr;  // borrowed; optional
  MaterializationOperationReporter reporter;             // optional
  std::function<TimePoint()> now;                        // null: the wall clock
  std::function<std::string()> new_id;                   // null: "mat_" + random
  std::string workdir_root = "/workspace";
};

// What the environment service materializes a project through.
class WorkspaceMaterializer {
 public:
  virtual ~WorkspaceMaterializer() = default;
  virtual base::Result<MaterializationResult> Materialize(
      const base::Context& ctx, const EnvironmentInstance& environment,
      const persistence::WorkspaceProject& project,
      execprovider::EnvironmentProvider* runner) const = 0;
};

class RunnerWorkspaceMaterializer final : public WorkspaceMaterializer {
 public:
  explicit RunnerWorkspaceMaterializer(WorkspaceMaterializerOptions options = {});

  base::Result<MaterializationResult> Materialize(
      const base::Context& ctx, const EnvironmentInstance& environment,
      const persistence::WorkspaceProject& project,
      execprovider::EnvironmentProvider* runner) const override;

 private:
  WorkspaceMaterializerOptions o_;
};

// Letters, digits, "-", "." and "_" kept, every other character (each byte
// of a multi-byte one) "-", outer "." and "-" trimmed; "project" when empty.
std::string SafeMaterializationName(std::string_view value);

// The five-minute lease that lets one runner materialize one project.
base::Result<runnerproto::CapabilityLease> IssueMaterializationLease(
    const runnerproto::ExecutionScope& scope, TimePoint now);

// `prefix` ("mat" when blank), "_", then 22 URL-safe random characters.
std::string NewMaterializationOperationID(std::string_view prefix);

}  // namespace velmora::executionplane
