// The server's workflow store: the configured one, else the SQLite store's.
//
//   std::shared_ptr<workflows::ArtifactStore> wf = WorkflowStoreFor(store.get());
//   workflows::WorkflowStorePorts ports = WorkflowStorePortsFor(store.get(), configured);
//
// Thread-safety: as the stores it asks.
#pragma once

#include <memory>

#include "api/store/store.h"
#include "workflows/store.h"

namespace velmora::api {

// The configured workflow store when one is given, else the SQLite store's
// own (a new store object over its pools), else null.
std::shared_ptr<workflows::ArtifactStore> WorkflowStoreFor(
    Store* store, std::shared_ptr<workflows::ArtifactStore> configured = nullptr);

// The same store with its abilities as ports: the configured ports when they
// hold a store, else the SQLite store's own, else none.
workflows::WorkflowStorePorts WorkflowStorePortsFor(Store* store,
                                                    workflows::WorkflowStorePorts configured = {});

}  // namespace velmora::api
