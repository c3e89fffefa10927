// The model catalog: which LLM providers can serve a direct-LLM chat, and
// with which models.
//
// The catalog always lists the six built-in providers (providers.h), enriched
// with the data of the public model catalog service ("lexmar"), and adds the
// OpenAI-compatible providers that data describes ("dynamic" providers)
// unless their id is taken by a built-in provider, an ACP agent or a local
// provider.
//
//   auto registry = llm::ParseLexmarRegistry(bytes);          // the service's JSON
//   auto catalog = std::make_shared<llm::LexmarCatalog>(llm::LexmarCatalogOptions{
//       .local_provider_ids = [&] { return localIDs(); }});
//   catalog->LoadStartup();                                   // cache, embedded or static
//   if (auto cfg = catalog->AdapterConfig("zai", key)) dispatch(*cfg);
//
// The projection of the registry into the provider list is computed once per
// registry value and kept until the registry changes or
// `InvalidateProviderIDs` says that the reserved ids (ACP agents, local
// providers) changed, so the per-turn lookups cost a map find.
//
// Thread-safety: `LexmarCatalog` is safe for concurrent use. A parsed
// registry is immutable; readers keep the value they took.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/catalogrefresh/refresh.h"
#include "providers/llm/providers.h"
#include "providers/llm/types.h"

namespace velmora::llm {

// ---- The service's data -------------------------------------------------

struct LexmarModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

struct LexmarLimit {
  int64_t context = 0;
  int64_t output = 0;
};

struct LexmarModel {
  std::string id;
  std::string name;
  bool attachment = false;
  bool tool_call = false;
  std::optional<LexmarModalities> modalities;
  std::optional<LexmarLimit> limit;

  // (supported, known): the input modalities decide when listed, else an
  // attachment flag means supported, else nothing is known.
  std::pair<bool, bool> SupportsImageInputCapability() const;
  // The catalog form under `provider_id`; image support only when known.
  Model ToModel(std::string_view provider_id) const;
};

struct LexmarProvider {
  std::string id;
  std::string name;
  std::optional<std::string> api;
  std::string doc;
  std::vector<std::string> env;
  std::string npm;
  std::map<std::string, LexmarModel> models;  // by member key
};

// Provider objects by normalised id.
struct LexmarRegistry {
  std::map<std::string, LexmarProvider> providers;
};

// Decodes the service's JSON object. Ids are trimmed and lower-cased (the
// member key stands in for a blank one; a provider still without id is
// dropped); a blank model id becomes its member key. Fails with "parse lexmar
// registry: <cause>" for anything but an object of provider objects.
base::Result<std::shared_ptr<const LexmarRegistry>> ParseLexmarRegistry(std::string_view data);

// A tool-calling model whose modalities (when listed) take and give text.
bool IsRunnableChatModel(const LexmarModel& model);

// An absolute http or https URL with a host and no template characters
// ("{", "}", "$") or white space.
bool IsUsableLexmarAPIURL(std::string_view raw);

// ---- The projection -----------------------------------------------------

struct LexmarProviderRuntime {
  Protocol protocol;
  AuthScheme auth_scheme;
  bool dynamic = false;
  std::string base_url;
  std::string provider_id;
  ProviderDef def;
};

// How a catalog entry is reached: a built-in row by its id (groq only with
// its own client package or none), anything else only as an OpenAI-compatible
// provider with a usable "api" and exactly one key variable.
std::optional<LexmarProviderRuntime> ResolveLexmarProviderRuntime(const LexmarProvider& provider);

// Whether the trimmed, lower-cased `id` is non-empty and in none of `taken`.
bool IsDynamicCatalogProviderIDAvailable(std::string_view id,
                                         std::initializer_list<const std::set<std::string>*> taken);

struct CatalogProvider {
  ProviderDef def;
  std::vector<Model> models;
  std::string source;  // the registry's label, or "static"
  LexmarProviderRuntime runtime;
};

// The answer of a registry check (also the body of the refresh route): the
// shared refresh core's record and JSON form.
using LexmarCheckResult = catalogrefresh::CheckResult;

// A result with source "error" and `message`, checked now.
LexmarCheckResult LexmarErrorResult(std::string message);

// What every reader of the catalog may ask.
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  // The adapter configuration of a listed provider with `api_key`; nullopt
  // when the id is not listed.
  virtual std::optional<llm::AdapterConfig> AdapterConfig(std::string_view provider_id,
                                                          std::string_view api_key) const = 0;
  virtual LexmarCheckResult CheckIfStale(const base::Context& ctx) = 0;
  virtual LexmarCheckResult CheckNow(const base::Context& ctx) = 0;
  // When the service last answered; nullopt when unknown.
  virtual std::optional<std::chrono::system_clock::time_point> LastCheckTime() const = 0;
  // The listed provider whose name equals `id` exactly.
  virtual std::optional<CatalogProvider> Provider(std::string_view id) const = 0;
  virtual std::optional<ProviderDef> ProviderDefFor(std::string_view id) const = 0;
  // A copy of the listed provider's models; empty when not listed.
  virtual std::vector<Model> ProviderModels(std::string_view id) const = 0;
  // The six built-in providers first, then the dynamic ones by id.
  virtual std::vector<CatalogProvider> SupportedProviders() const = 0;
};

// The cache the catalog reads once at start (lexmar_refresh.h).
class LexmarRegistrySource {
 public:
  virtual ~LexmarRegistrySource() = default;
  // The cached bytes; empty when nothing is cached.
  virtual base::Result<std::string> LoadRegistry() const = 0;
};

// The refresh coordinator the catalog delegates its checks to
// (lexmar_refresh.h).
class LexmarChecker {
 public:
  using RegistryChanged = std::function<void(std::shared_ptr<const LexmarRegistry>)>;
  virtual ~LexmarChecker() = default;
  virtual LexmarCheckResult CheckIfStale(const base::Context& ctx) = 0;
  virtual LexmarCheckResult CheckNow(const base::Context& ctx) = 0;
  virtual void SetOnRegistryChanged(RegistryChanged callback) = 0;
  virtual std::optional<std::chrono::system_clock::time_point> LastCheckTime() const = 0;
};

using ProviderIDsFunc = std::function<std::set<std::string>()>;

// The snapshot compiled into the program (the file registry.json of the
// embedded tree); empty when the build carries none.
std::string_view EmbeddedLexmarSnapshot();

struct LexmarCatalogOptions {
  std::shared_ptr<const LexmarRegistry> registry;  // given: label "lexmar"
  std::shared_ptr<LexmarRegistrySource> cache;
  std::shared_ptr<LexmarChecker> refresh;
  std::optional<log::Logger> logger;
  ProviderIDsFunc acp_provider_ids;    // ids reserved by ACP agents
  ProviderIDsFunc local_provider_ids;  // ids of local LLM providers
  // The snapshot LoadStartup falls back to; nullopt means the embedded one.
  std::optional<std::string_view> embedded_snapshot;
};

class LexmarCatalog : public ModelCatalog {
 public:
  explicit LexmarCatalog(LexmarCatalogOptions options);
  // Detaches the catalog from its coordinator's change callback.
  ~LexmarCatalog() override;
  LexmarCatalog(const LexmarCatalog&) = delete;
  LexmarCatalog& operator=(const LexmarCatalog&) = delete;

  // Installs the cached registry ("cache"), else the embedded snapshot
  // ("embedded"), else none ("static"), logging each fallback. No network.
  void LoadStartup();

  // Replaces the registry (null allowed) and its label ("" reads "lexmar").
  void SetRegistryWithSource(std::shared_ptr<const LexmarRegistry> registry, std::string label);
  // SetRegistryWithSource with "network".
  void SetRegistry(std::shared_ptr<const LexmarRegistry> registry);
  // The reserved ids changed (a local provider or an ACP agent came or
  // went): the next lookup projects again.
  void InvalidateProviderIDs();

  // The registry's label: "static", "embedded", "cache", "network", "lexmar".
  std::string Source() const;
  // "lexmar catalog source=<label> providers=<n>".
  std::string String() const;

  // Runs CheckNow at once and then every `interval` (1 hour when 0 or less)
  // on a task of its own until the returned function is called (which waits
  // for the task) or `ctx` ends. Defined in lexmar_refresh.cc.
  std::function<void()> StartPeriodicChecks(const base::Context& ctx,
                                            std::chrono::nanoseconds interval);

  std::optional<llm::AdapterConfig> AdapterConfig(std::string_view provider_id,
                                                  std::string_view api_key) const override;
  LexmarCheckResult CheckIfStale(const base::Context& ctx) override;
  LexmarCheckResult CheckNow(const base::Context& ctx) override;
  std::optional<std::chrono::system_clock::time_point> LastCheckTime() const override;
  std::optional<CatalogProvider> Provider(std::string_view id) const override;
  std::optional<ProviderDef> ProviderDefFor(std::string_view id) const override;
  std::vector<Model> ProviderModels(std::string_view id) const override;
  std::vector<CatalogProvider> SupportedProviders() const override;

  // The projection without a copy (what the lookups read).
  struct Projection {
    std::vector<CatalogProvider> providers;
    std::unordered_map<std::string, size_t> by_name;  // first entry of a name
  };
  std::shared_ptr<const Projection> CurrentProjection() const;

 private:
  void warn(std::string_view message, const base::Error& err) const;
  std::shared_ptr<const Projection> project(const std::shared_ptr<const LexmarRegistry>& registry,
                                            const std::string& label) const;

  LexmarCatalogOptions options_;
  std::string_view embedded_;

  // Guards registry_, source_ and the cached projection; held only to read
  // or swap them, never while projecting or calling the id callbacks.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const LexmarRegistry> registry_;
  std::string source_;
  uint64_t generation_ = 0;  // bumped by every registry or id change
  mutable std::shared_ptr<const Projection> projection_;
  mutable uint64_t projection_generation_ = 0;
};

}  // namespace velmora::llm
