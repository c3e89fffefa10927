// The room a runner's callbacks take on its connection, with a runner on
// another stack (tests/fakes/fake_runner.py) over a real loopback server, a
// real SQLite store and the real callback services: permission requests
// that wait for a person never cost the runner a record, and a turn's end
// answers the requests it left waiting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/gateway/gateway_store_testing.h"
#include "api/gateway/gateway_testing.h"
#include "api/gateway/runner_permission_callback.h"
#include "api/gateway/runner_registry.h"
#include "base/testing.h"
#include "runnerproto/wire.h"

namespace velmora::api {
namespace {

using namespace gateway_testing;

enum class TurnEnd { kRunnersLifecycle, kConsumerLetsGo, kStillRunning };

// Fills the connection's bound with permission requests that wait for a
// person, ends the turn (or not), then sends one record callback: it is
// accepted and stored, and every waiting request is answered.
TEST(RunnerCallbackRoomTest, HeldPermissionRequestsNeverCostTheRunnerARecord) {
  // The fake runner's JSON, kept apart from the gateway's ordered one.
  using J = nlohmann::json;
  constexpr int kBound = 4;
  struct Case {
    const char* name;
    TurnEnd end;
    const char* method;
    J extra;
    // The answer each held request gets: "cancelled" when the turn's end
    // gave it, "selected" when the person did.
    const char* held_outcome;
  } cases[] = {
      {"the runner's closing lifecycle, then a checkpoint",
       TurnEnd::kRunnersLifecycle,
       "session/checkpoint",
       {{"acp_session_id", "sess-after"}},
       "cancelled"},
      {"the consumer lets the turn go, then a provider event",
       TurnEnd::kConsumerLetsGo,
       "session/provider-event",
       {{"event_type", "process_exited"}},
       "cancelled"},
      {"the turn still runs: a provider event beside the held requests",
       TurnEnd::kStillRunning,
       "session/provider-event",
       {{"event_type", "process_started"}},
       "selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayStoreFixture f;
    const persistence::RuntimeTurn turn = f.AddTurn("turn_1", f.scope.chat_id, "running");
    auto pending = std::make_shared<acp::PendingPermissionRegistry>();
    auto pipeline = std::make_shared<acp::PermissionRequestHandler>(
        acp::PermissionRequestHandlerOptions{.registry = pending});
    const RunnerSessionCallbackOptions o = SessionCallbackOptions();
    auto handler = NewRunnerCallbackHandler(
        f.Ports(),
        RunnerCallbackServices{.permission = NewRunnerPermissionCallbackService(
                                   {.gate = std::make_shared<permissiongate::Gate>(),
                                    .pipeline = pipeline,
                                    .store = nullptr}),
                               .provider_event = NewRunnerProviderEventCallbackService(o),
                               .checkpoint = NewRunnerSessionCheckpointCallbackService(o)});
    Gateway gw(RunnerRegistryOptions{.callbacks = handler, .callback_tasks = kBound});

    const J scope = J::parse(runnerproto::ToJSONText(f.ScopeOf(turn)));
    const J ask = {{"scope", scope},
                   {"chat_id", turn.chat_id},
                   {"tool_name", "edit"},
                   {"tool_title", "Edit a.txt"},
                   {"tool_call_id", "call_{i}"},
                   {"options", {{{"id", "o1"}, {"name", "Allow"}, {"kind", "allow_once"}}}}};
    J record = {{"scope", scope}, {"chat_id", turn.chat_id}};
    record.update(c.extra);
    std::string end_step;
    if (c.end == TurnEnd::kRunnersLifecycle) {
      end_step = R"(["notify","turn/lifecycle",{"turn_id":"turn_1","status":"completed"}],)";
    }
    FakeRunner runner(
        gw.port(), "local",
        AfterReady(R"(["send_many","permission/request",)" + ask.dump() + "," +
                   std::to_string(kBound) + R"(],["await_notification","turn/cancel"],)" +
                   end_step + R"(["request",")" + c.method + R"(",)" + record.dump() +
                   R"(],["await_outstanding"],["request","permission/request",)" + ask.dump() +
                   R"(],["close"])"));
    auto conn = gw.WaitReady("local");
    ASSERT_NE(conn, nullptr);
    auto queue = conn->Register("turn_1");
    TellReady(gw);
    // Every slot of the bound is taken by a request that waits for a person.
    ASSERT_TRUE(base::testing::Eventually([&] { return pending->Size() == kBound; }))
        << pending->Size();
    if (c.end == TurnEnd::kConsumerLetsGo) conn->Unregister("turn_1");
    ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));

    auto reply = runner.Next("reply");
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"], J::object());
    if (c.end == TurnEnd::kRunnersLifecycle) {
      // The closing lifecycle reached the turn's consumer before the record.
      std::vector<rp::Message> got = Drain(*queue);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<rp::TurnLifecycle>(got[0]));
      EXPECT_EQ(f.store.store->GetChatMeta(f.ctx(), turn.chat_id)->last_completed_acp_session_id,
                "sess-after");
    } else {
      auto meta = f.store.db().Query(
          base::Context::Background(),
          "SELECT count(*) FROM chat_provider_events WHERE chat_id = ? AND event_type = ?",
          {turn.chat_id, c.extra["event_type"].get<std::string>()});
      ASSERT_TRUE(meta);
      auto row = meta->Step();
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(meta->Int64(0), 1);
    }
    if (c.end == TurnEnd::kStillRunning) {
      // The person answers; until then the requests keep waiting.
      EXPECT_EQ(pending->Size(), static_cast<size_t>(kBound));
      for (const auto& req :
           pending->GetByWorkspace(f.ctx(), "w", [](const base::Context&, const std::string&) {
             return base::Result<std::string>("w");
           })) {
        EXPECT_TRUE(pending->Resolve(req->id, "o1"));
      }
    }
    auto held = runner.Next("outstanding");
    ASSERT_TRUE(held.is_object());
    EXPECT_EQ(held["results"], kBound) << held.dump();
    EXPECT_EQ(held["errors"], J::object()) << held.dump();
    EXPECT_EQ(held["outcomes"], (J{{c.held_outcome, kBound}})) << held.dump();
    EXPECT_EQ(conn->refused_callbacks(), 0u);
    // A running turn's next request may already be waiting: the runner
    // sends it as soon as it has reported the answers.
    if (c.end != TurnEnd::kStillRunning) {
      EXPECT_EQ(pending->Size(), 0u);
    }
    // Once the turn has ended a new request is answered at once and nobody
    // is asked.
    // While it runs, a new one waits for the person again.
    if (c.end == TurnEnd::kStillRunning) {
      ASSERT_TRUE(base::testing::Eventually([&] { return pending->Size() == 1u; }));
      for (const auto& req :
           pending->GetByWorkspace(f.ctx(), "w", [](const base::Context&, const std::string&) {
             return base::Result<std::string>("w");
           })) {
        EXPECT_TRUE(pending->Resolve(req->id, "o1"));
      }
    }
    auto late = runner.Next("reply");
    EXPECT_EQ(late["result"]["outcome"], c.held_outcome) << late.dump();
    conn.reset();
  }
}

}  // namespace
}  // namespace velmora::api
