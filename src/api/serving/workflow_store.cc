/*
 * Picks between a configured workflow store and one made by the store's own provider, with the
 * configured one first.
 */
#include "api/serving/workflow_store.h"

#include "api/store/capabilities.h"

namespace velmora::api {

std::shared_ptr<workflows::ArtifactStore> WorkflowStoreFor(
    WorkflowArtifactStoreProvider* own, std::shared_ptr<workflows::ArtifactStore> configured) {
  if (configured) return configured;
  return own ? own->WorkflowArtifactStore() : nullptr;
}

workflows::WorkflowStorePorts WorkflowStorePortsFor(WorkflowArtifactStoreProvider* own,
                                                    workflows::WorkflowStorePorts configured) {
  // Only artifacts is tested: a configured value without it is dropped whole, whatever else it
  // holds.
  if (configured.artifacts) return configured;
  return own ? own->WorkflowStore() : workflows::WorkflowStorePorts{};
}

}  // namespace velmora::api
