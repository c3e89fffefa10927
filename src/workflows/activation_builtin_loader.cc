// Activation's loader over the embedded built-in definitions.
#include "base/quote.h"
#include "workflows/activation.h"
#include "workflows/workflow_designer.h"

namespace velmora::workflows {
namespace {

// Keeps no state: each load reads the embedded definitions again. The context and workspace id are
// ignored, since built-ins are the same for every workspace.
class BuiltinLoader final : public WorkflowDefinitionLoader {
 public:
  base::Result<WorkflowDefinition> LoadWorkflowDefinition(const base::Context&, const std::string&,
                                                          const std::string& source_type,
                                                          const std::string& workflow_id) override {
    // Drafts are a known source type that this loader has none of, hence not found rather than
    // invalid input.
    if (source_type == kWorkflowSourceTypeDraft) {
      return base::Fail(
          base::Wrap(ErrWorkflowDesignerNotFound, "draft {}", base::Quote(workflow_id)));
    }
    // The comparison is exact, so "Draft" and "" both end here; Activate turns an empty source
    // type into "builtin" before calling.
    if (source_type != kWorkflowSourceTypeBuiltin) {
      return base::Fail(base::Wrap(ErrWorkflowDesignerInvalidInput, "unknown source type {}",
                                   base::Quote(source_type)));
    }
    // If the embedded definitions fail to load, that error is passed on; unless it matches one of
    // the two sentinels below, activation reports it as an invalid definition.
    VM_ASSIGN_OR_RETURN(auto all, loadBuiltinWorkflowsFromFS(builtinDefinitionsFS()));
    for (auto& def : all) {
      // `def` refers to an element of the local list, so without the move the whole definition
      // would be copied.
      if (def.id == workflow_id) return std::move(def);
    }
    return base::Fail(
        base::Wrap(ErrWorkflowDesignerNotFound, "builtin {}", base::Quote(workflow_id)));
  }
  // Has to name the same sentinels that the load wraps above. One left out would make activation
  // report a mistaken request as an invalid definition.
  bool IsRequestRefusal(const base::Error& err) const override {
    return base::Is(err, ErrWorkflowDesignerInvalidInput) ||
           base::Is(err, ErrWorkflowDesignerNotFound);
  }
};

// Passes loads on to the designer service and adds only the sorting of its errors, which uses the
// same two sentinels as the built-in loader.
class DesignerLoader final : public WorkflowDefinitionLoader {
 public:
  explicit DesignerLoader(std::shared_ptr<const WorkflowDesignerService> designer)
      : designer_(std::move(designer)) {}
  base::Result<WorkflowDefinition> LoadWorkflowDefinition(const base::Context& ctx,
                                                          const std::string& workspace_id,
                                                          const std::string& source_type,
                                                          const std::string& workflow_id) override {
    return designer_->LoadWorkflowDefinition(ctx, workspace_id, source_type, workflow_id);
  }
  bool IsRequestRefusal(const base::Error& err) const override {
    return base::Is(err, ErrWorkflowDesignerInvalidInput) ||
           base::Is(err, ErrWorkflowDesignerNotFound);
  }

 private:
  std::shared_ptr<const WorkflowDesignerService> designer_;
};

}  // namespace

std::shared_ptr<WorkflowDefinitionLoader> NewDesignerDefinitionLoader(
    std::shared_ptr<const WorkflowDesignerService> designer) {
  // Without a designer the result is still a usable loader: built-ins load and drafts are answered
  // as not found.
  if (!designer) return NewBuiltinDefinitionLoader();
  return std::make_shared<DesignerLoader>(std::move(designer));
}

std::shared_ptr<WorkflowDefinitionLoader> NewBuiltinDefinitionLoader() {
  return std::make_shared<BuiltinLoader>();
}

}  // namespace velmora::workflows
