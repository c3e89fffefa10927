// The agent-session, debug and process routes as the server registers them
// (the route table and its access wrappers), over the real HTTP layer, the
// real runner gateway with a scripted runner process, the real relay and
// workspace hub, on a real SQLite store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/agents/acp_handler.h"
#include "api/agents/acp_routes_testing.h"
#include "api/agents/acp_runner_debug_relay.h"
#include "api/agents/acp_session_state_publisher.h"
#include "api/events/workspace_event_hub.h"
#include "api/gateway/gateway_testing.h"
#include "api/serving/acp_session_plan_ports.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/time_text.h"
#include "execprovider/local.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

// The gateway's session-state sink over the publisher, as the composition
// root joins them.
class PublisherSink : public RunnerSessionStateSink {
 public:
  explicit PublisherSink(std::shared_ptr<ACPSessionStatePublisher> p) : p_(std::move(p)) {}
  base::Status ClearRunnerSnapshots(const base::Context& ctx, std::string_view runner_id) override {
    return p_->ClearRunnerSnapshots(ctx, runner_id);
  }
  base::Status PublishRunnerSnapshot(const base::Context& ctx,
                                     const runnerproto::ACPSessionStateSnapshot& s) override {
    return p_->PublishRunnerSnapshot(ctx, s);
  }

 private:
  std::shared_ptr<ACPSessionStatePublisher> p_;
};

using json = nlohmann::json;
using Json = nlohmann::json;
namespace gt = gateway_testing;
namespace rp = runnerproto;

const base::TimePoint kT0 = base::FromUnixMilli(1'700'000'000'000);

rp::ACPProcessState State(std::string chat, std::string process, bool active, bool debug,
                          int start_s) {
  rp::ACPProcessState s;
  s.runner_id = "local";
  s.workspace_id = "ws_a";
  s.chat_id = std::move(chat);
  s.process_id = std::move(process);
  s.provider_name = "agent";
  s.state = active ? "running" : "stopped";
  s.started_at = rp::WireTime(kT0 + std::chrono::seconds(start_s));
  s.active = active;
  s.debug_enabled = debug;
  return s;
}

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
  if (pos == std::string::npos) return "<no head>";
  pos += 4;
  if (response.find("Transfer-Encoding: chunked") == std::string::npos) return response.substr(pos);
  std::string out;
  while (pos < response.size()) {
    size_t eol = response.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(response.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += response.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// What the scripted runner answers for a chat's agent session.
json Ready(const std::string& chat, int seq, const std::string& mode = "code") {
  return {{"chat_id", chat},
          {"seq", seq},
          {"active", true},
          {"process",
           {{"process_id", "p1"},
            {"session_id", "s1"},
            {"provider_name", "claude"},
            {"state", "ready"}}},
          {"agent_info", {{"name", "Scripted"}, {"version", "1.0"}}},
          {"modes",
           {{"current_mode_id", mode},
            {"available_modes",
             {{{"id", "code"}, {"name", "Code"}}, {{"id", "plan"}, {"name", "Plan"}}}}}},
          {"commands", json::array()}};
}
json Idle(const std::string& chat) { return {{"chat_id", chat}, {"seq", 0}, {"active", false}}; }
json RunnerError(const std::string& text) {
  return {{"error", {{"code", -32000}, {"message", text}}}};
}

class ACPHandlerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    a_ = storage::testing::SeedRuntimeScope(db(), "a");
    b_ = storage::testing::SeedRuntimeScope(db(), "b");
    for (const auto* scope : {&a_, &b_}) {
      storage::testing::MustExec(db(), "UPDATE sessions SET worktree_path = ? WHERE id = ?",
                                 {project_.path(), scope->session_id});
      storage::testing::MustExec(db(), "UPDATE workspace_projects SET path = ? WHERE id = ?",
                                 {project_.path(), scope->project_id});
    }
    // A plain chat beside the agent chat: ensure must not touch the runner.
    plain_ = storage::testing::AddChat(db(), a_, "chat_plain");
    storage::testing::MustExec(
        db(), "UPDATE chats SET provider_type = 'acp', provider_name = 'claude' WHERE id = ?",
        {a_.chat_id});
    hub_ = NewWorkspaceEventHub();
    publisher_ = std::make_shared<ACPSessionStatePublisher>(store_, hub_);
    relay_ = NewACPRunnerDebugRelay(store_, 0);
    // Two titled chats of workspace ws_a for the debug and process reads.
    const base::Context ctx = testing::As("a");
    auto chat = store_->CreateChat(ctx, {.session_id = a_.session_id, .title = "Notes"});
    ASSERT_TRUE(chat) << chat.error().message();
    chat_ = chat->id;
    auto other = store_->CreateChat(ctx, {.session_id = a_.session_id, .title = "Second"});
    ASSERT_TRUE(other);
    other_ = other->id;
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(1));
    runner_.reset();
    gateway_.reset();
    if (store_) (void)store_->Close();
  }
  storage::ConnectionPool& db() { return *store_->Database().db(); }

  // The gateway, the scripted runner with `replies` and the routes behind a
  // loopback server that signs every request in as the "X-Test-As" account.
  void Start(const json& replies) {
    RunnerRegistryOptions o;
    o.session_state_sink = std::make_shared<PublisherSink>(publisher_);
    gateway_ = std::make_unique<gt::Gateway>(std::move(o));
    runner_ =
        std::make_unique<gt::FakeRunner>(gateway_->port(), "local", R"([["hello"],["wait_close"]])",
                                         std::vector<std::string>{"--replies", replies.dump()});
    ASSERT_NE(gateway_->WaitReady("local"), nullptr);
    Serve(std::make_shared<execprovider::Local>(gateway_->resolve()));
  }

  // The handler over everything the fixture holds, its routes registered
  // through the route table behind a loopback server; `exec` null: no runner.
  void Serve(std::shared_ptr<execprovider::ExecutionProvider> exec) {
    handler_ = std::make_shared<const ACPHandler>(
        ACPHandlerDeps{.store = store_,
                       .provider_events = SQLiteStorePorts(*store_).runner_provider_events,
                       .session_plan = session_plan_,
                       .chat_acp_picks = store_.get(),
                       .session_state_publisher = publisher_,
                       .runner_debug_relay = relay_,
                       .workspace_events = hub_,
                       .authorizer = NewWorkspaceAuthorizer(store_),
                       .exec_provider = std::move(exec)});
    ASSERT_TRUE(testing::RouteACPHandler(router_, handler_, store_));
    auto server = http::Server::Listen("127.0.0.1", 0, {});
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    server_->Serve(router_.AsHandler());
  }

  struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
    json JSON() const { return base::ParseJSON(body).value_or(json()); }
  };
  Reply Call(const std::string& method, const std::string& chat, const std::string& route,
             const std::string& body = "", const std::string& as = "a") {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                                   "/api/chats/" + chat + "/acp/" + route,
                            .body = body};
    if (!as.empty()) req.headers.Set("X-Test-As", as);
    auto got = http::Client().Fetch(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    return {got->status, got->headers.Get("Content-Type"), got->body};
  }
  size_t Sent(std::string_view method) { return runner_->Count("request", method); }
  // A status read, seen through by the runner: everything the runner got
  // before it has been printed by then.
  void SyncRunner() {
    (void)Call("GET", a_.chat_id, "status");
    for (auto e = runner_->Next("request"); e.is_object(); e = runner_->Next("request")) {
      if (e["method"] == "session/state/get") return;
    }
  }
  std::vector<json> StateEvents() {
    auto sub = hub_->Attach(a_.workspace_id, 0, hub_->StreamEpoch());
    std::vector<json> out;
    if (!sub) return out;
    for (const auto& e : (*sub)->replay) {
      if (e->type == kACPSessionStateEvent) out.push_back(base::ParseJSON(e->data).value());
    }
    (*sub)->Detach();
    return out;
  }

  // A raw GET signed in as "a" unless `headers` name another account.
  std::string Get(const std::string& path, const std::string& headers = "") {
    const std::string as =
        headers.find("X-Test-As:") == std::string::npos ? "X-Test-As: a\r\n" : "";
    return base::testing::Exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                                        as + headers + "Connection: close\r\n\r\n");
  }
  // Opens a stream and reads until `until` appears; the socket stays open.
  std::string Open(const std::string& path, const std::string& until, int* fd) {
    return base::testing::Exchange(server_->port(),
                                   "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Test-As: a\r\n\r\n",
                                   until, "127.0.0.1", fd);
  }
  // The workspace debug stream of ws_a, read as "a", over a hub of the
  // test's own and the fixture's relay, behind a server of its own; open
  // once connected, the socket in *fd. Null if the server did not start.
  std::unique_ptr<http::Server> OpenWorkspaceStreamOver(std::shared_ptr<WorkspaceEventHub> hub,
                                                        int* fd) {
    auto h = std::make_shared<const ACPHandler>(
        ACPHandlerDeps{.store = store_, .runner_debug_relay = relay_, .workspace_events = hub});
    http::Handler stream = ACPHandler::Handlers(h).at("StreamWorkspaceDebugMessages");
    auto s = http::Server::Listen("127.0.0.1", 0, {});
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    std::unique_ptr<http::Server> srv = std::move(*s);
    srv->Serve([stream](http::ResponseWriter& w, http::Request& r) {
      r.context = As(r.context, "a");
      r.SetPathValue("id", "ws_a");
      stream(w, r);
    });
    (void)base::testing::Exchange(srv->port(), "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
                                  "event: connected", "127.0.0.1", fd);
    return srv;
  }
  // Bursts of `burst` session-state events on `hub`, `between()` before
  // each but the first, until the hub has dropped the one stream on it. One
  // burst is not always enough: on a busy machine the stream's pump can get
  // ahead of the relay's and take a whole burst while the socket has room.
  void BurstUntilDropped(WorkspaceEventHub& hub, int burst, const std::function<void()>& between) {
    int published = 0;
    for (int round = 0; round < 1000 && hub.SubscriberCount("ws_a") > 0; ++round) {
      if (round > 0) between();
      for (int i = 0; i < burst; ++i) {
        (void)hub.PublishChatEvent("ws_a", "c" + std::to_string(published++), "acp_session_state",
                                   nlohmann::ordered_json::object());
      }
    }
    ASSERT_EQ(hub.SubscriberCount("ws_a"), 0) << "the hub never dropped the stream";
  }
  void Pub(const rp::ACPProcessState& s) {
    ASSERT_TRUE(relay_->PublishRunnerProcessState(base::Context::Background(), s));
  }
  void Pub(const rp::ACPDebugEvent& e) {
    ASSERT_TRUE(relay_->PublishRunnerDebug(base::Context::Background(), e));
  }

  storage::testing::TempDatabase tdb_;
  base::testing::TempDir project_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope a_, b_;
  std::string plain_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  std::shared_ptr<ACPSessionStatePublisher> publisher_;
  std::shared_ptr<ACPRunnerDebugRelay> relay_;
  std::string chat_, other_;  // titled "Notes" and "Second"
  std::unique_ptr<gt::Gateway> gateway_;
  std::unique_ptr<gt::FakeRunner> runner_;
  ACPSessionPlanResolver session_plan_;  // none: every chat a regular one
  std::shared_ptr<const ACPHandler> handler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ACPHandlerRoutesTest, ConnectTwiceSendsOneConnectAndAnswersTheGoldenShape) {
  Start({{"session/state/get", {Idle(a_.chat_id), Ready(a_.chat_id, 1)}},
         {"session/connect", {Ready(a_.chat_id, 1)}}});
  const char* golden =
      R"({"status":"ready","process_id":"p1","session_id":"s1",)"
      R"("modes":{"supported":true,"current_mode_id":"code","available_modes":)"
      R"([{"id":"code","name":"Code"},{"id":"plan","name":"Plan"}]},)"
      R"("models":{"supported":false,"current_model_id":null,"available_models":[]},)"
      R"("commands":{"supported":true,"commands":[]},)"
      R"("agent_info":{"name":"Scripted","version":"1.0"}})"
      "\n";
  Reply first = Call("POST", a_.chat_id, "connect", R"({"provider_name":"claude"})");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, golden);
  Reply second = Call("POST", a_.chat_id, "connect", R"({"provider_name":" claude "})");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, golden);
  auto connect = runner_->Next("request");
  while (connect.is_object() && connect["method"] != "session/connect") {
    connect = runner_->Next("request");
  }
  ASSERT_TRUE(connect.is_object());
  EXPECT_EQ(connect["params"]["chat_id"], a_.chat_id);
  EXPECT_EQ(connect["params"]["provider"], "claude");
  EXPECT_EQ(connect["params"]["working_dir"], project_.path());
  EXPECT_EQ(connect["params"]["account_id"], "acct_a");
  EXPECT_FALSE(connect["params"].contains("chat_picks"));  // the chat picked nothing
  EXPECT_EQ(Sent("session/connect"), 1u);
  // Only the real connect published.
  EXPECT_EQ(StateEvents().size(), 1u);
}

// A connect hands the runner the picks the chat keeps, so a runner that
// holds none for it (started anew) sets them on the agent; a chat that
// picked nothing sends none.
TEST_F(ACPHandlerRoutesTest, AConnectCarriesThePicksTheChatKeeps) {
  Start({{"session/connect", {Ready(a_.chat_id, 1)}}});
  ASSERT_TRUE(store_->SetChatACPPicks(
      {}, a_.chat_id,
      rp::ACPChatPicksText({.provider = "claude", .mode_id = "plan", .model_id = "m2"})));
  Reply r = Call("POST", a_.chat_id, "connect", R"({"provider_name":"claude"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto connect = runner_->Next("request");
  while (connect.is_object() && connect["method"] != "session/connect") {
    connect = runner_->Next("request");
  }
  ASSERT_TRUE(connect.is_object());
  EXPECT_EQ(connect["params"]["chat_picks"],
            json({{"provider", "claude"}, {"mode_id", "plan"}, {"model_id", "m2"}}));
}

// A workflow chat whose binding no longer holds (its instance's scope moved
// off the chat's project, the instance deactivated) is the client's to mend:
// refused with the reason, as its next turn would be, before the runner is
// asked and even while its agent runs. A plan the store failed to read is
// the server's fault.
TEST_F(ACPHandlerRoutesTest, AWorkflowChatWhoseBindingNoLongerHoldsIsRefusedEvenWhileItsAgentRuns) {
  std::optional<base::Error> plan_error;
  session_plan_ = [&](const base::Context&,
                      const Chat& chat) -> base::Result<ACPSessionPlanFields> {
    if (chat.id == a_.chat_id && plan_error) return base::Fail(*plan_error);
    return ACPSessionPlanFields{};
  };
  // The chat's agent runs: a connect would answer from its state alone.
  Start({{"session/state/get", {Ready(a_.chat_id, 1)}}});
  const std::string prefix = "workflow agent session plan resolution failed: ";
  const std::string moved =
      R"(workflow instance scope does not include session workspace project "wsp_a" )"
      "(targeted: wsp_other)";
  const std::string gone = R"(workflow instance "wfi_1" not found or deactivated)";
  struct Case {
    const char* name;
    base::Error error;
    int status;
  } cases[] = {
      {"the instance's scope moved", ACPSessionPlanRefusal(base::Error::New(moved)), 409},
      {"the instance was deactivated", ACPSessionPlanRefusal(base::Error::New(gone)), 409},
      {"the store failed", base::Error::New("database is locked"), 500},
  };
  for (const Case& c : cases) {
    plan_error = c.error;
    for (const char* route : {"connect", "ensure"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + route);
      Reply r = Call("POST", a_.chat_id, route, R"({"provider_name":"claude"})");
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.JSON().value("error", ""), prefix + c.error.message()) << r.body;
    }
  }
  plan_error.reset();
  Reply ok = Call("POST", a_.chat_id, "connect", R"({"provider_name":"claude"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON().value("status", ""), "ready") << ok.body;
  SyncRunner();
  EXPECT_EQ(Sent("session/connect"), 0u);
  EXPECT_TRUE(StateEvents().empty()) << "a refused connect published";
}

TEST_F(ACPHandlerRoutesTest, RequestErrorsAreAnsweredBeforeTheRunner) {
  Start({{"session/state/get", {RunnerError("runner lost the chat")}},
         {"session/mode/set", {RunnerError("no such mode: fly")}}});
  struct Case {
    const char* method;
    const char* route;
    std::string body;
    int status;
    std::string text;  // plain text, or the JSON "error"
  };
  const Case cases[] = {
      {"POST", "connect", "", 400, "invalid request body"},
      {"POST", "connect", "[1]", 400, "invalid request body"},
      {"POST", "connect", R"({"provider_name":7})", 400, "invalid request body"},
      {"POST", "connect", std::string(200000, '['), 400, "invalid request body"},
      {"POST", "connect", R"({"provider_name":""})", 400, "provider_name is required"},
      {"POST", "mode", R"({"mode_id":""})", 400, "mode_id is required"},
      {"POST", "model", "{}", 400, "model_id is required"},
      {"POST", "config-option", R"({"config_id":"effort","value":""})", 400, "value is required"},
      {"POST", "config-option", R"({"value":"x"})", 400, "config_id is required"},
      {"POST", "mode", "not json", 400, "invalid request body"},
      // A runner's refusal of a change is the client's problem (400 text);
      // a failed read is the runner's (503 JSON).
      {"POST", "mode", R"({"mode_id":"fly"})", 400, "no such mode: fly"},
      {"GET", "session-state", "", 503, "execution runner unavailable: "},
      {"GET", "status", "", 503, "execution runner unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.substr(0, 40));
    Reply r = Call(c.method, a_.chat_id, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A connect's faulty body is answered as JSON, like other routes' errors.
    const bool json = c.status == 503 || std::string_view(c.route) == "connect";
    EXPECT_EQ(r.content_type.starts_with("application/json"), json) << r.content_type;
    if (json) {
      EXPECT_TRUE(r.JSON().value("error", "").starts_with(c.text)) << r.body;
    } else {
      // The runner's refusal in its own words, without the calls that
      // carried it.
      EXPECT_EQ(r.body, c.text + "\n");
    }
  }
  EXPECT_TRUE(StateEvents().empty()) << "a failed change or a read published";
}

TEST_F(ACPHandlerRoutesTest, AnotherAccountsChatIsRefused) {
  Start({});
  for (const char* route : {"connect", "ensure", "stop", "mode"}) {
    SCOPED_TRACE(route);
    Reply r = Call("POST", a_.chat_id, route, R"({"provider_name":"claude","mode_id":"x"})", "b");
    // The route table's chat check answers before the handler, and says
    // no more than that.
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body, "forbidden\n");
  }
  Reply r = Call("GET", "chat_missing", "status", "", "a");
  EXPECT_EQ(r.status, 404) << r.body;
  Reply anonymous = Call("POST", a_.chat_id, "connect", R"({"provider_name":"claude"})", "");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  SyncRunner();
  EXPECT_EQ(Sent("session/connect") + Sent("session/process/stop"), 0u);
}

TEST_F(ACPHandlerRoutesTest, EnsureOfAPlainChatAnswersStoppedWithoutTheRunner) {
  Start({});
  Reply r = Call("POST", plain_, "ensure");
  EXPECT_EQ(r.status, 200) << r.body;
  json j = r.JSON();
  EXPECT_EQ(j["status"], "stopped");
  EXPECT_EQ(j["process_id"], "");
  EXPECT_EQ(j["modes"],
            base::ParseJSON(R"({"supported":false,"current_mode_id":null,"available_modes":[]})")
                .value());
  EXPECT_FALSE(j.contains("agent_info"));
  SyncRunner();
  EXPECT_EQ(Sent("session/state/get"), 1u);  // the sync read alone
  EXPECT_EQ(Sent("session/connect"), 0u);
}

TEST_F(ACPHandlerRoutesTest, ModeThenStateThenStopThenStatus) {
  json moved = Ready(a_.chat_id, 2, "plan");
  json stopped_state = Idle(a_.chat_id);
  Start({{"session/mode/set", {moved}},
         {"session/state/get", {moved, stopped_state}},
         {"session/process/stop",
          {{{"stopped", true},
            {"chat_id", a_.chat_id},
            {"provider_name", "claude"},
            {"process_id", "p1"},
            {"acp_session_id", "s1"},
            {"state", "ready"}}}}});
  // The runner reports "plan" although "code" was asked: its word wins.
  Reply mode = Call("POST", a_.chat_id, "mode", R"({"mode_id":"code"})");
  EXPECT_EQ(mode.status, 200) << mode.body;
  EXPECT_EQ(mode.body, R"({"success":true,"current_mode_id":"plan"})"
                       "\n");
  Reply state = Call("GET", a_.chat_id, "session-state");
  EXPECT_EQ(state.status, 200) << state.body;
  json sj = state.JSON();
  EXPECT_EQ(sj["modes"]["current_mode_id"], "plan");
  EXPECT_EQ(sj["chat_id"], a_.chat_id);
  EXPECT_EQ(sj["workspace_id"], a_.workspace_id);
  EXPECT_EQ(StateEvents().size(), 1u) << "the read published";

  Reply stop = Call("POST", a_.chat_id, "stop");
  EXPECT_EQ(stop.status, 204) << stop.body;
  EXPECT_EQ(stop.body, "");
  auto events = StateEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back()["active"], false);
  EXPECT_EQ(events.back()["process"]["state"], "stopped");
  // The runner's older "plan" snapshot arriving late does not undo the stop.
  ASSERT_TRUE(publisher_->PublishRunnerSnapshot(
      {}, *runnerproto::FromJSON<runnerproto::ACPSessionStateSnapshot>(moved)));
  EXPECT_EQ(publisher_->RunnerSnapshot(a_.chat_id)->active, false);
  // The local runner's disconnect clears what the routes published for it.
  ASSERT_TRUE(publisher_->ClearRunnerSnapshots({}, "local"));
  EXPECT_FALSE(publisher_->RunnerSnapshot(a_.chat_id));
  // Stop wrote the provider event.
  auto st = db().Query(
      base::Context::Background(),
      "SELECT event_type, metadata FROM chat_provider_events WHERE chat_id = '" + a_.chat_id + "'");
  ASSERT_TRUE(st);
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->Text(0), "process_stopped");
  EXPECT_EQ(st->Text(1), R"({"runner_stopped":"true","state":"stopped_by_api"})");

  Reply status = Call("GET", a_.chat_id, "status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body, R"({"active":false})"
                         "\n");
  auto stop_req = runner_->Next("request");
  while (stop_req.is_object() && stop_req["method"] != "session/process/stop") {
    stop_req = runner_->Next("request");
  }
  ASSERT_TRUE(stop_req.is_object());
  EXPECT_EQ(stop_req["params"]["reason"], "api_stop");
}

// ---- debug and process reads, no runner -------------------------------------------

TEST_F(ACPHandlerRoutesTest, ChatDebugJSONFollowsTheRelay) {
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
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
  auto open = Open("/api/chats/" + chat_ + "/acp/stream", "event: acp_debug", &fd);
  ::close(fd);
  EXPECT_NE(open.find("200 OK"), std::string::npos) << open;
}

TEST_F(ACPHandlerRoutesTest, RefusalsAnswerBeforeAnyStream) {
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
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
      // The route table's access checks answer first: another account's
      // chat or workspace is "forbidden", a missing one "not found".
      {"/api/chats/" + chat_ + "/acp/debug", "X-Test-As: b\r\n", 403, "forbidden\n"},
      {"/api/chats/nope/acp/stream", "", 404, R"({"error":"not found"})"},
      {"/api/workspaces/ws_a/acp/debug/stream", "X-Test-As: b\r\n", 403, "forbidden\n"},
      {"/api/workspaces/missing/acp/debug", "", 404, R"({"error":"not found"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + r.headers);
    auto got = Get(r.path, r.headers);
    EXPECT_NE(got.find("HTTP/1.1 " + std::to_string(r.status)), std::string::npos) << got;
    EXPECT_NE(Body(got).find(r.body), std::string::npos) << got;
  }
  // Missing ids never reach the store.
  for (const char* name : {"GetDebugMessages", "StreamDebugMessages"}) {
    auto w = testing::CallRoute(ACPHandler::Handlers(handler_), name, testing::As("a"), {});
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "missing chat id\n");
  }
  auto w = testing::CallRoute(ACPHandler::Handlers(handler_), "ListWorkspaceProcesses",
                              testing::As("a"), {});
  EXPECT_EQ(w.body(), "missing workspace id\n");
}

TEST_F(ACPHandlerRoutesTest, ChatStreamByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
  Pub(State(chat_, "p1", true, true, 1));
  Pub(Debug(chat_, "m1", "p1", R"({"jsonrpc":"2.0"})", 2));
  int fd = -1;
  auto head = Open("/api/chats/" + chat_ + "/acp/stream", "event: acp_debug", &fd);
  ASSERT_GE(fd, 0);
  for (const char* h :
       {"Content-Type: text/event-stream", "Cache-Control: no-cache", "X-Accel-Buffering: no"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h;
  }
  // Live: another chat's message is skipped, broken UTF-8 is U+FFFD.
  Pub(Debug(other_, "x", "p9", "other", 3));
  Pub(Debug(chat_, "m2", "p1", "bad \xff end", 4));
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

TEST_F(ACPHandlerRoutesTest, WorkspaceReadsAndStreamByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
  EXPECT_EQ(Body(Get("/api/workspaces/ws_a/acp/processes")), "{\"processes\":[]}\n");
  Pub(State(chat_, "p1", true, true, 1));
  Pub(State(other_, "p2", true, true, 2));
  Pub(Debug(other_, "b", "p2", "y", 5));
  Pub(Debug(chat_, "a", "p1", "x", 5));

  const std::string p1 =
      R"({"runner_id":"local","workspace_id":"ws_a","chat_id":")" + chat_ +
      R"(","chat_title":"Notes","process_id":"p1","provider_name":"agent","session_id":"",)"
      R"("state":"running","started_at":"2023-11-14T22:13:21Z","last_activity_at":)"
      R"("2023-11-14T22:13:25Z","debug_enabled":true,"message_count":1})";
  const std::string p2 =
      R"({"runner_id":"local","workspace_id":"ws_a","chat_id":")" + other_ +
      R"(","chat_title":"Second","process_id":"p2","provider_name":"agent","session_id":"",)"
      R"("state":"running","started_at":"2023-11-14T22:13:22Z","last_activity_at":)"
      R"("2023-11-14T22:13:25Z","debug_enabled":true,"message_count":1})";
  // Equal activity: the later start first.
  EXPECT_EQ(Body(Get("/api/workspaces/ws_a/acp/processes")),
            R"({"processes":[)" + p2 + "," + p1 + "]}\n");
  auto msg = [](const std::string& chat, const std::string& title, const std::string& id,
                const std::string& process, const std::string& data) {
    return R"({"workspace_id":"ws_a","chat_id":")" + chat + R"(","chat_title":")" + title +
           R"(","id":")" + id + R"(","timestamp":1700000005000,"direction":"in","process_id":")" +
           process + R"(","data":")" + data + "\"}";
  };
  const bool chat_first = chat_ < other_;
  const std::string ma = msg(chat_, "Notes", "a", "p1", "x");
  const std::string mb = msg(other_, "Second", "b", "p2", "y");
  const std::string messages = chat_first ? ma + "," + mb : mb + "," + ma;
  EXPECT_EQ(Body(Get("/api/workspaces/ws_a/acp/debug")), R"({"workspace_id":"ws_a","processes":[)" +
                                                             p2 + "," + p1 + R"(],"messages":[)" +
                                                             messages + "]}\n");

  int fd = -1;
  auto got = Open("/api/workspaces/ws_a/acp/debug/stream",
                  chat_first ? "\"id\":\"b\"" : "\"id\":\"a\"", &fd);
  ASSERT_GE(fd, 0);
  EXPECT_NE(got.find("X-Accel-Buffering: no"), std::string::npos);
  auto typed = [](const std::string& type, const std::string& obj) {
    return "event: " + type + "\ndata: {\"type\":\"" + type + "\"," + obj.substr(1) + "\n\n";
  };
  auto proc = [&](const std::string& chat, const std::string& title, const std::string& summary) {
    return typed("acp_process_state", R"({"workspace_id":"ws_a","chat_id":")" + chat +
                                          R"(","chat_title":")" + title +
                                          R"(","active":true,"process":)" + summary + "}");
  };
  std::string want = typed("connected", R"({"workspace_id":"ws_a"})") + proc(other_, "Second", p2) +
                     proc(chat_, "Notes", p1) +
                     (chat_first ? typed("acp_debug", ma) + typed("acp_debug", mb)
                                 : typed("acp_debug", mb) + typed("acp_debug", ma));

  // Live: a hub session-state change of a chat without a process, then the
  // runner going away.
  ASSERT_TRUE(hub_->PublishChatEvent("ws_a", "c-none", "acp_session_state",
                                     nlohmann::ordered_json::object()));
  got += base::testing::ReadUntil(fd, "\"c-none\",\"active\":false}\n\n");
  want +=
      typed("acp_process_state", R"({"workspace_id":"ws_a","chat_id":"c-none","active":false})");
  ASSERT_TRUE(relay_->ClearRunnerDebug(base::Context::Background(), "local"));
  auto both_gone = [&] {
    return got.find("Notes\",\"active\":false}") != std::string::npos &&
           got.find("Second\",\"active\":false}") != std::string::npos;
  };
  for (int reads = 0; reads < 8 && !both_gone(); ++reads) {
    got += base::testing::ReadUntil(fd, "\n\n");
  }
  ::close(fd);
  const std::string body = Body(got);
  ASSERT_GE(body.size(), want.size()) << body;
  EXPECT_EQ(body.substr(0, want.size()), want);
  const std::string rest = body.substr(want.size());
  for (const auto& [chat, title] : {std::pair{chat_, "Notes"}, std::pair{other_, "Second"}}) {
    EXPECT_NE(rest.find(typed("acp_process_state", R"({"workspace_id":"ws_a","chat_id":")" + chat +
                                                       R"(","chat_title":")" + title +
                                                       R"(","active":false})")),
              std::string::npos)
        << rest;
  }
}

TEST_F(ACPHandlerRoutesTest, WorkspaceStreamEndsWhenTheHubDropsIt) {
  auto small = NewWorkspaceEventHub({.subscriber_buffer_size = 4});
  int fd = -1;
  std::unique_ptr<http::Server> srv = OpenWorkspaceStreamOver(small, &fd);
  ASSERT_TRUE(srv);
  ASSERT_GE(fd, 0);
  // Bursts the stream's hub queue cannot hold.
  BurstUntilDropped(*small, 5000, [] {});
  auto rest = base::testing::ReadUntil(fd, "\r\n0\r\n\r\n");
  ::close(fd);
  EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream did not end";
  (void)srv->Close();
}

// The hub drops the stream while the stream's own queue is full of relay
// traffic (the client reads nothing): its end must still get through once
// the client reads on, though the relay keeps the queue full.
TEST_F(ACPHandlerRoutesTest, WorkspaceStreamEndsWhenTheHubDropsItWhileItsQueueIsFull) {
  auto small = NewWorkspaceEventHub({.subscriber_buffer_size = 4});
  int fd = -1;
  std::unique_ptr<http::Server> srv = OpenWorkspaceStreamOver(small, &fd);
  ASSERT_TRUE(srv);
  ASSERT_GE(fd, 0);
  // Far more relay traffic than the socket's buffers, the stream's queue and
  // the relay's queue hold: the stream stops writing and both queues fill.
  const std::string pad(8 << 10, 'x');
  int padded = 0;
  auto pads = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Pub(rp::ACPProcessState{.workspace_id = "ws_a",
                              .chat_id = pad + std::to_string(padded++),
                              .process_id = "p",
                              .state = "stopped"});
    }
  };
  pads(3000);
  // Then bursts the hub's queue for the stream cannot hold, with more relay
  // traffic between them.
  BurstUntilDropped(*small, 50, [&] { pads(16); });
  // Read on, keeping only the tail: the chunked stream's last chunk.
  const std::string_view last = "\r\n0\r\n\r\n";
  std::string tail;
  char buf[1 << 16];
  size_t total = 0;
  std::string why = "closed";
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::string("read failed: ") + std::strerror(errno);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    tail.append(buf, static_cast<size_t>(n));
    if (tail.find(last) != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  ::close(fd);
  EXPECT_NE(tail.find(last), std::string::npos)
      << "the stream did not end (" << why << " after " << total << " bytes)";
  (void)srv->Close();
}

}  // namespace
}  // namespace velmora::api
