// Chats over HTTP on the real `velmora api`: a developer signed in on a
// workspace bootstrapped from a git repository creates, lists, renames,
// archives, restores and pages a chat, keeps a scratch pad, looks at its
// forks, and is refused the way the routes promise.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using Answer = testing::ApiServer::Answer;

// The steps share one server and one chat, and each relies on the state the one before it left:
// restoring needs the archived chat, and everything after that needs it live again. The checks
// that expect exactly one chat in the workspace come before the sub-thread is made, since that
// adds a second. ASSERT is used where later lines would read a body that is not there, EXPECT
// where the walk can go on.
TEST(ChatsHTTPTest, ANewcomerWalksThroughAChatsLife) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-chats", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
  ASSERT_TRUE(server.SignIn());
  const testing::ChatIDs ids = server.MakeChat();
  // An empty id means that no chat was made. Stopping here keeps the test from asking for paths
  // such as "/api/chats//title" and failing far from the cause.
  ASSERT_FALSE(ids.chat_id.empty());
  const std::string& ws_id = ids.workspace_id;
  const std::string& project_id = ids.project_id;
  const std::string& session_id = ids.session_id;
  const std::string& chat = ids.chat_id;
  const std::string base = "/api/chats/" + chat;

  // The list holds the one chat just made. Its tags are an empty array, not null and not absent,
  // so a client can loop over them without a check.
  Answer listed = server.Call("GET", "/api/chats?workspace_id=" + ws_id);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["id"], chat);
  EXPECT_EQ(listed.body[0]["tags"], Json::array());

  // The blanks around the title are dropped before it is kept: " Design notes " comes back as
  // "Design notes". A title made of blanks alone is refused in the table further down.
  Answer renamed = server.Call("PATCH", base + "/title", Json{{"title", " Design notes "}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["title"], "Design notes");

  ASSERT_EQ(
      server.Call("PUT", base + "/scratch-pad", Json{{"content", "todo: tests"}}.dump()).status,
      200);
  // The pad is read back with a request of its own, which shows that the text was kept and not
  // merely echoed by the PUT.
  Answer pad = server.Call("GET", base + "/scratch-pad");
  ASSERT_EQ(pad.status, 200);
  EXPECT_EQ(pad.body["content"], "todo: tests");
  EXPECT_EQ(pad.body["chat_id"], chat);

  // DELETE archives the chat and does not erase it. The chat stops answering under its own path,
  // but it moves to the workspace's archived list, now with an archived_at, and can be restored
  // from there.
  Answer archived = server.Call("DELETE", base);
  EXPECT_EQ(archived.status, 204) << archived.raw;
  EXPECT_EQ(server.Call("GET", base).status, 404);
  Answer again = server.Call("DELETE", base);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "not found") << "the route's own check stops it";
  Answer list = server.Call("GET", "/api/workspaces/" + ws_id + "/archived-chats");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["id"], chat);
  EXPECT_TRUE(list.body[0].contains("archived_at"));

  // The first restore makes the chat live again, which all later requests under base depend on.
  // The second finds nothing archived and is refused, with a text that differs from the plain "not
  // found" of the repeated DELETE.
  EXPECT_EQ(server.Call("POST", base + "/restore").status, 204);
  Answer live = server.Call("POST", base + "/restore");
  EXPECT_EQ(live.status, 404);
  EXPECT_EQ(live.error(), "chat not found or not archived");

  Answer page = server.Call("GET", base + "?history_turns=1");
  ASSERT_EQ(page.status, 200) << page.raw;
  // The whole object is compared, so a chat with no messages must not carry a cursor or any other
  // key beside has_more. The parentheses keep the commas inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(page.body["history"], (Json{{"has_more", false}}));
  EXPECT_EQ(page.body["messages"], Json::array());

  Answer forks = server.Call("GET", base + "/forks");
  ASSERT_EQ(forks.status, 200);
  EXPECT_EQ(forks.body, (Json{{"forks", Json::array()}, {"count", 0}}));
  Answer lineage = server.Call("GET", base + "/lineage");
  ASSERT_EQ(lineage.status, 200);
  EXPECT_TRUE(lineage.body["parent"].is_null());
  EXPECT_EQ(lineage.body["fork_depth"], 0);
  // Forking starts from a message of this very chat. An id it does not hold gives 404, and the
  // text names both the message and the chat.
  Answer fork = server.Call("POST", base + "/fork", Json{{"message_id", "msg_nowhere"}}.dump());
  EXPECT_EQ(fork.status, 404);
  EXPECT_EQ(fork.error(), "message msg_nowhere not found in chat " + chat);

  // The refusals a client meets first.
  struct Case {
    std::string method, path, body;
    int status;
    // Compared for equality with the full text, so a reworded message fails its row.
    std::string error;
  } cases[] = {
      {"POST", "/api/chats", R"({"title":"x"})", 400, "session_id is required"},
      {"POST", "/api/chats", "{", 400, "invalid request body"},
      {"POST", "/api/chats", Json{{"session_id", session_id}, {"agent_name", "a"}}.dump(), 400,
       "workflow_instance_id and agent_name must be provided together"},
      {"POST", "/api/chats", Json{{"session_id", session_id}, {"provider_type", "LLM"}}.dump(), 400,
       "invalid provider_type: must be 'llm' or 'acp'"},
      {"POST", "/api/chats", Json{{"session_id", session_id}, {"provider_name", "nobody"}}.dump(),
       400, "invalid provider_name for provider_type"},
      {"GET", "/api/chats?workspace_id=ws_missing", "", 404, "workspace not found"},
      {"GET", base + "?history_turns=0", "", 400,
       "history_turns must be between 1 and 100; before requires history_turns"},
      {"GET", base + "?history_turns=1&before=bogus", "", 400, "invalid history cursor"},
      {"PATCH", base + "/title", R"({"title":"  "})", 400, "title is required"},
      {"PUT", base + "/scratch-pad", Json{{"content", std::string(100001, 'x')}}.dump(), 413,
       "scratch pad content must be 100000 characters or fewer"},
      {"PATCH", base + "/provider", R"({"provider_name":"anthropic"})", 400,
       "provider_type is required"},
      {"POST", base + "/fork", "{}", 400, "message_id is required"},
      {"POST", base + "/subthreads",
       Json{{"workspace_project_id", project_id},
            {"relation_kind", "child"},
            {"title", "t"},
            {"provider_type", "llm"},
            {"provider_name", "anthropic"}}
           .dump(),
       400, "thread commands: unknown subthread relation kind: child"},
      {"GET", "/api/chats/chat_missing", "", 404, "not found"},
      {"GET", base + "/messages/msg_x/tools/call_x", "", 404, "tool output not found"},
  };
  // The rows run in order against the same chat, and each must be refused without leaving anything
  // behind: the count of one child below holds only if the row with relation kind "child" created
  // nothing. The scratch pad row sends 100001 characters, one over the limit. Method and path go
  // into the failure text because the loop would otherwise not tell which row broke.
  for (const auto& c : cases) {
    Answer a = server.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.method << " " << c.path;
  }

  // The same request as the refused row except for its relation kind and title, so the kind is
  // what made the difference.
  Answer sub = server.Call("POST", base + "/subthreads",
                           Json{{"workspace_project_id", project_id},
                                {"relation_kind", "subthread"},
                                {"title", "Side quest"},
                                {"provider_type", "llm"},
                                {"provider_name", "anthropic"}}
                               .dump());
  ASSERT_EQ(sub.status, 201) << sub.raw;
  EXPECT_EQ(sub.body["parent_chat_id"], chat);
  EXPECT_EQ(sub.body["chat"]["title"], "Side quest");
  Answer children = server.Call("GET", base + "/subthreads");
  ASSERT_EQ(children.status, 200) << children.raw;
  ASSERT_EQ(children.body["children"].size(), 1u);
  EXPECT_EQ(children.body["children"][0]["child_chat_id"], sub.body["child_chat_id"]);
  // A chat without sub-threads lists none as [], which a client can iterate.
  Answer none = server.Call(
      "GET", "/api/chats/" + sub.body["child_chat_id"].get<std::string>() + "/subthreads");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["children"], Json::array()) << none.raw;

  // Asked from the parent, the tree has that chat as its root and the new sub-thread as its single
  // child.
  Answer tree = server.Call("GET", base + "/thread-tree");
  ASSERT_EQ(tree.status, 200) << tree.raw;
  EXPECT_EQ(tree.body["root_chat_id"], chat);
  EXPECT_EQ(tree.body["children"].size(), 1u);
  Answer roots = server.Call("GET", "/api/workspaces/" + ws_id + "/root-threads");
  EXPECT_EQ(roots.status, 200) << roots.raw;
}

// The composed server checks a queued message's agent run when it is
// queued: one the caller cannot name is refused and nothing is queued.
TEST(ChatsHTTPTest, TheQueueRefusesAnAgentRunItDoesNotKnow) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-queue-run", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
  ASSERT_TRUE(server.SignIn());
  const testing::ChatIDs ids = server.MakeChat();
  ASSERT_FALSE(ids.chat_id.empty());
  const std::string items = "/api/workspaces/" + ids.workspace_id + "/queue/items";
  // An unknown id, a word shaped like an option, one with an SQL wildcard and one with a quote all
  // get the same answer, so the odd characters neither match a run nor turn into a server error.
  for (const std::string run : {"run_missing", "--help", "run_%", "run_' OR 1=1 --"}) {
    Answer made = server.Call(
        "POST", items,
        Json{{"chat_id", ids.chat_id}, {"prompt", "hello"}, {"agent_run_id", run}}.dump());
    EXPECT_EQ(made.status, 400) << run << ": " << made.raw;
    EXPECT_EQ(made.error(), "queue item agent_run_id is invalid") << run;
  }
  // Read after all four refusals: an empty array shows that none of them stored an item first.
  Answer listed = server.Call("GET", items);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body, Json::array()) << listed.raw;
}

}  // namespace
}  // namespace velmora
