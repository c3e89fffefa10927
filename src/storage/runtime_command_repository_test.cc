/*
 * Runs RuntimeCommandRepository against the database that RuntimeFixture sets up: creation under
 * idempotency keys, rejected input, status moves, and creation from several threads at once.
 * startCommand builds a command that Create accepts as it stands, and moveTo derives a matching
 * status move from it, so a test alters a field or two and can pin the outcome on that change. A
 * command has to be created before it is moved, since a move finds its row by id. Row counts read
 * through the fixture then confirm what was really stored.
 */
#include "storage/runtime_command_repository.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "storage/errors.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::storage {
namespace {

using testing::RuntimeFixture;

// Chat and root chat are the same here, so no link between chats is involved until a test changes
// one of them. Status and result stay unset, which lets the first test see Create fill in
// "accepted" and "{}".
RuntimeCommand startCommand(std::string id, std::string key) {
  RuntimeCommand c;
  c.id = std::move(id);
  c.account_id = "acc1";
  c.workspace_id = "ws1";
  c.root_chat_id = "c1";
  c.chat_id = "c1";
  c.command_type = "thread.turn.start";
  c.idempotency_key = std::move(key);
  c.payload = R"({"text":"hi"})";
  c.requested_by_user_id = "u1";
  c.actor_server_installation_id = "srv1";
  c.actor_auth_mode = "local";
  c.created_at = RuntimeFixture::kT;
  return c;
}

// Copies the ids and scope from the command but not its status, so a record kept from before
// earlier moves still works. An empty result asks for the stored result to be kept.
RuntimeCommandTransition moveTo(const RuntimeCommand& c, std::string next, std::string at,
                                std::string result = "") {
  RuntimeCommandTransition t;
  t.id = c.id;
  t.account_id = c.account_id;
  t.workspace_id = c.workspace_id;
  t.root_chat_id = c.root_chat_id;
  t.chat_id = c.chat_id;
  t.requested_by_user_id = "u1";
  t.actor_server_installation_id = "srv1";
  t.actor_auth_mode = "local";
  t.next_status = std::move(next);
  t.timestamp = std::move(at);
  t.result_payload = std::move(result);
  return t;
}

class RuntimeCommandRepositoryTest : public ::testing::Test {
 protected:
  // Must stay above repo: members are initialised in declaration order, and repo takes its two
  // pools from the fixture.
  RuntimeFixture f;
  RuntimeCommandRepository repo{f.db(), f.rdb()};
  base::Context ctx;
};

TEST_F(RuntimeCommandRepositoryTest, CreateIsIdempotentPerWorkspaceKey) {
  RuntimeCommand first = startCommand("cmd_1", "key-1");
  auto created = repo.Create(ctx, first);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(first.status, "accepted");  // written back into the caller's record
  EXPECT_EQ(created->status, "accepted");
  EXPECT_EQ(created->result, "{}");

  // Run it to completion; a repeat with another payload still answers with
  // the first command as it now stands.
  ASSERT_TRUE(repo.Transition(ctx, moveTo(*created, "claimed", "2024-01-01T00:00:01Z")));
  // The steps go one by one because a jump from "claimed" to "completed" is refused, as the status
  // table test shows.
  ASSERT_TRUE(repo.Transition(ctx, moveTo(*created, "running", "2024-01-01T00:00:02Z")));
  ASSERT_TRUE(repo.Transition(
      ctx, moveTo(*created, "completed", "2024-01-01T00:00:03Z", R"({"turn_id":"t1"})")));
  RuntimeCommand again = startCommand("cmd_2", "key-1");
  again.payload = R"({"text":"other"})";
  auto repeated = repo.Create(ctx, again);
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->id, "cmd_1");
  EXPECT_EQ(repeated->payload, R"({"text":"hi"})");
  EXPECT_EQ(repeated->status, "completed");
  EXPECT_EQ(repeated->result, R"({"turn_id":"t1"})");

  // The same key on another chat of the workspace is a different request.
  RuntimeCommand other_chat = startCommand("cmd_3", "key-1");
  // Both ids change together so that the command still names a root chat, leaving the reused key
  // as the reason for the refusal.
  other_chat.chat_id = other_chat.root_chat_id = "c3";
  auto conflict = repo.Create(ctx, other_chat);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrRuntimeCommandIdempotencyConflict));

  // The same key in another workspace is a second command.
  RuntimeCommand other_ws = startCommand("cmd_4", "key-1");
  // Account, workspace, chat and server switch as a set, because a command that mixes owners is
  // refused before it can show anything about keys.
  other_ws.account_id = "acc2";
  other_ws.workspace_id = "ws2";
  other_ws.chat_id = other_ws.root_chat_id = "x1";
  other_ws.actor_server_installation_id = "srv2";
  auto second = repo.Create(ctx, other_ws);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, "cmd_4");
  // Four creates leave two rows: cmd_1 and cmd_4. The repeat cmd_2 and the conflicting cmd_3
  // stored nothing.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_commands"), 2);
}

TEST_F(RuntimeCommandRepositoryTest, CreateRejectsBadCommands) {
  // The lambdas capture nothing, so they convert to plain function pointers. The expected error is
  // held by reference to the shared error value and matched with base::Is.
  struct Case {
    const char* name;
    void (*mutate)(RuntimeCommand&);
    const base::Error& want;
  };
  const Case cases[] = {
      {"blank id", [](RuntimeCommand& c) { c.id = " "; }, ErrRuntimeCommandInvalid},
      {"padded user", [](RuntimeCommand& c) { c.requested_by_user_id = "u1 "; },
       ErrRuntimeCommandInvalid},
      {"empty key", [](RuntimeCommand& c) { c.idempotency_key = ""; },
       ErrRuntimeCommandIdempotencyKeyRequired},
      {"padded key", [](RuntimeCommand& c) { c.idempotency_key = " k"; },
       ErrRuntimeCommandIdempotencyKeyRequired},
      {"unknown type", [](RuntimeCommand& c) { c.command_type = "thread.turn.fork"; },
       ErrRuntimeCommandTypeLocked},
      {"unknown status", [](RuntimeCommand& c) { c.status = "queued"; }, ErrRuntimeCommandInvalid},
      {"chat of another workspace", [](RuntimeCommand& c) { c.chat_id = c.root_chat_id = "x1"; },
       ErrRuntimeCommandOwnershipMismatch},
      {"unknown chat", [](RuntimeCommand& c) { c.chat_id = c.root_chat_id = "nope"; }, ErrNotFound},
      {"workspace without account",
       [](RuntimeCommand& c) {
         // The chat moves along with the workspace, so what remains wrong is the owner: ws3 has no
         // account that could match acc1.
         c.workspace_id = "ws3";
         c.chat_id = c.root_chat_id = "n1";
       },
       ErrRuntimeCommandOwnershipMismatch},
      {"root not linked to chat",
       [](RuntimeCommand& c) {
         // Chat c2 is accepted under root c1 in the subthread test, so this case fails on the
         // pairing with c3 and not on an unknown chat.
         c.root_chat_id = "c3";
         c.chat_id = "c2";
       },
       ErrRuntimeCommandOwnershipMismatch},
      {"requester without workspace membership",
       [](RuntimeCommand& c) { c.requested_by_user_id = "u2"; },
       ErrRuntimeCommandOwnershipMismatch},
      {"server of another account",
       [](RuntimeCommand& c) { c.actor_server_installation_id = "srv2"; },
       ErrRuntimeCommandOwnershipMismatch},
      {"unknown server", [](RuntimeCommand& c) { c.actor_server_installation_id = "srv9"; },
       ErrRuntimeCommandOwnershipMismatch},
  };
  for (const Case& tc : cases) {
    // Id and key can be reused by all cases because a rejected create stores no row; the count
    // after the loop checks exactly that.
    RuntimeCommand c = startCommand("cmd_x", "key-x");
    tc.mutate(c);
    auto r = repo.Create(ctx, c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), tc.want)) << tc.name << ": " << r.error().message();
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_commands"), 0);
}

TEST_F(RuntimeCommandRepositoryTest, SubthreadCommandNeedsLiveRelationship) {
  RuntimeCommand c = startCommand("cmd_sub", "key-sub");
  // With chat c2 under root c1 the two ids differ, so Create now depends on a row in
  // chat_relationships that ties them together.
  c.chat_id = "c2";
  ASSERT_TRUE(repo.Create(ctx, c));

  // There is no WHERE clause, so this archives every relationship in the fixture, including the
  // one cmd_sub was just created through.
  f.exec("UPDATE chat_relationships SET archived_at = ?1", {RuntimeFixture::kT});
  // A new id and key keep this from being taken as a repeat of cmd_sub, so the refusal comes from
  // the archived relationship.
  RuntimeCommand later = startCommand("cmd_sub2", "key-sub2");
  later.chat_id = "c2";
  auto r = repo.Create(ctx, later);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRuntimeCommandOwnershipMismatch));
}

TEST_F(RuntimeCommandRepositoryTest, TransitionFollowsTheStatusTable) {
  struct Case {
    std::vector<std::string> path;  // moves after creation; the last one is checked
    bool ok;
  };
  // Taken together: "accepted" leads to "claimed" or "cancelled", "claimed" to "running" or
  // "failed", and "running" to "completed". The cases also show moves out of "completed", "failed"
  // and "cancelled" being refused, as well as repeating "claimed" or going back to "accepted".
  const Case cases[] = {
      {{"claimed"}, true},
      {{"cancelled"}, true},
      {{"running"}, false},
      {{"completed"}, false},
      {{"claimed", "claimed"}, false},
      {{"claimed", "completed"}, false},
      {{"claimed", "failed"}, true},
      {{"claimed", "running", "completed"}, true},
      {{"claimed", "running", "completed", "failed"}, false},
      {{"claimed", "failed", "running"}, false},
      {{"cancelled", "claimed"}, false},
      {{"claimed", "running", "accepted"}, false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    // The id doubles as the idempotency key, so each path starts from its own new command and not
    // from one moved by an earlier case.
    std::string id = "cmd_t" + std::to_string(n++);
    RuntimeCommand c = startCommand(id, id);
    ASSERT_TRUE(repo.Create(ctx, c));
    for (size_t i = 0; i < tc.path.size(); ++i) {
      auto r = repo.Transition(ctx, moveTo(c, tc.path[i], "2024-01-02T00:00:00Z"));
      // Moves before the last must succeed, or the final check would start from the wrong status.
      // For claimed, running, completed, failed, the first three must pass and "failed" is the one
      // judged.
      bool last = i + 1 == tc.path.size();
      if (!last) {
        ASSERT_TRUE(r) << id << " step " << i;
        continue;
      }
      EXPECT_EQ(bool(r), tc.ok) << id;
      // The kind of error matters too: a scope or input error here would mean the move was refused
      // for another reason than the table.
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), ErrRuntimeCommandInvalidTransition)) << id;
      }
    }
  }
}

TEST_F(RuntimeCommandRepositoryTest, TransitionStampsAndResults) {
  RuntimeCommand c = startCommand("cmd_1", "key-1");
  c.result = R"({"seed":1})";
  ASSERT_TRUE(repo.Create(ctx, c));

  auto claimed = repo.Transition(ctx, moveTo(c, "claimed", "2024-01-02T00:00:01Z"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->result, R"({"seed":1})");  // blank result keeps the stored one
  EXPECT_EQ(claimed->claimed_at, "2024-01-02T00:00:01Z");

  auto failed = repo.Transition(ctx, moveTo(c, "failed", "2024-01-02T00:00:05Z", R"({"e":1})"));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->result, R"({"e":1})");
  // The second move leaves the first stamp alone: claimed_at stays at second 01 while failed_at
  // takes second 05.
  EXPECT_EQ(failed->claimed_at, "2024-01-02T00:00:01Z");
  EXPECT_EQ(failed->failed_at, "2024-01-02T00:00:05Z");
  EXPECT_FALSE(failed->completed_at);
}

TEST_F(RuntimeCommandRepositoryTest, TransitionChecksScopeAndActors) {
  RuntimeCommand c = startCommand("cmd_1", "key-1");
  ASSERT_TRUE(repo.Create(ctx, c));

  // Kept apart from the table below because an unknown id is reported as not found, not as an
  // ownership mismatch.
  auto unknown = moveTo(c, "claimed", "2024-01-02T00:00:00Z");
  unknown.id = "cmd_none";
  auto r = repo.Transition(ctx, unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound));

  struct Case {
    const char* name;
    void (*mutate)(RuntimeCommandTransition&);
    const base::Error& want;
  };
  const Case cases[] = {
      {"blank timestamp", [](RuntimeCommandTransition& t) { t.timestamp = ""; },
       ErrRuntimeCommandInvalid},
      {"unknown status", [](RuntimeCommandTransition& t) { t.next_status = "done"; },
       ErrRuntimeCommandInvalid},
      {"other chat", [](RuntimeCommandTransition& t) { t.chat_id = "c3"; },
       ErrRuntimeCommandOwnershipMismatch},
      {"non-member", [](RuntimeCommandTransition& t) { t.requested_by_user_id = "u2"; },
       ErrRuntimeCommandOwnershipMismatch},
      {"foreign server",
       [](RuntimeCommandTransition& t) { t.actor_server_installation_id = "srv2"; },
       ErrRuntimeCommandOwnershipMismatch},
  };
  for (const Case& tc : cases) {
    // Without the mutation this move from "accepted" to "claimed" would be valid, so the altered
    // field explains the error.
    auto t = moveTo(c, "claimed", "2024-01-02T00:00:00Z");
    tc.mutate(t);
    auto res = repo.Transition(ctx, t);
    ASSERT_FALSE(res) << tc.name;
    EXPECT_TRUE(base::Is(res.error(), tc.want)) << tc.name << ": " << res.error().message();
  }
  // The command is still "accepted", so none of the refused moves changed the row.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_commands WHERE status = 'accepted'"), 1);
}

TEST_F(RuntimeCommandRepositoryTest, ConcurrentCreatesWithOneKeyMakeOneCommand) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  {
    // The inner block matters: a jthread joins when destroyed, so leaving the block waits for all
    // the threads before ids is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. Threads write to
      // different elements of a vector that is not resized, so no lock is needed.
      threads.emplace_back([&, i] {
        RuntimeCommand c = startCommand("cmd_" + std::to_string(i), "same-key");
        auto r = repo.Create(base::Context::Background(), c);
        // A failed create leaves its slot empty. One failure then breaks the equality check below,
        // and the non-empty check catches the case where all of them failed.
        if (r) ids[i] = r->id;
      });
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_commands"), 1);
}

}  // namespace
}  // namespace velmora::storage
