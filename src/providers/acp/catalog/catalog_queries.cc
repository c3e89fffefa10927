// The catalog's queries: what the server lists and installs.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/subprocess.h"
#include "base/time_text.h"
#include "providers/acp/catalog/binary_installer.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/catalog/launch.h"
#include "providers/acp/catalog/registry_refresh.h"

namespace velmora::acp {

namespace fs = std::filesystem;

// The comparison is exact, so "NPX", " npx" and the empty string are refused. Empty is not
// accepted here even though GetProviderRuntimeStatus reports an empty channel as auto.
bool IsValidRuntimeChannel(std::string_view channel) {
  return channel == kChannelNpx || channel == kChannelUvx || channel == kChannelBinary ||
         channel == kChannelAuto;
}

// Empty versions, an empty path and an absent check time are left out rather than written as empty
// text, so a client must accept missing keys. Keys come out in the order they are set here.
nlohmann::ordered_json ProviderRuntimeStatusToJSON(const ProviderRuntimeStatus& s) {
  nlohmann::ordered_json j;
  j["runtime_channel"] = s.runtime_channel;
  j["available_channels"] = s.available_channels;  // an empty list, never null
  j["install_state"] = s.install_state;
  if (!s.installed_version.empty()) j["installed_version"] = s.installed_version;
  if (!s.latest_version.empty()) j["latest_version"] = s.latest_version;
  j["update_available"] = s.update_available;
  if (!s.installed_path.empty()) j["installed_path"] = s.installed_path;
  if (s.last_registry_check)
    j["last_registry_check_at"] = base::FormatTimeTextNano(*s.last_registry_check);
  return j;
}

namespace {

// The result points into p.distribution, so it is valid only while that provider lives unchanged.
// Null means no build is listed for the running platform.
const RegistryArtifact* platformArtifact(const Provider& p) {
  auto it = p.distribution.find(std::string(RunningPlatformKey()));
  return it == p.distribution.end() ? nullptr : &it->second;
}

bool onPath(const char* program) { return base::LookPath(program).has_value(); }

// The agent for the provider's channel, provisioned; null when either fails.
std::unique_ptr<ACPAgent> provisionedAgent(Provider p) {
  // The agent is built over its own shared copy of the provider, so it does not depend on the
  // caller's record. An unusable channel fails here, an absent program at EnsureProvisioned.
  auto agent = BuildACPAgent(std::make_shared<const Provider>(std::move(p)), {});
  if (!agent) return nullptr;
  if (!(*agent)->EnsureProvisioned()) return nullptr;
  return std::move(*agent);
}

}  // namespace

// Judges the record as passed in: GetProviderRuntimeStatus hands over the catalog entry without
// the user's preference. The npx and uvx channels need both a matching command and the runner on
// the search path.
std::vector<std::string> computeAvailableChannels(const Provider& p) {
  std::vector<std::string> out;
  if (p.command == kChannelNpx && onPath("npx")) out.emplace_back(kChannelNpx);
  if (p.command == kChannelUvx && onPath("uvx")) out.emplace_back(kChannelUvx);
  const RegistryArtifact* art = platformArtifact(p);
  // An artifact with an address is enough to offer binary, whether or not it is installed yet.
  // Without one, a binary provider counts only if the driver can provision it.
  if (art && !art->url.empty()) {
    out.emplace_back(kChannelBinary);
  } else if (p.channel == kChannelBinary) {
    // A layout that cannot be resolved leaves this empty, and the driver is still asked, so a
    // program on the search path can count.
    std::optional<BinaryInstallLayout> layout;
    if (auto l = DefaultBinaryInstallLayout(); l) layout = std::move(*l);
    if (BinaryDriver(std::move(layout)).EnsureProvisioned(p)) out.emplace_back(kChannelBinary);
  }
  return out;
}

bool Catalog::HasProvider(const std::string& name) const {
  return Registry()->Find(name) != nullptr;
}

std::optional<Provider> Catalog::GetProvider(const std::string& name) const {
  // Holding the registry pointer keeps p alive while it is copied, even if another registry is
  // published meanwhile.
  const ProviderRegistryPtr reg = Registry();
  if (const Provider* p = reg->Find(name)) return *p;
  return std::nullopt;
}

namespace {

// The catalog record of `name` and an installer over the default layout.
base::Result<std::pair<Provider, BinaryInstaller>> installerFor(
    const Catalog& m, const std::string& name, const std::optional<log::Logger>& logger) {
  // The name is looked up before the layout is resolved, so an unknown name gives "unknown
  // provider: ..." whatever the state of the cache directory.
  std::optional<Provider> p = m.GetProvider(name);
  if (!p) return base::Fail(base::Errorf("unknown provider: {}", name));
  auto layout = DefaultBinaryInstallLayout();
  if (!layout) return base::Fail(base::Wrap(layout.error(), "resolve install layout"));
  return std::pair{std::move(*p),
                   BinaryInstaller({.layout = std::move(*layout), .logger = logger})};
}

}  // namespace

base::Result<InstallResult> Catalog::InstallBinary(const base::Context& ctx,
                                                   const std::string& name) const {
  auto got = installerFor(*this, name, logger_);
  if (!got) return base::Fail(got.error());
  return got->second.Install(ctx, got->first);
}

base::Result<InstallResult> Catalog::UpdateBinary(const base::Context& ctx,
                                                  const std::string& name) const {
  auto got = installerFor(*this, name, logger_);
  if (!got) return base::Fail(got.error());
  return got->second.Update(ctx, got->first);
}

base::Result<UpdateCheck> Catalog::CheckForUpdate(const std::string& name) const {
  auto got = installerFor(*this, name, logger_);
  if (!got) return base::Fail(got.error());
  return got->second.CheckForUpdate(got->first);
}

// Takes the provider by value and changes only its channel. The preferred value is not checked
// here: an unknown one such as "Binary" passes through and makes BuildACPAgent fail later.
Provider Catalog::withRuntimePreference(Provider p, const std::string& name) const {
  if (!runtime_preferences_) return p;
  const auto prefs = runtime_preferences_();
  if (auto it = prefs.find(name); it != prefs.end()) p.channel = it->second;
  return p;  // a copy: the published entry stays as it is
}

std::vector<Provider> Catalog::GetAvailableProviders() const {
  const ProviderRegistryPtr reg = Registry();
  std::vector<Provider> out;
  for (const auto& [name, p] : reg->providers) {
    // The preference decides whether the provider is usable, but the list receives the catalog
    // record with its own channel.
    if (provisionedAgent(withRuntimePreference(p, name))) out.push_back(p);
  }
  return out;
}

std::optional<Provider> Catalog::ResolveProviderForDispatch(const std::string& name) const {
  const ProviderRegistryPtr reg = Registry();
  const Provider* p = reg->Find(name);
  if (!p) return std::nullopt;
  return withRuntimePreference(*p, name);
}

std::optional<LaunchPlan> Catalog::GetProviderLaunchPlan(const std::string& name) const {
  const ProviderRegistryPtr reg = Registry();
  const Provider* p = reg->Find(name);
  if (!p) return std::nullopt;
  // An unknown name, an agent that cannot be built and a plan that cannot be made all give the
  // caller the same empty result.
  auto agent = BuildACPAgent(std::make_shared<const Provider>(withRuntimePreference(*p, name)), {});
  if (!agent) return std::nullopt;
  auto plan = (*agent)->BuildLaunchPlan();
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

std::optional<ProviderRuntimeStatus> Catalog::GetProviderRuntimeStatus(
    const std::string& name) const {
  const ProviderRegistryPtr reg = Registry();
  const Provider* p = reg->Find(name);
  if (!p) return std::nullopt;
  ProviderRuntimeStatus s;
  // The record's channel is the starting point, with empty shown as auto; a preference for this
  // name then replaces it.
  s.runtime_channel = p->channel.empty() ? std::string(kChannelAuto) : p->channel;
  if (runtime_preferences_) {
    const auto prefs = runtime_preferences_();
    if (auto it = prefs.find(name); it != prefs.end()) s.runtime_channel = it->second;
  }
  s.available_channels = computeAvailableChannels(*p);
  const RegistryArtifact* art = platformArtifact(*p);
  // Only a managed provider with an artifact address for this platform gets an install state and a
  // latest version. Others keep the defaults of the status struct.
  if (p->install_managed && art && !art->url.empty()) {
    s.latest_version = p->version;
    if (auto layout = DefaultBinaryInstallLayout(); layout) {
      const InstalledMetadata meta = ReadInstalledMetadata(*layout, name);
      // A record whose version is "unknown" counts as not installed, the same as no version at
      // all.
      if (meta.version.empty() || meta.version == "unknown") {
        s.install_state = kInstallStateNotInstalled;
      } else {
        s.install_state = kInstallStateInstalled;
        s.installed_version = meta.version;
        s.installed_path = meta.executable_path;
        // Versions are compared for equality, not order: 1.9 installed against 2.0 in the catalog
        // is an update, while a catalog entry without a version offers none.
        s.update_available = !p->version.empty() && p->version != meta.version;
      }
    }
  }
  if (refresh_ && !cache_dir_.empty()) {
    auto meta = NewRegistryCache(cache_dir_)->LoadMeta();
    // The load can fail, find no metadata, or find metadata without a check time. A time of zero
    // since the epoch also counts as no check, so the field stays unset.
    if (meta && *meta && (*meta)->last_checked_at &&
        (*meta)->last_checked_at->time_since_epoch().count() != 0) {
      s.last_registry_check = (*meta)->last_checked_at;
    }
  }
  return s;
}

std::string Catalog::WorkflowAgentSupport(const std::string& name) const {
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return std::string(kWorkflowSupportUnsupported);
  for (std::string_view decorated : kWorkflowDecoratedProviders) {
    if (trimmed == decorated) return std::string(kWorkflowSupportStrict);
  }
  // The lookup uses the name as given, not the trimmed one: " claude-acp\t" is matched above as
  // strict, but " bin-agent" is not found here.
  if (HasProvider(name)) return std::string(kWorkflowSupportGenericMCP);
  return std::string(kWorkflowSupportUnsupported);
}

const std::vector<std::string>& Catalog::AllProviderNames() {
  // Built once, on the first call, with thread-safe static initialisation, and the reference stays
  // valid afterwards. If the snapshot fails to load, the empty list is kept for the life of the
  // process.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    auto data = LoadEmbedded();
    if (!data) return out;
    acp::ProviderRegistry reg;
    (void)MergeRegistryIntoProviderRegistry(*data, reg, std::nullopt);  // the count is not needed
    for (const auto& [name, p] : reg.providers) out.push_back(name);
    return out;
  }();
  return names;
}

}  // namespace velmora::acp
