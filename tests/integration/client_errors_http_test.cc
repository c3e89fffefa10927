// A client's mistakes against the real `velmora api` and its runner: values
// outside their sets, NUL bytes, CR LF, shell characters, oversized texts and
// names nobody knows, each sent by a signed-in user to a route that once
// answered it with a 5xx (a SQLite check's text, an empty 502, a text/plain
// 500, E2BIG, git's own message). Each is now a 4xx with a JSON error that
// says what was wrong, nothing is stored or run, and the server goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  // Two whose icons sit on https at this machine's own addresses: the
  // relay refuses to connect there, as it refuses plain http.
  for (const auto& [name, url] : {std::pair{"mine-tls", "https://127.0.0.1:9/icon.png"},
                                  std::pair{"mine-local", "https://localhost:9/icon.png"}}) {
    auto tls = server_.Call("POST", "/api/acp/custom-agents",
                            Json{{"name", name},
                                 {"display_name", name},
                                 {"runtime_channel", "npx"},
                                 {"command", "mine-agent"},
                                 {"icon_url", url}}
                                .dump());
    ASSERT_EQ(tls.status, 201) << tls.raw;
  }
  // A folder of the project reached through a symbolic link.
  const std::filesystem::path repo = server_.home() / "projects" / "app";
  std::filesystem::create_directories(repo / "real");
  std::ofstream(repo / "real" / "a.txt") << "a\n";
  std::filesystem::create_directory_symlink("real", repo / "link");
  // A workflow draft to add files to.
  const std::string designer = ws + "/workflow-designer";
  auto draft =
      server_.Call("POST", designer + "/workflows", R"({"workflow_id":"mine-flow","name":"Mine"})");
  ASSERT_EQ(draft.status, 201) << draft.raw;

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
      // No member of the body is nullable: null is a text of the wrong type.
      {"skill null source", "POST", skills, R"({"source":null})", 400, "invalid request body"},
      {"skill NUL", "POST", skills, Json{{"source", std::string("a/b\0c", 5)}}.dump(), 400,
       "invalid install reference"},
      {"skill CR LF", "POST", skills, R"({"source":"a/b\r\nc"})", 400, "invalid install reference"},
      {"skill shell characters", "POST", skills, R"({"source":"a/b;touch"})", 400,
       "invalid install reference"},
      {"skill command substitution", "POST", skills, R"x({"source":"a/$(id)"})x", 400,
       "invalid install reference"},
      {"skill null id", "POST", skills, R"({"source":"acme/skills","skill_id":null})", 400,
       "invalid request body"},
      // Skills: references of a form the registry never gives (paths,
      // addresses of other hosts, oversized or non-ASCII names) answered 502
      // once the installer had run.
      {"skill source climbing up", "POST", skills, R"({"source":"../evil"})", 400,
       "invalid install reference"},
      {"skill source climbing up inside", "POST", skills, R"({"source":"acme/../../evil"})", 400,
       "invalid install reference"},
      {"skill id climbing up", "POST", skills, R"({"source":"acme/skills","skill_id":"../x"})", 400,
       "invalid install reference"},
      {"skill source absolute", "POST", skills, R"({"source":"/etc/passwd"})", 400,
       "invalid install reference"},
      {"skill id absolute", "POST", skills, R"({"source":"acme/skills","skill_id":"/etc"})", 400,
       "invalid install reference"},
      {"skill source here", "POST", skills, R"({"source":"./skills"})", 400,
       "invalid install reference"},
      {"skill file address", "POST", skills, R"({"source":"file:///etc/passwd"})", 400,
       "invalid install reference"},
      {"skill ssh address", "POST", skills, R"({"source":"git+ssh://git@127.0.0.1/x.git"})", 400,
       "invalid install reference"},
      {"skill https address", "POST", skills, R"({"source":"https://127.0.0.1/acme/skills"})", 400,
       "invalid install reference"},
      {"skill source of 900 KB", "POST", skills,
       Json{{"source", "acme/" + std::string(900000, 's')}}.dump(), 400,
       "install reference must be at most"},
      {"skill id of 900 KB", "POST", skills,
       Json{{"source", "acme/skills"}, {"skill_id", std::string(900000, 'k')}}.dump(), 400,
       "install reference must be at most"},
      {"skill source emoji", "POST", skills, R"({"source":"acme/\ud83d\ude00"})", 400,
       "invalid install reference"},
      {"skill id emoji", "POST", skills, R"({"source":"acme/skills","skill_id":"\ud83d\ude00"})",
       400, "invalid install reference"},
      // A search with no registry to ask is a gap of this server's
      // configuration, not a failing neighbour.
      {"skill search without a registry", "GET",
       ws + "/skills/search?q=pdf&session_id=" + ids_.session_id, "", 503,
       "skills registry is not configured"},
      // Agents: a refused icon address answered 500 as text/plain; an agent
      // without a binary, "install failed: internal error".
      {"icon address refused", "GET", "/api/icons/acp/custom/mine", "", 404,
       "icon URL not allowed"},
      {"icon address not http", "PUT", "/api/acp/custom-agents/mine",
       R"({"display_name":"Mine","runtime_channel":"npx","command":"m","icon_url":"file:///etc/passwd"})",
       400, "icon_url must be an http or https URL"},
      {"icon on https at a loopback address", "GET", "/api/icons/acp/custom/mine-tls", "", 404,
       "icon URL not allowed"},
      {"icon on https at localhost", "GET", "/api/icons/acp/custom/mine-local", "", 404,
       "icon URL not allowed"},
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
      // The agents' environment overrides of the settings get the same checks
      // as an agent's own environment; they were stored as sent.
      {"override with NUL", "PUT", "/api/config",
       Json{{"acp_env_overrides", {{"mine", {{"A", std::string("x\0y", 3)}}}}}}.dump(), 400,
       "must not contain NUL characters"},
      {"override of 900 KB", "PUT", "/api/config",
       Json{{"acp_env_overrides", {{"mine", {{"A", std::string(900000, 'v')}}}}}}.dump(), 400,
       "must be at most 65536 bytes"},
      {"override with an empty name", "PUT", "/api/config",
       R"({"acp_env_overrides":{"mine":{"":"x"}}})", 400, "name must not be empty"},
      {"override name with =", "PUT", "/api/config",
       R"({"acp_env_overrides":{"mine":{"A=B":"x"}}})", 400, "name must not contain '='"},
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
      {"stage through a symbolic link", "POST", ws + "/git/stage",
       Json{{"session_id", ids_.session_id}, {"paths", {"link/a.txt"}}, {"stage", true}}.dump(),
       400, "beyond a symbolic link"},
      // Workflow drafts: a NUL in a file path, and a file that is not there
      // named as the workflow.
      {"draft file path with NUL", "POST", designer + "/drafts/mine-flow/files",
       R"({"path":"a\u0000b.md","content":"x"})", 400, "path must not contain NUL characters"},
      {"draft save to a path with NUL", "PUT",
       designer + "/drafts/mine-flow/files/content?path=a%00b.md", R"({"content":"x"})", 400,
       "path must not contain NUL characters"},
      {"draft save to a missing file", "PUT",
       designer + "/drafts/mine-flow/files/content?path=nope.md", R"({"content":"x"})", 404,
       "file not found: \"nope.md\""},
      {"draft read of a missing file", "GET",
       designer + "/workflows/draft/mine-flow/files/content?path=nope.md", "", 404,
       "file not found: \"nope.md\""},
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
  ASSERT_EQ(agents.body.size(), 3u) << agents.raw;
  for (const auto& a : agents.body) EXPECT_EQ(a["command"], "mine-agent") << agents.raw;
  // No override was stored.
  auto config = server_.Call("GET", "/api/config");
  ASSERT_EQ(config.status, 200) << config.raw;
  EXPECT_FALSE(config.body.contains("acp_env_overrides")) << config.raw;
  // Nothing was staged through the link.
  auto status = server_.Call("GET", ws + "/git/status?session_id=" + ids_.session_id);
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_TRUE(status.body["staged"].empty()) << status.raw;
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
