#include "api/serving/workflow_store.h"

#include "api/store/capabilities.h"

namespace velmora::api {

std::shared_ptr<workflows::ArtifactStore> WorkflowStoreFor(
    Store* store, std::shared_ptr<workflows::ArtifactStore> configured) {
  if (configured) return configured;
  if (!store) return nullptr;
  WorkflowArtifactStoreProvider* provider = store->AsWorkflowArtifactStoreProvider();
  return provider ? provider->WorkflowArtifactStore() : nullptr;
}

workflows::WorkflowStorePorts WorkflowStorePortsFor(Store* store,
                                                    workflows::WorkflowStorePorts configured) {
  if (configured.artifacts) return configured;
  if (!store) return {};
  WorkflowArtifactStoreProvider* provider = store->AsWorkflowArtifactStoreProvider();
  return provider ? provider->WorkflowStore() : workflows::WorkflowStorePorts{};
}

}  // namespace velmora::api
