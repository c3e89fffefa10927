/*
 * Composes the whole server over a SQLite store and checks that a fixed list of handler names is
 * absent from the handlers the composition reports as unbuilt. The list is first checked against
 * the route table, because a name no route uses could never be reported as unbuilt and would pass
 * unnoticed. The store fixture, the configuration and the router are set up before ComposeServer
 * runs, and the composed server is cleaned up while they still exist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "api/route_table.h"
#include "api/signin/configured_identity.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "app/servergraph/composition_root.h"
#include "base/log/testing.h"
#include "config/config_loader.h"

namespace velmora::servergraph {
namespace {

// The settings, operator, relay, diagnostics, project-source, source
// connection, runner bridge and execution environment rows: over the SQLite store each has a real
// handler, none is left answering 501.
TEST(RoutesBuiltTest, OperatorAndSourceRowsHaveRealHandlers) {
  // Names must match the table's handler strings exactly. A newly built handler is covered only
  // once it is added here and the count below is raised.
  const std::set<std::string> kBuilt = {
      "AppConfigHandler.GetConfig",
      "AppConfigHandler.UpdateConfig",
      "CredentialsHandler.SetCredential",
      "CredentialsHandler.DeleteCredential",
      "UsageHandler.GetChatUsage",
      "UsageHandler.GetSessionUsage",
      "UsageHandler.GetWorkspaceUsage",
      "UsageHandler.GetChatContext",
      "UsageHandler.GetChatEvents",
      "UsageHandler.GetChatContextSessions",
      "AuditHandler.ListAuditEntries",
      "AuditHandler.GetAuditStats",
      "AuditHandler.GetAuditEntry",
      "LegacyActivityHandler.Get",
      "SchedulerDiagnosticsHandler.Get",
      "SchedulerInboxHandler.ListUnread",
      "WorkspaceDiagnosticsHandler.RunDiagnosticsCommand",
      "ChangelogHandler.List",
      "ChangelogHandler.GetLatest",
      "ChangelogHandler.GetVersion",
      "FeedbackHandler.Send",
      "PublicACPIconHandler",
      "ACPIconHandler",
      "TelemetryProxyHandler.Forward",
      "SentryTunnelHandler.Forward",
      "DiagnosticsHandler.Get",
      "DiagnosticsHandler.Public",
      "WorkspaceHandler.ListProjectSources",
      "WorkspaceHandler.CreateProjectSource",
      "WorkspaceHandler.GetActiveWorkspaceProjectSourceBinding",
      "WorkspaceHandler.BindWorkspaceProjectSource",
      "WorkspaceHandler.UnbindWorkspaceProjectSource",
      "SourceConnectionHandler.List",
      "SourceConnectionHandler.CreateGitHubPAT",
      "SourceConnectionHandler.ListRepositories",
      "RunnerBridgeHandler.CreateEnrollment",
      "RunnerBridgeHandler.List",
      "RunnerBridgeHandler.Revoke",
      "RunnerBridgeHandler.ClaimEnrollment",
      "RunnerBridgeHandler.Heartbeat",
      "RunnerBridgeHandler.Disconnect",
      "RunnerBridgeHandler.CreateApprovedRoot",
      "ExecutionEnvironmentHandler.EnsureWorkspaceProjectEnvironment",
      "ExecutionEnvironmentHandler.ListWorkspaceProjectMaterializationOperations",
      "ExecutionEnvironmentHandler.ListWorkspaceSandboxModes",
      "ExecutionEnvironmentHandler.GetWorkspaceEnvironmentSettings",
      "ExecutionEnvironmentHandler.UpdateWorkspaceEnvironmentSettings",
  };
  // The set drops duplicates, so a name entered twice in place of another gives 46 and fails here.
  ASSERT_EQ(kBuilt.size(), 47u);
  // Every name is a row of the table, so a misspelling cannot pass.
  std::set<std::string> rows;
  // Routes that share a handler collapse into one entry; only the names matter.
  for (const api::RouteRow& row : api::RouteTable()) rows.emplace(row.handler);
  for (const auto& name : kBuilt) EXPECT_TRUE(rows.contains(name)) << name;

  api::testing::StoreFixture f;
  // The fixture keeps ownership, hence the deleter that does nothing. Copies of this pointer must
  // not outlive the fixture, which holds because it is declared first and so destroyed last.
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  Config config;
  config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  config.system_config = config::Defaults();
  config.store = store;
  // The ports are taken from the same store object as config.store, so both work on the same data.
  config.store_ports = api::SQLiteStorePorts(*f.store);
  // Reads the auth repositories out of store_ports, so it has to follow the assignment above.
  config.request_identity_resolver = api::NewConfiguredRequestIdentityResolver(
      config.store_ports.auth_repositories, "local", "test");
  http::Router router;
  auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
  // Stops the test here on failure, as the code below dereferences the result.
  ASSERT_TRUE(composed) << composed.error().message();
  // The check runs one way: unbuilt handlers outside the list are accepted. Expectations rather
  // than assertions report every offending name and still let the cleanup run.
  for (const auto& name : composed->unbuilt_handlers) {
    EXPECT_FALSE(kBuilt.contains(name)) << name << " still answers 501";
  }
  composed->cleanup();
}

}  // namespace
}  // namespace velmora::servergraph
