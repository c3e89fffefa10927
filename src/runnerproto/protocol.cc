#include "runnerproto/protocol.h"

#include <fmt/format.h>

#include <array>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::runnerproto {

void WriteMembers(Encoder& e, const ProtocolVersion& v) {
  e.Int("major", v.major).Int("minor", v.minor);
}
void ReadMembers(Decoder& d, ProtocolVersion& v) { d.Int("major", v.major).Int("minor", v.minor); }

// ---- Capabilities -------------------------------------------------------------

void WriteMembers(Encoder& e, const RunnerCapabilityReport& v) {
  e.OmitEmptyList("project", v.project)
      .OmitEmptyList("fs", v.fs)
      .OmitEmptyList("git", v.git)
      .OmitEmptyList("terminal", v.terminal)
      .OmitEmptyList("command", v.command)
      .OmitEmptyList("skill", v.skill)
      .OmitEmptyList("agent", v.agent)
      .OmitEmptyList("diagnostics", v.diagnostics);
}
void ReadMembers(Decoder& d, RunnerCapabilityReport& v) {
  d.List("project", v.project)
      .List("fs", v.fs)
      .List("git", v.git)
      .List("terminal", v.terminal)
      .List("command", v.command)
      .List("skill", v.skill)
      .List("agent", v.agent)
      .List("diagnostics", v.diagnostics);
}

namespace {

// The family of the report and the words that earn one catalogue name.
struct CapabilityRule {
  std::string_view capability;
  std::vector<std::string> RunnerCapabilityReport::*family;
  std::array<std::string_view, 5> words;  // unused places stay empty
};

// In catalogue order, so walking the rules yields the catalogue's order.
// "tool.engine_execute" has no rule: no report earns it.
const CapabilityRule kCapabilityRules[] = {
    {kCapabilityProjectProbe, &RunnerCapabilityReport::project, {"probe"}},
    {kCapabilityProjectDiscover, &RunnerCapabilityReport::project, {"discover"}},
    {kCapabilityProjectMaterialize, &RunnerCapabilityReport::project, {"materialize"}},
    {kCapabilityFSRead,
     &RunnerCapabilityReport::fs,
     {"read", "list", "stat", "raw_read", "tasks_read"}},
    {kCapabilityFSSearch, &RunnerCapabilityReport::fs, {"search"}},
    {kCapabilityFSWrite, &RunnerCapabilityReport::fs, {"write", "tasks_write"}},
    {kCapabilityGitRead, &RunnerCapabilityReport::git, {"status", "history", "diff", "summaries"}},
    {kCapabilityGitWrite, &RunnerCapabilityReport::git, {"stage", "commit"}},
    {kCapabilityGitWorktree, &RunnerCapabilityReport::git, {"worktree"}},
    {kCapabilityTerminalOpen, &RunnerCapabilityReport::terminal, {"open"}},
    {kCapabilityTerminalInput,
     &RunnerCapabilityReport::terminal,
     {"input", "resize", "close", "buffer_replay"}},
    {kCapabilityCommandRun, &RunnerCapabilityReport::command, {"run"}},
    {kCapabilityAgentDiscover, &RunnerCapabilityReport::agent, {"discover"}},
    {kCapabilityDiagnosticsRead,
     &RunnerCapabilityReport::diagnostics,
     {"session_state", "debug", "project", "processes"}},
    {kCapabilitySkillRead, &RunnerCapabilityReport::skill, {"list", "resolve"}},
    {kCapabilitySkillWrite, &RunnerCapabilityReport::skill, {"install"}},
};

bool familyHasWord(const std::vector<std::string>& entries,
                   const std::array<std::string_view, 5>& words) {
  for (const std::string& entry : entries) {
    std::string word = base::ToLowerASCII(base::TrimSpace(entry));
    for (std::string_view w : words) {
      if (!w.empty() && word == w) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> AcceptedCapabilitiesFromReport(const RunnerCapabilityReport& report) {
  std::vector<std::string> accepted;
  for (const CapabilityRule& rule : kCapabilityRules) {
    if (familyHasWord(report.*rule.family, rule.words)) {
      accepted.emplace_back(rule.capability);
    }
  }
  return accepted;
}

// ---- Hello --------------------------------------------------------------------

void WriteMembers(Encoder& e, const RunnerRuntimeConfig& v) {
  e.Bool("debug_enabled", v.debug_enabled).Int("idle_timeout_seconds", v.idle_timeout_seconds);
}
void ReadMembers(Decoder& d, RunnerRuntimeConfig& v) {
  d.Bool("debug_enabled", v.debug_enabled).Int("idle_timeout_seconds", v.idle_timeout_seconds);
}

void WriteMembers(Encoder& e, const RunnerHelloRequest& v) {
  e.Str("runner_id", v.runner_id)
      .Record("protocol_version", v.protocol_version)
      .OmitEmptyStr("runner_version", v.runner_version)
      .OmitEmptyStr("environment_id", v.environment_id)
      .OmitEmptyStr("sandbox_id", v.sandbox_id)
      .OmitEmptyStr("connection_kind", v.connection_kind)
      .Record("capabilities", v.capabilities);
}
void ReadMembers(Decoder& d, RunnerHelloRequest& v) {
  d.Str("runner_id", v.runner_id)
      .Record("protocol_version", v.protocol_version)
      .Str("runner_version", v.runner_version)
      .Str("environment_id", v.environment_id)
      .Str("sandbox_id", v.sandbox_id)
      .Str("connection_kind", v.connection_kind)
      .Record("capabilities", v.capabilities);
}

void WriteMembers(Encoder& e, const RunnerHelloResponse& v) {
  e.Record("protocol", v.protocol)
      .OmitEmptyInt("heartbeat_interval_seconds", v.heartbeat_interval_seconds)
      .OptRecord("runtime_config", v.runtime_config)
      .OmitEmptyList("accepted_capabilities", v.accepted_capabilities)
      .OmitEmptyBool("turn_updates", v.turn_updates);
}
void ReadMembers(Decoder& d, RunnerHelloResponse& v) {
  d.Record("protocol", v.protocol)
      .Int("heartbeat_interval_seconds", v.heartbeat_interval_seconds)
      .OptRecord("runtime_config", v.runtime_config)
      .List("accepted_capabilities", v.accepted_capabilities)
      .Bool("turn_updates", v.turn_updates);
}

RunnerHelloResponse HelloResponseFor(const RunnerCapabilityReport& report) {
  return RunnerHelloResponse{
      .protocol = kProtocolVersion,
      .heartbeat_interval_seconds = kHeartbeatIntervalSeconds,
      .runtime_config = std::nullopt,
      .accepted_capabilities = AcceptedCapabilitiesFromReport(report),
      .turn_updates = true,
  };
}

void WriteMembers(Encoder& e, const RunnerHeartbeat& v) {
  e.Str("runner_id", v.runner_id)
      .OmitEmptyStr("environment_id", v.environment_id)
      .Record("protocol", v.protocol)
      .Int("sequence", v.sequence)
      .Time("sent_at", v.sent_at)
      .OmitEmptyStr("health", v.health)
      .OmitEmptyStr("capability_checksum", v.capability_checksum);
}
void ReadMembers(Decoder& d, RunnerHeartbeat& v) {
  d.Str("runner_id", v.runner_id)
      .Str("environment_id", v.environment_id)
      .Record("protocol", v.protocol)
      .Int("sequence", v.sequence)
      .Time("sent_at", v.sent_at)
      .Str("health", v.health)
      .Str("capability_checksum", v.capability_checksum);
}

void WriteMembers(Encoder& e, const RunnerShutdown& v) {
  e.Str("runner_id", v.runner_id)
      .OmitEmptyStr("environment_id", v.environment_id)
      .OmitEmptyStr("reason", v.reason)
      .OmitEmptyStr("message", v.message)
      .Time("sent_at", v.sent_at);
}
void ReadMembers(Decoder& d, RunnerShutdown& v) {
  d.Str("runner_id", v.runner_id)
      .Str("environment_id", v.environment_id)
      .Str("reason", v.reason)
      .Str("message", v.message)
      .Time("sent_at", v.sent_at);
}

// ---- JSON-RPC errors ----------------------------------------------------------

std::string HelloRequiredMessage(std::string_view method) {
  return fmt::format("runner endpoint: runner/hello required before {}", method);
}
std::string EndpointUnknownMethodMessage(std::string_view method) {
  return fmt::format("runner endpoint: unknown request method {}", base::Quote(method));
}
std::string ClientUnknownMethodMessage(std::string_view method) {
  return fmt::format("runner client: unknown request method {}", base::Quote(method));
}
std::string UnsupportedProtocolMessage(const ProtocolVersion& v) {
  return fmt::format("runner dial: runner/hello negotiated unsupported protocol {}.{}", v.major,
                     v.minor);
}

void WriteMembers(Encoder& e, const ExecutionScope& v) {
  e.OmitEmptyStr("account_id", v.account_id)
      .OmitEmptyStr("workspace_id", v.workspace_id)
      .OmitEmptyStr("workspace_project_id", v.workspace_project_id)
      .OmitEmptyStr("environment_id", v.environment_id)
      .OmitEmptyStr("runner_id", v.runner_id)
      .OmitEmptyStr("root_chat_id", v.root_chat_id)
      .OmitEmptyStr("chat_id", v.chat_id)
      .OmitEmptyStr("session_id", v.session_id)
      .OmitEmptyStr("turn_id", v.turn_id)
      .OmitEmptyStr("provider_type", v.provider_type)
      .OmitEmptyStr("provider_name", v.provider_name)
      .OmitEmptyStr("acp_session_id", v.acp_session_id);
}
void ReadMembers(Decoder& d, ExecutionScope& v) {
  d.Str("account_id", v.account_id)
      .Str("workspace_id", v.workspace_id)
      .Str("workspace_project_id", v.workspace_project_id)
      .Str("environment_id", v.environment_id)
      .Str("runner_id", v.runner_id)
      .Str("root_chat_id", v.root_chat_id)
      .Str("chat_id", v.chat_id)
      .Str("session_id", v.session_id)
      .Str("turn_id", v.turn_id)
      .Str("provider_type", v.provider_type)
      .Str("provider_name", v.provider_name)
      .Str("acp_session_id", v.acp_session_id);
}

void WriteMembers(Encoder& e, const OperationResult& v) {
  e.Bool("ok", v.ok)
      .OmitEmptyStr("error", v.error)
      .OmitEmptyStr("error_code", v.error_code)
      .OmitEmptyBool("unsupported", v.unsupported)
      .OmitEmptyInt("duration_ms", v.duration_ms)
      .OmitEmptyStr("audit_id", v.audit_id);
}
void ReadMembers(Decoder& d, OperationResult& v) {
  d.Bool("ok", v.ok)
      .Str("error", v.error)
      .Str("error_code", v.error_code)
      .Bool("unsupported", v.unsupported)
      .Int("duration_ms", v.duration_ms)
      .Str("audit_id", v.audit_id);
}

void WriteMembers(Encoder& e, const FileAccessGrant& v) {
  e.Str("path", v.path).Str("operation", v.operation);
}
void ReadMembers(Decoder& d, FileAccessGrant& v) {
  d.Str("path", v.path).Str("operation", v.operation);
}

void WriteMembers(Encoder& e, const CapabilityLease& v) {
  e.Str("lease_id", v.lease_id)
      .List("capabilities", v.capabilities)
      .OptRecord("scope", v.scope)
      .Time("issued_at", v.issued_at)
      .Time("expires_at", v.expires_at)
      .OmitEmptyStr("reason", v.reason)
      .OmitEmptyStr("policy_version", v.policy_version)
      .OptRecord("file_access", v.file_access);
}
void ReadMembers(Decoder& d, CapabilityLease& v) {
  d.Str("lease_id", v.lease_id)
      .List("capabilities", v.capabilities)
      .OptRecord("scope", v.scope)
      .Time("issued_at", v.issued_at)
      .Time("expires_at", v.expires_at)
      .Str("reason", v.reason)
      .Str("policy_version", v.policy_version)
      .OptRecord("file_access", v.file_access);
}

void WriteMembers(Encoder& e, const WireAuthMethod& v) {
  e.OmitEmptyStr("id", v.id)
      .Str("type", v.type)
      .OmitEmptyList("args", v.args)
      .OmitEmptyMap("env", v.env)
      .OmitEmptyStr("name", v.name)
      .OmitEmptyStr("url", v.url)
      .OmitEmptyStr("description", v.description);
}
void ReadMembers(Decoder& d, WireAuthMethod& v) {
  d.Str("id", v.id)
      .Str("type", v.type)
      .List("args", v.args)
      .Map("env", v.env)
      .Str("name", v.name)
      .Str("url", v.url)
      .Str("description", v.description);
}

// ---- Structured turn errors ---------------------------------------------------

void WriteMembers(Encoder& e, const WireNormalizedError& v) {
  e.OmitEmptyStr("name", v.name)
      .OmitEmptyInt("code", v.code)
      .OmitEmptyStr("message", v.message)
      .OmitEmptyStr("data", v.data)
      .OmitEmptyStr("stage", v.stage)
      .OmitEmptyStr("issue_kind", v.issue_kind)
      .OmitEmptyStr("display_summary", v.display_summary);
}
void ReadMembers(Decoder& d, WireNormalizedError& v) {
  d.Str("name", v.name)
      .Int("code", v.code)
      .Str("message", v.message)
      .Str("data", v.data)
      .Str("stage", v.stage)
      .Str("issue_kind", v.issue_kind)
      .Str("display_summary", v.display_summary);
}

void WriteMembers(Encoder& e, const WireRecovery& v) {
  e.Str("kind", v.kind).Bool("user_actionable", v.user_actionable);
}
void ReadMembers(Decoder& d, WireRecovery& v) {
  d.Str("kind", v.kind).Bool("user_actionable", v.user_actionable);
}

void WriteMembers(Encoder& e, const WireError& v) {
  e.Str("message", v.message)
      .OptRecord("normalized", v.normalized)
      .OptRecord("recovery", v.recovery)
      .OmitEmptyList("auth_methods", v.auth_methods)
      .OmitEmptyStr("provider_name", v.provider_name);
}
void ReadMembers(Decoder& d, WireError& v) {
  d.Str("message", v.message)
      .OptRecord("normalized", v.normalized)
      .OptRecord("recovery", v.recovery)
      .List("auth_methods", v.auth_methods)
      .Str("provider_name", v.provider_name);
}

}  // namespace velmora::runnerproto
