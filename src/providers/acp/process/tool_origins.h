// Tool origins: which turn each tool call of an agent session belongs to and
// under which parent call it runs.
//
// A call is attributed to the turn bound when it is first seen; later
// events for it carry that turn, and are dropped while another turn is
// bound. A call may claim a parent: the claim is taken when the parent is a
// call of the same turn and the chain above it stays short and acyclic; a
// parent not seen yet is remembered, and when it arrives its waiting
// children get a correction event naming it.
//
//   ToolOrigins origins;  // guarded by the owner's lock
//   if (!origins.Observe(ev, bound_turn, claim)) drop(ev);
//   for (auto& c : origins.TakeCorrections()) emit(c);  // after the lock is released
//
// Thread-safety: none; its owner, the process's SubagentRouter, guards it
// with its lock, and the process emits the corrections after the call.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/acp/events.h"

namespace velmora::acp {

// How many ancestors, the claimed parent included, may sit above a call.
inline constexpr size_t kMaxToolParentDepth = 8;

class ToolOrigins {
 public:
  // Attributes a tool event to `current_turn` (empty: none bound) and
  // applies its parent claim; fills OriginTurnID and ParentToolCallID.
  // False when the event belongs to another turn and must not be emitted.
  bool Observe(ACPEvent& ev, std::string_view current_turn, std::string_view parent_claim);
  // Records a call seen outside any turn (a replayed call of a loaded
  // session), so later events for it are dropped while a turn is bound.
  void RecordUnattributed(std::string_view session_id, std::string_view call_id);
  // The queued parent corrections, in order; the queue is left empty.
  std::vector<ACPEvent> TakeCorrections();

 private:
  struct Origin {
    std::string turn_id;
    std::string parent_id;
    std::string pending_parent;
  };
  using Key = std::pair<std::string, std::string>;  // session id, call id

  bool parentChainValid(const std::string& session, std::string from,
                        const std::string& forbidden) const;
  void linkWaitingChildren(const std::string& session, const std::string& call,
                           const std::string& turn);
  void setPendingParent(const Key& key, Origin& origin, const std::string& parent);

  std::map<Key, Origin> owners_;
  // The calls waiting for each parent not seen yet, by (session id, parent
  // id): a parent's arrival looks at its own children only, so a turn of
  // many calls costs the same per call however many came before.
  std::map<Key, std::set<std::string>> waiting_;
  std::vector<ACPEvent> corrections_;
};

}  // namespace velmora::acp
