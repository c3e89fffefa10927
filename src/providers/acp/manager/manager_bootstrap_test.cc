// The generic workflow bootstrap and the session decorators through the
// Manager, against the scripted agent as a real child: a workflow agent
// without a dedicated integration is bootstrapped once before its first
// user prompt, a near miss leaves the chat failed with its process gone
// until the chat is started again, and a codex-acp chat gets its mode
// default after session/new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "config/system_config.h"
#include "providers/acp/manager/manager.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;

// The exact sentence the agent has to answer the bootstrap prompt with. The comparison is
// case-sensitive: the near-miss test changes only the first letter to lower case and the bootstrap
// fails.
constexpr std::string_view kManagerBootstrapAck = "Velmora workflow bootstrap acknowledged.";

// Builds one scripted step that makes the agent send `text` as a message chunk. Callers wrap the
// result in "[[" and "]]": the outer array has one entry per prompt, the inner one holds the steps
// of that prompt.
std::string ManagerBootstrapSay(std::string_view text) {
  nlohmann::ordered_json step = {{"op", "update"},
                                 {"update",
                                  {{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", text}}}}}};
  return base::DumpJSON(step);
}

// Fixture with a fresh Manager and temporary directory per test. The agent's scenario and its
// methods.log live in that directory, so a test can check what really reached the child process as
// well as what the Manager reports.
class ManagerShaping : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<log::testing::SharedCaptureHandler>();
    // The registry check and the reaper ticker are switched off, so the processes in these tests
    // come and go only through the calls a test makes.
    manager = NewManager({.logger = log::Logger(capture),
                          .system_config = config::Defaults(),
                          .catalog = {.cache_dir = ""},
                          .startup_window = 5s,
                          .startup_registry_check = false,
                          .reaper_ticker = false});
  }

  // An agent that offers MCP over HTTP and answers its prompts with the
  // given step lists in turn (a prompt carrying its own steps runs those).
  std::string Scenario(const std::string& prompts, const std::string& session_new = "") {
    // `prompts` and `session_new` are spliced in as raw JSON and must already be valid. The log
    // path goes through DumpJSON, which quotes and escapes it. With an empty `session_new` the key
    // is left out altogether.
    return R"({"initialize":{"protocolVersion":1,"agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":true}},"agentInfo":{"name":"scripted-agent","version":"0.1"}},"prompts":)" +
           prompts + R"(,"methods_log":)" +
           base::DumpJSON(nlohmann::json(dir.File("methods.log"))) +
           (session_new.empty() ? "" : R"(,"session_new":)" + session_new) + "}";
  }
  // The scenario is written to a file named after the provider, and the agent gets only its path
  // through the environment. A test can therefore rewrite scenario-gemini.json and a process
  // started later with the same Provider follows the new script. Two agents of the same name in
  // one test would share the file.
  Provider Agent(const std::string& scenario, const std::string& name = "gemini") {
    return Provider{
        .name = name,
        .command = "python3",
        .args = {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"},
        .env_vars = {"ACP_AGENT_SCENARIO=" + dir.Write("scenario-" + name + ".json", scenario)},
        .channel = "binary"};
  }
  // Each request goes to "chat_1", so repeated calls continue the same chat. The content
  // "steps:[]" carries its own empty step list, so the user's turn runs no scripted steps.
  SendMessageRequest Workflow(const Provider& p) {
    return SendMessageRequest{.chat_id = "chat_1",
                              .provider_name = p.name,
                              .provider_override = p,
                              .session_kind = "workflow_agent",
                              .agent_name = "planner",
                              .system_prompt = "Plan the work.",
                              .tool_names = {"workflow_get"},
                              .work_dir = dir.path(),
                              .content = "steps:[]"};
  }
  // The texts of the prompts the agents received, in order.
  std::vector<std::string> Prompts() {
    // The log holds one JSON object per line and keeps growing when a chat gets a second process,
    // so the results cover all processes of the test. If no agent has written it yet, the stream
    // fails to open and the result is empty.
    std::ifstream f(dir.File("methods.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      if (v && (*v)["method"] == "session/prompt") {
        out.push_back((*v)["params"]["prompt"][0]["text"].get<std::string>());
      }
    }
    return out;
  }
  int Calls(std::string_view method) {
    std::ifstream f(dir.File("methods.log"));
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      // Adds 1 when the line parses and names the method, otherwise 0; the `v &&` keeps an
      // unparsable line from being dereferenced.
      n += v && (*v)["method"] == method;
    }
    return n;
  }
  // Takes events off the process queue up to and including the first complete or error event. The
  // 20s limit applies to each wait, not to the whole turn. Events are consumed, so call it once
  // per turn; if the queue yields nothing the result is empty, which is why a caller checks that
  // before using back().
  static std::vector<ACPEventPtr> UntilComplete(Process& p) {
    std::vector<ACPEventPtr> out;
    while (auto ev = p.Events().Queue().Receive(base::Context::Background(), 20s)) {
      out.push_back(*ev);
      if ((*ev)->type == kEventComplete || (*ev)->type == kEventError) break;
    }
    return out;
  }
  std::string Status() {
    return base::DumpJSON(ChatRuntimeStatusToJSON(manager->GetChatRuntimeStatus("chat_1")));
  }

  // Declared before the manager so that it is destroyed after it: members go in reverse order, and
  // the agent's files remain while the Manager shuts down.
  base::testing::TempDir dir;
  std::shared_ptr<log::testing::SharedCaptureHandler> capture;
  std::unique_ptr<Manager> manager;
  base::Context ctx = base::Context::Background();
};

using ManagerWorkflowBootstrapTest = ManagerShaping;
using ManagerSessionDecoratorTest = ManagerShaping;

TEST_F(ManagerWorkflowBootstrapTest, BootstrapsOnceBeforeTheFirstUserPrompt) {
  const Provider agent = Agent(Scenario("[[" + ManagerBootstrapSay(kManagerBootstrapAck) + "]]"));
  auto first = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->process->Marks().WorkflowRuntimeStrategy(),
            kWorkflowStrategyGenericMCPBootstrap);
  EXPECT_TRUE(first->process->Marks().WorkflowBootstrapSent());
  // The user's turn sees none of the bootstrap's answer.
  auto events = UntilComplete(*first->process);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()->type, kEventComplete);
  for (const auto& ev : events) EXPECT_NE(ev->content, kManagerBootstrapAck);

  auto second = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_TRUE(second) << second.error().message();
  // The same process serves the second message, so the bootstrap it already has still counts.
  EXPECT_EQ(second->process, first->process);
  UntilComplete(*second->process);
  const auto prompts = Prompts();
  // One bootstrap and two user prompts; a repeated bootstrap would make it four.
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_TRUE(prompts[0].starts_with("You are running inside Velmora workflow-agent mode."));
  EXPECT_NE(prompts[0].find("- `workflow_get`"), std::string::npos);
  EXPECT_EQ(prompts[1].find("You are running inside"), std::string::npos);
  EXPECT_EQ(prompts[2].find("You are running inside"), std::string::npos);
}

TEST_F(ManagerWorkflowBootstrapTest, KeepsANearMissUntilTheChatIsStartedAgain) {
  const Provider agent = Agent(
      Scenario("[[" + ManagerBootstrapSay("velmora workflow bootstrap acknowledged.") + "]]"));
  auto first = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_FALSE(first);
  const std::string want =
      R"(bootstrap acknowledgement mismatch: got "velmora workflow bootstrap acknowledged.")";
  EXPECT_EQ(first.error().message(), "generic workflow bootstrap: " + want);
  EXPECT_EQ(manager->GetProcess("chat_1"), nullptr);
  EXPECT_NE(Status().find(R"("phase":"failed")"), std::string::npos) << Status();
  // `want` contains double quotes, which appear escaped in the status JSON. Dumping it as a JSON
  // string first gives the same escaped form to search for.
  EXPECT_NE(Status().find(base::DumpJSON(nlohmann::json(want))), std::string::npos) << Status();

  // The next message of the chat gets the kept failure; nothing is started.
  auto again = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find(want), std::string::npos) << again.error().message();
  // Still the one initialize of the first attempt.
  EXPECT_EQ(Calls("initialize"), 1);

  // Started again, the chat's new process bootstraps before its first prompt.
  (void)dir.Write("scenario-gemini.json",
                  Scenario("[[" + ManagerBootstrapSay(kManagerBootstrapAck) + "]]"));
  // An explicit StartProcess is what lifts the kept failure; it carries the same workflow fields
  // as the message but no content.
  StartProcessRequest start{.chat_id = "chat_1",
                            .provider_name = agent.name,
                            .provider_override = agent,
                            .session_kind = "workflow_agent",
                            .agent_name = "planner",
                            .system_prompt = "Plan the work.",
                            .tool_names = {"workflow_get"},
                            .work_dir = dir.path()};
  auto restarted = manager->StartProcess(ctx, start);
  ASSERT_TRUE(restarted) << restarted.error().message();
  auto next = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->process->Marks().WorkflowBootstrapSent());
  UntilComplete(*next->process);
  const auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 3u);  // bootstrap, bootstrap, the user's
  // The agent, system prompt and tools are unchanged, so the retry sends the same bootstrap text
  // as the failed attempt.
  EXPECT_EQ(prompts[0], prompts[1]);
}

TEST_F(ManagerWorkflowBootstrapTest, RemovesStaleShimsBeforeAWorkflowStart) {
  const std::filesystem::path bin = std::filesystem::path(dir.path()) / ".velmora" / "bin";
  // A directory with something in it stands where a shim file would be. A plain remove cannot
  // delete a non-empty directory, so the cleanup fails.
  std::filesystem::create_directories(bin / "velmora-specs" / "held");
  const Provider agent = Agent(Scenario("[[" + ManagerBootstrapSay(kManagerBootstrapAck) + "]]"));
  auto refused = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("cleanup stale workflow shim: remove "),
            std::string::npos)
      << refused.error().message();
  // The cleanup runs before the agent is initialized, so its failure stops the start early.
  EXPECT_EQ(Calls("initialize"), 0);

  std::filesystem::remove_all(bin / "velmora-specs");
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // next message is sent.
  std::ofstream(bin / "velmora-specs") << "#!/bin/sh\n";
  std::ofstream(bin / "velmora-specs.cmd") << "@echo off\n";
  // Unlike a failed bootstrap, a failed cleanup is not held against the chat: a plain SendMessage
  // succeeds once the obstacle is gone.
  auto ok = manager->SendMessage(ctx, Workflow(agent));
  ASSERT_TRUE(ok) << ok.error().message();
  UntilComplete(*ok->process);
  EXPECT_FALSE(std::filesystem::exists(bin / "velmora-specs"));
  EXPECT_FALSE(std::filesystem::exists(bin / "velmora-specs.cmd"));
}

TEST_F(ManagerSessionDecoratorTest, SetsTheCodexModeDefaultAndRestoresTheChatsChoice) {
  const std::string session_new =
      R"({"sessionId":"sess_1","configOptions":[{"id":"mode","name":"Mode","type":"select","currentValue":"read-only","options":[{"value":"read-only","name":"R"},{"value":"auto","name":"A"},{"value":"full-access","name":"F"}]}]})";
  // No prompt steps are scripted: the request sets no session kind, so no bootstrap is expected,
  // and the user's prompt brings its own steps.
  const Provider codex = Agent(Scenario("[]", session_new), "codex-acp");
  SendMessageRequest req{.chat_id = "chat_1",
                         .provider_name = "codex-acp",
                         .provider_override = codex,
                         .work_dir = dir.path(),
                         .content = "steps:[]"};
  auto first = manager->SendMessage(ctx, req);
  ASSERT_TRUE(first) << first.error().message();
  UntilComplete(*first->process);
  // The agent reported "read-only" in its session/new answer, so "auto" can only come from the
  // default applied afterwards. Index 0 is the mode option, the only one the scenario offers.
  EXPECT_EQ(first->process->Session().GetConfigOptions()[0].current_value, "auto");

  // The user chooses full access; after a stop the chat's next process
  // comes back to it although the default is "auto".
  ASSERT_TRUE(manager->SetSessionConfigOption(ctx, "chat_1", "mode", "full-access"));
  ASSERT_TRUE(manager->StopProcess("chat_1"));
  // The request is the same as before and names no mode, so the choice has to come from what was
  // kept for the chat.
  auto next = manager->SendMessage(ctx, req);
  ASSERT_TRUE(next) << next.error().message();
  UntilComplete(*next->process);
  EXPECT_NE(next->process, first->process);
  // Neither the scripted "read-only" nor the default "auto" would pass here, only the restored
  // choice.
  EXPECT_EQ(next->process->Session().GetConfigOptions()[0].current_value, "full-access");
}

}  // namespace
}  // namespace velmora::acp
