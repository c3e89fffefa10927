// Reading the reply stream of a process start in a sandbox.
//
// The sandbox's process API answers a start with a stream of Connect frames
// (flags byte, 4-byte big-endian length, one JSON message). The reader
// returns once the process has started and stayed up for the observation
// window, and turns an early exit, an error message or a broken stream into
// an error that carries the process's last output lines, secrets removed.
//
//   FrameSource& src = ...;                    // the reply body
//   auto st = ReadProcessStartStream(src, 2s, secrets, [&] { cancel(); });
//
// Thread-safety: one reader per stream; the window's timer runs `close` on
// its own thread after setting the flag that the reader checks.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::e2b {

inline constexpr size_t kMaxConnectPayloadBytes = 1 << 20;

// The bytes of a reply body as they arrive: an empty view at its clean end.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual base::Result<std::string_view> Read() = 0;
};

// Reads the start stream; `close` ends any pending Read (from the window's
// timer thread). `observe_after_start` 0 or less returns at the start event.
base::Status ReadProcessStartStream(FrameSource& source,
                                    std::chrono::nanoseconds observe_after_start,
                                    std::span<const std::string> secrets,
                                    std::function<void()> close);

// The trimmed text cut at 2048 bytes with "...[truncated]".
std::string TruncateDiagnostics(std::string text);

}  // namespace velmora::e2b
