// The tools a direct-LLM turn offers its model, and how the turn runs them.
//
// A `ToolExecutor` is built per turn (the runner's tool executor routes each
// call to a local tool or to the server); the turn loop takes its `Tools()`
// once, at the start of the turn, and calls `Execute` for every tool call the
// model makes, one at a time, on the turn's own thread.
//
//   class EchoExecutor : public runner::ToolExecutor {
//     std::vector<llm::Tool> Tools() override { return {{.name = "echo", ...}}; }
//     base::Result<std::string> Execute(const base::Context&, std::string_view,
//                                       std::string_view input) override {
//       return std::string(input);
//     }
//   };
//
// A turn without tools uses `NoToolExecutor`.
//
// Thread-safety: an executor belongs to one turn and is used by that turn's
// thread only; `Execute` may be cancelled through its context from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/llm/types.h"

namespace velmora::runner {

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // The tool definitions to offer the model.
  virtual std::vector<llm::Tool> Tools() = 0;

  // Runs the tool `name` with `input`, the raw JSON text of the arguments as
  // the model sent them (not checked: it may be empty or malformed). The
  // returned text is what the model is shown as the result; an error's text
  // is shown to the model as the tool result's error, and the turn goes on.
  // `ctx` is the turn's context: cancelling the turn cancels the tool.
  virtual base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                            std::string_view input) = 0;
};

// Offers no tools; `Execute` fails every call with
// `runner: execute "<name>": tool not found`, which the turn loop hands the
// model as the tool result's error.
class NoToolExecutor final : public ToolExecutor {
 public:
  std::vector<llm::Tool> Tools() override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                    std::string_view input) override;
};

}  // namespace velmora::runner
