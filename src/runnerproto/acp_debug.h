// The runner's notifications about its agent processes: one captured message
// between the runner and an agent ("session/debug/event") and the state of
// an agent process ("session/process/state"). The server stamps the
// connection's runner id on both when the runner left it empty, and hands
// them to its debug relay.
//
//   ACPProcessState state{.workspace_id = "ws", .chat_id = "c1", .process_id = "p1",
//                         .state = "running", .active = true};
//   Json params = ToJSON(state);   // unset started_at: "0001-01-01T00:00:00Z"
//
// Every record follows the JSON conventions of wire.h; records are plain
// values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// Params of "session/debug/event": one message the runner exchanged with an
// agent process while debug capture was on. Receivers give an id when the
// runner sent none.
struct ACPDebugEvent {
  std::string id;
  std::string runner_id;
  std::string workspace_id;
  std::string chat_id;
  std::string process_id;
  std::string provider_name;
  std::string session_id;
  WireTime timestamp;
  std::string direction;  // which way the message went between runner and agent
  std::string data;       // the message text
  bool operator==(const ACPDebugEvent&) const = default;
};
void WriteMembers(Encoder& e, const ACPDebugEvent& v);
void ReadMembers(Decoder& d, ACPDebugEvent& v);

// Params of "session/process/state": the state of one agent process. Both
// times are always written, the zero instant when unset.
struct ACPProcessState {
  std::string runner_id;
  std::string workspace_id;
  std::string account_id;
  std::string chat_id;
  std::string process_id;
  std::string provider_name;
  std::string session_id;
  std::string state;
  WireTime started_at;
  WireTime last_activity_at;
  bool debug_enabled = false;
  int64_t debug_message_count = 0;
  int64_t debug_buffer_bytes = 0;
  int64_t pid = 0;
  bool active = false;  // false once the state is "stopped", "error" or "timed_out"
  bool operator==(const ACPProcessState&) const = default;
};
void WriteMembers(Encoder& e, const ACPProcessState& v);
void ReadMembers(Decoder& d, ACPProcessState& v);

}  // namespace velmora::runnerproto
