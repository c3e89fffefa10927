// One agent's tool call update larger than the link from the runner to the
// server carries (more values than the server takes from one message, or
// more bytes), through the real `velmora api` and its real runner, while an
// agent turn of another chat and a direct-model turn run beside it: the
// update reaches the server reduced, so its call reads completed; the other
// turns complete; the runner and its agent processes are the same ones
// afterwards. And one large message chunk written by an agent that exits
// at once: it is still in the turn's stream before the error, and in the
// stored answer.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

struct OversizedUpdate {
  std::string name;
  Json step;  // the agent's oversized_update step, less its call id
};
void PrintTo(const OversizedUpdate& u, std::ostream* os) { *os << u.name; }

class OversizedAgentUpdateE2E : public testing::ModelServerTest,
                                public ::testing::WithParamInterface<OversizedUpdate> {
 protected:
  OversizedAgentUpdateE2E() : ModelServerTest("velmora-oversized-update") {}

  // A turn of `chat`; its id.
  std::string Send(const std::string& chat, const Json& body) {
    Answer sent = Call("POST", "/api/chats/" + chat + "/turns", body.dump());
    EXPECT_EQ(sent.status, 201) << sent.raw;
    return sent.body.value("turn_id", "");
  }
  // A turn of the scripted agent that takes `steps`.
  std::string SendSteps(const std::string& chat, const Json& steps) {
    return Send(chat, {{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}});
  }

  bool Ended(const std::string& chat) {
    return base::testing::Eventually(
        [&] {
          return Call("GET", "/api/chats/" + chat + "/turns/active").body.value("active", true) ==
                 false;
        },
        std::chrono::seconds(60));
  }

  // The chat's one stored answer, or null (with a failure).
  Json StoredAnswer(const std::string& chat) {
    Answer read = Call("GET", "/api/chats/" + chat);
    for (const Json& m : read.body.value("messages", Json::array())) {
      if (m.value("role", "") == "assistant") return m;
    }
    ADD_FAILURE() << chat << " has no answer: " << read.raw;
    return Json();
  }

  long Received(const std::string& method) {
    return std::ranges::count_if(testing::JSONLines(methods_log_),
                                 [&](const Json& m) { return m.value("method", "") == method; });
  }

  int ActiveModelStreams() {
    auto got =
        client_.Fetch(base::Context::Background(), {.url = model_.base + "/_fake/active"}, 1 << 16);
    if (!got) return -1;
    return Json::parse(got->body, nullptr, false).value("streams", -1);
  }

  std::filesystem::path methods_log_;
};

TEST_P(OversizedAgentUpdateE2E, FailsNoOtherTurnAndKeepsTheRunnerAndItsAgents) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(AddModelProvider());
  const testing::ChatIDs first = BootstrapOwnChat();
  ASSERT_FALSE(first.chat_id.empty());
  const std::string oversized = first.chat_id;
  std::vector<std::string> others;
  for (int i = 0; i < 2; ++i) {
    Answer made = Call("POST", "/api/chats", Json{{"session_id", first.session_id}}.dump());
    ASSERT_EQ(made.status, 201) << made.raw;
    others.push_back(made.body["id"]);
  }
  const std::string& agent_chat = others[0];
  const std::string& model_chat = others[1];

  methods_log_ = home_ / "methods.jsonl";
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent(Json{{"methods_log", methods_log_}}.dump()));

  // The bystanders: an agent turn that waits for the gate file, and a model
  // stream held after its first text.
  const std::filesystem::path gate = home_ / "gate";
  auto chunk = [](const std::string& text) {
    return Json{{"op", "update"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  ASSERT_FALSE(SendSteps(agent_chat,
                         {chunk("before "), {{"op", "wait_file"}, {"path", gate}}, chunk("after")})
                   .empty());
  ASSERT_NO_FATAL_FAILURE(
      Script({{"script", "openai_text"}, {"tokens", {"model ", "done"}}, {"hold_after", 2}}));
  ASSERT_FALSE(
      Send(model_chat, {{"prompt", "hello"}, {"provider", "lab-gpu"}, {"model", "qwen"}}).empty());
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return Received("session/prompt") == 1 && ActiveModelStreams() == 1; }));
  const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_->pid());
  ASSERT_EQ(runners.size(), 1u);

  // The oversized update, between the call's start and the turn's last words.
  Json update = GetParam().step;
  update["op"] = "oversized_update";
  update["call"] = "call-big";
  ASSERT_FALSE(SendSteps(oversized, {{{"op", "update"},
                                      {"update",
                                       {{"sessionUpdate", "tool_call"},
                                        {"toolCallId", "call-big"},
                                        {"title", "Print a lot"},
                                        {"kind", "execute"},
                                        {"status", "in_progress"}}}},
                                     update,
                                     chunk("done")})
                   .empty());
  ASSERT_TRUE(Ended(oversized));
  const Json answer = StoredAnswer(oversized);
  EXPECT_EQ(answer.value("content", ""), "done") << answer.dump().substr(0, 2000);
  const std::string text = answer.dump();
  const size_t call = text.find(R"("call-big")");
  ASSERT_NE(call, std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find(R"("status":"completed")"), std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(text.find(R"("status":"in_progress")"), std::string::npos) << text.substr(0, 2000);
  const std::vector<pid_t> agents = testing::ChildrenOf(runners[0]);
  EXPECT_EQ(agents.size(), 2u);

  // The bystanders go on to their ends.
  { std::ofstream(gate) << "go"; }
  auto released = client_.Fetch(base::Context::Background(),
                                {.method = "POST", .url = model_.base + "/_fake/release"}, 1 << 16);
  ASSERT_TRUE(released && released->status == 200);
  ASSERT_TRUE(Ended(agent_chat));
  ASSERT_TRUE(Ended(model_chat));
  EXPECT_EQ(StoredAnswer(agent_chat).value("content", ""), "before after");
  EXPECT_EQ(StoredAnswer(model_chat).value("content", ""), "model done");
  EXPECT_EQ(testing::RunnerChildrenOf(server_->pid()), runners);
  EXPECT_EQ(testing::ChildrenOf(runners[0]), agents);
  EXPECT_EQ(Received("initialize"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, OversizedAgentUpdateE2E,
    ::testing::Values(
        // A stdout line of about 5 MB in one-letter text blocks: past the
        // values the server takes, well inside its bytes.
        OversizedUpdate{"NinetyThousandTextBlocks", {{"blocks", 90000}}},
        OversizedUpdate{"TwoHundredThousandLocations", {{"locations", 200000}}},
        // Past the link's 32 MiB.
        OversizedUpdate{"FortyMiBOfContent", {{"bytes", 40 << 20}}}),
    [](const ::testing::TestParamInfo<OversizedUpdate>& info) { return info.param.name; });

class LargeLastChunkE2E : public testing::ModelServerTest {
 protected:
  LargeLastChunkE2E() : ModelServerTest("velmora-large-last-chunk") {}

  // GET `path`, with room for answers far past the usual reads.
  Answer GetLarge(const std::string& path) {
    http::ClientRequest req{.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(port_) + path};
    req.headers.Set("Authorization", "Bearer " + token_);
    auto got = client_.Fetch(base::Context::Background(), req, 96 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    return {got->status, got->body, Json::parse(got->body, nullptr, false), ""};
  }
};

// A 16 MiB chunk, the agent's last words before its exit, on a chat of its
// own each time (the agent that exited takes that chat's next message with
// it): the turn ends with its error, every byte of the chunk was streamed
// before it, and the answer holds it.
TEST_F(LargeLastChunkE2E, TheLastChunkIsStreamedAndStoredBeforeTheError) {
  constexpr int kTrials = 3;
  constexpr size_t kChunkBytes = size_t{16} << 20;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const testing::ChatIDs first = BootstrapOwnChat();
  ASSERT_FALSE(first.chat_id.empty());
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent("{}"));
  const Json steps = Json::array({{{"op", "update"},
                                   {"update",
                                    {{"sessionUpdate", "agent_message_chunk"},
                                     {"content", {{"type", "text"}, {"text", "first "}}}}}},
                                  {{"op", "big"}, {"text_bytes", kChunkBytes}},
                                  {{"op", "exit"}, {"code", 3}}});
  auto isChunk = [&](const std::string& text) {
    return text.size() == kChunkBytes + 6 && text.starts_with("first ") &&
           text.find_first_not_of('x', 6) == std::string::npos;
  };

  for (int k = 0; k < kTrials; ++k) {
    SCOPED_TRACE("trial " + std::to_string(k));
    std::string chat = first.chat_id;
    if (k > 0) {
      Answer made = Call("POST", "/api/chats", Json{{"session_id", first.session_id}}.dump());
      ASSERT_EQ(made.status, 201) << made.raw;
      chat = made.body.value("id", "");
    }
    Answer sent =
        Call("POST", "/api/chats/" + chat + "/turns",
             Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    ASSERT_EQ(sent.status, 201) << sent.raw;
    const std::string turn = sent.body.value("turn_id", "");
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          return Call("GET", "/api/chats/" + chat + "/turns/active").body.value("active", true) ==
                 false;
        },
        std::chrono::seconds(60)));

    Answer stream = GetLarge("/api/chats/" + chat + "/turns/" + turn + "/stream");
    ASSERT_EQ(stream.status, 200) << stream.raw.substr(0, 2000);
    std::vector<std::string> events;
    std::string streamed;
    std::istringstream lines(stream.raw);
    std::string event;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("event: ")) event = line.substr(7);
      if (!line.starts_with("data: ")) continue;
      events.push_back(event);
      if (event == "token") {
        const Json frame = Json::parse(line.substr(6), nullptr, false);
        if (frame.is_object()) streamed += frame.value("data", Json::object()).value("content", "");
      }
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "error");
    const auto error_at = std::ranges::find(events, "error");
    EXPECT_EQ(std::ranges::find(error_at, events.end(), "token"), events.end())
        << "text streamed after the error";
    EXPECT_TRUE(isChunk(streamed))
        << streamed.size() << " bytes streamed: " << streamed.substr(0, 64);

    Answer read = GetLarge("/api/chats/" + chat);
    ASSERT_EQ(read.status, 200) << read.raw.substr(0, 2000);
    std::string stored;
    for (const Json& m : read.body.value("messages", Json::array())) {
      if (m.value("role", "") == "assistant" && m.value("turn_id", "") == turn) {
        stored = m.value("content", "");
      }
    }
    EXPECT_TRUE(isChunk(stored)) << stored.size() << " bytes stored: " << stored.substr(0, 64);
  }
}

}  // namespace
}  // namespace velmora
