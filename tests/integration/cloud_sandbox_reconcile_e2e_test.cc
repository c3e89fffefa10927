// The cloud mode's reconciler end to end: `velmora api` in the e2b mode
// against the loopback sandbox service (tests/fakes/e2b_service.py) as a
// real process, over environments seeded in the server's own SQLite file
// before it starts. The first pass, run at start, lists the service's
// sandboxes, stops the environment whose sandbox the service does not know
// and extends the lease of the busy one whose sandbox is about to expire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/testing.h"
#include "executionplane/e2b/fake_service_testing.h"
#include "executionplane/repository.h"
#include "storage/database_service.h"
#include "storage/executionplane/sqlite_repository.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace ep = executionplane;
using namespace std::chrono_literals;

// A header of a request the fake recorded, its name in any case.
std::string headerOf(const nlohmann::json& request, std::string_view name) {
  for (const auto& [key, value] : request["headers"].items()) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value.is_string() ? value.get<std::string>() : "";
    }
  }
  return "";
}

std::filesystem::path databaseOf(const std::filesystem::path& home) {
  return home / ".velmora-dev" / "velmora.dev.db";
}

ep::EnvironmentInstance readyEnvironment(std::string id, std::string sandbox, std::string runner,
                                         ep::TimePoint now, ep::TimePoint lease) {
  return {.id = std::move(id),
          .account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .provider = "e2b",
          .template_id = "base",
          .sandbox_id = std::move(sandbox),
          .runner_id = std::move(runner),
          .status = "ready",
          .materialized_workdir = "/workspace/wp_1",
          .materialized_at = now,
          .created_at = now,
          .updated_at = now,
          .lease_expires_at = lease};
}

TEST(CloudSandboxReconcileE2E, TheFirstPassStopsAMissingSandboxAndExtendsABusyOne) {
  e2b::testing::FakeE2BService fake;
  ASSERT_TRUE(fake.ok());
  // The busy environment's sandbox exists at the service; the other one's
  // does not.
  auto made = fake.AddSandbox({{"sandboxID", "sbx_busy"}, {"timeout", 240}});
  ASSERT_EQ(made.value("sandboxID", ""), "sbx_busy") << made.dump();

  const base::Context ctx = base::Context::Background();
  const auto seeded = std::chrono::system_clock::now();
  auto seed = [&](const std::filesystem::path& home) {
    std::filesystem::create_directories(databaseOf(home).parent_path());
    auto svc = storage::NewDatabaseService(databaseOf(home).string());
    ASSERT_TRUE(svc) << svc.error().message();
    for (const char* stmt : {
             "INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES "
             "('ws_1', 'w', 't', 't')",
             "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
             "created_at, updated_at) VALUES ('wp_1', 'ws_1', 'p', "
             "'https://git.example.test/o/r.git', 'git_repo', 'session', 't', 't')",
         }) {
      auto r = (*svc)->db()->Exec(ctx, stmt);
      ASSERT_TRUE(r) << r.error().message();
    }
    ep::SQLiteRepository repo((*svc)->db(), (*svc)->rdb());
    auto missing = repo.UpsertEnvironment(
        ctx, readyEnvironment("env_missing", "sbx_gone", "runner_gone", seeded, seeded + 1h));
    ASSERT_TRUE(missing) << missing.error().message();
    const auto busy_env =
        readyEnvironment("env_busy", "sbx_busy", "runner_busy", seeded, seeded + 4min);
    auto busy = repo.UpsertEnvironment(ctx, busy_env);
    ASSERT_TRUE(busy) << busy.error().message();
    auto runner = repo.UpsertRunner(ctx, {.id = "runner_busy",
                                          .environment_id = "env_busy",
                                          .account_id = "acc_1",
                                          .workspace_id = "ws_1",
                                          .sandbox_id = "sbx_busy",
                                          .status = "connected",
                                          .lease_expires_at = seeded + 4min});
    ASSERT_TRUE(runner) << runner.error().message();
    // A turn is running there: the sandbox must not expire under it.
    auto lease = repo.StartEnvironmentOperationLease(ctx, {.id = "eol_busy",
                                                           .account_id = "acc_1",
                                                           .workspace_id = "ws_1",
                                                           .workspace_project_id = "wp_1",
                                                           .environment_id = "env_busy",
                                                           .runner_id = "runner_busy",
                                                           .source = "turn_dispatch",
                                                           .lease_ttl = 1h});
    ASSERT_TRUE(lease) << lease.error().message();
    auto closed = (*svc)->Close();
    ASSERT_TRUE(closed) << closed.error().message();
  };

  testing::ApiServer server;
  const auto started = std::chrono::system_clock::now();
  ASSERT_TRUE(server.Start(
      "velmora-cloud-reconcile",
      {.env = {"VELMORA_EXECUTION_MODE=e2b",
               "VELMORA_ENGINE_PUBLIC_URL=https://engine.example.test", "VELMORA_E2B_API_KEY=test",
               "VELMORA_E2B_TEMPLATE_ID=base", "VELMORA_E2B_API_BASE_URL=" + fake.ControlURL()},
       .prepare = seed}));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // The pass lists the sandboxes with the key.
  ASSERT_TRUE(base::testing::Eventually([&] {
    return !fake.RequestsTo("GET", "/v2/sandboxes").empty();
  })) << fake.Requests().dump();
  EXPECT_EQ(headerOf(fake.RequestsTo("GET", "/v2/sandboxes").front(), "X-API-Key"), "test");

  // The server's file, read beside it.
  auto svc = storage::NewDatabaseService(databaseOf(server.home()).string());
  ASSERT_TRUE(svc) << svc.error().message();
  ep::SQLiteRepository repo((*svc)->db(), (*svc)->rdb());

  ep::EnvironmentInstance missing;
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto got = repo.GetEnvironment(ctx, "env_missing");
    if (got) missing = *got;
    return got && got->status == "stopped";
  })) << missing.status;
  EXPECT_EQ(missing.failure_code, "sandbox_missing");

  ASSERT_TRUE(base::testing::Eventually([&] {
    return !fake.RequestsTo("POST", "/sandboxes/sbx_busy/refreshes").empty();
  })) << fake.Requests().dump();
  const auto refresh = fake.RequestsTo("POST", "/sandboxes/sbx_busy/refreshes").front();
  EXPECT_EQ(refresh["json"], nlohmann::json({{"duration", 1800}})) << refresh.dump();
  EXPECT_EQ(headerOf(refresh, "X-API-Key"), "test");

  ep::EnvironmentInstance busy;
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto got = repo.GetEnvironment(ctx, "env_busy");
    if (got) busy = *got;
    return got && got->lease_expires_at > seeded + 20min;
  }));
  const auto observed = std::chrono::system_clock::now();
  EXPECT_EQ(busy.status, "ready");
  // Thirty minutes from the pass, which ran between the start and now.
  EXPECT_GE(busy.lease_expires_at, started + 30min - 2s);
  EXPECT_LE(busy.lease_expires_at, observed + 30min + 2s);
  auto runner = repo.GetRunner(ctx, "runner_busy");
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_EQ(runner->lease_expires_at, busy.lease_expires_at);
  // Nothing was asked about the sandbox the service does not know.
  EXPECT_TRUE(fake.RequestsTo("POST", "/sandboxes/sbx_gone/refreshes").empty());

  (void)(*svc)->Close();  // only read here
  server.Stop();
}

}  // namespace
}  // namespace velmora
