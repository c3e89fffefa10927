// A product tool called by the model of a direct-model turn, end to end on
// the real `velmora api` with its real `velmora-runner` child: the fake
// model's first answer calls set_thread_title, the runner hands the call to
// the server ("tool/execute"), the server renames the chat and announces it
// on the workspace stream, the tool's result goes back to the model in its
// next request, the model's text answer ends the turn, and the stored
// assistant message keeps the tool call. The turn runs for an agent run, so
// its usage also lands in that run's totals.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads `fd` into `buffer` until `want` shows up; false when the peer
// closed or nothing more came for `patience` (a hang guard, no speed check).
bool readUntil(int fd, const std::string& want, std::string& buffer,
               std::chrono::seconds patience = std::chrono::seconds(60)) {
  char buf[4096];
  while (buffer.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count() * 1000)) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The "data:" payloads of the frames of one event type in a stream body.
std::vector<Json> framesOf(const std::string& body, const std::string& event) {
  std::vector<Json> out;
  size_t pos = 0;
  while ((pos = body.find("event: " + event + "\n", pos)) != std::string::npos) {
    const size_t data = body.find("data: ", pos);
    const size_t end = body.find('\n', data);
    if (data == std::string::npos || end == std::string::npos) break;
    out.push_back(Json::parse(body.substr(data + 6, end - data - 6), nullptr, false));
    pos = end;
  }
  return out;
}

class ThreadTitleToolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model_.Start("model_apis.py"));
    ASSERT_TRUE(server_.Start("velmora-title-tool", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
    ASSERT_TRUE(server_.SignIn());
  }
  void TearDown() override {
    if (events_fd_ >= 0) ::close(events_fd_);
  }

  testing::ApiServer::Answer call(const std::string& method, const std::string& path,
                                  const Json& body = nullptr) {
    return server_.Call(method, path, body.is_null() ? "" : body.dump());
  }

  Json fake(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto got = client_.Fetch(
        base::Context::Background(),
        {.method = method, .url = model_.base + path, .body = body.is_null() ? "" : body.dump()},
        8 << 20);
    EXPECT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
    return got ? Json::parse(got->body, nullptr, false) : Json();
  }

  // A workspace from a fresh git repository, a session and a chat on it.
  void makeChat() {
    fs::path repo = server_.home() / "projects" / "app";
    fs::create_directories(repo);
    testing::RunGit(repo.string(), {"init", "-q", "-b", "main"});
    testing::RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});
    auto ws = call("POST", "/api/workspaces/bootstrap", {{"path", repo}});
    ASSERT_EQ(ws.status, 200) << ws.raw;
    workspace_id_ = ws.body["id"];
    auto session = call("POST", "/api/sessions",
                        {{"workspace_id", workspace_id_},
                         {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}});
    ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
    auto chat = call("POST", "/api/chats", {{"session_id", session.body["id"]}});
    ASSERT_EQ(chat.status, 201) << chat.raw;
    chat_id_ = chat.body["id"];
  }

  // One SQL statement on the server's database file (python's sqlite3, as
  // a second writer would); the rows of a query, "|"-separated.
  std::string sql(const std::string& statement, const std::vector<std::string>& args) {
    std::string db;
    for (const auto& e : fs::recursive_directory_iterator(server_.home())) {
      if (e.path().filename() == "velmora.dev.db") db = e.path().string();
    }
    EXPECT_FALSE(db.empty());
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sqlite3,sys\n"
        "db=sqlite3.connect(sys.argv[1],timeout=30)\n"
        "for r in db.execute(sys.argv[2],sys.argv[3:]):print('|'.join(str(v) for v in r))\n"
        "db.commit()\n",
        db, statement};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::RunCommand(base::Context::Background(), {.argv = argv});
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
    return r ? r->out : "";
  }

  testing::PythonFake model_;
  testing::ApiServer server_;
  http::Client client_;
  std::string workspace_id_, chat_id_;
  int events_fd_ = -1;
};

TEST_F(ThreadTitleToolE2E, TheModelRenamesItsThreadThroughTheRunnersToolCallback) {
  auto provider = call("POST", "/api/llm/local-providers",
                       {{"id", "lab-gpu"},
                        {"display_name", "Lab GPU"},
                        {"base_url", model_.base + "/v1"},
                        {"api_key", "sk-local-test"},
                        {"models", {{{"id", "qwen"}, {"display_name", "Qwen"}}}}});
  ASSERT_TRUE(provider.status == 200 || provider.status == 201) << provider.raw;
  ASSERT_NO_FATAL_FAILURE(makeChat());
  sql("INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, agent_name, "
      "agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, model, status, "
      "system_actor, started_at, last_activity_at) SELECT 'run_title', account_id, id, ?, ?, "
      "'lead', 'execution', 'manual', 'llm', 'llm', 'lab-gpu', 'qwen', 'running', 'scheduler', "
      "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z' FROM workspaces WHERE id = ?",
      {chat_id_, chat_id_, workspace_id_});

  // The workspace stream is open before the turn, so the title event cannot
  // be missed.
  std::string events = base::testing::Exchange(
      server_.port(),
      "GET /api/workspaces/" + workspace_id_ + "/events HTTP/1.1\r\n" + server_.host() +
          "Accept: text/event-stream\r\nAuthorization: Bearer " + server_.token() + "\r\n\r\n",
      "\r\n\r\n", "127.0.0.1", &events_fd_);
  ASSERT_NE(events.find(" 200 "), std::string::npos) << events;

  // First the model calls the tool, its arguments split across chunks;
  // then, shown the result, it answers in text.
  const std::string title = "Plan the storage migration";
  fake("POST", "/_fake/script",
       {{"script", "openai_text"},
        {"tokens", {"Let me name this thread."}},
        {"tool_calls",
         {{{"id", "call_title_1"},
           {"name", "set_thread_title"},
           {"arguments", {"{\"title\": \"Plan the ", "storage   migration\"}"}}}}},
        {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 9}}}});
  fake("POST", "/_fake/script",
       {{"script", "openai_text"},
        {"tokens", {"Done: ", "the thread is titled."}},
        {"usage", {{"prompt_tokens", 60}, {"completion_tokens", 6}}}});

  const std::string turns = "/api/chats/" + chat_id_ + "/turns";
  auto created = call("POST", turns,
                      {{"prompt", "We need to move the data to the new store"},
                       {"provider", "lab-gpu"},
                       {"model", "qwen"},
                       {"agent_run_id", "run_title"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn_id = created.body["turn_id"];

  // The turn stream ends with the turn; it shows the call, its result and
  // one completion carrying the text of the second answer.
  auto stream =
      server_.Send("GET " + turns + "/" + turn_id + "/stream HTTP/1.1\r\n" + server_.host() +
                   "Accept: text/event-stream\r\nAuthorization: Bearer " + server_.token() +
                   "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(stream.status, 200) << stream.raw;
  EXPECT_TRUE(framesOf(stream.raw, "error").empty()) << stream.raw;
  std::vector<Json> completes = framesOf(stream.raw, "message_complete");
  ASSERT_EQ(completes.size(), 1u) << stream.raw;
  EXPECT_NE(completes[0]["data"].value("content", "").find("the thread is titled."),
            std::string::npos)
      << completes[0].dump();
  bool streamed_call = false;
  for (const Json& f : framesOf(stream.raw, "tool_call")) {
    if (f["data"].dump().find("set_thread_title") != std::string::npos) streamed_call = true;
  }
  EXPECT_TRUE(streamed_call) << stream.raw;

  // The workspace stream announced the new title from the tool, for this
  // chat.
  ASSERT_TRUE(readUntil(events_fd_, "\"tool_name\":\"set_thread_title\"", events)) << events;
  bool announced = false;
  for (const Json& f : framesOf(events, "chat_turn")) {
    if (f.value("type", "") != "title_update" || f.value("chat_id", "") != chat_id_) continue;
    if (f["data"] == Json{{"title", title},
                          {"source", "set_chat_title"},
                          {"provider_type", "llm"},
                          {"tool_name", "set_thread_title"}}) {
      announced = true;
    }
  }
  EXPECT_TRUE(announced) << events;

  // The model's second request carries the call and the tool's result.
  Json requests = fake("GET", "/_fake/requests");
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  Json second = Json::parse(requests[1]["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(second.is_object()) << requests[1].dump();
  bool asked = false, answered = false;
  for (const Json& m : second["messages"]) {
    if (m.value("role", "") == "assistant" && m.contains("tool_calls")) {
      for (const Json& tc : m["tool_calls"]) {
        if (tc.value("id", "") == "call_title_1" &&
            tc["function"].value("name", "") == "set_thread_title") {
          asked = true;
        }
      }
    }
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_title_1") {
      const std::string content =
          m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      EXPECT_NE(content.find(title), std::string::npos) << m.dump();
      EXPECT_EQ(content.find("failed"), std::string::npos) << m.dump();
      answered = true;
    }
  }
  EXPECT_TRUE(asked) << second.dump();
  EXPECT_TRUE(answered) << second.dump();
  // The first request offered the product tool to the model.
  Json first = Json::parse(requests[0]["body"].get<std::string>(), nullptr, false);
  EXPECT_NE(first.dump().find("\"set_thread_title\""), std::string::npos) << first.dump();

  // The chat carries the new title, and its stored reply the tool call.
  auto chat = call("GET", "/api/chats/" + chat_id_);
  ASSERT_EQ(chat.status, 200) << chat.raw;
  EXPECT_EQ(chat.body["title"], title) << chat.raw;
  const Json& messages = chat.body["messages"];
  ASSERT_EQ(messages.size(), 2u) << chat.raw;
  const Json& reply = messages[1];
  EXPECT_EQ(reply["role"], "assistant");
  EXPECT_EQ(reply["turn_id"], turn_id);
  EXPECT_NE(reply.value("content", "").find("the thread is titled."), std::string::npos)
      << reply.dump();
  const Json parts = reply["parts"].is_string()
                         ? Json::parse(reply["parts"].get<std::string>(), nullptr, false)
                         : reply["parts"];
  const Json* stored_call = nullptr;
  const Json* stored_result = nullptr;
  for (const Json& p : parts) {
    if (p.value("type", "") == "tool_call" && p.contains("toolCall") &&
        p["toolCall"].value("id", "") == "call_title_1") {
      stored_call = &p;
    }
    if (p.value("type", "") == "tool_result" && p.contains("toolResult") &&
        p["toolResult"].value("toolCallId", "") == "call_title_1") {
      stored_result = &p;
    }
  }
  ASSERT_NE(stored_call, nullptr) << parts.dump();
  EXPECT_EQ((*stored_call)["toolCall"]["name"], "set_thread_title") << parts.dump();
  const Json& args = (*stored_call)["toolCall"]["arguments"];
  EXPECT_NE((args.is_string() ? args.get<std::string>() : args.dump()).find("storage   migration"),
            std::string::npos)
      << parts.dump();
  ASSERT_NE(stored_result, nullptr) << parts.dump();
  EXPECT_EQ((*stored_result)["toolResult"].value("isError", false), false) << parts.dump();
  EXPECT_FALSE(reply.value("interrupted", false)) << reply.dump();

  // Both model calls' tokens and the one tool call count for the run. The
  // totals are written after the completion reaches the stream, so wait.
  std::string totals;
  EXPECT_TRUE(base::testing::Eventually([&] {
    totals =
        sql("SELECT input_tokens, output_tokens, tool_call_count FROM agent_run_usage_summaries "
            "WHERE run_id = ?",
            {"run_title"});
    return !totals.empty();
  }));
  EXPECT_EQ(totals, "100|15|1\n");
}

}  // namespace
}  // namespace velmora
