// The operator's picture of the running server: GET "/api/diagnostics" (the
// full snapshot, behind the identity guard) and GET "/api/auth/diagnostics"
// (the public subset a client may read before signing in). Every section
// comes from its owner's snapshot; a failing one is marked inside it and the
// route still answers 200.
//
//   auto diag = std::make_shared<DiagnosticsHandler>(std::move(ports));
//   handlers["DiagnosticsHandler.Get"] = diag->GetHandler();
//   lifecycle->RegisterCleanup(kPhaseBackground, "diagnostics", ... diag->Close() ...);
//
// Thread-safety: thread-safe; the handler keeps no lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/diagnostics/diagnostics_sections.h"
#include "api/diagnostics/storage_sampler.h"
#include "api/events/workspace_event_hub.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "observability/latency_span_buffer.h"

namespace velmora::worktreewatch {
class Service;
}

namespace velmora::api {

class Store;
class StreamingBuffers;

struct DiagnosticsServerRuntime {
  std::string server_kind;
  std::string bind_address;
  bool non_loopback_bind = false;
  std::string auth_mode = "none";
  bool auth_configured = false;
  std::string data_residency = "local";
  std::string current_url;
  int listen_port = 0;
};

// One workspace's queue counts, as the queue reports them.
struct DiagnosticsQueueWorkspace {
  std::string workspace_id;
  int64_t total_count = 0, pending_count = 0, running_count = 0, completed_count = 0,
          failed_count = 0;
};
// The running turns, as the turn manager reports them.
struct DiagnosticsTurnEntry {
  std::string turn_id, chat_id, workspace_id, provider_type, provider_name, status;
  std::chrono::system_clock::time_point started_at{};
  int64_t last_seq = 0;
  int subscriber_count = 0;
};
struct DiagnosticsTurns {
  int running_turns = 0;
  int subscribers = 0;
  std::vector<DiagnosticsTurnEntry> entries;
};

struct DiagnosticsQueueCounts {
  int64_t pending_count = 0;
  std::vector<DiagnosticsQueueWorkspace> workspaces;
};

// Which workspaces and chats the request's caller may see. On a server
// more than one person reaches, the full snapshot keeps only those in its
// lists and lookups, and keeps no text of anybody's work outside them
// (process command lines, the database path, span attributes); its
// machine-wide figures (memory, storage, counts and totals) stay whole.
struct DiagnosticsCallerScope {
  std::function<bool(const base::Context&, const std::string& workspace_id)> workspace_visible;
  std::function<bool(const base::Context&, const std::string& chat_id)> chat_visible;
};

// What the composition root gives the handler; every member may be absent
// and then contributes zeros and empty lists.
struct DiagnosticsHandlerPorts {
  std::shared_ptr<Store> store;
  // The diagnostics of the database behind the store; null for a store
  // without one.
  persistence::DatabaseDiagnostics* database = nullptr;
  std::chrono::system_clock::time_point start{};
  std::string version;
  std::string server_kind;  // "private-cloud-single-user" or "local"
  DiagnosticsServerRuntime server_runtime;
  bool trust_forwarded_headers = false;
  std::function<DiagnosticsTurns()> turns;
  std::shared_ptr<WorkspaceEventHub> hub;
  std::function<DiagnosticsQueueCounts()> queue;
  std::shared_ptr<worktreewatch::Service> worktree_watch;
  std::shared_ptr<StreamingBuffers> streaming_buffers;
  // The local environment provider (borrowed; lives as long as the server).
  execprovider::LocalEnvironmentProvider* local_provider = nullptr;
  // True when the local runner is connected now, so asking it starts and
  // waits for nothing; none: the periodic log never asks it.
  std::function<bool()> local_runner_connected;
  std::function<std::vector<runnerproto::ACPProcessState>()> acp_process_states;
  PendingPermissionCounter pending_permissions;
  RemoteEnvironmentLister remote_environments;
  // Whether provider sign-in has a client id (read per request).
  std::function<bool()> sign_in_configured;
  // Set: GET "/api/diagnostics" shows each caller only their own work.
  std::optional<DiagnosticsCallerScope> caller_scope;
  // Replace the built-in collections (tests).
  std::function<processdiag::Report(const base::Context&)> process_collector;
  std::shared_ptr<DiagnosticsStorageSampler> storage_sampler;
  std::function<DiagnosticsStorage()> storage_collector;
  std::chrono::nanoseconds storage_interval{0};
  std::chrono::nanoseconds storage_idle_ttl{0};
};

struct DiagnosticsLatencySpan {
  std::string latency_correlation_id, component, span;
  int64_t duration_ms = 0, threshold_ms = 0;
  std::string result, error_kind, latency_owner, latency_impact, latency_log_mode;
  std::vector<log::Attr> attrs;
};
struct DiagnosticsLatencyComponent {
  std::string component;
  int span_count = 0;
  int64_t max_duration_ms = 0;
};
struct DiagnosticsLatency {
  observability::LatencyBufferSummary buffer;
  std::vector<DiagnosticsLatencySpan> recent_slow_spans;
  std::vector<DiagnosticsLatencySpan> top_spans;
  std::vector<DiagnosticsLatencyComponent> by_component;
};

struct DiagnosticsRuntime {
  int64_t uptime_seconds = 1;
  uint64_t heap_used_bytes = 0;
  uint64_t heap_sys_bytes = 0;
  int task_count = 1;
};

struct DiagnosticsActiveTasks {
  int active_turns_count = 0;
  int64_t queued_requests_count = 0;
  int turn_subscribers_count = 0;
  int workspace_subscribers_count = 0;
  struct Workspace {
    std::string workspace_id;
    int64_t queue_total_count = 0, pending_count = 0, running_count = 0, completed_count = 0,
            failed_count = 0;
    int active_turns_count = 0;
    int sse_subscribers_count = 0;
  };
  std::vector<Workspace> workspaces;
};

// The assembled snapshot; `json` is the response body in the wire order,
// the typed members feed the periodic log.
struct DiagnosticsResponse {
  DiagnosticsRuntime runtime;
  DiagnosticsStorage storage;
  DiagnosticsACPProcesses acp_processes;
  processdiag::Report processes;
  DiagnosticsActiveTasks active_tasks;
  WorkspaceEventHubDiagnosticsSnapshot workspace_sse;
  DiagnosticsLatency latency;
  std::shared_ptr<nlohmann::ordered_json> json;
};

// The span as the snapshot shows it: ids and texts trimmed, durations in
// whole milliseconds rounded up, only the attributes safe to show.
DiagnosticsLatencySpan diagnosticsLatencySpan(const observability::LatencySpan& s);
// The latency section over `spans` (the buffer's newest, oldest first).
DiagnosticsLatency diagnosticsLatency(const std::vector<observability::LatencySpan>& spans,
                                      const observability::LatencyBufferSummary& summary);

class DiagnosticsHandler {
 public:
  explicit DiagnosticsHandler(DiagnosticsHandlerPorts ports);
  ~DiagnosticsHandler();

  http::Handler GetHandler();
  http::Handler PublicHandler();

  // The full snapshot; `current_url` is the request's origin (empty for the
  // log). `ask_runner` false leaves the local runner's own process report out
  // (its processes still show in this machine's table); when asked, the
  // runner's part waits a few seconds at most. With `scope` the snapshot is
  // cut to what its caller may see (DiagnosticsCallerScope).
  DiagnosticsResponse Snapshot(const base::Context& ctx, bool with_lookups,
                               const std::string& current_url = "", bool ask_runner = true,
                               const DiagnosticsCallerScope* scope = nullptr);
  // Whether asking the local runner starts nothing (it is connected now).
  bool LocalRunnerConnected() const;
  // The public answer's JSON text.
  std::string PublicSnapshot();
  // Stops the storage sampler; idempotent.
  void Close();

 private:
  DiagnosticsHandlerPorts ports_;
  std::shared_ptr<DiagnosticsStorageSampler> sampler_;
};

}  // namespace velmora::api
