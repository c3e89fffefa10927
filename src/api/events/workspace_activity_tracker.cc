// The workspace activity tracker: tool items, the typed-line rebuild and the
// completion mark of terminals, and the sorted snapshot.
#include "api/events/workspace_activity_tracker.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"

namespace velmora::api {
namespace {

// Written for an item without a start time, so that "started_at" is present as a string in each
// item.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// The marks that shell integration prints when a command has finished. Only the start of the
// sequence is matched, so an exit code after it, as in "133;D;0", makes no difference.
constexpr std::string_view kMarkFinalTerm = "\x1b]133;D";
constexpr std::string_view kMarkVSCode = "\x1b]633;D";
// Longer than either mark, so one split across two chunks is still found.
constexpr size_t kOutputTailBytes = 32;

void putIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The item's label and command from the tool's target, title, name or kind.
std::pair<std::string, std::string> toolActivityLabel(const WorkspaceActivityToolEvent& e) {
  // Only a command target fills the second value. A target command " ls " gives {"ls", "ls"}; with
  // a blank one the title "List files" gives {"List files", ""}.
  if (e.target && e.target->kind == "command") {
    std::string cmd = base::Trimmed(e.target->command);
    if (!cmd.empty()) return {cmd, cmd};
  }
  for (std::string_view v :
       {std::string_view(e.title), std::string_view(e.name), std::string_view(e.kind)}) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) return {t, ""};
  }
  return {"", ""};
}

// The terminal's item id, or empty when the workspace, session or chat id is
// missing.
std::string terminalActivityID(std::string_view workspace_id, std::string_view session_id,
                               std::string_view chat_id, std::string_view scope_id) {
  auto ws = base::TrimSpace(workspace_id);
  auto session = base::TrimSpace(session_id);
  auto chat = base::TrimSpace(chat_id);
  auto scope = base::TrimSpace(scope_id);
  // All three ids are required even when the scope alone names the terminal. Scope "s1" gives
  // "manual_terminal:s1"; without a scope the id is "manual_terminal:ws:session:chat". The
  // terminal methods find their shared state by this id, so the events of one terminal must agree
  // on the scope.
  if (ws.empty() || session.empty() || chat.empty()) return "";
  std::string id = "manual_terminal:";
  if (!scope.empty()) {
    id += scope;
  } else {
    id += ws;
    id += ':';
    id += session;
    id += ':';
    id += chat;
  }
  return id;
}

// Removes the last UTF-8 character of `s`, if any.
void popLastRune(std::string& s) {
  if (s.empty()) return;
  // For "a\xC3\xA9" this starts at index 2, a continuation byte, steps back to the lead byte at 1
  // and leaves "a".
  size_t i = s.size() - 1;
  // Step back over continuation bytes, at most three, to the lead byte.
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  s.resize(i);
}

// The outcome of one chunk: the text still being typed, and the trimmed line if one was submitted.
// A submitted line may be empty, so callers check both the flag and the command.
struct LineEdit {
  std::string pending;
  std::string command;
  bool submitted = false;
};

// Applies one chunk of typed bytes to the pending line, as a line editor
// would: backspace and delete remove a character, CR or LF submit, other
// control characters are dropped.
LineEdit observeTerminalInputForActivity(std::string pending, std::string_view data) {
  // For a pending "l" and the chunk "s\rpw" the command is "ls" and "pw" stays pending for the
  // next chunk.
  LineEdit out;
  out.pending = std::move(pending);
  size_t i = 0;
  while (i < data.size()) {
    base::DecodedRune r = base::DecodeRune(data.substr(i));
    i += r.width;
    char32_t c = r.invalid ? char32_t{0xFFFD} : r.rune;
    // 8 is backspace and 127 is delete; terminals send either one for the same key.
    if (c == 8 || c == 127) {
      popLastRune(out.pending);
    } else if (c == 13 || c == 10) {
      out.command = base::Trimmed(out.pending);
      out.pending.clear();
      out.submitted = true;
    } else if (c < 32) {
      // Escape, tab and the rest: a completion or an arrow key is no text.
    } else {
      base::AppendRune(out.pending, c);
    }
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const WorkspaceActivityNavigation& n) {
  j = nlohmann::ordered_json::object();
  j["kind"] = n.kind;
  putIfNotEmpty(j, "chat_id", n.chat_id);
  putIfNotEmpty(j, "turn_id", n.turn_id);
  putIfNotEmpty(j, "tool_call_id", n.tool_call_id);
}

void to_json(nlohmann::ordered_json& j, const WorkspaceActivityItem& it) {
  j = nlohmann::ordered_json::object();
  j["id"] = it.id;
  j["workspace_id"] = it.workspace_id;
  putIfNotEmpty(j, "chat_id", it.chat_id);
  putIfNotEmpty(j, "chat_title", it.chat_title);
  putIfNotEmpty(j, "session_id", it.session_id);
  putIfNotEmpty(j, "turn_id", it.turn_id);
  putIfNotEmpty(j, "tool_call_id", it.tool_call_id);
  j["origin"] = it.origin;
  j["status"] = it.status;
  putIfNotEmpty(j, "provider_type", it.provider_type);
  putIfNotEmpty(j, "provider_name", it.provider_name);
  j["label"] = it.label;
  putIfNotEmpty(j, "command", it.command);
  putIfNotEmpty(j, "cwd", it.cwd);
  // A pid of 0 stands for not known and is left out.
  if (it.pid != 0) j["pid"] = it.pid;
  j["started_at"] =
      it.started_at ? base::FormatTimeTextNano(*it.started_at) : std::string(kZeroTimeText);
  j["last_activity_at"] = base::FormatTimeTextNano(it.last_activity_at);
  j["navigation"] = it.navigation;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceActivitySummary& s) {
  j = nlohmann::ordered_json{{"running_count", s.running_count},
                             {"waiting_count", s.waiting_count},
                             {"queued_count", s.queued_count},
                             {"terminal_count", s.terminal_count}};
}

void to_json(nlohmann::ordered_json& j, const WorkspaceActivitySnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["generated_at"] = base::FormatTimeTextNano(s.generated_at);
  j["summary"] = s.summary;
  // No items is written as null, where converting the empty vector would give []. Readers of the
  // snapshot have to accept null.
  if (s.items.empty()) {
    j["items"] = nullptr;
  } else {
    j["items"] = s.items;
  }
}

nlohmann::ordered_json WorkspaceActivityChangedEventJSON(
    const WorkspaceActivityChangedEventData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["origin"] = "manual_terminal";
  j["status"] = d.status.empty() ? std::string("running") : d.status;
  putIfNotEmpty(j, "chat_id", d.chat_id);
  putIfNotEmpty(j, "session_id", d.session_id);
  putIfNotEmpty(j, "terminal_scope_id", d.terminal_scope_id);
  return j;
}

// The rank is the position in kOrder, and a lower rank is listed first. An unknown status gets 7,
// after "stale". The bound in the loop and the final 7 must follow the length of the array.
int workspaceActivityStatusRank(std::string_view status) {
  static constexpr std::string_view kOrder[] = {
      "running", "waiting_permission", "queued", "completed", "failed", "cancelled", "stale"};
  for (int i = 0; i < 7; ++i) {
    if (status == kOrder[i]) return i;
  }
  return 7;
}

// Case and outer white space do not count: " Error " becomes "failed". Any word not listed, and an
// empty status too, counts as running.
std::string workspaceActivityStatusFromToolStatus(std::string_view status) {
  std::string s = base::ToLowerASCII(base::TrimSpace(status));
  if (s == "error" || s == "failed") return "failed";
  if (s == "queued") return "queued";
  if (s == "success" || s == "completed" || s == "succeeded") return "completed";
  if (s == "canceled" || s == "cancelled") return "cancelled";
  if (s == "waiting_for_permission") return "waiting_permission";
  return "running";
}

WorkspaceActivitySnapshot buildWorkspaceActivitySnapshot(std::vector<WorkspaceActivityItem> items,
                                                         base::TimePoint generated_at) {
  WorkspaceActivitySnapshot snap;
  snap.generated_at = generated_at;
  // Lower rank first, then the latest activity first: running at 10:00, queued at 10:10 and
  // running at 10:05 come out as 10:05, 10:00, 10:10. The sort is stable, so full ties keep the
  // order the caller gave.
  std::stable_sort(items.begin(), items.end(),
                   [](const WorkspaceActivityItem& a, const WorkspaceActivityItem& b) {
                     int ra = workspaceActivityStatusRank(a.status);
                     int rb = workspaceActivityStatusRank(b.status);
                     if (ra != rb) return ra < rb;
                     return a.last_activity_at > b.last_activity_at;
                   });
  // A running terminal counts in both running_count and terminal_count. Finished, cancelled and
  // stale items stay in the list but add to no count. The loop must come before the items are
  // moved into the snapshot.
  for (const auto& it : items) {
    if (it.status == "running") ++snap.summary.running_count;
    if (it.status == "waiting_permission") ++snap.summary.waiting_count;
    if (it.status == "queued") ++snap.summary.queued_count;
    if (it.origin == "manual_terminal" && it.status == "running") ++snap.summary.terminal_count;
  }
  snap.items = std::move(items);
  return snap;
}

WorkspaceActivityTracker::WorkspaceActivityTracker(std::function<base::TimePoint()> now)
    : now_(std::move(now)) {}

std::shared_ptr<WorkspaceActivityTracker> NewWorkspaceActivityTracker() {
  return std::make_shared<WorkspaceActivityTracker>();
}

// The event's own time wins; then the injected clock, and the system clock when none was given.
base::TimePoint WorkspaceActivityTracker::observed(const std::optional<base::TimePoint>& at) const {
  if (at) return *at;
  return now_ ? now_() : std::chrono::system_clock::now();
}

// The caller holds mu_ exclusively. The entry in terminals_ stays, so the next command in the same
// terminal still finds its directory and pid.
void WorkspaceActivityTracker::dropTerminalStateLocked(const std::string& id) {
  items_.erase(id);
  terminal_buffers_.erase(id);
  terminal_output_.erase(id);
}

// Keeps each workspace's tool calls ordered from least to most recently seen and removes the
// oldest above the limit. The caller holds mu_ exclusively. Each id in agent_tool_pos_ points at
// its node in exactly one workspace's list, so list and position must change together.
void WorkspaceActivityTracker::rememberAgentToolLocked(const std::string& workspace_id,
                                                       const std::string& id) {
  auto& order = agent_tool_order_[workspace_id];
  if (auto found = agent_tool_pos_.find(id); found != agent_tool_pos_.end()) {
    AgentToolPlace& place = found->second;
    if (place.workspace_id == workspace_id) {
      // splice moves the node without invalidating iterators, so place.pos stays right and the
      // position map needs no update.
      order.splice(order.end(), order, place.pos);
      return;
    }
    // The call moved workspaces: it counts against the new one only.
    auto& old_order = agent_tool_order_[place.workspace_id];
    old_order.erase(place.pos);
    // A workspace whose last call has left gives up its list, so empty lists do not pile up.
    if (old_order.empty()) agent_tool_order_.erase(place.workspace_id);
    agent_tool_pos_.erase(found);
  }
  order.push_back(id);
  agent_tool_pos_[id] = {workspace_id, std::prev(order.end())};
  while (order.size() > kMaxAgentToolItemsPerWorkspace) {
    // A reference into the front node, so both erase calls must come before pop_front destroys the
    // string. The id just added is at the back and goes last.
    const std::string& oldest = order.front();
    items_.erase(oldest);
    agent_tool_pos_.erase(oldest);
    order.pop_front();
  }
}

void WorkspaceActivityTracker::ObserveToolActivity(const WorkspaceActivityToolEvent& e) {
  std::string ws = base::Trimmed(e.workspace_id);
  std::string chat = base::Trimmed(e.chat_id);
  std::string turn = base::Trimmed(e.turn_id);
  std::string call = base::Trimmed(e.tool_call_id);
  // Without these three ids the item could be neither placed in a workspace nor told apart from
  // others, so the event is ignored.
  if (ws.empty() || chat.empty() || call.empty()) return;
  // A call without a turn id is keyed by its chat: chat "c1" and call "x" give "agent_tool:c1:x".
  std::string scope = turn.empty() ? chat : turn;
  std::string id = "agent_tool:" + scope + ":" + call;
  base::TimePoint at = observed(e.observed_at);
  auto [label, command] = toolActivityLabel(e);
  std::string status = workspaceActivityStatusFromToolStatus(e.status);

  std::unique_lock lock(mu_);
  // Stays empty when the call is seen for the first time, so the fallbacks below then find nothing
  // to carry over.
  WorkspaceActivityItem prev;
  if (auto it = items_.find(id); it != items_.end()) prev = it->second;
  // Built anew for each event: only the label, the command and the start time can come from the
  // earlier item. Other fields take what this event says, even when that is empty.
  WorkspaceActivityItem item;
  item.id = id;
  item.workspace_id = ws;
  item.chat_id = chat;
  item.session_id = base::Trimmed(e.session_id);
  item.provider_type = base::Trimmed(e.provider_type);
  item.provider_name = base::Trimmed(e.provider_name);
  item.turn_id = scope;
  item.tool_call_id = call;
  item.origin = "agent_tool";
  item.status = std::move(status);
  item.label = !label.empty() ? label : !prev.label.empty() ? prev.label : "Tool activity";
  item.command = !command.empty() ? command : prev.command;
  // The event gives milliseconds since the Unix epoch, and zero or less means not given. Then the
  // earlier start time is kept, so later updates of a call do not move its start; a first sighting
  // uses the observed time.
  if (e.started_at > 0) {
    item.started_at = base::FromUnixMilli(e.started_at);
  } else {
    item.started_at = prev.started_at ? prev.started_at : std::optional(at);
  }
  item.last_activity_at = at;
  item.navigation = {
      .kind = "thread_tool", .chat_id = chat, .turn_id = scope, .tool_call_id = call};
  items_[id] = std::move(item);
  // Done under the same lock as the store, so no snapshot sees a workspace above its limit.
  rememberAgentToolLocked(ws, id);
}

// Only remembers the terminal's details; an item appears once a command is typed. Whatever an
// earlier terminal left under the same id is dropped, including half-typed text and the output
// tail.
void WorkspaceActivityTracker::ObserveTerminalStarted(const WorkspaceActivityTerminalEvent& e) {
  std::string id = terminalActivityID(e.workspace_id, e.session_id, e.chat_id, e.terminal_scope_id);
  if (id.empty()) return;
  WorkspaceActivityTerminalEvent start = e;
  start.workspace_id = base::Trimmed(e.workspace_id);
  start.chat_id = base::Trimmed(e.chat_id);
  start.session_id = base::Trimmed(e.session_id);
  start.terminal_scope_id = base::Trimmed(e.terminal_scope_id);
  start.cwd = base::Trimmed(e.cwd);
  std::unique_lock lock(mu_);
  terminals_[id] = std::move(start);
  dropTerminalStateLocked(id);
}

WorkspaceActivityObservation WorkspaceActivityTracker::ObserveTerminalInput(
    const WorkspaceActivityTerminalInputEvent& e) {
  std::string id = terminalActivityID(e.workspace_id, e.session_id, e.chat_id, e.terminal_scope_id);
  if (id.empty()) return {};
  base::TimePoint at = observed(e.observed_at);

  std::unique_lock lock(mu_);
  // U+0003 never occurs inside another UTF-8 character, so a byte search is
  // the character search.
  if (e.data.find('\x03') != std::string::npos) {
    bool existed = items_.contains(id);
    dropTerminalStateLocked(id);
    return {"cancelled", existed};
  }
  std::string pending;
  if (auto it = terminal_buffers_.find(id); it != terminal_buffers_.end()) pending = it->second;
  LineEdit edit = observeTerminalInputForActivity(std::move(pending), e.data);
  // Stored even when nothing was submitted, because typed text often arrives a key at a time: "l"
  // and then "s\r" must add up to "ls".
  terminal_buffers_[id] = std::move(edit.pending);
  // Enter on a blank line is no command and leaves an existing item as it was.
  if (!edit.submitted || edit.command.empty()) return {};

  // Without this, half a mark left from earlier output could join with new output and end the
  // command just started.
  terminal_output_.erase(id);
  // Starts from the existing item, if there is one, so that its start time survives a further line
  // typed while it is still listed.
  WorkspaceActivityItem item;
  if (auto it = items_.find(id); it != items_.end()) item = it->second;
  WorkspaceActivityTerminalEvent start;
  if (auto it = terminals_.find(id); it != terminals_.end()) start = it->second;
  std::string chat = base::Trimmed(e.chat_id);
  item.id = id;
  item.workspace_id = base::Trimmed(e.workspace_id);
  item.chat_id = chat;
  item.session_id = base::Trimmed(e.session_id);
  item.origin = "manual_terminal";
  item.status = "running";
  item.label = edit.command;
  item.command = edit.command;
  std::string cwd = base::Trimmed(e.cwd);
  // The directory and pid of this event win; the values remembered at the terminal's start fill in
  // when they are empty or 0.
  item.cwd = !cwd.empty() ? cwd : base::Trimmed(start.cwd);
  item.pid = e.pid != 0 ? e.pid : start.pid;
  if (!item.started_at) item.started_at = at;
  item.last_activity_at = at;
  item.navigation = {.kind = "thread_terminal", .chat_id = chat};
  items_[id] = std::move(item);
  return {"running", true};
}

WorkspaceActivityObservation WorkspaceActivityTracker::ObserveTerminalOutput(
    const WorkspaceActivityTerminalOutputEvent& e) {
  std::string id = terminalActivityID(e.workspace_id, e.session_id, e.chat_id, e.terminal_scope_id);
  if (id.empty()) return {};

  std::unique_lock lock(mu_);
  // The kept tail goes before the new chunk, so "\x1b]13" followed by "3;D" is found as one mark.
  std::string joined;
  if (auto it = terminal_output_.find(id); it != terminal_output_.end()) joined = it->second;
  joined += e.data;
  std::string_view view(joined);
  if (view.find(kMarkFinalTerm) != std::string_view::npos ||
      view.find(kMarkVSCode) != std::string_view::npos) {
    // A mark with no item, such as one printed before any command was typed, still clears the
    // pending text and the tail but reports nothing.
    bool existed = items_.contains(id);
    dropTerminalStateLocked(id);
    if (existed) return {"completed", true};
    return {};
  }
  // Both marks are 7 bytes long, so a 32-byte tail covers any unfinished one while the memory for
  // each terminal stays bounded. Of 100 joined bytes the first 68 are dropped.
  if (joined.size() > kOutputTailBytes) joined.erase(0, joined.size() - kOutputTailBytes);
  terminal_output_[id] = std::move(joined);
  return {};
}

// The only place that forgets the remembered start details as well. The status is not used:
// however the terminal ended, its item goes away.
void WorkspaceActivityTracker::ObserveTerminalEnded(const WorkspaceActivityTerminalEvent& e,
                                                    std::string_view /*status*/) {
  std::string id = terminalActivityID(e.workspace_id, e.session_id, e.chat_id, e.terminal_scope_id);
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  dropTerminalStateLocked(id);
  terminals_.erase(id);
}

WorkspaceActivitySnapshot WorkspaceActivityTracker::Snapshot(std::string_view workspace_id) const {
  std::string ws = base::Trimmed(workspace_id);
  base::TimePoint at = now_ ? now_() : std::chrono::system_clock::now();
  std::vector<WorkspaceActivityItem> copies;
  {
    // A shared lock, held only while copying, so readers do not block each other and sorting
    // delays no observer.
    std::shared_lock lock(mu_);
    for (const auto& [id, item] : items_) {
      if (item.workspace_id == ws) copies.push_back(item);
    }
  }
  // The table has no order of its own; ids make equal-ranked items stable.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return buildWorkspaceActivitySnapshot(std::move(copies), at);
}

}  // namespace velmora::api
