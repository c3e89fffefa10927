/*
 * Tests the life of a runtime turn against a temporary database: starting it, moving it between
 * statuses, asking for its cancellation and recovering what a stopped server left active. Two
 * helpers build a valid start record and a valid status change for one seeded chat, and the tests
 * alter fields of these where they need another case. The fixture gives its tests a ready
 * repository, while the recovery tests make their own because there the lifetime of a repository
 * object stands for the lifetime of a server. Results are checked through returned rows, error
 * sentinels and SQL on the read pool.
 */
#include "storage/runtime_turn_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using testing::RuntimeScope;

const base::Context kTurnCtx = base::Context::Background();

// The root chat and the chat are the same, since a start whose two chat ids differ is refused; a
// test that moves a turn to another chat must change both. Both times start out equal, so a later
// start can show which of them it moves.
RuntimeTurn turnFor(const RuntimeScope& s, std::string id, int64_t last_seq = 0) {
  RuntimeTurn t;
  t.id = std::move(id);
  t.account_id = s.account_id;
  t.workspace_id = s.workspace_id;
  t.root_chat_id = s.chat_id;
  t.chat_id = s.chat_id;
  t.status = "running";
  t.provider_type = "acp";
  t.provider_name = "claude";
  t.last_seq = last_seq;
  t.started_at = "2025-03-01T09:30:00Z";
  t.updated_at = "2025-03-01T09:30:00Z";
  return t;
}

// The default time is one minute after the start time in turnFor. The return fills the record by
// position, and nearly all fields are strings, so two swapped arguments would still compile; the
// seeded chat goes in twice, as root chat and as chat.
RuntimeTurnTransition moveTo(const RuntimeScope& s, std::string id, std::string status,
                             int64_t last_seq, std::string at = "2025-03-01T09:31:00Z") {
  return {std::move(id), s.account_id,      s.workspace_id, s.chat_id,
          s.chat_id,     std::move(status), last_seq,       std::move(at)};
}

// Member order matters: repo_ is initialised from tdb_, so tdb_ must be declared first, and
// destruction in reverse order then drops the repository before its database. GoogleTest builds a
// new fixture for each test, so no turn carries over.
class RuntimeTurnRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { scope_ = testing::SeedRuntimeScope(*tdb_.db(), "a"); }

  testing::TempDatabase tdb_;
  RuntimeScope scope_;
  std::unique_ptr<RuntimeTurnRepository> repo_ = NewRuntimeTurnRepository(tdb_.db(), tdb_.rdb());
};

// The message queue retries a message when the chat is busy by matching these
// exact substrings; the other turn must stay as it was.
TEST_F(RuntimeTurnRepositoryTest, SecondActiveTurnFailsWithTheUniqueTextTheQueueMatches) {
  ASSERT_TRUE(repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_1", 4)));
  // Both statuses must block a second start. The running round comes first because that is what a
  // fresh start stores; the second round moves turn_1 on to waiting_for_permission before trying
  // again.
  for (std::string status : {"running", "waiting_for_permission"}) {
    if (status == "waiting_for_permission") {
      ASSERT_TRUE(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", status, 4)));
    }
    auto second = repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_2"));
    ASSERT_FALSE(second);
    const std::string& text = second.error().message();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the method and the turn id.
    EXPECT_EQ(text.rfind("runtime_turns.UpsertStarted(turn_2): ", 0), 0u) << text;
    for (const char* part : {"UNIQUE constraint failed", "runtime_turns.workspace_id",
                             "runtime_turns.root_chat_id", "runtime_turns.chat_id"}) {
      EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    // Code that never sees SQL knows the busy chat by the sentinel.
    EXPECT_TRUE(base::Is(second.error(), ErrDuplicateKey)) << text;
    // The helper must still recognise the uniqueness failure although the method has put its own
    // prefix in front of the text.
    EXPECT_TRUE(isUniqueConstraintError(second.error())) << text;
    // A refused start leaves no row, so the same turn_2 can be started from nothing at the end of
    // the test.
    EXPECT_TRUE(base::Is(repo_->GetByID(kTurnCtx, "turn_2").error(), ErrNotFound));
    EXPECT_EQ(repo_->GetByID(kTurnCtx, "turn_1")->status, status);
  }

  // A final status frees the chat: the start of turn_2 that failed twice above now succeeds, and
  // turn_2 becomes the chat's active turn.
  ASSERT_TRUE(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "completed", 4)));
  auto after = repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_2"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(repo_
                ->GetActiveByChat(kTurnCtx, {scope_.account_id, scope_.workspace_id, scope_.chat_id,
                                             scope_.chat_id})
                ->id,
            "turn_2");
}

// Eight threads start turn_0 to turn_7 in the same chat. One start must win and the other seven
// must fail on uniqueness; a failure of another kind is reported with its text and not counted, so
// it cannot pass as an expected loss.
TEST_F(RuntimeTurnRepositoryTest, ConcurrentStartsOfOneChatLeaveExactlyOneActiveTurn) {
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, unique{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before these locals go
    // away.
    threads.emplace_back([&, i] {
      auto r = repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_" + std::to_string(i)));
      if (r) {
        ++ok;
      } else if (isUniqueConstraintError(r.error())) {
        ++unique;
      } else {
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  // The counters are final only after every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(unique.load(), kThreads - 1);
}

// The stored turn has sequence 10 and a cancellation asked for at 09:32 when a second start
// arrives with sequence 3. The higher number wins, so 10 stays, and the request with its reason
// survives. The first start time stays at 09:30 while the update time moves to 09:40.
TEST_F(RuntimeTurnRepositoryTest, RepeatedStartKeepsHigherSeqAndPendingCancellation) {
  ASSERT_TRUE(repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_1", 2)));
  ASSERT_TRUE(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "waiting_for_permission", 10)));
  ASSERT_TRUE(repo_->RequestCancellation(
      kTurnCtx, {"turn_1", scope_.account_id, scope_.workspace_id, scope_.chat_id, scope_.chat_id,
                 "user_cancel", "2025-03-01T09:32:00Z"}));

  RuntimeTurn again = turnFor(scope_, "turn_1", 3);
  again.status = "failed";  // ignored: a start always stores running
  again.started_at = "2025-03-01T09:40:00Z";
  again.updated_at = "2025-03-01T09:40:00Z";
  auto row = repo_->UpsertStarted(kTurnCtx, again);
  ASSERT_TRUE(row) << row.error().message();
  // The turn was waiting for permission, so the repeated start really changes the status here.
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->last_seq, 10);
  EXPECT_EQ(row->cancellation_requested_at, "2025-03-01T09:32:00Z");
  EXPECT_EQ(row->cancellation_reason, "user_cancel");
  EXPECT_EQ(row->started_at, "2025-03-01T09:30:00Z");
  EXPECT_EQ(row->updated_at, "2025-03-01T09:40:00Z");

  // After a final status the same start record is refused, so a finished id cannot be brought back
  // to life.
  ASSERT_TRUE(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "cancelled", 11)));
  EXPECT_TRUE(
      base::Is(repo_->UpsertStarted(kTurnCtx, again).error(), ErrRuntimeTurnInvalidTransition));
}

TEST_F(RuntimeTurnRepositoryTest, UpsertStartedRefusesBadRecordsAndForeignScopes) {
  // The second scope supplies an account and a chat that exist, so the refusals below come from
  // wrong ownership and not from unknown ids.
  RuntimeScope other = testing::SeedRuntimeScope(*tdb_.db(), "b");
  // Each case changes a valid record in one respect and names the error that must follow.
  struct Case {
    const char* name;
    std::function<void(RuntimeTurn&)> change;
    const base::Error& want;
  };
  // An unknown status is refused even though a start ignores a known one such as failed. The cases
  // with a missing or foreign chat set both chat ids, because otherwise the root chat mismatch
  // would be reported in place of the ownership error.
  const Case cases[] = {
      {"padded account", [](RuntimeTurn& t) { t.account_id = " " + t.account_id; },
       ErrRuntimeTurnInvalid},
      {"unknown status", [](RuntimeTurn& t) { t.status = "paused"; }, ErrRuntimeTurnInvalid},
      {"negative seq", [](RuntimeTurn& t) { t.last_seq = -1; }, ErrRuntimeTurnInvalid},
      {"root differs", [](RuntimeTurn& t) { t.root_chat_id = "chat_root"; },
       ErrRuntimeTurnRootChatMismatch},
      {"missing chat", [](RuntimeTurn& t) { t.chat_id = t.root_chat_id = "chat_missing"; },
       ErrRuntimeTurnOwnershipMismatch},
      {"other account", [&](RuntimeTurn& t) { t.account_id = other.account_id; },
       ErrRuntimeTurnOwnershipMismatch},
      {"chat of other workspace",
       [&](RuntimeTurn& t) { t.chat_id = t.root_chat_id = other.chat_id; },
       ErrRuntimeTurnOwnershipMismatch},
  };
  for (const Case& c : cases) {
    RuntimeTurn t = turnFor(scope_, "turn_x");
    c.change(t);
    auto r = repo_->UpsertStarted(kTurnCtx, t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameAs(c.want)) << c.name << ": " << r.error().message();
    // A duplicate key error marks a busy chat, which the queue answers with a retry; a refused
    // record must not look like one.
    EXPECT_FALSE(base::Is(r.error(), ErrDuplicateKey)) << c.name;
  }
  // None of the refused cases may have stored the turn. A blank id is an invalid argument, not a
  // turn that was not found.
  EXPECT_TRUE(base::Is(repo_->GetByID(kTurnCtx, "turn_x").error(), ErrNotFound));
  EXPECT_TRUE(repo_->GetByID(kTurnCtx, "  ").error().SameAs(ErrRuntimeTurnInvalid));

  // An existing id may not be restarted from another chat.
  ASSERT_TRUE(repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_1")));
  // The new chat belongs to the same account and workspace and has no active turn, so the chat
  // stored with turn_1 is the only thing that can cause the refusal.
  std::string chat2 = testing::AddChat(*tdb_.db(), scope_, "chat_a2");
  RuntimeTurn moved = turnFor(scope_, "turn_1");
  moved.chat_id = moved.root_chat_id = chat2;
  EXPECT_TRUE(
      repo_->UpsertStarted(kTurnCtx, moved).error().SameAs(ErrRuntimeTurnOwnershipMismatch));
}

TEST_F(RuntimeTurnRepositoryTest, TransitionFollowsTheStateTableAndMergesSeq) {
  ASSERT_TRUE(repo_->UpsertStarted(kTurnCtx, turnFor(scope_, "turn_1", 10)));
  // Moving to the status the turn already has is refused, so a running turn cannot be set to
  // running again by a transition, unlike by a repeated start.
  EXPECT_TRUE(base::Is(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "running", 1)).error(),
                       ErrRuntimeTurnInvalidTransition));

  // Sequence numbers merge to the higher one: 3 against a stored 10 leaves 10, and the next move
  // with 12 raises it to 12. Waiting is not a final status, so no completion time is set.
  auto waiting = repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "waiting_for_permission", 3));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->last_seq, 10);
  EXPECT_FALSE(waiting->completed_at);
  auto back = repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "running", 12));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->last_seq, 12);

  // A wrong workspace on an existing turn is an ownership error, while an id that was never
  // started is reported as not found.
  RuntimeTurnTransition foreign = moveTo(scope_, "turn_1", "failed", 12);
  foreign.workspace_id = "ws_other";
  EXPECT_TRUE(repo_->Transition(kTurnCtx, foreign).error().SameAs(ErrRuntimeTurnOwnershipMismatch));
  EXPECT_TRUE(base::Is(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_9", "failed", 0)).error(),
                       ErrNotFound));

  // The time of a transition to a final status becomes the completion time.
  auto failed =
      repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "failed", 12, "2025-03-01T09:50:00Z"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->completed_at, "2025-03-01T09:50:00Z");
  // A failed turn accepts neither another final status nor a request for cancellation.
  EXPECT_TRUE(
      base::Is(repo_->Transition(kTurnCtx, moveTo(scope_, "turn_1", "completed", 12)).error(),
               ErrRuntimeTurnInvalidTransition));
  EXPECT_TRUE(
      base::Is(repo_
                   ->RequestCancellation(
                       kTurnCtx, {"turn_1", scope_.account_id, scope_.workspace_id, scope_.chat_id,
                                  scope_.chat_id, "x", "2025-03-01T10:00:00Z"})
                   .error(),
               ErrRuntimeTurnInvalidTransition));
}

// Rows left active by a crashed server: the reopened store cancels them with
// their pending permission requests and leaves finished rows alone.
TEST(RuntimeTurnRecoveryTest, ReopenedStoreCancelsWhatTheCrashedServerLeft) {
  testing::TempDatabase tdb;
  // The path is kept as a copy because the same database is opened again from it after the first
  // service is closed.
  std::string path = tdb.path();
  RuntimeScope s = testing::SeedRuntimeScope(*tdb.db(), "a");
  {
    auto crashed = NewRuntimeTurnRepository(tdb.db(), tdb.rdb());
    // The empty database recovers nothing and does not fail.
    EXPECT_EQ(crashed->RecoverInterruptedActiveTurns(kTurnCtx, "2025-03-01T09:00:00Z",
                                                     "server_restarted"),
              0);
    // Each turn needs its own chat, as one chat holds a single active turn. Seeding scope "a"
    // already made chat_a, so the loop below adds only the other three.
    const char* chats[] = {"chat_a", "chat_b", "chat_c", "chat_d"};
    for (int i = 1; i < 4; ++i) testing::AddChat(*tdb.db(), s, chats[i]);
    for (int i = 0; i < 4; ++i) {
      // Index 5 is the letter after "chat_", so chat_b gets turn_b. Every turn starts with
      // sequence 5, the base for the numbers expected after recovery.
      RuntimeTurn t = turnFor(s, std::string("turn_") + chats[i][5], 5);
      t.chat_id = t.root_chat_id = chats[i];
      ASSERT_TRUE(crashed->UpsertStarted(kTurnCtx, t));
    }
    // This turn already carries a user's request when the server stops; recovery must keep that
    // time and reason.
    ASSERT_TRUE(
        crashed->RequestCancellation(kTurnCtx, {"turn_a", s.account_id, s.workspace_id, "chat_a",
                                                "chat_a", "user_cancel", "2025-03-01T09:35:00Z"}));
    // turn_b handed out live numbers up to 1024 (recorded ahead of use; a
    // lower record never lowers it), which no stored row shows otherwise.
    {
      // The connection lives only inside this block, so it is given up before the repository
      // writes again.
      auto conn = tdb.db()->Acquire(kTurnCtx);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(raiseRuntimeTurnLiveSeqCeiling(*conn, "turn_b", 1024));
      ASSERT_TRUE(raiseRuntimeTurnLiveSeqCeiling(*conn, "turn_b", 10));
      ASSERT_TRUE(raiseRuntimeTurnLiveSeqCeiling(*conn, "turn_unknown", 10));  // nothing to raise
      EXPECT_TRUE(
          raiseRuntimeTurnLiveSeqCeiling(*conn, " ", 10).error().SameAs(ErrRuntimeTurnInvalid));
      EXPECT_TRUE(raiseRuntimeTurnLiveSeqCeiling(*conn, "turn_b", -1)
                      .error()
                      .SameAs(ErrRuntimeTurnInvalid));
    }
    // moveTo fills in the seeded chat, so the transitions for turn_c and turn_d must be pointed at
    // their own chats or they would be refused.
    RuntimeTurnTransition wait = moveTo(s, "turn_c", "waiting_for_permission", 5);
    wait.chat_id = wait.root_chat_id = "chat_c";
    ASSERT_TRUE(crashed->Transition(kTurnCtx, wait));
    RuntimeTurnTransition done = moveTo(s, "turn_d", "completed", 5);
    done.chat_id = done.root_chat_id = "chat_d";
    ASSERT_TRUE(crashed->Transition(kTurnCtx, done));
    // Only perm_1 is both pending and tied to a turn that is still active. perm_2 is already
    // resolved, and perm_3 is pending but belongs to a completed turn, so both must stay as they
    // are.
    for (auto [id, turn, status] :
         {std::tuple{"perm_1", "turn_c", "pending"}, std::tuple{"perm_2", "turn_c", "resolved"},
          std::tuple{"perm_3", "turn_d", "pending"}}) {
      std::string chat = std::string("chat_") + turn[5];
      testing::MustExec(*tdb.db(),
                        "INSERT INTO runtime_pending_permissions (id, account_id, workspace_id, "
                        "root_chat_id, chat_id, turn_id, session_id, status, created_at, "
                        "expires_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'acp_sess', ?, "
                        "'2025-03-01T09:36:00Z', '2025-03-01T09:41:00Z', '2025-03-01T09:36:00Z')",
                        {id, s.account_id, s.workspace_id, chat, chat, turn, status});
    }
    // The repository is dropped without any cleanup, like a killed process.
  }
  // The first service must be closed before the path is opened again, so that the new service
  // stands for a restart and not for a second live server.
  ASSERT_TRUE(tdb.service().Close());

  auto reopened = NewDatabaseService(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto repo = NewRuntimeTurnRepository((*reopened)->db(), (*reopened)->rdb());
  auto n =
      repo->RecoverInterruptedActiveTurns(kTurnCtx, "2025-03-01T10:00:00Z", "server_restarted");
  ASSERT_TRUE(n) << n.error().message();
  // The three are turn_a, turn_b and turn_c; turn_d had completed before the stop.
  EXPECT_EQ(*n, 3);

  // Recovery adds the completion time but does not overwrite the earlier cancellation request.
  // turn_c below had no request, so it gets the recovery reason instead.
  auto a = repo->GetByID(kTurnCtx, "turn_a");
  EXPECT_EQ(a->status, "cancelled");
  EXPECT_EQ(a->cancellation_requested_at, "2025-03-01T09:35:00Z");
  EXPECT_EQ(a->cancellation_reason, "user_cancel");
  EXPECT_EQ(a->completed_at, "2025-03-01T10:00:00Z");
  EXPECT_EQ(a->last_seq, 6);  // its closing "cancelled" event
  auto c = repo->GetByID(kTurnCtx, "turn_c");
  EXPECT_EQ(c->status, "cancelled");
  EXPECT_EQ(c->cancellation_reason, "server_restarted");
  EXPECT_EQ(repo->GetByID(kTurnCtx, "turn_d")->status, "completed");

  // Each cancelled turn's replay ends with one durable "cancelled" event that
  // says why, numbered above every number the turn had: its stored last one,
  // or the live ceiling recorded; the finished turn gets none.
  {
    auto ev = (*reopened)->rdb()->Query(
        kTurnCtx,
        "SELECT turn_id, turn_seq, event_type, payload, created_at FROM runtime_events "
        "ORDER BY turn_id, turn_seq");
    ASSERT_TRUE(ev);
    std::vector<std::string> events;
    while (*ev->Step()) {
      events.push_back(ev->Text(0) + " " + ev->Text(1) + " " + ev->Text(2) + " " + ev->Text(3) +
                       " " + ev->Text(4));
    }
    // The event gives the recovery reason for all three turns, even for turn_a, whose row keeps
    // user_cancel.
    const std::string tail = R"( cancelled {"reason":"server_restarted"} 2025-03-01T10:00:00Z)";
    // turn_a and turn_c had 5 as their last number, so their event gets 6. turn_b also had 5
    // stored but a live ceiling of 1024, so its event gets 1025.
    EXPECT_EQ(events, (std::vector<std::string>{"turn_a 6" + tail, "turn_b 1025" + tail,
                                                "turn_c 6" + tail}));
    EXPECT_EQ(repo->GetByID(kTurnCtx, "turn_b")->last_seq, 1025);
  }
  auto st = (*reopened)->rdb()->Query(
      kTurnCtx,
      "SELECT id, status, COALESCE(resolution_reason, '') FROM runtime_pending_permissions "
      "ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  while (*st->Step()) rows.push_back(st->Text(0) + " " + st->Text(1) + " " + st->Text(2));
  // The empty reason of an untouched row leaves a trailing space in the joined text.
  EXPECT_EQ(rows, (std::vector<std::string>{"perm_1 cancelled server_restarted", "perm_2 resolved ",
                                            "perm_3 pending "}));
  // Drops the open query before the service is closed below; the events query above ended with its
  // own block.
  st = {};

  // A blank time is refused even when no turn is left to recover.
  EXPECT_TRUE(repo->RecoverInterruptedActiveTurns(kTurnCtx, " ", "server_restarted")
                  .error()
                  .SameAs(ErrRuntimeTurnInvalid));
  ASSERT_TRUE((*reopened)->Close());
}

// A second server opened on a database a live server still uses must not
// cancel the live server's turns.
TEST(RuntimeTurnRecoveryTest, SecondLiveServerLeavesTheFirstServersTurnsAlone) {
  testing::TempDatabase tdb;
  RuntimeScope s = testing::SeedRuntimeScope(*tdb.db(), "a");
  auto first = NewRuntimeTurnRepository(tdb.db(), tdb.rdb());
  // The first server recovers on an empty database before it starts a turn, the same order a real
  // start-up would need to avoid cancelling its own work.
  ASSERT_EQ(
      first->RecoverInterruptedActiveTurns(kTurnCtx, "2025-03-01T09:00:00Z", "server_restarted"),
      0);
  ASSERT_TRUE(first->UpsertStarted(kTurnCtx, turnFor(s, "turn_live")));

  // Both repositories use the same pools, so what tells the servers apart is the repository object
  // itself.
  auto second = NewRuntimeTurnRepository(tdb.db(), tdb.rdb());
  EXPECT_EQ(
      second->RecoverInterruptedActiveTurns(kTurnCtx, "2025-03-01T10:00:00Z", "server_restarted"),
      0);
  EXPECT_EQ(first->GetByID(kTurnCtx, "turn_live")->status, "running");

  first.reset();  // the first server exits; what it left is now left over
  auto third = NewRuntimeTurnRepository(tdb.db(), tdb.rdb());
  // The one recovered turn is turn_live. The second repository is still alive at this point, but
  // it did not start that turn and so does not protect it.
  EXPECT_EQ(
      third->RecoverInterruptedActiveTurns(kTurnCtx, "2025-03-01T11:00:00Z", "server_restarted"),
      1);
}

// Start and cancel commands a crashed server left claimed or running are
// failed with its turns; steering commands and finished ones keep their state.
TEST(RuntimeTurnRecoveryTest, RecoveryFailsTheCommandsTheCrashedServerLeftOpen) {
  testing::TempDatabase tdb;
  RuntimeScope s = testing::SeedRuntimeScope(*tdb.db(), "a");
  // The commands below name srv_a as their acting installation, so its row is inserted first.
  testing::MustExec(*tdb.db(),
                    "INSERT INTO server_installations (id, account_id, server_kind, created_at, "
                    "updated_at) VALUES ('srv_a', ?, 'local', '2025-03-01T09:00:00Z', "
                    "'2025-03-01T09:00:00Z')",
                    {s.account_id});
  // status is what the stopped server left and want is what must be stored after recovery.
  struct Row {
    const char* id;
    const char* type;
    const char* status;
    const char* want;
  };
  const Row rows[] = {
      {"cmd_1", "thread.turn.start", "claimed", "failed"},
      {"cmd_2", "thread.turn.start", "running", "failed"},
      {"cmd_3", "thread.turn.cancel", "running", "failed"},
      {"cmd_4", "thread.turn.steer", "running", "running"},
      {"cmd_5", "thread.turn.start", "accepted", "accepted"},
      {"cmd_6", "thread.turn.start", "completed", "completed"},
  };
  // Each command gets its own idempotency key, such as key-cmd_1, so the rows stay distinct.
  for (const Row& r : rows) {
    testing::MustExec(*tdb.db(),
                      "INSERT INTO runtime_commands (id, account_id, workspace_id, root_chat_id, "
                      "chat_id, command_type, status, idempotency_key, requested_by_user_id, "
                      "actor_server_installation_id, actor_auth_mode, created_at) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, 'srv_a', 'server_session', "
                      "'2025-03-01T09:00:00Z')",
                      {r.id, s.account_id, s.workspace_id, s.chat_id, s.chat_id, r.type, r.status,
                       std::string("key-") + r.id, s.user_id});
  }
  auto repo = NewRuntimeTurnRepository(tdb.db(), tdb.rdb());
  // No turn was started in this test, so commands must be failed even when there is no turn to
  // cancel. The check is for success only, not for the returned count.
  ASSERT_TRUE(
      repo->RecoverInterruptedActiveTurns(kTurnCtx, "2025-03-01T10:00:00Z", "server_restarted"));
  for (const Row& r : rows) {
    auto st = tdb.rdb()->Query(
        kTurnCtx, "SELECT status, COALESCE(failed_at, '') FROM runtime_commands WHERE id = ?",
        {r.id});
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), r.want) << r.id;
    // A failed command carries the recovery time; the others have no failure time, which the query
    // turns into an empty text. The conversion to std::string makes the comparison look at
    // characters and not at pointers.
    EXPECT_EQ(st->Text(1), std::string(r.want) == "failed" ? "2025-03-01T10:00:00Z" : "") << r.id;
  }
}

}  // namespace
}  // namespace velmora::storage
