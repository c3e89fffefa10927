// The Manager against the scripted agent as a real child process.
#include "providers/acp/manager/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "base/time_text.h"
#include "config/system_config.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;
using testing::GroupAlive;

// Reads to the end of the stream without asking for a size first, so it also works on files under
// /proc, which report a size of zero; LaunchOf depends on this. A file that cannot be opened gives
// an empty string, not an error, so a caller comparing contents sees "".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Holds one manager at a time together with the directory, settings and log capture it works over.
// Members are destroyed in reverse order, so the manager goes before the capture, the settings its
// callback reads and the directory its agents write to; keep `manager` declared below those three.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // A fresh manager; `tweak` adds to the fixture's options.
  void Make(const std::function<void(ManagerOptions&)>& tweak = nullptr) {
    // The old manager is gone before the capture is replaced. What it logs on its way out goes to
    // the old capture, so WasLogged sees nothing of an earlier manager, and two managers do not
    // run agents over the same files at once.
    manager.reset();
    capture = std::make_shared<log::testing::SharedCaptureHandler>();
    // The short window lets a start that is not answered end in about 2 s. With the ticker off, an
    // idle process is stopped when a test calls ReapIdleProcesses and not at some moment of the
    // reaper's own.
    ManagerOptions o{.logger = log::Logger(capture),
                     .system_config = config::Defaults(),
                     .catalog = {.cache_dir = ""},
                     .startup_window = 2s,
                     .startup_registry_check = false,
                     .reaper_ticker = false};
    // Runs after the defaults are filled in, so a test can replace one as well as add to them, as
    // those do that set `startup_window` to 30 s because their agent takes longer than 2 s to come
    // up.
    if (tweak) tweak(o);
    manager = NewManager(std::move(o));
  }

  // A fresh manager whose agents' environment settings are `settings`.
  void MakeWithSettings() {
    // The callback gives out a copy of `settings` as it is at the moment of the call, taken under
    // the lock. A test can therefore change the map between two messages and have the next launch
    // see the change, with no new manager.
    Make([this](ManagerOptions& o) {
      o.env_overrides = [this] {
        std::lock_guard l(settings_mu);
        return settings;
      };
    });
  }

  // The scripted agent as a provider definition of its own.
  Provider Agent(const std::string& scenario, const std::string& name = "scripted") {
    // The scenario sits in a file named after the agent, and the definition holds just its path.
    // Writing that file again, by hand or by calling this with the same name, changes what the
    // next process does while the definition stays equal; tests use this to mend an agent without
    // changing its launch.
    const std::string s = dir.Write("scenario-" + name + ".json", scenario);
    return Provider{.name = name,
                    .command = "python3",
                    .args = {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"},
                    .env_vars = {"ACP_AGENT_SCENARIO=" + s, "ACP_AGENT_PIDFILE=" + Pidfile(name),
                                 "ACP_AGENT_ENVFILE=" + dir.File("env-" + name + ".json")},
                    .channel = "binary"};
  }
  // One file for each agent name, not for each launch. Two agents in one test need different names
  // if their process groups are to be told apart.
  std::string Pidfile(const std::string& name = "scripted") {
    return dir.File("pids-" + name + ".json");
  }
  pid_t Pgid(const std::string& name = "scripted") {
    // The child writes its pid file some time after it was launched, so the wait comes first and
    // Pgid doubles as a check that the child is up. A file that does not parse gives 0. Tests that
    // restart an agent under the same name read the old group before they send the next message.
    EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(Pidfile(name)); }));
    auto v = base::ParseJSON(ReadFile(Pidfile(name)));
    return v ? (*v)["pgid"].get<pid_t>() : 0;
  }
  // Counts the requests of one method across every process of the test.
  int Calls(const std::string& method) {
    // Reads the log from its start at each call, so a test that wants the calls of one case
    // removes the file beforehand or compares with an earlier count. A missing log counts as 0,
    // and a line that does not parse, such as one still being written, adds nothing.
    std::ifstream f(dir.File("methods.log"));
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      n += v && (*v)["method"] == method;
    }
    return n;
  }
  std::string Logged() const { return dir.File("methods.log"); }
  // The session methods the agents received, in order (a cancel aside).
  std::vector<std::string> SessionCallsLogged() const {
    std::vector<std::string> sent;
    std::ifstream log(Logged());
    for (std::string line; std::getline(log, line);) {
      auto v = base::ParseJSON(line);
      // A line that does not parse, or has no method, becomes "" and is dropped by the prefix
      // test, as is "initialize". What remains can be compared as an exact sequence, which checks
      // the order of the calls as well as their number.
      const std::string method = v ? v->value("method", "") : "";
      if (method.starts_with("session/") && method != "session/cancel") sent.push_back(method);
    }
    return sent;
  }

  SendMessageRequest Send(const Provider& p, std::string steps = "[]") {
    // The content is the word "steps:" followed by a JSON list, which the scripted agent plays
    // during that turn; the default "[]" is a turn with no steps of its own. The definition
    // travels in the request, so the agent need not be known to the manager by name. Tests with
    // several chats replace `chat_id` afterwards.
    return SendMessageRequest{.chat_id = "chat_1",
                              .provider_name = p.name,
                              .provider_override = p,
                              .work_dir = dir.path(),
                              .content = "steps:" + steps};
  }
  StartProcessRequest Start(const Provider& p) {
    // The same chat, agent and directory as Send gives, so a process started through this one and
    // a message sent through that one concern the same launch.
    return StartProcessRequest{.chat_id = "chat_1",
                               .provider_name = p.name,
                               .provider_override = p,
                               .work_dir = dir.path()};
  }
  // A first turn on `req`'s chat, answered, after which the user picks
  // the mode "plan"; its process, null (with a failure) when either failed.
  std::shared_ptr<Process> AnsweredThenPlan(const SendMessageRequest& req) {
    // The turn is read to its end before the mode is picked, so the pick falls between turns and
    // on a live process. How the turn ended is not looked at here. The returned pointer keeps the
    // process object alive, so a test can still read its state after the manager has let it go.
    auto first = manager->SendMessage(ctx, req);
    EXPECT_TRUE(first) << first.error().message();
    if (!first) return nullptr;
    UntilComplete(*first->process);
    const bool picked = manager->SetSessionMode(ctx, req.chat_id, "plan").has_value();
    EXPECT_TRUE(picked);
    return picked ? first->process : nullptr;
  }
  // Events up to the turn's "complete" (or an error).
  static std::vector<ACPEventPtr> UntilComplete(Process& p) {
    // Takes events off the process's queue, so a later call begins with what came after this turn.
    // An error event ends the loop as a complete one does, since nothing more of that turn is
    // awaited. If Receive gives nothing within its 20 s, the loop ends too and the result holds
    // what came until then.
    std::vector<ACPEventPtr> out;
    while (auto ev = p.Events().Queue().Receive(base::Context::Background(), 20s)) {
      out.push_back(*ev);
      if ((*ev)->type == kEventComplete || (*ev)->type == kEventError) break;
    }
    return out;
  }
  // The text of the turn's tokens up to its end.
  static std::string ReplyText(Process& p) {
    // Joins the token events in the order they came and passes over the other types. A turn with
    // the step {"op":"updates","n":2} sends the tokens "0" and "1", so it reads "01"; with n 1 it
    // reads "0". Tests use this to tell whose answer they got.
    std::string reply;
    for (const auto& ev : UntilComplete(p)) {
      if (ev->type == kEventToken) reply += ev->content;
    }
    return reply;
  }
  bool WasLogged(std::string_view message) const {
    // Compares the message text whole and ignores a record's other fields. It covers the time
    // since the last Make, so in a test with several cases a line logged by an earlier case still
    // counts.
    for (const auto& r : capture->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  // The status as one JSON string. Tests compare it whole, which also shows that no further key is
  // present, or look for the phase at position 1: the opening brace is at 0, and "phase" is the
  // first key.
  std::string Status(const std::string& chat = "chat_1") {
    return base::DumpJSON(ChatRuntimeStatusToJSON(manager->GetChatRuntimeStatus(chat)));
  }

  base::testing::TempDir dir;
  // Guards `settings`, which the manager's callback may read on a thread that is sending a message
  // while the test's own thread changes it.
  std::mutex settings_mu;
  std::map<std::string, std::map<std::string, std::string>> settings;  // by provider
  std::shared_ptr<log::testing::SharedCaptureHandler> capture;
  std::unique_ptr<Manager> manager;
  base::Context ctx = base::Context::Background();
};

std::string WithLog(const std::string& dir_log, std::string extra = "") {
  // Builds the scenario by joining text, so `extra` must begin with a comma and leave out the
  // closing brace. For example, the path /t/m.log with extra ,"initialize":"never" gives
  // {"methods_log":"/t/m.log","initialize":"never"}. The path goes in as it is, so it must hold
  // nothing that JSON would want escaped.
  return R"({"methods_log":")" + dir_log + "\"" + extra + "}";
}

using ManagerReadinessTest = ManagerFixture;

TEST_F(ManagerReadinessTest, FirstSendStartsAndTheNextReusesTheProcess) {
  const Provider agent = Agent(WithLog(Logged()));
  auto first = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->started_process);
  // Nothing ran in this chat before, so there can be no events left over from an earlier turn.
  EXPECT_TRUE(first->between_turn_events.empty());
  EXPECT_EQ(first->process->Identity().id, "acp_1");
  ASSERT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);
  // The start time is formatted from the process itself and the whole string is compared, so the
  // status must report that process's own time and carry no error or recovery fields while it is
  // ready.
  EXPECT_EQ(Status(), R"({"phase":"ready","provider_name":"scripted","started_at":")" +
                          base::FormatTimeText(first->process->StartedAt()) + "\"}");

  auto second = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->started_process);
  EXPECT_EQ(second->process, first->process);
  ASSERT_EQ(UntilComplete(*second->process).back()->type, kEventComplete);
  // The agent's side of the reuse: one process was initialized and both prompts reached it. The
  // pointer comparison above shows the same thing from the manager's side.
  EXPECT_EQ(Calls("initialize"), 1);
  EXPECT_EQ(Calls("session/prompt"), 2);
  EXPECT_TRUE(WasLogged("acp_resume_decision_complete"));
}

TEST_F(ManagerReadinessTest, RuntimeIdentityDecidesReuse) {
  // `change` is applied to a copy of the first request, so a row differs from it in just the
  // fields it names. `reused` says whether the second message must land on the same process.
  struct Case {
    std::string name;
    std::function<void(SendMessageRequest&)> change;
    bool reused;
  };
  // White space around an id does not count: " a " equals "a" and "w\t" equals "w". The base
  // request leaves `session_kind` unset, which must mean the same as "regular_chat". A really
  // different agent name, workflow or workflow instance has to bring a new process.
  const std::vector<Case> cases = {
      {"white space around ids",
       [](auto& r) {
         r.agent_name = " a ";
         r.workflow_id = "w\t";
       },
       true},
      {"regular_chat spelled out", [](auto& r) { r.session_kind = "regular_chat"; }, true},
      {"another agent name", [](auto& r) { r.agent_name = "b"; }, false},
      {"another workflow instance", [](auto& r) { r.workflow_instance_id = "i2"; }, false},
      {"another workflow", [](auto& r) { r.workflow_id = "w2"; }, false},
  };
  const Provider agent = Agent("{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a process. In the first round there is none to stop, so this also
    // relies on a stop for a chat with no process succeeding.
    ASSERT_TRUE(manager->StopProcess("chat_1"));
    SendMessageRequest base = Send(agent);
    base.agent_name = "a";
    base.workflow_id = "w";
    auto first = manager->SendMessage(ctx, base);
    ASSERT_TRUE(first) << first.error().message();
    UntilComplete(*first->process);
    SendMessageRequest next = base;
    c.change(next);
    auto second = manager->SendMessage(ctx, next);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->process == first->process, c.reused);
    EXPECT_EQ(second->started_process, !c.reused);
    // When the identity differs, the old process must be stopped and not left beside the new one,
    // since a chat has one process at a time.
    if (!c.reused) {
      EXPECT_EQ(first->process->Lifecycle().State(), kStateStopped);
    }
    UntilComplete(*second->process);
  }
}

TEST_F(ManagerReadinessTest, AnotherProviderStopsTheOldProcess) {
  const Provider a = Agent("{}", "agent-a");
  const Provider b = Agent("{}", "agent-b");
  auto first = manager->SendMessage(ctx, Send(a));
  ASSERT_TRUE(first) << first.error().message();
  UntilComplete(*first->process);
  // Read while the first agent still runs, because its group is what must disappear below. The two
  // agents have names of their own, so the second does not write over this pid file.
  const pid_t old_group = Pgid("agent-a");
  auto second = manager->SendMessage(ctx, Send(b));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->started_process);
  EXPECT_EQ(second->process->Identity().id, "acp_2");
  EXPECT_EQ(first->process->Lifecycle().State(), kStateStopped);
  // The state says the manager is done with the process; this looks at the operating system, where
  // the last member of the group may take a moment longer to vanish, hence the wait.
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(old_group); }));
  EXPECT_EQ(manager->GetProcess("chat_1"), second->process);
}

TEST_F(ManagerReadinessTest, KeptFailureIsReturnedAtOnceUntilStartProcessRetries) {
  const std::string failing =
      WithLog(Logged(), R"(,"initialize":{"error":{"code":-32000,"message":"agent broke"}})");
  const Provider agent = Agent(failing);
  auto first = manager->SendMessage(ctx, Send(agent));
  ASSERT_FALSE(first);
  // rfind with position 0 tests for a prefix. What follows the stage name is left open, as this
  // test is about where the start failed.
  EXPECT_EQ(first.error().message().rfind("ensure ready: initialize: ", 0), 0)
      << first.error().message();
  ASSERT_TRUE(AsClassifiedError(first.error()));
  EXPECT_NE(Status().find(R"("phase":"failed")"), std::string::npos) << Status();

  auto again = manager->SendMessage(ctx, Send(agent));
  ASSERT_FALSE(again);
  // The kept answer comes from the recorded failure and not from a new attempt, so it has the
  // agent's own error without the "initialize: " that the first answer carried. The classification
  // must be equal for both, which the next check compares.
  EXPECT_EQ(again.error().message(), "ensure ready: RPC error -32000: agent broke");
  EXPECT_EQ(AsClassifiedError(again.error())->normalized,
            AsClassifiedError(first.error())->normalized);
  EXPECT_EQ(Calls("initialize"), 1);  // nothing was started for the kept failure

  // Another agent is not held back by this one's failure.
  auto other = manager->SendMessage(ctx, Send(Agent("{}", "other")));
  ASSERT_TRUE(other) << other.error().message();
  UntilComplete(*other->process);

  (void)dir.Write("scenario-scripted.json", WithLog(Logged()));  // the agent is mended
  // The definition is the same as the one that failed, since just the scenario behind it was
  // rewritten. StartProcess is an explicit request to start, so the kept failure does not hold it
  // back as it does a message.
  auto retried = manager->StartProcess(ctx, Start(agent));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(Status().find(R"("phase":"ready")"), 1u) << Status();
}

// A prompt the agent answers with an error (its model request failed) ends
// that turn only: the next message starts a new process, which resumes the
// agent's session, and reaches the agent.
TEST_F(ManagerReadinessTest, APromptsErrorReplyEndsOnlyItsTurn) {
  const Provider agent = Agent(WithLog(Logged()));
  auto first = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);
  // The step makes the agent answer session/prompt itself with an error. The process was started
  // fine, so SendMessage succeeds and the failure arrives as the turn's last event.
  auto failing = manager->SendMessage(
      ctx, Send(agent, R"([{"op":"reply_error","error":{"code":-32603,"message":"Internal error: )"
                       R"(API Error: 400 model not found"}}])"));
  ASSERT_TRUE(failing) << failing.error().message();
  ASSERT_EQ(UntilComplete(*failing->process).back()->type, kEventError);
  // The error event is queued before the process has reached its error state. Without this wait
  // the status read below could still be that of the running turn.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return failing->process->Lifecycle().State() == kStateError; }));
  // Idle, as the next message finds it, with the last turn's error.
  auto status = base::ParseJSON(Status());
  // The process is in its error state, yet the chat counts as idle: the error is reported next to
  // the phase and does not stand in the way of a message. The recovery is "none" because there is
  // nothing the user has to set right before sending again.
  ASSERT_TRUE(status) << Status();
  EXPECT_EQ((*status)["phase"], "idle") << Status();
  EXPECT_NE((*status).value("error", "").find("API Error: 400"), std::string::npos) << Status();
  EXPECT_EQ((*status)["acp_error"]["stage"], "session_prompt") << Status();
  EXPECT_EQ((*status)["recovery"]["kind"], "none") << Status();

  SendMessageRequest next = Send(agent, R"([{"op":"updates","n":2}])");
  // "sess_1" is the session the scripted agent gave out in the first turn, so the new process
  // loads it instead of opening another.
  next.resume_decision = ResumeDecisionContext{.last_completed_acp_session_id = "sess_1",
                                               .initial_strategy = "load_session",
                                               .initial_reason = "resume"};
  auto answered = manager->SendMessage(ctx, next);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(answered->started_process);
  EXPECT_EQ(answered->process->Identity().id, "acp_2");
  EXPECT_EQ(failing->process->Lifecycle().State(), kStateStopped);
  std::string reply;
  for (const auto& ev : UntilComplete(*answered->process)) {
    if (ev->type == kEventToken) reply += ev->content;
  }
  EXPECT_EQ(reply, "01");
  // One load by the new process, and three prompts in all: the first turn, the one answered with
  // an error and the one answered after the restart.
  EXPECT_EQ(Calls("session/load"), 1);
  EXPECT_EQ(Calls("session/prompt"), 3);
  EXPECT_EQ(Status().find(R"("phase":"ready")"), 1u) << Status();
}

// A kept failure answers only the launch it came from: a changed agent
// definition or environment setting is tried at the next message.
TEST_F(ManagerReadinessTest, AChangedLaunchIsTriedDespiteAKeptFailure) {
  // The settings row needs a manager that asks for environment settings at each launch, which the
  // default one made by SetUp does not.
  MakeWithSettings();
  const std::string failing =
      WithLog(Logged(), R"(,"initialize":{"error":{"code":-32000,"message":"Authentication )"
                        R"(required"}})");
  // A launch can differ in two ways, through the definition (`change`) or through the settings
  // (`setting`). Each row uses one of them, and the loop checks for a null `change` and an empty
  // `setting` to know which.
  struct Case {
    const char* name;
    std::function<void(Provider&)> change;  // of the definition
    std::map<std::string, std::string> setting;
  } cases[] = {
      {"the agent's environment", [](Provider& p) { p.env_vars.push_back("API_KEY=fixed"); }, {}},
      {"its arguments", [](Provider& p) { p.args.push_back("--fixed"); }, {}},
      {"its command",
       [](Provider& p) {
         // Runs the same program by another command line: python3 moves to the front of the
         // arguments and env becomes the command. The insert has to come before the assignment,
         // which overwrites the name it copies.
         p.args.insert(p.args.begin(), p.command);
         p.command = "/usr/bin/env";
       },
       {}},
      {"the settings' environment", nullptr, {{"API_KEY", "fixed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Call counts start again from 0 for each row. The stop below then clears the chat's kept
    // failure, so that the row's first message really starts an agent.
    std::filesystem::remove(Logged());
    {
      std::lock_guard l(settings_mu);
      settings.clear();
    }
    ASSERT_TRUE(manager->StopProcess("chat_1"));
    Provider agent = Agent(failing);
    ASSERT_FALSE(manager->SendMessage(ctx, Send(agent)));
    // The same launch again: it fails from memory, so the count of initialize requests must still
    // be 1 afterwards.
    ASSERT_FALSE(manager->SendMessage(ctx, Send(agent)));
    ASSERT_EQ(Calls("initialize"), 1);  // kept for the same launch

    if (c.change) c.change(agent);
    {
      std::lock_guard l(settings_mu);
      if (!c.setting.empty()) settings[agent.name] = c.setting;
    }
    auto tried = manager->SendMessage(ctx, Send(agent));
    ASSERT_FALSE(tried);
    // The second request shows that the changed launch was tried. It fails as well, because the
    // scenario still refuses, and its failure then replaces the old one as the answer for this
    // launch: the next message leaves the count at 2.
    EXPECT_EQ(Calls("initialize"), 2);
    // The new launch's failure is kept in turn.
    ASSERT_FALSE(manager->SendMessage(ctx, Send(agent)));
    EXPECT_EQ(Calls("initialize"), 2);

    (void)dir.Write("scenario-scripted.json", WithLog(Logged()));  // the agent is mended
    // Rewriting the scenario does not change the launch, so the kept failure would still answer.
    // One more variable, put where this row makes its changes, gives a third launch, and that one
    // meets the mended agent.
    if (c.change) agent.env_vars.push_back("MENDED=1");
    {
      std::lock_guard l(settings_mu);
      if (!c.setting.empty()) settings[agent.name]["MENDED"] = "1";
    }
    auto answered = manager->SendMessage(ctx, Send(agent));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(UntilComplete(*answered->process).back()->type, kEventComplete);
  }
}

// An agent that loads every session in its own defaults, offering two
// modes (also as its "mode" option), two models and an effort option.
const char* kPickerSession = R"("session_new":{"sessionId":"sess_1",
    "modes":{"currentModeId":"default",
             "availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]},
    "models":{"currentModelId":"m1",
              "availableModels":[{"modelId":"m1","name":"One"},{"modelId":"m2","name":"Two"}]},
    "configOptions":[
      {"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"default",
       "options":[{"value":"default","name":"Default"},{"value":"plan","name":"Plan"}]},
      {"id":"effort","name":"Effort","type":"select","currentValue":"low",
       "options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}]})";

ResumeDecisionContext LoadSess1() {
  // Names the session that the scripted agent's session_new hands out in these scenarios. A
  // request carrying this asks a newly started process to load that session before the prompt.
  return ResumeDecisionContext{.last_completed_acp_session_id = "sess_1",
                               .initial_strategy = "load_session",
                               .initial_reason = "resume"};
}

// The current value of option `id`, "" when absent.
std::string OptionValue(const std::vector<ConfigOption>& options, std::string_view id) {
  // Options are looked up by id and not by category, so "mode" here means the option with that id.
  // It is compared with the session's mode to see that both views agree.
  for (const auto& o : options) {
    if (o.id == id) return o.current_value;
  }
  return "";
}

// The mode, model and option the chat picked come back after the agent
// loads its session again, set before the next prompt, however its process
// was stopped; both views of the mode show it.
TEST_F(ManagerReadinessTest, ALoadedSessionGetsBackWhatTheChatPicked) {
  // No start here tries the window: a loaded machine may start python slowly.
  Make([](ManagerOptions& o) { o.startup_window = base::testing::Scaled(30s); });
  const Provider agent = Agent(WithLog(Logged(), std::string(",") + kPickerSession));
  // `stop` takes the request by value, so the row that needs a failing prompt can change the
  // content without touching the request the loop sends afterwards.
  struct Case {
    const char* chat;
    std::function<void(SendMessageRequest)> stop;  // given the chat's request
  } cases[] = {
      {"stopped", [&](SendMessageRequest r) { ASSERT_TRUE(manager->StopProcess(r.chat_id)); }},
      {"idle",
       [&](SendMessageRequest r) {
         // Keeps the process object alive past its removal from the manager; its state is read
         // below, after GetProcess has stopped returning it.
         const std::shared_ptr<Process> p = manager->GetProcess(r.chat_id);
         ASSERT_TRUE(p);
         // The turn's complete event comes before its prompt lets the agent
         // go; a pass before that finds the agent busy and leaves it.
         ASSERT_TRUE(base::testing::Eventually(
             [&] { return p->Lifecycle().State() == kStateReady && !p->Prompt().InFlight(); }));
         // The pass is told that an hour has gone by, so the process counts as idle for far longer
         // than 1 s with no real waiting. Setting 0 afterwards switches reaping off again for the
         // remaining rows.
         manager->SetIdleTimeout(1s);
         manager->ReapIdleProcesses(std::chrono::system_clock::now() + 1h);
         manager->SetIdleTimeout(0s);
         ASSERT_TRUE(
             base::testing::Eventually([&] { return p->Lifecycle().State() == kStateStopped; }));
         ASSERT_EQ(manager->GetProcess(r.chat_id), nullptr);
       }},
      {"failed prompt",
       [&](SendMessageRequest r) {
         r.content = R"(steps:[{"op":"reply_error","error":{"code":-32603,)"
                     R"("message":"Internal error: API Error: 400"}}])";
         auto failing = manager->SendMessage(ctx, r);
         ASSERT_TRUE(failing) << failing.error().message();
         ASSERT_EQ(UntilComplete(*failing->process).back()->type, kEventError);
         ASSERT_TRUE(base::testing::Eventually(
             [&] { return failing->process->Lifecycle().State() == kStateError; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    SendMessageRequest req = Send(agent);
    req.chat_id = c.chat;
    ASSERT_TRUE(AnsweredThenPlan(req));
    ASSERT_TRUE(manager->SetSessionModel(ctx, c.chat, "m2"));
    ASSERT_TRUE(manager->SetSessionConfigOption(ctx, c.chat, "effort", "high"));
    // An ASSERT inside the lambda returns from the lambda alone. This wrapper ends the test as
    // well, so that the checks below do not run on a process that was not stopped.
    ASSERT_NO_FATAL_FAILURE(c.stop(req));
    // From here on the log holds the calls of the new process alone, which lets the sequence below
    // be compared exactly.
    std::filesystem::remove(Logged());

    req.resume_decision = LoadSess1();
    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->started_process);
    EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
    // The settings go in after the load, which puts the agent back in its defaults, and before the
    // prompt, which must already run in them. The mode is sent once although the agent also offers
    // it as an option, because just the route that was picked is used.
    EXPECT_EQ(SessionCallsLogged(),
              (std::vector<std::string>{"session/load", "session/set_mode", "session/set_model",
                                        "session/set_config_option", "session/prompt"}));
    EXPECT_EQ(manager->GetSessionModes(c.chat)->current_mode_id, "plan");
    EXPECT_EQ(manager->GetSessionModels(c.chat)->current_model_id, "m2");
    const auto options = *manager->GetSessionConfigOptions(c.chat);
    // Only session/set_mode was sent for the mode, yet the option with id "mode" shows the value
    // too: the two are views of one setting and have to move together.
    EXPECT_EQ(OptionValue(options, "mode"), "plan");
    EXPECT_EQ(OptionValue(options, "effort"), "high");
  }

  // An agent that refuses the picked mode and option once it has loaded:
  // the refusals are logged and skipped, the message still reaches the
  // agent.
  SendMessageRequest req = Send(agent);
  req.chat_id = "refused";
  ASSERT_TRUE(AnsweredThenPlan(req));
  ASSERT_TRUE(manager->SetSessionConfigOption(ctx, req.chat_id, "effort", "high"));
  ASSERT_TRUE(manager->StopProcess(req.chat_id));
  // Steps in place of the normal answer for both setters. The load itself is left alone, so the
  // refusals come at the point where the picks are put back.
  const std::string refuse = R"([{"op":"reply_error","error":{"code":-32602,"message":"no"}}])";
  (void)dir.Write(
      "scenario-scripted.json",
      WithLog(Logged(), std::string(",") + kPickerSession + R"(,"methods":{"session/set_mode":)" +
                            refuse + R"(,"session/set_config_option":)" + refuse + "}"));
  req.resume_decision = LoadSess1();
  auto next = manager->SendMessage(ctx, req);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
  EXPECT_TRUE(WasLogged("config restore: set_mode skipped"));
  EXPECT_TRUE(WasLogged("config restore: set_config_option skipped"));
  // The agent said no, so the view keeps the mode the session was loaded in and not the one that
  // was asked for.
  EXPECT_EQ(manager->GetSessionModes(req.chat_id)->current_mode_id, "default");
}

// The last line of a mode file: the mode the agent's last prompt ran in.
std::string LastMode(const std::string& path) {
  std::ifstream f(path);
  std::string last;
  // Blank lines are passed over, so a trailing newline does not hide the last entry. A missing
  // file gives "". The line is returned as it stands: a mode's name in some scenarios, a JSON
  // object in those that record the mode and model together.
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// A pick holds until the next pick, also when it names a value the agent
// would load in anyway or its own default; an agent that loads a session in
// the mode of its last message is set to it before the next prompt, and a
// mode the agent itself switches to during a turn is the chat's too.
TEST_F(ManagerReadinessTest, APickHoldsUntilTheNextPickAcrossResumes) {
  // One step does up to three things in a fixed order: pick, turn, stop. An empty `steps` leaves
  // the turn out, which gives a pick that no prompt has run in before the stop.
  struct Step {
    const char* pick;          // a mode picked; "" none
    std::string steps = "[]";  // the turn's steps; "" no turn
    bool stop = false;         // the process stopped (and the next message resumes)
  };
  // The agent reports this switch while its prompt is running. watchAgentSwitches records a switch
  // whose source is the agent when a prompt is in flight, so sending it as a step of a turn is
  // what makes it the chat's pick.
  const std::string to_plan =
      R"([{"op":"update","update":{"sessionUpdate":"current_mode_update","currentModeId":"plan"}}])";
  // Take the first row: plan is picked and run, the process is stopped, a resumed turn runs,
  // default is picked and run, and then plan is picked with no turn before the stop. The agent's
  // last message ran in default, so the expected "plan" can come from nothing but the chat's last
  // pick.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;  // the mode the resumed message runs in
  } cases[] = {
      {"plan picked again before the stop",
       {{"plan", "[]", true}, {"", "[]", false}, {"default", "[]", false}, {"plan", "", true}},
       "plan"},
      {"the default picked again before the stop",
       {{"plan", "[]", false}, {"default", "", true}},
       "default"},
      {"the agent's own switch during a turn", {{"", to_plan, true}}, "plan"},
  };
  // Numbers the mode file, the agent and the chat of each row, so no row can read a mode or
  // inherit a pick that another one left.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string modes = dir.File("modes-" + std::to_string(++n));
    const Provider agent = Agent(
        WithLog(Logged(), std::string(",") + kPickerSession + R"(,"mode_file":")" + modes + "\""),
        "picker" + std::to_string(n));
    SendMessageRequest req = Send(agent);
    req.chat_id = std::string("chat_") + std::to_string(n);
    // A pick needs a live process, so a plain turn comes before the first step.
    auto first = manager->SendMessage(ctx, req);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);
    // Tells whether the next turn meets a stopped chat and so must ask for the session to be
    // loaded. It is cleared by a turn and not by a pick, as a pick does not start a process.
    bool stopped = false;
    for (const auto& s : c.steps) {
      if (*s.pick) {
        ASSERT_TRUE(manager->SetSessionMode(ctx, req.chat_id, s.pick));
      }
      if (!s.steps.empty()) {
        req.content = "steps:" + s.steps;
        if (stopped) req.resume_decision = LoadSess1();
        auto turn = manager->SendMessage(ctx, req);
        ASSERT_TRUE(turn) << turn.error().message();
        ASSERT_EQ(UntilComplete(*turn->process).back()->type, kEventComplete);
        stopped = false;
      }
      if (s.stop) {
        ASSERT_TRUE(manager->StopProcess(req.chat_id));
        stopped = true;
      }
    }
    // The last step may have left its own steps in the request. With the agent's switch still in
    // there, the resumed turn would set the mode itself and prove nothing about what was put back.
    req.content = "steps:[]";
    req.resume_decision = LoadSess1();
    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->started_process);
    EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
    // What the agent really ran in, from the file it writes, and then what the manager remembers
    // for the chat. Either one could be right without the other.
    EXPECT_EQ(LastMode(modes), c.want);
    EXPECT_EQ(manager->ChatPicks(req.chat_id)->mode_id, c.want);
  }
}

// The mode and the model each offered twice, as some agents do: as modes
// and models, and as the options of category "mode" and "model".
const char* kTwoRouteSession = R"("session_new":{"sessionId":"sess_1",
    "modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},
             {"id":"plan","name":"Plan"},{"id":"accept","name":"Accept"}]},
    "models":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One"},
              {"modelId":"m2","name":"Two"},{"modelId":"m3","name":"Three"}]},
    "configOptions":[
      {"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"default",
       "options":[{"value":"default","name":"Default"},{"value":"plan","name":"Plan"},
                  {"value":"accept","name":"Accept"}]},
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",
       "options":[{"value":"m1","name":"One"},{"value":"m2","name":"Two"},
                  {"value":"m3","name":"Three"}]}]})";

// A setting picked by either of its routes, or switched by the agent during
// a turn, is one setting: after a stop the next process is set to the last
// of them alone, and both views show it.
TEST_F(ManagerReadinessTest, TheLastPickOfASettingHoldsWhicheverRoutePickedIt) {
  // `by`: "mode", "model", "option <id>", or "agent <mode|model>" (the
  // agent's own switch reported during a turn).
  struct Pick {
    // `by` chooses the branch in the loop below, where the prefix "option " is cut off to get the
    // id; `value` is the mode or model to end up in.
    std::string by, value;
  };
  // Rows come in pairs with the order turned round, so neither route nor the agent's switch can
  // win by being handled later in the code. In the last row accept is picked and the agent then
  // moves to plan, so plan must hold.
  struct Case {
    const char* name;
    std::vector<Pick> picks;
    const char* mode;
    const char* model;
  } cases[] = {
      {"the option, then the route",
       {{"option mode", "accept"}, {"mode", "plan"}, {"option model", "m2"}, {"model", "m3"}},
       "plan",
       "m3"},
      {"the route, then the option",
       {{"mode", "plan"}, {"option mode", "accept"}, {"model", "m3"}, {"option model", "m2"}},
       "accept",
       "m2"},
      {"the agent's switch, then a pick",
       {{"option mode", "accept"},
        {"agent mode", "plan"},
        {"mode", "default"},
        {"option model", "m2"},
        {"agent model", "m3"},
        {"model", "m1"}},
       "default",
       "m1"},
      {"a pick, then the agent's switch",
       {{"option mode", "accept"},
        {"agent mode", "plan"},
        {"option model", "m2"},
        {"agent model", "m3"}},
       "plan",
       "m3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string states = dir.File("states-" + std::to_string(++n));
    const Provider agent = Agent(WithLog(Logged(), std::string(",") + kTwoRouteSession +
                                                       R"(,"one_state":")" + states + "\""),
                                 "two-routes" + std::to_string(n));
    SendMessageRequest req = Send(agent);
    req.chat_id = "chat_" + std::to_string(n);
    auto first = manager->SendMessage(ctx, req);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);
    // The picks run one after another on the same live process. Nothing is checked between them,
    // because what counts is which one survives the stop.
    for (const Pick& p : c.picks) {
      SCOPED_TRACE(p.by + " " + p.value);
      if (p.by == "mode") {
        ASSERT_TRUE(manager->SetSessionMode(ctx, req.chat_id, p.value));
      } else if (p.by == "model") {
        ASSERT_TRUE(manager->SetSessionModel(ctx, req.chat_id, p.value));
      } else if (p.by.starts_with("option ")) {
        // "option " has 7 characters, so "option model" leaves the id "model".
        ASSERT_TRUE(manager->SetSessionConfigOption(ctx, req.chat_id, p.by.substr(7), p.value));
      } else {
        // Whatever is neither a route nor an option is the agent's own switch, and of those
        // anything but "agent mode" is taken as the model. A new kind of pick needs a branch above
        // this one.
        const bool mode = p.by == "agent mode";
        SendMessageRequest turn = req;
        // For "agent mode" with the value plan this gives one update step with sessionUpdate
        // "current_mode_update" and currentModeId "plan"; for the model both names change. It goes
        // into a copy of the request, so the message after the stop makes no switch itself.
        turn.content = std::string(R"(steps:[{"op":"update","update":{"sessionUpdate":")") +
                       (mode ? "current_mode_update" : "current_model_update") + "\",\"" +
                       (mode ? "currentModeId" : "currentModelId") + "\":\"" + p.value + "\"}}]";
        auto sent = manager->SendMessage(ctx, turn);
        ASSERT_TRUE(sent) << sent.error().message();
        ASSERT_EQ(UntilComplete(*sent->process).back()->type, kEventComplete);
      }
    }
    ASSERT_TRUE(manager->StopProcess(req.chat_id));

    // This request carries neither a resume decision nor picks of its own, so the settings the
    // agent ends up in come from what the manager remembered for the chat.
    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->started_process);
    EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
    // What the agent's prompt ran in, as the agent was told.
    const auto ran = base::ParseJSON(LastMode(states));
    ASSERT_TRUE(ran);
    // One line holds the mode and the model of the same prompt. If an earlier pick had been
    // applied after the last one through the other route, it would show here even where the
    // manager's own views look right.
    EXPECT_EQ(ran->value("mode", ""), c.mode);
    EXPECT_EQ(ran->value("model", ""), c.model);
    EXPECT_EQ(manager->GetSessionModes(req.chat_id)->current_mode_id, c.mode);
    EXPECT_EQ(manager->GetSessionModels(req.chat_id)->current_model_id, c.model);
    const auto options = *manager->GetSessionConfigOptions(req.chat_id);
    EXPECT_EQ(OptionValue(options, "mode"), c.mode);
    EXPECT_EQ(OptionValue(options, "model"), c.model);
  }
}

// A manager that holds no picks for a chat (a runner started anew) takes
// the server's, and sets them after the load; a model the new launch does
// not offer is skipped with a log line and the message is answered. Picks
// of another agent are not pressed on this one.
TEST_F(ManagerReadinessTest, SeededPicksAreSetAfterALoadAndAnUnofferedOneIsSkipped) {
  const std::string modes = dir.File("modes");
  const Provider agent = Agent(
      WithLog(Logged(), std::string(",") + kPickerSession + R"(,"mode_file":")" + modes + "\""));
  SendMessageRequest req = Send(agent);
  req.resume_decision = LoadSess1();
  // The agent offers m1 and m2, so "m9" cannot be set. That is why the list of calls below has a
  // set_mode but no set_model, and why a log line is expected for the one passed over.
  req.chat_picks = RememberedChatConfig{
      .provider = agent.name, .mode_id = "plan", .model_id = "m9", .config_options = {}};
  auto next = manager->SendMessage(ctx, req);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
  EXPECT_EQ(LastMode(modes), "plan");
  EXPECT_EQ(SessionCallsLogged(),
            (std::vector<std::string>{"session/load", "session/set_mode", "session/prompt"}));
  EXPECT_TRUE(WasLogged("config restore: picked value not offered, skipped"));
  // A later seed does not replace what the manager now holds.
  ASSERT_TRUE(manager->SetSessionMode(ctx, req.chat_id, "default"));
  ASSERT_TRUE(manager->StopProcess(req.chat_id));
  req.chat_picks->mode_id = "plan";
  auto again = manager->SendMessage(ctx, req);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(UntilComplete(*again->process).back()->type, kEventComplete);
  EXPECT_EQ(LastMode(modes), "default");

  // Picks made for another agent leave this one in its own mode.
  SendMessageRequest other = Send(agent);
  // A chat the manager has not seen, so its memory cannot be the reason for the picks not being
  // applied; the provider name in them is.
  other.chat_id = "chat_other";
  other.chat_picks = RememberedChatConfig{.provider = "claude-acp", .mode_id = "plan"};
  // The last line of this file already reads "default" from the turn before. Without removing it,
  // the check below would pass even if the new prompt had written nothing.
  std::filesystem::remove(modes);
  auto fresh = manager->SendMessage(ctx, other);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(UntilComplete(*fresh->process).back()->type, kEventComplete);
  EXPECT_EQ(LastMode(modes), "default");
}

// A message cancelled while its resumed session replays sends no prompt,
// yet the loaded process it leaves behind is set back to what the chat
// picked, so the next message finds the agent in it.
TEST_F(ManagerReadinessTest, ALoadCancelledDuringItsReplayStillRestoresWhatTheChatPicked) {
  // The agent writes this file as it replays, so its existence means the load has been answered
  // and the replay is under way. Ten chunks at 0.05 s each leave about half a second in which to
  // cancel.
  const std::string marks = dir.File("replay-marks");
  const Provider agent =
      Agent(WithLog(Logged(), std::string(",") + kPickerSession +
                                  R"(,"load_replay_after":{"chunks":10,"pace":0.05,"marks":")" +
                                  marks + R"("})"));
  SendMessageRequest req = Send(agent);
  ASSERT_TRUE(AnsweredThenPlan(req));
  ASSERT_TRUE(manager->StopProcess(req.chat_id));
  std::filesystem::remove(Logged());

  req.resume_decision = LoadSess1();
  auto [cancellable, cancel] = base::Context::WithCancel(ctx);
  std::thread canceller([&, cancel = cancel] {
    // The first replayed chunk follows the load's answer: the load is settling.
    EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(marks); }));
    cancel();
  });
  (void)manager->SendMessage(cancellable, req);
  // Joined before the next message, so the cancel belongs to the first one alone and the thread no
  // longer uses the test's locals.
  canceller.join();

  auto next = manager->SendMessage(ctx, req);
  ASSERT_TRUE(next) << next.error().message();
  // The process that was loading when the message was cancelled is kept, so the next message finds
  // it there and needs no second start.
  EXPECT_FALSE(next->started_process);
  EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
  // One load, one set_mode and one prompt over both messages. The cancelled message sent no
  // prompt, the mode was put back once, and the second message did not load the session again.
  EXPECT_EQ(SessionCallsLogged(),
            (std::vector<std::string>{"session/load", "session/set_mode", "session/prompt"}));
  EXPECT_EQ(manager->GetSessionModes(req.chat_id)->current_mode_id, "plan");
}

// A stop while the chat's agent starts, or while its loaded session still
// replays after the load's answer, ends that process at once: the message
// waiting for it ends cancelled with no prompt sent, the chat is idle, and
// the next message is answered.
TEST_F(ManagerReadinessTest, AStopEndsAnAgentThatStartsOrSettlesItsLoad) {
  // With the default 2 s the slow start would end through its window. At 30 s the stop comes first
  // in each row, so it is the stop that is measured.
  Make([](ManagerOptions& o) { o.startup_window = 30s; });
  const std::string marks = dir.File("replay-marks");
  // `stop_when` names a sign the agent itself leaves (its pid file, a logged initialize, a replay
  // mark), so the stop falls into the intended phase however fast the machine is.
  struct Case {
    const char* name;
    std::string scenario;  // of the agent the stopped message starts
    bool loads;            // the message resumes the session
    std::function<bool()> stop_when;
  } cases[] = {
      {"a slow start", WithLog(Logged(), R"(,"on_start":[{"op":"sleep","s":6}])"), false,
       [&] { return std::filesystem::exists(Pidfile()); }},
      {"initialize unanswered", WithLog(Logged(), R"(,"initialize":"never")"), false,
       [&] { return Calls("initialize") == 1; }},
      {"a replay of 40 s after the load's answer",
       WithLog(Logged(),
               R"(,"load_replay_after":{"chunks":400,"pace":0.1,"marks":")" + marks + R"("})"),
       true, [&] { return std::filesystem::exists(marks); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the row before would make `stop_when` true at once and bring the stop before this
    // row's agent has started. The removal also sets the call counts back to 0.
    for (const auto& f : {Logged(), Pidfile(), marks}) std::filesystem::remove(f);
    const Provider agent = Agent(c.scenario);
    SendMessageRequest req = Send(agent, R"([{"op":"updates","n":1}])");
    if (c.loads) req.resume_decision = LoadSess1();
    // Written by the stopping thread and read after its join, so it needs no lock.
    std::chrono::steady_clock::time_point stopped_at{};
    std::jthread stopper([&] {
      ASSERT_TRUE(base::testing::Eventually(c.stop_when));
      stopped_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(manager->StopProcess("chat_1"));
    });
    auto sent = manager->SendMessage(ctx, req);
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(base::Is(sent.error(), base::ErrCanceled)) << sent.error().message();
    // The agent would need 6 s to start or 40 s to replay, and one row would not answer at all.
    // Ending within 3 s of the stop shows that none of these was waited out.
    EXPECT_LT(ended - stopped_at, 3s);
    EXPECT_EQ(Calls("session/prompt"), 0);
    EXPECT_EQ(Status(), R"({"phase":"idle"})");
    EXPECT_EQ(manager->GetProcess("chat_1"), nullptr);
    EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(Pgid()); }));

    (void)dir.Write("scenario-scripted.json", WithLog(Logged()));  // quick from now on
    // The same request as the stopped one, with its resume decision where the row has one. Its one
    // update is the reply "0", and the count of 1 shows that the stopped message's prompt did not
    // go out late.
    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(ReplyText(*next->process), "0");
    EXPECT_EQ(Calls("session/prompt"), 1);
    ASSERT_TRUE(manager->StopProcess("chat_1"));
  }
}

// A stop or the window's end while the agent sets itself up (npx filling
// its cache) ends the message at once and lets the agent finish what it
// writes, also one whose setup a signal would cut half written; the chat's
// next message waits for that and is answered. At the shutdown such an
// agent gets only what the runner's end allows.
TEST_F(ManagerReadinessTest, AStartCutShortLetsTheAgentFinishItsSetup) {
  // Everything about the setup is in the agent's environment: which file it writes, how many
  // seconds it takes and what SIGTERM does to it ("finish" carries on, "cut" breaks it off). The
  // test sees from the file when the setup began and whether it was completed.
  auto setUp = [&](const std::string& name, const std::string& setup, int seconds,
                   const char* on_term = "finish") {
    Provider agent = Agent(WithLog(Logged()), name);
    agent.env_vars.push_back("ACP_AGENT_SETUP=" + setup);
    agent.env_vars.push_back("ACP_AGENT_SETUP_SECONDS=" + std::to_string(seconds));
    agent.env_vars.push_back(std::string("ACP_AGENT_SETUP_TERM=") + on_term);
    return agent;
  };
  struct Case {
    const char* name;
    bool stop;            // else the window (2 s) ends it
    const char* on_term;  // what SIGTERM does to the agent's setup
  } cases[] = {{"stopped", true, "finish"},
               {"past-its-window", false, "finish"},
               {"stopped-cut-by-term", true, "cut"},
               {"past-its-window-cut-by-term", false, "cut"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string setup = dir.File(std::string("setup-") + c.name);
    const Provider agent = setUp(c.name, setup, 5, c.on_term);
    SendMessageRequest req = Send(agent, R"([{"op":"updates","n":1}])");
    req.chat_id = c.name;
    // Left without a thread in the rows that end by the window, which is why it is asked whether
    // it is joinable before the join.
    std::jthread stopper;
    if (c.stop) {
      stopper = std::jthread([&] {
        ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(setup); }));
        EXPECT_TRUE(manager->StopProcess(c.name));
      });
    }
    const auto begun = std::chrono::steady_clock::now();
    auto sent = manager->SendMessage(ctx, req);
    // The setup lasts 5 s and the window 2 s. An end within 3.5 s means that the message left at
    // the stop or at the window and did not wait for the setup.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, base::testing::Scaled(3500ms));
    ASSERT_FALSE(sent);
    if (stopper.joinable()) stopper.join();
    // Must be read before the next message, which launches the agent again under the same name.
    const pid_t first = Pgid(c.name);

    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(ReplyText(*next->process), "0");
    // The closing line is the last thing the setup writes, so its presence shows the first launch
    // was not cut. With the group gone as well, the second agent came up after the first had
    // finished, not beside it.
    EXPECT_TRUE(ReadFile(setup).ends_with("end of setup\n")) << ReadFile(setup);
    EXPECT_FALSE(GroupAlive(first));
    ASSERT_TRUE(manager->StopProcess(c.name));
  }

  // At shutdown the patience for a starting agent is bounded. Here it is 300 ms against a setup of
  // 120 s, so an agent that was waited for would run far past the limit checked below.
  Make([](ManagerOptions& o) { o.starting_stop_grace_at_shutdown = 300ms; });
  const std::string setup = dir.File("setup-at-shutdown");
  StartProcessRequest start = Start(setUp("at-shutdown", setup, 120));
  // The start runs on a thread of its own because it blocks until the shutdown ends it, and it
  // must then report a failure.
  std::jthread starter([&] { EXPECT_FALSE(manager->StartProcess(ctx, start).has_value()); });
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(setup); }));
  const pid_t group = Pgid("at-shutdown");
  const auto begun = std::chrono::steady_clock::now();
  manager->Shutdown();
  starter.join();
  // Destroying the manager is inside the measured time, so work it still had to join would count
  // against the 4 s as well.
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, base::testing::Scaled(4s));
  EXPECT_FALSE(GroupAlive(group));
  Make();
}

// A launch stopped while it sets itself up is waited for by the next start
// of the same agent in any chat: messages of the stopped chat and of
// another, sent at once, find the setup whole and are answered.
TEST_F(ManagerReadinessTest, EveryChatOfTheAgentWaitsForItsStoppedSetup) {
  for (const char* on_term : {"finish", "cut"}) {
    SCOPED_TRACE(on_term);
    // The behaviour on SIGTERM is part of the name, so the two rounds have files, agents and chats
    // of their own.
    const std::string name = std::string("shared-") + on_term;
    const std::string setup = dir.File("setup-" + name);
    Provider agent = Agent(WithLog(Logged()), name);
    agent.env_vars.push_back("ACP_AGENT_SETUP=" + setup);
    agent.env_vars.push_back("ACP_AGENT_SETUP_SECONDS=4");
    agent.env_vars.push_back(std::string("ACP_AGENT_SETUP_TERM=") + on_term);
    SendMessageRequest req = Send(agent, R"([{"op":"updates","n":1}])");
    req.chat_id = name + "-a";
    std::jthread stopper([&] {
      ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(setup); }));
      EXPECT_TRUE(manager->StopProcess(req.chat_id));
    });
    // The first message ends by the stop while its launch is still writing. That unfinished launch
    // is what both chats meet next.
    ASSERT_FALSE(manager->SendMessage(ctx, req));
    stopper.join();

    SendMessageRequest other = req;
    // Another chat with the same agent definition. It stopped nothing itself, so it waits because
    // of the agent and not because of its own history.
    other.chat_id = name + "-b";
    // Both places exist before the threads start, so each thread writes its own element and the
    // vector does not grow under the other. The end of the block joins the two threads before the
    // replies are compared.
    std::vector<std::string> replies(2);
    {
      std::jthread a([&] {
        auto sent = manager->SendMessage(ctx, req);
        ASSERT_TRUE(sent) << sent.error().message();
        replies[0] = ReplyText(*sent->process);
      });
      std::jthread b([&] {
        auto sent = manager->SendMessage(ctx, other);
        ASSERT_TRUE(sent) << sent.error().message();
        replies[1] = ReplyText(*sent->process);
      });
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"0", "0"}));
    EXPECT_TRUE(ReadFile(setup).ends_with("end of setup\n")) << ReadFile(setup);
    EXPECT_TRUE(manager->StopProcess(req.chat_id));
    EXPECT_TRUE(manager->StopProcess(other.chat_id));
  }
}

// The next message after a stopped start waits for that launch as a start
// of its own: the chat's status says starting, and a stop or a cancel of
// the message meanwhile ends it cancelled; the agent gets no prompt, also
// once the stopped launch is gone, and the chat's next message is answered.
TEST_F(ManagerReadinessTest, AStopWhileTheNextMessageWaitsForTheStoppedLaunchIsHeeded) {
  // Two ways to end a waiting message: through the manager from outside, or through the context
  // the message was sent with. Both must look the same to the sender, as a cancellation.
  struct Case {
    const char* name;
    bool stop;  // else the message's own context is cancelled
  } cases[] = {{"stopped", true}, {"cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string setup = dir.File(std::string("setup-") + c.name);
    Provider agent = Agent(WithLog(Logged()), c.name);
    agent.env_vars.push_back("ACP_AGENT_SETUP=" + setup);
    agent.env_vars.push_back("ACP_AGENT_SETUP_SECONDS=6");
    SendMessageRequest req = Send(agent, R"([{"op":"updates","n":1}])");
    req.chat_id = c.name;
    {
      std::jthread stopper([&] {
        ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(setup); }));
        EXPECT_TRUE(manager->StopProcess(c.name));
      });
      // The block joins the stopper before going on, so the first stop is over by the time the
      // second message is sent and cannot be what ends that one.
      ASSERT_FALSE(manager->SendMessage(ctx, req));
    }
    const pid_t first = Pgid(c.name);

    auto [turn, cancel] = base::Context::WithCancel(ctx);
    // Runs beside the message, since SendMessage blocks while it waits. Ending it before the
    // status says "starting" would test a stop that comes too early.
    std::jthread ender([&, cancel = cancel] {
      // Said at once, not after the wait: the stop below comes during it.
      EXPECT_TRUE(base::testing::Eventually(
          [&] { return Status(c.name).find(R"("phase":"starting")") != std::string::npos; }, 2s))
          << Status(c.name);
      // Still waiting: the stopped launch is still setting itself up.
      EXPECT_TRUE(GroupAlive(first));
      // The setup takes 6 s in all, so at this point the wait has some seconds to go and the end
      // cannot be mistaken for the launch finishing by itself.
      if (c.stop) {
        EXPECT_TRUE(manager->StopProcess(c.name));
      } else {
        cancel();
      }
    });
    auto sent = manager->SendMessage(turn, req);
    ender.join();
    ASSERT_FALSE(sent) << "answered after the stop";
    EXPECT_TRUE(base::Is(sent.error(), base::ErrCanceled)) << sent.error().message();
    // A chat left on "starting" would look busy with nothing under way, so the phase must have
    // moved on by the time the message returns.
    EXPECT_EQ(Status(c.name).find(R"("phase":"starting")"), std::string::npos) << Status(c.name);
    // The stopped launch ends once it answered; nothing started after it.
    EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(first); }, 20s));
    // A new launch would have written its own group into the pid file. Finding the first one still
    // there shows that no agent was started for the ended message.
    EXPECT_EQ(Pgid(c.name), first);
    EXPECT_EQ(Calls("session/prompt"), 0);

    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(ReplyText(*next->process), "0");
    EXPECT_EQ(Calls("session/prompt"), 1);
    ASSERT_TRUE(manager->StopProcess(c.name));
    // The next row expects its prompts to be counted from 0.
    std::filesystem::remove(Logged());
  }
}

// A message cancelled while its loaded session replays ends at once, as
// does one cancelled while it waits for that; the process settles the load
// without them, and a shutdown then ends that process as soon as it is
// asked to, not at the replay's end.
TEST_F(ManagerReadinessTest, ACancelDuringALongReplayEndsAtOnceAndAShutdownEndsTheReplay) {
  // Keeps the start's own window out of the way of the cancel and the shutdown, which are what
  // should end things here.
  Make([](ManagerOptions& o) { o.startup_window = 30s; });
  const std::string marks = dir.File("replay-marks");
  // 400 chunks at 0.1 s each make a replay of about 40 s, far above the limits checked below, so
  // waiting for its end would show at once.
  const Provider agent = Agent(WithLog(
      Logged(), R"(,"load_replay_after":{"chunks":400,"pace":0.1,"marks":")" + marks + R"("})"));
  SendMessageRequest req = Send(agent);
  req.resume_decision = LoadSess1();
  auto [cancellable, cancel] = base::Context::WithCancel(ctx);
  std::chrono::steady_clock::time_point cancelled_at{};
  std::jthread canceller([&, cancel = cancel] {
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(marks); }));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto sent = manager->SendMessage(cancellable, req);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), base::ErrCanceled)) << sent.error().message();
  EXPECT_LT(ended - cancelled_at, 2s);
  // The sender is gone but its process is still loading the session, and the status says so. The
  // second message below meets that unfinished start instead of launching another agent.
  EXPECT_NE(Status().find(R"("phase":"starting")"), std::string::npos) << Status();

  // A message cancelled while it waits for the settling start ends too.
  auto [second, cancel_second] = base::Context::WithCancel(ctx);
  // The pause of 300 ms gives the second message time to reach its wait; cancelled earlier, it
  // might end before it had joined the start.
  std::jthread second_canceller([&, cancel = cancel_second] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto sent_second = std::chrono::steady_clock::now();
  auto waited = manager->SendMessage(second, req);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled)) << waited.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - sent_second, 3s);
  second_canceller.join();

  const pid_t group = Pgid();
  const auto asked = std::chrono::steady_clock::now();
  manager->Shutdown();
  // Counted from the call to Shutdown while most of the 40 s are still to come, so the replay has
  // to be broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(group); }));
  manager.reset();  // joins the start's task
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  EXPECT_EQ(Calls("session/prompt"), 0);
}

// An agent that stops answering a setter of the restore holds the chat
// only for that setter's own short bound; the message is then answered.
TEST_F(ManagerReadinessTest, ARestoreSetterTheAgentLeavesUnansweredIsBounded) {
  // A wide window for the whole start leaves the setter's own bound as the one thing that can end
  // the silence within the time checked below.
  Make([](ManagerOptions& o) { o.startup_window = 30s; });
  const Provider agent = Agent(WithLog(Logged(), std::string(",") + kPickerSession));
  SendMessageRequest req = Send(agent);
  ASSERT_TRUE(AnsweredThenPlan(req));
  // The first process answered its setter and the pick is remembered. The scenario is replaced
  // while no process runs, so the silence meets the manager as it puts the pick back, not as the
  // user makes it.
  ASSERT_TRUE(manager->StopProcess(req.chat_id));
  (void)dir.Write("scenario-scripted.json",
                  WithLog(Logged(), std::string(",") + kPickerSession +
                                        R"(,"methods":{"session/set_mode":[{"op":"no_reply"}]})"));
  req.resume_decision = LoadSess1();
  const auto begun = std::chrono::steady_clock::now();
  auto next = manager->SendMessage(ctx, req);
  ASSERT_TRUE(next) << next.error().message();
  // The extra 4 s are for what surrounds the setter: launching the agent, the handshake and the
  // load.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kRestoreSetterWindow + 4s);
  EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
  EXPECT_TRUE(WasLogged("config restore: set_mode skipped"));
}

// The command line and environment of a running agent, one string each
// ("\0"-separated as the kernel keeps them).
std::string LaunchOf(pid_t pid) {
  // Reads Linux's /proc, so the process must still be running when this is called. The zero bytes
  // between the strings stay in the result, and a search for one argument or one NAME=value works
  // across them.
  const std::string proc = "/proc/" + std::to_string(pid);
  return ReadFile(proc + "/cmdline") + '\n' + ReadFile(proc + "/environ");
}

// A changed agent definition or environment setting reaches the open chat:
// its next message goes to a process launched anew, which resumes the
// session with what the chat picked; a turn running meanwhile ends on the
// process it began on.
TEST_F(ManagerReadinessTest, AChangedLaunchReachesTheOpenChatsNextMessage) {
  MakeWithSettings();
  // Replaces all settings of one agent under the lock, since the manager's callback may be reading
  // the map at that moment.
  auto setting = [&](const std::string& name, std::map<std::string, std::string> env) {
    std::lock_guard l(settings_mu);
    settings[name] = std::move(env);
  };
  // `launched` does two jobs: it is the text that must appear in the new process, and when empty
  // it marks the row where nothing changed and the old process must be kept.
  struct Case {
    const char* chat;
    std::function<void(Provider&)> change;
    std::string launched;  // in the new agent's command line or environment
  } cases[] = {
      {"env", [](Provider& p) { p.env_vars.push_back("API_KEY=fixed"); }, "API_KEY=fixed"},
      {"args", [](Provider& p) { p.args.push_back("--fixed"); }, "--fixed"},
      {"setting",
       [&](Provider& p) {
         // Leaves the definition as it is and changes just the settings, so the manager has to
         // compare what it would launch now and not merely the definitions.
         setting(p.name, {{"API_KEY", "set"}});
       },
       "API_KEY=set"},
      {"nothing", [](Provider&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    Provider agent = Agent(WithLog(Logged(), std::string(",") + kPickerSession), c.chat);
    SendMessageRequest req = Send(agent);
    req.chat_id = c.chat;
    const std::shared_ptr<Process> first = AnsweredThenPlan(req);
    ASSERT_TRUE(first);

    c.change(agent);
    // The request is built again from the changed definition, as the earlier one holds the
    // definition it was made with. The chat id has to be set again too.
    req = Send(agent, R"([{"op":"updates","n":1}])");
    req.chat_id = c.chat;
    req.resume_decision = LoadSess1();
    // The rows share one log, so the load is seen as a difference: one more where the launch
    // changed, none where it did not.
    const int loads = Calls("session/load");
    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
    const bool changed = !c.launched.empty();
    // An unchanged launch must reuse the process although the request asks for a resume, as the
    // live process already has the session.
    EXPECT_EQ(next->started_process, changed);
    EXPECT_EQ(next->process != first, changed);
    EXPECT_EQ(Calls("session/load"), loads + (changed ? 1 : 0));
    if (!changed) continue;
    EXPECT_EQ(first->Lifecycle().State(), kStateStopped);
    // Looks at the running process itself, so the change is seen to have arrived in the agent and
    // not just in the manager's records.
    EXPECT_NE(LaunchOf(next->process->Pid()).find(c.launched), std::string::npos);
    EXPECT_EQ(manager->GetSessionModes(c.chat)->current_mode_id, "plan");
  }

  // The definition changes while a turn runs: the turn ends on its process,
  // the message sent meanwhile waits for it and goes to the new launch.
  const std::string gate = dir.File("gate");
  Provider agent = Agent(WithLog(Logged()), "running");
  // The turn waits for a file that is written later, which holds it open for exactly as long as
  // the test needs.
  SendMessageRequest req =
      Send(agent, R"([{"op":"wait_file","path":")" + gate + R"("},{"op":"updates","n":1}])");
  req.chat_id = "running";
  auto running = manager->SendMessage(ctx, req);
  ASSERT_TRUE(running) << running.error().message();
  agent.env_vars.push_back("API_KEY=fixed");
  req = Send(agent, R"([{"op":"updates","n":2}])");
  req.chat_id = "running";
  req.resume_decision = LoadSess1();
  // The result has no empty state to start from, so it begins as a failure; if the thread did not
  // get as far as sending, the check after the join would report "not sent".
  base::Result<SendMessageResult> next = base::Fail(base::Error::New("not sent"));
  std::jthread sender([&] { next = manager->SendMessage(ctx, req); });
  std::this_thread::sleep_for(200ms);  // lets the message meet the running turn
  (void)dir.Write("gate", "");
  std::string reply;
  // Reads the running turn from its own process. Its reply "0" belongs to the one update it was
  // given, while the waiting message later answers "01" from its two, so the replies cannot be
  // confused.
  for (const auto& ev : UntilComplete(*running->process)) {
    if (ev->type == kEventToken) reply += ev->content;
  }
  EXPECT_EQ(reply, "0");
  sender.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->process, running->process);
  EXPECT_NE(LaunchOf(next->process->Pid()).find("API_KEY=fixed"), std::string::npos);
  reply.clear();
  for (const auto& ev : UntilComplete(*next->process)) {
    if (ev->type == kEventToken) reply += ev->content;
  }
  EXPECT_EQ(reply, "01");
}

// The failed status carries the failure whole, as its error event does.
TEST_F(ManagerReadinessTest, AFailedStartsStatusCarriesTheWholeFailure) {
  // The agent answers initialize with a way to log in and then refuses session/new. The failure
  // therefore has to bring together parts of two different answers.
  const Provider agent = Agent(R"({"initialize":{"protocolVersion":1,
      "authMethods":[{"id":"login","type":"agent","name":"Log in",
                      "url":"https://example.invalid/login","description":"In a browser"}]},
      "session_new":{"error":{"code":-32000,"message":"Authentication required",
                              "data":{"hint":"log in first"}}}})");
  ASSERT_FALSE(manager->SendMessage(ctx, Send(agent)));
  auto status = base::ParseJSON(Status());
  ASSERT_TRUE(status) << Status();
  EXPECT_EQ((*status)["phase"], "failed");
  // The fields are checked one by one, as the status carries more than these. `data` is read as
  // text: the object the agent sent arrives in string form, and its hint can be found in it.
  const auto& e = (*status)["acp_error"];
  EXPECT_EQ(e["code"], -32000) << Status();
  EXPECT_EQ(e["stage"], "session_new") << Status();
  EXPECT_NE(e.value("data", "").find("log in first"), std::string::npos) << Status();
  EXPECT_FALSE(e.value("issue_kind", "").empty()) << Status();
  // Authentication is something the user can do, so the recovery names it, and the login methods
  // from the earlier initialize come along with their address and description.
  EXPECT_EQ((*status)["recovery"]["kind"], "authenticate") << Status();
  ASSERT_EQ((*status)["auth_methods"].size(), 1u) << Status();
  const auto& m = (*status)["auth_methods"][0];
  EXPECT_EQ(m["name"], "Log in");
  EXPECT_EQ(m["url"], "https://example.invalid/login");
  EXPECT_EQ(m["description"], "In a browser");
}

// The window is 2 s; the 20 s checked here are a loose upper limit that just has to exclude
// waiting without end. The deadline must still be recognisable in the error after the stage names
// were put in front of it.
TEST_F(ManagerReadinessTest, InitializeNeverAnsweredFailsWithinTheWindow) {
  const Provider agent = Agent(R"({"initialize":"never"})");
  const auto begun = std::chrono::steady_clock::now();
  auto r = manager->SendMessage(ctx, Send(agent));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_EQ(r.error().message().rfind("ensure ready: initialize: ", 0), 0) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(Pgid()); }));
  // Not kept: the next message tries again.
  EXPECT_NE(Status().find(R"("phase":"idle")"), std::string::npos) << Status();
  EXPECT_EQ(manager->GetProcess("chat_1"), nullptr);
}

// Only a failure that would come again as it is stays with the chat (the
// agent's program missing, its refusal of initialize); a start that ran
// out of its window, or an agent that ended on its own while nothing was
// asked of it, leaves the chat idle, and the next message starts the agent
// again and resumes its session.
TEST_F(ManagerReadinessTest, OnlyAFailureThatWouldComeAgainIsKept) {
  // Exists once the slow agent has been launched for the first time, which is how its shell script
  // tells the first launch from the later ones.
  const std::string mark = dir.File("slept-once");
  Provider slow_once = Agent(WithLog(Logged()), "slow-once");
  slow_once.command = "sh";
  // The first launch makes the mark and sleeps 4 s, longer than the 2 s window; later ones find
  // the mark and go straight on. With exec, python takes the shell's place under the same pid, so
  // a signal to that pid reaches the agent.
  slow_once.args = {"-c", "[ -e '" + mark + "' ] || { : > '" + mark +
                              "'; sleep 4; }; exec python3 '" + std::string(VELMORA_FAKES_DIR) +
                              "/acp_agent.py'"};
  // The definition is complete except that its command names a program that is not there, so the
  // launch itself fails and no agent ever speaks.
  Provider missing = Agent("{}", "missing");
  missing.command = dir.File("no-such-agent");
  const Provider refusing =
      Agent(R"({"initialize":{"error":{"code":-32000,"message":"agent broke"}}})", "refusing");
  const Provider plain = Agent(WithLog(Logged()), "plain");

  // The chat's first message and what follows it; false when it failed.
  auto answered = [&](const SendMessageRequest& req) {
    // Gives back just whether the message was sent, for the rows where the sending itself is
    // expected to fail; a turn that was sent must also complete.
    auto sent = manager->SendMessage(ctx, req);
    if (!sent) return false;
    EXPECT_EQ(UntilComplete(*sent->process).back()->type, kEventComplete);
    return true;
  };
  // A first message answered, then the agent ends while idle by `end`.
  auto idleThen = [&](std::function<void(Process&)> end) {
    // Returns a function for the table, with its own copy of `end`, which would otherwise be gone
    // by the time the loop calls it. The process must reach its error state before the loop looks
    // at the chat.
    return [&, end](SendMessageRequest req) {
      auto sent = manager->SendMessage(ctx, req);
      ASSERT_TRUE(sent) << sent.error().message();
      ASSERT_EQ(UntilComplete(*sent->process).back()->type, kEventComplete);
      end(*sent->process);
      ASSERT_TRUE(base::testing::Eventually(
          [&] { return sent->process->Lifecycle().State() == kStateError; }));
    };
  };
  // The agent that exits by itself answers its prompt first, waits 1 s and then leaves with code
  // 0. Its turn is complete by then, so the exit falls into the idle time and its `end` function
  // has nothing to do.
  struct Case {
    const char* chat;
    Provider agent;
    std::string steps;                              // of the first message
    std::function<void(SendMessageRequest)> first;  // leaves the chat after its failure
    bool kept;
    std::string recovery;  // of the chat's status then ("": not looked at)
  } cases[] = {
      {"a start past its window once", slow_once, "[]",
       [&](SendMessageRequest req) {
         auto sent = manager->SendMessage(ctx, req);
         ASSERT_FALSE(sent);
         EXPECT_TRUE(base::Is(sent.error(), base::ErrDeadlineExceeded)) << sent.error().message();
         // What happened and what to do, in a sentence the user can act on.
         auto status = base::ParseJSON(Status(req.chat_id));
         // The user sees this sentence and not the chain of stage names. It must be the same in
         // both places of the status, and it counts as something the user can act on: sending
         // again.
         ASSERT_TRUE(status);
         EXPECT_EQ((*status)["error"],
                   "The agent did not start within 2s; sending the message again tries again.");
         EXPECT_EQ((*status)["acp_error"]["message"], (*status)["error"]);
         EXPECT_EQ((*status)["recovery"]["user_actionable"], true);
       },
       false, "none"},
      {"an agent that exits 0 while idle", plain,
       R"([{"op":"updates","n":1},{"op":"reply"},{"op":"sleep","s":1},{"op":"exit","code":0}])",
       idleThen([](Process&) {}), false, "none"},
      {"an agent killed while idle", plain, R"([{"op":"updates","n":1}])",
       idleThen([](Process& p) { ::kill(p.Pid(), SIGKILL); }), false, "none"},
      {"a missing program", missing, "[]",
       [&](SendMessageRequest req) { ASSERT_FALSE(answered(req)); }, true, ""},
      {"an initialize refusal", refusing, "[]",
       [&](SendMessageRequest req) { ASSERT_FALSE(answered(req)); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    SendMessageRequest req = Send(c.agent, c.steps);
    req.chat_id = c.chat;
    ASSERT_NO_FATAL_FAILURE(c.first(req));
    auto status = base::ParseJSON(Status(c.chat));
    ASSERT_TRUE(status) << Status(c.chat);
    // The phase is what tells the two kinds apart: "failed" is held against the next message,
    // "idle" is not.
    EXPECT_EQ((*status)["phase"], c.kept ? "failed" : "idle") << Status(c.chat);
    if (!c.recovery.empty()) {
      EXPECT_EQ((*status)["recovery"].value("kind", ""), c.recovery) << Status(c.chat);
    }

    req = Send(c.agent, R"([{"op":"updates","n":2}])");
    req.chat_id = c.chat;
    req.resume_decision = LoadSess1();
    const int loads = Calls("session/load");
    auto next = manager->SendMessage(ctx, req);
    // A kept failure has to answer without a process being registered, and the status must go on
    // saying so after the second message.
    if (c.kept) {
      ASSERT_FALSE(next);
      EXPECT_EQ(manager->GetProcess(c.chat), nullptr);
      EXPECT_NE(Status(c.chat).find(R"("phase":"failed")"), std::string::npos) << Status(c.chat);
      continue;
    }
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->started_process);
    std::string reply;
    for (const auto& ev : UntilComplete(*next->process)) {
      if (ev->type == kEventToken) reply += ev->content;
    }
    EXPECT_EQ(reply, "01");
    EXPECT_EQ(Calls("session/load"), loads + 1);
    EXPECT_EQ(Status(c.chat).find(R"("phase":"ready")"), 1u) << Status(c.chat);
  }
}

TEST_F(ManagerReadinessTest, CancelledDuringInitializeLeavesTheChatIdle) {
  const Provider agent = Agent(R"({"initialize":"never"})");
  auto [c, cancel] = base::Context::WithCancel(ctx);
  // The pid file shows that the child runs, and the pause gives the manager time to be waiting for
  // the answer to initialize, so the cancel falls into that phase.
  std::jthread canceller([&, cancel = cancel] {
    (void)Pgid();  // the child is up
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = manager->SendMessage(c, Send(agent));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  // The whole status is compared: a cancelled start leaves no error behind, unlike a start that
  // failed.
  EXPECT_EQ(Status(), R"({"phase":"idle"})");
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(Pgid()); }));
}

TEST_F(ManagerReadinessTest, RecoverableLoadFailureRestartsOnceWithHandover) {
  const Provider agent = Agent(WithLog(
      Logged(),
      R"(,"methods":{"session/load":[{"op":"reply_error","error":{"code":-32603,"message":"gone"}}]})"));
  SendMessageRequest req = Send(agent);
  // The id has blanks around it and names a session this agent did not give out, so the request
  // carries something to load while the scenario refuses the load.
  req.resume_decision = ResumeDecisionContext{.last_completed_acp_session_id = " sess_old ",
                                              .initial_strategy = "load_session",
                                              .initial_reason = "resume"};
  auto r = manager->SendMessage(ctx, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->process->Identity().id, "acp_2");
  // The decision recorded on the second process. It still says that a load was attempted and why
  // the session is new, though the load was made by the first.
  const StartupDecision d = r->process->Marks().GetStartupDecision();
  EXPECT_EQ(d.strategy, "new_session_with_handover");
  EXPECT_EQ(d.reason, "load_session_rpc_failed");
  EXPECT_TRUE(d.load_attempted);
  // Two launches account for these counts: the first was initialized and had its load refused, the
  // second was initialized and opened a new session. A second load would mean that the restart
  // repeats itself.
  EXPECT_EQ(Calls("session/load"), 1);
  EXPECT_EQ(Calls("session/new"), 1);
  EXPECT_EQ(Calls("initialize"), 2);
  EXPECT_EQ(UntilComplete(*r->process).back()->type, kEventComplete);
}

TEST_F(ManagerReadinessTest, WorkflowAgentWithoutMCPIsRefused) {
  SendMessageRequest req = Send(Agent("{}"));
  req.session_kind = "workflow_agent";
  req.agent_name = "planner";
  auto r = manager->SendMessage(ctx, req);
  ASSERT_FALSE(r);
  // The caller gets a technical error that names the agent, while the status below carries a
  // sentence written for the user. Both texts are fixed here, so changing either one shows up.
  EXPECT_EQ(r.error().message(),
            "ensure ready: ACP provider \"scripted\" does not advertise MCP support required for "
            "generic workflow-agent fallback");
  EXPECT_NE(Status().find("This ACP provider does not advertise MCP support, so Velmora cannot "
                          "mount workflow tools for a workflow agent."),
            std::string::npos)
      << Status();
  // The agent had come up before it was turned down, so its process has to be ended as well.
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(Pgid()); }));
}

TEST_F(ManagerReadinessTest, WorkflowAgentWithMCPGetsTheWorkflowTools) {
  const std::string init =
      R"(,"initialize":{"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true}}})";
  const std::string ack =
      R"(,"prompt":[{"op":"update","update":{"sessionUpdate":"agent_message_chunk",
          "content":{"type":"text","text":"Velmora workflow bootstrap acknowledged."}}}])";
  const std::string refuse =
      R"(,"session_new":{"error":{"code":-32602,"message":"unknown MCP server type"}})";
  // Both rows use an agent that advertises MCP over HTTP. The first accepts the tools, the second
  // refuses session/new because of them; `error` is a prefix, as the agent's own message follows
  // it.
  struct Case {
    std::string name;
    std::string scenario;
    std::string error;  // empty: the message is sent
  };
  const std::vector<Case> cases = {
      {"acknowledged", init + ack, ""},
      {"tools refused", init + refuse,
       "ensure ready: initialize session: ACP provider \"scripted\" advertised MCP support but "
       "rejected Velmora workflow MCP tools during session startup: "},
  };
  ASSERT_TRUE(manager->ConfigureVelmoraMCPMounts("http://127.0.0.1:9"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Logged());
    // Clears the process the first row leaves, so that the second starts an agent and meets its
    // own scenario.
    ASSERT_TRUE(manager->StopProcess("chat_1"));
    SendMessageRequest req = Send(Agent(WithLog(Logged(), c.scenario)));
    req.session_kind = "workflow_agent";
    req.agent_name = "planner";
    req.system_prompt = "You plan.";
    req.tool_names = {"workflow_get"};
    req.mcp_token = "tok";
    auto r = manager->SendMessage(ctx, req);
    std::ifstream f(Logged());
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Checked in both rows, since the tools are offered with session/new before the agent can
    // accept or refuse them. The chat's id ends the path, which ties the mount to this chat.
    EXPECT_NE(log.find("/api/internal/mcp/spec-tools/chat_1"), std::string::npos) << log;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      UntilComplete(*r->process);
      // The agent gives the same acknowledging text to both prompts. SendMessage returns after the
      // first has been dealt with, so the events read here are those of the user's message.
      EXPECT_EQ(Calls("session/prompt"), 2);  // the bootstrap, then the user's message
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0) << r.error().message();
    EXPECT_NE(Status().find("could not start a session with Velmora workflow tools mounted."),
              std::string::npos)
        << Status();
  }
}

TEST_F(ManagerReadinessTest, OurSecretsNeverReachTheAgent) {
  ::setenv("VELMORA_RUNNER_TOKEN", "runner-secret", 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("MY_AGENT_API_KEY", "for-the-agent", 1);
  // The variables are set in this process, as a child would inherit them. They are taken away
  // again before the result is checked, so a failing check cannot leave them behind for other
  // tests.
  auto r = manager->StartProcess(ctx, Start(Agent("{}")));
  ::unsetenv("VELMORA_RUNNER_TOKEN");
  ::unsetenv("CLAUDECODE");
  ::unsetenv("MY_AGENT_API_KEY");
  ASSERT_TRUE(r) << r.error().message();
  const std::string env = ReadFile(dir.File("env-scripted.json"));
  // The agent writes down the environment it received. The runner's token and the session marker
  // must be missing, while an unrelated key from the surroundings and a variable from the agent's
  // definition must both be there.
  EXPECT_EQ(env.find("VELMORA_RUNNER_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("CLAUDECODE"), std::string::npos) << env;
  EXPECT_NE(env.find("MY_AGENT_API_KEY"), std::string::npos) << env;
  EXPECT_NE(env.find("ACP_AGENT_SCENARIO"), std::string::npos) << env;
}

TEST_F(ManagerReadinessTest, PermissionRequestWithoutATurnIsRefusedAtOnce) {
  const std::string ask = R"([{"op":"request","method":"session/request_permission","params":{
      "sessionId":"sess_1","toolCall":{"toolCallId":"t1","title":"rm -rf build","kind":"execute"},
      "options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},
                 {"optionId":"no","name":"No","kind":"reject_once"}]}}])";
  // Neither the request nor the manager has a handler for permissions, so the question has no one
  // to go to. A wait for an answer would hold up the whole turn.
  auto r = manager->SendMessage(ctx, Send(Agent("{}"), ask));
  ASSERT_TRUE(r) << r.error().message();
  std::string reply;
  for (const auto& ev : UntilComplete(*r->process)) {
    if (ev->type == kEventToken) reply += ev->content;
  }
  // The agent puts the answer it got into its reply. Of the two options the manager chose "no",
  // the one of kind "reject_once", so the agent gets a proper refusal and can go on.
  EXPECT_NE(reply.find(R"("optionId":"no")"), std::string::npos) << reply;
  EXPECT_TRUE(WasLogged("permission request refused: no one can answer it here"));
}

TEST_F(ManagerReadinessTest, RequestErrorsStartNothing) {
  // `change` spoils one thing in a request that would otherwise work, so the error can come from
  // nothing else. The message is compared whole after the prefix "ensure ready: ".
  struct Case {
    std::string name;
    std::function<void(SendMessageRequest&)> change;
    std::string error;
  };
  const std::string file = dir.Write("plain", "x");
  const std::vector<Case> cases = {
      {"blank work dir", [](auto& r) { r.work_dir = "  "; }, "ACP workdir is required"},
      {"missing work dir", [&](auto& r) { r.work_dir = dir.File("nope"); },
       "ACP workdir does not exist: " + dir.File("nope")},
      {"file as work dir", [&](auto& r) { r.work_dir = file; },
       "ACP workdir is not a directory: " + file},
      {"unknown provider",
       [](auto& r) {
         r.provider_override.reset();
         r.provider_name = "no-such-agent";
       },
       "unknown provider: no-such-agent"},
      {"scope without turn id",
       [](auto& r) {
         // Every field shown is filled and the turn id is left out, which makes the scope
         // incomplete. A handler is given too, so it is the scope that the request is refused for.
         r.turn_binding.scope = {.account_id = "a",
                                 .workspace_id = "w",
                                 .root_chat_id = "c",
                                 .chat_id = "c",
                                 .provider_type = "acp",
                                 .provider_name = "x"};
         r.turn_binding.handler = std::make_shared<testing::FakeHandler>();
       },
       "acp manager: invalid turn binding scope: runtime scope: incomplete execution scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendMessageRequest req = Send(Agent(WithLog(Logged())));
    c.change(req);
    auto r = manager->SendMessage(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ensure ready: " + c.error);
    // A mistake in the request is not a failure of the agent, so it must not be kept against the
    // chat.
    EXPECT_EQ(Status(), R"({"phase":"idle"})");
  }
  // Counted over all rows together: none of these requests got as far as launching an agent.
  EXPECT_EQ(Calls("initialize"), 0);
}

using ManagerSendTest = ManagerFixture;

TEST_F(ManagerSendTest, ASecondSendWaitsForTheRunningPrompt) {
  const Provider agent = Agent("{}");
  auto first = manager->SendMessage(ctx, Send(agent, R"([{"op":"sleep","s":1.0}])"));
  ASSERT_TRUE(first) << first.error().message();
  // 200 ms against a running prompt of 1 s: the second message gives up while the first is still
  // at work.
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, 200ms);
  auto second = manager->SendMessage(short_ctx, Send(agent));
  cancel();
  ASSERT_FALSE(second);
  // The prefix says what the message was waiting for when its time ran out. This is not "ensure
  // ready", since the process was there and merely busy.
  EXPECT_EQ(second.error().message(), "wait for prompt: context deadline exceeded");
  EXPECT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);  // the first goes on
  auto third = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(third) << third.error().message();
  // The time-out belonged to the message that waited. The process goes on and takes the next
  // message without a restart.
  EXPECT_EQ(third->process, first->process);
  EXPECT_EQ(UntilComplete(*third->process).back()->type, kEventComplete);
}

TEST_F(ManagerSendTest, TheCallersEndCancelsThePrompt) {
  const Provider agent = Agent(WithLog(Logged()));
  auto [turn_ctx, cancel] = base::Context::WithCancel(ctx);
  auto sent = manager->SendMessage(turn_ctx, Send(agent, R"([{"op":"wait_cancel"}])"));
  ASSERT_TRUE(sent) << sent.error().message();
  // After SendMessage returned and the prompt went out: the prompt outlives
  // the call until the caller ends.
  ASSERT_TRUE(base::testing::Eventually([&] { return Calls("session/prompt") == 1; }));
  cancel();
  // The end of the caller's context is passed on to the agent as session/cancel, and the prompt
  // then has to come back by itself; the process is not stopped for it.
  EXPECT_TRUE(base::testing::Eventually([&] { return Calls("session/cancel") == 1; }));
  EXPECT_TRUE(base::testing::Eventually([&] { return !sent->process->Prompt().InFlight(); }));
  EXPECT_FALSE(WasLogged("send prompt error"));
  auto next = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->process, sent->process);
  EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
}

TEST_F(ManagerSendTest, EventsBetweenTurnsComeWithTheNextSend) {
  const Provider agent = Agent("{}");
  // "reply" answers the prompt at once, and the steps after it run on past the turn's end. The
  // text "late" is sent 0.2 s later, when no turn is open to receive it.
  auto first = manager->SendMessage(
      ctx, Send(agent, R"([{"op":"reply"},{"op":"sleep","s":0.2},{"op":"update","update":{
          "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}}}])"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);
  // The late event must be in the queue before the next message is sent; otherwise it could arrive
  // during that turn and be counted as part of it.
  ASSERT_TRUE(
      base::testing::Eventually([&] { return first->process->Events().Queue().Size() > 0; }));
  auto second = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->between_turn_events.size(), 1u);
  EXPECT_EQ(second->between_turn_events[0]->content, "late");
  EXPECT_TRUE(WasLogged("collected between-turn events from previous prompt"));
  UntilComplete(*second->process);
}

TEST_F(ManagerSendTest, PermissionsGoToTheCreatorsRegistry) {
  std::mutex mu;
  std::vector<std::string> pending;
  // The registry reports a new request from whichever thread the agent's question came in on, so
  // the list of ids is guarded by a mutex.
  auto registry = std::make_shared<PendingPermissionRegistry>(
      std::nullopt, [&](PendingPermissionChangeKind kind, const PendingPermissionRequest& r) {
        std::lock_guard l(mu);
        if (kind == kPendingPermissionAdded) pending.push_back(r.id);
      });
  auto handler = std::make_shared<PermissionRequestHandler>(
      PermissionRequestHandlerOptions{.registry = registry});
  // Built by hand instead of through Make because the registry and the handler have to share one
  // object. The old manager is let go first, and the capture from SetUp is used again.
  manager.reset();
  manager = NewManager({.logger = log::Logger(capture),
                        .system_config = config::Defaults(),
                        .catalog = {.cache_dir = ""},
                        .pending_permissions = registry,
                        .permission_handler = handler,
                        .startup_window = 2s,
                        .startup_registry_check = false,
                        .reaper_ticker = false});
  EXPECT_EQ(manager->PendingPermissions(), registry);  // no second registry
  const std::string ask = R"([{"op":"request","method":"session/request_permission","params":{
      "sessionId":"sess_1","toolCall":{"toolCallId":"t1","title":"make","kind":"execute"},
      "options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},
                 {"optionId":"no","name":"No","kind":"reject_once"}]}}])";
  auto r = manager->SendMessage(ctx, Send(Agent("{}"), ask));
  ASSERT_TRUE(r) << r.error().message();
  std::string id;
  // The id is copied out under the lock, so Resolve is called later without holding it; resolving
  // while the callback's mutex is held could block if the registry reports that change too.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(mu);
    if (pending.empty()) return false;
    id = pending[0];
    return true;
  }));
  ASSERT_TRUE(registry->Resolve(id, "yes"));
  std::string reply;
  for (const auto& ev : UntilComplete(*r->process)) {
    if (ev->type == kEventToken) reply += ev->content;
  }
  // The option id given to Resolve has come all the way back to the agent, which puts the answer
  // into its reply.
  EXPECT_NE(reply.find(R"("optionId":"yes")"), std::string::npos) << reply;
}

// A handler wrapped by another that is no permission holder: the request
// names the inner handler's port, so the pipeline's callback still reaches
// it and the agent's request waits in the creator's registry.
TEST_F(ManagerSendTest, AWrappedHandlerKeepsItsPermissionPort) {
  // Passes each call on and adds nothing, and its type does not show that the handler inside can
  // take a permission callback. A manager that looked at the outer handler alone would have
  // nowhere to put its callback.
  class Wrapper final : public CapabilityHandler {
   public:
    explicit Wrapper(CapabilityHandlerPtr inner) : inner_(std::move(inner)) {}
    void Cleanup() override { inner_->Cleanup(); }
    base::Result<std::string> HandleCreateTerminal(const base::Context& c,
                                                   const CreateTerminalParams& p) override {
      return inner_->HandleCreateTerminal(c, p);
    }
    // The question goes to the inner handler, so it is answered by whatever callback was set
    // there. Setting one on the wrapper would have no effect.
    base::Result<PermissionOutcome> HandlePermissionRequest(
        const base::Context& c, const RequestPermissionParams& p) override {
      return inner_->HandlePermissionRequest(c, p);
    }
    base::Result<std::string> HandleReadFile(const base::Context& c, const std::string& s,
                                             const std::string& path, std::optional<int64_t> line,
                                             std::optional<int64_t> limit) override {
      return inner_->HandleReadFile(c, s, path, line, limit);
    }
    base::Status HandleTerminalKill(const base::Context& c, const std::string& s,
                                    const std::string& t) override {
      return inner_->HandleTerminalKill(c, s, t);
    }
    base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context& c,
                                                            const std::string& s,
                                                            const std::string& t) override {
      return inner_->HandleTerminalOutput(c, s, t);
    }
    base::Status HandleTerminalRelease(const base::Context& c, const std::string& s,
                                       const std::string& t) override {
      return inner_->HandleTerminalRelease(c, s, t);
    }
    base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& c,
                                                        const std::string& s,
                                                        const std::string& t) override {
      return inner_->HandleTerminalWait(c, s, t);
    }
    base::Status HandleWriteFile(const base::Context& c, const std::string& s,
                                 const std::string& path, const std::string& content) override {
      return inner_->HandleWriteFile(c, s, path, content);
    }

   private:
    CapabilityHandlerPtr inner_;
  };
  std::mutex mu;
  std::vector<std::string> pending;
  auto registry = std::make_shared<PendingPermissionRegistry>(
      std::nullopt, [&](PendingPermissionChangeKind kind, const PendingPermissionRequest& r) {
        std::lock_guard l(mu);
        if (kind == kPendingPermissionAdded) pending.push_back(r.id);
      });
  manager.reset();
  manager = NewManager({.logger = log::Logger(capture),
                        .system_config = config::Defaults(),
                        .catalog = {.cache_dir = ""},
                        .pending_permissions = registry,
                        .permission_handler = std::make_shared<PermissionRequestHandler>(
                            PermissionRequestHandlerOptions{.registry = registry}),
                        .startup_window = 2s,
                        .startup_registry_check = false,
                        .reaper_ticker = false});
  auto inner =
      NewDefaultCapabilityHandlerWithOptions(dir.path(), false, log::Logger(capture), 0, nullptr);
  const std::string ask = R"([{"op":"request","method":"session/request_permission","params":{
      "sessionId":"sess_1","toolCall":{"toolCallId":"t1","title":"make","kind":"execute"},
      "options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},
                 {"optionId":"no","name":"No","kind":"reject_once"}]}}])";
  SendMessageRequest req = Send(Agent("{}"), ask);
  // The two fields point at different objects on purpose: calls go through the wrapper, while the
  // callback is set on the inner handler to which the wrapper passes them.
  req.handler = {.handler = std::make_shared<Wrapper>(inner), .permission_callback = inner};
  auto r = manager->SendMessage(ctx, std::move(req));
  ASSERT_TRUE(r) << r.error().message();
  std::string id;
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(mu);
    if (pending.empty()) return false;
    id = pending[0];
    return true;
  }));
  // The request got into the creator's registry through the wrapper, so it can be answered from
  // outside in the same way as one without a wrapper.
  ASSERT_TRUE(registry->Resolve(id, "yes"));
  std::string reply;
  for (const auto& ev : UntilComplete(*r->process)) {
    if (ev->type == kEventToken) reply += ev->content;
  }
  EXPECT_NE(reply.find(R"("optionId":"yes")"), std::string::npos) << reply;
}

using ManagerLifecycleTest = ManagerFixture;

TEST_F(ManagerLifecycleTest, IdleReaperSparesPromptsAndStopsIdleProcesses) {
  std::vector<std::string> idle_stopped;
  Make([&](ManagerOptions& o) {
    // Collects the chats that the idle stop reports, so the test can check at the end that just
    // one stop was made over all the passes.
    o.on_idle_stop = [&](const std::string& chat) { idle_stopped.push_back(chat); };
  });
  manager->SetIdleTimeout(1s);
  auto r = manager->SendMessage(ctx, Send(Agent("{}"), R"([{"op":"sleep","s":1.5}])"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->process->Prompt().InFlight());
  // The time handed in is 10 s ahead, well past the limit of 1 s, so the running prompt is the one
  // reason to spare the process.
  manager->ReapIdleProcesses(std::chrono::system_clock::now() + 10s);
  EXPECT_EQ(manager->GetProcess("chat_1"), r->process);  // prompting: never reaped

  ASSERT_EQ(UntilComplete(*r->process).back()->type, kEventComplete);
  // The complete event is queued slightly before the prompt is marked as done. Without this wait
  // the next pass might spare the process for being busy and not because reaping is off.
  ASSERT_TRUE(base::testing::Eventually([&] { return !r->process->Prompt().InFlight(); }));
  manager->SetIdleTimeout(0s);
  manager->ReapIdleProcesses(std::chrono::system_clock::now() + 10s);
  EXPECT_EQ(manager->GetProcess("chat_1"), r->process);  // reaping switched off

  manager->SetIdleTimeout(1s);
  // With the real time the process has been idle for less than 1 s and stays; 2 s ahead it is over
  // the limit and goes. Together the two passes fix where the limit lies.
  manager->ReapIdleProcesses(std::chrono::system_clock::now());
  EXPECT_EQ(manager->GetProcess("chat_1"), r->process);  // active less than a second ago
  manager->ReapIdleProcesses(std::chrono::system_clock::now() + 2s);
  EXPECT_EQ(manager->GetProcess("chat_1"), nullptr);
  EXPECT_EQ(r->process->Lifecycle().State(), kStateStopped);
  EXPECT_EQ(idle_stopped, std::vector<std::string>{"chat_1"});
  EXPECT_EQ(Status(), R"({"phase":"idle"})");
}

// A message that takes the agent just as the reaper has picked it as idle
// keeps it: the reaper looks again as it takes the process, and the prompt
// runs to its answer on the same agent.
TEST_F(ManagerLifecycleTest, AMessageThatTakesTheAgentAsTheReaperPicksItKeepsIt) {
  std::function<void(const std::string&)> picked;
  Make([&](ManagerOptions& o) {
    // The hook is built in with the manager but does nothing until `picked` is set, after the
    // first turn; the pass that matters is thus the one started below.
    o.on_idle_pick = [&](const std::string& chat) {
      if (picked) picked(chat);
    };
  });
  const Provider agent = Agent("{}");
  auto first = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(UntilComplete(*first->process).back()->type, kEventComplete);
  ASSERT_TRUE(base::testing::Eventually([&] { return !first->process->Prompt().InFlight(); }));

  base::Result<SendMessageResult> next = base::Fail(base::Error::New("not sent"));
  std::jthread sender;
  bool sent = false;
  picked = [&](const std::string& chat) {
    // One message is enough. Were the chat picked again, a second send would replace the thread
    // and the result of the first.
    if (std::exchange(sent, true)) return;
    // The hook runs inside the reaper's pass, so the message needs a thread of its own. The hook
    // then holds the pass until the prompt is in flight, which puts the message exactly between
    // the pick and the stop.
    sender = std::jthread(
        [&] { next = manager->SendMessage(ctx, Send(agent, R"([{"op":"sleep","s":1}])")); });
    EXPECT_TRUE(base::testing::Eventually([&] {
      auto p = manager->GetProcess(chat);
      return p && p->Prompt().InFlight();
    }));
  };
  manager->SetIdleTimeout(1s);
  manager->ReapIdleProcesses(std::chrono::system_clock::now() + 2s);
  // The result is written by that thread, so it may be read after the join and not before.
  sender.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->process, first->process);
  const auto events = UntilComplete(*next->process);
  // If the reaper had stopped the process, the queue would give nothing or end without a complete
  // event. The checks on the process below show that it is also still registered.
  ASSERT_FALSE(events.empty()) << "the prompt was cut";
  EXPECT_EQ(events.back()->type, kEventComplete);
  EXPECT_EQ(manager->GetProcess("chat_1"), first->process);
  EXPECT_NE(first->process->Lifecycle().State(), kStateStopped);
}

// The reaper's own ticker heeds a time-out set shorter than its interval at
// once, and checks as often as it lasts.
TEST_F(ManagerLifecycleTest, TheReaperHeedsAShortTimeoutAtOnce) {
  // The one test here that lets the reaper run by its own clock, so nothing calls
  // ReapIdleProcesses by hand.
  Make([](ManagerOptions& o) { o.reaper_ticker = true; });
  auto r = manager->SendMessage(ctx, Send(Agent("{}")));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(UntilComplete(*r->process).back()->type, kEventComplete);
  manager->SetIdleTimeout(1s);
  // The time-out is 1 s, so 15 s leave ample room; a reaper still waiting out a longer interval
  // from before the change would miss it.
  EXPECT_TRUE(base::testing::Eventually([&] { return !manager->GetProcess("chat_1"); },
                                        base::testing::Scaled(15s)));
}

// A message sent while the idle stop still ends an agent slow to go (it
// shrugs off SIGTERM) starts the next one beside it; the reaper's end leaves
// that start alone: the message is answered, in the mode the chat picked,
// whenever during the stop it came.
TEST_F(ManagerLifecycleTest, AMessageDuringTheIdleStopIsAnswered) {
  Make([](ManagerOptions& o) { o.startup_window = base::testing::Scaled(20s); });
  // Loading takes 3 s, which keeps the new start under way while the old agent is being ended, so
  // the two overlap.
  Provider agent = Agent(WithLog(Logged(), std::string(",") + kPickerSession +
                                               R"(,"methods":{"session/load":[)"
                                               R"({"op":"sleep","s":3}]})"));
  agent.env_vars.push_back("ACP_AGENT_IGNORE_TERM=1");
  // Each row lets the message go at another point of the stop: the agent out of the registry but
  // alive, the agent ended, and the reaper's pass over. `until` gets the reaper's thread because
  // the last row waits by joining it.
  struct Row {
    const char* chat;
    // Given the stopped agent's pid; returns once the message may be sent.
    std::function<void(pid_t, std::jthread&)> until;
  };
  const Row rows[] = {
      {"agent still ending",
       [&](pid_t pid, std::jthread&) {
         // The process leaves the registry before it has ended. That gap is what this row needs,
         // so it also checks that the pid is still alive.
         ASSERT_TRUE(
             base::testing::Eventually([&] { return !manager->GetProcess("agent still ending"); }));
         ASSERT_FALSE(base::testing::ProcessEnded(pid));
       }},
      {"agent just ended",
       [&](pid_t pid, std::jthread&) {
         ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }));
       }},
      {"reaper returned", [&](pid_t, std::jthread& reaper) { reaper.join(); }},
  };
  manager->SetIdleTimeout(1s);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chat);
    SendMessageRequest req = Send(agent);
    req.chat_id = row.chat;
    const std::shared_ptr<Process> old = AnsweredThenPlan(req);
    ASSERT_TRUE(old);
    const pid_t pid = old->Pid();
    std::filesystem::remove(Logged());

    // On its own thread, because the pass lasts until the stubborn agent has gone and the message
    // has to be sent meanwhile.
    std::jthread reaper([&] { manager->ReapIdleProcesses(std::chrono::system_clock::now() + 1h); });
    ASSERT_NO_FATAL_FAILURE(row.until(pid, reaper));
    req.resume_decision = LoadSess1();
    auto next = manager->SendMessage(ctx, req);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(next->process, old);
    EXPECT_EQ(UntilComplete(*next->process).back()->type, kEventComplete);
    // The row that waits for the reaper has joined it already, and a thread can be joined once.
    if (reaper.joinable()) reaper.join();
    EXPECT_EQ(old->Lifecycle().State(), kStateStopped);
    EXPECT_EQ(SessionCallsLogged(),
              (std::vector<std::string>{"session/load", "session/set_mode", "session/prompt"}));
    // When the reaper finishes with the old process, the chat already belongs to the new one.
    // Clearing the chat by its id alone at that point would take the new process away.
    EXPECT_EQ(manager->GetProcess(row.chat), next->process);
    EXPECT_EQ(manager->GetSessionModes(row.chat)->current_mode_id, "plan");
    EXPECT_EQ(Status(row.chat).find(R"({"phase":"ready")"), 0u) << Status(row.chat);
  }
}

// The jobs an agent started for the user (here in sessions of their own)
// run on through our own stops, the idle stop and the restart after a
// refused prompt; the user's stop, or the end of a chat whose agent is
// gone already, ends those of every launch, and another chat's run on.
TEST_F(ManagerLifecycleTest, OurStopsLeaveTheAgentsJobsAndTheChatsEndEndsThemAll) {
  const Provider agent = Agent("{}");
  const std::string base = dir.File("job");
  // A role names one job below the common path, so the pid of each can be found again, whichever
  // launch started it.
  auto job = [&](const std::string& role) { return testing::SetsidJobSteps(base, role); };
  auto pidOf = [&](const std::string& role) { return testing::SetsidJobPid(base, role); };
  // Gives the type of the turn's last event, or "" when the message was not sent, so a turn can be
  // checked in one line.
  auto turn = [&](const std::string& chat, const std::string& steps) {
    SendMessageRequest req = Send(agent, steps);
    req.chat_id = chat;
    auto r = manager->SendMessage(ctx, req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? UntilComplete(*r->process).back()->type : std::string();
  };
  // One forced idle stop, with the time-out set back to 0 so that it does not touch the chats
  // later on.
  auto reap = [&] {
    manager->SetIdleTimeout(1s);
    manager->ReapIdleProcesses(std::chrono::system_clock::now() + 1h);
    manager->SetIdleTimeout(0s);
  };
  // A job of another chat, started first and looked at after each row: ending one chat's jobs must
  // not reach over to it.
  ASSERT_EQ(turn("bystander", job("bystander")), kEventComplete);
  const pid_t bystander = pidOf("bystander");
  struct Row {
    const char* chat;
    std::function<void(const std::string&)> end;
  };
  const Row rows[] = {
      {"stopped", [&](const std::string& chat) { ASSERT_TRUE(manager->StopProcess(chat)); }},
      {"ended-when-idle",
       [&](const std::string& chat) {
         // Here the agent is stopped as idle first, so the chat has no process when its jobs are
         // ended. They must be found from what was remembered of its launches.
         reap();
         manager->EndChatJobs(chat);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chat);
    const std::string chat = row.chat;
    ASSERT_EQ(turn(chat, job(chat + "-1")), kEventComplete);
    std::vector<pid_t> jobs{pidOf(chat + "-1")};
    // Ends the first launch while its job runs on. The next turn brings a second launch with a
    // second job, and the refused prompt a third launch, so the chat's end has to cover jobs of
    // processes long gone.
    reap();
    EXPECT_FALSE(base::testing::ProcessEnded(jobs[0]));
    ASSERT_EQ(turn(chat, job(chat + "-2")), kEventComplete);  // on a new launch
    jobs.push_back(pidOf(chat + "-2"));
    ASSERT_EQ(turn(chat, R"([{"op":"reply_error","error":{"code":-32603,)"
                         R"("message":"Internal error: API Error: 429"}}])"),
              kEventError);
    const auto refused = manager->GetProcess(chat);
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return refused && refused->Lifecycle().State() == kStateError; }));
    ASSERT_EQ(turn(chat, "[]"), kEventComplete);  // restarted
    // The comparison makes sure that a restart did take place; otherwise the jobs would have
    // survived nothing.
    ASSERT_NE(manager->GetProcess(chat), refused);
    for (const pid_t pid : jobs) EXPECT_FALSE(base::testing::ProcessEnded(pid)) << pid;

    ASSERT_NO_FATAL_FAILURE(row.end(chat));
    for (const pid_t pid : jobs) {
      EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }))
          << pid;
    }
    EXPECT_FALSE(base::testing::ProcessEnded(bystander));
  }
  ASSERT_TRUE(manager->StopProcess("bystander"));
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(bystander); }));
}

TEST_F(ManagerLifecycleTest, AuthDiscoveryLeavesNoProcess) {
  const Provider agent = Agent(R"({"initialize":{"protocolVersion":1,
      "authMethods":[{"id":"login","name":"Log in","type":"terminal","args":["--login"]}]}})");
  // Starts an agent just far enough to hear its login methods. The name and the definition are
  // passed separately, and the unknown name further down comes without a definition.
  auto got = manager->GetAuthMethodsWithProvider(ctx, "scripted", agent);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->methods.size(), 1u);
  EXPECT_EQ(got->methods[0].type, "terminal");
  // The exchange comes back with the methods although the debug panel is off.
  bool saw_initialize = false;
  for (const auto& m : got->debug_messages)
    saw_initialize |= m.data.find("\"authMethods\"") != std::string::npos;
  EXPECT_TRUE(saw_initialize) << got->debug_messages.size();
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(Pgid()); }));
  // The discovery belongs to no chat, so it must not show up under an empty chat id either,
  // neither as a process nor in a status.
  EXPECT_EQ(manager->GetProcess(""), nullptr);
  EXPECT_EQ(Status(""), R"({"phase":"idle"})");

  auto unknown = manager->GetAuthMethodsWithProvider(ctx, "no-such-agent", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown provider: no-such-agent");

  // The discovery took number 1 of the one sequence.
  auto p = manager->StartProcess(ctx, Start(Agent("{}")));
  ASSERT_TRUE(p) << p.error().message();
  // The ids come from one counter of the manager, so the discovery used up "acp_1" although its
  // process was not registered.
  EXPECT_EQ((*p)->Identity().id, "acp_2");
}

TEST_F(ManagerLifecycleTest, ShutdownStopsEveryProcessAndAStartingOne) {
  std::vector<std::string> stopped;
  std::mutex mu;
  Make([&](ManagerOptions& o) {
    o.on_process_stop = [&](const std::shared_ptr<Process>& p) {
      std::lock_guard l(mu);
      stopped.push_back(p->Identity().id);
    };
  });
  auto ready = manager->StartProcess(ctx, Start(Agent("{}", "ready-agent")));
  ASSERT_TRUE(ready) << ready.error().message();

  StartProcessRequest slow = Start(Agent(R"({"initialize":"never"})", "slow-agent"));
  slow.chat_id = "chat_2";
  // Empty until the start has returned, which separates a start that failed from one that did not
  // come back.
  std::optional<base::Status> slow_result;
  std::jthread starter([&] {
    auto r = manager->StartProcess(ctx, slow);
    slow_result = r ? base::Status() : base::Status(base::Fail(r.error()));
  });
  // Waits until the second agent runs, and the status check then makes sure the manager regards it
  // as starting, so the shutdown meets one process in each condition.
  const pid_t slow_group = Pgid("slow-agent");
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return Status("chat_2").find(R"("phase":"starting")") != std::string::npos; }));

  manager->Shutdown();
  starter.join();
  ASSERT_TRUE(slow_result.has_value());
  // The caller waiting in StartProcess must be released with a failure, not left there or handed a
  // process that is already stopped.
  EXPECT_FALSE(*slow_result);
  EXPECT_EQ((*ready)->Lifecycle().State(), kStateStopped);
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(Pgid("ready-agent")); }));
  EXPECT_TRUE(base::testing::Eventually([&] { return !GroupAlive(slow_group); }));
  EXPECT_EQ(manager->GetProcess("chat_1"), nullptr);
  {
    std::lock_guard l(mu);
    // The ready process and the starting one are each reported once. The list is locked because
    // the hook may run on another thread.
    EXPECT_EQ(stopped.size(), 2u);
  }
  manager->Shutdown();  // a second one does nothing
  size_t shutdowns = 0;
  for (const auto& rec : capture->Records())
    shutdowns += rec.message == "shutting down ACP manager";
  // Counts the log line of the shutdown, which must appear once although Shutdown was called
  // twice.
  EXPECT_EQ(shutdowns, 1u);
}

TEST_F(ManagerLifecycleTest, StopProcessClearsAKeptFailure) {
  const Provider agent =
      Agent(R"({"initialize":{"error":{"code":-32000,"message":"agent broke"}}})");
  ASSERT_FALSE(manager->SendMessage(ctx, Send(agent)));
  // The chat has no process here, just a kept failure. The stop succeeds and clears it, so the
  // status is plain idle and the same launch may be tried by a message again.
  ASSERT_TRUE(manager->StopProcess("chat_1"));
  EXPECT_EQ(Status(), R"({"phase":"idle"})");
  (void)dir.Write("scenario-scripted.json", "{}");
  auto r = manager->SendMessage(ctx, Send(agent));
  ASSERT_TRUE(r) << r.error().message();
  UntilComplete(*r->process);
  // A pick needs a live process, and a chat that has none says so in its error instead of starting
  // one.
  EXPECT_EQ(manager->SetSessionMode(ctx, "chat_9", "x").error().message(),
            "no process for chat chat_9");
}

TEST_F(ManagerLifecycleTest, DebugCaptureKeepsAFailedStartsTrace) {
  // Has to be on before the start, as the trace is made of messages captured while the agent comes
  // up.
  manager->SetEnableDebug(true);
  const Provider agent =
      Agent(R"({"initialize":{"error":{"code":-32000,"message":"agent broke"}}})");
  ASSERT_FALSE(manager->SendMessage(ctx, Send(agent)));
  // The failed process is gone, so its messages are kept by the manager under the chat. The id
  // tells which start they belong to.
  auto trace = manager->RetainedDebugTraceFor("chat_1");
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->process_id, "acp_1");
  bool saw_initialize = false;
  for (const auto& m : trace->messages)
    saw_initialize |= m.data.find("initialize") != std::string::npos;
  EXPECT_TRUE(saw_initialize);

  (void)dir.Write("scenario-scripted.json", "{}");
  auto p = manager->StartProcess(ctx, Start(agent));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(manager->RetainedDebugTraceFor("chat_1"));  // a good start forgets it
  EXPECT_TRUE((*p)->Debug().Enabled());
  // Switching capture off reaches processes that are already running, not just those started
  // afterwards.
  manager->SetEnableDebug(false);
  EXPECT_FALSE((*p)->Debug().Enabled());
}

}  // namespace
}  // namespace velmora::acp
