// Session connect, state, setters and process stop against the scripted agent
// as a real child process.
#include "runnertool/acpexec/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "providers/acp/process/agent_testing.h"
#include "runnertool/acpexec/runner_test_peer.h"

namespace velmora::acpexec {
namespace {

using namespace testing;
using base::testing::Eventually;

// An agent that reports modes, models, one option and one command.
constexpr std::string_view kRichSession = R"({"session_new": {"sessionId": "sess_1",
  "modes": {"currentModeId": "code", "availableModes": [
    {"id": "code", "name": "Code"}, {"id": "plan", "name": "Plan", "description": "Think first"}]},
  "models": {"currentModelId": "m1", "availableModels": [
    {"modelId": "m1", "name": "M1"}, {"modelId": "m2", "name": "M2", "description": "Bigger"}]},
  "configOptions": [{"id": "effort", "name": "Effort", "type": "select", "currentValue": "low",
    "options": [{"value": "low", "name": "Low"}, {"value": "high", "name": "High"}]}],
  "availableCommands": [{"name": "review", "description": "Review a file",
                         "input": {"hint": "path"}}]}})";

using ACPExecSessionTest = ACPExecFixture;

// Comparing whole texts pins what typed checks would not show: the key order, which keys are left
// out and which are written as null. A snapshot with number 0, for one, prints no "seq" at all.
std::string Text(const rp::ACPSessionStateSnapshot& s) { return rp::ToJSONText(s); }

// A failed call and a state without steering both give the default capability, whose turn id is
// empty, so a caller may poll this until a turn shows up.
rp::ACPSteeringCapability Capability(Runner& r, const std::string& chat) {
  auto s = r.GetSessionState(base::Context::Background(), chat);
  return s && s->steering ? *s->steering : rp::ACPSteeringCapability{};
}

TEST_F(ACPExecSessionTest, ANewRecordAnswersForAnUnknownChatWithEmptyResults) {
  // The spaces around the id are dropped before the lookup: the answer names "chat_x". An unknown
  // chat is a normal answer with nothing in it, not an error.
  auto state = runner->GetSessionState(ctx, " chat_x ");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(Text(*state), R"({"chat_id":"chat_x","active":false,)"
                          R"("steering":{"available":false,"reason":"no_active_turn"},)"
                          R"("commands":null,"config_options":null})");
  EXPECT_TRUE(runner->ActiveProcessStates().empty());

  // Nothing to stop counts as success as well; a caller tells it from a real stop by "stopped" and
  // the skipped reason.
  auto stop = runner->StopProcess(ctx, {.chat_id = "chat_x"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(rp::ToJSONText(*stop),
            R"({"stopped":false,"chat_id":"chat_x","skipped_reason":"no_process"})");

  // A failed setter uses no number.
  auto mode = runner->SetSessionMode(ctx, "chat_x", "plan");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message(), "no process for chat chat_x");
  // GetSessionState shows the current number and draws none, while Next draws the following one.
  // Reading 0 and then 1 proves that neither the refused setter nor the reads used a number up.
  EXPECT_EQ(runner->GetSessionState(ctx, "chat_x")->seq, 0);
  EXPECT_EQ(RunnerTestPeer::Next(*runner, "chat_x").seq, 1);
}

TEST_F(ACPExecSessionTest, BlankIdsAreRefused) {
  const std::string chat_required = "acpexec: chat id is required";
  // The calls return results of different types, so each outcome is flattened to text: "ok" or the
  // error message. A call that wrongly succeeds then shows up as "ok" in the comparison.
  auto err = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // Blank covers the empty string, spaces, tabs and newlines. The case without a provider has a
  // valid chat id, so that the provider check is the one that answers; the case without a chat
  // likewise has a provider.
  const struct {
    std::string name;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"connect without chat",
       [&] { return err(runner->ConnectSession(ctx, {.chat_id = " ", .provider = "x"}, {})); },
       chat_required},
      {"connect without provider",
       [&] { return err(runner->ConnectSession(ctx, {.chat_id = "c", .provider = " \t"}, {})); },
       "acpexec: provider is required"},
      {"state", [&] { return err(runner->GetSessionState(ctx, "\n")); }, chat_required},
      {"mode", [&] { return err(runner->SetSessionMode(ctx, "", "m")); }, chat_required},
      {"model", [&] { return err(runner->SetSessionModel(ctx, " ", "m")); }, chat_required},
      {"option", [&] { return err(runner->SetSessionConfigOption(ctx, "", "k", "v")); },
       chat_required},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

TEST_F(ACPExecSessionTest, ConnectRequestsBecomeStartRequests) {
  // The chat id, provider and resume session id carry outer spaces, which the conversion must
  // trim. The workflow fields have distinct values, so a swap of two would show.
  rp::ConnectACPSessionRequest req{
      .chat_id = " chat_1 ",
      .workspace_id = "ws",
      .provider = " codex-acp ",
      .mcp_token = "tok",
      .working_dir = "/w",
      .resume_acp_session_id = "  s_9 ",
      .acp_provider = rp::ACPProviderSpec{.name = "mine",
                                          .display_name = "Mine",
                                          .command = "agent",
                                          .args = {"--acp"},
                                          .env_vars = {"A=1"},
                                          .channel = "binary",
                                          .source = "custom"},
      .session_kind = "workflow_agent",
      .workflow_instance_id = "wi",
      .workflow_id = "wf",
      .agent_name = "planner",
      .system_prompt = "be brief",
      .tool_names = {"read"},
      .acp_policy = rp::ACPPolicyWire{.system_prompt_mode = "append",
                                      .builtin_tools_mode = "whitelist",
                                      .builtin_tools_allow = {"Read"},
                                      .custom_tools_workflow = "mcp"}};
  acp::StartProcessRequest s = acpStartRequestFromConnect(req);
  EXPECT_EQ(s.chat_id, "chat_1");
  EXPECT_EQ(s.provider_name, "codex-acp");
  EXPECT_EQ(s.session_kind, "workflow_agent");
  EXPECT_EQ(s.work_dir, "/w");
  EXPECT_EQ(s.mcp_token, "tok");
  EXPECT_EQ(s.workflow_instance_id + s.workflow_id + s.agent_name + s.system_prompt,
            "wiwfplannerbe brief");
  ASSERT_TRUE(s.provider_override);
  EXPECT_EQ(s.provider_override->name + " " + s.provider_override->command + " " +
                s.provider_override->args.at(0) + " " + s.provider_override->env_vars.at(0) + " " +
                s.provider_override->channel + " " + s.provider_override->source,
            "mine agent --acp A=1 binary custom");
  EXPECT_TRUE(s.provider_override->is_custom);
  EXPECT_TRUE(s.provider_override->distribution.empty());
  ASSERT_TRUE(s.acp_policy);
  EXPECT_EQ(s.acp_policy->builtin_tools.allow, std::vector<std::string>{"Read"});
  EXPECT_EQ(s.acp_policy->custom_tools.workflow, "mcp");
  ASSERT_TRUE(s.resume_decision);
  EXPECT_EQ(s.resume_decision->requested_provider_type, "acp");
  // The resume hint carries the trimmed provider name and session id, not " codex-acp " and "  s_9
  // " as they were sent.
  EXPECT_EQ(s.resume_decision->requested_provider_name, "codex-acp");
  EXPECT_EQ(s.resume_decision->last_completed_acp_session_id, "s_9");
  EXPECT_EQ(s.resume_decision->initial_strategy, "load_session");
  EXPECT_EQ(s.resume_decision->initial_reason, "engine_resume_checkpoint");

  // The match is exact: other letter case and a leading space both fall back to the regular kind,
  // so a misspelt kind neither becomes a workflow session nor fails the request.
  for (const auto& kind : {"Workflow_Agent", "", "regular_chat", " workflow_agent"}) {
    req.session_kind = kind;
    EXPECT_EQ(acpStartRequestFromConnect(req).session_kind, "regular_chat") << kind;
  }
  // A resume id of blanks alone counts as no id, so there is no hint. The two reset options must
  // stay absent rather than turn into empty records, which a reader could take for a given
  // provider or policy.
  req.resume_acp_session_id = " \t ";
  req.acp_provider.reset();
  req.acp_policy.reset();
  s = acpStartRequestFromConnect(req);
  EXPECT_FALSE(s.resume_decision);
  EXPECT_FALSE(s.provider_override);
  EXPECT_FALSE(s.acp_policy);
}

TEST_F(ACPExecSessionTest, ConnectSendsStateAndEverySnapshotTakesTheNextNumber) {
  const auto spec = Spec(std::string(kRichSession));
  auto snap = runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter());
  ASSERT_TRUE(snap) << snap.error().message();
  // The agent's own part of the snapshot, kept apart from the head with the ids and the number.
  // The agent reported the command as "review"; the snapshot names it "/review".
  const std::string want_tail =
      R"("agent_info":{"name":"scripted-agent","version":"0.1"},)"
      R"("steering":{"available":false,"reason":"no_active_turn"},)"
      R"("modes":{"current_mode_id":"code","available_modes":[{"id":"code","name":"Code"},)"
      R"({"id":"plan","name":"Plan","description":"Think first"}]},)"
      R"("models":{"current_model_id":"m1","available_models":[{"model_id":"m1","name":"M1"},)"
      R"({"model_id":"m2","name":"M2","description":"Bigger"}]},)"
      R"("commands":[{"name":"/review","description":"Review a file","input":{"hint":"path"}}],)"
      R"("config_options":[{"id":"effort","name":"Effort","type":"select","current_value":"low",)"
      R"("options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}]})";
  EXPECT_EQ(Text(*snap),
            R"({"chat_id":"chat_1","workspace_id":"ws_1","seq":1,"active":true,)"
            R"("process":{"process_id":"acp_1","session_id":"sess_1","provider_name":"scripted",)"
            R"("state":"ready"},)" +
                want_tail);
  // The process state goes first, then the same snapshot.
  auto states = sent.Of<rp::ACPProcessState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].workspace_id + "/" + states[0].account_id + "/" + states[0].process_id,
            "ws_1/acct_1/acp_1");
  EXPECT_TRUE(states[0].active);
  ASSERT_EQ(sent.Of<rp::ACPSessionStateSnapshot>().size(), 1u);
  EXPECT_EQ(sent.Of<rp::ACPSessionStateSnapshot>()[0], *snap);

  // Setters answer with a fresh number and no workspace and send nothing;
  // the process's own change events reach the server through the
  // subscription, under the subscription's workspace.
  auto mode = runner->SetSessionMode(ctx, " chat_1", "plan");
  ASSERT_TRUE(mode) << mode.error().message();
  // Not exactly 2: the mode change also raises an event, whose snapshot for the server draws from
  // the same counter. The later setters are compared with "greater" for the same reason.
  EXPECT_GT(mode->seq, 1);
  EXPECT_EQ(mode->workspace_id, "");
  EXPECT_EQ(mode->modes->current_mode_id, "plan");
  auto model = runner->SetSessionModel(ctx, "chat_1", "m2");
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_GT(model->seq, mode->seq);
  EXPECT_EQ(model->models->current_model_id, "m2");
  auto option = runner->SetSessionConfigOption(ctx, "chat_1", "effort", "high");
  ASSERT_TRUE(option) << option.error().message();
  EXPECT_GT(option->seq, model->seq);
  EXPECT_EQ(option->config_options->at(0).current_value, "high");
  EXPECT_FALSE(runner->SetSessionModel(ctx, "chat_1", "m9"));  // not offered: no number used
  auto state = runner->GetSessionState(ctx, "chat_1");
  ASSERT_TRUE(state);
  // Neither the refused model nor this read drew a number. The equality also needs the change
  // events to have drawn theirs before the option's answer did.
  EXPECT_EQ(state->seq, option->seq);
  EXPECT_EQ(state->workspace_id, "");
  // The subscription sends from a task of its own, so the snapshot with "high" may come after the
  // setter has returned. Waiting for it also gives the loop below something to check.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& s : sent.Of<rp::ACPSessionStateSnapshot>()) {
      if (s.workspace_id == "ws_1" && s.config_options &&
          s.config_options->at(0).current_value == "high") {
        return true;
      }
    }
    return false;
  }));
  for (const auto& s : sent.Of<rp::ACPSessionStateSnapshot>()) {
    // The numbers of the setter answers must be missing from what was sent, since those snapshots
    // go to the caller alone.
    EXPECT_NE(s.seq, mode->seq);
    EXPECT_NE(s.seq, option->seq);
  }

  // A second connect reuses the process and sends its own state and snapshot
  // (after the state its debug switch sends for every registered process).
  const size_t states_before = sent.Of<rp::ACPProcessState>().size();
  auto again = runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter());
  ASSERT_TRUE(again) << again.error().message();
  // Here the step is exactly one: reusing the live process raises no change event that would draw
  // a number in between.
  EXPECT_EQ(again->seq, option->seq + 1);
  EXPECT_EQ(again->process->process_id, "acp_1");
  EXPECT_EQ(sent.Of<rp::ACPProcessState>().size(), states_before + 2);
  EXPECT_EQ(sent.Of<rp::ACPSessionStateSnapshot>().back(), *again);
  // One handshake in all: the second connect did not start the agent again.
  EXPECT_EQ(Calls("initialize"), 1);

  // Clearing the subscriptions (at shutdown) starts the numbering again.
  RunnerTestPeer::ClearSessionState(*runner);
  // The process is still there; the number is kept with the subscription records and goes when
  // they are cleared.
  EXPECT_EQ(runner->GetSessionState(ctx, "chat_1")->seq, 0);
  EXPECT_EQ(RunnerTestPeer::Next(*runner, "chat_1").seq, 1);
}

TEST_F(ACPExecSessionTest, AFailedConnectSendsNothing) {
  auto spec = Spec();
  // There is no such program, so the start itself fails. The connect must then leave no trace:
  // nothing sent and no number used.
  spec.command = "/nonexistent/agent-program";
  auto snap = runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter());
  ASSERT_FALSE(snap);
  EXPECT_TRUE(sent.Of<rp::ACPSessionStateSnapshot>().empty());
  EXPECT_TRUE(sent.Of<rp::ACPProcessState>().empty());
  EXPECT_EQ(runner->GetSessionState(ctx, "chat_1")->seq, 0);
}

TEST_F(ACPExecSessionTest, AgentChangesArriveAsNumberedSnapshotsOthersDoNot) {
  const auto spec = Spec(std::string(kRichSession));
  ASSERT_TRUE(runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter()));
  // Drops what the connect sent, so that the counts below start at zero.
  sent.Clear();
  // Every state change is a process state and a snapshot; a usage update and
  // a tool call are neither.
  auto p = Prompt("chat_1", spec, R"([
      {"op": "update", "update": {"sessionUpdate": "usage_update", "used": 10, "size": 100}},
      {"op": "update", "update": {"sessionUpdate": "tool_call", "toolCallId": "t1",
                                  "title": "Read", "kind": "read", "status": "pending"}}])",
                  ctx);
  ASSERT_TRUE(p);
  ASSERT_TRUE(UntilComplete(*p));
  // Waits until the sent counts agree: one snapshot for each process state, plus `extra` snapshots
  // that have no process state. With two states, settled(0) wants 2 snapshots and settled(2) wants
  // 4. The minimum of two states keeps the empty start, 0 == 0, from passing.
  auto settled = [&](size_t extra) {
    return Eventually([&] {
      const size_t states = sent.Of<rp::ACPProcessState>().size();
      return states >= 2 && sent.Of<rp::ACPSessionStateSnapshot>().size() == states + extra;
    });
  };
  ASSERT_TRUE(settled(0)) << sent.Of<rp::ACPProcessState>().size() << " "
                          << sent.Of<rp::ACPSessionStateSnapshot>().size();
  // The first turn's last state change must be over before the counts are cleared, or its messages
  // would be counted for the second turn.
  ASSERT_TRUE(Eventually([&] { return p->Lifecycle().State() == acp::kStateReady; }));
  sent.Clear();

  p = Prompt("chat_1", spec, R"([
      {"op": "update", "update": {"sessionUpdate": "current_mode_update", "currentModeId": "plan"}},
      {"op": "update", "update": {"sessionUpdate": "config_option_update", "configOptions": [
        {"id": "effort", "name": "Effort", "type": "select", "currentValue": "high",
         "options": []}]}}])",
             ctx);
  ASSERT_TRUE(p);
  ASSERT_TRUE(UntilComplete(*p));
  // One extra snapshot for the mode update and one for the option update.
  ASSERT_TRUE(settled(2));
  auto snaps = sent.Of<rp::ACPSessionStateSnapshot>();
  std::vector<int64_t> seqs;
  for (const auto& s : snaps) {
    seqs.push_back(s.seq);
    EXPECT_EQ(s.workspace_id, "ws_1");  // the subscription's workspace
  }
  // Arrival order need not be number order, hence the sort. The absence of gaps means that each
  // number drawn in this stretch belongs to a snapshot that was sent.
  std::sort(seqs.begin(), seqs.end());
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  // Picked by number, since the last snapshot to arrive need not be the newest.
  const auto newest = *std::max_element(snaps.begin(), snaps.end(),
                                        [](const auto& a, const auto& b) { return a.seq < b.seq; });
  EXPECT_EQ(newest.modes->current_mode_id, "plan");
  EXPECT_EQ(newest.config_options->at(0).current_value, "high");
  for (const auto& st : sent.Of<rp::ACPProcessState>()) {
    EXPECT_EQ(st.workspace_id + "/" + st.account_id, "ws_1/acct_1");
  }
}

TEST_F(ACPExecSessionTest, AHigherNumberNeverCarriesOlderContent) {
  // The chat's latest turn changes as fast as it can (t1, t2, ...) while
  // readers take numbered snapshots: sorted by number, the turns they show
  // must never go back.
  ASSERT_TRUE(runner->ConnectSession(ctx, Connect("chat_1", Spec()), {}));
  auto process = runner->manager().GetProcess("chat_1");
  ASSERT_TRUE(process);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 1; !stop; ++i) {
      (void)RunnerTestPeer::Capture(*runner, ctx, process,
                                    {.turn_id = "t" + std::to_string(i), .chat_id = "chat_1"});
    }
  });
  // The readers cut the leading "t" off the turn id and parse the rest, "t12" as 12. An empty id
  // would make that throw, so they start after the first turn is in place.
  ASSERT_TRUE(Eventually([&] { return Capability(*runner, "chat_1").turn_id != ""; }));
  std::mutex mu;
  std::vector<std::pair<int64_t, int>> seen;
  {
    // These threads join when the block ends, so `seen` is complete, 6 x 300 = 1800 entries,
    // before it is sorted, and the writer keeps running through every draw.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 6; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto s = RunnerTestPeer::Next(*runner, "chat_1");
          // Locked after the draw, so that the draws themselves race; entries may therefore be
          // added out of number order.
          std::lock_guard l(mu);
          seen.emplace_back(s.seq, std::stoi(s.steering->turn_id.substr(1)));
        }
      });
    }
  }
  stop = true;
  std::sort(seen.begin(), seen.end());
  std::set<int64_t> unique;
  int backwards = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    unique.insert(seen[i].first);
    // Equal turns are fine, as two draws may fall between two writes.
    if (i > 0 && seen[i - 1].second > seen[i].second) ++backwards;
  }
  EXPECT_EQ(backwards, 0);
  // A number given out twice would make the set smaller than the list.
  EXPECT_EQ(unique.size(), seen.size());
}

TEST_F(ACPExecSessionTest, StopChecksTheExpectedProvider) {
  const auto spec = Spec();
  ASSERT_TRUE(runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter()));
  auto process = runner->manager().GetProcess("chat_1");
  ASSERT_TRUE(process);

  auto mismatch = runner->StopProcess(ctx, {.chat_id = "chat_1", .expected_provider = "other"});
  ASSERT_TRUE(mismatch);
  // A skipped stop still names the process it found, and the state check after it shows that the
  // process was left running.
  EXPECT_EQ(rp::ToJSONText(*mismatch),
            R"({"stopped":false,"chat_id":"chat_1","provider_name":"scripted",)"
            R"("process_id":"acp_1","acp_session_id":"sess_1","state":"ready",)"
            R"("skipped_reason":"provider_mismatch"})");
  EXPECT_EQ(process->Lifecycle().State(), acp::kStateReady);

  sent.Clear();
  // A blank expected provider sets no condition. The "ready" in the answer is the state the stop
  // found; the process itself is stopped afterwards.
  auto stopped = runner->StopProcess(ctx, {.chat_id = "chat_1", .expected_provider = "  "});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(rp::ToJSONText(*stopped),
            R"({"stopped":true,"chat_id":"chat_1","provider_name":"scripted",)"
            R"("process_id":"acp_1","acp_session_id":"sess_1","state":"ready"})");
  EXPECT_EQ(process->Lifecycle().State(), acp::kStateStopped);
  // The stop handler's last word on the process, through the remembered sender.
  auto states = sent.Of<rp::ACPProcessState>();
  ASSERT_FALSE(states.empty());
  EXPECT_FALSE(states.back().active);
  EXPECT_FALSE(states.back().debug_enabled);
  EXPECT_EQ(states.back().workspace_id, "ws_1");

  EXPECT_EQ(runner->StopProcess(ctx, {.chat_id = "chat_1"})->skipped_reason, "no_process");
  auto [done, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // With the context ended the stop is an error, although the same call with a live context
  // answers "no_process".
  auto ended = runner->StopProcess(done, {.chat_id = "chat_1"});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
}

// A switch of the chat to another agent or a model ends the agent but not
// the jobs it started for the user (here in sessions of their own), also
// when it finds the agent gone; the chat's delete or the user's stop, with
// the agent started again, ends those of every launch.
TEST_F(ACPExecSessionTest, ASwitchLeavesTheAgentsJobsAndTheChatsEndEndsThem) {
  const auto spec = Spec();
  const std::string base = dir.File("job");
  auto job = [&](const std::string& role) { return acp::testing::SetsidJobSteps(base, role); };
  auto pidOf = [&](const std::string& role) { return acp::testing::SetsidJobPid(base, role); };
  const rp::StopACPProcessRequest switched{.reason = std::string(rp::kStopReasonProviderSwitch),
                                           .expected_provider = "scripted",
                                           .requested_provider = "other"};
  const struct {
    const char* chat;
    std::string reason;  // of the chat's end
  } ends[] = {{"deleted", "chat_archived"}, {"stopped", "api_stop"}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.chat);
    const std::string chat = end.chat;
    // The jobs of both launches are gathered, so the chat's end is checked against the job of the
    // agent that was switched away as well as that of the live one.
    std::vector<pid_t> jobs;
    auto runOn = [&] {
      for (const pid_t pid : jobs) EXPECT_FALSE(base::testing::ProcessEnded(pid)) << pid;
    };
    for (const std::string launch : {"-1", "-2"}) {
      auto p = Prompt(chat, spec, job(chat + launch), ctx);
      ASSERT_TRUE(p && UntilComplete(*p));
      jobs.push_back(pidOf(chat + launch));
      ASSERT_GT(jobs.back(), 0);
      if (launch == "-2") break;  // the chat's end finds this agent live

      rp::StopACPProcessRequest req = switched;
      req.chat_id = chat;
      auto stop = runner->StopProcess(ctx, req);
      ASSERT_TRUE(stop) << stop.error().message();
      EXPECT_TRUE(stop->stopped);
      EXPECT_EQ(p->Lifecycle().State(), acp::kStateStopped);
      EXPECT_TRUE(Eventually([&] { return base::testing::ProcessEnded(p->Pid()); }));
      runOn();
      // The chat left for a model and moves on again: nothing to stop.
      stop = runner->StopProcess(ctx, req);
      ASSERT_TRUE(stop) << stop.error().message();
      EXPECT_EQ(stop->skipped_reason, "no_process");
      runOn();
    }
    // Both jobs must be alive right before the chat's end, or their end below would prove nothing
    // about this stop.
    runOn();
    auto ended = runner->StopProcess(ctx, {.chat_id = chat, .reason = end.reason});
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(ended->stopped);
    for (const pid_t pid : jobs) {
      EXPECT_TRUE(Eventually([&] { return base::testing::ProcessEnded(pid); })) << pid;
    }
  }
}

// A process still starting is the chat's to stop: the stop names it and
// ends it, the connect waiting for it ends cancelled, and the chat's next
// connect starts the agent again.
TEST_F(ACPExecSessionTest, AStillStartingProcessShowsInTheStateAndIsStopped) {
  const auto spec = Spec(R"({"initialize": "never"})");
  // The start value is an error other than ErrCanceled, so a connect that did not assign its
  // result would not pass the check below.
  base::Result<rp::ACPSessionStateSnapshot> connected = base::Fail(base::Error::New("not run"));
  // ConnectSession blocks while the agent leaves "initialize" unanswered, so it runs on a thread
  // of its own.
  std::jthread connect(
      [&] { connected = runner->ConnectSession(ctx, Connect("chat_1", spec), sent.Emitter()); });
  ASSERT_TRUE(Eventually([&] { return Calls("initialize") == 1; }));
  auto state = runner->GetSessionState(ctx, "chat_1");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->active);
  ASSERT_TRUE(state->process);
  EXPECT_EQ(state->process->state, "initializing");
  EXPECT_FALSE(state->agent_info);  // not registered yet
  auto stop = runner->StopProcess(ctx, {.chat_id = "chat_1"});
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(stop->stopped);
  EXPECT_EQ(stop->skipped_reason, "");
  EXPECT_EQ(stop->process_id, "acp_1");
  EXPECT_EQ(stop->state, "initializing");
  // `connected` is written by the other thread, so it may be read only after the join.
  connect.join();
  ASSERT_FALSE(connected);
  EXPECT_TRUE(base::Is(connected.error(), base::ErrCanceled)) << connected.error().message();
  EXPECT_TRUE(sent.Of<rp::ACPSessionStateSnapshot>().empty());

  auto again = runner->ConnectSession(ctx, Connect("chat_1", Spec()), sent.Emitter());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->active);
  // The count covers both launches, the unanswered one and the new one.
  EXPECT_EQ(Calls("initialize"), 2);
}

}  // namespace
}  // namespace velmora::acpexec
