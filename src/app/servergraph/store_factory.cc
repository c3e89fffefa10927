#include "app/servergraph/store_factory.h"

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/events/transcript_rebuild.h"
#include "base/quote.h"

namespace velmora::servergraph {

base::Result<std::shared_ptr<Store>> NewStore(const std::string& driver, const std::string& db_path,
                                              StoreOptions options) {
  if (driver == "memory") {
    return std::make_shared<api::MemoryStore>(
        api::MemoryStoreOptions{.acp_idle_timeout_default = options.acp_idle_timeout_default});
  }
  if (driver == "sqlite") {
    // The store cannot link the turn pipeline, so its transcript rebuild
    // is handed in here.
    auto store =
        api::NewSQLiteStore(db_path, {.acp_idle_timeout_default = options.acp_idle_timeout_default,
                                      .rebuild_transcript = api::RebuildTurnTranscript});
    if (!store) return base::Fail(base::Wrap(store.error(), "failed to create SQLite store"));
    return std::shared_ptr<Store>(std::move(*store));
  }
  if (driver.empty()) {
    return base::Fail(base::Errorf(
        "StoreConfig.Driver is required and must be one of {} or {} \u2014 silent fallback to an "
        "in-memory store is not allowed",
        base::Quote("sqlite"), base::Quote("memory")));
  }
  return base::Fail(base::Errorf("unknown store driver: {} (valid: memory, sqlite)", driver));
}

}  // namespace velmora::servergraph
