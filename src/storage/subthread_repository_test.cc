/*
 * Exercises ThreadTopologyRepository against a migrated SQLite file: nested subthreads, a
 * subthread with an agent run, rollback after a late failure, and refusal of bad commands. The
 * fixture seeds one runtime scope and builds a valid command, which a test then alters in the one
 * or two fields it cares about. Creation goes through the repository, while checks read the tables
 * directly, so the stored rows are tested and not just the returned values. The last test needs no
 * database, since it checks how write error texts map to storage errors.
 */
#include "storage/subthread_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/agent_run_repository.h"
#include "storage/errors.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using testing::MustExec;

const base::Context kCtx = base::Context::Background();

// Counts through whichever pool it is given. The table name is joined into the SQL because SQLite
// cannot bind an identifier, so pass fixed names. It uses EXPECT because gtest's ASSERT macros
// need a function returning void.
int64_t countRows(ConnectionPool& db, const std::string& table) {
  auto st = db.Query(kCtx, "SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->Step());
  return st->Int64(0);
}

// Gives every test its own database, scope "a" and repository. The clock is a plain string that a
// test may change between calls.
class SubthreadRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::SeedRuntimeScope(*tdb_.db(), "a");
    ThreadTopologyGenerators gen;
    // Replaces just the clock. The lambda reads now_ at call time, so assigning now_ later affects
    // the next creation. Ids still come from the default generators, which is why tests compare
    // their shape and not a fixed value.
    gen.now = [this] { return now_; };
    repo_ = std::make_unique<ThreadTopologyRepository>(tdb_.db(), tdb_.rdb(), gen);
  }

  // The baseline is accepted as it stands. It names no agent, so creating it makes a chat and a
  // link but no agent run; tests that want a run set agent_name.
  CreateSubthreadCommand command(std::string parent) {
    CreateSubthreadCommand c;
    c.account_id = s_.account_id;
    c.workspace_id = s_.workspace_id;
    c.parent_chat_id = std::move(parent);
    c.relation_kind = "subthread";
    c.title = "Investigate";
    c.provider_type = "acp";
    c.provider_name = "claude";
    c.workspace_project_id = s_.project_id;
    c.created_by_user_id = s_.user_id;
    return c;
  }

  // Inserts a run directly, with the given chat as both its root and its own chat. A "running" run
  // gets a NULL completed_at; another status, such as "completed", gets 09:05, five minutes after
  // its start.
  void addRun(const std::string& id, const std::string& chat, const std::string& status) {
    MustExec(*tdb_.db(),
             "INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, "
             "agent_name, agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, "
             "status, started_by_user_id, started_at, last_activity_at, completed_at) "
             "VALUES (?, ?, ?, ?, ?, 'lead', 'execution', 'manual', 'acp', 'acp', 'claude', ?, ?, "
             "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', ?)",
             {id, s_.account_id, s_.workspace_id, chat, chat, status, s_.user_id,
              status == "running" ? std::optional<std::string>()
                                  : std::optional<std::string>("2025-03-01T09:05:00Z")});
  }

  // Adds a task run together with the task it belongs to: "tr_1" yields task "task_tr_1". The task
  // goes in first because the run's row refers to it.
  void addTaskRun(const std::string& id) {
    MustExec(*tdb_.db(),
             "INSERT INTO scheduled_tasks (id, account_id, workspace_id, workspace_project_id, "
             "task_type, mode, status, created_by_user_id, created_at, updated_at) VALUES "
             "(?, ?, ?, ?, 'review', 'scheduled', 'enabled', ?, 'x', 'x')",
             {"task_" + id, s_.account_id, s_.workspace_id, s_.project_id, s_.user_id});
    MustExec(*tdb_.db(),
             "INSERT INTO task_runs (id, task_id, account_id, workspace_id, workspace_project_id, "
             "task_type, status, trigger_kind, created_at, updated_at) VALUES "
             "(?, ?, ?, ?, ?, 'review', 'running', 'scheduled', 'x', 'x')",
             {id, "task_" + id, s_.account_id, s_.workspace_id, s_.project_id});
  }

  // Declared before repo_ so that it is destroyed after it: members go in reverse order, and this
  // object closes the database and deletes its folder.
  testing::TempDatabase tdb_;
  testing::RuntimeScope s_;
  std::string now_ = "2025-03-01T10:00:00Z";
  std::unique_ptr<ThreadTopologyRepository> repo_;
};

TEST_F(SubthreadRepositoryTest, NestedSubthreadsShareTheRootOfTheirTree) {
  CreateSubthreadCommand first = command(s_.chat_id);
  auto a = repo_->CreateSubthread(kCtx, first);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->root_chat_id, s_.chat_id);
  EXPECT_FALSE(a->agent_run_id);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // With the next check, the id is "chat_" (5 characters) plus 36 more, 41 in total.
  EXPECT_EQ(a->child_chat_id.rfind("chat_", 0), 0u);
  EXPECT_EQ(a->child_chat_id.size(), 5u + 36u);

  // Moves the clock so that creating a root row and touching an existing one leave different
  // times.
  now_ = "2025-03-01T10:05:00Z";
  // The parent is now the first child. Its root must still be the seeded chat, not that child, or
  // the tree would split in two.
  auto b = repo_->CreateSubthread(kCtx, command(a->child_chat_id));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->root_chat_id, s_.chat_id);

  // The second creation reuses the root row: created_at stays at 10:00 from the first call, while
  // updated_at moves to 10:05 with the second.
  auto st = tdb_.rdb()->Query(kCtx, "SELECT created_at, updated_at FROM thread_roots");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "2025-03-01T10:00:00Z");
  EXPECT_EQ(st->Text(1), "2025-03-01T10:05:00Z");
  st = tdb_.rdb()->Query(kCtx,
                         "SELECT parent_chat_id, root_chat_id FROM chat_relationships WHERE "
                         "child_chat_id = ?",
                         {b->child_chat_id});
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), a->child_chat_id);
  EXPECT_EQ(st->Text(1), s_.chat_id);
  // The child is an ordinary chat in its parent's session. The command gave no model, and that is
  // stored as NULL, so "model IS NULL" reads as 1.
  st = tdb_.rdb()->Query(kCtx, "SELECT kind, model IS NULL, session_id FROM chats WHERE id = ?",
                         {a->child_chat_id});
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "regular");
  EXPECT_EQ(st->Int64(1), 1);
  EXPECT_EQ(st->Text(2), s_.session_id);
  st = {};
  EXPECT_EQ(countRows(*tdb_.db(), "agent_runs"), 0);
}

TEST_F(SubthreadRepositoryTest, AgentSubthreadOfATaskRunIsMadeOnce) {
  // The parent run has to be unfinished; a completed one is refused, as the table of refusals
  // below shows.
  addRun("run_parent", s_.chat_id, "running");
  addTaskRun("tr_1");
  CreateSubthreadCommand c = command(s_.chat_id);
  c.relation_kind = "agent_reviewer";
  c.agent_name = "reviewer";
  c.parent_agent_run_id = "run_parent";
  c.task_run_id = "tr_1";
  auto made = repo_->CreateSubthread(kCtx, c);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->agent_run_id);

  // One read connection serves both the run lookup and the edge query, and is handed back by hand
  // afterwards.
  auto conn = tdb_.rdb()->Acquire(kCtx);
  auto run = agentRunByID(kCtx, *conn, *made->agent_run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->chat_id, made->child_chat_id);
  EXPECT_EQ(run->parent_run_id, "run_parent");
  // The command sets no trigger, so "manual" is the default seen here.
  EXPECT_EQ(run->trigger_kind, "manual");
  EXPECT_EQ(run->runtime_kind, "acp");
  auto st = conn->Query("SELECT relation_kind FROM agent_run_edges WHERE child_run_id = ?",
                        {*made->agent_run_id});
  ASSERT_TRUE(st && *st->Step());
  // The edge has its own vocabulary: relation kind "agent_reviewer" on the command becomes
  // "reviews" between the two runs.
  EXPECT_EQ(st->Text(0), "reviews");
  // The statement belongs to conn and stopped on a row, so it is dropped before the connection
  // returns to the pool.
  st = {};
  conn->Release();

  // Repeating the command for the same task run succeeds and returns the first call's chat, link
  // and run, so a caller may retry without making a second subthread.
  auto again = repo_->CreateSubthread(kCtx, c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->child_chat_id, made->child_chat_id);
  EXPECT_EQ(again->relationship_id, made->relationship_id);
  EXPECT_EQ(again->agent_run_id, made->agent_run_id);
  EXPECT_EQ(countRows(*tdb_.db(), "chat_relationships"), 1);

  // Reuse requires a matching command: with the same task run but another agent name, the call is
  // refused instead of returning the reviewer's subthread.
  c.agent_name = "someone_else";
  EXPECT_TRUE(repo_->CreateSubthread(kCtx, c).error().SameAs(ErrThreadTopologyOwnershipMismatch));
}

// A refusal at the last step (the agent run) leaves no root, chat or link.
TEST_F(SubthreadRepositoryTest, FailedCreationWritesNothing) {
  // The seed already holds chats, so their number is compared before and after; the other tables
  // start empty and are compared with 0.
  int64_t chats = countRows(*tdb_.db(), "chats");
  CreateSubthreadCommand c = command(s_.chat_id);
  c.agent_name = "planner";
  c.provider_type = "llm";  // an llm run needs a model; none is given
  auto r = repo_->CreateSubthread(kCtx, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAgentRunInvalid)) << r.error().message();
  EXPECT_EQ(countRows(*tdb_.db(), "thread_roots"), 0);
  EXPECT_EQ(countRows(*tdb_.db(), "chat_relationships"), 0);
  EXPECT_EQ(countRows(*tdb_.db(), "chats"), chats);
  EXPECT_EQ(countRows(*tdb_.db(), "agent_runs"), 0);
}

TEST_F(SubthreadRepositoryTest, RefusesCommandsOutsideTheirScope) {
  // A second complete scope supplies ids that do exist but belong elsewhere, so those cases test
  // ownership and not mere absence.
  auto other = testing::SeedRuntimeScope(*tdb_.db(), "b");
  std::string archived = testing::AddChat(*tdb_.db(), s_, "chat_archived");
  MustExec(*tdb_.db(), "UPDATE chats SET archived_at = 'x' WHERE id = ?", {archived});
  addRun("run_done", s_.chat_id, "completed");
  // This user joins the account but not the workspace, which isolates the workspace membership
  // check.
  MustExec(
      *tdb_.db(),
      "INSERT INTO users (id, email, created_at, updated_at) VALUES ('user_x', 'x', 'x', 'x')");
  MustExec(*tdb_.db(),
           "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
           "VALUES (?, 'user_x', 'member', 'x', 'x')",
           {s_.account_id});

  // One refusal: change spoils a valid command, and want is the exact error expected. As want is a
  // reference, it must name an error that outlives the table.
  struct Case {
    const char* name;
    std::function<void(CreateSubthreadCommand&)> change;
    const base::Error& want;
  };
  // Malformed fields give Invalid, an archived parent NotFound, and ids from another scope
  // OwnershipMismatch. A parent run that is missing counts as a mismatch, whereas one that exists
  // but has finished is Invalid.
  const Case cases[] = {
      {"padded title", [](auto& c) { c.title = "Investigate "; }, ErrThreadTopologyInvalid},
      {"empty title", [](auto& c) { c.title = ""; }, ErrThreadTopologyInvalid},
      {"capital kind", [](auto& c) { c.relation_kind = "Subthread"; }, ErrThreadTopologyInvalid},
      {"unknown trigger", [](auto& c) { c.agent_run_trigger = "cron"; }, ErrThreadTopologyInvalid},
      {"parent run without agent", [](auto& c) { c.parent_agent_run_id = "run_done"; },
       ErrThreadTopologyInvalid},
      {"archived parent", [&](auto& c) { c.parent_chat_id = archived; }, ErrNotFound},
      {"parent of other workspace", [&](auto& c) { c.parent_chat_id = other.chat_id; },
       ErrThreadTopologyOwnershipMismatch},
      {"other project", [&](auto& c) { c.workspace_project_id = other.project_id; },
       ErrThreadTopologyOwnershipMismatch},
      {"account member, not workspace member", [](auto& c) { c.created_by_user_id = "user_x"; },
       ErrThreadTopologyOwnershipMismatch},
      {"missing parent run",
       [](auto& c) {
         c.agent_name = "a";
         c.parent_agent_run_id = "run_none";
       },
       ErrThreadTopologyOwnershipMismatch},
      {"finished parent run",
       [](auto& c) {
         // Without an agent name, this command would be refused with the same Invalid error for
         // having a parent run but no agent, and the finished run would go untested.
         c.agent_name = "a";
         c.parent_agent_run_id = "run_done";
       },
       ErrThreadTopologyInvalid},
      {"missing workflow instance",
       [](auto& c) {
         c.agent_name = "a";
         c.workflow_instance_id = "wfi_none";
       },
       ErrThreadTopologyOwnershipMismatch},
  };
  for (const Case& c : cases) {
    // A fresh command per case keeps one case's change out of the next.
    CreateSubthreadCommand cmd = command(s_.chat_id);
    c.change(cmd);
    auto r = repo_->CreateSubthread(kCtx, cmd);
    // Stops on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameAs(c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(countRows(*tdb_.db(), "chat_relationships"), 0);
}

// The mapping works on message text, even behind a prefix such as "x: ". The ownership text
// becomes the mismatch error, a UNIQUE failure on chat_relationships.child_chat_id becomes "child
// has active parent", and a disk error comes back unchanged.
TEST(ThreadTopologyWriteErrorTest, MapsTriggerAndIndexTexts) {
  base::Error trigger = base::Errorf("x: thread topology ownership mismatch");
  base::Error unique =
      base::Errorf("x: UNIQUE constraint failed: chat_relationships.child_chat_id");
  base::Error other = base::Errorf("x: disk I/O error");
  EXPECT_TRUE(mapThreadTopologyWriteError(trigger).SameAs(ErrThreadTopologyOwnershipMismatch));
  EXPECT_TRUE(mapThreadTopologyWriteError(unique).SameAs(ErrThreadTopologyChildHasActiveParent));
  EXPECT_TRUE(mapThreadTopologyWriteError(other).SameAs(other));
}

}  // namespace
}  // namespace velmora::storage
