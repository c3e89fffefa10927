// Wait limits counted in seconds by a model or a client.
//
// A count of seconds from outside may be any int64, but a clock counts in
// nanoseconds: above about 9.2e9 s the conversion wraps to a negative
// duration and the wait would end at once. No limit beyond a year means
// anything, so such a wait has none.
//
//   std::optional<std::chrono::seconds> limit = base::WaitLimitFromSeconds(in.timeout_seconds);
//   auto got = limit ? queue.Receive(ctx, *limit) : queue.Receive(ctx);
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::base {

// The longest wait a limit still bounds.
inline constexpr std::chrono::seconds kLongestWaitLimit = std::chrono::hours(24 * 365);

// `seconds` as a limit, or nullopt (wait without one) above kLongestWaitLimit.
// Zero and negative counts stay as given: what they mean is the caller's.
inline std::optional<std::chrono::seconds> WaitLimitFromSeconds(int64_t seconds) {
  if (seconds > kLongestWaitLimit.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace velmora::base
