// The runner's "tool/execute" over a real SQLite runtime turn: which names
// run, the refusals before any read, the identity the tools see, the title
// event and its workspace check, failures in the reply, a tool that waits.
#include "api/gateway/runner_tool_execute.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/gateway/gateway_store_testing.h"
#include "api/serving/request_identity.h"
#include "base/channel.h"
#include "base/testing.h"
#include "mcp/chat_context.h"
#include "velmoratools/inputs.h"

namespace velmora::api {
namespace {

using namespace gateway_testing;
using Json = nlohmann::json;
namespace rp = runnerproto;

// The schema accepts any object, so the stubs judge their arguments themselves.
llm::Tool def(const std::string& name) {
  return llm::Tool{.name = name, .input_schema = {R"({"type":"object"})"}};
}

// The tests watch three things: the reply, `built_for`, which shows whether a tool environment was
// built, and `sub`, which collects the published events.
class ToolExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second workspace with a chat of its own, next to a sibling chat in the turn's workspace:
    // one must stay without title events, the other may receive them.
    other_ws = storage::testing::SeedRuntimeScope(f.store.db(), "b");
    sibling = f.AddChat("chat_sibling");
    running = f.AddTurn("turn_run", f.scope.chat_id, "running");
    cancelled = f.AddTurn("turn_cancel", f.AddChat("chat_c"), "cancelled");
    // Subscribed before any call is made, so each test sees its events from the first one on.
    sub = *hub->AttachLatest(f.scope.workspace_id);
    // The fixture owns the store; the deleter that does nothing keeps this pointer from freeing it
    // a second time.
    auto store = std::shared_ptr<api::Store>(f.store.store.get(), [](auto*) {});
    service = NewRunnerToolExecuteCallbackService(
        {.tool_environment = [this](const base::Context&, const Chat& chat)
             -> base::Result<std::shared_ptr<mcp::Executor>> {
           // The question test runs this builder on a second thread while the main thread polls
           // `built_for`.
           std::lock_guard l(mu);
           built_for.push_back(chat.id);
           return std::shared_ptr<mcp::Executor>(mcp::NewExecutorAdapter(registry()));
         },
         .chat_workspace = [store](const base::Context& ctx,
                                   const std::string& chat) -> base::Result<std::string> {
           // The workspace is reached in two steps, chat to session to workspace. A chat that does
           // not exist fails at the first.
           auto meta = store->GetChatMeta(ctx, chat);
           if (!meta) return base::Fail(meta.error());
           auto session = store->GetSession(ctx, meta->session_id);
           if (!session) return base::Fail(session.error());
           return session->workspace_id;
         },
         .workspace_events = hub});
    auto turns = std::make_shared<RunnerDispatchedTurns>();
    // Both turns are bound, so the cancelled one is refused for its status and not for being
    // unknown to the connection.
    turns->Add("turn_run");
    turns->Add("turn_cancel");
    ctx = f.ctx().WithValue(kRunnerDispatchedTurnsKey, turns);
    handler = NewRunnerCallbackHandler(
        RunnerCallbackPorts{
            .turns = f.Reader(),
            .chats = std::shared_ptr<RunnerCallbackChatReader>(f.store.store.get(), [](auto*) {})},
        RunnerCallbackServices{.tool_execute = service});
  }

  // The product tools as stubs that show what they were handed.
  std::shared_ptr<mcp::ToolRegistry> registry() {
    // Built anew for each environment, so no registration carries over from one call to the next.
    auto reg = mcp::NewToolRegistry();
    EXPECT_TRUE(reg->Register(
        def("read_thread"), "read",
        [](const base::Context& c, std::string_view) -> base::Result<mcp::ToolResult> {
          // Answers with the chat, account, workspace and auth mode it finds in its context, which
          // lets a test read the identity from the reply.
          auto id = RequestIdentityFromContext(c);
          return mcp::NewTextResult(mcp::ChatIDFromContext(c).value_or("") + " " + id->account_id +
                                    " " + id->workspace_id + " " + id->auth_mode);
        }));
    EXPECT_TRUE(reg->Register(
        def("set_thread_title"), "other",
        [](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
          // The same parser that the service uses for the event, so stub and service agree on
          // which titles are valid and on their final text.
          auto in = velmoratools::ParseSetChatTitleInputFull(args);
          if (!in) return base::Fail(in.error());
          return mcp::NewTextResult("titled " + in->title);
        }));
    EXPECT_TRUE(reg->Register(
        def("velmora_AskUserQuestion"), "other",
        [this](const base::Context& c, std::string_view) -> base::Result<mcp::ToolResult> {
          // Waits on the channel under the tool's own context, holding the callback open until the
          // test sends an answer.
          auto answer = answers.Receive(c);
          if (!answer) return base::Fail(answer.error());
          return mcp::NewTextResult(*answer);
        }));
    return reg;
  }

  // `input` must be valid JSON, since it is parsed here and sent as a value, not as a string.
  base::Result<Json> call(const storage::RuntimeTurn& turn, const std::string& tool,
                          const std::string& input = "{}") {
    Json p = {{"scope", rp::ToJSON(f.ScopeOf(turn))},
              {"chat_id", turn.chat_id},
              {"tool_name", tool},
              {"tool_input", Json::parse(input)}};
    return handler->HandleCallback(ctx, "tool/execute", p);
  }

  // Takes what is queued without waiting, which is enough because the title event is published
  // before the call returns. Each use empties the queue, so the next case starts clean.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto ev = sub->events->TryReceive()) out.push_back((*ev)->chat_id + " " + (*ev)->data);
    return out;
  }

  // First member, so it outlives the service and handler that hold plain, non-owning access to its
  // store.
  GatewayStoreFixture f;
  storage::testing::RuntimeScope other_ws;
  std::string sibling;
  storage::RuntimeTurn running, cancelled;
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub();
  std::shared_ptr<WorkspaceEventSubscription> sub;
  std::shared_ptr<GatewayToolExecuteService> service;
  std::shared_ptr<RunnerCallbackHandler> handler;
  base::Context ctx;
  std::mutex mu;
  std::vector<std::string> built_for;  // guarded by mu
  // Room for one answer, so a send succeeds even when the tool has not started to receive yet.
  base::Channel<std::string> answers{1};
};

TEST_F(ToolExecuteTest, OnlyTheProductToolsRunAndRefusalsComeBeforeAnyRead) {
  struct Case {
    std::string tool;
    std::string error;
  } cases[] = {
      {"execute_command",
       R"(runner callback: tool "execute_command" is not executable on the Engine callback)"},
      {" read_file ",
       R"(runner callback: tool "read_file" is not executable on the Engine callback)"},
      {"", "runner callback: tool/execute requires tool_name"},
  };
  for (const Case& c : cases) {
    // The cancelled turn would be refused too: the name is checked first.
    auto got = call(cancelled, c.tool);
    ASSERT_FALSE(got) << c.tool;
    EXPECT_EQ(got.error().message(), c.error) << c.tool;
  }
  // An allowed name gets past the name check, and only then does the turn's cancelled status
  // refuse it.
  auto refused = call(cancelled, "read_thread");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      R"(runner callback: turn "turn_cancel" is terminal (cancelled); refusing tool/execute)");
  // Four refused calls, and not one of them got as far as building an environment.
  EXPECT_TRUE(built_for.empty());
}

TEST_F(ToolExecuteTest, ATrimmedNameRunsAsTheTurnsAccountInItsWorkspace) {
  auto got = call(running, "  read_thread\t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["result"],
            f.scope.chat_id + " " + f.scope.account_id + " " + f.scope.workspace_id + " mcp_token");
  // The key is absent on success, not present and empty.
  EXPECT_FALSE(got->contains("error"));
  EXPECT_EQ(built_for, std::vector<std::string>{f.scope.chat_id});
}

TEST_F(ToolExecuteTest, TitleEventsGoToTheRenamedThreadOfTheTurnsWorkspaceOnly) {
  struct Case {
    std::string input;
    std::string event;  // "" for none
  } cases[] = {
      {R"({"title":"  Own   title "})",
       f.scope.chat_id +
           R"( {"title":"Own title","source":"set_chat_title","provider_type":"llm","tool_name":"set_thread_title"})"},
      {R"({"title":"Sibling","threadId":")" + sibling + R"("})",
       sibling +
           R"( {"title":"Sibling","source":"set_chat_title","provider_type":"llm","tool_name":"set_thread_title"})"},
      // Another workspace's chat never gets an event from this turn.
      {R"({"title":"Elsewhere","threadId":")" + other_ws.chat_id + R"("})", ""},
      {R"({"title":"Ghost","threadId":"chat_missing"})", ""},
  };
  for (const Case& c : cases) {
    auto got = call(running, "set_thread_title", c.input);
    // The call succeeds in all four cases, because the workspace check decides about the event and
    // not about the tool's reply.
    ASSERT_TRUE(got) << got.error().message();
    const std::vector<std::string> seen = events();
    if (c.event.empty()) {
      // Two different ways to no event: other_ws's chat is found but belongs elsewhere, while
      // chat_missing fails the lookup.
      EXPECT_TRUE(seen.empty()) << c.input;
    } else {
      // The full list is compared, so a second event on the turn's own chat would fail the sibling
      // case. In the first case "  Own   title " arrives as "Own title".
      EXPECT_EQ(seen, std::vector<std::string>{c.event}) << c.input;
    }
  }
}

TEST_F(ToolExecuteTest, AFailingToolAnswersInErrorAndPublishesNothing) {
  auto got = call(running, "set_thread_title", R"({"title":"   "})");
  // The title is only spaces and the stub refuses it, yet the call itself succeeds and carries the
  // failure in its reply.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["error"], "title is required");
  EXPECT_FALSE(got->contains("result"));
  EXPECT_TRUE(events().empty());
}

TEST_F(ToolExecuteTest, AQuestionHoldsTheCallbackUntilItIsAnswered) {
  base::Result<Json> got = Json();
  // The call blocks inside the tool, so it needs its own thread while this one supplies the
  // answer.
  std::thread runner([&] { got = call(running, "velmora_AskUserQuestion"); });
  // A filled `built_for` shows that the call has passed the refusals and reached the builder. The
  // tool may not be receiving yet, which the buffered channel allows for.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(mu);
    return !built_for.empty();
  }));
  ASSERT_TRUE(answers.TrySend(R"({"answers":{"q":{"option_id":"y","label":"Yes"}}})"));
  // `got` is written by the other thread, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["result"], R"({"answers":{"q":{"option_id":"y","label":"Yes"}}})");
}

}  // namespace
}  // namespace velmora::api
