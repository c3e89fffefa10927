// The ai-dlc stage machines as tables of payload steps, and the lifecycle
// rules end to end through the store: the claim that starts a machine, the
// stage walk, and the completion cascade bolt -> stories -> unit -> intent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "workflows/aidlc_stage_machine.h"
#include "workflows/lifecycle.h"
#include "workflows/store_testing.h"

namespace velmora::workflows {
namespace {

using J = nlohmann::ordered_json;

// The three texts use different RFC 3339 forms: plain Z, a fraction of a second, and an offset.
// kT3 is the same instant as kT1 (14:00 at +02:00 is 12:00Z), but the machine compares stored
// times as text, so the two would count as different entries.
constexpr const char* kT1 = "2026-04-03T12:00:00Z";
constexpr const char* kT2 = "2026-04-03T13:00:00.5Z";
constexpr const char* kT3 = "2026-04-03T14:00:00+02:00";

J Entry(const char* stage, const char* at) { return J{{"stage", stage}, {"completed_at", at}}; }

// A payload with the given stage members; an empty text leaves a member out.
std::string Stage(const std::string& type_member, const std::string& current,
                  const std::string& pending, const std::string& status, J history = J()) {
  // Starting from an object keeps a payload without members at {} instead of null, which the
  // decoder for artifact data would have to treat as something other than an object.
  J j = J::object();
  if (!type_member.empty()) j["bolt_type"] = type_member;
  if (!current.empty()) j["current_stage"] = current;
  if (!pending.empty()) j["pending_checkpoint_stage"] = pending;
  if (!status.empty()) j["checkpoint_status"] = status;
  // A null history leaves the member out, while J::array() writes an empty list. The "shrinks
  // history" step needs the second form to send zero stages explicitly.
  if (!history.is_null()) j["stages_completed"] = history;
  return base::DumpJSON(j);
}

Artifact Record(const std::string& type, const std::string& data) {
  Artifact a;
  a.id = "art_x";
  a.artifact_type = type;
  a.data = data;
  return a;
}

// Joins the rules in the order the validator reports them, so the expected texts below fix the
// order as well as the set. Two details give "a,b", and no details give an empty text, which
// stands for acceptance.
std::string Rules(const std::vector<ValidationDetail>& details) {
  std::string out;
  for (const auto& d : details) out += (out.empty() ? "" : ",") + d.rule;
  return out;
}

TEST(AIDLCStageMachines, SimpleBoltStepByStep) {
  const std::string S = "simple";
  // Each row is one payload sent against the last kept one. Refused payloads are not kept, so the
  // rows after "advances" all start from the same state: plan completed at kT1, implement current,
  // no checkpoint. A new row with keep set changes the starting point of every row below it.
  struct Step {
    const char* name;
    std::string data;
    bool keep;          // the step becomes the stored state of the next one
    std::string rules;  // the details' rules; empty: accepted
  } steps[] = {
      {"fresh", Stage(S, "", "", ""), false, ""},
      // The claim writes this state; it is checked on its own, not as a move.
      {"claimed", Stage(S, "plan", "", "none"), true, ""},
      {"plan done, checkpoint asked", Stage(S, "plan", "plan", "pending", J{Entry("plan", kT1)}),
       true, ""},
      {"same payload again", Stage(S, "plan", "plan", "pending", J{Entry("plan", kT1)}), false,
       "checkpoint_resolution_required"},
      {"moves on while pending", Stage(S, "implement", "plan", "pending", J{Entry("plan", kT1)}),
       false, "invalid_current_stage,awaiting_human_checkpoint"},
      {"approved", Stage(S, "plan", "plan", "approved", J{Entry("plan", kT1)}), true, ""},
      {"keeps the checkpoint", Stage(S, "plan", "plan", "approved", J{Entry("plan", kT1)}), false,
       "checkpoint_resolution_must_advance_or_finish"},
      {"advances", Stage(S, "implement", "", "none", J{Entry("plan", kT1)}), true, ""},
      {"two stages at once",
       Stage(S, "test", "test", "pending",
             J{Entry("plan", kT1), Entry("implement", kT2), Entry("test", kT3)}),
       false, "single_stage_step_required,invalid_stage_transition"},
      {"rewrites history", Stage(S, "implement", "", "none", J{Entry("plan", kT2)}), false,
       "stage_history_is_immutable"},
      {"shrinks history", Stage(S, "implement", "", "none", J::array()), false,
       "invalid_current_stage,stage_history_cannot_shrink"},
      {"bad time",
       Stage(S, "implement", "implement", "pending",
             J{Entry("plan", kT1), Entry("implement", "2026-04-03 12:00:00Z")}),
       false, "invalid_timestamp"},
      {"no checkpoint asked",
       Stage(S, "test", "", "none", J{Entry("plan", kT1), Entry("implement", kT2)}), false,
       "checkpoint_required,checkpoint_holds_stage_open"},
      {"current stage moved without a step", Stage(S, "test", "", "none", J{Entry("plan", kT1)}),
       false, "invalid_current_stage,invalid_stage_transition"},
  };
  // Empty until the first kept row, so "fresh" and "claimed" are checked without a previous state
  // and the transition rules do not run for them.
  std::optional<Artifact> stored;
  for (const auto& s : steps) {
    Artifact next = Record("bolt", s.data);
    // Details about the payload itself come before details about the move. In "moves on while
    // pending", one completed stage with a plan checkpoint expects plan as the current stage, so
    // implement gives invalid_current_stage; the comparison with the stored state then adds
    // awaiting_human_checkpoint.
    auto details = validateAIDLCStageMachine(stored ? &*stored : nullptr, next);
    EXPECT_EQ(Rules(details), s.rules) << s.name;
    if (s.keep) stored = next;
  }
}

TEST(AIDLCStageMachines, DeploymentUnitsAndMachineChoice) {
  // A deployment unit with build recorded and dev_deploy current. The dev_deploy stage needs no
  // checkpoint, so completing it must move current_stage to dev_verify in the same payload.
  Artifact built =
      Record("deployment_unit", Stage("", "dev_deploy", "", "none", J{Entry("build", kT1)}));
  // Rows with a null prev test the payload alone. In "skips build" the only entry is dev_deploy
  // where build belongs, the checkpoint makes dev_deploy the expected current stage instead of
  // build, and dev_deploy is not a gated stage, which gives the three rules in that order. The
  // story row passes with an array as data because the artifact type is looked at before the data
  // is decoded.
  struct Case {
    const char* name;
    const Artifact* prev;
    Artifact next;
    std::string rules;
  } cases[] = {
      {"ungated stage advances", &built,
       Record("deployment_unit", Stage("", "dev_verify", "", "none",
                                       J{Entry("build", kT1), Entry("dev_deploy", kT2)})),
       ""},
      {"ungated stage asks a checkpoint", &built,
       Record("deployment_unit", Stage("", "dev_verify", "", "pending",
                                       J{Entry("build", kT1), Entry("dev_deploy", kT2)})),
       "checkpoint_without_stage,checkpoint_not_allowed"},
      {"wrong first stage", nullptr, Record("deployment_unit", Stage("", "build", "", "", J())),
       ""},
      {"skips build", nullptr,
       Record("deployment_unit",
              Stage("", "build", "dev_deploy", "pending", J{Entry("dev_deploy", kT1)})),
       "out_of_order_stage,invalid_current_stage,checkpoint_not_required"},
      {"too many", nullptr,
       Record("bolt", Stage("simple", "", "", "",
                            J{Entry("plan", kT1), Entry("implement", kT1), Entry("test", kT1),
                              Entry("x", kT1)})),
       "too_many_stages"},
      {"capital bolt type", nullptr, Record("bolt", Stage("Simple", "", "", "")),
       "invalid_lifecycle_config"},
      {"no bolt type", nullptr, Record("bolt", Stage("", "", "", "")), "invalid_lifecycle_config"},
      {"string entry", nullptr, Record("bolt", Stage("spike", "", "", "", J{"explore"})),
       "invalid_type"},
      {"not a machine", nullptr, Record("story", "[1]"), ""},
      {"ddd current stage", nullptr, Record("bolt", Stage("ddd", "design", "", "")),
       "invalid_current_stage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rules(validateAIDLCStageMachine(c.prev, c.next)), c.rules) << c.name;
  }
  // The rule name is the same for each configuration failure, so the received text is checked too:
  // it quotes the type as written, and "Simple" is not matched to "simple".
  auto bad = validateAIDLCStageMachine(nullptr, Record("bolt", Stage("Simple", "", "", "")));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].received, "unsupported bolt_type \"Simple\"");
  auto skip = validateAIDLCStageMachine(
      &built, Record("deployment_unit", Stage("", "dev_deploy", "", "none",
                                              J{Entry("build", kT1), Entry("dev_verify", kT2)})));
  // Stops here on an empty result, since back() on an empty vector is undefined.
  ASSERT_FALSE(skip.empty());
  // The payload also breaks state rules, because dev_verify sits in the place of dev_deploy. Those
  // details come first; the transition check returns right after this one, so it is the last.
  EXPECT_EQ(skip.back().rule, "stage_must_complete_current_stage");
  EXPECT_EQ(skip.back().expected, "dev_deploy");
}

// The ai-dlc workflow in a store, with the hierarchy the cascade walks.
struct AIDLC {
  // Uses EXPECT because gtest's fatal assertions return from the enclosing function and cannot be
  // used in a constructor.
  AIDLC() {
    auto defs = loadBuiltinWorkflowsFromFS(builtinDefinitionsFS());
    EXPECT_TRUE(defs);
    for (const auto& d : *defs) f.Register(d);
    inst = f.Instance("ai-dlc", f.AddWorkspace("ws1"));
  }
  // Creates an artifact through the store, so the lifecycle checks at creation run for it too. The
  // data is taken by value because target_scope is added to it. On failure the test is marked
  // failed and an empty artifact comes back, as a fatal assertion cannot be used in a function
  // that returns a value.
  Artifact Make(const std::string& type, const std::string& title,
                std::optional<std::string> parent, J data = J::object()) {
    data["target_scope"] = "workspace";
    CreateArtifactParams p{type, parent, title, "", 0, "", base::DumpJSON(data)};
    auto a = f.store->CreateArtifact(f.ctx, inst.id, p);
    EXPECT_TRUE(a) << type << ": " << (a ? "" : a.error().message());
    return a ? *a : Artifact{};
  }
  // Walks a claimed simple bolt through its stages to the approved test checkpoint.
  void Walk(const Artifact& bolt) {
    const char* stages[] = {"plan", "implement", "test"};
    J history = J::array();
    for (int i = 0; i < 3; ++i) {
      // Reads the artifact again for each stage so that members set elsewhere, such as bolt_type,
      // stories and what the claim wrote, are sent back along with the stage members.
      auto stored = f.store->GetArtifact(f.ctx, bolt.id);
      ASSERT_TRUE(stored);
      J data = *base::ParseOrderedJSON(stored->data);
      history.push_back(Entry(stages[i], kT1));
      // The full history is sent each time, not just the new entry, because earlier entries must
      // come back unchanged and the list may not get shorter.
      data["stages_completed"] = history;
      data["pending_checkpoint_stage"] = stages[i];
      data["checkpoint_status"] = "pending";
      ASSERT_TRUE(f.store->UpdateArtifact(f.ctx, bolt.id, {.data = base::DumpJSON(data)}))
          << stages[i];
      data["checkpoint_status"] = "approved";
      ASSERT_TRUE(f.store->UpdateArtifact(f.ctx, bolt.id, {.data = base::DumpJSON(data)}))
          << stages[i];
      // The first two stages take three updates each: ask, approve, advance. The last takes two,
      // because no stage follows test, and the bolt is completed with its approved checkpoint
      // still in place.
      if (i < 2) {
        // After an approval the machine accepts one move: no pending stage, status "none" and the
        // next stage as current, all in the same update. After plan that means current_stage
        // becomes implement.
        data.erase("pending_checkpoint_stage");
        data["checkpoint_status"] = "none";
        data["current_stage"] = stages[i + 1];
        auto r = f.store->UpdateArtifact(f.ctx, bolt.id, {.data = base::DumpJSON(data)});
        ASSERT_TRUE(r) << stages[i] << ": " << r.error().message();
      }
    }
  }
  testing::StoreFixture f;
  WorkflowInstance inst;
};

// Two units under one intent, each with its own bolt, let the test see the cascade stop at the
// intent after the first bolt and reach it after the second.
TEST(AIDLCLifecycle, ClaimStartsTheMachineAndCompletionCascades) {
  AIDLC w;
  Artifact intent = w.Make("intent", "intent", std::nullopt);
  Artifact u1 = w.Make("unit", "u1", intent.id);
  Artifact u2 = w.Make("unit", "u2", intent.id);
  Artifact s1 = w.Make("story", "s1", u1.id);
  Artifact s2 = w.Make("story", "s2", u2.id);
  // Belongs to u2 but is listed by no bolt that gets created. It serves as the wrong-unit
  // reference below, and at the end it must still be a draft.
  Artifact other_unit_story = w.Make("story", "s-other", u2.id);

  // Story references are checked at creation.
  struct Refused {
    const char* name;
    J stories;
    // Text that must occur within the error message. The duplicate row pads the second id with
    // spaces and expects the bare id back, so references are compared after trimming.
    std::string rules;
  } refused[] = {
      {"duplicate", J{s1.id, " " + s1.id + " "},
       "data.stories: duplicate reference (" + s1.id + ")"},
      {"missing", J{"art_none"}, "data.stories: missing reference (art_none)"},
      {"not a story", J{u1.id}, "data.stories: invalid reference type (unit)"},
      {"other unit", J{other_unit_story.id}, "data.stories: invalid story lineage (" + u2.id + ")"},
  };
  // Every attempt creates a bolt under u1, which is why a story of u2 is refused there; the id in
  // that message is the story's own unit.
  for (const auto& r : refused) {
    CreateArtifactParams p{
        "bolt",
        u1.id,
        "b",
        "",
        0,
        "",
        base::DumpJSON(
            J{{"bolt_type", "simple"}, {"stories", r.stories}, {"target_scope", "workspace"}})};
    auto got = w.f.store->CreateArtifact(w.f.ctx, w.inst.id, p);
    ASSERT_FALSE(got) << r.name;
    EXPECT_NE(got.error().message().find(r.rules), std::string::npos)
        << r.name << ": " << got.error().message();
  }

  Artifact b1 = w.Make("bolt", "b1", u1.id, J{{"bolt_type", "simple"}, {"stories", J{s1.id}}});
  Artifact b2 = w.Make("bolt", "b2", u2.id, J{{"bolt_type", "simple"}, {"stories", J{s2.id}}});
  auto claimed = w.f.store->ClaimArtifact(w.f.ctx, b1.id, "chat-1");
  ASSERT_TRUE(claimed) << claimed.error().message();
  J data = *base::ParseOrderedJSON(claimed->data);
  EXPECT_EQ(data["current_stage"], "plan");
  EXPECT_EQ(data["checkpoint_status"], "none");
  // The start time in the data must be the very text of the row's update time, so the claim has to
  // use one time for both.
  EXPECT_EQ(data["started_at"], claimed->updated_at);
  // The claim sets several members of the data but records them as a single change of the data
  // field.
  EXPECT_EQ(w.f.Count("SELECT COUNT(*) FROM artifact_events WHERE artifact_id = ? AND "
                      "event_type = 'field_updated' AND field_name = 'data'",
                      {b1.id}),
            1);

  // Setting the status by an update is refused; completion needs every stage.
  auto by_update = w.f.store->UpdateArtifact(w.f.ctx, b1.id, {.status = "completed"});
  ASSERT_FALSE(by_update);
  EXPECT_NE(by_update.error().message().find("use complete operation"), std::string::npos)
      << by_update.error().message();
  // The claimed bolt has no completed stage yet, so completion must be refused even though the
  // bolt is claimed.
  auto early = w.f.store->CompleteArtifact(w.f.ctx, b1.id);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("incomplete stage sequence"), std::string::npos)
      << early.error().message();

  // A fatal assertion inside Walk leaves only Walk, so this wrapper is needed to end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(w.Walk(b1));
  auto done1 = w.f.store->CompleteArtifact(w.f.ctx, b1.id);
  ASSERT_TRUE(done1) << done1.error().message();
  auto status = [&](const Artifact& a) {
    return w.f.Text("SELECT status FROM artifacts WHERE id = ?", {a.id});
  };
  EXPECT_EQ(status(s1), "completed");
  EXPECT_EQ(status(u1), "completed");
  EXPECT_NE(status(intent), "completed");  // u2 is still open
  EXPECT_NE(status(s2), "completed");

  ASSERT_TRUE(w.f.store->ClaimArtifact(w.f.ctx, b2.id, "chat-1"));
  ASSERT_NO_FATAL_FAILURE(w.Walk(b2));
  auto done2 = w.f.store->CompleteArtifact(w.f.ctx, b2.id);
  ASSERT_TRUE(done2) << done2.error().message();
  for (const Artifact* a : {&s2, &u2, &intent}) EXPECT_EQ(status(*a), "completed") << a->title;
  // One completion time for the whole cascade.
  EXPECT_EQ(w.f.Count("SELECT COUNT(DISTINCT completed_at) FROM artifacts WHERE id IN (?, ?, ?, ?)",
                      {b2.id, s2.id, u2.id, intent.id}),
            1);
  // The unit was completed although this story was not, and the cascade left the story alone.
  EXPECT_EQ(status(other_unit_story), "draft");
}

// The bolt's data is not JSON, which the stage machine would refuse with invalid_lifecycle_config.
// That every hook accepts it shows that the stage rules are not applied to this workflow.
TEST(AIDLCLifecycle, OtherWorkflowsAreAcceptedAsTheyAre) {
  testing::StoreFixture f;
  WorkflowDefinition def = testing::TestWorkflow("AI-DLC");
  Artifact a = Record("bolt", "[not json");
  StoreLifecycleLookup lookup(*f.store);
  EXPECT_TRUE(validateCreateLifecycle(f.ctx, lookup, &def, a));
  EXPECT_TRUE(validateUpdateLifecycle(f.ctx, lookup, &def, a, a));
  // Starts as a copy, so equal data after the call means that the claim hook wrote no stage
  // members.
  Artifact claimed = a;
  EXPECT_TRUE(applyClaimLifecycle(f.ctx, lookup, &def, a, claimed));
  EXPECT_EQ(claimed.data, a.data);
  auto records =
      resolveCompletionLifecycle(f.ctx, lookup, &def, a, "2026-01-01T00:00:00.000000000Z");
  ASSERT_TRUE(records);
  // Just the artifact itself is returned, completed at the given time, with no cascade to other
  // records.
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].status, "completed");
  EXPECT_EQ((*records)[0].completed_at, "2026-01-01T00:00:00.000000000Z");
}

}  // namespace
}  // namespace velmora::workflows
