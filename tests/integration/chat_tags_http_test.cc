// Chat tags over HTTP on the real `velmora api`: a newcomer signed in on a
// workspace bootstrapped from a git repository tags a chat, finds the tag
// again under its plain spelling, pages the workspace's vocabulary, is
// refused a thirteenth tag and removes one by id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using Answer = testing::ApiServer::Answer;

TEST(ChatTagsHTTPTest, ANewcomerTagsAChat) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-tags", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
  ASSERT_TRUE(server.SignIn());
  const testing::ChatIDs ids = server.MakeChat();
  ASSERT_FALSE(ids.chat_id.empty());
  const std::string& ws_id = ids.workspace_id;
  const std::string& chat = ids.chat_id;
  const std::string tags = "/api/chats/" + chat + "/tags";
  const std::string vocabulary = "/api/workspaces/" + ws_id + "/tags";

  Answer first = server.Call("POST", tags, Json{{"label", "#Needs  Review"}}.dump());
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["chat_id"], chat);
  EXPECT_EQ(first.body["tag"]["label"], "Needs Review");
  EXPECT_EQ(first.body["tag"]["normalized_label"], "needs review");
  EXPECT_EQ(first.body["tag"]["source"], "user");
  EXPECT_FALSE(first.body.contains("already_present"));
  const std::string tag_id = first.body["tag"]["id"];

  Answer again = server.Call("POST", tags, Json{{"label", "needs review"}}.dump());
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["already_present"], true);
  EXPECT_EQ(again.body["tag"]["id"], tag_id);

  // Eleven more make twelve; the thirteenth is refused and changes nothing.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_EQ(server.Call("POST", tags, Json{{"label", "t" + std::to_string(i)}}.dump()).status,
              200);
  }
  Answer thirteenth = server.Call("POST", tags, Json{{"label", "one too many"}}.dump());
  EXPECT_EQ(thirteenth.status, 400);
  EXPECT_EQ(thirteenth.error(), "constraint violation");

  // The vocabulary one tag at a time, following the cursor to the end.
  std::vector<std::string> seen;
  std::string cursor;
  for (int i = 0; i < 20; ++i) {
    Answer page =
        server.Call("GET", vocabulary + "?limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body["totalTags"], 12);
    ASSERT_EQ(page.body["tags"].size(), 1u);
    seen.push_back(page.body["tags"][0]["normalized_label"]);
    if (!page.body["page"]["hasMore"].get<bool>()) break;
    cursor = page.body["page"]["nextCursor"];
  }
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen.front(), "needs review");  // ties by label: "needs review" < "t1"
  EXPECT_EQ(server.Call("GET", vocabulary + "?limit=101").error(),
            "limit must be between 1 and 100");
  EXPECT_EQ(server.Call("GET", vocabulary + "?cursor=YWI%3D").error(), "invalid cursor");

  // The chat lists carry the tags.
  Answer listed = server.Call("GET", "/api/chats?workspace_id=" + ws_id);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body[0]["tags"].size(), 12u);

  Answer removed = server.Call("DELETE", tags + "/" + tag_id);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body["removed"], true);
  EXPECT_EQ(removed.body["tags"].size(), 11u);
  Answer gone = server.Call("DELETE", tags + "/" + tag_id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(gone.body.contains("removed"));
  EXPECT_EQ(server.Call("DELETE", tags + "/tag_unknown").error(), "chat not found");

  // Without a session the routes are closed.
  Answer anonymous = server.Call("POST", tags, Json{{"label", "x"}}.dump(), /*with_token=*/false);
  EXPECT_EQ(anonymous.status / 100, 4) << anonymous.raw;
  EXPECT_NE(anonymous.status, 200);
}

}  // namespace
}  // namespace velmora
