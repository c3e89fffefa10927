// Review comments on the real `velmora api` with a direct-model chat on the
// model fake: comments sent to an idle chat become one turn whose prompt
// lists them, and sending the same selection again answers that turn instead
// of starting another.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// Drives a running server over HTTP as a signed-in user, with a fake model provider behind it, to
// check how review comments are delivered to a chat. Setup leaves one chat ready and keeps its ids
// for the request paths; the helpers wait for a turn to end and read back the prompts the fake
// recorded. The order inside the test matters: a first turn, the comments, the refused sends, then
// a reset of the fake's record, so that later prompt counts cover the delivery alone.
class ReviewCommentsE2E : public testing::ModelServerTest {
 protected:
  ReviewCommentsE2E() : ModelServerTest("velmora-review-comments") {}

  void SetUp() override {
    ModelServerTest::SetUp();
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes SetUp
    // stop too instead of going on without a server or a sign-in.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_NO_FATAL_FAILURE(AddModelProvider());
    ids_ = testing::BootstrapChat(
        home_, [this](const std::string& method, const std::string& path, const std::string& body) {
          return Call(method, path, body);
        });
    // An empty id would still build paths such as "/api/chats//turns" and fail far from the cause.
    ASSERT_FALSE(ids_.chat_id.empty());
  }

  // Waits until the turn's stream has ended; false when it ended in an error.
  bool Finished(const std::string& turn_id) {
    Answer stream = Call("GET", "/api/chats/" + ids_.chat_id + "/turns/" + turn_id + "/stream", "",
                         {{"Accept", "text/event-stream"}});
    // Both checks count: a stream cut off before message_complete is false, and so is one that
    // carries an error event beside it.
    return stream.raw.find("event: message_complete") != std::string::npos &&
           stream.raw.find("event: error") == std::string::npos;
  }

  // The user messages the model fake received, oldest first.
  std::vector<std::string> PromptsSeen() {
    std::vector<std::string> out;
    auto got = client_.Fetch(base::Context::Background(), {.url = model_.base + "/_fake/requests"},
                             8 << 20);
    // A failed fetch looks like no prompts, so the caller's size check reports it.
    if (!got || got->status != 200) return out;
    for (const Json& r : Json::parse(got->body, nullptr, false)) {
      // The recorded request body is JSON held in a string, hence a second parse; one that is not
      // an object with messages is skipped.
      Json body = Json::parse(r.value("body", ""), nullptr, false);
      if (!body.is_object() || !body.contains("messages")) continue;
      // A request may repeat earlier turns as history, so just the last message is taken, or old
      // prompts would be counted again.
      const Json& last = body["messages"].back();
      if (last.value("role", "") == "user" && last["content"].is_string()) {
        out.push_back(last["content"].get<std::string>());
      }
    }
    return out;
  }

  testing::ChatIDs ids_;
};

TEST_F(ReviewCommentsE2E, CommentsSentToAnIdleChatStartOneTurnAndARepeatAnswersIt) {
  // A first turn makes the chat a local-model chat.
  Script({{"script", "openai_text"}, {"tokens", {"ready"}}});
  Answer first = Call("POST", "/api/chats/" + ids_.chat_id + "/turns",
                      Json{{"prompt", "hello"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_TRUE(Finished(first.body["turn_id"]));

  std::vector<std::string> ids;
  for (const char* body : {"rename this", "add a test"}) {
    Answer c = Call("POST", "/api/workspaces/" + ids_.workspace_id + "/review-comments",
                    Json{{"scope_kind", "chat"},
                         {"chat_id", ids_.chat_id},
                         {"source_kind", "code_line"},
                         {"path", "README.md"},
                         {"start_line", 1},
                         {"end_line", 1},
                         {"body", body}}
                        .dump());
    ASSERT_EQ(c.status, 201) << c.raw;
    ids.push_back(c.body["id"]);
  }
  const std::string send_path = "/api/workspaces/" + ids_.workspace_id + "/review-comments/send";

  // A chat of another workspace is not this workspace's to deliver to: 404
  // as for a missing chat, and nothing reaches its runtime.
  const std::filesystem::path other_repo = home_ / "projects" / "other";
  std::filesystem::create_directories(other_repo);
  testing::RunGit(other_repo.string(), {"init", "-q", "-b", "main"});
  testing::RunGit(other_repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});
  Answer other_ws = Call("POST", "/api/workspaces/bootstrap",
                         Json{{"path", std::filesystem::canonical(other_repo)}}.dump());
  ASSERT_EQ(other_ws.status, 200) << other_ws.raw;
  // If both paths gave the same workspace, the refusals below would say nothing about foreign
  // chats.
  ASSERT_NE(other_ws.body["id"], ids_.workspace_id);
  Answer other_session =
      Call("POST", "/api/sessions",
           Json{{"workspace_id", other_ws.body["id"]},
                {"workspace_project_id", other_ws.body["workspace_projects"][0]["id"]}}
               .dump());
  ASSERT_TRUE(other_session.status == 200 || other_session.status == 201) << other_session.raw;
  Answer other_chat =
      Call("POST", "/api/chats", Json{{"session_id", other_session.body["id"]}}.dump());
  ASSERT_EQ(other_chat.status, 201) << other_chat.raw;
  // The comment ids are real in both rounds, so the chat alone causes the refusal, and a foreign
  // chat gets the same answer as the made-up "nope".
  for (const std::string& chat : {other_chat.body["id"].get<std::string>(), std::string("nope")}) {
    Answer foreign =
        Call("POST", send_path, Json{{"comment_ids", ids}, {"delivery_chat_id", chat}}.dump());
    EXPECT_EQ(foreign.status, 404) << chat << ": " << foreign.raw;
    EXPECT_EQ(foreign.body.value("error", ""), "review comment not found") << chat;
  }

  // Without this the first turn's "hello" would still be on record and the count below would be 2.
  ResetModel();
  Script({{"script", "openai_text"}, {"tokens", {"done"}}});
  const std::string send = Json{{"comment_ids", ids}, {"delivery_chat_id", ids_.chat_id}}.dump();
  Answer sent = Call("POST", send_path, send);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  // A missing turn_id becomes an empty string, so the next assertion prints the raw answer.
  const std::string turn_id = sent.body.value("turn_id", "");
  ASSERT_FALSE(turn_id.empty()) << sent.raw;
  ASSERT_TRUE(Finished(turn_id));

  std::vector<std::string> prompts = PromptsSeen();
  ASSERT_EQ(prompts.size(), 1u);
  // Searching backwards from position 0 can match just at the start, so 0 means the prompt begins
  // with this text.
  EXPECT_EQ(prompts[0].rfind("Please address the following review comments:", 0), 0u) << prompts[0];
  EXPECT_NE(prompts[0].find("rename this"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[0].find("add a test"), std::string::npos) << prompts[0];

  // The same body text is sent again, after the first turn has ended.
  Answer repeated = Call("POST", send_path, send);
  ASSERT_EQ(repeated.status, 200) << repeated.raw;
  EXPECT_EQ(repeated.body.value("turn_id", ""), turn_id);
  EXPECT_EQ(PromptsSeen().size(), 1u);  // no second turn reached the model
}

}  // namespace
}  // namespace velmora
