// The agent run a turn names must belong to the caller, the workspace and
// the chat, and still be live; every refusal reads the same.
#include <gtest/gtest.h>

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/reply_handler.h"
#include "base/testing.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"

namespace velmora::api {
namespace {

// Resolves agent run ids against a SQLite store holding a live run, a finished run and a live run
// of another chat. Each table row pairs a run id and an account with the wanted outcome, while the
// workspace and chat stay the same. A blank id succeeds with no run, and the refusals share one
// error and one text. A memory store is asked last, for the id that SQLite accepted.
TEST(ResolveScopedAgentRunID, OnlyALiveRunOfThisChatIsAccepted) {
  // Declared before the store, so it is destroyed after it and the database file's directory
  // outlasts its user.
  base::testing::TempDir dir;
  auto opened = NewSQLiteStore(dir.path() + "/v.db");
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<SQLiteStore> store = std::move(*opened);
  auto& db = *store->Database().db();
  auto s = storage::testing::SeedRuntimeScope(db, "a");
  std::string other_chat = storage::testing::AddChat(db, s, "chat_other");
  // Writes the row directly, so a run can start out in any status. The chat is bound twice, as
  // root chat and as chat.
  auto addRun = [&](const std::string& id, const std::string& chat, const std::string& status) {
    storage::testing::MustExec(
        db,
        "INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, "
        "agent_name, agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, "
        "status, started_by_user_id, started_at, last_activity_at) "
        "VALUES (?, ?, ?, ?, ?, 'lead', 'execution', 'manual', 'acp', 'acp', 'claude', ?, ?, "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {id, s.account_id, s.workspace_id, chat, chat, status, s.user_id});
  };
  addRun("run_live", s.chat_id, "running");
  addRun("run_done", s.chat_id, "completed");
  // Running, and in the same account and workspace as "run_live", so only its chat can get it
  // refused.
  addRun("run_other", other_chat, "running");

  struct Case {
    std::string id;
    std::string account;
    std::string want;  // the id, "" for none, "invalid"
  };
  for (const Case& c : {
           Case{"run_live", s.account_id, "run_live"},
           Case{"   ", s.account_id, ""},
           Case{" run_live", s.account_id, "invalid"},  // surrounding blanks are refused
           Case{"run_done", s.account_id, "invalid"},
           Case{"run_other", s.account_id, "invalid"},  // another chat reads as missing
           Case{"run_none", s.account_id, "invalid"},
           Case{"run_live", "acct_someone_else", "invalid"},
           Case{"run_live", " ", "invalid"},
       }) {
    auto got =
        resolveScopedAgentRunID(base::Context::Background(), SQLiteStorePorts(*store).agent_runs,
                                c.account, s.workspace_id, s.chat_id, c.id);
    if (c.want == "invalid") {
      ASSERT_FALSE(got) << c.id;
      EXPECT_TRUE(base::Is(got.error(), ErrAgentRunIDInvalid)) << got.error().message();
      // The exact text matters: a finished run, another chat's run and an unknown id must look
      // alike to the caller.
      EXPECT_EQ(got.error().message(), "agent_run_id is invalid");
    } else {
      ASSERT_TRUE(got) << c.id << ": " << got.error().message();
      // For the blank id this is an empty string: naming no run is a success, not an error.
      EXPECT_EQ(*got, c.want);
    }
  }
  // A store without agent runs knows none.
  MemoryStore memory;
  auto none =
      resolveScopedAgentRunID(base::Context::Background(), MemoryStorePorts(memory).agent_runs,
                              s.account_id, s.workspace_id, s.chat_id, "run_live");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrAgentRunIDInvalid));
  (void)store->Close();
}

}  // namespace
}  // namespace velmora::api
