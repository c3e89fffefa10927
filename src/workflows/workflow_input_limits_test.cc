/*
 * Feeds the JSON and YAML readers input that is too deep, too large or too long once expanded, and
 * checks the exact refusal message. Small helpers build the texts by repetition, and YAMLError
 * turns a parse into one comparable string. Where the cost of refusing matters, the call is also
 * timed against kPrompt. Cases just inside a limit are parsed as well, so that a limit set too
 * tight fails here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "workflows/artifact_schema.h"
#include "workflows/artifact_type.h"
#include "workflows/workflow_definition.h"
#include "workflows/yaml_value.h"

namespace velmora::workflows {
namespace {

using Clock = std::chrono::steady_clock;

// Gives an empty string when n is 0. The result is reserved in full first, since callers ask for
// up to 100000 repeats.
std::string RepeatText(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "k:" lines, each indented one space more than the one before.
std::string Staircase(std::string_view eol) {
  // Line i has i spaces, so 1000 lines make 1000 nested mappings. With "\n" that is 499500 spaces
  // plus 3000 other bytes, about half of the one mebibyte bound, so depth is what gets refused and
  // not size.
  std::string s;
  for (int i = 0; i < 1000; ++i) s += std::string(i, ' ') + "k:" + std::string(eol);
  return s;
}

// Success gives "<parsed>", so one string comparison covers both an unexpected parse and a wrong
// message.
std::string YAMLError(std::string_view text) {
  auto r = ParseYAML(text);
  return r ? "<parsed>" : r.error().message();
}

// Each hostile text is refused, and promptly: a refusal that first walks the
// whole expansion or recursion would take hours, far beyond this bound, which
// leaves room for a sanitizer build (counting to the node limit alone takes
// about a second there).
constexpr auto kPrompt = std::chrono::seconds(5);

// The time is compared after the parse returns, so a slow refusal is reported but not cut short.
// The name identifies the case in a failure, as the text itself may be 100000 characters or more.
void ExpectPromptRefusal(std::string_view text, const std::string& want, const char* name) {
  auto start = Clock::now();
  EXPECT_EQ(YAMLError(text), want) << name;
  EXPECT_LT(Clock::now() - start, kPrompt) << name;
}

TEST(WorkflowInputLimits, PayloadNestedTooDeep) {
  // The brackets balance and sit inside an object, so the depth of the array is the only thing to
  // refuse.
  std::string deep = "{\"a\":" + RepeatText("[", 100000) + RepeatText("]", 100000) + "}";
  auto start = Clock::now();
  auto r = decodeJSONObject(deep);
  EXPECT_LT(Clock::now() - start, kPrompt);
  ASSERT_FALSE(r);
  // The message is read through this pointer, so the test has to stop here if the error is not a
  // validation error.
  ASSERT_NE(r.error().validation(), nullptr);
  EXPECT_EQ(r.error().validation()->message, "artifact data is nested too deeply");
}

TEST(WorkflowInputLimits, DeepYAMLRefusedBeforeParsing) {
  const std::string too_deep = "yaml is nested deeper than 64 levels";
  // The cases named "behind" and "after" put something before the brackets that could mislead a
  // depth count. In "k: [a 'b, " the quote is inside plain text and opens nothing; taking it for
  // an opening quote would hide the 100000 brackets that follow.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"flow sequences", RepeatText("[", 100000) + RepeatText("]", 100000)},
      {"flow mappings", RepeatText("{a: ", 100000) + "1" + RepeatText("}", 100000)},
      {"block sequences on one line", RepeatText("- ", 100000) + "x\n"},
      {"complex keys", RepeatText("? ", 100000) + "x\n"},
      {"behind a value", "k: " + RepeatText("[", 100000)},
      {"behind an anchor", "k: &a" + RepeatText("[", 100000)},
      {"after quoted closers",
       "k: [ ']]]]]]]]]]', \"]]]]]]]]]\\\"]]]]\", " + RepeatText("[", 100000)},
      {"after a comment of closers", "# " + RepeatText("]", 1000) + "\n" + RepeatText("[", 100000)},
      {"after a quote inside plain text", "k: [a 'b, " + RepeatText("[", 100000)},
      {"after a plain line with a quote", "a: x\n  'y\nb: " + RepeatText("[", 100000)},
      {"after a comma in plain text", "a: x, 'y\nb: " + RepeatText("[", 100000)},
      {"after a bracket in plain text", "a: x ['y\nb: " + RepeatText("[", 100000)},
      {"indented block mappings", Staircase("\n")},
      {"indented block mappings with CRLF", Staircase("\r\n")},
  };
  for (const Case& c : cases) ExpectPromptRefusal(c.text, too_deep, c.name);

  // The bound is exact for flow collections.
  EXPECT_EQ(YAMLError(RepeatText("[", 64) + RepeatText("]", 64)), "<parsed>");
  EXPECT_EQ(YAMLError(RepeatText("[", 65) + RepeatText("]", 65)), too_deep);
  // Brackets inside scalars are text, not nesting.
  EXPECT_EQ(YAMLError("p: a" + RepeatText("[", 1000) + "\nk: '" + RepeatText("[", 1000) +
                      "'\nj: \"" + RepeatText("{", 1000) + "\"\nm: |\n  " + RepeatText("[", 1000) +
                      "\n# " + RepeatText("[", 1000) + "\n"),
            "<parsed>");
}

TEST(WorkflowInputLimits, AliasBombRefused) {
  // Nine levels of ten aliases each: 10^9 nodes once expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line aliases the one before it ten times: b stands for 100 scalars, c for 1000, and so on
  // up to j. The text itself stays under 500 bytes and is hardly nested, so neither the size nor
  // the depth limit can answer first.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [" +
            RepeatText("*" + prev + ", ", 9) + "*" + prev + "]\n";
  }
  ExpectPromptRefusal(bomb, "yaml expands to more than 100000 nodes", "alias bomb");

  // Inside a definition file the file's path comes first.
  MemoryFS fs(std::map<std::string, std::string>{
      {"workflow.yaml",
       "workflow: {id: w, name: W, version: '1'}\nartifacts: {t: schemas/t.yaml}\n"},
      {"schemas/t.yaml", bomb}});
  auto start = Clock::now();
  auto def = loadWorkflowFromWorkflowRoot(fs, "w");
  EXPECT_LT(Clock::now() - start, kPrompt);
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().message(),
            "schemas/t.yaml: parse artifact schema YAML: yaml expands to more than 100000 nodes");
  // Aliases within the bound expand as copies.
  auto small = ParseYAML("a: &a [1, 2]\nb: *a\n");
  ASSERT_TRUE(small) << small.error().message();
  // The alias b comes out with the same content as a, with no trace of the anchor in the JSON.
  EXPECT_EQ(jsonschema::Dump(*YamlToJSON(*small)), R"({"a":[1,2],"b":[1,2]})");
}

TEST(WorkflowInputLimits, FilesOverOneMebibyte) {
  std::string head = "workflow: {id: w, name: W, version: '1'}\n";
  std::string big = head + "# " + std::string(kMaxYAMLBytes, 'x') + "\n";
  // The 3 is for the "# " before the filler and the newline after it, which makes the file exactly
  // kMaxYAMLBytes long. The filler is a comment, so size is all that differs from a loadable file.
  std::string fits = head + "# " + std::string(kMaxYAMLBytes - head.size() - 3, 'x') + "\n";
  ASSERT_EQ(fits.size(), kMaxYAMLBytes);
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {"workflow file",
       {{"workflow.yaml", big}},
       "workflow.yaml: parse workflow YAML: yaml is larger than 1048576 bytes"},
      {"connector file",
       {{"workflow.yaml", head + "connectors: {file: c.yaml}\n"},
        {"c.yaml", "kind: file\npath: out/\n#" + std::string(kMaxYAMLBytes, ' ')}},
       "c.yaml: parse connector YAML: yaml is larger than 1048576 bytes"},
      {"exactly the bound", {{"workflow.yaml", fits}}, ""},
  };
  for (const Case& c : cases) {
    auto def = loadWorkflowFromWorkflowRoot(MemoryFS(c.files), "w");
    // An empty want means that the load must succeed.
    EXPECT_EQ(def ? "" : def.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmora::workflows
