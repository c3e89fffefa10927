/*
 * Tests the scheduler wiring against real stores: the memory store yields no runner, and the
 * SQLite store yields one whose registered executors are looked up and, for one cleanup task,
 * executed directly. The executed task is followed from project resolution to the event on the
 * hub, then repeated with inputs that must be refused. A last test drives
 * registerSchedulerExecutors alone to fix its error texts.
 */
#include "app/servergraph/scheduler_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/store/errors.h"
#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/workspace_store_testing.h"

namespace velmora::servergraph {
namespace {

TEST(BuildSchedulerRunnerTest, NoRunnerWithoutTheSchedulingTables) {
  auto memory = std::make_shared<api::MemoryStore>();
  const api::StorePorts ports = api::MemoryStorePorts(*memory);
  auto runner = buildSchedulerRunner(memory, ports.scheduler_tables, ports.workspace_accounts,
                                     api::NewWorkspaceEventHub());
  // Tests the result, not the pointer in it: a missing scheduler is a success that holds null.
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_EQ(*runner, nullptr);
}

// Over the SQLite store: the lease settings, the three executors, and a
// cleanup executor that resolves the task's project in the store (refusing
// another account's workspace) and announces its completion on the hub.
TEST(BuildSchedulerRunnerTest, TheSQLiteStoresRunnerAndItsExecutors) {
  api::testing::StoreFixture f;
  f.AddAccount("a");
  f.AddAccount("b");
  f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
  f.AddProject("wsp_1", "ws_1", f.MakeDir("p"), "git_repo");
  // The fixture keeps ownership of the store, so this shared_ptr has a deleter that does nothing;
  // a normal one would delete the store twice. Being declared first, the fixture is destroyed
  // after the runner that uses the store.
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  auto hub = api::NewWorkspaceEventHub();

  const api::StorePorts ports = api::SQLiteStorePorts(*f.store);
  auto built = buildSchedulerRunner(store, ports.scheduler_tables, ports.workspace_accounts, hub);
  ASSERT_TRUE(built) << built.error().message();
  std::shared_ptr<scheduler::Runner> runner = *built;
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->lease_owner(), "velmora-server-local");
  EXPECT_EQ(runner->lease_ttl(), std::chrono::seconds(300));
  EXPECT_EQ(runner->heartbeat_interval(), std::chrono::seconds(150));
  EXPECT_FALSE(runner->Closed());

  // The names are spelled out instead of using the header's constants, so a changed constant fails
  // here.
  struct Case {
    std::string task_type, want_event_type;
  } projections[] = {
      {"workspace.cleanup.expire_runtime_events",
       "workspace.cleanup.expire_runtime_events.completed"},
      {"workspace.cleanup.compact_messages", "workspace.cleanup.compact_messages.completed"},
  };
  for (const Case& c : projections) {
    // The raw pointer outlives the temporary from Lookup because the registry keeps its own
    // reference to the executor.
    auto* exec =
        dynamic_cast<scheduler::ProjectionExecutor*>(runner->registry()->Lookup(c.task_type).get());
    ASSERT_NE(exec, nullptr) << c.task_type;
    EXPECT_EQ(exec->event_type(), c.want_event_type);
  }
  auto* agent_run = dynamic_cast<scheduler::AgentRunStartExecutor*>(
      runner->registry()->Lookup("automation.agent_run.start").get());
  ASSERT_NE(agent_run, nullptr);
  EXPECT_EQ(agent_run->system_actor(), "scheduler");

  // Subscribes before the executor runs, so the event published during Execute is waiting for
  // TryReceive.
  auto sub = hub->AttachLatest("ws_1");
  ASSERT_TRUE(sub) << sub.error().message();
  auto compact = runner->registry()->Lookup("workspace.cleanup.compact_messages");
  scheduler::TaskRun run{.id = "task_run_1",
                         .task_id = "task_1",
                         .task_type = "workspace.cleanup.compact_messages",
                         .account_id = "acct_a",
                         .workspace_id = "ws_1",
                         .workspace_project_id = "wsp_1"};
  auto done = compact->Execute(f.ctx, run);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->payload, R"({"compacted":0,"retention_configured":false})");
  auto event = (*sub)->events->TryReceive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->type, "workspace.cleanup.compact_messages.completed");
  // Compared as text, so this fixes the key order as well as the values, and shows the payload
  // nested as an object.
  EXPECT_EQ((*event)->data,
            R"({"task_run_id":"task_run_1","task_id":"task_1","task_type":)"
            R"("workspace.cleanup.compact_messages","workspace_project_id":"wsp_1",)"
            R"("payload":{"compacted":0,"retention_configured":false}})");

  // A task of another account, or of a project the workspace lacks, stops
  // before anything is published.
  for (auto [account, project] : {std::pair{"acct_b", "wsp_1"}, std::pair{"acct_a", "wsp_9"}}) {
    // With acct_b the owner check fails, since ws_1 belongs to acct_a; with wsp_9 the owner
    // matches but the project scan finds nothing.
    run.account_id = account;
    run.workspace_project_id = project;
    auto refused = compact->Execute(f.ctx, run);
    ASSERT_FALSE(refused) << account << " " << project;
    EXPECT_TRUE(base::Is(refused.error(), api::ErrNotFound)) << refused.error().message();
  }
  // The successful run's event was already taken above, so an empty queue shows that neither
  // refused run published.
  EXPECT_FALSE((*sub)->events->TryReceive().has_value());
  (*sub)->Detach();

  EXPECT_TRUE(runner->Shutdown(base::Context::Background()));
  EXPECT_TRUE(runner->Closed());
}

TEST(BuildSchedulerRunnerTest, ARefusedRegistrationEndsTheStartWithItsMessage) {
  // Built from null collaborators because it is only registered and compared here, never executed.
  auto executor = scheduler::NewAgentRunStartExecutor(nullptr, nullptr, nullptr);
  struct Case {
    std::vector<SchedulerExecutorRegistration> table;
    std::string want;
  } cases[] = {
      {{{"ok.task", executor}, {"  ", executor}},
       "RegisterRoutes: failed to register scheduler executor   : task executor invalid"},
      {{{"workspace.cleanup.compact_messages", nullptr}},
       "RegisterRoutes: failed to register scheduler executor "
       "workspace.cleanup.compact_messages: task executor invalid"},
      {{{"automation.agent_run.start", nullptr, true}},
       "RegisterRoutes: failed to register scheduled agent run executor: task executor invalid"},
  };
  for (const Case& c : cases) {
    // A new registry for each case keeps "ok.task", accepted in the first case before the blank
    // type is refused, out of the later ones.
    scheduler::ExecutorRegistry registry;
    auto s = registerSchedulerExecutors(registry, c.table);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  scheduler::ExecutorRegistry registry;
  EXPECT_TRUE(registerSchedulerExecutors(registry, {{"a.task", executor}}));
  // Lookup must give back the very executor that was registered.
  EXPECT_EQ(registry.Lookup("a.task"), executor);
}

}  // namespace
}  // namespace velmora::servergraph
