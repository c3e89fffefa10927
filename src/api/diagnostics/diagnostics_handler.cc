/*
 * Gathers the state of the running server into one JSON document, and a much smaller one for
 * callers who have not signed in. Snapshot collects the sections through its ports, cuts what the
 * given caller scope hides, and then derives workspace rows and name lookups from what is left;
 * cutting later would let hidden ids reach those. One CallerView caches the scope's answers for
 * the whole snapshot. The constructor settles on a storage sampler, which Close and the destructor
 * shut down.
 */
#include "api/diagnostics/diagnostics_handler.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/events/streaming_buffer_registry.h"
#include "api/serving/json_writer.h"
#include "api/serving/middleware.h"
#include "api/store/store.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "resources/worktreewatch/watch_service.h"

namespace velmora::api {

namespace {

using ordered_json = nlohmann::ordered_json;

// Rounds up, so a span that ran at all never shows as 0: 1 ns gives 1 and 1,000,001 ns gives 2,
// while exactly 1,000,000 ns stays 1. Zero and negative durations give 0.
int64_t ceilMillis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return (d.count() + 999'999) / 1'000'000;
}

// Gives a log value its nearest JSON type. A duration is cut to whole milliseconds toward zero, so
// 1.9 ms is 1 here where ceilMillis would say 2. A null kind leaves the switch and becomes JSON
// null.
ordered_json attrValue(const log::Value& v) {
  switch (v.kind()) {
    case log::Value::Kind::kString:
      return v.string();
    case log::Value::Kind::kInt64:
      return v.int64();
    case log::Value::Kind::kUint64:
      return v.uint64();
    case log::Value::Kind::kFloat64:
      return v.float64();
    case log::Value::Kind::kBool:
      return v.boolean();
    case log::Value::Kind::kDuration:
      return std::chrono::duration_cast<std::chrono::milliseconds>(v.duration()).count();
    case log::Value::Kind::kTime:
      return base::FormatTimeTextNano(v.time());
    case log::Value::Kind::kError:
      return v.error().message();
    case log::Value::Kind::kNull:
      break;
  }
  return nullptr;
}

// The first five keys are present in every span; the later ones are left out when empty, so a
// reader has to treat them as optional.
ordered_json spanJSON(const DiagnosticsLatencySpan& s) {
  ordered_json j{{"latency_correlation_id", s.latency_correlation_id},
                 {"component", s.component},
                 {"span", s.span},
                 {"duration_ms", s.duration_ms},
                 {"threshold_ms", s.threshold_ms}};
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("result", s.result);
  put("error_kind", s.error_kind);
  put("latency_owner", s.latency_owner);
  put("latency_impact", s.latency_impact);
  put("latency_log_mode", s.latency_log_mode);
  // After cutLatency the list is empty, so a scoped answer has no attrs key. An attribute key that
  // occurs twice keeps its last value.
  if (!s.attrs.empty()) {
    ordered_json a = ordered_json::object();
    for (const auto& attr : s.attrs) a[attr.key] = attrValue(attr.value);
    j["attrs"] = std::move(a);
  }
  return j;
}

// Each list starts as an explicit array, so one with no rows is written as [] and its key is still
// there.
ordered_json latencyJSON(const DiagnosticsLatency& l) {
  ordered_json j;
  j["buffer"] = l.buffer;
  j["recent_slow_spans"] = ordered_json::array();
  for (const auto& s : l.recent_slow_spans) j["recent_slow_spans"].push_back(spanJSON(s));
  j["top_spans"] = ordered_json::array();
  for (const auto& s : l.top_spans) j["top_spans"].push_back(spanJSON(s));
  j["by_component"] = ordered_json::array();
  for (const auto& c : l.by_component) {
    j["by_component"].push_back(ordered_json{{"component", c.component},
                                             {"span_count", c.span_count},
                                             {"max_duration_ms", c.max_duration_ms}});
  }
  return j;
}

// sse_subscribers_count at the top adds both kinds, so 2 turn and 3 workspace subscribers give 5.
// The key of the same name in a workspace row holds the hub's subscribers alone, so the rows need
// not add up to the top figure.
ordered_json activeTasksJSON(const DiagnosticsActiveTasks& t,
                             const std::vector<DiagnosticsTurnEntry>& turns) {
  ordered_json j;
  j["active_turns_count"] = t.active_turns_count;
  j["queued_requests_count"] = t.queued_requests_count;
  j["sse_subscribers_count"] = t.turn_subscribers_count + t.workspace_subscribers_count;
  j["workspace_subscribers_count"] = t.workspace_subscribers_count;
  j["turn_subscribers_count"] = t.turn_subscribers_count;
  j["workspaces"] = ordered_json::array();
  for (const auto& w : t.workspaces) {
    j["workspaces"].push_back(ordered_json{{"workspace_id", w.workspace_id},
                                           {"queue_total_count", w.queue_total_count},
                                           {"pending_count", w.pending_count},
                                           {"running_count", w.running_count},
                                           {"completed_count", w.completed_count},
                                           {"failed_count", w.failed_count},
                                           {"active_turns_count", w.active_turns_count},
                                           {"sse_subscribers_count", w.sse_subscribers_count}});
  }
  j["active_turns"] = ordered_json::array();
  for (const auto& e : turns) {
    j["active_turns"].push_back(ordered_json{{"turn_id", e.turn_id},
                                             {"chat_id", e.chat_id},
                                             {"workspace_id", e.workspace_id},
                                             {"provider_type", e.provider_type},
                                             {"provider_name", e.provider_name},
                                             {"status", e.status},
                                             {"started_at", base::FormatTimeTextNano(e.started_at)},
                                             {"last_seq", e.last_seq},
                                             {"subscriber_count", e.subscriber_count}});
  }
  return j;
}

// Linux gives the count in a line that starts with "Threads:"; the 8 skips that label and atoi
// skips the blank after it. An unreadable file, a missing line or a count below 1 gives 1.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      int n = std::atoi(line.c_str() + 8);
      return n > 0 ? n : 1;
    }
  }
  return 1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VM_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's allocator figures (its allocator_interface.h,
// which this compiler does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

DiagnosticsRuntime runtimeNow(std::chrono::system_clock::time_point start) {
  DiagnosticsRuntime r;
  auto up =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start)
          .count();
  // Uptime is at least 1: a server 0.4 s old counts 0 whole seconds, and a system clock set back
  // past the start would give a negative number.
  r.uptime_seconds = std::max<int64_t>(up, 1);
#ifdef VM_SANITIZER_ALLOCATOR
  // A sanitizer's allocator stands in for malloc's arenas, which then hold
  // nothing.
  r.heap_used_bytes = __sanitizer_get_current_allocated_bytes();
  r.heap_sys_bytes = __sanitizer_get_heap_size();
#else
  // Large blocks are mapped outside the arenas and counted in hblkhd, so that is added to both
  // figures. With 10 MB of arena, 6 MB of it in use, and 4 MB mapped, used is 10 MB and sys is 14
  // MB.
  struct mallinfo2 mi = mallinfo2();
  r.heap_used_bytes = mi.uordblks + mi.hblkhd;
  r.heap_sys_bytes = mi.arena + mi.hblkhd;
#endif
  r.task_count = threadCount();
  return r;
}

ordered_json runtimeJSON(const DiagnosticsRuntime& r) {
  // No collector in this run time: the collection figures stay 0.
  return ordered_json{{"uptime_seconds", r.uptime_seconds},
                      {"heap_used_bytes", r.heap_used_bytes},
                      {"heap_sys_bytes", r.heap_sys_bytes},
                      {"task_count", r.task_count},
                      {"gc_cycles", 0},
                      {"last_gc_pause_ns", 0},
                      {"alloc_bytes_per_second", 0.0}};
}

// What the caller may see, each id asked once per snapshot; a blank id is
// nobody's the caller can name, so it is not shown.
class CallerView {
 public:
  // Keeps references, so the context and the scope must outlive the view; Snapshot holds it as a
  // local.
  CallerView(const base::Context& ctx, const DiagnosticsCallerScope& scope)
      : ctx_(ctx), scope_(scope) {}
  bool Workspace(const std::string& id) { return ask(workspaces_, id, scope_.workspace_visible); }
  bool Chat(const std::string& id) { return ask(chats_, id, scope_.chat_visible); }

 private:
  using Check = std::function<bool(const base::Context&, const std::string&)>;
  // A check that is not set hides everything. try_emplace reports whether the id is new, so a
  // refusal is cached like a grant and the check is not run again for it.
  bool ask(std::map<std::string, bool>& seen, const std::string& id, const Check& check) {
    if (id.empty() || !check) return false;
    auto [it, fresh] = seen.try_emplace(id, false);
    if (fresh) it->second = check(ctx_, id);
    return it->second;
  }

  const base::Context& ctx_;
  const DiagnosticsCallerScope& scope_;
  std::map<std::string, bool> workspaces_, chats_;
};

// The process trees without other people's work: agent trees of the
// caller's chats only, and no command line in the trees everybody shares
// (the server's, the runners'), whose children run for every user.
void cutProcesses(processdiag::Report& r, CallerView& view) {
  // A group with a chat stays if the caller may see that chat. A group without one stays unless it
  // is an agent tree ("acp"), since nothing then tells whose it is.
  std::erase_if(r.groups, [&](const processdiag::Group& g) {
    return g.chat_id.empty() ? g.category == "acp" : !view.Chat(g.chat_id);
  });
  for (auto& g : r.groups) {
    if (!g.chat_id.empty()) continue;
    g.root_command.clear();
    for (auto& e : g.processes) e.command.clear();
  }
}

// Span attributes name chats and workspaces of anybody, and a span's
// correlation id is another person's turn or request unless the span names
// the caller's chat (or, naming no chat, the caller's workspace); the
// timings stay.
void cutLatency(DiagnosticsLatency& l, CallerView& view) {
  // The ids are read out before the attributes are cleared; the other way round each span would
  // look nameless and lose its correlation id.
  auto cut = [&](DiagnosticsLatencySpan& s) {
    std::string chat, workspace;
    for (const log::Attr& a : s.attrs) {
      if (a.value.kind() != log::Value::Kind::kString) continue;
      if (a.key == "chat_id") chat = a.value.string();
      if (a.key == "workspace_id") workspace = a.value.string();
    }
    // The chat decides when there is one, so a span of somebody else's chat in a workspace the
    // caller shares is still cut. With neither named, Workspace gets a blank id and answers false.
    const bool own = chat.empty() ? view.Workspace(workspace) : view.Chat(chat);
    if (!own) s.latency_correlation_id.clear();
    s.attrs.clear();
  };
  // The two lists hold separate copies of the spans, so a slow span has to be cut in both.
  for (auto& s : l.recent_slow_spans) cut(s);
  for (auto& s : l.top_spans) cut(s);
}

std::string orUnknown(std::string_view s) {
  std::string t(base::TrimSpace(s));
  return t.empty() ? "unknown" : t;
}

}  // namespace

// The correlation id falls back to "unknown", while other blank texts stay empty and the optional
// ones are then dropped by spanJSON.
DiagnosticsLatencySpan diagnosticsLatencySpan(const observability::LatencySpan& s) {
  DiagnosticsLatencySpan out{.latency_correlation_id = orUnknown(s.correlation_id),
                             .component = base::Trimmed(s.component),
                             .span = base::Trimmed(s.span),
                             .duration_ms = ceilMillis(s.duration),
                             .threshold_ms = ceilMillis(s.threshold),
                             .result = base::Trimmed(s.result),
                             .error_kind = base::Trimmed(s.error_kind),
                             .latency_owner = base::Trimmed(s.owner),
                             .latency_impact = base::Trimmed(s.impact),
                             .latency_log_mode = base::Trimmed(s.log_mode)};
  out.attrs = observability::SafeLatencyAttrs(s.attrs);
  return out;
}

// Makes three views of the same spans: all of them in the given order, the eight slowest, and one
// row per component. Spans logged as diagnostic only are kept out of the slowest but still count
// in the first list and the component rows.
DiagnosticsLatency diagnosticsLatency(const std::vector<observability::LatencySpan>& spans,
                                      const observability::LatencyBufferSummary& summary) {
  DiagnosticsLatency out{.buffer = summary};
  for (const auto& s : spans) out.recent_slow_spans.push_back(diagnosticsLatencySpan(s));
  std::vector<const observability::LatencySpan*> top;
  for (const auto& s : spans) {
    if (base::TrimSpace(s.log_mode) != observability::kLatencyLogModeDiagnosticOnly) {
      top.push_back(&s);
    }
  }
  // Compares the exact durations, as 1.2 ms and 1.9 ms both round up to 2. Ties keep their given
  // order.
  std::stable_sort(top.begin(), top.end(),
                   [](const auto* a, const auto* b) { return a->duration > b->duration; });
  if (top.size() > 8) top.resize(8);
  for (const auto* s : top) out.top_spans.push_back(diagnosticsLatencySpan(*s));
  std::map<std::string, DiagnosticsLatencyComponent> groups;
  for (const auto& s : spans) {
    std::string c = orUnknown(s.component);
    auto& g = groups[c];
    g.component = c;
    ++g.span_count;
    g.max_duration_ms = std::max(g.max_duration_ms, ceilMillis(s.duration));
  }
  for (auto& [_, g] : groups) out.by_component.push_back(g);
  std::stable_sort(out.by_component.begin(), out.by_component.end(),
                   [](const auto& a, const auto& b) {
                     // The name breaks ties, so the same spans give the same order each time.
                     if (a.max_duration_ms != b.max_duration_ms) {
                       return a.max_duration_ms > b.max_duration_ms;
                     }
                     return a.component < b.component;
                   });
  return out;
}

// A given sampler wins, and the collector, interval and lifetime ports are then not read.
// Otherwise one is made from the given collector, or else from the database; with neither, it gets
// an empty collect function.
DiagnosticsHandler::DiagnosticsHandler(DiagnosticsHandlerPorts ports) : ports_(std::move(ports)) {
  sampler_ = ports_.storage_sampler;
  if (!sampler_) {
    auto collect = ports_.storage_collector;
    if (!collect && ports_.database != nullptr) {
      collect = [db = ports_.database] { return CollectDiagnosticsStorage(db); };
    }
    sampler_ = std::make_shared<DiagnosticsStorageSampler>(
        DiagnosticsStorageSampler::Options{.collect = std::move(collect),
                                           .interval = ports_.storage_interval,
                                           .idle_ttl = ports_.storage_idle_ttl});
  }
}

DiagnosticsHandler::~DiagnosticsHandler() { Close(); }

// Closes a sampler given through the ports as well as one made here. The destructor calls this
// again after an explicit Close, so the sampler's Close has to bear a second call.
void DiagnosticsHandler::Close() { sampler_->Close(); }

bool DiagnosticsHandler::LocalRunnerConnected() const {
  return ports_.local_runner_connected && ports_.local_runner_connected();
}

// A null scope gives the uncut snapshot. The result carries typed sections and the finished JSON,
// and a section is put into JSON after its cuts, so the two agree.
DiagnosticsResponse DiagnosticsHandler::Snapshot(const base::Context& ctx, bool with_lookups,
                                                 const std::string& current_url, bool ask_runner,
                                                 const DiagnosticsCallerScope* scope) {
  DiagnosticsResponse out;
  std::optional<CallerView> view;
  if (scope != nullptr) view.emplace(ctx, *scope);
  auto now = std::chrono::system_clock::now();
  ordered_json j;
  j["generated_at"] = base::FormatTimeTextNano(now);

  // Works on a copy, as the current URL belongs to one request while ports_ is shared between
  // them.
  DiagnosticsServerRuntime server = ports_.server_runtime;
  server.current_url = current_url;
  ordered_json sj{{"server_kind", server.server_kind},
                  {"bind_address", server.bind_address},
                  {"non_loopback_bind", server.non_loopback_bind},
                  {"auth_mode", server.auth_mode},
                  {"auth_configured", server.auth_configured},
                  {"data_residency", server.data_residency},
                  {"current_url", server.current_url},
                  {"listen_port", server.listen_port}};
  sj["network_addresses"] = ordered_json::array();
  for (auto& a : diagnosticsNetworkAddresses(server.bind_address, server.listen_port)) {
    sj["network_addresses"].push_back(std::move(a));
  }
  j["server"] = std::move(sj);

  out.runtime = runtimeNow(ports_.start);
  j["runtime"] = runtimeJSON(out.runtime);

  out.storage = sampler_->Snapshot();
  if (view) {
    out.storage.database_path.clear();
    std::erase_if(out.storage.heaviest_chats, [&](const DiagnosticsStorageChat& c) {
      return !view->Workspace(c.workspace_id);
    });
  }
  j["storage"] = out.storage;

  std::vector<runnerproto::ACPProcessState> states;
  if (ports_.acp_process_states) states = ports_.acp_process_states();
  out.acp_processes = collectACPProcesses(ctx, states, ports_.pending_permissions, now);
  // An injected collector replaces the built-in one, and ask_runner then has no effect. Without
  // ask_runner the built-in one gets no provider.
  out.processes = ports_.process_collector
                      ? ports_.process_collector(ctx)
                      : collectProcesses(ctx, ask_runner ? ports_.local_provider : nullptr);
  DiagnosticsRemoteEnvironments remote = collectRemoteEnvironments(ctx, ports_.remote_environments);
  if (view) {
    std::erase_if(out.acp_processes.processes,
                  [&](const DiagnosticsACPProcess& p) { return !view->Chat(p.chat_id); });
    cutProcesses(out.processes, *view);
    std::erase_if(remote.environments, [&](const DiagnosticsRemoteEnvironment& e) {
      return !view->Workspace(e.workspace_id);
    });
  }

  // Active tasks: queue rows, then the running turns and the hub's
  // subscribers, one row per workspace.
  DiagnosticsTurns turns;
  if (ports_.turns) turns = ports_.turns();
  if (ports_.hub) out.workspace_sse = ports_.hub->DiagnosticsSnapshot();
  DiagnosticsQueueCounts queue;
  if (ports_.queue) queue = ports_.queue();
  if (view) {
    // The totals stay machine-wide; the rows are the caller's.
    auto hidden = [&](const auto& row) { return !view->Workspace(row.workspace_id); };
    // One generic test serves three row types, as each has a workspace_id. Rows with a blank id go
    // as well, because the view never shows those.
    std::erase_if(turns.entries, hidden);
    std::erase_if(out.workspace_sse.workspaces, hidden);
    std::erase_if(queue.workspaces, hidden);
  }
  std::map<std::string, DiagnosticsActiveTasks::Workspace> rows;
  // Finds or makes the row of a workspace, so one known from a single source still gets a row. A
  // queue entry for ws_1, two turns in ws_1 and subscribers in ws_2 make two rows, the first with
  // active_turns_count 2.
  auto row = [&](const std::string& id) -> DiagnosticsActiveTasks::Workspace& {
    auto& r = rows[id];
    r.workspace_id = id;
    return r;
  };
  for (const auto& w : queue.workspaces) {
    auto& r = row(w.workspace_id);
    r.queue_total_count = w.total_count;
    r.pending_count = w.pending_count;
    r.running_count = w.running_count;
    r.completed_count = w.completed_count;
    r.failed_count = w.failed_count;
  }
  for (const auto& e : turns.entries) ++row(e.workspace_id).active_turns_count;
  for (const auto& w : out.workspace_sse.workspaces) {
    row(w.workspace_id).sse_subscribers_count = w.subscriber_count;
  }
  auto& tasks = out.active_tasks;
  // Totals come from the sources' own counters, not from adding up rows, which may have been cut.
  tasks.active_turns_count = turns.running_turns;
  tasks.queued_requests_count = queue.pending_count;
  tasks.turn_subscribers_count = turns.subscribers;
  tasks.workspace_subscribers_count = out.workspace_sse.subscriber_count;
  for (auto& [_, r] : rows) tasks.workspaces.push_back(std::move(r));  // map order: by id

  ordered_json watch = ordered_json::object();
  watch["watchers"] = ordered_json::array();
  if (ports_.worktree_watch) {
    for (const auto& w : ports_.worktree_watch->Snapshot()) {
      if (view && !view->Workspace(w.workspace_id)) continue;
      watch["watchers"].push_back(w);
    }
  }

  auto buffer = observability::DefaultLatencySpanBuffer();
  if (buffer) {
    // A disabled buffer contributes its summary and no spans. With no buffer at all the latency
    // section keeps its default values and empty lists.
    out.latency = diagnosticsLatency(
        buffer->enabled() ? buffer->Recent(50) : std::vector<observability::LatencySpan>{},
        buffer->Summary());
    if (view) cutLatency(out.latency, *view);
  }

  // The join comes second, so the process list it is given already has the remote groups. Both
  // calls work on the typed sections and belong before those are turned into JSON below.
  appendRemoteRunnerGroups(out.processes, remote);
  joinCumulativeMemory(out.acp_processes, out.processes);

  j["acp_processes"] = out.acp_processes;
  ordered_json pj;
  processesToJSON(pj, out.processes);
  j["processes"] = std::move(pj);
  j["remote_environments"] = remote;
  j["active_tasks"] = activeTasksJSON(tasks, turns.entries);
  ordered_json hub = out.workspace_sse;
  // The converted value may lack the list or hold null; readers get an array either way.
  if (!hub.contains("workspaces") || hub["workspaces"].is_null()) {
    hub["workspaces"] = ordered_json::array();
  }
  j["workspace_sse"] = std::move(hub);
  j["session_watch"] = std::move(watch);
  j["latency"] = latencyJSON(out.latency);

  ordered_json lookups{{"chat_titles", ordered_json::object()},
                       {"workspace_names", ordered_json::object()}};
  if (with_lookups && ports_.store) {
    // Sets remove repeats, so an id seen in several sections costs one store read. They are filled
    // from the lists after the cuts, so rows hidden from the caller add no ids.
    std::set<std::string> chats, workspaces;
    auto add = [](std::set<std::string>& s, const std::string& id) {
      if (!id.empty()) s.insert(id);
    };
    for (const auto& c : out.storage.heaviest_chats) {
      add(chats, c.chat_id);
      add(workspaces, c.workspace_id);
    }
    for (const auto& p : out.acp_processes.processes) add(chats, p.chat_id);
    for (const auto& g : out.processes.groups) add(chats, g.chat_id);
    for (const auto& e : turns.entries) {
      add(chats, e.chat_id);
      add(workspaces, e.workspace_id);
    }
    for (const auto& e : remote.environments) add(workspaces, e.workspace_id);
    for (const auto& w : tasks.workspaces) add(workspaces, w.workspace_id);
    for (const auto& id : chats) {
      // A failed read or an empty title leaves the id out of the map and the snapshot goes on.
      auto meta = ports_.store->GetChatMeta(ctx, id);
      if (meta && !meta->title.empty()) lookups["chat_titles"][id] = meta->title;
    }
    for (const auto& id : workspaces) {
      auto ws = ports_.store->GetWorkspace(ctx, id);
      if (ws && !ws->name.empty()) lookups["workspace_names"][id] = ws->name;
    }
  }
  j["lookups"] = std::move(lookups);

  std::vector<StreamingBufferSnapshot> buffers;
  if (ports_.streaming_buffers) buffers = ports_.streaming_buffers->Snapshot();
  j["streaming_buffers"] = StreamingBuffersSnapshotJSON(buffers);
  if (!j["streaming_buffers"].contains("buffers") || j["streaming_buffers"]["buffers"].is_null()) {
    j["streaming_buffers"]["buffers"] = ordered_json::array();
  }
  out.json = std::make_shared<ordered_json>(std::move(j));
  return out;
}

std::string DiagnosticsHandler::PublicSnapshot() {
  // Polled by clients before sign-in: written straight into text, with no
  // value tree, and from the store kind alone: an unauthenticated caller
  // must never make the server collect table statistics.
  bool sign_in = ports_.sign_in_configured && ports_.sign_in_configured();
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  const char* env = std::getenv("VELMORA_ENV");
  // One sign-in flag answers four keys. database_reachable tells that a database was given,
  // without running a query.
  JSONObjectText o;
  o.String("generated_at", base::FormatTimeTextNano(std::chrono::system_clock::now()))
      .String("version", orUnknown(ports_.version))
      .String("environment", orUnknown(env == nullptr ? "" : env))
      .String("server_kind", orUnknown(ports_.server_kind))
      .Bool("auth_configured", sign_in)
      .Bool("workos_client_id_configured", sign_in)
      .Bool("workos_access_token_validation_configured", sign_in)
      .Bool("authkit_provider_launches_configured", sign_in)
      .Bool("database_reachable", ports_.database != nullptr);
  return o.Take();
}

// The closure holds this without owning it, so the DiagnosticsHandler must outlive the returned
// handler; PublicHandler has the same rule.
http::Handler DiagnosticsHandler::GetHandler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    std::string origin =
        requestHTTPOrigin(r, ports_.trust_forwarded_headers).value_or(std::string());
    // With no scope set the pointer is null and Snapshot cuts nothing; otherwise it points into
    // ports_, which lasts for the call.
    const DiagnosticsCallerScope* scope = ports_.caller_scope ? &*ports_.caller_scope : nullptr;
    DiagnosticsResponse snap = Snapshot(r.context, true, origin, true, scope);
    writeJSON(w, 200, *snap.json);
  };
}

http::Handler DiagnosticsHandler::PublicHandler() {
  return
      [this](http::ResponseWriter& w, http::Request&) { writeJSONText(w, 200, PublicSnapshot()); };
}

}  // namespace velmora::api
