// The validator against an independent one: Debian's python3-jsonschema
// (Draft202012Validator), run as a child process over the corpus under
// testdata/oracle and a generated corpus of exact-decimal cases. Both must
// agree valid or invalid on every pair, and a schema we refuse as malformed
// must fail the other's meta-schema check too; only what we refuse as
// unsupported (the listed keywords, patterns RE2 cannot compile) is exempt,
// and references that resolve nowhere or loop in place, which no meta-schema
// sees: for those the other validator must fail on every instance instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/jsonschema/jsonschema.h"
#include "base/jsonschema/value.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::jsonschema {
namespace {

namespace fs = std::filesystem;

// The probe and the real run both use this path, so the interpreter found to have the module is
// the one that answers later.
const std::string kPython = "/usr/bin/python3";

// VELMORA_SOURCE_DIR must be defined by the build as a string. Both the corpus directory and the
// oracle script are found from here.
std::string TestdataDir() {
  return std::string(VELMORA_SOURCE_DIR) + "/src/base/jsonschema/testdata";
}

// Binary mode hands over the bytes as they are in the file. A file that cannot be opened gives an
// empty string, which the JSON reader refuses, so CompareFile still fails for it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives false both when the interpreter cannot be started and when the import fails and it exits
// with an error. Output is piped so that a traceback from a missing module stays out of the test
// log.
bool OracleAvailable() {
  auto r = base::RunCommand(base::Context::Background(),
                            {.argv = {kPython, "-c", "from jsonschema import Draft202012Validator"},
                             .pipe_stdout = true,
                             .pipe_stderr = true});
  return r && r->status.Success();
}

// One instance is passed through all corpus files, so the numbers are totals for the whole run.
struct Tally {
  int groups = 0;
  // Counts the instances given to our validator, including those the oracle could not answer for.
  int pairs = 0;
  int refused_malformed = 0;
  int refused_unsupported = 0;
  int refused_unresolvable = 0;
  // Counts conflicts between the two validators. A result that merely contradicts the corpus's own
  // expectation fails the test without being counted here.
  int disagreements = 0;
};

// Runs the oracle over one corpus file and compares every group with ours.
void CompareFile(const std::string& path, Tally& tally) {
  SCOPED_TRACE(path);
  // 64 << 20 is 67108864 bytes (64 MiB). The oracle's output is read under the same limit further
  // down.
  auto corpus = Parse(ReadAll(path), ParseLimits{.max_bytes = std::size_t{64} << 20});
  // A failed ASSERT leaves this function only, so the caller still goes on to the next file.
  ASSERT_TRUE(corpus.has_value()) << corpus.error().message();
  ASSERT_TRUE(corpus->is_array());

  // The deadline covers one child process, and so one whole corpus file, not a single schema.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  // The script gets the path and not the parsed corpus, so each side reads the numbers from the
  // same text with its own reader.
  auto run = base::RunCommand(ctx, {.argv = {kPython, TestdataDir() + "/oracle.py", path},
                                    .pipe_stdout = true,
                                    .pipe_stderr = true});
  // Stands before the checks, because a failed ASSERT returns and would skip it.
  cancel();
  // Two different failures: here the command could not be run to its end, and on the next line it
  // ended with an error status, whose stderr is then shown.
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->status.Success()) << run->err;
  auto answers = Parse(run->out, ParseLimits{.max_bytes = std::size_t{64} << 20});
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  // Answers carry no names and are paired with groups by index, so a different count would set
  // every later comparison off.
  ASSERT_EQ(answers->array().size(), corpus->array().size());

  for (size_t g = 0; g < corpus->array().size(); ++g) {
    const Value& group = corpus->array()[g];
    const Value& answer = answers->array()[g];
    const Value* desc = group.Find("description");
    // Used for the trace, so a failure inside a group names it even where the group has no
    // description.
    std::string name = desc ? desc->text() : "group " + std::to_string(g);
    SCOPED_TRACE(name);
    ++tally.groups;
    const Value* schema = group.Find("schema");
    ASSERT_NE(schema, nullptr);
    // The script must give both "schema_ok" and "schema_error" for every group, even when there is
    // no error: the pointers are used without a check.
    bool oracle_ok = answer.Find("schema_ok")->bool_value();
    std::string oracle_error = answer.Find("schema_error")->text();
    // Null means that the group has no instances. For a hand-written group this says that its
    // schema must be refused as malformed.
    const Value* tests = group.Find("tests");
    // A missing marker counts as false, so a group has to name only the markers that apply to it.
    auto marker = [&](const char* name) {
      const Value* m = group.Find(name);
      return m && m->bool_value();
    };
    bool matrix = marker("matrix");
    // An empty string means no mark: the schema must either compile or be refused as malformed,
    // and `tests` tells which.
    std::string marked = marker("unsupported")    ? "unsupported"
                         : marker("unresolvable") ? "unresolvable"
                                                  : "";

    auto ours = Compile(*schema);
    if (!ours) {
      const std::string& msg = ours.error().message();
      auto has = [&](const char* text) { return msg.find(text) != std::string::npos; };
      // The kind is read from the wording of our error, so rewording those messages in the
      // compiler changes the result here. `#/pattern: pattern "(" does not compile` gives
      // "unsupported"; `#/minItems: must be a non-negative integer` matches nothing and counts as
      // malformed.
      std::string kind = has("unsupported keyword") || has("does not compile") ? "unsupported"
                         : has("does not resolve") || has("refers to itself")  ? "unresolvable"
                                                                               : "";
      // Matrix groups carry no expectations of their own: the rules below
      // alone decide.
      if (!matrix) {
        // Being refused is not enough: a schema marked "unsupported" that is refused as malformed
        // fails here, and so does the reverse.
        EXPECT_EQ(kind, marked) << msg;
      }
      if (kind == "unsupported") {
        // The exemption: the other validator implements these.
        ++tally.refused_unsupported;
      } else if (kind == "unresolvable") {
        // References the meta-schema cannot see: the other validator takes
        // the schema but cannot answer for any instance.
        ++tally.refused_unresolvable;
        EXPECT_TRUE(oracle_ok) << oracle_error;
        // Without an instance there would be no result to look at, and the loop below would pass
        // without having checked anything.
        ASSERT_NE(tests, nullptr) << "give an unresolvable schema an instance to try";
        for (const Value& r : answer.Find("results")->array()) {
          // Null is the script's way of saying that it could not answer. Any true or false means
          // that the oracle did resolve a reference we refused.
          if (!r.is_null()) {
            ++tally.disagreements;
            ADD_FAILURE() << "we refuse " << Dump(*schema) << " (" << msg
                          << "), the oracle validates with it";
          }
        }
      } else {
        ++tally.refused_malformed;
        if (!matrix) {
          EXPECT_EQ(tests, nullptr) << "a schema with instances must compile: " << msg;
        }
        // Malformed has no exemption, so the oracle's meta-schema check must have refused the
        // schema too.
        if (oracle_ok) {
          ++tally.disagreements;
          ADD_FAILURE() << "we refuse " << Dump(*schema) << " (" << msg
                        << "), the oracle accepts it";
        }
      }
      // There is no validator to run, so the instances of a refused schema are not compared.
      continue;
    }
    if (!matrix) {
      EXPECT_EQ(marked, "") << "a schema meant to be refused compiles: " << Dump(*schema);
    }
    // Holds for matrix groups too, since each of them is written with instances.
    EXPECT_NE(tests, nullptr) << "a schema meant to be refused compiles: " << Dump(*schema);
    // The opposite conflict: our structural check let through what the meta-schema refuses.
    // Results for such a schema would mean nothing, so the group ends here.
    if (!oracle_ok) {
      ++tally.disagreements;
      ADD_FAILURE() << "the oracle refuses " << Dump(*schema) << " (" << oracle_error
                    << "), we accept it";
      continue;
    }
    // The missing instances were already reported above; this only keeps the null pointer from
    // being used.
    if (!tests) continue;
    const auto& results = answer.Find("results")->array();
    // Results are paired with instances by index, so the counts must match before the loop.
    ASSERT_EQ(results.size(), tests->array().size());
    for (size_t t = 0; t < results.size(); ++t) {
      const Value& test = tests->array()[t];
      const Value* data = test.Find("data");
      ASSERT_NE(data, nullptr);
      ++tally.pairs;
      Failure f = ours->Validate(*data);
      // For a schema that we compiled, no answer from the oracle counts as a disagreement, unlike
      // in the unresolvable case above, where it is what we want.
      if (!results[t].is_bool()) {
        ++tally.disagreements;
        ADD_FAILURE() << "the oracle could not answer for " << Dump(*data);
        continue;
      }
      bool theirs = results[t].bool_value();
      if (f.ok() != theirs) {
        ++tally.disagreements;
        ADD_FAILURE() << Dump(*schema) << " on " << Dump(*data) << ": we say "
                      << (f.ok() ? "valid" : "invalid") << ", the oracle "
                      << (theirs ? "valid" : "invalid") << "\n"
                      << f.DebugString();
      }
      // Optional, and checked as well as the oracle's answer, so it can catch a mistake that both
      // validators make. The generated groups have no "valid" and test agreement alone.
      if (const Value* want = test.Find("valid")) {
        EXPECT_EQ(f.ok(), want->bool_value()) << "expected by the corpus: " << Dump(*data);
      }
    }
  }
}

// Bounds, divisors and values written in many lexical forms, crossed: the
// exact-decimal paths get far more pairs than hand cases would give.
std::string GeneratedCorpus() {
  // Kept as text and pasted into the JSON unquoted, so that forms such as 1E+2 and 10e-1 reach
  // both readers as written. Some cannot survive as doubles: 1e400 overflows, 9007199254740993
  // rounds to its neighbour, and the last entry reads as the same double as 0.1 though it is
  // larger.
  const std::vector<std::string> numbers = {"0",
                                            "-0",
                                            "0.0",
                                            "1",
                                            "1.0",
                                            "1.00",
                                            "10e-1",
                                            "0.1e1",
                                            "0.1",
                                            "0.2",
                                            "0.3",
                                            "0.30",
                                            "0.35",
                                            "0.7",
                                            "1.1",
                                            "1.5",
                                            "1.50",
                                            "2",
                                            "2.25",
                                            "2.5",
                                            "3",
                                            "-3",
                                            "-0.3",
                                            "7",
                                            "9.99",
                                            "19.99",
                                            "19.999",
                                            "100",
                                            "1e2",
                                            "1E+2",
                                            "250",
                                            "1e3",
                                            "1e-3",
                                            "3e-3",
                                            "1e-8",
                                            "1e-9",
                                            "1.5e300",
                                            "7e400",
                                            "1e400",
                                            "-1e-400",
                                            "12.34567891",
                                            "9007199254740992",
                                            "9007199254740993",
                                            "18446744073709551616",
                                            "18446744073709551617",
                                            "123456789012345678901234567890",
                                            "0.1000000000000000055511151231257827"};
  // Every divisor must be greater than 0, or the compiler would refuse the schema and its whole
  // group would count as malformed.
  const std::vector<std::string> divisors = {"0.1", "0.01", "0.25",  "0.75",
                                             "3",   "1e-3", "2.5e2", "7",
                                             "0.3", "1e-8", "1.5",   "9007199254740993"};
  const std::vector<std::string> bounds = {
      "0", "0.1", "1", "1.5", "-0.3", "9007199254740992", "1e400", "-1e-400"};
  std::string tests;
  // One instance list serves every generated schema: 47 numbers against 49 schemas (12 divisors, 8
  // bounds times 4 keywords, and 5 more) give up to 2303 pairs.
  for (const auto& n : numbers)
    tests += (tests.empty() ? "" : ",") + std::string("{\"data\":") + n + "}";
  std::string out = "[";
  // Captures `tests` by reference, so that list must be complete before the first call. The schema
  // goes in twice: escaped as the description, and as raw text so that its numbers keep their
  // form.
  auto add = [&](const std::string& schema) {
    // A size above 1 means that a group already follows the "[", so a comma is needed before this
    // one.
    if (out.size() > 1) out += ",\n";
    out += "{\"description\":" + Dump(Value::String(schema)) + ",\"schema\":" + schema +
           ",\"tests\":[" + tests + "]}";
  };
  for (const auto& d : divisors) add("{\"multipleOf\":" + d + "}");
  for (const auto& b : bounds) {
    for (const char* kw : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
      add("{\"" + std::string(kw) + "\":" + b + "}");
    }
  }
  add(R"({"type":"integer"})");
  // 9007199254740992 is among the instances and must not match the neighbouring value listed here,
  // which a comparison of doubles would allow.
  add(R"({"enum":[1.5,0.3,100,9007199254740993]})");
  add(R"({"const":1})");
  // The three spellings of zero ("0", "-0", "0.0") must be refused, while -1e-400 is not zero and
  // must pass.
  add(R"({"not":{"const":0}})");
  // Three keywords at once: 1.5e300 is an integer and a multiple of 0.5, so "maximum" alone
  // refuses it.
  add(R"({"type":"integer","multipleOf":0.5,"maximum":1e3})");
  out += "]";
  return out;
}

// Every keyword with every kind of value, well-formed or not: our structural
// check must refuse what the meta-schema refuses, and only that (but for the
// exemptions), and where both accept, the validators must agree.
std::string KeywordValueMatrix() {
  // Keywords that the compiler refuses whatever their value, such as "$anchor" and
  // "unevaluatedItems", are not listed: each of their groups would fall under the exemption and
  // compare nothing.
  const std::vector<std::string> keywords = {"$schema",
                                             "$id",
                                             "$ref",
                                             "$defs",
                                             "$comment",
                                             "type",
                                             "enum",
                                             "const",
                                             "properties",
                                             "patternProperties",
                                             "additionalProperties",
                                             "propertyNames",
                                             "required",
                                             "minProperties",
                                             "maxProperties",
                                             "dependentRequired",
                                             "dependentSchemas",
                                             "prefixItems",
                                             "items",
                                             "contains",
                                             "minContains",
                                             "maxContains",
                                             "minItems",
                                             "maxItems",
                                             "uniqueItems",
                                             "minLength",
                                             "maxLength",
                                             "pattern",
                                             "minimum",
                                             "maximum",
                                             "exclusiveMinimum",
                                             "exclusiveMaximum",
                                             "multipleOf",
                                             "allOf",
                                             "anyOf",
                                             "oneOf",
                                             "not",
                                             "if",
                                             "then",
                                             "else",
                                             "format",
                                             "contentEncoding",
                                             "contentMediaType",
                                             "contentSchema",
                                             "title",
                                             "description",
                                             "default",
                                             "examples",
                                             "deprecated",
                                             "readOnly",
                                             "writeOnly"};
  // The values suit some keywords and break others: "string" is a type name while "x" is not, and
  // ["a","a"] is a list with a duplicate. With "$ref", "#" makes the root refer to itself, which
  // lands in the unresolvable branch. 26 values for 51 keywords make 1326 schemas.
  const std::vector<std::string> values = {"-1",
                                           "0",
                                           "1",
                                           "1.5",
                                           "2.0",
                                           "1e400",
                                           R"("x")",
                                           R"("")",
                                           R"("string")",
                                           R"("#")",
                                           "null",
                                           "true",
                                           "false",
                                           "[]",
                                           R"(["a"])",
                                           R"(["a","a"])",
                                           R"(["string","null"])",
                                           "[1]",
                                           "[{}]",
                                           "[true,{\"type\":\"string\"}]",
                                           "{}",
                                           R"({"a":1})",
                                           R"({"a":{}})",
                                           R"({"a":["b"]})",
                                           R"({"type":"string"})",
                                           R"({"^a":{"minimum":2}})"};
  // Already a complete array with its brackets, unlike the list in GeneratedCorpus, which gets
  // them when a group is added. It has null, numbers, strings, arrays and objects, so a keyword
  // meets both types it applies to and types it ignores.
  const std::string tests =
      R"([{"data":null},{"data":1},{"data":1.5},{"data":"a"},{"data":"abc"},{"data":[1]},{"data":[1,1]},)"
      R"({"data":{"a":1}},{"data":{"a":"b","b":2}}])";
  std::string out = "[";
  for (const auto& k : keywords) {
    for (const auto& v : values) {
      if (out.size() > 1) out += ",\n";
      std::string schema = "{\"" + k + "\":" + v + "}";
      // The "matrix" mark turns off the checks against the corpus's own expectations, since nobody
      // has stated which of these schemas should compile. The oracle decides.
      out += "{\"description\":" + Dump(Value::String(schema)) +
             ",\"matrix\":true,\"schema\":" + schema + ",\"tests\":" + tests + "}";
    }
  }
  out += "]";
  return out;
}

TEST(PayloadSchemaOracle, AgreesWithTheIndependentValidatorOnTheCorpus) {
  // A machine without the Python module skips the test, so a skipped run says nothing about
  // agreement.
  if (!OracleAvailable())
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps.sh)";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(TestdataDir() + "/oracle")) {
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  }
  // Directory iteration has no fixed order; sorting makes the traces come in the same order on
  // each run.
  std::sort(files.begin(), files.end());
  // With no corpus files the generated ones alone could still pass, hiding a wrong path.
  ASSERT_FALSE(files.empty());
  // Must live until the loop below has ended, because the child process opens the generated files
  // by path.
  base::testing::TempDir dir;
  files.push_back(dir.Write("generated.json", GeneratedCorpus()));
  files.push_back(dir.Write("matrix.json", KeywordValueMatrix()));

  Tally tally;
  // A file that fails early does not stop the rest, so one run shows the disagreements of every
  // file it could read.
  for (const std::string& f : files) CompareFile(f, tally);
  std::cout << "oracle: " << tally.groups << " schemas, " << tally.pairs
            << " schema/instance pairs, " << tally.refused_malformed
            << " refused as malformed by both, " << tally.refused_unsupported
            << " refused as unsupported, " << tally.refused_unresolvable
            << " refused as unresolvable (the oracle cannot validate with them either), "
            << tally.disagreements << " disagreements\n";
  EXPECT_EQ(tally.disagreements, 0);
  // Guards against an empty success: if nearly every schema were refused, there would be few pairs
  // and so nothing to disagree about.
  EXPECT_GT(tally.pairs, 1000);
}

}  // namespace
}  // namespace velmora::jsonschema
