/*
 * Maps the two agent-process notifications to and from JSON members, with one writer and one
 * reader for each record. A pair has to agree on its key strings, since a key changed on one side
 * alone no longer carries its value across. The writers decide member by member whether an empty
 * value still appears; the readers name the same members through the plain call for the type.
 */
#include "runnerproto/acp_debug.h"

namespace velmora::runnerproto {

// An event whose id and runner_id are empty goes out without those two keys, leaving them for the
// receiver to fill in. Direction and data are written even when empty.
void WriteMembers(Encoder& e, const ACPDebugEvent& v) {
  e.OmitEmptyStr("id", v.id)
      .OmitEmptyStr("runner_id", v.runner_id)
      .Str("workspace_id", v.workspace_id)
      .Str("chat_id", v.chat_id)
      .Str("process_id", v.process_id)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("session_id", v.session_id)
      .Time("timestamp", v.timestamp)
      .Str("direction", v.direction)
      .Str("data", v.data);
}
void ReadMembers(Decoder& d, ACPDebugEvent& v) {
  d.Str("id", v.id)
      .Str("runner_id", v.runner_id)
      .Str("workspace_id", v.workspace_id)
      .Str("chat_id", v.chat_id)
      .Str("process_id", v.process_id)
      .Str("provider_name", v.provider_name)
      .Str("session_id", v.session_id)
      .Time("timestamp", v.timestamp)
      .Str("direction", v.direction)
      .Str("data", v.data);
}

// False is sent explicitly for debug_enabled and active, while a zero count, byte total or pid is
// left out, so pid 0 and no pid look alike on the wire.
void WriteMembers(Encoder& e, const ACPProcessState& v) {
  e.OmitEmptyStr("runner_id", v.runner_id)
      .Str("workspace_id", v.workspace_id)
      .OmitEmptyStr("account_id", v.account_id)
      .Str("chat_id", v.chat_id)
      .Str("process_id", v.process_id)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("session_id", v.session_id)
      .OmitEmptyStr("state", v.state)
      .Time("started_at", v.started_at)
      .Time("last_activity_at", v.last_activity_at)
      .Bool("debug_enabled", v.debug_enabled)
      .OmitEmptyInt("debug_message_count", v.debug_message_count)
      .OmitEmptyInt("debug_buffer_bytes", v.debug_buffer_bytes)
      .OmitEmptyInt("pid", v.pid)
      .Bool("active", v.active);
}
void ReadMembers(Decoder& d, ACPProcessState& v) {
  d.Str("runner_id", v.runner_id)
      .Str("workspace_id", v.workspace_id)
      .Str("account_id", v.account_id)
      .Str("chat_id", v.chat_id)
      .Str("process_id", v.process_id)
      .Str("provider_name", v.provider_name)
      .Str("session_id", v.session_id)
      .Str("state", v.state)
      .Time("started_at", v.started_at)
      .Time("last_activity_at", v.last_activity_at)
      .Bool("debug_enabled", v.debug_enabled)
      .Int("debug_message_count", v.debug_message_count)
      .Int("debug_buffer_bytes", v.debug_buffer_bytes)
      .Int("pid", v.pid)
      .Bool("active", v.active);
}

}  // namespace velmora::runnerproto
