// NewStore: builds the API store for a driver name.
//
//   auto store = NewStore("memory", "");   // no database
//   auto store = NewStore("sqlite", "");   // default database path
#pragma once

#include <memory>
#include <string>

#include "api/store/store.h"
#include "base/error.h"

namespace velmora::servergraph {

using api::Store;

// The driver is compared exactly. "memory" gives a new in-memory store;
// "sqlite" opens (and migrates) the database at `db_path`, an empty path
// selecting the database service's default resolution. Errors:
//   "" → "StoreConfig.Driver is required and must be one of "sqlite" or "memory" — ..."
//   unknown → "unknown store driver: <d> (valid: memory, sqlite)"
//   sqlite failure → "failed to create SQLite store: <cause>"
base::Result<std::shared_ptr<Store>> NewStore(const std::string& driver,
                                              const std::string& db_path);

}  // namespace velmora::servergraph
