/*
 * Maps each operation request and reply to its JSON members and back. Every record has a
 * WriteMembers and a ReadMembers overload, selected by record type, which chain one Encoder or
 * Decoder call per member. The two halves of a pair must agree on key and value kind, so a member
 * added to one has to be added to the other. Nothing here checks values or fills in defaults, and
 * the only state touched is the encoder, the decoder and the record passed in.
 */
#include "runnerproto/operations.h"

namespace velmora::runnerproto {

// Scope, project and command use the plain calls, while the optional settings use the OmitEmpty
// forms to keep a small request small. With command "make test" and timeout_seconds 120, the
// timeout is written, but a max_output_bytes of 0 is left out.
void WriteMembers(Encoder& e, const CommandRunRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("command", v.command)
      .OmitEmptyStr("cwd", v.cwd)
      .OmitEmptyInt("timeout_seconds", v.timeout_seconds)
      .OmitEmptyInt("max_output_bytes", v.max_output_bytes)
      .OmitEmptyStr("purpose", v.purpose)
      .OmitEmptyStr("audit_mode", v.audit_mode)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
// The reader has no OmitEmpty forms: a key the writer skipped has to read back as the member's
// empty value. A timeout_seconds of 0 therefore survives the trip as 0, and choosing the real
// limit is left to whoever runs the command.
void ReadMembers(Decoder& d, CommandRunRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("command", v.command)
      .Str("cwd", v.cwd)
      .Int("timeout_seconds", v.timeout_seconds)
      .Int("max_output_bytes", v.max_output_bytes)
      .Str("purpose", v.purpose)
      .Str("audit_mode", v.audit_mode)
      .Str("permission_mode", v.permission_mode);
}

// Embed takes no key, so the members of operation_result sit beside exit_code in the same object.
// A new member here must not reuse one of their names, such as "ok", "error" or "error_code". An
// exit_code of 0 is a real outcome, hence plain Int and not OmitEmptyInt.
void WriteMembers(Encoder& e, const CommandRunResponse& v) {
  e.Embed(v.operation_result)
      .Int("exit_code", v.exit_code)
      .OmitEmptyStr("stdout", v.stdout_text)
      .OmitEmptyStr("stderr", v.stderr_text)
      .OmitEmptyStr("cwd", v.cwd)
      .OmitEmptyStr("command", v.command);
}
// The keys are "stdout" and "stderr", but the fields carry a _text suffix because the C library
// defines the bare names as macros.
void ReadMembers(Decoder& d, CommandRunResponse& v) {
  d.Embed(v.operation_result)
      .Int("exit_code", v.exit_code)
      .Str("stdout", v.stdout_text)
      .Str("stderr", v.stderr_text)
      .Str("cwd", v.cwd)
      .Str("command", v.command);
}

void WriteMembers(Encoder& e, const SkillListRequest& v) {
  e.Record("scope", v.scope).Record("project", v.project).OptRecord("lease", v.lease);
}
void ReadMembers(Decoder& d, SkillListRequest& v) {
  d.Record("scope", v.scope).Record("project", v.project).OptRecord("lease", v.lease);
}

// Gives the form of each element in the "skills" lists of both the list and the install replies,
// so a change here alters both.
void WriteMembers(Encoder& e, const InstalledSkill& v) {
  e.Str("name", v.name).Str("path", v.path).List("agents", v.agents);
}
void ReadMembers(Decoder& d, InstalledSkill& v) {
  d.Str("name", v.name).Str("path", v.path).List("agents", v.agents);
}

// The skills member is an optional vector, so having no list and having an empty one are different
// values in memory; code that reads it must test it before use.
void WriteMembers(Encoder& e, const SkillListResponse& v) {
  e.Embed(v.operation_result).List("skills", v.skills);
}
void ReadMembers(Decoder& d, SkillListResponse& v) {
  d.Embed(v.operation_result).List("skills", v.skills);
}

void WriteMembers(Encoder& e, const SkillResolveRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("skill_name", v.skill_name);
}
void ReadMembers(Decoder& d, SkillResolveRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("skill_name", v.skill_name);
}

// Name, path and content go through plain Str even when empty, so a refused reply still names
// these keys.
void WriteMembers(Encoder& e, const SkillResolveResponse& v) {
  e.Embed(v.operation_result).Str("name", v.name).Str("path", v.path).Str("content", v.content);
}
void ReadMembers(Decoder& d, SkillResolveResponse& v) {
  d.Embed(v.operation_result).Str("name", v.name).Str("path", v.path).Str("content", v.content);
}

// A false global is left out and so means the same as a missing key; a reader cannot tell the two
// apart.
void WriteMembers(Encoder& e, const SkillInstallRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("source", v.source)
      .OmitEmptyStr("skill_id", v.skill_id)
      .OmitEmptyStr("chat_provider", v.chat_provider)
      .OmitEmptyBool("global", v.global)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, SkillInstallRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("source", v.source)
      .Str("skill_id", v.skill_id)
      .Str("chat_provider", v.chat_provider)
      .Bool("global", v.global)
      .Str("permission_mode", v.permission_mode);
}

// Unlike the command reply, empty stdout and stderr are written here. Only warnings is dropped
// when empty: it is a plain vector, whereas agents and skills are optional ones and use List.
void WriteMembers(Encoder& e, const SkillInstallResponse& v) {
  e.Embed(v.operation_result)
      .Bool("success", v.success)
      .Str("install_ref", v.install_ref)
      .List("agents", v.agents)
      .Str("stdout", v.stdout_text)
      .Str("stderr", v.stderr_text)
      .OmitEmptyList("warnings", v.warnings)
      .List("skills", v.skills);
}
void ReadMembers(Decoder& d, SkillInstallResponse& v) {
  d.Embed(v.operation_result)
      .Bool("success", v.success)
      .Str("install_ref", v.install_ref)
      .List("agents", v.agents)
      .Str("stdout", v.stdout_text)
      .Str("stderr", v.stderr_text)
      .List("warnings", v.warnings)
      .List("skills", v.skills);
}

void WriteMembers(Encoder& e, const AgentDiscoverRequest& v) { e.Record("scope", v.scope); }
void ReadMembers(Decoder& d, AgentDiscoverRequest& v) { d.Record("scope", v.scope); }

// An agent that was not found is still an entry, with detected written as false, so detected
// decides the outcome and not the entry's presence.
void WriteMembers(Encoder& e, const DetectedAgent& v) {
  e.Str("name", v.name)
      .Str("display_name", v.display_name)
      .Str("executable_path", v.executable_path)
      .Str("version", v.version)
      .Bool("detected", v.detected);
}
void ReadMembers(Decoder& d, DetectedAgent& v) {
  d.Str("name", v.name)
      .Str("display_name", v.display_name)
      .Str("executable_path", v.executable_path)
      .Str("version", v.version)
      .Bool("detected", v.detected);
}

void WriteMembers(Encoder& e, const AgentDiscoverResponse& v) {
  e.Embed(v.operation_result).List("agents", v.agents);
}
void ReadMembers(Decoder& d, AgentDiscoverResponse& v) {
  d.Embed(v.operation_result).List("agents", v.agents);
}

void WriteMembers(Encoder& e, const DiagnosticsProcessesRequest& v) { e.Record("scope", v.scope); }
void ReadMembers(Decoder& d, DiagnosticsProcessesRequest& v) { d.Record("scope", v.scope); }

// The tree travels as a flat list, with parent_pid and depth carrying its shape: a root with pid
// 100 has depth 0, and its child has parent_pid 100 and depth 1. Memory is unsigned 64-bit and
// needs Uint on both sides.
void WriteMembers(Encoder& e, const DiagnosticsProcessEntry& v) {
  e.Int("pid", v.pid)
      .Int("parent_pid", v.parent_pid)
      .Str("name", v.name)
      .Str("command", v.command)
      .Int("depth", v.depth)
      .Uint("memory_bytes", v.memory_bytes);
}
void ReadMembers(Decoder& d, DiagnosticsProcessEntry& v) {
  d.Int("pid", v.pid)
      .Int("parent_pid", v.parent_pid)
      .Str("name", v.name)
      .Str("command", v.command)
      .Int("depth", v.depth)
      .Uint("memory_bytes", v.memory_bytes);
}

// The process count and memory total are copied as they stand, not worked out from processes, so
// whoever fills the record must keep them in step. The five members from process_id to state are
// omitted when empty, which keeps them out of groups that are not agents.
void WriteMembers(Encoder& e, const DiagnosticsProcessGroup& v) {
  e.Str("group_id", v.group_id)
      .Str("label", v.label)
      .Str("category", v.category)
      .Int("root_pid", v.root_pid)
      .Str("root_name", v.root_name)
      .Str("root_command", v.root_command)
      .Int("process_count", v.process_count)
      .Uint("total_memory_bytes", v.total_memory_bytes)
      .OmitEmptyStr("process_id", v.process_id)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("chat_id", v.chat_id)
      .OmitEmptyStr("session_id", v.session_id)
      .OmitEmptyStr("state", v.state)
      .List("processes", v.processes);
}
void ReadMembers(Decoder& d, DiagnosticsProcessGroup& v) {
  d.Str("group_id", v.group_id)
      .Str("label", v.label)
      .Str("category", v.category)
      .Int("root_pid", v.root_pid)
      .Str("root_name", v.root_name)
      .Str("root_command", v.root_command)
      .Int("process_count", v.process_count)
      .Uint("total_memory_bytes", v.total_memory_bytes)
      .Str("process_id", v.process_id)
      .Str("provider_name", v.provider_name)
      .Str("chat_id", v.chat_id)
      .Str("session_id", v.session_id)
      .Str("state", v.state)
      .List("processes", v.processes);
}

// The unique figures are members in their own right and are not summed from the groups here.
void WriteMembers(Encoder& e, const DiagnosticsProcessesResponse& v) {
  e.Embed(v.operation_result)
      .Bool("available", v.available)
      .Int("unique_process_count", v.unique_process_count)
      .Uint("unique_memory_bytes", v.unique_memory_bytes)
      .OmitEmptyStr("collection_error", v.collection_error)
      .List("groups", v.groups);
}
void ReadMembers(Decoder& d, DiagnosticsProcessesResponse& v) {
  d.Embed(v.operation_result)
      .Bool("available", v.available)
      .Int("unique_process_count", v.unique_process_count)
      .Uint("unique_memory_bytes", v.unique_memory_bytes)
      .Str("collection_error", v.collection_error)
      .List("groups", v.groups);
}

}  // namespace velmora::runnerproto
