// Session modes, models and options: the ordering rules of the state itself,
// then the setters against the scripted agent (real child, real pipes),
// including agents that change the state while a setter is in flight.
#include "providers/acp/process/session_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/testing.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;

// Leaves the category and the list of offered values at their defaults, so an option built here is
// no view of the mode or the model until the caller sets the category.
ConfigOption Option(std::string id, std::string value) {
  return ConfigOption{.id = std::move(id), .name = "N", .type = "select", .current_value = value};
}

// The steps build on one state and depend on their order: the sequence 7 set by the second options
// update is the mark that the reply cases further down are measured against.
TEST(SessionStateTest, GenerationAndSequenceDecideWhoWins) {
  SessionState s;
  s.adoptModeSnapshot(SessionModes{"default", {{"default", "Default", ""}, {"plan", "Plan", ""}}});
  s.updateConfigOptions({Option("effort", "low")});

  // A setter yields to any agent-side change since it read the generation,
  // whichever state the change touched.
  int64_t gen = s.Generation();
  // Only an option changes here, yet the generation is shared, so it has moved past the value read
  // above and the mode setter must yield. The sequence 7 also becomes the last agent sequence.
  s.updateConfigOptions({Option("effort", "high")}, 7);
  EXPECT_EQ(s.applyClientMode(gen, "plan"), SessionState::Apply::kYielded);
  EXPECT_EQ(s.GetModeState()->current_mode_id, "default");
  // Reading the generation again is what lets the very same value through: the earlier yield left
  // no trace beyond the unchanged mode.
  gen = s.Generation();
  EXPECT_EQ(s.applyClientMode(gen, "plan"), SessionState::Apply::kApplied);
  EXPECT_EQ(s.GetModeState()->current_mode_id, "plan");
  EXPECT_EQ(s.Generation(), gen);  // the client's own apply is no agent change

  // A mode update without mode state stores nothing, yet an option setter
  // in flight yields to it (the model's yields to reports of the model only).
  SessionState bare;
  gen = bare.Generation();
  bare.updateCurrentMode("plan", 3);
  EXPECT_FALSE(bare.GetModeState().has_value());
  // The generation has grown here, but no model was reported, so the model's own rule lets the
  // value through even on a state that holds no model.
  EXPECT_EQ(bare.applyClientModel(gen, "m"), SessionState::Apply::kApplied);
  std::vector<ConfigOption> after;
  EXPECT_EQ(bare.applyClientConfigValue(gen, "x", "y", &after), SessionState::Apply::kYielded);

  // The sequence only grows; a reply read before the last applied agent
  // update is stale, one read after it (or without a sequence) is adopted.
  s.updateCurrentMode("default", 5);
  // The mode update just above carried 5, which is below the 7 already recorded, so the mark stays
  // at 7: a lower sequence never pulls it back.
  EXPECT_EQ(s.LastAgentSessionStateSeq(), 7);
  // The rows run in order against one state. With the mark at 7, a reply read at 6 is stale and
  // one at 7 is adopted, since an equal sequence is not older. 9 is adopted and raises the mark, 0
  // skips the comparison, and 8 is then stale against 9.
  struct Case {
    int64_t reply_seq;
    bool adopted;
  } cases[] = {{6, false}, {7, true}, {9, true}, {0, true}, {8, false}};
  for (const auto& c : cases) {
    const int64_t before = s.Generation();
    std::vector<ConfigOption> got;
    EXPECT_EQ(s.adoptConfigOptionsFromResponse({Option("effort", "r")}, c.reply_seq, &got),
              c.adopted)
        << c.reply_seq;
    // An adopted reply counts as a change by the agent and raises the generation by exactly one,
    // so other setters in flight yield to it. A refused reply must leave the generation alone.
    EXPECT_EQ(s.Generation(), before + (c.adopted ? 1 : 0)) << c.reply_seq;
    // The out list is filled only on adoption, so a caller cannot mistake a refused list for the
    // one in force.
    EXPECT_EQ(got.empty(), !c.adopted);
  }
  // The mark was raised by the adopted reply at 9. Neither the reply without a sequence nor the
  // refused one at 8 moved it.
  EXPECT_EQ(s.LastAgentSessionStateSeq(), 9);

  // An option setter for an unknown id changes nothing and still applies.
  gen = s.Generation();
  // The result tells whether the generation still matched, not whether an option was found, so a
  // caller cannot use it to detect an unknown id.
  EXPECT_EQ(s.applyClientConfigValue(gen, "nope", "v", &after), SessionState::Apply::kApplied);
  EXPECT_EQ(after, s.GetConfigOptions());
  // The value "r" comes from the last adopted reply, the one without a sequence, which shows that
  // the out list is the current list even when the setter changed nothing.
  EXPECT_EQ(after[0].current_value, "r");

  // An empty list clears the options.
  s.updateConfigOptions({});
  EXPECT_FALSE(s.SupportsConfigOptions());
}

// A session whose "mode" option and mode state both offer default,
// acceptEdits and plan; the option list also holds an unrelated option.
void TwoViewsOfTheMode(SessionState& s, std::string mode = "default") {
  // Both views start on the same value, so no follow takes place during the setup. The "mode"
  // option is second in the list on purpose: it must be found by its category, and the cases below
  // can change index 0 as the unrelated option.
  s.adoptModeSnapshot(SessionModes{
      mode, {{"default", "Manual", ""}, {"acceptEdits", "Edits", ""}, {"plan", "Plan", ""}}});
  ConfigOption m = Option("mode", mode);
  m.category = "mode";
  m.options = {{"default", "Manual", ""}, {"acceptEdits", "Edits", ""}, {"plan", "Plan", ""}};
  s.updateConfigOptions({Option("effort", "low"), m});
}

// Works on its own copy of the list, so the state's options change only when the result is handed
// back. The value is moved into the match, so the list may hold at most one option of category
// "mode".
std::vector<ConfigOption> WithMode(std::vector<ConfigOption> options, std::string value) {
  for (auto& o : options) {
    if (o.category == "mode") o.current_value = std::move(value);
  }
  return options;
}

// Looks the option up by category rather than by id, and gives an empty string when the list has
// no such option.
std::string ModeOptionValue(const SessionState& s) {
  for (const auto& o : s.GetConfigOptions()) {
    if (o.category == "mode") return o.current_value;
  }
  return "";
}

TEST(SessionStateTest, ModeStateAndModeOptionFollowEachOther) {
  // Whichever view changes, to an id the other knows, the other follows and
  // the change says so; an id the other view does not know leaves it alone.
  struct Case {
    std::string name;
    // Makes the change and hands back its Follow. Agent-side calls return it directly, while the
    // setters and the reply adoption fill it through an out parameter, so their lambdas pass on a
    // local one.
    std::function<SessionState::Follow(SessionState&)> change;
    std::string want_mode;
    std::string want_option;
    bool options_followed;
    std::optional<std::string> mode_followed;
    // One for a change by the agent, zero for an applied client value, whose follow leaves the
    // generation alone too. The yielded row shows one because its lambda makes an agent change of
    // its own first.
    int64_t generation_grows;
  };
  const std::vector<Case> cases = {
      {"agent mode update", [](SessionState& s) { return s.updateCurrentMode("acceptEdits", 4); },
       "acceptEdits", "acceptEdits", true, std::nullopt, 1},
      {"agent mode update the option does not offer",
       [](SessionState& s) { return s.updateCurrentMode("custom"); }, "custom", "default", false,
       std::nullopt, 1},
      {"agent option update",
       [](SessionState& s) {
         // Starting from the current list changes only the mode's value. The follow then names the
         // mode id alone, because the options were what the caller itself replaced and need no
         // second report.
         return s.updateConfigOptions(WithMode(s.GetConfigOptions(), "plan"), 4);
       },
       "plan", "plan", false, "plan", 1},
      {"agent option update to a mode the state does not offer",
       [](SessionState& s) {
         // The mode state offers no "yolo", so it stays on "default" while the option shows the
         // new value. The two views may therefore differ, and code reading one must not assume the
         // other.
         return s.updateConfigOptions(WithMode(s.GetConfigOptions(), "yolo"));
       },
       "default", "yolo", false, std::nullopt, 1},
      {"agent update of another option",
       [](SessionState& s) {
         auto o = s.GetConfigOptions();
         // Index 0 is the "effort" option. The mode option's value is the same before and after,
         // so replacing the whole list must not be taken for a change of mode.
         o[0].current_value = "high";
         return s.updateConfigOptions(o);
       },
       "default", "default", false, std::nullopt, 1},
      {"client mode",
       [](SessionState& s) {
         SessionState::Follow f;
         EXPECT_EQ(s.applyClientMode(s.Generation(), "plan", &f), SessionState::Apply::kApplied);
         return f;
       },
       "plan", "plan", true, std::nullopt, 0},
      {"client mode yielded",
       [](SessionState& s) {
         SessionState::Follow f;
         const int64_t gen = s.Generation();
         // A model update is enough to move the shared generation, even though this fixture holds
         // no model state. The mode setter that read it earlier yields, and its Follow stays
         // empty.
         s.updateCurrentModel("m");
         EXPECT_EQ(s.applyClientMode(gen, "plan", &f), SessionState::Apply::kYielded);
         return f;
       },
       "default", "default", false, std::nullopt, 1},
      {"client option value",
       [](SessionState& s) {
         SessionState::Follow f;
         std::vector<ConfigOption> after;
         EXPECT_EQ(s.applyClientConfigValue(s.Generation(), "mode", "acceptEdits", &after, &f),
                   SessionState::Apply::kApplied);
         // The out list already carries the new value, so the owner can build its event from it
         // without reading the state again.
         EXPECT_EQ(after, s.GetConfigOptions());
         return f;
       },
       "acceptEdits", "acceptEdits", false, "acceptEdits", 0},
      {"client value of another option",
       [](SessionState& s) {
         SessionState::Follow f;
         std::vector<ConfigOption> after;
         EXPECT_EQ(s.applyClientConfigValue(s.Generation(), "effort", "high", &after, &f),
                   SessionState::Apply::kApplied);
         return f;
       },
       "default", "default", false, std::nullopt, 0},
      {"options adopted from a reply",
       [](SessionState& s) {
         SessionState::Follow f;
         std::vector<ConfigOption> after;
         // A read sequence of 0 means that no order is known, so the reply is adopted without a
         // staleness check. Its changed mode value then moves the mode state, as an agent's option
         // update would.
         EXPECT_TRUE(s.adoptConfigOptionsFromResponse(WithMode(s.GetConfigOptions(), "plan"), 0,
                                                      &after, &f));
         return f;
       },
       "plan", "plan", false, "plan", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s;
    TwoViewsOfTheMode(s);
    // Read after the fixture's own agent-side changes, so that the growth checked below counts
    // only what the case did.
    const int64_t gen = s.Generation();
    const SessionState::Follow f = c.change(s);
    EXPECT_EQ(s.GetModeState()->current_mode_id, c.want_mode);
    EXPECT_EQ(ModeOptionValue(s), c.want_option);
    ASSERT_EQ(f.options.has_value(), c.options_followed);
    if (f.options) {
      // The follow carries the whole list, not just the option that moved, because the event made
      // from it announces the full list.
      EXPECT_EQ(*f.options, s.GetConfigOptions());
    }
    EXPECT_EQ(f.mode_id, c.mode_followed);
    EXPECT_EQ(s.Generation(), gen + c.generation_grows);
    // The follow is announced with the change's source.
    std::vector<std::string> told;
    for (const ACPEvent& ev : f.Events("agent")) {
      told.push_back(ev.type);
      // Each follow event carries one of two payloads, a mode change or an option update, so
      // testing the first decides which one holds the source.
      const std::string source =
          ev.mode_change ? ev.mode_change->source : ev.config_option_update->source;
      EXPECT_EQ(source, "agent") << ev.type;
    }
    // One event for each view that followed and none otherwise. A client mode change that moved
    // the option gives 1 + 0 = 1, and a yielded one gives 0.
    EXPECT_EQ(told.size(), size_t{c.options_followed} + size_t{c.mode_followed.has_value()});
  }

  // Without a "mode" option, or without a mode state, nothing follows.
  SessionState bare;
  bare.updateConfigOptions({Option("effort", "low")});
  // The "effort" option has no category, so it is no view of the mode, and the mode update finds
  // nothing to move.
  EXPECT_FALSE(bare.updateCurrentMode("plan").options.has_value());
  EXPECT_EQ(bare.GetConfigOptions()[0].current_value, "low");
  ConfigOption m = Option("mode", "plan");
  m.category = "mode";
  // The earlier mode update stored nothing, since there was no mode state to update. The option's
  // value "plan" therefore has no state to carry over to, although it is the same id.
  EXPECT_FALSE(bare.updateConfigOptions({m}).mode_id.has_value());
}

// Options as an agent shows its model in them: the model without its effort,
// and the effort apart; neither value is a model id.
std::vector<ConfigOption> ModelOptions(std::string model, std::string effort) {
  // Splits what the model id holds in one string: "gpt-5.6-sol[low]" is shown as the value
  // "gpt-5.6-sol" here and "low" in the second option. Comparing either value with a model id
  // would never match.
  ConfigOption m = Option("model", std::move(model));
  m.category = "model";
  ConfigOption e = Option("reasoning_effort", std::move(effort));
  e.category = "thought_level";
  return {m, e};
}

// Each row has two phases around a single apply step, so the table covers an agent that speaks
// before its reply, after it, or both.
TEST(SessionStateTest, ModelSetterYieldsOnlyToAReportOfTheModel) {
  // What the agent does between the setter's read of the generation and
  // its apply step (before its reply), then what it does after the apply.
  struct Case {
    std::string name;
    std::function<void(SessionState&)> before_reply;
    std::function<void(SessionState&)> after_apply;
    SessionState::Apply want_apply;
    std::string want_model;
  };
  const auto nothing = [](SessionState&) {};
  const std::vector<Case> cases = {
      {"options announce the new model first",
       [](SessionState& s) { s.updateConfigOptions(ModelOptions("gpt-5.6-sol", "low"), 3); },
       nothing, SessionState::Apply::kApplied, "gpt-5.6-sol[low]"},
      {"a mode changes meanwhile", [](SessionState& s) { s.updateCurrentMode("plan", 3); }, nothing,
       SessionState::Apply::kApplied, "gpt-5.6-sol[low]"},
      {"options announce the model after the reply", nothing,
       [](SessionState& s) { s.updateConfigOptions(ModelOptions("gpt-5.6-sol", "low"), 4); },
       SessionState::Apply::kApplied, "gpt-5.6-sol[low]"},
      {"the agent reports the requested model first",
       [](SessionState& s) { s.updateCurrentModel("gpt-5.6-sol[low]", 3); }, nothing,
       SessionState::Apply::kYielded, "gpt-5.6-sol[low]"},
      {"the agent reports another model first",
       [](SessionState& s) {
         // The options update alone would leave the setter free to apply. It is the model update
         // after it that makes the setter yield, and the agent's "m[high]" stands.
         s.updateConfigOptions(ModelOptions("gpt-5.6-sol", "low"), 2);
         s.updateCurrentModel("m[high]", 3);
       },
       nothing, SessionState::Apply::kYielded, "m[high]"},
      {"a snapshot is adopted meanwhile",
       [](SessionState& s) { s.adoptModelSnapshot(SessionModels{.current_model_id = "m[high]"}); },
       nothing, SessionState::Apply::kYielded, "m[high]"},
      {"the agent changes the model later",
       [](SessionState& s) { s.updateConfigOptions(ModelOptions("gpt-5.6-sol", "low"), 3); },
       [](SessionState& s) { s.updateCurrentModel("m[high]", 5); }, SessionState::Apply::kApplied,
       "m[high]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s;
    s.adoptModeSnapshot(SessionModes{"default", {{"default", "D", ""}, {"plan", "P", ""}}});
    // This snapshot is itself a report of the model. It comes before the generation is read below,
    // so it is not newer than the setter's reading and does not make the setter yield.
    s.adoptModelSnapshot(SessionModels{.current_model_id = "m[medium]"});
    s.updateConfigOptions(ModelOptions("m", "medium"));
    const int64_t gen = s.Generation();
    c.before_reply(s);
    // The generation passed in may be out of date by now. The mode's setter would yield on that
    // alone, but this one compares it with the generation of the last model report.
    EXPECT_EQ(s.applyClientModel(gen, "gpt-5.6-sol[low]"), c.want_apply);
    c.after_apply(s);
    // Checked after both phases, so the expected model may come from a later agent update even
    // when the setter was applied.
    EXPECT_EQ(s.GetModelState()->current_model_id, c.want_model);
  }
}

TEST(SessionStateTest, CommandsAbsentDiffersFromEmptyAndCopiesAreDeep) {
  SessionState s;
  EXPECT_FALSE(s.GetCommands().has_value());
  // An empty list and no list are two different answers: the first means that the agent reported
  // having no commands, the second that it has not reported yet.
  s.updateCommands(std::vector<AvailableCommand>{});
  ASSERT_TRUE(s.GetCommands().has_value());
  EXPECT_TRUE(s.GetCommands()->empty());
  const int64_t gen = s.Generation();
  s.updateCommands(
      std::vector<AvailableCommand>{{"/review", "Review", AvailableCommandInput{"pr"}}});
  EXPECT_EQ(s.Generation(), gen);  // commands are no part of the generation
  auto got = s.GetCommands();
  // Changes a nested field of the returned copy. If any level were shared with the state, the next
  // read would show "changed" instead of "pr".
  got->at(0).input->hint = "changed";
  EXPECT_EQ(s.GetCommands()->at(0).input->hint, "pr");
  // Passing no list returns the state to "not reported", which an empty list would not do.
  s.updateCommands(std::nullopt);
  EXPECT_FALSE(s.GetCommands().has_value());
}

// ---- against the scripted agent ------------------------------------------------------

constexpr const char* kSessionNew = R"({"sessionId":"sess_1",
  "modes":{"currentModeId":"default","availableModes":[
    {"id":"default","name":"Default"},{"id":"plan","name":"Plan"},{"id":"architect","name":"A"}]},
  "models":{"currentModelId":"m1","availableModels":[
    {"modelId":"m1","name":"One"},{"modelId":"","name":"Blank"},{"modelId":"m2","name":"Two"}]},
  "configOptions":[{"id":"effort","name":"Effort","type":"select","currentValue":"low",
    "options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]},
    {"id":"sandbox","name":"Sandbox","type":"select","currentValue":"on","options":[]}]})";

// Holds one option where the default session has two, with a value the client never asks for. A
// test can therefore tell from the size and the value that the agent's list replaced the old one
// whole.
constexpr const char* kAgentOptions = R"([{"id":"effort","name":"Effort","type":"select",
  "currentValue":"agent","options":[]}])";

// Builds the agent's scenario as JSON text, so every argument must be valid JSON by itself. The
// constructor performs no handshake: a test calls it first, and only then does the process hold
// the session's modes, models and options.
class StatefulAgent {
 public:
  // `methods`: the agent's scripted answers, a JSON object of method to steps.
  // `extra`: more scenario members, as JSON object members ("" for none).
  explicit StatefulAgent(const std::string& methods = "{}",
                         const std::string& session_new = kSessionNew,
                         const std::string& extra = "")
      : log_(dir_.File("methods.jsonl")),
        h_({.scenario = "{\"session_new\":" + session_new + ",\"methods\":" + methods +
                        (extra.empty() ? "" : "," + extra) +
                        ",\"methods_log\":" + base::DumpJSON(nlohmann::json(log_)) + "}"}) {}

  AgentHarness& h() { return h_; }
  Process& p() { return *h_.process; }
  // How often the agent received `method`.
  int Received(std::string_view method) const {
    // Reads the log from the beginning on each call, so the count covers the agent's whole life,
    // not the time since the last call.
    std::ifstream f(log_);
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      // A line that does not parse is skipped and not counted, which also covers a line read while
      // the agent is still writing it.
      auto v = base::ParseJSON(line);
      if (v && (*v)["method"] == method) ++n;
    }
    return n;
  }
  // Takes the events out of the queue, so a second call returns only what arrived since. A test
  // that polls has to gather the results itself.
  std::vector<ACPEventPtr> Events() { return h_.process->Events().Drain(); }

 private:
  // The order of these members matters: the log path is made from the directory, and the harness's
  // scenario from the log path. Destruction runs the other way, so the harness goes before the
  // directory it logs into.
  base::testing::TempDir dir_;
  std::string log_;
  AgentHarness h_;
};

// Wraps the body of an update as one scripted step. It names no session, unlike the test below,
// which writes its step by hand to address another one.
std::string Update(std::string_view update) {
  return std::string(R"({"op":"update","update":)") + std::string(update) + "}";
}

TEST(SessionStateTest, SetterYieldsToAnAgentUpdateSentBeforeTheReply) {
  // The agent announces a mode (the requested one, or another) before it
  // answers: its value stands, with one event, from the agent. The same
  // update for another session (a sub-agent's) is none of this state's.
  struct Case {
    std::string session;
    std::string agent_mode;
    std::string want_mode;
    std::string want_source;
  } cases[] = {
      {"sess_1", "plan", "plan", "agent"},
      {"sess_1", "architect", "architect", "agent"},
      {"child_1", "architect", "plan", "client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.agent_mode);
    StatefulAgent a(R"({"session/set_mode":[{"op":"update","session":")" + c.session +
                    R"(","update":{"sessionUpdate":"current_mode_update","currentModeId":")" +
                    c.agent_mode + R"("}},{"op":"reply"}]})");
    ASSERT_TRUE(a.h().Handshake());
    // A yielded setter still succeeds: the agent accepted the request, and only the local apply
    // step was skipped.
    ASSERT_TRUE(a.p().Sessions().SetMode(base::Context::Background(), "plan"));
    auto evs = a.Events();
    // One event in each row. When the setter yields it adds none of its own, and an update for the
    // other session gives none. No polling is needed, because the setter returns only after what
    // the agent sent before the reply was handled.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->type, "mode_change");
    EXPECT_EQ(evs[0]->mode_change, (ModeChangeEvent{c.want_mode, c.want_source}));
    EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, c.want_mode);
    const bool yielded = c.want_source == "agent";
    // The two log lines exclude each other, so a change is logged either as yielded or as made.
    EXPECT_EQ(a.h().Logged("mode change yielded to agent canonical update"), yielded);
    EXPECT_EQ(a.h().Logged("mode changed"), !yielded);
  }
}

TEST(SessionStateTest, ConfigUpdateBetweenWriteAndReplyMakesTheModeYieldButNotTheModel) {
  const std::string config_update =
      Update(std::string(R"({"sessionUpdate":"config_option_update","configOptions":)") +
             kAgentOptions + "}");
  StatefulAgent a(R"({"session/set_mode":[)" + config_update + R"(,{"op":"reply"}],
      "session/set_model":[)" +
                  config_update + R"(,{"op":"reply"}]})");
  ASSERT_TRUE(a.h().Handshake());
  ASSERT_TRUE(a.p().Sessions().SetMode(base::Context::Background(), "plan"));
  // The agent accepted "plan", but its options update had moved the generation before the reply
  // was handled, so the requested mode is not stored.
  EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, "default");
  // Options are no report of the model: the model the agent accepted is
  // the one held and told.
  ASSERT_TRUE(a.p().Sessions().SetModel(base::Context::Background(), "m2"));
  EXPECT_EQ(a.p().Session().GetModelState()->current_model_id, "m2");
  auto evs = a.Events();
  // Each request brings one options event from the agent, and only the model's setter adds its
  // own. The mode setter yielded and must stay silent, so the third event is the model change.
  ASSERT_EQ(evs.size(), 3u);
  for (const auto& ev : {evs[0], evs[1]}) {
    EXPECT_EQ(ev->type, "config_option_update");
    EXPECT_EQ(ev->config_option_update->source, "agent");
  }
  EXPECT_EQ(evs[2]->model_change, (ModelChangeEvent{"m2", "client"}));
  ASSERT_EQ(a.p().Session().GetConfigOptions().size(), 1u);
  EXPECT_EQ(a.p().Session().GetConfigOptions()[0].current_value, "agent");
  EXPECT_TRUE(a.h().Logged("mode change yielded to agent canonical update"));
  EXPECT_FALSE(a.h().Logged("model change yielded to agent canonical update"));
}

TEST(SessionStateTest, SetModelHoldsTheModelInForceWhateverTheAgentsOrder) {
  // An agent that shows the model in its options (model and effort apart)
  // announces them before or after its reply; a report of the model itself
  // before the reply, or after it, still wins.
  constexpr const char* kModelNew = R"({"sessionId":"sess_1",
    "models":{"currentModelId":"m[medium]","availableModels":[
      {"modelId":"m[medium]","name":"M"},{"modelId":"gpt-5.6-sol[low]","name":"Sol"}]},
    "configOptions":[{"id":"model","name":"Model","category":"model","type":"select",
      "currentValue":"m","options":[{"value":"m","name":"M"},{"value":"gpt-5.6-sol","name":"S"}]},
      {"id":"reasoning_effort","name":"Effort","category":"thought_level","type":"select",
      "currentValue":"medium","options":[{"value":"medium","name":"Medium"},
      {"value":"low","name":"Low"}]}]})";
  // Neither value equals the id that is being set, "gpt-5.6-sol[low]", so the process cannot read
  // these options as a confirmation of the model.
  const std::string options = Update(R"({"sessionUpdate":"config_option_update","configOptions":[
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5.6-sol",
       "options":[]},{"id":"reasoning_effort","name":"Effort","category":"thought_level",
       "type":"select","currentValue":"low","options":[]}]})");
  const std::string reply = R"({"op":"reply"})";
  const auto model_update = [](std::string_view id) {
    return Update(std::string(R"({"sessionUpdate":"current_model_update","currentModelId":")") +
                  std::string(id) + R"("})");
  };
  struct Case {
    std::string name;
    // The agent plays the steps in this order, so the place of the reply decides what counts as
    // sent before or after it.
    std::vector<std::string> steps;
    std::string want;
    std::string want_last_source;
  } cases[] = {
      {"options before the reply", {options, reply}, "gpt-5.6-sol[low]", "client"},
      {"options after the reply", {reply, options}, "gpt-5.6-sol[low]", "client"},
      {"the model reported before the reply",
       {options, model_update("gpt-5.6-sol[low]"), reply},
       "gpt-5.6-sol[low]",
       "agent"},
      {"a later change of the agent",
       {options, reply, model_update("m[medium]")},
       "m[medium]",
       "agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatefulAgent a(R"({"session/set_model":[)" + base::JoinStrings(c.steps, ",") + "]}",
                    kModelNew);
    ASSERT_TRUE(a.h().Handshake());
    ASSERT_TRUE(a.p().Sessions().SetModel(base::Context::Background(), "gpt-5.6-sol[low]"));
    std::vector<ModelChangeEvent> told;
    // Steps placed after the reply may be handled when the setter has already returned, so the
    // outcome is polled for. Each poll empties the queue, which is why the model events are
    // gathered outside the lambda.
    EXPECT_TRUE(base::testing::Eventually([&] {
      for (const auto& e : a.Events()) {
        if (e->model_change) told.push_back(*e->model_change);
      }
      // Waits for the event and the state together, since the two are read at different moments
      // and one can be seen before the other.
      return !told.empty() && told.back().source == c.want_last_source &&
             a.p().Session().GetModelState()->current_model_id == c.want;
    }));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), (ModelChangeEvent{c.want, c.want_last_source}));
    EXPECT_EQ(a.p().Session().GetModelState()->current_model_id, c.want);
  }
}

TEST(SessionStateTest, AppliedSettersStoreAndAnnounceFromTheClient) {
  StatefulAgent a;
  ASSERT_TRUE(a.h().Handshake());
  auto ctx = base::Context::Background();
  // A mode outside the list is still the agent's to judge.
  ASSERT_TRUE(a.p().Sessions().SetMode(ctx, "custom"));
  ASSERT_TRUE(a.p().Sessions().SetModel(ctx, "m2"));
  ASSERT_TRUE(a.p().Sessions().SetConfigOption(ctx, "effort", "high"));
  // No option of that id, reply without options: nothing changes, but the
  // unchanged list is announced.
  ASSERT_TRUE(a.p().Sessions().SetConfigOption(ctx, "unknown", "x"));
  EXPECT_EQ(a.Received("session/set_mode"), 1);
  // The call for the unknown option is counted too: an option id is not checked locally, so the
  // agent receives both requests.
  EXPECT_EQ(a.Received("session/set_config_option"), 2);
  EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, "custom");
  EXPECT_EQ(a.p().Session().GetModelState()->current_model_id, "m2");
  auto opts = a.p().Session().GetConfigOptions();
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].current_value, "high");
  EXPECT_EQ(opts[1].current_value, "on");

  auto evs = a.Events();
  // One event per setter, in the order of the calls, including the one that changed nothing.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0]->mode_change, (ModeChangeEvent{"custom", "client"}));
  EXPECT_EQ(evs[1]->model_change, (ModelChangeEvent{"m2", "client"}));
  ASSERT_TRUE(evs[2]->config_option_update);
  EXPECT_EQ(evs[2]->config_option_update->source, "client");
  EXPECT_EQ(evs[2]->config_option_update->config_options[0].current_value, "high");
  EXPECT_EQ(evs[3]->config_option_update->config_options, opts);
  EXPECT_TRUE(a.h().Logged("using unstable ACP feature: session/set_model"));
  EXPECT_EQ(a.h().CountLogged("config option changed"), 2u);
}

TEST(SessionStateTest, SetModelRefusedLocallyForUnknownIds) {
  StatefulAgent a;
  ASSERT_TRUE(a.h().Handshake());
  struct Case {
    // The empty id is refused although the session lists a model with a blank id, because blank
    // ids are left out of the available ones, as the message shows. "M1" fails because the
    // comparison respects case, and the last row checks that a quote inside an id is escaped.
    std::string id;
    std::string want;
  } cases[] = {
      {"", R"(model "" is not in available models (m1, m2))"},
      {"m3", R"(model "m3" is not in available models (m1, m2))"},
      {"M1", R"(model "M1" is not in available models (m1, m2))"},
      {"a\"b", R"(model "a\"b" is not in available models (m1, m2))"},
  };
  for (const auto& c : cases) {
    auto st = a.p().Sessions().SetModel(base::Context::Background(), c.id);
    ASSERT_FALSE(st.has_value()) << c.id;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The refusal happens before anything is sent, so the agent sees no request, no event goes out
  // and the model stays as it was.
  EXPECT_EQ(a.Received("session/set_model"), 0);
  EXPECT_TRUE(a.Events().empty());
  EXPECT_EQ(a.p().Session().GetModelState()->current_model_id, "m1");
}

TEST(SessionStateTest, UnsupportedFeaturesAreRefusedWithoutAsking) {
  // The session has a mode state whose list is empty, and no options. A current mode with nothing
  // to choose from counts as no support for modes.
  StatefulAgent a("{}", R"({"sessionId":"sess_1","modes":{"currentModeId":"x",
      "availableModes":[]}})");
  ASSERT_TRUE(a.h().Handshake());
  auto ctx = base::Context::Background();
  EXPECT_EQ(a.p().Sessions().SetMode(ctx, "x").error().message(),
            "modes not supported by this agent");
  EXPECT_EQ(a.p().Sessions().SetModel(ctx, "m").error().message(),
            "model selection not supported by this agent");
  EXPECT_EQ(a.p().Sessions().SetConfigOption(ctx, "a", "b").error().message(),
            "config options not supported by this agent");
  EXPECT_EQ(a.Received("session/set_mode") + a.Received("session/set_model") +
                a.Received("session/set_config_option"),
            0);
  EXPECT_FALSE(a.p().Session().GetCommands().has_value());  // never reported
}

TEST(SessionStateTest, ConfigReplyOptionsAdoptedOrRefused) {
  // The reply's options are canonical; a reply that is no valid result is
  // an error and changes nothing; an error reply is the call's error.
  StatefulAgent a(std::string(R"({"session/set_config_option":[{"op":"reply","result":
      {"configOptions":[{"id":"effort","name":"Effort","type":"select","currentValue":"max",
       "options":[]}]}}]})"));
  ASSERT_TRUE(a.h().Handshake());
  ASSERT_TRUE(a.p().Sessions().SetConfigOption(base::Context::Background(), "effort", "high"));
  ASSERT_EQ(a.p().Session().GetConfigOptions().size(), 1u);
  // The agent answered "max" to a request for "high", and the answer wins over the requested
  // value. The list also shrinks from two options to one, since a reply replaces it whole.
  EXPECT_EQ(a.p().Session().GetConfigOptions()[0].current_value, "max");
  auto evs = a.Events();
  ASSERT_EQ(evs.size(), 1u);
  // The list came from the agent's reply, yet the source is the client, because the client's
  // setter caused the change.
  EXPECT_EQ(evs[0]->config_option_update->source, "client");
  EXPECT_EQ(evs[0]->config_option_update->config_options, a.p().Session().GetConfigOptions());

  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"op":"reply","result":{"configOptions":5}})",
       "parse session/set_config_option result: "},
      {R"({"op":"reply","result":[1,2]})", "parse session/set_config_option result: "},
      {R"({"op":"reply_error","error":{"code":-32602,"message":"bad value"}})",
       "session/set_config_option call: RPC error -32602: bad value"},
      // The agent vanishes before it answers.
      {R"({"op":"exit","code":1})", "session/set_config_option call: client stopped"},
  };
  for (const auto& c : cases) {
    // Each row needs an agent of its own, as the last one ends its process and the others must
    // start from the value "low".
    StatefulAgent b(R"({"session/set_config_option":[)" + c.reply + "]}");
    ASSERT_TRUE(b.h().Handshake());
    auto st = b.p().Sessions().SetConfigOption(base::Context::Background(), "effort", "high");
    ASSERT_FALSE(st.has_value()) << c.reply;
    // Only the beginning is compared, because the text after the prefix of a parse error comes
    // from the parser.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_EQ(b.p().Session().GetConfigOptions()[0].current_value, "low");
    // Only option updates are ruled out, so an agent that exits may still cause events of other
    // types.
    for (const auto& ev : b.Events()) EXPECT_NE(ev->type, "config_option_update");
  }

  // A null result brings no options: the optimistic path applies.
  StatefulAgent n(R"({"session/set_config_option":[{"op":"reply","null":true}]})");
  ASSERT_TRUE(n.h().Handshake());
  ASSERT_TRUE(n.p().Sessions().SetConfigOption(base::Context::Background(), "effort", "high"));
  EXPECT_EQ(n.p().Session().GetConfigOptions()[0].current_value, "high");
}

TEST(SessionStateTest, AgentListSentAfterTheReplyIsTheOneThatRemains) {
  // Whether the agent's later update is handled before or after the reply
  // is examined, its list is the one kept.
  StatefulAgent a(
      std::string(R"({"session/set_config_option":[{"op":"reply","result":
      {"configOptions":[{"id":"effort","name":"Effort","type":"select","currentValue":"reply",
       "options":[]}]}},)") +
      Update(std::string(R"({"sessionUpdate":"config_option_update","configOptions":)") +
             kAgentOptions + "}") +
      "]}");
  ASSERT_TRUE(a.h().Handshake());
  ASSERT_TRUE(a.p().Sessions().SetConfigOption(base::Context::Background(), "effort", "high"));
  // The update follows the reply, so the setter may return before it is handled. The size is
  // checked along with the value, because the list must be the agent's as a whole.
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto o = a.p().Session().GetConfigOptions();
    return o.size() == 1 && o[0].current_value == "agent";
  }));
  // The agent's event always goes out, after the client's when that one
  // was adopted.
  std::vector<ACPEventPtr> evs;
  EXPECT_TRUE(base::testing::Eventually([&] {
    for (auto& e : a.Events()) evs.push_back(e);
    return !evs.empty() && evs.back()->config_option_update->source == "agent";
  }));
  // Two events when the reply was examined first: the client's adoption, then the agent's update.
  // One when the update was applied first, since the reply then has the lower read sequence and is
  // refused as stale.
  EXPECT_LE(evs.size(), 2u);
}

TEST(SessionStateTest, AnAgentUpdateAfterTheReplyIsKeptAndToldLast) {
  // The agent answers a setter, then announces a value of its own: the
  // state keeps the agent's value, and its event is the last one, whichever
  // of the setter's thread and the reader's gets there first. Each case runs
  // a few times, since that order is the race.
  using Told = std::pair<std::string, std::string>;  // value, source
  struct Case {
    std::string method;
    std::string update;
    std::function<base::Status(Process&)> set;
    std::function<std::string(Process&)> state;
    // Gives nothing for an event that does not concern the case's own state, so that the gathered
    // list holds only values that can be compared.
    std::function<std::optional<Told>(const ACPEvent&)> told;
    std::string want;
  };
  const auto ctx = base::Context::Background();
  const std::vector<Case> cases = {
      {"session/set_mode", R"({"sessionUpdate":"current_mode_update","currentModeId":"architect"})",
       [&](Process& p) { return p.Sessions().SetMode(ctx, "plan"); },
       [](Process& p) { return p.Session().GetModeState()->current_mode_id; },
       [](const ACPEvent& e) -> std::optional<Told> {
         if (!e.mode_change) return std::nullopt;
         return Told{e.mode_change->mode_id, e.mode_change->source};
       },
       "architect"},
      {"session/set_model", R"({"sessionUpdate":"current_model_update","currentModelId":"m1"})",
       [&](Process& p) { return p.Sessions().SetModel(ctx, "m2"); },
       [](Process& p) { return p.Session().GetModelState()->current_model_id; },
       [](const ACPEvent& e) -> std::optional<Told> {
         if (!e.model_change) return std::nullopt;
         return Told{e.model_change->model_id, e.model_change->source};
       },
       "m1"},
      {"session/set_config_option",
       std::string(R"({"sessionUpdate":"config_option_update","configOptions":)") + kAgentOptions +
           "}",
       [&](Process& p) { return p.Sessions().SetConfigOption(ctx, "effort", "high"); },
       [](Process& p) { return p.Session().GetConfigOptions().at(0).current_value; },
       [](const ACPEvent& e) -> std::optional<Told> {
         // The value is taken from the first option, so an update with an empty list must be
         // passed over before it is indexed.
         if (!e.config_option_update || e.config_option_update->config_options.empty()) {
           return std::nullopt;
         }
         return Told{e.config_option_update->config_options[0].current_value,
                     e.config_option_update->source};
       },
       "agent"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(c.method + " round " + std::to_string(round));
      // The update comes straight after the reply, so the reader may handle it while the setter's
      // thread is still on its apply step.
      StatefulAgent a(R"({")" + c.method + R"(":[{"op":"reply"},)" + Update(c.update) + "]}");
      ASSERT_TRUE(a.h().Handshake());
      ASSERT_TRUE(c.set(a.p()));
      std::vector<Told> told;
      EXPECT_TRUE(base::testing::Eventually([&] {
        for (const auto& e : a.Events()) {
          if (auto t = c.told(*e)) told.push_back(*t);
        }
        // Waits for the agent's event rather than for a number of events, because the client's
        // event appears only in the rounds where its setter got there first.
        return std::ranges::any_of(told, [](const Told& t) { return t.second == "agent"; });
      }));
      ASSERT_FALSE(told.empty());
      // This holds because a change and its event stay under one event-order lock. Without it the
      // setter could store its value, be overtaken by the agent's update and event, and announce
      // its older value last.
      EXPECT_EQ(told.back(), (Told{c.want, "agent"}));
      EXPECT_EQ(c.state(a.p()), c.want);
    }
  }
}

// Both views offer the same three ids and start on "default", so whichever view a setter changes,
// the other one knows the new id and has to follow.
constexpr const char* kTwoViewsNew = R"({"sessionId":"sess_1",
  "modes":{"currentModeId":"default","availableModes":[
    {"id":"default","name":"Manual"},{"id":"acceptEdits","name":"Edits"},{"id":"plan","name":"Plan"}]},
  "configOptions":[{"id":"mode","name":"Mode","category":"mode","type":"select",
    "currentValue":"default","options":[{"value":"default","name":"Manual"},
    {"value":"acceptEdits","name":"Edits"},{"value":"plan","name":"Plan"}]}]})";

TEST(SessionStateTest, EachSetterLeavesBothViewsOnTheModeTheAgentIsIn) {
  // Agents that confirm a mode only through the other view (the mode setter
  // through the "mode" option, the option setter through a mode update),
  // and one that confirms nothing: after each setter both views name the
  // new mode, announced once each, from whoever made the change.
  using Told = std::pair<std::string, std::string>;  // type, source
  struct Case {
    std::string name;
    // One more member of the agent's scenario, which selects the view it confirms through. An
    // empty string adds nothing, and the agent then confirms neither view.
    std::string extra;
    bool set_mode;  // else the "mode" option
    // The order is part of the expectation: the view that was changed is announced first and the
    // one that followed comes second, both with the same source.
    std::vector<Told> want;
  } cases[] = {
      {"mode confirmed as an option",
       R"("mode_via_option":"mode")",
       true,
       {{"config_option_update", "agent"}, {"mode_change", "agent"}}},
      {"option confirmed as a mode",
       R"("option_via_mode":"mode")",
       false,
       {{"mode_change", "agent"}, {"config_option_update", "agent"}}},
      {"mode not confirmed",
       "",
       true,
       {{"mode_change", "client"}, {"config_option_update", "client"}}},
      {"option not confirmed",
       "",
       false,
       {{"config_option_update", "client"}, {"mode_change", "client"}}},
  };
  const auto ctx = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatefulAgent a("{}", kTwoViewsNew, c.extra);
    ASSERT_TRUE(a.h().Handshake());
    // Two changes in a row, so that the second starts from a state that a follow has already
    // touched. Views that had drifted apart in the first round would show in the next.
    for (const std::string want : {"acceptEdits", "plan"}) {
      ASSERT_TRUE(c.set_mode ? a.p().Sessions().SetMode(ctx, want)
                             : a.p().Sessions().SetConfigOption(ctx, "mode", want));
      EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, want);
      EXPECT_EQ(a.p().Session().GetConfigOptions().at(0).current_value, want);
      std::vector<Told> told;
      // Takes only this round's events, since the previous round emptied the queue. Each event
      // must carry the new mode, whichever view it describes.
      for (const auto& ev : a.Events()) {
        if (ev->mode_change) {
          told.emplace_back(ev->type, ev->mode_change->source);
          EXPECT_EQ(ev->mode_change->mode_id, want);
        } else if (ev->config_option_update) {
          told.emplace_back(ev->type, ev->config_option_update->source);
          EXPECT_EQ(ev->config_option_update->config_options.at(0).current_value, want);
        }
      }
      // Comparing the whole list also catches a doubled announcement, for instance a setter that
      // announces a change the agent's update has already told.
      EXPECT_EQ(told, c.want);
    }
  }
}

TEST(SessionStateTest, AModeOfferedOnlyAsAnOptionIsSetThroughThatOption) {
  // No mode state, and the "mode" option after another one: the mode setter
  // sets that option by its own id, and nothing asks for session/set_mode.
  StatefulAgent a("{}", R"({"sessionId":"sess_1","configOptions":[
    {"id":"effort","name":"Effort","type":"select","currentValue":"low","options":[]},
    {"id":"agent","name":"Agent","category":"mode","type":"select","currentValue":"build",
     "options":[{"value":"build","name":"Build"},{"value":"plan","name":"Plan"}]}]})");
  ASSERT_TRUE(a.h().Handshake());
  // Support for modes looks at the mode state alone, so it is false here even though a mode can be
  // set. Callers that hide mode selection on this answer would miss such an agent.
  ASSERT_FALSE(a.p().Session().SupportsModes());
  ASSERT_TRUE(a.p().Sessions().SetMode(base::Context::Background(), "plan"));
  EXPECT_EQ(a.Received("session/set_mode"), 0);
  ASSERT_EQ(a.Received("session/set_config_option"), 1);
  auto opts = a.p().Session().GetConfigOptions();
  ASSERT_EQ(opts.size(), 2u);
  // The first option stays as it was, which shows that the target was found by its category and
  // not by its position. The request used the option's own id, "agent".
  EXPECT_EQ(opts[0].current_value, "low");
  EXPECT_EQ(opts[1].current_value, "plan");
  auto evs = a.Events();
  // There is no mode state to follow the option, so the change gives a single options event and no
  // mode change.
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(evs[0]->config_option_update);
  EXPECT_EQ(evs[0]->config_option_update->source, "client");
  EXPECT_EQ(evs[0]->config_option_update->config_options, opts);
}

TEST(SessionStateTest, AgentEmptyListEndsConfigOptions) {
  StatefulAgent a;
  ASSERT_TRUE(a.h().Handshake());
  // A prompt turn is used to make the agent send an update when no setter is in flight, so the
  // empty list arrives as a plain change by the agent.
  ASSERT_TRUE(
      a.p().SendPrompt(base::Context::Background(),
                       AgentHarness::Steps("[" + Update(R"({"sessionUpdate":"config_option_update",
          "configOptions":[]})") + "]")));
  // The empty list takes away the support the session started with, and later setters are refused
  // as if the agent had never offered options.
  EXPECT_FALSE(a.p().Session().SupportsConfigOptions());
  EXPECT_EQ(a.p()
                .Sessions()
                .SetConfigOption(base::Context::Background(), "effort", "high")
                .error()
                .message(),
            "config options not supported by this agent");
}

TEST(SessionStateTest, NoLockHeldWhileAnAgentSitsOnTheRequest) {
  // The agent never answers set_mode: getters and another setter go on
  // meanwhile, and the cancelled setter changes nothing and emits nothing.
  StatefulAgent a(R"({"session/set_mode":[{"op":"no_reply"}]})");
  ASSERT_TRUE(a.h().Handshake());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Written by the setter's thread and read here only after the join, which is what makes the
  // plain variable sufficient.
  base::Status mode_st = base::Ok();
  // The thread gets its own copy of the context, while the cancel function stays here and ends the
  // wait from outside.
  std::thread setter([&, ctx = ctx] { mode_st = a.p().Sessions().SetMode(ctx, "plan"); });
  // Waits until the agent has logged the request. Without this the getters below could run before
  // the setter is in flight and would prove nothing.
  ASSERT_TRUE(base::testing::Eventually([&] { return a.Received("session/set_mode") == 1; }));
  EXPECT_TRUE(a.p().Session().SupportsModes());
  EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, "default");
  // A whole request and reply completes while the first is still unanswered, so setters do not
  // wait for one another while the agent is being asked.
  ASSERT_TRUE(a.p().Sessions().SetModel(base::Context::Background(), "m2"));
  cancel();
  setter.join();
  ASSERT_FALSE(mode_st.has_value());
  EXPECT_EQ(mode_st.error().message(), "session/set_mode call: context canceled");
  EXPECT_EQ(a.p().Session().GetModeState()->current_mode_id, "default");
  auto evs = a.Events();
  // The one event belongs to the model's setter. The cancelled mode setter never reached its apply
  // step, so it has nothing to announce.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->type, "model_change");
}

}  // namespace
}  // namespace velmora::acp
