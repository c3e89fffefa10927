// WorkflowArtifactReader: the workflow-instance and artifact reads that
// access checks need, implemented by the workflow artifact store.
//
//   auto inst = reader->GetInstance(ctx, "wfi_1");
//   if (!inst && base::Is(inst.error(), ErrWorkflowStoreNotFound)) ...  // 404
//
// Thread-safety: implementations must be safe for concurrent use.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// A missing workflow instance or artifact.
inline const base::Error ErrWorkflowStoreNotFound = base::Error::New("workflow store: not found");

// The members of a workflow instance that access checks read.
struct WorkflowInstance {
  std::string id{};
  std::string workflow_id{};
  std::string workspace_id{};
};

// The members of an artifact that access checks read.
struct Artifact {
  std::string id{};
  std::string workflow_instance_id{};
};

class WorkflowArtifactReader {
 public:
  virtual ~WorkflowArtifactReader() = default;
  // The active instance, or ErrWorkflowStoreNotFound / the storage error.
  virtual base::Result<WorkflowInstance> GetInstance(const base::Context& ctx,
                                                     const std::string& instance_id) = 0;
  // The artifact, or ErrWorkflowStoreNotFound / the storage error.
  virtual base::Result<Artifact> GetArtifact(const base::Context& ctx,
                                             const std::string& artifact_id) = 0;
};

}  // namespace velmora::api
