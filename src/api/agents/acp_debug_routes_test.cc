// The debug and process routes through the real HTTP layer: a loopback
// server, the SQLite store, the real relay and workspace hub.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/agents/acp_handler.h"
#include "api/agents/acp_runner_debug_relay.h"
#include "api/events/workspace_event_hub.h"
#include "api/serving/request_identity_testing.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/testing.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using Json = nlohmann::json;

// Equals 2023-11-14T22:13:20Z. The helpers add seconds to it, so an offset of 5 shows up as
// 1700000005000 in messages and as 22:13:25Z in process summaries.
const base::TimePoint kT0 = base::FromUnixMilli(1'700'000'000'000);

// The runner "local" and the workspace "ws" are fixed: the workspace matches the one SetUp
// creates, and the runner is the name later passed to ClearRunnerDebug. The session id is left
// unset and therefore prints as "".
rp::ACPProcessState State(std::string chat, std::string process, bool active, bool debug,
                          int start_s) {
  rp::ACPProcessState s;
  s.runner_id = "local";
  s.workspace_id = "ws";
  s.chat_id = std::move(chat);
  s.process_id = std::move(process);
  s.provider_name = "agent";
  s.state = active ? "running" : "stopped";
  s.started_at = rp::WireTime(kT0 + std::chrono::seconds(start_s));
  s.active = active;
  s.debug_enabled = debug;
  return s;
}

// Sets no runner or workspace, so tests that read messages by workspace publish the chat's State
// first.
rp::ACPDebugEvent Debug(std::string chat, std::string id, std::string process, std::string data,
                        int at_s) {
  rp::ACPDebugEvent e;
  e.id = std::move(id);
  e.chat_id = std::move(chat);
  e.process_id = std::move(process);
  e.direction = "in";
  e.data = std::move(data);
  e.timestamp = rp::WireTime(kT0 + std::chrono::seconds(at_s));
  return e;
}

// The request's own context (so a client leaving ends it) signed in as
// account "acct_<tag>".
base::Context As(const base::Context& ctx, const std::string& tag) {
  // Tag "a" matches the account and member that SetUp adds to the workspace. Tag "b" has an
  // account but no membership, which is what the refusal rows rely on.
  return WithRequestIdentity(ctx, std::make_shared<const RequestIdentity>(
                                      RequestIdentity{.account_id = "acct_" + tag,
                                                      .user_id = "user_" + tag,
                                                      .auth_mode = "server_session",
                                                      .server_installation_id = "srv_1"}));
}

// The decoded body of a chunked response read so far (a truncated last
// chunk is taken as far as it goes).
std::string Body(const std::string& response) {
  size_t pos = response.find("\r\n\r\n");
  // The marker makes a missing response head visible in the failed comparison instead of looking
  // like an empty body.
  if (pos == std::string::npos) return "<no head>";
  pos += 4;
  if (response.find("Transfer-Encoding: chunked") == std::string::npos) return response.substr(pos);
  std::string out;
  while (pos < response.size()) {
    size_t eol = response.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // Chunk sizes are hexadecimal, so a size line of 1a announces 26 bytes.
    size_t n = std::stoul(response.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    // substr stops at the end of the string, which is how a chunk cut off in mid-read still
    // contributes what has arrived.
    out += response.substr(eol + 2, n);
    // Steps over the line break after the size, the data, and the line break after the data. For
    // "5\r\nhello\r\n" starting at 0, eol is 1, the data starts at 3 and the next size line at 10.
    // After a truncated chunk this lands past the end and the loop stops.
    pos = eol + 2 + n + 2;
  }
  return out;
}

// Runs a fresh server, store, relay and hub for each test. Tests change state by publishing
// straight to the relay or hub and then observe the result over HTTP. Requests are signed in as
// account "a" unless they send the X-As-B header.
class ACPHandlerDebugRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws", "acct_a", "user_a");
    f.AddSession("s1", "ws", "", "chat", "2025-03-01T09:00:00Z");
    // Chat ids are assigned by the store, so the tests keep them in chat_ and other_ and build the
    // expected text from them.
    auto chat = f.store->CreateChat(f.ctx, {.session_id = "s1", .title = "Notes"});
    ASSERT_TRUE(chat) << chat.error().message();
    chat_ = chat->id;
    auto other = f.store->CreateChat(f.ctx, {.session_id = "s1", .title = "Second"});
    ASSERT_TRUE(other);
    other_ = other->id;

    // Shares the relay and hub with the fixture, so whatever a test publishes is seen by the
    // routes.
    handler = std::make_shared<const ACPHandler>(
        ACPHandlerDeps{.store = store,
                       .runner_debug_relay = relay,
                       .workspace_events = hub,
                       .authorizer = NewWorkspaceAuthorizer(store)});
    auto h = ACPHandler::Handlers(handler);
    router = std::make_unique<http::Router>();
    // Pairs each path with the name under which Handlers exposes it; at() throws on a name that is
    // not there, so a renamed handler fails in SetUp.
    for (const auto& [route, name] : std::vector<std::pair<std::string, std::string>>{
             {"GET /api/chats/{id}/acp/debug", "GetDebugMessages"},
             {"GET /api/chats/{id}/acp/stream", "StreamDebugMessages"},
             {"GET /api/workspaces/{id}/acp/processes", "ListWorkspaceProcesses"},
             {"GET /api/workspaces/{id}/acp/debug", "GetWorkspaceDebugSnapshot"},
             {"GET /api/workspaces/{id}/acp/debug/stream", "StreamWorkspaceDebugMessages"}}) {
      ASSERT_TRUE(router->Handle(route, h.at(name))) << route;
    }
    // Port 0 lets the system pick a free port, which Get and Open then ask the server for.
    auto s = http::Server::Listen("127.0.0.1", 0, {});
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    http::Handler inner = router->AsHandler();
    // The identity is attached before routing, on top of the request's context, so authorization
    // sees it and a leaving client still ends the stream.
    server->Serve([inner](http::ResponseWriter& w, http::Request& r) {
      r.context = As(r.context, r.headers.Has("X-As-B") ? "b" : "a");
      inner(w, r);
    });
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no server yet.
    if (server) (void)server->Close();
  }

  // Suits answers that end by themselves, since it asks the server to close the connection. Extra
  // headers must each bring their own line break.
  std::string Get(const std::string& path, const std::string& headers = "") {
    return base::testing::Exchange(server->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                                       headers + "Connection: close\r\n\r\n");
  }
  // Opens a stream and reads until `until` appears; the socket stays open.
  std::string Open(const std::string& path, const std::string& until, int* fd) {
    return base::testing::Exchange(server->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                   until, "127.0.0.1", fd);
  }
  // A failed assertion in here returns from this helper alone: the test is marked as failed but
  // its body carries on.
  void Pub(const rp::ACPProcessState& s) {
    ASSERT_TRUE(relay->PublishRunnerProcessState(f.ctx, s));
  }
  void Pub(const rp::ACPDebugEvent& e) { ASSERT_TRUE(relay->PublishRunnerDebug(f.ctx, e)); }

  // Members are built in this order: store points into f, and relay is given store, so f has to
  // stay first. Destruction runs the other way round, with the server going before the objects it
  // serves.
  testing::StoreFixture f;
  // The empty deleter makes this a non-owning handle; the fixture f keeps ownership of the store.
  std::shared_ptr<Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<ACPRunnerDebugRelay> relay = NewACPRunnerDebugRelay(store, 0);
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub();
  std::shared_ptr<const ACPHandler> handler;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::string chat_, other_;
};

TEST_F(ACPHandlerDebugRoutesTest, ChatDebugJSONFollowsTheRelay) {
  // Before any process state is published the route answers 200 with capture reported as off.
  EXPECT_EQ(Body(Get("/api/chats/" + chat_ + "/acp/debug")), R"({"enabled":false,"messages":[]})"
                                                             "\n");
  Pub(State(chat_, "p1", true, true, 1));
  Pub(Debug(chat_, "m1", "p1", "a", 2));
  Pub(Debug(chat_, "m2", "p1", "b", 3));
  const std::string m2 =
      R"({"id":"m2","timestamp":1700000003000,"direction":"in","process_id":"p1","data":"b"})";
  struct Row {
    std::string query, want;
  };
  // The rows cover a position at the end of the log, one in the middle, and an id the log does not
  // hold, which brings back everything.
  const std::vector<Row> rows = {
      {"?since=m2", R"({"enabled":true,"messages":[]})"},
      {"?since=m1", R"({"enabled":true,"messages":[)" + m2 + "]}"},
      {"?since=gone", R"({"enabled":true,"messages":[{"id":"m1","timestamp":1700000002000,)"
                      R"("direction":"in","process_id":"p1","data":"a"},)" +
                          m2 + "]}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto got = Get("/api/chats/" + chat_ + "/acp/debug" + r.query);
    EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(Body(got), r.want + "\n");
  }
  // Stopped: the log stays readable and the stream still opens.
  Pub(State(chat_, "p1", false, false, 1));
  EXPECT_EQ(Json::parse(Body(Get("/api/chats/" + chat_ + "/acp/debug?since=m1"))),
            Json::parse(R"({"enabled":false,"messages":[)" + m2 + "]}"));
  int fd = -1;
  // With the process stopped, the stream gets past the 404 check because of the retained messages
  // alone, and it replays them.
  auto open = Open("/api/chats/" + chat_ + "/acp/stream", "event: acp_debug", &fd);
  ::close(fd);
  EXPECT_NE(open.find("200 OK"), std::string::npos) << open;
}

TEST_F(ACPHandlerDebugRoutesTest, RefusalsAnswerBeforeAnyStream) {
  // Gives the second chat a running process with capture off and leaves the first without one, so
  // the same stream path yields 403 for one and 404 for the other.
  Pub(State(other_, "p2", true, false, 1));
  struct Row {
    std::string path, headers;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"/api/chats/" + chat_ + "/acp/stream", "", 404, "no runner ACP process for this chat\n"},
      {"/api/chats/" + other_ + "/acp/stream", "", 403, "debug capture is disabled\n"},
      {"/api/chats/" + other_ + "/acp/debug", "", 200, R"({"enabled":false,"messages":[]})"},
      {"/api/chats/" + chat_ + "/acp/debug", "X-As-B: 1\r\n", 403, "workspace access denied"},
      {"/api/chats/nope/acp/stream", "", 404, "chat not found"},
      {"/api/workspaces/ws/acp/debug/stream", "X-As-B: 1\r\n", 403, "workspace access denied"},
      {"/api/workspaces/missing/acp/debug", "", 404, "workspace not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + r.headers);
    auto got = Get(r.path, r.headers);
    EXPECT_NE(got.find("HTTP/1.1 " + std::to_string(r.status)), std::string::npos) << got;
    // Looks for a part of the body, so rows may leave out the trailing line break or the JSON
    // around an error text.
    EXPECT_NE(Body(got).find(r.body), std::string::npos) << got;
  }
  // Missing ids never reach the store.
  for (const char* name : {"GetDebugMessages", "StreamDebugMessages"}) {
    // The call bypasses the router and passes no path values, so the handler sees an empty id.
    auto w = testing::CallRoute(ACPHandler::Handlers(handler), name, testing::As("a"), {});
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "missing chat id\n");
  }
  auto w = testing::CallRoute(ACPHandler::Handlers(handler), "ListWorkspaceProcesses",
                              testing::As("a"), {});
  EXPECT_EQ(w.body(), "missing workspace id\n");
}

TEST_F(ACPHandlerDebugRoutesTest, ChatStreamByteForByte) {
  Pub(State(chat_, "p1", true, true, 1));
  Pub(Debug(chat_, "m1", "p1", R"({"jsonrpc":"2.0"})", 2));
  int fd = -1;
  // Stops at the event name of the replayed message; its data line may still be unread and is then
  // picked up by the ReadUntil below.
  auto head = Open("/api/chats/" + chat_ + "/acp/stream", "event: acp_debug", &fd);
  ASSERT_GE(fd, 0);
  for (const char* h :
       {"Content-Type: text/event-stream", "Cache-Control: no-cache", "X-Accel-Buffering: no"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h;
  }
  // Live: another chat's message is skipped, broken UTF-8 is U+FFFD.
  Pub(Debug(other_, "x", "p9", "other", 3));
  // The space after \xff matters in the source as well: a hex digit there would be taken as part
  // of the escape.
  Pub(Debug(chat_, "m2", "p1", "bad \xff end", 4));
  // Waits for the tail of m2. The other chat's message was published earlier, so had it been let
  // through it would stand before m2 and break the exact comparison.
  head += base::testing::ReadUntil(fd, "end\"}\n\n");
  ::close(fd);
  EXPECT_EQ(Body(head),
            "event: connected\ndata: {\"chat_id\":\"" + chat_ +
                "\"}\n\n"
                "event: acp_debug\ndata: {\"id\":\"m1\",\"timestamp\":1700000002000,"
                "\"direction\":\"in\",\"process_id\":\"p1\",\"data\":\"{\\\"jsonrpc\\\":"
                "\\\"2.0\\\"}\"}\n\n"
                "event: acp_debug\ndata: {\"id\":\"m2\",\"timestamp\":1700000004000,"
                "\"direction\":\"in\",\"process_id\":\"p1\",\"data\":\"bad \\ufffd end\"}\n\n");
}

TEST_F(ACPHandlerDebugRoutesTest, WorkspaceReadsAndStreamByteForByte) {
  EXPECT_EQ(Body(Get("/api/workspaces/ws/acp/processes")), "{\"processes\":[]}\n");
  Pub(State(chat_, "p1", true, true, 1));
  Pub(State(other_, "p2", true, true, 2));
  Pub(Debug(other_, "b", "p2", "y", 5));
  Pub(Debug(chat_, "a", "p1", "x", 5));

  // The last activity of 22:13:25 comes from the message at offset 5, not from the start at offset
  // 1, and that one message gives the count of 1.
  const std::string p1 =
      R"({"runner_id":"local","workspace_id":"ws","chat_id":")" + chat_ +
      R"(","chat_title":"Notes","process_id":"p1","provider_name":"agent","session_id":"",)"
      R"("state":"running","started_at":"2023-11-14T22:13:21Z","last_activity_at":)"
      R"("2023-11-14T22:13:25Z","debug_enabled":true,"message_count":1})";
  const std::string p2 =
      R"({"runner_id":"local","workspace_id":"ws","chat_id":")" + other_ +
      R"(","chat_title":"Second","process_id":"p2","provider_name":"agent","session_id":"",)"
      R"("state":"running","started_at":"2023-11-14T22:13:22Z","last_activity_at":)"
      R"("2023-11-14T22:13:25Z","debug_enabled":true,"message_count":1})";
  // Equal activity: the later start first.
  EXPECT_EQ(Body(Get("/api/workspaces/ws/acp/processes")),
            R"({"processes":[)" + p2 + "," + p1 + "]}\n");
  auto msg = [](const std::string& chat, const std::string& title, const std::string& id,
                const std::string& process, const std::string& data) {
    return R"({"workspace_id":"ws","chat_id":")" + chat + R"(","chat_title":")" + title +
           R"(","id":")" + id + R"(","timestamp":1700000005000,"direction":"in","process_id":")" +
           process + R"(","data":")" + data + "\"}";
  };
  // Both messages carry the same timestamp, so the chat id decides their order before the message
  // id does. The ids are assigned at run time, hence the expected order is worked out here.
  const bool chat_first = chat_ < other_;
  const std::string ma = msg(chat_, "Notes", "a", "p1", "x");
  const std::string mb = msg(other_, "Second", "b", "p2", "y");
  const std::string messages = chat_first ? ma + "," + mb : mb + "," + ma;
  EXPECT_EQ(Body(Get("/api/workspaces/ws/acp/debug")), R"({"workspace_id":"ws","processes":[)" +
                                                           p2 + "," + p1 + R"(],"messages":[)" +
                                                           messages + "]}\n");

  int fd = -1;
  // Waits for whichever message comes last in the snapshot, so both process entries and the first
  // message have been read by then.
  auto got = Open("/api/workspaces/ws/acp/debug/stream",
                  chat_first ? "\"id\":\"b\"" : "\"id\":\"a\"", &fd);
  ASSERT_GE(fd, 0);
  EXPECT_NE(got.find("X-Accel-Buffering: no"), std::string::npos);
  // Builds a frame as the workspace stream writes it, with the type as first key. Dropping the
  // opening brace of obj lets the two join: {"workspace_id":"ws"} becomes
  // {"type":"connected","workspace_id":"ws"}.
  auto typed = [](const std::string& type, const std::string& obj) {
    return "event: " + type + "\ndata: {\"type\":\"" + type + "\"," + obj.substr(1) + "\n\n";
  };
  auto proc = [&](const std::string& chat, const std::string& title, const std::string& summary) {
    return typed("acp_process_state", R"({"workspace_id":"ws","chat_id":")" + chat +
                                          R"(","chat_title":")" + title +
                                          R"(","active":true,"process":)" + summary + "}");
  };
  // Processes come in list order, the later start first, followed by the messages in their own
  // order.
  std::string want = typed("connected", R"({"workspace_id":"ws"})") + proc(other_, "Second", p2) +
                     proc(chat_, "Notes", p1) +
                     (chat_first ? typed("acp_debug", ma) + typed("acp_debug", mb)
                                 : typed("acp_debug", mb) + typed("acp_debug", ma));

  // Live: a hub session-state change of a chat without a process, then the
  // runner going away.
  ASSERT_TRUE(
      hub->PublishChatEvent("ws", "c-none", "acp_session_state", nlohmann::ordered_json::object()));
  // No chat with this id is stored, so the event has no chat_title; with no process record either,
  // it reports active as false.
  got += base::testing::ReadUntil(fd, "\"c-none\",\"active\":false}\n\n");
  want += typed("acp_process_state", R"({"workspace_id":"ws","chat_id":"c-none","active":false})");
  // Clearing the runner stops both processes, so one inactive event per chat is expected. Their
  // order is left open, which is why they are searched for instead of compared in sequence.
  ASSERT_TRUE(relay->ClearRunnerDebug(f.ctx, "local"));
  auto both_gone = [&] {
    return got.find("Notes\",\"active\":false}") != std::string::npos &&
           got.find("Second\",\"active\":false}") != std::string::npos;
  };
  // The limit of 8 reads keeps a missing event from looping for ever; the checks below then report
  // it.
  for (int reads = 0; reads < 8 && !both_gone(); ++reads) {
    got += base::testing::ReadUntil(fd, "\n\n");
  }
  ::close(fd);
  const std::string body = Body(got);
  // Checked first so that a short body fails with its full text printed.
  ASSERT_GE(body.size(), want.size()) << body;
  EXPECT_EQ(body.substr(0, want.size()), want);
  const std::string rest = body.substr(want.size());
  // The stopped events still carry the titles, now taken from the store, but no process object.
  for (const auto& [chat, title] : {std::pair{chat_, "Notes"}, std::pair{other_, "Second"}}) {
    EXPECT_NE(rest.find(typed("acp_process_state", R"({"workspace_id":"ws","chat_id":")" + chat +
                                                       R"(","chat_title":")" + title +
                                                       R"(","active":false})")),
              std::string::npos)
        << rest;
  }
}

TEST_F(ACPHandlerDebugRoutesTest, WorkspaceStreamEndsWhenTheHubDropsIt) {
  // A buffer of 4 makes the hub give up on a slow subscriber quickly.
  auto small = NewWorkspaceEventHub({.subscriber_buffer_size = 4});
  auto h = std::make_shared<const ACPHandler>(
      ACPHandlerDeps{.store = store, .runner_debug_relay = relay, .workspace_events = small});
  http::Handler stream = ACPHandler::Handlers(h).at("StreamWorkspaceDebugMessages");
  auto s = http::Server::Listen("127.0.0.1", 0, {});
  ASSERT_TRUE(s);
  std::unique_ptr<http::Server> srv = std::move(*s);
  srv->Serve([stream](http::ResponseWriter& w, http::Request& r) {
    r.context = As(r.context, "a");
    // There is no router in front of this handler, so the workspace id has to be set by hand;
    // without it the answer would be a 400.
    r.SetPathValue("id", "ws");
    stream(w, r);
  });
  // The stream attaches to the hub before it writes connected, so once this event is seen the
  // burst below meets a live subscriber.
  int fd = -1;
  (void)base::testing::Exchange(srv->port(), "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
                                "event: connected", "127.0.0.1", &fd);
  ASSERT_GE(fd, 0);
  // A burst the stream's hub queue cannot hold.
  for (int i = 0; i < 5000; ++i) {
    (void)small->PublishChatEvent("ws", "c" + std::to_string(i), "acp_session_state",
                                  nlohmann::ordered_json::object());
  }
  // A chunked response ends with a chunk of size 0. Seeing it shows that the handler returned by
  // itself while the client was still connected.
  auto rest = base::testing::ReadUntil(fd, "\r\n0\r\n\r\n");
  ::close(fd);
  EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream did not end";
  (void)srv->Close();
}

}  // namespace
}  // namespace velmora::api
