// NewStore: builds the API store for a driver name, with the ports of that
// driver (store_ports.h). This is the one place the server knows which
// driver it opened: the ports are taken here from the concrete store, and
// every consumer is handed the port it needs from them.
//
//   auto store = NewStore("memory", "");   // no database, no database ports
//   auto store = NewStore("sqlite", "");   // default database path
//   auto store = NewStore("sqlite", path, {.acp_idle_timeout_default = 600});
//   config.store = store->store;
//   config.store_ports = store->ports;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "base/error.h"

namespace velmora::servergraph {

using api::Store;

// What every driver's store is made with.
struct StoreOptions {
  // The server's configured ACP idle time-out (the system configuration's
  // acp.idle_timeout): it replaces the built-in default unless the user has
  // chosen one. None: the built-in default.
  std::optional<int64_t> acp_idle_timeout_default;
};

// A store and the ports its driver serves; the ports belong to the store.
struct OpenedStore {
  std::shared_ptr<Store> store;
  api::StorePorts ports;
};

// The driver is compared exactly. "memory" gives a new in-memory store;
// "sqlite" opens (and migrates) the database at `db_path`, an empty path
// selecting the database service's default resolution; its message reads
// rebuild a turn's transcript through the turn pipeline. Errors:
//   "" → "StoreConfig.Driver is required and must be one of "sqlite" or "memory" — ..."
//   unknown → "unknown store driver: <d> (valid: memory, sqlite)"
//   sqlite failure → "failed to create SQLite store: <cause>"
base::Result<OpenedStore> NewStore(const std::string& driver, const std::string& db_path,
                                   StoreOptions options = {});

}  // namespace velmora::servergraph
