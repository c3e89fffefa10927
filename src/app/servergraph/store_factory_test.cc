#include "app/servergraph/store_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "base/json.h"
#include "storage/testing.h"

namespace velmora::servergraph {
namespace {

std::string ConfigJSON(Store& store) {
  return base::DumpJSON(nlohmann::ordered_json(store.GetAppConfig(base::Context::Background())));
}

TEST(NewStoreTest, RefusesMissingAndUnknownDrivers) {
  struct Case {
    const char* driver;
    const char* want;
  } cases[] = {
      {"",
       "StoreConfig.Driver is required and must be one of \"sqlite\" or \"memory\" \u2014 silent "
       "fallback to an in-memory store is not allowed"},
      {"SQLite", "unknown store driver: SQLite (valid: memory, sqlite)"},
      {" memory", "unknown store driver:  memory (valid: memory, sqlite)"},
      {"postgres", "unknown store driver: postgres (valid: memory, sqlite)"},
  };
  for (const auto& c : cases) {
    auto store = NewStore(c.driver, "");
    ASSERT_FALSE(store.has_value()) << c.driver;
    EXPECT_EQ(store.error().message(), c.want);
  }
}

TEST(NewStoreTest, BothDriversStartFromTheSameConfiguration) {
  storage::testing::TempDatabase tdb;  // only for its temporary folder
  std::string path = tdb.path() + ".store";
  auto memory = NewStore("memory", "/ignored/path");
  auto sqlite = NewStore("sqlite", path);
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  EXPECT_EQ(ConfigJSON(*memory->store), ConfigJSON(*sqlite->store));
  EXPECT_FALSE(std::filesystem::exists("/ignored/path"));

  // The database-backed capabilities exist only on the SQLite store.
  EXPECT_EQ(memory->ports.permission_state, nullptr);
  EXPECT_EQ(memory->ports.authorized_sessions, nullptr);
  EXPECT_NE(memory->ports.runner_chats, nullptr);
  EXPECT_NE(sqlite->ports.permission_state, nullptr);
  EXPECT_NE(sqlite->ports.authorized_sessions, nullptr);
  EXPECT_NE(sqlite->store->ChatGitActivityRepository(), nullptr);
  EXPECT_EQ(memory->store->ChatGitActivityRepository(), nullptr);
  // The ports are the driver's own: all of them from the SQLite store,
  // none of the database ones from the memory store.
  EXPECT_NE(sqlite->ports.execution_plane, nullptr);
  EXPECT_NE(sqlite->ports.database, nullptr);
  EXPECT_NE(sqlite->ports.audit, nullptr);
  EXPECT_NE(sqlite->ports.scheduler_tables.tasks, nullptr);
  EXPECT_EQ(memory->ports.execution_plane, nullptr);
  EXPECT_EQ(memory->ports.database, nullptr);
  EXPECT_EQ(memory->ports.audit, nullptr);
  EXPECT_EQ(memory->ports.scheduler_tables.tasks, nullptr);
  // The chat ports: tool details on both, sub-threads and agent runs on SQLite.
  EXPECT_NE(sqlite->ports.chat_tool_details, nullptr);
  EXPECT_NE(memory->ports.chat_tool_details, nullptr);
  EXPECT_NE(sqlite->ports.thread_topology, nullptr);
  EXPECT_NE(sqlite->ports.agent_runs, nullptr);
  EXPECT_EQ(memory->ports.thread_topology, nullptr);
  EXPECT_EQ(memory->ports.agent_runs, nullptr);

  EXPECT_TRUE(sqlite->store->Close().has_value());
  EXPECT_TRUE(memory->store->Close().has_value());
}

TEST(NewStoreTest, WrapsSQLiteConstructionFailure) {
  storage::testing::TempDatabase tdb;
  std::string blocker = tdb.path() + ".file";
  std::ofstream(blocker) << "x";  // a file where the data directory would go
  auto store = NewStore("sqlite", blocker + "/velmora.db");
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with(
      "failed to create SQLite store: failed to create database service: "))
      << store.error().message();
}

TEST(ConfigDefaultsTest, IdleTimeoutDefaultAndProviderFlags) {
  auto ctx = base::Context::Background();
  auto negative = NewStore("memory", "", {.acp_idle_timeout_default = -5});
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->store->GetAppConfig(ctx).acp_idle_timeout_seconds, 0);
  auto store = NewStore("memory", "", {.acp_idle_timeout_default = 600});
  ASSERT_TRUE(store.has_value());
  store->store->SetProviderConfigured(ctx, "local-llama", true);
  auto cfg = store->store->GetAppConfig(ctx);
  EXPECT_EQ(cfg.acp_idle_timeout_seconds, 600);
  EXPECT_TRUE(cfg.api_configured.at("local-llama"));
  EXPECT_FALSE(cfg.api_configured.at("anthropic"));
  // The response is a copy: changing it changes nothing in the store.
  cfg.api_configured["anthropic"] = true;
  EXPECT_FALSE(store->store->GetAppConfig(ctx).api_configured.at("anthropic"));
}

}  // namespace
}  // namespace velmora::servergraph
