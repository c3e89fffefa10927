// An agent chat through the real `velmora api` process: a custom agent, the
// scripted agent runner as the server's own runner child, and a turn that
// streams to its stored answer; the next turn is handed the first one.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using testing::ApiServer;

class AgentTurnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(
        "velmora-agent-turn",
        {.env = {"VELMORA_RUNNER_BIN=" + std::string(VELMORA_FAKES_DIR) + "/acp_runner.py"}}));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    auto agent = server_.Call("POST", "/api/acp/custom-agents",
                              Json{{"name", "fake-agent"},
                                   {"display_name", "Fake"},
                                   {"runtime_channel", "binary"},
                                   {"command", "/bin/sh"}}
                                  .dump());
    ASSERT_TRUE(agent.status == 200 || agent.status == 201) << agent.raw;
  }

  // The chat's stored assistant messages once `count` of them are final.
  std::vector<Json> FinalAnswers(size_t count) {
    std::vector<Json> out;
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          out.clear();
          auto chat = server_.Call("GET", "/api/chats/" + chat_.chat_id);
          if (chat.status != 200 || !chat.body.contains("messages")) return false;
          for (const Json& m : chat.body["messages"]) {
            if (m.value("role", "") == "assistant" && !m.value("interrupted", false)) {
              out.push_back(m);
            }
          }
          return out.size() >= count;
        },
        std::chrono::seconds(30)));
    return out;
  }

  std::vector<Json> Journal() {
    std::vector<Json> out;
    std::ifstream in(server_.home() / "fake-acp-runner.jsonl");
    for (std::string line; std::getline(in, line);) {
      // The runner may be halfway through a line.
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  ApiServer server_;
  testing::ChatIDs chat_;
};

TEST_F(AgentTurnE2E, ACustomAgentChatStreamsToItsAnswerAndHandsItOver) {
  auto first = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                            Json{{"prompt", "first ask"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  auto answers = FinalAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["content"], "chunk0 chunk1 chunk2 ");

  // The runner checkpoints its session after it completed: the next turn
  // resumes it once the server has taken it.
  ASSERT_TRUE(base::testing::Eventually([&] {
    for (const Json& line : Journal()) {
      if (line.value("reply_to_method", "") == "session/checkpoint" && line.contains("result")) {
        return true;
      }
    }
    return false;
  }));
  auto second = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                             Json{{"prompt", "second ask"}}.dump());
  ASSERT_EQ(second.status, 201) << second.raw;
  ASSERT_EQ(FinalAnswers(2).size(), 2u);

  std::vector<Json> dispatches, histories;
  for (const Json& line : Journal()) {
    if (line.value("method", "") == "turn/dispatch") dispatches.push_back(line["params"]);
    if (line.value("reply_to_method", "") == "session/history/get") {
      histories.push_back(line.value("result", Json()));
    }
  }
  ASSERT_EQ(dispatches.size(), 2u);
  EXPECT_EQ(dispatches[0]["provider_family"], "acp");
  EXPECT_EQ(dispatches[0]["provider"], "fake-agent");
  // A regular chat's turn carries no session plan.
  EXPECT_FALSE(dispatches[0].contains("session_kind")) << dispatches[0].dump();
  // The catalogue's launch record goes with it, and the second turn resumes
  // the session the first one checkpointed.
  ASSERT_TRUE(dispatches[0].contains("acp_provider")) << dispatches[0].dump();
  EXPECT_EQ(dispatches[0]["acp_provider"]["command"], "/bin/sh");
  EXPECT_EQ(dispatches[1].value("resume_acp_session_id", ""), "fake-sess-1");
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[0], Json::object());
  EXPECT_NE(histories[1].dump().find("first ask"), std::string::npos) << histories[1].dump();
}

}  // namespace
}  // namespace velmora
