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
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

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

class FirstMessageE2E : public testing::ModelServerTest {
 protected:
  FirstMessageE2E() : ModelServerTest("velmora-first-message") {}
};

TEST_F(FirstMessageE2E, ANewcomerSendsAMessageAndReadsTheModelsAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());

  // The fake model server as a local provider, a workspace from a git
  // repository, a session and a chat on it.
  const std::string chat_id = SetUpChat();
  ASSERT_FALSE(chat_id.empty());
  const std::string turns = "/api/chats/" + chat_id + "/turns";

  // The model answers in four pieces, a little apart, so the stream is
  // followed while the turn runs.
  const std::vector<std::string> pieces = {"Hello", " from", " the", " fake"};
  Script({{"script", "openai_text"},
          {"tokens", pieces},
          {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 4}}},
          {"delay_ms", 30}});
  const std::string message =
      Json{{"prompt", "Say hello"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump();
  Answer created = Call("POST", turns, message, {{"Idempotency-Key", "first-message"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn_id = created.body["turn_id"];
  const std::string command_id = created.body["runtime_command_id"];
  EXPECT_EQ(created.body["active"], true);
  EXPECT_EQ(created.body["provider_type"], "llm");
  EXPECT_EQ(created.body["provider_name"], "lab-gpu");

  // The turn stream: the echo, the tokens in order, then "message_complete".
  Answer stream =
      Call("GET", turns + "/" + turn_id + "/stream", "", {{"Accept", "text/event-stream"}});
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
  Answer read = Call("GET", "/api/chats/" + chat_id);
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
  Answer repeated = Call("POST", turns, message, {{"Idempotency-Key", "first-message"}});
  ASSERT_EQ(repeated.status, 201) << repeated.raw;
  EXPECT_EQ(repeated.body["turn_id"], turn_id);
  EXPECT_EQ(repeated.body["runtime_command_id"], command_id);
  EXPECT_EQ(Call("GET", "/api/chats/" + chat_id).body["messages"].size(), 2u);

  // Resuming from the middle gives exactly the rest, once each.
  const int64_t mid = frames[frames.size() / 2].id;
  Answer resumed = Call("GET", turns + "/" + turn_id + "/stream", "",
                        {{"Accept", "text/event-stream"}, {"Last-Event-ID", std::to_string(mid)}});
  ASSERT_EQ(resumed.status, 200) << resumed.raw;
  std::vector<Frame> rest = parseFrames(resumed.raw);
  ASSERT_EQ(rest.size(), frames.size() - frames.size() / 2 - 1) << resumed.raw;
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].id, mid + 1 + int64_t(i));

  // The streaming reply carries the next turn on its own response.
  Script({{"script", "openai_text"}, {"tokens", {"Second", " answer"}}});
  Answer replied =
      Call("POST", "/api/reply", Json{{"chat_id", chat_id}, {"prompt", "Once more"}}.dump(),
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
  EXPECT_EQ(Call("GET", "/api/chats/" + chat_id).body["messages"].size(), 4u);

  // A slow turn is cancelled over HTTP.
  Script({{"no_answer", true}});
  Answer slow = Call("POST", turns, Json{{"prompt", "take your time"}}.dump());
  ASSERT_EQ(slow.status, 201) << slow.raw;
  const std::string slow_id = slow.body["turn_id"];
  EXPECT_EQ(Call("POST", turns, Json{{"prompt", "meanwhile"}}.dump()).status, 409);
  Answer cancelled = Call("POST", turns + "/" + slow_id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.raw;
  EXPECT_EQ(cancelled.body, Json({{"cancelled", true}}));
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return Call("GET", turns + "/active").body.value("active", true) == false; }));
  Answer cancelled_stream = Call("GET", turns + "/" + slow_id + "/stream");
  EXPECT_NE(cancelled_stream.raw.find("event: cancelled"), std::string::npos)
      << cancelled_stream.raw;

  // SIGTERM stops the server and its runner child (which ran the turns).
  const pid_t pid = server_->pid();
  const std::vector<pid_t> runners = testing::RunnerChildrenOf(pid);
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
