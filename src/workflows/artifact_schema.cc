/*
 * Turns an authored JSON schema into a compiled validator, and checks payload bytes against such a
 * validator. On the schema side, normalisation runs before compilation, and the authored view
 * undoes its additions so that the result can be normalised again. On the payload side, bytes are
 * repaired, parsed, dumped in normal form and validated, and the validator's failure tree is
 * flattened into detail rows. The two sides meet in the validator that the artifact type holds.
 * Apart from constant tables built on first use, nothing is kept between calls.
 */
#include "workflows/artifact_schema.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "workflows/artifact_type.h"

namespace velmora::workflows {
namespace {

using jsonschema::Value;

Value Str(std::string s) { return Value::String(std::move(s)); }

Value StringArraySchema(std::string description) {
  return Value::MakeObject({{"type", Str("array")},
                            {"items", Value::MakeObject({{"type", Str("string")}})},
                            {"description", Str(std::move(description))}});
}

// isGeneratedTargetProjectRequirement recognises this exact shape, so the two must change together
// or the authored view will keep the rule and normalising will append a second copy. Neither
// branch has a "type", so applyClosedObjectDefaults leaves both open; a closed "if" would stop
// matching as soon as a payload held another field.
Value GeneratedTargetProjectRequirement() {
  Value cond = Value::MakeObject({{"const", Str("workspace_project")}});
  return Value::MakeObject(
      {{"if", Value::MakeObject({{"properties", Value::MakeObject({{"target_scope", cond}})}})},
       {"then", Value::MakeObject(
                    {{"required", Value::MakeArray({Str("target_workspace_project_ids")})}})}});
}

// Deeper than `limit` levels of arrays and objects; stops counting there, so
// the recursion is bounded whatever the value.
bool DeeperThan(const Value& v, int limit) {
  // Scalars add no level, so a value with exactly `limit` nested containers still passes. With
  // limit 1, [1] gives false, while [[]] reaches its inner array at limit 0 and gives true.
  if (!v.is_array() && !v.is_object()) return false;
  if (limit <= 0) return true;
  if (v.is_array()) {
    for (const Value& item : v.array()) {
      if (DeeperThan(item, limit - 1)) return true;
    }
    return false;
  }
  for (const auto& m : v.object()) {
    if (DeeperThan(m.value, limit - 1)) return true;
  }
  return false;
}

// Visits every subschema of `schema` (schema positions only; values under
// "enum", "const", "default" or "examples" are data, not schemas), children
// first, then `schema` itself.
template <typename Fn>
void WalkSchemas(Value& schema, const Fn& fn, int depth) {
  // Boolean schemas and other non-objects end the walk here, so `fn` can count on an object. The
  // depth test matters for callers that hand in a schema whose nesting normalisation has not
  // measured.
  if (!schema.is_object() || depth > kMaxArtifactDataDepth) return;
  // Member names inside these maps are free text, so their values are walked whatever they are
  // called: a property named "enum" or "default" is still treated as a schema.
  static constexpr std::string_view kMaps[] = {"properties", "patternProperties", "$defs",
                                               "dependentSchemas"};
  static constexpr std::string_view kSingles[] = {
      "items", "additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"};
  static constexpr std::string_view kLists[] = {"prefixItems", "allOf", "anyOf", "oneOf"};
  for (std::string_view key : kMaps) {
    if (Value* m = schema.Find(key); m && m->is_object()) {
      for (auto& member : m->object()) WalkSchemas(member.value, fn, depth + 1);
    }
  }
  for (std::string_view key : kSingles) {
    if (Value* s = schema.Find(key)) WalkSchemas(*s, fn, depth + 1);
  }
  for (std::string_view key : kLists) {
    if (Value* l = schema.Find(key); l && l->is_array()) {
      for (Value& item : l->array()) WalkSchemas(item, fn, depth + 1);
    }
  }
  // Running `fn` last lets it add or erase members of this node, because the lookups and loops
  // over the node are finished. It must not touch the parent, whose member list may still be in
  // iteration further up the stack.
  fn(schema);
}

// Each invalid sequence that DecodeRune reports becomes one U+FFFD, and valid runes are copied
// byte for byte. The loop moves on by r.width alone, so it relies on a width of at least 1 even
// for invalid input. The result can be longer than the input, since the replacement takes three
// bytes.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.invalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

ValidationError OneDetail(std::string message, ValidationDetail d) {
  return ValidationError{.message = std::move(message), .details = {std::move(d)}};
}

}  // namespace

// A message "m" with one detail of path "data.a", rule "invalid_enum_value" and received "x" reads
// "m: data.a: invalid enum value (x)". The expected and guidance texts do not appear, so a caller
// that needs them must read the details.
std::string ValidationError::Text() const {
  std::string out = message;
  if (details.empty()) return out;
  out += ": ";
  for (std::size_t i = 0; i < details.size(); ++i) {
    const ValidationDetail& d = details[i];
    if (i > 0) out += "; ";
    if (!d.path.empty()) out += d.path + ": ";
    std::string rule = d.rule;
    std::replace(rule.begin(), rule.end(), '_', ' ');
    out += rule;
    if (!d.received.empty()) out += " (" + d.received + ")";
  }
  return out;
}

// Each constructor fills exactly one of the two optionals, so when validation_ is empty error_ can
// be dereferenced without a check. A new constructor has to keep that rule.
std::string PayloadError::Text() const {
  return validation_ ? validation_->Text() : error_->message();
}

// A validation failure is flattened to text here, and its rows cannot be read back from the
// result. Code that reports details has to take them from validation() first.
base::Error PayloadError::ToError() const {
  return validation_ ? base::Error::New(validation_->Text()) : *error_;
}

// The transparent comparator lets callers look up a string_view without building a string. The set
// is built once, on first call, and the language makes that initialisation thread-safe.
const std::set<std::string, std::less<>>& reservedArtifactFieldNames() {
  static const std::set<std::string, std::less<>> kNames = {"title",
                                                            "description",
                                                            "status",
                                                            "priority",
                                                            "phase",
                                                            "assignee",
                                                            "created_at",
                                                            "updated_at",
                                                            "completed_at",
                                                            "display_id",
                                                            "tags",
                                                            "target_scope",
                                                            "target_workspace_project_ids",
                                                            "touched_workspace_project_ids"};
  return kNames;
}

// Each name here must also be in reservedArtifactFieldNames. Otherwise an author could declare a
// property of that name, which normalisation would keep and authoredArtifactJSONSchema would then
// erase as if it were built in.
const Value& builtinArtifactPropertySchemas() {
  static const Value kSchemas = Value::MakeObject({
      {"tags",
       StringArraySchema("Flexible artifact tags added by agents or users for filtering and "
                         "metadata.")},
      {"target_scope",
       Value::MakeObject(
           {{"type", Str("string")},
            {"enum", Value::MakeArray({Str("workspace"), Str("workspace_project")})},
            {"description",
             Str("Planning or scope target. Use workspace for whole-workspace artifacts or "
                 "workspace_project for project-scoped work.")}})},
      {"target_workspace_project_ids",
       StringArraySchema(
           "Workspace project IDs targeted by this artifact when scope is project-specific.")},
      {"touched_workspace_project_ids",
       StringArraySchema("Workspace project IDs touched by execution or verification work "
                         "recorded by this artifact.")},
  });
  return kSchemas;
}

void applyClosedObjectDefaults(Value& schema) {
  WalkSchemas(
      schema,
      [](Value& s) {
        // A type list such as ["object", "null"] is not a string, so that schema stays open. An
        // "additionalProperties" that is already there is kept, whether it is a boolean or a
        // schema.
        const Value* type = s.Find("type");
        if (type && type->is_string() && type->text() == "object" &&
            !s.Find("additionalProperties")) {
          s.Set("additionalProperties", Value::Bool(false));
        }
      },
      0);
}

void stripClosedObjectDefaults(Value& schema) {
  WalkSchemas(
      schema,
      [](Value& s) {
        // A value of true or a schema object survives, since it is a choice the defaults would not
        // put back. A false on a schema of type "object" returns at the next normalisation.
        const Value* ap = s.Find("additionalProperties");
        if (ap && ap->is_bool() && !ap->bool_value()) (void)s.Erase("additionalProperties");
      },
      0);
}

// Not repeatable on its own output: the result declares "tags" and the other built-ins, which the
// reserved-name check refuses. Pass a normalised schema through authoredArtifactJSONSchema before
// normalising it again.
base::Result<WorkflowJSONObject> normalizeArtifactJSONSchema(const WorkflowJSONObject& schema) {
  const base::Error root_type =
      base::Errorf("schema.type: root schema must be {}", base::Quote("object"));
  if (!schema.is_object()) return base::Fail(root_type);
  // Measured before the copy and the schema walk below, so that neither has to deal with unbounded
  // nesting.
  if (DeeperThan(schema, kMaxArtifactDataDepth)) {
    return base::Fail(base::Errorf("schema: nested deeper than {} levels", kMaxArtifactDataDepth));
  }
  Value out = schema;
  const Value* type = out.Find("type");
  if (!type || !type->is_string() || type->text() != "object") return base::Fail(root_type);

  // An absent or null "properties" counts as empty, so {"type": "object"} is accepted and ends up
  // with the four built-ins alone.
  Value props = Value::MakeObject();
  if (const Value* p = out.Find("properties"); p && !p->is_null()) {
    if (!p->is_object()) return base::Fail(base::Errorf("schema.properties: must be an object"));
    props = *p;
  }
  Value new_props = Value::MakeObject();
  std::vector<std::string> flagged;
  for (const auto& m : props.object()) {  // already in ascending byte order
    // This covers the built-in payload properties as well, as their names are all reserved.
    if (reservedArtifactFieldNames().contains(m.name)) {
      return base::Fail(base::Errorf(
          "schema.properties.{}: built-in Velmora field must not be redefined", m.name));
    }
    if (!m.value.is_object()) {
      return base::Fail(base::Errorf("schema.properties.{}: must be an object", m.name));
    }
    Value copy = m.value;
    // In draft 2020-12 "required" is a list of names on the enclosing object, so a boolean flag on
    // a property would not compile. It is moved to the root list and erased from the copy, even
    // when false. Flags are read from direct properties of the root; nested schemas are left as
    // written.
    if (const Value* req = copy.Find("required")) {
      if (!req->is_bool()) {
        return base::Fail(base::Errorf("schema.properties.{}.required: must be a boolean", m.name));
      }
      if (req->bool_value()) flagged.push_back(m.name);
      (void)copy.Erase("required");
    }
    new_props.Set(m.name, std::move(copy));
  }
  for (const auto& b : builtinArtifactPropertySchemas().object()) {
    if (!new_props.Find(b.name)) new_props.Set(b.name, b.value);
  }
  out.Set("properties", std::move(new_props));

  std::vector<std::string> required;
  // Keeps the first occurrence and the order of arrival: authored names first, then flagged ones
  // in property order. With "required" ["b", "b"] and flags on a and b, the result is ["b", "a"].
  auto add = [&](const std::string& name) {
    if (std::find(required.begin(), required.end(), name) == required.end()) {
      required.push_back(name);
    }
  };
  // Entries that are not strings are dropped, and a "required" that is not a list is replaced by
  // the list built here.
  if (const Value* req = out.Find("required"); req && req->is_array()) {
    for (const Value& r : req->array()) {
      if (r.is_string()) add(r.text());
    }
  }
  for (const std::string& name : flagged) add(name);
  Value req_list = Value::MakeArray();
  for (std::string& name : required) req_list.array().push_back(Str(std::move(name)));
  out.Set("required", std::move(req_list));

  // The generated rule goes after the authored members, which keep their order.
  Value all_of = Value::MakeArray();
  if (const Value* a = out.Find("allOf"); a && a->is_array()) all_of = *a;
  all_of.array().push_back(GeneratedTargetProjectRequirement());
  out.Set("allOf", std::move(all_of));

  // Closing the root makes undeclared payload fields fail. The built-ins pass because they are now
  // in "properties", but other reserved names are not: unless the author opened the root, a
  // payload that carries "title" is refused.
  applyClosedObjectDefaults(out);
  return out;
}

// Each link falls to null when it is absent or not an object, so an "allOf" member of another
// shape, a boolean included, gives false instead of being read wrongly.
bool isGeneratedTargetProjectRequirement(const Value& v) {
  if (!v.is_object()) return false;
  const Value* cond = v.Find("if");
  const Value* props = cond && cond->is_object() ? cond->Find("properties") : nullptr;
  const Value* scope = props && props->is_object() ? props->Find("target_scope") : nullptr;
  const Value* c = scope && scope->is_object() ? scope->Find("const") : nullptr;
  if (!c || !c->is_string() || c->text() != "workspace_project") return false;
  const Value* then = v.Find("then");
  const Value* req = then && then->is_object() ? then->Find("required") : nullptr;
  return req && req->is_array() && req->array().size() == 1 && req->array()[0].is_string() &&
         req->array()[0].text() == "target_workspace_project_ids";
}

// Works on a copy, and a value that is not an object comes back unchanged.
WorkflowJSONObject authoredArtifactJSONSchema(const WorkflowJSONObject& normalised) {
  Value out = normalised;
  if (!out.is_object()) return out;
  if (Value* props = out.Find("properties"); props && props->is_object()) {
    for (const auto& b : builtinArtifactPropertySchemas().object()) (void)props->Erase(b.name);
  }
  // ["size", "tags"] becomes ["size"]. A list left empty stays as [], unlike "allOf" below, which
  // is erased when nothing authored remains in it.
  if (Value* req = out.Find("required"); req && req->is_array()) {
    Value kept = Value::MakeArray();
    for (const Value& r : req->array()) {
      if (r.is_string() && !reservedArtifactFieldNames().contains(r.text())) {
        kept.array().push_back(r);
      }
    }
    *req = std::move(kept);
  }
  if (Value* all_of = out.Find("allOf"); all_of && all_of->is_array()) {
    Value kept = Value::MakeArray();
    for (const Value& m : all_of->array()) {
      if (!isGeneratedTargetProjectRequirement(m)) kept.array().push_back(m);
    }
    if (kept.array().empty()) {
      (void)out.Erase("allOf");
    } else {
      *all_of = std::move(kept);
    }
  }
  stripClosedObjectDefaults(out);
  return out;
}

// Expects the authored form, since it normalises the schema itself and the normaliser refuses
// declared built-ins. The returned schema is the one the validator was compiled from, so lookups
// and validation agree.
base::Result<CompiledArtifactSchema> compileArtifactJSONSchema(const WorkflowJSONObject& schema) {
  // An empty object is reported as a missing schema here, before the normaliser would complain
  // about its type.
  if (!schema.is_object() || schema.object().empty()) {
    return base::Fail(base::Errorf("schema: required"));
  }
  VM_ASSIGN_OR_RETURN(Value normalised, normalizeArtifactJSONSchema(schema));
  jsonschema::CompileOptions options{.resource_id = std::string(kArtifactSchemaResourceID)};
  auto compiled = jsonschema::Compile(normalised, options);
  if (!compiled) return base::Fail(base::Wrap(compiled.error(), "schema: compile"));
  const auto& types = compiled->RootTypes();
  if (std::find(types.begin(), types.end(), "object") == types.end()) {
    return base::Fail(base::Errorf("schema.type: root schema must be {}", base::Quote("object")));
  }
  return CompiledArtifactSchema{.schema = std::move(normalised), .validator = std::move(*compiled)};
}

// The pointer leads into `schema`, so it must not outlive that value or a change to it. A property
// given as a boolean schema yields null, as if it were not declared.
const Value* rawPropertySchema(const WorkflowJSONObject& schema, std::string_view name) {
  const Value* props = schema.Find("properties");
  const Value* p = props && props->is_object() ? props->Find(name) : nullptr;
  return p && p->is_object() ? p : nullptr;
}

// Reserved names count even when the schema does not declare them: "title" is found in any schema.
bool fieldReferenceExists(const WorkflowJSONObject& schema, std::string_view name) {
  return reservedArtifactFieldNames().contains(name) || rawPropertySchema(schema, name);
}

std::optional<std::vector<std::string>> enumValues(const WorkflowJSONObject& schema,
                                                   std::string_view name) {
  const Value* p = rawPropertySchema(schema, name);
  const Value* e = p ? p->Find("enum") : nullptr;
  if (!e || !e->is_array() || e->array().empty()) return std::nullopt;
  std::vector<std::string> out;
  // One entry that is not a string rejects the whole enum, so a caller never gets a partial list:
  // ["a", 1] gives nullopt, not ["a"].
  for (const Value& v : e->array()) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.text());
  }
  return out;
}

std::string receivedValueDescription(const Value& v) {
  // No default case, so a compiler can warn when a new kind is added. The return after the switch
  // serves a value outside the enumeration.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kString:
    case Value::Kind::kNumber:
      return v.text();
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "unknown";
}

PayloadResult<DecodedPayload> decodeJSONObject(std::string_view bytes) {
  if (base::TrimSpace(bytes).empty()) {
    return DecodedPayload{.normalized = "{}", .object = Value::MakeObject()};
  }
  // Strings keep what they can: a byte that is not UTF-8 becomes U+FFFD,
  // rather than the whole payload being refused.
  std::string text = ReplaceInvalidUTF8(bytes);
  // The parser enforces the limit while it reads, so an over-deep payload is refused before Dump
  // or the validator has to walk it.
  jsonschema::ParseLimits limits;
  limits.max_depth = kMaxArtifactDataDepth;
  auto parsed = jsonschema::ParseFirstValue(text, limits);
  if (!parsed) {
    // Excess depth gets its own rule, since the text may be well-formed JSON and "invalid_json"
    // would send the caller after a syntax error.
    if (base::Is(parsed.error(), jsonschema::ErrTooDeep)) {
      return std::unexpected(PayloadError(OneDetail(
          "artifact data is nested too deeply",
          {.path = "data",
           .rule = "max_depth_exceeded",
           .expected = "at most 128 levels of nesting",
           .received = "deeper nesting",
           .guidance = "Flatten the payload so that it nests at most 128 levels deep."})));
    }
    // `received` echoes the caller's own bytes, trimmed, and not the repaired text that was
    // parsed.
    return std::unexpected(PayloadError(
        OneDetail("artifact data must be a valid JSON object",
                  {.path = "data",
                   .rule = "invalid_json",
                   .expected = "valid JSON object",
                   .received = base::Trimmed(bytes),
                   .guidance = "Send JSON object syntax such as {\"field\":\"value\"}."})));
  }
  if (!parsed->is_object()) {
    return std::unexpected(
        PayloadError(OneDetail("artifact data must be a JSON object",
                               {.path = "data",
                                .rule = "expected_object",
                                .expected = "JSON object",
                                .received = receivedValueDescription(*parsed),
                                .guidance = "Wrap the payload in an object with named fields."})));
  }
  // The dump has to come before the move in the next line, which empties *parsed.
  std::string normalized = jsonschema::Dump(*parsed);
  return DecodedPayload{.normalized = std::move(normalized), .object = std::move(*parsed)};
}

std::vector<std::string> extractQuotedValues(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> pieces = base::Split(text, "'");
  // Splitting at apostrophes puts the quoted text at odd indexes: "missing 'a' and 'b'" gives
  // "missing ", "a", " and ", "b" and "", of which 1 and 3 are kept.
  for (std::size_t i = 1; i < pieces.size(); i += 2) {
    std::string piece = base::Trimmed(pieces[i]);
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// " Max-Depth exceeded" becomes "max_depth_exceeded". The fallback applies when nothing is left
// after trimming.
std::string sanitizeValidationRule(std::string_view rule) {
  std::string out = base::ToLowerASCII(base::TrimSpace(rule));
  std::replace(out.begin(), out.end(), ' ', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  return out.empty() ? "schema_validation_failed" : out;
}

// Every branch returns at least one row, which buildSchemaValidationError relies on. The location
// ["items", "0"] gives the path "data.items.0" and the text "items.0"; an empty location gives
// "data" for both.
std::vector<ValidationDetail> mapSchemaValidationLeaf(const jsonschema::Failure& leaf) {
  std::string path = "data";
  for (const std::string& seg : leaf.instance_location) {
    if (!seg.empty()) path += "." + seg;
  }
  std::string text =
      leaf.instance_location.empty() ? "data" : base::JoinStrings(leaf.instance_location, ".");
  const std::string& m = leaf.message;
  // Prefers the names the validator recorded and falls back to the quoted parts of its message, so
  // a change to the message wording matters when no names were recorded.
  auto names = [&] {
    return leaf.property_names.empty() ? extractQuotedValues(m) : leaf.property_names;
  };
  if (leaf.keyword == "enum") {
    return {{.path = path,
             .rule = "invalid_enum_value",
             .expected = "allowed enum value",
             .received = text,
             .guidance = m}};
  }
  if (leaf.keyword == "additionalProperties") {
    std::vector<std::string> extra = names();
    if (extra.empty()) extra = extractQuotedValues(leaf.keyword);
    if (extra.empty()) {
      return {{.path = "data",
               .rule = "unknown_field",
               .expected = "field defined in artifact schema",
               .received = text,
               .guidance = m}};
    }
    std::vector<ValidationDetail> out;
    // One row for each unexpected field, so a client can mark them separately; all of them share
    // the validator's message as guidance.
    for (const std::string& name : extra) {
      out.push_back({.path = "data." + name,
                     .rule = "unknown_field",
                     .expected = "field defined in artifact schema",
                     .received = name,
                     .guidance = m});
    }
    return out;
  }
  if (leaf.keyword == "required") {
    // Without a name there is no field to point at, so the leaf falls through to the general row
    // at the end, which uses its location.
    if (std::vector<std::string> missing = names(); !missing.empty()) {
      return {{.path = "data." + missing.front(),
               .rule = "required",
               .expected = "value required by artifact schema",
               .received = "missing",
               .guidance = m}};
    }
  }
  return {{.path = path,
           .rule = sanitizeValidationRule("schema_validation_failed"),
           .expected = "value matching artifact schema",
           .received = text,
           .guidance = m}};
}

// Decoding comes first, so a malformed payload is reported as such even when the type has no
// validator. That second case is a plain error and not a ValidationError, because the payload is
// not at fault.
PayloadStatus ValidateArtifactDataDetailed(std::string_view bytes, const ArtifactSchema& type) {
  auto decoded = decodeJSONObject(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  if (!type.validator) {
    return std::unexpected(PayloadError(
        base::Errorf("artifact schema {} is missing a compiled schema", base::Quote(type.id))));
  }
  jsonschema::Failure failure = type.validator->Validate(decoded->object);
  if (failure.ok()) return {};
  // The normal form is passed along for the fallback row, which is used when the failure tree has
  // no leaves.
  return std::unexpected(PayloadError(buildSchemaValidationError(failure, decoded->normalized)));
}

ValidationError buildSchemaValidationError(const jsonschema::Failure& failure,
                                           std::string_view normalized) {
  std::vector<ValidationDetail> details;
  // Rows keep the order of the leaves, and one leaf may add several. Moving from `d` is fine
  // because the vector it belongs to is a temporary of this loop.
  for (const jsonschema::Failure* leaf : failure.Leaves()) {
    for (ValidationDetail& d : mapSchemaValidationLeaf(*leaf)) details.push_back(std::move(d));
  }
  // Every leaf maps to at least one detail, so this stands in only for a
  // tree without leaves; the caller still gets the payload and the message.
  if (details.empty()) {
    details.push_back({.path = "data",
                       .rule = "schema_validation_failed",
                       .expected = "payload matching artifact schema",
                       .received = std::string(normalized),
                       .guidance = failure.message});
  }
  return ValidationError{.message = "artifact data failed schema validation",
                         .details = std::move(details)};
}

}  // namespace velmora::workflows
