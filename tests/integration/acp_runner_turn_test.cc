// Agent turns from end to end inside one process: the reply handler over a
// real SQLite store, the runner gateway with the session callbacks on a
// loopback server, and the local supervisor running the scripted agent
// runner of tests/fakes as its child. What each turn leaves behind (the
// stored message, its interrupted mark, compaction notices, the runtime
// turn's end, the completion event) is checked against what the runner did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/gateway/gateway_testing.h"
#include "api/gateway/runner_session_callbacks.h"
#include "api/serving/request_identity.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/acp/acp_handover.h"
#include "api/turns/events/turn_completion.h"
#include "api/turns/reply_handler.h"
#include "base/testing.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "observability/usage_tracker.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/turns/turn_event_store.h"
#include "storage/usage_log_repository.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace ep = execprovider;
namespace rp = runnerproto;
using api::gateway_testing::Gateway;
using api::gateway_testing::kPatience;
using api::gateway_testing::kSecret;
using Json = nlohmann::json;

// Names the agent in the turn's route, the chat and the user message alike; the last test expects
// the same string back from the stored checkpoint.
constexpr const char* kAgent = "fake-agent";
// Compared in full with the stored info message, so wording and rounding both count: from 100k to
// 40k frees 60k of 100k, which is 60%.
constexpr const char* kNotice60 = "Context compacted — reduced from 100k to 40k tokens (60% freed)";
constexpr const char* kNotice100 = "Context compacted — reduced from 100k to 0 tokens (100% freed)";

// The store's message side with the first insert refused: a database that
// fails one write.
class FirstInsertFails final : public api::MessageStore {
 public:
  // Holds a reference, so the wrapped store has to outlive this object; the fixture passes its own
  // store_.
  explicit FirstInsertFails(api::MessageStore& inner) : inner_(inner) {}
  base::Status AddMessage(const base::Context& ctx, const std::string& chat,
                          const api::Message& m) override {
    // The role is tested first, so a user or info message never uses up the one failure. exchange
    // returns the old value: false on the first assistant insert, which fails, and true on later
    // ones, which pass through.
    if (m.role == "assistant" && !failed_.exchange(true)) {
      return base::Fail(base::Error::New("disk I/O error"));
    }
    return inner_.AddMessage(ctx, chat, m);
  }
  // Updates are never refused. An update for the row whose insert failed reaches the real store,
  // where that row does not exist, so the text survives only if the handler inserts again.
  base::Status UpdateMessage(const base::Context& ctx, const std::string& chat,
                             const api::Message& m) override {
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
  base::Result<std::vector<api::Message>> GetMessages(const base::Context& ctx,
                                                      const std::string& chat) override {
    return inner_.GetMessages(ctx, chat);
  }
  base::Result<bool> HasMessages(const base::Context& ctx, const std::string& chat) override {
    return inner_.HasMessages(ctx, chat);
  }

 private:
  api::MessageStore& inner_;
  // Atomic because inserts come from the thread that runs the turn, not from the test's own.
  std::atomic<bool> failed_{false};
};

// What one live subscription delivered during a turn, in order of arrival. The tests hold it
// against what the store kept for the same turn.
struct Seen {
  std::vector<std::string> types;
  std::string tokens;
  std::vector<Json> completes;
  std::vector<Json> errors;
  std::vector<Json> compactions;
};

class ACPRunnerTurnTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the store, then the callbacks that write to it, the gateway that
  // serves them, the supervisor that needs the gateway's URL, and the provider over that
  // supervisor. The reply handler is left to MakeHandler, because its options differ from case to
  // case.
  void SetUp() override {
    auto s = api::NewSQLiteStore(dir_.path() + "/velmora.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<api::SQLiteStore>(std::move(*s));
    scope_ = storage::testing::SeedRuntimeScope(*store_->Database().db(), "acp");
    events_ = std::make_unique<storage::SQLiteTurnEventStore>(store_->Database().db(),
                                                              store_->Database().rdb());
    // The empty deleter makes this a borrowed pointer: the repository belongs to the store, so it
    // must not be used once store_ is gone.
    usage_repo_ = std::shared_ptr<persistence::UsageLogRepository>(
        api::SQLiteStorePorts(*store_).usage, [](persistence::UsageLogRepository*) {});
    usage_ = std::make_shared<observability::UsageTracker>(
        observability::NewRepositoryUsageStore(usage_repo_));

    std::shared_ptr<api::Store> store = store_;
    // These pointers use shared_ptr's aliasing constructor: each points at one port but shares
    // ownership of the whole store, so the callbacks keep the store alive for as long as the
    // gateway holds them.
    api::RunnerCallbackPorts ports{
        .turns =
            api::NewRuntimeTurnRepositoryReader(std::shared_ptr<persistence::RuntimeTurnRepository>(
                store, api::SQLiteStorePorts(*store_).runtime_turns)),
        .chats = std::shared_ptr<api::RunnerCallbackChatReader>(
            store, api::SQLiteStorePorts(*store_).runner_chats),
        .provider_events = std::shared_ptr<api::RunnerCallbackProviderEventWriter>(
            store, api::SQLiteStorePorts(*store_).runner_provider_events),
        .checkpoints = std::shared_ptr<api::RunnerCallbackResumeCheckpointWriter>(
            store, api::SQLiteStorePorts(*store_).runner_checkpoints)};
    auto logger = log::Default();
    // Binds the callback services to the api functions that write events and checkpoints, with one
    // logger captured by value, so what the runner reports goes through that code into the SQLite
    // store.
    api::RunnerSessionCallbackOptions session{
        .append_event =
            [logger](const base::Context& ctx, api::RunnerCallbackProviderEventWriter* w,
                     api::ChatProviderEvent ev) {
              api::appendChatProviderEvent(ctx, w, std::move(ev), logger);
            },
        .update_checkpoint =
            [logger](const base::Context& ctx, api::RunnerCallbackResumeCheckpointWriter* w,
                     const std::string& chat, const api::ChatResumeCheckpoint& cp) {
              api::updateChatResumeCheckpoint(ctx, w, chat, cp, logger);
            },
        .metadata_text =
            [logger](const std::map<std::string, std::string>& m) {
              return api::marshalChatProviderEventMetadata(m, logger);
            },
        .handover = [](const api::Chat& chat,
                       int budget) -> base::Result<std::vector<rp::SessionHistoryMessage>> {
          auto h = api::buildACPHandoverTextHistory(&chat, budget);
          if (!h) return base::Fail(h.error());
          std::vector<rp::SessionHistoryMessage> out;
          for (auto& m : *h) out.push_back({.role = m.role, .content = m.content});
          return out;
        }};
    // All three services are built from the same session options, so events, checkpoints and
    // history requests work on the same ports and functions.
    gw_ = std::make_unique<Gateway>(api::RunnerRegistryOptions{
        .callbacks = api::NewRunnerCallbackHandler(
            ports, {.provider_event = api::NewRunnerProviderEventCallbackService(session),
                    .checkpoint = api::NewRunnerSessionCheckpointCallbackService(session),
                    .history = api::NewRunnerSessionHistoryCallbackService(session)})});
    supervisor_ = std::make_shared<ep::ChildSupervisor>(
        gw_->url(), gw_->resolve(),
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = log::Logger(gw_->capture)});
    local_ = std::make_shared<ep::Local>(gw_->resolve(), supervisor_);
  }

  // The order matters. The handler goes first because it uses the provider and the store, then the
  // runner child is stopped so it can no longer call back, and only then is the database closed.
  // GoogleTest runs TearDown even when an ASSERT ended SetUp early, hence the null checks.
  void TearDown() override {
    handler_.reset();
    if (supervisor_) supervisor_->Shutdown();
    if (store_) (void)store_->Close();
  }

  // The defaults give a handler with usage tracking and no failing write; a case names only what
  // it changes.
  struct HandlerKnobs {
    bool usage_tracker = true;
    bool fail_first_insert = false;
  };
  // Replaces the handler but keeps the store, gateway and supervisor, so successive cases run
  // against the same runner setup. The handler gets a raw pointer to failing_, which is why the
  // fixture owns the wrapper.
  void MakeHandler(HandlerKnobs k) {
    if (k.fail_first_insert) failing_ = std::make_unique<FirstInsertFails>(*store_);
    const api::StorePorts ports = api::SQLiteStorePorts(*store_);
    handler_ = std::make_shared<api::ReplyHandler>(api::ReplyHandlerOptions{
        .store = store_,
        .messages = k.fail_first_insert ? failing_.get() : nullptr,
        .usage_tracker = k.usage_tracker ? usage_ : nullptr,
        .turn_events = events_.get(),
        .runtime_turns = ports.runtime_turns,
        .runtime_pending_permissions = ports.runtime_pending_permissions,
        .runtime_events = ports.runtime_events,
        .runner_checkpoints = ports.runner_checkpoints,
        .runner_provider_events = ports.runner_provider_events,
        .turn_manager = {.subscriber_buffer_size = 10000},
        .authorizer = api::NewWorkspaceAuthorizer(store_),
        .exec_provider = local_,
        .turn_delivery = local_,
        .mcp_token_secret = "acp-mcp-secret-acp-mcp-secret-0001",
        .cancel_drain_grace = 5s,
    });
  }

  // Starts the durable turn and returns its in-memory counterpart, looked up by the same id. It
  // returns a value, so it cannot use ASSERT; on failure it records an EXPECT and returns null,
  // which callers must check before they go on.
  std::shared_ptr<api::ChatTurn> StartTurn(const std::string& chat) {
    // The identity carries the seeded account and user, matching the account and workspace named
    // in the start request below.
    auto identity = std::make_shared<api::RequestIdentity>(api::RequestIdentity{
        .account_id = scope_.account_id, .user_id = scope_.user_id, .auth_mode = "test_only"});
    base::Context ctx = api::turnContextFromRequest(
        api::WithRequestIdentity(base::Context::Background(), identity));
    auto ref =
        handler_->turnRuntime().StartTurn(ctx, {.account_id = scope_.account_id,
                                                .workspace_id = scope_.workspace_id,
                                                .chat_id = chat,
                                                .route = {.family = "acp", .provider_id = kAgent}});
    EXPECT_TRUE(ref) << ref.error().message();
    if (!ref) return nullptr;
    return handler_->turns()->GetTurn(ref->turn_id);
  }

  // Runs one agent turn of `chat` on its own thread, as the turn start does,
  // and follows its live events until it ends.
  Seen RunTurn(const std::string& chat, const std::shared_ptr<api::ChatTurn>& turn,
               const std::string& prompt, const std::function<void()>& on_first_token = {}) {
    // The user message is stored before the handler starts, as part of the chat the turn runs in.
    // Its id is built from the turn id, so two turns of one chat do not collide.
    api::Message user;
    user.id = "msg_user_" + turn->id;
    user.turn_id = turn->id;
    user.role = "user";
    user.content = prompt;
    user.provider_type = "acp";
    user.provider_name = kAgent;
    user.created_at = api::Time(std::chrono::system_clock::now());
    EXPECT_TRUE(store_->AddMessage(base::Context::Background(), chat, user));
    api::Chat c;
    c.id = chat;
    c.session_id = scope_.session_id;
    c.provider_type = "acp";
    c.provider_name = kAgent;
    // Attached before the thread starts, so the subscription is in place when the handler emits
    // its first event.
    auto sub = handler_->turns()->Attach(chat, turn->id, 0);
    EXPECT_TRUE(sub) << sub.error().message();
    // The lambda captures locals by reference, which holds because the thread is joined before
    // this function returns.
    std::jthread task([&] {
      handler_->handleACPReplyViaRunner({.turn = turn,
                                         .chat = c,
                                         .provider_name = kAgent,
                                         .workspace_id = scope_.workspace_id,
                                         .user_message = user});
    });
    Seen seen;
    // Puts a limit on the whole receive loop, not on each event, so a turn that never ends fails
    // the checks instead of waiting here forever.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
    bool first = true;
    while (auto ev = sub->events->Receive(ctx)) {
      const api::ChatTurnEvent& e = **ev;
      seen.types.push_back(e.type);
      // An event without data becomes a JSON null, and value() throws on anything but an object.
      // The tests below therefore compare the event type before they read a field.
      Json data = e.data.empty() ? Json() : Json::parse(e.data);
      if (e.type == "token") {
        seen.tokens += data.value("content", "");
        // Runs on the receiving thread while the handler is still working on its own, which is how
        // a cancel lands in the middle of a turn.
        if (first && on_first_token) on_first_token();
        first = false;
      }
      if (e.type == "message_complete") seen.completes.push_back(data);
      if (e.type == "error") seen.errors.push_back(data);
      if (e.type == "chat_event" && data.value("event_type", "") == "compaction") {
        seen.compactions.push_back(data);
      }
    }
    cancel();
    // The stream can end before the handler has returned. Joining first means its last writes are
    // done when the caller reads the store.
    task.join();
    sub->Detach();
    return seen;
  }

  // Reads through store_ rather than the failing wrapper, so it shows what really reached the
  // database, in the order the store returns it.
  std::vector<api::Message> Messages(const std::string& chat, const std::string& role) {
    auto all = store_->GetMessages(base::Context::Background(), chat);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<api::Message> out;
    for (auto& m : *all) {
      if (m.role == role) out.push_back(m);
    }
    return out;
  }

  // Reads the durable row, not the in-memory turn. "unread" matches no expected status, so a
  // failed lookup shows up as a plain mismatch.
  std::string RuntimeStatus(const std::string& turn_id) {
    auto t =
        api::SQLiteStorePorts(*store_).runtime_turns->GetByID(base::Context::Background(), turn_id);
    return t ? std::string(t->status) : "unread";
  }

  // Reads the runner's file from the start on each call, so the result covers all turns so far. If
  // the file does not exist yet, the result is empty, which lets callers poll.
  std::vector<Json> Journal() {
    std::vector<Json> out;
    std::ifstream in(dir_.path() + "/fake-acp-runner.jsonl");
    for (std::string line; std::getline(in, line);) {
      // The runner may be halfway through a line.
      Json j = Json::parse(line, nullptr, false);
      // Parsing runs with exceptions off, so a partial line comes back as discarded and is
      // skipped; a later call picks it up once it is whole.
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // How many of the runner's `method` requests were answered with a result.
  int Replies(const std::string& method) {
    // The count is cumulative over the fixture's life: after two turns that each checkpoint once
    // it is 2, not 1. Replies without a result are left out.
    int n = 0;
    for (const Json& line : Journal()) {
      if (line.value("reply_to_method", "") == method && line.contains("result")) ++n;
    }
    return n;
  }

  // Declared first because home_ takes its path while the members are being initialised; it is
  // also destroyed last, after everything that has files in it.
  base::testing::TempDir dir_;
  // Both environment variables are set during construction, before SetUp creates the supervisor,
  // so they are in place for any child it starts.
  base::testing::ScopedEnv bin_{"VELMORA_RUNNER_BIN",
                                (std::string(VELMORA_FAKES_DIR) + "/acp_runner.py").c_str()};
  base::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  // Declared ahead of the members that point into it, so it is released after them.
  std::shared_ptr<api::SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  std::unique_ptr<storage::SQLiteTurnEventStore> events_;
  std::shared_ptr<persistence::UsageLogRepository> usage_repo_;
  std::shared_ptr<observability::UsageTracker> usage_;
  std::unique_ptr<Gateway> gw_;
  std::shared_ptr<ep::ChildSupervisor> supervisor_;
  std::shared_ptr<ep::Local> local_;
  std::unique_ptr<FirstInsertFails> failing_;
  std::shared_ptr<api::ReplyHandler> handler_;
};

// The prompt steers the scripted runner and the knobs steer the handler. The cases share one
// database and supervisor but each has its own chat and handler, and the one that drops the
// connection has to stay last.
TEST_F(ACPRunnerTurnTest, EachWayATurnEndsLeavesItsMessageAndRuntimeTurnRight) {
  struct Case {
    const char* name;
    std::string prompt;
    HandlerKnobs knobs;
    bool cancel_on_first_token = false;
    std::string status;        // of the in-memory turn
    std::string runtime;       // status of the durable turn
    bool interrupted = false;  // of the stored assistant message
    std::string content_prefix;
    // Zero skips the chunk check, as for the cancelled turn, whose length depends on when the
    // cancel lands. Otherwise it is the number of chunks expected: 35 means that "chunk34 " must
    // be in the text.
    size_t content_chunks = 0;
    // From 100k, a drop to 40k or to 0 gives one notice and a drop to 60k gives none. Without a
    // usage tracker even the drop to 40k gives none.
    std::vector<std::string> notices;  // info messages of the chat
    // Whether a message_complete event is due; the cancelled turn and the one that loses its
    // connection must not send it.
    bool completed = false;
  } cases[] = {
      {"a streamed answer",
       "hello",
       {},
       false,
       "completed",
       "completed",
       false,
       "chunk0 ",
       3,
       {},
       true},
      {"a failed first save is inserted again, not updated",
       "CHUNKS=35",
       {.fail_first_insert = true},
       false,
       "completed",
       "completed",
       false,
       "chunk0 ",
       35,
       {},
       true},
      {"a user cancel keeps the partial text interrupted",
       "SLOW",
       {},
       true,
       "cancelled",
       "cancelled",
       true,
       "chunk0 ",
       0,
       {},
       false},
      {"a drop to 40% is a compaction",
       "COMPACT",
       {},
       false,
       "completed",
       "completed",
       false,
       "chunk0 ",
       3,
       {kNotice60},
       true},
      {"a drop to 60% is none",
       "COMPACT_TO_60K",
       {},
       false,
       "completed",
       "completed",
       false,
       "chunk0 ",
       3,
       {},
       true},
      {"a drop to 0 is one",
       "COMPACT_TO_0",
       {},
       false,
       "completed",
       "completed",
       false,
       "chunk0 ",
       3,
       {kNotice100},
       true},
      {"no usage tracker, no compaction",
       "COMPACT",
       {.usage_tracker = false},
       false,
       "completed",
       "completed",
       false,
       "chunk0 ",
       3,
       {},
       true},
      // Last: the runner's exit takes the connection with it.
      {"a connection lost after a progressive save",
       "CHUNKS=25 DROP",
       {},
       false,
       "error",
       "failed",
       true,
       "chunk0 ",
       25,
       {},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chat for each case (chat_case0, chat_case1 and so on) keeps the message counts below
    // from including an earlier case's rows.
    const std::string chat = storage::testing::AddChat(*store_->Database().db(), scope_,
                                                       "chat_case" + std::to_string(n++));
    MakeHandler(c.knobs);
    auto turn = StartTurn(chat);
    ASSERT_NE(turn, nullptr);
    Seen seen = RunTurn(chat, turn, c.prompt, [&] {
      if (c.cancel_on_first_token) {
        EXPECT_TRUE(handler_->cancelRuntimeTurn(base::Context::Background(), turn->id, "user"));
      }
    });
    // The two records use different words for the same ending: a lost connection is "error" in
    // memory and "failed" in the durable row.
    EXPECT_EQ(turn->Status(), c.status);
    EXPECT_EQ(RuntimeStatus(turn->id), c.runtime);
    auto stored = Messages(chat, "assistant");
    // Exactly one row rules out both mistakes around progressive saves: a second insert at the end
    // would give two, and updating after the failed insert would give none.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].interrupted, c.interrupted);
    EXPECT_TRUE(stored[0].content.starts_with(c.content_prefix)) << stored[0].content;
    if (c.content_chunks > 0) {
      EXPECT_EQ(stored[0].content,
                "chunk0 " + std::string(stored[0].content).substr(7));  // whole chunks
      // The trailing space is part of the search, so with three chunks "chunk2 " cannot be
      // satisfied by a longer number such as "chunk20 ".
      EXPECT_NE(stored[0].content.find("chunk" + std::to_string(c.content_chunks - 1) + " "),
                std::string::npos)
          << stored[0].content;
    }
    EXPECT_EQ(stored[0].provider_type, "acp");
    std::vector<std::string> notices;
    for (const auto& m : Messages(chat, "info")) notices.push_back(m.content);
    EXPECT_EQ(notices, c.notices);
    // A compaction is both streamed live and stored as an info message, so the two counts have to
    // agree.
    EXPECT_EQ(seen.compactions.size(), c.notices.size());
    // An ASSERT, because the block below indexes the first element.
    ASSERT_EQ(seen.completes.size(), c.completed ? 1u : 0u);
    if (c.completed) {
      const Json& mc = seen.completes[0];
      // The live event must carry the id and text of the stored row, so a client that followed the
      // stream and one that reloads the chat see the same message.
      EXPECT_EQ(mc["id"], stored[0].id);
      EXPECT_EQ(mc["content"], stored[0].content);
      EXPECT_EQ(mc["usage"]["input_tokens"], 120);
      EXPECT_EQ(mc["tool_call_count"], 1);
      // The turn names no model, so its window is unknown.
      EXPECT_FALSE(mc.contains("context")) << mc.dump();
      ASSERT_TRUE(stored[0].parts);
      EXPECT_NE(stored[0].parts->find("tc_edit"), std::string::npos);
    }
    // The handler's own usage record is filled even without a tracker, so the missing notice in
    // this case is not due to missing usage data.
    if (!c.knobs.usage_tracker) {
      EXPECT_GT(handler_->acpUsage().Size(), 0u);
    }
    if (c.status == "error") {
      ASSERT_FALSE(seen.errors.empty());
      EXPECT_NE(seen.errors.back().dump().find("connection lost"), std::string::npos);
    }
  }
}

// Both turns run in the seeded chat on one handler, and the runner's journal shows what the server
// answered to each of them.
TEST_F(ACPRunnerTurnTest, TheSecondTurnIsHandedTheFirstAndTheCheckpointIsStored) {
  MakeHandler({});
  auto first = StartTurn(scope_.chat_id);
  ASSERT_NE(first, nullptr);
  (void)RunTurn(scope_.chat_id, first, "first ask");
  // The runner checkpoints after it completed; the next turn starts once
  // the server has answered that.
  ASSERT_TRUE(base::testing::Eventually([&] { return Replies("session/checkpoint") == 1; }));
  auto second = StartTurn(scope_.chat_id);
  ASSERT_NE(second, nullptr);
  Seen seen = RunTurn(scope_.chat_id, second, "second ask");
  ASSERT_EQ(seen.completes.size(), 1u);

  // Waiting for the second checkpoint reply also makes sure the journal already holds the earlier
  // replies that are read next.
  ASSERT_TRUE(base::testing::Eventually([&] { return Replies("session/checkpoint") == 2; }));
  std::vector<Json> histories;
  for (const Json& line : Journal()) {
    if (line.value("reply_to_method", "") == "session/history/get") {
      histories.push_back(line["result"]);
    }
  }
  const int provider_events = Replies("session/provider-event");
  // One history request per turn, in turn order; the indexing below relies on there being two.
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[0], Json::object()) << "a first turn has no history";
  const std::string handed = histories[1].dump();
  EXPECT_NE(handed.find("first ask"), std::string::npos) << handed;
  EXPECT_NE(handed.find("chunk0"), std::string::npos) << handed;
  // RunTurn stores the second prompt before the runner asks for history, so its absence shows that
  // the current turn's message is kept out of the handover.
  EXPECT_EQ(handed.find("second ask"), std::string::npos) << handed;
  EXPECT_EQ(provider_events, 1) << "process_started on the chat's first turn only";
  // Polled, and the lambda checks the result first, so a failed read counts as not yet rather than
  // ending the test.
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto meta = store_->GetChatMeta(base::Context::Background(), scope_.chat_id);
    return meta && meta->last_completed_acp_session_id == "fake-sess-1";
  }));
  auto meta = store_->GetChatMeta(base::Context::Background(), scope_.chat_id);
  EXPECT_EQ(meta->last_completed_provider_type, "acp");
  EXPECT_EQ(meta->last_completed_provider_name, kAgent);
}

}  // namespace
}  // namespace velmora
