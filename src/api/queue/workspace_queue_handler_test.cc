/*
 * Drives the queue's HTTP routes in process against a fixture store and a real queue manager, and
 * checks the status and JSON body of each answer. Every request goes through one helper that fills
 * in path ids, body, idempotency header and caller identity, then invokes the route by name. The
 * first two tests build their own harness, so queue items never carry over between them. The last
 * test skips routing and feeds errors straight to the function that turns them into answers.
 */
#include "api/queue/workspace_queue_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

// The tag has to match what the harness seeds: "a" gives acct_a and user_a, the member of both
// workspaces, while "b" gives an identity whose account exists but which belongs to neither.
base::Context As(const std::string& tag) {
  return WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
}

// ws_1 with a chat (user a a member), ws_2 with another chat; a queue that
// does not dispatch, over the store's chat resolver.
struct Harness {
  // Declared first because the members below are initialized from it in order; it is also
  // destroyed last, after everything that points into its store.
  testing::StoreFixture f;
  // The fixture keeps ownership of the store, so the deleter does nothing; a normal shared_ptr
  // would free it a second time.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  // With dispatch off no item ever starts running, which keeps statuses and the counts in the
  // clear calls predictable.
  std::shared_ptr<WorkspaceQueueManager> queue = NewWorkspaceQueueManager(
      {.resolve_chat_workspace = ResolveQueueChatWorkspace(store), .auto_dispatch = false});
  // The handler pointer is a temporary that goes away after this line, so the routes themselves
  // must hold whatever they need from it.
  std::map<std::string, http::Handler> routes = NewWorkspaceQueueHandler(store, queue)->Handlers();
  std::string chat, other_chat;

  Harness() {
    f.AddAccount("a");
    f.AddAccount("b");
    for (const std::string ws : {"ws_1", "ws_2"}) {
      f.AddWorkspace(ws, "W", "2025-03-01T09:00:00Z", "acct_a");
      f.AddMember(ws, "acct_a", "user_a");
      f.AddProject("wsp_" + ws, ws, f.MakeDir("repo_" + ws));
      f.AddSession("sess_" + ws, ws, "wsp_" + ws, "default", "2025-03-01T09:00:00Z");
    }
    chat = store->CreateChat(f.ctx, CreateChatRequest{.session_id = "sess_ws_1"})->id;
    other_chat = store->CreateChat(f.ctx, CreateChatRequest{.session_id = "sess_ws_2"})->id;
  }
  // An empty item or key_header leaves that part of the request unset, whereas a single space is
  // still set; that is how a blank item id reaches the handler.
  http::RecordingResponseWriter Call(const std::string& op, const std::string& ws,
                                     const std::string& body = "", const std::string& item = "",
                                     const std::string& key_header = "",
                                     const std::string& who = "a") {
    http::Request r;
    r.body = body;
    r.context = As(who);
    r.SetPathValue("id", ws);
    if (!item.empty()) r.SetPathValue("itemId", item);
    if (!key_header.empty()) r.headers.Set("Idempotency-Key", key_header);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
};

// Parsing with exceptions off yields a discarded value for a body that is not JSON, so the raw
// body is returned and shows up in the failed expectation.
std::string errorOf(const http::RecordingResponseWriter& w) {
  auto j = Json::parse(w.body(), nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
}

TEST(WorkspaceQueueHandlerTest, CreateRefusals) {
  Harness h;
  struct Case {
    std::string name;
    std::string ws;
    std::string body;
    std::string who;
    int status;
    std::string error;
  };
  // The last two rows send "{}", which has neither prompt nor chat, yet expect workspace errors:
  // the workspace check has to come before the item's fields are validated.
  const Case cases[] = {
      {"empty body", "ws_1", "", "a", 400, "invalid request body"},
      {"malformed", "ws_1", "{", "a", 400, "invalid request body"},
      {"wrong member type", "ws_1", R"({"chat_id":1})", "a", 400, "invalid request body"},
      {"blank prompt", "ws_1", Json{{"chat_id", h.chat}, {"prompt", "  "}}.dump(), "a", 400,
       "prompt is required"},
      {"no chat", "ws_1", R"({"prompt":"p"})", "a", 400, "chat_id is required"},
      {"bad kind", "ws_1", Json{{"chat_id", h.chat}, {"prompt", "p"}, {"kind", "x"}}.dump(), "a",
       400, "queue item kind is invalid"},
      {"agent run with space", "ws_1",
       Json{{"chat_id", h.chat}, {"prompt", "p"}, {"agent_run_id", " r"}}.dump(), "a", 400,
       "queue item agent_run_id is invalid"},
      {"chat of another workspace", "ws_1", Json{{"chat_id", h.other_chat}, {"prompt", "p"}}.dump(),
       "a", 409, "chat does not belong to workspace"},
      {"unknown chat", "ws_1", R"({"chat_id":"chat_nope","prompt":"p"})", "a", 404,
       "chat not found"},
      {"prompt over 1 MiB", "ws_1",
       Json{{"chat_id", h.chat}, {"prompt", std::string(kMaxQueuePromptBytes + 1, 'p')}}.dump(),
       "a", 400, "prompt exceeds 1048576 bytes"},
      {"no workspace id", " ", "{}", "a", 400, "workspace id is required"},
      {"unknown workspace", "ws_nope", "{}", "a", 404, "workspace not found"},
      {"not a member", "ws_1", "{}", "b", 403, "workspace access denied"},
  };
  for (const Case& c : cases) {
    auto w = h.Call("CreateItem", c.ws, c.body, "", "", c.who);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(errorOf(w), c.error) << c.name;
  }
  // A refusal must not leave a partly created item behind.
  EXPECT_EQ(h.queue->List("ws_1").size(), 0u);
}

TEST(WorkspaceQueueHandlerTest, ItemsListSendNowRetryDeleteAndClear) {
  Harness h;
  auto list = h.Call("ListItems", "ws_1");
  EXPECT_EQ(list.status(), 200);
  EXPECT_EQ(Json::parse(list.body()), Json::array());
  const std::string body = Json{{"chat_id", h.chat}, {"prompt", " hello "}}.dump();
  auto made = h.Call("CreateItem", "ws_1", body, "", "key-1");
  ASSERT_EQ(made.status(), 201) << made.body();
  Json item = Json::parse(made.body());
  EXPECT_EQ(item["kind"], "message");
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["prompt"], "hello");
  EXPECT_FALSE(item.contains("progress"));
  // The same header key answers the same item; a body key wins over it.
  auto again = h.Call("CreateItem", "ws_1", body, "", "key-1");
  EXPECT_EQ(again.status(), 201);
  EXPECT_EQ(Json::parse(again.body())["id"], item["id"]);
  Json keyed = Json::parse(body);
  keyed["idempotency_key"] = "key-2";
  // Header key-1 already belongs to the first item, so a new id here shows that key-2 from the
  // body was used.
  auto second = h.Call("CreateItem", "ws_1", keyed.dump(), "", "key-1");
  EXPECT_NE(Json::parse(second.body())["id"], item["id"]);
  EXPECT_EQ(Json::parse(h.Call("ListItems", "ws_1").body()).size(), 2u);

  const std::string id = item["id"];
  // An absent body, an empty object and white space all count as no options; repeating the call on
  // a pending item still succeeds.
  for (const std::string& b : {std::string(), std::string("{}"), std::string(" ")}) {
    EXPECT_EQ(h.Call("SendNow", "ws_1", b, id).status(), 200) << b;
  }
  auto bad = h.Call("SendNow", "ws_1", "{", id);
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(errorOf(bad), "invalid request body");
  EXPECT_EQ(h.Call("Retry", "ws_1", "", id).status(), 200);
  auto blank = h.Call("Retry", "ws_1", "", " ");
  EXPECT_EQ(blank.status(), 400);
  EXPECT_EQ(errorOf(blank), "item id is required");
  auto unknown = h.Call("DeleteItem", "ws_1", "", "queue_nope");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(errorOf(unknown), "queue item not found");
  auto deleted = h.Call("DeleteItem", "ws_1", "", id);
  EXPECT_EQ(deleted.status(), 204);
  EXPECT_TRUE(deleted.body().empty());
  // The remaining item is still pending, so there is nothing completed to remove.
  auto cleared = h.Call("ClearCompleted", "ws_1");
  EXPECT_EQ(Json::parse(cleared.body()), Json::parse(R"({"removed":0})"));
  // Two items were created and one was deleted, which leaves one for this call.
  auto all = h.Call("ClearAll", "ws_1");
  EXPECT_EQ(Json::parse(all.body()), Json::parse(R"({"removed":1})"));
}

TEST(WorkspaceQueueHandlerTest, QueueErrorAnswers) {
  struct Case {
    base::Error err;
    int status;
    std::string message;
  };
  // The wrapped error must answer with the plain message, without the added "x". A resolver
  // failure becomes 404 only when ErrNotFound is among its causes; otherwise it stays a 500 that
  // carries its full text.
  const Case cases[] = {
      {ErrQueuePromptRequired, 400, "prompt is required"},
      {base::Wrap(ErrQueueItemRunning, "x"), 409, "queue item is currently running"},
      {ErrQueueItemNotFound, 404, "queue item not found"},
      {base::Error::WithCause("queue workspace resolver failed: not found",
                              base::Error::Join({ErrQueueResolverFailed, ErrNotFound})),
       404, "chat not found"},
      {base::Error::WithCause("queue workspace resolver failed: disk I/O error",
                              ErrQueueResolverFailed),
       500, "queue workspace resolver failed: disk I/O error"},
      {ErrQueueRuntimeNotConfigured, 500, "queue runtime is not configured"},
  };
  for (const Case& c : cases) {
    http::RecordingResponseWriter w;
    writeQueueError(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.message;
    EXPECT_EQ(errorOf(w), c.message);
  }
}

}  // namespace
}  // namespace velmora::api
