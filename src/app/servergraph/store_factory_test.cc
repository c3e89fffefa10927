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
  EXPECT_STREQ((*memory)->Driver(), "memory");
  EXPECT_STREQ((*sqlite)->Driver(), "sqlite");
  EXPECT_EQ(ConfigJSON(**memory), ConfigJSON(**sqlite));
  EXPECT_FALSE(std::filesystem::exists("/ignored/path"));

  // The database-backed capabilities exist only on the SQLite store.
  EXPECT_EQ((*memory)->AsAuditStore(), nullptr);
  EXPECT_EQ((*memory)->AsPermissionStore(), nullptr);
  EXPECT_EQ((*memory)->AsAuthorizedSessionLister(), nullptr);
  EXPECT_NE((*memory)->AsRunnerCallbackChatReader(), nullptr);
  EXPECT_NE((*sqlite)->AsAuditStore(), nullptr);
  EXPECT_NE((*sqlite)->AsPermissionStore(), nullptr);
  EXPECT_NE((*sqlite)->AsAgentRunRepositoryProvider(), nullptr);
  EXPECT_NE((*sqlite)->AsAuthorizedSessionLister(), nullptr);
  EXPECT_NE((*sqlite)->AsThreadTopologyStateStore(), nullptr);
  EXPECT_NE((*sqlite)->ChatGitActivityRepository(), nullptr);
  EXPECT_EQ((*memory)->ChatGitActivityRepository(), nullptr);

  EXPECT_TRUE((*sqlite)->Close().has_value());
  EXPECT_TRUE((*memory)->Close().has_value());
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
  EXPECT_EQ((*negative)->GetAppConfig(ctx).acp_idle_timeout_seconds, 0);
  auto store = NewStore("memory", "", {.acp_idle_timeout_default = 600});
  ASSERT_TRUE(store.has_value());
  (*store)->SetProviderConfigured(ctx, "local-llama", true);
  auto cfg = (*store)->GetAppConfig(ctx);
  EXPECT_EQ(cfg.acp_idle_timeout_seconds, 600);
  EXPECT_TRUE(cfg.api_configured.at("local-llama"));
  EXPECT_FALSE(cfg.api_configured.at("anthropic"));
  // The response is a copy: changing it changes nothing in the store.
  cfg.api_configured["anthropic"] = true;
  EXPECT_FALSE((*store)->GetAppConfig(ctx).api_configured.at("anthropic"));
}

}  // namespace
}  // namespace velmora::servergraph
