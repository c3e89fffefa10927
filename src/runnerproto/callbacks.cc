/*
 * Turns the records of the permission, tool and session callbacks into JSON members and back. Each
 * type has a WriteMembers that chains calls on the caller's Encoder and a ReadMembers that does
 * the same on a Decoder; neither keeps state between calls. The two halves have to agree on keys
 * and on the kind of each value. Members that the writer may leave out have to be optional for the
 * reader too.
 */
#include "runnerproto/callbacks.h"

namespace velmora::runnerproto {

// ---- permission/request -------------------------------------------------------

void WriteMembers(Encoder& e, const PermissionDiffContext& v) {
  // Both contents are written even when empty, and the flags only when true. A new file a.txt
  // holding "x" gives {"file_path":"a.txt","old_content":"","new_content":"x","is_new_file":true}.
  e.Str("file_path", v.file_path)
      .Str("old_content", v.old_content)
      .Str("new_content", v.new_content)
      .OmitEmptyBool("is_new_file", v.is_new_file)
      .OmitEmptyBool("is_delete", v.is_delete);
}
void ReadMembers(Decoder& d, PermissionDiffContext& v) {
  d.Str("file_path", v.file_path)
      .Str("old_content", v.old_content)
      .Str("new_content", v.new_content)
      .Bool("is_new_file", v.is_new_file)
      .Bool("is_delete", v.is_delete);
}

void WriteMembers(Encoder& e, const PermissionRequestOption& v) {
  e.Str("id", v.id).OmitEmptyStr("name", v.name).OmitEmptyStr("kind", v.kind);
}
void ReadMembers(Decoder& d, PermissionRequestOption& v) {
  d.Str("id", v.id).Str("name", v.name).Str("kind", v.kind);
}

void WriteMembers(Encoder& e, const PermissionOperation& v) {
  // With all three empty this writes no member, so the operation becomes {}. That still differs
  // from a request without an operation, which has no operation key.
  e.OmitEmptyStr("capability", v.capability)
      .OmitEmptyStr("command", v.command)
      .OmitEmptyStr("cwd", v.cwd);
}
void ReadMembers(Decoder& d, PermissionOperation& v) {
  d.Str("capability", v.capability).Str("command", v.command).Str("cwd", v.cwd);
}

void WriteMembers(Encoder& e, const PermissionRequestPayload& v) {
  // The agent's locations take three forms that must stay distinct: no key when the optional is
  // unset, [] for a list without entries, and "tool_locations_null":true for an explicit null.
  // tool_content is a plain vector, so an empty list and a missing one look the same there.
  e.Record("scope", v.scope)
      .Str("chat_id", v.chat_id)
      .OmitEmptyStr("tool_name", v.tool_name)
      .OmitEmptyStr("tool_title", v.tool_title)
      .OmitEmptyStr("description", v.description)
      .OmitEmptyStr("mcp_server_name", v.mcp_server_name)
      .OmitEmptyStr("mcp_tool_name", v.mcp_tool_name)
      .OmitEmptyStr("tool_call_id", v.tool_call_id)
      .OmitEmptyRaw("raw_input", v.raw_input)
      .OmitEmptyList("tool_content", v.tool_content)
      .OptList("tool_locations", v.tool_locations)
      .OmitEmptyBool("tool_locations_null", v.tool_locations_null)
      .OptRecord("diff", v.diff)
      .OmitEmptyList("options", v.options)
      .OptRecord("operation", v.operation);
}
void ReadMembers(Decoder& d, PermissionRequestPayload& v) {
  // tool_locations is read with List, as the plain vectors are, although it is written with
  // OptList. The field's optional type is what leaves room for a missing key beside an empty list.
  d.Record("scope", v.scope)
      .Str("chat_id", v.chat_id)
      .Str("tool_name", v.tool_name)
      .Str("tool_title", v.tool_title)
      .Str("description", v.description)
      .Str("mcp_server_name", v.mcp_server_name)
      .Str("mcp_tool_name", v.mcp_tool_name)
      .Str("tool_call_id", v.tool_call_id)
      .Raw("raw_input", v.raw_input)
      .List("tool_content", v.tool_content)
      .List("tool_locations", v.tool_locations)
      .Bool("tool_locations_null", v.tool_locations_null)
      .OptRecord("diff", v.diff)
      .List("options", v.options)
      .OptRecord("operation", v.operation);
}

void WriteMembers(Encoder& e, const PermissionResponsePayload& v) {
  // A cancelled answer has no option to name and is written as {"outcome":"cancelled"}.
  e.Str("outcome", v.outcome).OmitEmptyStr("option_id", v.option_id);
}
void ReadMembers(Decoder& d, PermissionResponsePayload& v) {
  d.Str("outcome", v.outcome).Str("option_id", v.option_id);
}

void WriteMembers(Encoder& e, const PermissionRequestResult& v) {
  // Embed puts outcome and option_id beside lease instead of under a key of their own, so a member
  // added to the answer must not be called lease.
  e.Embed(v.permission_response_payload).OptRecord("lease", v.lease);
}
void ReadMembers(Decoder& d, PermissionRequestResult& v) {
  d.Embed(v.permission_response_payload).OptRecord("lease", v.lease);
}

// ---- tool/execute -------------------------------------------------------------

void WriteMembers(Encoder& e, const ToolExecuteRequest& v) {
  // tool_input stays raw JSON because the shape of the arguments depends on the tool; interpreting
  // it is left to whoever runs tool_name.
  e.Record("scope", v.scope)
      .Str("chat_id", v.chat_id)
      .Str("tool_name", v.tool_name)
      .OmitEmptyRaw("tool_input", v.tool_input);
}
void ReadMembers(Decoder& d, ToolExecuteRequest& v) {
  d.Record("scope", v.scope)
      .Str("chat_id", v.chat_id)
      .Str("tool_name", v.tool_name)
      .Raw("tool_input", v.tool_input);
}

void WriteMembers(Encoder& e, const ToolExecuteResult& v) {
  // A tool that succeeds without output is written as {}. Success is therefore told by an empty
  // error, not by a result being there.
  e.OmitEmptyStr("result", v.result).OmitEmptyStr("error", v.error);
}
void ReadMembers(Decoder& d, ToolExecuteResult& v) {
  d.Str("result", v.result).Str("error", v.error);
}

// ---- Session callbacks --------------------------------------------------------

void WriteMembers(Encoder& e, const ProviderEventPayload& v) {
  // The event type and the provider's type and name go out even when empty, while the message,
  // model, process and session members appear only when they have a value.
  e.Record("scope", v.scope)
      .Str("chat_id", v.chat_id)
      .OmitEmptyStr("message_id", v.message_id)
      .Str("event_type", v.event_type)
      .Str("provider_type", v.provider_type)
      .Str("provider_name", v.provider_name)
      .OmitEmptyStr("provider_model", v.provider_model)
      .OmitEmptyStr("process_id", v.process_id)
      .OmitEmptyStr("acp_session_id", v.acp_session_id)
      .OmitEmptyMap("metadata", v.metadata);
}
void ReadMembers(Decoder& d, ProviderEventPayload& v) {
  d.Record("scope", v.scope)
      .Str("chat_id", v.chat_id)
      .Str("message_id", v.message_id)
      .Str("event_type", v.event_type)
      .Str("provider_type", v.provider_type)
      .Str("provider_name", v.provider_name)
      .Str("provider_model", v.provider_model)
      .Str("process_id", v.process_id)
      .Str("acp_session_id", v.acp_session_id)
      .Map("metadata", v.metadata);
}

void WriteMembers(Encoder& e, const SessionCheckpointPayload& v) {
  // Unlike in ProviderEventPayload, acp_session_id is written even when empty, since it is the
  // value a checkpoint exists to deliver.
  e.Record("scope", v.scope).Str("chat_id", v.chat_id).Str("acp_session_id", v.acp_session_id);
}
void ReadMembers(Decoder& d, SessionCheckpointPayload& v) {
  d.Record("scope", v.scope).Str("chat_id", v.chat_id).Str("acp_session_id", v.acp_session_id);
}

void WriteMembers(Encoder& e, const SessionHistoryRequestPayload& v) {
  e.Record("scope", v.scope).Str("chat_id", v.chat_id);
}
void ReadMembers(Decoder& d, SessionHistoryRequestPayload& v) {
  d.Record("scope", v.scope).Str("chat_id", v.chat_id);
}

void WriteMembers(Encoder& e, const SessionHistoryMessage& v) {
  e.Str("role", v.role).Str("content", v.content);
}
void ReadMembers(Decoder& d, SessionHistoryMessage& v) {
  d.Str("role", v.role).Str("content", v.content);
}

void WriteMembers(Encoder& e, const SessionHistoryResponsePayload& v) {
  // A chat without earlier messages gives {}, so the reader has to take a missing history as an
  // empty list.
  e.OmitEmptyList("history", v.history);
}
void ReadMembers(Decoder& d, SessionHistoryResponsePayload& v) { d.List("history", v.history); }

}  // namespace velmora::runnerproto
