// The runner's tool executor of direct-model turns.
#include "runnertool/mcp_tool_executor.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/registry.h"
#include "mcp/tools/tools.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/protocol.h"
#include "velmoratools/definitions.h"

namespace velmora::runnertool {

namespace rp = runnerproto;

namespace {

// Names that Execute forwards over the callback port and that NewMCPToolExecutor withholds from
// the registry's part of the offered list, so adding one changes both. A name can be routed
// without being offered: the test expects sixteen tools and write_spec is not among them, yet a
// call to it still goes to the server.
constexpr std::array<std::string_view, 11> kEngineRouted = {"write_spec",
                                                            "read_spec",
                                                            "update_status",
                                                            "set_thread_title",
                                                            "velmora_AskUserQuestion",
                                                            "read_thread",
                                                            "list_threads",
                                                            "list_projects",
                                                            "add_thread_tag",
                                                            "remove_thread_tag",
                                                            "list_workspace_tags"};

// Holds the offered list and the routing for one turn. The list is fixed at construction and is
// not consulted by Execute, so a name the model was never offered is still routed and gets its
// error from whichever side receives it.
class MCPToolExecutor final : public runner::ToolExecutor {
 public:
  MCPToolExecutor(std::unique_ptr<mcp::ExecutorAdapter> executor, std::vector<llm::Tool> tools,
                  runner::CallbackPort* cb, std::string turn_id, std::string chat_id)
      : executor_(std::move(executor)),
        tools_(std::move(tools)),
        cb_(cb),
        turn_id_(std::move(turn_id)),
        chat_id_(std::move(chat_id)) {}

  std::vector<llm::Tool> Tools() override { return tools_; }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                    std::string_view input) override {
    // Routing comes before local execution, because the registry may know these names too and
    // would otherwise answer them here. A name neither side knows, such as "no_such_tool", falls
    // through to the adapter and comes back as "tool not found".
    if (executor_->IsFrontendTool(name) || IsEngineRouted(name))
      return callEngine(ctx, name, input);
    auto out = executor_->Execute(ctx, name, input);
    if (!out)
      return base::Fail(base::Wrap(out.error(), "runnertool: execute {}", base::Quote(name)));
    return out;
  }

 private:
  base::Result<std::string> callEngine(const base::Context& ctx, std::string_view name,
                                       std::string_view input) {
    // The port is checked for each call and not at construction, so an executor built with a null
    // port still runs the local tools.
    if (cb_ == nullptr) {
      return base::Fail(
          base::Errorf("runnertool: tool {} requires the Engine but no callback channel is wired",
                       base::Quote(name)));
    }
    rp::ToolExecuteRequest req;
    // The chat id goes out twice, in the scope and as the request's own field; the tests check
    // both.
    req.scope.chat_id = chat_id_;
    req.scope.turn_id = turn_id_;
    req.chat_id = chat_id_;
    req.tool_name = std::string(name);
    // The frame carries the input as JSON, so text that is not JSON cannot
    // travel unchanged; blank input is sent as absent.
    if (!base::TrimSpace(input).empty()) {
      // Parsing serves as a check: the parsed value is dropped and the original text is put in the
      // request. Malformed input therefore fails before anything is sent.
      auto parsed = base::ParseOrderedJSON(input);
      if (!parsed) {
        return base::Fail(
            base::Wrap(parsed.error(), "runnertool: engine tool_execute {}", base::Quote(name)));
      }
      req.tool_input.text = std::string(input);
    }
    auto reply = cb_->Call(ctx, rp::kMethodToolExecute, rp::ToJSON(req));
    if (!reply) {
      return base::Fail(
          base::Wrap(reply.error(), "runnertool: engine tool_execute {}", base::Quote(name)));
    }
    auto result = rp::FromJSON<rp::ToolExecuteResult>(*reply);
    if (!result) {
      return base::Fail(
          base::Wrap(result.error(), "runnertool: engine tool_execute {}", base::Quote(name)));
    }
    // A reply with error text counts as a failure even when it also has a result. For result
    // "partial" and error "thread gone" the caller gets the error and the partial text is dropped.
    if (!result->error.empty()) {
      return base::Fail(
          base::Errorf("runnertool: engine tool {} failed: {}", base::Quote(name), result->error));
    }
    return result->result;
  }

  std::unique_ptr<mcp::ExecutorAdapter> executor_;
  std::vector<llm::Tool> tools_;
  runner::CallbackPort* cb_;
  std::string turn_id_;
  std::string chat_id_;
};

}  // namespace

bool IsEngineRouted(std::string_view name) {
  for (std::string_view n : kEngineRouted) {
    if (n == name) return true;
  }
  return false;
}

base::Result<std::unique_ptr<runner::ToolExecutor>> NewMCPToolExecutor(std::string_view working_dir,
                                                                       runner::CallbackPort* port,
                                                                       std::string_view turn_id,
                                                                       std::string_view chat_id) {
  auto registry = mcp::NewToolRegistry();
  if (auto st = tools::RegisterAllTools(*registry, tools::NewToolsContext(working_dir)); !st) {
    return base::Fail(base::Wrap(st.error(), "runnertool: register mcp tools"));
  }
  std::vector<llm::Tool> offered;
  for (llm::Tool& t : registry->List()) {
    // Front-end and server-run tools from the registry are left out here. The thread tools join
    // the list through AllVelmoraToolDefs below, which keeps them last and free of duplicates from
    // the registry.
    if (registry->IsFrontendTool(t.name) || IsEngineRouted(t.name)) continue;
    offered.push_back(std::move(t));
  }
  for (llm::Tool& t : velmoratools::AllVelmoraToolDefs()) offered.push_back(std::move(t));
  return std::unique_ptr<runner::ToolExecutor>(
      std::make_unique<MCPToolExecutor>(mcp::NewExecutorAdapter(registry), std::move(offered), port,
                                        std::string(turn_id), std::string(chat_id)));
}

}  // namespace velmora::runnertool
