/*
 * Maps an AuditEvent to JSON members and back: WriteMembers chains them on an Encoder in wire
 * order, and ReadMembers names the same keys on a Decoder. A key changed in one has to change in
 * the other.
 */
#include "runnerproto/audit.h"

namespace velmora::runnerproto {

void WriteMembers(Encoder& e, const AuditEvent& v) {
  // An event outside a turn still carries "turn_id":"", but a refused permission decision has no
  // granted member, so its absence has to be read as false.
  e.OmitEmptyStr("audit_id", v.audit_id)
      .Record("scope", v.scope)
      .Str("turn_id", v.turn_id)
      .Str("chat_id", v.chat_id)
      .Str("op", v.op)
      .OmitEmptyStr("path", v.path)
      .OmitEmptyStr("command", v.command)
      .OmitEmptyStr("status", v.status)
      .OmitEmptyInt("duration_ms", v.duration_ms)
      .OptStr("error_message", v.error_message)
      .OmitEmptyBool("granted", v.granted)
      .OmitEmptyStr("tool_kind", v.tool_kind)
      .OmitEmptyStr("scope_type", v.scope_type)
      .OmitEmptyStr("scope_value", v.scope_value)
      .OmitEmptyMap("details", v.details);
}
void ReadMembers(Decoder& d, AuditEvent& v) {
  d.Str("audit_id", v.audit_id)
      .Record("scope", v.scope)
      .Str("turn_id", v.turn_id)
      .Str("chat_id", v.chat_id)
      .Str("op", v.op)
      .Str("path", v.path)
      .Str("command", v.command)
      .Str("status", v.status)
      .Int("duration_ms", v.duration_ms)
      .OptStr("error_message", v.error_message)
      .Bool("granted", v.granted)
      .Str("tool_kind", v.tool_kind)
      .Str("scope_type", v.scope_type)
      .Str("scope_value", v.scope_value)
      .Map("details", v.details);
}

}  // namespace velmora::runnerproto
