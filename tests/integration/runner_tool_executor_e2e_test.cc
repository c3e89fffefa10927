// A direct-model turn with tools, through the real velmora-runner: the model
// fake (OpenAI-compatible) asks in turn for read_file, edit_file,
// execute_command, list_threads and fetch_url of a loopback address, in a
// real git worktree. The file tools and the command run in the runner,
// list_threads goes to the gateway as "tool/execute" with the turn's scope,
// and the loopback fetch is refused; every result reaches the model's next
// request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/testing.h"
#include "fake_gateway_driver.h"
#include "providers/llm/testing.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using testing::FakeGateway;
using ::testing::HasSubstr;
using testing::RunnerProcess;
using Json = nlohmann::json;

// Builds one scripted model reply that holds a single tool call and no text tokens. The runner
// answers such a reply with a further model request that carries the tool's result, so each round
// scripted below costs one request.
Json ToolRound(const std::string& id, const std::string& name, const Json& args) {
  // The cut after five characters falls inside a key: {"path":"notes/a.txt"} becomes {"pat and
  // h":"notes/a.txt"}, so neither piece parses alone and the runner has to join them. The dumped
  // arguments need at least five characters, because substr(5) throws on a shorter string; an
  // empty object dumps to two.
  std::string text = args.dump();
  // The arguments arrive in two pieces, as models stream them.
  return {{"script", "openai_text"},
          {"tokens", Json::array()},
          {"tool_calls",
           Json::array(
               {{{"id", id}, {"name", name}, {"arguments", {text.substr(0, 5), text.substr(5)}}}})},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
}

// True only when git could be run and also exited successfully; the result is tested before its
// status is read. The -C option makes the call independent of the test's own working directory.
bool Git(const std::string& dir, std::vector<std::string> args) {
  base::SubprocessOptions o{.argv = {"git", "-C", dir}};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), o);
  return r && r->status.Success();
}

// The recorded body is the raw JSON text of the request, so a newline inside a string shows up
// there as a backslash and an n.
std::string Body(const Json& request) { return request["body"].get<std::string>(); }

TEST(RunnerToolExecutorE2E, ToolsRunInTheWorktreeAndThreadToolsGoToTheServer) {
  base::testing::TempDir repo;
  repo.Write("notes/a.txt", "alpha\nbeta\n");
  ASSERT_TRUE(Git(repo.path(), {"init", "-q"}));
  ASSERT_TRUE(Git(repo.path(),
                  {"-c", "user.email=t@example.com", "-c", "user.name=t", "add", "notes/a.txt"}));
  // The identity comes from the command line, so the commit works without any git configuration
  // for the user. This commit is the baseline that the later git diff compares with.
  ASSERT_TRUE(Git(repo.path(), {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit",
                                "-qm", "start"}));

  auto model = llm::testing::ModelAPIsFake::Start();
  ASSERT_TRUE(model.has_value()) << model.error().message();
  auto& m = *model;
  ASSERT_TRUE(m->Script(ToolRound("c1", "read_file", {{"path", "notes/a.txt"}})));
  ASSERT_TRUE(m->Script(ToolRound(
      "c2", "edit_file",
      {{"path", "notes/a.txt"}, {"edits", {{{"old_text", "beta\n"}, {"new_text", "gamma\n"}}}}})));
  // Has to follow the edit round: before it the worktree equals the commit and the diff would be
  // empty.
  ASSERT_TRUE(m->Script(ToolRound("c3", "execute_command", {{"command", "git diff --stat"}})));
  ASSERT_TRUE(m->Script(ToolRound("c4", "list_threads", {{"query", "e2e"}})));
  ASSERT_TRUE(m->Script(ToolRound("c5", "fetch_url", {{"url", "http://127.0.0.1:9/secret"}})));
  // A reply without tool calls ends the turn.
  ASSERT_TRUE(m->Script({{"script", "openai_text"},
                         {"tokens", {"All done."}},
                         {"usage", {{"prompt_tokens", 2}, {"completion_tokens", 2}}}}));

  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  RunnerProcess runner;
  // The gateway is started first because its URL is an argument of the runner.
  ASSERT_TRUE(runner.Start({"--engine-url", gw.URL(), "--runner-id", "r-tools"}));
  ASSERT_FALSE(gw.Next("hello").is_null());
  ASSERT_TRUE(runner.WaitForStderr("runner connected"));

  // The message has no id, so it is a JSON-RPC notification; the outcome is read from the
  // turn/update and turn/lifecycle messages instead. The base_url points the runner at the model
  // fake.
  gw.Send({{"jsonrpc", "2.0"},
           {"method", "turn/dispatch"},
           {"params",
            {{"turn_id", "turn-tools"},
             {"chat_id", "chat_tools"},
             {"root_chat_id", "chat_tools"},
             {"provider", "openai"},
             {"model", "gpt-4o"},
             {"messages", {{{"role", "user"}, {"content", "tidy notes/a.txt"}}}},
             {"byok_key", "test-key-7c2d"},
             {"provider_family", "llm"},
             {"working_dir", repo.path()},
             {"llm_adapter",
              {{"provider", "openai"}, {"protocol", "openai"}, {"base_url", m->BaseURL()}}}}}});

  std::vector<Json> updates;
  std::vector<Json> tool_executes;
  // The predicate does work besides matching: it collects updates and answers tool calls while it
  // waits for the lifecycle message that ends the wait.
  Json lifecycle = gw.NextWhere([&](const Json& ev) {
    if (ev.value("event", "") != "message") return false;
    const Json& msg = ev["message"];
    const std::string method = msg.value("method", "");
    // Handled ahead of the turn filter, since the turn id of this request is looked up in its
    // scope. It must be answered here, while the turn is still running.
    if (method == "tool/execute") {
      tool_executes.push_back(msg["params"]);
      // Echoes the request's id so the runner can pair the response with its call. The inner
      // result is a string of JSON text, not an object.
      gw.Send({{"jsonrpc", "2.0"},
               {"id", msg["id"]},
               {"result", {{"result", R"({"schemaVersion":1,"threads":[]})"}}}});
      return false;
    }
    // The is_object test comes before value(), which throws on anything but an object.
    if (!msg.contains("params") || !msg["params"].is_object() ||
        msg["params"].value("turn_id", "") != "turn-tools") {
      return false;
    }
    if (method == "turn/update") updates.push_back(msg["params"]);
    return method == "turn/lifecycle";
  });
  ASSERT_FALSE(lifecycle.is_null());
  EXPECT_EQ(lifecycle["message"]["params"].value("status", ""), "completed") << lifecycle.dump();

  std::vector<std::string> types;
  for (const Json& u : updates) types.push_back(u.value("type", ""));
  EXPECT_THAT(types, ElementsAre("tool_call", "tool_result", "tool_call", "tool_result",
                                 "tool_call", "tool_result", "tool_call", "tool_result",
                                 "tool_call", "tool_result", "token"));
  // Guards the indexing below: call i sits at 2 * i and its result at 2 * i + 1, so fetch_url (i =
  // 4) uses 8 and 9, and the token is at 10.
  ASSERT_EQ(updates.size(), 11u);
  const char* names[] = {"read_file", "edit_file", "execute_command", "list_threads", "fetch_url"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(updates[2 * i]["tool_name"], names[i]);
    EXPECT_EQ(updates[2 * i + 1]["tool_call_id"], updates[2 * i]["tool_call_id"]);
  }
  // Falls back to the error text, so a tool that failed shows its reason in the failed
  // expectation. dump() escapes newlines, hence the doubled backslash in the first expected text.
  auto result_text = [&](int i) {
    const Json& r = updates[2 * i + 1];
    return r.contains("tool_result") ? r["tool_result"].dump() : r.value("tool_error", "");
  };
  EXPECT_THAT(result_text(0), HasSubstr("alpha\\nbeta"));
  EXPECT_THAT(result_text(1), HasSubstr("Successfully applied 1 edit(s) to notes/a.txt"));
  EXPECT_THAT(result_text(2), HasSubstr("notes/a.txt"));
  // Replacing beta with gamma counts as one inserted line, which shows that the command saw the
  // edit.
  EXPECT_THAT(result_text(2), HasSubstr("1 insertion"));
  EXPECT_THAT(result_text(3), HasSubstr("schemaVersion"));
  // The refusal arrives as a tool_error in the result's place and does not fail the turn, which
  // still completes.
  EXPECT_THAT(updates[9].value("tool_error", ""),
              HasSubstr("runnertool: execute \"fetch_url\": fetch failed: "));
  EXPECT_THAT(updates[9].value("tool_error", ""), HasSubstr("address 127.0.0.1 refused"));

  // The file changed in the worktree.
  std::ifstream in(repo.File("notes/a.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha\ngamma\n");

  // list_threads went to the server with the turn's scope.
  ASSERT_EQ(tool_executes.size(), 1u);
  EXPECT_EQ(tool_executes[0]["tool_name"], "list_threads");
  EXPECT_EQ(tool_executes[0]["chat_id"], "chat_tools");
  EXPECT_EQ(tool_executes[0]["scope"].value("turn_id", ""), "turn-tools");
  EXPECT_EQ(tool_executes[0]["scope"].value("chat_id", ""), "chat_tools");
  EXPECT_EQ(tool_executes[0]["tool_input"], Json({{"query", "e2e"}}));

  // Sixteen tools were offered, and the last request carries every result.
  Json requests = m->Requests();
  // Five tool rounds and the closing text make six requests; the assertion also keeps index 5 in
  // range.
  ASSERT_EQ(requests.size(), 6u);
  // With exceptions off, a malformed body yields a discarded value that contains no "tools", so
  // the next assertion fails instead of the parse throwing.
  Json first = Json::parse(Body(requests[0]), nullptr, false);
  ASSERT_TRUE(first.contains("tools")) << first.dump();
  EXPECT_EQ(first["tools"].size(), 16u);
  EXPECT_EQ(first["tools"][15]["function"]["name"], "list_workspace_tags");
  const std::string last = Body(requests[5]);
  for (const char* piece : {"alpha\\nbeta", "Successfully applied 1 edit(s)", "1 insertion",
                            "schemaVersion", "fetch_url"}) {
    EXPECT_THAT(last, HasSubstr(piece));
  }

  // The runner outlives the finished turn, so it is interrupted here and must still exit with
  // status 0.
  runner.Signal(SIGINT);
  EXPECT_EQ(runner.Wait().status, 0);
}

}  // namespace
}  // namespace velmora
