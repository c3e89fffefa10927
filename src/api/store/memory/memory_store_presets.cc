// Presets of the in-memory store: named provider/model/agent combinations of
// a workspace, names unique within it, icon and emoji kept as a normalised
// pair. No built-in presets are made.
//
// The name check and the store (and the change of the workspace's preset
// list) run under presets_mu_, so two concurrent calls cannot both take one
// name and no id is lost from the list.
#include <algorithm>
#include <mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"

namespace velmora::api {

using api::CreatePresetRequest;
using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::Preset;
using api::UpdatePresetRequest;

namespace {

base::Error missingWorkspace(const std::string& workspace_id) {
  return base::Wrap(ErrNotFound, "workspace {}", workspace_id);
}

}  // namespace

// Builds the whole record from the request first and takes the lock only for the name check and
// the two writes. The returned preset carries the generated id and the normalised icon and emoji,
// which may differ from the request.
base::Result<Preset> MemoryStore::CreatePreset(const base::Context& ctx,
                                               const std::string& workspace_id,
                                               const CreatePresetRequest& request) {
  if (!WorkspaceExists(ctx, workspace_id)) return base::Fail(missingWorkspace(workspace_id));
  api::Time now = api::NowUTC();
  auto [icon, emoji] = api::normalizePresetIdentity(request.icon_name, request.emoji);
  Preset p{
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

  std::lock_guard lock(presets_mu_);
  // A workspace without presets may have no list yet; the empty default then skips the loop.
  for (const auto& id : presets_by_workspace_.Load(workspace_id).value_or(IDList{})) {
    auto other = presets_.Load(id);
    // Names are compared as given, without trimming or case folding, so "Fast" and "fast" can both
    // exist.
    if (other && other->name == p.name) return base::Fail(ErrConstraintViolation);
  }
  // The record goes in before its id is listed, because ListPresets reads without the lock and
  // should find a record behind each id it sees.
  presets_.Store(p.id, p);
  presets_by_workspace_.Upsert(workspace_id, [&](IDList& ids) { ids.push_back(p.id); });
  return p;
}

base::Result<Preset> MemoryStore::GetPreset(const base::Context&, const std::string& preset_id) {
  auto p = presets_.Load(preset_id);
  if (!p) return base::Fail(ErrNotFound);
  return *p;
}

base::Result<std::vector<Preset>> MemoryStore::ListPresets(const base::Context& ctx,
                                                           const std::string& workspace_id) {
  if (!WorkspaceExists(ctx, workspace_id)) return base::Fail(missingWorkspace(workspace_id));
  std::vector<Preset> out;
  for (const auto& id : presets_by_workspace_.Load(workspace_id).value_or(IDList{})) {
    // An id whose record was deleted after the list was loaded is skipped, not reported as an
    // error.
    if (auto p = presets_.Load(id)) out.push_back(std::move(*p));
  }
  // Orders by sort_order, then by name: (1, "A"), (0, "C"), (0, "B") comes out as B, C, A. New
  // presets start at 0, so they stay alphabetical until an update sets an order.
  std::stable_sort(out.begin(), out.end(), [](const Preset& a, const Preset& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.name < b.name;
  });
  return out;
}

base::Result<Preset> MemoryStore::UpdatePreset(const base::Context&, const std::string& preset_id,
                                               const UpdatePresetRequest& request) {
  // Held from load to store, since the record is changed as a copy and written back whole; an
  // update running in between would be overwritten.
  std::lock_guard lock(presets_mu_);
  auto loaded = presets_.Load(preset_id);
  if (!loaded) return base::Fail(ErrNotFound);
  Preset p = std::move(*loaded);
  // Sending the current name again is no rename and skips the scan.
  if (request.name && *request.name != p.name) {
    for (const auto& id : presets_by_workspace_.Load(p.workspace_id).value_or(IDList{})) {
      if (id == p.id) continue;
      auto other = presets_.Load(id);
      if (other && other->name == *request.name) return base::Fail(ErrConstraintViolation);
    }
  }
  if (request.name) p.name = *request.name;
  if (request.emoji) p.emoji = *request.emoji;
  if (request.icon_name) p.icon_name = *request.icon_name;
  if (request.provider) p.provider = *request.provider;
  if (request.sort_order) p.sort_order = *request.sort_order;
  if (request.model) p.model = *request.model;
  if (request.acp_mode) p.acp_mode = *request.acp_mode;
  if (request.acp_model) p.acp_model = *request.acp_model;
  // Normalised after the merge, because a request may set only the icon or only the emoji and the
  // other half then comes from the stored preset.
  auto [icon, emoji] = api::normalizePresetIdentity(p.icon_name, p.emoji);
  p.icon_name = icon;
  p.emoji = emoji;
  p.updated_at = api::NowUTC();
  presets_.Store(p.id, p);
  return p;
}

base::Status MemoryStore::DeletePreset(const base::Context&, const std::string& preset_id) {
  std::lock_guard lock(presets_mu_);
  auto p = presets_.Load(preset_id);
  if (!p) return base::Fail(ErrNotFound);
  // The id leaves the list before the record goes, the reverse of CreatePreset, so a concurrent
  // ListPresets is less likely to meet an id without a record.
  presets_by_workspace_.Update(p->workspace_id, [&](IDList& ids) { std::erase(ids, preset_id); });
  presets_.Delete(preset_id);
  return base::Ok();
}

}  // namespace velmora::api
