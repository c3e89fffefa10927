// The grant routes and the pending list, over a real SQLite store.
#include "api/tools/permission_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/tools/permission_fixture_testing.h"
#include "base/log/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using testing::PermissionFixture;

// ws_a2: a second workspace of account a, with chat c_a2.
void AddSecondWorkspace(PermissionFixture& f) {
  // user_a is a member here as well as in ws_a, so a request that pairs ws_a with c_a2 passes the
  // access check on both sides and is refused for the mismatch itself (400). Without the
  // membership row such cases could end in 403 instead.
  f.f.AddWorkspace("ws_a2", "A2", PermissionFixture::kT, "acct_a");
  f.f.AddMember("ws_a2", "acct_a", "user_a");
  f.f.AddSession("s_a2", "ws_a2", "", "default", PermissionFixture::kT);
  // The chat row names no workspace; it reaches ws_a2 through its session s_a2, which is what the
  // "chat does not belong to workspace" cases rely on.
  f.f.Exec("INSERT INTO chats (id, session_id, name, created_at) VALUES ('c_a2', 's_a2', 'c', ?)",
           {PermissionFixture::kT});
}

// Three creations succeed first, then a table of refused ones runs against the same store, and the
// list at the end counts the grants to show that no refusal left a row behind.
TEST(PermissionHandlerTest, CreateValidatesAndAuthorises) {
  PermissionFixture f;
  AddSecondWorkspace(f);
  // The body leaves out scope_level, scope_type and scope_value, so the checks below pin their
  // defaults: workspace, global and the empty string.
  auto made = f.Call("CreatePermission", "ws_a", R"({"tool_kind":"read","decision":"allow"})");
  ASSERT_EQ(made.status(), 201) << made.body();
  Json g = Json::parse(made.body());
  EXPECT_EQ(g["scope_level"], "workspace");
  EXPECT_EQ(g["scope_type"], "global");
  EXPECT_EQ(g["scope_value"], "");
  EXPECT_EQ(g["workspace_id"], "ws_a");
  // Absent optional fields are left out of the answer, not sent as null; contains() would be true
  // for a null.
  EXPECT_FALSE(g.contains("chat_id"));
  EXPECT_FALSE(g.contains("expires_at"));
  EXPECT_FALSE(g.contains("created_by"));
  EXPECT_EQ(g["id"].get<std::string>().size(), 26u);
  // nlohmann::json sorts keys; the wire order is checked on the raw text.
  EXPECT_TRUE(made.body().starts_with(R"({"id":")")) << made.body();
  // The searched text runs straight from workspace_id to tool_kind, so it also fails if a chat_id
  // is written between them.
  EXPECT_NE(made.body().find(R"("scope_level":"workspace","workspace_id":"ws_a","tool_kind")"),
            std::string::npos);

  // A workspace grant ignores the chat, even one of another workspace.
  auto ws_with_chat = f.Call(
      "CreatePermission", "ws_a",
      R"({"tool_kind":"edit","decision":"deny","chat_id":"c_a2","expires_in":60,"created_by":"me"})");
  ASSERT_EQ(ws_with_chat.status(), 201) << ws_with_chat.body();
  Json w2 = Json::parse(ws_with_chat.body());
  EXPECT_FALSE(w2.contains("chat_id"));
  EXPECT_EQ(w2["created_by"], "me");
  // expires_in counts seconds from the creation time: 60 must put expires_at exactly 60 seconds
  // after created_at. Both times come from the same answer, so the check does not depend on the
  // clock of the machine.
  EXPECT_EQ(*base::ParseTimeText(w2["expires_at"].get<std::string>()) -
                *base::ParseTimeText(w2["created_at"].get<std::string>()),
            std::chrono::seconds(60));
  // Blanks around the workspace id in the path and the chat id in the body are trimmed: " c1 " is
  // looked up, and answered, as "c1".
  auto chat = f.Call("CreatePermission", " ws_a ",
                     R"({"scope_level":"chat","chat_id":" c1 ","tool_kind":"edit",)"
                     R"("scope_type":"path","scope_value":"a.txt","decision":"allow"})");
  ASSERT_EQ(chat.status(), 201) << chat.body();
  EXPECT_EQ(Json::parse(chat.body())["chat_id"], "c1");

  // Each row gives the path id, the raw body, the caller and the expected refusal. Access comes
  // before the mismatch: c_a2, which the caller may use, gives 400, while cb gives 403. An unknown
  // chat reads "workspace not found" on this route, whereas CheckPermission answers "chat not
  // found".
  struct Case {
    std::string id, body, who;
    int status;
    std::string error;
  } cases[] = {
      {"", R"({"tool_kind":"read","decision":"allow"})", "a", 400, "workspace id is required"},
      {"  ", R"({"tool_kind":"read","decision":"allow"})", "a", 400, "workspace id is required"},
      {"ws_a", "{", "a", 400, "invalid request body"},
      {"ws_a", "[]", "a", 400, "invalid request body"},
      {"ws_a", R"({"tool_kind":5})", "a", 400, "invalid request body"},
      {"ws_a", R"({"tool_kind":"read","expires_in":"soon"})", "a", 400, "invalid request body"},
      {"ws_a", R"({"decision":"allow"})", "a", 400, "tool_kind is required"},
      {"ws_a", R"({"tool_kind":"read","decision":"Allow"})", "a", 400,
       "decision must be 'allow' or 'deny'"},
      {"ws_a", R"({"tool_kind":"read","scope_level":"chat","decision":"allow"})", "a", 400,
       "chat_id is required for chat-scoped permissions"},
      {"ws_a", R"({"tool_kind":"read","scope_level":"chat","chat_id":"   ","decision":"allow"})",
       "a", 400, "chat_id is required for chat-scoped permissions"},
      {"ws_a", R"({"tool_kind":"read","scope_level":"chat","chat_id":"c_a2","decision":"allow"})",
       "a", 400, "chat does not belong to workspace"},
      {"ws_a", R"({"tool_kind":"read","scope_level":"chat","chat_id":"nope","decision":"allow"})",
       "a", 404, "workspace not found"},
      {"ws_a", R"({"tool_kind":"read","decision":"allow"})", "b", 403, "workspace access denied"},
      {"ws_a", R"({"tool_kind":"read","decision":"allow"})", "", 403, "workspace access denied"},
      {"ws_nope", R"({"tool_kind":"read","decision":"allow"})", "a", 404, "workspace not found"},
      // Another account's chat is refused as access, not revealed as a mismatch.
      {"ws_a", R"({"tool_kind":"read","scope_level":"chat","chat_id":"cb","decision":"allow"})",
       "a", 403, "workspace access denied"},
  };
  for (const auto& c : cases) {
    auto w = f.Call("CreatePermission", c.id, c.body, c.who);
    EXPECT_EQ(w.status(), c.status) << c.id << " " << c.body << ": " << w.body();
    // Every refusal must carry a JSON body with "error"; parse() throws on plain text, which fails
    // the test.
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.id << " " << c.body;
  }
  // The three are the default read grant, the edit denial and the chat grant for c1, so the
  // workspace list includes chat-scoped grants too.
  EXPECT_EQ(Json::parse(f.Call("ListPermissions", "ws_a").body()).size(), 3u);
}

TEST(PermissionHandlerTest, ReadListAndDelete) {
  PermissionFixture f;
  auto older = Json::parse(
      f.Call("CreatePermission", "ws_a", R"({"tool_kind":"read","decision":"allow"})").body());
  // Two grants made in quick succession could carry the same time. Moving the first back to 2020
  // makes the newest-first order below certain.
  f.f.Exec("UPDATE permissions SET created_at = '2020-01-01T00:00:00Z' WHERE id = ?",
           {older["id"].get<std::string>()});
  auto chat_grant = Json::parse(
      f.Call("CreatePermission", "ws_a",
             R"({"scope_level":"chat","chat_id":"c1","tool_kind":"edit","decision":"deny"})")
          .body());
  const std::string id = chat_grant["id"];

  auto got = f.Call("GetPermission", id);
  ASSERT_EQ(got.status(), 200) << got.body();
  // Comparing whole objects requires reading a grant to give the same fields and values as
  // creating it did.
  EXPECT_EQ(Json::parse(got.body()), chat_grant);
  auto list = Json::parse(f.Call("ListPermissions", "ws_a").body());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);  // newest first
  // The workspace-wide read grant is not listed here: the chat list holds the grants scoped to
  // that chat, not every grant that applies to it.
  auto chats = Json::parse(f.Call("ListChatPermissions", "c1").body());
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["id"], id);
  // An empty list is an empty array followed by a newline, never null; the raw body is compared to
  // pin that.
  EXPECT_EQ(f.Call("ListChatPermissions", "c2").body(), "[]\n");

  // The rows refused to caller b use the real grant id, so they reach the access check instead of
  // stopping at "permission not found".
  struct Case {
    std::string op, id, who;
    int status;
    std::string error;
  } cases[] = {
      {"GetPermission", "", "a", 400, "permission id is required"},
      {"GetPermission", "nope", "a", 404, "permission not found"},
      {"GetPermission", id, "b", 403, "workspace access denied"},
      {"DeletePermission", "", "a", 400, "permission id is required"},
      {"DeletePermission", id, "b", 403, "workspace access denied"},
      {"ListPermissions", "", "a", 400, "workspace id is required"},
      {"ListPermissions", "ws_a", "b", 403, "workspace access denied"},
      {"ListPermissions", "ws_nope", "a", 404, "workspace not found"},
      {"ListChatPermissions", "", "a", 400, "chat id is required"},
      {"ListChatPermissions", "c1", "b", 403, "workspace access denied"},
      {"ListChatPermissions", "nope", "a", 404, "chat not found"},
  };
  for (const auto& c : cases) {
    auto w = f.Call(c.op, c.id, "", c.who);
    EXPECT_EQ(w.status(), c.status) << c.op << " " << c.id << ": " << w.body();
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.op << " " << c.id;
  }

  // The table above already tried to delete this grant as b; the 204 here shows that the refused
  // attempt left it in place.
  auto deleted = f.Call("DeletePermission", id);
  EXPECT_EQ(deleted.status(), 204);
  EXPECT_EQ(deleted.body(), "");
  // Deleting is not silently repeatable: once the row is gone, the same call answers 404.
  auto again = f.Call("DeletePermission", id);
  EXPECT_EQ(again.status(), 404);
  EXPECT_EQ(Json::parse(again.body())["error"], "permission not found");
  EXPECT_EQ(Json::parse(f.Call("ListPermissions", "ws_a").body()).size(), 1u);
}

TEST(PermissionHandlerTest, CheckAnswersTheStoredDecision) {
  PermissionFixture f;
  AddSecondWorkspace(f);
  auto path = Json::parse(f.Call("CreatePermission", "ws_a",
                                 R"({"tool_kind":"edit","scope_type":"path",)"
                                 R"("scope_value":"src/secret.txt","decision":"deny"})")
                              .body());
  // Made after the path denial, so picking the newest match would answer allow for src/secret.txt.
  // The denial has to win on some other ground; the answers report specificity 100 for the exact
  // path and 10 for the global grant.
  auto global = Json::parse(
      f.Call("CreatePermission", "ws_a", R"({"tool_kind":"edit","decision":"allow"})").body());
  // This route takes no id from the path; the workspace travels in the body, hence the empty
  // second argument.
  auto check = [&](const Json& body, const std::string& who = "a") {
    return f.Call("CheckPermission", "", body.dump(), who);
  };
  auto deny = check({{"workspace_id", "ws_a"}, {"tool_kind", "edit"}, {"path", "src/secret.txt"}});
  ASSERT_EQ(deny.status(), 200) << deny.body();
  // The raw text is compared, since parsing would lose the field order and the trailing newline.
  EXPECT_EQ(deny.body(), R"({"decision":"deny","matched_id":")" + path["id"].get<std::string>() +
                             R"(","scope_level":"workspace","specificity":100,)"
                             R"("reason":"workspace-scoped permission"})"
                             "\n");
  // src/other.txt does not match the path grant, so the decision falls to the global one.
  auto allow = Json::parse(
      check({{"workspace_id", "ws_a"}, {"tool_kind", "edit"}, {"path", "src/other.txt"}}).body());
  EXPECT_EQ(allow["matched_id"], global["id"]);
  EXPECT_EQ(allow["specificity"], 10);
  // A chat id of blanks checks no chat and is passed on unchanged.
  auto blank_chat = Json::parse(
      check({{"workspace_id", "ws_a"}, {"chat_id", "  "}, {"tool_kind", "edit"}}).body());
  EXPECT_EQ(blank_chat["decision"], "allow");
  // No grant names the kind "read". The answer is then "ask", and the matched_id, scope_level and
  // specificity fields are left out.
  auto ask = check({{"workspace_id", "ws_a"}, {"tool_kind", "read"}, {"path", "x"}});
  EXPECT_EQ(ask.body(), R"({"decision":"ask","reason":"no stored permission found"})"
                        "\n");

  // The last three rows tell apart an unknown chat (404), a chat of the caller's other workspace
  // (400) and a chat the caller may not see (403).
  struct Case {
    std::string body, who;
    int status;
    std::string error;
  } cases[] = {
      {"{", "a", 400, "invalid request body"},
      {R"({"workspace_id":1})", "a", 400, "invalid request body"},
      {R"({"tool_kind":"edit"})", "a", 400, "workspace_id is required"},
      {R"({"workspace_id":"ws_a"})", "a", 400, "tool_kind is required"},
      {R"({"workspace_id":"ws_a","tool_kind":"edit"})", "b", 403, "workspace access denied"},
      {R"({"workspace_id":"ws_nope","tool_kind":"edit"})", "a", 404, "workspace not found"},
      {R"({"workspace_id":"ws_a","tool_kind":"edit","chat_id":"nope"})", "a", 404,
       "chat not found"},
      {R"({"workspace_id":"ws_a","tool_kind":"edit","chat_id":"c_a2"})", "a", 400,
       "chat does not belong to workspace"},
      {R"({"workspace_id":"ws_a","tool_kind":"edit","chat_id":"cb"})", "a", 403,
       "workspace access denied"},
  };
  for (const auto& c : cases) {
    auto w = f.Call("CheckPermission", "", c.body, c.who);
    EXPECT_EQ(w.status(), c.status) << c.body << ": " << w.body();
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.body;
  }
}

TEST(PermissionHandlerTest, PendingListShowsDurableRowsWhateverTheirState) {
  // Declared before the fixture, so it is already capturing while the fixture is built and is
  // destroyed after it.
  log::testing::ScopedCapture capture;
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  // A failed ASSERT inside a lambda leaves the lambda, not the test, so later checks still run
  // after a row could not be stored; the size check on the list then stops the test.
  auto put = [&](const std::string& id, const std::string& options, const std::string& expires) {
    persistence::RuntimePendingPermission p = PermissionFixture::DurableRow(id, options);
    p.tool_call_id = "call";
    p.tool_title = "Edit";
    p.expires_at = expires;
    ASSERT_TRUE(f.pending->UpsertPending(f.f.ctx, p).has_value());
  };
  put("perm_1", R"([{"id":"o1","label":"Allow","kind":"allow_once"}])", "2020-01-01T00:00:00Z");
  put("perm_2", "[]", "2999-01-01T00:00:00Z");
  put("perm_3", "[]", "2999-01-01T00:00:00Z");
  // The text is broken in the table after a normal store, so what is tested is decoding at listing
  // time, not how UpsertPending treats bad input.
  f.f.Exec("UPDATE runtime_pending_permissions SET options = 'not json' WHERE id = 'perm_3'");

  auto w = f.Call("ListWorkspacePendingPermissions", "ws_a");
  ASSERT_EQ(w.status(), 200) << w.body();
  Json list = Json::parse(w.body());
  // Fatal on purpose: the checks below index up to list[2], and indexing past the end of a
  // non-const array would append nulls instead of failing.
  ASSERT_EQ(list.size(), 3u);
  // Expired but pending is still listed; no input is {}; a broken options
  // text lists the row without options instead of failing the answer.
  EXPECT_EQ(list[0]["permission_id"], "perm_1");
  EXPECT_EQ(list[0]["session_id"], "sess");
  EXPECT_EQ(list[0]["tool_call_id"], "call");
  EXPECT_EQ(list[0]["tool_input"], Json::object());
  EXPECT_EQ(list[0]["options"],
            Json::parse(R"([{"id":"o1","label":"Allow","kind":"allow_once"}])"));
  EXPECT_EQ(list[2]["options"], Json::array());
  EXPECT_TRUE(w.body().find(R"("options":[],"tool_input":{}})") != std::string::npos) << w.body();
  // The answer shows perm_3 with an empty options list, just like perm_2 whose options really are
  // empty. The log record is what tells the two apart.
  bool warned = false;
  for (const auto& r : capture.handler->Records()) {
    warned = warned || r.message.find("options do not decode") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  // A live request of the workspace without a row is listed from the registry.
  f.f.Exec("INSERT INTO chats (id, session_id, name, created_at) VALUES ('c3', 's_a', 'c', ?)",
           {PermissionFixture::kT});
  // c3 has no running turn, so this request gets no durable row and can reach the list through the
  // registry alone.
  auto& agent = f.Ask("c3", "read", "Read x");
  list = Json::parse(f.Call("ListWorkspacePendingPermissions", "ws_a").body());
  // Three durable rows plus the live request, which is appended after them at index 3.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["permission_id"], agent.id);
  EXPECT_EQ(list[3]["tool_kind"], "read");
  EXPECT_EQ(list[3]["tool_input"], Json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(list[3]["options"].size(), 3u);
  EXPECT_EQ(list[3]["options"][0],
            Json::parse(R"({"id":"o1","label":"Allow once","kind":"allow_once"})"));

  // b may read ws_b, so this is an allowed call with an empty result: none of the four requests of
  // ws_a leak into it.
  EXPECT_EQ(f.Call("ListWorkspacePendingPermissions", "ws_b", "", "b").body(), "[]\n");
  struct Case {
    std::string id, who;
    int status;
    std::string error;
  } cases[] = {
      {"", "a", 400, "workspace id is required"},
      {"ws_a", "b", 403, "workspace access denied"},
      {"ws_nope", "a", 404, "workspace not found"},
  };
  for (const auto& c : cases) {
    auto r = f.Call("ListWorkspacePendingPermissions", c.id, "", c.who);
    EXPECT_EQ(r.status(), c.status) << c.id;
    EXPECT_EQ(Json::parse(r.body())["error"], c.error) << c.id;
  }
}

// Builds the handler with just a store and an authorizer. Its routes must still be callable and
// answer 503 where a dependency is absent, instead of crashing on a null pointer.
TEST(PermissionHandlerTest, WithoutTheAgentPipeline) {
  testing::StoreFixture sf;
  sf.AddAccount("a");
  sf.AddWorkspace("ws_a", "A", PermissionFixture::kT, "acct_a");
  sf.AddMember("ws_a", "acct_a", "user_a");
  // The fixture keeps ownership of the store, so the deleter does nothing. sf is declared before
  // the handler and therefore outlives it.
  std::shared_ptr<api::Store> store{sf.store.get(), [](auto*) {}};
  // Members not named here stay empty, among them manager, checker, acp_permissions and
  // runtime_permissions.
  auto h = NewPermissionHandler({.store = store, .authorizer = NewWorkspaceAuthorizer(store)});
  auto handlers = h->Handlers();
  auto call = [&](const std::string& op, const std::string& id, const std::string& body) {
    http::Request r;
    r.body = body;
    r.context = testing::As("a");
    r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    handlers.at(op)(w, r);
    return w;
  };
  // The caller is a member of ws_a, so the refusal comes from the absent pipeline and not from
  // access.
  auto pending = call("ListWorkspacePendingPermissions", "ws_a", "");
  EXPECT_EQ(pending.status(), 503);
  EXPECT_EQ(Json::parse(pending.body())["error"], "ACP permission handling not configured");
  // No request perm_1 exists, yet the answer is 503 and not 404: the configuration check comes
  // before the lookup.
  auto respond = call("RespondToPermission", "perm_1", R"({"selected_option_id":"o1"})");
  EXPECT_EQ(respond.status(), 503);
  // The body and the caller are both valid, so nothing earlier refuses the call. The message is
  // the command layer's own, reporting that it was given no grant port.
  auto create = call("CreatePermission", "ws_a", R"({"tool_kind":"read","decision":"allow"})");
  EXPECT_EQ(create.status(), 503);
  EXPECT_EQ(Json::parse(create.body())["error"], "permission commands: grant port unavailable");
}

}  // namespace
}  // namespace velmora::api
