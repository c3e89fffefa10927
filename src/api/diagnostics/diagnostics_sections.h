// The sections of the diagnostics snapshot that describe what runs for the
// server: the agent processes runners report, the operating-system process
// trees (local table merged with the local runner's report), and the remote
// execution environments; plus the reachable addresses of the server.
//
//   DiagnosticsACPProcesses acp = collectACPProcesses(ctx, states, pending, now);
//   processdiag::Report procs = mergeDiagnosticsProcesses({local, runner});
//
// Thread-safety: plain functions; no state between snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "processdiag/processdiag.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/operations.h"

namespace velmora::execprovider {
class LocalEnvironmentProvider;
}

namespace velmora::api {

struct DiagnosticsACPProcess {
  std::string process_id;
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
  base::TimePoint started_at{};
  int64_t uptime_ms = 0;
  int64_t idle_ms = 0;
  uint64_t memory_rss_bytes = 0;
  std::optional<uint64_t> cumulative_memory_bytes;
  int64_t debug_buffer_messages = 0;
  int64_t debug_buffer_bytes = 0;
  int pending_permissions = 0;
  int64_t pid = 0;
};

struct DiagnosticsACPProcesses {
  int process_count = 0;
  uint64_t total_memory_rss_bytes = 0;
  std::optional<uint64_t> total_cumulative_memory_bytes;
  int64_t total_debug_buffer_messages = 0;
  int64_t total_debug_buffer_bytes = 0;
  int total_pending_permissions = 0;
  std::vector<DiagnosticsACPProcess> processes;
};
void to_json(nlohmann::ordered_json& j, const DiagnosticsACPProcess& v);
void to_json(nlohmann::ordered_json& j, const DiagnosticsACPProcesses& v);

// The `processes` section is the process table's report shape.
void processesToJSON(nlohmann::ordered_json& j, const processdiag::Report& v);

struct DiagnosticsRemoteEnvironment {
  std::string environment_id;
  std::string provider;
  std::string status;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string runner_id;
  std::string runner_status;
  std::string sandbox_id;
  std::optional<base::TimePoint> last_connected_at;
  std::optional<base::TimePoint> last_disconnected_at;
  std::string failure_code;
  std::string failure_message;
  std::string runner_admission_kind;
};

struct DiagnosticsRemoteEnvironments {
  int count = 0;
  std::string collection_error;
  std::vector<DiagnosticsRemoteEnvironment> environments;
};
void to_json(nlohmann::ordered_json& j, const DiagnosticsRemoteEnvironment& v);
void to_json(nlohmann::ordered_json& j, const DiagnosticsRemoteEnvironments& v);

// One stored remote environment with its runner record, as the execution
// plane lists them (newest update first).
struct RemoteEnvironmentRecord {
  std::string environment_id;
  std::string provider;
  std::string status;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string runner_id;
  std::string sandbox_id;
  std::string failure_code;
  std::string failure_message;
  std::optional<base::TimePoint> updated_at;
  struct Runner {
    std::string runner_id;
    std::string status;
    std::optional<base::TimePoint> connected_at;
  };
  std::optional<Runner> runner;
};
using RemoteEnvironmentLister =
    std::function<base::Result<std::vector<RemoteEnvironmentRecord>>(const base::Context&)>;

// Trimmed; beyond 20 bytes its first 12, "..." and its last 4.
std::string shortenDiagnosticsIdentifier(std::string_view id);

// Counts the pending permission requests of one agent process's chat.
using PendingPermissionCounter =
    std::function<int(const base::Context& ctx, const std::string& account_id,
                      const std::string& workspace_id, const std::string& chat_id)>;

// The agent processes from the relay's active states, earliest start first.
DiagnosticsACPProcesses collectACPProcesses(const base::Context& ctx,
                                            const std::vector<runnerproto::ACPProcessState>& states,
                                            const PendingPermissionCounter& pending,
                                            base::TimePoint now);

// The local part: the process table grouped for `server_pid`.
processdiag::Report localProcesses(const base::Result<processdiag::Snapshot>& table,
                                   int server_pid);
// The runner part from a "diagnostics/processes" round trip.
processdiag::Report runnerProcesses(
    const base::Result<runnerproto::DiagnosticsProcessesResponse>& reply);
// Parts merged: available when any is, sums and groups of the available
// ones, every non-empty error joined with "; " in part order.
processdiag::Report mergeDiagnosticsProcesses(const std::vector<processdiag::Report>& parts);
// The whole section: the local table, then the local runner's report when
// `provider` serves every operation from the one local runner.
processdiag::Report collectProcesses(const base::Context& ctx,
                                     execprovider::LocalEnvironmentProvider* provider);

// The remote environments; no lister gives an empty section. Texts from
// outside are redacted and sandbox ids shortened.
DiagnosticsRemoteEnvironments collectRemoteEnvironments(const base::Context& ctx,
                                                        const RemoteEnvironmentLister& list);
// Sanitises a section made elsewhere the same way.
void sanitizeRemoteEnvironments(DiagnosticsRemoteEnvironments& section);

// One group per remote environment whose runner should be alive.
void appendRemoteRunnerGroups(processdiag::Report& processes,
                              const DiagnosticsRemoteEnvironments& remote);
// The memory of "acp" groups onto the agent processes of the same id.
void joinCumulativeMemory(DiagnosticsACPProcesses& acp, const processdiag::Report& processes);

// The plain-HTTP addresses the server is reachable under; `interfaces` are
// the host's interface addresses (null: read them with getifaddrs).
std::vector<std::string> diagnosticsNetworkAddresses(
    std::string_view bind_address, int port,
    const std::optional<std::vector<std::string>>& interfaces = std::nullopt);

}  // namespace velmora::api
