// The agent catalog: every ACP agent the runner (or the server's listing) can
// launch, as `Provider` records keyed by name.
//
// Three sources, in this order: the agents of the public ACP registry (the
// cached copy of its JSON, else the snapshot compiled in), the built-in
// overlay of agents the registry lacks (an overlay agent replaces a registry
// agent of its name), and the server's custom agents (which never replace
// anything). Every change builds a whole new `ProviderRegistry` and
// publishes it by swapping one pointer; readers hold the lock only to copy it.
//
//   acp::Catalog catalog({.logger = logger});            // cache, else snapshot; overlay
//   acp::ProviderRegistryPtr reg = catalog.Registry();   // a pointer copy
//   if (const acp::Provider* p = reg->Find("codex-acp")) ...
//   catalog.SwapProviderRegistry(fresh);                  // from a registry refresh
//
// The server holds one as its whole view of the agents: the listing, each
// agent's launch and install state, its workflow-agent support, the custom
// agents, the binary installs and the registry refresh. It never starts an
// agent; the runner does, through its Manager over a Catalog of its own.
//
// Platform keys: the registry spells processors aarch64 and x86_64
// ("linux-x86_64"); everywhere else they are normalised to arm64 and amd64
// ("linux-amd64"). The running platform comes from the build.
//
// Thread-safety: a published registry and its providers are immutable; whoever
// needs a changed provider copies it. `Catalog` is safe for concurrent use:
// rebuilds are serialised, a lookup locks only to copy the pointer.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace velmora::acp {

class RegistryRefreshCoordinator;
struct InstallResult;
struct UpdateCheck;
struct LaunchPlan;

// Runtime channels ("auto" or empty: the first available of npx, uvx, binary).
inline constexpr std::string_view kChannelNpx = "npx";
inline constexpr std::string_view kChannelUvx = "uvx";
inline constexpr std::string_view kChannelBinary = "binary";
inline constexpr std::string_view kChannelAuto = "auto";

// One binary build of an agent (JSON keys url, sha256, executable, args; the
// last three omitted when empty).
struct RegistryArtifact {
  std::string url;
  std::string sha256;
  std::string executable;  // relative path inside the unpacked archive
  std::vector<std::string> args;
  bool operator==(const RegistryArtifact&) const = default;
};

// One launchable agent.
struct Provider {
  std::string name;
  std::string display_name;
  std::string command;  // "npx", "uvx", or the agent's program (name or path)
  std::vector<std::string> args;
  std::vector<std::string> env_vars;  // "KEY=value"
  std::string description;
  std::string icon_url;
  std::string channel;  // "npx", "uvx", "binary", "auto"; empty means "auto"
  std::string version;
  std::map<std::string, RegistryArtifact> distribution;  // normalised platform key; empty: none
  std::string source;  // "registry", "velmora", or the custom definition's source
  bool editable = false;
  bool is_custom = false;
  bool install_managed = false;
  std::string doc_url;

  // "command %q not found: <lookup error>" when `command` is no executable
  // (looked up on PATH unless it holds a slash, as the spawn does).
  base::Status Validate() const;
  bool IsAvailable() const { return Validate().has_value(); }
};

// Name to provider; read-only once published.
struct ProviderRegistry {
  std::map<std::string, Provider> providers;
  const Provider* Find(std::string_view name) const;
};
using ProviderRegistryPtr = std::shared_ptr<const ProviderRegistry>;

// ---- The registry JSON, as read (unlisted keys are ignored) ----------------

struct RegistryPackageDist {
  std::string package;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // file order
};

struct RegistryBinaryArtifact {
  std::string archive;
  std::string cmd;
  std::vector<std::string> args;
  std::string sha256;
};

struct RegistryDistribution {
  std::optional<RegistryPackageDist> npx;
  std::optional<RegistryPackageDist> uvx;
  std::map<std::string, RegistryBinaryArtifact> binary;  // registry platform key
};

struct RegistryAgent {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::string version;
  std::optional<RegistryDistribution> distribution;

  // npx, else uvx, else binary; nullopt when it offers none of them.
  std::optional<Provider> ToProvider() const;
  // As above with the user cache directory given (nullopt: unknown), for
  // the "${USER_CACHE_DIR}" placeholder of npx environment values.
  std::optional<Provider> ToProvider(const std::optional<std::string>& user_cache_dir) const;
};

struct RegistryData {
  std::string version;
  std::vector<RegistryAgent> agents;
};

// The registry JSON's decoding, shared by the snapshot, the cache and the
// refresh. A member of the wrong type fails; so does anything but an object.
base::Result<RegistryData> ParseRegistry(std::string_view bytes);

// The snapshot compiled in ("no embedded registry data" when the build has
// none, "parse registry: ..." when it does not parse).
base::Result<RegistryData> LoadEmbedded();
std::string_view EmbeddedACPRegistry();
std::string_view EmbeddedACPOverlay();

// Adds one provider per convertible agent (a later agent of the same id
// replaces an earlier one) and returns how many it stored, duplicates
// counted each time. Skipped agents are logged at debug level.
int MergeRegistryIntoProviderRegistry(const RegistryData& data, ProviderRegistry& target,
                                      const std::optional<log::Logger>& logger);

// "aarch64" -> "arm64", then "x86_64" -> "amd64"; other text stays.
std::string NormalizePlatformKey(std::string_view key);
// This build's platform: normalised ("linux-amd64") and in the registry's
// spelling ("linux-x86_64").
std::string_view RunningPlatformKey();
std::string_view RunningRegistryPlatformKey();

// One npx environment value with "${USER_CACHE_DIR}" resolved against
// `cache_dir` (empty: the value stays as it is).
std::string ResolveUserCacheDirPlaceholder(std::string_view value, std::string_view cache_dir);

// ---- Overlay and custom agents ------------------------------------------------

// The JSON form of an overlay or custom agent.
struct CatalogProviderDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string runtime_channel;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_vars;
  std::string icon_url;
  std::string doc_url;
  std::string version;
  std::map<std::string, RegistryArtifact> distribution;
  std::string source;
  bool editable = false;
  bool is_custom = false;
  bool install_managed = false;

  // "name is required", "display_name is required", "command is required",
  // "runtime_channel must be one of [npx, uvx, binary]" (compared exactly).
  base::Status Validate() const;
  base::Result<Provider> ToProvider() const;
};
void to_json(nlohmann::ordered_json& j, const CatalogProviderDefinition& d);
base::Result<CatalogProviderDefinition> DecodeCatalogProviderDefinition(const nlohmann::json& j);

// The overlay's providers: none when `text` is empty; "parse ACP overlay:
// ..." or "build ACP overlay provider %q: ..." (then no providers at all).
base::Result<std::vector<Provider>> LoadBundledOverlayProviders(
    std::string_view text = EmbeddedACPOverlay());

// ---- Diff and the published catalog ------------------------------------------

struct ProviderRegistryDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string>
      changed;  // launch or listing fields differ; not Version nor Distribution
};
ProviderRegistryDiff DiffProviderRegistries(const ProviderRegistry& old_reg,
                                            const ProviderRegistry& new_reg);

struct CatalogOptions {
  std::optional<log::Logger> logger;
  // The registry cache directory; nullopt: <user cache>/velmora/acp/registry.
  // An empty text means there is none (the snapshot alone is used).
  std::optional<std::string> cache_dir;
  // Replacements for the compiled-in snapshot and overlay (tests).
  std::optional<std::string_view> embedded_registry;
  std::optional<std::string_view> overlay;
  // The runtime channel chosen per agent name, read afresh on every query
  // that applies it (null: none). No lock is held while it runs, as it may
  // read the database.
  std::function<std::map<std::string, std::string>()> runtime_preferences;
};

// Exactly "npx", "uvx", "binary" or "auto" (case matters).
bool IsValidRuntimeChannel(std::string_view channel);

inline constexpr std::string_view kWorkflowSupportStrict = "strict_provider";
inline constexpr std::string_view kWorkflowSupportGenericMCP = "generic_mcp_candidate";
inline constexpr std::string_view kWorkflowSupportUnsupported = "unsupported";

// The agents the runner shapes for workflow sessions with a decorator of
// their own (the manager's built-in decorators, which a test holds to this
// list): their workflow support is "strict_provider".
inline constexpr std::array<std::string_view, 1> kWorkflowDecoratedProviders = {"claude-acp"};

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

// Channels usable on this host for the catalog record, in the order npx,
// uvx, binary ("auto" never appears).
std::vector<std::string> computeAvailableChannels(const Provider& p);

class Catalog {
 public:
  // Cache, else snapshot; then the overlay. Never fails: every failure falls
  // back and is logged.
  explicit Catalog(CatalogOptions options);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The published registry; never null.
  ProviderRegistryPtr Registry() const;
  // The cache directory in use; empty when there is none.
  const std::string& cache_dir() const { return cache_dir_; }

  // New registry data (the refresh's change callback): rebuild and publish.
  ProviderRegistryDiff SwapProviderRegistry(RegistryData data);
  // Replaces the custom agents (the server's list; an empty list removes
  // them all, an entry without a name stands for nothing) and rebuilds.
  ProviderRegistryDiff SetCustomProviders(std::vector<Provider> custom);
  // The registry refresh over this catalog; null when it has no cache
  // directory (it then never refreshes).
  const std::shared_ptr<RegistryRefreshCoordinator>& Refresh() const { return refresh_; }

  // ---- queries (catalog_queries.cc)
  bool HasProvider(const std::string& name) const;
  // The published record, copied.
  std::optional<Provider> GetProvider(const std::string& name) const;
  // Catalog records whose agent can be built and is provisioned.
  std::vector<Provider> GetAvailableProviders() const;
  // The caller's own copy, its channel set from the runtime preference.
  std::optional<Provider> ResolveProviderForDispatch(const std::string& name) const;
  std::optional<LaunchPlan> GetProviderLaunchPlan(const std::string& name) const;
  std::optional<ProviderRuntimeStatus> GetProviderRuntimeStatus(const std::string& name) const;
  // kWorkflowSupportStrict for a decorated agent, kWorkflowSupportGenericMCP
  // for another catalog agent, else kWorkflowSupportUnsupported.
  std::string WorkflowAgentSupport(const std::string& name) const;
  // Names of the compiled-in snapshot's agents: the reserved names (read
  // once; the snapshot is a fact of the build).
  static const std::vector<std::string>& AllProviderNames();
  // Agent binaries of the catalog record `name`, through a new installer
  // each call (a 300 s client): "unknown provider: NAME" for a name not in
  // the catalog, "resolve install layout: ..." when the cache directory is
  // unknown; the installer's own results and errors pass through.
  base::Result<InstallResult> InstallBinary(const base::Context& ctx,
                                            const std::string& name) const;
  base::Result<InstallResult> UpdateBinary(const base::Context& ctx, const std::string& name) const;
  // Reads the install record only; fails only for the name or the layout.
  base::Result<UpdateCheck> CheckForUpdate(const std::string& name) const;

 private:
  Provider withRuntimePreference(Provider p, const std::string& name) const;

  ProviderRegistryDiff rebuildProviderRegistryLocked();
  // Publishes `reg`; the one replaced is released after the lock.
  void publishRegistry(ProviderRegistryPtr reg);

  std::optional<log::Logger> logger_;
  std::string cache_dir_;
  std::function<std::map<std::string, std::string>()> runtime_preferences_;
  std::shared_ptr<RegistryRefreshCoordinator> refresh_;
  // A plain pointer under its own lock, not std::atomic<shared_ptr>: the
  // latter's lock in GCC 12 is released with relaxed ordering.
  mutable std::mutex reg_mu_;
  ProviderRegistryPtr provider_reg_;  // guarded by reg_mu_; never null
  std::mutex catalog_mu_;             // guards the three below and every rebuild
  std::optional<RegistryData> base_registry_data_;
  std::vector<Provider> overlay_providers_;
  std::vector<Provider> custom_providers_;
};

}  // namespace velmora::acp
