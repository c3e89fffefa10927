#include "workflows/lifecycle.h"

namespace velmora::workflows {

base::Error validationFailure(const ValidationError& v) {
  return base::Error::WithCause(v.Text(), ErrArtifactValidation);
}

base::Error payloadFailure(const PayloadError& e) {
  if (const ValidationError* v = e.validation()) return validationFailure(*v);
  return e.ToError();
}

namespace {
bool isAIDLC(const WorkflowDefinition* def) { return def && def->id == kAIDLCWorkflowID; }
}  // namespace

base::Status validateCreateLifecycle(const base::Context&, LifecycleLookup&,
                                     const WorkflowDefinition* def, const Artifact&) {
  if (!isAIDLC(def)) return base::Ok();
  return base::Ok();
}

base::Status validateUpdateLifecycle(const base::Context&, LifecycleLookup&,
                                     const WorkflowDefinition* def, const Artifact& stored,
                                     const Artifact& updated) {
  if (!isAIDLC(def)) return base::Ok();
  std::vector<ValidationDetail> details;
  if (updated.status == "completed" && stored.status != "completed") {
    details.push_back(ValidationDetail{
        "status", "use_complete_operation", "artifact complete operation", updated.status,
        "Use artifact complete so AI-DLC lifecycle cascades and checkpoint enforcement are "
        "applied."});
  }
  if (details.empty()) return base::Ok();
  return base::Fail(validationFailure(
      ValidationError{"artifact update request failed lifecycle validation", std::move(details)}));
}

base::Status applyClaimLifecycle(const base::Context&, LifecycleLookup&,
                                 const WorkflowDefinition* def, const Artifact&, Artifact&) {
  if (!isAIDLC(def)) return base::Ok();
  return base::Ok();
}

Artifact markArtifactCompleted(const Artifact& record, const std::string& now) {
  Artifact out = record;
  out.status = "completed";
  out.updated_at = now;
  out.completed_at = now;
  return out;
}

base::Result<std::vector<Artifact>> resolveCompletionLifecycle(const base::Context&,
                                                               LifecycleLookup&,
                                                               const WorkflowDefinition*,
                                                               const Artifact& record,
                                                               const std::string& now) {
  return std::vector<Artifact>{markArtifactCompleted(record, now)};
}

}  // namespace velmora::workflows
