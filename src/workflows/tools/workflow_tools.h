// The workflow tools: the fifteen operations of the workflow catalogue as
// MCP tools, each working on the workflow instance bound to the calling chat.
//
//   VM_RETURN_IF_ERROR(RegisterWorkflowTools(registry.get(), store, resolveInstance,
//                                            resolveProject));
//   auto r = registry->Execute(mcp::WithChatID(ctx, chat_id), "artifact_get",
//                              R"({"artifact_id":"art_1"})");
//
// The calling chat comes from the call's context only (mcp::ChatIDFromContext),
// never from the arguments. Every artifact a call touches is linked to that
// chat as "references". Results are one text block of JSON; a refusal's text
// is the service's message followed by its details, so an agent can fix every
// field in one retry.
//
// Thread-safety: the handlers share state written only at registration; any
// number of calls may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/registry.h"
#include "workflows/store.h"

namespace velmora::tools {

// The chat's workflow instance; an empty optional means "none and no error".
using InstanceResolver = std::function<base::Result<std::optional<workflows::WorkflowInstance>>(
    const std::string& chat_id)>;
// The workspace project of the chat's session; empty when it has none.
using SessionProjectResolver = std::function<base::Result<std::string>(const std::string& chat_id)>;

inline constexpr std::string_view kWorkflowToolLinkType = "references";

// Registers the fifteen tools in catalogue order. "workflow tools: registry
// is required" without a registry; the registry's first refusal otherwise
// (tools registered before it stay). `store` is borrowed for the registry's
// life; a missing store or resolver fails each call instead.
base::Status RegisterWorkflowTools(mcp::ToolRegistry* registry, workflows::ArtifactStore* store,
                                   InstanceResolver resolve,
                                   SessionProjectResolver resolve_project);

// The fifteen tool names, in registration order.
const std::vector<std::string>& WorkflowToolNames();

}  // namespace velmora::tools
