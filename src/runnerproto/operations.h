// The records with which the server runs one shell command on a runner,
// lists, resolves and installs skills, finds agent programs, and reads the
// process trees of the runner's machine. Every reply embeds
// `OperationResult`; refusals are `ok` false with `error` and `error_code`.
//
//   CommandRunRequest req{.command = "make test", .timeout_seconds = 120};
//   req.project.workdir_hint = "/src/app";
//   auto reply = FromJSON<CommandRunResponse>(result);
//
// Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// Params of "command/run": one command line run by "/bin/sh -c" in the
// project. `timeout_seconds` 0 or less means 60 and is capped at 600;
// `max_output_bytes` 0 or less means 1 MiB per stream.
struct CommandRunRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string command;
  std::string cwd;
  int64_t timeout_seconds = 0;
  int64_t max_output_bytes = 0;
  std::string purpose;
  std::string audit_mode;  // "engine": the server keeps the audit record itself
  std::string permission_mode;
  bool operator==(const CommandRunRequest&) const = default;
};
void WriteMembers(Encoder& e, const CommandRunRequest& v);
void ReadMembers(Decoder& d, CommandRunRequest& v);

// Reply of "command/run"; `exit_code` is always written.
struct CommandRunResponse {
  OperationResult operation_result;
  int64_t exit_code = 0;
  std::string stdout_text;  // "stdout" on the wire
  std::string stderr_text;  // "stderr" on the wire
  std::string cwd;
  std::string command;
  bool operator==(const CommandRunResponse&) const = default;
};
void WriteMembers(Encoder& e, const CommandRunResponse& v);
void ReadMembers(Decoder& d, CommandRunResponse& v);

// Params of "skill/list".
struct SkillListRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  bool operator==(const SkillListRequest&) const = default;
};
void WriteMembers(Encoder& e, const SkillListRequest& v);
void ReadMembers(Decoder& d, SkillListRequest& v);

// One installed skill.
struct InstalledSkill {
  std::string name;
  std::string path;
  std::optional<std::vector<std::string>> agents;
  bool operator==(const InstalledSkill&) const = default;
};
void WriteMembers(Encoder& e, const InstalledSkill& v);
void ReadMembers(Decoder& d, InstalledSkill& v);

// Reply of "skill/list".
struct SkillListResponse {
  OperationResult operation_result;
  std::optional<std::vector<InstalledSkill>> skills;
  bool operator==(const SkillListResponse&) const = default;
};
void WriteMembers(Encoder& e, const SkillListResponse& v);
void ReadMembers(Decoder& d, SkillListResponse& v);

// Params of "skill/resolve": one skill's text by name.
struct SkillResolveRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string skill_name;
  bool operator==(const SkillResolveRequest&) const = default;
};
void WriteMembers(Encoder& e, const SkillResolveRequest& v);
void ReadMembers(Decoder& d, SkillResolveRequest& v);

// Reply of "skill/resolve".
struct SkillResolveResponse {
  OperationResult operation_result;
  std::string name;
  std::string path;
  std::string content;
  bool operator==(const SkillResolveResponse&) const = default;
};
void WriteMembers(Encoder& e, const SkillResolveResponse& v);
void ReadMembers(Decoder& d, SkillResolveResponse& v);

// Params of "skill/install": install from the public skills registry.
struct SkillInstallRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string source;
  std::string skill_id;
  std::string chat_provider;
  bool global = false;
  std::string permission_mode;  // carried; the runner does not act on it here
  bool operator==(const SkillInstallRequest&) const = default;
};
void WriteMembers(Encoder& e, const SkillInstallRequest& v);
void ReadMembers(Decoder& d, SkillInstallRequest& v);

// Reply of "skill/install".
struct SkillInstallResponse {
  OperationResult operation_result;
  bool success = false;
  std::string install_ref;
  std::optional<std::vector<std::string>> agents;
  std::string stdout_text;  // "stdout" on the wire
  std::string stderr_text;  // "stderr" on the wire
  std::vector<std::string> warnings;
  std::optional<std::vector<InstalledSkill>> skills;
  bool operator==(const SkillInstallResponse&) const = default;
};
void WriteMembers(Encoder& e, const SkillInstallResponse& v);
void ReadMembers(Decoder& d, SkillInstallResponse& v);

// Params of "agent/discover".
struct AgentDiscoverRequest {
  ExecutionScope scope;
  bool operator==(const AgentDiscoverRequest&) const = default;
};
void WriteMembers(Encoder& e, const AgentDiscoverRequest& v);
void ReadMembers(Decoder& d, AgentDiscoverRequest& v);

// One agent program looked for, found or not.
struct DetectedAgent {
  std::string name;
  std::string display_name;
  std::string executable_path;
  std::string version;
  bool detected = false;
  bool operator==(const DetectedAgent&) const = default;
};
void WriteMembers(Encoder& e, const DetectedAgent& v);
void ReadMembers(Decoder& d, DetectedAgent& v);

// Reply of "agent/discover".
struct AgentDiscoverResponse {
  OperationResult operation_result;
  std::optional<std::vector<DetectedAgent>> agents;
  bool operator==(const AgentDiscoverResponse&) const = default;
};
void WriteMembers(Encoder& e, const AgentDiscoverResponse& v);
void ReadMembers(Decoder& d, AgentDiscoverResponse& v);

// Params of "diagnostics/processes".
struct DiagnosticsProcessesRequest {
  ExecutionScope scope;
  bool operator==(const DiagnosticsProcessesRequest&) const = default;
};
void WriteMembers(Encoder& e, const DiagnosticsProcessesRequest& v);
void ReadMembers(Decoder& d, DiagnosticsProcessesRequest& v);

// One process of a tree; `depth` 0 is the tree's root.
struct DiagnosticsProcessEntry {
  int64_t pid = 0;
  int64_t parent_pid = 0;
  std::string name;
  std::string command;
  int64_t depth = 0;
  uint64_t memory_bytes = 0;
  bool operator==(const DiagnosticsProcessEntry&) const = default;
};
void WriteMembers(Encoder& e, const DiagnosticsProcessEntry& v);
void ReadMembers(Decoder& d, DiagnosticsProcessEntry& v);

// One process tree: the server, a runner, an agent process or the desktop
// application. The agent members are set for agent groups only.
struct DiagnosticsProcessGroup {
  std::string group_id;
  std::string label;
  std::string category;  // "server", "runner", "acp" or "application"
  int64_t root_pid = 0;
  std::string root_name;
  std::string root_command;
  int64_t process_count = 0;
  uint64_t total_memory_bytes = 0;
  std::string process_id;
  std::string provider_name;
  std::string chat_id;
  std::string session_id;
  std::string state;
  std::optional<std::vector<DiagnosticsProcessEntry>> processes;
  bool operator==(const DiagnosticsProcessGroup&) const = default;
};
void WriteMembers(Encoder& e, const DiagnosticsProcessGroup& v);
void ReadMembers(Decoder& d, DiagnosticsProcessGroup& v);

// Reply of "diagnostics/processes".
struct DiagnosticsProcessesResponse {
  OperationResult operation_result;
  bool available = false;
  int64_t unique_process_count = 0;
  uint64_t unique_memory_bytes = 0;
  std::string collection_error;
  std::optional<std::vector<DiagnosticsProcessGroup>> groups;
  bool operator==(const DiagnosticsProcessesResponse&) const = default;
};
void WriteMembers(Encoder& e, const DiagnosticsProcessesResponse& v);
void ReadMembers(Decoder& d, DiagnosticsProcessesResponse& v);

}  // namespace velmora::runnerproto
