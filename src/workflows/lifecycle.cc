/*
 * Checks an artifact when it is created, updated, claimed or completed under the workflow named by
 * kAIDLCWorkflowID; under other definitions the checks pass at once and completion just marks the
 * record. Under that workflow each operation collects ValidationDetail records and turns a
 * non-empty list into one error, whose details ValidationErrorOf can read back out of a chain of
 * wrapped errors. The lookup serves only to find other artifacts. Results go back to the caller: a
 * claim rewrites the artifact it is given, and a completion returns the artifacts that changed.
 */
#include "workflows/lifecycle.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "workflows/aidlc_stage_machine.h"

namespace velmora::workflows {

// The record travels as the JSON text of a cause between the error and
// ErrArtifactValidation, so the details survive any wrapping.
base::Error validationFailure(const ValidationError& v) {
  nlohmann::ordered_json j{{"message", v.message}, {"details", nlohmann::ordered_json::array()}};
  for (const auto& d : v.details) {
    j["details"].push_back({{"path", d.path},
                            {"rule", d.rule},
                            {"expected", d.expected},
                            {"received", d.received},
                            {"guidance", d.guidance}});
  }
  // TaggedValidationRecordOf relies on this nesting: readable text, then the JSON, then the tag as
  // its sole cause. A layer put between the JSON and the tag would be parsed in place of the JSON,
  // and the details would be lost.
  base::Error carrier = base::Error::WithCause(base::DumpJSON(j), ErrArtifactValidation);
  return base::Error::WithCause(v.Text(), carrier);
}

// Walks the causes depth first and looks for one whose sole cause is the tag; that one's message
// is the record. The error passed in is not tested itself, only what lies beneath it. The first
// carrier found settles the result: if its message is not a JSON object, the answer is nullopt and
// the search ends.
std::optional<TaggedValidationRecord> TaggedValidationRecordOf(const base::Error& err,
                                                               const base::Error& tag) {
  std::vector<base::Error> queue{err};
  while (!queue.empty()) {
    base::Error e = queue.back();
    queue.pop_back();
    for (const base::Error& c : e.Causes()) {
      auto inner = c.Causes();
      if (inner.size() == 1 && inner[0].SameAs(tag)) {
        auto j = base::ParseJSON(c.message());
        if (!j || !j->is_object()) return std::nullopt;
        TaggedValidationRecord out;
        out.error.message = j->value("message", "");
        for (const auto& d : j->value("details", nlohmann::json::array())) {
          out.error.details.push_back(
              ValidationDetail{d.value("path", ""), d.value("rule", ""), d.value("expected", ""),
                               d.value("received", ""), d.value("guidance", "")});
        }
        out.object = std::move(*j);
        return out;
      }
      queue.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<ValidationError> ValidationErrorOf(const base::Error& err) {
  auto record = TaggedValidationRecordOf(err, ErrArtifactValidation);
  if (!record) return std::nullopt;
  return std::move(record->error);
}

// A validation record inside the payload error goes through the tagged form, so ValidationErrorOf
// finds it; anything else takes the plain conversion.
base::Error payloadFailure(const PayloadError& e) {
  if (const ValidationError* v = e.validation()) return validationFailure(*v);
  return e.ToError();
}

namespace {

using jsonschema::Value;
using Details = std::vector<ValidationDetail>;

bool isAIDLC(const WorkflowDefinition* def) { return def && def->id == kAIDLCWorkflowID; }

base::Status failWith(const char* message, Details details) {
  if (details.empty()) return base::Ok();
  return base::Fail(validationFailure(ValidationError{message, std::move(details)}));
}

ValidationDetail boltJSONDetail(const PayloadError& e) {
  return ValidationDetail{"data", "invalid_json", "", e.Text(),
                          "Bolt data must remain a JSON object."};
}

// The references of a list value; details for elements that are not one.
std::vector<std::string> aidlcParseStringList(const Value& v, const std::string& path,
                                              Details& details) {
  // Details are appended and good elements are still returned: under path data.stories, ["s1", "
  // ", 7] yields "s1" plus a required detail at data.stories.1 and an invalid_type detail at
  // data.stories.2. Callers must therefore look at the details before they use the ids.
  std::vector<std::string> out;
  if (!v.is_array()) {
    details.push_back(ValidationDetail{path, "invalid_type", "", Value::KindName(v.kind()),
                                       "Expected an array of string artifact IDs."});
    return out;
  }
  for (size_t i = 0; i < v.array().size(); ++i) {
    const Value& e = v.array()[i];
    std::string at = path + "." + std::to_string(i);
    if (e.is_string()) {
      std::string id = base::Trimmed(e.text());
      if (id.empty()) {
        details.push_back(ValidationDetail{at, "required", "", "missing",
                                           "Artifact references cannot be empty strings."});
      } else {
        out.push_back(std::move(id));
      }
    } else {
      details.push_back(ValidationDetail{at, "invalid_type", "", Value::KindName(e.kind()),
                                         "Expected a string artifact ID."});
    }
  }
  return out;
}

// Checks each story reference of a bolt and reports at most one detail per reference, since the
// first failed test moves on to the next reference. The tests run in this order: repeated, not
// found, wrong type, other instance, other parent. Other artifact types pass without a look at
// their data.
Details validateAIDLCArtifactReferences(const base::Context& ctx, LifecycleLookup& lookup,
                                        const Artifact& bolt) {
  Details out;
  if (bolt.artifact_type != "bolt") return out;
  auto decoded = decodeJSONObject(bolt.data);
  if (!decoded) return {boltJSONDetail(decoded.error())};
  const Value* stories = decoded->object.Find("stories");
  if (!stories) return out;
  std::vector<std::string> refs = aidlcParseStringList(*stories, "data.stories", out);
  if (!out.empty() || refs.empty()) return out;
  std::string parent = bolt.parent_id ? base::Trimmed(*bolt.parent_id) : "";
  if (parent.empty()) {
    return {ValidationDetail{"parent_id", "required", "", "missing",
                             "Bolts must keep a unit parent so story lineage can be validated."}};
  }
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    const std::string path = "data.stories";
    if (!seen.insert(ref).second) {
      out.push_back(ValidationDetail{path, "duplicate_reference", "unique story references", ref,
                                     "Reference each story only once inside a bolt."});
      continue;
    }
    auto story = lookup.GetArtifact(ctx, ref);
    if (!story) {
      if (base::Is(story.error(), ErrNotFound)) {
        out.push_back(ValidationDetail{path, "missing_reference", "existing story artifact ID", ref,
                                       "Create the story first or remove the stale reference."});
      } else {
        out.push_back(
            ValidationDetail{path, "reference_lookup_failed", "", story.error().message(),
                             "Bolt story references must resolve to existing artifacts."});
      }
      continue;
    }
    if (story->artifact_type != "story") {
      out.push_back(ValidationDetail{path, "invalid_reference_type", "story artifact",
                                     story->artifact_type,
                                     "Bolt story references must point to story artifacts only."});
      continue;
    }
    if (!bolt.workflow_instance_id.empty() &&
        story->workflow_instance_id != bolt.workflow_instance_id) {
      out.push_back(ValidationDetail{
          path, "cross_instance_reference", bolt.workflow_instance_id, story->workflow_instance_id,
          "Bolt story references must stay inside the same workflow instance."});
      continue;
    }
    // A non-blank parent was required above, so bolt.parent_id holds a value here. The ids are
    // compared untrimmed.
    if (!story->parent_id || *story->parent_id != *bolt.parent_id) {
      out.push_back(ValidationDetail{
          path, "invalid_story_lineage", *bolt.parent_id, story->parent_id.value_or(""),
          "Referenced stories must belong to the same unit as the bolt."});
    }
  }
  return out;
}

// The stories a bolt references, in reference order, or the details.
std::vector<Artifact> aidlcReferencedStories(const base::Context& ctx, LifecycleLookup& lookup,
                                             const Artifact& bolt, Details& details) {
  std::vector<Artifact> out;
  auto decoded = decodeJSONObject(bolt.data);
  if (!decoded) {
    details.push_back(boltJSONDetail(decoded.error()));
    return out;
  }
  const Value* stories = decoded->object.Find("stories");
  if (!stories) return out;
  std::vector<std::string> refs = aidlcParseStringList(*stories, "data.stories", details);
  // The test covers the whole list, so the caller must pass it in empty.
  if (!details.empty()) return out;
  for (const auto& ref : refs) {
    auto story = lookup.GetArtifact(ctx, ref);
    if (story) {
      out.push_back(std::move(*story));
    } else if (base::Is(story.error(), ErrNotFound)) {
      details.push_back(ValidationDetail{"data.stories", "missing_reference",
                                         "existing story artifact ID", ref,
                                         "Create the story first or remove the stale reference."});
    } else {
      details.push_back(
          ValidationDetail{"data.stories", "reference_lookup_failed", "", story.error().message(),
                           "Bolt story references must resolve to existing artifacts."});
    }
  }
  // All or nothing: one unresolved reference drops the stories that were found, so no cascade
  // starts from part of the list.
  if (!details.empty()) out.clear();
  return out;
}

// Tells whether each artifact of one type under one parent is completed. The lookup may still
// return the old status of artifacts completed in the current run, so overrides, keyed by id, take
// precedence: with b1 stored as completed and b2 present in overrides as completed, the answer is
// true whatever status b2 is stored with.
bool aidlcAllArtifactsCompleted(const base::Context& ctx, LifecycleLookup& lookup,
                                const std::string& instance, const std::string& type,
                                const std::map<std::string, Artifact>& overrides,
                                const std::string& parent) {
  ArtifactQuery q;
  q.instance_id = instance;
  q.artifact_type = type;
  q.parent_id = parent;
  auto found = lookup.QueryArtifacts(ctx, q);
  // A failed query and an empty result both answer false, which leaves the parent open instead of
  // completing it on no evidence.
  if (!found || found->empty()) return false;
  for (const auto& a : *found) {
    auto it = overrides.find(a.id);
    const Artifact& current = it == overrides.end() ? a : it->second;
    if (current.status != "completed") return false;
  }
  return true;
}

ValidationDetail parentLookupFailed(const base::Error& err, const std::string& id,
                                    const char* guidance) {
  return ValidationDetail{"parent_id", "parent_lookup_failed", "",
                          base::Is(err, ErrNotFound) ? id : err.message(), guidance};
}

}  // namespace

base::Status validateCreateLifecycle(const base::Context& ctx, LifecycleLookup& lookup,
                                     const WorkflowDefinition* def, const Artifact& record) {
  if (!isAIDLC(def)) return base::Ok();
  Details details = validateAIDLCArtifactReferences(ctx, lookup, record);
  // The null argument stands for no earlier version. Both checks run before failWith, so one error
  // lists the problems of both.
  Details machine = validateAIDLCStageMachine(nullptr, record);
  details.insert(details.end(), machine.begin(), machine.end());
  return failWith("artifact create request failed lifecycle validation", std::move(details));
}

base::Status validateUpdateLifecycle(const base::Context& ctx, LifecycleLookup& lookup,
                                     const WorkflowDefinition* def, const Artifact& stored,
                                     const Artifact& updated) {
  if (!isAIDLC(def)) return base::Ok();
  Details details;
  // Only the step into completed is refused; an artifact already completed does not trip this
  // test. The remaining checks still run and add their details.
  if (updated.status == "completed" && stored.status != "completed") {
    details.push_back(ValidationDetail{
        "status", "use_complete_operation", "artifact complete operation", updated.status,
        "Use artifact complete so AI-DLC lifecycle cascades and checkpoint enforcement are "
        "applied."});
  }
  Details refs = validateAIDLCArtifactReferences(ctx, lookup, updated);
  details.insert(details.end(), refs.begin(), refs.end());
  Details machine = validateAIDLCStageMachine(&stored, updated);
  details.insert(details.end(), machine.begin(), machine.end());
  return failWith("artifact update request failed lifecycle validation", std::move(details));
}

// Puts a claimed artifact at its first stage, or checks it against the stored version when it
// already has progress. The data and updated_at of claimed must be set before the call, as both
// are read here. Newly built data replaces claimed.data before the last validation, so after an
// error from that step claimed holds the changed data.
base::Status applyClaimLifecycle(const base::Context&, LifecycleLookup&,
                                 const WorkflowDefinition* def, const Artifact& stored,
                                 Artifact& claimed) {
  if (!isAIDLC(def)) return base::Ok();
  const char* message = "artifact claim failed lifecycle validation";
  auto machine = aidlcStageMachineConfigForArtifact(&claimed);
  if (!machine) return failWith(message, {aidlcInvalidLifecycleConfig(machine.error())});
  // A success with no config means that no stage machine applies to this artifact, which is not an
  // error.
  if (!*machine) return base::Ok();
  Details parse;
  AIDLCStageState state = aidlcParseStageState(claimed.data, parse);
  if (!parse.empty()) return failWith(message, std::move(parse));
  // One trace of progress is enough to count as started. Resetting such an artifact to its first
  // stage would disturb that progress, so its data is validated and left alone.
  bool started = !state.current_stage.empty() || !state.stages_completed.empty() ||
                 !state.pending_checkpoint_stage.empty();
  if (started) return failWith(message, validateAIDLCStageMachine(&stored, claimed));
  auto decoded = decodeJSONObject(claimed.data);
  if (!decoded) {
    return failWith(message, {ValidationDetail{"data", "invalid_json", "", decoded.error().Text(),
                                               "Artifact data must remain a JSON object."}});
  }
  Value obj = decoded->object;
  obj.Set("current_stage", Value::String((*machine)->stages.front()));
  obj.Set("checkpoint_status", Value::String("none"));
  (void)obj.Erase("pending_checkpoint_stage");  // absent or not, it goes
  if (claimed.artifact_type == "bolt") {
    // A usable start time survives the claim; a missing, blank or non-string value is replaced.
    const Value* at = obj.Find("started_at");
    if (!at || !at->is_string() || base::TrimSpace(at->text()).empty()) {
      obj.Set("started_at", Value::String(claimed.updated_at));
    }
  }
  auto normal = decodeJSONObject(jsonschema::Dump(obj));
  if (!normal) {
    return failWith(message,
                    {ValidationDetail{"data", "invalid_json", "", normal.error().Text(),
                                      "Artifact data must remain serializable after lifecycle "
                                      "normalization."}});
  }
  claimed.data = normal->normalized;
  return failWith(message, validateAIDLCStageMachine(nullptr, claimed));
}

// Works on a copy, so the caller's record keeps its status. A cascade passes the same time to each
// call, which gives its artifacts one completion time.
Artifact markArtifactCompleted(const Artifact& record, const std::string& now) {
  Artifact out = record;
  out.status = "completed";
  out.updated_at = now;
  out.completed_at = now;
  return out;
}

// Returns artifacts in completed form, in the order record, stories, unit, intent; nothing is
// stored here. Artifacts other than the record appear only if they were not completed before, so
// earlier completion times stay. An error at any step returns no list at all, not a partial one.
base::Result<std::vector<Artifact>> resolveCompletionLifecycle(const base::Context& ctx,
                                                               LifecycleLookup& lookup,
                                                               const WorkflowDefinition* def,
                                                               const Artifact& record,
                                                               const std::string& now) {
  if (!isAIDLC(def)) return std::vector<Artifact>{markArtifactCompleted(record, now)};
  const char* message = "artifact completion failed lifecycle validation";
  auto machine = aidlcStageMachineConfigForArtifact(&record);
  if (!machine) {
    return base::Fail(validationFailure(
        ValidationError{message, {aidlcInvalidLifecycleConfig(machine.error())}}));
  }
  if (*machine) {
    const AIDLCStageMachineConfig& m = **machine;
    Details details;
    AIDLCStageState state = aidlcParseStageState(record.data, details);
    if (details.empty()) {
      details = aidlcValidateStageState(&m, state);
      // Only the number of stages is compared here. With stages x, y, z and two of them done,
      // expected reads "x -> y -> z" and received reads "2/3 stages completed".
      if (state.stages_completed.size() != m.stages.size()) {
        std::string expected;
        for (const auto& s : m.stages) expected += (expected.empty() ? "" : " -> ") + s;
        details.push_back(ValidationDetail{
            "data.stages_completed", "incomplete_stage_sequence", expected,
            std::to_string(state.stages_completed.size()) + "/" + std::to_string(m.stages.size()) +
                " stages completed",
            "Complete every required AI-DLC stage before marking the artifact completed."});
      }
      const std::string& last = m.stages.back();
      // When the last stage needs a checkpoint, the approval must still be on record:
      // pending_checkpoint_stage has to name that stage and the status must be approved or waived.
      // Clearing the field after approval would block completion.
      if (m.checkpoint_required.count(last) &&
          (state.pending_checkpoint_stage != last ||
           (state.checkpoint_status != "approved" && state.checkpoint_status != "waived"))) {
        details.push_back(ValidationDetail{
            "data.pending_checkpoint_stage", "checkpoint_not_approved",
            last + " approved or waived",
            base::Trimmed(state.pending_checkpoint_stage + ":" + state.checkpoint_status),
            "Resolve the final human checkpoint before calling artifact complete."});
      }
    }
    if (!details.empty()) {
      return base::Fail(validationFailure(ValidationError{message, std::move(details)}));
    }
  }
  std::vector<Artifact> out{markArtifactCompleted(record, now)};
  if (record.artifact_type != "bolt") return out;
  Details details;
  std::vector<Artifact> stories = aidlcReferencedStories(ctx, lookup, record, details);
  if (!details.empty()) return base::Fail(validationFailure(ValidationError{message, details}));
  for (const auto& s : stories) {
    if (s.status != "completed") out.push_back(markArtifactCompleted(s, now));
  }
  std::string unit_id = record.parent_id ? base::Trimmed(*record.parent_id) : "";
  if (unit_id.empty()) return out;
  auto unit = lookup.GetArtifact(ctx, unit_id);
  if (!unit) {
    return base::Fail(validationFailure(ValidationError{
        message,
        {parentLookupFailed(unit.error(), unit_id,
                            "The bolt's parent unit must exist before completion cascades can "
                            "run.")}}));
  }
  // Filled with the bolt and its stories before the first query, since the lookup may still show
  // the bolt as open.
  std::map<std::string, Artifact> overrides;
  for (const auto& a : out) overrides[a.id] = a;
  if (aidlcAllArtifactsCompleted(ctx, lookup, record.workflow_instance_id, "bolt", overrides,
                                 unit->id) &&
      unit->status != "completed") {
    Artifact done = markArtifactCompleted(*unit, now);
    // The unit must be in overrides before the units are queried, or its stored status would keep
    // the intent open.
    overrides[done.id] = done;
    out.push_back(std::move(done));
  }
  // The intent is looked up even if the unit stays open, so an intent id that does not resolve
  // fails the completion in both cases.
  std::string intent_id = unit->parent_id ? base::Trimmed(*unit->parent_id) : "";
  if (intent_id.empty()) return out;
  auto intent = lookup.GetArtifact(ctx, intent_id);
  if (!intent) {
    return base::Fail(validationFailure(ValidationError{
        message,
        {parentLookupFailed(intent.error(), intent_id,
                            "The unit's parent intent must exist before completion cascades can "
                            "run.")}}));
  }
  if (aidlcAllArtifactsCompleted(ctx, lookup, record.workflow_instance_id, "unit", overrides,
                                 intent->id) &&
      intent->status != "completed") {
    out.push_back(markArtifactCompleted(*intent, now));
  }
  return out;
}

}  // namespace velmora::workflows
