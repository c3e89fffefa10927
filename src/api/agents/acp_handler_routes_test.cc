// The agent-session routes over the real HTTP layer, the real runner gateway
// and a scripted runner process, on a real SQLite store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/agents/acp_handler.h"
#include "api/agents/acp_session_state_publisher.h"
#include "api/gateway/gateway_testing.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/client/client.h"
#include "base/http/router.h"
#include "base/json.h"
#include "base/testing.h"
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
namespace gt = gateway_testing;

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
    handler_ = std::make_shared<const ACPHandler>(ACPHandlerDeps{
        .store = store_,
        .session_state_publisher = publisher_,
        .workspace_events = hub_,
        .authorizer = NewWorkspaceAuthorizer(store_),
        .exec_provider = std::make_shared<execprovider::Local>(gateway_->resolve())});
    const std::pair<const char*, const char*> routes[] = {
        {"POST /api/chats/{id}/acp/connect", "Connect"},
        {"POST /api/chats/{id}/acp/ensure", "EnsureRuntime"},
        {"POST /api/chats/{id}/acp/stop", "Stop"},
        {"GET /api/chats/{id}/acp/status", "GetStatus"},
        {"GET /api/chats/{id}/acp/session-state", "GetSessionState"},
        {"POST /api/chats/{id}/acp/mode", "SetMode"},
        {"POST /api/chats/{id}/acp/model", "SetModel"},
        {"POST /api/chats/{id}/acp/config-option", "SetConfigOption"},
    };
    auto handlers = ACPHandler::Handlers(handler_);
    for (const auto& [pattern, name] : routes) {
      http::Handler h = handlers.at(name);
      ASSERT_TRUE(router_.Handle(pattern, [h](http::ResponseWriter& w, http::Request& r) {
        r.context = WithRequestIdentity(
            r.context, RequestIdentityFromContext(testing::As(r.headers.Get("X-Test-As"))));
        h(w, r);
      }));
    }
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
    req.headers.Set("X-Test-As", as);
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
      if (e.type == kACPSessionStateEvent) out.push_back(base::ParseJSON(e.data).value());
    }
    (*sub)->Detach();
    return out;
  }

  storage::testing::TempDatabase tdb_;
  base::testing::TempDir project_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope a_, b_;
  std::string plain_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  std::shared_ptr<ACPSessionStatePublisher> publisher_;
  std::unique_ptr<gt::Gateway> gateway_;
  std::unique_ptr<gt::FakeRunner> runner_;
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
  EXPECT_EQ(Sent("session/connect"), 1u);
  // Only the real connect published.
  EXPECT_EQ(StateEvents().size(), 1u);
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
    if (r.content_type.starts_with("application/json")) {
      EXPECT_TRUE(r.JSON().value("error", "").starts_with(c.text)) << r.body;
      EXPECT_EQ(c.status, 503);
    } else {
      // The runner's refusal comes wrapped by the provider: its own words last.
      EXPECT_TRUE(r.body == c.text + "\n" || r.body.ends_with(": " + c.text + "\n")) << r.body;
    }
  }
  EXPECT_TRUE(StateEvents().empty()) << "a failed change or a read published";
}

TEST_F(ACPHandlerRoutesTest, AnotherAccountsChatIsRefused) {
  Start({});
  for (const char* route : {"connect", "ensure", "stop", "mode"}) {
    SCOPED_TRACE(route);
    Reply r = Call("POST", a_.chat_id, route, R"({"provider_name":"claude","mode_id":"x"})", "b");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.JSON().value("error", ""), "workspace access denied");
  }
  Reply r = Call("GET", "chat_missing", "status", "", "a");
  EXPECT_EQ(r.status, 404) << r.body;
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

}  // namespace
}  // namespace velmora::api
