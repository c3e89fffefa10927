/*
 * Runs StoreSteeringTranscript against a fixture database and reads the outcome back with SQL
 * counts. SetUp leaves command cmd_s running, and the static builders make a transition, messages
 * and an event that agree on account, workspace, chat and turn, so a test only changes the field
 * it is about. The tests cover the full write, the write without transition or user message, and a
 * table of refused calls after which command, messages, events and chat time must be as they were.
 */
#include "storage/steering_transcript_store.h"

#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::storage {
namespace {

using testing::RuntimeFixture;

// Differs from the whole-second times in the transition and message builders, so a chat whose
// updated_at equals it took its time from the event and not from those.
constexpr const char* kEventTime = "2024-03-01T10:00:00.123456789Z";

class SteeringTranscriptStoreTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test runs on a half-prepared
  // command.
  void SetUp() override { ASSERT_TRUE(runningCommand("cmd_s", "thread.turn.steer")); }

  // Creates a command and moves it to running.
  base::Status runningCommand(const std::string& id, const std::string& type) {
    RuntimeCommand c;
    c.id = id;
    c.account_id = "acc1";
    c.workspace_id = "ws1";
    c.root_chat_id = c.chat_id = "c1";
    c.command_type = type;
    // Derived from the id, so the second command of the refusal test gets its own key: cmd_start
    // has "key-cmd_start", cmd_s has "key-cmd_s".
    c.idempotency_key = "key-" + id;
    c.requested_by_user_id = "u1";
    c.actor_server_installation_id = "srv1";
    c.actor_auth_mode = "local";
    c.created_at = RuntimeFixture::kT;
    VM_RETURN_IF_ERROR(repo.Create(ctx, c));
    // The repository's own transitions take the command to running in two steps, and the first
    // that fails is returned.
    VM_RETURN_IF_ERROR(repo.Transition(ctx, transition(id, "claimed")));
    VM_RETURN_IF_ERROR(repo.Transition(ctx, transition(id, "running")));
    return base::Ok();
  }

  // Repeats the scope, user and actor values that runningCommand stores, so the transition speaks
  // for the same command; change both together.
  static RuntimeCommandTransition transition(const std::string& id, std::string next) {
    RuntimeCommandTransition t;
    t.id = id;
    t.account_id = "acc1";
    t.workspace_id = "ws1";
    t.root_chat_id = t.chat_id = "c1";
    t.requested_by_user_id = "u1";
    t.actor_server_installation_id = "srv1";
    t.actor_auth_mode = "local";
    t.next_status = std::move(next);
    t.timestamp = "2024-03-01T10:00:00Z";
    return t;
  }

  // Chat c1 and turn t1 are the ones steeringEvent uses, which the store compares for the
  // assistant and user messages.
  static Message message(std::string id, std::string role, std::string content) {
    Message m;
    m.id = std::move(id);
    m.chat_id = "c1";
    m.turn_id = "t1";
    m.role = std::move(role);
    m.content = std::move(content);
    m.timestamp = "2024-03-01T10:00:00Z";
    return m;
  }

  // The cmd argument must equal the command id handed to the store, or the call is refused.
  static RuntimeEventAppend steeringEvent(std::string id, const std::string& cmd) {
    RuntimeEventAppend a;
    a.event_id = std::move(id);
    a.account_id = "acc1";
    a.workspace_id = "ws1";
    a.root_chat_id = a.chat_id = "c1";
    a.turn_id = "t1";
    a.event_type = "steering";
    a.event_version = 1;
    a.privacy_class = "local_only";
    a.source_command_id = cmd;
    a.created_at = kEventTime;
    return a;
  }

  int64_t messages() { return f.count("SELECT COUNT(*) FROM messages"); }
  int64_t events() { return f.count("SELECT COUNT(*) FROM runtime_events"); }
  // Works as a flag on cmd_s: 1 while it is running, 0 once it has been completed.
  int64_t running() {
    return f.count(
        "SELECT COUNT(*) FROM runtime_commands WHERE id = 'cmd_s' AND "
        "status = 'running'");
  }

  // Must stay declared ahead of repo, because members are initialised in declaration order and the
  // initialiser of repo calls f.db() and f.rdb().
  RuntimeFixture f;
  RuntimeCommandRepository repo{f.db(), f.rdb()};
  base::Context ctx;
};

TEST_F(SteeringTranscriptStoreTest, StoresEverythingInOneTransaction) {
  auto done = transition("cmd_s", "completed");
  done.result_payload = R"({"steered":true})";
  Message assistant = message("msg_a", "assistant", "partial answer");
  Message user = message("msg_steer_cmd_s", "user", "focus on tests");
  RuntimeEventAppend ev = steeringEvent("evt_s", "cmd_s");

  auto r = repo.StoreSteeringTranscript(ctx, "cmd_s", &done, &assistant, &user, &ev);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->event.source_command_id, "cmd_s");
  // The fixture starts without events in this workspace, so the first append gets sequence number
  // 1.
  EXPECT_EQ(r->event.workspace_seq, 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_commands WHERE id = 'cmd_s' AND "
                    "status = 'completed' AND result = '{\"steered\":true}'"),
            1);
  // The assistant message and the steering message.
  EXPECT_EQ(messages(), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chats WHERE id = 'c1' AND updated_at = ?", {kEventTime}),
            1);

  // The command is completed now: a second transcript is refused.
  RuntimeEventAppend again = steeringEvent("evt_s2", "cmd_s");
  // Uses a fresh event id, so the refusal is due to the completed command and not to a repeated
  // event.
  auto second = repo.StoreSteeringTranscript(ctx, "cmd_s", &done, &assistant, &user, &again);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrRuntimeCommandInvalid));
}

TEST_F(SteeringTranscriptStoreTest, WithoutTransitionUpdatesAssistantAndKeepsCommandRunning) {
  Message assistant = message("msg_a", "assistant", "first");
  {
    // The block ends the life of the connection before the store is called, since the store writes
    // on the same single write connection.
    auto conn = f.db()->Acquire(ctx);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(insertMessage(*conn, assistant));
  }
  // Same id with new content: the stored row has to be updated in place, which is why the message
  // count below stays at 1.
  assistant.content = "first, then steered";
  RuntimeEventAppend ev = steeringEvent("evt_s", "cmd_s");
  auto r = repo.StoreSteeringTranscript(ctx, "cmd_s", nullptr, &assistant, nullptr, &ev);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(running(), 1);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE content = 'first, then steered'"), 1);
}

TEST_F(SteeringTranscriptStoreTest, RefusalsLeaveNothingBehind) {
  // Brought to running like cmd_s, so that its type is the only thing wrong with it in the "start
  // command" case.
  ASSERT_TRUE(runningCommand("cmd_start", "thread.turn.start"));
  {
    auto conn = f.db()->Acquire(ctx);
    ASSERT_TRUE(conn);
    // This row is the target of the case that passes an assistant message under an id already
    // stored with role user.
    ASSERT_TRUE(insertMessage(*conn, message("msg_user_row", "user", "hi")));
  }

  // The defaults form an acceptable call with a transition and no user message; each case spoils
  // it in one respect.
  struct Call {
    std::string command_id = "cmd_s";
    // The qualified name is needed because the member called transition hides the fixture's
    // function inside this struct.
    std::optional<RuntimeCommandTransition> transition =
        SteeringTranscriptStoreTest::transition("cmd_s", "completed");
    Message assistant = message("msg_a", "assistant", "answer");
    std::optional<Message> user;
    RuntimeEventAppend event = steeringEvent("evt_s", "cmd_s");
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work on
    // the Call alone.
    void (*mutate)(Call&);
    const base::Error& want;
  };
  // Cases that switch to another command change the call, event and transition ids together;
  // otherwise the id comparison would refuse the call before the point under test mattered.
  const Case cases[] = {
      {"user message without transition",
       [](Call& c) {
         c.transition.reset();
         c.user = message("msg_steer_cmd_s", "user", "x");
       },
       ErrRuntimeCommandInvalid},
      {"user message with another id", [](Call& c) { c.user = message("msg_other", "user", "x"); },
       ErrRuntimeCommandInvalid},
      {"transition to failed", [](Call& c) { c.transition->next_status = "failed"; },
       ErrRuntimeCommandInvalid},
      {"start command",
       [](Call& c) { c.command_id = c.event.source_command_id = c.transition->id = "cmd_start"; },
       ErrRuntimeCommandInvalid},
      {"event of another type", [](Call& c) { c.event.event_type = "info_message"; },
       ErrRuntimeCommandInvalid},
      {"event of another command", [](Call& c) { c.event.source_command_id = "cmd_x"; },
       ErrRuntimeCommandInvalid},
      {"assistant of another turn", [](Call& c) { c.assistant.turn_id = "t2"; },
       ErrRuntimeCommandInvalid},
      {"assistant id stored with role user", [](Call& c) { c.assistant.id = "msg_user_row"; },
       ErrRuntimeCommandInvalid},
      {"unknown command",
       [](Call& c) { c.command_id = c.event.source_command_id = c.transition->id = "cmd_none"; },
       ErrNotFound},
      {"append with a payload ref of another account",
       [](Call& c) {
         // Only the account, acc2 instead of acc1, disagrees with the event; the 64 characters
         // give the digest its proper SHA-256 length. The error expected is the append's own,
         // passed through unchanged.
         RuntimePayloadRef ref{"ref1",
                               "acc2",
                               "ws1",
                               "c1",
                               "c1",
                               "t1",
                               "evt_s",
                               "tool_output",
                               "local_file",
                               "k",
                               0,
                               "sha256:" + std::string(64, 'a'),
                               "local_only",
                               "bounded_local",
                               kEventTime,
                               std::nullopt};
         c.event.payload_refs.push_back(ref);
       },
       ErrRuntimeEventOwnershipMismatch},
  };
  for (const Case& tc : cases) {
    // Each round builds a fresh Call but shares the database with the earlier rounds, so the
    // counts below also rely on those having left nothing.
    Call call;
    tc.mutate(call);
    auto r = repo.StoreSteeringTranscript(
        ctx, call.command_id, call.transition ? &*call.transition : nullptr, &call.assistant,
        call.user ? &*call.user : nullptr, &call.event);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), tc.want)) << tc.name << ": " << r.error().message();
    EXPECT_EQ(running(), 1) << tc.name;
    EXPECT_EQ(messages(), 1) << tc.name;  // only the seeded user row
    EXPECT_EQ(events(), 0) << tc.name;
  }
  // One check after the loop is enough, as an update by any of the cases would still be visible
  // here.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chats WHERE updated_at = ?", {kEventTime}), 0);
}

}  // namespace
}  // namespace velmora::storage
