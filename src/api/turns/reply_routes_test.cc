/*
 * Exercises the start of chat turns end to end: JSON starts, the streaming reply, attachments,
 * idempotency keys, busy chats and provider switches. The fixture wires a reply handler and the
 * start routes to one loopback HTTP server, over a shared store and turn registry; some tests call
 * the routes directly instead. One runner double stands behind both, and its switch decides
 * whether a turn fails at dispatch or stays open until cancelled. Turns run on their own tasks, so
 * a test waits for a turn's end before it reads what the turn wrote or starts the chat's next one.
 * Values recorded by the doubles are read under their mutexes.
 */
#include "api/turns/reply_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/chats/attachment_artifact_handler.h"
#include "api/turns/reply_queue_runtime.h"
#include "api/turns/turn_routes_testing.h"
#include "base/json.h"
#include "base/testing.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
namespace ep = execprovider;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using testing::DechunkedBody;
using testing::StatusOf;

// The chat's messages through the real store, with a switch that makes
// every insert fail.
class SwitchableMessages : public MessageStore {
 public:
  // Keeps a reference and owns nothing, so the wrapped store must outlive this object.
  explicit SwitchableMessages(MessageStore& inner) : inner_(inner) {}
  // Atomic because the test thread flips it while the server's threads handle requests.
  std::atomic<bool> fail_adds{false};

  base::Status AddMessage(const base::Context& ctx, const std::string& chat,
                          const Message& m) override {
    // The switch is checked before the real store is touched, so a failed insert leaves no row
    // behind.
    if (fail_adds) return base::Fail(base::Error::New("disk I/O error"));
    return inner_.AddMessage(ctx, chat, m);
  }
  // Only inserts can be made to fail. Updates and reads pass straight through, so the failure path
  // may still use the store normally while the switch is on.
  base::Status UpdateMessage(const base::Context& ctx, const std::string& chat,
                             const Message& m) override {
    return inner_.UpdateMessage(ctx, chat, m);
  }
  base::Status SetMessageTurnDuration(const base::Context& ctx, const std::string& chat,
                                      const std::string& id, int64_t ms) override {
    return inner_.SetMessageTurnDuration(ctx, chat, id, ms);
  }
  base::Result<std::string> GetAssistantMessageIDForTurn(const base::Context& ctx,
                                                         const std::string& chat,
                                                         const std::string& turn) override {
    return inner_.GetAssistantMessageIDForTurn(ctx, chat, turn);
  }
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                 const std::string& chat) override {
    return inner_.GetMessages(ctx, chat);
  }
  base::Result<bool> HasMessages(const base::Context& ctx, const std::string& chat) override {
    return inner_.HasMessages(ctx, chat);
  }

 private:
  MessageStore& inner_;
};

// A runner that refuses every dispatch (the turn then ends at once with the
// runner's error), or, with `hold`, takes it and stays silent until the
// turn is cancelled. Agent process stops are recorded and succeed.
class HoldingRunner : public ep::testing::TurnOnlyProvider {
 public:
  // Set it before the start it should affect: a dispatch reads it once on arrival, and one refused
  // by then is not retried by this class.
  std::atomic<bool> hold{false};
  // Guards the recorded calls, the last dispatch and the queues, which are written on turn and
  // request threads. Tests take it before reading any of them; `hold` is atomic and stays outside.
  std::mutex mu;
  std::vector<rp::StopACPProcessRequest> stops;
  // Grows in step with `stops`: entry i is the runner that request i was sent to.
  std::vector<ep::ExecutionTarget> stop_targets;
  std::optional<rp::DispatchTurn> last;  // the last dispatch taken

  // Like a real runner, a cancel ends the turn it names only: an ended
  // turn's cancel may still be on its way when the chat's next turn has
  // been dispatched.
  base::Status Cancel(const base::Context&, const ep::ExecutionTarget&,
                      std::string_view turn_id) override {
    std::lock_guard l(mu);
    auto it = queues_.find(std::string(turn_id));
    // An id that is unknown or already cancelled counts as success, so cancelling twice is
    // harmless and leaves other turns' queues alone.
    if (it == queues_.end()) return base::Ok();
    // Closing the queue is how the held turn learns that no more messages will come. The turn may
    // still hold its own shared pointer, so erasing the map entry does not destroy the queue under
    // it.
    it->second->Close();
    queues_.erase(it);
    return base::Ok();
  }
  base::Result<std::shared_ptr<ep::TurnMessageQueue>> DispatchTurn(
      const base::Context&, const ep::ExecutionTarget&, const rp::DispatchTurn& d) override {
    // A refused dispatch returns before anything is recorded, so `last` being set proves that a
    // dispatch was accepted, not merely tried.
    if (!hold) return base::Fail(base::Error::New("runner offline"));
    std::lock_guard l(mu);
    auto queue = std::make_shared<ep::TurnMessageQueue>(4);
    // Registered by turn id under the same lock that Cancel takes, so a cancel arriving right
    // after this call finds the queue to close.
    queues_[d.turn_id] = queue;
    last = d;
    return queue;
  }
  base::Result<rp::StopACPProcessResponse> StopACPProcess(
      const base::Context&, const ep::ExecutionTarget& target,
      const rp::StopACPProcessRequest& req) override {
    std::lock_guard l(mu);
    // Both lists are appended under one lock, so a reader never sees a request without its target.
    stops.push_back(req);
    stop_targets.push_back(target);
    return rp::StopACPProcessResponse{.stopped = true, .chat_id = req.chat_id};
  }

 private:
  std::map<std::string, std::shared_ptr<ep::TurnMessageQueue>> queues_;  // by turn id
};

// The provider policy's view of local providers: only "lab" exists.
class OneLocalProvider : public providerpolicy::LocalProviderPort {
 public:
  base::Result<bool> HasLocalProviderID(const base::Context&,
                                        const std::string& id) const override {
    // Any other name, such as the "nope" used in the refusal tests, is unknown to this port, while
    // "lab" is the one a test can switch a chat to.
    return id == "lab";
  }
};

// The cloud mode's view of the fixture's chat: an active cloud intent whose
// environment resolves to a sandbox runner.
class CloudChatResolver final : public ExecutionTargetResolver,
                                public ExecutionTargetIntentResolver {
 public:
  // The target is copied in once, so later changes to the fixture's value do not reach the
  // resolver.
  explicit CloudChatResolver(ep::ExecutionTarget target) : target_(std::move(target)) {}
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context&, const std::string& account, const std::string& ws,
      const std::string& project, const std::string& session, const std::string& chat) override {
    // The ids are echoed from the call, while the environment comes from the stored target, so the
    // intent and the target that ResolveTarget gives always name the same environment.
    return ExecutionTargetIntent{.account_id = account,
                                 .workspace_id = ws,
                                 .workspace_project_id = project,
                                 .session_id = session,
                                 .chat_id = chat,
                                 .target_kind = "cloud_sandbox",
                                 .status = "active",
                                 .environment_id = target_.environment_id};
  }
  base::Result<ep::ExecutionTarget> ResolveTarget(const base::Context&,
                                                  const TargetSelector&) override {
    // The selector is ignored: whichever chat is asked for, the answer is the one target given at
    // construction.
    return target_;
  }

 private:
  ep::ExecutionTarget target_;
};

// The turn route fixture with the reply handler and the start routes on
// one loopback server. No runner is configured, so a started turn ends on
// its own with the "no runner" error once its task dispatches.
class ReplyRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both chats start on a model provider, so no agent process is involved unless a test sets an
    // agent provider itself.
    ASSERT_TRUE(f.store->UpdateChatProvider(f.ctx, f.chat, "llm", "fake", std::nullopt));
    ASSERT_TRUE(f.store->UpdateChatProvider(f.ctx, f.other_chat, "llm", "fake", std::nullopt));
    messages = std::make_unique<SwitchableMessages>(*f.store);
    ReplyHandlerOptions options{.store = f.store,
                                .workspace_events = f.hub,
                                .turn_events = f.event_store.get(),
                                .durable_events = f.durable_events.get(),
                                .turns = f.turns,
                                .runtime_registry = f.registry,
                                .authorizer = f.authorizer,
                                .exec_provider = runner};
    // Evaluated once, here: a target set after SetUp has no effect. Without one, the handler gets
    // no resolver, and a process stop goes to the runner named "local".
    if (cloud_target) {
      // One object serves as the resolver and as the source of the lookups, so both answer from
      // the same target.
      auto resolver = std::make_shared<CloudChatResolver>(*cloud_target);
      options.target_resolver = resolver;
      options.target_lookups = ExecutionTargetLookupsOf(resolver);
      // The session and project ids repeat those in the cloud fixture's target. Change them
      // together, or the path and the target will describe different sessions.
      options.session_paths = [this](const base::Context&, const std::string&) {
        return base::Result<ChatSessionPath>(ChatSessionPath{
            .workspace_id = f.ws, .session_id = "ses_cloud", .workspace_project_id = "wp_cloud"});
      };
    }
    // The options are moved from here, so every field, including the cloud ones, has to be filled
    // in before this line.
    reply = std::make_shared<ReplyHandler>(std::move(options));
    // The routes share the handler's store, turn registry and runner. Only the message store
    // differs: it is the switchable wrapper, so a test can fail the insert of the user's message
    // while the chat itself stays readable. No attachment resolver is given, which the refusal
    // table relies on.
    routes = std::make_shared<ReplyRoutes>(
        ReplyRoutesOptions{.handler = reply,
                           .store = f.store,
                           .messages = messages.get(),
                           .authorizer = f.authorizer,
                           .turns = f.turns,
                           .turn_commands = f.turn_commands,
                           .commands = f.commands,
                           .provider_policy = policy,
                           .execution = runner,
                           .publish_session_state = [this](const base::Context&,
                                                           const rp::ACPSessionStateSnapshot& s) {
                             // Runs on whichever thread publishes, usually not the test's, hence
                             // the lock.
                             std::lock_guard l(published_mu);
                             published.push_back(s);
                           }});
    router = std::make_unique<http::Router>();
    ASSERT_TRUE(router->Handle("POST /api/chats/{id}/turns",
                               routes->Handler(&ReplyRoutes::HandleCreateTurn)));
    ASSERT_TRUE(router->Handle("POST /api/reply", routes->Handler(&ReplyRoutes::HandleReply)));
    // The stream route is served by the fixture's own turn handler, so a turn started through the
    // reply routes is read back by separate code over the same turn registry.
    ASSERT_TRUE(router->Handle("GET /api/chats/{id}/turns/{turn_id}/stream",
                               f.handler->Handler(&TurnRouteHandler::HandleTurnStream)));
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide; the request helpers ask the server which one it got.
    auto s = http::Server::Listen("127.0.0.1", 0, {});
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    http::Handler inner = router->AsHandler();
    auto id = f.identity;
    // The router's handler and the identity are captured by value, because the server goes on
    // calling this after SetUp has returned.
    server->Serve([inner, id](http::ResponseWriter& w, http::Request& r) {
      // Requests carry the fixture's identity by default. Sending any X-Anonymous header leaves it
      // out, which is how the access refusal is reached.
      if (!r.headers.Has("X-Anonymous")) r.context = WithRequestIdentity(r.context, id);
      inner(w, r);
    });
  }
  void TearDown() override {
    // The server closes ahead of the turns and routes, since its handlers call into both.
    if (server) (void)server->Close();
    f.turns->Close();
    routes->Close();
  }

  // Sends one request and returns the raw response, status line and headers included. `headers` is
  // pasted in as it stands, so each extra header must bring its own \r\n; without it, it would run
  // into Content-Type.
  std::string Post(const std::string& path, const std::string& body,
                   const std::string& headers = "") {
    return base::testing::Exchange(
        server->port(), "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::string Get(const std::string& path) {
    return base::testing::Exchange(
        server->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  static Json BodyOf(const std::string& response) {
    // The false argument turns parse exceptions off: malformed text gives a discarded value here
    // instead of throwing. The body is dechunked first, since chunk sizes in it would break the
    // JSON.
    return Json::parse(DechunkedBody(response), nullptr, false);
  }
  std::string TurnsOf(const std::string& chat) { return "/api/chats/" + chat + "/turns"; }
  // Waits until the turn has ended, so its task no longer writes.
  void AwaitEnd(const std::string& turn_id) {
    // A turn the registry does not know returns at once without a failure. The wait is an
    // expectation, not an assertion, so on a timeout the test goes on and reports its later checks
    // too.
    if (auto t = f.turns->GetTurn(turn_id)) {
      EXPECT_TRUE(base::testing::Eventually([&] { return t->Status() != kChatTurnRunning; }));
    }
  }
  // Counts the rows of every chat, not just the main one. A turn opened on the second chat
  // therefore belongs in the expected number.
  int RuntimeTurns() { return std::stoi(f.QueryText("SELECT COUNT(*) FROM runtime_turns")); }

  // Declared first so that it is destroyed last: the message wrapper, handler and routes below
  // hold references and raw pointers into it.
  testing::TurnRoutesFixture f;
  // Set before SetUp: the chat runs on this cloud runner.
  std::optional<ep::ExecutionTarget> cloud_target;
  // Created with the fixture, before SetUp, so a test body can set `hold` at any time while the
  // handler and the routes already share the same object.
  std::shared_ptr<HoldingRunner> runner = std::make_shared<HoldingRunner>();
  std::shared_ptr<const providerpolicy::Service> policy = std::make_shared<providerpolicy::Service>(
      providerpolicy::Ports{.local_providers = std::make_shared<OneLocalProvider>()});
  std::unique_ptr<SwitchableMessages> messages;
  std::shared_ptr<ReplyHandler> reply;
  std::shared_ptr<ReplyRoutes> routes;
  // Guards `published`; take it before reading the list.
  std::mutex published_mu;
  std::vector<rp::ACPSessionStateSnapshot> published;  // the session states published
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
};

// The reply start with the real artifact handler as its resolver: uploaded
// artifacts reach the runner, and refusals never open a turn.
TEST_F(ReplyRoutesTest, AttachmentsArePreparedBeforeTheTurnOpens) {
  auto artifacts = NewAttachmentArtifactHandler(f.store, f.dir.File("attachments"));
  // A second set of routes, differing from the fixture's by its attachment resolver. It shares the
  // handler, turn registry and runner, so its turns are visible to the same checks. The switchable
  // message store is not passed, so `fail_adds` has no effect on it.
  auto with = std::make_shared<ReplyRoutes>(ReplyRoutesOptions{.handler = reply,
                                                               .store = f.store,
                                                               .authorizer = f.authorizer,
                                                               .turns = f.turns,
                                                               .turn_commands = f.turn_commands,
                                                               .commands = f.commands,
                                                               .provider_policy = policy,
                                                               .execution = runner,
                                                               .attachments = artifacts});
  // The type is left empty on purpose: the footer expected further down, "text/plain;
  // charset=utf-8", shows the one that was worked out for notes.txt.
  auto stored = artifacts->createManagedArtifact(f.ctx, f.chat, "notes.txt", "", "line one\n");
  ASSERT_TRUE(stored) << stored.error().message();
  // These calls skip the server, whose wrapper would have attached the identity, so it is attached
  // by hand.
  auto ctx = WithRequestIdentity(f.ctx, f.identity);

  // Refusals: the client's errors, nothing opened.
  const std::string host_file = f.dir.File("host.txt");
  { std::ofstream(host_file) << "secret"; }
  struct Refusal {
    std::string name, attachment, error;
  } refusals[] = {
      {"unknown artifact", R"({"artifactId": "att_nope"})", "att_nope"},
      {"host path", R"({"name": "h", "path": ")" + host_file + R"("})",
       "names a host path; upload the attachment first and send artifactId instead"},
      {"inline data", R"({"name": "d.txt", "data": "aGk="})",
       "contains inline data; upload the attachment first and send artifactId instead"},
  };
  for (const Refusal& c : refusals) {
    // Attachments are passed as raw JSON text, one string for each, just as they would be cut out
    // of a request body.
    auto got = with->startReplyTurn(
        ctx, {.chat_id = f.chat, .prompt = "hi", .attachments = {c.attachment}});
    ASSERT_FALSE(got) << c.name;
    // Checks the kind of error as well as its text, because the kind is what marks the fault as
    // the client's.
    EXPECT_TRUE(base::Is(got.error(), ErrAttachmentClient)) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
  EXPECT_EQ(RuntimeTurns(), 0);

  // An uploaded artifact: the message keeps its metadata, the runner gets
  // the prompt with the footer and the file's bytes.
  runner->hold = true;
  // Only the id is sent. The name, type and bytes checked below must all come from the stored
  // artifact.
  nlohmann::ordered_json ref = AttachmentInput{.artifact_id = *stored->artifact_id};
  auto turn = with->startReplyTurn(
      ctx, {.chat_id = f.chat, .prompt = "read this", .attachments = {base::DumpJSON(ref)}});
  ASSERT_TRUE(turn) << turn.error().message();
  // The start returns before its task has dispatched, so the test polls. The predicate takes the
  // lock on each try and releases it in between, which lets the dispatch in.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(runner->mu);
    return runner->last.has_value();
  }));
  {
    std::lock_guard l(runner->mu);
    ASSERT_TRUE(runner->last->messages && !runner->last->messages->empty());
    // The footer is added only to what the runner receives: "read this" becomes "read this", a
    // blank line and the bracketed line with id, name and type. The stored message checked further
    // down is still plain "read this".
    EXPECT_EQ(runner->last->messages->back().content,
              "read this\n\n[attached file: " + *stored->artifact_id +
                  " (notes.txt, text/plain; charset=utf-8)]");
    ASSERT_EQ(runner->last->attachments.size(), 1u);
    EXPECT_EQ(runner->last->attachments[0].artifact_id, *stored->artifact_id);
    EXPECT_EQ(runner->last->attachments[0].data, "line one\n");
  }
  auto chat = f.store->GetChat(f.ctx, f.chat);
  ASSERT_TRUE(chat);
  ASSERT_FALSE(chat->messages.empty());
  EXPECT_EQ(chat->messages[0].content, "read this");
  ASSERT_EQ(chat->messages[0].attachments.size(), 1u);
  EXPECT_EQ(chat->messages[0].attachments[0].artifact_id.value_or(""), *stored->artifact_id);
  // The echo carries the stored metadata, so a live reader shows the file
  // without reloading the chat.
  {
    // Attaching from 0 replays the events since the turn began, so the echo is found although it
    // was sent before this subscriber existed.
    auto sub = f.turns->Attach(f.chat, (*turn)->id, 0);
    ASSERT_TRUE(sub) << sub.error().message();
    Json echo;
    for (const auto& e : sub->replay) {
      if (e->type == "user_message") echo = Json::parse(e->data, nullptr, false);
    }
    // Detached before the checks, so a failing assertion cannot leave the subscription behind.
    sub->Detach();
    EXPECT_EQ(echo.value("content", ""), "read this") << echo.dump();
    ASSERT_TRUE(echo.contains("attachments")) << echo.dump();
    ASSERT_EQ(echo["attachments"].size(), 1u) << echo.dump();
    EXPECT_EQ(echo["attachments"][0].value("artifactId", ""), *stored->artifact_id);
    EXPECT_EQ(echo["attachments"][0].value("name", ""), "notes.txt");
    EXPECT_FALSE(echo["attachments"][0].contains("path")) << "a managed file's path stays inside";
  }

  // The queue's adapter starts through the same road: a second start while
  // the first runs is refused as busy, then the turn is watched.
  ReplyQueueRuntime queue_runtime(with, f.turns);
  // The first turn is still held by the runner, so the chat is busy. The queue needs this error to
  // be recognisable as one to retry later, unlike a refusal that would fail again every time.
  auto busy = queue_runtime.StartTurn(ctx, {.chat_id = f.chat, .prompt = "next"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(isRetryableTurnStartBusyError(busy.error())) << busy.error().message();
  auto sub = queue_runtime.AttachTurn(f.chat, (*turn)->id, 0);
  ASSERT_TRUE(sub) << sub.error().message();
  (void)f.turns->CancelTurn((*turn)->id, "test over");
  AwaitEnd((*turn)->id);
  // TearDown closes only the fixture's routes, so this extra set is closed here, once its turn has
  // ended.
  with->Close();
}

// An image sent with one message goes to the model again with every later
// turn of the chat, read back through the attachment resolver, and a model
// known to take no images refuses such a thread before anything is sent.
TEST_F(ReplyRoutesTest, AStoredImageGoesToTheModelAgainOnLaterTurns) {
  auto artifacts = NewAttachmentArtifactHandler(f.store, f.dir.File("attachments"));
  const StorePorts ports = SQLiteStorePorts(*f.sqlite);
  // The fixture's handler has no attachment resolver, so this test builds its own: loading an
  // earlier message's image happens in the handler, while the routes resolve only what comes with
  // the new message. Both are given the same artifact store.
  auto handler = std::make_shared<ReplyHandler>(
      ReplyHandlerOptions{.store = f.store,
                          .workspace_events = f.hub,
                          .runtime_turns = ports.runtime_turns,
                          .runtime_pending_permissions = ports.runtime_pending_permissions,
                          .runtime_events = ports.runtime_events,
                          .runner_checkpoints = ports.runner_checkpoints,
                          .runner_provider_events = ports.runner_provider_events,
                          .turns = f.turns,
                          .runtime_registry = f.registry,
                          .authorizer = f.authorizer,
                          .exec_provider = runner,
                          .attachments = artifacts});
  auto with = std::make_shared<ReplyRoutes>(ReplyRoutesOptions{.handler = handler,
                                                               .store = f.store,
                                                               .authorizer = f.authorizer,
                                                               .turns = f.turns,
                                                               .turn_commands = f.turn_commands,
                                                               .commands = f.commands,
                                                               .provider_policy = policy,
                                                               .execution = runner,
                                                               .attachments = artifacts});
  // The explicit length of 16 is needed because the literal contains NUL bytes. Built from the
  // bare literal, the string would end at the first of them, after 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto image = artifacts->createManagedArtifact(f.ctx, f.chat, "dot.png", "image/png", png);
  ASSERT_TRUE(image) << image.error().message();
  const std::string id = *image->artifact_id;
  auto ctx = WithRequestIdentity(f.ctx, f.identity);
  runner->hold = true;
  // Runs one turn to the runner and ends it; the dispatch the runner got.
  auto turnOf = [&](ReplyTurnRequest req) -> std::optional<rp::DispatchTurn> {
    {
      // Clears the previous turn's dispatch. Otherwise the wait below would be satisfied at once
      // by the old one, and the test would inspect the wrong thread.
      std::lock_guard l(runner->mu);
      runner->last.reset();
    }
    auto turn = with->startReplyTurn(ctx, req);
    EXPECT_TRUE(turn) << turn.error().message();
    if (!turn) return std::nullopt;
    // Also stops when the turn ends without a dispatch, so a refusal does not cost the full
    // timeout. The lambda then returns an empty optional, which the callers assert on.
    base::testing::Eventually([&] {
      std::lock_guard l(runner->mu);
      return runner->last.has_value() || (*turn)->Status() != kChatTurnRunning;
    });
    // Through the runtime service, so the stored turn ends too and the
    // chat takes the next one. The runner may see the dispatch before the
    // stored turn is running, which the service refuses ("turn is not
    // running") without acting: ask again until it takes.
    EXPECT_TRUE(base::testing::Eventually([&] {
      return handler->cancelRuntimeTurn(base::Context::Background(), (*turn)->id, "test over")
          .has_value();
    }));
    AwaitEnd((*turn)->id);
    std::lock_guard l(runner->mu);
    // The dispatch is copied out while the lock is held, so the caller can inspect it without
    // racing a later turn.
    return runner->last;
  };

  nlohmann::ordered_json ref = AttachmentInput{.artifact_id = id};
  auto first = turnOf({.chat_id = f.chat, .prompt = "look", .attachments = {base::DumpJSON(ref)}});
  ASSERT_TRUE(first && first->messages);
  ASSERT_EQ(first->messages->back().attachments.size(), 1u);

  auto second = turnOf({.chat_id = f.chat, .prompt = "and now?"});
  ASSERT_TRUE(second && second->messages);
  const auto& msgs = *second->messages;
  const rp::LLMMessage* earlier = nullptr;
  for (const auto& m : msgs) {
    // Matched by prefix, since the content sent for an earlier message has its footer appended.
    // The pointer refers into `second`, which lives to the end of the test.
    if (m.role == "user" && m.content.starts_with("look")) earlier = &m;
  }
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->content, "look\n\n[attached file: " + id + " (dot.png, image/png)]");
  ASSERT_EQ(earlier->attachments.size(), 1u) << "the earlier image went as its footer only";
  EXPECT_EQ(earlier->attachments[0].name, "dot.png");
  EXPECT_EQ(earlier->attachments[0].mime_type, "image/png");
  // Compares every byte, so content cut off at a NUL on its way through storage would fail here.
  EXPECT_EQ(earlier->attachments[0].data, png);
  EXPECT_EQ(msgs.back().content, "and now?");
  // The image stays with the message it was sent with and is not moved or copied to the newest
  // one.
  EXPECT_TRUE(msgs.back().attachments.empty());

  // The same thread on a model listed as taking no images: refused with
  // its code, nothing dispatched.
  ASSERT_TRUE(f.store->UpdateChatProvider(f.ctx, f.chat, "llm", "zai", std::string("glm-4.7")));
  {
    // The second turn's dispatch is still recorded; without this reset the final check would fail
    // on it.
    std::lock_guard l(runner->mu);
    runner->last.reset();
  }
  // The start itself succeeds. The thread is refused later, inside the turn's task, so the refusal
  // shows up as an error event of the turn and not as an error returned here.
  auto turn = with->startReplyTurn(ctx, {.chat_id = f.chat, .prompt = "describe it"});
  ASSERT_TRUE(turn) << turn.error().message();
  AwaitEnd((*turn)->id);
  auto sub = f.turns->Attach(f.chat, (*turn)->id, 0);
  ASSERT_TRUE(sub) << sub.error().message();
  std::string code;
  for (const auto& e : sub->replay) {
    // Keeps the first error that carries a code, so a later event cannot replace it.
    if (e->type == "error" && code.empty()) {
      code = Json::parse(e->data, nullptr, false).value("code", "");
    }
  }
  sub->Detach();
  EXPECT_EQ(code, "LLM_MODEL_INPUT_UNSUPPORTED");
  {
    std::lock_guard l(runner->mu);
    // `hold` is still on, so a dispatch would have been accepted and recorded. An empty value
    // therefore means that none arrived.
    EXPECT_FALSE(runner->last) << "a refused thread reached the runner";
  }
  with->Close();
}

TEST_F(ReplyRoutesTest, CreateTurnRefusalsAnswerWithTheirStatusAndText) {
  // Keeps the second chat busy for the whole test. It is the one runtime turn counted after the
  // table, and the turn that the 409 answers must name.
  auto busy = f.StartTurn(f.other_chat);
  ASSERT_TRUE(busy);
  // Two pairs of cases lie close together. A missing prompt gives "prompt is required", while one
  // of three spaces passes that check and gives "missing user message". An attachment with a
  // wrongly typed name is invalid in itself, while a well-formed artifact id fails only because
  // these routes have no resolver.
  struct Case {
    std::string name, chat, body, headers;
    int status;
    std::string error;
  } cases[] = {
      {"empty body", f.chat, "", "", 400, "invalid request body"},
      {"not an object", f.chat, "[1]", "", 400, "invalid request body"},
      {"prompt of the wrong type", f.chat, R"({"prompt": 7})", "", 400, "invalid request body"},
      {"no prompt", f.chat, R"({"model": "m"})", "", 400, "prompt is required"},
      {"blank prompt", f.chat, R"({"prompt": "   "})", "", 400, "missing user message"},
      {"unknown chat", "chat_nope", R"({"prompt": "hi"})", "", 404, "chat not found"},
      {"unknown provider", f.chat, R"({"prompt": "hi", "provider": "nope"})", "", 400,
       "invalid provider"},
      {"attachment without a resolver", f.chat,
       R"({"prompt": "hi", "attachments": [{"artifactId": "art_1"}]})", "", 400,
       R"(attachment artifact "art_1" could not be resolved)"},
      {"attachment of the wrong shape", f.chat, R"({"prompt": "hi", "attachments": [{"name": 7}]})",
       "", 400, "invalid attachment"},
      {"agent run", f.chat, R"({"prompt": "hi", "agent_run_id": "run_1"})", "", 400,
       "invalid agent_run_id"},
      {"anonymous", f.chat, R"({"prompt": "hi"})", "X-Anonymous: 1\r\n", 403,
       "workspace access denied"},
  };
  for (const Case& c : cases) {
    // Each case goes through HTTP, so the table pins the mapping from error to status as well as
    // the text. The main chat must stay free throughout, or later cases would answer busy instead.
    std::string got = Post(TurnsOf(c.chat), c.body, c.headers);
    EXPECT_EQ(StatusOf(got), c.status) << c.name << ": " << got;
    EXPECT_EQ(BodyOf(got).value("error", ""), c.error) << c.name;
  }
  // None of them opened a turn.
  EXPECT_EQ(RuntimeTurns(), 1);
  EXPECT_FALSE(f.turns->GetActiveTurn(f.chat).active);

  // A chat whose turn runs answers 409 with that turn, for every road.
  for (const std::string& key : {std::string(), std::string("k-busy")}) {
    // Tried without a key and then with one. Both give the same busy answer, but the keyed start
    // also leaves a command behind, which the repeat below runs into.
    std::string got = Post(TurnsOf(f.other_chat), R"({"prompt": "again"})",
                           key.empty() ? "" : "Idempotency-Key: " + key + "\r\n");
    ASSERT_EQ(StatusOf(got), 409) << got;
    Json body = BodyOf(got);
    EXPECT_EQ(body["error"], "chat is busy - please wait for the current response to complete");
    EXPECT_EQ(body["active_turn"]["turn_id"], busy->id);
    EXPECT_EQ(body["active_turn"]["active"], true);
  }
  // The busy start's command is failed: its key is terminal from now on.
  std::string again =
      Post(TurnsOf(f.other_chat), R"({"prompt": "again"})", "Idempotency-Key: k-busy\r\n");
  // The status is still 409 but the reason has changed: the key is looked up before the chat's
  // state matters, so the client hears about its spent command and gets that command's id.
  EXPECT_EQ(StatusOf(again), 409);
  EXPECT_EQ(BodyOf(again)["error"], "runtime command is already terminal");
  EXPECT_FALSE(BodyOf(again).value("runtime_command_id", "").empty());
}

TEST_F(ReplyRoutesTest, AStartStoresAndEchoesTheMessageAndOneKeyGivesOneTurn) {
  // The odd spacing separates two rules: the stored message keeps it exactly, while the title is
  // trimmed and its inner runs of spaces collapse to one, giving "Hello there".
  std::string first =
      Post(TurnsOf(f.chat), R"({"prompt": "  Hello   there  "})", "Idempotency-Key: key-1\r\n");
  ASSERT_EQ(StatusOf(first), 201) << first;
  Json body = BodyOf(first);
  const std::string turn_id = body["turn_id"];
  const std::string command_id = body["runtime_command_id"];
  EXPECT_FALSE(turn_id.empty());
  EXPECT_FALSE(command_id.empty());
  EXPECT_EQ(body["provider_type"], "llm");
  EXPECT_EQ(body["provider_name"], "fake");
  // The runner refuses the dispatch, so the turn ends by itself. The title and the messages are
  // read only after that.
  AwaitEnd(turn_id);

  // The message is stored as sent, with its turn; the chat got its title.
  auto chat = f.store->GetChat(f.ctx, f.chat);
  ASSERT_TRUE(chat);
  ASSERT_FALSE(chat->messages.empty());
  EXPECT_EQ(chat->messages[0].role, "user");
  EXPECT_EQ(chat->messages[0].content, "  Hello   there  ");
  EXPECT_EQ(chat->messages[0].turn_id, turn_id);
  EXPECT_EQ(chat->title, "Hello there");

  // The stream shows the echo first, then the title, then the end.
  std::string stream = DechunkedBody(Get(TurnsOf(f.chat) + "/" + turn_id + "/stream"));
  size_t echo = stream.find("event: user_message");
  size_t title = stream.find("event: title_update");
  ASSERT_NE(echo, std::string::npos) << stream;
  ASSERT_NE(title, std::string::npos) << stream;
  EXPECT_LT(echo, title);
  EXPECT_THAT(stream, HasSubstr("Hello   there"));
  EXPECT_THAT(stream, HasSubstr("event: error"));
  EXPECT_THAT(stream, ::testing::Not(HasSubstr("attachments")));  // left out when there are none

  // The same key, in the body this time, names the same turn and command.
  std::string repeat = Post(TurnsOf(f.chat), R"({"prompt": "x", "idempotency_key": "key-1"})");
  ASSERT_EQ(StatusOf(repeat), 201) << repeat;
  EXPECT_EQ(BodyOf(repeat)["turn_id"], turn_id);
  EXPECT_EQ(BodyOf(repeat)["runtime_command_id"], command_id);
  EXPECT_EQ(RuntimeTurns(), 1);

  // A second message is no first message: the title stays.
  ASSERT_TRUE(f.store->UpdateChatTitle(f.ctx, f.chat, "Kept"));
  std::string second = Post(TurnsOf(f.chat), R"({"prompt": "more"})");
  ASSERT_EQ(StatusOf(second), 201) << second;
  // Without a key no command is reported, so the field is absent, not empty.
  EXPECT_FALSE(BodyOf(second).contains("runtime_command_id"));
  AwaitEnd(BodyOf(second)["turn_id"]);
  EXPECT_EQ(f.store->GetChatMeta(f.ctx, f.chat)->title, "Kept");
}

TEST_F(ReplyRoutesTest, ConcurrentStartsWithOneKeyGiveOneTurnAndTheOthersWait) {
  constexpr int kClients = 8;
  std::vector<std::string> answers(kClients);
  {
    // The jthreads join when this block ends, so all answers are complete before they are read.
    // The vector is sized beforehand and each client writes only its own element, so it needs no
    // lock.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = Post(TurnsOf(f.chat), R"({"prompt": "race"})", "Idempotency-Key: race\r\n");
      });
    }
  }
  std::set<std::string> turns, commands;
  int created = 0;
  for (const std::string& a : answers) {
    int status = StatusOf(a);
    // 201 means the turn was known when the request was answered. 202 means another request with
    // the key was still starting it, so there is a command to report but no turn yet.
    ASSERT_TRUE(status == 201 || status == 202) << a;
    Json body = BodyOf(a);
    // Taken from both kinds of answer: a waiting client also gets the command id, and it must be
    // the same one.
    commands.insert(body.value("runtime_command_id", ""));
    if (status == 201) {
      ++created;
      turns.insert(body.value("turn_id", ""));
    } else {
      EXPECT_EQ(body["active"], false);
      // No turn has started from this client's point of view, so the time is the zero timestamp.
      EXPECT_EQ(body["started_at"], "0001-01-01T00:00:00Z");
      EXPECT_FALSE(body.contains("turn_id"));
    }
  }
  // How many of the eight get 201 depends on timing, so only the lower bound is fixed. What must
  // hold in every run is one turn, one command and one stored row.
  EXPECT_GE(created, 1);
  EXPECT_EQ(turns.size(), 1u);
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(RuntimeTurns(), 1);
  AwaitEnd(*turns.begin());
}

TEST_F(ReplyRoutesTest, AMessageThatCannotBeStoredFailsTheStartAndItsTurn) {
  messages->fail_adds = true;
  // The turn is opened before its message is stored, so this failure comes with a turn already in
  // place. Unless the start ended that turn, the chat would stay busy.
  std::string got = Post(TurnsOf(f.chat), R"({"prompt": "lost"})", "Idempotency-Key: lost\r\n");
  ASSERT_EQ(StatusOf(got), 500) << got;
  EXPECT_THAT(BodyOf(got).value("error", ""), HasSubstr("disk I/O error"));
  // Switched back so that the later start can store its message.
  messages->fail_adds = false;

  // The opened turn is failed in memory and durably; nothing runs.
  EXPECT_FALSE(f.turns->GetActiveTurn(f.chat).active);
  // The query has no filter: it relies on this start's row being the only one in the table.
  EXPECT_EQ(f.QueryText("SELECT status FROM runtime_turns"), "failed");
  auto chat = f.store->GetChat(f.ctx, f.chat);
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->messages.empty());
  // Its key is spent; the chat takes the next message.
  EXPECT_EQ(StatusOf(Post(TurnsOf(f.chat), R"({"prompt": "lost"})", "Idempotency-Key: lost\r\n")),
            409);
  // Sent without a key, since the old one now answers 409. Its success shows that the failed start
  // did not leave the chat busy.
  std::string next = Post(TurnsOf(f.chat), R"({"prompt": "kept"})");
  ASSERT_EQ(StatusOf(next), 201) << next;
  AwaitEnd(BodyOf(next)["turn_id"]);
}

TEST_F(ReplyRoutesTest, AChatReadThatFailsIsAServerErrorNotAMissingChat) {
  auto missing = routes->startReplyTurn(f.ctx, {.chat_id = "chat_nope", .prompt = "hi"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chat not found");

  // With the table gone the read itself fails, instead of finding no row. The two must not be
  // confused: a client told that the chat is missing might drop it over a passing fault.
  f.Exec("ALTER TABLE chats RENAME TO chats_away");
  auto broken = routes->startReplyTurn(f.ctx, {.chat_id = f.chat, .prompt = "hi"});
  ASSERT_FALSE(broken);
  // Pins only that the answer differs from the missing-chat text, so the database's own wording
  // may change.
  EXPECT_NE(broken.error().message(), "chat not found");
  // Put back before the fixture is torn down and anything else reads the chat.
  f.Exec("ALTER TABLE chats_away RENAME TO chats");
  EXPECT_EQ(RuntimeTurns(), 0);
}

TEST_F(ReplyRoutesTest, TheStreamingReplyWritesTheTurnOnTheSameResponse) {
  const std::string body = Json{{"chat_id", f.chat}, {"prompt", "stream me"}}.dump();
  std::string refused = Post("/api/reply", body, "Accept: application/json\r\n");
  EXPECT_EQ(StatusOf(refused), 400);
  EXPECT_EQ(BodyOf(refused)["error"], "Accept: text/event-stream required");
  std::string no_chat = Post("/api/reply", R"({"prompt": "x"})");
  EXPECT_EQ(StatusOf(no_chat), 400);
  EXPECT_EQ(BodyOf(no_chat)["error"], "chat_id is required");

  // An error after the stream headers were set is still a JSON answer.
  std::string unknown =
      Post("/api/reply", Json{{"chat_id", f.chat}, {"prompt", "x"}, {"provider", "nope"}}.dump(),
           "Accept: text/event-stream\r\n");
  EXPECT_EQ(StatusOf(unknown), 400) << unknown;
  EXPECT_THAT(unknown, HasSubstr("Content-Type: application/json"));

  // A wildcard Accept is enough to get a stream; the explicit type is not required.
  std::string got = Post("/api/reply", body, "Accept: */*\r\n");
  ASSERT_EQ(StatusOf(got), 200) << got;
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream"));
  std::string stream = DechunkedBody(got);
  size_t echo = stream.find("event: user_message");
  ASSERT_NE(echo, std::string::npos) << stream;
  EXPECT_LT(echo, stream.find("event: title_update"));
  // The turn ended (no runner here), and with it the response.
  EXPECT_THAT(stream, HasSubstr("event: error"));
  // No wait is needed here: the response has been read to its end, and it ends only after the turn
  // does.
  EXPECT_FALSE(f.turns->GetActiveTurn(f.chat).active);
}

TEST_F(ReplyRoutesTest, LeavingAnAgentProviderStopsItsProcessOnce) {
  // Puts the chat on an agent provider, the state that the switch to "lab" then leaves.
  ASSERT_TRUE(f.store->UpdateChatProvider(f.ctx, f.chat, "acp", "claude", std::nullopt));
  // A turn of the chat's own agent starts and stops nothing.
  std::string agent = Post(TurnsOf(f.chat), R"({"prompt": "hi"})");
  ASSERT_EQ(StatusOf(agent), 201) << agent;
  AwaitEnd(BodyOf(agent)["turn_id"]);
  EXPECT_EQ(RuntimeTurns(), 1);
  {
    std::lock_guard l(runner->mu);
    EXPECT_TRUE(runner->stops.empty());
  }

  std::string moved = Post(TurnsOf(f.chat), R"({"prompt": "hi", "provider": "lab", "model": "m"})");
  ASSERT_EQ(StatusOf(moved), 201) << moved;
  AwaitEnd(BodyOf(moved)["turn_id"]);
  {
    std::lock_guard l(runner->mu);
    ASSERT_EQ(runner->stops.size(), 1u);
    // The request names both sides of the switch: the provider whose process is to stop and the
    // one that replaces it. Comparing the whole struct also catches a field set by accident.
    EXPECT_EQ(runner->stops[0], (rp::StopACPProcessRequest{.chat_id = f.chat,
                                                           .reason = "stopped_for_provider_switch",
                                                           .expected_provider = "claude",
                                                           .requested_provider = "lab"}));
  }
  // The three columns are joined into one string, so the event's type, the provider that was left
  // and the metadata are checked together.
  EXPECT_EQ(
      f.QueryText("SELECT event_type || ' ' || provider_type || ' ' || metadata FROM "
                  "chat_provider_events WHERE chat_id = ?",
                  {f.chat}),
      R"(process_stopped acp {"requested_provider":"lab","state":"stopped_for_provider_switch"})");
  {
    // Clients learn the agent is gone: one inactive state, made here (seq 0).
    std::lock_guard l(published_mu);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].chat_id, f.chat);
    EXPECT_FALSE(published[0].active);
    EXPECT_EQ(published[0].seq, 0);
  }
  // The switch is lasting: the provider and model from the request are saved on the chat, not used
  // for that one turn only.
  auto meta = f.store->GetChatMeta(f.ctx, f.chat);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->provider_type, "llm");
  EXPECT_EQ(meta->provider_name, "lab");
  EXPECT_EQ(meta->model, "m");

  // The chat now keeps its model provider: nothing more is stopped.
  std::string again = Post(TurnsOf(f.chat), R"({"prompt": "more"})");
  ASSERT_EQ(StatusOf(again), 201) << again;
  AwaitEnd(BodyOf(again)["turn_id"]);
  // Taken only after the turn has ended, then held for the remaining reads.
  std::lock_guard l(runner->mu);
  EXPECT_EQ(runner->stops.size(), 1u);
  // In the local mode the stop goes to the local runner.
  ASSERT_EQ(runner->stop_targets.size(), 1u);
  EXPECT_EQ(runner->stop_targets[0],
            (ep::ExecutionTarget{.runner_id = "local", .workspace_id = f.ws, .chat_id = f.chat}));
}

// A cloud chat's agent runs on its sandbox runner: leaving the agent stops
// it there, as the dispatch of its turns found the runner.
class CloudReplyRoutesTest : public ReplyRoutesTest {
 protected:
  void SetUp() override {
    // The fixture member is constructed before SetUp runs, so its ids are available here.
    cloud_target = ep::ExecutionTarget{.account_id = f.account,
                                       .runner_id = "runner_cloud",
                                       .workspace_id = f.ws,
                                       .workspace_project_id = "wp_cloud",
                                       .environment_id = "env_cloud",
                                       .session_id = "ses_cloud",
                                       .chat_id = f.chat,
                                       .workdir = "/workspace"};
    // Has to come after the target is set, because the base SetUp decides there whether to wire in
    // the cloud resolver.
    ReplyRoutesTest::SetUp();
  }
};

TEST_F(CloudReplyRoutesTest, LeavingAnAgentStopsItOnTheChatsCloudRunner) {
  ASSERT_TRUE(f.store->UpdateChatProvider(f.ctx, f.chat, "acp", "claude", std::nullopt));
  std::string moved = Post(TurnsOf(f.chat), R"({"prompt": "hi", "provider": "lab", "model": "m"})");
  ASSERT_EQ(StatusOf(moved), 201) << moved;
  AwaitEnd(BodyOf(moved)["turn_id"]);
  std::lock_guard l(runner->mu);
  ASSERT_EQ(runner->stop_targets.size(), 1u);
  // Whole-struct equality: the resolved target must reach the runner unchanged, including the
  // environment and working directory that a local target leaves unset.
  EXPECT_EQ(runner->stop_targets[0], *cloud_target);
  EXPECT_EQ(runner->stops[0].reason, "stopped_for_provider_switch");
}

TEST_F(ReplyRoutesTest, AClientThatHangsUpLeavesItsTurnRunning) {
  // With the runner silent the turn cannot end by itself, so if it is no longer running after the
  // hang-up, the hang-up is to blame.
  runner->hold = true;
  const std::string body = Json{{"chat_id", f.chat}, {"prompt", "keep going"}}.dump();
  // The last argument is the text to wait for: the exchange stops reading once the title event has
  // arrived and drops the connection while the stream is still open. The usual Connection: close
  // header is left out.
  std::string seen = base::testing::Exchange(
      server->port(),
      "POST /api/reply HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "event: title_update");
  ASSERT_THAT(seen, HasSubstr("event: user_message"));
  // The stream lets go of the turn once the server sees the peer gone ...
  EXPECT_TRUE(
      base::testing::Eventually([&] { return f.turns->DiagnosticsSnapshot().subscribers == 0; }));
  // ... and the turn runs on, to be followed or cancelled elsewhere.
  ChatTurnActiveInfo active = f.turns->GetActiveTurn(f.chat);
  ASSERT_TRUE(active.active);
  // Holding the turn itself lets its final status be read after it has ended.
  auto turn = f.turns->GetTurn(active.turn_id);
  ASSERT_TRUE(turn);
  // The turn runs on a context of its own, so the request's end does not cancel it.
  EXPECT_FALSE(turn->RunContext().Done());
  // The cancel travels through the handler to the runner, which closes the held queue and lets the
  // turn finish.
  ASSERT_TRUE(reply->cancelRuntimeTurn(f.ctx, active.turn_id, "user_requested"));
  AwaitEnd(active.turn_id);
  // Cancelled, not failed: the outcome reflects the request to stop, although the runner's queue
  // closed without a result.
  EXPECT_EQ(turn->Status(), kChatTurnCancelled);
}

}  // namespace
}  // namespace velmora::api
