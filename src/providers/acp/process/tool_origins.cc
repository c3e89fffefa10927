#include "providers/acp/process/tool_origins.h"

#include <chrono>
#include <set>

namespace velmora::acp {

bool ToolOrigins::Observe(ACPEvent& ev, std::string_view current_turn,
                          std::string_view parent_claim) {
  if (ev.tool_call_id.empty() || (ev.type != kEventToolCall && ev.type != kEventToolUpdate)) {
    return true;
  }
  const std::string current(current_turn);
  const Key key{ev.session_id, ev.tool_call_id};
  auto it = owners_.find(key);
  if (it == owners_.end()) {
    if (ev.type != kEventToolCall) return true;
    it = owners_.emplace(key, Origin{.turn_id = current}).first;
  }
  ev.origin_turn_id = it->second.turn_id;
  if (it->second.turn_id != current) return false;

  const std::string claim(parent_claim);
  if (!claim.empty() && !current.empty() && it->second.parent_id.empty()) {
    auto parent = owners_.find(Key{ev.session_id, claim});
    if (parent == owners_.end()) {
      setPendingParent(key, it->second, claim);
    } else if (parent->second.turn_id == current &&
               parentChainValid(ev.session_id, claim, ev.tool_call_id)) {
      it->second.parent_id = claim;
      setPendingParent(key, it->second, "");
    }
  }
  if (ev.type == kEventToolCall) {
    linkWaitingChildren(ev.session_id, ev.tool_call_id, current);
    it = owners_.find(key);
  }
  ev.parent_tool_call_id = it->second.parent_id;
  return true;
}

void ToolOrigins::RecordUnattributed(std::string_view session_id, std::string_view call_id) {
  owners_.try_emplace(Key{std::string(session_id), std::string(call_id)}, Origin{});
}

std::vector<ACPEvent> ToolOrigins::TakeCorrections() {
  std::vector<ACPEvent> out;
  out.swap(corrections_);
  return out;
}

bool ToolOrigins::parentChainValid(const std::string& session, std::string from,
                                   const std::string& forbidden) const {
  std::set<std::string> visited;
  while (!from.empty()) {
    if (from == forbidden || visited.contains(from)) return false;
    if (visited.size() >= kMaxToolParentDepth) return false;
    visited.insert(from);
    auto it = owners_.find(Key{session, from});
    from = it == owners_.end() ? std::string() : it->second.parent_id;
  }
  return true;
}

void ToolOrigins::setPendingParent(const Key& key, Origin& origin, const std::string& parent) {
  if (origin.pending_parent == parent) return;
  if (!origin.pending_parent.empty()) {
    auto w = waiting_.find(Key{key.first, origin.pending_parent});
    if (w != waiting_.end()) {
      w->second.erase(key.second);
      if (w->second.empty()) waiting_.erase(w);
    }
  }
  origin.pending_parent = parent;
  if (!parent.empty()) waiting_[Key{key.first, parent}].insert(key.second);
}

void ToolOrigins::linkWaitingChildren(const std::string& session, const std::string& call,
                                      const std::string& turn) {
  if (turn.empty() || call.empty()) return;
  auto w = waiting_.find(Key{session, call});
  if (w == waiting_.end()) return;
  // A copy: settling a child takes it out of the index.
  const std::set<std::string> children = w->second;
  for (const std::string& child : children) {
    const Key key{session, child};
    auto it = owners_.find(key);
    if (it == owners_.end()) continue;
    Origin& origin = it->second;
    if (!origin.parent_id.empty() || origin.turn_id != turn) continue;
    if (!parentChainValid(session, call, child)) {
      setPendingParent(key, origin, "");
      continue;
    }
    origin.parent_id = call;
    setPendingParent(key, origin, "");
    ACPEvent c;
    c.type = std::string(kEventToolUpdate);
    c.session_id = session;
    c.tool_call_id = child;
    c.parent_tool_call_id = call;
    c.origin_turn_id = origin.turn_id;
    c.timestamp = std::chrono::system_clock::now();
    corrections_.push_back(std::move(c));
  }
}

}  // namespace velmora::acp
