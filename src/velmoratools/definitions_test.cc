// The thread tool definitions against their golden text.
#include "velmoratools/definitions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"

namespace velmora::velmoratools {
namespace {

// Joins all definitions into one text and compares it whole, so a changed word, key order or tool
// order fails the test.
TEST(ThreadToolDefinitions, EightInOrderMatchTheGoldenText) {
  std::string got;
  for (const llm::Tool& t : AllVelmoraToolDefs()) {
    // Schemas are parsed back into ordered JSON so that they print as indented, nested objects
    // with their key order kept, not as one escaped string.
    nlohmann::ordered_json line = {{"name", t.name},
                                   {"title", t.title},
                                   {"description", t.description},
                                   {"input_schema", *base::ParseOrderedJSON(t.input_schema.text)},
                                   {"output_schema", *base::ParseOrderedJSON(t.output_schema.text)},
                                   {"annotations", *base::ParseOrderedJSON(t.annotations.text)}};
    got += base::DumpJSONIndent(line, 2) + "\n";
  }
  const std::string path =
      std::string(VELMORA_SOURCE_DIR) + "/src/velmoratools/testdata/thread_tools.golden";
  // Setting the variable to any value rewrites the golden file before it is read, so that run
  // compares the text with itself. The temporary stream closes at the end of the statement, which
  // flushes it in time.
  if (std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
  // A fresh list on every call: changing one never reaches the next.
  auto first = AllVelmoraToolDefs();
  first[0].name = "changed";
  EXPECT_EQ(AllVelmoraToolDefs()[0].name, "set_thread_title");
}

}  // namespace
}  // namespace velmora::velmoratools
