// Startup state and presets of the in-memory store: not built yet; every
// operation answers ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;
using store_interface::Preset;

// Fails the startup state query and the preset calls with an error built from the method's name.
// CreatePreset keeps nothing from its request, so no order of create, update and delete changes
// what a later get or list returns.
base::Result<store_interface::StartupState> MemoryStore::GetStartupState(const base::Context&) {
  return base::Fail(NotImplemented("GetStartupState"));
}
base::Result<Preset> MemoryStore::CreatePreset(const base::Context&, const std::string&,
                                               const store_interface::CreatePresetRequest&) {
  return base::Fail(NotImplemented("CreatePreset"));
}
base::Result<Preset> MemoryStore::GetPreset(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetPreset"));
}
// Gives an error in place of a list, so having no presets is not what this answer says.
base::Result<std::vector<Preset>> MemoryStore::ListPresets(const base::Context&,
                                                           const std::string&) {
  return base::Fail(NotImplemented("ListPresets"));
}
base::Result<Preset> MemoryStore::UpdatePreset(const base::Context&, const std::string&,
                                               const store_interface::UpdatePresetRequest&) {
  return base::Fail(NotImplemented("UpdatePreset"));
}
// An ID that was never created fails just like any other, so the status can't be used to learn
// whether a preset existed.
base::Status MemoryStore::DeletePreset(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeletePreset"));
}

}  // namespace velmora::api
