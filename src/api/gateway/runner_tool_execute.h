// The server's answer to a runner's "tool/execute": a direct-model turn's
// model called one of the product's own tools (thread titles, questions to
// the developer, threads, projects, tags), which act on the server's records,
// so the runner asks the server to run it.
//
// Only the eight product tools run here; anything else (the file and command
// tools run on the runner) is refused before the turn is even looked up.
// The tool runs in a tool environment built for this call alone, as the
// turn's account within the turn's workspace.
//
//   auto service = NewRunnerToolExecuteCallbackService(
//       {.tool_environment = build, .chat_workspace = lookup, .workspace_events = hub});
//   RunnerCallbackServices{.tool_execute = service};
//
// Thread-safety: holds no state between calls; calls run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/gateway/runner_callbacks.h"
#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/registry.h"

namespace velmora::api {

// The product tools the runner may have the server run, trimmed.
bool IsRunnerCallbackExecutableTool(std::string_view name);

// A fresh executor holding the product tools, for one call on one chat; a
// null executor means none is available.
using RunnerCallbackToolEnvironmentBuilder =
    std::function<base::Result<std::shared_ptr<mcp::Executor>>(const base::Context& ctx,
                                                               const Chat& chat)>;
// The workspace a chat belongs to.
using RunnerCallbackChatWorkspace =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& chat_id)>;

struct RunnerToolExecuteOptions {
  RunnerCallbackToolEnvironmentBuilder tool_environment;  // required
  // Checks that a renamed thread is in the turn's workspace before its
  // title event is published; without it only the turn's own chat gets one.
  RunnerCallbackChatWorkspace chat_workspace;
  std::shared_ptr<WorkspaceEventHub> workspace_events;  // none: no title events
};

// The service; see the header comment. A tool's failure is no error of the
// call: it comes back in `error` of the reply.
class GatewayToolExecuteService final : public RunnerToolExecuteCallbackService {
 public:
  explicit GatewayToolExecuteService(RunnerToolExecuteOptions options) : o_(std::move(options)) {}

  // Refusals that need no turn: "runner callback: tool/execute requires
  // chat_id", "... requires tool_name", "runner callback: tool %q is not
  // executable on the Engine callback".
  base::Status Admit(const runnerproto::ToolExecuteRequest& request) override;

  base::Result<runnerproto::ToolExecuteResult> Handle(
      const base::Context& ctx, const RunnerCallbackCall& call,
      const runnerproto::ToolExecuteRequest& request) override;

 private:
  void publishTitleUpdate(const base::Context& ctx, const persistence::RuntimeTurn& turn,
                          const std::string& tool_input);

  RunnerToolExecuteOptions o_;
};

std::shared_ptr<GatewayToolExecuteService> NewRunnerToolExecuteCallbackService(
    RunnerToolExecuteOptions options);

}  // namespace velmora::api
