#include "api/serving/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace velmora::api {
namespace {

// Text written member by member must be the bytes DumpJSON writes for the
// same object, hostile strings included: clients cannot tell the two apart.
TEST(JSONObjectTextTest, WritesWhatDumpJSONWrites) {
  const std::string hostile[] = {
      "plain",
      "</script><script>alert(1)</script>&amp;",
      "quote \" backslash \\ newline \n tab \t nul " + std::string(1, '\0') + " bell \x07",
      "not utf-8: \xff\xfe and cut \xe2\x82",
      "line sep \xe2\x80\xa8 para sep \xe2\x80\xa9 snowman \xe2\x98\x83",
      "",
  };
  for (const std::string& v : hostile) {
    JSONObjectText inner;
    inner.Int("n", -9007199254740993).Bool("t", true).Bool("f", false);
    JSONObjectText o;
    o.String("s", v).String(v, "key from outside").Raw("inner", inner.Take());
    nlohmann::ordered_json want = nlohmann::ordered_json::object();
    want["s"] = v;
    want[v] = "key from outside";
    want["inner"] = {{"n", -9007199254740993}, {"t", true}, {"f", false}};
    EXPECT_EQ(o.Take(), base::DumpJSON(want)) << v;
  }
  JSONObjectText empty;
  EXPECT_EQ(empty.Take(), "{}");
  EXPECT_EQ(empty.Int("again", 1).Take(), "{\"again\":1}");  // reusable after Take
}

}  // namespace
}  // namespace velmora::api
