#include "api/diagnostics/diagnostics_sections.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
const base::Context kCtx = base::Context::Background();

TEST(DiagnosticsCollectorsTest, IdentifierShortening) {
  std::string id36 = "0123456789ab-cdef-0123-4567-89abcdef";
  ASSERT_EQ(id36.size(), 36u);
  struct Case {
    std::string in, want;
  } cases[] = {{id36, "0123456789ab...cdef"},
               {"01234567890123456789", "01234567890123456789"},
               {"  sbx  ", "sbx"},
               {"", ""},
               {"0123456789ab...cdef", "0123456789ab...cdef"}};
  for (const auto& c : cases) EXPECT_EQ(shortenDiagnosticsIdentifier(c.in), c.want) << c.in;
}

TEST(DiagnosticsCollectorsTest, NetworkAddresses) {
  std::vector<std::string> ifs = {"192.168.1.20", "127.0.0.1",       "10.0.0.5",
                                  "fe80::1",      "::ffff:10.0.0.5", "::1"};
  struct Case {
    std::string bind;
    int port;
    std::vector<std::string> want;
  } cases[] = {
      {"0.0.0.0",
       8080,
       {"http://127.0.0.1:8080", "http://10.0.0.5:8080", "http://192.168.1.20:8080"}},
      {"::", 9, {"http://127.0.0.1:9", "http://10.0.0.5:9", "http://192.168.1.20:9"}},
      {"::1", 8080, {"http://127.0.0.1:8080"}},
      {"127.0.0.2", 8080, {"http://127.0.0.1:8080"}},
      {" LocalHost ", 8080, {"http://127.0.0.1:8080"}},
      {"", 8080, {"http://127.0.0.1:8080"}},
      {"fe80::1", 8080, {"http://[fe80::1]:8080"}},
      {"example.test", 81, {"http://example.test:81"}},
      {"0.0.0.0", 0, {}},
      {"0.0.0.0", -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnosticsNetworkAddresses(c.bind, c.port, ifs), c.want) << c.bind;
  }
  // The host's own interfaces: the loopback entry always comes first.
  auto own = diagnosticsNetworkAddresses("0.0.0.0", 80);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own[0], "http://127.0.0.1:80");
}

TEST(DiagnosticsCollectorsTest, ProcessTableGroupsARealChildTree) {
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  processdiag::Report r = localProcesses(processdiag::CollectOSProcessSnapshot(kCtx), ::getpid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(r.available) << r.collection_error;
  bool found = false;
  for (const auto& g : r.groups) {
    if (g.category != "server") continue;
    EXPECT_EQ(g.root_pid, ::getpid());
    for (const auto& e : g.processes) {
      if (e.pid == child) {
        found = true;
        EXPECT_EQ(e.parent_pid, ::getpid());
        EXPECT_EQ(e.depth, 1);
      }
    }
  }
  EXPECT_TRUE(found) << "the spawned child is not in the server's tree";
  EXPECT_GE(r.unique_process_count, 2);
}

TEST(DiagnosticsCollectorsTest, RunnerReplyMergedAndFailuresJoined) {
  runnerproto::DiagnosticsProcessesResponse ok;
  ok.operation_result.ok = true;
  ok.available = true;
  ok.unique_process_count = 3;
  ok.unique_memory_bytes = 300;
  ok.groups = std::vector<runnerproto::DiagnosticsProcessGroup>{
      {.group_id = "acp:p1", .category = "acp", .total_memory_bytes = 120, .process_id = "p1"}};
  processdiag::Report local{.available = true,
                            .unique_process_count = 2,
                            .unique_memory_bytes = 50,
                            .groups = {{.group_id = "server:velmora-server"}}};
  auto merged = mergeDiagnosticsProcesses({local, runnerProcesses(ok)});
  EXPECT_TRUE(merged.available);
  EXPECT_EQ(merged.unique_process_count, 5);
  EXPECT_EQ(merged.unique_memory_bytes, 350u);
  ASSERT_EQ(merged.groups.size(), 2u);
  EXPECT_EQ(merged.groups[0].group_id, "server:velmora-server");
  EXPECT_EQ(merged.groups[1].process_id, "p1");
  EXPECT_EQ(merged.collection_error, "");

  runnerproto::DiagnosticsProcessesResponse refused;  // ok false, no text
  auto failed = mergeDiagnosticsProcesses(
      {localProcesses(base::Fail(base::Error::New("proc: unreadable")), 1),
       runnerProcesses(refused)});
  EXPECT_FALSE(failed.available);
  EXPECT_EQ(failed.collection_error,
            "proc: unreadable; runner diagnostics: runner diagnostics request failed");
  auto transport = runnerProcesses(
      base::Fail(base::Error::New("runner client: diagnostics service is not configured")));
  EXPECT_EQ(transport.collection_error,
            "runner diagnostics: runner client: diagnostics service is not configured");
  nlohmann::ordered_json j;
  processesToJSON(j, failed);
  EXPECT_TRUE(j["groups"].is_array());
  processesToJSON(j, merged);
  EXPECT_TRUE(j["groups"][1]["processes"].is_array());
  EXPECT_FALSE(j.contains("collection_error"));
}

// A runner's reply is shown through the same rule as this server's own
// table, whatever the runner did with it.
TEST(DiagnosticsCollectorsTest, CommandLinesAreShownWithoutTheirSecrets) {
  processdiag::Report r{
      .available = true,
      .groups = {{.group_id = "acp:p1",
                  .root_command = "python3 agent.py --github-token ghp_1 --password=pw -p 8080",
                  .processes = {
                      {.pid = 7, .command = "node mcp.js --api-key k1 postgres://u:dbpw@h/db"}}}}};
  nlohmann::ordered_json j;
  processesToJSON(j, r);
  EXPECT_EQ(j["groups"][0]["root_command"],
            "python3 agent.py --github-token [REDACTED] --password=[REDACTED] -p 8080");
  EXPECT_EQ(j["groups"][0]["processes"][0]["command"],
            "node mcp.js --api-key [REDACTED] postgres://u:[REDACTED]@h/db");
}

TEST(DiagnosticsCollectorsTest, AgentProcessesAndTheirJoins) {
  auto now = base::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  int calls = 0;
  PendingPermissionCounter pending = [&](const base::Context&, const std::string&,
                                         const std::string&, const std::string& chat) {
    ++calls;
    return chat == "chat_1" ? 2 : 0;
  };
  std::vector<runnerproto::ACPProcessState> states = {
      {.account_id = "acc",
       .chat_id = "chat_f",
       .process_id = "p_future",
       .started_at = now + 10s,
       .debug_message_count = 1,
       .debug_buffer_bytes = 10},
      {.workspace_id = "ws",
       .account_id = "acc",
       .chat_id = "chat_1",
       .process_id = "p1",
       .state = "",
       .started_at = now - 5s,
       .last_activity_at = now - 2s,
       .pid = 42},
  };
  auto acp = collectACPProcesses(kCtx, states, pending, now);
  EXPECT_EQ(calls, 1);  // the state without a workspace is never looked up
  ASSERT_EQ(acp.process_count, 2);
  EXPECT_EQ(acp.processes[0].process_id, "p1");  // earliest start first
  EXPECT_EQ(acp.processes[0].state, "ready");
  EXPECT_EQ(acp.processes[0].uptime_ms, 5000);
  EXPECT_EQ(acp.processes[0].idle_ms, 2000);
  EXPECT_EQ(acp.processes[0].pending_permissions, 2);
  EXPECT_EQ(acp.processes[1].uptime_ms, 0);
  EXPECT_EQ(acp.processes[1].idle_ms, 0);
  EXPECT_EQ(acp.total_pending_permissions, 2);
  EXPECT_EQ(acp.total_debug_buffer_bytes, 10);

  DiagnosticsRemoteEnvironments remote;
  remote.environments = {
      {.environment_id = "env1",
       .provider = "",
       .status = "ready",
       .runner_id = "run1",
       .runner_status = "connecting"},
      {.environment_id = "env2",
       .provider = "e2b",
       .status = " starting ",
       .runner_status = "connected"},
      {.environment_id = "env3",
       .provider = "e2b",
       .status = "paused",
       .runner_id = "run3",
       .runner_status = "connected"},
  };
  processdiag::Report procs{
      .available = true,
      .groups = {{.category = "acp", .total_memory_bytes = 777, .process_id = "p1"}}};
  appendRemoteRunnerGroups(procs, remote);
  ASSERT_EQ(procs.groups.size(), 3u);
  EXPECT_EQ(procs.groups[1].group_id, "remote-runner:run1");
  EXPECT_EQ(procs.groups[1].label, "remote runner");
  EXPECT_EQ(procs.groups[2].group_id, "remote-runner:env2");
  EXPECT_EQ(procs.groups[2].label, "remote e2b runner");
  EXPECT_EQ(procs.groups[2].category, "remote-runner");

  joinCumulativeMemory(acp, procs);
  EXPECT_EQ(acp.processes[0].cumulative_memory_bytes, 777u);
  EXPECT_FALSE(acp.processes[1].cumulative_memory_bytes);
  EXPECT_EQ(acp.total_cumulative_memory_bytes, 777u);
  nlohmann::ordered_json j = acp;
  EXPECT_EQ(j["processes"][0]["memory_rss_bytes"], 0);
  EXPECT_FALSE(j["processes"][1].contains("cumulative_memory_bytes"));
  EXPECT_FALSE(j["processes"][1].contains("pid"));
}

TEST(DiagnosticsCollectorsTest, RemoteEnvironmentsAreRedacted) {
  auto t = base::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  RemoteEnvironmentLister list = [&](const base::Context&) {
    return base::Result<std::vector<RemoteEnvironmentRecord>>(std::vector<RemoteEnvironmentRecord>{
        {.environment_id = "env1",
         .provider = "e2b",
         .status = "failed",
         .runner_id = "run1",
         .sandbox_id = "sbx-0123456789abcdef0123456789",
         .failure_message =
             "clone https://bob:hunter2@git.example.test/r.git failed; runner_token=abc123, done",
         .updated_at = t,
         .runner = RemoteEnvironmentRecord::Runner{
             .runner_id = "run1", .status = "disconnected", .connected_at = t - 1h}}});
  };
  auto s = collectRemoteEnvironments(kCtx, list);
  ASSERT_EQ(s.count, 1);
  const auto& e = s.environments[0];
  EXPECT_EQ(e.sandbox_id, "sbx-01234567...6789");
  EXPECT_EQ(e.failure_message.find("hunter2"), std::string::npos) << e.failure_message;
  EXPECT_NE(e.failure_message.find("https://[REDACTED]@git.example.test"), std::string::npos)
      << e.failure_message;
  EXPECT_NE(e.failure_message.find("runner_token=[REDACTED], done"), std::string::npos)
      << e.failure_message;
  EXPECT_EQ(e.runner_admission_kind, "remote");
  EXPECT_EQ(e.last_disconnected_at, t);
  EXPECT_EQ(e.last_connected_at, t - 1h);

  auto failed = collectRemoteEnvironments(kCtx, [](const base::Context&) {
    return base::Result<std::vector<RemoteEnvironmentRecord>>(
        base::Fail(base::Error::New("list: E2B_API_KEY=sk_live_1 rejected")));
  });
  EXPECT_EQ(failed.count, 0);
  EXPECT_EQ(failed.collection_error, "list: E2B_API_KEY=[REDACTED] rejected");
  nlohmann::ordered_json j = failed;
  EXPECT_TRUE(j["environments"].is_array());
  EXPECT_EQ(collectRemoteEnvironments(kCtx, nullptr).count, 0);
}

}  // namespace
}  // namespace velmora::api
