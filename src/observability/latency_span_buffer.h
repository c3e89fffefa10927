// The process-wide latency span buffer: where slow steps of the server are
// kept for the diagnostics snapshot. This holds its settings and the
// process-wide instance; start-up replaces the instance once with one made
// from the system configuration.
//
//   observability::ConfigureDefaultLatencySpanBuffer(true, 5000, std::chrono::minutes(10));
//   auto buf = observability::DefaultLatencySpanBuffer();
//   buf->config().MaxSpans;  // 5000
//
// Thread-safety: a buffer's settings never change after construction; the
// process-wide pointer is read and replaced under a reader/writer lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace velmora::observability {

// The settings of one buffer.
struct LatencyDiagnosticsConfig {
  bool Enabled = false;
  int64_t MaxSpans = 0;
  std::chrono::nanoseconds MaxAge{0};

  bool operator==(const LatencyDiagnosticsConfig&) const = default;
};

// The bound a buffer gets when it is given no positive span count.
inline constexpr int64_t kDefaultLatencyMaxSpans = 2000;
// The bound a buffer gets when it is given no positive age.
inline constexpr std::chrono::nanoseconds kDefaultLatencyMaxAge = std::chrono::minutes(20);

// A bounded buffer of recent latency spans. Made empty; a count of 0 or less
// becomes kDefaultLatencyMaxSpans, an age of 0 or less kDefaultLatencyMaxAge.
// Thread-safety: its settings never change; share it freely.
class LatencySpanBuffer {
 public:
  explicit LatencySpanBuffer(LatencyDiagnosticsConfig config);

  const LatencyDiagnosticsConfig& config() const { return config_; }
  bool enabled() const { return config_.Enabled; }
  int64_t max_spans() const { return config_.MaxSpans; }
  std::chrono::nanoseconds max_age() const { return config_.MaxAge; }

 private:
  LatencyDiagnosticsConfig config_;
};

// The current process-wide buffer, never null. At program start it is an
// enabled buffer with the default bounds.
std::shared_ptr<LatencySpanBuffer> DefaultLatencySpanBuffer();

// Replaces the process-wide buffer with a new, empty one with these settings
// (defaults as LatencySpanBuffer applies them). Holders of the old buffer keep
// it alive until they drop it.
void ConfigureDefaultLatencySpanBuffer(bool enabled, int64_t max_spans,
                                       std::chrono::nanoseconds max_age);

}  // namespace velmora::observability
