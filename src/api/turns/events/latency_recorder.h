// LatencyRecorder: the latency spans of one durable turn event write or
// projection. A span is handed to the logger only when its step took at
// least the threshold (every span when the threshold is negative), so a
// normal write logs nothing and builds no attributes.
//
//   LatencyRecorder spans("turn_1", std::nullopt, {}, std::chrono::milliseconds(100));
//   auto t = LatencyRecorder::Clock::now();
//   ... append ...
//   spans.Record("server.runtime_event.append", t, err);
//
// Thread-safety: one thread at a time.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "observability/latency_span_buffer.h"

namespace velmora::api {

// A span's duration attribute: whole milliseconds, truncated.
inline int64_t WholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class LatencyRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // `threshold` 0 takes `default_threshold`; negative records every span.
  LatencyRecorder(std::string correlation_id, const std::optional<log::Logger>& logger,
                  std::chrono::nanoseconds threshold, std::chrono::nanoseconds default_threshold)
      : correlation_id_(std::move(correlation_id)),
        logger_(logger ? *logger : log::Default()),
        threshold_(threshold.count() == 0 ? default_threshold : threshold) {}

  using Attrs = std::vector<std::pair<std::string, std::any>>;

  // The attributes every recorded span gets; built only when one is.
  void SetBase(std::function<Attrs()> attrs) { base_ = std::move(attrs); }
  const log::Logger& logger() const { return logger_; }
  std::chrono::nanoseconds threshold() const { return threshold_; }

  // Records the step that began at `start` when it reached the threshold;
  // `attrs` (a callable giving Attrs) runs only then.
  void Record(const std::string& span, Clock::time_point start,
              const std::optional<base::Error>& error) const {
    Record(span, start, error, [] { return Attrs{}; });
  }
  template <typename F>
  void Record(const std::string& span, Clock::time_point start,
              const std::optional<base::Error>& error, F&& attrs) const {
    RecordDuration(span, Clock::now() - start, error, std::forward<F>(attrs));
  }
  // The same for a step timed elsewhere (it took `d`).
  template <typename F>
  void RecordDuration(const std::string& span, Clock::duration d,
                      const std::optional<base::Error>& error, F&& attrs) const {
    if (threshold_.count() >= 0 && d < threshold_) return;
    observability::LatencySpan s;
    s.correlation_id = correlation_id_;
    s.component = "server.runtime_event";
    s.span = span;
    s.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    s.threshold = threshold_;
    s.result = error ? "error" : "ok";
    s.owner = "velmora";
    s.impact = "velmora_added_delay";
    if (base_) {
      for (auto& [k, v] : base_()) s.attrs[k] = std::move(v);
    }
    for (auto& [k, v] : attrs()) s.attrs[k] = std::move(v);
    if (error) s.attrs["error"] = error->message();
    observability::LogLatencySpan(base::Context::Background(), logger_, std::move(s));
  }

 private:
  std::string correlation_id_;
  log::Logger logger_;
  std::chrono::nanoseconds threshold_;
  std::function<Attrs()> base_;
};

}  // namespace velmora::api
