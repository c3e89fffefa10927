/*
 * Runs the publisher against a real SQLite store and workspace event hub, and checks both what it
 * stores and what it sends. Most tests build numbered snapshots with Snap, publish them, then
 * compare RunnerSnapshot and the events read back from the hub. The cases cover sequence ordering,
 * including stops and threads, the keeping of picks, the exact payload text, workspace lookup,
 * runner disconnects and the independence of returned copies. Reset gives a test an empty
 * publisher and hub while the database stays the same.
 */
#include "api/agents/acp_session_state_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/store/sqlite/sqlite_store.h"
#include "base/json.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using json = nlohmann::json;

// tdb_ is declared before store_, so it is destroyed after it and the database outlives the
// fixture's own handle to the store.
class ACPSessionStatePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    // Gives the store a known chat and workspace, needed by the tests that look up a workspace or
    // keep picks; the others use made-up ids such as "chat_1" and "ws_x".
    scope_ = storage::testing::SeedRuntimeScope(*store_->Database().db(), "a");
    Reset();
  }
  // A fresh publisher and hub over the same store.
  void Reset() {
    hub_ = NewWorkspaceEventHub();
    // Built without a picks store, so picks are ignored unless a test replaces pub_ with a
    // publisher that has one.
    pub_ = std::make_shared<ACPSessionStatePublisher>(store_, hub_);
  }
  void TearDown() override {
    // The pointer is null when opening the database failed, because the assertion leaves SetUp
    // early and TearDown still runs.
    if (store_) (void)store_->Close();
  }
  // Every "acp_session_state" event of the workspace so far, payload parsed.
  std::vector<json> Events(const std::string& workspace_id = "ws_x") {
    // Reads the replay list of a subscription attached at position 0 under the hub's current
    // epoch, so events published before the call are seen without a listener running.
    auto sub = hub_->Attach(workspace_id, 0, hub_->StreamEpoch());
    EXPECT_TRUE(sub);
    std::vector<json> out;
    if (!sub) return out;
    for (const auto& e : (*sub)->replay) {
      if (e->type == kACPSessionStateEvent) out.push_back(base::ParseJSON(e->data).value());
    }
    (*sub)->Detach();
    return out;
  }
  // A runner's snapshot: seq > 0 is the runner's number, 0 one the server made.
  static rp::ACPSessionStateSnapshot Snap(int64_t seq, std::string chat = "chat_1",
                                          std::string runner = "local") {
    rp::ACPSessionStateSnapshot s{.runner_id = runner,
                                  .chat_id = chat,
                                  .workspace_id = "ws_x",
                                  .seq = seq,
                                  .active = seq > 0};
    // The payload has no sequence number, so it is hidden in the mode id: seq 3 becomes "m3", and
    // a test can tell from an event which snapshot caused it.
    s.modes = rp::ACPSessionModes{.current_mode_id = "m" + std::to_string(seq)};
    return s;
  }
  // Returns -1 when nothing is stored, which keeps that case apart from a stored server-made
  // snapshot with seq 0.
  int64_t StoredSeq(const std::string& chat = "chat_1") {
    auto s = pub_->RunnerSnapshot(chat);
    return s ? s->seq : -1;
  }

  storage::testing::TempDatabase tdb_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  std::shared_ptr<ACPSessionStatePublisher> pub_;
};

TEST_F(ACPSessionStatePublisherTest, StaleSnapshotsAreDroppedAndAStopIsNotUndone) {
  struct Case {
    std::vector<int64_t> arrivals;
    std::vector<int64_t> published;
    int64_t stored;
  };
  // Each row lists the arrivals, the events expected from them and the seq stored at the end. For
  // {3, 2, 0, 3}: 3 is accepted and sets the mark, 2 is below it and dropped, 0 is accepted with
  // the mark still at 3, and the second 3 is refused because it is not above the mark behind a
  // stop.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 3},
      {{3, 1, 2}, {3}, 3},
      {{3, 3}, {3, 3}, 3},  // the same number again is the runner repeating itself
      {{0, 1}, {0, 1}, 1},
      // After the server's own stop, nothing the runner said before it returns.
      {{3, 2, 0, 3}, {3, 0}, 0},
      {{2, 0, 1}, {2, 0}, 0},
      {{2, 0, 3}, {2, 0, 3}, 3},
      {{2, 0, 0}, {2, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arrivals));
    // Without a fresh publisher the marks of the previous row would refuse this row's low numbers,
    // and its events would be counted here too.
    Reset();
    // Dropped snapshots also return Ok, so this holds for every arrival; the events and the stored
    // seq show which ones were accepted.
    for (int64_t seq : c.arrivals) ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, Snap(seq)));
    std::vector<int64_t> published;
    for (const json& e : Events()) {
      // Cuts off the "m" that Snap puts in front and reads the rest as the sequence number.
      published.push_back(std::stoll(e["modes"]["current_mode_id"].get<std::string>().substr(1)));
    }
    EXPECT_EQ(published, c.published);
    EXPECT_EQ(StoredSeq(), c.stored);
  }
}

// The picks a runner reports are kept with the chat from the snapshots the
// publisher accepts: a stale snapshot's are not, nor does a snapshot
// without picks (a runner that holds none, an older runner) erase them.
TEST_F(ACPSessionStatePublisherTest, TheChatsPicksAreKeptFromAcceptedSnapshots) {
  pub_ = std::make_shared<ACPSessionStatePublisher>(store_, hub_, store_.get());
  // Has to be the seeded chat, because picks are kept only for a chat the store can find.
  const std::string chat = scope_.chat_id;
  auto with = [&](int64_t seq, const std::string& mode) {
    rp::ACPSessionStateSnapshot s = Snap(seq, chat);
    s.workspace_id = scope_.workspace_id;
    // An empty mode means a snapshot with no picks at all, not picks with an empty mode.
    if (!mode.empty()) s.chat_picks = rp::ACPChatPicks{.provider = "coder", .mode_id = mode};
    return s;
  };
  auto kept = [&] {
    auto text = store_->GetChatACPPicks({}, chat);
    EXPECT_TRUE(text);
    auto picks = rp::ParseACPChatPicks(text ? *text : "");
    return picks ? picks->mode_id : std::string("<none>");
  };
  EXPECT_EQ(kept(), "<none>");
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, with(2, "plan")));
  EXPECT_EQ(kept(), "plan");
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, with(1, "default")));  // stale
  EXPECT_EQ(kept(), "plan");
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, with(3, "")));
  EXPECT_EQ(kept(), "plan");
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, with(4, "default")));
  EXPECT_EQ(kept(), "default");
  // A publisher of a restarted server starts from what the chat keeps.
  pub_ = std::make_shared<ACPSessionStatePublisher>(store_, hub_, store_.get());
  // Seq 1 is accepted although 4 was published before, because the marks live in the publisher's
  // memory and this one starts with none. The stored "default" differs from "plan", so it is
  // overwritten.
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, with(1, "plan")));
  EXPECT_EQ(kept(), "plan");
  // A chat the store does not know keeps nothing and fails nothing.
  auto unknown = with(5, "plan");
  // The workspace id is still set, so the snapshot gets past the workspace check and reaches the
  // picks step, where the lookup of the chat fails and is ignored.
  unknown.chat_id = "chat_unknown";
  EXPECT_TRUE(pub_->PublishRunnerSnapshot({}, unknown));
}

TEST_F(ACPSessionStatePublisherTest, InEveryArrivalOrderTheStopHoldsUnlessNewerNewsCame) {
  // Runner snapshots 1..3 and the server's stop (seq 0) in all 24 orders: the
  // chat ends stopped exactly when the runner's last word (3) came before the
  // stop; otherwise it ends on 3. Events only ever move forward.
  std::vector<int64_t> order = {0, 1, 2, 3};
  // next_permutation stops after the last order in sorted sequence, so the list must start sorted
  // for the loop to visit all 24.
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    Reset();
    for (int64_t seq : order) ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, Snap(seq)));
    const bool three_before_stop =
        std::find(order.begin(), order.end(), 3) < std::find(order.begin(), order.end(), 0);
    // In 1, 3, 0, 2 the stop follows 3 and the late 2 is below the mark, so the chat ends on 0. In
    // 2, 0, 1, 3 the 1 is refused, but 3 is above the mark of 2 and replaces the stop.
    EXPECT_EQ(StoredSeq(), three_before_stop ? 0 : 3);
    int64_t last_runner = 0;
    for (const json& e : Events()) {
      int64_t seq = std::stoll(e["modes"]["current_mode_id"].get<std::string>().substr(1));
      if (seq == 0) continue;
      // Strictly greater is right here because each runner number arrives once per order; a
      // repeated number could legitimately be published twice.
      EXPECT_GT(seq, last_runner);
      last_runner = seq;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Four threads split 1 to 200 between them, the first taking 1, 5, 9 and the last 4, 8, up to 200.
// Whatever the interleaving, nothing can replace 200 once it is stored. Only the stored snapshot
// is checked, not the order of the events.
TEST_F(ACPSessionStatePublisherTest, ConcurrentArrivalsKeepTheNewest) {
  constexpr int kN = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1 + t; i <= kN; i += 4) (void)pub_->PublishRunnerSnapshot({}, Snap(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(StoredSeq(), kN);
}

TEST_F(ACPSessionStatePublisherTest, PayloadSections) {
  // Active defaults to false here, and the optional sections stay unset, which makes this the base
  // for the other snapshots.
  rp::ACPSessionStateSnapshot bare{.chat_id = "chat_1", .workspace_id = "ws_x", .seq = 1};
  rp::ACPSessionStateSnapshot full = bare;
  full.active = true;
  full.process = rp::ACPSessionProcessStatus{
      .process_id = "p1", .session_id = "s1", .provider_name = "claude", .state = "ready"};
  full.agent_info = rp::ACPAgentInfo{.name = "A", .version = "1"};
  full.steering = rp::ACPSteeringCapability{.available = false, .reason = "no_active_turn"};
  full.modes = rp::ACPSessionModes{
      .current_mode_id = "code",
      .available_modes = std::vector<rp::ACPSessionMode>{{.id = "code", .name = "Code"}}};
  // The list of models is left out on purpose: the section is then supported with
  // "available_models" null, unlike the unsupported section, which has [].
  full.models = rp::ACPSessionModels{.current_model_id = "m"};
  // Present but empty, so the payload must say supported with an empty list.
  full.commands = std::vector<rp::ACPAvailableCommand>{};
  full.config_options = std::vector<rp::ACPConfigOption>{
      {.id = "effort", .name = "Effort", .type = "select", .current_value = "low"}};
  rp::ACPSessionStateSnapshot failed = bare;
  failed.runtime = rp::ACPSessionRuntimeFailure{
      .phase = "failed",
      .provider_name = "claude",
      .error = "ACP process disconnected unexpectedly",
      .recovery = rp::WireRecovery{.kind = "reconnect", .user_actionable = true}};
  // The last turn failed; the next message starts the agent afresh.
  rp::ACPSessionStateSnapshot last_turn_failed = bare;
  last_turn_failed.runtime = rp::ACPSessionRuntimeFailure{
      .phase = "idle",
      .provider_name = "claude",
      .error = "Internal error: API Error: 400",
      .recovery = rp::WireRecovery{.kind = "none", .user_actionable = false}};
  struct Case {
    const char* name;
    rp::ACPSessionStateSnapshot snap;
    const char* want;
  };
  const Case cases[] = {
      {"an idle chat whose last turn failed", last_turn_failed,
       R"({"active":false,"runtime":{"phase":"idle","provider_name":"claude",)"
       R"("error":"Internal error: API Error: 400",)"
       R"("recovery":{"kind":"none","user_actionable":false}},"process":null,"agent_info":null,)"
       R"("modes":{"supported":false,"current_mode_id":null,"available_modes":[]},)"
       R"("models":{"supported":false,"current_model_id":null,"available_models":[]},)"
       R"("commands":{"supported":false,"commands":[]},)"
       R"("config_options":{"supported":false,"config_options":[]}})"},
      {"a kept failure", failed,
       R"({"active":false,"runtime":{"phase":"failed","provider_name":"claude",)"
       R"("error":"ACP process disconnected unexpectedly",)"
       R"("recovery":{"kind":"reconnect","user_actionable":true}},"process":null,"agent_info":null,)"
       R"("modes":{"supported":false,"current_mode_id":null,"available_modes":[]},)"
       R"("models":{"supported":false,"current_model_id":null,"available_models":[]},)"
       R"("commands":{"supported":false,"commands":[]},)"
       R"("config_options":{"supported":false,"config_options":[]}})"},
      {"bare", bare,
       R"({"active":false,"runtime":{"phase":"idle"},"process":null,"agent_info":null,)"
       R"("modes":{"supported":false,"current_mode_id":null,"available_modes":[]},)"
       R"("models":{"supported":false,"current_model_id":null,"available_models":[]},)"
       R"("commands":{"supported":false,"commands":[]},)"
       R"("config_options":{"supported":false,"config_options":[]}})"},
      {"full", full,
       R"({"active":true,"runtime":{"phase":"ready","provider_name":"claude"},)"
       R"("process":{"process_id":"p1","provider_name":"claude","session_id":"s1","state":"ready"},)"
       R"("agent_info":{"name":"A","version":"1"},)"
       R"("modes":{"supported":true,"current_mode_id":"code","available_modes":[{"id":"code","name":"Code"}]},)"
       R"("models":{"supported":true,"current_model_id":"m","available_models":null},)"
       R"("commands":{"supported":true,"commands":[]},)"
       R"("config_options":{"supported":true,"config_options":[{"id":"effort","name":"Effort",)"
       R"("type":"select","current_value":"low"}]},)"
       R"("steering":{"available":false,"reason":"no_active_turn"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the serialized text, so a changed key order fails as well as a changed value. The
    // builder is called directly, without the cloning that publishing adds.
    EXPECT_EQ(buildRunnerSessionStatePayload(c.snap).dump(), c.want);
  }
}

TEST_F(ACPSessionStatePublisherTest, WorkspaceIsResolvedFromTheChatOrTheSnapshotIgnored) {
  // Carries no workspace id, so the publisher has to find it through the seeded chat.
  rp::ACPSessionStateSnapshot s{.chat_id = scope_.chat_id, .seq = 1};
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, s));
  EXPECT_EQ(Events(scope_.workspace_id).size(), 1u);
  ASSERT_TRUE(pub_->RunnerSnapshot(scope_.chat_id));
  // The stored copy holds the id that was looked up, not the empty one that was passed in.
  EXPECT_EQ(pub_->RunnerSnapshot(scope_.chat_id)->workspace_id, scope_.workspace_id);

  // No workspace can be found for this chat, so the call succeeds while storing and sending
  // nothing.
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, {.chat_id = "chat_unknown", .seq = 1}));
  EXPECT_FALSE(pub_->RunnerSnapshot("chat_unknown"));
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, {.workspace_id = "ws_x", .seq = 1}));  // no chat
  EXPECT_TRUE(Events().empty());
}

TEST_F(ACPSessionStatePublisherTest, ADisconnectClearsOnlyItsRunnersChats) {
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, Snap(5, "chat_1", "r1")));
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, Snap(4, "chat_2", "r2")));
  // An entry with an empty runner id must survive the clearing of another runner.
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, Snap(2, "chat_3", "")));
  ASSERT_TRUE(pub_->ClearRunnerSnapshots({}, "r1"));
  EXPECT_FALSE(pub_->RunnerSnapshot("chat_1"));
  EXPECT_EQ(StoredSeq("chat_2"), 4);
  EXPECT_EQ(StoredSeq("chat_3"), 2);
  auto events = Events();
  // Three publications plus one inactive event for chat_1, the only chat that belonged to r1.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back()["active"], false);
  EXPECT_EQ(events.back()["runtime"], json({{"phase", "idle"}}));
  EXPECT_EQ(events.back()["process"], nullptr);
  // The inactive snapshot is built from ids alone, so the key is missing rather than null.
  EXPECT_FALSE(events.back().contains("steering"));
  // The runner came back and counts from 1 again: nothing of the old
  // connection's numbers holds it back.
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, Snap(1, "chat_1", "r1")));
  EXPECT_EQ(StoredSeq("chat_1"), 1);
}

TEST_F(ACPSessionStatePublisherTest, ReadsAreCopies) {
  rp::ACPSessionStateSnapshot s = Snap(1);
  s.commands = std::vector<rp::ACPAvailableCommand>{{.name = "init"}};
  ASSERT_TRUE(pub_->PublishRunnerSnapshot({}, s));
  auto first = pub_->RunnerSnapshot("chat_1");
  ASSERT_TRUE(first);
  // Changes both a list and a nested field of the returned copy; if either were shared with the
  // publisher's entry, the second read would show it.
  first->commands->clear();
  first->modes->current_mode_id = "changed";
  auto again = pub_->RunnerSnapshot("chat_1");
  EXPECT_EQ(again->commands->size(), 1u);
  EXPECT_EQ(again->modes->current_mode_id, "m1");
}

}  // namespace
}  // namespace velmora::api
