// The built-in definitions against their golden text, and registration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {
namespace {

// These tests fix what a model sees of the built-in tools and how registration and bad arguments
// behave. The definitions are rendered to text and compared with a golden file, while a freshly
// filled registry supplies the kinds. The other tests register subsets, provoke a name clash and
// send malformed arguments through Execute. With VELMORA_UPDATE_GOLDEN set, the text just produced
// is written first and then read back, so that comparison passes.
std::string Golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VELMORA_SOURCE_DIR) + "/src/mcp/tools/testdata/" + name;
  if (std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BuiltinToolsDefinitions, ThirteenInOrderMatchTheGoldenText) {
  // The order matters, because the golden text is joined in this sequence; moving an entry changes
  // the expected file.
  std::vector<llm::Tool> defs = {ReadFileDef(),      WriteFileDef(),       EditFileDef(),
                                 ListFilesDef(),     SearchFilesDef(),     ExecuteCommandDef(),
                                 HumanApprovalDef(), OptionsSelectorDef(), FetchURLDef(),
                                 WebSearchDef(),     WriteSpecDef(),       ReadSpecDef(),
                                 UpdateStatusDef()};
  auto reg = mcp::NewToolRegistry();
  ASSERT_TRUE(RegisterAllTools(*reg, NewToolsContext("/tmp")).has_value());
  std::string got;
  for (const llm::Tool& d : defs) {
    // The kind is looked up in the registry by the definition's name, so a definition that was
    // never registered stops the test here.
    auto kind = reg->GetKind(d.name);
    ASSERT_TRUE(kind.second) << d.name;
    // These fields are not part of the rendered text, so a value in one of them would go unnoticed
    // by the golden comparison.
    EXPECT_TRUE(d.title.empty() && d.output_schema.empty() && d.annotations.empty());
    // Parsing puts the schema into the output as nested JSON rather than an escaped string, and
    // the ordered form keeps its keys in their written order.
    auto schema = base::ParseOrderedJSON(d.input_schema.text);
    ASSERT_TRUE(schema.has_value()) << d.name;
    nlohmann::ordered_json line = {{"name", d.name},
                                   {"kind", kind.first},
                                   {"description", d.description},
                                   {"input_schema", *schema}};
    got += base::DumpJSONIndent(line, 2) + "\n";
  }
  EXPECT_EQ(got, Golden("definitions.golden", got));
  // The loop proves that the listed names are registered; the count also catches a registered tool
  // that has no entry in defs.
  EXPECT_EQ(reg->List().size(), 13u);
}

TEST(BuiltinToolsDefinitions, RegistrationSetsAndRefusals) {
  auto reg = mcp::NewToolRegistry();
  PathValidator v = NewPathValidator("/tmp");
  ASSERT_TRUE(RegisterFileTools(*reg, v).has_value());
  ASSERT_TRUE(RegisterCommandTool(*reg, v).has_value());
  EXPECT_EQ(reg->List().size(), 6u);
  const std::pair<const char*, const char*> kinds[] = {
      {"read_file", "read"},  {"write_file", "edit"},     {"edit_file", "edit"},
      {"list_files", "read"}, {"search_files", "search"}, {"execute_command", "execute"}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(reg->GetKind(name).first, kind);

  // A name taken beforehand must make the whole registration fail, and the registry must still
  // hold just that one tool afterwards.
  auto taken = mcp::NewToolRegistry();
  ASSERT_TRUE(taken
                  ->Register(llm::Tool{.name = "read_file"}, "read",
                             [](const base::Context&, std::string_view) {
                               return base::Result<mcp::ToolResult>(mcp::NewTextResult("mine"));
                             })
                  .has_value());
  auto st = RegisterAllTools(*taken, NewToolsContext("/tmp"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "tool already registered");
  EXPECT_EQ(taken->List().size(), 1u);
}

TEST(BuiltinToolsDefinitions, UndecodableArgumentsAreInvalidInput) {
  auto reg = mcp::NewToolRegistry();
  ASSERT_TRUE(RegisterAllTools(*reg, NewToolsContext("/tmp")).has_value());
  const char* names[] = {"read_file",    "write_file",      "edit_file",      "list_files",
                         "search_files", "execute_command", "human_approval", "options_selector",
                         "fetch_url",    "web_search",      "write_spec",     "read_spec",
                         "update_status"};
  for (const char* name : names) {
    // Three ways to be undecodable: broken JSON, valid JSON that is not an object, and an object
    // with numbers where the tools expect strings.
    for (const char* args : {"{", "[1]",
                             "{\"path\":3,\"command\":3,\"action\":3,\"title\":3,"
                             "\"url\":3,\"query\":3,\"spec_id\":3,\"pattern\":3}"}) {
      auto r = reg->Execute(base::Context::Background(), name, args);
      // Bad input comes back as a successful Result whose is_error flag is set, not as a failed
      // Result.
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->is_error) << name << " " << args;
      EXPECT_TRUE(r->content.at(0).text.starts_with("invalid input: "))
          << name << " " << args << ": " << r->content.at(0).text;
    }
  }
}

}  // namespace
}  // namespace velmora::tools
