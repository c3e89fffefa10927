/*
 * Feeds small YAML texts through the artifact type parser, the connector parser and the YAML layer
 * beneath them, and compares the outcome with literal text. Files that must fail are held to their
 * exact error message, so wording, field path and line number are all part of what is pinned.
 * Files that must parse are checked in the parsed struct, by validating payloads against the
 * compiled schema, and in the stored JSON form. The type tests build their input from a shared
 * header, schema and lifecycle fragment, and the expected line numbers depend on the length of
 * those fragments.
 */
#include "workflows/artifact_type.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "workflows/yaml_value.h"

namespace velmora::workflows {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kLifecycle =
    "lifecycle:\n"
    "  initial: draft\n"
    "  states:\n"
    "    - {id: draft, label: Draft, actor: system, initial: true}\n"
    "    - {id: approved, label: Approved, actor: human, handoff: true}\n"
    "    - {id: done, label: Done, actor: system, terminal: true}\n";

// Also six lines, counted by the case with a flag that is not a boolean. The property flag
// "required: true" and the trailing zero of 1.50 are there on purpose: the accepted file checks
// that the first moves into the root "required" list and that the second survives as text.
constexpr const char* kSchema =
    "schema:\n"
    "  type: object\n"
    "  properties:\n"
    "    as_a: {type: string}\n"
    "    i_want: {type: string, required: true}\n"
    "    count: {type: integer, minimum: 1.50}\n";

std::string File(const std::string& body) {
  return "artifact: {id: story, name: Story, phase: plan}\n" + body;
}

// Each row is compared with one message, although several files lack more than one thing, so the
// table also fixes the order of the checks. The file without an id has no schema either and must
// report the id; the file with "schema: {}" has no lifecycle and must report the schema.
TEST(ArtifactTypeFile, Refused) {
  // `name` only labels a failure; `want` is the whole message, not a part of it. List positions in
  // it count from zero: in agents [a, ' '] the blank one is agents[1].
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"no id", "artifact: {name: S, phase: p}\n", "artifact.id: required"},
      {"no name", "artifact: {id: s, phase: p}\n", "artifact.name: required"},
      {"no phase", "artifact: {id: s, name: S, phase: ''}\n", "artifact.phase: required"},
      {"no schema", File(kLifecycle), "schema: required"},
      {"empty schema before the lifecycle", File("schema: {}\n"), "schema: required"},
      {"no states", File(std::string(kSchema) + "lifecycle: {initial: draft}\n"),
       "lifecycle.states: at least one state is required"},
      {"executing without states",
       File(std::string(kSchema) + kLifecycle + "execution: {agents: [builder]}\n"),
       "execution.consumable_states: required"},
      {"empty execution block", File(std::string(kSchema) + kLifecycle + "execution: {}\n"),
       "execution.agents: required"},
      {"blank agent",
       File(std::string(kSchema) + kLifecycle +
            "execution: {agents: [a, ' '], consumable_states: [approved]}\n"),
       "execution.agents[1]: required"},
      {"repeated agent after trimming",
       File(std::string(kSchema) + kLifecycle +
            "execution: {agents: [a, ' a'], consumable_states: [approved]}\n"),
       R"(execution.agents[1]: duplicate "a")"},
      {"unknown consumable state",
       File(std::string(kSchema) + kLifecycle +
            "execution: {agents: [a], consumable_states: [done, shipped]}\n"),
       R"(execution.consumable_states[1]: unknown lifecycle state "shipped")"},
      {"reserved field",
       File(std::string(kLifecycle) +
            "schema: {type: object, properties: {status: {type: string}}}\n"),
       "schema.properties.status: built-in Velmora field must not be redefined"},
      {"root not an object", File(std::string(kLifecycle) + "schema: {type: array}\n"),
       R"(schema.type: root schema must be "object")"},
      {"unknown field reference",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: S, field: goal}]}\n"),
       "document.sections[0].field.goal: unknown field reference"},
      {"unknown entry of fields",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: S, fields: [as_a, nope]}]}\n"),
       "document.sections[0].fields.nope: unknown field reference"},
      {"blank entry of fields",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: S, fields: [as_a, ' ']}]}\n"),
       "document.sections[0].fields[1]: required"},
      {"both field and fields",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: S, field: as_a, fields: [i_want]}]}\n"),
       "document.sections[0]: choose either field or fields"},
      {"neither field nor fields",
       File(std::string(kSchema) + kLifecycle + "document: {sections: [{id: s, title: S}]}\n"),
       "document.sections[0]: field or fields is required"},
      {"repeated section id",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: S, field: as_a}, {id: s, title: T, field: "
            "as_a}]}\n"),
       R"(document.sections[1].id: duplicate "s")"},
      {"blank title",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: ' ', field: as_a}]}\n"),
       "document.sections[0].title: required"},
      {"table kind",
       File(std::string(kSchema) + kLifecycle +
            "document: {sections: [{id: s, title: S, fields: [as_a], kind: table}]}\n"),
       R"(document.sections[0].kind: invalid value "table")"},
      {"flag not a boolean",
       File(std::string(kSchema) +
            "lifecycle: {initial: d, states: [{id: d, label: D, actor: system, initial: yes}]}\n"),
       "parse artifact schema YAML: line 8: expected a boolean, got a scalar"},
      {"list where a string goes", "artifact: {id: [a], name: S, phase: p}\n",
       "parse artifact schema YAML: line 1: expected a string, got a sequence"},
      {"infinite number", File(std::string(kLifecycle) + "schema: {type: object, maximum: .inf}\n"),
       R"(schema: line 8: number ".inf" has no JSON form)"},
      {"not YAML", "artifact: [\n",
       "parse artifact schema YAML: line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    auto r = ParseArtifactSchema(c.bytes);
    // A file that parses by mistake yields "<parsed>", which no row expects, so acceptance fails
    // the row without touching the error of a successful result.
    EXPECT_EQ(r ? "<parsed>" : r.error().message(), c.want) << c.name;
  }
}

// The input mixes values that must be trimmed, a "children" list and an unknown top-level key,
// neither of which may cause a refusal, and both ways of naming the fields of a section.
TEST(ArtifactTypeFile, Accepted) {
  auto r = ParseArtifactSchema(
      File(std::string(kSchema) + kLifecycle +
           "parent: unit\n"
           "children: [ignored]\n"
           "surprise: {any: thing}\n"
           "execution: {agents: ['  builder '], consumable_states: [' approved']}\n"
           "document:\n"
           "  sections:\n"
           "    - {id: summary, title: Summary, field: description}\n"
           "    - {id: story, title: Story, fields: [as_a, i_want], kind: structured}\n"));
  // The lines below dereference r, so a refusal has to end the test here, with its message shown.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->parent, "unit");
  EXPECT_TRUE(r->children.empty());  // derived by the loader, never read
  // '  builder ' loses its blanks in parsing, and so does ' approved' below; the state can only
  // match the lifecycle id once trimmed.
  EXPECT_EQ(r->execution->agents, Strings{"builder"});
  EXPECT_EQ(r->execution->consumable_states, Strings{"approved"});
  // The section was written with the single form "field: description", and parsing copies that
  // name into `fields`. "description" is not among the properties of kSchema, yet a section may
  // refer to it, whereas "goal" in the refused table may not.
  EXPECT_EQ(r->document.sections[0].fields, Strings{"description"});
  EXPECT_EQ(r->lifecycle.states[1].handoff, true);
  ASSERT_TRUE(r->validator);
  // The normalised schema: flagged names gathered, numbers as written.
  const auto* required = r->schema.Find("required");
  // Find gives a pointer, dereferenced on the next line, so a missing list must stop the test
  // first.
  ASSERT_TRUE(required);
  EXPECT_EQ(jsonschema::Dump(*required), R"(["i_want"])");
  // Compared as decimal text: going through a double would turn 1.50 into 1.5 and lose what the
  // author wrote.
  EXPECT_EQ(r->schema.Find("properties")->Find("count")->Find("minimum")->text(), "1.50");
  // The two payloads differ in which text member they carry. With i_want the payload passes
  // although as_a is absent; with as_a alone it fails, since only i_want was flagged as required.
  EXPECT_TRUE(ValidateArtifactDataDetailed(R"({"i_want":"x","target_scope":"workspace"})", *r));
  EXPECT_FALSE(ValidateArtifactDataDetailed(R"({"as_a":"x","target_scope":"workspace"})", *r));

  // The conversion runs to_json for ArtifactSchema. An ordered_json keeps members in the order
  // they were inserted, which is why the dumps below can be compared as exact strings.
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(base::DumpJSON(j["execution"]),
            R"({"agents":["builder"],"consumable_states":["approved"]})");
  EXPECT_EQ(base::DumpJSON(j["document"]["sections"][1]),
            R"({"id":"story","title":"Story","fields":["as_a","i_want"],"kind":"structured"})");
  // An empty child list and an empty icon are left out of the stored form rather than written as
  // [] and "".
  EXPECT_FALSE(j.contains("children"));
  EXPECT_FALSE(j.contains("icon"));
}

// A connector needs a kind and at least one of path, artifacts and objects; the last two rows show
// that a path or an object rule alone is enough.
TEST(ArtifactTypeFile, Connectors) {
  // Here an empty `want` means that the file must parse, unlike the table of refused type files.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"kind only", "kind: file\n",
       R"(connector "file": at least one of path, artifacts, or objects is required)"},
      {"blank kind", "kind: ' '\npath: out/\n", "kind: required"},
      {"no filename", "kind: file\nartifacts: {intent: {template: t.tmpl}}\n",
       "artifacts.intent.filename: required"},
      {"no template", "kind: file\nartifacts: {intent: {filename: x.md}}\n",
       "artifacts.intent.template: required"},
      {"blank rule key", "kind: file\nartifacts: {' ': {template: t, filename: f}}\n",
       "artifacts: keys must be non-empty"},
      {"object without target", "kind: file\nobjects: {o: {fields: {a: b}}}\n",
       "objects.o.target: required"},
      {"not a mapping", "- kind\n",
       "parse connector YAML: line 1: expected a mapping, got a sequence"},
      {"path alone", "kind: file\npath: out/\n", ""},
      {"objects alone", "kind: file\nobjects: {o: {target: t, fields: {a: b}}}\n", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseConnectorConfig(c.bytes);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
  auto c = ParseConnectorConfig(
      "kind: file\npath: ' .specs/ '\nartifacts:\n  intent: {template: templates/intent.md.tmpl, "
      "filename: 'intents/{{ artifact.display_id }}.md'}\nobjects: {o: {target: t}}\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->path, " .specs/ ");  // kept as written
  // The blanks around the path reach the stored form as well. The object rule was given no fields
  // and is written without a "fields" member, and "source_ref" is absent because parsing alone
  // does not set it.
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*c)),
            R"({"kind":"file","path":" .specs/ ","artifacts":{"intent":{"template":)"
            R"("templates/intent.md.tmpl","filename":"intents/{{ artifact.display_id }}.md"}},)"
            R"("objects":{"o":{"target":"t"}}})");
}

// The YAML layer: plain scalars by the core schema, quoted ones as strings.
TEST(ArtifactTypeFile, YamlScalarsByTheCoreSchema) {
  // `json` is the exact dump, so the rows show which spellings are rewritten and which are kept:
  // 0x1F becomes 31 and .5 becomes 0.5, but 1.50, 1e3 and -2.5E-3 stay as typed. The
  // eighteen-digit hex value is 2^72 - 1, beyond 64 bits, and must still come out exactly.
  struct Case {
    const char* yaml;
    std::string json;
  } cases[] = {
      {"a: ~", R"({"a":null})"},
      {"a: null", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: 'null'", R"({"a":"null"})"},
      {"a: TRUE", R"({"a":true})"},
      {"a: \"true\"", R"({"a":"true"})"},
      {"a: yes", R"({"a":"yes"})"},  // a string under YAML 1.2
      {"a: off", R"({"a":"off"})"},
      {"a: 007", R"({"a":7})"},
      {"a: +12", R"({"a":12})"},
      {"a: -0", R"({"a":-0})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0o17", R"({"a":15})"},
      {"a: 0xFFFFFFFFFFFFFFFFFF", R"({"a":4722366482869645213695})"},
      {"a: 1.50", R"({"a":1.50})"},
      {"a: .5", R"({"a":0.5})"},
      {"a: 1.", R"({"a":1})"},
      {"a: 1e3", R"({"a":1e3})"},
      {"a: -2.5E-3", R"({"a":-2.5E-3})"},
      {"a: 12345678901234567890123", R"({"a":12345678901234567890123})"},
      {"a: 1_000", R"({"a":"1_000"})"},
      {"a: 0b11", R"({"a":"0b11"})"},
      {"a: '12'", R"({"a":"12"})"},
      {"a: !!str 12", R"({"a":"12"})"},
      {"a: |\n  12\n", R"({"a":"12\n"})"},
      {"a: 2.0.0", R"({"a":"2.0.0"})"},
      {"b: 1\na: [x, {c: 'd'}]", R"({"a":["x",{"c":"d"}],"b":1})"},
  };
  for (const Case& c : cases) {
    auto node = ParseYAML(c.yaml);
    ASSERT_TRUE(node) << c.yaml << ": " << node.error().message();
    auto json = YamlToJSON(*node);
    ASSERT_TRUE(json) << c.yaml << ": " << json.error().message();
    // The dump lists members in name order, not file order: the last row writes b before a and
    // expects a first.
    EXPECT_EQ(jsonschema::Dump(*json), c.json) << c.yaml;
  }
  // A string field reads any scalar as written.
  auto node = ParseYAML("version: 1.10\n");
  // The reader hands a string field the text of the scalar, so version 1.10 does not shrink to
  // 1.1, and ok() confirms that reading a number this way records no error.
  YamlReader r;
  EXPECT_EQ(r.String(node->Get("version")), "1.10");
  EXPECT_TRUE(r.ok());
  auto dup = ParseYAML("a: 1\nb: 2\n'a': 3\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), R"(line 3: mapping key "a" already defined at line 1)");
  // The check also reaches mappings inside a sequence; both keys sit on one line, so the same line
  // number appears twice.
  auto nested_dup = ParseYAML("x: [{k: 1, k: 2}]\n");
  ASSERT_FALSE(nested_dup);
  EXPECT_EQ(nested_dup.error().message(), R"(line 1: mapping key "k" already defined at line 1)");
  // A list as a key is valid YAML, but it has no counterpart among JSON member names and is
  // refused.
  auto complex_key = ParseYAML("? [a]\n: 1\n");
  ASSERT_FALSE(complex_key);
  EXPECT_EQ(complex_key.error().message(), "line 1: mapping key must be a scalar");
}

}  // namespace
}  // namespace velmora::workflows
