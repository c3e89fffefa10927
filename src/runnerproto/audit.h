// The record of the runner's "audit/event" notification: one guarded
// operation the runner carried out or refused (a file write, a staging, a
// worktree, a command, a terminal, a skill installation, a permission
// decision). The server checks it against the turn or workspace it names and
// writes it to its audit log.
//
//   AuditEvent event{.scope = {.workspace_id = "ws"}, .chat_id = "c1",
//                    .op = std::string(kAuditOpCommandExec), .command = "make test",
//                    .status = std::string(kAuditStatusSuccess), .duration_ms = 1200};
//   // {"scope":{"workspace_id":"ws"},"turn_id":"","chat_id":"c1","op":"command_exec",
//   //  "command":"make test","status":"success","duration_ms":1200}
//
// The record follows the JSON conventions of wire.h; it is a plain value,
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runnerproto/protocol.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// The kind of an audited operation. These are the kinds the server knows;
// any other is stored as it comes.
using AuditOpKind = std::string;
inline constexpr std::string_view kAuditOpFileMove = "file_move";
inline constexpr std::string_view kAuditOpFileRead = "file_read";
inline constexpr std::string_view kAuditOpGitStage = "git_stage";
inline constexpr std::string_view kAuditOpFileWrite = "file_write";
inline constexpr std::string_view kAuditOpFileDelete = "file_delete";
inline constexpr std::string_view kAuditOpCommandExec = "command_exec";
inline constexpr std::string_view kAuditOpSkillInstall = "skill_install";
inline constexpr std::string_view kAuditOpTerminalOpen = "terminal_open";
inline constexpr std::string_view kAuditOpTerminalClose = "terminal_close";
inline constexpr std::string_view kAuditOpPermissionDecision = "permission_decision";
inline constexpr std::string_view kAuditOpProjectMaterialize = "project_materialize";
inline constexpr std::string_view kAuditOpGitWorktreeCreate = "git_worktree_create";
inline constexpr std::string_view kAuditOpGitWorktreeRemove = "git_worktree_remove";

// How an audited operation ended.
using AuditEventStatus = std::string;
inline constexpr std::string_view kAuditStatusSuccess = "success";
inline constexpr std::string_view kAuditStatusDenied = "denied";
inline constexpr std::string_view kAuditStatusCancelled = "cancelled";
inline constexpr std::string_view kAuditStatusError = "error";

// Params of "audit/event". `turn_id` is empty for an operation outside a
// turn; the server then scopes the event by the scope's workspace. The
// server replaces the scope's `runner_id` with the connection's.
struct AuditEvent {
  std::string audit_id;  // becomes the audit row's id
  ExecutionScope scope;
  std::string turn_id;
  std::string chat_id;
  AuditOpKind op;
  std::string path;
  std::string command;
  AuditEventStatus status;
  int64_t duration_ms = 0;
  std::optional<std::string> error_message;  // written when present, also ""
  bool granted = false;                      // a permission decision's answer
  std::string tool_kind;
  std::string scope_type;
  std::string scope_value;
  StringMap details;
  bool operator==(const AuditEvent&) const = default;
};
void WriteMembers(Encoder& e, const AuditEvent& v);
void ReadMembers(Decoder& d, AuditEvent& v);

}  // namespace velmora::runnerproto
