// The authorizer's reads over the server's workflow store.
//
//   WorkflowArtifactReaderAdapter reader(WorkflowStoreFor(ports.workflows));
//   authorizer.AuthorizeArtifact(ctx, &reader, artifact_id);
//
// Thread-safety: the adapter is as safe as the store it reads.
#pragma once

#include <memory>
#include <vector>

#include "api/serving/workflow_artifact_reader.h"
#include "workflows/store.h"

namespace velmora::api {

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
