// The two built-in workflows as the server loads them from its embedded
// tree: every value clients, the store and the workflow rules rely on, as
// the loader derives it from the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "workflows/artifact_schema.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {
namespace {

namespace fs = std::filesystem;
using S = std::vector<std::string>;

// Compared with the joined tool list of an agent, so order counts as well as content. Each piece
// but the last ends in a comma, since adjacent literals are glued together without a separator; a
// new name has to keep that.
const std::string kAllTools =
    "capabilities,workspace_project_list,workflow_get,workflow_ready,"
    "workflow_claim,artifact_type_list,artifact_type_get,artifact_list,"
    "artifact_get,artifact_validate,artifact_create,artifact_update,"
    "artifact_complete,relation_add,relation_list";
// The expected allow list for the coding tools read_file, web_search and fetch. The operations
// agent also has execute, and its expectation is built by putting "Bash," in front of this text,
// which keeps the names in byte order.
const std::string kPlannerList = "Glob,Grep,Read,WebFetch,WebSearch";

// Turns a list into one string so that a mismatch shows the whole list at once. The separator is
// added only once `out` holds text, so an empty first element leaves no trace: {"", "a"} gives
// "a", while {"a", ""} gives "a,".
std::string Join(const S& v, const char* sep = ",") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// An absolute path into the source tree, fixed at build time by VELMORA_SOURCE_DIR. The tests
// therefore need the sources present where they run, not just the binary.
std::string SourceDefinitions() {
  return std::string(VELMORA_SOURCE_DIR) + "/src/workflows/definitions";
}

// Reads in binary mode so the bytes can be compared with the embedded copy without newline
// translation. A file that cannot be opened gives an empty string and no error, so a caller has to
// compare the result with something known to hold text.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(SourceDefinitions() + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "id:Label:actor" plus ":H" (handoff), ":T" (terminal), ":C" (computed),
// ":I" (initial) for each flag set.
std::string States(const std::vector<StatusDefinition>& states) {
  S out;
  for (const auto& s : states) {
    std::string t = s.id + ":" + s.label + ":" + s.actor;
    // The flags are appended in this fixed order, whatever order the file uses, so a state with
    // handoff and initial would read "...:H:I". The expected strings below have to follow the same
    // order.
    if (s.handoff) t += ":H";
    if (s.terminal) t += ":T";
    if (s.computed) t += ":C";
    if (s.initial) t += ":I";
    out.push_back(t);
  }
  // Labels such as "In Progress" contain blanks themselves, so the result can be compared as a
  // whole but not split back into states.
  return Join(out, " ");
}

// The lifecycle of the "intent" type of spec-driven-dev. Order is part of the expectation, because
// States writes the states in the order the lifecycle holds them.
const std::string kSDDFull =
    "draft:Draft:system:I in_progress:In Progress:agent human_review:Human Review:human:H "
    "rework:Rework:agent completed:Completed:system:T cancelled:Cancelled:human:T";
// Differs from kSDDFull by "approved" between human_review and rework. That is the state in which
// the builder may take a work item, so the type's `consumable` value relies on it being here.
const std::string kSDDWorkItem =
    "draft:Draft:system:I in_progress:In Progress:agent human_review:Human Review:human:H "
    "approved:Approved:human rework:Rework:agent completed:Completed:system:T "
    "cancelled:Cancelled:human:T";
// Without a rework state; shared by "run" and "walkthrough".
const std::string kSDDShort =
    "draft:Draft:system:I in_progress:In Progress:agent human_review:Human Review:human:H "
    "completed:Completed:system:T cancelled:Cancelled:human:T";
// Shared by the nine ai-dlc types that no agent executes.
const std::string kDLCDoc =
    "draft:Draft:system:I in_progress:In Progress:agent in_review:In Review:human:H "
    "completed:Completed:system:T cancelled:Cancelled:human:T";
// For the two ai-dlc types with an execution block, "bolt" and "deployment_unit". Here approval
// comes before the work: in_review, then approved, where an agent may take the artifact, then
// in_progress.
const std::string kDLCExec =
    "draft:Draft:system:I in_review:In Review:human:H approved:Approved:human "
    "in_progress:In Progress:agent completed:Completed:system:T cancelled:Cancelled:human:T";

// Rows are filled by position and every field is a string, so two swapped values still compile and
// show up only as a failed comparison. `coding` is either the word "full" or the joined tool
// names, and `allow` is empty when the derived policy has no list.
struct AgentFacts {
  std::string id, name, kind, workflow_tools, coding, builtin_mode, allow;
};

// Filled by position too, so a new field in the middle shifts every row of both tables.
// `exec_agents` decides more than its own comparison: when it is empty the type must have no
// execution block at all, and `consumable` is not looked at.
struct TypeFacts {
  std::string id, name, icon, phase, parent, children, exec_agents, consumable;
  std::string lifecycle;
  std::string required;    // the normalised root "required"
  std::string properties;  // the normalised properties and their shapes, sorted
  std::string sections;    // "id:Title:field+field:kind" per section
  std::string file;        // the schema file reference
};

// The expectation for one whole workflow, with lists flattened to text in the format that the
// matching test builds from the loaded definition. Changing a separator or a field order in one
// place means changing it in the other.
struct WorkflowFacts {
  std::string id, name, version, description, icon;
  std::string phases;  // "id:Name:agent"
  std::string allowed, blocking, informational, all_types;
  std::string statuses;
  std::string sidebar;  // "id:kind:Label:types"
  std::vector<AgentFacts> agents;
  std::vector<TypeFacts> types;
  std::string connector_path;
  std::string folders;  // "type=folder" per artifact rule
};

// Written as Shape prints an enum, members in schema order. The same text serves current_stage as
// it is and pending_checkpoint_stage with "|null" added, since a pending checkpoint can be cleared
// and a current stage cannot be null.
const std::string kBoltStages = "plan|model|design|adr|implement|test|explore|document";
const std::string kDeployStages =
    "build|dev_deploy|dev_verify|staging_deploy|staging_verify|production_deploy|"
    "production_verify|monitoring";
// What Shape gives for a list of objects: the members are in name order, and completed_at shows
// its format after the slash.
const std::string kStageHistory = "list{completed_at:text/date-time,notes:text,stage:text}";

// "name=shape" for the type's own properties plus the four built-in ones,
// sorted: shapes as Shape writes them.
std::string Props(S own) {
  // `own` is a copy, so the four fields can be added to it freely. Listing them here once keeps
  // each type row down to the properties that its own file declares.
  for (const char* b : {"tags=list", "target_scope=workspace|workspace_project",
                        "target_workspace_project_ids=list", "touched_workspace_project_ids=list"})
    own.push_back(b);
  // Whole "name=shape" strings are sorted, which agrees with sorting by name: '=' comes before '_'
  // and the letters, so a name that is the beginning of another one still goes first. The rows can
  // thus list properties in any order.
  std::sort(own.begin(), own.end());
  return Join(own);
}

// A property schema in short: its enum "a|b", "text" (with "/format"),
// "list" (with "{...}" for object items and "+minN"), or "{name:shape,...}".
std::string Shape(const jsonschema::Value& v) {
  // A missing keyword reads as empty text, so the code below can compare keywords without testing
  // pointers each time.
  auto text = [&](const char* k) {
    const jsonschema::Value* m = v.Find(k);
    return m ? m->text() : std::string();
  };
  // The enum is looked at before the type, so a property with both shows only its members. A null
  // member is spelled out as "null", which is how a stage that may be cleared ends in "|null".
  if (const jsonschema::Value* e = v.Find("enum")) {
    S members;
    for (const auto& m : e->array()) members.push_back(m.is_null() ? "null" : m.text());
    return Join(members, "|");
  }
  std::string type = text("type");
  // Recurses through Shape, so nested objects and enums print in full: test_results becomes
  // "{functional:pass|fail|pending,...}". Nothing is sorted here; the names come out in the order
  // in which the schema value holds them.
  auto members = [&](const jsonschema::Value& obj) {
    S out;
    if (const jsonschema::Value* props = obj.Find("properties")) {
      for (const auto& m : props->object()) out.push_back(m.name + ":" + Shape(m.value));
    }
    return "{" + Join(out) + "}";
  };
  if (type == "array") {
    std::string out = "list";
    const jsonschema::Value* items = v.Find("items");
    // Only object items are spelled out. A list of plain text stays "list", so these expectations
    // do not tell what type its items have.
    if (items && items->Find("type") && items->Find("type")->text() == "object") {
      out += members(*items);
    }
    // A lower bound becomes part of the shape: the bolt's stories, with minItems 1, print as
    // "list+min1".
    if (v.Find("minItems")) out += "+min" + text("minItems");
    return out;
  }
  if (type == "object") return members(v);
  // Without a format, "string" is shortened to "text" and other types keep their own name, so an
  // integer would print as "integer". With a format the result is "text/" and its name, as in
  // "text/date-time".
  return text("format").empty() ? type == "string" ? "text" : type : "text/" + text("format");
}

// The types are listed by id, but they are looked up by id as well, so their order is free. The
// status list is not: it equals the states in order of first appearance when the types are taken
// by id. "intent" supplies the first six, "run" and "walkthrough" add none, and "work_item" adds
// "approved" at the end.
const WorkflowFacts kSDD = {
    .id = "spec-driven-dev",
    .name = "Spec-Driven Development",
    .version = "1.0.0",
    .description = "",
    .icon = "compass",
    .phases = "plan:Plan:planner build:Build:builder",
    .allowed = "depends_on,validates,related_to,supersedes",
    .blocking = "depends_on",
    .informational = "validates,related_to,supersedes",
    .all_types = "depends_on,validates,related_to,supersedes",
    .statuses = "draft,in_progress,human_review,rework,completed,cancelled,approved",
    .sidebar =
        "specs:artifacts:Specs:work_item+run+walkthrough intents:artifacts:Intents:intent "
        "agents:agents:Agents:",
    .agents = {{"builder", "Builder", "execution", kAllTools, "full", "provider_default", ""},
               {"planner", "Planner", "planning",
                "capabilities,workspace_project_list,workflow_get,artifact_type_get,"
                "artifact_list,artifact_get,artifact_validate,artifact_create,artifact_update,"
                "relation_add,relation_list",
                "read_file,web_search,fetch", "whitelist", kPlannerList}},
    .types =
        {
            {"intent", "Intent", "target", "plan", "", "work_item", "", "", kSDDFull, "",
             Props({"goals=list", "constraints=list", "notes=text", "scope_rationale=text"}),
             "summary:Summary:description:markdown goals:Goals:goals:markdown "
             "constraints:Constraints:constraints:markdown "
             "scope:Scope Rationale:scope_rationale:markdown notes:Notes:notes:markdown",
             "schemas/intent.yaml"},
            {"run", "Run", "play", "build", "", "walkthrough", "", "", kSDDShort, "",
             Props({"scope=single|batch|wide", "run_phase=plan|execute|test|review|complete",
                    "files_changed=list"}),
             "summary:Summary:description:markdown files:Files Changed:files_changed:markdown",
             "schemas/run.yaml"},
            {"walkthrough", "Walkthrough", "book-open", "build", "run", "", "", "", kSDDShort, "",
             Props({"summary=text", "files_changed=list", "tests_created=list",
                    "test_results=pass|fail|partial", "decisions=text"}),
             "summary:Summary:summary:markdown "
             "deliverables:Deliverables:files_changed+tests_created:structured "
             "decisions:Decisions:decisions:markdown",
             "schemas/walkthrough.yaml"},
            {"work_item", "Work Item", "square-check", "plan", "intent", "", "builder", "approved",
             kSDDWorkItem, "",
             Props({"complexity=low|medium|high", "mode=autopilot|confirm|validate",
                    "acceptance_criteria=list"}),
             "summary:Summary:description:markdown "
             "acceptance:Acceptance Criteria:acceptance_criteria:markdown",
             "schemas/work_item.yaml"},
        },
    .connector_path = ".specs/spec-driven-dev/",
    .folders = "intent=intents run=runs walkthrough=walkthroughs work_item=work-items",
};

// Children mirror the parents of the other rows: seven types name "bolt" as parent, and its
// children are those seven, sorted. A type added under a parent therefore changes two rows. The
// description ends in a newline that belongs to the value, and the status order is that of "bolt",
// the first type by id, whose states already cover the rest.
const WorkflowFacts kDLC = {
    .id = "ai-dlc",
    .name = "AI-Driven Development Lifecycle",
    .version = "2.0.0",
    .description =
        "AI-native planning, execution, and operations workflow for complex software "
        "delivery.\n",
    .icon = "zap",
    .phases =
        "inception:Inception:inception construction:Construction:construction "
        "operations:Operations:operations",
    .allowed = "depends_on,implements,validates,supersedes,related_to",
    .blocking = "depends_on",
    .informational = "implements,validates,supersedes,related_to",
    .all_types = "depends_on,implements,validates,supersedes,related_to",
    .statuses = "draft,in_review,approved,in_progress,completed,cancelled",
    .sidebar =
        "intents:artifacts:Intents:intent memory:artifacts:Memory:unit+story+"
        "domain_design+logical_design+system_context+implementation_plan "
        "bolts:artifacts:Bolts:bolt+walkthrough+test_report+deployment_unit "
        "agents:agents:Agents:",
    .agents =
        {
            {"construction", "Construction", "execution", kAllTools, "full", "provider_default",
             ""},
            {"inception", "Inception", "planning",
             "capabilities,workflow_get,artifact_type_get,artifact_list,artifact_get,"
             "artifact_validate,artifact_create,artifact_update,relation_add,relation_list",
             "read_file,web_search,fetch", "whitelist", kPlannerList},
            {"master", "Master", "planning",
             "capabilities,workflow_get,artifact_type_get,artifact_list,artifact_get,"
             "relation_list",
             "read_file,web_search,fetch", "whitelist", kPlannerList},
            {"operations", "Operations", "execution", kAllTools,
             "read_file,web_search,fetch,execute", "whitelist", "Bash," + kPlannerList},
        },
    .types =
        {
            {"bolt", "Bolt", "zap", "construction", "unit",
             "deployment_unit,domain_design,implementation_plan,logical_design,system_context,"
             "test_report,walkthrough",
             "construction", "approved", kDLCExec, "bolt_type,stories",
             Props({"bolt_type=ddd|simple|spike", "stories=list+min1", "execution_brief=text",
                    "started_at=text/date-time", "current_stage=" + kBoltStages,
                    "pending_checkpoint_stage=" + kBoltStages + "|null",
                    "checkpoint_status=none|pending|approved|waived",
                    "stages_completed=" + kStageHistory}),
             "brief:Execution Brief:execution_brief:markdown", "schemas/bolt.yaml"},
            {"deployment_unit", "Deployment Unit", "rocket", "operations", "bolt", "", "operations",
             "approved", kDLCExec, "",
             Props({"package_type=container|serverless|library|iac", "deployment_notes=text",
                    "verification_notes=text", "incident_notes=text",
                    "current_stage=" + kDeployStages,
                    "pending_checkpoint_stage=" + kDeployStages + "|null",
                    "checkpoint_status=none|pending|approved|waived",
                    "stages_completed=" + kStageHistory,
                    "test_results={functional:pass|fail|pending,overall:pass|fail|pending,"
                    "performance:pass|fail|pending,security:pass|fail|pending}",
                    "incidents=list{id:text,mitigation:text,severity:critical|high|medium|low,"
                    "status:open|mitigated|resolved,summary:text}"}),
             "summary:Summary:description:markdown "
             "deployment:Deployment Notes:deployment_notes:markdown "
             "verification:Verification Notes:verification_notes:markdown "
             "incidents:Incident Notes:incident_notes:markdown",
             "schemas/deployment-unit.yaml"},
            {"domain_design", "Domain Design", "git-branch", "construction", "bolt", "", "", "",
             kDLCDoc, "summary",
             Props({"summary=text", "aggregates_notes=text", "entity_notes=text",
                    "event_notes=text"}),
             "summary:Summary:summary:markdown "
             "aggregates:Aggregates and Invariants:aggregates_notes:markdown "
             "entities:Entities and Value Objects:entity_notes:markdown "
             "events:Domain Events:event_notes:markdown",
             "schemas/domain-design.yaml"},
            {"implementation_plan", "Implementation Plan", "list-checks", "construction", "bolt",
             "", "", "", kDLCDoc, "implementation_steps,summary",
             Props({"summary=text", "implementation_steps=text", "risks=text",
                    "verification_plan=text"}),
             "summary:Summary:summary:markdown "
             "steps:Implementation Steps:implementation_steps:markdown "
             "risks:Risks and Mitigations:risks:markdown "
             "verification:Verification Plan:verification_plan:markdown",
             "schemas/implementation-plan.yaml"},
            {"intent", "Intent", "target", "inception", "", "unit", "", "", kDLCDoc, "",
             Props({"type=greenfield|brownfield|enhancement|fix|maintenance", "goals=list",
                    "nfrs=list", "measurement_criteria=list", "prfaq=text"}),
             "summary:Summary:description:markdown goals:Goals:goals:markdown "
             "requirements:Requirements:nfrs+measurement_criteria:markdown "
             "prfaq:PR/FAQ:prfaq:markdown",
             "schemas/intent.yaml"},
            {"logical_design", "Logical Design", "layers", "construction", "bolt", "", "", "",
             kDLCDoc, "summary",
             Props({"summary=text", "architecture_notes=text", "interface_notes=text",
                    "adr_notes=text"}),
             "summary:Summary:summary:markdown "
             "patterns:Architecture:architecture_notes:markdown "
             "interfaces:Interfaces and Data Flow:interface_notes:markdown "
             "adrs:Decisions and Tradeoffs:adr_notes:markdown",
             "schemas/logical-design.yaml"},
            {"story", "Story", "scroll-text", "inception", "unit", "", "", "", kDLCDoc, "",
             Props({"as_a=text", "i_want=text", "so_that=text", "acceptance_criteria=list"}),
             "summary:Summary:description:markdown "
             "story:User Story:as_a+i_want+so_that:structured "
             "acceptance:Acceptance Criteria:acceptance_criteria:markdown",
             "schemas/story.yaml"},
            {"system_context", "System Context", "map", "construction", "bolt", "", "", "", kDLCDoc,
             "summary",
             Props({"summary=text", "boundaries=text", "dependencies=text", "assumptions=text"}),
             "summary:Summary:summary:markdown boundaries:Boundaries:boundaries:markdown "
             "dependencies:Dependencies:dependencies:markdown "
             "assumptions:Assumptions:assumptions:markdown",
             "schemas/system-context.yaml"},
            {"test_report", "Test Report", "flask-conical", "construction", "bolt", "", "", "",
             kDLCDoc, "summary",
             Props({"summary=text", "checks_run=list", "findings=text",
                    "verification_verdict=pass|fail|partial"}),
             "summary:Summary:summary:markdown checks:Checks Run:checks_run:markdown "
             "findings:Findings:findings:markdown",
             "schemas/test-report.yaml"},
            {"unit", "Unit", "box", "inception", "intent", "bolt,story", "", "", kDLCDoc, "",
             Props({"rationale=text", "scope_in=list", "scope_out=list"}),
             "summary:Summary:description:markdown rationale:Rationale:rationale:markdown "
             "scope-in:Scope In:scope_in:markdown scope-out:Scope Out:scope_out:markdown",
             "schemas/unit.yaml"},
            {"walkthrough", "Walkthrough", "file-text", "construction", "bolt", "", "", "", kDLCDoc,
             "summary,verification_summary",
             Props({"summary=text", "implementation_notes=text", "verification_summary=text",
                    "touched_files=list"}),
             "summary:Summary:summary:markdown "
             "implementation:Implementation Notes:implementation_notes:markdown "
             "verification:Verification:verification_summary:markdown",
             "schemas/walkthrough.yaml"},
        },
    .connector_path = ".ai-dlc/",
    .folders =
        "bolt=bolts deployment_unit=deployments domain_design=designs/domain "
        "implementation_plan=plans intent=intents logical_design=designs/logical "
        "story=stories system_context=designs/context test_report=reports/tests "
        "unit=units walkthrough=walkthroughs",
};

// Holds one loaded copy of the built-in definitions for the whole suite. The tests only read it,
// so they can share it and run in any order.
class BuiltinWorkflows : public ::testing::Test {
 protected:
  // Runs once before the first test. The ASSERT leaves the function before the move, so `defs_` is
  // set only from a successful load and otherwise stays null.
  static void SetUpTestSuite() {
    auto loaded = loadBuiltinWorkflowsFromFS(builtinDefinitionsFS());
    ASSERT_TRUE(loaded) << loaded.error().message();
    defs_ = new std::vector<WorkflowDefinition>(std::move(*loaded));
  }
  // Frees the copy made in SetUpTestSuite and resets the pointer, so that a repeated run of the
  // suite starts from null again.
  static void TearDownTestSuite() {
    delete defs_;
    defs_ = nullptr;
  }
  // Needs a loaded, non-empty list. For an unknown id it records a failure and returns the first
  // definition, because a function that returns a reference must return something, and the fatal
  // gtest macros work only in functions returning void.
  static const WorkflowDefinition& Def(const std::string& id) {
    for (const auto& d : *defs_) {
      if (d.id == id) return d;
    }
    ADD_FAILURE() << "no built-in " << id;
    return defs_->front();
  }
  // A raw pointer, so that the suite hooks decide when the definitions are created and destroyed
  // instead of static initialisation order; `inline` allows the initialiser inside the class.
  static inline std::vector<WorkflowDefinition>* defs_ = nullptr;
};

TEST_F(BuiltinWorkflows, TwoDefinitionsInByteOrderEachWithItsFileAsRawYAML) {
  // Has to be fatal, since the next two lines index the list. Byte order puts "ai-dlc" before
  // "spec-driven-dev".
  ASSERT_EQ(defs_->size(), 2u);
  EXPECT_EQ((*defs_)[0].id, "ai-dlc");
  EXPECT_EQ((*defs_)[1].id, "spec-driven-dev");
  for (const auto& d : *defs_) {
    SCOPED_TRACE(d.id);
    auto embedded = builtinDefinitionsFS().ReadFile("definitions/" + d.id + "/workflow.yaml");
    ASSERT_TRUE(embedded) << embedded.error().message();
    // Two comparisons with different reach: the first shows that the loader keeps the file text
    // unchanged, the second that the embedded text is still the one in the source folder.
    EXPECT_EQ(d.raw_yaml, *embedded);
    EXPECT_EQ(d.raw_yaml, ReadSource(d.id + "/workflow.yaml"));
  }
  // Loading one by id gives the same definition as the whole listing.
  auto one = LoadWorkflow(builtinDefinitionsFS(), "spec-driven-dev");
  ASSERT_TRUE(one) << one.error().message();
  // Equal file text stands for an equal definition here; the derived values of the single load are
  // not compared one by one.
  EXPECT_EQ(one->raw_yaml, Def("spec-driven-dev").raw_yaml);
}

// The embedded tree is the source folder, byte for byte: a file added or
// changed without a rebuild of the embedding would show here.
TEST_F(BuiltinWorkflows, EmbeddedTreeHoldsEverySourceFileUnchanged) {
  int files = 0;
  // The walk starts from the source folder and looks each file up in the embedded tree, so a new
  // source file that was not embedded fails at the read below.
  for (const auto& e : fs::recursive_directory_iterator(SourceDefinitions())) {
    if (!e.is_regular_file()) continue;
    // The generic form uses forward slashes on every platform, which matches the paths under which
    // the embedded files are addressed.
    std::string rel = fs::relative(e.path(), SourceDefinitions()).generic_string();
    SCOPED_TRACE(rel);
    auto embedded = builtinDefinitionsFS().ReadFile("definitions/" + rel);
    ASSERT_TRUE(embedded) << embedded.error().message();
    EXPECT_EQ(*embedded, ReadSource(rel));
    ++files;
  }
  // Counts both workflows together. It guards against a walk that finds few or no files and so
  // passes without comparing anything; adding or removing a definition file means changing this
  // number.
  EXPECT_EQ(files, 48);
}

TEST_F(BuiltinWorkflows, IdentityPhasesRelationsStatusesAndSidebar) {
  for (const WorkflowFacts* each : {&kDLC, &kSDD}) {
    SCOPED_TRACE(each->id);
    // The lambda is called at once for each workflow. Its capture binds `want` as a reference to
    // the expected facts, and Def can be called without capturing `this` because it is static.
    [&want = *each] {
      const WorkflowDefinition& d = Def(want.id);
      EXPECT_EQ(d.name, want.name);
      EXPECT_EQ(d.version, want.version);
      EXPECT_EQ(d.description, want.description);
      EXPECT_EQ(d.icon, want.icon);

      S phases;
      for (const auto& p : d.phases) {
        phases.push_back(p.id + ":" + p.name + ":" + p.agent_ref);
        // The built-in phases carry no prompt template of their own; what they give is an agent
        // reference.
        EXPECT_EQ(p.prompt_template, "") << p.id;
      }
      EXPECT_EQ(Join(phases, " "), want.phases);

      EXPECT_EQ(Join(d.relations.allowed), want.allowed);
      EXPECT_EQ(Join(d.relation_types.blocking), want.blocking);
      EXPECT_EQ(Join(d.relation_types.informational), want.informational);
      // Blocking types come first, then the informational ones, so for spec-driven-dev depends_on
      // leads and validates, related_to and supersedes follow.
      EXPECT_EQ(Join(d.relation_types.AllTypes()), want.all_types);
      S all = d.relation_types.AllTypes();
      // Compares two booleans, so it demands the type in ai-dlc and forbids it in spec-driven-dev
      // with one line.
      EXPECT_EQ(std::find(all.begin(), all.end(), "implements") != all.end(), want.id == "ai-dlc");

      S statuses;
      for (const auto& s : d.statuses.statuses) statuses.push_back(s.id);
      EXPECT_EQ(Join(statuses), want.statuses);

      const auto& sb = d.ui.sidebar;
      S entries;
      for (const auto& e : sb.entries) {
        // An entry without artifact types ends in a bare colon, as in "agents:agents:Agents:"; the
        // expected text has to keep it.
        entries.push_back(e.id + ":" + e.kind + ":" + e.label + ":" + Join(e.artifact_types, "+"));
      }
      EXPECT_EQ(Join(entries, " "), want.sidebar);
      // The grouping choices and their default are the same for both workflows, so they stand here
      // as literals instead of in the facts.
      EXPECT_EQ(Join(sb.allowed_group_by), "type,phase,status");
      EXPECT_EQ(sb.default_group_by, "status");
      EXPECT_TRUE(sb.tabs.empty());
    }();
  }
}

TEST_F(BuiltinWorkflows, AgentsKindsToolsPoliciesAndPrompts) {
  for (const WorkflowFacts* each : {&kDLC, &kSDD}) {
    SCOPED_TRACE(each->id);
    // The body sits in a lambda because a fatal assertion returns from the enclosing function.
    // Here that ends only the current workflow, and the loop goes on to the other one.
    [&want = *each] {
      const WorkflowDefinition& d = Def(want.id);
      // Equal counts plus a lookup of every expected id mean that the two sets match exactly, so
      // an agent that nobody listed fails here.
      ASSERT_EQ(d.agents.size(), want.agents.size());
      for (const AgentFacts& a : want.agents) {
        SCOPED_TRACE(a.id);
        auto it = d.agents.find(a.id);
        // The iterator is dereferenced on the next line, so a missing agent must stop first.
        ASSERT_NE(it, d.agents.end());
        const AgentDefinition& got = it->second;
        EXPECT_EQ(got.name, a.name);
        EXPECT_EQ(got.kind, a.kind);
        EXPECT_EQ(Join(got.tools.workflow), a.workflow_tools);
        // Full access is a flag and not a list of names, so it is mapped to the word "full" before
        // the comparison.
        EXPECT_EQ(got.tools.coding.full ? "full" : Join(got.tools.coding.tools), a.coding);
        EXPECT_EQ(got.system_prompt_file, "prompts/" + a.id + ".md");
        // The loader puts the text of the prompt file into the definition, and this compares it
        // with the source file named after the agent.
        EXPECT_EQ(got.system_prompt_content, ReadSource(want.id + "/prompts/" + a.id + ".md"));
        // Needed beside the comparison above: ReadSource returns an empty string for a missing
        // file, so two empty texts would otherwise count as equal.
        EXPECT_FALSE(got.system_prompt_content.empty());
        // The agent file itself says 1.0.0 and parses to the same agent.
        std::string saf = ReadSource(want.id + "/agents/" + a.id + ".saf");
        // A search in the raw text, so the spacing after the colon matters as well; reformatting
        // an agent file would fail here although it still parses to the same agent.
        EXPECT_NE(saf.find("\"saf_version\": \"1.0.0\""), std::string::npos);
        auto parsed = ParseAgentFile(saf);
        ASSERT_TRUE(parsed) << parsed.error().message();
        // Ties the source file to the loaded definition through the tools alone; name, kind and
        // prompt are checked above against the facts.
        EXPECT_EQ(parsed->tools, got.tools);

        // Derives the provider policy from the coding tools. Full access gives mode
        // "provider_default" with an empty allow list; a named list gives "whitelist" and the
        // matching provider tools, so read_file, web_search and fetch become Glob, Grep, Read,
        // WebFetch and WebSearch, and execute adds Bash.
        agentpolicy::ACPPolicy policy = deriveCodingACPPolicy(got.tools.coding);
        EXPECT_EQ(policy.system_prompt.mode, "replace");
        EXPECT_EQ(policy.builtin_tools.mode, a.builtin_mode);
        EXPECT_EQ(Join(policy.builtin_tools.allow), a.allow);
        EXPECT_EQ(policy.custom_tools.workflow, "mcp");
        EXPECT_TRUE(policy.Validate()) << "policy of " << a.id;
      }
      // Only the master works in no phase.
      S phase_agents;
      for (const auto& p : d.phases) phase_agents.push_back(p.agent_ref);
      for (const auto& [id, agent] : d.agents) {
        bool in_phase =
            std::find(phase_agents.begin(), phase_agents.end(), id) != phase_agents.end();
        // Works for both workflows: every agent other than "master" must appear in some phase.
        // Since spec-driven-dev has no master, both of its agents must have one.
        EXPECT_EQ(in_phase, id != "master") << id;
      }
    }();
  }
}

TEST_F(BuiltinWorkflows, ArtifactTypesAsDerived) {
  for (const WorkflowFacts* each : {&kDLC, &kSDD}) {
    SCOPED_TRACE(each->id);
    [&want = *each] {
      const WorkflowDefinition& d = Def(want.id);
      // Together with the lookup of each expected id below, the equal count rules out an extra
      // type that has no row.
      ASSERT_EQ(d.artifacts.size(), want.types.size());
      for (const TypeFacts& t : want.types) {
        SCOPED_TRACE(t.id);
        auto it = d.artifacts.find(t.id);
        ASSERT_NE(it, d.artifacts.end());
        const ArtifactSchema& a = it->second;
        EXPECT_EQ(a.name, t.name);
        EXPECT_EQ(a.icon, t.icon);
        EXPECT_EQ(a.phase_id, t.phase);
        EXPECT_EQ(a.parent, t.parent);
        // No schema file supplies this list; the loader derives it from the parents of the other
        // types. The facts hold it sorted, as "bolt,story" for "unit".
        EXPECT_EQ(Join(a.children), t.children);
        if (t.exec_agents.empty()) {
          EXPECT_FALSE(a.execution.has_value());
        } else {
          // Fatal, because the optional is dereferenced right below.
          ASSERT_TRUE(a.execution.has_value());
          EXPECT_EQ(Join(a.execution->agents), t.exec_agents);
          EXPECT_EQ(Join(a.execution->consumable_states), t.consumable);
          for (const auto& agent : a.execution->agents) {
            // An artifact may be handed only to agents of kind "execution", so the planners must
            // not turn up here. at() throws when the type names an agent that the workflow does
            // not define.
            EXPECT_EQ(d.agents.at(agent).kind, "execution") << agent;
          }
        }
        EXPECT_EQ(a.lifecycle.initial, "draft");
        // Covers ids, labels, actors, flags and order in one comparison, with all states in the
        // format that States writes.
        EXPECT_EQ(States(a.lifecycle.states), t.lifecycle);

        const jsonschema::Value& schema = a.schema;
        EXPECT_EQ(schema.Find("$schema")->text(), "https://json-schema.org/draft/2020-12/schema");
        EXPECT_EQ(schema.Find("type")->text(), "object");
        S required;
        // Dereferenced without a check, so the normalised schema must carry "required" even when
        // no property is flagged. Such a type gives an empty array, which joins to the empty text
        // in its row.
        for (const auto& r : schema.Find("required")->array()) required.push_back(r.text());
        EXPECT_EQ(Join(required), t.required);
        S props;
        for (const auto& [name, v] : schema.Find("properties")->object()) {
          // Not sorted here, while Props sorts the expected side. The comparison below therefore
          // also requires the normalised schema to hold its properties in name order.
          props.push_back(name + "=" + Shape(v));
          // Agents read these: every property the type declares describes itself.
          EXPECT_NE(v.Find("description"), nullptr) << name;
        }
        EXPECT_EQ(Join(props), t.properties);
        // No built-in type declares a computed state, so ":C" does not occur in any expected
        // lifecycle.
        for (const auto& s : a.lifecycle.states) EXPECT_FALSE(s.computed) << s.id;

        S sections;
        for (const auto& s : a.document.sections) {
          // Reads `fields`, which after parsing also holds a section's single `field`, so both
          // spellings print alike. The user story section gives "story:User
          // Story:as_a+i_want+so_that:structured".
          sections.push_back(s.id + ":" + s.title + ":" + Join(s.fields, "+") + ":" + s.kind);
        }
        EXPECT_EQ(Join(sections, " "), t.sections);
        EXPECT_TRUE(a.validator.has_value());
      }
    }();
  }
}

TEST_F(BuiltinWorkflows, FileConnectorWithOneRulePerType) {
  for (const WorkflowFacts* each : {&kDLC, &kSDD}) {
    SCOPED_TRACE(each->id);
    [&want = *each] {
      const WorkflowDefinition& d = Def(want.id);
      // Must hold before the lookup below, though only the key "file" satisfies both, since at()
      // throws for a different one.
      ASSERT_EQ(d.connectors.size(), 1u);
      const ConnectorConfig& c = d.connectors.at("file");
      EXPECT_EQ(c.kind, "file");
      EXPECT_EQ(c.path, want.connector_path);
      EXPECT_EQ(c.source_ref, "connectors/file.yaml");
      EXPECT_TRUE(c.objects.empty());
      S folders;
      for (const auto& [type, rule] : c.artifacts) {
        // A rule must name a type the workflow has. The opposite direction, that no type lacks a
        // rule, follows from the folder list compared at the end.
        EXPECT_TRUE(d.artifacts.contains(type)) << type;
        std::string file = type;
        // The two workflows name their files differently. In ai-dlc underscores become hyphens, so
        // deployment_unit uses "templates/deployment-unit.md.tmpl"; in spec-driven-dev work_item
        // keeps its underscore. The rule's key is the type id in both.
        if (want.id == "ai-dlc") std::replace(file.begin(), file.end(), '_', '-');
        EXPECT_EQ(rule.template_path, "templates/" + file + ".md.tmpl");
        std::string suffix = "/{{ artifact.display_id }}.md";
        // Fatal because the code below cuts the suffix off by its length, and on a shorter name
        // that unsigned subtraction would wrap around.
        ASSERT_TRUE(rule.filename.ends_with(suffix)) << rule.filename;
        // Keeps what comes before the suffix: "designs/domain/{{ artifact.display_id }}.md"
        // becomes "domain_design=designs/domain".
        folders.push_back(type + "=" +
                          rule.filename.substr(0, rule.filename.size() - suffix.size()));
        auto tmpl =
            builtinDefinitionsFS().ReadFile("definitions/" + want.id + "/" + rule.template_path);
        // Connector files are parsed without opening their templates, so the existence of each
        // referenced template is checked here.
        EXPECT_TRUE(tmpl) << rule.template_path;
      }
      EXPECT_EQ(Join(folders, " "), want.folders);
    }();
  }
}

// Every template: the heading, then "Status:", then the one of "Priority:"
// or "Phase:" its type has (or neither), then the description.
TEST_F(BuiltinWorkflows, Templates) {
  // `third` is the whole optional line after the status, and empty when the type has neither of
  // the two.
  struct Case {
    std::string path, heading, third;
  } cases[] = {
      {"spec-driven-dev/templates/intent.md.tmpl", "# {{ .Title }}", "Priority: {{ .Priority }}"},
      {"spec-driven-dev/templates/work_item.md.tmpl", "# {{ .Title }}", "Phase: {{ .Phase }}"},
      {"spec-driven-dev/templates/run.md.tmpl", "# Run {{ .DisplayID }}", "Phase: {{ .Phase }}"},
      {"spec-driven-dev/templates/walkthrough.md.tmpl", "# Walkthrough {{ .DisplayID }}", ""},
      {"ai-dlc/templates/intent.md.tmpl", "# {{ .Title }}", ""},
      {"ai-dlc/templates/bolt.md.tmpl", "# {{ .Title }}", "Phase: {{ .Phase }}"},
  };
  for (const auto& c : cases) {
    // Builds the entire expected file, blank lines included. With an empty `third` nothing is
    // inserted, so the ai-dlc intent reads "# {{ .Title }}", blank line, "Status: {{ .Status }}",
    // blank line, "{{ .Description }}".
    std::string want = c.heading + "\n\nStatus: {{ .Status }}\n" +
                       (c.third.empty() ? "" : c.third + "\n") + "\n{{ .Description }}\n";
    auto got = builtinDefinitionsFS().ReadFile("definitions/" + c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, want) << c.path;
  }
  // The bolt template was compared with its literal text above and now serves as the reference for
  // the other ai-dlc types, which need no rows of their own.
  auto bolt = builtinDefinitionsFS().ReadFile("definitions/ai-dlc/templates/bolt.md.tmpl");
  ASSERT_TRUE(bolt);
  int identical = 0;
  for (const auto& [type, rule] : Def("ai-dlc").connectors.at("file").artifacts) {
    // The intent template has no phase line, so it differs from the bolt's and has its own row
    // above.
    if (type == "intent") continue;
    auto t = builtinDefinitionsFS().ReadFile("definitions/ai-dlc/" + rule.template_path);
    ASSERT_TRUE(t) << rule.template_path;
    EXPECT_EQ(*t, *bolt) << rule.template_path;
    ++identical;
  }
  // Eleven ai-dlc rules less the intent. The bolt itself is among the ten and matches trivially;
  // the count shows that the loop did visit the rules.
  EXPECT_EQ(identical, 10);
}

// Payloads against the built-in schemas: what the nested schemas, the
// required flags and the closed objects accept and refuse.
TEST_F(BuiltinWorkflows, PayloadsAgainstTheBuiltinSchemas) {
  // The details are compared in order and completely, so a row also states what must not be
  // reported. One value can give two details: false as a pending stage breaks both the type and
  // the enum. Paths include list positions, as in data.incidents.0.severity, but an unknown nested
  // member is reported right under the root, as data.by. A payload without any target fails on the
  // missing project ids, not on the scope.
  struct Case {
    std::string workflow, type, payload;
    S want;  // "path|rule" per detail; empty: valid
  } cases[] = {
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"simple","stories":["S-1"],"target_scope":"workspace"})",
       {}},
      {"ai-dlc",
       "bolt",
       R"({"stories":["S-1"],"target_scope":"workspace"})",
       {"data.bolt_type|required"}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"simple","target_scope":"workspace"})",
       {"data.stories|required"}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"simple","stories":[],"target_scope":"workspace"})",
       {"data.stories|schema_validation_failed"}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"huge","stories":["S-1"],"target_scope":"workspace"})",
       {"data.bolt_type|invalid_enum_value"}},
      // "format" is an annotation: any text is a started_at.
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"ddd","stories":["S-1"],"started_at":"yesterday",)"
       R"("target_scope":"workspace"})",
       {}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"ddd","stories":["S-1"],"current_stage":"model",)"
       R"("checkpoint_status":"pending","pending_checkpoint_stage":"model",)"
       R"("stages_completed":[{"stage":"model","completed_at":"2026-01-02T03:04:05Z",)"
       R"("notes":"n"}],"target_scope":"workspace"})",
       {}},
      // A cleared checkpoint is null, the one value an update can write
      // for it; an empty text is no stage.
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"ddd","stories":["S-1"],"pending_checkpoint_stage":null,)"
       R"("target_scope":"workspace"})",
       {}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"ddd","stories":["S-1"],"pending_checkpoint_stage":"",)"
       R"("target_scope":"workspace"})",
       {"data.pending_checkpoint_stage|invalid_enum_value"}},
      {"ai-dlc",
       "deployment_unit",
       R"({"pending_checkpoint_stage":null,"target_scope":"workspace"})",
       {}},
      {"ai-dlc",
       "deployment_unit",
       R"({"pending_checkpoint_stage":false,"target_scope":"workspace"})",
       {"data.pending_checkpoint_stage|schema_validation_failed",
        "data.pending_checkpoint_stage|invalid_enum_value"}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"ddd","stories":["S-1"],"stages_completed":[{"stage":"model",)"
       R"("by":"me"}],"target_scope":"workspace"})",
       {"data.by|unknown_field"}},
      {"ai-dlc",
       "bolt",
       R"({"bolt_type":"ddd","stories":["S-1"],"current_stage":"build",)"
       R"("target_scope":"workspace"})",
       {"data.current_stage|invalid_enum_value"}},
      {"ai-dlc",
       "deployment_unit",
       R"({"current_stage":"monitoring","test_results":{"functional":"pass","overall":"pending"},)"
       R"("incidents":[{"id":"I-1","severity":"high","status":"open","summary":"s",)"
       R"("mitigation":"m"}],"target_scope":"workspace"})",
       {}},
      {"ai-dlc",
       "deployment_unit",
       R"({"test_results":{"overall":"partial"},"target_scope":"workspace"})",
       {"data.test_results.overall|invalid_enum_value"}},
      {"ai-dlc",
       "deployment_unit",
       R"({"test_results":{"usability":"pass"},"target_scope":"workspace"})",
       {"data.usability|unknown_field"}},
      {"ai-dlc",
       "deployment_unit",
       R"({"incidents":[{"id":"I-1","severity":"minor"}],"target_scope":"workspace"})",
       {"data.incidents.0.severity|invalid_enum_value"}},
      {"ai-dlc",
       "deployment_unit",
       R"({"current_stage":"test","target_scope":"workspace"})",
       {"data.current_stage|invalid_enum_value"}},
      {"ai-dlc",
       "walkthrough",
       R"({"summary":"s","target_scope":"workspace"})",
       {"data.verification_summary|required"}},
      // Flagged names join "required" in byte order; the first is reported.
      {"ai-dlc",
       "implementation_plan",
       R"({"target_scope":"workspace"})",
       {"data.implementation_steps|required"}},
      {"ai-dlc",
       "implementation_plan",
       R"({"implementation_steps":"s","target_scope":"workspace"})",
       {"data.summary|required"}},
      {"ai-dlc",
       "story",
       R"({"as_a":"user","i_want":"x","so_that":"y","target_scope":"workspace_project",)"
       R"("target_workspace_project_ids":["p1"]})",
       {}},
      {"ai-dlc", "story", R"({"as_a":"user"})", {"data.target_workspace_project_ids|required"}},
      {"ai-dlc",
       "intent",
       R"({"type":"refactor","target_scope":"workspace"})",
       {"data.type|invalid_enum_value"}},
      {"spec-driven-dev",
       "work_item",
       R"({"complexity":"low","mode":"validate","acceptance_criteria":["a"],)"
       R"("target_scope":"workspace"})",
       {}},
      {"spec-driven-dev",
       "work_item",
       R"({"complexity":"tiny","target_scope":"workspace"})",
       {"data.complexity|invalid_enum_value"}},
      {"spec-driven-dev",
       "run",
       R"({"run_phase":"deploy","target_scope":"workspace"})",
       {"data.run_phase|invalid_enum_value"}},
      {"spec-driven-dev",
       "walkthrough",
       R"({"test_results":"partial","tests_created":["t"],"target_scope":"workspace"})",
       {}},
      {"spec-driven-dev",
       "walkthrough",
       R"({"test_results":"pending","target_scope":"workspace"})",
       {"data.test_results|invalid_enum_value"}},
      {"spec-driven-dev",
       "intent",
       R"({"goals":"one","target_scope":"workspace"})",
       {"data.goals|schema_validation_failed"}},
      {"spec-driven-dev",
       "intent",
       R"({"priority":"high","target_scope":"workspace"})",
       {"data.priority|unknown_field"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workflow + "/" + c.type + " " + c.payload);
    // at() throws on a type id that the workflow lacks, so a typing slip in a row cannot pass
    // unnoticed.
    const ArtifactSchema& a = Def(c.workflow).artifacts.at(c.type);
    ASSERT_TRUE(a.validator.has_value());
    PayloadStatus st = ValidateArtifactDataDetailed(c.payload, a);
    S got;
    if (!st) {
      // A refusal has to carry a validation error. The check is fatal because its details are read
      // through that pointer next.
      ASSERT_NE(st.error().validation(), nullptr) << st.error().Text();
      for (const auto& dt : st.error().validation()->details)
        got.push_back(dt.path + "|" + dt.rule);
    }
    // An accepted payload leaves `got` empty, so rows with an empty `want` require success and the
    // others require exactly their details.
    EXPECT_EQ(got, c.want);
  }
}

// The authored view of every built-in schema compiles back to the normalised
// schema it came from, as the store relies on when it reads a definition.
TEST_F(BuiltinWorkflows, AuthoredViewsCompileBackToTheNormalisedSchemas) {
  int n = 0;
  for (const auto& d : *defs_) {
    for (const auto& [id, a] : d.artifacts) {
      SCOPED_TRACE(d.id + "/" + id);
      // A round trip: the normalised schema is turned into the form an author would write, and
      // that form is compiled again. Whatever normalising adds must be taken out by the first step
      // or accepted by the second, or the compile fails or the texts differ.
      auto again = compileArtifactJSONSchema(authoredArtifactJSONSchema(a.schema));
      ASSERT_TRUE(again) << again.error().message();
      // The dumps are compared as text, so member order and the spelling of numbers have to
      // survive as well, not just the meaning.
      EXPECT_EQ(jsonschema::Dump(again->schema), jsonschema::Dump(a.schema));
      ++n;
    }
  }
  // Eleven types of ai-dlc and four of spec-driven-dev. A new built-in type changes this count as
  // well as its row in the facts.
  EXPECT_EQ(n, 15);
}

}  // namespace
}  // namespace velmora::workflows
