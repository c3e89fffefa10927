// The runner gateway against a runner written on another stack
// (tests/fakes/fake_runner.py, a child process) over a real loopback server.
#include "api/gateway/runner_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/gateway/gateway_testing.h"
#include "base/base64.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/log/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "runnerproto/turn.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace rp = runnerproto;

using namespace gateway_testing;

// Accepts what it is told and keeps it for the test to read. The registry calls it from its own
// tasks, so both lists are guarded by `mu`, and tests that check them first call
// `registry->Close()`, which joins those tasks and makes the lists final.
class RecordingObserver : public RunnerLifecycleObserver {
 public:
  // Returning Ok matters here: a failure would keep the connection from becoming ready and close
  // it.
  base::Status RunnerHelloAccepted(const base::Context&,
                                   const RunnerHelloAcceptedEvent& e) override {
    std::lock_guard l(mu);
    hellos.push_back(e);
    return base::Ok();
  }
  // Keeps the id alone, so a test can compare the whole list with `{"local"}`, or expect it empty
  // when the connection was replaced or reset.
  base::Status RunnerDisconnected(const base::Context&, const RunnerDisconnectedEvent& e) override {
    std::lock_guard l(mu);
    disconnects.push_back(e.runner_id);
    return base::Ok();
  }
  // Public so that a test can hold it while reading the two lists below.
  std::mutex mu;
  std::vector<RunnerHelloAcceptedEvent> hellos;
  std::vector<std::string> disconnects;
};

// ---- Connect ------------------------------------------------------------------

class CountingAuthenticator : public RunnerAuthenticator {
 public:
  // Rejects whoever asks and counts the question. A count still at zero therefore proves that the
  // request was turned away before authentication, and a request that did get here would show 401
  // instead of 400.
  base::Result<RunnerAdmission> AuthenticateRunner(const base::Context&, const http::Request&,
                                                   std::string_view) override {
    ++calls;
    return base::Fail(ErrRunnerAdmissionRejected);
  }
  int calls = 0;
};

// Drives HandleConnect directly with a recording writer, with no server and no socket. That is
// enough because every case is refused before the upgrade. The three registries differ in their
// authenticator: one that counts, one that knows the local secret, and none at all.
TEST(RunnerGatewayTest, ConnectRefusals) {
  auto counting = std::make_shared<CountingAuthenticator>();
  RunnerRegistry by_count(RunnerRegistryOptions{.authenticator = counting});
  RunnerRegistry local(
      RunnerRegistryOptions{.authenticator = NewLocalSharedSecretRunnerAuthenticator(kSecret)});
  RunnerRegistry none(RunnerRegistryOptions{});
  std::string changed = kSecret;
  // Flipping the lowest bit gives a different last byte at the same length, so this case fails on
  // content alone. The "one character added" case covers the opposite: the right bytes with a
  // wrong length.
  changed.back() ^= 1;
  struct Case {
    std::string name;
    RunnerRegistry* registry;
    // `query` goes in as the raw query string. The blank id is written as an encoded space and
    // tab, so it is found empty only after decoding and trimming.
    std::string query, authorization;
    int status;
    std::string body;
  } cases[] = {
      {"no runner_id", &by_count, "", "Bearer " + kSecret, 400, "runner_id required\n"},
      {"blank runner_id", &by_count, "runner_id=%20%09", "Bearer " + kSecret, 400,
       "runner_id required\n"},
      {"lower-case scheme", &local, "runner_id=local", "bearer " + kSecret, 401, "unauthorized\n"},
      {"scheme alone", &local, "runner_id=local", "Bearer ", 401, "unauthorized\n"},
      {"last byte changed", &local, "runner_id=local", "Bearer " + changed, 401, "unauthorized\n"},
      {"one character added", &local, "runner_id=local", "Bearer " + kSecret + "x", 401,
       "unauthorized\n"},
      {"sandbox with the local secret", &local, "runner_id=local&sandbox_id=sb",
       "Bearer " + kSecret, 401, "unauthorized\n"},
      {"no authenticator", &none, "runner_id=local", "Bearer " + kSecret, 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.raw_query = c.query;
    r.headers.Set("Authorization", c.authorization);
    http::RecordingResponseWriter w;
    c.registry->HandleConnect(w, r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }
  // The id is checked before anyone is asked who the caller is.
  EXPECT_EQ(counting->calls, 0);
}

// A project id in the query does not by itself make the connect a remote one: with the local
// secret it is still admitted as "local". Compare the `sandbox_id` case above, which the same kind
// of authenticator refuses.
TEST(RunnerGatewayTest, OnlyTheProjectIdStillConnectsAsLocal) {
  Gateway gw;
  FakeRunner runner(gw.port(), "local", R"([["hello"],["wait_close"]])",
                    {"--query", "workspace_project_id=wp_1"});
  ASSERT_TRUE(runner.Next("open").is_object());
  // Resolve never waits, so readiness has to be awaited before the line below may call `value()`
  // on its result.
  ASSERT_NE(gw.WaitReady("local"), nullptr);
  EXPECT_EQ(gw.registry->Resolve("local").value()->admission().kind, "local");
}

// ---- Remote reservation -------------------------------------------------------

class StaticVerifier : public RunnerAdmissionVerifier {
 public:
  // Admits any runner id with any credential, always into the same environment, account, workspace
  // and sandbox. Tests must put these same ids in the connect query and the hello, except where a
  // mismatch is the point, as with "sb_2" and "ws_2" further down.
  base::Result<RunnerAdmissionRecord> AuthenticateRunnerAdmission(
      const base::Context&, std::string_view runner_id, std::string_view,
      std::chrono::system_clock::time_point) override {
    // The lease end is computed at each call, one hour ahead, so it cannot run out during a test.
    return RunnerAdmissionRecord{.runner_id = std::string(runner_id),
                                 .environment_id = "env_1",
                                 .account_id = "acc_1",
                                 .workspace_id = "ws_1",
                                 .workspace_project_id = "wp_1",
                                 .sandbox_id = "sb_1",
                                 .replacement_policy = policy,
                                 .lease_expires_at = std::chrono::system_clock::now() + 1h};
  }
  // Under this policy a second connect is refused while the first socket is still alive, which is
  // what the next test shows with its 409.
  std::string policy = "replace_disconnected_same_environment";
};

// Three connects share one runner id. The first holds it, the second is refused because the first
// still lives, and the third gets in after a reset but fails at its hello. The order matters:
// without the reset the third would be refused like the second.
TEST(RunnerGatewayTest, RemoteRunnerIsRefusedWhileItsSocketLives) {
  Gateway gw(RunnerRegistryOptions{
      .authenticator = NewExecutionPlaneRunnerAuthenticator(std::make_shared<StaticVerifier>())});
  const std::vector<std::string> query = {
      "--query", "environment_id=env_1",     "--query", "sandbox_id=sb_1",
      "--query", "account_id=acc_1",         "--query", "workspace_id=ws_1",
      "--query", "workspace_project_id=wp_1"};
  FakeRunner first(gw.port(), "rr_1",
                   R"([["hello",{"environment_id":"env_1","sandbox_id":"sb_1",
                       "connection_kind":"e2b"}],["wait_close"]])",
                   query, "one-time-token");
  ASSERT_TRUE(first.Next("hello_reply").contains("result"));
  ASSERT_NE(gw.WaitReady("rr_1"), nullptr);

  // The script is empty because this runner is answered with a plain HTTP status and never gets a
  // socket to speak on.
  FakeRunner second(gw.port(), "rr_1", "[]", query, "one-time-token");
  auto refused = second.Next("refused");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["status"], 409);
  EXPECT_EQ(refused["body"], "runner replacement rejected\n");

  // A hello naming another sandbox than the admission is refused.
  gw.registry->ResetRunnerConnection("rr_1");
  // Waits until the first runner has seen its socket end, so the third connect does not race with
  // a connection that is still closing.
  first.Finish();
  FakeRunner third(gw.port(), "rr_1",
                   R"([["hello",{"environment_id":"env_1","sandbox_id":"sb_2"}],["wait_close"]])",
                   query, "one-time-token");
  // The connect query named sb_1 and so passed admission; the hello then says sb_2. The hello is
  // compared with the admission, not just accepted because the connect was.
  EXPECT_EQ(ErrorMessage(third.Next("hello_reply")),
            "runner endpoint: runner/hello sandbox_id does not match admission");
  third.Finish();
  // The runner may see the end of its socket as a close frame or as a bare end of stream. Either
  // will do, so the two counts are added and must make exactly one. Other tests below use the same
  // sum.
  EXPECT_EQ(third.Count("eof", "") + third.Count("close", ""), 1u);
}

// ---- Hello --------------------------------------------------------------------

TEST(RunnerGatewayTest, HelloChecks) {
  // One gateway serves all the cases under the same id, which works because each case waits for
  // its runner to finish before the next one connects.
  Gateway gw;
  struct Case {
    // `overrides` is a JSON object of hello fields that the case changes; the fields it leaves out
    // stay valid, so each case has a single cause of failure.
    std::string name, runner_id, overrides, error;
  } cases[] = {
      {"no runner_id", "local", R"({"runner_id":"  "})",
       "runner endpoint: runner/hello requires runner_id"},
      {"other runner_id", "local", R"({"runner_id":"other"})",
       "runner endpoint: runner/hello runner_id \"other\" does not match connection runner_id "
       "\"local\""},
      {"blank version", "local", R"({"runner_version":" "})",
       "runner endpoint: runner/hello requires runner_version"},
      {"protocol 2.0", "local", R"({"protocol_version":{"major":2,"minor":0}})",
       "runner endpoint: unsupported runner protocol 2.0"},
      {"protocol 1.1", "local", R"({"protocol_version":{"major":1,"minor":1}})",
       "runner endpoint: unsupported runner protocol 1.1"},
      {"undecodable", "local", R"({"runner_version":7})", "runner endpoint: decode runner/hello: "},
  };
  for (const auto& c : cases) {
    // The script sends a second, unmodified hello after the bad one. If the connection stayed
    // open, that hello would be answered and the count below would be two.
    FakeRunner runner(gw.port(), c.runner_id,
                      R"([["hello",)" + c.overrides + R"(],["hello"],["wait_close"]])");
    auto reply = runner.Next("hello_reply");
    // A substring match, because for the undecodable hello only the start of the message is fixed;
    // the decoder's own text follows it.
    EXPECT_THAT(ErrorMessage(reply), HasSubstr(c.error)) << c.name;
    if (reply.contains("error")) {
      EXPECT_EQ(reply["error"]["code"], -32602) << c.name;
    }
    // The connection closes after a failed hello: no second try.
    runner.Finish();
    EXPECT_EQ(runner.Count("hello_reply", ""), 1u) << c.name;
    EXPECT_FALSE(gw.registry->Resolve("local")) << c.name;
  }
}

// Covers two rules in one connection: the id is compared after trimming, and a hello is accepted
// once. The connect says " local ", the hello says "local ", and the observer must be told
// "local".
TEST(RunnerGatewayTest, HelloAcceptsPaddedIdAndRefusesASecondHello) {
  auto observer = std::make_shared<RecordingObserver>();
  Gateway gw(RunnerRegistryOptions{.lifecycle = observer});
  // The second hello waits behind a turn/cancel, which the gateway sends once the connection is
  // ready. This way it is refused as a repeat on a ready connection and not as something sent too
  // early.
  FakeRunner runner(gw.port(), " local ",
                    R"([["hello",{"runner_id":"local "}],["await_notification","turn/cancel"],
                        ["hello"],["wait_close"]])");
  auto reply = runner.Next("hello_reply");
  TellReady(gw);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["protocol"], nlohmann::json({{"major", 1}, {"minor", 0}}));
  EXPECT_EQ(reply["result"]["heartbeat_interval_seconds"], 30);
  EXPECT_EQ(reply["result"]["turn_updates"], true);
  // The runtime settings are not part of the hello's reply. They travel in a request of their own,
  // session/runtime-config/set, which the runner gets afterwards.
  EXPECT_FALSE(reply["result"].contains("runtime_config"));
  EXPECT_EQ(reply["result"]["accepted_capabilities"],
            nlohmann::json({"fs.read", "fs.write", "terminal.open"}));
  // The repeat is refused with -32600, a protocol misuse, where a hello with bad content gets
  // -32602 in the test above.
  auto second = runner.Next("hello_reply");
  EXPECT_EQ(second["error"]["code"], -32600);
  EXPECT_EQ(ErrorMessage(second), rp::kHelloAlreadyCompletedMessage);
  runner.Finish();
  EXPECT_EQ(runner.seen.back()["event"], "done");
  EXPECT_TRUE(runner.Count("eof", "") + runner.Count("close", "") == 1u);
  // Close joins the disconnect watchers, so the disconnect has been recorded before the lists are
  // read. Reading them right after Finish could be too early.
  gw.registry->Close();
  std::lock_guard l(observer->mu);
  ASSERT_EQ(observer->hellos.size(), 1u);
  EXPECT_EQ(observer->hellos[0].runner_id, "local");
  EXPECT_EQ(observer->hellos[0].connection_kind, "local");
  EXPECT_EQ(observer->disconnects, std::vector<std::string>{"local"});
}

// The runner connects and says nothing. It has no reason to end by itself, so Finish returns
// because the server closed the socket when the 200 ms were over.
TEST(RunnerGatewayTest, SilentRunnerIsClosedAfterTheHelloTimeOut) {
  Gateway gw(RunnerRegistryOptions{.hello_timeout = 200ms});
  FakeRunner runner(gw.port(), "local", R"([["wait_close"]])");
  runner.Finish();
  EXPECT_EQ(runner.Count("eof", "") + runner.Count("close", ""), 1u);
  EXPECT_TRUE(
      gw.Logged("runner endpoint: closing runner connection that did not complete runner/hello"));
}

// Stretches the short time between the hello's reply and readiness by blocking the runtime-config
// function. In that window a request from the runner must be refused and Resolve must fail at
// once. The mutex, condition and flags are declared before the gateway and so outlive the tasks
// that use them.
TEST(RunnerGatewayTest, RequestsBeforeReadinessAreRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  RunnerRegistryOptions o;
  // Called on one of the connection's tasks. It reports that it was entered, then holds the replay
  // back until the test sets `released`; the connection cannot become ready before it returns.
  o.runtime_config = [&](const base::Context&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return rp::SetACPRuntimeConfigRequest{.debug_enabled = true, .idle_timeout_seconds = 60};
  };
  Gateway gw(std::move(o));
  // tool/execute is sent right after the hello's reply, while the replay is still held. It is
  // refused although the hello has been answered: the bar is readiness, not the hello.
  FakeRunner runner(gw.port(), "local",
                    R"([["hello"],["request","tool/execute",{}],
                        ["await_request","session/runtime-config/set"],["wait_close"]])");
  ASSERT_TRUE(runner.Next("hello_reply").contains("result"));
  EXPECT_EQ(ErrorMessage(runner.Next("reply")),
            "runner endpoint: runner/hello required before tool/execute");
  {
    // Once `entered` is set, the hello has been accepted and the replay has begun but cannot
    // finish. The error checked below is then the only possible one.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  // Resolve never waits, and never gives a connection that is not ready.
  auto during = gw.registry->Resolve("local");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(),
            "runner \"local\" is connected but has not completed runner/hello");
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  // The settings returned by the blocked function arrive as the request's params. The fake answers
  // it, and that lets the connection become ready.
  auto set = runner.Next("request");
  EXPECT_EQ(set["method"], "session/runtime-config/set");
  EXPECT_EQ(set["params"], nlohmann::json({{"debug_enabled", true}, {"idle_timeout_seconds", 60}}));
  ASSERT_NE(gw.WaitReady("local"), nullptr);
  // Logged once the ready callbacks have run, so maybe just after WaitReady.
  EXPECT_TRUE(
      base::testing::Eventually([&] { return gw.Logged("runner endpoint: runner ready"); }));
}

TEST(RunnerGatewayTest, ResolveErrors) {
  Gateway gw;
  auto none = gw.registry->Resolve("ghost");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no runner connected for id \"ghost\"");
}

// ---- Replacement and reset ----------------------------------------------------

TEST(RunnerGatewayTest, LocalReplacementClosesTheOldSocketAndClearsNothing) {
  // Ends one connection by replacement and one by reset, and expects two hellos but no disconnect.
  // By the time either socket ends, its connection is no longer the registered one for the id, so
  // its end is not reported as the runner going away.
  auto observer = std::make_shared<RecordingObserver>();
  Gateway gw(RunnerRegistryOptions{.lifecycle = observer});
  FakeRunner first(gw.port(), "local", R"([["hello"],["wait_close"]])");
  auto first_conn = gw.WaitReady("local");
  ASSERT_NE(first_conn, nullptr);
  FakeRunner second(gw.port(), "local", R"([["hello"],["wait_close"]])");
  first.Finish();  // the server closed the replaced socket
  EXPECT_EQ(first.Count("eof", "") + first.Count("close", ""), 1u);
  // Resolve may go on giving the first connection for a moment, so the loop waits for a different
  // pointer. The comparison is sound because `first_conn` keeps the old object alive, and its
  // address therefore cannot be used again for the new one.
  std::shared_ptr<WsConn> second_conn;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = gw.registry->Resolve("local");
    if (c && *c != first_conn) {
      second_conn = *c;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(second_conn, nullptr);

  // A reset connection ends without a disconnect record either.
  gw.registry->ResetRunnerConnection(" local ");
  // The reset above used a padded id, so the runner's end also shows that the id is trimmed before
  // the lookup.
  second.Finish();
  EXPECT_FALSE(gw.registry->Resolve("local"));
  gw.registry->Close();
  std::lock_guard l(observer->mu);
  EXPECT_EQ(observer->hellos.size(), 2u);
  EXPECT_TRUE(observer->disconnects.empty());
}

// After Close the runner's socket is gone and the registry admits nobody: a later connect gets 503
// rather than 401 or 409, even with the right secret.
TEST(RunnerGatewayTest, CloseEndsEveryConnection) {
  Gateway gw;
  FakeRunner runner(gw.port(), "local", R"([["hello"],["wait_close"]])");
  ASSERT_NE(gw.WaitReady("local"), nullptr);
  gw.registry->Close();
  runner.Finish();
  EXPECT_EQ(runner.seen.back()["event"], "done");
  FakeRunner late(gw.port(), "local", "[]");
  EXPECT_EQ(late.Next("refused")["status"], 503);
}

// The runner announces its own exit and then just waits; the server has to close the socket. The
// notification is held back until the runner is told that the connection is ready, because
// notifications sent earlier are dropped.
TEST(RunnerGatewayTest, ShutdownNotificationClosesTheConnection) {
  Gateway gw;
  FakeRunner runner(gw.port(), "local",
                    R"([["hello"],["await_notification","turn/cancel"],
                        ["notify","runner/shutdown",{"runner_id":"local","reason":"exit"}],
                        ["wait_close"]])");
  TellReady(gw);
  runner.Finish();
  EXPECT_EQ(runner.Count("eof", "") + runner.Count("close", ""), 1u);
  EXPECT_TRUE(gw.Logged("runner endpoint: runner shutdown"));
}

// ---- Callbacks ----------------------------------------------------------------

class ScriptedCallbacks : public RunnerCallbackHandler {
 public:
  // The method name picks the outcome: a failure that carries a JSON-RPC error, a plain failure,
  // or an echo of the call. Together they cover the ways an answer can be made.
  base::Result<Json> HandleCallback(const base::Context&, std::string_view method,
                                    const Json& params) override {
    // Carries its own code and text, and both must reach the runner unchanged.
    if (method == rp::kMethodSessionCheckpoint) {
      return base::Fail(jsonrpc::RPCError({.code = -32602, .message = "bad checkpoint"}));
    }
    // Has no JSON-RPC error inside, so the runner must see -32603 together with this text.
    if (method == rp::kMethodSessionHistoryGet) {
      return base::Fail(base::Error::New("runner callback: history unavailable"));
    }
    return Json{{"method", std::string(method)}, {"echo", params}};
  }
};

// Four requests, answered in turn. The handler would echo "fs/read" like any method it does not
// single out, so the -32601 at the end proves that an unknown method is refused before the handler
// is asked.
TEST(RunnerGatewayTest, CallbacksAndUnknownRequests) {
  Gateway gw(RunnerRegistryOptions{.callbacks = std::make_shared<ScriptedCallbacks>()});
  FakeRunner runner(gw.port(), "local",
                    R"([["hello"],["await_notification","turn/cancel"],
                        ["request","tool/execute",{"x":1}],
                        ["request","session/checkpoint",{}],
                        ["request","session/history/get",{}],
                        ["request","fs/read",{}],
                        ["close"]])");
  ASSERT_TRUE(runner.Next("hello_reply").contains("result"));
  // Callbacks are served once the connection is ready; the runner starts
  // when it is told so.
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  // "go" names no registered turn. The cancel is just the cue that the script waits for, and it
  // cannot be sent before the connection is ready.
  ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));
  auto ok = runner.Next("reply");
  EXPECT_EQ(ok["result"], nlohmann::json({{"method", "tool/execute"}, {"echo", {{"x", 1}}}}));
  auto rpc_error = runner.Next("reply");
  EXPECT_EQ(rpc_error["error"]["code"], -32602);
  EXPECT_EQ(ErrorMessage(rpc_error), "bad checkpoint");
  auto plain = runner.Next("reply");
  EXPECT_EQ(plain["error"]["code"], -32603);
  EXPECT_EQ(ErrorMessage(plain), "runner callback: history unavailable");
  auto unknown = runner.Next("reply");
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(ErrorMessage(unknown), "runner endpoint: unknown request method \"fs/read\"");
}

// Callbacks that wait until released, counting how many run at once.
class HeldCallbacks : public RunnerCallbackHandler {
 public:
  // Counts itself in, waits if asked to, and counts itself out. The highest count seen is kept in
  // `most`, which shows how many callbacks really overlapped.
  base::Result<Json> HandleCallback(const base::Context&, std::string_view,
                                    const Json& params) override {
    const int now = ++running;
    // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop either
    // tries again or stops. With now = 3 and seen = 2 it stores 3; if another callback stored 4
    // first, seen becomes 4 and there is nothing left to do.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Requests without "hold" pass straight through, which lets the same handler serve the
    // ordinary tool/execute after the flood.
    if (params.value("hold", false)) release.Wait();
    --running;
    return Json{{"served", true}};
  }
  // Must be set before the gateway starts; it is read without a lock by the callbacks. Once
  // cancelled it stays done, so a held callback that starts late does not wait.
  base::Context release;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
};

// A runner that sends callbacks by the hundred without waiting for their
// answers gets its bound of them served and the rest answered "busy" at
// once, with no task started for them; once the held ones end the
// connection serves callbacks again.
TEST(RunnerGatewayTest, ACallbackFloodIsAnsweredBusyPastTheConnectionsBound) {
  constexpr int kFlood = 200;
  constexpr int kBound = 4;
  auto callbacks = std::make_shared<HeldCallbacks>();
  // Cancelling the context is the release: a single call to `let_go` wakes all the callbacks that
  // wait on it.
  auto [release, let_go] = base::Context::WithCancel(base::Context::Background());
  callbacks->release = release;
  Gateway gw(RunnerRegistryOptions{.callbacks = callbacks, .callback_tasks = kBound});
  FakeRunner runner(
      gw.port(), "local",
      AfterReady(R"(["flood","permission/request",{"hold":true},)" + std::to_string(kFlood) + R"(],
                                  ["request","tool/execute",{}],["close"])"));
  TellReady(gw);
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  // Waits for all 196 refusals (200 sent, 4 admitted) before anything is released. Releasing
  // earlier would free places while the flood is still being read, more requests would be
  // admitted, and the exact counts below would no longer hold.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return conn->refused_callbacks() == static_cast<uint64_t>(kFlood - kBound); }));
  // The last admitted task may not have started running yet.
  EXPECT_TRUE(base::testing::Eventually([&] { return callbacks->running.load() == kBound; }))
      << callbacks->running.load();
  let_go();
  auto flood = runner.Next("flood");
  ASSERT_TRUE(flood.is_object());
  // Each request of the flood was answered: 4 with a result and 196 with -32000.
  EXPECT_EQ(flood["results"], kBound);
  EXPECT_EQ(flood["errors"]["-32000"], kFlood - kBound) << flood.dump();
  EXPECT_EQ(flood["errors"]["message:-32000"], rp::kCallbacksBusyMessage);
  // Sent after the flood was answered. Being served shows that finished callbacks give their
  // places back.
  EXPECT_EQ(runner.Next("reply")["result"], nlohmann::json({{"served", true}}));
  EXPECT_EQ(callbacks->most.load(), kBound);
  // One warning for the connection, not one for each of the 196 refusals.
  EXPECT_EQ(gw.Named("runner endpoint: too many callbacks in progress; refusing more").size(), 1u);
  conn.reset();
}

// A callback that, once its connection ends, asks that connection about
// itself (which takes the connection's lock).
class ComesBackWhenTheConnectionEnds : public RunnerCallbackHandler {
 public:
  base::Result<Json> HandleCallback(const base::Context& ctx, std::string_view,
                                    const Json&) override {
    // Runs on the thread that cancels the context, in place. `accepted_capabilities` takes the
    // connection's lock, so if that thread already held the lock, this call would never return and
    // the test would hang.
    base::ContextCallback on_end = ctx.OnDone([this] {
      std::shared_ptr<WsConn> c;
      {
        // The pointer is copied under `mu` and used after it is released, so this lock is not held
        // while the connection's own is taken.
        std::lock_guard l(mu);
        c = conn;
      }
      if (c) (void)c->accepted_capabilities();
      came_back = true;
    });
    // Set only after the callback above is registered. The test waits for it before it triggers
    // the close, so the close is sure to find the callback in place.
    entered = true;
    ctx.Wait();
    // Wait wakes before the canceller runs the done callbacks: releasing
    // `on_end` now could drop the callback unrun.
    (void)base::testing::Eventually([this] { return came_back.load(); });
    return Json::object();
  }
  std::mutex mu;
  // The registry holds this handler and the handler now holds a connection of that registry. The
  // test must therefore reset it at the end.
  std::shared_ptr<WsConn> conn;
  std::atomic<bool> entered = false;
  std::atomic<bool> came_back = false;
};

// A second hello is answered and the connection closed without the
// connection's lock held: the close ends the callback context in place, and
// a callback that then comes back to the connection must not deadlock.
TEST(RunnerGatewayTest, ASecondHelloClosesWithoutHoldingTheConnectionsLock) {
  // The first turn/cancel starts a callback that stays until its context ends; the second lets the
  // runner repeat its hello. The close caused by that hello must cancel the context while the
  // callback is still running, which is the moment a lock held too long would show.
  auto callbacks = std::make_shared<ComesBackWhenTheConnectionEnds>();
  Gateway gw(RunnerRegistryOptions{.callbacks = callbacks});
  // tool/execute goes out as raw text because the script must not wait for its reply: the callback
  // gives none until the connection ends, and the steps after it would never run.
  FakeRunner runner(gw.port(), "local",
                    R"([["hello"],["await_notification","turn/cancel"],
          ["send_raw","{\"jsonrpc\":\"2.0\",\"id\":77,\"method\":\"tool/execute\",\"params\":{}}"],
          ["await_notification","turn/cancel"],["hello"],["wait_close"]])");
  ASSERT_TRUE(runner.Next("hello_reply").contains("result"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  {
    // The connection has to be in place before "go" is sent, since the callback reads it when the
    // context ends.
    std::lock_guard l(callbacks->mu);
    callbacks->conn = conn;
  }
  ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));
  ASSERT_TRUE(base::testing::Eventually([&] { return callbacks->entered.load(); }));
  ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "again"}));
  auto second = runner.Next("hello_reply");
  EXPECT_EQ(ErrorMessage(second), rp::kHelloAlreadyCompletedMessage);
  runner.Finish();
  EXPECT_TRUE(callbacks->came_back.load());
  std::lock_guard l(callbacks->mu);
  // Breaks the cycle of handler, connection and registry so that the connection can be destroyed.
  callbacks->conn.reset();
}

// ---- Turn delivery ------------------------------------------------------------

const rp::TurnEvent* AsEvent(const rp::Message& m) { return std::get_if<rp::TurnEvent>(&m); }
// Like AsEvent, gives a pointer into `m`, or null when `m` holds another kind of record. The
// message must outlive the pointer.
const rp::TurnLifecycle* AsLifecycle(const rp::Message& m) {
  return std::get_if<rp::TurnLifecycle>(&m);
}

// A runner that says hello, waits for the turn to be dispatched and then
// runs `steps`.
std::string TurnScript(const std::string& steps) {
  // `steps` is spliced into a JSON array: its steps are separated by commas, with none at the end.
  // Waiting for turn/dispatch guarantees that the turn's queue exists before the first update is
  // sent.
  return R"([["hello"],["await_request","session/runtime-config/set"],
             ["await_notification","turn/dispatch"],)" +
         steps + "]";
}

// Registers first and sends the dispatch second. In the other order the runner's first updates
// could arrive while the turn has no queue, and they would be dropped.
std::shared_ptr<TurnMessageQueue> Dispatch(WsConn& conn, const std::string& turn_id) {
  auto queue = conn.Register(turn_id);
  EXPECT_TRUE(conn.Send(base::Context::Background(), rp::DispatchTurn{.turn_id = turn_id}));
  return queue;
}

// The two buffers together hold 200000 messages, twice what is sent, so the turn cannot overflow
// however far the consumer lags. What is tested is order and completeness over a long run, not the
// bound.
TEST(RunnerGatewayTest, EveryUpdateReachesASlowConsumerInOrder) {
  constexpr int kUpdates = 100000;
  Gateway gw(RunnerRegistryOptions{.turn_inbox_buffer = 100000, .turn_downstream_buffer = 100000});
  FakeRunner runner(gw.port(), "local", TurnScript(R"(["updates","turn_1",100000],
                        ["notify","turn/lifecycle",{"turn_id":"turn_1","status":"completed"}],
                        ["wait_close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  std::vector<rp::Message> got;
  // The deadline turns a lost lifecycle into a failed count instead of a test that hangs. In the
  // good case the loop ends because the queue closed and is empty.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  while (auto m = queue->Receive(ctx)) {
    got.push_back(std::move(*m));
    if (got.size() % 5000 == 0) std::this_thread::sleep_for(2ms);  // a consumer that lags
  }
  cancel();
  ASSERT_EQ(got.size(), static_cast<size_t>(kUpdates + 1));
  for (int i = 0; i < kUpdates; ++i) {
    const rp::TurnEvent* ev = AsEvent(got[i]);
    ASSERT_NE(ev, nullptr) << i;
    ASSERT_EQ(ev->seq, i + 1);
  }
  ASSERT_NE(AsLifecycle(got.back()), nullptr);
  EXPECT_EQ(AsLifecycle(got.back())->status, "completed");
  EXPECT_EQ(gw.registry->TurnDeliveryOverflows(), 0);
}

// Lists and single events, read directly or the usual way, reach the turn's
// queue in the runner's order; a list that does not decode is dropped whole
// and logged, as a single event is.
TEST(RunnerGatewayTest, ListsAndSingleEventsArriveInTheRunnersOrder) {
  // The script mixes lists with single events for turn_1. It adds an event for turn_9, which is
  // not registered, a raw message with "params" before "method", a list whose `seq` is a string,
  // and an empty list. None of these may disturb the order of the rest or close the turn.
  Gateway gw;
  FakeRunner runner(
      gw.port(), "local",
      TurnScript(
          R"(["notify","turn/updates",{"events":[{"turn_id":"turn_1","seq":1,"type":"token"},
                 {"turn_id":"turn_9","seq":1,"type":"token"},
                 {"turn_id":"turn_1","seq":2,"type":"token","token":"b"}]}],
             ["notify","turn/update",{"turn_id":"turn_1","seq":3,"type":"token"}],
             ["send_raw","{\"params\":{\"events\":[{\"turn_id\":\"turn_1\",\"seq\":4}]},\"method\":\"turn/updates\"}"],
             ["notify","turn/updates",{"events":[{"turn_id":"turn_1","seq":"5"}]}],
             ["notify","turn/updates",{"events":[{"turn_id":"turn_1","seq":6,"type":"tool_call",
                 "tool_input":{"path":"a"},"tool_input_set":true},{"turn_id":"turn_1","seq":7}]}],
             ["notify","turn/updates",{"events":[]}],
             ["notify","turn/lifecycle",{"turn_id":"turn_1","status":"completed"}],
             ["wait_close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  std::vector<rp::Message> got = Drain(*queue);
  // Six events and the lifecycle. Missing are the turn_9 event and the list with seq "5", which
  // does not decode.
  ASSERT_EQ(got.size(), 7u);
  const std::vector<int64_t> seqs = {1, 2, 3, 4, 6, 7};
  for (size_t i = 0; i < seqs.size(); ++i) {
    const rp::TurnEvent* ev = AsEvent(got[i]);
    ASSERT_NE(ev, nullptr) << i;
    EXPECT_EQ(ev->seq, seqs[i]);
  }
  EXPECT_EQ(AsEvent(got[1])->token, "b");
  // The tool input is kept as JSON text, so it is compared as a string.
  EXPECT_EQ(AsEvent(got[4])->tool_input.text, R"({"path":"a"})");
  EXPECT_EQ(AsLifecycle(got[6])->status, "completed");
  EXPECT_EQ(gw.Named("runner endpoint: decode turn/updates").size(), 1u);
}

// The queue holds 4 + 4 = 8 events and one more slot kept for the lifecycle that is made up on
// overflow. Of 50 updates the first 8 stay, the ninth fails the turn, and the rest find no
// delivery.
TEST(RunnerGatewayTest, OverflowFailsTheTurnAndCancelsItOnce) {
  Gateway gw(RunnerRegistryOptions{.turn_inbox_buffer = 4, .turn_downstream_buffer = 4});
  // The request after the cancel is a round trip that keeps the runner reading for a while, so
  // that a second cancel would be noticed in the count below.
  FakeRunner runner(gw.port(), "local",
                    TurnScript(R"(["updates","turn_1",50],["await_notification","turn/cancel"],
                        ["request","fs/read",{}],["close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  // Nothing is taken from the queue until the runner has ended. A consumer reading alongside would
  // make room, and the point of overflow would change from run to run.
  runner.Finish();
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 9u);  // inbox plus downstream, then the made-up lifecycle
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(AsEvent(got[i])->seq, static_cast<int64_t>(i + 1));
  const rp::TurnLifecycle* last = AsLifecycle(got.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->status, "failed");
  EXPECT_EQ(last->error, kTurnDeliveryOverflowError);
  EXPECT_EQ(runner.Count("notification", "turn/cancel"), 1u);
  EXPECT_EQ(gw.registry->TurnDeliveryOverflows(), 1);
  EXPECT_TRUE(gw.Logged("runner endpoint: turn delivery overflow; dropping turn"));
}

// A list that does not fit one turn's queue: the turn gets what fits, then
// the made-up lifecycle, and nothing after it; another turn's events in the
// same list, before and after the overflow, all arrive in order.
TEST(RunnerGatewayTest, AListOverflowsOnlyItsFullTurn) {
  // Each turn has room for 2 + 2 = 4 events and the reserved slot. In the list turn_1 fills its
  // queue with 1 to 4, overflows at 5 and is gone when 6 comes. turn_2 has 1, 2 and 3 around that
  // point and must get them all.
  Gateway gw(RunnerRegistryOptions{.turn_inbox_buffer = 2, .turn_downstream_buffer = 2});
  FakeRunner runner(gw.port(), "local", TurnScript(R"(["notify","turn/updates",{"events":[
                          {"turn_id":"turn_1","seq":1},{"turn_id":"turn_1","seq":2},
                          {"turn_id":"turn_1","seq":3},{"turn_id":"turn_2","seq":1},
                          {"turn_id":"turn_1","seq":4},{"turn_id":"turn_1","seq":5},
                          {"turn_id":"turn_2","seq":2},{"turn_id":"turn_1","seq":6},
                          {"turn_id":"turn_2","seq":3}]}],
                        ["await_notification","turn/cancel"],
                        ["notify","turn/lifecycle",{"turn_id":"turn_2","status":"completed"}],
                        ["request","fs/read",{}],["close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  // Registered before the dispatch of turn_1, because that dispatch is what starts the script and
  // the list carries events for both turns.
  auto other = conn->Register("turn_2");
  auto queue = Dispatch(*conn, "turn_1");
  runner.Finish();
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(AsEvent(got[i])->seq, static_cast<int64_t>(i + 1));
  ASSERT_NE(AsLifecycle(got[4]), nullptr);
  EXPECT_EQ(AsLifecycle(got[4])->error, kTurnDeliveryOverflowError);
  std::vector<rp::Message> rest = Drain(*other);
  // Three events and the real lifecycle, exactly the four messages that fit, so turn_2 does not
  // overflow.
  ASSERT_EQ(rest.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(AsEvent(rest[i])->seq, static_cast<int64_t>(i + 1));
  EXPECT_EQ(AsLifecycle(rest[3])->status, "completed");
  EXPECT_EQ(runner.Count("notification", "turn/cancel"), 1u);
  EXPECT_EQ(gw.registry->TurnDeliveryOverflows(), 1);
}

TEST(RunnerGatewayTest, DeliveryCountersReachTheStreamingBufferRegistry) {
  auto buffers = NewStreamingBuffers();
  // The two capacities differ so that a mix-up of the rows would show. The queue takes 4 + 3
  // events and the made-up lifecycle, which are the 8 messages drained below.
  Gateway gw(RunnerRegistryOptions{
      .turn_inbox_buffer = 4, .turn_downstream_buffer = 3, .streaming_buffers = buffers});
  FakeRunner runner(gw.port(), "local",
                    TurnScript(R"(["updates","turn_1",50],["await_notification","turn/cancel"],
                        ["request","fs/read",{}],["close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  runner.Finish();
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 8u);
  // A second turn reuses the rows, with the first capacities.
  (void)conn->Register("turn_2");
  // There are still two rows after the second Register: turns share them rather than adding their
  // own.
  auto snap = buffers->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "turn_inbox");
  EXPECT_EQ(snap[0].segment, "runner_to_engine");
  EXPECT_EQ(snap[0].policy, "kill_turn");
  EXPECT_EQ(snap[0].configured_cap, 4);
  EXPECT_EQ(snap[0].overflow_count, 1);
  EXPECT_EQ(snap[0].current_depth, 4);  // the inbox was full when the turn overflowed
  EXPECT_EQ(snap[1].name, "turn_downstream");
  EXPECT_EQ(snap[1].configured_cap, 3);
  // The depths still show the moment of the overflow, 4 and 3, although the queue has been drained
  // since.
  EXPECT_EQ(snap[1].current_depth, 3);
  EXPECT_EQ(snap[1].overflow_count, 0);
}

// "Completed" with a capital is delivered like any lifecycle but does not end the turn, so the
// update after it still arrives. "cancelled" does end it, and the two updates that follow are
// dropped, as are those with an empty or unregistered turn id.
TEST(RunnerGatewayTest, OnlyExactClosingStatusesEndATurn) {
  Gateway gw;
  FakeRunner runner(
      gw.port(), "local",
      TurnScript(R"(["notify","turn/lifecycle",{"turn_id":"turn_1","status":"Completed"}],
                        ["updates","turn_1",1],
                        ["notify","turn/update",{"turn_id":"","seq":9,"type":"token"}],
                        ["notify","turn/update",{"turn_id":"turn_9","seq":9,"type":"token"}],
                        ["notify","turn/lifecycle",{"turn_id":"turn_1","status":"cancelled"}],
                        ["updates","turn_1",2],
                        ["request","fs/read",{}],["wait_close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  // The runner keeps its socket open at the end of the script, so Drain can only return because
  // the lifecycle closed the queue.
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(AsLifecycle(got[0])->status, "Completed");
  EXPECT_EQ(AsEvent(got[1])->seq, 1);
  EXPECT_EQ(AsLifecycle(got[2])->status, "cancelled");
}

TEST(RunnerGatewayTest, RegisterAgainAndUnregisterCloseTheOldQueue) {
  Gateway gw;
  FakeRunner runner(gw.port(), "local",
                    TurnScript(R"(["updates","turn_1",2],["request","fs/read",{}],
                        ["wait_close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  // Registered once here and again inside Dispatch, so this first queue is closed before any
  // update is sent and stays empty.
  auto old_queue = conn->Register("turn_1");
  auto queue = Dispatch(*conn, "turn_1");
  EXPECT_TRUE(Drain(*old_queue).empty());
  ASSERT_TRUE(runner.Next("reply").is_object());  // the updates were read before this
  // Closes the queue without a lifecycle. The two updates already in it stay readable, which is
  // why Drain still finds them.
  conn->Unregister("turn_1");
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(AsEvent(got[1])->seq, 2);
}

// The runner leaves after three updates with the turn still open. The consumer sees its queue
// close with no lifecycle and has to treat that as a lost runner. Unlike a replaced connection,
// this one is reported as a disconnect.
TEST(RunnerGatewayTest, SocketEndingMidTurnClosesTheQueueWithoutLifecycle) {
  auto observer = std::make_shared<RecordingObserver>();
  Gateway gw(RunnerRegistryOptions{.lifecycle = observer});
  FakeRunner runner(gw.port(), "local", TurnScript(R"(["updates","turn_1",3],["close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) EXPECT_NE(AsEvent(m), nullptr);
  conn.reset();
  gw.registry->Close();
  std::lock_guard l(observer->mu);
  EXPECT_EQ(observer->disconnects, std::vector<std::string>{"local"});
}

// ---- Notifications ------------------------------------------------------------

// Every receiver at once, recording what reaches it.
class RecordingSinks : public RunnerSessionStateSink,
                       public RunnerDebugSink,
                       public RunnerTerminalSink,
                       public RunnerAuditWriter {
 public:
  // Every receiver method turns its record into one line of the form kind, id and runner id, so
  // the tests can compare plain strings. The two clear methods are called when a registered
  // connection ends and add two lines to the count in tests that get that far.
  base::Status ClearRunnerSnapshots(const base::Context&, std::string_view id) override {
    return note("clear-snapshots:" + std::string(id));
  }
  base::Status PublishRunnerSnapshot(const base::Context&,
                                     const rp::ACPSessionStateSnapshot& s) override {
    return note("snapshot:" + s.chat_id + ":" + s.runner_id);
  }
  base::Status ClearRunnerDebug(const base::Context&, std::string_view id) override {
    return note("clear-debug:" + std::string(id));
  }
  base::Status PublishRunnerDebug(const base::Context&, const rp::ACPDebugEvent& e) override {
    if (hold_debug) {
      // Set before waiting, so a test that sees it knows that the worker has taken this event off
      // the queue and is stuck on it.
      debug_waiting = true;
      hold_debug->Wait();
    }
    return note("debug:" + e.chat_id + ":" + e.runner_id);
  }
  base::Status PublishRunnerProcessState(const base::Context&,
                                         const rp::ACPProcessState& p) override {
    if (hold) hold->Wait();
    return note("process:" + p.chat_id + ":" + p.runner_id);
  }
  base::Status PublishTerminalExit(const base::Context&, const rp::TerminalExit& e) override {
    return note("exit:" + e.terminal_id + ":" + e.scope.runner_id);
  }
  base::Status PublishTerminalOutput(const base::Context&, const rp::TerminalOutput& o) override {
    // A pause at every fiftieth chunk keeps the receiver behind the runner without making the test
    // long.
    if (slow_terminal && ++outputs % 50 == 0) std::this_thread::sleep_for(1ms);
    if (hold) hold->Wait();
    return note("output:" + o.terminal_id + ":" + o.scope.runner_id + ":" + o.data.value_or(""));
  }
  base::Status WriteAudit(const base::Context&, const rp::AuditEvent& e) override {
    return note("audit:" + e.audit_id + ":" + e.scope.runner_id);
  }

  // Waits until `n` records arrived; gives them.
  std::vector<std::string> WaitFor(size_t n) {
    // Gives what has arrived when the time runs out, even if that is fewer than `n`. The caller's
    // comparison then shows which records are missing.
    std::unique_lock l(mu_);
    cv_.wait_for(l, kPatience, [&] { return seen_.size() >= n; });
    return seen_;
  }

  // This flag and the two holds below are read without a lock, so they must be set before the
  // gateway is started.
  bool slow_terminal = false;
  // Every terminal output and process state waits for it when set.
  std::optional<base::Context> hold;
  // Every debug event waits for it when set; `debug_waiting` tells that one
  // does.
  std::optional<base::Context> hold_debug;
  std::atomic<bool> debug_waiting = false;

 private:
  base::Status note(std::string what) {
    {
      std::lock_guard l(mu_);
      seen_.push_back(std::move(what));
    }
    cv_.notify_all();
    return base::Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  // No lock is needed for one connection: its terminal records are published by a single worker,
  // one at a time.
  int outputs = 0;
};

// One object fills every receiver slot, so records of all kinds end up in one list in the order
// they were received.
RunnerRegistryOptions WithSinks(const std::shared_ptr<RecordingSinks>& sinks) {
  RunnerRegistryOptions o;
  o.session_state_sink = sinks;
  o.debug_sink = sinks;
  o.terminal_sink = std::make_shared<base::LateBound<RunnerTerminalSink>>("terminal sink");
  // The slot is filled before the gateway exists. Terminal output that finds it unfilled would be
  // dropped.
  EXPECT_TRUE(o.terminal_sink->Fill(sinks));
  o.audit_writer = sinks;
  return o;
}

// A record without a runner id gets the connection's. For this local runner an id already given is
// kept in session state, process state and terminal records, but an audit record always gets the
// connection's own: "forged" becomes "local".
TEST(RunnerGatewayTest, NotificationsAreStampedWithTheConnectionsRunnerId) {
  auto sinks = std::make_shared<RecordingSinks>();
  Gateway gw(WithSinks(sinks));
  FakeRunner runner(gw.port(), "local", AfterReady(R"(
      ["notify","session/state",{"chat_id":"c1","workspace_id":"w1"}],
      ["notify","session/state",{"chat_id":"c2","workspace_id":"w1","runner_id":"kept"}],
      ["notify","session/debug/event",{"chat_id":"c3","workspace_id":"w1","process_id":"p"}],
      ["notify","session/process/state",{"chat_id":"c4","workspace_id":"w1","process_id":"p",
                                         "runner_id":"kept"}],
      ["notify","terminal/output",{"scope":{},"terminal_id":"t1","data":"aGk="}],
      ["notify","terminal/exit",{"scope":{"runner_id":"kept"},"terminal_id":"t1"}],
      ["notify","audit/event",{"audit_id":"a1","scope":{"runner_id":"forged"},"turn_id":"tu",
                               "op":"file_read","status":"success"}],
      ["notify","session/state",{"chat_id":7}],
      ["request","fs/read",{}],["close"])"));
  TellReady(gw);
  runner.Finish();
  // Seven records and the two clears made when the connection ends. The session state with a
  // number as `chat_id` does not decode and is dropped with a log line.
  std::vector<std::string> seen = sinks->WaitFor(9);
  // Compared without order, because terminal records have a queue and worker of their own and may
  // overtake the others.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                        "snapshot:c1:local", "snapshot:c2:kept", "debug:c3:local",
                        "process:c4:kept", "output:t1:local:hi", "exit:t1:kept", "audit:a1:local",
                        "clear-snapshots:local", "clear-debug:local"));
  EXPECT_TRUE(gw.Logged("runner endpoint: decode acpSessionState"));
}

// The default terminal queue holds 4096 records, so 1001 fit even if the receiver stands still and
// nothing is dropped. The payload alternates between two values, so two neighbours that changed
// places would be noticed.
TEST(RunnerGatewayTest, TerminalOutputReachesASlowSinkInOrderBeforeTheExit) {
  auto sinks = std::make_shared<RecordingSinks>();
  sinks->slow_terminal = true;
  Gateway gw(WithSinks(sinks));
  std::string steps;
  for (int i = 0; i < 1000; ++i) {
    // "chunk <i>" in base64 would need encoding here; one-byte payloads
    // from a fixed alphabet keep the script short.
    steps += R"(["notify","terminal/output",{"scope":{},"terminal_id":"t1","data":")" +
             std::string(i % 2 ? "MQ==" : "MA==") + R"("}],)";
  }
  steps += R"(["notify","terminal/exit",{"scope":{},"terminal_id":"t1","exit_code":3}],)";
  FakeRunner runner(gw.port(), "local", AfterReady(steps + R"(["wait_close"])"));
  TellReady(gw);
  std::vector<std::string> seen = sinks->WaitFor(1001);
  ASSERT_EQ(seen.size(), 1001u);
  for (int i = 0; i < 1000; ++i) {
    std::string expected = "output:t1:local:";
    expected.push_back(i % 2 ? '1' : '0');
    ASSERT_EQ(seen[i], expected) << i;
  }
  EXPECT_EQ(seen.back(), "exit:t1:local");
}

// Counts both bounds exactly while the receiver is stuck. Record 0 is taken off the queue by the
// worker, and the pause in the script gives it time to do so; records 1 to 4 then fill the room of
// four, and record 5 closes the connection.
TEST(RunnerGatewayTest, AFullNotificationQueueDropsDebugTrafficAndClosesForRecords) {
  auto sinks = std::make_shared<RecordingSinks>();
  auto [hold, release] = base::Context::WithCancel(base::Context::Background());
  sinks->hold = hold;
  RunnerRegistryOptions o = WithSinks(sinks);
  o.notification_queue = 4;
  o.debug_queue = 2;
  Gateway gw(std::move(o));
  // The doubled braces are fmt's way of writing literal ones; the single pair takes the record's
  // number.
  auto record = [](int i) {
    return fmt::format(
        R"(["notify","session/process/state",{{"chat_id":"c{}","process_id":"p"}}],)", i);
  };
  // The first record holds the receiver; four more fill the records' room,
  // debug traffic fills its own (two) and the rest of it is dropped, and the
  // sixth record cannot be queued.
  std::string steps = record(0) + R"(["sleep",0.3],)";
  for (int i = 1; i <= 4; ++i) steps += record(i);
  for (int i = 0; i < 5; ++i) {
    steps += R"(["notify","session/debug/event",{"chat_id":"c","process_id":"p"}],)";
  }
  steps += record(5) + R"(["wait_close"])";
  FakeRunner runner(gw.port(), "local", AfterReady(steps));
  TellReady(gw);
  runner.Finish();  // the server closed the connection
  auto dropping = gw.Named("runner endpoint: debug queue full; dropping debug notifications");
  ASSERT_EQ(dropping.size(), 1u);
  EXPECT_EQ(log::testing::Attr(dropping[0], "capacity")->uint64(), 2u);
  auto closing =
      gw.Named("runner endpoint: notification queue full; closing the runner connection");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(log::testing::Attr(closing[0], "method")->string(), "session/process/state");
  // What was queued still reaches the receiver, in order.
  release();
  // Five process states, two debug events and the two clears at the end of the connection. Closing
  // for want of room does not throw away what was already queued.
  std::vector<std::string> seen = sinks->WaitFor(9);
  std::vector<std::string> records;
  size_t debug = 0;
  for (const auto& s : seen) {
    if (s.starts_with("process:")) records.push_back(s);
    if (s.starts_with("debug:")) ++debug;
  }
  EXPECT_EQ(debug, 2u);
  EXPECT_THAT(records,
              ::testing::ElementsAre("process:c0:local", "process:c1:local", "process:c2:local",
                                     "process:c3:local", "process:c4:local"));
  auto total = gw.Named("runner endpoint: debug notifications dropped on this connection");
  ASSERT_EQ(total.size(), 1u);
  // Five debug events were sent and two found room, so three are reported as dropped when the
  // connection ends.
  EXPECT_EQ(log::testing::Attr(total[0], "dropped")->uint64(), 3u);
}

// An agent's debug output floods while the debug panel's receiver is slow:
// the flood loses debug lines past its own bound, never the room of the
// records next to it, so the session state, process state and audit record
// that follow are kept, the connection stays and its turn completes.
TEST(RunnerGatewayTest, ADebugFloodLeavesTheRecordsTheConnectionAndItsTurn) {
  constexpr int kFlood = 300;
  constexpr size_t kDebugRoom = 8;
  auto sinks = std::make_shared<RecordingSinks>();
  auto [hold, release] = base::Context::WithCancel(base::Context::Background());
  // Debug events are held here, and one worker serves debug traffic and records alike, so the
  // records wait behind them. The test shows that waiting records still keep their own room.
  sinks->hold_debug = hold;
  RunnerRegistryOptions o = WithSinks(sinks);
  // Room for four records, and three are sent. If debug events counted against it, the flood would
  // leave no place for them.
  o.notification_queue = 4;
  o.debug_queue = kDebugRoom;
  Gateway gw(std::move(o));
  const std::string debug = R"(["notify","session/debug/event",{"chat_id":"d","process_id":"p"}])";
  FakeRunner runner(gw.port(), "local",
                    TurnScript(debug + R"(,["await_notification","turn/cancel"],["repeat",)" +
                               std::to_string(kFlood) + "," + debug + R"(],
          ["notify","session/state",{"chat_id":"c1","workspace_id":"w1"}],
          ["notify","session/process/state",{"chat_id":"c2","workspace_id":"w1","process_id":"p"}],
          ["notify","audit/event",{"audit_id":"a1","scope":{},"turn_id":"turn_1",
                                   "op":"file_read","status":"success"}],
          ["updates","turn_1",3],
          ["notify","turn/lifecycle",{"turn_id":"turn_1","status":"completed"}],
          ["wait_close"])"));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  // The first debug event holds the receiver before the flood starts.
  ASSERT_TRUE(base::testing::Eventually([&] { return sinks->debug_waiting.load(); }));
  // Starts the flood only now that the worker holds the first debug event. The debug room is empty
  // at this point, so exactly 8 of the 300 fit.
  ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_NE(AsLifecycle(got.back()), nullptr);
  EXPECT_EQ(AsLifecycle(got.back())->status, "completed");
  EXPECT_FALSE(conn->IsDisconnected());
  // 300 - 8 = 292. The first event is not part of the flood and was not dropped.
  EXPECT_EQ(conn->dropped_debug_events(), kFlood - kDebugRoom);
  EXPECT_EQ(gw.Named("runner endpoint: debug queue full; dropping debug notifications").size(), 1u);
  EXPECT_FALSE(
      gw.Logged("runner endpoint: notification queue full; closing the runner connection"));

  release();
  // The held event, the 8 that were queued and the 3 records make 12. There are no clears because
  // the connection is still open.
  std::vector<std::string> seen = sinks->WaitFor(1 + kDebugRoom + 3);
  ASSERT_EQ(seen.size(), 1 + kDebugRoom + 3);
  // The records were queued after the debug events and share their worker, so they come last and
  // in the order sent.
  EXPECT_THAT(std::vector<std::string>(seen.end() - 3, seen.end()),
              ::testing::ElementsAre("snapshot:c1:local", "process:c2:local", "audit:a1:local"));
  conn.reset();
}

// A shell flooding output (`yes`) past the terminal queue loses chunks, not
// the runner: its turn completes, its exit arrives after the kept output,
// and one warning tells of the drop.
TEST(RunnerGatewayTest, AFloodingTerminalDropsOutputButKeepsItsExitAndTheRunnersTurn) {
  constexpr int kChunks = 40;
  constexpr size_t kRoom = 8;
  auto sinks = std::make_shared<RecordingSinks>();
  auto [hold, release] = base::Context::WithCancel(base::Context::Background());
  // Holds the terminal worker on its first chunk. Turn events do not pass through it, so the turn
  // can still complete.
  sinks->hold = hold;
  RunnerRegistryOptions o = WithSinks(sinks);
  o.terminal_queue = kRoom;
  Gateway gw(std::move(o));
  auto output = [](int i) {
    return fmt::format(R"(["notify","terminal/output",{{"scope":{{}},"terminal_id":"t1",)"
                       R"("data":"{}"}}],)",
                       base::Base64Encode(fmt::format("y{}", i)));
  };
  // The first chunk holds the receiver; the next kRoom fill the queue.
  std::string steps = output(0) + R"(["sleep",0.3],)";
  // Chunks 1 to 39 are sent while the worker is held: 8 find room and 31 are dropped. The chunk of
  // t2 that follows the exit makes 32.
  for (int i = 1; i < kChunks; ++i) steps += output(i);
  steps += R"(["notify","terminal/exit",{"scope":{},"terminal_id":"t1","exit_code":0}],
              ["notify","terminal/output",{"scope":{},"terminal_id":"t2","data":"bGF0ZQ=="}],
              ["updates","turn_1",3],
              ["notify","turn/lifecycle",{"turn_id":"turn_1","status":"completed"}],
              ["await_notification","turn/cancel"],
              ["notify","terminal/output",{"scope":{},"terminal_id":"t3","data":"YWdhaW4="}],
              ["wait_close"])";
  FakeRunner runner(gw.port(), "local", TurnScript(steps));
  auto conn = gw.WaitReady("local");
  ASSERT_NE(conn, nullptr);
  auto queue = Dispatch(*conn, "turn_1");
  // Drain returns after the lifecycle, which the runner sent after the flood. The reader handles
  // messages in order, so the drops have all been counted by then.
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_NE(AsLifecycle(got.back()), nullptr);
  EXPECT_EQ(AsLifecycle(got.back())->status, "completed");
  EXPECT_FALSE(conn->IsDisconnected());
  // Chunks 1..kRoom were queued; the rest and the other terminal's chunk
  // found no room.
  EXPECT_EQ(conn->dropped_terminal_output(), kChunks - 1 - kRoom + 1);
  EXPECT_EQ(
      gw.Named("runner endpoint: terminal output queue full; dropping terminal output").size(), 1u);
  EXPECT_FALSE(
      gw.Logged("runner endpoint: notification queue full; closing the runner connection"));

  release();
  // Chunk 0, the 8 queued ones and the exit make 10. The exit was queued although the queue was
  // full, and it still comes after the output before it.
  std::vector<std::string> seen = sinks->WaitFor(kRoom + 2);
  std::vector<std::string> want;
  for (size_t i = 0; i <= kRoom; ++i) want.push_back(fmt::format("output:t1:local:y{}", i));
  want.emplace_back("exit:t1:local");
  EXPECT_EQ(seen, want);

  // Once the queue drains, output flows again.
  ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));
  // The t3 chunk was sent after the drain and is the eleventh record. The t2 chunk must not turn
  // up, since dropped output is not sent later.
  seen = sinks->WaitFor(kRoom + 3);
  ASSERT_EQ(seen.size(), kRoom + 3);
  EXPECT_EQ(seen.back(), "output:t3:local:again");
  conn.reset();
}

// With no receiver configured, each notification is logged and dropped. Nothing here, not even an
// unknown method, may close the connection, so the request at the end still has to be answered.
TEST(RunnerGatewayTest, MissingReceiversAreLoggedAndTheConnectionStays) {
  Gateway gw;
  FakeRunner runner(gw.port(), "local", AfterReady(R"(
      ["notify","session/state",{"chat_id":"c1"}],
      ["notify","session/debug/event",{"chat_id":"c1","process_id":"p"}],
      ["notify","session/process/state",{"chat_id":"c1","process_id":"p"}],
      ["notify","terminal/output",{"scope":{},"terminal_id":"t1","data":""}],
      ["notify","terminal/exit",{"scope":{},"terminal_id":"t1"}],
      ["notify","audit/event",{"audit_id":"a1","op":"file_read"}],
      ["notify","runner/heartbeat",{"sequence":4}],
      ["notify","no/such",{}],
      ["request","fs/read",{}],["close"])"));
  TellReady(gw);
  // The reply shows that the reader has gone past all the notifications above it, so their log
  // lines can be looked for now.
  EXPECT_TRUE(runner.Next("reply").is_object());
  for (const char* message :
       {"runner endpoint: acpSessionState received but no session-state sink configured; "
        "dropping",
        "runner endpoint: acpDebugEvent received but no debug sink configured; dropping",
        "runner endpoint: acpProcessState received but no debug sink configured; dropping",
        "runner endpoint: terminal/output received but no terminal sink configured; dropping",
        "runner endpoint: terminal/exit received but no terminal sink configured; dropping",
        "runner endpoint: audit/event received but no audit writer configured; dropping",
        "runner endpoint: runner heartbeat", "runner endpoint: ignoring unexpected notification"}) {
    EXPECT_TRUE(gw.Logged(message)) << message;
  }
}

// A remote runner is bound to the account and workspace of its admission. Records naming ws_2 or
// acc_2 are dropped, while a scope that names neither passes, since the check applies to what is
// given.
TEST(RunnerGatewayTest, RemoteRunnerCannotSpeakForAnotherWorkspace) {
  auto sinks = std::make_shared<RecordingSinks>();
  RunnerRegistryOptions o = WithSinks(sinks);
  o.authenticator = NewExecutionPlaneRunnerAuthenticator(std::make_shared<StaticVerifier>());
  Gateway gw(std::move(o));
  const std::vector<std::string> query = {
      "--query", "environment_id=env_1",     "--query", "sandbox_id=sb_1",
      "--query", "account_id=acc_1",         "--query", "workspace_id=ws_1",
      "--query", "workspace_project_id=wp_1"};
  FakeRunner runner(gw.port(), "rr_1", R"([["hello",{"environment_id":"env_1","sandbox_id":"sb_1"}],
      ["await_notification","turn/cancel"],
      ["notify","session/state",{"chat_id":"theirs","workspace_id":"ws_2"}],
      ["notify","session/state",{"chat_id":"ours","workspace_id":"ws_1"}],
      ["notify","terminal/output",{"scope":{"account_id":"acc_2"},"terminal_id":"t0","data":""}],
      ["notify","terminal/output",{"scope":{"runner_id":"forged"},"terminal_id":"t1","data":""}],
      ["notify","audit/event",{"audit_id":"a1","scope":{"workspace_id":"ws_2"},"op":"file_read"}],
      ["request","fs/read",{}],["close"]])",
                    query, "tok");
  TellReady(gw, "rr_1");
  runner.Finish();
  // Two records got through, and the end of the connection adds the two clears. The forged runner
  // id on t1 is replaced by "rr_1", where the local runner above was allowed to keep the id it
  // gave.
  std::vector<std::string> seen = sinks->WaitFor(4);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("snapshot:ours:rr_1", "output:t1:rr_1:",
                                                    "clear-snapshots:rr_1", "clear-debug:rr_1"));
}

}  // namespace
}  // namespace velmora::api
