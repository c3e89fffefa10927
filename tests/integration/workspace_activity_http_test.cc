// The workspace activity view on the real `velmora api` with its runner and
// the model fake: a running direct-model turn shows as the chat's one agent
// entry with the chat's title, and it is gone once the turn is cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

class WorkspaceActivityHTTP : public testing::ModelServerTest {
 public:
  WorkspaceActivityHTTP() : ModelServerTest("velmora-activity") {}
};

TEST_F(WorkspaceActivityHTTP, ARunningTurnShowsOncePerChatUntilCancelled) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_FALSE(SetUpChat().empty());  // the model fake as a provider, and a first chat
  // A second chat with ids known here: the view is keyed by its workspace.
  std::filesystem::create_directories(home_ / "second");
  testing::ChatIDs ids = testing::BootstrapChat(
      home_ / "second", [this](const std::string& method, const std::string& path,
                               const std::string& body) { return Call(method, path, body); });
  const std::string chat = ids.chat_id;
  const std::string ws = ids.workspace_id;
  ASSERT_FALSE(chat.empty());
  ASSERT_FALSE(ws.empty());
  const std::string activity = "/api/workspaces/" + ws + "/activity";

  Answer idle = Call("GET", activity);
  ASSERT_EQ(idle.status, 200) << idle.raw;
  EXPECT_TRUE(idle.body["items"].is_null()) << idle.raw;
  EXPECT_EQ(idle.body["summary"]["running_count"], 0);

  // A turn the model never answers stays running.
  Script({{"no_answer", true}});
  const std::string turns = "/api/chats/" + chat + "/turns";
  Answer started =
      Call("POST", turns,
           Json{{"prompt", "take your time"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
  ASSERT_EQ(started.status, 201) << started.raw;
  const std::string turn_id = started.body["turn_id"];

  Answer busy;
  ASSERT_TRUE(base::testing::Eventually([&] {
    busy = Call("GET", activity);
    return busy.status == 200 && busy.body["items"].is_array();
  })) << busy.raw;
  ASSERT_EQ(busy.body["items"].size(), 1u) << busy.raw;
  // The first message names the chat; the view shows the stored title.
  Answer chat_row = Call("GET", "/api/chats/" + chat);
  ASSERT_EQ(chat_row.status, 200) << chat_row.raw;
  const Json& item = busy.body["items"][0];
  EXPECT_EQ(item["id"], "agent_run:" + turn_id);
  EXPECT_EQ(item["origin"], "agent_run");
  EXPECT_EQ(item["status"], "running");
  EXPECT_EQ(item["label"], "Agent is working");
  EXPECT_EQ(item["chat_id"], chat);
  EXPECT_EQ(item["chat_title"], chat_row.body.value("title", "")) << busy.raw;
  EXPECT_EQ(item["navigation"], (Json{{"kind", "thread"}, {"chat_id", chat}}));
  EXPECT_EQ(busy.body["summary"]["running_count"], 1);
  EXPECT_EQ(busy.body["summary"]["terminal_count"], 0);

  // Another workspace's id is refused by the route's access check.
  Answer other = Call("GET", "/api/workspaces/ws_nobody/activity");
  EXPECT_NE(other.status, 200) << other.raw;
  EXPECT_LT(other.status, 500) << other.raw;

  ASSERT_EQ(Call("POST", turns + "/" + turn_id + "/cancel").status, 200);
  Answer after;
  EXPECT_TRUE(base::testing::Eventually([&] {
    after = Call("GET", activity);
    return after.status == 200 && after.body["items"].is_null();
  })) << after.raw;
}

}  // namespace
}  // namespace velmora
