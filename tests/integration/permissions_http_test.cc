// Stored permissions on the real `velmora api` with its SQLite store: grants
// are made, decide a check by specificity, fall back when one is deleted,
// and a fresh workspace waits on no permission; rival answers to one
// request let the first win.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <vector>

#include "tests/integration/api_server_testing.h"
#include "tests/integration/rival_answers_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

TEST(PermissionsHTTPTest, GrantsDecideChecksAndFallBackWhenDeleted) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-permissions"));
  ASSERT_TRUE(server.SignIn());
  const auto project = std::filesystem::canonical(server.home()) / "projects" / "app";
  std::filesystem::create_directories(project);
  auto ws = server.Call("POST", "/api/workspaces/bootstrap", Json{{"path", project}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.raw;
  const std::string id = ws.body["id"];
  const std::string grants = "/api/workspaces/" + id + "/permissions";

  auto deny =
      server.Call("POST", grants,
                  R"({"tool_kind":"edit","scope_type":"path","scope_value":"src/secret.txt",)"
                  R"("decision":"deny"})");
  ASSERT_EQ(deny.status, 201) << deny.raw;
  auto allow = server.Call("POST", grants, R"({"tool_kind":"edit","decision":"allow"})");
  ASSERT_EQ(allow.status, 201) << allow.raw;
  EXPECT_EQ(allow.body["scope_type"], "global");

  auto check = [&](const std::string& kind, const std::string& path) {
    return server.Call("POST", "/api/permissions/check",
                       Json{{"workspace_id", id}, {"tool_kind", kind}, {"path", path}}.dump());
  };
  auto denied = check("edit", "src/secret.txt");
  ASSERT_EQ(denied.status, 200) << denied.raw;
  EXPECT_EQ(denied.body["decision"], "deny");
  EXPECT_EQ(denied.body["matched_id"], deny.body["id"]);
  EXPECT_EQ(denied.body["specificity"], 100);
  EXPECT_EQ(denied.body["scope_level"], "workspace");
  auto other = check("edit", "src/other.txt");
  EXPECT_EQ(other.body["decision"], "allow");
  EXPECT_EQ(other.body["matched_id"], allow.body["id"]);
  EXPECT_EQ(other.body["specificity"], 10);
  auto ask = check("read", "src/secret.txt");
  EXPECT_EQ(ask.body, Json::parse(R"({"decision":"ask","reason":"no stored permission found"})"));

  auto listed = server.Call("GET", grants);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.size(), 2u);
  const std::string deny_id = deny.body["id"];
  EXPECT_EQ(server.Call("GET", "/api/permissions/" + deny_id).body, deny.body);
  EXPECT_EQ(server.Call("DELETE", "/api/permissions/" + deny_id).status, 204);
  // The route guard no longer finds it.
  EXPECT_EQ(server.Call("DELETE", "/api/permissions/" + deny_id).status, 404);
  auto fallback = check("edit", "src/secret.txt");
  EXPECT_EQ(fallback.body["decision"], "allow");
  EXPECT_EQ(fallback.body["matched_id"], allow.body["id"]);

  auto pending = server.Call("GET", grants + "/pending");
  ASSERT_EQ(pending.status, 200) << pending.raw;
  EXPECT_EQ(pending.body, Json::array());
  auto nobody =
      server.Call("POST", "/api/permissions/perm_none/respond", R"({"selected_option_id":"o1"})");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body["error"], "permission request not found");
}

class PermissionAnswersHTTP : public testing::ModelServerTest {
 protected:
  PermissionAnswersHTTP() : ModelServerTest("velmora-permission-answers") {}
};

// Rival answers to one durable request reach the real server at the same
// moment, each with its own option: the first is stored and answered 200,
// every other one 409, and the stored row keeps the first's option.
TEST_F(PermissionAnswersHTTP, RivalAnswersAtOnceLetTheFirstWinAndRefuseTheRest) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string chat_id = SetUpChat();
  ASSERT_FALSE(chat_id.empty());
  // A turn of the chat, finished, for the request to belong to.
  ASSERT_NO_FATAL_FAILURE(Script({{"script", "openai_text"}, {"tokens", {"Hi"}}}));
  Answer turn = Call("POST", "/api/chats/" + chat_id + "/turns",
                     Json{{"prompt", "Hi"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump(),
                     {{"Idempotency-Key", "perm-rivals"}});
  ASSERT_EQ(turn.status, 201) << turn.raw;
  const std::string turn_id = turn.body["turn_id"];
  ASSERT_TRUE(base::testing::Eventually([&] {
    return Call("GET", "/api/chats/" + chat_id + "/turns/active").body.value("active", true) ==
           false;
  }));

  // The request an agent asked before its wait was lost, written beside the
  // running server as the turn's own row.
  const std::filesystem::path db_file = home_ / ".velmora-dev" / "velmora.dev.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  const std::string insert =
      "INSERT INTO runtime_pending_permissions (id, account_id, workspace_id, root_chat_id, "
      "chat_id, turn_id, session_id, status, tool_title, tool_kind, options, created_at, "
      "expires_at, updated_at) SELECT 'perm_rival', account_id, workspace_id, root_chat_id, "
      "chat_id, id, 'sess', 'pending', 'Edit a.txt', 'edit', "
      "'[{\"id\":\"o1\",\"label\":\"Allow\"},{\"id\":\"r1\",\"label\":\"No\"}]', "
      "'2025-03-01T09:00:00Z', '2999-01-01T00:00:00Z', '2025-03-01T09:00:00Z' "
      "FROM runtime_turns WHERE id = '" +
      turn_id + "'";
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  ASSERT_EQ(sqlite3_changes(db), 1);

  const std::vector<std::string> options = {"o1", "r1", "o1", "r1", "o1", "r1", "o1", "r1"};
  auto answers = testing::AnswerAtOnce(options, [&](const std::string& body) {
    return Call("POST", "/api/permissions/perm_rival/respond", body);
  });
  std::optional<size_t> winner = testing::OnlyWinner(answers);
  ASSERT_TRUE(winner.has_value());

  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT status, selected_option_id FROM "
                               "runtime_pending_permissions WHERE id = 'perm_rival'",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "resolved");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))),
            options[*winner]);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace velmora
