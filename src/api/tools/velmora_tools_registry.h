// The registries behind the server's own tool servers: "velmora-tools" (the
// product tools) and "spec-tools" (the workflow tools), and the backend tool
// set of the built-in tools.
//
// Product tools are registered from a table of registration functions, so an
// area that owns a tool (the chats area owns the title and thread tools)
// hands its registration in without this area depending on it:
//
//   VelmoraToolRegistrations regs = DefaultVelmoraToolRegistrations();
//   regs.table["set_thread_title"] = {registerChatTitleTool};
//   regs.thread_tools = registerThreadTools;
//   VM_ASSIGN_OR_RETURN(auto reg, buildVelmoraToolsRegistry(deps, regs));
//
// Every build runs once at start-up; its error stops the start, so no
// partially filled registry is ever served.
//
// Thread-safety: the builders are plain functions; the registries they give
// are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/audit_logger.h"
#include "api/store/store.h"
#include "api/tools/tool_requests.h"
#include "base/error.h"
#include "mcp/registry.h"
#include "workflows/file_tree.h"
#include "workflows/store.h"
#include "workflows/tools/workflow_tools.h"

namespace velmora::api {

struct VelmoraToolRegistryDeps {
  std::shared_ptr<api::Store> store;
  std::shared_ptr<ToolRequestRegistry> tool_requests;
  std::shared_ptr<WorkspaceEventHub> workspace_events;
  std::shared_ptr<AuditLogger> audit_logger;  // may be null
};

using VelmoraToolRegister =
    std::function<base::Status(mcp::ToolRegistry& registry, const VelmoraToolRegistryDeps& deps)>;

struct VelmoraToolRegistration {
  VelmoraToolRegister register_tool;
};

struct VelmoraToolRegistrations {
  // By tool name; run in the order of the names given to registerVelmoraTools.
  std::map<std::string, VelmoraToolRegistration> table;
  // The six thread tools; run after the table when a store is given.
  VelmoraToolRegister thread_tools;
};

// The names registerVelmoraTools takes from the table, in order.
const std::vector<std::string>& VelmoraTableToolNames();

// The table with the registrations this area owns: velmora_AskUserQuestion.
VelmoraToolRegistrations DefaultVelmoraToolRegistrations();

// For each name in `names` (VelmoraTableToolNames() when empty), in order:
// "register Velmora tool %q: missing registration" for a name without an
// entry, "register Velmora tool %q: %w" when its entry fails; then, with a
// store, the thread tools ("register thread tools: %w").
base::Status registerVelmoraTools(mcp::ToolRegistry& registry, const VelmoraToolRegistryDeps& deps,
                                  const VelmoraToolRegistrations& registrations,
                                  const std::vector<std::string>& names = {});

// A new registry filled by registerVelmoraTools; its error unchanged.
base::Result<std::shared_ptr<mcp::ToolRegistry>> buildVelmoraToolsRegistry(
    const VelmoraToolRegistryDeps& deps, const VelmoraToolRegistrations& registrations,
    const std::vector<std::string>& names = {});

// Stores each definition with source "builtin" in a background context:
// "register builtin workflow %q: %w". An id that a workspace's draft holds
// is refused rather than adopted.
base::Status registerBuiltinWorkflows(workflows::ArtifactStore& store,
                                      const std::vector<workflows::WorkflowDefinition>& defs);

// The workflow tool registry. With a workflow store the built-in workflows
// are loaded ("load builtin workflows: %w") and stored in it with source
// "builtin" ("register builtin workflow %q: %w"); either failure stops the
// set-up. Without one the registry stays empty. Then the fifteen workflow
// tools are registered over the two chat resolvers below ("register workflow
// MCP tools: %w").
base::Result<std::shared_ptr<mcp::ToolRegistry>> buildWorkflowToolRegistry(
    std::shared_ptr<api::Store> store, workflows::ArtifactStore* artifacts,
    const workflows::FileTree& builtins = workflows::builtinDefinitionsFS());
// The same with a workflow store made by the store's workflows port
// (WorkflowStoreFor; none without the port), kept by the registry.
base::Result<std::shared_ptr<mcp::ToolRegistry>> buildStoreWorkflowToolRegistry(
    std::shared_ptr<api::Store> store, WorkflowArtifactStoreProvider* own_workflows,
    const workflows::FileTree& builtins = workflows::builtinDefinitionsFS());

// The chat's workflow instance, checked against the chat's session
// ("workflow instance resolver: ..."), and the session's workspace project
// ("workflow session resolver: ..."); both read on a fresh background
// context. `keep_alive` is held for as long as the resolver lives.
tools::InstanceResolver workflowInstanceResolverForChats(
    std::shared_ptr<api::Store> store, workflows::ArtifactStore* artifacts,
    std::shared_ptr<void> keep_alive = nullptr);
tools::SessionProjectResolver workspaceProjectResolverForChats(std::shared_ptr<api::Store> store);

// The thirteen built-in tools confined to `work_dir` ("register default MCP
// tools: %w"), then set_thread_title when a title registration is given
// ("register chat title MCP tool: %w"), then the workflow tools whose names
// are not taken ("register workflow MCP tool %q: %w"), over the store's
// workflows port.
base::Result<std::shared_ptr<mcp::ToolRegistry>> buildBackendToolRegistry(
    const std::string& work_dir, std::shared_ptr<api::Store> store,
    WorkflowArtifactStoreProvider* own_workflows, const VelmoraToolRegister& chat_title_tool = {});

}  // namespace velmora::api
