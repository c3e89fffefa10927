// The runner's session callbacks over real SQLite runtime turns and chats:
// what a provider event stores and refuses, the checkpoint a finished turn
// may still send, and the history without the current turn.
#include "api/gateway/runner_session_callbacks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/gateway/gateway_store_testing.h"

namespace velmora::api {
namespace {

using namespace gateway_testing;
using Json = nlohmann::json;
namespace rp = runnerproto;

// Requests go in as JSON through the handler, not straight to a service, so a refusal made before
// a service runs is covered by the same calls.
class RunnerSessionCallbacksTest : public ::testing::Test {
 protected:
  // Two turns in separate chats, one running and one completed, so a test can check that what is
  // written for one does not reach the other.
  void SetUp() override {
    running = f.AddTurn("turn_run", f.scope.chat_id, "running");
    done = f.AddTurn("turn_done", f.AddChat("chat_done"), "completed");
    // Both turns are bound and neither is marked ended, so a refusal in these tests comes from the
    // turn's status or from the payload, not from a missing binding.
    auto dispatched = std::make_shared<RunnerDispatchedTurns>();
    dispatched->Add("turn_run");
    dispatched->Add("turn_done");
    ctx = f.ctx().WithValue(kRunnerDispatchedTurnsKey, dispatched);
    auto o = SessionCallbackOptions();
    handler = NewRunnerCallbackHandler(
        f.Ports(),
        RunnerCallbackServices{.provider_event = NewRunnerProviderEventCallbackService(o),
                               .checkpoint = NewRunnerSessionCheckpointCallbackService(o),
                               .history = NewRunnerSessionHistoryCallbackService(o)});
  }

  base::Result<Json> call(const std::string& method, const persistence::RuntimeTurn& turn,
                          Json extra) {
    Json p = {{"scope", rp::ToJSON(f.ScopeOf(turn))}, {"chat_id", turn.chat_id}};
    // Keys in `extra` overwrite those already set, so a test can replace the turn's own chat_id:
    // the "hijack" call sends turn_run's scope with chat_done's id.
    p.update(extra);
    return handler->HandleCallback(ctx, method, p);
  }

  // "type|provider_type|provider_name|metadata" of each stored event.
  std::vector<std::string> storedEvents(const std::string& chat) {
    // A fifth field, process_id, follows the four named above. A null one reads as empty text, so
    // a row without a process ends in a bare "|".
    auto st = f.store.db().Query(base::Context::Background(),
                                 "SELECT event_type, provider_type, provider_name, metadata, "
                                 "coalesce(process_id, '') FROM chat_provider_events "
                                 "WHERE chat_id = ? ORDER BY created_at, id",
                                 {chat});
    std::vector<std::string> out;
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      // A step error ends the loop just as the last row does; the rows read so far are returned
      // and the comparison in the test decides.
      if (!row || !*row) break;
      out.push_back(st->Text(0) + "|" + st->Text(1) + "|" + st->Text(2) + "|" + st->Text(3) + "|" +
                    st->Text(4));
    }
    return out;
  }

  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test goes on. The turn id is stored as given, spaces included.
  void addMessage(const std::string& chat, const std::string& id, const std::string& role,
                  const std::string& turn, const std::string& content) {
    Message m;
    m.id = id;
    m.role = role;
    m.turn_id = turn;
    m.content = content;
    m.created_at = Time(std::chrono::system_clock::now());
    auto st = f.store.store->AddMessage(f.ctx(), chat, m);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Declared first, so it is destroyed last, after the handler that was built on its ports.
  GatewayStoreFixture f;
  persistence::RuntimeTurn running, done;
  base::Context ctx;
  std::shared_ptr<RunnerCallbackHandler> handler;
};

TEST_F(RunnerSessionCallbacksTest, ProviderEventsStoreTheTurnsProviderAndRefuseAnother) {
  struct Case {
    const char* name;
    Json extra;
    std::string error;  // empty: accepted
  } cases[] = {
      {"blank provider values take the turn's",
       {{"event_type", "process_started"}, {"process_id", "p1"}, {"metadata", {{"a", "x"}}}},
       ""},
      {"blank metadata values are dropped",
       {{"event_type", "process_exited"}, {"provider_type", "acp"}, {"metadata", {{"a", "  "}}}},
       ""},
      {"a blank event type is accepted and not stored", {{"event_type", "   "}}, ""},
      {"another provider name is refused",
       {{"event_type", "x"}, {"provider_name", "claude"}},
       R"(runner callback: session/provider-event provider_name "claude" does not match turn )"
       R"("turn_run" provider_name "codex"; refusing)"},
      {"another provider type is refused",
       {{"event_type", "x"}, {"provider_type", "llm"}},
       R"(runner callback: session/provider-event provider_type "llm" does not match turn )"
       R"("turn_run" provider_type "acp"; refusing)"},
      {"a missing event type", Json::object(),
       "runner callback: session/provider-event requires event_type"},
  };
  // The cases share one chat and run in table order; the rows they leave behind are checked
  // together after the loop.
  for (const Case& c : cases) {
    auto r = call("session/provider-event", running, c.extra);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The reply is the same empty object whether the event was stored or, for a blank event
      // type, passed over.
      EXPECT_EQ(*r, Json::object()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // Six cases leave two rows. The first sent no provider fields and takes acp and codex from the
  // turn. The second sent a matching type, gets its name filled in, loses the blank value of "a"
  // and so keeps {}, and has no process id.
  EXPECT_EQ(storedEvents(f.scope.chat_id),
            (std::vector<std::string>{R"(process_started|acp|codex|{"a":"x"}|p1)",
                                      "process_exited|acp|codex|{}|"}));
  // A finished turn takes no provider event.
  auto late = call("session/provider-event", done, {{"event_type", "process_exited"}});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("is terminal"), std::string::npos);
  // The refusal has to come before the insert, so chat_done still holds no row.
  EXPECT_TRUE(storedEvents(done.chat_id).empty());
}

TEST_F(RunnerSessionCallbacksTest, ACheckpointAfterCompletionChangesOnlyTheAgentSession) {
  // The name, model and time are seeded with known values, so a checkpoint that cleared or
  // refreshed them would show below.
  ChatResumeCheckpoint before{.message_id = std::nullopt,
                              .provider_type = "acp",
                              .provider_name = "codex",
                              .provider_model = "m1",
                              .completed_at = Time(std::chrono::system_clock::now()),
                              .acp_session_id = "old"};
  ASSERT_TRUE(f.store.store->UpdateChatResumeCheckpoint(f.ctx(), done.chat_id, before));
  // The turn is completed, a state in which a provider event is refused, yet the checkpoint goes
  // through. The payload carries the session id alone.
  auto r = call("session/checkpoint", done, {{"acp_session_id", "sess-2"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json::object());
  auto meta = f.store.store->GetChatMeta(f.ctx(), done.chat_id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->last_completed_acp_session_id, "sess-2");
  EXPECT_EQ(meta->last_completed_provider_name, "codex");
  EXPECT_EQ(meta->last_completed_provider_model, "m1");
  ASSERT_TRUE(meta->last_completed_at);
  // Both times pass through the same formatter, so they are compared at the precision it prints.
  EXPECT_EQ(FormatTimeSeconds(*meta->last_completed_at), FormatTimeSeconds(before.completed_at));

  auto blank = call("session/checkpoint", done, Json::object());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "runner callback: session/checkpoint requires acp_session_id");
  // The payload's chat never chooses the chat written.
  auto other = call("session/checkpoint", running,
                    {{"chat_id", done.chat_id}, {"acp_session_id", "hijack"}});
  // The scope names turn_run and the chat_id names chat_done. The call fails, and the session
  // written earlier must still be there.
  ASSERT_FALSE(other);
  EXPECT_EQ(f.store.store->GetChatMeta(f.ctx(), done.chat_id)->last_completed_acp_session_id,
            "sess-2");
}

TEST_F(RunnerSessionCallbacksTest, HistoryLeavesOutEveryMessageOfTheCurrentTurn) {
  // The first turn of a chat: nothing earlier, so the empty object.
  addMessage(f.scope.chat_id, "msg_u1", "user", "turn_run", "first ask");
  // The only message stored so far belongs to turn_run itself, so nothing is left once the current
  // turn is taken out.
  auto first = call("session/history/get", running, Json::object());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, Json::object());

  // An earlier turn, then the current turn's retried messages, not adjacent.
  addMessage(f.scope.chat_id, "msg_u0", "user", "turn_old", "earlier ask");
  addMessage(f.scope.chat_id, "msg_a0", "assistant", "turn_old", "earlier answer");
  // The turn id is stored with spaces around it and must still count as turn_run. With msg_u1
  // stored first, the current turn's messages stand on both sides of the older pair, so cutting
  // only one end of the list would not pass.
  addMessage(f.scope.chat_id, "msg_u2", "user", " turn_run ", "retried ask");
  auto r = call("session/history/get", running, Json::object());
  ASSERT_TRUE(r) << r.error().message();
  // The whole reply is searched as text, so the checks do not depend on how the history is laid
  // out.
  std::string all = r->dump();
  EXPECT_NE(all.find("earlier ask"), std::string::npos) << all;
  EXPECT_NE(all.find("earlier answer"), std::string::npos) << all;
  EXPECT_EQ(all.find("first ask"), std::string::npos) << all;
  EXPECT_EQ(all.find("retried ask"), std::string::npos) << all;
}

TEST_F(RunnerSessionCallbacksTest, WithoutCurrentTurnMessagesCopiesOnlyWhenSomethingIsRemoved) {
  Chat chat;
  chat.messages.resize(3);
  chat.messages[0].turn_id = "t1";
  chat.messages[1].turn_id = "t2";
  chat.messages[2].turn_id = " t1";
  // A null chat gives a null result, not an empty chat.
  EXPECT_FALSE(withoutCurrentTurnMessages(nullptr, "t1"));
  // A blank id matches no turn, so all three messages stay; the same holds for an id that no
  // message carries.
  EXPECT_EQ(withoutCurrentTurnMessages(&chat, "  ")->messages.size(), 3u);
  EXPECT_EQ(withoutCurrentTurnMessages(&chat, "t9")->messages.size(), 3u);
  // Both sides are compared trimmed: "t1 " matches "t1" and " t1", which removes messages 0 and 2
  // and leaves only "t2".
  auto out = withoutCurrentTurnMessages(&chat, "t1 ");
  ASSERT_EQ(out->messages.size(), 1u);
  EXPECT_EQ(out->messages[0].turn_id, "t2");
  // The chat passed in keeps its three messages, so the removal was done on a copy.
  EXPECT_EQ(chat.messages.size(), 3u);
}

}  // namespace
}  // namespace velmora::api
