// Native sub-agent sessions: the sub-agents an agent runs in ACP sessions
// of their own (child sessions), shown as one "Agent" tool call of the turn
// that started them. The child's messages become output of that call, its
// tool calls are re-homed under it with ids scoped to the turn and the
// child, and its requests for files, terminals and permissions are served
// by the turn's handler. Only codex-acp is offered this, and only when it
// answers the offer.
//
//   std::string id = ScopedNativeID(kSubagentLaunchPrefix, {turn_id, child_session_id});
//   // "acp-subagent-" and 24 lower-case hex digits
//
// SubagentRouter (below) tracks these sessions for one process; the records
// here are plain values.
//
// Thread-safety: the records and functions are plain values and pure;
// SubagentRouter is thread-safe (see its comment).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "providers/acp/events.h"
#include "providers/acp/process/tool_origins.h"

namespace velmora::acp {

inline constexpr std::string_view kSubagentLaunchPrefix = "acp-subagent";
inline constexpr std::string_view kSubagentChildCallPrefix = "acp-child-call";
inline constexpr std::string_view kNativeSubagentsCapability = "nativeSubagentSessions";
inline constexpr int64_t kNativeSubagentsHostVersion = 1;

// One child session an agent announced in the bound turn.
struct NativeSubagentSession {
  std::string session_id;
  std::string parent_session_id;  // the main session or another child
  std::string root_session_id;    // the main session at spawn time
  std::string turn_id;
  std::string launch_call_id;
  std::string name;
  std::string task;
  std::string state;  // "running" until a terminal state
  std::string source_thread_id;
  std::string output;
  int64_t generation = 1;
  bool terminal = false;
};

// A subagent_spawned or subagent_state_update notification.
struct SubagentLifecycleUpdate {
  std::string parent;  // the announcing session
  std::string kind;    // "sessionUpdate"
  std::string child;   // "subagentSessionId"
  std::string name;
  std::string task;
  std::string state;
};

// The prefix, "-", and the first 12 bytes of SHA-256 over the prefix and,
// for each part, a zero byte and the part, in hex. The zero bytes keep
// ("ab", "c") and ("a", "bc") apart.
std::string ScopedNativeID(std::string_view prefix, const std::vector<std::string>& parts);

// One "content" entry holding {"text": text, "type": "text"}; none for an
// empty text.
std::vector<ToolCallContent> NativeSubagentContent(std::string_view text);

// The sub-agent router of one process: which native child sessions the
// bound turn has, and which turn and parent each tool call belongs to
// (ToolOrigins). The process hands it the event with its own session id
// and the bound turn, read before the call; the router answers what to
// emit and never emits itself.
//
//   auto [turn, bound] = process_bound_turn();
//   if (!router.Route(ev, own_session, turn, bound)) emit(ev);  // ev may be a child's projection
//   for (auto& c : router.TakeCorrections()) emit(c);
//
// Thread-safety: thread-safe. One lock guards the sessions, the origins
// and the offer; it is a leaf: nothing is emitted, no handler or router
// consulted while it is held (only the malformed-claim warning is logged).
class SubagentRouter {
 public:
  // `provider_name`: native sessions are offered to codex-acp only, and
  // parent claims are read from claude-acp only.
  SubagentRouter(std::string provider_name, log::Logger logger);

  // Whether the agent accepted the offer in its initialize reply.
  void CaptureCapabilities(const nlohmann::json& initialize_result);
  bool Enabled() const;

  // The lifecycle update (subagent_spawned, subagent_state_update) in a
  // session/update's params; none for any other update.
  static std::optional<SubagentLifecycleUpdate> DecodeLifecycle(const nlohmann::json& params);
  // Applies it under the main session `own` and the bound turn: the launch
  // call's event to emit, if any.
  std::optional<ACPEvent> ApplyLifecycle(const SubagentLifecycleUpdate& u, const std::string& own,
                                         const std::string& turn, bool bound);
  // True when the event is consumed (another session's that is no live
  // child of the turn, or a tool event of another turn). A live child's
  // event is replaced by its projection onto the launch call.
  bool Route(ACPEvent& ev, const std::string& own, const std::string& turn, bool bound);
  // The parent corrections queued by Route, in order.
  std::vector<ACPEvent> TakeCorrections();
  // Ends the turn's running sub-agents ("disconnected"); with `emit`, their
  // closing launch events.
  std::vector<ACPEvent> Finish(const std::string& turn, bool emit);
  // Every session forgotten (a new turn was bound).
  void Forget();
  // A copy of `session_id` when it is a live child of `turn` under `own`
  // (never while the offer was not accepted).
  std::optional<NativeSubagentSession> LiveChild(const std::string& session_id,
                                                 const std::string& turn, const std::string& own);
  // A replayed tool call of a loaded session: attributed to no turn.
  void RecordUnattributed(const std::string& session_id, const std::string& tool_call_id);

 private:
  NativeSubagentSession* liveLocked(const std::string& session_id, const std::string& turn,
                                    const std::string& root);
  std::pair<std::string, int64_t> sourceIdentityLocked(const std::string& child,
                                                       const std::string& parent,
                                                       const std::string& turn,
                                                       const std::string& root) const;
  std::optional<ACPEvent> launchLocked(const NativeSubagentSession& s, bool first,
                                       const std::string& turn);
  std::optional<ACPEvent> projectLocked(NativeSubagentSession& s, ACPEvent ev,
                                        const std::string& turn);
  // The parent tool call a claude-acp tool call claims.
  std::string parentClaimLocked(const ACPEvent& ev);

  const std::string provider_name_;
  const log::Logger logger_;
  mutable std::mutex mu_;
  ToolOrigins origins_;
  bool enabled_ = false;
  std::map<std::string, NativeSubagentSession> sessions_;  // by child session id
  bool malformed_claim_reported_ = false;
};

}  // namespace velmora::acp
