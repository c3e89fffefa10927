/*
 * Drives DiagnosticsHandler through stubbed ports and checks the JSON it builds, then checks the
 * latency section and the periodic log records made from the same data. Ports left out of a test's
 * initializer stay empty, so each test shows what its few stubs add to an otherwise empty server.
 * Snapshot gives the full answer, which a caller scope can cut down, while PublicSnapshot gives
 * the small public one. Two pieces of process-wide state are shared with other tests, the default
 * latency span buffer and the VELMORA_ENV variable, so the tests that change them put them back
 * before ending.
 */
#include "api/diagnostics/diagnostics_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/diagnostics/diagnostics_log_monitor.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "resources/worktreewatch/watch_service.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// No null anywhere: every list and map of the snapshot is written empty.
void expectNoNull(const nlohmann::ordered_json& j, const std::string& path) {
  // A fatal assertion in a helper leaves only the current call, so after one null the callers up
  // the recursion go on to their other members and further nulls are reported too. The path names
  // the place: starting from "", the first workspace row would appear as
  // ".active_tasks.workspaces[0]".
  ASSERT_FALSE(j.is_null()) << path;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) expectNoNull(it.value(), path + "." + it.key());
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) expectNoNull(j[i], path + "[" + std::to_string(i) + "]");
  }
}

TEST(DiagnosticsHandlerTest, EmptyServerAnswersEverySectionWithEmptyLists) {
  // No store, queue, hub or turn source is given, so the sections have to come from defaults. The
  // process collector is replaced to keep the real process table of the test machine out of the
  // result.
  DiagnosticsHandler h({.server_runtime = {.bind_address = "127.0.0.1", .listen_port = 8080},
                        .process_collector = [](const base::Context&) {
                          return processdiag::Report{.collection_error = "proc: unreadable"};
                        }});
  auto snap = h.Snapshot(base::Context::Background(), true, "http://127.0.0.1:8080");
  const auto& j = *snap.json;
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so comparing this vector pins the order of the
  // sections on the wire as well as their names. A section that is added, dropped or moved fails
  // here.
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
  // A loopback bind address with port 8080 has to yield exactly one reachable address, built from
  // the configured runtime and not from the machine's network interfaces.
  EXPECT_EQ(j["server"]["network_addresses"],
            nlohmann::ordered_json::array({"http://127.0.0.1:8080"}));
  // These figures come from the live process and differ from run to run, so only lower bounds are
  // checked. Uptime must be at least 1 even though the snapshot is taken right after construction.
  EXPECT_GE(j["runtime"]["task_count"].get<int>(), 1);
  EXPECT_GE(j["runtime"]["uptime_seconds"].get<int>(), 1);
  EXPECT_GT(j["runtime"]["heap_used_bytes"].get<uint64_t>(), 0u);
  // A value that does not exist is expected to have no key at all, since writing it as null would
  // break the rule checked by expectNoNull.
  EXPECT_FALSE(j["runtime"].contains("last_gc_at"));
  h.Close();
  // The second call checks that closing twice does no harm.
  h.Close();
}

TEST(DiagnosticsHandlerTest, ActiveTasksMergeQueueTurnsAndHub) {
  // The turn names ws_b and the queue names ws_c, with no workspace in common. The merged list
  // must therefore be the union of both sources; a merge that started from the queue alone would
  // lose ws_b.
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
  // Fatal, because the lines below index both rows. ws_b has one active turn and no queue counts,
  // ws_c has queue counts and no turn, and the expected order is ws_b before ws_c.
  ASSERT_EQ(t["workspaces"].size(), 2u);
  EXPECT_EQ(t["workspaces"][0]["workspace_id"], "ws_b");
  EXPECT_EQ(t["workspaces"][0]["active_turns_count"], 1);
  EXPECT_EQ(t["workspaces"][1]["workspace_id"], "ws_c");
  EXPECT_EQ(t["workspaces"][1]["queue_total_count"], 3);
  EXPECT_EQ(t["active_turns"][0]["chat_id"], "chat_1");
}

// Each session is the worktree of its own workspace.
class PathResolver : public worktreewatch::Resolver {
 public:
  // Succeeds for any input and derives the path from the workspace id, so "ws_theirs" becomes
  // "/srv/ws_theirs/repo". The scope test relies on that: a watcher that slips through the cut
  // carries the other person's name in its path.
  base::Result<worktreewatch::SessionScope> ResolveSession(const base::Context&,
                                                           const std::string& workspace_id,
                                                           const std::string& session_id) override {
    return worktreewatch::SessionScope{.workspace_id = workspace_id,
                                       .session_id = session_id,
                                       .worktree_path = "/srv/" + workspace_id + "/repo"};
  }
};

// Two people's work in every section: "mine" the caller's, "theirs" not.
DiagnosticsHandlerPorts twoPeoplesWork(std::shared_ptr<worktreewatch::Service> watch) {
  // Every id and title made here contains the person's name. One search of the finished text for
  // "theirs" then finds a leak from any section, so new fixture data should keep to the same
  // naming.
  auto chat = [](const std::string& who) {
    return DiagnosticsStorageChat{.chat_id = "chat_" + who,
                                  .workspace_id = "ws_" + who,
                                  .session_id = "sess_" + who,
                                  .title = who + " secret title",
                                  .message_count = 3};
  };
  auto agent = [](const std::string& who) {
    return runnerproto::ACPProcessState{.workspace_id = "ws_" + who,
                                        .chat_id = "chat_" + who,
                                        .process_id = "proc_" + who,
                                        .provider_name = "claude-acp",
                                        .state = "ready",
                                        .active = true};
  };
  return {
      .turns =
          [] {
            return DiagnosticsTurns{
                .running_turns = 2,
                .entries = {
                    {.turn_id = "t_mine", .chat_id = "chat_mine", .workspace_id = "ws_mine"},
                    {.turn_id = "t_theirs",
                     .chat_id = "chat_theirs",
                     .workspace_id = "ws_theirs"}}};
          },
      .queue =
          [] {
            // The pending total is handed over separately from the per-workspace rows, so the
            // scope test can expect it to stay 5 while the ws_theirs row disappears.
            return DiagnosticsQueueCounts{
                .pending_count = 5,
                .workspaces = {{.workspace_id = "ws_mine", .total_count = 1},
                               {.workspace_id = "ws_theirs", .total_count = 4}}};
          },
      .worktree_watch = std::move(watch),
      .acp_process_states =
          [=] {
            // The lambda captures by value because it runs after twoPeoplesWork has returned, when
            // the local helper agent no longer exists. The storage collector below copies chat for
            // the same reason.
            return std::vector{agent("mine"), agent("theirs")};
          },
      .remote_environments =
          [](const base::Context&) {
            return base::Result<std::vector<RemoteEnvironmentRecord>>(
                std::vector<RemoteEnvironmentRecord>{
                    {.environment_id = "env_mine", .workspace_id = "ws_mine"},
                    {.environment_id = "env_theirs", .workspace_id = "ws_theirs"}});
          },
      .process_collector =
          [](const base::Context&) {
            // The count of 4 is set by hand and does not match the two processes listed below, so
            // a handler that recounted the visible rows would be caught.
            processdiag::Report r{.available = true, .unique_process_count = 4};
            // This group belongs to the server and not to one chat, so it survives the cut. The
            // other person's path sits both in its root command and in the command of process 2,
            // which means both places have to be cleared.
            r.groups.push_back(
                {.group_id = "server",
                 .category = "server",
                 .root_command = "velmora api --theirs /srv/ws_theirs/repo",
                 .processes = {
                     {.pid = 1, .name = "velmora", .command = "velmora api"},
                     {.pid = 2, .name = "bash", .command = "bash /srv/ws_theirs/repo/run.sh"}}});
            // The loop variable is a std::string, not a const char*, so that "acp:proc_" + who
            // concatenates. Process and chat ids match those of the agent states above, which ties
            // each group to its owner.
            for (const std::string who : {"mine", "theirs"}) {
              r.groups.push_back({.group_id = "acp:proc_" + who,
                                  .category = "acp",
                                  .root_command = "agent --cwd /srv/ws_" + who + "/repo",
                                  .process_id = "proc_" + who,
                                  .chat_id = "chat_" + who});
            }
            // Has neither a process id nor a chat id, so nothing says whose it is. A scoped
            // snapshot must leave it out instead of showing it as a shared group.
            r.groups.push_back({.group_id = "acp:unknown", .category = "acp"});
            return r;
          },
      .storage_collector =
          [=] {
            // The other person's chat comes first, so cutting the list by position would keep the
            // wrong one. The database path does not contain "theirs" and therefore needs its own
            // search in the test.
            return DiagnosticsStorage{.available = true,
                                      .database_path = "/home/operator/velmora.db",
                                      .tables = {{.name = "chats", .row_count = 2}},
                                      .heaviest_chats = {chat("theirs"), chat("mine")}};
          },
  };
}

TEST(DiagnosticsHandlerTest, ACallerScopeShowsOnlyTheCallersWorkAndTheMachineFigures) {
  // A real watch service is used with the stub resolver. The two holds, one per person, are kept
  // until Close at the end of the test, so that session_watch has watchers to filter when the
  // snapshots are taken.
  auto watch = worktreewatch::NewService({.resolver = std::make_shared<PathResolver>()});
  for (const std::string who : {"mine", "theirs"}) {
    ASSERT_TRUE(
        watch->HoldRuntime(base::Context::Background(), "ws_" + who, "t_" + who, "sess_" + who));
  }
  // The service pointer is copied into the ports, not moved, because the test still has to close
  // the service itself.
  DiagnosticsHandler h(twoPeoplesWork(watch));
  // Slow spans of both, named by chat, by workspace only, or by nothing.
  observability::ConfigureDefaultLatencySpanBuffer(true, 50, std::chrono::hours(1));
  // Adds to the process-wide buffer, which the handler reads without being given it as a port. All
  // spans share one duration, so they differ only in correlation id and attributes.
  auto span = [](std::string correlation, observability::LatencyAttrs attrs) {
    observability::DefaultLatencySpanBuffer()->Add({.correlation_id = std::move(correlation),
                                                    .component = "server.reply",
                                                    .span = "server.reply.pre_echo",
                                                    .duration = 300ms,
                                                    .attrs = std::move(attrs)});
  };
  // The two attributes disagree on purpose: the chat is the other person's while the workspace is
  // the caller's. The chat has to decide, so this span's correlation id is expected to come out
  // empty.
  span("turn_theirs",
       {{"chat_id", std::string("chat_theirs")}, {"workspace_id", std::string("ws_mine")}});
  span("turn_mine", {{"chat_id", std::string("chat_mine")}});
  span("req_mine", {{"workspace_id", std::string("ws_mine")}});
  // With no attributes the span cannot be matched to the caller, so its correlation id must be
  // blanked as well.
  span("latency_theirs", {});
  // Counts the calls to both predicates together. The fixtures name two workspaces and two chats,
  // so one question per distinct id makes 4, although the same ids recur in several sections.
  int asked = 0;
  const DiagnosticsCallerScope scope{.workspace_visible =
                                         [&](const base::Context&, const std::string& id) {
                                           ++asked;
                                           return id == "ws_mine";
                                         },
                                     .chat_visible =
                                         [&](const base::Context&, const std::string& id) {
                                           ++asked;
                                           return id == "chat_mine";
                                         }};

  // Without a scope (loopback, the operator's switch, the log) all of it.
  const std::string full = h.Snapshot(base::Context::Background(), false).json->dump();
  // This is the control for the scoped check: it proves that the texts really reach the unscoped
  // snapshot, so their absence later is due to the scope and not to an empty fixture.
  for (const char* theirs :
       {"theirs secret title", "ws_theirs", "chat_theirs", "/srv/ws_theirs", "/home/operator"}) {
    EXPECT_NE(full.find(theirs), std::string::npos) << theirs;
  }

  // Lookups are requested so that the chat titles and names they hold are covered by the text
  // search too. The scope is passed by pointer and its predicates refer to the local counter.
  auto snap = h.Snapshot(base::Context::Background(), true, "", false, &scope);
  const auto& j = *snap.json;
  const std::string text = j.dump();
  for (const char* theirs : {"theirs", "/home/operator"}) {
    EXPECT_EQ(text.find(theirs), std::string::npos) << theirs << " in " << text;
  }
  // The key itself must be gone, not merely emptied.
  EXPECT_FALSE(j["storage"].contains("database_path"));
  ASSERT_EQ(j["storage"]["heaviest_chats"].size(), 1u);
  EXPECT_EQ(j["storage"]["heaviest_chats"][0]["title"], "mine secret title");
  ASSERT_EQ(j["acp_processes"]["processes"].size(), 1u);
  EXPECT_EQ(j["acp_processes"]["processes"][0]["chat_id"], "chat_mine");
  ASSERT_EQ(j["remote_environments"]["environments"].size(), 1u);
  // Checking the size is enough here: the text search above has ruled out the other person's
  // entry, so the one that remains is the caller's.
  ASSERT_EQ(j["active_tasks"]["active_turns"].size(), 1u);
  ASSERT_EQ(j["active_tasks"]["workspaces"].size(), 1u);
  EXPECT_EQ(j["active_tasks"]["workspaces"][0]["workspace_id"], "ws_mine");
  ASSERT_EQ(j["session_watch"]["watchers"].size(), 1u);
  EXPECT_EQ(j["session_watch"]["watchers"][0]["worktree_path"], "/srv/ws_mine/repo");
  // The shared trees keep their processes without command lines; the
  // caller's own agent keeps its own; an agent of nobody known is left out.
  std::vector<std::string> groups;
  for (const auto& g : j["processes"]["groups"]) groups.push_back(g["group_id"]);
  EXPECT_EQ(groups, (std::vector<std::string>{"server", "acp:proc_mine"}));
  // Both rows stay, including the bash one whose command held the other person's path; the text
  // search has already shown that the path is gone.
  EXPECT_EQ(j["processes"]["groups"][0]["processes"].size(), 2u);
  EXPECT_EQ(j["processes"]["groups"][1]["root_command"], "agent --cwd /srv/ws_mine/repo");
  // The machine-wide figures count everybody.
  EXPECT_EQ(j["storage"]["tables"][0]["row_count"], 2);
  // Totals do not follow the cut lists: 2 turns are counted beside the single listed turn, and 2
  // agent processes beside the single listed agent.
  EXPECT_EQ(j["active_tasks"]["active_turns_count"], 2);
  EXPECT_EQ(j["active_tasks"]["queued_requests_count"], 5);
  EXPECT_EQ(j["acp_processes"]["process_count"], 2);
  EXPECT_EQ(j["processes"]["unique_process_count"], 4);
  // Every span keeps its timing; only the caller's keep their correlation.
  std::vector<std::string> correlations;
  // The spans come out oldest first, so the expected correlations line up with the four span calls
  // above: blanked, kept, kept, blanked.
  for (const auto& sp : j["latency"]["recent_slow_spans"]) {
    correlations.push_back(sp["latency_correlation_id"]);
    EXPECT_EQ(sp["duration_ms"], 300);
  }
  EXPECT_EQ(correlations, (std::vector<std::string>{"", "turn_mine", "req_mine", ""}));
  // Each id is asked about once, however many sections name it.
  EXPECT_EQ(asked, 4);
  watch->Close();
  // The buffer is the process's: a fresh one for the tests after.
  observability::ConfigureDefaultLatencySpanBuffer(true, 0, 0ns);
}

// On a parse failure this records the error and returns a null value. Indexing that non-const null
// by key yields null again, so the caller's comparisons fail in the ordinary way and the test does
// not crash.
nlohmann::ordered_json publicOf(DiagnosticsHandler& h) {
  auto j = base::ParseOrderedJSON(h.PublicSnapshot());
  EXPECT_TRUE(j) << j.error().message();
  return j ? *j : nlohmann::ordered_json();
}

TEST(DiagnosticsHandlerTest, PublicAnswerNeverTouchesTheSampler) {
  // Declared before the handler, so it is destroyed after it; the storage collector holds a
  // reference to this counter.
  int collections = 0;
  ::unsetenv("VELMORA_ENV");
  // A version made of blanks must count as missing and be shown as "unknown".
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
  // All four flags are expected to follow the single sign_in_configured port, as no other sign-in
  // setting is given.
  for (const char* k :
       {"auth_configured", "workos_client_id_configured",
        "workos_access_token_validation_configured", "authkit_provider_launches_configured"}) {
    EXPECT_EQ(j[k], true) << k;
  }
  EXPECT_EQ(j["database_reachable"], false);  // no database service: the memory store
  EXPECT_EQ(collections, 0);
  ::setenv("VELMORA_ENV", " development ", 1);
  // The handler is the same one as before, so the new value shows that the environment is not
  // fixed at construction. The surrounding blanks must be trimmed.
  EXPECT_EQ(publicOf(h)["environment"], "development");
  ::unsetenv("VELMORA_ENV");
}

TEST(DiagnosticsHandlerTest, LatencySpans) {
  using observability::LatencySpan;
  // The three spans cover blank names, a diagnostic-only span and rounding. Shown durations round
  // up: 1ns becomes 1 ms and 1500us becomes 2 ms, while an exact 2ms stays 2.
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
  // A blank component stays empty in the span itself and becomes "unknown" only as a group name in
  // by_component, whereas a blank correlation id is replaced right here.
  EXPECT_EQ(l.recent_slow_spans[0].component, "");
  EXPECT_EQ(l.recent_slow_spans[0].duration_ms, 1);
  EXPECT_EQ(l.recent_slow_spans[1].duration_ms, 2);
  EXPECT_EQ(l.recent_slow_spans[2].duration_ms, 2);
  ASSERT_EQ(l.top_spans.size(), 2u);  // never the diagnostic-only one
  // Longest first: c at 2 ms, then a at 1 ms. Span b, also 2 ms, is left out because of its log
  // mode.
  EXPECT_EQ(l.top_spans[0].span, "c");
  EXPECT_EQ(l.top_spans[1].span, "a");
  ASSERT_EQ(l.by_component.size(), 2u);
  EXPECT_EQ(l.by_component[0].component, "db");
  // The diagnostic-only span still counts here, so db has 2 spans although just one of them can
  // appear in top_spans.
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

// Collects the reason of each snapshot record in writing order and skips other messages. It
// depends on the reason being the first attribute of the record.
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
    // A zero interval turns the monitor off completely, so not even the startup and shutdown
    // records may appear.
    DiagnosticsLogMonitor none(log::Logger(capture), handler, 0s);
    none.Start(base::Context::Background());
    none.Close();
  }
  EXPECT_TRUE(reasons(*capture).empty());

  // An hour is far longer than the test runs, so no interval record can come between startup and
  // shutdown.
  DiagnosticsLogMonitor m(log::Logger(capture), handler, 1h);
  m.Start(base::Context::Background());
  m.Close();  // returns only once "shutdown" is written
  EXPECT_EQ(reasons(*capture), (std::vector<std::string>{"startup", "shutdown"}));
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 2u);
  // 24 attributes are the fixed part, with index 23 the last of them. The top entries are added
  // only when there is something to name, which is why the helper above checks for at least 24.
  EXPECT_EQ(recs[0].attrs.size(), 24u);  // nothing to name a top entry for
  EXPECT_EQ(recs[0].attrs[23].key, "latency_dropped_disabled");

  // A short interval writes interval records between; it can start again.
  DiagnosticsLogMonitor fast(log::Logger(capture), handler, 10ms);
  // The capture still holds the two records of the previous monitor, so this one's records begin
  // at index 2.
  fast.Start(base::Context::Background());
  std::this_thread::sleep_for(60ms);
  fast.Close();
  auto all = reasons(*capture);
  // Five is the minimum: two earlier records plus startup, one interval and shutdown. Sleeping
  // 60ms at a 10ms interval leaves room for several ticks, so a slow machine still passes.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[2], "startup");
  EXPECT_EQ(all[3], "interval");
  EXPECT_EQ(all.back(), "shutdown");
}

TEST(DiagnosticsLogMonitorTest, TopEntriesPreferTheFirstOnTies) {
  // Only the typed members are filled and json stays null, so the log attributes must be built
  // without the response body.
  DiagnosticsResponse s;
  // Both have 5 bytes, so a later entry may replace the current top one only when it is strictly
  // larger.
  s.acp_processes.processes = {{.process_id = "first", .debug_buffer_bytes = 5},
                               {.process_id = "second", .debug_buffer_bytes = 5}};
  s.workspace_sse.workspaces = {{.workspace_id = "w1", .recent_event_count = 1}};
  auto attrs = diagnosticsLogAttrs("interval", s);
  // Returns a pointer into attrs, or null when the key is absent. This lets the test tell a
  // missing attribute from one whose value is 0.
  auto find = [&](const std::string& k) -> const log::Value* {
    for (const auto& a : attrs) {
      if (a.key == k) return &a.value;
    }
    return nullptr;
  };
  ASSERT_NE(find("top_acp_process_id"), nullptr);
  EXPECT_EQ(find("top_acp_process_id")->string(), "first");
  ASSERT_NE(find("top_workspace_sse_subscriber_queue_depth"), nullptr);
  // The workspace exists, so its queue depth is written even though it is 0. It has no event types
  // and there are no chats, so those two attributes must be absent, not empty.
  EXPECT_EQ(find("top_workspace_sse_subscriber_queue_depth")->int64(), 0);
  EXPECT_EQ(find("top_workspace_sse_event_type"), nullptr);
  EXPECT_EQ(find("top_chat_id"), nullptr);
}

}  // namespace
}  // namespace velmora::api
