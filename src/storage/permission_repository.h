// Stored permissions: remembered allow/deny answers to an agent's request to
// use one kind of tool, for one chat or a whole workspace, everywhere or only
// for a path, pattern or command, optionally until an expiry.
//
//   auto perms = NewPermissionRepository(svc->db(), svc->rdb());
//   Permission p{.id = GeneratePermissionID(), .scope_level = "workspace", ...};
//   VM_ASSIGN_OR_RETURN(std::string kept_id, perms->Create(ctx, p));
//   auto candidates = perms->FindMatching(ctx, ws, "edit", "chat", chat_id);
//
// Thread-safety: thread-safe and stateless; writes are serialised by the write pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/permission_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

using persistence::Decision;
using persistence::GeneratePermissionID;
using persistence::Permission;
using persistence::ScopeLevel;
using persistence::ScopeType;

class PermissionRepository final : public persistence::PermissionRepository {
 public:
  PermissionRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Stores the grant. When a grant of the same level, workspace, chat (none
  // for workspace level), tool kind, scope type and value exists, that row
  // takes the record's decision, times and author instead and keeps its id.
  // Returns the id of the row that holds the grant. The table checks refuse
  // bad values: "permission.Create(<id>): <cause>".
  base::Result<std::string> Create(const base::Context& ctx, const Permission& p) override;
  // ErrNotFound when no row has the id.
  base::Result<Permission> GetByID(const base::Context& ctx, std::string_view id) override;
  // The workspace's grants, newest first, of one level when given.
  base::Result<std::vector<Permission>> ListByWorkspace(const base::Context& ctx,
                                                        std::string_view workspace_id,
                                                        std::optional<ScopeLevel> level) override;
  // The chat-level grants of the chat, newest first.
  base::Result<std::vector<Permission>> ListByChat(const base::Context& ctx,
                                                   std::string_view chat_id) override;
  // The candidates for one tool kind: the chat's chat-level grants when the
  // level is "chat" and a chat id is given, else the workspace-level grants.
  // Ordered path, then pattern and command, then global; within one rank the
  // newest grant comes first, so the first candidate of a rank decides.
  // Expired and non-matching scopes are not filtered out.
  base::Result<std::vector<Permission>> FindMatching(const base::Context& ctx,
                                                     std::string_view workspace_id,
                                                     std::string_view tool_kind,
                                                     std::string_view level,
                                                     std::optional<std::string> chat_id) override;
  // Removes the grant; ErrNotFound when no row had the id.
  base::Status Delete(const base::Context& ctx, std::string_view id) override;

  // Bulk removals; each answers the number of rows removed.
  base::Result<int64_t> DeleteByChat(const base::Context& ctx, std::string_view chat_id) override;
  base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                          std::string_view workspace_id) override;
  base::Result<int64_t> DeleteExpired(const base::Context& ctx) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<PermissionRepository> NewPermissionRepository(std::shared_ptr<ConnectionPool> db,
                                                              std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
