/*
 * Checks the command texts and the rule that one key starts one turn: on repeats, between threads,
 * between processes, after failed completions and after a restart. The start tests run
 * executeRuntimeTurnStartCommand on a TurnRoutesFixture and compare its outcome with rows read by
 * SQL and, within one process, with the calls counted by Starter. FlakyCompletionPort makes the
 * completed move fail on purpose. The two-process test runs this same binary again with a filter,
 * hands over its inputs in environment variables and releases both children through one pipe.
 */
#include "api/turns/runtime_turn_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "api/turns/turn_routes_testing.h"
#include "state/runtimestate/command_storage_adapter.h"

namespace velmora::api {
namespace {

namespace rc = runtimecommands;
using testing::TurnRoutesFixture;

// A start function over the fixture's turn runtime, counting its calls.
struct Starter {
  // Not owned; the fixture must outlive the starter.
  TurnRoutesFixture* f;
  // Atomic because the concurrent test may call the function from several threads.
  std::atomic<int> calls{0};
  // The function captures `this`, so the Starter must outlive it, and functions taken from one
  // Starter add to the same count.
  ReplyTurnStarter Fn() {
    return [this](const base::Context&,
                  const ReplyTurnRequest& req) -> base::Result<std::shared_ptr<ChatTurn>> {
      // Counted before the start is tried, so a start refused because the chat is busy counts as
      // well.
      ++calls;
      auto ref = f->runtime->StartTurn(f->ctx, {.account_id = f->account,
                                                .workspace_id = f->ws,
                                                .chat_id = req.chat_id,
                                                .route = {.family = "llm", .provider_id = "fake"}});
      if (!ref) return base::Fail(ref.error());
      // The runtime gives back a reference only; the turn object comes from the manager by id, the
      // same lookup that a replay makes.
      return f->turns->GetTurn(ref->turn_id);
    };
  }
};

// An empty `chat` means the fixture's main chat. One id goes into both the command scope and the
// request, so the command and the turn belong to the same chat. The key is passed as given, which
// lets a test send it with blanks around it.
RuntimeTurnStartInput Input(TurnRoutesFixture& f, const std::string& key,
                            const std::string& chat = "") {
  const std::string c = chat.empty() ? f.chat : chat;
  return {.actor = ActorFromContext(f.ctx).first,
          .workspace_id = f.ws,
          .chat_id = c,
          .idempotency_key = key,
          .payload = runtimeTurnStartCommandPayload("m", "fake", 0, ""),
          .request = {.chat_id = c, .prompt = "hi", .latency_correlation_id = key}};
}

// Reads the row itself, since a handle shows only what its holder last read or wrote.
std::string CommandStatus(TurnRoutesFixture& f, const std::string& id) {
  return f.QueryText("SELECT status FROM runtime_commands WHERE id = ?", {id});
}

// Whole strings are compared, so a changed key order or a lost trim fails here.
TEST(RuntimeTurnCommandPayloads, KeysInOrderAndResultReaders) {
  EXPECT_EQ(
      runtimeTurnStartCommandPayload(" m ", " p ", 2, " run "),
      R"({"agent_run_id":"run","attachment_count":2,"model":"m","provider":"p","source":"http"})");
  EXPECT_EQ(runtimeTurnCancelCommandPayload("turn_1", "user_requested"),
            R"({"reason":"user_requested","source":"http","turn_id":"turn_1"})");
  EXPECT_EQ(runtimeTurnCancelCommandResult(false, "turn_1"),
            R"({"cancelled":false,"turn_id":"turn_1"})");
  struct Case {
    const char* result;
    std::optional<std::string> turn_id;
    std::optional<bool> cancelled;
  };
  // Each text goes through both readers, so one that suits the first must still give none in the
  // second: {"turn_id":" t1 "} has an id but no flag.
  const Case cases[] = {
      {R"({"turn_id":" t1 "})", "t1", std::nullopt},
      {R"({"turn_id":"  "})", std::nullopt, std::nullopt},
      {R"({"cancelled":true,"turn_id":"t2"})", "t2", true},
      {R"({"cancelled":"yes"})", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeCommandResultTurnID(c.result), c.turn_id) << c.result;
    EXPECT_EQ(runtimeCommandResultCancelled(c.result), c.cancelled) << c.result;
  }
}

// Every answer a key can get, by the state its command is in.
TEST(RuntimeTurnStartCommand, RepeatedKeyAnswersFromTheCommandState) {
  TurnRoutesFixture f;
  Starter start{&f};
  const auto actor = ActorFromContext(f.ctx).first;

  // First use: one turn, the command completed with its id.
  auto first = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "k1"), start.Fn());
  // The streamed message is evaluated only when the assertion fails, that is when `error` holds a
  // value, so an empty optional is not dereferenced.
  ASSERT_FALSE(first.error) << first.error->message();
  ASSERT_TRUE(first.turn);
  ASSERT_TRUE(first.handle);
  EXPECT_EQ(CommandStatus(f, first.handle->command_id), "completed");
  // Once the command is completed, a repeat finds the turn through this stored text, so it must
  // name the turn just started.
  EXPECT_EQ(runtimeCommandResultTurnID(f.QueryText(
                "SELECT result FROM runtime_commands WHERE id = ?", {first.handle->command_id})),
            first.turn->id);

  // Repeat: the same turn and command, nothing started.
  auto again = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "  k1 "), start.Fn());
  ASSERT_FALSE(again.error);
  // The key was sent as "  k1 " and still finds the command of "k1", because it is trimmed before
  // use.
  EXPECT_EQ(again.earlier_turn_id, first.turn->id);
  // Compares the pointers and not just the ids: the turn is still in the manager's memory, so the
  // replay returns the same object.
  EXPECT_EQ(again.turn, first.turn);
  EXPECT_EQ(again.handle->command_id, first.handle->command_id);
  EXPECT_EQ(start.calls, 1);

  // The chat is busy now: the start fails, its command is failed, and its
  // key answers "already terminal" from then on.
  auto busy = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "k2"), start.Fn());
  ASSERT_TRUE(busy.error);
  // The starter's own error comes through unchanged, so a caller can tell a busy chat from a
  // trouble with the command.
  EXPECT_TRUE(base::Is(*busy.error, ErrChatAlreadyHasActiveTurn));
  EXPECT_EQ(CommandStatus(f, busy.handle->command_id), "failed");
  auto busy_again = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "k2"), start.Fn());
  EXPECT_TRUE(busy_again.terminal);
  ASSERT_TRUE(busy_again.error);
  EXPECT_EQ(busy_again.error->message(), "runtime command is already terminal");
  EXPECT_EQ(busy_again.handle->command_id, busy.handle->command_id);

  // Commands set into the other states by hand.
  struct Case {
    const char* key;
    // Applied in order, each from the state that the one before left in the handle.
    std::vector<const char*> moves;
    const char* result;  // written with the last move when set
    bool pending, terminal;
    const char* error;
  };
  // The hand-set commands started no turn, so nothing is remembered for them and claimed or
  // running gives plain pending. "k-no-turn" is completed but its result names no turn, which is
  // an error and neither pending nor terminal.
  const Case cases[] = {
      {"k-claimed", {"claimed"}, nullptr, true, false, nullptr},
      {"k-running", {"claimed", "running"}, nullptr, true, false, nullptr},
      {"k-cancelled", {"cancelled"}, nullptr, false, true, "runtime command is already terminal"},
      {"k-no-turn",
       {"claimed", "running", "completed"},
       R"({"other":1})",
       false,
       false,
       "runtime turn start command result invalid: completed command {} missing turn_id"},
  };
  for (const auto& c : cases) {
    // The scope has to match the one built from Input below, with one chat as both root and chat,
    // or the key would be refused as a conflict. The payload is left empty here, and the key is
    // found all the same.
    auto h = f.commands->createScopedRuntimeTurnCommand(
        f.ctx, f.ws, f.other_chat, f.other_chat,
        {.actor = actor, .command_type = rc::kCommandTypeTurnStart, .idempotency_key = c.key});
    ASSERT_TRUE(h && *h) << c.key;
    for (size_t i = 0; i < c.moves.size(); ++i) {
      std::optional<std::string> result;
      // The result goes with the last move only, as a real start writes it together with
      // completed.
      if (c.result && i + 1 == c.moves.size()) result = c.result;
      ASSERT_TRUE(
          f.commands->transitionRuntimeCommand(f.ctx, &**h, c.moves[i], "test", actor, result))
          << c.key;
    }
    auto out = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, c.key, f.other_chat),
                                                          start.Fn());
    EXPECT_EQ(out.pending, c.pending) << c.key;
    EXPECT_EQ(out.terminal, c.terminal) << c.key;
    EXPECT_FALSE(out.turn) << c.key;
    ASSERT_TRUE(out.handle) << c.key;
    EXPECT_EQ(out.handle->command_id, (*h)->command_id) << c.key;
    if (c.error) {
      ASSERT_TRUE(out.error) << c.key;
      std::string want = c.error;
      // The command id is known only at run time, so it replaces the two characters of the
      // placeholder here.
      if (auto at = want.find("{}"); at != std::string::npos) {
        want.replace(at, 2, (*h)->command_id);
      }
      EXPECT_EQ(out.error->message(), want);
    } else {
      EXPECT_FALSE(out.error) << c.key << ": " << out.error->message();
    }
  }
  // One call for k1 and one for the refused k2; the repeats and the hand-set commands did not
  // reach the starter.
  EXPECT_EQ(start.calls, 2);

  // A key already used by another chat of the workspace is a conflict.
  auto conflict =
      f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "k1", f.other_chat), start.Fn());
  ASSERT_TRUE(conflict.error);
  EXPECT_EQ(conflict.error->message(),
            "runtime command idempotency key conflicts with a different command scope");
  // The conflict arises while the command is created, before a start is tried, so the count stays
  // at 2.
  EXPECT_EQ(start.calls, 2);
}

TEST(RuntimeTurnStartCommand, NoKeyOrNoCommandStoreRunsWithoutACommand) {
  TurnRoutesFixture f;
  Starter start{&f};
  auto out = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "  "), start.Fn());
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.turn);
  // No handle in the outcome goes with no row in the table, which the count below confirms.
  EXPECT_FALSE(out.handle);
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM runtime_commands"), "0");

  // Built without a command service, so even a real key gives no command and the start simply
  // runs.
  RuntimeTurnCommands memory({.turns = f.turns});
  // The first turn has to end here, or the chat would be busy and the next start would fail for
  // that reason.
  ASSERT_TRUE(f.runtime->CompleteTurn(f.ctx, out.turn->id));
  auto plain = memory.executeRuntimeTurnStartCommand(f.ctx, Input(f, "k"), start.Fn());
  ASSERT_FALSE(plain.error);
  EXPECT_TRUE(plain.turn);
  EXPECT_FALSE(plain.handle);
  EXPECT_EQ(start.calls, 2);
}

// Many requests with one key at once: one turn, and every other request is
// told the command is being started (or has been), never an error.
TEST(RuntimeTurnStartCommand, ConcurrentStartsWithOneKeyStartOneTurn) {
  TurnRoutesFixture f;
  Starter start{&f};
  constexpr int kRequests = 8;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // does not reallocate. The joins make the writes visible to the checks below.
  std::vector<RuntimeTurnStartOutcome> outs(kRequests);
  // The threads spin on this flag so that they reach the claim close together and not in the order
  // they were created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      outs[i] = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "same"), start.Fn());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(start.calls, 1);
  int started = 0;
  std::string turn_id;
  for (const auto& o : outs) {
    EXPECT_FALSE(o.error) << o.error->message();
    ASSERT_TRUE(o.handle);
    EXPECT_EQ(o.handle->command_id, outs[0].handle->command_id);
    // A turn without an earlier id marks the request that won the claim. A replay that finds the
    // turn sets both fields, so testing the turn alone would count it as a start.
    if (o.turn && o.earlier_turn_id.empty()) {
      ++started;
      turn_id = o.turn->id;
    } else {
      EXPECT_TRUE(o.pending || !o.earlier_turn_id.empty());
    }
  }
  EXPECT_EQ(started, 1);
  // The threads are joined, so the winner has written its completion by now, even if others were
  // told pending before that.
  EXPECT_EQ(f.QueryText("SELECT status FROM runtime_commands"), "completed");
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM runtime_turns"), "1");
}

// A port whose "completed" moves fail a given number of times.
class FlakyCompletionPort final : public rc::CommandPort {
 public:
  // `failures` counts completed moves and not requests: with 2, the first two fail and the third
  // goes through.
  FlakyCompletionPort(persistence::RuntimeCommandRepository& repo, int failures)
      : failures_(failures), inner_(repo) {}
  base::Result<rc::Command> CreateCommand(const base::Context& ctx,
                                          const rc::CreateCommandRecord& r) override {
    return inner_.CreateCommand(ctx, r);
  }
  base::Result<rc::Command> TransitionCommand(const base::Context& ctx,
                                              const rc::StatusTransition& t) override {
    // Creation and the other moves pass through, so a command still reaches running before its
    // completion fails.
    if (t.to_status == rc::kCommandStatusCompleted && failures_ > 0) {
      --failures_;
      // This is not an invalid transition, so completeStart goes on to its next attempt and does
      // not stop at the first.
      return base::Fail(base::Error::New("database is locked"));
    }
    return inner_.TransitionCommand(ctx, t);
  }
  std::atomic<int> failures_;

 private:
  runtimestate::StorageAdapter inner_;
};

TEST(RuntimeTurnStartCommand, FailedCompletionIsRetriedAndTheKeyStillFindsTheTurn) {
  TurnRoutesFixture f;
  Starter start{&f};
  // Both parts below write through the fixture's own repository, so CommandStatus sees their rows.
  auto& repo = *SQLiteStorePorts(*f.sqlite).runtime_commands;

  // Two failures, three attempts: written on the third.
  {
    auto port = std::make_shared<FlakyCompletionPort>(repo, 2);
    // The service gets a raw pointer, so `port` is declared before it and outlives it.
    auto svc = std::make_shared<rc::Service>(port.get());
    RuntimeTurnCommands commands({.commands = svc,
                                  .turns = f.turns,
                                  .completion_attempts = 3,
                                  .completion_retry_delay = std::chrono::milliseconds(0)});
    auto out = commands.executeRuntimeTurnStartCommand(f.ctx, Input(f, "r1"), start.Fn());
    ASSERT_FALSE(out.error);
    EXPECT_EQ(CommandStatus(f, out.handle->command_id), "completed");
    // Ends this turn so that the chat is free for the start with r2.
    ASSERT_TRUE(f.runtime->CompleteTurn(f.ctx, out.turn->id));
  }
  // It keeps failing: the turn runs, the command stays running, and the key
  // answers with the turn (while the process lives) instead of 202; once the
  // store works again the repeat writes the completion.
  auto port = std::make_shared<FlakyCompletionPort>(repo, 3);
  auto svc = std::make_shared<rc::Service>(port.get());
  RuntimeTurnCommands commands({.commands = svc,
                                .turns = f.turns,
                                .completion_attempts = 3,
                                .completion_retry_delay = std::chrono::milliseconds(0)});
  // Three failures use up the three attempts of this request, so the first completed move to get
  // through is the fourth, made by the repeat below.
  auto out = commands.executeRuntimeTurnStartCommand(f.ctx, Input(f, "r2"), start.Fn());
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(out.turn);
  // The start reported no error although its completion is unwritten, because the turn itself
  // runs.
  EXPECT_EQ(CommandStatus(f, out.handle->command_id), "running");
  // This has to be the same `commands` object, since the turn id is remembered in its memory. The
  // repeat finds the command running, takes the id from there and tries the completed move again
  // before it answers.
  auto again = commands.executeRuntimeTurnStartCommand(f.ctx, Input(f, "r2"), start.Fn());
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.pending);
  EXPECT_EQ(again.earlier_turn_id, out.turn->id);
  EXPECT_EQ(again.turn, out.turn);
  EXPECT_EQ(CommandStatus(f, out.handle->command_id), "completed");
  // One start for r1 and one for r2; the repeat added none.
  EXPECT_EQ(start.calls, 2);
}

// One key sent to two server processes on one database file at once: one
// turn, and the other process answers pending or with that turn.
constexpr const char* kChildDBEnv = "VELMORA_TEST_COMMAND_CHILD_DB";
// The number of the pipe's read end as text. The descriptor stays open across execv because pipe()
// does not set close-on-exec.
constexpr const char* kChildGoEnv = "VELMORA_TEST_COMMAND_CHILD_GO_FD";
// The file a child writes its verdict to, read by the parent after that child has ended.
constexpr const char* kChildOutEnv = "VELMORA_TEST_COMMAND_CHILD_OUT";

// Runs in the processes that the next test starts. In an ordinary run the variable is unset and
// the test skips itself.
TEST(RuntimeTurnStartCommandChild, StartOnce) {
  const char* db = std::getenv(kChildDBEnv);
  if (!db) GTEST_SKIP() << "run by TwoProcessesWithOneKeyStartOneTurn";
  // The store is opened before the wait below, so the time this takes does not set the two starts
  // apart.
  TurnRoutesFixture f({.db_path = db});
  Starter start{&f};
  char go = 0;
  // Blocks until the parent writes. Taking a single byte leaves the other one for the second
  // child.
  ASSERT_EQ(::read(std::atoi(std::getenv(kChildGoEnv)), &go, 1), 1);
  auto out = f.commands->executeRuntimeTurnStartCommand(f.ctx, Input(f, "shared"), start.Fn());
  // The order of these tests matters: a replay may set both earlier_turn_id and turn, so the
  // earlier id is looked at first, or a replay would be reported as a start.
  std::string verdict = out.error                      ? "error " + out.error->message()
                        : out.pending                  ? "pending"
                        : !out.earlier_turn_id.empty() ? "earlier " + out.earlier_turn_id
                        : out.turn                     ? "started " + out.turn->id
                                                       : "nothing";
  // The temporary stream is closed at the end of this statement, so the verdict is written out
  // before the process ends.
  std::ofstream(std::getenv(kChildOutEnv)) << verdict;
}

TEST(RuntimeTurnStartCommand, TwoProcessesWithOneKeyStartOneTurn) {
  std::string db;
  base::testing::TempDir dir;
  {
    TurnRoutesFixture seed({.db_path = ""});
    db = dir.File("shared.db");
    // Move the seeded database to a path both children open.
    ASSERT_TRUE(seed.sqlite->Close());
    // Copied after Close, so that the new file does not miss changes still held by an open
    // database.
    std::filesystem::copy_file(seed.path, db);
    seed.sqlite.reset();
    seed.store.reset();
  }
  // One pipe serves both children: they read from go[0], and the parent writes to go[1].
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    std::string out = dir.File("child" + std::to_string(i));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child execs a fresh run at once and does not go on with the state copied by fork. It
    // gets to _exit(127) only when execv fails, and the parent then sees a nonzero status.
    if (pid == 0) {
      ::close(go[1]);
      ::setenv(kChildDBEnv, db.c_str(), 1);
      ::setenv(kChildGoEnv, std::to_string(go[0]).c_str(), 1);
      ::setenv(kChildOutEnv, out.c_str(), 1);
      // On Linux /proc/self/exe is the running binary, here this test program. execv needs the
      // null pointer to find the end of the list.
      const char* argv[] = {"/proc/self/exe",
                            "--gtest_filter=RuntimeTurnStartCommandChild.StartOnce", nullptr};
      ::execv(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  // Both children open the store first; then both are let go at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Two bytes, one for each child. The pause before this makes it likely that both are waiting; a
  // child that comes later still finds its byte in the pipe, so only the overlap shrinks.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit, so that is tested first. A failed
    // assertion in a child also shows up here, as a nonzero status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> verdicts;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(dir.File("child" + std::to_string(i)));
    // A file that is missing gives an empty string, which matches none of the verdicts accepted
    // below.
    verdicts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int started = 0;
  std::string turn;
  for (const auto& v : verdicts) {
    if (v.rfind("started ", 0) == 0) {
      ++started;
      // "started " is 8 characters long, so "started turn_1" leaves "turn_1".
      turn = v.substr(8);
    }
  }
  // With exactly one start, `turn` was set once and can be compared with the other verdict and the
  // stored row.
  ASSERT_EQ(started, 1) << verdicts[0] << " / " << verdicts[1];
  for (const auto& v : verdicts) {
    // The other process says pending if it read the command between the claim and the completion,
    // and earlier if it came after that. An error or "nothing" fails.
    EXPECT_TRUE(v.rfind("started ", 0) == 0 || v == "pending" || v == "earlier " + turn) << v;
  }
  // Opened after both children have ended, so the counts come from the shared file and not from a
  // process's memory.
  TurnRoutesFixture check({.db_path = db});
  EXPECT_EQ(check.QueryText("SELECT COUNT(*) FROM runtime_commands"), "1");
  EXPECT_EQ(check.QueryText("SELECT COUNT(*) FROM runtime_turns"), "1");
  EXPECT_EQ(check.QueryText("SELECT id FROM runtime_turns"), turn);
}

// Start commands the dead process left claimed or running answer
// "already terminal" after a restart, not "pending" for ever.
TEST(RuntimeTurnStartCommand, CommandsLeftRunningByADeadProcessAreTerminalAfterRestart) {
  base::testing::TempDir dir;
  std::string db = dir.File("restart.db");
  std::string command_id;
  {
    TurnRoutesFixture first;
    auto h =
        first.commands->createScopedRuntimeTurnCommand(first.ctx, first.ws, first.chat, first.chat,
                                                       {.actor = ActorFromContext(first.ctx).first,
                                                        .command_type = rc::kCommandTypeTurnStart,
                                                        .idempotency_key = "left"});
    ASSERT_TRUE(h && *h);
    // Kept outside the block because the handle goes away with the first fixture.
    command_id = (*h)->command_id;
    ASSERT_TRUE(first.commands->transitionRuntimeCommand(first.ctx, &**h, "claimed", "x",
                                                         ActorFromContext(first.ctx).first, {}));
    // Closing while the command is still claimed, and copying the file, leaves what a process
    // would leave that ended between its claim and its start.
    ASSERT_TRUE(first.sqlite->Close());
    std::filesystem::copy_file(first.path, db);
  }
  // Opening the copy plays the restart. The file holds a claimed command, which would be answered
  // with pending, so the terminal answer below shows that the command was moved to a final state
  // when the store was opened.
  TurnRoutesFixture second({.db_path = db});
  Starter start{&second};
  auto out = second.commands->executeRuntimeTurnStartCommand(second.ctx, Input(second, "left"),
                                                             start.Fn());
  EXPECT_TRUE(out.terminal);
  EXPECT_EQ(out.handle->command_id, command_id);
  // The restart does not lead to a late start: the old key gets the terminal answer and the
  // starter is not called.
  EXPECT_EQ(start.calls, 0);
}

}  // namespace
}  // namespace velmora::api
