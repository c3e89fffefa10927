// The JSON-RPC peer over real WebSockets on loopback: our server (behind the
// HTTP server, taken over through a hijack) against our client, and against
// an independent WebSocket stack (tests/fakes/ws_peer.py) that can misbehave
// in ways our own client never would.
#include "base/jsonrpc/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/log/testing.h"
#include "base/task.h"
#include "base/websocket/client.h"
#include "base/websocket/server.h"
#include "base/websocket/testing.h"

namespace velmora::jsonrpc {
namespace {

using ::testing::HasSubstr;
using websocket::testing::FakeProcess;

constexpr auto kGuard = std::chrono::seconds(30);  // against hangs only
const base::Context kBG;

// A request the server's handler kept to answer later.
struct Held {
  RequestID id;
  std::string method;
  Json params;
};

class JsonRpcWebSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tasks_.Join();  // handler tasks may still use the server's connections
    // The server's threads push connections and report disconnects into the
    // members below: they have all ended once the server is gone, so no
    // connection comes in after the clear and none reports into a member
    // already destroyed.
    server_.reset();
    std::vector<std::unique_ptr<Connection>> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(server_conns_);
    }
    conns.clear();  // their disconnects report into server_reasons_, still here
  }

  // Starts the HTTP server whose connect route opens a JSON-RPC connection
  // with `server_handler_` and `server_ws_`.
  void StartServer() {
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->Serve([this](http::ResponseWriter& w, http::Request& r) {
      auto ws = websocket::Accept(w, r, server_ws_);
      if (!ws) return;
      Connection::Options o;
      o.handler = server_handler_;
      o.logger = server_ws_.logger;
      o.json_limits = server_json_limits_;
      o.send_json_limits = server_send_json_limits_;
      o.on_disconnect = [this](const base::Error& why) {
        server_disconnects_.fetch_add(1);
        (void)server_reasons_.TrySend(why);
      };
      auto c = Connection::Start(NewWebSocketStream(std::move(*ws)), std::move(o));
      {
        std::lock_guard l(mu_);
        server_conns_.push_back(std::move(c));
      }
      cv_.notify_all();
    });
  }

  std::string URL() const {
    return fmt::format("ws://127.0.0.1:{}/internal/runner/connect?runner_id=local",
                       server_->port());
  }

  std::unique_ptr<Connection> Dial(Connection::Options o = {}, websocket::Options wo = {}) {
    websocket::DialOptions d;
    d.conn = std::move(wo);
    d.env = [](const std::string&) { return std::string(); };
    auto ws = websocket::Dial(kBG, URL(), d);
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return nullptr;
    return Connection::Start(NewWebSocketStream(std::move(*ws)), std::move(o));
  }

  // The i-th connection the server accepted.
  Connection* ServerConn(size_t i = 0) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kGuard, [&] { return server_conns_.size() > i; })) return nullptr;
    return server_conns_[i].get();
  }

  // Runs ws_peer.py against the server with `script`; gives its events.
  std::vector<nlohmann::json> RunPeer(const nlohmann::json& script,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {URL(), "--script", script.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = FakeProcess::Start(VELMORA_FAKES_DIR, "ws_peer.py", args, /*port_line=*/false);
    EXPECT_TRUE(peer) << peer.error().message();
    if (!peer) return {};
    return (*peer)->Until("done");
  }

  static std::vector<nlohmann::json> Messages(const std::vector<nlohmann::json>& events) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["event"] == "message")
        out.push_back(nlohmann::json::parse(e["text"].get<std::string>()));
    }
    return out;
  }

  base::Error NextServerReason() {
    auto r = server_reasons_.Receive(kBG, kGuard);
    return r ? *r : base::Error::New("no disconnect: " + r.error().message());
  }

  // Keeps a request for a later answer and tells the test.
  void Hold(Incoming& in) { (void)held_.TrySend(Held{in.id(), in.method(), in.TakeParams()}); }

  websocket::Options server_ws_;
  Connection::Handler server_handler_;
  std::optional<base::JSONLimits> server_json_limits_, server_send_json_limits_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> server_conns_;
  std::atomic<int> server_disconnects_{0};
  base::Channel<base::Error> server_reasons_{64};
  base::Channel<Held> held_{64};
  // What handlers and their tasks report; members, so they outlive both.
  base::Channel<std::string> notes_{64};
  base::TaskGroup tasks_;  // after the connections: joined first
  // Last, so it goes first (as in TearDown): its handler uses every member
  // above until its destructor has waited for it.
  std::unique_ptr<http::Server> server_;
};

// ---- our server and our client ---------------------------------------------

TEST_F(JsonRpcWebSocketTest, OurEndsCallAndNotifyEachOtherBothWays) {
  server_handler_ = [this](Connection& c, Incoming& in) {
    (void)notes_.TrySend(in.method() + " id=" + in.id().text() +
                         (in.HasParams() ? " params=" + base::DumpJSON(in.params()) : ""));
    if (in.method() == "turn/steer") {
      Json turn = in.params().is_object() ? in.params()["turn_id"] : Json();
      (void)c.Reply(kBG, in.id(), Json{{"accepted", true}, {"turn_id", turn}});
    } else if (in.method() == "ask_back") {
      // Waiting for the client must not happen on the reader: hand it to a task.
      tasks_.Go("ask-back", [&c, id = in.id(), params = in.TakeParams()](std::stop_token) {
        auto r = c.Call(kBG, "client/echo", params);
        if (r) {
          (void)c.Reply(kBG, id, *r);
        } else {
          (void)c.ReplyError(kBG, id, {kInternalError, r.error().message(), ""});
        }
      });
    }
  };
  StartServer();

  base::Channel<std::string> client_saw{16};
  Connection::Options co;
  co.handler = [&](Connection& c, Incoming& in) {
    (void)client_saw.TrySend(in.method() + (in.IsNotification() ? " (notification)" : ""));
    if (in.method() == "client/echo") (void)c.Reply(kBG, in.id(), Json{{"echo", in.params()}});
  };
  auto client = Dial(std::move(co));
  ASSERT_TRUE(client);

  auto steer = client->Call(kBG, "turn/steer", Json{{"turn_id", "turn_1"}, {"text", "go left"}});
  ASSERT_TRUE(steer) << steer.error().message();
  EXPECT_EQ(base::DumpJSON(*steer), R"({"accepted":true,"turn_id":"turn_1"})");
  // Ids count from 0, so a runner's hello, its first call, is id 0.
  EXPECT_EQ(*notes_.Receive(kBG, kGuard),
            R"(turn/steer id=0 params={"turn_id":"turn_1","text":"go left"})");

  auto no_params = client->Call(kBG, "turn/steer", Json());
  EXPECT_EQ(*notes_.Receive(kBG, kGuard), "turn/steer id=1");

  ASSERT_TRUE(client->Notify(kBG, "turn/update", Json{{"seq", 1}}));
  EXPECT_EQ(*notes_.Receive(kBG, kGuard), R"(turn/update id=null params={"seq":1})");

  auto back = client->Call(kBG, "ask_back", Json{{"x", 1}});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(base::DumpJSON(*back), R"({"echo":{"x":1}})");
  EXPECT_EQ(*client_saw.Receive(kBG, kGuard), "client/echo");

  Connection* server = ServerConn();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Notify(kBG, "turn/cancel", Json{{"turn_id", "turn_1"}}));
  EXPECT_EQ(*client_saw.Receive(kBG, kGuard), "turn/cancel (notification)");
}

TEST_F(JsonRpcWebSocketTest, ConcurrentCallsAnsweredOutOfOrder) {
  constexpr int kCallers = 8;
  server_handler_ = [this](Connection&, Incoming& in) { Hold(in); };
  StartServer();
  auto client = Dial();
  ASSERT_TRUE(client);

  std::vector<std::string> results(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto r = client->Call(kBG, "collect", Json{{"n", i}});
        results[static_cast<size_t>(i)] = r ? base::DumpJSON(*r) : r.error().message();
      });
    }
    std::vector<Held> held;
    for (int i = 0; i < kCallers; ++i) held.push_back(*held_.Receive(kBG, kGuard));
    Connection* server = ServerConn();
    ASSERT_NE(server, nullptr);
    // Answer in the reverse order of arrival, each with its own request's n.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      ASSERT_TRUE(server->Reply(kBG, it->id, Json{{"n", it->params["n"]}}));
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(results[static_cast<size_t>(i)], fmt::format(R"({{"n":{}}})", i));
  }
}

TEST_F(JsonRpcWebSocketTest, CancelledCallForgetsItsIDAndALateReplyIsIgnored) {
  server_handler_ = [this](Connection& c, Incoming& in) {
    if (in.method() == "slow") {
      Hold(in);
    } else {
      (void)c.Reply(kBG, in.id(), Json{{"for", in.method()}});
    }
  };
  StartServer();
  auto client = Dial();
  ASSERT_TRUE(client);

  auto [ctx, cancel] = base::Context::WithCancel(kBG);
  base::Result<Json> slow = Json();
  std::jthread caller([&, ctx = ctx] { slow = client->Call(ctx, "slow", Json::object()); });
  Held held = *held_.Receive(kBG, kGuard);
  cancel();
  caller.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrCanceled));

  // The late reply finds no caller; the next call gets its own answer.
  Connection* server = ServerConn();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Reply(kBG, held.id, Json{{"late", true}}));
  auto next = client->Call(kBG, "fast", Json::object());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(base::DumpJSON(*next), R"({"for":"fast"})");

  // A context that is already done never sends.
  auto done = client->Call(ctx, "fast", Json::object());
  EXPECT_TRUE(!done && base::Is(done.error(), base::ErrCanceled));
}

TEST_F(JsonRpcWebSocketTest, CloseFailsPendingCallsAndFiresDisconnectOnce) {
  server_handler_ = [this](Connection&, Incoming& in) { Hold(in); };
  StartServer();
  std::atomic<int> disconnects{0};
  Connection::Options co;
  co.on_disconnect = [&](const base::Error&) { disconnects.fetch_add(1); };
  auto client = Dial(std::move(co));
  ASSERT_TRUE(client);

  std::vector<base::Status> outcomes(3);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      callers.emplace_back([&, i] {
        auto r = client->Call(kBG, "never", Json::object());
        outcomes[i] = r ? base::Ok() : base::Status(base::Fail(r.error()));
      });
    }
    for (size_t i = 0; i < outcomes.size(); ++i) ASSERT_TRUE(held_.Receive(kBG, kGuard));
    EXPECT_FALSE(client->Disconnected().Done());
    client->Close();
    client->Close();
  }
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o);
    EXPECT_TRUE(base::Is(o.error(), ErrClosed)) << o.error().message();
  }
  EXPECT_TRUE(client->Disconnected().Done());
  ASSERT_TRUE(client->Reason());
  EXPECT_TRUE(base::Is(*client->Reason(), ErrClosed));
  auto after = client->Call(kBG, "never", Json::object());
  EXPECT_TRUE(!after && base::Is(after.error(), ErrClosed));
  base::Status note = client->Notify(kBG, "x", Json());
  EXPECT_TRUE(!note && base::Is(note.error(), ErrClosed));
  EXPECT_EQ(disconnects.load(), 1);

  // The server's end sees the socket go, once, and a later Close adds nothing.
  base::Error why = NextServerReason();
  EXPECT_THAT(why.message(), HasSubstr("websocket:"));
  ServerConn()->Close();
  EXPECT_EQ(server_disconnects_.load(), 1);
  EXPECT_TRUE(ServerConn()->Disconnected().Done());
}

TEST_F(JsonRpcWebSocketTest, CallOnTheReaderThreadFailsInsteadOfDeadlocking) {
  server_handler_ = [](Connection& c, Incoming& in) {
    if (in.method() == "throws") throw std::runtime_error("handler bug");
    auto r = c.Call(kBG, "client/anything", Json());
    (void)c.ReplyError(kBG, in.id(), {kInternalError, r.error().message(), ""});
  };
  StartServer();
  auto client = Dial();
  ASSERT_TRUE(client);
  auto r = client->Call(kBG, "reentrant", Json());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ErrCallOnReader.message());

  // A handler that throws answers -32603 and the connection carries on.
  auto t = client->Call(kBG, "throws", Json());
  ASSERT_FALSE(t);
  ASSERT_TRUE(AsRPCError(t.error()));
  EXPECT_EQ(AsRPCError(t.error())->code, kInternalError);
  EXPECT_FALSE(client->Disconnected().Done());
}

TEST_F(JsonRpcWebSocketTest, ErrorRepliesKeepCodeMessageAndData) {
  server_handler_ = [](Connection& c, Incoming& in) {
    const std::string data = in.params()["data"].get<std::string>();
    (void)c.ReplyError(kBG, in.id(), {-32099, "runner busy", data});
  };
  StartServer();
  auto client = Dial();
  ASSERT_TRUE(client);
  struct Row {
    std::string data_sent;
    std::string data_back;
  };
  for (const Row& row : std::vector<Row>{{R"({"retry_after":3})", R"({"retry_after":3})"},
                                         {"", ""},
                                         {"not json", R"("not json")"}}) {
    auto r = client->Call(kBG, "fail", Json{{"data", row.data_sent}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "runner busy");
    EXPECT_TRUE(base::Is(r.error(), ErrRemote));
    // Wrapping on the way up keeps the error object for passing it on.
    base::Error wrapped = base::Wrap(base::Wrap(r.error(), "runner dial"), "outer");
    EXPECT_EQ(wrapped.message(), "outer: runner dial: runner busy");
    EXPECT_EQ(AsRPCError(wrapped), (ErrorObject{-32099, "runner busy", row.data_back}));
  }
  EXPECT_FALSE(AsRPCError(base::Error::New("local failure")));
  EXPECT_FALSE(AsRPCError(base::Wrap(ErrRemote, "looks remote")));
}

TEST_F(JsonRpcWebSocketTest, OversizedMessagesFailThemselvesAndOversizedArrivalsCloseTheReceiver) {
  constexpr size_t kClientLimit = 64 << 10;
  server_ws_.max_message_bytes = 1 << 20;
  server_handler_ = [this](Connection& c, Incoming& in) {
    size_t n = in.params()["size"].get<size_t>();
    base::Status st = c.Reply(kBG, in.id(), Json{{"blob", std::string(n, 'b')}});
    (void)notes_.TrySend(st ? "ok" : st.error().message());
  };
  StartServer();
  websocket::Options wo;
  wo.max_message_bytes = kClientLimit;
  auto client = Dial({}, wo);
  ASSERT_TRUE(client);

  // Too big to send: the call fails, the connection stays.
  auto big_call =
      client->Call(kBG, "echo", Json{{"size", 0}, {"pad", std::string(kClientLimit, 'p')}});
  ASSERT_FALSE(big_call);
  EXPECT_TRUE(base::Is(big_call.error(), ErrMessageTooLarge));
  EXPECT_THAT(big_call.error().message(), HasSubstr("exceeds the message limit of 65536 bytes"));
  auto big_note = client->Notify(kBG, "note", Json{{"pad", std::string(kClientLimit, 'p')}});
  EXPECT_TRUE(!big_note && base::Is(big_note.error(), ErrMessageTooLarge));

  // A reply over the server's limit becomes an error reply.
  auto huge = client->Call(kBG, "echo", Json{{"size", 2 << 20}});
  ASSERT_FALSE(huge);
  auto e = AsRPCError(huge.error());
  ASSERT_TRUE(e) << huge.error().message();
  EXPECT_EQ(e->code, kInternalError);
  EXPECT_THAT(e->message,
              ::testing::MatchesRegex("reply of [0-9]+ bytes exceeds the message limit"));
  EXPECT_THAT(*notes_.Receive(kBG, kGuard), HasSubstr("exceeds the message limit"));

  auto small = client->Call(kBG, "echo", Json{{"size", 10}});
  ASSERT_TRUE(small) << small.error().message();

  // Within the server's limit but over the client's: the client's end closes.
  auto medium = client->Call(kBG, "echo", Json{{"size", 100000}});
  ASSERT_FALSE(medium);
  EXPECT_TRUE(base::Is(medium.error(), ErrClosed));
  EXPECT_THAT(medium.error().message(), HasSubstr("exceeds the limit of 65536 bytes"));
  EXPECT_THAT(NextServerReason().message(), HasSubstr("code 1009"));
}

// A server that takes small messages yet sends large ones, and a client
// whose send limit is the server's incoming one: large answers arrive, and
// the client's oversized message fails at its own end without costing the
// connection.
TEST_F(JsonRpcWebSocketTest, SendAndReceiveLimitsMayDiffer) {
  constexpr size_t kSmall = 64 << 10, kLarge = 1 << 20;
  server_ws_.max_message_bytes = kSmall;
  server_ws_.max_send_bytes = kLarge;
  server_handler_ = [](Connection& c, Incoming& in) {
    size_t n = in.params()["size"].get<size_t>();
    (void)c.Reply(kBG, in.id(), Json{{"blob", std::string(n, 'b')}});
  };
  StartServer();
  websocket::Options wo;
  wo.max_message_bytes = kLarge;
  wo.max_send_bytes = kSmall;
  auto client = Dial({}, wo);
  ASSERT_TRUE(client);
  auto large = client->Call(kBG, "echo", Json{{"size", kLarge / 2}});
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ((*large)["blob"].get<std::string>().size(), kLarge / 2);
  auto over = client->Call(kBG, "echo", Json{{"size", 0}, {"pad", std::string(kSmall, 'p')}});
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrMessageTooLarge)) << over.error().message();
  auto after = client->Call(kBG, "echo", Json{{"size", 10}});
  EXPECT_TRUE(after) << after.error().message();
  EXPECT_EQ(server_disconnects_.load(), 0);
}

// A reply holding more values than the receiver allows fails only the call
// it answers, unbuilt; one within the limit arrives and the connection stays.
// A sender bound by the peer's limit sends nothing past it: its call or
// notification fails, its reply becomes an error reply.
TEST_F(JsonRpcWebSocketTest, MessagesPastTheValueLimitFailThemselvesAndTheConnectionStays) {
  // Answers each call with its "n" zeros; the notifications below go unanswered.
  server_handler_ = [](Connection& c, Incoming& in) {
    if (in.IsNotification()) return;
    (void)c.Reply(kBG, in.id(), Json(std::vector<int>(in.params().value("n", size_t{0}), 0)));
  };
  StartServer();
  Connection::Options o;
  o.json_limits = base::JSONLimits{.max_values = 1000};
  auto client = Dial(o);
  ASSERT_TRUE(client);
  auto within = client->Call(kBG, "zeros", Json{{"n", 900}});
  ASSERT_TRUE(within) << within.error().message();
  auto past = client->Call(kBG, "zeros", Json{{"n", 5000}});
  ASSERT_FALSE(past);
  EXPECT_TRUE(base::Is(past.error(), ErrMessageTooLarge)) << past.error().message();
  EXPECT_THAT(past.error().message(), HasSubstr("message exceeds the limit of 1000 values"));
  auto after = client->Call(kBG, "zeros", Json{{"n", 10}});
  ASSERT_TRUE(after) << after.error().message();

  // The same limit on the sending side.
  Connection::Options bound;
  bound.send_json_limits = base::JSONLimits{.max_values = 1000};
  auto sender = Dial(bound);
  ASSERT_TRUE(sender);
  const Json many = {{"n", 0}, {"pad", std::vector<int>(5000, 0)}};
  auto call = sender->Call(kBG, "zeros", many);
  ASSERT_FALSE(call);
  EXPECT_TRUE(base::Is(call.error(), ErrMessageTooLarge)) << call.error().message();
  EXPECT_THAT(call.error().message(),
              HasSubstr("request exceeds the message limit of 1000 values"));
  auto note = sender->Notify(kBG, "note", many);
  EXPECT_TRUE(!note && base::Is(note.error(), ErrMessageTooLarge));
  EXPECT_TRUE(sender->Notify(kBG, "note", Json{{"pad", std::vector<int>(900, 0)}}));
  EXPECT_EQ(server_disconnects_.load(), 0);
}

// A peer's well-formed message over the value limit is dropped with a
// warning: a request with an id is answered -32600, a notification goes
// unseen, and the connection serves on. Text that is no JSON, or nests past
// the depth bound, still ends it.
TEST_F(JsonRpcWebSocketTest, APeersMessagePastTheValueLimitIsDroppedNotTheConnection) {
  auto handler = std::make_shared<log::testing::CaptureHandler>();
  server_ws_.logger = log::Logger(handler);
  server_json_limits_ = base::JSONLimits{.max_depth = 50, .max_values = 1000};
  std::vector<std::string> seen;
  server_handler_ = [&](Connection& c, Incoming& in) {
    seen.push_back(in.method());
    if (!in.IsNotification()) (void)c.Reply(kBG, in.id(), Json{{"pong", true}});
  };
  // The server's reply past what it may send becomes an error reply.
  server_send_json_limits_ = base::JSONLimits{.max_values = 1000};
  StartServer();
  const std::string zeros = base::DumpJSON(Json(std::vector<int>(5000, 0)));
  auto events = RunPeer(nlohmann::json::array({
      {"send", R"({"jsonrpc":"2.0","id":"big","method":"turn/steer","params":)" + zeros + "}"},
      {"send", R"({"jsonrpc":"2.0","method":"turn/update","params":)" + zeros + "}"},
      {"send", R"({"jsonrpc":"2.0","params":)" + zeros + R"(,"method":"x","id":[1]})"},
      {"send", R"({"jsonrpc":"2.0","id":4,"result":)" + zeros + "}"},
      {"send", R"({"jsonrpc":"2.0","id":5,"method":"ping"})"},
      {"recv", 2},
  }));
  auto m = Messages(events);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["id"], "big");
  EXPECT_EQ(m[0]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(m[0]["error"]["message"], "invalid request: message exceeds the limit of 1000 values");
  EXPECT_EQ(m[1]["id"], 5);
  EXPECT_EQ(m[1]["result"]["pong"], true);
  EXPECT_THAT(NextServerReason().message(), HasSubstr("connection lost"));
  EXPECT_EQ(seen, std::vector<std::string>{"ping"});
  size_t warned = 0;
  for (const auto& rec : handler->Records()) {
    warned += rec.message == "jsonrpc: message from peer exceeds the value limit; dropped";
  }
  EXPECT_EQ(warned, 4u);

  // Past the value limit and broken, or too deep: a broken peer, closed.
  for (const std::string& text : {R"({"jsonrpc":"2.0","method":"x","params":)" + zeros,
                                  R"({"jsonrpc":"2.0","method":"x","params":[)" + zeros + "," +
                                      std::string(60, '[') + std::string(60, ']') + "]}"}) {
    (void)RunPeer(nlohmann::json::array({{"send", text}, {"wait_close"}}));
    EXPECT_THAT(NextServerReason().message(), HasSubstr("jsonrpc: invalid JSON from peer"));
  }

  // Our own reply past the server's send limit goes out as an error.
  server_handler_ = [](Connection& c, Incoming& in) {
    (void)c.Reply(kBG, in.id(), Json(std::vector<int>(5000, 0)));
  };
  auto client = Dial();
  ASSERT_TRUE(client);
  auto big = client->Call(kBG, "zeros", Json());
  ASSERT_FALSE(big);
  auto e = AsRPCError(big.error());
  ASSERT_TRUE(e) << big.error().message();
  EXPECT_EQ(e->code, kInternalError);
  EXPECT_EQ(e->message, "reply exceeds the message limit of 1000 values");
}

TEST_F(JsonRpcWebSocketTest, IdleButLivePeersStayConnected) {
  server_ws_.idle_interval = std::chrono::milliseconds(50);
  server_handler_ = [](Connection& c, Incoming& in) { (void)c.Reply(kBG, in.id(), Json(true)); };
  StartServer();
  websocket::Options wo;
  wo.idle_interval = std::chrono::milliseconds(50);
  auto client = Dial({}, wo);
  ASSERT_TRUE(client);
  // Many intervals with no message: the pings keep both ends alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto r = client->Call(kBG, "still/there", Json());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(server_disconnects_.load(), 0);
}

// ---- our server against an independent client ---------------------------------

TEST_F(JsonRpcWebSocketTest, IndependentPeerGetsItsIDsBackAsTheSameJSONValues) {
  server_handler_ = [this](Connection& c, Incoming& in) {
    if (in.method() != "hold") {
      (void)c.Reply(kBG, in.id(), Json{{"pong", in.id().text()}});
      return;
    }
    Hold(in);
    if (held_.Size() < 2) return;
    // Both 1 and "1" are pending now; answer the string first.
    Held a = *held_.TryReceive(), b = *held_.TryReceive();
    for (const Held& h : {b, a}) (void)c.Reply(kBG, h.id, Json{{"who", h.params["who"]}});
  };
  StartServer();
  nlohmann::json script = nlohmann::json::array({
      {"send", R"({"jsonrpc":"2.0","id":1,"method":"hold","params":{"who":"number"}})"},
      {"send", R"({"jsonrpc":"2.0","id":"1","method":"hold","params":{"who":"string"}})"},
      {"send", R"({"jsonrpc":"2.0","id":{"a":1},"method":"x"})"},
      {"send", R"({"jsonrpc":"2.0","id":[1],"method":"x"})"},
      {"send", R"({"jsonrpc":"2.0","id":true,"method":"x"})"},
      {"send", R"({"jsonrpc":"2.0","id":7,"method":5})"},
      {"send", R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})"},
      {"send", R"({"jsonrpc":"2.0","id":99,"result":"nobody asked"})"},
      {"recv", 7},
  });
  auto m = Messages(RunPeer(script));
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].dump(), R"({"id":"1","jsonrpc":"2.0","result":{"who":"string"}})");
  EXPECT_EQ(m[1].dump(), R"({"id":1,"jsonrpc":"2.0","result":{"who":"number"}})");
  for (int i : {2, 3, 4}) {
    EXPECT_TRUE(m[i]["id"].is_null()) << m[i];
    EXPECT_EQ(m[i]["error"]["code"], kInvalidRequest) << m[i];
  }
  EXPECT_EQ(m[5]["id"], 7);
  EXPECT_EQ(m[5]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(m[6]["id"], 2.5);
  EXPECT_EQ(m[6]["result"]["pong"], "2.5");
  // None of it was a fault that ends the connection: it ended when the peer left.
  EXPECT_THAT(NextServerReason().message(), HasSubstr("connection lost"));
}

TEST_F(JsonRpcWebSocketTest, IndependentPeerAnswersOurServersCall) {
  StartServer();
  base::Result<Json> got = Json();
  std::jthread server_side([&] {
    Connection* c = ServerConn();
    if (c) got = c->Call(kBG, "session/state/get", Json{{"chat_id", "c1"}});
  });
  auto events = RunPeer(nlohmann::json::array({{"answer", 1}}));
  server_side.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::DumpJSON(*got), R"({"echo":{"chat_id":"c1"}})");
  auto m = Messages(events);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["id"], 0);
  EXPECT_EQ(m[0]["method"], "session/state/get");
}

TEST_F(JsonRpcWebSocketTest, HelloPipelinedWithTheUpgradeAndFragmentedMessagesArrive) {
  server_handler_ = [](Connection& c, Incoming& in) {
    (void)c.Reply(kBG, in.id(),
                  Json{{"method", in.method()}, {"bytes", base::DumpJSON(in.params()).size()}});
  };
  StartServer();
  const std::string hello =
      R"({"jsonrpc":"2.0","id":0,"method":"runner/hello","params":{"runner_id":"local"}})";
  // Larger than any buffer the upgrade's first read might use.
  const std::string big_hello =
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"runner/hello","params":{{"pad":"{}"}}}})",
                  std::string(20000, 'p'));
  nlohmann::json script = nlohmann::json::array({
      {"send_fragments",
       {R"({"jsonrpc":"2.0","id":2,)", R"("method":"in/parts",)", R"("params":{}})"}},
      {"recv", 3},
  });
  // Any origin is fine: the credential is a header no web page can set.
  auto m = Messages(RunPeer(script, {"--pipeline", hello, "--pipeline", big_hello, "--header",
                                     "Origin: https://elsewhere.example"}));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].dump(),
            R"({"id":0,"jsonrpc":"2.0","result":{"bytes":21,"method":"runner/hello"}})");
  EXPECT_EQ(m[1]["id"], 1);
  EXPECT_EQ(m[1]["result"]["bytes"], 20010);
  EXPECT_EQ(m[2]["result"]["method"], "in/parts");
}

// Found by fuzzing: a message exactly at the limit whose last frame was
// empty was refused as too big (the reader took one more byte as
// announced). It arrives however it is framed; one byte more does not.
TEST_F(JsonRpcWebSocketTest, AMessageAtTheLimitArrivesWhateverItsFrames) {
  constexpr size_t kLimit = 128;
  server_ws_.max_message_bytes = kLimit;
  server_handler_ = [](Connection& c, Incoming& in) { (void)c.Reply(kBG, in.id(), Json(1)); };
  StartServer();
  const std::string head = R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"p":")";
  const std::string tail = R"("}})";
  const std::string at_limit = head + std::string(kLimit - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(at_limit.size(), kLimit);
  for (const auto& parts : std::vector<std::vector<std::string>>{
           {at_limit, ""},
           {at_limit.substr(0, 100), at_limit.substr(100), ""},
           {at_limit},
       }) {
    SCOPED_TRACE(parts.size());
    auto m = Messages(RunPeer(nlohmann::json::array({{"send_fragments", parts}, {"recv", 1}})));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["result"], 1);
  }
  const std::string over = head + std::string(kLimit + 1 - head.size() - tail.size(), 'p') + tail;
  auto none = Messages(RunPeer(nlohmann::json::array(
      {{"send_fragments", {over.substr(0, kLimit), over.substr(kLimit), ""}}, {"recv", 1}})));
  EXPECT_TRUE(none.empty());
  // The reasons of the earlier connections come first.
  bool refused = false;
  for (int i = 0; i < 4 && !refused; ++i) {
    refused =
        NextServerReason().message().find("exceeds the limit of 128 bytes") != std::string::npos;
  }
  EXPECT_TRUE(refused);
}

// Found by fuzzing: a text message that stopped inside a character got
// through when its last frame was empty. It ends the connection; a whole
// character split over frames arrives.
TEST_F(JsonRpcWebSocketTest, ATextMessageEndingInsideACharacterEndsTheConnection) {
  server_handler_ = [](Connection& c, Incoming& in) { (void)c.Reply(kBG, in.id(), Json(1)); };
  StartServer();
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  const std::string head = R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"p":")";
  auto m = Messages(RunPeer(nlohmann::json::array(
      {{"send_fragments_hex", {hex(head + "\xc3"), hex("\xa9\"}}"), ""}}, {"recv", 1}})));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["result"], 1);
  (void)NextServerReason();
  auto none = Messages(RunPeer(nlohmann::json::array(
      {{"send_fragments_hex", {hex(head + "\"}}\xe2\x82"), ""}}, {"recv", 1}})));
  EXPECT_TRUE(none.empty());
  EXPECT_THAT(NextServerReason().message(), HasSubstr("not UTF-8"));
}

TEST_F(JsonRpcWebSocketTest, PeerFaultsEndTheConnection) {
  log::testing::CaptureHandler* capture = nullptr;
  auto handler = std::make_shared<log::testing::CaptureHandler>();
  capture = handler.get();
  server_ws_.logger = log::Logger(handler);
  server_ws_.max_message_bytes = 64 << 10;
  server_handler_ = [](Connection& c, Incoming& in) { (void)c.Reply(kBG, in.id(), Json()); };
  StartServer();
  struct Row {
    std::string name;
    nlohmann::json step;
    std::string reason;
    int close_code;  // what the peer is told; 0 when the socket just goes
  };
  std::vector<Row> rows = {
      {"invalid JSON", {"send", "{not json"}, "jsonrpc: invalid JSON from peer", 0},
      {"nested past the parser's depth cap",
       {"send", std::string(20000, '[')},
       "jsonrpc: invalid JSON from peer",
       0},
      {"batch", {"send", R"([{"jsonrpc":"2.0","id":1,"method":"x"}])"}, "batch messages", 0},
      {"no method, result or error",
       {"send", R"({"jsonrpc":"2.0","id":3})"},
       "neither a request nor a response",
       0},
      {"not an object", {"send", "42"}, "neither a request nor a response", 0},
      {"binary frame",
       {"send_binary", R"({"jsonrpc":"2.0","method":"x"})"},
       "binary message",
       1003},
      {"oversized",
       {"send_big", 100000},
       "incoming message of 100000 bytes exceeds the limit of 65536 bytes",
       1009},
      {"vanishes mid-message", {"send_truncated", 1000, 10}, "connection lost", -1},
  };
  for (const Row& r : rows) {
    nlohmann::json script = nlohmann::json::array({r.step, {"wait_close"}});
    auto events = RunPeer(script);
    base::Error why = NextServerReason();
    EXPECT_THAT(why.message(), HasSubstr(r.reason)) << r.name;
    if (r.close_code > 0) {
      bool told = false;
      for (const auto& e : events) told |= e["event"] == "close" && e["code"] == r.close_code;
      EXPECT_TRUE(told) << r.name;
    }
  }
  bool logged_size = false;
  for (const auto& rec : capture->Records()) {
    const log::Value* size = log::testing::Attr(rec, "size_bytes");
    logged_size |= size != nullptr && size->uint64() == 100000;
  }
  EXPECT_TRUE(logged_size);
  EXPECT_EQ(server_disconnects_.load(), static_cast<int>(rows.size()));
}

TEST_F(JsonRpcWebSocketTest, ASlowReaderMakesOtherThreadsWaitButNeverTheReader) {
  constexpr size_t kChunk = 64 << 10;
  server_ws_.write_queue_bytes = kChunk;
  server_handler_ = [this](Connection& c, Incoming&) {
    // On the reader: far more than the queue bound and the socket buffers
    // hold while the peer reads nothing, and none of it may wait.
    int sent = 0;
    for (int i = 0; i < 300; ++i)
      sent += c.Notify(kBG, "chunk", Json(std::string(kChunk, 'c'))) ? 1 : 0;
    (void)notes_.TrySend(fmt::format("reader sent {}", sent));
    tasks_.Go("flooder", [this, &c](std::stop_token) {
      auto [ctx, cancel] = base::Context::WithTimeout(kBG, std::chrono::milliseconds(200));
      base::Status st = c.Notify(ctx, "chunk", Json("one more"));
      (void)notes_.TrySend(st ? "task sent" : st.error().message());
      cancel();
    });
  };
  StartServer();
  auto peer = FakeProcess::Start(
      VELMORA_FAKES_DIR, "ws_peer.py",
      {URL(), "--script",
       R"([["send", "{\"jsonrpc\":\"2.0\",\"method\":\"flood\"}"], ["silent", 60]])"},
      /*port_line=*/false);
  ASSERT_TRUE(peer);
  EXPECT_EQ(*notes_.Receive(kBG, kGuard), "reader sent 300");
  EXPECT_EQ(*notes_.Receive(kBG, kGuard), base::ErrDeadlineExceeded.message());
}

TEST_F(JsonRpcWebSocketTest, KeepAliveEndsASilentPeer) {
  server_ws_.idle_interval = std::chrono::milliseconds(100);
  StartServer();
  auto peer = FakeProcess::Start(VELMORA_FAKES_DIR, "ws_peer.py",
                                 {URL(), "--script", R"([["silent", 60]])"}, /*port_line=*/false);
  ASSERT_TRUE(peer);
  base::Error why = NextServerReason();
  EXPECT_TRUE(base::Is(why, websocket::ErrIdleTimeout)) << why.message();
}

}  // namespace
}  // namespace velmora::jsonrpc
