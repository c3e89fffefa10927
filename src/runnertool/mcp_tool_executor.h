// The tool executor of a direct-model turn with a working directory.
//
// The built-in file, command and web tools run here, against the turn's
// working directory; the thread tools, the write_spec family and the front-end
// tools are sent to the server as "tool/execute" through the turn's
// callback port (the server runs only the thread tools and refuses the rest,
// and that refusal is what the model sees).
//
//   client options: runner::WithToolExecutorFactory(runnertool::NewMCPToolExecutor)
//
// Thread-safety: one executor per turn, used by that turn's thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "runner/services/services.h"
#include "runner/tool_executor.h"

namespace velmora::runnertool {

// Registers the built-in tools for `working_dir`. Fails with
// "runnertool: register mcp tools: %w"; the turn then runs without tools.
// `port` may be null (server-side tools then fail with a clear text) and
// must outlive the executor otherwise.
base::Result<std::unique_ptr<runner::ToolExecutor>> NewMCPToolExecutor(std::string_view working_dir,
                                                                       runner::CallbackPort* port,
                                                                       std::string_view turn_id,
                                                                       std::string_view chat_id);

// True for the names whose calls go to the server.
bool IsEngineRouted(std::string_view name);

}  // namespace velmora::runnertool
