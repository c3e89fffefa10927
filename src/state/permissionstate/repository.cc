#include "state/permissionstate/repository.h"

#include "persistence/errors.h"

namespace velmora::permissionstate {

base::Status mapStorageError(const base::Status& status) {
  if (status) return status;
  if (base::Is(status.error(), persistence::ErrNotFound)) return base::Fail(ErrNotFound);
  return status;
}

namespace {

template <typename T>
base::Result<T> mapped(base::Result<T> r) {
  if (r) return r;
  return base::Fail(mapStorageError(base::Fail(r.error())).error());
}

std::optional<std::string> chatText(const std::optional<chatdomain::ChatID>& id) {
  if (!id) return std::nullopt;
  return id->String();
}

}  // namespace

base::Result<std::string> StorageAdapter::Create(const base::Context& ctx,
                                                 const persistence::Permission& grant) {
  return mapped(repository_->Create(ctx, grant));
}

base::Status StorageAdapter::Delete(const base::Context& ctx, std::string_view id) {
  return mapStorageError(repository_->Delete(ctx, id));
}

base::Result<int64_t> StorageAdapter::DeleteByChat(const base::Context& ctx,
                                                   const chatdomain::ChatID& chat_id) {
  return mapped(repository_->DeleteByChat(ctx, chat_id.String()));
}

base::Result<int64_t> StorageAdapter::DeleteByWorkspace(
    const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id) {
  return mapped(repository_->DeleteByWorkspace(ctx, workspace_id.String()));
}

base::Result<int64_t> StorageAdapter::DeleteExpired(const base::Context& ctx) {
  return mapped(repository_->DeleteExpired(ctx));
}

base::Result<std::vector<persistence::Permission>> StorageAdapter::FindMatching(
    const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id,
    std::string_view tool_kind, std::string_view scope_level,
    const std::optional<chatdomain::ChatID>& chat_id) {
  return mapped(repository_->FindMatching(ctx, workspace_id.String(), tool_kind, scope_level,
                                          chatText(chat_id)));
}

base::Result<persistence::Permission> StorageAdapter::Get(const base::Context& ctx,
                                                          std::string_view id) {
  return mapped(repository_->GetByID(ctx, id));
}

base::Result<std::vector<persistence::Permission>> StorageAdapter::ListByChat(
    const base::Context& ctx, const chatdomain::ChatID& chat_id) {
  return mapped(repository_->ListByChat(ctx, chat_id.String()));
}

base::Result<std::vector<persistence::Permission>> StorageAdapter::ListByWorkspace(
    const base::Context& ctx, const chatdomain::WorkspaceID& workspace_id,
    const std::optional<std::string>& scope_level) {
  return mapped(repository_->ListByWorkspace(ctx, workspace_id.String(), scope_level));
}

std::shared_ptr<Repository> NewStorageAdapter(
    std::shared_ptr<persistence::PermissionRepository> repository) {
  return std::make_shared<StorageAdapter>(std::move(repository));
}

}  // namespace velmora::permissionstate
