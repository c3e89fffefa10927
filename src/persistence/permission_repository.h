// Stored permissions: remembered allow/deny answers to an agent's request to
// use one kind of tool, for one chat or a whole workspace, everywhere or only
// for a path, pattern or command, optionally until an expiry. The record and
// the port its consumers use; storage/permission_repository.h keeps them in
// its SQLite tables.
//
//   Permission p{.id = GeneratePermissionID(), .scope_level = "workspace", ...};
//   VM_ASSIGN_OR_RETURN(std::string kept_id, grants->Create(ctx, p));
//   auto candidates = grants->FindMatching(ctx, ws, "edit", "chat", chat_id);
//
// Thread-safety: implementations are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

using ScopeLevel = std::string;  // "chat" or "workspace"
using ScopeType = std::string;   // "global", "path", "pattern" or "command"
using Decision = std::string;    // "allow" or "deny"

struct Permission {
  std::string id;
  ScopeLevel scope_level;
  std::string workspace_id;
  std::optional<std::string> chat_id;  // absent for workspace level
  std::string tool_kind;
  ScopeType scope_type;
  std::string scope_value;  // empty for global
  Decision decision;
  std::string created_at;                 // RFC 3339
  std::optional<std::string> expires_at;  // RFC 3339; absent = no expiry
  std::optional<std::string> created_by;

  // True when the expiry parses as RFC 3339 and the current time is strictly
  // after it; false without an expiry or with one that does not parse.
  bool IsExpired() const;
};

// A new ULID (26 characters, time-ordered), without prefix.
std::string GeneratePermissionID();

class PermissionRepository {
 public:
  virtual ~PermissionRepository() = default;

  // Stores the grant. When a grant of the same level, workspace, chat (none
  // for workspace level), tool kind, scope type and value exists, that row
  // takes the record's decision, times and author instead and keeps its id.
  // Returns the id of the row that holds the grant. The table checks refuse
  // bad values: "permission.Create(<id>): <cause>".
  virtual base::Result<std::string> Create(const base::Context& ctx, const Permission& p) = 0;
  // ErrNotFound when no row has the id.
  virtual base::Result<Permission> GetByID(const base::Context& ctx, std::string_view id) = 0;
  // The workspace's grants, newest first, of one level when given.
  virtual base::Result<std::vector<Permission>> ListByWorkspace(
      const base::Context& ctx, std::string_view workspace_id, std::optional<ScopeLevel> level) = 0;
  // The chat-level grants of the chat, newest first.
  virtual base::Result<std::vector<Permission>> ListByChat(const base::Context& ctx,
                                                           std::string_view chat_id) = 0;
  // The candidates for one tool kind: the chat's chat-level grants when the
  // level is "chat" and a chat id is given, else the workspace-level grants.
  // Ordered path, then pattern and command, then global; within one rank the
  // newest grant comes first, so the first candidate of a rank decides.
  // Expired and non-matching scopes are not filtered out.
  virtual base::Result<std::vector<Permission>> FindMatching(
      const base::Context& ctx, std::string_view workspace_id, std::string_view tool_kind,
      std::string_view level, std::optional<std::string> chat_id) = 0;
  // Removes the grant; ErrNotFound when no row had the id.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;

  // Bulk removals; each answers the number of rows removed.
  virtual base::Result<int64_t> DeleteByChat(const base::Context& ctx,
                                             std::string_view chat_id) = 0;
  virtual base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                                  std::string_view workspace_id) = 0;
  virtual base::Result<int64_t> DeleteExpired(const base::Context& ctx) = 0;
};

}  // namespace velmora::persistence
