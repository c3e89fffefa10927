// The method binder over both transports: a WebSocket pair on loopback, and
// a real child process on stdio (tests/fakes/jsonrpc_line_peer.py echoes
// every line, so the one connection serves its own calls through the child).
#include "base/jsonrpc/methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/http/server.h"
#include "base/jsonrpc/stdio_stream.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/task.h"
#include "base/websocket/client.h"
#include "base/websocket/server.h"

namespace velmora::jsonrpc {

// Records of the table below, with their codec beside them.
struct Sum {
  // The zeros stand in for members the params leave out: {"a":1} decodes as a=1, b=0.
  int64_t a = 0;
  int64_t b = 0;
};
struct Total {
  int64_t total = 0;
};
struct Note {
  std::string text;
};

// Declared in the record's own namespace, where argument-dependent lookup through
// `std::type_identity<Sum>` finds it from the binder's templates.
base::Result<Sum> DecodeParams(std::type_identity<Sum>, const Json* p) {
  if (p == nullptr || !p->is_object()) {
    return base::Fail(base::Error::New("sum params must be an object"));
  }
  Sum s;
  // Pairs each key with the field it fills. The keys are tried in order and the first bad one ends
  // decoding, so {"a":"x"} reports "a must be an integer" whatever b is.
  for (auto [key, dst] : {std::pair{"a", &s.a}, std::pair{"b", &s.b}}) {
    auto it = p->find(key);
    if (it == p->end()) continue;
    if (!it->is_number_integer()) return base::Fail(base::Errorf("{} must be an integer", key));
    *dst = it->get<int64_t>();
  }
  return s;
}
// Used on the calling side: CallAs<Total> decodes the reply's result with it.
base::Result<Total> DecodeParams(std::type_identity<Total>, const Json* p) {
  if (p == nullptr || !p->is_object() || !p->contains("total")) {
    return base::Fail(base::Error::New("no total"));
  }
  return Total{(*p)["total"].get<int64_t>()};
}
// Encodes what the "sum" handler returns, giving {"total":5} for a total of 5.
Json EncodeResult(const Total& t) { return Json{{"total", t.total}}; }
// Encodes in the other direction, as CallAs turns a Sum into the params of a call.
Json EncodeResult(const Sum& s) { return Json{{"a", s.a}, {"b", s.b}}; }
base::Result<Note> DecodeParams(std::type_identity<Note>, const Json* p) {
  if (p == nullptr || !p->is_object() || !(*p)["text"].is_string()) {
    return base::Fail(base::Error::New("note needs a text"));
  }
  return Note{(*p)["text"].get<std::string>()};
}

namespace {

using ::testing::HasSubstr;
const base::Context kMethodsBG;
constexpr auto kMethodsGuard = std::chrono::seconds(30);  // against hangs only

// One connection that calls, and a peer end that serves `methods` (over
// stdio both are the same connection, reached through the echoing child).
class Link {
 public:
  // The fixture owns its link through a pointer to this base, so the derived destructor has to be
  // reached from here.
  virtual ~Link() = default;
  virtual Connection& caller() = 0;
};

class WebSocketLink final : public Link {
 public:
  explicit WebSocketLink(Methods& m) {
    // Port 0 lets the system pick a free port, read back below through `port()`, so test runs side
    // by side do not collide.
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    // The handler keeps a reference to the table, which must therefore outlive this link.
    server_->Serve([this, &m](http::ResponseWriter& w, http::Request& r) {
      auto ws = websocket::Accept(w, r, websocket::Options{});
      if (!ws) return;
      Connection::Options o;
      o.handler = m.Handler();
      // The serving end is created inside the server's handler and passed through the one-slot
      // channel to the constructor, which keeps it for the link's lifetime.
      auto c = Connection::Start(NewWebSocketStream(std::move(*ws)), std::move(o));
      (void)accepted_.TrySend(std::move(c));
    });
    websocket::DialOptions d;
    d.env = [](const std::string&) { return std::string(); };
    auto ws = websocket::Dial(kMethodsBG, fmt::format("ws://127.0.0.1:{}/", server_->port()), d);
    EXPECT_TRUE(ws);
    // The withdrawal test depends on this option: it makes a call whose context ends tell the peer
    // so.
    client_ =
        Connection::Start(NewWebSocketStream(std::move(*ws)), {.withdraw_abandoned_calls = true});
    // Waiting here means both ends exist before a test makes its first call.
    auto served = accepted_.Receive(kMethodsBG, kMethodsGuard);
    EXPECT_TRUE(served);
    if (served) served_ = std::move(*served);
  }
  ~WebSocketLink() override {
    // The destructor body runs before any member is destroyed, so both connections are gone by the
    // time `server_` is torn down.
    client_.reset();
    served_.reset();
  }
  Connection& caller() override { return *client_; }

 private:
  base::Channel<std::unique_ptr<Connection>> accepted_{1};
  std::unique_ptr<Connection> client_;
  std::unique_ptr<Connection> served_;
  // Last, so it goes first: its handler hands connections to `accepted_`
  // until its destructor has waited for it.
  std::unique_ptr<http::Server> server_;
};

std::unique_ptr<base::Subprocess> StartPeer(std::vector<std::string> steps = {}) {
  std::vector<std::string> argv = {"python3",
                                   std::string(VELMORA_FAKES_DIR) + "/jsonrpc_line_peer.py"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  auto child = base::Subprocess::Start({.argv = argv, .pipe_stdin = true, .pipe_stdout = true});
  // A fatal assertion cannot be used in a function that returns a value, so a failed start is
  // recorded here and null returned below.
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

class StdioLink final : public Link {
 public:
  // One connection plays both parts. A "sum" request is written to the child, echoed back and
  // served by this handler; the reply is written, echoed in turn, and then completes the waiting
  // call.
  explicit StdioLink(Methods& m) {
    Connection::Options o;
    o.handler = m.Handler();
    o.skip_invalid_messages = true;
    conn_ = Connection::Start(NewChildStdioStream(StartPeer()), std::move(o));
  }
  Connection& caller() override { return *conn_; }

 private:
  std::unique_ptr<Connection> conn_;
};

class MethodsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Methods::Options o;
    // Tasks go into `tasks_`, which gives TearDown something to join before the connection goes
    // away.
    o.spawn = [this](std::function<void()> fn) {
      tasks_.Go("test-method", [fn = std::move(fn)](std::stop_token) { fn(); });
    };
    o.admit_task = [this](Call&) -> std::optional<ErrorObject> {
      // `busy_` is set by the test's thread and read on the reader thread, hence the atomic. A
      // refusal returns before the count, so `admitted_` holds only the tasks let through.
      if (busy_) return ErrorObject{-32000, "busy", ""};
      ++admitted_;
      return std::nullopt;
    };
    // Runs on the reader thread, which must not block, so it uses TrySend into a channel with room
    // for 16.
    o.notification_failed = [this](const Call& call, const base::Error& err) {
      (void)failures_.TrySend(std::string(call.method()) + ": " + err.message());
    };
    o.unknown_notification = [this](std::string_view method, bool request) {
      (void)failures_.TrySend(fmt::format("unbound {} {}", method, request));
    };
    methods_ = std::make_unique<Methods>(std::move(o));
    methods_->Request<Sum>("sum",
                           [](Call&, Sum s) -> base::Result<Total> { return Total{s.a + s.b}; });
    methods_->Request<Json>("fail", [](Call&, Json) -> base::Result<Json> {
      // Code, message and data all differ from the defaults, so the table test can tell that the
      // error arrived unchanged.
      return base::Fail(RPCError({-32010, "nope", R"({"why":1})"}));
    });
    // Blocks until `release_` ends, then answers at once. It is not cancellable, so a caller that
    // gives up leaves it running.
    methods_->Request<Json>("slow",
                            [this](Call&, Json) -> base::Result<Json> {
                              release_.Wait();
                              return Json{{"late", true}};
                            },
                            {.on_task = true});
    methods_->Request<Json>(
        "held",
        [this](Call& call, Json) -> base::Result<Json> {
          (void)held_started_.TrySend(true);
          // `wait` ends on whichever comes first: the call's own context, its parent, or
          // `release_`, whose callback runs `stop`. Since `stop` ends only the child,
          // `call.ctx().Done()` below still tells a withdrawal from a release.
          auto [wait, stop] = base::Context::WithCancel(call.ctx());
          base::ContextCallback on_release = release_.OnDone(stop);
          wait.Wait();
          (void)held_ended_.TrySend(call.ctx().Done() ? "withdrawn" : "released");
          return Json{{"late", true}};
        },
        {.on_task = true, .cancellable = true});
    methods_->Notification<Note>("note", [this](Call&, Note n) {
      (void)notes_.TrySend(n.text);
      return base::Ok();
    });
    if (GetParam() == "websocket") {
      link_ = std::make_unique<WebSocketLink>(*methods_);
    } else {
      link_ = std::make_unique<StdioLink>(*methods_);
    }
  }
  void TearDown() override {
    // The order matters. Without the release, Join would wait forever on a "slow" or "held"
    // handler, and the link can go only after the tasks that still hold its connection by address.
    release_cancel_();
    tasks_.Join();  // a late reply still uses the connection
    link_.reset();
  }

  // Declared ahead of `link_`, whose handlers point into this table, so it is also destroyed after
  // it.
  std::unique_ptr<Methods> methods_;
  std::unique_ptr<Link> link_;
  base::Channel<std::string> notes_{16};
  base::Channel<std::string> failures_{16};
  base::Channel<bool> held_started_{4};
  base::Channel<std::string> held_ended_{4};
  base::TaskGroup tasks_;
  base::Context release_;
  base::Context::CancelFunc release_cancel_;
  std::atomic<bool> busy_ = false;
  std::atomic<int> admitted_ = 0;

 public:
  // The release context exists before SetUp binds the handlers that wait on it.
  MethodsTest() { std::tie(release_, release_cancel_) = base::Context::WithCancel(kMethodsBG); }
};

TEST_P(MethodsTest, AnswersTheTable) {
  struct Row {
    const char* name;
    const char* method;
    Json params;
    int64_t code;  // 0: a result
    std::string text;
    Json result;
  };
  const std::vector<Row> rows = {
      {"good call", "sum", {{"a", 2}, {"b", 3}}, 0, "", {{"total", 5}}},
      {"unknown method", "no/such", Json::object(), kMethodNotFound, "method not found: no/such"},
      {"bad params", "sum", {{"a", "x"}}, kInvalidParams, "a must be an integer"},
      {"absent params", "sum", nullptr, kInvalidParams, "sum params must be an object"},
      {"notification method with an id",
       "note",
       {{"text", "x"}},
       kMethodNotFound,
       "method not found: note"},
      {"handler error keeps code and data", "fail", nullptr, -32010, "nope"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The expected values are the same for both transports, as this goes through the Link
    // interface alone.
    auto got = link_->caller().Call(kMethodsBG, r.method, r.params);
    if (r.code == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.result);
      continue;
    }
    ASSERT_FALSE(got);
    auto e = AsRPCError(got.error());
    // Fails when the call broke in some other way, such as a lost connection, rather than being
    // answered with a JSON-RPC error.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, r.code);
    EXPECT_EQ(e->message, r.text);
    // Among these rows only "fail" supplies data, so it is the only one checked for it.
    if (r.code == -32010) {
      EXPECT_EQ(e->data, R"({"why":1})");
    }
  }
  // Nothing above reached the notification side.
  EXPECT_FALSE(failures_.TryReceive());
}

TEST_P(MethodsTest, NotificationsAreDeliveredOrDroppedNeverAnswered) {
  Connection& c = link_->caller();
  ASSERT_TRUE(c.Notify(kMethodsBG, "note", Json{{"text", "hello"}}));
  auto note = notes_.Receive(kMethodsBG, kMethodsGuard);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "hello");
  // Bad params, an unbound name and a request method without an id are
  // reported, in order, and none is answered.
  ASSERT_TRUE(c.Notify(kMethodsBG, "note", Json{{"text", 5}}));
  ASSERT_TRUE(c.Notify(kMethodsBG, "nobody", Json::object()));
  ASSERT_TRUE(c.Notify(kMethodsBG, "sum", Json{{"a", 1}}));
  // These messages are handled inline on one reader thread, so the reports arrive in sending
  // order. The flag after the name is true for "sum", which is bound as a request, and false for
  // "nobody", which is not bound at all.
  for (std::string want : {"note: note needs a text", "unbound nobody false", "unbound sum true"}) {
    auto f = failures_.Receive(kMethodsBG, kMethodsGuard);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, want);
  }
  // The connection still matches a reply to its call after the dropped notifications: 1 + 1 gives
  // a total of 2.
  auto after = c.Call(kMethodsBG, "sum", Json{{"a", 1}, {"b", 1}});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Json({{"total", 2}}));
}

// A request the task gate refuses is answered with the gate's error at once
// and never reaches a task; requests answered on the reader pass untouched.
TEST_P(MethodsTest, ATaskTheGateRefusesIsAnsweredAndNeverSpawned) {
  Connection& c = link_->caller();
  busy_ = true;
  // "slow" would wait on `release_`, which has not ended, so getting an answer at all shows that
  // the handler did not run.
  auto refused = c.Call(kMethodsBG, "slow", nullptr);
  ASSERT_FALSE(refused);
  auto e = AsRPCError(refused.error());
  ASSERT_TRUE(e) << refused.error().message();
  EXPECT_EQ(e->code, -32000);
  EXPECT_EQ(e->message, "busy");
  EXPECT_EQ(admitted_.load(), 0);
  // "sum" is not bound `.on_task`, so `admit_task` is not asked and the call succeeds while
  // `busy_` is still set.
  auto inline_answer = c.Call(kMethodsBG, "sum", Json{{"a", 1}, {"b", 2}});
  ASSERT_TRUE(inline_answer);
  EXPECT_EQ(*inline_answer, Json({{"total", 3}}));
  busy_ = false;
  // Released before the second call, which would otherwise block with nobody left to free it.
  release_cancel_();
  auto served = c.Call(kMethodsBG, "slow", nullptr);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(*served, Json({{"late", true}}));
  // Only the second "slow" counts: the first was refused, and "sum" never came to the task gate.
  EXPECT_EQ(admitted_.load(), 1);
}

TEST_P(MethodsTest, AReplyToAnIdNobodyWaitsForIsIgnored) {
  Connection& c = link_->caller();
  // The handler cannot finish before `release_` ends, so the deadline is certain to come first,
  // whatever the machine's speed.
  auto [ctx, cancel] = base::Context::WithTimeout(kMethodsBG, std::chrono::milliseconds(200));
  auto gave_up = c.Call(ctx, "slow", nullptr);
  cancel();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(base::Is(gave_up.error(), base::ErrDeadlineExceeded)) << gave_up.error().message();
  // The late reply now comes for an id nobody waits for.
  release_cancel_();
  // Join returns once the task has tried to send its late reply, so that reply is already on its
  // way before the next call is made.
  tasks_.Join();
  auto typed = CallAs<Total>(c, kMethodsBG, "sum", Sum{4, 5});
  ASSERT_TRUE(typed) << typed.error().message();
  // 4 + 5 is 9, so this call got its own answer and not the late {"late":true}.
  EXPECT_EQ(typed->total, 9);
  EXPECT_FALSE(c.Disconnected().Done());
}

// A caller that gives up withdraws its request, and a handler bound as
// cancellable sees its context end: what it waited on for the caller (a
// person's answer) is let go. A withdrawal naming nothing running is
// nobody's concern.
TEST_P(MethodsTest, AWithdrawnRequestEndsItsCancellableHandler) {
  // On stdio the caller and the server are the same connection, so there is no separate peer to
  // withdraw from.
  if (GetParam() != "websocket") GTEST_SKIP() << "the line peer plays the server's part";
  Connection& c = link_->caller();
  auto [ctx, cancel] = base::Context::WithCancel(kMethodsBG);
  base::TaskGroup caller;
  // Call blocks until it is answered or its context ends, so it runs on a task while the test
  // cancels from outside.
  caller.Go("caller", [&c, ctx = ctx](std::stop_token) { (void)c.Call(ctx, "held", nullptr); });
  // `serve` registers the request before spawning its task, so once the handler has started, the
  // withdrawal is sure to find an entry.
  ASSERT_TRUE(held_started_.Receive(kMethodsBG, kMethodsGuard));
  cancel();
  auto ended = held_ended_.Receive(kMethodsBG, kMethodsGuard);
  // Joined ahead of the assertion, which would otherwise leave the test early on failure.
  caller.Join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "withdrawn");

  // No running request has this id, so `withdraw` finds no entry and returns.
  ASSERT_TRUE(c.Notify(kMethodsBG, kCancelRequestMethod, Json{{"id", 12345}}));
  // The reader takes messages in order, so once this call is answered the withdrawal before it has
  // been handled, and the empty `failures_` below shows that it was not reported as an unknown
  // notification.
  auto typed = CallAs<Total>(c, kMethodsBG, "sum", Sum{4, 5});
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_FALSE(failures_.TryReceive().has_value());
  EXPECT_FALSE(c.Disconnected().Done());
}

// Runs each test once per transport. The parameter becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, MethodsTest, ::testing::Values("websocket", "stdio"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::jsonrpc
