/*
 * Builds the MCP server entries a session gets and merges them into the caller's list.
 * ApplyMCPMounts drives the path: it fills the request with the agent's capabilities and the
 * transport preference, asks the providers in order for mounts, converts each mount with
 * mcpMountToServerConfig and merges the result by name. Both providers here share the transport
 * selector and the URL and header helpers; they differ in route and in whether a missing transport
 * is an empty answer or an error. Conversion checks the transport against the capabilities again,
 * because a mount may come from any implementation of the interface.
 */
#include "providers/acp/manager/mcp_mounts.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {
namespace {

std::string trimBaseURL(std::string_view url) {
  std::string_view t = base::TrimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Every transport other than "http" is answered with the SSE flag, so callers must pass one of the
// two names. Capabilities that are unknown, or that lack the MCP part, count as offering neither.
bool advertises(const std::optional<AgentCapabilities>& caps, std::string_view transport) {
  if (!caps || !caps->mcp_capabilities) return false;
  return transport == "http" ? caps->mcp_capabilities->http : caps->mcp_capabilities->sse;
}

// The request's token wins once trimmed; the fallback is used as given, the constructors having
// trimmed it. With both empty there is no header at all, rather than a "Bearer " without a token.
std::vector<EnvVariable> bearer(std::string_view request_token, std::string_view fallback) {
  std::string token(base::TrimSpace(request_token));
  if (token.empty()) token = std::string(fallback);
  if (token.empty()) return {};
  return {EnvVariable{.name = "Authorization", .value = "Bearer " + token}};
}

MCPMount urlMount(std::string_view name, const std::string& base_url, std::string_view route,
                  std::string_view chat_id, const std::string& transport,
                  std::vector<EnvVariable> headers) {
  // One path segment: the sub-delimiters a segment may hold stay; "/", "?",
  // "#", "%", ";", "," are escaped, so the id can never reach another route.
  std::string url = base_url + std::string(route) + base::PercentEscape(chat_id, "$&+:=@");
  // Added after the escaping, so it stays a path segment of its own: id "a/b" over SSE ends in
  // "a%2Fb/sse".
  if (transport == "sse") url += "/sse";
  return MCPMount{.name = std::string(name),
                  .type = transport,
                  .url = std::move(url),
                  .headers = std::move(headers)};
}

}  // namespace

std::vector<std::string> NormalizeToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    std::string t = base::Trimmed(n);
    // insert() reports false for a name already seen, so {" a ", "", "a"} gives {"a"}. The set
    // only answers that question; the order comes from `out`.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> selectVelmoraMCPMountTransport(
    std::string_view preference, const std::optional<AgentCapabilities>& caps) {
  const bool http = advertises(caps, "http");
  const bool sse = advertises(caps, "sse");
  if (!http && !sse) return std::nullopt;
  const std::string_view pref = base::TrimSpace(preference);
  if (pref == "sse" && sse) return "sse";
  if (pref == "http" && http) return "http";
  // The preference is a wish, not a demand: "sse" on an agent with HTTP only gives "http", and so
  // does a blank or unknown preference when HTTP is offered.
  return http ? "http" : "sse";
}

VelmoraToolsMCPMountProvider::VelmoraToolsMCPMountProvider(std::string_view base_url,
                                                           std::string_view token)
    : base_url_(trimBaseURL(base_url)), token_(base::Trimmed(token)) {}

base::Result<std::vector<MCPMount>> VelmoraToolsMCPMountProvider::MountsForACPSession(
    const base::Context&, const MCPMountRequest& request) const {
  auto transport =
      selectVelmoraMCPMountTransport(request.transport_preference, request.agent_capabilities);
  // Tested before the base URL and chat id, so an agent without a network transport gets an empty
  // list, not an error, even when those are missing.
  if (!transport) return std::vector<MCPMount>{};
  if (base_url_.empty()) {
    return base::Fail(base::Error::New("Velmora tools MCP mount: base URL is not configured"));
  }
  const std::string_view chat = base::TrimSpace(request.chat_id);
  if (chat.empty()) {
    return base::Fail(base::Error::New("Velmora tools MCP mount: chat ID is required"));
  }
  return std::vector<MCPMount>{urlMount(kVelmoraToolsMCPServer, base_url_,
                                        "/api/internal/mcp/velmora-tools/", chat, *transport,
                                        bearer(request.mcp_token, token_))};
}

WorkflowMCPMountProvider::WorkflowMCPMountProvider(std::string_view base_url,
                                                   std::string_view token)
    : base_url_(trimBaseURL(base_url)), token_(base::Trimmed(token)) {}

base::Result<std::vector<MCPMount>> WorkflowMCPMountProvider::MountsForACPSession(
    const base::Context&, const MCPMountRequest& request) const {
  // Compared exactly, without trimming. Other kinds leave before any check below, so a missing URL
  // or tool name can't fail a regular chat here.
  if (request.session_kind != "workflow_agent") return std::vector<MCPMount>{};
  // Only tests that a usable name exists; the names themselves do not go into the mount.
  if (NormalizeToolNames(request.tool_names).empty()) {
    return base::Fail(base::Error::New(
        "workflow MCP fallback: workflow-agent session requires at least one workflow MCP tool"));
  }
  auto transport =
      selectVelmoraMCPMountTransport(request.transport_preference, request.agent_capabilities);
  // Also taken when the capabilities are unknown, since the selector gives nullopt for them too.
  if (!transport) {
    return base::Fail(
        base::Errorf("workflow MCP fallback: ACP provider {} does not advertise ACP MCP support",
                     base::Quote(request.provider_name)));
  }
  if (base_url_.empty()) {
    return base::Fail(base::Error::New("workflow MCP mount: base URL is not configured"));
  }
  const std::string_view chat = base::TrimSpace(request.chat_id);
  if (chat.empty()) return base::Fail(base::Error::New("workflow MCP mount: chat ID is required"));
  return std::vector<MCPMount>{urlMount(kSpecToolsMCPServer, base_url_,
                                        "/api/internal/mcp/spec-tools/", chat, *transport,
                                        bearer(request.mcp_token, token_))};
}

base::Status ConfigureVelmoraMCPMounts(std::vector<MCPMountProviderPtr>& providers,
                                       std::string_view base_url) {
  const std::string url = trimBaseURL(base_url);
  if (url.empty()) return base::Fail(base::Error::New("Velmora MCP mounts: base URL is required"));
  // Existing providers are not looked at, so a second call adds another pair; its mounts carry the
  // same names and replace the earlier ones in the merge. The tools provider comes first, so its
  // server is already merged when the workflow provider fails.
  providers.push_back(std::make_shared<VelmoraToolsMCPMountProvider>(url, ""));
  providers.push_back(std::make_shared<WorkflowMCPMountProvider>(url, ""));
  return base::Ok();
}

base::Result<MCPServerConfig> mcpMountToServerConfig(const std::optional<AgentCapabilities>& caps,
                                                     const MCPMount& mount) {
  const std::string name = base::Trimmed(mount.name);
  if (name.empty()) return base::Fail(base::Error::New("MCP mount: name is required"));
  std::string type = base::Trimmed(mount.type);
  if (type.empty()) type = "stdio";
  // stdio needs no capability. The test of the type name must come before advertises(), which
  // would answer for "websocket" with the SSE flag.
  const bool accepted =
      type == "stdio" || ((type == "http" || type == "sse") && advertises(caps, type));
  if (!accepted) {
    return base::Fail(base::Errorf("MCP mount {} requires unsupported transport {}",
                                   base::Quote(name), base::Quote(type)));
  }
  if (type == "stdio") {
    std::string command = base::Trimmed(mount.command);
    if (command.empty()) {
      return base::Fail(
          base::Errorf("MCP mount {}: command is required for stdio transport", base::Quote(name)));
    }
    // Only the fields of the chosen transport are carried over: a URL or headers on a stdio mount
    // are dropped here, as are command, args and env on a network mount below.
    return MCPServerConfig{.name = name,
                           .type = "stdio",
                           .command = std::move(command),
                           .args = mount.args,
                           .env = mount.env};
  }
  std::string url = base::Trimmed(mount.url);
  if (url.empty()) {
    return base::Fail(
        base::Errorf("MCP mount {}: URL is required for {} transport", base::Quote(name), type));
  }
  return MCPServerConfig{
      .name = name, .type = type, .url = std::move(url), .headers = mount.headers};
}

std::vector<MCPServerConfig> upsertMCPServer(std::vector<MCPServerConfig> servers,
                                             MCPServerConfig server) {
  for (MCPServerConfig& s : servers) {
    // Only the first entry of that name is replaced. Its name doesn't change, so no sort is needed
    // and the list keeps the order it came in.
    if (s.name == server.name) {
      s = std::move(server);
      return servers;
    }
  }
  servers.push_back(std::move(server));
  std::stable_sort(
      servers.begin(), servers.end(),
      [](const MCPServerConfig& a, const MCPServerConfig& b) { return a.name < b.name; });
  return servers;
}

base::Status ApplyMCPMounts(const base::Context& ctx,
                            const std::vector<MCPMountProviderPtr>& providers, Process* process,
                            std::vector<MCPServerConfig>* servers,
                            std::string_view transport_preference, MCPMountRequest request,
                            const std::optional<log::Logger>& logger) {
  if (servers == nullptr) {
    return base::Fail(base::Error::New("MCP mount: session params are required"));
  }
  // Returns before the flag is touched, so the process keeps the value it had.
  if (providers.empty()) return base::Ok();
  // Overwrites whatever the caller put in the request. Without a process the capabilities are
  // unknown.
  request.agent_capabilities = process ? process->Lifecycle().GetAgentCapabilities() : std::nullopt;
  request.transport_preference = base::Trimmed(transport_preference);
  const bool known = request.agent_capabilities.has_value();
  // Warns but goes on: each provider decides for itself whether unknown capabilities mean no mount
  // or an error.
  if (!known && logger) {
    logger->Warn(
        "ACP MCP mount: agent capabilities unknown at mount time; mounting no Velmora MCP server",
        {log::String("provider", request.provider_name), log::String("chat_id", request.chat_id)});
  }
  // An error returns from inside the loop, so the flag and the status record below are not
  // reached. Each conversion finishes before the list is moved out for merging, so a mount that
  // fails to convert leaves the list whole.
  for (const MCPMountProviderPtr& provider : providers) {
    VM_ASSIGN_OR_RETURN(std::vector<MCPMount> mounts, provider->MountsForACPSession(ctx, request));
    for (const MCPMount& mount : mounts) {
      VM_ASSIGN_OR_RETURN(MCPServerConfig config,
                          mcpMountToServerConfig(request.agent_capabilities, mount));
      *servers = upsertMCPServer(std::move(*servers), std::move(config));
    }
  }
  // Read from the final list, not from what was mounted here: an entry of this name the caller
  // already had counts too, and a list without one clears a flag set earlier.
  const bool mounted = std::any_of(servers->begin(), servers->end(), [](const MCPServerConfig& s) {
    return s.name == kVelmoraToolsMCPServer;
  });
  if (process) process->Marks().SetVelmoraToolsMCPMounted(mounted);
  if (logger) {
    std::string names;
    for (const MCPServerConfig& s : *servers) {
      if (!s.name.empty()) names += (names.empty() ? "" : ",") + s.name;
    }
    // Carries names and flags only. Server headers hold the bearer token, so keep them out of this
    // record.
    logger->Info(
        "ACP MCP mount status",
        {log::String("provider", request.provider_name), log::String("chat_id", request.chat_id),
         log::Bool("mcp_http", advertises(request.agent_capabilities, "http")),
         log::Bool("mcp_sse", advertises(request.agent_capabilities, "sse")),
         log::Bool("velmora_tools_mounted", mounted), log::String("mcp_server_names", names)});
  }
  return base::Ok();
}

}  // namespace velmora::acp
