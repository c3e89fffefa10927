#include "observability/latency_span_buffer.h"

#include <mutex>
#include <shared_mutex>

namespace velmora::observability {

namespace {

LatencyDiagnosticsConfig WithDefaults(LatencyDiagnosticsConfig c) {
  if (c.MaxSpans <= 0) c.MaxSpans = kDefaultLatencyMaxSpans;
  if (c.MaxAge <= std::chrono::nanoseconds::zero()) c.MaxAge = kDefaultLatencyMaxAge;
  return c;
}

struct DefaultBuffer {
  std::shared_mutex mu;
  std::shared_ptr<LatencySpanBuffer> buffer =
      std::make_shared<LatencySpanBuffer>(LatencyDiagnosticsConfig{.Enabled = true});
};

// Built on first use, so it exists before anything that logs a span runs.
DefaultBuffer& Default() {
  static DefaultBuffer* d = new DefaultBuffer();  // never destroyed: used until exit
  return *d;
}

}  // namespace

LatencySpanBuffer::LatencySpanBuffer(LatencyDiagnosticsConfig config)
    : config_(WithDefaults(config)) {}

std::shared_ptr<LatencySpanBuffer> DefaultLatencySpanBuffer() {
  auto& d = Default();
  std::shared_lock lock(d.mu);
  return d.buffer;
}

void ConfigureDefaultLatencySpanBuffer(bool enabled, int64_t max_spans,
                                       std::chrono::nanoseconds max_age) {
  auto fresh = std::make_shared<LatencySpanBuffer>(
      LatencyDiagnosticsConfig{.Enabled = enabled, .MaxSpans = max_spans, .MaxAge = max_age});
  auto& d = Default();
  {
    std::unique_lock lock(d.mu);
    d.buffer.swap(fresh);
  }
  // `fresh` now holds the old buffer, released outside the lock.
}

}  // namespace velmora::observability
