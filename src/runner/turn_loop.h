// The direct-LLM turn: the runner answers a dispatched turn itself by
// streaming a model, running the model's tool calls as they arrive and
// feeding their results back, round after round, until the model answers
// without calling a tool.
//
//   auto adapter = llm::NewAdapter(config);
//   runner::NoToolExecutor no_tools;
//   base::Status st = runner::ExecuteTurnWithTools(
//       turn_ctx, **adapter, executor ? executor.get() : &no_tools,
//       [&](runnerproto::Message m) { emitMessage(std::move(m)); }, dispatch);
//   if (!st) log.Debug("runner client: turn ended with error", "error", st.error());
//
// What the emit callback receives, in order: "turn/update" records
// (`TurnEvent`, `seq` 1, 2, ... across every round and retry of the turn) for
// each token, non-blank thinking, tool call and tool result, then exactly one
// `TurnLifecycle`: "completed" with the token totals of all rounds, "failed"
// with the error's text, or "cancelled". The context's end wins over anything
// the model stream reports at the same moment, so a cancelled turn always
// ends "cancelled".
//
// A round whose model call is refused because of the offered tools, before
// the model produced any output, is rerun once without tools for the rest of
// the turn. The number of rounds that run tools is bounded: a model that asks
// for a tool after the limit ends the turn "failed" with "tool round limit
// reached (N)" and that call is not run.
//
// Thread-safety: runs on the turn's own thread, which is the only one that
// calls the emit callback and the executor; the context may be cancelled
// from any thread.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "providers/llm/adapter.h"
#include "runner/tool_executor.h"
#include "runnerproto/message.h"
#include "runnerproto/turn.h"

namespace velmora::runner {

// How many rounds of one turn may run tools when the runner sets no limit.
inline constexpr int kDefaultMaxToolRounds = 200;

struct TurnLoopOptions {
  // The most rounds of one turn that may run tools; 0 or less means
  // kDefaultMaxToolRounds.
  int max_tool_rounds = kDefaultMaxToolRounds;
};

// Receives each `TurnEvent` and the one `TurnLifecycle` of the turn; must be
// set. Called on the turn's thread; its failures are its own (the turn does
// not look).
using EmitFunc = std::function<void(runnerproto::Message)>;

// Runs the whole turn (see above) with the conversation, model and provider of
// `turn` and returns when its lifecycle has been emitted. `executor` may be
// null: the turn then offers no tools. Returns an error, "runner: stream: "
// followed by the adapter's error, only when a model call could not start;
// a failure inside the stream, a failed tool or a cancellation is reported
// through the lifecycle alone.
base::Status ExecuteTurnWithTools(const base::Context& ctx, const llm::Adapter& adapter,
                                  ToolExecutor* executor, const EmitFunc& emit,
                                  const runnerproto::DispatchTurn& turn,
                                  const TurnLoopOptions& options = {});

}  // namespace velmora::runner
