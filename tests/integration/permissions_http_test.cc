// Stored permissions on the real `velmora api` with its SQLite store: grants
// are made, decide a check by specificity, fall back when one is deleted,
// and a fresh workspace waits on no permission.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/integration/api_server_testing.h"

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

}  // namespace
}  // namespace velmora
