/*
 * Drives StorageAdapter against a fixture database, first through runtimecommands::Service and
 * then directly, and reads back what lands in runtime_commands. The service path follows one
 * command from creation through claimed and running to completed, with id and time from the
 * default generators, so those are checked by shape. The direct path injects both generators, so
 * id and time can be compared exactly. Row conversion needs no database: hand-built rows go
 * straight into fromStorageCommand.
 */
#include "state/runtimestate/command_storage_adapter.h"

#include <gtest/gtest.h>

#include "control/runtimecommands/service.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::runtimestate {
namespace {

using storage::testing::RuntimeFixture;

// The key is the only part that varies, so two requests count as the same command exactly when
// their keys match after trimming.
runtimecommands::CreateCommandRequest startRequest(std::string key) {
  return {.actor = {.account_id = "acc1",
                    .user_id = "u1",
                    .server_installation_id = "srv1",
                    .auth_mode = "server_session"},
          .workspace_id = chatdomain::WorkspaceID("ws1"),
          .root_chat_id = chatdomain::ChatID("c1"),
          .chat_id = chatdomain::ChatID("c1"),
          .command_type = runtimecommands::kCommandTypeTurnStart,
          .idempotency_key = std::move(key),
          .payload = R"({"source":"http"})"};
}

TEST(CommandStorageAdapter, CreateAndTransitionThroughTheService) {
  RuntimeFixture f;
  storage::RuntimeCommandRepository repo(f.db(), f.rdb());
  StorageAdapter adapter(repo);
  runtimecommands::Service svc(&adapter);
  base::Context ctx;

  // The padded key is deliberate: it is stored as "key-1", which is why the later request with the
  // bare key finds this command.
  auto cmd = svc.CreateCommand(ctx, startRequest(" key-1 "));
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->id.rfind("cmd_", 0), 0u);
  // "cmd_" is 4 characters and the text form of a UUID is 36, so a default id is 40 long.
  EXPECT_EQ(cmd->id.size(), 4u + 36u);
  EXPECT_EQ(cmd->status, "accepted");
  EXPECT_EQ(cmd->result, "{}");
  EXPECT_EQ(cmd->idempotency_key, "key-1");
  EXPECT_EQ(cmd->workspace_id.String(), "ws1");
  EXPECT_EQ(cmd->payload, R"({"source":"http"})");
  // The pattern has no room for a fraction or a numeric offset, so the count is 1 only if the
  // stored time is in whole seconds and ends in "Z".
  auto created_at = f.count(
      "SELECT COUNT(*) FROM runtime_commands WHERE created_at GLOB "
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z'");
  EXPECT_EQ(created_at, 1);

  // The same key answers the first command.
  auto again = svc.CreateCommand(ctx, startRequest("key-1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, cmd->id);

  // startRequest("") is called only for its actor; the blank key never reaches the service.
  runtimecommands::TransitionCommandRequest t{.actor = startRequest("").actor,
                                              .command_id = cmd->id,
                                              .workspace_id = chatdomain::WorkspaceID("ws1"),
                                              .root_chat_id = chatdomain::ChatID("c1"),
                                              .chat_id = chatdomain::ChatID("c1"),
                                              .from = "accepted",
                                              .to = "claimed"};
  auto claimed = svc.TransitionCommand(ctx, t);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->status, "claimed");
  // The request object is reused, so from has to be moved on to the status the previous step left
  // before each call.
  t.from = "claimed";
  t.to = "running";
  ASSERT_TRUE(svc.TransitionCommand(ctx, t));
  t.from = "running";
  t.to = "completed";
  // The result is set only for the last step; the two earlier transitions carry the field's
  // default.
  t.result = R"({"turn_id":"turn_1"})";
  auto done = svc.TransitionCommand(ctx, t);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->result, R"({"turn_id":"turn_1"})");
}

TEST(CommandStorageAdapter, FixedIDAndClock) {
  RuntimeFixture f;
  storage::RuntimeCommandRepository repo(f.db(), f.rdb());
  StorageAdapter adapter(
      repo, [] { return std::string("cmd_fixed"); },
      [] { return std::string("2025-01-31T12:00:00Z"); });
  // Without the service in between, the record has to bring its own status and actor fields.
  auto cmd = adapter.CreateCommand(base::Context::Background(),
                                   {.account_id = "acc1",
                                    .workspace_id = chatdomain::WorkspaceID("ws1"),
                                    .root_chat_id = chatdomain::ChatID("c1"),
                                    .chat_id = chatdomain::ChatID("c1"),
                                    .command_type = "thread.turn.cancel",
                                    .status = "accepted",
                                    .idempotency_key = "k",
                                    .payload = "{}",
                                    .requested_by_user_id = "u1",
                                    .actor_server_installation_id = "srv1",
                                    .actor_auth_mode = "server_session"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->id, "cmd_fixed");
  // The record has no result set, so the '{}' matched here was filled in by the adapter.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_commands WHERE created_at = "
                    "'2025-01-31T12:00:00Z' AND result = '{}'"),
            1);
}

TEST(CommandStorageAdapter, StoredRowIDsAreNormalised) {
  struct Case {
    const char* name;
    std::string workspace, root_chat, chat;
    std::string want_error;
  } cases[] = {
      {"ok, trimmed", " ws1 ", "c1", " c1", ""},
      {"blank workspace", "  ", "c1", "c1", "empty id: workspace"},
      {"blank root chat", "ws1", "", "c1", "empty id: chat"},
      {"blank chat", "ws1", "c1", " ", "empty id: chat"},
  };
  for (const auto& c : cases) {
    storage::RuntimeCommand row{
        .id = "cmd_1", .workspace_id = c.workspace, .root_chat_id = c.root_chat, .chat_id = c.chat};
    auto got = fromStorageCommand(row);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->workspace_id.String(), "ws1");
      EXPECT_EQ(got->chat_id.String(), "c1");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
      // The error must also match the sentinel, so callers can test for ErrEmptyID without
      // comparing message text.
      EXPECT_TRUE(base::Is(got.error(), chatdomain::ErrEmptyID));
    }
  }
}

}  // namespace
}  // namespace velmora::runtimestate
