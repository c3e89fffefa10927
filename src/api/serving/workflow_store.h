// The server's workflow store: the configured one, else the one made by the
// store's workflows port (StorePorts::workflows; the SQLite driver's).
//
//   std::shared_ptr<workflows::ArtifactStore> wf = WorkflowStoreFor(ports.workflows);
//   workflows::WorkflowStorePorts wp = WorkflowStorePortsFor(ports.workflows, configured);
//
// Thread-safety: as the stores it asks.
#pragma once

#include <memory>

#include "api/store/store.h"
#include "workflows/store.h"

namespace velmora::api {

// The configured workflow store when one is given, else one made by `own`
// (a new store object over the store's pools), else null.
std::shared_ptr<workflows::ArtifactStore> WorkflowStoreFor(
    WorkflowArtifactStoreProvider* own,
    std::shared_ptr<workflows::ArtifactStore> configured = nullptr);

// The same store with its abilities as ports: the configured ports when they
// hold a store, else those made by `own`, else none.
workflows::WorkflowStorePorts WorkflowStorePortsFor(WorkflowArtifactStoreProvider* own,
                                                    workflows::WorkflowStorePorts configured = {});

}  // namespace velmora::api
