// Process-wide constant tables of the API layer: compiled patterns and the
// secret redaction built on them, ignored file and directory names, provider
// ids and labels, preset icon maps, the product tool names, two rate windows,
// and one shared error.
//
//   if (auto path = toolTitlePath("Edit src/a.go")) ...      // "src/a.go"
//   if (!RE2::FullMatch(name, customACPAgentNamePattern())) refuse();
//   std::string safe = redactOperationalSecrets(diagnostics_text);
//
// Everything is built on first use, never changes afterwards and is read
// without locks; a pattern that does not compile aborts at that first use.
//
// Thread-safety: thread-safe (the rate windows lock internally).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/serving/provider_labels.h"
#include "base/error.h"
#include "observability/latency_span_buffer.h"

namespace re2 {
class RE2;
}

namespace velmora::api {

// "(?i)^(edit|write)\s+(.+)$": group 2 is the path of a file-changing tool title.
const re2::RE2& toolTitlePathPattern();
// The path named by an "Edit <path>" or "Write <path>" title.
std::optional<std::string> toolTitlePath(std::string_view title);
// Custom agent names: "^[a-z0-9][a-z0-9._-]{1,63}$".
const re2::RE2& customACPAgentNamePattern();
// Local model provider ids: "^[a-z][a-z0-9-]{1,62}$".
const re2::RE2& localProviderIDPattern();
// git --shortstat lines: files changed, insertions, deletions.
const re2::RE2& gitShortStatPattern();

struct GitShortStat {
  int files = 0;
  int insertions = 0;
  int deletions = 0;
  bool operator==(const GitShortStat&) const = default;
};
std::optional<GitShortStat> parseGitShortStat(std::string_view line);

// Replaces runner and sandbox tokens ("NAME=[REDACTED]"), the user
// information of http(s) URLs, and GitHub and Slack tokens in `text`.
std::string redactOperationalSecrets(std::string_view text);

const std::set<std::string>& ignoredDirectoryNames();  // 20 names
const std::set<std::string>& ignoredFileNames();       // 9 names
bool isBuiltInLLMProviderID(std::string_view id);
// The product tools the runner may execute through the server.
const std::set<std::string>& productToolNames();
const std::map<std::string, std::string>& presetIconEmoji();
const std::map<std::string, std::string>& presetEmojiIconNames();

inline const base::Error ErrWorkspaceScopedIdentityRequired =
    base::Error::New("velmora tool: workspace-scoped identity is required");

// The times of recent events within a sliding window, at most `capacity` of
// them (the oldest go first). The ring is allocated once: this sits on the
// path of every durable event and every provider stream event.
class LatencyRateWindow {
 public:
  LatencyRateWindow(std::chrono::nanoseconds window, size_t capacity);
  // Remembers an event at `at` (the zero time means now) after forgetting
  // those older than the window, and returns the rate in events per second.
  double Record(std::chrono::steady_clock::time_point at = {});
  // Events per second over the window ending at `now`.
  double Rate(std::chrono::steady_clock::time_point now);

 private:
  void pruneLocked(std::chrono::steady_clock::time_point now);
  double rateLocked() const;

  std::mutex mu_;
  std::chrono::nanoseconds window_;
  size_t capacity_;
  std::vector<std::chrono::steady_clock::time_point> events_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Durable runtime event appends, and provider stream event arrivals.
LatencyRateWindow& runtimeEventAppendRate();
LatencyRateWindow& providerStreamEventRate();

class ChatTurnManager;
class WorkspaceEventHub;

// The trimmed id; a blank id or "unknown" gives `fallback` when it is not
// empty, else "unknown". Callers pass the turn id as the fallback.
std::string latencyCorrelationID(std::string_view correlation_id, std::string_view fallback);

// The load of the running turns as span attributes:
// active_streaming_turn_count, active_streaming_same_chat,
// active_streaming_same_workspace and turn_subscriber_count (of `turn_id`).
observability::LatencyAttrs activeTurnLatencyAttrs(const ChatTurnManager* turns,
                                                   std::string_view workspace_id,
                                                   std::string_view chat_id,
                                                   std::string_view turn_id);

// The hub's subscriber count of the workspace; 0 without hub or workspace.
int workspaceSubscriberCount(WorkspaceEventHub* hub, std::string_view workspace_id);

}  // namespace velmora::api
