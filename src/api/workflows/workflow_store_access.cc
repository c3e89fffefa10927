/*
 * Chooses the workflow store the API works with, fills it with the built-in definitions and adapts
 * its reads for the authorizer. Registration looks up the scope of an id before writing it and
 * stops at the first failure. Both adapter methods follow one path: a null store and the store's
 * own not-found both end as ErrWorkflowStoreNotFound, while other errors pass through unchanged.
 */
#include "api/workflows/workflow_store_access.h"

#include "base/quote.h"

namespace velmora::api {
namespace {

// Only the not-found error is translated, so a store that fails for another reason is not mistaken
// for a missing record.
base::Error mapNotFound(const base::Error& err) {
  if (base::Is(err, workflows::ErrNotFound)) return ErrWorkflowStoreNotFound;
  return err;
}

}  // namespace

std::shared_ptr<workflows::ArtifactStore> WorkflowStoreFor(
    Store* store, std::shared_ptr<workflows::ArtifactStore> configured) {
  if (configured) return configured;
  if (!store) return nullptr;
  // A store that offers no provider leads to a null result, not an error, so callers must test the
  // pointer.
  WorkflowArtifactStoreProvider* provider = store->AsWorkflowArtifactStoreProvider();
  return provider ? provider->WorkflowArtifactStore() : nullptr;
}

base::Status registerBuiltinWorkflows(workflows::ArtifactStore& store,
                                      const std::vector<workflows::WorkflowDefinition>& defs) {
  const base::Context ctx = base::Context::Background();
  // Nothing here undoes earlier registrations: if the third of five definitions fails, the first
  // two have already been registered.
  for (const auto& def : defs) {
    // A draft's row keeps its workspace on a registration without one; a
    // built-in must be offered everywhere, so such a row is refused.
    if (auto scoped = store.GetWorkflowWithScope(ctx, def.id);
        scoped && scoped->second.workspace_id) {
      return base::Fail(base::Wrap(base::Errorf("the id belongs to a draft of workspace {}",
                                                base::Quote(*scoped->second.workspace_id)),
                                   "register builtin workflow {}", base::Quote(def.id)));
    }
    // A lookup that found nothing or failed also arrives here, so its error is dropped and the
    // registration decides the outcome.
    if (auto st = store.RegisterWorkflow(ctx, def, std::string(workflows::kWorkflowSourceBuiltin));
        !st) {
      return base::Fail(
          base::Wrap(st.error(), "register builtin workflow {}", base::Quote(def.id)));
    }
  }
  return base::Ok();
}

base::Result<WorkflowInstance> WorkflowArtifactReaderAdapter::GetInstance(
    const base::Context& ctx, const std::string& instance_id) {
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
  return Artifact{a->id, a->workflow_instance_id};
}

}  // namespace velmora::api
