/*
 * Exercises the run, edge and usage storage against a database supplied by a fixture. Two builders
 * give a valid run and a valid usage delta, and each test changes the few fields it is about. Runs
 * go in through a helper that commits, so the repository's reads can see them, while edges are
 * inserted in a transaction the test holds open. Besides returned errors, several tests count raw
 * rows to show that a refused write left nothing behind. The last test closes the database and
 * opens it again to imitate a restart.
 */
#include "storage/agent_run_repository.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::storage {
namespace {

using testing::RuntimeFixture;

// Passes validation as it stands, with every optional reference unset and c1 as both root and own
// chat. A test that changes one field can thus blame that field for a failure.
AgentRun runningRun(std::string id) {
  AgentRun r;
  r.id = std::move(id);
  r.account_id = "acc1";
  r.workspace_id = "ws1";
  r.root_chat_id = "c1";
  r.chat_id = "c1";
  r.agent_name = "planner";
  r.agent_kind = "planning";
  r.trigger_kind = "manual";
  r.runtime_kind = "llm";
  r.provider_type = "llm";
  r.provider_name = "anthropic";
  r.model = "claude";
  r.status = "running";
  r.started_by_user_id = "u1";
  r.started_at = RuntimeFixture::kT;
  r.last_activity_at = RuntimeFixture::kT;
  return r;
}

// Only the event id and the input tokens vary. The fixed 2 output tokens, 1 tool call and cost of
// 10 make the other totals show how many events were counted.
UsageSummaryMutation delta(std::string event_id, int64_t input) {
  UsageSummaryMutation m;
  m.event_id = std::move(event_id);
  m.id = "agent_run_usage_run1";
  m.account_id = "acc1";
  m.workspace_id = "ws1";
  m.run_id = "run1";
  m.input_tokens = input;
  m.output_tokens = 2;
  m.tool_call_count = 1;
  m.estimated_cost_micros = 10;
  m.updated_at = "2024-01-01T00:00:05Z";
  return m;
}

class AgentRunRepositoryTest : public ::testing::Test {
 protected:
  // Inserts and commits one run; returns the insert's result.
  base::Result<AgentRun> insert(const AgentRun& r) {
    auto tx = f.db()->Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    // On failure the helper returns without committing, which is what lets the callers expect an
    // empty table afterwards.
    auto stored = insertAgentRun(ctx, *tx, r);
    if (!stored) return stored;
    if (auto c = tx->Commit(); !c) return base::Fail(c.error());
    return stored;
  }

  // Must be declared before repo: members are initialised in declaration order, and repo takes its
  // pools from f.
  RuntimeFixture f;
  AgentRunRepository repo{f.db(), f.rdb()};
  base::Context ctx;
};

TEST_F(AgentRunRepositoryTest, InsertStoresRunAndNormalisesBlanks) {
  AgentRun acp = runningRun("run1");
  acp.runtime_kind = "acp";
  // Allowed because the runtime is acp; the same empty model on an llm run is refused in the next
  // test.
  acp.model = "";
  acp.started_by_user_id = "";
  acp.system_actor = "scheduler";
  auto stored = insert(acp);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->model, "");
  EXPECT_EQ(stored->scope_snapshot, "{}");
  EXPECT_EQ(stored->system_actor, "scheduler");
  EXPECT_FALSE(stored->parent_run_id);
  // Asks the table directly, because the repository shows a NULL model as "" and could not tell
  // the two apart.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agent_runs WHERE model IS NULL "
                    "AND started_by_user_id IS NULL"),
            1);

  auto got = repo.GetByScope(ctx, "run1", "acc1", "ws1", "c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->agent_kind, "planning");
}

TEST_F(AgentRunRepositoryTest, InsertRejectsInvalidRuns) {
  struct Case {
    const char* name;
    void (*mutate)(AgentRun&);
    const base::Error& want;
  };
  // Each case breaks one thing in a valid run. The blank status reason and the non-member user
  // pass the checks made in code and are refused by the write itself, so they also cover the error
  // mapping. An unknown parent gives ErrNotFound, while an unknown workflow instance or task run
  // gives the ownership error.
  const Case cases[] = {
      {"llm without model", [](AgentRun& r) { r.model = ""; }, ErrAgentRunInvalid},
      {"padded model", [](AgentRun& r) { r.model = "claude "; }, ErrAgentRunInvalid},
      {"no actor", [](AgentRun& r) { r.started_by_user_id = " "; }, ErrAgentRunInvalid},
      {"id with trailing blank", [](AgentRun& r) { r.id = "run9 "; }, ErrAgentRunInvalid},
      {"completed without completed_at", [](AgentRun& r) { r.status = "completed"; },
       ErrAgentRunInvalid},
      {"running with completed_at", [](AgentRun& r) { r.completed_at = RuntimeFixture::kT; },
       ErrAgentRunInvalid},
      {"unknown trigger", [](AgentRun& r) { r.trigger_kind = "cron"; }, ErrAgentRunInvalid},
      {"unknown runtime", [](AgentRun& r) { r.runtime_kind = "shell"; }, ErrAgentRunInvalid},
      {"blank status reason", [](AgentRun& r) { r.status_reason = " "; }, ErrAgentRunInvalid},
      {"chat of another workspace", [](AgentRun& r) { r.chat_id = "x1"; },
       ErrAgentRunOwnershipMismatch},
      {"unknown chat", [](AgentRun& r) { r.root_chat_id = "nope"; }, ErrNotFound},
      {"unknown workflow instance", [](AgentRun& r) { r.workflow_instance_id = "wi1"; },
       ErrAgentRunOwnershipMismatch},
      {"unknown task run", [](AgentRun& r) { r.task_run_id = "tr1"; },
       ErrAgentRunOwnershipMismatch},
      {"unknown parent", [](AgentRun& r) { r.parent_run_id = "run-none"; }, ErrNotFound},
      {"non-member user", [](AgentRun& r) { r.started_by_user_id = "u9"; },
       ErrAgentRunOwnershipMismatch},
  };
  for (const Case& tc : cases) {
    AgentRun r = runningRun("run9");
    tc.mutate(r);
    auto got = insert(r);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(base::Is(got.error(), tc.want)) << tc.name << ": " << got.error().message();
  }
  // Every case used the same id, run9, so one stray row would also have disturbed the cases after
  // it.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agent_runs"), 0);
}

TEST_F(AgentRunRepositoryTest, ParentsEdgesAndDuplicates) {
  AgentRun other_root = runningRun("run_other");
  // Same account and workspace as the other runs but a different root chat, which is the one
  // difference the parent check should notice.
  other_root.root_chat_id = other_root.chat_id = "c3";
  ASSERT_TRUE(insert(other_root));
  ASSERT_TRUE(insert(runningRun("run1")));

  AgentRun child = runningRun("run2");
  child.chat_id = "c2";
  child.parent_run_id = "run_other";
  auto bad_parent = insert(child);
  ASSERT_FALSE(bad_parent);
  EXPECT_TRUE(base::Is(bad_parent.error(), ErrAgentRunOwnershipMismatch));

  // The child sits in c2 and its parent in c1, which is accepted because both have root c1.
  child.parent_run_id = "run1";
  ASSERT_TRUE(insert(child));

  // The record is valid on its own, so it is the table's uniqueness that refuses it, reported as
  // invalid.
  auto dup = insert(runningRun("run1"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrAgentRunInvalid)) << dup.error().message();

  AgentRunEdge edge{"edge1", "acc1", "ws1", "run1", "run2", "delegates_to", RuntimeFixture::kT};
  auto tx = f.db()->Begin(ctx);
  ASSERT_TRUE(tx);
  auto stored = insertAgentRunEdge(ctx, *tx, edge);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->relation_kind, "delegates_to");

  AgentRunEdge again = edge;
  // A fresh id with the same two runs and the same relation is still refused, so uniqueness covers
  // the relation and not only the edge id.
  again.id = "edge2";
  auto dup_edge = insertAgentRunEdge(ctx, *tx, again);
  ASSERT_FALSE(dup_edge);
  EXPECT_TRUE(base::Is(dup_edge.error(), ErrAgentRunInvalid)) << dup_edge.error().message();

  AgentRunEdge self = edge;
  self.id = "edge3";
  // Makes parent and child both run1, which is refused before any query.
  self.child_run_id = "run1";
  auto self_edge = insertAgentRunEdge(ctx, *tx, self);
  ASSERT_FALSE(self_edge);
  EXPECT_TRUE(base::Is(self_edge.error(), ErrAgentRunInvalid));

  // The caller owns the transaction: rolling it back drops the edge.
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agent_run_edges"), 0);
}

TEST_F(AgentRunRepositoryTest, ScopedReadsAndListing) {
  for (const char* id : {"run_a", "run_b", "run_c"}) {
    AgentRun r = runningRun(id);
    // run_c has the latest activity and comes first. run_a and run_b tie on both times, so the
    // larger id decides and run_b comes before run_a.
    r.last_activity_at = std::string(id) == "run_c" ? "2024-01-01T00:00:09Z" : RuntimeFixture::kT;
    ASSERT_TRUE(insert(r));
  }
  AgentRun sub = runningRun("run_sub");
  // Shares the root chat c1 but lives in c2, so it must not appear in the listing of c1.
  sub.chat_id = "c2";
  ASSERT_TRUE(insert(sub));

  auto list = repo.ListByChat(ctx, "acc1", "ws1", "c1", 10);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const AgentRun& r : *list) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"run_c", "run_b", "run_a"}));

  auto zero = repo.ListByChat(ctx, "acc1", "ws1", "c1", 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(base::Is(zero.error(), ErrAgentRunInvalid));
  auto foreign = repo.ListByChat(ctx, "acc1", "ws1", "x1", 10);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrAgentRunOwnershipMismatch));

  auto blank = repo.GetByScope(ctx, "run_a", "acc1", "ws1", " ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrAgentRunInvalid));
  // The run exists in the right account and workspace; only its chat differs, and that alone is
  // enough for the ownership error.
  auto other_chat = repo.GetByScope(ctx, "run_sub", "acc1", "ws1", "c1");
  ASSERT_FALSE(other_chat);
  EXPECT_TRUE(base::Is(other_chat.error(), ErrAgentRunOwnershipMismatch));
  auto missing = repo.GetByScope(ctx, "run_zz", "acc1", "ws1", "c1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

TEST_F(AgentRunRepositoryTest, UsageEventCountsOnce) {
  ASSERT_TRUE(insert(runningRun("run1")));

  // Even an event without input tokens counts: its 2 output tokens, tool call and cost are part of
  // the totals checked below.
  auto zero = repo.AddUsageDelta(ctx, delta("evt0", 0));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->input_tokens, 0);  // the run's first event creates the row
  EXPECT_EQ(zero->id, "agent_run_usage_run1");

  auto first = repo.AddUsageDelta(ctx, delta("evt1", 100));
  ASSERT_TRUE(first) << first.error().message();
  auto repeat = repo.AddUsageDelta(ctx, delta("evt1", 100));
  ASSERT_TRUE(repeat) << repeat.error().message();
  // Two events were counted, evt0 and evt1: input 0 + 100, output 2 + 2, tool calls 1 + 1, cost 10
  // + 10. Had the repeat been added, input would be 200 and output 6.
  EXPECT_EQ(repeat->input_tokens, 100);
  EXPECT_EQ(repeat->output_tokens, 4);
  EXPECT_EQ(repeat->tool_call_count, 2);
  EXPECT_EQ(repeat->estimated_cost_micros, 20);

  // A new event with an earlier time and another summary id. Its tokens are added, 100 + 1, but
  // neither its time nor its id replaces the stored one.
  UsageSummaryMutation older = delta("evt2", 1);
  older.updated_at = "2023-12-31T00:00:00Z";
  older.id = "ignored_after_first_insert";
  auto later = repo.AddUsageDelta(ctx, older);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->input_tokens, 101);
  EXPECT_EQ(later->updated_at, "2024-01-01T00:00:05Z");  // the greater time stays
  EXPECT_EQ(later->id, "agent_run_usage_run1");
}

TEST_F(AgentRunRepositoryTest, UsageDeltaFailuresWriteNothing) {
  ASSERT_TRUE(insert(runningRun("run1")));
  // Refused by validation, before a transaction is begun.
  UsageSummaryMutation negative = delta("evt1", -1);
  auto r1 = repo.AddUsageDelta(ctx, negative);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), ErrAgentRunInvalid));

  UsageSummaryMutation foreign = delta("evt2", 5);
  // The run is known but belongs to acc1 and ws1, so the stored run's scope decides and not the
  // one the caller claims.
  foreign.account_id = "acc2";
  foreign.workspace_id = "ws2";
  auto r2 = repo.AddUsageDelta(ctx, foreign);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrAgentRunOwnershipMismatch));

  UsageSummaryMutation unknown = delta("evt3", 5);
  unknown.run_id = "run_none";
  auto r3 = repo.AddUsageDelta(ctx, unknown);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(base::Is(r3.error(), ErrNotFound));

  // Both tables are checked, since an event left behind would make a later, correct delivery of
  // that id look like a repeat.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agent_run_usage_events"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agent_run_usage_summaries"), 0);
}

TEST_F(AgentRunRepositoryTest, ConcurrentDeliveriesOfOneEventCountOnce) {
  ASSERT_TRUE(insert(runningRun("run1")));
  constexpr int kThreads = 8;
  {
    // The inner block ends the life of the threads: jthread joins when destroyed, so the count
    // below runs after all deliveries are done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        // Every event is delivered by two threads.
        auto r = repo.AddUsageDelta(base::Context::Background(),
                                    delta("evt" + std::to_string(i / 2), 10));
        // Both deliveries of an event must succeed; the one that loses the race gets the current
        // total and no error.
        EXPECT_TRUE(r) << r.error().message();
      });
    }
  }
  // Eight threads with i / 2 share four events, evt0 to evt3, so the total is 4 x 10 = 40.
  // Counting each delivery would give 80.
  EXPECT_EQ(f.count("SELECT input_tokens FROM agent_run_usage_summaries WHERE run_id = 'run1'"),
            10 * kThreads / 2);
}

TEST_F(AgentRunRepositoryTest, RecoveryAfterRestartAbandonsOnlyRunningRuns) {
  // Having nothing to recover is a success with a count of 0, not an error.
  auto none =
      repo.RecoverInterruptedActiveRuns(ctx, "2024-02-01T00:00:00Z", "interrupted_by_restart");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);

  ASSERT_TRUE(insert(runningRun("run_plain")));
  AgentRun with_reason = runningRun("run_reason");
  with_reason.status_reason = "waiting_for_tool";
  ASSERT_TRUE(insert(with_reason));
  AgentRun blocked = runningRun("run_blocked");
  blocked.status = "blocked";
  ASSERT_TRUE(insert(blocked));

  // The server stops without closing its runs; a new one opens the file.
  std::string path = f.database().path();
  // The path was copied beforehand, as it is needed to open the same file again.
  ASSERT_TRUE(f.database().service().Close());
  auto reopened = NewDatabaseService(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // A new repository is needed because repo still holds the pools of the service just closed.
  AgentRunRepository after((*reopened)->db(), (*reopened)->rdb());

  // An empty time is refused before the UPDATE, so all three runs are still untouched for the real
  // recovery below.
  auto bad = after.RecoverInterruptedActiveRuns(ctx, "", "interrupted_by_restart");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrAgentRunInvalid));

  auto n =
      after.RecoverInterruptedActiveRuns(ctx, "2024-02-01T00:00:00Z", "interrupted_by_restart");
  ASSERT_TRUE(n) << n.error().message();
  // run_plain and run_reason were running; run_blocked is not counted.
  EXPECT_EQ(*n, 2);
  // run_reason keeps the reason it had, and only run_plain takes the new one. The empty text for
  // run_blocked stands for no reason at all, matched by value_or below.
  for (auto [id, status, reason] : {std::tuple{"run_plain", "abandoned", "interrupted_by_restart"},
                                    std::tuple{"run_reason", "abandoned", "waiting_for_tool"},
                                    std::tuple{"run_blocked", "blocked", ""}}) {
    auto got = after.GetByScope(ctx, id, "acc1", "ws1", "c1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, status) << id;
    EXPECT_EQ(got->status_reason.value_or(""), reason) << id;
    // The status here is a C string, so it is made a std::string to compare the text and not the
    // pointers. Only the abandoned runs may have gained a completion time.
    EXPECT_EQ(got->completed_at.has_value(), std::string(status) == "abandoned") << id;
  }
  ASSERT_TRUE((*reopened)->Close());
}

}  // namespace
}  // namespace velmora::storage
