// The form a turn event goes to the server in when it is too large to send
// whole: over the link's byte cap, or over the count of values the server
// takes from one message.
//
//   if (auto small = ReducedTurnEvent(ev)) send(*small);  // else it is dropped
//
// A tool call, its update or a tool's result keeps everything that says
// which call it is and where it stands (ids, status, title, name, kind, the
// flags), so the server still sees the call finish; its content blocks and
// locations are cut to their leading entries within the tool output preview
// bound, its result and error texts to that many bytes, and an input larger
// than that is left out (an update then keeps the input already known).
// Other events (a message chunk, a thought, a plan) are their content:
// nothing is left to send of them.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>

#include "runnerproto/turn.h"

namespace velmora::runner {

std::optional<runnerproto::TurnEvent> ReducedTurnEvent(const runnerproto::TurnEvent& ev);

}  // namespace velmora::runner
