// Fan-out of committed turn events.
#include "api/turns/events/runtime_event_projector.h"

#include "api/turns/events/api_tables.h"
#include "api/turns/events/latency_recorder.h"
#include "base/strings.h"

namespace velmora::api {

// The null reservation makes the turn stream take the committed path.
base::Status RuntimeEventProjector::Project(runtimeevents::DurableEvent event) const {
  return ProjectReserved(std::move(event), nullptr);
}

// Publishes to the turn stream, then the workspace stream, then calls the observer and the usage
// hook. A turn stream error ends the fan-out before the other three. A workspace error is held
// back and returned once observer and usage have run, and a usage error is only logged.
base::Status RuntimeEventProjector::ProjectReserved(
    runtimeevents::DurableEvent event, const ChatTurnSequenceReservation* reservation) const {
  // A blank configured id gives way to the turn id, then to "unknown", so the recorder never gets
  // an empty one.
  std::string correlation = base::Trimmed(latency_correlation_id);
  if (correlation.empty()) correlation = event.turn_id;
  if (correlation.empty()) correlation = "unknown";
  LatencyRecorder spans(correlation, latency_logger, latency_threshold,
                        std::chrono::milliseconds(75));
  spans.SetBase([&] {
    LatencyRecorder::Attrs a{
        {"workspace_id", event.workspace_id},
        {"chat_id", event.chat_id},
        {"turn_id", event.turn_id},
        {"run_id_present", !event.run_id.empty()},
        {"event_type", event.event_type},
        {"payload_bytes", static_cast<int64_t>(event.payload.size())},
        {"workspace_seq", event.workspace_seq},
        {"turn_seq", event.turn_seq},
        {"workspace_subscriber_count",
         static_cast<int64_t>(workspaces ? workspaces->SubscriberCount(event.workspace_id) : 0)}};
    // Zero and false without a turn manager.
    for (auto& kv :
         activeTurnLatencyAttrs(turns.get(), event.workspace_id, event.chat_id, event.turn_id)) {
      a.emplace_back(kv.first, std::move(kv.second));
    }
    return a;
  });
  LatencyRecorder::Clock::duration turn_d{0}, ws_d{0}, usage_d{0};
  // Reads the durations at the time it is called, so after an early return the steps not reached
  // count as zero.
  auto total_attrs = [&] {
    return LatencyRecorder::Attrs{{"turn_publish_duration_ms", WholeMillis(turn_d)},
                                  {"workspace_publish_duration_ms", WholeMillis(ws_d)},
                                  {"usage_aggregate_duration_ms", WholeMillis(usage_d)}};
  };
  auto total_start = LatencyRecorder::Clock::now();

  auto turn_start = LatencyRecorder::Clock::now();
  ChatTurnEventPtr published;
  if (turns && !event.turn_id.empty()) {
    // A reservation counts only if it holds this event's turn_seq; with another number, or none,
    // the event is published under its own turn id and sequence.
    base::Result<ChatTurnEventPtr> r =
        reservation && reservation->seq == event.turn_seq
            ? turns->PublishReservedEvent(*reservation, event.event_type, event.payload)
            : turns->PublishCommittedEvent(event.turn_id, event.turn_seq, event.event_type,
                                           event.payload);
    turn_d = LatencyRecorder::Clock::now() - turn_start;
    // A turn the manager doesn't know is no failure: `published` stays null and the event still
    // goes to the workspace.
    if (!r && !base::Is(r.error(), ErrChatTurnNotFound)) {
      spans.Record("server.runtime_event.project.turn_stream", turn_start, r.error());
      spans.Record("server.runtime_event.project.total", total_start, r.error(), total_attrs);
      return base::Fail(r.error());
    }
    if (r) published = *r;
  }
  // Also reached when the turn step was skipped or the turn was not found; both are recorded
  // without an error.
  spans.Record("server.runtime_event.project.turn_stream", turn_start, std::nullopt);
  // The observer reads the turn's own event when there is one; the hub
  // then takes the payload itself, not a copy, unless usage reads it after.
  const bool payload_read_later = usage || (turn_event_observer && !published);

  base::Status hub_status;
  if (workspaces) {
    auto ws_start = LatencyRecorder::Clock::now();
    // After a move event.payload has no defined content. A new step below that reads it must
    // therefore also be counted in payload_read_later.
    auto r = workspaces->PublishCommittedEvent(
        {.workspace_id = event.workspace_id,
         .workspace_seq = event.workspace_seq,
         .chat_id = event.chat_id,
         .turn_id = event.turn_id,
         .seq = event.turn_seq,
         .type = event.event_type,
         .data = payload_read_later ? event.payload : std::move(event.payload)});
    // Kept instead of returned, so that the steps below still run.
    if (!r) hub_status = base::Fail(r.error());
    ws_d = LatencyRecorder::Clock::now() - ws_start;
    spans.Record("server.runtime_event.project.workspace_stream", ws_start,
                 hub_status ? std::nullopt : std::optional(hub_status.error()));
  }

  if (turn_event_observer) {
    // `published` is null without a turn manager, a turn id or a known turn; the observer then
    // gets an event put together from the committed one's fields.
    if (published) {
      turn_event_observer(*published);
    } else {
      turn_event_observer(
          ChatTurnEvent{event.turn_id, event.turn_seq, event.event_type, event.payload});
    }
  }

  if (usage) {
    auto usage_start = LatencyRecorder::Clock::now();
    base::Status u = usage(base::Context::Background(), event);
    // Taken before the warning is logged, so logging doesn't count as aggregation time.
    usage_d = LatencyRecorder::Clock::now() - usage_start;
    // The failure shows up in the log and in the usage span but leaves the returned status alone.
    if (!u) {
      spans.logger().Warn(
          "agent run usage aggregation failed during runtime event projection",
          {log::String("event_id", event.id), log::String("workspace_id", event.workspace_id),
           log::String("run_id", event.run_id), log::String("event_type", event.event_type),
           log::String("error", u.error().message())});
    }
    spans.Record("server.runtime_event.project.usage_aggregate", usage_start,
                 u ? std::nullopt : std::optional(u.error()));
  }

  // Carries the workspace error if there was one, never the one from usage.
  spans.Record("server.runtime_event.project.total", total_start,
               hub_status ? std::nullopt : std::optional(hub_status.error()), total_attrs);
  return hub_status;
}

}  // namespace velmora::api
