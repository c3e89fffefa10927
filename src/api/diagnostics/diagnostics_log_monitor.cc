/*
 * Runs one background task that writes diagnostics snapshots to the log as flat lists of
 * attributes. The task started by Start calls logSnapshot right away, then after each interval,
 * and a last time once its context is cancelled; each call gets a snapshot from the handler and
 * passes it through diagnosticsLogAttrs to the logger. Close cancels and joins the task, and the
 * destructor calls Close, so the task does not outlive the members it reads. cancel_ and task_ are
 * set together in Start and cleared together in Close.
 */
#include "api/diagnostics/diagnostics_log_monitor.h"

namespace velmora::api {

// A group whose source list is empty adds no attributes at all, so whoever reads the log has to
// treat the top_* keys as optional.
std::vector<log::Attr> diagnosticsLogAttrs(std::string_view reason, const DiagnosticsResponse& s) {
  const auto& st = s.storage;
  const auto& acp = s.acp_processes;
  const auto& b = s.latency.buffer;
  std::vector<log::Attr> a = {
      log::String("reason", reason),
      log::Uint("process_heap_used_bytes", s.runtime.heap_used_bytes),
      log::Uint("process_heap_sys_bytes", s.runtime.heap_sys_bytes),
      log::Int("process_task_count", s.runtime.task_count),
      log::Int("storage_database_file_bytes", st.database_file_bytes),
      log::Int("storage_wal_file_bytes", st.wal_file_bytes),
      log::Int("storage_read_pool_wait_count", st.read_pool.wait_count),
      log::Int("storage_read_pool_wait_duration_ms", st.read_pool.wait_duration_ms),
      log::Int("storage_read_pool_in_use", st.read_pool.in_use),
      log::Int("storage_write_pool_wait_count", st.write_pool.wait_count),
      log::Int("storage_write_pool_wait_duration_ms", st.write_pool.wait_duration_ms),
      log::Int("acp_process_count", acp.process_count),
      log::Uint("acp_total_memory_rss_bytes", acp.total_memory_rss_bytes),
      log::Int("acp_total_debug_buffer_messages", acp.total_debug_buffer_messages),
      log::Int("acp_total_debug_buffer_bytes", acp.total_debug_buffer_bytes),
      log::Uint("unique_process_memory_bytes", s.processes.unique_memory_bytes),
      log::Int("active_turns_count", s.active_tasks.active_turns_count),
      log::Int("queued_requests_count", s.active_tasks.queued_requests_count),
      log::Bool("latency_diagnostics_enabled", b.enabled),
      log::Int("latency_retained_span_count", b.retained_span_count),
      log::Int("latency_oldest_span_age_ms", b.oldest_span_age_ms),
      log::Int("latency_evicted_by_count", b.evicted_by_count),
      log::Int("latency_evicted_by_age", b.evicted_by_age),
      log::Int("latency_dropped_disabled", b.dropped_disabled),
  };
  // Nothing is compared here: the order of heaviest_chats decides which chat gets reported.
  if (!st.heaviest_chats.empty()) {
    const auto& c = st.heaviest_chats.front();
    a.push_back(log::String("top_chat_id", c.chat_id));
    a.push_back(log::String("top_chat_title", c.title));
    a.push_back(log::Int("top_chat_message_count", c.message_count));
    a.push_back(log::Int("top_chat_total_bytes", c.total_bytes));
  }
  // Each busiest entry replaces the current one only when strictly better.
  const DiagnosticsACPProcess* top_acp = nullptr;
  // Debug buffer size decides and resident memory only breaks a tie. With (buffer 100, rss 5),
  // (100, 9) and (80, 50) the second wins; on a full tie the earlier entry stays.
  for (const auto& p : acp.processes) {
    if (top_acp == nullptr || p.debug_buffer_bytes > top_acp->debug_buffer_bytes ||
        (p.debug_buffer_bytes == top_acp->debug_buffer_bytes &&
         p.memory_rss_bytes > top_acp->memory_rss_bytes)) {
      top_acp = &p;
    }
  }
  if (top_acp != nullptr) {
    a.push_back(log::String("top_acp_chat_id", top_acp->chat_id));
    a.push_back(log::String("top_acp_process_id", top_acp->process_id));
    a.push_back(log::Uint("top_acp_memory_rss_bytes", top_acp->memory_rss_bytes));
    a.push_back(log::Int("top_acp_debug_buffer_messages", top_acp->debug_buffer_messages));
    a.push_back(log::Int("top_acp_debug_buffer_bytes", top_acp->debug_buffer_bytes));
  }
  const WorkspaceEventHubWorkspaceDiagnostics* top_ws = nullptr;
  // Recent event count decides and payload bytes break a tie. The pointer refers into `s`, so it
  // is good only while the snapshot lives.
  for (const auto& w : s.workspace_sse.workspaces) {
    if (top_ws == nullptr || w.recent_event_count > top_ws->recent_event_count ||
        (w.recent_event_count == top_ws->recent_event_count &&
         w.recent_payload_bytes > top_ws->recent_payload_bytes)) {
      top_ws = &w;
    }
  }
  if (top_ws != nullptr) {
    int depth = 0, capacity = 0;
    // The two maxima are taken separately and may come from different subscribers: depth 3 of 10
    // and depth 1 of 64 are logged as depth 3, capacity 64. A workspace without subscribers logs 0
    // for both.
    for (const auto& sub : top_ws->subscribers) {
      depth = std::max(depth, sub.queue_depth);
      capacity = std::max(capacity, sub.queue_capacity);
    }
    a.push_back(log::String("top_workspace_sse_workspace_id", top_ws->workspace_id));
    a.push_back(log::Int("top_workspace_sse_recent_event_count", top_ws->recent_event_count));
    a.push_back(log::Int("top_workspace_sse_recent_payload_bytes", top_ws->recent_payload_bytes));
    a.push_back(
        log::Float("top_workspace_sse_event_rate_per_second", top_ws->event_rate_per_second));
    a.push_back(
        log::Float("top_workspace_sse_payload_bytes_per_second", top_ws->payload_bytes_per_second));
    a.push_back(log::Int("top_workspace_sse_subscriber_queue_depth", depth));
    a.push_back(log::Int("top_workspace_sse_subscriber_queue_capacity", capacity));
    const WorkspaceEventHubEventTypeDiagnostics* top_type = nullptr;
    // Only the chosen workspace's types compete, so a type that is more frequent in another
    // workspace does not show up.
    for (const auto& t : top_ws->event_types) {
      if (top_type == nullptr || t.count > top_type->count ||
          (t.count == top_type->count && t.payload_bytes > top_type->payload_bytes)) {
        top_type = &t;
      }
    }
    if (top_type != nullptr) {
      a.push_back(log::String("top_workspace_sse_event_type", top_type->type));
      a.push_back(log::Int("top_workspace_sse_event_type_count", top_type->count));
      a.push_back(log::Int("top_workspace_sse_event_type_payload_bytes", top_type->payload_bytes));
    }
  }
  if (!s.latency.top_spans.empty()) {
    const auto& t = s.latency.top_spans.front();
    a.push_back(log::String("top_latency_component", t.component));
    a.push_back(log::String("top_latency_span", t.span));
    a.push_back(log::Int("top_latency_duration_ms", t.duration_ms));
    a.push_back(log::String("top_latency_result", t.result));
  }
  return a;
}

// Starts nothing. A null handler is accepted and makes each logSnapshot return without a record.
DiagnosticsLogMonitor::DiagnosticsLogMonitor(log::Logger logger,
                                             std::shared_ptr<DiagnosticsHandler> handler,
                                             std::chrono::nanoseconds interval)
    : logger_(std::move(logger)), handler_(std::move(handler)), interval_(interval) {}

// The task's lambda holds `this`, so it has to be joined before the members are destroyed.
DiagnosticsLogMonitor::~DiagnosticsLogMonitor() { Close(); }

void DiagnosticsLogMonitor::logSnapshot(std::string_view reason) {
  if (!handler_) return;
  // The runner's own report counts its agents' memory, so a connected runner
  // is asked as the route asks it (a hung one delays a record by the
  // snapshot's bound at most). One that is not connected is left out: asking
  // would start the runner child at the server's start and hold the
  // shutdown while a failing child backs off.
  DiagnosticsResponse snap =
      handler_->Snapshot(base::Context::Background(), false, "", handler_->LocalRunnerConnected());
  logger_.Info("diagnostics snapshot", diagnosticsLogAttrs(reason, snap));
}

void DiagnosticsLogMonitor::Start(const base::Context& ctx) {
  // A second Start while task_ is set is ignored, and an interval of zero or less turns the
  // monitor off; Close then finds no task and returns.
  if (task_ || interval_ <= std::chrono::nanoseconds::zero()) return;
  // The run context derives from `ctx`, so cancelling either one ends the loop. After a cancelled
  // `ctx` task_ stays set, and Start does nothing until Close has cleared it.
  auto [run, cancel] = base::Context::WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::make_unique<base::TaskGroup>();
  // `run` is copied into the lambda because Start returns while the task still waits on it. The
  // stop token goes unused, so only the context ends the loop.
  task_->Go("diag-log", [this, run = run](std::stop_token) {
    logSnapshot("startup");
    while (!run.WaitFor(interval_)) logSnapshot("interval");
    // Still gets a full snapshot although `run` is cancelled by now, because logSnapshot uses a
    // background context.
    logSnapshot("shutdown");
  });
}

void DiagnosticsLogMonitor::Close() {
  if (!task_) return;
  // Must come before Join: without it the loop would go on waiting and Join would not return.
  cancel_();
  task_->Join();
  // An empty task_ makes a repeated Close a no-op, as when the destructor follows an explicit
  // Close, and lets Start run again.
  task_.reset();
  cancel_ = nullptr;
}

}  // namespace velmora::api
