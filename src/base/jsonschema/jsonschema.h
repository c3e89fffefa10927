// A JSON Schema draft 2020-12 validator over exact-decimal JSON values.
//
//   VM_ASSIGN_OR_RETURN(jsonschema::Validator v, jsonschema::Compile(schema));
//   jsonschema::Failure f = v.Validate(payload);
//   if (!f.ok()) for (const jsonschema::Failure* leaf : f.Leaves()) ...
//
// Compile checks the schema's structure (standing in for the meta-schema: a
// nested "required": true, an unknown type name, a negative "minItems" or a
// non-schema where a schema belongs are errors) and refuses what this
// validator does not implement with "unsupported keyword %q". Supported:
// "$schema" (the 2020-12 URI only, or absent), "$id" at the root only,
// "$defs", "$ref" to JSON pointers inside the document (also through the
// root's "$id"), "type", "enum", "const", "properties", "patternProperties",
// "additionalProperties", "propertyNames", "required", "minProperties",
// "maxProperties", "dependentRequired", "dependentSchemas", "prefixItems",
// "items", "contains", "minContains", "maxContains", "minItems", "maxItems",
// "uniqueItems", "minLength", "maxLength" (code points), "pattern",
// "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
// "multipleOf", "allOf", "anyOf", "oneOf", "not", "if", "then", "else".
// Annotations, kept and never checked: "format", "contentEncoding",
// "contentMediaType", "contentSchema", "title", "description", "default",
// "examples", "deprecated", "readOnly", "writeOnly", "$comment"; other
// unknown keywords are ignored, as the draft says. Refused as unsupported:
// "unevaluatedProperties", "unevaluatedItems", "$id" below the root,
// "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary", a "$ref" that
// leaves the document, and "$schema" naming another draft.
//
// Numbers compare as exact decimals: 1.0 is an integer, "enum" and "const"
// compare numbers by value, "multipleOf" divides digits, not doubles, and
// integers beyond 2^53 keep every digit. "pattern" and "patternProperties"
// run on RE2 (linear in the input; a pattern RE2 cannot compile is a compile
// error), unanchored as the draft says.
//
// Thread-safety: a Validator is immutable after Compile; copies share it and
// any number of threads may call Validate at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonschema/value.h"

namespace velmora::jsonschema {

// The draft's meta-schema URI, the one "$schema" value accepted.
inline constexpr const char* kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// One node of the failure tree. The root stands for the whole instance; a
// node with causes failed because of them (listed depth first in the order
// the schema checks them); a leaf is one failed keyword.
struct Failure {
  // The keyword that failed, as written in the schema ("required", "enum",
  // "additionalProperties", "type", "minimum", ...; "false" for a false
  // schema, "depth" where evaluation went too deep). Empty for the root.
  // Callers that tell kinds apart compare this text. Keywords that only pass
  // the value on ("properties", "items", "allOf", "$ref", "then", ...) add
  // no node of their own: their subschemas' failures stand in their place.
  // "anyOf", "oneOf" (matching none) and "propertyNames" are nodes whose
  // causes are their subschemas' failures.
  std::string keyword;
  // Where in the instance: member names and array indexes (as decimal text),
  // outermost first; empty for the instance itself.
  std::vector<std::string> instance_location;
  // Where in the schema: a JSON pointer ("/properties/a/minimum").
  std::string keyword_location;
  // An English sentence. Property names in it stand between apostrophes
  // ("missing properties 'a', 'b'"), the form readers may pick names out of.
  std::string message;
  // For "required": the missing names in the schema's order; for
  // "additionalProperties": the members it refuses, in the instance's order.
  std::vector<std::string> property_names;
  std::vector<Failure> causes;

  // True for a root without failures: the instance is valid.
  bool ok() const { return causes.empty(); }
  // The leaves (nodes without causes), depth first in cause order.
  std::vector<const Failure*> Leaves() const;
  // The tree as indented lines, for logs and test output.
  std::string DebugString() const;
};

struct CompileOptions {
  // The document's resource id ("mem://velmora/artifact-schema.json"): a
  // "$ref" to it plus a fragment resolves inside the document, as does one to
  // the root's own "$id".
  std::string resource_id;
};

class Validator;

// Compiles one schema document (an object or a boolean) into a Validator.
// `schema` is copied; the caller's value may change or go afterwards. Errors
// name the schema position as a JSON pointer: `#/properties/a/minItems: must
// be a non-negative integer`, `#/$defs/x: unsupported keyword "$anchor"`,
// `#/pattern: pattern "(?=a)" does not compile: ...`, `#/$ref: reference
// "#/$defs/y" does not resolve`, `#/$defs/a: schema refers to itself without
// reaching into the instance`.
base::Result<Validator> Compile(const Value& schema, const CompileOptions& options = {});

class Validator {
 public:
  struct Impl;  // the compiled schema, opaque to callers

  // The types the root schema declares in "type" ("object", "integer"...),
  // in the schema's order; empty when the root names no type.
  const std::vector<std::string>& RootTypes() const;

  // Checks `instance`. A passing instance gives a Failure whose ok() is true;
  // a failing one, a root whose message sums the failures up.
  // Under "if" no failure is reported (it only selects "then" or "else"),
  // under "not" the node itself fails, and a failed "then" or "else" keeps
  // its causes. An instance nested deeper than the validator goes (512
  // levels of schema and instance together) fails rather than exhausting
  // the stack.
  Failure Validate(const Value& instance) const;

 private:
  friend base::Result<Validator> Compile(const Value& schema, const CompileOptions& options);
  explicit Validator(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace velmora::jsonschema
