// The terminal relay against a runner written on another stack
// (tests/fakes/fake_runner.py) behind the real gateway: what the activity
// view and the sockets are told when the terminal ends while it is still
// opening, or goes with its runner's connection.
#include "api/terminal/terminal_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/gateway/gateway_testing.h"
#include "api/serving/request_identity_testing.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/sqlite/chat_store_testing.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/server.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace gt = gateway_testing;
namespace rp = runnerproto;
using Json = nlohmann::json;

// The gateway's word of runners' hellos and ended connections, to the relay
// once it is made, as the server composes it.
class RelayLifecycle final : public RunnerLifecycleObserver {
 public:
  void Set(std::weak_ptr<TerminalHandler> relay) {
    std::lock_guard l(mu_);
    relay_ = std::move(relay);
  }
  base::Status RunnerHelloAccepted(const base::Context&,
                                   const RunnerHelloAcceptedEvent& e) override {
    if (auto relay = get()) relay->RunnerConnectionReplaced(e.runner_id, e.steady_at);
    return base::Ok();
  }
  base::Status RunnerDisconnected(const base::Context&, const RunnerDisconnectedEvent& e) override {
    if (auto relay = get()) relay->RunnerConnectionEnded(e.runner_id, e.steady_at);
    return base::Ok();
  }

 private:
  std::shared_ptr<TerminalHandler> get() {
    std::lock_guard l(mu_);
    return relay_.lock();
  }
  std::mutex mu_;
  std::weak_ptr<TerminalHandler> relay_;
};

// The local provider's wait for its runner before each operation, held once
// when asked: an operation then waits there, already sent as far as its
// caller knows, as one waits while the runner child dials in again.
class HeldEnsurer final : public execprovider::RunnerEnsurer {
 public:
  // The next Ensure waits for Release.
  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  bool WaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  base::Status Ensure(const base::Context&) override {
    std::unique_lock l(mu_);
    if (!hold_ || held_) return base::Ok();
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_; });
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;  // the held call came
};

class TerminalOpenRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.store);
    db_.Exec("UPDATE sessions SET worktree_path = ? WHERE id = ?",
             {project_.path(), scope_.session_id});
    db_.Exec("UPDATE workspace_projects SET path = ? WHERE id = ?",
             {project_.path(), scope_.project_id});
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (server_) (void)server_->Close();
    if (terminals_) terminals_->Shutdown();
    server_.reset();
    conn_.reset();
    if (ensurer_) ensurer_->Release();
    successor_.reset();
    runner_.reset();
    gateway_.reset();
    terminals_.reset();
    std::lock_guard l(mu_);
    reports_.clear();
  }

  // The gateway, the scripted runner (answering the open with `open_reply`)
  // and the relay (reaching the runner only with `runner_provider`) behind
  // a loopback server that signs every request in as the seeded user, but
  // for the kill at "/kill-anonymous".
  void Start(const std::string& script,
             const Json& open_reply = Json{{"ok", true}, {"pid", 4242}, {"cwd", "/"}},
             bool runner_provider = true) {
    RunnerRegistryOptions o;
    auto sink = std::make_shared<base::LateBound<RunnerTerminalSink>>("terminal sink");
    o.terminal_sink = sink;
    auto lifecycle = std::make_shared<RelayLifecycle>();
    o.lifecycle = lifecycle;
    gateway_ = std::make_unique<gt::Gateway>(std::move(o));
    const Json replies = {{"terminal/open", Json::array({open_reply})},
                          {"terminal/close", Json::array({{{"ok", true}, {"closed", true}}})}};
    runner_ = std::make_unique<gt::FakeRunner>(
        gateway_->port(), "local", script, std::vector<std::string>{"--replies", replies.dump()});
    conn_ = gateway_->WaitReady("local");
    ASSERT_NE(conn_, nullptr);
    TerminalActivityObserver seen;
    seen.started = [this](const TerminalActivityEvent&) { note("started"); };
    seen.ended = [this](const TerminalActivityEvent&, const std::string& status) {
      note("ended:" + status);
    };
    terminals_ = NewTerminalHandler(
        {.store = store_,
         .project_stored = store_.get(),
         .authorizer = NewWorkspaceAuthorizer(store_),
         .environment_provider =
             runner_provider ? std::make_shared<execprovider::Local>(gateway_->resolve(), ensurer_)
                             : nullptr,
         .activity = std::move(seen)});
    ASSERT_TRUE(sink->Fill(terminals_));
    lifecycle->Set(terminals_);
    auto handlers = terminals_->Handlers();
    auto listening = http::Server::Listen("127.0.0.1", 0, {});
    ASSERT_TRUE(listening);
    server_ = std::move(*listening);
    server_->Serve([handlers](http::ResponseWriter& w, http::Request& r) {
      if (r.path != "/kill-anonymous") {
        r.context = WithRequestIdentity(r.context, RequestIdentityFromContext(testing::As("a")));
      }
      const bool kill = r.path == "/kill" || r.path == "/kill-anonymous";
      handlers.at(kill ? "HandleKillTerminal" : "HandleTerminalWS")(w, r);
    });
  }

  std::string Query() const {
    return "workspace_id=" + scope_.workspace_id + "&session_id=" + scope_.session_id +
           "&chat_id=" + scope_.chat_id;
  }

  // A terminal client on its own WebSocket stack; its events in order.
  std::unique_ptr<base::Subprocess> Client(const std::string& query = "",
                                           const std::string& script = R"([["end",20]])") {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/terminal_peer.py",
                 "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws?" +
                     (query.empty() ? Query() : query),
                 "--script", script};
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // The client's events up to its end ("done" included).
  static std::vector<Json> Events(base::Subprocess& client) {
    std::vector<Json> out;
    for (;;) {
      const std::string line =
          base::testing::ReadLine(client.stdout_fd(), std::chrono::seconds(60));
      if (line.empty()) break;
      out.push_back(Json::parse(line));
      if (out.back().value("event", "") == "done") break;
    }
    return out;
  }

  // Whether the runner saw a request for `method` (skipping others).
  bool NextRequest(std::string_view method) {
    for (;;) {
      auto r = runner_->Next("request");
      if (r.is_null()) return false;
      if (r.value("method", "") == method) return true;
    }
  }

  void note(std::string what) {
    std::lock_guard l(mu_);
    reports_.push_back(std::move(what));
  }
  std::vector<std::string> Reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

  testing::ChatStoreFixture db_;  // closes the store after TearDown
  base::testing::TempDir project_;
  std::shared_ptr<SQLiteStore> store_{db_.store.get(), [](SQLiteStore*) {}};
  const storage::testing::RuntimeScope& scope_ = db_.scope;
  std::unique_ptr<gt::Gateway> gateway_;
  std::unique_ptr<gt::FakeRunner> runner_;
  std::unique_ptr<gt::FakeRunner> successor_;  // a later connection of the same runner
  std::shared_ptr<HeldEnsurer> ensurer_;       // set before Start, for the provider
  std::shared_ptr<WsConn> conn_;
  std::shared_ptr<TerminalHandler> terminals_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// The runner reports the shell's exit before its answer to the open, the
// kill route ends the terminal while the runner is still opening it, or the
// runner's connection goes (ends, or a new one says hello in its place) once
// it has answered: the activity view is told of the start and then of the
// end, never the other way round (a start after the end would leave a dead
// terminal listed), the relay keeps no terminal, and a socket whose runner
// went is told why.
TEST_F(TerminalOpenRaceTest, AnEndDuringTheOpenIsToldAfterTheStart) {
  struct Row {
    std::string name;
    std::string steps;  // after the held open arrived
    bool kill;
    std::string ended;
    bool replace = false;  // a second connection of the runner says hello
    int code = 0;          // the socket's close code; 0: closed or ended, any
    std::string reason;
  };
  for (const Row& row : std::vector<Row>{
           {"exit during open",
            R"(["notify_held","terminal/exit",{"scope":{},"exit_code":0}],["sleep",0.5],)"
            R"(["reply_held"])",
            false, "ended:completed"},
           {"killed exit during open",
            R"(["notify_held","terminal/exit",{"scope":{},"exit_code":137,"reason":"KILLED"}],)"
            R"(["sleep",0.5],["reply_held"])",
            false, "ended:cancelled"},
           {"kill during open",
            R"(["await_notification","turn/cancel"],["reply_held"],)"
            R"(["await_request","terminal/close"])",
            true, "ended:cancelled"},
           {"runner connection ends", R"(["reply_held"],["close"])", false, "ended:cancelled",
            false, 1011, "runner_disconnected"},
           {"runner replaced by a new connection", R"(["reply_held"])", false, "ended:cancelled",
            true, 1011, "runner_disconnected"},
       }) {
    SCOPED_TRACE(row.name);
    Start(R"([["hello"],["hold","terminal/open"],["await_held"],)" + row.steps +
          R"(,["wait_close"]])");
    auto client = Client();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(NextRequest("terminal/open"));  // held
    if (row.replace) {
      // The first answered the open: the new connection is not the one the
      // terminal lives on.
      ASSERT_TRUE(base::testing::Eventually([&] { return !Reports().empty(); }));
      successor_ = std::make_unique<gt::FakeRunner>(gateway_->port(), "local",
                                                    R"([["hello"],["wait_close"]])");
    }
    if (row.kill) {
      auto killed = base::testing::Exchange(
          server_->port(), "POST /kill?" + Query() + " HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n");
      EXPECT_NE(killed.find(" 204 "), std::string::npos) << killed;
      ASSERT_TRUE(conn_->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));
    }
    // The client's socket ends either way (not by the client's own time-out).
    Json ended;
    for (;;) {
      const std::string line =
          base::testing::ReadLine(client->stdout_fd(), std::chrono::seconds(60));
      ended = line.empty() ? Json::object() : Json::parse(line);
      if (ended.value("event", "") != "open") break;
    }
    const std::string event = ended.value("event", "");
    if (row.code == 0) {
      EXPECT_TRUE(event == "close" || event == "eof") << ended.dump();
    } else {
      EXPECT_EQ(event, "close") << ended.dump();
      EXPECT_EQ(ended.value("code", 0), row.code) << ended.dump();
      EXPECT_EQ(ended.value("reason", ""), row.reason) << ended.dump();
    }
    ASSERT_TRUE(base::testing::Eventually([&] { return Reports().size() >= 2; }));
    EXPECT_EQ(Reports(), (std::vector<std::string>{"started", row.ended}));
    EXPECT_EQ(terminals_->TerminalCount(), 0u);
    // A shell opened for a killed terminal goes too.
    if (row.kill) {
      EXPECT_TRUE(NextRequest("terminal/close"));
    }
    Stop();
  }
}

// The runner's connection ends while an open the relay has sent waits for
// the runner, and the runner's next connection answers it: the relay ended
// that terminal with the first connection, so it closes the shell the next
// one opened, which no socket would ever see, and tells the socket its
// runner went.
TEST_F(TerminalOpenRaceTest, AnOpenTheNextConnectionAnsweredIsClosedThere) {
  ensurer_ = std::make_shared<HeldEnsurer>();
  Start(R"([["hello"],["wait_close"]])");
  ensurer_->Hold();
  auto client = Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(ensurer_->WaitHeld());
  runner_.reset();  // killed: its connection ends after the open went out
  ASSERT_TRUE(base::testing::Eventually([&] { return terminals_->TerminalCount() == 0u; }));
  const Json replies = {{"terminal/open", Json::array({{{"ok", true}, {"pid", 4343}}})},
                        {"terminal/close", Json::array({{{"ok", true}, {"closed", true}}})}};
  successor_ = std::make_unique<gt::FakeRunner>(
      gateway_->port(), "local", R"([["hello"],["await_notification","turn/cancel"]])",
      std::vector<std::string>{"--replies", replies.dump()});
  auto next = gateway_->WaitReady("local");
  ASSERT_NE(next, nullptr);
  ensurer_->Release();

  Json ended;
  do {
    const std::string line = base::testing::ReadLine(client->stdout_fd(), std::chrono::seconds(60));
    ended = line.empty() ? Json::object() : Json::parse(line);
  } while (ended.value("event", "") == "open");
  EXPECT_EQ(ended.value("event", ""), "close") << ended.dump();
  EXPECT_EQ(ended.value("code", 0), 1011) << ended.dump();
  EXPECT_EQ(ended.value("reason", ""), "runner_disconnected") << ended.dump();
  ASSERT_TRUE(base::testing::Eventually([&] { return Reports().size() >= 2; }));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"started", "ended:cancelled"}));
  EXPECT_EQ(terminals_->TerminalCount(), 0u);

  // What the relay sent the next connection, up to the mark sent after the
  // reports (which come after the close).
  ASSERT_TRUE(next->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "mark"}));
  successor_->Finish();
  std::vector<Json> terminal_requests;
  for (const Json& e : successor_->seen) {
    if (e.value("event", "") == "request" && e.value("method", "").starts_with("terminal/")) {
      terminal_requests.push_back(e);
    }
  }
  ASSERT_EQ(terminal_requests.size(), 2u) << Json(terminal_requests).dump();
  EXPECT_EQ(terminal_requests[0].value("method", ""), "terminal/open");
  EXPECT_EQ(terminal_requests[1].value("method", ""), "terminal/close");
  const std::string id = terminal_requests[0]["params"].value("terminal_id", "");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(terminal_requests[1]["params"].value("terminal_id", ""), id);
  EXPECT_EQ(terminal_requests[1]["params"].value("kill", false), true);
}

class TerminalRefusalTest : public TerminalOpenRaceTest {
 protected:
  std::string QueryOf(const std::string& workspace, const std::string& session,
                      const std::string& chat) const {
    std::string q = "workspace_id=" + workspace + "&session_id=" + session;
    return chat.empty() ? q : q + "&chat_id=" + chat;
  }
  // The kill's status line and body.
  std::pair<int, Json> Kill(const std::string& path, const std::string& query) {
    const std::string got = base::testing::Exchange(
        server_->port(),
        "POST " + path + "?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (got.size() < 12) return {0, Json()};
    const size_t body = got.find("\r\n\r\n");
    const size_t open = got.find('{', body);
    return {std::stoi(got.substr(9, 3)),
            open == std::string::npos ? Json() : Json::parse(got.substr(open), nullptr, false)};
  }
};

// A socket whose terminal context cannot be resolved, or whose caller may
// not open it, is upgraded and then closed with 1008 and the reason; the
// runner never hears of it, and the kill route answers the same contexts
// 404, 403 or 400 with its JSON error.
TEST_F(TerminalRefusalTest, AnUnresolvableContextClosesTheSocketWith1008AndTheKillAnswersItsError) {
  const storage::testing::RuntimeScope other = storage::testing::SeedRuntimeScope(db_.db(), "b");
  // A second project of the workspace, without a terminal, and its chat.
  db_.Exec(
      "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, can_terminal, "
      "created_at, updated_at) VALUES ('wsp_a_noterm', ?, 'q', ?, 'folder', 'local', 0, "
      "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
      {scope_.workspace_id, project_.path() + "/q"});
  db_.Exec(
      "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
      "workspace_project_id, worktree_path) VALUES ('sess_a_noterm', ?, 'S', "
      "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', 'wsp_a_noterm', ?)",
      {scope_.workspace_id, project_.path()});
  storage::testing::AddChat(db_.db(), {.session_id = "sess_a_noterm"}, "chat_a_noterm");
  Start(R"([["hello"],["wait_close"]])");

  struct Row {
    std::string name;
    std::string query;
    std::string socket_reason;  // of the 1008 close
    int kill_status;
    std::string kill_error;
  };
  const std::string ws = scope_.workspace_id, sess = scope_.session_id, chat = scope_.chat_id;
  for (const Row& row : std::vector<Row>{
           {"no chat id", QueryOf(ws, sess, ""), "chat_id is required", 400, "chat_id is required"},
           {"unknown workspace", QueryOf("ws_nope", sess, chat), "not found", 404,
            "terminal context not found"},
           {"unknown session", QueryOf(ws, "sess_nope", chat), "not found", 404,
            "terminal context not found"},
           {"another user's workspace",
            QueryOf(other.workspace_id, other.session_id, other.chat_id), "workspace access denied",
            403, "workspace access denied"},
           {"project without a terminal", QueryOf(ws, "sess_a_noterm", "chat_a_noterm"),
            "terminal is not available for the selected workspace project", 400,
            "terminal is not available for the selected workspace project"},
       }) {
    SCOPED_TRACE(row.name);
    auto client = Client(row.query);
    ASSERT_NE(client, nullptr);
    const std::vector<Json> events = Events(*client);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].value("event", ""), "open") << events[0].dump();
    EXPECT_EQ(events[1].value("event", ""), "close") << events[1].dump();
    EXPECT_EQ(events[1].value("code", 0), 1008) << events[1].dump();
    EXPECT_EQ(events[1].value("reason", ""), row.socket_reason) << events[1].dump();

    auto [status, body] = Kill("/kill", row.query);
    EXPECT_EQ(status, row.kill_status) << body.dump();
    EXPECT_EQ(body.value("error", ""), row.kill_error) << body.dump();
  }
  // A kill without a caller is refused as access is.
  auto [status, body] = Kill("/kill-anonymous", Query());
  EXPECT_EQ(status, 403) << body.dump();
  EXPECT_EQ(body.value("error", ""), "workspace access denied") << body.dump();
  EXPECT_EQ(terminals_->TerminalCount(), 0u);
  // None of them reached the runner: the first terminal request it sees is
  // the open of a socket that may have the terminal.
  auto client = Client();
  ASSERT_NE(client, nullptr);
  Json first;
  do {
    first = runner_->Next("request");
  } while (!first.is_null() && !first.value("method", "").starts_with("terminal/"));
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.value("method", ""), "terminal/open") << first.dump();
  EXPECT_EQ(first["params"]
                .value("terminal_id", "")
                .rfind(scope_.workspace_id + "::" + scope_.session_id + "::" + scope_.chat_id, 0),
            0u)
      << first.dump();
}

// A terminal that cannot be opened (the runner says no, with or without a
// text, or there is no way to a runner) sends its socket the reason as a
// line of output, then closes it with 1011 "terminal_open_failed"; the
// relay keeps no terminal, so the next socket tries again.
TEST_F(TerminalRefusalTest, AFailedOpenSendsTheReasonAndCloses1011) {
  struct Row {
    std::string name;
    Json open_reply;
    bool runner_provider;
    std::string line;
  };
  for (const Row& row : std::vector<Row>{
           {"refused with a code", Json{{"ok", false}, {"error_code", " pty_exhausted "}}, true,
            "\r\nTerminal unavailable: terminal open failed: pty_exhausted\r\n"},
           {"refused with a text", Json{{"ok", false}, {"error", "  no shell here  "}}, true,
            "\r\nTerminal unavailable: no shell here\r\n"},
           {"no runner", Json{{"ok", true}}, false,
            "\r\nTerminal unavailable: terminal runner is unavailable\r\n"},
       }) {
    SCOPED_TRACE(row.name);
    Start(R"([["hello"],["wait_close"]])", row.open_reply, row.runner_provider);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto client = Client("", R"([["until","unavailable",30],["end",30]])");
      ASSERT_NE(client, nullptr);
      const std::vector<Json> events = Events(*client);
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events[1].value("found", false), true) << events[1].dump();
      EXPECT_EQ(events[1].value("head", ""), row.line) << events[1].dump();
      EXPECT_EQ(events[2].value("event", ""), "close") << events[2].dump();
      EXPECT_EQ(events[2].value("code", 0), 1011) << events[2].dump();
      EXPECT_EQ(events[2].value("reason", ""), "terminal_open_failed") << events[2].dump();
      EXPECT_EQ(terminals_->TerminalCount(), 0u);
      if (row.runner_provider) {
        EXPECT_TRUE(NextRequest("terminal/open")) << "attempt " << attempt;
      }
    }
    Stop();
  }
}

}  // namespace
}  // namespace velmora::api
