/*
 * Hands out patterns, name sets and maps as function-local statics, which C++ builds once at the
 * first call even when threads race, and returns them by reference. Small parsers and lookups run
 * on these tables, so a caller can either match for itself or ask for the parsed value. The rate
 * windows are shared in the same way but do change: recording and reading both drop expired events
 * under the window's lock. The last functions turn snapshots of running turns and subscribers into
 * plain numbers for latency spans.
 */
#include "api/turns/events/api_tables.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string_view>

#include "api/events/workspace_event_hub.h"
#include "api/turns/events/chat_turn_manager.h"
#include "base/strings.h"
#include "observability/operational_secrets.h"
#include "providers/llm/providers.h"

namespace velmora::api {
namespace {

// Runs at each accessor call, not just the first; it passes the same reference through, so the
// static's address stays stable.
const re2::RE2& checked(const re2::RE2& re) {
  if (!re.ok()) std::abort();  // a broken table must stop start-up
  return re;
}

}  // namespace

const re2::RE2& toolTitlePathPattern() {
  // The blanks after the verb are taken greedily and inner ones stay in the path: "write  docs/a
  // b.md" gives "docs/a b.md".
  static const re2::RE2 re(R"((?i)^(edit|write)\s+(.+)$)");
  return checked(re);
}

std::optional<std::string> toolTitlePath(std::string_view title) {
  // The verb is captured only because it is group 1; the path has to be the second output.
  std::string verb, path;
  if (!re2::RE2::FullMatch(title, toolTitlePathPattern(), &verb, &path)) return std::nullopt;
  return path;
}

const re2::RE2& customACPAgentNamePattern() {
  // One leading character plus 1 to 63 more: 2 to 64 characters in all.
  static const re2::RE2 re(R"(^[a-z0-9][a-z0-9._-]{1,63}$)");
  return checked(re);
}

const re2::RE2& localProviderIDPattern() {
  // 2 to 63 characters, starting with a letter; dots and underscores are refused.
  static const re2::RE2 re(R"(^[a-z][a-z0-9-]{1,62}$)");
  return checked(re);
}

const re2::RE2& gitShortStatPattern() {
  static const re2::RE2 re(
      R"((\d+) files? changed(?:, (\d+) insertions?\(\+\))?(?:, (\d+) deletions?\(-\))?)");
  return checked(re);
}

std::optional<GitShortStat> parseGitShortStat(std::string_view line) {
  // Captured as strings, since RE2 gives an absent optional group as empty text, which would fail
  // the whole match if parsed straight into an int.
  std::string files, ins, del;
  if (!re2::RE2::PartialMatch(line, gitShortStatPattern(), &files, &ins, &del)) {
    return std::nullopt;
  }
  // " 2 files changed, 5 deletions(-)" leaves ins empty, so the result is {2, 0, 5}.
  auto num = [](const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); };
  return GitShortStat{num(files), num(ins), num(del)};
}

std::string redactOperationalSecrets(std::string_view text) {
  return observability::RedactOperationalSecrets(text);
}

const std::set<std::string>& ignoredDirectoryNames() {
  static const std::set<std::string> names = {
      "node_modules",  ".git",        "__pycache__", ".venv",    "venv",
      ".next",         ".nuxt",       "dist",        "build",    ".cache",
      ".pytest_cache", ".mypy_cache", ".ruff_cache", "coverage", ".coverage",
      "vendor",        "target",      ".turbo",      ".vercel",  ".output"};
  return names;
}

const std::set<std::string>& ignoredFileNames() {
  static const std::set<std::string> names = {".DS_Store",         "Thumbs.db",      ".gitkeep",
                                              "package-lock.json", "pnpm-lock.yaml", "yarn.lock",
                                              "Cargo.lock",        "poetry.lock",    "uv.lock"};
  return names;
}

bool isBuiltInLLMProviderID(std::string_view id) {
  // Exact comparison: neither case nor surrounding blanks are forgiven.
  for (const auto& p : llm::builtInLLMProviderIDs()) {
    if (p == id) return true;
  }
  return false;
}

const std::set<std::string>& productToolNames() {
  static const std::set<std::string> names = {
      "set_thread_title", "velmora_AskUserQuestion", "read_thread",       "list_threads",
      "list_projects",    "add_thread_tag",          "remove_thread_tag", "list_workspace_tags"};
  return names;
}

const std::map<std::string, std::string>& presetIconEmoji() {
  // Not one to one: zap and cpu, sparkles and code-2, target and compass, bot and wrench share an
  // emoji, so this map can't simply be inverted.
  static const std::map<std::string, std::string> icons = {
      {"zap", "\u26A1"},         {"brain", "\U0001F9E0"},  {"bot", "\U0001F916"},
      {"sparkles", "\u2726"},    {"flame", "\U0001F525"},  {"lightbulb", "\U0001F4A1"},
      {"target", "\U0001F3AF"},  {"rocket", "\U0001F680"}, {"shield-check", "\U0001F6E1\uFE0F"},
      {"palette", "\U0001F3A8"}, {"cpu", "\u26A1"},        {"code-2", "\u2726"},
      {"compass", "\U0001F3AF"}, {"wrench", "\U0001F916"}};
  return icons;
}

const std::map<std::string, std::string>& presetEmojiIconNames() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    // Lists one name per emoji, which makes the reverse lookup definite. A further name sharing an
    // emoji would overwrite the earlier one, and a name missing from presetIconEmoji would make
    // at() throw.
    for (const char* icon : {"zap", "brain", "bot", "sparkles", "flame", "lightbulb", "target",
                             "rocket", "shield-check", "palette"}) {
      m[presetIconEmoji().at(icon)] = icon;
    }
    return m;
  }();
  return names;
}

LatencyRateWindow::LatencyRateWindow(std::chrono::nanoseconds window, size_t capacity)
    : window_(window), capacity_(capacity), events_(capacity) {}

// The caller holds mu_ and has ruled out a zero capacity, which the modulo needs. An event exactly
// one window old is kept.
void LatencyRateWindow::pruneLocked(std::chrono::steady_clock::time_point now) {
  // Only the oldest is looked at: an out-of-order event leaves when it
  // becomes the oldest.
  auto from = now - window_;
  while (count_ > 0 && events_[head_] < from) {
    events_[head_] = {};
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
}

// Divides by the full window, not the time elapsed so far: 3 events in a 5 s window give 0.6 even
// if they came within one second.
double LatencyRateWindow::rateLocked() const {
  double seconds = std::chrono::duration<double>(window_).count();
  return seconds > 0 ? static_cast<double>(count_) / seconds : 0;
}

double LatencyRateWindow::Record(std::chrono::steady_clock::time_point at) {
  if (at == std::chrono::steady_clock::time_point{}) at = std::chrono::steady_clock::now();
  std::lock_guard l(mu_);
  if (capacity_ == 0) return 0;
  pruneLocked(at);
  // A full ring gives up its oldest slot. With capacity 3, head_ 0 and count_ 3, head_ becomes 1
  // and count_ 2, so the new event lands in slot (1 + 2) % 3 = 0.
  if (count_ == capacity_) {
    events_[head_] = {};
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
  events_[(head_ + count_) % capacity_] = at;
  ++count_;
  return rateLocked();
}

// Reading prunes too, so events dropped for a late `now` do not come back for an earlier one.
double LatencyRateWindow::Rate(std::chrono::steady_clock::time_point now) {
  std::lock_guard l(mu_);
  if (capacity_ > 0) pruneLocked(now);
  return rateLocked();
}

LatencyRateWindow& runtimeEventAppendRate() {
  // With at most 5000 events kept over 5 s, the reported rate tops out at 1000 per second.
  static LatencyRateWindow w(std::chrono::seconds(5), 5000);
  return w;
}

LatencyRateWindow& providerStreamEventRate() {
  static LatencyRateWindow w(std::chrono::seconds(5), 5000);
  return w;
}

std::string latencyCorrelationID(std::string_view correlation_id, std::string_view fallback) {
  std::string id(base::TrimSpace(correlation_id));
  if (id.empty()) id = "unknown";
  // Also catches a literal "unknown" sent by the caller; the fallback is returned as given,
  // untrimmed.
  if (id == "unknown" && !fallback.empty()) return std::string(fallback);
  return id;
}

observability::LatencyAttrs activeTurnLatencyAttrs(const ChatTurnManager* turns,
                                                   std::string_view workspace_id,
                                                   std::string_view chat_id,
                                                   std::string_view turn_id) {
  int count = 0;
  int subscribers = 0;
  bool same_chat = false;
  bool same_workspace = false;
  if (turns != nullptr) {
    // One snapshot feeds the four attributes, so they describe the same moment; without a manager
    // they stay 0 and false.
    ChatTurnDiagnostics d = turns->DiagnosticsSnapshot();
    count = d.running_turns;
    for (const auto& e : d.entries) {
      if (e.turn_id == turn_id) subscribers = e.subscriber_count;
      // The turn's own entry counts here as well, so the flag does not mean that another turn is
      // running in the chat.
      if (e.chat_id == chat_id && !e.turn_id.empty()) same_chat = true;
      if (!e.workspace_id.empty() && e.workspace_id == workspace_id) same_workspace = true;
    }
  }
  observability::LatencyAttrs attrs;
  attrs["active_streaming_turn_count"] = int64_t{count};
  attrs["active_streaming_same_chat"] = same_chat;
  attrs["active_streaming_same_workspace"] = same_workspace;
  attrs["turn_subscriber_count"] = int64_t{subscribers};
  return attrs;
}

int workspaceSubscriberCount(WorkspaceEventHub* hub, std::string_view workspace_id) {
  if (hub == nullptr || workspace_id.empty()) return 0;
  for (const auto& w : hub->DiagnosticsSnapshot().workspaces) {
    if (w.workspace_id == workspace_id) return w.subscriber_count;
  }
  return 0;
}

}  // namespace velmora::api
