// Translation of an agent process's events into the runner protocol's turn
// records: each event that concerns the turn becomes one "turn/update"
// (`TurnEvent`), and the stream ends with exactly one `TurnLifecycle`.
//
//   TranslateState state;
//   (void)TranslateBetweenTurnEvents(ctx, turn_id, collected, &state, emit);
//   base::Status st = TranslateTurnWithState(ctx, turn_id, process->Events().Queue(), &state,
//   emit);
//   // emit saw TurnEvents numbered 1, 2, ... then one TurnLifecycle;
//   // st holds the context's error when the turn was cancelled.
//
// Native sub-agents an agent launches inside a tool call are followed while
// the turn lasts; any still open when the turn ends are reported once as a
// failed tool update whose input says "subagentState":"disconnected".
//
// Thread-safety: a state belongs to one turn's task; the emit callback is
// called on that task, in event order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "providers/acp/events.h"
#include "providers/acp/process/process.h"
#include "runnerproto/message.h"
#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"

namespace velmora::acpexec {

// Hands one runner-to-server record on; never fails towards the caller.
using EmitFunc = std::function<void(runnerproto::Message)>;

struct NativeSubagentOutput {
  acp::ACPEvent launch;  // the latest launch event of the sub-agent
  std::string output;    // its output text so far
};

// The per-turn translation state, shared by the replay and the live stream
// so the sequence numbers run on and the sub-agents opened in either are
// closed once.
struct TranslateState {
  // Ordered by tool call id so the closing updates go out in byte order.
  std::map<std::string, NativeSubagentOutput> native_subagents;
  int64_t seq = 0;  // the last "seq" sent
  std::optional<acp::TurnUsageEvent> usage;
  std::string stop_reason;
  // The live stream ended by its channel closing, before the agent completed
  // or failed the turn: its process was stopped.
  bool stream_closed = false;

  // Reports every open sub-agent as failed and disconnected, in ascending
  // tool call id order, and forgets them.
  void FinishNativeSubagents(std::string_view turn_id, const EmitFunc& emit);
};

// Translates the live stream until the agent completes or fails the turn,
// the channel closes (completed), or `ctx` ends (cancelled; returns the
// context's error). `state` null: a fresh one of its own.
base::Status TranslateTurnWithState(const base::Context& ctx, std::string_view turn_id,
                                    base::Channel<acp::ACPEventPtr>& events, TranslateState* state,
                                    const EmitFunc& emit);

// Replays the events the process produced between two prompts. Updates pass
// on; of the lifecycles only "cancelled" does, since the earlier prompt's
// ending is not this turn's. The stored usage is left as it was.
base::Status TranslateBetweenTurnEvents(const base::Context& ctx, std::string_view turn_id,
                                        const std::vector<acp::ACPEventPtr>& events,
                                        TranslateState* state, const EmitFunc& emit);

// The structured error of an agent "error" event.
runnerproto::WireError WireErrorFromACP(const acp::ACPEvent& ev, std::string_view message);

// The final content of a sub-agent: its output as one text block, else the
// launch event's own content (empty when it has none).
std::vector<runnerproto::ToolContentBlock> NativeSubagentFinalContent(
    const NativeSubagentOutput& sub);

// The text an "error" event reports.
std::string ErrorEventMessage(const acp::ACPEvent& ev);

// An agent's tool-call locations as turn records.
std::vector<runnerproto::ToolLocationBlock> ToolLocationsFromACP(
    const std::vector<acp::ToolCallLocation>& in);

}  // namespace velmora::acpexec
