// Latency of a turn's event stream: for every runner event, how long the
// provider (model or agent) kept the stream silent since the previous one,
// and how long the server took to process it. Each becomes a latency span
// that the span logger keeps and logs only at its threshold, which tells
// delay caused by the agent apart from delay the server added.
//
//   ProviderStreamLatencyTracker tracker(logger, corr_id, "llm", "openai", &turn, model);
//   auto arrival = tracker.recordEventArrival(ctx, ev.type, steady_clock::now());
//   bool go_on = processor.Process(ev);
//   tracker.recordProcessing(ctx, ev.type, elapsed, arrival.gap,
//                            go_on, arrival.events_per_second);
//
// Thread-safety: one tracker per turn, used by the turn's task only; the
// shared events-per-second window locks internally.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/turns/events/api_tables.h"
#include "base/context.h"
#include "base/log/log.h"
#include "observability/latency_span_buffer.h"

namespace velmora::api {

inline constexpr std::string_view kProviderEventGapSpan = "server.streaming.provider_event_gap";
inline constexpr std::string_view kEventProcessingSpan = "server.streaming.event_processing";
inline constexpr std::chrono::milliseconds kProviderEventGapThreshold{500};
inline constexpr std::chrono::milliseconds kEventProcessingThreshold{100};

// The turn a tracker measures.
struct LatencyTurnRef {
  std::string turn_id;
  std::string chat_id;
  std::string workspace_id;
};

class ProviderStreamLatencyTracker {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Arrival {
    std::chrono::nanoseconds gap{0};  // 0 for the turn's first event
    double events_per_second = 0;     // server-wide, over the last 5 s
  };

  // The correlation id is trimmed; blank becomes the turn id when a turn is
  // given, else "unknown". `rate` is the server-wide window of provider
  // stream events (tests give their own).
  ProviderStreamLatencyTracker(log::Logger logger, std::string_view correlation_id,
                               std::string provider_type, std::string provider_name,
                               const LatencyTurnRef* turn, std::string model,
                               LatencyRateWindow& rate = providerStreamEventRate());

  // Records one arrival in the rate window and, from the second event on,
  // the gap span since the previous arrival.
  Arrival recordEventArrival(const base::Context& ctx, std::string_view event_type,
                             SteadyTime arrival);
  // The processing span: "ok" when the stream goes on, "stopped" otherwise.
  void recordProcessing(const base::Context& ctx, std::string_view event_type,
                        std::chrono::nanoseconds processing, std::chrono::nanoseconds gap,
                        bool continued, double events_per_second);

  const std::string& correlation_id() const { return correlation_id_; }

 private:
  bool kept(std::chrono::nanoseconds duration, std::chrono::nanoseconds threshold) const;
  observability::LatencyAttrs baseAttrs(std::string_view event_type,
                                        double events_per_second) const;
  void recordWithResultAndError(const base::Context& ctx, std::string_view span,
                                std::chrono::nanoseconds duration,
                                std::chrono::nanoseconds threshold, std::string result,
                                std::string owner, std::string impact,
                                observability::LatencyAttrs attrs) const;

  log::Logger logger_;
  LatencyRateWindow& rate_;
  std::string correlation_id_;
  std::string provider_type_;
  std::string provider_name_;
  std::string chat_id_;
  std::string workspace_id_;
  std::string turn_id_;
  std::string model_;
  SteadyTime started_at_;
  SteadyTime last_event_at_{};
  bool seen_event_ = false;
};

}  // namespace velmora::api
