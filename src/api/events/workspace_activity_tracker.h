// WorkspaceActivityTracker: the in-memory record of what is happening now in
// each workspace: tool calls of running agent turns and commands typed into
// the developer's interactive terminals.
//
//   auto tracker = NewWorkspaceActivityTracker();
//   tracker->ObserveTerminalStarted({.workspace_id = "ws", .chat_id = "c", .session_id = "s",
//                                    .terminal_scope_id = "t1"});
//   auto r = tracker->ObserveTerminalInput({... , .data = "ls\r"});  // {"running", true}
//   if (r.changed) hub->PublishEvent("ws", kWorkspaceActivityChangedEvent,
//                                    WorkspaceActivityChangedEventJSON({...}));
//   nlohmann::ordered_json body = tracker->Snapshot("ws");
//
// The turn pipeline reports tool activity; the terminal relay reports the
// start, typed input, output and end of each shared terminal; the activity
// endpoint reads snapshots. For terminals the tracker rebuilds the typed line
// and takes a submitted line as the running command, which ends at the
// shell's completion mark, at Ctrl-C or with the terminal. Nothing is stored
// on disk. No operation fails; events without the required ids are ignored.
//
// Callers holding a null tracker skip their calls (the endpoint makes its own
// tracker when given none).
//
// Thread-safety: thread-safe. One reader-writer lock guards the tables; the
// tracker calls nothing else while holding it, and snapshots copy the items
// out so that sorting and encoding run without it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time_text.h"

namespace velmora::api {

// The hub event the terminal relay publishes after a reported change.
inline constexpr std::string_view kWorkspaceActivityChangedEvent = "workspace.activity.changed";

// Agent tool items kept per workspace; past it the least recently observed
// one goes. The endpoint never shows them, so a long-lived process must not
// keep every tool call it ever saw.
inline constexpr size_t kMaxAgentToolItemsPerWorkspace = 500;

// Where a client goes when an item is opened: "thread_tool", "thread_terminal"
// or "thread".
struct WorkspaceActivityNavigation {
  std::string kind;
  std::string chat_id;       // omitted when empty
  std::string turn_id;       // omitted when empty
  std::string tool_call_id;  // omitted when empty
};

// One activity entry. Origin: "agent_tool", "manual_terminal" or
// "agent_run". Status: "running", "waiting_permission", "queued",
// "completed", "failed", "cancelled" or "stale".
struct WorkspaceActivityItem {
  std::string id;
  std::string workspace_id;
  std::string chat_id;     // omitted when empty
  std::string chat_title;  // omitted when empty; filled by the endpoint
  std::string session_id;  // omitted when empty
  std::string turn_id;     // omitted when empty
  std::string tool_call_id;
  std::string origin;
  std::string status;
  std::string provider_type;
  std::string provider_name;
  std::string label;
  std::string command;
  std::string cwd;
  int64_t pid = 0;                            // omitted when 0
  std::optional<base::TimePoint> started_at;  // unset: written as the zero time
  base::TimePoint last_activity_at{};
  WorkspaceActivityNavigation navigation;
};

struct WorkspaceActivitySummary {
  int64_t running_count = 0;
  int64_t waiting_count = 0;
  int64_t queued_count = 0;
  int64_t terminal_count = 0;
};

struct WorkspaceActivitySnapshot {
  base::TimePoint generated_at{};
  WorkspaceActivitySummary summary;
  std::vector<WorkspaceActivityItem> items;  // written as null when empty
};

// JSON of the records above, keys in their documented order; times are
// RFC 3339 UTC with up to nine fraction digits.
void to_json(nlohmann::ordered_json& j, const WorkspaceActivityNavigation& n);
void to_json(nlohmann::ordered_json& j, const WorkspaceActivityItem& item);
void to_json(nlohmann::ordered_json& j, const WorkspaceActivitySummary& s);
void to_json(nlohmann::ordered_json& j, const WorkspaceActivitySnapshot& s);

// What a tool call acts on, as far as the view cares: a command target's
// command becomes the item's label and command.
struct WorkspaceActivityToolTarget {
  std::string kind;
  std::string command;
};

// One report of a tool call of a running turn.
struct WorkspaceActivityToolEvent {
  std::string workspace_id;
  std::string chat_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string provider_type;
  std::string provider_name;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;  // in the provider's words
  std::optional<WorkspaceActivityToolTarget> target;
  int64_t started_at = 0;                      // Unix ms; 0 or less: unknown
  std::optional<base::TimePoint> observed_at;  // unset: now
};

// The start or end of a shared terminal.
struct WorkspaceActivityTerminalEvent {
  std::string workspace_id;
  std::string chat_id;
  std::string session_id;
  std::string terminal_scope_id;
  std::string cwd;
  int64_t pid = 0;
  std::optional<base::TimePoint> observed_at;  // unset: now
};

// A chunk of keyboard input a client sent to a terminal (raw bytes).
struct WorkspaceActivityTerminalInputEvent {
  std::string workspace_id;
  std::string chat_id;
  std::string session_id;
  std::string terminal_scope_id;
  std::string cwd;
  int64_t pid = 0;
  std::string data;
  std::optional<base::TimePoint> observed_at;  // unset: now
};

// A chunk of output a terminal produced (raw bytes).
struct WorkspaceActivityTerminalOutputEvent {
  std::string workspace_id;
  std::string chat_id;
  std::string session_id;
  std::string terminal_scope_id;
  std::string data;
  std::optional<base::TimePoint> observed_at;  // not used
};

// What an input or output observation did: the status text ("running",
// "completed", "cancelled" or empty) and whether a client's view changed.
struct WorkspaceActivityObservation {
  std::string status;
  bool changed = false;
};

// The payload of "workspace.activity.changed".
struct WorkspaceActivityChangedEventData {
  std::string status;             // "running" when empty
  std::string chat_id;            // omitted when empty
  std::string session_id;         // omitted when empty
  std::string terminal_scope_id;  // omitted when empty
};

// {"origin":"manual_terminal","status":...,"chat_id":...,...}
nlohmann::ordered_json WorkspaceActivityChangedEventJSON(
    const WorkspaceActivityChangedEventData& d);

class WorkspaceActivityTracker {
 public:
  // `now` is the clock (the system clock when empty).
  explicit WorkspaceActivityTracker(std::function<base::TimePoint()> now = {});

  // Records or replaces the item of one tool call.
  void ObserveToolActivity(const WorkspaceActivityToolEvent& event);

  // Remembers a terminal (its CWD and PID serve as defaults) and clears its
  // item, pending line and output tail.
  void ObserveTerminalStarted(const WorkspaceActivityTerminalEvent& event);

  // Rebuilds the typed line; a submitted non-empty line becomes the running
  // command ("running", true). Ctrl-C ends the command: ("cancelled", whether
  // one was running).
  WorkspaceActivityObservation ObserveTerminalInput(
      const WorkspaceActivityTerminalInputEvent& event);

  // Looks for the shell's completion mark (also when split across chunks):
  // ("completed", true) when it ends a running command.
  WorkspaceActivityObservation ObserveTerminalOutput(
      const WorkspaceActivityTerminalOutputEvent& event);

  // Forgets the terminal. `status` ("completed" or "cancelled") is not used.
  void ObserveTerminalEnded(const WorkspaceActivityTerminalEvent& event, std::string_view status);

  // The items of one workspace (all origins and statuses), sorted.
  WorkspaceActivitySnapshot Snapshot(std::string_view workspace_id) const;

 private:
  base::TimePoint observed(const std::optional<base::TimePoint>& at) const;
  void dropTerminalStateLocked(const std::string& id);
  void rememberAgentToolLocked(const std::string& workspace_id, const std::string& id);

  std::function<base::TimePoint()> now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, WorkspaceActivityItem> items_;
  std::unordered_map<std::string, std::string> terminal_buffers_;
  std::unordered_map<std::string, std::string> terminal_output_;
  std::unordered_map<std::string, WorkspaceActivityTerminalEvent> terminals_;
  // Per workspace, agent tool item ids from least to most recently observed,
  // and each id's workspace and place in that list, for O(1) moves.
  struct AgentToolPlace {
    std::string workspace_id;
    std::list<std::string>::iterator pos;
  };
  std::unordered_map<std::string, std::list<std::string>> agent_tool_order_;
  std::unordered_map<std::string, AgentToolPlace> agent_tool_pos_;
};

std::shared_ptr<WorkspaceActivityTracker> NewWorkspaceActivityTracker();

// Sorts a copy of the items (status rank, then later last activity first,
// else input order) and counts the summary.
WorkspaceActivitySnapshot buildWorkspaceActivitySnapshot(std::vector<WorkspaceActivityItem> items,
                                                         base::TimePoint generated_at);

// "running" 0, "waiting_permission" 1, "queued" 2, "completed" 3, "failed" 4,
// "cancelled" 5, "stale" 6, anything else 7.
int workspaceActivityStatusRank(std::string_view status);

// The item status of a tool status in the provider's words.
std::string workspaceActivityStatusFromToolStatus(std::string_view status);

}  // namespace velmora::api
