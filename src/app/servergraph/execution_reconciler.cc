#include "app/servergraph/execution_reconciler.h"

#include <utility>

namespace velmora::servergraph {
namespace {

class PlaneReconciler : public ExecutionReconciler {
 public:
  PlaneReconciler(std::shared_ptr<executionplane::Repository> repo,
                  std::shared_ptr<executionplane::ReconcilerSandboxBackend> backend)
      : repo_(std::move(repo)),
        reconciler_(
            {.repo = repo_, .backend = std::move(backend), .admission_reaper = repo_.get()}) {}

  void StartPeriodic(const base::Context& ctx, std::chrono::nanoseconds interval,
                     std::function<void(const base::Error&)> on_error) override {
    reconciler_.StartPeriodic(ctx, interval, std::move(on_error));
  }
  base::Status Shutdown(const base::Context& ctx) override { return reconciler_.Shutdown(ctx); }

 private:
  std::shared_ptr<executionplane::Repository> repo_;  // outlives the reconciler's loop
  executionplane::Reconciler reconciler_;
};

}  // namespace

std::shared_ptr<ExecutionReconciler> NewExecutionReconciler(
    std::shared_ptr<executionplane::Repository> repository,
    std::shared_ptr<executionplane::ReconcilerSandboxBackend> backend) {
  if (!repository) return nullptr;
  return std::make_shared<PlaneReconciler>(std::move(repository), std::move(backend));
}

}  // namespace velmora::servergraph
