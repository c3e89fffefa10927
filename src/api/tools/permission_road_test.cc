// The whole permission road over a real SQLite store and the real hub: an
// agent's request in the registry, its durable row, the waiting turn and the
// events; the developer's answer; the stream snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/events/sse_writer.h"
#include "api/tools/permission_fixture_testing.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using testing::PermissionFixture;

TEST(PermissionRoadTest, RequestWaitsDurablyAndALiveAnswerRemembers) {
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  f.live_turns.insert("turn_1");
  auto& agent = f.Ask("c1", "edit", "Edit a.txt");

  // The durable copy, the waiting turn and the announcement.
  auto row = f.pending->GetByID(f.f.ctx, agent.id);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->turn_id, "turn_1");
  EXPECT_EQ(row->account_id, "acct_a");
  EXPECT_EQ(row->provider_session_id, "sess_1");
  EXPECT_EQ(row->tool_call_id, std::optional<std::string>("call_1"));
  EXPECT_EQ(row->tool_kind, "edit");
  EXPECT_EQ(Json::parse(row->tool_input), Json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(Json::parse(row->options),
            Json::parse(R"([{"id":"o1","label":"Allow once","kind":"allow_once"},)"
                        R"({"id":"a1","label":"Always allow","kind":"allow_always"},)"
                        R"({"id":"r1","label":"Reject","kind":"reject_once"}])"));
  EXPECT_EQ(*base::ParseTimeText(row->expires_at) - *base::ParseTimeText(row->created_at),
            std::chrono::seconds(300));
  EXPECT_EQ(f.TurnStatus("turn_1"), "waiting_for_permission");
  // The durable announcement, then the question itself for the clients.
  const std::vector<std::string> asked = f.Events();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "permission_pending_added {\"permission_id\":\"" + agent.id +
                          "\",\"chat_id\":\"c1\",\"tool_kind\":\"edit\","
                          "\"tool_title\":\"Edit a.txt\"}");
  EXPECT_EQ(asked[1], "permission_request {\"permission_id\":\"" + agent.id +
                          "\",\"chat_id\":\"c1\",\"session_id\":\"sess_1\",\"tool_call_id\":"
                          "\"call_1\",\"tool_title\":\"Edit a.txt\",\"tool_kind\":\"edit\","
                          "\"options\":[{\"id\":\"o1\",\"label\":\"Allow once\",\"kind\":"
                          "\"allow_once\"},{\"id\":\"a1\",\"label\":\"Always allow\",\"kind\":"
                          "\"allow_always\"},{\"id\":\"r1\",\"label\":\"Reject\",\"kind\":"
                          "\"reject_once\"}],\"tool_input\":{\"path\":\"a.txt\"}}");

  // Answer, remembering: the agent gets the option, the turn runs again.
  auto w =
      f.Call("RespondToPermission", agent.id, R"({"selected_option_id":"o1","remember":"always"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Json::parse(w.body()),
            Json::parse(R"({"success":true,"message":"Permission response recorded"})"));
  agent.Join();
  ASSERT_TRUE(agent.outcome.has_value());
  EXPECT_EQ(*agent.outcome, (acp::PermissionOutcome{"selected", "o1"}));
  row = f.pending->GetByID(f.f.ctx, agent.id);
  EXPECT_EQ(row->status, "resolved");
  EXPECT_EQ(row->resolution_reason,
            std::optional<std::string>("pending_permission_registry_resolved"));
  // The stored row keeps the answer, though the registry settled it first.
  EXPECT_EQ(row->selected_option_id, std::optional<std::string>("o1"));
  EXPECT_EQ(f.TurnStatus("turn_1"), "running");
  EXPECT_THAT(f.Events(),
              ElementsAre("permission_pending_resolved {\"permission_id\":\"" + agent.id +
                              "\",\"chat_id\":\"c1\"}",
                          "permission_resolved {\"permission_id\":\"" + agent.id + "\"}"));
  EXPECT_THAT(f.turn_events,
              ElementsAre("turn_1 permission_resolved {\"permission_id\":\"" + agent.id + "\"}"));

  // The remembered grant: workspace-wide, global, allow, for the tool kind.
  auto grants = f.manager->ListByWorkspace(f.f.ctx, "ws_a");
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].tool_kind, "edit");
  EXPECT_EQ((*grants)[0].scope_type, "global");
  EXPECT_EQ((*grants)[0].decision, "allow");
  EXPECT_EQ((*grants)[0].created_by, std::optional<std::string>("user_remember"));
  // ... which the pipeline now uses without asking anyone (its cache was dropped).
  // The guard only keeps a regression from hanging the test.
  auto [guard, cancel] = base::Context::WithTimeout(f.f.ctx, std::chrono::seconds(30));
  auto again = f.pipeline->HandleRequest(
      guard, "c1",
      {.session_id = "s",
       .tool_call = acp::ToolCallInfo{.title = "Edit a.txt", .kind = "edit"},
       .options = testing::kAgentOptions});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->option_id, "o1");
}

TEST(PermissionRoadTest, TwoRequestsKeepTheTurnWaitingUntilBothAreAnswered) {
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  auto& first = f.Ask("c1", "edit", "one");
  auto& second = f.Ask("c1", "read", "two");
  EXPECT_EQ(f.TurnStatus("turn_1"), "waiting_for_permission");
  ASSERT_EQ(f.Call("RespondToPermission", first.id, R"({"selected_option_id":"r1"})").status(),
            200);
  first.Join();
  EXPECT_EQ(first.outcome->option_id, "r1");
  EXPECT_EQ(f.TurnStatus("turn_1"), "waiting_for_permission");
  ASSERT_EQ(f.Call("RespondToPermission", second.id, R"({"selected_option_id":"o1"})").status(),
            200);
  second.Join();
  EXPECT_EQ(f.TurnStatus("turn_1"), "running");
  // Without remembering nothing is stored.
  EXPECT_TRUE(f.manager->ListByWorkspace(f.f.ctx, "ws_a")->empty());
}

TEST(PermissionRoadTest, LiveAnswersThatStoreNothingOrAreRefused) {
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  // An option the request does not offer: refused, the request still waits.
  auto& agent = f.Ask("c1", "edit", "e");
  auto bad = f.Call("RespondToPermission", agent.id, R"({"selected_option_id":"zz"})");
  EXPECT_EQ(bad.status(), 404);
  EXPECT_EQ(Json::parse(bad.body())["error"], "invalid option ID: zz");
  EXPECT_NE(f.registry->Get(agent.id), nullptr);
  // Another account may not answer it.
  auto foreign = f.Call("RespondToPermission", agent.id, R"({"selected_option_id":"o1"})", "b");
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(foreign.body(), "forbidden\n");
  EXPECT_NE(f.registry->Get(agent.id), nullptr);
  // A reject remembered stores nothing.
  ASSERT_EQ(
      f.Call("RespondToPermission", agent.id, R"({"selected_option_id":"r1","remember":"always"})")
          .status(),
      200);
  agent.Join();

  // A plan exit answered "always" resolves "once" and stores nothing.
  auto& plan = f.Ask("c1", "switch_mode", "Exit plan mode",
                     {{"a1", "Always", "allow_always"}, {"r1", "No", "reject_once"}});
  ASSERT_EQ(
      f.Call("RespondToPermission", plan.id, R"({"selected_option_id":"a1","remember":"always"})")
          .status(),
      200);
  plan.Join();
  EXPECT_EQ(plan.outcome->option_id, "a1");  // normalised to a once option of the same id

  // A request without a tool call stores no grant, remembered or not.
  auto& bare = f.Ask("c1", "", "");
  ASSERT_EQ(
      f.Call("RespondToPermission", bare.id, R"({"selected_option_id":"a1","remember":"always"})")
          .status(),
      200);
  bare.Join();
  EXPECT_TRUE(f.manager->ListByWorkspace(f.f.ctx, "ws_a")->empty());

  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {"", R"({"selected_option_id":"o1"})", 400, "permission request id is required"},
      {"perm_x", "{", 400, "invalid request body"},
      {"perm_x", R"({"selected_option_id":7})", 400, "invalid request body"},
      {"perm_x", R"({})", 400, "selected_option_id is required"},
      {"perm_x", R"({"selected_option_id":"o1"})", 404, "permission request not found"},
  };
  for (const auto& c : cases) {
    auto w = f.Call("RespondToPermission", c.id, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.body;
  }
}

// An "always" answer the agent can no longer take (its wait ended between
// the lookup and the answer) is refused and remembers nothing.
TEST(PermissionRoadTest, ARefusedLiveAnswerStoresNoGrant) {
  PermissionFixture f;
  auto gone = std::make_shared<acp::PendingPermissionRequest>();
  gone->id = "perm_gone";
  gone->chat_id = "c1";
  gone->session_id = "sess_1";
  gone->options = testing::kAgentOptions;
  gone->tool_call = acp::ToolCallInfo{.tool_call_id = "call_9", .title = "Edit", .kind = "edit"};
  gone->response_chan->Close();
  f.registry->Register(gone);
  auto w = f.Call("RespondToPermission", "perm_gone",
                  R"({"selected_option_id":"a1","remember":"always"})");
  EXPECT_EQ(w.status(), 404) << w.body();
  EXPECT_EQ(Json::parse(w.body())["error"], "permission request channel closed");
  auto grants = f.manager->ListByWorkspace(f.f.ctx, "ws_a");
  ASSERT_TRUE(grants.has_value());
  EXPECT_TRUE(grants->empty());
}

// A durable row whose agent is gone (the server restarted): answered once.
TEST(PermissionRoadTest, DurableOnlyRowIsAnsweredOnceWithItsOwnOptions) {
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  f.live_turns.insert("turn_1");
  auto put = [&](const std::string& id) {
    ASSERT_TRUE(f.pending->UpsertPending(f.f.ctx, PermissionFixture::DurableRow(id)).has_value());
  };
  put("perm_old");
  put("perm_other");
  ASSERT_TRUE(f.WaitForPermission());

  auto foreign = f.Call("RespondToPermission", "perm_other", R"({"selected_option_id":"zz"})");
  EXPECT_EQ(foreign.status(), 404);
  EXPECT_EQ(Json::parse(foreign.body())["error"], "invalid option ID: zz");
  auto stranger = f.Call("RespondToPermission", "perm_old", R"({"selected_option_id":"o1"})", "b");
  EXPECT_EQ(stranger.status(), 403);

  auto once = f.Call("RespondToPermission", "perm_old", R"({"selected_option_id":"o1"})");
  ASSERT_EQ(once.status(), 200) << once.body();
  auto row = f.pending->GetByID(f.f.ctx, "perm_old");
  EXPECT_EQ(row->status, "resolved");
  EXPECT_EQ(row->selected_option_id, std::optional<std::string>("o1"));
  EXPECT_EQ(row->resolution_reason, std::optional<std::string>("permission_response"));
  // The other row of the turn still holds it.
  EXPECT_EQ(f.TurnStatus("turn_1"), "waiting_for_permission");
  EXPECT_EQ(f.turn_events.size(), 1u);

  auto twice = f.Call("RespondToPermission", "perm_old", R"({"selected_option_id":"o1"})");
  EXPECT_EQ(twice.status(), 409);
  EXPECT_EQ(Json::parse(twice.body())["error"], "permission request already resolved");
  EXPECT_EQ(f.turn_events.size(), 1u);  // nothing published for the refused answer

  ASSERT_EQ(f.Call("RespondToPermission", "perm_other", R"({"selected_option_id":"r1"})").status(),
            200);
  EXPECT_EQ(f.TurnStatus("turn_1"), "running");
  // No remembering on this road.
  EXPECT_TRUE(f.manager->ListByWorkspace(f.f.ctx, "ws_a")->empty());
}

TEST(PermissionRoadTest, RequestsWithoutATurnOrSessionStayLiveOnly) {
  PermissionFixture f;
  // No runtime turn: announced, no row, answerable.
  auto& no_turn = f.Ask("c2", "read", "r");
  EXPECT_FALSE(f.pending->GetByID(f.f.ctx, no_turn.id).has_value());
  EXPECT_THAT(f.Events(),
              ElementsAre(HasSubstr("permission_pending_added"), HasSubstr("permission_request")));
  // No session id, and none completed before: no row either.
  f.StartTurn("turn_1", "c1");
  auto& no_session = f.Ask("c1", "read", "r", testing::kAgentOptions, " ");
  EXPECT_FALSE(f.pending->GetByID(f.f.ctx, no_session.id).has_value());
  EXPECT_EQ(f.TurnStatus("turn_1"), "running");
  // Both are listed as pending and appear in the stream snapshot.
  auto list = f.Call("ListWorkspacePendingPermissions", "ws_a");
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(Json::parse(list.body()).size(), 2u);
  ASSERT_EQ(f.Call("RespondToPermission", no_turn.id, R"({"selected_option_id":"o1"})").status(),
            200);
  no_turn.Join();
  EXPECT_EQ(no_turn.outcome->option_id, "o1");
  // Cancelling a chat resolves its requests; the agent hears the cancellation.
  EXPECT_EQ(f.registry->DeleteByChat("c1"), 1u);
  no_session.Join();
  ASSERT_FALSE(no_session.outcome.has_value());
  EXPECT_EQ(no_session.outcome.error().message(), "permission request cancelled");
}

TEST(PermissionRoadTest, TimedOutRequestIsRejectedAndResolvedDurably) {
  PermissionFixture f(std::chrono::milliseconds(30));
  f.StartTurn("turn_1", "c1");
  auto& agent = f.Ask("c1", "execute", "rm -rf /");
  agent.Join();
  ASSERT_TRUE(agent.outcome.has_value());
  EXPECT_EQ(*agent.outcome, (acp::PermissionOutcome{"selected", "r1"}));
  auto row = f.pending->GetByID(f.f.ctx, agent.id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "resolved");
  // Nobody answered: the refusal is the pipeline's, not a chosen option.
  EXPECT_EQ(row->selected_option_id, std::nullopt);
  EXPECT_EQ(f.TurnStatus("turn_1"), "running");
  EXPECT_EQ(f.registry->Get(agent.id), nullptr);
  auto late = f.Call("RespondToPermission", agent.id, R"({"selected_option_id":"o1"})");
  EXPECT_EQ(late.status(), 409);
}

// A turn that ends cancels its chat's waiting requests: nobody answered them,
// and the stored rows say so rather than claim a resolution.
TEST(PermissionRoadTest, ARequestCancelledWithItsTurnIsStoredCancelled) {
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  auto& agent = f.Ask("c1", "edit", "Edit a.txt");
  EXPECT_EQ(f.registry->DeleteByChat("c1"), 1u);
  agent.Join();
  ASSERT_FALSE(agent.outcome.has_value());
  EXPECT_EQ(agent.outcome.error().message(), "permission request cancelled");
  auto row = f.pending->GetByID(f.f.ctx, agent.id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "cancelled");
  EXPECT_EQ(row->selected_option_id, std::nullopt);
  EXPECT_EQ(f.TurnStatus("turn_1"), "running");
}

// Rival answers to one request at the same moment, for a request an agent
// waits on and for one left only as a durable row, each rival choosing its
// own option: the first answer is delivered and stored, every other one gets
// 409 and changes nothing, whatever order they arrive in.
TEST(PermissionRoadTest, RivalAnswersAtOnceLetTheFirstWinAndRefuseTheRest) {
  struct Case {
    const char* name;
    bool live;
    std::vector<std::string> options;  // one rival per entry
  };
  const Case cases[] = {
      {"live, same option", true, {"o1", "o1", "o1", "o1", "o1", "o1"}},
      {"live, each its own", true, {"o1", "r1", "a1", "r1", "o1", "a1"}},
      {"durable only, same option", false, {"o1", "o1", "o1", "o1", "o1", "o1"}},
      {"durable only, each its own", false, {"o1", "r1", "o1", "r1", "o1", "r1"}},
  };
  constexpr int kRounds = 6;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      PermissionFixture f;
      f.StartTurn("turn_1", "c1");
      f.live_turns.insert("turn_1");
      std::string id = "perm_rival";
      PermissionFixture::Agent* agent = nullptr;
      if (c.live) {
        agent = &f.Ask("c1", "edit", "Edit a.txt");
        id = agent->id;
      } else {
        ASSERT_TRUE(
            f.pending->UpsertPending(f.f.ctx, PermissionFixture::DurableRow(id)).has_value());
        ASSERT_TRUE(f.WaitForPermission());
      }

      std::atomic<bool> go{false};
      std::vector<int> status(c.options.size());
      std::vector<std::string> bodies(c.options.size());
      std::vector<std::thread> rivals;
      for (size_t i = 0; i < c.options.size(); ++i) {
        rivals.emplace_back([&, i] {
          while (!go.load()) std::this_thread::yield();
          auto w = f.Call("RespondToPermission", id,
                          R"({"selected_option_id":")" + c.options[i] + R"("})");
          status[i] = w.status();
          bodies[i] = w.body();
        });
      }
      go.store(true);
      for (auto& t : rivals) t.join();

      std::optional<size_t> winner;
      for (size_t i = 0; i < status.size(); ++i) {
        if (status[i] == 200) {
          EXPECT_FALSE(winner.has_value()) << "a second answer won: " << bodies[i];
          winner = i;
        } else {
          EXPECT_EQ(status[i], 409) << bodies[i];
          EXPECT_EQ(Json::parse(bodies[i])["error"], "permission request already resolved");
        }
      }
      ASSERT_TRUE(winner.has_value());
      const std::string& chosen = c.options[*winner];
      if (agent != nullptr) {
        agent->Join();
        ASSERT_TRUE(agent->outcome.has_value()) << agent->outcome.error().message();
        EXPECT_EQ(agent->outcome->option_id, chosen);
      }
      auto row = f.pending->GetByID(f.f.ctx, id);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->status, "resolved");
      // Whichever path settles the row (the registry's notifier for a live
      // answer), it keeps the winner's option.
      EXPECT_EQ(row->selected_option_id, std::optional<std::string>(chosen));
      EXPECT_EQ(f.TurnStatus("turn_1"), "running");
      std::lock_guard l(f.mu);
      EXPECT_EQ(f.turn_events.size(), 1u) << "one resolution published";
    }
  }
}

// Answers to two requests of one waiting turn at the same moment: each is
// its own request's first answer, so both are accepted and the turn runs
// again, whichever of them moves it.
TEST(PermissionRoadTest, AnswersToTwoRequestsOfOneTurnAtOnceAreBothAccepted) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PermissionFixture f;
    f.StartTurn("turn_1", "c1");
    f.live_turns.insert("turn_1");
    for (const char* id : {"perm_a", "perm_b"}) {
      ASSERT_TRUE(f.pending
                      ->UpsertPending(f.f.ctx, PermissionFixture::DurableRow(
                                                   id, R"([{"id":"o1","label":"Allow"}])"))
                      .has_value());
    }
    ASSERT_TRUE(f.WaitForPermission());
    std::atomic<bool> go{false};
    int status[2] = {0, 0};
    std::string body[2];
    std::thread a([&] {
      while (!go.load()) std::this_thread::yield();
      auto w = f.Call("RespondToPermission", "perm_a", R"({"selected_option_id":"o1"})");
      status[0] = w.status();
      body[0] = w.body();
    });
    std::thread b([&] {
      while (!go.load()) std::this_thread::yield();
      auto w = f.Call("RespondToPermission", "perm_b", R"({"selected_option_id":"o1"})");
      status[1] = w.status();
      body[1] = w.body();
    });
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(status[0], 200) << body[0];
    EXPECT_EQ(status[1], 200) << body[1];
    EXPECT_EQ(f.TurnStatus("turn_1"), "running");
  }
}

TEST(PermissionRoadTest, SnapshotShowsOpenQuestionsAtSequenceZero) {
  PermissionFixture f;
  f.StartTurn("turn_1", "c1");
  f.StartTurn("turn_2", "c2");
  auto& live = f.Ask("c1", "edit", "live but old");
  auto& fresh = f.Ask("c2", "read", "fresh");
  auto& gone = f.Ask("c2", "read", "expired and unregistered");
  auto& odd = f.Ask("c2", "read", "odd expiry");
  // Age the rows: `live` still waits in the registry, `gone` does not.
  const std::string past = "2020-01-01T00:00:00Z";
  f.f.Exec("UPDATE runtime_pending_permissions SET expires_at = ? WHERE id IN (?, ?)",
           {past, live.id, gone.id});
  f.f.Exec("UPDATE runtime_pending_permissions SET expires_at = 'soon' WHERE id = ?", {odd.id});
  f.registry->SetChangeNotifier(nullptr);  // keep gone's row pending while it leaves
  ASSERT_TRUE(f.registry->Resolve(gone.id, "o1"));
  gone.Join();
  // A request the agent asks without a durable row (no turn of its chat).
  f.f.Exec("INSERT INTO chats (id, session_id, name, created_at) VALUES ('c3', 's_a', 'c', ?)",
           {PermissionFixture::kT});
  auto& live_only = f.Ask("c3", "fetch", "https://example.com");
  // Something on the hub already, which the stream replays after the snapshot.
  ASSERT_TRUE(f.hub->PublishEvent("ws_a", "workspace_updated", nlohmann::ordered_json::object()));

  PendingPermissionSnapshotSource source{
      .pending = f.pending, .registry = f.registry, .workspace_resolver = f.resolver};
  http::RecordingResponseWriter w;
  auto sse = NewSSEWriter(w);
  ASSERT_TRUE(sse.has_value());
  auto sub = f.hub->Attach("ws_a", 0, f.hub->StreamEpoch());
  ASSERT_TRUE(sub.has_value());
  writeWorkspacePendingPermissionSnapshot(testing::As("a"), *sse, "ws_a", (*sub)->stream_epoch,
                                          source);
  for (const auto& ev : (*sub)->replay) ASSERT_TRUE(sse->WriteWorkspaceEvent(*ev));

  // Frames in order: the open questions with id 0, then the replay.
  std::vector<std::pair<std::string, Json>> frames;
  std::string id_line;
  for (std::string_view line : base::SplitLines(w.body())) {
    if (line.starts_with("id: ")) id_line = std::string(line.substr(4));
    if (line.starts_with("data: ")) frames.emplace_back(id_line, Json::parse(line.substr(6)));
  }
  ASSERT_GT(frames.size(), 4u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < 4; ++i) {
    const auto& [frame_id, env] = frames[i];
    EXPECT_EQ(frame_id, "0");
    EXPECT_EQ(env["type"], "permission_pending_added");
    EXPECT_EQ(env["workspace_seq"], 0);
    EXPECT_EQ(env["stream_epoch"], f.hub->StreamEpoch());
    EXPECT_FALSE(env.contains("turn_id"));
    EXPECT_EQ(env["chat_id"], env["data"]["chat_id"]);
    ids.push_back(env["data"]["permission_id"]);
  }
  // Durable rows first (oldest first; these share one second), then the
  // request that has no row.
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              ::testing::UnorderedElementsAre(live.id, fresh.id, odd.id));
  EXPECT_EQ(ids[3], live_only.id);
  for (size_t i = 4; i < frames.size(); ++i) EXPECT_NE(frames[i].first, "0");
  EXPECT_EQ(frames.back().second["type"], "workspace_updated");

  // Another account's caller sees none of ws_a's rows; no identity, nothing.
  std::vector<WorkspaceStreamEvent> seen;
  auto sink = [&](const WorkspaceStreamEvent& ev) -> base::Status {
    seen.push_back(ev);
    return base::Ok();
  };
  source.registry = nullptr;
  writeWorkspacePendingPermissionSnapshot(testing::As("b"), sink, "ws_a", "e", source);
  writeWorkspacePendingPermissionSnapshot(base::Context::Background(), sink, "ws_a", "e", source);
  EXPECT_TRUE(seen.empty());
  // The first failed write ends the snapshot.
  int writes = 0;
  writeWorkspacePendingPermissionSnapshot(
      testing::As("a"),
      [&](const WorkspaceStreamEvent&) -> base::Status {
        ++writes;
        return base::Fail(base::Error::New("client gone"));
      },
      "ws_a", "e", source);
  EXPECT_EQ(writes, 1);
}

TEST(PendingPermissionExpiryTest, Edges) {
  const auto now = *base::ParseTimeText("2025-03-01T09:00:00Z");
  EXPECT_TRUE(pendingPermissionExpired("2025-03-01T09:00:00Z", now));  // not after now
  EXPECT_TRUE(pendingPermissionExpired(" 2025-03-01T08:59:59Z ", now));
  EXPECT_FALSE(pendingPermissionExpired("2025-03-01T09:00:01Z", now));
  EXPECT_FALSE(pendingPermissionExpired("tomorrow", now));
  EXPECT_FALSE(pendingPermissionExpired("", now));
}

}  // namespace
}  // namespace velmora::api
