// The records the server's catalog queries answer with: an agent's runtime
// and install state, its workflow-agent support, the client identity.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/catalog/catalog.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

// Exactly "npx", "uvx", "binary" or "auto" (case matters).
bool IsValidRuntimeChannel(std::string_view channel);

inline constexpr std::string_view kWorkflowSupportStrict = "strict_provider";
inline constexpr std::string_view kWorkflowSupportGenericMCP = "generic_mcp_candidate";
inline constexpr std::string_view kWorkflowSupportUnsupported = "unsupported";

inline constexpr std::string_view kInstallStateInstalled = "installed";
inline constexpr std::string_view kInstallStateNotInstalled = "not_installed";
inline constexpr std::string_view kInstallStateNotApplicable = "not_applicable";

// One agent's launch and install state (JSON: runtime_channel,
// available_channels, install_state, installed_version, latest_version,
// update_available, installed_path, last_registry_check_at; the texts and
// the time left out when empty).
struct ProviderRuntimeStatus {
  std::string runtime_channel;
  std::vector<std::string> available_channels;
  std::string install_state{kInstallStateNotApplicable};
  std::string installed_version;
  std::string latest_version;
  bool update_available = false;
  std::string installed_path;
  std::optional<std::chrono::system_clock::time_point> last_registry_check;
};
nlohmann::ordered_json ProviderRuntimeStatusToJSON(const ProviderRuntimeStatus& s);

// Blank name or title: "velmora"; the version trimmed, blank: "dev".
ClientInfo normalizeClientInfo(const std::optional<ClientInfo>& info);

// Channels usable on this host for the catalog record, in the order npx,
// uvx, binary ("auto" never appears).
std::vector<std::string> computeAvailableChannels(const Provider& p);

// Non-empty providers, each copied.
std::vector<Provider> cloneProviderSlice(const std::vector<Provider>& in);

}  // namespace velmora::acp
