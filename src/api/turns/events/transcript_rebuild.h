// Rebuilds a turn's message accumulator from its recorded events, live turn
// events or durable runtime events, so a message can be shown with its parts
// after the running turn's own accumulator is gone.
//
//   MessageAccumulator acc = accumulatorFromDurableEvents(stored_events);
//   std::optional<std::string> parts = acc.MarshalParts();
//
// An event whose data does not decode is skipped; so is every type that
// does not shape the message ("error", "cancelled", "message_complete", ...).
// Data is parsed through base::ParseOrderedJSON, whose depth cap bounds the
// nesting a runner or client can make the decoders walk.
//
// Thread-safety: pure functions over values the caller owns.
#pragma once

#include <string>
#include <vector>

#include "api/store/turn_transcript_rebuild.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/message_accumulator.h"
#include "runtime/runtimeevents/durable_event_port.h"

namespace velmora::api {

MessageAccumulator accumulatorFromTurnEvents(const std::vector<ChatTurnEvent>& events);
// The events in turn sequence order.
MessageAccumulator accumulatorFromDurableEvents(
    const std::vector<runtimeevents::DurableEvent>& events);
// The SQLite store's rebuild of a turn's assistant message from its stored
// durable events (in turn sequence order): the accumulator's parts and text.
RebuiltTurnTranscript RebuildTurnTranscript(const std::vector<persistence::RuntimeEvent>& events);
// Applies one event; a null accumulator is left alone.
void applyTurnEventToAccumulator(MessageAccumulator* acc, const std::string& turn_id, int64_t seq,
                                 const std::string& type, const std::string& data);

}  // namespace velmora::api
