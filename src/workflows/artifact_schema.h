// Payload schemas of artifact types and the checking of artifact data.
//
// A schema as written is normalised (per-property required flags gathered
// into the root "required", the four built-in payload properties added, the
// project-target rule appended to "allOf", object schemas closed unless they
// say otherwise) and compiled as a draft 2020-12 schema. The authored view
// takes normalisation's additions away again, for storage. Payloads decode to
// one normal form (compact, members sorted by bytes at every level, numbers
// as written) and validate into ValidationErrors whose details an agent or a
// client can act on.
//
//   VM_ASSIGN_OR_RETURN(CompiledArtifactSchema c, compileArtifactJSONSchema(written));
//   ArtifactSchema type{.id = "bolt", .schema = c.schema, .validator = c.validator};
//   PayloadStatus st = ValidateArtifactDataDetailed(bytes, type);
//   if (!st && st.error().validation()) ... st.error().validation()->details ...
//
// Thread-safety: pure functions over their arguments; a compiled validator
// is immutable and may be shared by any number of threads.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonschema/jsonschema.h"
#include "base/jsonschema/value.h"

namespace velmora::workflows {

// A JSON object of a schema or a payload, numbers kept as their decimal text.
using WorkflowJSONObject = jsonschema::Value;

inline constexpr std::string_view kArtifactSchemaResourceID = "mem://velmora/artifact-schema.json";
// Payloads and schemas nested deeper than this are refused, not walked.
inline constexpr int kMaxArtifactDataDepth = 128;

// One row of a ValidationError; each text is left out of JSON when empty.
struct ValidationDetail {
  std::string path;  // "data", "data.<name>", "data.<name>.0", ...
  std::string rule;  // lower-case code with underscores
  std::string expected;
  std::string received;
  std::string guidance;
  bool operator==(const ValidationDetail&) const = default;
};

// The structured error of payload checks: the message and its details.
struct ValidationError {
  std::string message;
  std::vector<ValidationDetail> details;

  // The message alone without details; else "message: " and the details
  // joined with "; ", each "path: " (when set), the rule with "_" as spaces,
  // and " (received)" (when set).
  std::string Text() const;
  bool operator==(const ValidationError&) const = default;
};

// The failure of a payload function: a ValidationError, whose details must
// reach the caller unchanged, or any other error.
class PayloadError {
 public:
  PayloadError(ValidationError v) : validation_(std::move(v)) {}  // NOLINT: implicit
  PayloadError(base::Error e) : error_(std::move(e)) {}           // NOLINT: implicit

  // The ValidationError, or null for another failure.
  const ValidationError* validation() const { return validation_ ? &*validation_ : nullptr; }
  // The text form (ValidationError::Text for a validation failure).
  std::string Text() const;
  // As a base::Error: the text above; another failure keeps its chain.
  base::Error ToError() const;

 private:
  std::optional<ValidationError> validation_;
  std::optional<base::Error> error_;
};

template <typename T>
using PayloadResult = std::expected<T, PayloadError>;
using PayloadStatus = PayloadResult<void>;

// The 14 names no schema may declare as a top-level property.
const std::set<std::string, std::less<>>& reservedArtifactFieldNames();
// The four payload properties every artifact type carries, by name.
const jsonschema::Value& builtinArtifactPropertySchemas();

// The normalised copy of `schema` (the argument is not changed), or the
// first fault: "schema.type: root schema must be \"object\"",
// "schema.properties: must be an object", "schema.properties.%s: built-in
// Velmora field must not be redefined", "schema.properties.%s: must be an
// object", "schema.properties.%s.required: must be a boolean".
base::Result<WorkflowJSONObject> normalizeArtifactJSONSchema(const WorkflowJSONObject& schema);

// Adds "additionalProperties": false to every object schema whose "type" is
// exactly "object" and that has no "additionalProperties", and the strip
// removes every "additionalProperties": false. Both visit schema positions
// only (never values under "enum", "const", "default" or "examples").
void applyClosedObjectDefaults(jsonschema::Value& schema);
void stripClosedObjectDefaults(jsonschema::Value& schema);

// The normalised schema without what normalisation added: the built-in
// properties, reserved names in "required", the generated "allOf" member and
// every "additionalProperties": false.
WorkflowJSONObject authoredArtifactJSONSchema(const WorkflowJSONObject& normalised);

bool isGeneratedTargetProjectRequirement(const jsonschema::Value& v);

struct CompiledArtifactSchema {
  WorkflowJSONObject schema;  // normalised
  jsonschema::Validator validator;
};

// Normalises and compiles under kArtifactSchemaResourceID: "schema: required",
// the normaliser's errors, "schema: add resource: %w", "schema: compile: %w",
// "schema.type: root schema must be \"object\"".
base::Result<CompiledArtifactSchema> compileArtifactJSONSchema(const WorkflowJSONObject& schema);

// Lookups in a normalised schema, for the artifact type record to offer.
// The property's own schema object, when "properties" holds `name` with an
// object value; else null.
const jsonschema::Value* rawPropertySchema(const WorkflowJSONObject& schema, std::string_view name);
// True for a reserved built-in field name or a property of the schema.
bool fieldReferenceExists(const WorkflowJSONObject& schema, std::string_view name);
// The property's "enum", when it is a non-empty list of strings only.
std::optional<std::vector<std::string>> enumValues(const WorkflowJSONObject& schema,
                                                   std::string_view name);

// An artifact type (artifact_type.h): payload validation reads its id, its
// normalised schema and its compiled validator.
struct ArtifactSchema;

struct DecodedPayload {
  std::string normalized;  // the payload's normal form
  jsonschema::Value object;
};

// The first JSON value of `bytes` as an object and its normal form. Blank
// bytes are "{}". Not JSON, not an object, or nested deeper than
// kMaxArtifactDataDepth: a ValidationError.
PayloadResult<DecodedPayload> decodeJSONObject(std::string_view bytes);

// "null", a string's text, a number's decimal text, else the type's name.
std::string receivedValueDescription(const jsonschema::Value& v);

// Decodes `bytes` and validates them against `type`: nothing, a
// ValidationError "artifact data failed schema validation" with details, or
// "artifact schema %q is missing a compiled schema".
[[nodiscard]] PayloadStatus ValidateArtifactDataDetailed(std::string_view bytes,
                                                         const ArtifactSchema& type);

// The ValidationError of a failed validation: the details of every leaf in
// walk order, or, when no leaf gives one, a single "schema_validation_failed"
// detail holding the normal-form payload `normalized` and the message.
ValidationError buildSchemaValidationError(const jsonschema::Failure& failure,
                                           std::string_view normalized);
// The details of one failure leaf, as the payload validator reports them.
std::vector<ValidationDetail> mapSchemaValidationLeaf(const jsonschema::Failure& leaf);
// The pieces between pairs of apostrophes, trimmed, empty ones dropped.
std::vector<std::string> extractQuotedValues(std::string_view text);
// Lower-case, trimmed, spaces and hyphens as "_"; empty: "schema_validation_failed".
std::string sanitizeValidationRule(std::string_view rule);

}  // namespace velmora::workflows
