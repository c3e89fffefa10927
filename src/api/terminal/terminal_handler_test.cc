// The terminal relay against a runner written on another stack
// (tests/fakes/fake_runner.py) behind the real gateway: what the activity
// view and the sockets are told when the terminal ends while it is still
// opening, or goes with its runner's connection.
#include "api/terminal/terminal_handler.h"

#include <gtest/gtest.h>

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
    if (auto relay = get()) relay->RunnerConnectionReplaced(e.runner_id, e.at);
    return base::Ok();
  }
  base::Status RunnerDisconnected(const base::Context&, const RunnerDisconnectedEvent& e) override {
    if (auto relay = get()) relay->RunnerConnectionEnded(e.runner_id, e.at);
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
    successor_.reset();
    runner_.reset();
    gateway_.reset();
    terminals_.reset();
    std::lock_guard l(mu_);
    reports_.clear();
  }

  // The gateway, the scripted runner and the relay behind a loopback server
  // that signs every request in as the seeded user.
  void Start(const std::string& script) {
    RunnerRegistryOptions o;
    auto sink = std::make_shared<base::LateBound<RunnerTerminalSink>>("terminal sink");
    o.terminal_sink = sink;
    auto lifecycle = std::make_shared<RelayLifecycle>();
    o.lifecycle = lifecycle;
    gateway_ = std::make_unique<gt::Gateway>(std::move(o));
    const Json replies = Json::parse(R"({"terminal/open":[{"ok":true,"pid":4242,"cwd":"/"}],)"
                                     R"("terminal/close":[{"ok":true,"closed":true}]})");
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
         .environment_provider = std::make_shared<execprovider::Local>(gateway_->resolve()),
         .activity = std::move(seen)});
    ASSERT_TRUE(sink->Fill(terminals_));
    lifecycle->Set(terminals_);
    auto handlers = terminals_->Handlers();
    auto listening = http::Server::Listen("127.0.0.1", 0, {});
    ASSERT_TRUE(listening);
    server_ = std::move(*listening);
    server_->Serve([handlers](http::ResponseWriter& w, http::Request& r) {
      r.context = WithRequestIdentity(r.context, RequestIdentityFromContext(testing::As("a")));
      const std::string op = r.path == "/kill" ? "HandleKillTerminal" : "HandleTerminalWS";
      handlers.at(op)(w, r);
    });
  }

  std::string Query() const {
    return "workspace_id=" + scope_.workspace_id + "&session_id=" + scope_.session_id +
           "&chat_id=" + scope_.chat_id;
  }

  // A terminal client on its own WebSocket stack; its events in order.
  std::unique_ptr<base::Subprocess> Client() {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/terminal_peer.py",
                 "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws?" + Query(), "--script",
                 R"([["end",20]])"};
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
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

}  // namespace
}  // namespace velmora::api
