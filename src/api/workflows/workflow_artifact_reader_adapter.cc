/*
 * Two reads are passed to the workflow store, and each result is cut down to the few fields the
 * reader's own types hold. Failures keep their error, save the store's not-found, which is swapped
 * for the reader's.
 */
#include "api/workflows/workflow_artifact_reader_adapter.h"

namespace velmora::api {
namespace {

base::Error mapNotFound(const base::Error& err) {
  if (base::Is(err, workflows::ErrNotFound)) return ErrWorkflowStoreNotFound;
  return err;
}

}  // namespace

base::Result<WorkflowInstance> WorkflowArtifactReaderAdapter::GetInstance(
    const base::Context& ctx, const std::string& instance_id) {
  // A null store answers as if no instance existed, so callers meet one kind of miss.
  if (!store_) return base::Fail(ErrWorkflowStoreNotFound);
  auto inst = store_->GetInstance(ctx, instance_id);
  if (!inst) return base::Fail(mapNotFound(inst.error()));
  return WorkflowInstance{inst->id, inst->workflow_id, inst->workspace_id};
}

base::Result<Artifact> WorkflowArtifactReaderAdapter::GetArtifact(const base::Context& ctx,
                                                                  const std::string& artifact_id) {
  if (!store_) return base::Fail(ErrWorkflowStoreNotFound);
  auto a = store_->GetArtifact(ctx, artifact_id);
  if (!a) return base::Fail(mapNotFound(a.error()));
  // Only the artifact's id and its instance's id cross over.
  return Artifact{a->id, a->workflow_instance_id};
}

}  // namespace velmora::api
