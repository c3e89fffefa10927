/*
 * Checks the inventory on an empty database and on one filled with workspaces in three ownership
 * states and settings keys picked for the edges of the key matching. Settings are written through
 * the setting repository and read back through the summary, both on one temporary database. The
 * last part changes a setting between summaries, so it also shows that a remembered summary gives
 * way after a write.
 */
#include "storage/local_data_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/setting_repository.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

class LocalDataInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = NewLocalDatabaseInventoryRepository(tdb_.db(), tdb_.rdb());
    settings_ = NewSettingRepository(tdb_.db(), tdb_.rdb());
  }
  void set(const char* key, const char* value) {
    // A failed ASSERT leaves only this helper; the test itself goes on.
    ASSERT_TRUE(settings_->Set(ctx_, key, value, "t")) << key;
  }
  // Outlives both repositories, since members are destroyed in reverse order.
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<LocalDatabaseInventoryRepository> repo_;
  std::unique_ptr<SettingRepository> settings_;
};

TEST_F(LocalDataInventoryTest, EmptyDatabaseHasNothingToClaim) {
  auto s = repo_->Summary(ctx_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->workspace_count, 0);
  EXPECT_EQ(s->provider_setup_record_count, 0);
  EXPECT_TRUE(s->provider_credential_provider_ids.empty());
  EXPECT_FALSE(s->has_provider_activation_state || s->has_active_provider_profile ||
               s->has_diagnostic_settings || s->has_prompt_instruction_config ||
               s->has_workspace_ownership);
}

TEST_F(LocalDataInventoryTest, CountsRowsSettingsAndOwnership) {
  ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                              "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
                              "VALUES ('acct', 'a', 'personal', 't', 't')"));
  {
    // An empty account id names no account, so the foreign key is off for this row.
    auto conn = tdb_.db()->Acquire(ctx_);
    // The block hands the connection back before the `set` calls, which write to the same pool.
    ASSERT_TRUE(conn);
    // SQLite keeps this switch per connection, so the insert has to use this very connection, and
    // the switch is turned back on before others get it.
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = OFF"));
    // NULL and '' both count as unowned, so these rows give two unowned and one owned.
    ASSERT_TRUE(
        conn->Exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at, "
                   "account_id) VALUES ('w1', 'w', 't', 't', NULL), "
                   "('w2', 'w', 't', 't', ''), ('w3', 'w', 't', 't', 'acct')"));
    ASSERT_TRUE(conn->Exec("PRAGMA foreign_keys = ON"));
  }
  set("credential:openai", "k");
  set("credential: anthropic ", "k");
  set("credential:", "k");
  set("CREDENTIAL:x", "k");  // matched case-insensitively, kept whole
  set("llm:local_providers", R"({"ollama": {}, "lmstudio": {}})");
  set("app_config:enabled_llm_models", "[]");
  set("app_config:enable_llm_debug", "false");
  set("app_config:System_Prompt", "p");
  set("chat.instructions", "i");
  set("mcp.servers", "{}");
  set("x.MCP.y", "{}");
  set("internal.mcp_mounts", "{}");
  set("mount.mcp", "{}");  // "mount" before "mcp" does not count

  auto s = repo_->Summary(ctx_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->workspace_count, 3);
  EXPECT_EQ(s->owned_workspace_count, 1);
  EXPECT_EQ(s->unowned_workspace_count, 2);
  EXPECT_TRUE(s->has_workspace_ownership);
  // Byte order puts the capital C first; the bare "credential:" adds no id.
  EXPECT_EQ(s->provider_credential_provider_ids,
            (std::vector<std::string>{"CREDENTIAL:x", "anthropic", "openai"}));
  EXPECT_EQ(s->provider_credential_record_count, 3);
  EXPECT_EQ(s->local_provider_profile_count, 2);
  EXPECT_TRUE(s->has_provider_activation_state);
  EXPECT_TRUE(s->has_active_provider_profile);
  // The row's value is "false", but its presence is what counts.
  EXPECT_TRUE(s->has_diagnostic_settings);
  EXPECT_EQ(s->provider_setup_record_count, 3 + 2 + 0 + 1 + 1);
  // "app_config:System_Prompt" matches once lowered, "chat.instructions" by "instruction".
  EXPECT_EQ(s->prompt_instruction_config_count, 2);
  EXPECT_TRUE(s->has_prompt_instruction_config);
  // One key for each pattern: "mcp.servers", "x.MCP.y" and "internal.mcp_mounts".
  EXPECT_EQ(s->internal_mcp_mount_count, 3);

  // A list or broken JSON counts no local providers, without an error.
  for (const char* value : {"[1, 2]", "{broken", "null"}) {
    set("llm:local_providers", value);
    // Must see the value just written, not the summary remembered before it.
    auto again = repo_->Summary(ctx_);
    ASSERT_TRUE(again) << value;
    EXPECT_EQ(again->local_provider_profile_count, 0) << value;
  }
}

}  // namespace
}  // namespace velmora::storage
