// The sub-agent router: the capability offer, the lifecycle updates, the
// projection of child-session events onto the sub-agent's launch call, the
// close at the end of a prompt, the live child sessions whose requests the
// bound turn serves, and the parent claim of claude-acp.
#include "providers/acp/process/native_subagents.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/acp/wire.h"

namespace velmora::acp {
namespace {

using nlohmann::json;

constexpr std::string_view kSpawned = "subagent_spawned";
constexpr std::string_view kStateUpdate = "subagent_state_update";

// A string member: absent or null gives "", another type fails.
bool stringMember(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Gives nothing both for updates of another kind and for lifecycle updates with a member of the
// wrong type. Absent members are left as "", so callers must check the ids themselves.
std::optional<SubagentLifecycleUpdate> decodeSubagentLifecycleUpdate(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto up = params.find("update");
  if (up == params.end() || !up->is_object()) return std::nullopt;
  SubagentLifecycleUpdate u;
  // Every update passes here first: the kind is looked at before anything
  // is copied.
  if (!stringMember(*up, "sessionUpdate", u.kind) ||
      (u.kind != kSpawned && u.kind != kStateUpdate)) {
    return std::nullopt;
  }
  // The parent's id stands beside "update" in the params; the child's id and the other members are
  // inside it.
  if (!stringMember(params, "sessionId", u.parent) ||
      !stringMember(*up, "subagentSessionId", u.child) || !stringMember(*up, "name", u.name) ||
      !stringMember(*up, "task", u.task) || !stringMember(*up, "state", u.state)) {
    return std::nullopt;
  }
  return u;
}

// Any other state, such as "running", leaves a sub-agent live.
bool isTerminalState(std::string_view s) {
  return s == "failed" || s == "disconnected" || s == "cancelled" || s == "completed";
}

}  // namespace

// Builds a stable id: the same prefix and parts give the same result, so later updates reach the
// same call without a lookup table. The NUL before each part keeps the borders apart, so {"ab",
// "c"} and {"a", "bc"} hash differently. 24 hex digits keep 96 bits of the hash.
std::string ScopedNativeID(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string data(prefix);
  for (const std::string& p : parts) {
    data.push_back('\0');
    data += p;
  }
  return std::string(prefix) + "-" + base::Sha256Hex(data).substr(0, 24);
}

std::vector<ToolCallContent> NativeSubagentContent(std::string_view text) {
  if (text.empty()) return {};
  nlohmann::ordered_json block{{"text", std::string(text)}, {"type", "text"}};
  return {ToolCallContent{.type = "content", .content = base::DumpJSON(block)}};
}

SubagentRouter::SubagentRouter(std::string provider_name, log::Logger logger)
    : provider_name_(std::move(provider_name)), logger_(std::move(logger)) {}

bool SubagentRouter::Enabled() const {
  std::lock_guard l(mu_);
  return enabled_;
}

// Sub-agents are routed only for codex-acp, and only when the host reports exactly the expected
// version and lists the capability. The flag is overwritten on each call, so a result without the
// offer switches routing off again.
void SubagentRouter::CaptureCapabilities(const nlohmann::json& result) {
  bool enabled = false;
  if (provider_name_ == "codex-acp") {
    if (auto host = DecodeNativeSubagentHost(result)) {
      enabled = host->version == kNativeSubagentsHostVersion &&
                std::ranges::find(host->capabilities, kNativeSubagentsCapability) !=
                    host->capabilities.end();
    }
  }
  std::lock_guard l(mu_);
  enabled_ = enabled;
}

std::optional<SubagentLifecycleUpdate> SubagentRouter::DecodeLifecycle(const json& params) {
  return decodeSubagentLifecycleUpdate(params);
}

// Finds a child that is still running in this very turn and under this root session. The pointer
// leads into sessions_, so it may be used only while mu_ is held; Forget would leave it dangling.
NativeSubagentSession* SubagentRouter::liveLocked(const std::string& session_id,
                                                  const std::string& turn,
                                                  const std::string& root) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  NativeSubagentSession& s = it->second;
  if (s.terminal || s.turn_id != turn || s.root_session_id != root) return nullptr;
  return &s;
}

// Tells whether a new child continues an ended one. If "t1" of generation 1 has ended, a child
// "t1:generation:2" under the same parent gives {"t1", 2}, and after that one ends
// "t1:generation:3" gives {"t1", 3}. A child that fits no ended predecessor is its own thread,
// generation 1.
std::pair<std::string, int64_t> SubagentRouter::sourceIdentityLocked(
    const std::string& child, const std::string& parent, const std::string& turn,
    const std::string& root) const {
  for (const auto& [id, pred] : sessions_) {
    // A predecessor still running does not count, nor does one of another turn or root.
    if (!pred.terminal || pred.turn_id != turn || pred.root_session_id != root) continue;
    bool same_parent = pred.parent_session_id == parent;
    if (!same_parent) {
      // A re-spawn under a re-spawned parent: both parents stand for one thread.
      auto a = sessions_.find(pred.parent_session_id);
      auto b = sessions_.find(parent);
      same_parent = a != sessions_.end() && b != sessions_.end() &&
                    a->second.source_thread_id == b->second.source_thread_id;
    }
    if (!same_parent) continue;
    if (child == pred.source_thread_id + ":generation:" + std::to_string(pred.generation + 1)) {
      return {pred.source_thread_id, pred.generation + 1};
    }
  }
  return {child, 1};
}

// Builds the launch call's event wholly from the stored session, so callers must update state and
// terminal first. The first event opens the call, later ones update it under the same
// launch_call_id. Gives nothing when origins_.Observe returns false.
std::optional<ACPEvent> SubagentRouter::launchLocked(const NativeSubagentSession& s, bool first,
                                                     const std::string& turn) {
  ACPEvent ev;
  ev.type = std::string(first ? kEventToolCall : kEventToolUpdate);
  ev.timestamp = std::chrono::system_clock::now();
  ev.native_subagent_launch = true;
  ev.origin_turn_id = s.turn_id;
  ev.session_id = s.parent_session_id;
  ev.tool_call_id = s.launch_call_id;
  ev.tool_name = "Agent";
  ev.tool_title = "Sub-agent " + s.name;
  ev.tool_kind = "other";
  ev.tool_input = base::DumpJSON(nlohmann::ordered_json{{"activityKind", "started"},
                                                        {"agentPath", s.name},
                                                        {"agentThreadId", s.source_thread_id},
                                                        {"prompt", s.task},
                                                        {"subagentState", s.state}});
  ev.tool_input_set = true;
  // Carries all text gathered so far: empty at the spawn, the full answer in the closing update.
  ev.tool_content = NativeSubagentContent(s.output);
  // A live sub-agent is "in_progress" whatever its state text. Of the ended ones only "completed"
  // maps to itself; "failed", "cancelled" and "disconnected" all show as "failed".
  ev.tool_status = !s.terminal ? "in_progress" : s.state == "completed" ? "completed" : "failed";
  if (!origins_.Observe(ev, turn, parentClaimLocked(ev))) return std::nullopt;
  // A nested sub-agent hangs below its parent's launch call. A parent that is the root session has
  // no entry here, so the field is left alone. Done after Observe, so this value is the one that
  // stands.
  if (auto parent = sessions_.find(s.parent_session_id); parent != sessions_.end()) {
    ev.parent_tool_call_id = parent->second.launch_call_id;
  }
  return ev;
}

std::optional<ACPEvent> SubagentRouter::projectLocked(NativeSubagentSession& s, ACPEvent ev,
                                                      const std::string& turn) {
  if (ev.type == kEventToken) {
    // The text is appended before ev.content is moved out below; the event carries just the new
    // piece, while the session keeps the whole for the closing update.
    s.output += ev.content;
    ACPEvent out;
    out.type = std::string(kEventNativeSubagentOutput);
    out.timestamp = ev.timestamp;
    out.origin_turn_id = s.turn_id;
    out.session_id = s.session_id;
    out.tool_call_id = s.launch_call_id;
    out.content = std::move(ev.content);
    return out;
  }
  if ((ev.type == kEventToolCall || ev.type == kEventToolUpdate) && !ev.tool_call_id.empty()) {
    ev.origin_turn_id = s.turn_id;
    // Two children may both use an id such as "call_1". Hashing in the turn and child session
    // keeps them apart, and it must happen before Observe so that origins are recorded under the
    // id that is emitted.
    ev.tool_call_id =
        ScopedNativeID(kSubagentChildCallPrefix, {s.turn_id, s.session_id, ev.tool_call_id});
    if (!origins_.Observe(ev, turn, parentClaimLocked(ev))) return std::nullopt;
    ev.parent_tool_call_id = s.launch_call_id;
    return ev;
  }
  // Thoughts, plans, usage and the child's own session state are not shown.
  return std::nullopt;
}

// Changes the session table and returns the event to emit, if any. Updates outside a bound turn
// are ignored, as are those whose parent is neither the process's own session nor a sub-agent
// known in this turn.
std::optional<ACPEvent> SubagentRouter::ApplyLifecycle(const SubagentLifecycleUpdate& u,
                                                       const std::string& own,
                                                       const std::string& turn, bool bound) {
  std::lock_guard l(mu_);
  if (!enabled_ || own.empty()) return std::nullopt;
  if (!bound || turn.empty()) return std::nullopt;
  const std::string& parent = u.parent;
  const std::string& child = u.child;
  if (parent != own) {
    auto p = sessions_.find(parent);
    if (p == sessions_.end() || p->second.turn_id != turn || p->second.root_session_id != own) {
      return std::nullopt;
    }
    // An ended parent cannot spawn, but state updates below it are still taken, so a grandchild
    // that outlives its parent can be closed.
    if (u.kind == kSpawned && p->second.terminal) return std::nullopt;
  }
  // A child equal to the root or to its own parent would make a session its own ancestor.
  if (base::TrimSpace(child).empty() || child == own || child == parent) return std::nullopt;

  if (u.kind == kStateUpdate) {
    auto it = sessions_.find(child);
    if (it == sessions_.end() || it->second.parent_session_id != parent ||
        it->second.turn_id != turn || it->second.terminal) {
      // The first terminal state wins: after "completed", a later "failed" for the same child is
      // ignored.
      return std::nullopt;
    }
    if (!isTerminalState(u.state)) return std::nullopt;
    it->second.state = u.state;
    it->second.terminal = true;
    return launchLocked(it->second, /*first=*/false, turn);
  }

  // Ended children count as well, since entries stay until Forget; a new generation has to come
  // with a new session id.
  if (sessions_.contains(child)) return std::nullopt;  // a repeated spawn
  NativeSubagentSession s;
  s.session_id = child;
  s.parent_session_id = parent;
  s.root_session_id = own;
  s.turn_id = turn;
  s.name = base::Trimmed(u.name);
  if (s.name.empty()) s.name = "Sub-agent";
  s.task = base::Trimmed(u.task);
  s.state = "running";
  std::tie(s.source_thread_id, s.generation) = sourceIdentityLocked(child, parent, turn, own);
  s.launch_call_id = ScopedNativeID(kSubagentLaunchPrefix, {turn, child});
  auto& stored = sessions_[child] = std::move(s);
  return launchLocked(stored, /*first=*/true, turn);
}

// Returns true when the event must not be emitted. On false, ev is what to emit, possibly replaced
// by its projection. After true, ev may have been moved from, so the caller must not read it.
bool SubagentRouter::Route(ACPEvent& ev, const std::string& own, const std::string& turn,
                           bool bound) {
  std::lock_guard l(mu_);
  if (!own.empty() && ev.session_id != own) {
    // Another session's update: a live native sub-agent's becomes output or
    // a tool call of its launch call (ev is replaced); anything else is
    // not ours to emit.
    if (!enabled_ || !bound) return true;
    NativeSubagentSession* s = liveLocked(ev.session_id, turn, own);
    if (!s) return true;
    auto projected = projectLocked(*s, std::move(ev), turn);
    if (!projected) return true;
    ev = std::move(*projected);
    return false;
  }
  // Reached for the process's own session, or while that session's id is not yet known. Without a
  // bound turn the event is observed with an empty turn id.
  return !origins_.Observe(ev, bound ? turn : "", parentClaimLocked(ev));
}

std::vector<ACPEvent> SubagentRouter::TakeCorrections() {
  std::lock_guard l(mu_);
  return origins_.TakeCorrections();
}

// Closes the turn's sub-agents that never reported an end. They are marked "disconnected" even
// when `emit` is false, so that late events no longer find them live; with `emit` each gets a
// closing update with status "failed".
std::vector<ACPEvent> SubagentRouter::Finish(const std::string& turn, bool emit) {
  std::vector<ACPEvent> out;
  std::lock_guard l(mu_);
  for (auto& [id, s] : sessions_) {
    if (s.turn_id != turn || s.terminal) continue;
    s.state = "disconnected";
    s.terminal = true;
    if (!emit) continue;
    if (auto ev = launchLocked(s, /*first=*/false, turn)) out.push_back(std::move(*ev));
  }
  return out;
}

// Drops the sub-agents only; the recorded origins and the enabled flag stay.
void SubagentRouter::Forget() {
  std::lock_guard l(mu_);
  sessions_.clear();
}

std::optional<NativeSubagentSession> SubagentRouter::LiveChild(const std::string& session_id,
                                                               const std::string& turn,
                                                               const std::string& own) {
  std::lock_guard l(mu_);
  if (!enabled_) return std::nullopt;
  const NativeSubagentSession* s = liveLocked(session_id, turn, own);
  if (!s) return std::nullopt;
  // Returns a copy, because the entry itself may change or vanish once the lock is released.
  return *s;
}

void SubagentRouter::RecordUnattributed(const std::string& session_id,
                                        const std::string& tool_call_id) {
  std::lock_guard l(mu_);
  origins_.RecordUnattributed(session_id, tool_call_id);
}

// Reads the parent tool call that claude-acp names in an event's metadata, or "" when there is
// none to use. For example {"parentToolUseId":"toolu_1"} under "claudeCode" gives "toolu_1".
std::string SubagentRouter::parentClaimLocked(const ACPEvent& ev) {
  if (provider_name_ != "claude-acp" || !ev.tool_meta) return "";
  auto it = ev.tool_meta->find("claudeCode");
  if (it == ev.tool_meta->end()) return "";
  auto report = [&] {
    // Warns once in the router's life, so an agent that sends a bad claim with each event does not
    // flood the log.
    if (malformed_claim_reported_) return;
    malformed_claim_reported_ = true;
    logger_.Warn("ignoring malformed Claude sub-agent parent claim",
                 {log::String("event", "acp_subagent_parent_invalid")});
  };
  auto v = base::ParseJSON(it->second);
  if (!v || !v->is_object()) {
    report();
    return "";
  }
  auto p = v->find("parentToolUseId");
  // An absent or null claim is normal and not reported; a blank string or another type is.
  if (p == v->end() || p->is_null()) return "";
  if (!p->is_string() || base::TrimSpace(p->get_ref<const std::string&>()).empty()) {
    report();
    return "";
  }
  std::string claim = p->get<std::string>();
  // A call naming itself as parent would form a loop, so the claim is ignored without a warning.
  if (claim == ev.tool_call_id) return "";
  return claim;
}

}  // namespace velmora::acp
