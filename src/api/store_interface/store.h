// Store: the one persistence interface of the API layer.
//
// Every handler and service of the server reaches persisted state through a
// Store, created once by the serving command and shared by pointer. The
// implementations are the SQLite store and the in-memory store; operations
// are added here area by area as the API grows.
//
//   auto store = api::NewStore("sqlite", db_path);
//   if (!store) return Fail(Wrap(store.error(), "failed to create store"));
//   ...
//   (*store)->Close();
//
// Thread-safety: implementations are safe for concurrent use by all tasks of
// the server.
#pragma once

#include "base/error.h"

namespace velmora::store_interface {

class Store {
 public:
  virtual ~Store() = default;

  // Releases the store (the SQLite store closes its database). Called once,
  // after the server has stopped.
  virtual base::Status Close() = 0;

  // The driver this store was made by: "sqlite" or "memory".
  virtual const char* Driver() const = 0;
};

}  // namespace velmora::store_interface
