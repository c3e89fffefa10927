// MemoryStore: the API store kept in process memory (driver "memory").
//
// Nothing survives the process; used for tests and for running without a
// database file.
//
// Thread-safety: safe for concurrent use; one mutex guards all state.
#pragma once

#include <mutex>

#include "api/store_interface/store.h"

namespace velmora::api {

class MemoryStore : public store_interface::Store {
 public:
  MemoryStore() = default;
  base::Status Close() override;
  const char* Driver() const override { return "memory"; }

 private:
  std::mutex mu_;
};

}  // namespace velmora::api
