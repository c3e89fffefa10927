#include "app/servergraph/diagnostics_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/signin/configured_identity.h"
#include "api/store/capabilities.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "app/servergraph/server.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "config/config_loader.h"
#include "executionplane/repository.h"
#include "storage/auth_repository.h"

namespace velmora::servergraph {
namespace {

using namespace std::chrono_literals;

// An environment written through the store's execution-plane repository is
// listed by the served diagnostics with its runner, and the clone URL in its
// failure text keeps scheme and host but loses its credentials.
TEST(DiagnosticsWiringTest, RemoteEnvironmentsComeFromTheStoresRepository) {
  api::testing::StoreFixture f;
  f.AddAccount("a");
  f.AddWorkspace("ws_1", "w", "2025-03-01T09:00:00Z", "acct_a");
  f.AddProject("wp_1", "ws_1", "/p");
  auto& db = f.store->Database();
  storage::AuthRepository auth(db.db(), db.rdb());
  auto session = auth.CreateAuthSession(f.ctx, "user_a", "acct_a", "github", "sub_a", "web", "",
                                        api::NowUTCString());
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  const api::StorePorts ports = api::SQLiteStorePorts(*f.store);
  auto repo = ports.execution_plane;
  ASSERT_NE(repo, nullptr);

  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string sandbox = "sb_0123456789abcdefghijklmnop";
  auto put = repo->UpsertEnvironment(
      f.ctx, {.id = "env_1",
              .account_id = "acct_a",
              .workspace_id = "ws_1",
              .workspace_project_id = "wp_1",
              .provider = "e2b",
              .template_id = "tpl_1",
              .sandbox_id = sandbox,
              .runner_id = "runner_1",
              .status = "failed",
              .created_at = now - 1min,
              .updated_at = now,
              .failure_code = "clone_failed",
              .failure_message = "git clone https://bob:hunter2@github.com/o/r.git failed"});
  ASSERT_TRUE(put) << put.error().message();
  auto put_runner = repo->UpsertRunner(f.ctx, {.id = "runner_1",
                                               .environment_id = "env_1",
                                               .account_id = "acct_a",
                                               .workspace_id = "ws_1",
                                               .sandbox_id = sandbox,
                                               .status = "disconnected",
                                               .connected_at = now - 30s});
  ASSERT_TRUE(put_runner) << put_runner.error().message();

  // The processes section asks the local runner child, so it must start.
  base::testing::ScopedEnv bin("VELMORA_RUNNER_BIN",
                               (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str());
  // The runner's record of its child processes goes here, not in the user's cache.
  base::testing::TempDir runner_cache;
  base::testing::ScopedEnv cache_env("XDG_CACHE_HOME", runner_cache.path().c_str());
  Config config;
  config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  config.system_config = config::Defaults();
  config.store = store;
  config.store_ports = ports;
  config.request_identity_resolver = api::NewConfiguredRequestIdentityResolver(
      config.store_ports.auth_repositories, "local", "test");
  auto server = NewServer(config);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  std::string reply = base::testing::Exchange(
      *port, "GET /api/diagnostics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                 session->refresh_token + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE((*server)->Shutdown().has_value());

  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  auto parsed = base::ParseJSON(reply.substr(reply.find("\r\n\r\n") + 4));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& section = (*parsed)["remote_environments"];
  ASSERT_EQ(section.value("count", -1), 1) << section.dump();
  EXPECT_FALSE(section.contains("collection_error"));
  const auto& env = section["environments"][0];
  EXPECT_EQ(env.value("environment_id", ""), "env_1");
  EXPECT_EQ(env.value("status", ""), "failed");
  EXPECT_EQ(env.value("runner_id", ""), "runner_1");
  EXPECT_EQ(env.value("runner_status", ""), "disconnected");
  EXPECT_EQ(env.value("runner_admission_kind", ""), "remote");
  EXPECT_EQ(env.value("sandbox_id", ""), "sb_012345678...mnop");
  EXPECT_TRUE(env.contains("last_connected_at")) << env.dump();
  EXPECT_TRUE(env.contains("last_disconnected_at")) << env.dump();
  const std::string message = env.value("failure_message", "");
  EXPECT_EQ(message, "git clone https://[REDACTED]@github.com/o/r.git failed");
  EXPECT_EQ(reply.find("hunter2"), std::string::npos);
}

// The diagnostics reach the store's database through its driver's port:
// reachable over the SQLite store, not over the memory store, whose ports
// have no database to hand.
TEST(DiagnosticsWiringTest, TheDatabaseIsTheStoresOwnWhenItHasOne) {
  api::testing::StoreFixture f;
  auto memory = std::make_shared<api::MemoryStore>();
  struct Case {
    const char* driver;
    std::shared_ptr<api::Store> store;
    api::StorePorts ports;
    bool reachable;
  } cases[] = {
      {"sqlite", std::shared_ptr<api::Store>(f.store.get(), [](auto*) {}),
       api::SQLiteStorePorts(*f.store), true},
      {"memory", memory, api::MemoryStorePorts(*memory), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    Config config;
    auto handler =
        NewDiagnosticsHandler({.config = &config, .store = c.store, .database = c.ports.database});
    http::Request r;
    http::RecordingResponseWriter w;
    handler->PublicHandler()(w, r);
    handler->Close();
    auto parsed = base::ParseJSON(w.body());
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["database_reachable"], c.reachable) << w.body();
  }
}

}  // namespace
}  // namespace velmora::servergraph
