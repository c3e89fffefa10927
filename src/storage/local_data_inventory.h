// What the local database holds, summarised for the sign-in bootstrap: row
// counts of the conversation and workspace tables, which provider set-up
// records exist, and how many workspaces still lack an owning account (and so
// could be claimed into one). Reads only.
//
//   auto inventory = NewLocalDatabaseInventoryRepository(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(LocalDatabaseInventorySummary s, inventory->Summary(ctx));
//   if (s.unowned_workspace_count > 0) { ... offer the claim ... }
//
// Thread-safety: thread-safe and stateless. The summary's steps are separate
// reads, so one taken while data changes may mix states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/local_data_inventory.h"
#include "storage/pool.h"

namespace velmora::storage {

// The summary is the persisted record's own (persistence/local_data_inventory.h).
using persistence::LocalDatabaseInventorySummary;

class LocalDatabaseInventoryRepository {
 public:
  LocalDatabaseInventoryRepository(std::shared_ptr<ConnectionPool> db,
                                   std::shared_ptr<ConnectionPool> rdb);

  // The summary, from several reads of the read pool; any failure gives no result.
  base::Result<LocalDatabaseInventorySummary> Summary(const base::Context& ctx);

 private:
  // What the summary reads of the settings table.
  struct InventorySettings {
    std::vector<std::string> credential_ids;  // sorted
    int64_t local_provider_profiles = 0;
    bool provider_states = false;
    bool enabled_models = false;
    bool acp_debug = false;
    bool llm_debug = false;
  };
  base::Result<LocalDatabaseInventorySummary> readSummary(const base::Context& ctx);
  base::Result<InventorySettings> inventorySettings(const base::Context& ctx);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<LocalDatabaseInventoryRepository> NewLocalDatabaseInventoryRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
