// Direct-model turns from end to end inside one process: the reply handler
// over a real SQLite store, the runner gateway on a loopback server, the
// local supervisor running the real velmora-runner as its child, and the
// OpenAI-compatible model fake of tests/fakes on loopback. A turn's tokens
// must reach a turn subscriber, the assistant message must be stored with
// its parts and its usage recorded, and a cancel or a killed runner must end
// the turn the way clients are told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/gateway/gateway_testing.h"
#include "api/serving/request_identity.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/reply_handler.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "observability/usage_tracker.h"
#include "providers/llm/testing.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/turns/turn_event_store.h"
#include "storage/usage_log_repository.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace ep = execprovider;
using api::gateway_testing::Gateway;
using api::gateway_testing::kPatience;
using api::gateway_testing::kSecret;
using base::testing::Eventually;
using ::testing::ElementsAre;
using Json = nlohmann::json;

constexpr const char* kAPIKey = "sk-e2e-7c1d";

// What a turn subscriber saw of one turn.
struct Seen {
  std::vector<std::string> types;
  std::vector<std::string> tokens;
  std::vector<Json> errors;
  std::vector<Json> completes;
};

class DirectModelTurnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = llm::testing::ModelAPIsFake::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    model_ = std::move(*fake);

    auto s = api::NewSQLiteStore(dir_.path() + "/velmora.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<api::SQLiteStore>(std::move(*s));
    scope_ = storage::testing::SeedRuntimeScope(*store_->Database().db(), "e2e");
    events_ = std::make_unique<storage::SQLiteTurnEventStore>(store_->Database().db(),
                                                              store_->Database().rdb());
    // The ledger lives as long as the store; the tracker only borrows it.
    usage_repo_ = std::shared_ptr<persistence::UsageLogRepository>(
        api::SQLiteStorePorts(*store_).usage, [](persistence::UsageLogRepository*) {});
    usage_ = std::make_shared<observability::UsageTracker>(
        observability::NewRepositoryUsageStore(usage_repo_));

    supervisor_ = std::make_shared<ep::ChildSupervisor>(
        gw_.url(), gw_.resolve(),
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = log::Logger(gw_.capture)});
    local_ = std::make_shared<ep::Local>(gw_.resolve(), supervisor_);

    auto registry = std::make_shared<llm::AdapterRegistry>(
        std::vector<llm::AdapterConfig>{{.provider = "openai",
                                         .api_key = kAPIKey,
                                         .base_url = model_->BaseURL(),
                                         .protocol = "openai"}},
        nullptr, nullptr);
    const api::StorePorts ports = api::SQLiteStorePorts(*store_);
    handler_ = std::make_shared<api::ReplyHandler>(api::ReplyHandlerOptions{
        .store = store_,
        .adapter_registry = registry,
        .usage_tracker = usage_,
        .turn_events = events_.get(),
        .runtime_turns = ports.runtime_turns,
        .runtime_pending_permissions = ports.runtime_pending_permissions,
        .runtime_events = ports.runtime_events,
        .runner_checkpoints = ports.runner_checkpoints,
        .runner_provider_events = ports.runner_provider_events,
        // Room for a whole long answer: a subscriber that lags further is
        // dropped by design, which is not what these tests look at.
        .turn_manager = {.subscriber_buffer_size = 10000},
        .prompt_loader = std::make_shared<api::DirectLLMSystemPromptTemplateLoader>(
            api::DirectLLMSystemPromptFiles{}, "You are a careful assistant."),
        .llm_debug_logger = std::make_shared<api::DirectLLMDebugLogger>(""),
        .authorizer = api::NewWorkspaceAuthorizer(store_),
        .exec_provider = local_,
        .turn_delivery = local_,
        .mcp_token_secret = "e2e-mcp-secret-e2e-mcp-secret-0001",
        .cancel_drain_grace = 5s,
    });
  }

  void TearDown() override {
    if (supervisor_) supervisor_->Shutdown();
    if (store_) (void)store_->Close();
  }

  // A running turn of the seeded chat, in memory and durably, whose context
  // carries only the caller's identity.
  std::shared_ptr<api::ChatTurn> StartTurn() {
    auto identity = std::make_shared<api::RequestIdentity>(api::RequestIdentity{
        .account_id = scope_.account_id, .user_id = scope_.user_id, .auth_mode = "test_only"});
    base::Context ctx = api::turnContextFromRequest(
        api::WithRequestIdentity(base::Context::Background(), identity));
    auto ref = handler_->turnRuntime().StartTurn(
        ctx, {.account_id = scope_.account_id,
              .workspace_id = scope_.workspace_id,
              .chat_id = scope_.chat_id,
              .route = {.family = "llm", .provider_id = "openai"}});
    EXPECT_TRUE(ref) << ref.error().message();
    if (!ref) return nullptr;
    return handler_->turns()->GetTurn(ref->turn_id);
  }

  api::LLMReplyRequest Request(const std::shared_ptr<api::ChatTurn>& turn,
                               const std::string& prompt) {
    api::Chat chat;
    chat.id = scope_.chat_id;
    chat.session_id = scope_.session_id;
    api::Message user;
    user.id = "msg_user_" + turn->id;
    user.turn_id = turn->id;
    user.role = "user";
    user.content = prompt;
    user.provider_type = "llm";
    user.provider_name = "openai";
    return {.turn = turn,
            .chat = chat,
            .model = "gpt-4o",
            .provider_name = "openai",
            .prompt = prompt,
            .user_message = user};
  }

  // Reads the turn's live events until the channel closes (the turn ended);
  // `on_token` runs after each token.
  Seen Follow(api::ChatTurnSubscription& sub, const std::function<void()>& on_first_token = {}) {
    Seen seen;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
    bool first = true;
    while (auto ev = sub.events->Receive(ctx)) {
      const api::ChatTurnEvent& e = **ev;
      seen.types.push_back(e.type);
      Json data = e.data.empty() ? Json() : Json::parse(e.data);
      if (e.type == "token") {
        seen.tokens.push_back(data.value("content", ""));
        if (first && on_first_token) on_first_token();
        first = false;
      }
      if (e.type == "error") seen.errors.push_back(data);
      if (e.type == "message_complete") seen.completes.push_back(data);
    }
    cancel();
    return seen;
  }

  // Runs the turn's task on a thread of its own, as the turn start does.
  Seen RunTurn(const std::shared_ptr<api::ChatTurn>& turn, const std::string& prompt,
               const std::function<void()>& on_first_token = {}) {
    auto sub = handler_->turns()->Attach(scope_.chat_id, turn->id, 0);
    EXPECT_TRUE(sub) << sub.error().message();
    std::jthread task([this, turn, prompt] { handler_->handleLLMReply(Request(turn, prompt)); });
    Seen seen = Follow(*sub, on_first_token);
    task.join();
    sub->Detach();
    return seen;
  }

  std::vector<api::Message> Assistant() {
    auto all = store_->GetMessages(base::Context::Background(), scope_.chat_id);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<api::Message> out;
    for (auto& m : *all) {
      if (m.role == "assistant") out.push_back(m);
    }
    return out;
  }

  std::vector<pid_t> Spawned() const {
    std::vector<pid_t> out;
    for (const auto& r : gw_.Named("execprovider: spawned runner child")) {
      out.push_back(static_cast<pid_t>(log::testing::Attr(r, "runner_pid")->int64()));
    }
    return out;
  }

  base::testing::ScopedEnv bin_{"VELMORA_RUNNER_BIN",
                                (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str()};
  base::testing::TempDir dir_;
  // The runner's record of its child processes goes here, not in the user's cache.
  base::testing::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() + "/cache").c_str()};
  // The queue sizes the server is configured with by default.
  Gateway gw_{
      api::RunnerRegistryOptions{.turn_inbox_buffer = 100000, .turn_downstream_buffer = 100000}};
  std::unique_ptr<llm::testing::ModelAPIsFake> model_;
  std::shared_ptr<api::SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  std::unique_ptr<storage::SQLiteTurnEventStore> events_;
  std::shared_ptr<persistence::UsageLogRepository> usage_repo_;
  std::shared_ptr<observability::UsageTracker> usage_;
  std::shared_ptr<ep::ChildSupervisor> supervisor_;
  std::shared_ptr<ep::Local> local_;
  std::shared_ptr<api::ReplyHandler> handler_;
};

TEST_F(DirectModelTurnE2E, TokensReachTheSubscriberAndTheMessageIsStoredOnce) {
  ASSERT_TRUE(model_->Script({{"script", "openai_text"},
                              {"tokens", {"Hel", "lo", " world"}},
                              {"usage", {{"prompt_tokens", 21}, {"completion_tokens", 3}}}}));
  auto turn = StartTurn();
  ASSERT_NE(turn, nullptr);
  Seen seen = RunTurn(turn, "say hello");

  EXPECT_THAT(seen.tokens, ElementsAre("Hel", "lo", " world"));
  ASSERT_EQ(seen.completes.size(), 1u) << "exactly one message_complete";
  EXPECT_EQ(seen.completes[0]["content"], "Hello world");
  EXPECT_EQ(seen.completes[0]["usage"]["input_tokens"], 21);
  EXPECT_EQ(seen.completes[0]["usage"]["output_tokens"], 3);
  EXPECT_TRUE(seen.errors.empty()) << seen.errors[0].dump();
  EXPECT_EQ(turn->Status(), "completed");

  auto stored = Assistant();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, seen.completes[0]["id"]);
  EXPECT_EQ(stored[0].content, "Hello world");
  EXPECT_FALSE(stored[0].interrupted);
  ASSERT_TRUE(stored[0].parts);
  Json parts = Json::parse(*stored[0].parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_EQ(parts[0]["content"], "Hello world");

  auto usage = usage_->GetChatUsage(base::Context::Background(), scope_.chat_id);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->total_input, 21);
  EXPECT_EQ(usage->total_output, 3);

  // The finished turn left its resume checkpoint and its provider event
  // through the store's ports.
  auto st = store_->Database().rdb()->Query(
      base::Context::Background(),
      "SELECT c.last_completed_message_id, c.last_completed_provider_type, "
      "(SELECT group_concat(event_type) FROM chat_provider_events e WHERE e.chat_id = c.id) "
      "FROM chats c WHERE c.id = ?",
      {scope_.chat_id});
  ASSERT_TRUE(st) << st.error().message();
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->Text(0), stored[0].id);
  EXPECT_EQ(st->Text(1), "llm");
  EXPECT_EQ(st->Text(2), "turn_completed");

  // The model got the key, the system prompt first and the user's prompt last.
  Json reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), std::string("Bearer ") + kAPIKey);
  Json body = Json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"].front()["role"], "system");
  EXPECT_EQ(body["messages"].back()["content"], "say hello");
}

// A long answer streamed at once: the runner sends what waits behind a busy
// link as lists, and every token still arrives once, in order, with the
// completion after the last.
TEST_F(DirectModelTurnE2E, AFastLongAnswerArrivesWholeAndInOrder) {
  constexpr int kTokens = 3000;
  Json tokens = Json::array();
  std::string whole;
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back("t" + std::to_string(i) + " ");
    whole += tokens.back().get<std::string>();
  }
  ASSERT_TRUE(model_->Script({{"script", "openai_text"}, {"tokens", tokens}}));
  auto turn = StartTurn();
  ASSERT_NE(turn, nullptr);
  Seen seen = RunTurn(turn, "go");
  ASSERT_EQ(seen.tokens.size(), static_cast<size_t>(kTokens));
  for (int i = 0; i < kTokens; ++i) ASSERT_EQ(seen.tokens[i], tokens[i]) << i;
  ASSERT_EQ(seen.completes.size(), 1u);
  EXPECT_EQ(seen.completes[0]["content"], whole);
  EXPECT_EQ(seen.types.back(), "message_complete");
  EXPECT_EQ(turn->Status(), "completed");
  auto stored = Assistant();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, whole);
}

TEST_F(DirectModelTurnE2E, CancelMidStreamEndsTheTurnCancelled) {
  ASSERT_TRUE(model_->Script({{"script", "openai_text"},
                              {"tokens", {"Hel", "lo"}},
                              {"stall_after", 2}}));  // the role chunk and "Hel", then silence
  auto turn = StartTurn();
  ASSERT_NE(turn, nullptr);
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration cancel_to_end{};
  Seen seen = RunTurn(turn, "talk slowly", [&] {
    started = std::chrono::steady_clock::now();
    ASSERT_TRUE(handler_->cancelRuntimeTurn(base::Context::Background(), turn->id, "user"));
  });
  cancel_to_end = std::chrono::steady_clock::now() - started;
  // A figure for the notes, not a check: the machine is shared.
  RecordProperty(
      "cancel_to_end_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cancel_to_end).count()));

  EXPECT_THAT(seen.tokens, ElementsAre("Hel"));
  EXPECT_EQ(turn->Status(), "cancelled");
  EXPECT_TRUE(seen.completes.empty());
  // The durable "cancelled" event is in the turn's replay (live subscribers
  // are closed at the terminal transition itself).
  auto replay = handler_->turns()->Attach(scope_.chat_id, turn->id, 0);
  ASSERT_TRUE(replay);
  std::vector<std::string> replayed;
  for (const auto& e : replay->replay) replayed.push_back(e->type);
  EXPECT_NE(std::find(replayed.begin(), replayed.end(), "cancelled"), replayed.end());
  // The streamed text is kept, marked interrupted.
  auto stored = Assistant();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "Hel");
  EXPECT_TRUE(stored[0].interrupted);
  // The runner let go of the model's stream.
  EXPECT_TRUE(Eventually([&] { return model_->ActiveStreams() == 0; }));
}

TEST_F(DirectModelTurnE2E, AKilledRunnerFailsTheTurnAndTheNextTurnSucceeds) {
  ASSERT_TRUE(
      model_->Script({{"script", "openai_text"}, {"tokens", {"Hel", "lo"}}, {"stall_after", 2}}));
  auto turn = StartTurn();
  ASSERT_NE(turn, nullptr);
  auto killed_at = std::chrono::steady_clock::now();
  Seen seen = RunTurn(turn, "talk slowly", [&] {
    ASSERT_EQ(Spawned().size(), 1u);
    killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(Spawned()[0], SIGKILL), 0);
  });
  // A figure for the notes, not a check: the machine is shared.
  RecordProperty("kill_to_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - killed_at)
                                    .count()));
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_EQ(seen.errors.front()["message"], api::kRunnerConnectionLostText);
  EXPECT_EQ(turn->Status(), "error");
  EXPECT_TRUE(seen.completes.empty());

  // The supervisor starts a new runner; the next turn goes through it.
  ASSERT_TRUE(model_->Script({{"script", "openai_text"},
                              {"tokens", {"back"}},
                              {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 1}}}}));
  auto next = StartTurn();
  ASSERT_NE(next, nullptr);
  Seen again = RunTurn(next, "are you there?");
  EXPECT_THAT(again.tokens, ElementsAre("back"));
  ASSERT_EQ(again.completes.size(), 1u);
  EXPECT_EQ(next->Status(), "completed");
  EXPECT_EQ(Spawned().size(), 2u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(DirectModelTurnE2E, AModelThatDropsTheConnectionMidStreamFailsTheTurnAndKeepsTheText) {
  ASSERT_TRUE(model_->Script({{"script", "openai_text"},
                              {"tokens", {"Hel", "lo", " there"}},
                              {"cut_after", 2}}));  // the role chunk and "Hel", then the cut
  auto turn = StartTurn();
  ASSERT_NE(turn, nullptr);
  Seen seen = RunTurn(turn, "go on");
  EXPECT_THAT(seen.tokens, ElementsAre("Hel"));
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_NE(seen.errors.front().value("message", ""), api::kRunnerConnectionLostText)
      << "the runner is alive; only the model went away";
  EXPECT_TRUE(seen.completes.empty());
  EXPECT_EQ(turn->Status(), "error");
  auto stored = Assistant();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "Hel");
  EXPECT_TRUE(stored[0].interrupted);

  // The runner is still there for the next turn.
  ASSERT_TRUE(model_->Script({{"script", "openai_text"}, {"tokens", {"ok"}}}));
  auto next = StartTurn();
  ASSERT_NE(next, nullptr);
  EXPECT_THAT(RunTurn(next, "again").tokens, ElementsAre("ok"));
  EXPECT_EQ(next->Status(), "completed");
  EXPECT_EQ(Spawned().size(), 1u);
}

}  // namespace
}  // namespace velmora
