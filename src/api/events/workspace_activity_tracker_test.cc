#include "api/events/workspace_activity_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/json.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;
using Time = base::TimePoint;

Time At(int64_t secs) { return Time(std::chrono::seconds(secs)); }

// A tracker whose clock reads a second count the test moves.
struct Fixture {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1000);
  WorkspaceActivityTracker tracker{[s = secs] { return At(s->load()); }};

  const WorkspaceActivityItem* Find(const std::string& ws, const std::string& id,
                                    WorkspaceActivitySnapshot& keep) {
    keep = tracker.Snapshot(ws);
    for (const auto& it : keep.items) {
      if (it.id == id) return &it;
    }
    return nullptr;
  }
};

WorkspaceActivityToolEvent Tool(std::string call, std::string status = "running") {
  return {.workspace_id = "ws",
          .chat_id = "chat",
          .session_id = "s1",
          .turn_id = "turn",
          .tool_call_id = std::move(call),
          .provider_type = "llm",
          .provider_name = "lexmar",
          .name = "Read",
          .status = std::move(status)};
}

TEST(WorkspaceActivityTracker, ToolEvents) {
  struct Case {
    const char* name;
    std::vector<WorkspaceActivityToolEvent> events;
    std::string want_id;  // empty: the workspace has no item
    std::string want_turn, want_label, want_command, want_status, want_started;
  };
  auto noTurn = Tool("c1");
  noTurn.turn_id = "  ";
  auto bare = Tool("c1");
  bare.name = "";
  auto cmd = Tool("c1");
  cmd.target = WorkspaceActivityToolTarget{.kind = "command", .command = "  make test "};
  auto fileTarget = Tool("c1");
  fileTarget.target = WorkspaceActivityToolTarget{.kind = "file", .command = "x"};
  fileTarget.title = " Read a.txt ";
  auto started = Tool("c1");
  started.started_at = 250;
  auto noChat = Tool("c1");
  noChat.chat_id = " ";
  auto noCall = Tool(" ");
  auto noWs = Tool("c1");
  noWs.workspace_id = "";
  auto success = Tool("c1", " SUCCESS ");
  std::vector<Case> cases = {
      {"no chat id", {noChat}, ""},
      {"no tool call id", {noCall}, ""},
      {"no workspace id", {noWs}, ""},
      {"plain",
       {Tool("c1")},
       "agent_tool:turn:c1",
       "turn",
       "Read",
       "",
       "running",
       "1970-01-01T00:16:40Z"},
      {"no turn id: the chat is the scope",
       {noTurn},
       "agent_tool:chat:c1",
       "chat",
       "Read",
       "",
       "running",
       "1970-01-01T00:16:40Z"},
      {"first report with nothing to show",
       {bare},
       "agent_tool:turn:c1",
       "turn",
       "Tool activity",
       "",
       "running",
       "1970-01-01T00:16:40Z"},
      {"a later empty report keeps label and command",
       {cmd, bare},
       "agent_tool:turn:c1",
       "turn",
       "make test",
       "make test",
       "running",
       "1970-01-01T00:16:40Z"},
      {"a non-command target labels by title",
       {fileTarget},
       "agent_tool:turn:c1",
       "turn",
       "Read a.txt",
       "",
       "running",
       "1970-01-01T00:16:40Z"},
      {"start in unix ms",
       {started},
       "agent_tool:turn:c1",
       "turn",
       "Read",
       "",
       "running",
       "1970-01-01T00:00:00.25Z"},
      {"start kept by a later report without one",
       {started, success},
       "agent_tool:turn:c1",
       "turn",
       "Read",
       "",
       "completed",
       "1970-01-01T00:00:00.25Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& e : c.events) {
      f.tracker.ObserveToolActivity(e);
      ++*f.secs;
    }
    auto snap = f.tracker.Snapshot("ws");
    if (c.want_id.empty()) {
      EXPECT_TRUE(snap.items.empty());
      continue;
    }
    ASSERT_EQ(snap.items.size(), 1u);
    ordered_json j = snap.items[0];
    EXPECT_EQ(j["id"], c.want_id);
    EXPECT_EQ(j["turn_id"], c.want_turn);
    EXPECT_EQ(j["navigation"], (ordered_json{{"kind", "thread_tool"},
                                             {"chat_id", "chat"},
                                             {"turn_id", c.want_turn},
                                             {"tool_call_id", "c1"}}));
    EXPECT_EQ(j["label"], c.want_label);
    EXPECT_EQ(j.value("command", ""), c.want_command);
    EXPECT_EQ(j["status"], c.want_status);
    EXPECT_EQ(j["origin"], "agent_tool");
    EXPECT_EQ(j["started_at"], c.want_started);
    EXPECT_EQ(j["provider_name"], "lexmar");
  }
}

TEST(WorkspaceActivityTracker, ToolStatusMapping) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"error", "failed"},
      {"Failed", "failed"},
      {"queued", "queued"},
      {" success ", "completed"},
      {"COMPLETED", "completed"},
      {"succeeded", "completed"},
      {"canceled", "cancelled"},
      {"cancelled", "cancelled"},
      {"waiting_for_permission", "waiting_permission"},
      {"pending", "running"},
      {"", "running"},
      {"in_progress", "running"},
  };
  for (const auto& [in, want] : table) {
    EXPECT_EQ(workspaceActivityStatusFromToolStatus(in), want) << "\"" << in << "\"";
  }
}

// One terminal observation and what it must report.
struct TermStep {
  enum Kind { kInput, kOutput, kStart, kEnd } kind;
  std::string data;
  std::string want_status;
  bool want_changed = false;
};

TEST(WorkspaceActivityTracker, TerminalCommands) {
  using K = TermStep::Kind;
  struct Case {
    const char* name;
    std::vector<TermStep> steps;
    std::string want_label;  // empty: no item at the end
  };
  const std::string mark = "\x1b]133;D;0\x07";
  std::vector<Case> cases = {
      {"typed over chunks, then Enter",
       {{K::kInput, "l"}, {K::kInput, "s -la"}, {K::kInput, "\r", "running", true}},
       "ls -la"},
      {"backspace and delete edit the line",
       {{K::kInput, "lx\bs"}, {K::kInput, "xy\x7f\x7f\r", "running", true}},
       "ls"},
      {"backspace on an empty line does nothing",
       {{K::kInput, "\b\bpwd\n", "running", true}},
       "pwd"},
      {"backspace removes a whole character",
       {{K::kInput, "echo \xc3\xa9\b\r", "running", true}},
       "echo"},
      {"blank line submits nothing", {{K::kInput, "   \r"}}, ""},
      {"CR LF in one chunk ends with an empty line", {{K::kInput, "ls\r\n"}}, ""},
      {"arrow keys lose only the escape", {{K::kInput, "ab\x1b[A\r", "running", true}}, "ab[A"},
      {"a tab never reaches the label",
       {{K::kInput, "gi\tt status\r", "running", true}},
       "git status"},
      {"the last line of a chunk wins", {{K::kInput, "one\rtwo\r", "running", true}}, "two"},
      {"Ctrl-C with nothing running", {{K::kInput, "sl\x03", "cancelled", false}}, ""},
      {"Ctrl-C ends the command and drops the rest of the chunk",
       {{K::kInput, "sleep 9\r", "running", true}, {K::kInput, "\x03ls\r", "cancelled", true}},
       ""},
      {"Ctrl-C clears the pending line",
       {{K::kInput, "rm -rf"}, {K::kInput, "\x03", "cancelled", false}, {K::kInput, "\r"}},
       ""},
      {"completion mark ends the command",
       {{K::kInput, "make\r", "running", true},
        {K::kOutput, "building...\n"},
        {K::kOutput, "done\n" + mark + "$ ", "completed", true}},
       ""},
      {"the other numbering of the mark",
       {{K::kInput, "make\r", "running", true}, {K::kOutput, "\x1b]633;D\x07", "completed", true}},
       ""},
      {"a mark split across chunks",
       {{K::kInput, "make\r", "running", true},
        {K::kOutput, std::string(4000, 'x') + "\x1b]13"},
        {K::kOutput, "3;D;0\x07", "completed", true}},
       ""},
      {"a mark split after its escape",
       {{K::kInput, "make\r", "running", true},
        {K::kOutput, std::string(100, 'y') + "\x1b"},
        {K::kOutput, "]633;D", "completed", true}},
       ""},
      {"a mark with nothing running", {{K::kOutput, mark}}, ""},
      {"output before the command does not complete it",
       {{K::kOutput, "\x1b]133;"}, {K::kInput, "make\r", "running", true}, {K::kOutput, "D"}},
       "make"},
      {"a mark without its escape is text",
       {{K::kInput, "make\r", "running", true}, {K::kOutput, "]133;D"}},
       "make"},
      {"the terminal's end removes the item",
       {{K::kInput, "top\r", "running", true}, {K::kEnd, ""}},
       ""},
      {"a new start clears item and pending line",
       {{K::kInput, "top\r", "running", true},
        {K::kInput, "ec"},
        {K::kStart, ""},
        {K::kInput, "ho\r", "running", true}},
       "ho"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WorkspaceActivityTerminalEvent term{.workspace_id = "ws",
                                        .chat_id = "chat",
                                        .session_id = "s1",
                                        .terminal_scope_id = "t1",
                                        .cwd = " /w/s1 ",
                                        .pid = 42};
    f.tracker.ObserveTerminalStarted(term);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      WorkspaceActivityObservation got;
      switch (s.kind) {
        case K::kInput:
          got = f.tracker.ObserveTerminalInput({.workspace_id = "ws",
                                                .chat_id = "chat",
                                                .session_id = "s1",
                                                .terminal_scope_id = "t1",
                                                .data = s.data});
          break;
        case K::kOutput:
          got = f.tracker.ObserveTerminalOutput({.workspace_id = "ws",
                                                 .chat_id = "chat",
                                                 .session_id = "s1",
                                                 .terminal_scope_id = "t1",
                                                 .data = s.data});
          break;
        case K::kStart:
          f.tracker.ObserveTerminalStarted(term);
          break;
        case K::kEnd:
          f.tracker.ObserveTerminalEnded(term, "completed");
          break;
      }
      EXPECT_EQ(got.status, s.want_status);
      EXPECT_EQ(got.changed, s.want_changed);
    }
    auto snap = f.tracker.Snapshot("ws");
    if (c.want_label.empty()) {
      EXPECT_TRUE(snap.items.empty());
      continue;
    }
    ASSERT_EQ(snap.items.size(), 1u);
    ordered_json j = snap.items[0];
    EXPECT_EQ(j["id"], "manual_terminal:t1");
    EXPECT_EQ(j["label"], c.want_label);
    EXPECT_EQ(j["command"], c.want_label);
    EXPECT_EQ(j["origin"], "manual_terminal");
    EXPECT_EQ(j["status"], "running");
    EXPECT_EQ(j["cwd"], "/w/s1");  // the start's, trimmed
    EXPECT_EQ(j["pid"], 42);
    EXPECT_EQ(j["navigation"], (ordered_json{{"kind", "thread_terminal"}, {"chat_id", "chat"}}));
    EXPECT_EQ(snap.summary.terminal_count, 1);
  }
}

TEST(WorkspaceActivityTracker, TerminalIdsAndMissingIds) {
  Fixture f;
  // Without a scope id the workspace, session and chat name the terminal.
  auto r = f.tracker.ObserveTerminalInput(
      {.workspace_id = " ws ", .chat_id = "chat", .session_id = "s1", .data = "ls\r"});
  EXPECT_EQ(r.status, "running");
  auto snap = f.tracker.Snapshot("ws");
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].id, "manual_terminal:ws:s1:chat");

  // An empty session id is ignored by every terminal observer, whatever it
  // carries.
  WorkspaceActivityTerminalEvent noSession{
      .workspace_id = "ws", .chat_id = "chat", .terminal_scope_id = "manual_terminal:ws:s1:chat"};
  f.tracker.ObserveTerminalStarted(noSession);
  EXPECT_EQ(
      f.tracker
          .ObserveTerminalInput(
              {.workspace_id = "ws", .chat_id = "chat", .terminal_scope_id = "x", .data = "\x03"})
          .status,
      "");
  EXPECT_FALSE(f.tracker
                   .ObserveTerminalOutput({.workspace_id = "ws",
                                           .chat_id = "chat",
                                           .terminal_scope_id = "x",
                                           .data = "\x1b]133;D"})
                   .changed);
  f.tracker.ObserveTerminalEnded(noSession, "cancelled");
  EXPECT_EQ(f.tracker.Snapshot("ws").items.size(), 1u);

  // A second command while the first runs keeps the first's start.
  *f.secs += 60;
  (void)f.tracker.ObserveTerminalInput(
      {.workspace_id = "ws", .chat_id = "chat", .session_id = "s1", .pid = 7, .data = "pwd\r"});
  snap = f.tracker.Snapshot("ws");
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].label, "pwd");
  EXPECT_EQ(snap.items[0].pid, 7);
  EXPECT_EQ(snap.items[0].started_at, At(1000));
  EXPECT_EQ(snap.items[0].last_activity_at, At(1060));
  // Another workspace sees nothing of it.
  EXPECT_TRUE(f.tracker.Snapshot("ws2").items.empty());
}

TEST(WorkspaceActivityTracker, SnapshotOrderCountsAndJSON) {
  Fixture f;
  ordered_json empty = f.tracker.Snapshot("ws");
  EXPECT_EQ(base::DumpJSON(empty),
            R"({"generated_at":"1970-01-01T00:16:40Z","summary":{"running_count":0,)"
            R"("waiting_count":0,"queued_count":0,"terminal_count":0},"items":null})");

  std::vector<WorkspaceActivityItem> items = {
      {.id = "q", .origin = "agent_run", .status = "queued", .last_activity_at = At(50)},
      {.id = "r-old", .origin = "agent_run", .status = "running", .last_activity_at = At(10)},
      {.id = "w",
       .origin = "agent_run",
       .status = "waiting_permission",
       .last_activity_at = At(99)},
      {.id = "odd", .origin = "agent_run", .status = "bogus", .last_activity_at = At(99)},
      {.id = "t", .origin = "manual_terminal", .status = "running", .last_activity_at = At(20)},
      {.id = "s", .origin = "agent_tool", .status = "stale", .last_activity_at = At(99)},
      {.id = "r-tie", .origin = "agent_run", .status = "running", .last_activity_at = At(20)},
  };
  auto snap = buildWorkspaceActivitySnapshot(items, At(5));
  std::vector<std::string> ids;
  for (const auto& it : snap.items) ids.push_back(it.id);
  EXPECT_THAT(ids, testing::ElementsAre("t", "r-tie", "r-old", "w", "q", "s", "odd"));
  EXPECT_EQ(snap.summary.running_count, 3);
  EXPECT_EQ(snap.summary.waiting_count, 1);
  EXPECT_EQ(snap.summary.queued_count, 1);
  EXPECT_EQ(snap.summary.terminal_count, 1);

  // Empty members are left out; an unset start is the zero time.
  ordered_json j = WorkspaceActivityItem{.id = "x",
                                         .workspace_id = "ws",
                                         .origin = "agent_run",
                                         .status = "running",
                                         .label = "L",
                                         .last_activity_at = At(1) + std::chrono::nanoseconds(5),
                                         .navigation = {.kind = "thread"}};
  EXPECT_EQ(
      base::DumpJSON(j),
      R"({"id":"x","workspace_id":"ws","origin":"agent_run","status":"running",)"
      R"("label":"L","started_at":"0001-01-01T00:00:00Z",)"
      R"("last_activity_at":"1970-01-01T00:00:01.000000005Z","navigation":{"kind":"thread"}})");

  EXPECT_EQ(
      base::DumpJSON(WorkspaceActivityChangedEventJSON({.chat_id = "c", .terminal_scope_id = "t"})),
      R"({"origin":"manual_terminal","status":"running","chat_id":"c","terminal_scope_id":"t"})");
}

TEST(WorkspaceActivityTracker, AgentToolItemsAreBoundedPerWorkspace) {
  Fixture f;
  const int n = static_cast<int>(kMaxAgentToolItemsPerWorkspace);
  for (int i = 0; i < n; ++i) f.tracker.ObserveToolActivity(Tool("c" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    auto other = Tool("c" + std::to_string(i));
    other.workspace_id = "ws2";
    other.turn_id = "turn2";
    f.tracker.ObserveToolActivity(other);
  }
  // c0 is seen again, so c1 is the least recently observed when c<n> passes
  // the bound.
  f.tracker.ObserveToolActivity(Tool("c0", "completed"));
  f.tracker.ObserveToolActivity(Tool("c" + std::to_string(n)));
  // A running terminal command never counts against the bound.
  (void)f.tracker.ObserveTerminalInput(
      {.workspace_id = "ws", .chat_id = "chat", .session_id = "s1", .data = "ls\r"});

  auto snap = f.tracker.Snapshot("ws");
  EXPECT_EQ(snap.items.size(), kMaxAgentToolItemsPerWorkspace + 1);
  std::set<std::string> ids;
  for (const auto& it : snap.items) ids.insert(it.id);
  EXPECT_TRUE(ids.contains("agent_tool:turn:c0"));
  EXPECT_FALSE(ids.contains("agent_tool:turn:c1"));
  EXPECT_TRUE(ids.contains("agent_tool:turn:c2"));
  EXPECT_TRUE(ids.contains("agent_tool:turn:c" + std::to_string(n)));
  EXPECT_TRUE(ids.contains("manual_terminal:ws:s1:chat"));
  EXPECT_EQ(f.tracker.Snapshot("ws2").items.size(), 3u);

  // A call that moves to another workspace counts there only.
  auto moved = Tool("c5");
  moved.workspace_id = "ws2";
  f.tracker.ObserveToolActivity(moved);
  EXPECT_EQ(f.tracker.Snapshot("ws").items.size(), kMaxAgentToolItemsPerWorkspace);
  EXPECT_EQ(f.tracker.Snapshot("ws2").items.size(), 4u);
}

TEST(WorkspaceActivityTracker, ObserversAndSnapshotsRunTogether) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        f.tracker.ObserveToolActivity(Tool("c" + std::to_string(t * 10000 + i)));
        (void)f.tracker.ObserveTerminalInput({.workspace_id = "ws",
                                              .chat_id = "chat",
                                              .session_id = "s1",
                                              .terminal_scope_id = "t" + std::to_string(t),
                                              .data = "x\r"});
        (void)f.tracker.ObserveTerminalOutput({.workspace_id = "ws",
                                               .chat_id = "chat",
                                               .session_id = "s1",
                                               .terminal_scope_id = "t" + std::to_string(t),
                                               .data = "\x1b]133;D"});
      }
    });
  }
  std::jthread reader([&] {
    while (!stop) EXPECT_LE(f.tracker.Snapshot("ws").items.size(), 503u);
  });
  threads.clear();
  stop = true;
  reader.join();
  EXPECT_EQ(f.tracker.Snapshot("ws").items.size(), kMaxAgentToolItemsPerWorkspace);
}

}  // namespace
}  // namespace velmora::api
