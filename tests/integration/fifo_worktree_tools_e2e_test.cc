// A named pipe that nobody writes, planted in a session's worktree, end to
// end on the real `velmora api` with its real `velmora-runner` child: the
// fake model of a direct-model turn calls read_file on the pipe and
// search_files over the folder holding it. Opening the pipe would block the
// tool (and the turn) for good; instead read_file refuses it as not a file,
// search_files skips it and still reports the match in the regular file
// beside it, and the turn completes.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads `fd` into `buffer` until `want` shows up; false when the peer
// closed or `deadline` passed first (the stream may carry keep-alives, so
// the bound is on the whole wait, not on one silence).
bool readUntil(int fd, const std::string& want, std::string& buffer,
               std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  while (buffer.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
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

class FifoWorktreeToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model_.Start("model_apis.py"));
    ASSERT_TRUE(server_.Start("velmora-fifo-tools", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
    ASSERT_TRUE(server_.SignIn());
  }
  void TearDown() override {
    if (stream_fd_ >= 0) ::close(stream_fd_);
    // Should a tool be stuck opening the pipe, let it go so the server
    // shuts down promptly.
    if (!pipe_.empty()) base::testing::UnblockFifo(pipe_);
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

  testing::PythonFake model_;
  testing::ApiServer server_;
  http::Client client_;
  std::string pipe_;
  int stream_fd_ = -1;
};

TEST_F(FifoWorktreeToolsE2E, FileToolsRefuseOrSkipAPipeAndTheTurnCompletes) {
  auto provider = call("POST", "/api/llm/local-providers",
                       {{"id", "lab-gpu"},
                        {"display_name", "Lab GPU"},
                        {"base_url", model_.base + "/v1"},
                        {"api_key", "sk-local-test"},
                        {"models", {{{"id", "qwen"}, {"display_name", "Qwen"}}}}});
  ASSERT_TRUE(provider.status == 200 || provider.status == 201) << provider.raw;

  fs::path repo = server_.home() / "projects" / "app";
  fs::create_directories(repo);
  testing::RunGit(repo.string(), {"init", "-q", "-b", "main"});
  testing::RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});
  auto ws = call("POST", "/api/workspaces/bootstrap", {{"path", repo}});
  ASSERT_EQ(ws.status, 200) << ws.raw;
  auto session = call("POST", "/api/sessions",
                      {{"workspace_id", ws.body["id"]},
                       {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}});
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  const fs::path worktree = session.body.value("worktree_path", repo.string());
  ASSERT_TRUE(fs::is_directory(worktree)) << session.raw;
  auto chat = call("POST", "/api/chats", {{"session_id", session.body["id"]}});
  ASSERT_EQ(chat.status, 201) << chat.raw;
  const std::string chat_id = chat.body["id"];

  // The pipe sorts before the regular file, so the search meets it first.
  fs::create_directories(worktree / "logs");
  pipe_ = (worktree / "logs" / "events.pipe").string();
  ASSERT_TRUE(base::testing::MakeFifo(pipe_));
  std::ofstream(worktree / "logs" / "notes.txt") << "first line\nthe needle is here\n";

  fake("POST", "/_fake/script",
       {{"script", "openai_text"},
        {"tokens", {"Let me look at the logs."}},
        {"tool_calls",
         {{{"id", "call_read_pipe"},
           {"name", "read_file"},
           {"arguments", {"{\"path\": \"logs/events.pipe\"}"}}},
          {{"id", "call_search_logs"},
           {"name", "search_files"},
           {"arguments", {"{\"pattern\": \"needle\", \"path\": \"logs\"}"}}}}},
        {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 9}}}});
  fake("POST", "/_fake/script",
       {{"script", "openai_text"},
        {"tokens", {"Found it in ", "the notes."}},
        {"usage", {{"prompt_tokens", 60}, {"completion_tokens", 6}}}});

  const std::string turns = "/api/chats/" + chat_id + "/turns";
  auto created =
      call("POST", turns,
           {{"prompt", "Where is the needle?"}, {"provider", "lab-gpu"}, {"model", "qwen"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn_id = created.body["turn_id"];

  // The whole turn, both model calls and both tools, fits in a generous
  // bound; a tool blocked on the pipe would never get there.
  std::string stream = base::testing::Exchange(
      server_.port(),
      "GET " + turns + "/" + turn_id + "/stream HTTP/1.1\r\n" + server_.host() +
          "Accept: text/event-stream\r\nAuthorization: Bearer " + server_.token() +
          "\r\nConnection: close\r\n\r\n",
      "\r\n\r\n", "127.0.0.1", &stream_fd_);
  ASSERT_NE(stream.find(" 200 "), std::string::npos) << stream;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_TRUE(readUntil(stream_fd_, "event: message_complete\n", stream, deadline)) << stream;
  ASSERT_TRUE(readUntil(stream_fd_, "\n\n", stream, deadline)) << stream;
  EXPECT_TRUE(framesOf(stream, "error").empty()) << stream;
  std::vector<Json> completes = framesOf(stream, "message_complete");
  ASSERT_FALSE(completes.empty()) << stream;
  EXPECT_NE(completes.back()["data"].value("content", "").find("the notes."), std::string::npos)
      << completes.back().dump();

  // The model's second request carries each tool's answer.
  Json requests = fake("GET", "/_fake/requests");
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  Json second = Json::parse(requests[1]["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(second.is_object()) << requests[1].dump();
  std::map<std::string, std::string> results;
  for (const Json& m : second["messages"]) {
    if (m.value("role", "") != "tool") continue;
    results[m.value("tool_call_id", "")] =
        m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  ASSERT_TRUE(results.contains("call_read_pipe")) << second.dump();
  EXPECT_NE(results["call_read_pipe"].find("path is not a file"), std::string::npos)
      << results["call_read_pipe"];
  ASSERT_TRUE(results.contains("call_search_logs")) << second.dump();
  EXPECT_NE(results["call_search_logs"].find("logs/notes.txt:2: the needle is here"),
            std::string::npos)
      << results["call_search_logs"];
  EXPECT_EQ(results["call_search_logs"].find("events.pipe"), std::string::npos)
      << results["call_search_logs"];
}

}  // namespace
}  // namespace velmora
