/*
 * Drives the two cancel routes, and the runtime payload handler, against a fixture with a real SQL
 * database. Most cancel tests start a turn, serve the routes, post a cancel and then compare three
 * things: the exact response, the turn in memory and the rows left in the database. Turns and
 * handlers are set up before Serve, because a test that swaps the turn manager or the handler must
 * do so before requests arrive. Follower threads are joined before the text they collected is
 * read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/serving/request_identity.h"
#include "api/store/memory/memory_store.h"
#include "api/turns/runtime_payload_handler.h"
#include "api/turns/turn_route_handler.h"
#include "api/turns/turn_routes_testing.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using testing::DechunkedBody;
using testing::StatusOf;
using testing::TurnRoutesFixture;

std::string CancelPath(const std::string& chat, const std::string& turn) {
  return "/api/chats/" + chat + "/turns/" + turn + "/cancel";
}

// Gives a complete header line with its CRLF, ready to be added to the raw request. Leaving it out
// makes a cancel without a key.
std::string Key(const std::string& key) { return "Idempotency-Key: " + key + "\r\n"; }

// The command id in a cancel answer ("" when none).
std::string CommandIDIn(const std::string& body) {
  auto at = body.find("\"runtime_command_id\":\"");
  if (at == std::string::npos) return "";
  // 22 is the length of the searched text, from its first quote to the quote that opens the value,
  // so the id starts right after it.
  at += 22;
  return body.substr(at, body.find('"', at) - at);
}

// Follows one turn through four cancels: a first one with a key, a replay of that key, a new key
// after the turn has ended, and no key at all.
TEST(CancelTurn, InMemoryRoadWithAndWithoutAKey) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();

  std::string got = f.Post(CancelPath(f.chat, turn->id), "", Key("cancel-1"));
  ASSERT_EQ(StatusOf(got), 200) << got;
  std::string body = DechunkedBody(got);
  const std::string cmd = CommandIDIn(body);
  ASSERT_FALSE(cmd.empty()) << body;
  // The whole body is compared, so field order and the closing newline are part of what clients
  // may rely on.
  EXPECT_EQ(body, "{\"cancelled\":true,\"runtime_command_id\":\"" + cmd + "\"}\n");
  EXPECT_EQ(turn->Status(), "cancelled");
  EXPECT_EQ(f.QueryText("SELECT status FROM runtime_turns WHERE id = ?", {turn->id}), "cancelled");
  EXPECT_EQ(f.QueryText("SELECT cancellation_reason FROM runtime_turns WHERE id = ?", {turn->id}),
            "user_requested");
  // Status and result are joined with a space, so one query shows that the command both completed
  // and kept the outcome a replay will read.
  EXPECT_EQ(f.QueryText("SELECT status || ' ' || result FROM runtime_commands WHERE id = ?", {cmd}),
            "completed {\"cancelled\":true,\"turn_id\":\"" + turn->id + "\"}");
  // The fixture records each chat whose tool requests were cleaned up; exactly one entry means one
  // cleanup for one cancel.
  EXPECT_EQ(f.cleaned, std::vector<std::string>{f.chat});
  // The durable "cancelled" event reached the turn's log.
  EXPECT_EQ(f.QueryText("SELECT event_type FROM runtime_events WHERE turn_id = ?", {turn->id}),
            "cancelled");

  // The same key: the first outcome, nothing done again.
  EXPECT_EQ(DechunkedBody(f.Post(CancelPath(f.chat, turn->id), "", Key("cancel-1"))), body);
  // A new request for the finished turn (still in memory): not cancelled.
  got = f.Post(CancelPath(f.chat, turn->id), "", Key("cancel-2"));
  // A finished turn is not an error: the answer is 200 with cancelled=false, and a new command is
  // recorded because the key is new.
  EXPECT_EQ(StatusOf(got), 200);
  body = DechunkedBody(got);
  // rfind with position 0 tests only the start of the body. The new id cannot be known beforehand,
  // so just its "cmd_" prefix is checked.
  EXPECT_EQ(body.rfind("{\"cancelled\":false,\"runtime_command_id\":\"cmd_", 0), 0u) << body;
  EXPECT_EQ(f.QueryText("SELECT result FROM runtime_commands WHERE id = ?", {CommandIDIn(body)}),
            "{\"cancelled\":false,\"turn_id\":\"" + turn->id + "\"}");
  // Without a key no command is made, so the id field is missing rather than empty.
  EXPECT_EQ(DechunkedBody(f.Post(CancelPath(f.chat, turn->id), "")), "{\"cancelled\":false}\n");
}

// Each case fails before a command is created, which is why they can all use the same key "k"
// without replaying one another.
TEST(CancelTurn, NotFoundForAnotherChatOrAnUnknownTurn) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The first turn is in memory but under another chat, so the recovery road refuses it by
  // comparing chat ids. The missing chat gets its own message because the chat check comes before
  // the turn lookup.
  const Case cases[] = {
      {CancelPath(f.other_chat, turn->id), 404, "{\"error\":\"turn not found for chat\"}\n"},
      {CancelPath(f.chat, "turn_unknown"), 404, "{\"error\":\"turn not found for chat\"}\n"},
      {CancelPath("chat_missing", turn->id), 404, "{\"error\":\"chat not found\"}\n"},
  };
  for (const auto& c : cases) {
    std::string got = f.Post(c.path, "", Key("k"));
    EXPECT_EQ(StatusOf(got), c.status) << c.path;
    EXPECT_EQ(DechunkedBody(got), c.body) << c.path;
  }
  // None of the refused requests reached the turn.
  EXPECT_EQ(turn->Status(), "running");
}

// After a restart only the database knows the turn.
TEST(CancelTurn, RecoveryRoadForATurnOnlyTheDatabaseKnows) {
  TurnRoutesFixture f;
  // One turn is left running and one is completed, to cover both branches of the recovery road: a
  // turn to cancel and a turn that has already ended.
  auto running = f.StartTurn(f.chat);
  auto done = f.StartTurn(f.other_chat);
  ASSERT_TRUE(running && done);
  ASSERT_TRUE(f.runtime->CompleteTurn(f.ctx, done->id));
  // An empty manager plays the restart: the database keeps both turns, memory knows neither. The
  // handler is made again afterwards so that it works with the new manager.
  f.turns = std::make_shared<ChatTurnManager>();
  f.MakeHandler();
  f.Serve();

  std::string got = f.Post(CancelPath(f.chat, running->id), "", Key("rk"));
  ASSERT_EQ(StatusOf(got), 200) << got;
  std::string body = DechunkedBody(got);
  EXPECT_EQ(body, "{\"cancelled\":true,\"runtime_command_id\":\"" + CommandIDIn(body) + "\"}\n");
  // The reason differs from the in-memory road's "user_requested", which proves that the recovery
  // road did the work.
  EXPECT_EQ(
      f.QueryText("SELECT status || ' ' || cancellation_reason FROM runtime_turns WHERE id = ?",
                  {running->id}),
      "cancelled user_requested_after_recovery");
  // The same key gets the stored first answer, command id included.
  EXPECT_EQ(DechunkedBody(f.Post(CancelPath(f.chat, running->id), "", Key("rk"))), body);
  // A second request: the turn is finished now, and cancelled.
  EXPECT_EQ(DechunkedBody(f.Post(CancelPath(f.chat, running->id), "")), "{\"cancelled\":true}\n");
  // This turn ended as completed, so the answer is false and not an error.
  EXPECT_EQ(DechunkedBody(f.Post(CancelPath(f.other_chat, done->id), "")),
            "{\"cancelled\":false}\n");
  // The turn exists but belongs to the other chat, so it counts as not found here.
  EXPECT_EQ(StatusOf(f.Post(CancelPath(f.chat, done->id), "")), 404);
  // The recovery road leaves tool requests alone: nothing runs any more.
  EXPECT_TRUE(f.cleaned.empty());
}

// Prepares commands in a given state and then sends a cancel with the same key. Unfinished
// commands answer 202, a failed one 409, and the turn is left alone each time.
TEST(CancelTurn, KeysOfPendingOrTerminalCommands) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  const auto actor = ActorFromContext(f.ctx).first;
  struct Case {
    const char* key;
    std::vector<const char*> moves;
    int status;
    const char* body;  // {} is the command id
  };
  // "claimed" and "running" both count as pending. "failed" is final without a usable outcome, so
  // the key cannot be used again for a new attempt.
  const Case cases[] = {
      {"p1", {"claimed"}, 202, "{\"cancelled\":false,\"runtime_command_id\":\"{}\"}\n"},
      {"p2", {"claimed", "running"}, 202, "{\"cancelled\":false,\"runtime_command_id\":\"{}\"}\n"},
      {"t1",
       {"claimed", "failed"},
       409,
       "{\"error\":\"runtime command is already terminal\",\"runtime_command_id\":\"{}\"}\n"},
  };
  for (const auto& c : cases) {
    // Actor, chat, command type and key must match what the route will use; otherwise the route
    // would make a fresh command and really cancel the turn.
    auto h = f.commands->createScopedRuntimeTurnCommand(
        f.ctx, f.ws, f.chat, f.chat,
        {.actor = actor, .command_type = "thread.turn.cancel", .idempotency_key = c.key});
    // Two checks in one: the call succeeded, and it returned a command, which it need not do.
    ASSERT_TRUE(h && *h);
    for (const char* m : c.moves) {
      // The first star unwraps the result, the second the optional inside it; the address lets
      // every move work on the same handle.
      ASSERT_TRUE(f.commands->transitionRuntimeCommand(f.ctx, &**h, m, "x", actor, {}));
    }
    std::string want = c.body;
    // Puts the real id in place of the two characters "{}", since it is known only after the
    // command exists.
    want.replace(want.find("{}"), 2, (*h)->command_id);
    std::string got = f.Post(CancelPath(f.chat, turn->id), "", Key(c.key));
    EXPECT_EQ(StatusOf(got), c.status) << c.key;
    EXPECT_EQ(DechunkedBody(got), want) << c.key;
  }
  // A replay that slipped through to the cancel would show here as "cancelled".
  EXPECT_EQ(turn->Status(), "running");
}

// The last "event:" name of a stream's body; "" when it has none.
std::string LastEvent(const std::string& body) {
  const size_t at = body.rfind("event: ");
  if (at == std::string::npos) return "";
  // 7 is the length of "event: ". In "event: cancelled" at position 0 the line ends at 16, so 16 -
  // 0 - 7 = 9 characters are taken: "cancelled".
  return body.substr(at + 7, body.find('\n', at) - at - 7);
}

// A follower of the turn's stream sees why it ends, and cancels racing for
// one turn cancel it once: the others answer "not cancelled", never 500.
TEST(CancelTurn, ConcurrentCancelsCancelOnceAndTheLiveStreamEndsWithCancelled) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  ASSERT_TRUE(f.Writer(turn->id).WriteToken("hi"));
  std::string streamed;
  // The request returns only when the stream ends, so it needs its own thread. It writes to
  // streamed, which must not be read before the join.
  std::jthread reader(
      [&] { streamed = f.Get("/api/chats/" + f.chat + "/turns/" + turn->id + "/stream"); });
  // Waits until the follower is attached. Without this the cancels could win the race and the test
  // would not show a live stream ending.
  ASSERT_TRUE(
      base::testing::Eventually([&] { return f.turns->DiagnosticsSnapshot().subscribers == 1; }));

  constexpr int kCancels = 4;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> answers(kCancels);
  {
    // The inner block matters: the vector's destructor joins the threads at its end, so all
    // answers are complete when they are checked below.
    std::vector<std::jthread> cancels;
    for (int i = 0; i < kCancels; ++i) {
      cancels.emplace_back([&, i] { answers[i] = f.Post(CancelPath(f.chat, turn->id), ""); });
    }
  }
  reader.join();
  int cancelled = 0;
  // Which request wins is open, so the answers are counted instead of being checked by position.
  for (const auto& got : answers) {
    ASSERT_EQ(StatusOf(got), 200) << got;
    const std::string body = DechunkedBody(got);
    if (body == "{\"cancelled\":true}\n") {
      ++cancelled;
    } else {
      EXPECT_EQ(body, "{\"cancelled\":false}\n");
    }
  }
  EXPECT_EQ(cancelled, 1);
  // The count shows that the losing requests did not append a second closing event to the durable
  // log.
  EXPECT_EQ(f.QueryText("SELECT count(*) FROM runtime_events WHERE turn_id = ? AND "
                        "event_type = 'cancelled'",
                        {turn->id}),
            "1");
  EXPECT_EQ(f.QueryText("SELECT status FROM runtime_turns WHERE id = ?", {turn->id}), "cancelled");
  // The follower saw the same ending that the database holds.
  EXPECT_EQ(LastEvent(DechunkedBody(streamed)), "cancelled") << streamed;
}

// The turn wrote "message_complete" but has not completed yet: both cancel
// routes find it no longer running, the stored turn is left to its completer
// and the stream's one closing event stays "message_complete".
TEST(CancelTurn, ATurnThatToldItsCompletionIsNotCancelled) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  std::string streamed;
  std::jthread reader(
      [&] { streamed = f.Get("/api/chats/" + f.chat + "/turns/" + turn->id + "/stream"); });
  ASSERT_TRUE(
      base::testing::Eventually([&] { return f.turns->DiagnosticsSnapshot().subscribers == 1; }));
  // From here the turn has announced its end but its status is still "running", which is the gap
  // this test is about.
  ASSERT_TRUE(f.Writer(turn->id).WriteEvent("message_complete", {{"id", "m1"}, {"content", "hi"}}));

  std::string got = f.Post(CancelPath(f.chat, turn->id), "", Key("late-cancel"));
  ASSERT_EQ(StatusOf(got), 200) << got;
  std::string body = DechunkedBody(got);
  const std::string cmd = CommandIDIn(body);
  EXPECT_EQ(body, "{\"cancelled\":false,\"runtime_command_id\":\"" + cmd + "\"}\n");
  // The command itself succeeded; only its outcome says that nothing was cancelled.
  EXPECT_EQ(f.QueryText("SELECT status || ' ' || result FROM runtime_commands WHERE id = ?", {cmd}),
            "completed {\"cancelled\":false,\"turn_id\":\"" + turn->id + "\"}");
  // The chat-wide route reaches the turn by another path and must come to the same answer.
  EXPECT_EQ(DechunkedBody(f.Post("/api/reply/cancel", "{\"chat_id\":\"" + f.chat + "\"}")),
            "{\"cancelled\":false}\n");
  EXPECT_EQ(turn->Status(), "running");
  // In SQL, joining text with NULL gives NULL, so COALESCE puts "-" for a missing reason. "running
  // -" therefore shows that neither the status nor the reason was touched.
  EXPECT_EQ(f.QueryText("SELECT status || ' ' || COALESCE(cancellation_reason, '-') FROM "
                        "runtime_turns WHERE id = ?",
                        {turn->id}),
            "running -");

  // Now the turn's own completer ends it, and the refused cancels have not got in its way.
  ASSERT_TRUE(f.runtime->CompleteTurn(f.ctx, turn->id));
  reader.join();
  EXPECT_EQ(f.QueryText("SELECT status FROM runtime_turns WHERE id = ?", {turn->id}), "completed");
  // group_concat would list several events separated by commas, so this one name also proves that
  // no other event was stored.
  EXPECT_EQ(f.QueryText("SELECT group_concat(event_type) FROM runtime_events WHERE turn_id = ?",
                        {turn->id}),
            "message_complete");
  EXPECT_EQ(LastEvent(DechunkedBody(streamed)), "message_complete") << streamed;
  // Looking at the last event alone would miss a "cancelled" sent before it, so the whole stream
  // is searched.
  EXPECT_EQ(DechunkedBody(streamed).find("event: cancelled"), std::string::npos) << streamed;
}

// The order of the cases matters: the first valid request cancels the turn, so the next one for
// the same chat finds nothing running and answers false.
TEST(ReplyCancel, CancelsTheChatsRunningTurnIfAny) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  f.Serve();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // An empty body is not JSON and is refused as invalid, while "{}" is valid and fails only for
  // the missing chat_id. The unknown field "extra" does no harm.
  const Case cases[] = {
      {"", 400, "{\"error\":\"invalid request body\"}\n"},
      {"{\"chat_id\":5}", 400, "{\"error\":\"invalid request body\"}\n"},
      {"{}", 400, "{\"error\":\"chat_id is required\"}\n"},
      {"{\"chat_id\":\"" + f.chat + "\",\"extra\":1}", 200, "{\"cancelled\":true}\n"},
      {"{\"chat_id\":\"" + f.chat + "\"}", 200, "{\"cancelled\":false}\n"},
      {"{\"chat_id\":\"" + f.other_chat + "\"}", 200, "{\"cancelled\":false}\n"},
  };
  for (const auto& c : cases) {
    std::string got = f.Post("/api/reply/cancel", c.body);
    EXPECT_EQ(StatusOf(got), c.status) << c.body;
    EXPECT_EQ(DechunkedBody(got), c.answer) << c.body;
  }
  EXPECT_EQ(turn->Status(), "cancelled");
  EXPECT_EQ(f.QueryText("SELECT status FROM runtime_turns WHERE id = ?", {turn->id}), "cancelled");
  // Pending tool requests are dropped even when nothing ran.
  EXPECT_EQ(f.cleaned, (std::vector<std::string>{f.chat, f.chat, f.other_chat}));
}

// A payload too large to stay inline, fetched back by its reference.
TEST(RuntimePayload, ServesTheBlobOnlyToItsAccountAndChat) {
  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  // The text comes to 70011 bytes: 9 before the x's, 70000 of them and 2 after.
  const std::string big = "{\"text\":\"" + std::string(70000, 'x') + "\"}";
  ASSERT_TRUE(f.Writer(turn->id).WriteEventRaw("steering", big));
  // The query names no turn, so it relies on this event being the only one with a stored
  // reference.
  const std::string ref = f.QueryText("SELECT id FROM runtime_payload_refs");
  // A text starting with "<" is not taken as an id, so the cases below do not run with a bad
  // reference.
  ASSERT_EQ(ref.rfind("<", 0), std::string::npos) << ref;

  // A second user of the account who is no member of the workspace.
  f.Exec(
      "INSERT INTO users (id, email, created_at, updated_at) VALUES ('user_b', 'b@x', 't', 't')");
  f.Exec(
      "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
      "VALUES ('acct_a', 'user_b', 'member', 't', 't')");

  // Builds contexts that differ only in account and user, so a different answer can come only from
  // who is asking.
  auto identity = [&](const std::string& account, const std::string& user) {
    return WithRequestIdentity(base::Context::Background(),
                               std::make_shared<RequestIdentity>(
                                   RequestIdentity{.account_id = account,
                                                   .user_id = user,
                                                   .auth_mode = "server_session",
                                                   .server_installation_id = f.installation}));
  };
  persistence::RuntimePayloadRepository* payloads = SQLiteStorePorts(*f.sqlite).runtime_payloads;
  RuntimePayloadHandler handler(f.store, payloads, f.authorizer);
  RuntimePayloadHandler no_authorizer(f.store, payloads, nullptr);
  auto memory_store = std::make_shared<MemoryStore>();
  RuntimePayloadHandler memory(memory_store, MemoryStorePorts(*memory_store).runtime_payloads,
                               f.authorizer);
  // An absent ctx stands for a request without an identity, and an empty body for the expected
  // payload, which is too long to repeat in the table.
  struct Case {
    const char* name;
    const RuntimePayloadHandler* h;
    std::string id;
    std::optional<base::Context> ctx;
    int status;
    std::string body;  // "" for the blob itself
  };
  // The blank id is also sent without an identity and still gets 400, so the id is checked before
  // the login. Another account gets the same 404 as an unknown id, while a user of the right
  // account outside the workspace gets 403.
  const std::vector<Case> cases = {
      {"owner", &handler, ref, f.ctx, 200, ""},
      {"memory store", &memory, ref, f.ctx, 503,
       "{\"error\":\"runtime payload storage unavailable\"}\n"},
      {"blank id", &handler, "  ", std::nullopt, 400, "{\"error\":\"payload id is required\"}\n"},
      {"anonymous", &handler, ref, std::nullopt, 401, "{\"error\":\"authentication required\"}\n"},
      {"unknown", &handler, "ref_none", f.ctx, 404, "{\"error\":\"payload not found\"}\n"},
      {"other account", &handler, ref, identity("acct_b", "user_a"), 404,
       "{\"error\":\"payload not found\"}\n"},
      {"not in the chat's workspace", &handler, ref, identity("acct_a", "user_b"), 403,
       "forbidden\n"},
      {"no authorizer", &no_authorizer, ref, f.ctx, 500,
       "{\"error\":\"workspace authorization unavailable\"}\n"},
  };
  for (const auto& c : cases) {
    http::RecordingResponseWriter w;
    http::Request r;
    r.context = c.ctx.value_or(base::Context::Background());
    r.SetPathValue("id", c.id);
    c.h->Get(w, r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (c.body.empty()) {
      EXPECT_EQ(w.body(), big) << c.name;
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/octet-stream");
    } else {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
  }

  // Bytes changed behind the store's back are not served.
  f.Exec("UPDATE runtime_payload_blobs SET bytes = CAST('{}' AS BLOB)");
  http::RecordingResponseWriter w;
  http::Request r;
  r.context = f.ctx;
  r.SetPathValue("id", ref);
  // The same owner and reference got a 200 above, so only the changed bytes can cause the error.
  // Two bytes now stand where 70011 were written.
  handler.Get(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(
      w.body(),
      "{\"error\":\"runtime payload blob does not match declared length or content hash\"}\n");
}

// An agent turn's cancel reaches the runner its chat's turns run on: the
// local one without a resolver, the chat's cloud runner when the chat
// resolves to one, and no runner at all when the resolution fails (the turn
// is still cancelled on the server).
TEST(ReplyCancel, AnAgentTurnsCancelGoesToTheChatsResolvedRunner) {
  using execprovider::ExecutionTarget;
  using execprovider::testing::ScriptedConn;
  struct Case {
    std::string what;
    std::optional<base::Result<ExecutionTarget>> resolved;  // none: no resolver
    bool local_cancelled;
    bool cloud_cancelled;
  };
  const ExecutionTarget cloud{.account_id = "acct",
                              .runner_id = "runner_cloud",
                              .workspace_id = "ws",
                              .environment_id = "env_1",
                              .chat_id = "chat",
                              .workdir = "/workspace"};
  // In order: no resolver at all, a resolver that finds the cloud runner, and one that fails. The
  // last expects no message on either connection, which rules out a fallback to the local runner.
  const std::vector<Case> cases = {
      {"no resolver", std::nullopt, true, false},
      {"cloud chat", cloud, false, true},
      {"resolution fails", base::Fail(base::Error::New("execution target intent is missing")),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnRoutesFixture f;
    // Each runner gets its own scripted connection, so the number of sent messages shows where the
    // cancel went.
    auto local = std::make_shared<ScriptedConn>();
    auto remote = std::make_shared<ScriptedConn>();
    std::vector<std::string> asked;
    // The options are written out here because each case needs its own execution and resolver. The
    // execution maps the runner ids "local" and "runner_cloud" to the two connections.
    TurnRouteHandlerOptions o{
        .store = f.store,
        .authorizer = f.authorizer,
        .turns = f.turns,
        .hub = f.hub,
        .runtime_turns = f.runtime_turns,
        .durable_events = f.durable_events,
        .commands = f.commands,
        .turn_commands = f.turn_commands,
        .turn_runtime = f.runtime,
        .execution = std::make_shared<execprovider::Local>(
            execprovider::testing::ResolveOnly({{"local", local}, {"runner_cloud", remote}}))};
    if (c.resolved) {
      // The answer is copied into the function, while asked is captured by reference so that the
      // calls can be checked afterwards. Reading the identity from ctx shows that the route passes
      // on the request's context.
      o.runner_target = [&, answer = *c.resolved](const base::Context& ctx, const std::string& ws,
                                                  const std::string& chat) {
        auto id = RequestIdentityFromContext(ctx);
        asked.push_back((id ? id->account_id : "?") + " " + ws + " " + chat);
        return answer;
      };
    }
    f.handler = std::make_shared<TurnRouteHandler>(std::move(o));
    // The family "acp" is what makes the route contact a runner; for another provider type both
    // connections would stay silent.
    auto ref = f.runtime->StartTurn(f.ctx, {.account_id = f.account,
                                            .workspace_id = f.ws,
                                            .chat_id = f.chat,
                                            .route = {.family = "acp", .provider_id = "claude"}});
    ASSERT_TRUE(ref) << ref.error().message();
    f.Serve();
    std::string got = f.Post("/api/reply/cancel", "{\"chat_id\":\"" + f.chat + "\"}");
    EXPECT_EQ(StatusOf(got), 200) << got;
    // The answer is true in all three cases: it reports the server's cancel and does not depend on
    // reaching a runner.
    EXPECT_EQ(DechunkedBody(got), "{\"cancelled\":true}\n");
    EXPECT_EQ(local->sent.size(), c.local_cancelled ? 1u : 0u);
    EXPECT_EQ(remote->sent.size(), c.cloud_cancelled ? 1u : 0u);
    if (c.resolved) {
      // One entry means that the resolver was asked once, with the turn's own workspace and chat.
      EXPECT_EQ(asked, std::vector<std::string>{f.account + " " + f.ws + " " + f.chat});
    }
  }
}

}  // namespace
}  // namespace velmora::api
