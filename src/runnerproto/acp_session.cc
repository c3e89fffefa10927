/*
 * Converts the session-control requests, their replies and the nested records to and from JSON
 * members. Each record has a writer and a reader that chain calls over the same keys, and outer
 * records such as the state snapshot reach the inner ones through OptRecord and List. The choice
 * of call is part of the protocol: plain calls keep a member even when it is empty, the OmitEmpty
 * calls drop it, and the Opt calls keep "not given" apart from false or zero. A new member
 * therefore needs a line in both functions and a decision about its empty value.
 */
#include "runnerproto/acp_session.h"

namespace velmora::runnerproto {

// A false enable_acp_debug is left out, yet every connect applies the flag, so a request without
// the key still means that debugging is switched off. The three optional records are tested for
// presence, not for content: an acp_policy that is set but holds only defaults still counts as
// given.
void WriteMembers(Encoder& e, const ConnectACPSessionRequest& v) {
  e.Str("chat_id", v.chat_id)
      .Str("workspace_id", v.workspace_id)
      .OmitEmptyStr("account_id", v.account_id)
      .Str("provider", v.provider)
      .OmitEmptyStr("mcp_token", v.mcp_token)
      .OmitEmptyStr("working_dir", v.working_dir)
      .OmitEmptyBool("enable_acp_debug", v.enable_acp_debug)
      .OmitEmptyStr("resume_acp_session_id", v.resume_acp_session_id)
      .OptRecord("acp_provider", v.acp_provider)
      .OmitEmptyStr("session_kind", v.session_kind)
      .OmitEmptyStr("workflow_instance_id", v.workflow_instance_id)
      .OmitEmptyStr("workflow_id", v.workflow_id)
      .OmitEmptyStr("agent_name", v.agent_name)
      .OmitEmptyStr("system_prompt", v.system_prompt)
      .OmitEmptyList("tool_names", v.tool_names)
      .OptRecord("acp_policy", v.acp_policy)
      .OptRecord("chat_picks", v.chat_picks);
}
// tool_names is a plain vector, so after reading, a request without the key and one with an empty
// list are the same.
void ReadMembers(Decoder& d, ConnectACPSessionRequest& v) {
  d.Str("chat_id", v.chat_id)
      .Str("workspace_id", v.workspace_id)
      .Str("account_id", v.account_id)
      .Str("provider", v.provider)
      .Str("mcp_token", v.mcp_token)
      .Str("working_dir", v.working_dir)
      .Bool("enable_acp_debug", v.enable_acp_debug)
      .Str("resume_acp_session_id", v.resume_acp_session_id)
      .OptRecord("acp_provider", v.acp_provider)
      .Str("session_kind", v.session_kind)
      .Str("workflow_instance_id", v.workflow_instance_id)
      .Str("workflow_id", v.workflow_id)
      .Str("agent_name", v.agent_name)
      .Str("system_prompt", v.system_prompt)
      .List("tool_names", v.tool_names)
      .OptRecord("acp_policy", v.acp_policy)
      .OptRecord("chat_picks", v.chat_picks);
}

void WriteMembers(Encoder& e, const ACPSessionStateRequest& v) { e.Str("chat_id", v.chat_id); }
void ReadMembers(Decoder& d, ACPSessionStateRequest& v) { d.Str("chat_id", v.chat_id); }

// All four members may be left out, so a status can be present and yet carry nothing. Whether a
// process exists is told by the optional in the snapshot that holds this record, not by its
// strings.
void WriteMembers(Encoder& e, const ACPSessionProcessStatus& v) {
  e.OmitEmptyStr("process_id", v.process_id)
      .OmitEmptyStr("session_id", v.session_id)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("state", v.state);
}
void ReadMembers(Decoder& d, ACPSessionProcessStatus& v) {
  d.Str("process_id", v.process_id)
      .Str("session_id", v.session_id)
      .Str("provider_name", v.provider_name)
      .Str("state", v.state);
}

void WriteMembers(Encoder& e, const ACPAgentInfo& v) {
  e.OmitEmptyStr("name", v.name).OmitEmptyStr("version", v.version);
}
void ReadMembers(Decoder& d, ACPAgentInfo& v) { d.Str("name", v.name).Str("version", v.version); }

// The flag is always written, so a refusal stays explicit: available false with reason
// "no_active_turn" gives those two keys and no turn_id or process_id.
void WriteMembers(Encoder& e, const ACPSteeringCapability& v) {
  e.Bool("available", v.available)
      .OmitEmptyStr("turn_id", v.turn_id)
      .OmitEmptyStr("process_id", v.process_id)
      .OmitEmptyStr("reason", v.reason);
}
void ReadMembers(Decoder& d, ACPSteeringCapability& v) {
  d.Bool("available", v.available)
      .Str("turn_id", v.turn_id)
      .Str("process_id", v.process_id)
      .Str("reason", v.reason);
}

void WriteMembers(Encoder& e, const ACPSessionMode& v) {
  e.Str("id", v.id).Str("name", v.name).OmitEmptyStr("description", v.description);
}
void ReadMembers(Decoder& d, ACPSessionMode& v) {
  d.Str("id", v.id).Str("name", v.name).Str("description", v.description);
}

// available_modes is an optional vector written with List rather than OmitEmptyList, so the key
// stays in place and a missing list remains distinct from an empty one. The models record follows
// the same rule.
void WriteMembers(Encoder& e, const ACPSessionModes& v) {
  e.Str("current_mode_id", v.current_mode_id).List("available_modes", v.available_modes);
}
void ReadMembers(Decoder& d, ACPSessionModes& v) {
  d.Str("current_mode_id", v.current_mode_id).List("available_modes", v.available_modes);
}

void WriteMembers(Encoder& e, const ACPModelInfo& v) {
  e.Str("model_id", v.model_id).Str("name", v.name).OmitEmptyStr("description", v.description);
}
void ReadMembers(Decoder& d, ACPModelInfo& v) {
  d.Str("model_id", v.model_id).Str("name", v.name).Str("description", v.description);
}

void WriteMembers(Encoder& e, const ACPSessionModels& v) {
  e.Str("current_model_id", v.current_model_id).List("available_models", v.available_models);
}
void ReadMembers(Decoder& d, ACPSessionModels& v) {
  d.Str("current_model_id", v.current_model_id).List("available_models", v.available_models);
}

void WriteMembers(Encoder& e, const ACPAvailableCommandInput& v) { e.Str("hint", v.hint); }
void ReadMembers(Decoder& d, ACPAvailableCommandInput& v) { d.Str("hint", v.hint); }

// An absent input and an input with an empty hint are different: the second still writes its
// object, because hint is kept even when empty.
void WriteMembers(Encoder& e, const ACPAvailableCommand& v) {
  e.Str("name", v.name).Str("description", v.description).OptRecord("input", v.input);
}
void ReadMembers(Decoder& d, ACPAvailableCommand& v) {
  d.Str("name", v.name).Str("description", v.description).OptRecord("input", v.input);
}

void WriteMembers(Encoder& e, const ACPConfigOptionValue& v) {
  e.Str("value", v.value).Str("name", v.name).OmitEmptyStr("description", v.description);
}
void ReadMembers(Decoder& d, ACPConfigOptionValue& v) {
  d.Str("value", v.value).Str("name", v.name).Str("description", v.description);
}

// Here options is a plain vector and its key disappears when there are no values, unlike the lists
// of modes and models. current_value stays even when empty, so a receiver can tell that nothing is
// chosen.
void WriteMembers(Encoder& e, const ACPConfigOption& v) {
  e.Str("id", v.id)
      .Str("name", v.name)
      .OmitEmptyStr("description", v.description)
      .OmitEmptyStr("category", v.category)
      .Str("type", v.type)
      .Str("current_value", v.current_value)
      .OmitEmptyList("options", v.options);
}
void ReadMembers(Decoder& d, ACPConfigOption& v) {
  d.Str("id", v.id)
      .Str("name", v.name)
      .Str("description", v.description)
      .Str("category", v.category)
      .Str("type", v.type)
      .Str("current_value", v.current_value)
      .List("options", v.options);
}

// Since seq counts from 1, 0 can stand for "not set" and be dropped. An inactive chat "c1" with
// nothing else known still sends chat_id, active as false, and commands and config_options as
// null; the optional records are left out.
void WriteMembers(Encoder& e, const ACPSessionStateSnapshot& v) {
  e.OmitEmptyStr("runner_id", v.runner_id)
      .Str("chat_id", v.chat_id)
      .OmitEmptyStr("workspace_id", v.workspace_id)
      .OmitEmptyInt("seq", v.seq)
      .Bool("active", v.active)
      .OptRecord("process", v.process)
      .OptRecord("agent_info", v.agent_info)
      .OptRecord("steering", v.steering)
      .OptRecord("modes", v.modes)
      .OptRecord("models", v.models)
      .List("commands", v.commands)
      .List("config_options", v.config_options)
      .OptRecord("runtime", v.runtime)
      .OptRecord("chat_picks", v.chat_picks);
}
// commands and config_options are read into optional vectors, so null and an empty list stay apart
// for the caller.
void ReadMembers(Decoder& d, ACPSessionStateSnapshot& v) {
  d.Str("runner_id", v.runner_id)
      .Str("chat_id", v.chat_id)
      .Str("workspace_id", v.workspace_id)
      .Int("seq", v.seq)
      .Bool("active", v.active)
      .OptRecord("process", v.process)
      .OptRecord("agent_info", v.agent_info)
      .OptRecord("steering", v.steering)
      .OptRecord("modes", v.modes)
      .OptRecord("models", v.models)
      .List("commands", v.commands)
      .List("config_options", v.config_options)
      .OptRecord("runtime", v.runtime)
      .OptRecord("chat_picks", v.chat_picks);
}

// phase is written unconditionally, so a failure is recognisable even when it has no error text,
// provider name or recovery.
void WriteMembers(Encoder& e, const ACPSessionRuntimeFailure& v) {
  e.Str("phase", v.phase)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("error", v.error)
      .OptRecord("recovery", v.recovery);
}
void ReadMembers(Decoder& d, ACPSessionRuntimeFailure& v) {
  d.Str("phase", v.phase)
      .Str("provider_name", v.provider_name)
      .Str("error", v.error)
      .OptRecord("recovery", v.recovery);
}

void WriteMembers(Encoder& e, const SetACPSessionModeRequest& v) {
  e.Str("chat_id", v.chat_id).Str("mode_id", v.mode_id);
}
void ReadMembers(Decoder& d, SetACPSessionModeRequest& v) {
  d.Str("chat_id", v.chat_id).Str("mode_id", v.mode_id);
}

void WriteMembers(Encoder& e, const SetACPSessionModelRequest& v) {
  e.Str("chat_id", v.chat_id).Str("model_id", v.model_id);
}
void ReadMembers(Decoder& d, SetACPSessionModelRequest& v) {
  d.Str("chat_id", v.chat_id).Str("model_id", v.model_id);
}

// config_id carries the id of an advertised option. The value is sent even when empty, so choosing
// an empty value still reaches the runner as a choice.
void WriteMembers(Encoder& e, const SetACPSessionConfigOptionRequest& v) {
  e.Str("chat_id", v.chat_id).Str("config_id", v.config_id).Str("value", v.value);
}
void ReadMembers(Decoder& d, SetACPSessionConfigOptionRequest& v) {
  d.Str("chat_id", v.chat_id).Str("config_id", v.config_id).Str("value", v.value);
}

// Presence is what counts here: debug_enabled set to false with no timeout sends only that key,
// and a timeout of 0 is sent as 0. An OmitEmpty call would turn "switch off" into "leave
// unchanged".
void WriteMembers(Encoder& e, const SetACPRuntimeConfigRequest& v) {
  e.OptBool("debug_enabled", v.debug_enabled)
      .OptInt("idle_timeout_seconds", v.idle_timeout_seconds);
}
// A negative timeout is not adjusted at this point; treating it as 0 is left to the code that
// applies the setting.
void ReadMembers(Decoder& d, SetACPRuntimeConfigRequest& v) {
  d.OptBool("debug_enabled", v.debug_enabled)
      .OptInt("idle_timeout_seconds", v.idle_timeout_seconds);
}

void WriteMembers(Encoder& e, const SetACPDebugEnabledRequest& v) { e.Bool("enabled", v.enabled); }
void ReadMembers(Decoder& d, SetACPDebugEnabledRequest& v) { d.Bool("enabled", v.enabled); }

// The provider name is written even when acp_provider is given and takes its place.
void WriteMembers(Encoder& e, const DiscoverACPAuthMethodsRequest& v) {
  e.Str("provider", v.provider).OptRecord("acp_provider", v.acp_provider);
}
void ReadMembers(Decoder& d, DiscoverACPAuthMethodsRequest& v) {
  d.Str("provider", v.provider).OptRecord("acp_provider", v.acp_provider);
}

// Unlike ACPDebugEvent, this record writes its id even when empty and has no chat, workspace or
// session keys, as discovery is not tied to a chat.
void WriteMembers(Encoder& e, const ACPAuthDebugMessage& v) {
  e.Str("id", v.id)
      .Time("timestamp", v.timestamp)
      .Str("direction", v.direction)
      .Str("process_id", v.process_id)
      .Str("data", v.data);
}
void ReadMembers(Decoder& d, ACPAuthDebugMessage& v) {
  d.Str("id", v.id)
      .Time("timestamp", v.timestamp)
      .Str("direction", v.direction)
      .Str("process_id", v.process_id)
      .Str("data", v.data);
}

// A discovery that found no methods and captured no messages replies with the provider key alone.
void WriteMembers(Encoder& e, const DiscoverACPAuthMethodsResponse& v) {
  e.Str("provider", v.provider)
      .OmitEmptyList("auth_methods", v.auth_methods)
      .OmitEmptyList("debug_messages", v.debug_messages);
}
void ReadMembers(Decoder& d, DiscoverACPAuthMethodsResponse& v) {
  d.Str("provider", v.provider)
      .List("auth_methods", v.auth_methods)
      .List("debug_messages", v.debug_messages);
}

// An empty expected_provider is dropped and sets no condition, so a request with just chat_id
// applies to whichever provider the chat's process belongs to.
void WriteMembers(Encoder& e, const StopACPProcessRequest& v) {
  e.Str("chat_id", v.chat_id)
      .OmitEmptyStr("reason", v.reason)
      .OmitEmptyStr("expected_provider", v.expected_provider)
      .OmitEmptyStr("requested_provider", v.requested_provider);
}
void ReadMembers(Decoder& d, StopACPProcessRequest& v) {
  d.Str("chat_id", v.chat_id)
      .Str("reason", v.reason)
      .Str("expected_provider", v.expected_provider)
      .Str("requested_provider", v.requested_provider);
}

// stopped is always present, so a skipped stop still gives a clear answer, for example stopped
// false with skipped_reason "no_process".
void WriteMembers(Encoder& e, const StopACPProcessResponse& v) {
  e.Bool("stopped", v.stopped)
      .OmitEmptyStr("chat_id", v.chat_id)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("process_id", v.process_id)
      .OmitEmptyStr("acp_session_id", v.acp_session_id)
      .OmitEmptyStr("state", v.state)
      .OmitEmptyStr("skipped_reason", v.skipped_reason);
}
// The session key is acp_session_id here but session_id in ACPSessionProcessStatus; the two names
// are not interchangeable.
void ReadMembers(Decoder& d, StopACPProcessResponse& v) {
  d.Bool("stopped", v.stopped)
      .Str("chat_id", v.chat_id)
      .Str("provider_name", v.provider_name)
      .Str("process_id", v.process_id)
      .Str("acp_session_id", v.acp_session_id)
      .Str("state", v.state)
      .Str("skipped_reason", v.skipped_reason);
}

}  // namespace velmora::runnerproto
