/*
 * Feeds sample provider errors to the refusal check and compares the answers with the expected
 * ones. The table mixes refusals in varying case and quoting with near misses that share only some
 * of their words, and a last check covers the overload that takes an error object.
 */
#include "runtime/toolretry/toolretry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::toolretry {
namespace {

TEST(ToolRetry, RecognisesRefusalsOfToolDefinitions) {
  struct Case {
    std::string text;
    bool want;
  };
  // Among the near misses, "tools failed to run" names tools without a refusal and "does not
  // support streaming" refuses something else, so neither may count.
  const std::vector<Case> cases = {
      {"openai: 400 Bad Request: {\"error\":{\"message\":\"Unrecognized request argument supplied: "
       "tools\"}}",
       true},
      {"model llama2 does not support tools (status=400, retryable=false)", true},
      {"This model DOES NOT SUPPORT TOOL USE", true},
      {"the model doesn't support function calling", true},  // the quote goes first
      {"'tools' is not supported with this model", true},
      {"Unknown parameter: 'tools'.", true},
      {"unsupported parameter: `tools`", true},
      {"invalid parameter: tools is not supported", true},
      {"Tool calling is not supported for this endpoint", true},
      {"endpoint does not support tool calling", true},
      {"can not support tool use here", true},
      {"unknown field: \"tools\"", true},
      {"Unrecognized field: tools", true},
      {"1 validation error: tools: Extra inputs are not permitted", true},
      {"{\"type\":\"extra_forbidden\",\"loc\":[\"body\",\"tools\"]}", true},
      {"Extra inputs are not permitted", false},  // no "tools" anywhere
      {"extra_forbidden: temperature", false},
      {"429 Too Many Requests", false},
      {"tools failed to run", false},
      {"does not support streaming", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isToolsUnsupportedError(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(isToolsUnsupportedError(base::Error::New("x does not support tools")));
}

}  // namespace
}  // namespace velmora::toolretry
