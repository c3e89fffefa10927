/*
 * Pins down the path from authored schema and payload text to validation results. Schema text is
 * parsed by SchemaJ and compiled by compileArtifactJSONSchema; the resulting schema and validator
 * go into an ArtifactSchema, which ValidateArtifactDataDetailed reads along with the payload text.
 * Payload decoding is tested on its own first, since validation reports decode errors unchanged.
 * The round-trip tests strip a compiled schema to its authored view and compile it again,
 * expecting the same bytes and the same refusals. Most expectations are exact strings, so a change
 * in wording, member order or number spelling shows up here.
 */
#include "workflows/artifact_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflows/artifact_type.h"

namespace velmora::workflows {
namespace {

using jsonschema::Value;

// A parse failure is recorded with EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with a default Value.
Value SchemaJ(std::string_view text) {
  auto v = jsonschema::Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : Value();
}

// Comparing dumped text rather than Values makes member order and number spelling count: 1.50 and
// 1.5 would differ.
std::string Dumped(const Value& v) { return jsonschema::Dump(v); }

// Success gives an empty string, so a table row that expects a message fails when the call
// unexpectedly succeeds.
template <typename T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// "path|rule|received" per detail, for compact tables.
std::vector<std::string> Rows(const PayloadStatus& st) {
  std::vector<std::string> out;
  if (st) return out;
  // An error that carries no validation details becomes one "error: ..." row, so it cannot pass
  // for the empty list that means success.
  const ValidationError* v = st.error().validation();
  if (!v) return {"error: " + st.error().Text()};
  for (const auto& d : v->details) out.push_back(d.path + "|" + d.rule + "|" + d.received);
  return out;
}

// Members are ordered by the bytes of their names: B (0x42), a (0x61), b, then é, whose first byte
// is 0xC3. Numbers keep their written digits, which matters for 9007199254740993: it is 2^53 + 1,
// and a double would round it. Blank input counts as an empty object, and text after the first
// complete value is ignored.
TEST(PayloadNormalForm, Bytes) {
  struct Case {
    const char* name;
    // In the table, a literal is closed and reopened after some \x escapes because such an escape
    // takes in every hex digit that follows it: \xA8b would be read as one escape, not as a byte
    // and the letter b.
    std::string in;
    std::string want;
  } cases[] = {
      {"blank", " \n\t ", "{}"},
      {"empty", "", "{}"},
      {"members sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"sorted at every level", R"({"z":{"y":1,"x":[{"b":true,"a":null}]},"a":[]})",
       R"({"a":[],"z":{"x":[{"a":null,"b":true}],"y":1}})"},
      {"sorted by bytes", R"({"b":1,"B":2,"é":3,"a":4})", R"({"B":2,"a":4,"b":1,"é":3})"},
      {"compact", "{ \"a\" : [ 1 , 2 ] ,\n \"b\" : { } }", R"({"a":[1,2],"b":{}})"},
      {"decimal kept", R"({"n":1.50})", R"({"n":1.50})"},
      {"exponent kept", R"({"n":1E+2,"m":-0.0})", R"({"m":-0.0,"n":1E+2})"},
      {"big integer keeps its digits", R"({"n":123456789012345678901234567890})",
       R"({"n":123456789012345678901234567890})"},
      {"above 2^53", R"({"n":9007199254740993})", R"({"n":9007199254740993})"},
      {"html escapes", R"({"s":"<a href=x>&</a>"})",
       R"({"s":"\u003ca href=x\u003e\u0026\u003c/a\u003e"})"},
      {"line separators",
       "{\"s\":\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\"}",
       R"({"s":"a\u2028b\u2029c"})"},
      {"invalid utf-8 becomes U+FFFD",
       "{\"s\":\"a\xFF"
       "b\xC3\"}",
       "{\"s\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"}"},
      {"escaped input unescaped where plain", R"({"s":"\u0041\/"})", R"({"s":"A/"})"},
      {"last duplicate wins", R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {"first value only", R"({"a":1} {"b":2} garbage)", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto got = decodeJSONObject(c.in);
    // Fatal, because the lines below dereference got.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->normalized, c.want) << c.name;
    // The decoded object must dump to the same bytes as the normalized text, so code may work from
    // either one.
    EXPECT_EQ(Dumped(got->object), c.want) << c.name;
  }
}

// Well-formed JSON of another kind gives expected_object, while text that does not parse gives
// invalid_json. For null, arrays and booleans the received value is the kind's name; for strings
// and numbers it is the content, so "hi" is reported as hi and 1.50 keeps its zero. For broken
// text it is the input trimmed at both ends.
TEST(PayloadNormalForm, Refusals) {
  struct Case {
    const char* name;
    std::string in;
    std::string message;
    // Initialised by position: path, rule, expected, received, guidance. The whole struct is
    // compared, so the guidance wording is fixed too.
    ValidationDetail detail;
  } cases[] = {
      {"null",
       "null",
       "artifact data must be a JSON object",
       {"data", "expected_object", "JSON object", "null",
        "Wrap the payload in an object with named fields."}},
      {"array",
       " [1] ",
       "artifact data must be a JSON object",
       {"data", "expected_object", "JSON object", "array",
        "Wrap the payload in an object with named fields."}},
      {"bool",
       "true",
       "artifact data must be a JSON object",
       {"data", "expected_object", "JSON object", "bool",
        "Wrap the payload in an object with named fields."}},
      {"string",
       R"("hi")",
       "artifact data must be a JSON object",
       {"data", "expected_object", "JSON object", "hi",
        "Wrap the payload in an object with named fields."}},
      {"number as written",
       "1.50",
       "artifact data must be a JSON object",
       {"data", "expected_object", "JSON object", "1.50",
        "Wrap the payload in an object with named fields."}},
      {"broken",
       "  {\"a\": \n",
       "artifact data must be a valid JSON object",
       {"data", "invalid_json", "valid JSON object",
        "{\"a\":", "Send JSON object syntax such as {\"field\":\"value\"}."}},
      {"not json",
       "nope",
       "artifact data must be a valid JSON object",
       {"data", "invalid_json", "valid JSON object", "nope",
        "Send JSON object syntax such as {\"field\":\"value\"}."}},
  };
  for (const auto& c : cases) {
    auto got = decodeJSONObject(c.in);
    ASSERT_FALSE(got) << c.name;
    const ValidationError* v = got.error().validation();
    // validation() is null for errors of other kinds, so it has to be checked before the
    // dereference.
    ASSERT_NE(v, nullptr) << c.name << ": " << got.error().Text();
    EXPECT_EQ(v->message, c.message) << c.name;
    ASSERT_EQ(v->details.size(), 1u) << c.name;
    EXPECT_EQ(v->details[0], c.detail) << c.name;
  }
}

TEST(PayloadNormalForm, NestingIsBounded) {
  // nested(3) gives {"a":[[]]}: the object is one level and the arrays are the other two. levels
  // must be at least 1, because levels - 1 becomes an unsigned string length.
  auto nested = [](int levels) {  // one object holding levels-1 arrays
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The limit itself is accepted and one level more is refused. The 100000 case is there because a
  // decoder that recursed without checking could run out of stack on it.
  EXPECT_TRUE(decodeJSONObject(nested(kMaxArtifactDataDepth)));
  for (int levels : {kMaxArtifactDataDepth + 1, 100000}) {
    auto got = decodeJSONObject(nested(levels));
    ASSERT_FALSE(got) << levels;
    ASSERT_NE(got.error().validation(), nullptr) << got.error().Text();
    EXPECT_EQ(got.error().validation()->message, "artifact data is nested too deeply");
    EXPECT_EQ(got.error().validation()->details.at(0).path, "data");
  }
  // Unclosed, as a hostile peer sends it.
  auto open = decodeJSONObject(std::string(100000, '['));
  // This input is also incomplete and not an object, yet the depth message must win. The limit
  // therefore has to act while the text is being read, not after a full parse.
  ASSERT_FALSE(open);
  ASSERT_NE(open.error().validation(), nullptr);
  EXPECT_EQ(open.error().validation()->message, "artifact data is nested too deeply");
}

// Text() puts the message first, then the details joined by "; ". A detail reads as path: rule
// (received), with underscores in the rule shown as spaces.
TEST(PayloadNormalForm, ValidationErrorText) {
  ValidationError e{.message = "artifact data failed schema validation"};
  EXPECT_EQ(e.Text(), "artifact data failed schema validation");
  e.details = {{.path = "data.bolt_type", .rule = "required", .received = "missing"}};
  EXPECT_EQ(e.Text(), "artifact data failed schema validation: data.bolt_type: required (missing)");
  // With neither path nor received set, the colon and the parentheses disappear as well, leaving
  // just "invalid enum value".
  e.details.push_back({.rule = "invalid_enum_value"});
  e.details.push_back({.path = "data", .rule = "unknown_field", .received = "x"});
  EXPECT_EQ(e.Text(),
            "artifact data failed schema validation: data.bolt_type: required (missing); "
            "invalid enum value; data: unknown field (x)");
  // Converting to a general error keeps the details in the message, not just the headline.
  EXPECT_EQ(PayloadError(e).ToError().message(), e.Text());
}

// What normalising adds to {"type":"object"}: the closing additionalProperties, the built-in tag
// and target fields, and a conditional rule in allOf. Under JSON Schema, "properties" constrains
// just the members that are present, so the "if" also matches a payload with no target_scope. Such
// a payload must therefore name target_workspace_project_ids.
constexpr const char* kEmptyNormalised =
    R"({"additionalProperties":false,"allOf":[{"if":{"properties":{"target_scope":)"
    R"({"const":"workspace_project"}}},"then":{"required":["target_workspace_project_ids"]}}],)"
    R"("properties":{"tags":{"description":"Flexible artifact tags added by agents or users for )"
    R"(filtering and metadata.","items":{"type":"string"},"type":"array"},"target_scope":)"
    R"({"description":"Planning or scope target. Use workspace for whole-workspace artifacts or )"
    R"(workspace_project for project-scoped work.","enum":["workspace","workspace_project"],)"
    R"("type":"string"},"target_workspace_project_ids":{"description":"Workspace project IDs )"
    R"(targeted by this artifact when scope is project-specific.","items":{"type":"string"},)"
    R"("type":"array"},"touched_workspace_project_ids":{"description":"Workspace project IDs )"
    R"(touched by execution or verification work recorded by this artifact.","items":)"
    R"({"type":"string"},"type":"array"}},"required":[],"type":"object"})";

TEST(ArtifactSchemaRoundTrip, NormalFormOfAnEmptySchema) {
  auto c = compileArtifactJSONSchema(SchemaJ(R"({"type":"object"})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Dumped(c->schema), kEmptyNormalised);
  // The authored view drops the generated parts but keeps empty properties and required members,
  // so it is not byte for byte what was written.
  EXPECT_EQ(Dumped(authoredArtifactJSONSchema(c->schema)),
            R"({"properties":{},"required":[],"type":"object"})");
  // Fixes the number of names an author may not redefine; a change to that set has to be made here
  // as well.
  EXPECT_EQ(reservedArtifactFieldNames().size(), 14u);
}

// The rows also fix which error wins. A reserved name is reported before the shape of its value is
// looked at ("title":1), and of two bad properties the one first in byte order is named, a before
// b, although b is written first. The root type must be exactly "object"; a list containing it is
// refused.
TEST(ArtifactSchemaRoundTrip, NormaliserRefusals) {
  struct Case {
    const char* name;
    std::string schema;
    std::string want;
  } cases[] = {
      {"empty", "{}", "schema: required"},
      {"reserved name", R"({"type":"object","properties":{"tags":{"type":"array"}}})",
       "schema.properties.tags: built-in Velmora field must not be redefined"},
      {"reserved non-object", R"({"type":"object","properties":{"title":1}})",
       "schema.properties.title: built-in Velmora field must not be redefined"},
      {"first name in byte order", R"({"type":"object","properties":{"b":1,"a":2}})",
       "schema.properties.a: must be an object"},
      {"required not a boolean",
       R"({"type":"object","properties":{"summary":{"type":"string","required":"yes"}}})",
       "schema.properties.summary.required: must be a boolean"},
      {"type list", R"({"type":["object","null"]})",
       R"(schema.type: root schema must be "object")"},
      {"no type", R"({"properties":{}})", R"(schema.type: root schema must be "object")"},
      {"properties list", R"({"type":"object","properties":[]})",
       "schema.properties: must be an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(compileArtifactJSONSchema(SchemaJ(c.schema))), c.want) << c.name;
  }
  // Only top-level flags are gathered: a nested one is the compiler's to refuse.
  auto nested = compileArtifactJSONSchema(SchemaJ(
      R"({"type":"object","properties":{"o":{"type":"object","properties":{"k":{"required":true}}}}})"));
  ASSERT_FALSE(nested);
  // Just the prefix is compared, because the rest of the message is the schema compiler's own
  // wording.
  EXPECT_TRUE(nested.error().message().starts_with("schema: compile: "))
      << nested.error().message();
  // A schema nested past the bound is refused rather than walked.
  std::string deep = R"({"type":"object","properties":{"a":)";
  // Builds 200 nested "items" schemas around an empty one. The closing braces match them, and the
  // final two close "properties" and the root.
  for (int i = 0; i < 200; ++i) deep += R"({"items":)";
  deep += "{}" + std::string(200, '}') + "}}";
  // The parser's own limit is raised so that the deep schema gets through to
  // compileArtifactJSONSchema, whose refusal is what is being tested.
  auto parsed = jsonschema::Parse(deep, {.max_depth = 1000});
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(compileArtifactJSONSchema(*parsed));
}

TEST(ArtifactSchemaRoundTrip, RequiredFlagsAndClosedObjects) {
  // Each property here exercises one rule: a, b and f the boolean required flag, open an explicit
  // additionalProperties, list the descent into items, data, e and k the places that hold plain
  // values, and u a type list.
  Value written = SchemaJ(R"({
    "type":"object", "required":["z","b",7],
    "properties":{
      "b":{"type":"string","required":true},
      "a":{"type":"string","required":true},
      "f":{"type":"string","required":false},
      "open":{"type":"object","additionalProperties":true},
      "list":{"type":"array","items":{"type":"object"}},
      "data":{"type":"object","default":{"type":"object"},"examples":[{"type":"object"}]},
      "e":{"enum":[{"type":"object"}]},
      "k":{"const":{"type":"object"}},
      "u":{"type":["object","null"]}
    },
    "allOf":[{"type":"object","properties":{"a":{}}}]})");
  // Taken before the call so that a change made in place to the argument can be detected.
  const std::string before = Dumped(written);
  auto n = normalizeArtifactJSONSchema(written);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Dumped(written), before) << "the argument must not change";
  // Listed names come first in their written order and the non-string 7 is dropped. Then flagged
  // properties are appended unless already there: b is listed already, so just a is added, and f
  // is flagged false.
  EXPECT_EQ(Dumped(*n->Find("required")), R"(["z","b","a"])");
  const Value& props = *n->Find("properties");
  // The boolean flag is shorthand for authors. It must be removed from the property, because the
  // schema compiler refuses a boolean "required", as the nested case in NormaliserRefusals shows.
  EXPECT_EQ(Dumped(*props.Find("a")), R"({"type":"string"})");
  EXPECT_EQ(Dumped(*props.Find("f")), R"({"type":"string"})");
  // An explicit additionalProperties is kept; objects are closed just where the author said
  // nothing.
  EXPECT_EQ(Dumped(*props.Find("open")), R"({"additionalProperties":true,"type":"object"})");
  EXPECT_EQ(Dumped(*props.Find("list")),
            R"({"items":{"additionalProperties":false,"type":"object"},"type":"array"})");
  // Values under enum, const, default and examples are data, not schemas.
  EXPECT_EQ(Dumped(*props.Find("data")),
            R"({"additionalProperties":false,"default":{"type":"object"},)"
            R"("examples":[{"type":"object"}],"type":"object"})");
  EXPECT_EQ(Dumped(*props.Find("e")), R"({"enum":[{"type":"object"}]})");
  EXPECT_EQ(Dumped(*props.Find("k")), R"({"const":{"type":"object"}})");
  // A type list is left open even when it includes "object"; closing applies to the plain string
  // form.
  EXPECT_EQ(Dumped(*props.Find("u")), R"({"type":["object","null"]})");
  const Value& all_of = *n->Find("allOf");
  // The author's entry keeps its place and the generated one is appended after it.
  ASSERT_EQ(all_of.array().size(), 2u);
  EXPECT_EQ(Dumped(all_of.array()[0]),
            R"({"additionalProperties":false,"properties":{"a":{}},"type":"object"})");
  // The generated entry is recognised from its content alone, which is how
  // authoredArtifactJSONSchema can remove it without touching the author's entry.
  EXPECT_TRUE(isGeneratedTargetProjectRequirement(all_of.array()[1]));
  EXPECT_FALSE(isGeneratedTargetProjectRequirement(all_of.array()[0]));

  Value authored = authoredArtifactJSONSchema(*n);
  // Names gathered from flags stay in the merged list; the view does not turn them back into
  // flags.
  EXPECT_EQ(Dumped(*authored.Find("required")), R"(["z","b","a"])");
  EXPECT_EQ(authored.Find("additionalProperties"), nullptr);
  EXPECT_EQ(authored.Find("properties")->Find("tags"), nullptr);
  EXPECT_EQ(authored.Find("allOf")->array().size(), 1u);
  auto again = normalizeArtifactJSONSchema(authored);
  ASSERT_TRUE(again) << again.error().message();
  // Normalising the authored view must reproduce the same bytes. Otherwise repeated loading and
  // saving would pile up generated allOf entries or lose the author's.
  EXPECT_EQ(Dumped(*again), Dumped(*n));
}

TEST(ArtifactSchemaRoundTrip, RecompiledViewRefusesTheSamePayloads) {
  auto first = compileArtifactJSONSchema(SchemaJ(R"({"type":"object","properties":{
      "summary":{"type":"string","required":true},
      "n":{"type":"number","multipleOf":0.1},
      "meta":{"type":"object","properties":{"k":{"type":"string"}}}}})"));
  ASSERT_TRUE(first) << first.error().message();
  Value authored = authoredArtifactJSONSchema(first->schema);
  // Once the generated rule is removed nothing is left in allOf, so the member goes too instead of
  // staying as an empty list.
  EXPECT_EQ(authored.Find("allOf"), nullptr);
  auto second = compileArtifactJSONSchema(authored);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Dumped(second->schema), Dumped(first->schema));
  // Both types share one id so that error text mentioning it cannot differ between them.
  ArtifactSchema a{.id = "t", .schema = first->schema, .validator = first->validator};
  ArtifactSchema b{.id = "t", .schema = second->schema, .validator = second->validator};
  // Payloads 0, 5 and 6 are used by position after the loop, so new ones belong at the end.
  const char* payloads[] = {
      R"({"summary":"s","target_scope":"workspace"})",
      R"({"target_scope":"workspace"})",
      R"({"summary":"s"})",
      R"({"summary":"s","target_scope":"workspace","x":1})",
      R"({"summary":"s","target_scope":"workspace","meta":{"z":1}})",
      R"({"summary":"s","target_scope":"workspace","n":0.3})",
      R"({"summary":"s","target_scope":"workspace","n":0.35})",
      R"({"summary":"s","target_scope":"workspace_project","target_workspace_project_ids":["p"]})",
  };
  for (const char* p : payloads) {
    EXPECT_EQ(Rows(ValidateArtifactDataDetailed(p, a)), Rows(ValidateArtifactDataDetailed(p, b)))
        << p;
  }
  // Equal rows would also result if both validators accepted everything, so a few outcomes are
  // checked outright. With multipleOf 0.1, the value 0.3 must pass although 0.3 / 0.1 in doubles
  // is slightly below 3, and 0.35 must fail.
  EXPECT_TRUE(ValidateArtifactDataDetailed(payloads[0], b));
  EXPECT_TRUE(ValidateArtifactDataDetailed(payloads[5], b));
  EXPECT_FALSE(ValidateArtifactDataDetailed(payloads[6], b));
}

TEST(ArtifactSchemaRoundTrip, PropertyLookups) {
  auto c = compileArtifactJSONSchema(SchemaJ(R"({"type":"object","properties":{
      "kind":{"type":"string","enum":["a","b"]},
      "mixed":{"enum":["a",1]},
      "none":{"enum":[]},
      "plain":{"type":"string"}}})"));
  ASSERT_TRUE(c) << c.error().message();
  using S = std::vector<std::string>;
  // Values are returned just for a non-empty enum made up of strings. An enum with a number in it,
  // an empty one, a property without one and an unknown property all give no result, as the loop
  // below checks.
  EXPECT_EQ(enumValues(c->schema, "kind"), (S{"a", "b"}));
  EXPECT_EQ(enumValues(c->schema, "target_scope"), (S{"workspace", "workspace_project"}));
  for (const char* name : {"mixed", "none", "plain", "absent"}) {
    EXPECT_FALSE(enumValues(c->schema, name)) << name;
  }
  EXPECT_NE(rawPropertySchema(c->schema, "plain"), nullptr);
  EXPECT_EQ(rawPropertySchema(c->schema, "absent"), nullptr);
  // ParseArtifactSchema uses this lookup to check the fields named by document sections, so a
  // section may refer to created_at even though payloads do not carry it.
  EXPECT_TRUE(fieldReferenceExists(c->schema, "plain"));
  EXPECT_TRUE(fieldReferenceExists(c->schema, "created_at"));  // outside the payload
  EXPECT_FALSE(fieldReferenceExists(c->schema, "absent"));
}

// Compiles one schema per test, covering the kinds of constraint whose failures are turned into
// details.
class ValidationDetails : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = compileArtifactJSONSchema(SchemaJ(R"({"type":"object","properties":{
        "summary":{"type":"string","required":true},
        "count":{"type":"integer","required":true},
        "bolt_type":{"type":"string","enum":["ddd","simple"]},
        "meta":{"type":"object","properties":{"k":{"type":"string"}}},
        "items":{"type":"array","items":{"type":"integer"}}}})"));
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an
    // unfilled type_.
    ASSERT_TRUE(c) << c.error().message();
    type_ = {.id = "bolt", .schema = c->schema, .validator = c->validator};
  }
  ArtifactSchema type_;
};

// Unknown members each get a row, but of several missing members just one is reported: data.count,
// although summary comes first in the schema. Paths of unknown members are flat, so z inside meta
// is data.z. For enum and type failures the received column holds the member's location, not the
// value that was sent. A payload with no target_scope is asked for project ids because the
// generated condition matches when the member is absent.
TEST_F(ValidationDetails, EdgeCases) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", R"({"summary":"s","count":1,"target_scope":"workspace"})", {}},
      {"1.0 is an integer", R"({"summary":"s","count":1.0,"target_scope":"workspace"})", {}},
      {"no target at all",
       R"({"summary":"s","count":1})",
       {"data.target_workspace_project_ids|required|missing"}},
      {"project scope without ids",
       R"({"summary":"s","count":1,"target_scope":"workspace_project"})",
       {"data.target_workspace_project_ids|required|missing"}},
      {"project scope with ids",
       R"({"summary":"s","count":1,"target_scope":"workspace_project",)"
       R"("target_workspace_project_ids":["p1"]})",
       {}},
      {"two unknown members",
       R"({"summary":"s","count":1,"target_scope":"workspace","y":2,"x":1})",
       {"data.x|unknown_field|x", "data.y|unknown_field|y"}},
      {"two missing members, first reported",
       R"({"target_scope":"workspace"})",
       {"data.count|required|missing"}},
      {"enum",
       R"({"summary":"s","count":1,"target_scope":"workspace","bolt_type":"big"})",
       {"data.bolt_type|invalid_enum_value|bolt_type"}},
      {"built-in enum",
       R"({"summary":"s","count":1,"target_scope":"team"})",
       {"data.target_scope|invalid_enum_value|target_scope"}},
      {"nested unknown is flat",
       R"({"summary":"s","count":1,"target_scope":"workspace","meta":{"z":1}})",
       {"data.z|unknown_field|z"}},
      {"type",
       R"({"summary":"s","count":"1","target_scope":"workspace"})",
       {"data.count|schema_validation_failed|count"}},
      {"array element",
       R"({"summary":"s","count":1,"target_scope":"workspace","items":[1,"x"]})",
       {"data.items.1|schema_validation_failed|items.1"}},
      {"decode error as it is", "null", {"data|expected_object|null"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rows(ValidateArtifactDataDetailed(c.payload, type_)), c.want) << c.name;
  }
}

TEST_F(ValidationDetails, MessagesAndGuidance) {
  auto st = ValidateArtifactDataDetailed(R"({"count":1,"target_scope":"workspace"})", type_);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().validation(), nullptr);
  const ValidationError& v = *st.error().validation();
  EXPECT_EQ(v.message, "artifact data failed schema validation");
  ASSERT_EQ(v.details.size(), 1u);
  EXPECT_EQ(v.details[0].expected, "value required by artifact schema");
  EXPECT_FALSE(v.details[0].guidance.empty());
  EXPECT_EQ(v.Text(), "artifact data failed schema validation: data.summary: required (missing)");

  // Without a validator the result is a plain error, not a validation error, so a caller can tell
  // an unusable schema from a bad payload by the null validation(). The payload is a good object,
  // so decoding cannot fail first.
  ArtifactSchema uncompiled{.id = "bolt"};
  auto missing = ValidateArtifactDataDetailed("{}", uncompiled);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().validation(), nullptr);
  EXPECT_EQ(missing.error().Text(), R"(artifact schema "bolt" is missing a compiled schema)");
}

TEST_F(ValidationDetails, LeafMapping) {
  struct Case {
    const char* name;
    jsonschema::Failure leaf;
    std::vector<std::string> want;  // path|rule|expected|received
  } cases[] = {
      {"required names from the message",
       {.keyword = "required",
        .instance_location = {"meta"},
        .message = "missing properties 'a', 'b'"},
       {"data.a|required|value required by artifact schema|missing"}},
      {"required without names",
       {.keyword = "required", .instance_location = {"meta"}, .message = "missing"},
       {"data.meta|schema_validation_failed|value matching artifact schema|meta"}},
      {"extra names given directly",
       {.keyword = "additionalProperties",
        .instance_location = {"m", "0"},
        .message = "no names here",
        .property_names = {"q"}},
       {"data.q|unknown_field|field defined in artifact schema|q"}},
      {"extra without names",
       {.keyword = "additionalProperties", .instance_location = {"m", "0"}, .message = "x"},
       {"data|unknown_field|field defined in artifact schema|m.0"}},
      {"enum at the root",
       {.keyword = "enum", .message = "bad"},
       {"data|invalid_enum_value|allowed enum value|data"}},
      {"empty segments skipped in the path",
       {.keyword = "minimum", .instance_location = {"a", "", "b"}, .message = "small"},
       {"data.a.b|schema_validation_failed|value matching artifact schema|a..b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : mapSchemaValidationLeaf(c.leaf)) {
      got.push_back(d.path + "|" + d.rule + "|" + d.expected + "|" + d.received);
      // The validator's own message is passed on unchanged as the guidance.
      EXPECT_EQ(d.guidance, c.leaf.message) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  using S = std::vector<std::string>;
  // Quoted pieces are trimmed and blank ones dropped, so ' b ' gives b and '' gives nothing.
  EXPECT_EQ(extractQuotedValues("missing properties 'a', ' b ', '', 'c'"), (S{"a", "b", "c"}));
  EXPECT_EQ(extractQuotedValues("no quotes"), S{});
  EXPECT_EQ(extractQuotedValues("odd 'a"), S{"a"});  // even pieces, closed or not
  // Trimmed, lowercased, with spaces and hyphens turned into underscores. A blank rule becomes the
  // generic name, so a detail still has a rule to show.
  EXPECT_EQ(sanitizeValidationRule(" Max-Items rule "), "max_items_rule");
  EXPECT_EQ(sanitizeValidationRule("  "), "schema_validation_failed");
}

}  // namespace
}  // namespace velmora::workflows
