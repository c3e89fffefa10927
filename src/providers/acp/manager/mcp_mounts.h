// The product's MCP tool servers, mounted into an agent's session.
//
// Before a new process's session is opened (session/new or session/load),
// every configured mount provider names the servers to add for this chat;
// each is merged by name into the session's `mcpServers`. "velmora-tools"
// goes into every session whose agent advertises MCP over HTTP or SSE;
// "spec-tools" into every workflow-agent session, where it is required. The
// agent authenticates to both with the chat's MCP token as a bearer token.
//
//   std::vector<acp::MCPMountProviderPtr> mounts;
//   VM_RETURN_IF_ERROR(acp::ConfigureVelmoraMCPMounts(mounts, "http://127.0.0.1:8080"));
//   VM_RETURN_IF_ERROR(acp::ApplyMCPMounts(ctx, mounts, process.get(), params,
//                                          "sse", request, logger));
//
// URLs: <base>/api/internal/mcp/velmora-tools/<chat> and
// <base>/api/internal/mcp/spec-tools/<chat>, the chat id percent-encoded as
// one path segment (a "/" in it too), plus "/sse" for the SSE transport.
//
// Thread-safety: providers are immutable after construction and may be
// called by several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

class Process;

inline constexpr std::string_view kVelmoraToolsMCPServer = "velmora-tools";
inline constexpr std::string_view kSpecToolsMCPServer = "spec-tools";

struct MCPMount {
  std::string name;
  std::string type;  // "http", "sse", "stdio"; empty means "stdio"
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::string url;
  std::vector<EnvVariable> headers;
};

// What a provider is told about the session: the fields of the start
// request it uses, the agent's capabilities from its initialize answer
// (nullopt when it sent none) and the decorator's transport preference.
struct MCPMountRequest {
  std::string chat_id;
  std::string provider_name;
  std::string session_kind;  // "regular_chat", "workflow_agent" or empty
  std::vector<std::string> tool_names;
  std::string mcp_token;
  std::optional<AgentCapabilities> agent_capabilities;
  std::string transport_preference;  // "sse", "http" or empty
};

class MCPMountProvider {
 public:
  virtual ~MCPMountProvider() = default;
  virtual base::Result<std::vector<MCPMount>> MountsForACPSession(
      const base::Context& ctx, const MCPMountRequest& request) const = 0;
};
using MCPMountProviderPtr = std::shared_ptr<const MCPMountProvider>;

// "velmora-tools" for any session kind; no mount when the agent offers no
// network MCP transport.
class VelmoraToolsMCPMountProvider : public MCPMountProvider {
 public:
  // Both trimmed; trailing slashes leave the base URL. `token` is the
  // fallback when the request carries none.
  VelmoraToolsMCPMountProvider(std::string_view base_url, std::string_view token);
  base::Result<std::vector<MCPMount>> MountsForACPSession(
      const base::Context& ctx, const MCPMountRequest& request) const override;

 private:
  std::string base_url_;
  std::string token_;
};

// "spec-tools" for workflow-agent sessions only, required there: no tool
// names or no network MCP transport fail the session.
class WorkflowMCPMountProvider : public MCPMountProvider {
 public:
  WorkflowMCPMountProvider(std::string_view base_url, std::string_view token);
  base::Result<std::vector<MCPMount>> MountsForACPSession(
      const base::Context& ctx, const MCPMountRequest& request) const override;

 private:
  std::string base_url_;
  std::string token_;
};

// Appends a velmora-tools and a spec-tools provider for `base_url` (no
// fallback token); "Velmora MCP mounts: base URL is required" when it is
// empty after trimming.
base::Status ConfigureVelmoraMCPMounts(std::vector<MCPMountProviderPtr>& providers,
                                       std::string_view base_url);

// The transport to mount over: nullopt when the agent advertises neither
// HTTP nor SSE; the preference when advertised; else HTTP, else SSE.
std::optional<std::string> selectVelmoraMCPMountTransport(
    std::string_view preference, const std::optional<AgentCapabilities>& caps);

base::Result<MCPServerConfig> mcpMountToServerConfig(const std::optional<AgentCapabilities>& caps,
                                                     const MCPMount& mount);

// Replaces the entry of the same name in place, else appends and sorts the
// whole list by name (byte order).
std::vector<MCPServerConfig> upsertMCPServer(std::vector<MCPServerConfig> servers,
                                             MCPServerConfig server);

// Tool names trimmed, blanks and repeats dropped, first order kept.
std::vector<std::string> NormalizeToolNames(const std::vector<std::string>& names);

// Mounts every provider's servers into `servers` (the session's list), in
// provider order, and sets the process's velmora-tools flag (when `process`
// is given) from the resulting list. The request's capabilities and
// preference are filled in here from `process` and `transport_preference`.
// A provider's or conversion's error ends the step as it is (servers merged
// before it stay). Without providers nothing changes.
base::Status ApplyMCPMounts(const base::Context& ctx,
                            const std::vector<MCPMountProviderPtr>& providers, Process* process,
                            std::vector<MCPServerConfig>* servers,
                            std::string_view transport_preference, MCPMountRequest request,
                            const std::optional<log::Logger>& logger);

}  // namespace velmora::acp
