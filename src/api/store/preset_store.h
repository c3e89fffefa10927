// PresetStore: the preset operations of the store.
//
//   auto p = store.CreatePreset(ctx, ws_id, req);
//   if (!p && base::Is(p.error(), ErrConstraintViolation)) ...  // name taken (409)
//   VM_ASSIGN_OR_RETURN(auto list, store.ListPresets(ctx, ws_id));
//
// An unknown workspace gives "workspace <id>: not found", an unknown preset
// ErrNotFound, a name already used in the workspace ErrConstraintViolation.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "api/store/preset_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class PresetStore {
 public:
  virtual ~PresetStore() = default;

  // A new preset (sort order 0, not built in) with its icon and emoji normalised.
  virtual base::Result<Preset> CreatePreset(const base::Context& ctx,
                                            const std::string& workspace_id,
                                            const CreatePresetRequest& request) = 0;
  virtual base::Result<Preset> GetPreset(const base::Context& ctx,
                                         const std::string& preset_id) = 0;
  // The workspace's presets by sort order, then name.
  virtual base::Result<std::vector<Preset>> ListPresets(const base::Context& ctx,
                                                        const std::string& workspace_id) = 0;
  // Replaces the members the request carries, renormalises icon and emoji.
  virtual base::Result<Preset> UpdatePreset(const base::Context& ctx, const std::string& preset_id,
                                            const UpdatePresetRequest& request) = 0;
  virtual base::Status DeletePreset(const base::Context& ctx, const std::string& preset_id) = 0;
};

}  // namespace velmora::api
