/*
 * Loads whole workflow directories from in-memory and embedded file trees and checks the resulting
 * definition, its JSON form or the exact error. Most loader tests start from ValidFiles, a
 * complete workflow "w", and change a piece of text with Replace, so a failure points at that
 * change. LoadError reduces a load to one string for the tables of cases. The last tests turn to
 * the trees themselves: which paths they accept, how they list directories and where an embedded
 * tree is mounted.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/embed.h"
#include "base/json.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {
namespace {

using Files = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Ends in a slash, so a path relative to the workflow can be appended directly.
constexpr const char* kDir = "definitions/w/";

// The coding argument is pasted in as raw JSON, so it must be an array such as ["read_file"] or a
// string with its quotes. The id also names the prompt file, prompts/<id>.md, which has to be in
// the tree for the agent to load.
std::string Agent(const std::string& id, const std::string& coding) {
  return R"({"saf_version":"1.0.0","agent":{"id":")" + id + R"(","name":")" + id +
         R"("},"system_prompt":"prompts/)" + id + R"(.md","tools":{"coding":)" + coding + "}}";
}

// The extra text lands between two top-level keys, so it must be unindented YAML and end in a
// newline. Without the newline, "lifecycle:" would run on from its last line.
std::string Type(const std::string& id, const std::string& phase, const std::string& extra = "") {
  return "artifact: {id: " + id + ", name: " + id + ", phase: " + phase + "}\n" + extra +
         "lifecycle:\n"
         "  initial: draft\n"
         "  states:\n"
         "    - {id: draft, label: Draft, actor: system, initial: true}\n"
         "    - {id: approved, label: Approved, actor: human}\n"
         "    - {id: done, label: Done, actor: system, terminal: true}\n"
         "schema:\n"
         "  type: object\n"
         "  properties:\n"
         "    goal: {type: string, required: true}\n";
}

constexpr const char* kWorkflow =
    "workflow:\n"
    "  id: w\n"
    "  name: W\n"
    "  version: 1.0.0\n"
    "phases:\n"
    "  - {id: plan, name: Plan, agent: planner}\n"
    "  - {id: build, name: Build, agent: builder, prompt_template: go}\n"
    "relations:\n"
    "  allowed: [related_to, depends_on]\n"
    "agents:\n"
    "  planner: agents/planner.saf\n"
    "  builder: agents/x/../builder.saf\n"
    "artifacts:\n"
    "  intent: schemas/intent.yaml\n"
    "  work_item: ./schemas//work_item.yaml\n"
    "connectors:\n"
    "  file: connectors/file.yaml\n"
    "ui:\n"
    "  sidebar:\n"
    "    entries:\n"
    "      - {id: work, kind: artifacts, label: Work, artifact_types: [work_item, intent]}\n"
    "      - {id: agents, kind: agents}\n"
    "    allowed_group_by: [type, status]\n"
    "    default: status\n";

// A small valid workflow under definitions/w/.
Files ValidFiles() {
  // Keys are relative to the workflow here and get the kDir prefix at the end. The coding value
  // tells the two agents apart: builder, with "full", loads as an execution agent, while planner,
  // with a list holding only read_file, is refused as an executor. The spaces in ' builder ' check
  // that agent names are trimmed.
  Files f = {
      {"workflow.yaml", kWorkflow},
      {"agents/planner.saf", Agent("planner", R"(["read_file"])")},
      {"agents/builder.saf", Agent("builder", R"("full")")},
      {"prompts/planner.md", "Plan it.\n"},
      {"prompts/builder.md", "Build it.\n"},
      {"schemas/intent.yaml", Type("intent", "plan")},
      {"schemas/work_item.yaml",
       Type("work_item", "plan",
            "parent: intent\nexecution: {agents: [' builder '], consumable_states: [approved]}\n"
            "document:\n  sections:\n    - {id: g, title: Goal, field: goal}\n")},
      {"connectors/file.yaml",
       "kind: file\npath: out/\nartifacts:\n  intent: {template: t.md.tmpl, filename: "
       "'{{x}}.md'}\n"},
  };
  Files out;
  for (auto& [path, data] : f) out[kDir + path] = data;
  return out;
}

// Changes the first match only. A fragment that is not found fails the test and leaves the text as
// it was; otherwise a case could go on testing the unedited file without notice.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Asks for workflow "w" each time, so the files must lie under definitions/w/.
std::string LoadError(const Files& files) {
  MemoryFS fs(files);
  auto def = LoadWorkflow(fs, "w");
  return def ? "<loaded>" : def.error().message();
}

TEST(WorkflowLoader, SmallWorkflowLoads) {
  MemoryFS fs(ValidFiles());
  auto def = LoadWorkflow(fs, "w");
  ASSERT_TRUE(def) << def.error().message();
  // The source text is kept byte for byte, not written out again from the parsed values.
  EXPECT_EQ(def->raw_yaml, kWorkflow);
  // agents/x/../builder.saf and ./schemas//work_item.yaml were read cleaned.
  EXPECT_EQ(def->agents.at("builder").kind, "execution");
  // The agent file holds just the path of the prompt; the loader reads that file and stores its
  // content, final newline included.
  EXPECT_EQ(def->agents.at("planner").system_prompt_content, "Plan it.\n");
  // No file states children. They are worked out from the other direction, here from "parent:
  // intent" in work_item.yaml.
  EXPECT_EQ(def->artifacts.at("intent").children, Strings{"work_item"});
  EXPECT_EQ(def->artifacts.at("work_item").execution->agents, Strings{"builder"});
  // The section was written with the single "field: goal", which also fills the fields list.
  EXPECT_EQ(def->artifacts.at("work_item").document.sections[0].fields, Strings{"goal"});
  EXPECT_EQ(def->connectors.at("file").source_ref, "connectors/file.yaml");
  // The one list relations.allowed is split by what each relation means: depends_on blocks,
  // related_to only informs.
  EXPECT_EQ(def->relation_types.blocking, Strings{"depends_on"});
  EXPECT_EQ(def->relation_types.informational, Strings{"related_to"});
  Strings statuses;
  // Both artifact types declare the same three states, yet each state is expected once, in the
  // order of the lifecycle.
  for (const auto& s : def->statuses.statuses) statuses.push_back(s.id);
  EXPECT_EQ(statuses, (Strings{"draft", "approved", "done"}));

  // An ordered_json keeps keys in the order they were inserted, so the loops below can check the
  // order of the output. A plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j = *def;
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"id", "name", "version", "phases", "agents", "artifacts", "relations",
                           "connectors", "ui", "raw_yaml"}));
  EXPECT_EQ(base::DumpJSON(j["phases"]),
            R"([{"id":"plan","name":"Plan","agent_ref":"planner"},)"
            R"({"id":"build","name":"Build","agent_ref":"builder","prompt_template":"go"}])");
  EXPECT_EQ(base::DumpJSON(j["relations"]), R"({"allowed":["related_to","depends_on"]})");
  EXPECT_EQ(
      base::DumpJSON(j["connectors"]),
      R"({"file":{"kind":"file","path":"out/","artifacts":{"intent":)"
      R"({"template":"t.md.tmpl","filename":"{{x}}.md"}},"source_ref":"connectors/file.yaml"}})");
  // The second entry was written without a label and stays without one. Labels are filled in when
  // the entries themselves are implied, as the minimal workflow shows.
  EXPECT_EQ(base::DumpJSON(j["ui"]),
            R"({"sidebar":{"entries":[{"id":"work","kind":"artifacts","label":"Work",)"
            R"("artifact_types":["work_item","intent"]},{"id":"agents","kind":"agents"}],)"
            R"("allowed_group_by":["type","status"],"default":"status"}})");
  const auto& wi = j["artifacts"]["work_item"];
  // The list still holds the top-level keys from the check above.
  keys.clear();
  for (const auto& [k, v] : wi.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"id", "name", "phase_id", "parent", "execution", "lifecycle", "schema",
                           "document"}));
  EXPECT_EQ(base::DumpJSON(wi["document"]),
            R"({"sections":[{"id":"g","title":"Goal","field":"goal","fields":["goal"]}]})");
  EXPECT_EQ(base::DumpJSON(j["artifacts"]["intent"]["document"]), "{}");
  // The schema file marks the property itself with "required: true"; the stored schema has the
  // name in a required array on the object, as JSON Schema expects.
  EXPECT_EQ(wi["schema"]["required"], nlohmann::ordered_json::array({"goal"}));
}

TEST(WorkflowLoader, MinimalWorkflowFileStatedJSON) {
  const std::string yaml = "workflow: {id: w, name: W, version: '2'}\n";
  MemoryFS fs(Files{{"workflow.yaml", yaml}});
  auto def = loadWorkflowFromWorkflowRoot(fs, "w");
  ASSERT_TRUE(def) << def.error().message();
  // With no relations section the definition falls back to five relation types, although the JSON
  // below still shows relations as an empty object.
  EXPECT_EQ(def->relation_types.AllTypes().size(), 5u);
  // What the file leaves out takes different forms: phases is null, the other collections are
  // empty objects, and the sidebar gets its two standard entries.
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*def)),
            R"({"id":"w","name":"W","version":"2","phases":null,"agents":{},"artifacts":{},)"
            R"("relations":{},"connectors":{},"ui":{"sidebar":{"entries":[)"
            R"({"id":"artifacts","kind":"artifacts","label":"Artifacts"},)"
            R"({"id":"agents","kind":"agents","label":"Agents"}]}},)"
            R"("raw_yaml":"workflow: {id: w, name: W, version: '2'}\n"})");
  // An empty id is refused by both entry points with the same message.
  EXPECT_EQ(loadWorkflowFromWorkflowRoot(fs, "").error().message(), "workflowID: required");
  EXPECT_EQ(LoadWorkflow(fs, "").error().message(), "workflowID: required");
}

// Each case breaks one thing in the valid directory and expects the full message, so the prefix is
// checked too. Faults inside a file start with its path, while a bad reference in the workflow
// file names the agent, artifact or connector that holds it. Escapes are judged after cleaning:
// "a/../../b.yaml" cleans to "../b.yaml" and is refused.
TEST(WorkflowLoader, BrokenDirectories) {
  const std::string wf = std::string(kDir) + "workflow.yaml";
  const std::string wi = std::string(kDir) + "schemas/work_item.yaml";
  struct Case {
    const char* name;
    std::string file;  // the file to change (under definitions/w/)
    std::string from, to;
    std::string want;
  } cases[] = {
      {"reference escapes the root", "workflow.yaml", "agents/planner.saf", "../shared/a.saf",
       R"(agent "planner": path reference "../shared/a.saf" escapes workflow root)"},
      {"absolute reference", "workflow.yaml", "agents/planner.saf", "/abs/a.saf",
       R"(agent "planner": path reference "/abs/a.saf" must be relative)"},
      {"reference cleaning to nothing", "workflow.yaml", "schemas/intent.yaml", "./",
       R"(artifact "intent": path reference "./" is invalid)"},
      {"escape after cleaning", "workflow.yaml", "connectors/file.yaml", "a/../../b.yaml",
       R"(connector "file": path reference "a/../../b.yaml" escapes workflow root)"},
      {"missing agent file", "workflow.yaml", "agents/planner.saf", "agents/nobody.saf",
       "definitions/w/agents/nobody.saf: read agent definition: open "
       "definitions/w/agents/nobody.saf: file does not exist"},
      {"a directory as agent file", "workflow.yaml", "agents/planner.saf", "agents",
       "definitions/w/agents: read agent definition: read definitions/w/agents: is a directory"},
      {"agent id mismatch", "agents/planner.saf", R"("id":"planner")", R"("id":"plan")",
       R"(definitions/w/agents/planner.saf: agent.id "plan" does not match workflow reference "planner")"},
      {"missing prompt", "agents/planner.saf", "prompts/planner.md", "prompts/none.md",
       "definitions/w/prompts/none.md: read system prompt: open definitions/w/prompts/none.md: "
       "file does not exist"},
      {"prompt escaping", "agents/planner.saf", "prompts/planner.md", "../../p.md",
       R"(definitions/w/agents/planner.saf: path reference "../../p.md" escapes workflow root)"},
      {"workflow id mismatch", "workflow.yaml", "id: w", "id: v",
       R"(definitions/w/workflow.yaml: workflow.id "v" does not match requested workflow "w")"},
      {"unknown phase agent", "workflow.yaml", "agent: planner}", "agent: ghost}",
       R"(definitions/w/workflow.yaml: phases.plan.agent_ref: unknown agent "ghost")"},
      {"phase agent missing", "workflow.yaml", "agent: planner}", "agent: ''}",
       "definitions/w/workflow.yaml: phases[0].agent: required"},
      {"duplicate phase", "workflow.yaml", "id: build,", "id: plan,",
       R"(definitions/w/workflow.yaml: phases[1].id: duplicate phase "plan")"},
      {"unknown relation", "workflow.yaml", "related_to,", "blocks,",
       R"(definitions/w/workflow.yaml: relations.allowed[0]: invalid value "blocks")"},
      {"blank path", "workflow.yaml", "file: connectors/file.yaml", "file: ' '",
       "definitions/w/workflow.yaml: connectors.file: path reference is required"},
      {"duplicate key", "workflow.yaml", "  version: 1.0.0\n", "  version: 1.0.0\n  id: w\n",
       "definitions/w/workflow.yaml: parse workflow YAML: line 5: mapping key \"id\" already "
       "defined at line 2"},
      {"unknown phase of a type", "schemas/intent.yaml", "phase: plan", "phase: ship",
       R"(definitions/w/workflow.yaml: artifacts.intent.phase_id: unknown phase "ship")"},
      {"unknown parent", "schemas/work_item.yaml", "parent: intent", "parent: epic",
       R"(definitions/w/workflow.yaml: artifacts.work_item.parent: unknown parent artifact "epic")"},
      {"planning agent executing", "schemas/work_item.yaml", "' builder '", "planner",
       "definitions/w/workflow.yaml: artifacts.work_item.execution.agents[0]: agent \"planner\" "
       "must be an execution agent"},
      {"unknown executing agent", "schemas/work_item.yaml", "' builder '", "bob",
       R"(definitions/w/workflow.yaml: artifacts.work_item.execution.agents[0]: unknown agent "bob")"},
      {"parent cycle", "schemas/intent.yaml", "lifecycle:", "parent: work_item\nlifecycle:",
       R"(definitions/w/workflow.yaml: artifact type "intent": parent chain forms a cycle)"},
      {"own parent", "schemas/intent.yaml", "lifecycle:", "parent: intent\nlifecycle:",
       R"(definitions/w/workflow.yaml: artifact type "intent": parent chain forms a cycle)"},
      {"artifact id mismatch", "schemas/intent.yaml", "id: intent", "id: goal",
       R"(definitions/w/schemas/intent.yaml: artifact.id "goal" does not match workflow reference "intent")"},
      {"broken artifact file", "schemas/intent.yaml", "initial: draft", "initial: open",
       "definitions/w/schemas/intent.yaml: lifecycle.initial: must match the state marked initial"},
      {"connector kind mismatch", "connectors/file.yaml", "kind: file", "kind: git",
       R"(definitions/w/connectors/file.yaml: connector.kind "git" does not match workflow reference "file")"},
      {"sidebar kind agents with types", "workflow.yaml", "{id: agents, kind: agents}",
       "{id: agents, kind: agents, artifact_types: [intent]}",
       "definitions/w/workflow.yaml: ui.sidebar.entries[1].artifact_types: only supported for kind "
       "\"artifacts\""},
      {"sidebar unknown type", "workflow.yaml", "[work_item, intent]", "[work_item, ' epic ']",
       R"(definitions/w/workflow.yaml: ui.sidebar.entries[0].artifact_types[1]: unknown artifact type "epic")"},
      {"sidebar repeated type", "workflow.yaml", "[work_item, intent]", "[work_item, ' work_item']",
       R"(definitions/w/workflow.yaml: ui.sidebar.entries[0].artifact_types[1]: duplicate "work_item")"},
      {"sidebar duplicate id", "workflow.yaml", "{id: agents,", "{id: ' work ',",
       R"(definitions/w/workflow.yaml: ui.sidebar.entries[1].id: duplicate "work")"},
      {"sidebar bad kind", "workflow.yaml", "kind: agents}", "kind: people}",
       R"(definitions/w/workflow.yaml: ui.sidebar.entries[1].kind: invalid value "people")"},
      {"default not allowed", "workflow.yaml", "[type, status]", "[type, phase]",
       "definitions/w/workflow.yaml: ui.sidebar.default: \"status\" must be included in "
       "ui.sidebar.allowed_group_by"},
      {"bad group by", "workflow.yaml", "[type, status]", "[type, status, owner]",
       R"(definitions/w/workflow.yaml: ui.sidebar.allowed_group_by[2]: invalid value "owner")"},
      {"repeated group by", "workflow.yaml", "[type, status]", "[type, ' type', status]",
       R"(definitions/w/workflow.yaml: ui.sidebar.allowed_group_by[1]: duplicate "type")"},
      {"a sequence where a mapping goes", "workflow.yaml", "ui:\n  sidebar:", "ui:\n  - sidebar:",
       "definitions/w/workflow.yaml: parse workflow YAML: line 19: expected a mapping, got a "
       "sequence"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no edit carries over to the next.
    Files files = ValidFiles();
    // A misspelled file name would create an empty entry here, and Replace then fails because the
    // fragment is not in it.
    std::string& data = files[kDir + c.file];
    data = Replace(data, c.from, c.to);
    EXPECT_EQ(LoadError(files), c.want) << c.name;
  }
  // Files are read before references are checked: a broken artifact file
  // wins over a phase naming an unknown agent.
  Files files = ValidFiles();
  files[wf] = Replace(files[wf], "agent: planner}", "agent: ghost}");
  files[wi] = Replace(files[wi], "field: goal", "field: nope");
  EXPECT_EQ(LoadError(files),
            "definitions/w/schemas/work_item.yaml: document.sections[0].field.nope: unknown field "
            "reference");
}

TEST(WorkflowLoader, ReferencesCleanedLexically) {
  // The directory agents/x does not exist in the tree, so the second form loads only because ".."
  // is resolved in the text of the path before anything is opened.
  for (const char* ref :
       {"agents/./planner.saf", "agents/x/../planner.saf", "agents//planner.saf"}) {
    Files files = ValidFiles();
    std::string& wf = files[std::string(kDir) + "workflow.yaml"];
    wf = Replace(wf, "agents/planner.saf", ref);
    EXPECT_EQ(LoadError(files), "<loaded>") << ref;
  }
  // An empty root adds no leading slash: the result is the cleaned reference alone.
  EXPECT_EQ(*resolveWorkflowPath("", "a/./b"), "a/b");
  EXPECT_EQ(*resolveWorkflowPath("d", " a"), "d/ a");  // white space kept
  EXPECT_EQ(resolveWorkflowPath("d", "").error().message(), "path reference: required");
  EXPECT_EQ(resolveWorkflowPath("d", "..").error().message(),
            R"(path reference ".." escapes workflow root)");
}

TEST(WorkflowLoader, SidebarNormalisation) {
  // The sidebar text is placed under "  sidebar:", so its lines need at least four spaces of
  // indent.
  struct Case {
    const char* name;
    std::string sidebar;
    std::string want;  // the stored sidebar
  } cases[] = {
      {"tabs without entries",
       "    tabs:\n      agents: {label: Crew}\n      history: {label: H}\n",
       R"({"entries":[{"id":"agents","kind":"agents","label":"Crew"}],)"
       R"("tabs":{"agents":{"label":"Crew"},"history":{"label":"H"}}})"},
      {"tabs in the fixed order",
       "    tabs:\n      agents: {label: B}\n      artifacts: {label: A}\n",
       R"({"entries":[{"id":"artifacts","kind":"artifacts","label":"A"},)"
       R"({"id":"agents","kind":"agents","label":"B"}],)"
       R"("tabs":{"agents":{"label":"B"},"artifacts":{"label":"A"}}})"},
      {"only unknown tabs", "    tabs:\n      history: {label: H}\n",
       R"({"entries":[{"id":"artifacts","kind":"artifacts","label":"Artifacts"},)"
       R"({"id":"agents","kind":"agents","label":"Agents"}],"tabs":{"history":{"label":"H"}}})"},
      {"default with the implied list", "    default: status\n",
       R"({"entries":[{"id":"artifacts","kind":"artifacts","label":"Artifacts"},)"
       R"({"id":"agents","kind":"agents","label":"Agents"}],"default":"status"})"},
  };
  // Without entries, the sidebar builds them from the tabs it knows, artifacts first and agents
  // second whatever the order in the file. A tab such as history yields no entry but is still
  // stored under tabs. If no known tab is present, both standard entries are used.
  for (const Case& c : cases) {
    std::string yaml = "workflow: {id: w, name: W, version: '1'}\nui:\n  sidebar:\n" + c.sidebar;
    auto w = ParseWorkflowYAML(yaml);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(w->ui.sidebar)), c.want) << c.name;
  }
  // Leaving out allowed_group_by does not let every default through: status passes in the table
  // above, owner is refused here.
  auto bad = ParseWorkflowYAML(
      "workflow: {id: w, name: W, version: '1'}\nui: {sidebar: {default: owner}}\n");
  EXPECT_EQ(bad.error().message(), R"(ui.sidebar.default: invalid value "owner")");
}

TEST(WorkflowLoader, DerivedChildrenSorted) {
  Files files = ValidFiles();
  std::string& wf = files[std::string(kDir) + "workflow.yaml"];
  // A new type needs both an entry here and its schema file below. The file lists story before
  // bolt, so the expected order of children cannot come from the order of declaration.
  wf = Replace(wf, "  intent: schemas/intent.yaml\n",
               "  intent: schemas/intent.yaml\n  unit: schemas/unit.yaml\n"
               "  story: schemas/story.yaml\n  bolt: schemas/bolt.yaml\n");
  files[std::string(kDir) + "schemas/unit.yaml"] = Type("unit", "plan", "parent: intent\n");
  files[std::string(kDir) + "schemas/story.yaml"] = Type("story", "plan", "parent: unit\n");
  // This type is in phase build while its parent unit is in plan; a parent may belong to another
  // phase.
  files[std::string(kDir) + "schemas/bolt.yaml"] = Type("bolt", "build", "parent: unit\n");
  MemoryFS fs(files);
  auto def = LoadWorkflow(fs, "w");
  ASSERT_TRUE(def) << def.error().message();
  // Only direct children are listed: story and bolt appear under unit and not again under intent.
  EXPECT_EQ(def->artifacts.at("intent").children, (Strings{"unit", "work_item"}));
  EXPECT_EQ(def->artifacts.at("unit").children, (Strings{"bolt", "story"}));
  EXPECT_TRUE(def->artifacts.at("bolt").children.empty());
}

TEST(WorkflowLoader, BuiltinDirectoryListing) {
  Files files;
  for (auto& [path, data] : ValidFiles()) {
    std::string rel = path.substr(std::string(kDir).size());
    // The id inside workflow.yaml has to match the directory name, so that one file is edited for
    // each copy. The newline in "id: w\n" ties the match to the whole id line.
    bool wf = rel == "workflow.yaml";
    files["definitions/b/" + rel] = wf ? Replace(data, "id: w\n", "id: b\n") : data;
    files["definitions/a/" + rel] = wf ? Replace(data, "id: w\n", "id: a\n") : data;
  }
  // Neither a plain file next to the workflow directories nor a directory without workflow.yaml
  // counts as a workflow, and neither causes an error. The result therefore has two definitions,
  // in order of id.
  files["definitions/README.md"] = "for maintainers";
  files["definitions/empty/notes.txt"] = "no workflow here";
  MemoryFS fs(files);
  auto defs = loadBuiltinWorkflowsFromFS(fs);
  ASSERT_TRUE(defs) << defs.error().message();
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[0].id, "a");
  EXPECT_EQ((*defs)[1].id, "b");

  // One broken workflow fails the whole call: a and b are still valid, but no partial list is
  // returned.
  files["definitions/c/workflow.yaml"] = "workflow: {id: other, name: O, version: '1'}\n";
  auto stopped = loadBuiltinWorkflowsFromFS(MemoryFS(files));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(
      stopped.error().message(),
      R"(definitions/c/workflow.yaml: workflow.id "other" does not match requested workflow "c")");

  auto none = loadBuiltinWorkflowsFromFS(MemoryFS(Files{{"other/x", "y"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "definitions: read embedded workflows: open definitions: file does not exist");
  // The message has gained two prefixes on the way up, yet the cause can still be matched with
  // base::Is.
  EXPECT_TRUE(base::Is(none.error(), ErrFileNotExist));
}

TEST(WorkflowLoader, BuiltinTreeMountsDefinitions) {
  const FileTree& tree = builtinDefinitionsFS();
  auto root = tree.Stat("definitions");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(root->is_dir);
  // The root has the mount point as its single entry, marked as a directory.
  EXPECT_EQ(tree.ReadDir(".").value(), (std::vector<FileTreeEntry>{{"definitions", true}}));
  EXPECT_TRUE(base::Is(tree.Stat("elsewhere").error(), ErrFileNotExist));
  // A path with ".." is refused as it stands, even though its first part exists.
  EXPECT_FALSE(tree.ReadFile("definitions/../x"));
  // Whatever the built-in tree holds loads without fault.
  auto defs = loadBuiltinWorkflowsFromFS(tree);
  EXPECT_TRUE(defs) << defs.error().message();
}

TEST(WorkflowLoader, EmbeddedTreeUnderItsMount) {
  // Embedded paths are relative to the embedded folder; the tree shows them
  // under the mount point, as the built-in tree shows definitions/.
  Files valid = ValidFiles();
  std::vector<base::EmbeddedFile> files;
  for (const auto& [path, data] : valid) {
    // Strips the mount name, so "definitions/w/workflow.yaml" is stored as "w/workflow.yaml". The
    // path is a view into a key of valid, a named map that lives until the end of the test, longer
    // than the trees that are built on it.
    files.push_back({std::string_view(path).substr(std::string_view("definitions/").size()), data});
  }
  files.push_back({"README.md", "maintainers only"});
  base::EmbeddedFS fs(files);
  EmbeddedFileTree tree(fs, "definitions");
  auto defs = loadBuiltinWorkflowsFromFS(tree);
  ASSERT_TRUE(defs) << defs.error().message();
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].raw_yaml, kWorkflow);
  // Directories that exist only as part of file paths, such as w, are listed too, and the names
  // come in sorted order.
  EXPECT_EQ(tree.ReadDir("definitions").value(),
            (std::vector<FileTreeEntry>{{"README.md", false}, {"w", true}}));
  EXPECT_EQ(tree.ReadDir("definitions/w/agents").value().size(), 2u);
  EXPECT_EQ(tree.ReadFile("definitions").error().message(), "read definitions: is a directory");
  EXPECT_EQ(tree.ReadFile("README.md").error().message(),
            "open README.md: file does not exist");  // only under the mount point
  EXPECT_EQ(tree.ReadDir("definitions/README.md").error().message(),
            "readdir definitions/README.md: not a directory");
  // A tree mounted deeper lists each directory on the way down.
  EmbeddedFileTree deep(fs, "a/b");
  EXPECT_EQ(deep.ReadDir(".").value(), (std::vector<FileTreeEntry>{{"a", true}}));
  EXPECT_EQ(deep.ReadDir("a").value(), (std::vector<FileTreeEntry>{{"b", true}}));
  EXPECT_TRUE(deep.Stat("a/b/w/workflow.yaml"));
  // Mount points are matched by whole path parts, so "ab" is neither "a" nor "a/b".
  EXPECT_TRUE(base::Is(deep.Stat("ab").error(), ErrFileNotExist));
}

TEST(WorkflowLoader, MemoryTree) {
  // A list of pairs, because order and repeats matter here. Paths are tidied on the way in: "
  // a/b.txt " loses its spaces, "/a/c/d.txt/" its outer slashes and "./top" its dot. Blank and
  // escaping paths are dropped. The first entry for a path wins, so "second" is ignored, and so is
  // a path that would need the file a/b.txt to be a directory.
  MemoryFS fs(std::vector<std::pair<std::string, std::string>>{
      {" a/b.txt ", "1"},
      {"/a/c/d.txt/", "2"},
      {"   ", "blank"},
      {"../up.txt", "escapes"},
      {"a/b.txt", "second"},
      {"a/b.txt/e", "under a file"},
      {"./top", "3"},
  });
  EXPECT_EQ(fs.ReadFile("a/b.txt").value(), "1");
  EXPECT_EQ(fs.ReadFile("a/c/d.txt").value(), "2");
  EXPECT_EQ(fs.ReadFile("top").value(), "3");
  // The full listing also proves that the blank and escaping entries left nothing behind at the
  // root.
  EXPECT_EQ(fs.ReadDir(".").value(), (std::vector<FileTreeEntry>{{"a", true}, {"top", false}}));
  EXPECT_EQ(fs.ReadDir("a").value(), (std::vector<FileTreeEntry>{{"b.txt", false}, {"c", true}}));
  // No entry names a/c itself; it exists because a file lies below it.
  EXPECT_TRUE(fs.Stat("a/c")->is_dir);
  EXPECT_TRUE(base::Is(fs.Stat("up.txt").error(), ErrFileNotExist));
  EXPECT_TRUE(base::Is(fs.ReadFile("a/b.txt/e").error(), ErrFileNotExist));
  EXPECT_EQ(fs.ReadFile("a").error().message(), "read a: is a directory");
  // Paths are never interpreted: a dotted or rooted path is refused, not cleaned.
  for (const char* p : {"a/../top", "/top", "./top", "a//b.txt", ""}) {
    auto r = fs.ReadFile(p);
    ASSERT_FALSE(r) << p;
    // A malformed path must not look like a missing file, or a caller that tolerates missing files
    // would overlook the mistake.
    EXPECT_FALSE(base::Is(r.error(), ErrFileNotExist)) << p;
  }
  // The root exists even in an empty tree, so listing it succeeds with no entries.
  EXPECT_EQ(MemoryFS().ReadDir(".").value(), std::vector<FileTreeEntry>{});
}

}  // namespace
}  // namespace velmora::workflows
