/*
 * Checks the scaffolding by passing its output back through the readers that consume it. The
 * six-file draft goes through the workflow loader over an in-memory tree, single default files go
 * through the JSON and artifact schema parsers, and a marshalled record goes back through its own
 * parser. A few texts are also compared byte for byte, since a parser would not notice a change in
 * key order, indentation or final newline. The last test holds the number-lookalike check against
 * a regular expression and then feeds it inputs of a million characters. The tests share no state.
 */
#include "workflows/workflow_designer_scaffold.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/json.h"
#include "workflows/file_tree.h"

namespace velmora::workflows {
namespace {

TEST(WorkflowDraftScaffold, SixFilesLoadAsOnePhaseOnePlanningAgentAndTask) {
  auto files = scaffoldWorkflowDesignerDraftFiles("team-flow", "Team Flow");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // The result is a std::map, so the paths come out sorted and the expected list is in
  // alphabetical order.
  std::vector<std::string> paths;
  for (const auto& [p, _] : *files) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"agents/coordinator.saf", "connectors/file.yaml",
                                             "prompts/coordinator.md", "schemas/task.yaml",
                                             "templates/task.md.tmpl", "workflow.yaml"}));
  MemoryFS tree(*files);
  auto def = loadWorkflowFromWorkflowRoot(tree, "team-flow");
  ASSERT_TRUE(def.has_value()) << def.error().message();
  EXPECT_EQ(def->name, "Team Flow");
  EXPECT_EQ(def->version, "1.0.0");
  EXPECT_EQ(def->icon, "compass");
  ASSERT_EQ(def->phases.size(), 1u);
  EXPECT_EQ(def->phases[0].id, "delivery");
  ASSERT_EQ(def->agents.size(), 1u);
  EXPECT_EQ(def->agents.at("coordinator").kind, "planning");
  ASSERT_EQ(def->artifacts.size(), 1u);
  EXPECT_EQ(def->artifacts.at("task").lifecycle.initial, "draft");
  EXPECT_EQ(def->artifacts.at("task").icon, "square-check");
  EXPECT_EQ(def->connectors.at("file").path, "drafts/team-flow/artifacts/");
  EXPECT_EQ(def->connectors.at("file").artifacts.at("task").filename,
            "tasks/{{ artifact.display_id }}.md");
  // The whole text is compared, which pins the key order and the absence of an objects key as well
  // as the values. The workflow id appears inside the path, so a draft with id "w" gets
  // drafts/w/artifacts/ instead.
  EXPECT_EQ(files->at("connectors/file.yaml"),
            "kind: file\npath: drafts/team-flow/artifacts/\nartifacts:\n  task:\n    template: "
            "templates/task.md.tmpl\n    filename: tasks/{{ artifact.display_id }}.md\n");
  EXPECT_EQ(
      files->at("prompts/coordinator.md"),
      "# Coordinator\n\nCoordinate this workflow by keeping artifacts validated, moving ready "
      "work forward, and capturing the next useful change.\n");

  // A blank name is written as such; the loader refuses it.
  auto unnamed = scaffoldWorkflowDesignerDraftFiles("team-flow", "");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_FALSE(loadWorkflowFromWorkflowRoot(MemoryFS(*unnamed), "team-flow").has_value());
}

TEST(WorkflowDraftScaffold, DefaultContentByPath) {
  // The id comes from the last path segment without its extension. The team/ directory is dropped,
  // from the id as well as from the prompt path derived from it.
  auto agent = scaffoldWorkflowDesignerFile("w", "agents/team/code-reviewer.saf");
  ASSERT_TRUE(agent.has_value());
  auto j = base::ParseJSON(*agent).value();
  EXPECT_EQ(j["agent"]["id"], "code-reviewer");
  EXPECT_EQ(j["agent"]["name"], "Code Reviewer");
  EXPECT_EQ(j["system_prompt"], "prompts/code-reviewer.md");
  EXPECT_EQ(j["tools"]["workflow"].size(), 13u);
  // Parsing above ignores layout, so the two-space indentation and the closing newline are checked
  // on the raw text.
  EXPECT_EQ(agent->substr(0, 4), "{\n  ");
  EXPECT_EQ(agent->back(), '\n');

  auto risk = scaffoldWorkflowDesignerFile("w", "schemas/risk.yaml");
  ASSERT_TRUE(risk.has_value());
  auto risk_type = ParseArtifactSchema(*risk);
  ASSERT_TRUE(risk_type.has_value()) << risk_type.error().message() << "\n" << *risk;
  EXPECT_EQ(risk_type->id, "risk");
  EXPECT_EQ(risk_type->name, "Risk");
  // The generic schema carries no icon, unlike the draft's own task type, which has
  // "square-check".
  EXPECT_EQ(risk_type->icon, "");

  auto tmpl = scaffoldWorkflowDesignerFile("w", "templates/anything.tmpl");
  // The "?" stands in for an error, so a failed call shows up as a text mismatch instead of a read
  // of a missing value.
  EXPECT_EQ(tmpl.value_or("?"),
            "# {{ .Title }}\n\nStatus: {{ .Status }}\nPhase: {{ .Phase }}\n\n{{ .Description }}\n");
  // A path without default content is a success with an empty string, not an error. "agents.saf"
  // is such a path, because it lies beside the agents directory and not in it.
  struct Case {
    std::string path;
    std::string want_prefix;  // "" means empty content
  } cases[] = {
      {"prompts/reviewer.md", "# Reviewer\n\n"},
      {"prompts/release--notes.md", "# Release Notes\n\n"},
      {"docs/readme.md", ""},
      {"notes.txt", ""},
      {"schemas/task.yaml", "artifact:"},
      {"workflow.yaml", "workflow:"},
      {"connectors/file.yaml", "kind: file\npath: drafts/w/artifacts/"},
      {"connectors/other.yaml", ""},
      {"agents.saf", ""},
  };
  for (const Case& c : cases) {
    auto got = scaffoldWorkflowDesignerFile("w", c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    // Every text starts with the empty prefix, so the empty cases need an exact comparison.
    if (c.want_prefix.empty()) {
      EXPECT_EQ(*got, "") << c.path;
    } else {
      EXPECT_EQ(got->substr(0, c.want_prefix.size()), c.want_prefix) << c.path;
    }
  }
}

TEST(WorkflowDraftScaffold, HumanizeID) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my-flow_v2", "My Flow V2"},
      {"release--notes", "Release Notes"},
      {"", ""},
      {"--_", "--_"},
      {"a", "A"},
      {"x-Éb", "X Éb"},
  };
  // Empty pieces between separators are dropped: "release--notes" gives two words and one space.
  // "--_" has no pieces at all and comes back as it went in. In "x-Éb" the two-byte letter must
  // survive whole.
  for (const Case& c : cases) EXPECT_EQ(workflowDesignerHumanizeID(c.in), c.want) << c.in;
}

TEST(WorkflowDraftScaffold, RawWorkflowFileRoundTripsQuotingLookalikes) {
  RawWorkflowFile raw;
  // Written plain, "true", "1.0" and "null" would read back as a boolean, a number and a null. The
  // colon and space in the phase name below would start a nested mapping.
  raw.workflow = {.id = "w", .name = "true", .version = "1.0", .description = "", .icon = "null"};
  raw.phases.push_back({.id = "p", .name = "P: colon", .agent_ref = "a"});
  raw.agents = {{"a", "agents/a.saf"}};
  auto text = marshalRawWorkflowFile(raw);
  ASSERT_TRUE(text.has_value());
  auto back = parseRawWorkflowFile(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->workflow.name, "true");
  EXPECT_EQ(back->workflow.version, "1.0");
  EXPECT_EQ(back->workflow.icon, "null");
  EXPECT_EQ(back->phases.at(0).name, "P: colon");
  // The loader's YAML bounds hold for this reader too.
  std::string deep(200, '[');
  EXPECT_FALSE(parseRawWorkflowFile("workflow: " + deep).has_value());
}

// The linear check agrees with the core-schema pattern it replaced (kept
// here as the oracle) on every short text over the characters that matter,
// and stays linear on texts as long as a request body.
TEST(WorkflowDraftScaffold, NonStringCheckMatchesThePatternAndScalesLinearly) {
  const std::regex oracle(
      "^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|"
      "NAN))$");
  // The pattern has no branch for the empty string, so it is added here: an empty plain scalar is
  // a null in YAML.
  auto same = [&](const std::string& s) {
    EXPECT_EQ(looksLikeYAMLNonString(s), s.empty() || std::regex_match(s, oracle))
        << '"' << s << '"';
  };
  // Fourteen characters up to length four give 41,370 texts plus the empty one. 8 and 9 tell octal
  // from decimal digits (0o7 is a number, 0o8 is not), and a and F occur only in hexadecimal.
  const std::string alphabet = "0789+-.eEoxaF~";
  std::vector<std::string> texts{""};
  // Each round extends the texts of the previous length by one character. The new ones are
  // gathered apart, because appending to the vector being walked would invalidate the loop's
  // iterators.
  for (size_t len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      if (t.size() != len - 1) continue;
      for (char c : alphabet) longer.push_back(t + c);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& t : texts) same(t);
  for (const char* word :
       {"null", "Null",  "NULL", "nulL",  "true",  "TRUE",  "tRue", "false", "False",
        "~",    "~~",    ".inf", "-.Inf", "+.INF", ".iNf",  ".nan", "-.nan", ".NaN",
        "0o17", "0o18",  "0o",   "-0o1",  "0x1fA", "0xg",   "0x",   "+0x1",  "1.5e+10",
        "1.e5", ".5E-3", "1e",   "1e+",   "--1",   "1_000", "0b101"}) {
    same(word);
  }

  // A request's worth of digits (the pattern overflowed the stack here).
  EXPECT_TRUE(looksLikeYAMLNonString(std::string(1 << 20, '7')));
  // The one letter after 1,048,576 digits turns the answer, so the check has to reach the last
  // byte.
  EXPECT_FALSE(looksLikeYAMLNonString(std::string(1 << 20, '7') + "x"));
  EXPECT_TRUE(
      looksLikeYAMLNonString("-" + std::string(1 << 20, '1') + ".5e" + std::string(1 << 20, '2')));
  // The scaffold function itself sets no limit on the name's length. All digits, the name must be
  // written quoted to come back as the same text.
  auto yaml = scaffoldWorkflowDesignerWorkflowYAML("w", std::string(200000, '9'));
  ASSERT_TRUE(yaml.has_value());
  auto back = parseRawWorkflowFile(*yaml);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->workflow.name, std::string(200000, '9'));
}

}  // namespace
}  // namespace velmora::workflows
