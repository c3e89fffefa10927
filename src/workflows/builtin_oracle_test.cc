// The normalised built-in schemas against the independent draft 2020-12
// validator (Debian's python3-jsonschema, run through the oracle script of
// the schema package): for every built-in artifact type, a valid payload
// made from its own schema and payloads each broken in one way (a wrong
// type written as an awkward decimal, a value outside an enum, a missing
// required member, an unknown member at the root or in a nested object, the
// project-target rule). Every payload goes through the payload normal form
// first, so both validators see the bytes the store keeps; both must agree,
// and with the expectation the case was made with.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "workflows/artifact_schema.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {
namespace {

using jsonschema::Value;

const std::string kPython = "/usr/bin/python3";

std::string OracleScript() {
  return std::string(VELMORA_SOURCE_DIR) + "/src/base/jsonschema/testdata/oracle.py";
}

bool OracleAvailable() {
  auto r = base::RunCommand(base::Context::Background(),
                            {.argv = {kPython, "-c", "from jsonschema import Draft202012Validator"},
                             .pipe_stdout = true,
                             .pipe_stderr = true});
  return r && r->status.Success();
}

// Numbers where the schemas want text: each is an exact-decimal edge the
// normal form must carry unchanged to both validators.
const char* const kAwkwardNumbers[] = {"1.50", "1e400", "9007199254740993", "-0", "0.1e1", "1.0"};

// A value that the property schema accepts: the first enum member, "x" for
// text, one sample item per required item count for lists, every declared
// member for objects.
Value Sample(const Value& schema) {
  if (const Value* e = schema.Find("enum"); e && e->is_array() && !e->array().empty()) {
    return e->array().front();
  }
  const Value* type = schema.Find("type");
  std::string t = type && type->is_string() ? type->text() : "string";
  if (t == "array") {
    Value::Array items;
    const Value* item = schema.Find("items");
    items.push_back(item ? Sample(*item) : Value::String("x"));
    return Value::MakeArray(std::move(items));
  }
  if (t == "object") {
    Value obj = Value::MakeObject();
    if (const Value* props = schema.Find("properties"); props && props->is_object()) {
      for (const auto& m : props->object()) obj.Set(m.name, Sample(m.value));
    }
    return obj;
  }
  return Value::String("x");
}

struct Pair {
  std::string what;
  Value data;
  bool valid;
};

// The cases for one normalised schema.
std::vector<Pair> CasesFor(const Value& schema) {
  std::vector<Pair> out;
  const Value& props = *schema.Find("properties");
  std::vector<std::string> required;
  for (const Value& r : schema.Find("required")->array()) required.push_back(r.text());

  Value minimal = Value::MakeObject();
  for (const auto& r : required) minimal.Set(r, Sample(*props.Find(r)));
  minimal.Set("target_scope", Value::String("workspace"));
  out.push_back({"required members only", minimal, true});

  Value full = Value::MakeObject();
  for (const auto& m : props.object()) full.Set(m.name, Sample(m.value));
  full.Set("target_scope", Value::String("workspace"));
  out.push_back({"every member", full, true});

  size_t n = 0;
  for (const auto& m : props.object()) {
    const char* number = kAwkwardNumbers[n++ % std::size(kAwkwardNumbers)];
    Value bad = full;
    bad.Set(m.name, Value::Number(number));
    out.push_back({m.name + " as the number " + number, bad, false});

    if (m.value.Find("enum")) {
      Value outside = full;
      outside.Set(m.name, Value::String("not-a-member"));
      out.push_back({m.name + " outside its enum", outside, false});
    }
    const Value* type = m.value.Find("type");
    std::string t = type && type->is_string() ? type->text() : "";
    if (t == "array") {
      Value item_bad = full;
      item_bad.Set(m.name, Value::MakeArray({Value::Number(number)}));
      out.push_back({m.name + " holding a number", item_bad, false});
      const Value* items = m.value.Find("items");
      if (items && items->Find("type") && items->Find("type")->text() == "object") {
        Value item = Sample(*items);
        item.Set("zz_extra", Value::Bool(true));
        Value nested = full;
        nested.Set(m.name, Value::MakeArray({item}));
        out.push_back({m.name + " item with an unknown member", nested, false});
      }
      if (const Value* min = m.value.Find("minItems"); min && min->text() != "0") {
        Value empty = full;
        empty.Set(m.name, Value::MakeArray());
        out.push_back({m.name + " empty below minItems", empty, false});
      }
    }
    if (t == "object") {
      Value inner = Sample(m.value);
      inner.Set("zz_extra", Value::Number("2.50"));
      Value nested = full;
      nested.Set(m.name, inner);
      out.push_back({m.name + " with an unknown member", nested, false});
    }
  }
  for (const auto& r : required) {
    Value missing = full;
    missing.Erase(r);
    out.push_back({"without " + r, missing, false});
  }
  Value extra = full;
  extra.Set("zz_unknown", Value::Number("12.3400"));
  out.push_back({"an unknown member", extra, false});

  // The generated project-target rule: its "if" holds without a
  // target_scope too, so the ids are then required as well.
  Value no_target = full;
  no_target.Erase("target_scope");
  no_target.Erase("target_workspace_project_ids");
  out.push_back({"no target at all", no_target, false});
  Value ids = no_target;
  ids.Set("target_workspace_project_ids", Value::MakeArray({Value::String("p1")}));
  out.push_back({"ids without a scope", ids, true});
  Value project = full;
  project.Set("target_scope", Value::String("workspace_project"));
  project.Set("target_workspace_project_ids", Value::MakeArray({Value::String("p1")}));
  out.push_back({"project scope with ids", project, true});
  Value scope_number = minimal;
  scope_number.Set("target_scope", Value::Number("0.1e1"));
  out.push_back({"target_scope as a number", scope_number, false});
  return out;
}

TEST(PayloadSchemaOracle, AgreesOnTheNormalisedBuiltinSchemas) {
  if (!OracleAvailable())
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps.sh)";
  auto defs = loadBuiltinWorkflowsFromFS(builtinDefinitionsFS());
  ASSERT_TRUE(defs) << defs.error().message();

  struct Group {
    std::string name;
    const ArtifactSchema* type;
    std::vector<Pair> pairs;
    std::vector<std::string> normalized;
  };
  std::vector<Group> groups;
  std::string corpus = "[";
  for (const auto& d : *defs) {
    for (const auto& [id, a] : d.artifacts) {
      Group g{.name = d.id + "/" + id, .type = &a, .pairs = CasesFor(a.schema), .normalized = {}};
      std::string tests;
      for (const Pair& p : g.pairs) {
        auto decoded = decodeJSONObject(jsonschema::Dump(p.data));
        ASSERT_TRUE(decoded) << g.name << ": " << p.what;
        g.normalized.push_back(decoded->normalized);
        tests += (tests.empty() ? "" : ",") + std::string("{\"data\":") + decoded->normalized + "}";
      }
      corpus += (groups.empty() ? "" : ",\n") + std::string("{\"description\":") +
                jsonschema::Dump(Value::String(g.name)) +
                ",\"schema\":" + jsonschema::Dump(a.schema) + ",\"tests\":[" + tests + "]}";
      groups.push_back(std::move(g));
    }
  }
  corpus += "]";
  ASSERT_EQ(groups.size(), 15u);

  base::testing::TempDir dir;
  std::string path = dir.Write("builtin.json", corpus);
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto run = base::RunCommand(
      ctx, {.argv = {kPython, OracleScript(), path}, .pipe_stdout = true, .pipe_stderr = true});
  cancel();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->status.Success()) << run->err;
  auto answers = jsonschema::Parse(run->out);
  ASSERT_TRUE(answers) << answers.error().message();
  ASSERT_EQ(answers->array().size(), groups.size());

  int pairs = 0;
  int invalid = 0;
  int disagreements = 0;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    SCOPED_TRACE(g.name);
    const Value& answer = answers->array()[gi];
    ASSERT_TRUE(answer.Find("schema_ok")->bool_value())
        << "the oracle's meta-schema refuses the normalised schema: "
        << answer.Find("schema_error")->text();
    const auto& results = answer.Find("results")->array();
    ASSERT_EQ(results.size(), g.pairs.size());
    for (size_t i = 0; i < g.pairs.size(); ++i) {
      const Pair& p = g.pairs[i];
      SCOPED_TRACE(p.what + ": " + g.normalized[i]);
      ++pairs;
      if (!p.valid) ++invalid;
      ASSERT_TRUE(results[i].is_bool()) << "the oracle could not answer";
      bool theirs = results[i].bool_value();
      PayloadStatus ours = ValidateArtifactDataDetailed(g.normalized[i], *g.type);
      if (ours.has_value() != theirs) {
        ++disagreements;
        ADD_FAILURE() << "we say " << (ours ? "valid" : ours.error().Text()) << ", the oracle "
                      << (theirs ? "valid" : "invalid");
      }
      EXPECT_EQ(theirs, p.valid) << "expected by the case";
      if (!ours) {
        // A refusal of the payload is always a ValidationError with details.
        ASSERT_NE(ours.error().validation(), nullptr) << ours.error().Text();
        EXPECT_FALSE(ours.error().validation()->details.empty());
      }
    }
  }
  std::cout << "built-in oracle: " << groups.size() << " schemas, " << pairs << " pairs ("
            << invalid << " invalid), " << disagreements << " disagreements\n";
  EXPECT_EQ(disagreements, 0);
  EXPECT_GT(pairs, 300);
}

}  // namespace
}  // namespace velmora::workflows
