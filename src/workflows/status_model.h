// The status and relation vocabularies of a workflow. Each artifact type
// declares a lifecycle of states; the states of all types merge into one
// workflow-wide status model (the store asks it which statuses are
// terminal). Relations come from a fixed vocabulary of five types, of which a
// workflow allows a subset; `depends_on` is the only blocking one.
//
//   if (auto st = validateLifecycleDefinition(lc.initial, lc.states); !st) return st;
//   StatusModel model{buildWorkflowStatusModel(artifact_types)};
//   RelationTypeConfig rel = deriveLegacyRelationTypes(allowed);
//   for (const auto& t : rel.AllTypes()) ...
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::workflows {

// Which kind of party acts on an artifact in a state: "agent", "human" or
// "system"; only the value is checked.
using StatusActor = std::string;

struct StatusDefinition {
  std::string id;
  std::string label;
  StatusActor actor;
  bool handoff = false;   // work passes to another party here; not checked
  bool terminal = false;  // the artifact's life ends here
  bool computed = false;  // carried as declared; not checked
  bool initial = false;   // exactly one state of a lifecycle has it
  bool operator==(const StatusDefinition&) const = default;
};

struct LifecycleDefinition {
  std::string initial;
  std::vector<StatusDefinition> states;
  bool operator==(const LifecycleDefinition&) const = default;
};

// The distinct states of all artifact types of a workflow. Built when a
// definition is loaded or read back; never part of the definition's JSON.
struct StatusModel {
  std::vector<StatusDefinition> statuses;
  bool operator==(const StatusModel&) const = default;
};

// The relation vocabulary, in its order.
inline constexpr std::array<std::string_view, 5> kRelationTypes = {
    "depends_on", "implements", "validates", "supersedes", "related_to"};

// True only for "depends_on": a blocking relation holds its source back from
// ready work while its target is not terminal.
bool IsBlockingRelationType(std::string_view type);

struct RelationTypeConfig {
  std::vector<std::string> blocking;
  std::vector<std::string> informational;

  // Blocking then informational types, each once, at its first place.
  std::vector<std::string> AllTypes() const;
  bool operator==(const RelationTypeConfig&) const = default;
};

// The first fault of a state list: "states: at least one state is required",
// "states[%d].id: required", "states[%d].label: required",
// "states[%d].actor: invalid value %q", "states[%d].id: duplicate status %q",
// "states: expected exactly one initial status, got %d".
base::Status validateStatusModel(const std::vector<StatusDefinition>& states);

// The state checks above plus "lifecycle.states: at least one state is
// required", "lifecycle.initial: required" and "lifecycle.initial: must match
// the state marked initial". Terminal, handoff and computed are not checked.
base::Status validateLifecycleDefinition(std::string_view initial,
                                         const std::vector<StatusDefinition>& states);

struct ArtifactSchema;  // artifact_type.h

// The workflow status model from the lifecycles of its artifact types, keyed
// by type id: types in ascending byte order of their ids, states in lifecycle
// order, the first definition of a state id kept whole and later ones
// ignored.
std::vector<StatusDefinition> buildWorkflowStatusModel(
    const std::map<std::string, ArtifactSchema>& artifact_types);

// Checks the allowed list as written (empty means the whole vocabulary):
// "relations.allowed[%d]: required", "relations.allowed[%d]: invalid value
// %q", "relations.allowed[%d]: duplicate relation type %q".
base::Status validateRelations(const std::vector<std::string>& allowed);

// Splits the allowed list (empty: the whole vocabulary) into blocking and
// informational types, keeping the order within each.
RelationTypeConfig deriveLegacyRelationTypes(const std::vector<std::string>& allowed);

// {"id","label","actor"} then "handoff", "terminal", "computed", "initial"
// only when set.
void to_json(nlohmann::ordered_json& j, const StatusDefinition& s);
void to_json(nlohmann::ordered_json& j, const LifecycleDefinition& l);
void to_json(nlohmann::ordered_json& j, const RelationTypeConfig& r);

}  // namespace velmora::workflows
