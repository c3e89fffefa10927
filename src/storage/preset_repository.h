// Presets: named shortcuts of one workspace for starting a chat with a chosen
// agent provider (and optionally a model, an ACP mode and an ACP model).
//
//   auto presets = NewPresetRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(presets->Create(ctx, p));   // ErrDuplicateKey for a taken name
//   VM_ASSIGN_OR_RETURN(auto list, presets->ListByWorkspace(ctx, ws));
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
#include "storage/pool.h"

namespace velmora::storage {

struct Preset {
  std::string id;  // "preset_" + ULID, made by the caller
  std::string workspace_id;
  std::string name;
  std::string emoji;
  std::string icon_name;
  std::string provider;
  std::optional<std::string> model;  // absent = provider default (NULL, not "")
  std::optional<std::string> acp_mode;
  std::optional<std::string> acp_model;
  int64_t sort_order = 0;
  bool is_builtin = false;
  std::string created_at;
  std::string updated_at;
};

class PresetRepository {
 public:
  PresetRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts the record as given. ErrDuplicateKey for a name taken in the
  // workspace or a taken id; else "preset.Create(<id>): <cause>".
  base::Status Create(const base::Context& ctx, const Preset& p);
  // ErrNotFound when no row has the id (lookups are not workspace-scoped).
  base::Result<Preset> GetByID(const base::Context& ctx, std::string_view id);
  // The workspace's presets by sort order, then name (byte order); empty when none.
  base::Result<std::vector<Preset>> ListByWorkspace(const base::Context& ctx,
                                                    std::string_view workspace_id);
  // Overwrites every editable column (not workspace, built-in flag or creation
  // time). ErrNotFound for an unknown id, ErrDuplicateKey for a taken name.
  base::Status Update(const base::Context& ctx, const Preset& p);
  // ErrNotFound when no row had the id.
  base::Status Delete(const base::Context& ctx, std::string_view id);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<PresetRepository> NewPresetRepository(std::shared_ptr<ConnectionPool> db,
                                                      std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
