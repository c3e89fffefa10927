// Steering and review comments through the real `velmora api` process with
// the scripted agent runner as its runner child: a steer during a running
// agent turn is injected once and replayed from its stored answer, and
// review comments sent to the idle chat start one turn, also when sent again.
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

// Steers a running agent turn and sends review comments against a started server, watching both
// ends: the HTTP answers and the journal file the scripted runner writes in the server's home.
// SetUp registers the agent and makes the chat that the turns need. Turns run on their own time,
// so the test polls through Eventually, FinalAnswers and Idle before it counts anything. The
// journal is what tells a replayed answer from a second delivery, as the HTTP answers look the
// same.
class SteeringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(
        "velmora-steering",
        {.env = {"VELMORA_RUNNER_BIN=" + std::string(VELMORA_FAKES_DIR) + "/acp_runner.py"}}));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    // Turns pick this agent by giving its name as their provider.
    auto agent = server_.Call("POST", "/api/acp/custom-agents",
                              Json{{"name", "fake-agent"},
                                   {"display_name", "Fake"},
                                   {"runtime_channel", "binary"},
                                   {"command", "/bin/sh"}}
                                  .dump());
    ASSERT_TRUE(agent.status == 200 || agent.status == 201) << agent.raw;
  }

  // Reads the whole file again on each call and returns the params of matching entries in file
  // order. A file that doesn't exist yet gives an empty list, so callers can poll it.
  std::vector<Json> Journal(const std::string& method) {
    std::vector<Json> out;
    std::ifstream in(server_.home() / "fake-acp-runner.jsonl");
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a broken line parses to a discarded value and is skipped; a later
      // call reads it whole.
      Json j = Json::parse(line, nullptr, false);  // the runner may be mid-line
      if (!j.is_discarded() && j.value("method", "") == method) out.push_back(j["params"]);
    }
    return out;
  }

  // The chat's assistant messages once `count` of them are final.
  std::vector<Json> FinalAnswers(size_t count) {
    std::vector<Json> out;
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          // Each poll starts over. Without this, one answer seen in two polls would count as two
          // and satisfy FinalAnswers(2).
          out.clear();
          auto chat = server_.Call("GET", "/api/chats/" + chat_.chat_id);
          if (chat.status != 200 || !chat.body.contains("messages")) return false;
          for (const Json& m : chat.body["messages"]) {
            if (m.value("role", "") == "assistant" && !m.value("interrupted", false)) {
              out.push_back(m);
            }
          }
          // More than count also passes, so callers compare the exact size to catch an extra
          // answer. On a timeout they get what the last poll found.
          return out.size() >= count;
        },
        std::chrono::seconds(40)));
    return out;
  }

  // The chat's turn has ended (its answer is stored a little before).
  bool Idle() {
    return base::testing::Eventually([&] {
      auto active = server_.Call("GET", "/api/chats/" + chat_.chat_id + "/turns/active");
      // A missing "active" counts as still running, so an incomplete answer can't pass for idle.
      return active.status == 200 && !active.body.value("active", true);
    });
  }

  ApiServer server_;
  testing::ChatIDs chat_;
};

TEST_F(SteeringE2E, SteerOnceThenSendCommentsAsOneTurn) {
  auto started = server_.Call("POST", "/api/chats/" + chat_.chat_id + "/turns",
                              Json{{"prompt", "SLOW work"}, {"provider", "fake-agent"}}.dump());
  ASSERT_EQ(started.status, 201) << started.raw;
  const std::string turn_id = started.body.value("turn_id", "");
  ASSERT_FALSE(turn_id.empty()) << started.raw;
  // The turn id can come back before the runner has the turn, so the steer waits until the
  // dispatch is in the journal.
  ASSERT_TRUE(base::testing::Eventually([&] { return !Journal("turn/dispatch").empty(); }));

  const std::string path = "/api/chats/" + chat_.chat_id + "/turns/" + turn_id + "/steer";
  // Built once and posted twice, so both requests carry the same idempotency key.
  const std::string steer = Json{
      {"prompt", "also update the README"},
      {"process_id", "fake-proc-1"},
      {"idempotency_key",
       "steer-1"}}.dump();
  auto first = server_.Call("POST", path, steer);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["outcome"], "injected") << first.raw;
  // rfind with position 0 tests for a prefix: it gives 0 when the id starts with the text and npos
  // otherwise.
  EXPECT_EQ(first.body["message"]["id"].get<std::string>().rfind("msg_steer_", 0), 0u);
  auto again = server_.Call("POST", path, steer);
  EXPECT_EQ(again.body, first.body);
  // Equal bodies alone could hide a second injection; one journal entry rules it out.
  EXPECT_EQ(Journal("turn/steer").size(), 1u);

  auto answers = FinalAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  bool delivered = false;
  for (const Json& p : answers[0].value("parts", Json::array())) {
    // The last steering part decides, so an earlier phase may come before "delivered" but not
    // after it.
    if (p.value("type", "") == "steering") delivered = p.value("phase", "") == "delivered";
  }
  EXPECT_TRUE(delivered) << answers[0].dump();

  // Two comments to the idle chat: one turn, and the same send returns it.
  ASSERT_TRUE(Idle());
  // Filled in creation order and sent together below as one request.
  std::vector<std::string> ids;
  for (const char* body : {"rename this", "add a test"}) {
    auto c = server_.Call("POST", "/api/workspaces/" + chat_.workspace_id + "/review-comments",
                          Json{{"scope_kind", "chat"},
                               {"chat_id", chat_.chat_id},
                               {"source_kind", "code_line"},
                               {"path", "main.go"},
                               {"start_line", 3},
                               {"end_line", 3},
                               {"body", body}}
                              .dump());
    ASSERT_EQ(c.status, 201) << c.raw;
    ids.push_back(c.body["id"]);
  }
  const std::string send_path = "/api/workspaces/" + chat_.workspace_id + "/review-comments/send";
  const std::string send = Json{{"comment_ids", ids}, {"delivery_chat_id", chat_.chat_id}}.dump();
  auto sent = server_.Call("POST", send_path, send);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  const std::string comment_turn = sent.body.value("turn_id", "");
  ASSERT_FALSE(comment_turn.empty());
  // Exactly two answers: one for the steered turn and one for both comments.
  ASSERT_EQ(FinalAnswers(2).size(), 2u);
  // The repeat is sent after the comment turn has ended, so getting its id back doesn't depend on
  // the turn still running.
  ASSERT_TRUE(Idle());
  auto repeated = server_.Call("POST", send_path, send);
  ASSERT_EQ(repeated.status, 200) << repeated.raw;
  EXPECT_EQ(repeated.body.value("turn_id", ""), comment_turn);
  auto dispatches = Journal("turn/dispatch");
  // The slow turn and the comment turn. A third entry would mean the repeat, or the second
  // comment, had started its own.
  ASSERT_EQ(dispatches.size(), 2u);
  // Searches the dumped params as text, so it doesn't matter which field carries the prompt.
  EXPECT_NE(dispatches[1].dump().find("Please address the following review comments:"),
            std::string::npos)
      << dispatches[1].dump();
}

}  // namespace
}  // namespace velmora
