// The permission state port: the stored tool-permission grants as the grant
// checker, the grant manager and the permission routes reach them, with
// workspace and chat ids typed.
//
//   auto state = NewStorageAdapter(repo);  // repo: shared persistence::PermissionRepository
//   auto kept = state->Create(ctx, grant);  // the id of the row that holds it
//   auto g = state->Get(ctx, *kept);       // ErrNotFound when the row is gone
//
// Thread-safety: the adapter is stateless and as safe as its repository
// (thread-safe for the SQLite one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/chatdomain/ids.h"
#include "persistence/permission_repository.h"

namespace velmora::permissionstate {

// What Get and Delete answer for a grant that does not exist.
inline const base::Error ErrNotFound = base::Error::New("permission state: not found");

class Repository {
 public:
  virtual ~Repository() = default;
  // Stores the grant; the answer is the id of the row that now holds it
  // (an existing row of the same key keeps its own id).
  virtual base::Result<std::string> Create(const base::Context& ctx,
                                           const persistence::Permission& grant) = 0;
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<int64_t> DeleteByChat(const base::Context& ctx,
                                             const chatdomain::ChatID& chat_id) = 0;
  virtual base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                                  const chatdomain::WorkspaceID& workspace_id) = 0;
  virtual base::Result<int64_t> DeleteExpired(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<persistence::Permission>> FindMatching(
      const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id,
      std::string_view tool_kind, std::string_view scope_level,
      const std::optional<chatdomain::ChatID>& chat_id) = 0;
  virtual base::Result<persistence::Permission> Get(const base::Context& ctx,
                                                    std::string_view id) = 0;
  virtual base::Result<std::vector<persistence::Permission>> ListByChat(
      const base::Context& ctx, const chatdomain::ChatID& chat_id) = 0;
  virtual base::Result<std::vector<persistence::Permission>> ListByWorkspace(
      const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id,
      const std::optional<std::string>& scope_level) = 0;
};

// The storage layer's not-found as ErrNotFound; every other error unchanged.
base::Status mapStorageError(const base::Status& status);

// Repository over the storage repository, which it shares.
class StorageAdapter final : public Repository {
 public:
  explicit StorageAdapter(std::shared_ptr<persistence::PermissionRepository> repository)
      : repository_(std::move(repository)) {}

  base::Result<std::string> Create(const base::Context& ctx,
                                   const persistence::Permission& grant) override;
  base::Status Delete(const base::Context& ctx, std::string_view id) override;
  base::Result<int64_t> DeleteByChat(const base::Context& ctx,
                                     const chatdomain::ChatID& chat_id) override;
  base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                          const chatdomain::WorkspaceID& workspace_id) override;
  base::Result<int64_t> DeleteExpired(const base::Context& ctx) override;
  base::Result<std::vector<persistence::Permission>> FindMatching(
      const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id,
      std::string_view tool_kind, std::string_view scope_level,
      const std::optional<chatdomain::ChatID>& chat_id) override;
  base::Result<persistence::Permission> Get(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<persistence::Permission>> ListByChat(
      const base::Context& ctx, const chatdomain::ChatID& chat_id) override;
  base::Result<std::vector<persistence::Permission>> ListByWorkspace(
      const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id,
      const std::optional<std::string>& scope_level) override;

 private:
  std::shared_ptr<persistence::PermissionRepository> repository_;
};

std::shared_ptr<Repository> NewStorageAdapter(
    std::shared_ptr<persistence::PermissionRepository> repository);

}  // namespace velmora::permissionstate
