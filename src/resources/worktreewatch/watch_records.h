// The records of worktree watching: the scope a session resolves to, the
// payload of the "workspace.watch.*" events and the diagnostics rows.
//
//   WatchEvent ev{.workspace_id = "ws_1", .type = kWatchChanged, .worktree_path = "/repo"};
//   nlohmann::ordered_json j = ev;  // optional members left out when empty
//
// Thread-safety: plain values.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace velmora::worktreewatch {

// Who holds a watcher: a client surface that shows the session, or a running
// turn in it.
inline constexpr const char* kHolderUISurface = "ui_surface";
inline constexpr const char* kHolderRuntime = "runtime";

// Watcher states. Only "watching" and "grace" occupy a slot.
inline constexpr const char* kStateOverCap = "over_cap";
inline constexpr const char* kStateWatching = "watching";
inline constexpr const char* kStateGrace = "grace";
inline constexpr const char* kStateError = "error";

// The four workspace event types.
inline constexpr const char* kWatchStarted = "workspace.watch.started";
inline constexpr const char* kWatchStopped = "workspace.watch.stopped";
inline constexpr const char* kWatchChanged = "workspace.watch.changed";
inline constexpr const char* kWatchInterestChanged = "workspace.watch.interest_changed";

// What a session resolves to. An empty worktree path means there is nothing
// to watch. The capability flags are carried, not used.
struct SessionScope {
  std::string workspace_id;
  std::string session_id;
  std::string workspace_project_id;
  std::string worktree_path;
  bool can_git = false;
  bool can_files = false;
};

struct HolderDiagnostics {
  std::string kind;
  std::string owner_id;
  std::string surface_id;   // omitted when empty
  std::string actor_id;     // omitted when empty
  std::string client_kind;  // omitted when empty
  std::string session_id;
  std::vector<std::string> panels;  // omitted when empty

  bool operator==(const HolderDiagnostics&) const = default;
};
void to_json(nlohmann::ordered_json& j, const HolderDiagnostics& h);

// The payload of every watch event.
struct WatchEvent {
  std::string workspace_id;
  std::string workspace_project_id;  // omitted when empty
  std::string type;
  std::string worktree_path;
  std::vector<std::string> changed_paths;  // omitted when empty
  int changed_path_count = 0;              // omitted when 0
  bool changed_paths_truncated = false;    // omitted when false
  std::vector<HolderDiagnostics> holders;  // omitted when empty

  bool operator==(const WatchEvent&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WatchEvent& ev);

// One watcher as the diagnostics report shows it.
struct WatcherDiagnostics {
  std::string workspace_id;
  std::string workspace_project_id;  // omitted when empty
  std::string worktree_path;
  std::string state;
  std::vector<HolderDiagnostics> holders;       // always written, [] when none
  std::string last_event_at;                    // RFC 3339, whole seconds; omitted when empty
  std::vector<std::string> last_changed_paths;  // omitted when empty
  std::string grace_expires_at;                 // omitted when empty
  std::string error;                            // omitted when empty

  bool operator==(const WatcherDiagnostics&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WatcherDiagnostics& d);

// The diagnostics report's section: {"watchers": [...]}.
struct DiagnosticsSnapshot {
  std::vector<WatcherDiagnostics> watchers;
};
void to_json(nlohmann::ordered_json& j, const DiagnosticsSnapshot& s);

}  // namespace velmora::worktreewatch
