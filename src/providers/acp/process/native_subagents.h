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
// The Process methods that track these sessions are in native_subagents.cc;
// the records here are plain values.
//
// Thread-safety: the functions are pure; a Process guards its sessions with
// its sub-agent routing lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/events.h"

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

}  // namespace velmora::acp
