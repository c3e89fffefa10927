#include "runner/turn_loop.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "runtime/toolretry/toolretry.h"

namespace velmora::runner {
namespace {

using runnerproto::TurnEvent;
using runnerproto::TurnLifecycle;

// The input a tool-call update carries. The record splices it into the
// notification as raw JSON, so arguments that are not one valid JSON value (a
// call cut short, or a model writing nonsense, or worse, text crafted to add
// members to the notification) travel as a JSON string instead.
runnerproto::RawJSON toolInputForUpdate(const std::string& input) {
  if (input.empty()) return {};
  if (base::ParseJSON(input)) return {input};
  return {base::DumpJSONNoHTMLEscape(nlohmann::json(input))};
}

// One model call of a round. A rerun without tools starts a fresh one, so
// nothing of a refused attempt reaches the conversation or the server.
struct Attempt {
  std::string text;                           // the tokens, concatenated
  std::vector<llm::ToolCallData> calls;       // in arrival order
  std::vector<llm::Message> tool_messages;    // one per call, in execution order
  std::optional<llm::CompleteData> complete;  // the last complete event
  bool output_seen = false;                   // a token, tool call or non-blank thinking came
  std::string held_thinking;                  // blank thinking not sent yet
};

class TurnLoop {
 public:
  TurnLoop(const base::Context& ctx, const llm::Adapter& adapter, ToolExecutor& executor,
           const EmitFunc& emit, const runnerproto::DispatchTurn& turn, int max_tool_rounds)
      : ctx_(ctx),
        adapter_(adapter),
        executor_(executor),
        emit_(emit),
        turn_(turn),
        max_tool_rounds_(max_tool_rounds > 0 ? max_tool_rounds : kDefaultMaxToolRounds) {}

  base::Status Run() {
    if (turn_.messages) conversation_ = *turn_.messages;
    tools_ = executor_.Tools();
    while (true) {
      Attempt round;
      if (std::optional<base::Status> over = runRound(round)) return *over;
      ++tool_rounds_;
      llm::Message assistant{.role = "assistant", .content = std::move(round.text)};
      for (llm::ToolCallData& call : round.calls) {
        assistant.tool_calls.push_back(
            {.id = std::move(call.id), .name = std::move(call.name), .arguments = {call.input}});
      }
      conversation_.push_back(std::move(assistant));
      for (llm::Message& m : round.tool_messages) conversation_.push_back(std::move(m));
    }
  }

 private:
  // How reading a stream stopped.
  enum class StreamEnd { kClosed, kRetryWithoutTools, kTurnOver };

  // Runs one round to its end. Returns nothing when the round finished with
  // tool calls (`round` then holds them); otherwise the turn is over, its
  // lifecycle has been emitted, and the result is what the turn returns.
  std::optional<base::Status> runRound(Attempt& round) {
    while (true) {
      round = Attempt{};
      // A turn cancelled between rounds starts no further (paid) model call.
      if (ctx_.Done()) return endCancelled();
      base::Result<std::unique_ptr<llm::EventStream>> stream = adapter_.Stream(
          ctx_, conversation_, {.model = turn_.model, .provider = turn_.provider, .tools = tools_});
      if (!stream) {
        const base::Error& err = stream.error();
        // An adapter that sends its request before returning fails here when
        // the turn is cancelled meanwhile: that is a cancellation, not a
        // failure of the model call.
        if (ctx_.Done()) return endCancelled();
        if (!tools_.empty() && toolretry::isToolsUnsupportedError(err)) {
          tools_.clear();
          continue;
        }
        failed(err.message());
        return base::Fail(base::Wrap(err, "runner: stream"));
      }
      switch (consume(**stream, round)) {
        case StreamEnd::kRetryWithoutTools:
          tools_.clear();
          continue;
        case StreamEnd::kTurnOver:
          return base::Ok();
        case StreamEnd::kClosed:
          break;
      }
      if (round.complete) addTotals(*round.complete);
      if (!round.calls.empty()) return std::nullopt;
      emitLifecycle({.status = std::string(runnerproto::kTurnStatusCompleted),
                     .input_tokens = input_tokens_,
                     .output_tokens = output_tokens_,
                     .cache_read_tokens = cache_read_tokens_,
                     .cache_write_tokens = cache_write_tokens_});
      return base::Ok();
    }
  }

  // Reads the stream to its end, handling each event as it arrives; tools run
  // here, between two reads, so the upstream waits while a tool runs.
  StreamEnd consume(llm::EventStream& stream, Attempt& a) {
    while (true) {
      std::optional<llm::Event> ev = stream.Next();
      // The end of the context wins over whatever the stream had ready at the
      // same moment, the stream's own "context cancelled" error included.
      if (ctx_.Done()) {
        cancelled();
        return StreamEnd::kTurnOver;
      }
      if (!ev) return StreamEnd::kClosed;
      switch (ev->type) {
        case llm::EventType::kToken:
          a.output_seen = true;
          a.text += ev->token;
          emitEvent({.type = std::string(runnerproto::kEventTypeToken), .token = ev->token});
          break;
        case llm::EventType::kToolCall:
          a.output_seen = true;
          if (!ev->tool_call) break;
          if (tool_rounds_ >= max_tool_rounds_) {
            failed(fmt::format("tool round limit reached ({})", max_tool_rounds_));
            return StreamEnd::kTurnOver;
          }
          runTool(*ev->tool_call, a);
          break;
        case llm::EventType::kThinking:
          // Blank thinking is held and sent in front of the next real
          // thinking of this attempt, or dropped with the attempt.
          if (base::TrimSpace(ev->thinking).empty()) {
            a.held_thinking += ev->thinking;
            break;
          }
          a.output_seen = true;
          emitEvent({.type = std::string(runnerproto::kEventTypeThinking),
                     .thinking = std::move(a.held_thinking) + ev->thinking});
          a.held_thinking.clear();
          break;
        case llm::EventType::kComplete:
          if (ev->complete) a.complete = std::move(*ev->complete);
          break;
        case llm::EventType::kError: {
          std::string text = ev->error ? ev->error->Text() : std::string();
          if (ev->error && !tools_.empty() && !a.output_seen &&
              toolretry::isToolsUnsupportedError(text)) {
            return StreamEnd::kRetryWithoutTools;
          }
          failed(std::move(text));
          return StreamEnd::kTurnOver;
        }
      }
    }
  }

  void runTool(const llm::ToolCallData& call, Attempt& a) {
    a.calls.push_back(call);
    emitEvent({.type = std::string(runnerproto::kEventTypeToolCall),
               .tool_call_id = call.id,
               .tool_name = call.name,
               .tool_input = toolInputForUpdate(call.input)});
    base::Result<std::string> out = executor_.Execute(ctx_, call.name, call.input);
    std::string result;
    std::string error;
    if (out) {
      result = std::move(*out);
    } else {
      error = out.error().message();
    }
    emitEvent({.type = std::string(runnerproto::kEventTypeToolResult),
               .tool_call_id = call.id,
               .tool_result = result,
               .tool_error = error});
    a.tool_messages.push_back(
        {.role = "tool",
         .tool_result = llm::ToolResultData{
             .tool_call_id = call.id, .result = std::move(result), .error = std::move(error)}});
  }

  void addTotals(const llm::CompleteData& c) {
    input_tokens_ += c.input_tokens;
    output_tokens_ += c.output_tokens;
    if (!c.usage) return;
    cache_read_tokens_ += c.usage->cache_read_tokens.value_or(0);
    cache_write_tokens_ +=
        c.usage->cache_write_5m_tokens.value_or(0) + c.usage->cache_write_1h_tokens.value_or(0);
  }

  void emitEvent(TurnEvent ev) {
    ev.turn_id = turn_.turn_id;
    ev.seq = ++seq_;
    emit_(std::move(ev));
  }

  void emitLifecycle(TurnLifecycle lc) {
    lc.turn_id = turn_.turn_id;
    emit_(std::move(lc));
  }

  void failed(std::string error) {
    emitLifecycle(
        {.status = std::string(runnerproto::kTurnStatusFailed), .error = std::move(error)});
  }

  void cancelled() { emitLifecycle({.status = std::string(runnerproto::kTurnStatusCancelled)}); }

  // A cancelled turn is a turn that ended as asked, not a failure.
  base::Status endCancelled() {
    cancelled();
    return base::Ok();
  }

  const base::Context& ctx_;
  const llm::Adapter& adapter_;
  ToolExecutor& executor_;
  const EmitFunc& emit_;
  const runnerproto::DispatchTurn& turn_;
  const int max_tool_rounds_;

  std::vector<llm::Message> conversation_;
  std::vector<llm::Tool> tools_;  // emptied at most once, never refilled
  int64_t seq_ = 0;
  int tool_rounds_ = 0;  // rounds that ran their tool calls
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  int64_t cache_read_tokens_ = 0;
  int64_t cache_write_tokens_ = 0;
};

}  // namespace

base::Status ExecuteTurnWithTools(const base::Context& ctx, const llm::Adapter& adapter,
                                  ToolExecutor* executor, const EmitFunc& emit,
                                  const runnerproto::DispatchTurn& turn,
                                  const TurnLoopOptions& options) {
  NoToolExecutor no_tools;
  TurnLoop loop(ctx, adapter, executor ? *executor : no_tools, emit, turn, options.max_tool_rounds);
  return loop.Run();
}

}  // namespace velmora::runner
