// Test support for the runner's leased services: a lease that grants one
// capability on a scope until `ttl` from now.
//
//   req.lease = capabilityguard::testing::LeaseFor("fs.write", kScope);
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "runnerproto/protocol.h"

namespace velmora::capabilityguard::testing {

inline runnerproto::CapabilityLease LeaseFor(std::string capability,
                                             const runnerproto::ExecutionScope& scope,
                                             std::chrono::seconds ttl = std::chrono::hours(1)) {
  return runnerproto::CapabilityLease{
      .lease_id = "l",
      .capabilities = std::vector<std::string>{std::move(capability)},
      .scope = scope,
      .expires_at = std::chrono::system_clock::now() + ttl};
}

}  // namespace velmora::capabilityguard::testing
