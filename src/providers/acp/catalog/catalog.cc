/*
 * Turns registry JSON, the bundled overlay and custom definitions into `Provider` records and
 * publishes them as one immutable registry. Bytes pass through the decoders into `RegistryData` or
 * `CatalogProviderDefinition`, and the `ToProvider` methods turn those into launch records.
 * `Catalog` keeps the three sources under `catalog_mu_` and rebuilds the full map from them on
 * each change, so an update to one source leaves the other two in force. The rebuild diffs the new
 * map against the published one, logs the result, then swaps the pointer under `reg_mu_`. The lock
 * order is `catalog_mu_` first, `reg_mu_` second.
 */
#include "providers/acp/catalog/catalog.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/json.h"
#include "base/launch_secrets.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "paths/paths.h"
#include "providers/acp/catalog/registry_refresh.h"

namespace velmora::embedded {
const base::EmbeddedFS& ACPCatalog();
}  // namespace velmora::embedded

namespace velmora::acp {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPlaceholder = "${USER_CACHE_DIR}";

// Drops one leading "./": "./bin/agent" becomes "bin/agent", while "agent" and "../agent" stay as
// they are.
std::string stripDotSlash(std::string_view cmd) {
  if (cmd.starts_with("./")) cmd.remove_prefix(2);
  return std::string(cmd);
}

// Decoding helpers: an absent or null member keeps the default; a member of
// another type fails, naming the key.
template <class J>
base::Status readString(const J& obj, const char* key, std::string& out) {
  // The decoders are templates so that they accept both the ordered JSON of the registry and the
  // plain `nlohmann::json` of definitions.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(base::Errorf("{}: expected a string", key));
  out = it->template get<std::string>();
  return base::Ok();
}

template <class J>
base::Status readBool(const J& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(base::Errorf("{}: expected a boolean", key));
  out = it->template get<bool>();
  return base::Ok();
}

template <class J>
base::Status readStrings(const J& obj, const char* key, std::vector<std::string>& out) {
  // Elements are appended to `out`, so callers pass an empty vector. A null element fails,
  // although a null array counts as absent.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(base::Errorf("{}: expected an array", key));
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Fail(base::Errorf("{}: expected strings", key));
    out.push_back(v.template get<std::string>());
  }
  return base::Ok();
}

// The object under `key`; null when absent.
template <class J>
base::Result<const J*> readObject(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const J*>(nullptr);
  if (!it->is_object()) return base::Fail(base::Errorf("{}: expected an object", key));
  // The pointer refers into `obj`, which must stay alive and unchanged while the caller uses it.
  return &*it;
}

base::Result<RegistryPackageDist> decodePackage(const Json& j) {
  RegistryPackageDist out;
  VM_RETURN_IF_ERROR(readString(j, "package", out.package));
  VM_RETURN_IF_ERROR(readStrings(j, "args", out.args));
  VM_ASSIGN_OR_RETURN(const Json* env, readObject(j, "env"));
  if (env) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      // Unlike a null member elsewhere, a null environment value is an error: {"env": {"A": null}}
      // fails with "env.A: expected a string".
      if (!it->is_string()) return base::Fail(base::Errorf("env.{}: expected a string", it.key()));
      // `Json` is the ordered variant, so appending to a vector keeps the variables in file order.
      out.env.emplace_back(it.key(), it->get<std::string>());
    }
  }
  return out;
}

base::Result<RegistryAgent> decodeAgent(const Json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("agent: expected an object"));
  RegistryAgent a;
  VM_RETURN_IF_ERROR(readString(j, "id", a.id));
  VM_RETURN_IF_ERROR(readString(j, "name", a.name));
  VM_RETURN_IF_ERROR(readString(j, "description", a.description));
  VM_RETURN_IF_ERROR(readString(j, "icon", a.icon));
  VM_RETURN_IF_ERROR(readString(j, "version", a.version));
  VM_ASSIGN_OR_RETURN(const Json* dist, readObject(j, "distribution"));
  // With no distribution the optional stays unset, and `ToProvider` later returns nullopt. The
  // agent itself still decodes, so it does not fail the whole registry.
  if (!dist) return a;
  RegistryDistribution d;
  // Both package channels share one shape, so each key is paired with the slot it fills. An absent
  // channel leaves its slot unset, which is what `ToProvider` tests when it picks a channel.
  for (auto [key, slot] : {std::pair{"npx", &d.npx}, {"uvx", &d.uvx}}) {
    VM_ASSIGN_OR_RETURN(const Json* pkg, readObject(*dist, key));
    if (!pkg) continue;
    auto decoded = decodePackage(*pkg);
    // Each level adds its own prefix, so a bad `args` in the fourth agent reads "agents[3]: npx:
    // args: expected an array".
    if (!decoded) return base::Fail(base::Wrap(decoded.error(), "{}", key));
    *slot = std::move(*decoded);
  }
  VM_ASSIGN_OR_RETURN(const Json* binary, readObject(*dist, "binary"));
  if (binary) {
    for (auto it = binary->begin(); it != binary->end(); ++it) {
      if (!it->is_object()) {
        return base::Fail(base::Errorf("binary.{}: expected an object", it.key()));
      }
      RegistryBinaryArtifact b;
      VM_RETURN_IF_ERROR(readString(*it, "archive", b.archive));
      VM_RETURN_IF_ERROR(readString(*it, "cmd", b.cmd));
      VM_RETURN_IF_ERROR(readStrings(*it, "args", b.args));
      VM_RETURN_IF_ERROR(readString(*it, "sha256", b.sha256));
      // Keys are stored in the registry's own spelling here. `ToProvider` relies on that when it
      // looks up the running platform.
      d.binary[it.key()] = std::move(b);
    }
  }
  a.distribution = std::move(d);
  return a;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Text for log lines: the arguments pass through `base::redactCommandArgs` first, but `command` is
// written as it is. Nothing is quoted, so an argument with a space cannot be told from two
// arguments.
std::string commandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string out = command;
  for (const std::string& a : base::redactCommandArgs(args)) out += " " + a;
  return out;
}

// A failed lookup and an empty path both become nullopt, which leaves callers a single "unknown"
// case.
std::optional<std::string> userCacheDir() {
  auto dir = paths::UserCacheDir();
  if (!dir || dir->empty()) return std::nullopt;
  return *dir;
}

// Decides what a diff reports as changed. `version` and `distribution` are left out, so a release
// that alters just those is still published but does not appear in the diff. The comparison is
// written by hand: a new `Provider` field goes unreported until it is added here.
bool differs(const Provider& a, const Provider& b) {
  return a.display_name != b.display_name || a.command != b.command ||
         a.description != b.description || a.icon_url != b.icon_url || a.channel != b.channel ||
         a.source != b.source || a.editable != b.editable || a.is_custom != b.is_custom ||
         a.install_managed != b.install_managed || a.doc_url != b.doc_url || a.args != b.args ||
         a.env_vars != b.env_vars;
}

}  // namespace

// ---- Provider ----------------------------------------------------------------

base::Status Provider::Validate() const {
  // The lookup runs afresh on each call and nothing is cached, so `IsAvailable` can change its
  // answer when a program is installed or removed.
  auto found = base::LookPath(command);
  if (!found) {
    return base::Fail(base::Error::WithCause(
        fmt::format("command {} not found: {}", base::Quote(command), found.error().message()),
        found.error()));
  }
  return base::Ok();
}

// The result points into the map, so a caller must hold its `ProviderRegistryPtr` for as long as
// it uses the provider.
const Provider* ProviderRegistry::Find(std::string_view name) const {
  auto it = providers.find(std::string(name));
  return it == providers.end() ? nullptr : &it->second;
}

// ---- Platform keys and the placeholder ------------------------------------------

std::string NormalizePlatformKey(std::string_view key) {
  std::string out(key);
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"aarch64", "arm64"}, {"x86_64", "amd64"}}) {
    size_t pos = 0;
    while ((pos = out.find(from, pos)) != std::string::npos) {
      out.replace(pos, from.size(), to);
      // Continuing after the inserted text keeps the replacement from being scanned again.
      // "linux-aarch64" becomes "linux-arm64" in the first pass, and the second pass finds nothing
      // to change.
      pos += to.size();
    }
  }
  return out;
}

namespace {
#if defined(__APPLE__)
#define VELMORA_ACP_OS "darwin"
#elif defined(_WIN32)
#define VELMORA_ACP_OS "windows"
#else
#define VELMORA_ACP_OS "linux"
#endif
#if defined(__aarch64__)
// Both constants must name the same platform: the first is matched against the registry's raw
// keys, the second is the form that `NormalizePlatformKey` makes of it.
constexpr std::string_view kRegistryPlatform = VELMORA_ACP_OS "-aarch64";
constexpr std::string_view kPlatform = VELMORA_ACP_OS "-arm64";
#else
constexpr std::string_view kRegistryPlatform = VELMORA_ACP_OS "-x86_64";
constexpr std::string_view kPlatform = VELMORA_ACP_OS "-amd64";
#endif
#undef VELMORA_ACP_OS
}  // namespace

std::string_view RunningPlatformKey() { return kPlatform; }
std::string_view RunningRegistryPlatformKey() { return kRegistryPlatform; }

std::string ResolveUserCacheDirPlaceholder(std::string_view value, std::string_view cache_dir) {
  // Without a known cache directory the placeholder stays in the value literally; it is not
  // replaced by an empty text, which would turn "${USER_CACHE_DIR}/x" into the root path "/x".
  if (cache_dir.empty() || value.find(kPlaceholder) == std::string_view::npos) {
    return std::string(value);
  }
  // A value with text before the placeholder, such as "--dir=${USER_CACHE_DIR}", is not a path as
  // a whole. It gets plain text replacement at each occurrence and no path cleaning.
  if (!value.starts_with(kPlaceholder)) {
    std::string out(value);
    size_t pos = 0;
    while ((pos = out.find(kPlaceholder, pos)) != std::string::npos) {
      out.replace(pos, kPlaceholder.size(), cache_dir);
      // Skipping the inserted directory makes the loop end even if that directory's own name
      // contains the placeholder.
      pos += cache_dir.size();
    }
    return out;
  }
  // A value that begins with the placeholder is treated as a path. With cache directory
  // "/home/u/.cache", "${USER_CACHE_DIR}/a//b/../c" is split into a, b, .. and c, joined, and
  // normalised to "/home/u/.cache/a/c".
  std::string_view rest = value.substr(kPlaceholder.size());
  std::filesystem::path out(cache_dir);
  size_t start = 0;
  while (start <= rest.size()) {
    // Both slash kinds separate segments, so a value written with backslashes also resolves on
    // systems whose paths use "/".
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    // Empty segments are skipped. Joining the leading "/" of the rest as part of a segment would
    // make it absolute, and `/=` would then discard the cache directory.
    if (end > start) out /= std::string(rest.substr(start, end - start));
    // At the last segment `end` equals the size, so `start` becomes size + 1 and the loop stops,
    // also for an empty rest.
    start = end + 1;
  }
  std::string cleaned = out.lexically_normal().string();
  // A cleaned path keeps no trailing separator (the root itself aside).
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// ---- Registry agents -----------------------------------------------------------

std::optional<Provider> RegistryAgent::ToProvider() const { return ToProvider(userCacheDir()); }

// The first channel offered wins, in the order npx, uvx, binary. For a package channel the command
// is the tool and the package its first argument: package "p" with args ["--acp"] launches as `npx
// p --acp`.
std::optional<Provider> RegistryAgent::ToProvider(
    const std::optional<std::string>& user_cache_dir) const {
  if (!distribution) return std::nullopt;
  const RegistryDistribution& d = *distribution;
  Provider p;
  if (d.npx) {
    p.channel = std::string(kChannelNpx);
    p.command = "npx";
    p.args.push_back(d.npx->package);
    p.args.insert(p.args.end(), d.npx->args.begin(), d.npx->args.end());
    for (const auto& [key, value] : d.npx->env) {
      // An unknown cache directory is passed as an empty text, which leaves the value unresolved.
      p.env_vars.push_back(key + "=" +
                           ResolveUserCacheDirPlaceholder(value, user_cache_dir.value_or("")));
    }
  } else if (d.uvx) {
    // A uvx distribution's environment is not used.
    p.channel = std::string(kChannelUvx);
    p.command = "uvx";
    p.args.push_back(d.uvx->package);
    p.args.insert(p.args.end(), d.uvx->args.begin(), d.uvx->args.end());
  } else if (!d.binary.empty()) {
    p.channel = std::string(kChannelBinary);
    // The lookup needs the registry spelling ("linux-x86_64") because the map keys have not been
    // normalised; the normalised key would miss.
    auto it = d.binary.find(std::string(RunningRegistryPlatformKey()));
    if (it != d.binary.end()) {
      p.command = stripDotSlash(it->second.cmd);
      p.args = it->second.args;
    } else {
      // No build exists for this platform, so the agent's id stands in as the command and the
      // arguments stay empty. The agent remains in the catalog, and `Validate` then tells whether
      // a program of that name is on this host.
      p.command = id;
    }
  } else {
    return std::nullopt;
  }
  // Binary builds are recorded whichever channel was chosen, so an npx agent that also offers
  // binaries becomes install-managed. If two keys normalise to the same text, the later one in map
  // order wins: "linux-arm64" overwrites the entry from "linux-aarch64".
  for (const auto& [key, b] : d.binary) {
    p.distribution[NormalizePlatformKey(key)] = RegistryArtifact{
        .url = b.archive, .sha256 = b.sha256, .executable = stripDotSlash(b.cmd), .args = b.args};
  }
  p.install_managed = !p.distribution.empty();
  p.name = id;
  p.display_name = name;
  p.description = description;
  p.icon_url = icon;
  p.version = version;
  p.source = "registry";
  return p;
}

// Decoding is all or nothing: one malformed agent fails the whole registry. A missing or null
// "agents" is accepted and gives an empty list.
base::Result<RegistryData> ParseRegistry(std::string_view bytes) {
  VM_ASSIGN_OR_RETURN(Json j, base::ParseOrderedJSON(bytes));
  if (!j.is_object()) return base::Fail(base::Error::New("registry: expected a JSON object"));
  RegistryData out;
  VM_RETURN_IF_ERROR(readString(j, "version", out.version));
  auto it = j.find("agents");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Error::New("agents: expected an array"));
    for (size_t i = 0; i < it->size(); ++i) {
      auto agent = decodeAgent((*it)[i]);
      if (!agent) return base::Fail(base::Wrap(agent.error(), "agents[{}]", i));
      out.agents.push_back(std::move(*agent));
    }
  }
  return out;
}

std::string_view EmbeddedACPRegistry() {
  // A file absent from the embedded set becomes an empty view, which `loadSnapshot` reports as an
  // error and `LoadBundledOverlayProviders` takes as no overlay.
  return embedded::ACPCatalog().ReadFile("registry.json").value_or(std::string_view{});
}

std::string_view EmbeddedACPOverlay() {
  return embedded::ACPCatalog().ReadFile("overlay.json").value_or(std::string_view{});
}

namespace {
base::Result<RegistryData> loadSnapshot(std::string_view snapshot) {
  if (snapshot.empty()) return base::Fail(base::Error::New("no embedded registry data"));
  auto parsed = ParseRegistry(snapshot);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse registry"));
  return parsed;
}
}  // namespace

base::Result<RegistryData> LoadEmbedded() { return loadSnapshot(EmbeddedACPRegistry()); }

int MergeRegistryIntoProviderRegistry(const RegistryData& data, ProviderRegistry& target,
                                      const std::optional<log::Logger>& logger) {
  // Resolved once for the whole batch rather than once per agent.
  const std::optional<std::string> cache_dir = userCacheDir();
  int stored = 0;
  for (const RegistryAgent& agent : data.agents) {
    std::optional<Provider> p = agent.ToProvider(cache_dir);
    if (!p) {
      if (logger) {
        logger->Debug("skipping registry agent (no distribution)", {log::String("id", agent.id)});
      }
      continue;
    }
    // The key is copied out before the provider is moved into the map.
    std::string name = p->name;
    target.providers.insert_or_assign(std::move(name), std::move(*p));
    // Counts stores, not distinct names: two agents with the same id return 2 but leave one entry,
    // the later one.
    ++stored;
  }
  return stored;
}

// ---- Definitions ------------------------------------------------------------------

base::Status CatalogProviderDefinition::Validate() const {
  if (base::TrimSpace(name).empty()) return base::Fail(base::Error::New("name is required"));
  if (base::TrimSpace(display_name).empty()) {
    return base::Fail(base::Error::New("display_name is required"));
  }
  if (base::TrimSpace(command).empty()) return base::Fail(base::Error::New("command is required"));
  // The channel is compared without trimming, so " npx" is refused even though the other fields
  // tolerate blanks around them. "auto" is refused too, since `ToProvider` needs a concrete
  // channel to build the command.
  if (runtime_channel != kChannelNpx && runtime_channel != kChannelUvx &&
      runtime_channel != kChannelBinary) {
    return base::Fail(base::Error::New("runtime_channel must be one of [npx, uvx, binary]"));
  }
  return base::Ok();
}

// Checks the definition first, then builds the launch command from the channel. With channel
// "uvx", command " pkg " and args ["--acp"], the result is command "uvx" and args ["pkg",
// "--acp"].
base::Result<Provider> CatalogProviderDefinition::ToProvider() const {
  VM_RETURN_IF_ERROR(Validate());
  Provider p;
  const std::string cmd = base::Trimmed(command);
  if (runtime_channel == kChannelBinary) {
    p.command = cmd;
    p.args = args;
  } else {
    p.command = runtime_channel;  // "npx" or "uvx": the package is the first argument
    p.args.push_back(cmd);
    p.args.insert(p.args.end(), args.begin(), args.end());
  }
  p.name = base::Trimmed(name);
  p.display_name = base::Trimmed(display_name);
  p.description = base::Trimmed(description);
  p.icon_url = base::Trimmed(icon_url);
  p.version = base::Trimmed(version);
  p.doc_url = base::Trimmed(doc_url);
  p.channel = runtime_channel;
  for (const auto& [key, value] : env_vars) p.env_vars.push_back(key + "=" + value);
  // Platform keys are copied unchanged, without the normalising that registry agents get, so a
  // definition has to spell them "linux-amd64" itself.
  p.distribution = distribution;
  p.source = source.empty() ? "custom" : source;
  p.editable = editable;
  p.is_custom = is_custom;
  // Taken from the definition's flag; it is not derived from `distribution` as it is for registry
  // agents.
  p.install_managed = install_managed;
  return p;
}

// The fields that `Validate` requires are written even when empty. The others are left out at
// their default, which decoding restores, so a definition survives a round trip.
void to_json(nlohmann::ordered_json& j, const CatalogProviderDefinition& d) {
  j = Json::object();
  j["name"] = d.name;
  j["display_name"] = d.display_name;
  if (!d.description.empty()) j["description"] = d.description;
  j["runtime_channel"] = d.runtime_channel;
  j["command"] = d.command;
  if (!d.args.empty()) j["args"] = d.args;
  if (!d.env_vars.empty()) j["env_vars"] = d.env_vars;
  if (!d.icon_url.empty()) j["icon_url"] = d.icon_url;
  if (!d.doc_url.empty()) j["doc_url"] = d.doc_url;
  if (!d.version.empty()) j["version"] = d.version;
  if (!d.distribution.empty()) {
    Json dist = Json::object();
    for (const auto& [key, a] : d.distribution) {
      Json aj = {{"url", a.url}};
      if (!a.sha256.empty()) aj["sha256"] = a.sha256;
      if (!a.executable.empty()) aj["executable"] = a.executable;
      if (!a.args.empty()) aj["args"] = a.args;
      dist[key] = std::move(aj);
    }
    j["distribution"] = std::move(dist);
  }
  if (!d.source.empty()) j["source"] = d.source;
  if (d.editable) j["editable"] = true;
  if (d.is_custom) j["is_custom"] = true;
  if (d.install_managed) j["install_managed"] = true;
}

// Checks types but not required fields: a definition without a name decodes with an empty one and
// is refused later by `ToProvider`.
base::Result<CatalogProviderDefinition> DecodeCatalogProviderDefinition(const nlohmann::json& in) {
  const nlohmann::json& j = in;
  if (!j.is_object()) return base::Fail(base::Error::New("definition: expected a JSON object"));
  CatalogProviderDefinition d;
  for (auto [key, out] : {std::pair{"name", &d.name},
                          {"display_name", &d.display_name},
                          {"description", &d.description},
                          {"runtime_channel", &d.runtime_channel},
                          {"command", &d.command},
                          {"icon_url", &d.icon_url},
                          {"doc_url", &d.doc_url},
                          {"version", &d.version},
                          {"source", &d.source}}) {
    VM_RETURN_IF_ERROR(readString(j, key, *out));
  }
  VM_RETURN_IF_ERROR(readStrings(j, "args", d.args));
  VM_ASSIGN_OR_RETURN(const nlohmann::json* env, readObject(j, "env_vars"));
  if (env) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!it->is_string()) {
        return base::Fail(base::Errorf("env_vars.{}: expected a string", it.key()));
      }
      // The map sorts variables by key, so their order in the JSON is not kept, and `ToProvider`
      // emits them sorted.
      d.env_vars[it.key()] = it->get<std::string>();
    }
  }
  VM_ASSIGN_OR_RETURN(const nlohmann::json* dist, readObject(j, "distribution"));
  if (dist) {
    for (auto it = dist->begin(); it != dist->end(); ++it) {
      if (!it->is_object()) {
        return base::Fail(base::Errorf("distribution.{}: expected an object", it.key()));
      }
      RegistryArtifact a;
      VM_RETURN_IF_ERROR(readString(*it, "url", a.url));
      VM_RETURN_IF_ERROR(readString(*it, "sha256", a.sha256));
      VM_RETURN_IF_ERROR(readString(*it, "executable", a.executable));
      VM_RETURN_IF_ERROR(readStrings(*it, "args", a.args));
      d.distribution[it.key()] = std::move(a);
    }
  }
  VM_RETURN_IF_ERROR(readBool(j, "editable", d.editable));
  VM_RETURN_IF_ERROR(readBool(j, "is_custom", d.is_custom));
  VM_RETURN_IF_ERROR(readBool(j, "install_managed", d.install_managed));
  return d;
}

base::Result<std::vector<Provider>> LoadBundledOverlayProviders(std::string_view text) {
  std::vector<Provider> out;
  if (text.empty()) return out;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse ACP overlay"));
  if (!parsed->is_object()) {
    return base::Fail(base::Error::New("parse ACP overlay: expected a JSON object"));
  }
  auto list = parsed->find("providers");
  if (list == parsed->end() || list->is_null()) return out;
  if (!list->is_array()) return base::Fail(base::Error::New("parse ACP overlay: providers"));
  for (const nlohmann::json& entry : *list) {
    std::string raw_name;
    // The name is read before decoding so that an error can say which entry failed, even when
    // decoding itself is what fails. `is_object` has to come first, because indexing a constant
    // non-object by key is invalid.
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
      raw_name = entry["name"].get<std::string>();
    }
    auto fail = [&](const base::Error& e) {
      return base::Fail(base::Wrap(e, "build ACP overlay provider {}", base::Quote(raw_name)));
    };
    auto def = DecodeCatalogProviderDefinition(entry);
    // The first bad entry ends the load and discards the providers built so far.
    if (!def) return fail(def.error());
    auto p = def->ToProvider();
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// ---- Diff and the published catalog ---------------------------------------------

ProviderRegistryDiff DiffProviderRegistries(const ProviderRegistry& old_reg,
                                            const ProviderRegistry& new_reg) {
  // Two passes over sorted maps give sorted name lists. From {a, b} to {b altered, c}, the result
  // is added c, changed b, removed a.
  ProviderRegistryDiff d;
  for (const auto& [name, p] : new_reg.providers) {
    const Provider* before = old_reg.Find(name);
    if (!before) {
      d.added.push_back(name);
    } else if (differs(*before, p)) {
      d.changed.push_back(name);
    }
  }
  for (const auto& [name, p] : old_reg.providers) {
    if (!new_reg.Find(name)) d.removed.push_back(name);
  }
  return d;
}

// Starts from an empty registry rather than a null one, so `Registry()` has something to return
// and the first rebuild something to diff against. The body logs through `logger_` because
// `options.logger` has been moved from.
Catalog::Catalog(CatalogOptions options)
    : logger_(std::move(options.logger)),
      runtime_preferences_(std::move(options.runtime_preferences)),
      provider_reg_(std::make_shared<const ProviderRegistry>()) {
  if (options.cache_dir) {
    cache_dir_ = *options.cache_dir;
  } else if (auto dir = DefaultRegistryCacheDir(); dir) {
    cache_dir_ = *dir;
  } else if (logger_) {
    logger_->Warn("failed to determine cache dir, using embedded registry only",
                  {log::Err(dir.error())});
  }

  std::optional<RegistryData> data;
  // A cache directory given as empty text skips the cache and leads straight to the snapshot.
  if (!cache_dir_.empty()) {
    // `LoadCached` has three outcomes: an error is logged, an empty optional means there is no
    // cached copy, and a value is used. The first two both fall through to the snapshot.
    auto cached = LoadCached(*NewRegistryCache(cache_dir_));
    if (!cached) {
      if (logger_) {
        logger_->Warn("failed to load cached ACP registry, falling back to embedded",
                      {log::Err(cached.error())});
      }
    } else if (*cached) {
      data = std::move(**cached);
      if (logger_) logger_->Info("ACP registry loaded from cache");
    }
  }
  if (!data) {
    auto embedded = loadSnapshot(options.embedded_registry.value_or(EmbeddedACPRegistry()));
    if (!embedded) {
      if (logger_) {
        logger_->Warn("failed to load embedded ACP registry", {log::Err(embedded.error())});
      }
    } else {
      data = std::move(*embedded);
    }
  }

  // `rebuildProviderRegistryLocked` expects its caller to hold this lock.
  std::lock_guard lock(catalog_mu_);
  if (data) {
    auto reg = std::make_shared<ProviderRegistry>();
    const int added = MergeRegistryIntoProviderRegistry(*data, *reg, logger_);
    if (logger_) {
      std::vector<std::string> names;
      for (const auto& [name, p] : reg->providers) names.push_back(name);
      logger_->Info("ACP registry loaded", {log::Int("agents_added", added),
                                            log::Int("total_providers", reg->providers.size()),
                                            log::String("providers", joinNames(names))});
    }
    // Publishing the base agents before the overlay is applied keeps the rebuild's diff down to
    // what the overlay changes; otherwise each registry agent would be logged as added. `reg` is
    // given up here, so the names are collected above.
    publishRegistry(std::move(reg));
    base_registry_data_ = std::move(data);
  }
  // A failed overlay leaves `overlay_providers_` empty, and the catalog goes on with the registry
  // agents.
  auto overlay = LoadBundledOverlayProviders(options.overlay.value_or(EmbeddedACPOverlay()));
  if (!overlay) {
    if (logger_) {
      logger_->Warn("failed to load bundled ACP provider overlay", {log::Err(overlay.error())});
    }
  } else {
    overlay_providers_ = std::move(*overlay);
  }
  (void)rebuildProviderRegistryLocked();  // the diff is logged there
  // Created last because it is handed the catalog itself. `catalog_mu_` is still held and is not
  // recursive, so creating the refresh must not call back into `SwapProviderRegistry` on this
  // thread.
  refresh_ = NewRegistryRefresh(*this, {.logger = logger_});
}

// The copied pointer keeps its registry alive, so a reader sees one consistent set of agents even
// if another is published meanwhile.
ProviderRegistryPtr Catalog::Registry() const {
  std::lock_guard l(reg_mu_);
  return provider_reg_;
}

void Catalog::publishRegistry(ProviderRegistryPtr reg) {
  {
    std::lock_guard l(reg_mu_);
    // The swap leaves the old registry in the by-value parameter, which outlives the inner block.
    // If that was the last reference, the map is destroyed without readers waiting on the lock.
    provider_reg_.swap(reg);
  }
}

ProviderRegistryDiff Catalog::SwapProviderRegistry(RegistryData data) {
  std::lock_guard lock(catalog_mu_);
  // Replaces the base data alone; the rebuild applies the stored overlay and custom agents on top
  // again.
  base_registry_data_ = std::move(data);
  return rebuildProviderRegistryLocked();
}

ProviderRegistryDiff Catalog::SetCustomProviders(std::vector<Provider> custom) {
  // Nameless entries would all claim the empty map key. They are dropped before the lock is taken,
  // as the list is still private to this call.
  std::erase_if(custom, [](const Provider& p) { return p.name.empty(); });
  std::lock_guard lock(catalog_mu_);
  custom_providers_ = std::move(custom);
  return rebuildProviderRegistryLocked();
}

// Requires `catalog_mu_` to be held by the caller; it takes `reg_mu_` itself, briefly, through
// `Registry` and `publishRegistry`.
ProviderRegistryDiff Catalog::rebuildProviderRegistryLocked() {
  auto reg = std::make_shared<ProviderRegistry>();
  if (base_registry_data_)
    (void)MergeRegistryIntoProviderRegistry(*base_registry_data_, *reg, logger_);
  // Copies rather than moves, because the stored lists are the input of the next rebuild as well.
  for (const Provider& p : overlay_providers_) reg->providers.insert_or_assign(p.name, p);
  for (const Provider& p : custom_providers_) {
    // Earlier entries win, including earlier custom ones: if the custom list holds a name twice,
    // the second is skipped with this warning.
    if (reg->Find(p.name)) {
      if (logger_) {
        logger_->Warn("skipping custom ACP provider that collides with an existing provider",
                      {log::String("provider", p.name)});
      }
      continue;
    }
    reg->providers.emplace(p.name, p);
  }
  // Holding this pointer keeps the old providers valid for the comparison below, even after the
  // swap.
  ProviderRegistryPtr old_reg = Registry();
  ProviderRegistryDiff diff = DiffProviderRegistries(*old_reg, *reg);
  if (logger_) {
    // A registry that moves an agent to another program is worth a look:
    // that is what a tampered registry or cache would do.
    for (const std::string& name : diff.changed) {
      // A changed name is present in both registries, so neither lookup returns null.
      const Provider& before = *old_reg->Find(name);
      const Provider& after = *reg->Find(name);
      // Changes to other fields, such as the description or the environment, get no warning here;
      // they appear in the "changed" list below.
      if (before.command == after.command && before.args == after.args) continue;
      logger_->Warn("provider registry hot-swap: launch command changed",
                    {log::String("provider", name),
                     log::String("old_command", commandLine(before.command, before.args)),
                     log::String("new_command", commandLine(after.command, after.args))});
    }
  }
  // `reg` is empty after this move, so whatever reads the new registry has to come before. The
  // messages that follow need just the diff.
  publishRegistry(std::move(reg));
  if (logger_) {
    for (auto [message, list] : {std::pair{"provider registry hot-swap: added", &diff.added},
                                 {"provider registry hot-swap: removed", &diff.removed},
                                 {"provider registry hot-swap: changed", &diff.changed}}) {
      if (!list->empty()) logger_->Info(message, {log::String("providers", joinNames(*list))});
    }
    if (diff.added.empty() && diff.removed.empty() && diff.changed.empty()) {
      logger_->Debug("provider registry hot-swap: no changes");
    }
  }
  return diff;
}

}  // namespace velmora::acp
