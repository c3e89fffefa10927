/*
 * Tests parsing, refusal, JSON output and policy derivation for agent files, mostly through tables
 * of cases. The SAF helper builds a valid file around the part under test, so a case differs from
 * a good file in one place only. Refusals are compared by full message, which fixes both the
 * wording and the order of the checks. The last two tests compare derived policies as values and
 * as wire text, and run the policy's own Validate on them. The tests share no state and can run in
 * any order.
 */
#include "workflows/agent_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::workflows {
namespace {

using Strings = std::vector<std::string>;

// An agent file around the given "tools" member (or none) and "agent" extras.
std::string SAF(std::string tools, std::string agent_extra = "") {
  // Both arguments are spliced in as raw JSON text. `agent_extra` lands inside the agent object
  // after "name", so it must bring its own leading comma, as in ,"kind":"planning".
  std::string s = R"({"saf_version":"1.0.0","agent":{"id":"planner","name":"Planner")" +
                  agent_extra + R"(},"system_prompt":"prompts/planner.md")";
  // An empty argument leaves the "tools" member out altogether, which differs from passing {} or
  // null.
  if (!tools.empty()) s += R"(,"tools":)" + tools;
  return s + "}";
}

TEST(AgentFile, Accepts) {
  // `coding` is written as full flag, then list: {false, {"fetch"}} is a list of one, {true, {}}
  // the full set, and {} neither.
  struct Case {
    const char* name;
    std::string bytes;
    std::string kind;
    Strings workflow;
    CodingToolAccess coding;
  } cases[] = {
      {"no tools", SAF(""), "planning", {}, {}},
      {"null coding", SAF(R"({"coding":null})"), "planning", {}, {}},
      {"read_file plans",
       SAF(R"({"coding":["read_file"]})"),
       "planning",
       {},
       {false, {"read_file"}}},
      {"execute executes",
       SAF(R"({"coding":["read_file","execute"]})"),
       "execution",
       {},
       {false, {"read_file", "execute"}}},
      {"full executes", SAF(R"({"coding":"full"})"), "execution", {}, {true, {}}},
      {"object form, extra keys ignored",
       SAF(R"({"coding":{"full":false,"tools":["fetch"],"note":1}})"),
       "planning",
       {},
       {false, {"fetch"}}},
      {"object form full", SAF(R"({"coding":{"full":true}})"), "execution", {}, {true, {}}},
      // Checked trimmed, kept as written; compared as written it is no "execute".
      {"padded execute",
       SAF(R"({"coding":[" execute "]})"),
       "planning",
       {},
       {false, {" execute "}}},
      {"padded declared kind",
       SAF(R"({"coding":["execute"]})", R"(,"kind":" execution ")"),
       "execution",
       {},
       {false, {"execute"}}},
      {"declared planning", SAF("", R"(,"kind":"planning")"), "planning", {}, {}},
      {"workflow names as written",
       SAF(R"({"workflow":["artifact_get"," relation_add"]})"),
       "planning",
       {"artifact_get", " relation_add"},
       {}},
      {"first value only", SAF("") + " {not json", "planning", {}, {}},
      {"spaces are an id",
       R"({"saf_version":"1","agent":{"id":" ","name":"n"},)"
       R"("system_prompt":"p"})",
       "planning",
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto agent = ParseAgentFile(c.bytes);
    // ASSERT stops the test before the reads below touch a result that holds no value. The error
    // is only evaluated when the assertion fails, so it is not read on success.
    ASSERT_TRUE(agent.has_value()) << c.name << ": " << agent.error().message();
    EXPECT_EQ(agent->kind, c.kind) << c.name;
    // Compares the stored spelling: " relation_add" must keep its leading space although it was
    // checked without it.
    EXPECT_EQ(agent->tools.workflow, c.workflow) << c.name;
    EXPECT_EQ(agent->tools.coding, c.coding) << c.name;
    // The parser has only the path of the prompt; its content stays empty until someone else sets
    // it.
    EXPECT_TRUE(agent->system_prompt_content.empty()) << c.name;
  }
  // The table leaves id, name and prompt path unchecked, so one plain file covers them here.
  auto agent = ParseAgentFile(SAF(""));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->id, "planner");
  EXPECT_EQ(agent->name, "Planner");
  EXPECT_EQ(agent->system_prompt_file, "prompts/planner.md");

  // The stored form writes the coding access back in a short form.
  auto builder = ParseAgentFile(
      SAF(R"({"workflow":["artifact_get"],"coding":{"full":false,"tools":["execute"]}})"));
  // The file gave the object form with full false, so the expected text below shows it reduced to
  // a bare list. Its "execute" entry also yields the kind "execution".
  ASSERT_TRUE(builder);
  builder->system_prompt_content = "Build <it>.";
  // The assignment reaches the to_json overload for AgentDefinition, which calls those for the
  // tools and the coding access in turn.
  nlohmann::ordered_json j = *builder;
  EXPECT_EQ(base::DumpJSON(j),
            R"({"id":"planner","name":"Planner","system_prompt_file":"prompts/planner.md",)"
            R"("system_prompt_content":"Build \u003cit\u003e.","tools":{"workflow":)"
            R"(["artifact_get"],"coding":["execute"]},"kind":"execution"})");
  // A definition not made by the parser can have an empty kind. The output then has no "kind" key,
  // while the other empty strings and both lists are still written.
  AgentDefinition bare{.id = "a"};
  nlohmann::ordered_json k = bare;
  EXPECT_EQ(base::DumpJSON(k),
            R"({"id":"a","name":"","system_prompt_file":"","system_prompt_content":"",)"
            R"("tools":{"workflow":[],"coding":[]}})");
}

// Messages starting with "parse SAF JSON:" come from decoding; those without it come from the
// checks that run afterwards. A case whose prefix changes has moved from one stage to the other.
TEST(AgentFile, Refuses) {
  struct Case {
    const char* name;
    std::string bytes;
    // The whole message, not a fragment. The unknown top key case also lacks an agent and a
    // prompt, so its text proves that unknown keys are reported before missing fields.
    std::string want;
  } cases[] = {
      {"unknown agent key", SAF("", R"(,"role":"x")"),
       R"(parse SAF JSON: agent: unknown field "role")"},
      {"unknown top key", R"({"saf_version":"1","extra":1})",
       R"(parse SAF JSON: unknown field "extra")"},
      {"unknown tools key", SAF(R"({"mcp":[]})"), R"(parse SAF JSON: tools: unknown field "mcp")"},
      {"not an object", "[1]", "parse SAF JSON: expected a JSON object"},
      {"wrong type", R"({"saf_version":1})", "parse SAF JSON: saf_version: expected a string"},
      {"coding FULL", SAF(R"({"coding":"FULL"})"),
       R"(parse SAF JSON: coding tools string must be "full", got "FULL")"},
      {"coding blank entry", SAF(R"({"coding":["fetch"," "]})"),
       "parse SAF JSON: tools.coding[1]: required"},
      {"coding number", SAF(R"({"coding":3})"),
       R"(parse SAF JSON: tools.coding must be either "full" or a string list)"},
      {"coding numbers", SAF(R"({"coding":[1]})"),
       R"(parse SAF JSON: tools.coding must be either "full" or a string list)"},
      {"coding full as text", SAF(R"({"coding":{"full":"yes"}})"),
       R"(parse SAF JSON: tools.coding must be either "full" or a string list)"},
      {"blank version", R"({"saf_version":" ","agent":{"id":"a","name":"b"},"system_prompt":"p"})",
       "saf_version: required"},
      {"no id", R"({"saf_version":"1","agent":{"name":"b"},"system_prompt":"p"})",
       "agent.id: required"},
      {"no name", R"({"saf_version":"1","agent":{"id":"a"},"system_prompt":"p"})",
       "agent.name: required"},
      {"no prompt", R"({"saf_version":"1","agent":{"id":"a","name":"b"}})",
       "system_prompt: required"},
      {"workflow duplicate", SAF(R"({"workflow":["artifact_get"," artifact_get"]})"),
       R"(tools.workflow[1]: duplicate "artifact_get")"},
      {"workflow operation id", SAF(R"({"workflow":["artifact.get"]})"),
       R"(tools.workflow[0]: unknown tool "artifact.get")"},
      {"workflow blank", SAF(R"({"workflow":["capabilities",""]})"), "tools.workflow[1]: required"},
      {"coding duplicate", SAF(R"({"coding":["read_file"," read_file "]})"),
       R"(tools.coding[1]: duplicate "read_file")"},
      {"coding unknown", SAF(R"({"coding":["shell"]})"),
       R"(tools.coding[0]: unknown tool "shell")"},
      {"full and list", SAF(R"({"coding":{"full":true,"tools":["fetch"]}})"),
       R"(tools.coding: choose either "full" or an explicit tool list)"},
      {"kind mismatch", SAF(R"({"coding":"full"})", R"(,"kind":"planning")"),
       R"(agent.kind: "planning" does not match tools.coding derived kind "execution")"},
      {"kind invalid", SAF("", R"(,"kind":"Planning")"), R"(agent.kind: invalid value "Planning")"},
  };
  // Each case stops at its first error. In the workflow duplicate case entry 0 passes, then "
  // artifact_get" trims to the same name and fails at index 1, quoted without its space.
  for (const auto& c : cases) {
    auto agent = ParseAgentFile(c.bytes);
    ASSERT_FALSE(agent.has_value()) << c.name;
    EXPECT_EQ(agent.error().message(), c.want) << c.name;
  }
  // A broken or empty file fails in the parser, under the same prefix.
  for (const char* broken : {"", "{", "{\"saf_version\":\"1\",}"}) {
    // The three inputs are no text at all, an object left open, and a trailing comma. Only the
    // start of the message is compared, leaving the parser free in how it describes the position
    // or cause.
    auto agent = ParseAgentFile(broken);
    ASSERT_FALSE(agent.has_value()) << broken;
    EXPECT_TRUE(agent.error().message().starts_with("parse SAF JSON: invalid JSON")) << broken;
  }
  // Deep nesting is refused by the bounded reader, not by the stack.
  std::string deep = R"({"saf_version":"1","x":)" + std::string(100000, '[');
  // The 100000 open brackets sit under the unknown key "x" and are never closed. The test asks for
  // an ordinary decoding error and does not fix its exact wording.
  auto agent = ParseAgentFile(deep);
  ASSERT_FALSE(agent.has_value());
  EXPECT_TRUE(agent.error().message().starts_with("parse SAF JSON: ")) << agent.error().message();
}

// Decodes a text, encodes the result, and decodes that again. The encoded text may differ from the
// input, but the value must not.
TEST(AgentFile, CodingToolAccessRoundTrip) {
  struct Case {
    const char* text;
    CodingToolAccess want;
    // The short form expected back: null turns into [], and {"full":true} into the string "full".
    const char* encoded;
  } cases[] = {
      {" null ", {}, "[]"},
      {"[]", {}, "[]"},
      {"\"full\"", {true, {}}, R"("full")"},
      {R"(["fetch","read_file"])", {false, {"fetch", "read_file"}}, R"(["fetch","read_file"])"},
      {R"({"full":false,"tools":["fetch"]})", {false, {"fetch"}}, R"(["fetch"])"},
      {R"({"full":true})", {true, {}}, R"("full")"},
  };
  for (const auto& c : cases) {
    auto access = DecodeCodingToolAccess(c.text);
    ASSERT_TRUE(access.has_value()) << c.text << ": " << access.error().message();
    EXPECT_EQ(*access, c.want) << c.text;
    // A copy of the value in JSON form, made through to_json for CodingToolAccess.
    nlohmann::ordered_json j = *access;
    std::string encoded = base::DumpJSON(j);
    EXPECT_EQ(encoded, c.encoded) << c.text;
    // Uses the text just produced, not the expected one, so it tests that the writer and the
    // reader agree.
    EXPECT_EQ(DecodeCodingToolAccess(encoded), *access) << c.text;
  }
  // In turn: a padded "full", a boolean, a string where the list belongs, empty text, and text
  // after a complete value. The last would pass in an agent file, where only the first value is
  // read.
  for (const char* bad : {"\" full\"", "true", "{\"tools\":\"fetch\"}", "", "\"full\" x"}) {
    EXPECT_FALSE(DecodeCodingToolAccess(bad).has_value()) << bad;
  }
}

// Builds access values directly, without the parser, so names that validation would refuse can
// reach deriveCodingACPPolicy.
TEST(CodingACPPolicy, DerivedPolicies) {
  using agentpolicy::ACPPolicy;
  struct Case {
    const char* name;
    CodingToolAccess access;
    // Nested as prompt mode, then built-in mode with its allow list, then the workflow transport.
    // The lists are in sorted order, since vectors compare by position.
    ACPPolicy want;
  } cases[] = {
      {"full", {true, {}}, {{"replace"}, {"provider_default", {}}, {"mcp"}}},
      {"none", {}, {{"replace"}, {"none", {}}, {"mcp"}}},
      {"planner",
       {false, {"read_file", "web_search", "fetch"}},
       {{"replace"}, {"whitelist", {"Glob", "Grep", "Read", "WebFetch", "WebSearch"}}, {"mcp"}}},
      {"builder",
       {false, {"read_file", "web_search", "fetch", "execute"}},
       {{"replace"},
        {"whitelist", {"Bash", "Glob", "Grep", "Read", "WebFetch", "WebSearch"}},
        {"mcp"}}},
      {"repeated and unmapped",
       {false, {"execute", "shell", "execute", " fetch "}},
       {{"replace"}, {"whitelist", {"Bash"}}, {"mcp"}}},
      {"only unmapped", {false, {" execute "}}, {{"replace"}, {"none", {}}, {"mcp"}}},
  };
  // In the planner case three coding names become five built-in ones, as read_file alone stands
  // for Read, Glob and Grep.
  for (const auto& c : cases) {
    ACPPolicy policy = deriveCodingACPPolicy(c.access);
    EXPECT_EQ(policy, c.want) << c.name;
    // Equality alone would accept a wrong expectation that matches a wrong result; Validate also
    // holds the policy to the rules of its own package.
    auto st = policy.Validate();
    EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
  }
}

// Runs the whole path from file text to wire text: parse, derive, validate, encode and decode
// again.
TEST(CodingACPPolicy, FromAgentFiles) {
  struct Case {
    std::string bytes;
    // "allow" appears only with mode "whitelist"; in the other two modes the key is left out.
    std::string wire;  // the policy as the runner receives it (keys sorted)
  } cases[] = {
      {SAF(""), R"({"builtin_tools":{"mode":"none"},"custom_tools":{"workflow":"mcp"},)"
                R"("system_prompt":{"mode":"replace"}})"},
      {SAF(R"({"coding":"full"})"),
       R"({"builtin_tools":{"mode":"provider_default"},"custom_tools":{"workflow":"mcp"},)"
       R"("system_prompt":{"mode":"replace"}})"},
      {SAF(R"({"coding":["fetch","read_file"]})"),
       R"({"builtin_tools":{"allow":["Glob","Grep","Read","WebFetch"],"mode":"whitelist"},)"
       R"("custom_tools":{"workflow":"mcp"},"system_prompt":{"mode":"replace"}})"},
  };
  for (const auto& c : cases) {
    auto agent = ParseAgentFile(c.bytes);
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    auto policy = deriveCodingACPPolicy(agent->tools.coding);
    ASSERT_TRUE(policy.Validate().has_value());
    // Plain json and not ordered_json, because it keeps object keys sorted, which the expected
    // texts rely on.
    nlohmann::json j;
    to_json(j, policy);
    // Round trip through the wire form the runner validates.
    agentpolicy::ACPPolicy back = j.get<agentpolicy::ACPPolicy>();
    // Shows that leaving out an empty allow list loses nothing: reading the text back gives an
    // equal policy.
    EXPECT_EQ(back, policy);
    EXPECT_EQ(base::DumpJSON(j), c.wire);
  }
}

}  // namespace
}  // namespace velmora::workflows
