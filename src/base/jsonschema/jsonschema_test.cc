/*
 * Checks the schema compiler and validator together with the JSON reader and the exact decimals
 * beneath them. Schemas and instances are written as JSON text, turned into values by J, compiled
 * by MustCompile and judged by the leaves of the failure tree that Validate returns. Table-driven
 * tests cover the keywords, the refused schemas and the number arithmetic, while separate tests
 * cover locations, nesting limits, running time, threads and references. The tests share no state,
 * so they can run in any order.
 */
#include "base/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonschema/decimal.h"
#include "base/jsonschema/value.h"
#include "base/testing.h"

namespace velmora::jsonschema {
namespace {

// ASSERT macros need a function returning void, so bad text is recorded with EXPECT and a default
// Value is returned. The calling test goes on, but is already marked as failed.
Value J(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : Value();
}

// Validator has no public constructor, so the fallback after a failed compile is the schema
// `true`, which accepts every instance. The EXPECT has failed the test by then; the fallback only
// lets the caller finish.
Validator MustCompile(std::string_view schema) {
  auto v = Compile(J(schema));
  EXPECT_TRUE(v.has_value()) << schema << ": " << (v ? "" : v.error().message());
  if (!v) return *Compile(Value::Bool(true));
  return std::move(*v);
}

// Copies the keywords out, so the result does not depend on `f`, whereas the pointers from Leaves
// are of use only while the tree exists.
std::vector<std::string> LeafKeywords(const Failure& f) {
  std::vector<std::string> out;
  for (const Failure* l : f.Leaves()) out.push_back(l->keyword);
  return out;
}

// One case per supported keyword: a passing and a failing instance, and the
// keyword the failing one is reported under.
TEST(JSONSchema2020, EverySupportedKeywordPassesAndFails) {
  // `leaf` is compared with the first leaf alone, so a row whose failure has several leaves names
  // the one that comes first.
  struct Case {
    const char* schema;
    const char* pass;
    const char* fail;
    const char* leaf;
  };
  // Several rows need exact decimals: 0.09999999999999999999 reads as the same double as 0.1,
  // 1e-400 underflows to 0 as a double, and 9007199254740993 is 2^53 + 1. The length rows need
  // code points: the failing "minLength" string is one code point in four bytes, so counting bytes
  // would let it pass. In the "oneOf" row 3 matches both branches, so no branch has failures to
  // offer and the node itself is the leaf.
  const Case cases[] = {
      {R"({"type":"integer"})", "1.0", "1.5", "type"},
      {R"({"type":["string","null"]})", "null", "true", "type"},
      {R"({"enum":["a",1.50]})", "1.5", "\"b\"", "enum"},
      {R"({"const":{"a":[1]}})", R"({"a":[1.0]})", R"({"a":[true]})", "const"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":"x"})", R"({"a":1})", "type"},
      {R"({"patternProperties":{"^x":{"type":"string"}}})", R"({"xa":"s","b":1})", R"({"xa":1})",
       "type"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1})", R"({"b":1})",
       "additionalProperties"},
      {R"({"additionalProperties":{"type":"null"}})", R"({"a":null})", R"({"a":0})", "type"},
      {R"({"propertyNames":{"maxLength":2}})", R"({"ab":1})", R"({"abc":1})", "maxLength"},
      {R"({"required":["a"]})", R"({"a":null})", R"({})", "required"},
      {R"({"minProperties":1})", R"({"a":1})", R"({})", "minProperties"},
      {R"({"maxProperties":1})", R"({"a":1})", R"({"a":1,"b":2})", "maxProperties"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":1})", R"({"a":1})",
       "dependentRequired"},
      {R"({"dependentSchemas":{"a":{"required":["c"]}}})", R"({"c":1,"a":1})", R"({"a":1})",
       "required"},
      {R"({"items":{"type":"string"}})", R"(["a"])", R"(["a",1])", "type"},
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a"])", R"(["a",1])", "false"},
      {R"({"contains":{"type":"string"}})", R"([1,"a"])", R"([1])", "contains"},
      {R"({"contains":{"type":"string"},"minContains":2})", R"(["a","b"])", R"(["a"])",
       "minContains"},
      {R"({"contains":{"type":"string"},"maxContains":1})", R"(["a",1])", R"(["a","b"])",
       "maxContains"},
      {R"({"minItems":1})", "[1]", "[]", "minItems"},
      {R"({"maxItems":1})", "[1]", "[1,2]", "maxItems"},
      {R"({"uniqueItems":true})", "[1,2]", "[1,1.0]", "uniqueItems"},
      {R"({"minLength":2})", "\"\xc3\xa9\xc3\xa9\"", "\"\xf0\x9f\x98\x80\"", "minLength"},
      {R"({"maxLength":1})", "\"\xf0\x9f\x98\x80\"", "\"ab\"", "maxLength"},
      {R"({"pattern":"b+"})", "\"abc\"", "\"ac\"", "pattern"},
      {R"({"minimum":0.1})", "0.10", "0.09999999999999999999", "minimum"},
      {R"({"maximum":9007199254740993})", "9007199254740993", "9007199254740994", "maximum"},
      {R"({"exclusiveMinimum":0})", "1e-400", "0.0", "exclusiveMinimum"},
      {R"({"exclusiveMaximum":1})", "0.99", "1.0", "exclusiveMaximum"},
      {R"({"multipleOf":0.1})", "0.3", "0.35", "multipleOf"},
      {R"({"allOf":[{"minimum":1},{"maximum":2}]})", "1.5", "3", "maximum"},
      {R"({"anyOf":[{"type":"string"},{"minimum":2}]})", "3", "1", "type"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1", "3", "oneOf"},
      {R"({"not":{"type":"string"}})", "1", "\"a\"", "not"},
      {R"({"if":{"required":["a"]},"then":{"required":["b"]},"else":{"maxProperties":0}})",
       R"({"a":1,"b":2})", R"({"a":1})", "required"},
      {R"({"$defs":{"p":{"minimum":1}},"$ref":"#/$defs/p"})", "1", "0", "minimum"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})", "{}", "[]",
       "type"},
      {R"({"format":"date-time","title":"t","description":"d","default":1,"examples":[1],"deprecated":true,
           "readOnly":false,"writeOnly":false,"contentEncoding":"base64","contentMediaType":"text/plain",
           "contentSchema":{"type":"object"},"type":"string"})",
       "\"not a date\"", "1", "type"},
      {"false", nullptr, "1", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Validator v = MustCompile(c.schema);
    // The schema `false` accepts nothing, so its row has a null `pass` and goes straight to the
    // failing instance.
    if (c.pass) {
      Failure ok = v.Validate(J(c.pass));
      EXPECT_TRUE(ok.ok()) << c.pass << "\n" << ok.DebugString();
    }
    Failure bad = v.Validate(J(c.fail));
    EXPECT_FALSE(bad.ok()) << c.fail;
    auto leaves = bad.Leaves();
    // front() on an empty vector is undefined, so this check has to stop the test before the next
    // line.
    ASSERT_FALSE(leaves.empty());
    // In the "anyOf" row the instance 1 fails both branches, giving the leaves "type" and
    // "minimum"; the first one is what the row names.
    EXPECT_EQ(leaves.front()->keyword, c.leaf) << bad.DebugString();
  }
}

// Each schema must fail to compile, and the error must contain the position and wording given in
// its row.
TEST(JSONSchema2020, MalformedAndUnsupportedSchemasAreRefused) {
  struct Case {
    const char* schema;
    const char* error;
  };
  // A malformed value is reported at the keyword ("#/minItems"), an unsupported keyword at the
  // schema that holds it ("#/$defs/x", with the keyword in the text). The "$anchor" row also shows
  // that a definition no "$ref" uses is still checked. The look-ahead pattern needs the R"j(
  // delimiter because its text contains )" and would end a plain raw string.
  const Case cases[] = {
      {R"({"properties":{"a":{"required":true}}})",
       "#/properties/a/required: must be an array of unique strings"},
      {R"({"type":"text"})", "#/type: unknown type \"text\""},
      {R"({"type":[]})", "#/type: must be a type name"},
      {R"({"minItems":-1})", "#/minItems: must be a non-negative integer"},
      {R"({"maxLength":1.5})", "#/maxLength: must be a non-negative integer"},
      {R"({"properties":{"a":"string"}})", "#/properties/a: must be a schema"},
      {R"({"items":[{}]})", "#/items: must be a schema"},
      {R"({"allOf":[]})", "#/allOf: must be a non-empty array of schemas"},
      {R"({"required":["a","a"]})", "#/required: must be an array of unique strings"},
      {R"({"dependentRequired":{"a":"b"}})",
       "#/dependentRequired/a: must be an array of unique strings"},
      {R"({"multipleOf":0})", "#/multipleOf: must be a number greater than 0"},
      {R"({"minimum":"1"})", "#/minimum: must be a number"},
      {R"({"uniqueItems":"yes"})", "#/uniqueItems: must be a boolean"},
      {R"j({"pattern":"(?=a)"})j", "#/pattern: pattern \"(?=a)\" does not compile"},
      {R"j({"patternProperties":{"(":{}}})j",
       "#/patternProperties: pattern \"(\" does not compile"},
      {R"({"$ref":"#/$defs/missing"})", "#/$ref: reference \"#/$defs/missing\" does not resolve"},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
       "refers to itself"},
      {"12", "#: must be a schema (an object or a boolean)"},
      {R"({"unevaluatedProperties":false})", "#: unsupported keyword \"unevaluatedProperties\""},
      {R"({"unevaluatedItems":false})", "#: unsupported keyword \"unevaluatedItems\""},
      {R"({"$defs":{"x":{"$anchor":"x"}}})", "#/$defs/x: unsupported keyword \"$anchor\""},
      {R"({"$dynamicRef":"#m"})", "#: unsupported keyword \"$dynamicRef\""},
      {R"({"$dynamicAnchor":"m"})", "#: unsupported keyword \"$dynamicAnchor\""},
      {R"({"$vocabulary":{}})", "#: unsupported keyword \"$vocabulary\""},
      {R"({"items":{"$id":"https://example.com/a"}})", "#/items: unsupported keyword \"$id\""},
      {R"({"$ref":"https://example.com/a.json"})", "#: unsupported keyword \"$ref\": reference"},
      {R"({"$ref":"#anchor"})", "#: unsupported keyword \"$ref\""},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
       "#: unsupported keyword \"$schema\""},
  };
  for (const Case& c : cases) {
    auto v = Compile(J(c.schema));
    // Fatal, because the next line reads error(), which exists only when compiling failed.
    ASSERT_FALSE(v.has_value()) << c.schema;
    // Looks for the text anywhere in the message, since some messages go on after it, such as a
    // pattern error with its reason. The row for the reference cycle relies on this too: it names
    // no position.
    EXPECT_NE(v.error().message().find(c.error), std::string::npos) << c.schema << "\n"
                                                                    << v.error().message();
  }
}

TEST(JSONSchema2020, FailureTreeCarriesKindsLocationsAndNames) {
  // The "if" needs its own "required": "properties" says nothing about absent members, so without
  // it an object lacking "kind" would satisfy the "if" and be held to "then". "kind" is not listed
  // in the outer "properties", so the outer "additionalProperties" refuses it even though the "if"
  // names it.
  Validator v = MustCompile(R"({
    "type": "object",
    "required": ["zeta", "alpha", "mid"],
    "properties": {"zeta": {}, "alpha": {}, "mid": {}, "x_extra": {},
                   "list": {"items": {"properties": {"n": {"enum": [1, 2]}}, "additionalProperties": false}}},
    "additionalProperties": false,
    "allOf": [{"if": {"properties": {"kind": {"const": "x"}}, "required": ["kind"]}, "then": {"required": ["x_extra"]}}]
  })");
  // Expected failures, in order: "zeta" and "alpha" are missing; in the second list item n is 3
  // and "p" and "q" are extra; "a", "b" and "kind" are extra at the top; and "kind" being "x"
  // selects the "then", which misses "x_extra".
  Failure f =
      v.Validate(J(R"({"mid":1,"list":[{"n":1},{"n":3,"q":1,"p":2}],"kind":"x","b":1,"a":2})"));
  ASSERT_FALSE(f.ok());
  auto leaves = f.Leaves();
  // Fatal, because the checks below index the leaves up to 4.
  ASSERT_EQ(leaves.size(), 5u) << f.DebugString();

  // "required" lists the missing names in the schema's order.
  EXPECT_EQ(leaves[0]->keyword, "required");
  EXPECT_EQ(leaves[0]->property_names, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(leaves[0]->message, "missing properties 'zeta', 'alpha'");
  EXPECT_TRUE(leaves[0]->instance_location.empty());
  // Nested failures carry their location as segments.
  EXPECT_EQ(leaves[1]->keyword, "enum");
  // The array index is a text segment like the member names, so "1" here is the second item of
  // "list".
  EXPECT_EQ(leaves[1]->instance_location, (std::vector<std::string>{"list", "1", "n"}));
  EXPECT_EQ(leaves[1]->keyword_location, "/properties/list/items/properties/n/enum");
  EXPECT_EQ(leaves[2]->keyword, "additionalProperties");
  // The text has "q" before "p". The names come out sorted because the reader sorts members, and
  // the failure follows the parsed instance.
  EXPECT_EQ(leaves[2]->property_names, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(leaves[2]->instance_location, (std::vector<std::string>{"list", "1"}));
  EXPECT_EQ(leaves[3]->keyword, "additionalProperties");
  EXPECT_EQ(leaves[3]->property_names, (std::vector<std::string>{"a", "b", "kind"}));
  // The apostrophes are part of the contract, since readers may pick the names out of the message.
  EXPECT_EQ(leaves[3]->message, "additional properties 'a', 'b', 'kind' not allowed");
  EXPECT_TRUE(leaves[3]->instance_location.empty());
  // The failed "then" keeps its leaves; the "if" it came from reports none.
  EXPECT_EQ(leaves[4]->keyword, "required");
  EXPECT_EQ(leaves[4]->property_names, (std::vector<std::string>{"x_extra"}));

  // A failing "if" contributes nothing and selects no "then".
  Failure g = v.Validate(J(R"({"zeta":1,"alpha":1,"mid":1})"));
  // Without "kind" the "if" fails, so "x_extra" is not asked for, and the three required names are
  // all there.
  EXPECT_TRUE(g.ok()) << g.DebugString();

  // anyOf keeps every branch's failures under one node.
  Validator any = MustCompile(R"({"anyOf":[{"type":"string"},{"required":["a"]}]})");
  Failure h = any.Validate(J("{}"));
  ASSERT_EQ(h.causes.size(), 1u);
  EXPECT_EQ(h.causes[0].keyword, "anyOf");
  // An empty object is not a string and has no "a", so both branches fail and their leaves follow
  // in branch order.
  EXPECT_EQ(LeafKeywords(h), (std::vector<std::string>{"type", "required"}));
}

// Takes Decimal directly, without a schema, so a wrong comparison or division shows up apart from
// the keywords built on it.
TEST(JSONSchema2020, NumbersAreExactDecimals) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    bool multiple;  // a is a multiple of b
  };
  // The large exponents follow from factors: 1e1000 has no prime factors but 2 and 5, so 7 does
  // not divide it, while 1024 is 2^10 and does. 5e999 / 2e-3 is 2.5e1002, an integer.
  // 24691357802469135780246 is exactly twice 12345678901234567890123, and the last row is one more
  // than that.
  const Case cases[] = {
      {"0.3", "0.1", 1, true},
      {"1.0", "1", 0, true},
      {"10e-1", "1", 0, true},
      {"-0", "0", 0, true},
      {"1.50", "0.5", 1, true},
      {"9007199254740993", "9007199254740992", 1, false},
      {"-1.5", "-1.25", -1, false},
      {"-2", "1", -1, true},
      {"1e-400", "0", 1, false},
      {"7e1000", "7", 1, true},
      {"1e1000", "7", 1, false},
      {"1e1000", "1024", 1, true},
      {"5e999", "2e-3", 1, true},
      {"0.003", "0.0001", 1, true},
      {"0.1", "0.3", -1, false},
      {"24691357802469135780246", "12345678901234567890123", 1, true},
      {"24691357802469135780247", "12345678901234567890123", 1, false},
  };
  for (const Case& c : cases) {
    auto a = Decimal::FromLexeme(c.a), b = Decimal::FromLexeme(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int cmp = Compare(*a, *b);
    // Reduces the result to -1, 0 or 1, so that the test depends on the sign Compare returns and
    // not on its size.
    EXPECT_EQ(cmp < 0 ? -1 : (cmp > 0 ? 1 : 0), c.cmp) << c.a << " vs " << c.b;
    // A zero divisor is not passed to IsMultipleOf, so `multiple` goes unread in the rows where
    // `b` is 0.
    if (!b->is_zero()) {
      EXPECT_EQ(IsMultipleOf(*a, *b), c.multiple) << c.a << " / " << c.b;
    }
  }
  // Being an integer depends on the value and not on the spelling: 1.5e1 is 15, while 1.25e1 is
  // 12.5.
  EXPECT_TRUE(Decimal::FromLexeme("1.0")->is_integer());
  EXPECT_TRUE(Decimal::FromLexeme("1.5e1")->is_integer());
  EXPECT_FALSE(Decimal::FromLexeme("1.25e1")->is_integer());
  // None of these is a JSON number: the grammar allows no leading zero or plus sign and wants
  // digits on both sides of the point and after the exponent mark. The last one ends in a space,
  // which is not part of a lexeme.
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "1e+", "0x10", "1 "}) {
    EXPECT_FALSE(Decimal::FromLexeme(bad)) << bad;
  }
}

TEST(JSONSchema2020, ValuesKeepLexemesAndSortMembers) {
  auto v = Parse(R"( {"b":1.50,"a":[12345678901234567890123,-0.0e5],"b":"last","<&>":"\u2028x"} )");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The last duplicate wins, members sort by bytes, numbers stay as written.
  EXPECT_EQ(Dump(*v),
            R"({"\u003c\u0026\u003e":"\u2028x","a":[12345678901234567890123,-0.0e5],"b":"last"})");
  ASSERT_NE(v->Find("a"), nullptr);
  EXPECT_EQ(v->Find("a")->array()[0].text(), "12345678901234567890123");
  // Equality goes by numeric value, although the two arrays would be dumped with different text.
  EXPECT_EQ(*Parse("[1.0]"), *Parse("[1]"));
  // Numbers past the range of double keep their text too, in place.
  EXPECT_EQ(Dump(*Parse(R"({"a":[1e400,"1e400",-2.5E+999,-0,7,"\"-0",-0.0],"b":1e-400})")),
            R"({"a":[1e400,"1e400",-2.5E+999,-0,7,"\"-0",-0.0],"b":1e-400})");
  EXPECT_FALSE(*Parse("[true]") == *Parse("[1]"));

  // The first value only, or exactly one value.
  auto first = ParseFirstValue(R"({"a":1.50} trailing garbage)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Dump(*first), R"({"a":1.50})");
  EXPECT_FALSE(Parse(R"({"a":1} x)").has_value());
  // Covers empty input, an unclosed object, a trailing comma, a member without a value, a byte
  // that is not UTF-8 and a cut-off literal. They must share one message prefix.
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "\"\xff\"", "nul"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
  EXPECT_FALSE(Parse("[" + std::string(2000, '1') + "]").has_value());  // number too long
  // Three numbers and the array around them are more than three values; below, `[1]` is three
  // bytes against a limit of two.
  EXPECT_FALSE(Parse("[1,2,3]", ParseLimits{.max_values = 3}).has_value());
  EXPECT_FALSE(Parse("[1]", ParseLimits{.max_bytes = 2}).has_value());

  Value built = Value::MakeObject({{"z", Value::Integer(1)}, {"a", Value::Null()}});
  built.Set("m", Value::String("x"));
  EXPECT_TRUE(built.Erase("z"));
  EXPECT_EQ(Dump(built), R"({"a":null,"m":"x"})");
  // Copies are deep: changing one leaves the other as it was.
  Value copy = built;
  // "a" holds null here, and Set turns it into an object. Had the copy shared its members with
  // `built`, the last dump would show the change.
  copy.Find("a")->Set("inner", Value::Bool(true));
  // Index 1 is "m", because members stay sorted by name and "a" comes first.
  copy.object()[1].value = Value::Number("1.50");
  EXPECT_EQ(Dump(copy), R"({"a":{"inner":true},"m":1.50})");
  EXPECT_EQ(Dump(built), R"({"a":null,"m":"x"})");
}

TEST(JSONSchema2020, HostileNestingIsRefusedPromptly) {
  // Runs the same check for arrays and for objects, whose nesting the reader must bound alike.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    deep += "1";
    for (int i = 0; i < 100000; ++i) deep += close;
    // The clock starts after the text is built, so the limit applies to the refusal alone.
    auto start = std::chrono::steady_clock::now();
    auto r = Parse(deep);
    ASSERT_FALSE(r.has_value());
    // Checks the kind of error, since the text would be malformed for no other reason than its
    // depth.
    EXPECT_TRUE(base::Is(r.error(), ErrTooDeep)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1) * base::testing::kSanitizerSlowdown);
  }
  // 128 levels are allowed, 129 are not.
  EXPECT_TRUE(Parse(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_FALSE(Parse(std::string(129, '[') + std::string(129, ']')).has_value());

  // Values built in code are not bounded by the reader: the compiler and the
  // validator bound themselves instead of exhausting the stack.
  Value schema = Value::Bool(true), instance = Value::Integer(1);
  // Wraps both values one level deeper per round. Moving matters: copies are deep, so copying
  // would redo the whole nest in each of the 3000 rounds.
  for (int i = 0; i < 3000; ++i) {
    Value s = Value::MakeObject(), a = Value::MakeArray();
    s.Set("items", std::move(schema));
    a.array().push_back(std::move(instance));
    schema = std::move(s);
    instance = std::move(a);
  }
  auto deep_schema = Compile(schema);
  ASSERT_FALSE(deep_schema.has_value());
  EXPECT_NE(deep_schema.error().message().find("nested too deeply"), std::string::npos);
  // A small schema that follows the instance down, one "items" step per array level. It compiles
  // because "items" moves into the instance between two visits of the root, so the reference is
  // not a loop in place.
  Validator recursive = MustCompile(R"({"items":{"$ref":"#"}})");
  // No keyword here can refuse an array or the integer at the bottom, so the failure can come from
  // the depth limit alone: 3000 levels against 512.
  EXPECT_FALSE(recursive.Validate(instance).ok());
}

TEST(JSONSchema2020, RunawayLookingPatternRunsLinear) {
  Validator v =
      MustCompile(R"({"pattern":"^(a+)+$","patternProperties":{"^(a|aa)+$":{"type":"string"}}})");
  // Both patterns can split a run of "a" in a huge number of ways. A backtracking matcher may try
  // them all before it gives up at the final "b".
  std::string s(100000, 'a');
  std::string text = "\"" + s + "b\"";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(v.Validate(J(text)).ok());
  EXPECT_TRUE(v.Validate(J("\"" + s + "\"")).ok());
  // "pattern" ignores objects, so this failure comes from "patternProperties": the long name
  // matches, and its value 1 is not a string.
  EXPECT_FALSE(v.Validate(J("{\"" + s + "\":1}")).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(1) * base::testing::kSanitizerSlowdown);
}

TEST(JSONSchema2020, CompiledValidatorIsSharedBetweenThreads) {
  Validator v =
      MustCompile(R"({"type":"object","required":["a"],"properties":{"a":{"multipleOf":0.01}}})");
  // A single type name and a list of names both come back as a list, in the schema's order.
  EXPECT_EQ(v.RootTypes(), (std::vector<std::string>{"object"}));
  EXPECT_EQ(MustCompile(R"({"type":["null","object"]})").RootTypes(),
            (std::vector<std::string>{"null", "object"}));
  EXPECT_TRUE(MustCompile("{}").RootTypes().empty());
  // 19.99 is 1999 times 0.01, while 19.999 is 1999.9 times 0.01 and must fail.
  Value good = J(R"({"a":19.99})"), bad = J(R"({"a":19.999})");
  std::vector<std::thread> threads;
  // One slot per thread, so the threads count without a lock and never write to the same element.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (!v.Validate(good).ok() || v.Validate(bad).ok()) ++wrong[t];
      }
    });
  }
  // The counters may be read only after every join; before that, a thread could still be writing
  // its slot.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(JSONSchema2020, ReferencesResolveInsideTheDocument) {
  CompileOptions opts{.resource_id = "mem://velmora/artifact-schema.json"};
  // "x" names the document by its resource id, and its %20 must be decoded to reach the key "a b".
  // "y" points at "x", which is itself a reference, so checking "y" follows two of them to reach
  // "const".
  auto v = Compile(J(R"({"$defs":{"a b":{"const":1}},"properties":{
      "x":{"$ref":"mem://velmora/artifact-schema.json#/$defs/a%20b"},
      "y":{"$ref":"#/properties/x"}}})"),
                   opts);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE(v->Validate(J(R"({"x":1,"y":1.0})")).ok());
  // 2 is refused by the "const" at the end of that chain, which shows that the references are
  // applied and not just accepted.
  EXPECT_FALSE(v->Validate(J(R"({"y":2})")).ok());
  // Without the resource id the same reference leaves the document.
  EXPECT_FALSE(Compile(J(R"({"$ref":"mem://velmora/artifact-schema.json#"})")).has_value());
}

}  // namespace
}  // namespace velmora::jsonschema
