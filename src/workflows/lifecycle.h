// The lifecycle hooks the store runs inside its transactions on create,
// update, claim and completion. Workflow-specific rules apply only to the
// workflow whose id is exactly "ai-dlc"; every other workflow is accepted as
// it is and a completion writes the artifact alone.
//
//   VM_RETURN_IF_ERROR(validateCreateLifecycle(ctx, lookup, &def, record));
//   VM_ASSIGN_OR_RETURN(auto records, resolveCompletionLifecycle(ctx, lookup, &def, a, now));
//
// Thread-safety: stateless; the lookup decides what the reads see.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workflows/artifact_schema.h"
#include "workflows/store.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

inline constexpr std::string_view kAIDLCWorkflowID = "ai-dlc";

// In the chain of every store error made from a ValidationError, so callers
// can tell a refused payload or lifecycle step from a failure.
inline const base::Error ErrArtifactValidation = base::Error::New("artifact validation failed");

// The error the store returns for a ValidationError: its text, with
// ErrArtifactValidation in the chain and the whole record kept for
// ValidationErrorOf.
base::Error validationFailure(const ValidationError& v);
// The ValidationError an error of validationFailure carries (through any
// wrapping), or none.
std::optional<ValidationError> ValidationErrorOf(const base::Error& err);
// The record an error carries under `tag` (a cause whose only cause is `tag`,
// its message the record's JSON object), found through any wrapping: its
// message and details, and the whole object for the caller's other members.
// None when no cause carries it or its record is not an object.
struct TaggedValidationRecord {
  ValidationError error;
  nlohmann::json object;
};
std::optional<TaggedValidationRecord> TaggedValidationRecordOf(const base::Error& err,
                                                               const base::Error& tag);
// A payload function's failure as a store error (the above for validation).
base::Error payloadFailure(const PayloadError& e);

// The reads the rules need.
class LifecycleLookup {
 public:
  virtual ~LifecycleLookup() = default;
  virtual base::Result<Artifact> GetArtifact(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<Artifact>> QueryArtifacts(const base::Context& ctx,
                                                             const ArtifactQuery& q) = 0;
};

// Forwards to a store's own reads, outside any transaction (previews).
class StoreLifecycleLookup final : public LifecycleLookup {
 public:
  explicit StoreLifecycleLookup(ArtifactStore& store) : store_(store) {}
  base::Result<Artifact> GetArtifact(const base::Context& ctx, const std::string& id) override {
    return store_.GetArtifact(ctx, id);
  }
  base::Result<std::vector<Artifact>> QueryArtifacts(const base::Context& ctx,
                                                     const ArtifactQuery& q) override {
    return store_.QueryArtifacts(ctx, q);
  }

 private:
  ArtifactStore& store_;
};

base::Status validateCreateLifecycle(const base::Context& ctx, LifecycleLookup& lookup,
                                     const WorkflowDefinition* def, const Artifact& record);
base::Status validateUpdateLifecycle(const base::Context& ctx, LifecycleLookup& lookup,
                                     const WorkflowDefinition* def, const Artifact& stored,
                                     const Artifact& updated);
// May replace `claimed.data`.
base::Status applyClaimLifecycle(const base::Context& ctx, LifecycleLookup& lookup,
                                 const WorkflowDefinition* def, const Artifact& stored,
                                 Artifact& claimed);
// The records to write, each marked completed at `now`, the artifact first.
base::Result<std::vector<Artifact>> resolveCompletionLifecycle(const base::Context& ctx,
                                                               LifecycleLookup& lookup,
                                                               const WorkflowDefinition* def,
                                                               const Artifact& record,
                                                               const std::string& now);
Artifact markArtifactCompleted(const Artifact& record, const std::string& now);

}  // namespace velmora::workflows
