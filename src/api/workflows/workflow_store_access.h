// The workflow store of the server and what the API layer does with it:
// find it, hand the authorizer its reads, and store the built-in workflows
// at start.
//
//   std::shared_ptr<workflows::ArtifactStore> wf = WorkflowStoreFor(store.get());
//   if (wf) VM_RETURN_IF_ERROR(registerBuiltinWorkflows(*wf, builtins));
//   WorkflowArtifactReaderAdapter reader(wf);   // for AuthorizeArtifact
//
// Thread-safety: the adapter is as safe as the store it reads.
#pragma once

#include <memory>
#include <vector>

#include "api/serving/workflow_artifact_reader.h"
#include "api/store/store.h"
#include "workflows/store.h"

namespace velmora::api {

// The configured workflow store when one is given, else the SQLite store's
// own (a new store object over its pools), else null.
std::shared_ptr<workflows::ArtifactStore> WorkflowStoreFor(
    Store* store, std::shared_ptr<workflows::ArtifactStore> configured = nullptr);

// Stores each definition with source "builtin" in a background context:
// "register builtin workflow %q: %w". An id that a workspace's draft holds
// is refused rather than adopted.
base::Status registerBuiltinWorkflows(workflows::ArtifactStore& store,
                                      const std::vector<workflows::WorkflowDefinition>& defs);

// The authorizer's reads over the workflow store: its not-found becomes
// ErrWorkflowStoreNotFound.
class WorkflowArtifactReaderAdapter final : public WorkflowArtifactReader {
 public:
  explicit WorkflowArtifactReaderAdapter(std::shared_ptr<workflows::ArtifactStore> store)
      : store_(std::move(store)) {}
  base::Result<WorkflowInstance> GetInstance(const base::Context& ctx,
                                             const std::string& instance_id) override;
  base::Result<Artifact> GetArtifact(const base::Context& ctx,
                                     const std::string& artifact_id) override;

 private:
  std::shared_ptr<workflows::ArtifactStore> store_;
};

}  // namespace velmora::api
