// Tool results that reached a turn only through its durable event log (a
// product tool the agent called over MCP), merged back into the assistant
// message before its final save: each lands right behind the tool call it
// answers, and nothing already in the message is removed or changed.
//
//   VM_ASSIGN_OR_RETURN(auto events, replayDurableTurnEvents(ctx, turns, port, turn_id));
//   auto [merged, changed] = mergeDurableToolResultsIntoAccumulator(acc, events);
//   if (changed) acc = std::move(merged);
//
// Thread-safety: pure functions over values, except that the replay reads
// the store.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/turns/events/message_accumulator.h"
#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_turn_repository.h"
#include "runtime/runtimeevents/durable_event_port.h"

namespace velmora::api {

// Events per replay call.
inline constexpr int kDurableReplayPageSize = 500;

// Every durable event of the turn in turn-sequence order, read in pages of
// 500. No events (and no error) without the ports or a stored turn row.
base::Result<std::vector<runtimeevents::DurableEvent>> replayDurableTurnEvents(
    const base::Context& ctx, persistence::RuntimeTurnRepository* turns,
    runtimeevents::DurableEventPort* events, const std::string& turn_id);

// The "tool_result" part of a durable event; none when the payload is not a
// tool result or names no tool call.
std::optional<MessagePart> durableToolResultPart(const runtimeevents::DurableEvent& event);

// `parts` with `part` after the last part that matches its tool call (the
// call itself, or a result of it once the call was seen); appended when
// nothing matches.
std::vector<MessagePart> insertToolResultAfterMatchingToolCall(std::vector<MessagePart> parts,
                                                               MessagePart part);

// The accumulator with every durable tool result it does not hold yet, and
// whether any was added.
std::pair<MessageAccumulator, bool> mergeDurableToolResultsIntoAccumulator(
    MessageAccumulator acc, const std::vector<runtimeevents::DurableEvent>& events);

}  // namespace velmora::api
