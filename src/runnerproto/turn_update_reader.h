// The turn events of a "turn/update" or "turn/updates" notification, read
// straight from the message text.
//
// A runner's busiest traffic is its turn events, one or a list per
// notification. Reading such a message as a JSON document and then decoding
// the record from it builds every value twice; this reader builds the
// records as the text is read, through base::ParseJSONEvents, so the
// message is held to the same limits and parser rules as any other.
//
//   if (auto events = runnerproto::ReadTurnUpdateNotification(text, limits)) {
//     for (TurnEvent& ev : *events) deliver(std::move(ev));
//   } else {
//     // anything else (another message, or one this reader does not take
//     // whole): the usual road
//   }
//
// It takes a message only when it can say exactly what the usual road would
// make of it: a JSON-RPC notification (no id, or a null one) whose "method"
// member comes before its "params", whose params and events are objects,
// whose members each come once, and whose events carry only string,
// integer, boolean and number members (or null ones). Tool input, tool
// content and locations, plans and structured errors, invalid text, text
// past the limits, members of the wrong type: nullopt, and the usual road
// gives them their refusal or their decoding.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/turn.h"

namespace velmora::runnerproto {

// The events of the notification `text`, as decoding its params with
// FromJSON<TurnEvent> ("turn/update": one event) or FromJSON<TurnEventBatch>
// ("turn/updates") would give them; nullopt when `text` is anything else or
// not taken whole (see above).
std::optional<std::vector<TurnEvent>> ReadTurnUpdateNotification(std::string_view text,
                                                                 const base::JSONLimits& limits);

}  // namespace velmora::runnerproto
