#include "api/diagnostics/diagnostics_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/diagnostics/diagnostics_log_monitor.h"
#include "base/json.h"
#include "base/log/testing.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// No null anywhere: every list and map of the snapshot is written empty.
void expectNoNull(const nlohmann::ordered_json& j, const std::string& path) {
  ASSERT_FALSE(j.is_null()) << path;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) expectNoNull(it.value(), path + "." + it.key());
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) expectNoNull(j[i], path + "[" + std::to_string(i) + "]");
  }
}

TEST(DiagnosticsHandlerTest, EmptyServerAnswersEverySectionWithEmptyLists) {
  DiagnosticsHandler h({.server_runtime = {.bind_address = "127.0.0.1", .listen_port = 8080},
                        .process_collector = [](const base::Context&) {
                          return processdiag::Report{.collection_error = "proc: unreadable"};
                        }});
  auto snap = h.Snapshot(base::Context::Background(), true, "http://127.0.0.1:8080");
  const auto& j = *snap.json;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "server", "runtime", "storage",
                                            "acp_processes", "processes", "remote_environments",
                                            "active_tasks", "workspace_sse", "session_watch",
                                            "latency", "lookups", "streaming_buffers"}));
  expectNoNull(j, "");
  EXPECT_FALSE(j["storage"]["available"]);
  EXPECT_FALSE(j["processes"]["available"]);
  EXPECT_EQ(j["processes"]["collection_error"], "proc: unreadable");
  EXPECT_TRUE(j["active_tasks"]["workspaces"].is_array());
  EXPECT_TRUE(j["active_tasks"]["active_turns"].is_array());
  EXPECT_TRUE(j["lookups"]["chat_titles"].is_object());
  EXPECT_EQ(j["server"]["current_url"], "http://127.0.0.1:8080");
  EXPECT_EQ(j["server"]["network_addresses"],
            nlohmann::ordered_json::array({"http://127.0.0.1:8080"}));
  EXPECT_GE(j["runtime"]["task_count"].get<int>(), 1);
  EXPECT_GE(j["runtime"]["uptime_seconds"].get<int>(), 1);
  EXPECT_GT(j["runtime"]["heap_used_bytes"].get<uint64_t>(), 0u);
  EXPECT_FALSE(j["runtime"].contains("last_gc_at"));
  h.Close();
  h.Close();
}

TEST(DiagnosticsHandlerTest, ActiveTasksMergeQueueTurnsAndHub) {
  DiagnosticsHandler h(
      {.turns =
           [] {
             return DiagnosticsTurns{.running_turns = 1,
                                     .entries = {{.turn_id = "t1",
                                                  .chat_id = "chat_1",
                                                  .workspace_id = "ws_b",
                                                  .status = "running"}}};
           },
       .queue =
           [] {
             return DiagnosticsQueueCounts{.pending_count = 2,
                                           .workspaces = {{.workspace_id = "ws_c",
                                                           .total_count = 3,
                                                           .pending_count = 2,
                                                           .failed_count = 1}}};
           },
       .process_collector = [](const base::Context&) { return processdiag::Report{}; }});
  auto snap = h.Snapshot(base::Context::Background(), false);
  const auto& t = (*snap.json)["active_tasks"];
  EXPECT_EQ(t["active_turns_count"], 1);
  EXPECT_EQ(t["queued_requests_count"], 2);
  ASSERT_EQ(t["workspaces"].size(), 2u);
  EXPECT_EQ(t["workspaces"][0]["workspace_id"], "ws_b");
  EXPECT_EQ(t["workspaces"][0]["active_turns_count"], 1);
  EXPECT_EQ(t["workspaces"][1]["workspace_id"], "ws_c");
  EXPECT_EQ(t["workspaces"][1]["queue_total_count"], 3);
  EXPECT_EQ(t["active_turns"][0]["chat_id"], "chat_1");
}

nlohmann::ordered_json publicOf(DiagnosticsHandler& h) {
  auto j = base::ParseOrderedJSON(h.PublicSnapshot());
  EXPECT_TRUE(j) << j.error().message();
  return j ? *j : nlohmann::ordered_json();
}

TEST(DiagnosticsHandlerTest, PublicAnswerNeverTouchesTheSampler) {
  int collections = 0;
  ::unsetenv("VELMORA_ENV");
  DiagnosticsHandler h({.version = "  ",
                        .server_kind = "local",
                        .sign_in_configured = [] { return true; },
                        .storage_collector =
                            [&] {
                              ++collections;
                              return DiagnosticsStorage{.available = true};
                            }});
  auto j = publicOf(h);
  EXPECT_EQ(j["version"], "unknown");
  EXPECT_EQ(j["environment"], "unknown");
  EXPECT_EQ(j["server_kind"], "local");
  for (const char* k :
       {"auth_configured", "workos_client_id_configured",
        "workos_access_token_validation_configured", "authkit_provider_launches_configured"}) {
    EXPECT_EQ(j[k], true) << k;
  }
  EXPECT_EQ(j["database_reachable"], false);  // no database service: the memory store
  EXPECT_EQ(collections, 0);
  ::setenv("VELMORA_ENV", " development ", 1);
  EXPECT_EQ(publicOf(h)["environment"], "development");
  ::unsetenv("VELMORA_ENV");
}

TEST(DiagnosticsHandlerTest, LatencySpans) {
  using observability::LatencySpan;
  std::vector<LatencySpan> spans = {
      {.correlation_id = "  ", .component = "  ", .span = "a", .duration = 1ns},
      {.correlation_id = "c",
       .component = "db",
       .span = "b",
       .duration = 2ms,
       .log_mode = "diagnostic_only"},
      {.correlation_id = "c", .component = "db", .span = "c", .duration = 1500us},
  };
  spans[2].attrs["prompt"] = std::string("secret text");
  spans[2].attrs["row_count"] = int64_t{7};
  auto l = diagnosticsLatency(spans, {});
  ASSERT_EQ(l.recent_slow_spans.size(), 3u);
  EXPECT_EQ(l.recent_slow_spans[0].latency_correlation_id, "unknown");
  EXPECT_EQ(l.recent_slow_spans[0].component, "");
  EXPECT_EQ(l.recent_slow_spans[0].duration_ms, 1);
  EXPECT_EQ(l.recent_slow_spans[1].duration_ms, 2);
  EXPECT_EQ(l.recent_slow_spans[2].duration_ms, 2);
  ASSERT_EQ(l.top_spans.size(), 2u);  // never the diagnostic-only one
  EXPECT_EQ(l.top_spans[0].span, "c");
  EXPECT_EQ(l.top_spans[1].span, "a");
  ASSERT_EQ(l.by_component.size(), 2u);
  EXPECT_EQ(l.by_component[0].component, "db");
  EXPECT_EQ(l.by_component[0].span_count, 2);
  EXPECT_EQ(l.by_component[1].component, "unknown");
  bool prompt_shown = false, rows_shown = false;
  for (const auto& a : l.recent_slow_spans[2].attrs) {
    prompt_shown |= a.key == "prompt";
    rows_shown |= a.key == "row_count";
  }
  EXPECT_FALSE(prompt_shown);
  EXPECT_TRUE(rows_shown);
}

std::vector<std::string> reasons(const log::testing::CaptureHandler& c) {
  std::vector<std::string> out;
  for (const auto& r : c.Records()) {
    if (r.message != "diagnostics snapshot") continue;
    EXPECT_GE(r.attrs.size(), 24u);
    out.push_back(r.attrs.front().value.string());
  }
  return out;
}

TEST(DiagnosticsLogMonitorTest, StartupAndShutdownRecords) {
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  auto handler = std::make_shared<DiagnosticsHandler>(DiagnosticsHandlerPorts{
      .process_collector = [](const base::Context&) { return processdiag::Report{}; }});
  {
    DiagnosticsLogMonitor none(log::Logger(capture), handler, 0s);
    none.Start(base::Context::Background());
    none.Close();
  }
  EXPECT_TRUE(reasons(*capture).empty());

  DiagnosticsLogMonitor m(log::Logger(capture), handler, 1h);
  m.Start(base::Context::Background());
  m.Close();  // returns only once "shutdown" is written
  EXPECT_EQ(reasons(*capture), (std::vector<std::string>{"startup", "shutdown"}));
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].attrs.size(), 24u);  // nothing to name a top entry for
  EXPECT_EQ(recs[0].attrs[23].key, "latency_dropped_disabled");

  // A short interval writes interval records between; it can start again.
  DiagnosticsLogMonitor fast(log::Logger(capture), handler, 10ms);
  fast.Start(base::Context::Background());
  std::this_thread::sleep_for(60ms);
  fast.Close();
  auto all = reasons(*capture);
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[2], "startup");
  EXPECT_EQ(all[3], "interval");
  EXPECT_EQ(all.back(), "shutdown");
}

TEST(DiagnosticsLogMonitorTest, TopEntriesPreferTheFirstOnTies) {
  DiagnosticsResponse s;
  s.acp_processes.processes = {{.process_id = "first", .debug_buffer_bytes = 5},
                               {.process_id = "second", .debug_buffer_bytes = 5}};
  s.workspace_sse.workspaces = {{.workspace_id = "w1", .recent_event_count = 1}};
  auto attrs = diagnosticsLogAttrs("interval", s);
  auto find = [&](const std::string& k) -> const log::Value* {
    for (const auto& a : attrs) {
      if (a.key == k) return &a.value;
    }
    return nullptr;
  };
  ASSERT_NE(find("top_acp_process_id"), nullptr);
  EXPECT_EQ(find("top_acp_process_id")->string(), "first");
  ASSERT_NE(find("top_workspace_sse_subscriber_queue_depth"), nullptr);
  EXPECT_EQ(find("top_workspace_sse_subscriber_queue_depth")->int64(), 0);
  EXPECT_EQ(find("top_workspace_sse_event_type"), nullptr);
  EXPECT_EQ(find("top_chat_id"), nullptr);
}

}  // namespace
}  // namespace velmora::api
