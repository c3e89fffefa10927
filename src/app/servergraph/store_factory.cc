#include "app/servergraph/store_factory.h"

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/events/transcript_rebuild.h"
#include "base/quote.h"

namespace velmora::servergraph {

base::Result<OpenedStore> NewStore(const std::string& driver, const std::string& db_path,
                                   StoreOptions options) {
  if (driver == "memory") {
    auto memory = std::make_shared<api::MemoryStore>(
        api::MemoryStoreOptions{.acp_idle_timeout_default = options.acp_idle_timeout_default});
    api::StorePorts ports = api::MemoryStorePorts(*memory);
    return OpenedStore{.store = std::move(memory), .ports = std::move(ports)};
  }
  if (driver == "sqlite") {
    // The store cannot link the turn pipeline, so its transcript rebuild
    // is handed in here.
    auto store =
        api::NewSQLiteStore(db_path, {.acp_idle_timeout_default = options.acp_idle_timeout_default,
                                      .rebuild_transcript = api::RebuildTurnTranscript});
    if (!store) return base::Fail(base::Wrap(store.error(), "failed to create SQLite store"));
    std::shared_ptr<api::SQLiteStore> sqlite(std::move(*store));
    api::StorePorts ports = api::SQLiteStorePorts(*sqlite);
    return OpenedStore{.store = std::move(sqlite), .ports = std::move(ports)};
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
