/*
 * Runs the reply handler's turns against an in-process runner whose messages are scripted, then
 * checks what was stored, published, dispatched and released. A test sets the script and the
 * failure switches first, because the provider builds its queue inside DispatchTurn; it then
 * starts a turn, calls a reply or dispatch method, and reads the results. Those calls run the turn
 * on the calling thread, so results can be checked as soon as they return. Where a helper thread
 * cancels or posts work, it first polls the provider's queue under the provider's mutex. Tests
 * that need other options build a new handler, and turns must then be started on that one.
 */
#include "api/turns/reply_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/chats/attachment_artifact_handler.h"
#include "api/serving/request_identity.h"
#include "api/store/memory/memory_store.h"
#include "api/store/message_rows.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/log/testing.h"
#include "base/strings.h"
#include "base/testing.h"
#include "execprovider/testing.h"
#include "storage/agent_run_repository.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/usage_log_repository.h"
#include "velmoratools/definitions.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
namespace rp = runnerproto;
namespace ep = execprovider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A runner as the dispatch loop sees it: the scripted messages of one turn.
class ScriptedProvider : public ep::testing::TurnOnlyProvider, public ep::TurnDeliveryReleaser {
 public:
  // Read once, when the turn is dispatched. Messages added after that point do not reach the turn.
  std::vector<rp::Message> script;
  bool close_after_script = true;  // false: the runner never ends the delivery itself
  bool close_on_cancel = true;     // false: the runner ignores turn/cancel
  // When set, DispatchTurn fails with this text and creates no queue, as if the runner could not
  // be reached.
  std::optional<std::string> dispatch_error;

  // Guards the members below while a turn is running, since a helper thread may look at the queue
  // during dispatch. Tests read the counters without it once the reply has returned and the helper
  // threads are joined.
  std::mutex mu;
  std::vector<rp::DispatchTurn> dispatched;
  int cancels = 0;
  int releases = 0;
  // Null until a turn has been accepted. The cancelling test thread uses that as its signal that
  // the turn is out.
  std::shared_ptr<ep::TurnMessageQueue> queue;

  // Closing the queue is how this runner answers a cancel: the loop that waits on it then sees the
  // end of the delivery. With close_on_cancel off the cancel is counted but the queue stays open,
  // so the handler has to give up by its own grace period. The null check covers a cancel that
  // comes before any dispatch.
  base::Status Cancel(const base::Context&, const ep::ExecutionTarget&, std::string_view) override {
    std::lock_guard l(mu);
    ++cancels;
    if (close_on_cancel && queue) queue->Close();
    return base::Ok();
  }
  // Puts the whole script into a new queue before returning it, so the handler finds every
  // scripted message waiting and no producer thread is needed.
  base::Result<std::shared_ptr<ep::TurnMessageQueue>> DispatchTurn(
      const base::Context&, const ep::ExecutionTarget&, const rp::DispatchTurn& turn) override {
    std::lock_guard l(mu);
    // Recorded before the error check, so a refused dispatch is counted here too.
    dispatched.push_back(turn);
    if (dispatch_error) return base::Fail(base::Error::New(*dispatch_error));
    // TrySend's result is not looked at, so the queue needs room for the entire script up front.
    // Three messages give seven slots, and an empty script still gives four.
    queue = std::make_shared<ep::TurnMessageQueue>(script.size() + 4);
    for (const auto& m : script) queue->TrySend(m);
    // Closing right after the sends does not lose the script: a closed queue still hands out what
    // it holds. The completion-only case depends on this, since its one message is read from a
    // queue that was closed before DispatchTurn returned.
    if (close_after_script) queue->Close();
    return queue;
  }
  // Counted separately from Cancel, because the two are expected to differ: a runner that closes
  // its queue on cancel needs no release, while one that ignores the cancel gets exactly one.
  void ReleaseTurnDelivery(const ep::ExecutionTarget&, std::string_view) override {
    std::lock_guard l(mu);
    ++releases;
  }
};

// The chat's messages as the turn stores them, with an optional failure of
// the first insert.
class RecordingMessages : public MessageStore {
 public:
  // Counts down with each failing insert. A value of 1 fails the first insert and lets the second
  // through; a value far above the number of saves makes the answer impossible to store.
  int fail_adds = 0;
  bool compact = false;  // the parts are compacted as the stores do
  // Called at each save, before it is stored, outside the lock.
  std::function<void(const Message&)> on_save;
  // The entries carry no message ID. An unfinished row shows up as "add interrupted" or "update
  // interrupted", a final one as "add" or "update".
  std::vector<std::string> calls;  // "add msg_x interrupted" ...
  // Keyed by message ID and holding just the latest version, so a size of one after several saves
  // shows that they all wrote the same message.
  std::map<std::string, Message> stored;

  // The attempt is recorded before the scripted failure is applied, so a failed insert is visible
  // in calls but leaves nothing in stored.
  base::Status AddMessage(const base::Context&, const std::string&, const Message& m) override {
    // The hook sees the moment before the write: the row is not yet in stored, or still has its
    // previous version there.
    if (on_save) on_save(m);
    std::lock_guard l(mu_);
    calls.push_back(std::string("add") + (m.interrupted ? " interrupted" : ""));
    if (fail_adds > 0) {
      --fail_adds;
      return base::Fail(base::Error::New("database is locked"));
    }
    return store(m);
  }
  base::Status UpdateMessage(const base::Context&, const std::string&, const Message& m) override {
    if (on_save) on_save(m);
    std::lock_guard l(mu_);
    calls.push_back(std::string("update") + (m.interrupted ? " interrupted" : ""));
    // An update never creates a row. A handler that went on with updates after a failed insert
    // would therefore lose the answer, which is what the test of the failed first insert depends
    // on.
    if (!stored.contains(m.id)) return base::Fail(base::Error::New("not found"));
    return store(m);
  }
  base::Status SetMessageTurnDuration(const base::Context&, const std::string&, const std::string&,
                                      int64_t ms) override {
    std::lock_guard l(mu_);
    durations.push_back(ms);
    return base::Ok();
  }
  base::Result<std::string> GetAssistantMessageIDForTurn(const base::Context&, const std::string&,
                                                         const std::string&) override {
    return std::string();
  }
  // The history is empty whatever has been saved, so the messages of a dispatched turn come from
  // the system prompt and the current prompt.
  base::Result<std::vector<Message>> GetMessages(const base::Context&,
                                                 const std::string&) override {
    return std::vector<Message>{};
  }
  std::vector<int64_t> durations;  // each SetMessageTurnDuration, in order
  base::Result<bool> HasMessages(const base::Context&, const std::string&) override {
    return false;
  }

 private:
  // Both callers hold mu_ already, so this must not lock it again. The message is taken by value
  // because compaction replaces its parts. If compaction fails, the error goes back to the handler
  // and the stored row is left as it was.
  base::Status store(Message m) {
    if (compact) {
      auto c = compactMessagePartsForStorage(m.parts);
      if (!c) return base::Fail(base::Wrap(c.error(), "compact message parts for storage"));
      m.parts = std::move(c->parts);
    }
    // std::move is only a cast here: the key is read from m.id before the assignment empties m.
    stored[m.id] = std::move(m);
    return base::Ok();
  }

  std::mutex mu_;
};

// Several of these in a row form one answer: "Hel" and "lo" are stored as the content "Hello".
rp::Message Token(std::string t) {
  rp::TurnEvent e;
  e.type = "token";
  e.token = std::move(t);
  return e;
}
// Thinking is kept apart from the answer's text. A turn that has only thinking has empty content,
// which is why its progress save reads "progress " with nothing behind it.
rp::Message Thinking(std::string t) {
  rp::TurnEvent e;
  e.type = "thinking";
  e.thinking = std::move(t);
  return e;
}
// A tool call that arrives already completed, in a single event. The input is passed on as raw
// JSON text and is not parsed here, so a test can send one that is nested very deeply.
rp::Message EditCall(std::string id, std::string input) {
  rp::TurnEvent e;
  e.type = "tool_call";
  e.tool_call_id = std::move(id);
  e.tool_name = "Edit";
  e.tool_title = "Edit a file";
  e.tool_kind = "edit";
  e.tool_status = "completed";
  e.tool_input = {std::move(input)};
  // Set together with the input, so that the event says explicitly that an input was given.
  e.tool_input_set = true;
  // Engages the optional with an empty list, which is different from leaving the locations unset.
  e.tool_locations.emplace();
  return e;
}
// An event that adds nothing to the answer. It drives the loop through another clock reading
// without giving it anything new to save.
rp::Message ModeChange(std::string mode) {
  rp::TurnEvent e;
  e.type = "mode_change";
  e.mode_id = std::move(mode);
  return e;
}
// The message that ends a turn: "completed", "failed" with an error text, or "cancelled". The
// token counts are fixed at 12 in and 5 out, and the usage checks further down expect just these
// two numbers.
rp::Message Lifecycle(std::string status, std::string error = "") {
  return rp::TurnLifecycle{.status = std::move(status),
                           .input_tokens = 12,
                           .output_tokens = 5,
                           .error = std::move(error)};
}

// The next live hub event of `type` (a minute at most: a hang guard).
std::optional<WorkspaceStreamEvent> NextOf(WorkspaceEventSubscription& sub,
                                           const std::string& type) {
  // Events of other types are taken from the subscription and dropped, so a later call cannot find
  // them. The result is empty when the time runs out or the subscription ends, and callers assert
  // on it before reading the event.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  while (auto ev = sub.events->Receive(ctx)) {
    if ((*ev)->type == type) {
      cancel();
      return **ev;
    }
  }
  cancel();
  return std::nullopt;
}

// A system prompt that needs no files.
std::shared_ptr<DirectLLMSystemPromptTemplateLoader> fixedPromptLoader() {
  // The template has no placeholders and both file lookups succeed with a fixed name, so composing
  // the prompt does not depend on the machine the test runs on.
  return std::make_shared<DirectLLMSystemPromptTemplateLoader>(
      DirectLLMSystemPromptFiles{.reference = [] { return base::Result<std::string>("ref.md"); },
                                 .user = [] { return base::Result<std::string>("user.md"); }},
      "You are helpful.");
}

// Having a secret does not by itself give a turn a token: the dispatch test expects an empty
// mcp_token for a turn whose context has no identity.
inline constexpr const char* kTokenSecret = "0123456789abcdef0123456789abcdef";

// One handler with its surroundings. The handler gets a raw pointer to the messages member, so a
// Fixture has to stay in place and outlive the turns started on it.
struct Fixture {
  // In the initializer list the inner name is the parameter and the outer one the member. Compose
  // runs in the body because it needs the provider, the registry and the messages to be
  // constructed already.
  explicit Fixture(std::shared_ptr<llm::AdapterRegistry> registry = nullptr)
      : provider(std::make_shared<ScriptedProvider>()), registry(std::move(registry)) {
    Compose();
  }
  // What every fixture handler is built with: a memory store, the recording
  // messages and a system prompt that needs no files.
  ReplyHandlerOptions Base() {
    // Each call makes a new memory store, so composing again starts without the chats and settings
    // of the previous handler.
    return {.store = std::make_shared<MemoryStore>(),
            .messages = &messages,
            .adapter_registry = registry,
            .prompt_loader = fixedPromptLoader(),
            .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>("")};
  }
  // Replacing the handler also replaces its workspace hub, so the subscription is made anew here.
  // A test that assigns handler directly keeps hub_sub on the earlier handler's hub and has to
  // attach itself if it wants hub events.
  void Build(ReplyHandlerOptions options) {
    handler = std::make_shared<ReplyHandler>(std::move(options));
    hub_sub = *handler->workspaceEvents()->AttachLatest("ws1");
  }
  // The base handler on the scripted runner.
  void Compose(std::chrono::nanoseconds grace = 0ns, bool with_provider = true) {
    // Without a provider both roles are left null, which gives the handler that has no runner
    // configured. The constructor has already composed one with a provider, so a test calls this
    // again to change that or the grace period.
    ReplyHandlerOptions o = Base();
    // The same object serves as provider and as delivery releaser, so cancels and releases are
    // counted in one place.
    o.exec_provider = with_provider ? provider : nullptr;
    o.turn_delivery = with_provider ? provider : nullptr;
    o.mcp_token_secret = kTokenSecret;
    o.cancel_drain_grace = grace;
    Build(std::move(o));
  }
  // The provider name is "openai" for both families, so a test that starts an "acp" turn still
  // shares the name and differs in the family alone.
  std::shared_ptr<ChatTurn> Start(const std::string& family = "llm") {
    auto t = handler->turns()->StartTurn(chat.id, "ws1", family, "openai");
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  }
  // The direct-model reply "hi" to gpt-4o of openai on `turn`.
  void ReplyHi(const std::shared_ptr<ChatTurn>& turn) {
    // The prompt equals the content of the user message. Nothing is returned: the outcome is read
    // from the turn's status, its events and the stored messages.
    handler->handleLLMReply({.turn = turn,
                             .chat = chat,
                             .model = "gpt-4o",
                             .provider_name = "openai",
                             .prompt = "hi",
                             .user_message = user});
  }
  // The reply on `turn` of `family`: "llm" as ReplyHi, else the agent
  // "claude".
  void ReplyAs(const std::string& family, const std::shared_ptr<ChatTurn>& turn) {
    // The agent path is given the workspace and the user message, but no model and no separate
    // prompt. Running one script through both branches shows that a rule holds for either kind of
    // turn.
    if (family == "llm") return ReplyHi(turn);
    handler->handleACPReplyViaRunner({.turn = turn,
                                      .chat = chat,
                                      .provider_name = "claude",
                                      .workspace_id = "ws1",
                                      .user_message = user});
  }
  // The turn's events so far, as (type, data).
  std::vector<std::pair<std::string, std::string>> Events(const ChatTurn& t) {
    // Attaching from 0 replays the turn's events from its first one, and works after the turn has
    // ended as well. Only the replay is copied, so the subscription is detached at once. A failed
    // attach gives an empty list, the same as a turn without events.
    auto sub = handler->turns()->Attach(chat.id, t.id, 0);
    std::vector<std::pair<std::string, std::string>> out;
    if (!sub) return out;
    for (const auto& e : sub->replay) out.emplace_back(e->type, e->data);
    sub->Detach();
    return out;
  }
  std::vector<std::string> EventTypes(const ChatTurn& t) {
    std::vector<std::string> out;
    for (auto& [type, data] : Events(t)) out.push_back(type);
    return out;
  }
  // Keeps the order of publication, so front() is the first event of that type. Moving the data
  // out is fine because Events returned a temporary list that belongs to this loop.
  std::vector<std::string> EventData(const ChatTurn& t, const std::string& type) {
    std::vector<std::string> out;
    for (auto& [got, data] : Events(t)) {
      if (got == type) out.push_back(std::move(data));
    }
    return out;
  }

  // Declared before handler and therefore destroyed after it, which keeps the handler's raw
  // pointer valid to the end.
  RecordingMessages messages;
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<llm::AdapterRegistry> registry;
  std::shared_ptr<ReplyHandler> handler;
  std::shared_ptr<WorkspaceEventSubscription> hub_sub;
  // The session ID matters to the watch test: the hold is recorded with "sess_1", while a chat
  // with a blank session gets none.
  Chat chat = [] {
    Chat c;
    c.id = "chat_1";
    c.session_id = "sess_1";
    return c;
  }();
  // The ID "msg_user" comes back in the detail of the undelivered notification. The turn_id is a
  // fixed text, not the ID of the turn that Start creates.
  Message user = [] {
    Message m;
    m.id = "msg_user";
    m.turn_id = "turn_x";
    m.role = "user";
    m.content = "hi";
    return m;
  }();
};

// The dispatch loop against scripted runners.
struct LoopCase {
  // Also becomes the suffix of the test's name, so it may hold only characters that GoogleTest
  // accepts there.
  std::string name;
  std::vector<rp::Message> script;
  bool close_after_script = true;
  bool close_on_cancel = true;
  bool cancel_turn = false;  // the user cancels while the runner is silent
  // The save clock: one reading per processed event, and one after each save.
  std::vector<int> clock_seconds;
  bool completes = false;          // a completion record comes back
  // A dispatch that completes leaves the turn "running": the loop only returns the completion
  // record, and ending the turn is left to its caller. Failures and cancels have already ended the
  // turn when the loop returns.
  std::string final_status;        // the in-memory turn's status afterwards
  std::string error_text;          // the "error" event's message; empty: none
  // Entries look like "progress ab" or "interrupted a": the kind, a space and the text gathered up
  // to that save.
  std::vector<std::string> saves;  // each save's kind and the answer it took
  int cancels = 0;
  int releases = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LoopCase's namespace.
// Without it a failure would print the case as raw bytes.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class DispatchLoop : public ::testing::TestWithParam<LoopCase> {};

// Calls the dispatch loop directly, below the reply methods, with its own save callback and save
// clock. That way the moments of the saves follow from the script and the listed clock readings,
// not from how fast the machine is.
TEST_P(DispatchLoop, EndsAsScripted) {
  const LoopCase& c = GetParam();
  Fixture f;
  // The runner that ignores the cancel leaves its queue open, so this case waits out the whole
  // grace period; 30 ms keeps that wait short.
  f.Compose(c.close_on_cancel ? 0ns : 30ms);
  f.provider->script = c.script;
  f.provider->close_after_script = c.close_after_script;
  f.provider->close_on_cancel = c.close_on_cancel;
  auto turn = f.Start();
  TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
  StreamProcessor processor(writer);
  observability::UsageAccumulator usage;
  // The scripted seconds count from this moment, and last_save starts at it too. The first save is
  // therefore due at reading 2, as if a save had just finished at 0.
  base::TimePoint t0 = std::chrono::system_clock::now();
  base::TimePoint last_save = t0;
  std::vector<std::string> saves;
  size_t reading = 0;
  // Stays empty unless the case cancels, hence the joinable() check later on.
  std::jthread canceller;
  if (c.cancel_turn) {
    canceller = std::jthread([turn, &f] {
      // Cancel only once the turn went out to the silent runner.
      ASSERT_TRUE(base::testing::Eventually([&] {
        // DispatchTurn sets the queue on the test's own thread, so this thread has to take the
        // lock before it looks.
        std::lock_guard l(f.provider->mu);
        return f.provider->queue != nullptr;
      }));
      (void)f.handler->turns()->CancelTurn(turn->id, "user");
    });
  }
  auto result = f.handler->dispatchTurnViaRunner({
      .turn = turn,
      .chat = &f.chat,
      .provider_family = "llm",
      .provider_name = "openai",
      .model = "gpt-4o",
      .user_message = &f.user,
      .processor = &processor,
      .usage = &usage,
      .last_save = &last_save,
      .save =
          [&](const std::string& kind, bool interrupted) {
            // Whatever the loop saves is an unfinished answer, be it a progress save or the last
            // one before an error. The final, uninterrupted row is written by the reply method
            // after the loop.
            EXPECT_TRUE(interrupted);
            saves.push_back(kind + " " + processor.Accumulator().Content());
          },
      .save_clock =
          [&] {
            // Past the end of the list the clock reads t0 again. That is no later than the last
            // save, so no further save falls due, and a case needs to list just the readings that
            // matter to it.
            int s = reading < c.clock_seconds.size() ? c.clock_seconds[reading] : 0;
            ++reading;
            return t0 + std::chrono::seconds(s);
          },
  });
  // The cancelling thread works on the fixture, so it has to be finished before the counters and
  // the turn's status are compared.
  if (canceller.joinable()) canceller.join();
  EXPECT_EQ(result.has_value(), c.completes);
  if (c.completes) {
    // The 12 input tokens of the completion record arrive twice: in the returned result and in the
    // accumulator that the caller passed in.
    EXPECT_EQ(result->input_tokens, 12);
    EXPECT_EQ(usage.Finalize("gpt-4o").input, 12);
  }
  EXPECT_EQ(saves, c.saves);
  EXPECT_EQ(f.provider->cancels, c.cancels);
  EXPECT_EQ(f.provider->releases, c.releases);
  EXPECT_EQ(turn->Status(), c.final_status);
  auto errors = f.EventData(*turn, "error");
  if (c.error_text.empty()) {
    // A case without an error text does not forbid error events as such, only those that blame the
    // runner.
    for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(HasSubstr("execution runner")));
  } else {
    ASSERT_FALSE(errors.empty());
    // Only the first error event is compared, so others may follow it.
    EXPECT_EQ(Json::parse(errors.front())["message"], c.error_text);
  }
}

// The SaveCadence readings, traced: a at 1 is too early, b at 2 saves "ab" and the save ends at 2,
// c at 3 is too early, d at 4 saves "abcd", e at 5 waits and f at 9 saves the rest. In the slow
// case the first save runs from 2 to 5, so the next is due at 5 + 4 * 3 = 17: the tokens at 7 and
// 16 pass, and the one at 17 saves "abcd".
INSTANTIATE_TEST_SUITE_P(
    Scripts, DispatchLoop,
    ::testing::Values(LoopCase{.name = "CompletionBeforeAnyEvent",
                               .script = {Lifecycle("completed")},
                               .completes = true,
                               .final_status = "running"},
                      LoopCase{.name = "RunnerError",
                               .script = {Token("a"), Lifecycle("failed", "model refused")},
                               .final_status = "error",
                               .error_text = "model refused",
                               .saves = {"interrupted a"}},
                      LoopCase{.name = "QueueClosedEarly",
                               .script = {Token("a")},
                               .clock_seconds = {0},
                               .final_status = "error",
                               .error_text = kRunnerConnectionLostText,
                               .saves = {"interrupted a"}},
                      LoopCase{.name = "RunnerCancelledWhileTurnLive",
                               .script = {Token("a"), Lifecycle("cancelled")},
                               .clock_seconds = {0},
                               .final_status = "cancelled"},
                      LoopCase{.name = "CancelAndDrain",
                               .close_after_script = false,
                               .cancel_turn = true,
                               .final_status = "cancelled",
                               .cancels = 1},
                      // The turn's "cancelled" stays the last event of its
                      // stream: the runner's silence is only logged.
                      LoopCase{.name = "CancelIgnoredByTheRunner",
                               .close_after_script = false,
                               .close_on_cancel = false,
                               .cancel_turn = true,
                               .final_status = "cancelled",
                               .cancels = 1,
                               .releases = 1},
                      LoopCase{.name = "SaveCadence",
                               .script = {Token("a"), Token("b"), Token("c"), Token("d"),
                                          Token("e"), Token("f"), Lifecycle("completed")},
                               .clock_seconds = {1, 2, 2, 3, 4, 4, 5, 9, 9},
                               .completes = true,
                               .final_status = "running",
                               .saves = {"progress ab", "progress abcd", "progress abcdef"}},
                      // A save taking three seconds: the next is due four
                      // times that after it ended (a long answer's saves
                      // take at most a fifth of its turn), not at the next
                      // event nor two seconds on.
                      LoopCase{.name = "ASlowSaveDelaysTheNextByFourTimesItsCostFromItsEnd",
                               .script = {Token("a"), Token("b"), Token("c"), Token("d"),
                                          Lifecycle("completed")},
                               .clock_seconds = {2, 5, 7, 16, 17, 18},
                               .completes = true,
                               .final_status = "running",
                               .saves = {"progress a", "progress abcd"}},
                      // Events that change nothing of the answer (a mode
                      // change) do not write the same row again.
                      LoopCase{.name = "NothingNewIsNotSavedAgain",
                               .script = {Token("a"), ModeChange("plan"), ModeChange("code"),
                                          Token("b"), Lifecycle("completed")},
                               .clock_seconds = {2, 2, 4, 6, 8, 8},
                               .completes = true,
                               .final_status = "running",
                               .saves = {"progress a", "progress ab"}},
                      LoopCase{.name = "BlankThinkingIsNoContent",
                               .script = {Thinking("   "), Thinking(" "), Lifecycle("completed")},
                               .clock_seconds = {5, 9},
                               .completes = true,
                               .final_status = "running"},
                      LoopCase{.name = "ThinkingOnlySavesWhenPersistable",
                               .script = {Thinking("hmm"), Lifecycle("completed")},
                               .clock_seconds = {5},
                               .completes = true,
                               .final_status = "running",
                               .saves = {"progress "}}),
    [](const auto& info) { return info.param.name; });

// What a turn that fails has streamed is stored while the turn still runs:
// its "error", which frees the chat, goes out only after that save, as a
// completed turn's end does, and the row is not written again after it. For
// both kinds of turn, failed by the runner or lost with it.
TEST(ReplyHandler, AFailedTurnStoresItsPartialAnswerBeforeItsErrorGoesOut) {
  struct Case {
    std::string family;
    std::vector<rp::Message> script;
  };
  // The first two scripts end with a "failed" message. The last two just stop after the token, so
  // the closed queue counts as a lost runner.
  for (const Case& c : {Case{"llm", {Token("part"), Lifecycle("failed", "model refused")}},
                        Case{"acp", {Token("part"), Lifecycle("failed", "agent broke")}},
                        Case{"llm", {Token("part")}}, Case{"acp", {Token("part")}}}) {
    // The size of the script tells the two causes apart in the trace: 2 for a failure that was
    // reported, 1 for a lost runner.
    SCOPED_TRACE(c.family + " " + std::to_string(c.script.size()));
    Fixture f;
    f.provider->script = c.script;
    auto turn = f.Start(c.family);
    // At each save: the text, the turn's status and whether its error is out.
    std::vector<std::string> saves;
    // The hook runs inside the save, so it sees the turn exactly as it is when the row is written.
    // Had the error gone out first, the entry would read "part error told" or similar.
    f.messages.on_save = [&](const Message& m) {
      const bool told = !f.EventData(*turn, "error").empty();
      saves.push_back(m.content + " " + turn->Status() + (told ? " told" : ""));
    };
    f.ReplyAs(c.family, turn);
    // Exactly one entry, which also rules out a second write of the row after the error was
    // published.
    EXPECT_THAT(saves, ElementsAre("part running"));
    EXPECT_EQ(turn->Status(), "error");
    ASSERT_EQ(f.messages.stored.size(), 1u);
    EXPECT_TRUE(f.messages.stored.begin()->second.interrupted);
  }
}

// Covers the two ways to fail before a runner has taken the turn: no provider at all, and a
// provider that refuses the dispatch. The same text must appear in the turn's error event and as
// the reason in the workspace notification.
TEST(DispatchTurnViaRunner, FailuresBeforeTheRunnerMarkTheUserMessageUndelivered) {
  struct Case {
    bool with_provider;
    std::optional<std::string> dispatch_error;
    std::string text;
  };
  for (const Case& c : {Case{false, std::nullopt, kNoRunnerConfiguredText},
                        Case{true, "runner gone", "execution runner unavailable: runner gone"}}) {
    Fixture f;
    // The constructor always sets a provider, so the handler is composed again here. This also
    // points hub_sub at the new handler's hub, where the notification is read below.
    f.Compose(0ns, c.with_provider);
    f.provider->dispatch_error = c.dispatch_error;
    // The user message has to be in the store beforehand, because the recording store refuses to
    // update an ID it does not hold.
    f.messages.stored[f.user.id] = f.user;
    auto turn = f.Start();
    TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
    StreamProcessor processor(writer);
    // The save, clock and usage callbacks are left out: a dispatch that fails this early returns
    // without them.
    auto result = f.handler->dispatchTurnViaRunner(
        {.turn = turn, .chat = &f.chat, .user_message = &f.user, .processor = &processor});
    EXPECT_FALSE(result);
    EXPECT_EQ(turn->Status(), "error");
    auto errors = f.EventData(*turn, "error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(Json::parse(errors[0])["message"], c.text);
    // The interrupted flag on the user's own message is the lasting mark that it was not
    // delivered; the notification only tells the clients that are listening.
    EXPECT_TRUE(f.messages.stored[f.user.id].interrupted);
    auto ev = NextOf(*f.hub_sub, "workspace_notification");
    ASSERT_TRUE(ev) << c.text;
    Json data = Json::parse(ev->data);
    EXPECT_EQ(data["kind"], "user_message_undelivered");
    EXPECT_EQ(data["message"], kUndeliveredNotificationText);
    EXPECT_EQ(data["detail"]["reason"], c.text);
    EXPECT_EQ(data["detail"]["message_id"], "msg_user");
  }
}

TEST(DispatchTurnViaRunner, TheProviderKeyGoesOnlyWithDirectModelTurns) {
  // Two providers, one with a key and one that may run without. The addresses are never contacted,
  // because the scripted runner only records what it is given.
  auto registry = std::make_shared<llm::AdapterRegistry>(
      std::vector<llm::AdapterConfig>{{.provider = "openai",
                                       .api_key = "sk-secret",
                                       .base_url = "http://127.0.0.1:9/v1",
                                       .protocol = "openai"},
                                      {.provider = "lab",
                                       .base_url = "http://127.0.0.1:11434/v1",
                                       .protocol = "openai",
                                       .allow_missing_api_key = true}},
      nullptr, nullptr);
  // Whether a turn may go without a key is the server's decision, and it
  // travels with the adapter: only the local provider has it.
  for (auto [name, keyless] : {std::pair{"openai", false}, std::pair{"lab", true}}) {
    Fixture f(registry);
    f.provider->script = {Lifecycle("completed")};
    auto turn = f.Start();
    TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
    StreamProcessor processor(writer);
    (void)f.handler->dispatchTurnViaRunner({.turn = turn,
                                            .chat = &f.chat,
                                            .provider_family = "llm",
                                            .provider_name = name,
                                            .processor = &processor});
    ASSERT_EQ(f.provider->dispatched.size(), 1u);
    // The adapter is optional in the dispatched turn, so its presence is asserted before the flag
    // is read.
    ASSERT_TRUE(f.provider->dispatched[0].llm_adapter) << name;
    EXPECT_EQ(f.provider->dispatched[0].llm_adapter->allow_missing_api_key, keyless) << name;
  }
  // The provider name is the same in both rounds, so the family alone decides whether the key and
  // the adapter are sent along.
  for (std::string family : {"llm", "acp"}) {
    Fixture f(registry);
    f.provider->script = {Lifecycle("completed")};
    auto turn = f.Start(family);
    TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
    StreamProcessor processor(writer);
    (void)f.handler->dispatchTurnViaRunner({.turn = turn,
                                            .chat = &f.chat,
                                            .provider_family = family,
                                            .provider_name = "openai",
                                            .processor = &processor});
    ASSERT_EQ(f.provider->dispatched.size(), 1u);
    const rp::DispatchTurn& d = f.provider->dispatched[0];
    EXPECT_EQ(d.provider_family, family);
    EXPECT_EQ(d.scope.provider_type, family);
    EXPECT_EQ(d.scope.runner_id, "local");
    if (family == "llm") {
      EXPECT_EQ(d.byok_key, "sk-secret");
      ASSERT_TRUE(d.llm_adapter);
      EXPECT_EQ(d.llm_adapter->base_url, "http://127.0.0.1:9/v1");
    } else {
      EXPECT_EQ(d.byok_key, "") << "an agent named like a provider got its key";
      EXPECT_FALSE(d.llm_adapter);
    }
    // No identity in the turn's context: no account and no token.
    EXPECT_EQ(d.account_id, "");
    // The handler does have a token secret, so the empty token comes from the turn having no
    // identity and not from a lack of configuration.
    EXPECT_EQ(d.mcp_token, "");
  }
}

// The whole direct-model turn over the scripted runner.
TEST(HandleLLMReply, ACompletedTurnStoresOneMessageAndCompletesOnce) {
  Fixture f;
  f.provider->script = {Token("Hel"), Token("lo"), Lifecycle("completed")};
  auto turn = f.Start();
  f.ReplyHi(turn);
  EXPECT_EQ(turn->Status(), "completed");
  EXPECT_TRUE(turn->Done().Done());
  // The script runs through at once, well before a progress save is due, so the first insert is
  // already the final row and no update follows.
  EXPECT_THAT(f.messages.calls, ElementsAre("add"));
  ASSERT_EQ(f.messages.stored.size(), 1u);
  const Message& m = f.messages.stored.begin()->second;
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.role, "assistant");
  EXPECT_FALSE(m.interrupted);
  ASSERT_TRUE(m.parts);
  // The two tokens end up in a single text part, so the first part holds the entire answer.
  EXPECT_EQ(Json::parse(*m.parts)[0]["content"], "Hello");
  auto types = f.EventTypes(*turn);
  EXPECT_EQ(std::count(types.begin(), types.end(), "message_complete"), 1);
  auto mc = Json::parse(f.EventData(*turn, "message_complete").at(0));
  EXPECT_EQ(mc["id"], m.id);
  EXPECT_EQ(mc["content"], "Hello");
  EXPECT_EQ(mc["usage"]["input_tokens"], 12);
  // The history went out with the system prompt first.
  const auto& msgs = *f.provider->dispatched.at(0).messages;
  // At least the system prompt and the user's message. The user's prompt has to be last, whatever
  // else is placed between them.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front().role, "system");
  EXPECT_EQ(msgs.back().content, "hi");
}

// A cancel arriving the moment a turn's "message_complete" is out: the
// turn's own hook pauses it right there and cancels, as a request would.
// The turn has completed by then (its chat is free before anyone hears of
// the answer), so the answer stands: the cancel is refused, the turn ends
// completed, and its stream holds one closing event.
TEST(ReplyHandler, ACancelAfterTheAnswerIsOutLeavesTheTurnCompleted) {
  for (const std::string family : {"llm", "acp"}) {
    SCOPED_TRACE(family);
    Fixture f;
    // Left unset until the hook has run, which tells "the completion never came" apart from "the
    // cancel was answered".
    std::optional<base::Status> cancel_answer;
    ReplyHandlerOptions o = f.Base();
    o.exec_provider = f.provider;
    o.mcp_token_secret = kTokenSecret;
    // The hook belongs to the options, so it is set before Build. It reaches the handler through
    // the fixture, and by the time an event is published that member is the newly built one. The
    // calls inside go back into the turn manager from its own hook, so they can finish only if no
    // lock they need is held while events are published.
    o.turn_manager.on_event = [&f, &cancel_answer](const std::shared_ptr<ChatTurn>& t,
                                                   const ChatTurnEventPtr& ev) {
      if (ev->type != "message_complete") return;
      EXPECT_EQ(t->Status(), kChatTurnCompleted);
      // The chat has no active turn any more at this point, so a client that reacts to the
      // completion by sending the next message finds the chat free.
      EXPECT_FALSE(f.handler->turns()->GetActiveTurn(t->chat_id).active);
      cancel_answer =
          f.handler->cancelRuntimeTurn(base::Context::Background(), t->id, "user_requested");
    };
    f.Build(std::move(o));
    f.provider->script = {Token("Hel"), Token("lo"), Lifecycle("completed")};
    auto turn = f.Start(family);
    // Attached before the reply starts, so it receives the events as a connected client would, not
    // from a later replay.
    auto live = f.handler->turns()->Attach(f.chat.id, turn->id, 0);
    ASSERT_TRUE(live);
    f.ReplyAs(family, turn);
    ASSERT_TRUE(cancel_answer.has_value()) << "the turn never told its completion";
    // A false Status means an error: the cancel must be refused, and with the particular error
    // that says the turn is no longer running.
    ASSERT_FALSE(*cancel_answer);
    EXPECT_TRUE(base::Is(cancel_answer->error(), turnruntime::ErrTurnNotRunning));
    EXPECT_EQ(turn->Status(), kChatTurnCompleted);
    std::vector<std::string> terminal;
    auto [ctx, stop] = base::Context::WithTimeout(base::Context::Background(), 60s);
    // The loop ends when the turn's stream is closed; the minute is there to stop a hang.
    // Collecting the closing types up to the end shows that no "cancelled" comes after the
    // completion.
    while (auto ev = live->events->Receive(ctx)) {
      const std::string& type = (*ev)->type;
      if (type == "message_complete" || type == "cancelled" || type == "error") {
        terminal.push_back(type);
      }
    }
    EXPECT_EQ(terminal, std::vector<std::string>{"message_complete"});
    ASSERT_EQ(f.messages.stored.size(), 1u);
    EXPECT_EQ(f.messages.stored.begin()->second.content, "Hello");
    EXPECT_FALSE(f.messages.stored.begin()->second.interrupted);
  }
}

TEST(HandleLLMReply, ThinkingOnlyIsAnEmptyResponseAndKeepsTheThinking) {
  Fixture f;
  f.provider->script = {Thinking("let me see"), Lifecycle("completed")};
  auto turn = f.Start();
  f.ReplyHi(turn);
  EXPECT_EQ(turn->Status(), "error");
  auto errors = f.EventData(*turn, "error");
  ASSERT_FALSE(errors.empty());
  // The turn's own error event, then the runtime failure's.
  EXPECT_EQ(Json::parse(errors.front())["code"], "LLM_EMPTY_RESPONSE");
  EXPECT_EQ(Json::parse(errors.front())["message"], kEmptyLLMResponseText);
  auto types = f.EventTypes(*turn);
  EXPECT_EQ(std::count(types.begin(), types.end(), "message_complete"), 0);
  // The thinking is still worth a row, but it is flagged as interrupted because no answer came
  // with it.
  ASSERT_EQ(f.messages.stored.size(), 1u);
  EXPECT_TRUE(f.messages.stored.begin()->second.interrupted);
}

TEST(HandleLLMReply, AFailedFirstInsertIsTriedAgainSoTheMessageIsNeverLost) {
  Fixture f;
  // Every reading of the clock is ten seconds on, so every token saves.
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  // Assigned directly and not through Build, because this test reads no hub events. The clock's
  // counter is shared and atomic, since the lambda is kept by the handler and may be called from
  // more than one thread.
  f.handler = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
      .store = std::make_shared<MemoryStore>(),
      .messages = &f.messages,
      .prompt_loader = std::make_shared<DirectLLMSystemPromptTemplateLoader>(
          DirectLLMSystemPromptFiles{}, "You are helpful."),
      .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>(""),
      .now = [t] { return base::TimePoint(std::chrono::seconds(1'700'000'000 + 10 * (*t)++)); },
      .exec_provider = f.provider,
      .turn_delivery = f.provider,
      .mcp_token_secret = kTokenSecret,
  });
  // The expected course: the save at "a" fails as an insert, the one at "b" inserts again and
  // succeeds, later saves update that row, and the last one stores "abc" without the interrupted
  // flag. If the handler took the failed insert for done, its update would be refused as "not
  // found".
  f.messages.fail_adds = 1;
  f.provider->script = {Token("a"), Token("b"), Token("c"), Lifecycle("completed")};
  auto turn = f.Start();
  f.ReplyHi(turn);
  EXPECT_EQ(turn->Status(), "completed");
  // A lower bound, because the number of progress saves depends on how often the handler reads its
  // clock. The first two calls and the last one are what counts.
  ASSERT_GE(f.messages.calls.size(), 3u);
  EXPECT_EQ(f.messages.calls[0], "add interrupted");  // fails
  EXPECT_EQ(f.messages.calls[1], "add interrupted");  // tried again as an insert
  EXPECT_EQ(f.messages.calls.back(), "update");       // the final save
  ASSERT_EQ(f.messages.stored.size(), 1u);
  EXPECT_EQ(f.messages.stored.begin()->second.content, "abc");
  EXPECT_FALSE(f.messages.stored.begin()->second.interrupted);
}

// A tool call whose input is nested just within what a message may hold,
// but past it once wrapped in the message's parts: the store cannot take
// it as it is, so the answer is stored with that call reduced (its input
// left out) and the turn completes; the other call is kept whole.
TEST(ReplyHandler, ACallTheStoreCannotTakeIsReducedAndTheAnswerKept) {
  // Valid JSON: 9998 arrays inside each other, the innermost empty. In the stored parts it sits
  // below the parts array, the part and its toolCall object, which adds three levels and makes
  // 10001.
  const std::string deep = std::string(9998, '[') + std::string(9998, ']');
  for (const std::string family : {"llm", "acp"}) {
    SCOPED_TRACE(family);
    // Has to be in place before the turn runs, as the warning is logged while the answer is saved.
    log::testing::ScopedCapture capture;
    Fixture f;
    // Makes the recording store compact the parts as a real store does. Without it the deep input
    // would be stored untouched and the reduction would never be needed.
    f.messages.compact = true;
    f.provider->script = {Token("Hel"), EditCall("deep", deep),
                          EditCall("flat", R"({"path":"a.txt"})"), Token("lo"),
                          Lifecycle("completed")};
    auto turn = f.Start(family);
    f.ReplyAs(family, turn);
    EXPECT_EQ(turn->Status(), kChatTurnCompleted);
    auto types = f.EventTypes(*turn);
    EXPECT_EQ(std::count(types.begin(), types.end(), "message_complete"), 1);
    ASSERT_EQ(f.messages.stored.size(), 1u);
    const Message& m = f.messages.stored.begin()->second;
    EXPECT_EQ(m.content, "Hello");
    EXPECT_FALSE(m.interrupted);
    ASSERT_TRUE(m.parts);
    std::map<std::string, Json> calls;
    for (const Json& p : Json::parse(*m.parts)) {
      // Keyed by the call's ID, so the checks below do not depend on the order of the parts.
      if (p.value("type", "") == "tool_call") calls[p["toolCall"].value("id", "")] = p["toolCall"];
    }
    ASSERT_EQ(calls.size(), 2u) << *m.parts;
    // Only the input is given up. The reduced call keeps its ID and its status, so the answer
    // still shows that the tool ran.
    EXPECT_FALSE(calls["deep"].contains("arguments"));
    EXPECT_EQ(calls["deep"].value("status", ""), "completed");
    // nlohmann::json reads this nested braced list as an object with one key, not as an array.
    EXPECT_EQ(calls["flat"]["arguments"], Json({{"path", "a.txt"}}));
    bool warned = false;
    for (const auto& r : capture.handler->Records()) {
      if (r.message != "assistant message parts reduced for storage") continue;
      const log::Value* ids = log::testing::Attr(r, "tool_call_ids");
      // The warning has to name the reduced call alone: an attribute that also listed "flat" would
      // not equal "deep".
      warned =
          ids != nullptr && ids->kind() == log::Value::Kind::kString && ids->string() == "deep";
    }
    EXPECT_TRUE(warned);
  }
}

// Progress saves fall inside the answer's runs while it streams (every
// reading of the clock is three seconds on, so each event saves), yet the
// answer is stored with one part per run of text: the saves leave no seams.
TEST(ReplyHandler, AnAnswerStreamedAcrossSavesIsStoredOnePartPerRun) {
  for (const std::string family : {"llm", "acp"}) {
    SCOPED_TRACE(family);
    Fixture f;
    auto t = std::make_shared<std::atomic<int64_t>>(0);
    ReplyHandlerOptions o = f.Base();
    // Three seconds per reading is more than the two seconds between saves, so a save is due at
    // every event.
    o.now = [t] { return base::TimePoint(std::chrono::seconds(1'700'000'000 + 3 * (*t)++)); };
    o.exec_provider = f.provider;
    o.turn_delivery = f.provider;
    o.mcp_token_secret = kTokenSecret;
    f.Build(std::move(o));
    std::string first;
    for (int i = 0; i < 10; ++i) {
      // Gives "w0 ", "w1 " and so on up to "w9\n". The newline closes the first run just before
      // the tool call.
      const std::string word = "w" + std::to_string(i) + (i == 9 ? "\n" : " ");
      f.provider->script.push_back(Token(word));
      first += word;
    }
    // The tool call splits the text into two runs, so three parts are expected: text, call, text.
    f.provider->script.push_back(EditCall("e1", R"({"path":"a.txt"})"));
    // A code block that arrives in three tokens, with saves falling inside it. It has to come back
    // as one part with its line breaks unchanged.
    for (const char* piece : {"```\n", "int a;\n", "```"})
      f.provider->script.push_back(Token(piece));
    f.provider->script.push_back(Lifecycle("completed"));
    auto turn = f.Start(family);
    f.ReplyAs(family, turn);
    EXPECT_EQ(turn->Status(), kChatTurnCompleted);
    // Shows that saves really fell inside the runs; without it the test could pass on an answer
    // that was stored just once. The script has 14 events that add to the answer, so ten is a
    // cautious lower bound.
    EXPECT_GE(std::count_if(f.messages.calls.begin(), f.messages.calls.end(),
                            [](const std::string& c) { return c.ends_with(" interrupted"); }),
              10);
    ASSERT_EQ(f.messages.stored.size(), 1u);
    const Message& m = f.messages.stored.begin()->second;
    ASSERT_TRUE(m.parts);
    std::vector<std::string> seen;
    for (const Json& p : Json::parse(*m.parts)) {
      // A tool call part has no content of its own at this level and so reads "tool_call:".
      seen.push_back(p.value("type", "") + ":" + p.value("content", ""));
    }
    EXPECT_THAT(seen, ElementsAre("text:" + first, "tool_call:", "text:```\nint a;\n```"));
    // The content joins the text of both runs and leaves the tool call out.
    EXPECT_EQ(m.content, first + "```\nint a;\n```");
  }
}

// An answer that cannot be stored at all: the turn does not end as a clean
// success but fails, telling so, and no completion names the missing message.
TEST(ReplyHandler, AnAnswerThatCannotBeStoredFailsTheTurn) {
  for (const std::string family : {"llm", "acp"}) {
    SCOPED_TRACE(family);
    Fixture f;
    // Far more than the handler will try in this short turn, so every insert fails and no row is
    // ever created.
    f.messages.fail_adds = 1000;
    f.provider->script = {Token("Hel"), Token("lo"), Lifecycle("completed")};
    auto turn = f.Start(family);
    f.ReplyAs(family, turn);
    EXPECT_TRUE(f.messages.stored.empty());
    EXPECT_EQ(turn->Status(), kChatTurnError);
    auto types = f.EventTypes(*turn);
    EXPECT_EQ(std::count(types.begin(), types.end(), "message_complete"), 0);
    auto errors = f.EventData(*turn, "error");
    // Exactly one error event: the failure is told once, with the text for an answer that was not
    // saved.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Json::parse(errors[0])["message"], kAnswerNotSavedText);
    // The duration belongs to the stored message, so without a message none may be written.
    EXPECT_TRUE(f.messages.durations.empty());
  }
}

// The model's view of a direct-model turn as the server composes it: the
// worktree's tools, the product's own tools and read_attachment in the
// system prompt and in the debug record, and the workspace by its name.
TEST(HandleLLMReply, ThePromptAndTheDebugRecordListTheProductTools) {
  base::testing::TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  // The debug record is switched on by a setting in the store, so this store must be the one that
  // the handler is given.
  ASSERT_TRUE(store->UpdateAppConfig(base::Context::Background(), {.enable_llm_debug = true}));
  Fixture f;
  const std::string worktree = dir.path();
  f.handler = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
      .store = store,
      .messages = &f.messages,
      .prompt_loader = std::make_shared<DirectLLMSystemPromptTemplateLoader>(
          DirectLLMSystemPromptFiles{},
          "{{AVAILABLE_TOOLS}}\nWorkspace name: {{ACTIVE_WORKSPACE_NAME}}\n"
          "Project: {{ACTIVE_WORKSPACE_PROJECT_NAME}}"),
      .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>(dir.File("llm-debug.jsonl")),
      .exec_provider = f.provider,
      .turn_delivery = f.provider,
      .mcp_token_secret = kTokenSecret,
      .session_paths = [worktree](const base::Context&,
                                  const std::string&) -> base::Result<ChatSessionPath> {
        return ChatSessionPath{.workspace_id = "ws1",
                               .session_id = "sess_1",
                               .worktree_path = worktree,
                               .workspace_name = "Acme",
                               .workspace_project_name = "api"};
      },
      .velmora_tools = [](mcp::ToolRegistry& reg) -> base::Status {
        // Registers the real definitions with a dummy handler. The tools are only listed in this
        // test, never called, so the "ok" result is not seen by anyone.
        for (const llm::Tool& t : velmoratools::AllVelmoraToolDefs()) {
          VM_RETURN_IF_ERROR(reg.Register(t, "other", [](const base::Context&, std::string_view) {
            return base::Result<mcp::ToolResult>(mcp::NewTextResult("ok"));
          }));
        }
        return base::Ok();
      },
      .attachments = NewAttachmentArtifactHandler(store, dir.File("attachments"))});
  f.provider->script = {Token("ok"), Lifecycle("completed")};
  auto turn = f.Start();
  f.ReplyHi(turn);
  ASSERT_EQ(turn->Status(), "completed");

  ASSERT_EQ(f.provider->dispatched.size(), 1u);
  const auto& msgs = *f.provider->dispatched[0].messages;
  ASSERT_FALSE(msgs.empty());
  ASSERT_EQ(msgs.front().role, "system");
  const std::string& prompt = msgs.front().content;
  std::vector<std::string> listed;
  // Takes the name out of lines such as "- read_file: ...". There the colon is at index 11, so 11
  // - 2 = 9 characters are taken from index 2, which gives "read_file".
  for (std::string_view line : base::SplitLines(prompt)) {
    if (line.starts_with("- ")) listed.emplace_back(line.substr(2, line.find(':') - 2));
  }
  // The prompt names nine tools in a fixed order, while the debug record below has fifteen in
  // alphabetical order. The six that appear only in the record deal with thread tags, projects and
  // reading other threads.
  EXPECT_THAT(listed, ElementsAre("set_thread_title", "velmora_AskUserQuestion", "read_attachment",
                                  "read_file", "list_files", "search_files", "edit_file",
                                  "write_file", "execute_command"))
      << prompt;
  EXPECT_THAT(prompt, HasSubstr("Workspace name: Acme\nProject: api"));

  std::ifstream in(dir.File("llm-debug.jsonl"));
  std::string line;
  // The log holds one JSON record per line, and the first line is the request of this turn.
  ASSERT_TRUE(std::getline(in, line));
  Json record = Json::parse(line);
  EXPECT_EQ(record["type"], "direct_llm_request");
  EXPECT_EQ(record["workspace_path"], worktree);
  std::vector<std::string> tools = record["tools"];
  EXPECT_THAT(tools,
              ElementsAre("add_thread_tag", "edit_file", "execute_command", "list_files",
                          "list_projects", "list_threads", "list_workspace_tags", "read_attachment",
                          "read_file", "read_thread", "remove_thread_tag", "search_files",
                          "set_thread_title", "velmora_AskUserQuestion", "write_file"));
}

// Text that only starts with "$" is a prompt, not a skill: it reaches the
// model unchanged.
TEST(HandleLLMReply, TextThatIsNoSkillCallReachesTheModel) {
  for (const std::string prompt : {"$PATH/bin is missing, why?", "$../secrets", "$", "$ 5 off"}) {
    Fixture f;
    f.provider->script = {Token("ok"), Lifecycle("completed")};
    auto turn = f.Start();
    // The user message is changed along with the prompt, so the turn is consistent whichever of
    // the two the handler reads.
    Message user = f.user;
    user.content = prompt;
    f.handler->handleLLMReply({.turn = turn,
                               .chat = f.chat,
                               .model = "gpt-4o",
                               .provider_name = "openai",
                               .prompt = prompt,
                               .user_message = user});
    EXPECT_TRUE(f.EventData(*turn, "error").empty()) << prompt;
    // Had the text been taken for a skill call, the turn would have failed before dispatch with
    // nothing recorded here.
    ASSERT_EQ(f.provider->dispatched.size(), 1u) << prompt;
    EXPECT_EQ(f.provider->dispatched[0].messages->back().content, prompt);
  }
}

// A wall clock that steps an hour between the start and the end of a turn
// (as an NTP correction can) does not show in the turn's stored duration.
TEST(HandleLLMReply, TheTurnDurationIsMeasuredOnTheMonotonicClock) {
  Fixture f;
  auto calls = std::make_shared<std::atomic<int>>(0);
  f.handler = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
      .store = std::make_shared<MemoryStore>(),
      .messages = &f.messages,
      .turn_manager = {.now =
                           [calls] {
                             // Only the first reading is without the extra hour, so the turn's
                             // start and its end lie an hour apart on this clock.
                             const int n = (*calls)++;
                             return base::TimePoint(std::chrono::seconds(1'700'000'000)) +
                                    (n == 0 ? 0h : 1h);
                           }},
      .prompt_loader = fixedPromptLoader(),
      .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>(""),
      .exec_provider = f.provider,
      .turn_delivery = f.provider,
      .mcp_token_secret = kTokenSecret,
  });
  f.provider->script = {Token("ok"), Lifecycle("completed")};
  auto turn = f.Start();
  f.ReplyHi(turn);
  ASSERT_EQ(turn->Status(), "completed");
  ASSERT_EQ(f.messages.durations.size(), 1u);
  EXPECT_GE(f.messages.durations[0], 0);
  // Measured on the wall clock the turn would last about 3,600,000 ms. The limit of 60,000 is far
  // below that and still leaves a slow machine plenty of time.
  EXPECT_LT(f.messages.durations[0], 60'000) << "the wall clock's step was counted";
}

TEST(HandleLLMReply, FailuresBeforeDispatchCarryTheirCodes) {
  struct Case {
    std::string prompt;
    std::vector<rp::LLMAttachment> images;
    std::string provider;
    std::string model;
    std::string code;
  };
  // The blanks and capitals in the MIME type are deliberate: the type must be recognised as an
  // image after trimming and without regard to case. The hex escape ends by itself before the P,
  // which is not a hex digit.
  rp::LLMAttachment image{.name = "a.png", .mime_type = " IMAGE/PNG ", .data = "\x89PNG"};
  // glm-4.7 is listed as taking no images.
  for (const Case& c : {Case{"$missing-skill do it", {}, "openai", "gpt-4o", "SKILL_NOT_FOUND"},
                        Case{"look", {image}, "zai", "glm-4.7", "LLM_MODEL_INPUT_UNSUPPORTED"}}) {
    Fixture f;
    auto turn = f.Start();
    Message user = f.user;
    user.content = c.prompt;
    f.handler->handleLLMReply({.turn = turn,
                               .chat = f.chat,
                               .model = c.model,
                               .provider_name = c.provider,
                               .prompt = c.prompt,
                               .user_message = user,
                               .model_attachments = c.images});
    auto errors = f.EventData(*turn, "error");
    ASSERT_EQ(errors.size(), 1u) << c.code << " " << errors.back();
    EXPECT_EQ(Json::parse(errors[0])["code"], c.code);
    // Both failures are found while the turn is being prepared, so the runner never hears of it.
    EXPECT_TRUE(f.provider->dispatched.empty());
    EXPECT_EQ(turn->Status(), "error");
  }
}

TEST(ReplyHandler, WithoutAnAuthorizerEveryChatCheckFailsClosed) {
  Fixture f;
  // The base options set no authorizer. The check must then refuse with its own error rather than
  // let the chat through.
  auto st = f.handler->authorizeChat(base::Context::Background(), "chat_1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrWorkspaceAuthorizationUnavailable));
}

TEST(ReplyHandler, TurnEventsReachTheWorkspaceHubOnlyWithAWorkspace) {
  Fixture f;
  std::vector<std::string> bridged;
  // This handler has neither a runner nor a message store; events are published straight through
  // the turn manager. The callback records the type of every event that is handed on.
  f.handler = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
      .store = std::make_shared<MemoryStore>(),
      .mcp_tool_results = [&](const std::string&, int64_t, const std::string& type,
                              const std::string&) { bridged.push_back(type); },
      .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>(""),
  });
  // hub_sub still belongs to the fixture's first handler, so the new hub needs a subscription of
  // its own.
  auto sub = *f.handler->workspaceEvents()->AttachLatest("ws1");
  auto with = f.handler->turns()->StartTurn("c1", "ws1", "llm", "openai");
  auto without = f.handler->turns()->StartTurn("c2", "", "llm", "openai");
  ASSERT_TRUE(with && without);
  // The turn without a workspace publishes first. If its event were handed on as well, the list
  // checked at the end would hold two tokens and not one.
  ASSERT_TRUE(f.handler->turns()->PublishEventRaw((*without)->id, "token", R"({"text":"x"})"));
  ASSERT_TRUE(f.handler->turns()->PublishEventRaw((*with)->id, "token", R"({"text":"y"})"));
  auto ev = NextOf(*sub, "token");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->chat_id, "c1");
  EXPECT_THAT(bridged, ElementsAre("token"));
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

TEST(ImageInput, AttachmentsAndModelsDecideTogether) {
  EXPECT_TRUE(llmAttachmentIsImage("x", " IMAGE/PNG ", "data"));
  EXPECT_FALSE(llmAttachmentIsImage("a.png", "image/png", ""));       // no data
  EXPECT_FALSE(llmAttachmentIsImage("a.png", "text/plain", "data"));  // the name is not used

  struct Case {
    std::string provider, model;
    bool supports, known;
  };
  Fixture f;
  // "supports" and "known" are separate answers. An unlisted provider or an empty one gives false
  // for both, and validation then treats it as permitted; only a model that is known to take no
  // images is refused. The second case shows that blanks and capitals in the model name do not
  // matter.
  for (const Case& c :
       {Case{"zai", "glm-4.7", false, true}, Case{"zai", " GLM-4.5V ", true, true},
        Case{"", "glm-4.7", false, false}, Case{"my-local", "llama", false, false}}) {
    auto [supports, known] = f.handler->llmModelSupportsImageInput(c.provider, c.model);
    EXPECT_EQ(supports, c.supports) << c.provider << "/" << c.model;
    EXPECT_EQ(known, c.known) << c.provider << "/" << c.model;
  }
  std::vector<rp::LLMMessage> msgs = {
      {.role = "user", .content = "look", .attachments = {{"a.png", "image/png", "d"}}}};
  auto st = f.handler->validateLLMImageInputSupport("zai", "glm-4.7", msgs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Model \"glm-4.7\" on provider \"zai\" does not support image input, but this thread "
            "contains image attachments. Use a vision-capable model or continue from a thread "
            "without image attachments.");
  // Unknown models are given the benefit of the doubt.
  EXPECT_TRUE(f.handler->validateLLMImageInputSupport("my-local", "llama", msgs));
  // The same model passes when the message has no attachment: the refusal depends on the images in
  // the conversation, not on the model alone.
  EXPECT_TRUE(f.handler->validateLLMImageInputSupport("zai", "glm-4.7", {{.role = "user"}}));
}

TEST(ReplyHandler, InfoMessagesAreTrimmedAndBlankOnesAreNotStored) {
  Fixture f;
  auto blank = f.handler->persistInfoMessage(base::Context::Background(), "chat_1", "   ");
  // Two levels to tell apart: the call itself succeeds, and the result it holds is empty because
  // there was nothing to store.
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_TRUE(f.messages.calls.empty());
  auto info = f.handler->persistInfoMessage(base::Context::Background(), "chat_1", "  compacted ");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->role, "info");
  EXPECT_EQ((*info)->content, "compacted");
  // The trimmed text is stored twice, as the content and as a single text part, so a reader of
  // either form sees the same message.
  EXPECT_EQ(*(*info)->parts, R"([{"type":"text","content":"compacted"}])");
  EXPECT_FALSE((*info)->created_at.IsZero());
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

// Usage rows as the tracker stores them, failing the first `fail` inserts.
class FlakyUsageStore : public observability::UsageStore {
 public:
  // The number of coming inserts to fail, counted down as they happen. The attempts counter
  // includes them, so it can be larger than the number of rows.
  int fail = 0;
  std::vector<storage::UsageLog> rows;
  int attempts = 0;
  base::Status Insert(const base::Context&, const storage::UsageLog& row) override {
    ++attempts;
    if (fail > 0) {
      --fail;
      return base::Fail(base::Error::New("FOREIGN KEY constraint failed"));
    }
    rows.push_back(row);
    return base::Ok();
  }
  base::Result<std::optional<storage::ContextState>> LatestContextState(const base::Context&,
                                                                        std::string_view) override {
    return std::optional<storage::ContextState>();
  }
  base::Result<std::vector<storage::UsageLog>> TimelineByChat(const base::Context&,
                                                              std::string_view) override {
    return rows;
  }
  base::Result<storage::UsageSummary> UsageSummaryByChat(const base::Context&,
                                                         std::string_view) override {
    return storage::UsageSummary{};
  }
  base::Result<storage::UsageSummary> UsageSummaryBySession(const base::Context&,
                                                            std::string_view) override {
    return storage::UsageSummary{};
  }
  base::Result<storage::UsageSummary> UsageSummaryByWorkspace(const base::Context&,
                                                              std::string_view) override {
    return storage::UsageSummary{};
  }
};

TEST(ReplyHandler, TurnUsageIsRetriedOnceWithoutTheMessage) {
  struct Case {
    int fail;
    std::string message_id;
    int attempts;
    std::vector<std::string> stored_message_ids;
  };
  // Traced: with no failure the row keeps its message ID. With one failure the second attempt
  // stores the row without the ID. With two failures the usage is dropped after the second
  // attempt. With one failure and no message ID there is nothing to leave out, so no second
  // attempt is made.
  for (const Case& c : {Case{0, "msg_1", 1, {"msg_1"}}, Case{1, "msg_1", 2, {""}},
                        Case{2, "msg_1", 2, {}}, Case{1, "", 1, {}}}) {
    auto usage = std::make_shared<FlakyUsageStore>();
    usage->fail = c.fail;
    Fixture f;
    f.handler = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
        .store = std::make_shared<MemoryStore>(),
        .usage_tracker = std::make_shared<observability::UsageTracker>(usage),
        .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>(""),
    });
    f.handler->recordTurnUsage(base::Context::Background(), {.chat_id = "chat_1",
                                                             .message_id = c.message_id,
                                                             .provider_type = "llm",
                                                             .provider_name = "openai"});
    EXPECT_EQ(usage->attempts, c.attempts) << c.fail << " " << c.message_id;
    std::vector<std::string> ids;
    // A row without a message ID appears as an empty string, which keeps the expected lists
    // simple.
    for (const auto& r : usage->rows) ids.push_back(r.message_id.value_or(""));
    EXPECT_EQ(ids, c.stored_message_ids) << c.fail << " " << c.message_id;
  }
}

TEST(ReplyHandler, UsageEntriesAreCompletedFromTheProviderAndTheCaller) {
  // The blanks around the value are there to check that it is trimmed: the entry must say
  // "staging".
  base::testing::ScopedEnv env("VELMORA_ENV", "  staging ");
  Fixture f;
  auto identity =
      std::make_shared<RequestIdentity>(RequestIdentity{.account_id = "acct_1",
                                                        .user_id = "user_1",
                                                        .auth_mode = "test_only",
                                                        .server_installation_id = "inst_1"});
  base::Context ctx = WithRequestIdentity(base::Context::Background(), identity);
  struct Case {
    std::string type, provider, source;
  };
  // A provider from the built-in list gives "static" and an unlisted one a custom source, while an
  // agent turn gets no source at all, since its provider is not a model provider.
  for (const Case& c :
       {Case{"llm", "openai", "static"}, Case{"llm", "my-box", "local_custom_provider"},
        Case{"acp", "claude", ""}}) {
    auto e = f.handler->enrichTurnUsageEntry(
        ctx, {.provider_type = c.type, .provider_name = c.provider});
    EXPECT_EQ(e.catalog_source, c.source) << c.provider;
    EXPECT_EQ(e.selected_provider_id, c.provider);
    EXPECT_EQ(e.environment_kind, "staging");
    EXPECT_EQ(e.runtime_kind, "local");
    EXPECT_EQ(e.account_id, "acct_1");
    EXPECT_EQ(e.server_installation_id, "inst_1");
    EXPECT_EQ(e.auth_mode, "test_only");
  }
}

// A direct-model turn run for an agent run adds its usage to that run's
// totals once it completes; a turn without a run adds nothing, and a ledger
// that cannot take the usage is logged while the turn completes as ever.
TEST(ReplyHandler, ATurnOfAnAgentRunAddsItsUsageToTheRun) {
  struct Case {
    std::string name;
    std::string run_id;         // given with the turn
    bool break_ledger = false;  // the usage tables cannot be written
    int64_t input, output;      // the run's totals afterwards; -1: no totals
    bool warned;
  };
  for (const Case& c :
       {Case{"run", "run_1", false, 12, 5, false}, Case{"no run", "", false, -1, -1, false},
        Case{"ledger fails", "run_1", true, -1, -1, true}}) {
    SCOPED_TRACE(c.name);
    log::testing::ScopedCapture capture;
    base::testing::TempDir dir;
    auto opened = NewSQLiteStore(dir.path() + "/v.db");
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<SQLiteStore> store = std::move(*opened);
    storage::DatabaseService& db = store->Database();
    // Creates the account, workspace, chat, session and user that the run and the turn below refer
    // to.
    auto s = storage::testing::SeedRuntimeScope(*db.db(), "a");
    storage::testing::MustExec(
        *db.db(),
        "INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, "
        "agent_name, agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, "
        "model, status, started_by_user_id, started_at, last_activity_at) "
        "VALUES ('run_1', ?, ?, ?, ?, 'lead', 'execution', 'manual', 'llm', 'llm', 'openai', "
        "'gpt-4o', 'running', ?, '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {s.account_id, s.workspace_id, s.chat_id, s.chat_id, s.user_id});
    // Only the table of usage events goes away, so the turn and its message can still be stored
    // while adding the usage fails.
    if (c.break_ledger) storage::testing::MustExec(*db.db(), "DROP TABLE agent_run_usage_events");
    // The handler is given a plain pointer to this object. It is declared before the handler, so
    // it is destroyed after it.
    storage::SQLiteTurnEventStore events(db.db(), db.rdb());
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script = {Token("Hello"), Lifecycle("completed")};
    const StorePorts ports = SQLiteStorePorts(*store);
    auto handler = std::make_shared<ReplyHandler>(ReplyHandlerOptions{
        .store = store,
        .turn_events = &events,
        .runtime_turns = ports.runtime_turns,
        .runtime_pending_permissions = ports.runtime_pending_permissions,
        .runtime_events = ports.runtime_events,
        .runner_checkpoints = ports.runner_checkpoints,
        .runner_provider_events = ports.runner_provider_events,
        .prompt_loader = fixedPromptLoader(),
        .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>(""),
        .exec_provider = provider,
        .turn_delivery = provider,
        .mcp_token_secret = kTokenSecret,
        .agent_runs = ports.agent_runs,
    });
    ASSERT_NE(handler->agentRunUsageAggregator(), nullptr);

    auto turn = handler->turns()->StartTurn(s.chat_id, s.workspace_id, "llm", "openai");
    ASSERT_TRUE(turn) << turn.error().message();
    ASSERT_NE(handler->runtimeTurnState(), nullptr);
    // The turn was started directly on the turn manager, so its stored row, with the account and
    // chat it belongs to, is written here by hand. The ID must be the running turn's, as that is
    // what connects the events to the row.
    auto stored = handler->runtimeTurnState()->UpsertStarted(
        base::Context::Background(), {.id = (*turn)->id,
                                      .account_id = s.account_id,
                                      .workspace_id = s.workspace_id,
                                      .root_chat_id = s.chat_id,
                                      .chat_id = s.chat_id,
                                      .status = "running",
                                      .provider_type = "llm",
                                      .provider_name = "openai",
                                      .started_at = "2025-03-01T09:00:00Z",
                                      .updated_at = "2025-03-01T09:00:00Z"});
    ASSERT_TRUE(stored) << stored.error().message();
    Chat chat;
    chat.id = s.chat_id;
    chat.session_id = s.session_id;
    Message user;
    user.id = "msg_user";
    user.role = "user";
    user.content = "hi";
    handler->handleLLMReply({.turn = *turn,
                             .chat = chat,
                             .model = "gpt-4o",
                             .provider_name = "openai",
                             .prompt = "hi",
                             .user_message = user,
                             .agent_run_id = c.run_id});
    EXPECT_EQ((*turn)->Status(), "completed");
    // The answer is expected in all three cases, including the one where the usage could not be
    // added: accounting must not cost the user the message.
    auto messages = store->GetMessages(base::Context::Background(), s.chat_id);
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->at(0).content, "Hello");

    auto conn = db.rdb()->Acquire(base::Context::Background());
    ASSERT_TRUE(conn) << conn.error().message();
    auto totals = storage::agentRunUsageSummaryByRunID(base::Context::Background(), *conn, "run_1");
    // Without totals the lookup has to fail with the specific "not found" error, so that another
    // database error is not mistaken for an empty ledger.
    if (c.input < 0) {
      ASSERT_FALSE(totals);
      EXPECT_TRUE(base::Is(totals.error(), storage::ErrNotFound)) << totals.error().message();
    } else {
      ASSERT_TRUE(totals) << totals.error().message();
      EXPECT_EQ(totals->input_tokens, c.input);
      EXPECT_EQ(totals->output_tokens, c.output);
      EXPECT_EQ(totals->run_id, "run_1");
    }
    bool warned = false;
    for (const auto& r : capture.handler->Records()) {
      if (r.message != "agent run usage aggregation failed during runtime event projection") {
        // Other log records are skipped; the flag tells afterwards whether the aggregation failure
        // was logged at all, which only the broken ledger should cause.
        continue;
      }
      warned = true;
      const log::Value* run = log::testing::Attr(r, "run_id");
      ASSERT_NE(run, nullptr);
      EXPECT_EQ(run->string(), c.run_id);
    }
    EXPECT_EQ(warned, c.warned);
    (void)store->Close();
  }
  // A store that keeps no agent runs gives no aggregator.
  ReplyHandler memory({.store = std::make_shared<MemoryStore>(),
                       .llm_debug_logger = std::make_shared<DirectLLMDebugLogger>("")});
  EXPECT_EQ(memory.agentRunUsageAggregator(), nullptr);
  EXPECT_EQ(apiAgentRunUsageSummaryPort(nullptr, nullptr), nullptr);
}

// The worktree watch as the turn sees it.
class RecordingWatch : public RuntimeWatchInterest {
 public:
  // Holds and releases go into one list, so their order can be checked as well as their number.
  std::vector<std::string> calls;
  base::Status HoldRuntime(const base::Context&, const std::string& ws, const std::string& holder,
                           const std::string& session) override {
    calls.push_back("hold " + ws + " " + holder + " " + session);
    return base::Ok();
  }
  base::Status ReleaseRuntime(const base::Context&, const std::string& holder) override {
    calls.push_back("release " + holder);
    return base::Ok();
  }
};

TEST(ReplyHandler, WatchInterestIsHeldWhileTheTurnRunsAndReleasedAtPersistence) {
  Fixture f;
  auto watch = std::make_shared<RecordingWatch>();
  ReplyHandlerOptions o = f.Base();
  o.exec_provider = f.provider;
  o.turn_delivery = f.provider;
  o.session_watch = watch;
  f.Build(std::move(o));
  f.provider->script = {Token("ok"), Lifecycle("completed")};
  auto turn = f.Start();
  // The hold is taken here by the test before the reply runs. The release comes from the reply
  // itself, once the turn's results are stored.
  f.handler->holdRuntimeTurnInterest(base::Context::Background(), *turn, f.chat);
  f.ReplyHi(turn);
  ASSERT_FALSE(watch->calls.empty());
  // The turn's ID is the holder, so the release at the end gives up exactly the interest that was
  // taken for this turn.
  EXPECT_EQ(watch->calls.front(), "hold ws1 " + turn->id + " sess_1");
  EXPECT_EQ(watch->calls.back(), "release " + turn->id);

  // A chat without a session holds nothing; the release is still asked for.
  Chat no_session = f.chat;
  // Blanks alone count as no session. The release below names a turn that was never started, which
  // shows that it is passed on without a check for an earlier hold.
  no_session.session_id = "  ";
  watch->calls.clear();
  f.handler->holdRuntimeTurnInterest(base::Context::Background(), *turn, no_session);
  f.handler->markTurnPersistenceComplete("turn_gone");
  EXPECT_EQ(watch->calls, std::vector<std::string>{"release turn_gone"});
}

TEST(ReplyHandler, PendingAgentPermissionsAreDroppedOnlyAfterTheTurnEnded) {
  Fixture f;
  std::vector<std::string> dropped;
  ReplyHandlerOptions o = f.Base();
  o.pending_permissions = [&](const std::string& chat) -> int64_t {
    dropped.push_back(chat);
    return 2;
  };
  f.Build(std::move(o));
  auto turn = f.Start("acp");
  f.handler->cleanupPendingACPPermissions(f.chat.id, turn.get());  // still running
  EXPECT_TRUE(dropped.empty());
  // Ends the turn without a reply, so the cleanup can be called on the same turn before and after
  // its end.
  ASSERT_TRUE(f.handler->turns()->CompleteTurn(turn->id));
  f.handler->cleanupPendingACPPermissions(f.chat.id, turn.get());
  // An empty chat ID and a null turn are both ignored, so only the one call in between reaches the
  // callback.
  f.handler->cleanupPendingACPPermissions("", turn.get());
  f.handler->cleanupPendingACPPermissions(f.chat.id, nullptr);
  EXPECT_EQ(dropped, std::vector<std::string>{"chat_1"});
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

TEST(DispatchTurnViaRunner, SteeringRunsOnTheTurnTaskBetweenRunnerMessages) {
  Fixture f;
  f.provider->script = {Token("a"), Token("b"), Lifecycle("completed")};
  auto turn = f.Start("acp");
  TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
  StreamProcessor processor(writer);
  auto steering = std::make_shared<TurnSteering>(4);
  std::vector<std::thread::id> ran_on;
  // Both jobs are queued before the dispatch starts, so the loop finds them waiting next to the
  // runner's messages.
  steering->Post([&] { ran_on.push_back(std::this_thread::get_id()); });
  steering->Post([&] { ran_on.push_back(std::this_thread::get_id()); });
  auto done = f.handler->dispatchTurnViaRunner({.turn = turn,
                                                .chat = &f.chat,
                                                .provider_family = "acp",
                                                .provider_name = "claude",
                                                .processor = &processor,
                                                .steering = steering});
  ASSERT_TRUE(done);
  // Jobs on the turn's own thread can touch the processor without a lock. A job run on some other
  // thread would show a different ID here.
  EXPECT_EQ(ran_on,
            (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  EXPECT_EQ(processor.Accumulator().Content(), "ab");
}

// A job posted while the loop sleeps on a silent runner runs at once, on
// the turn's task: the post wakes the loop, nothing polls for it.
TEST(DispatchTurnViaRunner, ASteeringJobWakesTheLoopWhileTheRunnerIsSilent) {
  Fixture f;
  f.provider->script = {Token("a")};
  // The provider's queue stays open, so the loop can end only through the cancel below, which
  // makes the provider close it.
  f.provider->close_after_script = false;  // the runner then says nothing
  auto turn = f.Start("acp");
  TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
  StreamProcessor processor(writer);
  auto steering = std::make_shared<TurnSteering>(4);
  // Atomic because the posting thread polls it. The thread ID beside it is written before the flag
  // is set and read only after that thread has been joined.
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::jthread poster([&] {
    // Post only once the token was taken and the loop has nothing to do.
    ASSERT_TRUE(base::testing::Eventually([&] {
      // An empty queue means that the loop has taken the token, though it may still be working on
      // it.
      std::lock_guard l(f.provider->mu);
      return f.provider->queue != nullptr && f.provider->queue->Size() == 0;
    }));
    // Gives the loop time to go back to sleep. If it is slower than this, the job is simply found
    // on the next pass and the test passes without having exercised the wake-up.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(steering->Post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    }));
    // A missed wake-up leaves the job queued: give up after a while, so the
    // test fails instead of hanging.
    (void)base::testing::Eventually([&] { return ran.load(); }, 10s);
    (void)f.handler->turns()->CancelTurn(turn->id, "user");
  });
  (void)f.handler->dispatchTurnViaRunner({.turn = turn,
                                          .chat = &f.chat,
                                          .provider_family = "acp",
                                          .provider_name = "claude",
                                          .processor = &processor,
                                          .steering = steering});
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ReplyHandler, InfoMessageEventsCarryTheirTimeInMilliseconds) {
  Fixture f;
  auto turn = f.Start();
  TurnEventWriter writer = f.handler->newTurnEventWriter(*turn, "", "");
  auto info = f.handler->persistInfoMessage(base::Context::Background(), "chat_1", "compacted",
                                            base::TimePoint(std::chrono::milliseconds(1234567)));
  ASSERT_TRUE(info && *info);
  writeInfoMessage(&writer, "chat_1", &**info);
  writeInfoMessage(nullptr, "chat_1", &**info);  // nothing to write through
  auto data = f.EventData(*turn, "info_message");
  // The null writer must add nothing, so the two calls above leave a single event.
  ASSERT_EQ(data.size(), 1u);
  Json j = Json::parse(data[0]);
  EXPECT_EQ(j["id"], (*info)->id);
  EXPECT_EQ(j["chat_id"], "chat_1");
  EXPECT_EQ(j["content"], "compacted");
  // The time given to persistInfoMessage comes out unchanged, as a plain number of milliseconds
  // since the epoch.
  EXPECT_EQ(j["created_at"], 1234567);
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

TEST(TurnContext, CarriesTheIdentityOnlyAndOutlivesTheRequest) {
  static const base::ContextKey<std::string> kOther("other");
  auto identity = std::make_shared<RequestIdentity>(
      RequestIdentity{.account_id = "acct_1", .user_id = "user_1", .auth_mode = "test_only"});
  // The request gets a deadline as well as a cancel, so the test can show that the turn's context
  // takes over neither.
  auto [req, cancel] = base::Context::WithTimeout(base::Context::Background(), 1h);
  base::Context request = WithRequestIdentity(req, identity).WithValue(kOther, std::string("x"));
  base::Context turn = turnContextFromRequest(request);
  cancel();  // the client went away
  EXPECT_TRUE(request.Done());
  EXPECT_FALSE(turn.Done());
  EXPECT_FALSE(turn.Deadline());
  ASSERT_NE(RequestIdentityFromContext(turn), nullptr);
  EXPECT_EQ(RequestIdentityFromContext(turn)->account_id, "acct_1");
  // Other request values are left behind on purpose: only the identity is carried over to the
  // turn.
  EXPECT_EQ(turn.Value(kOther), nullptr);
  // A request without an identity gives a turn without one, not an empty identity that might be
  // taken for a real account.
  EXPECT_EQ(RequestIdentityFromContext(turnContextFromRequest(base::Context::Background())),
            nullptr);
}

}  // namespace
}  // namespace velmora::api
