// Artifact type files and connector files of a workflow directory.
//
// An artifact type file declares one kind of artifact: identity and phase,
// structural parent, the execution agents that take it as work and in which
// states, its lifecycle, the JSON Schema of its payload (normalised and
// compiled) and the document sections a client shows. A connector file
// declares a path, per artifact type a template and a file name pattern, and
// named object rules; connectors are parsed, checked and kept, never
// rendered.
//
//   VM_ASSIGN_OR_RETURN(ArtifactSchema type, ParseArtifactSchema(bytes));
//   PayloadStatus st = ValidateArtifactDataDetailed(payload, type);
//   VM_ASSIGN_OR_RETURN(ConnectorConfig c, ParseConnectorConfig(bytes));
//
// Thread-safety: plain values and pure functions; the compiled validator an
// ArtifactSchema holds is immutable and shared by its copies.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonschema/jsonschema.h"
#include "base/jsonschema/value.h"
#include "workflows/artifact_schema.h"
#include "workflows/status_model.h"

namespace velmora::workflows {

struct ArtifactExecutionDefinition {
  std::vector<std::string> agents;             // trimmed, unique
  std::vector<std::string> consumable_states;  // trimmed, unique, lifecycle states
  bool operator==(const ArtifactExecutionDefinition&) const = default;
};

inline constexpr std::string_view kSectionKindMarkdown = "markdown";
inline constexpr std::string_view kSectionKindStructured = "structured";

struct ArtifactDocumentSection {
  std::string id;
  std::string title;
  std::string field;                // one field name, as written
  std::vector<std::string> fields;  // after parsing also holds `field`
  std::string kind;                 // "", "markdown" or "structured"
  bool operator==(const ArtifactDocumentSection&) const = default;
};

struct ArtifactDocumentDefinition {
  std::vector<ArtifactDocumentSection> sections;
  bool operator==(const ArtifactDocumentDefinition&) const = default;
};

// One artifact type of a workflow.
struct ArtifactSchema {
  std::string id;
  std::string name;
  std::string icon;
  std::string phase_id;
  std::string parent;
  std::vector<std::string> children;  // sorted; filled by the loader
  std::optional<ArtifactExecutionDefinition> execution;
  LifecycleDefinition lifecycle;
  WorkflowJSONObject schema;  // normalised
  ArtifactDocumentDefinition document;
  // The payload validator of `schema`; in memory only, never serialised.
  std::optional<jsonschema::Validator> validator;
};

// Parses and checks one artifact type file; the first fault ends it (the
// messages are those named in artifact_type.cc, e.g. "artifact.id: required",
// "schema: required", "execution.agents: required",
// "document.sections[0].field.goal: unknown field reference").
base::Result<ArtifactSchema> ParseArtifactSchema(std::string_view bytes);

struct ConnectorArtifactRule {
  std::string template_path;  // JSON "template"
  std::string filename;
  bool operator==(const ConnectorArtifactRule&) const = default;
};

struct ConnectorObjectRule {
  std::string target;
  std::map<std::string, std::string> fields;
  bool operator==(const ConnectorObjectRule&) const = default;
};

struct ConnectorConfig {
  std::string kind;
  std::string path;
  std::map<std::string, ConnectorArtifactRule> artifacts;
  std::map<std::string, ConnectorObjectRule> objects;
  std::string source_ref;  // set by the loader: the reference as written
  bool operator==(const ConnectorConfig&) const = default;
};

// Parses and checks one connector file, keeping every value as written:
// "kind: required", "connector %q: at least one of path, artifacts, or
// objects is required", "artifacts.%s.template: required", ...
base::Result<ConnectorConfig> ParseConnectorConfig(std::string_view bytes);

// Deep copies. Values are copied whole already; these name the places that
// must not share a mutable object. An absent or empty object gives {}.
WorkflowJSONObject cloneWorkflowJSONObject(const WorkflowJSONObject* object);
jsonschema::Value cloneJSONValue(const jsonschema::Value& value);
ConnectorConfig cloneConnectorConfig(const ConnectorConfig& c);
std::map<std::string, ConnectorConfig> cloneConnectorMap(
    const std::map<std::string, ConnectorConfig>* connectors);

// A JSON value with numbers read back from their decimal text (integers
// that fit 64 bits stay integers; others go through double).
nlohmann::ordered_json ToOrderedJSON(const jsonschema::Value& v);

// The stored forms: {"id","name","icon"?,"phase_id","parent"?,"children"?,
// "execution"?,"lifecycle","schema","document"}; connectors with "kind",
// "path"?, "artifacts"?, "objects"?, "source_ref"?.
void to_json(nlohmann::ordered_json& j, const ArtifactExecutionDefinition& e);
void to_json(nlohmann::ordered_json& j, const ArtifactDocumentSection& s);
void to_json(nlohmann::ordered_json& j, const ArtifactDocumentDefinition& d);
void to_json(nlohmann::ordered_json& j, const ArtifactSchema& a);
void to_json(nlohmann::ordered_json& j, const ConnectorArtifactRule& r);
void to_json(nlohmann::ordered_json& j, const ConnectorObjectRule& r);
void to_json(nlohmann::ordered_json& j, const ConnectorConfig& c);

}  // namespace velmora::workflows
