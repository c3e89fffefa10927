// One agent line over the agent client's bound (1 MiB here, set through the
// system config the runner reads), through the real `velmora api` and its
// real runner: an over-long message chunk costs only itself, so its turn
// goes on to the agent's end of it with what came around it stored, ends
// saying that a message was too large, and the same agent process answers
// the next message; an over-long answer to the prompt, which
// can never be read, fails that turn alone with an error that says so, and
// the next message is answered by a new agent process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

constexpr int kBound = 1 << 20;

class OverlongAgentLineE2E : public testing::ModelServerTest {
 protected:
  OverlongAgentLineE2E() : ModelServerTest("velmora-overlong-line") {}

  void SetUp() override {
    ModelServerTest::SetUp();
    std::ofstream(home_ / "velmora-server.yaml")
        << "acp:\n  jsonrpc:\n    max_line_bytes: " << kBound << "\n";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    chat_ = BootstrapOwnChat().chat_id;
    ASSERT_FALSE(chat_.empty());
    methods_log_ = home_ / "methods.jsonl";
    ASSERT_NO_FATAL_FAILURE(AddScriptedAgent(Json{{"methods_log", methods_log_}}.dump()));
  }

  static Json Chunk(const std::string& text) {
    return {{"op", "update"},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}}}};
  }

  // A turn of the scripted agent that takes `steps`, run to its end; the
  // frames of its stream, each {"event", "data"}.
  std::vector<Json> RunTurn(const Json& steps) {
    Answer sent =
        Call("POST", "/api/chats/" + chat_ + "/turns",
             Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(sent.status, 201) << sent.raw;
    const std::string turn = sent.body.value("turn_id", "");
    if (turn.empty()) return {};
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          return Call("GET", "/api/chats/" + chat_ + "/turns/active").body.value("active", true) ==
                 false;
        },
        std::chrono::seconds(60)));
    Answer stream = Call("GET", "/api/chats/" + chat_ + "/turns/" + turn + "/stream");
    EXPECT_EQ(stream.status, 200) << stream.raw.substr(0, 2000);
    std::vector<Json> frames;
    std::istringstream lines(stream.raw);
    std::string event;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("event: ")) event = line.substr(7);
      if (line.starts_with("data: ")) {
        frames.push_back({{"event", event}, {"data", Json::parse(line.substr(6), nullptr, false)}});
      }
    }
    return frames;
  }

  // The content of the chat's last stored answer.
  std::string LastAnswer() {
    std::string last;
    for (const Json& m : Call("GET", "/api/chats/" + chat_).body.value("messages", Json::array())) {
      if (m.value("role", "") == "assistant") last = m.value("content", "");
    }
    return last;
  }

  long Received(const std::string& method) {
    return std::ranges::count_if(testing::JSONLines(methods_log_),
                                 [&](const Json& m) { return m.value("method", "") == method; });
  }

  std::string chat_;
  std::filesystem::path methods_log_;
};

std::string LastEvent(const std::vector<Json>& frames) {
  return frames.empty() ? "" : frames.back().value("event", "");
}

TEST_F(OverlongAgentLineE2E, AnOverlongChunkCostsOnlyItself) {
  const std::vector<Json> frames = RunTurn(Json::array(
      {Chunk("before "), {{"op", "big"}, {"n", 4 * kBound}}, Chunk("after the large one")}));
  ASSERT_EQ(LastEvent(frames), "error") << Json(frames).dump().substr(0, 2000);
  const Json error = frames.back()["data"].value("data", Json::object());
  EXPECT_EQ(error.value("message", ""),
            "The agent's message was too large to read and is missing from its answer")
      << error.dump();
  EXPECT_EQ(error["recovery"], (Json{{"kind", "none"}, {"user_actionable", true}}));
  EXPECT_EQ(LastAnswer(), "before after the large one");

  EXPECT_EQ(LastEvent(RunTurn(Json::array({Chunk("second")}))), "message_complete");
  EXPECT_EQ(LastAnswer(), "second");
  EXPECT_EQ(Received("initialize"), 1);  // the same agent process throughout
}

TEST_F(OverlongAgentLineE2E, AnOverlongAnswerFailsItsTurnAloneAndSaysSo) {
  const std::vector<Json> frames =
      RunTurn(Json::array({Chunk("begun"), {{"op", "overlong_reply"}, {"n", 2 * kBound}}}));
  ASSERT_EQ(LastEvent(frames), "error") << Json(frames).dump().substr(0, 2000);
  const Json error = frames.back()["data"].value("data", Json::object());
  EXPECT_EQ(error.value("message", ""),
            "The agent's message was too large to read; the next message starts a new agent "
            "process")
      << error.dump();
  EXPECT_EQ(error["acp_error"].value("stage", ""), "process_io") << error.dump();
  EXPECT_EQ(error["acp_error"].value("message", ""),
            "read error: JSON-RPC line exceeds " + std::to_string(kBound) + " bytes");
  EXPECT_EQ(error["recovery"], (Json{{"kind", "none"}, {"user_actionable", true}}));

  // The next message starts a new agent process and is answered.
  EXPECT_EQ(LastEvent(RunTurn(Json::array({Chunk("answered")}))), "message_complete");
  EXPECT_EQ(LastAnswer(), "answered");
  EXPECT_EQ(Received("initialize"), 2);
}

}  // namespace
}  // namespace velmora
