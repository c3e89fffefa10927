// The tools area: the product's MCP tool servers and the answer route of
// agents' questions. A tool result reaches the chat's running turn through
// the bridge, durable on the product server.
#include "api/tools/mcp_http_handler.h"
#include "api/turns/events/turn_event_writer.h"
#include "app/servergraph/areas.h"
#include "workflows/workflow_definition.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildToolsServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(
      RequireMembers("MCPHTTPHandler", {{"store", g.state.store != nullptr},
                                        {"workspace_events", g.events.workspace != nullptr},
                                        {"authorizer", f.authorizer != nullptr},
                                        {"turns", g.runtime.turns != nullptr},
                                        {"tool_requests", f.tool_requests != nullptr},
                                        {"tool_results", f.tool_results != nullptr}}));
  const auto& store = g.state.store;
  const auto& hub = g.events.workspace;
  AreaServices out;
  auto velmora_tools = api::buildVelmoraToolsRegistry({.store = store,
                                                       .tool_requests = f.tool_requests,
                                                       .workspace_events = hub,
                                                       .audit_logger = g.audit.logger},
                                                      productToolRegistrations());
  if (!velmora_tools) return base::Fail(velmora_tools.error());
  api::MCPTurnToolResultWriter write_result =
      [turns = g.runtime.turns, event_store = f.turn_routes.event_store, hub](
          const std::string& turn_id, const std::string& call_id, const std::string& text,
          bool is_error, bool durable) -> base::Status {
    return api::ProjectedTurnEventWriter(turns, durable ? event_store.get() : nullptr, hub, turn_id)
        .WriteDurableToolResult(call_id, is_error ? "" : text, is_error ? text : "");
  };
  const auto mcp_options = [&](std::string name, std::string path, std::string source) {
    return api::MCPHTTPHandlerOptions{.server_name = std::move(name),
                                      .base_path = std::move(path),
                                      .source_type = std::move(source),
                                      .store = store,
                                      .workspace_events = hub,
                                      .authorizer = f.authorizer,
                                      .active_turn =
                                          [turns = g.runtime.turns](const std::string& chat_id) {
                                            return turns->GetActiveTurn(chat_id).turn_id;
                                          },
                                      .write_turn_tool_result = write_result,
                                      .tool_results = f.tool_results,
                                      .logger = f.logger};
  };
  auto velmora_mcp = api::NewMCPHTTPHandler(
      *velmora_tools,
      mcp_options("velmora-tools", "/api/internal/mcp/velmora-tools", "builtin_velmora"));
  for (auto& [name, h] : velmora_mcp->Handlers()) {
    out.handlers["VelmoraToolsMCPHTTPHandler." + name] = std::move(h);
  }
  if (f.workflow_store) {
    // The tools change artifacts through the process's one workflow store,
    // whose hook announces the changes on the workspace stream.
    auto workflow_tools = api::buildWorkflowToolRegistry(store, f.workflow_ports.artifacts.get(),
                                                         workflows::builtinDefinitionsFS());
    if (!workflow_tools) return base::Fail(workflow_tools.error());
    auto workflow_mcp = api::NewMCPHTTPHandler(*workflow_tools, mcp_options("", "", ""));
    for (auto& [name, h] : workflow_mcp->Handlers()) {
      out.handlers["WorkflowToolsMCPHTTPHandler." + name] = std::move(h);
    }
  }
  auto tools = api::NewToolsHandler(store, f.tool_requests, f.authorizer, hub);
  out.handlers["ToolsHandler.HandleToolResponse"] = tools->ResponseHandler();
  return out;
}

}  // namespace velmora::servergraph
