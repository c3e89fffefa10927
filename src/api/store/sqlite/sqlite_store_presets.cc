// Presets of the SQLite store: per-workspace named provider/model/agent
// combinations, names unique within a workspace, icon and emoji kept as a
// normalised pair.
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "storage/errors.h"
#include "storage/preset_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {
namespace {

using api::CreatePresetRequest;
using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::Preset;
using api::UpdatePresetRequest;

// The methods below that return a preset build it here, so stored time text is parsed in one place
// and callers never see the storage row.
Preset storagePresetToAPI(const storage::Preset& row) {
  return Preset{
      .id = row.id,
      .workspace_id = row.workspace_id,
      .name = row.name,
      .emoji = row.emoji,
      .icon_name = row.icon_name,
      .provider = row.provider,
      .model = row.model,
      .acp_mode = row.acp_mode,
      .acp_model = row.acp_model,
      .sort_order = row.sort_order,
      .is_builtin = row.is_builtin,
      .created_at = api::ParseStoredTime(row.created_at),
      .updated_at = api::ParseStoredTime(row.updated_at),
  };
}

// A taken name is the caller's conflict (409), not a database fault.
base::Error writeError(const base::Error& err) {
  return base::Is(err, storage::ErrDuplicateKey) ? ErrConstraintViolation : err;
}

}  // namespace

// Only a missing row reads as an unknown workspace (404); a database failure
// keeps its own error so it is not mistaken for one.
base::Status SQLiteStore::requirePresetWorkspace(const base::Context& ctx,
                                                 const std::string& workspace_id) {
  auto ws = workspaces_->GetByID(ctx, workspace_id);
  if (ws) return base::Ok();
  if (!base::Is(ws.error(), storage::ErrNotFound)) return base::Fail(ws.error());
  // The id goes into the message, so an unknown ws_x reads "workspace ws_x: not found".
  return base::Fail(base::Wrap(ErrNotFound, "workspace {}", workspace_id));
}

base::Result<Preset> SQLiteStore::CreatePreset(const base::Context& ctx,
                                               const std::string& workspace_id,
                                               const CreatePresetRequest& request) {
  // Runs before anything is built or written, so a bad workspace id is reported by name and no
  // insert is attempted.
  VM_RETURN_IF_ERROR(requirePresetWorkspace(ctx, workspace_id));
  // One clock reading serves both timestamps, so a new preset has equal created_at and updated_at.
  std::string now = api::NowUTCString();
  // The pair comes back icon first, then emoji. Icon " Brain " with an empty emoji becomes "brain"
  // plus the brain emoji, and only these normalised values reach the row.
  auto [icon, emoji] = api::normalizePresetIdentity(request.icon_name, request.emoji);
  storage::Preset row{
      .id = "preset_" + api::NewID(),
      .workspace_id = workspace_id,
      .name = request.name,
      .emoji = emoji,
      .icon_name = icon,
      .provider = request.provider,
      .model = request.model,
      .acp_mode = request.acp_mode,
      .acp_model = request.acp_model,
      .sort_order = 0,
      .is_builtin = false,
      .created_at = now,
      .updated_at = now,
  };
  // The name is not looked up beforehand. The repository's duplicate-key error is the only sign of
  // a taken name, which leaves no gap between a check and the insert.
  if (auto created = presets_->Create(ctx, row); !created) {
    return base::Fail(writeError(created.error()));
  }
  return storagePresetToAPI(row);
}

base::Result<Preset> SQLiteStore::GetPreset(const base::Context& ctx,
                                            const std::string& preset_id) {
  auto row = presets_->GetByID(ctx, preset_id);
  if (!row) {
    // Only the storage not-found error is translated to the API one; other failures keep their
    // identity.
    return base::Fail(base::Is(row.error(), storage::ErrNotFound) ? ErrNotFound : row.error());
  }
  return storagePresetToAPI(*row);
}

base::Result<std::vector<Preset>> SQLiteStore::ListPresets(const base::Context& ctx,
                                                           const std::string& workspace_id) {
  // Without this check an unknown workspace could not be told apart from one that has no presets.
  VM_RETURN_IF_ERROR(requirePresetWorkspace(ctx, workspace_id));
  VM_ASSIGN_OR_RETURN(auto rows, presets_->ListByWorkspace(ctx, workspace_id));
  std::vector<Preset> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(storagePresetToAPI(row));
  return out;
}

// Loads the whole row, lays the set fields over it, normalises and writes it all back. Id,
// workspace, is_builtin and created_at cannot be changed through the request.
base::Result<Preset> SQLiteStore::UpdatePreset(const base::Context& ctx,
                                               const std::string& preset_id,
                                               const UpdatePresetRequest& request) {
  auto loaded = presets_->GetByID(ctx, preset_id);
  if (!loaded) {
    return base::Fail(base::Is(loaded.error(), storage::ErrNotFound) ? ErrNotFound
                                                                     : loaded.error());
  }
  storage::Preset row = std::move(*loaded);
  // The test is whether a field is set, not whether it has text: an unset model keeps the stored
  // one, while a model set to "" replaces it.
  if (request.name) row.name = *request.name;
  if (request.emoji) row.emoji = *request.emoji;
  if (request.icon_name) row.icon_name = *request.icon_name;
  if (request.provider) row.provider = *request.provider;
  if (request.model) row.model = *request.model;
  if (request.acp_mode) row.acp_mode = *request.acp_mode;
  if (request.acp_model) row.acp_model = *request.acp_model;
  if (request.sort_order) row.sort_order = *request.sort_order;
  // Works on the merged row rather than the request, because icon and emoji depend on each other
  // and either may be stored already. A stored "BRAIN" therefore becomes "brain" even when the
  // request only changes sort_order.
  auto [icon, emoji] = api::normalizePresetIdentity(row.icon_name, row.emoji);
  row.icon_name = icon;
  row.emoji = emoji;
  // Moves forward on each update that gets this far, including a request with no field set.
  row.updated_at = api::NowUTCString();
  if (auto updated = presets_->Update(ctx, row); !updated) {
    return base::Fail(writeError(updated.error()));
  }
  return storagePresetToAPI(row);
}

base::Status SQLiteStore::DeletePreset(const base::Context& ctx, const std::string& preset_id) {
  // There is no read beforehand; the repository itself reports a missing row, so deleting the same
  // preset twice gives ErrNotFound the second time.
  auto deleted = presets_->Delete(ctx, preset_id);
  if (!deleted) {
    return base::Fail(base::Is(deleted.error(), storage::ErrNotFound) ? ErrNotFound
                                                                      : deleted.error());
  }
  return base::Ok();
}

}  // namespace velmora::api
