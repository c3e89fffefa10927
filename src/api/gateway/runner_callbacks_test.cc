// Callback dispatch and authorisation over a real SQLite store, and the
// binding of callbacks to the connection that carries their turn.
#include "api/gateway/runner_callbacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/gateway/gateway_store_testing.h"
#include "api/gateway/gateway_testing.h"
#include "base/strings.h"
#include "runnerproto/wire.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

using namespace gateway_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace rp = runnerproto;

// ---- The binding set -----------------------------------------------------------

TEST(RunnerDispatchedTurnsTest, EndedTurnsStayBoundForAnHour) {
  // The set reads time through the lambda, which captures `now` by reference, so each `now +=`
  // below moves the set's clock without any sleeping.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  RunnerDispatchedTurns turns([&] { return now; });
  EXPECT_FALSE(turns.Contains("turn_1"));
  turns.Add("turn_1");
  turns.Add("turn_2");
  // An empty id must not become a binding: Contains("") stays false below, so a callback with no
  // turn id cannot match by accident.
  turns.Add("");
  EXPECT_TRUE(turns.Contains("turn_1"));
  EXPECT_FALSE(turns.Contains(" turn_1"));  // ids compare exactly
  EXPECT_FALSE(turns.Contains(""));
  turns.Ended("turn_1");
  // Ending an id that was never added must leave no entry behind; the Size() check further down
  // counts turn_2 alone.
  turns.Ended("turn_unknown");
  now += std::chrono::minutes(59);
  EXPECT_TRUE(turns.Contains("turn_1"));
  turns.Ended("turn_1");  // a second end does not restart the hour
  // 59 + 1 minutes make exactly one hour since the first end, and the turn is already gone: the
  // hour is an exclusive limit. Had the second Ended restarted it, only one minute would have
  // passed here and turn_1 would still be bound.
  now += std::chrono::minutes(1);
  EXPECT_FALSE(turns.Contains("turn_1"));
  EXPECT_TRUE(turns.Contains("turn_2"));  // still delivering
  EXPECT_EQ(turns.Size(), 1u);
  turns.Add("turn_1");  // dispatched again
  turns.Ended("turn_1");
  // The new delivery gets its own hour, counted from its own end. 30 minutes into it the turn is
  // bound, although 90 minutes have passed since the first end.
  now += std::chrono::minutes(30);
  EXPECT_TRUE(turns.Contains("turn_1"));
  // Clear does not wait for an end: turn_2 was still delivering and is dropped all the same.
  turns.Clear();
  EXPECT_FALSE(turns.Contains("turn_2"));
}

// A wait bound to a turn ends when the turn's delivery does, or at once for
// a turn that has ended or was never bound; the parent still ends it too.
TEST(RunnerDispatchedTurnsTest, AWaitEndsWithItsTurnsDelivery) {
  RunnerDispatchedTurns turns;
  turns.Add("turn_1");
  turns.Add("turn_2");
  // The waits are given a pointer to the set, so `turns` is declared before them and is destroyed
  // after them.
  RunnerTurnWait first(base::Context::Background(), &turns, "turn_1");
  RunnerTurnWait other(base::Context::Background(), &turns, "turn_2");
  turns.Add("turn_1");  // registered again while it runs: the same delivery
  EXPECT_FALSE(first.ctx().Done());
  turns.Ended("turn_1");
  EXPECT_TRUE(first.ctx().Done());
  EXPECT_TRUE(first.TurnEnded());
  EXPECT_FALSE(other.ctx().Done());
  EXPECT_TRUE(RunnerTurnWait(base::Context::Background(), &turns, "turn_1").ctx().Done());
  // An id that was never bound reports TurnEnded() as well, so a caller cannot tell "ended" from
  // "never dispatched here" by the wait alone.
  EXPECT_TRUE(RunnerTurnWait(base::Context::Background(), &turns, "turn_never").TurnEnded());
  turns.Add("turn_1");  // dispatched again: a new delivery to wait on
  RunnerTurnWait again(base::Context::Background(), &turns, "turn_1");
  EXPECT_FALSE(again.ctx().Done());

  auto [parent, cancel] = base::Context::WithCancel(base::Context::Background());
  // The turn is still delivering when the parent is cancelled. The context is done but TurnEnded()
  // is false, which is how a caller tells its own cancellation from the end of the delivery.
  RunnerTurnWait parented(parent, &turns, "turn_2");
  cancel();
  EXPECT_TRUE(parented.ctx().Done());
  EXPECT_FALSE(parented.TurnEnded());
  // The connection's end ends every wait.
  turns.Clear();
  // Nobody called Ended for turn_2, and turn_1 was bound again, so Clear alone is what finishes
  // these two waits.
  EXPECT_TRUE(other.ctx().Done());
  EXPECT_TRUE(again.TurnEnded());
}

// ---- Authorize -------------------------------------------------------------------

class AuthorizeTest : public ::testing::Test {
 protected:
  // Stores one turn for each status the authoriser has to tell apart. The three finished turns
  // share chat_done, while the running and the waiting turn have a chat each, so "chat_wait" can
  // serve as a real but wrong chat for turn_run.
  void SetUp() override {
    running = f.AddTurn("turn_run", f.scope.chat_id, "running");
    waiting = f.AddTurn("turn_wait", f.AddChat("chat_wait"), "waiting_for_permission");
    const std::string done_chat = f.AddChat("chat_done");
    completed = f.AddTurn("turn_done", done_chat, "completed");
    cancelled = f.AddTurn("turn_cancel", done_chat, "cancelled");
    failed = f.AddTurn("turn_fail", done_chat, "failed");
    // Binding all five turns means that a refusal in the table comes from the check under test and
    // not from a missing binding.
    for (const auto* t : {&running, &waiting, &completed, &cancelled, &failed}) {
      dispatched.Add(t->id);
    }
    // Bound but never stored: this id passes the binding check and fails only when the store is
    // read.
    dispatched.Add("turn_missing");
    reader = f.Reader();
  }

  // Builds a new authoriser for each call. It takes raw pointers, so the reader and the set have
  // to stay alive for the call; the fixture's members do that.
  base::Result<persistence::RuntimeTurn> Authorize(std::string_view method,
                                                   std::string_view chat_id,
                                                   const rp::ExecutionScope& scope) {
    return RunnerCallbackAuthorizer(reader.get(), &dispatched)
        .Authorize(f.ctx(), method, chat_id, scope);
  }

  // Declared first and so destroyed last, after the fixture has let go of the reader it got from
  // here.
  GatewayStoreFixture f;
  RunnerDispatchedTurns dispatched;
  std::shared_ptr<RuntimeTurnReader> reader;
  persistence::RuntimeTurn running, waiting, completed, cancelled, failed;
};

// Each refused row departs from a matching call in one respect, so the expected text shows which
// check answered. Of the methods tried on finished turns, session/checkpoint passes for completed,
// cancelled and failed, while the provider event and the permission request are refused.
TEST_F(AuthorizeTest, Table) {
  const std::vector<std::string> all = {"permission/request", "tool/execute",
                                        "session/provider-event", "session/checkpoint",
                                        "session/history/get"};
  // Starts from a scope that matches the turn and applies one change to a copy, so no row can
  // disturb another.
  auto with = [&](const persistence::RuntimeTurn& t, auto change) {
    rp::ExecutionScope s = f.ScopeOf(t);
    change(s);
    return s;
  };
  // The error is compared as a whole string, so the wording, the quoting and the order of the
  // compared values are all fixed by this table.
  struct Case {
    std::string name, method, chat_id;
    rp::ExecutionScope scope;
    std::string error;  // empty: passes
  } cases[] = {
      {"running turn", "tool/execute", running.chat_id, f.ScopeOf(running), ""},
      {"checkpoint on a completed turn", "session/checkpoint", completed.chat_id,
       f.ScopeOf(completed), ""},
      {"checkpoint on a cancelled turn", "session/checkpoint", cancelled.chat_id,
       f.ScopeOf(cancelled), ""},
      {"checkpoint on a failed turn", "session/checkpoint", failed.chat_id, f.ScopeOf(failed), ""},
      {"provider event on a completed turn", "session/provider-event", completed.chat_id,
       f.ScopeOf(completed),
       R"(runner callback: turn "turn_done" is terminal (completed); refusing session/provider-event)"},
      {"permission on a failed turn", "permission/request", failed.chat_id, f.ScopeOf(failed),
       R"(runner callback: turn "turn_fail" is terminal (failed); refusing permission/request)"},
      {"blank turn id", "tool/execute", running.chat_id,
       with(running, [](auto& s) { s.turn_id = " \t"; }),
       "runner callback: tool/execute requires scope.turn_id"},
      {"turn never dispatched here", "tool/execute", running.chat_id,
       with(running, [](auto& s) { s.turn_id = "turn_elsewhere"; }),
       R"(runner callback: turn "turn_elsewhere" was not dispatched to this runner; refusing)"},
      {"blank root chat", "permission/request", running.chat_id,
       with(running, [](auto& s) { s.root_chat_id = "  "; }),
       "runner callback: permission/request requires scope.root_chat_id"},
      {"blank account", "permission/request", running.chat_id,
       with(running, [](auto& s) { s.account_id = ""; }),
       "runner callback: permission/request requires scope.account_id"},
      {"trimmed scope matches", "session/history/get", running.chat_id,
       with(running,
            [](auto& s) {
              // Scope values are trimmed before they are used or compared, so " turn_run " finds
              // turn_run and "\tcodex " equals "codex". The top-level chat id gets no such
              // treatment: in the next row "chat_a " with one trailing space is refused.
              s.chat_id = " " + s.chat_id + "\n";
              s.provider_name = "\tcodex ";
              s.turn_id = " turn_run ";
            }),
       ""},
      {"top-level chat compared exactly", "tool/execute", running.chat_id + " ", f.ScopeOf(running),
       R"(runner callback: tool/execute chat "chat_a " does not match turn "turn_run" chat "chat_a"; refusing)"},
      {"another chat at the top", "tool/execute", "chat_wait", f.ScopeOf(running),
       R"(runner callback: tool/execute chat "chat_wait" does not match turn "turn_run" chat "chat_a"; refusing)"},
      {"another provider name", "permission/request", running.chat_id,
       with(running, [](auto& s) { s.provider_name = " claude "; }),
       R"(runner callback: permission/request scope.provider_name "claude" does not match turn "turn_run" provider_name "codex"; refusing)"},
      {"another workspace", "tool/execute", running.chat_id,
       with(running, [](auto& s) { s.workspace_id = "ws_b"; }),
       R"(runner callback: tool/execute scope.workspace_id "ws_b" does not match turn "turn_run" workspace_id "ws_a"; refusing)"},
      {"scope chat of another turn", "tool/execute", running.chat_id,
       with(running, [](auto& s) { s.chat_id = "chat_wait"; }),
       R"(runner callback: tool/execute scope.chat_id "chat_wait" does not match turn "turn_run" chat_id "chat_a"; refusing)"},
      {"fields not compared", "tool/execute", running.chat_id,
       with(running,
            [](auto& s) {
              // None of these five fields is checked against the turn, not even for being empty. A
              // call that passes therefore says nothing about their values, and a service must not
              // take them as confirmed.
              s.workspace_project_id = "x";
              s.environment_id = "y";
              s.runner_id = "z";
              s.session_id = "";
              s.acp_session_id = "w";
            }),
       ""},
  };
  for (const auto& c : cases) {
    auto got = Authorize(c.method, c.chat_id, c.scope);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The result is the stored turn, so its id is the clean one: the row that sends " turn_run "
      // gets back "turn_run".
      EXPECT_EQ(got->id, base::Trimmed(c.scope.turn_id)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // A turn waiting for permission accepts every callback.
  for (const std::string& method : all) {
    auto got = Authorize(method, waiting.chat_id, f.ScopeOf(waiting));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(got) << method << ": " << got.error().message();
  }
}

TEST_F(AuthorizeTest, ReadsAndRefusalsBeforeTheRead) {
  // A dispatched id the store does not know: the repository's not-found,
  // wrapped.
  rp::ExecutionScope missing = f.ScopeOf(running);
  // The rest of the scope stays valid, so the failure can only come from looking up the id.
  missing.turn_id = "turn_missing";
  auto unknown = Authorize("tool/execute", running.chat_id, missing);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(),
              StartsWith(R"(runner callback: resolve turn "turn_missing": )"));
  // The added prefix does not hide the cause: a caller can still recognise the storage error by
  // its identity instead of by its text.
  EXPECT_TRUE(base::Is(unknown.error(), storage::ErrNotFound));

  // No reader: refused first, whatever the call says.
  auto none = RunnerCallbackAuthorizer(nullptr, &dispatched)
                  .Authorize(f.ctx(), "session/checkpoint", "", rp::ExecutionScope{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "runner callback: runtime turn state is not configured; cannot authorize "
            "session/checkpoint");

  // No dispatched set (a call outside any connection) binds nothing.
  auto unbound = RunnerCallbackAuthorizer(reader.get(), nullptr)
                     .Authorize(f.ctx(), "tool/execute", running.chat_id, f.ScopeOf(running));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(),
            R"(runner callback: turn "turn_run" was not dispatched to this runner; refusing)");

  // A reader that has no turn to give.
  class EmptyReader : public RuntimeTurnReader {
   public:
    // The read succeeds but carries no turn, which is a different case from the storage error
    // above. The authoriser has to test the optional before using it, and it answers "not found"
    // without the "resolve turn" prefix.
    base::Result<std::optional<persistence::RuntimeTurn>> GetByID(const base::Context&,
                                                                  std::string_view) override {
      return std::optional<persistence::RuntimeTurn>();
    }
  } empty;
  auto nothing = RunnerCallbackAuthorizer(&empty, &dispatched)
                     .Authorize(f.ctx(), "tool/execute", running.chat_id, f.ScopeOf(running));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), R"(runner callback: turn "turn_run" not found)");

  // Called directly, the scope check answers a null turn with an error instead of reading through
  // the pointer.
  EXPECT_EQ(
      ValidateRunnerCallbackScope("tool/execute", nullptr, f.ScopeOf(running)).error().message(),
      "runner callback: tool/execute cannot validate scope without runtime turn");
}

// ---- HandleCallback ----------------------------------------------------------------

// Services that record what they were handed.
class RecordingServices : public RunnerPermissionCallbackService,
                          public RunnerSessionCheckpointCallbackService,
                          public RunnerSessionHistoryCallbackService {
 public:
  // The three Handle overloads differ by payload type, which lets one object stand in for three
  // services. The notes take the id from call.turn and not from the payload, so they show which
  // turn the handler passed on.
  base::Result<rp::PermissionRequestResult> Handle(const base::Context&,
                                                   const RunnerCallbackCall& call,
                                                   const rp::PermissionRequestPayload& p) override {
    note("permission:" + call.turn.id + ":" + p.tool_name);
    return rp::PermissionRequestResult{
        .permission_response_payload = {.outcome = "selected", .option_id = "allow_once"}};
  }
  base::Status Handle(const base::Context&, const RunnerCallbackCall& call,
                      const rp::SessionCheckpointPayload& p) override {
    // The status is noted too, because a checkpoint may arrive for a turn that has finished:
    // "checkpoint:turn_done:completed:sess_9".
    note("checkpoint:" + call.turn.id + ":" + call.turn.status + ":" + p.acp_session_id);
    return base::Ok();
  }
  base::Result<rp::SessionHistoryResponsePayload> Handle(
      const base::Context&, const RunnerCallbackCall& call,
      const rp::SessionHistoryRequestPayload&) override {
    note("history:" + call.turn.id);
    // Fails when the handler did not pass its chat port along, so the history case below also
    // proves that the ports reach the service. The note is made first, so a failed call is
    // recorded as well.
    if (call.ports.chats == nullptr) return base::Fail(base::Error::New("no chat reader"));
    return rp::SessionHistoryResponsePayload{.history = {{.role = "user", .content = "hi"}}};
  }

  // Returns a copy made under the lock, so a callback running on another thread cannot change the
  // vector while a test compares it.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Builds callback parameters from a scope, a chat id and any fields of the method's own. The
// extras are written last, so an extra named "scope" or "chat_id" would replace the standard one;
// leaving them out adds no keys.
Json Params(const rp::ExecutionScope& scope, const std::string& chat_id, Json extra = {}) {
  Json p = Json::object();
  p["scope"] = rp::ToJSON(scope);
  p["chat_id"] = chat_id;
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

TEST_F(AuthorizeTest, HandleCallbackDecodesAuthorisesAndRoutes) {
  auto services = std::make_shared<RecordingServices>();
  // The fixture owns the store, so `chats` is a shared_ptr whose deleter does nothing; a normal
  // one would free the store a second time. No service is given for tool/execute or
  // session/provider-event, which the cases below rely on.
  auto handler = NewRunnerCallbackHandler(
      RunnerCallbackPorts{
          .turns = reader,
          .chats = std::shared_ptr<RunnerCallbackChatReader>(f.store.store.get(), [](auto*) {})},
      RunnerCallbackServices{.permission = services, .checkpoint = services, .history = services});
  auto turns = std::make_shared<RunnerDispatchedTurns>();
  // A set of its own, not the fixture's: turn_wait is left out, so that its callback is refused as
  // belonging to another connection.
  turns->Add("turn_run");
  turns->Add("turn_done");
  // The handler finds the binding in the context and not in its ports, so this value plays the
  // part of the connection that carries the callback.
  const base::Context ctx = f.ctx().WithValue(kRunnerDispatchedTurnsKey, turns);
  // The two cases without a service show the order of the checks. On a running turn the answer is
  // "unsupported method", but on the completed turn it is the "terminal" refusal, so authorisation
  // comes before the service is looked up. Null parameters decode as an empty payload and then
  // fail on the missing turn id.
  struct Case {
    std::string name, method;
    Json params;
    std::string result;  // the reply as JSON text, or
    std::string error;   // its error
  } cases[] = {
      {"permission", "permission/request",
       Params(f.ScopeOf(running), running.chat_id, {{"tool_name", "edit"}}),
       R"({"outcome":"selected","option_id":"allow_once"})", ""},
      {"checkpoint of a finished turn", "session/checkpoint",
       Params(f.ScopeOf(completed), completed.chat_id, {{"acp_session_id", "sess_9"}}), "{}", ""},
      {"history", "session/history/get", Params(f.ScopeOf(running), running.chat_id),
       R"({"history":[{"role":"user","content":"hi"}]})", ""},
      {"service not offered", "tool/execute", Params(f.ScopeOf(running), running.chat_id), "",
       R"(runner callback: unsupported method "tool/execute")"},
      {"service not offered, still authorised first", "session/provider-event",
       Params(f.ScopeOf(completed), completed.chat_id), "",
       R"(runner callback: turn "turn_done" is terminal (completed); refusing session/provider-event)"},
      {"unknown method", "fs/read", Params(f.ScopeOf(running), running.chat_id), "",
       R"(runner callback: unsupported method "fs/read")"},
      {"method compared exactly", "Permission/Request", Params(f.ScopeOf(running), running.chat_id),
       "", R"(runner callback: unsupported method "Permission/Request")"},
      {"no parameters", "session/checkpoint", Json(), "",
       "runner callback: session/checkpoint requires scope.turn_id"},
      {"binding of another connection", "permission/request",
       Params(f.ScopeOf(waiting), waiting.chat_id), "",
       R"(runner callback: turn "turn_wait" was not dispatched to this runner; refusing)"},
  };
  for (const auto& c : cases) {
    auto got = handler->HandleCallback(ctx, c.method, c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // This compares serialised text, so key order counts: "outcome" has to come before
      // "option_id".
      EXPECT_EQ(got->dump(), c.result) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // Nine cases leave three notes, in case order: none of the six refused calls reached a service.
  EXPECT_EQ(services->Seen(), (std::vector<std::string>{"permission:turn_run:edit",
                                                        "checkpoint:turn_done:completed:sess_9",
                                                        "history:turn_run"}));
}

TEST_F(AuthorizeTest, MalformedParametersNeverReachTheService) {
  auto services = std::make_shared<RecordingServices>();
  auto handler = NewRunnerCallbackHandler(
      RunnerCallbackPorts{.turns = reader},
      RunnerCallbackServices{.permission = services, .checkpoint = services});
  auto turns = std::make_shared<RunnerDispatchedTurns>();
  // The turn is bound and a permission service is present, so decoding is the step that has to
  // stop these calls.
  turns->Add("turn_run");
  const base::Context ctx = f.ctx().WithValue(kRunnerDispatchedTurnsKey, turns);
  // The first two values are not objects, and the next three have a wrong type in the scope, the
  // chat id or the turn id. The last one has a correct scope and chat and is wrong only in
  // `options`, which shows that the method's own fields are decoded strictly too.
  const Json bad[] = {
      Json("a string"),
      Json::array({1, 2}),
      Json{{"scope", "not an object"}, {"chat_id", running.chat_id}},
      Json{{"scope", rp::ToJSON(f.ScopeOf(running))}, {"chat_id", 42}},
      Json{{"scope", {{"turn_id", true}}}},
      Json{{"scope", rp::ToJSON(f.ScopeOf(running))},
           {"chat_id", running.chat_id},
           {"options", "many"}},
  };
  for (const Json& params : bad) {
    auto got = handler->HandleCallback(ctx, "permission/request", params);
    ASSERT_FALSE(got) << params.dump();
    EXPECT_THAT(got.error().message(),
                StartsWith("runner callback: decode permission/request payload: "))
        << params.dump();
  }
  EXPECT_TRUE(services->Seen().empty());
}

TEST(RunnerCallbackHandlerTest, WithoutRuntimeStateEveryCallbackIsRefusedFirst) {
  // What the in-memory store gives: no runtime turn reader.
  auto handler = NewRunnerCallbackHandler(RunnerCallbackPorts{}, RunnerCallbackServices{});
  // These calls have no dispatched set and no service either, so later checks would refuse them as
  // well. Getting the "not configured" text for each method shows that the reader is checked
  // before both.
  for (std::string method : {"permission/request", "tool/execute", "session/provider-event",
                             "session/checkpoint", "session/history/get"}) {
    auto got = handler->HandleCallback(base::Context::Background(), method,
                                       Json{{"scope", {{"turn_id", "turn_1"}}}, {"chat_id", "c"}});
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().message(),
              "runner callback: runtime turn state is not configured; cannot authorize " + method);
  }
}

// ---- Over the wire -------------------------------------------------------------------

std::string CheckpointRequest(const rp::ExecutionScope& scope, const std::string& chat_id) {
  // A request frame is a JSON array of kind, method and parameters. It is built as text because it
  // is spliced into the fake runners' scripts.
  Json params = Params(scope, chat_id, {{"acp_session_id", "s1"}});
  return R"(["request","session/checkpoint",)" + params.dump() + "]";
}

TEST_F(AuthorizeTest, ASecondRunnerCannotCallBackForTheFirstRunnersTurn) {
  auto services = std::make_shared<RecordingServices>();
  Gateway gw(RunnerRegistryOptions{
      .callbacks = NewRunnerCallbackHandler(RunnerCallbackPorts{.turns = reader},
                                            RunnerCallbackServices{.checkpoint = services})});
  // Both runners send this same frame, so the connection it arrives on is the only thing that can
  // make the answers differ.
  const std::string call = CheckpointRequest(f.ScopeOf(running), running.chat_id);
  // The first runner closes its turn before calling back: a finished
  // delivery still binds the turn to it.
  FakeRunner first(gw.port(), "runner_1",
                   AfterReady(R"(
      ["notify","turn/lifecycle",{"turn_id":"turn_run","status":"completed"}],)" +
                              call + R"(,["close"])"));
  FakeRunner second(gw.port(), "runner_2", AfterReady(call + R"(,["close"])"));
  // The wait can come back with null, so the result is asserted before Register is called on it.
  auto conn = gw.WaitReady("runner_1");
  ASSERT_NE(conn, nullptr);
  // Binds turn_run to the first runner's connection. This has to come before TellReady: if the
  // callback arrived first, the turn would be unbound and the first runner would be refused too.
  auto queue = conn->Register("turn_run");
  TellReady(gw, "runner_1");
  TellReady(gw, "runner_2");

  // The refusal reaches the runner as an error reply with the authoriser's text unchanged.
  auto refused = second.Next("reply");
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(ErrorMessage(refused),
            R"(runner callback: turn "turn_run" was not dispatched to this runner; refusing)");
  auto served = first.Next("reply");
  // A checkpoint has no result of its own, so success is sent as an empty object.
  EXPECT_EQ(served["result"], nlohmann::json::object()) << served.dump();
  // A single note means the second runner's call never reached the service. It says "running"
  // although the runner has just reported "completed", because the status is that of the stored
  // turn, which the notification did not change here.
  EXPECT_EQ(services->Seen(), std::vector<std::string>{"checkpoint:turn_run:running:s1"});
  // The first runner sent a notification and a callback request, yet the turn's queue holds one
  // message: callbacks are answered apart from the queue.
  std::vector<rp::Message> got = Drain(*queue);
  ASSERT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace velmora::api
