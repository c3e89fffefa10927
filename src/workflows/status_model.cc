/*
 * Checks the state and relation lists a workflow declares, merges the states of its artifact
 * types, splits relations by kind and writes the results as JSON. The validators stop at the first
 * fault, and faults of a single entry carry its zero-based index. The builders report no errors,
 * so faulty input has to be caught by a validator beforehand. Validation and splitting of
 * relations expand an empty list through the same helper, so both see the same types.
 */
#include "workflows/status_model.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/quote.h"
#include "workflows/artifact_type.h"

namespace velmora::workflows {
namespace {

// The match is exact and case-sensitive: "Agent" and an empty actor both fail.
bool ValidActor(std::string_view actor) {
  return actor == "agent" || actor == "human" || actor == "system";
}

// Returns a new list by value, so a caller may move strings out of it without touching the
// argument.
std::vector<std::string> AllowedOrVocabulary(const std::vector<std::string>& allowed) {
  if (!allowed.empty()) return allowed;
  return {kRelationTypes.begin(), kRelationTypes.end()};
}

}  // namespace

bool IsBlockingRelationType(std::string_view type) { return type == "depends_on"; }

std::vector<std::string> RelationTypeConfig::AllTypes() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // One seen set spans both lists, so a type present in both keeps its blocking place.
  for (const auto* list : {&blocking, &informational}) {
    for (const auto& t : *list) {
      if (seen.insert(t).second) out.push_back(t);
    }
  }
  return out;
}

base::Status validateStatusModel(const std::vector<StatusDefinition>& states) {
  if (states.empty()) return base::Fail(base::Errorf("states: at least one state is required"));
  std::set<std::string> seen;
  int initial_count = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto& s = states[i];
    // Blank ids are caught before the duplicate check, so two of them report "required" at the
    // first.
    if (s.id.empty()) return base::Fail(base::Errorf("states[{}].id: required", i));
    if (s.label.empty()) return base::Fail(base::Errorf("states[{}].label: required", i));
    if (!ValidActor(s.actor)) {
      return base::Fail(
          base::Errorf("states[{}].actor: invalid value {}", i, base::Quote(s.actor)));
    }
    if (!seen.insert(s.id).second) {
      return base::Fail(base::Errorf("states[{}].id: duplicate status {}", i, base::Quote(s.id)));
    }
    if (s.initial) ++initial_count;
  }
  // Counted over the whole list, so a fault in a single state is reported ahead of a wrong count.
  if (initial_count != 1) {
    return base::Fail(
        base::Errorf("states: expected exactly one initial status, got {}", initial_count));
  }
  return base::Ok();
}

base::Status validateLifecycleDefinition(std::string_view initial,
                                         const std::vector<StatusDefinition>& states) {
  // Tested here first so that the message names lifecycle.states; validateStatusModel would say
  // only "states".
  if (states.empty()) {
    return base::Fail(base::Errorf("lifecycle.states: at least one state is required"));
  }
  VM_RETURN_IF_ERROR(validateStatusModel(states));
  if (initial.empty()) return base::Fail(base::Errorf("lifecycle.initial: required"));
  // validateStatusModel has made sure exactly one state carries the flag.
  auto flagged = std::ranges::find_if(states, [](const auto& s) { return s.initial; });
  // Dereferenced without an end check, so the validateStatusModel call must stay ahead of this.
  if (flagged->id != initial) {
    return base::Fail(base::Errorf("lifecycle.initial: must match the state marked initial"));
  }
  return base::Ok();
}

std::vector<StatusDefinition> buildWorkflowStatusModel(
    const std::map<std::string, ArtifactSchema>& artifact_types) {
  // std::map orders its string keys by bytes, which is the order the first
  // definition of a state is taken in.
  std::vector<StatusDefinition> out;
  std::set<std::string> taken;
  for (const auto& [type_id, type] : artifact_types) {
    for (const auto& s : type.lifecycle.states) {
      if (taken.insert(s.id).second) out.push_back(s);
    }
  }
  // Each type brings its own initial state, so the merged list can hold several and need not pass
  // validateStatusModel.
  return out;
}

base::Status validateRelations(const std::vector<std::string>& allowed) {
  auto list = AllowedOrVocabulary(allowed);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i];
    if (t.empty()) return base::Fail(base::Errorf("relations.allowed[{}]: required", i));
    // Compared against the vocabulary even after expansion; an empty list passes because the
    // vocabulary holds distinct, non-empty names.
    if (std::ranges::find(kRelationTypes, t) == kRelationTypes.end()) {
      return base::Fail(base::Errorf("relations.allowed[{}]: invalid value {}", i, base::Quote(t)));
    }
    if (!seen.insert(t).second) {
      return base::Fail(
          base::Errorf("relations.allowed[{}]: duplicate relation type {}", i, base::Quote(t)));
    }
  }
  return base::Ok();
}

RelationTypeConfig deriveLegacyRelationTypes(const std::vector<std::string>& allowed) {
  RelationTypeConfig cfg;
  // The kind is decided before the string is moved. Nothing is validated: an unknown type lands in
  // informational and duplicates stay.
  for (auto& t : AllowedOrVocabulary(allowed)) {
    (IsBlockingRelationType(t) ? cfg.blocking : cfg.informational).push_back(std::move(t));
  }
  return cfg;
}

void to_json(nlohmann::ordered_json& j, const StatusDefinition& s) {
  // ordered_json keeps insertion order, so the order of these statements is the key order in the
  // output.
  j = nlohmann::ordered_json{{"id", s.id}, {"label", s.label}, {"actor", s.actor}};
  if (s.handoff) j["handoff"] = true;
  if (s.terminal) j["terminal"] = true;
  if (s.computed) j["computed"] = true;
  if (s.initial) j["initial"] = true;
}

void to_json(nlohmann::ordered_json& j, const LifecycleDefinition& l) {
  // Starting from an array makes an empty state list come out as [] under "states".
  j = nlohmann::ordered_json{{"initial", l.initial}, {"states", nlohmann::ordered_json::array()}};
  for (const auto& s : l.states) j["states"].push_back(s);
}

void to_json(nlohmann::ordered_json& j, const RelationTypeConfig& r) {
  j = nlohmann::ordered_json{{"blocking", r.blocking}, {"informational", r.informational}};
}

}  // namespace velmora::workflows
