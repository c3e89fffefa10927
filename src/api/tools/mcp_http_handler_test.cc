// The MCP endpoint over a real loopback server and a real SQLite store: the
// JSON-RPC table, both transports, title and mount events, the pairing with
// an active turn, and the questions agents ask through the answer route.
#include "api/tools/mcp_http_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/tools/tool_requests.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "base/wait_limit.h"
#include "mcp/chat_context.h"

namespace velmora::api {
namespace {

using J = nlohmann::json;
// One creation time serves all the rows that SetUp inserts, so nothing in these tests may depend
// on which chat or session is newer.
constexpr const char* kT = "2025-03-01T09:00:00Z";

using testing::As;

// The schema admits any JSON object, so one definition fits all three test tools whatever
// arguments a test sends.
llm::Tool def(const std::string& name) {
  return llm::Tool{
      .name = name, .description = "test tool " + name, .input_schema = {R"({"type":"object"})"}};
}

// Requests travel the real path: client_, the loopback server_, router_, a wrapper that sets the
// caller, then handler_ or tools_. What the server side did comes back through sub_, seen_chat_
// and turn_results_, so a test can check effects as well as answers.
class MCPEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Account "b" is a full member of its own workspace, so when it is refused on chat c1 the
    // cause is the chat's ownership and not a missing account.
    f_.AddAccount("a");
    f_.AddAccount("b");
    f_.AddWorkspace("ws_a", "A", kT, "acct_a");
    f_.AddMember("ws_a", "acct_a", "user_a");
    f_.AddWorkspace("ws_b", "B", kT, "acct_b");
    f_.AddMember("ws_b", "acct_b", "user_b");
    f_.AddSession("s_a", "ws_a", "", "default", kT);
    f_.AddSession("s_b", "ws_b", "", "default", kT);
    // The numbered parameter ?1 is used three times, so one bound value fills the three rows. c1
    // and c2 share session s_a and with it workspace ws_a; cb lies in ws_b.
    f_.Exec(
        "INSERT INTO chats (id, session_id, name, created_at) VALUES "
        "('c1', 's_a', 'c', ?1), ('c2', 's_a', 'c', ?1), ('cb', 's_b', 'c', ?1)",
        {kT});
    // Attached before any request is made, so events() can later read what a test caused. It
    // follows ws_a, the workspace of both c1 and c2, and so sees events of either chat.
    sub_ = *hub_->AttachLatest("ws_a");

    // Returns its arguments unchanged as text and as structured content, which lets a test compare
    // both forms. It also notes the chat found in its context, proof that the path's chat id
    // reached the tool.
    ASSERT_TRUE(registry_->Register(
        def("echo"), "other",
        [this](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
          seen_chat_ = mcp::ChatIDFromContext(ctx).value_or("");
          return mcp::NewStructuredTextResult(std::string(args), args);
        }));
    // Fails through the Result and not through a ToolResult marked as an error. The answer table
    // expects the caller to see this as a normal result with "isError":true, not as a JSON-RPC
    // error.
    ASSERT_TRUE(registry_->Register(
        def("boom"), "other",
        [](const base::Context&, std::string_view) -> base::Result<mcp::ToolResult> {
          return base::Fail(base::Error::New("boom failed"));
        }));
    // Ignores its arguments and publishes nothing, so any title_update event a test sees was
    // published outside the tool's own body.
    ASSERT_TRUE(registry_->Register(
        def("set_thread_title"), "other",
        [](const base::Context&, std::string_view) -> base::Result<mcp::ToolResult> {
          return mcp::NewTextResult("titled");
        }));
    // The question tool parks its requests in requests_, the same registry that tools_ gets below.
    // Sharing it is what lets POST /api/tools/response answer a question asked through the MCP
    // endpoint.
    ASSERT_TRUE(registerAskUserQuestionTool(registry_.get(), store_, requests_, hub_));

    // The base path is given with a trailing "/" to exercise the trimming: the stream test expects
    // endpoint paths starting ".../velmora-tools/c1/messages/", with single slashes.
    handler_ = NewMCPHTTPHandler(
        registry_, {.server_name = "velmora-tools",
                    .base_path = "/api/internal/mcp/velmora-tools/",
                    .source_type = "builtin_velmora",
                    .store = store_,
                    .workspace_events = hub_,
                    .authorizer = NewWorkspaceAuthorizer(store_),
                    .active_turn =
                        [this](const std::string& chat) {
                          // Reads active_turn_ at call time, so a test can start a turn after
                          // SetUp by assigning it. For chats other than c1 it gives "", which
                          // means no running turn.
                          return chat == "c1" ? active_turn_ : std::string();
                        },
                    .write_turn_tool_result =
                        [this](const std::string& turn, const std::string& call,
                               const std::string& text, bool is_error, bool durable) {
                          // Flattens a write into one string of turn, call, text, outcome and
                          // durability, such as "turn_1 call_10 boom failed error durable", so a
                          // test compares whole writes at once.
                          std::lock_guard l(mu_);
                          turn_results_.push_back(turn + " " + call + " " + text + " " +
                                                  (is_error ? "error" : "ok") + " " +
                                                  (durable ? "durable" : "live"));
                          return base::Ok();
                        },
                    .tool_results = bridge_});
    auto handlers = handler_->Handlers();
    // The guard in front resolves the caller; here a header names it:
    // account "a" unless told otherwise, nobody for "none".
    const auto as_caller = [](http::Handler h) {
      // Captures the handler by value, because the returned closure lives on in router_ after this
      // call has returned.
      return [h](http::ResponseWriter& w, http::Request& r) {
        const std::string who = r.headers.Get("X-Test-Caller");
        // On the request's own context, which ends when the client goes.
        if (who != "none") {
          // A header of "b" becomes acct_b and user_b, and an absent one becomes acct_a and
          // user_a. With "none" this block is skipped and the request carries no identity at all.
          const std::string tag = who.empty() ? "a" : who;
          r.context = WithRequestIdentity(r.context,
                                          std::make_shared<const RequestIdentity>(
                                              RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
        }
        h(w, r);
      };
    };
    const std::string base = "/api/internal/mcp/velmora-tools";
    ASSERT_TRUE(
        router_.Handle("POST " + base + "/{chatId}", as_caller(handlers["ServeSpecTools"])));
    // GET is routed to the POST handler on purpose: a GET then reaches the handler, and the test
    // sees its own 405 with "Allow: POST" and a JSON body.
    ASSERT_TRUE(router_.Handle("GET " + base + "/{chatId}", as_caller(handlers["ServeSpecTools"])));
    ASSERT_TRUE(
        router_.Handle("GET " + base + "/{chatId}/sse", as_caller(handlers["ServeSpecToolsSSE"])));
    ASSERT_TRUE(router_.Handle("POST " + base + "/{chatId}/messages/{sessionId}",
                               as_caller(handlers["ServeSpecToolsSSEMessage"])));
    tools_ = NewToolsHandler(store_, requests_, NewWorkspaceAuthorizer(store_), hub_);
    // The tests name the caller in a header; the real route table resolves it.
    ASSERT_TRUE(
        router_.Handle("POST /api/tools/response",
                       [h = tools_->ResponseHandler()](http::ResponseWriter& w, http::Request& r) {
                         const std::string who = r.headers.Get("X-Test-Caller");
                         // Unlike as_caller, an absent header leaves this request without an
                         // identity. The same empty caller argument to post() therefore means
                         // account "a" on the MCP routes and nobody here.
                         if (!who.empty()) r.context = As(who);
                         h(w, r);
                       }));
    // Port 0 makes the system pick a free port, so test runs side by side do not collide. post()
    // and openStream() ask server_ for the number it got.
    auto server = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(router_.AsHandler());
  }

  void TearDown() override {
    // A question asked without a time limit would wait for an answer that never comes. Cancelling
    // c1's requests first releases such a call before the server goes down.
    requests_->Cleanup("c1");
    server_.reset();
  }

  // Keeps the exact bytes in raw beside the parsed body, since the answer table compares whole
  // answers, including member order and escapes that parsing would hide.
  struct Answer {
    int status = 0;
    std::string raw;
    J body;
    std::string allow;
    std::string content_type;
  };

  // An empty caller sends no X-Test-Caller header, and it is then up to the route's wrapper what
  // that means.
  Answer post(const std::string& path, const std::string& body, const std::string& method = "POST",
              const std::string& caller = "") {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(server_->port()) + path,
                            .body = body};
    req.headers.Set("Content-Type", "application/json");
    if (!caller.empty()) req.headers.Set("X-Test-Caller", caller);
    auto got = client_.Fetch(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(got) << got.error().message();
    // A request that got no response yields status 0, which matches no status a test expects, so
    // the test goes on and fails in its own checks too.
    if (!got) return {};
    // The body is parsed with exceptions off: an empty 202 body gives a discarded JSON value
    // instead of throwing.
    return Answer{.status = got->status,
                  .raw = got->body,
                  .body = J::parse(got->body, nullptr, false),
                  .allow = got->headers.Get("Allow"),
                  .content_type = got->headers.Get("Content-Type")};
  }
  // The chat goes into the path as written, so a caller can pass an escaped segment such as "%20".
  Answer rpc(const std::string& body, const std::string& chat = "c1") {
    return post("/api/internal/mcp/velmora-tools/" + chat, body);
  }

  // Takes what is queued now without waiting, and removes it. A second call therefore gives just
  // the events since the first; code that needs an event published by another thread must poll,
  // keeping what it finds.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto ev = sub_->events->TryReceive()) out.push_back((*ev)->type + " " + (*ev)->data);
    return out;
  }

  // Opens an event stream; gives the socket and the endpoint path it sent.
  std::pair<int, std::string> openStream(const std::string& chat) {
    // Exchange stops at the first blank line after a frame, which ends the endpoint frame, and
    // hands back the open socket through fd. The caller owns that socket and has to close it.
    int fd = -1;
    std::string got = base::testing::Exchange(
        server_->port(),
        "GET /api/internal/mcp/velmora-tools/" + chat + "/sse HTTP/1.1\r\nHost: x\r\n\r\n", "\n\n",
        "127.0.0.1", &fd);
    // The path starts after the six characters of "data: " and runs to the end of that line.
    // Without such a line the path is "", but the socket is still returned.
    const auto at = got.find("data: ");
    if (at == std::string::npos) return {fd, ""};
    const auto end = got.find('\n', at);
    return {fd, got.substr(at + 6, end - at - 6)};
  }
  // Reads from the stream until `until` appears.
  static std::string readUntil(int fd, const std::string& until, std::string got = {}) {
    // Blocks until the text shows up or the peer closes. On a close or an error it returns what
    // came so far, so callers must still check for the text; on success the result may run past
    // it.
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  testing::StoreFixture f_;
  // f_ owns the store, hence the deleter that does nothing. f_ is declared first and so destroyed
  // last, which keeps this pointer valid for the members that hold it.
  std::shared_ptr<api::Store> store_{f_.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceEventHub> hub_ = NewWorkspaceEventHub();
  std::shared_ptr<WorkspaceEventSubscription> sub_;
  std::shared_ptr<mcp::ToolRegistry> registry_ = mcp::NewToolRegistry();
  std::shared_ptr<ToolRequestRegistry> requests_ = NewToolRequestRegistry();
  std::shared_ptr<MCPToolResultBridge> bridge_ = newMCPToolResultBridge(log::Default());
  std::shared_ptr<MCPHTTPHandler> handler_;
  std::shared_ptr<ToolsHandler> tools_;
  std::string active_turn_;
  // Stays "" until the echo tool runs, which the refusal test uses to show that no tool was
  // reached.
  std::string seen_chat_;
  std::mutex mu_;
  std::vector<std::string> turn_results_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
};

// HTTP 400 is for bodies that cannot be read as a request. An unknown method, bad params or a
// missing tool answers 200 with an error object, and a tool that fails answers 200 with a result.
// A message without an id gets 202 and no body, even when the tool it calls fails.
TEST_F(MCPEndpointTest, AnswersTheJSONRPCTable) {
  // Some rows hold less obvious rules. "jsonrpc":"1.0" is accepted, and the protocol version
  // answered is the server's own whatever the client asked for. The name " boom " is trimmed
  // before lookup. The 20000 nested brackets are balanced, so it is their depth that is refused.
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole answer; "" for an empty body
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       200,
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"velmora-tools","version":"dev"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})", 202, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse request: batch requests are not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"pi)", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse request: invalid JSON"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse request: method must be a string"}})"},
      // An id is a string, a number or null; anything else is malformed.
      {R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse request: id must be a string, a number or null"}})"},
      {R"({"jsonrpc":"2.0","id":[[[]]],"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse request: id must be a string, a number or null"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-2.5,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":-2.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(20000, '[') +
           std::string(20000, ']') + "}",
       400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse request: invalid JSON"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method \"resources/list\" not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":[1]})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid tools/call params: params must be a JSON object"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})", 200,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":" boom "}})", 200,
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"boom failed"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"b":"<x>"}}})",
       200,
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"b\":\"\u003cx\u003e\"}"}],"structuredContent":{"b":"\u003cx\u003e"}}})"},
  };
  for (const Case& c : cases) {
    Answer a = rpc(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // A JSON answer ends in one newline, while an answer without a body is truly empty, so the
    // newline is added just for rows that want text.
    EXPECT_EQ(a.raw, c.want.empty() ? "" : c.want + "\n") << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.content_type, "application/json") << c.body;
    }
  }
  // The echo row is the one that sets this; its chat came from the URL path, as the request body
  // names none.
  EXPECT_EQ(seen_chat_, "c1");
}

TEST_F(MCPEndpointTest, RefusesOtherMethodsAndBlankChats) {
  Answer get = post("/api/internal/mcp/velmora-tools/c1", "", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.allow, "POST");
  EXPECT_EQ(get.body["error"], "method not allowed");
  // "%20" decodes to a single space, which counts as blank. The refusal is a JSON-RPC error under
  // status 200, unlike the plain 405 for a wrong method above.
  Answer blank = rpc(R"({"id":1,"method":"ping"})", "%20");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body["error"]["code"], -32602);
  EXPECT_EQ(blank.body["error"]["message"], "chatId is required");
}

TEST_F(MCPEndpointTest, ToolsListPublishesTheMountPairAndListsEveryTool) {
  Answer a = rpc(R"({"id":1,"method":"tools/list"})");
  ASSERT_EQ(a.status, 200);
  std::set<std::string> names;
  for (const J& t : a.body["result"]["tools"]) names.insert(t["name"]);
  EXPECT_EQ(names,
            (std::set<std::string>{"boom", "echo", "set_thread_title", "velmora_AskUserQuestion"}));
  // events() does not wait, so this also requires that both events are published before the
  // tools/list answer is sent. The started event counts 0 tools, as the list is not yet known; the
  // completed one counts the 4 names above.
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"(chat_event {"event_type":"velmora_tools_mcp_mount_started","chat_id":"c1","mcp_method":"tools/list","mcp_mount_source_type":"builtin_velmora","mcp_tool_count":0,"mcp_mount_result":"started","mcp_mount_error_code":null})");
  EXPECT_EQ(
      got[1],
      R"(chat_event {"event_type":"velmora_tools_mcp_mount_completed","chat_id":"c1","mcp_method":"tools/list","mcp_mount_source_type":"builtin_velmora","mcp_tool_count":4,"mcp_mount_result":"completed","mcp_mount_error_code":null})");
}

TEST_F(MCPEndpointTest, ATitleCallPublishesForTheNamedThreadOrThePathsChat) {
  (void)rpc(
      R"({"id":1,"method":"tools/call","params":{"name":"set_thread_title","arguments":{"title":" New  name ","threadId":"c2"}}})");
  (void)rpc(
      R"({"id":2,"method":"tools/call","params":{"name":"set_thread_title","arguments":{"title":"Own"}}})");
  // An input that does not parse publishes nothing.
  (void)rpc(
      R"({"id":3,"method":"tools/call","params":{"name":"set_thread_title","arguments":{"title":" "}}})");
  // Three calls give two events, because the title " " is blank. The first title shows the
  // clean-up: " New  name " loses its outer spaces and its double space becomes one. Threads c2
  // and c1 are both in ws_a, so one subscription sees both.
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"(title_update {"title":"New name","source":"set_chat_title","provider_type":"acp","tool_name":"set_thread_title"})");
  EXPECT_EQ(
      got[1],
      R"(title_update {"title":"Own","source":"set_chat_title","provider_type":"acp","tool_name":"set_thread_title"})");
}

// The endpoint's own check fails closed: no caller, or another account's
// caller, runs nothing on any of its routes.
TEST_F(MCPEndpointTest, RequestsWithoutAnAllowedCallerRunNothing) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  // "none" has no identity, while "b" has one that belongs to another workspace. Both must get the
  // same status and text, on the POST endpoint and on the stream.
  struct Case {
    std::string method, path, caller;
  } cases[] = {
      {"POST", "/api/internal/mcp/velmora-tools/c1", "none"},
      {"GET", "/api/internal/mcp/velmora-tools/c1/sse", "none"},
      {"POST", "/api/internal/mcp/velmora-tools/c1", "b"},
      {"GET", "/api/internal/mcp/velmora-tools/c1/sse", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.caller);
    Answer a = post(c.path, c.method == "POST" ? call : "", c.method, c.caller);
    EXPECT_EQ(a.status, 403) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), "workspace access denied");
  }
  // The refusal has to come before a session is opened; otherwise a denied caller could take up
  // the chat's limited stream slots.
  EXPECT_EQ(handler_->SSESessionCount(), 0u);
  EXPECT_EQ(seen_chat_, "") << "the tool never ran";
}

TEST_F(MCPEndpointTest, AResultReachesTheActiveTurnOnceItsCallIsSeen) {
  active_turn_ = "turn_1";
  (void)rpc(R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":2}}})");
  (void)rpc(R"({"id":2,"method":"tools/call","params":{"name":"boom","arguments":{}}})");
  // An MCP request does not carry the turn's tool call id, so both results are held until the turn
  // reports a matching call.
  EXPECT_TRUE(turn_results_.empty());
  bridge_->ObserveTurnEvent(
      "turn_1", "tool_call",
      R"({"tool_call_id":"call_9","input":{"server":"velmora-tools","tool":"echo","arguments":{"a":2,"b":1}}})");
  bridge_->ObserveTurnEvent(
      "turn_1", "tool_call",
      R"({"tool_call_id":"call_10","input":{"server":"velmora-tools","tool":"boom","arguments":{}}})");
  // Pairing goes by server, tool and arguments, with member order ignored: a call seen as
  // {"a":2,"b":1} takes the result of {"b":1,"a":2}. The text written is the tool's own, in the
  // order the caller sent.
  EXPECT_EQ(turn_results_, (std::vector<std::string>{R"(turn_1 call_9 {"b":1,"a":2} ok durable)",
                                                     "turn_1 call_10 boom failed error durable"}));
  // A chat without a running turn offers nothing.
  (void)rpc(R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})", "c2");
  // c2's call left no entry behind, so turn_1 is still the one turn the bridge knows.
  EXPECT_EQ(bridge_->TurnCount(), 1u);
}

TEST_F(MCPEndpointTest, TheEventStreamCarriesEachAnswerAsOneMessageFrame) {
  auto [fd, endpoint] = openStream("c1");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(endpoint.starts_with("/api/internal/mcp/velmora-tools/c1/messages/")) << endpoint;
  const std::string session = endpoint.substr(endpoint.rfind('/') + 1);
  // The session id is 32 lowercase hex digits. It is the last path segment, so it must not hold
  // characters that need escaping.
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);

  // On this transport 202 just says the message was taken; the ping's answer travels on the
  // stream.
  EXPECT_EQ(post(endpoint, R"({"jsonrpc":"2.0","id":7,"method":"ping"})").status, 202);
  EXPECT_EQ(post(endpoint, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status,
            202);
  // A body that cannot be read also gets 202 here, with the parse error sent as a frame, where the
  // POST endpoint would answer 400. It is posted last, so its text marks the end of what the test
  // has to read.
  EXPECT_EQ(post(endpoint, "[1]").status, 202);
  std::string got = readUntil(fd, "parse request");
  EXPECT_NE(got.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,"
                     "\"message\":\"parse request: batch requests are not supported\"}}\n\n"),
            std::string::npos)
      << got;

  // Another chat's path, an unknown session, a wrong method.
  const std::string other = "/api/internal/mcp/velmora-tools/c2/messages/" + session;
  // The session exists but was opened for c1, and the session id alone is not enough. The answer
  // is the same 404 as for an unknown session.
  Answer wrong_chat = post(other, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(wrong_chat.status, 404);
  EXPECT_EQ(wrong_chat.body["error"], "MCP SSE session not found");
  EXPECT_EQ(post("/api/internal/mcp/velmora-tools/c1/messages/feed", "{}").status, 404);

  // Once the stream has ended its messages path is gone.
  ::close(fd);
  // The server notices the closed socket some time after the close, so the count is polled rather
  // than checked once.
  ASSERT_TRUE(base::testing::Eventually([&] { return handler_->SSESessionCount() == 0; }));
  EXPECT_EQ(post(endpoint, R"({"id":1,"method":"ping"})").status, 404);
}

TEST_F(MCPEndpointTest, AChatKeepsAtMostSixteenStreamsEndingTheOldest) {
  std::vector<std::pair<int, std::string>> streams;
  // openStream returns after the endpoint frame, so the streams are opened strictly one after
  // another and the first is surely the oldest. Opening 17 against a limit of 16 ends exactly that
  // one.
  for (size_t i = 0; i < kMCPSSESessionsPerChat + 1; ++i) streams.push_back(openStream("c1"));
  EXPECT_EQ(handler_->SSESessionCount(), kMCPSSESessionsPerChat);
  EXPECT_EQ(post(streams.front().second, R"({"id":1,"method":"ping"})").status, 404);
  EXPECT_EQ(post(streams.back().second, R"({"id":1,"method":"ping"})").status, 202);
  // The oldest stream was ended by the server.
  std::string rest = readUntil(streams.front().first, "0\r\n\r\n");
  // readUntil also returns when the connection closes, so the final chunk, "0\r\n\r\n", has to be
  // looked for here. It ends a chunked HTTP/1.1 body, which shows the server finished the response
  // rather than dropping it.
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos);
  for (auto& [fd, path] : streams) ::close(fd);
}

// A writer whose writes after the first wait for the test, like a client
// that stops reading.
class StalledWriter : public http::RecordingResponseWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::unique_lock l(mu);
    // The first write passes because the test needs the endpoint frame it carries. Later ones
    // wait, and the wait gives up mu, so the test can take the lock to read the body or to set
    // released.
    if (++writes > 1) cv.wait(l, [&] { return released; });
    return http::RecordingResponseWriter::Write(data);
  }
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;
  bool released = false;
};

TEST_F(MCPEndpointTest, AFullSessionQueueAnswers503InsteadOfLosingTheReply) {
  StalledWriter w;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  http::Request stream;
  stream.method = "GET";
  // Called past the router, so the caller is set here as the guard would.
  stream.context = WithRequestIdentity(ctx, std::make_shared<const RequestIdentity>(RequestIdentity{
                                                .account_id = "acct_a",
                                                .user_id = "user_a",
                                                .auth_mode = "server_session",
                                                .server_installation_id = "srv_1"}));
  stream.SetPathValue("chatId", "c1");
  // The call lasts as long as the stream, so it needs a thread of its own. w and stream are used
  // by that thread and must outlive it, which the join below ensures.
  std::thread reader([&] { handler_->ServeSpecToolsSSE(w, stream); });
  ASSERT_TRUE(base::testing::Eventually([&] { return handler_->SSESessionCount() == 1; }));
  std::string endpoint;
  // An open session does not mean that its first frame has been written, so the body is polled
  // separately, under the writer's lock.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(w.mu);
    endpoint = w.body();
    return endpoint.find("\n\n") != std::string::npos;
  }));
  // Cuts out the text between "data: " and the blank line. For "data: /m\n\n" the mark is at 0 and
  // the end at 8, so the path starts at 6 and has 8 - 0 - 6 = 2 characters.
  const std::string path = endpoint.substr(endpoint.find("data: ") + 6,
                                           endpoint.find("\n\n") - endpoint.find("data: ") - 6);
  // One answer is taken by the stalled stream, 32 wait in the queue.
  for (size_t i = 0; i < kMCPSSEQueueSize + 1; ++i) {
    // These are 33 posts. Should the stream be slow to take its one answer, the last post waits
    // for room instead of failing, so the count does not depend on timing.
    ASSERT_EQ(post(path, R"({"id":1,"method":"ping"})").status, 202) << i;
  }
  // Nothing drains the queue now, so this post is held for the whole of kMCPSSEQueueWait, five
  // seconds, before it is refused.
  Answer full = post(path, R"({"id":2,"method":"ping"})");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body["error"], "MCP SSE session queue full");
  {
    // Set under the mutex the writer waits with, so the change cannot fall between its check and
    // its sleep and be missed.
    std::lock_guard l(w.mu);
    w.released = true;
  }
  w.cv.notify_all();
  // Cancelling ends the stream, but a thread stuck in Write would not notice it. The writer has to
  // be released as well before the join can return.
  cancel();
  reader.join();
  EXPECT_EQ(handler_->SSESessionCount(), 0u);
}

TEST_F(MCPEndpointTest, AQuestionWaitsForTheAnswerRouteAndReturnsTheAnswer) {
  Answer call;
  // The call does not return until the question is answered, so it runs beside the test. It writes
  // to call, which may be read only after the join.
  std::thread agent([&] {
    call = rpc(
        R"({"id":1,"method":"tools/call","params":{"name":"velmora_AskUserQuestion","arguments":)"
        R"({"questions":[{"id":"db","header":"Storage","question":"Which database?",)"
        R"("options":[{"id":"pg","label":"Postgres"},{"label":"SQLite","description":"file"}]}]}}})");
  });
  std::string request_id;
  ASSERT_TRUE(base::testing::Eventually([&] {
    for (const std::string& ev : events()) {
      if (!ev.starts_with("tool_request ")) continue;
      // "tool_request " is 13 characters long, so the rest is the JSON. Its closing space also
      // keeps "tool_request_resolved" events out of the match above.
      J data = J::parse(ev.substr(13));
      EXPECT_EQ(data["tool_type"], "velmora_AskUserQuestion");
      EXPECT_EQ(data["title"], "Which database?");
      EXPECT_EQ(data["message"], "Storage");
      // The second option was sent without an id and gets one from its position counted from 1,
      // hence "option_2".
      EXPECT_EQ(data["options"][1]["id"], "option_2");
      EXPECT_EQ(data["timeout_seconds"], 0);
      request_id = data["request_id"];
    }
    return !request_id.empty();
  }));
  EXPECT_TRUE(request_id.starts_with("req_"));
  const std::string body = R"({"request_id":")" + request_id + R"(","selected_option":"option_2"})";
  // Someone who may not use the chat gets nothing and learns nothing.
  Answer stranger = post("/api/tools/response", body, "POST", "b");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body["error"], "tool request not found");
  // Here the empty caller means no identity, and it too gets 404. Neither refused attempt uses up
  // the question, as account "a" can still answer it next.
  EXPECT_EQ(post("/api/tools/response", body, "POST", "").status, 404);
  Answer ok = post("/api/tools/response", body, "POST", "a");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.raw, "{\"acknowledged\":true}\n");
  agent.join();
  EXPECT_EQ(
      call.body["result"]["structuredContent"],
      J::parse(
          R"({"answers":{"db":{"option_id":"option_2","label":"SQLite","description":"file"}}})"));
  EXPECT_FALSE(call.body["result"].contains("isError"));
  // Answered once: a second answer finds nothing.
  Answer again = post("/api/tools/response", body, "POST", "a");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "tool request not found");
  // The resolved event lets other clients drop the question. It is looked for at the end of what
  // has queued up since the last poll.
  EXPECT_EQ(events().back(), R"(tool_request_resolved {"request_id":")" + request_id + R"("})");
  EXPECT_EQ(requests_->Size(), 0u);
}

TEST_F(MCPEndpointTest, TheAnswerRouteRefusesMalformedBodies) {
  // Text that is not JSON and an id of the wrong type share one message; an empty id and an absent
  // one share the other.
  const std::pair<std::string, std::string> cases[] = {
      {"nope", "invalid request body"},
      {R"({"request_id":5})", "invalid request body"},
      {R"({"request_id":""})", "request_id is required"},
      {R"({"selected_option":"x"})", "request_id is required"},
  };
  for (const auto& [body, error] : cases) {
    Answer a = post("/api/tools/response", body, "POST", "a");
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body["error"], error) << body;
  }
  // A well-formed id that matches no waiting request is a 404, not a 400.
  EXPECT_EQ(post("/api/tools/response", R"({"request_id":"req_x"})", "POST", "a").status, 404);
}

// Calls askUserQuestionOnce directly, since these tests have to choose the time limit and the
// context themselves.
class AskOnceTest : public MCPEndpointTest {
 protected:
  velmoratools::AskUserQuestion question{
      .id = "q", .question = "Go?", .options = {{.id = "y", .label = "Yes"}}};

  // Asks on a thread; gives the request id once it is parked.
  std::string ask(std::thread& t, base::Result<AskUserQuestionAnswer>& out,
                  std::chrono::seconds timeout, const base::Context& ctx) {
    // timeout and ctx are copied because they end with this call, while the thread runs on. out
    // refers to the caller's variable, so the caller must join t before reading it or letting it
    // go.
    t = std::thread([&, timeout, ctx] {
      out = askUserQuestionOnce(ctx, "ws_a", "c1", question, timeout, *requests_, *hub_);
    });
    std::string id;
    EXPECT_TRUE(base::testing::Eventually([&] {
      for (const std::string& ev : events()) {
        if (ev.starts_with("tool_request ")) id = J::parse(ev.substr(13))["request_id"];
      }
      return !id.empty();
    }));
    return id;
  }
};

TEST_F(AskOnceTest, ATimeOutFailsTheQuestionAndResolvesIt) {
  std::thread t;
  base::Result<AskUserQuestionAnswer> got = AskUserQuestionAnswer{};
  const std::string id = ask(t, got, std::chrono::seconds(1), base::Context::Background());
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "velmora_AskUserQuestion request timed out");
  // ask() already drained the tool_request event, so the resolved one is all that is left. A
  // question that times out is thus withdrawn from clients as an answered one is.
  EXPECT_EQ(events(),
            (std::vector<std::string>{R"(tool_request_resolved {"request_id":")" + id + R"("})"}));
  EXPECT_EQ(requests_->Size(), 0u);
}

// A limit past a year waits without one: in clock units it would wrap to a
// negative wait that times out at once.
TEST_F(AskOnceTest, AHugeTimeOutWaitsWithoutALimit) {
  // Ten billion seconds is 10^19 nanoseconds, more than the roughly 9.2 * 10^18 that a signed
  // 64-bit count can hold. The other two values are the largest possible and the first one past
  // the limit.
  for (std::chrono::seconds huge :
       {std::chrono::seconds(10'000'000'000), std::chrono::seconds::max(),
        base::kLongestWaitLimit + std::chrono::seconds(1)}) {
    SCOPED_TRACE(huge.count());
    std::thread t;
    base::Result<AskUserQuestionAnswer> got = AskUserQuestionAnswer{};
    (void)ask(t, got, huge, base::Context::Background());
    EXPECT_EQ(requests_->Size(), 1u) << "still waiting";
    // No answer will come, so the test ends the wait itself. The error text then tells this
    // cancellation apart from a time-out.
    requests_->Cleanup("c1");
    t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "tool request cancelled");
  }
}

TEST_F(AskOnceTest, ACleanedUpChatFailsAsCancelledAndAnEndedCallWithItsError) {
  std::thread t;
  base::Result<AskUserQuestionAnswer> got = AskUserQuestionAnswer{};
  (void)ask(t, got, std::chrono::seconds(0), base::Context::Background());
  requests_->Cleanup("c2");  // another chat's cleanup leaves it waiting
  EXPECT_EQ(requests_->Size(), 1u);
  requests_->Cleanup("c1");
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tool request cancelled");

  // t and got are used again, which is allowed because t was joined: assigning to a std::thread
  // that is still joinable ends the program.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  (void)ask(t, got, std::chrono::seconds(0), ctx);
  cancel();
  t.join();
  ASSERT_FALSE(got);
  // The caller's own cancellation comes back as the context's error, distinct from the "tool
  // request cancelled" of a cleaned-up chat.
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST_F(AskOnceTest, ACustomAnswerWinsAndABlankOneSelectsNothing) {
  // A custom answer is trimmed and beats the selected option "y". A blank one counts as absent,
  // which leaves no selection. Option ids match by exact case, so "Y" is not "y", and form_data
  // that is not an object is ignored.
  struct Case {
    std::string response;
    std::string want;  // "option_id/label/custom" or the error
  } cases[] = {
      {R"("selected_option":"y","form_data":{"custom_answer":"  my own  "})", "other/Other/my own"},
      {R"("form_data":{"custom_answer":"   "})", R"(invalid selected option "" for question "q")"},
      {R"("selected_option":"Y")", R"(invalid selected option "Y" for question "q")"},
      {R"("selected_option":"y","form_data":"text")", "y/Yes/"},
  };
  for (const Case& c : cases) {
    std::thread t;
    base::Result<AskUserQuestionAnswer> got = AskUserQuestionAnswer{};
    const std::string id = ask(t, got, std::chrono::seconds(0), base::Context::Background());
    // The route answers 200 even for a selection that is not valid: it just delivers the response,
    // and the asking side checks it and fails. The fragment in c.response is closed by the final
    // "}".
    EXPECT_EQ(post("/api/tools/response", R"({"request_id":")" + id + R"(",)" + c.response + "}",
                   "POST", "a")
                  .status,
              200);
    t.join();
    const std::string text =
        got ? got->option_id + "/" + got->label + "/" + got->custom_answer : got.error().message();
    EXPECT_EQ(text, c.want) << c.response;
  }
}

// The order of the checks decides mixed names: "rename_and_edit" is a move although it also holds
// "edit". A blank name or one of kind "other" passes the choice on to the next, and "readme" shows
// that "read" need not be a whole word.
TEST(ToolPolicyKindTest, NamesGiveTheirKindInTestOrder) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"velmora_AskUserQuestion"}, "other"}, {{"remove_tag"}, "delete"},
      {{"rename_and_edit"}, "move"},          {{"  ", "Bash"}, "execute"},
      {{"other", "web_search"}, "search"},    {{"readme"}, "read"},
  };
  for (const auto& [names, kind] : cases) {
    std::string got;
    // The names go in as a braced list, so each list length needs its own call. A row with three
    // names would leave got empty and fail.
    if (names.size() == 1) got = toolPolicyKindForName({names[0]});
    if (names.size() == 2) got = toolPolicyKindForName({names[0], names[1]});
    EXPECT_EQ(got, kind) << names[0];
  }
  auto policy = resolveFrontendToolPolicy("velmora_AskUserQuestion", "");
  ASSERT_TRUE(policy);
  // The kind of this tool is "other" in the table above, yet its policy has a definite outcome.
  EXPECT_EQ(policy->outcome, "ask");
}

}  // namespace
}  // namespace velmora::api
