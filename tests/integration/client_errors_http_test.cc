// A client's mistakes against the real `velmora api` and its runner: values
// outside their sets, NUL bytes, CR LF, shell characters, oversized texts and
// names nobody knows, each sent by a signed-in user to a route that once
// answered it with a 5xx (a SQLite check's text, an empty 502, a text/plain
// 500, E2BIG, git's own message). Each is now a 4xx with a JSON error that
// says what was wrong, nothing is stored or run, and the server goes on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

class ClientErrorsHTTPTest : public testing::ChatServerTest {
 protected:
  ClientErrorsHTTPTest() : ChatServerTest("velmora-client-errors") {}

  bool IsJSONAnswer(const testing::ApiServer::Answer& a) const {
    const size_t end = a.raw.find("\r\n\r\n");
    const std::string head = base::ToLowerASCII(a.raw.substr(0, end));
    return head.find("\r\ncontent-type: application/json") != std::string::npos &&
           a.body.is_object() && a.body.contains("error") && a.body["error"].is_string();
  }
};

TEST_F(ClientErrorsHTTPTest, ClientMistakesAnswer4xxWithAJSONError) {
  const std::string ws = "/api/workspaces/" + ids_.workspace_id;
  const std::string skills = ws + "/skills/install?session_id=" + ids_.session_id;
  // An agent of this user whose icon lives where the icon relay may not go
  // (plain http), and that has no binary to install.
  auto made = server_.Call("POST", "/api/acp/custom-agents",
                           Json{{"name", "mine"},
                                {"display_name", "Mine"},
                                {"runtime_channel", "npx"},
                                {"command", "mine-agent"},
                                {"icon_url", "http://127.0.0.1:9/icon.png"}}
                               .dump());
  ASSERT_EQ(made.status, 201) << made.raw;

  auto comment = [&](Json extra) {
    Json j = {{"scope_kind", "chat"},
              {"chat_id", ids_.chat_id},
              {"source_kind", "code_line"},
              {"body", "fix this"}};
    j.update(extra);
    return j.dump();
  };
  auto agent = [](Json extra) {
    Json j = {{"name", "nul-agent"},
              {"display_name", "NUL"},
              {"runtime_channel", "binary"},
              {"command", "node"}};
    j.update(extra);
    return j.dump();
  };
  auto diagnostics = [&](const std::string& command) {
    return Json{{"command", command},
                {"workspace_project_id", ids_.project_id},
                {"session_id", ids_.session_id}}
        .dump();
  };
  // A workflow agent's chat, then its instance deactivated.
  auto activated = server_.Call("POST", ws + "/workflows", R"({"workflow_id":"spec-driven-dev"})");
  ASSERT_EQ(activated.status, 201) << activated.raw;
  const std::string instance = activated.body["instance"].value("id", "");
  auto bound_chat = [&] {
    return Json{{"session_id", ids_.session_id},
                {"provider_type", "acp"},
                {"provider_name", "claude-acp"},
                {"workflow_instance_id", instance},
                {"agent_name", "builder"}}
        .dump();
  };
  auto workflow_chat = server_.Call("POST", "/api/chats", bound_chat());
  ASSERT_EQ(workflow_chat.status, 201) << workflow_chat.raw;
  const std::string workflow_chat_id = workflow_chat.body.value("id", "");
  ASSERT_EQ(server_.Call("DELETE", ws + "/workflows/" + instance).status, 204);
  const std::string instance_gone =
      "workflow instance \"" + instance + "\" not found or deactivated";
  const std::string nul_command("node\0touch /tmp/ran", 19);
  struct Row {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;  // a text of the JSON error
  };
  const std::vector<Row> rows = {
      // Review comments: the table's checks answered 500 with their text.
      {"comment scope kind", "POST", ws + "/review-comments", comment({{"scope_kind", "room"}}),
       400, "scope_kind must be one of"},
      {"comment source kind", "POST", ws + "/review-comments", comment({{"source_kind", "gossip"}}),
       400, "source_kind must be one of"},
      {"comment side", "POST", ws + "/review-comments", comment({{"side", "up"}}), 400,
       "side must be left or right"},
      {"comment author", "POST", ws + "/review-comments", comment({{"author_type", "bot"}}), 400,
       "author_type must be user or agent"},
      {"comment artifact unknown", "POST", ws + "/review-comments",
       comment({{"scope_kind", "artifact"}, {"artifact_id", "art_nope"}}), 400,
       "invalid review comment"},
      {"comment body of 1 MB", "POST", ws + "/review-comments",
       comment({{"body", std::string(1000000, 'b')}}), 400,
       "body must be 100000 characters or fewer"},
      {"comment list limit", "GET", ws + "/review-comments?limit=1000", "", 400,
       "limit must be between 1 and 100"},
      {"comment list cursor", "GET", ws + "/review-comments?cursor=%00", "", 400, "invalid cursor"},
      // Skills: an install reference the installer refuses answered 502.
      {"skill null source", "POST", skills, R"({"source":null})", 400,
       "source or skill_id is required"},
      {"skill NUL", "POST", skills, Json{{"source", std::string("a/b\0c", 5)}}.dump(), 400,
       "invalid install reference"},
      {"skill CR LF", "POST", skills, R"({"source":"a/b\r\nc"})", 400, "invalid install reference"},
      {"skill shell characters", "POST", skills, R"({"source":"a/b;touch"})", 400,
       "invalid install reference"},
      {"skill command substitution", "POST", skills, R"x({"source":"a/$(id)"})x", 400,
       "invalid install reference"},
      // Agents: a refused icon address answered 500 as text/plain; an agent
      // without a binary, "install failed: internal error".
      {"icon address refused", "GET", "/api/icons/acp/custom/mine", "", 404,
       "icon URL not allowed"},
      {"icon address not http", "PUT", "/api/acp/custom-agents/mine",
       R"({"display_name":"Mine","runtime_channel":"npx","command":"m","icon_url":"file:///etc/passwd"})",
       400, "icon_url must be an http or https URL"},
      {"install an agent without a binary", "POST", "/api/acp/providers/mine/install", "", 409,
       "has no version in registry"},
      {"connect without a provider", "POST", "/api/chats/" + ids_.chat_id + "/acp/connect", "{}",
       400, "provider_name is required"},
      {"connect to an unknown provider", "POST", "/api/chats/" + ids_.chat_id + "/acp/connect",
       R"({"provider_name":"nobody-knows"})", 404, "unknown provider: nobody-knows"},
      {"auth methods of an unknown provider", "GET", "/api/acp/providers/nobody/auth-methods", "",
       404, "unknown provider: nobody"},
      // A chat bound to a deactivated workflow instance: connect answered
      // 500, creating one said only "workflow store: not found".
      {"connect on a chat of a deactivated instance", "POST",
       "/api/chats/" + workflow_chat_id + "/acp/connect", R"({"provider_name":"claude-acp"})", 409,
       "workflow agent session plan resolution failed: " + instance_gone},
      {"chat bound to a deactivated instance", "POST", "/api/chats", bound_chat(), 404,
       instance_gone},
      // NUL in what a process is started with: shown whole, run cut short.
      {"agent command with NUL", "POST", "/api/acp/custom-agents",
       agent({{"command", nul_command}}), 400, "command must not contain NUL characters"},
      {"agent argument with NUL", "POST", "/api/acp/custom-agents",
       agent({{"args", {"--stdio", std::string("a\0b", 3)}}}), 400,
       "args[1] must not contain NUL characters"},
      {"agent environment with NUL", "POST", "/api/acp/custom-agents",
       agent({{"env_vars", {{"A", std::string("x\0y", 3)}}}}), 400,
       "env_vars value must not contain NUL characters"},
      {"agent update with NUL", "PUT", "/api/acp/custom-agents/mine",
       R"({"display_name":"Mine","runtime_channel":"npx","command":"m\u0000x"})", 400,
       "command must not contain NUL characters"},
      {"diagnostics command with NUL", "POST", ws + "/diagnostics/commands",
       diagnostics(nul_command), 400, "command must not contain NUL characters"},
      // Texts past what exec or the outside service takes.
      {"diagnostics command of 900 KB", "POST", ws + "/diagnostics/commands",
       diagnostics("echo " + std::string(900000, 'a')), 400, "command must be at most 65536 bytes"},
      {"token of 900 KB", "POST", "/api/source-connections/github/pat",
       Json{{"token", std::string(900000, 't')}}.dump(), 400, "token is invalid"},
      {"token with CR LF", "POST", "/api/source-connections/github/pat",
       R"({"token":"ghp_x\r\nX-Evil: 1"})", 400, "token is invalid"},
      {"project source owner of 900 KB", "POST", ws + "/project-sources",
       Json{{"kind", "github_repo"},
            {"source_connection_id", "sc_1"},
            {"owner", std::string(900000, 'o')},
            {"repo", "r"}}
           .dump(),
       400, "invalid project source request"},
      {"project source owner with a path", "POST", ws + "/project-sources",
       R"({"kind":"github_repo","source_connection_id":"sc_1","owner":"../../x","repo":"r"})", 400,
       "invalid project source request"},
      // Paths: git's message for an unknown file, a relative or overlong path.
      {"stage an unknown path", "POST", ws + "/git/stage",
       Json{{"session_id", ids_.session_id}, {"paths", {"nope.txt"}}, {"stage", true}}.dump(), 404,
       "path matches no file in the repository"},
      {"discover a relative path", "POST", "/api/workspaces/discover", R"({"path":"rel/dir"})", 400,
       "must be absolute"},
      {"discover a path with NUL", "POST", "/api/workspaces/discover",
       R"({"path":"/tmp/a\u0000b"})", 400, "NUL"},
      {"attach an overlong path", "POST", ws + "/attach-projects",
       Json{{"path", "/" + std::string(300000, 'p')}}.dump(), 400, "File name too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ApiServer::Answer a = server_.Call(row.method, row.path, row.body);
    EXPECT_EQ(a.status, row.status) << a.raw.substr(0, 400);
    EXPECT_TRUE(IsJSONAnswer(a)) << a.raw.substr(0, 400);
    EXPECT_NE(a.error().find(row.error), std::string::npos) << a.raw.substr(0, 400);
    ASSERT_EQ(server_.Call("GET", "/api/status").status, 200) << "the server stopped answering";
  }

  // Nothing refused was stored: no comment, no agent but the one made here.
  auto comments = server_.Call("GET", ws + "/review-comments");
  ASSERT_EQ(comments.status, 200) << comments.raw;
  EXPECT_TRUE(comments.body["comments"].empty()) << comments.raw;
  auto agents = server_.Call("GET", "/api/acp/custom-agents");
  ASSERT_EQ(agents.status, 200) << agents.raw;
  ASSERT_EQ(agents.body.size(), 1u) << agents.raw;
  EXPECT_EQ(agents.body[0]["command"], "mine-agent");
}

// The comment list pages through the real server: a page of `limit`, a
// cursor while more remain, every comment once.
TEST_F(ClientErrorsHTTPTest, ReviewCommentsArePaged) {
  const std::string ws = "/api/workspaces/" + ids_.workspace_id;
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    auto c = server_.Call("POST", ws + "/review-comments",
                          Json{{"scope_kind", "project"},
                               {"source_kind", "code_line"},
                               {"body", "note " + std::to_string(i)}}
                              .dump());
    ASSERT_EQ(c.status, 201) << c.raw;
    made.push_back(c.body["id"]);
  }
  std::vector<std::string> seen;
  std::string cursor;
  for (int page = 0; page < 4; ++page) {
    auto a = server_.Call(
        "GET", ws + "/review-comments?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_LE(a.body["comments"].size(), 2u);
    for (const auto& c : a.body["comments"]) seen.push_back(c["id"]);
    cursor = a.body.value("next_cursor", "");
    if (cursor.empty()) break;
  }
  EXPECT_TRUE(cursor.empty());
  std::sort(made.begin(), made.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, made);
}

}  // namespace
}  // namespace velmora
