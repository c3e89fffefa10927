/*
 * Turns event arrivals and processing times into latency spans for one turn. An arrival enters the
 * shared rate window, is compared with the previous arrival, and yields a gap and a rate that the
 * caller passes on to recordProcessing after handling the event. Both paths drop short durations
 * before building attributes and end in the same call to the span log. The tracker remembers the
 * last arrival, so arrivals must be given in time order.
 */
#include "api/turns/llm/provider_stream_latency.h"

#include "base/strings.h"

namespace velmora::api {

namespace {

// The cast cuts toward zero: 500.9 ms is logged as 500, so a logged value may be slightly below
// the duration compared with the threshold.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// `turn` is read here and its fields copied, so it may go away afterwards; `rate` is kept by
// reference and must outlive the tracker.
ProviderStreamLatencyTracker::ProviderStreamLatencyTracker(
    log::Logger logger, std::string_view correlation_id, std::string provider_type,
    std::string provider_name, const LatencyTurnRef* turn, std::string model,
    LatencyRateWindow& rate)
    : logger_(std::move(logger)),
      rate_(rate),
      correlation_id_(base::Trimmed(correlation_id)),
      provider_type_(std::move(provider_type)),
      provider_name_(std::move(provider_name)),
      model_(std::move(model)),
      started_at_(std::chrono::steady_clock::now()) {
  if (correlation_id_.empty()) correlation_id_ = "unknown";
  if (turn) {
    chat_id_ = turn->chat_id;
    workspace_id_ = turn->workspace_id;
    turn_id_ = turn->turn_id;
    // The test is on the text, so an id given as the word "unknown" also gives way to the turn id.
    if (correlation_id_ == "unknown" && !base::Trimmed(turn->turn_id).empty()) {
      correlation_id_ = turn->turn_id;
    }
  }
}

ProviderStreamLatencyTracker::Arrival ProviderStreamLatencyTracker::recordEventArrival(
    const base::Context& ctx, std::string_view event_type, SteadyTime arrival) {
  // Recording comes before reading the rate, so an event counts itself: the first one in an empty
  // 5 s window reads 0.2 per second.
  rate_.Record(arrival);
  Arrival out{.events_per_second = rate_.Rate(arrival)};
  // Without a predecessor, last_event_at_ is still the clock's epoch, and subtracting it would
  // report a huge false gap.
  if (!seen_event_) {
    seen_event_ = true;
    last_event_at_ = arrival;
    return out;
  }
  out.gap = arrival - last_event_at_;
  // Moved forward even when no span follows, so short gaps never add up: arrivals at 0, 300 and
  // 600 ms give two gaps of 300 ms and no span.
  last_event_at_ = arrival;
  // Most events are far below the threshold: building the attributes of a
  // span that is not kept would cost every token a map of allocations.
  if (!kept(out.gap, kProviderEventGapThreshold)) return out;
  observability::LatencyAttrs attrs = baseAttrs(event_type, out.events_per_second);
  attrs["provider_event_gap_ms"] = WholeMillis(out.gap);
  recordWithResultAndError(ctx, kProviderEventGapSpan, out.gap, kProviderEventGapThreshold, "ok",
                           "agent", "agent_busy", std::move(attrs));
  return out;
}

void ProviderStreamLatencyTracker::recordProcessing(const base::Context& ctx,
                                                    std::string_view event_type,
                                                    std::chrono::nanoseconds processing,
                                                    std::chrono::nanoseconds gap, bool continued,
                                                    double events_per_second) {
  // Only the processing time decides; a 2 s gap with 99 ms of processing logs nothing here.
  if (!kept(processing, kEventProcessingThreshold)) return;
  observability::LatencyAttrs attrs = baseAttrs(event_type, events_per_second);
  attrs["provider_event_gap_ms"] = WholeMillis(gap);
  attrs["event_processing_ms"] = WholeMillis(processing);
  recordWithResultAndError(ctx, kEventProcessingSpan, processing, kEventProcessingThreshold,
                           continued ? "ok" : "stopped", "velmora", "velmora_added_delay",
                           std::move(attrs));
}

// The threshold itself counts: 500 ms is kept for a gap, 499 ms is not.
bool ProviderStreamLatencyTracker::kept(std::chrono::nanoseconds duration,
                                        std::chrono::nanoseconds threshold) const {
  // The same rule the span log applies.
  return logger_.handler() != nullptr && duration >= threshold;
}

// The model's name stays out of the log; only whether it is non-blank is told. The chat, workspace
// and turn ids are empty when no turn was given.
observability::LatencyAttrs ProviderStreamLatencyTracker::baseAttrs(
    std::string_view event_type, double events_per_second) const {
  return {
      {"workspace_id", workspace_id_},
      {"chat_id", chat_id_},
      {"turn_id", turn_id_},
      {"provider_type", provider_type_},
      {"provider_name", provider_name_},
      {"model_known", !base::TrimSpace(model_).empty()},
      {"stream_event_type", std::string(event_type)},
      {"stream_events_per_second", events_per_second},
  };
}

void ProviderStreamLatencyTracker::recordWithResultAndError(
    const base::Context& ctx, std::string_view span, std::chrono::nanoseconds duration,
    std::chrono::nanoseconds threshold, std::string result, std::string owner, std::string impact,
    observability::LatencyAttrs attrs) const {
  observability::LogLatencySpan(ctx, logger_,
                                {.correlation_id = correlation_id_,
                                 .component = "server.streaming",
                                 .span = std::string(span),
                                 .duration = duration,
                                 .threshold = threshold,
                                 .result = std::move(result),
                                 .owner = std::move(owner),
                                 .impact = std::move(impact),
                                 .attrs = std::move(attrs)});
}

}  // namespace velmora::api
