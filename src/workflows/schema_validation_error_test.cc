// The ValidationError built from a failure tree, and its fallback detail for
// a tree that yields none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflows/artifact_schema.h"
#include "workflows/artifact_type.h"

namespace velmora::workflows {
namespace {

jsonschema::Value J(std::string_view text) {
  auto v = jsonschema::Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : jsonschema::Value();
}

// The real validator never reaches the fallback: every failing tree has a
// leaf and every leaf maps to a detail. So what ValidateArtifactDataDetailed
// returns is exactly the leaf details, for any failing payload, and never the
// fallback row.
TEST(SchemaValidationError, RealFailuresGiveLeafDetailsNeverTheFallback) {
  auto c = compileArtifactJSONSchema(J(R"({"type":"object","properties":{
      "n":{"type":"integer","minimum":1,"required":true},
      "kind":{"type":"string","enum":["a","b"]},
      "one":{"oneOf":[{"type":"string"},{"type":"string","minLength":2}]},
      "none":{"anyOf":[{"type":"integer"},{"type":"boolean"}]},
      "keys":{"type":"object","propertyNames":{"pattern":"^k"},"additionalProperties":true},
      "deep":{"type":"array","items":{"type":"array","items":{"not":{}}}}}})"));
  ASSERT_TRUE(c) << c.error().message();
  ArtifactSchema type{.id = "t", .schema = c->schema, .validator = c->validator};
  const char* payloads[] = {
      R"({})",
      R"({"n":0,"target_scope":"workspace"})",
      R"({"n":1,"kind":"c","target_scope":"workspace","x":1})",
      R"({"n":1,"one":"abc","target_scope":"workspace"})",
      R"({"n":1,"none":"s","target_scope":"workspace"})",
      R"({"n":1,"keys":{"zz":1},"target_scope":"workspace"})",
      R"({"n":1,"deep":[[1]],"target_scope":"workspace_project"})",
  };
  for (const char* p : payloads) {
    SCOPED_TRACE(p);
    auto decoded = decodeJSONObject(p);
    ASSERT_TRUE(decoded);
    jsonschema::Failure f = c->validator.Validate(decoded->object);
    ASSERT_FALSE(f.ok());
    ValidationError built = buildSchemaValidationError(f, decoded->normalized);
    size_t leaf_details = 0;
    for (const jsonschema::Failure* leaf : f.Leaves()) {
      leaf_details += mapSchemaValidationLeaf(*leaf).size();
    }
    EXPECT_GT(leaf_details, 0u);
    EXPECT_EQ(built.details.size(), leaf_details);
    for (const ValidationDetail& d : built.details) {
      EXPECT_NE(d.expected, "payload matching artifact schema") << d.path;
    }
    auto st = ValidateArtifactDataDetailed(p, type);
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().validation(), nullptr);
    EXPECT_EQ(*st.error().validation(), built);
  }
}

TEST(SchemaValidationError, FallbackDetailForATreeWithoutLeaves) {
  // A root that failed but carries no causes: nothing for the leaf mapping.
  jsonschema::Failure root{.message = "payload does not match"};
  ValidationError v = buildSchemaValidationError(root, R"({"a":1})");
  EXPECT_EQ(v.message, "artifact data failed schema validation");
  ASSERT_EQ(v.details.size(), 1u);
  EXPECT_EQ(v.details[0], (ValidationDetail{.path = "data",
                                            .rule = "schema_validation_failed",
                                            .expected = "payload matching artifact schema",
                                            .received = R"({"a":1})",
                                            .guidance = "payload does not match"}));
  EXPECT_EQ(v.Text(),
            R"(artifact data failed schema validation: data: schema validation failed ({"a":1}))");

  // A tree with leaves does not fall back, even when the root has a message.
  jsonschema::Failure with_leaf{.message = "root",
                                .causes = {{.keyword = "minimum", .message = "too small"}}};
  ValidationError w = buildSchemaValidationError(with_leaf, "{}");
  ASSERT_EQ(w.details.size(), 1u);
  EXPECT_EQ(w.details[0].expected, "value matching artifact schema");
  EXPECT_EQ(w.details[0].guidance, "too small");
}

}  // namespace
}  // namespace velmora::workflows
