// Latency spans: timed steps of the server's request and turn path, and the
// process-wide bounded buffer that keeps the slow ones for the diagnostics
// snapshot.
//
// The code that measured a step hands the finished span to LogLatencySpan. A
// span that reaches its threshold is kept in the process-wide buffer and,
// unless its log mode is "diagnostic_only", written to the log as one record.
// Start-up replaces the buffer once with one made from the system
// configuration.
//
//   observability::LatencySpan span{.component = "server.queue",
//                                   .span = "server.queue.create_item",
//                                   .duration = elapsed, .threshold = 150ms};
//   span.attrs["prompt_bytes"] = int64_t{1200};
//   observability::LogLatencySpan(ctx, logger, std::move(span));
//   auto recent = observability::DefaultLatencySpanBuffer()->Recent(50);
//
// Thread-safety: every buffer operation holds the buffer's mutex; the
// process-wide pointer is read and replaced under a reader/writer lock.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace velmora::base {
class Context;
}

namespace velmora::observability {

// Who a delay is attributed to ("velmora", "agent", "expected_queue_wait").
using LatencyOwner = std::string;
// How a delay counts ("velmora_added_delay", "agent_busy", "expected_queue_delay").
using LatencyImpact = std::string;
// Empty: log when over threshold; "diagnostic_only": keep in the buffer, never log.
using LatencyLogMode = std::string;

inline constexpr std::string_view kLatencyLogModeDiagnosticOnly = "diagnostic_only";

// Extra attributes of a span. Values may be integers of any width, floats,
// bool, std::chrono durations, text (std::string, std::string_view, const
// char*), nlohmann::json (rendered as compact JSON text) or empty; other
// types are dropped when the attributes are exported.
using LatencyAttrs = std::map<std::string, std::any>;

// One timed step. A plain value; copy freely.
struct LatencySpan {
  std::string correlation_id;  // ties the spans of one request or turn together
  std::string component;       // producer group, dotted
  std::string span;            // step name, dotted
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds threshold{0};               // 0 or negative: always kept
  std::string result;                                  // "ok", "error", "stopped"; optional
  std::string error_kind;                              // optional
  bool critical = false;                               // logged at WARN instead of INFO
  std::chrono::system_clock::time_point started_at{};  // zero: "now"
  LatencyOwner owner;
  LatencyImpact impact;
  LatencyLogMode log_mode;
  LatencyAttrs attrs;
};

// The settings of one buffer.
struct LatencyDiagnosticsConfig {
  bool enabled = false;
  int64_t max_spans = 0;
  std::chrono::nanoseconds max_age{0};

  bool operator==(const LatencyDiagnosticsConfig&) const = default;
};

// The bound a buffer gets when it is given no positive span count.
inline constexpr int64_t kDefaultLatencyMaxSpans = 2000;
// The bound a buffer gets when it is given no positive age.
inline constexpr std::chrono::nanoseconds kDefaultLatencyMaxAge = std::chrono::minutes(20);

// A buffer's state as the diagnostics snapshot serves it.
struct LatencyBufferSummary {
  bool enabled = false;
  int64_t max_spans = 0;
  int64_t max_age_seconds = 0;
  int64_t retained_span_count = 0;
  int64_t oldest_span_age_ms = 0;
  int64_t evicted_by_count = 0;
  int64_t evicted_by_age = 0;
  int64_t dropped_disabled = 0;

  bool operator==(const LatencyBufferSummary&) const = default;
};

// {"enabled","max_spans","max_age_seconds","retained_span_count",
//  "oldest_span_age_ms","evicted_by_count","evicted_by_age","dropped_disabled"}.
void to_json(nlohmann::ordered_json& j, const LatencyBufferSummary& v);

// A bounded buffer of recent latency spans, oldest first. Made empty; a count
// of 0 or less becomes kDefaultLatencyMaxSpans, an age of 0 or less
// kDefaultLatencyMaxAge. Spans older than the age are pruned by every
// operation; a full buffer drops its oldest span on insert.
// Thread-safety: thread-safe; every operation holds one mutex for its whole run.
class LatencySpanBuffer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A buffer on the system clock.
  explicit LatencySpanBuffer(LatencyDiagnosticsConfig config);
  // A buffer on the given clock (fixed clocks exercise pruning); a null clock
  // is the system clock.
  LatencySpanBuffer(LatencyDiagnosticsConfig config, Clock now);

  const LatencyDiagnosticsConfig& config() const { return config_; }
  bool enabled() const { return config_.enabled; }
  int64_t max_spans() const { return config_.max_spans; }
  std::chrono::nanoseconds max_age() const { return config_.max_age; }

  // Stores the span: a disabled buffer only counts it as dropped. A zero
  // started_at becomes the clock's time; a blank correlation id "unknown".
  void Add(LatencySpan span);
  // A copy of the newest n spans after pruning, oldest first; empty for n of
  // 0 or less or a disabled buffer.
  std::vector<LatencySpan> Recent(int n);
  // The buffer's state after pruning (pruning only when enabled).
  LatencyBufferSummary Summary();

 private:
  void pruneLocked(std::chrono::system_clock::time_point now);

  const LatencyDiagnosticsConfig config_;
  const Clock now_;
  std::mutex mu_;
  std::vector<LatencySpan> spans_;  // guarded by mu_; oldest first
  int64_t evicted_by_count_ = 0;    // guarded by mu_
  int64_t evicted_by_age_ = 0;      // guarded by mu_
  int64_t dropped_disabled_ = 0;    // guarded by mu_
};

// The current process-wide buffer, never null. At program start it is an
// enabled buffer with the default bounds.
std::shared_ptr<LatencySpanBuffer> DefaultLatencySpanBuffer();

// Replaces the process-wide buffer with a new, empty one with these settings
// (defaults as LatencySpanBuffer applies them); the old buffer's spans and
// counters are not carried over. Holders of the old buffer keep it alive
// until they drop it.
void ConfigureDefaultLatencySpanBuffer(bool enabled, int64_t max_spans,
                                       std::chrono::nanoseconds max_age);

// Keeps and logs a span that reaches its threshold (a positive threshold not
// reached: nothing happens, at the cost of one comparison). A logger without
// a handler counts as no logger: the span is neither kept nor logged. The
// record is "latency span exceeded threshold" at WARN for critical spans,
// INFO otherwise; "diagnostic_only" spans are kept but not logged.
void LogLatencySpan(const base::Context& ctx, const log::Logger& logger, LatencySpan span);

// The attributes that may be shown: keys sorted, trimmed, blank keys and keys
// that may carry prompts, content, paths or credentials dropped unless the
// value is a number, bool or duration under a metric-like key; values that
// cannot be shown (empty, blank text, out-of-range unsigned) dropped.
std::vector<log::Attr> SafeLatencyAttrs(const LatencyAttrs& attrs);

}  // namespace velmora::observability
