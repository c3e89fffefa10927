// Test support for the turn event writer: a migrated SQLite file with two
// root chats in one workspace, a turn manager whose live events reach a
// workspace hub (as the server wires them), and helpers to start turns.
//
//   WriterFixture f;
//   auto turn = f.StartTurn("c1");
//   TurnEventWriter w = f.Writer(turn->id);
//
// Thread-safety: set up on one thread; the writers it makes may be used from
// many.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/runtime_event_projector.h"
#include "api/turns/events/turn_event_writer.h"
#include "persistence/turn_event_store.h"
#include "storage/runtime_fixture_testing.h"
#include "storage/runtime_turn_repository.h"
#include "storage/turns/turn_event_store.h"

namespace velmora::api::testing {

// The write side and the read side share one database: `rt` supplies the handles, `store` and
// `runtime_turns` write through them, and `Stored` reads back what arrived. Live events take the
// other route, from `turns` through its callback to `hub`. A test can therefore compare what was
// published with what was persisted. The fixture must outlive its writers, because they are given
// the plain address of `store`.
class WriterFixture {
 public:
  // Members initialize in declaration order, so `rt` already exists when `store` and the
  // repository ask it for handles. `turns` stays null until the body runs, because its callback
  // needs the finished hub.
  WriterFixture()
      : hub(NewWorkspaceEventHub({.replay_buffer_size = 100000, .subscriber_buffer_size = 100000})),
        store(rt.db(), rt.rdb()),
        runtime_turns(storage::NewRuntimeTurnRepository(rt.db(), rt.rdb())) {
    // The callback captures a copy of the shared pointer rather than `this`, so the manager keeps
    // the hub alive by itself and does not depend on the fixture's address.
    auto h = hub;
    // The buffers match the hub's 100000 entries, so neither side has the smaller limit. The
    // publish result is discarded, so a failed publish shows up only as an event missing from the
    // hub.
    turns = std::make_shared<ChatTurnManager>(ChatTurnManagerOptions{
        .replay_buffer_size = 100000,
        .subscriber_buffer_size = 100000,
        .on_event =
            [h](const std::shared_ptr<ChatTurn>& t, const ChatTurnEventPtr& ev) {
              (void)h->PublishTurnEvent(t->workspace_id, t->chat_id, ev->turn_id, ev->seq, ev->type,
                                        ev->data);
            },
    });
  }

  // A running turn of `chat_id` in memory and in the database.
  std::shared_ptr<ChatTurn> StartTurn(const std::string& chat_id) {
    // The manager assigns the turn's id, and the row below reuses it; this is what lets a writer
    // made from `turn->id` refer to the same turn in memory and in the database.
    auto t = turns->StartTurn(chat_id, "ws1", "acp", "claude");
    EXPECT_TRUE(t) << t.error().message();
    // The row names the chat as its own root, so `chat_id` has to be a root chat. The fixed `kT`
    // keeps the stored times the same on every run.
    auto stored = runtime_turns->UpsertStarted(
        base::Context::Background(), {.id = (*t)->id,
                                      .account_id = "acc1",
                                      .workspace_id = "ws1",
                                      .root_chat_id = chat_id,
                                      .chat_id = chat_id,
                                      .status = "running",
                                      .provider_type = "acp",
                                      .provider_name = "claude",
                                      .started_at = storage::testing::RuntimeFixture::kT,
                                      .updated_at = storage::testing::RuntimeFixture::kT});
    EXPECT_TRUE(stored) << stored.error().message();
    return *t;
  }

  // With `durable` false the writer gets a null store. Each call also creates a new lock set, so
  // two writers made here share no workspace lock, even for the same turn.
  TurnEventWriter Writer(const std::string& turn_id, bool durable = true) {
    return MakeWriter(turn_id, durable ? &store : nullptr, std::make_shared<WorkspaceWriteLocks>());
  }

  // A writer sharing one lock set with every other writer made by this call.
  TurnEventWriter SharedWriter(const std::string& turn_id) {
    // Passes the fixture's own `locks`, so this is the one to use when writers have to contend for
    // the same workspace lock.
    return MakeWriter(turn_id, &store, locks);
  }

  // Moves the stored turn of chat "c1" to `status` with `last_seq` at `timestamp`.
  void TransitionStored(const std::string& turn_id, const std::string& status, int64_t last_seq,
                        const std::string& timestamp) {
    auto moved = runtime_turns->Transition(base::Context::Background(), {.id = turn_id,
                                                                         .account_id = "acc1",
                                                                         .workspace_id = "ws1",
                                                                         .root_chat_id = "c1",
                                                                         .chat_id = "c1",
                                                                         .next_status = status,
                                                                         .last_seq = last_seq,
                                                                         .timestamp = timestamp});
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test continues after a failed transition.
    ASSERT_TRUE(moved) << moved.error().message();
  }

  // Returns an empty vector after recording a failure when the replay fails, so an empty result
  // alone does not prove that the turn has no events.
  std::vector<runtimeevents::DurableEvent> Stored(const std::string& chat_id,
                                                  const std::string& turn_id) {
    // A separate repository on the same handles reads the rows, so the result reflects the
    // database and not anything `store` may hold in memory.
    storage::RuntimeEventRepository repo(rt.db(), rt.rdb());
    auto rows = repo.ReplayThread(base::Context::Background(), {.workspace_id = "ws1",
                                                                .root_chat_id = chat_id,
                                                                .chat_id = chat_id,
                                                                .turn_id = turn_id,
                                                                .limit = 100000});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<runtimeevents::DurableEvent> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(runtimestate::RuntimeEventFromStorage(r));
    }
    return out;
  }

  // Has to stay the first member: the stores below are built from its handles, and reverse
  // destruction order releases them before it.
  storage::testing::RuntimeFixture rt;
  std::shared_ptr<WorkspaceEventHub> hub;
  std::shared_ptr<ChatTurnManager> turns;
  storage::SQLiteTurnEventStore store;
  std::unique_ptr<storage::RuntimeTurnRepository> runtime_turns;
  std::shared_ptr<WorkspaceWriteLocks> locks = std::make_shared<WorkspaceWriteLocks>();

 private:
  // Every writer gets a projector of its own, but all of them point at the same manager and hub.
  TurnEventWriter MakeWriter(const std::string& turn_id,
                             storage::SQLiteTurnEventStore* durable_store,
                             std::shared_ptr<WorkspaceWriteLocks> write_locks) {
    return TurnEventWriter({.turns = turns,
                            .turn_id = turn_id,
                            .store = durable_store,
                            .projector = std::make_shared<RuntimeEventProjector>(
                                RuntimeEventProjector{.turns = turns, .workspaces = hub}),
                            .workspace_locks = std::move(write_locks)});
  }
};

}  // namespace velmora::api::testing
