// The execution plane's reconciler behind the composition root's
// ExecutionReconciler, over the store's repository (also its admission
// reaper) and a sandbox backend (null: the sandbox steps are skipped), with
// the idle policy off and the default lease spans.
#pragma once

#include <memory>

#include "app/servergraph/execution_services.h"
#include "executionplane/reconciler.h"
#include "executionplane/repository.h"

namespace velmora::servergraph {

std::shared_ptr<ExecutionReconciler> NewExecutionReconciler(
    std::shared_ptr<executionplane::Repository> repository,
    std::shared_ptr<executionplane::ReconcilerSandboxBackend> backend);

}  // namespace velmora::servergraph
