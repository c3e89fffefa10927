/*
 * Tests validation, merging, relation splitting and JSON output against exact expected values.
 * Validation runs through tables in which an empty expected message means the input is valid, and
 * each row is named in the failure output. Changing the wording of a validator's message therefore
 * breaks these tests. The relation table feeds a valid row on into the split and AllTypes, so one
 * row covers all three steps.
 */
#include "workflows/status_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "workflows/artifact_type.h"

namespace velmora::workflows {
namespace {

using Strings = std::vector<std::string>;

// The label is built from the id, so S("") gets the label "L " and fails on its id alone. The id
// is copied because both fields read it.
StatusDefinition S(std::string id, std::string actor = "agent", bool initial = false) {
  return StatusDefinition{
      .id = id, .label = "L " + id, .actor = std::move(actor), .initial = initial};
}

// Turns success into an empty string, so a single comparison covers valid and failing rows.
std::string Message(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(StatusModel, Lifecycles) {
  auto draft = S("draft", "agent", true);
  auto done = S("done", "human");
  done.terminal = true;
  // Valid but for its cleared label, which S cannot produce itself.
  auto no_label = S("x");
  no_label.label.clear();
  // Failing rows carry one fault each, so the expected message does not hinge on the order of the
  // checks.
  struct Case {
    const char* name;
    std::string initial;
    std::vector<StatusDefinition> states;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", "draft", {draft, done}, ""},
      {"no terminal state is fine", "draft", {draft, S("open")}, ""},
      {"no states", "draft", {}, "lifecycle.states: at least one state is required"},
      {"empty id", "draft", {draft, S("")}, "states[1].id: required"},
      {"spaces are an id", " ", {S(" ", "agent", true)}, ""},
      {"empty label", "draft", {draft, no_label}, "states[1].label: required"},
      {"actor case",
       "draft",
       {draft, S("open", "Agent")},
       R"(states[1].actor: invalid value "Agent")"},
      {"no actor", "draft", {S("draft", "", true)}, R"(states[0].actor: invalid value "")"},
      {"duplicate",
       "draft",
       {draft, done, S("done", "system")},
       R"(states[2].id: duplicate status "done")"},
      {"two initial",
       "draft",
       {draft, S("open", "agent", true)},
       "states: expected exactly one initial status, got 2"},
      {"no initial",
       "draft",
       {S("draft"), done},
       "states: expected exactly one initial status, got 0"},
      {"initial missing", "", {draft}, "lifecycle.initial: required"},
      {"initial elsewhere",
       "draft",
       {S("draft"), S("open", "agent", true)},
       "lifecycle.initial: must match the state marked initial"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(validateLifecycleDefinition(c.initial, c.states)), c.want) << c.name;
  }
  // Called directly, the inner check gives its own message, without the "lifecycle." prefix the
  // "no states" row expects.
  EXPECT_EQ(Message(validateStatusModel({})), "states: at least one state is required");
}

TEST(StatusModel, WorkflowModelFirstDefinitionWins) {
  // The two approved states differ in label, actor and flags, so a merge that mixed fields from
  // both would show up.
  auto approved_b = S("approved", "human");
  approved_b.label = "Approved by b";
  approved_b.handoff = true;
  auto approved_z = S("approved", "system");
  approved_z.label = "Approved by z";
  approved_z.terminal = true;
  // Listed out of order on purpose: the map yields Alpha, beta, zeta. Alpha gives open, beta adds
  // draft and approved, and zeta adds only zeta_only, since its other two ids are taken.
  std::map<std::string, ArtifactSchema> types = {
      {"zeta", {.lifecycle = {"draft", {S("draft", "agent", true), approved_z, S("zeta_only")}}}},
      {"beta", {.lifecycle = {"draft", {S("draft", "human", true), approved_b}}}},
      {"Alpha", {.lifecycle = {"open", {S("open", "agent", true)}}}},  // upper case sorts first
  };
  auto model = buildWorkflowStatusModel(types);
  Strings ids;
  for (const auto& s : model) ids.push_back(s.id);
  // Checked before the indexed lines below, which rely on draft being at 1 and approved at 2.
  EXPECT_EQ(ids, (Strings{"open", "draft", "approved", "zeta_only"}));
  EXPECT_EQ(model[1].actor, "human");  // beta's draft, not zeta's
  EXPECT_EQ(model[2], approved_b);     // label, actor and flags all from beta
  EXPECT_TRUE(buildWorkflowStatusModel({}).empty());

  // The assignment converts through to_json. Only handoff is set on this state, so the other three
  // flags must be missing from the text, not written as false.
  nlohmann::ordered_json j = model[2];
  EXPECT_EQ(base::DumpJSON(j),
            R"({"id":"approved","label":"Approved by b","actor":"human","handoff":true})");
}

TEST(StatusModel, RelationTypes) {
  // Rows that expect an error leave the three result lists empty; the loop never reads them.
  struct Case {
    const char* name;
    Strings allowed;
    std::string want_error;
    Strings blocking, informational, all;
  } cases[] = {
      {"empty means all",
       {},
       "",
       {"depends_on"},
       {"implements", "validates", "supersedes", "related_to"},
       {"depends_on", "implements", "validates", "supersedes", "related_to"}},
      {"subset",
       {"related_to", "depends_on"},
       "",
       {"depends_on"},
       {"related_to"},
       {"depends_on", "related_to"}},
      {"informational only", {"validates"}, "", {}, {"validates"}, {"validates"}},
      {"unknown", {"depends_on", "contains"}, R"(relations.allowed[1]: invalid value "contains")"},
      {"case", {"Depends_On"}, R"(relations.allowed[0]: invalid value "Depends_On")"},
      {"padded", {" depends_on"}, R"(relations.allowed[0]: invalid value " depends_on")"},
      {"blank", {"implements", ""}, "relations.allowed[1]: required"},
      {"duplicate",
       {"validates", "implements", "validates"},
       R"(relations.allowed[2]: duplicate relation type "validates")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(validateRelations(c.allowed)), c.want_error) << c.name;
    // The split does no checking of its own, so its result for a rejected list is not pinned down
    // here.
    if (!c.want_error.empty()) continue;
    auto cfg = deriveLegacyRelationTypes(c.allowed);
    EXPECT_EQ(cfg.blocking, c.blocking) << c.name;
    EXPECT_EQ(cfg.informational, c.informational) << c.name;
    // For the "subset" row the input is related_to, depends_on, yet depends_on comes out first,
    // because AllTypes walks the blocking list before the informational one.
    EXPECT_EQ(cfg.AllTypes(), c.all) << c.name;
  }
  // A type listed twice keeps its first place.
  RelationTypeConfig twice{{"depends_on"}, {"related_to", "depends_on", "related_to"}};
  // depends_on is taken from the blocking list and skipped in the informational one, where the
  // second related_to is dropped too: four entries become two.
  EXPECT_EQ(twice.AllTypes(), (Strings{"depends_on", "related_to"}));
  EXPECT_TRUE(IsBlockingRelationType("depends_on"));
  EXPECT_FALSE(IsBlockingRelationType("implements"));
}

}  // namespace
}  // namespace velmora::workflows
