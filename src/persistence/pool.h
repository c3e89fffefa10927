// The counters of a connection pool, as the diagnostics show them.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::persistence {

// The pool's figures at one moment. Wait count and duration are cumulative.
struct PoolStats {
  int max_open_connections = 0;
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
};

}  // namespace velmora::persistence
