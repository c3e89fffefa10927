// The first message end to end on the real `velmora api` with its real
// `velmora-runner` child: a developer signs in with the development sign-in,
// registers a fake OpenAI-compatible server as a local provider, bootstraps a
// workspace from a git repository, creates a chat, sends a message with an
// idempotency key, follows the answer on the turn stream token by token,
// finds the assistant message stored, gets the same turn back for the same
// key, resumes the stream mid-turn, gets a second answer streamed on the
// reply's own response, cancels a slow turn, and stops the
// server with SIGTERM, leaving no runner behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// The pids of the `velmora-runner` processes whose parent is `parent`.
std::vector<pid_t> runnerChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm == "velmora-runner") out.push_back(std::stoi(name));
  }
  return out;
}

// One server-sent event frame of a turn stream.
struct Frame {
  int64_t id = 0;
  std::string event;
  Json data;
};

std::vector<Frame> parseFrames(const std::string& body) {
  std::vector<Frame> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    Frame f;
    std::istringstream lines(body.substr(pos, end - pos));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("id: ", 0) == 0) f.id = std::stoll(line.substr(4));
      if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) f.data = Json::parse(line.substr(6), nullptr, false);
    }
    out.push_back(std::move(f));
    pos = end + 2;
  }
  return out;
}

struct Answer {
  int status = 0;
  std::string raw;
  Json body;
  std::string content_type;
};

using Fake = testing::PythonFake;

class FirstMessageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velmora-first-message-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ASSERT_TRUE(model_.Start("model_apis.py"));
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid(), SIGKILL);
      (void)server_->Wait(base::Context::Background());
    }
    fs::remove_all(home_);
  }

  void startServer() {
    port_ = testing::StartApi(
        home_, {"XDG_CACHE_HOME=" + (home_ / "cache").string(), "GIT_CONFIG_NOSYSTEM=1"}, {},
        server_);
    ASSERT_NE(port_, 0);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto got = client_.Fetch(base::Context::Background(), req, 8 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    return {got->status, got->body, Json::parse(got->body, nullptr, false),
            got->headers.Get("Content-Type")};
  }

  void script(const Json& answer) {
    auto got = client_.Fetch(
        base::Context::Background(),
        {.method = "POST", .url = model_.base + "/_fake/script", .body = answer.dump()}, 1 << 20);
    ASSERT_TRUE(got && got->status == 200);
  }

  fs::path home_;
  Fake model_;
  std::unique_ptr<base::Subprocess> server_;
  int port_ = 0;
  std::string token_;
  http::Client client_;
};

TEST_F(FirstMessageE2E, ANewcomerSendsAMessageAndReadsTheModelsAnswer) {
  ASSERT_NO_FATAL_FAILURE(startServer());

  // Development sign-in.
  Answer start = call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
  ASSERT_EQ(start.status, 200) << start.raw;
  token_ = start.body.value("session_token", "");
  ASSERT_FALSE(token_.empty());

  // The fake model server as a local provider.
  Answer provider = call("POST", "/api/llm/local-providers",
                         Json{{"id", "lab-gpu"},
                              {"display_name", "Lab GPU"},
                              {"base_url", model_.base + "/v1"},
                              {"api_key", "sk-local-test"},
                              {"models", {{{"id", "qwen"}, {"display_name", "Qwen"}}}}}
                             .dump());
  ASSERT_TRUE(provider.status == 200 || provider.status == 201) << provider.raw;

  // A workspace from a git repository, a session and a chat on it.
  fs::path repo = fs::canonical(home_) / "projects" / "app";
  fs::create_directories(repo);
  testing::RunGit(repo.string(), {"init", "-q", "-b", "main"});
  testing::RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});
  Answer ws = call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.raw;
  const std::string ws_id = ws.body["id"];
  Answer session = call("POST", "/api/sessions",
                        Json{{"workspace_id", ws_id},
                             {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}}
                            .dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  Answer chat = call("POST", "/api/chats", Json{{"session_id", session.body["id"]}}.dump());
  ASSERT_EQ(chat.status, 201) << chat.raw;
  const std::string chat_id = chat.body["id"];
  const std::string turns = "/api/chats/" + chat_id + "/turns";

  // The model answers in four pieces, a little apart, so the stream is
  // followed while the turn runs.
  const std::vector<std::string> pieces = {"Hello", " from", " the", " fake"};
  script({{"script", "openai_text"},
          {"tokens", pieces},
          {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 4}}},
          {"delay_ms", 30}});
  const std::string message =
      Json{{"prompt", "Say hello"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump();
  Answer created = call("POST", turns, message, {{"Idempotency-Key", "first-message"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn_id = created.body["turn_id"];
  const std::string command_id = created.body["runtime_command_id"];
  EXPECT_EQ(created.body["active"], true);
  EXPECT_EQ(created.body["provider_type"], "llm");
  EXPECT_EQ(created.body["provider_name"], "lab-gpu");

  // The turn stream: the echo, the tokens in order, then "message_complete".
  Answer stream =
      call("GET", turns + "/" + turn_id + "/stream", "", {{"Accept", "text/event-stream"}});
  ASSERT_EQ(stream.status, 200) << stream.raw;
  EXPECT_EQ(stream.content_type, "text/event-stream");
  std::vector<Frame> frames = parseFrames(stream.raw);
  ASSERT_FALSE(frames.empty()) << stream.raw;
  EXPECT_EQ(frames.front().event, "user_message");
  std::string streamed;
  int64_t last_id = 0;
  size_t complete_at = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, last_id + 1) << "frame " << i << " out of order";
    last_id = frames[i].id;
    if (frames[i].event == "token") streamed += frames[i].data["data"].value("content", "");
    if (frames[i].event == "message_complete" && complete_at == frames.size()) complete_at = i;
  }
  EXPECT_EQ(streamed, "Hello from the fake") << stream.raw;
  ASSERT_LT(complete_at, frames.size()) << stream.raw;
  EXPECT_EQ(frames[complete_at].data["data"]["content"], "Hello from the fake");

  // The stored assistant message is the model's reply.
  Answer read = call("GET", "/api/chats/" + chat_id);
  ASSERT_EQ(read.status, 200) << read.raw;
  const Json& messages = read.body["messages"];
  ASSERT_EQ(messages.size(), 2u) << read.raw;
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "Say hello");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], "Hello from the fake");
  EXPECT_EQ(messages[1]["turn_id"], turn_id);
  EXPECT_EQ(read.body["title"], "Say hello");

  // The same key answers with the same turn and starts nothing.
  Answer repeated = call("POST", turns, message, {{"Idempotency-Key", "first-message"}});
  ASSERT_EQ(repeated.status, 201) << repeated.raw;
  EXPECT_EQ(repeated.body["turn_id"], turn_id);
  EXPECT_EQ(repeated.body["runtime_command_id"], command_id);
  EXPECT_EQ(call("GET", "/api/chats/" + chat_id).body["messages"].size(), 2u);

  // Resuming from the middle gives exactly the rest, once each.
  const int64_t mid = frames[frames.size() / 2].id;
  Answer resumed = call("GET", turns + "/" + turn_id + "/stream", "",
                        {{"Accept", "text/event-stream"}, {"Last-Event-ID", std::to_string(mid)}});
  ASSERT_EQ(resumed.status, 200) << resumed.raw;
  std::vector<Frame> rest = parseFrames(resumed.raw);
  ASSERT_EQ(rest.size(), frames.size() - frames.size() / 2 - 1) << resumed.raw;
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].id, mid + 1 + int64_t(i));

  // The streaming reply carries the next turn on its own response.
  script({{"script", "openai_text"}, {"tokens", {"Second", " answer"}}});
  Answer replied =
      call("POST", "/api/reply", Json{{"chat_id", chat_id}, {"prompt", "Once more"}}.dump(),
           {{"Accept", "text/event-stream"}});
  ASSERT_EQ(replied.status, 200) << replied.raw;
  EXPECT_EQ(replied.content_type, "text/event-stream");
  std::string second;
  bool second_complete = false;
  for (const Frame& f : parseFrames(replied.raw)) {
    if (f.event == "token") second += f.data["data"].value("content", "");
    if (f.event == "message_complete") second_complete = true;
  }
  EXPECT_EQ(second, "Second answer") << replied.raw;
  EXPECT_TRUE(second_complete) << replied.raw;
  EXPECT_EQ(call("GET", "/api/chats/" + chat_id).body["messages"].size(), 4u);

  // A slow turn is cancelled over HTTP.
  script({{"no_answer", true}});
  Answer slow = call("POST", turns, Json{{"prompt", "take your time"}}.dump());
  ASSERT_EQ(slow.status, 201) << slow.raw;
  const std::string slow_id = slow.body["turn_id"];
  EXPECT_EQ(call("POST", turns, Json{{"prompt", "meanwhile"}}.dump()).status, 409);
  Answer cancelled = call("POST", turns + "/" + slow_id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.raw;
  EXPECT_EQ(cancelled.body, Json({{"cancelled", true}}));
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return call("GET", turns + "/active").body.value("active", true) == false; }));
  Answer cancelled_stream = call("GET", turns + "/" + slow_id + "/stream");
  EXPECT_NE(cancelled_stream.raw.find("event: cancelled"), std::string::npos)
      << cancelled_stream.raw;

  // SIGTERM stops the server and its runner child (which ran the turns).
  const pid_t pid = server_->pid();
  const std::vector<pid_t> runners = runnerChildrenOf(pid);
  ASSERT_EQ(runners.size(), 1u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto exit = server_->Wait(ctx);
  cancel();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0);
  server_.reset();
  for (pid_t runner : runners) {
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(runner); }))
        << "velmora-runner " << runner << " outlived the server";
  }
}

}  // namespace
}  // namespace velmora
